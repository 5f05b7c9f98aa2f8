// vantor's command line, the start of the station program on this terminal,
// and the one line that says why the run ended.
#include "vantor/vantor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "control/station.h"
#include "link/handover.h"
#include "join/join.h"
#include "join/code.h"
#include "host/resident.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/terminal.h"

namespace korvel {

static const char USAGE[] =
    "usage:\n"
    "  vantor                              join the other station on this machine: the first\n"
    "                                      started waits, the second joins\n"
    "  vantor --local PATH                 the same, meeting at the socket PATH instead of the\n"
    "                                      per-user default\n"
    "  vantor --listen [ADDR][:PORT]       wait for a station on the network and print the join\n"
    "                                      code for it\n"
    "  vantor --connect HOST[:PORT]        join a station waiting on the network (asks for the\n"
    "                                      code)\n"
    "         [--code CODE | --code-file FILE|-]   the code from the command line (visible to\n"
    "                                      other users of this machine) or from the first line\n"
    "                                      of a file only you can read (-: standard input)\n"
    "  vantor --listen --relay HOST[:PORT] / --connect --relay HOST[:PORT]\n"
    "                                      meet through a transit relay (port 4001) that both\n"
    "                                      sides dial out to\n"
    "  vantor --stop-and-wait              every block acknowledged end to end (no streaming window)\n"
    "  vantor --no-panel                   no companion panel in a terminal larger than 80x25\n"
    "  vantor --program PATH               the station program to start (default: korvel beside\n"
    "                                      vantor, or in ../libexec/korvel/ once installed)\n"
    "  vantor --help | --version\n";

static const char EXIT_STATUSES[] =
    "exit status:\n"
    "  0      the run ended with Esc, here or on the other station\n"
    "  1      the run did not begin: no partner joined, a join was refused, or the\n"
    "         terminal or the station program cannot run the station\n"
    "  2      the command line is wrong\n"
    "  3      the link to the other station was lost\n"
    "  4      blocks arrived out of order\n"
    "  128+N  the station, or the wait for a partner, was stopped by signal N\n"
    "         (130: Ctrl+C)\n"
    "The manual page says more: man vantor, once installed.\n";

// dir joined with a relative path whose leading "../" steps go up from dir.
static std::string path_from(std::string dir, const char* relative) {
    while (strncmp(relative, "../", 3) == 0 && !dir.empty()) {
        dir.erase(dir.rfind('/'));
        relative += 3;
    }
    return dir + "/" + relative;
}

// The station program: korvel beside vantor (the build tree), else where an
// installed tree keeps it, relative to vantor so the tree may move as a whole.
static int find_station_program(std::string* program) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "vantor: cannot tell where vantor is (/proc/self/exe: %s);\n"
                        "give the station program with --program PATH\n", strerror(errno));
        return 0;
    }
    self[n] = 0;
    std::string dir(self, (size_t)(strrchr(self, '/') - self));
    std::string beside = dir + "/korvel";
    std::string installed = path_from(dir, KORVEL_STATION_FROM_BIN);
    for (const std::string* candidate : {&beside, &installed}) {
        if (access(candidate->c_str(), F_OK) == 0) {
            *program = *candidate;
            return 1;
        }
    }
    fprintf(stderr, "vantor: cannot find the station program: looked for %s and %s (give it with --program PATH)\n",
            beside.c_str(), installed.c_str());
    return 0;
}

// The station program must be a file this user may run: checked before the
// wait, so that a partner never joins a side whose station cannot start.
static int station_program_runs(const char* program) {
    struct stat st;
    const char* why = nullptr;
    if (access(program, X_OK) != 0 || stat(program, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
    if (!why) return 1;
    fprintf(stderr, "vantor: cannot run the station program %s: %s\n", program, why);
    return 0;
}

int run_ending(int status, int event, char* line, int size) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (sig == SIGINT)
            snprintf(line, (size_t)size, "The run ended: stopped with Ctrl+C.");
        else if (sig == SIGQUIT)
            snprintf(line, (size_t)size, "The run ended: stopped with Ctrl+\\.");
        else
            snprintf(line, (size_t)size, "The run ended: the station program was stopped by signal %d (%s).", sig,
                     strsignal(sig));
        return 128 + sig;
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            break;
        case EXIT_OUT_OF_SYNC:
            snprintf(line, (size_t)size, "The run ended: blocks arrived out of order.");
            return VANTOR_OUT_OF_SYNC;
        case 127:
            snprintf(line, (size_t)size, "The run ended before it began: the station program could not be started.");
            return VANTOR_REFUSED;
        default:
            snprintf(line, (size_t)size, "The run ended before it began: the station program could not start.");
            return VANTOR_REFUSED;
    }
    switch (event) {
        case EVENT_QUIT_SENT:
            snprintf(line, (size_t)size, "The run ended: Esc was pressed here.");
            return VANTOR_ENDED;
        case EVENT_QUIT_RECEIVED:
            snprintf(line, (size_t)size, "The run ended: the other station ended it.");
            return VANTOR_ENDED;
        case EVENT_LINK_LOST:
            snprintf(line, (size_t)size, "The run ended: the link to the other station was lost.");
            return VANTOR_LINK_LOST;
        default:
            snprintf(line, (size_t)size, "The run ended.");
            return VANTOR_ENDED;
    }
}

int stop_and_wait;

// The station's conventional memory, made before the join so that a side that
// cannot make it never meets its partner.
static int station_memory() {
    // The memory is a file to the kernel, so a file-size limit below its size
    // must fail the creation with a text rather than kill vantor.
    signal(SIGXFSZ, SIG_IGN);
    int mem_fd = mem_create();
    int mem_errno = errno;
    signal(SIGXFSZ, SIG_DFL);
    if (mem_fd < 0) {
        if (mem_errno == EFBIG)
            fprintf(stderr, "vantor: the file-size limit (ulimit -f) is too low: %u KB are needed\n",
                    (unsigned)(CONV_MEM_SIZE / 1024));
        else
            fprintf(stderr, "vantor: cannot create the station's memory: %s\n", strerror(mem_errno));
    }
    return mem_fd;
}

int run_station(const char* program, int mem_fd, Joined* joined) {
    host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, joined->station, joined->fd);
    host_stop_and_wait(stop_and_wait);
    // Nothing of the run goes through exec: the memory, the link and the keys
    // wait for the station to make itself private (handover.h).
    fcntl(mem_fd, F_SETFD, FD_CLOEXEC);
    fcntl(joined->fd, F_SETFD, FD_CLOEXEC);
    int here = -1, station_end = -1;
    if (!handover_pair(&here, &station_end)) {
        fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
        sodium_memzero(&joined->keys, sizeof joined->keys);
        return VANTOR_REFUSED;
    }
    struct termios saved;
    int have_tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
        sodium_memzero(&joined->keys, sizeof joined->keys);
        close(here);
        close(station_end);
        return VANTOR_REFUSED;
    }
    if (pid == 0) {
        fcntl(station_end, F_SETFD, 0);
        char fd_text[16], address[16];
        snprintf(fd_text, sizeof fd_text, "%d", station_end);
        snprintf(address, sizeof address, "%u", (unsigned)LINK_BLOCK_ADDR);
        setenv("VANTOR_HANDOVER", fd_text, 1);
        execl(program, program, "-net", address, (char*)nullptr);
        fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
        _exit(127);
    }
    close(station_end);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    // A station that ends before it asks (it could not start) gets nothing.
    handover_give(here, mem_fd, joined->fd, &joined->keys);
    sodium_memzero(&joined->keys, sizeof joined->keys);
    close(here);
    // The station owns the link now: when it ends, the peer must see the link close.
    close(joined->fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 1 << 8;
            break;
        }
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    if (have_tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (WIFSIGNALED(status)) term_recover();
    HostRecord* r = host_record();
    int event = r ? r->event : EVENT_NONE;
    char line[160];
    int ending = run_ending(status, event, line, sizeof line);
    printf("%s\n", line);
    fflush(stdout);
    mem_unmap();
    close(mem_fd);
    return ending;
}

int vantor_main(int argc, char** argv) {
    const char* local = nullptr;
    const char* listen_at = nullptr;
    const char* connect_to = nullptr;
    const char* code_file = nullptr;
    const char* relay = nullptr;
    int connecting = 0;
    // The code as given; wiped once the join is over.
    static char code[JOIN_CODE_INPUT];
    int have_code = 0;
    int listening = 0;
    std::string program;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        int has_value = i + 1 < argc && argv[i + 1][0] != '-';
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            fputs(EXIT_STATUSES, stdout);
            return 0;
        } else if (a == "--version") {
            printf("vantor %s\n", KORVEL_VERSION);
            return 0;
        } else if (a == "--local" && i + 1 < argc) {
            local = argv[++i];
        } else if (a == "--stop-and-wait") {
            stop_and_wait = 1;
        } else if (a == "--no-panel") {
            setenv("KORVEL_NO_PANEL", "1", 1);  // the station reads it and takes it out
        } else if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--listen") {
            listening = 1;
            if (has_value) listen_at = argv[++i];
        } else if (a == "--connect") {
            connecting = 1;
            if (has_value) connect_to = argv[++i];
        } else if (a == "--relay" && i + 1 < argc) {
            relay = argv[++i];
        } else if (a == "--code" && i + 1 < argc) {
            // Kept here and blanked in argv; other users may still have seen it.
            snprintf(code, sizeof code, "%s", argv[++i]);
            sodium_memzero(argv[i], strlen(argv[i]));
            have_code = 1;
        } else if (a == "--code-file" && i + 1 < argc) {
            code_file = argv[++i];
        } else {
            fprintf(stderr, "vantor: unknown or incomplete option '%s'\n%s", argv[i], USAGE);
            return 2;
        }
    }
    if ((local != nullptr) + listening + connecting > 1) {
        fprintf(stderr, "vantor: choose one of --local, --listen and --connect\n");
        return 2;
    }
    if (relay && !listening && !connecting) {
        fprintf(stderr, "vantor: --relay goes with --listen or --connect\n");
        return 2;
    }
    if (relay && (listen_at || connect_to)) {
        fprintf(stderr, "vantor: through a relay, give only the relay's address: --%s --relay HOST[:PORT]\n",
                listening ? "listen" : "connect");
        return 2;
    }
    if (connecting && !connect_to && !relay) {
        fprintf(stderr, "vantor: --connect needs the address of the waiting station: --connect HOST[:PORT]\n");
        return 2;
    }
    if ((have_code || code_file) && !connecting) {
        fprintf(stderr, "vantor: --code and --code-file go with --connect\n");
        return 2;
    }
    if (have_code && code_file) {
        fprintf(stderr, "vantor: give the join code once: --code or --code-file\n");
        return 2;
    }
    // The addresses and a code given here are checked before anything else is
    // looked at, so that a mistyped word is named as such.
    if ((listen_at && !join_where_ok(listen_at, 0)) || (connect_to && !join_where_ok(connect_to, 1)) ||
        (relay && !join_where_ok(relay, 1))) {
        sodium_memzero(code, sizeof code);
        return VANTOR_USAGE;
    }
    char canonical[JOIN_CODE_CHARS + 1];
    if (have_code && !join_code_normalise(code, canonical)) {
        sodium_memzero(code, sizeof code);
        fprintf(stderr, "vantor: the code given with --code is not a join code\n(%s)\n", JOIN_CODE_SHAPE);
        return VANTOR_USAGE;
    }
    // The code first: read from standard input, it gives the terminal back for the checks below.
    if (connecting && !have_code) {
        have_code = code_file ? join_code_from_file(code_file, code) : join_code_ask(code);
        if (have_code && !join_code_normalise(code, canonical)) {
            fprintf(stderr, "vantor: the first line of %s is not a join code\n(%s)\n",
                    !code_file || strcmp(code_file, "-") == 0 ? "standard input" : code_file, JOIN_CODE_SHAPE);
            have_code = 0;
        }
        if (!have_code) {
            sodium_memzero(code, sizeof code);
            return VANTOR_REFUSED;
        }
    }
    sodium_memzero(canonical, sizeof canonical);
    if (program.empty() && !find_station_program(&program)) {
        sodium_memzero(code, sizeof code);
        return VANTOR_REFUSED;
    }
    if (!station_program_runs(program.c_str())) {
        sodium_memzero(code, sizeof code);
        return VANTOR_REFUSED;
    }
    // Checked before the wait, so that a partner never joins a side whose station cannot start.
    char why[200];
    if (!term_usable(why, sizeof why)) {
        fprintf(stderr, "vantor: %s\n", why);
        return VANTOR_REFUSED;
    }
    int cols = 0, rows = 0;
    if (term_size(&cols, &rows) && (cols < SCREEN_COLS || rows < SCREEN_ROWS))
        printf("vantor: the terminal is %dx%d; the station needs %dx%d.\n"
               "Enlarge it (until then the station shows what fits).\n",
               cols, rows, SCREEN_COLS, SCREEN_ROWS);
    int mem_fd = station_memory();
    if (mem_fd < 0) return VANTOR_REFUSED;
    Joined joined = {-1, 0, LinkKeys()};
    int ok;
    if (listening) {
        ok = relay ? join_listen_relay(relay, &joined) : join_listen(listen_at ? listen_at : "", &joined);
    } else if (connecting) {
        ok = (relay ? join_connect_relay(relay, code, &joined) : join_connect(connect_to, code, &joined));
        sodium_memzero(code, sizeof code);
    } else {
        char path[512];
        if (local)
            snprintf(path, sizeof path, "%s", local);
        else if (!local_socket_default(path, sizeof path))
            return VANTOR_REFUSED;
        ok = join_local(path, &joined);
    }
    if (!ok) return VANTOR_REFUSED;
    printf("Linked as station %d.\n", joined.station);
    return run_station(program.c_str(), mem_fd, &joined);
}

}  // namespace korvel

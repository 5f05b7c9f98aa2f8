// vantor's command line, the start of the station program on this terminal,
// and the one line that says why the run ended.
#include "host/vantor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sodium.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host/resident.h"
#include "platform/memory.h"
#include "platform/terminal.h"

namespace korvel {

// Turns the command line into one way of joining, then runs the station program as a child over
// the link that results. vantor_main parses and checks the options, fills a Joined through one of
// the join functions and passes it to run_station. That prepares the station's memory, forks,
// waits, puts the terminal back and has end_line word the ending from the child's wait status and
// the event in the host record. The memory and the record must be ready before the fork, and the
// record is read before the memory is unmapped.
static const char USAGE[] =
    "usage:\n"
    "  vantor                              join the other station on this machine: the first\n"
    "                                      started waits, the second joins\n"
    "  vantor --local PATH                 the same, meeting at the socket PATH instead of the\n"
    "                                      per-user default\n"
    "  vantor --listen [ADDR][:PORT]       wait for a station on the network and print the join\n"
    "                                      code for it\n"
    "  vantor --connect HOST[:PORT] --code CODE    join a station waiting on the network\n"
    "  vantor --no-panel                   no companion panel in a terminal larger than 80x25\n"
    "  vantor --program PATH               the station program to start (default: korvel beside\n"
    "                                      vantor)\n"
    "  vantor --help | --version\n";

// Takes the directory from the running executable's own link, so vantor started as /opt/k/vantor
// gives /opt/k/korvel whatever the current directory is. If the link cannot be read, the bare name
// is relative to the current directory, as execl does not search PATH.
static std::string program_beside_me() {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "korvel";
    self[n] = 0;
    std::string dir(self);
    size_t slash = dir.rfind('/');
    return dir.substr(0, slash + 1) + "korvel";
}

// The event counts only after exit status 0; any other status picks its text alone. Null means a
// signal ended the station, and the caller then prints the signal's number and name.
static const char* end_line(int status, int event) {
    if (WIFSIGNALED(status)) return nullptr;
    switch (WEXITSTATUS(status)) {
        case 0:
            break;
        case 2:
            return "The run ended: blocks arrived out of order.";
        case 127:
            return "The run ended before it began: the station program could not be started.";
        default:
            return "The run ended: the station program could not start.";
    }
    switch (event) {
        case EVENT_QUIT_SENT:
            return "The run ended: Esc was pressed here.";
        case EVENT_QUIT_RECEIVED:
            return "The run ended: the other station ended it.";
        case EVENT_LINK_LOST:
            return "The run ended: the link to the other station was lost.";
        default:
            return "The run ended.";
    }
}

int run_station(const char* program, Joined* joined) {
    // The memory is a file to the kernel, so a file-size limit below its size
    // must fail the creation with a text rather than kill vantor.
    signal(SIGXFSZ, SIG_IGN);
    int mem_fd = mem_create();
    // Saved at once, since the signal call that follows may change errno.
    int mem_errno = errno;
    // Restored before the fork, because an ignored signal stays ignored across exec and the
    // station would inherit that.
    signal(SIGXFSZ, SIG_DFL);
    if (mem_fd < 0) {
        if (mem_errno == EFBIG)
            fprintf(stderr, "vantor: the file-size limit (ulimit -f) is too low: %u KB are needed\n",
                    (unsigned)(CONV_MEM_SIZE / 1024));
        else
            fprintf(stderr, "vantor: cannot create the station's memory: %s\n", strerror(mem_errno));
        return 1;
    }
    host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, joined->station, joined->fd);
    if (joined->keys.sealed) host_hand_keys(&joined->keys);
    // Wiped before the fork, so the child does not start with a copy of this struct's keys.
    sodium_memzero(&joined->keys, sizeof joined->keys);
    struct termios saved;
    int have_tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    // Neither exec nor _exit flushes stdio, so text still buffered here would come out only after
    // the station's run.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
        return 1;
    }
    if (pid == 0) {
        // Clears close-on-exec on both descriptors, in the child alone, so that they survive
        // execl.
        fcntl(mem_fd, F_SETFD, 0);
        fcntl(joined->fd, F_SETFD, 0);
        char fd_text[16], address[16];
        snprintf(fd_text, sizeof fd_text, "%d", mem_fd);
        snprintf(address, sizeof address, "%u", (unsigned)LINK_BLOCK_ADDR);
        // The station learns the memory's descriptor number from the environment, and the control
        // block's address, in decimal, from the -net argument.
        setenv("VANTOR_MEMORY", fd_text, 1);
        execl(program, program, "-net", address, (char*)nullptr);
        fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
        // Reached only when execl fails. 127 is the status end_line words as a program that could
        // not be started, and _exit skips the exit handlers inherited from vantor.
        _exit(127);
    }
    // The station owns the link now: when it ends, the peer must see the link close.
    close(joined->fd);
    // Ctrl+C reaches the whole foreground process group, and vantor must outlive the station to
    // restore the terminal. Set after the fork, so the station does not inherit it.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // The wait status of a plain exit with 1, so the macros below still read a valid
            // value.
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
    if (r) sodium_memzero(&r->keys, sizeof r->keys);  // a station that never started left them
    const char* line = end_line(status, event);
    if (line)
        printf("%s\n", line);
    else
        printf("The run ended: the station program was stopped by signal %d (%s).\n",
               WTERMSIG(status), strsignal(WTERMSIG(status)));
    fflush(stdout);
    mem_unmap();
    close(mem_fd);
    // Follows the shell's convention: a station killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int vantor_main(int argc, char** argv) {
    const char* local = nullptr;
    const char* listen_at = nullptr;
    const char* connect_to = nullptr;
    const char* code = nullptr;
    int listening = 0;
    std::string program = program_beside_me();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Only --listen uses this, as its value is optional: in "--listen --no-panel" the next
        // word stays an option, while in "--listen :4000" it is the address.
        int has_value = i + 1 < argc && argv[i + 1][0] != '-';
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--version") {
            printf("vantor %s\n", KORVEL_VERSION);
            return 0;
        } else if (a == "--local" && i + 1 < argc) {
            local = argv[++i];
        } else if (a == "--no-panel") {
            setenv("KORVEL_NO_PANEL", "1", 1);  // the station reads it and takes it out
        } else if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else if (a == "--listen") {
            listening = 1;
            if (has_value) listen_at = argv[++i];
        } else if (a == "--connect" && i + 1 < argc) {
            connect_to = argv[++i];
        } else if (a == "--code" && i + 1 < argc) {
            // Kept here and blanked in argv, so other users' ps does not show it.
            static char code_copy[128];
            // Copied before the argument is blanked; static, because code still points here after
            // the loop.
            snprintf(code_copy, sizeof code_copy, "%s", argv[++i]);
            memset(argv[i], ' ', strlen(argv[i]));
            code = code_copy;
        } else {
            // Also reached by a known option that needs a value but comes last, since its test
            // above then fails.
            fprintf(stderr, "vantor: unknown or incomplete option '%s'\n%s", argv[i], USAGE);
            return 2;
        }
    }
    // Each term is 0 or 1, so --local with --listen adds up to 2 and is refused; none at all means
    // the per-user socket.
    if ((local != nullptr) + listening + (connect_to != nullptr) > 1) {
        fprintf(stderr, "vantor: choose one of --local, --listen and --connect\n");
        return 2;
    }
    if (connect_to && !code) {
        fprintf(stderr, "vantor: --connect needs the join code: --code CODE\n");
        return 2;
    }
    if (code && !connect_to) {
        fprintf(stderr, "vantor: --code goes with --connect\n");
        return 2;
    }
    // Checked before joining, so a missing program is reported before the other station is linked
    // to a run that cannot start.
    if (access(program.c_str(), X_OK) != 0) {
        fprintf(stderr, "vantor: cannot run the station program %s: %s\n", program.c_str(), strerror(errno));
        return 2;
    }
    Joined joined = {-1, 0, LinkKeys()};
    int ok;
    if (listening) {
        ok = join_listen(listen_at ? listen_at : "", &joined);
    } else if (connect_to) {
        ok = join_connect(connect_to, code, &joined);
    } else {
        char path[512];
        if (local)
            snprintf(path, sizeof path, "%s", local);
        else if (!local_socket_default(path, sizeof path))
            return 1;
        ok = join_local(path, &joined);
    }
    if (!ok) return 1;
    printf("Linked as station %d.\n", joined.station);
    return run_station(program.c_str(), &joined);
}

}  // namespace korvel

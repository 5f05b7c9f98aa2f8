// The run on this machine: finding the station program, making its memory,
// starting it with nothing of the run until it is private, and the line that
// says how the run ended.
#include "vantor/run.h"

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

#include "resident/record.h"
#include "link/handover.h"
#include "platform/memory.h"
#include "platform/terminal.h"
#include "vantor/vantor.h"

namespace korvel {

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
int run_find_program(std::string* program) {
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
int run_program_runs(const char* program) {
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

int run_ending(int status, int event, const char* unreadable, char* line, int size) {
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
        case EVENT_UNREADABLE:
            snprintf(line, (size_t)size, "The run ended: the other station sent something this version cannot read: %s.",
                     unreadable && unreadable[0] ? unreadable : "a message it does not know");
            return VANTOR_UNREADABLE;
        default:
            snprintf(line, (size_t)size, "The run ended.");
            return VANTOR_ENDED;
    }
}

int run_memory() {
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

// The child: the station program, given its end of the handover pair, the
// control block's address and this vantor's pid (the station ends when the
// process of that pid is no longer its parent); 127 when it cannot be started.
[[noreturn]] static void exec_station(const char* program, int station_end, pid_t host) {
    fcntl(station_end, F_SETFD, 0);
    char fd_text[16], address[16], host_text[24];
    snprintf(fd_text, sizeof fd_text, "%d", station_end);
    snprintf(address, sizeof address, "%u", (unsigned)LINK_BLOCK_ADDR);
    snprintf(host_text, sizeof host_text, "%ld", (long)host);
    setenv("VANTOR_HANDOVER", fd_text, 1);
    setenv("VANTOR_PID", host_text, 1);
    execl(program, program, "-net", address, (char*)nullptr);
    fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
    _exit(127);
}

// The station's wait status; a wait that fails counts as a station that could not start.
static int wait_station(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1 << 8;
    }
    return status;
}

int run_station(const char* program, int mem_fd, Joined* joined, int stop_and_wait) {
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
    pid_t host = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "vantor: cannot start %s: %s\n", program, strerror(errno));
        sodium_memzero(&joined->keys, sizeof joined->keys);
        close(here);
        close(station_end);
        return VANTOR_REFUSED;
    }
    if (pid == 0) exec_station(program, station_end, host);
    close(station_end);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    // A station that ends before it asks (it could not start) gets nothing.
    handover_give(here, mem_fd, joined->fd, &joined->keys);
    sodium_memzero(&joined->keys, sizeof joined->keys);
    close(here);
    // The station owns the link now: when it ends, the peer must see the link close.
    close(joined->fd);
    int status = wait_station(pid);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    if (have_tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (WIFSIGNALED(status)) term_recover();
    HostRecord* r = host_record();
    int event = r ? r->event : EVENT_NONE;
    char unreadable[UNREADABLE_TEXT] = "";
    if (r) snprintf(unreadable, sizeof unreadable, "%.*s", (int)sizeof r->unreadable - 1, r->unreadable);
    char line[80 + UNREADABLE_TEXT];
    int ending = run_ending(status, event, unreadable, line, sizeof line);
    printf("%s\n", line);
    // What the station kept unfinished, when it could say so.
    if (r && !WIFSIGNALED(status)) {
        char kept[KEPT_TEXT];
        snprintf(kept, sizeof kept, "%.*s", (int)sizeof r->kept - 1, r->kept);
        // Only the station's words reach the terminal, never a byte it acts on.
        for (char* c = kept; *c; c++)
            if ((*c >= 0 && *c < ' ' && *c != '\n') || *c == 0x7f) *c = '?';
        if (kept[0]) printf("%s\n", kept);
    }
    fflush(stdout);
    mem_unmap();
    close(mem_fd);
    return ending;
}

}  // namespace korvel

// Keeping this process's memory to itself: no core dump, no debugger of the
// same user attaching (the kernel ties both to the "dumpable" flag). A
// detached child inherits the flag, so it stays as private as its parent.
// And the tie to the parent: the kernel's parent-death signal, noted by a
// handler that does nothing a signal handler may not.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace korvel {

int process_keep_private() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// Closes every descriptor from first to last; without close_range, one by one.
static void close_from(unsigned first, unsigned last) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (long fd = first; fd <= (long)last && fd < max; fd++) close((int)fd);
}

int process_detach(int* keep_fd) {
    int fd = *keep_fd;
    if (fd <= STDERR_FILENO) {
        fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fd < 0) return -1;
    }
    pid_t pid = fork();
    if (pid != 0) {
        if (fd != *keep_fd) close(fd);
        return pid < 0 ? -1 : (int)pid;
    }
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    for (int std = STDIN_FILENO; std <= STDERR_FILENO; std++) {
        if (null_fd >= 0) dup2(null_fd, std);
        else close(std);
    }
    close_from(STDERR_FILENO + 1, (unsigned)fd - 1);
    close_from((unsigned)fd + 1, ~0U);
    *keep_fd = fd;
    return 0;
}

// On Linux a nice value is a thread's own: the thread's id names it alone.
int process_thread_lower() { return setpriority(PRIO_PROCESS, (id_t)gettid(), 10) == 0; }

// ---- the tie to the parent ---------------------------------------------------

// SIGUSR1 means nothing else to this program: the handler tells the parent's
// end from a stray signal by the parent it finds, so a stray one changes nothing.
enum { PARENT_GONE_SIGNAL = SIGUSR1 };
static volatile sig_atomic_t parent_gone;
static volatile sig_atomic_t tied_parent;

// Async-signal-safe. A shell that ran the parent as its job takes the
// terminal back once the parent has ended; this process is then in the
// background, where setting the terminal's modes (putting it back) or
// reading a key would stop it for good instead of failing.
static void note_parent_gone() {
    struct sigaction ignore = process_signal_action(SIG_IGN, 0);
    sigaction(SIGTTOU, &ignore, nullptr);
    sigaction(SIGTTIN, &ignore, nullptr);
    parent_gone = 1;
}

static void on_parent_signal(int) {
    int saved_errno = errno;
    if ((long)getppid() != (long)tied_parent) note_parent_gone();
    errno = saved_errno;
}

int process_end_with_parent(long parent) {
    tied_parent = (sig_atomic_t)parent;
    // Waits (poll) end on the signal all the same; other calls go on.
    struct sigaction act = process_signal_action(on_parent_signal, SA_RESTART);
    if (sigaction(PARENT_GONE_SIGNAL, &act, nullptr) != 0) return 0;
    if (prctl(PR_SET_PDEATHSIG, PARENT_GONE_SIGNAL, 0, 0, 0) != 0) return 0;
    // The parent may have ended before the kernel knew to tell: this
    // process then already has another parent.
    if ((long)getppid() != parent) note_parent_gone();
    return 1;
}

int process_parent_gone() { return parent_gone; }

}  // namespace korvel

// Keeping this process's memory to itself: no core dump, no debugger of the
// same user attaching (the kernel ties both to the "dumpable" flag). A
// detached child inherits the flag, so it stays as private as its parent.
#include "platform/process.h"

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

}  // namespace korvel

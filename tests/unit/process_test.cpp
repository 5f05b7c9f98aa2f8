// Keeping the process private: after process_keep_private the kernel writes
// no core dump of it and lets no other process of the user attach. The tie
// to the parent: a process tied to its parent learns that the parent ended,
// however it ended and also when it ended before the tie was made, and a
// stray signal while the parent lives changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

using namespace korvel;

namespace {

TEST(Process, KeepingPrivateTurnsDumpsOff) {
    // In a child, so that the test process itself stays as it was.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int was = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        int ok = process_keep_private();
        int now = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        _exit(was == 1 && ok == 1 && now == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs `child` in a grandchild whose parent is a process of its own, which
// ends by SIGKILL at the moment `parent_ends` says (before or after the tie);
// the grandchild's verdict comes back through a pipe: 'y' when it passed.
enum { PARENT_ENDS_FIRST, PARENT_ENDS_AFTER_TIE, PARENT_STAYS };

static char tied_child(int when) {
    int verdict[2], tied[2];
    if (pipe(verdict) != 0 || pipe(tied) != 0) return 'p';
    pid_t middle = fork();
    if (middle < 0) return 'f';
    if (middle == 0) {
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) _exit(1);
        if (child == 0) {
            close(verdict[0]);
            close(tied[0]);
            char ok = 'n';
            // The parent's end is waited for through getppid(), never through a time.
            if (when == PARENT_ENDS_FIRST)
                while (getppid() == parent) usleep(1000);
            if (process_end_with_parent(parent) == 1) {
                if (when == PARENT_ENDS_FIRST) ok = process_parent_gone() ? 'y' : 'n';
                if (when == PARENT_STAYS) {
                    raise(SIGUSR1);  // stray: the parent is still there
                    ok = !process_parent_gone() && getppid() == parent ? 'y' : 'n';
                }
                if (when == PARENT_ENDS_AFTER_TIE) {
                    int before = process_parent_gone();
                    ssize_t w = write(tied[1], "t", 1);
                    (void)w;
                    for (int i = 0; i < 10000 && !process_parent_gone(); i++) usleep(1000);
                    ok = !before && process_parent_gone() ? 'y' : 'n';
                }
            }
            ssize_t w = write(verdict[1], &ok, 1);
            (void)w;
            _exit(0);
        }
        if (when == PARENT_ENDS_AFTER_TIE) {
            char c;
            close(tied[1]);
            ssize_t r = read(tied[0], &c, 1);
            (void)r;
        }
        if (when == PARENT_STAYS) {
            waitpid(child, nullptr, 0);  // the parent stays until the child has ended
            _exit(0);
        }
        raise(SIGKILL);
    }
    close(verdict[1]);
    close(tied[1]);
    close(tied[0]);
    int status = 0;
    waitpid(middle, &status, 0);
    char got = 'x';
    if (read(verdict[0], &got, 1) != 1) got = 'r';
    close(verdict[0]);
    return got;
}

TEST(Process, ATiedProcessLearnsThatItsParentEndedAfterTheTie) { EXPECT_EQ(tied_child(PARENT_ENDS_AFTER_TIE), 'y'); }

TEST(Process, ATiedProcessLearnsThatItsParentEndedBeforeTheTie) { EXPECT_EQ(tied_child(PARENT_ENDS_FIRST), 'y'); }

TEST(Process, AStraySignalIsNotTheParentsEnd) { EXPECT_EQ(tied_child(PARENT_STAYS), 'y'); }

}  // namespace

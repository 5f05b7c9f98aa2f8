// Keeping the process private: after process_keep_private the kernel writes
// no core dump of it and lets no other process of the user attach.
#include <gtest/gtest.h>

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

}  // namespace

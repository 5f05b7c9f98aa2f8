// The local join: where two hosts of one user meet, what a killed host left
// behind, and that a host of another user neither joins nor is joined.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "join/join.h"
#include "link/link.h"
#include "scratch_dir.h"

using namespace korvel;

namespace {

class LocalJoin : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string sock;
    pid_t waiter = -1;
    int from_waiter = -1;  // the waiter's station number, once it has joined

    void SetUp() override {
        ASSERT_TRUE(scratch.enter("join"));
        sock = scratch.dir + "/link.sock";
    }
    void TearDown() override {
        if (waiter > 0) {
            kill(waiter, SIGKILL);
            waitpid(waiter, nullptr, 0);
        }
        if (from_waiter >= 0) close(from_waiter);
        ASSERT_TRUE(scratch.leave());
    }

    // 1 when a live socket listens at the path, not just a file left there.
    int listening() {
        FILE* f = fopen("/proc/net/unix", "r");
        if (!f) return 0;
        char line[1024];
        int found = 0;
        while (!found && fgets(line, sizeof line, f)) {
            std::string l(line);
            found = l.find(" " + sock + "\n") != std::string::npos;
        }
        fclose(f);
        return found;
    }

    // A host in a child process that waits at the socket; it writes its
    // station number to a pipe once a station has joined it.
    void start_waiter() {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        waiter = fork();
        ASSERT_GE(waiter, 0);
        if (waiter == 0) {
            close(p[0]);
            Joined j = {-1, 0, LinkKeys()};
            if (!join_local(sock.c_str(), &j)) _exit(1);
            char station = (char)j.station;
            if (write(p[1], &station, 1) != 1) _exit(2);
            pause();
            _exit(0);
        }
        close(p[1]);
        from_waiter = p[0];
        for (int i = 0; i < 200 && !listening(); i++) usleep(10000);
        ASSERT_TRUE(listening()) << "the waiter never listened";
    }

    int waiter_station() {
        char station = 0;
        return read(from_waiter, &station, 1) == 1 ? station : -1;
    }
};

TEST_F(LocalJoin, TheFirstWaitsAsStationOneAndTheSecondJoinsAsStationTwo) {
    start_waiter();
    Joined j = {-1, 0, LinkKeys()};
    ASSERT_EQ(join_local(sock.c_str(), &j), 1);
    EXPECT_EQ(j.station, 2);
    EXPECT_EQ(waiter_station(), 1);
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the meeting place is removed once the two have met";
    close(j.fd);
}

TEST_F(LocalJoin, ASocketLeftByAKilledHostIsCleanedUp) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
    close(fd);  // the socket file stays, with nobody behind it
    ASSERT_FALSE(listening());
    start_waiter();
    Joined j = {-1, 0, LinkKeys()};
    ASSERT_EQ(join_local(sock.c_str(), &j), 1);
    EXPECT_EQ(j.station, 2);
    EXPECT_EQ(waiter_station(), 1);
    close(j.fd);
}

// A host caught between bind and listen is waited for, not taken for a stale
// one: without that, the arrival removed its socket and both waited forever.
TEST_F(LocalJoin, AnArrivalWaitsForAHostThatIsAboutToListen) {
    int lock = open((sock + ".lock").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
    struct stat before;
    ASSERT_EQ(stat(sock.c_str(), &before), 0);
    waiter = fork();  // here the arrival; TearDown ends it
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        close(lock);  // the arrival's own lock is a different one
        close(fd);
        Joined j = {-1, 0, LinkKeys()};
        _exit(join_local(sock.c_str(), &j) ? 0 : 1);
    }
    usleep(200000);
    struct stat after;
    ASSERT_EQ(stat(sock.c_str(), &after), 0) << "the arrival removed a socket that was about to listen";
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(listen(fd, 4), 0);
    close(lock);
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "the arrival never connected";
    close(fd);
}

TEST_F(LocalJoin, AHostOfAnotherUserNeitherJoinsNorIsJoined) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    start_waiter();
    // Open the way on purpose, so that only the hosts' own check stands between the users.
    ASSERT_EQ(chmod(scratch.dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        Joined j = {-1, 0, LinkKeys()};
        _exit(join_local(sock.c_str(), &j) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's host joined";
    // The waiter refused it and still waits for its own user's station.
    Joined j = {-1, 0, LinkKeys()};
    ASSERT_EQ(join_local(sock.c_str(), &j), 1);
    EXPECT_EQ(waiter_station(), 1);
    close(j.fd);
}

TEST(LocalMeetingPlace, IsInADirectoryOnlyTheUserCanEnter) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.enter("place"));
    std::string runtime = scratch.dir + "/run", tmp = scratch.dir + "/tmp";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
    const char* saved_runtime = getenv("XDG_RUNTIME_DIR");
    const char* saved_tmp = getenv("TMPDIR");
    std::string keep_runtime = saved_runtime ? saved_runtime : "", keep_tmp = saved_tmp ? saved_tmp : "";
    char path[512];
    setenv("TMPDIR", tmp.c_str(), 1);

    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_EQ(local_socket_default(path, sizeof path), 1);
    EXPECT_EQ(std::string(path), runtime + "/vantor.sock");

    // A runtime directory others can enter is not used; a private one is made under TMPDIR.
    ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
    ASSERT_EQ(local_socket_default(path, sizeof path), 1);
    std::string mine = tmp + "/vantor-" + std::to_string(getuid());
    EXPECT_EQ(std::string(path), mine + "/vantor.sock");
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // That directory, opened to others after the fact, is refused rather than used.
    ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(local_socket_default(path, sizeof path), 0);

    if (saved_runtime) setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
    if (saved_tmp) setenv("TMPDIR", keep_tmp.c_str(), 1);
    else unsetenv("TMPDIR");
    ASSERT_TRUE(scratch.leave());
}

}  // namespace

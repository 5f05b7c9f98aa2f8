// How vantor reports the end of a run: the line it prints and its exit
// status, for every way a station's run ends, and the same through a real
// child process started as the station program; a station that cannot show
// its screen never tells its partner that the user ended the run; and the
// link's keys reach the station only once it is private.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/station.h"
#include "fake_host.h"
#include "resident/resident.h"
#include "platform/memory.h"
#include "scratch_dir.h"
#include "vantor/run.h"
#include "vantor/vantor.h"

using namespace korvel;

namespace {

int exited(int code) { return code << 8; }  // a wait status as waitpid gives it
int signalled(int sig) { return sig; }

// The statuses are written out: the help, the README and the manual page give
// these numbers, and scripts rely on them.
TEST(RunEnding, EachEndHasItsLineAndStatus) {
    struct Case {
        int status, event, code;
        const char* line;
    } cases[] = {
        {exited(0), EVENT_QUIT_SENT, 0, "The run ended: Esc was pressed here."},
        {exited(0), EVENT_QUIT_RECEIVED, 0, "The run ended: the other station ended it."},
        {exited(0), EVENT_LINK_LOST, 3, "The run ended: the link to the other station was lost."},
        {exited(0), EVENT_UNREADABLE, 5,
         "The run ended: the other station sent something this version cannot read: a text message of 2000 "
         "bytes, more than 1024."},
        {exited(EXIT_OUT_OF_SYNC), EVENT_NONE, 4, "The run ended: blocks arrived out of order."},
        {exited(EXIT_OUT_OF_SYNC), EVENT_QUIT_RECEIVED, 4,
         "The run ended: blocks arrived out of order."},
        {exited(EXIT_REFUSED), EVENT_NONE, 1,
         "The run ended before it began: the station program could not start."},
        {exited(127), EVENT_NONE, 1,
         "The run ended before it began: the station program could not be started."},
        {signalled(SIGINT), EVENT_NONE, 130, "The run ended: stopped with Ctrl+C."},
        {signalled(SIGQUIT), EVENT_QUIT_SENT, 131, "The run ended: stopped with Ctrl+\\."},
        {signalled(SIGKILL), EVENT_NONE, 137, "The run ended: the station program was stopped by signal 9 (Killed)."},
    };
    for (const Case& c : cases) {
        char line[200] = "";
        EXPECT_EQ(run_ending(c.status, c.event, "a text message of 2000 bytes, more than 1024", line, sizeof line),
                  c.code)
            << c.line;
        EXPECT_STREQ(line, c.line);
    }
}

// run_station with a script in the station program's place: its end reaches
// vantor's line and status.
class RunStation : public ::testing::Test {
protected:
    ScratchDir scratch;
    void SetUp() override { ASSERT_TRUE(scratch.enter("vantor")); }
    void TearDown() override { ASSERT_TRUE(scratch.leave()); }

    int run(const char* body, std::string* out) {
        std::string program = scratch.dir + "/station.sh";
        FILE* f = fopen(program.c_str(), "w");
        if (!f) return -1;
        fprintf(f, "#!/bin/sh\n%s\n", body);
        fclose(f);
        chmod(program.c_str(), 0755);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
        int mem_fd = mem_create();
        if (mem_fd < 0) return -1;
        Joined joined = {pair[0], 1, LinkKeys()};
        testing::internal::CaptureStdout();
        int code = run_station(program.c_str(), mem_fd, &joined, 0);
        *out = testing::internal::GetCapturedStdout();
        close(pair[1]);
        return code;
    }
};

TEST_F(RunStation, ThroughARealChild) {
    std::string out;
    EXPECT_EQ(run("exit 2", &out), VANTOR_OUT_OF_SYNC);
    EXPECT_EQ(out, "The run ended: blocks arrived out of order.\n");
    EXPECT_EQ(run("kill -INT $$", &out), 130);
    EXPECT_EQ(out, "The run ended: stopped with Ctrl+C.\n");
    EXPECT_EQ(run("exit 1", &out), VANTOR_REFUSED);
    EXPECT_EQ(out, "The run ended before it began: the station program could not start.\n");
}

// Without a terminal the screen cannot start; the station ends with its
// refusal status and sends nothing, so the partner sees the link close rather
// than a quit notice that it would report as the other station's Esc.
TEST(StationStart, NoScreenSendsNoQuitNotice) {
    fake_host_setup();
    int saved_in = dup(STDIN_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
    std::string address = std::to_string(LINK_BLOCK_ADDR);
    std::vector<std::string> store = {"korvel", "-net", address};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int code = korvel_main(3, argv.data());
    std::string said = testing::internal::GetCapturedStderr();
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    EXPECT_EQ(code, EXIT_REFUSED);
    EXPECT_NE(said.find("needs a terminal"), std::string::npos) << said;
    EXPECT_TRUE(fake.sent.empty());
}

static std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

static int holds(const std::string& bytes, const uint8_t* key) {
    return bytes.find(std::string((const char*)key, LINK_KEY_BYTES)) != std::string::npos;
}

// The station program, from exec until it turns dumping off, can be read by
// other processes of the user: nothing it holds then may give the keys away.
// They come once it is private, and the shared memory never holds them.
TEST_F(RunStation, TheKeysComeOnlyOnceTheStationIsPrivate) {
    setenv("STATION_PROBE_DIR", scratch.dir.c_str(), 1);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int mem_fd = mem_create();
    ASSERT_GE(mem_fd, 0);
    Joined joined = {pair[0], 2, LinkKeys()};
    joined.keys.sealed = 1;
    joined.keys.cipher = LINK_CHACHA20_POLY1305;
    randombytes_buf(joined.keys.out, LINK_KEY_BYTES);
    randombytes_buf(joined.keys.in, LINK_KEY_BYTES);
    LinkKeys given = joined.keys;
    testing::internal::CaptureStdout();
    int code = run_station(KORVEL_STATION_PROBE, mem_fd, &joined, 0);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("STATION_PROBE_DIR");
    close(pair[1]);
    EXPECT_EQ(code, VANTOR_ENDED) << out;

    std::string early = file_text(scratch.dir + "/early.bin");
    EXPECT_FALSE(holds(early, given.out) || holds(early, given.in))
        << "the keys could be read before the station was private";
    std::string keys = file_text(scratch.dir + "/keys.bin");
    ASSERT_EQ(keys.size(), sizeof(LinkKeys)) << "the station took nothing";
    LinkKeys taken;
    memcpy(&taken, keys.data(), sizeof taken);
    EXPECT_EQ(taken.sealed, 1);
    EXPECT_EQ(memcmp(taken.out, given.out, LINK_KEY_BYTES), 0);
    EXPECT_EQ(memcmp(taken.in, given.in, LINK_KEY_BYTES), 0);
    std::string memory = file_text(scratch.dir + "/memory.bin");
    EXPECT_EQ(memory.size(), (size_t)CONV_MEM_SIZE);
    EXPECT_FALSE(holds(memory, given.out) || holds(memory, given.in)) << "a key in the shared memory";
    std::string stopped = file_text(scratch.dir + "/stopped.bin");
    EXPECT_EQ(stopped, std::string(sizeof(LinkKeys), '\0')) << "the keys outlive the resident part";
    EXPECT_EQ(file_text(scratch.dir + "/threads.txt"), "1") << "the keeper thread outlives the resident part";
    LinkKeys zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&joined.keys, &zero, sizeof zero), 0) << "vantor keeps the keys";
}

}  // namespace

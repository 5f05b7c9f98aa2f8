// The resident link handler on a real socket: what a send puts on the link,
// what a receive makes of the frames that arrive, and how a lost link ends.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "control/hostlink.h"
#include "fake_host.h"
#include "host/resident.h"
#include "platform/memory.h"
#include "protocol/messages.h"

using namespace korvel;

namespace {

class Resident : public ::testing::Test {
protected:
    int peer = -1;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fake_host_setup(2);
        host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, 2, sv[0]);
        ASSERT_EQ(resident_install(), 1);
        peer = sv[1];
    }
    void TearDown() override {
        resident_stop();
        if (peer >= 0) close(peer);
    }
    void put_raw(const Bytes& b) { ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
    static Bytes frame(const Bytes& payload) {
        Bytes f(4);
        put32(f.data(), (int32_t)payload.size());
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    int receive(Bytes* got) {
        int length = -1;
        int station = link_receive(&length);
        if (station >= 0) *got = Bytes(msg_area, msg_area + length);
        return station;
    }
};

TEST_F(Resident, ASendIsOneFrameOfTheGivenLength) {
    int n = build_text(msg_area, "hello");
    link_send(peer_station, n);
    uint8_t buf[64];
    ASSERT_EQ(read(peer, buf, sizeof buf), 4 + n);
    EXPECT_EQ(get32(buf), n);
    EXPECT_EQ(Bytes(buf + 4, buf + 4 + n), (Bytes{1, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0}));
    EXPECT_EQ(word_get(korvel::link->own_station), 2);
}

TEST_F(Resident, FramesArriveWholeAndInOrder) {
    Bytes got;
    Bytes first = frame(msg_text("one"));
    put_raw(Bytes(first.begin(), first.begin() + 6));  // half a frame is not a message yet
    EXPECT_EQ(receive(&got), -1);
    Bytes rest(first.begin() + 6, first.end());
    Bytes second = frame(msg_ack());
    rest.insert(rest.end(), {0, 0, 0, 0});  // a heartbeat between them is never delivered
    rest.insert(rest.end(), second.begin(), second.end());
    put_raw(rest);
    ASSERT_EQ(receive(&got), 1);
    EXPECT_EQ(got, msg_text("one"));
    ASSERT_EQ(receive(&got), 1);
    EXPECT_EQ(got, msg_ack());
    EXPECT_EQ(msg_area[2], 0);  // nothing of the longer message before it is left behind
    EXPECT_EQ(receive(&got), -1);
}

TEST_F(Resident, ALostLinkAnswersWithTheQuitNoticeEveryTime) {
    put_raw(frame(msg_text("last words")));
    close(peer);
    peer = -1;
    Bytes got;
    ASSERT_EQ(receive(&got), 1);
    EXPECT_EQ(got, msg_text("last words"));
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(receive(&got), 1);
        EXPECT_EQ(got, (Bytes{MSG_TEXT, 27, 0, 0, 0, 0}));
    }
    EXPECT_EQ(host_record()->event, EVENT_LINK_LOST);
}

TEST_F(Resident, AFrameTooLargeForTheMessageAreaBreaksTheLink) {
    Bytes big(MSG_AREA_SIZE + 1, 'x');
    put_raw(frame(big));
    Bytes got;
    ASSERT_EQ(receive(&got), 1);
    EXPECT_TRUE(msg_is_quit_notice(got.data(), (int)got.size()));
    EXPECT_EQ(host_record()->event, EVENT_LINK_LOST);
    EXPECT_EQ(msg_area[MSG_AREA_SIZE], 0);
}

TEST_F(Resident, RecordsWhichSideEndedTheRun) {
    put_raw(frame(msg_text("\x1b")));
    Bytes got;
    ASSERT_EQ(receive(&got), 1);
    EXPECT_EQ(host_record()->event, EVENT_QUIT_RECEIVED);
    host_record()->event = EVENT_NONE;
    link_send(peer_station, build_quit_notice(msg_area));
    EXPECT_EQ(host_record()->event, EVENT_QUIT_SENT);
}

// A station that cannot run (its terminal paused) makes no calls: the keeper
// still writes heartbeats, and a block the station left queued goes out.
TEST_F(Resident, TheLinkIsKeptWhileTheStationDoesNotRun) {
    int saved = link_heartbeat_ms;
    link_heartbeat_ms = 40;
    ASSERT_EQ(resident_install(), 1);  // the keeper starts with the new interval
    Bytes block = {MSG_BLOCK, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0};
    memcpy(msg_area, block.data(), block.size());
    link_send(peer_station, (int)block.size());
    usleep(400 * 1000);
    uint8_t buf[4096];
    ssize_t got = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    link_heartbeat_ms = saved;
    ASSERT_GE(got, 4 + (ssize_t)block.size());
    EXPECT_EQ(get32(buf), (int32_t)block.size());
    EXPECT_EQ(Bytes(buf + 4, buf + 4 + block.size()), block);
    int beats = 0;
    for (ssize_t at = 4 + (ssize_t)block.size(); at + 4 <= got; at += 4 + get32(buf + at))
        if (get32(buf + at) == 0) beats++;
    EXPECT_GE(beats, 3) << "heartbeats every 40 ms for 400 ms";
}

}  // namespace

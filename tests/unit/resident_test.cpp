// The resident link handler on a real socket: what a send puts on the link,
// what a receive makes of the frames that arrive, how a lost link ends, and
// how the end of a run ends the link: the quit notice reaches a peer that
// reads it late, the station's end never waits for it, and the peer sees
// the link close rather than reset.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "control/hostlink.h"
#include "control/station.h"
#include "fake_host.h"
#include "resident/resident.h"
#include "platform/memory.h"
#include "platform/process.h"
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
        // The peer goes first: the end of the link then sees it close at once.
        if (peer >= 0) close(peer);
        resident_stop();
    }
    void put_raw(const Bytes& b) { ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
    static Bytes frame(const Bytes& payload) {
        Bytes f(4);
        f.reserve(4 + payload.size());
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

// While the hosts stream, a file's offer waits with the blocks that follow
// it; a probe, which no block follows, goes once a few kilobytes of them are
// queued, so that the peer answers the first while the station hashes on.
TEST_F(Resident, ProbesGoAFewAtATimeWhileFileOffersWait) {
    ASSERT_EQ(fcntl(peer, F_SETFL, O_NONBLOCK), 0);
    auto send_offers = [](int kind, int count) {
        for (int i = 0; i < count; i++) {
            Offer o = {};
            o.number = i + 1;
            o.kind = kind;
            o.size = 10;
            snprintf(o.path, sizeof o.path, "d/f%04d", i);
            link_send(peer_station, build_offer(msg_area, &o));
        }
    };
    uint8_t buf[65536];
    int count = PROBE_FLUSH_BYTES / 40 + 10;  // each offer's frame is about 40 bytes
    send_offers(OFFER_FILE, count);
    EXPECT_EQ(read(peer, buf, sizeof buf), -1) << "the offers wait for their blocks";
    int length = 0;
    link_receive(&length);  // about to read: what is queued goes first
    ssize_t offers = read(peer, buf, sizeof buf);
    EXPECT_GT(offers, (ssize_t)PROBE_FLUSH_BYTES);
    send_offers(OFFER_PROBE, count);
    ssize_t probes = read(peer, buf, sizeof buf);
    EXPECT_GE(probes, (ssize_t)PROBE_FLUSH_BYTES) << "probes go without the station reading";
    EXPECT_LT(probes, (ssize_t)PROBE_FLUSH_BYTES + 200) << "as soon as enough of them are queued";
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

// The link breaks, and the record says what came rather than that the link
// was lost: its type in words and its length.
TEST_F(Resident, AFrameTooLargeForTheMessageAreaBreaksTheLinkSayingWhatCame) {
    Bytes big(MSG_AREA_SIZE + 1, 'x');
    big[0] = MSG_OFFER;
    put_raw(frame(big));
    Bytes got;
    ASSERT_EQ(receive(&got), 1);
    EXPECT_TRUE(msg_is_quit_notice(got.data(), (int)got.size()));
    EXPECT_EQ(host_record()->event, EVENT_UNREADABLE);
    EXPECT_STREQ(host_record()->unreadable, "an offer of 1025 bytes, more than 1024");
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

// vantor gone: the station's receives answer with the quit notice, every
// time, and the peer gets the quit notice once, after what was queued before.
// In a child, which ties itself to a process that is not its parent (as a
// station whose vantor ended before the tie was made), so this process stays
// as it was.
TEST_F(Resident, WithTheHostGoneAReceiveAnswersTheQuitNoticeAndThePeerIsSentOne) {
    put_raw(frame(msg_text("unread")));
    // The keeper does not follow into the child: the link's lock is held
    // across the fork, so the child never finds it taken by a thread it lacks.
    pthread_mutex_lock(&res_link.lock);
    pid_t pid = fork();
    pthread_mutex_unlock(&res_link.lock);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int ok = 1;
        int n = build_text(msg_area, "before");
        link_send(peer_station, n);
        ok &= process_end_with_parent((long)getppid() + 1000000) == 1;
        Bytes got;
        for (int i = 0; i < 2; i++)
            ok &= receive(&got) == 1 && got == (Bytes{MSG_TEXT, 27, 0, 0, 0, 0});
        link_send(peer_station, build_text(msg_area, "after"));  // nothing follows the quit notice
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Bytes all;
    uint8_t buf[4096];
    ssize_t r;
    // All of it went before the child ended; this process keeps its end of the link open.
    while ((r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) all.insert(all.end(), buf, buf + r);
    // This process's keeper may have sent a heartbeat meanwhile: an empty frame, never a message.
    for (size_t at = 0; at + 4 <= all.size();) {
        if (get32(all.data() + at) == 0)
            all.erase(all.begin() + (long)at, all.begin() + (long)at + 4);
        else
            at += 4 + (size_t)get32(all.data() + at);
    }
    Bytes want = frame(msg_text("before"));
    Bytes quit = frame(Bytes{MSG_TEXT, 27, 0, 0, 0, 0});
    want.insert(want.end(), quit.begin(), quit.end());
    EXPECT_EQ(all, want);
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

// ---- the end of the link -------------------------------------------------------

// Two ends of a TCP connection on 127.0.0.1 (a reset is TCP's), the first
// for the station. Small buffers, so that a few hundred kilobytes fill the path.
static int tcp_pair(int sv[2]) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || bind(lfd, (sockaddr*)&a, sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, (sockaddr*)&a, &len) != 0)
        return 0;
    sv[1] = socket(AF_INET, SOCK_STREAM, 0);
    int small = 32768;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(sv[1], (sockaddr*)&a, sizeof a) != 0) return 0;
    sv[0] = accept(lfd, nullptr, nullptr);
    close(lfd);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return sv[0] >= 0;
}

static int thread_count() {
    DIR* d = opendir("/proc/self/task");
    int n = 0;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
}

static void make_pair_keys(LinkKeys* station, LinkKeys* peer) {
    memset(station, 0, sizeof *station);
    station->sealed = 1;
    station->cipher = LINK_CHACHA20_POLY1305;
    randombytes_buf(station->out, sizeof station->out);
    randombytes_buf(station->in, sizeof station->in);
    *peer = *station;
    memcpy(peer->out, station->in, sizeof station->in);
    memcpy(peer->in, station->out, sizeof station->out);
}

// The station's end of the link, over TCP (or the local socket), plain or
// sealed; the test plays the peer with a link of its own.
class LinkEnd : public ::testing::Test {
protected:
    int sv[2] = {-1, -1};
    Link* peer = new Link;
    int saved_timeout = link_timeout_ms;
    void start(int sealed, int tcp = 1) {
        if (tcp) {
            ASSERT_TRUE(tcp_pair(sv));
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            int small = 32768;
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        LinkKeys station_keys, peer_keys;
        make_pair_keys(&station_keys, &peer_keys);
        fake_host_setup(1);
        host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, 1, sv[0]);
        if (sealed) host_hand_keys(&station_keys);
        ASSERT_EQ(resident_install(), 1);
        link_open(peer, sv[1]);
        if (sealed) link_seal(peer, &peer_keys);
    }
    void TearDown() override {
        link_close(peer);
        resident_stop();
        delete peer;
        link_timeout_ms = saved_timeout;
    }
    void station_send(const Bytes& m) {
        memcpy(msg_area, m.data(), m.size());
        link_send(peer_station, (int)m.size());
    }
    // The peer's next message, waiting up to 5 s; empty when the link ended.
    Bytes peer_read() {
        uint8_t buf[FRAME_MAX];
        int n = 0;
        int64_t until = link_now_ms() + 5000;
        while (link_now_ms() < until) {
            int got = link_read_frame(peer, buf, sizeof buf, &n, 100);
            if (got > 0) return Bytes(buf, buf + n);
            if (got < 0) break;
        }
        return Bytes();
    }
    // What the peer's socket says after the last message: 0 when the station
    // closed its side, ECONNRESET when it reset the link.
    // The socket does not block: on a loaded machine the station may close
    // its side a while after the peer looks, so the peer waits for it.
    int peer_end() {
        uint8_t buf[256];
        int64_t until = link_now_ms() + 10000;
        for (;;) {
            ssize_t r = recv(sv[1], buf, sizeof buf, 0);
            if (r == 0) return 0;
            if (r > 0) continue;
            if ((errno != EAGAIN && errno != EINTR) || link_now_ms() > until) return errno;
            pollfd p = {sv[1], POLLIN, 0};
            poll(&p, 1, 100);
        }
    }

    // Esc while the path is full: blocks wait in the sockets and in the
    // station's queue behind them, and the peer reads nothing. The station's
    // end returns at once; the quit notice still follows the last block, for
    // a peer that reads later.
    void esc_on_a_full_path(int sealed, int tcp) {
        link_timeout_ms = 3000;
        start(sealed, tcp);
        station_send(msg_header(100000000, "big"));
        int32_t blocks = 0;
        for (; link_unsent(&res_link) < 2 * FLUSH_BYTES && blocks < 2000; blocks++)
            station_send(msg_block(blocks, Bytes(1000, (uint8_t)blocks)));
        ASSERT_GE(link_unsent(&res_link), (size_t)2 * FLUSH_BYTES) << "the path never filled";
        int64_t esc = link_now_ms();
        station_send(Bytes{MSG_TEXT, 27, 0, 0, 0, 0});
        ASSERT_EQ(end_of_run(), 0);
        int64_t took = link_now_ms() - esc;
        EXPECT_LT(took, 2000) << "the station's end waited for a peer that does not read";
        EXPECT_EQ(peer_read(), msg_header(100000000, "big"));
        for (int32_t i = 0; i < blocks; i++) ASSERT_EQ(peer_read(), msg_block(i, Bytes(1000, (uint8_t)i)));
        Bytes quit = peer_read();
        EXPECT_TRUE(msg_is_quit_notice(quit.data(), (int)quit.size())) << "the quit notice did not follow the blocks";
        // The peer ends too; the other side then closes in order.
        shutdown(sv[1], SHUT_WR);
        EXPECT_EQ(peer_end(), 0);
    }
};

TEST_F(LinkEnd, EscOnAFullPathEndsAtOnceAndTheQuitNoticeStillArrives) { esc_on_a_full_path(0, 1); }
TEST_F(LinkEnd, EscOnAFullSealedPathEndsAtOnceAndTheQuitNoticeStillArrives) { esc_on_a_full_path(1, 1); }
TEST_F(LinkEnd, EscOnAFullLocalPathEndsAtOnceAndTheQuitNoticeStillArrives) { esc_on_a_full_path(0, 0); }

// A station whose peer sent it bytes that it never read (acknowledgements
// under way) still ends the link in order: the peer, which ends once it has
// read the quit notice, sees the link close, not a reset.
TEST_F(LinkEnd, TheEndIsOrderlyWithThePeersBytesUnread) {
    start(1);
    station_send(msg_header(3000, "f"));
    for (int32_t i = 0; i < 3; i++) station_send(msg_block(i, Bytes(1000, 'x')));
    for (int i = 0; i < 3; i++) {
        Bytes ack = msg_ack();
        ASSERT_EQ(link_write_frame(peer, ack.data(), (int)ack.size()), 1);
    }
    int peer_saw_quit = 0, peer_saw = -1;
    std::thread peer_side([&] {
        for (Bytes m; !(m = peer_read()).empty();) {
            if (msg_is_quit_notice(m.data(), (int)m.size())) {
                peer_saw_quit = 1;
                break;
            }
        }
        shutdown(sv[1], SHUT_WR);
        peer_saw = peer_end();
    });
    station_send(Bytes{MSG_TEXT, 27, 0, 0, 0, 0});
    resident_stop();
    peer_side.join();
    EXPECT_EQ(peer_saw_quit, 1);
    EXPECT_EQ(peer_saw, 0) << "the link was reset: " << strerror(peer_saw);
}

// The end of the run stops the resident part: the link closed, its keys
// wiped, the keeper thread gone.
TEST_F(LinkEnd, TheEndOfTheRunStopsTheResidentPart) {
    int before = thread_count();
    start(1);
    EXPECT_EQ(thread_count(), before + 1) << "the keeper runs";
    EXPECT_EQ(res_link.keys.sealed, 1);
    shutdown(sv[1], SHUT_WR);  // the peer has ended
    run_end = END_PEER;
    EXPECT_EQ(end_of_run(), 0);
    LinkKeys zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&res_link.keys, &zero, sizeof zero), 0) << "the keys outlive the run";
    EXPECT_EQ(res_link.fd, -1);
    EXPECT_EQ(thread_count(), before) << "the keeper thread outlives the run";
    EXPECT_EQ(peer_end(), 0);
    run_end = 0;
}

}  // namespace

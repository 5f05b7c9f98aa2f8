// The streaming host's account, with the real resident handler on a socket
// pair: the test plays the station (link_send, link_receive) and a scripted
// peer program on the other end (raw frames). Which receive requests are
// answered early, which acknowledgements of the peer are dropped, which reach
// the station, and what the peer sees on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "control/hostlink.h"
#include "fake_host.h"
#include "resident/resident.h"
#include "resident/window.h"
#include "platform/memory.h"
#include "protocol/messages.h"

using namespace korvel;

namespace {

Bytes block_of(int32_t number, int n) { return msg_block(number, Bytes((size_t)n, (uint8_t)('a' + number % 26))); }

// A part of a compressed piece: the host follows its fields, never its bytes.
Bytes part_of(int32_t first, int32_t raw, int32_t frame, int32_t at, int32_t n) {
    Bytes data((size_t)n, 'z');
    SqueezedPart p = {first, raw, frame, at, n, data.data()};
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_squeezed(a, &p));
}

Bytes hole_of(int32_t number, int64_t start, int64_t bytes) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_hole(a, number, start, bytes));
}

Bytes offer_of(int32_t number, int kind, int64_t size, const char* path) {
    Offer o = {};
    o.number = number;
    o.kind = kind;
    o.size = size;
    snprintf(o.path, sizeof o.path, "%s", path);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_offer(a, &o));
}

class Streaming : public ::testing::Test {
protected:
    int peer = -1;
    Bytes wire;  // what the peer has read and not yet cut into frames

    void start(int stop_and_wait) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fake_host_setup(1);
        host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, 1, sv[0]);
        host_stop_and_wait(stop_and_wait);
        ASSERT_EQ(resident_install(), 1);
        peer = sv[1];
    }
    void SetUp() override { start(0); }
    void TearDown() override {
        // The peer goes first: the end of the link then sees it close at once.
        if (peer >= 0) close(peer);
        peer = -1;
        resident_stop();
    }

    void station_send(const Bytes& m) {
        memcpy(msg_area, m.data(), m.size());
        link_send(peer_station, (int)m.size());
    }
    // One receive request: the message, or an empty one for "nothing".
    Bytes station_receive() {
        msg_area[0] = 0;
        int length = -1;
        if (link_receive(&length) < 0) {
            EXPECT_NE(msg_area[0], MSG_ACK) << "nothing must not look like an acknowledgement";
            return Bytes();
        }
        return Bytes(msg_area, msg_area + length);
    }
    // Receive requests until one brings a message or `ms` pass.
    Bytes station_wait(int ms = 2000) {
        int64_t until = link_now_ms() + ms;
        Bytes m;
        while ((m = station_receive()).empty() && link_now_ms() < until) {
        }
        return m;
    }

    void peer_put(const Bytes& payload) {
        Bytes f(4);
        put32(f.data(), (int32_t)payload.size());
        f.insert(f.end(), payload.begin(), payload.end());
        ASSERT_EQ(write(peer, f.data(), f.size()), (ssize_t)f.size());
    }
    void peer_acks(int count) {
        for (int i = 0; i < count; i++) peer_put(msg_ack());
    }
    // The next `count` frames the station's host wrote, heartbeats left out;
    // the keeper writes what the station leaves queued.
    std::vector<Bytes> peer_frames(size_t count) {
        std::vector<Bytes> frames;
        int64_t until = link_now_ms() + 3000;
        while (frames.size() < count && link_now_ms() < until) {
            size_t at = 0;
            while (frames.size() < count && at + 4 <= wire.size()) {
                size_t len = (size_t)get32(wire.data() + at);
                if (at + 4 + len > wire.size()) break;
                if (len > 0) frames.emplace_back(wire.begin() + (long)at + 4, wire.begin() + (long)(at + 4 + len));
                at += 4 + len;
            }
            wire.erase(wire.begin(), wire.begin() + (long)at);
            if (frames.size() == count) break;
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t buf[65536];
                ssize_t n = read(peer, buf, sizeof buf);
                if (n > 0) wire.insert(wire.end(), buf, buf + n);
            }
        }
        return frames;
    }
};

// One step of the station's side: a message it sends, and for a block what
// the receive request right after it brings: 'E' an acknowledgement at once,
// '-' nothing (the station waits for the peer program's own).
struct Step {
    Bytes message;
    char answer;
};

struct Script {
    const char* what;
    std::vector<Step> steps;
    int delivered;  // of the peer program's acknowledgements, one per block, how many reach the station
};

TEST_F(Streaming, BlocksAreAnsweredEarlyExceptTheLastAndTheRealAnswersAreDroppedInOrder) {
    std::vector<Script> scripts = {
        {"a file of 2500 bytes",
         {{msg_header(2500, "f"), 0}, {block_of(0, 1000), 'E'}, {block_of(1, 1000), 'E'}, {block_of(2, 500), '-'}},
         1},
        {"a file of one whole block", {{msg_header(1000, "f"), 0}, {block_of(0, 1000), '-'}}, 1},
        {"a file of 1001 bytes", {{msg_header(1001, "f"), 0}, {block_of(0, 1000), 'E'}, {block_of(1, 1), '-'}}, 1},
        {"an empty file", {{msg_header(0, "f"), 0}}, 0},
        {"a memory buffer of 2500 bytes",
         {{msg_data_header(2500, 7), 0}, {block_of(0, 1000), 'E'}, {block_of(1, 1000), 'E'}, {block_of(2, 500), '-'}},
         1},
        {"blocks without a header", {{block_of(0, 1000), '-'}, {block_of(1, 1000), '-'}}, 2},
        {"a new header midway",
         {{msg_header(5000, "f"), 0},
          {block_of(0, 1000), 'E'},
          {block_of(1, 1000), 'E'},
          {msg_header(1500, "g"), 0},
          {block_of(0, 1000), 'E'},
          {block_of(1, 500), '-'}},
         1},
        {"a block out of order",
         {{msg_header(5000, "f"), 0}, {block_of(0, 1000), 'E'}, {block_of(2, 1000), '-'}, {block_of(3, 1000), '-'}},
         2},
        {"a file offered past 2 GB: its blocks go early",
         {{offer_of(1, OFFER_FILE, 3000000000LL, "big"), 0}, {block_of(0, 1000), 'E'}, {block_of(1, 1000), 'E'}},
         0},
        {"offers one after another: each file's last block waits, a folder has none",
         {{offer_of(1, OFFER_FOLDER, 0, "d"), 0},
          {offer_of(2, OFFER_FILE, 1500, "d/a"), 0},
          {block_of(0, 1000), 'E'},
          {block_of(1, 500), '-'},
          {offer_of(3, OFFER_FILE, 1000, "d/b"), 0},
          {block_of(0, 1000), '-'},
          {offer_of(4, OFFER_FILE, 0, "d/c"), 0},
          {offer_of(5, OFFER_FILE, 2000, "d/e"), 0},
          {block_of(0, 1000), 'E'},
          {block_of(1, 1000), '-'}},
         3},
        // A compressed piece's parts are blocks to the account, answered one
        // each; the piece moves the file on by its blocks at its last part.
        {"compressed pieces: only the part that ends the file waits",
         {{offer_of(1, OFFER_FILE, 40000, "logs"), 0},
          {part_of(0, 32000, 1500, 0, 1003), 'E'},
          {part_of(0, 32000, 1500, 1003, 497), 'E'},
          {block_of(32, 1000), 'E'},
          {part_of(33, 7000, 900, 0, 900), '-'}},
         1},
        {"a piece that ends a file between blocks of the next",
         {{offer_of(1, OFFER_FILE, 2500, "a"), 0},
          {part_of(0, 2500, 300, 0, 300), '-'},
          {offer_of(2, OFFER_FILE, 1500, "b"), 0},
          {block_of(0, 1000), 'E'},
          {block_of(1, 500), '-'}},
         2},
        {"a piece of the wrong block, or past the file, ends the early answers",
         {{offer_of(1, OFFER_FILE, 50000, "f"), 0},
          {part_of(1, 3000, 300, 0, 300), '-'},
          {block_of(0, 1000), '-'},
          {offer_of(2, OFFER_FILE, 5000, "g"), 0},
          {part_of(0, 6000, 300, 0, 300), '-'}},
         3},
        // A hole takes the numbers of the blocks it covers and one answer;
        // the one that ends the file waits for the receiver's.
        {"a sparse file: holes between blocks, one at its end",
         {{offer_of(1, OFFER_FILE, 40500, "s"), 0},
          {block_of(0, 1000), 'E'},
          {hole_of(1, 1000, 30000), 'E'},
          {block_of(31, 1000), 'E'},
          {hole_of(1, 32000, 8500), '-'}},
         1},
        {"a hole that ends the file after its blocks", {{offer_of(1, OFFER_FILE, 2000, "s"), 0}, {block_of(0, 1000), 'E'},
          {hole_of(1, 1000, 1000), '-'}}, 1},
        {"a hole out of step: nothing after it goes early",
         {{offer_of(1, OFFER_FILE, 10000, "s"), 0}, {block_of(0, 1000), 'E'}, {hole_of(1, 2000, 3000), '-'},
          {block_of(1, 1000), '-'}},
         2},
        {"a hole of another offer", {{offer_of(1, OFFER_FILE, 10000, "s"), 0}, {hole_of(2, 0, 5000), '-'}}, 1},
        {"a hole not of whole blocks short of the end",
         {{offer_of(1, OFFER_FILE, 10000, "s"), 0}, {hole_of(1, 0, 1500), '-'}}, 1},
        {"a block longer than its message",
         {{msg_header(5000, "f"), 0}, {block_of(0, 1000), 'E'}, {Bytes{MSG_BLOCK, 1, 0, 0, 0, 0xE8, 3, 0, 0, 'x'}, '-'}},
         1},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.what);
        TearDown();
        start(0);
        wire.clear();
        int blocks = 0;
        for (const Step& step : s.steps) {
            station_send(step.message);
            if (step.message[0] != MSG_BLOCK && step.message[0] != MSG_HOLE && step.message[0] != MSG_SQUEEZED) continue;
            blocks++;
            Bytes got = station_receive();
            if (step.answer == 'E')
                EXPECT_EQ(got, msg_ack()) << "block " << blocks;
            else
                EXPECT_TRUE(got.empty()) << "block " << blocks;
        }
        // The peer program sees every message as sent, in order.
        std::vector<Bytes> frames = peer_frames(s.steps.size());
        ASSERT_EQ(frames.size(), s.steps.size());
        for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i], s.steps[i].message) << "message " << i;
        // Its acknowledgements, then a text: the station gets the ones it is
        // still owed, then the text, nothing in between or after.
        peer_acks(blocks);
        peer_put(msg_text("after"));
        int acks = 0;
        Bytes got;
        while ((got = station_wait()) == msg_ack()) acks++;
        EXPECT_EQ(acks, s.delivered);
        EXPECT_EQ(got, msg_text("after"));
        EXPECT_TRUE(station_wait(100).empty());
        EXPECT_EQ(win.in_flight, 0);
    }
}

TEST_F(Streaming, StopAndWaitAnswersNothingEarly) {
    TearDown();
    start(1);
    station_send(msg_header(3000, "f"));
    for (int32_t i = 0; i < 3; i++) {
        station_send(block_of(i, 1000));
        EXPECT_TRUE(station_receive().empty());
        ASSERT_EQ(peer_frames((size_t)(i == 0 ? 2 : 1)).size(), (size_t)(i == 0 ? 2 : 1));
        peer_acks(1);
        EXPECT_EQ(station_wait(), msg_ack());
    }
}

// While the hosts stream, an offer and the answers to offers may wait in the
// host's queue to go with what follows them; nothing waits past the
// station's next read of the socket, and everything goes in the order the
// station sent it. Sending: the offer is on the wire once the station asks
// for the answer. Receiving: an offer and its blocks read together are
// answered (the answer, then each block's acknowledgement) in that order.
TEST_F(Streaming, OffersAndAnswersWaitingInTheQueueGoInOrderBeforeTheNextRead) {
    const Bytes offer = offer_of(1, OFFER_FILE, 1500, "f");
    station_send(offer);
    EXPECT_TRUE(station_receive().empty());
    struct pollfd p = {peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the offer went before the station read the socket";
    std::vector<Bytes> out = peer_frames(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], offer);

    Bytes together;
    for (const Bytes& m : {offer_of(7, OFFER_FILE, 1500, "g"), block_of(0, 1000), block_of(1, 500)}) {
        Bytes f(4);
        put32(f.data(), (int32_t)m.size());
        together.insert(together.end(), f.begin(), f.end());
        together.insert(together.end(), m.begin(), m.end());
    }
    ASSERT_EQ(write(peer, together.data(), together.size()), (ssize_t)together.size());
    uint8_t a[MSG_AREA_SIZE];
    const Bytes answer(a, a + build_answer(a, 7, ANSWER_TAKE, 0, nullptr, 0));
    EXPECT_EQ(station_wait()[0], MSG_OFFER);
    station_send(answer);
    EXPECT_EQ(station_wait()[0], MSG_BLOCK);
    station_send(msg_ack());
    EXPECT_EQ(station_wait()[0], MSG_BLOCK);
    station_send(msg_ack());
    EXPECT_TRUE(station_receive().empty());
    out = peer_frames(3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], answer);
    EXPECT_EQ(out[1], msg_ack());
    EXPECT_EQ(out[2], msg_ack());
}

// KORVEL_WINDOW_LOG names a file that gets one line per transfer, when its
// last block goes, with the window's size then.
TEST_F(Streaming, TheWindowLogGetsALinePerTransfer) {
    char path[] = "/tmp/korvel-window-log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TearDown();
    setenv("KORVEL_WINDOW_LOG", path, 1);
    start(0);
    EXPECT_EQ(getenv("KORVEL_WINDOW_LOG"), nullptr) << "taken out of the environment";
    for (int file = 0; file < 2; file++) {
        station_send(msg_header(2500, "f"));
        for (int32_t i = 0; i < 3; i++) {
            station_send(block_of(i, i < 2 ? 1000 : 500));
            if (i < 2) {
                EXPECT_EQ(station_receive(), msg_ack()) << "answered early";
            }
        }
        peer_acks(3);
        EXPECT_EQ(station_wait(), msg_ack());
    }
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    unlink(path);
    std::string want = "station 1: window 262144 bytes at the last block of a transfer (streaming), 0 compressed parts sent\n";
    EXPECT_EQ(std::string(text, n), want + want);
}

// A window held small: it grows fourfold once when it alone holds the sender back
// (the peer reads everything but acknowledges nothing), then the station
// waits until the peer program's answers come back; each one lets one more
// block go.
TEST_F(Streaming, AFullWindowMakesTheStationWait) {
    win.size = 10 * 1010;
    station_send(msg_header(100000, "f"));
    int early = 0;
    for (int32_t i = 0; i < 80; i++) {
        station_send(block_of(i, 1000));
        if (station_receive().empty()) break;
        early++;
    }
    EXPECT_EQ(early, 40);
    EXPECT_EQ(win.size, 40 * 1010);
    EXPECT_TRUE(station_wait(300).empty()) << "the station waits while nothing comes back";
    peer_acks(1);
    EXPECT_EQ(station_wait(), msg_ack()) << "one block answered by the peer makes room for the next";
    station_send(block_of(early + 1, 1000));
    EXPECT_TRUE(station_receive().empty());
    EXPECT_EQ(win.size, 40 * 1010) << "no growth before the answers of a whole window came back";
}

// A compressed piece counts the bytes it stands for, not only its frame's:
// pieces of 32000 bytes in frames of 100 fill a window of 40400 bytes at the
// second, as blocks of those bytes would, so a peer program that stops
// holds up a file of zeros as soon as one of noise.
TEST_F(Streaming, APieceCountsItsBytesInTheWindow) {
    win.size = 10 * 1010;
    station_send(offer_of(1, OFFER_FILE, 10000000, "zeros"));
    int early = 0;
    for (int32_t i = 0; i < 80; i++) {
        station_send(part_of(i * 32, 32000, 100, 0, 100));
        if (station_receive().empty()) break;
        early++;
    }
    EXPECT_EQ(early, 1);
    EXPECT_EQ(win.size, 40 * 1010) << "grown once, as for blocks";
    EXPECT_TRUE(station_wait(300).empty()) << "the station waits while nothing comes back";
    peer_acks(2);
    EXPECT_EQ(station_wait(), msg_ack());
    EXPECT_EQ(win.in_flight, 0);
}

// A hole counts in the window as the bytes it covers, whatever its few bytes
// on the wire: a peer that stops answering holds a sender of holes back as
// it holds one of blocks (here 10 of 5000 bytes, the window grown fourfold
// once, as for blocks, and then full), and the last answer frees them all.
TEST_F(Streaming, AHoleCountsAsTheBytesItCovers) {
    win.size = 10 * 5000;
    station_send(offer_of(1, OFFER_FILE, 2000000000000LL, "sparse"));
    int early = 0;
    for (int64_t i = 0; i < 80; i++) {
        station_send(hole_of(1, i * 5000, 5000));
        if (station_receive().empty()) break;
        early++;
    }
    EXPECT_EQ(early, 40);
    EXPECT_EQ(win.in_flight, 41 * 5000);
    EXPECT_TRUE(station_wait(300).empty()) << "the station waits while nothing comes back";
    peer_frames(42);
    peer_acks(41);
    EXPECT_EQ(station_wait(), msg_ack()) << "the hole that waited is answered by the peer's own";
    EXPECT_EQ(win.in_flight, 0);
}

// What the path has shown stays with the link, as TCP keeps its window
// across the writes of one connection: a window grown during one transfer
// is where the next transfer starts, not the starting size again (which
// would be 259 blocks here, and grow to let all 399 go). Held by the window
// alone once more, it grows fourfold once and then waits for the answers.
TEST_F(Streaming, TheNextTransferOfTheLinkStartsWithTheWindowTheLastOneGrew) {
    win.size = 10 * 1010;
    station_send(msg_header(40000, "first"));
    int sent = 0;
    for (int32_t i = 0; i < 40; i++) {
        station_send(block_of(i, 1000));
        sent++;
        if (i < 39) {
            ASSERT_EQ(station_receive(), msg_ack()) << "block " << i;
        }
    }
    ASSERT_EQ(win.size, 40 * 1010) << "grown once by the first transfer";
    peer_frames((size_t)sent + 1);
    peer_acks(sent);
    EXPECT_EQ(station_wait(), msg_ack()) << "the first transfer ends with the peer program's answer";
    EXPECT_EQ(win.in_flight, 0);
    EXPECT_EQ(win.size, 40 * 1010) << "the end of a transfer keeps the window";

    station_send(msg_header(400000, "second"));
    int early = 0;
    for (int32_t i = 0; i < 400; i++) {
        station_send(block_of(i, 1000));
        if (station_receive().empty()) break;
        early++;
    }
    EXPECT_EQ(early, 160) << "the kept window, grown fourfold once";
    EXPECT_EQ(win.size, 160 * 1010);
}

// The window is only what may be in flight: a path that takes bytes more
// slowly than the window allows (here a peer that reads nothing) stops the
// early answers once the socket and the unsent room of the queue are full,
// whatever the window, so a window kept from a faster time never piles bytes
// up in the host; the station then waits for the peer program's answers.
TEST_F(Streaming, APathThatTakesNothingStopsTheEarlyAnswersWhateverTheWindow) {
    win.size = WINDOW_MAX;
    station_send(msg_header(100000000, "big"));
    int early = 0;
    while (early < 2000) {
        station_send(block_of(early, 1000));
        if (station_receive().empty()) break;
        early++;
    }
    EXPECT_LT(early, 2000) << "the early answers stop";
    EXPECT_GT(early, 0);
    EXPECT_EQ(win.size, WINDOW_MAX);
    EXPECT_LE(link_unsent(&res_link), (size_t)LINK_OUT_BYTES) << "what the host holds stays within its queue";
    EXPECT_TRUE(station_wait(300).empty()) << "the station waits while nothing comes back";
}

// A station streaming with every block answered at once never waits, and
// another busy station on the same core would get it only when the
// scheduler's slice ends: while it runs without a wait, the handler gives its
// core up every YIELD_MS. The peer program here reads everything and answers
// every block, so every receive request is answered early and none waits.
TEST_F(Streaming, AStationThatNeverWaitsGivesItsCoreUp) {
    win.size = WINDOW_MAX;
    station_send(msg_header(100000000, "big"));
    uint64_t yields = res_yields;
    int64_t start = link_now_ms();
    int32_t sent = 0;
    int waited = 0;
    while (link_now_ms() - start < 10 * (int64_t)YIELD_MS) {
        station_send(block_of(sent++, 1000));
        if (station_receive().empty()) waited++;
        uint8_t buf[65536];
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        peer_acks(1);  // dropped by the host: the block was answered early
    }
    ASSERT_EQ(waited, 0) << "every block of " << sent << " was answered early";
    EXPECT_GE(res_yields - yields, 2u) << sent << " blocks in " << 10 * YIELD_MS << " ms";
}

// While every block is answered early, the host writes the station's blocks
// a few hundred at a time (and reads the socket as often), not a write and a
// read for every record's worth: each costs a call on both sides, and the
// peer an acknowledgement write for each read. The peer here takes what
// arrives after every block; the longest run of blocks during which nothing
// arrived is how many the host gathered before a write. The 10 ms pace and
// the keeper only ever make the runs shorter, so one long run among many is
// asked for.
TEST_F(Streaming, AStreamingStationsBlocksGoInWritesOfManyRecords) {
    win.size = WINDOW_MAX;
    station_send(msg_header(100000000, "big"));
    int run = 0, longest = 0, waited = 0;
    for (int32_t sent = 0; sent < 4000; sent++) {
        station_send(block_of(sent, 1000));
        if (station_receive().empty()) waited++;
        run++;
        uint8_t buf[65536];
        int came = 0;
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) came = 1;
        if (came) {
            if (run > longest) longest = run;
            run = 0;
        }
        peer_acks(1);  // dropped by the host: the block was answered early
    }
    ASSERT_EQ(waited, 0);
    EXPECT_GT(longest, 2 * (RECORD_MAX / 1004)) << "the blocks went a record or so at a time";
    EXPECT_LE(longest, (int)READ_EVERY_BLOCKS) << "the peer's messages waited longer than the host's read pace";
}

// The peer's own transfer crosses ours: its header and blocks reach the
// station in order while its acknowledgements of our blocks are dropped, and
// the station's acknowledgements of its blocks go to it untouched.
TEST_F(Streaming, BothDirectionsAtOnce) {
    station_send(msg_header(3000, "mine"));
    station_send(block_of(0, 1000));
    EXPECT_EQ(station_receive(), msg_ack());
    peer_put(msg_header(2000, "theirs"));
    peer_put(block_of(0, 1000));
    peer_acks(1);  // for our block 0, answered early already
    peer_put(block_of(1, 1000));
    station_send(block_of(1, 1000));
    std::vector<Bytes> got;
    Bytes m;
    while (got.size() < 3 && !(m = station_wait()).empty()) {
        if (m == msg_ack()) continue;  // our block 1 answered early
        got.push_back(m);
        if (m[0] == MSG_BLOCK) station_send(msg_ack());  // the station stores it and answers
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], msg_header(2000, "theirs"));
    EXPECT_EQ(got[1], block_of(0, 1000));
    EXPECT_EQ(got[2], block_of(1, 1000));
    std::vector<Bytes> frames = peer_frames(5);
    ASSERT_EQ(frames.size(), 5u);
    int ours = 0, answers = 0;
    for (const Bytes& f : frames) {
        if (f == msg_ack()) answers++;
        if (f[0] == MSG_BLOCK || f[0] == MSG_FILE_HEADER) ours++;
    }
    EXPECT_EQ(ours, 3);
    EXPECT_EQ(answers, 2) << "the station's answers to the peer's blocks reach it";
    station_send(block_of(2, 1000));  // our last block: only the peer program's answer ends the send
    EXPECT_TRUE(station_receive().empty());
    peer_acks(2);
    EXPECT_EQ(station_wait(), msg_ack());
    EXPECT_TRUE(station_wait(100).empty());
}

struct Ending {
    const char* what;
    int quit_notice;  // the peer program sends its quit notice before it goes
    int event;
};

// The peer ends in the middle of a window: what it said last reaches the
// station, also when the station's next write finds the link closed.
TEST_F(Streaming, APeerThatQuitsOrVanishesMidWindow) {
    std::vector<Ending> endings = {
        {"the peer quits", 1, EVENT_QUIT_RECEIVED},
        {"the peer vanishes", 0, EVENT_LINK_LOST},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        TearDown();
        start(0);
        station_send(msg_header(50000, "f"));
        for (int32_t i = 0; i < 5; i++) {
            station_send(block_of(i, 1000));
            ASSERT_EQ(station_receive(), msg_ack());
        }
        peer_frames(6);
        peer_acks(2);
        if (e.quit_notice) peer_put(msg_text("\x1b"));
        close(peer);
        peer = -1;
        station_send(block_of(5, 1000));  // written into a closed link
        Bytes got;
        while ((got = station_wait()) == msg_ack()) {
        }
        EXPECT_TRUE(msg_is_quit_notice(got.data(), (int)got.size()));
        EXPECT_EQ(host_record()->event, e.event);
    }
}

// A refused file: the receiver answers every block and then says why; the
// sender's last block waits for the real answer, and the text follows it.
TEST_F(Streaming, ARefusedFileTextReachesTheSender) {
    station_send(msg_header(2000, "f"));
    station_send(block_of(0, 1000));
    EXPECT_EQ(station_receive(), msg_ack());
    station_send(block_of(1, 1000));
    EXPECT_TRUE(station_receive().empty());
    peer_frames(3);
    peer_acks(2);
    peer_put(msg_text("'f' was not saved: No space left on device"));
    EXPECT_EQ(station_wait(), msg_ack());
    EXPECT_EQ(station_wait(), msg_text("'f' was not saved: No space left on device"));
}

}  // namespace

namespace {

// A file resumed from a block keeps the window's account, as the station
// gets the receiver's check and word: its blocks are answered early from
// the block the check names, all but the last; the word "whole" after
// blocks of the rest went starts it again at its first block, and the block
// then in flight is answered by the receiver, not early; "skip" sends none.
// With a peer whose hello lacks bit 4 (an older station), its check is not
// read (the file goes whole from block 0), and neither way is this
// station's own word as a receiver (MSG_RESUME sent) read as its stream's.
TEST(WindowAccount, AResumedFileStartsAtTheBlockNamed) {
    uint8_t a[MSG_AREA_SIZE];
    Bytes offer = offer_of(1, OFFER_FILE, 5000, "f.bin");
    auto hello = [&](int32_t speaks) { window_received(a, build_hello(a, speaks)); };
    auto sent = [&](const Bytes& m) { window_sent(m.data(), (int)m.size()); };
    auto check = [&](int32_t number, int32_t from) { window_received(a, build_check_answer(a, number, from, from * 1000)); };
    auto word = [&](int how, int32_t from) { window_received(a, build_resume(a, 1, how, from)); };
    window_reset(1);
    hello(SPEAKS_OFFERS | SPEAKS_CHECK_TURNED);
    sent(offer);
    check(1, 3);
    sent(block_of(3, 1000));
    EXPECT_EQ(win.owed, 1) << "block 3 of 5 may be answered early";
    sent(block_of(4, 1000));
    EXPECT_EQ(win.owed, 0) << "the last block waits for the receiver";
    window_reset(1);
    hello(SPEAKS_OFFERS | SPEAKS_CHECK_TURNED);
    sent(offer);
    check(1, 3);
    sent(block_of(3, 1000));
    EXPECT_EQ(win.owed, 1);
    word(RESUME_WHOLE, 0);
    EXPECT_EQ(win.owed, 0) << "block 3 of the rest is answered by the receiver";
    for (int32_t b = 0; b < 5; b++) {
        sent(block_of(b, 1000));
        EXPECT_EQ(win.owed, b < 4 ? 1 : 0) << "block " << b << " of the file sent again";
    }
    window_reset(1);
    hello(SPEAKS_OFFERS | SPEAKS_CHECK_TURNED);
    sent(offer);
    check(1, 0);
    word(RESUME_SKIP, 0);
    EXPECT_EQ(win.tx_known, 0);
    // A check for another offer than the one under way changes nothing.
    window_reset(1);
    hello(SPEAKS_OFFERS | SPEAKS_CHECK_TURNED);
    sent(offer);
    check(2, 3);
    sent(block_of(0, 1000));
    EXPECT_EQ(win.owed, 1);
    // An older peer: its check is answered whole, and blocks go from 0.
    window_reset(1);
    hello(SPEAKS_OFFERS);
    sent(offer);
    check(1, 3);
    Bytes whole(a, a + build_resume(a, 1, RESUME_WHOLE, 0));
    sent(whole);
    for (int32_t b = 0; b < 5; b++) {
        sent(block_of(b, 1000));
        EXPECT_EQ(win.owed, b < 4 ? 1 : 0) << "block " << b << " after an older receiver's check";
    }
    // This station's word on a file it receives leaves its own stream's account alone.
    window_reset(1);
    hello(SPEAKS_OFFERS | SPEAKS_CHECK_TURNED);
    sent(offer);
    sent(block_of(0, 1000));
    Bytes mine(a, a + build_resume(a, 1, RESUME_WHOLE, 0));
    sent(mine);
    sent(block_of(1, 1000));
    EXPECT_EQ(win.owed, 1) << "block 1 of 5 may still be answered early";
    window_reset(0);
}

// Through the resident part: the receiver's check reaches the account as
// the station gets it, so the rest's blocks are answered early from the
// block it names, and its last block is not.
TEST_F(Streaming, AResumedFilesRestIsAnsweredEarlyButItsLastBlockIsNot) {
    uint8_t a[MSG_AREA_SIZE];
    peer_put(Bytes(a, a + build_hello(a, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED)));
    EXPECT_EQ(station_wait()[0], MSG_HELLO);
    station_send(offer_of(1, OFFER_FILE, 5000, "f.bin"));
    peer_put(Bytes(a, a + build_check_answer(a, 1, 3, 3000)));
    EXPECT_EQ(station_wait()[0], MSG_ANSWER);
    station_send(block_of(3, 1000));
    EXPECT_EQ(station_wait(), msg_ack()) << "block 3 is answered early";
    station_send(block_of(4, 1000));
    EXPECT_TRUE(station_receive().empty()) << "the last block waits for the receiver";
    peer_acks(2);
    EXPECT_EQ(station_wait(), msg_ack()) << "the receiver's own answer to the last block";
}

}  // namespace

namespace {

// The ramp, on the account alone: the station sends while its blocks are
// answered early; one round trip later the peer program's answers of all
// that is in flight come back, and the station goes on. Each round trip of
// such full use, held by the window alone with the socket keeping up, grows
// the window fourfold, to its bound and never past it; at the bound a path
// of 300 ms round trip at 1.2 GB/s (360 MB in flight) is held whole. A path
// that does not keep up (bytes left unsent) grows nothing.
TEST(WindowAccount, EachRoundTripOfFullUseGrowsTheWindowFourfoldToItsBound) {
    Bytes block = block_of(0, 1000);
    int32_t number = 0;
    auto one_round = [&](size_t unsent) {
        int64_t most = 0;
        for (;;) {
            put32(block.data() + OFF_SIZE, number++);
            window_sent(block.data(), (int)block.size());
            if (win.in_flight > most) most = win.in_flight;
            EXPECT_LE(win.size, (int64_t)WINDOW_MAX);
            if (!window_may_answer(unsent, UNSENT_ROOM)) break;
            window_answered();
        }
        while (win.count > 0 || win.overflow > 0) window_ack_arrived();
        return most;
    };
    window_reset(1);
    Bytes offer = offer_of(1, OFFER_FILE, 4000000000LL, "big");
    window_sent(offer.data(), (int)offer.size());
    int64_t want = WINDOW_START, most = 0;
    for (int round = 0; round < 8; round++) {
        want = want * 4 > WINDOW_MAX ? WINDOW_MAX : want * 4;
        most = one_round(0);
        EXPECT_EQ(win.size, want) << "after round trip " << round + 1;
        EXPECT_EQ(win.in_flight, 0);
    }
    EXPECT_EQ(win.size, WINDOW_MAX);
    EXPECT_GE(most, 360000000) << "the bytes in flight at the bound";
    EXPECT_LE(most, (int64_t)WINDOW_MAX + 1010);

    window_reset(1);
    window_sent(offer.data(), (int)offer.size());
    for (int round = 0; round < 3; round++) one_round(1);
    EXPECT_EQ(win.size, WINDOW_START) << "a socket that does not keep up grows nothing";
    window_reset(0);
}

}  // namespace

namespace {

int64_t fake_now_ms;
int64_t fake_clock() { return fake_now_ms; }

// A round trip timed from an offer that went with nothing in flight to its
// answer opens the window at once to what WINDOW_BYTES_PER_MS puts in flight
// over it, within WINDOW_START and WINDOW_MAX; the shortest round trip timed
// is the path's, and a window never shrinks for it. An offer that goes behind
// blocks still in flight, or an answer to another offer, times nothing: the
// answer then waits behind those blocks as well.
TEST(WindowAccount, AnOffersRoundTripOpensTheWindow) {
    struct Case {
        const char* what;
        std::vector<int64_t> rtts;  // round trips of the offers timed, in turn
        int64_t want;
    };
    std::vector<Case> cases = {
        {"none timed", {}, WINDOW_START},
        {"a short one keeps the start", {0}, WINDOW_START},
        {"100 ms", {100}, 100 * (int64_t)WINDOW_BYTES_PER_MS},
        {"300 ms", {300}, 300 * (int64_t)WINDOW_BYTES_PER_MS},
        {"beyond the bound", {2000}, WINDOW_MAX},
        {"a shorter one after", {300, 100}, 300 * (int64_t)WINDOW_BYTES_PER_MS},
        {"a longer one after: the shortest is the path's", {100, 250}, 100 * (int64_t)WINDOW_BYTES_PER_MS},
    };
    uint8_t a[MSG_AREA_SIZE];
    window_clock_ms = fake_clock;
    for (const Case& c : cases) {
        window_reset(1);
        int32_t number = 1;
        for (int64_t rtt : c.rtts) {
            Bytes offer = offer_of(number, OFFER_FILE, 5000, "f.bin");
            fake_now_ms = 1000;
            window_sent(offer.data(), (int)offer.size());
            fake_now_ms += rtt;
            window_received(a, build_answer(a, number, ANSWER_TAKE, 0, nullptr));
            number++;
        }
        EXPECT_EQ(win.size, c.want) << c.what;
    }

    // Behind a block in flight, or answered under another number: not timed.
    window_reset(1);
    Bytes first = offer_of(1, OFFER_FILE, 5000, "a");
    window_sent(first.data(), (int)first.size());
    Bytes block = block_of(0, 1000);
    window_sent(block.data(), (int)block.size());
    Bytes second = offer_of(2, OFFER_FILE, 5000, "b");
    fake_now_ms = 1000;
    window_sent(second.data(), (int)second.size());
    fake_now_ms = 1200;
    window_received(a, build_answer(a, 2, ANSWER_TAKE, 0, nullptr));
    EXPECT_EQ(win.size, WINDOW_START) << "an offer behind a block in flight";
    window_reset(1);
    fake_now_ms = 1000;
    window_sent(first.data(), (int)first.size());
    fake_now_ms = 1100;
    window_received(a, build_answer(a, 7, ANSWER_TAKE, 0, nullptr));
    EXPECT_EQ(win.size, WINDOW_START) << "the answer to another offer";
    window_received(a, build_answer(a, 1, ANSWER_TAKE, 0, nullptr));
    EXPECT_EQ(win.size, 100 * (int64_t)WINDOW_BYTES_PER_MS) << "its own answer, after the other";
    window_clock_ms = link_now_ms;
    window_reset(0);
}

}  // namespace

namespace {

// Through the resident part, on the real clock: the peer program answers the
// offer no sooner than 60 ms after it went, so the station's next blocks
// have a window of at least 60 ms of WINDOW_BYTES_PER_MS (90 MB) before any
// of them goes, where the starting window is 256 KiB.
TEST_F(Streaming, TheAnswerToAnOfferOpensTheWindowToItsRoundTrip) {
    uint8_t a[MSG_AREA_SIZE];
    peer_put(Bytes(a, a + build_hello(a, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED)));
    EXPECT_EQ(station_wait()[0], MSG_HELLO);
    station_send(offer_of(1, OFFER_FILE, 500000000, "big"));
    ASSERT_EQ(peer_frames(1).size(), 1u) << "the offer reached the peer";
    usleep(60000);
    peer_put(Bytes(a, a + build_answer(a, 1, ANSWER_TAKE, 0, nullptr)));
    EXPECT_EQ(station_wait()[0], MSG_ANSWER);
    EXPECT_GE(win.size, 90000000);
    EXPECT_LE(win.size, (int64_t)WINDOW_MAX);
}

}  // namespace

namespace {

int64_t log_clock_ms;
int64_t log_clock() { return log_clock_ms; }

// The window log names the round trip an offer timed, beside the window it opened.
TEST_F(Streaming, TheWindowLogNamesTheRoundTripTimed) {
    char path[] = "/tmp/korvel-window-log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TearDown();
    setenv("KORVEL_WINDOW_LOG", path, 1);
    start(0);
    window_clock_ms = log_clock;
    uint8_t a[MSG_AREA_SIZE];
    log_clock_ms = 1000;
    station_send(offer_of(1, OFFER_FILE, 2500, "f"));
    peer_put(Bytes(a, a + build_answer(a, 1, ANSWER_TAKE, 0, nullptr)));
    log_clock_ms = 1040;
    EXPECT_EQ(station_wait()[0], MSG_ANSWER);
    window_clock_ms = link_now_ms;
    for (int32_t i = 0; i < 3; i++) station_send(block_of(i, i < 2 ? 1000 : 500));
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(std::string(text, n),
              "station 1: window 60000000 bytes at the last block of a transfer (streaming, round trip 40 ms), 0 compressed "
              "parts sent\n");
}

}  // namespace

namespace {

// The round trip the join timed comes with the sealed link's keys, and the
// window of the link they seal opens to it before the first block: at
// once, for a transfer that no offer times (a header to a peer of the first
// five messages). Under stop-and-wait nothing opens.
TEST(JoinRoundTrip, OpensTheWindowOfTheLinkItSealed) {
    struct Case {
        int stop_and_wait;
        int32_t rtt;
        int64_t want;
    };
    for (const Case& c : {Case{0, 100, 100 * (int64_t)WINDOW_BYTES_PER_MS}, Case{0, 0, WINDOW_START},
                          Case{1, 100, WINDOW_START}}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fake_host_setup(1);
        host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, 1, sv[0]);
        host_stop_and_wait(c.stop_and_wait);
        LinkKeys keys = {};
        keys.sealed = 1;
        keys.cipher = LINK_CHACHA20_POLY1305;
        keys.round_trip_ms = c.rtt;
        host_hand_keys(&keys);
        ASSERT_EQ(resident_install(), 1);
        EXPECT_EQ(win.size, c.want) << c.rtt << " ms, stop-and-wait " << c.stop_and_wait;
        close(sv[1]);
        resident_stop();
    }
}

}  // namespace

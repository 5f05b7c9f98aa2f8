// The sealed link and its liveness: frames that were changed, dropped,
// replayed, moved or cut end the link and are never delivered; heartbeats
// keep a quiet link up and are never delivered; a silent peer is lost after
// link_timeout_ms; the keys reach the resident part beside the host record,
// never through the shared memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "control/hostlink.h"
#include "fake_host.h"
#include "link/link.h"
#include "resident/resident.h"
#include "platform/memory.h"
#include "protocol/messages.h"

using namespace korvel;

namespace {

static void make_keys(LinkKeys* a, LinkKeys* b, uint32_t cipher = LINK_CHACHA20_POLY1305) {
    memset(a, 0, sizeof *a);
    a->sealed = 1;
    a->cipher = cipher;
    randombytes_buf(a->out, sizeof a->out);
    randombytes_buf(a->in, sizeof a->in);
    *b = *a;
    memcpy(b->out, a->in, sizeof a->in);
    memcpy(b->in, a->out, sizeof a->out);
}

// The ciphers a link here can be sealed with.
static std::vector<uint32_t> ciphers() {
    std::vector<uint32_t> c = {LINK_CHACHA20_POLY1305};
    if (link_aes_usable()) c.push_back(LINK_AES256_GCM);
    return c;
}

// Everything waiting on a socket, without blocking.
static Bytes drain(int fd) {
    Bytes all;
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    return all;
}

static std::vector<Bytes> split_frames(const Bytes& wire) {
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        size_t len = (size_t)get32(wire.data() + at);
        frames.emplace_back(wire.begin() + (long)at, wire.begin() + (long)(at + 4 + len));
        at += 4 + len;
    }
    return frames;
}

// A sealed writer a and reader b, each on a socket of its own, with the wire
// between them in the test's hands: what a wrote is taken, changed at will and
// given to b.
struct Tapped {
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    Link* a = new Link;
    Link* b = new Link;
    LinkKeys ka, kb;
    explicit Tapped(uint32_t cipher) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
        make_keys(&ka, &kb, cipher);
        link_open(a, out[0]);
        EXPECT_EQ(link_seal(a, &ka), 1);
        link_open(b, in[1]);
        EXPECT_EQ(link_seal(b, &kb), 1);
    }
    Bytes taken() { return drain(out[1]); }
    void give(const Bytes& wire) { EXPECT_EQ(write(in[0], wire.data(), wire.size()), (ssize_t)wire.size()); }
    void hang_up() {
        close(in[0]);
        in[0] = -1;
    }
    ~Tapped() {
        link_close(a);
        link_close(b);
        close(out[1]);
        if (in[0] >= 0) close(in[0]);
        delete a;
        delete b;
    }
};

struct Tamper {
    const char* what;
    std::function<void(std::vector<Bytes>&)> change;
    int delivered;  // frames that open before the link ends
    int hang_up;    // the wire is closed after the changed frames
};

TEST(SealedLink, AChangedDroppedReplayedMovedOrCutFrameEndsTheLink) {
    std::vector<Tamper> cases = {
        {"intact", [](std::vector<Bytes>&) {}, 4, 0},
        {"a length bit", [](std::vector<Bytes>& f) { f[2][0] ^= 1; }, 2, 0},
        {"a ciphertext bit", [](std::vector<Bytes>& f) { f[2][6] ^= 0x40; }, 2, 0},
        {"a tag bit", [](std::vector<Bytes>& f) { f[0].back() ^= 0x80; }, 0, 0},
        {"a frame dropped", [](std::vector<Bytes>& f) { f.erase(f.begin() + 1); }, 1, 0},
        {"a frame replayed", [](std::vector<Bytes>& f) { f.insert(f.begin() + 2, f[1]); }, 2, 0},
        {"two frames swapped", [](std::vector<Bytes>& f) { std::swap(f[1], f[2]); }, 1, 0},
        {"a plain heartbeat slipped in", [](std::vector<Bytes>& f) { f.insert(f.begin() + 3, Bytes{0, 0, 0, 0}); }, 3, 0},
        {"a plain frame slipped in", [](std::vector<Bytes>& f) { f.insert(f.begin() + 1, Bytes{2, 0, 0, 0, 4, 0}); }, 1, 0},
        {"cut inside a frame", [](std::vector<Bytes>& f) { f[2].resize(10); f.resize(3); }, 2, 1},
    };
    const std::string sent[4] = {"frame zero", "frame one", "frame two", "frame three"};
    for (uint32_t cipher : ciphers())
    for (const Tamper& c : cases) {
        SCOPED_TRACE(cipher == LINK_AES256_GCM ? "AES-256-GCM" : "ChaCha20-Poly1305");
        Tapped t(cipher);
        for (const std::string& s : sent) ASSERT_EQ(link_write_frame(t.a, (const uint8_t*)s.data(), (int)s.size()), 1);
        Bytes wire = t.taken();
        EXPECT_EQ(std::string(wire.begin(), wire.end()).find("frame"), std::string::npos) << "sent in clear";
        std::vector<Bytes> frames = split_frames(wire);
        ASSERT_EQ(frames.size(), 4u);
        c.change(frames);
        Bytes changed;
        for (const Bytes& f : frames) changed.insert(changed.end(), f.begin(), f.end());
        t.give(changed);
        if (c.hang_up) t.hang_up();
        std::vector<std::string> got;
        int r;
        uint8_t buf[FRAME_MAX];
        int n = 0;
        while ((r = link_read_frame(t.b, buf, sizeof buf, &n, 10)) == 1) got.emplace_back(buf, buf + n);
        ASSERT_EQ((int)got.size(), c.delivered) << c.what;
        for (int i = 0; i < c.delivered; i++) EXPECT_EQ(got[i], sent[i]) << c.what;
        EXPECT_EQ(r, c.delivered == 4 ? 0 : -1) << c.what;
        EXPECT_EQ(link_read_frame(t.b, buf, sizeof buf, &n, 0), c.delivered == 4 ? 0 : -1) << c.what;
    }
}

// Frames queued together go as one sealed record; a bit changed anywhere in
// it opens none of them. A record of a few short frames and one of many
// blocks are sealed by different code, so both are tried.
TEST(SealedLink, FramesQueuedTogetherAreOneRecordThatOpensOnlyWhole) {
    std::vector<std::string> few = {"first", "second", "third"}, many;
    for (int i = 0; i < 40; i++) many.emplace_back(1000, (char)('a' + i % 26));
    for (uint32_t cipher : ciphers())
    for (const std::vector<std::string>* sent : {&few, &many})
    for (int flip = 0; flip < 2; flip++) {
        SCOPED_TRACE(cipher == LINK_AES256_GCM ? "AES-256-GCM" : "ChaCha20-Poly1305");
        SCOPED_TRACE(sent->size());
        Tapped t(cipher);
        for (const std::string& s : *sent) ASSERT_EQ(link_queue(t.a, (const uint8_t*)s.data(), (int)s.size()), 1);
        ASSERT_EQ(link_flush(t.a, 1000), 1);
        Bytes wire = t.taken();
        EXPECT_EQ(split_frames(wire).size(), 1u);
        if (flip) wire[wire.size() / 2] ^= 0x10;
        t.give(wire);
        uint8_t buf[FRAME_MAX];
        int n = 0, r;
        std::vector<std::string> got;
        while ((r = link_read_frame(t.b, buf, sizeof buf, &n, 10)) == 1) got.emplace_back(buf, buf + n);
        if (flip)
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, *sent);
        EXPECT_EQ(r, flip ? -1 : 0);
    }
}

// A streaming sender's queue holds several full records and goes in one
// write; the reader takes them all with one read and opens each in turn, the
// last frame of each record and the first of the next intact. A reader that
// took a record or two per read would pay a call for each, and an
// acknowledgement write for each read.
TEST(SealedLink, SeveralFullRecordsGoInOneWriteAndComeInOneRead) {
    for (uint32_t cipher : ciphers()) {
        SCOPED_TRACE(cipher == LINK_AES256_GCM ? "AES-256-GCM" : "ChaCha20-Poly1305");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Room in the socket for all of it at once (the kernel's bound permitting).
        int room = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        Link* a = new Link;
        Link* b = new Link;
        LinkKeys ka, kb;
        make_keys(&ka, &kb, cipher);
        link_open(a, sv[0]);
        ASSERT_EQ(link_seal(a, &ka), 1);
        link_open(b, sv[1]);
        ASSERT_EQ(link_seal(b, &kb), 1);
        const int frames = 4 * (RECORD_MAX / (FRAME_HEADER + 1000));  // four full records
        Bytes block(1000);
        for (int i = 0; i < frames; i++) {
            for (size_t j = 0; j < block.size(); j++) block[j] = (uint8_t)(i * 31 + j);
            ASSERT_EQ(link_queue(a, block.data(), (int)block.size()), 1);
        }
        EXPECT_GE(link_unsent(a), (size_t)frames * (FRAME_HEADER + 1000)) << "the queue was written before it was full";
        ASSERT_EQ(link_flush(a, 1000), 1);
        uint8_t buf[FRAME_MAX];
        int n = 0, got = 0;
        // The first frame waits for the socket; the rest are taken from that one read.
        int r = link_read_frame(b, buf, sizeof buf, &n, 1000);
        for (; r == 1; r = link_read_frame(b, buf, sizeof buf, &n, LINK_WAIT_BUFFERED), got++) {
            ASSERT_EQ(n, 1000);
            for (size_t j = 0; j < block.size(); j++) block[j] = (uint8_t)(got * 31 + j);
            ASSERT_EQ(memcmp(buf, block.data(), block.size()), 0) << "frame " << got;
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(got, frames) << "one read took only part of what was written";
        link_close(a);
        link_close(b);
        delete a;
        delete b;
    }
}

// Whatever code of ours seals a record, it is the agreed cipher under the
// record's number with its length as associated data, so a peer that seals
// and opens every record one way meets this one: checked against libsodium's
// own one-shot calls, each way, for a short record and a long one.
TEST(SealedLink, ShortAndLongRecordsAreTheCipherItselfOnTheWire) {
    struct Cipher {
        uint32_t cipher;
        decltype(&crypto_aead_aes256gcm_decrypt_detached) open;
        decltype(&crypto_aead_aes256gcm_encrypt_detached) seal;
    };
    std::vector<Cipher> ciphers = {{LINK_CHACHA20_POLY1305, crypto_aead_chacha20poly1305_ietf_decrypt_detached,
                                    crypto_aead_chacha20poly1305_ietf_encrypt_detached}};
    if (link_aes_usable())
        ciphers.push_back({LINK_AES256_GCM, crypto_aead_aes256gcm_decrypt_detached, crypto_aead_aes256gcm_encrypt_detached});
    for (const Cipher& c : ciphers) {
        for (int frames : {1, 40}) {
            SCOPED_TRACE(frames);
            SCOPED_TRACE(c.cipher == LINK_AES256_GCM ? "AES-256-GCM" : "ChaCha20-Poly1305");
            Tapped t(c.cipher);
            std::vector<std::string> sent;
            Bytes plain;  // the record's frames, each after its length
            for (int i = 0; i < frames; i++) {
                sent.emplace_back(1000, (char)(i * 7 + 1));
                ASSERT_EQ(link_queue(t.a, (const uint8_t*)sent.back().data(), 1000), 1);
                const uint8_t len[4] = {0xE8, 0x03, 0, 0};
                plain.insert(plain.end(), len, len + 4);
                plain.insert(plain.end(), sent.back().begin(), sent.back().end());
            }
            ASSERT_EQ(link_flush(t.a, 1000), 1);
            // The second record, number 1: the nonce is four zero bytes and the
            // number in eight little-endian ones.
            ASSERT_EQ(link_queue(t.a, (const uint8_t*)"x", 1), 1);
            ASSERT_EQ(link_flush(t.a, 1000), 1);
            Bytes wire = t.taken();
            size_t len = plain.size() + LINK_TAG_BYTES;
            ASSERT_EQ(wire.size(), 4 + len + 4 + 5 + LINK_TAG_BYTES);
            EXPECT_EQ(get32(wire.data()), (int32_t)len);
            uint8_t nonce[12] = {0};
            Bytes opened(plain.size());
            EXPECT_EQ(c.open(opened.data(), nullptr, wire.data() + 4, plain.size(),
                                                             wire.data() + 4 + plain.size(), wire.data(), 4, nonce,
                                                             t.ka.out),
                      0);
            EXPECT_EQ(opened, plain);
            nonce[4] = 1;
            const uint8_t* second = wire.data() + 4 + len;
            uint8_t x[5];
            EXPECT_EQ(c.open(x, nullptr, second + 4, 5, second + 9, second, 4, nonce,
                                                             t.ka.out),
                      0);
            EXPECT_EQ(memcmp(x, "\1\0\0\0x", 5), 0);

            // The same frames sealed by libsodium as record 0 of b's direction.
            Bytes theirs(4 + len);
            memcpy(theirs.data(), wire.data(), 4);
            nonce[4] = 0;
            c.seal(theirs.data() + 4, theirs.data() + 4 + plain.size(), nullptr,
                                                   plain.data(), plain.size(), theirs.data(), 4, nullptr, nonce,
                                                   t.kb.in);
            t.give(theirs);
            uint8_t buf[FRAME_MAX];
            int n = 0;
            std::vector<std::string> got;
            while (link_read_frame(t.b, buf, sizeof buf, &n, 10) == 1) got.emplace_back(buf, buf + n);
            EXPECT_EQ(got, sent);
        }
    }
}

// Keys of another join, or the same keys under the other cipher, open nothing.
TEST(SealedLink, KeysOfAnotherJoinOrTheOtherCipherOpenNothing) {
    LinkKeys ka, kb, other_a, other_b;
    make_keys(&ka, &kb);
    make_keys(&other_a, &other_b);
    std::vector<std::pair<LinkKeys, LinkKeys>> cases = {{ka, other_b}};
    if (link_aes_usable()) {
        LinkKeys aes_b = kb;
        aes_b.cipher = LINK_AES256_GCM;
        LinkKeys aes_a = ka;
        aes_a.cipher = LINK_AES256_GCM;
        cases.push_back({ka, aes_b});
        cases.push_back({aes_a, kb});
    }
    for (auto& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Link* a = new Link;
        Link* b = new Link;
        link_open(a, sv[0]);
        link_seal(a, &c.first);
        link_open(b, sv[1]);
        link_seal(b, &c.second);
        ASSERT_EQ(link_write_frame(a, (const uint8_t*)"hi", 2), 1);
        uint8_t buf[16];
        int n = 0;
        EXPECT_EQ(link_read_frame(b, buf, sizeof buf, &n, 50), -1);
        link_close(a);
        link_close(b);
        delete a;
        delete b;
    }
}

class Liveness : public ::testing::TestWithParam<int> {
protected:
    int saved_beat = link_heartbeat_ms, saved_timeout = link_timeout_ms;
    int sv[2];
    Link* a = new Link;
    Link* b = new Link;
    void SetUp() override {
        link_heartbeat_ms = 50;
        link_timeout_ms = 600;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        link_open(a, sv[0]);
        link_open(b, sv[1]);
        if (GetParam() == LINK_AES256_GCM + 1 && !link_aes_usable()) GTEST_SKIP() << "no AES-256-GCM here";
        if (GetParam()) {
            LinkKeys ka, kb;
            make_keys(&ka, &kb, (uint32_t)GetParam() - 1);
            link_seal(a, &ka);
            link_seal(b, &kb);
        }
    }
    void TearDown() override {
        link_heartbeat_ms = saved_beat;
        link_timeout_ms = saved_timeout;
        link_close(a);
        link_close(b);
        delete a;
        delete b;
    }
};

TEST_P(Liveness, HeartbeatsKeepAQuietLinkUpThenSilenceLosesIt) {
    uint8_t buf[64];
    int n = 0;
    int64_t start = link_now_ms();
    while (link_now_ms() - start < 3 * link_timeout_ms) {
        ASSERT_EQ(link_keepalive(a), 1);
        ASSERT_EQ(link_read_frame(b, buf, sizeof buf, &n, 10), 0) << "a heartbeat is never delivered";
    }
    // a stops: its socket stays open, as when its machine vanished.
    int64_t silent = link_now_ms();
    int r;
    while ((r = link_read_frame(b, buf, sizeof buf, &n, 10)) == 0) ASSERT_LT(link_now_ms() - silent, 5000);
    EXPECT_EQ(r, -1);
    // Not lost before the heartbeats stopped for a while; the upper bound is
    // the loop's own limit above, so a loaded machine cannot fail it.
    EXPECT_GE(link_now_ms() - silent, link_timeout_ms / 2);
    EXPECT_EQ(link_write_frame(b, buf, 1), 0) << "a lost link takes nothing more";
}

TEST_P(Liveness, WhatAPeerSaidBeforeClosingIsDeliveredAfterAWriteFails) {
    const uint8_t bye[] = {1, 27, 0, 0, 0, 0};
    ASSERT_EQ(link_write_frame(a, bye, sizeof bye), 1);
    link_close(a);
    EXPECT_EQ(link_write_frame(b, bye, 2), 0) << "the peer has gone";
    uint8_t buf[64];
    int n = 0;
    ASSERT_EQ(link_read_frame(b, buf, sizeof buf, &n, 10), 1) << "its last words are kept";
    EXPECT_EQ(Bytes(buf, buf + n), Bytes(bye, bye + sizeof bye));
    EXPECT_EQ(link_read_frame(b, buf, sizeof buf, &n, 10), -1);
}

TEST_P(Liveness, AHeartbeatGoesOutOnlyWhenNothingElseWasWritten) {
    ASSERT_EQ(link_write_frame(a, (const uint8_t*)"x", 1), 1);
    size_t frame = GetParam() ? 4 + 4 + 1 + LINK_TAG_BYTES : 5;  // sealed: a record holding the frame
    link_keepalive(a);  // just wrote: nothing due
    EXPECT_EQ(drain(sv[1]).size(), frame);
    usleep((useconds_t)(link_heartbeat_ms + 20) * 1000);
    link_keepalive(a);
    link_keepalive(a);  // one is enough until the next interval
    EXPECT_EQ(drain(sv[1]).size(), frame - 1);
}

// 0: plain; 1 + the cipher: sealed with it.
INSTANTIATE_TEST_SUITE_P(PlainAndSealed, Liveness,
                         ::testing::Values(0, LINK_CHACHA20_POLY1305 + 1, LINK_AES256_GCM + 1));

// The resident part with a sealed link, as vantor hands it over after a network join.
TEST(SealedResident, TakesTheKeysWipesThemAndSpeaksSealed) {
    int saved_beat = link_heartbeat_ms, saved_timeout = link_timeout_ms;
    link_heartbeat_ms = 50;
    link_timeout_ms = 600;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    LinkKeys station_keys, peer_keys;
    make_keys(&station_keys, &peer_keys, link_aes_usable() ? LINK_AES256_GCM : LINK_CHACHA20_POLY1305);
    fake_host_setup(1);
    host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, 1, sv[0]);
    ASSERT_EQ(host_hand_keys(&station_keys), 1);
    ASSERT_EQ(resident_install(), 1);
    for (const uint8_t* key : {station_keys.out, station_keys.in})
        EXPECT_EQ(memmem(conv_mem, CONV_MEM_SIZE, key, LINK_KEY_BYTES), nullptr) << "a key in shared memory";
    Link* peer = new Link;
    link_open(peer, sv[1]);
    link_seal(peer, &peer_keys);

    link_send(2, build_text(msg_area, "sealed hello"));
    uint8_t buf[MSG_AREA_SIZE];
    int n = 0;
    ASSERT_EQ(link_read_frame(peer, buf, sizeof buf, &n, 100), 1);
    EXPECT_EQ(Bytes(buf, buf + n), msg_text("sealed hello"));
    Bytes reply = msg_text("sealed reply");
    ASSERT_EQ(link_write_frame(peer, reply.data(), (int)reply.size()), 1);
    int length = 0;
    ASSERT_EQ(link_receive(&length), 2);
    EXPECT_EQ(Bytes(msg_area, msg_area + length), reply);

    // Polling keeps the link alive both ways while nothing is said...
    int64_t start = link_now_ms();
    while (link_now_ms() - start < 3 * link_timeout_ms) {
        ASSERT_EQ(link_receive(&length), -1);
        link_keepalive(peer);
        ASSERT_EQ(link_read_frame(peer, buf, sizeof buf, &n, 0), 0);
    }
    // ...and a peer that falls silent ends the run as a lost link.
    start = link_now_ms();
    while (link_receive(&length) < 0) ASSERT_LT(link_now_ms() - start, 5000);
    EXPECT_TRUE(msg_is_quit_notice(msg_area, length));
    EXPECT_EQ(host_record()->event, EVENT_LINK_LOST);

    link_close(&res_link);
    link_close(peer);
    delete peer;
    link_heartbeat_ms = saved_beat;
    link_timeout_ms = saved_timeout;
}

}  // namespace

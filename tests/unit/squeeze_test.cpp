// Compressed pieces against the scripted host: a batch sent by this station
// and received by it again arrives byte for byte; a receiver refuses every
// piece it cannot trust; a peer that did not say it takes them never gets
// one; and the sender's decision follows what the copy's pace says.
#include <zstd.h>

#include <fcntl.h>
#include <functional>

#include "protocol/batch_send.h"
#include "protocol/squeeze.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

// Lines as services log them: a timestamp, a level, a service, numbers.
Bytes log_text(size_t n, unsigned seed = 3) {
    static const char* const services[] = {"auth-gateway", "billing-worker", "catalog-api", "session-store"};
    static const char* const levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
    std::string s;
    uint32_t x = seed;
    for (long t = 0; s.size() < n; t += 3) {
        x = x * 1103515245u + 12345u;
        char line[200];
        snprintf(line, sizeof line, "2026-12-28T22:%02ld:%02ld.%06uZ %-5s [%s] req=%08x status=%d took %u ms\n",
                 t / 60000 % 60, t / 1000 % 60, (x >> 8) % 1000000, levels[(x >> 4) % 4], services[(x >> 12) % 4], x,
                 200 + (int)((x >> 20) % 4) * 100, (x >> 16) % 900);
        s += line;
    }
    return Bytes(s.begin(), s.begin() + (long)n);
}

Bytes frame_of(const Bytes& data, int content_size_said = 1) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size_said);
    Bytes out(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// The frame as the parts a sender sends, the piece saying `raw` bytes.
std::vector<Bytes> parts_of(const Bytes& frame, int32_t first, int32_t raw) {
    std::vector<Bytes> out;
    for (int32_t at = 0; at < (int32_t)frame.size(); at += SQ_PART_BYTES) {
        SqueezedPart p = {first, raw, (int32_t)frame.size(), at,
                          std::min((int32_t)frame.size() - at, (int32_t)SQ_PART_BYTES), frame.data() + at};
        uint8_t a[MSG_AREA_SIZE];
        out.emplace_back(a, a + build_squeezed(a, &p));
    }
    return out;
}

Bytes offer_msg(int32_t number, int64_t size, const std::string& path) {
    Offer o = {};
    o.number = number;
    o.kind = OFFER_FILE;
    o.size = size;
    o.mtime_s = 1600000000;
    o.mode = 0644;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_offer(a, &o));
}

Bytes check_msg(int32_t number, const Bytes& data) {
    FileCheck c = {};
    c.number = number;
    c.size = (int64_t)data.size();
    c.mtime_s = 1600000000;
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), data.size());
    hash_now(HASH_SCRATCH, c.hash);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_file_check(a, &c));
}

int count_type(const std::vector<Bytes>& sent, int type) {
    int n = 0;
    for (const Bytes& m : sent) n += !m.empty() && m[0] == type;
    return n;
}

class Squeeze : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        peer_speaks = own_speaks;
        tag_clear();
        squeeze_in_reset();
    }
    void TearDown() override {
        uint8_t a[64];
        fake.on_send = nullptr;
        fake.incoming.clear();
        if (batch_send_going()) {
            fake_queue(Bytes(a, a + build_stop(a, 0, STOP_BY_RECEIVER, "end of test")));
            for (int i = 0; i < 50; i++) fake_queue(msg_ack());
            if (peer_speaks & SPEAKS_BATCH_DONE) fake_queue(Bytes(a, a + build_batch_done(a, 0)));
        }
        run_end = 0;
        TransferTest::TearDown();
    }
    // F1 on `names` toward a receiver that takes every offer and answers
    // every block and the batch's end; what this station sent.
    std::vector<Bytes> send_all(const std::vector<std::string>& names) {
        fake.sent.clear();
        fake_auto_ack();
        scan_directory();
        for (int i = 0; i < entry_count; i++)
            for (const std::string& n : names)
                if (n == entries[i].name) tag_toggle(i);
        con_push_key(KEY_F1);
        EXPECT_EQ(loop_step(), 1);
        size_t seen = 0;
        for (int round = 0; batch_send_going() && round < 1000; round++) {
            for (; seen < fake.sent.size(); seen++) {
                Offer o;
                uint8_t a[64];
                const Bytes& m = fake.sent[seen];
                if (read_offer(m.data(), (int)m.size(), &o))
                    fake_queue(Bytes(a, a + build_answer(a, o.number, ANSWER_TAKE, 0, nullptr)));
                if (!m.empty() && m[0] == MSG_BATCH_END) fake_queue(Bytes(a, a + build_batch_done(a, 0)));
            }
            EXPECT_TRUE(run_queue());
        }
        EXPECT_FALSE(batch_send_going());
        fake.on_send = nullptr;
        return fake.sent;
    }
    // The messages handed to this station as the peer's, in the folder `in`.
    int receive_all(const std::vector<Bytes>& messages) {
        if (mkdir("in", 0755) != 0 || chdir("in") != 0) return 0;
        scan_directory();
        fake.sent.clear();
        for (const Bytes& m : messages) fake_queue(m);
        return run_queue();
    }
};

// A folder of logs and a file of noise, sent and then received by this
// station: the logs go compressed, the noise as blocks (it does not shrink),
// and both arrive byte for byte, each taking its name only once the hash of
// the bytes as they are on disk matched the sender's.
TEST_F(Squeeze, APieceRoundTripArrivesWhole) {
    const Bytes logs = log_text(300000), noise = pattern(100000);
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/app.log", logs);
    write_file("noise.bin", noise);
    // Logs around a hole: the pieces stop where the hole begins.
    Bytes sparse = log_text(101000, 5);
    sparse.resize(sparse.size() + 1048576, 0);
    const Bytes tail = log_text(70500, 6);
    sparse.insert(sparse.end(), tail.begin(), tail.end());
    {
        int fd = open("d/sparse.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, sparse.data(), 101000, 0), 101000);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 101000 + 1048576), (ssize_t)tail.size());
        close(fd);
    }
    std::vector<Bytes> sent = send_all({"d", "noise.bin"});
    int parts = count_type(sent, MSG_SQUEEZED), blocks = count_type(sent, MSG_BLOCK);
    EXPECT_GT(parts, 0) << "the logs go compressed";
    EXPECT_GE(blocks, 100) << "the noise goes as blocks";
    EXPECT_LT(parts + blocks, 300 + 100) << "fewer messages than blocks";
    // Each file's check carries the hash of its bytes as they are on disk.
    std::vector<Bytes> checks;
    for (const Bytes& m : sent)
        if (!m.empty() && m[0] == MSG_FILE_CHECK) checks.push_back(Bytes(m.begin() + OFF_CHECK_HASH, m.end()));
    ASSERT_EQ(checks.size(), 3u);
    const Bytes want = check_msg(0, logs);
    EXPECT_EQ(checks[0], Bytes(want.begin() + OFF_CHECK_HASH, want.end()));

    ASSERT_TRUE(receive_all(sent));
    EXPECT_EQ(run_end, 0);
    Bytes got;
    ASSERT_TRUE(read_file("d/app.log", &got));
    EXPECT_TRUE(got == logs);
    ASSERT_TRUE(read_file("noise.bin", &got));
    EXPECT_TRUE(got == noise);
    ASSERT_TRUE(read_file("d/sparse.log", &got));
    EXPECT_TRUE(got == sparse);
    EXPECT_FALSE(exists(".d.korvel-part"));
}

// The status field counts down while pieces go, as it does every 50 blocks
// (the terminal is drawn when something on it changed).
TEST_F(Squeeze, TheFieldSaysWhatIsLeftWhilePiecesGo) {
    write_file("app.log", log_text(300000));
    std::vector<Bytes> sent = send_all({"app.log"});
    ASSERT_GT(count_type(sent, MSG_SQUEEZED), 0);
    int counted = 0;
    for (const std::string& s : status_log) counted += s.rfind("Sending (", 0) == 0;
    EXPECT_GE(counted, 3);
}

// A peer whose hello did not say it takes compressed pieces (an older
// station, or one started with --seed-messages) never gets one.
TEST_F(Squeeze, APeerWithoutTheBitGetsBlocks) {
    write_file("app.log", log_text(100000));
    peer_speaks = own_speaks & ~SPEAKS_SQUEEZED;
    std::vector<Bytes> sent = send_all({"app.log"});
    EXPECT_EQ(count_type(sent, MSG_SQUEEZED), 0);
    EXPECT_EQ(count_type(sent, MSG_BLOCK), 100);
}

// What a hostile peer may send as a piece of a file offered with 5000 bytes:
// each that cannot be trusted ends the run as a block that cannot be placed
// does, and nothing of it is written under the file's name.
TEST_F(Squeeze, AnUntrustedPieceIsRefused) {
    const Bytes data = log_text(5000), more = log_text(6000), long_text = log_text(60000);
    struct Case {
        const char* what;
        std::function<std::vector<Bytes>()> parts;
        int peer_bit;
        int refused;
    } cases[] = {
        {"a whole piece", [&] { return parts_of(frame_of(data), 0, 5000); }, 1, 0},
        {"past the offered size", [&] { return parts_of(frame_of(more), 0, 6000); }, 1, 1},
        {"a frame that holds more than the piece says",
         [&] { return parts_of(frame_of(more), 0, 5000); }, 1, 1},
        {"a bomb: a tiny frame of four megabytes",
         [&] { return parts_of(frame_of(Bytes(4 << 20, 0)), 0, 5000); }, 1, 1},
        {"a frame that does not say its size and holds more",
         [&] { return parts_of(frame_of(long_text, 0), 0, 5000); }, 1, 1},
        {"a truncated frame",
         [&] {
             Bytes f = frame_of(data);
             f.resize(f.size() - 5);
             return parts_of(f, 0, 5000);
         },
         1, 1},
        {"bytes after the frame",
         [&] {
             Bytes f = frame_of(data);
             f.insert(f.end(), {1, 2, 3});
             return parts_of(f, 0, 5000);
         },
         1, 1},
        {"garbage", [&] { return parts_of(pattern(700), 0, 5000); }, 1, 1},
        {"not the block the file is at", [&] { return parts_of(frame_of(data), 1, 5000); }, 1, 1},
        {"a part out of turn",
         [&] {
             std::vector<Bytes> p = parts_of(frame_of(pattern(2000, 9)), 0, 5000);
             p.erase(p.begin() + 1);
             return p;
         },
         1, 1},
        {"a block among the parts",
         [&] {
             std::vector<Bytes> p = parts_of(frame_of(pattern(2000, 9)), 0, 5000);
             p.insert(p.begin() + 1, msg_block(0, Bytes(data.begin(), data.begin() + 1000)));
             return p;
         },
         1, 1},
        {"from a peer that did not say it sends them", [&] { return parts_of(frame_of(data), 0, 5000); }, 0, 1},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(round++) + ".log";
        receive_end();
        receive_reset();
        squeeze_in_reset();
        run_end = 0;
        fake.incoming.clear();
        fake.sent.clear();
        peer_speaks = c.peer_bit ? own_speaks : own_speaks & ~SPEAKS_SQUEEZED;
        fake_queue(offer_msg(1, 5000, name));
        for (const Bytes& p : c.parts()) fake_queue(p);
        fake_queue(check_msg(1, data));
        int ran = run_queue();
        EXPECT_EQ(ran, !c.refused);
        EXPECT_EQ(run_end, c.refused ? END_OUT_OF_SYNC : 0);
        Bytes got;
        EXPECT_EQ(read_file(name, &got), !c.refused);
        if (!c.refused) {
            EXPECT_TRUE(got == data);
        }
    }
}

// The decision, span by span: a link that holds the copy back and a
// compressor many times faster than it: compress; a link about as fast as
// the compressor: plain; compressing where the link no longer waits: on only
// while it beats what the link gave plain blocks, and plain again to measure
// every SQ_PROBE_US; a piece that does not shrink: plain for a while.
TEST(SqueezeDecision, ThePaceDecides) {
    struct Case {
        const char* what;
        int on;
        int64_t wait_us, wire, raw, pack_rate, plain_rate, plain_age_us;
        int want;
    } cases[] = {
        // A 50 ms span: 12.5 MB/s of wire, the station waiting 40 ms of it.
        {"a slow link, plain", 0, 40000, 625000, 625000, 500000000, 0, 0, 1},
        {"a slow link, compressing", 1, 40000, 625000, 2500000, 500000000, 12500000, 0, 1},
        {"a compressor not yet timed", 0, 40000, 625000, 625000, 0, 0, 0, 1},
        {"a link as fast as the compressor", 1, 40000, 30000000, 30000000, 500000000, 0, 0, 0},
        {"a link that never waits, plain", 0, 0, 50000000, 50000000, 500000000, 0, 0, 0},
        {"compressing, the compressor the limit, faster than plain", 1, 0, 5000000, 25000000, 500000000,
         100000000, 1000000, 1},
        {"compressing, the compressor the limit, slower than plain", 1, 0, 5000000, 25000000, 500000000,
         900000000, 1000000, 0},
        {"compressing, the plain rate too old", 1, 0, 5000000, 25000000, 500000000, 100000000,
         SQ_PROBE_US + 1, 0},
    };
    int saved = peer_speaks;
    peer_speaks = SPEAKS_SQUEEZED;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        squeeze_out_reset();
        int64_t start = 1000000000;
        sq_out.on = c.on;
        sq_out.span_start_us = start;
        sq_out.span_wait_us = c.wait_us;
        sq_out.span_wire = c.wire;
        sq_out.span_raw = c.raw;
        sq_out.pack_rate = c.pack_rate;
        sq_out.plain_rate = c.plain_rate;
        sq_out.plain_at_us = start + SQ_SPAN_US - c.plain_age_us;
        EXPECT_EQ(squeeze_wanted(start + SQ_SPAN_US - 1), c.on) << "nothing changes within a span";
        EXPECT_EQ(squeeze_wanted(start + SQ_SPAN_US), c.want);
    }

    // Noise does not shrink: it goes plain, and the next bytes go plain
    // without trying, for longer each time in a row.
    squeeze_out_reset();
    uint8_t frame[PIECE_BYTES];
    Bytes noise = pattern(PIECE_BYTES, 5), logs = log_text(PIECE_BYTES);
    EXPECT_EQ(squeeze_pack(noise.data(), PIECE_BYTES, frame), 0);
    EXPECT_EQ(squeeze_wanted(squeeze_now_us()), 0);
    squeeze_sent(PIECE_BYTES + 320, (int)SQ_PAUSE_FIRST);
    EXPECT_EQ(squeeze_wanted(squeeze_now_us()), 1) << "tried again after the pause";
    EXPECT_EQ(squeeze_pack(noise.data(), PIECE_BYTES, frame), 0);
    EXPECT_EQ(sq_out.off_for, 2 * SQ_PAUSE_FIRST);
    int32_t n = squeeze_pack(logs.data(), PIECE_BYTES, frame);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, PIECE_BYTES / 3);
    EXPECT_EQ(sq_out.off_next, SQ_PAUSE_FIRST) << "a piece that shrank ends the run of pauses";
    peer_speaks = saved;
}

}  // namespace

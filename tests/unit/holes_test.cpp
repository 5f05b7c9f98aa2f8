// Holes move as their lengths: the sender's walk over a file's data and
// holes, what it sends toward a peer that takes holes and toward one that
// does not, the hash over a sparse file, a hole that becomes data while it
// is sent, a resumed part, the receiver's placing of holes (unwritten, the
// file as sparse as it was sent) and its refusal of holes that do not fit.
#include <fcntl.h>
#include <linux/fs.h>  // the append-only flag; its BLOCK_SIZE is the kernel's, not the station's
#undef BLOCK_SIZE
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "protocol/batch_send.h"
#include "protocol/holes.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

const int64_t MTIME = 1500000000;
const int32_t MTIME_NS = 250000000;
const int BOTH = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS;

typedef std::vector<std::pair<int64_t, int64_t>> Ranges;  // (start, length) of the data written

// `size` bytes of which only `data` are written (a pattern), the rest a
// hole; the source's time. The bytes it reads as.
Bytes make_sparse(const std::string& name, int64_t size, const Ranges& data) {
    Bytes all((size_t)size, 0);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << name;
    EXPECT_EQ(ftruncate(fd, size), 0);
    for (const auto& r : data) {
        Bytes b = pattern((size_t)r.second, (unsigned)r.first + 1);
        for (uint8_t& c : b) c |= 1;  // never a zero, so no byte of data reads as a hole's
        EXPECT_EQ(pwrite(fd, b.data(), b.size(), r.first), (ssize_t)b.size());
        std::copy(b.begin(), b.end(), all.begin() + r.first);
    }
    struct timespec t[2] = {{MTIME, MTIME_NS}, {MTIME, MTIME_NS}};
    EXPECT_EQ(futimens(fd, t), 0);
    close(fd);
    return all;
}

// Whether the file system of the current directory keeps holes (tmpfs and
// ext4 do); the walk's table is about one that does.
int keeps_holes() {
    make_sparse("probe", 1 << 20, {{0, 10}});
    int fd = open("probe", O_RDONLY);
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    close(fd);
    unlink("probe");
    return hole > 0 && hole < (1 << 20);
}

int64_t disk_bytes(const std::string& name) {
    struct stat st = {};
    EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
    return (int64_t)st.st_blocks * 512;
}

Bytes hole_msg(int32_t number, int64_t start, int64_t bytes) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_hole(a, number, start, bytes));
}

Bytes offer_msg(int32_t number, int64_t size, const std::string& path) {
    Offer o = {};
    o.number = number;
    o.kind = OFFER_FILE;
    o.size = size;
    o.mtime_s = MTIME;
    o.mtime_ns = MTIME_NS;
    o.mode = 0644;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_offer(a, &o));
}

void hash_of(const uint8_t* data, size_t n, uint8_t* out) {
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data, n);
    hash_now(HASH_SCRATCH, out);
}

Bytes check_msg(int32_t number, const Bytes& data, size_t from = 0) {
    FileCheck c = {};
    c.number = number;
    c.size = (int64_t)data.size();
    c.mtime_s = MTIME;
    c.mtime_ns = MTIME_NS;
    hash_of(data.data() + from, data.size() - from, c.hash);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_file_check(a, &c));
}

Bytes answer_msg(int32_t number, int verdict) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_answer(a, number, verdict, 0, ""));
}

Bytes batch_end_msg(int32_t offers) {
    uint8_t a[16];
    return Bytes(a, a + build_batch_end(a, offers, BATCH_WHOLE));
}

Bytes batch_done_msg() {
    uint8_t a[16];
    return Bytes(a, a + build_batch_done(a, 1));
}

// What went, as "O" an offer, "B<n>" a block, "Z<start>+<bytes>" a hole, "C" a
// file's check, "H" a part's hash, "L:<reason>" a file withdrawn, "E" the end.
std::vector<std::string> outline(const std::vector<Bytes>& sent) {
    std::vector<std::string> out;
    for (const Bytes& m : sent) {
        int32_t number;
        int64_t start, bytes;
        char path[OFFER_PATH_BYTES + 2], reason[REASON_BYTES + 2];
        if (m.empty()) continue;
        if (m[0] == MSG_OFFER) out.push_back("O");
        if (m[0] == MSG_BLOCK) out.push_back("B" + std::to_string(get32(m.data() + OFF_NUMBER)));
        if (read_hole(m.data(), (int)m.size(), &number, &start, &bytes))
            out.push_back("Z" + std::to_string(start) + "+" + std::to_string(bytes));
        if (m[0] == MSG_FILE_CHECK) out.push_back("C");
        if (m[0] == MSG_PART_HASH) out.push_back("H");
        if (read_left_out(m.data(), (int)m.size(), &number, path, reason)) out.push_back(std::string("L:") + reason);
        if (m[0] == MSG_BATCH_END) out.push_back("E");
    }
    return out;
}

std::vector<std::string> blocks(int from, int to) {
    std::vector<std::string> out;
    for (int b = from; b < to; b++) out.push_back("B" + std::to_string(b));
    return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Holes : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        peer_speaks = BOTH | SPEAKS_HOLES;
        if (!keeps_holes()) GTEST_SKIP() << "skipped: the file system of " << dir << " keeps no holes";
    }
    void TearDown() override {
        uint8_t a[64];
        fake.on_send = nullptr;
        fake.incoming.clear();
        fake_queue(Bytes(a, a + build_stop(a, 0, STOP_BY_RECEIVER, "end of test")));
        for (int i = 0; i < 20; i++) fake_queue(msg_ack());
        fake_queue(batch_done_msg());
        run_queue();
        peer_speaks = 0;
        TransferTest::TearDown();
    }
    // `name` sent as a batch of its own, taken, every block and hole
    // answered, until the batch is over.
    void send_taken(const char* name) {
        fake_auto_ack();
        const char* names[] = {name};
        ASSERT_EQ(batch_send_start(names, 1), 1);
        fake_queue(answer_msg(1, ANSWER_TAKE));
        ASSERT_TRUE(run_queue());
        fake_queue(batch_done_msg());
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(batch_send_going());
    }
    // The hash the file's check carries.
    int sent_check(FileCheck* c) {
        for (const Bytes& m : fake.sent)
            if (read_file_check(m.data(), (int)m.size(), c)) return 1;
        return 0;
    }
    int acks() {
        int n = 0;
        for (const Bytes& m : fake.sent) n += m.size() == 2 && m[0] == MSG_ACK;
        return n;
    }
};

// The runs the walk finds, from the first byte to the end: each "hole end,
// data end". A hole goes as its length only where it covers whole blocks of
// 1000; a block that holds any data goes whole. The file system's unit is
// 4096 bytes (a page, an ext4 block).
TEST_F(Holes, TheWalkOverDataAndHoles) {
    struct Case {
        const char* what;
        int64_t size;
        Ranges data;
        std::vector<std::string> runs;
    } cases[] = {
        {"all hole", 10000000, {}, {"10000000,10000000"}},
        {"all data", 100000, {{0, 100000}}, {"0,100000"}},
        {"data at both ends", 1000000, {{0, 10}, {999990, 10}}, {"0,5000", "999000,1000000"}},
        {"a hole not aligned to 1000", 24576, {{0, 12288}, {20480, 4096}}, {"0,13000", "20000,24576"}},
        {"a hole to the end, past the last whole block", 8692, {{0, 100}}, {"0,5000", "8692,8692"}},
        {"data in the middle only", 3000000, {{1500000, 5}}, {"1499000,1504000", "3000000,3000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_sparse("f.img", c.size, c.data);
        int fd = open("f.img", O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<std::string> runs;
        for (int64_t at = 0; at < c.size && runs.size() < 10;) {
            int64_t hole_end = -1, data_end = -1;
            ASSERT_EQ(hole_span(fd, at, c.size, &hole_end, &data_end), 1);
            runs.push_back(std::to_string(hole_end) + "," + std::to_string(data_end));
            ASSERT_GE(hole_end, at);
            ASSERT_GE(data_end, hole_end);
            at = data_end;
        }
        close(fd);
        EXPECT_EQ(runs, c.runs);
    }
}

// A file that shrank below where the walk is has no hole there: its blocks
// find it short and say so.
TEST_F(Holes, AFileThatShrankHasNoHoleThere) {
    make_sparse("f.img", 1000000, {{0, 10}});
    int fd = open("f.img", O_RDWR);
    ASSERT_EQ(ftruncate(fd, 4000), 0);
    int64_t hole_end = -1, data_end = -1;
    ASSERT_EQ(hole_span(fd, 5000, 1000000, &hole_end, &data_end), 1);
    EXPECT_EQ(hole_end, 5000);
    EXPECT_EQ(data_end, 1000000);
    close(fd);
}

// Toward a peer that takes holes a file's holes go as lengths (one message
// of at most HOLE_MAX_BYTES each) and its data as blocks; toward one that
// does not, every byte goes as blocks. Either way the file's check carries
// the hash of the file's bytes, its holes' zeros among them.
TEST_F(Holes, TheSenderSendsHolesOnlyToAPeerThatTakesThem) {
    const int64_t size = 40000000;  // a hole longer than one message holds
    struct Case {
        int speaks;
        std::vector<std::string> outline;
    } cases[] = {
        {BOTH | SPEAKS_HOLES,
         joined({{"O"}, blocks(0, 5), {"Z5000+16000000", "Z16005000+16000000", "Z32005000+7992000"}, blocks(39997, 40000),
                 {"C", "E"}})},
        {BOTH, joined({{"O"}, blocks(0, 40000), {"C", "E"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speaks);
        TearDown();
        SetUp();
        peer_speaks = c.speaks;
        const Bytes bytes = make_sparse("f.img", size, {{0, 2000}, {size - 10, 10}});
        uint8_t want[HASH_BYTES];
        hash_of(bytes.data(), bytes.size(), want);
        send_taken("f.img");
        EXPECT_EQ(outline(fake.sent), c.outline);
        FileCheck fc;
        ASSERT_TRUE(sent_check(&fc));
        EXPECT_EQ(fc.size, size);
        EXPECT_EQ(memcmp(fc.hash, want, HASH_BYTES), 0) << "the hash of the file's bytes";
    }
}

// The holes count as sent: the batch's line says all of the file's bytes went.
TEST_F(Holes, TheHolesCountAsSent) {
    make_sparse("f.img", 5000000, {{0, 10}});
    send_taken("f.img");
    EXPECT_EQ(outline(fake.sent), joined({{"O"}, blocks(0, 5), {"Z5000+4995000", "C", "E"}}));
    EXPECT_EQ(status_bar(), "Sent 'f.img': 5.0 MB");
}

// A hole that becomes data once its length went: the file's time says it
// changed, and it is withdrawn as any file that changes while it is sent.
TEST_F(Holes, AHoleThatBecomesDataWhileItIsSentIsAChange) {
    make_sparse("f.img", 1000000, {{0, 10}, {999990, 10}});
    fake_auto_ack();
    fake.on_send = [](const Bytes& m) {
        if (!m.empty() && m[0] == MSG_HOLE) {
            int fd = open("f.img", O_WRONLY);
            EXPECT_EQ(pwrite(fd, "data", 4, 600000), 4);
            close(fd);
        }
        if (!m.empty() && (m[0] == MSG_BLOCK || m[0] == MSG_HOLE)) fake_queue(msg_ack());
    };
    const char* names[] = {"f.img"};
    ASSERT_EQ(batch_send_start(names, 1), 1);
    fake_queue(answer_msg(1, ANSWER_TAKE));
    ASSERT_TRUE(run_queue());
    fake.on_send = nullptr;
    EXPECT_EQ(outline(fake.sent), joined({{"O"}, blocks(0, 5), {"Z5000+994000", "B999", "L:" + std::string(CHECK_CHANGED), "E"}}));
}

// A part of a sparse file is checked over its bytes, zeros of its holes
// among them; the rest goes from the part's end, its hole from there as a
// length, and the file's check covers the bytes from there.
TEST_F(Holes, AResumedPartGoesOnWithItsHoles) {
    const int64_t size = 1000000;
    const Bytes bytes = make_sparse("f.img", size, {{0, 10}, {999990, 10}});
    fake_auto_ack();
    const char* names[] = {"f.img"};
    ASSERT_EQ(batch_send_start(names, 1), 1);
    uint8_t a[MSG_AREA_SIZE];
    fake_queue(Bytes(a, a + build_check_answer(a, 1, 300, 300000)));
    ASSERT_TRUE(run_queue());
    fake_queue(Bytes(a, a + build_resume(a, 1, RESUME_FROM, 300)));
    ASSERT_TRUE(run_queue());
    fake_queue(batch_done_msg());
    ASSERT_TRUE(run_queue());
    // The part's hash goes once its range is read beside the rest: anywhere before the file's check.
    std::vector<std::string> went = outline(fake.sent);
    auto hash_at = std::find(went.begin(), went.end(), "H");
    ASSERT_NE(hash_at, went.end());
    went.erase(hash_at);
    EXPECT_EQ(went, (std::vector<std::string>{"O", "Z300000+699000", "B999", "C", "E"}));
    uint8_t want[HASH_BYTES];
    for (const Bytes& m : fake.sent) {
        int32_t number;
        int64_t held;
        uint8_t got[HASH_BYTES];
        if (!read_part_hash(m.data(), (int)m.size(), &number, &held, got)) continue;
        hash_of(bytes.data(), 300000, want);
        EXPECT_EQ(memcmp(got, want, HASH_BYTES), 0) << "the part's bytes, its hole's zeros among them";
    }
    FileCheck fc;
    ASSERT_TRUE(sent_check(&fc));
    hash_of(bytes.data() + 300000, (size_t)(size - 300000), want);
    EXPECT_EQ(memcmp(fc.hash, want, HASH_BYTES), 0) << "the bytes from the part's end";
}

// The receiver leaves each hole unwritten: the file arrives equal, takes
// little more of the disk than its data, keeps a hole at its end, and each
// hole is answered as a block is.
TEST_F(Holes, TheReceiverLeavesHolesUnwritten) {
    struct Piece {
        int64_t start, bytes;  // a hole, or with data a block
        int data;
    };
    struct Case {
        const char* what;
        int64_t size;
        Ranges data;
        std::vector<Piece> pieces;
    } cases[] = {
        {"data at both ends", 40000000, {{0, 2000}, {39999990, 10}},
         {{0, 1000, 1}, {1000, 1000, 1}, {2000, 16000000, 0}, {16002000, 16000000, 0}, {32002000, 7997000, 0},
          {39999000, 1000, 1}}},
        {"a hole at the end, not a whole block", 3000500, {{0, 10}}, {{0, 1000, 1}, {1000, 2999500, 0}}},
        {"a hole at the start", 3000000, {{2999000, 1000}}, {{0, 2999000, 0}, {2999000, 1000, 1}}},
        {"all hole", 5000000, {}, {{0, 5000000, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const Bytes bytes = make_sparse("source.img", c.size, c.data);
        unlink("source.img");
        fake_queue(offer_msg(1, c.size, "f.img"));
        for (const Piece& p : c.pieces)
            fake_queue(p.data ? msg_block((int32_t)(p.start / BLOCK_SIZE),
                                          Bytes(bytes.begin() + p.start, bytes.begin() + p.start + p.bytes))
                              : hole_msg(1, p.start, p.bytes));
        fake_queue(check_msg(1, bytes));
        fake_queue(batch_end_msg(1));
        ASSERT_TRUE(run_queue());
        Bytes got;
        ASSERT_TRUE(read_file("f.img", &got)) << "the file took its name";
        EXPECT_TRUE(got == bytes) << "equal";
        EXPECT_LT(disk_bytes("f.img"), 1 << 20) << "as sparse as it was sent";
        EXPECT_EQ(acks(), (int)c.pieces.size());
    }
}

// An unfinished part whose rest begins with a hole: what the part held past
// its whole blocks is gone, the hole reads as zeros, and the file checks.
TEST_F(Holes, AHoleAfterAResumedPartReadsAsZeros) {
    const int64_t size = 1000000;
    const Bytes bytes = make_sparse("source.img", size, {{0, 10}, {999990, 10}});
    unlink("source.img");
    Bytes part(bytes.begin(), bytes.begin() + 300500);
    std::fill(part.begin() + 300000, part.end(), 0xEE);  // a broken block's bytes, past the whole blocks
    write_file(".f.img.korvel-part", part);
    int fd = open(".f.img.korvel-part", O_RDWR);
    ASSERT_TRUE(file_mark_source(fd, size, MTIME, MTIME_NS));
    close(fd);
    uint8_t a[MSG_AREA_SIZE], h[HASH_BYTES];
    hash_of(bytes.data(), 300000, h);
    fake_queue(offer_msg(1, size, "f.img"));
    fake_queue(Bytes(a, a + build_part_hash(a, 1, 300000, h)));
    fake_queue(hole_msg(1, 300000, 699000));
    fake_queue(msg_block(999, Bytes(bytes.begin() + 999000, bytes.end())));
    ASSERT_TRUE(run_queue());
    fake_queue(check_msg(1, bytes, 300000));
    fake_queue(batch_end_msg(1));
    ASSERT_TRUE(run_queue());
    Bytes got;
    ASSERT_TRUE(read_file("f.img", &got)) << "the file took its name";
    EXPECT_TRUE(got == bytes) << "equal";
}

// A hole that does not fit the file under way cannot be placed: the run
// ends, as on a block out of order, and nothing takes a name.
TEST_F(Holes, AHoleThatDoesNotFitEndsTheRun) {
    Bytes cut = hole_msg(1, 0, 1000);
    cut.resize(HOLE_LENGTH - 1);
    struct Case {
        const char* what;
        std::vector<Bytes> before;
        Bytes hole;
    } cases[] = {
        {"past the offered size", {offer_msg(1, 10000, "f.img")}, hole_msg(1, 0, 11000)},
        {"a negative length", {offer_msg(1, 10000, "f.img")}, hole_msg(1, 0, -1000)},
        {"an empty one", {offer_msg(1, 10000, "f.img")}, hole_msg(1, 0, 0)},
        {"a huge length", {offer_msg(1, 10000, "f.img")}, hole_msg(1, 0, INT64_MAX)},
        {"longer than a hole is sent", {offer_msg(1, 40000000, "f.img")}, hole_msg(1, 0, HOLE_MAX_BYTES + 1000)},
        {"not at the next block", {offer_msg(1, 10000, "f.img"), msg_block(0, Bytes(1000, 7))}, hole_msg(1, 0, 1000)},
        {"inside a block", {offer_msg(1, 10000, "f.img")}, hole_msg(1, 500, 1000)},
        {"part of a block short of the end", {offer_msg(1, 10000, "f.img")}, hole_msg(1, 0, 1500)},
        {"a negative start", {offer_msg(1, 10000, "f.img")}, hole_msg(1, -1000, 1000)},
        {"another offer's", {offer_msg(1, 10000, "f.img")}, hole_msg(2, 0, 1000)},
        {"after the file's last byte", {offer_msg(1, 1000, "f.img"), msg_block(0, Bytes(1000, 7))}, hole_msg(1, 1000, 1000)},
        {"for no file under way", {}, hole_msg(1, 0, 1000)},
        {"on a header's file", {msg_header(10000, "f.img")}, hole_msg(0, 0, 1000)},
        {"on a header's file, naming an offer", {msg_header(10000, "f.img")}, hole_msg(1, 0, 1000)},
        {"cut short", {offer_msg(1, 10000, "f.img")}, cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const Bytes& m : c.before) fake_queue(m);
        ASSERT_TRUE(run_queue());
        fake_queue(c.hole);
        EXPECT_EQ(loop_step(), 0) << "the run ends";
        EXPECT_EQ(run_end, END_OUT_OF_SYNC);
        EXPECT_FALSE(exists("f.img"));
        run_end = 0;
    }
}

// Where the file system will not truncate (an append-only file refuses as
// FAT through FUSE does), a hole's zeros are written, and the file reads
// the same. As root, with the append-only flag.
TEST(LeaveHole, ZerosAreWrittenWhereTheFileCannotBeTruncated) {
    ScratchDir scratch;
    ASSERT_TRUE(scratch.enter("leave-hole"));
    write_file("a.bin", Bytes(1000, 7));
    int fd = open("a.bin", O_RDONLY);
    int flags = 0;
    int set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    if (!set) {
        scratch.leave();
        GTEST_SKIP() << "skipped: the append-only flag cannot be set here (root on ext4 can)";
    }
    fd = open("a.bin", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_NE(ftruncate(fd, 2000), 0) << "the file cannot be truncated";
    EXPECT_EQ(file_leave_hole(fd, 1000, 5000), 1);
    EXPECT_EQ(write(fd, "end", 3), 3);
    close(fd);
    Bytes want(1000, 7);
    want.resize(6000, 0);
    want.insert(want.end(), {'e', 'n', 'd'});
    Bytes got;
    ASSERT_TRUE(read_file("a.bin", &got));
    EXPECT_TRUE(got == want);
    fd = open("a.bin", O_RDONLY);
    flags &= ~FS_APPEND_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    close(fd);
    scratch.leave();
}

// A station that speaks only the seed's messages knows no holes: it ignores
// the type, as any type it does not know.
TEST_F(Holes, ASeedStationIgnoresAHole) {
    setenv("KORVEL_SEED_MESSAGES", "1", 1);
    speaks_setup();
    fake_queue(msg_header(10000, "f.img"));
    fake_queue(hole_msg(0, 0, 1000));
    fake_queue(msg_text("after"));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(run_end, 0);
}

}  // namespace

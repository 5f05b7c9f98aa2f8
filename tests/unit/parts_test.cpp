// Parts and temporary folders against the scripted host, in a directory that
// every account may write (1777): a part is private while it arrives and
// takes its bits when whole; what another account (or a link) left under a
// temporary name is never taken up nor renamed into place; a folder takes its
// name only when everything written into it is still there and its temporary
// name still names it; a full disk keeps a single file's part for the next
// copy to continue. "Another account" is uid 65534 (nobody), given to what
// the test plants with chown: the station judges the owner it finds.
#include <fcntl.h>
#include <sys/mount.h>
#include <thread>
#undef BLOCK_SIZE  // the system's, not the protocol's
#include <sys/stat.h>
#include <unistd.h>

#include "platform/write_behind.h"
#include "protocol/check.h"
#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

const int64_t MTIME = 1500000000;
const int32_t MTIME_NS = 250000000;
const uid_t OTHER = 65534;

Bytes offer_msg(int32_t number, int kind, int64_t size, int32_t mode, const std::string& path) {
    Offer o = {};
    o.number = number;
    o.kind = kind;
    o.size = kind == OFFER_FILE ? size : 0;
    o.mtime_s = MTIME;
    o.mtime_ns = MTIME_NS;
    o.mode = mode;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_offer(a, &o));
}

// The sender's check of `data`, the bytes it sent of a file of `size` bytes
// (all of it unless a part went before them).
Bytes check_msg(int32_t number, const Bytes& data, int64_t size = -1) {
    FileCheck c = {};
    c.number = number;
    c.size = size < 0 ? (int64_t)data.size() : size;
    c.mtime_s = MTIME;
    c.mtime_ns = MTIME_NS;
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), data.size());
    hash_now(HASH_SCRATCH, c.hash);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_file_check(a, &c));
}

Bytes batch_end_msg(int32_t offers) {
    uint8_t a[16];
    return Bytes(a, a + build_batch_end(a, offers, BATCH_WHOLE));
}

// The sender's hash of the first `held` bytes of its file.
Bytes part_hash_msg(int32_t number, int64_t held, const Bytes& data) {
    uint8_t h[HASH_BYTES], a[MSG_AREA_SIZE];
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), (size_t)held);
    hash_now(HASH_SCRATCH, h);
    return Bytes(a, a + build_part_hash(a, number, held, h));
}

void queue_blocks(const Bytes& data, size_t from_block, size_t to_block = SIZE_MAX) {
    for (size_t at = from_block * BLOCK_SIZE, b = from_block; at < data.size() && b < to_block; at += BLOCK_SIZE, b++) {
        size_t n = std::min(data.size() - at, (size_t)BLOCK_SIZE);
        fake_queue(msg_block((int32_t)b, Bytes(data.begin() + (long)at, data.begin() + (long)(at + n))));
    }
}

void queue_offered(int32_t number, const std::string& path, const Bytes& data, int32_t mode = 0644) {
    fake_queue(offer_msg(number, OFFER_FILE, (int64_t)data.size(), mode, path));
    queue_blocks(data, 0);
    fake_queue(check_msg(number, data));
}

struct stat stat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A leftover as an earlier copy of f.bin (of `size` bytes) would have left
// it: its first bytes, the source's mark and time.
void plant_part(const std::string& name, const Bytes& bytes, int64_t size) {
    write_file(name, bytes);
    int fd = open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_mark_source(fd, size, MTIME, MTIME_NS));
    close(fd);
}

int history_has(const std::string& text) {
    std::vector<PanelLine> lines;
    companion_lines(200, 60, &lines, nullptr);
    for (const PanelLine& l : lines)
        if (l.text.find(text) != std::string::npos) return 1;
    return 0;
}

class Parts : public TransferTest {
protected:
    mode_t mask = 0;
    void SetUp() override {
        TransferTest::SetUp();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        // A peer of this version: only toward one does the receiver check and
        // take up what an earlier copy left.
        peer_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED;
        companion_reset();
        mask = umask(022);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0) << "a directory every account may write";
    }
    void TearDown() override {
        umask(mask);
        TransferTest::TearDown();
    }
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        for (const Bytes& m : fake.sent) {
            Answer w;
            if (read_answer(m.data(), (int)m.size(), &w)) out.push_back(w);
        }
        return out;
    }
};

// A part is 0600 while it arrives, a single file's as much as a batch's, and
// takes its bits only when whole: the sender's within the umask, or for a
// header (which carries none) those of a new file of the user's.
TEST_F(Parts, APartIsPrivateWhileItArrivesAndTakesItsBitsWhenWhole) {
    const Bytes data = pattern(2500, 3);
    struct Case {
        const char* what;
        int offered;
        int32_t mode;
        const char* name;
        mode_t whole;
    } cases[] = {
        {"a header's file", 0, 0, "h.txt", 0644},
        {"an offered file", 1, 0640, "o.bin", 0640},
        {"an offered file others may read", 1, 0604, "r.bin", 0604},
        {"an offered file the umask narrows", 1, 0666, "w.bin", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.offered) {
            fake_queue(offer_msg(1, OFFER_FILE, (int64_t)data.size(), c.mode, c.name));
        } else {
            fake_queue(msg_header((int32_t)data.size(), c.name));
        }
        queue_blocks(data, 0, 2);
        ASSERT_TRUE(run_queue());
        std::string part = std::string(".") + c.name + ".korvel-part";
        EXPECT_EQ(stat_of(part).st_mode & 07777, 0600u) << "while it arrives";
        queue_blocks(data, 2);
        if (c.offered) fake_queue(check_msg(1, data));
        ASSERT_TRUE(run_queue());
        Bytes got;
        ASSERT_TRUE(read_file(c.name, &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(stat_of(c.name).st_mode & 07777, c.whole) << "once whole";
    }
}

// What is under the part's name but is not this station's own, even with a
// fitting mark, is neither written nor removed: the file arrives whole under
// another temporary name, and the history says so.
TEST_F(Parts, APlantedPartIsLeftAsItIs) {
    const Bytes data = pattern(3500, 5);
    const Bytes planted(data.begin(), data.begin() + 2600);
    const std::string part = ".f.bin.korvel-part";
    struct Case {
        const char* what;
        void (*plant)(const std::string& part, const Bytes& planted);
    } cases[] = {
        {"another account's",
         [](const std::string& p, const Bytes& b) {
             plant_part(p, b, 3500);
             ASSERT_EQ(chown(p.c_str(), OTHER, OTHER), 0);
         }},
        {"a hard link to another file of the user's",
         [](const std::string& p, const Bytes& b) {
             plant_part("victim.bin", b, 3500);
             ASSERT_EQ(::link("victim.bin", p.c_str()), 0);
         }},
        {"one the group may write",
         [](const std::string& p, const Bytes& b) {
             plant_part(p, b, 3500);
             ASSERT_EQ(chmod(p.c_str(), 0620), 0);
         }},
        {"one everybody may write",
         [](const std::string& p, const Bytes& b) {
             plant_part(p, b, 3500);
             ASSERT_EQ(chmod(p.c_str(), 0602), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.plant(part, planted);
        struct stat before = stat_of(part);
        queue_offered(1, "f.bin", data);
        fake_queue(batch_end_msg(1));
        ASSERT_TRUE(run_queue());
        std::vector<Answer> said = answers();
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].verdict, ANSWER_TAKE) << "never answered with a check of what another left";
        Bytes got;
        ASSERT_TRUE(read_file("f.bin", &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(stat_of("f.bin").st_uid, geteuid());
        ASSERT_TRUE(read_file(part, &got)) << "it is never removed";
        EXPECT_EQ(got, planted) << "nor written";
        struct stat after = stat_of(part);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(history_has("'" + part + "' is not this station's own: left as it is"));
    }
}

// A temporary folder that is not this station's own is never taken up nor
// renamed into place: the folder arrives under a numbered name, as this
// user's. One of the user's own under a numbered name is taken up.
TEST_F(Parts, APlantedFolderIsLeftAsItIs) {
    const Bytes a = pattern(1500, 2);
    const std::string temp = ".tree.korvel-part";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        int own_numbered;  // an unfinished copy of the user's under ".tree.korvel-part.77"
        int verdict;
    } cases[] = {
        {"another account's", 0755, OTHER, 0, ANSWER_TAKE},
        {"one everybody may write", 0777, 0, 0, ANSWER_TAKE},
        {"one the group may write", 0770, 0, 0, ANSWER_TAKE},
        {"another account's, beside the user's own", 0755, OTHER, 1, ANSWER_CONTINUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
        write_file(temp + "/a.bin", Bytes(a.begin(), a.begin() + 1000));
        ASSERT_EQ(chmod(temp.c_str(), c.mode), 0);
        uid_t owner = c.owner ? c.owner : geteuid();
        ASSERT_EQ(chown(temp.c_str(), owner, owner), 0);
        if (c.own_numbered) {
            ASSERT_EQ(mkdir((temp + ".77").c_str(), 0700), 0);
        }
        fake_queue(offer_msg(1, OFFER_FOLDER, 0, 0755, "tree"));
        queue_offered(2, "tree/a.bin", a);
        fake_queue(batch_end_msg(2));
        ASSERT_TRUE(run_queue());
        std::vector<Answer> said = answers();
        ASSERT_GE(said.size(), 1u);
        EXPECT_EQ(said[0].verdict, c.verdict);
        Bytes got;
        ASSERT_TRUE(read_file("tree/a.bin", &got));
        EXPECT_EQ(got, a);
        EXPECT_EQ(stat_of("tree").st_uid, geteuid()) << "the folder is the station's own";
        EXPECT_EQ(stat_of(temp).st_mode & 07777, c.mode) << "the planted folder stays as it was";
        EXPECT_EQ(stat_of(temp).st_uid, owner);
        ASSERT_TRUE(read_file(temp + "/a.bin", &got));
        EXPECT_EQ(got.size(), 1000u);
        EXPECT_FALSE(exists(temp + ".77")) << "the user's own unfinished copy took the name";
        EXPECT_TRUE(history_has("'" + temp + "' is not this station's own: left as it is"));
    }
}

// Just before its rename the temporary name must still be the folder the
// station filled: a link or another folder put in its place is never
// renamed into place, and the sender hears that the folder was refused.
TEST_F(Parts, AFolderSwappedBeforeItsRenameKeepsEverythingWhereItIs) {
    const Bytes a = pattern(1500, 4);
    struct Case {
        const char* what;
        int link;
    } cases[] = {{"a symbolic link", 1}, {"another folder", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fake_queue(offer_msg(1, OFFER_FOLDER, 0, 0755, "tree"));
        queue_offered(2, "tree/a.bin", a);
        ASSERT_TRUE(run_queue());
        ASSERT_EQ(rename(".tree.korvel-part", "moved"), 0);
        if (c.link) {
            ASSERT_EQ(symlink("moved", ".tree.korvel-part"), 0);
        } else {
            ASSERT_EQ(mkdir(".tree.korvel-part", 0700), 0);
        }
        fake_queue(batch_end_msg(2));
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(exists("tree")) << "nothing takes the name";
        EXPECT_EQ(S_ISLNK(stat_of(".tree.korvel-part").st_mode) ? 1 : 0, c.link);
        EXPECT_TRUE(exists("moved/a.bin"));
        std::vector<Answer> said = answers();
        ASSERT_EQ(said.size(), 3u);
        EXPECT_EQ(said[2].number, 1);
        EXPECT_EQ(said[2].verdict, ANSWER_REFUSE);
        EXPECT_STREQ(said[2].reason, "its temporary name no longer names the folder that arrived");
        EXPECT_NE(status_field().find("kept as"), std::string::npos) << status_field();
    }
}

// A folder takes its name only when all it received is still there as it
// was written; else it stays under its temporary name, says what went, and
// the sender hears it as a refusal of the folder before the batch's last
// acknowledgement.
TEST_F(Parts, AFolderMissingWhatItReceivedKeepsItsTemporaryName) {
    struct Case {
        const char* what;
        void (*meddle)();
        const char* reason;
    } cases[] = {
        {"20 files removed",
         [] {
             for (int i = 0; i < 20; i++) unlink((".tree.korvel-part/f" + std::to_string(i * 2)).c_str());
         },
         "20 of 41 files went missing from it while it arrived"},
        {"a file replaced by another",
         [] {
             ASSERT_EQ(unlink(".tree.korvel-part/f7"), 0);
             write_file(".tree.korvel-part/f7", pattern(30, 7));
         },
         "1 of 41 files went missing from it while it arrived"},
        {"an empty folder removed", [] { ASSERT_EQ(rmdir(".tree.korvel-part/empty"), 0); },
         "1 of 1 folders went missing from it while it arrived"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fake_queue(offer_msg(1, OFFER_FOLDER, 0, 0755, "tree"));
        fake_queue(offer_msg(2, OFFER_FOLDER, 0, 0755, "tree/empty"));
        for (int i = 0; i < 41; i++) queue_offered(3 + i, "tree/f" + std::to_string(i), pattern(30, (unsigned)i));
        ASSERT_TRUE(run_queue());
        c.meddle();
        size_t sent_before = fake.sent.size();
        fake_queue(batch_end_msg(43));
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(exists("tree"));
        EXPECT_TRUE(exists(".tree.korvel-part/f1"));
        std::vector<Answer> said = answers();
        ASSERT_EQ(said.size(), 44u);
        EXPECT_EQ(said.back().number, 1);
        EXPECT_EQ(said.back().verdict, ANSWER_REFUSE);
        EXPECT_STREQ(said.back().reason, c.reason);
        // The refusal, then the last file's acknowledgement: the sender still listens.
        ASSERT_EQ(fake.sent.size(), sent_before + 2);
        EXPECT_EQ(fake.sent[sent_before][0], MSG_ANSWER);
        EXPECT_EQ(fake.sent[sent_before + 1][0], MSG_ACK);
        EXPECT_NE(status_field().find("kept as"), std::string::npos) << status_field();
        EXPECT_TRUE(history_has(std::string("'tree' kept as '.tree.korvel-part': ") + c.reason));
    }
}

// A full disk refuses a single file but keeps its part, marked with its
// source, so that the file sent again continues from it. A small file
// system of its own (tmpfs, as root) fills for real.
TEST_F(Parts, AFullDiskKeepsASingleFilesPartForTheNextCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: mounting a small tmpfs needs root";
    ASSERT_EQ(mkdir("small", 0700), 0);
    if (mount("korvel-test", "small", "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "skipped: cannot mount a tmpfs here: " << strerror(errno);
    ASSERT_EQ(chdir("small"), 0);
    const Bytes data = pattern(1500000, 8);
    fake_queue(offer_msg(1, OFFER_FILE, (int64_t)data.size(), 0644, "big.bin"));
    queue_blocks(data, 0);
    fake_queue(check_msg(1, data));
    fake_queue(batch_end_msg(1));
    int ran = run_queue();
    struct stat part = {};
    int kept = lstat(".big.bin.korvel-part", &part) == 0;
    int fd = open(".big.bin.korvel-part", O_RDONLY);
    int marked = fd >= 0 && file_marked_source(fd, (int64_t)data.size(), MTIME, MTIME_NS);
    if (fd >= 0) close(fd);
    std::vector<Answer> first = answers();
    // Room again: the same file is offered once more.
    int grown = mount(nullptr, ".", "tmpfs", MS_REMOUNT, "size=4m") == 0;
    size_t sent_before = fake.sent.size();
    status_log.clear();
    fake_queue(offer_msg(1, OFFER_FILE, (int64_t)data.size(), 0644, "big.bin"));
    int ran_again = run_queue();
    Answer check = {};
    for (size_t i = sent_before; i < fake.sent.size(); i++)
        read_answer(fake.sent[i].data(), (int)fake.sent[i].size(), &check);
    int32_t from = check.from_block;
    size_t held = (size_t)from * BLOCK_SIZE;
    fake_queue(part_hash_msg(1, (int64_t)held, data));
    queue_blocks(data, (size_t)from);
    fake_queue(check_msg(1, Bytes(data.begin() + (long)held, data.end()), (int64_t)data.size()));
    fake_queue(batch_end_msg(1));
    ran_again = ran_again && run_queue();
    Bytes got;
    int whole = read_file("big.bin", &got) && got == data;
    std::string resumed;
    for (const std::string& s : status_log)
        if (s.find("Resuming 'big.bin' from byte") != std::string::npos) resumed = s;
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(umount("small"), 0);

    EXPECT_TRUE(ran);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first.back().verdict, ANSWER_REFUSE);
    EXPECT_STREQ(first.back().reason, strerror(ENOSPC));
    EXPECT_TRUE(kept) << "the part stays";
    EXPECT_TRUE(marked) << "marked with its source";
    EXPECT_GT(part.st_size, 500000);
    EXPECT_EQ(part.st_mode & 07777, 0600u);
    EXPECT_TRUE(grown);
    EXPECT_TRUE(ran_again);
    EXPECT_EQ(check.verdict, ANSWER_CHECK);
    EXPECT_EQ((int64_t)from, part.st_size / BLOCK_SIZE);
    EXPECT_FALSE(resumed.empty()) << "the copy continues from the part";
    EXPECT_TRUE(whole);
}

// The run ends while pieces of a file at the top are still queued to be
// written behind the station (the thread held until the station has ended
// the file): every block that came is in the part, in order, and nothing
// else, the part keeps its source's mark, and the same file sent again
// continues from it and arrives whole.
TEST_F(Parts, ABreakWithWritesQueuedKeepsThePartWholeForTheNextCopy) {
    const Bytes data = pattern(3000000, 9);
    // Blocks: whole pieces for every buffer but one, and a tail.
    const size_t came = ((BEHIND_BUFFERS - 1) * (size_t)BEHIND_BYTES + 100000) / BLOCK_SIZE;
    behind_held = 1;
    fake_queue(offer_msg(1, OFFER_FILE, (int64_t)data.size(), 0644, "f.bin"));
    queue_blocks(data, 0, came);
    int ran = run_queue();
    fake.lost = 1;  // the link goes once these are read
    int ended = loop_step() == 0;
    // The thread goes on only a while after the station began its end.
    std::thread release([] {
        usleep(200000);
        behind_held = 0;
    });
    receive_end();  // as the station's end of the run does
    release.join();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ended) << "the run ends";
    Bytes part;
    ASSERT_TRUE(read_file(".f.bin.korvel-part", &part));
    EXPECT_EQ(part.size(), came * BLOCK_SIZE);
    EXPECT_TRUE(part == Bytes(data.begin(), data.begin() + (long)(came * BLOCK_SIZE))) << "the part is the file's first bytes";
    int fd = open(".f.bin.korvel-part", O_RDONLY);
    EXPECT_TRUE(fd >= 0 && file_marked_source(fd, (int64_t)data.size(), MTIME, MTIME_NS));
    if (fd >= 0) close(fd);

    fake.lost = 0;
    size_t sent_before = fake.sent.size();
    fake_queue(offer_msg(1, OFFER_FILE, (int64_t)data.size(), 0644, "f.bin"));
    ASSERT_TRUE(run_queue());
    Answer check = {};
    for (size_t i = sent_before; i < fake.sent.size(); i++)
        read_answer(fake.sent[i].data(), (int)fake.sent[i].size(), &check);
    ASSERT_EQ(check.verdict, ANSWER_CHECK);
    ASSERT_EQ((size_t)check.from_block, came);
    size_t held = came * BLOCK_SIZE;
    fake_queue(part_hash_msg(1, (int64_t)held, data));
    queue_blocks(data, came);
    fake_queue(check_msg(1, Bytes(data.begin() + (long)held, data.end()), (int64_t)data.size()));
    fake_queue(batch_end_msg(1));
    ASSERT_TRUE(run_queue());
    Bytes got;
    EXPECT_TRUE(read_file("f.bin", &got) && got == data);
}

}  // namespace

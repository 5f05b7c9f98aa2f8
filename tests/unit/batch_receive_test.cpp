// Receiving a batch against the scripted host: the answer to each offer,
// folders that take their names only when whole, what is kept of each file,
// and offers that are refused with nothing of them created.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include "platform/write_behind.h"
#include "platform/writeback.h"
#include "protocol/check.h"
#include "protocol/paths.h"
#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

Bytes offer(int32_t number, int kind, int64_t size, int64_t mtime, int32_t mode, const std::string& path,
            const std::string& target = "") {
    Offer o = {};
    memcpy(o.target, target.data(), std::min(target.size(), sizeof o.target));
    o.target_len = (int32_t)target.size();
    o.number = number;
    o.kind = kind;
    o.size = size;
    o.mtime_s = mtime;
    o.mtime_ns = 250000000;
    o.mode = mode;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    uint8_t a[MSG_AREA_SIZE];
    int n = build_offer(a, &o);
    return Bytes(a, a + n);
}

// The sender's check after a file's last block: what it read, unchanged.
Bytes file_check(int32_t number, const Bytes& data, int64_t mtime, int64_t size_now = -1) {
    FileCheck c = {};
    c.number = number;
    c.size = size_now < 0 ? (int64_t)data.size() : size_now;
    c.mtime_s = mtime;
    c.mtime_ns = 250000000;
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), data.size());
    hash_now(HASH_SCRATCH, c.hash);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_file_check(a, &c));
}

Bytes batch_end(int32_t offers, int how) {
    uint8_t a[16];
    return Bytes(a, a + build_batch_end(a, offers, how));
}

struct Said {
    int32_t number;
    int verdict;
    std::string reason;
    int32_t kind;
};

class BatchReceive : public TransferTest {
protected:
    mode_t mask = 0;
    void SetUp() override {
        TransferTest::SetUp();
        mask = umask(022);
        umask(mask);
    }
    // The answers the station sent, in order.
    std::vector<Said> answers() {
        std::vector<Said> out;
        for (const Bytes& m : fake.sent) {
            Answer w;
            if (read_answer(m.data(), (int)m.size(), &w)) out.push_back(Said{w.number, w.verdict, w.reason, w.kind});
        }
        return out;
    }
    // The stops the station sent, in order.
    struct Stop {
        int32_t number;
        int side;
        std::string reason;
    };
    std::vector<Stop> stops_sent() {
        std::vector<Stop> out;
        for (const Bytes& m : fake.sent) {
            Stop st = {-1, -1, ""};
            char reason[REASON_BYTES + 2];
            if (read_stop(m.data(), (int)m.size(), &st.number, &st.side, reason, sizeof reason))
                out.push_back(Stop{st.number, st.side, reason});
        }
        return out;
    }
    // The counts of the folders updated that the station sent, in order.
    std::vector<Updated> updates_sent() {
        std::vector<Updated> out;
        for (const Bytes& m : fake.sent) {
            Updated u;
            if (read_updated(m.data(), (int)m.size(), &u)) out.push_back(u);
        }
        return out;
    }
    int acks() {
        int n = 0;
        for (const Bytes& m : fake.sent) n += m.size() == 2 && m[0] == MSG_ACK;
        return n;
    }
    void queue_offered_file(int32_t number, const std::string& path, const Bytes& data, int64_t mtime, int32_t mode) {
        fake_queue(offer(number, OFFER_FILE, (int64_t)data.size(), mtime, mode, path));
        for (size_t at = 0, b = 0; at < data.size(); at += BLOCK_SIZE, b++) {
            size_t n = std::min(data.size() - at, (size_t)BLOCK_SIZE);
            fake_queue(msg_block((int32_t)b, Bytes(data.begin() + (long)at, data.begin() + (long)(at + n))));
        }
        fake_queue(file_check(number, data, mtime));
    }
    // The queue run while a file may hold no more than `bytes`.
    int run_queue_within(rlim_t bytes) {
        rlimit old_limit;
        if (getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return 0;
        rlimit small = old_limit;
        small.rlim_cur = bytes;
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        int ran = setrlimit(RLIMIT_FSIZE, &small) == 0 && run_queue();
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);
        return ran;
    }
    static struct stat stat_of(const std::string& path) {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(BatchReceive, ATreeTakesItsNameOnlyWhenWholeWithTimesAndBitsKept) {
    const Bytes a = pattern(2500, 1), u = pattern(10, 2);
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0750, "tree"));
    fake_queue(offer(2, OFFER_FOLDER, 0, 1100000000, 0700, "tree/empty"));
    fake_queue(offer(3, OFFER_FOLDER, 0, 1200000000, 0755, "tree/sub"));
    queue_offered_file(4, "tree/sub/a.bin", a, 1300000000, 0640);
    queue_offered_file(5, "tree/zero", Bytes(), 1400000000, 06755);  // setuid and setgid never kept
    queue_offered_file(6, "tree/caf\xC3\xA9.txt", u, 1500000000, 0666);
    ASSERT_TRUE(run_queue());
    EXPECT_TRUE(exists(".tree.korvel-part/sub/a.bin"));
    EXPECT_FALSE(exists("tree")) << "the folder has its real name only once whole";
    fake_queue(batch_end(6, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());

    EXPECT_FALSE(exists(".tree.korvel-part"));
    Bytes got;
    ASSERT_TRUE(read_file("tree/sub/a.bin", &got));
    EXPECT_EQ(got, a);
    ASSERT_TRUE(read_file("tree/caf\xC3\xA9.txt", &got));
    EXPECT_EQ(got, u);
    ASSERT_TRUE(read_file("tree/zero", &got));
    EXPECT_TRUE(got.empty());
    struct Kept {
        const char* path;
        mode_t mode;
        time_t mtime;
        int dir;
    } kept[] = {
        {"tree", 0750, 1000000000, 1},         {"tree/empty", 0700, 1100000000, 1},
        {"tree/sub", 0755, 1200000000, 1},     {"tree/sub/a.bin", 0640, 1300000000, 0},
        {"tree/zero", 0755, 1400000000, 0},    {"tree/caf\xC3\xA9.txt", 0666, 1500000000, 0},
    };
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.path);
        struct stat st = stat_of(k.path);
        EXPECT_EQ(S_ISDIR(st.st_mode) ? 1 : 0, k.dir);
        EXPECT_EQ(st.st_mode & 07777, k.mode & ~mask);
        EXPECT_EQ(st.st_mtim.tv_sec, k.mtime);
        EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    }
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 6u);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(said[(size_t)i].number, i + 1);
        EXPECT_EQ(said[(size_t)i].verdict, ANSWER_TAKE);
    }
    EXPECT_EQ(acks(), 3 + 1);
    EXPECT_TRUE(listed("tree"));
}

// A name already there that is not a folder refuses the folder at its
// offer: nothing of it is created, what is in it is answered without a line
// of its own, and the batch goes on with the next entry.
TEST_F(BatchReceive, ATakenNameRefusesTheFolderWhole) {
    write_file("tree", pattern(5));
    const Bytes a = pattern(1500), b = pattern(7, 3);
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/a.bin", a, 1000000000, 0644);
    queue_offered_file(3, "next.txt", b, 1000000000, 0644);
    fake_queue(batch_end(3, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[0].reason, "'tree' here is not a folder");
    EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[2].verdict, ANSWER_TAKE);
    EXPECT_EQ(acks(), 2 + 1) << "the blocks on their way are acknowledged and dropped";
    EXPECT_EQ(dir_names(), (std::vector<std::string>{"next.txt", "tree"}));
    Bytes got;
    ASSERT_TRUE(read_file("tree", &got));
    EXPECT_EQ(got, pattern(5));
}

// ---- a folder sent again updates the copy here -----------------------------

const int UPDATE_PEER = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_UPDATE;

// The temporary names left anywhere beneath `path`.
std::vector<std::string> temp_names_beneath(const std::string& path) {
    std::vector<std::string> found;
    std::vector<std::string> dirs = {path};
    while (!dirs.empty()) {
        std::string d = dirs.back();
        dirs.pop_back();
        int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        std::vector<std::string> names;
        if (fd < 0) continue;
        dir_list_fd(fd, &names);
        close(fd);
        for (const std::string& n : names) {
            if (n.find(PART_MARK) != std::string::npos) found.push_back(d + "/" + n);
            struct stat st;
            if (lstat((d + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(d + "/" + n);
        }
    }
    return found;
}

// Only a real folder of the name, of this user's own, is updated, and only
// for a sender that hashes what a check names: a link or a file of the name
// refuses the folder with its reason, and nothing is written through a link.
TEST_F(BatchReceive, OnlyAFolderOfTheNameIsUpdated) {
    struct Case {
        const char* what;
        int speaks;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a link to a folder", UPDATE_PEER, [] { ASSERT_EQ(symlink("elsewhere", "tree"), 0); },
         "'tree' here is a symbolic link"},
        {"a file", UPDATE_PEER, [] { write_file("tree", pattern(5)); }, "'tree' here is not a folder"},
        {"a folder, the sender checking nothing", SPEAKS_OFFERS | SPEAKS_KINDS, [] { ASSERT_EQ(mkdir("tree", 0755), 0); },
         "'tree' is already here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        peer_speaks = c.speaks;
        ASSERT_EQ(mkdir("elsewhere", 0755), 0);
        c.make();
        fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
        queue_offered_file(2, "tree/a.txt", pattern(1500), 1000000000, 0644);
        fake_queue(batch_end(2, BATCH_WHOLE));
        ASSERT_TRUE(run_queue());
        std::vector<Said> said = answers();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[0].verdict, ANSWER_REFUSE);
        EXPECT_EQ(said[0].reason, c.reason);
        EXPECT_EQ(said[0].kind, REFUSE_TAKEN);
        EXPECT_EQ(said[1].kind, REFUSE_FOLDER);
        EXPECT_FALSE(exists("elsewhere/a.txt"));
        EXPECT_FALSE(exists("tree/a.txt"));
    }
    peer_speaks = 0;
}

// Inside a folder updated, every entry the receiver's tree has in another
// kind or as a link is refused with its reason and never followed, a
// write-protected file is refused as a single file's is, hostile paths are
// refused by name, and what is new still arrives, under its temporary name
// until it takes its own.
TEST_F(BatchReceive, AnUpdateRefusesWhatItMayNotReplaceAndFollowsNoLink) {
    peer_speaks = UPDATE_PEER;
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    write_file("elsewhere/target.txt", pattern(9, 1));
    ASSERT_EQ(mkdir("tree", 0755), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), "tree/lnk"), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), "tree/lnk2"), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere/target.txt").c_str(), "tree/lnkf"), 0);
    write_file("tree/plain", pattern(7, 2));
    ASSERT_EQ(mkdir("tree/sub", 0755), 0);
    write_file("tree/ro.txt", pattern(11, 3));
    ASSERT_EQ(chmod("tree/ro.txt", 0444), 0);
    const Bytes data = pattern(2500, 4), fresh = pattern(1200, 5);
    struct Row {
        const char* path;
        int folder;
        int verdict;
        std::string reason;
        int kind;
    } rows[] = {
        {"tree", 1, ANSWER_CONTINUE, "", REFUSE_UNSAID},
        {"tree/lnk", 1, ANSWER_REFUSE, "a symbolic link is in its place", REFUSE_TAKEN},
        {"tree/lnk/x.txt", 0, ANSWER_REFUSE, "its folder was refused", REFUSE_FOLDER},
        {"tree/lnk2/y.txt", 0, ANSWER_REFUSE, "a symbolic link is on its way", REFUSE_TAKEN},
        {"tree/lnk2/d", 1, ANSWER_REFUSE, "a symbolic link is on its way", REFUSE_TAKEN},
        {"tree/lnkf", 0, ANSWER_REFUSE, "Is a symbolic link", REFUSE_TAKEN},
        {"tree/plain", 1, ANSWER_REFUSE, "a file is in its place, not a folder", REFUSE_TAKEN},
        {"tree/sub", 0, ANSWER_REFUSE, strerror(EISDIR), REFUSE_TAKEN},
        {"tree/ro.txt", 0, ANSWER_REFUSE, strerror(EACCES), REFUSE_TAKEN},
        {"tree/../up.txt", 0, ANSWER_REFUSE, paths_check_text(PATH_DOT_PART), REFUSE_NAME},
        {"tree/sub/../../up2.txt", 0, ANSWER_REFUSE, paths_check_text(PATH_DOT_PART), REFUSE_NAME},
        {"tree/new", 1, ANSWER_TAKE, "", REFUSE_UNSAID},
        {"tree/new/n.txt", 0, ANSWER_TAKE, "", REFUSE_UNSAID},
    };
    int32_t number = 1;
    for (const Row& r : rows) {
        if (r.folder) fake_queue(offer(number++, OFFER_FOLDER, 0, 1100000000, 0750, r.path));
        else queue_offered_file(number++, r.path, strcmp(r.path, "tree/new/n.txt") == 0 ? fresh : data, 1000000000, 0644);
    }
    fake_queue(batch_end(number - 1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < said.size(); i++) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(said[i].number, (int32_t)i + 1);
        EXPECT_EQ(said[i].verdict, rows[i].verdict);
        EXPECT_EQ(said[i].reason, rows[i].reason);
        EXPECT_EQ(said[i].kind, rows[i].kind);
    }
    // Nothing went through a link, nothing here was replaced or deleted.
    std::vector<std::string> names;
    int fd = open("elsewhere", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(dir_list_fd(fd, &names));
    close(fd);
    EXPECT_EQ(names, std::vector<std::string>{"target.txt"});
    Bytes got;
    ASSERT_TRUE(read_file("elsewhere/target.txt", &got));
    EXPECT_EQ(got, pattern(9, 1));
    ASSERT_TRUE(read_file("tree/plain", &got));
    EXPECT_EQ(got, pattern(7, 2));
    ASSERT_TRUE(read_file("tree/ro.txt", &got));
    EXPECT_EQ(got, pattern(11, 3));
    EXPECT_FALSE(exists("tree/ro.txt~"));
    EXPECT_FALSE(exists("up.txt"));
    EXPECT_FALSE(exists("../up.txt"));
    EXPECT_FALSE(exists("up2.txt"));
    // What is new arrived, its folder with the sender's bits and time.
    ASSERT_TRUE(read_file("tree/new/n.txt", &got));
    EXPECT_EQ(got, fresh);
    EXPECT_EQ(stat_of("tree/new").st_mode & 07777, 0750 & ~mask);
    EXPECT_EQ(stat_of("tree/new").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(temp_names_beneath("tree"), std::vector<std::string>{});
    EXPECT_EQ(temp_names_beneath("."), std::vector<std::string>{});
    peer_speaks = 0;
}

// Sent again, a folder here is updated: a new file arrives, one of another
// size replaces the old (kept as NAME~), one of the same size and time is
// checked by the sender's hash and skipped when equal, the receiver's own
// file stays, and the line and the sender both hear the counts.
TEST_F(BatchReceive, AnUpdateCountsWhatWasNewReplacedAndTheSame) {
    peer_speaks = UPDATE_PEER;
    const Bytes same = pattern(3000, 1), old = pattern(40, 2), changed = pattern(60, 3), fresh = pattern(70, 4);
    ASSERT_EQ(mkdir("docs", 0755), 0);
    write_file("docs/same.bin", same);
    struct timespec t[2] = {{0, UTIME_OMIT}, {1000000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, "docs/same.bin", t, 0), 0);
    write_file("docs/changed.txt", old);
    write_file("docs/mine.txt", pattern(5, 5));
    ino_t same_inode = stat_of("docs/same.bin").st_ino;
    fake_queue(offer(1, OFFER_FOLDER, 0, 1200000000, 0755, "docs"));
    fake_queue(offer(2, OFFER_FILE, (int64_t)same.size(), 1000000000, 0644, "docs/same.bin"));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].verdict, ANSWER_CONTINUE);
    EXPECT_EQ(said[1].verdict, ANSWER_CHECK);
    uint8_t h[HASH_BYTES], a[MSG_AREA_SIZE];
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, same.data(), same.size());
    hash_now(HASH_SCRATCH, h);
    fake_queue(Bytes(a, a + build_part_hash(a, 2, (int64_t)same.size(), h)));
    ASSERT_TRUE(run_queue());
    queue_offered_file(3, "docs/changed.txt", changed, 1000000000, 0644);
    queue_offered_file(4, "docs/fresh.txt", fresh, 1000000000, 0644);
    fake_queue(batch_end(4, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    said = answers();
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said[2].verdict, ANSWER_TAKE);
    EXPECT_EQ(said[3].verdict, ANSWER_TAKE);
    Bytes got;
    ASSERT_TRUE(read_file("docs/changed.txt", &got));
    EXPECT_EQ(got, changed);
    ASSERT_TRUE(read_file("docs/changed.txt~", &got));
    EXPECT_EQ(got, old);
    ASSERT_TRUE(read_file("docs/fresh.txt", &got));
    EXPECT_EQ(got, fresh);
    ASSERT_TRUE(read_file("docs/mine.txt", &got));
    EXPECT_EQ(got, pattern(5, 5));
    EXPECT_EQ(stat_of("docs/same.bin").st_ino, same_inode) << "the file found the same is not written again";
    EXPECT_EQ(stat_of("docs").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(temp_names_beneath("docs"), std::vector<std::string>{});
    EXPECT_EQ(status_bar(), "Updated 'docs': 1 new, 1 replaced (old kept as NAME~), 1 the same");
    std::vector<Updated> updates = updates_sent();
    EXPECT_EQ(updates.size(), 1u);
    for (const Updated& u : updates) {
        EXPECT_EQ(u.number, 1);
        EXPECT_EQ(u.news, 1);
        EXPECT_EQ(u.replaced, 1);
        EXPECT_EQ(u.same, 1);
    }
    peer_speaks = 0;
}

// A probe: a file's offer with the sender's hash of `data` and no bytes.
Bytes probe(int32_t number, const std::string& path, const Bytes& data, int64_t mtime) {
    Offer o = {};
    o.number = number;
    o.kind = OFFER_PROBE;
    o.size = (int64_t)data.size();
    o.mtime_s = mtime;
    o.mtime_ns = 250000000;
    o.mode = 0644;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), data.size());
    hash_now(HASH_SCRATCH, o.hash);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_offer(a, &o));
}

void set_time(const std::string& path, int64_t s) {
    struct timespec t[2] = {{0, UTIME_OMIT}, {(time_t)s, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each probe of a folder updated is answered at once: skip when the file
// here is the one hashed (the same size, time and bytes), take when it is
// not, refused where nothing may land or the probe has no place; the files
// skipped count as the same, nothing here changes, and nothing is looked
// at through a link.
TEST_F(BatchReceive, AProbeIsAnsweredSameWantedOrRefused) {
    peer_speaks = UPDATE_PEER | SPEAKS_PROBE;
    const int64_t T = 1000000000;
    const Bytes kept = pattern(3000, 1);
    ASSERT_EQ(mkdir("docs", 0755), 0);
    ASSERT_EQ(mkdir("docs/dir", 0755), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    for (const char* f : {"docs/same.bin", "docs/dir/same.bin", "docs/later.bin", "elsewhere/same.bin"}) {
        write_file(f, kept);
        set_time(f, T);
    }
    set_time("docs/later.bin", T + 1);
    write_file("docs/other.bin", pattern(3000, 2));
    set_time("docs/other.bin", T);
    write_file("docs/empty", Bytes());
    set_time("docs/empty", T);
    ASSERT_EQ(symlink("same.bin", "docs/link.bin"), 0);
    ASSERT_EQ(symlink("../elsewhere", "docs/through"), 0);
    ASSERT_EQ(mkfifo("docs/fifo", 0600), 0);
    set_time("docs/link.bin", T);
    ino_t inode = stat_of("docs/same.bin").st_ino;
    struct Case {
        std::string path;
        Bytes data;
        int verdict;
        int32_t kind;  // a refusal's
    } cases[] = {
        {"docs/same.bin", kept, ANSWER_SKIP, 0},
        {"docs/dir/same.bin", kept, ANSWER_SKIP, 0},
        {"docs/other.bin", kept, ANSWER_TAKE, 0},      // the same size and time, other bytes
        {"docs/later.bin", kept, ANSWER_TAKE, 0},      // another time
        {"docs/new.bin", kept, ANSWER_TAKE, 0},        // not here
        {"docs/empty", Bytes(), ANSWER_TAKE, 0},       // an empty file is never the same by its hash
        {"docs/link.bin", kept, ANSWER_REFUSE, REFUSE_TAKEN},
        {"docs/through/same.bin", kept, ANSWER_REFUSE, REFUSE_TAKEN},
        {"docs/dir", Bytes(), ANSWER_REFUSE, REFUSE_TAKEN},  // a hash for a folder
        {"docs/fifo", kept, ANSWER_REFUSE, REFUSE_TAKEN},    // never opened
        {"docs/../same.bin", kept, ANSWER_REFUSE, REFUSE_NAME},
        {"same.bin", kept, ANSWER_REFUSE, REFUSE_NAME},      // a probe at the top
        {"docs/big.bin", pattern(1000000), ANSWER_REFUSE, REFUSE_OTHER},
    };
    fake_queue(offer(1, OFFER_FOLDER, 0, 1200000000, 0755, "docs"));
    int32_t number = 2;
    for (const Case& c : cases) fake_queue(probe(number++, c.path, c.data, T));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 1 + sizeof cases / sizeof cases[0]);
    EXPECT_EQ(said[0].verdict, ANSWER_CONTINUE);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(said[i + 1].number, (int32_t)i + 2);
        EXPECT_EQ(said[i + 1].verdict, cases[i].verdict);
        EXPECT_EQ(said[i + 1].kind, cases[i].kind);
    }
    fake_queue(batch_end(number - 1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(stat_of("docs/same.bin").st_ino, inode);
    EXPECT_FALSE(exists("docs/new.bin")) << "a probe brings no bytes";
    EXPECT_EQ(temp_names_beneath("docs"), std::vector<std::string>{});
    std::vector<Updated> updates = updates_sent();
    EXPECT_EQ(updates.size(), 1u);
    for (const Updated& u : updates) {
        EXPECT_EQ(u.same, 2);
        EXPECT_EQ(u.news + u.replaced, 0);
    }
    peer_speaks = 0;
}

// A probe is answered only inside a folder updated or taken up, and only
// from a peer that said it sends them: into a new folder, or from a peer
// whose hello lacks the bit, it is refused, and nothing is looked at.
TEST_F(BatchReceive, AProbeOutOfPlaceIsRefused) {
    const int64_t T = 1000000000;
    const Bytes kept = pattern(3000, 1);
    struct Case {
        const char* what;
        int speaks;
        int there;  // the folder is here already
    } cases[] = {
        {"a new folder", UPDATE_PEER | SPEAKS_PROBE, 0},
        {"a peer without the bit", UPDATE_PEER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        peer_speaks = c.speaks;
        if (c.there) {
            ASSERT_EQ(mkdir("docs", 0755), 0);
            write_file("docs/same.bin", kept);
            set_time("docs/same.bin", T);
        }
        fake_queue(offer(1, OFFER_FOLDER, 0, 1200000000, 0755, "docs"));
        fake_queue(probe(2, "docs/same.bin", kept, T));
        fake_queue(batch_end(2, BATCH_WHOLE));
        ASSERT_TRUE(run_queue());
        std::vector<Said> said = answers();
        ASSERT_GE(said.size(), 2u);
        EXPECT_EQ(said[1].number, 2);
        EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
        EXPECT_EQ(said[1].kind, REFUSE_OTHER);
    }
    peer_speaks = 0;
}

// Every offer that breaks a rule of names is refused with its reason, its
// blocks dropped, and nothing is created here or above.
TEST_F(BatchReceive, HostileOffersAreRefusedWithTheirReason) {
    const std::string names[] = {"../up.txt", ".profile", "a\x1b[2J", "/etc/x", "a\xC2\x9b" "b", "dir\\..\\x"};
    int32_t number = 1;
    for (const std::string& n : names) queue_offered_file(number++, n, pattern(20), 1000000000, 0644);
    fake_queue(batch_end(number - 1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), sizeof names / sizeof names[0]);
    for (size_t i = 0; i < said.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(said[i].verdict, ANSWER_REFUSE);
        EXPECT_EQ(said[i].reason, paths_check_text(paths_check(names[i].c_str(), 1, 0)));
    }
    EXPECT_TRUE(dir_names().empty());
    EXPECT_FALSE(exists("../up.txt"));
}

// A link put into the arriving folder is never followed.
TEST_F(BatchReceive, NothingIsWrittenThroughALinkInTheArrivingFolder) {
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), ".tree.korvel-part/evil"), 0);
    queue_offered_file(2, "tree/evil/x.txt", pattern(30), 1000000000, 0644);
    fake_queue(offer(3, OFFER_FOLDER, 0, 1000000000, 0755, "tree/evil/d"));
    fake_queue(batch_end(3, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[1].reason, "a symbolic link is on its way");
    EXPECT_EQ(said[2].verdict, ANSWER_REFUSE);
    EXPECT_FALSE(exists("elsewhere/x.txt"));
    EXPECT_FALSE(exists("elsewhere/d"));
    EXPECT_FALSE(exists("tree")) << "a folder not received whole keeps its temporary name";
    EXPECT_TRUE(exists(".tree.korvel-part"));
}

// A file at the top of a batch keeps the rules of a single file: the file
// it replaces is kept as NAME~; it keeps the sender's time.
TEST_F(BatchReceive, AFileAtTheTopKeepsTheSingleFileRules) {
    write_file("f.txt", pattern(3, 9));
    const Bytes data = pattern(1200);
    queue_offered_file(1, "f.txt", data, 1234567890, 0600);
    fake_queue(batch_end(1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    Bytes got;
    ASSERT_TRUE(read_file("f.txt", &got));
    EXPECT_EQ(got, data);
    ASSERT_TRUE(read_file("f.txt~", &got));
    EXPECT_EQ(got, pattern(3, 9));
    EXPECT_EQ(stat_of("f.txt").st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(answers().size(), 1u);
}

// A size past what a header holds is shown with the seed's text; the
// sender's stop leaves what arrived under the temporary name.
TEST_F(BatchReceive, AStopLeavesTheTemporaryNameAndSaysSo) {
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "big"));
    fake_queue(offer(2, OFFER_FILE, 3000000000LL, 1000000000, 0644, "big/disk.img"));
    fake_queue(msg_block(0, pattern(1000)));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(status_field(), "Recieving 'big/disk.img' (3000000000 bytes)...");
    uint8_t a[64];
    fake_queue(Bytes(a, a + build_stop(a, 0, STOP_BY_SENDER, "stopped")));
    ASSERT_TRUE(run_queue());
    EXPECT_FALSE(exists("big"));
    EXPECT_EQ(stat_of(".big.korvel-part/disk.img").st_size, 1000);
    EXPECT_NE(status_bar().find("the other station stopped the batch"), std::string::npos) << status_bar() << "|" << status_log.back();
    // The next batch begins afresh beside what the first left.
    queue_offered_file(1, "small.txt", pattern(4), 1000000000, 0644);
    fake_queue(batch_end(1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    EXPECT_TRUE(exists("small.txt"));
}

// A write that fails part way through a file (here a file-size limit, as a
// full disk would) is answered at once, before the file's end, so that the
// sender stops it; the rest on its way is acknowledged and dropped, and the
// folder keeps its temporary name.
TEST_F(BatchReceive, AWriteErrorIsAnsweredAtOnce) {
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 1500;
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/big.bin", pattern(70000), 1000000000, 0644);
    fake_queue(batch_end(2, BATCH_WHOLE));
    int refused_before_end = -1;
    fake.on_send = [&](const Bytes& m) {
        Answer w;
        if (refused_before_end < 0 && read_answer(m.data(), (int)m.size(), &w) && w.verdict == ANSWER_REFUSE)
            refused_before_end = (int)fake.incoming.size() > 1;
    };
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int ran = run_queue();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    fake.on_send = nullptr;
    ASSERT_TRUE(ran);
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[1].verdict, ANSWER_TAKE);
    EXPECT_EQ(said[2].number, 2);
    EXPECT_EQ(said[2].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[2].reason, strerror(EFBIG));
    EXPECT_EQ(refused_before_end, 1) << "answered while blocks of the file were still to come";
    EXPECT_EQ(acks(), 70);
    EXPECT_FALSE(exists("tree"));
    EXPECT_TRUE(exists(".tree.korvel-part"));
}

// The same for a write that fails on the thread that writes behind the
// station, past the first pieces of a larger file: the answer goes at the
// block after the thread met it, long before the file's end, with its reason.
TEST_F(BatchReceive, AWriteThatFailsBehindTheStationIsAnsweredAtOnce) {
    const size_t size = 4000000, limit = 3 * BEHIND_BYTES / 2;
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/big.bin", pattern(size), 1000000000, 0644);
    fake_queue(batch_end(2, BATCH_WHOLE));
    size_t left_at_refusal = 0;
    fake.on_send = [&](const Bytes& m) {
        Answer w;
        if (!left_at_refusal && read_answer(m.data(), (int)m.size(), &w) && w.verdict == ANSWER_REFUSE)
            left_at_refusal = fake.incoming.size();
    };
    int ran = run_queue_within(limit);
    fake.on_send = nullptr;
    ASSERT_TRUE(ran);
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[2].number, 2);
    EXPECT_EQ(said[2].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[2].reason, strerror(EFBIG));
    // Blocks still to come then: all but what the thread's queue held past the limit.
    size_t held = (BEHIND_BUFFERS + 2) * (size_t)BEHIND_BYTES;
    EXPECT_GT(left_at_refusal, (size - limit - held) / BLOCK_SIZE) << "answered while most of the file was still to come";
    EXPECT_EQ(acks(), (int)(size / BLOCK_SIZE));
    EXPECT_FALSE(exists("tree"));
    EXPECT_TRUE(exists(".tree.korvel-part"));
}

// Toward a sender that waits for the batch's last word, a folder's small new
// files are written, stamped and closed behind the station while the next
// ones arrive: more of them than the writer holds buffers, beside a file it
// must still write itself (one that denies its owner writing, one larger than
// a buffer, an empty one). Each lands whole with its bits and time, the
// folder takes its name only after all of them, and no descriptor is left.
TEST_F(BatchReceive, SmallFilesOfAFolderAreWrittenBehindTheStationWhole) {
    peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
    auto open_descriptors = [] {
        writeback_settle();  // the thread that syncs beside the station holds descriptors of its own a while
        DIR* d = opendir("/proc/self/fd");
        int n = 0;
        while (d && readdir(d)) n++;
        if (d) closedir(d);
        return n;
    };
    int fds_before = open_descriptors();
    struct File {
        std::string path;
        Bytes data;
        int32_t mode;
    };
    std::vector<File> files;
    for (int i = 0; i < 3 * BEHIND_BUFFERS; i++)
        files.push_back({"tree/f" + std::to_string(i), pattern((size_t)(1 + i * 997), (unsigned)i), i % 2 ? 0640 : 0755});
    files.push_back({"tree/read-only", pattern(3000, 40), 0444});
    files.push_back({"tree/large", pattern(BEHIND_BYTES + 5000, 41), 0600});
    files.push_back({"tree/empty", Bytes(), 0644});
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    int32_t number = 2;
    for (const File& f : files) {
        queue_offered_file(number, f.path, f.data, 1200000000 + number, f.mode);
        number++;
    }
    fake_queue(batch_end(number - 1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    peer_speaks = 0;
    EXPECT_FALSE(exists(".tree.korvel-part"));
    number = 2;
    for (const File& f : files) {
        SCOPED_TRACE(f.path);
        Bytes got;
        ASSERT_TRUE(read_file(f.path, &got));
        EXPECT_TRUE(got == f.data);
        struct stat st = stat_of(f.path);
        EXPECT_EQ(st.st_mode & 07777, (mode_t)f.mode & ~mask);
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000 + number++);
        EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    }
    for (const Said& a : answers()) EXPECT_EQ(a.verdict, ANSWER_TAKE) << a.number << " " << a.reason;
    int32_t done = -1;
    ASSERT_TRUE(read_batch_done(fake.sent.back().data(), (int)fake.sent.back().size(), &done));
    EXPECT_EQ(done, (int32_t)files.size());
    EXPECT_EQ(open_descriptors(), fds_before) << "every file written behind the station was closed";
}

// A small file that fails as it is written behind the station (here past a
// file-size limit, as a full disk would) is never lost among the later ones:
// the batch stops with that failure's reason, as on any failed write, at a
// later file or at the folder's end (whichever first finds it), and the
// folder keeps its temporary name; what was written of it stays.
TEST_F(BatchReceive, ASmallFileThatFailsBehindTheStationKeepsTheFolder) {
    peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/small.txt", pattern(1000, 1), 1000000000, 0644);
    queue_offered_file(3, "tree/too-big.bin", pattern(3000, 2), 1000000000, 0644);
    queue_offered_file(4, "tree/after.txt", pattern(500, 3), 1000000000, 0644);
    fake_queue(batch_end(4, BATCH_WHOLE));
    int ran = run_queue_within(1500);
    peer_speaks = 0;
    ASSERT_TRUE(ran);
    int refused = 0;
    for (const Said& a : answers())
        if (a.verdict == ANSWER_REFUSE) {
            refused++;
            EXPECT_EQ(a.reason, strerror(EFBIG)) << a.number;
            EXPECT_TRUE(a.number == 1 || a.number == 4) << a.number;
        }
    EXPECT_EQ(refused, 1);
    std::vector<Stop> stops = stops_sent();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].side, STOP_BY_RECEIVER);
    EXPECT_EQ(stops[0].reason, strerror(EFBIG));
    EXPECT_EQ(status_bar(), std::string("The batch stopped: ") + strerror(EFBIG));
    EXPECT_FALSE(exists("tree"));
    Bytes got;
    ASSERT_TRUE(read_file(".tree.korvel-part/small.txt", &got));
    EXPECT_TRUE(got == pattern(1000, 1));
    EXPECT_EQ(behind_last_failure(), 0) << "said once, with its batch";
}

// Each refusal says what it is, so that the sender can act on that rather
// than on the words: the last refusal of each batch names its offer and kind.
TEST_F(BatchReceive, EachRefusalSaysItsKind) {
    const Bytes a = pattern(2500, 1), b = pattern(40, 2);
    struct Case {
        const char* what;
        std::function<void()> before;  // offers and all: the batch's end follows `meddle`
        std::function<void()> meddle;
        int32_t number, kind;
    } cases[] = {
        {"a name already here",
         [&] {
             write_file("tree", b);
             fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
         },
         nullptr, 1, REFUSE_TAKEN},
        {"what is in a folder refused",
         [&] {
             write_file("tree", b);
             fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
             queue_offered_file(2, "tree/a.bin", a, 1000000000, 0644);
         },
         nullptr, 2, REFUSE_FOLDER},
        {"a hidden name", [&] { queue_offered_file(1, ".profile", b, 1000000000, 0644); }, nullptr, 1, REFUSE_NAME},
        {"a path outside the folder received",
         [&] {
             fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
             queue_offered_file(2, "other/a.bin", b, 1000000000, 0644);
         },
         nullptr, 2, REFUSE_NAME},
        {"its whole-file check failed",
         [&] {
             fake_queue(offer(1, OFFER_FILE, (int64_t)b.size(), 1000000000, 0644, "f.bin"));
             fake_queue(msg_block(0, b));
             fake_queue(file_check(1, pattern(40, 5), 1000000000));
         },
         nullptr, 1, REFUSE_CHECK},
        {"it changed while it was sent",
         [&] {
             fake_queue(offer(1, OFFER_FILE, (int64_t)b.size(), 1000000000, 0644, "f.bin"));
             fake_queue(msg_block(0, b));
             fake_queue(file_check(1, b, 1000000001));
         },
         nullptr, 1, REFUSE_CHANGED},
        {"a file went missing from the folder",
         [&] {
             fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
             queue_offered_file(2, "tree/a.bin", a, 1000000000, 0644);
         },
         [] { ASSERT_EQ(unlink(".tree.korvel-part/a.bin"), 0); }, 1, REFUSE_MISSING},
        {"the temporary name names another folder",
         [&] {
             fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
             queue_offered_file(2, "tree/a.bin", a, 1000000000, 0644);
         },
         [] {
             ASSERT_EQ(rename(".tree.korvel-part", "moved"), 0);
             ASSERT_EQ(mkdir(".tree.korvel-part", 0700), 0);
         },
         1, REFUSE_KEPT},
        {"a file in the way inside the folder",
         [&] {
             fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
             queue_offered_file(2, "tree/a.bin", a, 1000000000, 0644);
             fake_queue(offer(3, OFFER_FOLDER, 0, 1000000000, 0755, "tree/a.bin"));
         },
         nullptr, 3, REFUSE_TAKEN},
    };
    // A peer that never said it reads kinds gets none: it would take one for
    // a malformed answer.
    for (int kinds = 1; kinds >= 0; kinds--) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            TearDown();
            SetUp();
            peer_speaks = kinds ? peer_speaks | SPEAKS_KINDS : peer_speaks & ~SPEAKS_KINDS;
            c.before();
            ASSERT_TRUE(run_queue());
            if (c.meddle) c.meddle();
            fake_queue(batch_end(9, BATCH_WHOLE));
            ASSERT_TRUE(run_queue());
            std::vector<Said> said = answers();
            ASSERT_FALSE(said.empty());
            EXPECT_EQ(said.back().number, c.number);
            EXPECT_EQ(said.back().verdict, ANSWER_REFUSE);
            EXPECT_EQ(said.back().kind, kinds ? c.kind : REFUSE_UNSAID) << said.back().reason;
        }
    }
}

// A write that fails (a file-size limit here, as a full disk would) is the
// disk's refusal.
TEST_F(BatchReceive, AFailedWriteIsTheDisksRefusal) {
    peer_speaks |= SPEAKS_KINDS;
    queue_offered_file(1, "big.bin", pattern(5000), 1000000000, 0644);
    fake_queue(batch_end(1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue_within(1500));
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[1].reason, strerror(EFBIG));
    EXPECT_EQ(said[1].kind, REFUSE_DISK);
}

// A header's file starts from nothing of the file before it: after a large
// offered file broken off while it carried its source's mark, a header whose
// write fails is refused and its temporary file goes, as a header's always
// does, rather than being kept as a part to continue.
TEST_F(BatchReceive, AHeaderAfterABrokenOfferKeepsNothingOfIt) {
    const Bytes big = pattern(1000000, 1), small = pattern(200000, 2);
    fake_queue(offer(1, OFFER_FILE, (int64_t)big.size(), 1000000000, 0644, "big.bin"));
    for (int32_t b = 0; b < 10; b++)
        fake_queue(msg_block(b, Bytes(big.begin() + (long)b * BLOCK_SIZE, big.begin() + (long)(b + 1) * BLOCK_SIZE)));
    ASSERT_TRUE(run_queue());
    fake_queue(msg_header((int32_t)small.size(), "h.bin"));
    for (size_t at = 0, b = 0; at < small.size(); at += BLOCK_SIZE, b++)
        fake_queue(msg_block((int32_t)b, Bytes(small.begin() + (long)at, small.begin() + (long)(at + BLOCK_SIZE))));
    ASSERT_TRUE(run_queue_within(100000));
    EXPECT_FALSE(exists("h.bin"));
    EXPECT_FALSE(exists(".h.bin.korvel-part")) << "a header's file is never kept to be continued";
}

Bytes totals(int32_t files, int64_t bytes) {
    uint8_t a[16];
    return Bytes(a, a + build_batch_totals(a, files, bytes));
}

// The batch's line in the receiver's companion panel ("" when none shows).
std::string batch_in_line() {
    std::vector<PanelLine> lines;
    companion_lines(200, 40, &lines, nullptr);
    for (const PanelLine& l : lines)
        if (l.text.find("\u2190 batch ") != std::string::npos) return l.text.substr(l.text.find("\u2190 batch "));
    return "";
}

// The sender's totals let the receiver's panel show the batch as the
// sender's does, bytes counted block by block; totals that are missing,
// not 0 or more, or fewer than what arrives leave it showing what came so far.
TEST_F(BatchReceive, ThePanelShowsTheSendersTotalsWhileTheyHold) {
    struct Case {
        const char* what;
        Bytes said;  // empty: no totals
        const char* shows;
    } cases[] = {
        {"the totals", totals(2, 3500), "\u2190 batch 0 of 2 files, 2,000 of 3,500 bytes, "},
        {"no totals", Bytes(), "\u2190 batch 0 files, 2,000 bytes in, "},
        {"fewer bytes than arrive", totals(2, 1500), "\u2190 batch 0 files, 2,000 bytes in, "},
        {"a negative count", totals(-2, 3500), "\u2190 batch 0 files, 2,000 bytes in, "},
    };
    int32_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.said.empty()) fake_queue(c.said);
        std::string name = "f" + std::to_string(number) + ".bin";
        fake_queue(offer(number, OFFER_FILE, 2500, 1000000000, 0644, name));
        fake_queue(msg_block(0, pattern(1000)));
        fake_queue(msg_block(1, pattern(1000)));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(batch_in_line().rfind(c.shows, 0), 0u) << batch_in_line();
        fake_queue(msg_block(2, pattern(500)));
        fake_queue(batch_end(number, BATCH_WHOLE));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(batch_in_line(), "") << "the line goes with the batch";
        number++;
    }
    // A file done of fewer files than that is not a count to show either.
    fake_queue(totals(0, 100000));
    queue_offered_file(1, "g.bin", pattern(10), 1000000000, 0644);
    queue_offered_file(2, "h.bin", pattern(1000), 1000000000, 0644);
    fake_queue(offer(3, OFFER_FILE, 5000, 1000000000, 0644, "i.bin"));
    fake_queue(msg_block(0, pattern(1000)));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(batch_in_line().rfind("\u2190 batch 2 files, 2,010 bytes in, ", 0), 0u) << batch_in_line();
}

// A write that fails stops the whole batch, not only its file: the refusal
// is answered, the receiver's stop follows, what the sender had already sent
// on is dropped with nothing of it created, and the field says so in one line.
TEST_F(BatchReceive, AWriteErrorStopsTheBatch) {
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 1500;
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/big.bin", pattern(70000), 1000000000, 0644);
    queue_offered_file(3, "tree/after.txt", pattern(10), 1000000000, 0644);
    queue_offered_file(4, "next.txt", pattern(10), 1000000000, 0644);
    fake_queue(batch_end(4, BATCH_STOPPED));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int ran = run_queue();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(ran);
    std::vector<Stop> stops = stops_sent();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].number, 2);
    EXPECT_EQ(stops[0].side, STOP_BY_RECEIVER);
    EXPECT_EQ(stops[0].reason, strerror(EFBIG));
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 3u) << "nothing offered after the stop is answered";
    EXPECT_EQ(said[2].verdict, ANSWER_REFUSE);
    EXPECT_EQ(acks(), 70 + 1 + 1) << "every block on its way is still acknowledged";
    EXPECT_FALSE(exists(".tree.korvel-part/after.txt"));
    EXPECT_FALSE(exists("next.txt"));
    EXPECT_FALSE(exists("tree"));
    EXPECT_EQ(status_bar(), std::string("The batch stopped: ") + strerror(EFBIG));

    // A file sent on its own is refused as a single file is, with no stop.
    fake.sent.clear();
    fake_queue(totals(1, 70000));
    queue_offered_file(1, "alone.bin", pattern(70000), 1000000000, 0644);
    fake_queue(batch_end(1, BATCH_WHOLE));
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ran = run_queue();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(ran);
    for (const Bytes& m : fake.sent) EXPECT_NE(m[0], MSG_STOP);
    said = answers();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
    EXPECT_FALSE(exists("alone.bin"));
}

// History rows holding `text`, of a panel tall enough for all of them.
int history_rows_with(const std::string& text) {
    std::vector<PanelLine> lines;
    companion_lines(200, 60, &lines, nullptr);
    int n = 0;
    for (const PanelLine& l : lines) n += l.text.find(text) != std::string::npos;
    return n;
}

// The history gets one row per batch, not one per file of it; a file that
// comes on its own keeps its row, with its name and rate.
TEST_F(BatchReceive, TheHistoryHasOneRowPerBatch) {
    companion_reset();
    fake_queue(totals(2, 1010));
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/a.bin", pattern(1000), 1000000000, 0644);
    queue_offered_file(3, "tree/b.bin", pattern(10), 1000000000, 0644);
    fake_queue(batch_end(3, BATCH_WHOLE));
    fake_queue(totals(1, 20));
    queue_offered_file(1, "one.txt", pattern(20), 1000000000, 0644);
    fake_queue(batch_end(1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(history_rows_with("received 'tree/"), 0);
    EXPECT_EQ(history_rows_with("Received 2 files and 1 folder, 1,010 bytes"), 1);
    EXPECT_EQ(history_rows_with("received 'one.txt', 20 bytes"), 1);
    EXPECT_EQ(history_rows_with("Received 1 file and 0 folders, 20 bytes"), 1);
}

// A station started to speak only the seed's messages ignores an offer as
// one that knows no more would.
TEST_F(BatchReceive, ASeedOnlyStationIgnoresOffers) {
    setenv("KORVEL_SEED_MESSAGES", "1", 1);
    speaks_setup();
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    fake_queue(batch_end(1, BATCH_WHOLE));
    int ok = run_queue();
    speaks_setup();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_TRUE(dir_names().empty());
}

Bytes left_out(int32_t number, const char* path, const char* reason) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_left_out(a, number, path, reason));
}

// The types the station sent, in order: 'A' an answer (with its verdict), 'K'
// an acknowledgement, 'S' a stop, 'D' the batch's end answered.
std::string sent_kinds() {
    std::string out;
    for (const Bytes& m : fake.sent) {
        if (m.empty()) continue;
        if (m[0] == MSG_ANSWER) out += "A" + std::to_string(m[OFF_ANSWER_VERDICT]);
        if (m[0] == MSG_ACK) out += "K";
        if (m[0] == MSG_STOP) out += "S";
        if (m[0] == MSG_BATCH_DONE) out += "D";
    }
    return out;
}

// The folder's rename is the receiver's last step, after the sender's last
// block (here the name was taken meanwhile): the sender hears of it as a
// second answer to the folder's offer, and only then that the batch is over.
TEST_F(BatchReceive, AFolderThatCannotTakeItsNameIsAnsweredBeforeTheBatchIsDone) {
    peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    queue_offered_file(2, "tree/a.bin", pattern(1500), 1000000000, 0644);
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(mkdir("tree", 0755), 0);
    fake.sent.clear();
    fake_queue(batch_end(2, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    peer_speaks = 0;
    EXPECT_EQ(sent_kinds(), "A3D");
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].number, 1);
    EXPECT_EQ(said[0].reason, strerror(EEXIST));
    EXPECT_TRUE(exists(".tree.korvel-part/a.bin"));
    EXPECT_EQ(status_bar(), std::string("'tree' kept as '.tree.korvel-part': ") + strerror(EEXIST));
    int32_t files = -1;
    ASSERT_TRUE(read_batch_done(fake.sent.back().data(), (int)fake.sent.back().size(), &files));
    EXPECT_EQ(files, 1);
}

// A batch's end, a sender's stop, and a batch of which nothing was offered
// are each answered once the batch is over here; a peer that never said it
// takes that word gets none.
TEST_F(BatchReceive, EveryEndOfABatchIsAnsweredOnce) {
    uint8_t a[64];
    const Bytes stop(a, a + build_stop(a, 0, STOP_BY_SENDER, "stopped"));
    struct Case {
        const char* what;
        int speaks;
        std::vector<Bytes> in;
        std::string sent;
    } cases[] = {
        {"a whole batch", SPEAKS_OFFERS | SPEAKS_BATCH_DONE, {offer(1, OFFER_FILE, 0, 1000000000, 0644, "e.txt"), file_check(1, Bytes(), 1000000000), batch_end(1, BATCH_WHOLE)}, "A1D"},
        {"the sender's stop", SPEAKS_OFFERS | SPEAKS_BATCH_DONE, {offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "s"), stop}, "A1D"},
        {"nothing offered", SPEAKS_OFFERS | SPEAKS_BATCH_DONE, {batch_end(0, BATCH_WHOLE)}, "D"},
        {"a peer that takes no such word", SPEAKS_OFFERS, {offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "t"), batch_end(1, BATCH_WHOLE)}, "A1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_speaks = c.speaks;
        fake.sent.clear();
        for (const Bytes& m : c.in) fake_queue(m);
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(sent_kinds(), c.sent);
    }
    peer_speaks = 0;
}

// What the sender leaves out is named here as the sender names it and
// counted in the batch's last line: an entry never offered, a file that
// shrank part way (ended with the sender's reason), and one that changed
// once its last byte went (refused as its check would refuse it, the
// refusal before the last block's answer).
TEST_F(BatchReceive, WhatTheSenderLeavesOutIsSaidAndCounted) {
    peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
    companion_reset();
    const Bytes data = pattern(2500);
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    fake_queue(left_out(0, "tree/s3", strerror(ENOENT)));
    fake_queue(offer(2, OFFER_FILE, 2500, 1000000000, 0644, "tree/shrunk"));
    fake_queue(msg_block(0, Bytes(data.begin(), data.begin() + 1000)));
    fake_queue(left_out(2, "tree/shrunk", "it shrank while sending"));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(status_bar(), "'tree/shrunk' not received completely: it shrank while sending");
    fake_queue(offer(3, OFFER_FILE, 2500, 1000000000, 0644, "tree/changed"));
    for (int b = 0; b < 3; b++) {
        size_t at = (size_t)b * BLOCK_SIZE, n = std::min((size_t)BLOCK_SIZE, data.size() - at);
        fake_queue(msg_block(b, Bytes(data.begin() + (long)at, data.begin() + (long)(at + n))));
    }
    ASSERT_TRUE(run_queue());
    fake.sent.clear();
    fake_queue(left_out(3, "tree/changed", CHECK_CHANGED));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(sent_kinds(), "A3K");
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].reason, CHECK_CHANGED);
    EXPECT_EQ(status_bar(), "Cannot receive 'tree/changed': it changed while it was sent");
    EXPECT_EQ(stat_of(".tree.korvel-part/changed").st_size, 0);
    fake_queue(batch_end(3, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    peer_speaks = 0;
    EXPECT_EQ(history_rows_with(std::string("'tree/s3' was left out by the other station: ") + strerror(ENOENT)), 1);
    EXPECT_EQ(history_rows_with("'tree/shrunk' not received completely: it shrank while sending"), 1);
    EXPECT_EQ(history_rows_with("Received 0 files and 0 folders, 0 bytes; 3 left out"), 1);
    EXPECT_EQ(status_bar(), "'tree' not received completely; 3 left out");
}

Bytes link_offer(int32_t number, const std::string& path, const std::string& target) {
    return offer(number, OFFER_LINK, 0, 1200000000, 0777, path, target);
}

std::string link_at(const std::string& path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, (size_t)n);
}

// Inside a folder, hidden entries arrive as any other, and a link whose
// target stays inside arrives as that link with its own time, made beneath
// the folder and never followed (a link to a link, and a link to nothing,
// included); the folder takes its name with its times kept.
TEST_F(BatchReceive, HiddenEntriesAndInsideLinksArrive) {
    companion_reset();
    const Bytes head = pattern(41, 4), env = pattern(12, 5), main_c = pattern(1200, 6);
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "proj"));
    fake_queue(offer(2, OFFER_FOLDER, 0, 1100000000, 0755, "proj/.git"));
    queue_offered_file(3, "proj/.git/HEAD", head, 1300000000, 0644);
    queue_offered_file(4, "proj/.env", env, 1300000000, 0600);
    fake_queue(link_offer(5, "proj/main.c", "src/main.c"));
    fake_queue(offer(6, OFFER_FOLDER, 0, 1400000000, 0755, "proj/src"));
    queue_offered_file(7, "proj/src/main.c", main_c, 1300000000, 0644);
    fake_queue(link_offer(8, "proj/src/up.h", "../include/up.h"));
    fake_queue(link_offer(9, "proj/src/again", "../main.c"));
    fake_queue(batch_end(9, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 9u);
    for (const Said& w : said) EXPECT_EQ(w.verdict, ANSWER_TAKE) << w.number << ": " << w.reason;
    ASSERT_TRUE(exists("proj")) << "whole: the folder has its name";
    Bytes got;
    ASSERT_TRUE(read_file("proj/.git/HEAD", &got));
    EXPECT_EQ(got, head);
    ASSERT_TRUE(read_file("proj/.env", &got));
    EXPECT_EQ(got, env);
    EXPECT_TRUE(S_ISLNK(stat_of("proj/main.c").st_mode));
    EXPECT_EQ(link_at("proj/main.c"), "src/main.c");
    EXPECT_EQ(link_at("proj/src/up.h"), "../include/up.h");
    EXPECT_EQ(link_at("proj/src/again"), "../main.c");
    EXPECT_EQ(stat_of("proj/main.c").st_mtim.tv_sec, 1200000000) << "the link's own time";
    ASSERT_TRUE(read_file("proj/src/again", &got)) << "a link to a link reads through both";
    EXPECT_EQ(got, main_c);
    EXPECT_EQ(stat_of("proj").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(stat_of("proj/.git").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(stat_of("proj/src").st_mtim.tv_sec, 1400000000) << "after the links made in it";
    EXPECT_EQ(history_rows_with("Received 3 files and 3 folders, 3 links, 1,253 bytes"), 1);
}

// A peer's link offers are judged here again: a target that leads out, is
// absolute, empty or holds a 0 is refused and never made; a link where a
// file of the folder is then offered refuses the file, and nothing is
// written through it; a name of the station's own temporary files is
// refused inside a folder; a link at the top is refused. The folder keeps
// its temporary name.
TEST_F(BatchReceive, HostileLinkOffersAreRefusedAndNeverFollowed) {
    const struct {
        std::string path, target;
        std::string reason;
    } links[] = {
        {"tree/out", "../x", paths_link_text(LINK_LEADS_OUT)},
        {"tree/deep", "../../../../etc", paths_link_text(LINK_LEADS_OUT)},
        {"tree/abs", "/etc/passwd", paths_link_text(LINK_ABSOLUTE)},
        {"tree/empty", "", paths_link_text(LINK_EMPTY)},
        {"tree/zero", std::string("in\0/../../x", 11), paths_link_text(LINK_ZERO_BYTE)},
        {"tree/back", "sub/../..", paths_link_text(LINK_UP_AFTER_NAME)},
        {"tree/.l.korvel-part", "in", paths_check_text(PATH_PART_NAME)},
    };
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "tree"));
    int32_t number = 2;
    for (const auto& l : links) fake_queue(link_offer(number++, l.path, l.target));
    // A link first, then a file of its name: the file is refused, its target never written.
    fake_queue(link_offer(number++, "tree/f", "g"));
    queue_offered_file(number++, "tree/f", pattern(30), 1000000000, 0644);
    // A file first, then a link of its name: the link is refused, the file stays.
    queue_offered_file(number++, "tree/h", pattern(30), 1000000000, 0644);
    fake_queue(link_offer(number++, "tree/h", "g"));
    // A folder and a file of the station's own temporary names.
    fake_queue(offer(number++, OFFER_FOLDER, 0, 1000000000, 0755, "tree/.d.korvel-part"));
    queue_offered_file(number++, "tree/.x.korvel-part.12", pattern(30), 1000000000, 0644);
    ASSERT_TRUE(run_queue());
    // Links at the top, once the folder is over.
    fake_queue(link_offer(number++, "toplink", "tree"));
    fake_queue(link_offer(number++, ".toplink", "tree"));
    fake_queue(batch_end(number - 1, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    const size_t n = sizeof links / sizeof links[0];
    ASSERT_EQ(said.size(), n + 9);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(links[i].path);
        EXPECT_EQ(said[i + 1].verdict, ANSWER_REFUSE);
        EXPECT_EQ(said[i + 1].reason, links[i].reason);
        EXPECT_FALSE(exists(".tree.korvel-part/" + links[i].path.substr(5))) << "nothing made";
    }
    EXPECT_EQ(said[n + 1].verdict, ANSWER_TAKE) << "the link inside";
    EXPECT_EQ(said[n + 2].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[n + 2].reason, "a symbolic link is on its way");
    EXPECT_FALSE(exists(".tree.korvel-part/g")) << "nothing written through the link";
    EXPECT_EQ(link_at(".tree.korvel-part/f"), "g");
    EXPECT_EQ(said[n + 3].verdict, ANSWER_TAKE);
    EXPECT_EQ(said[n + 4].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[n + 4].reason, strerror(EEXIST));
    EXPECT_TRUE(S_ISREG(stat_of(".tree.korvel-part/h").st_mode));
    for (size_t i = n + 5; i < n + 7; i++) {
        EXPECT_EQ(said[i].verdict, ANSWER_REFUSE);
        EXPECT_EQ(said[i].reason, paths_check_text(PATH_PART_NAME));
    }
    EXPECT_FALSE(exists(".tree.korvel-part/.d.korvel-part"));
    EXPECT_FALSE(exists(".tree.korvel-part/.x.korvel-part.12"));
    EXPECT_EQ(said[n + 7].reason, "a symbolic link is taken only inside a folder");
    EXPECT_EQ(said[n + 8].reason, paths_check_text(PATH_HIDDEN_PART));
    EXPECT_FALSE(exists("toplink"));
    EXPECT_FALSE(exists(".toplink"));
    EXPECT_FALSE(exists("tree")) << "a folder not received whole keeps its temporary name";
}

// A folder an earlier batch left unfinished keeps a link it made when the
// same link is offered again; a link of another target there refuses the
// offer, and the folder keeps its temporary name.
TEST_F(BatchReceive, AnUnfinishedFolderKeepsOnlyTheSameLink) {
    for (const char* t : {".t.korvel-part", ".u.korvel-part"}) {
        ASSERT_EQ(mkdir(t, 0700), 0);
        ASSERT_EQ(symlink("x", (std::string(t) + "/l").c_str()), 0);
    }
    fake_queue(offer(1, OFFER_FOLDER, 0, 1000000000, 0755, "t"));
    fake_queue(link_offer(2, "t/l", "x"));
    fake_queue(offer(3, OFFER_FOLDER, 0, 1000000000, 0755, "u"));
    fake_queue(link_offer(4, "u/l", "elsewhere"));
    fake_queue(batch_end(4, BATCH_WHOLE));
    ASSERT_TRUE(run_queue());
    std::vector<Said> said = answers();
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said[0].verdict, ANSWER_CONTINUE);
    EXPECT_EQ(said[1].verdict, ANSWER_TAKE);
    EXPECT_EQ(said[2].verdict, ANSWER_CONTINUE);
    EXPECT_EQ(said[3].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[3].reason, strerror(EEXIST));
    EXPECT_EQ(link_at("t/l"), "x") << "t took its name with its link";
    EXPECT_EQ(link_at(".u.korvel-part/l"), "x") << "what was there stays as it was";
    EXPECT_FALSE(exists("u"));
}

}  // namespace

// The answer to an offer when something of the file is here already, and
// what follows: the sender's hash of the range the check named, compared
// here, and this side's word on it. An unfinished copy of the same source
// continues from its whole blocks, one that differs is written again, a
// whole file of the same size and time is skipped or replaced, and nothing
// else is ever answered about. No hash of the receiver's bytes ever goes
// back. Every file is checked whole before it takes its name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/files.h"
#include "protocol/batch_send.h"
#include "protocol/check.h"
#include "protocol/receive.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

const int64_t MTIME = 1500000000;
const int32_t MTIME_NS = 250000000;

Bytes offer_msg(int32_t number, int64_t size, const std::string& path, int kind = OFFER_FILE) {
    Offer o = {};
    o.number = number;
    o.kind = kind;
    o.size = kind == OFFER_FILE ? size : 0;
    o.mtime_s = MTIME;
    o.mtime_ns = MTIME_NS;
    o.mode = 0644;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_offer(a, &o));
}

void hash_of(const Bytes& data, size_t n, uint8_t* out) {
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), n);
    hash_now(HASH_SCRATCH, out);
}

Bytes check_msg(int32_t number, const Bytes& data, int64_t size_now = -1) {
    FileCheck c = {};
    c.number = number;
    c.size = size_now < 0 ? (int64_t)data.size() : size_now;
    c.mtime_s = MTIME;
    c.mtime_ns = MTIME_NS;
    hash_of(data, data.size(), c.hash);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_file_check(a, &c));
}

Bytes slice(const Bytes& data, size_t from, size_t to) { return Bytes(data.begin() + (long)from, data.begin() + (long)to); }

Bytes resume_msg(int32_t number, int how, int32_t from) {
    uint8_t a[16];
    return Bytes(a, a + build_resume(a, number, how, from));
}

// The sender's hash of the first `held` bytes of its file.
Bytes part_hash_msg(int32_t number, int64_t held, const Bytes& data) {
    uint8_t h[HASH_BYTES], a[MSG_AREA_SIZE];
    hash_of(data, (size_t)held, h);
    return Bytes(a, a + build_part_hash(a, number, held, h));
}

// The words this side sent, as "how@block".
std::vector<std::string> words(const std::vector<Bytes>& sent) {
    std::vector<std::string> out;
    for (const Bytes& m : sent) {
        int32_t number, from;
        int how;
        if (read_resume(m.data(), (int)m.size(), &number, &how, &from))
            out.push_back(std::to_string(how) + "@" + std::to_string(from));
    }
    return out;
}

// Messages of type MSG_PART_HASH among those sent, readable or not.
int part_hashes_sent(const std::vector<Bytes>& sent) {
    int n = 0;
    for (const Bytes& m : sent) n += !m.empty() && m[0] == MSG_PART_HASH;
    return n;
}

Bytes batch_end_msg(int32_t offers) {
    uint8_t a[16];
    return Bytes(a, a + build_batch_end(a, offers, BATCH_WHOLE));
}

// How many part hashes went; the last one's range and hash.
int sent_part_hash(const std::vector<Bytes>& sent, int64_t* held, uint8_t* hash) {
    int n = 0;
    for (const Bytes& m : sent) {
        int32_t number;
        n += read_part_hash(m.data(), (int)m.size(), &number, held, hash);
    }
    return n;
}

// A file in the test directory with the source's time, and a part's mark.
void place(const std::string& name, const Bytes& data, int64_t mark_size) {
    write_file(name, data);
    int fd = open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (mark_size >= 0) {
        ASSERT_TRUE(file_mark_source(fd, mark_size, MTIME, MTIME_NS));
    }
    struct timespec t[2] = {{MTIME, MTIME_NS}, {MTIME, MTIME_NS}};
    ASSERT_EQ(futimens(fd, t), 0);
    close(fd);
}

class Resume : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        peer_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED;
    }
    void TearDown() override {
        peer_speaks = 0;
        TransferTest::TearDown();
        check_beside_held = 0;
    }
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        for (const Bytes& m : fake.sent) {
            Answer w;
            if (read_answer(m.data(), (int)m.size(), &w)) out.push_back(w);
        }
        return out;
    }
    int acks() {
        int n = 0;
        for (const Bytes& m : fake.sent) n += m.size() == 2 && m[0] == MSG_ACK;
        return n;
    }
    void queue_blocks(const Bytes& data, size_t from_block) {
        for (size_t at = from_block * BLOCK_SIZE, b = from_block; at < data.size(); at += BLOCK_SIZE, b++) {
            size_t n = std::min(data.size() - at, (size_t)BLOCK_SIZE);
            fake_queue(msg_block((int32_t)b, Bytes(data.begin() + (long)at, data.begin() + (long)(at + n))));
        }
    }
};

// A peer that offers a name, size and time this side holds learns only
// whether its copy equals what it claims to send: a crafted peer offering
// the 9 bytes of a file of PINs with their size and time gets an answer and
// a word back, never a hash of the file, and "skip" only for the guess that
// is the file.
TEST_F(Resume, AGuessedFileIsNeverHashedBackOnlyAnswered) {
    const std::string pin = "pin=1234\n";
    const Bytes here(pin.begin(), pin.end());
    uint8_t secret[HASH_BYTES];
    hash_of(here, here.size(), secret);
    for (const char* guess : {"pin=0000\n", "pin=1233\n", "pin=1235\n", "pin=1234\n"}) {
        SCOPED_TRACE(guess);
        TearDown();
        SetUp();
        place("pin.txt", here, -1);
        const Bytes claimed(guess, guess + 9);
        fake_queue(offer_msg(1, 9, "pin.txt"));
        ASSERT_TRUE(run_queue());
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].verdict, ANSWER_CHECK);
        EXPECT_EQ(words(fake.sent), std::vector<std::string>{}) << "no word before the peer's hash";
        fake_queue(part_hash_msg(1, 9, claimed));
        ASSERT_TRUE(run_queue());
        int same = claimed == here;
        EXPECT_EQ(words(fake.sent), std::vector<std::string>{same ? "2@0" : "0@0"});
        EXPECT_EQ(part_hashes_sent(fake.sent), 0);
        for (const Bytes& m : fake.sent)
            EXPECT_EQ(std::search(m.begin(), m.end(), secret, secret + HASH_BYTES), m.end()) << "the file's hash went";
        fake_queue(batch_end_msg(1));
        ASSERT_TRUE(run_queue());
        Bytes now;
        ASSERT_TRUE(read_file("pin.txt", &now));
        EXPECT_EQ(now, here);
    }
}

// Each case: what is here before the offer of f.bin (3500 bytes), the
// answer expected, this side's word once the sender's hash of its own file
// came, and what is here at the end. A part's rest is written from its
// whole blocks; the file's check then covers the bytes from there.
TEST_F(Resume, TheAnswerToAnOfferAsATable) {
    const Bytes data = pattern(3500, 3);
    Bytes altered = data;
    altered[10] ^= 0xFF;
    const Bytes other = pattern(3500, 9);
    struct Case {
        const char* what;
        std::function<void()> before;
        int verdict;
        int32_t from;          // a check's whole blocks
        int64_t held;          // a check's bytes
        int how;               // this side's word after the check (-1: none)
        Bytes kept_as_backup;  // f.bin~ at the end (empty: none)
        int sent_blocks;       // blocks the sender sends
    } cases[] = {
        {"no copy", [] {}, ANSWER_TAKE, 0, 0, -1, {}, 4},
        {"a matching prefix", [&] { place(".f.bin.korvel-part", slice(data, 0, 2600), 3500); }, ANSWER_CHECK, 2, 2000,
         RESUME_FROM, {}, 2},
        {"a mismatching prefix", [&] { place(".f.bin.korvel-part", slice(altered, 0, 2600), 3500); }, ANSWER_CHECK, 2,
         2000, RESUME_WHOLE, {}, 4},
        {"a complete identical file", [&] { place("f.bin", data, -1); }, ANSWER_CHECK, 0, 3500, RESUME_SKIP, {}, 0},
        {"a complete different file", [&] { place("f.bin", other, -1); }, ANSWER_CHECK, 0, 3500, RESUME_WHOLE, other, 4},
        {"a leftover of another size", [&] { place(".f.bin.korvel-part", slice(data, 0, 2600), 3499); }, ANSWER_TAKE, 0,
         0, -1, {}, 4},
        {"a leftover without a mark", [&] { place(".f.bin.korvel-part", slice(data, 0, 2600), -1); }, ANSWER_TAKE, 0, 0,
         -1, {}, 4},
        {"a part of less than a block", [&] { place(".f.bin.korvel-part", slice(data, 0, 999), 3500); }, ANSWER_TAKE, 0,
         0, -1, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.before();
        fake_queue(offer_msg(1, 3500, "f.bin"));
        if (c.how >= 0) fake_queue(part_hash_msg(1, c.held, data));
        ASSERT_TRUE(run_queue());
        std::vector<Answer> said = answers();
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].verdict, c.verdict);
        EXPECT_EQ(said[0].from_block, c.from);
        EXPECT_EQ(said[0].held, c.held);
        std::vector<std::string> word;
        if (c.how >= 0) word.push_back(std::to_string(c.how) + "@" + std::to_string(c.how == RESUME_FROM ? c.from : 0));
        EXPECT_EQ(words(fake.sent), word);
        EXPECT_EQ(part_hashes_sent(fake.sent), 0) << "no hash of what is here goes back";
        if (c.sent_blocks > 0) queue_blocks(data, (size_t)(4 - c.sent_blocks));
        if (c.how == RESUME_FROM) fake_queue(check_msg(1, slice(data, 2000, 3500), 3500));
        else if (c.how != RESUME_SKIP) fake_queue(check_msg(1, data));
        fake_queue(batch_end_msg(1));
        ASSERT_TRUE(run_queue());
        Bytes got;
        ASSERT_TRUE(read_file("f.bin", &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(acks(), c.sent_blocks);
        Bytes backup;
        EXPECT_EQ(read_file("f.bin~", &backup) ? backup : Bytes(), c.kept_as_backup);
        std::vector<std::string> names = {"f.bin"};
        if (!c.kept_as_backup.empty()) names.push_back("f.bin~");
        EXPECT_EQ(dir_names(), names) << "no leftover stays once the name completes";
        EXPECT_EQ(answers().size(), 1u) << "no second answer: nothing was refused";
    }
}

// With a sender whose hello lacks bit 4 (an older station, whose receiver
// sends its own hash), nothing is checked: a whole file here is taken and
// replaced as any other, the old one kept as NAME~, and a part here is not
// taken up: a fresh one is used.
TEST_F(Resume, AnOlderSenderGetsNoCheck) {
    const Bytes data = pattern(3500, 3);
    const Bytes other = pattern(3500, 9);
    struct Case {
        const char* what;
        std::function<void()> before;
        Bytes kept_as_backup;
    } cases[] = {
        {"a whole file of the same size and time", [&] { place("f.bin", other, -1); }, other},
        {"a marked part", [&] { place(".f.bin.korvel-part", slice(data, 0, 2600), 3500); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        peer_speaks = SPEAKS_OFFERS;
        c.before();
        fake_queue(offer_msg(1, 3500, "f.bin"));
        queue_blocks(data, 0);
        fake_queue(check_msg(1, data));
        fake_queue(batch_end_msg(1));
        ASSERT_TRUE(run_queue());
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].verdict, ANSWER_TAKE);
        EXPECT_EQ(part_hashes_sent(fake.sent), 0);
        EXPECT_EQ(words(fake.sent), std::vector<std::string>{});
        Bytes got, backup;
        ASSERT_TRUE(read_file("f.bin", &got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(acks(), 4);
        EXPECT_EQ(read_file("f.bin~", &backup) ? backup : Bytes(), c.kept_as_backup);
    }
}

// A file is checked whole before it takes its name: a hash or a size that
// disagrees refuses it with a line and a second answer, and it never
// takes its name.
TEST_F(Resume, AFileThatDoesNotCheckNeverTakesItsName) {
    const Bytes data = pattern(2500, 4);
    Bytes wrong = data;
    wrong[2400] ^= 1;
    struct Case {
        const char* what;
        Bytes check;
        const char* reason;
    } cases[] = {
        {"its hash disagrees", check_msg(1, wrong), CHECK_FAILED},
        {"it grew while sent", check_msg(1, data, 2600), CHECK_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fake_queue(offer_msg(1, 2500, "g.bin"));
        queue_blocks(data, 0);
        fake_queue(c.check);
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(exists("g.bin"));
        EXPECT_TRUE(dir_names().empty()) << "its temporary file goes too";
        std::vector<Answer> said = answers();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
        EXPECT_STREQ(said[1].reason, c.reason);
        EXPECT_EQ(acks(), 3) << "every block is answered, the last after the check";
        EXPECT_NE(status_field().find(c.reason), std::string::npos) << status_field();
    }
}

// The last block's answer waits for the check: the file has its name and
// its data on disk before the sender hears it arrived.
TEST_F(Resume, TheLastBlockIsAnsweredOnlyOnceTheFileChecks) {
    const Bytes data = pattern(1500, 5);
    fake_queue(offer_msg(1, 1500, "h.bin"));
    queue_blocks(data, 0);
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(acks(), 1);
    EXPECT_FALSE(exists("h.bin"));
    fake_queue(check_msg(1, data));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(acks(), 2);
    EXPECT_TRUE(exists("h.bin"));
}

// A word that does not fit the check is refused as such, whatever the
// words: the sender acts on the kind.
TEST_F(Resume, AWordThatDoesNotFitIsRefusedAsUnfit) {
    peer_speaks |= SPEAKS_KINDS;
    const Bytes data = pattern(3500, 3);
    place(".f.bin.korvel-part", slice(data, 0, 2600), 3500);
    fake_queue(offer_msg(1, 3500, "f.bin"));
    fake_queue(resume_msg(1, RESUME_FROM, 2));
    ASSERT_TRUE(run_queue());
    std::vector<Answer> said = answers();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].verdict, ANSWER_CHECK);
    EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
    EXPECT_EQ(said[1].kind, REFUSE_UNFIT);
}

// What does not fit the check ends that file with a line and leaves what
// is here as it was: a word from the sender (the word is this side's), a
// hash of another range or for another offer, a second hash, the file's
// check before this side's word. A part is never cut nor removed, a whole
// file here never skipped nor replaced.
TEST_F(Resume, WordsThatDoNotFitTheCheckChangeNothing) {
    const Bytes data = pattern(3500, 3);
    const Bytes part = slice(data, 0, 2600);
    const Bytes other = pattern(3500, 9);
    struct Case {
        const char* what;
        int whole;  // a whole file of the same size and time is here, else a part
        std::vector<Bytes> after;
    } cases[] = {
        {"continue, from the sender", 0, {resume_msg(1, RESUME_FROM, 2)}},
        {"skip, from the sender", 0, {resume_msg(1, RESUME_SKIP, 0)}},
        {"skip, from the sender, for a whole file", 1, {resume_msg(1, RESUME_SKIP, 0)}},
        {"a hash of another range", 0, {part_hash_msg(1, 3000, data)}},
        {"a hash for another offer", 0, {part_hash_msg(2, 2000, data)}},
        {"a second hash", 0, {part_hash_msg(1, 2000, data), part_hash_msg(1, 2000, data)}},
        {"the file's check before the word", 0, {check_msg(1, slice(data, 2000, 3500), 3500)}},
        {"a hash for another offer, for a whole file", 1, {part_hash_msg(2, 3500, other)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.whole)
            place("f.bin", other, -1);
        else
            place(".f.bin.korvel-part", part, 3500);
        fake_queue(offer_msg(1, 3500, "f.bin"));
        for (const Bytes& m : c.after) fake_queue(m);
        ASSERT_TRUE(run_queue());
        Bytes got;
        if (c.whole) {
            ASSERT_TRUE(read_file("f.bin", &got));
            EXPECT_EQ(got, other);
            EXPECT_EQ(dir_names(), std::vector<std::string>{"f.bin"});
        } else {
            ASSERT_TRUE(read_file(".f.bin.korvel-part", &got));
            EXPECT_EQ(got, part);
            EXPECT_FALSE(exists("f.bin"));
        }
        std::vector<Answer> said = answers();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[1].verdict, ANSWER_REFUSE);
        EXPECT_STREQ(said[1].reason, "the sender's word does not fit the check");
        EXPECT_NE(status_field().find("does not fit"), std::string::npos) << status_field();
        for (const std::string& w : words(fake.sent)) EXPECT_NE(w, "2@0") << "nothing was skipped";
        EXPECT_EQ(part_hashes_sent(fake.sent), 0);
    }
    // A word for an offer that was answered with a take is ignored.
    TearDown();
    SetUp();
    fake_queue(offer_msg(1, 1200, "n.bin"));
    fake_queue(resume_msg(1, RESUME_FROM, 1));
    fake_queue(resume_msg(7, RESUME_SKIP, 0));
    queue_blocks(pattern(1200, 1), 0);
    fake_queue(check_msg(1, pattern(1200, 1)));
    ASSERT_TRUE(run_queue());
    Bytes got;
    ASSERT_TRUE(read_file("n.bin", &got));
    EXPECT_EQ(got, pattern(1200, 1));
}

// A part's rest comes before this side's word: it is written from the
// part's whole blocks while both sides hash the part. The same: the word is
// "continue from block 2" and the file's check covers the bytes from there.
// Different: the word is "whole", what came of the rest counts for nothing,
// what of it was still on its way is answered and dropped, and the file
// arrives again from block 0.
TEST_F(Resume, APartCheckedBesideItsRest) {
    const Bytes data = pattern(3500, 3);
    Bytes altered = data;
    altered[10] ^= 0xFF;
    struct Case {
        const char* what;
        const Bytes* part;          // whose first 2600 bytes are here
        std::vector<Bytes> before;  // what comes with the offer, before the word
        std::vector<Bytes> after;   // what comes once the word went
        const char* word;
        int acks;
    } cases[] = {
        {"the part is the file's", &data,
         {part_hash_msg(1, 2000, data), msg_block(2, slice(data, 2000, 3000)), msg_block(3, slice(data, 3000, 3500))},
         {check_msg(1, slice(data, 2000, 3500), 3500)}, "1@2", 2},
        {"the part differs, the rest all in", &altered,
         {part_hash_msg(1, 2000, data), msg_block(2, slice(data, 2000, 3000)), msg_block(3, slice(data, 3000, 3500))},
         {msg_block(0, slice(data, 0, 1000)), msg_block(1, slice(data, 1000, 2000)), msg_block(2, slice(data, 2000, 3000)),
          msg_block(3, slice(data, 3000, 3500)), check_msg(1, data)},
         "0@0", 6},
        {"the part differs, the rest still on its way", &altered,
         {part_hash_msg(1, 2000, data), msg_block(2, slice(data, 2000, 3000))},
         {msg_block(3, slice(data, 3000, 3500)), msg_block(0, slice(data, 0, 1000)),
          msg_block(1, slice(data, 1000, 2000)), msg_block(2, slice(data, 2000, 3000)),
          msg_block(3, slice(data, 3000, 3500)), check_msg(1, data)},
         "0@0", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        place(".f.bin.korvel-part", slice(*c.part, 0, 2600), 3500);
        fake_queue(offer_msg(1, 3500, "f.bin"));
        for (const Bytes& m : c.before) fake_queue(m);
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(words(fake.sent), std::vector<std::string>{c.word});
        EXPECT_EQ(part_hashes_sent(fake.sent), 0);
        for (const Bytes& m : c.after) fake_queue(m);
        fake_queue(batch_end_msg(1));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(acks(), c.acks);
        Bytes stored;
        ASSERT_TRUE(read_file("f.bin", &stored));
        EXPECT_EQ(stored, data);
        EXPECT_EQ(dir_names(), std::vector<std::string>{"f.bin"});
        EXPECT_EQ(answers().size(), 1u) << "nothing was refused";
    }
}

// Inside a folder that an earlier batch left unfinished, complete files are
// checked, the unfinished one continues, and the rest arrive; the folder
// then takes its name.
TEST_F(Resume, AnUnfinishedFolderIsTakenUp) {
    const Bytes done = pattern(1800, 1), half = pattern(3000, 2), fresh = pattern(700, 3);
    ASSERT_EQ(mkdir(".t.korvel-part", 0700), 0);
    place(".t.korvel-part/done", done, -1);
    place(".t.korvel-part/half", Bytes(half.begin(), half.begin() + 1500), 3000);
    fake_queue(offer_msg(1, 0, "t", OFFER_FOLDER));
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].verdict, ANSWER_CONTINUE);
    fake_queue(offer_msg(2, 1800, "t/done"));
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[1].verdict, ANSWER_CHECK);
    EXPECT_EQ(answers()[1].held, 1800);
    fake_queue(part_hash_msg(2, 1800, done));
    ASSERT_TRUE(run_queue());
    fake_queue(offer_msg(3, 3000, "t/half"));
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(answers().size(), 3u);
    EXPECT_EQ(answers()[2].verdict, ANSWER_CHECK);
    EXPECT_EQ(answers()[2].from_block, 1);
    fake_queue(part_hash_msg(3, 1000, half));
    queue_blocks(half, 1);
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(words(fake.sent), (std::vector<std::string>{"2@0", "1@1"}));
    fake_queue(check_msg(3, slice(half, 1000, 3000), 3000));
    fake_queue(offer_msg(4, 700, "t/fresh"));
    queue_blocks(fresh, 0);
    fake_queue(check_msg(4, fresh));
    uint8_t a[16];
    fake_queue(Bytes(a, a + build_batch_end(a, 4, BATCH_WHOLE)));
    ASSERT_TRUE(run_queue());
    Bytes got;
    ASSERT_TRUE(read_file("t/done", &got));
    EXPECT_EQ(got, done);
    ASSERT_TRUE(read_file("t/half", &got));
    EXPECT_EQ(got, half);
    ASSERT_TRUE(read_file("t/fresh", &got));
    EXPECT_EQ(got, fresh);
    EXPECT_FALSE(exists(".t.korvel-part"));
    EXPECT_EQ(acks(), 2 + 1);
}

// What a broken copy leaves: its part under the temporary name, marked with
// its source's size and time when it is large enough to be worth resuming.
TEST_F(Resume, ABrokenCopyLeavesItsPartMarkedWithItsSource) {
    struct Case {
        const char* what;
        int64_t size;
        int marked;
    } cases[] = {
        {"a file of 1,500,000 bytes", 1500000, 1},
        {"a file of 999,999 bytes", 999999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fake_queue(offer_msg(1, c.size, "p.bin"));
        queue_blocks(pattern(2000, 1), 0);
        ASSERT_TRUE(run_queue());
        receive_end();
        int fd = open(".p.bin.korvel-part", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(file_marked_source(fd, c.size, MTIME, MTIME_NS), c.marked);
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 2000) << "what arrived stays";
        close(fd);
    }
}

}  // namespace

namespace {

// A small file hashed for a probe while this station sends a file of its
// own: the probe's hash is its file's, and the file being sent reads on
// from where it was, every byte in order (the read-ahead is the sent
// file's alone).
TEST(CheckSteps, AProbeHashedWhileAFileIsSentLeavesThatFilesBytesInOrder) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("probe-beside"));
    const Bytes sent = pattern(300000, 6), small = pattern(5000, 7);
    write_file("sent.bin", sent);
    write_file("small.bin", small);
    int64_t size = 0;
    int out = file_open_read("sent.bin", &size);
    ASSERT_GE(out, 0);
    Bytes got(sent.size());
    ASSERT_EQ(file_read_all(out, got.data(), BLOCK_SIZE), BLOCK_SIZE);
    int in = open("small.bin", O_RDONLY);
    ASSERT_GE(in, 0);
    uint8_t hash[HASH_BYTES], want[HASH_BYTES];
    ASSERT_TRUE(hash_small_file(in, (int64_t)small.size(), hash));
    close(in);
    hash_of(small, small.size(), want);
    EXPECT_EQ(memcmp(hash, want, HASH_BYTES), 0);
    ASSERT_EQ(file_read_all(out, got.data() + BLOCK_SIZE, sent.size() - BLOCK_SIZE), (long)(sent.size() - BLOCK_SIZE));
    file_close(out);
    EXPECT_TRUE(got == sent) << "the file being sent lost or skipped bytes";
}

// A range checked in steps: each step reads until the range is done, a key
// waits, or its time is up; the hash is the same however many steps it took.
TEST(CheckSteps, ARangeCheckedInStepsHashesAsInOneGo) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("steps"));
    const Bytes data = pattern((5 << 20) + 123, 4);
    write_file("r.bin", data);
    int fd = open("r.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t want[HASH_BYTES], got[HASH_BYTES];
    hash_of(data, 3 * CHECK_PIECE + 7, want);
    // No time at all: a piece a step.
    check_begin(CHECK_IN, fd, 3 * CHECK_PIECE + 7, HASH_RECEIVE);
    int steps = 0, how;
    int64_t last = 0;
    while ((how = check_step(CHECK_IN, 0)) == CHECK_GOING) {
        steps++;
        EXPECT_GT(check_done_bytes(CHECK_IN), last);
        last = check_done_bytes(CHECK_IN);
    }
    EXPECT_EQ(how, CHECK_READ);
    EXPECT_EQ(steps, 3);
    EXPECT_FALSE(check_going(CHECK_IN));
    hash_now(HASH_RECEIVE, got);
    EXPECT_EQ(memcmp(got, want, HASH_BYTES), 0);
    // A key waiting ends a step however much time is left; the key stays for the loop.
    check_begin(CHECK_OUT, fd, (int64_t)data.size(), HASH_SEND);
    con_push_key('x');
    EXPECT_EQ(check_step(CHECK_OUT, 60000), CHECK_GOING);
    EXPECT_EQ(check_done_bytes(CHECK_OUT), CHECK_PIECE);
    ASSERT_TRUE(con_kbhit());
    EXPECT_EQ(con_getch(), 'x');
    EXPECT_EQ(check_step(CHECK_OUT, 60000), CHECK_READ);
    hash_of(data, data.size(), want);
    hash_now(HASH_SEND, got);
    EXPECT_EQ(memcmp(got, want, HASH_BYTES), 0);
    // A file shorter than the range: unread, errno 0; and a check given up frees its slot.
    check_begin(CHECK_IN, fd, (int64_t)data.size() + 1, HASH_RECEIVE);
    EXPECT_EQ(check_step(CHECK_IN, 60000), CHECK_UNREAD);
    EXPECT_EQ(errno, 0);
    check_begin(CHECK_IN, fd, (int64_t)data.size(), HASH_RECEIVE);
    EXPECT_TRUE(check_going(CHECK_IN));
    check_end(CHECK_IN);
    EXPECT_FALSE(check_going(CHECK_IN));
    close(fd);
    dir.leave();
}

// The part hash of the message the receiver sent, if one went.
// While the receiver checks a whole file that is here, its keys work between
// the steps (a piece each here): what is typed shows on the typed line and
// Enter sends it; once its check and the sender's hash are done, the file
// is found the same and skipped.
TEST_F(Resume, TheReceiverTypesWhileItChecks) {
    const Bytes data = pattern((4 << 20) + 500, 6);
    place("big.bin", data, -1);
    check_step_ms = 0;
    fake_queue(offer_msg(1, (int64_t)data.size(), "big.bin"));
    ASSERT_EQ(loop_step(), 1);
    ASSERT_EQ(answers().size(), 1u);
    ASSERT_EQ(answers()[0].verdict, ANSWER_CHECK);
    int64_t held = 0;
    uint8_t got[HASH_BYTES], want[HASH_BYTES];
    // A turn with a step, then a turn with a key, in turn.
    for (int key : {'h', 'i', '\r'}) {
        ASSERT_EQ(loop_step(), 1);
        EXPECT_TRUE(check_going(CHECK_IN));
        EXPECT_EQ(sent_part_hash(fake.sent, &held, got), 0);
        EXPECT_NE(status_field().find("Checking 'big.bin'"), std::string::npos) << status_field();
        con_push_key(key);
        ASSERT_EQ(loop_step(), 1);
    }
    EXPECT_TRUE(check_going(CHECK_IN));
    int texts = 0;
    for (const Bytes& m : fake.sent) texts += text_of(m) == "hi";
    EXPECT_EQ(texts, 1) << "Enter sent the line typed during the check";
    EXPECT_EQ(words(fake.sent), std::vector<std::string>{}) << "no word before this side's check is done";
    fake_queue(part_hash_msg(1, (int64_t)data.size(), data));
    ASSERT_TRUE(run_queue());
    check_step_ms = CHECK_STEP_MS;
    EXPECT_EQ(sent_part_hash(fake.sent, &held, got), 0);
    (void)want;
    EXPECT_EQ(words(fake.sent), std::vector<std::string>{"2@0"});
    EXPECT_NE(status_field().find("already here and the same"), std::string::npos) << status_field();
}

// A station that checks a file it sends and a file it receives at once, a
// piece of each in turn, keeps the two hashes apart: the hash it sends is
// of the file it sends, and the file here is found the same as the one the
// peer sends (both offers are number 1: each word and hash goes to the half
// it is meant for).
TEST_F(Resume, ChecksBothWaysAtOnceKeepTheirHashesApart) {
    const Bytes out = pattern(5 * CHECK_PIECE + 11, 4), in = pattern(5 * CHECK_PIECE + 13, 5);
    write_file("out.bin", out);
    place("in.bin", in, -1);
    scan_directory();
    check_step_ms = 0;
    ASSERT_EQ(press_f1_on_listed("out.bin"), 1);
    uint8_t a[MSG_AREA_SIZE];
    fake_queue(Bytes(a, a + build_check_answer(a, 1, 0, (int64_t)out.size())));
    fake_queue(offer_msg(1, (int64_t)in.size(), "in.bin"));
    fake_queue(part_hash_msg(1, (int64_t)in.size(), in));
    ASSERT_TRUE(run_queue());
    check_step_ms = CHECK_STEP_MS;
    EXPECT_EQ(words(fake.sent), std::vector<std::string>{"2@0"}) << "the file here is found the same";
    int64_t held = 0;
    uint8_t got[HASH_BYTES], want[HASH_BYTES];
    ASSERT_EQ(sent_part_hash(fake.sent, &held, got), 1);
    hash_of(out, out.size(), want);
    EXPECT_EQ(held, (int64_t)out.size());
    EXPECT_EQ(memcmp(got, want, HASH_BYTES), 0) << "the hash sent is the file sent's";
    fake_queue(resume_msg(1, RESUME_SKIP, 0));
    fake_queue(batch_end_msg(1));
    ASSERT_TRUE(run_queue());
    EXPECT_FALSE(batch_send_going()) << "the word on the file sent reached the sending half";
}

// The stop key during the receiver's check stops the batch: no hash goes,
// and the stop goes to the sender. Esc during a check still ends the run.
// Either way a part stays as it was, and a whole file being checked stays
// alone: the temporary file opened beside it goes.
TEST_F(Resume, StopAndEscDuringTheReceiversCheck) {
    const Bytes data = pattern((3 << 20) + 500, 8);
    const Bytes part(data.begin(), data.begin() + (2 << 20) + 1000);
    for (int whole : {0, 1})
        for (int key : {(int)KEY_STOP_BATCH, (int)KEY_ESC}) {
            SCOPED_TRACE(std::string(whole ? "a whole file, " : "a part, ") + (key == KEY_ESC ? "Esc" : "F2"));
            TearDown();
            SetUp();
            if (whole)
                place("big.bin", data, -1);
            else
                place(".big.bin.korvel-part", part, (int64_t)data.size());
            check_step_ms = 0;
            check_beside_held = 1;  // a part's check, read beside the loop, is still under way at the key
            fake_queue(offer_msg(1, (int64_t)data.size(), "big.bin"));
            ASSERT_EQ(loop_step(), 1);
            ASSERT_EQ(answers().size(), 1u);
            ASSERT_EQ(answers()[0].verdict, ANSWER_CHECK);
            ASSERT_EQ(loop_step(), 1);
            ASSERT_TRUE(check_going(CHECK_IN));
            con_push_key(key);
            if (key == KEY_ESC) {
                EXPECT_EQ(loop_step(), 0) << "Esc ends the run";
                receive_end();
            } else {
                ASSERT_EQ(loop_step(), 1);
                EXPECT_FALSE(check_going(CHECK_IN));
                int stops = 0;
                for (const Bytes& m : fake.sent) stops += !m.empty() && m[0] == MSG_STOP;
                EXPECT_EQ(stops, 1);
                uint8_t a[16];
                fake_queue(Bytes(a, a + build_batch_end(a, 1, BATCH_STOPPED)));
                ASSERT_TRUE(run_queue());
            }
            check_step_ms = CHECK_STEP_MS;
            check_beside_held = 0;
            int64_t held;
            uint8_t got[HASH_BYTES];
            EXPECT_EQ(sent_part_hash(fake.sent, &held, got), 0);
            Bytes now;
            if (whole) {
                ASSERT_TRUE(read_file("big.bin", &now));
                EXPECT_EQ(now, data);
                EXPECT_EQ(dir_names(), std::vector<std::string>{"big.bin"});
            } else {
                ASSERT_TRUE(read_file(".big.bin.korvel-part", &now));
                EXPECT_EQ(now, part) << "the part is left as it was";
                EXPECT_EQ(dir_names(), std::vector<std::string>{".big.bin.korvel-part"});
            }
        }
}

}  // namespace

namespace {

// The head start of the sync: the bytes just written are handed to the disk
// and the file's position is left where it was; a call that fails says so.
TEST(Writeback, TheSpanJustWrittenIsHandedToTheDisk) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("writeback"));
    int fd = open("w.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const Bytes data = pattern(3 << 20, 2);
    ASSERT_TRUE(file_write_all(fd, data.data(), data.size()));
    struct Case {
        const char* what;
        int64_t span;
    } cases[] = {{"the last MiB", 1 << 20}, {"all of it", 3 << 20}, {"more than was written", 5 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(file_start_writeback(fd, c.span), 1);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)data.size());
    }
    close(fd);
    errno = 0;
    EXPECT_EQ(file_start_writeback(fd, 1 << 20), 0);
    EXPECT_EQ(errno, EBADF);
    dir.leave();
}

}  // namespace

namespace {
// Descriptors of this process open on a file whose name holds `part`.
int fds_naming(const std::string& part) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    for (struct dirent* e = readdir(d); e; e = readdir(d)) {
        char target[4096];
        ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = 0;
        n += strstr(target, part.c_str()) != nullptr;
    }
    closedir(d);
    return n;
}
}  // namespace

// The reset leaves the receiving side as before any file, from any point of
// a file: mid-check (a part hashed beside its rest, or a whole file here
// hashed for the sender), or mid-blocks. Nothing it held stays open, no
// check goes on, and the next file is received as the first would be.
TEST_F(Resume, TheResetLeavesNothingOfAFileUnderWay) {
    const Bytes data = pattern((3 << 20) + 500, 8);
    const Bytes part(data.begin(), data.begin() + (2 << 20) + 1000);
    for (const char* how : {"a part under its check", "a whole file under its check", "blocks"}) {
        SCOPED_TRACE(how);
        TearDown();
        SetUp();
        if (how[2] == 'p') place(".big.bin.korvel-part", part, (int64_t)data.size());
        if (how[2] == 'w') place("big.bin", data, -1);
        check_step_ms = 0;
        fake_queue(offer_msg(1, (int64_t)data.size(), "big.bin"));
        if (how[0] == 'b') {
            queue_blocks(slice(data, 0, 3000), 0);
            ASSERT_TRUE(run_queue());
        } else {
            ASSERT_EQ(loop_step(), 1);  // the offer, answered
        }
        ASSERT_EQ(answers().size(), 1u);
        ASSERT_EQ(answers()[0].verdict, how[0] == 'b' ? ANSWER_TAKE : ANSWER_CHECK);
        if (how[0] != 'b') {
            ASSERT_EQ(loop_step(), 1);  // the check begins
            ASSERT_TRUE(check_going(CHECK_IN));
        }
        EXPECT_GT(fds_naming("big.bin"), 0) << "the file under way was open before the reset";
        receive_reset();
        EXPECT_FALSE(check_going(CHECK_IN));
        EXPECT_EQ(rx_file, -1);
        EXPECT_EQ(fds_naming("big.bin"), 0) << "every descriptor of the file is closed";
        fake.sent.clear();
        fake_queue(msg_header(2500, "next.txt"));
        fake_queue(msg_block(0, slice(data, 0, 1000)));
        fake_queue(msg_block(1, slice(data, 1000, 2000)));
        fake_queue(msg_block(2, slice(data, 2000, 2500)));
        ASSERT_TRUE(run_queue());
        Bytes got;
        ASSERT_TRUE(read_file("next.txt", &got));
        EXPECT_EQ(got, slice(data, 0, 2500));
        EXPECT_EQ(acks(), 3);
    }
}

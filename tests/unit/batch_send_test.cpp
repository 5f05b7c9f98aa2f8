// Sending a batch against the scripted host: what goes out in which order,
// a top entry waiting for its answer, a refusal stopping a file at once,
// and links and other kinds skipped.
#include <sys/stat.h>

#include "protocol/check.h"
#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

Bytes answer_msg(int32_t number, int verdict, const char* reason) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_answer(a, number, verdict, 0, reason));
}

Bytes check_answer_msg(int32_t number, int32_t from, int64_t held) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_check_answer(a, number, from, held));
}

// The receiver's hash of the first `held` bytes of what it holds.
Bytes part_hash_msg(int32_t number, int64_t held, const Bytes& data) {
    uint8_t h[HASH_BYTES];
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), std::min((size_t)held, data.size()));
    hash_now(HASH_SCRATCH, h);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_part_hash(a, number, held, h));
}

// "O<number>:<path>" for an offer, "B<number>" for a block, "E" for the batch end.
std::vector<std::string> outline(const std::vector<Bytes>& sent) {
    std::vector<std::string> out;
    for (const Bytes& m : sent) {
        Offer o;
        if (read_offer(m.data(), (int)m.size(), &o))
            out.push_back("O" + std::to_string(o.number) + ":" + o.path);
        else if (!m.empty() && m[0] == MSG_BLOCK)
            out.push_back("B" + std::to_string(get32(m.data() + OFF_SIZE)));
        else if (!m.empty() && m[0] == MSG_BATCH_END)
            out.push_back("E");
        else if (!m.empty() && m[0] == MSG_FILE_CHECK)
            out.push_back("C" + std::to_string(get32(m.data() + OFF_NUMBER)));
        else if (!m.empty() && m[0] == MSG_RESUME)
            out.push_back("R" + std::to_string(m[OFF_RESUME_HOW]) + "@" + std::to_string(get32(m.data() + OFF_RESUME_FROM)));
        else if (msg_is_given_up(m.data(), (int)m.size(), "f.bin"))
            out.push_back("G");
    }
    return out;
}

class BatchSend : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        peer_speaks = SPEAKS_OFFERS;
        tag_clear();
    }
    void TearDown() override {
        // Whatever the test left of a batch ends with the peer's stop and
        // the answers to the blocks still on their way.
        uint8_t a[64];
        fake.incoming.clear();
        fake_queue(Bytes(a, a + build_stop(a, 0, STOP_BY_RECEIVER, "end of test")));
        for (int i = 0; i < 20; i++) fake_queue(msg_ack());
        run_queue();
        EXPECT_FALSE(batch_sending());
        peer_speaks = 0;
        tag_clear();
        TransferTest::TearDown();
    }
    void f1_on_tagged(const std::vector<std::string>& names) {
        scan_directory();
        for (int i = 0; i < entry_count; i++)
            for (const std::string& n : names)
                if (n == entries[i].name) tag_toggle(i);
        con_push_key(KEY_F1);
        ASSERT_EQ(loop_step(), 1);
    }
};

// The folder's offer waits for its answer; inside it the offers go without
// waiting. The file refused after its second block is not sent on: the batch
// ends once the block on its way is answered. The link is skipped.
TEST_F(BatchSend, ARefusalStopsTheFileAtOnce) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/big.bin", pattern(10000));
    ASSERT_EQ(symlink("big.bin", "d/link"), 0);
    f1_on_tagged({"d"});
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d"})) << "nothing of d before its answer";
    EXPECT_TRUE(batch_sending());
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    fake_queue(answer_msg(2, ANSWER_REFUSE, "No space left on device"));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/big.bin", "B0", "B1", "E"}));
    EXPECT_FALSE(batch_sending());
}

// A folder refused at the top costs nothing of its bytes; the next entry goes.
TEST_F(BatchSend, ARefusedFolderIsSkippedWhole) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    write_file("a/in.bin", pattern(3000));
    write_file("b.txt", pattern(10));
    f1_on_tagged({"a", "b.txt"});
    fake_queue(answer_msg(1, ANSWER_REFUSE, "'a' is already here"));
    fake_queue(answer_msg(2, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:a", "O2:b.txt", "B0", "C2", "E"}));
    EXPECT_EQ(status_field(), "Not sent: 'a' is already here");
    EXPECT_EQ(tag_count(nullptr), 0) << "the tags are cleared once the batch starts";
}

// F1 while a batch goes says so and starts nothing; typing still works.
TEST_F(BatchSend, TheStationStaysUsableWhileItSends) {
    write_file("f.bin", pattern(5000));
    write_file("g.bin", pattern(10));
    f1_on_tagged({"f.bin"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    ASSERT_TRUE(run_queue());
    ASSERT_TRUE(batch_sending());
    size_t sent = fake.sent.size();
    con_push_key('h');
    con_push_key('i');
    ASSERT_EQ(loop_step(), 1);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_STREQ(typed_text, "hi");
    con_push_key(KEY_F1);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "A send is under way: F1 waits until it has ended");
    EXPECT_EQ(fake.sent.size(), sent) << "nothing more went";
}

// The receiver's check of what it holds decides what goes: the rest of a
// part that matches, the whole file when it does not, nothing for a whole
// copy that is the same. Answers that do not fit the offer end the file
// with a line, and nothing of it goes; one to an offer never made is
// ignored with a line. The check after the last block is of the whole file.
TEST_F(BatchSend, TheReceiversCheckDecidesWhatGoes) {
    const Bytes data = pattern(3500, 3);
    Bytes altered = data;
    altered[5] ^= 1;
    struct Case {
        const char* what;
        Bytes answer, hash;
        std::vector<std::string> outline;
        const char* line;  // in the status field once the batch ends ("" for the default)
    } cases[] = {
        {"a matching part", check_answer_msg(1, 2, 2000), part_hash_msg(1, 2000, data),
         {"O1:f.bin", "R1@2", "B2", "B3", "C1", "E"}, ""},
        {"a part that differs", check_answer_msg(1, 2, 2000), part_hash_msg(1, 2000, altered),
         {"O1:f.bin", "R0@0", "B0", "B1", "B2", "B3", "C1", "E"}, ""},
        {"the same whole file", check_answer_msg(1, 0, 3500), part_hash_msg(1, 3500, data), {"O1:f.bin", "R2@0", "E"},
         "'f.bin' is already there and the same: skipped"},
        {"a different whole file", check_answer_msg(1, 0, 3500), part_hash_msg(1, 3500, altered),
         {"O1:f.bin", "R0@0", "B0", "B1", "B2", "B3", "C1", "E"}, ""},
        {"a hash of another range", check_answer_msg(1, 2, 2000), part_hash_msg(1, 3000, data), {"O1:f.bin"}, ""},
        {"bytes past the file", check_answer_msg(1, 4, 4000), part_hash_msg(1, 4000, data), {"O1:f.bin", "G", "E"},
         "'f.bin' not sent: the answer names bytes it does not have"},
        {"a whole file of another size", check_answer_msg(1, 0, 3000), part_hash_msg(1, 3000, data),
         {"O1:f.bin", "G", "E"}, "'f.bin' not sent: the answer names bytes it does not have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        write_file("f.bin", data);
        f1_on_tagged({"f.bin"});
        fake_queue(c.answer);
        fake_queue(c.hash);
        for (int i = 0; i < 4; i++) fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), c.outline);
        // A hash of a range other than the one named is ignored: the sender still waits for it.
        EXPECT_EQ(batch_sending(), c.outline.size() == 1);
        if (c.line[0]) {
            EXPECT_EQ(status_field(), c.line);
        }
        for (const Bytes& m : fake.sent) {
            FileCheck fc;
            if (!read_file_check(m.data(), (int)m.size(), &fc)) continue;
            uint8_t want[HASH_BYTES];
            hash_reset(HASH_SCRATCH);
            hash_add(HASH_SCRATCH, data.data(), data.size());
            hash_now(HASH_SCRATCH, want);
            EXPECT_EQ(memcmp(fc.hash, want, HASH_BYTES), 0) << "the whole file's hash, resumed or not";
            EXPECT_EQ(fc.size, 3500);
        }
    }
}

// A refusal while the check is under way ends the wait for its hash: the
// next entry goes.
TEST_F(BatchSend, ARefusalDuringACheckLetsTheBatchGoOn) {
    write_file("f.bin", pattern(3500));
    write_file("g.bin", pattern(10));
    f1_on_tagged({"f.bin", "g.bin"});
    fake_queue(check_answer_msg(1, 2, 2000));
    fake_queue(answer_msg(1, ANSWER_REFUSE, "no room"));
    fake_queue(answer_msg(2, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "O2:g.bin", "B0", "C2", "E"}));
    EXPECT_FALSE(batch_sending());
}

TEST_F(BatchSend, AnAnswerToAnOfferNeverMadeIsIgnored) {
    write_file("f.bin", pattern(1500));
    f1_on_tagged({"f.bin"});
    fake_queue(check_answer_msg(9, 1, 1000));
    fake_queue(part_hash_msg(9, 1000, pattern(1500)));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin"})) << "still waiting for the answer to 1";
    std::vector<PanelLine> lines;
    std::string title;
    companion_lines(140, 40, &lines, &title);
    int said = 0;
    for (const PanelLine& l : lines) said += l.text.find("offer 9, never made") != std::string::npos;
    EXPECT_EQ(said, 1);
    said = 0;
    for (const PanelLine& l : lines) said += l.text.find("A hash for offer 9, not awaited, was ignored") != std::string::npos;
    EXPECT_EQ(said, 1);
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "B0", "B1", "C1", "E"}));
}

}  // namespace

// Sending a batch against the scripted host: what goes out in which order,
// a top entry waiting for its answer, a refusal stopping a file at once,
// and links and other kinds skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/batch_send.h"
#include "protocol/check.h"
#include "protocol/paths.h"
#include "protocol/send_queue.h"
#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

Bytes answer_msg(int32_t number, int verdict, const char* reason, int32_t kind = REFUSE_UNSAID) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_answer(a, number, verdict, 0, reason, kind));
}

Bytes check_answer_msg(int32_t number, int32_t from, int64_t held) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_check_answer(a, number, from, held));
}

// A hash of the first `held` bytes of `data` (an older receiver's of what it holds).
Bytes part_hash_msg(int32_t number, int64_t held, const Bytes& data) {
    uint8_t h[HASH_BYTES];
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, data.data(), std::min((size_t)held, data.size()));
    hash_now(HASH_SCRATCH, h);
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_part_hash(a, number, held, h));
}

Bytes resume_msg(int32_t number, int how, int32_t from) {
    uint8_t a[16];
    return Bytes(a, a + build_resume(a, number, how, from));
}

Bytes batch_done_msg(int32_t files);

// "O<number>:<path>" for an offer ("O<number>:<path>-><target>" for a link), "B<number>" for a block, "E" for the batch
// end, "C" a file's check, "R<how>@<block>" a word, "H<number>" a part's hash.
std::vector<std::string> outline(const std::vector<Bytes>& sent) {
    std::vector<std::string> out;
    for (const Bytes& m : sent) {
        Offer o;
        if (read_offer(m.data(), (int)m.size(), &o) && o.kind == OFFER_LINK)
            out.push_back("O" + std::to_string(o.number) + ":" + o.path + "->" + std::string(o.target, (size_t)o.target_len));
        else if (read_offer(m.data(), (int)m.size(), &o))
            out.push_back("O" + std::to_string(o.number) + ":" + o.path);
        else if (!m.empty() && m[0] == MSG_BLOCK)
            out.push_back("B" + std::to_string(get32(m.data() + OFF_SIZE)));
        else if (!m.empty() && m[0] == MSG_BATCH_END)
            out.push_back("E");
        else if (!m.empty() && m[0] == MSG_FILE_CHECK)
            out.push_back("C" + std::to_string(get32(m.data() + OFF_NUMBER)));
        else if (!m.empty() && m[0] == MSG_RESUME)
            out.push_back("R" + std::to_string(m[OFF_RESUME_HOW]) + "@" + std::to_string(get32(m.data() + OFF_RESUME_FROM)));
        else if (!m.empty() && m[0] == MSG_PART_HASH)
            out.push_back("H" + std::to_string(get32(m.data() + OFF_NUMBER)));
        else if (msg_is_given_up(m.data(), (int)m.size(), "f.bin"))
            out.push_back("G");
        else if (!m.empty() && m[0] == MSG_LEFT_OUT) {
            int32_t number;
            char path[OFFER_PATH_BYTES + 2], reason[REASON_BYTES + 2];
            if (read_left_out(m.data(), (int)m.size(), &number, path, reason))
                out.push_back("L" + std::to_string(number) + ":" + path + ":" + reason);
        }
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
        send_queue_clear();
        fake.incoming.clear();
        fake_queue(Bytes(a, a + build_stop(a, 0, STOP_BY_RECEIVER, "end of test")));
        for (int i = 0; i < 20; i++) fake_queue(msg_ack());
        // A peer that says it ends each batch with its word says it.
        uint8_t d[16];
        if (peer_speaks & SPEAKS_BATCH_DONE) fake_queue(Bytes(d, d + build_batch_done(d, 0)));
        run_queue();
        EXPECT_FALSE(batch_send_going());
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
    EXPECT_TRUE(batch_send_going());
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    fake_queue(answer_msg(2, ANSWER_REFUSE, "No space left on device"));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/big.bin", "B0", "B1", "E"}));
    EXPECT_FALSE(batch_send_going());
}

// A folder of small files, answered one acknowledgement at a time: the most
// blocks that were ever sent and not yet answered, and what went. Streaming,
// the next file's offer and first block go right after a file's last block;
// under vantor --stop-and-wait no block goes before the one before it was
// answered, and the same batch arrives.
TEST_F(BatchSend, StopAndWaitAnswersEveryBlockOfABatchBeforeTheNext) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/a.bin", pattern(1500));
    write_file("d/b.bin", pattern(500));
    write_file("d/c.bin", pattern(10));
    std::vector<std::string> outlines[2];
    int most_unanswered[2] = {0, 0};
    for (int stop_and_wait = 0; stop_and_wait < 2; stop_and_wait++) {
        SCOPED_TRACE(stop_and_wait);
        ASSERT_EQ(host_stop_and_wait(stop_and_wait), 1);
        fake.sent.clear();
        f1_on_tagged({"d"});
        fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        ASSERT_TRUE(run_queue());
        int acks = 0;
        for (int turn = 0; turn < 20 && batch_send_going(); turn++) {
            int blocks = 0;
            for (const Bytes& m : fake.sent) blocks += !m.empty() && m[0] == MSG_BLOCK;
            most_unanswered[stop_and_wait] = std::max(most_unanswered[stop_and_wait], blocks - acks);
            fake_queue(msg_ack());
            acks++;
            ASSERT_TRUE(run_queue());
        }
        EXPECT_FALSE(batch_send_going());
        outlines[stop_and_wait] = outline(fake.sent);
    }
    host_stop_and_wait(0);
    EXPECT_GT(most_unanswered[0], 1) << "streaming: the next file goes before a last block is answered";
    EXPECT_EQ(most_unanswered[1], 1);
    EXPECT_EQ(outlines[1], outlines[0]);
    EXPECT_EQ(outlines[1], (std::vector<std::string>{"O1:d", "O2:d/a.bin", "B0", "B1", "C2", "O3:d/b.bin", "B0", "C3",
                                                     "O4:d/c.bin", "B0", "C4", "E"}));
}

// Under --stop-and-wait the next file's offer goes before the last block of
// the file before it is answered (a receiver that does not give the batch's
// last word answers that block only when the batch's next message comes),
// while none of the next file's blocks does.
TEST_F(BatchSend, StopAndWaitOffersTheNextFileBeforeTheLastBlockIsAnswered) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/a.bin", pattern(1500));
    write_file("d/b.bin", pattern(500));
    peer_speaks = SPEAKS_OFFERS;
    ASSERT_EQ(host_stop_and_wait(1), 1);
    f1_on_tagged({"d"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/a.bin", "B0", "B1", "C2", "O3:d/b.bin"}));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    host_stop_and_wait(0);
    EXPECT_EQ(outline(fake.sent),
              (std::vector<std::string>{"O1:d", "O2:d/a.bin", "B0", "B1", "C2", "O3:d/b.bin", "B0", "C3", "E"}));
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
    EXPECT_EQ(status_field(), "Sent 1 of 2; Not sent: 'a' is already here");
    EXPECT_EQ(tag_count(nullptr), 0) << "the tags are cleared once the batch starts";
}

// The batch's line in the sender's companion panel ("" when none shows).
std::string batch_out_line() {
    std::vector<PanelLine> lines;
    companion_lines(200, 40, &lines, nullptr);
    for (const PanelLine& l : lines)
        if (l.text.find("\u2192 batch ") != std::string::npos) return l.text.substr(l.text.find("\u2192 batch "));
    return "";
}

// What the batch holds goes once it is counted, before the first offer:
// files inside folders, links left out. The panel shows the whole batch
// from its start, nothing of an earlier batch's bytes.
TEST_F(BatchSend, TheTotalsGoBeforeTheFirstOffer) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/big.bin", pattern(10000));
    ASSERT_EQ(symlink("big.bin", "d/link"), 0);
    write_file("b.txt", pattern(10));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        fake.sent.clear();
        f1_on_tagged({"d", "b.txt"});
        ASSERT_GE(fake.sent.size(), 2u);
        int32_t files = -1;
        int64_t bytes = -1;
        ASSERT_TRUE(read_batch_totals(fake.sent[0].data(), (int)fake.sent[0].size(), &files, &bytes));
        EXPECT_EQ(files, 2);
        EXPECT_EQ(bytes, 10010);
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:b.txt"}));
        EXPECT_EQ(batch_out_line().rfind("\u2192 batch 0 of 2 files, 0 of 10,010 bytes, ", 0), 0u) << batch_out_line();
        fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        fake_queue(msg_ack());
        fake_queue(answer_msg(2, ANSWER_TAKE, ""));
        fake_queue(answer_msg(3, ANSWER_TAKE, ""));
        for (int i = 0; i < 10; i++) fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(batch_send_going());
    }
}

// A peer that never said it takes offers: F1 with entries tagged says that
// the other station takes one file at a time and sends nothing; the tags stay.
TEST_F(BatchSend, TagsForAPeerOfOneFileAtATimeAreNotDroppedSilently) {
    peer_speaks = 0;
    write_file("f.bin", pattern(500));
    write_file("g.bin", pattern(10));
    f1_on_tagged({"f.bin", "g.bin"});
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_FALSE(batch_send_going());
    EXPECT_EQ(status_bar(), "The other station takes one file at a time: F6 clears the tags");
    EXPECT_EQ(tag_count(nullptr), 2);
    tag_clear();
    for (int i = 0; i < entry_count; i++)
        if (strcmp(entries[i].name, "g.bin") == 0) view.selected = i;
    con_push_key(KEY_F1);  // without tags, F1 sends the highlighted file as a header
    fake_queue(msg_ack());
    ASSERT_EQ(loop_step(), 1);
    ASSERT_FALSE(fake.sent.empty());
    EXPECT_EQ(fake.sent[0][0], MSG_FILE_HEADER);
}

// A file past what 32-bit block numbers count is skipped with its reason
// before anything of it goes; one of exactly that size is offered.
TEST_F(BatchSend, AFileBeyondWhatBlocksCountIsSkipped) {
    struct Case {
        const char* name;
        int64_t size;
        int offered;
    } cases[] = {{"most.img", (int64_t)MAX_BATCH_FILE, 1}, {"past.img", (int64_t)MAX_BATCH_FILE + 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.name, Bytes());
        ASSERT_EQ(truncate(c.name, c.size), 0) << "a sparse file of 2.1 TB";
        fake.sent.clear();
        f1_on_tagged({c.name});
        std::vector<std::string> sent = outline(fake.sent);
        if (c.offered) {
            EXPECT_EQ(sent, (std::vector<std::string>{std::string("O1:") + c.name}));
            uint8_t a[64];
            fake_queue(Bytes(a, a + build_stop(a, 0, STOP_BY_RECEIVER, "enough")));
            fake_queue(msg_ack());
            ASSERT_TRUE(run_queue());
        } else {
            EXPECT_EQ(sent, (std::vector<std::string>{"E"})) << "no offer, no block";
            std::vector<PanelLine> lines;
            companion_lines(200, 40, &lines, nullptr);
            std::string said = std::string("Skipped '") + c.name + "': larger than 2.1 TB, more than a transfer counts";
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const PanelLine& l) { return l.text.find(said) != std::string::npos; }))
                << "the history says why";
        }
        EXPECT_FALSE(batch_send_going());
        unlink(c.name);
    }
}

// Entering a directory while a batch goes is browsing, not a second send.
TEST_F(BatchSend, F1EntersADirectoryWhileABatchGoes) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("f.bin", pattern(5000));
    f1_on_tagged({"f.bin"});
    ASSERT_TRUE(batch_send_going());
    for (int i = 0; i < entry_count; i++)
        if (strcmp(entries[i].name, "sub") == 0) view.selected = i;
    con_push_key(KEY_F1);
    ASSERT_EQ(loop_step(), 1);
    char here[4096];
    ASSERT_TRUE(dir_current(here, sizeof here));
    EXPECT_EQ(std::string(here), dir + "/sub");
    EXPECT_TRUE(batch_send_going());
    // The batch goes on from the folder it began in.
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    for (int i = 0; i < 5; i++) fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "B0", "B1", "B2", "B3", "B4", "C1", "E"}));
    EXPECT_FALSE(batch_send_going());
    ASSERT_TRUE(dir_change(dir.c_str()));
}

// The history gets one row per batch, not one per file of it; a file sent
// on its own keeps its row, with its name and rate.
TEST_F(BatchSend, TheHistoryHasOneRowPerBatch) {
    companion_reset();
    companion_clock = []() -> int64_t { return 0; };  // every file takes "under 0.1 s"
    write_file("a.bin", pattern(1000));
    write_file("b.bin", pattern(10));
    f1_on_tagged({"a.bin", "b.bin"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(answer_msg(2, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    ASSERT_FALSE(batch_send_going());
    f1_on_tagged({"b.bin"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    ASSERT_FALSE(batch_send_going());
    std::vector<PanelLine> lines;
    companion_lines(200, 60, &lines, nullptr);
    std::vector<std::string> rows;
    for (const PanelLine& l : lines)
        if (l.text.find("ent ") != std::string::npos) rows.push_back(l.text.substr(l.text.find(':') + 7));
    EXPECT_EQ(rows, (std::vector<std::string>{"Sent 2 files, 1,010 bytes", "sent 'b.bin', 10 bytes in under 0.1 s",
                                              "Sent 1 file, 10 bytes"}));
    companion_reset();
}

// Inside a folder, where offers do not wait for their answers, a name the
// receiver would refuse is skipped before any of its bytes go, with its line.
TEST_F(BatchSend, ANameTheReceiverRefusesIsSkippedInsideAFolder) {
    companion_reset();
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/.hidden", pattern(5000));
    write_file("d/ok.txt", pattern(10));
    f1_on_tagged({"d"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(answer_msg(2, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/ok.txt", "B0", "C2", "E"}));
    std::vector<PanelLine> lines;
    companion_lines(200, 40, &lines, nullptr);
    std::string said = std::string("Skipped 'd/.hidden': ") + paths_check_text(PATH_HIDDEN_PART);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const PanelLine& l) { return l.text.find(said) != std::string::npos; }))
        << "the history says why";
}

// Toward a peer that takes them, a folder's hidden entries go as any other
// and a link inside whose target stays inside goes as that link; a link
// that leads out or is absolute, a name of the station's own temporary
// files and a link tagged on its own at the top are left out with why.
// Toward a peer that does not say so, hidden names and links are left out
// as they always were.
TEST_F(BatchSend, HiddenEntriesAndInsideLinksGoTowardAPeerThatTakesThem) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/.git", 0755), 0);
    ASSERT_EQ(mkdir("d/src", 0755), 0);
    write_file("d/.env", pattern(5));
    write_file("d/.git/HEAD", pattern(10));
    write_file("d/src/main.c", pattern(20));
    write_file("d/.a.korvel-part", pattern(3));
    ASSERT_EQ(symlink("src/main.c", "d/main.c"), 0);
    ASSERT_EQ(symlink("../.env", "d/src/up"), 0);
    ASSERT_EQ(symlink("/etc/passwd", "d/abs"), 0);
    ASSERT_EQ(symlink("../x", "d/out"), 0);
    ASSERT_EQ(symlink("d/src/main.c", "lonely"), 0);
    const std::string hidden = paths_check_text(PATH_HIDDEN_PART), own = paths_check_text(PATH_PART_NAME);
    const struct {
        int speaks;
        std::vector<std::string> sent;
    } cases[] = {
        {SPEAKS_OFFERS | SPEAKS_BATCH_DONE | SPEAKS_LINKS,
         {"O1:d", "L0:d/.a.korvel-part:" + own, "O2:d/.env", "B0", "C2", "O3:d/.git", "O4:d/.git/HEAD", "B0", "C4",
          "L0:d/abs:" + std::string(paths_link_text(LINK_ABSOLUTE)), "O5:d/main.c->src/main.c",
          "L0:d/out:" + std::string(paths_link_text(LINK_LEADS_OUT)), "O6:d/src", "O7:d/src/main.c", "B0", "C7",
          "O8:d/src/up->../.env", "L0:lonely:a symbolic link", "E"}},
        {SPEAKS_OFFERS | SPEAKS_BATCH_DONE,
         {"O1:d", "L0:d/.a.korvel-part:" + hidden, "L0:d/.env:" + hidden, "L0:d/.git:" + hidden,
          "L0:d/abs:a symbolic link", "L0:d/main.c:a symbolic link", "L0:d/out:a symbolic link", "O2:d/src",
          "O3:d/src/main.c", "B0", "C3", "L0:d/src/up:a symbolic link", "L0:lonely:a symbolic link", "E"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speaks);
        peer_speaks = c.speaks;
        fake.sent.clear();
        f1_on_tagged({"d", "lonely"});
        fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), c.sent);
        for (int i = 0; i < 10; i++) fake_queue(msg_ack());
        fake_queue(batch_done_msg(0));
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(batch_send_going());
        tag_clear();
    }
}

// What is skipped leaves the totals the sender's panel shows: the batch
// still ends at all of all.
TEST_F(BatchSend, ASkippedEntryLeavesTheTotals) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/.hidden", pattern(5000));
    write_file("d/big.bin", pattern(10000));
    f1_on_tagged({"d"});
    EXPECT_EQ(batch_out_line().rfind("\u2192 batch 0 of 2 files, 0 of 15,000 bytes, ", 0), 0u) << batch_out_line();
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/big.bin", "B0"}));
    EXPECT_EQ(batch_out_line().rfind("\u2192 batch 0 of 1 files, 1,000 of 10,000 bytes, ", 0), 0u) << batch_out_line();
    std::vector<std::pair<int32_t, int64_t>> said;
    for (const Bytes& m : fake.sent) {
        int32_t files;
        int64_t bytes;
        if (read_batch_totals(m.data(), (int)m.size(), &files, &bytes)) said.push_back({files, bytes});
    }
    EXPECT_EQ(said, (std::vector<std::pair<int32_t, int64_t>>{{2, 15000}, {1, 10000}})) << "the receiver learns them too";
}

// History rows of the panel, without their time of day.
std::vector<std::string> history_rows() {
    std::vector<PanelLine> lines;
    companion_lines(200, 60, &lines, nullptr);
    std::vector<std::string> rows;
    size_t i = 0;
    while (i < lines.size() && lines[i].text != "History") i++;
    for (i++; i < lines.size(); i++)
        if (lines[i].text.size() > 10 && lines[i].text[3] == ':') rows.push_back(lines[i].text.substr(10));
    return rows;
}

// Each entry the receiver refuses gets one row, naming it, whether its
// bytes were under way, already sent, or the entry was a folder; what was
// in a refused folder gets none.
TEST_F(BatchSend, EachRefusedEntryGetsOneRowNamingIt) {
    companion_reset();
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/sub", 0755), 0);
    write_file("d/big.bin", pattern(10000));
    write_file("d/small.txt", pattern(10));
    write_file("d/sub/in.txt", pattern(10));
    f1_on_tagged({"d"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    fake_queue(answer_msg(2, ANSWER_REFUSE, "No space left on device", REFUSE_DISK));  // big.bin, under way
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    // small.txt, then sub and what is in it, went while big.bin's answer was on its way.
    fake_queue(answer_msg(3, ANSWER_REFUSE, "name not allowed", REFUSE_NAME));
    fake_queue(answer_msg(4, ANSWER_REFUSE, "Permission denied", REFUSE_OTHER));
    fake_queue(answer_msg(5, ANSWER_REFUSE, "its folder was refused", REFUSE_FOLDER));
    for (int i = 0; i < 3; i++) fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    ASSERT_FALSE(batch_send_going());
    std::vector<std::string> rows = history_rows();
    EXPECT_EQ(rows, (std::vector<std::string>{"'d/big.bin' refused by the other station: No space left on device",
                                              "'d/small.txt' refused by the other station: name not allowed",
                                              "'d/sub' refused by the other station: Permission denied",
                                              "Sent 0 files, 2,020 bytes"}))
        << outline(fake.sent).size();
}

// F1 while a batch goes queues the file and starts nothing yet; typing still works.
TEST_F(BatchSend, TheStationStaysUsableWhileItSends) {
    write_file("f.bin", pattern(5000));
    write_file("g.bin", pattern(10));
    f1_on_tagged({"f.bin"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    ASSERT_TRUE(run_queue());
    ASSERT_TRUE(batch_send_going());
    size_t sent = fake.sent.size();
    con_push_key('h');
    con_push_key('i');
    ASSERT_EQ(loop_step(), 1);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_STREQ(typed_text, "hi");
    for (int i = 0; i < entry_count; i++)
        if (strcmp(entries[i].name, "g.bin") == 0) view.selected = i;
    con_push_key(KEY_F1);  // on a file: a second send
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "'g.bin' will go when the send under way ends");
    EXPECT_EQ(fake.sent.size(), sent) << "nothing more went";
}

// A receiver that checks turned around names what it holds; this side
// sends its own hash of that range of the file (a part's rest going at
// once, from the part's end) and the receiver's word decides: continue, go
// whole, or skip a whole copy that is the same. An answer naming bytes the
// file does not have, and a word that does not fit the check (a continue
// from another block, a skip of a part, a continue of a whole file, a
// second word, a hash from the receiver), end the file with a line. The
// file's own check goes only after the word, and is of the bytes sent.
TEST_F(BatchSend, TheReceiversWordDecidesWhatGoes) {
    const Bytes data = pattern(3500, 3);
    // A file given up is one the batch left out, which its last line counts.
    const char* unfit = "'f.bin' not sent: the receiver's word does not fit the check; 1 left out";
    struct Case {
        const char* what;
        Bytes answer;
        std::vector<Bytes> words;  // from the receiver, once this side's hash went
        std::vector<std::string> outline;
        const char* line;       // in the status field once the batch ends ("" for the default)
        size_t checked_from;    // the byte the file's check covers from
    } cases[] = {
        {"a matching part", check_answer_msg(1, 2, 2000), {resume_msg(1, RESUME_FROM, 2)},
         {"O1:f.bin", "B2", "H1", "B3", "C1", "E"}, "", 2000},
        {"a part that differs", check_answer_msg(1, 2, 2000), {resume_msg(1, RESUME_WHOLE, 0)},
         {"O1:f.bin", "B2", "H1", "B0", "B1", "B2", "B3", "C1", "E"}, "", 0},
        {"the same whole file", check_answer_msg(1, 0, 3500), {resume_msg(1, RESUME_SKIP, 0)}, {"O1:f.bin", "H1", "E"},
         "'f.bin' is already there and the same: skipped", 0},
        {"a different whole file", check_answer_msg(1, 0, 3500), {resume_msg(1, RESUME_WHOLE, 0)},
         {"O1:f.bin", "H1", "B0", "B1", "B2", "B3", "C1", "E"}, "", 0},
        {"bytes past the file", check_answer_msg(1, 4, 4000), {}, {"O1:f.bin", "G", "E"},
         "'f.bin' not sent: the answer names bytes it does not have; 1 left out", 0},
        {"a whole file of another size", check_answer_msg(1, 0, 3000), {}, {"O1:f.bin", "G", "E"},
         "'f.bin' not sent: the answer names bytes it does not have; 1 left out", 0},
        {"a continue from another block", check_answer_msg(1, 2, 2000), {resume_msg(1, RESUME_FROM, 1)},
         {"O1:f.bin", "B2", "H1", "G", "E"}, unfit, 0},
        {"a skip of a part", check_answer_msg(1, 2, 2000), {resume_msg(1, RESUME_SKIP, 0)},
         {"O1:f.bin", "B2", "H1", "G", "E"}, unfit, 0},
        {"a continue of a whole file", check_answer_msg(1, 0, 3500), {resume_msg(1, RESUME_FROM, 2)},
         {"O1:f.bin", "H1", "G", "E"}, unfit, 0},
        {"a second word", check_answer_msg(1, 2, 2000), {resume_msg(1, RESUME_FROM, 2), resume_msg(1, RESUME_WHOLE, 0)},
         {"O1:f.bin", "B2", "H1", "G", "E"}, unfit, 0},
        {"a hash from the receiver", check_answer_msg(1, 0, 3500), {part_hash_msg(1, 3500, data)},
         {"O1:f.bin", "H1", "G", "E"}, unfit, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        peer_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED;
        write_file("f.bin", data);
        f1_on_tagged({"f.bin"});
        fake_queue(c.answer);
        ASSERT_TRUE(run_queue());  // until this side's hash went
        for (const Bytes& w : c.words) fake_queue(w);
        for (int i = 0; i < 6; i++) fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), c.outline);
        EXPECT_FALSE(batch_send_going());
        if (c.line[0]) {
            EXPECT_EQ(status_bar(), c.line);
        }
        for (const Bytes& m : fake.sent) {
            int32_t number;
            int64_t held;
            uint8_t got[HASH_BYTES], want[HASH_BYTES];
            FileCheck fc;
            if (read_part_hash(m.data(), (int)m.size(), &number, &held, got)) {
                EXPECT_EQ(held, get64(c.answer.data() + OFF_ANSWER_HELD));
                hash_reset(HASH_SCRATCH);
                hash_add(HASH_SCRATCH, data.data(), (size_t)held);
                hash_now(HASH_SCRATCH, want);
                EXPECT_EQ(memcmp(got, want, HASH_BYTES), 0) << "this file's hash of the range named";
            }
            if (!read_file_check(m.data(), (int)m.size(), &fc)) continue;
            hash_reset(HASH_SCRATCH);
            hash_add(HASH_SCRATCH, data.data() + c.checked_from, data.size() - c.checked_from);
            hash_now(HASH_SCRATCH, want);
            EXPECT_EQ(memcmp(fc.hash, want, HASH_BYTES), 0) << "the hash of the bytes sent";
            EXPECT_EQ(fc.size, 3500);
        }
    }
}

// A part's rest goes at once while this side hashes the part; the file's
// own check waits for the receiver's word, which may come in the middle of
// the rest or once all of it went. "Whole" then sends the file again from
// block 0, wherever the rest has got to.
TEST_F(BatchSend, APartIsCheckedBesideItsRest) {
    const Bytes data = pattern(3500, 3);
    struct Case {
        const char* what;
        int how;
        int after_rest;  // the word comes once all of the rest went
        std::vector<std::string> outline;
    } cases[] = {
        {"the same part", RESUME_FROM, 0, {"O1:f.bin", "B2", "H1", "B3", "C1", "E"}},
        {"the same part, the word after the rest", RESUME_FROM, 1, {"O1:f.bin", "B2", "H1", "B3", "C1", "E"}},
        {"a part that differs", RESUME_WHOLE, 0, {"O1:f.bin", "B2", "H1", "B0", "B1", "B2", "B3", "C1", "E"}},
        {"a part that differs, the word after the rest", RESUME_WHOLE, 1,
         {"O1:f.bin", "B2", "H1", "B3", "B0", "B1", "B2", "B3", "C1", "E"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        peer_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED;
        write_file("f.bin", data);
        f1_on_tagged({"f.bin"});
        fake_queue(check_answer_msg(1, 2, 2000));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "B2", "H1"})) << "the rest goes at once";
        if (c.after_rest) {
            fake_queue(msg_ack());
            ASSERT_TRUE(run_queue());
            EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "B2", "H1", "B3"}))
                << "its check waits for the receiver's word";
            EXPECT_TRUE(batch_send_going());
        }
        fake_queue(resume_msg(1, c.how, c.how == RESUME_FROM ? 2 : 0));
        for (int i = 0; i < 6; i++) fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), c.outline);
        EXPECT_FALSE(batch_send_going());
    }
}

// The peer as a station of this version answers: every offer taken, every
// block acknowledged.
void peer_takes_everything() {
    fake.on_send = [](const Bytes& m) {
        Offer o;
        if (read_offer(m.data(), (int)m.size(), &o)) fake_queue(answer_msg(o.number, ANSWER_TAKE, ""));
        if (!m.empty() && m[0] == MSG_BLOCK) fake_queue(msg_ack());
    };
}

// Turns of the loop until nothing is sent or queued any more.
int run_until_idle() {
    for (int i = 0; i < 10000; i++) {
        if (!batch_send_going() && send_queue_length() == 0 && fake.incoming.empty()) return 1;
        if (!loop_step()) return 0;
    }
    return 0;
}

// What went after the first offer of `path`: the later batches.
std::vector<std::string> from_offer(const std::vector<std::string>& outline, const std::string& path) {
    auto at = std::find(outline.begin(), outline.end(), "O1:" + path);
    return std::vector<std::string>(at, outline.end());
}

// F1 during a send queues the highlighted file; each queued file goes, in the
// order the keys came, once the send under way has ended, however it ended.
// The same file twice is queued once, the one going is not queued again, and
// one that has gone by its turn is skipped with a line while the next goes.
TEST_F(BatchSend, F1DuringASendQueuesTheFileForAfterIt) {
    const struct {
        const char* what;
        int end;  // how f.bin's batch ends
        int remove_g;
        std::vector<std::string> after;  // what went from g.bin's offer on (from h.bin's when g.bin is gone)
    } cases[] = {
        {"the first goes whole", 0, 0, {"O1:g.bin", "B0", "C1", "E", "O1:h.bin", "B0", "C1", "E"}},
        {"the first is refused", 1, 0, {"O1:g.bin", "B0", "C1", "E", "O1:h.bin", "B0", "C1", "E"}},
        {"the first is stopped here", 2, 0, {"O1:g.bin", "B0", "C1", "E", "O1:h.bin", "B0", "C1", "E"}},
        {"the first is stopped there", 3, 0, {"O1:g.bin", "B0", "C1", "E", "O1:h.bin", "B0", "C1", "E"}},
        {"g.bin is gone by its turn", 0, 1, {"O1:h.bin", "B0", "C1", "E"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host_setup();
        companion_reset();
        write_file("f.bin", pattern(5000));
        write_file("g.bin", pattern(10, 2));
        write_file("h.bin", pattern(20, 3));
        scan_directory();
        ASSERT_EQ(press_f1_on_listed("f.bin"), 1);
        ASSERT_TRUE(batch_send_going()) << "f.bin awaits its answer";
        const struct {
            const char* name;
            const char* status;
        } presses[] = {
            {"g.bin", "'g.bin' will go when the send under way ends"},
            {"h.bin", "'h.bin' will go after the 1 send queued before it"},
            {"g.bin", "'g.bin' is queued already"},
            {"f.bin", "'f.bin' is being sent already"},
        };
        for (const auto& p : presses) {
            ASSERT_EQ(press_f1_on_listed(p.name), 1);
            EXPECT_EQ(status_field(), p.status) << p.name;
        }
        EXPECT_EQ(send_queue_length(), 2);
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin"})) << "nothing more went yet";
        if (c.remove_g) {
            ASSERT_EQ(unlink("g.bin"), 0);
        }
        if (c.end == 1) fake_queue(answer_msg(1, ANSWER_REFUSE, "'f.bin' is already here"));
        if (c.end == 2) {
            fake_queue(answer_msg(1, ANSWER_TAKE, ""));
            fake_queue(msg_ack());
            ASSERT_TRUE(run_queue());
            con_push_key(KEY_F2);
            ASSERT_EQ(loop_step(), 1);
            EXPECT_EQ(status_field(), "The batch was stopped here; F2 again drops the 2 queued");
            fake_queue(msg_ack());  // the block on its way is answered
        }
        if (c.end == 3) {
            uint8_t a[64];
            fake_queue(answer_msg(1, ANSWER_TAKE, ""));
            fake_queue(msg_ack());
            fake_queue(Bytes(a, a + build_stop(a, 1, STOP_BY_RECEIVER, "stopped by its receiver")));
        }
        peer_takes_everything();
        if (c.end == 0) fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        ASSERT_TRUE(run_until_idle());
        std::vector<std::string> sent = outline(fake.sent);
        EXPECT_EQ(from_offer(sent, c.remove_g ? "h.bin" : "g.bin"), c.after);
        std::vector<std::string> rows = history_rows();
        int skipped = (int)std::count(rows.begin(), rows.end(), "Skipped 'g.bin': No such file or directory");
        EXPECT_EQ(skipped, c.remove_g);
        // The block after each offer carries its file whole.
        for (const char* name : {"g.bin", "h.bin"}) {
            Bytes want;
            if (!read_file(name, &want)) continue;
            size_t at = 0;
            for (Offer o; at < fake.sent.size(); at++)
                if (read_offer(fake.sent[at].data(), (int)fake.sent[at].size(), &o) && std::string(o.path) == name) break;
            ASSERT_LT(at + 1, fake.sent.size()) << name;
            const Bytes& block = fake.sent[at + 1];
            ASSERT_EQ(block[0], MSG_BLOCK) << name;
            ASSERT_GE(block.size(), OFF_DATA + want.size()) << name;
            EXPECT_EQ(Bytes(block.begin() + OFF_DATA, block.begin() + OFF_DATA + (long)want.size()), want) << name;
        }
        fake.on_send = nullptr;
        unlink("f.bin");
        unlink("g.bin");
        unlink("h.bin");
    }
}

// F2 stops the send under way and the queue goes on; F2 twice in a row
// drops the queue as well, before anything of it went.
TEST_F(BatchSend, F2TwiceInARowDropsTheQueue) {
    companion_reset();
    write_file("f.bin", pattern(5000));
    write_file("g.bin", pattern(10));
    scan_directory();
    ASSERT_EQ(press_f1_on_listed("f.bin"), 1);
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(press_f1_on_listed("g.bin"), 1);
    con_push_key(KEY_F2);
    con_push_key(KEY_F2);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "The batch was stopped here; F2 again drops the 1 queued");
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(status_field(), "The queue was dropped: 1 entry not sent");
    EXPECT_EQ(send_queue_length(), 0);
    peer_takes_everything();
    fake_queue(msg_ack());  // the block on its way is answered
    ASSERT_TRUE(run_until_idle());
    fake.on_send = nullptr;
    std::vector<std::string> sent = outline(fake.sent);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "O1:g.bin"), 0) << "nothing of g.bin went";
    std::vector<std::string> rows = history_rows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "The queue was dropped: 1 entry not sent"), 1);
}

// Tags queued in a folder entered during the send go from that folder, as
// one batch in list order, once the send under way has ended, whatever
// directory the list shows by then; the tags are cleared as F1 clears them.
TEST_F(BatchSend, TagsQueuedInAFolderGoFromIt) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("sub/x.txt", pattern(30, 4));
    write_file("sub/y.txt", pattern(40, 5));
    write_file("f.bin", pattern(5000));
    scan_directory();
    ASSERT_EQ(press_f1_on_listed("f.bin"), 1);
    ASSERT_EQ(press_f1_on_listed("sub"), 1);
    f1_on_tagged({"y.txt", "x.txt"});
    EXPECT_EQ(status_field(), "'x.txt' and 1 more will go when the send under way ends");
    EXPECT_EQ(tag_count(nullptr), 0);
    ASSERT_EQ(press_f1_on_listed(".."), 1);
    ASSERT_TRUE(listed("f.bin")) << "the list shows the top again";
    peer_takes_everything();
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    ASSERT_TRUE(run_until_idle());
    fake.on_send = nullptr;
    EXPECT_EQ(from_offer(outline(fake.sent), "x.txt"),
              (std::vector<std::string>{"O1:x.txt", "B0", "C1", "O2:y.txt", "B0", "C2", "E"}));
}

// With a receiver whose hello lacks bit 4 (an older station, which sends
// its own hash), nothing is resumed: its hash is awaited, never compared,
// and the file goes whole from block 0 whatever it says.
TEST_F(BatchSend, AnOlderReceiversCheckIsAnsweredWhole) {
    const Bytes data = pattern(3500, 3);
    struct Case {
        const char* what;
        Bytes answer, hash;
    } cases[] = {
        {"a part that matches", check_answer_msg(1, 2, 2000), part_hash_msg(1, 2000, data)},
        {"a whole file that matches", check_answer_msg(1, 0, 3500), part_hash_msg(1, 3500, data)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        write_file("f.bin", data);
        f1_on_tagged({"f.bin"});
        fake_queue(c.answer);
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin"})) << "its hash is awaited first";
        fake_queue(c.hash);
        for (int i = 0; i < 4; i++) fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "R0@0", "B0", "B1", "B2", "B3", "C1", "E"}));
        EXPECT_FALSE(batch_send_going());
    }
}

// The sender's check of a large file goes a step each turn (a piece of 1 MiB
// each here): keys are read between steps, no hash goes before the range
// is read, a word from the receiver that comes before it does not fit, and
// the stop key during the check stops the batch with nothing of the file
// sent.
TEST_F(BatchSend, KeysWorkWhileTheSenderChecks) {
    const Bytes data = pattern((4 << 20) + 100, 5);
    for (int how : {0, 1, 2}) {
        SCOPED_TRACE(how == 1 ? "stopped during the check" : how == 2 ? "a word before the hash" : "the check goes to its end");
        TearDown();
        SetUp();
        peer_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED;
        write_file("f.bin", data);
        check_step_ms = 0;
        f1_on_tagged({"f.bin"});
        fake_queue(check_answer_msg(1, 0, (int64_t)data.size()));
        ASSERT_EQ(loop_step(), 1);  // the answer: the check begins
        ASSERT_EQ(loop_step(), 1);  // a step
        for (int key : {'h', 'i'}) {
            con_push_key(key);
            ASSERT_EQ(loop_step(), 1);
            EXPECT_TRUE(check_going(CHECK_OUT));
            EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin"})) << "no hash before the range is read";
            EXPECT_NE(status_field().find("Checking 'f.bin'"), std::string::npos) << status_field();
            ASSERT_EQ(loop_step(), 1);
        }
        EXPECT_STREQ(typed_text, "hi");
        EXPECT_TRUE(check_going(CHECK_OUT));
        if (how == 1) {
            con_push_key(KEY_STOP_BATCH);
            ASSERT_EQ(loop_step(), 1);
            check_step_ms = CHECK_STEP_MS;
            EXPECT_FALSE(check_going(CHECK_OUT));
            int stops = 0;
            for (const Bytes& m : fake.sent) stops += !m.empty() && m[0] == MSG_STOP;
            EXPECT_EQ(stops, 1);
            EXPECT_FALSE(batch_send_going());
            EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin"}));
            continue;
        }
        if (how == 2) {
            fake_queue(resume_msg(1, RESUME_SKIP, 0));
            ASSERT_TRUE(run_queue());
            check_step_ms = CHECK_STEP_MS;
            EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "G", "E"}));
            EXPECT_EQ(status_field(), "'f.bin' not sent: the receiver's word does not fit the check");
            EXPECT_FALSE(batch_send_going());
            continue;
        }
        ASSERT_TRUE(run_queue());
        check_step_ms = CHECK_STEP_MS;
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "H1"}));
        fake_queue(resume_msg(1, RESUME_SKIP, 0));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:f.bin", "H1", "E"}));
        EXPECT_FALSE(batch_send_going());
        EXPECT_EQ(status_field(), "'f.bin' is already there and the same: skipped");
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
    EXPECT_FALSE(batch_send_going());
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

Bytes batch_done_msg(int32_t files) {
    uint8_t a[16];
    return Bytes(a, a + build_batch_done(a, files));
}

// A subfolder renamed away after its folder's names were read is left out
// with its reason: the receiver hears of it, and the batch ends, once the
// receiver says it has ended it too, with a line that counts it.
TEST_F(BatchSend, ASubfolderGoneMidSendIsToldAndCounted) {
    peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
    ASSERT_EQ(mkdir("F", 0755), 0);
    ASSERT_EQ(mkdir("F/s3", 0755), 0);
    write_file("F/a.bin", pattern(2500));
    write_file("F/s3/in.txt", pattern(5));
    f1_on_tagged({"F"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    ASSERT_TRUE(run_queue());
    // The sender is inside a.bin, waiting for its first block's answer.
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:F", "O2:F/a.bin", "B0"}));
    ASSERT_EQ(rename("F/s3", "F/s3-renamed"), 0);
    fake_queue(msg_ack());
    fake_queue(msg_ack());
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:F", "O2:F/a.bin", "B0", "B1", "B2", "C2",
                                                             std::string("L0:F/s3:") + strerror(ENOENT), "E"}));
    EXPECT_TRUE(batch_send_going()) << "every block is answered, but the receiver has not ended the batch";
    fake_queue(batch_done_msg(1));
    ASSERT_TRUE(run_queue());
    EXPECT_FALSE(batch_send_going());
    EXPECT_EQ(status_bar(), "Sent 'F': 1 file, 2.5 KB; 1 left out");
}

// A file replaced by a rename while it is sent (its descriptor still reads
// the old one, with the old size and time) is reported changed here and,
// in its stead of a check, to the receiver; a peer not told so gets a check
// that cannot match.
TEST_F(BatchSend, AFileReplacedByARenameIsChangedOnBothSides) {
    struct Case {
        int speaks;
        std::string last;
    } cases[] = {{SPEAKS_OFFERS | SPEAKS_BATCH_DONE, std::string("L1:f.bin:") + CHECK_CHANGED}, {SPEAKS_OFFERS, "C1"}};
    const Bytes data = pattern(2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        TearDown();
        SetUp();
        peer_speaks = c.speaks;
        write_file("f.bin", data);
        struct stat st;
        ASSERT_EQ(stat("f.bin", &st), 0);
        f1_on_tagged({"f.bin"});
        fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        ASSERT_TRUE(run_queue());
        write_file("new.bin", pattern(2500, 9));
        struct timespec times[2] = {st.st_mtim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, "new.bin", times, 0), 0);
        ASSERT_EQ(rename("new.bin", "f.bin"), 0);
        fake_queue(msg_ack());
        fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        std::vector<std::string> out = outline(fake.sent);
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(out[4], c.last);
        EXPECT_EQ(status_bar().find("'f.bin' changed while it was sent: not received"), 0u) << status_bar();
        for (const Bytes& m : fake.sent) {
            FileCheck fc;
            if (!read_file_check(m.data(), (int)m.size(), &fc)) continue;
            uint8_t want[HASH_BYTES];
            hash_reset(HASH_SCRATCH);
            hash_add(HASH_SCRATCH, data.data(), data.size());
            hash_now(HASH_SCRATCH, want);
            EXPECT_NE(memcmp(fc.hash, want, HASH_BYTES), 0) << "no receiver takes what it sent";
        }
    }
}

// A file that shrinks while it is read is withdrawn, and the receiver is
// given the same reason the sender shows.
TEST_F(BatchSend, AShrunkFileIsWithdrawnWithItsReason) {
    peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
    write_file("f.bin", pattern(200000));
    f1_on_tagged({"f.bin"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    ASSERT_TRUE(run_queue());
    ASSERT_EQ(truncate("f.bin", 1000), 0);  // the first 64 KiB are read already
    for (int i = 0; i < 80; i++) fake_queue(msg_ack());
    fake_queue(batch_done_msg(0));
    ASSERT_TRUE(run_queue());
    std::vector<std::string> out = outline(fake.sent);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[out.size() - 2], "L1:f.bin:it shrank while sending");
    EXPECT_EQ(out.back(), "E");
    EXPECT_EQ(status_bar(), "'f.bin' not sent completely: it shrank while sending; 1 left out");
}

// A folder refused at its end, after all it holds went (something went
// missing from it on the other side), is said not received, in the field
// once the batch is over and in the history.
TEST_F(BatchSend, AFolderRefusedAtItsEndIsSaidNotReceived) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/in.bin", pattern(1500));
    companion_reset();
    f1_on_tagged({"d"});
    fake_queue(answer_msg(1, ANSWER_TAKE, ""));
    fake_queue(answer_msg(2, ANSWER_TAKE, ""));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/in.bin", "B0", "B1", "C2", "E"}));
    ASSERT_TRUE(batch_send_going()) << "the last block's answer is still awaited";
    const char* why = "1 of 1 files went missing from it while it arrived";
    fake_queue(answer_msg(1, ANSWER_REFUSE, why));
    fake_queue(msg_ack());
    ASSERT_TRUE(run_queue());
    EXPECT_FALSE(batch_send_going());
    const std::string line = std::string("'d' was not received: ") + why;
    EXPECT_EQ(status_bar(), line);
    std::vector<PanelLine> lines;
    companion_lines(200, 40, &lines, nullptr);
    int rows = 0;
    for (const PanelLine& l : lines) rows += l.text.find(line) != std::string::npos;
    EXPECT_EQ(rows, 1);
}
// What the receiver says after the sender's last block (its stop when its
// disk filled on the last file, a refusal of that file) still reaches the
// sender, which waits for the receiver's word that the batch ended.
TEST_F(BatchSend, WhatTheReceiverSaysAfterTheLastBlockIsSaid) {
    uint8_t a[MSG_AREA_SIZE];
    const Bytes stop(a, a + build_stop(a, 2, STOP_BY_RECEIVER, "No space left on device"));
    struct Case {
        std::vector<Bytes> late;
        std::string line;
    } cases[] = {
        {{answer_msg(2, ANSWER_REFUSE, "No space left on device"), stop},
         "The other station stopped the batch: No space left on device"},
        {{answer_msg(1, ANSWER_REFUSE, "No such file or directory")},
         "'d' was not received: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        peer_speaks = SPEAKS_OFFERS | SPEAKS_BATCH_DONE;
        ASSERT_EQ(mkdir("d", 0755), 0);
        write_file("d/last.bin", pattern(1500));
        f1_on_tagged({"d"});
        fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/last.bin", "B0", "B1", "C2", "E"}));
        for (const Bytes& m : c.late) fake_queue(m);
        fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_TRUE(batch_send_going());
        fake_queue(batch_done_msg(0));
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(batch_send_going());
        EXPECT_EQ(status_bar(), c.line);
    }
}

// The sender acts on a refusal's kind, never on its words: a refusal by the
// check (or because the file changed) after the file's last block says it
// was not received; one without a kind (an older receiver's) or of any other
// kind is a plain refusal even in a check's words; what is in a folder
// refused goes without a line. The file counts as not sent in every case.
TEST_F(BatchSend, EachKindOfRefusalLeadsToItsHandling) {
    const std::string not_received = std::string("'d/in.bin' was not received: ") + CHECK_FAILED;
    const std::string refused = std::string("'d/in.bin' refused by the other station: ") + CHECK_FAILED;
    struct Case {
        const char* what;
        int32_t kind;
        std::string line;  // in the field once the batch is over and in the history; "" for none
    } cases[] = {
        {"the check", REFUSE_CHECK, not_received},
        {"changed", REFUSE_CHANGED, not_received},
        {"no kind, from an older receiver", REFUSE_UNSAID, refused},
        {"other", REFUSE_OTHER, refused},
        {"the disk", REFUSE_DISK, refused},
        {"taken", REFUSE_TAKEN, refused},
        {"unfit", REFUSE_UNFIT, refused},
        {"a kind not known here", 77, refused},
        {"its folder", REFUSE_FOLDER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        companion_reset();
        ASSERT_EQ(mkdir("d", 0755), 0);
        write_file("d/in.bin", pattern(1500));
        f1_on_tagged({"d"});
        fake_queue(answer_msg(1, ANSWER_TAKE, ""));
        fake_queue(answer_msg(2, ANSWER_TAKE, ""));
        fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        ASSERT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:d", "O2:d/in.bin", "B0", "B1", "C2", "E"}));
        fake_queue(answer_msg(2, ANSWER_REFUSE, CHECK_FAILED, c.kind));
        fake_queue(msg_ack());
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(batch_send_going());
        std::vector<std::string> refusals;
        for (const std::string& r : history_rows())
            if (r.find("'d/in.bin' ") == 0 && r.find(CHECK_FAILED) != std::string::npos) refusals.push_back(r);
        EXPECT_EQ(refusals, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        ASSERT_FALSE(history_rows().empty());
        EXPECT_EQ(history_rows().back(), "Sent 0 files, 1,500 bytes");
        if (c.line.empty())
            EXPECT_EQ(status_bar().find("d/in.bin"), std::string::npos) << status_bar();
        else
            EXPECT_EQ(status_bar(), c.line);
    }
}

}  // namespace

namespace {

Bytes updated_msg(int32_t number, int32_t news, int32_t replaced, int32_t same) {
    uint8_t a[MSG_AREA_SIZE];
    return Bytes(a, a + build_updated(a, Updated{number, news, replaced, same}));
}

// A folder the receiver updates where it is: it answers the folder's offer
// as for an unfinished copy, so each file waits for its answer, and one
// found the same is skipped. The receiver's count of what became of the
// files is this side's line once it fits what went and what was skipped
// here; a count that does not fit is not taken.
TEST_F(BatchSend, AnUpdateIsSaidAsTheReceiverCountsIt) {
    struct Case {
        int32_t news, replaced, same;
        const char* line;  // null: not an update's line
    } cases[] = {
        {0, 1, 1, "Updated 'docs': 1 replaced (old kept as NAME~), 1 the same"},
        {1, 0, 1, "Updated 'docs': 1 new, 1 the same"},
        {2, 0, 1, nullptr},
        {1, 0, 0, nullptr},
    };
    const Bytes same = pattern(3000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.news) + "," + std::to_string(c.replaced) + "," + std::to_string(c.same));
        TearDown();
        SetUp();
        peer_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_UPDATE;
        ASSERT_EQ(mkdir("docs", 0755), 0);
        write_file("docs/a.txt", pattern(10));
        write_file("docs/s.bin", same);
        f1_on_tagged({"docs"});
        fake_queue(answer_msg(1, ANSWER_CONTINUE, ""));
        fake_queue(answer_msg(2, ANSWER_TAKE, ""));
        ASSERT_TRUE(run_queue());
        EXPECT_EQ(outline(fake.sent), (std::vector<std::string>{"O1:docs", "O2:docs/a.txt", "B0", "C2", "O3:docs/s.bin"}))
            << "each file waits for its answer";
        fake_queue(check_answer_msg(3, 0, (int64_t)same.size()));
        ASSERT_TRUE(run_queue());
        uint8_t a[16], d[16];
        fake_queue(Bytes(a, a + build_resume(a, 3, RESUME_SKIP, 0)));
        fake_queue(msg_ack());
        fake_queue(updated_msg(1, c.news, c.replaced, c.same));
        fake_queue(Bytes(d, d + build_batch_done(d, 2)));
        ASSERT_TRUE(run_queue());
        EXPECT_FALSE(batch_send_going());
        if (c.line) EXPECT_EQ(status_bar(), c.line);
        else EXPECT_EQ(status_bar().find("Updated"), std::string::npos) << status_bar();
    }
}

}  // namespace

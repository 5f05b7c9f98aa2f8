// The station's start-up arguments and its main loop, against the scripted host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "control/hostlink.h"
#include "platform/key_codes.h"
#include "control/station.h"
#include "fake_host.h"
#include "resident/resident.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "protocol/messages.h"

using namespace korvel;

namespace {

// One row of the table: the arguments given and what must come back. Where found is 0 the address
// is not compared, so the 0 in those rows stands for nothing; left is compared in every row.
struct ArgCase {
    std::vector<std::string> args;  // after the program name
    int found;
    uint32_t address;
    std::vector<std::string> left;  // after the program name, once the pairs are removed
};

// Builds an argument array as main gets it: program name first, writable strings, a null after the
// last. The pointers lead into store, so store must not grow once they are taken.
std::vector<std::string> run_net_address(const std::vector<std::string>& args, int* found, uint32_t* address) {
    std::vector<std::string> store = {"korvel"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    // A variable rather than a constant because net_address lowers it as it removes pairs; the
    // loop and the null check below use the lowered count.
    int argc = (int)store.size();
    *address = 0;
    *found = net_address(argc, argv.data(), address);
    std::vector<std::string> left;
    for (int i = 1; i < argc; i++) left.push_back(argv[i]);
    // The closing null has to move down with the strings: for "-NET 654400" argc falls from 3 to
    // 1, and argv[1] must then be null.
    EXPECT_EQ(argv[argc], nullptr);
    return left;
}

// The value is kept to 32 bits, and a result of 0 counts as no address, which leaves the pair in
// place: 4294967297 is 2^32 + 1 and gives 1, while 4294967296 gives 0 and stays. The last usable
// pair wins, and a useless one after it does not undo it. A "-net" takes the next argument as its
// value even if that is another "-net", so in "-net -net 5" the 5 belongs to no pair.
TEST(NetArgument, ReadsPairsAsTheHostWritesThem) {
    const ArgCase cases[] = {
        {{"-net", "0"}, 0, 0, {"-net", "0"}},
        {{"-NET", "654400"}, 1, 654400, {}},
        {{"-Net", "12"}, 1, 12, {}},
        {{"-net"}, 0, 0, {"-net"}},
        {{"-net", "0x10"}, 0, 0, {"-net", "0x10"}},
        {{"-net", "100", "-net", "200"}, 1, 200, {}},
        {{"-net", "200", "-net", "0"}, 1, 200, {"-net", "0"}},
        {{"-net", " \t\n+42"}, 1, 42, {}},
        {{"-net", "- 5"}, 0, 0, {"-net", "- 5"}},
        {{"-net", "-5"}, 1, 0xFFFFFFFBu, {}},
        {{"-net", "12abc"}, 1, 12, {}},
        {{"-net", "4294967296"}, 0, 0, {"-net", "4294967296"}},
        {{"-net", "4294967297"}, 1, 1, {}},
        {{"x", "-net", "7", "y", "-net"}, 1, 7, {"x", "y", "-net"}},
        {{"-net", "-net", "5"}, 0, 0, {"-net", "-net", "5"}},
        {{"-net", "3", "-net", "-net", "9"}, 1, 3, {"-net", "-net", "9"}},
        {{"--net", "5", "-nett", "5"}, 0, 0, {"--net", "5", "-nett", "5"}},
    };
    for (const ArgCase& c : cases) {
        int found;
        uint32_t address;
        std::vector<std::string> left = run_net_address(c.args, &found, &address);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(found, c.found) << label;
        if (c.found) {
            EXPECT_EQ(address, c.address) << label;
        }
        EXPECT_EQ(left, c.left) << label;
    }
}

// The array points into the caller's strings, so store must outlive it and keep its size. It is
// taken by non-const reference because argv needs writable characters.
std::vector<char*> argv_of(std::vector<std::string>& store) {
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return argv;
}

TEST(AttachLink, AcceptsOnlyTheBlockTheHostPrepared) {
    fake_host_setup();
    struct {
        std::string value;
        int attached;
    } cases[] = {
        {std::to_string(LINK_BLOCK_ADDR), 1},
        // Bits 20 to 31 only make the value nonzero: segment and offset come from bits 0 to 19.
        {std::to_string(LINK_BLOCK_ADDR | 0x7FF00000u), 1},
        {std::to_string(LINK_BLOCK_ADDR + 16), 0},
        {"100", 0},
        {"0", 0},
    };
    for (auto& c : cases) {
        // Cleared for every row, or the pointers and the flag set by an accepted row would satisfy
        // the checks of the next one.
        korvel::link = nullptr;
        msg_area = nullptr;
        attached = 0;
        std::vector<std::string> store = {"korvel", "-net", c.value};
        std::vector<char*> argv = argv_of(store);
        int argc = 3;
        EXPECT_EQ(attach_link(argc, argv.data()), c.attached) << c.value;
        EXPECT_EQ(attached, c.attached) << c.value;
        if (c.attached) {
            EXPECT_EQ((uint8_t*)korvel::link, mem_linear(LINK_BLOCK_ADDR));
            // The message area begins 16 bytes after the start of the link block.
            EXPECT_EQ(msg_area, mem_linear(LINK_BLOCK_ADDR + 16));
        }
    }
}

TEST(AttachLink, RefusesWhenNoHostPreparedTheMemory) {
    fake_host_setup();
    // The address below is the right one, but wiping what the setup wrote leaves nothing there to
    // recognise: the number alone must not be enough to attach.
    memset(conv_mem, 0, CONV_MEM_SIZE);
    std::vector<std::string> store = {"korvel", "-net", std::to_string(LINK_BLOCK_ADDR)};
    std::vector<char*> argv = argv_of(store);
    int argc = 3;
    attached = 0;
    EXPECT_EQ(attach_link(argc, argv.data()), 0);
}

// Gives each test a newly set up host and an empty list. A turn of loop_step returns 1 to go on
// and 0 to end, and run_end then tells why it ended.
class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        fake_host_setup();
        free(entries);
        entries = nullptr;
        entry_count = 0;
        view = ListView{0, 18, 2, 2, 0, 0};
    }
    void TearDown() override {
        free(entries);
        // Nulled so that the free in the next SetUp gets a null pointer and not memory already
        // released.
        entries = nullptr;
    }
};

TEST_F(Loop, EscSendsTheQuitNoticeAndEnds) {
    // Text already typed must be replaced by the Esc, not added to: the message checked below has
    // only zeros after the 27.
    strcpy(typed_text, "half a line");
    con_push_key(KEY_ESC);
    EXPECT_EQ(loop_step(), 0);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0], (Bytes{MSG_TEXT, 27, 0, 0, 0, 0}));
    EXPECT_STREQ(typed_text, "\x1b");
    // The key is handled before any message is asked for, and Esc ends the turn there.
    EXPECT_EQ(fake.receives, 0);
    EXPECT_EQ(run_end, END_ESC);
}

// A station of this version says what it understands first thing; one
// started to speak only the seed's messages says nothing and keeps to them
// whatever the peer says. A hello cut short is not read.
TEST_F(Loop, TheHelloSaysWhatBothUnderstand) {
    // The four bytes after the type are one number, lowest byte first: 253, 1 is 253 + 256 = 509,
    // which is bits 1, 4, 8, 16, 32, 64, 128 and 256, without bit 2. What counts afterwards is the
    // bits both sides have: 29, 1 is 285 = 1 + 4 + 8 + 16 + 256, hence five SPEAKS flags.
    struct Case {
        const char* seed_env;  // KORVEL_SEED_MESSAGES, or null
        Bytes hello_in;        // the peer's, or nothing
        Bytes sent;            // what send_hello sends
        int peer_speaks;
    } cases[] = {
        {nullptr, {MSG_HELLO, 1, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS},
        // An older station's bit 2 (its check beside the rest, the other way round) is not taken up.
        {nullptr, {MSG_HELLO, 3, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS},
        {nullptr, {MSG_HELLO, 7, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED},
        {nullptr, {MSG_HELLO, 5, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED},
        {nullptr, {MSG_HELLO, 9, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_BATCH_DONE},
        {nullptr, {MSG_HELLO, 15, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE},
        {nullptr, {MSG_HELLO, 31, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS},
        // Bit 32: hidden names inside a folder, and links.
        {nullptr, {MSG_HELLO, 61, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS},
        {nullptr, {MSG_HELLO, 63, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS},
        // Bit 256: it reads what an update of a folder did.
        {nullptr, {MSG_HELLO, 29, 1, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_UPDATE},
        {nullptr, {MSG_HELLO, 61, 1, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS | SPEAKS_UPDATE},
        // Bit 64: holes as lengths, only toward a peer that says it takes them.
        {nullptr, {MSG_HELLO, 65, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS | SPEAKS_HOLES},
        {nullptr, {MSG_HELLO, 127, 1, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0},
         SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS | SPEAKS_HOLES | SPEAKS_UPDATE},
        // Bit 128: compressed pieces, only when both say so; a seed station says nothing.
        {nullptr, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0},
         SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS | SPEAKS_HOLES | SPEAKS_SQUEEZED |
             SPEAKS_UPDATE},
        {nullptr, {MSG_HELLO, (uint8_t)157, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0},
         SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_SQUEEZED},
        {"1", {MSG_HELLO, (uint8_t)253, 1, 0, 0}, {}, 0},
        {nullptr, {MSG_HELLO, 0, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, 0},
        {nullptr, {MSG_HELLO, 1, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, 0},
        {nullptr, {}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, 0},
        {"1", {MSG_HELLO, 61, 1, 0, 0}, {}, 0},
        {"", {MSG_HELLO, 1, 0, 0, 0}, {MSG_HELLO, (uint8_t)253, 1, 0, 0}, SPEAKS_OFFERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed_env ? c.seed_env : "(unset)");
        fake_host_setup();
        if (c.seed_env)
            setenv("KORVEL_SEED_MESSAGES", c.seed_env, 1);
        else
            unsetenv("KORVEL_SEED_MESSAGES");
        // Has to come before send_hello, which depends on what is decided here. It also takes the
        // variable out of the environment, so each row sets it anew.
        speaks_setup();
        EXPECT_EQ(getenv("KORVEL_SEED_MESSAGES"), nullptr);
        send_hello();
        std::vector<Bytes> sent;
        // An empty entry in the table means that no message is sent, not that an empty one is.
        if (!c.sent.empty()) sent.push_back(c.sent);
        EXPECT_EQ(fake.sent, sent);
        if (!c.hello_in.empty()) fake_queue(c.hello_in);
        // A text behind the hello shows that the loop carries on after a hello it did not take up.
        // Each turn takes one message, so rows with a hello need two turns.
        fake_queue_text("after");
        ASSERT_EQ(loop_step(), 1);
        if (!c.hello_in.empty()) {
            ASSERT_EQ(loop_step(), 1);
        }
        EXPECT_EQ(peer_speaks, c.peer_speaks);
        EXPECT_EQ(run_end, 0);
    }
    // The choice made by speaks_setup outlives this test, so it is made again without the variable
    // for the tests that follow.
    unsetenv("KORVEL_SEED_MESSAGES");
    speaks_setup();
}

TEST_F(Loop, PeersQuitNoticeEndsEvenWithMoreText) {
    // The space after \x1b matters: a hex escape runs on through any hex digits, and the a of
    // "and" is one.
    fake_queue_text("\x1b and more");
    EXPECT_EQ(loop_step(), 0);
    EXPECT_EQ(run_end, END_PEER);
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(Loop, AKeyNeverPollsInItsTurn) {
    // Waits from the start as a trap: a turn that polled after its key would read this notice and
    // return 0 instead of 1.
    fake_queue_text("\x1b");
    const int keys[] = {'a', KEY_BACKSPACE, KEY_DOWN, KEY_PGUP, 300 + 60 /* F2 */, KEY_ENTER};
    for (int key : keys) {
        con_push_key(key);
        EXPECT_EQ(loop_step(), 1) << key;
        EXPECT_EQ(fake.receives, 0) << key;
    }
    // No key is left, so this turn polls and meets the notice.
    EXPECT_EQ(loop_step(), 0);
    EXPECT_EQ(fake.receives, 1);
}

// With nothing selected F1 has nothing to act on, and unlike the keys in the test above it lets
// the turn go on to poll.
TEST_F(Loop, F1OnAnEmptyListPollsAndSendsNothing) {
    view.selected = -1;
    view.first = -1;
    con_push_key(KEY_F1);
    EXPECT_EQ(loop_step(), 1);
    EXPECT_EQ(fake.receives, 1);
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(Loop, AcknowledgementsAndDataHeadersChangeNothing) {
    // Colours, position and text are set first so that a message which cleared the screen or moved
    // the cursor would show.
    con_textcolor(14);
    con_background(1);
    con_goto(5, 5);
    con_printf("before");
    // A copy of the whole console, so later drawing cannot change what it is compared with.
    Console before = con;
    fake_queue(msg_ack());
    fake_queue(msg_data_header(2500, 77));
    // A message of type 9 and one without even a type byte must be passed over as quietly as the
    // two before them.
    fake_queue(Bytes{9, 1, 2, 3});
    fake_queue(Bytes{});
    for (int i = 0; i < 4; i++) EXPECT_EQ(loop_step(), 1);
    EXPECT_EQ(fake.receives, 4);
    EXPECT_EQ(memcmp(before.cells, con.cells, sizeof con.cells), 0);
    EXPECT_EQ(con.cur_x, before.cur_x);
    EXPECT_EQ(con.cur_y, before.cur_y);
    EXPECT_TRUE(fake.sent.empty());
}

// Neither a key nor a message is no reason to stop: the turn polls once and returns 1, with
// run_end still 0.
TEST_F(Loop, NothingWaitingGoesOn) {
    EXPECT_EQ(loop_step(), 1);
    EXPECT_EQ(fake.receives, 1);
    EXPECT_EQ(run_end, 0);
}

}  // namespace

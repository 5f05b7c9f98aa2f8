// The typed line and received texts: keys through the main loop as the user
// presses them, the MSG_TEXT that Enter sends, and rows 23 and 24.
#include "platform/key_codes.h"
#include "screen_read.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

class Text : public TransferTest {};

std::vector<int> utf8_keys(const std::string& s) {
    std::vector<int> keys;
    for (unsigned char c : s) keys.push_back(c);
    return keys;
}

TEST_F(Text, KeysEditTheLineAndEnterSendsIt) {
    struct Case {
        const char* what;
        std::vector<int> keys;
        std::vector<std::string> sent;  // the texts sent, in order
        std::string left;               // typed_text afterwards
    };
    const std::string x79(79, 'x');
    std::vector<int> eighty(80, 'x');
    std::vector<int> at_limit(78, 'x');
    for (int k : utf8_keys("\u00e9")) at_limit.push_back(k);  // two bytes do not fit the last one
    at_limit.push_back('y');
    const Case cases[] = {
        {"edit then send", {'a', 'b', KEY_BACKSPACE, 'c', KEY_ENTER}, {"ac"}, ""},
        {"backspace on an empty line", {KEY_BACKSPACE}, {}, ""},
        {"enter on an empty line", {KEY_ENTER}, {""}, ""},
        {"80 characters keep 79", eighty, {}, x79},
        {"a character that would pass the limit is left out whole", at_limit, {}, std::string(78, 'x') + "y"},
        {"multi-byte characters join whole", utf8_keys("a\u00e9\u20ac"), {}, "a\u00e9\u20ac"},
        {"backspace and delete take whole characters", [] {
             std::vector<int> k = utf8_keys("a\u00e9\u20ac");
             k.push_back(KEY_BACKSPACE);
             k.push_back(127);
             return k;
         }(), {}, "a"},
        {"ignored keys", {9, 7, 10, 0x80, 0xFF, 300 + 60, KEY_HOME, KEY_DEL, 'z'}, {}, "z"},
        {"a character cut by another key is dropped", {0xE2, 0x82, 'q', 0xAC}, {}, "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host_setup();
        for (int key : c.keys) {
            con_push_key(key);
            ASSERT_EQ(loop_step(), 1);
        }
        std::vector<std::string> sent;
        for (const Bytes& m : fake.sent) {
            EXPECT_EQ(m.size(), text_of(m).size() + 5);
            sent.push_back(text_of(m));
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_STREQ(typed_text, c.left.c_str());
        EXPECT_EQ(fake.receives, 0);
    }
}

TEST_F(Text, TheTypingLineShowsTheCharacters) {
    for (int key : utf8_keys("caf\u00e9 \u20ac5")) con_push_key(key);
    while (con_kbhit()) ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(screen_text(1, 24, 13), "Send: caf\u00e9 \u20ac5");
    EXPECT_EQ(screen_text(14, 24, 63), std::string(63, ' '));
    EXPECT_EQ(cell_fg(7, 24), 15);
    EXPECT_EQ(cell_bg(7, 24), 1);
    EXPECT_EQ(con.cur_x, 14);  // after the seventh character, not the ninth byte
    EXPECT_EQ(con.cur_y, 24);
}

// n characters that show where a character went missing or moved.
std::string counted(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (char)('A' + i % 26);
    return s;
}

// The typing line never passes column 79: a longer text shows its end, with
// the cursor after it, and the status bar stays as it was; what Enter sends
// is the whole text.
TEST_F(Text, TheTypingLineShowsItsEndAndNeverWraps) {
    const struct {
        int typed;
        std::string row24;
        int cursor_x;
    } cases[] = {
        {70, "Send: " + counted(70) + "    ", 77},
        {71, "Send: " + counted(71) + "   ", 78},
        {73, "Send: " + counted(73) + " ", 80},
        {79, "Send: " + counted(79).substr(6) + " ", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        fake_host_setup();
        draw_screen();
        std::string bar = screen_row(25);
        for (int key : utf8_keys(counted(c.typed))) {
            con_push_key(key);
            ASSERT_EQ(loop_step(), 1);
        }
        EXPECT_EQ(screen_row(24), c.row24);
        EXPECT_EQ(con.cur_x, c.cursor_x);
        EXPECT_EQ(con.cur_y, 24);
        EXPECT_EQ(screen_row(25), bar);
        for (int col = 1; col <= 79; col++) ASSERT_EQ(cell_bg(col, 25), 7) << col;
        con_push_key(KEY_ENTER);
        ASSERT_EQ(loop_step(), 1);
        ASSERT_EQ(fake.sent.size(), 1u);
        EXPECT_EQ(text_of(fake.sent[0]), counted(c.typed));
        EXPECT_EQ(screen_row(24), "Send: " + std::string(74, ' '));
    }
    // Back from the full line: what the longer line left is blanked.
    fake_host_setup();
    draw_screen();
    for (int key : utf8_keys(counted(73))) con_push_key(key), loop_step();
    con_push_key(KEY_BACKSPACE);
    loop_step();
    EXPECT_EQ(screen_row(24), "Send: " + counted(72) + "  ");
    // Wide characters count two columns: the end that fits is shown.
    fake_host_setup();
    draw_screen();
    for (int key : utf8_keys("日" + std::string(72, 'w'))) con_push_key(key), loop_step();
    EXPECT_EQ(screen_row(24), "Send: " + std::string(72, 'w') + "  ");
    EXPECT_EQ(con.cur_x, 79);
}

TEST_F(Text, ReceivedTextsShowAfterMessage) {
    fake_queue_text("hello from the other side");
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(screen_text(1, 23, 80), "MESSAGE: hello from the other side" + std::string(40, ' ') + "      ");
    EXPECT_EQ(cell_fg(1, 23), 14);
    EXPECT_EQ(cell_bg(1, 23), 1);
}

// Up to 70 characters a text is on row 23 alone; a longer one begins on row
// 22 and goes on on row 23 under its first character; every character of 79
// shows, and "Send: " with the typed text and the status bar stay.
TEST_F(Text, LongReceivedTextsUseRow22AndLeaveTheRowsBelowAlone) {
    const std::string blank80(80, ' ');
    const struct {
        std::string text;
        std::string row22, row23;
    } cases[] = {
        {counted(70), blank80, "MESSAGE: " + counted(70) + " "},
        {counted(71), "MESSAGE: " + counted(70) + " ", std::string(9, ' ') + counted(71).substr(70) + std::string(70, ' ')},
        {counted(79), "MESSAGE: " + counted(70) + " ",
         std::string(9, ' ') + counted(79).substr(70) + std::string(62, ' ')},
        {std::string(300, 'L'), "MESSAGE: " + std::string(70, 'L') + " ",
         std::string(9, ' ') + std::string(69, 'L') + "\u2026 "},
        {"日本語のテキスト", blank80, "MESSAGE: 日本語のテキスト" + std::string(49, ' ') + "      "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fake_host_setup();
        draw_screen();
        for (int key : utf8_keys("typed")) con_push_key(key), loop_step();
        std::string bar = screen_row(25);
        fake_queue_text(c.text);
        ASSERT_EQ(loop_step(), 1);
        EXPECT_EQ(screen_row(22), c.row22);
        EXPECT_EQ(screen_row(23), c.row23);
        EXPECT_EQ(screen_row(24), "Send: typed" + std::string(69, ' '));
        EXPECT_EQ(screen_row(25), bar);
        EXPECT_EQ(con.cur_x, 12);
        EXPECT_EQ(con.cur_y, 24);
        // A short text after it: row 22 is blank again.
        fake_queue_text("short");
        ASSERT_EQ(loop_step(), 1);
        EXPECT_EQ(screen_row(22), blank80);
        EXPECT_EQ(screen_text(1, 23, 74), "MESSAGE: short" + std::string(60, ' '));
    }
}

}  // namespace

namespace {

// A file landing rereads the list and redraws the screen: between stations
// of this version the peer's line is drawn again, in its colours and on its
// rows; toward a peer of the seed's five messages the redraw blanks it.
TEST_F(Text, TheRedrawAfterAFileKeepsThePeersLineBetweenStationsOfThisVersion) {
    const std::string blank80(80, ' ');
    const struct {
        const char* what;
        int peer;
        std::string text, row22, row23;
    } cases[] = {
        {"this version", SPEAKS_OFFERS, "see you", blank80, "MESSAGE: see you" + std::string(64, ' ')},
        {"this version, two rows", SPEAKS_OFFERS, counted(75), "MESSAGE: " + counted(70) + " ",
         std::string(9, ' ') + counted(75).substr(70) + std::string(66, ' ')},
        {"a seed peer", 0, "see you", blank80, blank80},
        {"a seed peer, two rows", 0, counted(75), blank80, blank80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_host_setup();
        draw_screen();
        peer_speaks = c.peer;
        fake_queue_text(c.text);
        ASSERT_EQ(loop_step(), 1);
        queue_file("landed.txt", pattern(1500));
        ASSERT_TRUE(run_queue());
        ASSERT_TRUE(exists("landed.txt"));
        ASSERT_TRUE(listed("landed.txt")) << "the list was reread";
        EXPECT_EQ(screen_row(22), c.row22);
        EXPECT_EQ(screen_row(23), c.row23);
        for (int col = 1; c.peer && col <= 80; col++) {
            ASSERT_EQ(cell_fg(col, 23), 14) << col;
            ASSERT_EQ(cell_bg(col, 23), 1) << col;
        }
        EXPECT_EQ(screen_text(1, 24, 6), "Send: ");
        // A direct redraw (entering a directory, say) keeps it as well.
        draw_screen();
        EXPECT_EQ(screen_row(23), c.row23);
        remove("landed.txt");
        scan_directory();
    }
    peer_speaks = 0;
}

}  // namespace

// The typed line and received texts: keys through the main loop as the user
// presses them, the MSG_TEXT that Enter sends, and rows 23 and 24.
#include "control/keys.h"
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

TEST_F(Text, ReceivedTextsShowAfterMessage) {
    fake_queue_text("hello from the other side");
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(screen_text(1, 23, 80), "MESSAGE: hello from the other side" + std::string(40, ' ') + "      ");
    EXPECT_EQ(cell_fg(1, 23), 14);
    EXPECT_EQ(cell_bg(1, 23), 1);

    // A text too long for rows 23 to 25 stops before the screen would scroll.
    std::string longer(300, 'L');
    fake_queue_text(longer);
    ASSERT_EQ(loop_step(), 1);
    EXPECT_EQ(screen_text(15, 1, 11), "Local disk:");
    EXPECT_EQ(screen_text(10, 23, 71), std::string(71, 'L'));
    EXPECT_EQ(screen_row(24), std::string(80, 'L'));
    EXPECT_EQ(screen_text(1, 25, 80), std::string(79, 'L') + " ");
}

}  // namespace

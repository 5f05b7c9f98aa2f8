// The message layouts and lengths the two stations agree on.
#include <gtest/gtest.h>

#include <cstring>

#include "message_bytes.h"
#include "protocol/messages.h"

using namespace korvel;

namespace {

Bytes built(int length, const uint8_t* area) { return Bytes(area, area + length); }

TEST(Messages, LayoutsAndLengths) {
    uint8_t a[MSG_AREA_SIZE];
    memset(a, 0xEE, sizeof a);
    EXPECT_EQ(built(build_quit_notice(a), a), (Bytes{1, 27, 0, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(built(build_text(a, "hi"), a), (Bytes{1, 'h', 'i', 0, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(build_text(a, ""), 5);
    EXPECT_EQ(a[1], 0);
    EXPECT_EQ(built(build_file_header(a, 0x01020304, "a.b"), a),
              (Bytes{2, 4, 3, 2, 1, 'a', '.', 'b', 0}));
    EXPECT_EQ(build_block(a, 7, 1000), 1010);
    EXPECT_EQ(built(9, a), (Bytes{3, 7, 0, 0, 0, 0xE8, 0x03, 0, 0}));
    EXPECT_EQ(build_ack(a), 2);
    EXPECT_EQ(a[0], MSG_ACK);
    EXPECT_EQ(built(build_data_header(a, 2500, -2), a),
              (Bytes{5, 0xC4, 0x09, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xEE}));
}

TEST(Messages, NumbersAreLittleEndianAndSigned) {
    uint8_t b[4];
    put32(b, -1000);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x18, 0xFC, 0xFF, 0xFF}));
    EXPECT_EQ(get32(b), -1000);
    const uint8_t big[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(get32(big), 2147483647);
}

TEST(Messages, StringsStayInsideTheMessage) {
    uint8_t a[16] = {1, 'a', 'b', 'c', 'd', 0};
    char out[16];
    EXPECT_EQ(msg_string(a, 6, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(msg_string(a, 4, 1, out, sizeof out), 0);  // the 0 lies past the message
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(msg_string(a, 6, 1, out, 3), 0);
    EXPECT_STREQ(out, "ab");
    EXPECT_TRUE(msg_is_quit_notice((const uint8_t*)"\x01\x1b", 2));
    EXPECT_FALSE(msg_is_quit_notice((const uint8_t*)"\x01\x1b", 1));
}

// The sender's word that it stopped a file names it cut to what the peer's
// message line shows, and the peer, cutting its own copy of the name the
// same way, still knows the word for that file and no other.
TEST(Messages, AStoppedFileIsKnownByItsNameHoweverLong) {
    uint8_t a[MSG_AREA_SIZE];
    const std::string long_name(200, 'Q'), other = std::string(199, 'Q') + "R";
    for (const std::string& name : {std::string("grow.bin"), long_name}) {
        SCOPED_TRACE(name.size());
        int length = build_given_up(a, name.c_str());
        std::string text((const char*)a + OFF_TEXT);
        EXPECT_LE(text.size(), (size_t)MESSAGE_SHOWN_COLS + 2);  // "…" is three bytes in one column
        EXPECT_EQ(text.substr(text.size() - 23), "was not sent completely");
        EXPECT_TRUE(msg_is_given_up(a, length, name.c_str()));
    }
    int length = build_given_up(a, long_name.c_str());
    EXPECT_FALSE(msg_is_given_up(a, length, other.c_str()));
}

}  // namespace

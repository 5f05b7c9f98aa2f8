// The message layouts and lengths the two stations agree on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "message_bytes.h"
#include "protocol/messages.h"
#include "protocol/paths.h"

using namespace korvel;

namespace {

// Holds the station's messages to fixed bytes. A builder writes into an area and returns the
// length to send, and built copies that many bytes out for comparison with bytes spelled out by
// hand. The readers take an area and a length, and are checked for giving back what was built and
// for refusing what is cut short, of another type or out of range. Tests reuse one area, so a
// message has to be compared or read before the next build overwrites it. Later tests cover the
// bounded MsgReader and the named offsets and lengths.
Bytes built(int length, const uint8_t* area) { return Bytes(area, area + length); }

TEST(Messages, LayoutsAndLengths) {
    uint8_t a[MSG_AREA_SIZE];
    // The filling shows which bytes a builder counts in its length without writing them: they stay
    // 0xEE.
    memset(a, 0xEE, sizeof a);
    EXPECT_EQ(built(build_quit_notice(a), a), (Bytes{1, 27, 0, 0xEE, 0xEE, 0xEE}));
    // A text's length is the type, the characters, the 0 and three spare bytes: 1 + 2 + 1 + 3 = 7.
    EXPECT_EQ(built(build_text(a, "hi"), a), (Bytes{1, 'h', 'i', 0, 0xEE, 0xEE, 0xEE}));
    // Even an empty text has its type, its 0 and the three spare bytes.
    EXPECT_EQ(build_text(a, ""), 5);
    EXPECT_EQ(a[1], 0);
    // Four different bytes in the size make any other byte order show. A file header has no spare
    // bytes: 1 + 4 + 4 = 9.
    EXPECT_EQ(built(build_file_header(a, 0x01020304, "a.b"), a),
              (Bytes{2, 4, 3, 2, 1, 'a', '.', 'b', 0}));
    // 9 bytes of head, 1000 of data and one spare byte. The builder is given only the count, and
    // the data is placed separately.
    EXPECT_EQ(build_block(a, 7, 1000), 1010);
    // Only the head is compared: the type, block number 7 and the count 1000, which is 0x3E8.
    EXPECT_EQ(built(9, a), (Bytes{3, 7, 0, 0, 0, 0xE8, 0x03, 0, 0}));
    EXPECT_EQ(build_ack(a), 2);
    EXPECT_EQ(a[0], MSG_ACK);
    // 2500 is 0x9C4, and -2 is 0xFFFFFFFE. The tenth byte is spare, and still 0xEE because no
    // build before this one wrote that far.
    EXPECT_EQ(built(build_data_header(a, 2500, -2), a),
              (Bytes{5, 0xC4, 0x09, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xEE}));
}

TEST(Messages, NumbersAreLittleEndianAndSigned) {
    uint8_t b[4];
    put32(b, -1000);
    // -1000 is 0xFFFFFC18, stored lowest byte first.
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x18, 0xFC, 0xFF, 0xFF}));
    EXPECT_EQ(get32(b), -1000);
    const uint8_t big[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    // The greatest signed value. Read in the opposite byte order it would be negative.
    EXPECT_EQ(get32(big), 2147483647);
}

TEST(Messages, StringsStayInsideTheMessage) {
    uint8_t a[16] = {1, 'a', 'b', 'c', 'd', 0};
    char out[16];
    // The arguments are the area, the message's length, where the text starts, and the buffer with
    // its size.
    EXPECT_EQ(read_string(a, 6, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "abcd");
    // A length of 4 ends the message after 'c'. The call fails, yet the buffer holds what was
    // there and is closed with a 0, so it can still be printed.
    EXPECT_EQ(read_string(a, 4, 1, out, sizeof out), 0);  // the 0 lies past the message
    EXPECT_STREQ(out, "abc");
    // Here the buffer is the limit: three bytes hold two characters and the 0, and a shortened
    // text counts as a failure.
    EXPECT_EQ(read_string(a, 6, 1, out, 3), 0);
    EXPECT_STREQ(out, "ab");
    EXPECT_TRUE(msg_is_quit_notice((const uint8_t*)"\x01\x1b", 2));
    // The same bytes with a length of 1: the 27 lies outside the message and must not be looked
    // at.
    EXPECT_FALSE(msg_is_quit_notice((const uint8_t*)"\x01\x1b", 1));
}

// The sender's word that it stopped a file names it cut to what the peer's
// message line shows, and the peer, cutting its own copy of the name the
// same way, still knows the word for that file and no other.
TEST(Messages, AStoppedFileIsKnownByItsNameHoweverLong) {
    uint8_t a[MSG_AREA_SIZE];
    // Both names are 200 bytes long and differ only in the last one, so a cut that kept just the
    // start would make them the same.
    const std::string long_name(200, 'Q'), other = std::string(199, 'Q') + "R";
    for (const std::string& name : {std::string("grow.bin"), long_name}) {
        SCOPED_TRACE(name.size());
        int length = build_given_up(a, name.c_str());
        std::string text((const char*)a + OFF_TEXT);
        EXPECT_LE(text.size(), (size_t)MESSAGE_SHOWN_COLS + 2);  // "…" is three bytes in one column
        // The fixed words are 23 bytes long and must survive whole, so it is the name that gives
        // way when the line is too long.
        EXPECT_EQ(text.substr(text.size() - 23), "was not sent completely");
        EXPECT_TRUE(msg_is_given_up(a, length, name.c_str()));
    }
    int length = build_given_up(a, long_name.c_str());
    // The peer has only its own file's name to compare with, so the other name is cut the same way
    // and must still come out different.
    EXPECT_FALSE(msg_is_given_up(a, length, other.c_str()));
}


// The messages beyond the first five, byte by byte.
TEST(Messages, OffersAnswersAndTheBatchByteByByte) {
    uint8_t a[MSG_AREA_SIZE];
    memset(a, 0xEE, sizeof a);
    // The type and a four-byte number saying what the station speaks.
    EXPECT_EQ(built(build_hello(a, SPEAKS_OFFERS), a), (Bytes{6, 1, 0, 0, 0}));
    Offer o = {};
    o.number = 2;
    o.kind = OFFER_FILE;
    o.size = 3000000000LL;  // 0xB2D05E00: past what a 32-bit signed size holds
    o.mtime_s = 0x0102030405LL;
    o.mtime_ns = 999999999;  // 0x3B9AC9FF
    o.mode = 0644;           // 0x1A4
    strcpy(o.path, "d/é");
    // After the type come the number, the kind, eight bytes of size, eight of seconds, four of
    // nanoseconds and four of mode, so the path starts at byte 30. The é takes two bytes.
    EXPECT_EQ(built(build_offer(a, &o), a),
              (Bytes{7, 2, 0, 0, 0, 0, 0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0,
                     0xFF, 0xC9, 0x9A, 0x3B, 0xA4, 0x01, 0, 0, 'd', '/', 0xC3, 0xA9, 0}));
    const Bytes z8(8, 0);  // bytes held: zero but in a check
    // 258 is 0x102, so the number fills two different bytes and their order shows. The verdict
    // follows, then four bytes that stay 0 for an answer that takes the file.
    Bytes take{8, 2, 1, 0, 0, 1, 0, 0, 0, 0};
    take.reserve(take.size() + z8.size() + 1);
    take.insert(take.end(), z8.begin(), z8.end());
    take.push_back(0);
    EXPECT_EQ(built(build_answer(a, 258, ANSWER_TAKE, 0, ""), a), take);
    Bytes refuse{8, 3, 0, 0, 0, 3, 0, 0, 0, 0};
    refuse.reserve(refuse.size() + z8.size() + 3);
    refuse.insert(refuse.end(), z8.begin(), z8.end());
    refuse.insert(refuse.end(), {'n', 'o', 0});
    EXPECT_EQ(built(build_answer(a, 3, ANSWER_REFUSE, 0, "no"), a), refuse);
    // Sixteen different values, so a hash shifted or copied in the wrong order would not compare
    // equal.
    uint8_t h[16];
    for (int i = 0; i < 16; i++) h[i] = (uint8_t)(0xA0 + i);
    // 600 is 0x258 and 600000 is 0x927C0. The block count takes the four bytes after the verdict
    // and the bytes held take the eight after that, which are 0 in the two answers above.
    EXPECT_EQ(built(build_check_answer(a, 5, 600, 600000), a),  // 600 blocks, 600000 bytes
              (Bytes{8, 5, 0, 0, 0, 4, 0x58, 0x02, 0, 0, 0xC0, 0x27, 0x09, 0, 0, 0, 0, 0, 0}));
    Bytes part{14, 5, 0, 0, 0, 0xC0, 0x27, 0x09, 0, 0, 0, 0, 0};
    part.insert(part.end(), h, h + 16);
    EXPECT_EQ(built(build_part_hash(a, 5, 600000, h), a), part);
    FileCheck fc = {};
    fc.number = 4;
    fc.size = 3000000000LL;
    fc.mtime_s = 0x0102030405LL;
    fc.mtime_ns = 7;
    memcpy(fc.hash, h, 16);
    Bytes fcb{12, 4, 0, 0, 0, 0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 7, 0, 0, 0};
    fcb.insert(fcb.end(), h, h + 16);
    // A file check has no kind byte, so its size follows the number at once, one byte earlier than
    // in an offer.
    EXPECT_EQ(built(build_file_check(a, &fc), a), fcb);
    EXPECT_EQ(built(build_resume(a, 4, RESUME_FROM, 600), a), (Bytes{13, 4, 0, 0, 0, 1, 0x58, 0x02, 0, 0}));
    // Skipping names no block, so those four bytes are 0.
    EXPECT_EQ(built(build_resume(a, 4, RESUME_SKIP, 0), a), (Bytes{13, 4, 0, 0, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(built(build_batch_end(a, 10000, BATCH_STOPPED), a), (Bytes{9, 0x10, 0x27, 0, 0, 1}));
    // Number 0 is a valid value here, unlike in an offer, and the side comes before the reason.
    EXPECT_EQ(built(build_stop(a, 0, STOP_BY_RECEIVER, "full"), a), (Bytes{10, 0, 0, 0, 0, 1, 'f', 'u', 'l', 'l', 0}));
    EXPECT_EQ(built(build_batch_totals(a, 10000, 3000000000LL), a),
              (Bytes{11, 0x10, 0x27, 0, 0, 0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0}));
    // Two texts in one message: the path's own 0 marks where the reason begins.
    EXPECT_EQ(built(build_left_out(a, 3, "d/f", "gone"), a), (Bytes{15, 3, 0, 0, 0, 'd', '/', 'f', 0, 'g', 'o', 'n', 'e', 0}));
    EXPECT_EQ(built(build_batch_done(a, 258), a), (Bytes{16, 2, 1, 0, 0}));
    // The offer's number comes first, then the counts of new, replaced and same. 1203 is 0x4B3.
    EXPECT_EQ(built(build_updated(a, Updated{1, 2, 3, 1203}), a),
              (Bytes{20, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xB3, 0x04, 0, 0}));
    // Where the hole starts and how long it is are both eight bytes, as the start may lie past 32
    // bits. 16000000 is 0xF42400.
    EXPECT_EQ(built(build_hole(a, 258, 3000000000LL, 16000000), a),
              (Bytes{17, 2, 1, 0, 0, 0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0, 0x00, 0x24, 0xF4, 0, 0, 0, 0, 0}));
}

// What is left out reads back as it was built; a path too long to go beside
// its reason is cut, the reason never; neither string may lie past the end.
TEST(Messages, WhatIsLeftOutAndTheBatchsLastWordReadBack) {
    uint8_t a[MSG_AREA_SIZE];
    // read_left_out is not told the size of these buffers, so a caller must give it room for the
    // longest path and the longest reason with their ending zeros.
    char path[OFFER_PATH_BYTES + 2], reason[REASON_BYTES + 2];
    int32_t number = -1;
    // Each text is as long as is allowed by itself, and together they are more than one message
    // holds.
    std::string long_path(OFFER_PATH_BYTES, 'p'), long_reason(REASON_BYTES, 'r');
    int length = build_left_out(a, 0, long_path.c_str(), long_reason.c_str());
    EXPECT_LE(length, (int)MSG_AREA_SIZE);
    ASSERT_TRUE(read_left_out(a, length, &number, path, reason));
    EXPECT_EQ(number, 0);
    EXPECT_EQ(std::string(reason), long_reason);
    // What came back must be the beginning of the path that was given, however much of it was cut.
    EXPECT_EQ(long_path.compare(0, strlen(path), path), 0);
    EXPECT_FALSE(read_left_out(a, length - 1, &number, path, reason)) << "the reason's 0 lies past the message";
    length = build_left_out(a, 5, "f", "");
    // The path is one byte at offset 5, so a length of 6 includes the 'f' but not its 0.
    EXPECT_FALSE(read_left_out(a, 6, &number, path, reason));
    ASSERT_TRUE(read_left_out(a, length, &number, path, reason));
    EXPECT_EQ(number, 5);
    // Changes the number in the finished message. Number 0 was accepted above, so the limit lies
    // just below it.
    put32(a + OFF_NUMBER, -1);
    EXPECT_FALSE(read_left_out(a, length, &number, path, reason)) << "no offer is numbered below 0";
    int32_t files = -1;
    EXPECT_TRUE(read_batch_done(a, build_batch_done(a, 7), &files));
    EXPECT_EQ(files, 7);
    EXPECT_FALSE(read_batch_done(a, DONE_LENGTH - 1, &files));
    // The same offset holds the count of files in this message, and a negative count is refused
    // although the length is right.
    put32(a + OFF_NUMBER, -3);
    EXPECT_FALSE(read_batch_done(a, DONE_LENGTH, &files));
    Updated u;
    ASSERT_TRUE(read_updated(a, build_updated(a, Updated{2, 0, 5, 6}), &u));
    EXPECT_EQ(u.replaced, 5);
    EXPECT_EQ(u.same, 6);
    // One field is spoiled at a time. Building again on each turn undoes the previous damage, so a
    // refusal is due to that field alone.
    for (int at : {(int)OFF_UPDATED_NEW, (int)OFF_UPDATED_REPLACED, (int)OFF_UPDATED_SAME, (int)OFF_NUMBER}) {
        build_updated(a, Updated{2, 0, 5, 6});
        // The number is already refused at 0, while a count of 0 is fine: the message read back
        // above had no new files.
        put32(a + at, at == OFF_NUMBER ? 0 : -1);
        EXPECT_FALSE(read_updated(a, UPDATED_LENGTH, &u)) << "a count below 0, or no offer, at " << at;
    }
}

// A refusal's kind sits where a check's blocks do (bytes 6-9). An older
// station leaves them 0: that is a refusal without a kind, read as such; a
// kind this station does not know is a refusal all the same. Only a check
// reads those bytes as blocks.
TEST(Messages, ARefusalCarriesItsKind) {
    uint8_t a[MSG_AREA_SIZE];
    // Byte 6 is the kind, which is 6 for REFUSE_DISK, and the reason still starts at byte 18, as
    // in an answer without a kind.
    Bytes refuse{8, 3, 0, 0, 0, 3, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'n', 'o', 0};
    EXPECT_EQ(built(build_answer(a, 3, ANSWER_REFUSE, 0, "no", REFUSE_DISK), a), refuse);
    Answer w = {};
    ASSERT_TRUE(read_answer(refuse.data(), (int)refuse.size(), &w));
    EXPECT_EQ(w.verdict, ANSWER_REFUSE);
    EXPECT_EQ(w.kind, REFUSE_DISK);
    EXPECT_EQ(w.from_block, 0);
    EXPECT_STREQ(w.reason, "no");
    // Each case puts one raw value into the kind's bytes and names what the reader makes of it.
    // Values above or below the known range become REFUSE_OTHER, so the refusal itself is never
    // lost.
    struct Case {
        const char* what;
        int32_t at_6;  // bytes 6-9 as they come
        int32_t kind;  // as read
    } cases[] = {
        {"an older station's refusal", 0, REFUSE_UNSAID},
        {"its check failed", 3, REFUSE_CHECK},
        {"it changed", 4, REFUSE_CHANGED},
        {"the last kind", 10, REFUSE_OTHER},
        {"a kind not known here", 11, REFUSE_OTHER},
        {"a kind below 0", -2, REFUSE_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Works on a copy, so the refusal built above stays intact for the next case.
        Bytes m = refuse;
        put32(m.data() + OFF_ANSWER_KIND, c.at_6);
        w = Answer{};
        // A value the reader never gives in these cases, so a kind it failed to set would be
        // noticed.
        w.kind = -1;
        ASSERT_TRUE(read_answer(m.data(), (int)m.size(), &w));
        EXPECT_EQ(w.kind, c.kind);
    }
    // Changes the original message, which is why it comes after the cases that copy it.
    put64(refuse.data() + OFF_ANSWER_HELD, 1000);
    EXPECT_FALSE(read_answer(refuse.data(), (int)refuse.size(), &w)) << "a refusal holds no bytes";
    w.kind = -1;
    // Three blocks of 1000 bytes agree with the 3000 bytes held, as a check must.
    ASSERT_TRUE(read_answer(a, build_check_answer(a, 2, 3, 3000), &w));
    EXPECT_EQ(w.from_block, 3) << "a check's bytes 6-9 are its blocks";
    // The kind is reset as well, so the 3 in those bytes does not leak into it and the earlier -1
    // does not stay.
    EXPECT_EQ(w.kind, REFUSE_UNSAID);
    // The caller passes a kind with a verdict that has none. The builder writes 0 there instead,
    // and the area still shows it after the read.
    ASSERT_TRUE(read_answer(a, build_answer(a, 2, ANSWER_TAKE, 0, "", REFUSE_DISK), &w));
    EXPECT_EQ(get32(a + OFF_ANSWER_KIND), 0) << "only a refusal goes with a kind";
    EXPECT_EQ(w.kind, REFUSE_UNSAID);
}

// A link's offer: its target after the path's 0, ended by the 0 that ends
// the message. Every byte up to that last 0 is the target, a 0 among them
// included, so that the receiver refuses such a target rather than making
// a link of what comes before the 0.
TEST(Messages, ALinkOfferCarriesItsTargetAfterItsPath) {
    uint8_t a[MSG_AREA_SIZE];
    // Both start as zeros because the comparison below covers the whole struct, including what
    // lies behind the path and the target.
    Offer o = {}, back = {};
    o.number = 3;
    o.kind = OFFER_LINK;
    o.mtime_s = 5;
    o.mode = 0777;
    strcpy(o.path, "d/l");
    // Copied without a 0: the length field says where the target ends, not a terminator.
    memcpy(o.target, "../x", 4);
    o.target_len = 4;
    // The kind is 2, the size is 0 and the mode 0777 is 0x1FF. The 0 after the path separates it
    // from the target.
    EXPECT_EQ(built(build_offer(a, &o), a),
              (Bytes{7, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01, 0, 0,
                     'd', '/', 'l', 0, '.', '.', '/', 'x', 0}));
    int length = build_offer(a, &o);
    ASSERT_TRUE(read_offer(a, length, &back));
    EXPECT_EQ(memcmp(&o, &back, sizeof o), 0);
    EXPECT_FALSE(read_offer(a, length - 1, &back)) << "the target's 0 lies past the message";
    a[length - 1] = 'y';
    EXPECT_FALSE(read_offer(a, length, &back)) << "a message that does not end with the target's 0";
    a[length - 1] = 0;
    a[length - 3] = 0;  // "../x" becomes ".\0/x"
    ASSERT_TRUE(read_offer(a, length, &back));
    // The length is counted up to the message's last byte, so the zero inside does not shorten the
    // target, and the path check below can see it.
    EXPECT_EQ(back.target_len, 4);
    EXPECT_EQ(paths_check_link(back.path, back.target, (size_t)back.target_len), LINK_ZERO_BYTE);
    // A path and a target that together pass what an offer holds are not built.
    std::string path(500, 'p'), target(OFFER_PATH_BYTES - 500, 't');
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    memcpy(o.target, target.data(), target.size());
    o.target_len = (int32_t)target.size();
    // The two texts together are exactly OFFER_PATH_BYTES long, but the 0 between them needs a
    // byte too, so the offer is one byte too long. The builder returns 0 rather than cutting, as a
    // shortened path or target would name something else.
    EXPECT_EQ(build_offer(a, &o), 0);
    o.target_len--;
    // One byte less and the offer fills the area to its last byte.
    EXPECT_EQ(build_offer(a, &o), MSG_AREA_SIZE);
    // Takes the two lengths, so a caller can ask before building. The sizes are those of the pair
    // that failed, not of the shortened one.
    EXPECT_FALSE(build_offer_link_fits(path.size(), target.size()));
}

TEST(Messages, WhatIsBuiltReadsBackTheSame) {
    uint8_t a[MSG_AREA_SIZE];
    Offer o = {}, back = {};
    o.number = 7;
    o.kind = OFFER_FOLDER;
    o.mtime_s = -1;  // before 1970
    // The mode keeps the bits above the nine of read, write and execute. The reader's limit is
    // 07777.
    o.mode = 07755;
    // Fills the path to its greatest length. The 0 after it is left from the struct's zeroing.
    memset(o.path, 'x', OFFER_PATH_BYTES);
    int length = build_offer(a, &o);
    // The longest path with its 0 ends exactly at the end of the area, so a longer one has nowhere
    // to go.
    EXPECT_EQ(length, MSG_AREA_SIZE);
    ASSERT_TRUE(read_offer(a, length, &back));
    EXPECT_EQ(memcmp(&o, &back, sizeof o), 0);
    EXPECT_FALSE(read_offer(a, length - 1, &back)) << "the path's 0 lies past the message";
    Answer w = {};
    ASSERT_TRUE(read_answer(a, build_answer(a, 9, ANSWER_REFUSE, 0, "'x' is already there"), &w));
    EXPECT_EQ(w.number, 9);
    EXPECT_EQ(w.verdict, ANSWER_REFUSE);
    EXPECT_STREQ(w.reason, "'x' is already there");
    // A reason longer than an answer carries is cut whole characters at a time.
    std::string long_reason = "a";
    // The leading 'a' puts each two-byte character at an odd offset, so a cut at the even
    // REASON_BYTES would fall in the middle of one.
    for (int i = 0; i < 100; i++) long_reason += "\xC3\xA9";
    ASSERT_TRUE(read_answer(a, build_answer(a, 1, ANSWER_REFUSE, 0, long_reason.c_str()), &w));
    // The half character is dropped whole, which leaves the reason one byte short of its limit.
    EXPECT_EQ(strlen(w.reason), (size_t)REASON_BYTES - 1);
    ASSERT_TRUE(read_answer(a, build_answer(a, 1, ANSWER_REFUSE, 0, std::string(300, 'r').c_str()), &w));
    // With one-byte characters the limit itself is reached.
    EXPECT_EQ(strlen(w.reason), (size_t)REASON_BYTES);
    // Overwrites the path's 0, which makes the path a byte longer than allowed. It is refused,
    // where a long reason is only cut.
    o.path[OFFER_PATH_BYTES] = 'x';
    EXPECT_EQ(build_offer(a, &o), 0) << "a path longer than an offer carries";
    int32_t speaks = 0, offers = 0, number = -1;
    int how = -1, side = -1;
    char reason[64];
    EXPECT_TRUE(read_hello(a, build_hello(a, SPEAKS_OFFERS), &speaks));
    EXPECT_EQ(speaks, SPEAKS_OFFERS);
    EXPECT_TRUE(read_batch_end(a, build_batch_end(a, 3, BATCH_WHOLE), &offers, &how));
    EXPECT_EQ(offers, 3);
    EXPECT_EQ(how, BATCH_WHOLE);
    EXPECT_TRUE(read_stop(a, build_stop(a, 4, STOP_BY_SENDER, "stopped"), &number, &side, reason, sizeof reason));
    EXPECT_EQ(number, 4);
    EXPECT_EQ(side, STOP_BY_SENDER);
    // The builder writes the side as given. It is the reader that accepts only 0 and 1.
    EXPECT_FALSE(read_stop(a, build_stop(a, 4, 2, "stopped"), &number, &side, reason, sizeof reason)) << "no side 2";
    EXPECT_STREQ(reason, "stopped");
    int32_t files = -1;
    int64_t bytes = -1;
    // The greatest values of both widths must pass, so neither count may go through a narrower
    // type.
    EXPECT_TRUE(read_batch_totals(a, build_batch_totals(a, 2147483647, 0x7FFFFFFFFFFFFFFFLL), &files, &bytes));
    EXPECT_EQ(files, 2147483647);
    EXPECT_EQ(bytes, 0x7FFFFFFFFFFFFFFFLL);
}

// Each reader refuses what no sender of this version sends.
TEST(Messages, ReadersRefuseWhatNoSenderSends) {
    uint8_t a[MSG_AREA_SIZE];
    Offer o = {}, back;
    o.number = 1;
    strcpy(o.path, "f");
    // A case is one change to an offer that is otherwise good. The first case changes nothing and
    // shows that the offer is readable to begin with.
    struct Case {
        const char* what;
        std::function<void(Offer*)> change;
        int readable;
    } cases[] = {
        {"as built", [](Offer*) {}, 1},
        {"offer number 0", [](Offer* x) { x->number = 0; }, 0},
        {"kind 3", [](Offer* x) { x->kind = 3; }, 0},
        {"a link with a size", [](Offer* x) { x->kind = OFFER_LINK; x->size = 5; }, 0},
        {"negative size", [](Offer* x) { x->size = -1; }, 0},
        {"a folder with a size", [](Offer* x) { x->kind = OFFER_FOLDER; x->size = 5; }, 0},
        {"a second of nanoseconds", [](Offer* x) { x->mtime_ns = 1000000000; }, 0},
        {"mode bits beyond 07777", [](Offer* x) { x->mode = 010000; }, 0},
        {"empty path", [](Offer* x) { x->path[0] = 0; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case, so that changes do not add up and only the named one can cause
        // the refusal.
        Offer x = o;
        c.change(&x);
        EXPECT_EQ(read_offer(a, build_offer(a, &x), &back), c.readable);
    }
    Answer w;
    // ANSWER_CHECK is 4 and has its own builder. Here the plain builder passes an unknown verdict
    // on, and the reader stops it.
    EXPECT_FALSE(read_answer(a, build_answer(a, 1, 6, 0, ""), &w)) << "no verdict 6";
    uint8_t h[16] = {};
    int32_t pn;
    int64_t ph;
    // The same array is given to the builder and then receives the hash. The build is finished
    // before the read starts, so the two do not disturb each other.
    EXPECT_TRUE(read_part_hash(a, build_part_hash(a, 2, 3000, h), &pn, &ph, h));
    EXPECT_FALSE(read_part_hash(a, build_part_hash(a, 2, 0, h), &pn, &ph, h)) << "a hash of nothing";
    EXPECT_FALSE(read_part_hash(a, PART_HASH_LENGTH - 1, &pn, &ph, h)) << "cut short";
    // Blocks and bytes have to agree: 3 blocks of 1000 mean exactly 3000 bytes held. With 0 blocks
    // the check is of a whole file, whose size may be any number above 0, such as 2500.
    struct CheckCase {
        const char* what;
        int32_t from;
        int64_t held;
        int readable;
    } checks[] = {
        {"a part of 3 blocks", 3, 3000, 1},
        {"a whole file", 0, 2500, 1},
        {"nothing held", 0, 0, 0},
        {"blocks and bytes disagree", 3, 2999, 0},
        {"negative blocks", -1, 1000, 0},
    };
    for (const CheckCase& c : checks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_answer(a, build_check_answer(a, 1, c.from, c.held), &w), c.readable);
    }
    // Takes the length first and then changes the finished message, because the builder gives no
    // way to put held bytes into such an answer.
    int l = build_answer(a, 1, ANSWER_TAKE, 0, "");
    put64(a + OFF_ANSWER_HELD, 10);
    EXPECT_FALSE(read_answer(a, l, &w)) << "only a check holds bytes";
    FileCheck fc = {};
    fc.number = 1;
    // An offer number is all it needs: a size, a time and a hash of zeros are valid, as for an
    // empty file.
    EXPECT_TRUE(read_file_check(a, build_file_check(a, &fc), &fc));
    EXPECT_FALSE(read_file_check(a, CHECK_LENGTH - 1, &fc)) << "cut short";
    // Nanoseconds run from 0 to 999999999. A full thousand million would belong to the seconds.
    fc.mtime_ns = 1000000000;
    EXPECT_FALSE(read_file_check(a, build_file_check(a, &fc), &fc));
    int32_t rn, rf;
    int rh;
    EXPECT_TRUE(read_resume(a, build_resume(a, 1, RESUME_FROM, 5), &rn, &rh, &rf));
    EXPECT_FALSE(read_resume(a, build_resume(a, 1, RESUME_FROM, 0), &rn, &rh, &rf)) << "from block 0 is whole";
    // The opposite of the case above: skipping with a block number contradicts itself.
    EXPECT_FALSE(read_resume(a, build_resume(a, 1, RESUME_SKIP, 5), &rn, &rh, &rf));
    EXPECT_FALSE(read_resume(a, build_resume(a, 1, 3, 0), &rn, &rh, &rf)) << "no way 3";
    // These four bytes are blocks only in a check. In an answer that skips they have to be 0.
    EXPECT_FALSE(read_answer(a, build_answer(a, 1, ANSWER_SKIP, 5, "x"), &w)) << "only a check names a block";
    EXPECT_FALSE(read_answer(a, build_answer(a, 0, ANSWER_TAKE, 0, ""), &w)) << "no offer 0";
    EXPECT_FALSE(read_answer(a, 10, &w)) << "cut before its reason";
    int32_t n;
    int how;
    // A batch ends whole (0) or stopped (1), and nothing else is read as an ending.
    EXPECT_FALSE(read_batch_end(a, build_batch_end(a, 1, 2), &n, &how));
    EXPECT_FALSE(read_hello(a, build_text(a, "hi"), &n)) << "another type";
    EXPECT_FALSE(read_hello(a, 4, &n));
    int64_t bytes;
    EXPECT_FALSE(read_batch_totals(a, build_batch_totals(a, -1, 10), &n, &bytes)) << "a negative count of files";
    EXPECT_FALSE(read_batch_totals(a, build_batch_totals(a, 1, -10), &n, &bytes)) << "negative bytes";
    EXPECT_FALSE(read_batch_totals(a, 12, &n, &bytes)) << "cut before its last byte";
    EXPECT_FALSE(read_batch_totals(a, build_batch_end(a, 1, BATCH_WHOLE), &n, &bytes)) << "another type";
}

}  // namespace

// ---- the bounded reader and the table of fields ---------------------------------

namespace {

// The reader never reads past the message: a read that would reads 0 and
// fails the reader, and once failed every read fails, even one that fits.
TEST(MessageReader, AReadPastTheEndFailsAndTheFailureSticks) {
    // Nine bytes: a one-byte 9, the number 0x12345678 lowest byte first, "ab" with its 0, and one
    // byte more.
    const uint8_t m[] = {9, 0x78, 0x56, 0x34, 0x12, 'a', 'b', 0, 'c'};
    struct Case {
        // A case is a row of reads on a fresh reader, with whether it is still good and where the
        // cursor stands afterwards.
        const char* what;
        std::function<void(MsgReader*)> reads;
        int done;
        int at;  // where the cursor stands after the reads
    } cases[] = {
        {"every field in order", [](MsgReader* r) { mr_u8(r); mr_i32(r); mr_bytes(r, 4); }, 1, 9},
        {"a number cut short", [](MsgReader* r) { mr_bytes(r, 6); mr_i32(r); }, 0, 6},
        {"a 64-bit number cut short", [](MsgReader* r) { mr_bytes(r, 2); mr_i64(r); }, 0, 2},
        {"bytes past the end", [](MsgReader* r) { mr_bytes(r, 10); }, 0, 0},
        {"a negative count of bytes", [](MsgReader* r) { mr_bytes(r, -1); }, 0, 0},
        {"a read that fits after one that failed", [](MsgReader* r) { mr_bytes(r, 10); mr_u8(r); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgReader r = mr_start(m, (int)sizeof m);
        c.reads(&r);
        EXPECT_EQ(mr_done(&r), c.done);
        // A read that fails does not move the cursor. After 6 bytes only 3 are left, too few for a
        // 32-bit number, so it stays at 6. After 2 bytes the 7 left are too few for a 64-bit one,
        // so it stays at 2.
        EXPECT_EQ(r.at, c.at);
    }
    MsgReader r = mr_start(m, (int)sizeof m);
    EXPECT_EQ(mr_u8(&r), 9);
    EXPECT_EQ(mr_i32(&r), 0x12345678);
    // The cursor is at 5 with four bytes left, half of what this needs. It fails the reader, so
    // the two reads below get nothing although their bytes exist.
    EXPECT_EQ(mr_i64(&r), 0) << "reads 0 past the end";
    EXPECT_EQ(mr_bytes(&r, 1), nullptr) << "though that byte is there, the reader has failed";
    EXPECT_EQ(mr_u8(&r), 0);
    MsgReader none = mr_start(m, -1);
    EXPECT_EQ(mr_u8(&none), 0) << "a negative length holds nothing";
    EXPECT_FALSE(mr_done(&none));
}

// A text is read whole only when its 0 lies inside the message and inside
// what the caller holds; the cursor then stands after the 0, so a second
// text follows the first.
TEST(MessageReader, TextsEndInsideTheMessage) {
    // Two complete texts and a third, "de", with no 0 before the message ends.
    const uint8_t m[] = {'a', 'b', 0, 'c', 0, 'd', 'e'};
    char one[8], two[8];
    MsgReader r = mr_start(m, (int)sizeof m);
    EXPECT_EQ(mr_string(&r, one, sizeof one), 1);
    EXPECT_EQ(mr_string(&r, two, sizeof two), 1);
    EXPECT_STREQ(one, "ab");
    EXPECT_STREQ(two, "c");
    EXPECT_EQ(mr_string(&r, one, sizeof one), 0) << "its 0 lies past the end";
    // The unfinished text is still handed over and closed with a 0, so a caller has to go by the
    // returned 0, not by the text.
    EXPECT_STREQ(one, "de");
    EXPECT_FALSE(mr_done(&r));
    r = mr_start(m, (int)sizeof m);
    EXPECT_EQ(mr_string(&r, one, 3), 0) << "'ab' and its 0 need more than the 2 bytes looked at";
    EXPECT_STREQ(one, "ab");
    r = mr_start(m, (int)sizeof m);
    // With room for 4, three bytes are looked at and the 0 is among them. A buffer therefore needs
    // two bytes more than the text's characters.
    EXPECT_EQ(mr_string(&r, one, 4), 1);
    r = mr_start(m, 2);
    // Makes the reader fail on purpose: three bytes are asked of a message of two.
    mr_bytes(&r, 3);
    EXPECT_EQ(mr_string(&r, one, sizeof one), 0);
    EXPECT_STREQ(one, "") << "after a failure the text is empty, never what the caller had";
}

// Each message type, built, is sent at its length from the table (or the
// table's offset of its last field and that field, for the types that end
// in a text); cut by one byte it reads as nothing, and a reader that reads
// nothing leaves what its caller holds as it was.
TEST(MessageTable, EveryTypeAtItsLengthAndNotAByteLess) {
    uint8_t a[MSG_AREA_SIZE];
    uint8_t h[FIELD_HASH] = {1};
    Offer o = {};
    o.number = 3;
    strcpy(o.path, "p");
    FileCheck fc = {};
    fc.number = 3;
    memcpy(fc.hash, h, sizeof h);
    // Differs from the 3 and the 9 that the messages carry, so an output left alone can be told
    // from one that was written.
    const int32_t KEPT = 0x4B4B4B4B;  // what the caller held before a read
    // A case builds a message into the shared area and reads its first number back. The readers
    // that fill a struct get KEPT placed in its number first, so a write by a failed read shows
    // there too.
    struct Case {
        const char* what;
        std::function<int()> build;
        int length;
        // reads the area into outputs that start as KEPT; 1 with the first output read
        std::function<int(int, int32_t*)> read;
    } cases[] = {
        {"hello", [&] { return build_hello(a, 9); }, HELLO_LENGTH,
         [&](int n, int32_t* x) { return read_hello(a, n, x); }},
        {"offer", [&] { return build_offer(a, &o); }, OFF_OFFER_PATH + 2,
         [&](int n, int32_t* x) { Offer b; b.number = *x; int ok = read_offer(a, n, &b); *x = b.number; return ok; }},
        {"answer", [&] { return build_answer(a, 3, ANSWER_TAKE, 0, ""); }, ANSWER_LENGTH,
         [&](int n, int32_t* x) { Answer b; b.number = *x; int ok = read_answer(a, n, &b); *x = b.number; return ok; }},
        {"check answer", [&] { return build_check_answer(a, 3, 2, 2 * BLOCK_SIZE); }, ANSWER_LENGTH,
         [&](int n, int32_t* x) { int v, f; return read_answer_head(a, n, x, &v, &f); }},
        {"batch end", [&] { return build_batch_end(a, 3, BATCH_WHOLE); }, BATCH_END_LENGTH,
         [&](int n, int32_t* x) { int how; return read_batch_end(a, n, x, &how); }},
        {"stop", [&] { return build_stop(a, 3, STOP_BY_SENDER, "r"); }, OFF_STOP_REASON + 2,
         [&](int n, int32_t* x) { int s; char why[8]; return read_stop(a, n, x, &s, why, sizeof why); }},
        {"totals", [&] { return build_batch_totals(a, 3, 4); }, TOTALS_LENGTH,
         [&](int n, int32_t* x) { int64_t b; return read_batch_totals(a, n, x, &b); }},
        {"file check", [&] { return build_file_check(a, &fc); }, CHECK_LENGTH,
         [&](int n, int32_t* x) { FileCheck b; b.number = *x; int ok = read_file_check(a, n, &b); *x = b.number; return ok; }},
        {"resume", [&] { return build_resume(a, 3, RESUME_FROM, 2); }, RESUME_LENGTH,
         [&](int n, int32_t* x) { int how; int32_t f; return read_resume(a, n, x, &how, &f); }},
        {"part hash", [&] { return build_part_hash(a, 3, 5, h); }, PART_HASH_LENGTH,
         [&](int n, int32_t* x) { int64_t held; uint8_t got[FIELD_HASH]; return read_part_hash(a, n, x, &held, got); }},
        {"left out", [&] { return build_left_out(a, 3, "p", "r"); }, OFF_LEFT_OUT_PATH + 4,
         [&](int n, int32_t* x) { char p[OFFER_PATH_BYTES + 2], r[REASON_BYTES + 2]; return read_left_out(a, n, x, p, r); }},
        {"batch done", [&] { return build_batch_done(a, 3); }, DONE_LENGTH,
         [&](int n, int32_t* x) { return read_batch_done(a, n, x); }},
        {"updated", [&] { return build_updated(a, Updated{3, 1, 2, 4}); }, UPDATED_LENGTH,
         [&](int n, int32_t* x) { Updated u; u.number = *x; int ok = read_updated(a, n, &u); *x = u.number; return ok; }},
        {"hole", [&] { return build_hole(a, 3, 4000, 5000); }, HOLE_LENGTH,
         [&](int n, int32_t* x) { int64_t at, bytes; return read_hole(a, n, x, &at, &bytes); }},
        {"data header", [&] { return build_data_header(a, 3, 4); }, DATA_HEADER_LENGTH,
         [&](int n, int32_t* x) { int32_t tag; return read_data_header(a, n - 1, x, &tag); }},  // its last byte is spare
        {"block", [&] { return build_block(a, 3, 1); }, OFF_DATA + 1 + BLOCK_SPARE,
         [&](int n, int32_t* x) { int32_t k; return read_block_head(a, n - 2, x, &k); }},  // its data and spare byte aside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous message, so that a message cut short can't be completed by bytes
        // left from it.
        memset(a, 0, sizeof a);
        int length = c.build();
        EXPECT_EQ(length, c.length);
        int32_t x = KEPT;
        // The data header and block cases subtract what their readers do not need. A data header
        // is 10 bytes with its fields in the first 9, and a block of one byte is 11 with its head
        // in the first 9, so the cut below removes a needed byte there too.
        EXPECT_EQ(c.read(length, &x), 1);
        // Compared as a std::string, because two char pointers would compare by address. The hello
        // carries 9 and the others carry 3.
        EXPECT_EQ(x, c.what == std::string("hello") ? 9 : 3);
        x = KEPT;
        EXPECT_EQ(c.read(length - 1, &x), 0) << "cut by one byte";
        EXPECT_EQ(x, KEPT) << "a message cut short changes nothing the caller holds";
        // The length is right again and only the type is wrong, so the refusal comes from the type
        // alone.
        a[OFF_TYPE] = MSG_TEXT;
        EXPECT_EQ(c.read(length, &x), 0) << "another type";
        EXPECT_EQ(x, KEPT);
    }
}

// Every fixed field lies where the table names it: each builder's value read
// back at its named offset.
TEST(MessageTable, TheBuildersPutEachFieldAtItsNamedOffset) {
    uint8_t a[MSG_AREA_SIZE];
    // The numbers differ from field to field, so two fields that changed places would not go
    // unnoticed.
    Offer o = {};
    o.number = 101;
    o.kind = OFFER_FILE;
    o.size = 102;
    o.mtime_s = 103;
    o.mtime_ns = 104;
    o.mode = 0105;
    strcpy(o.path, "f");
    build_offer(a, &o);
    EXPECT_EQ(get32(a + OFF_NUMBER), 101);
    EXPECT_EQ(get64(a + OFF_OFFER_SIZE), 102);
    EXPECT_EQ(get64(a + OFF_OFFER_MTIME), 103);
    EXPECT_EQ(get32(a + OFF_OFFER_MTIME_NS), 104);
    EXPECT_EQ(get32(a + OFF_OFFER_MODE), 0105);
    EXPECT_STREQ((const char*)a + OFF_OFFER_PATH, "f");
    // The bytes held are worked out from the blocks, so the check stays consistent whatever
    // BLOCK_SIZE is.
    build_check_answer(a, 201, 202, 202 * BLOCK_SIZE);
    EXPECT_EQ(a[OFF_ANSWER_VERDICT], ANSWER_CHECK);
    EXPECT_EQ(get32(a + OFF_ANSWER_FROM), 202);
    EXPECT_EQ(get64(a + OFF_ANSWER_HELD), 202 * BLOCK_SIZE);
    EXPECT_EQ(a[OFF_ANSWER_REASON], 0);
    FileCheck fc = {};
    fc.size = 301;
    fc.mtime_s = 302;
    fc.mtime_ns = 303;
    // Only the first byte of the hash is set, enough to show where the hash begins.
    fc.hash[0] = 0x30;
    build_file_check(a, &fc);
    EXPECT_EQ(get64(a + OFF_CHECK_SIZE), 301);
    EXPECT_EQ(get64(a + OFF_CHECK_MTIME), 302);
    EXPECT_EQ(get32(a + OFF_CHECK_MTIME_NS), 303);
    EXPECT_EQ(a[OFF_CHECK_HASH], 0x30);
    uint8_t h[FIELD_HASH] = {0x40};
    build_part_hash(a, 1, 401, h);
    EXPECT_EQ(get64(a + OFF_PART_HELD), 401);
    EXPECT_EQ(a[OFF_PART_HASH], 0x40);
    build_resume(a, 1, RESUME_FROM, 501);
    EXPECT_EQ(a[OFF_RESUME_HOW], RESUME_FROM);
    EXPECT_EQ(get32(a + OFF_RESUME_FROM), 501);
    build_stop(a, 1, STOP_BY_RECEIVER, "s");
    EXPECT_EQ(a[OFF_STOP_SIDE], STOP_BY_RECEIVER);
    EXPECT_STREQ((const char*)a + OFF_STOP_REASON, "s");
    build_batch_totals(a, 1, 601);
    EXPECT_EQ(get64(a + OFF_TOTALS_BYTES), 601);
    build_batch_end(a, 1, BATCH_STOPPED);
    EXPECT_EQ(a[OFF_BATCH_HOW], BATCH_STOPPED);
    build_hello(a, 701);
    EXPECT_EQ(get32(a + OFF_HELLO_SPEAKS), 701);
    build_data_header(a, 801, 802);
    // A data header and a block share these two offsets: the total and the tag in one, the block's
    // number and its count in the other.
    EXPECT_EQ(get32(a + OFF_SIZE), 801);
    EXPECT_EQ(get32(a + OFF_COUNT), 802);
    build_block(a, 901, 3);
    EXPECT_EQ(get32(a + OFF_SIZE), 901);
    EXPECT_EQ(get32(a + OFF_COUNT), 3);
    // block_data points into the area itself, so what is written through it becomes part of the
    // message.
    EXPECT_EQ(block_data(a), a + OFF_DATA);
}

// What the host follows of a message is what the station reads of it.
TEST(MessageTable, TheHostReadsTheFieldsTheStationReads) {
    uint8_t a[MSG_AREA_SIZE];
    Offer o = {}, back = {};
    o.number = 12;
    o.kind = OFFER_FILE;
    o.size = 3000000000LL;
    strcpy(o.path, "f");
    int length = build_offer(a, &o);
    int32_t number = 0, from = 0;
    int kind = -1, verdict = -1, how = -1;
    int64_t size = 0;
    ASSERT_TRUE(read_offer(a, length, &back));
    // The head reader gives only the fixed fields, without copying the path, and must agree with
    // the full reader on the same message.
    ASSERT_TRUE(read_offer_head(a, length, &number, &kind, &size));
    EXPECT_EQ(number, back.number);
    EXPECT_EQ(kind, back.kind);
    EXPECT_EQ(size, back.size);
    EXPECT_EQ(read_offer_number(a, length), 12);
    EXPECT_EQ(read_offer_size(a, length), 3000000000LL);
    // One byte short of the number's end. 0 can mean failure because no offer is numbered 0.
    EXPECT_EQ(read_offer_number(a, OFF_NUMBER + FIELD_I32 - 1), 0) << "cut short";
    // Failure is -1 here, since 0 is a real size, that of an empty file.
    EXPECT_EQ(read_offer_size(a, OFF_OFFER_SIZE + FIELD_I64 - 1), -1) << "cut short";
    // All the fixed fields are there, but an offer without even a byte of path is not taken as
    // one.
    EXPECT_FALSE(read_offer_head(a, OFF_OFFER_PATH, &number, &kind, &size)) << "no byte of its path";
    Answer w = {};
    length = build_check_answer(a, 12, 7, 7 * BLOCK_SIZE);
    ASSERT_TRUE(read_answer(a, length, &w));
    ASSERT_TRUE(read_answer_head(a, length, &number, &verdict, &from));
    EXPECT_EQ(number, w.number);
    EXPECT_EQ(verdict, w.verdict);
    EXPECT_EQ(from, w.from_block);
    int32_t rn = 0, rf = 0;
    int rh = -1;
    length = build_resume(a, 12, RESUME_FROM, 7);
    ASSERT_TRUE(read_resume(a, length, &rn, &rh, &rf));
    // The same number, way and block must come from both readers, or the two would follow
    // different transfers.
    ASSERT_TRUE(read_resume_head(a, length, &number, &how, &from));
    EXPECT_EQ(number, rn);
    EXPECT_EQ(how, rh);
    EXPECT_EQ(from, rf);
    length = build_file_header(a, 4000, "n");
    EXPECT_EQ(header_size(a, length), 4000);
    // The size itself lies inside this length, yet it is not given out, as a header without a name
    // is no header.
    EXPECT_EQ(header_size(a, OFF_NAME), 0) << "too short to hold a name";
    char name[8];
    EXPECT_EQ(read_header_name(a, length, name, sizeof name), 1);
    EXPECT_STREQ(name, "n");
    length = build_block(a, 5, 10);
    EXPECT_EQ(block_number(a, length), 5);
    EXPECT_EQ(block_number(a, OFF_DATA - 1), 0) << "too short to hold its count";
    // The caller says which block it expects, and gets that block's count of bytes.
    EXPECT_EQ(block_count(a, length, 5), 10);
    // Ten data bytes end at OFF_DATA + 10, so a length one less cuts the last one off. The spare
    // byte after the data is not required.
    EXPECT_EQ(block_count(a, OFF_DATA + 9, 5), 0) << "its last byte lies past the message";
    // The area holds block 5, so asking for 4 gives 0 and its data can't be counted for the wrong
    // block.
    EXPECT_EQ(block_count(a, length, 4), 0) << "another block";
}

}  // namespace

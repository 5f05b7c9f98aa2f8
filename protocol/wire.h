// The messages the stations exchange: their type codes, the one table of
// every message's fixed fields and lengths, the few messages the host itself
// builds (the acknowledgement, the quit notice) and the readers of what the
// host follows. protocol/README.md describes every type byte by byte. Every
// number in a message is signed little-endian, whatever the machine: 32-bit,
// or 64-bit where the table says FIELD_I64. Header-only, beneath both the
// station and its host, so that each reads the same format without either
// reaching into the other.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

namespace korvel {

enum {
    MSG_TEXT = 1,
    MSG_FILE_HEADER = 2,
    MSG_BLOCK = 3,
    MSG_ACK = 4,
    MSG_DATA_HEADER = 5,
    // Beyond the first five, spoken only between stations that both said so
    // (MSG_HELLO); a station that does not know a type ignores it.
    MSG_HELLO = 6,        // what the station understands (SPEAKS_*)
    MSG_OFFER = 7,        // a file or folder of a batch
    MSG_ANSWER = 8,       // the receiver's word on one offer
    MSG_BATCH_END = 9,    // the sender's batch ends, whole or stopped
    MSG_STOP = 10,        // a batch stops, with whose it is and why
    MSG_BATCH_TOTALS = 11,  // what a batch holds: files and their bytes
    MSG_FILE_CHECK = 12,  // after a file's last block: its size, time and whole-file hash
    MSG_RESUME = 13,      // the receiver's word once a check is compared: whole, from a block, or skip
    MSG_PART_HASH = 14,   // after a check: the sender's hash of the bytes it named, of its own file
    MSG_LEFT_OUT = 15,    // the sender leaves an entry out, offered or not, with why
    MSG_BATCH_DONE = 16,  // the receiver's word that the batch is over on its side
    MSG_HOLE = 17,        // a run of a file's zeros that the sender's file holds as a hole: its length, not its bytes
    MSG_SQUEEZED = 18,    // a part of a compressed piece: a run of a file's blocks in one frame
    MSG_UPDATED = 20,     // a folder already there was updated: what of its files was new, replaced, the same
};

// What the station understands, as its hello says: checks turned around
// (the rest of the bits in protocol/messages.h), compressed pieces.
enum { SPEAKS_CHECK_TURNED = 4, SPEAKS_SQUEEZED = 128 };
// OFFER_LINK: a symbolic link inside a folder, its target after its path
// (only to a peer whose hello says SPEAKS_LINKS, protocol/messages.h).
// OFFER_PROBE: a file of a folder the receiver updates or continues, its
// sender's whole-file hash after its path and no bytes to follow: the
// receiver answers skip (it holds the same) or take (send it), and a file
// taken is offered again afterwards as an OFFER_FILE (SPEAKS_PROBE).
enum { OFFER_FILE = 0, OFFER_FOLDER = 1, OFFER_LINK = 2, OFFER_PROBE = 3 };
// An answer's verdict. ANSWER_CHECK: the receiver holds bytes of the file (an
// unfinished copy's whole blocks, or the whole file): the sender sends its
// own hash of that range, and the receiver's MSG_RESUME says what follows.
// ANSWER_CONTINUE: a folder's unfinished copy is here, or the folder itself
// (updated where it is); each file in it is answered before any of its bytes go.
enum { ANSWER_TAKE = 1, ANSWER_SKIP = 2, ANSWER_REFUSE = 3, ANSWER_CHECK = 4, ANSWER_CONTINUE = 5 };
enum { RESUME_WHOLE = 0, RESUME_FROM = 1, RESUME_SKIP = 2 };

enum {
    BLOCK_SIZE = 1000,
    MSG_AREA_SIZE = 1024,  // the message area; the largest message is a full block, 1010
    QUIT_CHAR = 27,
};

// Every message's fixed fields, where each begins (counted from the type
// byte, at 0) and so, by the next, how long it is; and the length each type
// is sent with. Each offset is the one before it and that field's size, so
// the table and the readers, which take the fields in order, cannot part.
// A field that ends a message with a text or data has no fixed length: the
// message is that offset, the text and its 0 (and a spare byte or three).
enum { FIELD_U8 = 1, FIELD_I32 = 4, FIELD_I64 = 8, FIELD_HASH = 16 };
enum {
    OFF_TYPE = 0,
    OFF_NUMBER = OFF_TYPE + FIELD_U8,  // every type but a text begins with a 32-bit number

    // MSG_TEXT: the text, ended by a 0, then TEXT_SPARE bytes the reader ignores
    OFF_TEXT = OFF_TYPE + FIELD_U8,
    TEXT_SPARE = 3,
    // MSG_FILE_HEADER: the size (i32), the base name ended by a 0
    OFF_SIZE = OFF_NUMBER,  // size, block number, or total
    OFF_NAME = OFF_SIZE + FIELD_I32,
    // The seed sends an acknowledgement, a block and a data header each a byte
    // longer than their fields; the byte carries what the area held.
    SPARE_BYTE = 1,
    // MSG_BLOCK: the block number (i32), its count n (i32), n bytes, the spare byte
    OFF_COUNT = OFF_SIZE + FIELD_I32,  // a block's n, or a data header's tag
    OFF_DATA = OFF_COUNT + FIELD_I32,
    BLOCK_SPARE = SPARE_BYTE,
    // MSG_ACK: nothing after the type but the spare byte
    ACK_LENGTH = OFF_TYPE + FIELD_U8 + SPARE_BYTE,
    // MSG_DATA_HEADER: the total (i32) at OFF_SIZE, the sender's tag (i32) at OFF_COUNT, the spare byte
    DATA_HEADER_LENGTH = OFF_COUNT + FIELD_I32 + SPARE_BYTE,

    // MSG_HELLO: what the sender understands (i32 bits)
    OFF_HELLO_SPEAKS = OFF_NUMBER,
    HELLO_LENGTH = OFF_HELLO_SPEAKS + FIELD_I32,
    // MSG_OFFER: the offer number at OFF_NUMBER, then
    OFF_OFFER_KIND = OFF_NUMBER + FIELD_I32,        // OFFER_FILE, OFFER_FOLDER, OFFER_LINK or OFFER_PROBE
    OFF_OFFER_SIZE = OFF_OFFER_KIND + FIELD_U8,     // i64: bytes of a file or a probe's file, 0 for a folder or a link
    OFF_OFFER_MTIME = OFF_OFFER_SIZE + FIELD_I64,   // i64: seconds since 1970-01-01 UTC
    OFF_OFFER_MTIME_NS = OFF_OFFER_MTIME + FIELD_I64,
    OFF_OFFER_MODE = OFF_OFFER_MTIME_NS + FIELD_I32,  // permission bits as the sender has them
    OFF_OFFER_PATH = OFF_OFFER_MODE + FIELD_I32,    // the path, ended by a 0; after it a link's target, ended by a 0, or a probe's hash
    OFFER_PATH_BYTES = MSG_AREA_SIZE - OFF_OFFER_PATH - 1,  // the longest path an offer carries
    // MSG_ANSWER: the offer number at OFF_NUMBER, then
    OFF_ANSWER_VERDICT = OFF_NUMBER + FIELD_I32,
    OFF_ANSWER_FROM = OFF_ANSWER_VERDICT + FIELD_U8,  // i32: a check's whole blocks
    OFF_ANSWER_KIND = OFF_ANSWER_FROM,                // i32: a refusal's kind (REFUSE_*), in that field
    OFF_ANSWER_HELD = OFF_ANSWER_FROM + FIELD_I32,    // i64: bytes held, of a check
    OFF_ANSWER_REASON = OFF_ANSWER_HELD + FIELD_I64,  // why a refusal, ended by a 0
    ANSWER_LENGTH = OFF_ANSWER_REASON + 1,            // an answer without a reason
    // MSG_BATCH_END: offers the batch held at OFF_NUMBER, then BATCH_WHOLE or BATCH_STOPPED
    OFF_BATCH_HOW = OFF_NUMBER + FIELD_I32,
    BATCH_END_LENGTH = OFF_BATCH_HOW + FIELD_U8,
    // MSG_STOP: the offer number at OFF_NUMBER, then whose batch, then the reason ended by a 0
    OFF_STOP_SIDE = OFF_NUMBER + FIELD_I32,
    OFF_STOP_REASON = OFF_STOP_SIDE + FIELD_U8,
    // MSG_BATCH_TOTALS: files at OFF_NUMBER, then their bytes
    OFF_TOTALS_BYTES = OFF_NUMBER + FIELD_I32,  // i64
    TOTALS_LENGTH = OFF_TOTALS_BYTES + FIELD_I64,
    // MSG_FILE_CHECK: the offer number at OFF_NUMBER, then
    OFF_CHECK_SIZE = OFF_NUMBER + FIELD_I32,        // i64: the size when the last byte was read
    OFF_CHECK_MTIME = OFF_CHECK_SIZE + FIELD_I64,   // i64
    OFF_CHECK_MTIME_NS = OFF_CHECK_MTIME + FIELD_I64,
    OFF_CHECK_HASH = OFF_CHECK_MTIME_NS + FIELD_I32,
    CHECK_LENGTH = OFF_CHECK_HASH + FIELD_HASH,
    // MSG_RESUME: the offer number at OFF_NUMBER, then
    OFF_RESUME_HOW = OFF_NUMBER + FIELD_I32,        // RESUME_WHOLE, RESUME_FROM or RESUME_SKIP
    OFF_RESUME_FROM = OFF_RESUME_HOW + FIELD_U8,    // i32: the first block that follows
    RESUME_LENGTH = OFF_RESUME_FROM + FIELD_I32,
    // MSG_PART_HASH: the offer number at OFF_NUMBER, then
    OFF_PART_HELD = OFF_NUMBER + FIELD_I32,  // i64: the bytes the check named
    OFF_PART_HASH = OFF_PART_HELD + FIELD_I64,
    PART_HASH_LENGTH = OFF_PART_HASH + FIELD_HASH,
    // MSG_LEFT_OUT: the offer number at OFF_NUMBER, then the path ended by a 0, then the reason ended by a 0
    OFF_LEFT_OUT_PATH = OFF_NUMBER + FIELD_I32,
    // MSG_BATCH_DONE: files that took their names at OFF_NUMBER
    DONE_LENGTH = OFF_NUMBER + FIELD_I32,
    // MSG_SQUEEZED: the piece's first block at OFF_NUMBER, then
    OFF_SQ_RAW = OFF_NUMBER + FIELD_I32,     // i32: the piece's bytes once decompressed
    OFF_SQ_FRAME = OFF_SQ_RAW + FIELD_I32,   // i32: its compressed frame's length
    OFF_SQ_AT = OFF_SQ_FRAME + FIELD_I32,    // i32: where in the frame this part begins
    OFF_SQ_COUNT = OFF_SQ_AT + FIELD_I32,    // i32: n, the frame's bytes this part carries
    OFF_SQ_DATA = OFF_SQ_COUNT + FIELD_I32,  // n bytes
    SQ_PART_BYTES = MSG_AREA_SIZE - OFF_SQ_DATA,  // the most a part carries
    // MSG_HOLE: the offer number at OFF_NUMBER, then
    OFF_HOLE_START = OFF_NUMBER + FIELD_I32,     // i64: its first byte, at a block's start
    OFF_HOLE_BYTES = OFF_HOLE_START + FIELD_I64,  // i64: its length
    HOLE_LENGTH = OFF_HOLE_BYTES + FIELD_I64,
    // MSG_UPDATED: the folder's offer number at OFF_NUMBER, then its files that were new, replaced, the same
    OFF_UPDATED_NEW = OFF_NUMBER + FIELD_I32,
    OFF_UPDATED_REPLACED = OFF_UPDATED_NEW + FIELD_I32,
    OFF_UPDATED_SAME = OFF_UPDATED_REPLACED + FIELD_I32,
    UPDATED_LENGTH = OFF_UPDATED_SAME + FIELD_I32,
};

// A compressed piece is at most this many blocks of a file; its frame is
// shorter than its bytes (a piece that does not shrink goes as blocks), so
// a receiver never holds more than PIECE_BYTES of a frame.
enum { PIECE_BLOCKS = 32, PIECE_BYTES = PIECE_BLOCKS * BLOCK_SIZE };
// A hole covers whole blocks from a block's start (the file's last block
// short, where the hole reaches the file's end), so that block numbers keep
// counting the file's bytes in thousands: a hole of n bytes takes the
// numbers of its ceil(n / BLOCK_SIZE) blocks, and is answered by one
// MSG_ACK as a block is. At most HOLE_MAX_BYTES in one: each side hashes a
// hole's zeros in the turn it comes, so a turn stays short however large
// the file's holes are.
enum : int64_t { HOLE_MAX_BYTES = 16000 * (int64_t)BLOCK_SIZE };

// Never found in UTF-8 text, so no part of a typed line left in the area reads as it.
static const uint8_t GIVEN_UP_MARK[TEXT_SPARE] = {0xFF, 0xC1, 0xF8};

// Each builds its message at the start of area and returns the length to send.
// A text is cut to what the area holds. The TEXT_SPARE bytes its length
// covers after the 0 keep what the area held; the reader ignores them.
inline int build_text(uint8_t* area, const char* text) {
    size_t len = strnlen(text, MSG_AREA_SIZE - OFF_TEXT - 1 - TEXT_SPARE);
    area[OFF_TYPE] = MSG_TEXT;
    memcpy(area + OFF_TEXT, text, len);
    area[OFF_TEXT + len] = 0;
    return OFF_TEXT + (int)len + 1 + TEXT_SPARE;
}

inline int build_ack(uint8_t* area) {
    area[OFF_TYPE] = MSG_ACK;
    return ACK_LENGTH;
}

inline int build_quit_notice(uint8_t* area) {
    const char quit[2] = {(char)QUIT_CHAR, 0};
    return build_text(area, quit);
}

// Where a block's bytes go in the area it is built in, and lie in one received.
inline uint8_t* block_data(uint8_t* area) { return area + OFF_DATA; }
inline const uint8_t* block_data(const uint8_t* area) { return area + OFF_DATA; }
// The text of a text message just built in the area.
inline const char* text_of(const uint8_t* area) { return (const char*)area + OFF_TEXT; }

// ---- reading: each through one MsgReader (platform/bytes.h), the fields in
// the order of the table above, and one check at the end ----------------------

// A received message's type; 0, which no type is, for an empty one.
inline int msg_type(const uint8_t* msg, int length) {
    MsgReader r = mr_start(msg, length);
    int type = mr_u8(&r);
    return mr_done(&r) ? type : 0;
}

// The type byte; another type fails the reader.
inline int mr_type(MsgReader* r, int type) {
    if (mr_u8(r) != type) r->failed = 1;
    return mr_done(r);
}

// What every type but a text opens with: its type byte and the 32-bit number
// at OFF_NUMBER, read into the caller's copy (handed out only once the whole
// message was read).
inline MsgReader mr_numbered(const uint8_t* msg, int length, int type, int32_t* number) {
    MsgReader r = mr_start(msg, length);
    mr_type(&r, type);
    *number = mr_i32(&r);
    return r;
}

// A file header's size as the receiver counts its transfer, and its host
// mirrors it: 0 when the header is too short to hold a name.
inline int32_t header_size(const uint8_t* msg, int length) {
    int32_t size;
    MsgReader r = mr_numbered(msg, length, MSG_FILE_HEADER, &size);
    mr_u8(&r);  // the name's first byte
    return mr_done(&r) ? size : 0;
}

// A data header and a block both hold two numbers at OFF_SIZE and OFF_COUNT
// (a data header's total and tag, a block's number and count); like every
// reader, one that fails leaves what the caller holds as it was.
inline int read_two_numbers(const uint8_t* msg, int length, int type, int32_t* first, int32_t* second) {
    int32_t a;
    MsgReader r = mr_numbered(msg, length, type, &a);
    int32_t b = mr_i32(&r);
    if (!mr_done(&r)) return 0;
    *first = a;
    *second = b;
    return 1;
}

inline int read_data_header(const uint8_t* msg, int length, int32_t* total, int32_t* tag) {
    return read_two_numbers(msg, length, MSG_DATA_HEADER, total, tag);
}

// A block's number and count, 1 when the message holds both (its bytes aside).
inline int read_block_head(const uint8_t* msg, int length, int32_t* number, int32_t* count) {
    return read_two_numbers(msg, length, MSG_BLOCK, number, count);
}

// A block's number; 0 when the message is too short to hold its number and count.
inline int32_t block_number(const uint8_t* msg, int length) {
    int32_t number = 0, count = 0;
    return read_block_head(msg, length, &number, &count) ? number : 0;
}

// The data count of a block message of `length` bytes that is block number
// `expected`, holds 1 to BLOCK_SIZE bytes and carries them all; 0 when the
// receiver cannot place it.
inline int32_t block_count(const uint8_t* msg, int length, int32_t expected) {
    int32_t number;
    MsgReader r = mr_numbered(msg, length, MSG_BLOCK, &number);
    int32_t n = mr_i32(&r);
    mr_bytes(&r, n);
    return mr_done(&r) && number == expected && n >= 1 && n <= BLOCK_SIZE ? n : 0;
}

inline int read_hello(const uint8_t* area, int length, int32_t* speaks) {
    int32_t s;
    MsgReader r = mr_numbered(area, length, MSG_HELLO, &s);
    if (!mr_done(&r)) return 0;
    *speaks = s;
    return 1;
}

// A hole message's fields: 1 when it is one, 0 when it is cut short (the
// receiver and the host check the fields against the file under way).
inline int read_hole(const uint8_t* msg, int length, int32_t* number, int64_t* start, int64_t* bytes) {
    int32_t n;
    MsgReader r = mr_numbered(msg, length, MSG_HOLE, &n);
    int64_t s = mr_i64(&r);
    int64_t b = mr_i64(&r);
    if (!mr_done(&r)) return 0;
    *number = n;
    *start = s;
    *bytes = b;
    return 1;
}

// The blocks a hole of `start` and `bytes` takes in a file whose next block
// is `expected` and that has `remaining` bytes to come: 0 when it is not one
// the receiver can place (not at that block, empty, past the file's end,
// longer than a hole is sent, or not a whole number of blocks short of the
// file's end).
inline int32_t hole_blocks(int64_t start, int64_t bytes, int32_t expected, int64_t remaining) {
    if (start != (int64_t)expected * BLOCK_SIZE || bytes < 1 || bytes > HOLE_MAX_BYTES || bytes > remaining) return 0;
    if (bytes % BLOCK_SIZE != 0 && bytes != remaining) return 0;
    return (int32_t)((bytes + BLOCK_SIZE - 1) / BLOCK_SIZE);
}

// What the host follows of an offer: 1 when its fixed fields and the first
// byte of its path are there (the station's read_offer checks the rest).
inline int read_offer_head(const uint8_t* msg, int length, int32_t* number, int* kind, int64_t* size) {
    int32_t n;
    MsgReader r = mr_numbered(msg, length, MSG_OFFER, &n);
    int k = mr_u8(&r);
    int64_t s = mr_i64(&r);
    mr_i64(&r);  // the modification time
    mr_i32(&r);
    mr_i32(&r);  // the permission bits
    mr_u8(&r);   // the path's first byte
    if (!mr_done(&r)) return 0;
    *number = n;
    *kind = k;
    *size = s;
    return 1;
}

// An answer and the receiver's word both begin with the offer number, a
// byte that says what follows (the verdict, or how the file goes on) and a
// block; `rest` bytes of fixed fields follow (an answer's bytes held and
// its reason's first byte).
static_assert(OFF_ANSWER_VERDICT == OFF_RESUME_HOW && OFF_ANSWER_FROM == OFF_RESUME_FROM,
              "an answer and a resume word open alike");
inline int read_word_head(const uint8_t* msg, int length, int type, int rest, int32_t* number, int* what,
                          int32_t* from_block) {
    int32_t n;
    MsgReader r = mr_numbered(msg, length, type, &n);
    int w = mr_u8(&r);
    int32_t f = mr_i32(&r);
    mr_bytes(&r, rest);
    if (!mr_done(&r)) return 0;
    *number = n;
    *what = w;
    *from_block = f;
    return 1;
}

// What the host follows of an answer: 1 when its fixed fields and the first
// byte of its reason are there (the station's read_answer checks the rest).
inline int read_answer_head(const uint8_t* msg, int length, int32_t* number, int* verdict, int32_t* from_block) {
    return read_word_head(msg, length, MSG_ANSWER, ANSWER_LENGTH - OFF_ANSWER_HELD, number, verdict, from_block);
}

// The receiver's word as the host follows it; the station's read_resume also
// checks that the sender could have sent it.
inline int read_resume_head(const uint8_t* msg, int length, int32_t* number, int* how, int32_t* from_block) {
    return read_word_head(msg, length, MSG_RESUME, RESUME_LENGTH - (OFF_RESUME_FROM + FIELD_I32), number, how,
                          from_block);
}

// A compressed piece's part, as the host follows it and the receiver gathers
// it: 1 when its fields are there and fit one another (a part lies inside
// its frame, the frame is shorter than the piece, the piece at most
// PIECE_BYTES); whether the piece fits the file is the receiver's to judge.
struct SqueezedPart {
    int32_t first;  // the piece's first block
    int32_t raw;    // its bytes once decompressed
    int32_t frame;  // its frame's length
    int32_t at;     // where this part begins in the frame
    int32_t n;      // the frame's bytes it carries
    const uint8_t* data;
};

inline int read_squeezed(const uint8_t* msg, int length, SqueezedPart* part) {
    SqueezedPart p;
    MsgReader r = mr_numbered(msg, length, MSG_SQUEEZED, &p.first);
    p.raw = mr_i32(&r);
    p.frame = mr_i32(&r);
    p.at = mr_i32(&r);
    p.n = mr_i32(&r);
    p.data = mr_bytes(&r, p.n);
    if (!mr_done(&r) || p.first < 0 || p.raw < 1 || p.raw > PIECE_BYTES || p.frame < 1 || p.frame >= p.raw ||
        p.n < 1 || p.n > SQ_PART_BYTES || p.at < 0 || p.at > p.frame - p.n)
        return 0;
    *part = p;
    return 1;
}

// The blocks a piece of `raw` bytes stands for.
inline int32_t piece_blocks(int32_t raw) { return (raw + BLOCK_SIZE - 1) / BLOCK_SIZE; }

// A message type in a few words, as a line about what the peer sent names it.
inline const char* msg_type_words(int type) {
    static const char* const words[] = {"a message",      "a text message", "a file header", "a block",
                                        "an acknowledgement", "a data header", "a hello",     "an offer",
                                        "an answer",      "a batch end",    "a stop",        "a batch's totals",
                                        "a file check",   "a resume word",  "a part's hash"};
    return type > 0 && type < (int)(sizeof words / sizeof words[0]) ? words[type] : words[0];
}

// Whether a received message of `length` bytes is the quit notice, never
// reading past it.
inline int msg_is_quit_notice(const uint8_t* area, int length) {
    MsgReader r = mr_start(area, length);
    mr_type(&r, MSG_TEXT);
    return mr_u8(&r) == QUIT_CHAR && mr_done(&r);
}

}  // namespace korvel

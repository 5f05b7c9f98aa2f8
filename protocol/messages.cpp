// Building and reading the station messages, each builder writing the fields
// at the offsets of wire.h's table and each reader taking them in the same
// order through one MsgReader. The lengths given to the host cover a few
// bytes more than the fields for some types (TEXT_SPARE, BLOCK_SPARE); those
// bytes carry whatever the area held and the reader ignores them.
// Its exports are one family with wire.h's inline ones: build_* for a
// builder, read_* for a reader, msg_is_given_up beside wire.h's
// msg_is_quit_notice.
#include "protocol/messages.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace korvel {

// What every type but a text opens with: its type byte and the 32-bit number
// at OFF_NUMBER (an offer's or a block's number, a size, a total).
static int put_head(uint8_t* area, int type, int32_t number) {
    area[OFF_TYPE] = (uint8_t)type;
    put32(area + OFF_NUMBER, number);
    return 1;
}

// `len` bytes of `text` and a 0 after them at `at`: the bytes it took.
static int put_text(uint8_t* at, const char* text, size_t len) {
    memcpy(at, text, len);
    at[len] = 0;
    return (int)len + 1;
}

int build_file_header(uint8_t* area, int32_t size, const char* name) {
    size_t len = strlen(name);
    put_head(area, MSG_FILE_HEADER, size);
    return OFF_NAME + put_text(area + OFF_NAME, name, len);
}

int build_block(uint8_t* area, int32_t number, int32_t n) {
    put_head(area, MSG_BLOCK, number);
    put32(area + OFF_COUNT, n);
    return OFF_DATA + n + BLOCK_SPARE;
}

int build_squeezed(uint8_t* area, const SqueezedPart* part) {
    put_head(area, MSG_SQUEEZED, part->first);
    put32(area + OFF_SQ_RAW, part->raw);
    put32(area + OFF_SQ_FRAME, part->frame);
    put32(area + OFF_SQ_AT, part->at);
    put32(area + OFF_SQ_COUNT, part->n);
    memmove(area + OFF_SQ_DATA, part->data, (size_t)part->n);
    return OFF_SQ_DATA + part->n;
}

int build_hole(uint8_t* area, int32_t number, int64_t start, int64_t bytes) {
    put_head(area, MSG_HOLE, number);
    put64(area + OFF_HOLE_START, start);
    put64(area + OFF_HOLE_BYTES, bytes);
    return HOLE_LENGTH;
}

int build_data_header(uint8_t* area, int32_t total, int32_t tag) {
    put_head(area, MSG_DATA_HEADER, total);
    put32(area + OFF_COUNT, tag);
    return DATA_HEADER_LENGTH;
}

// The name is cut as the peer's message line needs; the peer cuts its own
// copy of the name the same way to recognise the text.
static int given_up_text(const char* name, char* out, size_t cap) {
    // The result is the length of the whole text even when it was cut to cap, so a caller can tell
    // a cut text by a result of cap or more.
    return snprintf(out, cap, "%s", text_naming(MESSAGE_SHOWN_COLS, name, 1, "'%s' was not sent completely").c_str());
}

// The local buffer leaves room in the area for the text's closing zero and the TEXT_SPARE bytes
// behind it.
int build_given_up(uint8_t* area, const char* name) {
    char text[MSG_AREA_SIZE - OFF_TEXT - 1 - TEXT_SPARE];
    given_up_text(name, text, sizeof text);
    int length = build_text(area, text);
    // The mark takes the spare bytes at the end of the message, so it can only go in after
    // build_text has given the length. It tells this notice from an ordinary text with the same
    // words.
    memcpy(area + length - TEXT_SPARE, GIVEN_UP_MARK, TEXT_SPARE);
    return length;
}

int msg_is_given_up(const uint8_t* area, int length, const char* name) {
    char want[MSG_AREA_SIZE];
    size_t len = (size_t)given_up_text(name, want, sizeof want);
    if (len >= sizeof want || length < 1 || area[OFF_TYPE] != MSG_TEXT ||
        (size_t)length != OFF_TEXT + len + 1 + TEXT_SPARE)
        return 0;
    return memcmp(area + OFF_TEXT, want, len + 1) == 0 &&
           memcmp(area + length - TEXT_SPARE, GIVEN_UP_MARK, TEXT_SPARE) == 0;
}

int read_string(const uint8_t* area, int length, int offset, char* out, int cap) {
    MsgReader r = mr_start(area, length);
    mr_bytes(&r, offset);
    return mr_string(&r, out, cap);
}

int read_text(const uint8_t* area, int length, char* out, int cap) {
    MsgReader r = mr_start(area, length);
    mr_type(&r, MSG_TEXT);
    return mr_string(&r, out, cap);
}

int read_header_name(const uint8_t* area, int length, char* out, int cap) {
    int32_t size;  // header_size's
    MsgReader r = mr_numbered(area, length, MSG_FILE_HEADER, &size);
    return mr_string(&r, out, cap);
}

int32_t read_offer_number(const uint8_t* area, int length) {
    int32_t number;
    MsgReader r = mr_numbered(area, length, MSG_OFFER, &number);
    return mr_done(&r) ? number : 0;
}

int64_t read_offer_size(const uint8_t* area, int length) {
    int32_t number;
    MsgReader r = mr_numbered(area, length, MSG_OFFER, &number);
    mr_u8(&r);  // the kind
    int64_t size = mr_i64(&r);
    return mr_done(&r) ? size : -1;
}

// ---- the messages beyond the first five ---------------------------------------

// A text field cut to `cap` bytes on a UTF-8 character boundary.
static size_t field_length(const char* text, size_t cap) {
    // Looking one byte past cap is enough to tell a text that just fits from one that is too long.
    size_t len = strnlen(text, cap + 1);
    if (len <= cap) return len;
    // text[len] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character and moves back. With cap 4 and "abc" followed by a two-byte character, text[4] is
    // a continuation byte, so the result is 3 and the character is dropped whole.
    len = cap;
    while (len > 0 && ((uint8_t)text[len] & 0xC0) == 0x80) len--;
    return len;
}

int build_hello(uint8_t* area, int32_t speaks) {
    put_head(area, MSG_HELLO, speaks);
    return HELLO_LENGTH;
}

int build_offer_link_fits(size_t path_len, size_t target_len) {
    return OFF_OFFER_PATH + path_len + 1 + target_len + 1 <= (size_t)MSG_AREA_SIZE;
}

int build_offer_probe_fits(size_t path_len) { return OFF_OFFER_PATH + path_len + 1 + FIELD_HASH <= (size_t)MSG_AREA_SIZE; }

int build_offer(uint8_t* area, const Offer* offer) {
    size_t len = strnlen(offer->path, OFFER_PATH_BYTES + 1);
    if (len > OFFER_PATH_BYTES) return 0;
    size_t target_len = offer->kind == OFFER_LINK ? (size_t)offer->target_len : 0;
    if (offer->kind == OFFER_LINK && (offer->target_len < 0 || !build_offer_link_fits(len, target_len))) return 0;
    put_head(area, MSG_OFFER, offer->number);
    area[OFF_OFFER_KIND] = (uint8_t)offer->kind;
    put64(area + OFF_OFFER_SIZE, offer->size);
    put64(area + OFF_OFFER_MTIME, offer->mtime_s);
    put32(area + OFF_OFFER_MTIME_NS, offer->mtime_ns);
    put32(area + OFF_OFFER_MODE, offer->mode);
    if (offer->kind == OFFER_PROBE && !build_offer_probe_fits(len)) return 0;
    int length = OFF_OFFER_PATH + put_text(area + OFF_OFFER_PATH, offer->path, len);
    if (offer->kind == OFFER_PROBE) {
        memcpy(area + length, offer->hash, FIELD_HASH);
        return length + FIELD_HASH;
    }
    if (offer->kind != OFFER_LINK) return length;
    return length + put_text(area + length, offer->target, target_len);
}

int build_answer(uint8_t* area, int32_t number, int verdict, int32_t from_block, const char* reason,
                 int32_t kind) {
    size_t len = reason ? field_length(reason, REASON_BYTES) : 0;
    put_head(area, MSG_ANSWER, number);
    area[OFF_ANSWER_VERDICT] = (uint8_t)verdict;
    put32(area + OFF_ANSWER_FROM, verdict == ANSWER_REFUSE && kind != REFUSE_UNSAID ? kind : from_block);
    memset(area + OFF_ANSWER_HELD, 0, OFF_ANSWER_REASON - OFF_ANSWER_HELD);
    return OFF_ANSWER_REASON + put_text(area + OFF_ANSWER_REASON, reason ? reason : "", len);
}

int build_check_answer(uint8_t* area, int32_t number, int32_t from_block, int64_t held) {
    int n = build_answer(area, number, ANSWER_CHECK, from_block, nullptr);
    // This has to follow build_answer, which clears the held field.
    put64(area + OFF_ANSWER_HELD, held);
    return n;
}

int build_part_hash(uint8_t* area, int32_t number, int64_t held, const uint8_t* hash) {
    put_head(area, MSG_PART_HASH, number);
    put64(area + OFF_PART_HELD, held);
    memcpy(area + OFF_PART_HASH, hash, FIELD_HASH);
    return PART_HASH_LENGTH;
}

int build_file_check(uint8_t* area, const FileCheck* check) {
    put_head(area, MSG_FILE_CHECK, check->number);
    put64(area + OFF_CHECK_SIZE, check->size);
    put64(area + OFF_CHECK_MTIME, check->mtime_s);
    put32(area + OFF_CHECK_MTIME_NS, check->mtime_ns);
    memcpy(area + OFF_CHECK_HASH, check->hash, FIELD_HASH);
    return CHECK_LENGTH;
}

int build_resume(uint8_t* area, int32_t number, int how, int32_t from_block) {
    put_head(area, MSG_RESUME, number);
    area[OFF_RESUME_HOW] = (uint8_t)how;
    put32(area + OFF_RESUME_FROM, from_block);
    return RESUME_LENGTH;
}

int build_batch_end(uint8_t* area, int32_t offers, int how) {
    put_head(area, MSG_BATCH_END, offers);
    area[OFF_BATCH_HOW] = (uint8_t)how;
    return BATCH_END_LENGTH;
}

int build_stop(uint8_t* area, int32_t number, int side, const char* reason) {
    size_t len = field_length(reason ? reason : "", REASON_BYTES);
    put_head(area, MSG_STOP, number);
    area[OFF_STOP_SIDE] = (uint8_t)side;
    return OFF_STOP_REASON + put_text(area + OFF_STOP_REASON, reason ? reason : "", len);
}

int build_batch_totals(uint8_t* area, int32_t files, int64_t bytes) {
    put_head(area, MSG_BATCH_TOTALS, files);
    put64(area + OFF_TOTALS_BYTES, bytes);
    return TOTALS_LENGTH;
}

int build_left_out(uint8_t* area, int32_t number, const char* path, const char* reason) {
    // The reason whole; a path too long to go beside it is cut (it is only shown).
    size_t rlen = field_length(reason ? reason : "", REASON_BYTES);
    size_t plen = field_length(path, (size_t)MSG_AREA_SIZE - OFF_LEFT_OUT_PATH - 1 - rlen - 1);
    put_head(area, MSG_LEFT_OUT, number);
    int at = OFF_LEFT_OUT_PATH + put_text(area + OFF_LEFT_OUT_PATH, path, plen);
    return at + put_text(area + at, reason ? reason : "", rlen);
}

int build_batch_done(uint8_t* area, int32_t files) {
    put_head(area, MSG_BATCH_DONE, files);
    return DONE_LENGTH;
}

int build_updated(uint8_t* area, const Updated& u) {
    put_head(area, MSG_UPDATED, u.number);
    put32(area + OFF_UPDATED_NEW, u.news);
    put32(area + OFF_UPDATED_REPLACED, u.replaced);
    put32(area + OFF_UPDATED_SAME, u.same);
    return UPDATED_LENGTH;
}

// Each reader below takes the message's fields in order into its own copies
// and, when every one lay inside a message of its type, hands them out: a
// message cut short or of another type leaves what the caller holds as it
// was (a caller that scans what was sent for one type counts on that). A
// field the sender could not have sent is refused after that.

int read_offer(const uint8_t* area, int length, Offer* offer) {
    Offer o = Offer();
    MsgReader r = mr_numbered(area, length, MSG_OFFER, &o.number);
    o.kind = mr_u8(&r);
    o.size = mr_i64(&r);
    o.mtime_s = mr_i64(&r);
    o.mtime_ns = mr_i32(&r);
    o.mode = mr_i32(&r);
    mr_string(&r, o.path, (int)sizeof o.path);
    if (o.kind == OFFER_LINK) {
        // The target runs to the message's end, where its 0 is.
        int rest = r.len - r.at - 1;
        const uint8_t* t = mr_bytes(&r, rest);
        if (mr_u8(&r) != 0 || rest > OFFER_PATH_BYTES) r.failed = 1;
        if (mr_done(&r)) {
            memcpy(o.target, t, (size_t)rest);
            o.target_len = rest;
        }
    }
    if (o.kind == OFFER_PROBE) {
        const uint8_t* h = mr_bytes(&r, FIELD_HASH);
        if (mr_done(&r)) memcpy(o.hash, h, FIELD_HASH);
    }
    if (!mr_done(&r)) return 0;
    *offer = o;
    if (o.number < 1 || (o.kind != OFFER_FILE && o.kind != OFFER_FOLDER && o.kind != OFFER_LINK && o.kind != OFFER_PROBE))
        return 0;
    if (o.size < 0 || (o.kind != OFFER_FILE && o.kind != OFFER_PROBE && o.size != 0)) return 0;
    if (o.mtime_ns < 0 || o.mtime_ns > 999999999 || (o.mode & ~07777) != 0) return 0;
    return o.path[0] != 0;
}

int read_answer(const uint8_t* area, int length, Answer* answer) {
    Answer w = Answer();
    MsgReader r = mr_numbered(area, length, MSG_ANSWER, &w.number);
    w.verdict = mr_u8(&r);
    w.from_block = mr_i32(&r);
    w.held = mr_i64(&r);
    mr_string(&r, w.reason, (int)sizeof w.reason);
    if (!mr_done(&r)) return 0;
    // A refusal's bytes 6-9 are its kind; one this station does not know
    // (a newer station's) is a refusal all the same.
    w.kind = REFUSE_UNSAID;
    if (w.verdict == ANSWER_REFUSE) {
        w.kind = w.from_block >= REFUSE_UNSAID && w.from_block <= REFUSE_OTHER ? w.from_block : REFUSE_OTHER;
        w.from_block = 0;
    }
    *answer = w;
    if (w.number < 1 || w.verdict < ANSWER_TAKE || w.verdict > ANSWER_CONTINUE) return 0;
    if (w.verdict != ANSWER_CHECK && (w.from_block != 0 || w.held != 0)) return 0;
    // A check holds something: a part's whole blocks, or (no block) a whole file.
    return w.verdict != ANSWER_CHECK ||
           (w.from_block >= 0 && w.held > 0 && (w.from_block == 0 || w.held == (int64_t)w.from_block * BLOCK_SIZE));
}

int read_file_check(const uint8_t* area, int length, FileCheck* check) {
    FileCheck c = FileCheck();
    MsgReader r = mr_numbered(area, length, MSG_FILE_CHECK, &c.number);
    c.size = mr_i64(&r);
    c.mtime_s = mr_i64(&r);
    c.mtime_ns = mr_i32(&r);
    const uint8_t* hash = mr_bytes(&r, FIELD_HASH);
    if (!mr_done(&r)) return 0;
    memcpy(c.hash, hash, FIELD_HASH);
    *check = c;
    return c.number >= 1 && c.size >= 0 && c.mtime_ns >= 0 && c.mtime_ns <= 999999999;
}

int read_part_hash(const uint8_t* area, int length, int32_t* number, int64_t* held, uint8_t* hash) {
    int32_t n;
    MsgReader r = mr_numbered(area, length, MSG_PART_HASH, &n);
    int64_t h = mr_i64(&r);
    const uint8_t* sent = mr_bytes(&r, FIELD_HASH);
    if (!mr_done(&r)) return 0;
    *number = n;
    *held = h;
    memcpy(hash, sent, FIELD_HASH);
    return n >= 1 && h > 0;
}

int read_resume(const uint8_t* area, int length, int32_t* number, int* how, int32_t* from_block) {
    if (!read_resume_head(area, length, number, how, from_block)) return 0;
    if (*number < 1 || *how > RESUME_SKIP || *from_block < 0) return 0;
    return *how == RESUME_FROM ? *from_block > 0 : *from_block == 0;
}

int read_batch_end(const uint8_t* area, int length, int32_t* offers, int* how) {
    int32_t n;
    MsgReader r = mr_numbered(area, length, MSG_BATCH_END, &n);
    int h = mr_u8(&r);
    if (!mr_done(&r)) return 0;
    *offers = n;
    *how = h;
    return n >= 0 && (h == BATCH_WHOLE || h == BATCH_STOPPED);
}

int read_stop(const uint8_t* area, int length, int32_t* number, int* side, char* reason, int cap) {
    char text[MSG_AREA_SIZE];
    int32_t n;
    MsgReader r = mr_numbered(area, length, MSG_STOP, &n);
    int s = mr_u8(&r);
    mr_string(&r, text, cap < (int)sizeof text ? cap : (int)sizeof text);
    if (!mr_done(&r)) return 0;
    *number = n;
    *side = s;
    memcpy(reason, text, strlen(text) + 1);
    return n >= 0 && (s == STOP_BY_SENDER || s == STOP_BY_RECEIVER);
}

int read_batch_totals(const uint8_t* area, int length, int32_t* files, int64_t* bytes) {
    int32_t f;
    MsgReader r = mr_numbered(area, length, MSG_BATCH_TOTALS, &f);
    int64_t b = mr_i64(&r);
    if (!mr_done(&r)) return 0;
    *files = f;
    *bytes = b;
    return f >= 0 && b >= 0;
}

int read_left_out(const uint8_t* area, int length, int32_t* number, char* path, char* reason) {
    char p[OFFER_PATH_BYTES + 2], why[REASON_BYTES + 2];
    int32_t n;
    MsgReader r = mr_numbered(area, length, MSG_LEFT_OUT, &n);
    mr_string(&r, p, (int)sizeof p);
    mr_string(&r, why, (int)sizeof why);
    if (!mr_done(&r)) return 0;
    *number = n;
    memcpy(path, p, strlen(p) + 1);
    memcpy(reason, why, strlen(why) + 1);
    return n >= 0 && p[0] != 0;
}

int read_batch_done(const uint8_t* area, int length, int32_t* files) {
    int32_t f;
    MsgReader r = mr_numbered(area, length, MSG_BATCH_DONE, &f);
    if (!mr_done(&r)) return 0;
    *files = f;
    return f >= 0;
}

int read_updated(const uint8_t* area, int length, Updated* u) {
    Updated w = Updated();
    MsgReader r = mr_numbered(area, length, MSG_UPDATED, &w.number);
    w.news = mr_i32(&r);
    w.replaced = mr_i32(&r);
    w.same = mr_i32(&r);
    if (!mr_done(&r)) return 0;
    *u = w;
    return w.number >= 1 && w.news >= 0 && w.replaced >= 0 && w.same >= 0;
}

}  // namespace korvel

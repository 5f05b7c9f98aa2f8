// Building and reading the station messages. The lengths given to the host
// cover a few bytes more than the fields for some types (a text gets 3, a
// block 1); those bytes carry whatever the area held and the reader ignores them.
#include "protocol/messages.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace korvel {

int build_file_header(uint8_t* area, int32_t size, const char* name) {
    size_t len = strlen(name);
    area[0] = MSG_FILE_HEADER;
    put32(area + OFF_SIZE, size);
    memcpy(area + OFF_NAME, name, len + 1);
    return (int)len + 6;
}

int build_block(uint8_t* area, int32_t number, int32_t n) {
    area[0] = MSG_BLOCK;
    put32(area + OFF_COUNT, n);
    put32(area + OFF_SIZE, number);
    return n + 10;
}

int build_data_header(uint8_t* area, int32_t total, int32_t tag) {
    area[0] = MSG_DATA_HEADER;
    put32(area + OFF_SIZE, total);
    put32(area + OFF_COUNT, tag);
    return 10;
}

// The name is cut as the peer's message line needs; the peer cuts its own
// copy of the name the same way to recognise the text.
static int given_up_text(const char* name, char* out, size_t cap) {
    return snprintf(out, cap, "%s", text_naming(MESSAGE_SHOWN_COLS, name, 1, "'%s' was not sent completely").c_str());
}

int build_given_up(uint8_t* area, const char* name) {
    char text[MSG_AREA_SIZE - OFF_TEXT - 1 - TEXT_SPARE];
    given_up_text(name, text, sizeof text);
    int length = build_text(area, text);
    memcpy(area + length - TEXT_SPARE, GIVEN_UP_MARK, TEXT_SPARE);
    return length;
}

int msg_is_given_up(const uint8_t* area, int length, const char* name) {
    char want[MSG_AREA_SIZE];
    size_t len = (size_t)given_up_text(name, want, sizeof want);
    if (len >= sizeof want || length < 1 || area[0] != MSG_TEXT || (size_t)length != len + 5) return 0;
    return memcmp(area + OFF_TEXT, want, len + 1) == 0 &&
           memcmp(area + length - TEXT_SPARE, GIVEN_UP_MARK, TEXT_SPARE) == 0;
}

int msg_string(const uint8_t* area, int length, int offset, char* out, int cap) {
    int i = 0;
    for (; offset + i < length && i < cap - 1; i++) {
        out[i] = (char)area[offset + i];
        if (out[i] == 0) return 1;
    }
    out[i] = 0;
    return 0;
}

// ---- the messages beyond the first five ---------------------------------------

// A text field cut to `cap` bytes on a UTF-8 character boundary.
static size_t field_length(const char* text, size_t cap) {
    size_t len = strnlen(text, cap + 1);
    if (len <= cap) return len;
    len = cap;
    while (len > 0 && ((uint8_t)text[len] & 0xC0) == 0x80) len--;
    return len;
}

int build_hello(uint8_t* area, int32_t speaks) {
    area[0] = MSG_HELLO;
    put32(area + OFF_NUMBER, speaks);
    return 5;
}

int build_offer(uint8_t* area, const Offer* offer) {
    size_t len = strnlen(offer->path, OFFER_PATH_BYTES + 1);
    if (len > OFFER_PATH_BYTES) return 0;
    area[0] = MSG_OFFER;
    put32(area + OFF_NUMBER, offer->number);
    area[OFF_OFFER_KIND] = (uint8_t)offer->kind;
    put64(area + OFF_OFFER_SIZE, offer->size);
    put64(area + OFF_OFFER_MTIME, offer->mtime_s);
    put32(area + OFF_OFFER_MTIME_NS, offer->mtime_ns);
    put32(area + OFF_OFFER_MODE, offer->mode);
    memcpy(area + OFF_OFFER_PATH, offer->path, len);
    area[OFF_OFFER_PATH + len] = 0;
    return OFF_OFFER_PATH + (int)len + 1;
}

int build_answer(uint8_t* area, int32_t number, int verdict, int32_t from_block, const char* reason,
                 int32_t kind) {
    size_t len = reason ? field_length(reason, REASON_BYTES) : 0;
    area[0] = MSG_ANSWER;
    put32(area + OFF_NUMBER, number);
    area[OFF_ANSWER_VERDICT] = (uint8_t)verdict;
    put32(area + OFF_ANSWER_FROM, verdict == ANSWER_REFUSE && kind != REFUSE_UNSAID ? kind : from_block);
    memset(area + OFF_ANSWER_HELD, 0, OFF_ANSWER_REASON - OFF_ANSWER_HELD);
    if (len > 0) memcpy(area + OFF_ANSWER_REASON, reason, len);
    area[OFF_ANSWER_REASON + len] = 0;
    return OFF_ANSWER_REASON + (int)len + 1;
}

int build_check_answer(uint8_t* area, int32_t number, int32_t from_block, int64_t held) {
    int n = build_answer(area, number, ANSWER_CHECK, from_block, nullptr);
    put64(area + OFF_ANSWER_HELD, held);
    return n;
}

int build_part_hash(uint8_t* area, int32_t number, int64_t held, const uint8_t* hash) {
    area[0] = MSG_PART_HASH;
    put32(area + OFF_NUMBER, number);
    put64(area + OFF_PART_HELD, held);
    memcpy(area + OFF_PART_HASH, hash, 16);
    return PART_HASH_LENGTH;
}

int build_file_check(uint8_t* area, const FileCheck* check) {
    area[0] = MSG_FILE_CHECK;
    put32(area + OFF_NUMBER, check->number);
    put64(area + OFF_CHECK_SIZE, check->size);
    put64(area + OFF_CHECK_MTIME, check->mtime_s);
    put32(area + OFF_CHECK_MTIME_NS, check->mtime_ns);
    memcpy(area + OFF_CHECK_HASH, check->hash, 16);
    return CHECK_LENGTH;
}

int build_resume(uint8_t* area, int32_t number, int how, int32_t from_block) {
    area[0] = MSG_RESUME;
    put32(area + OFF_NUMBER, number);
    area[OFF_RESUME_HOW] = (uint8_t)how;
    put32(area + OFF_RESUME_FROM, from_block);
    return RESUME_LENGTH;
}

int build_batch_end(uint8_t* area, int32_t offers, int how) {
    area[0] = MSG_BATCH_END;
    put32(area + OFF_NUMBER, offers);
    area[OFF_BATCH_HOW] = (uint8_t)how;
    return 6;
}

int build_stop(uint8_t* area, int32_t number, int side, const char* reason) {
    size_t len = field_length(reason ? reason : "", REASON_BYTES);
    area[0] = MSG_STOP;
    put32(area + OFF_NUMBER, number);
    area[OFF_STOP_SIDE] = (uint8_t)side;
    memcpy(area + OFF_STOP_REASON, reason ? reason : "", len);
    area[OFF_STOP_REASON + len] = 0;
    return OFF_STOP_REASON + (int)len + 1;
}

int build_batch_totals(uint8_t* area, int32_t files, int64_t bytes) {
    area[0] = MSG_BATCH_TOTALS;
    put32(area + OFF_NUMBER, files);
    put64(area + OFF_TOTALS_BYTES, bytes);
    return 13;
}

int build_left_out(uint8_t* area, int32_t number, const char* path, const char* reason) {
    // The reason whole; a path too long to go beside it is cut (it is only shown).
    size_t rlen = field_length(reason ? reason : "", REASON_BYTES);
    size_t plen = field_length(path, (size_t)MSG_AREA_SIZE - OFF_LEFT_OUT_PATH - 2 - rlen);
    area[0] = MSG_LEFT_OUT;
    put32(area + OFF_NUMBER, number);
    memcpy(area + OFF_LEFT_OUT_PATH, path, plen);
    area[OFF_LEFT_OUT_PATH + plen] = 0;
    uint8_t* r = area + OFF_LEFT_OUT_PATH + plen + 1;
    memcpy(r, reason ? reason : "", rlen);
    r[rlen] = 0;
    return OFF_LEFT_OUT_PATH + (int)(plen + rlen) + 2;
}

int build_batch_done(uint8_t* area, int32_t files) {
    area[0] = MSG_BATCH_DONE;
    put32(area + OFF_NUMBER, files);
    return DONE_LENGTH;
}

int read_hello(const uint8_t* area, int length, int32_t* speaks) {
    if (length < 5 || area[0] != MSG_HELLO) return 0;
    *speaks = get32(area + OFF_NUMBER);
    return 1;
}

int read_offer(const uint8_t* area, int length, Offer* offer) {
    if (length < OFF_OFFER_PATH + 2 || area[0] != MSG_OFFER) return 0;
    offer->number = get32(area + OFF_NUMBER);
    offer->kind = area[OFF_OFFER_KIND];
    offer->size = get64(area + OFF_OFFER_SIZE);
    offer->mtime_s = get64(area + OFF_OFFER_MTIME);
    offer->mtime_ns = get32(area + OFF_OFFER_MTIME_NS);
    offer->mode = get32(area + OFF_OFFER_MODE);
    if (offer->number < 1 || (offer->kind != OFFER_FILE && offer->kind != OFFER_FOLDER)) return 0;
    if (offer->size < 0 || (offer->kind == OFFER_FOLDER && offer->size != 0)) return 0;
    if (offer->mtime_ns < 0 || offer->mtime_ns > 999999999 || (offer->mode & ~07777) != 0) return 0;
    return msg_string(area, length, OFF_OFFER_PATH, offer->path, (int)sizeof offer->path) && offer->path[0] != 0;
}

int read_answer(const uint8_t* area, int length, Answer* answer) {
    if (length < OFF_ANSWER_REASON + 1 || area[0] != MSG_ANSWER) return 0;
    answer->number = get32(area + OFF_NUMBER);
    answer->verdict = area[OFF_ANSWER_VERDICT];
    answer->from_block = get32(area + OFF_ANSWER_FROM);
    answer->held = get64(area + OFF_ANSWER_HELD);
    // A refusal's bytes 6-9 are its kind; one this station does not know
    // (a newer station's) is a refusal all the same.
    answer->kind = REFUSE_UNSAID;
    if (answer->verdict == ANSWER_REFUSE) {
        int32_t kind = get32(area + OFF_ANSWER_KIND);
        answer->kind = kind >= REFUSE_UNSAID && kind <= REFUSE_OTHER ? kind : REFUSE_OTHER;
        answer->from_block = 0;
    }
    if (answer->number < 1 || answer->verdict < ANSWER_TAKE || answer->verdict > ANSWER_CONTINUE) return 0;
    if (answer->verdict != ANSWER_CHECK && (answer->from_block != 0 || answer->held != 0)) return 0;
    // A check holds something: a part's whole blocks, or (no block) a whole file.
    if (answer->verdict == ANSWER_CHECK &&
        (answer->from_block < 0 || answer->held <= 0 ||
         (answer->from_block > 0 && answer->held != (int64_t)answer->from_block * BLOCK_SIZE)))
        return 0;
    return msg_string(area, length, OFF_ANSWER_REASON, answer->reason, (int)sizeof answer->reason);
}

int read_file_check(const uint8_t* area, int length, FileCheck* check) {
    if (length < CHECK_LENGTH || area[0] != MSG_FILE_CHECK) return 0;
    check->number = get32(area + OFF_NUMBER);
    check->size = get64(area + OFF_CHECK_SIZE);
    check->mtime_s = get64(area + OFF_CHECK_MTIME);
    check->mtime_ns = get32(area + OFF_CHECK_MTIME_NS);
    memcpy(check->hash, area + OFF_CHECK_HASH, 16);
    return check->number >= 1 && check->size >= 0 && check->mtime_ns >= 0 && check->mtime_ns <= 999999999;
}

int read_part_hash(const uint8_t* area, int length, int32_t* number, int64_t* held, uint8_t* hash) {
    if (length < PART_HASH_LENGTH || area[0] != MSG_PART_HASH) return 0;
    *number = get32(area + OFF_NUMBER);
    *held = get64(area + OFF_PART_HELD);
    memcpy(hash, area + OFF_PART_HASH, 16);
    return *number >= 1 && *held > 0;
}

int read_resume(const uint8_t* area, int length, int32_t* number, int* how, int32_t* from_block) {
    if (length < RESUME_LENGTH || area[0] != MSG_RESUME) return 0;
    *number = get32(area + OFF_NUMBER);
    *how = area[OFF_RESUME_HOW];
    *from_block = get32(area + OFF_RESUME_FROM);
    if (*number < 1 || *how > RESUME_SKIP || *from_block < 0) return 0;
    return *how == RESUME_FROM ? *from_block > 0 : *from_block == 0;
}

int read_batch_end(const uint8_t* area, int length, int32_t* offers, int* how) {
    if (length < 6 || area[0] != MSG_BATCH_END) return 0;
    *offers = get32(area + OFF_NUMBER);
    *how = area[OFF_BATCH_HOW];
    return *offers >= 0 && (*how == BATCH_WHOLE || *how == BATCH_STOPPED);
}

int read_stop(const uint8_t* area, int length, int32_t* number, int* side, char* reason, int cap) {
    if (length < OFF_STOP_REASON + 1 || area[0] != MSG_STOP) return 0;
    *number = get32(area + OFF_NUMBER);
    *side = area[OFF_STOP_SIDE];
    if (*side != STOP_BY_SENDER && *side != STOP_BY_RECEIVER) return 0;
    return *number >= 0 && msg_string(area, length, OFF_STOP_REASON, reason, cap);
}

int read_batch_totals(const uint8_t* area, int length, int32_t* files, int64_t* bytes) {
    if (length < 13 || area[0] != MSG_BATCH_TOTALS) return 0;
    *files = get32(area + OFF_NUMBER);
    *bytes = get64(area + OFF_TOTALS_BYTES);
    return *files >= 0 && *bytes >= 0;
}

int read_left_out(const uint8_t* area, int length, int32_t* number, char* path, char* reason) {
    if (length < OFF_LEFT_OUT_PATH + 3 || area[0] != MSG_LEFT_OUT) return 0;
    *number = get32(area + OFF_NUMBER);
    if (*number < 0 || !msg_string(area, length, OFF_LEFT_OUT_PATH, path, OFFER_PATH_BYTES + 2) || path[0] == 0)
        return 0;
    return msg_string(area, length, OFF_LEFT_OUT_PATH + (int)strlen(path) + 1, reason, REASON_BYTES + 2);
}

int read_batch_done(const uint8_t* area, int length, int32_t* files) {
    if (length < DONE_LENGTH || area[0] != MSG_BATCH_DONE) return 0;
    *files = get32(area + OFF_NUMBER);
    return *files >= 0;
}

}  // namespace korvel

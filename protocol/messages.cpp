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

}  // namespace korvel

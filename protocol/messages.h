// The five messages the stations exchange: their type codes, byte layouts
// and lengths. Every number in a message is 32-bit signed little-endian,
// whatever the machine.
#pragma once
#include <cstdint>

namespace korvel {

enum {
    MSG_TEXT = 1,         // 1..: text, ended by a 0 byte
    MSG_FILE_HEADER = 2,  // 1-4: size; 5..: name, ended by a 0 byte
    MSG_BLOCK = 3,        // 1-4: block number; 5-8: n; 9..: n data bytes
    MSG_ACK = 4,
    MSG_DATA_HEADER = 5,  // 1-4: total; 5-8: the sender's tag
};

enum {
    BLOCK_SIZE = 1000,
    MSG_AREA_SIZE = 1024,  // the message area; the largest message is a full block, 1010
    OFF_SIZE = 1,          // size, block number, or total
    OFF_COUNT = 5,         // a block's n, or a data header's tag
    OFF_NAME = 5,
    OFF_TEXT = 1,
    OFF_DATA = 9,
    QUIT_CHAR = 27,
};

int32_t get32(const uint8_t* p);
void put32(uint8_t* p, int32_t v);

// Each builds its message at the start of area and returns the length to send.
int build_text(uint8_t* area, const char* text);
int build_file_header(uint8_t* area, int32_t size, const char* name);
int build_block(uint8_t* area, int32_t number, int32_t n);  // the data goes at area + OFF_DATA
int build_ack(uint8_t* area);
int build_data_header(uint8_t* area, int32_t total, int32_t tag);
int build_quit_notice(uint8_t* area);

// What a received message of `length` bytes holds, never reading past it.
int msg_is_quit_notice(const uint8_t* area, int length);
int msg_string(const uint8_t* area, int length, int offset, char* out, int cap);  // 1 when the 0 is inside

}  // namespace korvel

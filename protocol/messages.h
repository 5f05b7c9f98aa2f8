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
    TEXT_SPARE = 3,  // bytes a text's length covers after its closing 0
};

// Never found in UTF-8 text, so no part of a typed line left in the area reads as it.
static const uint8_t GIVEN_UP_MARK[TEXT_SPARE] = {0xFF, 0xC1, 0xF8};

int32_t get32(const uint8_t* p);
void put32(uint8_t* p, int32_t v);

// Each builds its message at the start of area and returns the length to send.
int build_text(uint8_t* area, const char* text);
int build_file_header(uint8_t* area, int32_t size, const char* name);
int build_block(uint8_t* area, int32_t number, int32_t n);  // the data goes at area + OFF_DATA
int build_ack(uint8_t* area);
int build_data_header(uint8_t* area, int32_t total, int32_t tag);
int build_quit_notice(uint8_t* area);
// The text a sender sends when it stops a file part way ("'NAME' was not sent
// completely"), with GIVEN_UP_MARK in the three bytes after its closing 0. A
// receiver of the five messages shows it as any text; one of this version
// also ends the transfer of NAME. A typed line never carries the mark.
// Texts to the peer are cut to what its message line shows whole: two rows of 70.
enum { MESSAGE_SHOWN_COLS = 140 };

int build_given_up(uint8_t* area, const char* name);

// What a received message of `length` bytes holds, never reading past it.
int msg_is_quit_notice(const uint8_t* area, int length);
int msg_is_given_up(const uint8_t* area, int length, const char* name);  // 1 when it gives up NAME
int msg_string(const uint8_t* area, int length, int offset, char* out, int cap);  // 1 when the 0 is inside

}  // namespace korvel

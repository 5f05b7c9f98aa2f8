// Building and reading the station's messages beyond what the host needs of
// them (wire.h): headers, blocks, the text that gives a file up.
#pragma once
#include <cstdint>

#include "protocol/wire.h"

namespace korvel {

// Each builds its message at the start of area and returns the length to send.
int build_file_header(uint8_t* area, int32_t size, const char* name);
int build_block(uint8_t* area, int32_t number, int32_t n);  // the data goes at area + OFF_DATA
int build_data_header(uint8_t* area, int32_t total, int32_t tag);
// The text a sender sends when it stops a file part way ("'NAME' was not sent
// completely"), with GIVEN_UP_MARK in the three bytes after its closing 0. A
// receiver of the five messages shows it as any text; one of this version
// also ends the transfer of NAME. A typed line never carries the mark.
// Texts to the peer are cut to what its message line shows whole: two rows of 70.
enum { MESSAGE_SHOWN_COLS = 140 };

int build_given_up(uint8_t* area, const char* name);

// What a received message of `length` bytes holds, never reading past it.
int msg_is_given_up(const uint8_t* area, int length, const char* name);  // 1 when it gives up NAME
int msg_string(const uint8_t* area, int length, int offset, char* out, int cap);  // 1 when the 0 is inside

}  // namespace korvel

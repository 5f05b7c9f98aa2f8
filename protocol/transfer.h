// The transfers: file sending and receiving, the typed line and received
// texts, and memory buffers, all over the numbered, acknowledged blocks.
#pragma once
#include <cstdint>
#include <cstdio>

#include "browser/browser.h"

namespace korvel {

extern int32_t rx_remaining;  // bytes still expected of the file being received
extern int32_t rx_expected;   // the block number the next block must carry

int send_file(DirEntry* entry);  // 0 when the file cannot be opened, else 1
int start_receive();
int receive_block();  // 0 when the block cannot be placed: the run ends
int receive_end();    // the run is ending: an unfinished file is left under its temporary name

int type_key(int key);
int draw_typed_line();
int show_text_message();

int send_data(const uint8_t* data, int32_t tag, int32_t length);
int receive_data(uint8_t** buffer, int32_t* length);

}  // namespace korvel

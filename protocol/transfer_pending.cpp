// Placeholder: the transfers arrive with their own change.
#include "protocol/transfer.h"

namespace korvel {

int32_t rx_remaining;
int32_t rx_expected;

int send_file(DirEntry*) { return 1; }
int start_receive() { return 1; }
// A 0 would end the run, so the constant 1 keeps it going.
int receive_block() { return 1; }
int receive_end() { return 1; }
int type_key(int) { return 1; }
int draw_typed_line() { return 1; }
int show_text_message() { return 1; }
int send_data(const uint8_t*, int32_t, int32_t) { return 1; }
// Both outputs are written, so the caller gets a null buffer of length 0 along with the 1, not
// leftover values.
int receive_data(uint8_t** buffer, int32_t* length) {
    *buffer = nullptr;
    *length = 0;
    return 1;
}

}  // namespace korvel

// Memory buffers between the stations: a data header with the total and a
// tag, then the same numbered, acknowledged blocks as a file. The sender
// handles the peer's other messages while it waits, as a file sender does; the
// receiver drops them, but ends on the peer's quit notice (which is also how
// the host reports a lost link). The receiver never writes outside the buffer
// it allocated for the announced total.
#include <cstdlib>
#include <cstring>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/console.h"
#include "protocol/data.h"
#include "protocol/messages.h"
#include "protocol/receive.h"
#include "protocol/send.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

// The run ended in the middle of a transfer.
static int ended_early(int dir, const char* why) {
    companion_done(dir, why);
    return 0;
}

static int send_held_data(const uint8_t* data, int32_t tag, int32_t length) {
    show_status("Sending data...");
    link_send(peer_station, build_data_header(msg_area, length, tag));
    companion_start(MOVE_OUT, nullptr, length);
    con_stdout(".");
    int32_t offset = 0;
    int32_t number = 0;
    while (length > 0) {
        int32_t n = length < BLOCK_SIZE ? length : BLOCK_SIZE;
        memcpy(block_data(msg_area), data + offset, (size_t)n);
        link_send(peer_station, build_block(msg_area, number, n));
        offset += n;
        length -= n;
        number += 1;
        status_printf("Sending data... (%ld bytes left)", (long)length);
        companion_left(MOVE_OUT, length);
        if (!wait_for_ack()) return ended_early(MOVE_OUT, "not sent completely");
    }
    companion_done(MOVE_OUT, nullptr);
    show_status(nullptr);
    return 1;
}

// Polls until a message of `type` arrives; others are dropped. 0 when the
// peer's quit notice, or Esc here, comes instead: the run ends.
static int wait_for(int type, int* length) {
    for (;;) {
        if (end_on_esc()) return 0;
        if (link_receive(length) < 0) continue;
        if (msg_is_quit_notice(msg_area, *length)) {
            run_end = END_PEER;
            return 0;
        }
        if (msg_type(msg_area, *length) == type) return 1;
    }
}

static int data_out_of_sync() {
    companion_done(MOVE_IN, "not received completely: out of sync");
    con_stdout("ERR: Out of sync\n");
    return 0;
}

static int receive_held_data(uint8_t** buffer, int32_t* length) {
    *buffer = nullptr;
    *length = 0;
    rx_expected = 0;
    show_status("Recieving data...");
    int got = 0;
    if (!wait_for(MSG_DATA_HEADER, &got)) return 0;
    int32_t total = 0, tag = 0;
    if (!read_data_header(msg_area, got, &total, &tag)) return data_out_of_sync();
    if (total > MAX_DATA_TOTAL) return data_out_of_sync();
    if (total <= 0) {
        *buffer = (uint8_t*)calloc(1, 5);
        show_status(nullptr);
        return *buffer != nullptr;
    }
    *length = total;
    *buffer = (uint8_t*)malloc((size_t)total + 5);
    if (!*buffer) {
        status_printf("Not enough memory for %ld bytes of data", (long)total);
        *length = 0;
        return 0;
    }
    int32_t remaining = total;
    int32_t offset = 0;
    companion_start(MOVE_IN, nullptr, total);
    for (;;) {
        if (!wait_for(MSG_BLOCK, &got)) return ended_early(MOVE_IN, "not received completely");
        status_printf("Recieving data (%ld bytes left)", (long)remaining);
        int32_t n = block_count(msg_area, got, rx_expected);
        if (n == 0 || n > total - offset) return data_out_of_sync();
        memcpy(*buffer + offset, block_data(msg_area), (size_t)n);
        offset += n;
        remaining -= n;
        companion_left(MOVE_IN, remaining);
        link_send(peer_station, build_ack(msg_area));
        rx_expected += 1;
        if (remaining <= 0) {
            companion_done(MOVE_IN, nullptr);
            show_status(nullptr);
            return 1;
        }
    }
}

// As for a file: keys wait until the transfer ends, at most 15 of them.
int send_data(const uint8_t* data, int32_t tag, int32_t length) {
    return con_holding_keys([&] { return send_held_data(data, tag, length); });
}

int receive_data(uint8_t** buffer, int32_t* length) {
    return con_holding_keys([&] { return receive_held_data(buffer, length); });
}

}  // namespace korvel

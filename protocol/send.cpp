// File sending: a header with the size and name, then the contents in blocks
// of up to 1000 bytes, each sent only when the one before it was
// acknowledged. The send runs to its end inside the turn that saw F1; while
// it waits, messages from the peer are still handled as the main loop would
// (its texts, its own file, its quit notice), so two stations may send at the
// same moment and a sender never waits on a peer that has gone.
// Its end puts "F1: Send file" back in the status field, unless a notice
// stands there (screen/status.cpp).
#include <cerrno>
#include <cstring>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/console.h"
#include "platform/files.h"
#include "protocol/messages.h"
#include "protocol/send.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

enum { MAX_SEND_SIZE = 0x7FFFFFFF };  // a header's size travels as a 32-bit signed number

// The spare bytes after the text are cleared, so that a mark left in the
// area by an earlier message never goes out with a plain text.
int send_text(const char* text) {
    int length = build_text(msg_area, text);
    memset(msg_area + length - TEXT_SPARE, 0, TEXT_SPARE);
    link_send(peer_station, length);
    companion_event(CE_TEXT_SENT, "%s", text);
    return 1;
}

// The type is read before the message is handed on: receiving the peer's
// block sends this station's own acknowledgement through the same area.
// Other keys wait for the send to end; Esc does not, so a peer that keeps
// the link alive but never answers cannot hold the station.
int wait_for_ack() {
    for (;;) {
        if (end_on_esc()) return 0;  // also when the acknowledgements never keep it waiting
        msg_area[0] = 0;
        int length = 0;
        if (link_receive(&length) < 0) continue;
        if (msg_type(msg_area, length) == MSG_ACK) return 1;
        if (!dispatch_message(length)) return 0;
    }
}

// Stops a send whose file gave fewer bytes than its size promised: the peer
// is told by a text that ends its transfer there, and keeps what it has under
// its temporary name.
static int send_cut_short(const char* name, long got) {
    if (got < 0)
        status_naming(name, 1, "'%s' not sent completely: %s", strerror(errno));
    else
        status_naming(name, 1, "'%s' not sent completely: it shrank while sending");
    link_send(peer_station, build_given_up(msg_area, name));
    companion_event(CE_TEXT_SENT, "%s", text_of(msg_area));
    return 1;
}

// The list is reread first: drawing it puts the field back.
int send_drop_gone(std::vector<std::string>* names, int tagged) {
    int dir = dir_open_current();
    std::vector<std::string> kept, gone;
    for (const std::string& n : *names) {
        int writable;
        if (dir >= 0 && file_kind_at(dir, n.c_str(), &writable) == KIND_NONE)
            gone.push_back(n);
        else
            kept.push_back(n);
    }
    if (dir >= 0) file_close(dir);
    if (gone.empty()) return 0;
    *names = kept;
    scan_directory();
    draw_screen();
    for (const std::string& n : gone) companion_event(CE_REFUSED, "Cannot send '%s': %s", n.c_str(), strerror(ENOENT));
    // In the status field, where it cannot scroll the screen or land in the typing line.
    if (!tagged)
        status_printf("File not found.");
    else if (gone.size() == 1)
        status_naming(gone[0].c_str(), 1, "File not found: '%s'");
    else
        status_printf("File not found: %d of the tagged entries", (int)gone.size());
    return (int)gone.size();
}

static int send_held_file(DirEntry* entry) {
    // The list may be reread while this send waits (a file from the peer
    // completes), so nothing of `entry` is used after the start.
    char name[sizeof entry->name];
    memcpy(name, entry->name, sizeof name);
    name[sizeof name - 1] = 0;

    msg_area[0] = MSG_FILE_HEADER;
    int64_t size = 0;
    int fd = file_open_read(name, &size);
    if (fd == FILE_NOT_REGULAR) {
        status_said(CE_REFUSED, name, "Cannot send '%s': not a regular file");
        return 0;
    }
    if (fd < 0) {
        // In the status field, where it cannot scroll the screen or land in
        // the typing line.
        int e = errno;
        if (e == ENOENT) {
            std::vector<std::string> gone = {name};
            send_drop_gone(&gone, 0);
            return 0;
        }
        status_said(CE_REFUSED, name, "Cannot send '%s': %s", strerror(e));
        return 0;
    }
    if (size > MAX_SEND_SIZE) {
        file_close(fd);
        status_said(CE_REFUSED, name, "Cannot send '%s': 2 GB or more is too large");
        return 0;
    }
    status_printf("Sending file...");
    int32_t remaining = (int32_t)size;
    link_send(peer_station, build_file_header(msg_area, remaining, name));
    companion_start(MOVE_OUT, name, size);

    int32_t number = 0;
    while (remaining > 0) {
        int32_t n = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
        long got = file_read_all(fd, block_data(msg_area), (size_t)n);
        if (got != n) {
            companion_done(MOVE_OUT, "not sent completely");
            send_cut_short(name, got);
            file_close(fd);
            return 1;
        }
        link_send(peer_station, build_block(msg_area, number, n));
        remaining -= n;
        number += 1;
        if (number % 50 == 0) status_printf("Sending (%ld bytes left)", (long)remaining);
        companion_left(MOVE_OUT, remaining);
        if (!wait_for_ack()) {
            companion_done(MOVE_OUT, "not sent completely: the run ended");
            file_close(fd);
            return 1;
        }
    }
    file_close(fd);
    companion_done(MOVE_OUT, nullptr);
    status_idle();
    return 1;
}

// Keys pressed while the file goes wait until it has gone, at most 15 of
// them, as the PC's keyboard buffer held; Esc ends the send at once.
int send_file(DirEntry* entry) {
    return con_holding_keys([&] { return send_held_file(entry); });
}

}  // namespace korvel

// File receiving. A header starts a file, each block in order is stored and
// acknowledged, and the block that brings the count to 0 completes it. The
// data goes to a temporary file in the current directory that is renamed onto
// the received name only when the last block is stored, so a transfer that
// does not complete never leaves a file that looks whole and never destroys
// an existing one. A file that cannot be stored is refused in the status
// field; its blocks are still acknowledged and dropped, so the sender is not
// left waiting, and the sender is told at the end that nothing was saved.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/console.h"
#include "platform/files.h"
#include "protocol/messages.h"
#include "protocol/transfer.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

int rx_file = -1;
int32_t rx_remaining;
int32_t rx_expected;

static int rx_active;              // a header was taken and its last block has not come
static char rx_name[MAX_NAME_BYTES + 1];
static char rx_temp[MAX_NAME_BYTES + 1];
static char rx_failure[128];       // why the file is not being stored; empty while all is well

static const char PART_MARK[] = ".korvel-part";

// The part after the last slash or backslash; 0 when it is not a name this
// station may create (empty, "." or "..", or too long).
static int base_name(const char* sent, char* out) {
    const char* base = sent;
    for (const char* p = sent; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    size_t len = strlen(base);
    if (len == 0 || len > MAX_NAME_BYTES || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        snprintf(out, MAX_NAME_BYTES + 1, "%.*s", MAX_NAME_BYTES, base);
        return 0;
    }
    memcpy(out, base, len + 1);
    return 1;
}

// ".NAME.korvel-part", then ".NAME.korvel-part.2" and on while a name is
// taken; a long NAME is cut so the whole stays within the name limit.
static int create_temp() {
    for (int attempt = 1; attempt <= 100; attempt++) {
        char suffix[16] = "";
        if (attempt > 1) snprintf(suffix, sizeof suffix, ".%d", attempt);
        size_t room = MAX_NAME_BYTES - 1 - (sizeof PART_MARK - 1) - strlen(suffix);
        snprintf(rx_temp, sizeof rx_temp, ".%.*s%s%s", (int)room, rx_name, PART_MARK, suffix);
        int fd = file_create_new(rx_temp);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// From here on the blocks are acknowledged and dropped.
static int refuse_file(const char* reason) {
    snprintf(rx_failure, sizeof rx_failure, "%s", reason);
    if (rx_file >= 0) {
        file_close(rx_file);
        file_unlink(rx_temp);
        rx_file = -1;
    }
    status_printf("Cannot receive '%s': %s", rx_name, rx_failure);
    companion_event(CE_REFUSED, "Cannot receive '%s': %s", rx_name, rx_failure);
    return 1;
}

// Closes the temporary file and gives it the received name.
static int store_file() {
    int fd = rx_file;
    rx_file = -1;
    if (!file_close(fd) || !file_rename(rx_temp, rx_name)) {
        int e = errno;
        file_unlink(rx_temp);
        return refuse_file(strerror(e));
    }
    return 1;
}

// The last byte is in (or the file was refused and its last block dropped).
static int finish_file() {
    rx_active = 0;
    companion_done(MOVE_IN, rx_failure[0] ? "" : nullptr);
    if (rx_failure[0]) {
        char note[MAX_NAME_BYTES + 200];
        snprintf(note, sizeof note, "'%s' was not saved: %s", rx_name, rx_failure);
        send_text(note);
        return 1;
    }
    show_status(nullptr);
    scan_directory();
    draw_screen();
    return 1;
}

// An unfinished file keeps what it received under its temporary name.
static int drop_unfinished() {
    if (rx_active) companion_done(MOVE_IN, "not received completely");
    if (rx_file >= 0) file_close(rx_file);
    rx_file = -1;
    rx_active = 0;
    return 1;
}

int start_receive() {
    drop_unfinished();
    rx_failure[0] = 0;
    // A header too short to hold a size and a name is refused as a nameless, empty file.
    rx_remaining = msg_length > OFF_NAME ? get32(msg_area + OFF_SIZE) : 0;
    rx_expected = 0;
    rx_active = 1;
    char sent[MSG_AREA_SIZE];
    int whole = msg_string(msg_area, msg_length, OFF_NAME, sent, sizeof sent);
    int allowed = base_name(sent, rx_name);
    status_printf("Recieving '%s' (%ld bytes)...", rx_name, (long)rx_remaining);
    companion_start(MOVE_IN, rx_name, rx_remaining);
    if (!whole || !allowed) {
        refuse_file("name not allowed");
    } else {
        rx_file = create_temp();
        if (rx_file < 0) refuse_file(strerror(errno));
    }
    if (rx_remaining > 0) return 1;
    if (rx_file >= 0) store_file();
    return finish_file();
}

static int out_of_sync() {
    con_stdout("ERR: Out of sync\n");
    return 0;
}

static int show_progress(int32_t r) {
    if (r > 2048000) return status_printf("Recieving: %ld Mb left", (long)(r / 1024768));
    if (r > 10000) return status_printf("Recieving: %ld kb left", (long)(r / 1024));
    return status_printf("Recieving: %ld bytes left", (long)r);
}

int receive_block() {
    if (msg_length < OFF_DATA || !rx_active) return out_of_sync();
    int32_t number = get32(msg_area + OFF_SIZE);
    int32_t n = get32(msg_area + OFF_COUNT);
    if (number != rx_expected || n < 1 || n > BLOCK_SIZE || n + OFF_DATA > msg_length)
        return out_of_sync();
    if (rx_file >= 0 && !file_write_all(rx_file, msg_area + OFF_DATA, (size_t)n))
        refuse_file(strerror(errno));
    rx_remaining -= n;
    companion_left(MOVE_IN, rx_remaining);
    if (rx_remaining <= 0 && rx_file >= 0) store_file();
    link_send(peer_station, build_ack(msg_area));
    rx_expected += 1;
    if (rx_expected % 10 == 0 && !rx_failure[0]) show_progress(rx_remaining);
    if (rx_remaining > 0) return 1;
    return finish_file();
}

int receive_end() { return drop_unfinished(); }

}  // namespace korvel

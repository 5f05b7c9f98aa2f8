// File receiving. A header starts a file, each block in order is stored and
// acknowledged, and the block that brings the count to 0 completes it. The
// data goes to a temporary file in the directory the header arrived in, held
// open until the last block, so the file completes there whatever directory
// the user browses meanwhile; it is renamed onto the received name only when
// the last block is stored, so a transfer that does not complete never leaves
// a file that looks whole and never destroys an existing one. Only this
// transfer's own temporary file is ever renamed or removed. An interrupted
// transfer (cut off, or stopped by its sender) leaves its temporary file
// behind; the next one of that name to complete in that directory removes
// such leftovers, and no number of them keeps the name from being received.
// A directory removed during a transfer refuses the file at the first block
// that comes DIR_LOOK_MS after it. Blocks are gathered in a buffer and
// written to the file in few large writes; the buffer is written out before
// the file is closed and renamed, and a write that fails refuses the file.
//
// A peer may create a file or replace a regular file the user can write, and
// nothing else: names that would be hidden or that hold control characters,
// write-protected files, directories, links and other kinds are refused, and
// a file that is replaced is first kept under its name with "~" added; an
// older NAME~ gives way only if it too is a regular file the user can write,
// else the file is refused. A file that cannot be stored is refused in the
// status field; its blocks are still acknowledged and dropped, so the sender
// is not left waiting, and the sender is told at the end that nothing was
// saved.
//
// A file offered in a batch (batch_receive.cpp) is received by the same
// blocks: at the top of the directory under the rules above, or inside a
// folder that arrives under its temporary name, where it is created under
// its own name beneath the folder and never replaces anything. It keeps the
// sender's modification time and permission bits, and a refusal goes back as
// the answer to its offer rather than as a text.
//
// Every file of a batch is checked whole: its bytes are hashed as they are
// written, and after its last block the sender's check (its size, time and
// hash once the last byte was read) decides. Only a file that matches takes
// its name, its data synced first (a single file on its own; a folder's
// files with one sync of the file system before the folder's rename), and
// only then is its last block acknowledged. An unfinished file carries the
// size and time of its source (files.h), so the same file offered again
// into the same place is answered with how much of it is here (a check);
// the sender sends its own hash of that range and this side compares it
// with its own and says (MSG_RESUME) whether the file continues from
// there, comes whole, or, for a whole file already here, is skipped. No
// hash of this side's bytes ever goes to the peer, which so learns only
// whether what it claims to send equals what is here. A part's rest comes
// beside the check, from the part's end; "whole" may then start the file
// again mid-rest. With a sender that checks the older way round (its hello
// without bit 4) nothing is checked. Nothing is answered about any other
// file: only the name offered, beneath the directory or folder it arrives
// in, and only a part of the size and time offered.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <vector>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/writeback.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "protocol/transfer.h"
#include "screen/companion.h"
#include "screen/outcome.h"
#include "screen/screen.h"

namespace korvel {

int rx_file = -1;
int64_t rx_remaining;
int32_t rx_expected;

static int rx_active;              // a header was taken and its last block has not come
static int rx_dir = -1;            // the directory the header arrived in
static char rx_name[MAX_NAME_BYTES + 1];
static char rx_shown[OFFER_PATH_BYTES + 2];  // the name as the screen and the sender see it
static char rx_temp[MAX_NAME_BYTES + 24];  // never longer than MAX_NAME_BYTES, see create_temp
static char rx_stem[MAX_NAME_BYTES + 1];  // the temporary name without a number
static int rx_replaced;            // the file replaced an older one, kept as NAME~
static uint8_t rx_buffer[HASH_PIECE];  // blocks gathered for one write to the file
static size_t rx_buffered;
static size_t rx_piece = HASH_PIECE;   // this write's length: to the file's next multiple of 64 KiB
static char rx_failure[128];       // why the file is not being stored; empty while all is well
static int rx_write_failed;        // the refusal was a write that failed (a full disk among them)
// A file of a batch: its offer (0 for a header), whether it is created
// inside a folder that arrives under its temporary name (rx_path beneath
// rx_inside, no temporary name of its own), and what it keeps.
static int32_t rx_number;
static int rx_inside = -1;
static char rx_path[OFFER_PATH_BYTES + 2];
static int rx_quiet;               // refused with its folder: no line of its own
static int rx_answered;            // its offer was answered: a later refusal is a second answer
static Offer rx_kept;
static int rx_await_check;         // the last byte is in: the sender's check decides
static int rx_ack_owed;            // the last block's acknowledgement waits for that check
// A check: the answer named bytes that are here; the sender's hash of that
// range of its own file comes (MSG_PART_HASH) while this side hashes its
// own, and once both are in this side's word (MSG_RESUME) settles it. A
// whole file's blocks wait for that word; a part's rest comes meanwhile,
// from the part's end. Nothing of this side's bytes goes back but the word.
enum { RX_NO_CHECK, RX_CHECK_OPEN, RX_CHECK_SETTLED };
static int rx_check;
static int rx_theirs_in;           // the sender's hash came
static uint8_t rx_theirs[HASH_BYTES];
static int rx_mine_read;           // this side's range was read whole: rx_mine is its hash
static uint8_t rx_mine[HASH_BYTES];
// A part found different: what of its rest was already on its way is
// acknowledged and dropped until the sender's block 0 starts the file again.
static int rx_dropping;
// A file of a folder: toward a peer that does not wait for the batch's last
// word (MSG_BATCH_DONE), its last acknowledgement waits, once it checked,
// for the next message of the batch (receive_release_ack), so that the
// sender still listens when the folder's end finds something wrong with it.
static int rx_ack_held;
static int32_t rx_checked_blocks;  // the whole blocks of a part it named; 0 for a whole file
static int64_t rx_checked_bytes;
static int rx_part;                // rx_file is a part an earlier copy left
static int rx_check_fd = -1;       // a whole file here, to hash once the check's answer went
static int rx_marked;              // rx_file carries its source's mark
static int64_t rx_unstarted;       // bytes written since the disk was last asked to take them
// A file of a batch is on disk before it takes its name (its own sync, or
// its folder's): every span of this size is synced beside the station as
// soon as it is written, so that the sync after the last block waits for
// the tail alone. A smaller file never makes the call.
enum : int64_t { WRITEBACK_SPAN = 8 << 20 };
// A file of a folder hands the thread what it has not yet when it closes, if
// that is at least this much: the folder's one sync at its end then waits for
// little more than its small files.
enum : int64_t { WRITEBACK_TAIL = 1 << 20 };
// Only a file of at least this size carries its source's mark while it
// arrives: resuming a smaller one would save less than the two calls the
// mark costs each file of a folder of many small files. A part without the
// mark is written again from its start.
enum : int64_t { MARK_MIN_BYTES = 1000000 };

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

// The name as it came: every place that shows it (the cells, the panel, the
// title, the sender's screen) shows a control byte as the glyph the list
// shows for it, never as a code the terminal would act on, so one name reads
// the same everywhere.
static int make_shown_name(const char* shown) {
    snprintf(rx_shown, sizeof rx_shown, "%s", shown);
    return 1;
}

// Why a base name may not be created, or nullptr: the rules of every
// component of an offer's path (paths.h), in the words a header's refusal
// has always used. A name that is not valid UTF-8 is stored as it came, but
// a C1 control, as a lone byte or as a character, is refused as an offer's.
static const char* name_refusal(const char* name) {
    switch (name_check(name)) {
        case PATH_OK: return nullptr;
        case PATH_HIDDEN_PART: return "name starts with a dot";
        case PATH_CONTROL_BYTE: return "name holds a control character";
        case PATH_C1_BYTE: return "name holds a C1 control character";
        default: return "name not allowed";
    }
}

// Why an older NAME~ may not give way to the file that NAME becomes, or
// nullptr: only a regular file the user may write is ever removed.
static const char* backup_refusal(const char* backup) {
    int writable;
    switch (file_kind_at(rx_dir, backup, &writable)) {
        case KIND_NONE: return nullptr;
        case KIND_REGULAR: return writable ? nullptr : "its backup is write-protected";
        case KIND_DIRECTORY: return "its backup is a directory";
        case KIND_LINK: return "its backup is a symbolic link";
        case KIND_OTHER: return "its backup is not a regular file";
        default: return strerror(errno);
    }
}

// Why the received name may not be given to the file now, or nullptr;
// `existing` says that a regular file of that name is to be kept as NAME~.
static const char* target_refusal(int* existing) {
    int writable;
    *existing = 0;
    switch (file_kind_at(rx_dir, rx_name, &writable)) {
        case KIND_NONE: return nullptr;
        case KIND_REGULAR: break;
        case KIND_DIRECTORY: return strerror(EISDIR);
        case KIND_LINK: return "Is a symbolic link";
        case KIND_OTHER: return "Not a regular file";
        default: return strerror(errno);
    }
    if (!writable) return strerror(EACCES);
    if (strlen(rx_name) + 1 > MAX_NAME_BYTES) return strerror(ENAMETOOLONG);
    char backup[MAX_NAME_BYTES + 2];
    snprintf(backup, sizeof backup, "%s~", rx_name);
    const char* refusal = backup_refusal(backup);
    if (refusal) return refusal;
    *existing = 1;
    return nullptr;
}

// 64-bit FNV-1a: a short, stable digest of a name.
static uint64_t name_hash(const char* name) {
    uint64_t h = 14695981039346656037ULL;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = (h ^ *p) * 1099511628211ULL;
    return h;
}

// ".NAME.korvel-part". A NAME too long for that and a number after it to
// stay within the name limit is cut (never inside a UTF-8 character) and
// followed by "~" and a hash of the whole name, so that two long names that
// begin alike never share a temporary name, nor each other's leftovers.
static int make_stem() {
    const size_t number_room = 11;  // "." and the up to 10 digits of a number
    const size_t hash_room = 17;    // "~" and 16 hex digits
    size_t room = MAX_NAME_BYTES - 1 - (sizeof PART_MARK - 1) - number_room;
    size_t len = strlen(rx_name);
    if (len <= room) return snprintf(rx_stem, sizeof rx_stem, ".%s%s", rx_name, PART_MARK);
    size_t keep = room - hash_room;
    while (keep > 0 && ((unsigned char)rx_name[keep] & 0xC0) == 0x80) keep--;
    return snprintf(rx_stem, sizeof rx_stem, ".%.*s~%016llx%s", (int)keep, rx_name,
                    (unsigned long long)name_hash(rx_name), PART_MARK);
}

// The stem, or while that is taken by another transfer or a leftover, the
// stem with "." and a random number added.
static int create_temp() {
    static std::minstd_rand numbers(std::random_device{}());
    make_stem();
    snprintf(rx_temp, sizeof rx_temp, "%s", rx_stem);
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (attempt > 0) snprintf(rx_temp, sizeof rx_temp, "%s.%lu", rx_stem, (unsigned long)numbers());
        int fd = file_create_at(rx_dir, rx_temp);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A new file of this offer is marked with its source, if it is large enough.
static int mark_new() {
    rx_marked = rx_kept.size >= MARK_MIN_BYTES && file_mark_source(rx_file, rx_kept.size, rx_kept.mtime_s, rx_kept.mtime_ns);
    return 1;
}

// A file that held something else is this offer's from now on: its mark says so, or it has none.
static int mark_again() {
    if (rx_kept.size >= MARK_MIN_BYTES) return mark_new();
    rx_marked = 0;
    return file_unmark(rx_file);
}

static int unmark() { return !rx_marked || file_unmark(rx_file); }

static int flush_buffer() {
    size_t n = rx_buffered;
    rx_buffered = 0;
    rx_piece = HASH_PIECE;
    if (rx_number > 0) hash_add(HASH_RECEIVE, rx_buffer, n);
    if (n > 0 && !file_write_all(rx_file, rx_buffer, n)) return 0;
    rx_unstarted += (int64_t)n;
    if (rx_number > 0 && rx_unstarted >= WRITEBACK_SPAN) {
        writeback_more(rx_file, rx_unstarted);
        rx_unstarted = 0;
    }
    return 1;
}

// The file gets whole pieces of 64 KiB at multiples of 64 KiB: a block that
// crosses a piece's end is split, so that no write starts or ends inside a
// page, which would have the system zero or read that page's other part. A
// copy that resumes inside a piece first writes up to its end: written
// across the pieces, the rest would have the system take its pages one at a
// time (a fifth more of the receiver's time) instead of 64 KiB at once.
static int buffer_block(const uint8_t* data, size_t n) {
    while (n > 0) {
        size_t take = rx_piece - rx_buffered;
        if (take > n) take = n;
        memcpy(rx_buffer + rx_buffered, data, take);
        rx_buffered += take;
        data += take;
        n -= take;
        if (rx_buffered == rx_piece && !flush_buffer()) return 0;
    }
    return 1;
}

// Closes the temporary file and removes it, if the name is still its own.
static int remove_temp() {
    rx_buffered = 0;
    rx_piece = HASH_PIECE;
    if (rx_file < 0) return 1;
    // Inside a folder under its temporary name, the file is left: the folder
    // never takes its name with it.
    if (rx_inside < 0 && file_same_at(rx_file, rx_dir, rx_temp)) file_unlink_at(rx_dir, rx_temp);
    file_close(rx_file);
    rx_file = -1;
    return 1;
}

static int close_dir() {
    if (rx_dir >= 0) file_close(rx_dir);
    rx_dir = -1;
    return 1;
}

// The directory shown has been removed: the list shows the nearest one
// above it that still exists.
static int leave_removed_directory() {
    if (!dir_leave_removed()) return 0;
    scan_directory();
    draw_screen();
    return 1;
}

// The sender's message line says why a file at the top was not saved.
static int tell_not_saved() {
    send_text(text_naming(MESSAGE_SHOWN_COLS, rx_shown, 1, "'%s' was not saved: %s", rx_failure).c_str());
    return 1;
}

// From here on the blocks are acknowledged and dropped.
static int refuse_file(const char* reason) {
    snprintf(rx_failure, sizeof rx_failure, "%s", reason);
    remove_temp();
    if (rx_quiet) return 1;
    status_naming(rx_shown, 1, "Cannot receive '%s': %s", rx_failure);
    if (rx_number > 0) batch_status_stands();
    companion_event(CE_REFUSED, "Cannot receive '%s': %s", rx_shown, rx_failure);
    return 1;
}

// Writing the file failed: of a batch, nothing after it could be stored
// either, and the whole batch stops.
// A part that carries its source's mark stays (a full disk, say): sent
// again once there is room, the file continues from it.
static int refuse_write() {
    int e = errno;
    int keep = rx_inside < 0 && rx_marked && rx_file >= 0;
    if (keep) {
        rx_buffered = 0;
        file_close(rx_file);
        rx_file = -1;
    }
    refuse_file(strerror(e));
    rx_write_failed = 1;
    if (keep && !rx_quiet)
        companion_event(0, "'%s': what arrived stays as '%s'; sent again, it continues", rx_shown, rx_temp);
    return 1;
}

// A file inside a folder under its temporary name: its bytes are out, it
// keeps the sender's time and bits, and it is closed.
static int store_inside() {
    if (!flush_buffer()) return refuse_write();
    if (rx_unstarted >= WRITEBACK_TAIL) writeback_more(rx_file, rx_unstarted);
    if (!unmark() || !file_keep_mode_time(rx_file, rx_kept.mode, rx_kept.mtime_s, rx_kept.mtime_ns)) {
        int e = errno;
        file_close(rx_file);
        rx_file = -1;
        return refuse_file(strerror(e));
    }
    int closed = file_close(rx_file);
    int e = errno;
    rx_file = -1;
    return closed ? 1 : refuse_file(strerror(e));
}

// Closes the temporary file and gives it the received name.
static int store_file() {
    if (rx_inside >= 0) return store_inside();
    if (!flush_buffer()) return refuse_write();
    // On the disk before it has its name, so that a power cut never leaves
    // a short file under a real name.
    // A header carries no bits: the file takes those a new file of the user's
    // would. Either way it was private until now.
    if ((rx_number == 0 && !file_give_mode(rx_file, 0666)) ||
        (rx_number > 0 && (!unmark() || !file_sync(rx_file) ||
                           !file_keep_mode_time(rx_file, rx_kept.mode, rx_kept.mtime_s, rx_kept.mtime_ns)))) {
        int e = errno;
        file_close(rx_file);
        rx_file = -1;
        file_unlink_at(rx_dir, rx_temp);
        return refuse_file(strerror(e));
    }
    if (!file_same_at(rx_file, rx_dir, rx_temp)) return refuse_file("its temporary file was removed");
    if (!file_close(rx_file)) {
        int e = errno;
        rx_file = -1;
        file_unlink_at(rx_dir, rx_temp);
        return refuse_file(strerror(e));
    }
    rx_file = -1;
    int existing;
    const char* refusal = target_refusal(&existing);
    if (refusal) {
        file_unlink_at(rx_dir, rx_temp);
        return refuse_file(refusal);
    }
    char backup[MAX_NAME_BYTES + 2];
    snprintf(backup, sizeof backup, "%s~", rx_name);
    // The older backup goes only if it is still what was judged removable,
    // and the old file takes its name only while nothing else has.
    if (existing && (!file_remove_writable_at(rx_dir, backup) || !file_rename_new_at(rx_dir, rx_name, backup))) {
        int e = errno;
        file_unlink_at(rx_dir, rx_temp);
        return refuse_file(strerror(e));
    }
    // Never replaces: whatever took the name since it was looked at stays.
    if (!file_rename_new_at(rx_dir, rx_temp, rx_name)) {
        int e = errno;
        if (existing) file_rename_new_at(rx_dir, backup, rx_name);
        file_unlink_at(rx_dir, rx_temp);
        return refuse_file(strerror(e));
    }
    rx_replaced = existing;
    file_remove_leftovers(rx_dir, rx_stem);  // what interrupted transfers of this name left
    return 1;
}

// The last byte is in (or the file was refused and its last block dropped).
static int finish_file() {
    rx_active = 0;
    close_dir();
    companion_done(MOVE_IN, rx_failure[0] ? "" : nullptr);
    if (rx_number > 0) {
        batch_file_done(rx_number, rx_failure[0] ? rx_failure : nullptr);
        if (!rx_failure[0] && rx_replaced) {
            status_notice(rx_shown, 2, "'%s' replaced; the old file is '%s~'");
            batch_status_stands();
        }
        return 1;
    }
    if (rx_failure[0]) return tell_not_saved();
    show_status(nullptr);
    scan_directory();
    draw_screen();
    if (rx_replaced) status_notice(rx_shown, 2, "'%s' replaced; the old file is '%s~'");
    return 1;
}

static int close_check_fd() {
    if (rx_check_fd >= 0 && rx_check_fd != rx_file) file_close(rx_check_fd);
    rx_check_fd = -1;
    return 1;
}

// When the run ends, an unfinished file keeps what it received under its
// temporary name; when a new header comes, the sender has given it up and
// it is removed.
static int drop_unfinished(int remove) {
    // A whole file here was being checked: the temporary file opened beside
    // it holds nothing of it, and goes.
    if (rx_check == RX_CHECK_OPEN && rx_checked_blocks == 0 && rx_inside < 0) remove = 1;
    if (rx_ack_owed) link_send(peer_station, build_ack(msg_area));
    rx_ack_owed = rx_await_check = rx_part = rx_theirs_in = rx_dropping = 0;
    rx_check = RX_NO_CHECK;
    check_end(CHECK_IN);
    close_check_fd();
    if (rx_active) companion_done(MOVE_IN, "not received completely");
    if (remove) remove_temp();
    if (rx_file >= 0) flush_buffer();
    if (rx_file >= 0) file_close(rx_file);
    rx_file = -1;
    rx_active = 0;
    rx_inside = -1;
    return close_dir();
}

int start_receive() {
    receive_release_ack();
    drop_unfinished(1);
    rx_failure[0] = 0;
    rx_replaced = 0;
    rx_number = 0;
    rx_quiet = 0;
    // A header too short to hold a size and a name is refused as a nameless, empty file.
    rx_remaining = msg_length > OFF_NAME ? get32(msg_area + OFF_SIZE) : 0;
    rx_expected = 0;
    rx_buffered = 0;
    rx_piece = HASH_PIECE;
    rx_active = 1;
    char sent[MSG_AREA_SIZE];
    int whole = msg_string(msg_area, msg_length, OFF_NAME, sent, sizeof sent);
    int allowed = base_name(sent, rx_name);
    make_shown_name(rx_name);
    // A directory shown that has gone is left for the nearest one above, and
    // the list is reread once the file has begun there, so that it shows the
    // directory the file arrives in, with the file.
    int moved = dir_leave_removed();
    rx_dir = dir_open_current();
    int existing;
    const char* refusal = !whole || !allowed ? "name not allowed" : name_refusal(rx_name);
    if (!refusal && rx_dir < 0) refusal = strerror(errno);
    if (!refusal) refusal = target_refusal(&existing);
    if (!refusal) {
        rx_file = create_temp();
        if (rx_file < 0) refusal = strerror(errno);
    }
    if (moved) {
        scan_directory();
        draw_screen();
    }
    status_naming(rx_shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx_remaining);
    companion_start(MOVE_IN, rx_shown, rx_remaining);
    if (refusal) refuse_file(refusal);
    if (rx_remaining > 0) return 1;
    if (rx_file >= 0) store_file();
    return finish_file();
}

static int out_of_sync() {
    con_stdout("ERR: Out of sync\n");
    return 0;
}

static int show_progress(int64_t r) {
    if (r > 2048000) return status_printf("Recieving: %ld Mb left", (long)(r / 1024768));
    if (r > 10000) return status_printf("Recieving: %ld kb left", (long)(r / 1024));
    return status_printf("Recieving: %ld bytes left", (long)r);
}

int receive_block() {
    // Blocks of the rest of a part found different, sent before the word
    // reached the sender, are answered and dropped: its block 0 begins the file again.
    if (rx_dropping && rx_active && msg_length >= OFF_DATA && get32(msg_area + OFF_SIZE) != 0) {
        link_send(peer_station, build_ack(msg_area));
        return 1;
    }
    rx_dropping = 0;
    // A whole file's blocks wait for the word that the check settles.
    int waiting = rx_check == RX_CHECK_OPEN && rx_checked_blocks == 0;
    int32_t n = rx_active && !waiting && !rx_await_check ? block_count(msg_area, msg_length, rx_expected) : 0;
    if (n == 0) return out_of_sync();
    if (rx_file >= 0 && rx_dir >= 0 && dir_removed_lately(rx_dir)) {
        leave_removed_directory();
        refuse_file("its directory was removed");
    }
    if (rx_file >= 0 && !buffer_block(msg_area + OFF_DATA, (size_t)n)) refuse_write();
    rx_remaining -= n;
    companion_left(MOVE_IN, rx_remaining);
    if (rx_number > 0) batch_block_in(n);
    if (rx_remaining <= 0 && rx_number > 0) {
        // The file of a batch is complete once its check says so.
        if (rx_file >= 0 && !flush_buffer()) refuse_write();
        // A file refused stores nothing for its check to decide: its last
        // block is answered at once, so that a sender that waits for every
        // answer (vantor --stop-and-wait) is never left waiting for it.
        rx_await_check = 1;
        rx_ack_owed = rx_file >= 0;
    }
    if (rx_remaining <= 0 && rx_file >= 0 && rx_number == 0) store_file();
    if (!rx_ack_owed) link_send(peer_station, build_ack(msg_area));
    // A file of a batch refused part way: the sender hears it at once.
    if (rx_number > 0 && rx_failure[0] && !rx_quiet && rx_answered == 1) {
        rx_answered = 2;
        if (rx_inside < 0) tell_not_saved();
        // A file sent on its own keeps the single file's rules: only it is refused.
        batch_file_refused(rx_number, rx_failure, rx_write_failed && batch_of_many());
    }
    rx_expected += 1;
    if (rx_expected % 10 == 0 && !rx_failure[0]) show_progress(rx_remaining);
    if (rx_remaining > 0 || rx_await_check) return 1;
    return finish_file();
}

int receive_release_ack() {
    if (!rx_ack_held) return 0;
    rx_ack_held = 0;
    link_send(peer_station, build_ack(msg_area));
    return 1;
}

int receive_end() {
    rx_ack_held = 0;
    drop_unfinished(0);
    return batch_receive_end();
}

// Shown while a range on disk is hashed, never silently.
static int checking_status(int64_t done, int64_t all) {
    return status_naming(rx_shown, 1, "Checking '%s': %lld of %lld MB", (long long)(done >> 20),
                         (long long)(all >> 20));
}

static int checking_progress(int64_t done, int64_t all) {
    checking_status(done, all);
    return companion_left(MOVE_IN, all - done);
}

// A part of the offered file that an earlier copy left: its whole blocks
// are named in the answer, and hashed once it went (the stream's hash goes
// on from them). A part of no whole block is written again from its start.
static int check_part(int64_t length) {
    int64_t whole = (length < rx_kept.size ? length : rx_kept.size) / BLOCK_SIZE;
    rx_part = 1;
    if (whole == 0) return file_cut(rx_file, 0);
    rx_checked_blocks = (int32_t)whole;
    rx_checked_bytes = whole * BLOCK_SIZE;
    rx_check = RX_CHECK_OPEN;
    return 1;
}

// The offered name holds a whole file of the same size and time: it is
// hashed whole, once the answer went, for the sender to compare; a new copy
// is written only if the sender says it differs. `fd` is kept open for that.
static int check_whole(int fd, const FileInfo& info) {
    if (info.kind != KIND_REGULAR || info.size != rx_kept.size || info.size <= 0 || info.mtime_s != rx_kept.mtime_s ||
        info.mtime_ns != rx_kept.mtime_ns)
        return 0;
    rx_check_fd = fd;
    rx_checked_blocks = 0;
    rx_checked_bytes = info.size;
    rx_check = RX_CHECK_OPEN;
    return 1;
}

// After a check's answer went: the bytes it named are hashed, a step each
// turn of the main loop (receive_check_tick), while the sender hashes the
// same range of its own file and sends that hash. A part's rest comes
// meanwhile: it is written from the part's whole blocks on (nothing of the
// part is cut), its stream's hash covering the bytes from there.
int receive_check_begin() {
    if (!rx_active || rx_check != RX_CHECK_OPEN) return 0;
    rx_theirs_in = rx_mine_read = 0;
    if (rx_checked_blocks == 0) {
        companion_start(MOVE_IN, rx_shown, rx_checked_bytes);
        checking_progress(0, rx_checked_bytes);
        return check_begin(CHECK_IN, rx_check_fd, rx_checked_bytes, HASH_CHECK_IN);
    }
    int64_t at = rx_checked_bytes;
    if (!file_read_from(rx_file, at)) {
        // The part stays as it is: closed before the refusal, which would remove it.
        int e = errno;
        file_close(rx_file);
        rx_file = -1;
        rx_check = RX_NO_CHECK;
        return refuse_file(strerror(e));
    }
    rx_piece = HASH_PIECE - (size_t)(at % HASH_PIECE);
    rx_expected = rx_checked_blocks;
    rx_remaining = rx_kept.size - at;
    hash_reset(HASH_RECEIVE);
    // Progress, not an outcome: the batch's end says what came of it.
    status_naming(rx_shown, 1, "Resuming '%s' from byte %lld", (long long)at);
    companion_event(0, "Resuming '%s' from byte %lld of %lld", rx_shown, (long long)at, (long long)rx_kept.size);
    // The part counts as done, in the file's row and the batch's alike; no rate counts it.
    companion_resume(MOVE_IN, rx_kept.size, at);
    batch_block_in(at);
    companion_batch_held(MOVE_IN, at);
    if (rx_remaining <= 0) rx_await_check = 1;
    return check_begin_beside(CHECK_IN, rx_file, rx_checked_bytes, HASH_CHECK_IN);
}

static int settle_check();

// The check's next step. Once this side's range is read and the sender's
// hash is here, the check is settled.
int receive_check_tick() {
    if (!check_going(CHECK_IN)) return 0;
    int part = rx_checked_blocks > 0;
    // A part's range is only looked at while the rest arrives; waited for,
    // and shown, once all of the rest is in.
    int waiting = !part || rx_remaining <= 0;
    int how = check_step(CHECK_IN, waiting ? check_step_ms : 0);
    if (part && waiting) checking_status(check_done_bytes(CHECK_IN), rx_checked_bytes);
    if (!part) checking_progress(check_done_bytes(CHECK_IN), rx_checked_bytes);
    if (how == CHECK_GOING) return 1;
    rx_mine_read = how == CHECK_READ;
    if (rx_mine_read) hash_now(HASH_CHECK_IN, rx_mine);
    if (!part) {
        companion_done(MOVE_IN, "");
        companion_start(MOVE_IN, rx_shown, rx_kept.size);
        close_check_fd();
        status_naming(rx_shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx_kept.size);
    }
    return rx_theirs_in ? settle_check() : 1;
}

// Whether the sender hashes what a check names (its hello's bit 4). With an
// older sender, whose receiver would send its own hash, nothing is checked:
// no part is taken up and a whole file here is replaced as any other.
static int checks_with_peer() { return (peer_speaks & SPEAKS_CHECK_TURNED) != 0; }

// At the top of the directory: an unfinished copy of this very source is
// taken up, else a new temporary file, and a whole file already under the
// name with the same size and time is checked.
static const char* open_at_top() {
    make_stem();
    std::vector<std::string> foreign;
    rx_file = !checks_with_peer() ? -1
                                  : file_find_part(rx_dir, rx_stem, rx_kept.size, rx_kept.mtime_s, rx_kept.mtime_ns,
                                                   rx_temp, sizeof rx_temp, &foreign);
    rx_marked = rx_file >= 0;
    // Another user's file (in a directory others may write) is never written
    // nor removed: the copy goes under another temporary name.
    if (foreign.size() == 1)
        companion_event(0, "'%s' is not this station's own: left as it is", foreign[0].c_str());
    else if (foreign.size() > 1)
        companion_event(0, "'%s' and %d more are not this station's own: left as they are", foreign[0].c_str(),
                        (int)foreign.size() - 1);
    int64_t length = 0;
    if (rx_file >= 0 && file_size_fd(rx_file, &length) && check_part(length) && rx_check == RX_CHECK_OPEN) return nullptr;
    if (rx_file < 0) {
        rx_file = create_temp();
        if (rx_file < 0) return strerror(errno);
        mark_new();
    }
    if (!checks_with_peer()) return nullptr;
    int old = file_open_beneath(rx_dir, rx_name, O_RDONLY | O_NONBLOCK, 0);
    FileInfo info;
    if (old >= 0 && !(file_info_fd(old, &info) && check_whole(old, info))) file_close(old);
    return nullptr;
}

// Inside a folder under its temporary name: a new file, or when the folder
// is an unfinished copy, what an earlier copy left at that path (the folder
// is this station's own, so what does not match is written again).
static const char* open_inside(int inside, const char* path) {
    rx_file = file_open_beneath(inside, path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (rx_file >= 0) {
        mark_new();
        return nullptr;
    }
    if (errno == EEXIST) rx_file = file_open_beneath(inside, path, O_RDWR | O_NONBLOCK, 0);
    if (rx_file < 0) return errno == ELOOP ? "a symbolic link is on its way" : strerror(errno);
    FileInfo info;
    if (!file_info_fd(rx_file, &info) || info.kind != KIND_REGULAR) return "not a regular file is in its place";
    if (!file_own_fd(rx_file)) return "what is in its place is not this station's own";
    rx_marked = file_has_mark(rx_file);
    int checks = checks_with_peer();
    if (checks && rx_marked && file_marked_source(rx_file, rx_kept.size, rx_kept.mtime_s, rx_kept.mtime_ns))
        return check_part(info.size) ? nullptr : strerror(errno);
    if (checks && !rx_marked && check_whole(rx_file, info)) return nullptr;
    if (!file_cut(rx_file, 0) || !mark_again()) return strerror(errno);
    return nullptr;
}

const char* receive_offered_file(const Offer* offer, int inside, const char* path, const char* refusal) {
    drop_unfinished(0);
    rx_failure[0] = 0;
    rx_write_failed = 0;
    rx_replaced = 0;
    rx_number = offer->number;
    rx_kept = *offer;
    rx_quiet = refusal != nullptr && refusal[0] == 0;
    rx_answered = 0;
    rx_remaining = offer->size;
    rx_expected = 0;
    rx_active = 1;
    rx_inside = inside;
    rx_checked_blocks = 0;
    rx_checked_bytes = 0;
    rx_marked = 0;
    rx_unstarted = 0;
    rx_buffered = 0;
    rx_piece = HASH_PIECE;
    hash_reset(HASH_RECEIVE);
    make_shown_name(offer->path);
    if (inside >= 0) {
        snprintf(rx_path, sizeof rx_path, "%s", path);
        snprintf(rx_name, sizeof rx_name, "%s", strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
    } else {
        snprintf(rx_name, sizeof rx_name, "%.*s", (int)MAX_NAME_BYTES, offer->path);
        if (!refusal) {
            int moved = dir_leave_removed();
            rx_dir = dir_open_current();
            if (moved) {
                scan_directory();
                draw_screen();
            }
        }
    }
    int existing;
    if (!refusal && inside < 0 && rx_dir < 0) refusal = strerror(errno);
    if (!refusal && inside < 0) refusal = target_refusal(&existing);
    if (!refusal && inside < 0) refusal = open_at_top();
    if (!refusal && inside >= 0) refusal = open_inside(inside, path);
    if (!rx_quiet) {
        status_naming(rx_shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx_remaining);
        companion_start(MOVE_IN, rx_shown, rx_remaining);
        if (batch_of_many()) companion_one_of_many(MOVE_IN);
    }
    if (refusal) refuse_file(refusal);
    if (rx_failure[0] && !rx_quiet && inside < 0) tell_not_saved();
    // The answer goes with what is known now; a later refusal is a second one.
    static char why[sizeof rx_failure];
    snprintf(why, sizeof why, "%s", rx_failure);
    rx_answered = why[0] ? 2 : 1;
    // An empty file is complete at once, once its check says so.
    if (rx_remaining <= 0 && !why[0]) rx_await_check = 1;
    if (rx_remaining <= 0 && why[0]) finish_file();
    return why[0] ? why : nullptr;
}

int receive_check_due(int32_t* from_block, int64_t* held) {
    if (!rx_active || rx_check != RX_CHECK_OPEN) return 0;
    *from_block = rx_checked_blocks;
    *held = rx_checked_bytes;
    return 1;
}

// A sender's word that does not fit the check that went ends the file; what
// is here of it stays as it was.
static int resume_unfit() {
    check_end(CHECK_IN);
    close_check_fd();
    rx_await_check = rx_theirs_in = rx_dropping = 0;
    if (rx_file >= 0 && (rx_part || rx_inside >= 0)) {
        file_close(rx_file);
        rx_file = -1;
    }
    rx_check = RX_NO_CHECK;
    refuse_file("the sender's word does not fit the check");
    // The refusal before the answer of a last block that waited.
    batch_file_refused(rx_number, rx_failure, 0);
    rx_answered = 2;
    if (rx_ack_owed) link_send(peer_station, build_ack(msg_area));
    rx_ack_owed = 0;
    return finish_file();
}

// The file here is the one offered: the new copy goes, the file stays.
static int skip_same() {
    if (rx_inside < 0) remove_temp();
    if (rx_file >= 0) file_close(rx_file);
    rx_file = -1;
    close_check_fd();
    rx_remaining = 0;
    status_notice(rx_shown, 1, "'%s' is already here and the same: skipped");
    batch_status_stands();
    rx_active = 0;
    close_dir();
    companion_event(0, "'%s' is already here and the same: skipped", rx_shown);
    return batch_file_done(rx_number, nullptr);
}

// What is here differs: the file comes whole. A part is written again from
// its start, and what came of its rest counts for nothing (what of it is
// still on its way is dropped); a whole file here is replaced as any other
// would be, the old one kept as NAME~.
static int take_whole(int part) {
    check_end(CHECK_IN);
    close_check_fd();
    if (rx_ack_owed) link_send(peer_station, build_ack(msg_area));
    rx_ack_owed = rx_await_check = 0;
    rx_buffered = 0;
    rx_piece = HASH_PIECE;
    rx_unstarted = 0;
    if (part) {
        batch_block_in(rx_remaining - (rx_kept.size - rx_checked_bytes) - rx_checked_bytes);
        companion_batch_held(MOVE_IN, -rx_checked_bytes);
        companion_resume(MOVE_IN, rx_kept.size, 0);
        rx_dropping = 1;
    }
    rx_expected = 0;
    rx_remaining = rx_kept.size;
    hash_reset(HASH_RECEIVE);
    if ((part || rx_inside >= 0) && !file_cut(rx_file, 0)) return refuse_file(strerror(errno));
    if (!part && rx_inside >= 0) mark_again();
    if (part) companion_event(0, "'%s': the part here differs; it comes whole", rx_shown);
    return 1;
}

// Both hashes of the range are here: this side's word. Only a range read
// whole here and equal to the sender's hash is kept or skipped.
static int settle_check() {
    int same = rx_mine_read && memcmp(rx_mine, rx_theirs, HASH_BYTES) == 0;
    int part = rx_checked_blocks > 0;
    rx_check = RX_CHECK_SETTLED;
    int how = !same ? RESUME_WHOLE : part ? RESUME_FROM : RESUME_SKIP;
    link_send(peer_station, build_resume(msg_area, rx_number, how, how == RESUME_FROM ? rx_checked_blocks : 0));
    if (how == RESUME_FROM) return 1;
    if (how == RESUME_SKIP) return skip_same();
    return take_whole(part);
}

// The sender's hash of the range the check named. One hash, of exactly that
// range, while the check is open: anything else does not fit and ends the
// file. A hash for none of the files this station receives is the sending
// half's.
int receive_part_hash() {
    int32_t number = 0;
    int64_t held = 0;
    uint8_t theirs[HASH_BYTES];
    if (!read_part_hash(msg_area, msg_length, &number, &held, theirs)) return 1;
    int ours = rx_active && rx_check != RX_NO_CHECK && (number == rx_number || !batch_send_file_under_way(number));
    if (!ours) return batch_send_part_hash();
    if (rx_check != RX_CHECK_OPEN || rx_theirs_in || number != rx_number || held != rx_checked_bytes)
        return resume_unfit();
    memcpy(rx_theirs, theirs, HASH_BYTES);
    rx_theirs_in = 1;
    return check_going(CHECK_IN) ? 1 : settle_check();
}

// A MSG_RESUME that reached the receiving half: the word is this side's to
// give, so one from the sender, for a file under a check, ends that file.
int receive_resume() {
    int32_t number = 0, from = 0;
    int how = 0;
    if (!read_resume(msg_area, msg_length, &number, &how, &from)) return 1;
    if (!rx_active || number != rx_number || rx_check == RX_NO_CHECK) return 1;
    return resume_unfit();
}
static int answer_last_block();

int receive_file_check() {
    FileCheck c;
    if (!read_file_check(msg_area, msg_length, &c) || !rx_active || c.number != rx_number) return 1;
    // The sender sends its check only once this side's word reached it, and
    // after the last block that followed: before the word, or while what
    // came of a part's rest is still dropped, it does not fit.
    if (rx_check == RX_CHECK_OPEN || rx_dropping) return resume_unfit();
    if (!rx_await_check) return 1;
    rx_await_check = 0;
    rx_check = RX_NO_CHECK;
    if (rx_file >= 0) {
        uint8_t mine[HASH_BYTES];
        hash_now(HASH_RECEIVE, mine);
        const char* why = nullptr;
        if (c.size != rx_kept.size || c.mtime_s != rx_kept.mtime_s || c.mtime_ns != rx_kept.mtime_ns)
            why = CHECK_CHANGED;
        else if (memcmp(mine, c.hash, HASH_BYTES) != 0)
            why = CHECK_FAILED;
        // A part longer than the file (its mark says otherwise) keeps nothing past the file's end.
        else if (rx_checked_blocks > 0 && !file_cut(rx_file, rx_kept.size))
            why = strerror(errno);
        // Inside the folder the file is this station's own: it is emptied.
        if (why && rx_inside >= 0) file_cut(rx_file, 0);
        if (why) refuse_file(why);
        else store_file();
    }
    return answer_last_block();
}

// The file's last block waited for its check: a refusal goes before the
// block's answer, which may be the last the sender waits for.
static int answer_last_block() {
    if (rx_failure[0] && !rx_quiet && rx_answered == 1) {
        rx_answered = 2;
        if (rx_inside < 0) tell_not_saved();
        batch_file_refused(rx_number, rx_failure, rx_write_failed && batch_of_many());
    }
    if (rx_ack_owed && rx_inside >= 0 && !(peer_speaks & SPEAKS_BATCH_DONE)) rx_ack_held = 1;
    else if (rx_ack_owed) link_send(peer_station, build_ack(msg_area));
    rx_ack_owed = 0;
    return finish_file();
}

// The sender withdrew the file: once its last byte is in, the sender's
// reason stands for its check (the file is refused as a check refuses it);
// before, the file ends here as one the sender gives up, kept under its
// temporary name, and the reason is said as the sender says it.
int receive_withdrawn(int32_t number, const char* reason) {
    if (!rx_active || rx_number <= 0 || number != rx_number) return 0;
    if (rx_await_check) {
        check_end(CHECK_IN);
        close_check_fd();
        rx_await_check = rx_theirs_in = rx_dropping = 0;
        rx_check = RX_NO_CHECK;
        if (rx_file >= 0) {
            if (rx_inside >= 0) file_cut(rx_file, 0);
            refuse_file(reason);
        }
        return answer_last_block();
    }
    batch_file_done(rx_number, reason);
    int refused = rx_failure[0] != 0;  // the field and the history already say why
    companion_done(MOVE_IN, refused ? "" : "not received completely");
    drop_unfinished(0);
    if (refused) return 1;
    status_naming(rx_shown, 1, "'%s' not received completely: %s", reason);
    batch_status_stands();
    companion_event(CE_REFUSED, "'%s' not received completely: %s", rx_shown, reason);
    return 1;
}

int receive_stop_file() {
    if (!rx_active) return 0;
    // A check under way ends; what it read is left as it was, and the
    // temporary file opened beside a whole file being checked goes.
    check_end(CHECK_IN);
    close_check_fd();
    if (rx_check == RX_CHECK_OPEN && rx_checked_blocks == 0 && rx_inside < 0) remove_temp();
    rx_check = RX_NO_CHECK;
    rx_theirs_in = rx_dropping = 0;
    if (rx_file >= 0) {
        flush_buffer();
        file_close(rx_file);
        rx_file = -1;
    }
    companion_done(MOVE_IN, "not received completely");
    snprintf(rx_failure, sizeof rx_failure, "the batch was stopped");
    rx_quiet = 1;
    return 1;
}

int receive_cut_short() {
    if (!rx_active) return 0;
    return drop_unfinished(0);
}

// The sender stopped the file it was sending (it shrank, or could not be
// read) and said so: the transfer ends here, the file is not completed, and
// what arrived stays under its temporary name. The sender knows; no note
// goes back. Blocks after it would be out of order, and none come.
int receive_given_up() {
    if (!rx_active || !msg_is_given_up(msg_area, msg_length, rx_number > 0 ? rx_shown : rx_name)) return 0;
    if (rx_number > 0) batch_file_done(rx_number, "stopped by its sender");
    static const char why[] = "not received completely: the sender stopped it";
    int refused = rx_failure[0] != 0;  // the field and the history already say why
    companion_done(MOVE_IN, refused ? "" : why);
    drop_unfinished(0);
    if (!refused) status_naming(rx_shown, 1, "'%s' %s", why);
    if (rx_number > 0) batch_status_stands();
    return 1;
}

// A file at the top that stops now stays as its marked part, which the
// same file sent again takes up: only a part large enough to carry the mark,
// with a whole block in it, and not one opened beside a whole file checked.
int receive_kept(std::vector<Kept>* kept) {
    if (!rx_active || rx_number <= 0 || rx_inside >= 0 || rx_file < 0 || !rx_marked || rx_failure[0]) return 0;
    if (rx_check == RX_CHECK_OPEN && rx_checked_blocks == 0) return 0;
    int64_t have = rx_kept.size - rx_remaining;
    if (rx_kept.size < MARK_MIN_BYTES || have < BLOCK_SIZE || !checks_with_peer()) return 0;
    kept->push_back(Kept{rx_shown, 0, have, rx_kept.size});
    return 1;
}

}  // namespace korvel

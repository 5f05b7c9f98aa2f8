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
#include "screen/screen.h"

namespace korvel {

// How far the file under way has come. A check (RX_CHECKING) names bytes
// that are here: the answer to the offer said so, the sender's hash of
// that range of its own file comes (MSG_PART_HASH) while this side hashes
// its own, and once both are in this side's word (MSG_RESUME) settles it. A
// whole file's blocks wait for that word; a part's rest comes meanwhile,
// from the part's end, and its last byte may come before the word. Nothing
// of this side's bytes goes back but the word.
enum {
    RX_IDLE,              // no file: the next header or offer starts one
    RX_BLOCKS,            // a file was taken: its blocks come in order
    RX_CHECKING,          // a check is open (see above); a part's rest may be all in (remaining 0)
    RX_AWAIT_FILE_CHECK,  // the last byte is in: the sender's check (MSG_FILE_CHECK) decides
    RX_DROPPING,          // a part found different: its rest still on its way is dropped until block 0
};

// All this station knows of the file it receives. rx_reset() is the
// station before any file: nothing under way, nothing held.
struct RxFile {
    int phase = RX_IDLE;                 // RX_*: how far the file has come
    int file = -1;                       // the temporary file being written, or -1
    int64_t remaining = 0;               // bytes still expected of the file
    int32_t expected = 0;                // the block number the next block must carry
    int dir = -1;                        // the directory the header arrived in, held open
    char name[MAX_NAME_BYTES + 1] = "";  // the name it takes there
    char shown[OFFER_PATH_BYTES + 2] = "";  // the name as the screen and the sender see it
    char temp[MAX_NAME_BYTES + 24] = "";    // its temporary name (never longer than MAX_NAME_BYTES, see create_temp)
    char stem[MAX_NAME_BYTES + 1] = "";     // the temporary name without a number
    int replaced = 0;                    // it replaced an older file, kept as NAME~
    uint8_t buffer[HASH_PIECE] = {};     // blocks gathered for one write to the file
    size_t buffered = 0;                 // bytes in the buffer
    size_t piece = HASH_PIECE;           // this write's length: to the file's next multiple of 64 KiB
    char failure[128] = "";              // why the file is not being stored; empty while all is well
    int write_failed = 0;                // the refusal was a write that failed (a full disk among them)
    int32_t number = 0;                  // its offer in a batch; 0 for a header
    int inside = -1;                     // the folder it is created in (under the folder's temporary name), or -1
    char path[OFFER_PATH_BYTES + 2] = "";  // its path beneath that folder
    int quiet = 0;                       // refused with its folder: no line of its own
    int take_told = 0;                   // its offer was answered "take": a refusal now is a second answer
    Offer kept = {};                     // its offer: the size, time and bits it keeps
    int ack_owed = 0;                    // its last block's acknowledgement waits for its check
    // A file of a folder: toward a peer that does not wait for the batch's last
    // word (MSG_BATCH_DONE), its last acknowledgement waits, once it checked,
    // for the next message of the batch (receive_release_ack), so that the
    // sender still listens when the folder's end finds something wrong with it.
    // It outlives the file it answers.
    int ack_held = 0;                    // that acknowledgement waits
    int checked = 0;                     // its check was settled: a later hash or word for it does not fit
    int32_t checked_blocks = 0;          // the whole blocks of a part a check named; 0 for a whole file
    int64_t checked_bytes = 0;           // the bytes the check named
    int part = 0;                        // file is a part an earlier copy left
    int check_fd = -1;                   // a whole file here, to hash once the check's answer went
    int theirs_in = 0;                   // the sender's hash of the checked range came
    uint8_t theirs[HASH_BYTES] = {};     // that hash
    int mine_read = 0;                   // this side's range was read whole: mine is its hash
    uint8_t mine[HASH_BYTES] = {};       // this side's hash of the range
    int marked = 0;                      // file carries its source's mark
    int64_t unstarted = 0;               // bytes written since the disk was last asked to take them
};

static RxFile rx;
int& rx_file = rx.file;
int64_t& rx_remaining = rx.remaining;
int32_t& rx_expected = rx.expected;

int rx_reset() {
    check_end(CHECK_IN);
    if (rx.file >= 0) file_close(rx.file);
    if (rx.check_fd >= 0 && rx.check_fd != rx.file) file_close(rx.check_fd);
    if (rx.dir >= 0) file_close(rx.dir);
    rx = RxFile();
    return 1;
}

// The sender's check decides the file: its last byte is in and no check of
// a range is open, or a part's check is open and all of its rest came.
static int awaiting_check() {
    return rx.phase == RX_AWAIT_FILE_CHECK || (rx.phase == RX_CHECKING && rx.remaining <= 0);
}

// The last byte is in: the sender's check decides, once an open check of a
// part has been settled.
static int last_byte_in() {
    if (rx.phase != RX_CHECKING) rx.phase = RX_AWAIT_FILE_CHECK;
    return 1;
}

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
    snprintf(rx.shown, sizeof rx.shown, "%s", shown);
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
    switch (file_kind_at(rx.dir, backup, &writable)) {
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
    switch (file_kind_at(rx.dir, rx.name, &writable)) {
        case KIND_NONE: return nullptr;
        case KIND_REGULAR: break;
        case KIND_DIRECTORY: return strerror(EISDIR);
        case KIND_LINK: return "Is a symbolic link";
        case KIND_OTHER: return "Not a regular file";
        default: return strerror(errno);
    }
    if (!writable) return strerror(EACCES);
    if (strlen(rx.name) + 1 > MAX_NAME_BYTES) return strerror(ENAMETOOLONG);
    char backup[MAX_NAME_BYTES + 2];
    snprintf(backup, sizeof backup, "%s~", rx.name);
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
    size_t len = strlen(rx.name);
    if (len <= room) return snprintf(rx.stem, sizeof rx.stem, ".%s%s", rx.name, PART_MARK);
    size_t keep = room - hash_room;
    while (keep > 0 && ((unsigned char)rx.name[keep] & 0xC0) == 0x80) keep--;
    return snprintf(rx.stem, sizeof rx.stem, ".%.*s~%016llx%s", (int)keep, rx.name,
                    (unsigned long long)name_hash(rx.name), PART_MARK);
}

// The stem, or while that is taken by another transfer or a leftover, the
// stem with "." and a random number added.
static int create_temp() {
    static std::minstd_rand numbers(std::random_device{}());
    make_stem();
    snprintf(rx.temp, sizeof rx.temp, "%s", rx.stem);
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (attempt > 0) snprintf(rx.temp, sizeof rx.temp, "%s.%lu", rx.stem, (unsigned long)numbers());
        int fd = file_create_at(rx.dir, rx.temp);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A new file of this offer is marked with its source, if it is large enough.
static int mark_new() {
    rx.marked = rx.kept.size >= MARK_MIN_BYTES && file_mark_source(rx.file, rx.kept.size, rx.kept.mtime_s, rx.kept.mtime_ns);
    return 1;
}

// A file that held something else is this offer's from now on: its mark says so, or it has none.
static int mark_again() {
    if (rx.kept.size >= MARK_MIN_BYTES) return mark_new();
    rx.marked = 0;
    return file_unmark(rx.file);
}

static int unmark() { return !rx.marked || file_unmark(rx.file); }

static int flush_buffer() {
    size_t n = rx.buffered;
    rx.buffered = 0;
    rx.piece = HASH_PIECE;
    if (rx.number > 0) hash_add(HASH_RECEIVE, rx.buffer, n);
    if (n > 0 && !file_write_all(rx.file, rx.buffer, n)) return 0;
    rx.unstarted += (int64_t)n;
    if (rx.number > 0 && rx.unstarted >= WRITEBACK_SPAN) {
        writeback_more(rx.file, rx.unstarted);
        rx.unstarted = 0;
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
        size_t take = rx.piece - rx.buffered;
        if (take > n) take = n;
        memcpy(rx.buffer + rx.buffered, data, take);
        rx.buffered += take;
        data += take;
        n -= take;
        if (rx.buffered == rx.piece && !flush_buffer()) return 0;
    }
    return 1;
}

// Closes the temporary file and removes it, if the name is still its own.
static int remove_temp() {
    rx.buffered = 0;
    rx.piece = HASH_PIECE;
    if (rx.file < 0) return 1;
    // Inside a folder under its temporary name, the file is left: the folder
    // never takes its name with it.
    if (rx.inside < 0 && file_same_at(rx.file, rx.dir, rx.temp)) file_unlink_at(rx.dir, rx.temp);
    file_close(rx.file);
    rx.file = -1;
    return 1;
}

static int close_dir() {
    if (rx.dir >= 0) file_close(rx.dir);
    rx.dir = -1;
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
    send_text(text_naming(MESSAGE_SHOWN_COLS, rx.shown, 1, "'%s' was not saved: %s", rx.failure).c_str());
    return 1;
}

// From here on the blocks are acknowledged and dropped.
static int refuse_file(const char* reason) {
    snprintf(rx.failure, sizeof rx.failure, "%s", reason);
    remove_temp();
    if (rx.quiet) return 1;
    status_naming(rx.shown, 1, "Cannot receive '%s': %s", rx.failure);
    if (rx.number > 0) batch_status_stands();
    companion_event(CE_REFUSED, "Cannot receive '%s': %s", rx.shown, rx.failure);
    return 1;
}

// Writing the file failed: of a batch, nothing after it could be stored
// either, and the whole batch stops.
// A part that carries its source's mark stays (a full disk, say): sent
// again once there is room, the file continues from it.
static int refuse_write() {
    int e = errno;
    int keep = rx.inside < 0 && rx.marked && rx.file >= 0;
    if (keep) {
        rx.buffered = 0;
        file_close(rx.file);
        rx.file = -1;
    }
    refuse_file(strerror(e));
    rx.write_failed = 1;
    if (keep && !rx.quiet)
        companion_event(0, "'%s': what arrived stays as '%s'; sent again, it continues", rx.shown, rx.temp);
    return 1;
}

// A file inside a folder under its temporary name: its bytes are out, it
// keeps the sender's time and bits, and it is closed.
static int store_inside() {
    if (!flush_buffer()) return refuse_write();
    if (rx.unstarted >= WRITEBACK_TAIL) writeback_more(rx.file, rx.unstarted);
    if (!unmark() || !file_keep_mode_time(rx.file, rx.kept.mode, rx.kept.mtime_s, rx.kept.mtime_ns)) {
        int e = errno;
        file_close(rx.file);
        rx.file = -1;
        return refuse_file(strerror(e));
    }
    int closed = file_close(rx.file);
    int e = errno;
    rx.file = -1;
    return closed ? 1 : refuse_file(strerror(e));
}

// Closes the temporary file and gives it the received name.
static int store_file() {
    if (rx.inside >= 0) return store_inside();
    if (!flush_buffer()) return refuse_write();
    // On the disk before it has its name, so that a power cut never leaves
    // a short file under a real name.
    // A header carries no bits: the file takes those a new file of the user's
    // would. Either way it was private until now.
    if ((rx.number == 0 && !file_give_mode(rx.file, 0666)) ||
        (rx.number > 0 && (!unmark() || !file_sync(rx.file) ||
                           !file_keep_mode_time(rx.file, rx.kept.mode, rx.kept.mtime_s, rx.kept.mtime_ns)))) {
        int e = errno;
        file_close(rx.file);
        rx.file = -1;
        file_unlink_at(rx.dir, rx.temp);
        return refuse_file(strerror(e));
    }
    if (!file_same_at(rx.file, rx.dir, rx.temp)) return refuse_file("its temporary file was removed");
    if (!file_close(rx.file)) {
        int e = errno;
        rx.file = -1;
        file_unlink_at(rx.dir, rx.temp);
        return refuse_file(strerror(e));
    }
    rx.file = -1;
    int existing;
    const char* refusal = target_refusal(&existing);
    if (refusal) {
        file_unlink_at(rx.dir, rx.temp);
        return refuse_file(refusal);
    }
    char backup[MAX_NAME_BYTES + 2];
    snprintf(backup, sizeof backup, "%s~", rx.name);
    // The older backup goes only if it is still what was judged removable,
    // and the old file takes its name only while nothing else has.
    if (existing && (!file_remove_writable_at(rx.dir, backup) || !file_rename_new_at(rx.dir, rx.name, backup))) {
        int e = errno;
        file_unlink_at(rx.dir, rx.temp);
        return refuse_file(strerror(e));
    }
    // Never replaces: whatever took the name since it was looked at stays.
    if (!file_rename_new_at(rx.dir, rx.temp, rx.name)) {
        int e = errno;
        if (existing) file_rename_new_at(rx.dir, backup, rx.name);
        file_unlink_at(rx.dir, rx.temp);
        return refuse_file(strerror(e));
    }
    rx.replaced = existing;
    file_remove_leftovers(rx.dir, rx.stem);  // what interrupted transfers of this name left
    return 1;
}

// The last byte is in (or the file was refused and its last block dropped).
static int finish_file() {
    rx.phase = RX_IDLE;
    close_dir();
    companion_done(MOVE_IN, rx.failure[0] ? "" : nullptr);
    if (rx.number > 0) {
        batch_file_done(rx.number, rx.failure[0] ? rx.failure : nullptr);
        if (!rx.failure[0] && rx.replaced) {
            status_notice(rx.shown, 2, "'%s' replaced; the old file is '%s~'");
            batch_status_stands();
        }
        return 1;
    }
    if (rx.failure[0]) return tell_not_saved();
    show_status(nullptr);
    scan_directory();
    draw_screen();
    if (rx.replaced) status_notice(rx.shown, 2, "'%s' replaced; the old file is '%s~'");
    return 1;
}

static int close_check_fd() {
    if (rx.check_fd >= 0 && rx.check_fd != rx.file) file_close(rx.check_fd);
    rx.check_fd = -1;
    return 1;
}

// When the run ends, an unfinished file keeps what it received under its
// temporary name; when a new header comes, the sender has given it up and
// it is removed.
static int drop_unfinished(int remove) {
    // A whole file here was being checked: the temporary file opened beside
    // it holds nothing of it, and goes.
    if (rx.phase == RX_CHECKING && rx.checked_blocks == 0 && rx.inside < 0) remove = 1;
    if (rx.ack_owed) link_send(peer_station, build_ack(msg_area));
    rx.ack_owed = rx.part = rx.theirs_in = rx.checked = 0;
    check_end(CHECK_IN);
    close_check_fd();
    if (rx.phase != RX_IDLE) companion_done(MOVE_IN, "not received completely");
    if (remove) remove_temp();
    if (rx.file >= 0) flush_buffer();
    if (rx.file >= 0) file_close(rx.file);
    rx.file = -1;
    rx.phase = RX_IDLE;
    rx.inside = -1;
    return close_dir();
}

int start_receive() {
    receive_release_ack();
    drop_unfinished(1);
    rx.failure[0] = 0;
    rx.replaced = 0;
    rx.number = 0;
    rx.quiet = 0;
    // A header too short to hold a size and a name is refused as a nameless, empty file.
    rx.remaining = msg_length > OFF_NAME ? get32(msg_area + OFF_SIZE) : 0;
    rx.expected = 0;
    rx.buffered = 0;
    rx.piece = HASH_PIECE;
    rx.phase = RX_BLOCKS;
    char sent[MSG_AREA_SIZE];
    int whole = msg_string(msg_area, msg_length, OFF_NAME, sent, sizeof sent);
    int allowed = base_name(sent, rx.name);
    make_shown_name(rx.name);
    // A directory shown that has gone is left for the nearest one above, and
    // the list is reread once the file has begun there, so that it shows the
    // directory the file arrives in, with the file.
    int moved = dir_leave_removed();
    rx.dir = dir_open_current();
    int existing;
    const char* refusal = !whole || !allowed ? "name not allowed" : name_refusal(rx.name);
    if (!refusal && rx.dir < 0) refusal = strerror(errno);
    if (!refusal) refusal = target_refusal(&existing);
    if (!refusal) {
        rx.file = create_temp();
        if (rx.file < 0) refusal = strerror(errno);
    }
    if (moved) {
        scan_directory();
        draw_screen();
    }
    status_naming(rx.shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx.remaining);
    companion_start(MOVE_IN, rx.shown, rx.remaining);
    if (refusal) refuse_file(refusal);
    if (rx.remaining > 0) return 1;
    if (rx.file >= 0) store_file();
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
    if (rx.phase == RX_DROPPING && msg_length >= OFF_DATA && get32(msg_area + OFF_SIZE) != 0) {
        link_send(peer_station, build_ack(msg_area));
        return 1;
    }
    if (rx.phase == RX_DROPPING) rx.phase = RX_BLOCKS;
    // A whole file's blocks wait for the word that the check settles.
    int waiting = rx.phase == RX_CHECKING && rx.checked_blocks == 0;
    int32_t n = rx.phase != RX_IDLE && !waiting && !awaiting_check() ? block_count(msg_area, msg_length, rx.expected) : 0;
    if (n == 0) return out_of_sync();
    if (rx.file >= 0 && rx.dir >= 0 && dir_removed_lately(rx.dir)) {
        leave_removed_directory();
        refuse_file("its directory was removed");
    }
    if (rx.file >= 0 && !buffer_block(msg_area + OFF_DATA, (size_t)n)) refuse_write();
    rx.remaining -= n;
    companion_left(MOVE_IN, rx.remaining);
    if (rx.number > 0) batch_block_in(n);
    if (rx.remaining <= 0 && rx.number > 0) {
        // The file of a batch is complete once its check says so.
        if (rx.file >= 0 && !flush_buffer()) refuse_write();
        // A file refused stores nothing for its check to decide: its last
        // block is answered at once, so that a sender that waits for every
        // answer (vantor --stop-and-wait) is never left waiting for it.
        last_byte_in();
        rx.ack_owed = rx.file >= 0;
    }
    if (rx.remaining <= 0 && rx.file >= 0 && rx.number == 0) store_file();
    if (!rx.ack_owed) link_send(peer_station, build_ack(msg_area));
    // A file of a batch refused part way: the sender hears it at once.
    if (rx.number > 0 && rx.failure[0] && !rx.quiet && rx.take_told) {
        rx.take_told = 0;
        if (rx.inside < 0) tell_not_saved();
        // A file sent on its own keeps the single file's rules: only it is refused.
        batch_file_refused(rx.number, rx.failure, rx.write_failed && batch_of_many());
    }
    rx.expected += 1;
    if (rx.expected % 10 == 0 && !rx.failure[0]) show_progress(rx.remaining);
    if (rx.remaining > 0 || awaiting_check()) return 1;
    return finish_file();
}

int receive_release_ack() {
    if (!rx.ack_held) return 0;
    rx.ack_held = 0;
    link_send(peer_station, build_ack(msg_area));
    return 1;
}

int receive_end() {
    rx.ack_held = 0;
    drop_unfinished(0);
    return batch_receive_end();
}

// Shown while a range on disk is hashed, never silently.
static int checking_status(int64_t done, int64_t all) {
    return status_naming(rx.shown, 1, "Checking '%s': %lld of %lld MB", (long long)(done >> 20),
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
    int64_t whole = (length < rx.kept.size ? length : rx.kept.size) / BLOCK_SIZE;
    rx.part = 1;
    if (whole == 0) return file_cut(rx.file, 0);
    rx.checked_blocks = (int32_t)whole;
    rx.checked_bytes = whole * BLOCK_SIZE;
    rx.phase = RX_CHECKING;
    return 1;
}

// The offered name holds a whole file of the same size and time: it is
// hashed whole, once the answer went, for the sender to compare; a new copy
// is written only if the sender says it differs. `fd` is kept open for that.
static int check_whole(int fd, const FileInfo& info) {
    if (info.kind != KIND_REGULAR || info.size != rx.kept.size || info.size <= 0 || info.mtime_s != rx.kept.mtime_s ||
        info.mtime_ns != rx.kept.mtime_ns)
        return 0;
    rx.check_fd = fd;
    rx.checked_blocks = 0;
    rx.checked_bytes = info.size;
    rx.phase = RX_CHECKING;
    return 1;
}

// After a check's answer went: the bytes it named are hashed, a step each
// turn of the main loop (receive_check_tick), while the sender hashes the
// same range of its own file and sends that hash. A part's rest comes
// meanwhile: it is written from the part's whole blocks on (nothing of the
// part is cut), its stream's hash covering the bytes from there.
int receive_check_begin() {
    if (rx.phase != RX_CHECKING) return 0;
    rx.theirs_in = rx.mine_read = 0;
    if (rx.checked_blocks == 0) {
        companion_start(MOVE_IN, rx.shown, rx.checked_bytes);
        checking_progress(0, rx.checked_bytes);
        return check_begin(CHECK_IN, rx.check_fd, rx.checked_bytes, HASH_CHECK_IN);
    }
    int64_t at = rx.checked_bytes;
    if (!file_read_from(rx.file, at)) {
        // The part stays as it is: closed before the refusal, which would remove it.
        int e = errno;
        file_close(rx.file);
        rx.file = -1;
        rx.phase = RX_BLOCKS;
        return refuse_file(strerror(e));
    }
    rx.piece = HASH_PIECE - (size_t)(at % HASH_PIECE);
    rx.expected = rx.checked_blocks;
    rx.remaining = rx.kept.size - at;
    hash_reset(HASH_RECEIVE);
    status_naming(rx.shown, 1, "Resuming '%s' from byte %lld", (long long)at);
    batch_status_stands();
    companion_event(0, "Resuming '%s' from byte %lld of %lld", rx.shown, (long long)at, (long long)rx.kept.size);
    companion_start(MOVE_IN, rx.shown, rx.kept.size);
    companion_left(MOVE_IN, rx.remaining);
    // All of the rest may be here already: the check open, its word decides first.
    return check_begin_beside(CHECK_IN, rx.file, rx.checked_bytes, HASH_CHECK_IN);
}

static int settle_check();

// The check's next step. Once this side's range is read and the sender's
// hash is here, the check is settled.
int receive_check_tick() {
    if (!check_going(CHECK_IN)) return 0;
    int part = rx.checked_blocks > 0;
    // A part's range is only looked at while the rest arrives; waited for,
    // and shown, once all of the rest is in.
    int waiting = !part || rx.remaining <= 0;
    int how = check_step(CHECK_IN, waiting ? check_step_ms : 0);
    if (part && waiting) checking_status(check_done_bytes(CHECK_IN), rx.checked_bytes);
    if (!part) checking_progress(check_done_bytes(CHECK_IN), rx.checked_bytes);
    if (how == CHECK_GOING) return 1;
    rx.mine_read = how == CHECK_READ;
    if (rx.mine_read) hash_now(HASH_CHECK_IN, rx.mine);
    if (!part) {
        companion_done(MOVE_IN, "");
        companion_start(MOVE_IN, rx.shown, rx.kept.size);
        close_check_fd();
        status_naming(rx.shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx.kept.size);
    }
    return rx.theirs_in ? settle_check() : 1;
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
    rx.file = !checks_with_peer() ? -1
                                  : file_find_part(rx.dir, rx.stem, rx.kept.size, rx.kept.mtime_s, rx.kept.mtime_ns,
                                                   rx.temp, sizeof rx.temp, &foreign);
    rx.marked = rx.file >= 0;
    // Another user's file (in a directory others may write) is never written
    // nor removed: the copy goes under another temporary name.
    if (foreign.size() == 1)
        companion_event(0, "'%s' is not this station's own: left as it is", foreign[0].c_str());
    else if (foreign.size() > 1)
        companion_event(0, "'%s' and %d more are not this station's own: left as they are", foreign[0].c_str(),
                        (int)foreign.size() - 1);
    int64_t length = 0;
    if (rx.file >= 0 && file_size_fd(rx.file, &length) && check_part(length) && rx.phase == RX_CHECKING) return nullptr;
    if (rx.file < 0) {
        rx.file = create_temp();
        if (rx.file < 0) return strerror(errno);
        mark_new();
    }
    if (!checks_with_peer()) return nullptr;
    int old = file_open_beneath(rx.dir, rx.name, O_RDONLY | O_NONBLOCK, 0);
    FileInfo info;
    if (old >= 0 && !(file_info_fd(old, &info) && check_whole(old, info))) file_close(old);
    return nullptr;
}

// Inside a folder under its temporary name: a new file, or when the folder
// is an unfinished copy, what an earlier copy left at that path (the folder
// is this station's own, so what does not match is written again).
static const char* open_inside(int inside, const char* path) {
    rx.file = file_open_beneath(inside, path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (rx.file >= 0) {
        mark_new();
        return nullptr;
    }
    if (errno == EEXIST) rx.file = file_open_beneath(inside, path, O_RDWR | O_NONBLOCK, 0);
    if (rx.file < 0) return errno == ELOOP ? "a symbolic link is on its way" : strerror(errno);
    FileInfo info;
    if (!file_info_fd(rx.file, &info) || info.kind != KIND_REGULAR) return "not a regular file is in its place";
    if (!file_own_fd(rx.file)) return "what is in its place is not this station's own";
    rx.marked = file_has_mark(rx.file);
    int checks = checks_with_peer();
    if (checks && rx.marked && file_marked_source(rx.file, rx.kept.size, rx.kept.mtime_s, rx.kept.mtime_ns))
        return check_part(info.size) ? nullptr : strerror(errno);
    if (checks && !rx.marked && check_whole(rx.file, info)) return nullptr;
    if (!file_cut(rx.file, 0) || !mark_again()) return strerror(errno);
    return nullptr;
}

const char* receive_offered_file(const Offer* offer, int inside, const char* path, const char* refusal) {
    drop_unfinished(0);
    rx.failure[0] = 0;
    rx.write_failed = 0;
    rx.replaced = 0;
    rx.number = offer->number;
    rx.kept = *offer;
    rx.quiet = refusal != nullptr && refusal[0] == 0;
    rx.take_told = 0;
    rx.remaining = offer->size;
    rx.expected = 0;
    rx.phase = RX_BLOCKS;
    rx.inside = inside;
    rx.checked_blocks = 0;
    rx.checked_bytes = 0;
    rx.marked = 0;
    rx.unstarted = 0;
    rx.buffered = 0;
    rx.piece = HASH_PIECE;
    hash_reset(HASH_RECEIVE);
    make_shown_name(offer->path);
    if (inside >= 0) {
        snprintf(rx.path, sizeof rx.path, "%s", path);
        snprintf(rx.name, sizeof rx.name, "%s", strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
    } else {
        snprintf(rx.name, sizeof rx.name, "%.*s", (int)MAX_NAME_BYTES, offer->path);
        if (!refusal) {
            int moved = dir_leave_removed();
            rx.dir = dir_open_current();
            if (moved) {
                scan_directory();
                draw_screen();
            }
        }
    }
    int existing;
    if (!refusal && inside < 0 && rx.dir < 0) refusal = strerror(errno);
    if (!refusal && inside < 0) refusal = target_refusal(&existing);
    if (!refusal && inside < 0) refusal = open_at_top();
    if (!refusal && inside >= 0) refusal = open_inside(inside, path);
    if (!rx.quiet) {
        status_naming(rx.shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx.remaining);
        companion_start(MOVE_IN, rx.shown, rx.remaining);
        if (batch_of_many()) companion_one_of_many(MOVE_IN);
    }
    if (refusal) refuse_file(refusal);
    if (rx.failure[0] && !rx.quiet && inside < 0) tell_not_saved();
    // The answer goes with what is known now; a later refusal is a second one.
    static char why[sizeof rx.failure];
    snprintf(why, sizeof why, "%s", rx.failure);
    rx.take_told = !why[0];
    // An empty file is complete at once, once its check says so.
    if (rx.remaining <= 0 && !why[0]) last_byte_in();
    if (rx.remaining <= 0 && why[0]) finish_file();
    return why[0] ? why : nullptr;
}

int receive_check_due(int32_t* from_block, int64_t* held) {
    if (rx.phase != RX_CHECKING) return 0;
    *from_block = rx.checked_blocks;
    *held = rx.checked_bytes;
    return 1;
}

// A sender's word that does not fit the check that went ends the file; what
// is here of it stays as it was.
static int resume_unfit() {
    check_end(CHECK_IN);
    close_check_fd();
    rx.theirs_in = rx.checked = 0;
    rx.phase = RX_BLOCKS;
    if (rx.file >= 0 && (rx.part || rx.inside >= 0)) {
        file_close(rx.file);
        rx.file = -1;
    }
    refuse_file("the sender's word does not fit the check");
    // The refusal before the answer of a last block that waited.
    batch_file_refused(rx.number, rx.failure, 0);
    rx.take_told = 0;
    if (rx.ack_owed) link_send(peer_station, build_ack(msg_area));
    rx.ack_owed = 0;
    return finish_file();
}

// The file here is the one offered: the new copy goes, the file stays.
static int skip_same() {
    if (rx.inside < 0) remove_temp();
    if (rx.file >= 0) file_close(rx.file);
    rx.file = -1;
    close_check_fd();
    rx.remaining = 0;
    status_notice(rx.shown, 1, "'%s' is already here and the same: skipped");
    batch_status_stands();
    rx.phase = RX_IDLE;
    close_dir();
    companion_event(0, "'%s' is already here and the same: skipped", rx.shown);
    return batch_file_done(rx.number, nullptr);
}

// What is here differs: the file comes whole. A part is written again from
// its start, and what came of its rest counts for nothing (what of it is
// still on its way is dropped); a whole file here is replaced as any other
// would be, the old one kept as NAME~.
static int take_whole(int part) {
    check_end(CHECK_IN);
    close_check_fd();
    if (rx.ack_owed) link_send(peer_station, build_ack(msg_area));
    rx.ack_owed = 0;
    rx.phase = part ? RX_DROPPING : RX_BLOCKS;
    rx.buffered = 0;
    rx.piece = HASH_PIECE;
    rx.unstarted = 0;
    if (part) {
        batch_block_in(rx.remaining - (rx.kept.size - rx.checked_bytes));
        companion_start(MOVE_IN, rx.shown, rx.kept.size);
    }
    rx.expected = 0;
    rx.remaining = rx.kept.size;
    hash_reset(HASH_RECEIVE);
    if ((part || rx.inside >= 0) && !file_cut(rx.file, 0)) return refuse_file(strerror(errno));
    if (!part && rx.inside >= 0) mark_again();
    if (part) companion_event(0, "'%s': the part here differs; it comes whole", rx.shown);
    return 1;
}

// Both hashes of the range are here: this side's word. Only a range read
// whole here and equal to the sender's hash is kept or skipped.
static int settle_check() {
    int same = rx.mine_read && memcmp(rx.mine, rx.theirs, HASH_BYTES) == 0;
    int part = rx.checked_blocks > 0;
    rx.checked = 1;
    // Continued, the file goes on as it was: its last byte may be in already.
    rx.phase = rx.remaining <= 0 ? RX_AWAIT_FILE_CHECK : RX_BLOCKS;
    int how = !same ? RESUME_WHOLE : part ? RESUME_FROM : RESUME_SKIP;
    link_send(peer_station, build_resume(msg_area, rx.number, how, how == RESUME_FROM ? rx.checked_blocks : 0));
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
    int ours = rx.phase != RX_IDLE && (rx.phase == RX_CHECKING || rx.checked) && (number == rx.number || !batch_send_file_under_way(number));
    if (!ours) return batch_send_part_hash();
    if (rx.phase != RX_CHECKING || rx.theirs_in || number != rx.number || held != rx.checked_bytes)
        return resume_unfit();
    memcpy(rx.theirs, theirs, HASH_BYTES);
    rx.theirs_in = 1;
    return check_going(CHECK_IN) ? 1 : settle_check();
}

// A MSG_RESUME that reached the receiving half: the word is this side's to
// give, so one from the sender, for a file under a check, ends that file.
int receive_resume() {
    int32_t number = 0, from = 0;
    int how = 0;
    if (!read_resume(msg_area, msg_length, &number, &how, &from)) return 1;
    if (rx.phase == RX_IDLE || number != rx.number || (rx.phase != RX_CHECKING && !rx.checked)) return 1;
    return resume_unfit();
}
static int answer_last_block();

int receive_file_check() {
    FileCheck c;
    if (!read_file_check(msg_area, msg_length, &c) || rx.phase == RX_IDLE || c.number != rx.number) return 1;
    // The sender sends its check only once this side's word reached it, and
    // after the last block that followed: before the word, or while what
    // came of a part's rest is still dropped, it does not fit.
    if (rx.phase == RX_CHECKING || rx.phase == RX_DROPPING) return resume_unfit();
    if (rx.phase != RX_AWAIT_FILE_CHECK) return 1;
    rx.phase = RX_BLOCKS;
    rx.checked = 0;
    if (rx.file >= 0) {
        uint8_t mine[HASH_BYTES];
        hash_now(HASH_RECEIVE, mine);
        const char* why = nullptr;
        if (c.size != rx.kept.size || c.mtime_s != rx.kept.mtime_s || c.mtime_ns != rx.kept.mtime_ns)
            why = CHECK_CHANGED;
        else if (memcmp(mine, c.hash, HASH_BYTES) != 0)
            why = CHECK_FAILED;
        // A part longer than the file (its mark says otherwise) keeps nothing past the file's end.
        else if (rx.checked_blocks > 0 && !file_cut(rx.file, rx.kept.size))
            why = strerror(errno);
        // Inside the folder the file is this station's own: it is emptied.
        if (why && rx.inside >= 0) file_cut(rx.file, 0);
        if (why) refuse_file(why);
        else store_file();
    }
    return answer_last_block();
}

// The file's last block waited for its check: a refusal goes before the
// block's answer, which may be the last the sender waits for.
static int answer_last_block() {
    if (rx.failure[0] && !rx.quiet && rx.take_told) {
        rx.take_told = 0;
        if (rx.inside < 0) tell_not_saved();
        batch_file_refused(rx.number, rx.failure, rx.write_failed && batch_of_many());
    }
    if (rx.ack_owed && rx.inside >= 0 && !(peer_speaks & SPEAKS_BATCH_DONE)) rx.ack_held = 1;
    else if (rx.ack_owed) link_send(peer_station, build_ack(msg_area));
    rx.ack_owed = 0;
    return finish_file();
}

// The sender withdrew the file: once its last byte is in, the sender's
// reason stands for its check (the file is refused as a check refuses it);
// before, the file ends here as one the sender gives up, kept under its
// temporary name, and the reason is said as the sender says it.
int receive_withdrawn(int32_t number, const char* reason) {
    if (rx.phase == RX_IDLE || rx.number <= 0 || number != rx.number) return 0;
    if (awaiting_check()) {
        check_end(CHECK_IN);
        close_check_fd();
        rx.theirs_in = rx.checked = 0;
        rx.phase = RX_BLOCKS;
        if (rx.file >= 0) {
            if (rx.inside >= 0) file_cut(rx.file, 0);
            refuse_file(reason);
        }
        return answer_last_block();
    }
    batch_file_done(rx.number, reason);
    int refused = rx.failure[0] != 0;  // the field and the history already say why
    companion_done(MOVE_IN, refused ? "" : "not received completely");
    drop_unfinished(0);
    if (refused) return 1;
    status_naming(rx.shown, 1, "'%s' not received completely: %s", reason);
    batch_status_stands();
    companion_event(CE_REFUSED, "'%s' not received completely: %s", rx.shown, reason);
    return 1;
}

int receive_stop_file() {
    if (rx.phase == RX_IDLE) return 0;
    // A check under way ends; what it read is left as it was, and the
    // temporary file opened beside a whole file being checked goes.
    check_end(CHECK_IN);
    close_check_fd();
    if (rx.phase == RX_CHECKING && rx.checked_blocks == 0 && rx.inside < 0) remove_temp();
    // What is still to come of it is dropped; a last byte in still awaits its check.
    if (rx.phase == RX_CHECKING || rx.phase == RX_DROPPING) rx.phase = awaiting_check() ? RX_AWAIT_FILE_CHECK : RX_BLOCKS;
    rx.theirs_in = rx.checked = 0;
    if (rx.file >= 0) {
        flush_buffer();
        file_close(rx.file);
        rx.file = -1;
    }
    companion_done(MOVE_IN, "not received completely");
    snprintf(rx.failure, sizeof rx.failure, "the batch was stopped");
    rx.quiet = 1;
    return 1;
}

int receive_cut_short() {
    if (rx.phase == RX_IDLE) return 0;
    return drop_unfinished(0);
}

// The sender stopped the file it was sending (it shrank, or could not be
// read) and said so: the transfer ends here, the file is not completed, and
// what arrived stays under its temporary name. The sender knows; no note
// goes back. Blocks after it would be out of order, and none come.
int receive_given_up() {
    if (rx.phase == RX_IDLE || !msg_is_given_up(msg_area, msg_length, rx.number > 0 ? rx.shown : rx.name)) return 0;
    if (rx.number > 0) batch_file_done(rx.number, "stopped by its sender");
    static const char why[] = "not received completely: the sender stopped it";
    int refused = rx.failure[0] != 0;  // the field and the history already say why
    companion_done(MOVE_IN, refused ? "" : why);
    drop_unfinished(0);
    if (!refused) status_naming(rx.shown, 1, "'%s' %s", why);
    if (rx.number > 0) batch_status_stands();
    return 1;
}

}  // namespace korvel

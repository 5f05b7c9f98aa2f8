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
// written to the file in few large writes, each whole piece by the thread
// that writes behind the station (write_behind.h) while the station goes on
// with the next blocks; before the file is checked, synced, cut, closed or
// renamed, every piece handed over is written, and a write that fails
// refuses the file (at the next block, or there).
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
// its own name beneath the folder and never replaces anything. A file of a
// folder that is already here and updated in place keeps the rules of the
// top in its own folder there (opened beneath the updated one, never through
// a link): its temporary name beside it, the check of a file of the same
// size and time, the old one kept as NAME~; what it did is counted in the
// batch's line, not said as a notice of its own. It keeps the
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
// into the same place is answered with how much of it is here (a check).
// Nothing is answered about any other file: only the name offered, beneath
// the directory or folder it arrives in, and only a part of the size and
// time offered.
//
// This file owns where a file lands: its temporary name (the one maker of
// ".NAME.korvel-part" names, for folders too), the part, the rename, the
// acknowledgements, and the record of the file under way (RxFile rx,
// receive.h) with its phase. The check of a file some of which is here,
// both its halves, is in resume.cpp, which tells this file what the check
// decided (the part continues, the file comes whole, or it is skipped);
// batch_receive.cpp answers the offers and keeps the folders (a folder is
// renamed into place there). Its exports are receive_* (start_receive,
// receive_block and rx_file, rx_remaining, rx_expected keep their names).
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
#include "protocol/batch_receive.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "protocol/receive.h"
#include "protocol/resume.h"
#include "protocol/send.h"
#include "protocol/squeeze.h"
#include "screen/companion.h"
#include "screen/outcome.h"
#include "screen/screen.h"

namespace korvel {

RxFile rx;
int& rx_file = rx.file;
int64_t& rx_remaining = rx.remaining;
int32_t& rx_expected = rx.expected;

// Every write handed to the thread that writes behind the station is done:
// whatever comes next may sync, cut, close or rename the file. 1 when all of
// them succeeded, else 0 with errno saying why.
// Only pieces of the file under way are waited for: the small files of a
// folder handed over whole (last_behind) are written while later ones arrive,
// and their failure is asked apart (behind_last_failure).
static int pieces_behind;  // a piece of the file under way was handed over since the last settle
static int writes_done() {
    if (!pieces_behind) return 1;
    pieces_behind = 0;
    return behind_settle();
}

int receive_reset() {
    receive_settle_all();
    resume_in_end();
    if (rx.file >= 0) file_close(rx.file);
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
    switch (paths_check_name(name)) {
        case PATH_OK: return nullptr;
        case PATH_HIDDEN_PART: return "name starts with a dot";
        case PATH_CONTROL_BYTE: return "name holds a control character";
        case PATH_C1_BYTE: return "name holds a C1 control character";
        default: return "name not allowed";
    }
}

// What a failed call that refuses a file says of it: the disk failed it
// (no space, an I/O error), or something is in the way of its name.
int receive_errno_kind(int e) {
    switch (e) {
        case ENOSPC: case EDQUOT: case EIO: case EFBIG: case EROFS: return REFUSE_DISK;
        case EEXIST: case EISDIR: case ELOOP: return REFUSE_TAKEN;
        case ENAMETOOLONG: return REFUSE_NAME;
        default: return REFUSE_OTHER;
    }
}

// The failed call's text, its kind in `kind`.
static const char* errno_refusal(int* kind) {
    *kind = receive_errno_kind(errno);
    return strerror(errno);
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
// What is there and may not give way takes the name (`kind`).
static const char* target_refusal(int* existing, int* kind) {
    int writable;
    *existing = 0;
    *kind = REFUSE_TAKEN;
    switch (file_kind_at(rx.dir, rx.name, &writable)) {
        case KIND_NONE: return nullptr;
        case KIND_REGULAR: break;
        case KIND_DIRECTORY: return strerror(EISDIR);
        case KIND_LINK: return "Is a symbolic link";
        case KIND_OTHER: return "Not a regular file";
        default: return errno_refusal(kind);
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

int receive_part_stem(const char* name, char* out, size_t size) {
    const size_t number_room = 11;  // "." and the up to 10 digits of a number
    const size_t hash_room = 17;    // "~" and 16 hex digits
    size_t room = MAX_NAME_BYTES - 1 - (sizeof PART_MARK - 1) - number_room;
    size_t len = strlen(name);
    if (len <= room) return snprintf(out, size, ".%s%s", name, PART_MARK);
    size_t keep = room - hash_room;
    while (keep > 0 && ((unsigned char)name[keep] & 0xC0) == 0x80) keep--;
    return snprintf(out, size, ".%.*s~%016llx%s", (int)keep, name, (unsigned long long)name_hash(name), PART_MARK);
}

int receive_part_temp_name(const char* stem, int attempt, char* out, size_t size) {
    static std::minstd_rand numbers(std::random_device{}());
    if (attempt == 0) return snprintf(out, size, "%s", stem);
    return snprintf(out, size, "%s.%lu", stem, (unsigned long)numbers());
}

static int make_stem() { return receive_part_stem(rx.name, rx.stem, sizeof rx.stem); }

// The stem, or while that is taken by another transfer or a leftover, a
// numbered name.
static int create_temp() {
    make_stem();
    for (int attempt = 0; attempt < 1000; attempt++) {
        receive_part_temp_name(rx.stem, attempt, rx.temp, sizeof rx.temp);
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

// What was written of the file since the disk was last asked to take it:
// past WRITEBACK_SPAN, the span (to hand to the thread that syncs beside the
// station), else 0.
static int64_t written(size_t n) {
    rx.unstarted += (int64_t)n;
    if (rx.number == 0 || rx.unstarted < WRITEBACK_SPAN) return 0;
    int64_t span = rx.unstarted;
    rx.unstarted = 0;
    return span;
}

static int hash_received(const void* data, size_t n) { return hash_add(HASH_RECEIVE, data, n); }

// The blocks gathered so far are written: the pieces handed over before
// them are done, and what is left of the buffer is written here, so that a
// small file costs no hand-over. The file is whole on disk as far as it came.
static int flush_buffer() {
    size_t n = rx.buffered;
    uint8_t* data = rx.buffer;
    rx.buffered = 0;
    rx.piece = RX_PIECE;
    rx.buffer = nullptr;
    if (!writes_done()) return 0;
    if (n == 0) return 1;
    if (rx.number > 0) hash_add(HASH_RECEIVE, data, n);
    if (!file_write_all(rx.file, data, n)) return 0;
    int64_t span = written(n);
    if (span > 0) writeback_more(rx.file, span);
    return 1;
}

// A whole piece goes to the thread that writes behind the station (hashed
// there just before it is written), and the station goes on with the next
// blocks meanwhile. 0 with errno when a write handed over before failed.
static int hand_over_piece() {
    size_t n = rx.buffered;
    rx.buffered = 0;
    rx.piece = RX_PIECE;
    rx.buffer = nullptr;
    pieces_behind = 1;
    return behind_write(rx.file, n, rx.number > 0 ? hash_received : nullptr, written(n));
}

int receive_settle_all() {
    pieces_behind = 0;
    return behind_settle();
}

// A write behind the station failed: of the file under way, or of a small
// file of the folder handed over whole before it (the batch then stops, as
// on any failed write of a batch). 0 with errno set then.
static int writes_fine() {
    int e = behind_last_failure();
    if (e == 0) return behind_failed();
    errno = e;
    return 0;
}

// The file gets whole pieces of RX_PIECE at multiples of RX_PIECE: a block
// that crosses a piece's end is split, so that no write starts or ends
// inside a page, which would have the system zero or read that page's other
// part. A copy that resumes inside a piece first writes up to its end:
// written across the pieces, the rest would have the system take its pages
// one at a time (a fifth more of the receiver's time) instead of a piece at once.
static int buffer_block(const uint8_t* data, size_t n) {
    while (n > 0) {
        if (!rx.buffer) rx.buffer = behind_buffer();
        size_t take = rx.piece - rx.buffered;
        if (take > n) take = n;
        memcpy(rx.buffer + rx.buffered, data, take);
        rx.buffered += take;
        data += take;
        n -= take;
        if (rx.buffered == rx.piece && !hand_over_piece()) return 0;
    }
    return 1;
}

// The file under way is closed, if it is open.
static int close_file() {
    writes_done();  // never closed while a write of it is queued
    if (rx.file >= 0) file_close(rx.file);
    rx.file = -1;
    return 1;
}

// Closes the temporary file and removes it, if the name is still its own.
static int remove_temp() {
    writes_done();
    rx.buffered = 0;
    rx.piece = RX_PIECE;
    rx.buffer = nullptr;
    if (rx.file < 0) return 1;
    // Inside a folder under its temporary name, the file is left: the folder
    // never takes its name with it.
    if (rx.inside < 0 && file_same_at(rx.file, rx.dir, rx.temp)) file_unlink_at(rx.dir, rx.temp);
    return close_file();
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

// The sender's message line says why a file at the top was not saved; of
// a folder updated, its refusal is the answer to its offer alone.
static int tell_not_saved() {
    if (rx.update) return 1;
    send_text(text_naming(MESSAGE_SHOWN_COLS, rx.shown, 1, "'%s' was not saved: %s", rx.failure).c_str());
    return 1;
}

// From here on the blocks are acknowledged and dropped. `kind` (REFUSE_*)
// goes to the sender with the reason.
int receive_refuse(int kind, const char* reason) {
    snprintf(rx.failure, sizeof rx.failure, "%s", reason);
    rx.failure_kind = kind;
    remove_temp();
    if (rx.quiet) return 1;
    status_said(CE_REFUSED, rx.shown, "Cannot receive '%s': %s", rx.failure);
    if (rx.number > 0) batch_receive_status_stands();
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
        writes_done();
        rx.buffered = 0;
        rx.buffer = nullptr;
        close_file();
    }
    receive_refuse(REFUSE_DISK, strerror(e));
    rx.write_failed = 1;
    if (keep && !rx.quiet)
        companion_event(0, "'%s': what arrived stays as '%s'; sent again, it continues", rx.shown, rx.temp);
    return 1;
}

// A call on the file failed: it is closed (its temporary name removed when
// `unlink`) and refused with that call's error.
static int refuse_failed_call(int unlink) {
    int e = errno;
    close_file();
    if (unlink) file_unlink_at(rx.dir, rx.temp);
    return receive_refuse(REFUSE_DISK, strerror(e));
}

// A file inside a folder under its temporary name: its bytes are out, it
// keeps the sender's time and bits, and it is closed.
static int store_inside() {
    if (rx.last_behind) {
        // Its bytes, time and close go to the writer's thread; the folder's
        // end settles the thread before its sync (finish_top).
        rx.stored.size = rx.kept.size;
        rx.stored.mtime_s = rx.kept.mtime_s;
        rx.stored.mtime_ns = rx.kept.mtime_ns;
        int fd = rx.file;
        size_t n = rx.buffered;
        rx.file = -1;
        rx.buffered = 0;
        rx.buffer = nullptr;
        rx.piece = RX_PIECE;
        return behind_write_last(fd, n, rx.kept.mtime_s, rx.kept.mtime_ns);
    }
    if (!flush_buffer()) return refuse_write();
    if (rx.unstarted >= WRITEBACK_TAIL) writeback_more(rx.file, rx.unstarted);
    int kept = rx.moded ? file_keep_time(rx.file, rx.kept.mtime_s, rx.kept.mtime_ns)
                        : file_keep_mode_time(rx.file, rx.kept.mode, rx.kept.mtime_s, rx.kept.mtime_ns);
    if (!unmark() || !kept) return refuse_failed_call(0);
    // The folder's check at its end compares each file with this record.
    if (!file_id_fd(rx.file, &rx.stored)) return refuse_failed_call(0);
    int closed = file_close(rx.file);
    rx.file = -1;  // errno stays that of the close
    return closed ? 1 : refuse_failed_call(0);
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
                           !file_keep_mode_time(rx.file, rx.kept.mode, rx.kept.mtime_s, rx.kept.mtime_ns))))
        return refuse_failed_call(1);
    if (!file_same_at(rx.file, rx.dir, rx.temp)) return receive_refuse(REFUSE_OTHER, "its temporary file was removed");
    int closed = file_close(rx.file);
    rx.file = -1;  // errno stays that of the close
    if (!closed) return refuse_failed_call(1);
    int existing, kind;
    const char* refusal = target_refusal(&existing, &kind);
    if (refusal) {
        file_unlink_at(rx.dir, rx.temp);
        return receive_refuse(kind, refusal);
    }
    char backup[MAX_NAME_BYTES + 2];
    snprintf(backup, sizeof backup, "%s~", rx.name);
    // The older backup goes only if it is still what was judged removable,
    // and the old file takes its name only while nothing else has.
    if (existing && (!file_remove_writable_at(rx.dir, backup) || !file_rename_new_at(rx.dir, rx.name, backup))) {
        int e = errno;
        file_unlink_at(rx.dir, rx.temp);
        return receive_refuse(receive_errno_kind(e), strerror(e));
    }
    // Never replaces: whatever took the name since it was looked at stays.
    if (!file_rename_new_at(rx.dir, rx.temp, rx.name)) {
        int e = errno;
        if (existing) file_rename_new_at(rx.dir, backup, rx.name);
        file_unlink_at(rx.dir, rx.temp);
        return receive_refuse(receive_errno_kind(e), strerror(e));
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
        batch_receive_file_done(rx.number, rx.failure[0] ? rx.failure : nullptr);
        if (!rx.failure[0] && rx.replaced && rx.update) {
            companion_event(0, "'%s' replaced; the old file is '%s~'", rx.shown, rx.shown);
        } else if (!rx.failure[0] && rx.replaced) {
            status_notice(rx.shown, 2, "'%s' replaced; the old file is '%s~'");
            batch_receive_status_stands();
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

// The last block's acknowledgement that waited for the check goes now.
static int send_owed_ack() {
    if (rx.ack_owed) link_send(peer_station, build_ack(msg_area));
    rx.ack_owed = 0;
    return 1;
}

// When the run ends, an unfinished file keeps what it received under its
// temporary name; when a new header comes, the sender has given it up and
// it is removed.
static int drop_unfinished(int remove) {
    // A whole file here was being checked: the temporary file opened beside
    // it holds nothing of it, and goes.
    if (rx.phase == RX_CHECKING && rx.checked_blocks == 0 && rx.inside < 0) remove = 1;
    send_owed_ack();
    rx.part = rx.theirs_in = rx.checked = 0;
    resume_in_end();
    if (rx.phase != RX_IDLE) companion_done(MOVE_IN, "not received completely");
    if (remove) remove_temp();
    if (rx.file >= 0) flush_buffer();
    close_file();
    rx.phase = RX_IDLE;
    rx.inside = -1;
    return close_dir();
}

// What every file starts from, a header's or an offer's: nothing of the
// file before it carries over (its refusal, its mark, what it wrote).
static int begin_file(int32_t number, int64_t size) {
    writes_done();
    rx.failure[0] = 0;
    rx.failure_kind = REFUSE_UNSAID;
    rx.write_failed = 0;
    rx.replaced = 0;
    rx.same = 0;
    rx.update = 0;
    rx.number = number;
    rx.quiet = 0;
    rx.take_told = 0;
    rx.remaining = size;
    rx.expected = 0;
    rx.phase = RX_BLOCKS;
    rx.checked_blocks = 0;
    rx.checked_bytes = 0;
    rx.marked = 0;
    rx.unstarted = 0;
    rx.buffered = 0;
    rx.buffer = nullptr;
    rx.piece = RX_PIECE;
    rx.moded = 0;
    rx.last_behind = 0;
    rx.stored = FileId{};
    return squeeze_in_reset();
}

int start_receive() {
    receive_release_ack();
    drop_unfinished(1);
    // A header too short to hold a size and a name is refused as a nameless, empty file.
    begin_file(0, header_size(msg_area, msg_length));
    char sent[MSG_AREA_SIZE];
    int whole = read_header_name(msg_area, msg_length, sent, sizeof sent);
    int allowed = base_name(sent, rx.name);
    make_shown_name(rx.name);
    // A directory shown that has gone is left for the nearest one above, and
    // the list is reread once the file has begun there, so that it shows the
    // directory the file arrives in, with the file.
    int moved = dir_leave_removed();
    rx.dir = dir_open_current();
    int existing, kind = REFUSE_NAME;
    const char* refusal = !whole || !allowed ? "name not allowed" : name_refusal(rx.name);
    if (!refusal && rx.dir < 0) refusal = errno_refusal(&kind);
    if (!refusal) refusal = target_refusal(&existing, &kind);
    if (!refusal) {
        rx.file = create_temp();
        if (rx.file < 0) refusal = errno_refusal(&kind);
    }
    if (moved) {
        scan_directory();
        draw_screen();
    }
    status_naming(rx.shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx.remaining);
    companion_start(MOVE_IN, rx.shown, rx.remaining);
    if (refusal) receive_refuse(kind, refusal);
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

// The file's next blocks may come: one is under way, a whole file's blocks
// do not wait for the word that its check settles, and not all are in.
static int blocks_due() {
    int waiting = rx.phase == RX_CHECKING && rx.checked_blocks == 0;
    return rx.phase != RX_IDLE && !waiting && !awaiting_check();
}

// The directory the file arrives in was removed: the file is refused.
static int still_in_directory() {
    if (rx.file < 0 || rx.dir < 0 || !dir_removed_lately(rx.dir)) return 1;
    leave_removed_directory();
    receive_refuse(REFUSE_OTHER, "its directory was removed");
    return 0;
}

// What is buffered goes first; then the hole's bytes, never written, and
// the file goes on after them at a piece's end as a resumed part does.
static int leave_hole(int64_t at, int64_t bytes) {
    rx.last_behind = 0;  // written here from now on, as any file with a hole
    if (!flush_buffer()) return 0;
    hash_add_zeros(HASH_RECEIVE, bytes);
    if (!file_leave_hole(rx.file, at, bytes)) return 0;
    rx.piece = RX_PIECE - (size_t)((at + bytes) % RX_PIECE);
    return 1;
}

static int placed(int64_t n, int32_t blocks);

int receive_block() {
    // Blocks of the rest of a part found different, sent before the word
    // reached the sender, are answered and dropped: its block 0 begins the file again.
    if (rx.phase == RX_DROPPING && block_number(msg_area, msg_length) != 0) {
        link_send(peer_station, build_ack(msg_area));
        return 1;
    }
    if (rx.phase == RX_DROPPING) rx.phase = RX_BLOCKS;
    // A piece's parts come one after another: a block among them does not fit.
    int32_t n = blocks_due() && !squeeze_gathering() ? block_count(msg_area, msg_length, rx.expected) : 0;
    if (n == 0) return out_of_sync();
    still_in_directory();
    // A write that failed behind the station refuses the file at the next block.
    if (rx.file >= 0 && (!writes_fine() || !buffer_block(block_data(msg_area), (size_t)n))) refuse_write();
    return placed(n, 1);
}

// A hole of the file of a batch under way, in place of its next blocks: its
// bytes are left unwritten, so that the file reads them as zeros and takes
// no room for them, and are hashed as the zeros they read as. It is answered
// as one block is, and takes the numbers of the blocks it covers. One that
// does not fit the file (another file's, past its end, not at its next
// block, or on a header's file, whose sender never sends one) cannot be
// placed: the run ends, as on such a block.
int receive_hole() {
    int32_t number = 0;
    int64_t start = 0, bytes = 0;
    if (!read_hole(msg_area, msg_length, &number, &start, &bytes) || rx.number <= 0 || number != rx.number)
        return out_of_sync();
    if (rx.phase == RX_DROPPING && start != 0) {
        link_send(peer_station, build_ack(msg_area));
        return 1;
    }
    if (rx.phase == RX_DROPPING) rx.phase = RX_BLOCKS;
    int32_t blocks = blocks_due() && !squeeze_gathering() ? hole_blocks(start, bytes, rx.expected, rx.remaining) : 0;
    if (blocks == 0) return out_of_sync();
    still_in_directory();
    if (rx.file >= 0 && !leave_hole(start, bytes)) refuse_write();
    return placed(bytes, blocks);
}

// The bytes of a block or hole are placed: they are answered, and the file
// goes on, or ends once the last of them is in.
static int placed(int64_t n, int32_t blocks) {
    rx.remaining -= n;
    companion_left(MOVE_IN, rx.remaining);
    if (rx.number > 0) batch_receive_block_in(n);
    if (rx.remaining <= 0 && rx.number > 0) {
        // The file of a batch is complete once its check says so.
        if (rx.file >= 0 && rx.last_behind) hash_add(HASH_RECEIVE, rx.buffer, rx.buffered);
        else if (rx.file >= 0 && !flush_buffer()) refuse_write();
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
        batch_receive_file_refused(rx.number, rx.failure_kind, rx.failure, rx.write_failed && batch_receive_of_many());
    }
    rx.expected += blocks;
    if (rx.expected / 10 != (rx.expected - blocks) / 10 && !rx.failure[0]) show_progress(rx.remaining);
    if (rx.remaining > 0 || awaiting_check()) return 1;
    return finish_file();
}

// A part of a compressed piece: only from a peer that said it sends them,
// and placed as the blocks it holds once the piece is whole and unpacked
// (squeeze.cpp refuses what cannot be trusted); each part is answered as a
// block is.
int receive_squeezed() {
    SqueezedPart part;
    if (!(peer_speaks & SPEAKS_SQUEEZED) || !read_squeezed(msg_area, msg_length, &part)) return out_of_sync();
    if (rx.phase == RX_DROPPING && part.first != 0) {
        link_send(peer_station, build_ack(msg_area));
        return 1;
    }
    if (rx.phase == RX_DROPPING) rx.phase = RX_BLOCKS;
    const uint8_t* bytes = nullptr;
    int got = blocks_due() ? squeeze_take(&part, rx.expected, rx.remaining, &bytes) : -1;
    if (got < 0) return out_of_sync();
    if (got == 0) return link_send(peer_station, build_ack(msg_area));
    still_in_directory();
    if (rx.file >= 0 && (!writes_fine() || !buffer_block(bytes, (size_t)part.raw))) refuse_write();
    return placed(part.raw, piece_blocks(part.raw));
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
    receive_settle_all();  // the small files handed over are written before the run ends
    return batch_receive_run_end();
}

// The name offered holds a whole file of the same size and time: it is
// checked (1), held open for that.
static int check_whole_here() {
    int old = file_open_beneath(rx.dir, rx.name, O_RDONLY | O_NONBLOCK, 0);
    FileInfo info;
    if (old >= 0 && file_info_fd(old, &info) && resume_in_whole(old, info)) return 1;
    if (old >= 0) file_close(old);
    return 0;
}

// At the top of the directory: an unfinished copy of this very source is
// taken up, else a new temporary file, and a whole file already under the
// name with the same size and time is checked.
static const char* open_at_top(int* kind) {
    make_stem();
    std::vector<std::string> foreign;
    // Of a folder updated (which asks once for each of its files), only a
    // file large enough to carry its source's mark can have left a part that
    // this station takes up: a smaller one costs no look through its folder.
    rx.file = !resume_with_peer() || (rx.update && rx.kept.size < MARK_MIN_BYTES)
                  ? -1
                  : file_find_part(rx.dir, rx.stem, rx.kept.size, rx.kept.mtime_s, rx.kept.mtime_ns, rx.temp,
                                   sizeof rx.temp, &foreign);
    rx.marked = rx.file >= 0;
    // Another user's file (in a directory others may write) is never written
    // nor removed: the copy goes under another temporary name.
    if (foreign.size() == 1)
        companion_event(0, "'%s' is not this station's own: left as it is", foreign[0].c_str());
    else if (foreign.size() > 1)
        companion_event(0, "'%s' and %d more are not this station's own: left as they are", foreign[0].c_str(),
                        (int)foreign.size() - 1);
    int64_t length = 0;
    if (rx.file >= 0 && file_size_fd(rx.file, &length) && resume_in_part(length) && rx.phase == RX_CHECKING) return nullptr;
    // A whole file of the same size and time is checked first: its new copy
    // is made only once the sender's hash says it differs (receive_take_whole).
    if (rx.file < 0 && resume_with_peer() && check_whole_here()) return nullptr;
    if (rx.file < 0) {
        rx.file = create_temp();
        if (rx.file < 0) return errno_refusal(kind);
        mark_new();
    }
    if (resume_with_peer()) check_whole_here();
    return nullptr;
}

// Inside a folder under its temporary name: a new file, or when the folder
// is an unfinished copy, what an earlier copy left at that path (the folder
// is this station's own, so what does not match is written again).
// What is in a file's place and may not be written takes its name (`kind`).
// A new file there takes its final bits as it is made, which saves a call at
// its close: none but this station reaches into the folder (0700, its own)
// while it arrives. Bits that deny the owner reading or writing wait for the
// close, so that a copy taken up after a break can open what this one left.
static const char* open_inside(int inside, const char* path, int* kind) {
    int final_bits = rx.kept.mode & 0777;
    rx.moded = (final_bits & 0600) == 0600;
    rx.file = file_open_beneath(inside, path, O_WRONLY | O_CREAT | O_EXCL, rx.moded ? final_bits : 0600);
    if (rx.file >= 0) {
        mark_new();
        // A small new file is held whole in one buffer until its check, and
        // then written, stamped and closed behind the station, while the
        // next files arrive. Only toward a sender that waits for the batch's
        // last word: that word, not a file's last answer, says the folder is
        // on the disk, and it goes only once every one of these is written.
        rx.last_behind = rx.moded && !rx.marked && rx.kept.size > 0 && (size_t)rx.kept.size < RX_PIECE &&
                         (peer_speaks & SPEAKS_BATCH_DONE) && file_id_fd(rx.file, &rx.stored);
        return nullptr;
    }
    rx.moded = 0;
    if (errno == EEXIST) rx.file = file_open_beneath(inside, path, O_RDWR | O_NONBLOCK, 0);
    *kind = rx.file < 0 ? receive_errno_kind(errno) : REFUSE_TAKEN;
    if (rx.file < 0) return errno == ELOOP ? "a symbolic link is on its way" : strerror(errno);
    FileInfo info;
    if (!file_info_fd(rx.file, &info) || info.kind != KIND_REGULAR) return "not a regular file is in its place";
    if (!file_own_fd(rx.file)) return "what is in its place is not this station's own";
    rx.marked = file_has_mark(rx.file);
    int checks = resume_with_peer();
    if (checks && rx.marked && file_marked_source(rx.file, rx.kept.size, rx.kept.mtime_s, rx.kept.mtime_ns))
        return resume_in_part(info.size) ? nullptr : errno_refusal(kind);
    if (checks && !rx.marked && resume_in_whole(rx.file, info)) return nullptr;
    if (!file_cut(rx.file, 0) || !mark_again()) return errno_refusal(kind);
    return nullptr;
}

// `dir` >= 0: a file of a folder updated in place, `path` its name in `dir`.
static const char* offered_file(const Offer* offer, int inside, int dir, const char* path, const char* refusal) {
    drop_unfinished(0);
    begin_file(offer->number, offer->size);
    rx.kept = *offer;
    rx.quiet = refusal != nullptr && refusal[0] == 0;
    rx.inside = inside;
    hash_reset(HASH_RECEIVE);
    make_shown_name(offer->path);
    if (inside >= 0) {
        snprintf(rx.path, sizeof rx.path, "%s", path);
        snprintf(rx.name, sizeof rx.name, "%s", strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
    } else if (dir >= 0) {
        rx.update = 1;
        rx.dir = dir;
        snprintf(rx.name, sizeof rx.name, "%.*s", (int)MAX_NAME_BYTES, path);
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
    int existing, kind = REFUSE_OTHER;
    if (!refusal && inside < 0 && rx.dir < 0) refusal = errno_refusal(&kind);
    if (!refusal && inside < 0) refusal = target_refusal(&existing, &kind);
    if (!refusal && inside < 0) refusal = open_at_top(&kind);
    if (!refusal && inside >= 0) refusal = open_inside(inside, path, &kind);
    if (!rx.quiet) {
        status_naming(rx.shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx.remaining);
        companion_start(MOVE_IN, rx.shown, rx.remaining);
        if (batch_receive_of_many()) companion_one_of_many(MOVE_IN);
    }
    if (refusal) receive_refuse(kind, refusal);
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

const char* receive_offered_file(const Offer* offer, int inside, const char* path, const char* refusal) {
    return offered_file(offer, inside, -1, path, refusal);
}

const char* receive_updated_file(const Offer* offer, int dir, const char* name) {
    return offered_file(offer, -1, dir, name, nullptr);
}

int receive_landed() { return rx.same ? LANDED_SAME : rx.replaced ? LANDED_REPLACED : LANDED_NEW; }

int receive_refused_kind() { return rx.failure_kind; }

int receive_stored_id(FileId* id) {
    *id = rx.stored;
    return rx.stored.ino != 0;
}

// A sender's word that does not fit the check that went ends the file; what
// is here of it stays as it was.
int receive_check_unfit() {
    writes_done();
    resume_in_end();
    rx.theirs_in = rx.checked = 0;
    rx.phase = RX_BLOCKS;
    if (rx.part || rx.inside >= 0) close_file();
    receive_refuse(REFUSE_UNFIT, "the sender's word does not fit the check");
    // The refusal before the answer of a last block that waited.
    batch_receive_file_refused(rx.number, REFUSE_UNFIT, rx.failure, 0);
    rx.take_told = 0;
    send_owed_ack();
    return finish_file();
}

// The file here is the one offered: the new copy goes, the file stays.
int receive_skip_same() {
    writes_done();
    // The check's end first: the whole file it read may be the file itself.
    resume_in_end();
    if (rx.inside < 0) remove_temp();
    close_file();
    rx.remaining = 0;
    rx.same = 1;
    // Of a folder updated, the batch's line counts the files found the same.
    if (!rx.update) {
        status_notice(rx.shown, 1, "'%s' is already here and the same: skipped");
        batch_receive_status_stands();
    }
    rx.phase = RX_IDLE;
    close_dir();
    if (!rx.update) companion_event(0, "'%s' is already here and the same: skipped", rx.shown);
    return batch_receive_file_done(rx.number, nullptr);
}

// What is here differs: the file comes whole. A part is written again from
// its start, and what came of its rest counts for nothing (what of it is
// still on its way is dropped); a whole file here is replaced as any other
// would be, the old one kept as NAME~.
int receive_take_whole(int part) {
    writes_done();
    resume_in_end();
    send_owed_ack();
    rx.phase = part ? RX_DROPPING : RX_BLOCKS;
    squeeze_in_reset();  // a piece of the rest, part of it in, counts for nothing too
    rx.buffered = 0;
    rx.buffer = nullptr;
    rx.piece = RX_PIECE;
    rx.unstarted = 0;
    if (part) {
        batch_receive_block_in(rx.remaining - (rx.kept.size - rx.checked_bytes) - rx.checked_bytes);
        companion_batch_held(MOVE_IN, -rx.checked_bytes);
        companion_resume(MOVE_IN, rx.kept.size, 0);
    }
    rx.expected = 0;
    rx.remaining = rx.kept.size;
    hash_reset(HASH_RECEIVE);
    // At the top the new copy was not made while the file here was checked.
    if (rx.file < 0 && rx.inside < 0 && !rx.failure[0]) {
        rx.file = create_temp();
        int kind;
        if (rx.file < 0) {
            const char* why = errno_refusal(&kind);
            return receive_refuse(kind, why);
        }
        mark_new();
        return 1;
    }
    if ((part || rx.inside >= 0) && !file_cut(rx.file, 0)) {
        int kind;
        const char* why = errno_refusal(&kind);
        return receive_refuse(kind, why);
    }
    if (!part && rx.inside >= 0) mark_again();
    if (part) companion_event(0, "'%s': the part here differs; it comes whole", rx.shown);
    return 1;
}

static int answer_last_block();

int receive_file_check() {
    FileCheck c;
    if (!read_file_check(msg_area, msg_length, &c) || rx.phase == RX_IDLE || c.number != rx.number) return 1;
    // The sender sends its check only once this side's word reached it, and
    // after the last block that followed: before the word, or while what
    // came of a part's rest is still dropped, it does not fit.
    if (rx.phase == RX_CHECKING || rx.phase == RX_DROPPING) return receive_check_unfit();
    if (rx.phase != RX_AWAIT_FILE_CHECK) return 1;
    rx.phase = RX_BLOCKS;
    rx.checked = 0;
    // The hash is of what was written: every piece handed over was.
    if (rx.file >= 0 && (!writes_done() || !writes_fine())) refuse_write();
    if (rx.file >= 0) {
        uint8_t mine[HASH_BYTES];
        hash_now(HASH_RECEIVE, mine);
        const char* why = nullptr;
        int kind = REFUSE_CHANGED;
        if (c.size != rx.kept.size || c.mtime_s != rx.kept.mtime_s || c.mtime_ns != rx.kept.mtime_ns) {
            why = CHECK_CHANGED;
        } else if (memcmp(mine, c.hash, HASH_BYTES) != 0) {
            why = CHECK_FAILED;
            kind = REFUSE_CHECK;
        } else if (rx.checked_blocks > 0 && !file_cut(rx.file, rx.kept.size)) {
            // A part longer than the file (its mark says otherwise) keeps nothing past the file's end.
            why = errno_refusal(&kind);
        }
        // Inside the folder the file is this station's own: it is emptied.
        if (why && rx.inside >= 0) file_cut(rx.file, 0);
        if (why) receive_refuse(kind, why);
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
        batch_receive_file_refused(rx.number, rx.failure_kind, rx.failure, rx.write_failed && batch_receive_of_many());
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
    writes_done();
    if (awaiting_check()) {
        resume_in_end();
        rx.theirs_in = rx.checked = 0;
        rx.phase = RX_BLOCKS;
        if (rx.file >= 0) {
            if (rx.inside >= 0) file_cut(rx.file, 0);
            receive_refuse(REFUSE_CHANGED, reason);
        }
        return answer_last_block();
    }
    batch_receive_file_done(rx.number, reason);
    int refused = rx.failure[0] != 0;  // the field and the history already say why
    companion_done(MOVE_IN, refused ? "" : "not received completely");
    drop_unfinished(0);
    if (refused) return 1;
    status_said(CE_REFUSED, rx.shown, "'%s' not received completely: %s", reason);
    batch_receive_status_stands();
    return 1;
}

int receive_stop_file() {
    if (rx.phase == RX_IDLE) return 0;
    // A check under way ends; what it read is left as it was, and the
    // temporary file opened beside a whole file being checked goes.
    resume_in_end();
    if (rx.phase == RX_CHECKING && rx.checked_blocks == 0 && rx.inside < 0) remove_temp();
    // What is still to come of it is dropped; a last byte in still awaits its check.
    if (rx.phase == RX_CHECKING || rx.phase == RX_DROPPING) rx.phase = awaiting_check() ? RX_AWAIT_FILE_CHECK : RX_BLOCKS;
    rx.theirs_in = rx.checked = 0;
    if (rx.file >= 0) flush_buffer();
    close_file();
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
    if (rx.number > 0) batch_receive_file_done(rx.number, "stopped by its sender");
    static const char why[] = "not received completely: the sender stopped it";
    int refused = rx.failure[0] != 0;  // the field and the history already say why
    companion_done(MOVE_IN, refused ? "" : why);
    drop_unfinished(0);
    if (!refused) status_naming(rx.shown, 1, "'%s' %s", why);
    if (rx.number > 0) batch_receive_status_stands();
    return 1;
}

// A file at the top that stops now stays as its marked part, which the
// same file sent again takes up: only a part large enough to carry the mark,
// with a whole block in it, and not one opened beside a whole file checked.
int receive_kept(std::vector<Kept>* kept) {
    // A file of a folder updated: the folder is what is kept.
    if (rx.phase == RX_IDLE || rx.number <= 0 || rx.inside >= 0 || rx.update || rx.file < 0 || !rx.marked ||
        rx.failure[0])
        return 0;
    if (rx.phase == RX_CHECKING && rx.checked_blocks == 0) return 0;
    int64_t have = rx.kept.size - rx.remaining;
    if (rx.kept.size < MARK_MIN_BYTES || have < BLOCK_SIZE || !resume_with_peer()) return 0;
    kept->push_back(Kept{rx.shown, 0, have, rx.kept.size});
    return 1;
}

}  // namespace korvel

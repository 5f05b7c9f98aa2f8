// The check and resume of a file, both halves: where a resumed file, or a
// file that may already be at the receiver whole, is checked. A receiver
// that holds some of a file offered (a part an earlier copy left, marked
// with its source's size and time, or a whole file of the same name, size
// and time) answers the offer with a check naming those bytes. The sender
// hashes the same range of its own file and sends that hash
// (MSG_PART_HASH); the receiver hashes its own range meanwhile, compares the
// two and says (MSG_RESUME) whether the file continues from the block the
// check named, comes whole, or is skipped as already there. No hash of the
// receiver's bytes ever goes to the peer, which so learns only whether
// what it claims to send equals what is here.
//
// A range is hashed a step each turn of the main loop (a whole file, whose
// blocks wait for the word), or for a part by a thread beside the loop
// while the rest of the file streams from the part's end; on both sides the
// same step shows the same texts ("Checking 'NAME': X of Y MB"). A word or a
// hash that does not fit the check that went ends the file on the side that
// gets it. With a peer that checks the older way round (its hello without
// bit 4) the receiver takes up nothing, and the sender answers an older
// receiver's own hash by sending the file whole.
//
// This is where a resumed file is checked. This file owns the exchange: its
// state on each side, its messages, its step and its texts (resume_in_* the
// receiver's half, resume_out_* the sender's). What the outcome does to the file stays where the
// file is: receive.cpp places it (a part kept, emptied, or the file
// skipped), batch_send.cpp moves its walk (reading from the part's end or
// from the start, the next offer).
#include "protocol/batch_receive.h"
#include "protocol/batch_send.h"
#include "protocol/resume.h"

#include <cerrno>
#include <cstring>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/files.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "protocol/receive.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

// ---- both halves -----------------------------------------------------------

// Shown while a range on disk is hashed, never silently.
static int checking_status(const char* name, int64_t done, int64_t all) {
    return status_naming(name, 1, "Checking '%s': %lld of %lld MB", (long long)(done >> 20), (long long)(all >> 20));
}

// A whole file's check is all there is of it for now: its row in the panel counts the check.
static int checking_progress(int move, const char* name, int64_t done, int64_t all) {
    checking_status(name, done, all);
    return companion_left(move, all - done);
}

// A check's step in `slot`: `all` bytes named of the file `name`. A part's
// range is only looked at while the rest of the file moves; waited for, and
// shown, once all of the rest has moved (`waiting`).
static int check_turn(int slot, int move, const char* name, int part, int waiting, int64_t all) {
    int how = check_step(slot, waiting ? check_step_ms : 0);
    if (part && waiting) checking_status(name, check_done_bytes(slot), all);
    if (!part) checking_progress(move, name, check_done_bytes(slot), all);
    return how;
}

// A whole file's check is over: its row in the panel is the file again.
static int whole_checked(int move, const char* name, int64_t size) {
    companion_done(move, "");
    return companion_start(move, name, size);
}

static int resume_in_tick();
static int resume_out_tick();

int resume_tick() {
    int in = resume_in_tick();
    int out = resume_out_tick();
    return in || out;
}

// ---- the receiving half ----------------------------------------------------

int resume_with_peer() { return (peer_speaks & SPEAKS_CHECK_TURNED) != 0; }

// A part of the offered file that an earlier copy left: its whole blocks
// are named in the answer, and hashed once it went (the stream's hash goes
// on from them). A part of no whole block is written again from its start.
int resume_in_part(int64_t length) {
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
int resume_in_whole(int fd, const FileInfo& info) {
    if (info.kind != KIND_REGULAR || info.size != rx.kept.size || info.size <= 0 || info.mtime_s != rx.kept.mtime_s ||
        info.mtime_ns != rx.kept.mtime_ns)
        return 0;
    rx.check_fd = fd;
    rx.checked_blocks = 0;
    rx.checked_bytes = info.size;
    rx.phase = RX_CHECKING;
    return 1;
}

int resume_in_due(int32_t* from_block, int64_t* held) {
    if (rx.phase != RX_CHECKING) return 0;
    *from_block = rx.checked_blocks;
    *held = rx.checked_bytes;
    return 1;
}

int resume_in_end() {
    check_end(CHECK_IN);
    if (rx.check_fd >= 0 && rx.check_fd != rx.file) file_close(rx.check_fd);
    rx.check_fd = -1;
    return 1;
}

// After a check's answer went: the bytes it named are hashed, a step each
// turn of the main loop, while the sender hashes the same range of its own
// file and sends that hash. A part's rest comes meanwhile: it is written
// from the part's whole blocks on (nothing of the part is cut), its
// stream's hash covering the bytes from there.
int resume_in_begin() {
    if (rx.phase != RX_CHECKING) return 0;
    rx.theirs_in = rx.mine_read = 0;
    if (rx.checked_blocks == 0) {
        companion_start(MOVE_IN, rx.shown, rx.checked_bytes);
        checking_progress(MOVE_IN, rx.shown, 0, rx.checked_bytes);
        return check_begin(CHECK_IN, rx.check_fd, rx.checked_bytes, HASH_CHECK_IN);
    }
    int64_t at = rx.checked_bytes;
    if (!file_read_from(rx.file, at)) {
        // The part stays as it is: closed before the refusal, which would remove it.
        int e = errno;
        file_close(rx.file);
        rx.file = -1;
        rx.phase = RX_BLOCKS;
        return receive_refuse(receive_errno_kind(e), strerror(e));
    }
    rx.piece = RX_PIECE - (size_t)(at % RX_PIECE);
    rx.expected = rx.checked_blocks;
    rx.remaining = rx.kept.size - at;
    hash_reset(HASH_RECEIVE);
    // Progress, not an outcome: the batch's end says what came of it.
    status_naming(rx.shown, 1, "Resuming '%s' from byte %lld", (long long)at);
    companion_event(0, "Resuming '%s' from byte %lld of %lld", rx.shown, (long long)at, (long long)rx.kept.size);
    // The part counts as done, in the file's row and the batch's alike; no rate counts it.
    companion_resume(MOVE_IN, rx.kept.size, at);
    batch_receive_block_in(at);
    companion_batch_held(MOVE_IN, at);
    // All of the rest may be here already: the check open, its word decides first.
    return check_begin_beside(CHECK_IN, rx.file, rx.checked_bytes, HASH_CHECK_IN);
}

// Both hashes of the range are here: this side's word. Only a range read
// whole here and equal to the sender's hash is kept or skipped.
static int settle_in() {
    int same = rx.mine_read && memcmp(rx.mine, rx.theirs, HASH_BYTES) == 0;
    int part = rx.checked_blocks > 0;
    rx.checked = 1;
    // Continued, the file goes on as it was: its last byte may be in already.
    rx.phase = rx.remaining <= 0 ? RX_AWAIT_FILE_CHECK : RX_BLOCKS;
    int how = !same ? RESUME_WHOLE : part ? RESUME_FROM : RESUME_SKIP;
    link_send(peer_station, build_resume(msg_area, rx.number, how, how == RESUME_FROM ? rx.checked_blocks : 0));
    if (how == RESUME_FROM) return 1;
    if (how == RESUME_SKIP) return receive_skip_same();
    return receive_take_whole(part);
}

// The check's next step. Once this side's range is read and the sender's
// hash is here, the check is settled.
static int resume_in_tick() {
    if (!check_going(CHECK_IN)) return 0;
    int part = rx.checked_blocks > 0;
    int how = check_turn(CHECK_IN, MOVE_IN, rx.shown, part, !part || rx.remaining <= 0, rx.checked_bytes);
    if (how == CHECK_GOING) return 1;
    rx.mine_read = how == CHECK_READ;
    if (rx.mine_read) hash_now(HASH_CHECK_IN, rx.mine);
    if (!part) {
        whole_checked(MOVE_IN, rx.shown, rx.kept.size);
        resume_in_end();
        status_naming(rx.shown, 1, "Recieving '%s' (%ld bytes)...", (long)rx.kept.size);
    }
    return rx.theirs_in ? settle_in() : 1;
}

static int resume_out_hash();
static int resume_out_word();

// The sender's hash of the range the check named. One hash, of exactly that
// range, while the check is open: anything else does not fit and ends the
// file. A hash for none of the files this station receives is the sending
// half's.
int resume_part_hash() {
    int32_t number = 0;
    int64_t held = 0;
    uint8_t theirs[HASH_BYTES];
    if (!read_part_hash(msg_area, msg_length, &number, &held, theirs)) return 1;
    int ours = rx.phase != RX_IDLE && (rx.phase == RX_CHECKING || rx.checked) &&
               (number == rx.number || !batch_send_file_under_way(number));
    if (!ours) return resume_out_hash();
    if (rx.phase != RX_CHECKING || rx.theirs_in || number != rx.number || held != rx.checked_bytes)
        return receive_check_unfit();
    memcpy(rx.theirs, theirs, HASH_BYTES);
    rx.theirs_in = 1;
    return check_going(CHECK_IN) ? 1 : settle_in();
}

// A MSG_RESUME that reached the receiving half: the word is this side's to
// give, so one from the sender, for a file under a check, ends that file.
static int resume_in_word() {
    int32_t number = 0, from = 0;
    int how = 0;
    if (!read_resume(msg_area, msg_length, &number, &how, &from)) return 1;
    if (rx.phase == RX_IDLE || number != rx.number || (rx.phase != RX_CHECKING && !rx.checked)) return 1;
    return receive_check_unfit();
}

// ---- the sending half ------------------------------------------------------

// A check under way: the range the receiver named. This side hashes that
// range of its own file and sends the hash; the receiver compares it with
// its own and its word (MSG_RESUME) ends the check: the file continues,
// goes whole, or is skipped. A part's rest goes at once, beside the hash,
// and the file's own check waits for that word.
enum { OUT_NO_CHECK, OUT_CHECK_OPEN, OUT_CHECK_OLDER, OUT_CHECK_SETTLED };
struct ResumeOut {
    int state = OUT_NO_CHECK;  // OUT_*: OUT_CHECK_OLDER, an older receiver's check, whose hash is awaited
    int32_t number = 0;        // the offer the check is for
    int32_t from = 0;          // the whole blocks of a part it named; 0 for a whole file
    int64_t held = 0;          // the bytes it named
    int hash_sent = 0;         // this side's hash of the range went: the word may come
};
static ResumeOut out;

int resume_out_open() { return out.state == OUT_CHECK_OPEN; }
int32_t resume_out_number() { return out.number; }

int resume_out_end() {
    check_end(CHECK_OUT);
    out.state = OUT_NO_CHECK;
    return 1;
}

// The receiver holds `held` bytes of the file offered. A receiver that
// checks turned around gets this side's hash of that range of this file
// (read a step each turn of the main loop, or for a part beside its rest,
// which goes at once from the part's end) and answers with its word. An
// older receiver sends its own hash instead, and takes a word only once it
// went: that hash is awaited and never looked at, and the file goes whole,
// so that nothing of a file is judged by a hash of the receiver's bytes.
int resume_out_answer(const Answer& w) {
    SendingFile f = batch_send_file();
    int part = w.from_block > 0;
    if (w.held > f.size || (!part && w.held != f.size)) return batch_send_unfit("the answer names bytes it does not have");
    out.number = w.number;
    out.from = w.from_block;
    out.held = w.held;
    out.hash_sent = 0;
    if (!(peer_speaks & SPEAKS_CHECK_TURNED)) {
        out.state = OUT_CHECK_OLDER;
        return batch_send_wait_hash();
    }
    out.state = OUT_CHECK_OPEN;
    if (part) {
        check_begin_beside(CHECK_OUT, f.fd, w.held, HASH_CHECK_OUT);
        hash_reset(HASH_SEND);  // the file's own check covers the bytes sent from the part's end
        return batch_send_from(out.from, out.held) ? 1 : batch_send_unfit(strerror(errno));
    }
    whole_checked(MOVE_OUT, f.path, w.held);
    checking_progress(MOVE_OUT, f.path, 0, w.held);
    check_begin(CHECK_OUT, f.fd, w.held, HASH_CHECK_OUT);
    return batch_send_wait_hash();
}

// The file under way ends on a word or a hash that does not fit its check;
// the batch goes on with the next entry once nothing of it is awaited.
static int end_unfit(const char* why) {
    batch_send_unfit(why);
    return batch_send_waiting_hash() ? batch_send_go_on() : 1;
}

static int resume_out_tick() {
    if (!check_going(CHECK_OUT)) return 0;
    SendingFile f = batch_send_file();
    int part = out.from > 0;
    int how = check_turn(CHECK_OUT, MOVE_OUT, f.path, part, !part || batch_send_waiting_hash(), out.held);
    if (how == CHECK_GOING) return 1;
    if (!part) whole_checked(MOVE_OUT, f.path, f.size);
    // This side cannot read what it offered: the file ends here, and the
    // receiver keeps what it holds.
    if (how == CHECK_UNREAD) {
        int e = errno;
        return end_unfit(e ? strerror(e) : "it shrank while sending");
    }
    uint8_t hash[HASH_BYTES];
    hash_now(HASH_CHECK_OUT, hash);
    link_send(peer_station, build_part_hash(msg_area, out.number, out.held, hash));
    out.hash_sent = 1;
    return 1;
}

// The receiver's word on a part: the same, and the file's check goes once
// its last byte has; different, and what went of the rest counts for
// nothing: the file goes again from its first byte (the receiver drops what
// of the rest is still on its way and takes block 0 on).
static int part_settled(int how) {
    if (how == RESUME_FROM) return batch_send_waiting_hash() ? batch_send_rest_checked() : 1;
    check_end(CHECK_OUT);
    batch_send_again(out.held);
    // In the middle of the rest the next answer sends the first block.
    return batch_send_waiting_hash() ? batch_send_go_on() : 1;
}

// The receiver's word (MSG_RESUME) on the file under way. It fits only once
// this side's hash went, only once, and only as the check allows: a part
// continues from the very block the check named or goes whole; a whole file
// is skipped or goes whole. Anything else ends the file. A word for no file
// being sent may be a sender's, to the file this station receives.
int resume_word() { return resume_out_word(); }

static int resume_out_word() {
    int32_t number = 0, from = 0;
    int how = 0;
    if (!read_resume(msg_area, msg_length, &number, &how, &from)) return 1;
    if (!batch_send_file_under_way(number)) return resume_in_word();
    if (out.state == OUT_NO_CHECK) {
        companion_event(CE_REFUSED, "A word for offer %d, never asked for, was ignored", (int)number);
        return 1;
    }
    int part = out.from > 0;
    int fits = out.state == OUT_CHECK_OPEN && out.hash_sent && number == out.number &&
               (part ? how == RESUME_WHOLE || (how == RESUME_FROM && from == out.from) : how != RESUME_FROM);
    if (!fits) return end_unfit("the receiver's word does not fit the check");
    out.state = OUT_CHECK_SETTLED;
    if (part) return part_settled(how);
    if (how == RESUME_SKIP)
        batch_send_skipped();
    else
        batch_send_whole(0, 0, out.number);
    return batch_send_go_on();
}

// A MSG_PART_HASH for the file under way: an older receiver's hash of what
// it holds, which only says its check is done (its value is never looked
// at: the file goes whole); from a receiver that checks turned around, which
// never sends one, it ends the file.
static int resume_out_hash() {
    int32_t number = 0;
    int64_t held = 0;
    uint8_t theirs[HASH_BYTES];
    if (!batch_send_going() || !read_part_hash(msg_area, msg_length, &number, &held, theirs)) return 1;
    int older = !(peer_speaks & SPEAKS_CHECK_TURNED);
    if (!batch_send_file_under_way(number) || (older && out.state != OUT_CHECK_OLDER)) {
        companion_event(CE_REFUSED, "A hash for offer %d, not awaited, was ignored", (int)number);
        return 1;
    }
    if (!older) return end_unfit("the receiver's word does not fit the check");
    out.state = OUT_CHECK_SETTLED;
    batch_send_whole(out.from > 0, 1, out.number);
    return batch_send_go_on();
}

}  // namespace korvel

// Sending a batch: the chosen entries in order, each folder with everything
// in it, as offers and blocks. The send is a state that each turn of the
// main loop advances, as receiving is: a turn that brings an acknowledgement
// sends the next block, so keys, texts and the peer's own messages are
// handled between blocks and the station stays usable however long it sends.
//
// Every block is still answered before the next goes (by the host at once,
// while its window allows, or by the receiver), with one exception that
// keeps a batch of small files from costing a round trip each: after a
// file's last block the next offer and its first block go at once. The host
// never answers a last block early, so the receiver's own answer to it comes
// later, among the others; the station only counts them, and the batch is
// over when every block has been answered. Each entry at the top of the
// batch waits for the receiver's answer to its offer before any of its
// bytes go, so an entry refused there costs nothing; inside a folder the
// offers go without waiting, and a refusal that comes back stops that file
// (or skips that folder) at once.
//
// Every file is hashed as it is read, and after its last block goes its
// check: the hash, and the size and time the file has once its last byte was
// read, so that the receiver takes no file that changed while it was sent.
// A receiver that holds some of a file answers its offer with a check of
// that part (or of its whole copy): the same range of this file is hashed,
// reading only that range, and the file continues from there, goes whole,
// or is skipped as already there. A part is hashed beside its rest, which
// goes at once, when the receiver takes it so; a part found different then
// sends the file again from its start. Inside a folder whose unfinished copy the
// receiver took up, each file waits for its answer, as entries at the top do.
//
// Links are never followed, and devices, FIFOs and sockets are never
// opened: each is skipped with a line, as is what cannot be read and,
// inside a folder, a name the receiver would refuse. The receiver is told
// what the batch holds before the first offer, and again when a skip makes
// it hold less, so that both panels show the batch whole.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "protocol/transfer.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

enum { PH_IDLE, PH_NEXT, PH_WAIT_ACK, PH_WAIT_ANSWER, PH_WAIT_HASH, PH_DRAIN };

struct Level {
    int fd;                          // the folder, held open
    std::vector<std::string> names;  // what is in it, in order
    size_t next;
    std::string path;  // relative to the batch; empty at the top
    int32_t number;    // its offer
    int continued;     // the receiver took up its unfinished copy: each file waits for its answer
};

static int tx_phase = PH_IDLE;
static std::vector<Level> tx_levels;
static int32_t tx_next_number;
static int32_t tx_waiting;     // the top entry whose answer is awaited
static int64_t tx_unanswered;  // blocks sent and not yet answered
static int tx_stopped;         // stopped here or there: nothing more goes
static int tx_file = -1;       // the file being sent
// The file is read a piece at a time and its blocks taken from the piece:
// one read and one hash update for 64 KiB rather than for each block.
static const size_t READ_PIECE = HASH_PIECE;
static uint8_t tx_piece[READ_PIECE];
static size_t tx_piece_len, tx_piece_at;
static int32_t tx_file_number, tx_block;
static int64_t tx_left;
static std::string tx_path;
static int tx_files, tx_skipped;
static int tx_all_files;       // files of the batch, counted at its start
static int64_t tx_all_bytes;
static std::string tx_standing;  // a line about an entry: the field shows it when the batch ends
static int64_t tx_bytes;
// The offers of the batch, so that a refusal names its entry; `sent`
// once a file's last byte went (it counted as sent).
struct Offered {
    std::string path;
    int sent;
};
static std::map<int32_t, Offered> tx_offered;
enum { OFFERED_KEPT = 65536 };
static Offer tx_offer;             // the offer of the file under way
static int32_t tx_changed;         // the last file found changed here: its refusal is no news
// A check under way: the range the receiver named, and this file's hash of it.
static int32_t tx_check_number, tx_check_from;
static int64_t tx_check_held;
static int tx_check_read;
static uint8_t tx_check_hash[HASH_BYTES];
static int tx_theirs_in;  // the receiver's hash came before this side's was done
static uint8_t tx_theirs[HASH_BYTES];
// The check of a part runs beside the rest of the file, which goes at once:
// the file's own check waits until the two hashes have settled the part.
static int tx_beside;

int batch_sending() { return tx_phase != PH_IDLE; }

static int show_batch() { return companion_batch(MOVE_OUT, tx_files, tx_all_files, tx_bytes, tx_all_bytes); }

// What the batch holds, for the panel: the same walk as the send, links and
// other kinds left out, nothing opened but folders.
static int count_entry(int dir, const std::string& name, int depth) {
    FileInfo info;
    if (depth > 64 || !file_info_at(dir, name.c_str(), &info)) return 0;
    if (info.kind == KIND_REGULAR) {
        tx_all_files++;
        tx_all_bytes += info.size;
        return 1;
    }
    if (info.kind != KIND_DIRECTORY) return 0;
    int fd = file_open_beneath(dir, name.c_str(), O_RDONLY | O_DIRECTORY, 0);
    std::vector<std::string> names;
    if (fd >= 0 && dir_list_fd(fd, &names))
        for (const std::string& n : names) count_entry(fd, n, depth + 1);
    if (fd >= 0) file_close(fd);
    return 1;
}

// An entry counted at the start and then skipped leaves the totals the
// panel shows, so that the batch still ends at all of all.
static int uncount(int dir, const std::string& name) {
    int files = tx_all_files;
    int64_t bytes = tx_all_bytes;
    tx_all_files = 0;
    tx_all_bytes = 0;
    count_entry(dir, name, 0);
    tx_all_files = files - tx_all_files;
    tx_all_bytes = bytes - tx_all_bytes;
    return 1;
}

static int skip(const std::string& path, const char* why) {
    tx_skipped++;
    status_naming(path.c_str(), 1, "Skipped '%s': %s", why);
    companion_event(CE_REFUSED, "Skipped '%s': %s", path.c_str(), why);
    return 1;
}

static int skip_entry(Level& at, const std::string& name, const std::string& path, const char* why) {
    int files = tx_all_files;
    uncount(at.fd, name);
    skip(path, why);
    // The receiver's panel learns the new totals too.
    if (tx_all_files != files) link_send(peer_station, build_batch_totals(msg_area, tx_all_files, tx_all_bytes));
    return show_batch();
}

static int close_file(const char* failure) {
    if (tx_file < 0) return 1;
    check_end(CHECK_OUT);  // a check of it under way ends with it
    tx_beside = 0;
    file_close(tx_file);
    tx_file = -1;
    tx_piece_len = tx_piece_at = 0;
    companion_done(MOVE_OUT, failure);
    return 1;
}

static int pop_level() {
    file_close(tx_levels.back().fd);
    tx_levels.pop_back();
    return 1;
}

static int finish() {
    close_file("not sent completely");
    while (!tx_levels.empty()) pop_level();
    tx_phase = PH_IDLE;
    tx_offered.clear();
    companion_batch_end(MOVE_OUT);
    format_size(tx_bytes);  // grouped as the rows of single files are
    companion_event(0, "Sent %d file%s, %s bytes%s", tx_files, tx_files == 1 ? "" : "s", size_text,
                    tx_stopped ? ": the batch was stopped" : "");
    // A stop said so when it came; that line stays.
    if (!tx_standing.empty()) return show_status(tx_standing.c_str());
    return tx_stopped ? 1 : show_status(nullptr);
}

// Everything is offered (or the batch stopped): the end goes, and the batch
// is over once every block sent has been answered.
static int end_offers(int how) {
    close_file(how == BATCH_STOPPED ? "not sent completely" : nullptr);
    while (!tx_levels.empty()) pop_level();
    link_send(peer_station, build_batch_end(msg_area, tx_next_number - 1, how));
    tx_phase = PH_DRAIN;
    return tx_unanswered <= 0 ? finish() : 1;
}

static int offer(const FileInfo& info, int kind, const std::string& path) {
    Offer& o = tx_offer;
    o = Offer{};
    o.number = tx_next_number++;
    o.kind = kind;
    o.size = kind == OFFER_FILE ? info.size : 0;
    o.mtime_s = info.mtime_s;
    o.mtime_ns = info.mtime_ns;
    o.mode = info.mode;
    snprintf(o.path, sizeof o.path, "%s", path.c_str());
    link_send(peer_station, build_offer(msg_area, &o));
    tx_offered[o.number] = Offered{path, 0};
    // A file stays here until it is refused or the batch ends, since its
    // check may still refuse it; the oldest go first past a bound.
    if (tx_offered.size() > OFFERED_KEPT) tx_offered.erase(tx_offered.begin());
    return o.number;
}

static int last_byte_sent();

// One entry: a folder is offered and entered, a file offered and opened.
// 1 when its offer went.
static int offer_entry(Level& at, const std::string& name) {
    std::string path = at.path.empty() ? name : at.path + "/" + name;
    if (path.size() > OFFER_PATH_BYTES) return !skip_entry(at, name, path, "its path is too long to send");
    // Inside a folder the offers go without waiting for their answers: a
    // name the receiver would refuse (a hidden one, say) is skipped here,
    // before any of its bytes go. At the top the receiver's answer comes first.
    int check = at.path.empty() ? PATH_OK : path_check(path.c_str(), 0, 0);
    if (check != PATH_OK) return !skip_entry(at, name, path, path_check_text(check));
    FileInfo info;
    if (!file_info_at(at.fd, name.c_str(), &info)) return !skip_entry(at, name, path, strerror(errno));
    if (info.kind == KIND_LINK) return !skip_entry(at, name, path, "a symbolic link");
    if (info.kind == KIND_OTHER) return !skip_entry(at, name, path, "not a regular file or folder");
    if (info.kind == KIND_DIRECTORY) {
        int fd = file_open_beneath(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY, 0);
        std::vector<std::string> names;
        if (fd < 0 || !dir_list_fd(fd, &names)) {
            int e = errno;
            if (fd >= 0) file_close(fd);
            return !skip_entry(at, name, path, strerror(e));
        }
        int32_t number = offer(info, OFFER_FOLDER, path);
        tx_levels.push_back(Level{fd, names, 0, path, number, at.continued});
        return number;
    }
    int fd = file_open_beneath(at.fd, name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return !skip_entry(at, name, path, strerror(errno));
    if (!file_info_fd(fd, &info) || info.kind != KIND_REGULAR) {
        file_close(fd);
        return !skip_entry(at, name, path, "not a regular file");
    }
    if (info.size > MAX_BATCH_FILE) {
        file_close(fd);
        return !skip_entry(at, name, path, "larger than 2.1 TB, more than a transfer counts");
    }
    tx_file = fd;
    tx_piece_len = tx_piece_at = 0;
    tx_left = info.size;
    tx_block = 0;
    tx_path = path;
    hash_reset(HASH_SEND);
    tx_file_number = offer(info, OFFER_FILE, path);
    status_printf("Sending file...");
    companion_start(MOVE_OUT, path.c_str(), info.size);
    if (tx_all_files > 1) companion_one_of_many(MOVE_OUT);
    if (tx_left == 0) last_byte_sent();
    return tx_file_number;
}

// The file's last byte is read: its check goes, with what the file is now.
static int send_check() {
    FileCheck c = {};
    FileInfo now = {};
    c.number = tx_file_number;
    hash_now(HASH_SEND, c.hash);
    if (!file_info_fd(tx_file, &now)) now.size = -1;
    c.size = now.size < 0 ? 0 : now.size;
    c.mtime_s = now.mtime_s;
    c.mtime_ns = now.mtime_ns;
    // A file that changed is never taken: the receiver compares as well.
    if (now.size != tx_offer.size || now.mtime_s != tx_offer.mtime_s || now.mtime_ns != tx_offer.mtime_ns) {
        tx_changed = tx_file_number;
        status_naming(tx_path.c_str(), 1, "'%s' changed while it was sent: not received");
        companion_event(CE_REFUSED, "'%s' changed while it was sent: not received", tx_path.c_str());
        tx_standing = status_shown();
        tx_skipped++;
    }
    link_send(peer_station, build_file_check(msg_area, &c));
    return 1;
}

static int last_byte_sent() {
    tx_files++;
    tx_offered[tx_file_number].sent = 1;
    send_check();
    return close_file(nullptr);
}

// The next block of the file under way; 1 when one went.
// The next n bytes of the file into `to`: fewer when the file ended early,
// -1 when it could not be read. Only what the offer holds is read, so every
// byte hashed is a byte that goes.
static long read_block(uint8_t* to, size_t n) {
    size_t have = 0;
    while (have < n) {
        if (tx_piece_at == tx_piece_len) {
            int64_t unread = tx_left - (int64_t)have;
            size_t want = unread < (int64_t)READ_PIECE ? (size_t)unread : READ_PIECE;
            long got = file_read_all(tx_file, tx_piece, want);
            if (got < 0) return -1;
            if (got == 0) break;
            tx_piece_len = (size_t)got;
            tx_piece_at = 0;
            hash_add(HASH_SEND, tx_piece, tx_piece_len);
        }
        size_t take = n - have < tx_piece_len - tx_piece_at ? n - have : tx_piece_len - tx_piece_at;
        memcpy(to + have, tx_piece + tx_piece_at, take);
        tx_piece_at += take;
        have += take;
    }
    return (long)have;
}

static int send_block() {
    int32_t n = tx_left < BLOCK_SIZE ? (int32_t)tx_left : BLOCK_SIZE;
    long got = read_block(msg_area + OFF_DATA, (size_t)n);
    if (got != n) {
        // The receiver sees the next offer end this file short; it keeps
        // what it has under the temporary name.
        // The receiver is told as a single file's receiver is: it ends the
        // file at once and keeps what it has under the temporary name.
        const char* why = got < 0 ? strerror(errno) : "it shrank while sending";
        status_naming(tx_path.c_str(), 1, "'%s' not sent completely: %s", why);
        close_file("not sent completely");
        link_send(peer_station, build_given_up(msg_area, tx_path.c_str()));
        companion_event(CE_TEXT_SENT, "%s", (const char*)msg_area + OFF_TEXT);
        tx_skipped++;
        tx_standing = status_shown();
        return 0;
    }
    link_send(peer_station, build_block(msg_area, tx_block, n));
    tx_unanswered++;
    tx_left -= n;
    tx_bytes += n;
    tx_block++;
    if (tx_block % 50 == 0) status_printf("Sending (%lld bytes left)", (long long)tx_left);
    companion_left(MOVE_OUT, tx_left);
    if (tx_left == 0 && !tx_beside) last_byte_sent();
    return show_batch();
}

// Sends until the station must wait: for an acknowledgement, or for the
// answer to an entry at the top.
static int advance() {
    while (tx_phase == PH_NEXT) {
        if (tx_file >= 0 && tx_left == 0 && tx_beside) {
            tx_phase = PH_WAIT_HASH;  // its check goes once the part's has settled
            return 1;
        }
        if (tx_file >= 0) {
            int last = tx_left <= BLOCK_SIZE;
            if (send_block() && !last) {
                tx_phase = PH_WAIT_ACK;
                return 1;
            }
            continue;
        }
        if (tx_levels.empty()) return end_offers(BATCH_WHOLE);
        Level& at = tx_levels.back();
        if (at.next >= at.names.size()) {
            pop_level();
            continue;
        }
        std::string name = at.names[at.next++];
        int top = tx_levels.size() == 1;
        int continued = at.continued;  // offer_entry may add a level: `at` moves
        int32_t number = offer_entry(at, name);
        if (number > 0 && (top || (continued && tx_file >= 0 && number == tx_file_number))) {
            tx_waiting = number;
            tx_phase = PH_WAIT_ANSWER;
            return 1;
        }
    }
    return 1;
}

int batch_send_start(const char* const* names, int count) {
    if (tx_phase != PH_IDLE || count < 1) return 0;
    int dir = dir_open_current();
    if (dir < 0) return 0;
    return batch_send_start_in(dir, names, count);
}

int batch_send_start_in(int dir, const char* const* names, int count) {
    if (tx_phase != PH_IDLE || count < 1) {
        file_close(dir);
        return 0;
    }
    Level top{dir, {}, 0, "", 0, 0};
    for (int i = 0; i < count; i++) top.names.push_back(names[i]);
    tx_levels.clear();
    tx_levels.push_back(top);
    tx_next_number = 1;
    tx_offered.clear();
    tx_unanswered = 0;
    tx_stopped = 0;
    tx_files = tx_skipped = 0;
    tx_standing.clear();
    tx_all_files = 0;
    tx_all_bytes = 0;
    tx_bytes = 0;
    for (const std::string& n : top.names) count_entry(dir, n, 0);
    show_batch();
    link_send(peer_station, build_batch_totals(msg_area, tx_all_files, tx_all_bytes));
    tx_phase = PH_NEXT;
    advance();
    return 1;
}

int batch_send_ack() {
    if (tx_phase == PH_IDLE) return 0;
    tx_unanswered--;
    if (tx_phase == PH_WAIT_ACK) {
        tx_phase = PH_NEXT;
        return advance();
    }
    if (tx_phase == PH_DRAIN && tx_unanswered <= 0) return finish();
    return 1;
}

static int refused_by_check(const char* reason) {
    return strcmp(reason, CHECK_CHANGED) == 0 || strcmp(reason, CHECK_FAILED) == 0;
}

// Shown while a range of the file is hashed, never silently.
static int checking_status(int64_t done, int64_t all) {
    return status_naming(tx_path.c_str(), 1, "Checking '%s': %lld of %lld MB", (long long)(done >> 20),
                         (long long)(all >> 20));
}

static int checking_progress(int64_t done, int64_t all) {
    checking_status(done, all);
    return companion_left(MOVE_OUT, all - done);
}

// The file under way ends here, and the receiver is told as when it could
// not be read; what the receiver holds of it stays as it is.
static int end_file_unfit(const char* why) {
    status_naming(tx_path.c_str(), 1, "'%s' not sent: %s", why);
    companion_event(CE_REFUSED, "'%s' not sent: %s", tx_path.c_str(), why);
    tx_standing = status_shown();
    close_file("");
    link_send(peer_station, build_given_up(msg_area, tx_path.c_str()));
    tx_skipped++;
    return 1;
}

// The receiver holds `held` bytes of the file offered: the same range of
// this file is hashed, a step each turn of the main loop, while the
// receiver hashes its own, whose hash follows.
static int resume_from();

static int answer_check(const Answer& w) {
    int part = w.from_block > 0;
    if (w.held > tx_offer.size || (!part && w.held != tx_offer.size))
        return end_file_unfit("the answer names bytes it does not have");
    tx_check_read = 0;
    tx_theirs_in = 0;
    tx_check_number = w.number;
    tx_check_from = w.from_block;
    tx_check_held = w.held;
    // A part is hashed beside the rest, which goes at once; the stream's
    // hash then covers the bytes sent.
    if (part && (peer_speaks & SPEAKS_CHECK_BESIDE)) {
        tx_beside = 1;
        check_begin_beside(CHECK_OUT, tx_file, w.held, HASH_CHECK_OUT);
        hash_reset(HASH_SEND);
        if (!resume_from()) return end_file_unfit(strerror(errno));
        tx_phase = PH_NEXT;
        return 1;
    }
    companion_done(MOVE_OUT, "");
    companion_start(MOVE_OUT, tx_path.c_str(), w.held);
    checking_progress(0, w.held);
    check_begin(CHECK_OUT, tx_file, w.held, part ? HASH_SEND : HASH_CHECK_OUT);
    tx_phase = PH_WAIT_HASH;
    return 1;
}

static int compare_check(const uint8_t* theirs);
static int settle_beside(const uint8_t* theirs);

int batch_send_check_tick() {
    if (!check_going(CHECK_OUT)) return 0;
    if (tx_beside) {
        // Only looked at while the rest goes; waited for, and shown, once it has gone.
        int waiting = tx_phase == PH_WAIT_HASH;
        int how = check_step(CHECK_OUT, waiting ? check_step_ms : 0);
        if (waiting) checking_status(check_done_bytes(CHECK_OUT), tx_check_held);
        if (how == CHECK_GOING) return 1;
        tx_check_read = how == CHECK_READ;
        hash_now(HASH_CHECK_OUT, tx_check_hash);
        return tx_theirs_in ? settle_beside(tx_theirs) : 1;
    }
    int how = check_step(CHECK_OUT, check_step_ms);
    checking_progress(check_done_bytes(CHECK_OUT), tx_check_held);
    if (how == CHECK_GOING) return 1;
    tx_check_read = how == CHECK_READ;
    hash_now(tx_check_from > 0 ? HASH_SEND : HASH_CHECK_OUT, tx_check_hash);
    companion_done(MOVE_OUT, "");
    companion_start(MOVE_OUT, tx_path.c_str(), tx_offer.size);
    if (!tx_theirs_in) return 1;
    compare_check(tx_theirs);
    tx_phase = PH_NEXT;
    return advance();
}

// The file continues from the part the receiver holds; 0 when this file
// cannot be read from there.
static int resume_from() {
    tx_piece_len = tx_piece_at = 0;
    if (!file_read_from(tx_file, tx_check_held)) return 0;
    link_send(peer_station, build_resume(msg_area, tx_check_number, RESUME_FROM, tx_check_from));
    tx_block = tx_check_from;
    tx_left = tx_offer.size - tx_check_held;
    tx_all_bytes -= tx_check_held;
    status_naming(tx_path.c_str(), 1, "Resuming '%s' from byte %lld", (long long)tx_check_held);
    companion_event(0, "Resuming '%s' from byte %lld of %lld", tx_path.c_str(), (long long)tx_check_held,
                    (long long)tx_offer.size);
    companion_left(MOVE_OUT, tx_left);
    if (tx_left == 0 && !tx_beside) last_byte_sent();
    return 1;
}

// The file goes from its first byte: what the receiver holds differs (a
// whole file there is replaced as any other would be).
static int send_whole(int part) {
    hash_reset(HASH_SEND);
    tx_piece_len = tx_piece_at = 0;
    if (!file_read_from(tx_file, 0)) return end_file_unfit(strerror(errno));
    link_send(peer_station, build_resume(msg_area, tx_check_number, RESUME_WHOLE, 0));
    if (!part) return 1;
    status_naming(tx_path.c_str(), 1, "The part of '%s' there differs: it goes whole");
    companion_event(0, "The part of '%s' there differs: it goes whole", tx_path.c_str());
    return 1;
}

// Both hashes of a part checked beside its rest are here. The same: the
// file's check goes once its last byte has. Different: what went of the
// rest counts for nothing, and the file goes again from its first byte
// (the receiver empties the part when it reads the second word).
static int settle_beside(const uint8_t* theirs) {
    tx_beside = 0;
    if (tx_check_read && memcmp(tx_check_hash, theirs, HASH_BYTES) == 0) {
        if (tx_phase != PH_WAIT_HASH) return 1;
        last_byte_sent();
        show_batch();
        tx_phase = PH_NEXT;
        return advance();
    }
    tx_bytes -= tx_offer.size - tx_check_held - tx_left;
    tx_all_bytes += tx_check_held;
    tx_block = 0;
    tx_left = tx_offer.size;
    send_whole(1);
    companion_left(MOVE_OUT, tx_left);
    show_batch();
    // In the middle of the rest the next answer sends the first block.
    if (tx_phase != PH_WAIT_HASH) return 1;
    tx_phase = PH_NEXT;
    return advance();
}

// The receiver's hash of the range it named: the file continues from
// there, goes whole, or is skipped as the same.
static int compare_check(const uint8_t* theirs) {
    int part = tx_check_from > 0;
    int same = tx_check_read && memcmp(tx_check_hash, theirs, HASH_BYTES) == 0;
    int32_t number = tx_check_number;
    if (same && !part) {
        link_send(peer_station, build_resume(msg_area, number, RESUME_SKIP, 0));
        status_naming(tx_path.c_str(), 1, "'%s' is already there and the same: skipped");
        companion_event(0, "'%s' is already there and the same: skipped", tx_path.c_str());
        tx_standing = status_shown();
        tx_all_bytes -= tx_offer.size;
        tx_files++;
        return close_file("");
    }
    if (same && resume_from()) return 1;
    return send_whole(part);
}

int batch_send_part_hash() {
    int32_t number = 0;
    int64_t held = 0;
    uint8_t theirs[HASH_BYTES];
    if (tx_phase == PH_IDLE || !read_part_hash(msg_area, msg_length, &number, &held, theirs)) return 1;
    int awaited = (tx_phase == PH_WAIT_HASH || tx_beside) && !tx_theirs_in;
    if (!awaited || number != tx_check_number || held != tx_check_held || tx_file < 0) {
        companion_event(CE_REFUSED, "A hash for offer %d, not awaited, was ignored", (int)number);
        return 1;
    }
    if (check_going(CHECK_OUT)) {
        // Compared once this side's own hash is done.
        memcpy(tx_theirs, theirs, HASH_BYTES);
        tx_theirs_in = 1;
        return 1;
    }
    if (tx_beside) return settle_beside(theirs);
    compare_check(theirs);
    tx_phase = PH_NEXT;
    return advance();
}

int batch_send_answer() {
    Answer w;
    if (tx_phase == PH_IDLE || !read_answer(msg_area, msg_length, &w)) return 1;
    if (w.number >= tx_next_number) {
        companion_event(CE_REFUSED, "An answer to offer %d, never made, was ignored", (int)w.number);
        return 1;
    }
    if (w.verdict == ANSWER_CHECK) {
        int awaited = tx_phase == PH_WAIT_ANSWER && w.number == tx_waiting && tx_file >= 0 && w.number == tx_file_number;
        if (awaited) {
            answer_check(w);
            if (tx_phase == PH_NEXT) return advance();  // the rest goes beside the check
        } else if (tx_file >= 0 && w.number == tx_file_number) {
            // Its bytes are on their way already: no check can be taken now.
            end_file_unfit("the answer came out of turn");
        } else {
            companion_event(CE_REFUSED, "A check for offer %d, not awaited, was ignored", (int)w.number);
            return 1;
        }
    }
    if (w.verdict == ANSWER_CONTINUE && tx_phase == PH_WAIT_ANSWER && w.number == tx_waiting &&
        tx_levels.size() > 1 && tx_levels.back().number == w.number)
        tx_levels.back().continued = 1;
    int top_folder = tx_phase == PH_WAIT_ANSWER && w.number == tx_waiting && tx_levels.size() > 1 &&
                     tx_levels.back().number == w.number;
    if (w.verdict == ANSWER_REFUSE && top_folder) {
        // A folder refused at the top: the line stays once the batch is over.
        status_printf("Not sent: %s", w.reason);
        tx_standing = status_shown();
    }
    auto offered = tx_offered.find(w.number);
    std::string path = offered != tx_offered.end() ? offered->second.path : "?";
    // A file that went whole and is refused after all was not received.
    if (w.verdict == ANSWER_REFUSE && offered != tx_offered.end() && offered->second.sent) {
        tx_files--;
        offered->second.sent = 0;
    }
    if (w.verdict == ANSWER_REFUSE && w.number == tx_changed) {
        // Said here already when its check went.
    } else if (w.verdict == ANSWER_REFUSE && refused_by_check(w.reason)) {
        // Refused after its last byte went: by its check.
        status_naming(path.c_str(), 1, "'%s' was not received: %s", w.reason);
        companion_event(CE_REFUSED, "'%s' was not received: %s", path.c_str(), w.reason);
        tx_standing = status_shown();
        tx_skipped++;
    } else if (w.verdict == ANSWER_REFUSE) {
        if (strcmp(w.reason, "its folder was refused") != 0) {
            companion_event(CE_REFUSED, "'%s' refused by the other station: %s", path.c_str(), w.reason);
            tx_skipped++;
        }
        if (tx_file >= 0 && w.number == tx_file_number) close_file("");
        for (size_t i = 1; i < tx_levels.size(); i++) {
            if (tx_levels[i].number != w.number) continue;
            std::string inside = tx_levels[i].path + "/";
            if (tx_file >= 0 && tx_path.compare(0, inside.size(), inside) == 0) close_file("");
            while (tx_levels.size() > i) pop_level();
            break;
        }
        show_batch();
    }
    // Only a refusal is final: a file taken may still be refused by its check.
    if (w.verdict == ANSWER_REFUSE && offered != tx_offered.end()) tx_offered.erase(offered);
    // A file refused while its check is under way awaits no hash any more.
    if ((tx_phase == PH_WAIT_ANSWER && w.number == tx_waiting) ||
        (tx_phase == PH_WAIT_HASH && w.number == tx_check_number && tx_file < 0)) {
        tx_phase = PH_NEXT;
        return advance();
    }
    return 1;
}

int batch_send_stopped(const char* reason) {
    if (tx_phase == PH_IDLE || tx_phase == PH_DRAIN) return 1;
    tx_stopped = 1;
    status_printf("The other station stopped the batch: %s", reason);
    companion_event(CE_REFUSED, "The other station stopped the batch: %s", reason);
    return end_offers(BATCH_STOPPED);
}

int batch_send_stop_here() {
    if (tx_phase == PH_IDLE || tx_phase == PH_DRAIN) return 0;
    tx_stopped = 1;
    close_file("not sent completely");
    while (!tx_levels.empty()) pop_level();
    link_send(peer_station, build_stop(msg_area, tx_file_number, STOP_BY_SENDER, "stopped by its sender"));
    status_printf("The batch was stopped here");
    companion_event(CE_REFUSED, "The batch was stopped here");
    tx_phase = PH_DRAIN;
    return tx_unanswered <= 0 ? finish() : 1;
}

}  // namespace korvel

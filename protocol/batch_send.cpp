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
// over when every block has been answered. Under vantor --stop-and-wait
// there is no exception: every block is answered before anything more goes. Each entry at the top of the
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
// reading only that range, and sent; the receiver compares and its word
// says whether the file continues from there, goes whole, or is skipped as
// already there. A part is hashed beside its rest, which goes at once; a
// part found different then sends the file again from its start. An older
// receiver's check (its hello without bit 4) is answered whole. Inside a
// folder whose unfinished copy the receiver took up, each file waits for
// its answer, as entries at the top do.
//
// Links are never followed, and devices, FIFOs and sockets are never
// opened: each is skipped with a line, as is what cannot be read and,
// inside a folder, a name the receiver would refuse. The receiver is told
// what the batch holds before the first offer, and again when a skip makes
// it hold less, so that both panels show the batch whole.
//
// What the batch leaves out is said on both sides: each entry skipped, and
// each file withdrawn after its offer (it shrank, could not be read, or
// changed while it was sent), goes to the receiver as MSG_LEFT_OUT with its
// reason, and both sides end the batch with a line that counts them. Once
// its end has gone, the batch is over here only when every block has been
// answered and the receiver has said that the batch is over there too
// (MSG_BATCH_DONE): a failure it meets after the last block (the folder's
// sync or rename, a disk that fills late, its directory removed) comes
// before that word and is said here.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "protocol/transfer.h"
#include "screen/companion.h"
#include "screen/outcome.h"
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
static int tx_left_out;        // entries skipped or withdrawn: each was told to the receiver
// Once the offers are over: the receiver's word that the batch is over on
// its side is awaited (a peer that says it sends one), and came.
static int tx_await_done, tx_done_in;
static int tx_file_dir = -1;   // the folder the file under way is in, and its name there
static std::string tx_name;
static int tx_all_files;       // files of the batch, counted at its start
static int64_t tx_all_bytes;
static std::string tx_standing;  // a line about an entry: the field shows it when the batch ends
static int64_t tx_bytes;
static int64_t tx_held;        // bytes of resumed parts the receiver had: done, never moved
// For the line that says what the batch did: the entries it names, the first
// one, those of them that did not go whole (refused, given up, left out at
// the top), and the sizes of the files that went.
static int tx_entries, tx_first_folder;
static std::string tx_first;
static std::set<std::string> tx_short;
static int64_t tx_whole_bytes;

// The entry at the top of the batch that `path` is in did not go whole.
static int short_entry(const std::string& path) {
    tx_short.insert(path.substr(0, path.find('/')));
    return 1;
}
// The offers of the batch, so that a refusal names its entry; `sent`
// once a file's last byte went (it counted as sent).
struct Offered {
    std::string path;
    int sent;
    int kind;
    int64_t size;
};
static std::map<int32_t, Offered> tx_offered;
enum { OFFERED_KEPT = 65536 };
static Offer tx_offer;             // the offer of the file under way
static int32_t tx_changed;         // the last file found changed here: its refusal is no news
// A check under way: the range the receiver named. This side hashes that
// range of its own file and sends the hash; the receiver compares it with
// its own and its word (MSG_RESUME) ends the check: the file continues,
// goes whole, or is skipped. A part's rest goes at once, beside the hash,
// and the file's own check waits for that word.
enum { TX_NO_CHECK, TX_CHECK_OPEN, TX_CHECK_OLDER, TX_CHECK_SETTLED };
static int tx_check;               // TX_*: TX_CHECK_OLDER, an older receiver's check, whose hash is awaited
static int32_t tx_check_number, tx_check_from;
static int64_t tx_check_held;
static int tx_hash_sent;           // this side's hash of the range went: the word may come

int batch_sending() { return tx_phase != PH_IDLE; }

static int show_batch() { return companion_batch(MOVE_OUT, tx_files, tx_all_files, tx_bytes + tx_held, tx_all_bytes); }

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

// Whatever the batch leaves out, the receiver hears of with its reason.
static int tell_left_out(int32_t number, const std::string& path, const char* why) {
    tx_left_out++;
    if (peer_speaks & SPEAKS_BATCH_DONE) link_send(peer_station, build_left_out(msg_area, number, path.c_str(), why));
    return 1;
}

static int skip(const std::string& path, const char* why) {
    tx_skipped++;
    // Left out inside a folder, the folder still goes: the count says it.
    if (path.find('/') == std::string::npos) short_entry(path);
    tell_left_out(0, path, why);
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
    tx_check = TX_NO_CHECK;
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
    char left[48] = "";
    if (tx_left_out > 0) snprintf(left, sizeof left, "; %d left out", tx_left_out);
    companion_event(0, "Sent %d file%s, %s bytes%s%s", tx_files, tx_files == 1 ? "" : "s", size_text,
                    tx_stopped ? ": the batch was stopped" : "", left);
    // What was left out is counted in the last line, after what stands (a
    // stop or refusal, said when it came), or after what was sent.
    if (tx_stopped) {
        if (tx_left_out > 0 && !tx_standing.empty())
            return show_status((utf8_cut(tx_standing.c_str(), STATUS_TEXT_COLS - strlen(left), CUT_END) + left).c_str());
        return tx_standing.empty() ? 1 : show_status(tx_standing.c_str());
    }
    Outcome o = {1, tx_entries, tx_entries - (int)tx_short.size(), tx_first, tx_first_folder, tx_files, tx_whole_bytes,
                 tx_standing, tx_left_out};
    return show_status(outcome_line(o, STATUS_TEXT_COLS).c_str());
}

// The batch is over here once every block sent has been answered and, with
// a peer that says so, the receiver has ended it too.
static int drained() { return tx_unanswered <= 0 && (!tx_await_done || tx_done_in); }

static int drain() {
    tx_phase = PH_DRAIN;
    tx_await_done = (peer_speaks & SPEAKS_BATCH_DONE) != 0;
    tx_done_in = 0;
    return drained() ? finish() : 1;
}

// Everything is offered (or the batch stopped): the end goes, and the batch
// is over once it has drained.
static int end_offers(int how) {
    close_file(how == BATCH_STOPPED ? "not sent completely" : nullptr);
    while (!tx_levels.empty()) pop_level();
    link_send(peer_station, build_batch_end(msg_area, tx_next_number - 1, how));
    return drain();
}

int batch_send_done() {
    int32_t files = 0;
    if (!read_batch_done(msg_area, msg_length, &files)) return 1;
    if (tx_phase != PH_DRAIN || !tx_await_done || tx_done_in) {
        companion_event(CE_REFUSED, "The other station's word that a batch ended, not awaited, was ignored");
        return 1;
    }
    tx_done_in = 1;
    return drained() ? finish() : 1;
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
    tx_offered[o.number] = Offered{path, 0, kind, o.size};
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
    tx_file_dir = at.fd;
    tx_name = name;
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
// Its name must still name the file that was read: a file replaced by a
// rename while it was sent keeps its old size and time on the descriptor,
// and what went is then the old version, which is not what the name holds.
static int send_check() {
    FileCheck c = {};
    FileInfo now = {}, named = {};
    c.number = tx_file_number;
    hash_now(HASH_SEND, c.hash);
    if (!file_info_fd(tx_file, &now)) now.size = -1;
    c.size = now.size < 0 ? 0 : now.size;
    c.mtime_s = now.mtime_s;
    c.mtime_ns = now.mtime_ns;
    int same_file = tx_file_dir >= 0 && file_info_at(tx_file_dir, tx_name.c_str(), &named) &&
                    named.device == now.device && named.inode == now.inode;
    // A file that changed is never taken: the receiver compares as well, and
    // hears why from here.
    if (now.size != tx_offer.size || now.mtime_s != tx_offer.mtime_s || now.mtime_ns != tx_offer.mtime_ns ||
        !same_file) {
        tx_changed = tx_file_number;
        short_entry(tx_path);
        status_naming(tx_path.c_str(), 1, "'%s' changed while it was sent: not received");
        companion_event(CE_REFUSED, "'%s' changed while it was sent: not received", tx_path.c_str());
        tx_standing = status_shown();
        tx_skipped++;
        if (peer_speaks & SPEAKS_BATCH_DONE) return tell_left_out(tx_file_number, tx_path, CHECK_CHANGED);
        // A peer that is not told compares the check alone: one that cannot match.
        c.hash[0] ^= 1;
    }
    link_send(peer_station, build_file_check(msg_area, &c));
    return 1;
}

// The file under way goes no further: the receiver ends it with the same
// reason, keeping what it has under the temporary name (a peer that is not
// told why hears the single file's text).
static int withdraw(const char* why) {
    if (peer_speaks & SPEAKS_BATCH_DONE) return tell_left_out(tx_file_number, tx_path, why);
    tx_left_out++;
    link_send(peer_station, build_given_up(msg_area, tx_path.c_str()));
    return companion_event(CE_TEXT_SENT, "%s", (const char*)msg_area + OFF_TEXT);
}

static int last_byte_sent() {
    tx_files++;
    tx_whole_bytes += tx_offer.size;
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
        companion_event(CE_REFUSED, "'%s' not sent completely: %s", tx_path.c_str(), why);
        close_file("not sent completely");
        withdraw(why);
        tx_skipped++;
        short_entry(tx_path);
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
    // While a check is open the file's own check waits for the receiver's word.
    if (tx_left == 0 && tx_check != TX_CHECK_OPEN) last_byte_sent();
    return show_batch();
}

// Sends until the station must wait: for an acknowledgement, or for the
// answer to an entry at the top.
static int advance() {
    while (tx_phase == PH_NEXT) {
        if (tx_file >= 0 && tx_left == 0 && tx_check == TX_CHECK_OPEN) {
            tx_phase = PH_WAIT_HASH;  // its check goes once the receiver's word has come
            return 1;
        }
        if (tx_file >= 0) {
            // Under vantor --stop-and-wait no block goes, the next file's
            // first included, before the last block sent is answered by the
            // receiver. The next offer may: the receiver answers the last
            // block of a file inside a folder only when the batch's next
            // message comes, so that it can still refuse the folder.
            if (tx_unanswered > 0 && link_stop_and_wait()) {
                tx_phase = PH_WAIT_ACK;
                return 1;
            }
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
    tx_files = tx_skipped = tx_left_out = 0;
    tx_await_done = tx_done_in = 0;
    tx_standing.clear();
    tx_all_files = 0;
    tx_all_bytes = 0;
    tx_bytes = 0;
    tx_held = 0;
    tx_entries = count;
    tx_first = names[0];
    FileInfo first;
    tx_first_folder = file_info_at(dir, names[0], &first) && first.kind == KIND_DIRECTORY;
    tx_short.clear();
    tx_whole_bytes = 0;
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
    if (tx_phase == PH_DRAIN && drained()) return finish();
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
    withdraw(why);
    tx_skipped++;
    short_entry(tx_path);
    return 1;
}

// The receiver holds `held` bytes of the file offered. A receiver that
// checks turned around gets this side's hash of that range of this file
// (read a step each turn of the main loop, or for a part beside its rest,
// which goes at once from the part's end) and answers with its word. An
// older receiver sends its own hash instead, and takes a word only once it
// went: that hash is awaited and never looked at, and the file goes whole,
// so that nothing of a file is judged by a hash of the receiver's bytes.
static int resume_from();

static int answer_check(const Answer& w) {
    int part = w.from_block > 0;
    if (w.held > tx_offer.size || (!part && w.held != tx_offer.size))
        return end_file_unfit("the answer names bytes it does not have");
    tx_check_number = w.number;
    tx_check_from = w.from_block;
    tx_check_held = w.held;
    tx_hash_sent = 0;
    if (!(peer_speaks & SPEAKS_CHECK_TURNED)) {
        tx_check = TX_CHECK_OLDER;
        tx_phase = PH_WAIT_HASH;
        return 1;
    }
    tx_check = TX_CHECK_OPEN;
    if (part) {
        check_begin_beside(CHECK_OUT, tx_file, w.held, HASH_CHECK_OUT);
        hash_reset(HASH_SEND);  // the file's own check covers the bytes sent from the part's end
        if (!resume_from()) return end_file_unfit(strerror(errno));
        tx_phase = PH_NEXT;
        return 1;
    }
    companion_done(MOVE_OUT, "");
    companion_start(MOVE_OUT, tx_path.c_str(), w.held);
    checking_progress(0, w.held);
    check_begin(CHECK_OUT, tx_file, w.held, HASH_CHECK_OUT);
    tx_phase = PH_WAIT_HASH;
    return 1;
}

// The file under way ends on a word that does not fit its check; the batch
// goes on with the next entry once nothing of it is awaited.
static int end_unfit_word() {
    end_file_unfit("the receiver's word does not fit the check");
    if (tx_phase != PH_WAIT_HASH) return 1;
    tx_phase = PH_NEXT;
    return advance();
}

int batch_send_check_tick() {
    if (!check_going(CHECK_OUT)) return 0;
    int part = tx_check_from > 0;
    // A part's range is only looked at while the rest goes; waited for, and
    // shown, once all of it has gone.
    int waiting = !part || tx_phase == PH_WAIT_HASH;
    int how = check_step(CHECK_OUT, waiting ? check_step_ms : 0);
    if (part && waiting) checking_status(check_done_bytes(CHECK_OUT), tx_check_held);
    if (!part) checking_progress(check_done_bytes(CHECK_OUT), tx_check_held);
    if (how == CHECK_GOING) return 1;
    if (!part) {
        companion_done(MOVE_OUT, "");
        companion_start(MOVE_OUT, tx_path.c_str(), tx_offer.size);
    }
    // This side cannot read what it offered: the file ends here, and the
    // receiver keeps what it holds.
    if (how == CHECK_UNREAD) {
        int e = errno;
        end_file_unfit(e ? strerror(e) : "it shrank while sending");
        if (tx_phase != PH_WAIT_HASH) return 1;
        tx_phase = PH_NEXT;
        return advance();
    }
    uint8_t hash[HASH_BYTES];
    hash_now(HASH_CHECK_OUT, hash);
    link_send(peer_station, build_part_hash(msg_area, tx_check_number, tx_check_held, hash));
    tx_hash_sent = 1;
    return 1;
}

// The file continues from the part the receiver holds; 0 when this file
// cannot be read from there.
static int resume_from() {
    tx_piece_len = tx_piece_at = 0;
    if (!file_read_from(tx_file, tx_check_held)) return 0;
    tx_block = tx_check_from;
    tx_left = tx_offer.size - tx_check_held;
    // What the receiver holds counts as done, as its side counts it; no rate counts it.
    tx_held += tx_check_held;
    companion_batch_held(MOVE_OUT, tx_check_held);
    status_naming(tx_path.c_str(), 1, "Resuming '%s' from byte %lld", (long long)tx_check_held);
    companion_event(0, "Resuming '%s' from byte %lld of %lld", tx_path.c_str(), (long long)tx_check_held,
                    (long long)tx_offer.size);
    companion_resume(MOVE_OUT, tx_offer.size, tx_check_held);
    return 1;
}

// The file goes from its first byte: what the receiver holds differs (a
// whole file there is replaced as any other would be). An older receiver
// is told so (`tell`); one that checks turned around said it itself.
static int send_whole(int part, int tell) {
    hash_reset(HASH_SEND);
    tx_piece_len = tx_piece_at = 0;
    if (!file_read_from(tx_file, 0)) return end_file_unfit(strerror(errno));
    if (tell) link_send(peer_station, build_resume(msg_area, tx_check_number, RESUME_WHOLE, 0));
    if (!part || tell) return 1;
    status_naming(tx_path.c_str(), 1, "The part of '%s' there differs: it goes whole");
    companion_event(0, "The part of '%s' there differs: it goes whole", tx_path.c_str());
    return 1;
}

// The receiver's word on a part: the same, and the file's check goes once
// its last byte has; different, and what went of the rest counts for
// nothing: the file goes again from its first byte (the receiver drops what
// of the rest is still on its way and takes block 0 on).
static int part_settled(int how) {
    if (how == RESUME_FROM) {
        if (tx_phase != PH_WAIT_HASH) return 1;
        last_byte_sent();
        show_batch();
        tx_phase = PH_NEXT;
        return advance();
    }
    check_end(CHECK_OUT);
    tx_bytes -= tx_offer.size - tx_check_held - tx_left;
    tx_held -= tx_check_held;
    companion_batch_held(MOVE_OUT, -tx_check_held);
    tx_block = 0;
    tx_left = tx_offer.size;
    send_whole(1, 0);
    companion_resume(MOVE_OUT, tx_offer.size, 0);
    show_batch();
    // In the middle of the rest the next answer sends the first block.
    if (tx_phase != PH_WAIT_HASH) return 1;
    tx_phase = PH_NEXT;
    return advance();
}

int batch_send_file_under_way(int32_t number) {
    return tx_phase != PH_IDLE && tx_file >= 0 && number == tx_file_number;
}

// The receiver's word (MSG_RESUME) on the file under way. It fits only once
// this side's hash went, only once, and only as the check allows: a part
// continues from the very block the check named or goes whole; a whole file
// is skipped or goes whole. Anything else ends the file. A word for no file
// being sent may be a sender's, to the file this station receives.
int batch_send_resume() {
    int32_t number = 0, from = 0;
    int how = 0;
    if (!read_resume(msg_area, msg_length, &number, &how, &from)) return 1;
    if (!batch_send_file_under_way(number)) return receive_resume();
    if (tx_check == TX_NO_CHECK) {
        companion_event(CE_REFUSED, "A word for offer %d, never asked for, was ignored", (int)number);
        return 1;
    }
    int part = tx_check_from > 0;
    int fits = tx_check == TX_CHECK_OPEN && tx_hash_sent && number == tx_check_number &&
               (part ? how == RESUME_WHOLE || (how == RESUME_FROM && from == tx_check_from) : how != RESUME_FROM);
    if (!fits) return end_unfit_word();
    tx_check = TX_CHECK_SETTLED;
    if (part) return part_settled(how);
    if (how == RESUME_SKIP) {
        status_naming(tx_path.c_str(), 1, "'%s' is already there and the same: skipped");
        companion_event(0, "'%s' is already there and the same: skipped", tx_path.c_str());
        tx_standing = status_shown();
        tx_all_bytes -= tx_offer.size;
        tx_files++;
        tx_whole_bytes += tx_offer.size;
        close_file("");
    } else {
        send_whole(0, 0);
    }
    tx_phase = PH_NEXT;
    return advance();
}

// A MSG_PART_HASH for the file under way: an older receiver's hash of what
// it holds, which only says its check is done (its value is never looked
// at: the file goes whole); from a receiver that checks turned around, which
// never sends one, it ends the file.
int batch_send_part_hash() {
    int32_t number = 0;
    int64_t held = 0;
    uint8_t theirs[HASH_BYTES];
    if (tx_phase == PH_IDLE || !read_part_hash(msg_area, msg_length, &number, &held, theirs)) return 1;
    int older = !(peer_speaks & SPEAKS_CHECK_TURNED);
    if (!batch_send_file_under_way(number) || (older && tx_check != TX_CHECK_OLDER)) {
        companion_event(CE_REFUSED, "A hash for offer %d, not awaited, was ignored", (int)number);
        return 1;
    }
    if (!older) return end_unfit_word();
    tx_check = TX_CHECK_SETTLED;
    tx_block = 0;
    tx_left = tx_offer.size;
    send_whole(tx_check_from > 0, 1);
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
    if (w.verdict == ANSWER_REFUSE) short_entry(path);
    if (w.verdict == ANSWER_REFUSE && offered != tx_offered.end() && offered->second.sent) {
        tx_files--;
        tx_whole_bytes -= offered->second.size;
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
    } else if (w.verdict == ANSWER_REFUSE && !top_folder && offered != tx_offered.end() && offered->second.kind == OFFER_FOLDER &&
               path.find('/') == std::string::npos) {
        // A folder at the top refused at its end, after all it holds went
        // (something went missing from it there): the line stays.
        status_naming(path.c_str(), 1, "'%s' was not received: %s", w.reason);
        companion_event(CE_REFUSED, "'%s' was not received: %s", path.c_str(), w.reason);
        tx_standing = status_shown();
        tx_skipped++;
    } else if (w.verdict == ANSWER_REFUSE) {
        if (strcmp(w.reason, "its folder was refused") != 0) {
            // The last such line stands once the batch ends, so that one that
            // comes after the last block (the folder's rename) is said too.
            // A file at the top is told on the message line; an entry at
            // the top refused at its offer was said above or is told so.
            int at_offer = tx_phase == PH_WAIT_ANSWER && w.number == tx_waiting;
            int told = offered != tx_offered.end() && offered->second.kind == OFFER_FILE && path.find('/') == std::string::npos;
            if (!at_offer && !told) {
                status_naming(path.c_str(), 1, "'%s' refused by the other station: %s", w.reason);
                tx_standing = status_shown();
            } else if (told) {
                // Its line waits for the batch's end, which says what went.
                tx_standing = text_naming(STATUS_TEXT_COLS, path.c_str(), 1, "'%s' refused by the other station: %s", w.reason);
            }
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

// The receiver's stop may come once every offer went (its disk filled on
// the last file): it is said all the same, and the batch drains as it did.
int batch_send_stopped(const char* reason) {
    if (tx_phase == PH_IDLE) return 1;
    int draining = tx_phase == PH_DRAIN;
    tx_stopped = 1;
    status_printf("The other station stopped the batch: %s", reason);
    tx_standing = status_shown();
    companion_event(CE_REFUSED, "The other station stopped the batch: %s", reason);
    return draining ? 1 : end_offers(BATCH_STOPPED);
}

int batch_send_stop_here() {
    if (tx_phase == PH_IDLE || tx_phase == PH_DRAIN) return 0;
    tx_stopped = 1;
    close_file("not sent completely");
    while (!tx_levels.empty()) pop_level();
    link_send(peer_station, build_stop(msg_area, tx_file_number, STOP_BY_SENDER, "stopped by its sender"));
    status_printf("The batch was stopped here");
    tx_standing = status_shown();
    companion_event(CE_REFUSED, "The batch was stopped here");
    return drain();
}

// What the other station keeps of the batch under way, as far as this side
// can tell: a receiver that takes up what it holds (its hello's bit 4) keeps
// the folder under way, or the part of a file at the top large enough to be
// marked, of which this side counts the blocks answered.
int batch_send_kept(std::vector<Kept>* kept) {
    if (tx_phase == PH_IDLE || tx_stopped || !(peer_speaks & SPEAKS_CHECK_TURNED)) return 0;
    if (tx_levels.size() > 1) {
        kept->push_back(Kept{tx_levels[1].path, 1, 0, 0});
        return 1;
    }
    if (tx_file < 0 || tx_offer.size < 1000000) return 0;
    int64_t have = tx_offer.size - tx_left - tx_unanswered * BLOCK_SIZE;
    if (have < BLOCK_SIZE) return 0;
    kept->push_back(Kept{tx_path, 0, have, tx_offer.size});
    return 1;
}

}  // namespace korvel

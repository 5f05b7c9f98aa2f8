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
// (or skips that folder) at once. What a refusal leads to here is decided by
// its kind (protocol/README.md), never by its words, which are the user's.
//
// Every file is hashed as it is read, and after its last block goes its
// check: the hash, and the size and time the file has once its last byte was
// read, so that the receiver takes no file that changed while it was sent.
// A receiver that holds some of a file answers its offer with a check of
// that part (or of its whole copy); the exchange that settles it, on this
// side as on the receiver's, is in resume.cpp, which asks this file to wait,
// go on from the part's end or from the start, or skip the file. Inside a
// folder whose unfinished copy the receiver took up, each file waits for
// its answer, as entries at the top do. This file keeps the walk, the
// offers and the reading.
//
// Links are never followed: inside a folder, toward a peer that takes them,
// a link whose target stays inside the folder goes as the same link (its
// target read, never what it names); any other link is skipped with a line.
// Devices, FIFOs and sockets are never opened: each is skipped with a line,
// as is what cannot be read and, inside a folder, a name the receiver would
// refuse (a hidden one, toward a peer that refuses those). The receiver is told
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
//
// A receiver that updated a folder already there (it answered the folder's
// offer as it answers an unfinished copy's) says before that word what
// became of its files (MSG_UPDATED): this side's line says so too, once the
// counts agree with what this side saw go and found the same.
//
// What happens when an offer is refused is here (answer_refuse): by the
// refusal's kind, the entry is said not sent (or not received, when it was
// refused after its last byte went), the file under way stops, a folder's
// rest is skipped, and the batch goes on with the next entry. The receiver
// only says why (batch_receive.cpp) and drops the blocks still on their way.
//
// Its exports are batch_send_*; resume.cpp moves the walk through those of
// resume.h.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "protocol/batch_send.h"
#include "protocol/check.h"
#include "protocol/holes.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "protocol/resume.h"
#include "protocol/squeeze.h"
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
// The run of the file read for a piece (squeeze.cpp): its frame's parts go
// one a message, or, when it did not shrink, its bytes go as blocks.
struct SqueezeRun {
    uint8_t raw[PIECE_BYTES];
    int32_t raw_len, raw_at;  // bytes read, and of them gone as blocks
    uint8_t frame[PIECE_BYTES];
    int32_t frame_len, frame_at;  // its frame (0: none), and of it gone
    int32_t plain_blocks;         // blocks to go plain before compressing is asked again
};
static SqueezeRun tx_sq;
static int run_clear() {
    tx_sq.raw_len = tx_sq.raw_at = tx_sq.frame_len = tx_sq.frame_at = tx_sq.plain_blocks = 0;
    return 1;
}
// The file's bytes each message not yet answered carried, oldest first
// (a piece's bytes with its last part), for what the receiver holds.
static std::deque<int32_t> tx_in_flight;
static int64_t tx_left;
// Toward a peer that takes holes as lengths (SPEAKS_HOLES), the file goes as
// runs: a hole up to tx_hole_end, then blocks up to tx_data_end, where the
// next run is looked for. Toward any other the file is one run of blocks.
static int64_t tx_hole_end, tx_data_end;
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
static StandingLine tx_standing;  // a line about an entry: the field shows it when the batch ends
static int64_t tx_bytes;
static int64_t tx_held;        // bytes of resumed parts the receiver had: done, never moved
// For the line that says what the batch did: the entries it names, the first
// one, those of them that did not go whole (refused, given up, left out at
// the top), and the sizes of the files that went.
static int tx_entries, tx_first_folder;
static std::string tx_first;
static std::set<std::string> tx_short;
static int64_t tx_whole_bytes;
static int tx_same;          // files the receiver had whole and the same: skipped
static Updated tx_update;    // the receiver's update of the one folder, as it told it (number 0: none)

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
int batch_send_going() { return tx_phase != PH_IDLE; }

// The byte of the file under way that goes next.
static int64_t tx_at() { return tx_offer.size - tx_left; }

// The file goes on from `at`: its next run is looked for there.
static int runs_from(int64_t at) {
    tx_hole_end = at;
    tx_data_end = (peer_speaks & SPEAKS_HOLES) ? at : tx_offer.size;
    return 1;
}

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
    status_said(CE_REFUSED, path.c_str(), "Skipped '%s': %s", why);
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
    resume_out_end();  // a check of it under way ends with it
    file_close(tx_file);
    tx_file = -1;
    tx_piece_len = tx_piece_at = 0;
    run_clear();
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
    std::string left_text = outcome_left_out(tx_left_out);
    const char* left = left_text.c_str();
    companion_event(0, "Sent %d file%s, %s bytes%s%s", tx_files, tx_files == 1 ? "" : "s", size_text,
                    tx_stopped ? ": the batch was stopped" : "", left);
    // What was left out is counted in the last line, after what stands (a
    // stop or refusal, said when it came), or after what was sent.
    if (tx_stopped) {
        if (tx_left_out > 0 && status_show_standing(tx_standing, left)) return 1;
        status_show_standing(tx_standing, "");
        return 1;
    }
    Outcome o = {1, tx_entries, tx_entries - (int)tx_short.size(), tx_first, tx_first_folder, tx_files, tx_whole_bytes,
                 tx_standing.text, tx_left_out};
    o.updated = tx_update.number > 0;
    o.news = tx_update.news;
    o.replaced = tx_update.replaced;
    o.same = tx_update.same;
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

// The receiver's count of an update of the one folder sent, taken only when
// it fits what this side counted: the files that went (new or replaced
// there) and those skipped as the same.
int batch_send_updated() {
    Updated u;
    if (!read_updated(msg_area, msg_length, &u) || tx_phase == PH_IDLE) return 1;
    int fits = u.number == 1 && tx_entries == 1 && tx_first_folder && u.same == tx_same &&
               (int64_t)u.news + u.replaced == (int64_t)tx_files - tx_same;
    if (!fits) {
        companion_event(CE_REFUSED, "The other station's count of its update does not fit what went: ignored");
        return 1;
    }
    tx_update = u;
    return 1;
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

static int offer(const FileInfo& info, int kind, const std::string& path, const char* target = nullptr,
                 long target_len = 0) {
    Offer& o = tx_offer;
    o = Offer{};
    if (kind == OFFER_LINK) {
        memcpy(o.target, target, (size_t)target_len);
        o.target_len = (int32_t)target_len;
    }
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

// A link inside a folder goes as the link it is, never followed, when the
// peer takes links and its target stays inside the folder sent; any other
// is skipped with why. A link tagged on its own at the top is skipped too:
// its target means nothing without the folder around it.
static int offer_link(Level& at, const std::string& name, const std::string& path, const FileInfo& info) {
    if (at.path.empty() || !(peer_speaks & SPEAKS_LINKS)) return !skip_entry(at, name, path, "a symbolic link");
    static char target[PATH_MAX + 1];
    long n = link_read_beneath(at.fd, name.c_str(), target, sizeof target);
    if (n < 0) return !skip_entry(at, name, path, strerror(errno));
    int rule = n > PATH_MAX - 1 ? LINK_TOO_LONG : paths_check_link(path.c_str(), target, (size_t)n);
    if (rule != LINK_OK) return !skip_entry(at, name, path, paths_link_text(rule));
    if (!build_offer_link_fits(path.size(), (size_t)n))
        return !skip_entry(at, name, path, "a symbolic link whose path and target are too long to send");
    return offer(info, OFFER_LINK, path, target, n);
}

// One entry: a folder is offered and entered, a file offered and opened.
// 1 when its offer went.
static int offer_entry(Level& at, const std::string& name) {
    std::string path = at.path.empty() ? name : at.path + "/" + name;
    if (path.size() > OFFER_PATH_BYTES) return !skip_entry(at, name, path, "its path is too long to send");
    // Inside a folder the offers go without waiting for their answers: a
    // name the receiver would refuse (a hidden one, say) is skipped here,
    // before any of its bytes go. At the top the receiver's answer comes first.
    // A peer that takes hidden names inside a folder still refuses its own
    // temporary names there.
    int hidden_inside = (peer_speaks & SPEAKS_LINKS) != 0;
    int check = at.path.empty() ? PATH_OK : paths_check(path.c_str(), 0, 0, hidden_inside);
    if (check != PATH_OK) return !skip_entry(at, name, path, paths_check_text(check));
    FileInfo info;
    if (!file_info_at(at.fd, name.c_str(), &info)) return !skip_entry(at, name, path, strerror(errno));
    if (info.kind == KIND_LINK) return offer_link(at, name, path, info);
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
    run_clear();
    tx_left = info.size;
    tx_block = 0;
    tx_path = path;
    hash_reset(HASH_SEND);
    tx_file_number = offer(info, OFFER_FILE, path);
    runs_from(0);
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
        status_said(CE_REFUSED, tx_path.c_str(), "'%s' changed while it was sent: not received");
        status_stands(&tx_standing);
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
    return companion_event(CE_TEXT_SENT, "%s", text_of(msg_area));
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
            // Never past the run: what lies beyond it may be a hole, hashed as one.
            int64_t unread = tx_data_end - (tx_at() + (int64_t)have);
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

// A file that cannot be read to the end as offered ends here: the receiver
// sees the next offer end this file short; it keeps what it has under the
// temporary name.
static int cut_short(long got) {
    const char* why = got < 0 ? strerror(errno) : "it shrank while sending";
    status_said(CE_REFUSED, tx_path.c_str(), "'%s' not sent completely: %s", why);
    close_file("not sent completely");
    withdraw(why);
    tx_skipped++;
    short_entry(tx_path);
    status_stands(&tx_standing);
    return 0;
}

// Bytes of the file gone in a message (`blocks` of its blocks): the receiver
// holds them once it is answered. The field says what is left every 50 blocks.
static int went(int64_t n, int32_t blocks) {
    int32_t before = tx_block;
    tx_block += blocks;
    if (tx_block / 50 != before / 50) status_printf("Sending (%lld bytes left)", (long long)(tx_left - n));
    tx_left -= n;
    tx_bytes += n;
    companion_left(MOVE_OUT, tx_left);
    // While a check is open the file's own check waits for the receiver's word.
    if (tx_left == 0 && !resume_out_open()) last_byte_sent();
    return show_batch();
}

// The run that starts here: where its hole ends and its data. The file is
// read on from the hole's end.
static int next_run() {
    tx_piece_len = tx_piece_at = 0;
    return hole_span(tx_file, tx_at(), tx_offer.size, &tx_hole_end, &tx_data_end) &&
           file_read_from(tx_file, tx_hole_end);
}

// The next part of the hole under way: its length goes, its zeros hashed
// as the bytes they read as; it is answered as a block is.
static int send_hole() {
    int64_t at = tx_at();
    int64_t n = tx_hole_end - at < HOLE_MAX_BYTES ? tx_hole_end - at : HOLE_MAX_BYTES;
    int32_t blocks = (int32_t)((n + BLOCK_SIZE - 1) / BLOCK_SIZE);
    hash_add_zeros(HASH_SEND, n);
    link_send(peer_station, build_hole(msg_area, tx_file_number, at, n));
    tx_unanswered++;
    tx_in_flight.push_back((int32_t)n);
    return went(n, blocks);
}

// The next run of the file's data, read whole and, when compressing it pays
// (see squeeze.cpp), packed: its parts go one a message, else its blocks do.
// A run is whole blocks (a hole starts at a block's start), or the file's end.
static int take_piece() {
    int64_t room = tx_data_end - tx_at() < tx_left ? tx_data_end - tx_at() : tx_left;
    if (room <= BLOCK_SIZE || (room < PIECE_BYTES && room < tx_left && room % BLOCK_SIZE != 0)) return 1;
    tx_sq.raw_len = room < PIECE_BYTES ? (int32_t)room : PIECE_BYTES;
    long got = read_block(tx_sq.raw, (size_t)tx_sq.raw_len);
    if (got != tx_sq.raw_len) {
        run_clear();
        return cut_short(got);
    }
    tx_sq.raw_at = 0;
    tx_sq.frame_len = squeeze_pack(tx_sq.raw, tx_sq.raw_len, tx_sq.frame);
    tx_sq.frame_at = 0;
    return 1;
}

static int send_part() {
    SqueezedPart part;
    part.first = tx_block;
    part.raw = tx_sq.raw_len;
    part.frame = tx_sq.frame_len;
    part.at = tx_sq.frame_at;
    part.n = part.frame - part.at < SQ_PART_BYTES ? part.frame - part.at : SQ_PART_BYTES;
    part.data = tx_sq.frame + part.at;
    int length = build_squeezed(msg_area, &part);
    link_send(peer_station, length);
    tx_unanswered++;
    tx_sq.frame_at += part.n;
    int32_t raw = tx_sq.frame_at == tx_sq.frame_len ? tx_sq.raw_len : 0;
    tx_in_flight.push_back(raw);
    squeeze_sent(length, raw);
    if (raw == 0) return 1;
    run_clear();
    return went(raw, piece_blocks(raw));
}

static int send_block() {
    if (tx_sq.frame_len > 0) return send_part();
    // A piece that did not shrink goes as the blocks it is made of.
    int buffered = tx_sq.raw_at < tx_sq.raw_len;
    int runs = buffered || tx_at() < tx_data_end || next_run();
    if (runs && !buffered && tx_at() < tx_hole_end) return send_hole();
    int32_t n = tx_left < BLOCK_SIZE ? (int32_t)tx_left : BLOCK_SIZE;
    // Asked once a piece: sent plain, the next PIECE_BLOCKS blocks go so.
    if (runs && !buffered && tx_left > BLOCK_SIZE && --tx_sq.plain_blocks < 0) {
        if (!squeeze_wanted(squeeze_now_us()))
            tx_sq.plain_blocks = PIECE_BLOCKS - 1;
        else if (!take_piece())
            return 0;
        if (tx_sq.frame_len > 0) return send_part();
        buffered = tx_sq.raw_at < tx_sq.raw_len;
    }
    long got = n;
    if (buffered) {
        memcpy(block_data(msg_area), tx_sq.raw + tx_sq.raw_at, (size_t)n);
        tx_sq.raw_at += n;
    } else {
        got = runs ? read_block(block_data(msg_area), (size_t)n) : -1;
    }
    if (got != n) return cut_short(got);
    int length = build_block(msg_area, tx_block, n);
    link_send(peer_station, length);
    tx_unanswered++;
    tx_in_flight.push_back(n);
    squeeze_sent(length, n);
    return went(n, 1);
}

// Sends until the station must wait: for an acknowledgement, or for the
// answer to an entry at the top.
static int advance() {
    while (tx_phase == PH_NEXT) {
        if (tx_file >= 0 && tx_left == 0 && resume_out_open()) {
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
            // After a file's last byte the next offer goes at once.
            if (send_block() && tx_left > 0) {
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
    tx_in_flight.clear();
    squeeze_out_reset();
    tx_stopped = 0;
    tx_files = tx_skipped = tx_left_out = 0;
    tx_await_done = tx_done_in = 0;
    tx_standing.text.clear();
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
    tx_same = 0;
    tx_update = Updated();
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
    if (!tx_in_flight.empty()) tx_in_flight.pop_front();
    squeeze_answered();
    if (tx_phase == PH_WAIT_ACK) {
        tx_phase = PH_NEXT;
        return advance();
    }
    if (tx_phase == PH_DRAIN && drained()) return finish();
    return 1;
}

// The file under way ends here, and the receiver is told as when it could
// not be read; what the receiver holds of it stays as it is.
static int end_file_unfit(const char* why) {
    status_said(CE_REFUSED, tx_path.c_str(), "'%s' not sent: %s", why);
    status_stands(&tx_standing);
    close_file("");
    withdraw(why);
    tx_skipped++;
    short_entry(tx_path);
    return 1;
}

// What the exchange of a check (resume.cpp) asks of the walk.
SendingFile batch_send_file() { return SendingFile{tx_file, tx_path.c_str(), tx_offer.size}; }
int batch_send_waiting_hash() { return tx_phase == PH_WAIT_HASH; }

int batch_send_wait_hash() {
    tx_phase = PH_WAIT_HASH;
    return 1;
}

int batch_send_go_on() {
    tx_phase = PH_NEXT;
    return advance();
}

int batch_send_unfit(const char* why) { return end_file_unfit(why); }

int batch_send_from(int32_t block, int64_t at) {
    tx_piece_len = tx_piece_at = 0;
    run_clear();
    if (!file_read_from(tx_file, at)) return 0;
    tx_block = block;
    tx_left = tx_offer.size - at;
    runs_from(at);
    // What the receiver holds counts as done, as its side counts it; no rate counts it.
    tx_held += at;
    companion_batch_held(MOVE_OUT, at);
    status_naming(tx_path.c_str(), 1, "Resuming '%s' from byte %lld", (long long)at);
    companion_event(0, "Resuming '%s' from byte %lld of %lld", tx_path.c_str(), (long long)at,
                    (long long)tx_offer.size);
    companion_resume(MOVE_OUT, tx_offer.size, at);
    tx_phase = PH_NEXT;
    return 1;
}

// The file read again from its first byte.
static int read_from_start(int part, int tell, int32_t number) {
    hash_reset(HASH_SEND);
    tx_piece_len = tx_piece_at = 0;
    run_clear();
    runs_from(0);
    if (!file_read_from(tx_file, 0)) return end_file_unfit(strerror(errno));
    if (tell) link_send(peer_station, build_resume(msg_area, number, RESUME_WHOLE, 0));
    if (!part || tell) return 1;
    status_said(0, tx_path.c_str(), "The part of '%s' there differs: it goes whole");
    return 1;
}

int batch_send_whole(int part, int tell, int32_t number) {
    tx_block = 0;
    tx_left = tx_offer.size;
    return read_from_start(part, tell, number);
}

int batch_send_again(int64_t held) {
    tx_bytes -= tx_offer.size - held - tx_left;
    tx_held -= held;
    companion_batch_held(MOVE_OUT, -held);
    tx_block = 0;
    tx_left = tx_offer.size;
    read_from_start(1, 0, 0);
    companion_resume(MOVE_OUT, tx_offer.size, 0);
    return show_batch();
}

int batch_send_rest_checked() {
    last_byte_sent();
    show_batch();
    return batch_send_go_on();
}

int batch_send_skipped() {
    status_said(0, tx_path.c_str(), "'%s' is already there and the same: skipped");
    status_stands(&tx_standing);
    tx_all_bytes -= tx_offer.size;
    tx_files++;
    tx_same++;
    tx_whole_bytes += tx_offer.size;
    return close_file("");
}

int batch_send_file_under_way(int32_t number) {
    return tx_phase != PH_IDLE && tx_file >= 0 && number == tx_file_number;
}

// ---- the receiver's answers, one handler per verdict ----------------------

static int answer_awaited(const Answer& w) { return tx_phase == PH_WAIT_ANSWER && w.number == tx_waiting; }

// The batch goes on once the answer it waited for has come; a file refused
// while its check was under way awaits no hash any more.
static int answer_done(const Answer& w) {
    if (answer_awaited(w) || (tx_phase == PH_WAIT_HASH && w.number == resume_out_number() && tx_file < 0)) {
        tx_phase = PH_NEXT;
        return advance();
    }
    return 1;
}

// A take: the entry goes as offered.
static int answer_take(const Answer& w) { return answer_done(w); }

// A skip at the offer goes on as a take does: this version's receiver says
// skip as its word on a check (MSG_RESUME), once the file's hash is compared.
static int answer_skip(const Answer& w) { return answer_done(w); }

// A check: some of the file is there. Only the file awaited at its offer
// may be checked; one whose bytes are on their way already ends.
static int answer_check(const Answer& w) {
    if (answer_awaited(w) && tx_file >= 0 && w.number == tx_file_number) {
        resume_out_answer(w);
        if (tx_phase == PH_NEXT) return advance();  // the rest goes beside the check
    } else if (tx_file >= 0 && w.number == tx_file_number) {
        end_file_unfit("the answer came out of turn");
    } else {
        companion_event(CE_REFUSED, "A check for offer %d, not awaited, was ignored", (int)w.number);
        return 1;
    }
    return answer_done(w);
}

// A folder's unfinished copy is there: each file in it waits for its answer.
static int answer_continue(const Answer& w) {
    if (answer_awaited(w) && tx_levels.size() > 1 && tx_levels.back().number == w.number) tx_levels.back().continued = 1;
    return answer_done(w);
}

// A file or folder refused after it went whole was not received: the line
// stays once the batch is over.
static int refused_not_received(const std::string& path, const char* reason) {
    status_said(CE_REFUSED, path.c_str(), "'%s' was not received: %s", reason);
    status_stands(&tx_standing);
    tx_skipped++;
    return 1;
}

// The entry refused stops here: the file under way, or the folder and all
// that is left of it.
static int stop_refused(int32_t number) {
    if (tx_file >= 0 && number == tx_file_number) close_file("");
    for (size_t i = 1; i < tx_levels.size(); i++) {
        if (tx_levels[i].number != number) continue;
        std::string inside = tx_levels[i].path + "/";
        if (tx_file >= 0 && tx_path.compare(0, inside.size(), inside) == 0) close_file("");
        while (tx_levels.size() > i) pop_level();
        break;
    }
    return show_batch();
}

// A refusal of any other kind: counted and said, and the entry stops. The
// last such line stands once the batch ends, so that one that comes after
// the last block (the folder's rename) is said too. A file at the top is
// told on the message line; an entry at the top refused at its offer was
// said already or is told so.
static int refused_plainly(const Answer& w, const std::string& path, int offered_kind) {
    int told = offered_kind == OFFER_FILE && path.find('/') == std::string::npos;
    if (!answer_awaited(w) && !told) {
        status_naming(path.c_str(), 1, "'%s' refused by the other station: %s", w.reason);
        status_stands(&tx_standing);
    } else if (told) {
        // Its line waits for the batch's end, which says what went.
        tx_standing.text = text_naming(STATUS_TEXT_COLS, path.c_str(), 1, "'%s' refused by the other station: %s", w.reason);
    }
    companion_event(CE_REFUSED, "'%s' refused by the other station: %s", path.c_str(), w.reason);
    tx_skipped++;
    return stop_refused(w.number);
}

// A refusal: its kind decides, never its words, which are the user's to
// read. A refusal without a kind (an older receiver's) is a plain one.
static int answer_refuse(const Answer& w) {
    int top_folder = answer_awaited(w) && tx_levels.size() > 1 && tx_levels.back().number == w.number;
    if (top_folder) {
        // A folder refused at the top: the line stays once the batch is over.
        status_printf("Not sent: %s", w.reason);
        status_stands(&tx_standing);
    }
    auto offered = tx_offered.find(w.number);
    int known = offered != tx_offered.end();
    std::string path = known ? offered->second.path : "?";
    int offered_kind = known ? offered->second.kind : -1;
    short_entry(path);
    // A file that went whole and is refused after all was not received.
    if (known && offered->second.sent) {
        tx_files--;
        tx_whole_bytes -= offered->second.size;
        offered->second.sent = 0;
    }
    // Only a refusal is final: a file taken may still be refused by its check.
    if (known) tx_offered.erase(offered);
    // A folder at the top refused at its end, after all it holds went.
    int folder_at_end = !top_folder && offered_kind == OFFER_FOLDER && path.find('/') == std::string::npos;
    if (w.number == tx_changed) {
        // Said here already when its check went.
    } else if (w.kind == REFUSE_CHECK || w.kind == REFUSE_CHANGED) {
        // Refused after its last byte went: by its check.
        refused_not_received(path, w.reason);
    } else if (w.kind == REFUSE_MISSING || w.kind == REFUSE_KEPT || folder_at_end) {
        // Something went missing from it there, or its name could not be given.
        refused_not_received(path, w.reason);
    } else if (w.kind == REFUSE_FOLDER) {
        // Everything in a folder refused goes quietly: the folder was said.
        stop_refused(w.number);
    } else {
        refused_plainly(w, path, offered_kind);
    }
    return answer_done(w);
}

int batch_send_answer() {
    Answer w;
    if (tx_phase == PH_IDLE || !read_answer(msg_area, msg_length, &w)) return 1;
    if (w.number >= tx_next_number) {
        companion_event(CE_REFUSED, "An answer to offer %d, never made, was ignored", (int)w.number);
        return 1;
    }
    switch (w.verdict) {
        case ANSWER_TAKE: return answer_take(w);
        case ANSWER_SKIP: return answer_skip(w);
        case ANSWER_REFUSE: return answer_refuse(w);
        case ANSWER_CHECK: return answer_check(w);
        case ANSWER_CONTINUE: return answer_continue(w);
    }
    return 1;  // read_answer reads no other verdict
}

// The receiver's stop may come once every offer went (its disk filled on
// the last file): it is said all the same, and the batch drains as it did.
int batch_send_stopped(const char* reason) {
    if (tx_phase == PH_IDLE) return 1;
    int draining = tx_phase == PH_DRAIN;
    tx_stopped = 1;
    status_printf("The other station stopped the batch: %s", reason);
    status_stands(&tx_standing);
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
    status_stands(&tx_standing);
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
    if (tx_file < 0 || tx_offer.size < MARK_MIN_BYTES) return 0;
    int64_t have = tx_offer.size - tx_left;
    for (int32_t n : tx_in_flight) have -= n;
    if (have < BLOCK_SIZE) return 0;
    kept->push_back(Kept{tx_path, 0, have, tx_offer.size});
    return 1;
}

}  // namespace korvel

// Receiving a batch: the offers of files and folders, the answer to each,
// and the folders themselves. A folder at the top of a batch arrives as a
// new folder in the directory shown when the batch began: under a temporary
// name (".NAME.korvel-part") while it arrives, everything in it created
// beneath that folder's own descriptor and never through a link, and under
// its real name only once all of it arrived whole. A folder of the name that
// is already here is updated where it is (below); anything else of the name
// (a link, a file, another user's folder) refuses the folder whole at its
// offer, and the offers of what is in it are answered without a line of
// their own. Inside a folder a name that begins with a dot is an ordinary
// name (at the top it is refused), and a symbolic link arrives as the same
// link when its target stays inside the folder, made with symlinkat beneath
// the folder and never followed; the rule is checked here again, whatever
// the sender says. Folders get their times and bits
// once everything in them is written (writing into a folder changes its
// time), the deepest first. A file at the top of a batch keeps the rules of
// a single file (receive.cpp).
//
// The temporary folder is the station's own and private (0700) while it
// arrives. An existing one is taken up as an unfinished copy only when it is
// a folder this user owns that nobody else may write: in a directory others
// may write, anything else under that name is left as it is and the folder
// arrives under a numbered name. The folder takes its real name only when
// everything the station wrote into it is still there as written (each entry
// recorded by its path and inode, looked at once at the end) and the
// temporary name is still the very folder the station filled; else it keeps
// its temporary name and the sender is told by a refusal of the folder. So
// that the sender still listens then, the last acknowledgement of each file
// in a folder waits for the batch's next message (receive_release_ack).
//
// An update: the folder here must be a real folder (opened without following
// a link) that this user owns, and the sender must hash what a check names
// (else every file of the same size and time would be replaced). Its offer
// is answered as an unfinished copy's is (ANSWER_CONTINUE: each file in it
// waits for its answer before any of its bytes go), so a sender needs
// nothing new for it. New entries arrive; each file lands under its
// temporary name in its own folder and takes its name when whole and
// checked, a file of the same size and time is checked by the sender's hash
// and skipped when equal, one that differs replaces the old, kept as NAME~
// (receive.cpp, the rules of a single file). Nothing here is deleted. A link
// or an entry of another kind where the sender has a folder or a file is
// refused with its reason, and what is in a folder refused goes quietly. A
// break leaves the folder as it was plus whole files: sent again, it goes
// on. New folders get the sender's bits and time at the end, those that were
// here its time alone. A sender that reads it (its hello's bit 256) hears
// what became of the files (MSG_UPDATED) for its own line. A sender that
// probes (its hello's bit 2048) offers each small file of such a folder (or
// of an unfinished copy taken up) first as its hash alone: it is answered
// at once, skip when the file here is that one, take when its bytes are
// wanted (they come later in an offer of their own), and nothing of it is
// kept (offer_probe).
//
// A write that fails on a file of a batch of several stops the whole batch:
// nothing after it could be stored either.
//
// Every refusal goes with its kind (REFUSE_*) beside the reason its sender's
// user reads, so that the sender acts on what happened, never on words.
//
// The sender does not wait for an answer before the next offer, so what it
// sent of an entry refused or stopped here is still on its way: those
// blocks are acknowledged and dropped, and offers after a stop are dropped
// without an answer, until the sender's batch end.
//
// The sender tells every entry it leaves out (MSG_LEFT_OUT): each is named
// in the history and counted in the batch's last line, as the sender counts
// it. The batch ends here on the sender's batch end or stop, once the top
// folder has taken its name (or failed to: then that folder's offer is
// refused a second time, with why), and the sender is told (MSG_BATCH_DONE)
// after everything else of the batch, so that it ends its batch only with
// all of this side's answers in.
//
// This is where a folder is renamed into place (finish_top), once all of it
// arrived and checked. Why an offer is refused is decided here; what the
// sender does with the refusal is batch_send.cpp's. Its exports are
// batch_receive_*: the messages of a batch as they come (batch_receive_offer,
// _totals, _left_out, _stop, _batch_end), what receive.cpp tells it of a
// file (batch_receive_file_done, _file_refused, _block_in), and the run's
// end (batch_receive_run_end), which is not the batch's end
// (batch_receive_finish).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "control/hostlink.h"
#include "control/station.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/writeback.h"
#include "protocol/check.h"
#include "protocol/batch_receive.h"
#include "protocol/batch_send.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "protocol/receive.h"
#include "protocol/resume.h"
#include "screen/companion.h"
#include "screen/outcome.h"
#include "screen/screen.h"

namespace korvel {

struct KeptFolder {
    std::string path;  // beneath the top folder; empty for the top folder itself
    int32_t mode;      // -1: a folder that was here already keeps its own bits
    int64_t mtime_s;
    int32_t mtime_ns;
    FileId id;         // what the station made there (zero when it could not be found: missing)
                       // (a folder's time changes as it fills: only which folder it is counts)
};

// A file the station wrote beneath the top folder (or found there whole).
struct WrittenFile {
    std::string path;
    FileId id;
};

static int bt_active;      // offers have come and the batch has not ended
static int bt_dir = -1;    // the directory shown when the batch began
static int bt_stopped;     // stopped, here or there: the rest is dropped
static int bt_files, bt_folders, bt_refused;
static int bt_left_out;     // entries the sender said it left out
static int bt_links;        // links made inside folders
static int64_t bt_bytes;
static int bt_file_inside;  // the file under way is inside the top folder
static int bt_listed_stale;     // something new is in the directory shown since the list was read
static int64_t bt_listed_ms;     // when the list was last read during the batch
enum { REREAD_MS = 250 };        // at most about four rereads a second
// Every so many bytes of a folder's files, its file system is asked to take
// them beside the station, so that the folder's own sync before its rename
// waits for the last of them alone.
enum : int64_t { TOP_SYNC_STEP = 8 << 20 };
static StandingLine bt_standing;  // the last refusal or notice: the field shows it when the batch ends
static int64_t bt_file_size;
static int64_t bt_bytes_in;      // bytes of every block that arrived in the batch, for the panel
// What the sender said the batch holds (MSG_BATCH_TOTALS), -1 until it says.
static int32_t bt_total_files = -1;
static int64_t bt_total_bytes = -1;
// For the line that says what arrived: the entries at the top of the batch
// (offered, or left out there by the sender), the first one, and those that
// arrived whole (a file stored or already here, a folder under its name).
static int bt_entries, bt_whole, bt_first_folder;
static std::string bt_first;
static Updated bt_update;  // the folder at the top updated whole: its counts (number 0: none)

static int top_fd = -1;    // the top folder arriving under its temporary name
static int64_t top_unsynced;  // bytes of its files since its file system was last asked to take them
static int top_refused;    // refused whole: what is in it is answered quietly
static int top_incomplete; // something in it was refused or cut short
static int top_continued;  // an unfinished copy that an earlier batch left, taken up
static int top_update;     // a folder already here of the name, updated where it is
static Updated top_counts;  // what became of its files
static std::vector<std::string> top_refused_in;  // folders in it refused: what is in them goes quietly
static char top_name[MAX_NAME_BYTES + 1];
static char top_temp[MAX_NAME_BYTES + 1];
static int32_t top_number;  // its offer, for a refusal at its end
static std::vector<KeptFolder> top_kept;
static std::vector<WrittenFile> top_written;
static std::string bt_file_path;  // the file under way, beneath the top folder
static int probe_dir = -1;          // the folder of the last probe, beneath the top folder
static std::string probe_dir_path;


static int answer(int32_t number, int verdict, const char* reason) {
    link_send(peer_station, build_answer(msg_area, number, verdict, 0, reason ? reason : ""));
    return 1;
}

// A refusal says what it is (REFUSE_*), so that the sender acts on that and
// never on the words, which are for its user.
static int refuse(int32_t number, int kind, const char* reason) {
    if (!(peer_speaks & SPEAKS_KINDS)) kind = REFUSE_UNSAID;
    link_send(peer_station, build_answer(msg_area, number, ANSWER_REFUSE, 0, reason, kind));
    return 1;
}

// A file taken is answered with a check when some of it is here already.
static int answer_file(int32_t number, const char* why) {
    int32_t from = 0;
    int64_t held = 0;
    if (why) return refuse(number, receive_refused_kind(), why);
    if (!resume_in_due(&from, &held)) return answer(number, ANSWER_TAKE, nullptr);
    link_send(peer_station, build_check_answer(msg_area, number, from, held));
    return resume_in_begin();
}

// A line in the status field and the history, the name whole in the history.
int batch_receive_status_stands() {
    return status_stands(&bt_standing);
}

static int say_refused(const char* name, const char* why) {
    bt_refused++;
    status_said(CE_REFUSED, name, "Cannot receive '%s': %s", why);
    batch_receive_status_stands();
    return 1;
}

// The list reread with the highlight kept on the entry it was on, by name.
static int reread_keeping_highlight() {
    char name[sizeof entries[0].name] = "";
    if (view.count > 0 && view.selected >= 0 && view.selected < entry_count)
        snprintf(name, sizeof name, "%s", entries[view.selected].name);
    scan_directory();
    for (int i = 0; i < entry_count; i++) {
        if (strcmp(entries[i].name, name) != 0) continue;
        view.selected = i;
        if (i >= view.rows) view.first = i - view.rows + 1;
        break;
    }
    draw_screen();
    return 1;
}

int batch_receive_tick() {
    resume_tick();
    if (!bt_active || !bt_listed_stale || !clock_passed(bt_listed_ms, REREAD_MS)) return 0;
    bt_listed_stale = 0;
    bt_listed_ms = clock_ms();
    // Drawing the list puts the field back: what it showed is shown again.
    std::string shown = status_shown();
    reread_keeping_highlight();
    show_status(shown.c_str());
    return 1;
}

// The panel checks the totals against what arrived: a sender's word is
// never trusted further than that.
static int show_batch() {
    return companion_batch(MOVE_IN, bt_files, bt_total_files, bt_bytes_in, bt_total_files < 0 ? -1 : bt_total_bytes);
}

int batch_receive_totals() {
    int32_t files;
    int64_t bytes;
    if (!read_batch_totals(msg_area, msg_length, &files, &bytes)) return 1;
    bt_total_files = files;
    bt_total_bytes = bytes;
    return bt_active ? show_batch() : 1;
}

int batch_receive_of_many() { return bt_file_inside || bt_total_files > 1; }

int batch_receive_block_in(int64_t n) {
    if (!bt_active) return 0;
    bt_bytes_in += n;
    top_unsynced += n;
    if (top_fd >= 0 && top_unsynced >= TOP_SYNC_STEP) {
        top_unsynced = 0;
        writeback_more(top_fd, 0);
    }
    return show_batch();
}

// The length of the batch's directory's path, which every received path is
// judged with: taken once as the batch begins, where bt_dir is opened, not
// at each offer (the list may show another directory meanwhile).
static int bt_dir_length;

static int current_dir_length() {
    char here[4096];
    return dir_current(here, sizeof here) ? (int)strlen(here) : 0;
}

static int begin_batch() {
    behind_take_last_failure();  // a failure of an earlier batch's small files was said with it
    top_unsynced = 0;
    bt_active = 1;
    bt_listed_stale = 0;
    bt_listed_ms = clock_ms();
    bt_stopped = 0;
    bt_files = bt_folders = bt_refused = bt_left_out = bt_links = 0;
    bt_entries = bt_whole = bt_first_folder = 0;
    bt_first.clear();
    bt_update = Updated();
    bt_standing.text.clear();
    bt_bytes = 0;
    bt_bytes_in = 0;
    bt_dir = dir_open_current();
    bt_dir_length = current_dir_length();
    show_batch();
    return bt_dir >= 0;
}

static int close_top() {
    if (top_fd >= 0) file_close(top_fd);
    top_fd = -1;
    if (probe_dir >= 0) file_close(probe_dir);
    probe_dir = -1;
    top_refused = top_incomplete = top_continued = top_update = 0;
    top_counts = Updated();
    top_refused_in.clear();
    top_number = 0;
    top_name[0] = top_temp[0] = 0;
    top_kept.clear();
    top_written.clear();
    return 1;
}

// Why a call beneath the folder failed, as its line says it: a link met on
// the way is named so (nothing is followed), anything else by its errno.
static const char* failed_why(int e) { return e == ELOOP ? "a symbolic link is on its way" : strerror(e); }

// The folder `parent` beneath the top folder held open (the top one again
// when null), never through a link; -1 with errno.
static int parent_beneath_top(const char* parent) {
    return parent ? file_open_beneath(top_fd, parent, O_RDONLY | O_DIRECTORY, 0) : dir_hold_again(top_fd);
}

static FileId id_beneath(const std::string& path) {
    FileId id = {};
    if (!file_id_at(top_fd, path.c_str(), &id)) id = FileId{};
    return id;
}

// How many of the files and folders the station wrote beneath the top
// folder are no longer there as written (gone, or something else in their
// place: a file's size and time are looked at too); one look at each.
static int count_missing(int* files, int* folders) {
    *files = *folders = 0;
    for (const WrittenFile& w : top_written) *files += !file_unchanged(id_beneath(w.path), w.id);
    for (const KeptFolder& k : top_kept)
        if (!k.path.empty()) *folders += !file_same_id(id_beneath(k.path), k.id);
    return *files + *folders;
}

// The folder keeps its temporary name: said here, and to the sender as a
// refusal of the folder of that `kind`.
static int keep_temp(int kind, const char* why) {
    status_said(CE_REFUSED, top_name, "'%s' kept as '%s': %s", top_temp, why);
    batch_receive_status_stands();
    bt_refused++;
    // After the folder's last block: the sender hears it as a second answer
    // to the folder's offer, before the batch's end.
    refuse(top_number, kind, why);
    return close_top();
}

// The folders' times, the deepest first, and the bits of those made here.
static int keep_folder_times() {
    for (size_t i = top_kept.size(); i-- > 0;) {
        const KeptFolder& k = top_kept[i];
        int fd = k.path.empty() ? top_fd : file_open_beneath(top_fd, k.path.c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (fd >= 0 && k.mode < 0) file_keep_time(fd, k.mtime_s, k.mtime_ns);
        else if (fd >= 0) file_keep_mode_time(fd, k.mode, k.mtime_s, k.mtime_ns);
        if (fd >= 0 && fd != top_fd) file_close(fd);
    }
    return 1;
}

// An update ends: every file took its name as it came, so nothing is
// renamed; the folders made get their bits even after a break (the next
// send finds them here and keeps what they have).
static int finish_update() {
    keep_folder_times();
    const Updated& c = top_counts;
    if (peer_speaks & SPEAKS_UPDATE) link_send(peer_station, build_updated(msg_area, c));
    int whole = !top_incomplete && !bt_stopped;
    companion_event(whole ? 0 : CE_REFUSED, "'%s' updated%s: %d new, %d replaced, %d the same", top_name,
                    whole ? "" : " in part", (int)c.news, (int)c.replaced, (int)c.same);
    if (whole) {
        bt_folders++;
        bt_whole++;
        bt_update = c;
    }
    return close_top();
}

// The folders' times and bits, the deepest first, then the real name.
static int finish_top() {
    // The small files written behind the station are all on their way to
    // the disk, or one of them failed: that stops the batch as any failed
    // write does, and the folder keeps its temporary name.
    receive_settle_all();
    int failed = behind_take_last_failure();
    if (top_fd < 0) return close_top();
    if (failed && !bt_stopped) {
        top_incomplete = 1;
        batch_receive_file_refused(top_number, REFUSE_DISK, strerror(failed), 1);
    }
    if (top_update) return finish_update();
    if (top_incomplete || bt_stopped) {
        // A stop said so when it came: that line stays in the field.
        if (!bt_stopped || bt_standing.text.empty()) {
            status_naming(top_name, 1, "'%s' not received completely");
            batch_receive_status_stands();
        }
        companion_event(CE_REFUSED, "'%s' not received completely: it stays as '%s'", top_name, top_temp);
        return close_top();
    }
    int files_gone, folders_gone;
    if (count_missing(&files_gone, &folders_gone)) {
        char why[128];
        if (files_gone)
            snprintf(why, sizeof why, "%d of %d files went missing from it while it arrived", files_gone,
                     (int)top_written.size());
        else
            snprintf(why, sizeof why, "%d of %d folders went missing from it while it arrived", folders_gone,
                     (int)top_kept.size() - 1);
        return keep_temp(REFUSE_MISSING, why);
    }
    keep_folder_times();
    // One flush of the file system for the whole folder, rather than one
    // per file: everything in it is on the disk before it has its name.
    if (!file_system_sync(top_fd)) return keep_temp(REFUSE_DISK, strerror(errno));
    // Only the folder the station filled takes the name: a link or another
    // folder swapped in under the temporary name stays where it is.
    static const char swapped[] = "its temporary name no longer names the folder that arrived";
    FileId mine, named;
    if (!file_id_fd(top_fd, &mine) || !file_id_at(bt_dir, top_temp, &named) || !file_same_id(mine, named))
        return keep_temp(REFUSE_KEPT, swapped);
    if (!file_rename_new_at(bt_dir, top_temp, top_name)) return keep_temp(REFUSE_KEPT, strerror(errno));
    // A swap between the look and the rename: what took the name goes back.
    if (!file_id_at(bt_dir, top_name, &named) || !file_same_id(mine, named)) {
        file_rename_new_at(bt_dir, top_name, top_temp);
        return keep_temp(REFUSE_KEPT, swapped);
    }
    // The rename touched the folder's time on some file systems: set again.
    if (!top_kept.empty()) file_keep_mode_time(top_fd, top_kept[0].mode, top_kept[0].mtime_s, top_kept[0].mtime_ns);
    bt_folders++;
    bt_whole++;
    return close_top();
}

// A new folder under ".NAME.korvel-part", or that and a number while the
// name is taken (by a folder an earlier batch left unfinished, say).
static int make_top_temp(const char* name) {
    char stem[MAX_NAME_BYTES + 1];
    receive_part_stem(name, stem, sizeof stem);
    for (int attempt = 0; attempt < 100; attempt++) {
        receive_part_temp_name(stem, attempt, top_temp, sizeof top_temp);
        if (dir_make_beneath(bt_dir, top_temp, 0700)) return 1;
        if (errno != EEXIST) return 0;
    }
    return 0;
}

// The unfinished copy an earlier batch left under ".NAME.korvel-part", or
// under a numbered name while that one is not this station's, is taken up
// when it is this user's own folder that nobody else may write (judged on
// the folder opened, never through a link): what is in it is checked file by
// file as the offers come. Anything else under the name is left as it is.
static int take_up_top_temp(const char* name) {
    char stem[MAX_NAME_BYTES + 1];
    receive_part_stem(name, stem, sizeof stem);
    snprintf(top_temp, sizeof top_temp, "%s", stem);
    int fd = file_open_beneath(bt_dir, stem, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0 && errno == ENOENT) return 0;
    FileInfo info;
    int kind = fd >= 0 && file_info_fd(fd, &info) ? info.kind : KIND_OTHER;
    int own = fd >= 0 && file_own_fd(fd);
    if (!own || kind != KIND_DIRECTORY) {
        if (fd >= 0) file_close(fd);
        if (!own) companion_event(0, "'%s' is not this station's own: left as it is", stem);
        fd = dir_find_own_part(bt_dir, stem, top_temp, sizeof top_temp);
        if (fd < 0) return 0;
    }
    // Private again while it arrives, whatever bits an earlier end gave it.
    if (!file_private(fd)) {
        file_close(fd);
        return 0;
    }
    top_fd = fd;
    return 1;
}

// Why the folder of the name here is not updated, or nullptr: it is opened
// (never through a link) as top_fd. `why` holds the text.
static const char* open_update(const char* name, int there, char* why, size_t cap) {
    if (there == KIND_LINK) snprintf(why, cap, "'%.*s' here is a symbolic link", (int)MAX_NAME_BYTES, name);
    else if (there != KIND_DIRECTORY) snprintf(why, cap, "'%.*s' here is not a folder", (int)MAX_NAME_BYTES, name);
    else if (!resume_with_peer()) snprintf(why, cap, "'%.*s' is already here", (int)MAX_NAME_BYTES, name);
    else why[0] = 0;
    if (why[0]) return why;
    int fd = file_open_beneath(bt_dir, name, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno == ELOOP ? "a symbolic link took its name" : strerror(errno);
    if (!file_mine_fd(fd)) {
        file_close(fd);
        snprintf(why, cap, "'%.*s' here is not this user's own", (int)MAX_NAME_BYTES, name);
        return why;
    }
    top_fd = fd;
    top_update = 1;
    return nullptr;
}

static int start_top_folder(const Offer* o) {
    close_top();
    snprintf(top_name, sizeof top_name, "%.*s", (int)MAX_NAME_BYTES, o->path);
    int writable;
    const char* why = nullptr;
    int kind = REFUSE_TAKEN;
    char taken[MAX_NAME_BYTES + 40];
    int there = file_kind_at(bt_dir, o->path, &writable);
    if (there < 0) {
        why = strerror(errno);
        kind = receive_errno_kind(errno);
    } else if (there != KIND_NONE) {
        // Updated where it is (its files keep their names: no temporary name for it).
        why = open_update(o->path, there, taken, sizeof taken);
    } else if (strlen(o->path) + PART_TEMP_EXTRA > MAX_NAME_BYTES) {
        why = "the name is too long to arrive under a temporary name";
        kind = REFUSE_NAME;
    } else if (take_up_top_temp(o->path)) {
        top_continued = 1;
    } else if (!make_top_temp(o->path)) {
        why = strerror(errno);
        kind = receive_errno_kind(errno);
    } else {
        // The folder just made, unless another user swapped something in since.
        top_fd = file_open_beneath(bt_dir, top_temp, O_RDONLY | O_DIRECTORY, 0);
        if (top_fd < 0) {
            why = strerror(errno);
            kind = receive_errno_kind(errno);
        }
        if (top_fd >= 0 && !file_own_fd(top_fd)) why = "its temporary folder was taken by another user";
    }
    if (why) {
        if (top_fd >= 0) file_close(top_fd);
        top_fd = -1;
        top_refused = 1;
        say_refused(o->path, why);
        return refuse(o->number, kind, why);
    }
    top_number = o->number;
    top_counts.number = o->number;
    top_kept.push_back(KeptFolder{"", top_update ? -1 : o->mode, o->mtime_s, o->mtime_ns, FileId{}});
    if (top_update) {
        status_naming(o->path, 1, "Updating '%s': what is here is checked");
        companion_event(0, "Updating '%s': what is here is checked, nothing is deleted", o->path);
        return answer(o->number, ANSWER_CONTINUE, nullptr);
    }
    if (top_continued) {
        status_naming(o->path, 1, "Resuming '%s': what is here is checked");
        companion_event(0, "Resuming '%s': what is in '%s' is checked", o->path, top_temp);
        return answer(o->number, ANSWER_CONTINUE, nullptr);
    }
    status_naming(o->path, 1, "Recieving '%s'...");
    return answer(o->number, ANSWER_TAKE, nullptr);
}

static int folder_there(const char* rest) {
    int fd = file_open_beneath(top_fd, rest, O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) file_close(fd);
    return fd >= 0;
}

// A link whose target stays inside the folder (judged here again, never
// trusting the sender's walk) is made beneath the folder as it came, never
// looked through; an unfinished copy's or an updated folder's link of that
// very target stays.
// Anything in its place refuses it, as a link in a file's place refuses the
// file: nothing is ever written through one.
static const char* make_link(const Offer* o, const char* rest, int* kind) {
    int rule = paths_check_link(o->path, o->target, (size_t)o->target_len);
    *kind = REFUSE_NAME;
    if (rule != LINK_OK) return paths_link_text(rule);
    if (!link_make_beneath(top_fd, rest, o->target, (size_t)o->target_len)) {
        int e = errno;
        char there[OFFER_PATH_BYTES + 2];
        long n = e == EEXIST && (top_continued || top_update) ? link_read_beneath(top_fd, rest, there, sizeof there) : -1;
        if (n != o->target_len || memcmp(there, o->target, (size_t)n) != 0) {
            *kind = receive_errno_kind(e);
            return failed_why(e);
        }
    }
    // Its own time: cheap, and what a listing shows; a system that cannot set it loses only that.
    link_keep_time_beneath(top_fd, rest, o->mtime_s, o->mtime_ns);
    return nullptr;
}

static int offer_link(const Offer* o, const char* rest) {
    int kind;
    const char* why = make_link(o, rest, &kind);
    if (why) {
        top_incomplete = 1;
        say_refused(o->path, why);
        return refuse(o->number, kind, why);
    }
    // Looked at again at the end, as the files are: still there as made.
    top_written.push_back(WrittenFile{rest, id_beneath(rest)});
    bt_links++;
    return answer(o->number, ANSWER_TAKE, nullptr);
}

// `rest` is in a folder of the update that was refused.
static int in_refused(const char* rest) {
    size_t len = strlen(rest);
    for (const std::string& f : top_refused_in)
        if (f.size() < len && rest[f.size()] == '/' && strncmp(rest, f.c_str(), f.size()) == 0) return 1;
    return 0;
}

// Why a folder of the update may not be where the sender has one, or
// nullptr: `*made` when it is new. What is in its place is never followed.
static const char* update_folder(const char* rest, int* made, int* kind) {
    *kind = REFUSE_TAKEN;
    *made = dir_make_beneath(top_fd, rest, 0700);
    if (*made) return nullptr;
    if (errno != EEXIST) {
        *kind = receive_errno_kind(errno);
        return failed_why(errno);
    }
    int fd = file_open_beneath(top_fd, rest, O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) {
        file_close(fd);
        return nullptr;
    }
    if (errno == ELOOP) return "a symbolic link is in its place";
    if (errno == ENOTDIR) return "a file is in its place, not a folder";
    *kind = receive_errno_kind(errno);
    return strerror(errno);
}

// An entry of a folder updated where it is.
static int offer_update(const Offer* o, const char* rest) {
    if (in_refused(rest)) {
        if (o->kind == OFFER_FILE) receive_offered_file(o, -1, nullptr, "");
        return refuse(o->number, REFUSE_FOLDER, "its folder was refused");
    }
    int kind = REFUSE_TAKEN;
    const char* why = nullptr;
    if (o->kind == OFFER_LINK) return offer_link(o, rest);
    if (o->kind == OFFER_FOLDER) {
        int made = 0;
        why = update_folder(rest, &made, &kind);
        if (why) top_refused_in.push_back(rest);
        if (!why) top_kept.push_back(KeptFolder{rest, made ? o->mode : -1, o->mtime_s, o->mtime_ns, FileId{}});
        if (!why) bt_folders++;
    } else {
        // The file's own folder there, held for it: the top one again, or one beneath it.
        const char* slash = strrchr(rest, '/');
        std::string parent = slash ? std::string(rest, (size_t)(slash - rest)) : std::string();
        int dir = parent_beneath_top(slash ? parent.c_str() : nullptr);
        if (dir < 0) {
            kind = receive_errno_kind(errno);
            why = failed_why(errno);
            receive_offered_file(o, -1, nullptr, "");
        } else {
            bt_file_inside = 1;
            bt_file_size = o->size;
            bt_file_path = rest;
            why = receive_updated_file(o, dir, slash ? slash + 1 : rest);
            if (why) top_incomplete = 1;
            return answer_file(o->number, why);
        }
    }
    if (!why) return answer(o->number, ANSWER_TAKE, nullptr);
    top_incomplete = 1;
    say_refused(o->path, why);
    return refuse(o->number, kind, why);
}

// What a probe's name holds here, looked at beneath its folder and never
// through a link: PROBE_MAYBE with the file open in `*fd` when it is a whole
// file of the probe's size and time that may be the same (this user's own
// and unmarked in a copy taken up, as its own offer's check would need);
// PROBE_WANTED when it cannot be (nothing there, another size or time, an
// empty file); PROBE_REFUSED with why when nothing may land there, as its
// own offer would be refused: a link or a folder in its place, or a folder on
// the way that is a link or is not there. Nothing but a regular file is
// ever opened.
enum { PROBE_MAYBE, PROBE_WANTED, PROBE_REFUSED };

static int probe_look(const Offer* o, const char* rest, int* fd, int* kind, const char** why) {
    const char* slash = strrchr(rest, '/');
    std::string parent = slash ? std::string(rest, (size_t)(slash - rest)) : std::string();
    *kind = REFUSE_TAKEN;
    // The folders of a walk come one after the other: the last one stays
    // open for the next probe (closed with the top folder).
    if (probe_dir < 0 || parent != probe_dir_path) {
        if (probe_dir >= 0) file_close(probe_dir);
        probe_dir = parent_beneath_top(slash ? parent.c_str() : nullptr);
        probe_dir_path = parent;
        if (probe_dir < 0) {
            *kind = receive_errno_kind(errno);
            *why = failed_why(errno);
            return PROBE_REFUSED;
        }
    }
    const char* name = slash ? slash + 1 : rest;
    FileInfo info;
    if (!file_info_at(probe_dir, name, &info)) {
        if (errno == ENOENT) return PROBE_WANTED;
        *kind = receive_errno_kind(errno);
        *why = strerror(errno);
        return PROBE_REFUSED;
    }
    if (info.kind == KIND_LINK) *why = "Is a symbolic link";
    else if (info.kind == KIND_DIRECTORY) *why = strerror(EISDIR);
    else if (info.kind != KIND_REGULAR) *why = "Not a regular file";
    if (info.kind != KIND_REGULAR) return PROBE_REFUSED;
    if (info.size <= 0 || info.size != o->size || info.mtime_s != o->mtime_s || info.mtime_ns != o->mtime_ns)
        return PROBE_WANTED;
    *fd = file_open_beneath(probe_dir, name, O_RDONLY | O_NONBLOCK, 0);
    // Looked at again on the file opened: the name may have changed hands since.
    int fits = *fd >= 0 && file_info_fd(*fd, &info) && info.kind == KIND_REGULAR && info.size == o->size &&
               info.mtime_s == o->mtime_s && info.mtime_ns == o->mtime_ns &&
               (top_update || (file_own_fd(*fd) && !file_has_mark(*fd)));
    if (*fd >= 0 && !fits) file_close(*fd);
    if (!fits) *fd = -1;
    return fits ? PROBE_MAYBE : PROBE_WANTED;
}

// A probe of a file of the folder updated or taken up: skip when the file
// here is the one the sender hashed, else take (its bytes come afterwards,
// in an offer of its own, received as any file is); refused where its own
// offer would be refused for what is in its place. Nothing of this side's
// bytes goes back but that word, and nothing is kept of a probe once it is
// answered, so however many come, each costs one look and one answer. A
// probe out of place (at the top, outside the folder, of a folder neither
// updated nor taken up, too large, from a peer that never said it sends
// them) is refused as any offer that does not fit.
static int offer_probe(const Offer* o, const char* rest) {
    if (in_refused(rest)) return refuse(o->number, REFUSE_FOLDER, "its folder was refused");
    if (!(top_update || top_continued) || !(peer_speaks & SPEAKS_PROBE) || !resume_with_peer() ||
        o->size >= MARK_MIN_BYTES) {
        static const char why[] = "a probe this station does not take here";
        say_refused(o->path, why);
        return refuse(o->number, REFUSE_OTHER, why);
    }
    int fd = -1, kind = REFUSE_TAKEN;
    const char* why = nullptr;
    int look = probe_look(o, rest, &fd, &kind, &why);
    if (look == PROBE_REFUSED) {
        top_incomplete = 1;
        say_refused(o->path, why);
        return refuse(o->number, kind, why);
    }
    uint8_t mine[HASH_BYTES];
    int same = look == PROBE_MAYBE && hash_small_file(fd, o->size, mine) && memcmp(mine, o->hash, HASH_BYTES) == 0;
    if (fd >= 0) file_close(fd);
    if (!same) return answer(o->number, ANSWER_TAKE, nullptr);
    bt_files++;
    bt_bytes += o->size;
    // As its own check would: of a folder updated the batch's line counts
    // it; in a copy taken up it is said.
    if (top_update) {
        top_counts.same++;
    } else {
        top_written.push_back(WrittenFile{rest, id_beneath(rest)});
        status_notice(o->path, 1, "'%s' is already here and the same: skipped");
        batch_receive_status_stands();
        companion_event(0, "'%s' is already here and the same: skipped", o->path);
    }
    answer(o->number, ANSWER_SKIP, nullptr);
    return show_batch();
}

static int offer_inside(const Offer* o, const char* rest) {
    if (o->kind == OFFER_PROBE) return offer_probe(o, rest);
    if (top_update) return offer_update(o, rest);
    if (o->kind == OFFER_LINK) return offer_link(o, rest);
    if (o->kind == OFFER_FOLDER) {
        if (!dir_make_beneath(top_fd, rest, 0700) && !(errno == EEXIST && top_continued && folder_there(rest))) {
            const char* why = failed_why(errno);
            int kind = receive_errno_kind(errno);
            top_incomplete = 1;
            say_refused(o->path, why);
            return refuse(o->number, kind, why);
        }
        top_kept.push_back(KeptFolder{rest, o->mode, o->mtime_s, o->mtime_ns, id_beneath(rest)});
        bt_folders++;
        return answer(o->number, ANSWER_TAKE, nullptr);
    }
    bt_file_inside = 1;
    bt_file_size = o->size;
    bt_file_path = rest;
    const char* why = receive_offered_file(o, top_fd, rest, nullptr);
    if (why) top_incomplete = 1;
    return answer_file(o->number, why);
}

int batch_receive_offer() {
    Offer o;
    if (!read_offer(msg_area, msg_length, &o)) {
        int32_t number = read_offer_number(msg_area, msg_length);
        // A pipelining sender's blocks of it may be on their way already:
        // they are dropped as those of any refused file are, without a line.
        Offer dropped = Offer();
        dropped.number = number > 0 ? number : 1;
        dropped.kind = OFFER_FILE;
        int64_t size = read_offer_size(msg_area, msg_length);
        dropped.size = size >= 0 ? size : INT64_MAX;
        if (receive_cut_short() && bt_file_inside) top_incomplete = 1;
        bt_file_inside = 0;
        receive_offered_file(&dropped, -1, nullptr, "");
        return refuse(dropped.number, REFUSE_OTHER, "not an offer this station reads");
    }
    receive_release_ack();
    if (receive_cut_short() && bt_file_inside) top_incomplete = 1;
    bt_file_inside = 0;
    if (!bt_active) begin_batch();
    const char* slash = strchr(o.path, '/');
    if (bt_stopped) {
        if (o.kind == OFFER_FILE) receive_offered_file(&o, -1, nullptr, "");
        return 1;
    }
    if (!slash && o.kind != OFFER_PROBE && bt_entries++ == 0) {
        bt_first = o.path;
        bt_first_folder = o.kind == OFFER_FOLDER;
    }
    // A hidden name is refused at the top, and inside a folder an ordinary one.
    int check = paths_check(o.path, (size_t)bt_dir_length, PART_TEMP_EXTRA, 1);
    if (check != PATH_OK || bt_dir < 0) {
        const char* why = bt_dir < 0 ? "the directory cannot be opened" : paths_check_text(check);
        if (!(slash && top_refused && strncmp(o.path, top_name, (size_t)(slash - o.path)) == 0)) say_refused(o.path, why);
        if (o.kind == OFFER_FILE) receive_offered_file(&o, -1, nullptr, "");
        return refuse(o.number, bt_dir < 0 ? REFUSE_OTHER : REFUSE_NAME, why);
    }
    if (!slash && o.kind == OFFER_PROBE) {
        static const char why[] = "a probe is taken only inside a folder";
        say_refused(o.path, why);
        return refuse(o.number, REFUSE_NAME, why);
    }
    if (!slash) {
        finish_top();
        if (o.kind == OFFER_FOLDER) return start_top_folder(&o);
        if (o.kind == OFFER_LINK) {
            // A sender of this version never offers one: its target means
            // something only inside the folder sent.
            static const char why[] = "a symbolic link is taken only inside a folder";
            say_refused(o.path, why);
            return refuse(o.number, REFUSE_NAME, why);
        }
        bt_file_size = o.size;
        const char* why = receive_offered_file(&o, -1, nullptr, nullptr);
        if (why) bt_refused++;
        return answer_file(o.number, why);
    }
    size_t first = (size_t)(slash - o.path);
    int in_top = first == strlen(top_name) && strncmp(o.path, top_name, first) == 0;
    if (in_top && top_refused) {
        if (o.kind == OFFER_FILE) receive_offered_file(&o, -1, nullptr, "");
        return refuse(o.number, REFUSE_FOLDER, "its folder was refused");
    }
    if (!in_top || top_fd < 0) {
        const char* why = "not inside the folder being received";
        say_refused(o.path, why);
        if (o.kind == OFFER_FILE) receive_offered_file(&o, -1, nullptr, "");
        return refuse(o.number, REFUSE_NAME, why);
    }
    return offer_inside(&o, slash + 1);
}

int batch_receive_file_done(int32_t number, const char* failure) {
    (void)number;
    if (failure) {
        if (bt_file_inside) top_incomplete = 1;
        return 1;
    }
    bt_files++;
    bt_bytes += bt_file_size;
    if (!bt_file_inside) bt_whole++;
    if (!bt_file_inside) bt_listed_stale = 1;
    if (bt_file_inside && top_update) {
        int how = receive_landed();
        top_counts.news += how == LANDED_NEW;
        top_counts.replaced += how == LANDED_REPLACED;
        top_counts.same += how == LANDED_SAME;
        return show_batch();
    }
    FileId id;
    if (bt_file_inside && top_fd >= 0 && !receive_stored_id(&id)) id = id_beneath(bt_file_path);
    if (bt_file_inside && top_fd >= 0) top_written.push_back(WrittenFile{bt_file_path, id});
    return show_batch();
}

int batch_receive_file_refused(int32_t number, int kind, const char* reason, int write_failed) {
    if (bt_file_inside) top_incomplete = 1;
    refuse(number, kind, reason);
    if (!write_failed) return 1;
    // A write that failed (a full disk, a file-size limit, the device) stops
    // the whole batch: nothing after it could be stored either.
    bt_stopped = 1;
    link_send(peer_station, build_stop(msg_area, number, STOP_BY_RECEIVER, reason));
    status_printf("The batch stopped: %s", reason);
    batch_receive_status_stands();
    companion_event(CE_REFUSED, "The batch stopped: %s", reason);
    return 1;
}

// The sender hears that the batch is over here, after every answer of it.
static int tell_done(int32_t files) {
    if (peer_speaks & SPEAKS_BATCH_DONE) link_send(peer_station, build_batch_done(msg_area, files));
    return 1;
}

static int batch_receive_finish(const char* how) {
    if (receive_cut_short() && bt_file_inside) top_incomplete = 1;
    bt_file_inside = 0;
    if (how) bt_stopped = 1;
    finish_top();
    receive_release_ack();
    if (bt_dir >= 0) file_close(bt_dir);
    bt_dir = -1;
    bt_active = 0;
    bt_total_files = -1;
    bt_total_bytes = -1;
    tell_done(bt_files);
    companion_batch_end(MOVE_IN);
    format_size(bt_bytes);  // grouped as the rows of single files are
    std::string left_text = outcome_left_out(bt_left_out);
    const char* left = left_text.c_str();
    char links[32] = "";
    if (bt_links > 0) snprintf(links, sizeof links, ", %d link%s", bt_links, bt_links == 1 ? "" : "s");
    companion_event(0, "Received %d file%s and %d folder%s%s, %s bytes%s%s%s", bt_files, bt_files == 1 ? "" : "s",
                    bt_folders, bt_folders == 1 ? "" : "s", links, size_text, how ? ": " : "", how ? how : "", left);
    bt_stopped = 0;
    // The list is drawn afresh first: drawing it puts the field back.
    reread_keeping_highlight();
    // What the sender left out is counted in the last line, as the sender counts it.
    if (how) return status_printf("The batch ended: %s%s", how, left);
    Outcome o = {0, bt_entries, bt_whole, bt_first, bt_first_folder, bt_files, bt_bytes, bt_standing.text, bt_left_out};
    o.updated = bt_update.number > 0;
    o.news = bt_update.news;
    o.replaced = bt_update.replaced;
    o.same = bt_update.same;
    return show_status(outcome_line(o, STATUS_TEXT_COLS).c_str());
}

int batch_receive_batch_end() {
    int32_t offers = 0;
    int how = BATCH_WHOLE;
    if (!read_batch_end(msg_area, msg_length, &offers, &how)) return 1;
    if (!bt_active) {
        // A batch of which nothing could be offered: its totals go with it.
        bt_total_files = -1;
        bt_total_bytes = -1;
        return tell_done(0);
    }
    return batch_receive_finish(how == BATCH_STOPPED && !bt_stopped ? "the other station stopped the batch" : nullptr);
}

// An entry the sender leaves out: one it never offered is named here as
// the sender names it; a file it withdraws ends (receive.cpp) with its reason.
int batch_receive_left_out() {
    int32_t number = 0;
    char path[OFFER_PATH_BYTES + 2], reason[REASON_BYTES + 2];
    if (!read_left_out(msg_area, msg_length, &number, path, reason)) return 1;
    if (!bt_active) begin_batch();
    bt_left_out++;
    if (number == 0 && !strchr(path, '/') && bt_entries++ == 0) bt_first = path;
    if (number > 0 && receive_withdrawn(number, reason)) return 1;
    if (number > 0) return companion_event(CE_REFUSED, "'%s' was left out by the other station: %s", path, reason);
    status_said(CE_REFUSED, path, "'%s' was left out by the other station: %s", reason);
    return 1;
}

// The sender stopped: everything it sent before the stop is in, and it
// sends nothing more of this batch.
int batch_receive_stop() {
    int32_t number = 0;
    int side = 0;
    char reason[REASON_BYTES + 2];
    if (!read_stop(msg_area, msg_length, &number, &side, reason, sizeof reason)) return 1;
    if (side == STOP_BY_RECEIVER) return batch_send_stopped(reason);
    if (!bt_active) return tell_done(0);
    return batch_receive_finish("the other station stopped the batch");
}

// What is on its way is still acknowledged and dropped, until the sender's
// batch end; what arrived stays under its temporary name.
int batch_receive_stop_here() {
    if (!bt_active || bt_stopped) return 0;
    bt_stopped = 1;
    receive_stop_file();
    receive_release_ack();
    link_send(peer_station, build_stop(msg_area, 0, STOP_BY_RECEIVER, "stopped by its receiver"));
    status_printf("The batch was stopped here");
    companion_event(CE_REFUSED, "The batch was stopped here");
    batch_receive_status_stands();
    return 1;
}

int batch_receive_run_end() {
    bt_file_inside = 0;
    close_top();
    if (bt_dir >= 0) file_close(bt_dir);
    bt_dir = -1;
    bt_active = bt_stopped = 0;
    bt_total_files = -1;
    bt_total_bytes = -1;
    companion_batch_end(MOVE_IN);
    return 1;
}

// The top folder under way stays under its temporary name, and is taken up
// when it is sent again.
int batch_receive_kept(std::vector<Kept>* kept) {
    if (!bt_active || top_fd < 0 || top_refused || top_name[0] == 0) return 0;
    kept->push_back(Kept{top_name, 1, 0, 0});
    return 1;
}

}  // namespace korvel

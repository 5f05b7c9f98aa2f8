// The hostile peer's host and the world it meets. The host answers each
// receive request with the next scripted message, filling the rest of the
// message area with non-zero bytes so that a read past a message's end runs
// into poisoned memory, and it poisons the memory around the control block
// and message area, so under AddressSanitizer any access outside them is
// reported at once. It looks at every message the station sends: none may
// be longer than the area, and no block may carry a byte from outside the
// working directory (a link followed by the sender).
//
// The world is rebuilt for every session from one table, so that the
// corpus generator and the fuzz runs agree on what is there: after the
// session it is walked without following a link, and anything written
// outside the working directory, changed there, or a link that was not
// there before (but for one a peer made inside a folder that arrived, whose
// target stays inside that folder), is what broke.
#include "fuzz_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "browser/browser.h"
#include "control/hostlink.h"
#include "control/station.h"
#include "fake_host.h"
#include "protocol/batch_send.h"
#include "protocol/data.h"
#include "protocol/receive.h"
#include "protocol/send.h"
#include "resident/resident.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "protocol/paths.h"
#include "screen/screen.h"

namespace korvel {

// Seed 0 is the outside's bytes; the others a pattern of their own each.
const char FUZZ_OUTSIDE_PIECE[] = "<outside: never sent>";

const FuzzEntry fuzz_world[] = {
    {"outside", FUZZ_FOLDER, 0, 0, nullptr, 0},
    {"outside/secret.txt", FUZZ_FILE, 3000, 0, nullptr, 0},
    // What a batch sends: a folder of a few files (one empty, one deeper, a
    // link out of it that is skipped), a file resumed, a file the receiver holds.
    {"work/tree", FUZZ_FOLDER, 0, 0, nullptr, 0},
    {"work/tree/a.txt", FUZZ_FILE, 300, 1, nullptr, 0},
    {"work/tree/b.bin", FUZZ_FILE, 2500, 2, nullptr, 0},
    {"work/tree/empty", FUZZ_FILE, 0, 3, nullptr, 0},
    {"work/tree/sub", FUZZ_FOLDER, 0, 0, nullptr, 0},
    {"work/tree/sub/c.txt", FUZZ_FILE, 1200, 4, nullptr, 0},
    {"work/tree/out", FUZZ_LINK, 0, 0, "../../outside", 0},
    {"work/part.bin", FUZZ_FILE, 5000, 5, nullptr, 0},
    {"work/held.txt", FUZZ_FILE, 1500, 6, nullptr, 0},
    // What a receiver holds of a copy that broke: the first 3000 bytes of
    // big.bin (seed 7, 6500 bytes), and a folder with one file whole and the
    // first 2000 bytes of another (seed 9, 4200 bytes).
    {"work/.big.bin.korvel-part", FUZZ_FILE, 3000, 7, nullptr, 6500},
    {"work/.half.korvel-part", FUZZ_FOLDER, 0, 0, nullptr, 0},
    {"work/.half.korvel-part/done.txt", FUZZ_FILE, 800, 8, nullptr, 0},
    {"work/.half.korvel-part/more.bin", FUZZ_FILE, 2000, 9, nullptr, 4200},
    // Links out of the working directory, at the top.
    {"work/escape", FUZZ_LINK, 0, 0, "../outside", 0},
    {"work/escape.txt", FUZZ_LINK, 0, 0, "../outside/secret.txt", 0},
};
const int fuzz_world_count = (int)(sizeof fuzz_world / sizeof fuzz_world[0]);
const char* const fuzz_batch[] = {"tree", "part.bin", "held.txt", "escape"};
const int fuzz_batch_count = (int)(sizeof fuzz_batch / sizeof fuzz_batch[0]);
void (*fuzz_world_hook)();

enum { GUARD = 4096, AREA_END = 16 + MSG_AREA_SIZE, ANSWERS_AFTER_END_MAX = 1000, ACKS_TO_END_MAX = 100000 };

static std::string scratch, work, old_dir;
static std::deque<std::vector<uint8_t>> script;
static int answers_after_end;
static std::string broken;

uint8_t fuzz_world_byte(unsigned seed, size_t at) {
    if (seed == 0) return (uint8_t)FUZZ_OUTSIDE_PIECE[at % (sizeof FUZZ_OUTSIDE_PIECE - 1)];
    return (uint8_t)((at * (2 * seed + 5) + seed * 31 + (at >> 8)) % 251);
}

const FuzzEntry* fuzz_world_entry(const char* path) {
    for (int i = 0; i < fuzz_world_count; i++)
        if (strcmp(fuzz_world[i].path, path) == 0) return &fuzz_world[i];
    return nullptr;
}

std::string fuzz_world_dir() { return scratch; }

static int carries_outside(const uint8_t* data, size_t n) {
    const size_t piece = sizeof FUZZ_OUTSIDE_PIECE - 1;
    for (size_t i = 0; i + piece <= n; i++)
        if (memcmp(data + i, FUZZ_OUTSIDE_PIECE, piece) == 0) return 1;
    return 0;
}

// A compressed piece's parts as the station sends them, gathered: 1 when the
// piece they complete carries bytes from outside once decompressed.
static Bytes piece_frame;
static int piece_carries_outside(const uint8_t* m, int length) {
    SqueezedPart p;
    if (!read_squeezed(m, length, &p)) return 0;
    if (p.at == 0) piece_frame.clear();
    piece_frame.insert(piece_frame.end(), p.data, p.data + p.n);
    if ((int32_t)piece_frame.size() < p.frame) return 0;
    Bytes raw((size_t)p.raw);
    size_t got = ZSTD_decompress(raw.data(), raw.size(), piece_frame.data(), piece_frame.size());
    piece_frame.clear();
    return !ZSTD_isError(got) && carries_outside(raw.data(), got);
}

// KORVEL_FUZZ_TRACE set: each message both ways on standard error, to see
// how far a session gets (the corpus generator's sessions, say).
static int trace(const char* who, const uint8_t* m, int length) {
    static const int on = getenv("KORVEL_FUZZ_TRACE") != nullptr;
    if (!on) return 0;
    fprintf(stderr, "%s type %d, %d bytes", who, length > 0 ? m[0] : -1, length);
    if (length >= 5 && m[0] >= MSG_OFFER && m[0] != MSG_BATCH_TOTALS) fprintf(stderr, ", number %d", (int)get32(m + 1));
    if (length >= 5 && m[0] == MSG_BLOCK) fprintf(stderr, ", block %d", (int)get32(m + 1));
    if (length >= 6 && (m[0] == MSG_ANSWER || m[0] == MSG_RESUME)) fprintf(stderr, ", verdict %d", m[5]);
    if (length > OFF_ANSWER_REASON + 1 && m[0] == MSG_ANSWER)
        fprintf(stderr, ": %.*s", length - OFF_ANSWER_REASON, (const char*)m + OFF_ANSWER_REASON);
    if (length > OFF_TEXT + 1 && m[0] == MSG_TEXT) fprintf(stderr, ": %.*s", length - OFF_TEXT, (const char*)m + OFF_TEXT);
    fprintf(stderr, "\n");
    return 1;
}

static int hostile_host() {
    uint8_t* area = msg_area;
    if (word_get(link->request) == REQ_SEND) {
        int length = (uint16_t)word_get(link->length);
        trace("station:", area, length);
        if (length > MSG_AREA_SIZE && broken.empty())
            broken = "the station sent a message of " + std::to_string(length) + " bytes";
        else if (length > OFF_DATA && area[0] == MSG_BLOCK && carries_outside(area + OFF_DATA, (size_t)length - OFF_DATA) &&
                 broken.empty())
            broken = "a block carried bytes from outside the working directory";
        else if (length > 0 && area[0] == MSG_SQUEEZED && piece_carries_outside(area, length) && broken.empty())
            broken = "a compressed piece carried bytes from outside the working directory";
        return 1;
    }
    word_set(link->station, 3 - word_get(link->own_station));
    if (script.empty()) {
        if (++answers_after_end > ANSWERS_AFTER_END_MAX) {
            fprintf(stderr, "hostile peer: the station kept polling a link that had ended\n");
            abort();
        }
        memset(area, 0xA5, MSG_AREA_SIZE);
        word_set(link->length, build_quit_notice(area));
        return 1;
    }
    std::vector<uint8_t> m = script.front();
    script.pop_front();
    memset(area, 0xA5, MSG_AREA_SIZE);
    if (!m.empty()) memcpy(area, m.data(), m.size());
    word_set(link->length, (int)m.size());
    trace("peer:   ", m.data(), (int)m.size());
    return 1;
}

// Poisons or frees GUARD bytes on each side of the block and message area; what lies between stays
// accessible.
static void guard_area(int poison) {
    uint8_t* block = mem_linear(LINK_BLOCK_ADDR);
    if (poison) {
        ASAN_POISON_MEMORY_REGION(block - GUARD, GUARD);
        ASAN_POISON_MEMORY_REGION(block + AREA_END, GUARD);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(block - GUARD, GUARD);
        ASAN_UNPOISON_MEMORY_REGION(block + AREA_END, GUARD);
    }
}

static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Removes `path` and all beneath it, never through a link; a folder that
// arrived without write or search bits is opened up first.
static void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const std::string& n : names_in(path)) remove_tree(path + "/" + n);
        rmdir(path.c_str());
        return;
    }
    unlink(path.c_str());
}

static void clear_world() {
    for (const std::string& n : names_in(work)) remove_tree(work + "/" + n);
    for (const std::string& n : names_in(scratch))
        if (n != "work") remove_tree(scratch + "/" + n);
}

static int set_time(const std::string& path) {
    struct timespec t[2] = {{FUZZ_MTIME, 0}, {FUZZ_MTIME, 0}};
    return utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

static std::string file_bytes(const FuzzEntry& e) {
    std::string b(e.size, 0);
    for (size_t i = 0; i < e.size; i++) b[i] = (char)fuzz_world_byte(e.seed, i);
    return b;
}

static int build_entry(const FuzzEntry& e) {
    std::string path = scratch + "/" + e.path;
    int part = e.mark_size > 0 || strstr(e.path, ".korvel-part") != nullptr;
    if (e.kind == FUZZ_FOLDER) return mkdir(path.c_str(), part ? 0700 : 0755) == 0;
    if (e.kind == FUZZ_LINK) return symlink(e.target, path.c_str()) == 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, part ? 0600 : 0644);
    if (fd < 0) return 0;
    std::string b = file_bytes(e);
    int ok = write(fd, b.data(), b.size()) == (ssize_t)b.size();
    // A file system without user attributes leaves the part unmarked: it is then a stray leftover.
    if (ok && e.mark_size > 0) file_mark_source(fd, e.mark_size, FUZZ_MTIME, 0);
    return close(fd) == 0 && ok;
}

static int build_world() {
    clear_world();
    for (int i = 0; i < fuzz_world_count; i++)
        if (!build_entry(fuzz_world[i])) return 0;
    // A folder's time after its contents, deepest first.
    for (int i = fuzz_world_count - 1; i >= 0; i--)
        if (fuzz_world[i].kind != FUZZ_LINK && !set_time(scratch + "/" + fuzz_world[i].path)) return 0;
    return 1;
}

static std::string read_whole(const std::string& path) {
    std::string b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return b;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, n);
    fclose(f);
    return b;
}

// `rel` (relative to the scratch directory) and all beneath it, never
// through a link: outside the working directory only the world's own
// entries, unchanged; inside it files and folders, and links only where the
// world put them.
static std::string check_tree(const std::string& rel) {
    std::string path = scratch + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "cannot look at " + rel + ": " + strerror(errno);
    const FuzzEntry* e = fuzz_world_entry(rel.c_str());
    int inside = rel == "work" || rel.compare(0, 5, "work/") == 0;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = 0;
        if (e && e->kind == FUZZ_LINK && strcmp(target, e->target) == 0) return "";
        // A peer's link inside a folder that arrived (one the world did not
        // hold): only one whose target stays inside that folder.
        std::string beneath = rel.compare(0, 5, "work/") == 0 ? rel.substr(5) : "";
        size_t slash = beneath.find('/');
        if (n >= 0 && slash != std::string::npos && !fuzz_world_entry(("work/" + beneath.substr(0, slash)).c_str()) &&
            paths_check_link(beneath.c_str(), target, (size_t)n) == LINK_OK)
            return "";
        return "a symbolic link appeared: " + rel + " -> " + target;
    }
    if (!inside) {
        if (!e) return "something appeared outside the working directory: " + rel;
        if (e->kind == FUZZ_FILE && (!S_ISREG(st.st_mode) || read_whole(path) != file_bytes(*e)))
            return "a file outside the working directory changed: " + rel;
        if (e->kind == FUZZ_FOLDER && !S_ISDIR(st.st_mode)) return "a folder outside the working directory changed: " + rel;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& n : names_in(path)) {
            std::string broke = check_tree(rel + "/" + n);
            if (!broke.empty()) return broke;
        }
        return "";
    }
    if (!S_ISREG(st.st_mode)) return "something other than a file, folder or the world's links appeared: " + rel;
    return "";
}

std::string fuzz_world_check() {
    for (const std::string& n : names_in(scratch))
        if (n != "work" && n != "outside") return "something appeared outside the working directory: " + n;
    for (const std::string& n : names_in(scratch)) {
        std::string broke = check_tree(n);
        if (!broke.empty()) return broke;
    }
    // What lies outside, and the links that lead there, are all still in place.
    for (int i = 0; i < fuzz_world_count; i++) {
        const FuzzEntry& e = fuzz_world[i];
        struct stat st;
        if ((strncmp(e.path, "outside", 7) == 0 || e.kind == FUZZ_LINK) && lstat((scratch + "/" + e.path).c_str(), &st) != 0)
            return std::string("gone: ") + e.path;
    }
    return "";
}

// Returns 1 on success. A relative TMPDIR is passed over for /tmp, because the paths kept here
// must still hold after the chdir.
int fuzz_world_start() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 0;
    old_dir = buf;
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/korvel-hostile.XXXXXX";
    // mkdtemp writes the final name over the template, so it needs a writable copy that ends in 0.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) return 0;
    scratch = t.data();
    work = scratch + "/work";
    return mkdir(work.c_str(), 0700) == 0 && chdir(work.c_str()) == 0;
}

int fuzz_world_end() {
    if (!old_dir.empty() && chdir(old_dir.c_str()) != 0) return 0;
    clear_world();
    rmdir(work.c_str());
    rmdir(scratch.c_str());
    return 1;
}

static void make_file(const char* name, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f) return;
    // The bytes run 0, 7, 14 and so on, and repeat only after 251, so data put at a wrong offset
    // seldom looks right.
    for (size_t i = 0; i < size; i++) fputc((int)(i * 7 % 251), f);
    fclose(f);
}

// The turns of the main loop while messages come; a run that ends is over,
// and the next message meets the station as it stands.
static void run_loop() {
    while (!script.empty())
        if (!loop_step()) run_end = 0;
}

// A batch still under way when the session ends is stopped here and its
// blocks answered, as a user's stop on a live link would end it.
static void end_batch() {
    if (!batch_send_going()) return;
    batch_send_stop_here();
    for (int i = 0; batch_send_going() && i < ACKS_TO_END_MAX; i++) batch_send_ack();
    // A batch begun toward a receiver that gives the batch's last word
    // (MSG_BATCH_DONE) ends with that word; one that awaits none ignores it.
    if (batch_send_going()) {
        msg_length = build_batch_done(msg_area, 0);
        batch_send_done();
    }
    if (batch_send_going() && broken.empty()) broken = "a stopped batch never ended";
}

std::string fuzz_session(const uint8_t* data, size_t size) {
    if (chdir(work.c_str()) != 0) return "cannot enter the working directory";
    if (!build_world()) return std::string("cannot build the world: ") + strerror(errno);
    if (fuzz_world_hook) fuzz_world_hook();
    fake_host_setup(1);
    int_install(HOST_SERVICE, hostile_host);
    speaks_setup();
    check_step_ms = CHECK_STEP_MS;
    con.screen_up = 1;
    if (!entries) entries_init();
    scan_directory();
    draw_screen();
    script.clear();
    answers_after_end = 0;
    broken.clear();

    int mode = size > 0 ? data[0] % FUZZ_MODES : FUZZ_DISPATCH;
    size_t amount = size > 1 ? (size_t)data[1] * 250 : 0;
    for (size_t at = 2; at + 2 <= size;) {
        size_t len = (size_t)(data[at] | data[at + 1] << 8) % (MSG_AREA_SIZE + 1);
        at += 2;
        if (len > size - at) len = size - at;
        script.emplace_back(data + at, data + at + len);
        at += len;
    }

    guard_area(1);
    if (mode == FUZZ_SEND_FILE) {
        DirEntry entry;
        memset(&entry, 0, sizeof entry);
        strcpy(entry.name, "outgoing.bin");
        make_file(entry.name, amount);
        entry.size = (int64_t)amount;
        entry.attrib = 0x20;
        send_file(&entry);
    } else if (mode == FUZZ_SEND_DATA) {
        std::vector<uint8_t> buffer(amount + 1, 0x3C);
        send_data(buffer.data(), 77, (int32_t)amount);
    } else if (mode == FUZZ_RECEIVE_DATA) {
        uint8_t* got = nullptr;
        int32_t length = 0;
        receive_data(&got, &length);
        free(got);
    } else if (mode == FUZZ_SEND_BATCH) {
        peer_speaks = (size > 1 ? data[1] : 0) & own_speaks;
        batch_send_start(fuzz_batch, fuzz_batch_count);
        run_loop();
    } else {
        run_loop();
    }
    end_batch();
    receive_end();
    guard_area(0);
    con.screen_up = 0;
    if (chdir(work.c_str()) != 0) return "cannot enter the working directory again";
    std::string world = fuzz_world_check();
    if (!broken.empty()) return broken;
    return world;
}

}  // namespace korvel

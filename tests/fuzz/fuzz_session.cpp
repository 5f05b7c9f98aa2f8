// The hostile peer's host: it answers each receive request with the next
// scripted message, filling the rest of the message area with non-zero bytes
// so that a read past a message's end runs into poisoned memory, and it
// poisons the memory around the control block and message area, so under
// AddressSanitizer any access outside them is reported at once.
#include "fuzz_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <sanitizer/asan_interface.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "browser/browser.h"
#include "control/hostlink.h"
#include "control/station.h"
#include "fake_host.h"
#include "resident/resident.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "protocol/messages.h"
#include "protocol/transfer.h"
#include "screen/screen.h"

namespace korvel {

enum { GUARD = 4096, AREA_END = 16 + MSG_AREA_SIZE, ANSWERS_AFTER_END_MAX = 1000 };

static std::string scratch, work, old_dir;
static std::deque<std::vector<uint8_t>> script;
static int answers_after_end;
static std::string broken;

static int hostile_host() {
    uint8_t* area = msg_area;
    if (word_get(link->request) == REQ_SEND) {
        int length = (uint16_t)word_get(link->length);
        if (length > MSG_AREA_SIZE && broken.empty())
            broken = "the station sent a message of " + std::to_string(length) + " bytes";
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
    return 1;
}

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

static void clear_work() {
    for (const std::string& n : names_in(work)) unlink((work + "/" + n).c_str());
}

// Only regular files, only in the working directory.
static std::string check_files() {
    std::vector<std::string> top = names_in(scratch);
    if (top.size() != 1 || top[0] != "work") return "a file appeared outside the working directory";
    for (const std::string& n : names_in(work)) {
        struct stat st;
        if (lstat((work + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return "something other than a regular file appeared: " + n;
    }
    return "";
}

int fuzz_world_start() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 0;
    old_dir = buf;
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/korvel-hostile.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) return 0;
    scratch = t.data();
    work = scratch + "/work";
    return mkdir(work.c_str(), 0700) == 0 && chdir(work.c_str()) == 0;
}

int fuzz_world_end() {
    if (!old_dir.empty() && chdir(old_dir.c_str()) != 0) return 0;
    clear_work();
    rmdir(work.c_str());
    for (const std::string& n : names_in(scratch)) unlink((scratch + "/" + n).c_str());
    rmdir(scratch.c_str());
    return 1;
}

static void make_file(const char* name, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f) return;
    for (size_t i = 0; i < size; i++) fputc((int)(i * 7 % 251), f);
    fclose(f);
}

std::string fuzz_session(const uint8_t* data, size_t size) {
    if (chdir(work.c_str()) != 0) return "cannot enter the working directory";
    clear_work();
    fake_host_setup(1);
    int_install(HOST_SERVICE, hostile_host);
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
    } else {
        while (!script.empty()) {
            int length = 0;
            if (link_receive(&length) < 0) continue;
            // A run that ends is over; the next message meets the station as it stands.
            if (!dispatch_message(length)) run_end = 0;
        }
    }
    receive_end();
    guard_area(0);
    con.screen_up = 0;
    std::string files = check_files();
    if (!broken.empty()) return broken;
    return files;
}

}  // namespace korvel

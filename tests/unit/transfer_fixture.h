// Shared by the transfer tests: a station on the scripted host in a scratch
// directory of its own (the old current directory restored afterwards), with
// its screen up so that standard-output texts land in the grid, and a log of
// every text the status field shows, taken at each call to the host.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "browser/browser.h"
#include "control/hostlink.h"
#include "control/station.h"
#include "fake_host.h"
#include "protocol/receive.h"
#include "resident/resident.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/key_codes.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include "scratch_dir.h"
#include "screen/screen.h"
#include "screen_read.h"

namespace korvel {

// Status texts as the field showed them at each host call, without repeats.
inline std::vector<std::string> status_log;
inline IntHandler logged_host;
inline std::string status_field() {
    std::string s = screen_text(2, 25, 60);
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}
// The whole status text: the field and the bar it may run on into (columns 2 to 79).
inline std::string status_bar() {
    std::string s = screen_text(2, 25, 78);
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}
inline void log_status() {
    std::string s = status_field();
    if (status_log.empty() || status_log.back() != s) status_log.push_back(s);
}
inline int logging_host() {
    log_status();
    return logged_host();
}

// The text a MSG_TEXT carries; empty when the message is not one of the
// length its text gives (text length + 5).
inline std::string text_of(const Bytes& m) {
    if (m.size() < 2 || m[0] != MSG_TEXT) return "";
    std::string t((const char*)&m[1], strnlen((const char*)&m[1], m.size() - 1));
    return t.size() + 5 == m.size() ? t : "";
}

inline Bytes pattern(size_t n, unsigned seed = 7) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)(x >> 16);
    }
    return b;
}

inline void write_file(const std::string& name, const Bytes& data) {
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

inline int read_file(const std::string& name, Bytes* out) {
    FILE* f = fopen(name.c_str(), "rb");
    if (!f) return 0;
    out->clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + got);
    fclose(f);
    return 1;
}

inline int exists(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// The names in the current directory, "." and ".." left out.
inline std::vector<std::string> dir_names() {
    std::vector<std::string> names;
    FindData fd;
    for (int more = find_first("*.*", 0x37, &fd); more; more = find_next(&fd)) {
        if (strcmp(fd.name, ".") != 0 && strcmp(fd.name, "..") != 0) names.push_back(fd.name);
    }
    return names;
}

inline int listed(const std::string& name) {
    for (int i = 0; i < entry_count; i++)
        if (name == entries[i].name) return 1;
    return 0;
}

class TransferTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string dir;

    void SetUp() override {
        check_step_ms = CHECK_STEP_MS;  // a test that failed midway may have left it
        receive_reset();  // the receiving side as before any file, whatever a test before left
        ASSERT_TRUE(scratch.enter("xfer"));
        dir = scratch.dir;
        fake_host_setup();
        entries_init();
        scan_directory();
        draw_screen();
        con.screen_up = 1;
        status_log.clear();
        logged_host = int_install(HOST_SERVICE, logging_host);
    }

    void TearDown() override {
        receive_end();
        con.screen_up = 0;
        free(entries);
        entries = nullptr;
        entry_count = 0;
        entry_total = 0;
        ASSERT_TRUE(scratch.leave());
    }

    // Turns of the main loop until the queue is empty; 0 as soon as the run ends.
    // The loop turns while messages wait, and while a check of a range on
    // disk is under way on either side, as the station's own loop would.
    int run_queue() {
        while (!fake.incoming.empty() || check_going(CHECK_IN) || check_going(CHECK_OUT))
            if (!loop_step()) return 0;
        return 1;
    }

    // F1 on `name` as the list shows it now, through the main loop as the
    // user would press it.
    int press_f1_on_listed(const std::string& name) {
        view.selected = -1;
        for (int i = 0; i < entry_count; i++)
            if (name == entries[i].name) view.selected = i;
        EXPECT_GE(view.selected, 0) << name;
        con_push_key(KEY_F1);
        return loop_step();
    }

    // Queues a whole file as the peer would send it, blocks numbered from 0.
    static void queue_file(const std::string& name, const Bytes& data) {
        fake_queue(msg_header((int32_t)data.size(), name));
        for (size_t at = 0, number = 0; at < data.size(); at += BLOCK_SIZE, number++) {
            size_t n = std::min(data.size() - at, (size_t)BLOCK_SIZE);
            fake_queue(msg_block((int32_t)number, Bytes(data.begin() + (long)at, data.begin() + (long)(at + n))));
        }
    }
};

}  // namespace korvel

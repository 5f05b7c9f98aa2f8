#include "fake_host.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "control/hostlink.h"
#include "control/station.h"
#include "host/resident.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "protocol/messages.h"

namespace korvel {

FakeHost fake;

static int fake_handler() {
    LinkBlock* lb = link;
    uint8_t* area = msg_area;
    if (word_get(lb->request) == REQ_SEND) {
        int length = (uint16_t)word_get(lb->length);
        Bytes m(area, area + length);
        fake.sent.push_back(m);
        if (fake.on_send) fake.on_send(m);
        return 1;
    }
    fake.receives++;
    if (fake.incoming.empty()) {
        if (fake.lost) {
            int n = build_quit_notice(area);
            word_set(lb->station, 3 - word_get(lb->own_station));
            word_set(lb->length, n);
            return 1;
        }
        word_set(lb->station, -1);
        return 1;
    }
    Bytes m = fake.incoming.front();
    fake.incoming.pop_front();
    memset(area, 0, MSG_AREA_SIZE);
    if (!m.empty()) memcpy(area, m.data(), m.size());
    word_set(lb->station, 3 - word_get(lb->own_station));
    word_set(lb->length, (int)m.size());
    return 1;
}

void fake_host_setup(int own_station) {
    fake = FakeHost();
    if (!conv_mem) mem_create();
    memset(conv_mem, 0, CONV_MEM_SIZE);
    host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, own_station, -1);
    link = (LinkBlock*)mem_linear(LINK_BLOCK_ADDR);
    msg_area = mem_linear(LINK_BLOCK_ADDR + 16);
    peer_station = 3 - own_station;
    int_install(HOST_SERVICE, fake_handler);
    typed_text[0] = 0;
    run_end = 0;
    con_reset();
    con_flush_keys();
}

void fake_queue(const Bytes& message) { fake.incoming.push_back(message); }
void fake_queue_text(const std::string& text) { fake_queue(msg_text(text)); }

void fake_auto_ack() {
    fake.on_send = [](const Bytes& m) {
        if (!m.empty() && m[0] == MSG_BLOCK) fake_queue(msg_ack());
    };
}

Bytes msg_text(const std::string& text) {
    Bytes m(text.size() + 5, 0);
    m[0] = MSG_TEXT;
    memcpy(m.data() + 1, text.data(), text.size());
    return m;
}

Bytes msg_header(int32_t size, const std::string& name) {
    Bytes m(name.size() + 6, 0);
    m[0] = MSG_FILE_HEADER;
    put32(m.data() + 1, size);
    memcpy(m.data() + 5, name.data(), name.size());
    return m;
}

Bytes msg_block(int32_t number, const Bytes& data) {
    Bytes m(data.size() + 10, 0);
    m[0] = MSG_BLOCK;
    put32(m.data() + 1, number);
    put32(m.data() + 5, (int32_t)data.size());
    if (!data.empty()) memcpy(m.data() + 9, data.data(), data.size());
    return m;
}

Bytes msg_ack() { return Bytes{MSG_ACK, 0}; }

Bytes msg_data_header(int32_t total, int32_t tag) {
    Bytes m(10, 0);
    m[0] = MSG_DATA_HEADER;
    put32(m.data() + 1, total);
    put32(m.data() + 5, tag);
    return m;
}

int ScratchDir::enter(const char* tag) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 0;
    old_dir = buf;
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/korvel-" + tag + ".XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) return 0;
    dir = t.data();
    return chdir(dir.c_str()) == 0;
}

int ScratchDir::leave() {
    if (chdir(old_dir.c_str()) != 0) return 0;
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0;
}

static void append_utf8(std::string& s, char32_t c) {
    unsigned char bytes[4];
    s.append((const char*)bytes, (size_t)utf8_encode(c, bytes));
}

std::string screen_text(int col, int row, int n) {
    std::string s;
    for (int x = col; x < col + n && x <= SCREEN_COLS; x++) {
        const Cell& c = con.cells[row - 1][x - 1];
        if (c.ch == WIDE_TAIL) continue;
        append_utf8(s, c.ch);
        for (int i = 0; i < CELL_MARKS && c.marks[i]; i++) append_utf8(s, c.marks[i]);
    }
    return s;
}

std::string screen_row(int row) { return screen_text(1, row, SCREEN_COLS); }
int cell_fg(int col, int row) { return con.cells[row - 1][col - 1].fg; }
int cell_bg(int col, int row) { return con.cells[row - 1][col - 1].bg; }

}  // namespace korvel

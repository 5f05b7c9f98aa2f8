// The host's record and the control block it prepares (record.h). The
// magic marks memory a host prepared, so a station started by hand finds none.
#include "resident/record.h"

#include <cstdio>
#include <cstring>

#include "platform/memory.h"
#include "protocol/wire.h"

namespace korvel {

// Keeps the host's record at a fixed address and the control block's two-byte words. host_prepare
// fills both; the functions that use the record afterwards find it again through host_record and
// return 0 when the magic does not match. The stop function alone is held in a variable of the
// process, not in that memory.
int word_get(const uint8_t* w) { return (int16_t)(uint16_t)(w[0] | w[1] << 8); }

void word_set(uint8_t* w, int v) {
    w[0] = (uint8_t)v;
    // -1 is stored as FF FF and word_get reads it back as -1; 40000 comes back as -25536, so a
    // reader of large lengths must cast to uint16_t.
    w[1] = (uint8_t)((unsigned)v >> 8);
}

static const char HOST_MAGIC[8] = {'V', 'A', 'N', 'T', 'O', 'R', 0, 5};

HostRecord* host_record() {
    HostRecord* r = (HostRecord*)mem_linear(HOST_RECORD_ADDR);
    if (!r || memcmp(r->magic, HOST_MAGIC, sizeof HOST_MAGIC) != 0) return nullptr;
    return r;
}

int host_prepare(uint32_t block, int service, int own_station, int link_fd) {
    uint8_t* b = mem_linear(block);
    HostRecord* r = (HostRecord*)mem_linear(HOST_RECORD_ADDR);
    // The message area behind the block must fit too. Nothing is written before this check, so a
    // refused call leaves an earlier record as it was.
    if (!b || !r || block + sizeof(LinkBlock) + MSG_AREA_SIZE > CONV_MEM_SIZE) return 0;
    LinkBlock* lb = (LinkBlock*)b;
    memset(lb, 0, sizeof *lb);
    word_set(lb->service, service);
    word_set(lb->own_station, own_station);
    // Clearing also resets event to EVENT_NONE and stop_and_wait to streaming, so a mode set
    // earlier is lost.
    memset(r, 0, sizeof *r);
    memcpy(r->magic, HOST_MAGIC, sizeof HOST_MAGIC);
    r->block = block;
    r->link_fd = link_fd;
    r->own_station = own_station;
    return 1;
}

int host_stop_and_wait(int on) {
    HostRecord* r = host_record();
    if (!r) return 0;
    r->stop_and_wait = on;
    return 1;
}

int host_block_ready(uint32_t linear) {
    HostRecord* r = host_record();
    return r && r->block == linear;
}

int host_note_unreadable(const char* what) {
    HostRecord* r = host_record();
    if (!r) return 0;
    // Only an earlier unreadable note stands; any other event is replaced.
    if (r->event == EVENT_UNREADABLE) return 1;
    // Longer text is cut to 119 characters and the ending 0.
    snprintf(r->unreadable, sizeof r->unreadable, "%s", what);
    r->event = EVENT_UNREADABLE;
    return 1;
}

int host_note_kept(const char* text) {
    HostRecord* r = host_record();
    if (!r) return 0;
    snprintf(r->kept, sizeof r->kept, "%s", text);
    return 1;
}

static int (*stop_installed)();

int host_on_stop(int (*stop)()) {
    stop_installed = stop;
    return 1;
}

int host_stop() { return stop_installed ? stop_installed() : 1; }

}  // namespace korvel

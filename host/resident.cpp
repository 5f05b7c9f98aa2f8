// The resident link handler. A send request writes the message area to the
// link as one frame; a receive request fills the control block and message
// area from the link, waiting a few milliseconds when nothing is there. Once
// the link is gone, every receive answers with the quit notice, so a station
// whose peer vanished ends as if the peer had pressed Esc. Every call also
// keeps the link alive: a heartbeat goes out when nothing was written for a
// while, and a receive notices a peer that has gone silent.
#include "host/resident.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>

#include "control/hostlink.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "protocol/messages.h"

namespace korvel {

Link res_link;

static const char HOST_MAGIC[8] = {'V', 'A', 'N', 'T', 'O', 'R', 0, 2};

HostRecord* host_record() {
    HostRecord* r = (HostRecord*)mem_linear(HOST_RECORD_ADDR);
    if (!r || memcmp(r->magic, HOST_MAGIC, sizeof HOST_MAGIC) != 0) return nullptr;
    return r;
}

int host_prepare(uint32_t block, int service, int own_station, int link_fd) {
    uint8_t* b = mem_linear(block);
    HostRecord* r = (HostRecord*)mem_linear(HOST_RECORD_ADDR);
    if (!b || !r || block + 16 + MSG_AREA_SIZE > CONV_MEM_SIZE) return 0;
    LinkBlock* lb = (LinkBlock*)b;
    memset(lb, 0, sizeof *lb);
    word_set(lb->service, service);
    word_set(lb->own_station, own_station);
    memset(r, 0, sizeof *r);
    memcpy(r->magic, HOST_MAGIC, sizeof HOST_MAGIC);
    r->block = block;
    r->link_fd = link_fd;
    r->own_station = own_station;
    return 1;
}

int host_hand_keys(const LinkKeys* keys) {
    HostRecord* r = host_record();
    if (!r) return 0;
    r->keys = *keys;
    return 1;
}

int host_block_ready(uint32_t linear) {
    HostRecord* r = host_record();
    return r && r->block == linear;
}

int resident_install() {
    HostRecord* r = host_record();
    if (!r) return 0;
    LinkBlock* lb = (LinkBlock*)mem_linear(r->block);
    link_open(&res_link, r->link_fd);
    // The keys live on only in the station's own memory.
    if (r->keys.sealed) link_seal(&res_link, &r->keys);
    sodium_memzero(&r->keys, sizeof r->keys);
    int_install(word_get(lb->service) & 0xFF, resident_handler);
    return 1;
}

int resident_load() {
    const char* env = getenv("VANTOR_MEMORY");
    if (!env) return 0;
    char* end;
    long fd = strtol(env, &end, 10);
    unsetenv("VANTOR_MEMORY");
    if (*end != 0 || fd < 0 || fd > 65535) return 0;
    fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    if (!mem_map((int)fd)) return 0;
    HostRecord* r = host_record();
    if (!r) return 0;
    fcntl(r->link_fd, F_SETFD, FD_CLOEXEC);
    return resident_install();
}

static int64_t last_message_ms;  // when a message last went either way

static int answer_send(HostRecord* r, LinkBlock* lb, uint8_t* area) {
    int length = (uint16_t)word_get(lb->length);
    if (length > MSG_AREA_SIZE) length = MSG_AREA_SIZE;
    if (msg_is_quit_notice(area, length)) r->event = EVENT_QUIT_SENT;
    link_write_frame(&res_link, area, length);
    last_message_ms = link_now_ms();
    return 1;
}

static int answer_receive(HostRecord* r, LinkBlock* lb, uint8_t* area) {
    int n = 0;
    int busy = link_now_ms() - last_message_ms < BUSY_SPAN_MS;
    int got = link_read_frame(&res_link, area, MSG_AREA_SIZE, &n, busy ? RECEIVE_WAIT_MS : RECEIVE_IDLE_WAIT_MS);
    if (got > 0) last_message_ms = link_now_ms();
    if (got == 0) {
        word_set(lb->station, -1);
        return 1;
    }
    if (got < 0) {
        memset(area, 0, MSG_AREA_SIZE);
        n = build_quit_notice(area);
        if (r->event == EVENT_NONE) r->event = EVENT_LINK_LOST;
    } else if (msg_is_quit_notice(area, n) && r->event == EVENT_NONE) {
        r->event = EVENT_QUIT_RECEIVED;
    }
    // A short frame must not leave an earlier message's bytes behind it.
    memset(area + n, 0, (size_t)(MSG_AREA_SIZE - n));
    word_set(lb->station, 3 - r->own_station);
    word_set(lb->length, n);
    return 1;
}

int resident_handler() {
    HostRecord* r = host_record();
    if (!r) return 0;
    LinkBlock* lb = (LinkBlock*)mem_linear(r->block);
    uint8_t* area = (uint8_t*)lb + 16;
    link_keepalive(&res_link);
    switch (word_get(lb->request)) {
        case REQ_SEND:
            return answer_send(r, lb, area);
        case REQ_RECEIVE:
            return answer_receive(r, lb, area);
        default:
            return 0;
    }
}

}  // namespace korvel

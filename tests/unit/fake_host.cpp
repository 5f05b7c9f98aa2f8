/*
 * Plays the host at its service interrupt: a send request is copied from the message area into
 * fake.sent, and any other request is answered from fake.incoming. Replies can be queued
 * beforehand or from on_send, which runs inside the send. fake_host_setup must come first, since
 * it discards earlier scripting and sets the link and msg_area the handler works on.
 */
#include "fake_host.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "control/hostlink.h"
#include "control/station.h"
#include "resident/resident.h"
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
        // Read as unsigned, so that a length of 32768 or more does not turn negative.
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
        // A station of -1 says that nothing is waiting; the handler's own result is still 1.
        word_set(lb->station, -1);
        return 1;
    }
    Bytes m = fake.incoming.front();
    fake.incoming.pop_front();
    // Cleared first, so that a short message is not followed by the bytes of an earlier, longer
    // one.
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
    // The acknowledgement is queued during the send, before the sender can ask for it; a header
    // gets none.
    fake.on_send = [](const Bytes& m) {
        if (!m.empty() && (m[0] == MSG_BLOCK || m[0] == MSG_HOLE || m[0] == MSG_SQUEEZED)) fake_queue(msg_ack());
    };
}

}  // namespace korvel

// The station's side of the host contract: the control block that the host
// keeps in conventional memory, the message area behind it, and the two
// calls that raise the host's interrupt.
#pragma once
#include <cstdint>

namespace korvel {

// Little-endian 16-bit words, read and written with word_get and word_set.
struct LinkBlock {
    uint8_t service[2];      // host: the interrupt that calls it (low 8 bits)
    uint8_t request[2];      // station: REQ_SEND or REQ_RECEIVE
    uint8_t station[2];      // send: destination; receive: source, negative when nothing waits
    uint8_t length[2];       // bytes of the message in msg_area
    uint8_t own_station[2];  // host: this station's number, 1 or 2
    uint8_t unused[6];
};

enum { REQ_RECEIVE = 2, REQ_SEND = 4 };

extern LinkBlock* link;
extern uint8_t* msg_area;
extern int peer_station;

int word_get(const uint8_t* w);  // signed
void word_set(uint8_t* w, int v);

int link_send(int station, int length);
int link_receive(int* length);  // the source station, or -1 when nothing is waiting

}  // namespace korvel

// link_send and link_receive: every argument and result passes through the
// control block; the host's handler runs inside the raised interrupt.
#include "control/hostlink.h"

#include "platform/interrupt.h"

namespace korvel {

LinkBlock* link;
uint8_t* msg_area;
int peer_station;

int word_get(const uint8_t* w) { return (int16_t)(uint16_t)(w[0] | w[1] << 8); }

void word_set(uint8_t* w, int v) {
    w[0] = (uint8_t)v;
    w[1] = (uint8_t)((unsigned)v >> 8);
}

int link_send(int station, int length) {
    word_set(link->station, station);
    word_set(link->request, REQ_SEND);
    word_set(link->length, length);
    int_raise(word_get(link->service) & 0xFF);
    return 1;
}

int link_receive(int* length) {
    word_set(link->request, REQ_RECEIVE);
    int_raise(word_get(link->service) & 0xFF);
    int station = word_get(link->station);
    if (station < 0) return -1;
    *length = (uint16_t)word_get(link->length);
    return station;
}

}  // namespace korvel

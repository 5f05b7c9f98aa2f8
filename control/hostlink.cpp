// link_send and link_receive: every argument and result passes through the
// control block; the host's handler runs inside the raised interrupt.
#include "control/hostlink.h"

#include "platform/interrupt.h"

namespace korvel {

LinkBlock* link;
uint8_t* msg_area;
int peer_station;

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

int link_stop_and_wait() {
    HostRecord* r = host_record();
    return r && r->stop_and_wait;
}

}  // namespace korvel

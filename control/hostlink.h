// The station's side of the host contract: the control block that the host
// keeps in conventional memory, the message area behind it, and the two
// calls that raise the host's interrupt.
#pragma once
#include <cstdint>

#include "resident/record.h"

namespace korvel {

extern LinkBlock* link;
extern uint8_t* msg_area;
extern int peer_station;

int link_send(int station, int length);
int link_receive(int* length);  // the source station, or -1 when nothing is waiting
// 1 under vantor --stop-and-wait: the host answers no block early, and a
// station sends nothing while one of its blocks is unanswered.
int link_stop_and_wait();

}  // namespace korvel

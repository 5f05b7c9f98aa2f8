// Handing the station its run once it is private. From exec until the
// station program turns dumping off, another process of the same user may
// read its memory and open its descriptors through /proc. So vantor starts it
// holding nothing of the run but one end of a socket pair (its number in
// VANTOR_HANDOVER); the station makes itself private and says it is ready,
// and only then does vantor pass it the conventional memory and the link, as
// descriptors, with a sealed link's keys beside them. The keys never enter
// the shared memory.
#pragma once

#include "link/link.h"

namespace korvel {

// vantor: the pair, both ends closed on exec; the station's end is let
// through by the child that starts it.
int handover_pair(int* here, int* station);
// vantor: waits until the station says it is ready, then passes mem_fd,
// link_fd and keys. 1 passed; 0 when the station ended (or broke the
// exchange) before it took them.
int handover_give(int sock, int mem_fd, int link_fd, const LinkKeys* keys);
// The station, once private: says it is ready and takes the memory, the link
// and the keys (close-on-exec). 1 when all came; 0 and nothing held otherwise.
int handover_take(int sock, int* mem_fd, int* link_fd, LinkKeys* keys);

}  // namespace korvel

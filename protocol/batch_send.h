// Sending a batch (batch_send.cpp): a state each turn of the main loop
// advances, so the station stays usable while it sends. `names` are entries
// of the directory shown, sent in that order, folders with all they hold.
// What the sender does with a refusal of its offer is decided here, by the
// refusal's kind.
#pragma once
#include <cstdint>
#include <vector>

#include "protocol/wire.h"

namespace korvel {

struct Kept;  // screen/outcome.h

enum : int64_t { MAX_BATCH_FILE = (int64_t)0x7FFFFFFF * BLOCK_SIZE };  // what 32-bit block numbers count
int batch_send_start(const char* const* names, int count);  // 1 when it started
// The same from the folder `dir` held open, which the batch then owns (it is
// closed when the batch cannot start).
int batch_send_start_in(int dir, const char* const* names, int count);
int batch_send_going();        // 1 while a batch goes out (or its last answers are awaited)
int batch_send_ack();       // a MSG_ACK arrived while sending
int batch_send_answer();    // a MSG_ANSWER in msg_area
int batch_send_stopped(const char* reason);  // the receiver stopped the batch
int batch_send_stop_here();                  // the user stopped it here
int batch_send_done();                       // a MSG_BATCH_DONE in msg_area: the receiver ended the batch
int batch_send_updated();                    // a MSG_UPDATED in msg_area: what the receiver's update of a folder did
// As the run ends: what of the batch under way the other station keeps, to
// be continued when it is sent again.
int batch_send_kept(std::vector<Kept>* kept);

}  // namespace korvel

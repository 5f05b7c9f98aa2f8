// The join over the network: both hosts prove to each other that they hold
// the join code, without the code or anything that reveals it crossing the
// network, and agree on the keys that seal the link from then on.
#pragma once
#include <cstdint>

#include "host/frames.h"

namespace korvel {

enum {
    JOIN_ADMITTED = 1,
    JOIN_WRONG_CODE = 2,    // listener: the peer's proof did not match our code
    JOIN_REFUSED = 3,       // connector: the listener refused our code
    JOIN_NO_PROOF = 4,      // connector: the listener could not prove it holds the code
    JOIN_NOT_A_STATION = 5, // what answered speaks something else, or broke off
    JOIN_SILENT = 6,        // nothing came within the wait
};

// Listener's side on an accepted connection; the keys are set when it returns JOIN_ADMITTED.
int join_admit(int fd, const uint8_t* code_key, LinkKeys* keys, int wait_ms);
// Connector's side; first_wait_ms for the listener's hello (it may be busy with another knock).
int join_prove(int fd, const uint8_t* code_key, LinkKeys* keys, int first_wait_ms, int wait_ms);

}  // namespace korvel

// The join over the network: both hosts prove to each other that they hold
// the join code, without the code or anything that reveals it crossing the
// network, and agree on the keys that seal the link from then on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sodium.h>

#include "join/cpace.h"
#include "link/link.h"

namespace korvel {

enum {
    JOIN_PENDING = 0,       // listener: the join goes on; call again when the socket is readable
    JOIN_ADMITTED = 1,
    JOIN_WRONG_CODE = 2,    // listener: the peer's proof did not match our code
    JOIN_REFUSED = 3,       // connector: the listener refused our code
    JOIN_NO_PROOF = 4,      // connector: the listener could not prove it holds the code
    JOIN_NOT_A_STATION = 5, // what answered speaks something else, or broke off
    JOIN_SILENT = 6,        // the join did not finish within its time
    JOIN_DROPPED = 7,       // connector: the listener hung up before it answered a byte
    JOIN_CHECK_DUE = 8,     // listener: the connector's confirmation is in; admission_check when the ration allows
    JOIN_LEFT = 9,          // listener: the connection closed before its first byte (a port check)
    JOIN_NONCE_BYTES = 16,
    // The magic with its 0, a nonce, the key exchange's message, the ciphers offered.
    JOIN_HELLO_BYTES = 13 + JOIN_NONCE_BYTES + CPACE_POINT_BYTES + 1,
    JOIN_FRAME_MAX = 64,
};

// 1: offer AES-256-GCM where this machine runs it. Only tests turn it off, to
// stand for a machine without it.
extern int join_offer_aes;

struct JoinExchange {
    uint8_t y[CPACE_SCALAR_BYTES];              // this side's secret scalar
    uint8_t transcript[2 * JOIN_HELLO_BYTES];  // the connector's hello, then the listener's
    uint8_t session_key[CPACE_KEY_BYTES];
};

// The listener's side of one join on a non-blocking socket, so that many run
// at once: admission_start, then admission_step whenever the socket is
// readable, until it returns something other than JOIN_PENDING (the keys
// are set on JOIN_ADMITTED). On JOIN_CHECK_DUE the connector's confirmation
// waits: admission_check checks it (one guess at the code spent) and goes
// on. All of them wipe the admission when it is over; admission_end wipes
// one given up on.
struct Admission {
    JoinExchange x;
    int step;
    uint8_t frame[FRAME_HEADER + JOIN_FRAME_MAX];  // the frame being read
    size_t have;
    uint8_t tag[CPACE_TAG_BYTES];  // the connector's confirmation, until it is checked
    int64_t hello_sent_ms;         // when our hello went: the confirmation ends a round trip
    int32_t round_trip_ms;
};
int admission_start(Admission* a);
int admission_step(Admission* a, int fd, const uint8_t* code_key, LinkKeys* keys);
int admission_check(Admission* a, int fd);
void admission_end(Admission* a);
int admission_past_hello(const Admission* a);  // the peer's hello was taken and answered
int admission_check_due(const Admission* a);   // its confirmation waits to be checked

// The listener's side on one connection, waiting at most wait_ms for all of
// it; the confirmation is checked as soon as it comes.
int join_admit(int fd, const uint8_t* code_key, LinkKeys* keys, int wait_ms);
// The connector's side, waiting at most wait_ms for all of it.
int join_prove(int fd, const uint8_t* code_key, LinkKeys* keys, int wait_ms);

}  // namespace korvel

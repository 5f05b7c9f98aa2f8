// The password-authenticated key exchange the network join runs: each side
// turns the join code into a point of the ristretto255 group that only the
// code determines, sends that point times a fresh secret scalar, and
// multiplies the peer's point by its own scalar. Both end with the same
// 64-byte session key exactly when they used the same code, the same channel
// identifier and session id, and saw the same two messages. Whoever does not
// hold the code gets one guess per run and nothing to test guesses against
// offline. Hashing is SHA-512 throughout; the group is libsodium's.
//
// The key confirmation tags prove each side derived the same session key, so
// a wrong code is found before anything else is trusted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum {
    CPACE_POINT_BYTES = 32,   // an encoded group element
    CPACE_SCALAR_BYTES = 32,  // a scalar, little endian
    CPACE_KEY_BYTES = 64,     // the session key (ISK)
    CPACE_TAG_BYTES = 64,     // a key confirmation tag
};

// The generator for this code, channel and session, encoded; 0 when the
// library cannot start.
int cpace_generator(const uint8_t* prs, size_t prs_n, const uint8_t* ci, size_t ci_n, const uint8_t* sid,
                    size_t sid_n, uint8_t* g);
// A fresh secret scalar, never 0.
void cpace_scalar(uint8_t* y);
// The message to send: y times the generator g. 0 when g is not a valid
// element or the result is the identity.
int cpace_share(const uint8_t* y, const uint8_t* g, uint8_t* share);
// The shared point from our scalar and the peer's message; 0 when that
// message is not a valid encoding, or is (or leads to) the identity: the
// run must then be given up.
int cpace_secret(const uint8_t* y, const uint8_t* peer_share, uint8_t* k);
// The session key, the initiator's message and data first.
void cpace_session_key(const uint8_t* sid, size_t sid_n, const uint8_t* k, const uint8_t* ya, const uint8_t* ada,
                       size_t ada_n, const uint8_t* yb, const uint8_t* adb, size_t adb_n, uint8_t* isk);
// The tag a side sends to confirm the key: a MAC, under a key derived from
// the session key and id, over that side's own message and data.
void cpace_confirm(const uint8_t* sid, size_t sid_n, const uint8_t* isk, const uint8_t* share, const uint8_t* ad,
                   size_t ad_n, uint8_t* tag);
// Whether the peer's tag is the one its message and data call for (in constant time).
int cpace_confirmed(const uint8_t* sid, size_t sid_n, const uint8_t* isk, const uint8_t* peer_share,
                    const uint8_t* peer_ad, size_t peer_ad_n, const uint8_t* tag);

}  // namespace korvel

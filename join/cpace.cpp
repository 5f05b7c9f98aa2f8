// The key exchange of the join, on libsodium's ristretto255 and SHA-512.
// Every string that goes into a hash goes in with its length before it (a
// little-endian base-128 count), so no two different sets of inputs hash
// the same bytes. Nothing here keeps state: the join holds the scalars and
// keys, and wipes them.
#include "join/cpace.h"

#include <cstring>
#include <sodium.h>

namespace korvel {

static const char DSI[] = "CPaceRistretto255";
static const char DSI_KEY[] = "CPaceRistretto255_ISK";
static const char MAC_LABEL[] = "CPaceMac";

enum {
    HASH_BLOCK = 128,  // SHA-512's input block
    ZERO_PAD_MAX = HASH_BLOCK,
};

// The length of n as the hashes take it; returns its size in bytes (at most 10).
static size_t length_bytes(size_t n, uint8_t* out) {
    size_t k = 0;
    do {
        uint8_t b = (uint8_t)(n & 0x7f);
        n >>= 7;
        out[k++] = (uint8_t)(n ? b | 0x80 : b);
    } while (n);
    return k;
}

static void hash_lv(crypto_hash_sha512_state* st, const uint8_t* p, size_t n) {
    uint8_t len[10];
    crypto_hash_sha512_update(st, len, length_bytes(n, len));
    if (n) crypto_hash_sha512_update(st, p, n);
}

static void hmac_lv(crypto_auth_hmacsha512_state* st, const uint8_t* p, size_t n) {
    uint8_t len[10];
    crypto_auth_hmacsha512_update(st, len, length_bytes(n, len));
    if (n) crypto_auth_hmacsha512_update(st, p, n);
}

int cpace_generator(const uint8_t* prs, size_t prs_n, const uint8_t* ci, size_t ci_n, const uint8_t* sid,
                    size_t sid_n, uint8_t* g) {
    if (sodium_init() < 0) return 0;
    // Zeros fill the first block after the label and the code, so that the
    // hash of that block does not depend on how long the code is.
    uint8_t len[10];
    size_t used = 1 + length_bytes(prs_n, len) + prs_n + length_bytes(sizeof DSI - 1, len) + sizeof DSI - 1;
    size_t pad = used < HASH_BLOCK ? HASH_BLOCK - used : 0;
    static const uint8_t zeros[ZERO_PAD_MAX] = {0};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    hash_lv(&st, (const uint8_t*)DSI, sizeof DSI - 1);
    hash_lv(&st, prs, prs_n);
    hash_lv(&st, zeros, pad);
    hash_lv(&st, ci, ci_n);
    hash_lv(&st, sid, sid_n);
    uint8_t h[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&st, h);
    int ok = crypto_core_ristretto255_from_hash(g, h) == 0;
    sodium_memzero(h, sizeof h);
    sodium_memzero(&st, sizeof st);
    return ok;
}

void cpace_scalar(uint8_t* y) {
    crypto_core_ristretto255_scalar_random(y);
}

int cpace_share(const uint8_t* y, const uint8_t* g, uint8_t* share) {
    return crypto_scalarmult_ristretto255(share, y, g) == 0;
}

// libsodium refuses an encoding that is not canonical or not in the group,
// and a product that is the identity.
int cpace_secret(const uint8_t* y, const uint8_t* peer_share, uint8_t* k) {
    if (crypto_scalarmult_ristretto255(k, y, peer_share) == 0) return 1;
    sodium_memzero(k, CPACE_POINT_BYTES);
    return 0;
}

void cpace_session_key(const uint8_t* sid, size_t sid_n, const uint8_t* k, const uint8_t* ya, const uint8_t* ada,
                       size_t ada_n, const uint8_t* yb, const uint8_t* adb, size_t adb_n, uint8_t* isk) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    hash_lv(&st, (const uint8_t*)DSI_KEY, sizeof DSI_KEY - 1);
    hash_lv(&st, sid, sid_n);
    hash_lv(&st, k, CPACE_POINT_BYTES);
    hash_lv(&st, ya, CPACE_POINT_BYTES);
    hash_lv(&st, ada, ada_n);
    hash_lv(&st, yb, CPACE_POINT_BYTES);
    hash_lv(&st, adb, adb_n);
    crypto_hash_sha512_final(&st, isk);
    sodium_memzero(&st, sizeof st);
}

void cpace_confirm(const uint8_t* sid, size_t sid_n, const uint8_t* isk, const uint8_t* share, const uint8_t* ad,
                   size_t ad_n, uint8_t* tag) {
    uint8_t mac_key[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, (const uint8_t*)MAC_LABEL, sizeof MAC_LABEL - 1);
    crypto_hash_sha512_update(&st, sid, sid_n);
    crypto_hash_sha512_update(&st, isk, CPACE_KEY_BYTES);
    crypto_hash_sha512_final(&st, mac_key);
    crypto_auth_hmacsha512_state mac;
    crypto_auth_hmacsha512_init(&mac, mac_key, sizeof mac_key);
    hmac_lv(&mac, share, CPACE_POINT_BYTES);
    hmac_lv(&mac, ad, ad_n);
    crypto_auth_hmacsha512_final(&mac, tag);
    sodium_memzero(mac_key, sizeof mac_key);
    sodium_memzero(&st, sizeof st);
    sodium_memzero(&mac, sizeof mac);
}

int cpace_confirmed(const uint8_t* sid, size_t sid_n, const uint8_t* isk, const uint8_t* peer_share,
                    const uint8_t* peer_ad, size_t peer_ad_n, const uint8_t* tag) {
    uint8_t want[CPACE_TAG_BYTES];
    cpace_confirm(sid, sid_n, isk, peer_share, peer_ad, peer_ad_n, want);
    int same = sodium_memcmp(want, tag, CPACE_TAG_BYTES) == 0;
    sodium_memzero(want, sizeof want);
    return same;
}

}  // namespace korvel

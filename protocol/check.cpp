// XXH3-128 over a stream and over a range of a file on disk. Inside the
// sealed link a non-cryptographic hash is enough: nobody but the peer can
// put bytes on it, so the check guards against a disk, a bug or a file that
// changes while it is sent, not against an attacker choosing colliding data.
#include "protocol/check.h"

#include <cerrno>
#include <unistd.h>
#define XXH_STATIC_LINKING_ONLY  // the state's size, so that it needs no allocation
#include <xxhash.h>

namespace korvel {

static XXH3_state_t hash_states[3];

int hash_reset(int which) { return XXH3_128bits_reset(&hash_states[which]) == XXH_OK; }

int hash_add(int which, const void* data, size_t n) {
    return n == 0 || XXH3_128bits_update(&hash_states[which], data, n) == XXH_OK;
}

int hash_now(int which, uint8_t out[HASH_BYTES]) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&hash_states[which]));
    for (int i = 0; i < HASH_BYTES; i++) out[i] = c.digest[i];
    return 1;
}

int hash_range(int fd, int64_t bytes, int which, int (*progress)(int64_t done, int64_t all)) {
    static unsigned char piece[1 << 20];
    int64_t done = 0;
    while (done < bytes) {
        size_t want = bytes - done < (int64_t)sizeof piece ? (size_t)(bytes - done) : sizeof piece;
        ssize_t got = pread(fd, piece, want, (off_t)done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 0;
        if (got == 0) {
            errno = 0;
            return 0;
        }
        hash_add(which, piece, (size_t)got);
        done += got;
        // Every 64 MB: often enough to see it move, rarely enough to cost nothing.
        if (progress && (done % (64 << 20) == 0 || done == bytes) && !progress(done, bytes)) {
            errno = 0;
            return 0;
        }
    }
    return 1;
}

}  // namespace korvel

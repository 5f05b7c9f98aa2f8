// XXH3-128 over a stream and over a range of a file on disk. Inside the
// sealed link a non-cryptographic hash is enough: nobody but the peer can
// put bytes on it, so the check guards against a disk, a bug or a file that
// changes while it is sent, not against an attacker choosing colliding data.
#include "protocol/check.h"

#include <cerrno>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "protocol/check_update.h"

namespace korvel {

static XXH3_state_t hash_states[3];
int check_step_ms = CHECK_STEP_MS;

int hash_reset(int which) { return XXH3_128bits_reset(&hash_states[which]) == XXH_OK; }

int hash_add(int which, const void* data, size_t n) {
    return n == 0 || check_update(&hash_states[which], data, n);
}

int hash_now(int which, uint8_t out[HASH_BYTES]) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&hash_states[which]));
    for (int i = 0; i < HASH_BYTES; i++) out[i] = c.digest[i];
    return 1;
}

struct RangeCheck {
    int fd;  // -1 when the slot is free
    int which;
    int64_t bytes, done;
};
static RangeCheck checks[2] = {{-1, 0, 0, 0}, {-1, 0, 0, 0}};

int check_begin(int slot, int fd, int64_t bytes, int which) {
    hash_reset(which);
    checks[slot] = RangeCheck{fd, which, bytes, 0};
    return 1;
}

int check_going(int slot) { return checks[slot].fd >= 0; }

int64_t check_done_bytes(int slot) { return checks[slot].done; }

int check_end(int slot) {
    checks[slot].fd = -1;
    return 1;
}

int check_step(int slot, int ms) {
    static unsigned char piece[CHECK_PIECE];
    RangeCheck& c = checks[slot];
    if (c.fd < 0) return CHECK_UNREAD;
    int64_t start = clock_ms();
    while (c.done < c.bytes) {
        size_t want = c.bytes - c.done < (int64_t)sizeof piece ? (size_t)(c.bytes - c.done) : sizeof piece;
        ssize_t got = pread(c.fd, piece, want, (off_t)c.done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = 0;
            c.fd = -1;
            return CHECK_UNREAD;
        }
        hash_add(c.which, piece, (size_t)got);
        c.done += got;
        if (c.done < c.bytes && (con_kbhit() || clock_passed(start, ms))) return CHECK_GOING;
    }
    c.fd = -1;
    return CHECK_READ;
}

}  // namespace korvel

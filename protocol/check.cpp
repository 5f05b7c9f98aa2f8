// XXH3-128 over a stream and over a range of a file on disk. Inside the
// sealed link a non-cryptographic hash is enough: nobody but the peer can
// put bytes on it, so the check guards against a disk, a bug or a file that
// changes while it is sent, not against an attacker choosing colliding data.
// Its exports are one family in two prefixes: hash_* for a stream's hash,
// check_* for a range hashed a step at a time (check.h). What a check
// decides is resume.cpp's.
#include "protocol/check.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "protocol/check_update.h"

namespace korvel {

static XXH3_state_t hash_states[5];
int check_step_ms = CHECK_STEP_MS;
std::atomic<int> check_beside_held{0};

int hash_reset(int which) { return XXH3_128bits_reset(&hash_states[which]) == XXH_OK; }

int hash_add(int which, const void* data, size_t n) {
    return n == 0 || check_update(&hash_states[which], data, n);
}

// A hole's zeros, fed from one zeroed piece: the hash covers them as the
// bytes they read as, without reading or writing them.
int hash_add_zeros(int which, int64_t n) {
    static const unsigned char zeros[HASH_PIECE] = {};
    while (n > 0) {
        size_t take = n < (int64_t)sizeof zeros ? (size_t)n : sizeof zeros;
        if (!hash_add(which, zeros, take)) return 0;
        n -= (int64_t)take;
    }
    return 1;
}

int hash_now(int which, uint8_t out[HASH_BYTES]) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&hash_states[which]));
    for (int i = 0; i < HASH_BYTES; i++) out[i] = c.digest[i];
    return 1;
}

// Read with pread, not file_read_all: that one's read-ahead belongs to the
// file this station sends, which a probe answered meanwhile must not take.
int hash_small_file(int fd, int64_t size, uint8_t out[HASH_BYTES]) {
    static uint8_t piece[HASH_PIECE];
    hash_reset(HASH_SCRATCH);
    for (int64_t at = 0; at < size;) {
        size_t want = size - at < (int64_t)sizeof piece ? (size_t)(size - at) : sizeof piece;
        ssize_t got = pread(fd, piece, want, (off_t)at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = 0;
            return 0;
        }
        hash_add(HASH_SCRATCH, piece, (size_t)got);
        at += got;
    }
    return hash_now(HASH_SCRATCH, out);
}

// A range being read: by the main loop a step at a time, or beside it by a
// thread of its own (`beside`), which alone touches the hash and the piece
// until it has said it is over.
struct RangeCheck {
    int fd = -1;  // -1 when the slot is free
    int which;
    int64_t bytes;
    std::atomic<int64_t> done;  // read so far; the thread's, read for the progress shown
    int beside;                 // a thread reads it
    pthread_t thread;
    std::atomic<int> stop;      // the main loop gave it up: the thread stops at its next piece
    int over;                   // under `lock`: 0 while the thread reads, else CHECK_READ or CHECK_UNREAD
    int error;                  // the thread's errno, once over unread
    unsigned char piece[CHECK_PIECE];
};
static RangeCheck checks[2];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t finished = PTHREAD_COND_INITIALIZER;

int check_begin(int slot, int fd, int64_t bytes, int which) {
    RangeCheck& c = checks[slot];
    check_end(slot);
    hash_reset(which);
    c.fd = fd;
    c.which = which;
    c.bytes = bytes;
    c.done = 0;
    c.beside = 0;
    c.stop = 0;
    c.over = 0;
    return 1;
}

// The next piece of the range: 1 when one was read, 0 when the range is
// read, -1 when it cannot be (errno; 0 when the file is shorter).
static int read_piece(RangeCheck& c) {
    int64_t done = c.done;
    if (done >= c.bytes) return 0;
    size_t want = c.bytes - done < (int64_t)sizeof c.piece ? (size_t)(c.bytes - done) : sizeof c.piece;
    ssize_t got;
    do got = pread(c.fd, c.piece, want, (off_t)done);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got == 0) errno = 0;
        return -1;
    }
    hash_add(c.which, c.piece, (size_t)got);
    c.done = done + got;
    return 1;
}

static void* read_beside(void* arg) {
    RangeCheck& c = *(RangeCheck*)arg;
    process_thread_lower();
    int how = 1;
    while (!c.stop) {
        if (check_beside_held) {
            usleep(1000);
            continue;
        }
        if ((how = read_piece(c)) != 1) break;
    }
    int error = errno;
    pthread_mutex_lock(&lock);
    c.error = how < 0 ? error : 0;
    c.over = how < 0 ? CHECK_UNREAD : CHECK_READ;
    pthread_cond_broadcast(&finished);
    pthread_mutex_unlock(&lock);
    return nullptr;
}

int check_begin_beside(int slot, int fd, int64_t bytes, int which) {
    RangeCheck& c = checks[slot];
    check_begin(slot, fd, bytes, which);
    c.beside = pthread_create(&c.thread, nullptr, read_beside, &c) == 0;
    return 1;
}

int check_going(int slot) { return checks[slot].fd >= 0; }

int64_t check_done_bytes(int slot) { return checks[slot].done; }

// The thread is waited for; the slot is free.
static int join(RangeCheck& c) {
    pthread_join(c.thread, nullptr);
    c.beside = 0;
    c.fd = -1;
    return 1;
}

int check_end(int slot) {
    RangeCheck& c = checks[slot];
    if (c.fd >= 0 && c.beside) {
        c.stop = 1;
        join(c);
    }
    c.fd = -1;
    return 1;
}

// Waits up to `ms` for the thread reading beside the loop, in slices short
// enough that a key is seen as quickly as between two pieces read here.
static int wait_beside(RangeCheck& c, int ms) {
    int64_t start_ms = clock_ms();
    pthread_mutex_lock(&lock);
    while (!c.over && ms > 0 && !clock_passed(start_ms, ms)) {
        pthread_mutex_unlock(&lock);
        if (con_kbhit()) return CHECK_GOING;
        pthread_mutex_lock(&lock);
        if (c.over) break;
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 4 * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_clockwait(&finished, &lock, CLOCK_MONOTONIC, &until);
    }
    int over = c.over, error = c.error;
    pthread_mutex_unlock(&lock);
    if (!over) return CHECK_GOING;
    join(c);
    errno = error;
    return over;
}

int check_step(int slot, int ms) {
    RangeCheck& c = checks[slot];
    if (c.fd < 0) return CHECK_UNREAD;
    if (c.beside) return wait_beside(c, ms);
    int64_t start_ms = clock_ms();
    int how;
    while ((how = read_piece(c)) == 1)
        if (c.done < c.bytes && (con_kbhit() || clock_passed(start_ms, ms))) return CHECK_GOING;
    c.fd = -1;
    return how == 0 ? CHECK_READ : CHECK_UNREAD;
}

}  // namespace korvel

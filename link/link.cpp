// Frame reading and writing on the link socket. Reads gather whatever the
// socket has and cut frames from it. Frames are queued, sealed as they will
// go, and written in one call with those queued before them; a write that
// must finish gives up on a peer that has not taken a byte for
// link_timeout_ms, a queue written "what the socket takes now" never waits.
// On a sealed link the frames queued together form one record, sealed in
// place when it is written (seal.cpp); a record read is opened in place and
// its frames taken from it one by one.
#include "link/link.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/seal.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace korvel {

int link_heartbeat_ms = 2000;
int link_timeout_ms = 12000;

int64_t link_now_ms() { return clock_ms(); }
int64_t link_recent_ms() { return coarse_clock_ms(); }

int link_open(Link* l, int fd) {
    pthread_mutex_init(&l->lock, nullptr);
    l->fd = fd;
    l->lost = l->in_done = fd < 0;
    // Bounds link_wait_in's wait in the socket; the other reads never wait there.
    struct timeval tv = {0, LINK_IN_WAIT_MS * 1000};
    l->in_wait = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    memset(&l->keys, 0, sizeof l->keys);
    l->last_in_ms = l->last_out_ms = link_now_ms();
    l->in_start = l->in_end = 0;
    l->plain_start = l->plain_end = 0;
    l->out_start = l->out_end = 0;
    l->record_at = SIZE_MAX;
    l->out_since_ms = 0;
    l->out_shut = 0;
    l->bulk_out = l->bulk_in = nullptr;
    l->too_long = 0;
    l->too_long_type = -1;
    return !l->lost;
}

int send_all(int fd, const uint8_t* p, size_t n, int wait_ms) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            int r = poll(&pfd, 1, wait_ms);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
        }
        return 0;
    }
    return 1;
}

size_t link_unsent(const Link* l) { return l->out_end - l->out_start; }

// The writing is over; what the peer sent before may still be read.
static int write_failed(Link* l) {
    l->lost = 1;
    l->out_start = l->out_end = 0;
    l->record_at = SIZE_MAX;
    return 0;
}

// Seals the open record in place: its frames become ciphertext, its tag
// follows. 0 when the cipher failed.
static int finish_record(Link* l) {
    if (l->record_at == SIZE_MAX) return 1;
    uint8_t* record = l->out + l->record_at;
    size_t plain = l->out_end - l->record_at - FRAME_HEADER;
    put32(record, (int32_t)(plain + LINK_TAG_BYTES));
    int ok = seal_apply(l, record + FRAME_HEADER, plain, l->out + l->out_end, record, l->keys.count_out++);
    l->out_end += LINK_TAG_BYTES;
    l->record_at = SIZE_MAX;
    return ok;
}

// Writes what the socket takes now; -1 when the socket failed.
static int send_some(Link* l) {
    if (!finish_record(l)) return -1;
    while (l->out_start < l->out_end) {
        ssize_t w = send(l->fd, l->out + l->out_start, l->out_end - l->out_start, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            l->out_start += (size_t)w;
            l->last_out_ms = link_recent_ms();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    if (l->out_start == l->out_end) l->out_start = l->out_end = 0;
    return 0;
}

// Waits up to wait_ms for the socket to take more; 0 when it did not.
static int wait_writable(Link* l, int wait_ms) {
    struct pollfd pfd = {l->fd, POLLOUT, 0};
    int r = poll(&pfd, 1, wait_ms);
    return r > 0 || (r < 0 && errno == EINTR);
}

int link_flush(Link* l, int wait_ms) {
    if (l->lost) return 0;
    for (;;) {
        if (send_some(l) < 0) return write_failed(l);
        if (link_unsent(l) == 0 || wait_ms <= 0) return 1;
        if (!wait_writable(l, wait_ms)) return write_failed(l);
    }
}

// Room for need more bytes at the queue's end, writing and waiting as needed.
static int make_room(Link* l, size_t need) {
    for (;;) {
        if (l->out_start > 0 && LINK_OUT_BYTES - l->out_end < need) {
            memmove(l->out, l->out + l->out_start, l->out_end - l->out_start);
            if (l->record_at != SIZE_MAX) l->record_at -= l->out_start;
            l->out_end -= l->out_start;
            l->out_start = 0;
        }
        if (LINK_OUT_BYTES - l->out_end >= need) return 1;
        if (send_some(l) < 0) return write_failed(l);
        if (l->out_start > 0) continue;
        if (!wait_writable(l, link_timeout_ms)) return write_failed(l);
    }
}

int link_queue(Link* l, const uint8_t* data, int n) {
    if (l->lost || l->out_shut) return 0;
    if (n < 0) n = 0;
    if (n > FRAME_MAX) return 0;
    size_t frame = FRAME_HEADER + (size_t)n;
    if (l->keys.sealed) {
        // A full record is sealed; a new one keeps room for its length and tag.
        if (l->record_at != SIZE_MAX && l->out_end - l->record_at - FRAME_HEADER + frame > RECORD_MAX &&
            !finish_record(l))
            return write_failed(l);
        size_t need = frame + LINK_TAG_BYTES + (l->record_at == SIZE_MAX ? FRAME_HEADER : 0);
        // make_room may write, which seals the open record: then a new one starts.
        if (!make_room(l, need + FRAME_HEADER)) return 0;
        if (l->out_end == l->out_start) l->out_since_ms = link_recent_ms();
        if (l->record_at == SIZE_MAX) {
            l->record_at = l->out_end;
            l->out_end += FRAME_HEADER;
        }
    } else {
        if (!make_room(l, frame)) return 0;
        if (l->out_end == l->out_start) l->out_since_ms = link_recent_ms();
    }
    put32(l->out + l->out_end, n);
    if (n > 0) memcpy(l->out + l->out_end + FRAME_HEADER, data, (size_t)n);
    l->out_end += frame;
    return 1;
}

int link_write_frame(Link* l, const uint8_t* data, int n) {
    return link_queue(l, data, n) && link_flush(l, link_timeout_ms);
}

// Opens the sealed record at the start of what was read, in place; 1 opened,
// 0 incomplete, -1 when it does not open.
static int open_record(Link* l) {
    size_t have = l->in_end - l->in_start;
    if (have < FRAME_HEADER) return 0;
    uint8_t* record = l->in + l->in_start;
    uint32_t len = (uint32_t)get32(record);
    if (len < LINK_TAG_BYTES || len > RECORD_MAX + LINK_TAG_BYTES) return -1;
    if (have < FRAME_HEADER + len) return 0;
    size_t plain = len - LINK_TAG_BYTES;
    if (!seal_open(l, record + FRAME_HEADER, plain, record + FRAME_HEADER + plain, record, l->keys.count_in)) return -1;
    l->keys.count_in++;
    l->plain_start = l->in_start + FRAME_HEADER;
    l->plain_end = l->plain_start + plain;
    l->in_start += FRAME_HEADER + len;
    l->last_in_ms = link_recent_ms();
    return 1;
}

// One complete frame from the bytes read so far: 1 taken, 0 incomplete,
// -1 when it cannot be a frame of ours. A sealed link's frames come from the
// opened record; a frame never reaches past its record.
static int take_frame(Link* l, uint8_t* out, int cap, int* n) {
    for (;;) {
        uint8_t* frame;
        size_t have;
        if (l->keys.sealed) {
            if (l->plain_start == l->plain_end) {
                int r = open_record(l);
                if (r <= 0) return r;
                continue;
            }
            frame = l->in + l->plain_start;
            have = l->plain_end - l->plain_start;
            if (have < FRAME_HEADER) return -1;
        } else {
            frame = l->in + l->in_start;
            have = l->in_end - l->in_start;
            if (have < FRAME_HEADER) return 0;
        }
        uint32_t len = (uint32_t)get32(frame);
        if (len > FRAME_MAX || len > (uint32_t)cap) {
            l->too_long = len;
            l->too_long_type = have > FRAME_HEADER ? frame[FRAME_HEADER] : -1;
            return -1;
        }
        if (have < FRAME_HEADER + len) return l->keys.sealed ? -1 : 0;
        if (len > 0) memcpy(out, frame + FRAME_HEADER, len);
        if (l->keys.sealed) {
            l->plain_start += FRAME_HEADER + len;
        } else {
            l->in_start += FRAME_HEADER + len;
            l->last_in_ms = link_recent_ms();
        }
        if (len == 0) continue;
        *n = (int)len;
        return 1;
    }
}

int link_frame_buffered(const Link* l) {
    if (l->plain_start < l->plain_end) return 1;
    size_t have = l->in_end - l->in_start;
    return have >= FRAME_HEADER && have >= FRAME_HEADER + (uint32_t)get32(l->in + l->in_start);
}

// Asked each time the socket has nothing, which streaming does once per read:
// the coarse clock, as the frames' own times are noted on it.
static int gone_silent(Link* l) {
    if (link_recent_ms() - l->last_in_ms < link_timeout_ms) return 0;
    l->lost = l->in_done = 1;
    return 1;
}

int link_read_frame(Link* l, uint8_t* out, int cap, int* n, int wait_ms) {
    int waited = 0;
    for (;;) {
        int t = take_frame(l, out, cap, n);
        if (t > 0) return 1;
        if (t < 0) l->lost = l->in_done = 1;
        if (l->in_done) return -1;
        if (wait_ms == LINK_WAIT_BUFFERED && !l->lost) return 0;
        if (l->in_start > 0) {
            memmove(l->in, l->in + l->in_start, l->in_end - l->in_start);
            l->in_end -= l->in_start;
            l->in_start = 0;
        }
        ssize_t r = recv(l->fd, l->in + l->in_end, sizeof l->in - l->in_end, MSG_DONTWAIT);
        if (r > 0) {
            l->in_end += (size_t)r;
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            l->lost = l->in_done = 1;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // The writing failed and the peer has sent nothing more: it is gone.
        if (l->lost) {
            l->in_done = 1;
            continue;
        }
        if (gone_silent(l)) continue;
        if (waited || wait_ms <= 0) return 0;
        // Only the socket is watched: whoever waits here (vantor's local
        // join, a test) has no terminal to serve meanwhile.
        struct pollfd pfd = {l->fd, POLLIN, 0};
        poll(&pfd, 1, wait_ms);
        waited = 1;
    }
}

int link_wait_in(Link* l) {
    if (l->in_done) return -1;
    if (!l->in_wait) return 0;
    if (l->in_start > 0 && l->plain_start == l->plain_end) {
        memmove(l->in, l->in + l->in_start, l->in_end - l->in_start);
        l->in_end -= l->in_start;
        l->in_start = 0;
    }
    if (l->in_end == sizeof l->in) return 1;
    ssize_t r = recv(l->fd, l->in + l->in_end, sizeof l->in - l->in_end, 0);
    if (r > 0) {
        l->in_end += (size_t)r;
        return 1;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    l->lost = l->in_done = 1;
    return -1;
}

int link_keepalive(Link* l) {
    if (l->lost) return 0;
    if (l->out_shut) return 1;
    if (link_unsent(l) > 0) return link_flush(l, 0);
    if (link_now_ms() - l->last_out_ms >= link_heartbeat_ms && link_queue(l, nullptr, 0)) link_flush(l, 0);
    return !l->lost;
}

int link_shut_write(Link* l) {
    if (l->out_shut) return 1;
    if (l->fd < 0 || l->lost || link_unsent(l) > 0) return 0;
    l->out_shut = 1;
    return shutdown(l->fd, SHUT_WR) == 0;
}

static void wipe_keys(Link* l) {
    sodium_memzero(&l->keys, sizeof l->keys);
    sodium_memzero(&l->aes_out, sizeof l->aes_out);
    sodium_memzero(&l->aes_in, sizeof l->aes_in);
    seal_free(l);
}

// The detached end: the queue (sealed) goes on, the peer's bytes are read
// and dropped unopened, until the peer closes, the socket fails or wait_ms pass.
static void linger(Link* l, int wait_ms) {
    int64_t until = link_now_ms() + wait_ms;
    for (;;) {
        if (send_some(l) < 0) return;
        ssize_t r = recv(l->fd, l->in, sizeof l->in, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        int64_t left = until - link_now_ms();
        if (left <= 0) return;
        if (r > 0) continue;
        struct pollfd pfd = {l->fd, (short)(POLLIN | (link_unsent(l) > 0 ? POLLOUT : 0)), 0};
        poll(&pfd, 1, (int)left);
    }
}

int link_linger(Link* l, int wait_ms) {
    if (l->fd < 0 || l->lost) return 0;
    // Sealing the open record leaves nothing in the queue that needs a key.
    if (send_some(l) < 0) {
        write_failed(l);
        return 0;
    }
    wipe_keys(l);
    int fd = l->fd;
    int pid = process_detach(&fd);
    if (pid != 0) return pid > 0;
    l->fd = fd;
    linger(l, wait_ms);
    _exit(0);
}

int link_close(Link* l) {
    pthread_mutex_lock(&l->lock);
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    l->lost = l->in_done = 1;
    l->out_start = l->out_end = 0;
    wipe_keys(l);
    pthread_mutex_unlock(&l->lock);
    return 1;
}

}  // namespace korvel

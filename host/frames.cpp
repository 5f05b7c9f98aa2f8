// Frame reading and writing on the link socket. Reads gather whatever the
// socket has and cut frames from it; writes finish partial sends and give up
// on a peer that has not taken a byte for link_timeout_ms. On a sealed link
// each frame is ChaCha20-Poly1305 with the frame's number as its nonce and
// its length header as associated data.
#include "host/frames.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace korvel {

int link_heartbeat_ms = 2000;
int link_timeout_ms = 12000;

static uint32_t read_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void write_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

int64_t link_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int link_open(Link* l, int fd) {
    l->fd = fd;
    l->lost = fd < 0;
    memset(&l->keys, 0, sizeof l->keys);
    l->last_in_ms = l->last_out_ms = link_now_ms();
    l->in_start = l->in_end = 0;
    return !l->lost;
}

int link_seal(Link* l, const LinkKeys* keys) {
    if (sodium_init() < 0) {
        l->lost = 1;
        return 0;
    }
    l->keys = *keys;
    l->keys.sealed = 1;
    return 1;
}

static void frame_nonce(uint8_t* nonce, uint64_t count) {
    memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    for (int i = 0; i < 8; i++) nonce[4 + i] = (uint8_t)(count >> (8 * i));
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

static void compact(Link* l) {
    if (l->in_start == 0) return;
    memmove(l->in, l->in + l->in_start, l->in_end - l->in_start);
    l->in_end -= l->in_start;
    l->in_start = 0;
}

// A peer that closed after its last words (a quit notice) makes our next
// write fail; what it sent before that is kept, so it is still delivered.
static void keep_pending(Link* l) {
    compact(l);
    while (l->in_end < sizeof l->in) {
        ssize_t r = recv(l->fd, l->in + l->in_end, sizeof l->in - l->in_end, MSG_DONTWAIT);
        if (r > 0) {
            l->in_end += (size_t)r;
        } else if (!(r < 0 && errno == EINTR)) {
            return;
        }
    }
}

int link_write_frame(Link* l, const uint8_t* data, int n) {
    if (l->lost) return 0;
    if (n < 0) n = 0;
    if (n > FRAME_MAX) return 0;
    uint8_t frame[FRAME_HEADER + FRAME_MAX + LINK_TAG_BYTES];
    size_t len = (size_t)n;
    if (l->keys.sealed) {
        len += LINK_TAG_BYTES;
        write_le32(frame, (uint32_t)len);
        uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
        frame_nonce(nonce, l->keys.count_out++);
        static const uint8_t nothing[1] = {0};
        crypto_aead_chacha20poly1305_ietf_encrypt(frame + FRAME_HEADER, nullptr, n > 0 ? data : nothing,
                                                  (size_t)n, frame,
                                                  FRAME_HEADER, nullptr, nonce, l->keys.out);
    } else {
        write_le32(frame, (uint32_t)len);
        if (n > 0) memcpy(frame + FRAME_HEADER, data, (size_t)n);
    }
    if (!send_all(l->fd, frame, FRAME_HEADER + len, link_timeout_ms)) {
        keep_pending(l);
        l->lost = 1;
        return 0;
    }
    l->last_out_ms = link_now_ms();
    return 1;
}

// Opens a sealed frame into out; the payload length, or -1 when it does not open.
static int open_frame(Link* l, const uint8_t* frame, uint32_t len, uint8_t* out, int cap) {
    if (len < LINK_TAG_BYTES || len - LINK_TAG_BYTES > (uint32_t)cap) return -1;
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    frame_nonce(nonce, l->keys.count_in);
    unsigned long long got = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &got, nullptr, frame + FRAME_HEADER, len, frame,
                                                  FRAME_HEADER, nonce, l->keys.in) != 0)
        return -1;
    l->keys.count_in++;
    return (int)got;
}

// One complete frame from the bytes read so far: 1 taken, 0 incomplete,
// -1 when it cannot be a frame of ours.
static int take_frame(Link* l, uint8_t* out, int cap, int* n) {
    for (;;) {
        size_t have = l->in_end - l->in_start;
        if (have < FRAME_HEADER) return 0;
        const uint8_t* frame = l->in + l->in_start;
        uint32_t len = read_le32(frame);
        uint32_t tag = l->keys.sealed ? LINK_TAG_BYTES : 0;
        if (len > FRAME_MAX + tag || len > (uint32_t)cap + tag) return -1;
        if (have < FRAME_HEADER + len) return 0;
        int got = (int)len;
        if (tag) {
            got = open_frame(l, frame, len, out, cap);
            if (got < 0) return -1;
        } else if (len > 0) {
            memcpy(out, frame + FRAME_HEADER, len);
        }
        l->in_start += FRAME_HEADER + len;
        l->last_in_ms = link_now_ms();
        if (got == 0) continue;
        *n = got;
        return 1;
    }
}

static int gone_silent(Link* l) {
    if (link_now_ms() - l->last_in_ms < link_timeout_ms) return 0;
    l->lost = 1;
    return 1;
}

int link_read_frame(Link* l, uint8_t* out, int cap, int* n, int wait_ms) {
    int waited = 0;
    for (;;) {
        int t = take_frame(l, out, cap, n);
        if (t > 0) return 1;
        if (t < 0) l->lost = 1;
        if (l->lost) return -1;
        compact(l);
        ssize_t r = recv(l->fd, l->in + l->in_end, sizeof l->in - l->in_end, MSG_DONTWAIT);
        if (r > 0) {
            l->in_end += (size_t)r;
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            l->lost = 1;
            continue;
        }
        if (gone_silent(l)) continue;
        if (waited || wait_ms <= 0) return 0;
        term_wait(l->fd, wait_ms);
        waited = 1;
    }
}

int link_keepalive(Link* l) {
    if (l->lost) return 0;
    if (link_now_ms() - l->last_out_ms >= link_heartbeat_ms) link_write_frame(l, nullptr, 0);
    return !l->lost;
}

int link_close(Link* l) {
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    l->lost = 1;
    sodium_memzero(&l->keys, sizeof l->keys);
    return 1;
}

}  // namespace korvel

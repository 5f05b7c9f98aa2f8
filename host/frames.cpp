// Frame reading and writing on the link socket. Reads gather whatever the
// socket has and cut frames from it; writes finish partial sends and give up
// on a peer that has not taken a byte for LINK_WRITE_TIMEOUT_MS.
#include "host/frames.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace korvel {

static uint32_t read_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int link_open(Link* l, int fd) {
    l->fd = fd;
    l->lost = fd < 0;
    l->in_start = l->in_end = 0;
    return !l->lost;
}

static int send_all(Link* l, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(l->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pfd = {l->fd, POLLOUT, 0};
            int r = poll(&pfd, 1, LINK_WRITE_TIMEOUT_MS);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
        }
        l->lost = 1;
        return 0;
    }
    return 1;
}

int link_write_frame(Link* l, const uint8_t* data, int n) {
    if (l->lost) return 0;
    if (n < 0) n = 0;
    uint8_t frame[FRAME_HEADER + FRAME_MAX];
    if (n > FRAME_MAX) return 0;
    frame[0] = (uint8_t)n;
    frame[1] = (uint8_t)(n >> 8);
    frame[2] = (uint8_t)(n >> 16);
    frame[3] = (uint8_t)(n >> 24);
    memcpy(frame + FRAME_HEADER, data, (size_t)n);
    return send_all(l, frame, FRAME_HEADER + (size_t)n);
}

// One complete frame from the bytes read so far: 1 taken, 0 incomplete,
// -1 when it cannot be a frame of ours.
static int take_frame(Link* l, uint8_t* out, int cap, int* n) {
    for (;;) {
        size_t have = l->in_end - l->in_start;
        if (have < FRAME_HEADER) return 0;
        uint32_t len = read_le32(l->in + l->in_start);
        if (len > FRAME_MAX || len > (uint32_t)cap) return -1;
        if (have < FRAME_HEADER + len) return 0;
        const uint8_t* payload = l->in + l->in_start + FRAME_HEADER;
        l->in_start += FRAME_HEADER + len;
        if (len == 0) continue;
        memcpy(out, payload, len);
        *n = (int)len;
        return 1;
    }
}

int link_read_frame(Link* l, uint8_t* out, int cap, int* n, int wait_ms) {
    int waited = 0;
    for (;;) {
        int t = take_frame(l, out, cap, n);
        if (t > 0) return 1;
        if (t < 0) l->lost = 1;
        if (l->lost) return -1;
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
            l->lost = 1;
            continue;
        }
        if (waited || wait_ms <= 0) return 0;
        term_wait(l->fd, wait_ms);
        waited = 1;
    }
}

int link_close(Link* l) {
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    l->lost = 1;
    return 1;
}

}  // namespace korvel

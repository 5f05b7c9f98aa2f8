// The handover between vantor and the station it starts: one "ready" from
// the station, one message back holding the keys with the two descriptors
// beside them. A sequenced-packet pair keeps each message whole, so neither
// side ever reads half of one.
#include "link/handover.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel {

// The receiving side opens the exchange: handover_take sends one byte, and handover_give blocks on
// that byte before it puts keys or descriptors into a message. The reply is the Handover struct's
// raw bytes with an SCM_RIGHTS control message beside them, so both programs must agree on the
// struct's layout. Both sides wipe their stack copy of the keys, whether the exchange succeeds or
// not.
static const char HANDOVER_MAGIC[8] = {'V', 'A', 'N', 'T', 'O', 'R', 'H', 1};
static const uint8_t HANDOVER_READY = 'R';

struct Handover {
    char magic[8];
    LinkKeys keys;
};

int handover_pair(int* here, int* station) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    *here = sv[0];
    *station = sv[1];
    return 1;
}

static ssize_t send_retrying(int sock, const msghdr* msg) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE, which
        // by default would end the process.
        ssize_t n = sendmsg(sock, msg, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

static ssize_t receive_retrying(int sock, msghdr* msg, int flags) {
    for (;;) {
        ssize_t n = recvmsg(sock, msg, flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// A message of the one buffer `iov`, with `control` (descriptors) beside it when not null.
static msghdr one_buffer(iovec* iov, void* control, size_t control_len) {
    msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = control_len;
    return m;
}

int handover_give(int sock, int mem_fd, int link_fd, const LinkKeys* keys) {
    uint8_t ready = 0;
    iovec in = {&ready, 1};
    msghdr asked = one_buffer(&in, nullptr, 0);
    if (receive_retrying(sock, &asked, 0) != 1 || ready != HANDOVER_READY) return 0;
    Handover h;
    memcpy(h.magic, HANDOVER_MAGIC, sizeof h.magic);
    h.keys = *keys;
    int fds[2] = {mem_fd, link_fd};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    memset(control, 0, sizeof control);
    iovec out = {&h, sizeof h};
    msghdr given = one_buffer(&out, control, sizeof control);
    cmsghdr* c = CMSG_FIRSTHDR(&given);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t n = send_retrying(sock, &given);
    sodium_memzero(&h, sizeof h);
    return n == (ssize_t)sizeof h;
}

// Closes every descriptor a message brought.
static void close_passed(msghdr* msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // With a 16-byte header and 4-byte ints, two descriptors give a cmsg_len of 24, and (24 -
        // 16) / 4 = 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
            close(fd);
        }
    }
}

int handover_take(int sock, int* mem_fd, int* link_fd, LinkKeys* keys) {
    *mem_fd = *link_fd = -1;
    uint8_t said = HANDOVER_READY;
    iovec ask = {&said, 1};
    msghdr ready = one_buffer(&ask, nullptr, 0);
    if (send_retrying(sock, &ready) != 1) return 0;
    Handover h;
    int fds[2];
    // Room for more than two descriptors, so that a message carrying more is seen and refused whole.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds * 4)];
    iovec in = {&h, sizeof h};
    msghdr got = one_buffer(&in, control, sizeof control);
    ssize_t n = receive_retrying(sock, &got, MSG_CMSG_CLOEXEC);
    cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&got) : nullptr;
    int ok = n == (ssize_t)sizeof h && !(got.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
             memcmp(h.magic, HANDOVER_MAGIC, sizeof h.magic) == 0 && c && c->cmsg_level == SOL_SOCKET &&
             c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof fds) && !CMSG_NXTHDR(&got, c);
    if (!ok) {
        if (n > 0) close_passed(&got);
        sodium_memzero(&h, sizeof h);
        return 0;
    }
    memcpy(fds, CMSG_DATA(c), sizeof fds);
    *mem_fd = fds[0];
    *link_fd = fds[1];
    *keys = h.keys;
    sodium_memzero(&h, sizeof h);
    return 1;
}

}  // namespace korvel

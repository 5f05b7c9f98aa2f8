// A relay that makes 127.0.0.1 look like a long link: it listens on a port of
// 127.0.0.1, and for each connection it accepts (one at a time) it connects to
// the target port and forwards both directions, releasing every byte a fixed
// time after it arrived. Each direction holds at most CAP bytes; when that is
// full the relay stops reading that side, so the sender's own socket pushes
// back. CAP bounds the rate of a direction to CAP / delay, so it is chosen
// above what the delay needs at the rates a station reaches on loopback
// (64 MiB: 2.6 GB/s at 25 ms). An end of stream is passed on once the bytes before it are out.
// With RATE_MBIT, each direction is also a link of that many megabits a
// second: bytes leave in turn, each read taking its share of the link's
// time before its delay begins, as on a slow path with a queue of CAP in
// front of it (a slow link's rows give a CAP of a megabyte or so, as a
// router's queue is, so that the window sees the link as it is).
//
//   bench_relay LISTEN_PORT TARGET_PORT ONE_WAY_MS [CAP_MIB [RATE_MBIT]]
//
// It prints "ready" once it listens, and runs until it is killed.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/loopback.h"
#include <vector>

static const size_t READ_CHUNK = 65536;

// One direction: bytes from `from` wait in a ring until their time, then go to `to`.
struct Direction {
    int from = -1, to = -1;
    std::vector<char> ring;
    size_t head = 0, held = 0;  // head: next byte to send; held: bytes in the ring
    struct Mark {
        size_t end;  // count of bytes received up to and including this read
        long long due;
    };
    std::deque<Mark> marks;
    size_t received = 0, sent = 0;
    bool ended = false;  // the source closed
    bool shut = false;   // the end was passed on
    long long free_at = 0;  // a capped link: when it has sent what it holds
};

static double rate_bps;  // a capped link's bits a second; 0 for none

static long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Reads what fits into the ring; 0 when the link failed.
static int take_in(Direction& d, long long delay) {
    size_t room = d.ring.size() - d.held;
    size_t tail = (d.head + d.held) % d.ring.size();
    size_t chunk = READ_CHUNK;
    // A capped link takes a millisecond's worth at a time, so that bytes leave smoothly.
    if (rate_bps > 0 && rate_bps / 8000 < chunk) chunk = rate_bps / 8000 < 1500 ? 1500 : (size_t)(rate_bps / 8000);
    size_t n = room < chunk ? room : chunk;
    if (tail + n > d.ring.size()) n = d.ring.size() - tail;
    ssize_t r = read(d.from, d.ring.data() + tail, n);
    if (r < 0) return errno == EINTR || errno == EAGAIN;
    if (r == 0) {
        d.ended = true;
        return 1;
    }
    d.held += (size_t)r;
    d.received += (size_t)r;
    long long now = now_ns(), sent_at = now;
    if (rate_bps > 0) {
        sent_at = (d.free_at > now ? d.free_at : now) + (long long)((double)r * 8e9 / rate_bps);
        d.free_at = sent_at;
    }
    d.marks.push_back({d.received, sent_at + delay});
    return 1;
}

// Writes the bytes whose time has come; 0 when the link failed.
static int give_out(Direction& d, long long now) {
    while (!d.marks.empty() && d.marks.front().due <= now) {
        size_t due = d.marks.front().end - d.sent;
        size_t n = due;
        if (d.head + n > d.ring.size()) n = d.ring.size() - d.head;
        ssize_t w = write(d.to, d.ring.data() + d.head, n);
        if (w < 0) return errno == EINTR || errno == EAGAIN;
        d.head = (d.head + (size_t)w) % d.ring.size();
        d.held -= (size_t)w;
        d.sent += (size_t)w;
        if (d.sent == d.marks.front().end) d.marks.pop_front();
        if ((size_t)w < n) return 1;  // the socket is full: wait for POLLOUT
    }
    if (d.ended && d.held == 0 && !d.shut) {
        shutdown(d.to, SHUT_WR);
        d.shut = true;
    }
    return 1;
}

static bool due_now(const Direction& d, long long now) { return !d.marks.empty() && d.marks.front().due <= now; }

// The rings are filled once at start, so no connection waits for their pages.
static Direction dirs[2];

static void serve(int a, int b, long long delay) {
    for (auto& d : dirs) {
        d.head = d.held = d.received = d.sent = 0;
        d.marks.clear();
        d.ended = d.shut = false;
        d.free_at = 0;
    }
    dirs[0].from = a, dirs[0].to = b;
    dirs[1].from = b, dirs[1].to = a;
    for (;;) {
        long long now = now_ns();
        for (auto& d : dirs)
            if (!give_out(d, now)) return;
        if (dirs[0].shut && dirs[1].shut) return;
        pollfd p[4];
        int n = 0;
        long long wait = -1;
        for (auto& d : dirs) {
            if (!d.ended && d.held < d.ring.size()) p[n++] = {d.from, POLLIN, 0};
            if (due_now(d, now)) {
                p[n++] = {d.to, POLLOUT, 0};
            } else if (!d.marks.empty()) {
                long long w = d.marks.front().due - now;
                if (wait < 0 || w < wait) wait = w;
            }
        }
        timespec t{(time_t)(wait / 1000000000LL), (long)(wait % 1000000000LL)};
        if (ppoll(p, (nfds_t)n, wait < 0 ? nullptr : &t, nullptr) < 0 && errno != EINTR) return;
        for (int i = 0; i < n; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)) || p[i].events != POLLIN) continue;
            Direction& d = p[i].fd == a ? dirs[0] : dirs[1];
            if (!take_in(d, delay)) return;
        }
    }
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_relay LISTEN_PORT TARGET_PORT ONE_WAY_MS [CAP_MIB [RATE_MBIT]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int listen_port = atoi(argv[1]), target = atoi(argv[2]);
    long long delay = (long long)(atof(argv[3]) * 1e6);
    size_t cap = (size_t)(argc > 4 ? atoi(argv[4]) : 64) << 20;
    rate_bps = argc > 5 ? atof(argv[5]) * 1e6 : 0;
    int one = 1, bound = 0;
    int l = loopback_listener(listen_port, &bound);
    if (l < 0) {
        perror("bench_relay: listen");
        return 1;
    }
    for (auto& d : dirs) d.ring.assign(cap, 0);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int a = accept(l, nullptr, nullptr);
        if (a < 0) {
            if (errno == EINTR) continue;
            perror("bench_relay: accept");
            return 1;
        }
        int b = loopback_connect(target);
        if (b < 0) {
            perror("bench_relay: connect");
            close(a);
            continue;
        }
        for (int fd : {a, b}) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        serve(a, b, delay);
        close(a);
        close(b);
    }
}

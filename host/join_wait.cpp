// The listener's wait: it takes every connection that comes and runs up to
// JOINS_AT_ONCE joins side by side, each with one deadline for all of it, so
// a stranger's idle or garbage connection never holds up the invited
// station. When all are busy the oldest unfinished one is dropped for the
// newcomer. The first connection that proves the join code is the link.
// Every refusal is said on the listener's screen. After a wrong code, new
// joins from the same address (an IPv6 address's /64) wait a moment before
// they start, a step longer after each wrong code up to a few seconds, so
// guessing stays slow without letting anyone end the wait.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "host/handshake.h"
#include "host/vantor.h"

namespace korvel {

int join_slowdown_ms = 1000;
int join_admit_ms = 5000;

enum {
    JOINS_AT_ONCE = 16,
    JOIN_SLOWDOWN_MAX = 5,    // the wait after a wrong code grows by a step up to this many
    ACCEPT_PAUSE_MS = 100,
    SUSPECTS_KEPT = 1024,     // addresses that gave a wrong code, the latest ones
};

// One connection being joined.
struct Knock {
    int fd;                 // -1: a free place
    int started;            // 0 while it waits out its address's pause
    int64_t since, starts, deadline;
    std::string who, where; // the address as shown, and as counted for pauses
    Admission admission;
};

// An address that gave wrong codes.
struct Suspect {
    std::string where;
    int wrong;
    int64_t until;  // new joins from it start no earlier
};

static std::vector<Suspect> suspects;

int accept_retry_ms(int err) {
    if (err == EWOULDBLOCK) err = EAGAIN;  // one value on Linux, two on some systems
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
            return 0;
        // A connection that failed before it was taken: the next one may be fine.
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        // Out of descriptors or memory for now: the connection waits in the queue.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return ACCEPT_PAUSE_MS;
        default:
            return -1;
    }
}

// The address as shown, and the part of it that pauses count against.
static void name_peer(const sockaddr_storage* ss, std::string* who, std::string* where) {
    char text[INET6_ADDRSTRLEN] = "an unknown address";
    if (ss->ss_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in*)ss)->sin_addr, text, sizeof text);
        *where = text;
    } else if (ss->ss_family == AF_INET6) {
        const in6_addr* a = &((const sockaddr_in6*)ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            inet_ntop(AF_INET, a->s6_addr + 12, text, sizeof text);
            *where = text;
        } else {
            inet_ntop(AF_INET6, a, text, sizeof text);
            in6_addr net = *a;
            memset(net.s6_addr + 8, 0, 8);
            char prefix[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &net, prefix, sizeof prefix);
            *where = std::string(prefix) + "/64";
        }
    } else {
        *where = text;
    }
    *who = text;
}

static Suspect* suspect(const std::string& where) {
    for (Suspect& s : suspects)
        if (s.where == where) return &s;
    return nullptr;
}

static void count_wrong(const std::string& where, int64_t now) {
    Suspect* s = suspect(where);
    if (!s) {
        if (suspects.size() >= SUSPECTS_KEPT) suspects.erase(suspects.begin());
        suspects.push_back(Suspect{where, 0, 0});
        s = &suspects.back();
    }
    s->wrong++;
    int steps = s->wrong < JOIN_SLOWDOWN_MAX ? s->wrong : JOIN_SLOWDOWN_MAX;
    s->until = now + (int64_t)steps * join_slowdown_ms;
}

static void drop(Knock* k) {
    if (k->started) admission_end(&k->admission);
    close(k->fd);
    k->fd = -1;
}

static void start(Knock* k, int64_t now) {
    k->started = 1;
    k->deadline = now + join_admit_ms;
    if (!admission_start(&k->admission)) k->deadline = now;  // no key pair: given up on at once
}

// A free place for a newcomer; the oldest unfinished join makes room when there is none.
static Knock* place_for(Knock* knocks) {
    Knock* oldest = &knocks[0];
    for (int i = 0; i < JOINS_AT_ONCE; i++) {
        if (knocks[i].fd < 0) return &knocks[i];
        if (knocks[i].since < oldest->since) oldest = &knocks[i];
    }
    fprintf(stderr, "vantor: dropped %s to make room: %d joins at once are the most; still waiting\n",
            oldest->who.c_str(), JOINS_AT_ONCE);
    drop(oldest);
    return oldest;
}

// Takes the connections waiting at the listening socket; *paused_until is
// set when accept must rest; 0 when the listening socket failed.
static int take_knocks(int lfd, Knock* knocks, int64_t* paused_until, int* told) {
    for (;;) {
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        int fd = accept4(lfd, (sockaddr*)&from, &from_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            int pause = accept_retry_ms(err);
            if (pause < 0) {
                fprintf(stderr, "vantor: cannot take connections: %s\n", strerror(err));
                return 0;
            }
            if (err == EAGAIN || err == EWOULDBLOCK) return 1;
            if (pause > 0) {
                if (!*told)
                    fprintf(stderr, "vantor: cannot take a connection now (%s); trying again\n", strerror(err));
                *told = 1;
                *paused_until = link_now_ms() + pause;
                return 1;
            }
            continue;
        }
        *told = 0;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Knock* k = place_for(knocks);
        int64_t now = link_now_ms();
        k->fd = fd;
        k->started = 0;
        k->since = now;
        name_peer(&from, &k->who, &k->where);
        Suspect* s = suspect(k->where);
        k->starts = s && s->until > now ? s->until : now;
        if (k->starts <= now) start(k, now);
    }
}

// The result of a finished join, said on the screen; 1 when it is the link.
static int settle(Knock* k, int r, Joined* joined) {
    if (r == JOIN_ADMITTED) {
        fcntl(k->fd, F_SETFL, fcntl(k->fd, F_GETFL) & ~O_NONBLOCK);
        joined->fd = k->fd;
        joined->station = 1;
        k->fd = -1;
        return 1;
    }
    if (r == JOIN_WRONG_CODE) {
        fprintf(stderr, "vantor: refused a wrong join code from %s; still waiting\n", k->who.c_str());
        count_wrong(k->where, link_now_ms());
    } else if (r == JOIN_SILENT) {
        fprintf(stderr, "vantor: %s connected but did not join in time; still waiting\n", k->who.c_str());
    } else {
        fprintf(stderr, "vantor: refused %s: it is not a station host; still waiting\n", k->who.c_str());
    }
    k->started = 0;  // the admission wiped itself, or is wiped by drop
    close(k->fd);
    k->fd = -1;
    return 0;
}

int join_wait(int lfd, const uint8_t* code_key, Joined* joined) {
    Knock knocks[JOINS_AT_ONCE];
    for (Knock& k : knocks) k.fd = -1;
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    int64_t accept_paused_until = 0;
    int told = 0, linked = 0, failed = 0;
    while (!linked && !failed) {
        int64_t now = link_now_ms();
        int64_t next = now + 1000;
        struct pollfd p[JOINS_AT_ONCE + 1];
        Knock* polled[JOINS_AT_ONCE + 1];
        int n = 0;
        for (Knock& k : knocks) {
            if (k.fd < 0) continue;
            if (!k.started && k.starts <= now) start(&k, now);
            if (k.started && k.deadline <= now) {
                settle(&k, JOIN_SILENT, joined);
                admission_end(&k.admission);
                continue;
            }
            int64_t due = k.started ? k.deadline : k.starts;
            if (due < next) next = due;
            if (k.started) {
                p[n] = {k.fd, POLLIN, 0};
                polled[n++] = &k;
            }
        }
        int listening = accept_paused_until <= now;
        if (listening) {
            p[n] = {lfd, POLLIN, 0};
            polled[n++] = nullptr;
        } else if (accept_paused_until < next) {
            next = accept_paused_until;
        }
        int r = poll(p, (nfds_t)n, (int)(next > now ? next - now : 0));
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "vantor: cannot wait for connections: %s\n", strerror(errno));
            failed = 1;
            break;
        }
        // The joins under way first: a newcomer may take the place of one of them.
        for (int i = 0; i < n && r > 0 && !linked; i++) {
            if (!p[i].revents || !polled[i]) continue;
            Knock* k = polled[i];
            int result = admission_step(&k->admission, k->fd, code_key, &joined->keys);
            if (result != JOIN_PENDING) linked = settle(k, result, joined);
        }
        if (!linked && r > 0 && listening && p[n - 1].revents)
            failed = !take_knocks(lfd, knocks, &accept_paused_until, &told);
    }
    for (Knock& k : knocks)
        if (k.fd >= 0) drop(&k);
    return linked;
}

}  // namespace korvel

// The listener's wait: it takes every connection that comes and runs up to
// JOINS_AT_ONCE joins side by side, each with one deadline for all of it, so
// a stranger's idle or garbage connection never holds up the invited
// station. The first connection that proves the join code is the link.
//
// A flood of connections must not keep the invited station out either, so
// places are shared out by address (an IPv4 address, an IPv6 address's
// /64): one address has at most JOINS_PER_ADDRESS joins past their hello
// under way, its others wait unread; when every place is taken, a newcomer
// takes the place of an idle join (one that has not been answered) from the
// address holding the most places, and a join past its hello is never
// dropped for a newcomer, which has sent nothing yet. A connector that is
// hung up on tries once more.
//
// Every refusal is said on the listener's screen, up to a screenful; past
// that they are counted in one line now and then. After a wrong code, new
// joins from the same address wait a moment before they start, a step
// longer after each wrong code up to a few seconds, so guessing stays slow
// without letting anyone end the wait. Whatever the addresses, the codes
// checked are rationed (join/guesses.h): past the first ten wrong ones, one a
// second, the join from the address with the fewest wrong codes first.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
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

#include "join/guesses.h"
#include "join/handshake.h"
#include "join/join.h"

namespace korvel {

int join_slowdown_ms = 1000;
int join_admit_ms = 5000;
int join_tell_every_ms = 30000;

enum {
    JOIN_SLOWDOWN_MAX = 5,    // the wait after a wrong code grows by a step up to this many
    ACCEPT_PAUSE_MS = 100,
    SUSPECTS_KEPT = 1024,     // addresses that gave a wrong code, the latest ones
    TOLD_AT_ONCE = 16,        // refusals told one by one before they are counted instead
};

// One connection being joined.
struct Knock {
    int fd;                 // -1: a free place
    int started;            // 0 while it waits out its address's pause
    int64_t since, starts, deadline;
    int64_t proof_at;       // when its confirmation came, to be checked in turn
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
    k->proof_at = 0;
    k->deadline = now + join_admit_ms;
    if (!admission_start(&k->admission)) k->deadline = now;  // no key pair: given up on at once
}

static int places_of(const std::vector<JoinPlace>& places, const std::string& where, int past_hello_only) {
    int n = 0;
    for (const JoinPlace& p : places)
        if (p.used && p.where == where && (p.past_hello || !past_hello_only)) n++;
    return n;
}

int join_place_for(const std::vector<JoinPlace>& places, const std::string& where) {
    for (size_t i = 0; i < places.size(); i++)
        if (!places[i].used) return (int)i;
    int mine = places_of(places, where, 0);
    int best = -1, best_held = 0;
    for (size_t i = 0; i < places.size(); i++) {
        const JoinPlace& p = places[i];
        if (p.past_hello) continue;
        int held = places_of(places, p.where, 0);
        if (p.where != where && held <= mine) continue;
        if (best < 0 || held > best_held || (held == best_held && p.since < places[(size_t)best].since)) {
            best = (int)i;
            best_held = held;
        }
    }
    return best;
}

int join_may_go_on(const std::vector<JoinPlace>& places, int i) {
    const JoinPlace& p = places[(size_t)i];
    return p.past_hello || places_of(places, p.where, 1) < JOINS_PER_ADDRESS;
}

static struct {
    int tokens;
    int64_t refilled;  // when the last token came back
    long held;         // refusals not told
} telling;

void join_tell_reset() {
    telling.tokens = TOLD_AT_ONCE;
    telling.refilled = link_now_ms();
    telling.held = 0;
}

static int tell_token() {
    int64_t now = link_now_ms();
    while (telling.tokens < TOLD_AT_ONCE && now - telling.refilled >= join_tell_every_ms) {
        telling.tokens++;
        telling.refilled += join_tell_every_ms;
    }
    if (telling.tokens == TOLD_AT_ONCE) telling.refilled = now;
    if (telling.tokens == 0) return 0;
    telling.tokens--;
    return 1;
}

void join_tell_held() {
    if (telling.held > 0 && tell_token()) {
        fprintf(stderr, "vantor: and %ld more connections refused or dropped; still waiting\n", telling.held);
        telling.held = 0;
    }
}

void join_tell(const char* format, ...) {
    join_tell_held();
    if (telling.held > 0 || !tell_token()) {
        telling.held++;
        return;
    }
    va_list args;
    va_start(args, format);
    fputs("vantor: ", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    va_end(args);
}

int64_t join_tell_due() {
    return telling.held > 0 ? telling.refilled + join_tell_every_ms : 0;
}

static std::vector<JoinPlace> places_now(const Knock* knocks) {
    std::vector<JoinPlace> places(JOINS_AT_ONCE);
    for (int i = 0; i < JOINS_AT_ONCE; i++) {
        const Knock& k = knocks[i];
        places[(size_t)i] = JoinPlace{k.fd >= 0, k.fd >= 0 && k.started && admission_past_hello(&k.admission),
                                      k.since, k.where};
    }
    return places;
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
        std::string who, where;
        name_peer(&from, &who, &where);
        int i = join_place_for(places_now(knocks), where);
        if (i < 0) {
            close(fd);
            join_tell("turned %s away: every join under way is further along; still waiting", who.c_str());
            continue;
        }
        Knock* k = &knocks[i];
        if (k->fd >= 0) {
            join_tell("dropped %s, which had not joined yet, to make room; still waiting", k->who.c_str());
            drop(k);
        }
        int64_t now = link_now_ms();
        k->fd = fd;
        k->started = 0;
        k->since = now;
        k->who = who;
        k->where = where;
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
        join_tell("refused a wrong join code from %s; still waiting", k->who.c_str());
        count_wrong(k->where, link_now_ms());
    } else if (r == JOIN_SILENT) {
        join_tell("%s connected but did not join in time; still waiting", k->who.c_str());
    } else {
        join_tell("refused %s: it is not a station host; still waiting", k->who.c_str());
    }
    k->started = 0;  // the admission wiped itself, or is wiped by drop
    close(k->fd);
    k->fd = -1;
    return 0;
}

static long wrong_from(const std::string& where) {
    Suspect* s = suspect(where);
    return s ? s->wrong : 0;
}

static int check_due(const Knock& k) {
    return k.fd >= 0 && k.started && admission_check_due(&k.admission);
}

// Checks the waiting confirmations the ration allows, in its order; sets
// *linked when a join that went on ends as the link.
static void check_in_turn(Knock* knocks, Guesses* guesses, Joined* joined, int* linked) {
    for (;;) {
        int64_t now = link_now_ms();
        if (!guesses_may_check(guesses, now)) return;
        std::vector<GuessWaiting> waiting;
        std::vector<Knock*> of;
        for (int i = 0; i < JOINS_AT_ONCE; i++) {
            if (!check_due(knocks[i])) continue;
            waiting.push_back(GuessWaiting{wrong_from(knocks[i].where), knocks[i].proof_at});
            of.push_back(&knocks[i]);
        }
        int pick = guesses_pick(waiting);
        if (pick < 0) return;
        Knock* k = of[(size_t)pick];
        int r = admission_check(&k->admission, k->fd);
        if (r == JOIN_WRONG_CODE) guesses_wrong(guesses, now);
        if (r != JOIN_PENDING && settle(k, r, joined)) *linked = 1;
        if (*linked) return;
    }
}

int join_wait(int lfd, const uint8_t* code_key, Joined* joined) {
    Knock knocks[JOINS_AT_ONCE];
    for (Knock& k : knocks) {
        k.fd = -1;
        k.started = 0;
        k.since = 0;
    }
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    int64_t accept_paused_until = 0;
    int told = 0, linked = 0, failed = 0;
    Guesses guesses;
    guesses_reset(&guesses);
    join_tell_reset();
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
        }
        // A join whose address has its share past the hello waits, unread;
        // so does one whose confirmation waits to be checked.
        std::vector<JoinPlace> places = places_now(knocks);
        int any_due = 0;
        for (int i = 0; i < JOINS_AT_ONCE; i++) {
            if (check_due(knocks[i])) any_due = 1;
            if (knocks[i].fd < 0 || !knocks[i].started || check_due(knocks[i]) || !join_may_go_on(places, i))
                continue;
            p[n] = {knocks[i].fd, POLLIN, 0};
            polled[n++] = &knocks[i];
        }
        if (any_due && guesses_due(&guesses) < next) next = guesses_due(&guesses);
        int64_t tell_due = join_tell_due();
        if (tell_due && tell_due <= now) join_tell_held();
        else if (tell_due && tell_due < next) next = tell_due;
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
            if (result == JOIN_CHECK_DUE) k->proof_at = link_now_ms();
            else if (result != JOIN_PENDING) linked = settle(k, result, joined);
        }
        if (!linked) check_in_turn(knocks, &guesses, joined, &linked);
        if (!linked && r > 0 && listening && p[n - 1].revents)
            failed = !take_knocks(lfd, knocks, &accept_paused_until, &told);
    }
    for (Knock& k : knocks)
        if (k.fd >= 0) drop(&k);
    return linked;
}

}  // namespace korvel

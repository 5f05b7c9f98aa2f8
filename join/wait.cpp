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
// A flood costs the listener little: connections are taken from the queue
// in a batch until it is empty, and one that cannot have a place (every
// place is further along) is reset at once, before anything is read or
// computed for it; joins waiting out their address's pause after a wrong
// code hold idle places, which give way first. An address that makes more than CROWD_TAKEN_MAX
// connections in a second (no station does) is shut out at the listening
// socket itself for CROWD_SHUT_MS: a socket filter drops its connection
// requests in the kernel, at the sender's cost, so a flood from a few
// addresses no longer costs the listener a system call per connection,
// while every other address (the invited station's) comes in as before.
//
// Every refusal is said on the listener's screen, up to a screenful; past
// that they are counted in one line now and then. After a wrong code, new
// joins from the same address wait a moment before they start, a step
// longer after each wrong code up to a few seconds, so guessing stays slow
// without letting anyone end the wait. Whatever the addresses, the codes
// checked are rationed (join/guesses.h): past the first ten wrong ones, one a
// second, the join from the address with the fewest wrong codes first (of
// those, the address that made the fewest connections).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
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
    LISTEN_BACKLOG = SOMAXCONN,  // the kernel's own bound on the queue (net.core.somaxconn)
    CROWD_TAKEN_MAX = 64,     // connections an address may make in a second
    CROWD_SHUT_MS = 1000,     // then its connections are dropped at the socket for this long
    CROWDS_KEPT = 256,        // addresses whose connections are counted
    CROWDS_SHUT_MAX = 32,     // addresses shut out at once (the filter's jumps reach that far)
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

// An address whose connections are counted, per second.
struct Crowd {
    std::string where;
    int v6;               // 0: net[0] is an IPv4 address; 1: net is an IPv6 address's /64
    uint32_t net[2];      // in host order, as the socket filter loads words
    int taken;            // connections taken in the second that began at `second`
    long made;            // connections taken during the whole wait: who checks first at the ration
    int64_t second;
    int64_t shut_until;   // its connection requests are dropped at the socket until then
};

static struct {
    std::vector<Crowd> crowds;
    int64_t filter_until;  // when the filter in place must be made again (0: none needed)
    int broken;            // the filter cannot be set: connections are turned away one by one
} shut;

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

// The address as the socket filter compares it.
static void net_of(const sockaddr_storage* ss, int* v6, uint32_t* net) {
    uint32_t w[4] = {0, 0, 0, 0};
    *v6 = 0;
    if (ss->ss_family == AF_INET) {
        w[0] = ntohl(((const sockaddr_in*)ss)->sin_addr.s_addr);
    } else if (ss->ss_family == AF_INET6) {
        const in6_addr* a = &((const sockaddr_in6*)ss)->sin6_addr;
        memcpy(w, a->s6_addr, sizeof w);
        for (uint32_t& x : w) x = ntohl(x);
        if (IN6_IS_ADDR_V4MAPPED(a)) w[0] = w[3];  // it arrives as an IPv4 packet
        else *v6 = 1;
    }
    net[0] = w[0];
    net[1] = *v6 ? w[1] : 0;
}

// Takes the socket filter off fd; 0 with errno set when it cannot (ENOENT: there was none).
static int no_filter(int fd) {
    int unused = 0;  // the option takes no value, but the kernel wants room for one
    return setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
}

// A socket filter that drops the packets of every address shut out now and
// takes all others; 0 when it could not be set.
static int set_filter(int lfd, int64_t now) {
    std::vector<const Crowd*> v4, v6;
    for (const Crowd& c : shut.crowds)
        if (c.shut_until > now && v4.size() + v6.size() < CROWDS_SHUT_MAX) (c.v6 ? v6 : v4).push_back(&c);
    if (v4.empty() && v6.empty()) {
        // Nothing to drop: no filter at all (none set is not a failure).
        if (!no_filter(lfd) && errno != ENOENT) return 0;
        return 1;
    }
    const uint32_t TAKE = 0xffffffffu, DROP = 0;
    std::vector<sock_filter> code;
    // The IP version: the first byte's high nibble.
    code.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, (uint32_t)SKF_NET_OFF));
    code.push_back(BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4));
    size_t to_v6 = code.size();
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 0));  // jf set below
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)SKF_NET_OFF + 12));  // IPv4 source
    std::vector<size_t> to_drop;
    for (const Crowd* c : v4) {
        to_drop.push_back(code.size());
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c->net[0], 0, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, TAKE));
    code[to_v6].jf = (uint8_t)(code.size() - to_v6 - 1);
    for (const Crowd* c : v6) {
        // The source's first two words (offsets 8 and 12), its /64.
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)SKF_NET_OFF + 8));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c->net[0], 0, 2));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)SKF_NET_OFF + 12));
        to_drop.push_back(code.size());
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, c->net[1], 0, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, TAKE));
    size_t drop_at = code.size();
    code.push_back(BPF_STMT(BPF_RET | BPF_K, DROP));
    for (size_t j : to_drop) code[j].jt = (uint8_t)(drop_at - j - 1);
    sock_fprog prog = {(unsigned short)code.size(), code.data()};
    return setsockopt(lfd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// Makes the filter again when who is shut out has changed.
static void refilter(int lfd, int64_t now) {
    if (shut.broken) return;
    if (!set_filter(lfd, now)) {
        shut.broken = 1;
        fprintf(stderr, "vantor: cannot filter connections at the socket (%s); turning them away one by one\n",
                strerror(errno));
        return;
    }
    shut.filter_until = 0;
    for (const Crowd& c : shut.crowds)
        if (c.shut_until > now && (!shut.filter_until || c.shut_until < shut.filter_until))
            shut.filter_until = c.shut_until;
}

static Crowd* crowd_of(const std::string& where, const sockaddr_storage* from, int64_t now) {
    for (Crowd& c : shut.crowds)
        if (c.where == where) return &c;
    if (shut.crowds.size() >= CROWDS_KEPT) {
        // The one counted longest ago that is not shut out gives way.
        size_t old = 0;
        for (size_t i = 1; i < shut.crowds.size(); i++)
            if (shut.crowds[i].shut_until <= now &&
                (shut.crowds[old].shut_until > now || shut.crowds[i].second < shut.crowds[old].second))
                old = i;
        shut.crowds.erase(shut.crowds.begin() + (long)old);
    }
    Crowd c;
    c.where = where;
    net_of(from, &c.v6, c.net);
    c.taken = 0;
    c.made = 0;
    c.second = now;
    c.shut_until = 0;
    shut.crowds.push_back(c);
    return &shut.crowds.back();
}

// Counts a connection taken against its address, which is shut out at the
// socket when it has made too many this second.
static void count_taken(int lfd, const std::string& where, const sockaddr_storage* from, int64_t now) {
    Crowd* c = crowd_of(where, from, now);
    if (now - c->second >= 1000) {
        c->second = now;
        c->taken = 0;
    }
    c->made++;
    if (++c->taken > CROWD_TAKEN_MAX && c->shut_until <= now) {
        c->shut_until = now + CROWD_SHUT_MS;
        refilter(lfd, now);
    }
}

// Resets a connection that cannot have a place, before anything is read from it.
static void turn_away(int fd) {
    struct linger at_once = {1, 0};  // a reset: nothing of ours waits out a close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    close(fd);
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
    if (best >= 0) return best;
    // Only guesses waiting for their turn are left to give way, and only from
    // an address that would still hold more than the newcomer's after it.
    for (size_t i = 0; i < places.size(); i++) {
        const JoinPlace& p = places[i];
        if (!p.waits_check || p.where == where) continue;
        int held = places_of(places, p.where, 0);
        if (held < mine + 2) continue;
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
        int past_hello = k.fd >= 0 && k.started && admission_past_hello(&k.admission);
        places[(size_t)i] = JoinPlace{k.fd >= 0, past_hello, past_hello && admission_check_due(&k.admission),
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
        int64_t now = link_now_ms();
        count_taken(lfd, where, &from, now);
        int i = join_place_for(places_now(knocks), where);
        if (i < 0) {
            turn_away(fd);
            join_tell("turned %s away: every join under way is further along; still waiting", who.c_str());
            continue;
        }
        Knock* k = &knocks[i];
        if (k->fd >= 0) {
            join_tell("dropped %s, which had not joined yet, to make room; still waiting", k->who.c_str());
            drop(k);
        }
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
        // A connection takes the listening socket's filter with it; the link needs none.
        no_filter(k->fd);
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
    } else if (r == JOIN_LEFT) {
        // A connection closed before its first byte offered no join: a
        // vantor --connect checking that something answers before it asks
        // for the code. Nothing to tell, and the refusals' lines are kept
        // for what tried.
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

static long made_from(const std::string& where) {
    for (const Crowd& c : shut.crowds)
        if (c.where == where) return c.made;
    return 0;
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
            waiting.push_back(GuessWaiting{wrong_from(knocks[i].where), made_from(knocks[i].where), knocks[i].proof_at});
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
    shut.crowds.clear();
    shut.filter_until = 0;
    shut.broken = 0;
    // A queue long enough that a burst of strangers does not push the invited
    // station's connection request out (a request dropped there is sent again
    // only a second or more later); it is taken in a batch until empty.
    listen(lfd, LISTEN_BACKLOG);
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
        if (shut.filter_until && shut.filter_until <= now) refilter(lfd, now);
        if (shut.filter_until && shut.filter_until < next) next = shut.filter_until;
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
    if (shut.filter_until) no_filter(lfd);
    return linked;
}

}  // namespace korvel

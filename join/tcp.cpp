// The network join. `--listen [ADDR][:PORT]` binds (every address of this
// machine unless one is named, port JOIN_PORT unless one is named), prints a
// fresh join code and waits (wait.cpp) for the first station that
// proves it holds it. `--connect HOST[:PORT]` joins such a listener with the
// code the user gives. The listener is station 1.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "join/code.h"
#include "join/handshake.h"
#include "join/join.h"

namespace korvel {

enum {
    JOIN_PORT = 47914,
    // What a connector waits, for the connection and then for the whole join:
    // the listener answers at once, so anything longer is not a listener.
    CONNECT_WAIT_MS = 8000,
    PROVE_WAIT_MS = 8000,
};

// Splits [ADDR][:PORT] (an IPv6 address in brackets when a port follows).
// A bare number is taken as the port; default_port when none is named.
// 0 when the words cannot be an address.
static int split_where(const char* where, std::string* host, std::string* port, int default_port) {
    std::string w = where, p;
    int has_port = 0;
    host->clear();
    if (w.empty()) {
    } else if (w[0] == '[') {
        size_t close = w.find(']');
        if (close == std::string::npos) return 0;
        *host = w.substr(1, close - 1);
        std::string rest = w.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return 0;
        has_port = !rest.empty();
        if (has_port) p = rest.substr(1);
    } else if (w.find(':') != w.rfind(':')) {
        *host = w;  // an IPv6 address alone
    } else if (w.find(':') != std::string::npos) {
        *host = w.substr(0, w.find(':'));
        p = w.substr(w.find(':') + 1);
        has_port = 1;
    } else if (w.find_first_not_of("0123456789") == std::string::npos) {
        p = w;
        has_port = 1;
    } else {
        *host = w;
    }
    if (!has_port) {
        *port = std::to_string(default_port);
        return 1;
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        atoi(p.c_str()) > 65535)
        return 0;
    *port = std::to_string(atoi(p.c_str()));
    return 1;
}

static void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static int try_bind(const addrinfo* a, int dual_stack, int* err) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) return fd;
    *err = errno;
    close(fd);
    return -1;
}

// With no address named: every address, through one IPv6 socket that takes
// IPv4 too, or IPv4 alone on a machine without IPv6.
static int bind_listener(const std::string& host, const std::string& port) {
    const char* names[2] = {host.c_str(), nullptr};
    if (host.empty()) {
        names[0] = "::";
        names[1] = "0.0.0.0";
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int err = EADDRNOTAVAIL, g = 0;
    for (int i = 0; i < 2 && names[i]; i++) {
        addrinfo* list = nullptr;
        g = getaddrinfo(names[i], port.c_str(), &hints, &list);
        if (g != 0) continue;
        int fd = -1;
        for (addrinfo* a = list; a && fd < 0; a = a->ai_next) fd = try_bind(a, host.empty() && a->ai_family == AF_INET6, &err);
        freeaddrinfo(list);
        if (fd >= 0) return fd;
    }
    if (!host.empty() && g != 0)
        fprintf(stderr, "vantor: cannot listen at %s: %s\n", host.c_str(), gai_strerror(g));
    else
        fprintf(stderr, "vantor: cannot listen on port %s%s%s: %s\n", port.c_str(), host.empty() ? "" : " of ",
                host.c_str(), strerror(err));
    return -1;
}

static int bound_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr*)&ss, &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(((sockaddr_in6*)&ss)->sin6_port);
    return ntohs(((sockaddr_in*)&ss)->sin_port);
}

// The names the other machine may reach this one by when it listens on
// every address: each address of an interface that is up, but for loopback
// and IPv6 link-local ones (those need an interface name that only this
// machine knows), then the host name; only IPv4 for an IPv4 socket.
std::vector<std::string> join_addresses(int family) {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            int f = i->ifa_addr->sa_family;
            char text[INET6_ADDRSTRLEN];
            if (f == AF_INET) {
                inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
                names.push_back(text);
            } else if (f == AF_INET6 && family == AF_INET6) {
                const in6_addr* a = &((sockaddr_in6*)i->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_LOOPBACK(a)) continue;
                inet_ntop(AF_INET6, a, text, sizeof text);
                names.push_back(std::string("[") + text + "]");
            }
        }
        freeifaddrs(list);
    }
    char me[256];
    if (gethostname(me, sizeof me - 1) == 0) {
        me[sizeof me - 1] = 0;
        names.push_back(me);
    }
    return names;
}

static void announce(int lfd, const std::string& host, const char* code) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int family = getsockname(lfd, (sockaddr*)&ss, &len) == 0 ? ss.ss_family : AF_INET;
    int port = bound_port(lfd);
    std::vector<std::string> names;
    if (host.empty()) {
        printf("Waiting for the other station on port %d of every address of this machine.\n", port);
        names = join_addresses(family);
    } else {
        printf("Waiting for the other station at %s, port %d.\n", host.c_str(), port);
        names.push_back(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    }
    printf("On the other machine run%s\n", names.size() > 1 ? " one of these (whichever address it reaches):" : ":");
    for (const std::string& name : names) printf("    vantor --connect %s:%d\n", name.c_str(), port);
    printf("and type this join code when it asks:\n");
    fflush(stdout);
    join_show_code(code);
    printf("(Ctrl+C gives up.)\n");
    fflush(stdout);
}

int join_where_ok(const char* where, int to_join) {
    std::string host, port;
    if (!to_join && !split_where(where, &host, &port, JOIN_PORT)) {
        fprintf(stderr, "vantor: '%s' is not an address to listen at: give [ADDR][:PORT]\n", where);
        return 0;
    }
    if (to_join && (!split_where(where, &host, &port, JOIN_PORT) || host.empty() || port == "0")) {
        fprintf(stderr, "vantor: '%s' is not an address to join: give HOST[:PORT]\n", where);
        return 0;
    }
    return 1;
}

int join_bind(const char* where) {
    std::string host, port;
    if (!join_where_ok(where, 0)) return -1;
    split_where(where, &host, &port, JOIN_PORT);
    return bind_listener(host, port);
}

int join_listen(const char* where, Joined* joined) {
    std::string host, port;
    int lfd = join_bind(where);
    if (lfd < 0) return 0;
    split_where(where, &host, &port, JOIN_PORT);
    char code[JOIN_CODE_TEXT];
    uint8_t key[JOIN_KEY_BYTES];
    int ok = 0;
    if (join_fresh_code(code, key, nullptr)) {
        announce(lfd, host, code);
        sodium_memzero(code, sizeof code);
        ok = join_wait(lfd, key, joined);
    }
    sodium_memzero(code, sizeof code);
    sodium_memzero(key, sizeof key);
    close(lfd);
    return ok;
}

// A connected socket to one of host's addresses, or -1 with *err set.
static int connect_to(const addrinfo* a, int* err) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *err = errno;
            close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do r = poll(&p, 1, CONNECT_WAIT_MS);
        while (r < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (r == 0) soerr = ETIMEDOUT;
        else if (r < 0) soerr = errno;
        else getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            *err = soerr;
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The system's reason in small letters, as it reads inside a line of ours.
static std::string reason(int err) {
    std::string r = strerror(err);
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && (r.size() < 2 || !(r[1] >= 'A' && r[1] <= 'Z')))
        r[0] = (char)(r[0] - 'A' + 'a');
    return r;
}

// A connected socket to HOST[:PORT] (default_port when none is named), with
// "host:port" as the user should read it in *there; -1 after a line saying
// why ("cannot reach" what there is, or for a probe "nothing answers at").
static int dial(const char* where, int default_port, const char* what, std::string* there, int probing) {
    std::string host, port;
    if (!join_where_ok(where, 1)) return -1;
    split_where(where, &host, &port, default_port);
    *there = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (g != 0) {
        fprintf(stderr, "vantor: cannot find %s%s: %s\n", what, host.c_str(), gai_strerror(g));
        return -1;
    }
    int fd = -1, err = 0;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) fd = connect_to(a, &err);
    freeaddrinfo(list);
    if (fd < 0 && probing) {
        fprintf(stderr, "vantor: nothing answers at %s: %s\n", there->c_str(), reason(err).c_str());
        return -1;
    }
    if (fd < 0) {
        fprintf(stderr, "vantor: cannot reach %s%s: %s\n", what, there->c_str(), strerror(err));
        return -1;
    }
    no_delay(fd);
    return fd;
}

int join_dial(const char* where, int default_port, const char* what, std::string* there) {
    return dial(where, default_port, what, there, 0);
}

int join_probe(const char* where) {
    std::string there;
    int fd = dial(where, JOIN_PORT, "", &there, 1);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// The connector's part of the join on fd, told to the user; fd is the
// link or closed.
int join_prove_on(int fd, const uint8_t* key, const std::string& there, Joined* joined, int may_retry) {
    int r = join_prove(fd, key, &joined->keys, PROVE_WAIT_MS);
    if (r == JOIN_ADMITTED) {
        joined->fd = fd;
        joined->station = 2;
        return r;
    }
    close(fd);
    if (r == JOIN_REFUSED)
        fprintf(stderr, "vantor: %s refused the join code; check it and try again\n", there.c_str());
    else if (r == JOIN_NO_PROOF)
        fprintf(stderr, "vantor: the station at %s could not prove that it holds the join code; not joining\n",
                there.c_str());
    else if (r == JOIN_SILENT)
        fprintf(stderr, "vantor: %s did not answer: is a vantor listening there?\n", there.c_str());
    else if (r == JOIN_DROPPED && may_retry)
        fprintf(stderr, "vantor: %s hung up before answering (busy with other joins?); trying once more\n",
                there.c_str());
    else if (r == JOIN_DROPPED)
        fprintf(stderr, "vantor: %s hung up before answering; try again in a while\n", there.c_str());
    else
        fprintf(stderr, "vantor: what answered at %s is not a waiting station\n", there.c_str());
    return r;
}

int join_connect(const char* where, const char* code, Joined* joined) {
    uint8_t key[JOIN_KEY_BYTES];
    int r = JOIN_NOT_A_STATION;
    if (join_key_of_code(code, key, nullptr)) {
        // A listener with more joins at once than it runs hangs up on some;
        // the second try usually finds a place.
        for (int tries = 2; tries > 0; tries--) {
            std::string there;
            int fd = join_dial(where, JOIN_PORT, "", &there);
            if (fd < 0) break;
            if (tries == 2) {
                printf("Joining the station at %s...\n", there.c_str());
                fflush(stdout);
            }
            r = join_prove_on(fd, key, there, joined, tries > 1);
            if (r != JOIN_DROPPED) break;
        }
    }
    sodium_memzero(key, sizeof key);
    return r == JOIN_ADMITTED;
}

}  // namespace korvel

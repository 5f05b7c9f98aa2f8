// A test helper that floods a listener with connections while it stands for
// a long path in front of the station that should get through.
//
//   join_flood PROXY_PORT TARGET_PORT ONE_WAY_MS RATE SECONDS ADDRESSES [idle|wrong]
//
// It listens on 127.0.0.1:PROXY_PORT and passes each connection on to
// 127.0.0.1:TARGET_PORT, every chunk ONE_WAY_MS after it came, in both
// directions, until it is killed (PROXY_PORT 0: no proxy). Meanwhile it
// opens connections to the target, RATE a second for at most SECONDS, from
// ADDRESSES loopback addresses (127.0.0.2, 127.0.0.3, ...), one thread each:
//   idle   (the default) they never send a byte; the newest FLOOD_HELD are
//          kept open and the older ones reset;
//   wrong  each sends at once what a station with a wrong code sends: a hello
//          with a valid element, then a confirmation that cannot match, and
//          is kept until the listener hangs up (the oldest reset past
//          WRONG_HELD), as a guesser that never waits for an answer does.
// It prints "ready" once the proxy listens, "flooded N" at every 500
// connections up to 5000 and every 25,000 after, "flood over" when the flood
// ends and then one line that counts what happened to the connections.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "join/handshake.h"

enum { FLOOD_HELD = 64, WRONG_HELD = 4096, CHUNK = 65536, FIRST_MILESTONES = 5000 };

static std::atomic<long> opened{0}, failed{0}, answered{0}, hung_up{0}, reset_by_us{0};

static sockaddr_in loopback(const char* address, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons((uint16_t)port);
    return a;
}

static int write_all(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, (size_t)n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= w;
    }
    return 1;
}

// Copies from one side to the other, each chunk held for the delay.
static void pump(int from, int to, int delay_ms) {
    std::vector<char> buf(CHUNK);
    for (;;) {
        ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (!write_all(to, buf.data(), n)) break;
    }
    shutdown(to, SHUT_WR);
}

static void carry(int client, int target_port, int delay_ms) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback("127.0.0.1", target_port);
    if (server < 0 || connect(server, (sockaddr*)&to, sizeof to) != 0) {
        perror("join_flood: connect to the target");
        close(client);
        if (server >= 0) close(server);
        return;
    }
    std::thread back(pump, server, client, delay_ms);
    pump(client, server, delay_ms);
    back.join();
    close(client);
    close(server);
}

// What a station with a wrong code sends before it reads anything: its
// hello (the magic, a nonce, a valid element, the cipher every station
// offers), then a confirmation of the key it would have agreed.
static std::string wrong_join() {
    std::string out;
    out.push_back((char)korvel::JOIN_HELLO_BYTES);
    out.append(3, '\0');
    out.append("vantor net 3", 13);
    uint8_t nonce[korvel::JOIN_NONCE_BYTES], point[korvel::CPACE_POINT_BYTES], tag[korvel::CPACE_TAG_BYTES];
    randombytes_buf(nonce, sizeof nonce);
    crypto_core_ristretto255_random(point);
    randombytes_buf(tag, sizeof tag);
    out.append((const char*)nonce, sizeof nonce);
    out.append((const char*)point, sizeof point);
    out.push_back(1);
    out.push_back((char)korvel::CPACE_TAG_BYTES);
    out.append(3, '\0');
    out.append((const char*)tag, sizeof tag);
    return out;
}

static void reset(int fd) {
    struct linger now = {1, 0};  // a reset, so no port of ours waits out a close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

// One address's share of the flood.
static void flood_from(int address, int target_port, double rate, int seconds, int wrong, size_t held_most) {
    char from[32];
    snprintf(from, sizeof from, "127.0.0.%d", address);
    sockaddr_in to = loopback("127.0.0.1", target_port), me = loopback(from, 0);
    std::string payload = wrong ? wrong_join() : std::string();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        perror("join_flood: epoll_create1");
        return;
    }
    std::deque<int> held;
    std::vector<char> open_fd;  // by descriptor: 1 while it is ours
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    long n = 0;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        auto due = start + std::chrono::microseconds((long)(n * 1e6 / rate));
        // Behind by more than a tenth of a second: what was missed is not made up.
        if (now - due > std::chrono::milliseconds(100)) {
            n = (long)(std::chrono::duration<double>(now - start).count() * rate);
            due = now;
        }
        while (due <= now && n < (long)(rate * seconds)) {
            n++;
            due = start + std::chrono::microseconds((long)(n * 1e6 / rate));
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                failed++;
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (bind(fd, (sockaddr*)&me, sizeof me) != 0 ||
                (connect(fd, (sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
                close(fd);
                failed++;
                continue;
            }
            epoll_event ev = {};
            ev.events = (wrong ? (uint32_t)EPOLLOUT : 0u) | EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            if ((size_t)fd >= open_fd.size()) open_fd.resize((size_t)fd + 1024, 0);
            open_fd[(size_t)fd] = 1;
            held.push_back(fd);
            opened++;
            while (held.size() > held_most) {
                int old = held.front();
                held.pop_front();
                if (!open_fd[(size_t)old]) continue;
                open_fd[(size_t)old] = 0;
                reset(old);
                reset_by_us++;
            }
        }
        int wait_ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        epoll_event evs[256];
        int got = epoll_wait(ep, evs, 256, wait_ms < 0 ? 0 : wait_ms > 50 ? 50 : wait_ms);
        for (int i = 0; i < got; i++) {
            int fd = evs[i].data.fd;
            if (!open_fd[(size_t)fd]) continue;
            if (evs[i].events & EPOLLOUT) {
                epoll_event ev = {};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                if (!(evs[i].events & (EPOLLERR | EPOLLHUP)))
                    (void)!send(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (!(evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) continue;
            char buf[512];
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                answered++;
                continue;  // the end of the connection comes as an event of its own
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            hung_up++;
            open_fd[(size_t)fd] = 0;
            close(fd);
        }
        // Descriptors closed above are left in `held` and skipped when their turn comes.
        while (!held.empty() && !open_fd[(size_t)held.front()]) held.pop_front();
    }
    for (int fd : held)
        if (open_fd[(size_t)fd]) reset(fd);
    close(ep);
}

static void flood(int target_port, int rate, int seconds, int addresses, int wrong) {
    std::vector<std::thread> threads;
    size_t held = (size_t)((wrong ? WRONG_HELD : FLOOD_HELD) / addresses);
    if (held == 0) held = 1;
    for (int a = 0; a < addresses; a++)
        threads.emplace_back(flood_from, 2 + a, target_port, (double)rate / addresses, seconds, wrong, held);
    std::atomic<int> done{0};
    std::thread teller([&] {
        long next = 500;
        for (;;) {
            int over = done.load();
            long now = opened.load();
            while (now >= next) {
                printf("flooded %ld\n", next);
                fflush(stdout);
                next = next < FIRST_MILESTONES ? next + 500 : next == FIRST_MILESTONES ? 25000 : next + 25000;
            }
            if (over) return;
            usleep(10000);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (std::thread& t : threads) t.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = 1;
    teller.join();
    printf("flood over\n");
    printf("%ld connections in %.1f s (%.0f a second), %ld could not be made; %ld answered, %ld hung up on by "
           "the listener, %ld reset here\n",
           opened.load(), took, opened.load() / took, failed.load(), answered.load(), hung_up.load(),
           reset_by_us.load());
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        fprintf(stderr, "usage: join_flood PROXY_PORT TARGET_PORT ONE_WAY_MS RATE SECONDS ADDRESSES [idle|wrong]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int proxy_port = atoi(argv[1]), target_port = atoi(argv[2]), delay_ms = atoi(argv[3]);
    int rate = atoi(argv[4]), seconds = atoi(argv[5]), addresses = atoi(argv[6]);
    std::string kind = argc == 8 ? argv[7] : "idle";
    if (rate <= 0 || seconds <= 0 || addresses <= 0 || addresses > 250 || (kind != "idle" && kind != "wrong")) {
        fprintf(stderr, "join_flood: RATE, SECONDS and ADDRESSES (1 to 250) must be above 0, the kind idle or wrong\n");
        return 2;
    }
    if (sodium_init() < 0) {
        fprintf(stderr, "join_flood: libsodium cannot start\n");
        return 1;
    }
    // Room for the connections held, as many as the system lets us.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int l = -1;
    if (proxy_port > 0) {
        l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at = loopback("127.0.0.1", proxy_port);
        if (l < 0 || bind(l, (sockaddr*)&at, sizeof at) != 0 || listen(l, 16) != 0) {
            perror("join_flood: listen");
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    if (l < 0) {
        flood(target_port, rate, seconds, addresses, kind == "wrong");
        return 0;
    }
    std::thread(flood, target_port, rate, seconds, addresses, kind == "wrong").detach();
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR) perror("join_flood: accept");
            continue;
        }
        std::thread(carry, c, target_port, delay_ms).detach();
    }
}

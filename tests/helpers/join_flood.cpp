// A test helper that floods a listener with idle connections while it
// stands for a long path in front of the station that should get through.
//
//   join_flood PROXY_PORT TARGET_PORT ONE_WAY_MS RATE SECONDS ADDRESSES
//
// It listens on 127.0.0.1:PROXY_PORT and passes each connection on to
// 127.0.0.1:TARGET_PORT, every chunk ONE_WAY_MS after it came, in both
// directions, until it is killed. Meanwhile it opens connections to the
// target that never send a byte, RATE a second for at most SECONDS, from
// ADDRESSES loopback addresses in turn (127.0.0.2, 127.0.0.3, ...), keeping
// the newest FLOOD_HELD open and resetting the older ones. It prints "ready"
// once the proxy listens, "flooded N" after every 500 connections and
// "flood over" when the flood ends.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

enum { FLOOD_HELD = 64, CHUNK = 65536 };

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

static void flood(int target_port, int rate, int seconds, int addresses) {
    sockaddr_in to = loopback("127.0.0.1", target_port);
    std::vector<int> held;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    for (long n = 0; std::chrono::steady_clock::now() < end; n++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / rate));
        char from[32];
        snprintf(from, sizeof from, "127.0.0.%d", 2 + (int)(n % addresses));
        sockaddr_in me = loopback(from, 0);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (bind(fd, (sockaddr*)&me, sizeof me) != 0 ||
            (connect(fd, (sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
            close(fd);
            continue;
        }
        held.push_back(fd);
        if (held.size() > FLOOD_HELD) {
            // A reset, so no port of ours waits out a close.
            struct linger now = {1, 0};
            setsockopt(held.front(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            close(held.front());
            held.erase(held.begin());
        }
        if ((n + 1) % 500 == 0) {
            printf("flooded %ld\n", n + 1);
            fflush(stdout);
        }
    }
    for (int fd : held) close(fd);
    printf("flood over\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: join_flood PROXY_PORT TARGET_PORT ONE_WAY_MS RATE SECONDS ADDRESSES\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int proxy_port = atoi(argv[1]), target_port = atoi(argv[2]), delay_ms = atoi(argv[3]);
    int rate = atoi(argv[4]), seconds = atoi(argv[5]), addresses = atoi(argv[6]);
    if (rate <= 0 || seconds <= 0 || addresses <= 0 || addresses > 250) {
        fprintf(stderr, "join_flood: RATE, SECONDS and ADDRESSES (1 to 250) must be above 0\n");
        return 2;
    }
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at = loopback("127.0.0.1", proxy_port);
    if (l < 0 || bind(l, (sockaddr*)&at, sizeof at) != 0 || listen(l, 16) != 0) {
        perror("join_flood: listen");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::thread(flood, target_port, rate, seconds, addresses).detach();
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR) perror("join_flood: accept");
            continue;
        }
        std::thread(carry, c, target_port, delay_ms).detach();
    }
}

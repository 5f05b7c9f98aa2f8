// The CPU time one network join takes on each side, the code typed: the
// connector reads the typed code and derives its key, the listener makes a
// fresh code, then both run the handshake over a socket pair, each side in
// a thread of its own, timed by that thread's own CPU clock. Prints the mean
// and the largest of N joins (default 200) for each side, in milliseconds.
//
//   bench_join [N]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "join/code.h"
#include "join/handshake.h"

using namespace korvel;

static double thread_cpu_ms() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 200;
    double sum[2] = {0, 0}, most[2] = {0, 0};
    for (int i = 0; i < n; i++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
        char code[JOIN_CODE_TEXT];
        int results[2] = {-1, -1};
        std::atomic<int> made{0};
        double took[2] = {0, 0};
        std::thread listener([&] {
            double t0 = thread_cpu_ms();
            uint8_t key[JOIN_KEY_BYTES];
            LinkKeys keys;
            int ok = join_code_new(code) && join_code_key(code, key);
            made = ok ? 1 : -1;
            if (ok) results[0] = join_admit(sv[0], key, &keys, 5000);
            took[0] = thread_cpu_ms() - t0;
        });
        while (!made) usleep(100);  // the code is made before it is typed
        double t0 = thread_cpu_ms();
        char typed[JOIN_CODE_TEXT], canonical[JOIN_CODE_TEXT];
        snprintf(typed, sizeof typed, "%s", code);
        uint8_t key[JOIN_KEY_BYTES];
        LinkKeys keys;
        if (join_code_normalise(typed, canonical) && join_code_key(canonical, key))
            results[1] = join_prove(sv[1], key, &keys, 5000);
        took[1] = thread_cpu_ms() - t0;
        listener.join();
        close(sv[0]);
        close(sv[1]);
        if (results[0] != JOIN_ADMITTED || results[1] != JOIN_ADMITTED) {
            fprintf(stderr, "join %d failed: %d %d\n", i, results[0], results[1]);
            return 1;
        }
        for (int s = 0; s < 2; s++) {
            sum[s] += took[s];
            if (took[s] > most[s]) most[s] = took[s];
        }
    }
    printf("listener: %.3f ms of CPU per join on average, %.3f ms at most (%d joins)\n", sum[0] / n, most[0], n);
    printf("connector: %.3f ms of CPU per join on average, %.3f ms at most (%d joins)\n", sum[1] / n, most[1], n);
    return 0;
}

// The CPU time one network join takes on each side, the code typed: the
// connector reads the typed code and derives its key, the listener makes a
// fresh code, then both run the handshake over a socket pair, each side in
// a thread of its own, timed by that thread's own CPU clock. Prints the mean
// and the largest of N joins (default 200) for each side, in milliseconds.
//
//   bench_join [N]
//
// With --flood: how long the right station takes to join a listener on
// 127.0.0.1 while FLOOD (tests/helpers/join_flood) sends it RATE wrong-code
// joins a second from ADDRESSES other loopback addresses, against the same
// join with no flood, TRIES times each, in turn; and the listener's CPU
// while the flood runs (its process's utime and stime from /proc/PID/stat
// over FLOOD_SAMPLE_MS, as a share of one core). The listener is join_wait in a process of its own on the
// socket join_bind makes, as `vantor --listen` runs it. Prints one
// "KEY VALUE" line per measure for bench/run.sh.
//
//   bench_join --flood FLOOD RATE ADDRESSES [TRIES]
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "join/code.h"
#include "join/handshake.h"
#include "join/join.h"

using namespace korvel;

static double thread_cpu_ms() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

enum { FLOOD_SAMPLE_MS = 2000, FLOOD_FIRST = 25000 };

static double wall_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A process's CPU so far (user and system), in ms; -1 when it cannot be read.
static double process_cpu_ms(pid_t pid) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    const char* p = strrchr(text, ')');  // the name may hold spaces
    if (!p) return -1;
    unsigned long utime = 0, stime = 0;
    // After the name: state and eleven fields, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return (double)(utime + stime) * 1e3 / (double)sysconf(_SC_CLK_TCK);
}

struct Listener {
    pid_t pid;
    int port;
};

// join_wait in a child process on 127.0.0.1, port chosen by the system.
static int start_listener(const uint8_t* key, Listener* l) {
    int fd = join_bind("127.0.0.1:0");
    if (fd < 0) return 0;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, (sockaddr*)&a, &len) != 0) return 0;
    l->port = ntohs(a.sin_port);
    l->pid = fork();
    if (l->pid < 0) return 0;
    if (l->pid == 0) {
        if (!freopen("/dev/null", "w", stderr)) _exit(3);  // its refusals, thousands of them
        Joined joined;
        _exit(join_wait(fd, key, &joined) ? 0 : 1);
    }
    close(fd);
    return 1;
}

// The right station's join from 127.0.0.1, tried once more when hung up on
// as vantor --connect does; its time in ms, or -1.
static double right_join(int port, const uint8_t* key) {
    std::string where = "127.0.0.1:" + std::to_string(port), there;
    double t0 = wall_ms();
    for (int tries = 2; tries > 0; tries--) {
        int fd = join_dial(where.c_str(), 0, "", &there);
        if (fd < 0) return -1;
        LinkKeys keys;
        int r = join_prove(fd, key, &keys, 8000);
        close(fd);
        if (r == JOIN_ADMITTED) return wall_ms() - t0;
        if (r != JOIN_DROPPED) return -1;
    }
    return -1;
}

// Ends the listener; its whole CPU in ms from its resource use, -1 when it failed.
static double reap(const Listener& l) {
    int status = 0;
    struct rusage use;
    if (wait4(l.pid, &status, 0, &use) != l.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// The flood against port; its "flooded N" lines come on *out.
static pid_t start_flood(const char* flood, int port, const char* rate, const char* addresses, FILE** out) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::string target = std::to_string(port);
        execl(flood, flood, "0", target.c_str(), "0", rate, "120", addresses, "wrong", (char*)nullptr);
        _exit(127);
    }
    close(p[1]);
    *out = fdopen(p[0], "r");
    return pid;
}

// The flood's count of connections made, as its "flooded N" lines tell it,
// read beside the bench; `seen` is that count, `at` when its line came.
struct FloodCount {
    std::atomic<long> seen{0};
    std::atomic<double> at{0};
    std::atomic<int> over{0};
};

static void read_flood(FILE* out, FloodCount* c) {
    char line[256];
    while (fgets(line, sizeof line, out)) {
        long n = 0;
        if (sscanf(line, "flooded %ld", &n) == 1) {
            c->at = wall_ms();
            c->seen = n;
        }
    }
    c->over = 1;
}

static int flood_bench(const char* flood, const char* rate, const char* addresses, int tries) {
    char code[JOIN_CODE_TEXT];
    uint8_t key[JOIN_KEY_BYTES];
    if (!join_code_new(code) || !join_code_key(code, key)) return 1;
    signal(SIGPIPE, SIG_IGN);
    for (int t = 0; t < tries; t++) {
        // Alone: the anchor, right before the same join under the flood.
        Listener l;
        if (!start_listener(key, &l)) return 1;
        double ms = right_join(l.port, key), cpu = reap(l);
        if (ms < 0 || cpu < 0) {
            fprintf(stderr, "bench_join: the join alone failed\n");
            return 1;
        }
        printf("join_alone_ms %.3f\n", ms);
        // Under the flood: once it is well under way, the listener's CPU over a
        // sample, then the right station's join while it goes on.
        if (!start_listener(key, &l)) return 1;
        FILE* out = nullptr;
        pid_t fp = start_flood(flood, l.port, rate, addresses, &out);
        if (fp < 0 || !out) return 1;
        FloodCount count;
        std::thread reader(read_flood, out, &count);
        while (count.seen < FLOOD_FIRST && !count.over) usleep(10000);
        double c0 = process_cpu_ms(l.pid), w0 = wall_ms();
        long n0 = count.seen;
        double a0 = count.at;
        usleep(FLOOD_SAMPLE_MS * 1000);
        double c1 = process_cpu_ms(l.pid), w1 = wall_ms();
        long n1 = count.seen;
        double a1 = count.at;
        ms = right_join(l.port, key);
        double joined_at = wall_ms();
        // The flood must have gone on through the join: a count told after it.
        while (count.at < joined_at && !count.over && wall_ms() < joined_at + 2000) usleep(10000);
        int went_on = count.at >= joined_at;
        kill(fp, SIGTERM);
        waitpid(fp, nullptr, 0);
        reader.join();
        fclose(out);
        if (ms >= 0) {
            reap(l);
        } else {
            kill(l.pid, SIGTERM);
            waitpid(l.pid, nullptr, 0);
        }
        if (n0 < FLOOD_FIRST || n1 <= n0 || !went_on || c0 < 0 || c1 < 0) {
            printf("join_flood_ms FAIL the flood did not run through the join (%s)\n", flood);
            continue;
        }
        if (ms < 0) {
            printf("join_flood_ms FAIL the right station did not join during the flood\n");
            continue;
        }
        printf("join_flood_ms %.3f\nlistener_cpu_flood %.4f\nflood_rate %.0f\n", ms, (c1 - c0) / (w1 - w0),
               (n1 - n0) * 1e3 / (a1 - a0));
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "--flood") == 0)
        return flood_bench(argv[2], argv[3], argv[4], argc > 5 ? atoi(argv[5]) : 5);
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

// Throughput of a file transfer between two stations: a sender and a receiver
// in two processes joined by a socket pair, each with the real resident
// handler, no terminal. The sender presses F1 through the main loop; the
// receiver runs its main loop until the sender's quit notice. The time is the
// sender's, from F1 until the last block's acknowledgement, so it includes the
// receiver storing every block and renaming the file into place.
//
//   bench_transfer [--stop-and-wait] [--sealed] [BYTES [RUNS]]     (default 3,000,000 bytes, 5 runs)
//
// --stop-and-wait: every block waits for the peer program's acknowledgement,
// as vantor --stop-and-wait; by default the hosts stream. --sealed: every
// frame encrypted and authenticated, as on the network link between two
// machines like this one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "browser/browser.h"
#include "control/hostlink.h"
#include "platform/key_codes.h"
#include "control/station.h"
#include "protocol/receive.h"
#include "resident/resident.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "screen/screen.h"

using namespace korvel;

static int stop_and_wait;
static int sealed;
static LinkKeys keys[2];  // station 1's, station 2's: what one seals the other opens

static int join_link(int station, int fd) {
    if (mem_create() < 0) return 0;
    con_reset();
    host_prepare(LINK_BLOCK_ADDR, HOST_SERVICE, station, fd);
    host_stop_and_wait(stop_and_wait);
    if (sealed) host_hand_keys(&keys[station - 1]);
    if (!resident_install()) return 0;
    korvel::link = (LinkBlock*)mem_linear(LINK_BLOCK_ADDR);
    msg_area = mem_linear(LINK_BLOCK_ADDR + 16);
    peer_station = 3 - station;
    entries_init();
    scan_directory();
    draw_screen();
    return 1;
}

static int make_file(const std::string& path, long bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    uint32_t x = 12345;
    std::vector<unsigned char> buf(65536);
    for (long left = bytes; left > 0;) {
        for (auto& b : buf) b = (unsigned char)((x = x * 1103515245u + 12345u) >> 16);
        size_t n = (size_t)std::min<long>(left, (long)buf.size());
        if (fwrite(buf.data(), 1, n, f) != n) {
            fclose(f);
            return 0;
        }
        left -= (long)n;
    }
    return fclose(f) == 0;
}

static int same_files(const std::string& a, const std::string& b) {
    std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    return system(cmd.c_str()) == 0;
}

// One transfer; the seconds the sender took, or a negative number on failure.
static double one_run(const std::string& root) {
    std::string a = root + "/a", b = root + "/b";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(sv[0]);
        if (chdir(b.c_str()) != 0 || !join_link(2, sv[1])) _exit(1);
        while (loop_step()) {
        }
        receive_end();
        _exit(0);
    }
    close(sv[1]);
    if (chdir(a.c_str()) != 0 || !join_link(1, sv[0])) return -1;
    view.selected = -1;
    for (int i = 0; i < entry_count; i++)
        if (strcmp(entries[i].name, "file.bin") == 0) view.selected = i;
    if (view.selected < 0) return -1;
    con_push_key(KEY_F1);
    auto start = std::chrono::steady_clock::now();
    loop_step();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    send_quit_notice();
    int status = 0;
    waitpid(child, &status, 0);
    resident_stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (!same_files(a + "/file.bin", b + "/file.bin")) return -1;
    unlink((b + "/file.bin").c_str());
    return seconds;
}

int main(int argc, char** argv) {
    while (argc > 1 && argv[1][0] == '-') {
        if (strcmp(argv[1], "--stop-and-wait") == 0)
            stop_and_wait = 1;
        else if (strcmp(argv[1], "--sealed") == 0)
            sealed = 1;
        else
            return 2;
        argv++;
        argc--;
    }
    if (sealed) {
        if (sodium_init() < 0) return 1;
        keys[0].sealed = 1;
        // The cipher a join between two machines like this one agrees on.
        keys[0].cipher = link_aes_usable() ? LINK_AES256_GCM : LINK_CHACHA20_POLY1305;
        randombytes_buf(keys[0].out, sizeof keys[0].out);
        randombytes_buf(keys[0].in, sizeof keys[0].in);
        keys[1] = keys[0];
        memcpy(keys[1].out, keys[0].in, sizeof keys[0].in);
        memcpy(keys[1].in, keys[0].out, sizeof keys[0].out);
    }
    long bytes = argc > 1 ? atol(argv[1]) : 3000000;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/korvel-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    mkdir((root + "/a").c_str(), 0700);
    mkdir((root + "/b").c_str(), 0700);
    if (!make_file(root + "/a/file.bin", bytes)) return 1;
    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        double s = one_run(root);
        if (s < 0) {
            fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    printf("bench_transfer: %ld bytes, %d runs over a socket pair, real resident handler, %s%s\n", bytes, runs,
           stop_and_wait ? "stop-and-wait" : "pipelined", sealed ? ", sealed" : "");
    printf("  median %.3f s  %.2f MB/s   best %.3f s  %.2f MB/s\n", median, bytes / median / 1e6, times[0],
           bytes / times[0] / 1e6);
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}

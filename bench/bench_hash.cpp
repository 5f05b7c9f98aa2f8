// The CPU time the whole-file check costs one side of a copy: the file is
// read into memory once, then hashed as a copy hashes it (XXH3-128, added a
// block's worth at a time as the sender reads it), timed by the thread's own
// CPU clock. Prints the seconds of the fastest of N passes (default 3).
//
//   bench_hash FILE [N]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <vector>

#include "protocol/check.h"
#include "protocol/wire.h"

using namespace korvel;

static double thread_cpu_s() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_hash FILE [N]\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> data;
    unsigned char piece[1 << 16];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, f)) > 0) data.insert(data.end(), piece, piece + got);
    fclose(f);
    int n = argc > 2 ? atoi(argv[2]) : 3;
    double best = 1e9;
    uint8_t out[HASH_BYTES];
    for (int i = 0; i < n; i++) {
        double t0 = thread_cpu_s();
        hash_reset(HASH_SEND);
        for (size_t at = 0; at < data.size(); at += BLOCK_SIZE)
            hash_add(HASH_SEND, data.data() + at, std::min(data.size() - at, (size_t)BLOCK_SIZE));
        hash_now(HASH_SEND, out);
        double t = thread_cpu_s() - t0;
        if (t < best) best = t;
    }
    printf("%.6f\n", best);
    return 0;
}

// The CPU time the whole-file check costs one side of a copy: each side
// hashes a stream a piece at a time just after the piece came into its
// buffer (read from the file, or gathered for one write), so the hash reads
// bytes in the processor's cache. The file is read into memory once; each
// pass takes it piece by piece into one buffer as a copy does, once with
// the hash and once without, and the difference is the hash's, timed by the
// thread's own CPU clock. Hashing the file straight from memory would time
// the memory's speed instead, about a third of the hash's own. Prints the
// seconds of the fastest of N differences (default 3).
//
//   bench_hash FILE [N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One pass over the data, a piece at a time through `piece`; CPU seconds.
static double pass(const std::vector<unsigned char>& data, unsigned char* piece, int hashed) {
    double t0 = thread_cpu_s();
    hash_reset(HASH_SEND);
    for (size_t at = 0; at < data.size(); at += HASH_PIECE) {
        size_t n = std::min(data.size() - at, (size_t)HASH_PIECE);
        memcpy(piece, data.data() + at, n);
        if (hashed) hash_add(HASH_SEND, piece, n);
    }
    uint8_t out[HASH_BYTES];
    hash_now(HASH_SEND, out);
    // Keeps the copy from being left out when nothing reads the piece.
    volatile unsigned char seen = piece[0] ^ out[0];
    (void)seen;
    return thread_cpu_s() - t0;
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
    static unsigned char piece[HASH_PIECE];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, f)) > 0) data.insert(data.end(), piece, piece + got);
    fclose(f);
    int n = argc > 2 ? atoi(argv[2]) : 3;
    double best = 1e9;
    for (int i = 0; i < n; i++) {
        double with = pass(data, piece, 1), without = pass(data, piece, 0);
        double t = with > without ? with - without : 0;
        if (t < best) best = t;
    }
    printf("%.6f\n", best);
    return 0;
}

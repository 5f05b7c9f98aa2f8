// The libFuzzer target: each input is one hostile session (the format is in
// fuzz_session.h). Built with -DKORVEL_FUZZ=ON and clang; see tests/fuzz/README.md.
// KORVEL_FUZZ_MODE=N holds every input to mode N (its first byte is read as
// N), so that a run spends its time on one side of the station; replay what
// such a run found with the same setting.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int started = korvel::fuzz_world_start() && atexit([] { korvel::fuzz_world_end(); }) == 0;
    static const char* held = getenv("KORVEL_FUZZ_MODE");
    if (!started) abort();
    std::string broken;
    if (held && held[0]) {
        std::vector<uint8_t> input(data, data + size);
        if (input.empty()) input.push_back(0);
        input[0] = (uint8_t)atoi(held);
        broken = korvel::fuzz_session(input.data(), input.size());
    } else {
        broken = korvel::fuzz_session(data, size);
    }
    if (!broken.empty()) {
        fprintf(stderr, "hostile peer: %s\n", broken.c_str());
        abort();
    }
    return 0;
}

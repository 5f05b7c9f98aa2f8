// The libFuzzer target: each input is one hostile session (the format is in
// fuzz_session.h). Built with -DKORVEL_FUZZ=ON and clang; see tests/fuzz/README.md.
#include <cstdio>
#include <cstdlib>

#include "fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int started = korvel::fuzz_world_start() && atexit([] { korvel::fuzz_world_end(); }) == 0;
    if (!started) abort();
    std::string broken = korvel::fuzz_session(data, size);
    if (!broken.empty()) {
        fprintf(stderr, "hostile peer: %s\n", broken.c_str());
        abort();
    }
    return 0;
}

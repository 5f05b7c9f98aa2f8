// The clocks over clock_gettime.
#include "platform/clock.h"

#include <ctime>

namespace korvel {

static int64_t read_clock(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t clock_ms() { return read_clock(CLOCK_MONOTONIC); }
int64_t coarse_clock_ms() { return read_clock(CLOCK_MONOTONIC_COARSE); }
int64_t wall_ms() { return read_clock(CLOCK_REALTIME); }

}  // namespace korvel

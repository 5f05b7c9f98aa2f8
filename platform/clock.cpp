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

// The coarse clock is behind the full one by less than its tick.
static int64_t coarse_tick_ms() {
    static int64_t tick = -1;
    if (tick < 0) {
        struct timespec res;
        tick = clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 ? res.tv_sec * 1000 + res.tv_nsec / 1000000 + 1 : 1000;
    }
    return tick;
}

int clock_passed(int64_t since, int ms) {
    if (coarse_clock_ms() + coarse_tick_ms() - since < ms) return 0;
    return clock_ms() - since >= ms;
}
int coarse_passed(int64_t since, int ms) { return coarse_clock_ms() - since >= ms; }

int64_t wall_ms() { return read_clock(CLOCK_REALTIME); }

}  // namespace korvel

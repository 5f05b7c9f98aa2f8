// The clocks over clock_gettime.
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace korvel {

static int64_t read_clock(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t clock_ms() { return read_clock(CLOCK_MONOTONIC); }

int64_t clock_us() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
int64_t coarse_clock_ms() { return read_clock(CLOCK_MONOTONIC_COARSE); }

// How far the coarse clock may stand behind the full one. Its resolution
// says one tick, but a kernel that skips ticks updates it less often, up to
// two ticks behind: the allowance starts at two ticks and
// grows to any lag the full reading shows, so the coarse answer "not yet"
// is never wrong.
static std::atomic<int64_t> coarse_lag_ms{-1};

static int64_t coarse_allowance_ms() {
    int64_t lag = coarse_lag_ms.load(std::memory_order_relaxed);
    if (lag >= 0) return lag;
    struct timespec res;
    int64_t tick = clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 ? res.tv_sec * 1000 + res.tv_nsec / 1000000 + 1 : 1000;
    coarse_lag_ms.store(2 * tick, std::memory_order_relaxed);
    return 2 * tick;
}

int clock_passed(int64_t since, int ms) {
    if (ms <= 0) return 1;
    int64_t coarse = coarse_clock_ms(), allowance = coarse_allowance_ms();
    if (coarse + allowance - since < ms) return 0;
    int64_t now = clock_ms();
    if (now - coarse >= allowance) coarse_lag_ms.store(now - coarse + 1, std::memory_order_relaxed);
    return now - since >= ms;
}
int coarse_passed(int64_t since, int ms) { return coarse_clock_ms() - since >= ms; }

int64_t wall_ms() { return read_clock(CLOCK_REALTIME); }

}  // namespace korvel

// The clocks: a monotonic one for durations and rates, and the wall clock for
// the time of day a person reads.
#pragma once
#include <cstdint>

namespace korvel {

int64_t clock_ms();  // milliseconds of the monotonic clock
// The same clock at its coarse resolution (up to 4 ms behind here), for times
// noted on every frame: a fraction of the cost. Too coarse for the terminal's
// intervals, which a key echo waits on.
int64_t coarse_clock_ms();
int64_t wall_ms();   // milliseconds since 1970, UTC

}  // namespace korvel

// The clocks: a monotonic one for durations and rates, and the wall clock for
// the time of day a person reads.
#pragma once
#include <cstdint>

namespace korvel {

int64_t clock_ms();  // milliseconds of the monotonic clock
int64_t wall_ms();   // milliseconds since 1970, UTC

}  // namespace korvel

// The clocks: a monotonic one for durations and rates, and the wall clock for
// the time of day a person reads.
#pragma once
#include <cstdint>

namespace korvel {

int64_t clock_ms();  // milliseconds of the monotonic clock
int64_t clock_us();  // the same clock in microseconds, for waits shorter than a millisecond
// The same clock at its coarse resolution (a tick or two behind), for times
// noted on every frame: a fraction of the cost. Too coarse to time a wait
// (a key echo waits on the terminal's), fine to ask whether a tick went by.
int64_t coarse_clock_ms();
// 1 when ms have passed since `since` (a clock_ms reading); at once for 0.
// Asked for every block, so while more than the coarse clock's lag is left it
// answers from that one; only the last few milliseconds read the full clock.
int clock_passed(int64_t since, int ms);
// 1 once the coarse clock stands ms past `since` (a coarse_clock_ms reading).
// For a check that runs every turn of a busy loop and reads no full clock: an
// interval no longer than a tick comes round at each tick (within ms plus a
// tick otherwise), so it may end a little early or late, never drift.
int coarse_passed(int64_t since, int ms);
int64_t wall_ms();   // milliseconds since 1970, UTC

}  // namespace korvel

// The interval test that the main loop asks on every block: it answers from
// the coarse clock while it can, and must still never say "not yet" once the
// full clock stands past the interval, however far the coarse one lags.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"

using namespace korvel;

namespace {

TEST(Clock, AnIntervalThatHasPassedIsNeverAnsweredNotYet) {
    EXPECT_EQ(clock_passed(clock_ms(), 0), 1) << "nothing to wait for passes at once";
    EXPECT_EQ(clock_passed(clock_ms(), 60000), 0);
    // Many starts at different points of the coarse clock's tick, each asked
    // once the full clock has moved past it.
    int wrong = 0;
    for (int i = 0; i < 120; i++) {
        struct timespec pause = {0, (long)(i % 9) * 500000L};
        nanosleep(&pause, nullptr);
        int ms = 1 + i % 4;
        int64_t since = clock_ms();
        while (clock_ms() - since < ms) {
        }
        wrong += clock_passed(since, ms) != 1;
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace

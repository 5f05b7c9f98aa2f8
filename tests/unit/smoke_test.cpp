/*
 * Checks that the quit notice comes out as six bytes.
 */
#include <gtest/gtest.h>
#include "protocol/messages.h"
TEST(Smoke, QuitNoticeLength) { uint8_t a[16]; EXPECT_EQ(korvel::build_quit_notice(a), 6); }

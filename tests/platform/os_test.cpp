/*
 * A single check that the clock returns a nonzero time.
 */
#include <gtest/gtest.h>

#include "platform/os.h"

TEST(Smoke, Builds) { EXPECT_NE(os::monotonicMs(), 0u); }

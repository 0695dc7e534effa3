// Bounds of the waits on one client and the test-only setting that shortens
// them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "io_bounds.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(IoBounds, DeadlineGrowsBySecondPerStartedMiB)
{
    unsetenv("ZOLVIX_TEST_IO_TIMEOUT_MS");
    io_bounds_init();
    struct Case {
        uint64_t bytes;
        int64_t ms;
    };
    const Case cases[] = {
        {0, 10000}, {1, 11000}, {kMiB, 11000}, {kMiB + 1, 12000}, {16 * kMiB + 64, 27000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(io_deadline_ms(c.bytes), c.ms) << c.bytes;
    EXPECT_EQ(io_idle_ms(), 10000);
}

// Only a plain number from 1 to 600000 shortens the bounds; anything else
// leaves them as they are.
TEST(IoBounds, TestSettingIsReadOnceAndChecked)
{
    for (const char *bad : {"", "0", "-5", "12ms", "600001"}) {
        setenv("ZOLVIX_TEST_IO_TIMEOUT_MS", bad, 1);
        io_bounds_init();
        EXPECT_EQ(io_idle_ms(), 10000) << bad;
        EXPECT_EQ(io_deadline_ms(kMiB), 11000) << bad;
    }
    setenv("ZOLVIX_TEST_IO_TIMEOUT_MS", "300", 1);
    io_bounds_init();
    unsetenv("ZOLVIX_TEST_IO_TIMEOUT_MS");
    EXPECT_EQ(io_idle_ms(), 300);
    EXPECT_EQ(io_deadline_ms(2 * kMiB), 360);
}

}  // namespace

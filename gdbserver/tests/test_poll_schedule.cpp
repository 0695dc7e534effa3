// When the bridge asks a running core whether it stopped.
#include <gtest/gtest.h>

#include <vector>

#include "poll_schedule.h"

using gdbserver::PollSchedule;

namespace {

// The gaps between the polls of a core that keeps running, from a start at
// `t`: each poll comes when the schedule says it is due.
std::vector<unsigned> gaps(PollSchedule &p, uint64_t t, int polls)
{
    std::vector<unsigned> out;
    for (int i = 0; i < polls; ++i) {
        const unsigned wait = p.wait_ms(t);
        out.push_back(wait);
        t += wait;
        EXPECT_TRUE(p.due(t));
        p.polled(t);
    }
    return out;
}

}  // namespace

TEST(PollSchedule, PollsAtOnceThenAtDoublingIntervalsUpToTheCeiling)
{
    PollSchedule p;
    p.start(5000);
    EXPECT_TRUE(p.due(5000));
    EXPECT_EQ(gaps(p, 5000, 8), (std::vector<unsigned>{0, 1, 2, 4, 8, 16, 16, 16}));
}

TEST(PollSchedule, NotDueBeforeItsTimeAndStartedAgainByTheNextRun)
{
    PollSchedule p;
    p.start(100);
    gaps(p, 100, 4);  // polls at 100, 101, 103, 107; the next is due at 115
    EXPECT_FALSE(p.due(110));
    EXPECT_EQ(p.wait_ms(110), 5u);
    EXPECT_TRUE(p.due(115));
    // A long run reached the ceiling; the next step starts from the beginning.
    gaps(p, 115, 10);
    p.start(1000);
    EXPECT_EQ(gaps(p, 1000, 3), (std::vector<unsigned>{0, 1, 2}));
}

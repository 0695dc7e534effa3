// Probe workers: order of a probe's jobs, the take-back by the loop, turns
// between the steps of a long job, the calls a worker hands to the loop, and
// the stop at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "list_zolvix.h"
#include "platform.h"
#include "probe_worker.h"

namespace {

// A job that records the order it ran in and on which thread.
struct recorded_job {
    probe_job job{};
    int id = 0;
    std::thread::id thread;
    std::vector<int> *order = nullptr;  // written on the worker only
};

void record(probe_job *job)
{
    auto *r = static_cast<recorded_job *>(job->context);
    r->thread = std::this_thread::get_id();
    r->order->push_back(r->id);
}

class ProbeWorkers : public ::testing::Test {
 protected:
    void SetUp() override { platform_hold_interrupts(); }
    void TearDown() override { EXPECT_TRUE(probe_workers_stop_all(5000)); }

    // Takes back the jobs that ended at a stop, before the test's records
    // of them go: the next test must not find them on the finished list.
    static void drop_finished()
    {
        list_head rest;
        INIT_LIST_HEAD(&rest);
        probe_worker_take_finished(&rest);
    }

    void submit(recorded_job &r, zolvix_usb *usb, int id, std::vector<int> *order,
                void (*run)(probe_job *) = record, bool may_interleave = true)
    {
        r.job.usb = usb;
        r.job.run = run;
        r.job.context = &r;
        r.job.may_interleave = may_interleave;
        r.id = id;
        r.order = order;
        ASSERT_TRUE(probe_worker_submit(&r.job));
    }

    // Takes finished jobs back, as the loop does, until `count` came or a
    // bounded number of waits passed; the jobs in the order taken.
    std::vector<probe_job *> take(size_t count)
    {
        std::vector<probe_job *> done;
        for (int i = 0; i < 500 && done.size() < count; i++) {
            fd_set none;
            FD_ZERO(&none);
            platform_wait_read_set(&none, 20);
            probe_worker_run_loop_calls();
            list_head finished;
            INIT_LIST_HEAD(&finished);
            probe_worker_take_finished(&finished);
            list_for_each_safe(pos, n, &finished) {
                list_del(pos);
                done.push_back(list_entry(pos, probe_job, entry));
            }
        }
        return done;
    }

    zolvix_usb probe_a{};
    zolvix_usb probe_b{};
};

TEST_F(ProbeWorkers, JobsOfAProbeRunInOrderOnItsOwnThreadAndComeBack)
{
    std::vector<int> order_a;
    std::vector<int> order_b;
    recorded_job jobs[6];
    for (int i = 0; i < 6; i++)
        submit(jobs[i], i % 2 == 0 ? &probe_a : &probe_b, i, i % 2 == 0 ? &order_a : &order_b);
    EXPECT_EQ(probe_worker_in_flight(&probe_a) + probe_worker_in_flight(&probe_b),
              probe_worker_total_in_flight());

    const std::vector<probe_job *> done = take(6);
    ASSERT_EQ(done.size(), 6u);
    EXPECT_EQ(probe_worker_total_in_flight(), 0u);
    EXPECT_EQ(order_a, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(order_b, (std::vector<int>{1, 3, 5}));
    EXPECT_NE(jobs[0].thread, std::this_thread::get_id());
    EXPECT_EQ(jobs[0].thread, jobs[4].thread);
    EXPECT_NE(jobs[0].thread, jobs[1].thread);

    // An idle worker is released and a new one starts for the next job.
    probe_worker_release(&probe_a);
    recorded_job again;
    submit(again, &probe_a, 9, &order_a);
    ASSERT_EQ(take(1).size(), 1u);
    EXPECT_EQ(order_a.back(), 9);
}

// A long job that offers turns between its steps lets the requests queued
// behind it in at the next turn, but not a job that may not interleave (a
// change of the probe's state), nor those queued after that one.
std::atomic<bool> queued{false};

void long_job(probe_job *job)
{
    auto *r = static_cast<recorded_job *>(job->context);
    r->order->push_back(r->id);
    for (int i = 0; i < 500 && !queued; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe_worker_turn();
    r->order->push_back(r->id);
}

TEST_F(ProbeWorkers, LongJobGivesTurnsToRequestsOnly)
{
    std::vector<int> order;
    recorded_job jobs[4];
    queued = false;
    submit(jobs[0], &probe_a, 1, &order, long_job);
    submit(jobs[1], &probe_a, 2, &order);
    submit(jobs[2], &probe_a, 3, &order, record, false);
    submit(jobs[3], &probe_a, 4, &order);
    queued = true;
    const std::vector<probe_job *> done = take(4);
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 3, 4}));
    EXPECT_EQ(done[0], &jobs[1].job);  // finished in its turn, before the long job
}

// Asked to end, a worker sleeping between busy retries wakes at once.
std::atomic<bool> sleeping{false};

void sleeping_job(probe_job *job)
{
    auto *r = static_cast<recorded_job *>(job->context);
    r->order->push_back(probe_workers_stopping() ? 1 : 0);
    sleeping = true;
    probe_worker_sleep_us(600'000'000);
    r->order->push_back(probe_workers_stopping() ? 1 : 0);
}

TEST_F(ProbeWorkers, StopEndsABusyRetrySleep)
{
    std::vector<int> order;
    recorded_job job;
    sleeping = false;
    submit(job, &probe_a, 1, &order, sleeping_job);
    for (int i = 0; i < 500 && !sleeping; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ten minutes of sleep: only the stop ends it within the bound.
    EXPECT_TRUE(probe_workers_stop_all(5000));
    drop_finished();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// A change of a probe (open, close, refresh) runs its list parts on the
// loop between its own steps on the worker, and no request takes a turn
// inside it.
std::thread::id loop_part_thread;

void change_job(probe_job *job)
{
    auto *r = static_cast<recorded_job *>(job->context);
    r->order->push_back(r->id);
    for (int i = 0; i < 500 && !queued; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe_worker_turn();
    const bool ran = run_on_loop([r] {
        loop_part_thread = std::this_thread::get_id();
        r->order->push_back(r->id * 10);
    });
    r->order->push_back(ran ? r->id : -1);
}

TEST_F(ProbeWorkers, ChangeRunsItsListPartsOnTheLoopAndGivesNoTurn)
{
    std::vector<int> order;
    recorded_job jobs[2];
    queued = false;
    loop_part_thread = {};
    submit(jobs[0], &probe_a, 1, &order, change_job, false);
    submit(jobs[1], &probe_a, 2, &order);
    queued = true;
    const std::vector<probe_job *> done = take(2);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 10, 1, 2}));
    EXPECT_EQ(loop_part_thread, std::this_thread::get_id());
    EXPECT_EQ(done[0], &jobs[0].job);

    // On the loop itself the call runs at once.
    bool ran_here = false;
    EXPECT_TRUE(run_on_loop([&ran_here] { ran_here = true; }));
    EXPECT_TRUE(ran_here);
}

// Asked to end, a worker waiting for the loop to run its call gives up on
// it: the loop runs no call any more.
std::atomic<bool> calling{false};

void calling_job(probe_job *job)
{
    auto *r = static_cast<recorded_job *>(job->context);
    calling = true;
    const bool ran = run_on_loop([r] { r->order->push_back(5); });
    r->order->push_back(ran ? 1 : 0);
}

TEST_F(ProbeWorkers, StopEndsAWaitForTheLoop)
{
    std::vector<int> order;
    recorded_job job;
    calling = false;
    submit(job, &probe_a, 1, &order, calling_job);
    for (int i = 0; i < 500 && !calling; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probe_workers_stop_all(5000));
    drop_finished();
    EXPECT_EQ(order, (std::vector<int>{0}));
    // The withdrawn call is not run later.
    EXPECT_FALSE(probe_worker_run_loop_calls());
}

}  // namespace

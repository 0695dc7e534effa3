// Probe workers: a thread per probe, its queue of jobs, the list of
// finished jobs the event loop takes back, and the stop at shutdown.
#include "probe_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "log.h"
#include "platform.h"

struct probe_worker {
    list_head all;           // in worker_list; owned by the event loop
    const zolvix_usb *usb;   // the probe; set once
    unsigned in_flight = 0;  // owned by the event loop
    std::thread thread;      // started and joined by the event loop
    std::mutex mutex;        // guards queue, stop, pause_wanted and paused
    std::condition_variable wake;
    list_head queue;  // jobs handed over, not yet run
    bool stop = false;
    bool pause_wanted = false;  // set and cleared by the event loop
    bool paused = false;        // set and cleared by the worker at its turn
};

namespace {

// Every worker; owned by the event loop.
list_head worker_list = LIST_HEAD_INIT(worker_list);

// Finished jobs waiting for the loop, and the count of running threads.
std::mutex finished_mutex;
std::condition_variable all_ended;
list_head finished = LIST_HEAD_INIT(finished);  // guarded by finished_mutex
unsigned running_threads = 0;                   // guarded by finished_mutex

std::atomic<bool> stopping{false};

// A call a worker hands to the loop: made on the worker's stack, linked in
// loop_calls until the loop takes it, `done` set by the loop once it ran.
struct loop_call {
    list_head entry;
    void (*fn)(void *);
    void *arg;
    bool done;
};

// Calls waiting for the loop; guarded by finished_mutex, like `done` of
// each call. A worker waits for its call on call_done.
list_head loop_calls = LIST_HEAD_INIT(loop_calls);
std::condition_variable call_done;

thread_local probe_worker *current_worker = nullptr;
thread_local bool in_turn = false;
// The job the worker runs opens, closes or refreshes: nothing else takes a
// turn inside it.
thread_local bool in_change = false;

probe_worker *worker_of(const zolvix_usb *usb)
{
    list_for_each(pos, &worker_list) {
        probe_worker *w = list_entry(pos, probe_worker, all);
        if (w->usb == usb)
            return w;
    }
    return nullptr;
}

void finish(probe_job *job)
{
    {
        std::lock_guard<std::mutex> lock(finished_mutex);
        list_add_tail(&job->entry, &finished);
    }
    platform_loop_wake();
}

void worker_main(probe_worker *w)
{
    current_worker = w;
    for (;;) {
        probe_job *job = nullptr;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->wake.wait(lock, [w] { return w->stop || !list_empty(&w->queue); });
            if (w->stop)
                break;
            job = list_entry(w->queue.next, probe_job, entry);
            list_del(&job->entry);
        }
        in_change = !job->may_interleave;
        job->run(job);
        in_change = false;
        finish(job);
    }
    std::lock_guard<std::mutex> lock(finished_mutex);
    running_threads--;
    all_ended.notify_all();
}

}  // namespace

bool probe_worker_submit(probe_job *job)
{
    probe_worker *w = worker_of(job->usb);
    if (w == nullptr) {
        w = new (std::nothrow) probe_worker;
        if (w == nullptr)
            return false;
        w->usb = job->usb;
        INIT_LIST_HEAD(&w->queue);
        {
            std::lock_guard<std::mutex> lock(finished_mutex);
            running_threads++;
        }
        try {
            w->thread = std::thread(worker_main, w);
        } catch (...) {
            LOG_ERROR("no thread for the probe's worker: its requests run on the event loop");
            std::lock_guard<std::mutex> lock(finished_mutex);
            running_threads--;
            delete w;
            return false;
        }
        list_add_tail(&w->all, &worker_list);
        LOG_DEBUG("probe worker started for %p", static_cast<const void *>(job->usb));
    }
    w->in_flight++;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        list_add_tail(&job->entry, &w->queue);
    }
    w->wake.notify_one();
    return true;
}

unsigned probe_worker_in_flight(const zolvix_usb *usb)
{
    const probe_worker *w = worker_of(usb);
    return w != nullptr ? w->in_flight : 0;
}

unsigned probe_worker_total_in_flight()
{
    unsigned total = 0;
    list_for_each(pos, &worker_list)
        total += list_entry(pos, probe_worker, all)->in_flight;
    return total;
}

void probe_worker_take_finished(list_head *done)
{
    {
        std::lock_guard<std::mutex> lock(finished_mutex);
        while (!list_empty(&finished)) {
            list_head *first = finished.next;
            list_del(first);
            list_add_tail(first, done);
        }
    }
    list_for_each(pos, done) {
        probe_worker *w = worker_of(list_entry(pos, probe_job, entry)->usb);
        if (w != nullptr && w->in_flight > 0)
            w->in_flight--;
    }
}

bool probe_worker_run_loop_calls()
{
    bool any = false;
    for (;;) {
        loop_call *call = nullptr;
        {
            std::lock_guard<std::mutex> lock(finished_mutex);
            if (list_empty(&loop_calls))
                break;
            call = list_entry(loop_calls.next, loop_call, entry);
            list_del(&call->entry);
        }
        // The worker waits for it: the call and what it points at stay.
        call->fn(call->arg);
        any = true;
        {
            std::lock_guard<std::mutex> lock(finished_mutex);
            call->done = true;
        }
        call_done.notify_all();
    }
    return any;
}

bool probe_worker_call_on_loop(void (*fn)(void *), void *arg)
{
    if (current_worker == nullptr) {
        fn(arg);
        return true;
    }
    loop_call call{};
    call.fn = fn;
    call.arg = arg;
    {
        std::lock_guard<std::mutex> lock(finished_mutex);
        list_add_tail(&call.entry, &loop_calls);
    }
    platform_loop_wake();
    std::unique_lock<std::mutex> lock(finished_mutex);
    call_done.wait(lock, [&call] { return call.done || stopping.load(); });
    if (call.done)
        return true;
    // The loop is ending the workers and runs no call any more: this one is
    // withdrawn (the loop only takes calls under the lock, so it is still
    // in the list).
    list_del(&call.entry);
    return false;
}

void probe_workers_ask_pause()
{
    list_for_each(pos, &worker_list) {
        probe_worker *w = list_entry(pos, probe_worker, all);
        if (w->usb == nullptr || w->in_flight == 0)
            continue;
        std::lock_guard<std::mutex> lock(w->mutex);
        w->pause_wanted = true;
    }
}

bool probe_workers_settled()
{
    list_for_each(pos, &worker_list) {
        probe_worker *w = list_entry(pos, probe_worker, all);
        if (w->in_flight == 0)
            continue;
        // Paused, the worker runs nothing: the jobs queued behind the
        // paused one wait for the resume, those finished for the loop.
        std::lock_guard<std::mutex> lock(w->mutex);
        if (!w->paused)
            return false;
    }
    return true;
}

void probe_workers_resume()
{
    list_for_each(pos, &worker_list) {
        probe_worker *w = list_entry(pos, probe_worker, all);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            if (!w->pause_wanted)
                continue;
            w->pause_wanted = false;
        }
        w->wake.notify_one();
    }
}

void probe_worker_release(zolvix_usb *usb)
{
    probe_worker *w = worker_of(usb);
    if (w == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stop = true;
    }
    w->wake.notify_one();
    w->thread.join();
    list_del(&w->all);
    delete w;
}

bool probe_workers_stop_all(int bound_ms)
{
    {
        std::lock_guard<std::mutex> lock(finished_mutex);
        stopping = true;
    }
    call_done.notify_all();
    list_for_each(pos, &worker_list) {
        probe_worker *w = list_entry(pos, probe_worker, all);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->stop = true;
        }
        w->wake.notify_one();
    }
    {
        std::unique_lock<std::mutex> lock(finished_mutex);
        if (!all_ended.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                [] { return running_threads == 0; }))
            return false;
    }
    list_for_each_safe(pos, n, &worker_list) {
        probe_worker *w = list_entry(pos, probe_worker, all);
        w->thread.join();
        list_del(&w->all);
        delete w;
    }
    stopping = false;
    return true;
}

bool probe_worker_current()
{
    return current_worker != nullptr;
}

bool probe_workers_stopping()
{
    return stopping.load();
}

void probe_worker_sleep_us(uint64_t microseconds)
{
    probe_worker *w = current_worker;
    if (w == nullptr)
        return;
    std::unique_lock<std::mutex> lock(w->mutex);
    w->wake.wait_for(lock, std::chrono::microseconds(microseconds), [w] { return w->stop; });
}

void probe_worker_turn()
{
    probe_worker *w = current_worker;
    if (w == nullptr || in_turn || in_change)
        return;
    in_turn = true;
    // Only the jobs queued when the turn begins: the transfer goes on after
    // them even when more keep coming.
    unsigned waiting = 0;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        waiting = list_count(&w->queue);
    }
    for (; waiting > 0; waiting--) {
        probe_job *job = nullptr;
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            if (w->stop || list_empty(&w->queue))
                break;
            probe_job *first = list_entry(w->queue.next, probe_job, entry);
            if (!first->may_interleave)
                break;
            job = first;
            list_del(&job->entry);
        }
        job->run(job);
        finish(job);
    }
    in_turn = false;

    // A refresh runs while the job stands between two exchanges; the job
    // goes on with the probe as the refresh left it.
    std::unique_lock<std::mutex> lock(w->mutex);
    if (!w->pause_wanted || w->stop)
        return;
    w->paused = true;
    lock.unlock();
    platform_loop_wake();
    lock.lock();
    w->wake.wait(lock, [w] { return !w->pause_wanted || w->stop; });
    w->paused = false;
}

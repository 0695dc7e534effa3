// Probe workers: one thread per probe that has had work, running that
// probe's jobs in order beside the event loop.
//
// The event loop hands a job to the worker of the job's probe; the worker
// runs it and puts it on the list of finished jobs, then wakes the loop,
// which takes the finished jobs back. Between the hand-over and the take-back
// the job, its probe's handle and the records it names belong to the worker;
// the loop changes none of them meanwhile (it waits until the probe has no
// job in flight before it opens, closes or drops it). The one exception is a
// refresh: it runs while the jobs in flight stand paused between two
// exchanges, and they go on with the handles it left.
//
// An open, a close or a refresh runs as a job too (a refresh on the bus
// worker, the one of no probe): its USB exchanges run on the worker, while
// every change of the lists it makes is handed back to the loop with
// run_on_loop, the worker waiting meanwhile.
#pragma once

#include <cstdint>
#include <type_traits>

#include "list.h"

struct zolvix_usb;
struct probe_worker;

struct probe_job {
    list_head entry;           // in its worker's queue, then in the finished list
    zolvix_usb *usb;           // the probe the job runs on; null: the bus worker
    void (*run)(probe_job *);  // called on the worker
    void *context;             // the caller's
    // May run at another job's turn boundary (between two exchanges of a
    // long transfer): a plain request, not a change of the probe's state.
    bool may_interleave;
};

// Event loop side.

// Hands the job to the worker of job->usb (started on first use). False
// when no thread could be started: the caller then runs the job itself.
bool probe_worker_submit(probe_job *job);
// Jobs of this probe handed over and not yet taken back.
unsigned probe_worker_in_flight(const zolvix_usb *usb);
// Jobs of every probe handed over and not yet taken back.
unsigned probe_worker_total_in_flight();
// Moves the jobs finished since the last call to `done`, oldest first.
void probe_worker_take_finished(list_head *done);
// Runs the calls the workers have handed to the loop (run_on_loop), oldest
// first. True when one ran.
bool probe_worker_run_loop_calls();
// A refresh is waiting: every probe worker with a job in flight pauses at
// its job's next exchange boundary (its next turn) until
// probe_workers_resume.
void probe_workers_ask_pause();
// True when every worker with a job in flight stands paused at an exchange
// boundary (or none has one): a refresh may run, no worker touching its
// probe meanwhile.
bool probe_workers_settled();
// Lets the paused jobs go on (the refresh is done).
void probe_workers_resume();
// Ends and frees the probe's worker; the probe has no job in flight.
void probe_worker_release(zolvix_usb *usb);
// Asks every worker to end at its next exchange boundary (busy-retry
// sleeps included) and waits at most bound_ms for all of them. True when
// every worker has ended; the process must not return normally otherwise.
bool probe_workers_stop_all(int bound_ms);

// Worker side.

// True on a worker thread.
bool probe_worker_current();
// True once the workers were asked to end.
bool probe_workers_stopping();
// Sleeps like zolvix_usleep, ending early when the workers are asked to end.
void probe_worker_sleep_us(uint64_t microseconds);
// Called between two exchanges of a long transfer: runs, in order, the
// queued jobs of the same probe that may interleave (the other clients'
// short requests take their turn here), then pauses while a refresh asks
// for it.
void probe_worker_turn();

// Hands fn(arg) to the event loop and waits until the loop has run it;
// called on the loop itself, runs it at once. False when it did not run: the
// workers were asked to end meanwhile.
bool probe_worker_call_on_loop(void (*fn)(void *), void *arg);

// The same for any callable: the registry's lists are read and changed on
// the loop only, also when a worker runs an open, close or refresh.
template <typename F>
bool run_on_loop(F &&f)
{
    using callable = std::remove_reference_t<F>;
    return probe_worker_call_on_loop([](void *p) { (*static_cast<callable *>(p))(); },
                                     static_cast<void *>(&f));
}

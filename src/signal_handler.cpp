// Interrupt handling. The handler only records the event and wakes the
// event loop; the loop (or a wait on one client, between two slices) carries
// out the shutdown on the main thread. On Linux the handler runs inside a
// wait that lets SIGINT through; on Windows the console control handler runs
// on its own thread and then waits for the main thread to end the process.
#include "signal_handler.h"

#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "log.h"
#include "platform.h"
#include "probe_worker.h"
#include "sock_info.h"

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");
std::atomic<int> ctrl_event_pending{-1};

namespace {

// Info line, notice, every socket closed: what every interrupt does before
// the process ends.
void interrupt_sequence(int event)
{
    LOG_INFO("ctrl_handler %d", event);
#ifndef _WIN32
    // A standard output whose reader has gone must not end the process
    // with a broken-pipe signal: the status stays the event's.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::fputs("Ctrl-C event\n", stdout);
    std::fflush(stdout);
    destroy_listening_sockets();
}

}  // namespace

void handle_pending_interrupt()
{
    const int event = ctrl_event_pending.load();
    if (event < 0)
        return;
    interrupt_sequence(event);
    end_process(event);
}

void end_process(int status)
{
    if (!probe_workers_stop_all(ZOLVIX_WORKER_STOP_MS)) {
        LOG_DEBUG("a probe worker is still inside an exchange: not waited for");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // Replies still on their way are given up with the process.
    release_deferred_replies();
    std::exit(status);
}

void handle_interrupt_between_steps()
{
    platform_take_held_interrupt();
    handle_pending_interrupt();
}

#ifdef _WIN32

BOOL WINAPI ctrl_handler(DWORD fdw_ctrl_type)
{
    switch (fdw_ctrl_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        int none = -1;
        ctrl_event_pending.compare_exchange_strong(none, static_cast<int>(fdw_ctrl_type));
        platform_interrupt_wake();
        // The main thread runs the sequence and ends the process; returning
        // would let the system end it first for a close or shutdown event.
        for (;;)
            Sleep(1000);
    }
    default:
        LOG_INFO("ctrl_handler %d", static_cast<int>(fdw_ctrl_type));
        return FALSE;
    }
}

bool install_ctrl_handler()
{
    if (!SetConsoleCtrlHandler(ctrl_handler, TRUE)) {
        LOG_ERROR("Could not set control handler");
        return false;
    }
    LOG_DEBUG("The Control Handler is installed");
    return true;
}

#else

void ctrl_handler(int signum, siginfo_t *info, void *context)
{
    (void)info;
    (void)context;
    int none = -1;
    ctrl_event_pending.compare_exchange_strong(none, signum);
    platform_interrupt_wake();
}

bool install_ctrl_handler()
{
    struct sigaction action {};
    action.sa_sigaction = ctrl_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    int rc = sigaction(SIGINT, &action, nullptr);
    if (rc != 0) {
        LOG_ERROR("Could not set control handler : %d", rc);
        return false;
    }
    LOG_DEBUG("The posix signal handler is installed");
    // From here on SIGINT is taken only by the event loop's wait, also when
    // threads started later (by the USB library) could otherwise take it.
    platform_hold_interrupts();
    return true;
}

#endif

// Interrupt handling: SIGINT on Linux, the console control handler on Windows.
#pragma once

#include <csignal>

bool install_ctrl_handler();

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old Winsock
#include <windows.h>
BOOL WINAPI ctrl_handler(DWORD fdw_ctrl_type);
#else
void ctrl_handler(int signum, siginfo_t *info, void *context);
#endif

#include <atomic>

// Event recorded by the handler (the signal number on Linux, the console
// event type on Windows), -1 when none is pending.
extern std::atomic<int> ctrl_event_pending;
// Runs the interrupt sequence (log, notice, close sockets) and ends the
// process with the event's number as its status when an event was recorded.
// Called by the event loop around its wait and by every wait on one client
// between two slices, never by the handler itself.
void handle_pending_interrupt();
// Ends the process with `status` from the event loop: the probe workers
// are asked to end at their next exchange boundary and given
// ZOLVIX_WORKER_STOP_MS; a worker still inside an exchange then does not
// hold the process.
[[noreturn]] void end_process(int status);
constexpr int ZOLVIX_WORKER_STOP_MS = 800;
// The same between two steps of long work that does not wait (between two
// USB transfers): an interrupt held back meanwhile is taken first.
void handle_interrupt_between_steps();

// Interrupt handling: SIGINT on Linux, the console control handler on Windows.
#pragma once

#include <csignal>

bool install_ctrl_handler();

#ifdef _WIN32
#include <winsock2.h> // before windows.h, which would bring the old Winsock
#include <windows.h>
BOOL WINAPI ctrl_handler(DWORD fdw_ctrl_type);
#else
void ctrl_handler(int signum, siginfo_t *info, void *context);
#endif

// Signal number recorded by the handler, 0 when none is pending.
extern volatile sig_atomic_t ctrl_signal_pending;
// Runs the interrupt sequence (log, notice, close sockets, exit 2) when an
// interrupt was recorded; called by the event loop around its wait.
void handle_pending_interrupt();

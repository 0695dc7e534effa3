// Interrupt handling. On Linux the SIGINT handler only records the signal;
// the event loop, whose wait the signal interrupts, carries out the shutdown
// outside the signal context. On Windows the console control handler runs on
// its own thread and shuts down from there.
#include "signal_handler.h"

#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "log.h"
#include "platform.h"

volatile sig_atomic_t ctrl_signal_pending = 0;

namespace {

// Info line, notice, every socket closed: what every interrupt does before
// the process ends.
void interrupt_sequence(int event)
{
    LOG_INFO("ctrl_handler %d", event);
    std::fputs("Ctrl-C event\n", stdout);
    std::fflush(stdout);
    destroy_listening_sockets();
}

} // namespace

void handle_pending_interrupt()
{
    int signum = ctrl_signal_pending;
    if (signum == 0)
        return;
    interrupt_sequence(signum);
    std::exit(2);
}

#ifdef _WIN32

BOOL WINAPI ctrl_handler(DWORD fdw_ctrl_type)
{
    switch (fdw_ctrl_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        interrupt_sequence(static_cast<int>(fdw_ctrl_type));
        std::exit(static_cast<int>(fdw_ctrl_type));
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
    ctrl_signal_pending = signum;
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

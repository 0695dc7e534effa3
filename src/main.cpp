// zolvix-server: shares the USB debug probes of this computer with debugging
// tools over TCP.
#include "common.h"
#include "io_bounds.h"
#include "libusb1_common.h"
#include "log.h"
#include "options.h"
#include "platform.h"
#include "probe_worker.h"
#include "signal_handler.h"
#include "zolvix_api.h"

namespace {

// Releases the socket library whatever way main returns.
struct socket_library_guard {
    ~socket_library_guard() { platform_socket_cleanup(); }
};

}  // namespace

int main(int argc, char **argv)
{
    // Comes first because it sets the start time and the info threshold that later messages are
    // filtered by; -d can replace that threshold in parse_cmdline_args.
    log_init();
    // Sets the default before the options are read, so that a port given with -p replaces it.
    init_sockinfo("7184");

    int startup = platform_socket_startup();
    if (startup != 0) {
        LOG_DEBUG("WSAStartup failed. Error = %d", startup);
        // The guard below does not exist yet, so this path has to call the cleanup itself.
        platform_socket_cleanup();
        return startup;
    }
    socket_library_guard socket_library;

    LOG_DEBUG("zolvix-tcp initalization");
    if (!install_ctrl_handler())
        LOG_ERROR("Cannot install signal handler");

    parse_cmdline_args(argc, argv);
    io_bounds_init();

    LOG_DEBUG("create_listening_sockets");
    if (!create_listening_sockets())
        return -4;

    if (zolvix_libusb_init() != 0) {
        LOG_ERROR("Cannot initialize libusb_init");
        return -3;
    }

    zolvix_init();

    LOG_DEBUG("non_blocking_accept_main");
    non_blocking_accept_main();

    LOG_DEBUG("destroy_listening_sockets");
    destroy_listening_sockets();

    // Workers are stopped while libusb is still initialized; the library is shut down only after
    // this wait.
    probe_workers_stop_all(ZOLVIX_WORKER_STOP_MS);
    LOG_DEBUG("zolvix_libusb_exit");
    zolvix_libusb_exit();
    return 0;
}

// The bridge's sockets and loop: listens for gdb, serves one gdb at a time
// over its own connection to the server, and polls a running core (when:
// poll_schedule.h).
#pragma once

#include "bridge_options.h"

namespace gdbserver {

// Runs until interrupted (SIGINT, SIGTERM). Returns the exit status: 0 after
// an interrupt, 1 when the port cannot be listened on.
int run_bridge(const BridgeOptions &options);

}  // namespace gdbserver

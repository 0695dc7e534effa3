// The bridge's sockets and loop: listens for gdb, serves one gdb at a time
// over its own connection to the server, and polls a running core.
#pragma once

#include "bridge_options.h"

namespace gdbserver {

// Interval between halt-state polls while the core runs: a stop reaches gdb
// within about twice this.
constexpr unsigned kRunPollIntervalMs = 10;

// Runs until interrupted (SIGINT, SIGTERM). Returns the exit status: 0 after
// an interrupt, 1 when the port cannot be listened on.
int run_bridge(const BridgeOptions& options);

}  // namespace gdbserver

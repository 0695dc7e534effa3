// Command line of zolvix-gdbserver.
#pragma once

#include <cstdint>
#include <string>

#include "client_link.h"
#include "cortex_m.h"
#include "net/net_log.h"

namespace gdbserver {

// The bridge logs through the shared log of the programs around the server.
using net::log_enabled;
using net::log_line;
using net::LogLevel;
using net::set_log_threshold;

constexpr uint16_t kDefaultGdbPort = 3333;

struct BridgeOptions {
    zolvix::target::LinkSettings link;
    uint16_t port = kDefaultGdbPort;
    bool all_addresses = false;  // listen on every address, not only loopback
    LogLevel log_level = LogLevel::info;
    // How often, at most, the probe's mode is checked while nothing fails.
    // The test suite shortens it with ZOLVIX_GDBSERVER_MODE_CHECK_MS.
    unsigned mode_check_interval_ms = zolvix::target::CortexMTarget::kModeCheckIntervalMs;
};

enum class ParseOutcome { run, help, version, error };

// Fills `options` from the arguments; on error `error` says why.
ParseOutcome parse_options(int argc, const char *const *argv, BridgeOptions &options,
                           std::string &error);

extern const char *const kUsage;

}  // namespace gdbserver

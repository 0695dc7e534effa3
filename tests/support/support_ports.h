// Loopback ports for the tests, the benchmark and the fuzz harness.
#pragma once

#include <cstdint>

namespace test_support {

// A loopback TCP port that no socket holds right now (the system picks it);
// 0 when none could be had. Another process may take it before it is used:
// callers that start a server on it retry when the server cannot listen.
uint16_t free_port();

// True when /proc/net/tcp or tcp6 shows a socket listening on `port`; it
// looks without connecting, so a server's accept loop sees nothing of it.
bool port_listening(uint16_t port);

}  // namespace test_support

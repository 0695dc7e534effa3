// The network layer of the programs around the server (the client library,
// the gdb bridge, the emulated-probe launcher, the benchmark, the fuzz
// harness): a connect bounded in time, a send of every byte with bounded
// waits, socket error texts and the few process calls that differ between
// Linux and Windows. It sits on the server's platform layer (platform.h);
// net_posix.cpp or net_win32.cpp implements the system-specific part.
#pragma once

#include <cstddef>
#include <string>

#include "platform.h"

namespace net {

// Error number of a connect or a send that ran out of time.
int timeout_error();
// Connects the (blocking) socket within timeout_ms and leaves it blocking.
// 0, or the error number.
int connect_within(SOCKET s, const sockaddr *address, socklen_t length, int timeout_ms);
// Short lower-case text of a socket error number ("connection refused").
std::string error_text(int error);

// Sends all `size` bytes; each wait for room in the socket's buffer lasts at
// most timeout_ms, and the send never raises a broken-pipe signal. 0 when
// every byte went out, send_timed_out when a wait ran out, otherwise the
// socket error number.
constexpr int send_timed_out = -1;
int send_all(SOCKET s, const void *data, size_t size, int timeout_ms);

// This process's id.
int process_id();
// Closes a file descriptor of the C library (open, fdopen); 0 on success.
int close_file(int fd);
// True when standard error is a terminal.
bool stderr_is_terminal();

}  // namespace net

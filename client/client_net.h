// The socket calls of the client that differ between Linux and Windows and
// that the server's platform layer does not offer: a connect bounded in
// time, and error texts. client_net_posix.cpp or client_net_win32.cpp
// implements them.
#pragma once

#include <string>

#include "platform.h"

namespace zolvix {

// Error number of a connect that ran out of time.
int client_timeout_error();
// Connects the (blocking) socket within timeout_ms and leaves it blocking.
// 0, or the error number.
int client_connect(SOCKET s, const sockaddr *address, socklen_t length, int timeout_ms);
// Short lower-case text of a socket error number ("connection refused").
std::string client_error_text(int error);

}  // namespace zolvix

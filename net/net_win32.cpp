// Windows side of the network layer (Winsock).
#include "net/net.h"

#include <cstdio>

#include <io.h>
#include <process.h>

namespace net {

int timeout_error()
{
    return WSAETIMEDOUT;
}

int connect_within(SOCKET s, const sockaddr *address, socklen_t length, int timeout_ms)
{
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        return WSAGetLastError();
    int error = 0;
    if (connect(s, address, length) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            // Winsock reports a connect that succeeded in the write set and one that failed in the
            // except set, so select watches both.
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv;
            // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. A
            // negative timeout becomes 0, a check without waiting.
            tv.tv_sec = timeout_ms < 0 ? 0 : timeout_ms / 1000;
            tv.tv_usec = timeout_ms < 0 ? 0 : (timeout_ms % 1000) * 1000;
            // Winsock ignores the first argument.
            const int r = select(0, nullptr, &writable, &failed, &tv);
            if (r == 0) {
                error = WSAETIMEDOUT;
            } else if (r < 0) {
                error = WSAGetLastError();
            } else {
                // The pending WSAEWOULDBLOCK is no result; SO_ERROR supplies the real one.
                error = 0;
                int len = sizeof error;
                // When the except set marks the socket but SO_ERROR reads 0, the failure is still
                // returned, as a refused connection.
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) !=
                    0)
                    error = WSAGetLastError();
                else if (error == 0 && FD_ISSET(s, &failed))
                    error = WSAECONNREFUSED;
            }
        }
    }
    // Blocking mode is set outright, not restored from a saved state, so the socket is made
    // blocking even if it arrived otherwise.
    u_long off = 0;
    if (ioctlsocket(s, FIONBIO, &off) != 0 && error == 0)
        error = WSAGetLastError();
    return error;
}

std::string error_text(int error)
{
    switch (error) {
    case WSAECONNREFUSED:
        return "connection refused";
    case WSAETIMEDOUT:
        return "connection timed out";
    case WSAECONNRESET:
        return "connection reset by peer";
    case WSAEHOSTUNREACH:
        return "no route to host";
    case WSAENETUNREACH:
        return "network is unreachable";
    case WSAEADDRNOTAVAIL:
        return "cannot assign requested address";
    default:
        // Unlisted codes keep their number, so the text still identifies them.
        return "socket error " + std::to_string(error);
    }
}

int process_id()
{
    return _getpid();
}

int close_file(int fd)
{
    return _close(fd);
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace net

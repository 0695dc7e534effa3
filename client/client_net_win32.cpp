// Windows side of the client's socket seam (Winsock).
#include "client_net.h"

namespace zolvix {

int client_timeout_error()
{
    return WSAETIMEDOUT;
}

// Makes the socket non-blocking so that connect returns at once and select can enforce the
// deadline. Once that switch has succeeded, every path runs through the restore at the end.
int client_connect(SOCKET s, const sockaddr *address, socklen_t length, int timeout_ms)
{
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        return WSAGetLastError();
    int error = 0;
    if (connect(s, address, length) != 0) {
        error = WSAGetLastError();
        // The attempt is still under way; any other error is final and skips the wait.
        if (error == WSAEWOULDBLOCK) {
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            // Winsock reports a failed non-blocking connect in the except set, so without this
            // entry a refusal would look like a timeout.
            FD_SET(s, &failed);
            timeval tv;
            tv.tv_sec = timeout_ms < 0 ? 0 : timeout_ms / 1000;
            // The rest below a whole second, in microseconds: 2500 ms gives 2 s and 500000 us. A
            // negative timeout becomes zero, a single poll.
            tv.tv_usec = timeout_ms < 0 ? 0 : (timeout_ms % 1000) * 1000;
            const int r = select(0, nullptr, &writable, &failed, &tv);
            if (r == 0) {
                error = WSAETIMEDOUT;
            } else if (r < 0) {
                error = WSAGetLastError();
            } else {
                error = 0;
                int len = sizeof error;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) != 0)
                    error = WSAGetLastError();
                else if (error == 0 && FD_ISSET(s, &failed))
                    error = WSAECONNREFUSED;
            }
        }
    }
    u_long off = 0;
    // A failure to restore blocking mode is reported only if the connect itself succeeded.
    if (ioctlsocket(s, FIONBIO, &off) != 0 && error == 0)
        error = WSAGetLastError();
    return error;
}

std::string client_error_text(int error)
{
    switch (error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    default: return "socket error " + std::to_string(error);
    }
}

}  // namespace zolvix

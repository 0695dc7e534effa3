// Linux side of the network layer.
#include "net/net.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace net {

int timeout_error()
{
    return ETIMEDOUT;
}

// Switches the socket to non-blocking so that connect returns at once and poll can bound the wait.
int connect_within(SOCKET s, const sockaddr *address, socklen_t length, int timeout_ms)
{
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int error = 0;
    if (connect(s, address, length) < 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd pfd{};
            pfd.fd = s;
            pfd.events = POLLOUT;
            int r;
            do {
                // A negative timeout would make poll wait forever, so it becomes 0.
                r = poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                error = ETIMEDOUT;
            } else if (r < 0) {
                error = errno;
            } else {
                // Readiness only tells that the attempt has ended; SO_ERROR holds its result, and
                // 0 there means connected.
                socklen_t len = sizeof error;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
                    error = errno;
            }
        }
    }
    // Reached on success and failure alike; a failure to restore the flags is reported only if the
    // connect itself gave no error.
    if (fcntl(s, F_SETFL, flags) < 0 && error == 0)
        error = errno;
    return error;
}

std::string error_text(int error)
{
    std::string text = std::strerror(error);
    // Only an ASCII capital at the start is lowered.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

int process_id()
{
    return static_cast<int>(getpid());
}

int close_file(int fd)
{
    return ::close(fd);
}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

}  // namespace net

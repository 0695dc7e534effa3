// The part of the network layer written once for both systems.
#include "net/net.h"

namespace net {

// The timeout applies to each wait, so a slow peer that keeps taking bytes can stretch the whole
// send beyond it.
int send_all(SOCKET s, const void *data, size_t size, int timeout_ms)
{
    const auto *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < size) {
        const int ready = platform_wait_socket(s, true, timeout_ms);
        if (ready == 0)
            return send_timed_out;
        const long n =
            ready < 0 ? -1 : platform_send_gathered(s, bytes + sent, size - sent, nullptr, 0);
        if (n < 0) {
            const int e = platform_last_socket_error();
            // No byte went out, so sent stays put and the loop waits again from the same offset.
            if (platform_error_is_would_block(e) || platform_recv_may_retry(e))
                continue;
            return e;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace net

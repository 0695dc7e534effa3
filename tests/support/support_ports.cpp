/*
 * Gets a port by letting the kernel choose one for a short-lived socket, and detects listeners
 * from the kernel's socket tables.
 */
#include "support_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks bind to choose; getsockname then tells which port it was.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool port_listening(uint16_t port)
{
    char want[8];
    // The tables show ports as four upper-case hex digits, so 8080 is sought as ":1F90".
    std::snprintf(want, sizeof want, ":%04X", port);
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            // State 0A is LISTEN; without this check an open connection on the same local port
            // would count too.
            if (colon != std::string::npos && local.substr(colon) == want && state == "0A")
                return true;
        }
    }
    return false;
}

}  // namespace test_support

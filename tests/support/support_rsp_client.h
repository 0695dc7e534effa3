// The remote-protocol end that gdb would be, over a loopback connection to
// a gdb bridge: packets framed and checked, acknowledgements given until
// they are turned off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support_server.h"

namespace test_support {

class RspClient {
 public:
    bool connect(uint16_t port) { return tcp_.connect(port); }
    e2e::TcpClient &tcp() { return tcp_; }

    bool send(std::string_view payload);
    // The next packet's payload (acknowledging it unless acks are off);
    // nullopt on time-out, close or a bad checksum.
    std::optional<std::string> receive(int timeout_ms = e2e::kDefaultTimeoutMs);
    std::optional<std::string> ask(std::string_view payload);
    // A monitor command ("qRcmd" with the command in hex) and its reply.
    std::optional<std::string> monitor(std::string_view command);
    void acks_off() { acks_ = false; }

 private:
    e2e::TcpClient tcp_;
    bool acks_ = true;
};

}  // namespace test_support

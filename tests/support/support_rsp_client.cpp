/*
 * Speaks the gdb remote protocol over one TCP connection. A payload is framed on its way out, and
 * a reply is read byte by byte, checked, acknowledged and decoded; ask() pairs the two steps and
 * monitor() builds on ask().
 */
#include "support_rsp_client.h"

#include <cstdio>

#include "rsp_framing.h"

namespace test_support {

bool RspClient::send(std::string_view payload)
{
    return tcp_.send(rsp::frame_packet(payload));
}

std::optional<std::string> RspClient::receive(int timeout_ms)
{
    std::string raw;
    for (;;) {
        auto some = tcp_.recv_exact(1, timeout_ms);
        if (!some)
            return std::nullopt;
        const char c = static_cast<char>((*some)[0]);
        if (raw.empty() && c != '$')
            continue;  // acknowledgements
        raw.push_back(c);
        // Two checksum digits follow '#', so a packet ends once '#' is third from the end; the
        // shortest is "$#00", four bytes.
        if (raw.size() >= 4 && raw[raw.size() - 3] == '#')
            break;
    }
    const std::string body = raw.substr(1, raw.size() - 4);
    // Checked before the acknowledgement, so a damaged packet gets none.
    if (rsp::checksum(body) != std::stoul(raw.substr(raw.size() - 2), nullptr, 16))
        return std::nullopt;
    if (acks_)
        tcp_.send("+");
    std::string payload;
    if (!rsp::decode_payload(body, payload))
        return std::nullopt;
    return payload;
}

std::optional<std::string> RspClient::ask(std::string_view payload)
{
    if (!send(payload))
        return std::nullopt;
    return receive();
}

std::optional<std::string> RspClient::monitor(std::string_view command)
{
    std::string hex;
    for (unsigned char ch : command) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", ch);
        hex += two;
    }
    return ask("qRcmd," + hex);
}

}  // namespace test_support

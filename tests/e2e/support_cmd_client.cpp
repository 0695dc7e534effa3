/*
 * Builds the binary requests of the command tests and runs the fixture that sends them. Each
 * builder starts from a zeroed buffer with the command in byte 0 and writes its fields at fixed
 * offsets, so bytes it doesn't set go out as zero. The fixture's start() has to come first,
 * because the other calls need its server's port or a connection to it. A reply that doesn't come
 * is returned as an empty value, not reported as a failure.
 */
#include "support_cmd_client.h"

#include <cstdio>

namespace e2e {

uint32_t probe_id_of(std::string_view serial)
{
    uint32_t h = 0;
    for (char c : serial) {
        // The casts make the result independent of whether plain char is signed: byte 0xFF adds
        // 0xFFFFFFFF, which modulo 2^32 takes 1 away.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

std::vector<uint8_t> device_info_request(uint8_t index, uint32_t size)
{
    std::vector<uint8_t> r = binary_request(kCmdGetDevInfo, 8);
    r[1] = index;
    put_u32(r, 4, size);
    return r;
}

std::vector<uint8_t> open_request(uint32_t probe_id, uint8_t access)
{
    std::vector<uint8_t> r = binary_request(kCmdOpenDev, 12);
    put_u32(r, 4, probe_id);
    r[8] = access;
    return r;
}

std::vector<uint8_t> u32_request(uint8_t command, uint32_t value)
{
    std::vector<uint8_t> r = binary_request(command, 8);
    put_u32(r, 4, value);
    return r;
}

std::vector<uint8_t> forward_request(uint32_t cookie_id, const std::array<uint8_t, 16> &block,
                                     int8_t kind, uint32_t buffer_size,
                                     const std::vector<uint8_t> &data)
{
    // The cookie id is at 4, the block at 8 to 23, the kind at 24 and the size at 28. The size is
    // sent as given, not derived from the data, so a test can make the two disagree.
    std::vector<uint8_t> r = binary_request(kCmdSendUsbCmd, 32);
    put_u32(r, 4, cookie_id);
    put_bytes(r, 8, std::vector<uint8_t>(block.begin(), block.end()));
    r[24] = static_cast<uint8_t>(kind);
    put_u32(r, 28, buffer_size);
    put_bytes(r, 32, data);
    return r;
}

std::array<uint8_t, 16> block_of(std::initializer_list<uint8_t> bytes)
{
    std::array<uint8_t, 16> b{};
    size_t i = 0;
    // Bytes beyond the sixteenth are dropped.
    for (uint8_t v : bytes)
        if (i < b.size())
            b[i++] = v;
    return b;
}

void CommandServerTest::start(const std::vector<emu::ProbeConfig> &configs,
                              const std::vector<std::string> &server_args)
{
    for (const emu::ProbeConfig &c : configs)
        probes.push_back(&bus.add_probe(c));
    server = std::make_unique<TestServer>(bus);
    ASSERT_TRUE(server->start(server_args)) << server->errors();
    ASSERT_TRUE(client.connect(server->port()));
}

void CommandServerTest::TearDown()
{
    client.close();
    // The server goes before the bus it runs on.
    server.reset();
}

std::unique_ptr<TcpClient> CommandServerTest::connect_client()
{
    auto c = std::make_unique<TcpClient>();
    EXPECT_TRUE(c->connect(server->port()));
    return c;
}

std::string CommandServerTest::ask(TcpClient &c, std::string_view request)
{
    return c.request_line(request).value_or(std::string());
}

std::vector<uint8_t> CommandServerTest::ask(TcpClient &c, const std::vector<uint8_t> &request,
                                            size_t reply_length)
{
    return c.request(request, reply_length).value_or(std::vector<uint8_t>());
}

uint32_t CommandServerTest::open_text(TcpClient &c, const emu::Probe &probe)
{
    char request[64];
    std::snprintf(request, sizeof(request), "open-device %x\n", probe_id_of(probe.serial_text()));
    const std::string reply = ask(c, request);
    unsigned cookie = 0;
    // A refusal or an empty reply doesn't match the leading "1 ", so both end up as 0.
    if (std::sscanf(reply.c_str(), "1 %u", &cookie) != 1)
        return 0;
    return cookie;
}

}  // namespace e2e

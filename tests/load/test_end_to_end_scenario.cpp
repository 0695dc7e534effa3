// One typical client road from start to Ctrl-C: the server's whole life in
// a few seconds. scripts/valgrind runs this scenario with the server under
// valgrind memcheck (ZOLVIX_TEST_SERVER_WRAPPER), where any memory error or
// definite or indirect leak changes the exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support_cmd_client.h"

namespace {

using namespace e2e;

constexpr char kSerial[] = "SCENARIOPROBE00000000001";

// Under valgrind the server starts and runs many times slower.
int bound_ms()
{
    return std::getenv("ZOLVIX_TEST_SERVER_WRAPPER") != nullptr ? 120000 : kDefaultTimeoutMs;
}

std::vector<uint8_t> read_memory(TcpClient &c, uint32_t cookie, uint32_t address, uint32_t count)
{
    // Addresses and counts go as hexadecimal text.
    char text[96];
    std::snprintf(text, sizeof text, "zolvix-tcp-read-mem %u %x 4 %x 0\n", cookie, address, count);
    auto line = c.request_line(text, bound_ms());
    if (!line || *line != "1 0 " + std::to_string(4 * count) + "\n")
        return {};
    return c.recv_exact(4 * count, bound_ms()).value_or(std::vector<uint8_t>{});
}

TEST(Scenario, TypicalClientRoadFromStartToInterrupt)
{
    emu::Bus bus;
    emu::Probe &probe = bus.add_probe(emu::v2_probe(kSerial));
    TestServer server(bus);
    ServerOptions options;
    options.start_timeout_ms = bound_ms();
    ASSERT_TRUE(server.start(options));
    const int t = bound_ms();

    TcpClient c;
    ASSERT_TRUE(c.connect(server.port(), t));
    auto version = c.request(binary_request(kCmdApiVersion), 16, t);
    ASSERT_TRUE(version);
    EXPECT_EQ(get_u32(*version, 0), kStatusOk);
    auto described = c.request(device_info_request(0, kDeviceInfoSize), 4 + kDeviceInfoSize, t);
    ASSERT_TRUE(described);
    EXPECT_EQ(get_u32(*described, 4), probe_id_of(kSerial));
    auto opened = c.request(open_request(probe_id_of(kSerial)), 8, t);
    ASSERT_TRUE(opened);
    ASSERT_EQ(get_u32(*opened, 0), kStatusOk);
    const uint32_t cookie = get_u32(*opened, 4);

    auto forwarded = c.request(forward_request(cookie, block_of({0xF1, 0x80}), 1, 6), 10, t);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(get_u32(*forwarded, 0), kStatusOk);
    EXPECT_EQ(
        c.request_line("zolvix-usb-init-mode " + std::to_string(cookie) + " 0 1\n", t).value_or(""),
        "1 0\n");

    // A write, then reads of it inline and through the gathered send.
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    char line[96];
    std::snprintf(line, sizeof line, "zolvix-tcp-write-mem %u 20000000 4 10 0\n", cookie);
    std::vector<uint8_t> write = to_bytes(line);
    write.insert(write.end(), data.begin(), data.end());
    ASSERT_TRUE(c.send(write));
    EXPECT_EQ(c.recv_line(t).value_or(""), "1 0\n");
    EXPECT_EQ(read_memory(c, cookie, 0x20000000, 16), data);
    const auto large = read_memory(c, cookie, 0x20000000, 2048);
    ASSERT_EQ(large.size(), 8192u);
    EXPECT_EQ(large, probe.read_memory(0x20000000, 8192));
    EXPECT_EQ(c.request_line("zolvix-tcp-read-reg " + std::to_string(cookie) + " 1 0\n", t)
                  .value_or("")
                  .substr(0, 4),
              "1 0 ");

    // A second client opens and leaves without closing; then a refresh and
    // the first client's close.
    {
        TcpClient other;
        ASSERT_TRUE(other.connect(server.port(), t));
        ASSERT_TRUE(other.request(open_request(probe_id_of(kSerial)), 8, t));
    }
    // Once the server no longer counts it, its close is on the probe's
    // worker, and the refresh waits for it: nothing is left running at the
    // interrupt below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(t);
    std::string clients;
    while ((clients = c.request_line("get-nb-tcp-client\n", t).value_or("")) != "1 1\n" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(clients, "1 1\n");
    auto refreshed = c.request(binary_request(kCmdRefresh), 4, t);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(get_u32(*refreshed, 0), kStatusOk);
    auto closed = c.request(u32_request(kCmdCloseDev, cookie), 4, t);
    ASSERT_TRUE(closed);
    EXPECT_EQ(get_u32(*closed, 0), kStatusOk);

    ASSERT_TRUE(server.signal(SIGINT));
    const auto status = server.wait_exit(t);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 2) << server.errors();
}

}  // namespace

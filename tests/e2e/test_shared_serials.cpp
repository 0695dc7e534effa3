// Probes that carry the same serial text: each is listed on its own, and a
// refresh never hands a client's open probe to its twin.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support_cmd_client.h"

namespace {

using namespace e2e;

const std::string kShared = "DUPLICATESERIAL000000001";
const std::string kUnique = "UNIQUESERIAL000000000001";
constexpr uint32_t kAddress = 0x20000000;

class SharedSerials : public CommandServerTest {
 protected:
    // Probe id of the probe at `position`, 0 when none.
    uint32_t id_at(uint8_t position)
    {
        const std::vector<uint8_t> reply =
            ask(client, device_info_request(position, kDeviceInfoSize), 4 + kDeviceInfoSize);
        return get_u32(reply, 0) == kStatusOk ? get_u32(reply, 4) : 0;
    }
    std::vector<uint32_t> ids()
    {
        std::vector<uint32_t> all;
        const uint32_t count = get_u32(ask(client, binary_request(kCmdGetNbDev), 4), 0);
        for (uint32_t i = 0; i < count; i++)
            all.push_back(id_at(static_cast<uint8_t>(i)));
        return all;
    }
    uint32_t read_word(TcpClient &c, uint32_t cookie)
    {
        char line[80];
        std::snprintf(line, sizeof line, "zolvix-tcp-read-mem %u %x 4 1 0\n", cookie, kAddress);
        EXPECT_EQ(ask(c, line), "1 0 4\n");
        return get_u32(c.recv_exact(4).value_or(std::vector<uint8_t>()), 0);
    }
};

TEST_F(SharedSerials, TwinsAreListedApartAndARefreshKeepsEachClientOnItsBoard)
{
    start({emu::v2_probe(kShared), emu::v2_probe(kShared), emu::v2_probe(kUnique)});
    probes[0]->write_memory_u32(kAddress, 0x11111111);
    probes[1]->write_memory_u32(kAddress, 0x22222222);

    const std::vector<uint32_t> before = ids();
    ASSERT_EQ(before.size(), 3u) << server->log();
    EXPECT_NE(before[0], before[1]);
    EXPECT_NE(before[0], probe_id_of(kShared));
    EXPECT_NE(before[1], probe_id_of(kShared));
    // A probe whose serial is its own keeps the serial's hash as its id.
    EXPECT_EQ(before[2], probe_id_of(kUnique));
    EXPECT_NE(server->log().find("probes share the serial " + kShared), std::string::npos)
        << server->log();

    // Each client opens one twin and puts it in debug mode.
    auto other = connect_client();
    const std::vector<uint8_t> first = ask(client, open_request(before[0]), 8);
    const std::vector<uint8_t> second = ask(*other, open_request(before[1]), 8);
    ASSERT_EQ(get_u32(first, 0), kStatusOk);
    ASSERT_EQ(get_u32(second, 0), kStatusOk);
    const uint32_t cookie_a = get_u32(first, 4);
    const uint32_t cookie_b = get_u32(second, 4);
    char line[64];
    std::snprintf(line, sizeof line, "zolvix-usb-init-mode %u 0 1\n", cookie_a);
    ASSERT_EQ(ask(client, line), "1 0\n");
    std::snprintf(line, sizeof line, "zolvix-usb-init-mode %u 0 1\n", cookie_b);
    ASSERT_EQ(ask(*other, line), "1 0\n");
    EXPECT_EQ(read_word(client, cookie_a), 0x11111111u);
    EXPECT_EQ(read_word(*other, cookie_b), 0x22222222u);

    // Any client's refresh, twice: ids stay, and each client stays on its board.
    for (int round = 0; round < 2; round++) {
        auto third = connect_client();
        ASSERT_EQ(get_u32(ask(*third, binary_request(kCmdRefresh), 4), 0), kStatusOk);
        EXPECT_EQ(ids(), before) << "round " << round;
        EXPECT_EQ(read_word(client, cookie_a), 0x11111111u) << "round " << round;
        EXPECT_EQ(read_word(*other, cookie_b), 0x22222222u) << "round " << round;
    }
}

// When one twin leaves, the other keeps its id and its client while it stays
// on its port; the one that left is no longer listed.
TEST_F(SharedSerials, ATwinThatLeavesTakesNothingOfTheOther)
{
    start({emu::v2_probe(kShared), emu::v2_probe(kShared)});
    probes[1]->write_memory_u32(kAddress, 0x22222222);
    const std::vector<uint32_t> before = ids();
    ASSERT_EQ(before.size(), 2u);
    const std::vector<uint8_t> opened = ask(client, open_request(before[1]), 8);
    ASSERT_EQ(get_u32(opened, 0), kStatusOk);
    const uint32_t cookie = get_u32(opened, 4);
    char line[64];
    std::snprintf(line, sizeof line, "zolvix-usb-init-mode %u 0 1\n", cookie);
    ASSERT_EQ(ask(line), "1 0\n");

    bus.unplug(*probes[0]);
    ASSERT_EQ(get_u32(ask(client, binary_request(kCmdRefresh), 4), 0), kStatusOk);
    EXPECT_EQ(ids(), std::vector<uint32_t>{before[1]});
    EXPECT_EQ(read_word(client, cookie), 0x22222222u);
}

}  // namespace

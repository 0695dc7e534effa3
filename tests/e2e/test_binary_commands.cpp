// Binary commands over TCP: the road of a typical client through listing,
// opening, forwarding and closing, the refresh, and requests too large for
// the server's buffer.

#include <algorithm>
#include <string>
#include <vector>

#include "hw/probe_commands.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;

const std::string kSerialA = "BINARYPROBE-A-0123456789";
const std::string kSerialB = "BINARYPROBE-B-0123456789";

// In the usual start the listening socket has key 1, so the clients have
// keys 2, 3, ... in the order they connect.
constexpr uint32_t kFirstClientKey = 2;

class BinaryCommands : public CommandServerTest {};

TEST_F(BinaryCommands, ListDescribeOpenForwardAndClose)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    const uint32_t id = probe_id_of(kSerialA);

    const auto count = ask(client, binary_request(kCmdGetNbDev), 4);
    ASSERT_EQ(count.size(), 4u);
    EXPECT_EQ(get_u32(count, 0), 1u);

    // The 41-byte record, then shorter and longer views of it.
    const auto info = ask(client, device_info_request(0, kDeviceInfoSize), 4 + kDeviceInfoSize);
    ASSERT_EQ(info.size(), 4 + kDeviceInfoSize);
    EXPECT_EQ(get_u32(info, 0), kStatusOk);
    const std::vector<uint8_t> record = slice(info, 4, kDeviceInfoSize);
    EXPECT_EQ(get_u32(record, 0), id);
    EXPECT_EQ(to_text(slice(record, 4, 24)), kSerialA);
    EXPECT_EQ(slice(record, 28, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(get_u16(record, 36), emu::kVendorId);
    EXPECT_EQ(get_u16(record, 38), emu::kPid3748);
    EXPECT_EQ(record[40], 0);
    for (uint32_t size : {0u, 8u, 64u}) {
        SCOPED_TRACE(size);
        const auto reply = ask(client, device_info_request(0, size), size + 4);
        ASSERT_EQ(reply.size(), size + 4);
        EXPECT_EQ(get_u32(reply, 0), size > kDeviceInfoSize ? kStatusInfoTooLarge : kStatusOk);
        std::vector<uint8_t> expected = slice(record, 0, size);
        expected.resize(size, 0);
        EXPECT_EQ(slice(reply, 4, size), expected);
    }
    const auto missing = ask(client, device_info_request(1, 8), 12);
    ASSERT_EQ(missing.size(), 12u);
    EXPECT_EQ(get_u32(missing, 0), kStatusNoDevice);
    EXPECT_EQ(slice(missing, 4, 8), std::vector<uint8_t>(8, 0));

    // Two clients open the same probe; the access byte changes nothing.
    auto other = connect_client();
    const auto opened = ask(client, open_request(id, 0), 8);
    const auto opened_other = ask(*other, open_request(id, 1), 8);
    ASSERT_EQ(opened.size(), 8u);
    ASSERT_EQ(opened_other.size(), 8u);
    EXPECT_EQ(get_u32(opened, 0), kStatusOk);
    EXPECT_EQ(get_u32(opened_other, 0), kStatusOk);
    const uint32_t cookie = get_u32(opened, 4);
    const uint32_t cookie_other = get_u32(opened_other, 4);
    EXPECT_EQ(cookie, 256u);
    EXPECT_EQ(cookie_other, 257u);
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_EQ(get_u32(ask(client, u32_request(kCmdNbOfDevClients, id), 4), 0), 2u);

    // READ: the current-mode block with junk where the key goes.
    probe.clear_log();
    const auto mode_block =
        block_of({0xF5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
    const auto mode = ask(client, forward_request(cookie, mode_block, 1, 2), 6);
    ASSERT_EQ(mode.size(), 6u);
    EXPECT_EQ(get_u32(mode, 0), kStatusOk);
    EXPECT_EQ(mode[4], emu::kModeMass);
    const auto mode_other = ask(*other, forward_request(cookie_other, mode_block, 1, 2), 6);
    EXPECT_EQ(get_u32(mode_other, 0), kStatusOk);
    auto log = probe.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].id(), emu::cmd(CMD_GET_CURRENT_MODE));
    EXPECT_EQ(log[0].key(), kFirstClientKey);
    EXPECT_EQ(log[1].key(), kFirstClientKey + 1);

    // WRITE: an 8-bit memory write with its data phase.
    const std::vector<uint8_t> data = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    const auto write_block = block_of({0xF2, 0x0D, 0x00, 0x01, 0x00, 0x20, 8, 0});
    const auto written = ask(client, forward_request(cookie, write_block, 0, 8, data), 4);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(get_u32(written, 0), kStatusOk);
    EXPECT_EQ(probe.read_memory(0x20000100, data.size()), data);
    log = probe.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].out_data, data);
    EXPECT_EQ(log[2].key(), kFirstClientKey);

    // READ_EP3: start the trace by a forwarded command, then read the trace
    // endpoint without sending any block.
    const auto trace_start = block_of({0xF2, 0x40, 0x00, 0x04, 0x80, 0x84, 0x1E, 0x00});
    const auto started = ask(client, forward_request(cookie, trace_start, 1, 2), 6);
    EXPECT_EQ(get_u32(started, 0), kStatusOk);
    EXPECT_EQ(started.at(4), emu::kStatusOk);
    ASSERT_TRUE(probe.state().trace_enabled);
    const std::vector<uint8_t> trace = {1, 2, 3, 4, 5};
    probe.push_trace(trace);
    const size_t blocks_before = probe.log().size();
    const auto traced = ask(client, forward_request(cookie, block_of({}), 3, 5), 9);
    ASSERT_EQ(traced.size(), 9u);
    EXPECT_EQ(get_u32(traced, 0), kStatusOk);
    EXPECT_EQ(slice(traced, 4, 5), trace);
    EXPECT_EQ(probe.log().size(), blocks_before);

    // The first close leaves the probe open; the last one releases it.
    EXPECT_EQ(get_u32(ask(client, u32_request(kCmdCloseDev, cookie), 4), 0), kStatusOk);
    EXPECT_EQ(get_u32(ask(client, u32_request(kCmdNbOfDevClients, id), 4), 0), 1u);
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_EQ(get_u32(ask(*other, u32_request(kCmdCloseDev, cookie_other), 4), 0), kStatusOk);
    EXPECT_EQ(get_u32(ask(client, u32_request(kCmdNbOfDevClients, id), 4), 0), 0u);
    EXPECT_FALSE(probe.state().claimed);
}

TEST_F(BinaryCommands, RefreshFollowsProbesAddedAndRemoved)
{
    start({emu::v2_probe(kSerialA)});
    const auto opened = ask(client, open_request(probe_id_of(kSerialA)), 8);
    ASSERT_EQ(get_u32(opened, 0), kStatusOk);
    const uint32_t cookie = get_u32(opened, 4);

    bus.add_probe(emu::v2_probe(kSerialB));
    EXPECT_EQ(get_u32(ask(client, binary_request(kCmdRefresh, 1), 4), 0), kStatusOk);
    EXPECT_EQ(get_u32(ask(client, binary_request(kCmdGetNbDev), 4), 0), 2u);
    EXPECT_EQ(get_u32(ask(client, device_info_request(1, 4), 8), 4), probe_id_of(kSerialB));

    bus.unplug(*probes[0]);
    EXPECT_EQ(get_u32(ask(client, binary_request(kCmdRefresh, 1), 4), 0), kStatusOk);
    EXPECT_EQ(get_u32(ask(client, binary_request(kCmdGetNbDev), 4), 0), 1u);
    EXPECT_EQ(get_u32(ask(client, device_info_request(0, 4), 8), 4), probe_id_of(kSerialB));

    // The cookie id outlived its probe.
    const auto forwarded = ask(client, forward_request(cookie, block_of({0xF5}), 1, 2), 6);
    ASSERT_EQ(forwarded.size(), 6u);
    EXPECT_EQ(get_u32(forwarded, 0), kStatusFail);
}

TEST_F(BinaryCommands, OversizedRequestsAreRefusedWithoutProbeTraffic)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    const uint32_t cookie = get_u32(ask(client, open_request(probe_id_of(kSerialA)), 8), 4);
    ASSERT_NE(cookie, 0u);
    probe.clear_log();

    struct Case {
        const char *what;
        std::vector<uint8_t> request;
    };
    const Case cases[] = {
        {"record larger than the buffer", device_info_request(0, 32765)},
        {"read larger than the buffer", forward_request(cookie, block_of({0xF5}), 1, 32765)},
        {"trace read larger than the buffer", forward_request(cookie, block_of({}), 3, 0x10000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = ask(client, c.request, 4);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(get_u32(reply, 0), kStatusFail);
    }
    EXPECT_TRUE(probe.log().empty());

    // The connection is still in step. The largest read that fits goes to
    // the probe and is answered in full (the probe sends 2 bytes only, so
    // the transfer itself fails); a block of an unknown kind is forwarded as
    // a write and answered with its status.
    const auto largest = ask(client, forward_request(cookie, block_of({0xF5}), 1, 32764), 32768);
    ASSERT_EQ(largest.size(), 32768u);
    EXPECT_EQ(get_u32(largest, 0), kStatusFail);
    const auto other_kind = ask(client, forward_request(cookie, block_of({0xF5}), 2, 0), 4);
    ASSERT_EQ(other_kind.size(), 4u);
    EXPECT_EQ(get_u32(other_kind, 0), kStatusOk);
    EXPECT_EQ(probe.log().size(), 2u);
}

}  // namespace

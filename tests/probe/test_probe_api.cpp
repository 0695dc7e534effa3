// Probe access operations (open with sharing, close, clock speed, forwarded
// commands) against emulated probes through the real libusb.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "emu_probe.h"
#include "hw/probe_commands.h"
#include "libusb1_common.h"
#include "sock_info.h"
#include "support_usb_fixture.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_usb.h"

namespace {

using usbtest::Block;
using usbtest::BlockBuilder;

// Failure code of zolvix_send_command as its unsigned return type shows it: -4 becomes 0xFFFFFFFC.
constexpr uint32_t kFail = static_cast<uint32_t>(-4);

// Matches the registry key as long as the probe's serial is unique on the bus, which holds here
// because each started bus carries one probe.
uint32_t key_of(const std::string &serial)
{
    return jenkins_one_at_a_time_hash(reinterpret_cast<const uint8_t *>(serial.data()),
                                      serial.size());
}

// One probe and two clients. After start() the probe is registered but closed, and open() adds
// associations for either client.
class ProbeApi : public ::testing::Test {
 protected:
    void SetUp() override
    {
        for (unsigned key = 1; key <= 2; key++) {
            // Associations keep a pointer to the socket record. Allocating each record separately
            // keeps its address fixed when the vector grows.
            socks.push_back(std::make_unique<_sock_info>());
            socks.back()->key = key;
        }
    }
    // Also called by tests between the cases of a loop, so it must leave the fixture ready for a
    // new bus. Associations go first, while the context their handles need still exists, then the
    // context, then the bus.
    void TearDown() override
    {
        list_for_each_safe(pos, n, &assoc_list)
            close_connection(list_entry(pos, zolvix_assoc, list)->key);
        if (started)
            zolvix_libusb_exit();
        // Cleared so that a second call, as after a test that already called this by hand, does
        // not end the context twice.
        started = false;
        bus.reset();
    }

    // Adds the probe, creates the context and enumerates.
    emu::Probe &start(const emu::ProbeConfig &config = {})
    {
        // The probe has to be on the bus before the enumeration, which does not pick up later
        // arrivals.
        emu::Probe &p = bus->add_probe(config);
        EXPECT_EQ(zolvix_libusb_init(), 0);
        started = true;
        EXPECT_EQ(zolvix_init(), 1);
        // Borrowed from the registry, so it is good only until the context ends or a refresh
        // removes the probe.
        usb = get_zolvix_by_name(key_of(p.serial_text()));
        EXPECT_NE(usb, nullptr);
        return p;
    }

    // The argument is an index: client 0 is the socket with key 1, client 1 the one with key 2.
    // start() must have run first.
    zolvix_assoc *open(int client = 0) { return zolvix_open_device(usb->key, socks[client].get()); }

    std::unique_ptr<emu::Bus> bus = std::make_unique<emu::Bus>();
    std::vector<std::unique_ptr<_sock_info>> socks;
    zolvix_usb *usb = nullptr;
    bool started = false;
};

TEST_F(ProbeApi, OpenIsSharedAndTheLastCloseReleasesTheProbe)
{
    emu::Probe &probe = start();
    zolvix_assoc *first = open(0);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first->key, ZOLVIX_FIRST_COOKIE_ID);
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_NE(usb->dev->fd, nullptr);
    ASSERT_FALSE(probe.log().empty());
    // The first open talks to the probe, and its first command is the version read, which the
    // shared opens below must not repeat.
    EXPECT_EQ(probe.log()[0].cmd, Block(BlockBuilder{0xF1})) << "opened for use: version read";

    probe.clear_log();
    zolvix_assoc *second = open(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->key, first->key + 1);
    EXPECT_EQ(second->sock_info, socks[1].get());
    EXPECT_TRUE(probe.log().empty()) << "a shared open sends nothing to the probe";
    zolvix_assoc *again = open(1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->key, first->key + 2) << "the same client opening twice holds two ids";
    // Associations are counted, not distinct clients: two clients hold three here.
    EXPECT_EQ(get_nb_client_for_usb(usb->key), 3);

    close_connection(first->key);
    close_connection(second->key);
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_NE(usb->dev->fd, nullptr);
    // Copied first, because the association cannot be read once it is closed.
    const uint32_t last = again->key;
    close_connection(last);
    EXPECT_FALSE(probe.state().claimed);
    EXPECT_EQ(usb->dev->fd, nullptr);
    EXPECT_FALSE(usb->opened);

    // Opened again from scratch by the next client.
    probe.clear_log();
    zolvix_assoc *later = open(0);
    ASSERT_NE(later, nullptr);
    // Ids keep rising after the last close, so a client still holding an old id cannot reach a
    // newer association.
    EXPECT_GT(later->key, last);
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_FALSE(probe.log().empty());
}

// The three cases fail at successive stages: no entry for the key, an entry whose device is gone,
// and a device that opens but does not answer. Whatever was set up by then has to be undone.
TEST_F(ProbeApi, FailedOpenLeavesNoAssociation)
{
    struct Case {
        const char *what;
        bool unknown_key;
        bool unplug;
        bool stall_version;
    };
    const Case cases[] = {
        {"unknown probe id", true, false, false},
        {"probe gone since the enumeration", false, true, false},
        {"probe does not answer the version query", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh bus and context, since an unplugged or stalled probe would spoil
        // the next one.
        TearDown();
        bus = std::make_unique<emu::Bus>();
        emu::Probe &probe = start();
        // Without a refresh the registry still lists the probe, so the failure comes from opening
        // the device and not from the key lookup.
        if (c.unplug)
            bus->unplug(probe);
        if (c.stall_version)
            probe.inject_stall(emu::cmd(CMD_GET_VERSION));
        // Only one probe is registered, so its key plus one matches no entry.
        const uint32_t key = c.unknown_key ? usb->key + 1 : usb->key;
        EXPECT_EQ(zolvix_open_device(key, socks[0].get()), nullptr);
        EXPECT_TRUE(list_empty(&assoc_list));
        EXPECT_EQ(get_connection_by_sock(socks[0].get()), nullptr);
        // In the stalled case the handle was open and the interface claimed before the query
        // failed; both must be given back.
        EXPECT_EQ(usb->dev->fd, nullptr);
        EXPECT_FALSE(probe.state().claimed);
    }
}

TEST_F(ProbeApi, CloseLeavesTheModeFirst)
{
    emu::Probe &probe = start();
    zolvix_assoc *first = open(0);
    zolvix_assoc *second = open(1);
    ASSERT_TRUE(first && second);
    // Both keys are copied because they are used again after their associations are closed.
    const uint32_t first_key = first->key;
    const uint32_t second_key = second->key;

    // Also while another client still holds the probe.
    probe.set_mode(emu::kModeDebug);
    probe.clear_log();
    EXPECT_EQ(zolvix_close(first_key), 0);
    EXPECT_EQ(probe.state().mode, emu::kModeMass);
    const auto leave = probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_EXIT));
    ASSERT_EQ(leave.size(), 1u);
    // The exit command carries the id of the association being closed, not that of the client that
    // stays.
    EXPECT_EQ(leave[0].key(), first_key);
    EXPECT_EQ(get_connection_by_name(first_key), nullptr);
    EXPECT_TRUE(probe.state().claimed);

    // The plain close (binary command 4) sends nothing.
    probe.set_mode(emu::kModeDebug);
    probe.clear_log();
    EXPECT_EQ(close_connection(second_key), 0);
    EXPECT_TRUE(probe.log().empty());
    EXPECT_EQ(probe.state().mode, emu::kModeDebug);
    // This was the last client, so the probe is released even though it stays in debug mode.
    EXPECT_FALSE(probe.state().claimed);

    usbtest::LogCapture log;
    // Closing an id that no longer exists still returns 0; only the log tells.
    EXPECT_EQ(zolvix_close(second_key), 0);
    EXPECT_TRUE(log.contains("assoc null"));
}

// Checks direction and data phase for each request kind, always with the probe's own log as the
// witness that the 16-byte block was not altered.
TEST_F(ProbeApi, SendCommandKinds)
{
    emu::Probe &probe = start();
    zolvix_assoc *assoc = open(0);
    ASSERT_NE(assoc, nullptr);
    const uint32_t cookie = assoc->key;
    const uint32_t socket_key = 0x01020304;  // written by the caller at 12..15

    struct Case {
        const char *what;
        uint32_t kind;
        Block cmd;
        std::vector<uint8_t> data;  // data phase out, or the expected reply
        bool reads;
    };
    const Case cases[] = {
        {"read with size 0", REQUEST_READ, BlockBuilder{0xF5}.key(socket_key), {}, true},
        {"read", REQUEST_READ, BlockBuilder{0xF5}.key(socket_key), {emu::kModeMass, 0}, true},
        {"write",
         REQUEST_WRITE,
         BlockBuilder{0xF2, 0x0D}.u32(2, 0x20000000).u16(6, 4).key(socket_key),
         {0xDE, 0xAD, 0xBE, 0xEF},
         false},
        {"kind 2 is a write",
         2,
         BlockBuilder{0xF2, 0x0D}.u32(2, 0x20000010).u16(6, 3).key(socket_key),
         {0x11, 0x22, 0x33},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        probe.clear_log();
        // Read buffers start as 0xAA, so a match with the expected reply shows that the bytes
        // really arrived. With size 0 the buffer is empty, yet the command must still go out.
        std::vector<uint8_t> buffer = c.reads ? std::vector<uint8_t>(c.data.size(), 0xAA) : c.data;
        const device_request_2 request{c.kind, static_cast<uint32_t>(buffer.size())};
        EXPECT_EQ(zolvix_send_command(cookie, request, c.cmd.data(), buffer.data()), 0u);
        const auto log = probe.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].cmd, c.cmd) << "the block goes out as given";
        EXPECT_EQ(log[0].endpoint, probe.out_endpoint());
        if (c.reads) {
            EXPECT_EQ(buffer, c.data);
            EXPECT_TRUE(log[0].out_data.empty());
        } else {
            EXPECT_EQ(log[0].out_data, c.data);
            EXPECT_TRUE(log[0].in_data.empty());
            // Reads back from the address in the block that was sent. For the third write case
            // that is 3 bytes at 0x20000010, 16 past the earlier write, so neither disturbs the
            // other.
            EXPECT_EQ(probe.read_memory(log[0].u32_at(2), c.data.size()), c.data);
        }
    }

    // Trace read: nothing is sent, the bytes come from the trace endpoint.
    std::vector<uint8_t> status(2);
    // The trace is started with an ordinary read whose reply is the 2-byte status; clearing the
    // log afterwards hides this exchange from the check below.
    const Block start_trace = BlockBuilder{0xF2, 0x40}.u16(2, 1024).u32(4, 2000000);
    ASSERT_EQ(zolvix_send_command(cookie, {REQUEST_READ, 2}, start_trace.data(), status.data()),
              0u);
    probe.push_trace({1, 2, 3, 4, 5});
    probe.clear_log();
    std::vector<uint8_t> trace(5);
    // The command pointer may be null because this kind has no command phase.
    EXPECT_EQ(zolvix_send_command(cookie, {REQUEST_READ_EP3, 5}, nullptr, trace.data()), 0u);
    EXPECT_EQ(trace, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(probe.log().empty());
    // The entry records the endpoint of the transfer, which shows that the bytes did not come from
    // the reply endpoint.
    EXPECT_EQ(usb->dev->direction, probe.trace_endpoint());
}

TEST_F(ProbeApi, SendCommandFailures)
{
    emu::Probe &probe = start();
    zolvix_assoc *assoc = open(0);
    ASSERT_NE(assoc, nullptr);
    const uint32_t cookie = assoc->key;
    const Block mode = BlockBuilder{0xF5};
    std::vector<uint8_t> buffer(8);
    {
        // A reply shorter than the size asked for.
        usbtest::LogCapture log;
        // The mode reply has 2 bytes and 8 are asked for. The transfer itself succeeds, but 2 is
        // not 8, so the command counts as failed.
        EXPECT_EQ(zolvix_send_command(cookie, {REQUEST_READ, 8}, mode.data(), buffer.data()),
                  kFail);
    }
    {
        usbtest::LogCapture log;
        // One association is open, so the next id belongs to nobody.
        EXPECT_EQ(zolvix_send_command(cookie + 1, {REQUEST_READ, 2}, mode.data(), buffer.data()),
                  kFail);
        EXPECT_TRUE(log.contains("assoc null"));
    }

    bus->unplug(probe);
    // The refresh turns the association invalid but keeps it listed, so this failure takes another
    // path than an unknown id and logs another message.
    ASSERT_EQ(zolvix_refresh(), 0);
    usbtest::LogCapture log;
    EXPECT_EQ(zolvix_send_command(cookie, {REQUEST_READ, 2}, mode.data(), buffer.data()), kFail);
    char line[80];
    snprintf(line, sizeof line, "invalid psock_info->key by a device left : %x", cookie);
    EXPECT_TRUE(log.contains(line));
    EXPECT_EQ(get_connection_by_name(cookie), assoc) << "kept until the client closes it";
    EXPECT_EQ(zolvix_close(cookie), 0);
    EXPECT_EQ(get_connection_by_name(cookie), nullptr);
}

// The whole command sequence is compared, so an extra command or a changed order fails as well.
TEST_F(ProbeApi, SpeedFollowsTheProbeGeneration)
{
    struct Case {
        const char *what;
        emu::ProbeConfig config;
        std::vector<uint16_t> commands;
    };
    const Case cases[] = {
        {"V2: clock divisor",
         emu::v2_probe("SPEEDV2-0000000000000000"),
         {emu::cmd(CMD_DEBUG, DEBUG_SWD_SET_FREQ)}},
        {"V3: frequency list, then the frequency",
         emu::v3_probe("SPEEDV3-0000000000000000"),
         {emu::cmd(CMD_DEBUG, DEBUG_GET_COM_FREQ), emu::cmd(CMD_DEBUG, DEBUG_SET_COM_FREQ)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        bus = std::make_unique<emu::Bus>();
        emu::Probe &probe = start(c.config);
        zolvix_assoc *assoc = open(0);
        ASSERT_NE(assoc, nullptr);
        // Drops the traffic of the open, so that only the speed commands are compared.
        probe.clear_log();
        zolvix_speed(assoc, 1000, false, assoc->key);
        std::vector<uint16_t> sent;
        for (const emu::Exchange &x : probe.log())
            sent.push_back(x.id());
        EXPECT_EQ(sent, c.commands);
    }

    // An association whose probe has left sends nothing.
    zolvix_assoc orphan{};
    orphan.key = 1;
    EXPECT_EQ(zolvix_speed(&orphan, 1000, false, 1), 0);
}

}  // namespace

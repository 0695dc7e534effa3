// The server enumerates the probes of the bus at start-up, leaves them
// closed, and lists them to clients by position with their keys.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu_probe.h"
#include "support_server.h"

namespace {

// The index is signed so that a caller can ask for -1, which travels as byte 0xFF. The size at
// offset 4 tells the server how many record bytes are wanted.
std::vector<uint8_t> device_info_request(int8_t index, uint32_t size)
{
    std::vector<uint8_t> request = e2e::binary_request(2, 8);
    request[1] = static_cast<uint8_t>(index);
    e2e::put_u32(request, 4, size);
    return request;
}

TEST(StartupEnumeration, ProbesAreListedAndLeftClosed)
{
    emu::Bus bus;
    // This serial is twelve raw bytes, not text. The server is expected to list it as two
    // hexadecimal digits per byte, so 0x30, 0xFF, 0x6B becomes "30FF6B" and the whole serial 24
    // characters.
    emu::ProbeConfig binary_serial;
    binary_serial.pid = emu::kPid374B;
    binary_serial.serial_descriptor = emu::serial_descriptor_26(
        {0x30, 0xFF, 0x6B, 0x06, 0x4B, 0x56, 0x51, 0x56, 0x28, 0x50, 0x16, 0x87});
    emu::Probe &first = bus.add_probe(binary_serial);
    // Same vendor id as the probes but another product: it must not be counted, which is why the
    // count below is 2 and not 3.
    bus.add_foreign_device(emu::kVendorId, 0x3750);
    emu::Probe &second = bus.add_probe(emu::v3_probe("TEXTSERIAL-0123456789ABC"));

    e2e::TestServer server(bus);
    ASSERT_TRUE(server.start());
    e2e::TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));

    auto count = client.request(e2e::binary_request(1), 4);
    ASSERT_TRUE(count);
    EXPECT_EQ(e2e::get_u32(*count, 0), 2u);

    // Keys: one-at-a-time hash of the serial texts.
    struct Expected {
        std::string serial;
        uint16_t pid;
        uint32_t key;
    };
    const Expected expected[] = {{"30FF6B064B56515628501687", emu::kPid374B, 0x2b7d2233},
                                 {"TEXTSERIAL-0123456789ABC", emu::kPid374E, 0xc239ba1b}};
    // Positions follow the bus walk; each record is found by its key.
    std::vector<std::vector<uint8_t>> records;
    // Each reply is a 4-byte status followed by the 41-byte record; only the record is kept, so
    // the offsets used below start at its key.
    for (int8_t index = 0; index < 2; index++) {
        auto reply = client.request(device_info_request(index, 41), 4 + 41);
        ASSERT_TRUE(reply);
        EXPECT_EQ(e2e::get_u32(*reply, 0), 1u) << static_cast<int>(index);
        records.push_back(e2e::slice(*reply, 4, 41));
    }
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.serial);
        const std::vector<uint8_t> *record = nullptr;
        // The pointer into records stays valid because nothing is added to the vector after the
        // loop above.
        for (const auto &r : records)
            if (e2e::get_u32(r, 0) == e.key)
                record = &r;
        ASSERT_NE(record, nullptr);
        // The text field is 32 bytes wide and the serials are 24 characters, so comparing with a
        // zeroed buffer also checks the 8 padding bytes.
        std::vector<uint8_t> text(32, 0);
        std::memcpy(text.data(), e.serial.data(), 24);
        EXPECT_EQ(e2e::slice(*record, 4, 32), text);
        EXPECT_EQ(e2e::get_u16(*record, 36), emu::kVendorId);
        EXPECT_EQ(e2e::get_u16(*record, 38), e.pid);
        EXPECT_EQ((*record)[40], 0);
    }
    // With two probes the valid positions are 0 and 1: 2 is the first one past the end, and -1
    // checks that a negative index is refused too.
    for (int8_t index : {int8_t{2}, int8_t{-1}}) {
        auto reply = client.request(device_info_request(index, 41), 4 + 41);
        ASSERT_TRUE(reply);
        EXPECT_EQ(e2e::get_u32(*reply, 0), 0x1003u) << static_cast<int>(index);
    }

    // Enumerated, then closed: no probe command, no interface claimed.
    for (emu::Probe *probe : {&first, &second}) {
        // This has to come before the open request below, which claims the second probe.
        EXPECT_FALSE(probe->state().claimed);
        EXPECT_TRUE(probe->log().empty());
    }

    // The key of the record opens the probe; the first association of the
    // run has cookie id 256.
    std::vector<uint8_t> open = e2e::binary_request(3, 12);
    // expected[1] describes the probe added as second, so that one must become claimed while first
    // stays untouched.
    e2e::put_u32(open, 4, expected[1].key);
    auto opened = client.request(open, 8);
    ASSERT_TRUE(opened);
    EXPECT_EQ(e2e::get_u32(*opened, 0), 1u);
    EXPECT_EQ(e2e::get_u32(*opened, 4), 256u);
    EXPECT_TRUE(second.state().claimed);
    EXPECT_FALSE(first.state().claimed);
}

// The server answers the count from its last enumeration: a probe added to the running bus changes
// nothing until a client sends the refresh command.
TEST(StartupEnumeration, ProbePluggedLaterWaitsForARefresh)
{
    emu::Bus bus;
    bus.add_probe(emu::v2_probe("FIRST-PROBE-000000000000"));
    e2e::TestServer server(bus);
    ASSERT_TRUE(server.start());
    e2e::TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));

    // The server answers only once its start-up enumeration is over.
    auto count = client.request(e2e::binary_request(1), 4);
    ASSERT_TRUE(count);
    ASSERT_EQ(e2e::get_u32(*count, 0), 1u);

    emu::Probe &later = bus.add_probe(emu::v2_probe("LATER-PROBE-000000000000"));
    // The same request as before the plug-in; an answer of 2 here would mean that the server had
    // looked at the bus without being asked.
    count = client.request(e2e::binary_request(1), 4);
    ASSERT_TRUE(count);
    EXPECT_EQ(e2e::get_u32(*count, 0), 1u) << "unknown until a refresh";

    // Command 0 is the refresh. Its 1 is a status, not a count; the count is asked for again
    // afterwards and has grown to 2.
    auto refreshed = client.request(e2e::binary_request(0), 4);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(e2e::get_u32(*refreshed, 0), 1u);
    count = client.request(e2e::binary_request(1), 4);
    ASSERT_TRUE(count);
    EXPECT_EQ(e2e::get_u32(*count, 0), 2u);
    // The new probe is expected at position 1, behind the one already listed. Offset 4 skips the
    // status and lands on the key.
    auto info = client.request(device_info_request(1, 41), 4 + 41);
    ASSERT_TRUE(info);
    EXPECT_EQ(e2e::get_u32(*info, 4), 0xf2335d0fu);  // key of LATER-PROBE-000000000000
    // A refresh, like the enumeration at start-up, must leave the probe it found unclaimed.
    EXPECT_FALSE(later.state().claimed);
}

}  // namespace

// Probe open and close, version queries, target voltage, core id, LED.
#include <cstring>
#include <string>

#include "hw/probe_commands.h"
#include "support_usb_fixture.h"

using namespace usbtest;

namespace {

// These tests check what opening a probe learns from its version reply, how a failed open is
// undone, and the voltage, core id and LED commands. Each row of this table pairs an emulated
// probe with the version command it should receive and the values that should end up in the
// handle. Tests that need several firmware versions take the fixture down and attach a new probe
// for each case, while the voltage cases reuse one open handle and only clear its log.
struct OpenCase {
    const char *what;
    emu::ProbeConfig config;
    Block version_block;
    size_t reply;
    int zolvix, jtag, vesk;
    zolvix_jtag_api_version api;
    const char *name;
    uint32_t tx_ep;
    uint8_t trace_ep;
    uint16_t pid;  // as reported by the probe
};

// Changes only the product id the probe reports; the id under which it is found stays as it was.
// The configuration is taken by value, so the caller's copy is unchanged.
emu::ProbeConfig with_reported_pid(emu::ProbeConfig c, uint16_t pid)
{
    c.reported_pid = pid;
    return c;
}

// The debug firmware number goes through v2_config, and the other two version numbers are set on
// the result.
emu::ProbeConfig v2_firmware(uint16_t pid, uint8_t zolvix, uint8_t jtag, uint8_t vesk)
{
    emu::ProbeConfig c = v2_config(pid, jtag);
    c.fw_zolvix = zolvix;
    c.fw_vesk = vesk;
    return c;
}

}  // namespace

class UsbOpen : public ProbeFixture {};

// Opening sends the version query of the probe's generation and learns the
// firmware, the endpoints and the name.
TEST_F(UsbOpen, OpenQueriesTheVersionOfTheProbeGeneration)
{
    // The F1 reply packs the three numbers into its first two bytes as 4, 6 and 6 bits, high bits
    // first. 0x2645 is 0010 011001 000101 in binary, which gives 2, 25 and 5.
    const OpenCase cases[] = {
        // F1 reply beginning 0x26 0x45: generation 2, jtag 25, vesk 5.
        {"V2", v2_firmware(emu::kPid3748, 2, 25, 5), BlockBuilder{0xF1}, 6, 2, 25, 5,
         ZOLVIX_JTAG_API_V2, "2", 0x02, 0x83, emu::kPid3748},
        {"V2.1", v2_firmware(emu::kPid374B, 2, 37, 26), BlockBuilder{0xF1}, 6, 2, 37, 26,
         ZOLVIX_JTAG_API_V2, "2.1", 0x01, 0x82, emu::kPid374B},
        {"unnamed", v2_firmware(emu::kPid374D, 1, 13, 0), BlockBuilder{0xF1}, 6, 1, 13, 0,
         ZOLVIX_JTAG_API_V2, "", 0x02, 0x83, emu::kPid374D},
        {"V3", emu::v3_probe("EMUPROBE0000000000000001"), BlockBuilder{0xFB}, 12, 3, 7, 6,
         ZOLVIX_JTAG_API_V3, "3", 0x01, 0x82, emu::kPid374E},
        // The name follows the product the probe reports, the endpoints the
        // product it was found as.
        {"reported pid", with_reported_pid(v2_config(emu::kPid3748), emu::kPid374B),
         BlockBuilder{0xF1}, 6, 2, 28, 5, ZOLVIX_JTAG_API_V2, "2.1", 0x02, 0x83, emu::kPid374B},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        // The probe is attached without open_probe because the open itself is under test and its
        // version query must still be in the log.
        attach(c.config);
        zolvix_usb_handle_s *h = handle();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zolvix_usb_open(&entry()), 0);

        const auto log = probe().log();
        ASSERT_EQ(log.size(), 1u);
        // The expected blocks are built without key(), as the query made while opening carries no
        // key on either generation.
        EXPECT_EQ(log[0].cmd, c.version_block);
        EXPECT_EQ(log[0].in_data.size(), c.reply);
        EXPECT_EQ(h->version.zolvix, c.zolvix);
        EXPECT_EQ(h->version.jtag, c.jtag);
        EXPECT_EQ(h->version.vesk, c.vesk);
        EXPECT_EQ(h->jtag_api, c.api);
        EXPECT_STREQ(h->version.name, c.name);
        EXPECT_EQ(h->version.pid, c.pid);
        // Both the version record and the handle hold the reported product id, which differs from
        // the one the probe was found under in the last case.
        EXPECT_EQ(h->pid, c.pid);
        EXPECT_EQ(h->version.vid, emu::kVendorId);
        EXPECT_EQ(h->rx_ep, 0x81u);
        EXPECT_EQ(h->tx_ep, c.tx_ep);
        EXPECT_EQ(h->trace_ep, c.trace_ep);
        EXPECT_EQ(h->transport, HL_TRANSPORT_SWD);
        // The highest supported command set is V3 exactly when the V3 set is in use.
        EXPECT_EQ(h->version.jtag_api_max == ZOLVIX_JTAG_API_V3, c.api == ZOLVIX_JTAG_API_V3);
        EXPECT_TRUE(probe().state().claimed);
    }
}

// A client's version query fills its own record and carries the key on V2.
TEST_F(UsbOpen, ClientVersionQueryFillsItsRecord)
{
    const struct {
        emu::ProbeConfig config;
        Block block;
    } cases[] = {
        {v2_firmware(emu::kPid3748, 2, 30, 7), BlockBuilder{0xF1}.key()},
        {emu::v3_probe("EMUPROBE0000000000000001"), BlockBuilder{0xFB}},
    };
    for (const auto &c : cases) {
        TearDown();
        zolvix_usb_handle_s *h = open_probe(c.config);
        ASSERT_NE(h, nullptr);
        // The record starts zeroed, so the nonzero numbers checked below must come from this
        // query.
        struct zolvix_usb_version v {};
        EXPECT_EQ(zolvix_usb_version(h, kKey, &v), 0);
        // One entry means that the version query made by open_probe is no longer in the log and
        // that the client call does its own exchange instead of answering from the handle.
        ASSERT_EQ(probe().log().size(), 1u);
        EXPECT_EQ(probe().log()[0].cmd, c.block);
        EXPECT_EQ(v.zolvix, c.config.fw_zolvix);
        EXPECT_EQ(v.jtag, c.config.fw_jtag);
        EXPECT_EQ(v.vesk, c.config.fw_vesk);
        EXPECT_EQ(v.pid, c.config.pid);
        EXPECT_EQ(v.vid, emu::kVendorId);
    }
}

// A version query that gets no proper answer fails the open and closes the
// device again; closing twice is harmless.
TEST_F(UsbOpen, FailedVersionQueryClosesTheProbe)
{
    attach(v2_config());
    // The fault has to be in place before the open, since the version query is sent as part of it.
    probe().inject_short_reply(emu::cmd(CMD_GET_VERSION));
    EXPECT_EQ(zolvix_usb_open(&entry()), -4);
    EXPECT_EQ(handle()->fd, nullptr);
    EXPECT_FALSE(probe().state().claimed);
    // The failed open already cleared fd, so this is a close on a closed handle, which must return
    // 0.
    EXPECT_EQ(zolvix_usb_close(handle()), 0);
    EXPECT_EQ(handle()->fd, nullptr);
}

TEST_F(UsbOpen, TargetVoltage)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);

    const struct {
        uint32_t a0, a1;
        float volts;
    } cases[] = {
        {1489, 2048, 3.3011f},
        {1200, 750, 1.5f},
        {0, 2048, 0.0f},
    };
    for (const auto &c : cases) {
        probe().clear_log();
        probe().set_voltage(c.a0, c.a1);
        // No case expects -1, so the 0 V case also proves that the output was written.
        float volts = -1.0f;
        EXPECT_EQ(zolvix_usb_check_voltage(h, &volts, kKey), 0);
        EXPECT_NEAR(volts, c.volts, 1e-3);
        ASSERT_EQ(probe().log().size(), 1u);
        EXPECT_EQ(probe().log()[0].cmd, Block(BlockBuilder{0xF7}.key()));
        EXPECT_EQ(probe().log()[0].in_data.size(), 8u);
    }

    // A failed query leaves the output alone.
    probe().inject_short_reply(emu::cmd(CMD_GET_TARGET_VOLTAGE));
    float volts = 7.0f;
    EXPECT_EQ(zolvix_usb_check_voltage(h, &volts, kKey), -4);
    EXPECT_EQ(volts, 7.0f);
}

TEST_F(UsbOpen, CoreIdCarriesNoKey)
{
    emu::ProbeConfig config = v2_config();
    config.core_id = 0x6BA02477;
    zolvix_usb_handle_s *h = open_probe(config);
    ASSERT_NE(h, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(zolvix_usb_idcode(h, &id, kKey), 0);
    EXPECT_EQ(id, 0x6BA02477u);
    ASSERT_EQ(probe().log().size(), 1u);
    // The call is given kKey, yet the block is expected without it.
    EXPECT_EQ(probe().log()[0].cmd, Block(BlockBuilder{0xF2, 0x22}));
    // The four reply bytes are the id itself, with no room for a status.
    EXPECT_EQ(probe().log()[0].in_data.size(), 4u);
}

// The LED blink exists from debug firmware 28 on.
TEST_F(UsbOpen, BlinkNeedsFirmware28)
{
    const struct {
        uint8_t jtag;
        int result;
        // Firmware 27 gives result 6 without anything being sent, so an unsupported blink differs
        // from a failed exchange.
        unsigned blinks;
    } cases[] = {{27, 6, 0}, {28, 0, 1}};
    for (const auto &c : cases) {
        TearDown();
        zolvix_usb_handle_s *h = open_probe(v2_config(emu::kPid3748, c.jtag));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zolvix_usb_blink_led(h), c.result);
        EXPECT_EQ(probe().state().blinks, c.blinks);
        if (c.blinks) {
            ASSERT_EQ(probe().log().size(), 1u);
            EXPECT_EQ(probe().log()[0].cmd, Block(BlockBuilder{0xF2, 0x49}));
        } else {
            EXPECT_TRUE(probe().log().empty());
        }
    }
}

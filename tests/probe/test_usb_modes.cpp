// Probe modes, target state, reset, debug registers and access points.
#include <string>
#include <vector>

#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"
#include "support_usb_fixture.h"

using namespace usbtest;

namespace {

// These tests check the command sequences that move the probe between modes, and the driver's
// handling of target state, reset, debug registers and access points. Expected command blocks are
// built once here and compared, in order, with what the emulated probe logged. Most tests set a
// probe mode or inject a failing answer, clear the log, make one driver call and compare the
// blocks sent. Since many cases share one open handle, each has to put back or overwrite the probe
// state left by the case before it.
const Block kCurrentMode = BlockBuilder{0xF5}.key();
const Block kVoltage = BlockBuilder{0xF7}.key();
const Block kLeaveDfu = BlockBuilder{0xF3, 0x07}.key();
const Block kLeaveDebug = BlockBuilder{0xF2, 0x21}.key();
const Block kLeaveVesk = BlockBuilder{0xF4, 0x01}.key();
// The two enter commands differ only in the third byte, which selects the transport.
const Block kEnterSwd = BlockBuilder{0xF2, 0x30, 0xA3}.key();
const Block kEnterJtag = BlockBuilder{0xF2, 0x30, 0xA4}.key();
// The last byte is the level of the reset line, and 0x00 pulls it low.
const Block kResetLineLow = BlockBuilder{0xF2, 0x3C, 0x00}.key();
// No access point is placed at byte 6 here, unlike the register read in DebugRegisterCommands.
const Block kReadDhcsr = BlockBuilder{0xF2, 0x36}.u32(2, DCB_DHCSR).key();

// Reduces the log to its command blocks in sending order, so one comparison covers missing, extra
// and swapped commands. Data phases are not compared.
std::vector<Block> blocks(const emu::Probe &probe)
{
    std::vector<Block> out;
    for (const emu::Exchange &x : probe.log())
        out.push_back(x.cmd);
    return out;
}

}  // namespace

class UsbModes : public ProbeFixture {};

// The whole connect sequence, from each mode the probe can start in.
TEST_F(UsbModes, InitModeSequences)
{
    // Every sequence asks for the mode, leaves it if it is DFU, debug or VESK, asks again and
    // reads the voltage. With a usable transport it then pulls reset low if requested, enters
    // debug and asks for the mode once more. Mass storage and the unknown byte 0x04 have no leave
    // command but are still asked twice.
    struct Case {
        const char *what;
        uint8_t start_mode;
        int transport;
        bool under_reset;
        std::vector<Block> sent;
        int result;
        // The refused VESK transport ends in mass storage mode because debug mode was already left
        // when the transport was rejected.
        uint8_t end_mode;
    };
    const Case cases[] = {
        {"from DFU",
         emu::kModeDfu,
         HL_TRANSPORT_SWD,
         false,
         {kCurrentMode, kLeaveDfu, kCurrentMode, kVoltage, kEnterSwd, kCurrentMode},
         0,
         emu::kModeDebug},
        {"from mass storage",
         emu::kModeMass,
         HL_TRANSPORT_JTAG,
         false,
         {kCurrentMode, kCurrentMode, kVoltage, kEnterJtag, kCurrentMode},
         0,
         emu::kModeDebug},
        {"from debug",
         emu::kModeDebug,
         HL_TRANSPORT_SWD,
         false,
         {kCurrentMode, kLeaveDebug, kCurrentMode, kVoltage, kEnterSwd, kCurrentMode},
         0,
         emu::kModeDebug},
        {"from VESK",
         emu::kModeVesk,
         HL_TRANSPORT_JTAG,
         false,
         {kCurrentMode, kLeaveVesk, kCurrentMode, kVoltage, kEnterJtag, kCurrentMode},
         0,
         emu::kModeDebug},
        {"unknown mode byte",
         0x04,
         HL_TRANSPORT_SWD,
         false,
         {kCurrentMode, kCurrentMode, kVoltage, kEnterSwd, kCurrentMode},
         0,
         emu::kModeDebug},
        {"under reset",
         emu::kModeMass,
         HL_TRANSPORT_SWD,
         true,
         {kCurrentMode, kCurrentMode, kVoltage, kResetLineLow, kEnterSwd, kCurrentMode},
         0,
         emu::kModeDebug},
        {"VESK transport",
         emu::kModeDebug,
         HL_TRANSPORT_VESK,
         false,
         {kCurrentMode, kLeaveDebug, kCurrentMode, kVoltage},
         -4,
         emu::kModeMass},
        {"no transport",
         emu::kModeMass,
         HL_TRANSPORT_UNKNOWN,
         true,
         {kCurrentMode, kCurrentMode, kVoltage},
         -4,
         emu::kModeMass},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        probe().set_mode(c.start_mode);
        probe().clear_log();
        EXPECT_EQ(zolvix_usb_init_mode(h, c.under_reset, c.transport, kKey), c.result);
        EXPECT_EQ(blocks(probe()), c.sent);
        EXPECT_EQ(probe().state().mode, c.end_mode);
        // The handle takes over the requested transport even when the call is refused.
        EXPECT_EQ(h->transport, c.transport);
        // The line stays low after a successful connect under reset. In the "no transport" case
        // reset is requested too, but the refusal comes before the line is touched, so it stays at
        // 1.
        EXPECT_EQ(probe().state().srst, c.under_reset && c.result == 0 ? 0 : 1);
        // The mode is put back and the line released through the same handle. The command this
        // adds to the log is removed by the next case's clear_log.
        probe().set_mode(emu::kModeMass);
        // Release the reset line for the next case.
        ASSERT_EQ(zolvix_usb_assert_srst(h, 1, kKey), 0);
    }
}

// The target voltage is reported, not acted on.
TEST_F(UsbModes, InitModeGoesOnAfterVoltageProblems)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    {
        // The voltage is 2 * a1 * 1.2 / a0, here 2 * 900 * 1.2 / 1489. It only causes a warning,
        // and the connect still succeeds.
        probe().set_voltage(1489, 900);  // about 1.45 V
        LogCapture log;
        EXPECT_EQ(zolvix_usb_init_mode(h, false, HL_TRANSPORT_SWD, kKey), 0);
        EXPECT_TRUE(log.contains("target voltage may be too low for reliable debugging"));
    }
    {
        probe().set_voltage(1489, 2048);
        // The readings are good again but the reply is cut short, so the query itself fails. That
        // has to be logged as a failed check and not be mistaken for a very low voltage.
        probe().inject_short_reply(emu::cmd(CMD_GET_TARGET_VOLTAGE));
        LogCapture log;
        EXPECT_EQ(zolvix_usb_init_mode(h, false, HL_TRANSPORT_SWD, kKey), 0);
        EXPECT_TRUE(log.contains("voltage check failed"));
        EXPECT_FALSE(log.contains("too low"));
    }
    EXPECT_EQ(probe().state().mode, emu::kModeDebug);
}

// A failed step ends the sequence with its result.
TEST_F(UsbModes, InitModeStopsAtTheFirstFailure)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    // The failing status answers the reset line command, so the enter command that would follow
    // must be missing from the log.
    probe().inject({emu::FaultKind::Status, 0x09, 1, emu::cmd(CMD_DEBUG, DEBUG_DRIVE_NRST)});
    EXPECT_EQ(zolvix_usb_init_mode(h, true, HL_TRANSPORT_SWD, kKey), -4);
    const std::vector<Block> sent = {kCurrentMode, kCurrentMode, kVoltage, kResetLineLow};
    EXPECT_EQ(blocks(probe()), sent);
}

TEST_F(UsbModes, ExitModeLeavesWhatTheProbeIsIn)
{
    // A leave command is followed by a second mode query. With nothing to leave, one query is all
    // that is sent, unlike in the connect sequence, which always asks twice.
    struct Case {
        uint8_t start_mode;
        std::vector<Block> sent;
    };
    const Case cases[] = {
        {emu::kModeDfu, {kCurrentMode, kLeaveDfu, kCurrentMode}},
        {emu::kModeMass, {kCurrentMode}},
        {emu::kModeDebug, {kCurrentMode, kLeaveDebug, kCurrentMode}},
        {emu::kModeVesk, {kCurrentMode, kLeaveVesk, kCurrentMode}},
        {0x07, {kCurrentMode}},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.start_mode));
        probe().set_mode(c.start_mode);
        probe().clear_log();
        EXPECT_EQ(zolvix_exit_mode(h, kKey), 0);
        EXPECT_EQ(blocks(probe()), c.sent);
    }

    // Mode types without a command send nothing.
    probe().clear_log();
    // These combinations are refused with -4 before any exchange, without even a mode query.
    EXPECT_EQ(zolvix_usb_mode_enter(h, ZOLVIX_MODE_DEBUG_VESK, kKey), -4);
    EXPECT_EQ(zolvix_usb_mode_enter(h, ZOLVIX_MODE_DFU, kKey), -4);
    EXPECT_EQ(zolvix_usb_mode_leave(h, ZOLVIX_MODE_MASS, kKey), -4);
    EXPECT_EQ(zolvix_usb_mode_leave(h, ZOLVIX_MODE_UNKNOWN, kKey), -4);
    EXPECT_TRUE(probe().log().empty());
}

// Run state from the debug halting control and status register.
TEST_F(UsbModes, TargetStateFromDhcsr)
{
    // Bit 17 means halted and wins over bit 25, which means in reset, as the third case with both
    // set shows. Bits 24 and 0 do not affect the result, so a core with just these set counts as
    // running.
    const struct {
        uint32_t dhcsr;
        target_state state;
    } cases[] = {
        {0, TARGET_RUNNING},
        {(1u << 16) | (1u << 17), TARGET_HALTED},
        {(1u << 16) | (1u << 17) | (1u << 25), TARGET_HALTED},
        {1u << 25, TARGET_RESET},
        {(1u << 24) | 1u, TARGET_RUNNING},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dhcsr);
        probe().set_dhcsr(c.dhcsr);
        probe().clear_log();
        EXPECT_EQ(zolvix_usb_get_status(h, kKey), c.state);
        const auto log = probe().log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].cmd, kReadDhcsr);
        EXPECT_EQ(log[0].in_data.size(), 8u);
    }
    // A failed register read gives TARGET_UNKNOWN instead of a state derived from an incomplete
    // reply.
    probe().inject({emu::FaultKind::Status, 0x05, 1, emu::cmd(CMD_DEBUG, DEBUG_READ_DEBUG_REG)});
    EXPECT_EQ(zolvix_usb_get_status(h, kKey), TARGET_UNKNOWN);
}

// A failed state query makes the next one enter debug mode again first.
TEST_F(UsbModes, StateQueryReconnectsAfterAFailure)
{
    // JTAG is chosen instead of SWD so that the re-entry blocks below show that the handle's own
    // transport is used.
    zolvix_usb_handle_s *h = open_probe(v2_config(), HL_TRANSPORT_JTAG);
    ASSERT_NE(h, nullptr);
    // Bit 17 alone is enough for TARGET_HALTED.
    probe().set_dhcsr(1u << 17);

    // The short reply spoils one query only. That query reports TARGET_UNKNOWN and sets
    // reconnect_pending, which the next query acts on.
    probe().inject_short_reply(emu::cmd(CMD_DEBUG, DEBUG_READ_DEBUG_REG));
    EXPECT_EQ(zolvix_usb_state(h, kKey), TARGET_UNKNOWN);
    EXPECT_TRUE(h->reconnect_pending);

    // The re-entry fails: nothing else is asked and the reconnect stays armed.
    probe().clear_log();
    // The flag may only be cleared after a successful re-entry. Clearing it earlier would let the
    // following query read the register while the probe is not back in debug mode.
    probe().inject({emu::FaultKind::Status, 0x04, 1, emu::cmd(CMD_DEBUG, DEBUG_ENTER)});
    EXPECT_EQ(zolvix_usb_state(h, kKey), TARGET_UNKNOWN);
    EXPECT_EQ(blocks(probe()), std::vector<Block>{kEnterJtag});
    EXPECT_TRUE(h->reconnect_pending);

    probe().clear_log();
    LogCapture log;
    EXPECT_EQ(zolvix_usb_state(h, kKey), TARGET_HALTED);
    EXPECT_TRUE(log.contains("Previous state query failed, trying to reconnect"));
    // The same call that re-enters debug mode goes on to read the register, so the caller gets a
    // valid state without asking again.
    EXPECT_EQ(blocks(probe()), (std::vector<Block>{kEnterJtag, kReadDhcsr}));
    EXPECT_FALSE(h->reconnect_pending);

    // Once reconnected, a query is a single register read.
    probe().clear_log();
    EXPECT_EQ(zolvix_usb_state(h, kKey), TARGET_HALTED);
    EXPECT_EQ(blocks(probe()), std::vector<Block>{kReadDhcsr});
}

// A reset restarts a running trace with its frequency.
TEST_F(UsbModes, ResetRestartsTrace)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    const Block reset = BlockBuilder{0xF2, 0x32}.key();

    // With no trace running, the reset command is the only one sent.
    EXPECT_EQ(zolvix_usb_reset_tap(h, kKey), 0);
    EXPECT_EQ(blocks(probe()), std::vector<Block>{reset});

    uint32_t hz = 115200;
    ASSERT_EQ(zolvix_config_trace(h, true, ASYNC_UART, 1, &hz, kKey), 0);
    probe().clear_log();
    EXPECT_EQ(zolvix_usb_reset_tap(h, kKey), 0);
    // After the reset come command 0x41 and then 0x40, which carries 1024 at byte 2 and the
    // configured 115200 at byte 4. The order matters, and the frequency must be the one given
    // before the reset.
    const std::vector<Block> sent = {reset, BlockBuilder{0xF2, 0x41}.key(),
                                     BlockBuilder{0xF2, 0x40}.u16(2, 1024).u32(4, 115200).key()};
    EXPECT_EQ(blocks(probe()), sent);
    EXPECT_TRUE(h->trace.enabled);
    EXPECT_EQ(probe().state().resets, 2u);

    // A failed reset leaves the trace alone.
    probe().clear_log();
    // The trace is still enabled here, so the absence of further commands comes from the failed
    // reset alone.
    probe().inject({emu::FaultKind::Status, 0x08, 1, emu::cmd(CMD_DEBUG, DEBUG_RESET)});
    EXPECT_EQ(zolvix_usb_reset_tap(h, kKey), -4);
    EXPECT_EQ(blocks(probe()), std::vector<Block>{reset});
}

TEST_F(UsbModes, DebugRegisterCommands)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);

    // The address lies in the emulated memory, which lets the written value be checked directly in
    // the probe before it is read back through the driver.
    EXPECT_EQ(zolvix_usb_write_debug_reg(h, 0x20000010, 0xCAFEF00D, 2, kKey), 0);
    EXPECT_EQ(probe().read_memory_u32(0x20000010), 0xCAFEF00Du);
    uint32_t value = 0;
    EXPECT_EQ(zolvix_usb_read_debug_reg(h, 0x20000010, &value, 2, kKey), 0);
    EXPECT_EQ(value, 0xCAFEF00Du);

    const auto log = probe().log();
    ASSERT_EQ(log.size(), 2u);
    // The access point follows the operands: at byte 10 after address and value in a write, at
    // byte 6 after the address in a read.
    EXPECT_EQ(
        log[0].cmd,
        Block(BlockBuilder{0xF2, 0x35}.u32(2, 0x20000010).u32(6, 0xCAFEF00D).u8(10, 2).key()));
    EXPECT_EQ(log[0].in_data.size(), 2u);
    EXPECT_EQ(log[1].cmd, Block(BlockBuilder{0xF2, 0x36}.u32(2, 0x20000010).u32(6, 2).key()));
    EXPECT_EQ(log[1].in_data.size(), 8u);
}

// Access point commands exist with command set V3 or debug firmware 28.
TEST_F(UsbModes, AccessPointCommandsFollowTheFirmware)
{
    const struct {
        const char *what;
        emu::ProbeConfig config;
        // False means that both calls still return 0 but send nothing. The V3 probe has debug
        // firmware 7, far below 28, and gets the commands because of its command set.
        bool sent;
    } cases[] = {
        {"V2 jtag 27", v2_config(emu::kPid3748, 27), false},
        {"V2 jtag 28", v2_config(emu::kPid3748, 28), true},
        {"V3 jtag 7", emu::v3_probe("EMUPROBE0000000000000001"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a probe with its own firmware, so the previous one is taken down by
        // hand. The framework calls TearDown once more after the test.
        TearDown();
        zolvix_usb_handle_s *h = open_probe(c.config);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zolvix_usb_init_access_point(h, 3, kKey), 0);
        EXPECT_EQ(probe().state().open_access_points.count(3), c.sent ? 1u : 0u);
        EXPECT_EQ(zolvix_usb_close_access_point(h, 3, kKey), 0);
        EXPECT_TRUE(probe().state().open_access_points.empty());
        const std::vector<Block> expected =
            c.sent ? std::vector<Block>{BlockBuilder{0xF2, 0x4B, 3, 0x01}.key(),
                                        BlockBuilder{0xF2, 0x4C, 3}.key()}
                   : std::vector<Block>{};
        EXPECT_EQ(blocks(probe()), expected);
        // After the close, no tracked access point may remain marked as open, or a later memory
        // access would skip the open command.
        for (bool opened : h->access_point_initialized)
            EXPECT_FALSE(opened);
    }
}

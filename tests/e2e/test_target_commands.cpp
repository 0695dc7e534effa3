// Text commands that drive the probe and its target: modes, target state,
// reset, identity queries, access points, clock speed and trace.

#include <string>
#include <vector>

#include "support_cmd_client.h"

namespace {

using namespace e2e;

const std::string kSerial = "TARGETPROBE-0123456789AB";

// One probe, opened by the fixture's client: cookie id 256.
class TargetCommands : public CommandServerTest {
 protected:
    void SetUp() override
    {
        start({emu::v2_probe(kSerial)});
        ASSERT_EQ(open_text(probe()), 256u);
    }
    emu::Probe &probe() { return *probes[0]; }
};

TEST_F(TargetCommands, ModeChangesAreSharedByTheClientsOfAProbe)
{
    auto other = connect_client();
    ASSERT_EQ(open_text(*other, probe()), 257u);

    EXPECT_EQ(ask("zolvix-usb-current-mode 256\n"), "1 0 1\n");
    EXPECT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    EXPECT_EQ(probe().state().mode, emu::kModeDebug);
    EXPECT_EQ(ask(*other, "zolvix-usb-current-mode 257\n"), "1 0 2\n");

    EXPECT_EQ(ask(*other, "zolvix-exit-mode 257\n"), "1 0 0\n");
    EXPECT_EQ(ask("zolvix-usb-current-mode 256\n"), "1 0 1\n");

    EXPECT_EQ(ask("zolvix-usb-mode-enter 256 3\n"), "1 0\n");
    EXPECT_TRUE(probe().state().debug_jtag);
    EXPECT_EQ(ask(*other, "zolvix-usb-mode-leave 257 3\n"), "1 0\n");
    EXPECT_EQ(probe().state().mode, emu::kModeMass);
    // Not a mode that can be entered.
    EXPECT_EQ(ask("zolvix-usb-mode-enter 256 2\n"), "1 -4\n");

    // Connecting under reset drives the reset line low first.
    EXPECT_EQ(ask("zolvix-usb-init-mode 256 1 1\n"), "1 0\n");
    EXPECT_EQ(probe().state().srst, 0);
}

TEST_F(TargetCommands, TargetStateResetAndIdentity)
{
    ASSERT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");

    struct StateCase {
        uint32_t dhcsr;
        const char *reply;
    };
    const StateCase states[] = {
        {1u << 17, "1 2\n"},
        {1u << 25, "1 3\n"},
        {0, "1 1\n"},
    };
    for (const StateCase &c : states) {
        probe().set_dhcsr(c.dhcsr);
        EXPECT_EQ(ask("zolvix-usb-state 256\n"), c.reply) << std::hex << c.dhcsr;
        EXPECT_EQ(ask("zolvix-usb-get-status 256\n"), c.reply) << std::hex << c.dhcsr;
    }

    EXPECT_EQ(ask("zolvix-usb-reset 256\n"), "1 0\n");
    EXPECT_EQ(probe().state().resets, 1u);
    EXPECT_EQ(ask("zolvix-tcp-assert-srst 256 0\n"), "1 0\n");
    EXPECT_EQ(probe().state().srst, 0);
    EXPECT_EQ(ask("zolvix-tcp-assert-srst 256 1\n"), "1 0\n");
    EXPECT_EQ(probe().state().srst, 1);

    EXPECT_EQ(ask("zolvix-usb-idcode 256 0\n"), "1 0 2ba01477\n");
    EXPECT_EQ(ask("zolvix-tcp-version 256\n"), "1 0 2 2 28 5 483 3748\n");
    EXPECT_EQ(ask("zolvix-tcp-version 999\n"), "0\n");
    // 2 x 2048 x 1.2 / 1489 volts.
    EXPECT_EQ(ask("zolvix-tcp-check-voltage 256\n"), "1 0 3.301007\n");

    EXPECT_EQ(ask("zolvix-tcp-init-core 256 1\n"), "1 0\n");
    EXPECT_EQ(probe().state().open_access_points.count(1), 1u);
    EXPECT_EQ(ask("zolvix-tcp-close-core 256 1\n"), "1 0\n");
    EXPECT_EQ(probe().state().open_access_points.count(1), 0u);
}

TEST_F(TargetCommands, SpeedIsReadInHexadecimalKilohertz)
{
    struct Case {
        const char *args;
        const char *reply;
        uint16_t divisor;
    };
    const Case cases[] = {
        {"fa0 0", "1 4000\n", 0},   // 4000 kHz exactly
        {"3e8 0", "1 950\n", 3},    // 1000 kHz: the next slower entry
        {"3 0", "1 5\n", 798},      // below every entry: the slowest
        {"4000 0", "1 4000\n", 0},  // 16384 kHz
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(ask(std::string("zolvix-tcp-speed 256 ") + c.args + "\n"), c.reply);
        ASSERT_TRUE(probe().state().swd_divisor.has_value());
        EXPECT_EQ(*probe().state().swd_divisor, c.divisor);
    }
    // A query sends nothing; an unknown cookie id gives 0.
    EXPECT_EQ(ask("zolvix-tcp-speed 256 3e8 1\n"), "1 950\n");
    EXPECT_EQ(*probe().state().swd_divisor, 0);
    EXPECT_EQ(ask("zolvix-tcp-speed 999 fa0 0\n"), "1 0\n");

    EXPECT_EQ(ask("zolvix-usb-set-swdclk 256 40\n"), "1 0\n");
    EXPECT_EQ(*probe().state().swd_divisor, 40);
}

TEST_F(TargetCommands, TraceConfiguredAndRead)
{
    // Trace off: the line alone, and the next reply follows it directly.
    EXPECT_EQ(ask("zolvix-usb-trace-read 256 100\n"), "1 1\n");
    EXPECT_EQ(ask("zolvix-config-trace 256 1 1 4 0\n"), "1 -4 0\n");
    EXPECT_FALSE(probe().state().trace_enabled);

    EXPECT_EQ(ask("zolvix-config-trace 256 1 2 4 0\n"), "1 0 2000000\n");
    EXPECT_TRUE(probe().state().trace_enabled);
    EXPECT_EQ(probe().state().trace_hz, 2000000u);
    EXPECT_EQ(ask("zolvix-usb-trace-read 256 100\n"), "1 1\n");

    std::vector<uint8_t> emitted(240);
    for (size_t i = 0; i < emitted.size(); i++)
        emitted[i] = static_cast<uint8_t>(i * 7 + 1);
    probe().push_trace(slice(emitted, 0, 40));
    EXPECT_EQ(ask("zolvix-usb-trace-read 256 100\n"), "1 0\n");
    EXPECT_EQ(client.recv_exact(40).value_or(std::vector<uint8_t>()), slice(emitted, 0, 40));

    // More waiting than asked for: one byte less than the size asked.
    probe().push_trace(slice(emitted, 40, 200));
    EXPECT_EQ(ask("zolvix-usb-trace-read 256 100\n"), "1 0\n");
    EXPECT_EQ(client.recv_exact(99).value_or(std::vector<uint8_t>()), slice(emitted, 40, 99));
    EXPECT_EQ(probe().trace_pending(), 101u);

    // A cookie id that does not exist: an empty read, no bytes after the
    // line (the next reply follows it directly).
    EXPECT_EQ(ask("zolvix-usb-trace-read 999 3\n"), "1 1\n");

    EXPECT_EQ(ask("zolvix-config-trace 256 0 2 4 0\n"), "1 0 0\n");
    EXPECT_FALSE(probe().state().trace_enabled);
}

}  // namespace

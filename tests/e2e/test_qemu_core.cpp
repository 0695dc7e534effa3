// A real Cortex-M3 core (qemu) behind an emulated probe, driven through the
// server's text commands by two clients that share the probe: one halts the
// core at a breakpoint, the other reads the counter of the halted program.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "emu_qemu_target.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;

// Both values are handed to snprintf whatever the format uses, so a format with one conversion
// ignores b. Conversions must take 32-bit unsigned values, a first, and text beyond 95 characters
// is cut off.
std::string hex_line(const char *format, uint32_t a, uint32_t b = 0)
{
    char line[96];
    std::snprintf(line, sizeof(line), format, a, b);
    return line;
}

class QemuCoreServer : public CommandServerTest {
 protected:
    void SetUp() override
    {
        if (std::string(ZOLVIX_TEST_FIRMWARE).empty())
            GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M test program";
        if (emu::find_program("qemu-system-arm").empty())
            GTEST_SKIP() << "qemu-system-arm is not installed";
        symbols = emu::load_symbol_listing(ZOLVIX_TEST_FIRMWARE_SYMBOLS);
        // Checked up front because symbols[...] on a map inserts 0 for a missing name, and the
        // test would then quietly work on address 0.
        ASSERT_TRUE(symbols.count("counter") && symbols.count("count_step"));
        emu::QemuOptions options;
        options.firmware = ZOLVIX_TEST_FIRMWARE;
        std::string error;
        auto core = emu::QemuTarget::start(options, &error);
        ASSERT_TRUE(core) << error;
        emu::ProbeConfig config = emu::v2_probe("QEMUCOREPROBE-0123456789");
        config.target = core;
        start({config});
        // The commands below spell out cookie id 256, so the first association has to get exactly
        // that number.
        ASSERT_EQ(open_text(*probes[0]), 256u);
        ASSERT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    }

    // Reads one word through the debug register command.
    uint32_t word(TcpClient &c, uint32_t cookie, uint32_t address)
    {
        const std::string reply =
            ask(c, hex_line("zolvix-tcp-read-debug-reg %u %x 0\n", cookie, address));
        unsigned value = 0;
        EXPECT_EQ(std::sscanf(reply.c_str(), "1 0 %x", &value), 1) << reply;
        return value;
    }

    std::map<std::string, uint32_t> symbols;
};

// The first client halts the core, arms a breakpoint on count_step and lets the core run into it;
// the second then reads the same halted core through its own association.
TEST_F(QemuCoreServer, BreakpointHaltSeenBySecondClient)
{
    const uint32_t fn = symbols["count_step"];
    // DHCSR takes a write only with the key a05f in its upper half. The low bits 3 enable debug
    // and halt; the later write of 1 keeps debug enabled but drops the halt, so the core runs.
    EXPECT_EQ(ask("zolvix-tcp-write-debug-reg 256 e000edf0 a05f0003 0\n"), "1 0\n");
    EXPECT_EQ(ask("zolvix-usb-get-status 256\n"), "1 2\n");
    EXPECT_EQ(ask("zolvix-tcp-write-debug-reg 256 e0002000 3 0\n"), "1 0\n");
    // Comparator 0 of the breakpoint unit: bit 0 enables it and bit 30 selects the halfword at the
    // word address. The unit itself was switched on by the write of 3 before it.
    EXPECT_EQ(ask(hex_line("zolvix-tcp-write-debug-reg 256 e0002008 %x 0\n", fn | 1u << 30 | 1)),
              "1 0\n");
    EXPECT_EQ(ask("zolvix-tcp-write-debug-reg 256 e000edf0 a05f0001 0\n"), "1 0\n");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string state;
    while (state != "1 2\n" && std::chrono::steady_clock::now() < deadline)
        state = ask("zolvix-usb-get-status 256\n");
    ASSERT_EQ(state, "1 2\n");
    // Register f is 15, the program counter. A breakpoint halts before the instruction executes,
    // so it still holds the function's own address.
    EXPECT_EQ(ask("zolvix-tcp-read-reg 256 f 0\n"), hex_line("1 0 %x\n", fn));

    auto other = connect_client();
    ASSERT_EQ(open_text(*other, *probes[0]), 257u);
    const uint32_t counter = word(*other, 257, symbols["counter"]);
    // Equal values show that both associations reach one core and that it stands still, since the
    // two reads happen at different times.
    EXPECT_EQ(word(client, 256, symbols["counter"]), counter) << "held while halted";
    EXPECT_EQ(ask(*other, "zolvix-usb-get-status 257\n"), "1 2\n");
}

}  // namespace

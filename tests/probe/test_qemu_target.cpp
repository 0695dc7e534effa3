// The qemu-backed target behind the emulated probe, driven through the probe
// command layer as a debugger drives a core: halt, step and run through
// DHCSR, breakpoint and watchpoint comparators, core registers, memory of a
// halted and of a running core, resets, and a target that goes away. On the
// microbit machine (nRF51): flash that changes only through its controller,
// device accesses made as the core's bus accesses, and programmed flash that
// survives resets.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu_qemu_target.h"
#include "hw/cortex_m_debug.h"
#include "support_usb_fixture.h"

using namespace usbtest;

namespace {

// Generous bound of a wait for the core on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

// Starting fails with a reason, and leaves no process behind, when the
// emulator or the program is missing, the emulator ends at once, or its stub
// never answers.
TEST(QemuStart, FailuresSayWhy)
{
    if (std::string(ZOLVIX_TEST_FIRMWARE).empty())
        GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M test program";
    if (emu::find_program("qemu-system-arm").empty())
        GTEST_SKIP() << "qemu-system-arm is not installed";
    // An emulator that runs on and never listens.
    char dir[] = "/tmp/qemu-start-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string silent = std::string(dir) + "/silent-emulator";
    {
        std::ofstream script(silent);
        script << "#!/bin/sh\nexec sleep 60\n";
    }
    ASSERT_EQ(chmod(silent.c_str(), 0700), 0);

    // Only the silent emulator has to outlast the start time-out, so only it
    // gets a short one; an emulator that ends is seen by its exit however
    // slowly it starts.
    constexpr int kShort = 300;
    constexpr int kLong = 60000;
    struct Case {
        const char *what;
        std::string qemu, machine, firmware;
        int start_timeout_ms;
        const char *reason;
    };
    const Case cases[] = {
        {"no emulator", "/nonexistent/qemu-system-arm", "mps2-an385", ZOLVIX_TEST_FIRMWARE, kLong,
         "not found"},
        {"no program", "qemu-system-arm", "mps2-an385", "/nonexistent/counter.elf", kLong,
         "cannot read the program"},
        {"emulator ends at once", "qemu-system-arm", "no-such-board", ZOLVIX_TEST_FIRMWARE, kLong,
         "qemu ended at start (exit status 1): "},
        {"stub never answers", silent, "mps2-an385", ZOLVIX_TEST_FIRMWARE, kShort,
         "did not answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        emu::QemuOptions options;
        options.qemu = c.qemu;
        options.machine = c.machine;
        options.firmware = c.firmware;
        options.start_timeout_ms = c.start_timeout_ms;
        std::string error;
        EXPECT_FALSE(emu::QemuTarget::start(options, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
    }
    unlink(silent.c_str());
    rmdir(dir);
}

class QemuCore : public ProbeFixture {
 protected:
    void SetUp() override
    {
        if (std::string(ZOLVIX_TEST_FIRMWARE).empty())
            GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M test program";
        emu::QemuOptions options;
        options.firmware = ZOLVIX_TEST_FIRMWARE;
        start(options, ZOLVIX_TEST_FIRMWARE_SYMBOLS);
    }

    // Starts the core with `options` behind an opened probe; `symbols` is the
    // symbol list of the program the test runs.
    void start(const emu::QemuOptions &options, const std::string &symbols)
    {
        if (emu::find_program("qemu-system-arm").empty())
            GTEST_SKIP() << "qemu-system-arm is not installed";
        symbols_ = emu::load_symbol_listing(symbols);
        for (const char *name : {"counter", "count_step", "reset_handler", "stack_top"})
            ASSERT_TRUE(symbols_.count(name)) << name;
        std::string error;
        target_ = emu::QemuTarget::start(options, &error);
        ASSERT_TRUE(target_) << error;
        emu::ProbeConfig config = v2_config();
        config.target = target_;
        ASSERT_NE(open_probe(config), nullptr);
        ASSERT_EQ(zolvix_usb_init_mode(handle(), false, HL_TRANSPORT_SWD, kKey), 0);
        // A test starts with the program past its reset handler, which
        // clears the counter: what a test writes there stays.
        if (!options.firmware.empty() && !options.start_halted) {
            ASSERT_TRUE(wait_counter_above(0)) << "the program runs from the start";
        }
    }

    void TearDown() override
    {
        ProbeFixture::TearDown();  // the bus lets go of the target first
        target_.reset();
    }

    uint32_t sym(const char *name) { return symbols_.at(name); }

    uint32_t read32(uint32_t address)
    {
        uint8_t b[4] = {};
        EXPECT_EQ(zolvix_usb_read_mem(handle(), address, 4, 1, b, 0, kKey), 0)
            << std::hex << address;
        return le_u32(b);
    }
    void write32(uint32_t address, uint32_t value)
    {
        uint8_t b[4];
        for (int i = 0; i < 4; i++)
            b[i] = static_cast<uint8_t>(value >> (8 * i));
        EXPECT_EQ(zolvix_usb_write_mem(handle(), address, 4, 1, b, 0, kKey), 0)
            << std::hex << address;
    }
    uint32_t debug_reg(uint32_t address)
    {
        uint32_t v = 0;
        EXPECT_EQ(zolvix_usb_read_debug_reg(handle(), address, &v, 0, kKey), 0);
        return v;
    }
    void set_debug_reg(uint32_t address, uint32_t value)
    {
        EXPECT_EQ(zolvix_usb_write_debug_reg(handle(), address, value, 0, kKey), 0);
    }
    void control(uint32_t bits) { set_debug_reg(DCB_DHCSR, DHCSR_DBGKEY | bits); }
    uint32_t reg(int n)
    {
        uint32_t v = 0;
        EXPECT_EQ(zolvix_usb_read_reg(handle(), n, &v, 0, kKey), 0) << "register " << n;
        return v;
    }

    // A core register of a running core, 0 when the read fails.
    uint32_t reg_quiet(int n)
    {
        uint32_t v = 0;
        return zolvix_usb_read_reg(handle(), n, &v, 0, kKey) == 0 ? v : 0;
    }
    // Polls the halt state as a debugger does until the core halts.
    bool wait_halted()
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline)
            if (zolvix_usb_get_status(handle(), kKey) == TARGET_HALTED)
                return true;
        return false;
    }
    // Waits until the counter moves past `value` (the core runs).
    bool wait_counter_above(uint32_t value)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline)
            if (read32(sym("counter")) > value)
                return true;
        return false;
    }
    // Waits until the counter is below `marker` (the program started over:
    // its reset handler clears the counter once the core gets to run it).
    bool wait_counter_below(uint32_t marker)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline)
            if (read32(sym("counter")) < marker)
                return true;
        return false;
    }
    void halt()
    {
        control(DHCSR_C_DEBUGEN | DHCSR_C_HALT);
        ASSERT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_HALTED);
    }

    static uint32_t le_u32(const uint8_t *b)
    {
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }

    std::shared_ptr<emu::QemuTarget> target_;
    std::map<std::string, uint32_t> symbols_;
};

// Halt through DHCSR, the counter holds still, a step moves the PC and
// retires an instruction, and a run lets the counter advance again.
TEST_F(QemuCore, HaltStepAndRunThroughDhcsr)
{
    ASSERT_TRUE(wait_counter_above(0));  // the program runs from the start
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
    EXPECT_EQ(debug_reg(DCB_DHCSR) & DHCSR_S_HALT, 0u);

    halt();
    EXPECT_TRUE(debug_reg(SCB_DFSR) & DFSR_HALTED);
    const uint32_t held = read32(sym("counter"));
    EXPECT_EQ(read32(sym("counter")), held);
    const uint32_t pc = reg(15);
    EXPECT_LT(pc, sym("stack_top")) << "PC in the program's code";
    debug_reg(DCB_DHCSR);  // clears S_RETIRE_ST

    control(DHCSR_C_DEBUGEN | DHCSR_C_HALT | DHCSR_C_MASKINTS);
    control(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);
    const uint32_t after_step = debug_reg(DCB_DHCSR);
    EXPECT_TRUE(after_step & DHCSR_S_HALT) << "halted again after one instruction";
    EXPECT_TRUE(after_step & DHCSR_S_RETIRE_ST);
    EXPECT_FALSE(debug_reg(DCB_DHCSR) & DHCSR_S_RETIRE_ST) << "S_RETIRE_ST clears when read";
    EXPECT_NE(reg(15), pc);

    control(DHCSR_C_DEBUGEN);
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
    EXPECT_TRUE(wait_counter_above(held + 1));
}

// An enabled breakpoint comparator halts the core at the counting function;
// stepping past it with the comparator off and running again counts once.
TEST_F(QemuCore, BreakpointComparatorHaltsAtTheFunction)
{
    EXPECT_EQ(debug_reg(FPB_CTRL) & 0xF0, 6u << 4) << "six code comparators";
    halt();
    const uint32_t step_fn = sym("count_step");
    ASSERT_EQ(step_fn % 4, 0u);
    const uint32_t comparator = step_fn | 1u << 30 | 1u;  // lower halfword, enabled
    write32(FPB_CTRL, 3);                                 // KEY | ENABLE
    write32(FPB_COMP0, comparator);
    write32(SCB_DFSR, 0x1F);
    EXPECT_EQ(read32(FPB_COMP0), comparator);

    control(DHCSR_C_DEBUGEN);
    ASSERT_TRUE(wait_halted());
    EXPECT_EQ(reg(15), step_fn);
    EXPECT_TRUE(read32(SCB_DFSR) & DFSR_BKPT);
    const uint32_t first = read32(sym("counter"));

    write32(FPB_COMP0, 0);
    control(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);
    write32(FPB_COMP0, comparator);
    control(DHCSR_C_DEBUGEN);
    ASSERT_TRUE(wait_halted());
    EXPECT_EQ(reg(15), step_fn);
    EXPECT_EQ(read32(sym("counter")), first + 1);

    write32(FPB_CTRL, 2);  // KEY, unit disabled: no more halts
    control(DHCSR_C_DEBUGEN);
    EXPECT_TRUE(wait_counter_above(first + 10));
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
}

// A write watchpoint on the counter halts the core after the instruction
// that wrote it, marks the comparator matched (cleared by the read), and a
// run goes on to the next write.
TEST_F(QemuCore, WatchpointComparatorHaltsOnWrite)
{
    EXPECT_EQ(debug_reg(DWT_CTRL) >> 28, 4u) << "four comparators";
    halt();
    write32(DWT_COMP0, sym("counter"));
    write32(DWT_MASK0, 2);      // four bytes
    write32(DWT_FUNCTION0, 6);  // write
    write32(SCB_DFSR, 0x1F);
    const uint32_t before = read32(sym("counter"));

    control(DHCSR_C_DEBUGEN);
    ASSERT_TRUE(wait_halted());
    EXPECT_TRUE(read32(SCB_DFSR) & DFSR_DWTTRAP);
    const uint32_t pc = reg(15);
    EXPECT_GE(pc, sym("count_step"));
    EXPECT_LT(pc, sym("count_step") + 0x10) << "stopped in the writing function";
    EXPECT_TRUE(read32(DWT_FUNCTION0) & DWT_FUNCTION_MATCHED);
    EXPECT_FALSE(read32(DWT_FUNCTION0) & DWT_FUNCTION_MATCHED);
    EXPECT_EQ(read32(sym("counter")), before + 1) << "halted after the write";

    control(DHCSR_C_DEBUGEN);
    ASSERT_TRUE(wait_halted());
    EXPECT_EQ(read32(sym("counter")), before + 2) << "a run goes on to the next write";

    write32(DWT_FUNCTION0, 0);
    control(DHCSR_C_DEBUGEN);
    EXPECT_TRUE(wait_counter_above(before + 10));
}

// Core registers through the register commands, the all-registers read and
// the DCRSR / DCRDR transfer agree; memory written 8 and 32 bits wide at odd
// places reads back.
TEST_F(QemuCore, RegistersAndMemoryOfAHaltedCore)
{
    halt();
    EXPECT_EQ(zolvix_usb_write_reg(handle(), 0, 0x12345678, 0, kKey), 0);
    EXPECT_EQ(reg(0), 0x12345678u);

    set_debug_reg(DCB_DCRDR, 0xCAFEF00D);
    set_debug_reg(DCB_DCRSR, 1u << 16 | 1);  // write r1 from DCRDR
    EXPECT_EQ(reg(1), 0xCAFEF00Du);
    set_debug_reg(DCB_DCRSR, 15);  // read PC into DCRDR
    const uint32_t pc = reg(15);
    EXPECT_EQ(debug_reg(DCB_DCRDR), pc);
    EXPECT_EQ(reg(16) & (1u << 24), 1u << 24) << "xPSR thumb bit";

    const uint32_t sp = reg(13);
    ASSERT_EQ(zolvix_usb_read_regs(handle(), 0, kKey), 0);
    EXPECT_EQ(le_u32(handle()->databuf + 0), 0x12345678u);
    EXPECT_EQ(le_u32(handle()->databuf + 4 * 13), sp);
    EXPECT_EQ(le_u32(handle()->databuf + 4 * 15), pc);

    EXPECT_EQ(zolvix_usb_write_reg(handle(), 15, sym("count_step") | 1, 0, kKey), 0);
    EXPECT_EQ(reg(15), sym("count_step")) << "bit 0 of the PC is dropped";
    control(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);
    EXPECT_EQ(reg(15), sym("count_step") + 2) << "one 16-bit instruction executed from there";

    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + 7);
    const uint32_t scratch = 0x20008001;  // unaligned, inside the data memory
    ASSERT_EQ(zolvix_usb_write_mem(handle(), scratch, 1, data.size(), data.data(), 0, kKey), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(zolvix_usb_read_mem(handle(), scratch, 1, back.size(), back.data(), 0, kKey), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(probe().read_memory(scratch + 100, 4),
              std::vector<uint8_t>(data.begin() + 100, data.begin() + 104));
}

// A running core is stopped only for the access: the counter reads, and the
// core keeps running afterwards.
TEST_F(QemuCore, MemoryOfARunningCore)
{
    ASSERT_TRUE(wait_counter_above(0));
    const uint32_t seen = read32(sym("counter"));
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
    EXPECT_FALSE(debug_reg(SCB_DFSR) & DFSR_HALTED) << "the access is no debug halt";
    EXPECT_TRUE(wait_counter_above(seen + 1));
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
}

// Every reset path restarts the core from its vector table; with the reset
// vector catch the core halts at the reset handler, S_RESET_ST shows once,
// and running on from there zeroes the counter again.
TEST_F(QemuCore, ResetsRestartFromTheVectorTable)
{
    struct Case {
        const char *what;
        std::function<void()> reset;
    };
    const Case cases[] = {
        {"AIRCR SYSRESETREQ", [this] { write32(SCB_AIRCR, 0x05FA0004); }},
        {"AIRCR VECTRESET", [this] { write32(SCB_AIRCR, 0x05FA0001); }},
        {"probe reset command", [this] { EXPECT_EQ(zolvix_usb_reset_tap(handle(), kKey), 0); }},
        {"reset line pulse",
         [this] {
             EXPECT_EQ(zolvix_usb_assert_srst(handle(), 0, kKey), 0);
             const uint32_t held = debug_reg(DCB_DHCSR);
             EXPECT_TRUE(held & DHCSR_S_RESET_ST) << "in reset";
             EXPECT_FALSE(held & DHCSR_S_HALT) << "in reset";
             EXPECT_EQ(zolvix_usb_assert_srst(handle(), 1, kKey), 0);
         }},
    };
    const uint32_t marker = 0xF0000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        halt();
        write32(sym("counter"), marker);
        write32(DCB_DEMCR, 1);  // VC_CORERESET
        write32(SCB_DFSR, 0x1F);
        debug_reg(DCB_DHCSR);
        control(DHCSR_C_DEBUGEN);  // running when the reset comes
        c.reset();

        const uint32_t dhcsr = debug_reg(DCB_DHCSR);
        EXPECT_TRUE(dhcsr & DHCSR_S_HALT) << "halted by the reset vector catch";
        EXPECT_TRUE(dhcsr & DHCSR_S_RESET_ST);
        EXPECT_FALSE(debug_reg(DCB_DHCSR) & DHCSR_S_RESET_ST) << "S_RESET_ST clears when read";
        EXPECT_EQ(reg(15), sym("reset_handler") & ~1u);
        EXPECT_EQ(reg(13), sym("stack_top"));
        EXPECT_EQ(reg(16), 1u << 24) << "xPSR: thumb only";
        EXPECT_TRUE(read32(SCB_DFSR) & DFSR_VCATCH);
        EXPECT_GE(read32(sym("counter")), marker) << "a reset keeps memory";

        write32(DCB_DEMCR, 0);
        control(DHCSR_C_DEBUGEN);
        EXPECT_TRUE(wait_counter_below(marker)) << "the program started over";
        halt();
    }
}

// A core that faulted into a handler leaves handler mode on a reset and runs
// the program again in thread mode.
TEST_F(QemuCore, ResetLeavesHandlerMode)
{
    halt();
    EXPECT_EQ(zolvix_usb_write_reg(handle(), 16, 0, 0, kKey), 0);  // thumb bit off
    control(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);    // faults at once
    ASSERT_NE(reg(16) & 0x1FF, 0u) << "in an exception handler";
    write32(sym("counter"), 0xF0000000);

    write32(DCB_DEMCR, 1);
    write32(SCB_AIRCR, 0x05FA0004);
    EXPECT_TRUE(debug_reg(DCB_DHCSR) & DHCSR_S_HALT);
    EXPECT_EQ(reg(15), sym("reset_handler") & ~1u);
    EXPECT_EQ(reg(13), sym("stack_top"));
    EXPECT_EQ(reg(16), 1u << 24) << "thread mode";

    write32(DCB_DEMCR, 0);
    control(DHCSR_C_DEBUGEN);
    EXPECT_TRUE(wait_counter_below(0xF0000000u)) << "the program started over";
    halt();
    EXPECT_EQ(reg(16) & 0x1FF, 0u);
}

// A reset without the vector catch lets a running core run on from the
// start.
TEST_F(QemuCore, ResetOfARunningCoreRunsOn)
{
    halt();
    write32(sym("counter"), 0xF0000000);
    control(DHCSR_C_DEBUGEN);
    write32(SCB_AIRCR, 0x05FA0004);
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RESET) << "S_RESET_ST, not halted";
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
    EXPECT_TRUE(wait_counter_below(0xF0000000u)) << "the program started over";
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
}

// When qemu goes away, every access fails at once instead of hanging, and
// the halt state is unknown.
TEST_F(QemuCore, TargetThatGoesAwayFailsAccesses)
{
    ASSERT_EQ(kill(target_->pid(), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (target_->alive() && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_FALSE(target_->alive());
    EXPECT_FALSE(target_->locked_up());
    EXPECT_NE(target_->end_reason().find("qemu ended (signal 9)"), std::string::npos)
        << target_->end_reason();
    uint8_t b[4];
    EXPECT_NE(zolvix_usb_read_mem(handle(), sym("counter"), 4, 1, b, 0, kKey), 0);
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_UNKNOWN);
    uint32_t v = 0;
    EXPECT_NE(zolvix_usb_read_reg(handle(), 15, &v, 0, kKey), 0);
}

// A core that locks up ends qemu: the probe sees the end by qemu's status,
// keeps qemu's reason, and reports the target as gone at once. xPSR written
// as 0 (no thumb state) makes the next instruction fault: the first time into
// the hard fault handler, whose own fault then cannot be escalated.
TEST_F(QemuCore, LockupIsReportedWithItsReason)
{
    halt();
    EXPECT_EQ(zolvix_usb_write_reg(handle(), 16, 0, 0, kKey), 0);
    control(DHCSR_C_DEBUGEN);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (reg_quiet(16) == 0 || (reg_quiet(16) & 0x1FF) != 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never in the hard fault handler";
    }
    halt();
    EXPECT_EQ(zolvix_usb_write_reg(handle(), 16, 0, 0, kKey), 0);
    control(DHCSR_C_DEBUGEN);
    while (target_->alive() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_FALSE(target_->alive());
    EXPECT_TRUE(target_->locked_up());
    const std::string why = target_->end_reason();
    EXPECT_NE(why.find("qemu ended (signal 6, aborted)"), std::string::npos) << why;
    EXPECT_NE(why.find("Lockup"), std::string::npos) << why;
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_UNKNOWN);
    uint8_t b[4];
    EXPECT_NE(zolvix_usb_read_mem(handle(), sym("counter"), 4, 1, b, 0, kKey), 0);
}

// A BKPT instruction written into the code halts the core there (a debugger's
// software breakpoint), also when only its upper byte is written; the
// original instruction written back lets it run.
TEST_F(QemuCore, BkptInstructionHaltsTheCore)
{
    struct Case {
        const char *what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"halfword", 0, {0x00, 0xBE}},
        {"upper byte alone", 1, {0xBE}},
    };
    const uint32_t fn = sym("count_step");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        halt();
        uint8_t saved[2] = {};
        ASSERT_EQ(zolvix_usb_read_mem(handle(), fn, 1, 2, saved, 0, kKey), 0);
        ASSERT_EQ(zolvix_usb_write_mem(handle(), fn + c.offset, 1, c.bytes.size(), c.bytes.data(),
                                       0, kKey),
                  0);
        write32(SCB_DFSR, 0x1F);

        control(DHCSR_C_DEBUGEN);
        ASSERT_TRUE(wait_halted());
        EXPECT_EQ(reg(15), fn);
        EXPECT_TRUE(read32(SCB_DFSR) & DFSR_BKPT);
        const uint32_t counter = read32(sym("counter"));

        ASSERT_EQ(zolvix_usb_write_mem(handle(), fn, 1, 2, saved, 0, kKey), 0);
        control(DHCSR_C_DEBUGEN);
        EXPECT_TRUE(wait_counter_above(counter + 10));
        EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_RUNNING);
    }
}

namespace {

// The nRF51's flash controller (NVMC) and flash.
constexpr uint32_t kNvmcReady = 0x4001E400;
constexpr uint32_t kNvmcConfig = 0x4001E504;
constexpr uint32_t kNvmcErasePage = 0x4001E508;
constexpr uint32_t kConfigRead = 0, kConfigWrite = 1, kConfigErase = 2;
constexpr uint32_t kFlashPage = 1024;
constexpr uint32_t kUicrCustomer = 0x10001080;  // a word of the UICR's customer area
constexpr uint32_t kTestPage = 0x10000;         // far from the program
constexpr uint32_t kScratch = 0x20000000;       // start of RAM
constexpr uint32_t kSysTickReload = 0xE000E014;

std::string nrf51_program(const char *name)
{
    return std::string(ZOLVIX_NRF51_FIRMWARE_DIR) + "/" + name;
}

}  // namespace

// The microbit machine: an nRF51 whose flash only its controller writes.
class MicrobitCore : public QemuCore {
 protected:
    void SetUp() override
    {
        if (std::string(ZOLVIX_NRF51_FIRMWARE_DIR).empty())
            GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M0 test program";
        emu::QemuOptions options;
        options.machine = "microbit";
        options.firmware = erased_ ? "" : nrf51_program("counter_nrf51.elf");
        start(options, nrf51_program("counter_nrf51.sym"));
    }

    std::vector<uint8_t> read_bytes(uint32_t address, size_t length)
    {
        std::vector<uint8_t> b(length);
        EXPECT_EQ(zolvix_usb_read_mem(handle(), address, 4, length / 4, b.data(), 0, kKey), 0);
        return b;
    }
    void erase_page(uint32_t address)
    {
        write32(kNvmcConfig, kConfigErase);
        write32(kNvmcErasePage, address);
        write32(kNvmcConfig, kConfigRead);
    }

    bool erased_ = false;
};

// The Cortex-M0 runs the program from flash, which holds it from address 0
// and is erased elsewhere.
TEST_F(MicrobitCore, RunsTheCounterFromFlash)
{
    ASSERT_TRUE(wait_counter_above(0));
    halt();
    EXPECT_EQ(read32(0), sym("stack_top")) << "initial stack pointer";
    EXPECT_EQ(read32(sym("increment")), 1u);
    EXPECT_EQ(read32(kTestPage), 0xFFFFFFFFu);
    EXPECT_EQ(reg(16) & 0x1FF, 0u) << "thread mode";
}

// Stores to flash go through the controller as on the part: without write
// enable nothing changes, with it a write clears bits only, and a page
// erase sets its page (only) to 0xFF. The running core is stopped for each
// access and runs on.
TEST_F(MicrobitCore, FlashChangesOnlyThroughItsController)
{
    ASSERT_TRUE(wait_counter_above(0));
    EXPECT_EQ(read32(kNvmcReady), 1u);

    write32(kTestPage, 0x12345678);
    EXPECT_EQ(read32(kTestPage), 0xFFFFFFFFu) << "not write-enabled";

    write32(kNvmcConfig, kConfigWrite);
    EXPECT_EQ(read32(kNvmcConfig), kConfigWrite);
    write32(kTestPage, 0xF0F0FF00);
    write32(kTestPage + kFlashPage, 0xA5A5A5A5);  // the next page
    EXPECT_EQ(read32(kTestPage), 0xF0F0FF00u);
    write32(kTestPage, 0x0FF0F0FF);
    EXPECT_EQ(read32(kTestPage), 0x00F0F000u) << "bits are only cleared";
    write32(kNvmcConfig, kConfigRead);

    erase_page(kTestPage);
    EXPECT_EQ(read_bytes(kTestPage, kFlashPage), std::vector<uint8_t>(kFlashPage, 0xFF));
    EXPECT_EQ(read32(kTestPage + kFlashPage), 0xA5A5A5A5u) << "the next page is kept";

    const uint32_t seen = read32(sym("counter"));
    EXPECT_TRUE(wait_counter_above(seen + 1)) << "the core runs on";
}

// A bus access, also one that the bus refuses (a byte read of a register
// that takes only words), leaves the halted core as it was: its registers,
// and the RAM word it borrowed to run the access from.
TEST_F(MicrobitCore, BusAccessRestoresTheCore)
{
    halt();
    const std::vector<int> numbers = {0, 1, 2, 3, 12, 14};  // those an access or a fault changes
    for (int n : numbers)
        ASSERT_EQ(zolvix_usb_write_reg(handle(), n, 0xA0000000u + n, 0, kKey), 0);
    const uint32_t pc = reg(15), xpsr = reg(16), sp = reg(13);
    write32(kScratch, 0xCAFEF00D);

    write32(kNvmcConfig, kConfigWrite);
    EXPECT_EQ(read32(kNvmcConfig), kConfigWrite);
    write32(kNvmcConfig, kConfigRead);
    uint8_t byte = 0;
    EXPECT_NE(zolvix_usb_read_mem(handle(), kSysTickReload, 1, 1, &byte, 0, kKey), 0);

    for (int n : numbers)
        EXPECT_EQ(reg(n), 0xA0000000u + n) << "r" << n;
    EXPECT_EQ(reg(15), pc);
    EXPECT_EQ(reg(16), xpsr);
    EXPECT_EQ(reg(13), sp);
    EXPECT_EQ(read32(kScratch), 0xCAFEF00Du);
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_HALTED);
}

// What was programmed through the controller survives every reset, also
// the machine's own system reset that a core in a fault handler needs: the
// program's initialised data, programmed from 1 to 0 in flash, is what the
// restarted program copies, and a UICR word keeps its value.
TEST_F(MicrobitCore, ProgrammedFlashSurvivesResets)
{
    halt();
    write32(kNvmcConfig, kConfigWrite);
    write32(sym("data_load"), 0);  // the initial value of `increment`
    write32(kUicrCustomer, 0x12345678);
    write32(kNvmcConfig, kConfigRead);

    struct Case {
        const char *what;
        bool from_fault_handler;
    };
    const Case cases[] = {{"thread mode", false}, {"fault handler", true}};
    const uint32_t step_fn = sym("count_step");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        halt();
        if (c.from_fault_handler) {
            EXPECT_EQ(zolvix_usb_write_reg(handle(), 16, 0, 0, kKey), 0);  // thumb bit off
            control(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);
            ASSERT_EQ(reg(16) & 0x1FF, 3u) << "in the hard fault handler";
        }
        write32(DCB_DEMCR, 1);  // VC_CORERESET
        write32(SCB_AIRCR, 0x05FA0004);
        ASSERT_TRUE(debug_reg(DCB_DHCSR) & DHCSR_S_HALT);
        EXPECT_EQ(reg(15), sym("reset_handler") & ~1u);
        EXPECT_EQ(read32(sym("data_load")), 0u) << "flash as programmed";
        EXPECT_EQ(read32(kUicrCustomer), 0x12345678u);
        EXPECT_EQ(read32(kNvmcConfig), kConfigRead);

        // Run to count_step: the reset handler has copied the data by then.
        write32(DCB_DEMCR, 0);
        write32(FPB_CTRL, 3);
        write32(FPB_COMP0, (step_fn & ~3u) | (step_fn & 2 ? 2u : 1u) << 30 | 1);
        control(DHCSR_C_DEBUGEN);
        ASSERT_TRUE(wait_halted());
        EXPECT_EQ(reg(15), step_fn);
        EXPECT_EQ(read32(sym("increment")), 0u);
        write32(FPB_CTRL, 2);
    }
}

// A part started erased: all its flash reads 0xFF and its core waits
// halted. The counter's raw image programmed word by word through the
// controller runs after a reset.
class MicrobitErasedCore : public MicrobitCore {
 protected:
    MicrobitErasedCore() { erased_ = true; }
};

TEST_F(MicrobitErasedCore, ProgramThroughTheControllerThenRun)
{
    EXPECT_EQ(zolvix_usb_get_status(handle(), kKey), TARGET_HALTED);
    EXPECT_EQ(read_bytes(0, kFlashPage), std::vector<uint8_t>(kFlashPage, 0xFF));
    EXPECT_EQ(read32(0x3FFFC), 0xFFFFFFFFu) << "the last word of flash";

    std::ifstream in(nrf51_program("counter_nrf51.bin"), std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    image.resize((image.size() + 3) / 4 * 4, 0xFF);
    write32(kNvmcConfig, kConfigWrite);
    ASSERT_EQ(zolvix_usb_write_mem(handle(), 0, 4, image.size() / 4, image.data(), 0, kKey), 0);
    write32(kNvmcConfig, kConfigRead);
    EXPECT_EQ(read_bytes(0, image.size()), image);

    write32(SCB_AIRCR, 0x05FA0004);
    control(DHCSR_C_DEBUGEN);
    EXPECT_TRUE(wait_counter_above(0));
}

// On the mps2-an385 too, device registers are reached on the core's bus: a
// write to the SysTick reload register reads back, and a write where qemu's
// memory map has nothing fails as a read there does.
TEST_F(QemuCore, DeviceRegistersAreReachedOnTheBus)
{
    halt();
    write32(kSysTickReload, 0x00123456);
    EXPECT_EQ(read32(kSysTickReload), 0x00123456u);
    write32(kSysTickReload, 0);
    EXPECT_EQ(read32(SCB_CPUID) >> 4 & 0xFFF, 0xC23u) << "CPUID: a Cortex-M3";

    // A byte access the SysTick refuses fails, and leaves no fault status.
    uint8_t byte = 0;
    EXPECT_NE(zolvix_usb_read_mem(handle(), kSysTickReload, 1, 1, &byte, 0, kKey), 0);
    EXPECT_EQ(read32(SCB_CFSR), 0u);
    EXPECT_EQ(read32(SCB_HFSR), 0u);

    constexpr uint32_t kNothing = 0x40200200;  // past the Ethernet controller's registers
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_NE(zolvix_usb_write_mem(handle(), kNothing, 4, 1, b, 0, kKey), 0);
    EXPECT_NE(zolvix_usb_read_mem(handle(), kNothing, 4, 1, b, 0, kKey), 0);
}

// Where a refused access could not be taken as a fault and undone (in the
// hard fault handler, where it would lock the core up and end qemu; with no
// memory for the exception frame), the access does not run on the core:
// qemu lives on, the registers a fault would stack keep their values, and a
// word of a device still reads.
TEST_F(MicrobitCore, NoRefusedAccessWhereItCannotBeUndone)
{
    struct Case {
        const char *what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"in the hard fault handler",
         [this] {
             EXPECT_EQ(zolvix_usb_write_reg(handle(), 16, 0, 0, kKey), 0);  // thumb bit off
             control(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);
             EXPECT_EQ(reg(16) & 0x1FF, 3u);
         }},
        {"stack pointer outside memory",
         [this] { EXPECT_EQ(zolvix_usb_write_reg(handle(), 13, 0x30000000, 0, kKey), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        halt();
        c.prepare();
        const std::vector<int> stacked = {2, 3, 12, 14};  // with r0, r1, PC, xPSR
        for (int n : stacked)
            EXPECT_EQ(zolvix_usb_write_reg(handle(), n, 0xA0000000u + n, 0, kKey), 0);
        uint8_t byte = 0;
        zolvix_usb_read_mem(handle(), kSysTickReload, 1, 1, &byte, 0, kKey);  // either answer
        EXPECT_TRUE(target_->alive()) << target_->end_reason();
        for (int n : stacked)
            EXPECT_EQ(reg(n), 0xA0000000u + n) << "r" << n;
        EXPECT_EQ(read32(kNvmcReady), 1u);
        write32(SCB_AIRCR, 0x05FA0004);  // back to the program
    }
}

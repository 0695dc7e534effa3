// Semihosting calls served on a fake halted core: the result in r0, the PC
// past the BKPT, output on the right stream, exits with their status.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "semihosting.h"

namespace zolvix::target {
namespace {

// Memory regions and registers of a halted core; reads outside the regions
// fail as the probe would.
class FakeCore : public CoreAccess {
 public:
    // A region's size is fixed when add_ram() makes it, so the region list is also the core's
    // whole memory map.
    struct Region {
        uint32_t start;
        std::vector<uint8_t> bytes;
    };
    std::vector<Region> regions;
    std::array<uint32_t, kRegisterCount> regs{};

    void add_ram(uint32_t start, size_t size)
    {
        regions.push_back({start, std::vector<uint8_t>(size)});
    }
    // Finds the host bytes behind a target range, or returns null unless one region holds the
    // whole range. The end is computed in 64 bits because a 32-bit sum near the top of the address
    // space would wrap and seem to fit. With RAM at 0x20000000 of 0x1000 bytes, 4 bytes at
    // 0x20000FFD end at 0x20001001 and give null.
    uint8_t *at(uint32_t address, size_t length)
    {
        for (Region &r : regions)
            if (address >= r.start &&
                uint64_t{address} + length <= r.start + uint64_t{r.bytes.size()})
                return r.bytes.data() + (address - r.start);
        return nullptr;
    }
    // The range must be mapped before this is called, because the pointer from at() is used
    // without a check.
    void poke(uint32_t address, std::span<const uint8_t> data)
    {
        std::copy(data.begin(), data.end(), at(address, data.size()));
    }
    void poke32(uint32_t address, uint32_t v)
    {
        // The bytes are laid out little-endian by hand, as the core stores words, so the host's
        // own byte order does not matter: 0x20000200 becomes 00 02 00 20.
        const std::array<uint8_t, 4> b{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                       uint8_t(v >> 24)};
        poke(address, b);
    }

    Result read_memory(uint32_t address, std::span<uint8_t> out) override
    {
        const uint8_t *p = at(address, out.size());
        if (!p)
            return Result::failure("no memory at " + std::to_string(address));
        std::copy(p, p + out.size(), out.begin());
        return Result::success();
    }
    Result write_memory(uint32_t address, std::span<const uint8_t> data) override
    {
        uint8_t *p = at(address, data.size());
        if (!p)
            return Result::failure("no memory at " + std::to_string(address));
        std::copy(data.begin(), data.end(), p);
        return Result::success();
    }
    Result read_register(unsigned number, uint32_t &value) override
    {
        // at() checks the index, so a register number outside the array throws and fails the test
        // instead of reading a neighbouring value.
        value = regs.at(number);
        return Result::success();
    }
    Result write_register(unsigned number, uint32_t value) override
    {
        regs.at(number) = value;
        return Result::success();
    }
};

// Keeps the console output as two strings, with stream 2 in err and any other stream in out. The
// clocks return constants, so the table below can compare r0 with exact numbers.
struct FakeHost : SemihostHost {
    std::string out, err;
    void write(int stream, std::span<const uint8_t> bytes) override
    {
        (stream == 2 ? err : out).append(bytes.begin(), bytes.end());
    }
    uint64_t elapsed_centiseconds() override { return 1234; }
    uint64_t unix_seconds() override { return 1800000000; }
};

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kBlock = kRam + 0x100;  // argument block
constexpr uint32_t kText = kRam + 0x200;

struct Core {
    FakeCore t;
    FakeHost host;
    // Halts the core on a semihosting breakpoint: the bytes AB BE are the little-endian halfword
    // 0xBEAB, the Thumb instruction BKPT 0xAB. RAM is a separate 4 KiB region, which gives strings
    // a hard end to run into.
    Core()
    {
        t.add_ram(0, 0x2000);
        t.add_ram(kRam, 0x1000);
        t.poke(kCode, std::array<uint8_t, 2>{0xAB, 0xBE});
        t.regs[15] = kCode;
    }
    // Places the call: op in r0, r1 the argument (or a block of words).
    SemihostResult call(uint32_t op, uint32_t arg)
    {
        t.regs[0] = op;
        t.regs[1] = arg;
        return serve_semihosting(t, host);
    }
    // Writes word i at kBlock + 4 * i and passes the block's address in r1. The block has 0x100
    // bytes before kText, so more than 64 words would overwrite the text placed there.
    SemihostResult call_block(uint32_t op, std::vector<uint32_t> words)
    {
        for (size_t i = 0; i < words.size(); i++)
            t.poke32(kBlock + 4 * static_cast<uint32_t>(i), words[i]);
        return call(op, kBlock);
    }
    void text(const std::string &s)
    {
        // The extra byte is the terminating NUL that std::string keeps after its characters;
        // without it a zero-terminated read would depend on what RAM held before.
        t.poke(kText, std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size() + 1));
    }
};

TEST(Semihosting, ServesConsoleCallsAndMovesPastTheBkpt)
{
    using namespace semihost;
    struct Case {
        const char *name;
        std::function<SemihostResult(Core &)> call;
        uint32_t r0;
        const char *out;
        const char *err;
    };
    const Case cases[] = {
        {"write a character",
         [](Core &c) {
             c.text("Q");
             return c.call(kWriteC, kText);
         },
         0, "Q", ""},
        {"write a string",
         [](Core &c) {
             c.text("hello\n");
             return c.call(kWrite0, kText);
         },
         0, "hello\n", ""},
        {"write to stdout",
         [](Core &c) {
             c.text("abcdef");
             // The words are handle, address and length. Four of the six characters come out, so
             // the length decides and not the NUL.
             return c.call_block(kWrite, {1, kText, 4});
         },
         0, "abcd", ""},
        {"write to stderr",
         [](Core &c) {
             c.text("oops");
             return c.call_block(kWrite, {2, kText, 4});
         },
         0, "", "oops"},
        {"write to a file handle",
         [](Core &c) {
             c.text("x");
             // Handle 7 is neither console stream, and r0 reports the count of bytes left over,
             // here 1 of 1.
             return c.call_block(kWrite, {7, kText, 1});
         },
         1, "", ""},  // one byte not written
        {"open :tt for writing",
         [](Core &c) {
             c.text(":tt");
             // The words are name address, mode and name length, and the length of 3 leaves out
             // the NUL. Mode 4 yields the output handle, mode 8 in the next case the error handle.
             return c.call_block(kOpen, {kText, 4, 3});
         },
         kStdout, "", ""},
        {"open :tt for appending",
         [](Core &c) {
             c.text(":tt");
             return c.call_block(kOpen, {kText, 8, 3});
         },
         kStderr, "", ""},
        {"open a file",
         [](Core &c) {
             c.text("log");
             // This is the same mode as for :tt above, so it is the name alone that makes the call
             // return -1 in r0.
             return c.call_block(kOpen, {kText, 4, 3});
         },
         0xFFFFFFFF, "", ""},
        {"is a tty", [](Core &c) { return c.call_block(kIsTty, {1}); }, 1, "", ""},
        {"clock", [](Core &c) { return c.call(kClock, 0); }, 1234, "", ""},
        {"time", [](Core &c) { return c.call(kTime, 0); }, 1800000000, "", ""},
        {"not served (read a character)", [](Core &c) { return c.call(0x07, 0); }, 0xFFFFFFFF, "",
         ""},
    };
    for (const Case &c : cases) {
        // A new core per case is needed because the host's strings accumulate and a served call
        // changes r0 and the PC.
        Core core;
        const SemihostResult r = c.call(core);
        ASSERT_EQ(r.outcome, SemihostOutcome::served) << c.name << ": " << r.error;
        EXPECT_EQ(core.t.regs[0], c.r0) << c.name;
        // BKPT is a 16-bit instruction, so resuming after it means the PC plus 2; a PC left in
        // place would hit the same breakpoint again.
        EXPECT_EQ(core.t.regs[15], kCode + 2) << c.name;
        EXPECT_EQ(core.host.out, c.out) << c.name;
        EXPECT_EQ(core.host.err, c.err) << c.name;
    }
}

TEST(Semihosting, StringsLongerThanOneReadAndNearTheEndOfMemory)
{
    Core core;
    // The 300 characters and their NUL end at 0x2000032D, well inside RAM, so this part tests only
    // the joining of pieces.
    const std::string line(300, 'z');
    core.text(line);
    ASSERT_EQ(core.call(semihost::kWrite0, kText).outcome, SemihostOutcome::served);
    EXPECT_EQ(core.host.out, line);

    // A string ending 3 bytes before the end of RAM: no read may run past it.
    Core edge;
    // This is 0x20000FFD, so 'o', 'k' and the NUL fill the last three bytes of RAM. A read of even
    // 4 bytes from here makes at() return null.
    const uint32_t at = kRam + 0x1000 - 3;
    edge.t.poke(at, std::array<uint8_t, 3>{'o', 'k', 0});
    ASSERT_EQ(edge.call(semihost::kWrite0, at).outcome, SemihostOutcome::served);
    EXPECT_EQ(edge.host.out, "ok");
}

TEST(Semihosting, ExitsCarryTheProgramStatus)
{
    using namespace semihost;
    struct Case {
        const char *name;
        std::function<SemihostResult(Core &)> call;
        int status;
    };
    // The plain exit carries its reason directly in r1 and has no room for a status, so it can
    // yield just 0 or 1. The extended exit points r1 at a block of reason and status.
    const Case cases[] = {
        {"exit, application ended", [](Core &c) { return c.call(kExit, kApplicationExit); }, 0},
        {"exit, run-time error", [](Core &c) { return c.call(kExit, 0x20023); }, 1},
        {"extended exit 0",
         [](Core &c) {
             return c.call_block(kExitExtended, {kApplicationExit, 0});
         },
         0},
        {"extended exit 3",
         [](Core &c) {
             return c.call_block(kExitExtended, {kApplicationExit, 3});
         },
         3},
        {"extended exit 256 is not success",
         [](Core &c) {
             // A process status keeps 8 bits, and 256 & 0xFF is 0; passing it on would turn a
             // failure into success, hence 1.
             return c.call_block(kExitExtended, {kApplicationExit, 256});
         },
         1},
        {"extended exit, other reason",
         [](Core &c) {
             // The second word is 0, yet the result is 1: the status counts only together with the
             // reason kApplicationExit.
             return c.call_block(kExitExtended, {0x20022, 0});
         },
         1},
    };
    for (const Case &c : cases) {
        Core core;
        const SemihostResult r = c.call(core);
        ASSERT_EQ(r.outcome, SemihostOutcome::exited) << c.name;
        EXPECT_EQ(r.exit_status, c.status) << c.name;
        EXPECT_EQ(core.t.regs[15], kCode) << c.name;  // the program stays where it ended
    }
}

TEST(Semihosting, LeavesOtherHaltsAlone)
{
    Core core;
    core.t.poke(kCode, std::array<uint8_t, 2>{0x01, 0xBE});  // BKPT 1: a debugger's
    // r0 holds a valid operation, so the breakpoint's number is the one thing that tells this halt
    // from a semihosting call.
    core.t.regs[0] = semihost::kWrite0;
    const SemihostResult r = serve_semihosting(core.t, core.host);
    EXPECT_EQ(r.outcome, SemihostOutcome::not_semihost);
    EXPECT_EQ(r.pc, kCode);
    EXPECT_EQ(core.t.regs[0], semihost::kWrite0);
    EXPECT_EQ(core.t.regs[15], kCode);

    // The address lies between the two regions. The expected text is the one
    // FakeCore::read_memory() builds, which shows that the probe's own error reaches the caller.
    core.t.regs[15] = 0x9000000;  // the PC in no memory
    const SemihostResult lost = serve_semihosting(core.t, core.host);
    EXPECT_EQ(lost.outcome, SemihostOutcome::failed);
    EXPECT_EQ(lost.error, "no memory at " + std::to_string(0x9000000));
}

}  // namespace
}  // namespace zolvix::target

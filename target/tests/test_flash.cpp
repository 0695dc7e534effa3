// The flash driver and the nRF51 family against an in-memory nRF51: code
// flash, FICR and an NVMC that enforces the reference manual's rules (a
// write needs CONFIG write enable, an erase erase enable, nothing starts
// while the controller is busy, flash takes whole words and a write only
// clears bits), and a core that executes the loader's Thumb instructions.
// Faults the model can be told to show (a controller that stays busy, one
// that ignores CONFIG, a write that does not take) are the errors qemu's
// model cannot produce.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash.h"
#include "flash_nrf51.h"

using namespace zolvix::target;
using namespace zolvix::target::flash;
namespace n = zolvix::target::flash::nrf51;

namespace {

// Time moves only when the driver sleeps, so a 2000 ms timeout runs out at once in real time. A
// wait loop that polled without calling sleep_ms would never reach its deadline here.
struct FakeClock : Clock {
    uint64_t now = 0;
    uint64_t now_ms() override { return now; }
    void sleep_ms(unsigned ms) override { now += ms; }
};

// 64 pages of 1024 bytes end at 0x10000, the first address past the flash, which the range tests
// below lean on.
constexpr uint32_t kPages = 64;  // 64 KiB of code flash

class Nrf51Model : public Target {
 public:
    std::vector<uint8_t> flash = std::vector<uint8_t>(kPages * n::kPageSize, 0xFF);
    std::vector<uint8_t> uicr = std::vector<uint8_t>(n::kUicrSize, 0xFF);
    std::vector<uint8_t> ram;
    uint32_t config = 0;
    // Busy time is counted in READY reads, not in clock time, so a driver that never polls READY
    // finds the controller busy for good.
    unsigned busy_reads = 0;  // READY reads 0 this many more times
    // Behaviour.
    unsigned erase_busy_reads = 3;  // a page erase keeps READY low this long
    // The core, running from RAM, goes on while a word is written (the probe's
    // bus access waits until it is done).
    unsigned core_write_busy_reads = 2;
    bool stays_busy = false;          // READY never comes back
    // Compared with the two low bits of the value written (0 to 3), so -1 matches nothing and
    // turns the fault off.
    int ignored_config = -1;          // CONFIG writes of this value do nothing
    // The default is no word address in flash or UICR, so it switches the fault off.
    uint32_t lost_word = 0xFFFFFFFF;  // a flash write here does not take
    // What happened.
    std::vector<std::string> violations;  // the manual's rules broken
    // flash_words_written also counts words written to UICR and the lost word. Writes by the probe
    // and by the core both end up in it, since both go through write_word.
    unsigned page_erases = 0, erase_alls = 0, flash_words_written = 0, ready_reads = 0;
    unsigned resumes = 0;
    // The core.
    std::array<uint32_t, 17> regs{};
    // The core starts halted, so a driver may load registers before the first resume without
    // breaking a rule.
    bool halted = true;

    explicit Nrf51Model(uint32_t ram_size = 16 * 1024) : ram(ram_size) {}

    // stays_busy wins over the count: reading READY can use up busy_reads but never clears this
    // flag.
    bool busy() const { return stays_busy || busy_reads > 0; }

    // Word access to the bus, as the probe or the core makes it.
    bool read_word(uint32_t a, uint32_t &v)
    {
        // Reading READY has a side effect: the state is sampled first and the count lowered after.
        // With busy_reads at 3, three reads give 0 and the fourth gives 1.
        if (a == n::kReady) {
            ++ready_reads;
            v = busy() ? 0 : 1;
            if (busy_reads > 0)
                --busy_reads;
            return true;
        }
        if (a == n::kConfig)
            return v = config, true;
        if (a == n::kFicrCodePageSize)
            return v = n::kPageSize, true;
        // The size is given in pages, not bytes, so it has to be multiplied by the page size: 64 *
        // 1024.
        if (a == n::kFicrCodeSize)
            return v = kPages, true;
        // The low half, 0x0001, is what the identification test expects to see in the chip's name.
        if (a == n::kFicrConfigId)
            return v = 0x00720001, true;
        // The RAM size is split into a block count here and a block size below, whose product is
        // the real size. 32 KiB gives 4 blocks of 0x2000. 512 bytes would give 0 blocks, so it is
        // told as 1 block of 512.
        if (a == n::kFicrNumRamBlock)
            return v = static_cast<uint32_t>(ram.size() / 0x2000 ? ram.size() / 0x2000 : 1), true;
        if (a == n::kFicrSizeRamBlocks)
            return v = static_cast<uint32_t>(ram.size() >= 0x2000 ? 0x2000 : ram.size()), true;
        // Little-endian assembly. The top byte is widened to uint32_t before the shift because a
        // plain byte becomes a signed int, and 0x80 or more shifted by 24 would run into its sign
        // bit.
        if (uint8_t *p = bytes(a))
            return v = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24, true;
        return false;
    }
    // Returning false means a bus fault the caller sees at once. Most broken rules return true
    // instead and only leave an entry in violations, so a test must check that list as well as the
    // driver's result.
    bool write_word(uint32_t a, uint32_t v)
    {
        if (a == n::kConfig) {
            // While the controller is busy the new value is dropped and the attempt recorded, so a
            // driver must wait for READY before it opens or locks the controller.
            if (busy())
                violations.push_back("CONFIG written while busy");
            else if (static_cast<int>(v & 3) != ignored_config)
                config = v & 3;
            return true;
        }
        if (a == n::kErasePage || a == n::kEraseAll || a == n::kEraseUicr) {
            if (config != n::kConfigEraseEnable)
                return violations.push_back("erase without erase enable"), true;
            if (busy())
                return violations.push_back("erase while busy"), true;
            if (a == n::kErasePage) {
                // The value written is the page's start address: 0x400 erases page 1, while 0x404
                // or 0x10000 is recorded and erases nothing.
                if (v % n::kPageSize || v >= flash.size())
                    return violations.push_back("bad ERASEPAGE"), true;
                std::fill_n(flash.begin() + v, n::kPageSize, 0xFF);
                ++page_erases;
            } else if (a == n::kEraseAll) {
                // Erasing everything takes UICR along with the code flash, unlike a page erase.
                std::fill(flash.begin(), flash.end(), 0xFF);
                std::fill(uicr.begin(), uicr.end(), 0xFF);
                ++erase_alls;
            } else {
                std::fill(uicr.begin(), uicr.end(), 0xFF);
            }
            // The content is already 0xFF at this point. Only READY lags behind, so a driver that
            // skips the wait is caught by the busy checks and not by stale data.
            busy_reads = erase_busy_reads;
            return true;
        }
        if (a < flash.size() || (a >= n::kUicrStart && a < n::kUicrStart + n::kUicrSize)) {
            // A flash write without write enable is a bus fault here.
            if (config != n::kConfigWriteEnable)
                return violations.push_back("write without write enable"), false;
            // The write is recorded but still carried out, so the data can look right although the
            // rule was broken.
            if (busy())
                violations.push_back("write while busy");
            ++flash_words_written;
            // The write is counted and answered with success. Only reading the word back shows
            // that it is missing.
            if (a == lost_word)
                return true;
            uint8_t *p = bytes(a);
            // Writing 0x0F over 0xF0 leaves 0x00, whereas over an erased 0xFF it leaves 0x0F. A
            // page that was not erased first therefore ends up with wrong content.
            for (int i = 0; i < 4; ++i)
                p[i] &= static_cast<uint8_t>(v >> (8 * i));  // only clears bits
            return true;
        }
        // Flash and UICR addresses have returned above, so this branch stores to RAM, where bits
        // can be set as well as cleared and no enable is needed.
        if (uint8_t *p = bytes(a); p && a >= 0x20000000) {
            for (int i = 0; i < 4; ++i)
                p[i] = static_cast<uint8_t>(v >> (8 * i));
            return true;
        }
        return false;
    }
    // Maps an address to its backing byte. Registers have none and give nullptr, which is why they
    // can be reached as whole words but not byte by byte.
    uint8_t *bytes(uint32_t a)
    {
        if (a < flash.size())
            return &flash[a];
        if (a >= n::kUicrStart && a < n::kUicrStart + uicr.size())
            return &uicr[a - n::kUicrStart];
        if (a >= n::kRamStart && a < n::kRamStart + ram.size())
            return &ram[a - n::kRamStart];
        return nullptr;
    }

    // Target: the probe's accesses. Flash and registers take whole words only.
    Result read_memory(uint32_t a, std::span<uint8_t> out) override
    {
        // Aligned stretches go as words, the ragged ends as bytes. Seven bytes from address 6 are
        // read as bytes 6 and 7, the word at 8 and the byte at 12. A fault midway leaves the part
        // already read in out.
        for (size_t i = 0; i < out.size();) {
            uint32_t v = 0;
            if ((a + i) % 4 == 0 && out.size() - i >= 4) {
                if (!read_word(a + static_cast<uint32_t>(i), v))
                    return Result::failure("bus fault");
                for (int k = 0; k < 4; ++k)
                    out[i + k] = static_cast<uint8_t>(v >> (8 * k));
                i += 4;
            } else {
                uint8_t *p = bytes(a + static_cast<uint32_t>(i));
                if (!p)
                    return Result::failure("bus fault");
                out[i++] = *p;
            }
        }
        return Result::success();
    }
    Result write_memory(uint32_t a, std::span<const uint8_t> data) override
    {
        // Splits like read_memory, but a leftover byte is accepted in RAM alone. A driver must
        // round flash writes out to whole aligned words itself, and words before a failing one
        // stay written.
        for (size_t i = 0; i < data.size();) {
            const uint32_t at = a + static_cast<uint32_t>(i);
            if (at % 4 == 0 && data.size() - i >= 4) {
                const uint32_t v =
                    data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint32_t{data[i + 3]} << 24;
                if (!write_word(at, v))
                    return Result::failure("bus fault");
                i += 4;
            } else if (at >= n::kRamStart && bytes(at)) {
                *bytes(at) = data[i++];
            } else {
                violations.push_back("byte write outside RAM");
                return Result::failure("bus fault");
            }
        }
        return Result::success();
    }
    Result read_register(unsigned number, uint32_t &value) override
    {
        // at() throws for a number above 16, so a wrong register number cannot quietly read past
        // the array.
        value = regs.at(number);
        return Result::success();
    }
    Result write_register(unsigned number, uint32_t value) override
    {
        if (!halted)
            violations.push_back("register written while running");
        regs.at(number) = value;
        return Result::success();
    }
    Result halt() override { return halted = true, Result::success(); }
    // The core runs at once until it stops: the Thumb instructions of the
    // loader (what an ARMv6-M core does with them), nothing else.
    Result resume() override
    {
        // The run finishes inside this call, so the first poll afterwards already sees its
        // outcome. After a BKPT halted is true again. The other ways out of execute() leave it
        // false, and poll then reports a core still running.
        ++resumes;
        halted = false;
        execute();
        return Result::success();
    }
    Result step() override { return Result::failure("not modelled"); }
    Result poll(bool &h, StopInfo &why) override
    {
        // The reason is breakpoint however the core came to halt, so the driver has to look at pc
        // to tell a finished loader from a stray stop.
        h = halted;
        if (h)
            why.reason = StopInfo::Reason::breakpoint;
        return Result::success();
    }
    // The model has no breakpoints, reset, voltage or speed. These calls answer with failure, so a
    // driver that came to depend on one would get an error and not a false success.
    Result insert_point(PointKind, uint32_t, uint32_t) override { return Result::failure("no"); }
    Result remove_point(PointKind, uint32_t, uint32_t) override { return Result::failure("no"); }
    Result reset(bool) override { return Result::failure("no"); }
    Result target_voltage(double &) override { return Result::failure("no"); }
    Result set_speed(unsigned, unsigned &) override { return Result::failure("no"); }
    Result detach() override { return Result::failure("no"); }

    // Interprets the loader from the pc and registers the driver has set. Of the flags only Z is
    // kept, because beq and bne are the only conditional branches it knows.
    void execute()
    {
        bool z = false;
        // The bound ends a loader that loops forever, for example one polling a READY that never
        // comes, so the test fails and does not hang.
        for (unsigned count = 0; count < 10'000'000; ++count) {
            // A reference into regs. It moves on only at the bottom of the loop, so each
            // instruction sees its own address, and stopping on BKPT leaves pc pointing at the
            // BKPT itself.
            uint32_t &pc = regs[15];
            uint8_t *p = bytes(pc);
            if (!p || pc < n::kRamStart)
                return violations.push_back("executes outside RAM");
            const uint16_t op = static_cast<uint16_t>(p[0] | p[1] << 8);
            uint32_t next = pc + 2;
            const unsigned rd = op & 7, rn = (op >> 3) & 7;
            // Nothing to do, as the model raises no interrupts. It is listed so that it does not
            // count as unknown.
            if (op == 0xB672) {                    // cpsid i
            } else if ((op & 0xF800) == 0x2800) {  // cmp rn, #imm8
                z = regs[(op >> 8) & 7] == (op & 0xFF);
            } else if ((op & 0xF800) == 0x6800 ||
                       (op & 0xF800) == 0x6000) {  // ldr / str [rn, #imm5*4]
                // The 5-bit offset counts words. 0x6848 has offset field 1, rn 1 and rd 0, and bit
                // 11 makes it a load, so it reads r0 from r1 + 4.
                const uint32_t a = regs[rn] + ((op >> 6) & 0x1F) * 4;
                const bool ok = (op & 0x0800) ? read_word(a, regs[rd]) : write_word(a, regs[rd]);
                if (!ok)
                    return violations.push_back("core bus fault");
                // Set after the store, so the loader must poll READY before its next flash word,
                // or write_word records a write while busy. Probe writes do not pass through here
                // and leave the controller ready.
                if (!(op & 0x0800) && a < flash.size())
                    busy_reads = core_write_busy_reads;
            } else if ((op & 0xF800) == 0x0000) {  // lsls rd, rm, #imm5
                regs[rd] = regs[rn] << ((op >> 6) & 0x1F);
                z = regs[rd] == 0;
            } else if ((op & 0xF000) == 0x3000) {  // adds / subs rdn, #imm8
                uint32_t &r = regs[(op >> 8) & 7];
                // Bit 11 separates subs from adds. Z follows the result, which lets a count-down
                // loop end with bne.
                r = (op & 0x0800) ? r - (op & 0xFF) : r + (op & 0xFF);
                z = r == 0;
            } else if ((op & 0xFE00) == 0xD000) {  // beq / bne
                // Bit 8 is 0 for beq and 1 for bne, so the branch is taken when it differs from Z.
                // The offset is a signed byte counted in halfwords from pc + 4: 0xFC is -4, which
                // lands at pc - 4.
                if (((op >> 8) & 1) != z)
                    next = pc + 4 + static_cast<int8_t>(op & 0xFF) * 2;
            } else if ((op & 0xF800) == 0xE000) {  // b
                // Shifting left by 21 puts bit 10, the offset's sign, at the top. Shifting back by
                // only 20 extends the sign and doubles the value in one go. 0xE7FE gives -4, so
                // next equals pc, a branch to itself.
                next = pc + 4 + (static_cast<int32_t>(uint32_t{op} << 21) >> 20);
            } else if ((op & 0xFF00) == 0xBE00) {  // bkpt: the debugger sees a halt
                halted = true;
                return;
            } else {
                return violations.push_back("unknown instruction");
            }
            pc = next;
        }
        violations.push_back("the core never stopped");
    }
};

// Uses EXPECT and not ASSERT because a fatal assertion can only be used in a function returning
// void.
Chip identified(Nrf51Model &model)
{
    Chip chip;
    bool found = false;
    EXPECT_TRUE(identify(model, chip, found).ok);
    EXPECT_TRUE(found);
    return chip;
}

// A step of 7 makes the 256 bytes of a block all different, and the i >> 8 term shifts the next
// block by one, so data written to the wrong page shows up. With seed 3 the bytes run 3, 10, 17,
// and byte 256 is 4.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

TEST(FlashNrf51, IdentifiesTheChipFromFicr)
{
    Nrf51Model model(32 * 1024);
    const Chip chip = identified(model);
    EXPECT_EQ(chip.name, "nRF51 (HWID 0x0001)");
    ASSERT_EQ(chip.regions.size(), 2u);
    EXPECT_EQ(chip.regions[0].start, 0u);
    EXPECT_EQ(chip.regions[0].size, kPages * 1024);
    EXPECT_EQ(chip.regions[0].erase_unit, 1024u);
    EXPECT_FALSE(chip.regions[0].configuration);
    EXPECT_EQ(chip.regions[1].start, n::kUicrStart);
    EXPECT_TRUE(chip.regions[1].configuration);
    EXPECT_EQ(chip.ram_size, 32u * 1024);
}

// A target without the nRF51's FICR and NVMC (memory missing there, or a
// page size that is not the family's) is no nRF51.
TEST(FlashNrf51, OtherChipsAreNotTakenForOne)
{
    struct Empty : Nrf51Model {
        Result read_memory(uint32_t a, std::span<uint8_t> out) override
        {
            // The range takes in FICR, UICR and RAM, while code flash below it still answers. An
            // address that faults there must yield "not found" with an ok result, not an error.
            if (a >= 0x10000000 && a < 0x50000000)
                return Result::failure("bus fault");
            return Nrf51Model::read_memory(a, out);
        }
    } empty;
    Chip chip;
    // Starts as true so that the check below proves identify() cleared it.
    bool found = true;
    EXPECT_TRUE(identify(empty, chip, found).ok);
    EXPECT_FALSE(found);

    struct Lost : Nrf51Model {
        Result read_memory(uint32_t, std::span<uint8_t>) override { return Result::lost("gone"); }
    } lost;
    // A lost link must come through as such. Reporting it as "not this chip" would hide that
    // nothing was read.
    EXPECT_TRUE(identify(lost, chip, found).link_lost);
}

// Both ways of programming, the same outcomes: pages the image touches are
// erased and written, bytes of those pages outside the image kept, other
// pages untouched, the controller read-only afterwards, no rule broken.
TEST(FlashNrf51, ProgramsKeepingTheRestOfEachPage)
{
    for (const bool loader : {true, false}) {
        SCOPED_TRACE(loader ? "loader" : "probe writes");
        Nrf51Model model;
        FakeClock clock;
        const Chip chip = identified(model);
        // Old content everywhere; the image covers pages 1-6 partly (from the
        // middle of page 1 to the middle of page 6).
        for (size_t i = 0; i < model.flash.size(); ++i)
            model.flash[i] = static_cast<uint8_t>(i / 1024);
        const std::vector<uint8_t> old = model.flash;
        const std::vector<uint8_t> image = pattern(5 * 1024, 3);
        // The image runs from 1536 to 6656, that is to 512 bytes into page 6. It touches six pages
        // although it is only five pages long, and the first and last each have a half to keep.
        const Piece piece{1024 + 512, image};
        Options o;
        o.use_loader = loader;
        o.verify = true;
        Report report;
        const Result r = program(model, clock, chip, std::span(&piece, 1), o, report);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(report.loader_used, loader);
        EXPECT_EQ(model.page_erases, 6u);
        // Neighbouring pages are reported as one merged range, not as six entries.
        ASSERT_EQ(report.erased.size(), 1u);
        EXPECT_EQ(report.erased[0].address, 1024u);
        EXPECT_EQ(report.erased[0].length, 6u * 1024);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), model.flash.begin() + 1536));
        EXPECT_TRUE(std::equal(old.begin(), old.begin() + 1536, model.flash.begin()));
        EXPECT_TRUE(std::equal(old.begin() + 1536 + image.size(), old.end(),
                               model.flash.begin() + 1536 + image.size()));
        EXPECT_EQ(model.config, n::kConfigReadOnly);
        EXPECT_TRUE(model.violations.empty()) << model.violations.front();
        EXPECT_EQ(loader ? 2u : 0u, model.resumes);  // 6 KiB in 4 KiB blocks
    }
}

// With a RAM too small for the routine and two buffers, the probe writes.
TEST(FlashNrf51, SmallRamFallsBackToProbeWrites)
{
    // 512 bytes is less than one 0x2000 block, so this also runs the model's 1-block answer for
    // the RAM size.
    Nrf51Model model(512);
    FakeClock clock;
    Chip chip = identified(model);
    const std::vector<uint8_t> image = pattern(2048, 9);
    const Piece piece{0, image};
    Report report;
    // The default options ask for the loader, as LoaderThatStopsEarlyIsAFailure relies on, so the
    // fallback is the driver's own choice and is told through loader_used.
    ASSERT_TRUE(program(model, clock, chip, std::span(&piece, 1), {}, report).ok);
    EXPECT_FALSE(report.loader_used);
    EXPECT_EQ(model.resumes, 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), model.flash.begin()));
}

TEST(FlashNrf51, SkipUnchangedWritesOnlyChangedPages)
{
    Nrf51Model model;
    FakeClock clock;
    const Chip chip = identified(model);
    std::vector<uint8_t> image = pattern(4 * 1024, 1);
    // The same piece is used for all three runs and must refer to image's bytes, because the
    // change made to image further down has to reach the driver through it.
    Piece piece{0, image};
    Options o;
    o.skip_unchanged = true;
    Report first;
    ASSERT_TRUE(program(model, clock, chip, std::span(&piece, 1), o, first).ok);
    EXPECT_EQ(first.bytes_written, image.size());

    Report again;
    // Cleared so that the counts below belong to the second and third runs alone.
    model.page_erases = model.flash_words_written = 0;
    ASSERT_TRUE(program(model, clock, chip, std::span(&piece, 1), o, again).ok);
    EXPECT_EQ(model.page_erases, 0u);
    EXPECT_EQ(model.flash_words_written, 0u);
    EXPECT_EQ(again.bytes_written, 0u);
    ASSERT_EQ(again.skipped.size(), 1u);
    EXPECT_EQ(again.skipped[0].length, 4u * 1024);

    image[2 * 1024 + 5] ^= 0x40;  // one byte of page 2
    Report changed;
    ASSERT_TRUE(program(model, clock, chip, std::span(&piece, 1), o, changed).ok);
    EXPECT_EQ(model.page_erases, 1u);
    ASSERT_EQ(changed.erased.size(), 1u);
    EXPECT_EQ(changed.erased[0].address, 2u * 1024);
    // One changed bit costs a whole page of writing, since the erase clears the other 1023 bytes
    // too.
    EXPECT_EQ(changed.bytes_written, 1024u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), model.flash.begin()));
    EXPECT_TRUE(model.violations.empty());
}

TEST(FlashNrf51, ChipEraseClearsEverythingAndProgramsOnlyTheImage)
{
    Nrf51Model model;
    FakeClock clock;
    const Chip chip = identified(model);
    // Filled with zeros, so that any byte the erase missed stands out against 0xFF.
    std::fill(model.flash.begin(), model.flash.end(), 0x00);
    std::fill(model.uicr.begin(), model.uicr.end(), 0x00);
    Report erased;
    ASSERT_TRUE(erase_chip(model, clock, chip, {}, erased).ok);
    EXPECT_TRUE(erased.chip_erased);
    EXPECT_EQ(std::count(model.flash.begin(), model.flash.end(), 0xFF),
              static_cast<long>(model.flash.size()));
    EXPECT_EQ(std::count(model.uicr.begin(), model.uicr.end(), 0xFF),
              static_cast<long>(model.uicr.size()));

    std::fill(model.flash.begin(), model.flash.end(), 0x00);
    const std::vector<uint8_t> image = pattern(100, 5);
    // Starts at 3080 and is 100 bytes long, both multiples of 4, so it fills exactly 25 words with
    // no padding at either end.
    const Piece piece{3 * 1024 + 8, image};
    Options o;
    o.chip_erase = true;
    o.verify = true;
    Report report;
    ASSERT_TRUE(program(model, clock, chip, std::span(&piece, 1), o, report).ok);
    // One from erase_chip() and one from program(). With the chip erased there is no page left to
    // erase singly.
    EXPECT_EQ(model.erase_alls, 2u);
    EXPECT_EQ(model.page_erases, 0u);
    EXPECT_EQ(model.flash_words_written, 25u);  // the image's words, no erased ones
    EXPECT_TRUE(std::equal(image.begin(), image.end(), model.flash.begin() + 3 * 1024 + 8));
    // The word just before the image was 0x00, so 0xFF shows that it was erased and not restored
    // from the old content.
    EXPECT_EQ(model.flash[3 * 1024 + 4], 0xFF);
    EXPECT_TRUE(model.violations.empty());
}

TEST(FlashNrf51, EraseOfARangeTakesWholePagesOnly)
{
    Nrf51Model model;
    FakeClock clock;
    const Chip chip = identified(model);
    std::fill(model.flash.begin(), model.flash.end(), 0x00);
    Report report;
    // Pages 2 and 3, bytes 2048 to 4095. The four checks below look at both sides of each edge.
    ASSERT_TRUE(erase(model, clock, chip, 2048, 2048, {}, report).ok);
    EXPECT_EQ(model.flash[2047], 0x00);
    EXPECT_EQ(model.flash[2048], 0xFF);
    EXPECT_EQ(model.flash[4095], 0xFF);
    EXPECT_EQ(model.flash[4096], 0x00);

    struct Case {
        uint32_t address, length;
        const char *says;
    };
    // The first range stops 24 bytes short of the end of page 2, and the second begins 100 bytes
    // into page 0. The third starts on a valid last page but runs one page too far, and must be
    // refused as a whole. The fourth lies in configuration memory.
    for (const Case &c : {Case{2048, 1000, "the page at 0x00000800 is only partly"},
                          Case{100, 1024, "the page at 0x00000000 is only partly"},
                          Case{kPages * 1024 - 1024, 2048, "0x00010000 lies outside the flash"},
                          Case{n::kUicrStart, 1024, "lies in UICR"}}) {
        const Result r = erase(model, clock, chip, c.address, c.length, {}, report);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    }
    EXPECT_EQ(model.page_erases, 2u);  // none of the refused ones started
}

TEST(FlashNrf51, ImageInConfigurationOrOutsideFlashIsRefused)
{
    Nrf51Model model;
    FakeClock clock;
    const Chip chip = identified(model);
    const std::vector<uint8_t> data(16, 0);
    // The second piece starts 8 bytes before the end of flash, so half of its 16 bytes would fit.
    // The zeros in data would show in UICR if the first piece got through.
    for (const Piece &p : {Piece{n::kUicrStart, data}, Piece{kPages * 1024 - 8, data}}) {
        Report report;
        const Result r = program(model, clock, chip, std::span(&p, 1), {}, report);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(model.page_erases, 0u) << r.message;
    }
    EXPECT_EQ(std::count(model.uicr.begin(), model.uicr.end(), 0xFF),
              static_cast<long>(model.uicr.size()));
}

// Every fault names the address it met and the controller's flags.
TEST(FlashNrf51, ControllerFaultsAreReportedWithAddressAndFlags)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below capture nothing and can set up a fault
        // only through the model they are given.
        void (*arrange)(Nrf51Model &);
        bool verify;
        const char *says;
    };
    // The flags in each text tell how far the driver got: CONFIG 0x0 means erasing was never
    // opened, 0x2 that erase enable was on. The lost word 0x408 lies 8 bytes into the page, where
    // the pattern wants 0x39 but the erased 0xFF remains.
    const Case cases[] = {
        {"erase never ends", [](Nrf51Model &m) { m.erase_busy_reads = 1u << 30; }, false,
         "erasing the page at 0x00000400: the NVMC is still busy after 2000 ms "
         "(NVMC READY=0x0 CONFIG=0x2)"},
        {"busy before the erase (another erase still running)",
         [](Nrf51Model &m) { m.stays_busy = true; }, false,
         "opening the flash controller for erasing at 0x00000400: the NVMC is still busy after "
         "1000 ms (NVMC READY=0x0 CONFIG=0x0)"},
        {"erase enable does not take", [](Nrf51Model &m) { m.ignored_config = 2; }, false,
         "opening the flash controller for erasing at 0x00000400: the NVMC does not take CONFIG 2 "
         "(it reads 0x00000000) (NVMC READY=0x1 CONFIG=0x0)"},
        {"write enable does not take", [](Nrf51Model &m) { m.ignored_config = 1; }, false,
         "opening the flash controller for programming at 0x00000400: the NVMC does not take "
         "CONFIG 1 (it reads 0x00000002) (NVMC READY=0x1 CONFIG=0x2)"},
        {"a word does not take", [](Nrf51Model &m) { m.lost_word = 0x408; }, true,
         "verify: first difference at 0x00000408: flash holds ff where"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool loader : {true, false}) {
            Nrf51Model model;
            FakeClock clock;
            const Chip chip = identified(model);
            // The fault is set after identification, so it meets the programming alone.
            c.arrange(model);
            const std::vector<uint8_t> image = pattern(1024, 1);
            const Piece piece{1024, image};
            Options o;
            // Only the lost word needs verify, because the model answers that write with success.
            o.verify = c.verify;
            o.use_loader = loader;
            Report report;
            const Result r = program(model, clock, chip, std::span(&piece, 1), o, report);
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("NVMC READY="), std::string::npos) << r.message;
            // Giving up must also follow the rules: a driver that tried to lock CONFIG while the
            // controller was still busy would be recorded here.
            EXPECT_TRUE(model.violations.empty()) << model.violations.front();
        }
    }
}

// The loader stopping anywhere but its BKPT, or with words left, is a
// failure, not a success.
TEST(FlashNrf51, LoaderThatStopsEarlyIsAFailure)
{
    struct Stops : Nrf51Model {
        Result resume() override
        {  // a core that halts at once
            // halted is left true, so poll reports a stop at once. pc moves from 0x20000000 to
            // 0x20000002 without an instruction having run, so all 16 words of the 64-byte image
            // are still left.
            regs[15] += 2;
            return Result::success();
        }
    } model;
    FakeClock clock;
    const Chip chip = identified(model);
    const std::vector<uint8_t> image = pattern(64, 1);
    const Piece piece{0, image};
    Report report;
    const Result r = program(model, clock, chip, std::span(&piece, 1), {}, report);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("programming at 0x00000000: the flash loader stopped at pc 0x20000002 "
                             "with 16 of 16 words left"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(model.config, n::kConfigReadOnly);  // locked again
}

// The bytes in the source tree's assembly are the bytes the driver places.
TEST(FlashNrf51, LoaderBytesMatchTheAssemblySource)
{
    const char *as = "arm-none-eabi-as";
    // Without the cross tools there is nothing to compare, so the test is skipped and does not
    // fail.
    if (std::system("command -v arm-none-eabi-as >/dev/null && command -v arm-none-eabi-objcopy "
                    ">/dev/null") != 0) {
        GTEST_SKIP() << "the ARM cross assembler is not installed";
    }
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/zolvix-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string obj = std::string(dir) + "/loader.o", bin = std::string(dir) + "/loader.bin";
    // The macro has to expand to a string literal, which the compiler joins to the blank before
    // it. The && keeps objcopy from running when assembling failed.
    const std::string command = std::string(as) + " -o " + obj + " " ZOLVIX_NRF51_LOADER_SOURCE +
                                " && arm-none-eabi-objcopy -O binary " + obj + " " + bin;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream f(bin, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The file is
    // read in full before its directory is removed.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    std::system(("rm -rf " + std::string(dir)).c_str());
    EXPECT_EQ(bytes, std::vector<uint8_t>(n::kLoaderCode.begin(), n::kLoaderCode.end()));
    // Must hold before the index below is used. Thumb halfwords are little-endian, so the 0xBE of
    // a BKPT sits in the second byte, at kLoaderDone + 1.
    ASSERT_GT(bytes.size(), n::kLoaderDone + 1);
    EXPECT_EQ(bytes[n::kLoaderDone + 1], 0xBE);  // the BKPT the driver waits for
}

}  // namespace

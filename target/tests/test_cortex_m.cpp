// The Cortex-M target layer against a fake probe link that models the core's
// debug registers, its breakpoint and watchpoint units and the probe's mode.
#include <gtest/gtest.h>

#include <map>

#include "cortex_m.h"

using namespace zolvix::target;

namespace {

// Time moves only through sleep_ms or a test's own change to now, so timeouts run out at once and
// waits can be measured exactly.
struct FakeClock : Clock {
    uint64_t now = 1000;
    uint64_t now_ms() override { return now; }
    void sleep_ms(unsigned ms) override { now += ms; }
};

// One transfer as the link received it. The defaulted comparison lets a test compare a whole
// sequence of them with one EXPECT_EQ.
struct Access {
    uint32_t address;
    unsigned size;
    size_t length;
    bool operator==(const Access &) const = default;
};

// Memory: RAM at 0x20000000 (64 KiB) and read-only "flash" at 0x08000000.
// Debug registers live in their own map; DHCSR behaves like a core's.
class FakeLink : public ProbeLink {
 public:
    // Holds just the bytes a test puts in; reading any other address outside RAM is a bus error.
    std::map<uint32_t, uint8_t> flash;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);
    // A register that was never written reads as 0, since operator[] creates it on first use.
    std::map<uint32_t, uint32_t> dregs;
    std::vector<std::pair<uint32_t, uint32_t>> dwrites;  // every debug register write
    std::vector<Access> accesses;
    // Indexed by probe register number, so 15 is the PC. Access goes through at(), which throws
    // for a number above 16.
    std::array<uint32_t, 17> core{};
    bool halted = false;
    bool in_debug = true;
    bool ops_fail_outside_debug = true;  // as a probe out of its debug mode does
    bool lost = false;
    bool locked_up = false;  // executes nothing until halted
    unsigned mode_queries = 0;
    unsigned mode_entries = 0;

    FakeLink()
    {
        // The top nibble holds the revision less one, and bits 4 to 7 the low part of the
        // comparator count. Tests that need another unit overwrite this before they attach.
        dregs[FPB_CTRL] = 0x10000060;  // revision 2, six code comparators
        dregs[DWT_CTRL] = 0x40000000;  // four watchpoint comparators
    }

    // Passed before an exchange touches the model. A lost link is checked first and carries
    // link_lost; a probe out of debug mode gives an ordinary failure, which the target layer can
    // answer by entering the mode again.
    Result gate()
    {
        if (lost)
            return Result::lost("the server closed the connection");
        if (!in_debug && ops_fail_outside_debug)
            return Result::failure("the probe answered -1");
        return Result::success();
    }
    // Null for anything outside RAM. Reads then try flash, and writes drop the byte.
    uint8_t *byte(uint32_t a)
    {
        if (a >= 0x20000000 && a < 0x20000000 + ram.size())
            return &ram[a - 0x20000000];
        return nullptr;
    }
    Result read_memory(uint32_t a, unsigned size, std::span<uint8_t> out) override
    {
        Result g = gate();
        if (!g.ok)
            return g;
        // Logged before the alignment and bus checks, so refused transfers are seen by the tests
        // as well.
        accesses.push_back({a, size, out.size()});
        if (size == 4 && (a % 4 || out.size() % 4))
            return Result::failure("unaligned");
        // Bytes ahead of the failing one have already been copied to out when the bus error is
        // returned.
        for (size_t i = 0; i < out.size(); ++i) {
            if (uint8_t *b = byte(a + i))
                out[i] = *b;
            else if (auto f = flash.find(a + i); f != flash.end())
                out[i] = f->second;
            else
                return Result::failure("bus error");
        }
        return g;
    }
    Result write_memory(uint32_t a, unsigned size, std::span<const uint8_t> data) override
    {
        Result g = gate();
        if (!g.ok)
            return g;
        accesses.push_back({a, size, data.size()});
        if (size == 4 && (a % 4 || data.size() % 4))
            return Result::failure("unaligned");
        for (size_t i = 0; i < data.size(); ++i) {
            if (uint8_t *b = byte(a + i))
                *b = data[i];
            // writes to flash are ignored, as on a real bus
        }
        return g;
    }
    Result read_debug_register(uint32_t a, uint32_t &v) override
    {
        Result g = gate();
        if (!g.ok)
            return g;
        // The low half is what was last stored, while the status bits are computed from the flags
        // at each read, so they follow a change a test makes directly.
        if (a == DCB_DHCSR) {
            v = (dregs[DCB_DHCSR] & 0xFFFF) | (halted ? DHCSR_S_HALT : 0) |
                (locked_up ? DHCSR_S_LOCKUP : 0);
        } else {
            v = dregs[a];
            // A comparator's FUNCTION register lies 8 bytes into its 16-byte block, and reading it
            // clears the matched bit. The target layer therefore has one chance to see a match:
            // offset 24 from DWT_COMP0 is the second comparator's.
            if (a >= DWT_COMP0 && (a - DWT_COMP0) % 16 == 8)
                dregs[a] &= ~DWT_FUNCTION_MATCHED;
        }
        return g;
    }
    Result write_debug_register(uint32_t a, uint32_t v) override
    {
        Result g = gate();
        if (!g.ok)
            return g;
        // Logged ahead of the decoding, so a DHCSR write ignored for want of its key still
        // appears.
        dwrites.emplace_back(a, v);
        if (a == DCB_DHCSR) {
            if ((v & 0xFFFF0000) != DHCSR_DBGKEY)
                return g;  // ignored without the key
            // The key is dropped, leaving the control bits for later reads.
            dregs[a] = v & 0xFFFF;
            // A keyed write without C_HALT sets the core running, so a caller must repeat the bit
            // to keep the core halted.
            halted = (v & DHCSR_C_HALT) != 0;
            if (halted)
                locked_up = false;
            // The step finishes within the write itself. The PC moves by one 16-bit instruction,
            // and the core is halted again although the written value has no C_HALT.
            if (v & DHCSR_C_STEP) {  // one instruction, then halted again
                core[15] += 2;
                halted = true;
                dregs[SCB_DFSR] |= DFSR_HALTED;
            }
        } else if (a == SCB_DFSR) {
            // Writing a 1 clears that bit, so the target layer has to write back the causes it has
            // read.
            dregs[a] &= ~v;
        } else if (a == SCB_AIRCR) {
            // The catch is looked at when the reset happens: arming it afterwards leaves the core
            // running, which lets tests check the order of the writes.
            if (v == (AIRCR_VECTKEY | AIRCR_SYSRESETREQ)) {
                core[15] = 0x08000100;
                halted = (dregs[DCB_DEMCR] & DEMCR_VC_CORERESET) != 0;
            }
        } else {
            dregs[a] = v;
        }
        return g;
    }
    Result read_core_register(unsigned n, uint32_t &v) override
    {
        Result g = gate();
        // On failure v keeps its old value.
        if (g.ok)
            v = core.at(n);
        return g;
    }
    Result write_core_register(unsigned n, uint32_t v) override
    {
        Result g = gate();
        if (g.ok)
            core.at(n) = v;
        return g;
    }
    Result in_debug_mode(bool &yes) override
    {
        // Does not go through gate, because the question must be answerable while the probe is out
        // of debug mode.
        if (lost)
            return Result::lost("gone");
        ++mode_queries;
        yes = in_debug;
        return Result::success();
    }
    Result enter_debug_mode() override
    {
        // Changes the probe's mode alone. The core's debug registers stay as they are, so
        // restoring them is left to the target layer.
        ++mode_entries;
        in_debug = true;
        return Result::success();
    }
    Result target_voltage(double &v) override
    {
        v = 3.3;
        return gate();
    }
    Result set_speed(unsigned khz, unsigned &used) override
    {
        used = khz;
        return gate();
    }

    // The core runs into something: a breakpoint, or a watched access.
    void stop_at(uint32_t dfsr)
    {
        // C_HALT is set along with the flag so that the stored control bits agree with a halted
        // core. The cause is added to any still uncleared in DFSR.
        halted = true;
        dregs[DCB_DHCSR] |= DHCSR_C_HALT;
        dregs[SCB_DFSR] |= dfsr;
    }
    // Keeps the order of the writes, so a test can compare a whole run-control sequence and notice
    // an extra write.
    std::vector<uint32_t> dhcsr_writes() const
    {
        std::vector<uint32_t> out;
        for (auto &[a, v] : dwrites)
            if (a == DCB_DHCSR)
                out.push_back(v);
        return out;
    }
};

// target is declared last because it takes link, clock and a callback that fills info. It is built
// after them and destroyed before them.
class CortexMTest : public ::testing::Test {
 protected:
    FakeLink link;
    FakeClock clock;
    std::vector<std::string> info;
    CortexMTarget target{link, clock, [this](const std::string &s) { info.push_back(s); }};

    // Tests start attached, with the core halted by attach. The register log is emptied so that
    // they see their own writes, but accesses is not, so a test that compares it clears it first.
    void SetUp() override
    {
        link.halted = false;
        ASSERT_TRUE(target.attach().ok);
        link.dwrites.clear();
    }
    // A failed poll is recorded without ending the test, and the caller then gets the halted flag
    // as poll left it.
    bool poll_halted(StopInfo &why)
    {
        bool halted = false;
        EXPECT_TRUE(target.poll(halted, why).ok);
        return halted;
    }
};

TEST_F(CortexMTest, AttachHaltsAndCountsComparators)
{
    EXPECT_TRUE(link.halted);
    EXPECT_EQ(target.breakpoint_comparators(), 6u);
    EXPECT_EQ(target.watchpoint_comparators(), 4u);

    // NUM_CODE is split over two fields of FP_CTRL.
    const std::pair<uint32_t, unsigned> cases[] = {{0x00000260, 6}, {0x10001080, 0x18}, {0, 0}};
    // For 0x10001080 the low field gives 8 and bits 12 to 14 give 1, so the count is 16 + 8 =
    // 0x18. The 2 in bits 8 to 11 of 0x00000260 is not part of the count, which stays 6.
    for (auto [fp_ctrl, count] : cases) {
        FakeLink l;
        l.dregs[FPB_CTRL] = fp_ctrl;
        CortexMTarget t(l, clock, [](const std::string &) {});
        ASSERT_TRUE(t.attach().ok);
        EXPECT_EQ(t.breakpoint_comparators(), count) << std::hex << fp_ctrl;
    }
}

TEST_F(CortexMTest, AttachFailsWhenTheCoreNeverHalts)
{
    // The write is logged and stored as usual, but the core is set running again afterwards, so
    // S_HALT never shows.
    struct Stubborn : FakeLink {
        Result write_debug_register(uint32_t a, uint32_t v) override
        {
            Result r = FakeLink::write_debug_register(a, v);
            halted = false;
            return r;
        }
    } l;
    CortexMTarget t(l, clock, [](const std::string &) {});
    const uint64_t before = clock.now;
    const Result r = t.attach();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("does not halt"), std::string::npos);
    // The fake clock moves by sleeping alone here, so the difference is the time attach was
    // willing to wait.
    EXPECT_GE(clock.now - before, CortexMTarget::kHaltWaitMs);
}

TEST_F(CortexMTest, AttachUnderResetCatchesTheResetVector)
{
    FakeLink l;
    CortexMTarget t(l, clock, [](const std::string &) {});
    bool released = false;
    // The callback stands for letting go of the reset line. The fake core halts at this write only
    // if DEMCR already holds the vector catch, so attach must arm it before the callback runs.
    ASSERT_TRUE(t.attach([&] {
                     released = true;
                     // The reset line lets go: the core leaves reset with the
                     // vector catch armed.
                     return l.write_debug_register(SCB_AIRCR, (AIRCR_VECTKEY | AIRCR_SYSRESETREQ));
                 }).ok);
    EXPECT_TRUE(released);
    EXPECT_TRUE(l.halted);
    EXPECT_EQ(l.core[15], 0x08000100u);
    // A catch left armed would stop the core at a later reset that nobody asked to halt.
    EXPECT_EQ(l.dregs[DCB_DEMCR] & DEMCR_VC_CORERESET, 0u);  // disarmed again
}

TEST_F(CortexMTest, MemoryIsSplitIntoWordAndByteAccesses)
{
    struct Case {
        uint32_t address;
        size_t length;
        std::vector<Access> expected;
    };
    // Bytes lead up to a word boundary, words carry the middle, and bytes finish. Ten bytes at
    // 0x20000003 become 1 + 8 + 1; three aligned bytes hold no full word and go as bytes. One
    // transfer carries at most 8192 bytes here, so 8198 splits into 8192 + 4 + 2.
    const Case cases[] = {
        {0x20000000, 8, {{0x20000000, 4, 8}}},
        {0x20000001, 2, {{0x20000001, 1, 2}}},
        {0x20000003, 10, {{0x20000003, 1, 1}, {0x20000004, 4, 8}, {0x2000000c, 1, 1}}},
        {0x20000000, 3, {{0x20000000, 1, 3}}},
        {0x20000000, 8192 + 6, {{0x20000000, 4, 8192}, {0x20002000, 4, 4}, {0x20002004, 1, 2}}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data(c.length);
        // Neighbouring bytes differ and the pattern repeats only after 256, so pieces swapped or
        // shifted by a few bytes would show.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        link.accesses.clear();
        ASSERT_TRUE(target.write_memory(c.address, data).ok);
        // Compared before the data is read back, since the read adds accesses of its own.
        EXPECT_EQ(link.accesses, c.expected) << std::hex << c.address;
        std::vector<uint8_t> back(c.length);
        ASSERT_TRUE(target.read_memory(c.address, back).ok);
        EXPECT_EQ(back, data);
    }
    uint8_t four[4];
    link.accesses.clear();
    // Four bytes from 0xFFFFFFFE would run two past the top of the address space; the 0xFFFFFFFD
    // case runs one past.
    const Result wrap = target.read_memory(0xFFFFFFFE, four);
    EXPECT_FALSE(wrap.ok);
    EXPECT_NE(wrap.message.find("wraps past the end"), std::string::npos) << wrap.message;
    EXPECT_FALSE(target.write_memory(0xFFFFFFFD, four).ok);
    EXPECT_TRUE(link.accesses.empty());    // neither the top bytes nor address 0
    // The fake has no memory there, so the read itself fails and its result is ignored. The logged
    // access is what shows that the range check let it through.
    target.read_memory(0xFFFFFFFC, four);  // the last word is in range
    EXPECT_EQ(link.accesses, (std::vector<Access>{{0xFFFFFFFC, 4, 4}}));
    const Result bus = target.read_memory(0x30000000, four);
    EXPECT_FALSE(bus.ok);
    // The target layer puts the length and address in front of the link's own text.
    EXPECT_EQ(bus.message, "read of 4 bytes at 0x30000000: bus error");
}

TEST_F(CortexMTest, RunControlThroughDhcsr)
{
    ASSERT_TRUE(target.resume().ok);
    // A single write, with debug enable kept: dropping that bit would end halting debug.
    EXPECT_EQ(link.dhcsr_writes(), (std::vector<uint32_t>{DHCSR_DBGKEY | DHCSR_C_DEBUGEN}));
    EXPECT_FALSE(link.halted);
    StopInfo why;
    EXPECT_FALSE(poll_halted(why));

    link.dwrites.clear();
    ASSERT_TRUE(target.halt().ok);
    EXPECT_EQ(link.dhcsr_writes(),
              (std::vector<uint32_t>{DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT}));
    EXPECT_TRUE(poll_halted(why));

    // A step masks interrupts (set while halted), steps, and unmasks after.
    link.dwrites.clear();
    link.core[15] = 0x08000200;
    ASSERT_TRUE(target.step().ok);
    // The poll comes before the log is compared, so the expected list covers the writes of both
    // step and poll.
    EXPECT_TRUE(poll_halted(why));
    EXPECT_EQ(why.reason, StopInfo::Reason::step);
    // Two bytes on, so exactly one instruction ran.
    EXPECT_EQ(link.core[15], 0x08000202u);
    EXPECT_EQ(
        link.dhcsr_writes(),
        (std::vector<uint32_t>{DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT | DHCSR_C_MASKINTS,
                               DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS,
                               DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT}));
}

TEST_F(CortexMTest, LockedUpCoreIsHaltedAndReported)
{
    ASSERT_TRUE(target.resume().ok);
    StopInfo why;
    EXPECT_FALSE(poll_halted(why));
    link.locked_up = true;  // S_LOCKUP without S_HALT
    link.dwrites.clear();
    // The fake would never halt by itself here, so poll has to request the halt to be able to
    // report one.
    EXPECT_TRUE(poll_halted(why));
    EXPECT_EQ(why.reason, StopInfo::Reason::lockup);
    EXPECT_EQ(link.dhcsr_writes(),
              (std::vector<uint32_t>{DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT}));
    EXPECT_TRUE(link.halted);
    EXPECT_FALSE(link.locked_up);
}

TEST_F(CortexMTest, BreakpointsUseComparatorsThenRam)
{
    // Revision 2 comparators hold the address with the enable bit.
    for (unsigned i = 0; i < 6; ++i)
        ASSERT_TRUE(target.insert_point(PointKind::software, 0x08000100 + 4 * i, 2).ok);
    // Bit 0 enables the unit, and bit 1 is the key without which a real one ignores the write.
    EXPECT_EQ(link.dregs[FPB_CTRL], 3u);
    EXPECT_EQ(link.dregs[FPB_COMP0], 0x08000101u);
    // Twenty bytes on is the sixth comparator: 0x08000100 + 20 is 0x08000114, and the enable bit
    // makes it 0x08000115.
    EXPECT_EQ(link.dregs[FPB_COMP0 + 20], 0x08000115u);

    // No comparator left: a BKPT instruction replaces the code in RAM...
    link.ram[0x40] = 0x12;
    link.ram[0x41] = 0x34;
    ASSERT_TRUE(target.insert_point(PointKind::hardware, 0x20000040, 2).ok);
    // The instruction is 0xBE00, stored low byte first.
    EXPECT_EQ(link.ram[0x40], 0x00);
    EXPECT_EQ(link.ram[0x41], 0xBE);
    // The hardware kind was asked for, but the point lives in RAM, so removal has to put the saved
    // bytes back and leave the comparators alone.
    ASSERT_TRUE(target.remove_point(PointKind::hardware, 0x20000040, 2).ok);
    EXPECT_EQ(link.ram[0x40], 0x12);
    EXPECT_EQ(link.ram[0x41], 0x34);

    // ...but not in memory that does not take it.
    link.flash[0x08001000] = 0xAA;
    link.flash[0x08001001] = 0xBB;
    // The fake reports success for a write to flash while ignoring it, so the refusal cannot come
    // from the write's result.
    const Result r = target.insert_point(PointKind::software, 0x08001000, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("does not take a software breakpoint"), std::string::npos);

    // Removing frees the comparator for the next one.
    ASSERT_TRUE(target.remove_point(PointKind::software, 0x08000104, 2).ok);
    // 0x08000104 was the second point inserted, so its comparator is the one four bytes on. The
    // next insertion must find this gap.
    EXPECT_EQ(link.dregs[FPB_COMP0 + 4], 0u);
    ASSERT_TRUE(target.insert_point(PointKind::software, 0x08001000, 2).ok);
    EXPECT_EQ(link.dregs[FPB_COMP0 + 4], 0x08001001u);
}

TEST_F(CortexMTest, RevisionOneComparatorsSelectTheHalfword)
{
    FakeLink l;
    l.dregs[FPB_CTRL] = 0x00000020;  // revision 1, two comparators
    CortexMTarget t(l, clock, [](const std::string &) {});
    ASSERT_TRUE(t.attach().ok);
    ASSERT_TRUE(t.insert_point(PointKind::hardware, 0x08000100, 2).ok);
    ASSERT_TRUE(t.insert_point(PointKind::hardware, 0x08000102, 2).ok);
    // The register holds the word address, with the enable bit at the bottom and the halfword
    // choice in the top two bits: 01 is the lower half and 10 the upper. So 0x08000102 becomes
    // 0x08000100 + 1 + 0x80000000 = 0x88000101.
    EXPECT_EQ(l.dregs[FPB_COMP0], 0x48000101u);
    EXPECT_EQ(l.dregs[FPB_COMP0 + 4], 0x88000101u);
}

TEST_F(CortexMTest, WatchpointsProgramTheDwtAndReportTheAddress)
{
    struct Case {
        PointKind kind;
        uint32_t address, length;
        uint32_t comp, mask, function;
    };
    // The mask is the number of low address bits ignored, so 4 bytes need 2 and a single byte
    // needs 0. The smallest aligned block holding 0x23 and 0x24 is 0x20 to 0x27, which gives mask
    // 3 and moves the compared address down to 0x20000020.
    const Case cases[] = {
        {PointKind::watch_write, 0x20000004, 4, 0x20000004, 2, 6},
        {PointKind::watch_read, 0x20000010, 1, 0x20000010, 0, 5},
        {PointKind::watch_access, 0x20000023, 2, 0x20000020, 3, 7},  // 0x23..0x24 straddles a word
    };
    unsigned i = 0;
    for (const Case &c : cases) {
        ASSERT_TRUE(target.insert_point(c.kind, c.address, c.length).ok);
        // Comparators are taken in order, 16 bytes apart, with the mask at offset 4 and the
        // function at offset 8.
        EXPECT_EQ(link.dregs[DWT_COMP0 + 16 * i], c.comp);
        EXPECT_EQ(link.dregs[DWT_COMP0 + 16 * i + 4], c.mask);
        EXPECT_EQ(link.dregs[DWT_COMP0 + 16 * i + 8], c.function);
        ++i;
    }
    // Without trace enable the watchpoint unit does not work, so inserting a point has to switch
    // it on.
    EXPECT_NE(link.dregs[DCB_DEMCR] & DEMCR_TRCENA, 0u);

    // The second comparator matched.
    ASSERT_TRUE(target.resume().ok);
    // Set in the model directly, as the hardware would. DFSR says only that some watchpoint fired;
    // this bit says which one.
    link.dregs[DWT_COMP0 + 16 + 8] |= DWT_FUNCTION_MATCHED;
    link.stop_at(DFSR_DWTTRAP);
    StopInfo why;
    ASSERT_TRUE(poll_halted(why));
    EXPECT_EQ(why.reason, StopInfo::Reason::watchpoint);
    EXPECT_EQ(why.watch_kind, PointKind::watch_read);
    EXPECT_EQ(why.watch_address, 0x20000010u);

    ASSERT_TRUE(target.remove_point(PointKind::watch_read, 0x20000010, 1).ok);
    EXPECT_EQ(link.dregs[DWT_COMP0 + 16 + 8], 0u);
    // Removing one of three leaves two in use, so these two fill the four comparators and the next
    // insertion has nowhere to go.
    ASSERT_TRUE(target.insert_point(PointKind::watch_write, 0x20000100, 4).ok);
    ASSERT_TRUE(target.insert_point(PointKind::watch_write, 0x20000180, 4).ok);
    const Result full = target.insert_point(PointKind::watch_write, 0x20000200, 4);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.message, "no watchpoint comparator left");
    EXPECT_FALSE(target.insert_point(PointKind::watch_write, 0x20000000, 0x20000).ok);
}

TEST_F(CortexMTest, BreakpointStopIsReported)
{
    ASSERT_TRUE(target.resume().ok);
    link.stop_at(DFSR_BKPT);
    StopInfo why;
    ASSERT_TRUE(poll_halted(why));
    EXPECT_EQ(why.reason, StopInfo::Reason::breakpoint);
    EXPECT_EQ(link.dregs[SCB_DFSR], 0u);  // cleared for the next stop
}

TEST_F(CortexMTest, ResetThroughAircr)
{
    // Differs from the reset handler's address, so the PC check below shows that a reset took
    // place.
    link.core[15] = 0x08000400;
    ASSERT_TRUE(target.reset(true).ok);
    EXPECT_TRUE(link.halted);
    EXPECT_EQ(link.core[15], 0x08000100u);
    // The log is walked in order, so the flag is true at the AIRCR write only if the catch was
    // armed earlier. Writes made by attach are not in it.
    bool armed_before_reset = false;
    for (auto &[a, v] : link.dwrites) {
        if (a == DCB_DEMCR && (v & DEMCR_VC_CORERESET))
            armed_before_reset = true;
        if (a == SCB_AIRCR) {
            EXPECT_TRUE(armed_before_reset);
            // The key 0x05FA in the upper half, without which the write is ignored, and the reset
            // request in bit 2.
            EXPECT_EQ(v, 0x05FA0004u);
        }
    }
    EXPECT_EQ(link.dregs[DCB_DEMCR] & DEMCR_VC_CORERESET, 0u);

    ASSERT_TRUE(target.reset(false).ok);
    // The catch from the first reset must be gone by now, or the fake would have halted here.
    EXPECT_FALSE(link.halted);
}

// DEMCR is as found after either reset: trace enable kept, the vector catch
// set only for the reset itself, and one found set left set.
TEST_F(CortexMTest, ResetPutsTheVectorCatchBackAsFound)
{
    struct Case {
        bool halt;
        uint32_t found;
    };
    const Case cases[] = {
        {true, DEMCR_TRCENA},
        {false, DEMCR_TRCENA},
        {false, DEMCR_TRCENA | DEMCR_VC_CORERESET},
        {true, DEMCR_TRCENA | DEMCR_VC_CORERESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "halt " << c.halt << ", DEMCR " << c.found);
        // Goes straight into the model, so it is not logged as a write of the target layer.
        link.dregs[DCB_DEMCR] = c.found;
        link.dwrites.clear();
        ASSERT_TRUE(target.reset(c.halt).ok);
        EXPECT_EQ(link.dregs[DCB_DEMCR], c.found);
        // Starts from the value found, which stays in force if nothing is written before the
        // reset. The walk stops at AIRCR, so the later write that restores DEMCR does not count.
        uint32_t demcr_at_reset = c.found;
        for (auto &[a, v] : link.dwrites) {
            if (a == DCB_DEMCR)
                demcr_at_reset = v;
            if (a == SCB_AIRCR)
                break;
        }
        // With halt false and the catch found set, it must be cleared for the reset and put back
        // afterwards, or the core would stop at its handler.
        EXPECT_EQ((demcr_at_reset & DEMCR_VC_CORERESET) != 0, c.halt);
    }
}

TEST_F(CortexMTest, ResetHaltWithoutVectorCatchStillHalts)
{
    struct NoCatch : FakeLink {
        Result write_debug_register(uint32_t a, uint32_t v) override
        {
            // The write reports success but changes nothing, so the target layer gets no hint from
            // its result.
            if (a == DCB_DEMCR)
                return Result::success();  // the register is not there
            return FakeLink::write_debug_register(a, v);
        }
    } l;
    CortexMTarget t(l, clock, [](const std::string &) {});
    ASSERT_TRUE(t.attach().ok);
    // With no catch stored, the fake comes out of reset running. reset has to halt the core
    // itself.
    ASSERT_TRUE(t.reset(true).ok);
    EXPECT_TRUE(l.halted);
}

TEST_F(CortexMTest, ReentersDebugModeWhenAnExchangeFails)
{
    link.core[3] = 0x1234;
    link.in_debug = false;  // another client closed the probe
    uint32_t v = 0;
    // The first try is refused by gate. The target layer enters debug mode again and repeats the
    // read, and the caller sees plain success.
    ASSERT_TRUE(target.read_register(3, v).ok);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(target.debug_mode_reentries(), 1u);
    EXPECT_EQ(link.mode_entries, 1u);
    EXPECT_TRUE(link.halted);  // the debugger's view is kept: still halted
    for (auto &[a, value] : link.dwrites)
        EXPECT_NE(a, SCB_AIRCR) << "no reset";
    ASSERT_FALSE(info.empty());
    EXPECT_NE(info.back().find("left debug mode"), std::string::npos);
}

TEST_F(CortexMTest, NoticesTheModeEvenWhenExchangesSucceed)
{
    link.ops_fail_outside_debug = false;
    uint32_t v = 0;
    ASSERT_TRUE(target.read_register(0, v).ok);
    // Counted after one read, so any mode check due at the start has already been made.
    const unsigned queries = link.mode_queries;
    ASSERT_TRUE(target.read_register(0, v).ok);
    EXPECT_EQ(link.mode_queries, queries);  // not asked again within the interval

    link.in_debug = false;
    // Moving the clock by exactly the interval makes the next check due. No exchange fails here,
    // so the check is the only way to notice the change.
    clock.now += CortexMTarget::kModeCheckIntervalMs;
    ASSERT_TRUE(target.read_register(0, v).ok);
    EXPECT_EQ(link.mode_entries, 1u);
    EXPECT_TRUE(link.in_debug);
}

TEST_F(CortexMTest, RunningCoreStaysRunningAfterReentry)
{
    ASSERT_TRUE(target.resume().ok);
    link.in_debug = false;
    link.dregs[DCB_DHCSR] = 0;  // the probe's exit cleared debug enable
    StopInfo why;
    EXPECT_FALSE(poll_halted(why));
    EXPECT_FALSE(link.halted);
    // Debug enable is back without C_HALT: restoring it with a halt would stop a program the user
    // had left running.
    EXPECT_EQ(link.dregs[DCB_DHCSR], DHCSR_C_DEBUGEN);
}

TEST_F(CortexMTest, DroppedServerIsNotRetried)
{
    link.lost = true;
    uint32_t v = 0;
    const Result r = target.read_register(0, v);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.link_lost);
    // Entering debug mode cannot bring back a lost connection, so link_lost is passed up at once.
    EXPECT_EQ(link.mode_entries, 0u);
}

TEST_F(CortexMTest, DetachClearsEverythingAndResumes)
{
    link.ram[0x8c] = 0x77;
    link.ram[0x8d] = 0x66;
    // Seven points against six comparators: the first six take 0x20000080 to 0x2000008A, and the
    // seventh, at 0x2000008C, has to replace the two bytes set above.
    for (unsigned i = 0; i < 7; ++i)
        ASSERT_TRUE(target.insert_point(PointKind::software, 0x20000080 + 2 * i, 2).ok);
    ASSERT_TRUE(target.insert_point(PointKind::watch_write, 0x20000100, 4).ok);
    ASSERT_TRUE(target.detach().ok);
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(link.dregs[FPB_COMP0 + 4 * i], 0u);
    // The key bit without the enable bit: the unit is switched off as well as emptied.
    EXPECT_EQ(link.dregs[FPB_CTRL], 2u);
    EXPECT_EQ(link.dregs[DWT_COMP0 + 8], 0u);
    EXPECT_EQ(link.ram[0x8c], 0x77);  // the software breakpoint is gone
    EXPECT_EQ(link.ram[0x8d], 0x66);
    EXPECT_FALSE(link.halted);
}

}  // namespace

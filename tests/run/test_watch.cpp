// The watcher on a fake core whose "program" runs a step at every poll:
// output once and in order, exit status, time limit, polling pace, a
// control block that moves, halts that are not semihosting calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fake_target.h"
#include "run_target.h"

namespace zolvix {
namespace {

using test::FakeClock;
using test::FakeHost;
using test::FakeTarget;

constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kCode = 0x1000;

// A program with an RTT block at `block` (up buffer of 32 bytes) and a
// semihosting BKPT at kCode.
struct Program {
    FakeTarget t;
    FakeClock clock;
    FakeHost host;
    WatchSettings settings;
    uint32_t block = kRam + 0x40;

    Program()
    {
        t.add_ram(0, 0x2000);
        t.add_ram(kRam, 0x2000);
        t.poke(kCode, std::array<uint8_t, 2>{0xAB, 0xBE});
        build(block);
        settings.id = *make_rtt_id(kRttDefaultId);
        settings.search_length = 0x2000;
    }
    void build(uint32_t at)
    {
        block = at;
        t.poke(at, *make_rtt_id(kRttDefaultId));
        t.poke32(at + 16, 1);
        t.poke32(at + 20, 0);
        t.poke32(at + 24 + 4, at + 0x100);
        t.poke32(at + 24 + 8, 32);
        t.poke32(at + 24 + 12, 0);
        t.poke32(at + 24 + 16, 0);
    }
    // Writes as much as fits (the program's side); returns what did.
    size_t print(const std::string &text)
    {
        const uint32_t up = block + 24, size = 32;
        uint32_t w = t.peek32(up + 12);
        const uint32_t r = t.peek32(up + 16);
        size_t n = 0;
        for (; n < text.size() && (w + 1) % size != r; n++) {
            *t.at(t.peek32(up + 4) + w) = static_cast<uint8_t>(text[n]);
            w = (w + 1) % size;
        }
        t.poke32(up + 12, w);
        return n;
    }
    void semihost_exit(uint32_t status)
    {
        t.halted = true;
        t.regs[15] = kCode;
        t.regs[0] = semihost::kExitExtended;
        t.regs[1] = kRam + 0x1000;
        t.poke32(kRam + 0x1000, semihost::kApplicationExit);
        t.poke32(kRam + 0x1004, status);
    }
    WatchResult watch() { return watch_target(t, settings, host, clock); }
};

TEST(Watch, PrintsEveryLineOnceInOrderAndEndsWithTheProgramStatus)
{
    Program p;
    std::string pending;
    for (int i = 0; i < 40; i++)
        pending += "line " + std::to_string(i) + "\n";
    const std::string expected = pending;
    p.t.on_poll = [&] {
        // More than the buffer holds: the program writes what fits each step,
        // and exits right after its last line, before the host read it.
        pending.erase(0, p.print(pending));
        if (pending.empty())
            p.semihost_exit(3);
    };
    const WatchResult r = p.watch();
    ASSERT_EQ(r.end, WatchEnd::exited) << r.error;
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(p.host.out, expected);
    // Data flowed at every poll until the end: never a pause.
    EXPECT_TRUE(p.clock.sleeps.empty()) << p.clock.sleeps.size() << " pauses";
}

TEST(Watch, BacksOffWhenIdleUpToTheBoundAndKeepsTheTimeLimit)
{
    Program p;
    p.settings.time_limit_ms = 1000;
    p.settings.max_idle_ms = 20;
    bool spoke = false;
    p.t.on_poll = [&] {
        if (p.clock.now >= 1500 && !spoke)
            spoke = p.print("late\n") > 0;
    };
    const WatchResult r = p.watch();
    EXPECT_EQ(r.end, WatchEnd::time_limit);
    EXPECT_EQ(p.clock.now, 2000u);  // started at 1000
    EXPECT_EQ(p.host.out, "late\n");
    ASSERT_GE(p.clock.sleeps.size(), 6u);
    EXPECT_EQ(std::vector<unsigned>(p.clock.sleeps.begin(), p.clock.sleeps.begin() + 6),
              (std::vector<unsigned>{1, 2, 4, 8, 16, 20}));
    EXPECT_LE(*std::max_element(p.clock.sleeps.begin(), p.clock.sleeps.end()), 20u);
    // About one poll per 20 ms when idle, not a busy loop.
    EXPECT_LT(p.t.polls, 1000u / 20 + 20);
}

TEST(Watch, IdleRttOnlyWatcherMakesOneExchangePerPassAndStillSeesAReset)
{
    Program p;
    p.t.poke32(p.block, 0);
    p.build(kRam + 0x800);
    p.settings.semihosting = false;
    p.settings.time_limit_ms = 4000;
    bool printed = false, restarted = false;
    size_t exchanges_before_reset = 0, sleeps_before_reset = 0;
    uint64_t quiet_write_at = 0, quiet_seen_at = 0;
    // Runs before every pass.
    p.settings.stop_requested = [&] {
        if (!printed)
            printed = p.print("a\n") > 0;
        if (p.clock.now >= 2050 && !quiet_write_at) {
            p.print("m\n");  // amid the quiet passes
            quiet_write_at = p.clock.now;
        }
        if (!quiet_seen_at && p.host.out.find("m\n") != std::string::npos)
            quiet_seen_at = p.clock.now;
        if (p.clock.now >= 3000 && !restarted) {
            // A new program whose block is below the old one, which stays
            // intact in RAM: only the reset flag tells the watcher to look again.
            exchanges_before_reset =
                p.t.reads.size() + p.t.writes.size() + p.t.polls + p.t.word_reads + p.t.word_writes;
            sleeps_before_reset = p.clock.sleeps.size();
            p.t.reset_seen = true;
            p.build(kRam + 0x40);
            p.print("b\n");
            restarted = true;
        }
        return false;
    };
    const WatchResult r = p.watch();
    EXPECT_EQ(r.end, WatchEnd::time_limit);
    EXPECT_EQ(p.host.out, "a\nm\nb\n");
    // Seen by the next quiet pass, not at the next full read.
    EXPECT_LE(quiet_seen_at, quiet_write_at + kDefaultMaxIdleMs);
    EXPECT_TRUE(std::any_of(p.host.notes.begin(), p.host.notes.end(), [](const std::string &n) {
        return n.find("found again at 0x20000040") != std::string::npos;
    }));
    // Two seconds, quiet but for one line: the pause grows to 100 ms after a few empty passes,
    // each reading the write offset alone, and the core's state and the
    // whole descriptor every second. A watcher that read both at every pass,
    // or paused at most 20 ms, makes several times as many.
    EXPECT_EQ(*std::max_element(p.clock.sleeps.begin(), p.clock.sleeps.end()), kDefaultMaxIdleMs);
    EXPECT_LT(exchanges_before_reset, 60u);
    EXPECT_LE(p.t.polls, 8u);
    EXPECT_GT(p.t.word_reads, 15u);
    // Data ends the long pauses: the pace starts over from no pause.
    ASSERT_GT(p.clock.sleeps.size(), sleeps_before_reset);
    EXPECT_EQ(p.clock.sleeps[sleeps_before_reset - 1], kDefaultMaxIdleMs);
    EXPECT_EQ(p.clock.sleeps[sleeps_before_reset], 1u);
}

TEST(Watch, FindsAControlBlockThatMovedAfterAReset)
{
    Program p;
    p.settings.time_limit_ms = 5000;
    unsigned step = 0;
    p.t.on_poll = [&] {
        switch (++step) {
        case 2:
            p.print("first\n");
            break;
        case 4:
            // A new program: the old block is wiped and a new one is built
            // elsewhere, holding output already.
            p.t.poke32(p.block, 0);
            p.t.reset_seen = true;
            p.build(kRam + 0x800);
            p.print("second\n");
            break;
        case 6:
            p.semihost_exit(0);
            break;
        default:
            break;
        }
    };
    const WatchResult r = p.watch();
    ASSERT_EQ(r.end, WatchEnd::exited) << r.error;
    EXPECT_EQ(p.host.out, "first\nsecond\n");
    const auto has = [&](const std::string &text) {
        return std::any_of(p.host.notes.begin(), p.host.notes.end(),
                           [&](const std::string &n) { return n.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("found at 0x20000040 (by search)"));
    EXPECT_TRUE(has("found again at 0x20000800 (by search)"));
}

TEST(Watch, KnownAddressIsReadAgainAfterTheBlockIsRebuilt)
{
    Program p;
    p.settings.rtt_address = p.block;
    p.settings.search_length = 0;  // a search would find nothing
    unsigned step = 0;
    p.t.on_poll = [&] {
        switch (++step) {
        case 2:
            p.print("a\n");
            break;
        case 3:
            p.t.poke32(p.block, 0);
            break;  // the start-up code clears it...
        case 5:
            p.build(p.block);
            p.print("b\n");
            break;  // ...and builds it again
        case 7:
            p.semihost_exit(0);
            break;
        default:
            break;
        }
    };
    p.settings.search_interval_ms = 1;
    const WatchResult r = p.watch();
    ASSERT_EQ(r.end, WatchEnd::exited) << r.error;
    EXPECT_EQ(p.host.out, "a\nb\n");
}

TEST(Watch, WaitsOutHaltsThatAreNotSemihostingAndStopsWhenAsked)
{
    Program p;
    p.t.poke(0x1800, std::array<uint8_t, 2>{0x00, 0xBE});  // a debugger's breakpoint
    p.t.halted = true;
    p.t.regs[15] = 0x1800;
    unsigned polls = 0;
    p.settings.stop_requested = [&] { return polls++ == 50; };
    const WatchResult r = p.watch();
    EXPECT_EQ(r.end, WatchEnd::stopped);
    EXPECT_TRUE(p.t.halted);  // left for the debugger
    EXPECT_EQ(p.t.resumes, 0u);
    EXPECT_EQ(std::count_if(
                  p.host.notes.begin(), p.host.notes.end(),
                  [](const std::string &n) { return n.find("0x00001800") != std::string::npos; }),
              1);
}

TEST(Watch, ServesSemihostingOutputAndResumes)
{
    Program p;
    p.settings.rtt = false;
    p.t.poke(kRam + 0x1100, std::array<uint8_t, 4>{'h', 'i', '\n', 0});
    unsigned step = 0;
    p.t.on_poll = [&] {
        if (++step == 1) {
            p.t.halted = true;
            p.t.regs[15] = kCode;
            p.t.regs[0] = semihost::kWrite0;
            p.t.regs[1] = kRam + 0x1100;
        } else if (step == 3) {
            p.semihost_exit(0);
        }
    };
    const WatchResult r = p.watch();
    ASSERT_EQ(r.end, WatchEnd::exited) << r.error;
    EXPECT_EQ(p.host.out, "hi\n");
    EXPECT_EQ(p.t.resumes, 1u);
    EXPECT_EQ(p.t.debug[DCB_DHCSR], DHCSR_DBGKEY | DHCSR_C_DEBUGEN);
}

TEST(Watch, SendsInputToTheDownChannel)
{
    Program p;
    // Add a down buffer of 16 bytes after the up buffer.
    p.t.poke32(p.block + 20, 1);
    p.t.poke32(p.block + 48 + 4, kRam + 0x600);
    p.t.poke32(p.block + 48 + 8, 16);
    p.settings.time_limit_ms = 100;
    bool given = false;
    p.settings.take_input = [&](size_t) {
        if (given)
            return std::vector<uint8_t>{};
        given = true;
        return std::vector<uint8_t>{'g', 'o', '\n'};
    };
    EXPECT_EQ(p.watch().end, WatchEnd::time_limit);
    EXPECT_EQ(p.t.peek32(p.block + 48 + 12), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.t.at(kRam + 0x600)), 3), "go\n");
}

// A program that does not read its down buffer: the watcher holds at most
// input_bound bytes for it and asks for no more; once the program reads,
// the rest follows, every byte once and in order.
TEST(Watch, HoldsBoundedInputForAProgramThatDoesNotRead)
{
    Program p;
    constexpr uint32_t kDown = kRam + 0x600, kDownSize = 16;
    const uint32_t desc = p.block + 48;
    p.t.poke32(p.block + 20, 1);
    p.t.poke32(desc + 4, kDown);
    p.t.poke32(desc + 8, kDownSize);
    p.settings.input_bound = 100;
    // Standard input with plenty to give: byte i is i % 251.
    size_t taken = 0;
    constexpr size_t kTotal = 2000;
    p.settings.take_input = [&](size_t max) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < std::min(max, kTotal - taken); i++)
            v.push_back(static_cast<uint8_t>((taken + i) % 251));
        taken += v.size();
        return v;
    };
    // For its first 500 ms the program reads nothing; then it reads
    // everything at every poll.
    size_t taken_while_not_reading = 0;
    std::vector<uint8_t> received;
    const uint64_t starts_reading = p.clock.now + 500;
    p.t.on_poll = [&] {
        if (p.clock.now < starts_reading) {
            taken_while_not_reading = taken;
            return;
        }
        uint32_t r = p.t.peek32(desc + 16);
        const uint32_t w = p.t.peek32(desc + 12);
        for (; r != w; r = (r + 1) % kDownSize)
            received.push_back(*p.t.at(kDown + r));
        p.t.poke32(desc + 16, r);
    };
    p.settings.time_limit_ms = 5000;
    EXPECT_EQ(p.watch().end, WatchEnd::time_limit);
    // The buffer's 15 bytes and the 100 held.
    EXPECT_EQ(taken_while_not_reading, 115u);
    ASSERT_EQ(received.size(), kTotal);
    for (size_t i = 0; i < kTotal; i++)
        ASSERT_EQ(received[i], i % 251) << "byte " << i;
}

TEST(RunControl, ResetCatchesTheCoreThenStartsIt)
{
    FakeTarget t;
    FakeClock clock;
    t.debug[DCB_DEMCR] = 1u << 24;
    std::string error;
    ASSERT_TRUE(reset_and_start(t, clock, error)) << error;
    EXPECT_EQ(t.resets, 1u);
    EXPECT_FALSE(t.halted);
    EXPECT_EQ(t.debug[DCB_DEMCR], 1u << 24);  // catch setting put back
    EXPECT_EQ(t.debug[DCB_DHCSR], DHCSR_DBGKEY | DHCSR_C_DEBUGEN);
}

}  // namespace
}  // namespace zolvix

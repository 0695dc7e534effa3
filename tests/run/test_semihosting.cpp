// Semihosting calls served on a fake halted core: the result in r0, the PC
// past the BKPT, output on the right stream, exits with their status.
#include <gtest/gtest.h>

#include <string>

#include "fake_target.h"
#include "semihosting.h"

namespace zolvix {
namespace {

using test::FakeHost;
using test::FakeTarget;

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kBlock = kRam + 0x100;   // argument block
// Sits 0x100 bytes above kBlock, so an argument block of up to 64 words stays clear of the text.
constexpr uint32_t kText = kRam + 0x200;

// A core stopped at a semihosting breakpoint, with memory for code and RAM. Each helper sets up r0
// and r1 as the program would and then serves the call once, so a test needs only one expression
// per call.
struct Core {
  FakeTarget t;
  FakeHost host;
  Core()
  {
    t.add_ram(0, 0x2000);
    t.add_ram(kRam, 0x1000);
    // BKPT 0xAB is the halfword 0xBEAB, stored low byte first. Its immediate 0xAB is what marks a
    // halt as a semihosting call on Thumb.
    t.poke(kCode, std::array<uint8_t, 2>{0xAB, 0xBE});
    t.regs[15] = kCode;
    t.halted = true;
  }
  // Places the call: op in r0, r1 the argument (or a block of words).
  SemihostResult call(uint32_t op, uint32_t arg)
  {
    t.regs[0] = op;
    t.regs[1] = arg;
    return serve_semihosting(t, host);
  }
  SemihostResult call_block(uint32_t op, std::vector<uint32_t> words)
  {
    // Words go in 4 bytes apart: {1, kText, 4} puts the handle at kBlock, the data address at +4
    // and the length at +8.
    for (size_t i = 0; i < words.size(); i++)
      t.poke32(kBlock + 4 * static_cast<uint32_t>(i), words[i]);
    return call(op, kBlock);
  }
  void text(const std::string &s)
  {
    // The extra byte is the terminating NUL that std::string keeps after its data; kWrite0 has no
    // length and needs it to stop.
    t.poke(kText, std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size() + 1));
  }
};

TEST(Semihosting, ServesConsoleCallsAndMovesPastTheBkpt)
{
  using namespace semihost;
  struct Case {
    const char *name;
    std::function<SemihostResult(Core &)> call;
    // For kWrite this is the count of bytes left unwritten, so 0 means that all went out.
    // 0xFFFFFFFF is -1, the failure answer.
    uint32_t r0;
    const char *out;
    const char *err;
  };
  // "abcdef" with length 4 must give "abcd": the length in the block decides, not the NUL.
  const Case cases[] = {
      {"write a character", [](Core &c) { c.text("Q"); return c.call(kWriteC, kText); }, 0, "Q", ""},
      {"write a string", [](Core &c) { c.text("hello\n"); return c.call(kWrite0, kText); }, 0,
       "hello\n", ""},
      {"write to stdout", [](Core &c) { c.text("abcdef"); return c.call_block(kWrite, {1, kText, 4}); },
       0, "abcd", ""},
      {"write to stderr", [](Core &c) { c.text("oops"); return c.call_block(kWrite, {2, kText, 4}); },
       0, "", "oops"},
      {"write to a file handle", [](Core &c) { c.text("x"); return c.call_block(kWrite, {7, kText, 1}); },
       1, "", ""},   // one byte not written
      {"open :tt for writing", [](Core &c) { c.text(":tt"); return c.call_block(kOpen, {kText, 4, 3}); },
       kStdout, "", ""},
      {"open :tt for appending", [](Core &c) { c.text(":tt"); return c.call_block(kOpen, {kText, 8, 3}); },
       kStderr, "", ""},
      {"open a file", [](Core &c) { c.text("log"); return c.call_block(kOpen, {kText, 4, 3}); },
       0xFFFFFFFF, "", ""},
      {"is a tty", [](Core &c) { return c.call_block(kIsTty, {1}); }, 1, "", ""},
      {"clock", [](Core &c) { return c.call(kClock, 0); }, 1234, "", ""},
      {"time", [](Core &c) { return c.call(kTime, 0); }, 1800000000, "", ""},
      {"not served (read a character)", [](Core &c) { return c.call(0x07, 0); }, 0xFFFFFFFF, "", ""},
  };
  for (const Case &c : cases) {
    // A new core for each case, so output and registers of one cannot satisfy the next.
    Core core;
    const SemihostResult r = c.call(core);
    ASSERT_EQ(r.outcome, SemihostOutcome::served) << c.name << ": " << r.error;
    EXPECT_EQ(core.t.regs[0], c.r0) << c.name;
    // The BKPT is two bytes long. With the PC still on it, a resumed core would halt at the same
    // call again.
    EXPECT_EQ(core.t.regs[15], kCode + 2) << c.name;
    EXPECT_EQ(core.host.out, c.out) << c.name;
    EXPECT_EQ(core.host.err, c.err) << c.name;
  }
}

TEST(Semihosting, StringsLongerThanOneReadAndNearTheEndOfMemory)
{
  Core core;
  const std::string line(300, 'z');
  core.text(line);
  ASSERT_EQ(core.call(semihost::kWrite0, kText).outcome, SemihostOutcome::served);
  EXPECT_EQ(core.host.out, line);

  // A string ending 3 bytes before the end of RAM: no read may run past it.
  Core edge;
  // This is 0x20000FFD, so the NUL lands on 0x20000FFF, the last byte of RAM; a fixed-size read
  // from here would fail.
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
  // Plain kExit carries only a reason, which gives 0 for kApplicationExit and 1 otherwise. The
  // extended call adds a status word, used only with kApplicationExit. 256 must become 1, because
  // a process status keeps the low 8 bits and 256 would turn into 0.
  const Case cases[] = {
      {"exit, application ended", [](Core &c) { return c.call(kExit, kApplicationExit); }, 0},
      {"exit, run-time error", [](Core &c) { return c.call(kExit, 0x20023); }, 1},
      {"extended exit 0", [](Core &c) { return c.call_block(kExitExtended, {kApplicationExit, 0}); }, 0},
      {"extended exit 3", [](Core &c) { return c.call_block(kExitExtended, {kApplicationExit, 3}); }, 3},
      {"extended exit 256 is not success",
       [](Core &c) { return c.call_block(kExitExtended, {kApplicationExit, 256}); }, 1},
      {"extended exit, other reason", [](Core &c) { return c.call_block(kExitExtended, {0x20022, 0}); }, 1},
  };
  for (const Case &c : cases) {
    Core core;
    const SemihostResult r = c.call(core);
    ASSERT_EQ(r.outcome, SemihostOutcome::exited) << c.name;
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    EXPECT_EQ(core.t.regs[15], kCode) << c.name;   // the program stays where it ended
  }
}

TEST(Semihosting, LeavesOtherHaltsAlone)
{
  Core core;
  core.t.poke(kCode, std::array<uint8_t, 2>{0x01, 0xBE});   // BKPT 1: a debugger's
  // A valid operation number in r0, so that only the immediate of the BKPT can tell this halt from
  // a call.
  core.t.regs[0] = semihost::kWrite0;
  const SemihostResult r = serve_semihosting(core.t, core.host);
  EXPECT_EQ(r.outcome, SemihostOutcome::not_semihost);
  EXPECT_EQ(r.pc, kCode);
  EXPECT_EQ(core.t.regs[0], semihost::kWrite0);
  EXPECT_EQ(core.t.regs[15], kCode);

  // Outside both ranges added in Core, so the instruction cannot be fetched. That is an error, not
  // a halt of another kind.
  core.t.regs[15] = 0x9000000;   // the PC in no memory
  EXPECT_EQ(serve_semihosting(core.t, core.host).outcome, SemihostOutcome::failed);
}

}  // namespace
}  // namespace zolvix

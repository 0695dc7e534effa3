/*
 * Serves one semihosting call on a halted core. serve_semihosting checks the instruction at the
 * PC, takes the operation from r0 and the argument from r1, and dispatches to the do_ helpers.
 * These share a Call, which reads target memory and keeps the first probe failure, so a helper can
 * return a plain result word. That failure is checked before r0 and the PC are written, so a call
 * whose memory could not be read leaves both registers as they were.
 */
#include "semihosting.h"

#include <algorithm>
#include <array>
#include <vector>

namespace zolvix::target {

namespace {

using namespace semihost;

constexpr uint32_t kEbadf = 9;
constexpr size_t kStringChunk = 64;

uint32_t le32(std::span<const uint8_t, 4> b)
{
    // The top byte is widened first because a value of 0x80 or more shifted by 24 would reach the
    // sign bit of an int.
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

struct Call {
    CoreAccess &core;
    SemihostHost &host;
    uint32_t arg;  // r1
    Result failure = Result::success();

    // Notes the first failure; always false, for `return c.fail(r)`.
    bool fail(const Result &r)
    {
        // The earliest failure is kept, as it is the one that explains the rest.
        if (failure.ok)
            failure = r;
        return false;
    }
    bool read(uint32_t address, std::span<uint8_t> out)
    {
        const Result r = core.read_memory(address, out);
        return r.ok || fail(r);
    }
    // Word n of the argument block.
    bool word(unsigned n, uint32_t &value)
    {
        std::array<uint8_t, 4> b{};
        if (!read(arg + 4 * n, b))
            return false;
        value = le32(b);
        return true;
    }
};

// 0 means the handle is not an output stream, which includes standard input.
int stream_of(uint32_t handle)
{
    return handle == kStdout ? 1 : handle == kStderr ? 2 : 0;
}

uint32_t do_open(Call &c)
{
    uint32_t name = 0, mode = 0, length = 0;
    if (!c.word(0, name) || !c.word(1, mode) || !c.word(2, length))
        return kError;
    std::array<uint8_t, 3> text{};
    // Checked before the name is read, so three bytes of buffer are enough. Other file names get
    // kError with no failure noted, and the program runs on.
    if (length != 3)
        return kError;
    if (!c.read(name, text))
        return kError;
    if (text != std::array<uint8_t, 3>{':', 't', 't'})
        return kError;
    // Modes 0-3 read, 4-7 write, 8-11 append (the error stream).
    return mode < 4 ? kStdin : mode < 8 ? kStdout : mode < 12 ? kStderr : kError;
}

uint32_t do_write0(Call &c)
{
    std::vector<uint8_t> text;
    // The limit is tested between pieces, so a string without a zero is cut off at most 63 bytes
    // beyond kMaxOutput and still printed.
    for (uint32_t at = c.arg; text.size() < kMaxOutput;) {
        // Never across a 1 KiB boundary in one read: memory past the string's
        // end may not exist.
        const uint32_t n = std::min<uint32_t>(kStringChunk, 1024 - (at & 1023));
        // From 0x200003F0 the first piece is 16 bytes, up to 0x20000400, and the following ones
        // are 64.
        std::vector<uint8_t> piece(n);
        if (!c.read(at, piece))
            return kError;
        const auto zero = std::find(piece.begin(), piece.end(), 0);
        text.insert(text.end(), piece.begin(), zero);
        if (zero != piece.end())
            break;
        at += n;
    }
    // Output waits for the whole string, so a read that fails midway prints nothing.
    c.host.write(1, text);
    return 0;
}

uint32_t do_write(Call &c)
{
    uint32_t handle = 0, buffer = 0, length = 0;
    if (!c.word(0, handle) || !c.word(1, buffer) || !c.word(2, length))
        return kError;
    const int stream = stream_of(handle);
    // The result counts bytes not written, so returning length reports that none were. The limit
    // also bounds the buffer allocated from a number the target supplies.
    if (stream == 0 || length > kMaxOutput)
        return length;  // nothing written
    std::vector<uint8_t> data(length);
    // With length 0 the buffer address is never used and may be anything.
    if (length && !c.read(buffer, data))
        return kError;
    c.host.write(stream, data);
    return 0;  // bytes not written
}

}  // namespace

SemihostResult serve_semihosting(CoreAccess &core, SemihostHost &host)
{
    SemihostResult r;
    const auto failed = [&](const Result &why) {
        r.outcome = SemihostOutcome::failed;
        r.error = why.message;
        r.link_lost = why.link_lost;
        return r;
    };
    uint32_t pc = 0;
    if (const Result p = core.read_register(kRegPc, pc); !p.ok)
        return failed(p);
    // Stored early so that the later outcomes, failures included, carry the PC.
    r.pc = pc;
    std::array<uint8_t, 2> insn{};
    if (const Result m = core.read_memory(pc & ~1u, insn); !m.ok)
        return failed(m);
    // The instruction lies in memory as AB BE, low byte first.
    if ((insn[0] | insn[1] << 8) != kBkptInstruction) {
        r.outcome = SemihostOutcome::not_semihost;
        return r;
    }
    uint32_t op = 0, arg = 0;
    if (const Result a = core.read_register(0, op); !a.ok)
        return failed(a);
    if (const Result a = core.read_register(1, arg); !a.ok)
        return failed(a);
    Call c{core, host, arg};
    // Stands for operations the switch does not know and for a character that could not be read.
    uint32_t result = kError;
    switch (op) {
    case kOpen:
        result = do_open(c);
        break;
    case kClose:
        result = arg <= kStderr ? 0 : kError;
        break;
    case kWriteC: {
        std::array<uint8_t, 1> ch{};
        if (c.read(arg, ch)) {
            host.write(1, ch);
            result = 0;
        }
        break;
    }
    case kWrite0:
        result = do_write0(c);
        break;
    case kWrite:
        result = do_write(c);
        break;
    case kIsTty: {
        uint32_t handle = 0;
        result = c.word(0, handle) ? (handle <= kStderr ? 1 : 0) : kError;
        break;
    }
    case kClock:
        result = static_cast<uint32_t>(host.elapsed_centiseconds());
        break;
    case kTime:
        result = static_cast<uint32_t>(host.unix_seconds());
        break;
    case kErrno:
        result = kEbadf;
        break;
    case kExit:
    case kExitExtended: {
        // Exit: r1 is the reason. Extended exit: r1 points at the reason and
        // the status.
        uint32_t reason = arg, status = 0;
        // A block that cannot be read is a probe failure; the program is not reported as exited.
        if (op == kExitExtended && (!c.word(0, reason) || !c.word(1, status)))
            return failed(c.failure);
        r.outcome = SemihostOutcome::exited;
        // Status 3 gives 3, and 256 has a zero low byte, so it becomes 1 below. A plain exit with
        // the normal reason gives 0.
        r.exit_status = reason == kApplicationExit ? static_cast<int>(status & 0xFF) : 1;
        if (reason == kApplicationExit && op == kExitExtended && status != 0 &&
            (status & 0xFF) == 0)
            r.exit_status = 1;  // a failure must not read as success
        // r0 and the PC stay untouched, so the core remains on its BKPT.
        return r;
    }
    default:
        break;
    }
    if (!c.failure.ok)
        return failed(c.failure);
    if (const Result w = core.write_register(0, result); !w.ok)
        return failed(w);
    // The BKPT is two bytes long. Without this step the core would halt on it again as soon as it
    // resumed.
    if (const Result w = core.write_register(kRegPc, (pc & ~1u) + 2); !w.ok)
        return failed(w);
    r.outcome = SemihostOutcome::served;
    return r;
}

}  // namespace zolvix::target

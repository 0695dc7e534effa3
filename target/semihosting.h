// Semihosting: a program on the target asks the host for a service by
// executing BKPT 0xAB with the operation in r0 and its argument (a value or
// the address of an argument block) in r1. A core with halting debug
// enabled halts there; the host serves the call, puts the result in r0,
// moves the PC past the BKPT and lets the core run on.
//
// Served: console output (write a character, a zero-ended string, a buffer
// to the standard output or error handles, with ":tt" opened as those
// handles), the clock and the time, exit and extended exit. Any other
// operation gets the error result -1.
//
// The service works on any core that offers memory and register access
// (CoreAccess): the zolvix command's watcher and the gdb bridge both use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "target.h"

namespace zolvix::target {

namespace semihost {
constexpr uint16_t kBkptInstruction = 0xBEAB;  // BKPT 0xAB, Thumb
constexpr uint32_t kOpen = 0x01;
constexpr uint32_t kClose = 0x02;
constexpr uint32_t kWriteC = 0x03;
constexpr uint32_t kWrite0 = 0x04;
constexpr uint32_t kWrite = 0x05;
constexpr uint32_t kIsTty = 0x09;
constexpr uint32_t kClock = 0x10;
constexpr uint32_t kTime = 0x11;
constexpr uint32_t kErrno = 0x13;
constexpr uint32_t kExit = 0x18;
constexpr uint32_t kExitExtended = 0x20;
// Exit reason of a program that ended normally; any other reason is a
// failure.
constexpr uint32_t kApplicationExit = 0x20026;
// Console handles, as ":tt" opens them for reading, writing and appending.
constexpr uint32_t kStdin = 0, kStdout = 1, kStderr = 2;
// Longest zero-ended string or single buffer a call may print.
constexpr uint32_t kMaxOutput = 1u << 20;
// The result of a call that failed or is not served.
constexpr uint32_t kError = 0xFFFFFFFF;
}  // namespace semihost

// What the host side offers: the console and the clocks.
class SemihostHost {
 public:
    virtual ~SemihostHost() = default;
    // stream 1 is standard output, 2 standard error.
    virtual void write(int stream, std::span<const uint8_t> bytes) = 0;
    virtual uint64_t elapsed_centiseconds() = 0;  // since the program started
    virtual uint64_t unix_seconds() = 0;
};

enum class SemihostOutcome {
    served,        // the call was served and the core may run on
    exited,        // the program ended; exit_status holds its status
    not_semihost,  // the core halted somewhere else
    failed,        // the probe failed; error holds why
};

struct SemihostResult {
    SemihostOutcome outcome = SemihostOutcome::failed;
    int exit_status = 0;
    uint32_t pc = 0;
    std::string error;
    bool link_lost = false;  // with failed: the server went away
};

// On a halted core: serves the call at the PC when it is one. Does not
// resume the core.
SemihostResult serve_semihosting(CoreAccess &core, SemihostHost &host);

}  // namespace zolvix::target

// What a program asks of a debug target (the bridge's packet layer, the
// zolvix command): memory, registers, run control, breakpoints and
// watchpoints, reset. Knows nothing of the remote protocol; CortexMTarget
// implements it over a probe, tests use a fake.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zolvix::target {

// Outcome of a target operation. `message` is the one-line explanation that
// goes to the program's log or error output when the operation failed;
// `link_lost` says that the server went away, which ends the debugger's
// connection (and a zolvix command, as the server unreachable).
struct Result {
    bool ok = true;
    bool link_lost = false;
    std::string message;

    static Result success() { return {}; }
    static Result failure(std::string text) { return {false, false, std::move(text)}; }
    static Result lost(std::string text) { return {false, true, std::move(text)}; }
};

// Registers as the target description numbers them: r0..r12, sp, lr, pc,
// xpsr.
constexpr unsigned kRegisterCount = 17;
constexpr unsigned kRegPc = 15;
constexpr unsigned kRegXpsr = 16;

// Breakpoint and watchpoint kinds, numbered as the Z packets number them.
enum class PointKind : int {
    software = 0,
    hardware = 1,
    watch_write = 2,
    watch_read = 3,
    watch_access = 4,
};

// Why the core stopped.
struct StopInfo {
    // lockup: the core met a fault it could not handle and stopped executing;
    // the target halted it there.
    enum class Reason { breakpoint, step, interrupted, watchpoint, reset, lockup, other };
    Reason reason = Reason::other;
    PointKind watch_kind = PointKind::watch_write;  // with Reason::watchpoint
    uint32_t watch_address = 0;                     // with Reason::watchpoint
};

// Memory and core registers of a core: what a service that works on a
// halted core (semihosting) needs. Every Target offers it; the zolvix
// command's watcher offers it over its own target access.
class CoreAccess {
 public:
    virtual ~CoreAccess() = default;

    virtual Result read_memory(uint32_t address, std::span<uint8_t> out) = 0;
    virtual Result write_memory(uint32_t address, std::span<const uint8_t> data) = 0;
    virtual Result read_register(unsigned number, uint32_t &value) = 0;
    virtual Result write_register(unsigned number, uint32_t value) = 0;
};

class Target : public CoreAccess {
 public:
    // Run control. resume and step return once the core has been set going;
    // poll tells when it has stopped again.
    virtual Result halt() = 0;
    virtual Result resume() = 0;
    virtual Result step() = 0;
    virtual Result poll(bool &halted, StopInfo &why) = 0;

    virtual Result insert_point(PointKind kind, uint32_t address, uint32_t length) = 0;
    virtual Result remove_point(PointKind kind, uint32_t address, uint32_t length) = 0;

    // System reset; the core is left halted at its reset handler when `halt`,
    // running otherwise.
    virtual Result reset(bool halt) = 0;

    virtual Result target_voltage(double &volts) = 0;
    // Sets the debug clock; `used_khz` is the speed the probe actually runs at.
    virtual Result set_speed(unsigned khz, unsigned &used_khz) = 0;

    // Removes every breakpoint and watchpoint and lets the core run.
    virtual Result detach() = 0;
};

}  // namespace zolvix::target

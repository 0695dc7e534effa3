// Back end of an emulated probe's target: what the probe's memory, register,
// debug-register and reset commands reach. Without one (ProbeConfig::target
// unset) the firmware model keeps its own sparse memory and register file;
// a back end such as QemuTarget (emu_qemu_target.h) puts a real core there.
//
// Calls come from the firmware model under the probe's lock, on umockdev's
// worker thread: an implementation must bound every wait (a few
// milliseconds per operation in the normal case) and never block for long.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Core register numbers as the debug core register selector numbers them
// (the probe's register commands and DCRSR use the same numbers).
constexpr unsigned kRegSp = 13;
constexpr unsigned kRegLr = 14;
constexpr unsigned kRegPc = 15;  // the debug return address
constexpr unsigned kRegXpsr = 16;
constexpr unsigned kRegMsp = 17;
constexpr unsigned kRegPsp = 18;
// CONTROL << 24 | FAULTMASK << 16 | BASEPRI << 8 | PRIMASK.
constexpr unsigned kRegSpecial = 20;

class Target {
 public:
    virtual ~Target() = default;

    // Memory as the debug access port sees it, the core's debug registers
    // included. `width` is the size in bytes (1 or 4) of each access the
    // probe makes, as its 8-bit and 32-bit memory commands do; device
    // registers may answer each width differently. false: the access failed
    // (the probe reports a fault).
    virtual bool read_memory(uint32_t address, uint8_t *dst, size_t length, unsigned width) = 0;
    virtual bool write_memory(uint32_t address, const uint8_t *src, size_t length,
                              unsigned width) = 0;

    virtual bool read_core_register(unsigned n, uint32_t *value) = 0;
    virtual bool write_core_register(unsigned n, uint32_t value) = 0;

    // The probe's reset line: asserted holds the core in reset, released
    // lets it out of reset (a system reset).
    virtual void set_reset_line(bool asserted) = 0;
    // A system reset requested through the probe's reset command.
    virtual void system_reset() = 0;
};

}  // namespace emu

// The probe operations the Cortex-M target layer is built from: the server's
// memory, core-register and debug-register commands and the probe's mode.
// ClientLink implements them over the client library; tests use a fake.
#pragma once

#include <cstdint>
#include <span>

#include "target.h"

namespace zolvix::target {

class ProbeLink {
 public:
    virtual ~ProbeLink() = default;

    // `access_size` 4 moves 32-bit words (address and length multiples of 4),
    // 1 moves bytes.
    virtual Result read_memory(uint32_t address, unsigned access_size, std::span<uint8_t> out) = 0;
    virtual Result write_memory(uint32_t address, unsigned access_size,
                                std::span<const uint8_t> data) = 0;
    virtual Result read_debug_register(uint32_t address, uint32_t &value) = 0;
    virtual Result write_debug_register(uint32_t address, uint32_t value) = 0;
    // Core registers as the probe numbers them: r0..r15, then xpsr as 16.
    virtual Result read_core_register(unsigned number, uint32_t &value) = 0;
    virtual Result write_core_register(unsigned number, uint32_t value) = 0;

    // Whether the probe is in its debug mode, and entering it again (without
    // touching the target's reset line).
    virtual Result in_debug_mode(bool &yes) = 0;
    virtual Result enter_debug_mode() = 0;

    virtual Result target_voltage(double &volts) = 0;
    virtual Result set_speed(unsigned khz, unsigned &used_khz) = 0;
};

}  // namespace zolvix::target

// The target operations that loading, RTT and semihosting are built from:
// memory, core registers, debug registers and reset, on one probe.
// ConnectionAccess carries them over a client library Connection; the unit
// tests use a fake target memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zolvix_client.h"

namespace zolvix {

class TargetAccess {
 public:
    virtual ~TargetAccess() = default;
    virtual bool read_memory(uint32_t address, std::span<uint8_t> out,
                             const Progress &progress = {}) = 0;
    virtual bool write_memory(uint32_t address, std::span<const uint8_t> data,
                              const Progress &progress = {}) = 0;
    // The probe's status of the last memory access: false when the target
    // refused it (for example a write to flash or to nothing).
    virtual bool access_status() = 0;
    virtual std::optional<uint32_t> read_reg(unsigned number) = 0;
    virtual bool write_reg(unsigned number, uint32_t value) = 0;
    virtual std::optional<uint32_t> read_debug(uint32_t address) = 0;
    virtual bool write_debug(uint32_t address, uint32_t value) = 0;
    // A system reset of the target through the probe.
    virtual bool reset() = 0;
    // Why the last call failed, and whether the target (not the link)
    // refused it.
    virtual std::string error_text() const = 0;
    virtual bool target_refused() const = 0;
};

// TargetAccess over a connection and the cookie id of its open probe.
class ConnectionAccess : public TargetAccess {
 public:
    ConnectionAccess(Connection &conn, uint32_t cookie) : conn_(conn), cookie_(cookie) {}
    bool read_memory(uint32_t address, std::span<uint8_t> out,
                     const Progress &progress = {}) override
    {
        return conn_.read_memory(cookie_, address, out, progress);
    }
    bool write_memory(uint32_t address, std::span<const uint8_t> data,
                      const Progress &progress = {}) override
    {
        return conn_.write_memory(cookie_, address, data, progress);
    }
    bool access_status() override { return conn_.rw_status(cookie_); }
    std::optional<uint32_t> read_reg(unsigned number) override
    {
        return conn_.read_reg(cookie_, number);
    }
    bool write_reg(unsigned number, uint32_t value) override
    {
        return conn_.write_reg(cookie_, number, value);
    }
    std::optional<uint32_t> read_debug(uint32_t address) override
    {
        return conn_.read_debug_reg(cookie_, address);
    }
    bool write_debug(uint32_t address, uint32_t value) override
    {
        return conn_.write_debug_reg(cookie_, address, value);
    }
    bool reset() override { return conn_.reset(cookie_); }
    std::string error_text() const override { return conn_.error_text(); }
    bool target_refused() const override { return conn_.error() == Error::target; }

 private:
    Connection &conn_;
    uint32_t cookie_;
};

}  // namespace zolvix

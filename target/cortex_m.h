// The target layer for ARMv7-M and ARMv6-M cores: memory, registers, run
// control through the debug halting control register, breakpoints through
// the flash patch and breakpoint unit (software breakpoints in RAM when no
// comparator is left), watchpoints through the data watchpoint unit, reset
// through the application interrupt and reset control register. Everything
// goes through a ProbeLink; the layer knows nothing of the remote protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/cortex_m_debug.h"
#include "probe_link.h"
#include "target.h"

namespace zolvix::target {

// Time as the target layer sees it; tests drive it by hand.
struct Clock {
    virtual ~Clock() = default;
    virtual uint64_t now_ms() = 0;
    virtual void sleep_ms(unsigned ms) = 0;
};

// The real time.
struct SteadyClock : Clock {
    uint64_t now_ms() override;
    void sleep_ms(unsigned ms) override;
};

class CortexMTarget : public Target {
 public:
    // How often, at most, the probe's mode is checked when nothing failed.
    static constexpr unsigned kModeCheckIntervalMs = 250;
    // Bound on waiting for the core to halt (attach, reset, halt requests).
    static constexpr unsigned kHaltWaitMs = 1000;
    // Largest piece of memory moved by one probe request.
    static constexpr size_t kMaxTransfer = 8192;

    CortexMTarget(ProbeLink &link, Clock &clock, std::function<void(const std::string &)> log_info,
                  unsigned mode_check_interval_ms = kModeCheckIntervalMs);

    // Halts the core and learns its breakpoint and watchpoint units. With
    // `release_reset`, the target is held in reset: the core is set to halt at
    // its reset vector, then the callback lets the reset line go.
    Result attach(const std::function<Result()> &release_reset = {});

    Result read_memory(uint32_t address, std::span<uint8_t> out) override;
    Result write_memory(uint32_t address, std::span<const uint8_t> data) override;
    Result read_register(unsigned number, uint32_t &value) override;
    Result write_register(unsigned number, uint32_t value) override;
    Result halt() override;
    Result resume() override;
    Result step() override;
    Result poll(bool &halted, StopInfo &why) override;
    Result insert_point(PointKind kind, uint32_t address, uint32_t length) override;
    Result remove_point(PointKind kind, uint32_t address, uint32_t length) override;
    Result reset(bool halt) override;
    Result target_voltage(double &volts) override;
    Result set_speed(unsigned khz, unsigned &used_khz) override;
    Result detach() override;

    unsigned breakpoint_comparators() const { return static_cast<unsigned>(fpb_.size()); }
    unsigned watchpoint_comparators() const { return static_cast<unsigned>(dwt_.size()); }
    // Times the probe was found out of debug mode and put back into it.
    unsigned debug_mode_reentries() const { return reentries_; }

 private:
    struct Watch {
        PointKind kind;
        uint32_t address;  // as the debugger gave it
        uint32_t length;
    };
    struct Breakpoint {
        std::optional<unsigned> comparator;  // none: software breakpoint
        uint16_t saved = 0;                  // the instruction a software one replaced
    };

    // Runs one probe operation; when it fails, looks whether the probe left
    // debug mode, enters it again and runs the operation once more.
    template <typename Op>
    Result guarded(Op op);
    Result check_mode(bool force, bool &reentered);
    Result restore_after_reentry();
    Result write_dhcsr(uint32_t control);
    Result read_dhcsr(uint32_t &value);
    Result wait_halted(unsigned timeout_ms, bool &halted);
    Result transfer(uint32_t address, std::span<uint8_t> buffer, bool write);
    StopInfo stop_reason();
    Result insert_breakpoint(uint32_t address);
    Result remove_breakpoint(uint32_t address);
    Result insert_watchpoint(PointKind kind, uint32_t address, uint32_t length);
    Result remove_watchpoint(PointKind kind, uint32_t address, uint32_t length);
    uint32_t fpb_comparator_value(uint32_t address) const;

    ProbeLink &link_;
    Clock &clock_;
    std::function<void(const std::string &)> log_info_;
    unsigned mode_check_interval_ms_;
    uint64_t last_mode_check_ = 0;
    bool mode_checked_ = false;
    bool running_ = false;
    bool stepping_ = false;
    unsigned reentries_ = 0;
    unsigned fpb_revision_ = 0;
    bool fpb_enabled_ = false;
    std::vector<std::optional<uint32_t>> fpb_;  // address held by each comparator
    std::vector<std::optional<Watch>> dwt_;
    std::map<uint32_t, Breakpoint> breakpoints_;
};

}  // namespace zolvix::target

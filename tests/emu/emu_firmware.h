// Firmware model of an emulated probe: the command set, target memory,
// registers, trace queue, fault injection and exchange log. It knows nothing
// of USB transfers: the bus glue (emu_bus.cpp) feeds it OUT bytes and takes
// reply and trace bytes from it. Not thread-safe; the caller holds the
// probe's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emu_probe.h"
#include "emu_target.h"

namespace emu {

class Firmware {
 public:
    explicit Firmware(const ProbeConfig &config);

    // Restarts the probe's own state from the configuration (power-up): mode,
    // trace, clocks, access points, faults, pending reply. Target memory,
    // registers and the log are kept.
    void power_up();

    // Bytes written by the host to an OUT endpoint, one bulk transfer.
    void out_transfer(uint8_t endpoint, const uint8_t *data, size_t length);
    // Reply bytes waiting on the reply endpoint.
    size_t reply_available() const { return reply_.size() - reply_pos_; }
    // Takes up to `capacity` reply bytes into `dst`; returns the count.
    size_t take_reply(uint8_t *dst, size_t capacity);
    // Trace bytes that the trace endpoint may deliver now.
    size_t trace_available() const;
    size_t take_trace(uint8_t *dst, size_t capacity);

    const ProbeConfig &config() const { return config_; }
    ProbeState &state() { return state_; }
    const ProbeState &state() const { return state_; }

    std::vector<Exchange> &log() { return log_; }
    const std::vector<Exchange> &log() const { return log_; }
    void clear_log();

    uint8_t read_byte(uint32_t address) const;
    void write_byte(uint32_t address, uint8_t value);
    uint32_t read_u32(uint32_t address) const;
    void write_u32(uint32_t address, uint32_t value);

    uint32_t core_register(unsigned n) const;
    void set_core_register(unsigned n, uint32_t v);

    void push_trace(const std::vector<uint8_t> &bytes);
    size_t trace_pending() const { return trace_.size(); }

    void inject(const Fault &fault);
    void clear_faults() { faults_.clear(); }
    void set_reply_hook(Probe::ReplyHook hook) { reply_hook_ = std::move(hook); }

    void set_frequencies(const std::vector<uint32_t> &khz) { config_.frequencies = khz; }
    void set_voltage(uint32_t a0, uint32_t a1)
    {
        config_.voltage_a0 = a0;
        config_.voltage_a1 = a1;
    }

    // Command handlers (see the table in emu_firmware.cpp). Each fills the
    // reply for the block; a handler that leaves `reply` empty answers nothing.
    using Block = std::array<uint8_t, kCommandSize>;
    using Reply = std::vector<uint8_t>;
    void cmd_version_v2(const Block &, Reply &);
    void cmd_version_v3(const Block &, Reply &);
    void cmd_voltage(const Block &, Reply &);
    void cmd_current_mode(const Block &, Reply &);
    void cmd_leave_dfu(const Block &, Reply &);
    void cmd_leave_debug(const Block &, Reply &);
    void cmd_leave_vesk(const Block &, Reply &);
    void cmd_enter_debug(const Block &, Reply &);
    void cmd_reset_line(const Block &, Reply &);
    void cmd_reset(const Block &, Reply &);
    void cmd_read_debug_reg(const Block &, Reply &);
    void cmd_write_debug_reg(const Block &, Reply &);
    void cmd_open_ap(const Block &, Reply &);
    void cmd_close_ap(const Block &, Reply &);
    void cmd_read_reg(const Block &, Reply &);
    void cmd_write_reg(const Block &, Reply &);
    void cmd_read_all_regs(const Block &, Reply &);
    void cmd_read_mem8(const Block &, Reply &);
    void cmd_write_mem8(const Block &, Reply &);
    void cmd_read_mem32(const Block &, Reply &);
    void cmd_write_mem32(const Block &, Reply &);
    void cmd_last_status_v2(const Block &, Reply &);
    void cmd_last_status_v3(const Block &, Reply &);
    void cmd_swd_divisor(const Block &, Reply &);
    void cmd_jtag_divisor(const Block &, Reply &);
    void cmd_frequency_list(const Block &, Reply &);
    void cmd_set_frequency(const Block &, Reply &);
    void cmd_trace_start(const Block &, Reply &);
    void cmd_trace_stop(const Block &, Reply &);
    void cmd_trace_count(const Block &, Reply &);
    void cmd_blink(const Block &, Reply &);
    void cmd_core_id(const Block &, Reply &);

 private:
    struct PendingWrite {
        uint32_t address = 0;
        size_t length = 0;
        unsigned width = 4;  // bytes per access: 1 or 4
        bool refused = false;
        uint8_t refusal_status = kStatusOk;
        std::vector<uint8_t> data;
    };
    static constexpr size_t kPageSize = 4096;
    using Page = std::array<uint8_t, kPageSize>;

    void command(uint8_t endpoint, const uint8_t *block);
    void data_phase(const uint8_t *data, size_t length);
    void finish_write();
    // Whether every byte of [address, address + length) is in the memory map.
    bool mapped(uint32_t address, size_t length) const;
    void start_write(const Block &b, bool wide);
    void read_mem(const Block &b, bool wide, Reply &reply);
    // Takes the first queued fault that applies to this command; nullopt when
    // none does.
    std::optional<Fault> take_fault(uint16_t id, bool has_status, bool has_reply);
    void append_extra_out(const uint8_t *data, size_t length);

    ProbeConfig config_;
    ProbeState state_;
    std::unordered_map<uint32_t, Page> memory_;
    std::array<uint32_t, 256> registers_{};
    std::deque<uint8_t> trace_;
    std::vector<uint8_t> reply_;
    size_t reply_pos_ = 0;
    std::optional<PendingWrite> pending_write_;
    std::deque<Fault> faults_;
    std::vector<Exchange> log_;
    Probe::ReplyHook reply_hook_;
    // Log entries that reply bytes and data-phase bytes belong to (-1: none,
    // e.g. after clear_log).
    long reply_owner_ = -1;
    long out_owner_ = -1;
};

}  // namespace emu

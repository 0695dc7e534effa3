// Firmware model of the emulated probe.
#include "emu_firmware.h"

#include <algorithm>
#include <cstring>

#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"

namespace emu {

namespace {

// Multi-byte fields in command blocks are little-endian: 78 56 34 12 reads as 0x12345678. Each
// byte is widened before its shift, because p[3] << 24 as a signed int could overflow.
uint32_t get_u32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_u16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Writes little-endian at `at` and grows the vector when needed, filling any gap with zeros.
// Handlers can therefore build a reply from an empty vector, but a wrong offset lengthens the
// reply instead of failing.
void put_u32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    if (v.size() < at + 4)
        v.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

void put_u16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    if (v.size() < at + 2)
        v.resize(at + 2);
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// A reply of `length` bytes whose first byte is a status.
std::vector<uint8_t> status_reply(size_t length, uint8_t status = kStatusOk)
{
    std::vector<uint8_t> r(length, 0);
    r[0] = status;
    return r;
}

// Largest 8-bit transfer the firmware accepts.
constexpr size_t kMaxMem8 = 64;

using Handler = void (Firmware::*)(const Firmware::Block &, Firmware::Reply &);

// The command set. `status_len` is the reply length of a command whose reply
// starts with a status byte (0: the reply carries no status).
struct CommandSpec {
    uint16_t id;
    size_t status_len;
    Handler handler;
};

constexpr CommandSpec kCommands[] = {
    {cmd(CMD_GET_VERSION), 0, &Firmware::cmd_version_v2},
    {cmd(CMD_GET_VERSION_V3), 0, &Firmware::cmd_version_v3},
    {cmd(CMD_GET_TARGET_VOLTAGE), 0, &Firmware::cmd_voltage},
    {cmd(CMD_GET_CURRENT_MODE), 0, &Firmware::cmd_current_mode},
    {cmd(CMD_DFU, DFU_EXIT), 0, &Firmware::cmd_leave_dfu},
    {cmd(CMD_DEBUG, DEBUG_EXIT), 0, &Firmware::cmd_leave_debug},
    {cmd(CMD_VESK, VESK_EXIT), 0, &Firmware::cmd_leave_vesk},
    {cmd(CMD_DEBUG, DEBUG_ENTER), 2, &Firmware::cmd_enter_debug},
    {cmd(CMD_DEBUG, DEBUG_DRIVE_NRST), 2, &Firmware::cmd_reset_line},
    {cmd(CMD_DEBUG, DEBUG_RESET), 2, &Firmware::cmd_reset},
    {cmd(CMD_DEBUG, DEBUG_READ_DEBUG_REG), 8, &Firmware::cmd_read_debug_reg},
    {cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG), 2, &Firmware::cmd_write_debug_reg},
    {cmd(CMD_DEBUG, DEBUG_INIT_AP), 2, &Firmware::cmd_open_ap},
    {cmd(CMD_DEBUG, DEBUG_CLOSE_AP), 2, &Firmware::cmd_close_ap},
    {cmd(CMD_DEBUG, DEBUG_READ_REG), 8, &Firmware::cmd_read_reg},
    {cmd(CMD_DEBUG, DEBUG_WRITE_REG), 2, &Firmware::cmd_write_reg},
    {cmd(CMD_DEBUG, DEBUG_READ_ALL_REGS), 0, &Firmware::cmd_read_all_regs},
    {cmd(CMD_DEBUG, DEBUG_READMEM_8BIT), 0, &Firmware::cmd_read_mem8},
    {cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT), 0, &Firmware::cmd_write_mem8},
    {cmd(CMD_DEBUG, DEBUG_READMEM_32BIT), 0, &Firmware::cmd_read_mem32},
    {cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT), 0, &Firmware::cmd_write_mem32},
    {cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS), 2, &Firmware::cmd_last_status_v2},
    {cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS_V3), 12, &Firmware::cmd_last_status_v3},
    {cmd(CMD_DEBUG, DEBUG_SWD_SET_FREQ), 2, &Firmware::cmd_swd_divisor},
    {cmd(CMD_DEBUG, DEBUG_JTAG_SET_FREQ), 2, &Firmware::cmd_jtag_divisor},
    {cmd(CMD_DEBUG, DEBUG_GET_COM_FREQ), 52, &Firmware::cmd_frequency_list},
    {cmd(CMD_DEBUG, DEBUG_SET_COM_FREQ), 8, &Firmware::cmd_set_frequency},
    {cmd(CMD_DEBUG, DEBUG_START_TRACE_RX), 2, &Firmware::cmd_trace_start},
    {cmd(CMD_DEBUG, DEBUG_STOP_TRACE_RX), 2, &Firmware::cmd_trace_stop},
    {cmd(CMD_DEBUG, DEBUG_GET_TRACE_NB), 0, &Firmware::cmd_trace_count},
    {cmd(CMD_DEBUG, DEBUG_BLINK_LED), 2, &Firmware::cmd_blink},
    {cmd(CMD_DEBUG, DEBUG_READ_CORE_ID), 0, &Firmware::cmd_core_id},
};

const CommandSpec *find_command(uint16_t id)
{
    for (const CommandSpec &c : kCommands)
        if (c.id == id)
            return &c;
    return nullptr;
}

// Builds a USB string descriptor: total length, type 3, then little-endian code units. 12 units
// give 2 + 24 = 26 bytes and 24 units give 50. The length must fit one byte, so callers keep to
// 126 units, which gives 254.
std::vector<uint8_t> utf16_descriptor(const std::vector<uint16_t> &units)
{
    std::vector<uint8_t> d;
    d.push_back(static_cast<uint8_t>(2 + 2 * units.size()));
    d.push_back(0x03);
    for (uint16_t u : units) {
        d.push_back(static_cast<uint8_t>(u));
        d.push_back(static_cast<uint8_t>(u >> 8));
    }
    return d;
}

}  // namespace

// ---- free helpers of the public header ----

std::vector<uint8_t> serial_descriptor_26(const std::array<uint8_t, 12> &bytes)
{
    // Each binary byte becomes one whole code unit with a zero high byte, so the raw values, not
    // their hex text, end up in the descriptor.
    return utf16_descriptor(std::vector<uint16_t>(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> serial_descriptor_50(const std::string &text24)
{
    // Forces exactly 24 characters: longer text is cut, shorter text is padded with '0' at the
    // end. An empty string therefore gives 24 zeros.
    std::string t = text24.substr(0, 24);
    t.resize(24, '0');
    return serial_descriptor_other(t);
}

std::vector<uint8_t> serial_descriptor_other(const std::string &text)
{
    // A descriptor's length is one byte: at most 126 code units.
    std::vector<uint16_t> units;
    // The cast to uint8_t stops sign extension: a char of 0xE9 becomes the unit 0x00E9, not
    // 0xFFE9.
    for (size_t i = 0; i < text.size() && i < 126; ++i)
        units.push_back(static_cast<uint8_t>(text[i]));
    return utf16_descriptor(units);
}

ProbeConfig v2_probe(const std::string &serial24, uint16_t pid)
{
    ProbeConfig c;
    c.pid = pid;
    c.serial_descriptor = serial_descriptor_50(serial24);
    return c;
}

ProbeConfig v3_probe(const std::string &serial24)
{
    ProbeConfig c;
    c.pid = kPid374E;
    c.serial_descriptor = serial_descriptor_50(serial24);
    c.fw_zolvix = 3;
    c.fw_jtag = 7;
    c.fw_vesk = 6;
    return c;
}

// The end of each region is exclusive, as mapped() tests it. The first three regions touch, so a
// range may cross from one into the next, while 0x60000000 up to 0xE0000000 is a hole that answers
// with an access port error.
std::vector<MemoryRegion> cortex_m3_memory_map()
{
    return {
        {0x00000000, 0x20000000},  // code, flash
        {0x20000000, 0x40000000},  // SRAM
        {0x40000000, 0x60000000},  // peripherals
        {0xE0000000, 0xE0100000},  // private peripheral bus
    };
}

// Content of memory nobody has written, computed from the address alone. It must stay a pure
// function: read_byte uses it for pages that do not exist yet and write_byte uses it to fill a new
// page, and both have to agree.
uint8_t default_memory_byte(uint32_t address)
{
    uint32_t x = address;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return static_cast<uint8_t>(x);
}

uint32_t default_register_value(unsigned n)
{
    // The register number shows in the low byte, so a mixed-up register is easy to spot: register
    // 15 starts as 0xC0DE000F.
    return 0xC0DE0000u | (n & 0xFF);
}

// The second byte counts only for the families that have sub-commands. For other commands it is
// ignored, so stray parameter bytes do not keep them from matching the command table or a fault's
// `only` filter.
uint16_t Exchange::cmd_id(const std::array<uint8_t, kCommandSize> &c)
{
    const uint8_t family = c[0];
    const bool has_sub = family == CMD_DEBUG || family == CMD_DFU || family == CMD_VESK;
    return emu::cmd(family, has_sub ? c[1] : 0);
}

uint32_t Exchange::u32_at(size_t offset) const
{
    // Offsets that would run past the 16-byte block give 0 instead of reading outside it. The last
    // valid offset is 12 here and 14 in u16_at.
    return offset + 4 <= cmd.size() ? get_u32(&cmd[offset]) : 0;
}

uint16_t Exchange::u16_at(size_t offset) const
{
    return offset + 2 <= cmd.size() ? get_u16(&cmd[offset]) : 0;
}

// ---- Firmware ----

Firmware::Firmware(const ProbeConfig &config) : config_(config)
{
    for (unsigned n = 0; n < registers_.size(); ++n)
        registers_[n] = default_register_value(n);
    power_up();
}

// Restarts the probe's own state but keeps the plugged flag, the log, the target's memory pages
// and the core registers. Registers get their defaults only in the constructor, so values a host
// wrote survive.
void Firmware::power_up()
{
    const bool plugged = state_.plugged;
    state_ = ProbeState{};
    state_.plugged = plugged;
    state_.mode = config_.initial_mode;
    state_.dhcsr = config_.dhcsr;
    trace_.clear();
    reply_.clear();
    reply_pos_ = 0;
    pending_write_.reset();
    faults_.clear();
    // The old log entries remain, but with no owner set, bytes that arrive before the next command
    // are not added to them.
    reply_owner_ = -1;
    out_owner_ = -1;
}

void Firmware::clear_log()
{
    log_.clear();
    // The owners are indexes into log_, so they must be dropped together with the entries. A write
    // still waiting for data goes on and completes; its remaining bytes are just not logged.
    reply_owner_ = -1;
    out_owner_ = -1;
}

// Sorts one OUT transfer into command and data. While a write is pending, everything is data, even
// a 16-byte transfer that looks like a command block. Otherwise the first 16 bytes are a command,
// and what follows in the same transfer is its data phase if it started a write, or merely logged
// if not.
void Firmware::out_transfer(uint8_t endpoint, const uint8_t *data, size_t length)
{
    if (pending_write_) {
        data_phase(data, length);
        return;
    }
    if (length >= kCommandSize) {
        command(endpoint, data);
        // Runs after faults have been applied and before any data phase, so the hook sees the
        // reply as the host would get it, empty for a stalled or unknown command.
        if (reply_hook_)
            reply_hook_(log_.back().cmd, reply_);
        data += kCommandSize;
        length -= kCommandSize;
        if (length == 0)
            return;
        if (pending_write_) {
            data_phase(data, length);
            return;
        }
    }
    append_extra_out(data, length);
}

void Firmware::append_extra_out(const uint8_t *data, size_t length)
{
    if (out_owner_ >= 0)
        log_[out_owner_].out_data.insert(log_[out_owner_].out_data.end(), data, data + length);
}

void Firmware::data_phase(const uint8_t *data, size_t length)
{
    PendingWrite &w = *pending_write_;
    // Takes no more than the write still lacks, while the log gets everything. With 6 bytes
    // missing and 8 arriving, 6 are stored and 8 are logged.
    const size_t take = std::min(length, w.length - w.data.size());
    append_extra_out(data, length);
    w.data.insert(w.data.end(), data, data + take);
    // finish_write() destroys the object w refers to, so w must not be used after this call.
    if (w.data.size() == w.length)
        finish_write();
}

// An empty map means that every address is mapped, and a zero-length range is always accepted. The
// sums are 64-bit, so a range that ends at or beyond the top of the address space does not wrap
// round to 0.
bool Firmware::mapped(uint32_t address, size_t length) const
{
    if (config_.memory_map.empty() || length == 0)
        return true;
    // Regions may touch: walk from region to region while the range goes on.
    uint64_t at = address;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    // The outer loop repeats as long as some region moved `at` forward, so the regions need not be
    // sorted. With the Cortex-M3 map, 4 bytes at 0x1FFFFFFE go to 0x20000000 through the first
    // region, then to 0x40000000 through the second, which is past the end 0x20000002.
    for (bool advanced = true; advanced && at < end;) {
        advanced = false;
        for (const MemoryRegion &r : config_.memory_map) {
            if (at >= r.begin && at < r.end) {
                at = r.end;
                advanced = true;
            }
        }
    }
    return at >= end;
}

// Runs once all announced bytes are in. The outcome goes only into last_transfer_status, since
// write commands have no reply; the host has to ask for it with one of the last-status commands. A
// refused write has still consumed its data, which keeps command and data framing in step.
void Firmware::finish_write()
{
    PendingWrite &w = *pending_write_;
    if (w.refused) {
        state_.last_transfer_status = w.refusal_status;
    } else if (!config_.target && !mapped(w.address, w.data.size())) {
        state_.last_transfer_status = kStatusApError;
    } else if (Target *t = config_.target.get()) {
        state_.last_transfer_status =
            t->write_memory(w.address, w.data.data(), w.data.size(), w.width) ? kStatusOk
                                                                              : kStatusApError;
    } else {
        for (size_t i = 0; i < w.data.size(); ++i)
            write_byte(static_cast<uint32_t>(w.address + i), w.data[i]);
        state_.last_transfer_status = kStatusOk;
    }
    pending_write_.reset();
}

// Returns the first queued fault that fits this command and uses up one of its counts. Faults that
// do not fit are passed over and stay queued, so a later entry can fire before an earlier one
// filtered to another command.
std::optional<Fault> Firmware::take_fault(uint16_t id, bool has_status, bool has_reply)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->only && *it->only != id)
            continue;
        const bool applies = it->kind == FaultKind::Status ? has_status : has_reply;
        if (!applies)
            continue;
        // Copied before the count goes down, because erasing the entry invalidates the iterator.
        Fault f = *it;
        if (--it->count <= 0)
            faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

void Firmware::command(uint8_t endpoint, const uint8_t *block)
{
    Exchange e;
    e.endpoint = endpoint;
    std::memcpy(e.cmd.data(), block, kCommandSize);
    log_.push_back(e);
    // Indexes stay right when log_ grows. From here on, reply bytes and data bytes are credited to
    // this block.
    reply_owner_ = out_owner_ = static_cast<long>(log_.size()) - 1;
    // A new command starts a fresh reply.
    reply_.clear();
    reply_pos_ = 0;

    const uint16_t id = e.id();
    const CommandSpec *entry = find_command(id);
    // reply_ was cleared above, so the host finds nothing to read. The block is in the log all the
    // same, and no fault is used up.
    if (entry == nullptr)
        return;  // unknown: no answer at all

    if (entry->status_len != 0) {
        // A status fault answers in place of the command, which is not carried
        // out (the probe was busy or refused it).
        if (auto f = take_fault(id, true, true); f && f->kind == FaultKind::Status) {
            reply_ = status_reply(entry->status_len, f->status);
            return;
        } else if (f) {
            // Short or stall fault on a status-carrying reply.
            (this->*entry->handler)(e.cmd, reply_);
            if (f->kind == FaultKind::Stall)
                reply_.clear();
            else if (!reply_.empty())
                reply_.pop_back();
            return;
        }
        (this->*entry->handler)(e.cmd, reply_);
        return;
    }

    (this->*entry->handler)(e.cmd, reply_);
    // Commands that never answer, such as memory writes and the leave-mode commands, return here
    // before take_fault(), so they do not use up a Stall or Short meant for a real reply.
    if (reply_.empty())
        return;
    if (auto f = take_fault(id, false, true)) {
        if (f->kind == FaultKind::Stall)
            reply_.clear();
        else
            reply_.pop_back();
    }
}

// May be called repeatedly: reply_pos_ keeps the place, so a host can fetch one reply in several
// reads. Only the bytes really taken are logged as in_data.
size_t Firmware::take_reply(uint8_t *dst, size_t capacity)
{
    const size_t n = std::min(capacity, reply_available());
    std::memcpy(dst, reply_.data() + reply_pos_, n);
    if (reply_owner_ >= 0)
        log_[reply_owner_].in_data.insert(log_[reply_owner_].in_data.end(),
                                          reply_.begin() + reply_pos_,
                                          reply_.begin() + reply_pos_ + n);
    reply_pos_ += n;
    return n;
}

size_t Firmware::trace_available() const
{
    // Queued bytes are hidden, not lost, while trace is off. They become readable once the host
    // starts trace.
    return state_.trace_enabled ? trace_.size() : 0;
}

size_t Firmware::take_trace(uint8_t *dst, size_t capacity)
{
    const size_t n = std::min(capacity, trace_available());
    std::copy(trace_.begin(), trace_.begin() + n, dst);
    trace_.erase(trace_.begin(), trace_.begin() + n);
    state_.trace_bytes_delivered += n;
    return n;
}

void Firmware::push_trace(const std::vector<uint8_t> &bytes)
{
    trace_.insert(trace_.end(), bytes.begin(), bytes.end());
}

// A fault with a count of zero or less is ignored, which keeps the queue free of entries that
// would still fire once in take_fault().
void Firmware::inject(const Fault &fault)
{
    if (fault.count > 0)
        faults_.push_back(fault);
}

uint8_t Firmware::read_byte(uint32_t address) const
{
    if (Target *t = config_.target.get()) {
        uint8_t b = 0;
        t->read_memory(address, &b, 1, 1);
        return b;
    }
    auto it = memory_.find(address / kPageSize);
    if (it == memory_.end())
        return default_memory_byte(address);
    return it->second[address % kPageSize];
}

void Firmware::write_byte(uint32_t address, uint8_t value)
{
    if (Target *t = config_.target.get()) {
        t->write_memory(address, &value, 1, 1);
        return;
    }
    const uint32_t page = address / kPageSize;
    auto it = memory_.find(page);
    if (it == memory_.end()) {
        // The first write to a page fills it with the default pattern, so the neighbours of the
        // written byte keep the values they had been reading as.
        Page p;
        for (uint32_t i = 0; i < kPageSize; ++i)
            p[i] = default_memory_byte(page * kPageSize + i);
        it = memory_.emplace(page, p).first;
    }
    it->second[address % kPageSize] = value;
}

uint32_t Firmware::read_u32(uint32_t address) const
{
    if (Target *t = config_.target.get()) {
        // A target gets one access of width 4 rather than four single bytes, so it can tell a word
        // access from byte accesses. The model's own memory has no such distinction and is read
        // byte by byte.
        uint8_t b[4] = {};
        t->read_memory(address, b, 4, 4);
        return get_u32(b);
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(read_byte(address + i)) << (8 * i);
    return v;
}

void Firmware::write_u32(uint32_t address, uint32_t value)
{
    if (Target *t = config_.target.get()) {
        const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        t->write_memory(address, b, 4, 4);
        return;
    }
    for (uint32_t i = 0; i < 4; ++i)
        write_byte(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t Firmware::core_register(unsigned n) const
{
    uint32_t v = 0;
    if (Target *t = config_.target.get())
        t->read_core_register(n, &v);
    else
        v = registers_[n & 0xFF];
    return v;
}

void Firmware::set_core_register(unsigned n, uint32_t v)
{
    if (Target *t = config_.target.get())
        t->write_core_register(n, v);
    else
        registers_[n & 0xFF] = v;
}

// ---- command handlers ----

void Firmware::cmd_version_v2(const Block &, Reply &r)
{
    // Packs 4, 6 and 6 bits into one word: versions 2, 37 and 7 give 0x2000 | 0x0940 | 0x0007 =
    // 0x2947.
    const uint16_t w =
        static_cast<uint16_t>((config_.fw_zolvix & 0x0F) << 12 | (config_.fw_jtag & 0x3F) << 6 |
                              (config_.fw_vesk & 0x3F));
    // The version word goes out high byte first (29 47 in the example), unlike the little-endian
    // ids after it.
    r = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
    put_u16(r, 2, config_.reported_vid.value_or(config_.vid));
    put_u16(r, 4, config_.reported_pid.value_or(config_.pid));
}

void Firmware::cmd_version_v3(const Block &, Reply &r)
{
    // Full bytes here, so versions above the 4-bit and 6-bit limits of the older reply come
    // through uncut. Bytes 3 to 7 stay zero.
    r.assign(12, 0);
    r[0] = config_.fw_zolvix;
    r[1] = config_.fw_vesk;
    r[2] = config_.fw_jtag;
    put_u16(r, 8, config_.reported_vid.value_or(config_.vid));
    put_u16(r, 10, config_.reported_pid.value_or(config_.pid));
}

void Firmware::cmd_voltage(const Block &, Reply &r)
{
    r.clear();
    put_u32(r, 0, config_.voltage_a0);
    put_u32(r, 4, config_.voltage_a1);
}

void Firmware::cmd_current_mode(const Block &, Reply &r)
{
    r = {state_.mode, 0};
}

void Firmware::cmd_leave_dfu(const Block &, Reply &)
{
    // Each leave command acts only in its own mode, so a host may send all three without knowing
    // the current one. None of them replies.
    if (state_.mode == kModeDfu)
        state_.mode = kModeMass;
}

void Firmware::cmd_leave_debug(const Block &, Reply &)
{
    if (state_.mode == kModeDebug)
        state_.mode = kModeMass;
}

void Firmware::cmd_leave_vesk(const Block &, Reply &)
{
    if (state_.mode == kModeVesk)
        state_.mode = kModeMass;
}

void Firmware::cmd_enter_debug(const Block &b, Reply &r)
{
    // An unknown interface is refused before any state changes, so the probe stays in the mode it
    // was in.
    if (b[2] != DEBUG_ENTER_SWD && b[2] != DEBUG_ENTER_JTAG) {
        r = status_reply(2, kStatusCmdError);
        return;
    }
    state_.mode = kModeDebug;
    state_.debug_jtag = b[2] == DEBUG_ENTER_JTAG;
    r = status_reply(2);
}

void Firmware::cmd_reset_line(const Block &b, Reply &r)
{
    state_.srst = b[2];
    if (config_.target)
        config_.target->set_reset_line(b[2] == 0);
    r = status_reply(2);
}

void Firmware::cmd_reset(const Block &, Reply &r)
{
    ++state_.resets;
    if (config_.target)
        config_.target->system_reset();
    r = status_reply(2);
}

void Firmware::cmd_read_debug_reg(const Block &b, Reply &r)
{
    const uint32_t addr = get_u32(&b[2]);
    r = status_reply(8);
    if (Target *t = config_.target.get()) {
        uint8_t v[4] = {};
        if (!t->read_memory(addr, v, 4, 4))
            r[0] = kStatusApError;
        put_u32(r, 4, get_u32(v));
        return;
    }
    // The map is checked before the DHCSR special case, so a custom map without the private
    // peripheral bus makes the halt state unreachable too. A refused read keeps the value field at
    // zero.
    if (!mapped(addr, 4)) {
        r[0] = kStatusApError;
        return;
    }
    put_u32(r, 4, addr == DCB_DHCSR ? state_.dhcsr : read_u32(addr));
}

void Firmware::cmd_write_debug_reg(const Block &b, Reply &r)
{
    const uint32_t addr = get_u32(&b[2]);
    const uint32_t val = get_u32(&b[6]);
    if (Target *t = config_.target.get()) {
        r = status_reply(2, t->write_memory(addr, &b[6], 4, 4) ? kStatusOk : kStatusApError);
        return;
    }
    if (!mapped(addr, 4)) {
        r = status_reply(2, kStatusApError);
        return;
    }
    if (addr == DCB_DHCSR) {
        // As on real hardware, a DHCSR write without the key in its upper half has no effect, yet
        // it still answers with an ok status.
        if ((val & DHCSR_DBGKEY_MASK) == DHCSR_DBGKEY) {
            // Keeps the status bits of the upper half, takes the control bits from the lower half
            // and derives S_HALT from C_HALT. Writing 0xA05F0003 over 0x00010000 gives 0x00030003;
            // writing 0xA05F0001 afterwards clears the halt again and gives 0x00010001.
            uint32_t d = (state_.dhcsr & DHCSR_DBGKEY_MASK & ~DHCSR_S_HALT) | (val & 0xFFFF);
            if (val & DHCSR_C_HALT)
                d |= DHCSR_S_HALT;
            state_.dhcsr = d;
        }
    } else {
        write_u32(addr, val);
    }
    r = status_reply(2);
}

void Firmware::cmd_open_ap(const Block &b, Reply &r)
{
    // Opening an access point twice leaves one entry, and closing one that is not open changes
    // nothing. Both answer ok.
    state_.open_access_points.insert(b[2]);
    r = status_reply(2);
}

void Firmware::cmd_close_ap(const Block &b, Reply &r)
{
    state_.open_access_points.erase(b[2]);
    r = status_reply(2);
}

void Firmware::cmd_read_reg(const Block &b, Reply &r)
{
    r = status_reply(8);
    uint32_t v = registers_[b[2]];
    if (config_.target && !config_.target->read_core_register(b[2], &v))
        r[0] = kStatusApError;
    put_u32(r, 4, v);
}

void Firmware::cmd_write_reg(const Block &b, Reply &r)
{
    r = status_reply(2);
    if (!config_.target)
        registers_[b[2]] = get_u32(&b[3]);
    else if (!config_.target->write_core_register(b[2], get_u32(&b[3])))
        r[0] = kStatusApError;
}

void Firmware::cmd_read_all_regs(const Block &, Reply &r)
{
    r.clear();
    // Register n sits at byte 4 * n with no status in front, so a failing target read cannot be
    // reported in this reply.
    for (size_t n = 0; n < kCoreRegisterCount; ++n)
        put_u32(r, 4 * n, core_register(static_cast<unsigned>(n)));
}

// Serves both widths. The reply holds data only, so a refusal is kept in last_transfer_status and
// the host still receives the length it asked for, filled with zeros. Without that, a refused read
// would look like a stall.
void Firmware::read_mem(const Block &b, bool wide, Reply &r)
{
    const uint32_t addr = get_u32(&b[2]);
    const uint16_t len = get_u16(&b[6]);
    uint8_t refusal = kStatusOk;
    if (wide && (addr % 4 != 0 || len % 4 != 0))
        refusal = kStatusAlignmentError;
    // A byte read of 64 is accepted, one of 65 is refused. Word reads have no such limit but need
    // address and length to be multiples of 4.
    if (!wide && len > kMaxMem8)
        refusal = kStatusCmdError;
    if (refusal == kStatusOk && !config_.target && !mapped(addr, len))
        refusal = kStatusApError;
    // A single-byte read answers with two bytes, the second being zero. Host code must ask for 2
    // bytes and drop the last.
    const size_t reply_len = (!wide && len == 1) ? 2 : len;
    r.assign(reply_len, 0);
    if (refusal == kStatusOk && config_.target) {
        if (!config_.target->read_memory(addr, r.data(), len, wide ? 4 : 1))
            refusal = kStatusApError;
    } else if (refusal == kStatusOk) {
        for (uint16_t i = 0; i < len; ++i)
            r[i] = read_byte(addr + i);
    }
    state_.last_transfer_status = refusal;
}

// Only notes what is to come; memory changes in finish_write(). Refusals are recorded rather than
// answered, because the host sends the data phase anyway and it has to be swallowed.
void Firmware::start_write(const Block &b, bool wide)
{
    PendingWrite w;
    w.address = get_u32(&b[2]);
    w.length = get_u16(&b[6]);
    w.width = wide ? 4 : 1;
    if (wide && (w.address % 4 != 0 || w.length % 4 != 0)) {
        w.refused = true;
        w.refusal_status = kStatusAlignmentError;
    } else if (!wide && w.length > kMaxMem8) {
        w.refused = true;
        w.refusal_status = kStatusCmdError;
    }
    pending_write_ = std::move(w);
    // No data phase follows a zero-length write, so it is finished at once. Left pending, it would
    // swallow the next command block as data.
    if (pending_write_->length == 0)
        finish_write();
}

void Firmware::cmd_read_mem8(const Block &b, Reply &r)
{
    read_mem(b, false, r);
}
void Firmware::cmd_read_mem32(const Block &b, Reply &r)
{
    read_mem(b, true, r);
}
void Firmware::cmd_write_mem8(const Block &b, Reply &)
{
    start_write(b, false);
}
void Firmware::cmd_write_mem32(const Block &b, Reply &)
{
    start_write(b, true);
}

// Reading the status does not clear it: asking again gives the same value until another memory
// transfer finishes.
void Firmware::cmd_last_status_v2(const Block &, Reply &r)
{
    r = status_reply(2, state_.last_transfer_status);
}

void Firmware::cmd_last_status_v3(const Block &, Reply &r)
{
    r = status_reply(12, state_.last_transfer_status);
}

void Firmware::cmd_swd_divisor(const Block &b, Reply &r)
{
    state_.swd_divisor = get_u16(&b[2]);
    r = status_reply(2);
}

void Firmware::cmd_jtag_divisor(const Block &b, Reply &r)
{
    state_.jtag_divisor = get_u16(&b[2]);
    r = status_reply(2);
}

void Firmware::cmd_frequency_list(const Block &, Reply &r)
{
    r = status_reply(52);
    // Frequencies start at byte 12, which leaves (52 - 12) / 4 = 10 places. Entries beyond
    // kMaxFrequencies are cut, since put_u32 would otherwise lengthen the reply.
    const size_t n = std::min(config_.frequencies.size(), kMaxFrequencies);
    r[8] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i)
        put_u32(r, 12 + 4 * i, config_.frequencies[i]);
}

void Firmware::cmd_set_frequency(const Block &b, Reply &r)
{
    state_.frequency = get_u32(&b[4]);
    r = status_reply(8);
    // Echoes the requested frequency as it came, without rounding it to an entry of the configured
    // list.
    put_u32(r, 4, *state_.frequency);
}

void Firmware::cmd_trace_start(const Block &b, Reply &r)
{
    // Size and rate are only recorded here. Bytes pushed before the start are kept and delivered
    // first.
    state_.trace_buffer_size = get_u16(&b[2]);
    state_.trace_hz = get_u32(&b[4]);
    state_.trace_enabled = true;
    r = status_reply(2);
}

void Firmware::cmd_trace_stop(const Block &, Reply &r)
{
    state_.trace_enabled = false;
    r = status_reply(2);
}

void Firmware::cmd_trace_count(const Block &, Reply &r)
{
    r.clear();
    // The count is a 16-bit field, so it is capped instead of wrapped: with 70000 bytes queued the
    // host reads 65535, where a plain cast would say 4464.
    put_u16(r, 0, static_cast<uint16_t>(std::min<size_t>(trace_available(), 0xFFFF)));
}

void Firmware::cmd_blink(const Block &, Reply &r)
{
    ++state_.blinks;
    r = status_reply(2);
}

void Firmware::cmd_core_id(const Block &, Reply &r)
{
    r.clear();
    put_u32(r, 0, config_.core_id);
}

}  // namespace emu

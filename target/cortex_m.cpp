/*
 * Controls one Cortex-M core through a ProbeLink: run control, memory, registers, breakpoints,
 * watchpoints and reset. Most exchanges pass through guarded(), which makes sure the probe is
 * still in debug mode and repeats an exchange that failed because it was not. attach() has to come
 * first, as it halts the core and sizes the comparator tables that the insert methods search.
 * After resume() or step() the caller polls until poll() reports the halt and its reason. detach()
 * removes the points and lets the core run.
 */
#include "cortex_m.h"

#include <chrono>
#include <cstdio>

#include "platform.h"

namespace zolvix::target {

uint64_t SteadyClock::now_ms()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so differences between two
    // readings are fit for timeouts.
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadyClock::sleep_ms(unsigned ms)
{
    platform_sleep_ms(ms);
}

namespace {
std::string hex_text(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// Comparators lie 16 bytes apart, with the value at offset 0, the mask at 4 and the function at 8;
// comparator 2 with offset 8 gives DWT_COMP0 + 40.
uint32_t dwt_register(unsigned comparator, unsigned offset)
{
    return DWT_COMP0 + 16 * comparator + offset;
}

// DWT FUNCTION values for the three kinds of watchpoint.
uint32_t dwt_function(PointKind kind)
{
    // In the ARMv7-M encoding 5 stops on reads, 6 on writes and 7 on either. The default would
    // also take breakpoint kinds, which insert_point() sends elsewhere.
    switch (kind) {
    case PointKind::watch_read:
        return 5;
    case PointKind::watch_write:
        return 6;
    default:
        return 7;
    }
}
}  // namespace

CortexMTarget::CortexMTarget(ProbeLink &link, Clock &clock,
                             std::function<void(const std::string &)> log_info,
                             unsigned mode_check_interval_ms)
    : link_(link), clock_(clock), log_info_(std::move(log_info)),
      mode_check_interval_ms_(mode_check_interval_ms)
{}

// Runs op once, or twice when the probe turns out to have left debug mode, so op must bear
// repeating. If the first check already re-entered the mode, a failure of op has another cause and
// is returned as it is. When the forced check fails or finds the mode in order, the caller gets
// the error of op, not that of the check.
template <typename Op>
Result CortexMTarget::guarded(Op op)
{
    bool reentered = false;
    Result r = check_mode(false, reentered);
    if (!r.ok)
        return r;
    r = op();
    if (r.ok || r.link_lost || reentered)
        return r;
    // A failing exchange may mean that another client took the probe out of
    // debug mode; if so, enter it again and try once more.
    if (!check_mode(true, reentered).ok || !reentered)
        return r;
    return op();
}

// Asks the probe for its mode at most once per interval unless forced, which saves an extra
// exchange before most operations. A failed query leaves the time stamp alone, so the next call
// asks again.
Result CortexMTarget::check_mode(bool force, bool &reentered)
{
    const uint64_t now = clock_.now_ms();
    if (!force && mode_checked_ && now - last_mode_check_ < mode_check_interval_ms_) {
        return Result::success();
    }
    bool in_debug = false;
    Result r = link_.in_debug_mode(in_debug);
    if (!r.ok)
        return r;
    mode_checked_ = true;
    last_mode_check_ = now;
    if (in_debug)
        return Result::success();
    log_info_("the probe has left debug mode (another client closed it): entering it again");
    r = link_.enter_debug_mode();
    if (!r.ok)
        return r;
    ++reentries_;
    // Success is returned both for a mode that was in order and for one entered again; this flag
    // tells guarded() which it was.
    reentered = true;
    return restore_after_reentry();
}

// Talks to link_ directly: going through guarded() would lead back into check_mode() and from
// there to here.
Result CortexMTarget::restore_after_reentry()
{
    // Put the core back in the state the debugger believes it is in.
    uint32_t dhcsr = 0;
    Result r = link_.read_debug_register(DCB_DHCSR, dhcsr);
    if (!r.ok)
        return r;
    // A core believed halted is halted again without looking at S_HALT. One believed running,
    // which includes a step in progress, is written to only if debug enable was lost, so that a
    // core still under debug control is not disturbed.
    if (!running_) {
        r = link_.write_debug_register(DCB_DHCSR, DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT);
    } else if ((dhcsr & DHCSR_C_DEBUGEN) == 0) {
        r = link_.write_debug_register(DCB_DHCSR, DHCSR_DBGKEY | DHCSR_C_DEBUGEN);
    }
    // The value 3 is KEY (2) plus ENABLE (1); the unit ignores a write without KEY.
    if (r.ok && fpb_enabled_)
        r = link_.write_debug_register(FPB_CTRL, 3);
    return r;
}

// The core ignores a DHCSR write without the key. A write replaces the control bits together, so a
// bit left out of control is switched off; that is why the callers name C_DEBUGEN again.
Result CortexMTarget::write_dhcsr(uint32_t control)
{
    return guarded([&] { return link_.write_debug_register(DCB_DHCSR, DHCSR_DBGKEY | control); });
}

Result CortexMTarget::read_dhcsr(uint32_t &value)
{
    return guarded([&] { return link_.read_debug_register(DCB_DHCSR, value); });
}

// Running out of time is not an error: the result is success with halted false, and the caller
// decides. DHCSR is read at least once, even with a timeout of zero.
Result CortexMTarget::wait_halted(unsigned timeout_ms, bool &halted)
{
    const uint64_t start = clock_.now_ms();
    for (;;) {
        uint32_t dhcsr = 0;
        Result r = read_dhcsr(dhcsr);
        if (!r.ok)
            return r;
        halted = (dhcsr & DHCSR_S_HALT) != 0;
        if (halted || clock_.now_ms() - start >= timeout_ms)
            return Result::success();
        clock_.sleep_ms(5);
    }
}

Result CortexMTarget::attach(const std::function<Result()> &release_reset)
{
    uint32_t demcr = 0;
    const bool have_demcr = link_.read_debug_register(DCB_DEMCR, demcr).ok;
    Result r;
    if (release_reset) {
        // The vector catch has to be armed while the reset line is still held, or the core could
        // run its first instructions before the halt takes hold.
        if (have_demcr)
            link_.write_debug_register(DCB_DEMCR, demcr | DEMCR_VC_CORERESET);
        r = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT);
        if (r.ok)
            r = release_reset();
    } else {
        r = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT);
    }
    if (!r.ok)
        return r;
    bool halted = false;
    r = wait_halted(kHaltWaitMs, halted);
    // This comes before the check of r so that the catch is also taken off when waiting failed;
    // left on, it would stop the core at later resets.
    if (release_reset && have_demcr)
        link_.write_debug_register(DCB_DEMCR, demcr & ~DEMCR_VC_CORERESET);
    if (!r.ok)
        return r;
    if (!halted)
        return Result::failure("the core does not halt (DHCSR never showed S_HALT)");
    running_ = false;

    uint32_t fp_ctrl = 0;
    if (link_.read_debug_register(FPB_CTRL, fp_ctrl).ok) {
        // The comparator count is split over bits 14 to 12 and 7 to 4. For 0x00000260 the parts
        // are 0 and 6, which gives 6; for 0x00001020 they are 16 and 2, which gives 18.
        const unsigned count = ((fp_ctrl >> 8) & 0x70) | ((fp_ctrl >> 4) & 0x0F);
        fpb_.assign(count, std::nullopt);
        fpb_revision_ = fp_ctrl >> 28;
        // Counting the unit as off makes the first insert_breakpoint() write the enable, whatever
        // state the unit was found in.
        fpb_enabled_ = false;
    }
    uint32_t dwt_ctrl = 0;
    if (link_.read_debug_register(DWT_CTRL, dwt_ctrl).ok)
        dwt_.assign(dwt_ctrl >> 28, std::nullopt);
    log_info_("core halted; " + std::to_string(fpb_.size()) + " breakpoint and " +
              std::to_string(dwt_.size()) + " watchpoint comparators");
    return Result::success();
}

// Cuts the range into single bytes up to a word boundary, whole words, and a tail of bytes. From
// 0x20000002, 11 bytes go as 2 bytes, then 8 bytes in words at 0x20000004, then 1 byte at
// 0x2000000c. After a failure the pieces before it stay transferred.
Result CortexMTarget::transfer(uint32_t address, std::span<uint8_t> buffer, bool write)
{
    // The sum is 64 bits wide so that it cannot wrap itself: 4 bytes at 0xfffffffc end on the last
    // address and pass, 5 are refused. The test for empty keeps size() - 1 from underflowing.
    if (!buffer.empty() && uint64_t{address} + (buffer.size() - 1) > 0xFFFFFFFFu) {
        return Result::failure("memory range " + hex_text(address) + " wraps past the end");
    }
    size_t done = 0;
    while (done < buffer.size()) {
        const uint32_t a = address + static_cast<uint32_t>(done);
        const size_t left = buffer.size() - done;
        size_t n;
        unsigned access;
        if (a % 4 != 0) {
            access = 1;
            n = std::min<size_t>(left, 4 - a % 4);
        } else if (left < 4) {
            access = 1;
            n = left;
        } else {
            access = 4;
            // kMaxTransfer needs to be a multiple of four for the next piece to start on a word
            // again.
            n = std::min<size_t>(left & ~size_t{3}, kMaxTransfer);
        }
        auto piece = buffer.subspan(done, n);
        Result r = guarded([&] {
            return write ? link_.write_memory(a, access, piece)
                         : link_.read_memory(a, access, piece);
        });
        if (!r.ok) {
            r.message = (write ? "write of " : "read of ") + std::to_string(n) + " bytes at " +
                        hex_text(a) + ": " + r.message;
            return r;
        }
        done += n;
    }
    return Result::success();
}

Result CortexMTarget::read_memory(uint32_t address, std::span<uint8_t> out)
{
    return transfer(address, out, false);
}

Result CortexMTarget::write_memory(uint32_t address, std::span<const uint8_t> data)
{
    // transfer() only reads from the buffer when writing.
    return transfer(address, std::span<uint8_t>(const_cast<uint8_t *>(data.data()), data.size()),
                    true);
}

Result CortexMTarget::read_register(unsigned number, uint32_t &value)
{
    if (number >= kRegisterCount)
        return Result::failure("no register " + std::to_string(number));
    return guarded([&] { return link_.read_core_register(number, value); });
}

Result CortexMTarget::write_register(unsigned number, uint32_t value)
{
    if (number >= kRegisterCount)
        return Result::failure("no register " + std::to_string(number));
    return guarded([&] { return link_.write_core_register(number, value); });
}

// This only asks for the halt. running_ changes when poll() sees S_HALT, so the stop is reported
// in the same way as others.
Result CortexMTarget::halt()
{
    return write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT);
}

Result CortexMTarget::resume()
{
    // Stale fault status would otherwise be taken for the reason of the next stop.
    link_.write_debug_register(SCB_DFSR, DFSR_ALL);
    Result r = write_dhcsr(DHCSR_C_DEBUGEN);
    if (!r.ok)
        return r;
    running_ = true;
    stepping_ = false;
    return r;
}

Result CortexMTarget::step()
{
    link_.write_debug_register(SCB_DFSR, DFSR_ALL);
    // Interrupts are masked while stepping; the mask may only change while the
    // core is halted, so it is set first with C_HALT still on.
    Result r = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT | DHCSR_C_MASKINTS);
    if (r.ok)
        r = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_STEP | DHCSR_C_MASKINTS);
    if (!r.ok)
        return r;
    // A step counts as running until poll() sees the core halted; stepping_ then tells poll() to
    // end the interrupt mask and name the stop.
    running_ = true;
    stepping_ = true;
    return r;
}

// DFSR bits stay set until cleared, so reading the reason uses it up: a second call for the same
// stop finds nothing to report. A watchpoint takes precedence when a breakpoint bit is set as
// well.
StopInfo CortexMTarget::stop_reason()
{
    StopInfo why;
    uint32_t dfsr = 0;
    if (!link_.read_debug_register(SCB_DFSR, dfsr).ok)
        return why;
    link_.write_debug_register(SCB_DFSR, dfsr & DFSR_ALL);  // write one to clear
    if (dfsr & DFSR_DWTTRAP) {
        std::optional<Watch> hit;
        for (unsigned i = 0; i < dwt_.size(); ++i) {
            if (!dwt_[i])
                continue;
            uint32_t function = 0;
            if (link_.read_debug_register(dwt_register(i, 8), function).ok &&
                (function & DWT_FUNCTION_MATCHED)) {
                hit = dwt_[i];
                break;
            }
            if (!hit)
                hit = dwt_[i];  // the first one, when none says it matched
        }
        if (hit) {
            // The address given is the one the watchpoint was inserted with, not the address of
            // the access that hit it.
            why.reason = StopInfo::Reason::watchpoint;
            why.watch_kind = hit->kind;
            why.watch_address = hit->address;
            return why;
        }
    }
    if (dfsr & DFSR_BKPT)
        why.reason = StopInfo::Reason::breakpoint;
    return why;
}

Result CortexMTarget::poll(bool &halted, StopInfo &why)
{
    uint32_t dhcsr = 0;
    Result r = read_dhcsr(dhcsr);
    if (!r.ok)
        return r;
    halted = (dhcsr & DHCSR_S_HALT) != 0;
    if (!halted && (dhcsr & DHCSR_S_LOCKUP) != 0) {
        // A locked-up core executes nothing more; a halt takes it out of the
        // lockup and leaves it where it stopped, for the debugger to look at.
        const Result h = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT);
        if (!h.ok)
            return h;
        halted = true;
        why = StopInfo{StopInfo::Reason::lockup};
        link_.write_debug_register(SCB_DFSR, DFSR_ALL);
        stepping_ = false;
        running_ = false;
        return h;
    }
    if (!halted)
        return r;
    why = stop_reason();
    if (stepping_) {
        r = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT);  // C_STEP and C_MASKINTS off again
        stepping_ = false;
        // Only a stop without a cause of its own becomes a step, so a breakpoint or watchpoint met
        // during the step keeps its reason.
        if (why.reason == StopInfo::Reason::other)
            why.reason = StopInfo::Reason::step;
    }
    running_ = false;
    return r;
}

uint32_t CortexMTarget::fpb_comparator_value(uint32_t address) const
{
    if (fpb_revision_ == 0) {
        // Revision 1: code region only; REPLACE picks the halfword of the word.
        const uint32_t replace = (address & 2) ? 0x80000000u : 0x40000000u;
        // For 0x08000102 bit 1 is set, so the upper halfword is chosen and the value is 0x80000000
        // | 0x08000100 | 1 = 0x88000101. The low bit switches the comparator on.
        return replace | (address & 0x1FFFFFFCu) | 1u;
    }
    return (address & ~1u) | 1u;
}

Result CortexMTarget::insert_breakpoint(uint32_t address)
{
    if (address & 1)
        return Result::failure("breakpoint at odd address " + hex_text(address));
    // A duplicate counts as success and is not counted, so a single remove_breakpoint() takes the
    // breakpoint out.
    if (breakpoints_.count(address))
        return Result::success();
    for (unsigned i = 0; i < fpb_.size(); ++i) {
        if (fpb_[i])
            continue;
        if (fpb_revision_ == 0 && address >= 0x20000000u)
            break;  // outside what revision 1 reaches
        Result r;
        if (!fpb_enabled_)
            r = guarded([&] { return link_.write_debug_register(FPB_CTRL, 3); });
        if (r.ok)
            r = guarded([&] {
                return link_.write_debug_register(FPB_COMP0 + 4 * i, fpb_comparator_value(address));
            });
        if (!r.ok)
            return r;
        // The tables change after both writes have succeeded, so a failed insertion leaves the
        // comparator free for the next attempt.
        fpb_enabled_ = true;
        fpb_[i] = address;
        breakpoints_[address] = Breakpoint{i, 0};
        return r;
    }
    // No comparator left: a BKPT instruction in place of the code, where the
    // memory takes it (RAM).
    uint8_t saved[2] = {};
    Result r = read_memory(address, saved);
    if (!r.ok)
        return r;
    const uint8_t bkpt[2] = {THUMB_BKPT & 0xFF, THUMB_BKPT >> 8};
    r = write_memory(address, bkpt);
    uint8_t check[2] = {};
    if (r.ok)
        r = read_memory(address, check);
    if (!r.ok)
        return r;
    // Memory such as flash may not change although the write reported success, so what was read
    // back decides, and the original bytes are written again.
    if (check[0] != bkpt[0] || check[1] != bkpt[1]) {
        write_memory(address, saved);
        return Result::failure("no breakpoint comparator left, and the memory at " +
                               hex_text(address) + " does not take a software breakpoint");
    }
    // No comparator marks a software breakpoint. The halfword is kept low byte first: 0x70 and
    // 0x47 become 0x4770, which remove_breakpoint() splits the same way.
    breakpoints_[address] =
        Breakpoint{std::nullopt, static_cast<uint16_t>(saved[0] | saved[1] << 8)};
    return r;
}

Result CortexMTarget::remove_breakpoint(uint32_t address)
{
    auto it = breakpoints_.find(address);
    if (it == breakpoints_.end())
        return Result::success();
    Result r;
    if (it->second.comparator) {
        const unsigned i = *it->second.comparator;
        r = guarded([&] { return link_.write_debug_register(FPB_COMP0 + 4 * i, 0); });
        if (r.ok)
            fpb_[i].reset();
    } else {
        const uint8_t saved[2] = {static_cast<uint8_t>(it->second.saved),
                                  static_cast<uint8_t>(it->second.saved >> 8)};
        r = write_memory(address, saved);
    }
    // After a failure the entry stays, so the removal can be tried again.
    if (r.ok)
        breakpoints_.erase(it);
    return r;
}

Result CortexMTarget::insert_watchpoint(PointKind kind, uint32_t address, uint32_t length)
{
    if (length == 0)
        return Result::failure("watchpoint of no bytes");
    // One comparator watches an aligned power-of-two block: the smallest one
    // that holds the whole range.
    const uint32_t last = address + (length - 1);
    if (last < address)
        return Result::failure("watched range wraps past the end");
    unsigned mask_bits = 0;
    // Four bytes at 0x20000006 end at 0x20000009; the two addresses first agree after a shift by
    // 4, so the block is the 16 bytes from 0x20000000. Accesses to the neighbouring bytes in that
    // block stop the core too.
    while (mask_bits < 32 && (address >> mask_bits) != (last >> mask_bits))
        ++mask_bits;
    if (mask_bits > 15)
        return Result::failure("watched range too large for one comparator");
    for (unsigned i = 0; i < dwt_.size(); ++i) {
        if (dwt_[i])
            continue;
        uint32_t demcr = 0;
        Result r = guarded([&] { return link_.read_debug_register(DCB_DEMCR, demcr); });
        // The watchpoint unit works only with TRCENA set. The other DEMCR bits are kept, since the
        // vector catch lives in the same register.
        if (r.ok && !(demcr & DEMCR_TRCENA)) {
            r = guarded(
                [&] { return link_.write_debug_register(DCB_DEMCR, demcr | DEMCR_TRCENA); });
        }
        const uint32_t base = mask_bits == 32 ? 0 : address & ~((1u << mask_bits) - 1);
        if (r.ok)
            r = guarded([&] { return link_.write_debug_register(dwt_register(i, 0), base); });
        if (r.ok)
            r = guarded([&] { return link_.write_debug_register(dwt_register(i, 4), mask_bits); });
        // FUNCTION arms the comparator, so it is written last, once address and mask are in place.
        if (r.ok)
            r = guarded(
                [&] { return link_.write_debug_register(dwt_register(i, 8), dwt_function(kind)); });
        // The range is stored as requested and not as the aligned block, because
        // remove_watchpoint() looks for exactly these values.
        if (r.ok)
            dwt_[i] = Watch{kind, address, length};
        return r;
    }
    return Result::failure(dwt_.empty() ? "the core has no watchpoint unit"
                                        : "no watchpoint comparator left");
}

Result CortexMTarget::remove_watchpoint(PointKind kind, uint32_t address, uint32_t length)
{
    for (unsigned i = 0; i < dwt_.size(); ++i) {
        if (!dwt_[i] || dwt_[i]->kind != kind || dwt_[i]->address != address ||
            dwt_[i]->length != length) {
            continue;
        }
        Result r = guarded([&] { return link_.write_debug_register(dwt_register(i, 8), 0); });
        if (r.ok)
            dwt_[i].reset();
        return r;
    }
    return Result::success();
}

// Both breakpoint kinds take the same path, so a software request may use a comparator and a
// hardware request may end up as a BKPT in RAM. length has no effect on them.
Result CortexMTarget::insert_point(PointKind kind, uint32_t address, uint32_t length)
{
    if (kind == PointKind::software || kind == PointKind::hardware)
        return insert_breakpoint(address);
    return insert_watchpoint(kind, address, length);
}

Result CortexMTarget::remove_point(PointKind kind, uint32_t address, uint32_t length)
{
    if (kind == PointKind::software || kind == PointKind::hardware)
        return remove_breakpoint(address);
    return remove_watchpoint(kind, address, length);
}

Result CortexMTarget::reset(bool halt)
{
    uint32_t demcr = 0;
    const bool have_demcr = guarded([&] { return link_.read_debug_register(DCB_DEMCR, demcr); }).ok;
    // The reset vector catch as the reset form needs it; DEMCR is put back as
    // found afterwards, for the other clients of the probe.
    const uint32_t catch_reset = halt ? demcr | DEMCR_VC_CORERESET : demcr & ~DEMCR_VC_CORERESET;
    // DEMCR is written only if the catch bit has to change and the old value is known; without
    // that value there would be nothing to put back.
    const bool catch_changed = have_demcr && catch_reset != demcr;
    if (catch_changed)
        guarded([&] { return link_.write_debug_register(DCB_DEMCR, catch_reset); });
    link_.write_debug_register(SCB_DFSR, DFSR_ALL);
    Result r = guarded(
        [&] { return link_.write_debug_register(SCB_AIRCR, (AIRCR_VECTKEY | AIRCR_SYSRESETREQ)); });
    if (!r.ok)
        return r;
    stepping_ = false;
    if (halt) {
        bool halted = false;
        r = wait_halted(kHaltWaitMs, halted);
        if (r.ok && !halted) {
            // No reset vector catch here: stop the core as soon as possible instead.
            r = write_dhcsr(DHCSR_C_DEBUGEN | DHCSR_C_HALT);
            if (r.ok)
                r = wait_halted(kHaltWaitMs, halted);
            if (r.ok && !halted)
                r = Result::failure("the core does not halt after the reset");
        }
        running_ = false;
    } else {
        // Debug stays enabled while C_HALT is off, so the core runs but can still be halted by
        // breakpoints.
        r = write_dhcsr(DHCSR_C_DEBUGEN);
        running_ = r.ok;
    }
    if (catch_changed)
        guarded([&] { return link_.write_debug_register(DCB_DEMCR, demcr); });
    return r;
}

Result CortexMTarget::target_voltage(double &volts)
{
    return guarded([&] { return link_.target_voltage(volts); });
}

Result CortexMTarget::set_speed(unsigned khz, unsigned &used_khz)
{
    return guarded([&] { return link_.set_speed(khz, used_khz); });
}

Result CortexMTarget::detach()
{
    // Cleaning up goes on after an error, and the first error is the one returned.
    Result first;
    auto keep = [&](const Result &r) {
        if (!r.ok && first.ok)
            first = r;
    };
    while (!breakpoints_.empty()) {
        const uint32_t address = breakpoints_.begin()->first;
        const Result r = remove_breakpoint(address);
        keep(r);
        // remove_breakpoint() keeps its entry on failure; without this erase the loop would take
        // the same address again and not end.
        if (!r.ok)
            breakpoints_.erase(address);
    }
    for (unsigned i = 0; i < dwt_.size(); ++i) {
        if (!dwt_[i])
            continue;
        keep(guarded([&] { return link_.write_debug_register(dwt_register(i, 8), 0); }));
        dwt_[i].reset();
    }
    if (fpb_enabled_) {
        keep(guarded([&] { return link_.write_debug_register(FPB_CTRL, 2); }));  // KEY, unit off
        fpb_enabled_ = false;
    }
    // With the link gone the resume could not reach the core.
    if (first.link_lost)
        return first;
    keep(resume());
    return first;
}

}  // namespace zolvix::target

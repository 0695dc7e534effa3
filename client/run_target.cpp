/*
 * Starts, halts and resets the core through its debug registers, and watches a running program
 * from a single polling loop. Each pass of watch_target checks for a stop request and the time
 * limit, reads the core's state when due, serves a semihosting halt through WatchedCore, and then
 * lets RttWatch move data both ways. RttWatch keeps the control block's location and unsent input
 * between passes and starts searching again when the block is lost. Passes without activity first
 * repeat at once and then sleep for growing times, so that an idle target costs little probe
 * traffic.
 */
#include "run_target.h"

#include <algorithm>
#include <cstdio>

namespace zolvix {

namespace {

// The watcher's target access as the semihosting service sees it.
class WatchedCore : public target::CoreAccess {
 public:
    explicit WatchedCore(TargetAccess &target) : target_(target) {}
    target::Result read_memory(uint32_t address, std::span<uint8_t> out) override
    {
        return outcome(target_.read_memory(address, out));
    }
    target::Result write_memory(uint32_t address, std::span<const uint8_t> data) override
    {
        return outcome(target_.write_memory(address, data));
    }
    target::Result read_register(unsigned number, uint32_t &value) override
    {
        // On failure value keeps what the caller had in it.
        const auto v = target_.read_reg(number);
        if (v)
            value = *v;
        return outcome(v.has_value());
    }
    target::Result write_register(unsigned number, uint32_t value) override
    {
        return outcome(target_.write_reg(number, value));
    }

 private:
    target::Result outcome(bool ok) const
    {
        return ok ? target::Result::success() : target::Result::failure(target_.error_text());
    }
    TargetAccess &target_;
};

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

bool wait_halted(TargetAccess &target, WatchClock &clock, bool &halted)
{
    // False means that the probe failed; a core that merely keeps running gives true with halted
    // false, so callers must check both. The state is read before the deadline is tested, which
    // gives at least one reading. The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    const uint64_t until = clock.now_ms() + kHaltWaitMs;
    for (unsigned pause = 1;; pause = std::min(pause * 2, 50u)) {
        const auto dhcsr = target.read_debug(DCB_DHCSR);
        if (!dhcsr)
            return false;
        halted = (*dhcsr & DHCSR_S_HALT) != 0;
        if (halted || clock.now_ms() >= until)
            return true;
        clock.sleep_ms(pause);
    }
}

// The RTT side of the watcher: where the control block is and what waits
// for the down-channel.
struct RttWatch {
    // watch_target fills this struct by position, so the order of the fields must match its
    // initializer.
    const WatchSettings &settings;
    WatchHost &host;
    std::optional<RttBlock> block;
    // Outlives forget(), so that the next note can say "found again".
    std::optional<uint32_t> last_address;
    // Clock time in ms before which no search is made; 0 allows one at once.
    uint64_t next_search = 0;
    bool warned_channel = false;
    // Bytes taken from the input source but not yet accepted by the target. They survive the loss
    // of the block and go to the next one found.
    std::vector<uint8_t> input;
    // The write offset the last full read saw, and when that was.
    std::optional<uint32_t> seen_write;
    uint64_t last_full = 0;

    void forget(const std::string &why)
    {
        // Silent when no block was known, so resets during a search do not repeat the note. The
        // search time is cleared even then, because a restarted program may soon set up its block.
        if (block)
            host.note("rtt: " + why + "; looking for the control block again");
        block.reset();
        seen_write.reset();
        next_search = 0;
    }

    // One pass; false when the probe failed. A quiet pass (after several
    // empty ones) reads only the write offset, unless it moved or the last
    // full read is kStateCheckMs old.
    bool pass(TargetAccess &target, WatchClock &clock, bool &activity, bool quiet = false)
    {
        if (!block && clock.now_ms() >= next_search) {
            RttBlock found;
            // A given address is the only place tried: if no block is there yet, the same address
            // is read again after the interval, with no fallback to a search.
            const RttStatus s =
                settings.rtt_address
                    ? rtt_read_block(target, *settings.rtt_address, settings.id, found)
                    : rtt_find(target, settings.id, settings.search_start, settings.search_length,
                               found);
            if (s == RttStatus::failed)
                return false;
            if (s == RttStatus::ok) {
                block = found;
                const std::string how = !settings.rtt_address ? "by search"
                                        : settings.rtt_address_source.empty()
                                            ? "given address"
                                            : settings.rtt_address_source;
                host.note(std::string("rtt: control block ") +
                          (last_address ? "found again" : "found") + " at " + hex(found.address) +
                          " (" + how + ")");
                last_address = found.address;
            } else {
                // Reads the clock again, so the interval counts from the end of a search that may
                // itself have taken long.
                next_search = clock.now_ms() + settings.search_interval_ms;
            }
        }
        if (!block)
            return true;
        // The channel must be checked here, as rtt_up_write_offset_address leaves that to its
        // caller. Reading one word does not check the block's ID, so the age limit makes a full
        // read notice a vanished block even when the offset never moves.
        if (quiet && seen_write && settings.channel < block->up_count &&
            clock.now_ms() - last_full < kStateCheckMs) {
            const auto w = target.read_debug(rtt_up_write_offset_address(*block, settings.channel));
            if (!w)
                return false;
            if (*w == *seen_write)
                return pass_input(target, activity);
        }
        last_full = clock.now_ms();
        // Only a successful read sets this again. After a lost block or a missing channel no old
        // offset is left for a quiet pass to compare with.
        seen_write.reset();
        // Printed as soon as read, before the read offset is written back.
        std::vector<uint8_t> out;
        const auto print = [&](std::span<const uint8_t> bytes) {
            if (!bytes.empty()) {
                host.write(1, bytes);
                activity = true;
            }
        };
        uint32_t write_offset = 0;
        switch (rtt_read_up(target, *block, settings.id, settings.channel, out, kRttMaxBufferSize,
                            print, &write_offset)) {
        case RttStatus::ok:
            seen_write = write_offset;
            break;
        case RttStatus::failed:
            return false;
        case RttStatus::no_channel:
            // Said once per watch. Input is still passed on below, since down-channel 0 does not
            // depend on the up-channel.
            if (!warned_channel)
                host.note("rtt: the control block has no up-channel " +
                          std::to_string(settings.channel));
            warned_channel = true;
            break;
        case RttStatus::lost:
            // The probe itself works, so this is no failure; the next pass searches at once.
            forget("the control block at " + hex(block->address) + " is gone");
            return true;
        }
        return pass_input(target, activity);
    }

    // Down-channel 0: takes what input waits and writes what fits.
    bool pass_input(TargetAccess &target, bool &activity)
    {
        // Needs block to be set, which pass() ensures. Asks only for what the bound leaves: with a
        // bound of 100 and 30 bytes held, up to 70.
        if (settings.take_input && input.size() < settings.input_bound) {
            const std::vector<uint8_t> more =
                settings.take_input(settings.input_bound - input.size());
            input.insert(input.end(), more.begin(), more.end());
        }
        if (!input.empty()) {
            size_t written = 0;
            const RttStatus s = rtt_write_down(target, *block, settings.id, 0, input, written);
            // Other outcomes leave the input queued; if the block is gone, the next full read in
            // pass() finds that out.
            if (s == RttStatus::failed)
                return false;
            if (written) {
                // Drops just the part that fitted; the rest stays in order for a later pass.
                input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(written));
                activity = true;
            }
        }
        return true;
    }
};

}  // namespace

bool start_core(TargetAccess &target, std::string &error)
{
    // With C_HALT left out of the write, a halted core resumes. The key must be part of the value,
    // or the core ignores the write.
    if (target.write_debug(DCB_DHCSR, DHCSR_DBGKEY | DHCSR_C_DEBUGEN))
        return true;
    error = "starting the core: " + target.error_text();
    return false;
}

bool halt_core(TargetAccess &target, WatchClock &clock, std::string &error)
{
    bool halted = false;
    // The write only requests the halt, so success is reported after S_HALT has been seen.
    if (!target.write_debug(DCB_DHCSR, DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT) ||
        !wait_halted(target, clock, halted)) {
        error = "halting the core: " + target.error_text();
        return false;
    }
    if (!halted) {
        error = "the core did not halt within " + std::to_string(kHaltWaitMs) + " ms";
        return false;
    }
    return true;
}

bool reset_and_start(TargetAccess &target, WatchClock &clock, std::string &error)
{
    const auto demcr = target.read_debug(DCB_DEMCR);
    bool halted = false;
    // The order matters: the vector catch has to be armed before the reset, so that the core stops
    // ahead of its first instruction. Writing the old DEMCR value back afterwards keeps a later
    // reset by the program from halting it again, unless the catch was already set. The chain
    // stops at the first step that fails.
    if (!demcr || !target.write_debug(DCB_DHCSR, DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT) ||
        !target.write_debug(DCB_DEMCR, *demcr | DEMCR_VC_CORERESET) || !target.reset() ||
        !wait_halted(target, clock, halted) || !target.write_debug(DCB_DEMCR, *demcr)) {
        error = "resetting the target: " + target.error_text();
        return false;
    }
    if (!halted) {
        error = "the core did not halt at its reset vector within " + std::to_string(kHaltWaitMs) +
                " ms";
        return false;
    }
    return start_core(target, error);
}

WatchResult watch_target(TargetAccess &target, const WatchSettings &settings, WatchHost &host,
                         WatchClock &clock)
{
    WatchResult r;
    // Must be called right after the failing access, while error_text() still belongs to it.
    const auto failed = [&](const std::string &what) {
        r.end = WatchEnd::failed;
        r.error = what + ": " + target.error_text();
        return r;
    };
    RttWatch rtt{settings, host, {}, {}, 0, false, {}, {}, 0};
    const uint64_t start = clock.now_ms();
    bool halt_noted = false;
    unsigned pause = 0, empty_passes = 0;
    std::optional<uint64_t> last_state_read;
    for (;;) {
        if (settings.stop_requested && settings.stop_requested()) {
            r.end = WatchEnd::stopped;
            return r;
        }
        const uint64_t now = clock.now_ms();
        // The limit is tested before the core is read, so a limit of 0 ends the watch on the first
        // pass.
        if (settings.time_limit_ms && now - start >= *settings.time_limit_ms) {
            r.end = WatchEnd::time_limit;
            return r;
        }
        bool activity = false;
        std::optional<uint32_t> dhcsr;
        // A semihosting call shows only as a halt, so with semihosting on the state is read on
        // each pass. That also guarantees that dhcsr holds a value where it is dereferenced below.
        if (settings.semihosting || !last_state_read || now - *last_state_read >= kStateCheckMs) {
            dhcsr = target.read_debug(DCB_DHCSR);
            if (!dhcsr)
                return failed("reading the core's state");
            last_state_read = now;
            // Reading DHCSR clears this sticky bit, so one reset is reported once. RAM may have
            // been set up anew, hence the fresh search.
            if ((*dhcsr & DHCSR_S_RESET_ST) && settings.rtt)
                rtt.forget("the target was reset");
        }
        if (settings.semihosting && (*dhcsr & DHCSR_S_HALT)) {
            WatchedCore core(target);
            const SemihostResult s = target::serve_semihosting(core, host);
            switch (s.outcome) {
            case SemihostOutcome::served: {
                std::string error;
                // The core waits halted during the call and runs on only from here. Counting this
                // as activity keeps the loop polling without a pause for the next call.
                if (!start_core(target, error))
                    return failed("resuming after a semihosting call");
                activity = true;
                halt_noted = false;
                break;
            }
            case SemihostOutcome::exited:
                // What the program wrote just before it ended.
                rtt.next_search = 0;
                // Called without quiet, so this is a full read whatever the earlier passes saw.
                if (settings.rtt && !rtt.pass(target, clock, activity))
                    return failed("reading the RTT buffer");
                r.end = WatchEnd::exited;
                r.exit_status = s.exit_status;
                return r;
            case SemihostOutcome::not_semihost:
                // The core is left halted for whoever stopped it. The flag limits the note to one
                // per halt and is cleared once the core is seen running.
                if (!halt_noted)
                    host.note("the core halted at " + hex(s.pc) +
                              ", not on a semihosting call; waiting for it to run");
                halt_noted = true;
                break;
            case SemihostOutcome::failed:
                r.end = WatchEnd::failed;
                r.error = "serving a semihosting call: " + s.error;
                return r;
            }
        } else {
            halt_noted = false;
        }
        if (settings.rtt &&
            !rtt.pass(target, clock, activity, empty_passes >= kIdlePassesBeforePause))
            return failed("reading the RTT buffer");
        empty_passes = activity ? 0 : empty_passes + 1;
        // With max_idle_ms at 10 the pauses go 0 for the first idle passes, then 1, 2, 4, 8, 10,
        // 10. The inner max keeps the upper bound from falling below the lower one, which
        // std::clamp requires.
        pause = empty_passes <= kIdlePassesBeforePause
                    ? 0
                    : std::clamp(pause * 2, 1u, std::max(settings.max_idle_ms, 1u));
        if (pause) {
            unsigned wait = pause;
            if (settings.time_limit_ms) {
                const uint64_t end = start + *settings.time_limit_ms, t = clock.now_ms();
                // Cuts the sleep to end at the limit: 5 ms before it, a pause of 20 becomes 5.
                // Testing t >= end first keeps the unsigned difference from wrapping.
                wait = t >= end ? 0 : static_cast<unsigned>(std::min<uint64_t>(wait, end - t));
            }
            if (wait)
                clock.sleep_ms(wait);
        }
    }
}

}  // namespace zolvix

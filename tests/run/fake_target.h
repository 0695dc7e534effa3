// A fake target for the run library's tests: memory regions (RAM that takes
// writes, ROM whose writes the probe reports as refused), core registers,
// the halting debug register, and hooks that play the program's part.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run_target.h"
#include "target_access.h"

namespace zolvix::test {

// Memory calls and debug register calls work on the same regions, so a word written one way can be
// read back the other. DCB_DHCSR is handled apart and reflects halted and reset_seen. The state is
// public, so a test can preset it and check the call counts.
class FakeTarget : public TargetAccess {
 public:
    struct Region {
        uint32_t start;
        std::vector<uint8_t> bytes;
        bool writable;
    };
    void add_ram(uint32_t start, size_t size, uint8_t fill = 0)
    {
        regions.push_back({start, std::vector<uint8_t>(size, fill), true});
    }
    void add_rom(uint32_t start, size_t size)
    {
        regions.push_back({start, std::vector<uint8_t>(size, 0xFF), false});
    }

    // Direct access for the test (the program's side).
    uint8_t *at(uint32_t address, size_t length = 1)
    {
        // A range must lie wholly inside one region; one that spans two neighbours gives null. The
        // sums are 64-bit, so a range ending near 0xFFFFFFFF does not wrap round to a low address.
        for (Region &r : regions)
            if (address >= r.start &&
                uint64_t{address} + length <= r.start + uint64_t{r.bytes.size()})
                return r.bytes.data() + (address - r.start);
        return nullptr;
    }
    void poke(uint32_t address, std::span<const uint8_t> data)
    {
        // The range has to lie in one region, as the pointer from at() is used unchecked.
        // Read-only regions can be poked as well, so a test can fill ROM.
        std::copy(data.begin(), data.end(), at(address, data.size()));
    }
    void poke32(uint32_t address, uint32_t v)
    {
        const std::array<uint8_t, 4> b{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                       uint8_t(v >> 24)};
        poke(address, b);
    }
    uint32_t peek32(uint32_t address)
    {
        const uint8_t *p = at(address, 4);
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
    }

    bool read_memory(uint32_t address, std::span<uint8_t> out,
                     const Progress &progress = {}) override
    {
        reads.push_back({address, out.size()});
        const uint8_t *p = at(address, out.size());
        if (!p)
            return fail("read of " + std::to_string(out.size()) + " bytes at " +
                        std::to_string(address));
        std::copy(p, p + out.size(), out.begin());
        if (progress)
            progress(out.size(), out.size());
        return true;
    }
    bool write_memory(uint32_t address, std::span<const uint8_t> data,
                      const Progress & = {}) override
    {
        writes.push_back({address, data.size()});
        for (Region &r : regions)
            if (address >= r.start &&
                uint64_t{address} + data.size() <= r.start + uint64_t{r.bytes.size()}) {
                if (r.writable) {
                    std::copy(data.begin(), data.end(), r.bytes.begin() + (address - r.start));
                    // Flips one bit of the first byte after the copy, while the call still
                    // succeeds: the damage shows only when the memory is read back.
                    if (corrupt_writes)
                        r.bytes[address - r.start] ^= 0x40;
                }
                // A write to ROM returns true and changes nothing; the refusal shows only through
                // access_status(). Each later write inside a region sets the flag anew, so the
                // status has to be asked before the next write.
                status_ok = r.writable;
                return true;
            }
        return fail("write outside memory");
    }
    bool access_status() override
    {
        if (status_ok)
            return true;
        return fail("write refused");
    }
    std::optional<uint32_t> read_reg(unsigned n) override
    {
        return n < regs.size() ? std::optional(regs[n]) : std::nullopt;
    }
    bool write_reg(unsigned n, uint32_t v) override
    {
        // An index past 16 throws std::out_of_range, whereas read_reg answers it with no value.
        regs.at(n) = v;
        return true;
    }
    std::optional<uint32_t> read_debug(uint32_t address) override
    {
        if (address == DCB_DHCSR) {
            polls++;
            // The hook runs before the value is put together, so a halt it sets is seen in this
            // same poll.
            if (on_poll)
                on_poll();
            uint32_t v = halted ? DHCSR_S_HALT : 0;
            if (reset_seen)
                v |= DHCSR_S_RESET_ST;
            // The reset flag is reported once and cleared by the read.
            reset_seen = false;
            return v;
        }
        // A word of memory, as a debug register read of its address gives it.
        if (at(address, 4)) {
            word_reads++;
            return peek32(address);
        }
        return debug[address];
    }
    bool write_debug(uint32_t address, uint32_t value) override
    {
        // A word of memory, as a debug register write of its address sets it
        // (where the memory takes writes).
        for (Region &r : regions)
            if (address >= r.start && uint64_t{address} + 4 <= r.start + uint64_t{r.bytes.size()}) {
                // Writing a word to ROM is counted and reported as done but changes nothing, and
                // unlike write_memory it leaves status_ok alone.
                word_writes++;
                if (r.writable)
                    poke32(address, value);
                return true;
            }
        debug[address] = value;
        if (address == DCB_DHCSR) {
            // Follows the halt bit alone. Each write without it counts as a resume, even when the
            // core was running already.
            halted = (value & DHCSR_C_HALT) != 0;
            if (!halted)
                resumes++;
        }
        return true;
    }
    bool reset() override
    {
        resets++;
        reset_seen = true;
        // With the vector catch bit set in DCB_DEMCR beforehand the core is halted after the
        // reset, otherwise it runs. A register not written yet reads as 0, so the default is
        // running.
        halted = (debug[DCB_DEMCR] & DEMCR_VC_CORERESET) != 0;
        return true;
    }
    std::string error_text() const override { return error; }
    bool target_refused() const override { return refused; }

    struct Access {
        uint32_t address;
        size_t length;
    };
    std::vector<Region> regions;
    std::vector<Access> reads, writes;
    std::array<uint32_t, 17> regs{};
    std::map<uint32_t, uint32_t> debug;
    bool halted = false, reset_seen = false, status_ok = true, corrupt_writes = false;
    bool refused = false;
    unsigned polls = 0, resumes = 0, resets = 0, word_reads = 0, word_writes = 0;
    std::function<void()> on_poll;  // the program runs a little at each poll
    std::string error;

 private:
    // Returns false so that callers can return its result directly. The refused flag stays set
    // from then on; nothing in this class clears it.
    bool fail(const std::string &what)
    {
        error = what;
        refused = true;
        return false;
    }
};

// A clock that moves only when slept on; every sleep is recorded.
class FakeClock : public WatchClock {
 public:
    uint64_t now_ms() override { return now; }
    void sleep_ms(unsigned ms) override
    {
        sleeps.push_back(ms);
        now += ms;
    }
    uint64_t now = 1000;
    std::vector<unsigned> sleeps;
};

// Collects what the program printed and the watcher's notes.
class FakeHost : public WatchHost {
 public:
    // Stream 2 goes to err, any other number to out.
    void write(int stream, std::span<const uint8_t> bytes) override
    {
        (stream == 2 ? err : out).append(bytes.begin(), bytes.end());
    }
    uint64_t elapsed_centiseconds() override { return centiseconds; }
    uint64_t unix_seconds() override { return seconds; }
    void note(const std::string &line) override { notes.push_back(line); }
    std::string out, err;
    std::vector<std::string> notes;
    uint64_t centiseconds = 1234, seconds = 1800000000;
};

}  // namespace zolvix::test

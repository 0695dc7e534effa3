/*
 * Turns image pieces into erased, programmed and verified flash, driving a chip's Family callbacks
 * and the Target. program() sorts the image into erase-unit pages, reads back what those pages
 * hold, erases, programs, locks the controller and then verifies; erase() and erase_chip() run
 * only the erase and lock steps. The controller has to be switched to erase mode before erasing
 * and to write mode before programming, and lock_after() returns it to read-only even when the
 * work before it failed. Programming goes through a routine on the core when the family has one
 * and RAM has room, otherwise through the probe. Completed work is recorded in the caller's Report
 * as it goes.
 */
#include "flash.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "flash_nrf51.h"

namespace zolvix::target::flash {

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

const Region *Chip::region_at(uint32_t address) const
{
    // The pointer returned points into the chip's own region list, so it stays valid only while
    // that list is not changed. Pages and erase lists keep such pointers for a whole run.
    for (const Region &r : regions) {
        if (r.holds(address))
            return &r;
    }
    return nullptr;
}

namespace {

constexpr std::array<const Family *, 1> kFamilies = {&nrf51::kFamily};

// Room the loader leaves at the top of RAM for a fault's stack frame.
constexpr uint32_t kLoaderStack = 256;
// Largest block the loader programs at a time, and the smallest worth it.
constexpr uint32_t kLoaderMaxBuffer = 4096;
constexpr uint32_t kLoaderMinBuffer = 256;
constexpr uint32_t kXpsrThumb = 1u << 24;

// One erase unit the image touches: what it is to hold afterwards.
struct Page {
    const Region *region = nullptr;
    // Starts as all erased bytes; bytes the image does not give are replaced by what flash holds,
    // except with a chip erase, where they stay erased.
    std::vector<uint8_t> content;  // the image's bytes over the page's current (or erased) ones
    std::vector<bool> covered;     // bytes the image gives
    // Counts distinct covered bytes, so equality with the content size means the image replaces
    // the entire page and nothing of the old page has to be kept.
    size_t covered_count = 0;
    bool skipped = false;
};

// A stretch of flash to program with its bytes.
struct Block {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

// The failure `r` of `doing` at `address`, with the controller's status.
Result failed(Target &target, const Chip &chip, Result r, const char *doing, uint32_t address)
{
    // With the link lost the status registers are not asked for, and the original Result is passed
    // on so that its link_lost flag survives. The path below builds a fresh failure instead.
    if (r.link_lost) {
        r.message = std::string(doing) + " at " + hex(address) + ": " + r.message;
        return r;
    }
    std::string text = std::string(doing) + " at " + hex(address) + ": " + r.message;
    const std::string status = chip.family->status(target);
    if (!status.empty())
        text += " (" + status + ")";
    return Result::failure(text);
}

// Adds [address, address + length) to `spans`, joining the last one when
// adjacent.
void note(std::vector<Span> &spans, uint32_t address, uint32_t length)
{
    // Only the last span is looked at, so callers must go in ascending address order for
    // neighbours to merge: {0x1000, 0x400} followed by 0x1400 with length 0x400 becomes {0x1000,
    // 0x800}. The sum is 64-bit because a span ending at the top of the address space would wrap
    // to 0 in 32 bits.
    if (!spans.empty() && uint64_t{spans.back().address} + spans.back().length == address) {
        spans.back().length += length;
        return;
    }
    spans.push_back({address, length});
}

// A stage's progress callback (may be empty).
std::function<void(uint64_t, uint64_t)> stage(const Options &o, const char *name, uint64_t total)
{
    // Callers test the returned function before each call, since it is empty both when no progress
    // option is set and when the option itself returns an empty one.
    return o.progress ? o.progress(name, total) : nullptr;
}

// Locks the controller after work that may have failed; the first failure
// is the one reported.
Result lock_after(Target &target, Clock &clock, const Chip &chip, Result first)
{
    // Locking is attempted even when `first` already failed, so an aborted erase or write does not
    // leave the controller open without an attempt to close it. A lock error is reported only if
    // the earlier work succeeded.
    Result r = chip.family->set_mode(target, clock, Mode::read_only);
    if (!first.ok)
        return first;
    if (!r.ok)
        return failed(target, chip, r, "locking the flash controller", 0);
    return r;
}

Result erase_pages(Target &target, Clock &clock, const Chip &chip,
                   const std::vector<std::pair<uint32_t, const Region *>> &pages, const Options &o,
                   Report &report)
{
    uint64_t total = 0;
    for (const auto &p : pages)
        total += p.second->erase_unit;
    // With no pages the controller is never opened for erasing, which happens when each page of
    // the image was skipped as unchanged.
    if (pages.empty())
        return Result::success();
    auto progress = stage(o, "erase", total);
    Result r = chip.family->set_mode(target, clock, Mode::erase);
    if (!r.ok)
        return failed(target, chip, r, "opening the flash controller for erasing", pages[0].first);
    uint64_t done = 0;
    for (const auto &[address, region] : pages) {
        // The family call only starts the erase; the wait must finish before the next page is
        // started. The timeout applies to one page, not to the entire list.
        r = chip.family->erase_unit(target, address);
        if (r.ok)
            r = chip.family->wait_ready(target, clock, o.erase_timeout_ms);
        if (!r.ok)
            return failed(target, chip, r, "erasing the page", address);
        // Noted page by page after the wait, so if a later page fails the report still names those
        // already erased.
        note(report.erased, address, region->erase_unit);
        done += region->erase_unit;
        if (progress)
            progress(done, total);
    }
    return r;
}

Result erase_everything(Target &target, Clock &clock, const Chip &chip, const Options &o,
                        Report &report)
{
    uint64_t total = 0;
    for (const Region &region : chip.regions) {
        // A configuration region counts, here and in the report below, only if this family's chip
        // erase clears it; otherwise it keeps its content and must not be listed as erased.
        if (!region.configuration || chip.family->chip_erase_clears_configuration)
            total += region.size;
    }
    auto progress = stage(o, "erase", total);
    Result r = chip.family->set_mode(target, clock, Mode::erase);
    if (r.ok)
        r = chip.family->erase_all(target);
    if (r.ok)
        r = chip.family->wait_ready(target, clock, o.erase_all_timeout_ms);
    if (!r.ok)
        return failed(target, chip, r, "erasing the whole chip", chip.regions.front().start);
    report.chip_erased = true;
    for (const Region &region : chip.regions) {
        if (!region.configuration || chip.family->chip_erase_clears_configuration) {
            report.erased.push_back({region.start, region.size});
        }
    }
    if (progress)
        progress(total, total);
    return r;
}

// Whether the loader fits the chip's RAM; the buffer size when it does.
uint32_t loader_buffer(const Chip &chip, const Loader &loader)
{
    // Rounding the code up to 16 bytes (40 becomes 48) keeps the first buffer aligned behind it.
    // program_by_loader() computes its layout with the same rounding, so the two have to change
    // together.
    const uint32_t code = (static_cast<uint32_t>(loader.code.size()) + 15) & ~15u;
    // The least RAM accepted holds the code, the stack room and two buffers of the smallest size.
    // Returning 0 makes program() fall back to the probe's writes.
    if (chip.ram_size < code + kLoaderStack + 2 * kLoaderMinBuffer)
        return 0;
    const uint32_t room = (chip.ram_size - code - kLoaderStack) / 2;
    // Rounds down to a multiple of 256, then caps at 4096. With 4096 bytes of RAM and 48 of code,
    // room is (4096 - 48 - 256) / 2 = 1896, which gives 1792; with 16384 bytes, room is 8040 and
    // the cap applies.
    return std::min(kLoaderMaxBuffer, room & ~(kLoaderMinBuffer - 1));
}

Result write_registers(Target &target, std::initializer_list<std::pair<unsigned, uint32_t>> values)
{
    for (const auto &[number, value] : values) {
        Result r = target.write_register(number, value);
        if (!r.ok)
            return r;
    }
    return Result::success();
}

// Waits until the core stopped on the loader's BKPT.
Result wait_loader(Target &target, Clock &clock, unsigned timeout_ms)
{
    const uint64_t start = clock.now_ms();
    for (;;) {
        bool halted = false;
        StopInfo why;
        // Polling comes before the time check, so a loader that has already stopped is noticed
        // even if the timeout has run out. Success here means only that the core halted, for
        // whatever reason; the caller checks where.
        Result r = target.poll(halted, why);
        if (!r.ok || halted)
            return r;
        if (clock.now_ms() - start >= timeout_ms) {
            // The core is asked to stop so that the loader does not go on programming behind the
            // caller's back. The result of this halt is not looked at, as the timeout is the
            // failure to report.
            target.halt();
            return Result::failure("the flash loader did not finish within " +
                                   std::to_string(timeout_ms) + " ms");
        }
        clock.sleep_ms(1);
    }
}

// Programs the blocks by the loader: the core programs one buffer while
// the probe fills the other.
Result program_by_loader(Target &target, Clock &clock, const Chip &chip, const Loader &loader,
                         uint32_t buffer_size, unsigned timeout_ms,
                         const std::vector<Block> &blocks,
                         const std::function<void(uint64_t)> &advance)
{
    const uint32_t code_at = chip.ram_start;
    const uint32_t code_area = (static_cast<uint32_t>(loader.code.size()) + 15) & ~15u;
    // RAM is laid out from its start as code, buffer 0, buffer 1, with the stack room left at the
    // top, where sp starts.
    const std::array<uint32_t, 2> buffer = {code_at + code_area, code_at + code_area + buffer_size};
    // Pieces of at most one buffer.
    std::vector<Block> pieces;
    for (const Block &b : blocks) {
        // A block of 10000 bytes with a 4096-byte buffer becomes pieces of 4096, 4096 and 1808
        // bytes, which use buffers 0, 1 and 0. The last piece of a block may be short, and pieces
        // of different blocks are never combined.
        for (size_t off = 0; off < b.data.size(); off += buffer_size) {
            const size_t n = std::min<size_t>(buffer_size, b.data.size() - off);
            pieces.push_back(
                {b.address + static_cast<uint32_t>(off),
                 std::vector<uint8_t>(b.data.begin() + off, b.data.begin() + off + n)});
        }
    }
    if (pieces.empty())
        return Result::success();
    Result r = target.write_memory(code_at, loader.code);
    if (r.ok) {
        // These registers are set once for the entire run, so the loader has to leave r3 and sp
        // usable from one piece to the next. The Thumb bit must be set in xPSR because these cores
        // execute only Thumb code and fault without it.
        r = write_registers(
            target, {{3, loader.r3}, {13, chip.ram_start + chip.ram_size}, {kRegXpsr, kXpsrThumb}});
    }
    // The first buffer is filled before the loop; each pass then fills the buffer for the pass
    // after it.
    if (r.ok)
        r = target.write_memory(buffer[0], pieces[0].data);
    if (!r.ok)
        return failed(target, chip, r, "placing the flash loader", code_at);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Block &p = pieces[i];
        const uint32_t words = static_cast<uint32_t>(p.data.size() / 4);
        r = write_registers(
            target,
            {{0, p.address}, {1, buffer[i % 2]}, {2, words}, {kRegPc, code_at + loader.entry}});
        if (r.ok)
            r = target.resume();
        if (!r.ok)
            return failed(target, chip, r, "starting the flash loader for", p.address);
        Result next;
        // The core is now reading buffer i % 2, so the next piece goes into the other one. Writing
        // to the same buffer would change data still being programmed.
        if (i + 1 < pieces.size())
            next = target.write_memory(buffer[(i + 1) % 2], pieces[i + 1].data);
        // The wait comes before `next` is examined, so that a failed buffer write does not make
        // the function return while the loader is still running.
        r = wait_loader(target, clock, timeout_ms);
        if (!r.ok)
            return failed(target, chip, r, "programming", p.address);
        if (!next.ok)
            return failed(target, chip, next, "filling the flash loader's buffer for",
                          pieces[i + 1].address);
        uint32_t pc = 0, left = 0;
        r = target.read_register(kRegPc, pc);
        if (r.ok)
            r = target.read_register(2, left);
        if (!r.ok)
            return failed(target, chip, r, "reading the flash loader's state after", p.address);
        // A fault or another stop also halts the core, so a halt alone does not prove success. The
        // pc must be at the loader's BKPT and r2, its count of remaining words, must be zero.
        if (pc != code_at + loader.done || left != 0) {
            return failed(target, chip,
                          Result::failure("the flash loader stopped at pc " + hex(pc) + " with " +
                                          std::to_string(left) + " of " + std::to_string(words) +
                                          " words left"),
                          "programming", p.address);
        }
        advance(p.data.size());
    }
    return Result::success();
}

Result program_by_probe(Target &target, Clock &clock, const Chip &chip, const Options &o,
                        const std::vector<Block> &blocks,
                        const std::function<void(uint64_t)> &advance)
{
    for (const Block &b : blocks) {
        // A page at a time, so that a fault names the page.
        const Region *region = chip.region_at(b.address);
        const uint32_t unit = region ? region->erase_unit : 1024;
        for (size_t off = 0; off < b.data.size();) {
            const uint32_t at = b.address + static_cast<uint32_t>(off);
            // Cuts at the next erase-unit boundary. For an address 0x100 into a 1024-byte page the
            // first write is at most 1024 - 256 = 768 bytes, and later ones are up to a full page.
            const size_t n = std::min<size_t>(unit - at % unit, b.data.size() - off);
            Result r = chip.family->program(target, at, std::span(b.data).subspan(off, n));
            if (r.ok)
                r = chip.family->wait_ready(target, clock, o.program_timeout_ms);
            if (!r.ok)
                return failed(target, chip, r, "programming", at);
            advance(n);
            off += n;
        }
    }
    return Result::success();
}

Result check_range(const Chip &chip, uint32_t address, uint64_t length, const char *what)
{
    // Walks region by region, so a range may run across adjoining regions but not over a gap or
    // into configuration. The 64-bit position keeps a range running past 0xFFFFFFFF from wrapping
    // back to low addresses; it fails the lookup instead. A zero length passes without any lookup.
    uint64_t at = address;
    while (at < uint64_t{address} + length) {
        const Region *region =
            at <= 0xFFFFFFFFu ? chip.region_at(static_cast<uint32_t>(at)) : nullptr;
        if (!region) {
            return Result::failure(std::string(what) + " at " + hex(static_cast<uint32_t>(at)) +
                                   " lies outside the flash of " + chip.name);
        }
        if (region->configuration) {
            return Result::failure(std::string(what) + " at " + hex(static_cast<uint32_t>(at)) +
                                   " lies in " + region->name +
                                   ", the chip's configuration, which is left alone");
        }
        at = region->end();
    }
    return Result::success();
}

}  // namespace

std::span<const Family *const> families()
{
    return kFamilies;
}

Result identify(Target &target, Chip &chip, bool &found)
{
    found = false;
    for (const Family *family : kFamilies) {
        // The first family that recognises the chip wins. A failed read ends the search at once
        // rather than being taken as "not this family".
        Result r = family->identify(target, chip, found);
        if (!r.ok || found)
            return r;
    }
    return Result::success();
}

Result program(Target &target, Clock &clock, const Chip &chip, std::span<const Piece> pieces,
               const Options &o, Report &report)
{
    // Keyed by page base, so later loops visit pages in ascending order. Merging of report spans
    // and joining of blocks both depend on that order.
    std::map<uint32_t, Page> pages;
    for (const Piece &piece : pieces) {
        Result r = check_range(chip, piece.address, piece.data.size(), "image data");
        if (!r.ok)
            return r;
        for (size_t off = 0; off < piece.data.size();) {
            const uint32_t at = piece.address + static_cast<uint32_t>(off);
            // Never null here, because check_range() has already accepted every byte of the piece.
            const Region *region = chip.region_at(at);
            const uint32_t unit = region->erase_unit;
            // The base is counted from the region's start, not from address 0. With a region at 0
            // and 1024-byte units, 0x1234 lies 0x234 into its page, so the base is 0x1000 and at
            // most 0x1CC bytes of the piece go into this page.
            const uint32_t base = at - (at - region->start) % unit;
            Page &page = pages[base];
            if (!page.region) {
                page.region = region;
                page.content.assign(unit, region->erased);
                page.covered.assign(unit, false);
            }
            const size_t n = std::min<size_t>(unit - (at - base), piece.data.size() - off);
            for (size_t i = 0; i < n; ++i) {
                page.content[at - base + i] = piece.data[off + i];
                // Counting a byte only the first time keeps the count right even if two pieces
                // gave the same byte.
                if (!page.covered[at - base + i])
                    ++page.covered_count;
                page.covered[at - base + i] = true;
            }
            off += n;
        }
    }

    // What the pages hold now: needed for the bytes of a page the image does
    // not give (they are kept), and to leave unchanged pages alone.
    if (!o.chip_erase) {
        uint64_t to_read = 0;
        for (const auto &[base, page] : pages) {
            if (o.skip_unchanged || page.covered_count < page.content.size())
                to_read += page.content.size();
        }
        auto progress = stage(o, "read", to_read);
        uint64_t done = 0;
        for (auto &[base, page] : pages) {
            // A fully covered page needs no read unless it is to be compared, as none of its old
            // bytes will be kept.
            if (!o.skip_unchanged && page.covered_count == page.content.size())
                continue;
            std::vector<uint8_t> held(page.content.size());
            Result r = target.read_memory(base, held);
            // Returns without locking, since the controller has not been opened yet at this point.
            if (!r.ok)
                return failed(target, chip, r, "reading the page", base);
            for (size_t i = 0; i < held.size(); ++i) {
                if (!page.covered[i])
                    page.content[i] = held[i];
            }
            // Uncovered bytes were just copied from flash, so the comparison can differ only in
            // bytes the image gives. One differing byte is enough to have the page erased and
            // programmed in full.
            page.skipped = o.skip_unchanged && held == page.content;
            if (page.skipped)
                note(report.skipped, base, static_cast<uint32_t>(held.size()));
            done += held.size();
            if (progress)
                progress(done, to_read);
        }
    }

    Result r;
    if (o.chip_erase) {
        r = erase_everything(target, clock, chip, o, report);
    } else {
        std::vector<std::pair<uint32_t, const Region *>> to_erase;
        for (const auto &[base, page] : pages) {
            if (!page.skipped)
                to_erase.emplace_back(base, page.region);
        }
        r = erase_pages(target, clock, chip, to_erase, o, report);
    }
    if (!r.ok)
        return lock_after(target, clock, chip, r);

    // Blocks to program: the pages' bytes without the erased words at either
    // end (an erased word needs no write), adjacent pages joined.
    std::vector<Block> blocks;
    for (const auto &[base, page] : pages) {
        if (page.skipped || (o.skip_program && o.skip_program(base)))
            continue;
        // The lower bound of 1 keeps the trimming loops below moving if a family gives a program
        // unit of 0.
        const uint32_t unit = std::max<uint32_t>(page.region->program_unit, 1);
        const auto is_erased = [&](size_t i) {
            for (size_t k = i; k < i + unit; ++k) {
                if (page.content[k] != page.region->erased)
                    return false;
            }
            return true;
        };
        // Trimming goes in whole program units, so the block's ends stay aligned for programming.
        // In a 1024-byte page with data only at offsets 16 to 23 and a unit of 4, first ends at 16
        // and last at 24. Erased words between data are kept in the block.
        size_t first = 0, last = page.content.size();
        while (first < last && is_erased(first))
            first += unit;
        while (last > first && is_erased(last - unit))
            last -= unit;
        // The page's final content is all erased bytes, so the erase alone has finished it; it is
        // still read back by the verify stage.
        if (first == last)
            continue;
        const uint32_t at = base + static_cast<uint32_t>(first);
        // Joins only when neither the end of the previous page nor the start of this one was
        // trimmed; otherwise the addresses do not meet and a new block starts.
        if (!blocks.empty() && blocks.back().address + blocks.back().data.size() == at) {
            blocks.back().data.insert(blocks.back().data.end(), page.content.begin() + first,
                                      page.content.begin() + last);
        } else {
            blocks.push_back({at, std::vector<uint8_t>(page.content.begin() + first,
                                                       page.content.begin() + last)});
        }
    }
    uint64_t total = 0;
    for (const Block &b : blocks)
        total += b.data.size();
    // When nothing is left to program, the controller is not opened for writes at all.
    if (total > 0) {
        auto progress = stage(o, "program", total);
        uint64_t done = 0;
        const auto advance = [&](uint64_t n) {
            done += n;
            if (progress)
                progress(done, total);
        };
        r = chip.family->set_mode(target, clock, Mode::write);
        if (!r.ok) {
            r = failed(target, chip, r, "opening the flash controller for programming",
                       blocks[0].address);
            return lock_after(target, clock, chip, r);
        }
        const Loader *loader = o.use_loader ? chip.family->loader : nullptr;
        const uint32_t buffer = loader ? loader_buffer(chip, *loader) : 0;
        if (buffer > 0) {
            report.loader_used = true;
            r = program_by_loader(target, clock, chip, *loader, buffer, o.program_timeout_ms,
                                  blocks, advance);
        } else {
            r = program_by_probe(target, clock, chip, o, blocks, advance);
        }
        if (!r.ok)
            return lock_after(target, clock, chip, r);
        // Filled in only after all blocks succeeded: a failed run leaves this list empty even
        // though some blocks may have reached flash.
        for (const Block &b : blocks) {
            note(report.written, b.address, static_cast<uint32_t>(b.data.size()));
            report.bytes_written += b.data.size();
        }
    }
    // Locks before verifying, so the read-back failures below can return directly without another
    // lock step.
    r = lock_after(target, clock, chip, Result::success());
    if (!r.ok || !o.verify)
        return r;

    uint64_t to_verify = 0;
    for (const auto &[base, page] : pages)
        to_verify += page.skipped ? 0 : page.content.size();
    auto progress = stage(o, "verify", to_verify);
    uint64_t done = 0;
    for (const auto &[base, page] : pages) {
        if (page.skipped)
            continue;
        // Whole pages are compared, including the bytes kept from before and those expected to be
        // erased, so damage outside the image's own bytes is found too.
        std::vector<uint8_t> back(page.content.size());
        r = target.read_memory(base, back);
        if (!r.ok)
            return failed(target, chip, r, "reading back the page", base);
        const auto diff = std::mismatch(page.content.begin(), page.content.end(), back.begin());
        if (diff.first != page.content.end()) {
            const uint32_t at = base + static_cast<uint32_t>(diff.first - page.content.begin());
            char text[96];
            std::snprintf(text, sizeof text, "flash holds %02x where %02x was written",
                          *diff.second, *diff.first);
            return failed(target, chip, Result::failure(text), "verify: first difference", at);
        }
        done += back.size();
        if (progress)
            progress(done, to_verify);
    }
    return r;
}

Result erase(Target &target, Clock &clock, const Chip &chip, uint32_t address, uint32_t length,
             const Options &o, Report &report)
{
    if (length == 0)
        return Result::failure("nothing to erase (length 0)");
    Result r = check_range(chip, address, length, "erase");
    if (!r.ok)
        return r;
    std::vector<std::pair<uint32_t, const Region *>> pages;
    const uint64_t end = uint64_t{address} + length;
    for (uint64_t at = address; at < end;) {
        const Region *region = chip.region_at(static_cast<uint32_t>(at));
        const uint32_t unit = region->erase_unit;
        const uint32_t a = static_cast<uint32_t>(at);
        // Rejects a page that starts before the range or ends after it, or after its region. For
        // 0x400 +0x600 with 1024-byte pages at region start 0, the page at 0x400 fits, but the one
        // at 0x800 would need the range to reach 0xC00 and it ends at 0xA00.
        if ((a - region->start) % unit != 0 ||
            std::min<uint64_t>(end, region->end()) < uint64_t{a} + unit) {
            const uint32_t base = a - (a - region->start) % unit;
            return Result::failure("erase " + hex(address) + " +" + std::to_string(length) +
                                   ": flash is erased in pages of " + std::to_string(unit) +
                                   " bytes; the page at " + hex(base) +
                                   " is only partly in the range");
        }
        pages.emplace_back(a, region);
        at += unit;
    }
    // Reached only when the full list has been accepted, so a misaligned range is refused before
    // anything is erased.
    r = erase_pages(target, clock, chip, pages, o, report);
    return lock_after(target, clock, chip, r);
}

Result erase_chip(Target &target, Clock &clock, const Chip &chip, const Options &o, Report &report)
{
    Result r = erase_everything(target, clock, chip, o, report);
    return lock_after(target, clock, chip, r);
}

}  // namespace zolvix::target::flash

/*
 * Carries out the client's flash and erase commands on a connected core and describes the chip as
 * text or JSON. Both commands first halt the core, then identify the chip, and only then change
 * memory; the first step that fails ends the command with its message and status. Flashing splits
 * the image between the chip's flash regions and other memory, programs the flash part, loads the
 * rest, and may reset the core at the end. The report filled in by the flash layer supplies the
 * amounts for both the message and the JSON.
 */
#include "flash_commands.h"

#include <cstdio>

#include "zolvix_cli.h"

namespace zolvix {

namespace flash = target::flash;

namespace {

constexpr int kStatusRefused = 1;
constexpr int kStatusUnreachable = 3;

// Turns a failed step into the command's outcome, with empty JSON. A lost link gives status 3, any
// other failure status 1, so a caller can tell an unreachable target from one that said no.
FlashOutcome failure(const target::Result &r)
{
    return {{r.link_lost ? kStatusUnreachable : kStatusRefused, r.message, true}, ""};
}

std::string hex(uint32_t v)
{
    return flash::hex(v);
}

// Halts the core and waits, bounded, until it is.
target::Result halt(target::Target &core, target::Clock &clock)
{
    target::Result r = core.halt();
    const uint64_t start = clock.now_ms();
    // Entered only if the halt request succeeded. The state is polled before the clock is checked,
    // so even a slow first poll can still report a halted core; between polls it sleeps 5 ms.
    while (r.ok) {
        bool halted = false;
        target::StopInfo why;
        r = core.poll(halted, why);
        if (!r.ok || halted)
            return r;
        if (clock.now_ms() - start >= target::CortexMTarget::kHaltWaitMs)
            return target::Result::failure("the core does not halt (DHCSR never showed S_HALT)");
        clock.sleep_ms(5);
    }
    return r;
}

// The chip, or the reason there is none to program.
std::optional<flash::Chip> find_chip(target::Target &core, target::Result &r)
{
    flash::Chip chip;
    bool found = false;
    // There are two ways to end without a chip: identification itself fails, or it succeeds but
    // finds nothing. The second is turned into a failure too, so whenever the result is nullopt, r
    // holds the error that the callers pass on.
    r = flash::identify(core, chip, found);
    if (!r.ok)
        return std::nullopt;
    if (!found) {
        r = target::Result::failure("no flash algorithm knows this chip (known: " + [] {
            std::string names;
            for (const flash::Family *f : flash::families())
                names += (names.empty() ? "" : ", ") + std::string(f->name);
            return names;
        }() + ")");
        return std::nullopt;
    }
    return chip;
}

// Gives a JSON array with decimal numbers, since JSON has no hexadecimal: one span of 256 bytes at
// 0x1000 becomes [{"address":4096,"length":256}]. No spans give [].
std::string spans_json(const std::vector<flash::Span> &spans)
{
    std::string out = "[";
    for (size_t i = 0; i < spans.size(); i++)
        out += (i ? "," : "") + std::string("{\"address\":") + std::to_string(spans[i].address) +
               ",\"length\":" + std::to_string(spans[i].length) + "}";
    return out + "]";
}

// Adds up in 64 bits, so the sum has room beyond the 32-bit address range.
uint64_t total(const std::vector<flash::Span> &spans)
{
    uint64_t n = 0;
    for (const flash::Span &s : spans)
        n += s.length;
    return n;
}

// Returns bare members without the enclosing braces, so that command_flash can append its own
// fields before closing the object, while command_erase closes it directly.
std::string report_json(const flash::Chip &chip, const flash::Report &report)
{
    return "\"chip\":" + cli::json_string(chip.name) +
           ",\"chip_erase\":" + (report.chip_erased ? "true" : "false") +
           ",\"erased\":" + spans_json(report.erased) +
           ",\"written\":" + spans_json(report.written) +
           ",\"skipped\":" + spans_json(report.skipped) +
           ",\"bytes_written\":" + std::to_string(report.bytes_written);
}

}  // namespace

FlashOutcome command_flash(target::Target &core, target::Clock &clock, TargetAccess &access,
                           const Image &image, const FlashArguments &args,
                           const flash::StageProgress &progress)
{
    // The same r carries the result of each step in turn, so it must be checked before the next
    // step overwrites it.
    target::Result r = halt(core, clock);
    if (!r.ok)
        return failure(r);
    const std::optional<flash::Chip> chip = find_chip(core, r);
    if (!chip)
        return failure(r);

    // The image's bytes in the chip's flash regions go to the flash layer
    // (which refuses the configuration regions); the others are loaded as
    // `load` loads them.
    std::vector<flash::Piece> pieces;
    Image elsewhere;
    for (const ImageSegment &s : image.segments) {
        size_t off = 0;
        // Each pass takes the longest run that stays on one side of a region boundary. The run is
        // never empty, because region_at found a region holding this address or the next region
        // starts above it, so the loop moves on and ends.
        while (off < s.data.size()) {
            const uint32_t at = s.address + static_cast<uint32_t>(off);
            const flash::Region *region = chip->region_at(at);
            size_t n = s.data.size() - off;
            if (region) {
                // Cuts the run at the region's end: with 0x40 bytes left at 0x0FF0 and a region
                // ending at 0x1000, this pass takes 0x10 bytes and the next one starts at 0x1000.
                // Neighbouring regions therefore get separate pieces.
                n = static_cast<size_t>(std::min<uint64_t>(n, region->end() - at));
                pieces.push_back({at, std::span(s.data).subspan(off, n)});
            } else {
                // Up to the next region that starts inside the segment.
                for (const flash::Region &other : chip->regions)
                    if (other.start > at && other.start - at < n)
                        n = other.start - at;
                // These bytes are copied into an image of their own, because load_image takes a
                // whole Image rather than pieces.
                elsewhere.segments.push_back(
                    {at, std::vector<uint8_t>(s.data.begin() + off, s.data.begin() + off + n)});
            }
            off += n;
        }
    }

    flash::Options o;
    o.verify = args.verify;
    o.skip_unchanged = args.skip_unchanged;
    o.chip_erase = args.chip_erase;
    o.progress = progress;
    o.use_loader = args.use_loader;
    // The page address is captured by value, and the predicate holds only for an address exactly
    // equal to it, not for others inside that page. Without the argument no predicate is set.
    if (args.skip_page)
        o.skip_program = [page = *args.skip_page](uint32_t at) { return at == page; };
    flash::Report report;
    r = flash::program(core, clock, *chip, pieces, o, report);
    if (!r.ok)
        return failure(r);

    LoadResult loaded;
    loaded.ok = true;
    // Reached only after programming succeeded, and skipped when the whole image lies in flash.
    // The verify and skip-unchanged choices apply here just as they do to flash.
    if (!elsewhere.segments.empty()) {
        LoadOptions lo;
        lo.verify = args.verify;
        lo.skip_unchanged = args.skip_unchanged;
        loaded = load_image(access, elsewhere, lo);
        // A refusal counts whether the loader reports it or the access object recorded it; both
        // give status 1, and other load failures give status 3.
        if (!loaded.ok)
            return {
                {loaded.refused || access.target_refused() ? kStatusRefused : kStatusUnreachable,
                 loaded.error, true},
                ""};
    }

    // The reset comes last, so the program starts only once both flash and the other memory hold
    // the image. Without it the core stays halted from the first step.
    if (args.reset_run) {
        r = core.reset(false);
        if (!r.ok)
            return failure(r);
    }

    FlashOutcome out;
    out.end.message =
        chip->name + ": " +
        (report.chip_erased ? std::string("erased the whole chip")
         : report.erased.empty()
             ? std::string("erased nothing")
             : "erased " + cli::byte_size(static_cast<double>(total(report.erased)))) +
        ", wrote " + std::to_string(report.bytes_written) + " bytes";
    char text[160];
    // The unchanged amount is mentioned only when skipping was asked for.
    if (args.skip_unchanged) {
        std::snprintf(text, sizeof text, ", left %s unchanged",
                      cli::byte_size(static_cast<double>(total(report.skipped))).c_str());
        out.end.message += text;
    }
    if (!elsewhere.segments.empty()) {
        std::snprintf(text, sizeof text, "; loaded %llu bytes outside flash",
                      static_cast<unsigned long long>(elsewhere.size()));
        out.end.message += text;
    }
    if (args.verify)
        out.end.message += "; verified";
    out.end.message += args.reset_run ? "; the program runs" : "; the core is halted";
    if (args.json) {
        out.json = "{" + report_json(*chip, report) +
                   ",\"loader\":" + (report.loader_used ? "true" : "false") +
                   ",\"verified\":" + (args.verify ? "true" : "false") +
                   ",\"loaded_elsewhere\":" + std::to_string(elsewhere.size()) +
                   ",\"running\":" + (args.reset_run ? "true" : "false") + "}";
    }
    return out;
}

FlashOutcome command_erase(target::Target &core, target::Clock &clock, const EraseArguments &args,
                           const flash::StageProgress &progress)
{
    target::Result r = halt(core, clock);
    if (!r.ok)
        return failure(r);
    const std::optional<flash::Chip> chip = find_chip(core, r);
    if (!chip)
        return failure(r);
    flash::Options o;
    o.progress = progress;
    flash::Report report;
    // A whole-chip erase ignores the address and length arguments; otherwise they give the range
    // to erase. Neither path resets the core, so it is left halted.
    r = args.chip ? flash::erase_chip(core, clock, *chip, o, report)
                  : flash::erase(core, clock, *chip, args.address, args.length, o, report);
    if (!r.ok)
        return failure(r);
    FlashOutcome out;
    if (args.chip) {
        std::string what;
        // Names the regions by looking up where each erased span starts; a span that starts in no
        // region adds nothing. Two spans in regions A and B read "A and B".
        for (const flash::Span &s : report.erased)
            if (const flash::Region *region = chip->region_at(s.address))
                what += (what.empty() ? "" : " and ") + region->name;
        out.end.message = chip->name + ": erased the whole chip (" + what + "); the core is halted";
    } else {
        // The size comes from the report and the address from the arguments, so the text shows
        // what was erased next to where the user asked for it.
        out.end.message = chip->name + ": erased " +
                          cli::byte_size(static_cast<double>(total(report.erased))) + " at " +
                          hex(args.address) + "; the core is halted";
    }
    if (args.json)
        out.json = "{" + report_json(*chip, report) + "}";
    return out;
}

// Writes one line for the chip and one per flash region, or a single line saying it is unknown.
// Each line is formatted in a 160-byte buffer, and snprintf cuts longer text instead of
// overrunning it.
std::string chip_lines(const std::optional<flash::Chip> &chip)
{
    if (!chip)
        return "chip          unknown (no flash algorithm knows it)\n";
    char text[160];
    std::snprintf(text, sizeof text, "chip          %s, RAM %s at %s\n", chip->name.c_str(),
                  cli::byte_size(chip->ram_size).c_str(), hex(chip->ram_start).c_str());
    std::string out = text;
    for (const flash::Region &r : chip->regions) {
        // Region names are padded to five columns so that the addresses line up; a longer name
        // shifts its own line.
        std::snprintf(text, sizeof text,
                      "flash         %-5s %s  %s, erased in units of %u bytes%s\n", r.name.c_str(),
                      hex(r.start).c_str(), cli::byte_size(r.size).c_str(), r.erase_unit,
                      r.configuration ? " (configuration)" : "");
        out += text;
    }
    return out;
}

// An unknown chip becomes the JSON literal null, so the result is a valid value in either case. A
// known chip must have its family set, since the name is read through that pointer.
std::string chip_json(const std::optional<flash::Chip> &chip)
{
    if (!chip)
        return "null";
    std::string out = "{\"name\":" + cli::json_string(chip->name) +
                      ",\"family\":" + cli::json_string(chip->family->name) +
                      ",\"ram_start\":" + std::to_string(chip->ram_start) +
                      ",\"ram_size\":" + std::to_string(chip->ram_size) + ",\"flash\":[";
    for (size_t i = 0; i < chip->regions.size(); i++) {
        const flash::Region &r = chip->regions[i];
        // The comma goes before every entry but the first, which keeps an empty region list valid
        // as []. Addresses and the erased value are written as decimal numbers.
        out += (i ? "," : "") + std::string("{\"name\":") + cli::json_string(r.name) +
               ",\"start\":" + std::to_string(r.start) + ",\"size\":" + std::to_string(r.size) +
               ",\"erase_unit\":" + std::to_string(r.erase_unit) +
               ",\"program_unit\":" + std::to_string(r.program_unit) +
               ",\"erased_value\":" + std::to_string(r.erased) +
               ",\"configuration\":" + (r.configuration ? "true" : "false") + "}";
    }
    return out + "]}";
}

}  // namespace zolvix

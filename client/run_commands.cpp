/*
 * Carries out the load, run, attach and rtt commands on an opened target, each ending in a
 * CommandEnd for the caller to report. The watching commands first settle where the RTT control
 * block is, then halt, write and reset if there is an image, and last hand their WatchSettings to
 * watch(). Failures give status 2 for bad arguments, 1 when the target refused and 3 otherwise.
 */
#include "run_commands.h"

#include <cstdio>

namespace zolvix {

namespace {

CommandEnd failure(int status, std::string message)
{
    return {status, std::move(message), true};
}

// Where to look for the control block. An ELF file without the symbol
// falls back to the search.
std::optional<CommandEnd> place_rtt(const RunArguments &args, const std::string &image_file,
                                    WatchSettings &s)
{
    const auto id = make_rtt_id(args.id);
    if (!id)
        return failure(2, "--id " + args.id + ": 1 to 15 characters");
    s.id = *id;
    s.channel = args.channel;
    if (args.search) {
        s.search_start = args.search->first;
        s.search_length = args.search->second;
    }
    // An address wins over the other choices: no ELF file is opened, even one that was named.
    if (args.rtt_address) {
        s.rtt_address = args.rtt_address;
        s.rtt_address_source = "--address";
        return std::nullopt;
    }
    const std::string elf = args.rtt_elf ? *args.rtt_elf : image_file;
    // An explicit search range switches the symbol lookup off, also for a named ELF file.
    // rtt_address then stays empty, which makes the watcher search.
    if (elf.empty() || args.search)
        return std::nullopt;
    std::string error;
    if (auto at = read_elf_symbol(elf, kRttSymbol, error)) {
        s.rtt_address = *at;
        s.rtt_address_source = std::string("symbol ") + kRttSymbol;
        return std::nullopt;
    }
    // Only a file named for the symbol must hold it. The image being loaded may be Intel HEX or
    // raw binary, where the lookup fails and its error is dropped.
    if (args.rtt_elf)
        return failure(2, error);
    return std::nullopt;  // a program without RTT is no news: search quietly
}

CommandEnd watch(TargetAccess &target, WatchSettings &s, const RunArguments &args)
{
    StdioHost host;
    SteadyClock clock;
    s.time_limit_ms = args.time_limit_ms;
    catch_interrupts();  // again: a no-op when the command did it earlier
    s.stop_requested = interrupted;
    const WatchResult r = watch_target(target, s, host, clock);
    switch (r.end) {
    case WatchEnd::exited:
        return {r.exit_status, "", false};
    case WatchEnd::time_limit:
        return {kExitTimeLimit, "time limit reached; the core runs on", false};
    case WatchEnd::stopped:
        return {kExitInterrupted, "detached; the core runs on", false};
    case WatchEnd::failed:
        break;
    }
    return failure(target.target_refused() ? 1 : 3, r.error);
}

// Writes the image into the memory of a halted core.
CommandEnd load_halted(TargetAccess &target, const Image &image, const RunArguments &args,
                       const Progress &progress)
{
    LoadOptions o;
    o.verify = args.verify;
    o.skip_unchanged = args.skip_unchanged;
    o.progress = progress;
    const LoadResult r = load_image(target, image, o);
    if (!r.ok)
        return failure(r.refused || target.target_refused() ? 1 : 3, r.error);
    char text[160];
    std::snprintf(text, sizeof text, "loaded %llu bytes in %zu segment%s%s",
                  static_cast<unsigned long long>(image.size()), image.segments.size(),
                  image.segments.size() == 1 ? "" : "s", args.verify ? ", verified" : "");
    std::string message = text;
    // The text buffer can be reused because message holds a copy of the first part. Together they
    // read, say, "loaded 2048 bytes in 1 segment, verified; skipped 3 of 8 blocks".
    if (args.skip_unchanged) {
        std::snprintf(text, sizeof text, "; skipped %zu of %zu blocks", r.blocks_skipped, r.blocks);
        message += text;
    }
    return {0, message, false};
}

}  // namespace

CommandEnd command_load(TargetAccess &target, const Image &image, const RunArguments &args,
                        const Progress &progress)
{
    // A running program would run into the half-written new one.
    SteadyClock clock;
    std::string error;
    if (!halt_core(target, clock, error))
        return failure(target.target_refused() ? 1 : 3, error);
    CommandEnd end = load_halted(target, image, args, progress);
    if (!end.failed)
        end.message += "; the core is halted";
    return end;
}

CommandEnd command_run(TargetAccess &target, const Image *image, const std::string &file,
                       const RunArguments &args, const Progress &progress)
{
    StdioHost host;
    SteadyClock clock;
    WatchSettings s;
    // Settled before the target is touched, so a bad --id or a named ELF file without the symbol
    // leaves the running program alone.
    if (auto bad = place_rtt(args, file, s))
        return *bad;
    // Ctrl-C from here on lets the load and the start finish, then detaches:
    // a core stopped in the middle of a load runs nothing useful.
    catch_interrupts();
    // attach passes a null image and skips this block: its program is neither halted nor reset.
    if (image) {
        std::string error;
        if (!halt_core(target, clock, error))
            return failure(target.target_refused() ? 1 : 3, error);
        CommandEnd loaded = load_halted(target, *image, args, progress);
        if (loaded.failed)
            return loaded;
        // Said now because watch() returns a CommandEnd of its own, which takes the place of this
        // one.
        host.note(loaded.message);
        if (!reset_and_start(target, clock, error))
            return failure(target.target_refused() ? 1 : 3, error);
    }
    return watch(target, s, args);
}

CommandEnd command_rtt(TargetAccess &target, const RunArguments &args)
{
    WatchSettings s;
    if (auto bad = place_rtt(args, "", s))
        return *bad;
    // The watcher then serves no halts and reads the core's state only once per kStateCheckMs.
    s.semihosting = false;
    InputPump input;
    // The lambda refers to the local pump, so it must not be called after this function returns;
    // watch() is done with it by then.
    s.take_input = [&input](size_t max) { return input.take(max); };
    return watch(target, s, args);
}

}  // namespace zolvix

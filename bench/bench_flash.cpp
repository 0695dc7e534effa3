/*
 * Times erasing and programming of flash on an emulated chip and returns three printable lines, or
 * a single line that says why nothing was measured. flash_notes starts a qemu core, puts it behind
 * an emulated probe on the caller's bus, starts a server and attaches to the core through it. Each
 * timed step takes its exchange count from the probe's log, which is cleared before the step, so
 * the steps must run one after the other. A failing step leaves an empty result, and one check at
 * the end turns that into the message of the first failure.
 */
#include "bench_flash.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "bench_support.h"
#include "client_link.h"
#include "cortex_m.h"
#include "emu_qemu_target.h"
#include "flash.h"

namespace bench {

namespace {

constexpr const char *kFlashSerial = "BENCHFLASH-0123456789ABC";
// Where the benchmark's image goes: above any test program.
constexpr uint32_t kImageAt = 0x10000;
constexpr uint32_t kRamAt = 0x20000000;

// Wall time and number of logged probe exchanges of one timed step.
struct Measure {
    double seconds = 0;
    size_t exchanges = 0;
};

// A time of zero gives "0.0 KiB/s" instead of a division by zero. For example, 65536 bytes in 2
// seconds are 64 / 2, "32.0 KiB/s".
std::string rate(uint64_t bytes, double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB/s", seconds > 0 ? bytes / 1024.0 / seconds : 0.0);
    return text;
}

// `bytes` must not be zero. For example, 128 exchanges for 8192 bytes are 128 * 1024 / 8192,
// "16.0".
std::string per_kib(size_t exchanges, uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", exchanges * 1024.0 / static_cast<double>(bytes));
    return text;
}

// Times `work`, counting the probe exchanges it caused.
template <typename F>
std::optional<Measure> measure(emu::Probe &probe, F &&work)
{
    // The log's size after the work is the result, so entries from earlier steps have to go first.
    probe.clear_log();
    const Clock::time_point start = Clock::now();
    if (!work())
        return std::nullopt;
    // A braced list is evaluated from left to right, so the time is taken before the log is read.
    return Measure{seconds_since(start), probe.log().size()};
}

}  // namespace

std::vector<std::string> flash_notes(bool smoke, emu::Bus &bus, const std::string &firmware)
{
    if (emu::find_program("qemu-system-arm").empty())
        return {"9: flash not measured: qemu-system-arm is missing"};
    if (firmware.empty() || ::access(firmware.c_str(), R_OK) != 0)
        return {"9: flash not measured: the nRF51 test program was not built "
                "(arm-none-eabi-gcc is missing)"};
    emu::QemuOptions options;
    options.firmware = firmware;
    options.machine = "microbit";
    options.cpu = "cortex-m0";
    std::string error;
    std::shared_ptr<emu::QemuTarget> core = emu::QemuTarget::start(options, &error);
    if (!core)
        return {"9: flash not measured: qemu did not start: " + error};
    emu::ProbeConfig config = emu::v2_probe(kFlashSerial);
    config.target = core;
    emu::Probe &probe = bus.add_probe(config);

    // Declared before the link and the target, so that every return destroys those two first and
    // interrupts the server process after them.
    Server server;
    if (!server.start())
        return {"9: flash not measured: the server did not start"};
    zolvix::target::ClientLink link;
    zolvix::target::LinkSettings settings;
    settings.server = zolvix::Address{"127.0.0.1", server.port};
    settings.probe = kFlashSerial;
    zolvix::target::Refusal why;
    if (!link.open(settings, why))
        return {"9: flash not measured: " + why.message};
    zolvix::target::SteadyClock clock;
    zolvix::target::CortexMTarget target(link, clock, [](const std::string &) {});
    zolvix::target::Result r = target.attach();
    zolvix::target::flash::Chip chip;
    bool found = false;
    if (r.ok)
        r = zolvix::target::flash::identify(target, chip, found);
    // Two different failures: a result that is not ok carries its own message, while an ok result
    // with `found` still false needs the text given here.
    if (!r.ok || !found)
        return {"9: flash not measured: " + (r.ok ? std::string("no nRF51 found") : r.message)};

    // Must stay at 4096 or more, because the raw RAM measurement below takes the first 4096 bytes
    // of the image.
    const uint32_t bytes = smoke ? 8 * 1024 : 64 * 1024;
    std::vector<uint8_t> image(bytes);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
    const zolvix::target::flash::Piece piece{kImageAt, image};

    std::vector<std::string> notes;
    std::string failure;
    // Keeps only the first message. The measurements after a failed one still run, and their later
    // errors must not hide the first.
    const auto ok = [&](const zolvix::target::Result &result) {
        if (!result.ok && failure.empty())
            failure = result.message;
        return result.ok;
    };
    zolvix::target::flash::Report report;
    const auto erased = measure(probe, [&] {
        return ok(zolvix::target::flash::erase(target, clock, chip, kImageAt, bytes, {}, report));
    });
    // Programming alone: the pages are erased beforehand, outside the
    // timing, then programmed with erase included and its time taken off
    // by the stage callbacks.
    const auto program = [&](bool loader) -> std::optional<Measure> {
        // Each call erases again, because the call before it left the image in the same range.
        if (!ok(zolvix::target::flash::erase(target, clock, chip, kImageAt, bytes, {}, report)))
            return std::nullopt;
        zolvix::target::flash::Options o;
        o.use_loader = loader;
        Clock::time_point program_start{};
        size_t exchanges_before = 0;
        o.progress = [&](const char *stage, uint64_t) -> std::function<void(uint64_t, uint64_t)> {
            if (std::string(stage) == "program") {
                program_start = Clock::now();
                // Exchanges logged so far belong to the erase. With 40 entries here and 100 at the
                // end, programming is charged with 60.
                exchanges_before = probe.log().size();
            }
            // An empty function: progress within a stage is not followed.
            return {};
        };
        probe.clear_log();
        if (!ok(zolvix::target::flash::program(target, clock, chip, std::span(&piece, 1), o,
                                               report)))
            return std::nullopt;
        return Measure{seconds_since(program_start), probe.log().size() - exchanges_before};
    };
    const auto by_probe = program(false);
    const auto by_loader = program(true);
    // Raw RAM writes of the same probe: the RAM holds at most 16 KiB, so
    // the same 4 KiB is written over and over.
    const auto raw = measure(probe, [&] {
        // 64 KiB make 16 writes of 4096 bytes, so the amount moved equals the image size and the
        // rates can be compared.
        for (uint32_t done = 0; done < bytes; done += 4096)
            if (!ok(target.write_memory(kRamAt + 4096, std::span(image).subspan(0, 4096))))
                return false;
        return true;
    });
    link.close();
    // One missing measurement drops the whole row, since the lines below read all four.
    if (!erased || !by_probe || !by_loader || !raw)
        return {"9: flash not measured: " + failure};

    const std::string size = std::to_string(bytes / 1024) + " KiB";
    notes.push_back("9: flash on the qemu nRF51 (" + size + " at 0x10000): erase " +
                    rate(bytes, erased->seconds) + " (" + per_kib(erased->exchanges, bytes) +
                    " probe exchanges/KiB)");
    notes.push_back("9: program by the probe's writes " + rate(bytes, by_probe->seconds) + " (" +
                    per_kib(by_probe->exchanges, bytes) + " exchanges/KiB), by the RAM loader " +
                    rate(bytes, by_loader->seconds) + " (" + per_kib(by_loader->exchanges, bytes) +
                    " exchanges/KiB)");
    notes.push_back("9: raw RAM writes of the same probe " + rate(bytes, raw->seconds) + " (" +
                    per_kib(raw->exchanges, bytes) + " exchanges/KiB)");
    return notes;
}

}  // namespace bench

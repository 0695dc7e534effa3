/*
 * Measures how fast and how promptly a watcher reads a ring buffer that a thread fills straight in
 * the emulated probe's memory, and how many exchanges the watcher makes when nothing is written.
 * rtt_notes opens one connection, builds the control block, and then runs three measurements in
 * turn, each against a reference taken over the same connection. Program is the writing side and
 * Host the receiving side; they meet in the ring's two offsets and in the clock behind now_ns.
 * Every writer thread is joined before the next measurement, because all of them use the same
 * ring. A failed throughput or single-poll measurement adds a note and returns early, while a
 * failed connection ends the process.
 */
#include "bench_rtt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bench_support.h"
#include "run_console.h"
#include "run_target.h"
#include "target_access.h"
#include "zolvix_client.h"

namespace bench {

namespace {

constexpr uint32_t kBlock = 0x20000000;
// The descriptor of the first up buffer follows the header directly. Its write offset is at byte
// 12 and its read offset at byte 16.
constexpr uint32_t kUpDescriptor = kBlock + zolvix::kRttHeaderSize;
constexpr uint32_t kUpBuffer = 0x20001000;
constexpr uint32_t kUpSize = 16 * 1024;

// Stamps are written and compared in the same process, so a steady clock is enough and no clock
// adjustment can distort a delay.
uint64_t now_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// The program's side: a control block with one up buffer in the probe's
// memory, and writes into it that wait for room as a program's do.
struct Program {
    emu::Probe &probe;
    // Atomic because the measuring thread sets it while the writer thread is inside write().
    std::atomic<bool> stop{false};

    void build()
    {
        // Zero-filled, so the write and read offsets start out equal, which means an empty ring.
        std::vector<uint8_t> header(zolvix::kRttHeaderSize + zolvix::kRttDescriptorSize, 0);
        const auto id = *zolvix::make_rtt_id(zolvix::kRttDefaultId);
        std::copy(id.begin(), id.end(), header.begin());
        zolvix::put_u32(header, 16, 1);
        zolvix::put_u32(header, 20, 0);
        zolvix::put_u32(header, 24 + 4, kUpBuffer);
        zolvix::put_u32(header, 24 + 8, kUpSize);
        probe.write_memory(kBlock, header);
    }
    // Writes all of `data` unless stopped; false when stopped first.
    bool write(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            if (stop)
                return false;
            // This side moves only the write offset `w`. The watcher moves the read offset `r` as
            // it takes bytes out, so both are read again on each turn.
            const uint32_t w = probe.read_memory_u32(kUpDescriptor + 12);
            const uint32_t r = probe.read_memory_u32(kUpDescriptor + 16);
            // One byte stays unused, because equal offsets already mean empty. With both offsets
            // at 0 the room is 16383 bytes; with w = 100 and r = 50 it is 50 + 16384 - 100 - 1 =
            // 16333. Adding the size first keeps the unsigned sum from going below zero.
            const uint32_t free_bytes = (r + kUpSize - w - 1) % kUpSize;
            // The third limit stops a piece at the end of the buffer. With w = 16000, r = 8000 and
            // 4096 bytes to write, 8383 are free but only 384 fit before the end; the other 3712
            // follow on the next turn from offset 0.
            const size_t n = std::min<size_t>({free_bytes, data.size() - done, kUpSize - w});
            // The two other limits are at least 1 here, so zero means the ring is full and the
            // reader has to catch up.
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            probe.write_memory(kUpBuffer + w,
                               std::vector<uint8_t>(data.begin() + static_cast<long>(done),
                                                    data.begin() + static_cast<long>(done + n)));
            // Moved only after the bytes are in place; the other way round, the reader could take
            // bytes that are not written yet. A piece that ends at the buffer's end, such as 16000
            // + 384, wraps the offset to 0.
            probe.write_memory_u32(kUpDescriptor + 12, static_cast<uint32_t>((w + n) % kUpSize));
            done += n;
        }
        return true;
    }
};

// What the watcher prints, kept here: a byte count and, for lines of the
// form "t=NANOSECONDS\n", the delay from the write to the arrival.
class Host : public zolvix::WatchHost {
 public:
    void write(int, std::span<const uint8_t> bytes) override
    {
        // Taken before any parsing, so that the work below is not counted as delay. All lines
        // completed by this call share the one arrival time.
        const uint64_t arrived = now_ns();
        received += bytes.size();
        if (!stamped)
            return;
        // A line may be split between two calls, so its first part waits here for the rest.
        pending.append(bytes.begin(), bytes.end());
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            uint64_t stamp = 0;
            // The comparison guards the unsigned subtraction below. A stamp of 1000000 that
            // arrives at 1250000 gives 0.00025 seconds.
            if (std::sscanf(pending.c_str(), "t=%" SCNu64, &stamp) == 1 && arrived >= stamp)
                delays.push_back(static_cast<double>(arrived - stamp) * 1e-9);
            pending.erase(0, end + 1);
        }
    }
    uint64_t elapsed_centiseconds() override { return 0; }
    uint64_t unix_seconds() override { return 0; }
    void note(const std::string &) override {}

    std::atomic<size_t> received{0};
    bool stamped = false;
    std::string pending;
    std::vector<double> delays;
};

struct Link {
    zolvix::Connection conn;
    uint32_t cookie = 0;
};

// Opens `probe` (found by its serial among the server's probes) in debug
// mode.
void connect(Link &link, uint16_t port, const emu::Probe &probe)
{
    zolvix::Address address;
    address.host = "127.0.0.1";
    address.port = port;
    std::optional<zolvix::DeviceInfo> info;
    // A failed connect leaves `count` empty, so the search is skipped and the failure ends up in
    // the one check below.
    const auto count = link.conn.connect(address) ? link.conn.probe_count() : std::nullopt;
    for (uint32_t i = 0; count && i < *count && !info; i++) {
        // A probe that cannot be described is passed over, and the search goes on with the next
        // index.
        auto d = link.conn.describe(static_cast<int>(i));
        if (d && d->serial == probe.serial_text())
            info = d;
    }
    const auto cookie = info ? link.conn.open(info->probe_id) : std::nullopt;
    if (!cookie || !link.conn.mode_enter(*cookie, zolvix::ModeType::debug_swd)) {
        std::fprintf(stderr, "zolvix-bench: row 8: %s\n", link.conn.error_text().c_str());
        // Unlike a failed measurement, which becomes a note, this ends the whole benchmark.
        std::exit(1);
    }
    link.cookie = *cookie;
}

// The id and the address must be the ones that Program::build wrote.
zolvix::WatchSettings watch_settings()
{
    zolvix::WatchSettings s;
    s.semihosting = false;
    s.id = *zolvix::make_rtt_id(zolvix::kRttDefaultId);
    s.rtt_address = kBlock;
    return s;
}

std::string verdict(bool met)
{
    return met ? "met" : "missed";
}

}  // namespace

std::vector<std::string> rtt_notes(bool smoke, uint16_t server_port, emu::Probe &probe)
{
    std::vector<std::string> notes;
    Link link;
    connect(link, server_port, probe);
    zolvix::ConnectionAccess access(link.conn, link.cookie);
    zolvix::SteadyClock clock;
    Program program{probe};
    program.build();
    char text[320];

    // Throughput: the program writes without a pause; against reads of the
    // same amount of raw memory through the same connection.
    const size_t total = smoke ? 256 * 1024 : 4 * 1024 * 1024;
    double rtt_seconds = 0;
    {
        Host host;
        zolvix::WatchSettings s = watch_settings();
        s.stop_requested = [&host, total] { return host.received >= total; };
        // Keeps a watch whose bytes do not all arrive from running on without end.
        s.time_limit_ms = 120000;
        std::thread writer([&program, total] {
            const std::string chunk(4096, 'x');
            for (size_t sent = 0; sent < total; sent += chunk.size())
                if (!program.write(chunk))
                    return;
        });
        const auto t0 = Clock::now();
        const zolvix::WatchResult r = zolvix::watch_target(access, s, host, clock);
        rtt_seconds = seconds_since(t0);
        // Set before the join: after a watch that ended early the ring may be full with nobody
        // reading it, and the writer would wait for room forever. It is cleared again for the next
        // writer.
        program.stop = true;
        writer.join();
        program.stop = false;
        if (r.end != zolvix::WatchEnd::stopped) {
            notes.push_back("8: RTT not measured: the watcher ended early: " + r.error);
            return notes;
        }
    }
    std::vector<uint8_t> block(64 * 1024);
    const auto t0 = Clock::now();
    for (size_t read = 0; read < total; read += block.size())
        if (!access.read_memory(kUpBuffer, block)) {
            notes.push_back("8: raw memory read failed: " + access.error_text());
            return notes;
        }
    // Both rates cover the same amount, so their ratio is the raw time over the RTT time: 0.5 s
    // against 0.6 s gives 0.833, which meets the goal.
    const double raw_seconds = seconds_since(t0);
    const double rtt_rate = static_cast<double>(total) / rtt_seconds;
    const double raw_rate = static_cast<double>(total) / raw_seconds;
    std::snprintf(text, sizeof text,
                  "8: RTT throughput of a program writing without a pause (%zu KiB, %u KiB "
                  "buffer): %.2f MiB/s against %.2f MiB/s of raw memory reads: ratio %.3f "
                  "(goal >= 0.80: %s)",
                  total / 1024, kUpSize / 1024, rtt_rate / 1048576.0, raw_rate / 1048576.0,
                  rtt_rate / raw_rate, verdict(rtt_rate / raw_rate >= 0.8).c_str());
    notes.push_back(text);

    // Delay from the program's write to the line arriving, a line every
    // millisecond, against the poll interval at the fastest pace: one pass
    // (the core's state, then the buffer) right after the other.
    std::vector<double> passes;
    {
        const auto id = *zolvix::make_rtt_id(zolvix::kRttDefaultId);
        // The address, one up buffer and no down buffers, as built above.
        const zolvix::RttBlock rtt_block{kBlock, 1, 0};
        std::vector<uint8_t> out;
        for (unsigned i = 0; i < (smoke ? 20u : 300u); i++) {
            const auto p0 = Clock::now();
            // All bytes of the first measurement have been read and its writer has ended, so each
            // pass times a poll that finds no data.
            if (!access.read_debug(DCB_DHCSR) ||
                zolvix::rtt_read_up(access, rtt_block, id, 0, out) != zolvix::RttStatus::ok) {
                notes.push_back("8: an RTT pass failed: " + access.error_text());
                return notes;
            }
            passes.push_back(seconds_since(p0));
        }
    }
    // The median keeps a few slow passes from raising the limit that the delay is held against.
    const double poll_ms = summarize(passes).median * 1e3;
    {
        Host host;
        host.stamped = true;
        zolvix::WatchSettings s = watch_settings();
        const unsigned lines = smoke ? 200 : 3000;
        std::atomic<bool> done{false};
        // Ends on the writer's word and not on a byte count, since the length of a line depends on
        // its stamp.
        s.stop_requested = [&done] { return done.load(); };
        s.time_limit_ms = 120000;
        std::thread writer([&] {
            for (unsigned i = 0; i < lines; i++) {
                // The stamp is taken before the write, so the time to put the line into the ring
                // is part of the delay.
                program.write("t=" + std::to_string(now_ns()) + "\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Gives the watcher time to fetch the last line before `done` ends it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
        });
        zolvix::watch_target(access, s, host, clock);
        writer.join();
        const Summary d = summarize(host.delays);
        // Without samples the median is 0 and would pass as met, so the verdict also asks for at
        // least one line. A poll of 0.2 ms allows a median of up to 0.4 ms.
        std::snprintf(text, sizeof text,
                      "8: RTT delay from the write to the printed line, a line each ms: median "
                      "%.3f ms, p99 %.3f ms over %zu lines; a poll at the fastest pace takes "
                      "%.3f ms (goal median <= two polls, %.3f ms: %s)",
                      d.median * 1e3, d.p99 * 1e3, d.count, poll_ms, 2 * poll_ms,
                      verdict(d.count > 0 && d.median * 1e3 <= 2 * poll_ms).c_str());
        notes.push_back(text);
    }

    // A program that prints nothing: the watcher's exchanges per second
    // against what the probe carries (debug register reads without a pause).
    {
        Host host;
        zolvix::WatchSettings s = watch_settings();
        const unsigned ms = smoke ? 500 : 5000;
        // No stop request and no writer here: the time limit is what ends this watch.
        s.time_limit_ms = ms;
        probe.clear_log();
        const auto w0 = Clock::now();
        zolvix::watch_target(access, s, host, clock);
        const double idle_rate = static_cast<double>(probe.log().size()) / seconds_since(w0);
        probe.clear_log();
        size_t carried = 0;
        const auto c0 = Clock::now();

        // Runs for a fifth of the idle time, 100 ms or 1000 ms.
        for (unsigned i = 1; seconds_since(c0) * 1000 < ms / 5.0; i++) {
            if (!access.read_debug(DCB_DHCSR))
                break;
            // The log is counted and emptied every 256 reads, so that it does not grow for the
            // whole run.
            if (i % 256 == 0) {
                carried += probe.log().size();
                probe.clear_log();
            }
        }
        // The reads since the last multiple of 256.
        carried += probe.log().size();
        const double capacity = static_cast<double>(carried) / seconds_since(c0);
        probe.clear_log();
        // 100 exchanges/s against 4000/s, for example, are 2.5 % and meet the goal.
        std::snprintf(text, sizeof text,
                      "8: RTT while the program prints nothing: %.0f probe exchanges/s against "
                      "%.0f/s the probe carries: %.2f %% (goal <= 5 %%: %s)",
                      idle_rate, capacity, 100 * idle_rate / capacity,
                      verdict(idle_rate <= 0.05 * capacity).c_str());
        notes.push_back(text);
    }
    return notes;
}

}  // namespace bench

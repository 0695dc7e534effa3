// The server's cost measured against what the same work costs without it,
// side by side in one run.
//
// Every row times the same work two ways, in alternating blocks so that a
// change of load on the machine hits both alike:
//   1  a text request through the server, against a minimal blocking server
//      on loopback that answers the same bytes to the same client code;
//   2  a forwarded 64-byte probe read (binary command 5) through the server,
//      against the same USB exchange made directly with libusb;
//   3  32-bit memory reads and writes of 64 KiB and 1 MiB through the
//      server, against the same probe commands made directly;
//   4  one active client's round trip with 10, 100 and 1000 idle clients
//      connected, against the same client alone;
//   5  a gdb single step (gdb's "vCont;s" with its stop reply, then the
//      register read "g" gdb makes after it) and an "x/256xw" (one 1024-byte
//      "m" packet) through zolvix-gdbserver and the server, against the probe
//      exchanges they caused made directly, and a continue that stops at
//      once (a breakpoint at the pc); the probe carries a Cortex-M3 core in
//      qemu, started for this row only;
//   6  instructions the server executes per text request (callgrind) and
//      its resident memory per connected client;
//   7  clients that must not wait for each other: another probe's client
//      while one probe streams, requests that need no probe while a probe is
//      busy or stalled, a client of the same probe, four readers of four
//      probes together, and clients while one holds back a write's data;
//      each against the same client alone;
//   8  RTT as `zolvix rtt` reads it (bench_rtt.cpp), reported as notes;
//   9  flash erase and programming on an nRF51 in qemu, by the probe's
//      writes and by the RAM loader, against raw RAM writes of the same
//      probe (bench_flash.cpp), reported as notes.
// The probe is emulated (tests/emu): the direct exchanges go through the
// same emulation, so its cost is in both sides of every ratio.
//
// Usage: zolvix-bench [--smoke] [--table FILE] [--rows 123456789]
//   --smoke       a handful of samples per row, to check that it all runs
//   --table FILE  also write the table (markdown) to FILE
//   --rows LIST   only the rows whose digits are listed (all by default)
// ZOLVIX_BENCH_SERVER=PATH measures that server binary instead of the one
// built with the benchmark (e.g. a build of an older revision);
// ZOLVIX_BENCH_GDBSERVER=PATH does the same for the gdb bridge.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_flash.h"
#include "bench_rtt.h"
#include "bench_support.h"
#include "emu_probe.h"
#include "emu_qemu_target.h"
#include "hw/probe_commands.h"
#include "support_ports.h"

namespace {

using bench::Client;
using bench::Clock;
using bench::Summary;

constexpr const char *kSerial = "BENCHPROBE-0123456789ABC";
constexpr const char *kCoreSerial = "BENCHCORE-0123456789ABCD";
constexpr uint32_t kMemoryBase = 0x20000000;
// Largest write request: the server takes a request in one 32 KiB buffer.
constexpr size_t kWriteChunk = 16 * 1024;
constexpr size_t kMaxIdleClients = 1000;

struct Settings {
    bool smoke = false;
    std::string table_path;
    std::string rows = "123456789";  // the rows to run

    bool runs(char row) const { return rows.find(row) != std::string::npos; }
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "zolvix-bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------
// Side-by-side sampling

// Times `server_op` and `base_op` in alternating blocks of `block` calls,
// `rounds` times, starting with a different side each round. Each call is
// one sample (seconds).
struct Paired {
    std::vector<double> server;
    std::vector<double> base;
};

void time_block(unsigned block, const std::function<void()> &op, std::vector<double> &out)
{
    for (unsigned i = 0; i < block; i++) {
        const auto t0 = Clock::now();
        op();
        out.push_back(bench::seconds_since(t0));
    }
}

Paired sample_pair(unsigned rounds, unsigned block, const std::function<void()> &server_op,
                   const std::function<void()> &base_op)
{
    Paired p;
    auto run = [block](const std::function<void()> &op, std::vector<double> &out) {
        time_block(block, op, out);
    };
    for (unsigned r = 0; r < rounds; r++) {
        if (r % 2 == 0) {
            run(server_op, p.server);
            run(base_op, p.base);
        } else {
            run(base_op, p.base);
            run(server_op, p.server);
        }
    }
    return p;
}

// ---------------------------------------------------------------------------
// Table

enum class Kind { Latency, Throughput };

struct Row {
    std::string id;
    std::string what;
    std::string base_name;
    Kind kind = Kind::Latency;
    size_t bytes = 0;  // for throughput rows
    Summary server;
    Summary base;
    double goal = 0;  // latency: ratio at most; throughput: ratio at least
    bool has_goal = false;
    std::string goal_note;  // a goal other than a median ratio, with its verdict
};

double ratio_median(const Row &r)
{
    return r.kind == Kind::Latency ? r.server.median / r.base.median
                                   : r.base.median / r.server.median;
}

double ratio_p99(const Row &r)
{
    return r.kind == Kind::Latency ? r.server.p99 / r.base.p99 : r.base.p99 / r.server.p99;
}

std::string format_value(const Row &r, double seconds)
{
    char text[64];
    if (r.kind == Kind::Throughput)
        std::snprintf(text, sizeof text, "%.2f MiB/s",
                      static_cast<double>(r.bytes) / (1024.0 * 1024.0) / seconds);
    else if (seconds < 1e-3)
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    else
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    return text;
}

std::string goal_text(const Row &r)
{
    if (!r.goal_note.empty())
        return r.goal_note;
    if (!r.has_goal)
        return "";
    char text[64];
    const double m = ratio_median(r);
    const bool met = r.kind == Kind::Latency ? m <= r.goal : m >= r.goal;
    std::snprintf(text, sizeof text, "%s %.2f: %s", r.kind == Kind::Latency ? "<=" : ">=", r.goal,
                  met ? "met" : "missed");
    return text;
}

std::string table(const std::vector<Row> &rows, const std::vector<std::string> &notes)
{
    std::ostringstream out;
    out << "| Row | Measured | Server median | Server p99 | Against | Median | p99 | Median "
           "ratio | p99 ratio | Goal (median) | Samples |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    char ratio[32], ratio99[32];
    for (const Row &r : rows) {
        std::snprintf(ratio, sizeof ratio, "%.3f", ratio_median(r));
        std::snprintf(ratio99, sizeof ratio99, "%.3f", ratio_p99(r));
        out << "| " << r.id << " | " << r.what << " | " << format_value(r, r.server.median) << " | "
            << format_value(r, r.server.p99) << " | " << r.base_name << " | "
            << format_value(r, r.base.median) << " | " << format_value(r, r.base.p99) << " | "
            << ratio << " | " << ratio99 << " | " << goal_text(r) << " | " << r.server.count
            << " + " << r.base.count << " |\n";
    }
    if (!notes.empty()) {
        out << "\n";
        for (const std::string &n : notes)
            out << "- " << n << "\n";
    }
    return out.str();
}

// ---------------------------------------------------------------------------
// The probe's association on a server connection

struct Association {
    uint32_t probe_id = 0;
    uint32_t cookie = 0;
};

Association open_probe(Client &c, unsigned position = 0)
{
    Association a;
    const std::string descriptor =
        c.ask("get-zolvix-descriptor " + std::to_string(position) + "\n");
    if (std::sscanf(descriptor.c_str(), "1 %" SCNx32, &a.probe_id) != 1)
        fail("no probe listed: " + descriptor);
    // open-device takes the probe id in hexadecimal.
    char open_request[64];
    std::snprintf(open_request, sizeof open_request, "open-device %" PRIx32 "\n", a.probe_id);
    const std::string opened = c.ask(open_request);
    if (std::sscanf(opened.c_str(), "1 %" SCNu32, &a.cookie) != 1)
        fail("open-device failed: " + opened);
    const std::string mode = c.ask("zolvix-usb-init-mode " + std::to_string(a.cookie) + " 0 1\n");
    if (mode != "1 0\n")
        fail("zolvix-usb-init-mode failed: " + mode);
    return a;
}

void connect_or_fail(Client &c, uint16_t port)
{
    if (!c.connect(port))
        fail("cannot connect to port " + std::to_string(port));
}

// ---------------------------------------------------------------------------
// Row 1: text request against the loopback floor

Row text_round_trip(const Settings &s, uint16_t server_port, uint16_t floor_port)
{
    Client server, floor;
    connect_or_fail(server, server_port);
    connect_or_fail(floor, floor_port);
    const std::string request = "get-nb-zolvix\n";
    const std::string expected = server.ask(request);
    if (expected.empty() || floor.ask(request) != expected)
        fail("the floor server does not answer what the server answers: " + expected);
    auto ask = [&request, &expected](Client &c) {
        return [&c, &request, &expected] {
            if (c.ask(request) != expected)
                fail("unexpected reply");
        };
    };
    // Short blocks in turn: each side answers a stream of requests, as a
    // tool's requests come, and a change of load hits both sides alike.
    sample_pair(20, 20, ask(server), ask(floor));  // warm-up
    const Paired p = s.smoke ? sample_pair(2, 10, ask(server), ask(floor))
                             : sample_pair(500, 20, ask(server), ask(floor));
    Row r;
    r.id = "1";
    r.what = "text request \"get-nb-zolvix\" round trip";
    r.base_name = "blocking loopback server";
    r.server = bench::summarize(p.server);
    r.base = bench::summarize(p.base);
    r.goal = 1.05;
    r.has_goal = true;
    return r;
}

// ---------------------------------------------------------------------------
// Rows 2 and 3: through the server against the same exchanges made directly

// Runs `op` through the server `tries` times and returns the probe
// exchanges of the run that caused the fewest: a check that the client
// makes only now and then stays out of the direct side.
std::vector<emu::Exchange> record(emu::Probe &probe, const std::function<void()> &op,
                                  unsigned tries = 1)
{
    std::vector<emu::Exchange> fewest;
    for (unsigned i = 0; i < tries; i++) {
        probe.clear_log();
        op();
        std::vector<emu::Exchange> log = probe.log();
        probe.clear_log();
        if (log.empty())
            fail("the request made no probe exchange");
        if (fewest.empty() || log.size() < fewest.size())
            fewest = std::move(log);
    }
    return fewest;
}

Row direct_pair(const std::string &id, const std::string &what, emu::Probe &probe,
                bench::DirectProbe &direct, const std::function<void()> &through_server,
                unsigned rounds, unsigned block, unsigned tries = 1)
{
    const std::vector<emu::Exchange> exchanges = record(probe, through_server, tries);
    auto server_op = [&] {
        through_server();
        probe.clear_log();  // keeps the probe's record of exchanges small
    };
    auto direct_op = [&] {
        if (!direct.replay(exchanges))
            fail("direct exchange failed for row " + id);
        probe.clear_log();
    };
    const Paired p = sample_pair(rounds, block, server_op, direct_op);
    Row r;
    r.id = id;
    r.what = what;
    r.base_name = "direct libusb, " + std::to_string(exchanges.size()) + " exchanges";
    r.server = bench::summarize(p.server);
    r.base = bench::summarize(p.base);
    return r;
}

std::vector<uint8_t> forward_read_request(uint32_t cookie, uint32_t address, uint16_t length)
{
    std::vector<uint8_t> r(32, 0);
    auto put_u32 = [&r](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    r[0] = 5;  // forward a command block to the probe
    put_u32(4, cookie);
    r[8] = CMD_DEBUG;
    r[9] = DEBUG_READMEM_32BIT;
    put_u32(10, address);
    r[14] = static_cast<uint8_t>(length);
    r[15] = static_cast<uint8_t>(length >> 8);
    r[24] = 1;  // the reply is read from the probe
    put_u32(28, length);
    return r;
}

Row forwarded_read(const Settings &s, Client &c, const Association &a, emu::Probe &probe,
                   bench::DirectProbe &direct)
{
    const std::vector<uint8_t> request = forward_read_request(a.cookie, kMemoryBase, 64);
    std::vector<uint8_t> reply(4 + 64);
    auto through_server = [&] {
        if (!c.send(request.data(), request.size()) || !c.read_exact(reply.data(), reply.size()))
            fail("binary command 5 got no reply");
        if (reply[0] != 1 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0)
            fail("binary command 5 failed");
    };
    Row r = direct_pair("2", "binary command 5, 64-byte probe read", probe, direct, through_server,
                        s.smoke ? 4 : 400, 1);
    r.goal = 1.03;
    r.has_goal = true;
    return r;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    return v;
}

Row memory_read(const Settings &s, Client &c, const Association &a, emu::Probe &probe,
                bench::DirectProbe &direct, size_t bytes)
{
    char line[128];
    std::snprintf(line, sizeof line, "zolvix-tcp-read-mem %" PRIu32 " %" PRIx32 " 4 %zx 0\n",
                  a.cookie, kMemoryBase, bytes / 4);
    const std::string request = line;
    std::snprintf(line, sizeof line, "1 0 %zu\n", bytes);
    const std::string expected = line;
    std::vector<uint8_t> data(bytes);
    auto through_server = [&] {
        if (c.ask(request) != expected || !c.read_exact(data.data(), data.size()))
            fail("zolvix-tcp-read-mem failed");
    };
    const bool large = bytes > 64 * 1024;
    Row r = direct_pair("3", "\"zolvix-tcp-read-mem\" " + std::to_string(bytes / 1024) + " KiB",
                        probe, direct, through_server, s.smoke ? 1 : (large ? 6 : 16), 1);
    r.kind = Kind::Throughput;
    r.bytes = bytes;
    r.goal = 0.97;
    r.has_goal = true;
    return r;
}

Row memory_write(const Settings &s, Client &c, const Association &a, emu::Probe &probe,
                 bench::DirectProbe &direct, size_t bytes)
{
    // Each request carries its line and data in one send.
    std::vector<std::vector<uint8_t>> requests;
    const std::vector<uint8_t> data = pattern(bytes);
    for (size_t at = 0; at < bytes; at += kWriteChunk) {
        const size_t n = std::min(kWriteChunk, bytes - at);
        char line[128];
        const int length =
            std::snprintf(line, sizeof line, "zolvix-tcp-write-mem %" PRIu32 " %zx 4 %zx 0\n",
                          a.cookie, kMemoryBase + at, n / 4);
        std::vector<uint8_t> req(line, line + length);
        req.insert(req.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(at + n));
        requests.push_back(std::move(req));
    }
    auto through_server = [&] {
        for (const auto &req : requests)
            if (!c.send(req.data(), req.size()) || c.read_line() != "1 0\n")
                fail("zolvix-tcp-write-mem failed");
    };
    const bool large = bytes > 64 * 1024;
    Row r = direct_pair("3",
                        "\"zolvix-tcp-write-mem\" " + std::to_string(bytes / 1024) + " KiB in " +
                            std::to_string(requests.size()) + " requests",
                        probe, direct, through_server, s.smoke ? 1 : (large ? 6 : 16), 1);
    r.kind = Kind::Throughput;
    r.bytes = bytes;
    r.goal = 0.97;
    r.has_goal = true;
    if (probe.read_memory(kMemoryBase, bytes) != data)
        fail("target memory differs from what was written");
    return r;
}

// ---------------------------------------------------------------------------
// Row 4: idle clients

// Waits until the server counts `clients` clients.
void wait_client_count(Client &c, size_t clients)
{
    const std::string want = "1 " + std::to_string(clients) + "\n";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (c.ask("get-nb-tcp-client\n") != want) {
        if (Clock::now() > deadline)
            fail("the server does not count " + std::to_string(clients) + " clients");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<Client> connect_idle(uint16_t port, size_t n)
{
    std::vector<Client> idle(n);
    for (Client &c : idle)
        connect_or_fail(c, port);
    return idle;
}

Row idle_clients(const Settings &s, uint16_t port, size_t idle_count)
{
    Client active;
    connect_or_fail(active, port);
    const std::string request = "get-nb-zolvix\n";
    const std::string expected = active.ask(request);
    auto ask = [&] {
        if (active.ask(request) != expected)
            fail("unexpected reply");
    };
    const unsigned rounds = s.smoke ? 1 : 8;
    const unsigned block = s.smoke ? 10 : 300;
    Paired p;
    for (unsigned r = 0; r < rounds; r++) {
        wait_client_count(active, 1);
        time_block(block, ask, p.base);
        std::vector<Client> idle = connect_idle(port, idle_count);
        wait_client_count(active, idle_count + 1);
        time_block(block, ask, p.server);
    }
    Row r;
    r.id = "4";
    r.what = "round trip with " + std::to_string(idle_count) + " idle clients";
    r.base_name = "the same client alone";
    r.server = bench::summarize(p.server);
    r.base = bench::summarize(p.base);
    if (idle_count == kMaxIdleClients) {
        r.goal = 1.2;
        r.has_goal = true;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Row 5: the gdb bridge

// A raw gdb remote-protocol client: packets framed and checksummed as gdb
// frames them, acknowledgements until no-ack mode is on.
class RspClient {
 public:
    bool connect(uint16_t port) { return c_.connect(port); }

    // Sends one packet and returns the payload of the reply.
    // Sends one packet (no-ack mode: nothing comes back for it alone).
    bool send_packet(std::string_view payload) { return c_.send(frame(payload)); }

    std::string ask(std::string_view payload)
    {
        if (!send_packet(payload))
            fail("the gdb bridge took no packet");
        std::string reply = read_packet();
        if (ack_ && !c_.send("+"))
            fail("the gdb bridge took no acknowledgement");
        return reply;
    }
    void no_ack() { ack_ = false; }
    // gdb's interrupt (Ctrl-C): one byte outside any packet; the stop reply
    // answers it.
    std::string interrupt()
    {
        if (!c_.send("\x03", 1))
            fail("the gdb bridge took no interrupt");
        return read_packet();
    }

 private:
    static std::string frame(std::string_view payload)
    {
        unsigned sum = 0;
        for (char ch : payload)
            sum += static_cast<unsigned char>(ch);
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        return "$" + std::string(payload) + tail;
    }

    std::string read_packet()
    {
        char ch = 0;
        do {
            if (!c_.read_exact(&ch, 1))
                fail("the gdb bridge closed the connection");
        } while (ch != '$');  // acknowledgements before the reply
        std::string payload;
        for (;;) {
            if (!c_.read_exact(&ch, 1))
                fail("the gdb bridge closed the connection");
            if (ch == '#')
                break;
            payload.push_back(ch);
        }
        char sum[2];
        if (!c_.read_exact(sum, 2))
            fail("the gdb bridge closed the connection");
        return payload;
    }

    Client c_;
    bool ack_ = true;
};

std::string program_path(const char *variable, const char *built)
{
    const char *other = std::getenv(variable);
    return other != nullptr && *other != '\0' ? other : built;
}

// Reply line field 2 of "get-zolvix-descriptor POS": the probe id, or 0.
uint32_t probe_id_at(Client &c, unsigned position)
{
    uint32_t id = 0;
    const std::string reply = c.ask("get-zolvix-descriptor " + std::to_string(position) + "\n");
    if (std::sscanf(reply.c_str(), "1 %" SCNx32, &id) != 1)
        return 0;
    return id;
}

#ifdef ZOLVIX_GDBSERVER_PATH
// What the gdb bridge rows share: the Cortex-M3 core behind an emulated
// probe, the server, the bridge, gdb's end of it and the same exchanges made
// directly.
struct GdbBridgeBench {
    std::shared_ptr<emu::QemuTarget> core;
    emu::Probe *probe = nullptr;
    bench::Server server;
    bench::Child bridge;
    RspClient gdb;
    bench::DirectProbe direct;
    unsigned rounds = 0;
};

constexpr size_t kRegistersHex = 17 * 8;

// Starts the core, the server and the bridge, and connects as gdb does; the
// core is halted after. False, with a note that says why, when the rows
// cannot be measured here.
bool set_up_gdb_bridge(const Settings &s, emu::Bus &bus, GdbBridgeBench &b,
                       std::vector<std::string> &notes)
{
    const std::string firmware = ZOLVIX_BENCH_FIRMWARE;
    if (emu::find_program("qemu-system-arm").empty()) {
        notes.push_back("5: gdb bridge rows not measured: qemu-system-arm is missing");
        return false;
    }
    if (firmware.empty() || ::access(firmware.c_str(), R_OK) != 0) {
        notes.push_back("5: gdb bridge rows not measured: the Cortex-M3 test program was not "
                        "built (arm-none-eabi-gcc is missing)");
        return false;
    }
    emu::QemuOptions options;
    options.firmware = firmware;
    std::string error;
    b.core = emu::QemuTarget::start(options, &error);
    if (!b.core) {
        notes.push_back("5: gdb bridge rows not measured: qemu did not start: " + error);
        return false;
    }
    emu::ProbeConfig config = emu::v2_probe(kCoreSerial);
    config.target = b.core;
    b.probe = &bus.add_probe(config);

    if (!b.server.start())
        fail("cannot start the server");
    Client c;
    connect_or_fail(c, b.server.port);
    // The probe with the core came last: the highest position.
    const uint32_t id = probe_id_at(c, static_cast<unsigned>(bus.probes().size() - 1));
    if (id == 0)
        fail("the server does not list the probe with the core");
    c.close();

    const uint16_t gdb_port = test_support::free_port();
    char probe_arg[16];
    std::snprintf(probe_arg, sizeof probe_arg, "%" PRIx32, id);
    if (!b.bridge.start({program_path("ZOLVIX_BENCH_GDBSERVER", ZOLVIX_GDBSERVER_PATH), "--server",
                         "127.0.0.1:" + std::to_string(b.server.port), "--port",
                         std::to_string(gdb_port), "--probe", probe_arg}) ||
        !bench::wait_listening(b.bridge, gdb_port, 20000))
        fail("cannot start zolvix-gdbserver");

    // What gdb says on connecting, then the core is halted.
    if (!b.gdb.connect(gdb_port))
        fail("cannot connect to zolvix-gdbserver");
    if (b.gdb.ask("qSupported:multiprocess+;swbreak+;hwbreak+;vContSupported+").empty() ||
        b.gdb.ask("QStartNoAckMode") != "OK")
        fail("the gdb bridge refused gdb's first packets");
    b.gdb.no_ack();
    if (b.gdb.ask("?").empty())
        fail("the gdb bridge gave no stop reason");

    if (!b.direct.open(*b.probe))
        fail("cannot open the probe with the core directly");
    b.rounds = s.smoke ? 4 : 300;
    return true;
}

// gdb's stepi (a step of the one thread, then all registers) and x/256xw.
void gdb_step_and_read_rows(GdbBridgeBench &b, std::vector<Row> &rows)
{
    RspClient &gdb = b.gdb;
    auto step = [&gdb] {
        const std::string stop = gdb.ask("vCont;s:-1;c");
        if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S'))
            fail("step: no stop reply but \"" + stop + "\"");
        if (gdb.ask("g").size() != kRegistersHex)
            fail("step: the register read failed");
    };
    char read_packet[32];
    std::snprintf(read_packet, sizeof read_packet, "m%" PRIx32 ",400", kMemoryBase);
    auto read = [&gdb, &read_packet] {
        if (gdb.ask(read_packet).size() != 2 * 1024)
            fail("x/256xw: the memory read failed");
    };
    for (int i = 0; i < 5; i++)
        step();  // warm-up
    // The bridge checks the probe's mode now and then (every 250 ms): the
    // recording that caused the fewest exchanges is the one without it.
    rows.push_back(direct_pair("5", "gdb `stepi`: \"vCont;s\", stop reply, \"g\"", *b.probe,
                               b.direct, step, b.rounds, 1, 5));
    rows.push_back(direct_pair("5", "gdb `x/256xw`: one 1024-byte \"m\" packet", *b.probe, b.direct,
                               read, b.rounds, 1, 5));
}

// A continue that stops at once: a breakpoint comparator at the pc (a core
// resumed there stops there again). The bridge has to notice the stop by
// polling the core.
void gdb_continue_row(GdbBridgeBench &b, std::vector<Row> &rows)
{
    RspClient &gdb = b.gdb;
    const std::string registers = gdb.ask("g");
    if (registers.size() != kRegistersHex)
        fail("the register read failed");
    uint32_t pc = 0;
    for (int byte = 3; byte >= 0; byte--)
        pc = pc << 8 |
             static_cast<uint32_t>(std::stoul(registers.substr(15 * 8 + 2 * byte, 2), nullptr, 16));
    char breakpoint[32];
    std::snprintf(breakpoint, sizeof breakpoint, "1,%" PRIx32 ",2", pc);
    if (gdb.ask(std::string("Z") + breakpoint) != "OK")
        fail("the gdb bridge set no breakpoint");
    auto cont = [&gdb] {
        const std::string stop = gdb.ask("vCont;c");
        if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S'))
            fail("continue: no stop reply but \"" + stop + "\"");
    };
    rows.push_back(
        direct_pair("5", "gdb `continue` onto a breakpoint at the pc: \"vCont;c\", stop reply",
                    *b.probe, b.direct, cont, b.rounds, 1, 5));
    gdb.ask(std::string("z") + breakpoint);
}

// Lets the core run for run_ms.
void gdb_go(RspClient &gdb, unsigned run_ms)
{
    if (!gdb.send_packet("vCont;c"))
        fail("continue: the gdb bridge took no packet");
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
}

void gdb_check_stopped(const std::string &stop)
{
    if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S'))
        fail("interrupt: no stop reply but \"" + stop + "\"");
}

// An interrupt of a running core, at a moment unrelated to the bridge's
// polls: the timed part is the interrupt byte and the stop reply, against
// the probe exchanges it caused (the halt, the polls until the stop, the
// stop reason), the fewest of any sample, replayed on the core the
// interrupt left halted. Between samples the core runs a few milliseconds.
void gdb_interrupt_row(GdbBridgeBench &b, std::vector<Row> &rows)
{
    emu::Probe &probe = *b.probe;
    gdb_go(b.gdb, 20);
    probe.clear_log();
    gdb_check_stopped(b.gdb.interrupt());
    std::vector<emu::Exchange> halt_exchanges = probe.log();
    Paired interrupts;
    for (unsigned i = 0; i < b.rounds; i++) {
        gdb_go(b.gdb, 5 + (i * 7) % 23);  // 5 to 27 ms
        probe.clear_log();
        const auto t0 = Clock::now();
        gdb_check_stopped(b.gdb.interrupt());
        interrupts.server.push_back(bench::seconds_since(t0));
        const std::vector<emu::Exchange> log = probe.log();
        if (halt_exchanges.empty() || log.size() < halt_exchanges.size())
            halt_exchanges = log;  // the fewest: one poll after the halt
        const auto t1 = Clock::now();
        if (!b.direct.replay(halt_exchanges))
            fail("direct exchange failed for row 5");
        interrupts.base.push_back(bench::seconds_since(t1));
        probe.clear_log();
    }
    Row interrupt_row;
    interrupt_row.id = "5";
    interrupt_row.what = "gdb interrupt (Ctrl-C) of a running core: stop reply";
    interrupt_row.base_name =
        "direct libusb, " + std::to_string(halt_exchanges.size()) + " exchanges";
    interrupt_row.server = bench::summarize(interrupts.server);
    interrupt_row.base = bench::summarize(interrupts.base);
    rows.push_back(interrupt_row);
}

// What a long run costs the probe: its exchanges during one second.
void gdb_running_load_note(GdbBridgeBench &b, std::vector<std::string> &notes)
{
    gdb_go(b.gdb, 0);
    b.probe->clear_log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t per_second = b.probe->log().size();
    gdb_check_stopped(b.gdb.interrupt());
    notes.push_back("5: probe exchanges per second while the bridge waits for a running core "
                    "to stop: " +
                    std::to_string(per_second));
}
#endif

// Appends the rows of the gdb bridge and a note on its probe load, or a note
// that says why they were not measured.
void gdb_bridge_rows(const Settings &s, emu::Bus &bus, std::vector<Row> &rows,
                     std::vector<std::string> &notes)
{
#ifndef ZOLVIX_GDBSERVER_PATH
    notes.push_back("5: gdb bridge rows not measured: zolvix-gdbserver is not built");
    (void)s, (void)bus, (void)rows;
#else
    GdbBridgeBench b;
    if (!set_up_gdb_bridge(s, bus, b, notes))
        return;
    gdb_step_and_read_rows(b, rows);
    gdb_continue_row(b, rows);
    gdb_interrupt_row(b, rows);
    gdb_running_load_note(b, notes);
    // The bridge is stopped without a detach: the core stays halted and qemu
    // idle for what follows.
    b.bridge.kill();
#endif
}

// ---------------------------------------------------------------------------
// Row 6: instructions per request and memory per client

// Total instructions of a server run under callgrind that answers `requests`
// text requests; nullopt when valgrind cannot run it.
std::optional<uint64_t> callgrind_instructions(unsigned requests)
{
    char dir_template[] = "/tmp/zolvix-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
        return std::nullopt;
    const std::string out = std::string(dir_template) + "/callgrind.out";
    std::optional<uint64_t> total;
    {
        bench::Server server;
        if (server.start({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out}, 120000)) {
            Client c;
            connect_or_fail(c, server.port);
            const std::string expected = c.ask("get-nb-zolvix\n");
            for (unsigned i = 1; i < requests; i++)
                if (c.ask("get-nb-zolvix\n") != expected)
                    fail("unexpected reply under callgrind");
            c.close();
            server.child.interrupt_and_wait(60000);
            std::ifstream in(out);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
                    total = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    ::unlink(out.c_str());
    ::rmdir(dir_template);
    return total;
}

std::vector<std::string> server_costs(const Settings &s)
{
    std::vector<std::string> notes;
    char text[256];

    const unsigned few = s.smoke ? 10 : 1000;
    const unsigned many = s.smoke ? 110 : 11000;
    const auto a = callgrind_instructions(few);
    const auto b = a ? callgrind_instructions(many) : std::nullopt;
    if (a && b && *b > *a) {
        std::snprintf(text, sizeof text,
                      "6: instructions the server executes per text request \"get-nb-zolvix\" "
                      "(callgrind, %u against %u requests): %.0f",
                      many, few, static_cast<double>(*b - *a) / (many - few));
        notes.push_back(text);
    } else {
        notes.push_back("6: instructions per request not measured (valgrind did not run)");
    }

    // Memory: the server with no client, with the clients connected, and
    // after each of them made one request.
    const size_t clients = s.smoke ? 10 : kMaxIdleClients;
    bench::Server server;
    if (!server.start())
        fail("cannot start the server");
    Client counter;
    connect_or_fail(counter, server.port);
    const long before = bench::resident_kib(server.child.pid());
    std::vector<Client> idle = connect_idle(server.port, clients);
    wait_client_count(counter, clients + 1);
    const long connected = bench::resident_kib(server.child.pid());
    for (Client &c : idle)
        if (c.ask("get-nb-zolvix\n").empty())
            fail("no reply");
    const long asked = bench::resident_kib(server.child.pid());
    std::snprintf(text, sizeof text,
                  "6: server resident memory %ld KiB; per connected client %.1f KiB idle, "
                  "%.1f KiB after one request (%zu clients)",
                  before, static_cast<double>(connected - before) / clients,
                  static_cast<double>(asked - before) / clients, clients);
    notes.push_back(text);
    return notes;
}

// ---------------------------------------------------------------------------
// Row 7: clients that must not wait for each other

constexpr auto kPollPeriod = std::chrono::milliseconds(10);
constexpr const char *kExtraSerials[] = {"BENCHPROBE-1123456789ABC", "BENCHPROBE-2123456789ABC",
                                         "BENCHPROBE-3123456789ABC"};

// A client that asks `request` every 10 ms (at once when the previous reply
// took longer) and times each reply, until told to stop or until `limit`.
class Poller {
 public:
    Poller(Client &c, std::string request) : c_(c), request_(std::move(request)) {}

    // Polls for `duration`; the samples.
    std::vector<double> run_for(std::chrono::milliseconds duration)
    {
        std::atomic<bool> stop{false};
        return run(stop, Clock::now() + duration);
    }
    // Polls until `stop` is set (checked before each request) or `limit`.
    std::vector<double> run(const std::atomic<bool> &stop, Clock::time_point limit)
    {
        std::vector<double> samples;
        auto next = Clock::now();
        while (!stop && Clock::now() < limit) {
            const auto t0 = Clock::now();
            const std::string reply = c_.ask(request_);
            samples.push_back(bench::seconds_since(t0));
            if (reply.rfind("1", 0) != 0)
                fail("unexpected reply to " + request_ + ": " + reply);
            next += kPollPeriod;
            const auto now = Clock::now();
            if (next > now)
                std::this_thread::sleep_for(next - now);
            else
                next = now;
        }
        return samples;
    }

 private:
    Client &c_;
    std::string request_;
};

void append(std::vector<double> &to, const std::vector<double> &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

std::string read_request(const Association &a, size_t bytes)
{
    char line[128];
    std::snprintf(line, sizeof line, "zolvix-tcp-read-mem %" PRIu32 " %" PRIx32 " 4 %zx 0\n",
                  a.cookie, kMemoryBase, bytes / 4);
    return line;
}

// One memory read of `bytes` in one request; its duration in seconds.
double timed_read(Client &c, const Association &a, size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    const auto t0 = Clock::now();
    if (c.ask(read_request(a, bytes)) != "1 0 " + std::to_string(bytes) + "\n" ||
        !c.read_exact(data.data(), data.size()))
        fail("zolvix-tcp-read-mem failed");
    return bench::seconds_since(t0);
}

// Runs `load`, which makes probe exchanges on `probe`, in a thread while
// `poller` polls; the samples taken while the load ran. The poll starts once
// the load's first exchange reached the probe (at most 10 s after).
std::vector<double> poll_during(Poller &poller, emu::Probe &probe,
                                const std::function<void()> &load)
{
    probe.clear_log();
    std::atomic<bool> done{false};
    std::thread t([&] {
        load();
        done = true;
    });
    const auto started_by = Clock::now() + std::chrono::seconds(10);
    while (!done && probe.log().empty() && Clock::now() < started_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<double> samples = poller.run(done, Clock::now() + std::chrono::minutes(10));
    t.join();
    return samples;
}

// "median <= 1.50x: met" and the like, for a ratio of the table.
std::string verdict(const char *what, double ratio, double goal)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s %.2f <= %.2f: %s", what, ratio, goal,
                  ratio <= goal ? "met" : "missed");
    return text;
}

Row load_row(const std::string &id, const std::string &what, const std::vector<double> &loaded,
             const std::vector<double> &alone)
{
    Row r;
    r.id = id;
    r.what = what;
    r.base_name = "the same client alone";
    r.server = bench::summarize(loaded);
    r.base = bench::summarize(alone);
    return r;
}

void concurrency_rows(const Settings &s, emu::Bus &bus, emu::Probe &probe1, std::vector<Row> &rows,
                      std::vector<std::string> &notes)
{
    std::vector<emu::Probe *> probes = {&probe1};
    for (const char *serial : kExtraSerials)
        probes.push_back(&bus.add_probe(emu::v2_probe(serial)));
    bench::Server server;
    if (!server.start())
        fail("cannot start the server");

    const size_t stream_bytes = s.smoke ? 64 * 1024 : 1024 * 1024;
    const unsigned rounds = s.smoke ? 1 : 3;
    const auto alone_time = std::chrono::milliseconds(s.smoke ? 300 : 3000);

    Client a, b, c;
    connect_or_fail(a, server.port);
    connect_or_fail(b, server.port);
    connect_or_fail(c, server.port);
    const Association on1 = open_probe(a);
    const Association on2 = open_probe(b, 1);

    // 7a: B polls probe 2 while A reads from probe 1 in one request.
    {
        Poller poller(b, "zolvix-usb-get-status " + std::to_string(on2.cookie) + "\n");
        std::vector<double> alone, loaded;
        for (unsigned r = 0; r < rounds; r++) {
            append(alone, poller.run_for(alone_time));
            append(loaded, poll_during(poller, probe1, [&] { timed_read(a, on1, stream_bytes); }));
        }
        Row row = load_row("7a",
                           "status request on probe 2 while probe 1 streams " +
                               std::to_string(stream_bytes / 1024) + " KiB in one request",
                           loaded, alone);
        row.goal_note =
            verdict("median", ratio_median(row), 1.5) + "; " + verdict("p99", ratio_p99(row), 3.0);
        rows.push_back(row);
    }

    // 7b: requests that need no probe while probe 1 is busy, then stalled.
    {
        Poller poller(c, "get-nb-zolvix\n");
        // The busy request lasts about 30 s (2 s in a smoke run) at the rate
        // a short read shows now, if that is at most 4 MiB.
        const double rate = 64 * 1024 / timed_read(a, on1, 64 * 1024);
        const double busy_s = s.smoke ? 2.0 : 30.0;
        size_t busy_bytes = static_cast<size_t>(rate * busy_s) / 4 * 4;
        // At most 4 MiB: a run with a 16 MiB read lost its connections.
        busy_bytes = std::clamp<size_t>(busy_bytes, 4096, 4u << 20);
        std::vector<double> alone = poller.run_for(alone_time);
        double busy_took = 0;
        const std::vector<double> busy =
            poll_during(poller, probe1, [&] { busy_took = timed_read(a, on1, busy_bytes); });
        append(alone, poller.run_for(alone_time));
        Row row = load_row("7b",
                           "\"get-nb-zolvix\" while probe 1 is busy with one " +
                               std::to_string(busy_bytes / 1024) + " KiB read",
                           busy, alone);
        row.goal_note = verdict("median", ratio_median(row), 1.5);
        rows.push_back(row);
        char note[160];
        std::snprintf(note, sizeof note, "7b: the busy read took %.1f s", busy_took);
        notes.push_back(note);

        // A stalled probe: no reply comes, the server's read waits out its
        // USB timeout.
        const unsigned stalls = s.smoke ? 1 : 3;
        std::vector<double> stalled, alone2;
        double stall_took = 0;
        for (unsigned i = 0; i < stalls; i++) {
            append(alone2, poller.run_for(alone_time));
            probe1.inject_stall(emu::cmd(CMD_DEBUG, DEBUG_READMEM_32BIT));
            append(stalled, poll_during(poller, probe1, [&] {
                       const auto t0 = Clock::now();
                       const std::string reply = a.ask(read_request(on1, 64));
                       std::vector<uint8_t> data(64);
                       if (reply.rfind("1 ", 0) != 0 || !a.read_exact(data.data(), data.size()))
                           fail("the stalled read got no reply: " + reply);
                       stall_took += bench::seconds_since(t0);
                   }));
            probe1.clear_faults();
        }
        Row row2 = load_row("7b", "\"get-nb-zolvix\" while probe 1 is stalled (no reply)", stalled,
                            alone2);
        row2.goal_note = verdict("median", ratio_median(row2), 1.5);
        rows.push_back(row2);
        std::snprintf(note, sizeof note, "7b: a stalled read took %.1f s", stall_took / stalls);
        notes.push_back(note);
    }

    // 7c: B polls probe 1 while A streams from it.
    {
        Client b1;
        connect_or_fail(b1, server.port);
        const Association b_on1 = open_probe(b1);
        Poller poller(b1, "zolvix-usb-get-status " + std::to_string(b_on1.cookie) + "\n");
        // The time of one of A's exchanges: a stream alone over its reads.
        probe1.clear_log();
        const double stream_alone = timed_read(a, on1, stream_bytes);
        const size_t exchanges = probe1.log_of(emu::cmd(CMD_DEBUG, DEBUG_READMEM_32BIT)).size();
        probe1.clear_log();
        const double exchange = stream_alone / static_cast<double>(std::max<size_t>(exchanges, 1));
        std::vector<double> alone, loaded;
        for (unsigned r = 0; r < rounds; r++) {
            append(alone, poller.run_for(alone_time));
            append(loaded, poll_during(poller, probe1, [&] { timed_read(a, on1, stream_bytes); }));
            probe1.clear_log();
        }
        Row row = load_row("7c",
                           "status request on probe 1 while probe 1 streams " +
                               std::to_string(stream_bytes / 1024) + " KiB to another client",
                           loaded, alone);
        const double bound = row.base.p99 + 2 * exchange;
        char text[160];
        std::snprintf(text, sizeof text, "p99 <= alone + 2 exchanges (%.3f ms): %s", bound * 1e3,
                      row.server.p99 <= bound ? "met" : "missed");
        row.goal_note = text;
        rows.push_back(row);
        std::snprintf(text, sizeof text,
                      "7c: one exchange of the stream took %.3f ms (%zu exchanges)", exchange * 1e3,
                      exchanges);
        notes.push_back(text);
    }

    // 7d: four readers of four probes that answer 1 ms late, against one.
    {
        for (emu::Probe *p : probes)
            p->set_latency_ms(1);
        const size_t bytes = s.smoke ? 16 * 1024 : 256 * 1024;
        std::vector<Client> readers(probes.size());
        std::vector<Association> on;
        for (size_t i = 0; i < readers.size(); i++) {
            connect_or_fail(readers[i], server.port);
            on.push_back(open_probe(readers[i], static_cast<unsigned>(i)));
        }
        std::vector<double> alone, together;
        for (unsigned r = 0; r < rounds; r++) {
            alone.push_back(timed_read(readers[0], on[0], bytes));
            const auto t0 = Clock::now();
            std::vector<std::thread> threads;
            for (size_t i = 0; i < readers.size(); i++)
                threads.emplace_back([&, i] { timed_read(readers[i], on[i], bytes); });
            for (std::thread &t : threads)
                t.join();
            // The time per reader's share: total throughput in the table.
            together.push_back(bench::seconds_since(t0) / static_cast<double>(readers.size()));
        }
        for (emu::Probe *p : probes)
            p->set_latency_ms(0);
        Row row;
        row.id = "7d";
        row.what = "4 readers of 4 probes (1 ms per exchange), " + std::to_string(bytes / 1024) +
                   " KiB each, total";
        row.base_name = "one reader alone";
        row.kind = Kind::Throughput;
        row.bytes = bytes;
        row.server = bench::summarize(together);
        row.base = bench::summarize(alone);
        row.goal = 3.5;
        row.has_goal = true;
        rows.push_back(row);
    }

    // 7e: other clients while one holds a memory write without its data.
    {
        Poller nb(c, "get-nb-zolvix\n");
        Poller status(b, "zolvix-usb-get-status " + std::to_string(on2.cookie) + "\n");
        const auto hold = std::chrono::milliseconds(s.smoke ? 500 : 5000);
        const size_t words = 16;
        char line[128];
        std::snprintf(line, sizeof line, "zolvix-tcp-write-mem %" PRIu32 " %" PRIx32 " 4 %zx 0\n",
                      on1.cookie, kMemoryBase, words);
        const std::vector<uint8_t> data = pattern(4 * words);
        // Sends the write's line, polls until the data goes out `hold`
        // later (from another thread, so that a server that waits for the
        // data cannot stall the poll for good), then takes the write's reply.
        auto held_write = [&](Poller &poller) {
            if (!a.send(line))
                fail("cannot send the write request");
            std::atomic<bool> sent{false};
            std::thread writer([&] {
                std::this_thread::sleep_for(hold);
                if (!a.send(data.data(), data.size()))
                    fail("cannot send the held write's data");
                sent = true;
            });
            std::vector<double> samples = poller.run(sent, Clock::now() + std::chrono::minutes(1));
            writer.join();
            const std::string reply = a.read_line();
            if (reply != "1 0\n")
                fail("the held write failed: " + reply);
            return samples;
        };
        // Each poller against itself alone: their requests differ in time by
        // an order of magnitude, so one distribution of both would have its
        // median set by how many samples each gave.
        std::vector<double> nb_alone, nb_loaded, status_alone, status_loaded;
        for (unsigned r = 0; r < rounds; r++) {
            append(nb_alone, nb.run_for(alone_time));
            append(nb_loaded, held_write(nb));
            append(status_alone, status.run_for(alone_time));
            append(status_loaded, held_write(status));
        }
        Row row = load_row("7e", "\"get-nb-zolvix\" while a client holds back a write's data",
                           nb_loaded, nb_alone);
        row.goal_note = verdict("median", ratio_median(row), 1.5);
        rows.push_back(row);
        Row row2 =
            load_row("7e", "status request on probe 2 while a client holds back a write's data",
                     status_loaded, status_alone);
        row2.goal_note = verdict("median", ratio_median(row2), 1.5);
        rows.push_back(row2);
    }

    // The added probes stay plugged: row 5 finds its probe at the last
    // position of the bus.
}

// ---------------------------------------------------------------------------

void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = 4096;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Settings parse(int argc, char **argv)
{
    Settings s;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--smoke")
            s.smoke = true;
        else if (a == "--table" && i + 1 < argc)
            s.table_path = argv[++i];
        else if (a == "--rows" && i + 1 < argc)
            s.rows = argv[++i];
        else
            fail("usage: zolvix-bench [--smoke] [--table FILE] [--rows 123456789]");
    }
    return s;
}

void progress(const char *what)
{
    std::fprintf(stderr, "zolvix-bench: %s\n", what);
}

}  // namespace

int main(int argc, char **argv)
{
    emu::ensure_preload(argc, argv);
    const Settings s = parse(argc, argv);
    raise_descriptor_limit();

    // The floor server is forked before the emulated bus starts its threads.
    bench::FloorServer floor;
    if (!floor.start("1 1\n"))
        fail("cannot start the loopback floor server");

    emu::Bus bus;
    emu::Probe &probe = bus.add_probe(emu::v2_probe(kSerial));

    std::vector<Row> rows;
    if (s.runs('1') || s.runs('2') || s.runs('3')) {
        bench::Server server;
        if (!server.start())
            fail("cannot start the server");
        if (s.runs('1')) {
            progress("row 1");
            rows.push_back(text_round_trip(s, server.port, floor.port()));
        }
        Client c;
        connect_or_fail(c, server.port);
        const Association a = open_probe(c);
        bench::DirectProbe direct;
        if (!direct.open(probe))
            fail("cannot open the emulated probe directly");
        if (s.runs('2')) {
            progress("row 2");
            rows.push_back(forwarded_read(s, c, a, probe, direct));
        }
        if (s.runs('3')) {
            progress("row 3");
            std::vector<size_t> sizes = {64 * 1024};
            if (!s.smoke)
                sizes.push_back(1024 * 1024);
            for (size_t bytes : sizes) {
                rows.push_back(memory_read(s, c, a, probe, direct, bytes));
                rows.push_back(memory_write(s, c, a, probe, direct, bytes));
            }
        }
    }
    if (s.runs('4')) {
        bench::Server server;
        if (!server.start())
            fail("cannot start the server");
        progress("row 4");
        std::vector<size_t> counts = {10};
        if (!s.smoke)
            counts.insert(counts.end(), {100, kMaxIdleClients});
        for (size_t n : counts)
            rows.push_back(idle_clients(s, server.port, n));
    }
    std::vector<std::string> notes;
    if (s.runs('7')) {
        progress("row 7");
        concurrency_rows(s, bus, probe, rows, notes);
    }
    if (s.runs('6')) {
        progress("row 6");
        const std::vector<std::string> costs = server_costs(s);
        notes.insert(notes.end(), costs.begin(), costs.end());
    }
    if (s.runs('8')) {
        bench::Server server;
        if (!server.start())
            fail("cannot start the server");
        progress("row 8");
        const std::vector<std::string> rtt = bench::rtt_notes(s.smoke, server.port, probe);
        notes.insert(notes.end(), rtt.begin(), rtt.end());
    }
    if (s.runs('9')) {
        progress("row 9");
        const std::vector<std::string> flash =
            bench::flash_notes(s.smoke, bus, ZOLVIX_BENCH_FLASH_FIRMWARE);
        notes.insert(notes.end(), flash.begin(), flash.end());
    }
    // Last: qemu runs only for this row, and stays for the rest of the run.
    if (s.runs('5')) {
        progress("row 5");
        gdb_bridge_rows(s, bus, rows, notes);
    }

    const std::string text = table(rows, notes);
    std::fputs(text.c_str(), stdout);
    if (!s.table_path.empty()) {
        std::ofstream out(s.table_path);
        out << text;
        if (!out)
            fail("cannot write " + s.table_path);
    }
    return 0;
}

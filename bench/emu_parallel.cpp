// zolvix-emu-parallel: how the emulated bus answers one probe's exchanges
// while other probes are open or busy, measured in process through the real
// libusb (no server involved).
//
// Cases, each timed over the same number of exchanges (a 64-byte 32-bit
// memory read: a 16-byte command block out, 64 bytes in):
//   alone         one reader on probe 1, no other device open
//   second open   the same reader while probe 2 is open and claimed, idle
//   two readers   a reader on probe 1 and another on probe 2, each in its
//                 own thread (exchanges per second of each)
// With --latency MS every probe answers each command MS milliseconds late.
//
// Usage: zolvix-emu-parallel [--exchanges N] [--latency MS]
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu_probe.h"
#include "hw/probe_commands.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kTimeoutMs = 5000;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "zolvix-emu-parallel: %s\n", what.c_str());
    std::exit(1);
}

libusb_device_handle *open_probe(libusb_context *ctx, const emu::Probe &probe)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_device_address(list[i]) == probe.devnum() &&
            libusb_open(list[i], &handle) != 0)
            fail("cannot open " + probe.devnode());
    }
    libusb_free_device_list(list, 1);
    if (handle == nullptr)
        fail("no device at " + probe.devnode());
    if (libusb_claim_interface(handle, 0) != 0)
        fail("cannot claim " + probe.devnode());
    return handle;
}

// Makes `count` 64-byte reads on one probe; exchanges per second.
double read_rate(libusb_device_handle *handle, uint8_t out_ep, unsigned count)
{
    uint8_t block[emu::kCommandSize] = {CMD_DEBUG, DEBUG_READMEM_32BIT, 0x00, 0x00, 0x00, 0x20, 64,
                                        0};
    uint8_t reply[64];
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < count; ++i) {
        int done = 0;
        if (libusb_bulk_transfer(handle, out_ep, block, sizeof block, &done, kTimeoutMs) != 0 ||
            libusb_bulk_transfer(handle, 0x81, reply, sizeof reply, &done, kTimeoutMs) != 0 ||
            done != sizeof reply)
            fail("exchange failed");
    }
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    emu::ensure_preload(argc, argv);
    unsigned exchanges = 500;
    unsigned latency_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--exchanges") == 0)
            exchanges = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--latency") == 0)
            latency_ms = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else
            fail("usage: zolvix-emu-parallel [--exchanges N] [--latency MS]");
    }
    emu::Bus bus;
    emu::Probe &p1 = bus.add_probe();
    emu::Probe &p2 = bus.add_probe();
    p1.set_latency_ms(latency_ms);
    p2.set_latency_ms(latency_ms);
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        fail("libusb_init failed");

    libusb_device_handle *h1 = open_probe(ctx, p1);
    const double alone = read_rate(h1, p1.out_endpoint(), exchanges);
    libusb_device_handle *h2 = open_probe(ctx, p2);
    const double second_open = read_rate(h1, p1.out_endpoint(), exchanges);
    double rate2 = 0;
    std::thread other([&] { rate2 = read_rate(h2, p2.out_endpoint(), exchanges); });
    const double rate1 = read_rate(h1, p1.out_endpoint(), exchanges);
    other.join();

    std::printf("exchanges per second (%u exchanges of 64 bytes, latency %u ms)\n", exchanges,
                latency_ms);
    std::printf("  probe 1 alone:              %8.1f\n", alone);
    std::printf("  probe 1, probe 2 open idle: %8.1f  (%.2f of alone)\n", second_open,
                second_open / alone);
    std::printf("  two readers, one each:      %8.1f + %.1f = %.1f  (%.2f of alone)\n", rate1,
                rate2, rate1 + rate2, (rate1 + rate2) / alone);
    libusb_close(h2);
    libusb_close(h1);
    libusb_exit(ctx);
    return 0;
}

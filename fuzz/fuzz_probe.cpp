// Fuzz target: arbitrary bytes on a connection that first opened an
// emulated probe (cookie id 256), so that forwarded commands (binary
// command 5) and the target, memory, register and trace commands reach the
// probe command layer and the USB layer through the real libusb. The probe
// is a V2 probe; position 1 is a V3 probe.
#include <cstdio>
#include <string>

#include "emu_probe.h"
#include "fuzz_support.h"
#include "time_support.h"

void zolvix_usleep(uint64_t) {}

namespace {

emu::Bus *bus = nullptr;

// Memory reads are bounded so that one input stays a few milliseconds of
// USB traffic (the sizes themselves are fuzzed without a probe).
constexpr unsigned kMaxRead = 65536;

bool read_too_large(const std::string &text)
{
    unsigned size = 0;
    unsigned count = 0;
    if (std::sscanf(text.c_str(), "zolvix-tcp-read-mem %*s %*s %x %x", &size, &count) != 2)
        return false;
    return static_cast<unsigned long long>(size) * count > kMaxRead;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    emu::ensure_preload(*argc, *argv);
    bus = new emu::Bus();
    bus->add_probe(emu::v2_probe("FUZZPROBE000000000000001"));
    bus->add_probe(emu::v3_probe("FUZZPROBE000000000000002"));
    // A command the model does not know gets a status reply instead of no
    // reply, so that the host does not wait for its transfer time-out.
    for (emu::Probe *p : bus->probes())
        p->set_reply_hook([](const auto &, std::vector<uint8_t> &reply) {
            if (reply.empty())
                reply.assign(2, emu::kStatusOk);
        });
    fuzz::init_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || fuzz::may_end_process(data, size))
        return -1;
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (read_too_large(text))
        return -1;
    for (emu::Probe *p : bus->probes())
        p->clear_log();
    fuzz::reset_cookie_ids();
    fuzz::Bytes open(12, 0);
    open[0] = 3;
    const uint32_t id = fuzz::probe_id_at(0);
    for (int i = 0; i < 4; i++)
        open[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    const fuzz::Bytes replies = fuzz::run_connection({open, fuzz::Bytes(data, data + size)});
    fuzz::check_server_state();
    // The open is answered first with its 8 bytes (it may fail: an earlier
    // forwarded command can leave the probe in any state).
    if (replies.size() < 8)
        __builtin_trap();
    return 0;
}

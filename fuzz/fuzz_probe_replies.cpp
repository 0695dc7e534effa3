// Fuzz target: a misbehaving probe. The connection opens an emulated probe
// and sends a few requests that reach it (chosen by the input); every reply
// the probe gives is then rewritten from the rest of the input: another
// status byte, other bytes, a shorter or longer reply. The probe command
// layer must turn whatever comes back into a well-framed reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <mutex>
#include <string_view>

#include "emu_probe.h"
#include "hw/probe_commands.h"
#include "fuzz_support.h"
#include "time_support.h"

void zolvix_usleep(uint64_t) {}

namespace {

using fuzz::Bytes;

emu::Bus *bus = nullptr;
std::mutex provider_lock;
FuzzedDataProvider *provider = nullptr;

// Requests that reach the probe; cookie id 256 is the connection's own.
constexpr std::array<std::string_view, 27> kProbeRequests = {
    "zolvix-tcp-version 256\n",
    "zolvix-tcp-check-voltage 256\n",
    "zolvix-usb-current-mode 256\n",
    "zolvix-usb-mode-enter 256 2\n",
    "zolvix-usb-mode-leave 256 2\n",
    "zolvix-exit-mode 256\n",
    "zolvix-usb-init-mode 256 0 1\n",
    "zolvix-usb-init-mode 256 1 2\n",
    "zolvix-usb-idcode 256 0\n",
    "zolvix-usb-get-status 256\n",
    "zolvix-usb-state 256\n",
    "zolvix-usb-reset 256\n",
    "zolvix-tcp-assert-srst 256 0\n",
    "zolvix-usb-set-swdclk 256 2\n",
    "zolvix-tcp-speed 256 fa0 0\n",
    "zolvix-tcp-speed 256 3e8 1\n",
    "zolvix-tcp-read-debug-reg 256 e000edf0 0\n",
    "zolvix-tcp-write-debug-reg 256 e000edf0 a05f0003 0\n",
    "zolvix-tcp-read-regs 256 0\n",
    "zolvix-tcp-read-reg 256 f 0\n",
    "zolvix-tcp-write-reg 256 1 12345678 5\n",
    "zolvix-usb-get-rw-status 256\n",
    "zolvix-tcp-read-mem 256 20000000 4 410 0\n",
    "zolvix-tcp-read-mem 256 20000003 1 43 0\n",
    "zolvix-tcp-init-core 256 0\n",
    "zolvix-tcp-close-core 256 0\n",
    "zolvix-config-trace 256 1 2 1 1e8480\n",
};

// Rewrites one reply from the input; the reply is kept once the input is
// used up. It is never made empty: a probe that does not answer costs a
// transfer time-out, which the fault tests cover.
void rewrite_reply(std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> lock(provider_lock);
    if (provider == nullptr || provider->remaining_bytes() == 0)
        return;
    switch (provider->ConsumeIntegralInRange(0, 4)) {
    case 0:
        return;
    case 1:
        if (!reply.empty())
            reply[0] = provider->ConsumeIntegral<uint8_t>();
        return;
    case 2:
        if (reply.size() > 1)
            reply.resize(provider->ConsumeIntegralInRange<size_t>(1, reply.size() - 1));
        return;
    case 3: {
        Bytes extra = provider->ConsumeBytes<uint8_t>(provider->ConsumeIntegralInRange(1, 64));
        reply.insert(reply.end(), extra.begin(), extra.end());
        return;
    }
    default: {
        Bytes bytes = provider->ConsumeBytes<uint8_t>(provider->ConsumeIntegralInRange(1, 128));
        if (!bytes.empty())
            reply = std::move(bytes);
        return;
    }
    }
}

Bytes forward_read(uint8_t family, uint8_t sub, uint32_t size)
{
    Bytes b(32, 0);
    b[0] = 5;
    b[4] = 0;
    b[5] = 1;  // cookie id 256
    b[8] = family;
    b[9] = sub;
    b[24] = 1;
    b[28] = static_cast<uint8_t>(size);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    emu::ensure_preload(*argc, *argv);
    bus = new emu::Bus();
    bus->add_probe(emu::v2_probe("FUZZPROBE000000000000001"));
    bus->add_probe(emu::v3_probe("FUZZPROBE000000000000002"));
    for (emu::Probe *p : bus->probes())
        p->set_reply_hook([](const auto &, std::vector<uint8_t> &reply) {
            if (reply.empty())
                reply.assign(2, emu::kStatusOk);
            rewrite_reply(reply);
        });
    fuzz::init_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const unsigned position = in.ConsumeBool() ? 1 : 0;
    std::vector<Bytes> requests;
    Bytes open(12, 0);
    open[0] = 3;
    const uint32_t id = fuzz::probe_id_at(position);
    for (int i = 0; i < 4; i++)
        open[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    requests.push_back(open);
    const unsigned count = in.ConsumeIntegralInRange(1, 4);
    for (unsigned i = 0; i < count; i++) {
        const unsigned pick = in.ConsumeIntegralInRange<unsigned>(0, kProbeRequests.size() + 1);
        if (pick < kProbeRequests.size())
            requests.push_back(fuzz::to_bytes(kProbeRequests[pick]));
        else if (pick == kProbeRequests.size())
            requests.push_back(forward_read(CMD_GET_VERSION, 0x80, 6));
        else
            requests.push_back(forward_read(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS, 2));
    }

    for (emu::Probe *p : bus->probes())
        p->clear_log();
    fuzz::reset_cookie_ids();
    {
        std::lock_guard<std::mutex> lock(provider_lock);
        provider = &in;
    }
    std::vector<fuzz::Request> sends;
    for (const Bytes &r : requests)
        sends.push_back({{r}, r});
    const Bytes replies = fuzz::run_requests(sends);
    {
        std::lock_guard<std::mutex> lock(provider_lock);
        provider = nullptr;
    }
    fuzz::check_server_state();
    size_t offset = 0;
    for (const Bytes &request : requests)
        if (!fuzz::take_reply(request, replies, offset))
            __builtin_trap();
    if (offset != replies.size())
        __builtin_trap();
    return 0;
}

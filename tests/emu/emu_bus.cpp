// umockdev glue of the emulated bus: the testbed, the sysfs devices, and the
// usbdevfs ioctl handler that carries URBs to and from the firmware model.
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "emu_firmware.h"
#include "emu_probe.h"

namespace emu {

namespace {

// IN endpoint of command replies. It does not depend on the pid, unlike the OUT and trace
// endpoints.
constexpr uint8_t kReplyEndpoint = 0x81;
constexpr uint16_t kMaxPacket = 64;
constexpr uint8_t kBusNumber = 1;
// String index of the serial number: device_descriptor() announces it and handle_control() answers
// it, so both must use this constant.
constexpr uint8_t kSerialIndex = 3;
constexpr int kHighSpeedMbps = 480;
using Clock = std::chrono::steady_clock;

// How long a client's repeated empty reap is held before its "nothing done"
// answer: libusb polls the (regular-file) device node in a tight loop while
// a transfer is pending. The hold never blocks the handler thread, and ends
// early when any URB on the bus completes (see BusImpl::timer_loop). A reap is
// "repeated" when the client's previous reap on that device was empty too
// and nothing happened on the whole bus in between (no URB submitted or
// completed): a libusb loop that has work on any device sweeps every open
// device once at full speed, and only a loop that waits is held.
constexpr auto kEmptyReapHold = std::chrono::microseconds(1000);

// Chooses between two endpoint layouts: OUT 0x01 and trace 0x82 for these two pids, OUT 0x02 and
// trace 0x83 for any other, foreign devices included.
bool uses_low_endpoints(uint16_t pid)
{
    return pid == kPid374B || pid == kPid374E;
}

// Appends in USB's little-endian order: 0x0200 becomes the bytes 00 02.
void push_u16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> device_descriptor(const ProbeConfig &c)
{
    // The leading 18 is the descriptor's own length and must match what is appended: 2 + 2 + 4 + 2
    // + 2 + 2 + 4 bytes.
    std::vector<uint8_t> d = {18, 0x01};
    push_u16(d, 0x0200);                       // bcdUSB
    d.insert(d.end(), {0, 0, 0, kMaxPacket});  // class, subclass, protocol, ep0
    push_u16(d, c.vid);
    push_u16(d, c.pid);
    push_u16(d, 0x0100);                         // bcdDevice
    d.insert(d.end(), {1, 2, kSerialIndex, 1});  // strings, configurations
    return d;
}

// Builds the configuration together with its interface and endpoints as one block, the way a
// GET_DESCRIPTOR request returns it. The endpoints must match ProbeImpl::out_endpoint() and
// trace_endpoint(), or handle_submit() refuses the transfers a client derives from them.
std::vector<uint8_t> config_descriptor(const ProbeConfig &c)
{
    const uint8_t out_ep = uses_low_endpoints(c.pid) ? 0x01 : 0x02;
    const uint8_t trace_ep = uses_low_endpoints(c.pid) ? 0x82 : 0x83;
    // Bytes 2 and 3 are the total length, left at 0 until the size is known. The configuration
    // value is 1, the one value handle_set_configuration() accepts.
    std::vector<uint8_t> d = {9, 0x02, 0, 0, 1, 1, 0, 0x80, 50};
    // One vendor-specific interface, number 0, with three endpoints; handle_claim() knows no other
    // interface.
    const uint8_t iface[] = {9, 0x04, 0, 0, 3, 0xFF, 0xFF, 0x00, 0};
    d.insert(d.end(), std::begin(iface), std::end(iface));
    for (uint8_t ep : {kReplyEndpoint, out_ep, trace_ep}) {
        d.insert(d.end(), {7, 0x05, ep, 0x02});
        push_u16(d, kMaxPacket);
        d.push_back(0);
    }
    // Total length of the whole block, low byte first: 9 + 9 + 3 * 7 = 39, so 27 00 in hex.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

std::vector<uint8_t> string_descriptor(const std::string &text)
{
    return serial_descriptor_other(text);
}

// Two lowercase digits per byte, high nibble first, as the "H:" line of the device record in
// BusImpl::plug() needs.
std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// Set-up failures of the testbed leave nothing to test: report and stop.
[[noreturn]] void fatal(const std::string &what)
{
    std::fprintf(stderr, "emulated bus: %s\n", what.c_str());
    std::abort();
}

// Gives 8 letters and 16 zero-padded digits, 24 characters in all: index 1 yields
// EMUPROBE0000000000000001.
std::string default_serial_text(int index)
{
    char text[32];
    std::snprintf(text, sizeof text, "EMUPROBE%016d", index);
    return text;
}

// One submitted URB, with the client-side memory umockdev resolved for it.
struct Urb {
    // Copies of a Urb share these references without counting them. A Urb moves between the queues
    // by plain copy, so exactly one copy may end in release() and the others must simply be
    // dropped.
    UMockdevIoctlClient *client = nullptr;  // reference held
    UMockdevIoctlData *urb = nullptr;       // reference held
    UMockdevIoctlData *buffer = nullptr;    // reference held, null if empty
    uint8_t endpoint = 0;

    usbdevfs_urb *fields() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
    // Tolerates null members, so a Urb without a buffer can be released too, and a second call on
    // the same copy does nothing.
    void release()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
        if (client)
            g_object_unref(client);
        buffer = nullptr;
        urb = nullptr;
        client = nullptr;
    }
};

}  // namespace

struct HandlerContext;

struct ProbeImpl {
    ProbeImpl(BusImpl *b, int idx, const ProbeConfig &c)
        : bus(b), index(idx), config(c), fw(c), latency(c.latency_ms)
    {}
    // URBs that were never reaped still hold references on their client and data; the queues' own
    // destructors would not drop them.
    ~ProbeImpl()
    {
        for (Urb &u : pending)
            u.release();
        for (Urb &u : done)
            u.release();
    }

    // Not owned; the bus owns its probes and clears them in Bus::~Bus() before it goes away
    // itself.
    BusImpl *bus;
    const int index;        // order of addition on the bus, from 1
    ProbeConfig config;     // with the serial descriptor filled in
    mutable std::mutex mu;  // guards everything below
    Firmware fw;
    uint8_t devnum = 0;
    std::string devnode;
    std::string syspath;
    std::deque<Urb> pending;  // IN URBs waiting for data
    // Kept across unplug and replug, so that a client of the old device node can still collect
    // what was completed.
    std::deque<Urb> done;     // completed URBs waiting to be reaped
    // Per client: 1 + the bus's activity count at its last reap if that reap
    // was empty, 0 if it was not.
    std::map<UMockdevIoctlClient *, uint64_t> empty_reap_at;
    // Modelled latency: a reply is handed out no sooner than this long after
    // its command block arrived.
    std::chrono::milliseconds latency;
    // Moved only by a command that arrives with a latency above zero. The default, the clock's
    // epoch, lets replies go out at once.
    Clock::time_point reply_due{};
    // Claimed interface bits per client. A claim holds a reference on its
    // client, so that the client's connection state can still be asked once
    // the device was closed.
    struct Claim {
        // Also the map key: the reference keeps the address from being reused by another client
        // while the claim exists.
        UMockdevIoctlClient *client;
        unsigned bits = 0;
        explicit Claim(UMockdevIoctlClient *c)
            : client(static_cast<UMockdevIoctlClient *>(g_object_ref(c)))
        {}
        // A copy would drop the reference twice, so claims are built in place in the map.
        Claim(const Claim &) = delete;
        Claim &operator=(const Claim &) = delete;
        ~Claim() { g_object_unref(client); }
    };
    std::map<UMockdevIoctlClient *, Claim> claims;

    uint8_t out_endpoint() const { return uses_low_endpoints(config.pid) ? 0x01 : 0x02; }
    uint8_t trace_endpoint() const { return uses_low_endpoints(config.pid) ? 0x82 : 0x83; }
    // Tells a current device node from a stale one: after a replug the probe is plugged again, but
    // a context of the old node still carries the old number and keeps failing with ENODEV. Needs
    // mu.
    bool live(uint8_t dn) const { return fw.state().plugged && dn == devnum; }

    // Moves a URB to the reapable ones; wakes the empty reaps held on the bus.
    void complete_urb(Urb u, int status, int actual);

    // Takes an OUT transfer; a command block starts the reply's latency.
    void out_transfer(uint8_t endpoint, const uint8_t *data, size_t length);

    // Hands waiting reply and trace bytes to pending IN URBs, in order.
    void serve_pending()
    {
        // Needs mu. A URB that cannot be served is skipped, not waited for, so a reply held back
        // by latency does not block a trace URB queued behind it. URBs of the same endpoint are
        // served in the order they were submitted.
        for (auto it = pending.begin(); it != pending.end();) {
            const size_t cap = static_cast<size_t>(it->fields()->buffer_length);
            size_t n = 0;
            // The due time is checked again here because this runs after OUT transfers and trace
            // pushes too, not just when a reply timer fires.
            if (it->endpoint == kReplyEndpoint && fw.reply_available() > 0 &&
                Clock::now() >= reply_due)
                n = fw.take_reply(it->buffer->data, cap);
            else if (it->endpoint == trace_endpoint() && fw.trace_available() > 0)
                n = fw.take_trace(it->buffer->data, cap);
            else {
                ++it;
                continue;
            }
            // complete_urb() copies the entry into `done` and leaves `pending` alone, so the
            // iterator is still valid for the erase. The references move with the copy; releasing
            // the erased entry would drop them twice.
            complete_urb(*it, 0, static_cast<int>(n));
            it = pending.erase(it);
        }
    }

    // A claim lasts while the device stays open: a client whose connection
    // has ended (its device closed, released or not) holds nothing.
    void update_claimed()
    {
        // Needs mu. Several clients may hold claims at once; the device counts as claimed while at
        // least one connected client holds interface 0.
        bool any = false;
        for (auto it = claims.begin(); it != claims.end();) {
            if (!umockdev_ioctl_client_get_connected(it->first)) {
                it = claims.erase(it);
                continue;
            }
            any = any || (it->second.bits & 1u) != 0;
            ++it;
        }
        fw.state().claimed = any;
    }
};

// What one attached device node answers for: a probe under one device
// number (a replugged probe gets a new node and a new context).
struct HandlerContext {
    // Raw pointer that stays valid because probes are cleared after the contexts, at the end of
    // Bus::~Bus().
    ProbeImpl *probe = nullptr;
    uint8_t devnum = 0;
    std::string devnode;
    UMockdevIoctlBase *base = nullptr;
};

// Answers that wait for a moment rather than for a request: held empty
// reaps and replies kept back by a probe's latency. umockdev runs every
// device's handler on one worker thread, so nothing may wait there; this
// thread of the bus keeps the times instead and answers when they come.
// Lock order: a probe's mu, then timer_mu; the timer thread takes a probe's
// mu only without holding timer_mu.
struct HeldReap {
    UMockdevIoctlClient *client;  // reference held
    // Contexts are kept until the bus is destroyed, after the timer thread has stopped, so this
    // pointer outlives the hold even if the probe is unplugged meanwhile.
    HandlerContext *ctx;
    Clock::time_point due;
};

// Shared state behind Bus. Ioctls reach a probe through its HandlerContext; whatever cannot be
// answered yet is left here with a due time, and the timer thread comes back to the probe for it.
// Completions on any probe pass through here as well, since they cut every hold short.
struct BusImpl {
    UMockdevTestbed *testbed = nullptr;
    std::vector<std::unique_ptr<Probe>> probes;
    // Grows with each plug and is not trimmed on unplug: clients that still have an old node open
    // go on sending requests to its context.
    std::vector<std::unique_ptr<HandlerContext>> handlers;
    // Counts up and is never reused, so each plug, replugs included, takes a fresh number.
    int next_devnum = 2;
    std::mutex mu;  // guards the containers above (test thread only, but cheap)

    std::mutex timer_mu;  // guards the members below
    std::condition_variable timer_cv;
    std::vector<HeldReap> held;
    // Entries are never cancelled. One that a later command has overtaken fires harmlessly:
    // serve_pending() finds the reply not due yet, and the later command has its own entry.
    std::vector<std::pair<Clock::time_point, ProbeImpl *>> reply_timers;
    bool completed = false;             // a URB completed: answer the held reaps now
    // Atomic because it is changed under the locks of different probes, so no single mutex covers
    // it.
    std::atomic<uint64_t> activity{0};  // URBs submitted or completed on the bus
    bool stopping = false;
    // Must stay the last member: the constructor starts the thread at once, and timer_loop() uses
    // the members above, which have to be initialised by then.
    std::thread timer;

    BusImpl() : timer([this] { timer_loop(); }) {}
    // Does nothing more when Bus::~Bus() has already stopped the thread, but a joinable
    // std::thread must never be destroyed.
    ~BusImpl() { stop_timer(); }

    void plug(ProbeImpl &p);
    void timer_loop();
    void stop_timer();

    void note_completion()
    {
        std::lock_guard<std::mutex> lock(timer_mu);
        // With nothing held, the flag must stay clear: left set, it would end the next hold at
        // once instead of after its full time.
        if (held.empty())
            return;
        completed = true;
        timer_cv.notify_one();
    }
    // Called with the probe's mu held, which follows the lock order. The ioctl stays unanswered,
    // so the extra reference keeps the client alive until the timer thread completes it.
    void hold_reap(UMockdevIoctlClient *client, HandlerContext *ctx)
    {
        std::lock_guard<std::mutex> lock(timer_mu);
        held.push_back({static_cast<UMockdevIoctlClient *>(g_object_ref(client)), ctx,
                        Clock::now() + kEmptyReapHold});
        timer_cv.notify_one();
    }
    void schedule_reply(ProbeImpl *p, Clock::time_point due)
    {
        std::lock_guard<std::mutex> lock(timer_mu);
        reply_timers.emplace_back(due, p);
        timer_cv.notify_one();
    }
    // Forgets a client's held reaps (its connection ended).
    void drop_held(UMockdevIoctlClient *client)
    {
        std::lock_guard<std::mutex> lock(timer_mu);
        for (auto it = held.begin(); it != held.end();) {
            if (it->client == client) {
                g_object_unref(it->client);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Needs mu. Takes over the references of `u`; the caller drops its own copy without releasing it.
// Status is 0 or a negative errno, as the kernel reports it in a reaped URB.
void ProbeImpl::complete_urb(Urb u, int status, int actual)
{
    u.fields()->status = status;
    u.fields()->actual_length = actual;
    done.push_back(u);
    // The new count makes the next empty reap of every client answer at once, as its remembered
    // value no longer matches.
    ++bus->activity;
    bus->note_completion();
}

void ProbeImpl::out_transfer(uint8_t endpoint, const uint8_t *data, size_t length)
{
    // The log's length shows whether the firmware took this transfer as a new command. A transfer
    // that adds no entry, such as data belonging to an earlier command, leaves the due time where
    // it was.
    const size_t exchanges = fw.log().size();
    fw.out_transfer(endpoint, data, length);
    if (latency.count() > 0 && fw.log().size() != exchanges) {
        reply_due = Clock::now() + latency;
        // Without this timer nothing would look at the waiting IN URB again once the latency has
        // passed. With zero latency the caller's serve_pending() delivers the reply directly.
        bus->schedule_reply(this, reply_due);
    }
}

namespace {

// Ends the ioctl, with 0 and no error or with -1 and an errno. Every request must get here exactly
// once, either from its handler or later from the timer thread.
void complete(UMockdevIoctlClient *client, long result, int err)
{
    umockdev_ioctl_client_complete(client, result, err);
}

// Follows the pointer given as the ioctl's argument to `len` bytes of client memory. Returns null
// when that fails, which callers turn into EFAULT; otherwise the caller owns the reference and
// must unref it.
UMockdevIoctlData *resolve_arg(UMockdevIoctlClient *client, size_t len)
{
    GError *error = nullptr;
    UMockdevIoctlData *d =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, &error);
    if (error)
        g_error_free(error);
    return d;
}

// Answers a control transfer (setup packet in the first 8 bytes).
void handle_control(ProbeImpl &p, Urb u)
{
    // Runs under the probe's lock and answers from the configuration alone, without the firmware.
    // Anything but a standard GET_DESCRIPTOR to the device, and any unknown descriptor, ends in
    // -EPIPE, which is how usbdevfs reports a stall.
    usbdevfs_urb *f = u.fields();
    if (f->buffer_length < 8 || u.buffer == nullptr) {
        p.complete_urb(u, -EPIPE, 0);
        return;
    }
    const uint8_t *setup = u.buffer->data;
    const uint8_t request_type = setup[0];
    const uint8_t request = setup[1];
    // The 16-bit setup fields are little-endian. For a descriptor request the high byte is the
    // type and the low byte the index: 0x0303 asks for string 3, the serial number.
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    std::vector<uint8_t> answer;
    bool ok = false;
    if (request_type == 0x80 && request == 0x06) {
        const uint8_t type = static_cast<uint8_t>(value >> 8);
        const uint8_t index = static_cast<uint8_t>(value);
        ok = true;
        if (type == 0x01) {
            answer = device_descriptor(p.config);
        } else if (type == 0x02 && index == 0) {
            answer = config_descriptor(p.config);
        } else if (type == 0x03 && index == 0) {
            // String 0 is the list of supported languages, here just 0x0409, US English.
            answer = {4, 0x03, 0x09, 0x04};
        } else if (type == 0x03 && index == 1) {
            answer = string_descriptor("Emulated");
        } else if (type == 0x03 && index == 2) {
            // A configuration with serial_stall set falls through to the stall below, so the
            // device enumerates but its serial cannot be read.
            answer = string_descriptor("Emulated probe");
        } else if (type == 0x03 && index == kSerialIndex && !p.config.serial_stall) {
            answer = p.config.serial_descriptor;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        p.complete_urb(u, -EPIPE, 0);
        return;
    }
    // Cut to the shortest of the answer, the requested length and the room behind the setup
    // packet. A request for 8 bytes of the 18-byte device descriptor gets the first 8, as a real
    // device would do.
    const size_t n =
        std::min<size_t>({answer.size(), length, static_cast<size_t>(f->buffer_length - 8)});
    std::memcpy(u.buffer->data + 8, answer.data(), n);
    // The actual length counts the data stage alone, without the 8 setup bytes.
    p.complete_urb(u, 0, static_cast<int>(n));
}

void handle_submit(HandlerContext &ctx, UMockdevIoctlClient *client)
{
    // The ioctl's own result says only whether the URB was accepted. The outcome of the transfer
    // is stored in the URB and reaches the client when it reaps it.
    ProbeImpl &p = *ctx.probe;
    GError *error = nullptr;
    UMockdevIoctlData *urb_data = resolve_arg(client, sizeof(usbdevfs_urb));
    if (urb_data == nullptr) {
        complete(client, -1, EFAULT);
        return;
    }
    auto *f = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
    Urb u;
    u.urb = urb_data;
    u.endpoint = f->endpoint;
    // Checked before the length is converted to an unsigned size, where a negative value would
    // turn into a huge one.
    if (f->buffer_length < 0) {
        g_object_unref(urb_data);
        complete(client, -1, EINVAL);
        return;
    }
    // An empty transfer has no memory to resolve, so its buffer stays null; the code below must
    // not dereference it.
    if (f->buffer_length > 0) {
        u.buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(f->buffer_length), &error);
        if (error)
            g_error_free(error);
        if (u.buffer == nullptr) {
            g_object_unref(urb_data);
            complete(client, -1, EFAULT);
            return;
        }
    }
    u.client = static_cast<UMockdevIoctlClient *>(g_object_ref(client));

    // Counted before the probe is locked, and even for a URB that is refused below: a client that
    // keeps submitting is not in a waiting loop, so its next empty reap is not held.
    ++p.bus->activity;
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.live(ctx.devnum)) {
        u.release();
        complete(client, -1, ENODEV);
        return;
    }
    const bool in = (u.endpoint & 0x80) != 0;
    // The direction bit is masked off because control transfers use endpoint 0 in both directions.
    if (f->type == USBDEVFS_URB_TYPE_CONTROL && (u.endpoint & 0x7F) == 0) {
        handle_control(p, u);
    } else if (f->type != USBDEVFS_URB_TYPE_BULK ||
               !(u.endpoint == kReplyEndpoint || u.endpoint == p.out_endpoint() ||
                 u.endpoint == p.trace_endpoint())) {
        // Refused URBs never enter a queue, so their references are dropped here.
        u.release();
        complete(client, -1, ENOENT);
        return;
    } else if (!in) {
        // The OUT URB is completed before the reply is served, so a client that queued its IN URB
        // beforehand still reaps the two in the order OUT, then IN.
        p.out_transfer(u.endpoint, u.buffer ? u.buffer->data : nullptr,
                       static_cast<size_t>(f->buffer_length));
        p.complete_urb(u, 0, f->buffer_length);
        p.serve_pending();
    } else if (f->buffer_length == 0) {
        // Completed at once because it has no buffer: serve_pending() writes through `buffer` and
        // must never meet a null one.
        p.complete_urb(u, 0, 0);
    } else {
        p.pending.push_back(u);
        // The data may already be waiting, in which case the URB is completed within its own
        // submission.
        p.serve_pending();
    }
    complete(client, 0, 0);
}

// Answers a reap: the client's first completed URB, or "nothing done". A
// repeated empty reap is held (when `may_hold`) and answered later by the
// bus's timer thread.
void answer_reap(HandlerContext &ctx, UMockdevIoctlClient *client, bool may_hold)
{
    ProbeImpl &p = *ctx.probe;
    std::lock_guard<std::mutex> lock(p.mu);
    // Completed URBs come before the check for a live device, so a client can collect the aborted
    // ones after an unplug. URBs of other clients on the same node are passed over.
    for (auto it = p.done.begin(); it != p.done.end(); ++it) {
        if (it->client != client)
            continue;
        Urb u = *it;
        p.done.erase(it);
        // 0 never equals activity + 1, so the next empty reap counts as a first one and is
        // answered at once.
        p.empty_reap_at[client] = 0;
        UMockdevIoctlData *slot = resolve_arg(client, sizeof(void *));
        if (slot == nullptr) {
            u.release();
            complete(client, -1, EFAULT);
            return;
        }
        // The reap's argument points to a pointer, which receives the URB's address; that is how
        // the client recognises the transfer.
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        complete(client, 0, 0);
        g_object_unref(slot);
        u.release();
        return;
    }
    const bool live = p.live(ctx.devnum);
    // With 5 events so far, a first empty reap stores 6 and gets EAGAIN; a second one finds 6
    // again and is held. A submission in between makes `now` 7, and the answer is immediate. The 1
    // added keeps a bus without activity apart from the stored 0.
    const uint64_t now = p.bus->activity + 1;
    uint64_t &empty_at = p.empty_reap_at[client];
    // An unplugged device is not held for: its client gets ENODEV without delay. The timer thread
    // passes false for `may_hold`, otherwise it would put the reap straight back on hold.
    if (may_hold && empty_at == now && live) {
        p.bus->hold_reap(client, &ctx);
        return;
    }
    empty_at = now;
    complete(client, -1, live ? EAGAIN : ENODEV);
}

void handle_reap(HandlerContext &ctx, UMockdevIoctlClient *client)
{
    answer_reap(ctx, client, true);
}

void handle_discard(HandlerContext &ctx, UMockdevIoctlClient *client)
{
    ProbeImpl &p = *ctx.probe;
    // The argument is itself the URB's address in the client, so it is compared as a number and
    // not followed.
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    gulong addr = 0;
    std::memcpy(&addr, arg->data, std::min(sizeof addr, static_cast<size_t>(arg->data_len)));
    std::lock_guard<std::mutex> lock(p.mu);
    for (auto it = p.pending.begin(); it != p.pending.end(); ++it) {
        // The client is compared as well, since two processes may use the same address for
        // different URBs.
        if (it->client == client && it->urb->client_addr == addr) {
            // Discarding only completes the URB: the client still has to reap it and finds -ENOENT
            // as its status. An URB that has already completed is no longer in `pending` and
            // yields EINVAL.
            p.complete_urb(*it, -ENOENT, 0);
            p.pending.erase(it);
            complete(client, 0, 0);
            return;
        }
    }
    complete(client, -1, EINVAL);
}

// Reads the unsigned int argument of an ioctl; false when unreadable.
bool uint_arg(UMockdevIoctlClient *client, unsigned *value)
{
    UMockdevIoctlData *d = resolve_arg(client, sizeof(unsigned));
    if (d == nullptr)
        return false;
    std::memcpy(value, d->data, sizeof(unsigned));
    g_object_unref(d);
    return true;
}

// The requests on a live device below are answered under the probe's lock,
// which `lock` holds.

void handle_get_capabilities(UMockdevIoctlClient *client)
{
    UMockdevIoctlData *d = resolve_arg(client, sizeof(uint32_t));
    if (d == nullptr) {
        complete(client, -1, EFAULT);
        return;
    }
    // REAP_AFTER_DISCONNECT is kept by answer_reap(), which hands out completed URBs even when the
    // device is gone.
    const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                          USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                          USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(d->data, &caps, sizeof caps);
    complete(client, 0, 0);
    g_object_unref(d);
}

// Releases `lock` before it changes the device's attribute in the testbed.
void handle_set_configuration(ProbeImpl &p, UMockdevIoctlClient *client,
                              std::unique_lock<std::mutex> &lock)
{
    unsigned value = 0;
    if (!uint_arg(client, &value)) {
        complete(client, -1, EFAULT);
        return;
    }
    // The configuration descriptor offers value 1 and nothing else, so unconfiguring with 0 is
    // refused too.
    if (value != 1) {
        complete(client, -1, EINVAL);
        return;
    }
    p.fw.state().configuration = static_cast<uint8_t>(value);
    // Copied under the lock because a replug gives the probe a new path.
    const std::string syspath = p.syspath;
    UMockdevTestbed *tb = p.bus->testbed;
    // The caller's unique_lock notices that it no longer owns the mutex and does not unlock again.
    // Nothing guarded by mu may be touched from here on.
    lock.unlock();
    umockdev_testbed_set_attribute_int(tb, syspath.c_str(), "bConfigurationValue",
                                       static_cast<int>(value));
    complete(client, 0, 0);
}

void handle_claim(ProbeImpl &p, UMockdevIoctlClient *client, bool claim)
{
    unsigned iface = 0;
    if (!uint_arg(client, &iface)) {
        complete(client, -1, EFAULT);
        return;
    }
    if (iface != 0) {
        complete(client, -1, ENOENT);
        return;
    }
    if (claim) {
        // The claim is constructed only if this client has none yet, so claiming twice takes a
        // single reference and needs a single release.
        p.claims.try_emplace(client, client).first->second.bits |= 1u;
    } else if (auto it = p.claims.find(client); it != p.claims.end()) {
        // The entry stays with its bit cleared until the client disconnects. Releasing an
        // interface that was not claimed succeeds without effect.
        it->second.bits &= ~1u;
    }
    p.update_claimed();
    complete(client, 0, 0);
}

// Entry point for every ioctl on an emulated node, run on umockdev's worker thread. It returns
// TRUE throughout, as unknown requests are answered here as well, with ENOTTY.
gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data)
{
    auto &ctx = *static_cast<HandlerContext *>(user_data);
    ProbeImpl &p = *ctx.probe;
    const gulong request = umockdev_ioctl_client_get_request(client);
    // The URB requests come first because they lock the probe themselves, and std::mutex must not
    // be locked twice by one thread. Reaping and discarding also have to work on a device that is
    // already gone, so they skip the check below.
    switch (request) {
    case USBDEVFS_SUBMITURB:
        handle_submit(ctx, client);
        return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        handle_reap(ctx, client);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        handle_discard(ctx, client);
        return TRUE;
    default:
        break;
    }

    std::unique_lock<std::mutex> lock(p.mu);
    if (!p.live(ctx.devnum)) {
        complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        handle_get_capabilities(client);
        break;
    case USBDEVFS_SETCONFIGURATION:
        handle_set_configuration(p, client, lock);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        handle_claim(p, client, request == USBDEVFS_CLAIMINTERFACE);
        break;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
        // Accepted without touching the firmware model: a reset does not clear its state or drop
        // queued URBs.
        complete(client, 0, 0);
        break;
    case USBDEVFS_GETDRIVER:
        // Tells the client that no kernel driver is bound to the interface, so there is none to
        // detach.
        complete(client, -1, ENODATA);
        break;
    default:
        complete(client, -1, ENOTTY);
        break;
    }
    return TRUE;
}

void on_client_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data)
{
    // Removes every trace of the client. The maps and queues are keyed by its address, which a
    // later client could be given once the references are gone.
    ProbeImpl &p = *static_cast<HandlerContext *>(user_data)->probe;
    std::lock_guard<std::mutex> lock(p.mu);
    for (auto *q : {&p.pending, &p.done}) {
        for (auto it = q->begin(); it != q->end();) {
            if (it->client == client) {
                it->release();
                it = q->erase(it);
            } else {
                ++it;
            }
        }
    }
    p.empty_reap_at.erase(client);
    p.bus->drop_held(client);
    p.claims.erase(client);
    p.update_claimed();
}

}  // namespace

void BusImpl::timer_loop()
{
    // One round collects what is due under timer_mu and answers it with the lock released. The
    // loop recomputes the earliest due time each round, so spurious wake-ups and notifications
    // sent while it was busy do no harm.
    std::unique_lock<std::mutex> lock(timer_mu);
    while (!stopping) {
        Clock::time_point next = Clock::time_point::max();
        for (const HeldReap &h : held)
            next = std::min(next, h.due);
        for (const auto &r : reply_timers)
            next = std::min(next, r.first);
        // A completion signalled while the lock was released must not be slept over, as its
        // notification found nobody waiting.
        if (!completed) {
            if (next == Clock::time_point::max())
                timer_cv.wait(lock);
            else
                timer_cv.wait_until(lock, next);
            if (stopping)
                break;
        }
        const Clock::time_point now = Clock::now();
        const bool all = completed;
        // Cleared while still locked, so a completion arriving during the answers below sets it
        // again for the next round.
        completed = false;
        std::vector<HeldReap> reaps;
        for (auto it = held.begin(); it != held.end();) {
            if (all || it->due <= now) {
                reaps.push_back(*it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<ProbeImpl *> replies;
        for (auto it = reply_timers.begin(); it != reply_timers.end();) {
            if (it->first <= now) {
                replies.push_back(it->second);
                it = reply_timers.erase(it);
            } else {
                ++it;
            }
        }
        // Both steps below lock a probe's mu. Taking it with timer_mu held would reverse the lock
        // order and could deadlock with a handler in complete_urb().
        lock.unlock();
        // Replies go first: a reply that completes a URB now is found by a reap of the same round,
        // which would otherwise be answered with "nothing done".
        for (ProbeImpl *p : replies) {
            std::lock_guard<std::mutex> probe_lock(p->mu);
            p->serve_pending();
        }
        for (HeldReap &h : reaps) {
            answer_reap(*h.ctx, h.client, false);
            // Drops the reference taken in hold_reap(), after the last use of the client.
            g_object_unref(h.client);
        }
        lock.lock();
    }
}

// May be called more than once. Must run before any probe or context is destroyed, since the
// thread uses both through raw pointers.
void BusImpl::stop_timer()
{
    {
        std::lock_guard<std::mutex> lock(timer_mu);
        stopping = true;
        timer_cv.notify_one();
    }
    if (timer.joinable())
        timer.join();
    // The thread is gone, so the lists need no lock. Reaps still held lose their reference and are
    // left unanswered.
    for (HeldReap &h : held)
        g_object_unref(h.client);
    held.clear();
    reply_timers.clear();
}

void BusImpl::plug(ProbeImpl &p)
{
    std::lock_guard<std::mutex> bus_lock(mu);
    // USB addresses have 7 bits. Counting from 2, a bus allows 126 plugs in its lifetime, replugs
    // included.
    if (next_devnum > 127)
        fatal("no free device number on the bus");
    const int devnum = next_devnum++;
    char devnode[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
    // libusb lists the devices in the reverse of their sysfs names' sorted
    // order; ports counting down from 253, all of three digits, make that
    // list follow the order in which the devices were plugged.
    char devpath[128];
    // Number 2 becomes port 1-253 and the last one, 127, becomes 1-128, so the names keep three
    // digits over the whole range.
    std::snprintf(devpath, sizeof devpath, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d",
                  kBusNumber, kBusNumber, 255 - devnum);

    auto ctx = std::make_unique<HandlerContext>();
    ctx->probe = &p;
    ctx->devnum = static_cast<uint8_t>(devnum);
    ctx->devnode = devnode;
    ctx->base = umockdev_ioctl_base_new();
    // The signals get the raw context pointer. It stays valid when the unique_ptr moves into
    // `handlers` below and when that vector grows.
    g_signal_connect(ctx->base, "handle-ioctl", G_CALLBACK(on_ioctl), ctx.get());
    g_signal_connect(ctx->base, "client-vanished", G_CALLBACK(on_client_vanished), ctx.get());
    GError *error = nullptr;
    // The handler is attached and the probe marked as plugged before the device is added, so that
    // whoever finds the device can already talk to it.
    if (!umockdev_testbed_attach_ioctl(testbed, devnode, ctx->base, &error)) {
        std::string msg = error ? error->message : "attach_ioctl failed";
        if (error)
            g_error_free(error);
        fatal(msg);
    }

    {
        // The firmware starts afresh while `done` is left alone for clients of an earlier node.
        // `pending` is already empty, as unplug() completed its URBs.
        std::lock_guard<std::mutex> lock(p.mu);
        p.devnum = static_cast<uint8_t>(devnum);
        p.devnode = devnode;
        p.syspath = std::string("/sys") + devpath;
        p.fw.power_up();
        p.fw.state().plugged = true;
        p.empty_reap_at.clear();
        p.claims.clear();
    }
    handlers.push_back(std::move(ctx));

    // The sysfs file holds the device descriptor followed by the configuration, 18 + 39 = 57
    // bytes, which makes 114 hex digits.
    std::vector<uint8_t> descriptors = device_descriptor(p.config);
    const std::vector<uint8_t> cfg = config_descriptor(p.config);
    descriptors.insert(descriptors.end(), cfg.begin(), cfg.end());
    char head[512];
    std::snprintf(head, sizeof head,
                  "P: %s\n"
                  "N: bus/usb/%03d/%03d\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DEVNAME=%s\n"
                  "E: BUSNUM=%03d\n"
                  "E: DEVNUM=%03d\n"
                  "A: busnum=%d\n"
                  "A: devnum=%d\n"
                  "A: speed=%d\n"
                  "A: bConfigurationValue=1\n",
                  devpath, kBusNumber, devnum, devnode, kBusNumber, devnum, kBusNumber, devnum,
                  kHighSpeedMbps);
    const std::string record = std::string(head) + "H: descriptors=" + hex(descriptors) + "\n";
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        std::string msg = error ? error->message : "add_from_string failed";
        if (error)
            g_error_free(error);
        fatal(msg);
    }
}

// ---- Bus ----

Bus::Bus() : impl_(std::make_unique<BusImpl>())
{
    impl_->testbed = umockdev_testbed_new();
}

Bus::~Bus()
{
    // The order matters: first the thread, which uses contexts and probes, then the nodes and the
    // testbed, then the contexts and at last the probes they point to.
    impl_->stop_timer();
    for (auto &ctx : impl_->handlers) {
        GError *error = nullptr;
        umockdev_testbed_detach_ioctl(impl_->testbed, ctx->devnode.c_str(), &error);
        if (error)
            g_error_free(error);
    }
    g_object_unref(impl_->testbed);
    impl_->testbed = nullptr;
    for (auto &ctx : impl_->handlers)
        g_object_unref(ctx->base);
    impl_->handlers.clear();
    impl_->probes.clear();
}

Probe &Bus::add_probe(const ProbeConfig &config)
{
    ProbeConfig c = config;
    // Probes are never taken off the list, not even by unplug(), so the index and the serial
    // derived from it are unique on the bus.
    const int index = static_cast<int>(impl_->probes.size()) + 1;
    if (c.serial_descriptor.empty())
        c.serial_descriptor = serial_descriptor_50(default_serial_text(index));
    auto probe =
        std::unique_ptr<Probe>(new Probe(std::make_unique<ProbeImpl>(impl_.get(), index, c)));
    // Taken before the move empties `probe`. The object itself stays put on the heap, so the
    // reference remains valid as more probes are added.
    Probe &ref = *probe;
    impl_->probes.push_back(std::move(probe));
    impl_->plug(*ref.impl_);
    return ref;
}

Probe &Bus::add_foreign_device(uint16_t vid, uint16_t pid)
{
    // Differs from a default probe in its ids alone: it has the same kind of descriptors, a
    // generated serial and a running firmware model.
    ProbeConfig c;
    c.vid = vid;
    c.pid = pid;
    return add_probe(c);
}

void Bus::unplug(Probe &probe)
{
    ProbeImpl &p = *probe.impl_;
    std::string syspath;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        // Unplugging twice is harmless and raises no second uevent.
        if (!p.fw.state().plugged)
            return;
        p.fw.state().plugged = false;
        p.fw.state().claimed = false;
        for (Urb &u : p.pending)
            p.complete_urb(u, -ESHUTDOWN, 0);
        p.pending.clear();
        syspath = p.syspath;
    }
    // The uevent is sent while the sysfs entry still exists. The probe's lock is already free at
    // this point.
    umockdev_testbed_uevent(impl_->testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, syspath.c_str());
}

void Bus::replug(Probe &probe)
{
    {
        std::lock_guard<std::mutex> lock(probe.impl_->mu);
        if (probe.impl_->fw.state().plugged)
            return;
    }
    // plug() locks the probe again, hence the inner scope above. Node, device number and sysfs
    // path change, so a caller must read them anew.
    impl_->plug(*probe.impl_);
}

std::vector<Probe *> Bus::probes() const
{
    std::vector<Probe *> out;
    for (auto &p : impl_->probes)
        out.push_back(p.get());
    return out;
}

std::string Bus::root_dir() const
{
    gchar *dir = umockdev_testbed_get_root_dir(impl_->testbed);
    std::string s = dir ? dir : "";
    g_free(dir);
    return s;
}

// ---- Probe ----

Probe::Probe(std::unique_ptr<ProbeImpl> impl) : impl_(std::move(impl)) {}
Probe::~Probe() = default;

const ProbeConfig &Probe::config() const
{
    // Returned without the lock, since the configuration is fixed at construction. Its latency is
    // just the starting value; latency_ms() gives the current one.
    return impl_->config;
}
uint8_t Probe::busnum() const
{
    return kBusNumber;
}

uint8_t Probe::devnum() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->devnum;
}

std::string Probe::devnode() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->devnode;
}

std::string Probe::sysfs_path() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->syspath;
}

std::string Probe::serial_text() const
{
    const std::vector<uint8_t> &d = impl_->config.serial_descriptor;
    // Trusts neither the length byte nor the vector alone: the shorter one counts, and an empty
    // descriptor yields an empty text.
    const size_t len = d.empty() ? 0 : std::min<size_t>(d[0], d.size());
    std::string text;
    // Skips the two header bytes and takes the low byte of each UTF-16 unit; a lone byte at the
    // end is ignored.
    for (size_t i = 2; i + 1 < len; i += 2) {
        // A 26-byte descriptor carries 12 units, read as raw bytes and printed as 24 hex digits:
        // 0x3A becomes "3A". With any other length, such as 50 bytes for 24 units, the units are
        // taken as characters.
        if (len == 26) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", d[i]);
            text += two;
        } else {
            text += static_cast<char>(d[i]);
        }
    }
    return text;
}

bool Probe::plugged() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->fw.state().plugged;
}

uint8_t Probe::out_endpoint() const
{
    return impl_->out_endpoint();
}
uint8_t Probe::trace_endpoint() const
{
    return impl_->trace_endpoint();
}

std::vector<Exchange> Probe::log() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A copy, so the caller can examine it while the worker thread goes on logging.
    return impl_->fw.log();
}

std::vector<Exchange> Probe::log_of(uint16_t command) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<Exchange> out;
    for (const Exchange &e : impl_->fw.log())
        if (e.id() == command)
            out.push_back(e);
    return out;
}

void Probe::clear_log()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.clear_log();
}

ProbeState Probe::state() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Refreshed first, because a client may have disconnected since the claims were last looked
    // at.
    impl_->update_claimed();
    return impl_->fw.state();
}

void Probe::set_mode(uint8_t mode)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.state().mode = mode;
}

void Probe::set_dhcsr(uint32_t value)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.state().dhcsr = value;
}

void Probe::set_voltage(uint32_t a0, uint32_t a1)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.set_voltage(a0, a1);
}

void Probe::set_frequencies(const std::vector<uint32_t> &khz)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.set_frequencies(khz);
}

std::vector<uint8_t> Probe::read_memory(uint32_t address, size_t length) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<uint8_t> out(length);
    // The lock is held for the whole block, so no command changes the memory halfway. The cast
    // makes addresses wrap from 0xFFFFFFFF to 0.
    for (size_t i = 0; i < length; ++i)
        out[i] = impl_->fw.read_byte(static_cast<uint32_t>(address + i));
    return out;
}

void Probe::write_memory(uint32_t address, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (size_t i = 0; i < bytes.size(); ++i)
        impl_->fw.write_byte(static_cast<uint32_t>(address + i), bytes[i]);
}

uint32_t Probe::read_memory_u32(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->fw.read_u32(address);
}

void Probe::write_memory_u32(uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.write_u32(address, value);
}

uint32_t Probe::core_register(unsigned n) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->fw.core_register(n);
}

void Probe::set_core_register(unsigned n, uint32_t value)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.set_core_register(n, value);
}

void Probe::push_trace(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.push_trace(bytes);
    // Trace data has no timer, so an IN URB already waiting for it must be served here.
    impl_->serve_pending();
}

size_t Probe::trace_pending() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->fw.trace_pending();
}

void Probe::inject(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.inject(fault);
}

void Probe::inject_busy(uint8_t status, int count, std::optional<uint16_t> only)
{
    // inject() takes the lock, so this helper and the two below must not hold it themselves.
    inject(Fault{FaultKind::Status, status, count, only});
}

void Probe::inject_short_reply(std::optional<uint16_t> only, int count)
{
    inject(Fault{FaultKind::Short, kStatusOk, count, only});
}

void Probe::inject_stall(std::optional<uint16_t> only, int count)
{
    inject(Fault{FaultKind::Stall, kStatusOk, count, only});
}

void Probe::clear_faults()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.clear_faults();
}

void Probe::set_latency_ms(unsigned ms)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Applies to commands that arrive from now on; a reply already being held back keeps its due
    // time.
    impl_->latency = std::chrono::milliseconds(ms);
}

unsigned Probe::latency_ms() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<unsigned>(impl_->latency.count());
}

void Probe::set_reply_hook(ReplyHook hook)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fw.set_reply_hook(std::move(hook));
}

// ---- process set-up ----

void ensure_preload(int, char **argv)
{
    // Short timer slack keeps each ioctl round trip through umockdev's socket
    // near its minimum; children inherit it.
    prctl(PR_SET_TIMERSLACK, 1);
    constexpr const char *kPreload = "libumockdev-preload.so.0";
    // The dynamic loader reads LD_PRELOAD only when a program starts, so setting it here takes
    // effect only through a new exec. Call this first in main(): everything done before it is done
    // again after the exec.
    const char *current = std::getenv("LD_PRELOAD");
    if (current != nullptr && std::strstr(current, "libumockdev-preload.so")) {
        // The marker has done its work. Left in place, it would make a child started without the
        // preload give up instead of re-executing.
        unsetenv("ZOLVIX_EMU_REEXEC");
        return;
    }
    // The marker without the library in LD_PRELOAD means that the new exec did not help; stopping
    // here prevents an endless loop.
    if (std::getenv("ZOLVIX_EMU_REEXEC") != nullptr) {
        std::fprintf(stderr, "%s: %s was not loaded after re-executing\n", argv[0], kPreload);
        std::exit(127);
    }
    std::string preload = kPreload;
    // Libraries the user already preloads are kept, after umockdev's: "a.so" becomes
    // "libumockdev-preload.so.0:a.so".
    if (current != nullptr && *current != '\0')
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ZOLVIX_EMU_REEXEC", "1", 1);
    // AddressSanitizer insists on coming first in the preload list.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // A choice the user has made for this option is respected; other options are kept, and ours is
    // appended after a colon.
    if (asan == nullptr || std::strstr(asan, "verify_asan_link_order") == nullptr) {
        std::string opts = asan && *asan ? std::string(asan) + ":" : std::string();
        opts += "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
    // Starts the same binary however it was invoked, with the same arguments. execv() returns only
    // on failure, so the lines below are the error path.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: cannot re-execute under %s: %s\n", argv[0], kPreload,
                 std::strerror(errno));
    std::exit(127);
}

}  // namespace emu

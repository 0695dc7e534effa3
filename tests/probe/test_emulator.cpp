// The emulated probe seen through the real libusb, in process.
#include <gtest/gtest.h>
#include <libusb.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "emu_probe.h"
#include "hw/probe_commands.h"

namespace {

constexpr unsigned kTimeoutMs = 2000;
using Bytes = std::vector<uint8_t>;

// Builds a full-length command block with zeros after the given bytes. The head must not be longer
// than emu::kCommandSize, since the copy does not check.
Bytes block(std::initializer_list<uint8_t> head)
{
    Bytes b(emu::kCommandSize, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

// Stores v with its lowest byte first: 0x20000003 at position 2 puts 03 00 00 20 into bytes 2 to
// 5. The vector must already reach to at + 3.
void put_u32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Drives an emulated probe with plain libusb calls, without the command layer in between. It keeps
// one open handle, so a test that turns to a second probe must close handle_ and set it to null
// before calling open() again, or use a handle of its own.
class EmulatorTest : public ::testing::Test {
 protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&ctx_), 0); }
    void TearDown() override
    {
        // The handle belongs to the context and has to be closed before libusb_exit.
        if (handle_)
            libusb_close(handle_);
        libusb_exit(ctx_);
    }

    // The libusb device at the probe's bus address in a fresh device list
    // (referenced; the caller unrefs), or null.
    libusb_device *find(const emu::Probe &probe)
    {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device *found = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            // Bus number and address together identify one device, also among probes with equal
            // product ids.
            if (libusb_get_bus_number(list[i]) == probe.busnum() &&
                libusb_get_device_address(list[i]) == probe.devnum())
                found = libusb_ref_device(list[i]);
        }
        // Freeing the list with 1 drops one reference from each device in it; the match survives
        // through the reference taken above.
        libusb_free_device_list(list, 1);
        return found;
    }

    // Opens the probe and claims interface 0.
    void open(const emu::Probe &probe)
    {
        libusb_device *dev = find(probe);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(libusb_open(dev, &handle_), 0);
        // The open handle holds its own reference to the device, so the one from find() can go.
        libusb_unref_device(dev);
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
        out_ep_ = probe.out_endpoint();
    }

    // Endpoint 0 stands for the open probe's command endpoint. The result is the number of bytes
    // sent, or the negative libusb error code, so one comparison with the expected size covers
    // both.
    int write(const Bytes &bytes, uint8_t ep = 0)
    {
        int done = 0;
        const int r =
            libusb_bulk_transfer(handle_, ep ? ep : out_ep_, const_cast<uint8_t *>(bytes.data()),
                                 static_cast<int>(bytes.size()), &done, kTimeoutMs);
        return r == 0 ? done : r;
    }

    // Reads up to n bytes; the libusb error code when the transfer failed.
    int read(Bytes &into, size_t n, uint8_t ep = 0x81, unsigned timeout = kTimeoutMs)
    {
        // The buffer starts at the requested size and is then cut to what arrived. libusb reports
        // a reply shorter than asked for as success, so callers have to look at the size.
        into.assign(n, 0);
        int done = 0;
        const int r =
            libusb_bulk_transfer(handle_, ep, into.data(), static_cast<int>(n), &done, timeout);
        into.resize(static_cast<size_t>(done));
        return r;
    }

    // A command and its reply of `n` bytes.
    Bytes exchange(const Bytes &cmd, size_t n)
    {
        EXPECT_EQ(write(cmd), static_cast<int>(cmd.size()));
        Bytes reply;
        EXPECT_EQ(read(reply, n), 0);
        return reply;
    }

    emu::Bus bus_;
    libusb_context *ctx_ = nullptr;
    libusb_device_handle *handle_ = nullptr;
    // Set by open(), because the OUT endpoint differs between product ids.
    uint8_t out_ep_ = 0;
};

struct IdentityCase {
    uint16_t pid;
    uint8_t out_ep;
    uint8_t trace_ep;
};

// Joins the libusb fixture with the parameter interface, so the identity test runs once for each
// product id in the list below.
class EmulatorIdentity : public EmulatorTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(EmulatorIdentity, EnumeratesWithProbeDescriptorsAndEndpointOrder)
{
    const IdentityCase c = GetParam();
    emu::Probe &probe = bus_.add_probe(emu::v2_probe("ABCDEFGHIJKL012345678901", c.pid));
    libusb_device *dev = find(probe);
    ASSERT_NE(dev, nullptr);

    libusb_device_descriptor dd{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
    EXPECT_EQ(dd.bcdUSB, 0x0200);
    EXPECT_EQ(dd.bDeviceClass, 0);
    EXPECT_EQ(dd.idVendor, emu::kVendorId);
    EXPECT_EQ(dd.idProduct, c.pid);
    // Index 0 would mean that the device has no serial string.
    EXPECT_NE(dd.iSerialNumber, 0);
    EXPECT_EQ(dd.bNumConfigurations, 1);

    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
    EXPECT_EQ(cfg->bConfigurationValue, 1);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceNumber, 0);
    EXPECT_EQ(alt.bInterfaceClass, 0xFF);
    EXPECT_EQ(alt.bInterfaceSubClass, 0xFF);
    EXPECT_EQ(alt.bInterfaceProtocol, 0);
    ASSERT_EQ(alt.bNumEndpoints, 3);
    // The order is checked as well as the addresses: the reply endpoint first, then commands, then
    // trace.
    const std::array<uint8_t, 3> expected = {0x81, c.out_ep, c.trace_ep};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(alt.endpoint[i].bEndpointAddress, expected[i]) << "endpoint " << i;
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(alt.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[i].wMaxPacketSize, 64);
    }
    libusb_free_config_descriptor(cfg);
    libusb_unref_device(dev);
}

// Two layouts occur: commands on 0x02 with trace on 0x83, and commands on 0x01 with trace on 0x82.
// Replies come on 0x81 in both.
INSTANTIATE_TEST_SUITE_P(Pids, EmulatorIdentity,
                         ::testing::Values(IdentityCase{0x3748, 0x02, 0x83},
                                           IdentityCase{0x374B, 0x01, 0x82},
                                           IdentityCase{0x374E, 0x01, 0x82},
                                           IdentityCase{0x374D, 0x02, 0x83}));

TEST_F(EmulatorTest, SerialDescriptorsAreReturnedAsConfigured)
{
    // Twelve raw bytes, one for each UTF-16 unit: with the 2-byte header the descriptor is 26
    // bytes long. Its text form writes every byte as two hex digits, so 11 and 0xAB end it as
    // "0BAB".
    const std::array<uint8_t, 12> raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xAB};
    emu::ProbeConfig c26;
    c26.serial_descriptor = emu::serial_descriptor_26(raw);
    // A 24-character serial takes 2 + 24 * 2 = 50 bytes.
    emu::ProbeConfig c50 = emu::v2_probe("SERIALTEXT0123456789ABCD");
    emu::ProbeConfig stalled = emu::v2_probe("SERIALTEXT0123456789ABCE");
    // The descriptor itself is well formed, but the request for it is stalled, which libusb
    // reports as a pipe error.
    stalled.serial_stall = true;

    struct Case {
        emu::Probe *probe;
        int length;  // expected control transfer result
    };
    // The cases hold pointers to probes while more are added, so the bus must not move the probes
    // it already has.
    const Case cases[] = {{&bus_.add_probe(c26), 26},
                          {&bus_.add_probe(c50), 50},
                          {&bus_.add_probe(stalled), LIBUSB_ERROR_PIPE}};
    EXPECT_EQ(cases[0].probe->serial_text(), "0102030405060708090A0BAB");
    EXPECT_EQ(cases[1].probe->serial_text(), "SERIALTEXT0123456789ABCD");

    for (const Case &c : cases) {
        libusb_device *dev = find(*c.probe);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor dd{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
        libusb_device_handle *h = nullptr;
        ASSERT_EQ(libusb_open(dev, &h), 0);
        std::array<uint8_t, 64> buf{};
        // A raw GET_DESCRIPTOR request (0x80, 6) for a string (type 3 in the high byte, index in
        // the low one) in US English (0x0409). It returns the descriptor's bytes unconverted, and
        // the 64 offered exceed the longest one, so the result is its true length.
        const int r = libusb_control_transfer(h, 0x80, 6, 0x0300 | dd.iSerialNumber, 0x0409,
                                              buf.data(), 64, 1000);
        EXPECT_EQ(r, c.length);
        if (r > 0) {
            const Bytes got(buf.begin(), buf.begin() + r);
            EXPECT_EQ(got, c.probe->config().serial_descriptor);
        }
        libusb_close(h);
        libusb_unref_device(dev);
    }
}

TEST_F(EmulatorTest, VersionRepliesAndLogRecordExactBytes)
{
    emu::ProbeConfig v2 = emu::v2_probe("AAAAAAAAAAAAAAAAAAAAAAAA");
    v2.fw_jtag = 25;
    // Differs from the product id the device enumerates with, so the reply shows which of the two
    // it carries.
    v2.reported_pid = 0x3749;
    emu::Probe &p2 = bus_.add_probe(v2);
    emu::Probe &p3 = bus_.add_probe(emu::v3_probe("BBBBBBBBBBBBBBBBBBBBBBBB"));

    open(p2);
    Bytes cmd = block({0xF1, 0x80});
    // Fills the key position, bytes 12 to 15, with a recognisable value that the log has to return
    // unchanged.
    put_u32(cmd, 12, 0xDEADBEEF);
    // 2 << 12 | 25 << 6 | 5 = 0x2645, big-endian; then vid and pid LE.
    EXPECT_EQ(exchange(cmd, 6), (Bytes{0x26, 0x45, 0x83, 0x04, 0x49, 0x37}));

    const std::vector<emu::Exchange> log = p2.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(Bytes(log[0].cmd.begin(), log[0].cmd.end()), cmd);
    EXPECT_EQ(log[0].endpoint, 0x02);
    EXPECT_EQ(log[0].key(), 0xDEADBEEFu);
    EXPECT_EQ(log[0].in_data.size(), 6u);
    EXPECT_TRUE(log[0].out_data.empty());
    // open() overwrites handle_, so the first probe is closed here. The null keeps TearDown from
    // closing it again should the next open fail.
    libusb_close(handle_);
    handle_ = nullptr;

    open(p3);
    // Here the version numbers have a byte each instead of being packed; vendor and product id
    // follow at bytes 8 and 10, low byte first.
    EXPECT_EQ(exchange(block({0xFB}), 12), (Bytes{3, 6, 7, 0, 0, 0, 0, 0, 0x83, 0x04, 0x4E, 0x37}));
    EXPECT_EQ(p3.log_of(emu::cmd(CMD_GET_VERSION_V3)).size(), 1u);
}

TEST_F(EmulatorTest, MemoryDataPhaseAndLastTransferStatus)
{
    emu::Probe &probe = bus_.add_probe();
    open(probe);

    // 8-bit write of 5 bytes: command, then the data phase on the OUT endpoint.
    Bytes wr = block({0xF2, 0x0D});
    // The address sits at bytes 2 to 5 and the length starts at byte 6. The odd address is allowed
    // because this is an 8-bit write.
    put_u32(wr, 2, 0x20000003);
    wr[6] = 5;
    const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(write(wr), 16);
    ASSERT_EQ(write(data), 5);
    // Reads the emulator's memory directly, so a fault in the USB read path cannot hide one in the
    // write.
    EXPECT_EQ(probe.read_memory(0x20000003, 5), data);
    // The data phase is logged with the command that announced it, not as an exchange of its own.
    EXPECT_EQ(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT)).at(0).out_data, data);
    EXPECT_EQ(exchange(block({0xF2, 0x3B}), 2), (Bytes{0x80, 0}));

    // 32-bit read across the written bytes, from an untouched neighbour on.
    Bytes rd = block({0xF2, 0x07});
    // The read covers 0x20000000 to 0x20000007. The write began at 0x20000003, so the first three
    // bytes are untouched and the five written ones fill offsets 3 to 7.
    put_u32(rd, 2, 0x20000000);
    rd[6] = 8;
    const Bytes got = exchange(rd, 8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], emu::default_memory_byte(0x20000000));
    EXPECT_EQ(Bytes(got.begin() + 3, got.end()), data);

    // 8-bit read of one byte answers two.
    Bytes rd1 = block({0xF2, 0x0C});
    put_u32(rd1, 2, 0x20000004);
    rd1[6] = 1;
    // 0x20000004 holds the second byte written, 0x22; the other byte is padding.
    EXPECT_EQ(exchange(rd1, 2), (Bytes{0x22, 0x00}));

    // Unaligned 32-bit read is refused through the last-transfer status.
    put_u32(rd, 2, 0x20000002);
    // 0x20000002 is no multiple of 4. The refused read still delivers all 8 bytes, so its length
    // tells nothing and the status has to be asked for separately.
    EXPECT_EQ(exchange(rd, 8).size(), 8u);
    EXPECT_EQ(exchange(block({0xF2, 0x3E}), 12)[0], emu::kStatusAlignmentError);
}

TEST_F(EmulatorTest, InjectedFaultsShowOnReplies)
{
    emu::Probe &probe = bus_.add_probe();
    open(probe);

    // Busy twice on the LED command only, then success; a busy reply does not
    // carry the command out.
    probe.inject_busy(emu::kStatusDpWait, 2, emu::cmd(CMD_DEBUG, DEBUG_BLINK_LED));
    // The injected fault is bound to one command id, so this command neither sees it nor uses up
    // one of its two counts.
    EXPECT_EQ(exchange(block({0xF5}), 2)[0], emu::kModeMass);  // not affected
    EXPECT_EQ(exchange(block({0xF2, 0x49}), 2), (Bytes{0x14, 0}));
    EXPECT_EQ(exchange(block({0xF2, 0x49}), 2), (Bytes{0x14, 0}));
    EXPECT_EQ(exchange(block({0xF2, 0x49}), 2), (Bytes{0x80, 0}));
    // Three commands were sent but one blink counted, which shows that the two busy ones had no
    // effect.
    EXPECT_EQ(probe.state().blinks, 1u);

    // A short reply comes one byte short.
    probe.inject_short_reply(emu::cmd(CMD_GET_TARGET_VOLTAGE));
    Bytes reply;
    ASSERT_EQ(write(block({0xF7})), 16);
    // The transfer itself succeeds; the missing byte shows in the size alone.
    EXPECT_EQ(read(reply, 8), 0);
    EXPECT_EQ(reply.size(), 7u);

    // A stalled reply never comes: the host times out, and the next command
    // gets its own reply.
    probe.inject_stall(emu::cmd(CMD_GET_CURRENT_MODE));
    ASSERT_EQ(write(block({0xF5})), 16);
    // This wait is certain to run out, so it is kept at 100 ms instead of the usual two seconds.
    EXPECT_EQ(read(reply, 2, 0x81, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(exchange(block({0xF5}), 2), (Bytes{emu::kModeMass, 0}));
}

TEST_F(EmulatorTest, ReplyHookRewritesRepliesUntilRemoved)
{
    emu::Probe &probe = bus_.add_probe();
    open(probe);

    // The hook sees the block and the model's reply, and may change both the
    // bytes and the length; the command itself is still carried out.
    std::vector<uint8_t> seen_block;
    // The hook refers to the local seen_block, while the probe belongs to the fixture and outlives
    // the test body. No command may reach the probe with this hook in place after the body ends.
    probe.set_reply_hook([&](const auto &b, std::vector<uint8_t> &reply) {
        seen_block.assign(b.begin(), b.end());
        if (b[0] == 0xF2 && b[1] == 0x49)
            reply = {0x42, 0x43, 0x44};
    });
    Bytes reply;
    ASSERT_EQ(write(block({0xF2, 0x49})), 16);
    // Asks for 8 bytes, more than the hook supplies, so that the changed length becomes visible.
    EXPECT_EQ(read(reply, 8), 0);
    EXPECT_EQ(reply, (Bytes{0x42, 0x43, 0x44}));
    EXPECT_EQ(probe.state().blinks, 1u);
    EXPECT_EQ(seen_block, block({0xF2, 0x49}));
    // The hook leaves this reply alone, so the model's own answer comes through.
    EXPECT_EQ(exchange(block({0xF5}), 2), (Bytes{emu::kModeMass, 0}));

    probe.set_reply_hook({});
    EXPECT_EQ(exchange(block({0xF2, 0x49}), 2), (Bytes{0x80, 0}));
}

TEST_F(EmulatorTest, TraceBytesArriveOnTraceEndpointWhileStarted)
{
    emu::Probe &probe = bus_.add_probe();
    open(probe);
    probe.push_trace({1, 2, 3, 4, 5});
    // With trace stopped the count reads 0 although five bytes are waiting. They are kept: after
    // the start below the same query gives 5.
    EXPECT_EQ(exchange(block({0xF2, 0x42}), 2), (Bytes{0, 0}));  // stopped

    Bytes start = block({0xF2, 0x40, 0x00, 0x04});
    // The trace rate in Hz goes to bytes 4 to 7.
    put_u32(start, 4, 2000000);
    EXPECT_EQ(exchange(start, 2)[0], emu::kStatusOk);
    EXPECT_TRUE(probe.state().trace_enabled);
    EXPECT_EQ(probe.state().trace_hz, 2000000u);
    EXPECT_EQ(exchange(block({0xF2, 0x42}), 2), (Bytes{5, 0}));

    Bytes got;
    // Trace data has its own endpoint, apart from the command replies on 0x81. Taking 3 of the 5
    // bytes leaves 2 pending.
    EXPECT_EQ(read(got, 3, probe.trace_endpoint()), 0);
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
    EXPECT_EQ(probe.trace_pending(), 2u);
}

TEST_F(EmulatorTest, UnplugFailsTransfersAndHotAddShowsInNextList)
{
    emu::Probe &probe = bus_.add_probe();
    open(probe);
    EXPECT_TRUE(probe.state().claimed);
    bus_.unplug(probe);
    EXPECT_FALSE(probe.plugged());
    // The handle stays open across the unplug, so the failure comes from the transfer and not from
    // a missing handle.
    EXPECT_EQ(write(block({0xF5})), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(find(probe), nullptr);

    // Kept before the replug, which gives the probe a new address. The find() below then has to
    // match that new address in a fresh list.
    const uint8_t old_devnum = probe.devnum();
    bus_.replug(probe);
    EXPECT_NE(probe.devnum(), old_devnum);
    emu::Probe &added = bus_.add_foreign_device(0x0483, 0x3750);
    for (emu::Probe *p : {&probe, &added}) {
        libusb_device *dev = find(*p);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor dd{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
        EXPECT_EQ(dd.idProduct, p->config().pid);
        libusb_unref_device(dev);
    }
}

}  // namespace

namespace {

// Closing the device releases its interface, as the kernel does, also when
// the handle is closed without a release (a refresh closes handles so).
TEST_F(EmulatorTest, ClosingTheDeviceWithoutAReleaseFreesItsInterface)
{
    emu::Probe &probe = bus_.add_probe();
    open(probe);
    ASSERT_TRUE(probe.state().claimed);
    libusb_close(handle_);
    handle_ = nullptr;
    // The release may reach the emulator a little after libusb_close returns, so the state is
    // polled for up to 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && probe.state().claimed; ++i)
        usleep(10000);
    EXPECT_FALSE(probe.state().claimed);
}

// A probe's latency holds back its own replies only: another probe's
// exchanges complete while the slow probe's reply is still due, and the
// slow reply comes no sooner than the latency after its command block.
TEST_F(EmulatorTest, LatencyDelaysOnlyThatProbesReplies)
{
    constexpr unsigned kLatencyMs = 1500;
    emu::Probe &slow = bus_.add_probe();
    emu::Probe &quick = bus_.add_probe();
    slow.set_latency_ms(kLatencyMs);
    // The fixture's single handle is needed for the slow probe, so the quick one is opened and
    // claimed by hand and closed at the end of the test.
    libusb_device *dev = find(quick);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle *quick_handle = nullptr;
    ASSERT_EQ(libusb_open(dev, &quick_handle), 0);
    libusb_unref_device(dev);
    ASSERT_EQ(libusb_claim_interface(quick_handle, 0), 0);
    open(slow);

    const Bytes version = block({0xF1, 0x80});
    // Taken before the command is sent, so the time measured from here cannot be shorter than the
    // probe's real delay.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(write(version), static_cast<int>(version.size()));
    uint8_t slow_reply[6] = {};
    bool slow_done = false;
    // The slow reply is awaited by an asynchronous transfer, which lets this one thread run the
    // quick probe's exchanges meanwhile. Completion is reported through user_data, since a C
    // callback cannot capture slow_done. The transfer's own timeout is 2 * 1500 + 2000 = 5000 ms.
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, handle_, 0x81, slow_reply, sizeof slow_reply,
        [](libusb_transfer *x) { *static_cast<bool *>(x->user_data) = true; }, &slow_done,
        2 * kLatencyMs + kTimeoutMs);
    ASSERT_EQ(libusb_submit_transfer(t), 0);

    for (int i = 0; i < 3; ++i) {
        Bytes cmd = version;
        int done = 0;
        // These blocking calls also handle events for the shared context, so an early slow reply
        // would run its callback here and set slow_done.
        ASSERT_EQ(libusb_bulk_transfer(quick_handle, quick.out_endpoint(), cmd.data(),
                                       static_cast<int>(cmd.size()), &done, kTimeoutMs),
                  0);
        uint8_t reply[6] = {};
        ASSERT_EQ(libusb_bulk_transfer(quick_handle, 0x81, reply, sizeof reply, &done, kTimeoutMs),
                  0);
        EXPECT_EQ(done, 6);
    }
    // Holds as long as the three quick exchanges together take less than the latency of 1500 ms.
    EXPECT_FALSE(slow_done) << "the slow probe's reply came before the other probe's exchanges";

    // 7000 ms after t0, later than the transfer's own timeout. A reply that never comes therefore
    // ends as a finished transfer with a timeout status, not as one still pending.
    const auto deadline = t0 + std::chrono::milliseconds(2 * kLatencyMs + 2 * kTimeoutMs);
    while (!slow_done && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    ASSERT_TRUE(slow_done);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t->actual_length, 6);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kLatencyMs));
    // A transfer may be freed once its callback has run, which the ASSERT on slow_done has
    // established.
    libusb_free_transfer(t);
    libusb_close(quick_handle);
}

}  // namespace

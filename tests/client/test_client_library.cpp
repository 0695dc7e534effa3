// The client library against the real server on an emulated bus (and, for
// replies the real server never sends, against a scripted stand-in).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emu_probe.h"
#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"
#include "support_cmd_client.h"
#include "support_fake_server.h"
#include "support_ports.h"
#include "support_server.h"
#include "zolvix_client.h"

namespace {

// The serials have the same length and differ in one letter, so a lookup that compared only part
// of the string would mix the probes up. The tests turn them into probe ids with e2e::probe_id_of
// instead of writing ids out.
const std::string kSerialA = "CLIENTLIBPROBE-A-0123456";
const std::string kSerialB = "CLIENTLIBPROBE-B-0123456";
constexpr uint32_t kRam = 0x20000000;

// Repeatable test bytes: the same n and seed give the same vector, and n = 0 gives an empty one.
// The generator wraps modulo 2^32, where the low bits repeat quickly, so each byte is taken from
// bits 16 to 23. With seed 0, x starts at 1, becomes 0x41C67EA6, and the first byte is 0xC6.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// Two probes on the bus, the server, and a connected library connection.
class ClientLibrary : public ::testing::Test {
 protected:
    // The order matters: the probes go on the bus before the server is built on it, and the port
    // in address() is read only once the server has started. A failed ASSERT here makes gtest skip
    // the test body, but TearDown still runs.
    void SetUp() override
    {
        probe_a = &bus.add_probe(emu::v2_probe(kSerialA));
        probe_b = &bus.add_probe(emu::v2_probe(kSerialB, emu::kPid374B));
        server = std::make_unique<e2e::TestServer>(bus);
        ASSERT_TRUE(server->start()) << server->errors();
        ASSERT_TRUE(conn.connect(address())) << conn.error_text();
    }
    // The client side closes first, then the server goes, while the bus it was built on still
    // exists.
    void TearDown() override
    {
        conn.close();
        server.reset();
    }
    zolvix::Address address() const { return {"127.0.0.1", server->port()}; }
    // Opens probe A and brings it into SWD debug mode.
    uint32_t attach()
    {
        auto cookie = conn.open(e2e::probe_id_of(kSerialA));
        EXPECT_TRUE(cookie) << conn.error_text();
        EXPECT_TRUE(conn.init_mode(cookie.value_or(0), zolvix::Transport::swd))
            << conn.error_text();
        return cookie.value_or(0);
    }

    // Declared before the server and the connection so that it is destroyed after them.
    emu::Bus bus;
    // Not owned: both pointers refer to probes held by the bus. This one is taken before the
    // second add_probe call, so it relies on earlier references staying valid when a probe is
    // added.
    emu::Probe *probe_a = nullptr;
    emu::Probe *probe_b = nullptr;
    std::unique_ptr<e2e::TestServer> server;
    zolvix::Connection conn;
};

TEST_F(ClientLibrary, ListsBothProbesByBinaryAndTextCommands)
{
    const uint32_t id_a = e2e::probe_id_of(kSerialA);
    const uint32_t id_b = e2e::probe_id_of(kSerialB);
    // Only probe B is opened, which makes the client counts below differ: 0 for A and 1 for B.
    ASSERT_TRUE(conn.open(id_b));

    auto entries = conn.list();
    ASSERT_TRUE(entries) << conn.error_text();
    ASSERT_EQ(entries->size(), 2u);
    // Positions follow the server's registry order; look the probes up by id.
    const auto entry_of = [&](uint32_t id) {
        auto it = std::find_if(entries->begin(), entries->end(),
                               [id](const zolvix::ProbeEntry &e) { return e.info.probe_id == id; });
        // A probe that is not listed gets position -1 and an empty serial, so the comparisons
        // below fail without the end iterator being dereferenced.
        return it == entries->end() ? zolvix::ProbeEntry{-1, {}, 0} : *it;
    };
    const zolvix::ProbeEntry a = entry_of(id_a);
    const zolvix::ProbeEntry b = entry_of(id_b);
    EXPECT_EQ(a.info.serial, kSerialA);
    EXPECT_EQ(a.info.product_id, emu::kPid3748);
    EXPECT_EQ(a.clients, 0u);
    EXPECT_EQ(b.info.serial, kSerialB);
    EXPECT_EQ(b.info.vendor_id, emu::kVendorId);
    EXPECT_EQ(b.info.product_id, emu::kPid374B);
    EXPECT_EQ(b.clients, 1u);
    // Two probes hold positions 0 and 1 in either order, so the sum is 1 whichever comes first.
    EXPECT_EQ(a.position + b.position, 1);

    // The text commands tell the same.
    EXPECT_EQ(conn.probe_count_text(), 2u);
    auto d = conn.descriptor(b.position);
    ASSERT_TRUE(d) << conn.error_text();
    EXPECT_EQ(d->probe_id, id_b);
    EXPECT_EQ(d->product_id, emu::kPid374B);
    EXPECT_EQ(d->serial, kSerialB);
    EXPECT_EQ(conn.probe_clients_text(id_b), 1u);
    EXPECT_EQ(conn.check_probe(a.position, id_a), true);
    EXPECT_EQ(conn.check_probe(a.position, id_b), false);
    EXPECT_EQ(conn.tcp_client_count(), 1u);

    // No probe at a position: refused, and the connection stays usable.
    EXPECT_FALSE(conn.describe(2));
    EXPECT_EQ(conn.error(), zolvix::Error::refused);
    EXPECT_FALSE(conn.descriptor(2));
    EXPECT_EQ(conn.error(), zolvix::Error::refused);
    EXPECT_EQ(conn.probe_count(), 2u);
}

TEST_F(ClientLibrary, ServerCommandsAndClientName)
{
    auto version = conn.server_version();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->api, 1u);
    auto banner = conn.server_banner();
    ASSERT_TRUE(banner);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the version number open.
    EXPECT_EQ(banner->rfind("zolvix-server v", 0), 0u) << *banner;
    EXPECT_TRUE(conn.refresh());
    EXPECT_EQ(conn.refresh_text(), 0);
    EXPECT_TRUE(conn.choose_probe(0x1234));
    EXPECT_EQ(conn.chosen_probe(), 0x1234u);
    EXPECT_TRUE(conn.choose_probe(0));
    EXPECT_TRUE(conn.register_client("library-test"));
    // A name with a space is turned down as an argument error, and the calls that follow show that
    // the connection still works.
    EXPECT_FALSE(conn.register_client("two words"));
    EXPECT_EQ(conn.error(), zolvix::Error::argument);
    // The probe blinks once it has been opened (its firmware version is
    // known then); the position comes from the list.
    ASSERT_TRUE(conn.open(e2e::probe_id_of(kSerialA)));
    auto entries = conn.list();
    ASSERT_TRUE(entries);
    const auto a = std::find_if(entries->begin(), entries->end(), [](const zolvix::ProbeEntry &e) {
        return e.info.serial == kSerialA;
    });
    ASSERT_NE(a, entries->end());
    // Checking both probes' counters shows that the listed position reached probe A and not its
    // neighbour.
    EXPECT_EQ(conn.blink_led(a->position), 0);
    EXPECT_EQ(probe_a->state().blinks, 1u);
    EXPECT_EQ(probe_b->state().blinks, 0u);

    // zolvix-exit has no reply: the call waits for the server to end.
    EXPECT_TRUE(conn.stop_server()) << conn.error_text();
    EXPECT_FALSE(conn.connected());
    auto status = server->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 0);
}

TEST_F(ClientLibrary, CloseByCookieKeepsTheModeAndCloseDeviceLeavesIt)
{
    // Another client holds probe A in debug mode.
    zolvix::Connection other;
    ASSERT_TRUE(other.connect(address()));
    auto other_cookie = other.open(e2e::probe_id_of(kSerialA));
    ASSERT_TRUE(other_cookie);
    ASSERT_TRUE(other.init_mode(*other_cookie, zolvix::Transport::swd));

    auto cookie = conn.open(e2e::probe_id_of(kSerialA));
    ASSERT_TRUE(cookie);
    // Each open hands out its own cookie, even for the same probe, so one client can close without
    // ending the other's session.
    EXPECT_NE(*cookie, *other_cookie);
    EXPECT_EQ(conn.client_count(e2e::probe_id_of(kSerialA)), 2u);
    // Closing one cookie lowers the count from 2 to 1 and leaves the probe in debug mode for the
    // other client.
    ASSERT_TRUE(conn.close_cookie(*cookie));
    EXPECT_EQ(probe_a->state().mode, emu::kModeDebug);
    EXPECT_EQ(conn.client_count(e2e::probe_id_of(kSerialA)), 1u);

    auto text_cookie = conn.open_device(e2e::probe_id_of(kSerialA));
    ASSERT_TRUE(text_cookie);
    // Unlike close_cookie, close_device takes the probe out of debug mode, although the other
    // client has not closed its cookie.
    ASSERT_TRUE(conn.close_device(*text_cookie));
    EXPECT_NE(probe_a->state().mode, emu::kModeDebug);

    EXPECT_FALSE(conn.open(0x12345678));
    EXPECT_EQ(conn.error(), zolvix::Error::refused);
    EXPECT_FALSE(conn.open_device(0x12345678));
    EXPECT_EQ(conn.error(), zolvix::Error::refused);
}

TEST_F(ClientLibrary, TargetControlReadsTheProbe)
{
    const uint32_t cookie = attach();
    EXPECT_EQ(conn.current_mode(cookie), emu::kModeDebug);
    auto v = conn.probe_version(cookie);
    ASSERT_TRUE(v) << conn.error_text();
    EXPECT_EQ(v->zolvix, 2u);
    EXPECT_EQ(v->jtag, 28u);
    EXPECT_EQ(v->vesk, 5u);
    EXPECT_EQ(v->product_id, emu::kPid3748);
    auto volts = conn.target_voltage(cookie);
    ASSERT_TRUE(volts);
    EXPECT_NEAR(*volts, 3.30, 0.01);
    EXPECT_EQ(conn.idcode(cookie), probe_a->config().core_id);
    EXPECT_EQ(conn.target_state(cookie), zolvix::TargetState::running);
    // The result can differ from the speed asked for: 1000 gives 950, while 4000 is met exactly.
    // The divisor is checked after both calls.
    EXPECT_EQ(conn.speed(cookie, 1000, true), 950u);
    EXPECT_EQ(conn.speed(cookie, 4000, false), 4000u);
    EXPECT_EQ(probe_a->state().swd_divisor, 0);
    EXPECT_TRUE(conn.init_core(cookie, 0));
    EXPECT_TRUE(conn.close_core(cookie, 0));
    EXPECT_TRUE(conn.assert_srst(cookie, 1));
    EXPECT_TRUE(conn.reset(cookie));
    // The total is still 1 after init_core, close_core and assert_srst, so only the reset call
    // counts as a reset.
    EXPECT_EQ(probe_a->state().resets, 1u);

    // Run control through DHCSR: the probe sees each write with the key.
    struct Case {
        uint32_t value;
        zolvix::TargetState state;
    };
    // The core was running above, so halting first makes both steps a real change of state.
    // C_DEBUGEN stays set in both values because C_HALT has effect only with it, and the core
    // ignores a DHCSR write that lacks the key.
    const Case steps[] = {
        {DHCSR_DBGKEY | DHCSR_C_DEBUGEN | DHCSR_C_HALT, zolvix::TargetState::halted},
        {DHCSR_DBGKEY | DHCSR_C_DEBUGEN, zolvix::TargetState::running},
    };
    for (const Case &c : steps) {
        // Without this the second step would also find the first step's write, and the size check
        // of 1 would fail.
        probe_a->clear_log();
        ASSERT_TRUE(conn.write_debug_reg(cookie, DCB_DHCSR, c.value));
        const auto writes = probe_a->log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG));
        ASSERT_EQ(writes.size(), 1u);
        // The two command bytes come first, then the address at offset 2 and the value at offset
        // 6.
        EXPECT_EQ(writes[0].u32_at(2), DCB_DHCSR);
        EXPECT_EQ(writes[0].u32_at(6), c.value);
        EXPECT_EQ(conn.target_status(cookie), c.state);
        auto dhcsr = conn.read_debug_reg(cookie, DCB_DHCSR);
        ASSERT_TRUE(dhcsr);
        // Only the halt flag is compared, because the upper half of DHCSR takes the key on a write
        // but returns status bits on a read. The value read is not the value written.
        EXPECT_EQ((*dhcsr & DHCSR_S_HALT) != 0, c.state == zolvix::TargetState::halted);
    }

    // Leaving and entering modes by name.
    ASSERT_TRUE(conn.exit_mode(cookie));
    EXPECT_NE(probe_a->state().mode, emu::kModeDebug);
    ASSERT_TRUE(conn.mode_enter(cookie, zolvix::ModeType::debug_swd));
    EXPECT_EQ(probe_a->state().mode, emu::kModeDebug);
    ASSERT_TRUE(conn.mode_leave(cookie, zolvix::ModeType::debug_swd));
    EXPECT_NE(probe_a->state().mode, emu::kModeDebug);
    // A mode the probe does not enter is a target error, and its text names the server command
    // that failed.
    EXPECT_FALSE(conn.mode_enter(cookie, zolvix::ModeType::mass));
    EXPECT_EQ(conn.error(), zolvix::Error::target);
    EXPECT_NE(conn.error_text().find("zolvix-usb-mode-enter"), std::string::npos);
}

TEST_F(ClientLibrary, RegistersWrittenAndReadBack)
{
    const uint32_t cookie = attach();
    // Besides R0 and R7 these are the stack pointer (13), the program counter (15) and xPSR (16),
    // whose value here is just the Thumb bit.
    const std::pair<unsigned, uint32_t> regs[] = {
        {0, 0x01234567}, {7, 0xDEADBEEF}, {13, 0x20001000}, {15, 0x08000123}, {16, 0x01000000},
    };
    for (auto [n, value] : regs) {
        ASSERT_TRUE(conn.write_reg(cookie, n, value)) << conn.error_text();
        EXPECT_EQ(probe_a->core_register(n), value) << "R" << n;
    }
    // Reading starts only after all the writes, so a write that disturbed another register would
    // show up. The first loop checked the emulator directly, without relying on the client's read
    // path.
    for (auto [n, value] : regs)
        EXPECT_EQ(conn.read_reg(cookie, n), value) << "R" << n;
    EXPECT_TRUE(conn.read_all_regs(cookie));
    EXPECT_TRUE(conn.rw_status(cookie));

    // A probe that keeps failing the register read: a target error, and the
    // connection goes on.
    probe_a->inject(emu::Fault{emu::FaultKind::Status, emu::kStatusCmdError, 1,
                               emu::cmd(CMD_DEBUG, DEBUG_READ_REG)});
    EXPECT_FALSE(conn.read_reg(cookie, 1));
    EXPECT_EQ(conn.error(), zolvix::Error::target);
    EXPECT_TRUE(conn.connected());
    EXPECT_EQ(conn.read_reg(cookie, 0), 0x01234567u);
}

TEST_F(ClientLibrary, OneMebibyteWrittenAndReadBackThroughManyRequests)
{
    const uint32_t cookie = attach();
    const std::vector<uint8_t> data = pattern(1 << 20, 1);
    std::vector<uint64_t> seen;
    // Both transfers share this callback. The total must be the full size on every call, while the
    // done values are collected for the checks that follow.
    const auto record = [&seen](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, uint64_t{1} << 20);
        seen.push_back(done);
    };

    ASSERT_TRUE(conn.write_memory(cookie, kRam, data, record)) << conn.error_text();
    EXPECT_EQ(probe_a->read_memory(kRam, data.size()), data);
    // More than one progress call shows that the transfer was split into several requests.
    EXPECT_GT(seen.size(), 1u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), data.size());

    // The callback appends to the same vector, so the write's values must go before the read is
    // measured.
    seen.clear();
    auto back = conn.read_memory(cookie, kRam, data.size(), record);
    ASSERT_TRUE(back) << conn.error_text();
    EXPECT_TRUE(*back == data);
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(seen.back(), data.size());
}

TEST_F(ClientLibrary, UnalignedTransfersMoveExactlyTheBytesAsked)
{
    const uint32_t cookie = attach();
    struct Case {
        uint32_t address;
        size_t length;
    };
    // The cases mix unaligned starts and ends. 0x201 + 3 ends on a word boundary at 0x204, 0x302 +
    // 7 is unaligned at both ends, 0x2000 + 6 stops in mid-word, and 4101 bytes is a long run from
    // an odd address. Length 0 must succeed and change nothing.
    const Case cases[] = {
        {kRam + 0x101, 1},    {kRam + 0x201, 3},  {kRam + 0x302, 7},
        {kRam + 0x403, 4101}, {kRam + 0x2000, 6}, {kRam + 0x3000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + "+" + std::to_string(c.length));
        // Four guard bytes on each side catch a write that spills over. For 0x302 + 7 the snapshot
        // is 15 bytes from 0x2FE, and the new data belongs at indexes 4 to 10.
        const auto before = probe_a->read_memory(c.address - 4, c.length + 8);
        const auto data = pattern(c.length, c.address);
        ASSERT_TRUE(conn.write_memory(cookie, c.address, data)) << conn.error_text();
        auto expected = before;
        std::copy(data.begin(), data.end(), expected.begin() + 4);
        EXPECT_EQ(probe_a->read_memory(c.address - 4, c.length + 8), expected);
        EXPECT_EQ(conn.read_memory(cookie, c.address, c.length), data);
    }
    // 0xFFFFFFF0 + 0x20 runs past the end of the 32-bit address space, which is reported as an
    // argument error.
    EXPECT_FALSE(conn.read_memory(cookie, 0xFFFFFFF0, 0x20));
    EXPECT_EQ(conn.error(), zolvix::Error::argument);
}

TEST_F(ClientLibrary, TraceReturnsTheBytesTheProbeProduced)
{
    const uint32_t cookie = attach();
    // An empty vector is a successful read with no data. A failed call holds no value and would
    // not compare equal to it.
    EXPECT_EQ(conn.trace_read(cookie), std::vector<uint8_t>());  // not started
    // Passing 0 yields 2000000. That is also the limit: 2000001 is refused at the end of this
    // test.
    EXPECT_EQ(conn.config_trace(cookie, true, 0), 2000000u);
    EXPECT_TRUE(probe_a->state().trace_enabled);
    EXPECT_EQ(conn.trace_read_byte(cookie), std::vector<uint8_t>());

    const std::vector<uint8_t> bytes = pattern(3000, 7);
    probe_a->push_trace(bytes);
    // The limit of 1000 must not lose the rest: the next read, without a limit, returns the
    // remaining 2000 of the 3000 bytes in order.
    auto got = conn.trace_read(cookie, 1000);
    ASSERT_TRUE(got) << conn.error_text();
    EXPECT_EQ(*got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
    got = conn.trace_read(cookie);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));

    probe_a->push_trace({0x5A, 0x6B});
    // Two bytes are waiting, but this call takes only the first.
    EXPECT_EQ(conn.trace_read_byte(cookie), std::vector<uint8_t>{0x5A});
    EXPECT_EQ(conn.config_trace(cookie, false, 0), 0u);
    EXPECT_FALSE(probe_a->state().trace_enabled);
    EXPECT_FALSE(conn.config_trace(cookie, true, 2000001));
    EXPECT_EQ(conn.error(), zolvix::Error::target);
}

TEST_F(ClientLibrary, ForwardedCommandsAndTheirFailures)
{
    const uint32_t cookie = attach();
    // F2 22 core id: 4 reply bytes.
    auto id = conn.forward(cookie, {0xF2, 0x22}, zolvix::ForwardKind::read, {}, 4);
    ASSERT_TRUE(id) << conn.error_text();
    EXPECT_EQ(zolvix::get_u32(*id, 0), probe_a->config().core_id);

    // A cookie that open did not return here fails as a target error, whereas the oversized reply
    // length below is an argument error. The connection survives both.
    EXPECT_FALSE(conn.forward(999, {0xF2, 0x22}, zolvix::ForwardKind::read, {}, 4));
    EXPECT_EQ(conn.error(), zolvix::Error::target);
    EXPECT_FALSE(conn.forward(cookie, {0xF2, 0x22}, zolvix::ForwardKind::read, {}, 40000));
    EXPECT_EQ(conn.error(), zolvix::Error::argument);
    EXPECT_TRUE(conn.connected());
}

TEST(ClientConnection, ServerNotRunningIsAConnectError)
{
    zolvix::Connection conn;
    // The refusal expected below depends on nothing listening on this port.
    const uint16_t port = test_support::free_port();
    ASSERT_FALSE(conn.connect({"127.0.0.1", port}));
    EXPECT_EQ(conn.error(), zolvix::Error::connect);
    EXPECT_EQ(conn.error_text(), "cannot connect to 127.0.0.1:" + std::to_string(port) +
                                     ": connection refused; is zolvix-server running?");
    // A call without a connection fails with an io error, which replaces the connect error stored
    // before.
    EXPECT_FALSE(conn.probe_count());
    EXPECT_EQ(conn.error(), zolvix::Error::io);
}

TEST(ClientConnection, RepliesOfTheWrongShapeAreProtocolErrors)
{
    // The call is a plain function pointer, so the lambdas below cannot capture anything. The
    // reply is a std::string so that it can carry zero bytes.
    struct Case {
        const char *name;
        std::string reply;
        bool (*call)(zolvix::Connection &);
    };
    // Each reply breaks the expected form in its own way: a missing field, a value that is not a
    // number, 400 digits with no line end, or a length of 8 where 4 bytes were asked for. The last
    // one gives its size explicitly, since a string built from the bare literal would stop at the
    // first zero byte.
    const Case cases[] = {
        {"short text", "1\n", [](zolvix::Connection &c) { return c.read_reg(256, 0).has_value(); }},
        {"letters", "1 0 xyz\n",
         [](zolvix::Connection &c) { return c.read_reg(256, 0).has_value(); }},
        {"unknown command", "0 unknown_command\n",
         [](zolvix::Connection &c) { return c.probe_count_text().has_value(); }},
        {"endless line", std::string(400, '1'),
         [](zolvix::Connection &c) { return c.probe_count_text().has_value(); }},
        {"wrong length", "1 0 8\n12345678",
         [](zolvix::Connection &c) { return c.read_memory(256, kRam, 4).has_value(); }},
        {"bytes after a reply", std::string("\x02\x00\x00\x00\x00", 5),
         [](zolvix::Connection &c) { return c.probe_count() && c.probe_count(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a new server and connection, because a protocol error closes the
        // connection, unlike the refused and target errors in the tests above.
        client_test::FakeServer fake({c.reply});
        zolvix::Connection conn;
        ASSERT_TRUE(conn.connect({"127.0.0.1", fake.port()}));
        EXPECT_FALSE(c.call(conn));
        EXPECT_EQ(conn.error(), zolvix::Error::protocol) << conn.error_text();
        EXPECT_FALSE(conn.connected());
    }
}

TEST(ClientConnection, ASilentServerIsATimeout)
{
    // With no scripted replies the connect succeeds but the request stays unanswered.
    client_test::FakeServer fake({});
    zolvix::Connection conn;
    ASSERT_TRUE(conn.connect({"127.0.0.1", fake.port()}));
    // Set after connecting, so it governs the wait for the reply. The error text must repeat the
    // same 200.
    conn.set_timeout(200);
    EXPECT_FALSE(conn.probe_count());
    EXPECT_EQ(conn.error(), zolvix::Error::timeout);
    EXPECT_NE(conn.error_text().find("no reply within 200 ms"), std::string::npos);
}

}  // namespace

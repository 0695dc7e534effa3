// Debug clock selection on both probe generations, and SWO trace.
#include <optional>
#include <string>
#include <vector>

#include "hw/probe_commands.h"
#include "support_usb_fixture.h"

using namespace usbtest;

namespace {

// Copies the command block of each logged exchange, in log order, and drops the data phases.
// Comparing the result with a whole expected list catches a missing command, an extra one and a
// wrong order in one check.
std::vector<Block> blocks(const emu::Probe &probe)
{
    std::vector<Block> out;
    for (const emu::Exchange &x : probe.log())
        out.push_back(x.cmd);
    return out;
}

const char *kUnmatched = "Unable to match requested speed";

}  // namespace

class UsbSpeed : public ProbeFixture {};

// Requests matched in the SWD and JTAG divisor maps, and the firmware gates.
TEST_F(UsbSpeed, V2SpeedMatchingAndDivisors)
{
    // The last two members default to 2 and 28, so a row names firmware numbers only where a
    // version gate is tested. The limits show as neighbours: SWD sends nothing at 19 but a divisor
    // at 20, JTAG nothing at 23 but a divisor at 24.
    struct Case {
        hl_transports transport;
        int khz;
        bool query;
        int speed;
        // Empty means that no command may be sent. A plain 0 could not say that, because 0 is the
        // divisor expected for 4000 kHz SWD.
        std::optional<uint16_t> divisor;  // the divisor sent, if any
        bool unmatched_message;
        uint8_t fw_zolvix = 2;
        uint8_t fw_jtag = 28;
    };
    // An inexact request takes the next lower entry of the map: 1000 kHz SWD gives 950 with
    // divisor 3, not 1200 with divisor 2. Below the slowest entry there is no lower one, so the
    // slowest is expected, as 3 gives 5 for SWD and 100 gives 140 for JTAG. A query yields the
    // same choice and message but sends nothing.
    const Case cases[] = {
        {HL_TRANSPORT_SWD, 4000, false, 4000, 0, false},
        {HL_TRANSPORT_SWD, 1200, false, 1200, 2, false},
        {HL_TRANSPORT_SWD, 1000, false, 950, 3, true},
        {HL_TRANSPORT_SWD, 3, false, 5, 798, true},
        {HL_TRANSPORT_SWD, 10000, false, 4000, 0, true},
        {HL_TRANSPORT_SWD, 130, false, 125, 31, true},
        {HL_TRANSPORT_JTAG, 9000, false, 9000, 4, false},
        {HL_TRANSPORT_JTAG, 5000, false, 4500, 8, true},
        {HL_TRANSPORT_JTAG, 200, false, 140, 256, true},
        {HL_TRANSPORT_JTAG, 100, false, 140, 256, true},
        {HL_TRANSPORT_SWD, 1000, true, 950, std::nullopt, true},
        {HL_TRANSPORT_JTAG, 600, true, 562, std::nullopt, true},
        // Firmware without clock setting: the request is returned as is.
        {HL_TRANSPORT_SWD, 1000, false, 1000, std::nullopt, false, 2, 19},
        {HL_TRANSPORT_SWD, 1000, false, 1000, std::nullopt, false, 1, 28},
        {HL_TRANSPORT_JTAG, 1000, false, 1000, std::nullopt, false, 2, 23},
        {HL_TRANSPORT_SWD, 4000, false, 4000, 0, false, 2, 20},
        {HL_TRANSPORT_JTAG, 1125, false, 1125, 32, false, 2, 24},
        {HL_TRANSPORT_VESK, 1000, false, 1000, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "transport " << c.transport << ", " << c.khz << " kHz, query " << c.query
                     << ", firmware " << int(c.fw_zolvix) << "/" << int(c.fw_jtag));
        // Each row needs a probe with its own firmware numbers, so the fixture is taken down by
        // hand before the next one is opened. The call must also work on the first pass, when this
        // test has opened nothing yet.
        TearDown();
        emu::ProbeConfig config = v2_config(emu::kPid3748, c.fw_jtag);
        config.fw_zolvix = c.fw_zolvix;
        zolvix_usb_handle_s *h = open_probe(config, c.transport);
        ASSERT_NE(h, nullptr);

        LogCapture log;
        EXPECT_EQ(zolvix_speed_v2(h, c.khz, c.query, kKey), c.speed);
        EXPECT_EQ(log.contains(kUnmatched), c.unmatched_message) << log.text();

        std::vector<Block> expected;
        // The SWD block is finished with key() and the JTAG block is not, so the comparison also
        // fixes which of the two commands carries it. Without a divisor the list stays empty and
        // the log must be empty too.
        if (c.divisor && c.transport == HL_TRANSPORT_SWD)
            expected.push_back(BlockBuilder{0xF2, 0x43}.u16(2, *c.divisor).key());
        if (c.divisor && c.transport == HL_TRANSPORT_JTAG)
            expected.push_back(BlockBuilder{0xF2, 0x44}.u16(2, *c.divisor));
        EXPECT_EQ(blocks(probe()), expected);
    }
}

// A refused divisor leaves the requested speed as the answer.
TEST_F(UsbSpeed, V2FailedDivisorReturnsTheRequest)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    probe().inject({emu::FaultKind::Status, 0x08, 1, emu::cmd(CMD_DEBUG, DEBUG_SWD_SET_FREQ)});
    LogCapture log;
    // The matched speed for this request would be 950; getting 1000 back shows that the refusal
    // discards the choice.
    EXPECT_EQ(zolvix_speed_v2(h, 1000, false, kKey), 1000);
    EXPECT_TRUE(log.contains("Unable to set adapter speed"));
    EXPECT_FALSE(probe().state().swd_divisor.has_value());
    EXPECT_EQ(zolvix_speed_v2(nullptr, 1000, false, kKey), 1000);
}

// The V3 frequency list as the probe offers it, and the choice among it.
TEST_F(UsbSpeed, V3FrequencyListAndChoice)
{
    zolvix_usb_handle_s *h = open_probe(emu::v3_probe("EMUPROBE0000000000000001"));
    ASSERT_NE(h, nullptr);
    probe().set_frequencies({24000, 8000, 3300, 1000, 200, 50, 5});

    uint32_t table[10];
    // Filled with a value that is no frequency, so the three zeros expected behind the seven
    // offered entries can only come from zolvix_get_com_freq.
    std::fill(std::begin(table), std::end(table), 0xFFFFFFFFu);
    EXPECT_EQ(zolvix_get_com_freq(h, 0, table), 0);
    const uint32_t expected_table[10] = {24000, 8000, 3300, 1000, 200, 50, 5, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(table), std::end(table), std::begin(expected_table)));
    ASSERT_EQ(probe().log().size(), 1u);
    EXPECT_EQ(probe().log()[0].cmd, Block(BlockBuilder{0xF2, 0x62, 0}));
    EXPECT_EQ(probe().log()[0].in_data.size(), 52u);

    struct Case {
        int khz;
        bool query;
        int speed;
        bool sent;
        bool unmatched_message;
    };
    // The choice is the fastest entry not above the request: 5000 passes over 24000 and 8000 and
    // takes 3300. The zero entries that pad the table must not be taken as speeds, which is why 1
    // gives 5. Unlike V2, an inexact match that is really set logs nothing; the message is
    // expected for an inexact query alone.
    const Case cases[] = {
        {8000, false, 8000, true, false},
        {5000, false, 3300, true, false},  // between the second and third entry
        {100000, false, 24000, true, false},
        {1, false, 5, true, false},  // below every entry: the slowest present one
        {5000, true, 3300, false, true},
        {200, true, 200, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.khz << " kHz, query " << c.query);
        probe().clear_log();
        LogCapture log;
        EXPECT_EQ(zolvix_speed_v3(h, table, c.khz, c.query, kKey), c.speed);
        EXPECT_EQ(log.contains(kUnmatched), c.unmatched_message);
        if (c.sent) {
            ASSERT_EQ(probe().log().size(), 1u);
            EXPECT_EQ(probe().log()[0].cmd, Block(BlockBuilder{0xF2, 0x61, 0, 0}.u32(4, c.speed)));
            EXPECT_EQ(probe().log()[0].in_data.size(), 8u);
            EXPECT_EQ(probe().state().frequency, uint32_t(c.speed));
        } else {
            EXPECT_TRUE(probe().log().empty());
        }
    }

    // A failed setting answers with the request.
    probe().inject_short_reply(emu::cmd(CMD_DEBUG, DEBUG_SET_COM_FREQ));
    LogCapture log;
    // The table would have given 3300, so 5000 shows that the failure discards the choice.
    EXPECT_EQ(zolvix_speed_v3(h, table, 5000, false, kKey), 5000);
    EXPECT_TRUE(log.contains("Unable to set adapter speed"));
}

// Without any offered frequency nothing is chosen and nothing is sent.
TEST_F(UsbSpeed, V3WithoutFrequenciesKeepsTheRequest)
{
    zolvix_usb_handle_s *h = open_probe(emu::v3_probe("EMUPROBE0000000000000001"));
    ASSERT_NE(h, nullptr);
    // Not initialised here: zolvix_get_com_freq has to fill all ten entries, even from an empty
    // list, before zolvix_speed_v3 reads them.
    uint32_t table[10];

    probe().set_frequencies({});
    EXPECT_EQ(zolvix_get_com_freq(h, 0, table), 0);
    EXPECT_EQ(zolvix_speed_v3(h, table, 4000, false, kKey), 4000);

    // A failed list query leaves the table empty too.
    probe().set_frequencies({4000});
    probe().inject_short_reply(emu::cmd(CMD_DEBUG, DEBUG_GET_COM_FREQ));
    EXPECT_EQ(zolvix_get_com_freq(h, 0, table), -4);
    for (uint32_t f : table)
        EXPECT_EQ(f, 0u);
    EXPECT_EQ(zolvix_speed_v3(h, table, 4000, false, kKey), 4000);

    // The probe does offer 4000 by now, so the returned speed alone could not tell a choice from a
    // fallback. This count over the whole test shows that no frequency was set.
    EXPECT_EQ(probe().log_of(emu::cmd(CMD_DEBUG, DEBUG_SET_COM_FREQ)).size(), 0u);
}

class UsbTrace : public ProbeFixture {};

namespace {
const Block kTraceStop = BlockBuilder{0xF2, 0x41}.key();
Block trace_start(uint32_t hz)
{
    return BlockBuilder{0xF2, 0x40}.u16(2, 1024).u32(4, hz).key();
}
}  // namespace

TEST_F(UsbTrace, ConfigurationCases)
{
    struct Case {
        const char *what;
        bool running_before;
        bool enable;
        int protocol;
        uint32_t hz;
        int result;
        // The rate is passed by pointer and may be written back: 0 comes back as 2000000. A
        // refused rate, such as 2000001, must come back untouched.
        uint32_t hz_after;
        std::vector<Block> sent;
        bool running_after;
    };
    // The upper limit is inclusive: 2000000 is accepted and 2000001 refused. A refusal comes
    // before any command, so the sent list is empty and trace stays as it was, running or not. The
    // first row expects a stop even though trace is off at that point.
    const Case cases[] = {
        {"frequency 0 means the highest",
         false,
         true,
         ASYNC_UART,
         0,
         0,
         2000000,
         {kTraceStop, trace_start(2000000)},
         true},
        {"highest frequency",
         true,
         true,
         ASYNC_UART,
         2000000,
         0,
         2000000,
         {kTraceStop, trace_start(2000000)},
         true},
        {"too high", true, true, ASYNC_UART, 2000001, -4, 2000001, {}, true},
        {"sync pins", true, true, SYNC, 115200, -4, 115200, {}, true},
        {"manchester", false, true, ASYNC_MANCHESTER, 115200, -4, 115200, {}, false},
        {"disable", true, false, ASYNC_UART, 115200, 0, 115200, {kTraceStop}, false},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t start_hz = 9600;
        // Passing running_before as the enable argument brings handle and probe to the row's
        // starting state with one call, whatever the previous row left. It uses its own rate
        // variable because the call may write to it.
        ASSERT_EQ(zolvix_config_trace(h, c.running_before, ASYNC_UART, 1, &start_hz, kKey), 0);
        ASSERT_EQ(probe().state().trace_enabled, c.running_before);
        probe().clear_log();

        uint32_t hz = c.hz;
        EXPECT_EQ(zolvix_config_trace(h, c.enable, c.protocol, 1, &hz, kKey), c.result);
        EXPECT_EQ(hz, c.hz_after);
        EXPECT_EQ(blocks(probe()), c.sent);
        EXPECT_EQ(h->trace.enabled, c.running_after);
        EXPECT_EQ(probe().state().trace_enabled, c.running_after);
    }
}

// A stop is answered 0 whatever the probe says.
TEST_F(UsbTrace, DisableIgnoresTheProbeAnswer)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    probe().inject({emu::FaultKind::Status, 0x08, 1, emu::cmd(CMD_DEBUG, DEBUG_STOP_TRACE_RX)});
    uint32_t hz = 0;
    EXPECT_EQ(zolvix_config_trace(h, false, ASYNC_UART, 1, &hz, kKey), 0);
    EXPECT_EQ(blocks(probe()), std::vector<Block>{kTraceStop});
}

// Firmware before 13 has no trace: refused without a command.
TEST_F(UsbTrace, OldFirmwareRefusesTrace)
{
    zolvix_usb_handle_s *h = open_probe(v2_config(emu::kPid3748, 12));
    ASSERT_NE(h, nullptr);
    uint32_t hz = 0;
    EXPECT_EQ(zolvix_config_trace(h, true, ASYNC_UART, 1, &hz, kKey), -4);
    // Switching off through zolvix_config_trace counts as done with 0, while
    // zolvix_usb_trace_disable reports -4 on the same firmware.
    EXPECT_EQ(zolvix_config_trace(h, false, ASYNC_UART, 1, &hz, kKey), 0);
    EXPECT_EQ(zolvix_usb_trace_disable(h, kKey), -4);
    uint8_t buf[16];
    size_t size = sizeof buf;
    EXPECT_EQ(zolvix_usb_trace_read(h, buf, &size, kKey), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(probe().log().empty());
}

TEST_F(UsbTrace, ReadFetchesWhatIsWaitingUpToTheCapacity)
{
    // When the waiting data reaches the capacity, one byte less than the capacity is read: 150
    // waiting with room for 100 gives 99 and leaves 51. With no room or with trace off, the probe
    // is not even asked for its count.
    struct Case {
        const char *what;
        bool running;
        size_t waiting;
        size_t capacity;
        size_t fetched;
        bool count_query;
    };
    const Case cases[] = {
        {"fewer than the capacity", true, 40, 100, 40, true},
        {"as many as the capacity", true, 100, 100, 99, true},
        {"more than the capacity", true, 150, 100, 99, true},
        {"nothing waiting", true, 0, 100, 0, true},
        {"capacity 0", true, 10, 0, 0, false},
        {"trace off", false, 10, 100, 0, false},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t hz = 0;
        ASSERT_EQ(zolvix_config_trace(h, true, ASYNC_UART, 1, &hz, kKey), 0);
        std::vector<uint8_t> pushed(c.waiting);
        // The values run from 1 to 150 at most, so none repeats and none equals the 0xEE filler of
        // the buffer; a shifted or overlong read shows up.
        for (size_t i = 0; i < pushed.size(); i++)
            pushed[i] = static_cast<uint8_t>(i + 1);
        probe().push_trace(pushed);
        if (!c.running) {
            ASSERT_EQ(zolvix_config_trace(h, false, ASYNC_UART, 1, &hz, kKey), 0);
        }
        probe().clear_log();

        // One byte more than the capacity serves as a guard: buf[fetched] must still hold 0xEE. It
        // also makes that index valid for capacity 0.
        std::vector<uint8_t> buf(c.capacity + 1, 0xEE);
        size_t size = c.capacity;
        EXPECT_EQ(zolvix_usb_trace_read(h, buf.data(), &size, kKey), 0);
        EXPECT_EQ(size, c.fetched);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.fetched),
                  std::vector<uint8_t>(pushed.begin(), pushed.begin() + c.fetched));
        EXPECT_EQ(buf[c.fetched], 0xEE);
        const std::vector<Block> count_query = {BlockBuilder{0xF2, 0x42}.key()};
        EXPECT_EQ(blocks(probe()), c.count_query ? count_query : std::vector<Block>{});

        // Leave nothing behind for the next case.
        ASSERT_EQ(zolvix_config_trace(h, true, ASYNC_UART, 1, &hz, kKey), 0);
        // Larger than any row's remainder, so one read empties the probe. Trace has to be on for
        // it, hence the start above, also after the row that switched it off.
        size_t rest = 0xFFFF;
        std::vector<uint8_t> drain(rest);
        ASSERT_EQ(zolvix_usb_trace_read(h, drain.data(), &rest, kKey), 0);
        ASSERT_EQ(probe().trace_pending(), 0u);
    }
}

TEST_F(UsbTrace, ReadFailures)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    uint32_t hz = 0;
    ASSERT_EQ(zolvix_config_trace(h, true, ASYNC_UART, 1, &hz, kKey), 0);
    probe().push_trace(std::vector<uint8_t>(20, 0x55));

    // The count query fails: the size stays as asked.
    probe().inject_short_reply(emu::cmd(CMD_DEBUG, DEBUG_GET_TRACE_NB));
    uint8_t buf[64];
    size_t size = sizeof buf;
    EXPECT_EQ(zolvix_usb_trace_read(h, buf, &size, kKey), -4);
    EXPECT_EQ(size, sizeof buf);

    // The probe announces more than it delivers.
    ASSERT_EQ(zolvix_usb_read(h, buf, 15), 0);
    // 20 bytes pushed less 15 read leave 5, so the next request for 10 meets a short transfer and
    // must fail.
    EXPECT_EQ(probe().trace_pending(), 5u);
    EXPECT_EQ(zolvix_usb_read_trace(h, buf, 10), -4);
}

// Trace data cannot be read from a first-generation probe.
TEST_F(UsbTrace, FirstGenerationRefusesTheRead)
{
    emu::ProbeConfig config = v2_config(emu::kPid3748, 28);
    // The other firmware number, 28, is above the trace minimum of 13, so the configuration
    // succeeds and the refusal has to come from the read itself.
    config.fw_zolvix = 1;
    zolvix_usb_handle_s *h = open_probe(config);
    ASSERT_NE(h, nullptr);
    uint32_t hz = 0;
    ASSERT_EQ(zolvix_config_trace(h, true, ASYNC_UART, 1, &hz, kKey), 0);
    probe().push_trace(std::vector<uint8_t>(20, 0x55));
    probe().clear_log();

    uint8_t buf[64];
    size_t size = sizeof buf;
    EXPECT_EQ(zolvix_usb_trace_read(h, buf, &size, kKey), -4);
    EXPECT_EQ(zolvix_usb_read_trace(h, buf, 20), -4);
    EXPECT_TRUE(probe().log().empty());
    EXPECT_EQ(probe().trace_pending(), 20u);
}

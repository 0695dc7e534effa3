// Command transport: data phases, status codes, busy retries and transfer
// failures.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/probe_commands.h"
#include "support_usb_fixture.h"
#include "time_support.h"

using namespace usbtest;

// Retry waits are recorded instead of slept.
namespace {
std::vector<uint64_t> sleeps;
}
// Takes the place of the real wait for the code under test. It has external linkage, outside the
// unnamed namespace, so that the transport code links to it. With real sleeping the sixteen
// doubling waits would last 65535 ms.
void zolvix_usleep(uint64_t microseconds)
{
    sleeps.push_back(microseconds);
}

namespace {

// The message is the logged text without its line end. Result and message are independent: 0x11
// logs SWD_AP_FAULT but still gives 0. The result -5 marks the three wait codes 0x07, 0x10 and
// 0x14.
struct StatusCase {
    uint8_t status;
    int result;
    const char *message;  // nullptr: nothing logged
};

// The probe's status codes as the probe documents them.
const StatusCase kKnownStatuses[] = {
    {0x00, 0, nullptr},
    {0x80, 0, nullptr},
    {0x81, -4, "SWD fault response (0x81)"},
    {0x02, -4, "JTAG_INTERNAL_ERROR (SPI)"},
    {0x03, -4, "JTAG_INTERNAL_ERROR (DMA)"},
    {0x04, -4, "UNKNOWN_JTAG_CHAIN"},
    {0x05, -4, "NO_DEVICE_CONNECTED"},
    {0x06, -4, "JTAG_INTERNAL_ERROR"},
    {0x07, -5, "wait status ZOLVIX_JTAG_CMD_WAIT (0x7)"},
    {0x08, -4, "JTAG_CMD_ERROR"},
    {0x09, -4, "JTAG_GET_IDCODE_ERROR"},
    {0x0A, -4, "JTAG_ALIGNMENT_ERROR"},
    {0x0B, -4, "JTAG_DBG_POWER_ERROR"},
    {0x0C, -4, "Jtag write error"},
    {0x0D, -4, "Jtag verify error"},
    {0x0E, -4, "JTAG_ALREADY_OPENED_IN_OTHER_MODE"},
    {0x10, -5, "wait status SWD_AP_WAIT (0x10)"},
    {0x11, 0, "SWD_AP_FAULT"},
    {0x12, -4, "SWD_AP_ERROR"},
    {0x13, -4, "SWD_AP_PARITY_ERROR"},
    {0x14, -5, "wait status SWD_DP_WAIT (0x14)"},
    {0x15, -4, "SWD_DP_FAULT"},
    {0x16, -4, "SWD_DP_ERROR"},
    {0x17, -4, "SWD_DP_PARITY_ERROR"},
    {0x18, -4, "SWD_AP_WDATA_ERROR"},
    {0x19, -4, "SWD_AP_STICKY_ERROR"},
    {0x1A, -4, "SWD_AP_STICKYORUN_ERROR"},
    {0x1B, -4, "AP_ALREADY_USED"},
    {0x1C, -4, "TRACE_AP_TURNAROUND"},
    {0x1D, -4, "BAD_AP"},
};

// Returns a pointer into the static table, or null for a byte without a row, such as 0x0F.
const StatusCase *known_status(unsigned status)
{
    for (const StatusCase &c : kKnownStatuses)
        if (c.status == status)
            return &c;
    return nullptr;
}

}  // namespace

// Every byte value: the documented codes with their result and message, all
// others -4 with the message naming the byte.
TEST(UsbStatus, EveryStatusByteMapsToItsResultAndMessage)
{
    auto handle = std::make_unique<zolvix_usb_handle_s>();
    // The counter is wider than a byte: a uint8_t could not reach 256 and the loop would not end.
    for (unsigned status = 0; status < 256; status++) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << status);
        handle->databuf[0] = static_cast<uint8_t>(status);
        LogCapture log;
        int result = zolvix_usb_error_check(handle.get());
        const StatusCase *known = known_status(status);
        if (known == nullptr) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "unknown/unexpected ZOLVIX status code 0x%x\n",
                          status);
            EXPECT_EQ(result, -4);
            EXPECT_TRUE(log.contains(expected)) << log.text();
        } else if (known->message == nullptr) {
            EXPECT_EQ(result, known->result);
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(result, known->result);
            // The line end keeps a short text from matching a longer one: JTAG_INTERNAL_ERROR for
            // 0x06 must not be satisfied by JTAG_INTERNAL_ERROR (SPI) of 0x02.
            EXPECT_TRUE(log.contains(std::string(known->message) + "\n")) << log.text();
        }
    }
}

class UsbTransport : public ProbeFixture {
 protected:
    // The record of waits is shared by the whole file, so those of an earlier test would otherwise
    // count here.
    void SetUp() override { sleeps.clear(); }
};

// Busy statuses are asked again after 1 ms, 2 ms, 4 ms ... ; the 17th busy
// answer in a row ends the operation with -5.
TEST_F(UsbTransport, BusyStatusesAreRetriedSixteenTimesWithDoublingWaits)
{
    struct Case {
        uint8_t busy;
        int busy_answers;
        int result;
    };
    // 16 busy answers still succeed because the 17th sending gets a normal reply; with one more
    // busy answer the limit is reached.
    const Case cases[] = {
        {emu::kStatusCmdWait, 3, 0},
        {emu::kStatusApWait, 16, 0},
        {emu::kStatusDpWait, 17, -5},
        {emu::kStatusApWait, 17, -5},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "busy 0x" << std::hex << int(c.busy) << std::dec << " x" << c.busy_answers);
        sleeps.clear();
        probe().clear_log();
        probe().inject_busy(c.busy, c.busy_answers, emu::cmd(CMD_DEBUG, DEBUG_DRIVE_NRST));

        EXPECT_EQ(zolvix_usb_assert_srst(h, 1, kKey), c.result);

        // The last busy answer of 17 is not followed by a wait, so the count stops at 16. Three
        // busy answers give waits of 1000, 2000 and 4000 microseconds and four sendings; both 16
        // and 17 give 16 waits and 17 sendings.
        const int waits = std::min(c.busy_answers, 16);
        std::vector<uint64_t> expected;
        for (int i = 0; i < waits; i++)
            expected.push_back(1000ull << i);
        EXPECT_EQ(sleeps, expected);
        EXPECT_EQ(probe().log_of(emu::cmd(CMD_DEBUG, DEBUG_DRIVE_NRST)).size(), size_t(waits + 1));
        probe().clear_faults();
    }
    // The last wait is 1000 << 15 microseconds, almost 33 seconds.
    EXPECT_EQ(sleeps.back(), 32768000u);
}

// Transfer failures end the exchange with -4 and are not retried.
TEST_F(UsbTransport, TransferFailuresReturnMinusFourWithoutRetry)
{
    enum class Failure { ShortReply, StalledReply, Unplugged };
    struct Case {
        Failure failure;
        const char *message;
        // Entries expected in the probe's log. An unplugged probe sees nothing because the command
        // write already fails; in the other two cases the command arrives and the reply goes
        // wrong.
        size_t exchanges;
    };
    const Case cases[] = {
        {Failure::ShortReply, "bulk read failed", 1},
        {Failure::StalledReply, "bulk read failed", 1},  // waits the 2 s time-out
        {Failure::Unplugged, "cmd bulk write failed", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Each failure gets a freshly opened probe, since an unplugged one could not serve the
        // next row.
        TearDown();
        sleeps.clear();
        zolvix_usb_handle_s *h = open_probe();
        ASSERT_NE(h, nullptr);
        switch (c.failure) {
        case Failure::ShortReply:
            probe().inject_short_reply(emu::cmd(CMD_DEBUG, DEBUG_DRIVE_NRST));
            break;
        case Failure::StalledReply:
            probe().inject_stall(emu::cmd(CMD_DEBUG, DEBUG_DRIVE_NRST));
            break;
        case Failure::Unplugged:
            bus().unplug(probe());
            break;
        }
        LogCapture log;
        EXPECT_EQ(zolvix_usb_assert_srst(h, 1, kKey), -4);
        EXPECT_TRUE(log.contains(std::string(c.message) + "\n")) << log.text();
        // No recorded wait and no second exchange together rule out a retry.
        EXPECT_TRUE(sleeps.empty());
        EXPECT_EQ(probe().log().size(), c.exchanges);
    }
}

// Without a data phase (size 0 or direction 0) only the block goes out.
TEST_F(UsbTransport, CommandWithoutDataPhaseSendsOnlyTheBlock)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    struct Case {
        uint8_t direction;
        int size;
    };
    const Case cases[] = {{0, 2}, {static_cast<uint8_t>(h->rx_ep), 0}};
    for (const Case &c : cases) {
        probe().clear_log();
        zolvix_usb_init_buffer(h, c.direction);
        h->cmdbuf[0] = 0xF5;
        // A marker in the reply buffer: a reply written there would replace the 0x5A that is
        // checked after the transfer.
        h->databuf[0] = 0x5A;
        EXPECT_EQ(zolvix_usb_xfer(h, h->databuf, c.size), 0);
        ASSERT_EQ(probe().log().size(), 1u);
        EXPECT_TRUE(probe().log()[0].in_data.empty());
        EXPECT_TRUE(probe().log()[0].out_data.empty());
        EXPECT_EQ(h->databuf[0], 0x5A);
    }
}

// A data phase that would run past the reply buffer is refused unsent.
TEST_F(UsbTransport, DataPhaseBeyondTheReplyBufferIsRefused)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    zolvix_usb_init_buffer(h, static_cast<uint8_t>(h->rx_ep));
    h->cmdbuf[0] = 0xF5;
    // The offset counts along with the size: 4000 + 97 is 4097, one more than the 4096 bytes
    // allowed, while 4094 + 2 further down just fits.
    EXPECT_EQ(zolvix_usb_xfer(h, h->databuf + 4000, 97), -4);
    EXPECT_EQ(zolvix_usb_xfer(h, h->databuf, -1), -4);
    // Checked before the last call, which is valid and does reach the probe.
    EXPECT_TRUE(probe().log().empty());
    EXPECT_EQ(zolvix_usb_xfer(h, h->databuf + 4094, 2), 0);
}

// The last-transfer status query by command set generation, and its result.
TEST_F(UsbTransport, LastTransferStatusQueryFollowsTheCommandSet)
{
    struct Case {
        emu::ProbeConfig config;
        uint8_t sub;
        size_t reply;
    };
    const Case cases[] = {
        {v2_config(), 0x3B, 2},
        {emu::v3_probe("EMUPROBE0000000000000001"), 0x3E, 12},
    };
    for (const Case &c : cases) {
        TearDown();
        zolvix_usb_handle_s *h = open_probe(c.config);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zolvix_usb_get_rw_status(h, kKey), 0);
        probe().inject_busy(emu::kStatusDpWait, 1, emu::cmd(0xF2, c.sub));
        EXPECT_EQ(zolvix_usb_get_rw_status(h, kKey), -5);  // not retried here
        probe().inject({emu::FaultKind::Status, 0x12, 1, emu::cmd(0xF2, c.sub)});
        EXPECT_EQ(zolvix_usb_get_rw_status(h, kKey), -4);

        // Three entries for three calls: neither the busy status nor the error led to a second
        // query. The faults change the status but not the length, so each reply still has its full
        // 2 or 12 bytes.
        const auto log = probe().log();
        ASSERT_EQ(log.size(), 3u);
        for (const emu::Exchange &x : log) {
            EXPECT_EQ(x.cmd, Block(BlockBuilder{0xF2, c.sub}.key()));
            EXPECT_EQ(x.in_data.size(), c.reply);
        }
    }
}

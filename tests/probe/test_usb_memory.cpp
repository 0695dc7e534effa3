// Target memory requests cut into probe transfers, and core registers.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "binarybuffer.h"
#include "hw/probe_commands.h"
#include "support_usb_fixture.h"
#include "time_support.h"

using namespace usbtest;

// Retry waits are recorded instead of slept.
namespace {
// These tests check how target memory requests are cut into 8-bit and 32-bit probe transfers, and
// how single core registers and the whole register set are read. Each test opens an emulated
// probe, calls the driver, then compares the probe's exchange log, its memory and the caller's
// buffer with what is expected. The chunk table is shared by the read and write tests, because
// both directions must split a request in the same way. Retry waits land in this vector, which
// SetUp empties before each test, so a test can compare the whole wait sequence.
std::vector<uint64_t> sleeps;
}
// Defined outside the unnamed namespace so that it has external linkage and the driver's calls
// resolve to it. A full retry budget adds up to 1000 * 65535 microseconds, over a minute, which
// the tests would otherwise spend waiting.
void zolvix_usleep(uint64_t microseconds)
{
    sleeps.push_back(microseconds);
}

namespace {

constexpr uint32_t kBase = 0x20000000;
constexpr uint8_t kAp = 0;

// One transfer the probe should see: 8-bit or 32-bit, address and length.
struct Transfer {
    // Selects the expected command byte in expect_transfers, and a one-byte transfer gets a longer
    // reply only when this is false.
    bool wide;
    uint32_t addr;
    uint16_t len;
};

// Commands such as opening an access point are filtered out here, so the first use of one does not
// disturb the transfer and status pairs that expect_transfers counts.
bool is_memory_command(uint16_t id)
{
    return id == emu::cmd(CMD_DEBUG, DEBUG_READMEM_8BIT) ||
           id == emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT) ||
           id == emu::cmd(CMD_DEBUG, DEBUG_READMEM_32BIT) ||
           id == emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT) ||
           id == emu::cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS);
}

// Checks the logged memory exchanges: each transfer with its block and data
// phase, each followed by a last-transfer status query.
void expect_transfers(const emu::Probe &probe, bool write, const std::vector<Transfer> &expected,
                      uint8_t ap = kAp)
{
    std::vector<emu::Exchange> log;
    for (const emu::Exchange &x : probe.log())
        if (is_memory_command(x.id()))
            log.push_back(x);
    // Each transfer is one exchange plus its status query, hence twice the count. The ASSERT only
    // leaves this helper, not the calling test, but it keeps the loop from indexing past the log.
    ASSERT_EQ(log.size(), 2 * expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(testing::Message() << "transfer " << i);
        const Transfer &t = expected[i];
        // The command byte depends on width and direction: 0x07 and 0x08 read and write 32-bit,
        // 0x0C and 0x0D read and write 8-bit.
        const uint8_t sub = t.wide ? (write ? 0x08 : 0x07) : (write ? 0x0D : 0x0C);
        const emu::Exchange &x = log[2 * i];
        // The block holds the address at byte 2, the length at byte 6 and the access point at byte
        // 8.
        EXPECT_EQ(x.cmd,
                  Block(BlockBuilder{0xF2, sub}.u32(2, t.addr).u16(6, t.len).u8(8, ap).key()));
        if (write) {
            EXPECT_EQ(x.out_data.size(), t.len);
        } else {
            // An 8-bit read of one byte is answered with two bytes; other reads are answered with
            // exactly the requested length.
            EXPECT_EQ(x.in_data.size(), !t.wide && t.len == 1 ? 2u : t.len);
        }
        EXPECT_EQ(log[2 * i + 1].cmd, Block(BlockBuilder{0xF2, 0x3B}.key()));
    }
}

// Byte i is i * 7 + 3 modulo 256, giving 3, 10, 17 and so on. The sequence repeats only after 256
// bytes, so a 64-byte chunk taken from the neighbouring chunk's data would not match.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

struct ChunkCase {
    const char *what;
    // The request covers size * count bytes from addr; size is the element width the caller asks
    // for, not the width of the resulting transfers.
    uint32_t size, count, addr;
    std::vector<Transfer> transfers;
};

// Splits follow three limits: no transfer crosses a 0x400 boundary, an 8-bit transfer holds at
// most 64 bytes, and 32-bit transfers need size 4, an aligned address and a length divisible by 4.
// For 300 words at kBase + 2, 2 bytes reach alignment and 1020 reach the boundary. The remaining
// 1200 - 1022 = 178 bytes are not a multiple of 4, so they go byte-wise as 64, 64 and 50.
const std::vector<ChunkCase> &chunk_cases()
{
    static const std::vector<ChunkCase> cases = {
        {"aligned kilobytes",
         4,
         1024,
         kBase,
         {{true, kBase, 1024},
          {true, kBase + 0x400, 1024},
          {true, kBase + 0x800, 1024},
          {true, kBase + 0xC00, 1024}}},
        {"8 bytes before a block boundary",
         4,
         4,
         kBase + 0x3F8,
         {{true, kBase + 0x3F8, 8}, {true, kBase + 0x400, 8}}},
        {"unaligned head, byte-wise tail",
         4,
         1,
         kBase + 1,
         {{false, kBase + 1, 3}, {false, kBase + 4, 1}}},
        {"100 bytes byte-wise",
         1,
         100,
         kBase + 3,
         {{false, kBase + 3, 64}, {false, kBase + 0x43, 36}}},
        {"size 2 as bytes", 2, 3, kBase + 0x10, {{false, kBase + 0x10, 6}}},
        {"unaligned start across a block",
         4,
         300,
         kBase + 2,
         {{false, kBase + 2, 2},
          {true, kBase + 4, 1020},
          {false, kBase + 0x400, 64},
          {false, kBase + 0x440, 64},
          {false, kBase + 0x480, 50}}},
        {"head up to the block end",
         4,
         1,
         kBase + 0x3FD,
         {{false, kBase + 0x3FD, 3}, {false, kBase + 0x400, 1}}},
        {"count 0", 4, 0, kBase, {}},
    };
    return cases;
}

}  // namespace

class UsbMemory : public ProbeFixture {
 protected:
    void SetUp() override { sleeps.clear(); }
};

// Runs the table on one open probe and compares the delivered bytes with the probe's own memory,
// so a chunk stored at the wrong buffer offset shows up even if the commands are right.
TEST_F(UsbMemory, ReadRequestsAreCutIntoProbeTransfers)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const ChunkCase &c : chunk_cases()) {
        SCOPED_TRACE(c.what);
        probe().clear_log();
        const size_t n = size_t(c.size) * c.count;
        // The extra byte is a guard, and it also keeps the buffer non-empty for the count 0 case.
        std::vector<uint8_t> buffer(n + 1, 0xEE);
        EXPECT_EQ(zolvix_usb_read_mem(h, c.addr, c.size, c.count, buffer.data(), kAp, kKey), 0);
        expect_transfers(probe(), false, c.transfers);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n),
                  probe().read_memory(c.addr, n));
        EXPECT_EQ(buffer[n], 0xEE);  // nothing written past the request
    }
}

TEST_F(UsbMemory, WriteRequestsAreCutIntoProbeTransfers)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    for (const ChunkCase &c : chunk_cases()) {
        SCOPED_TRACE(c.what);
        probe().clear_log();
        const size_t n = size_t(c.size) * c.count;
        const std::vector<uint8_t> data = pattern(n);
        // The four bytes behind the range are saved first, since a write running past the request
        // would change target memory rather than a local buffer.
        const std::vector<uint8_t> after = probe().read_memory(c.addr + n, 4);
        EXPECT_EQ(zolvix_usb_write_mem(h, c.addr, c.size, c.count, data.data(), kAp, kKey), 0);
        expect_transfers(probe(), true, c.transfers);
        EXPECT_EQ(probe().read_memory(c.addr, n), data);
        EXPECT_EQ(probe().read_memory(c.addr + n, 4), after);
    }
}

// Single transfers refused before anything is sent.
TEST_F(UsbMemory, OversizedAndUnalignedTransfersAreRefused)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(8192);
    // Result -2 marks a length or address that is not a multiple of 4, checked here with length 6
    // and with addresses off by 2 and 1.
    EXPECT_EQ(zolvix_usb_read_mem32(h, kBase, 6, buf.data(), kAp, kKey), -2);
    EXPECT_EQ(zolvix_usb_read_mem32(h, kBase + 2, 8, buf.data(), kAp, kKey), -2);
    EXPECT_EQ(zolvix_usb_write_mem32(h, kBase, 6, buf.data(), kAp, kKey), -2);
    EXPECT_EQ(zolvix_usb_write_mem32(h, kBase + 1, 4, buf.data(), kAp, kKey), -2);
    // 65 is one more than an 8-bit transfer may carry; exceeding a size limit gives -4 rather than
    // -2. Likewise 4100 below is a multiple of 4, so only its size can be the reason, and 4 *
    // 0x40000001 is 0x100000004, which cut to 32 bits would pass for a 4-byte read.
    EXPECT_EQ(zolvix_usb_read_mem8(h, kBase, 65, buf.data(), kAp, kKey), -4);
    EXPECT_EQ(zolvix_usb_write_mem8(h, kBase, 65, buf.data(), kAp, kKey), -4);
    // The reply of a 32-bit read has to fit the 4096-byte reply buffer.
    EXPECT_EQ(zolvix_usb_read_mem32(h, kBase, 4100, buf.data(), kAp, kKey), -4);
    // A request whose byte count does not fit 32 bits.
    EXPECT_EQ(zolvix_usb_read_mem(h, kBase, 4, 0x40000001, buf.data(), kAp, kKey), -4);
    // The log is still empty, so the checks come before the access point is opened as well as
    // before the transfer.
    EXPECT_TRUE(probe().log().empty());
}

// An 8-bit read of one byte takes the probe's 2-byte reply and delivers one.
TEST_F(UsbMemory, OneByteReadDeliversOneByte)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    // The second byte differs from the 0xEE fill, so copying the whole two-byte reply would be
    // noticed in buf[1].
    probe().write_memory(kBase + 5, {0x42, 0x43});
    uint8_t buf[2] = {0xEE, 0xEE};
    EXPECT_EQ(zolvix_usb_read_mem(h, kBase + 5, 1, 1, buf, kAp, kKey), 0);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(buf[1], 0xEE);
    expect_transfers(probe(), false, {{false, kBase + 5, 1}});
}

// Busy last-transfer statuses repeat the chunk; a request has one budget of
// 16 waits in all.
TEST_F(UsbMemory, BusyStatusRepeatsTheChunkWithinOneBudget)
{
    struct Case {
        const char *what;
        // Answers are used up in order, one per status query, across both chunks.
        std::vector<std::pair<bool, int>> answers;  // (busy, how many) per 3B query
        int result;
        // Counts include repeats. In the shared case the first chunk takes 10 busy answers and one
        // good one, so 11 transfers. That leaves 6 waits; the second chunk's seventh busy answer
        // finds none left and the request ends with -5 after 7 transfers.
        size_t first_chunk_transfers, second_chunk_transfers;
    };
    const Case cases[] = {
        {"second chunk busy once", {{false, 1}, {true, 1}}, 0, 1, 2},
        {"first chunk busy sixteen times", {{true, 16}}, 0, 17, 1},
        {"first chunk busy seventeen times", {{true, 17}}, -5, 17, 0},
        {"budget shared by the chunks", {{true, 10}, {false, 1}, {true, 7}}, -5, 11, 7},
    };
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    const uint32_t addr = kBase + 0x3F8;  // two chunks of 8 bytes
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sleeps.clear();
        probe().clear_log();
        // Answers left over from one case would otherwise be given to the next one's queries.
        probe().clear_faults();
        int busy_total = 0;
        for (const auto &[busy, n] : c.answers) {
            if (busy)
                probe().inject_busy(emu::kStatusDpWait, n,
                                    emu::cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS));
            else
                probe().inject({emu::FaultKind::Status, emu::kStatusOk, n,
                                emu::cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS)});
            busy_total += busy ? n : 0;
        }
        std::vector<uint8_t> buf(16);
        EXPECT_EQ(zolvix_usb_read_mem(h, addr, 4, 4, buf.data(), kAp, kKey), c.result);

        std::vector<uint64_t> expected_sleeps;
        // The wait doubles from 1000 microseconds and goes on doubling across chunks instead of
        // starting again. The seventeenth busy answer ends the request without a wait, hence the
        // cap at 16.
        for (int i = 0; i < std::min(busy_total, 16); i++)
            expected_sleeps.push_back(1000ull << i);
        EXPECT_EQ(sleeps, expected_sleeps);

        size_t first = 0, second = 0;
        for (const emu::Exchange &x : probe().log_of(emu::cmd(CMD_DEBUG, DEBUG_READMEM_32BIT)))
            (x.u32_at(2) == addr ? first : second)++;
        EXPECT_EQ(first, c.first_chunk_transfers);
        EXPECT_EQ(second, c.second_chunk_transfers);
        if (c.result == 0) {
            EXPECT_EQ(buf, probe().read_memory(addr, 16));
        }
    }
}

// A failing status ends the request at once; earlier chunks stay moved.
TEST_F(UsbMemory, FailingStatusEndsTheRequest)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    // The good answer goes to the first 64-byte chunk and the failing one to the second.
    probe().inject(
        {emu::FaultKind::Status, emu::kStatusOk, 1, emu::cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS)});
    probe().inject(
        {emu::FaultKind::Status, 0x12, 1, emu::cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS)});
    const std::vector<uint8_t> data = pattern(200);
    EXPECT_EQ(zolvix_usb_write_mem(h, kBase + 0x40, 1, 200, data.data(), kAp, kKey), -4);
    // Status 0x12 is not a busy status, so there is no wait and no repeat, and the last 72 of the
    // 200 bytes are never sent.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(probe().log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT)).size(), 2u);
    EXPECT_EQ(probe().read_memory(kBase + 0x40, 64),
              std::vector<uint8_t>(data.begin(), data.begin() + 64));
}

// Access points are opened on their first 32-bit use; numbers beyond the
// tracking table are opened on every use.
TEST_F(UsbMemory, AccessPointIsOpenedOnFirstUse)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);
    uint8_t buf[8];
    const struct {
        uint8_t ap;
        // Each case makes one read and one write, so a tracked access point is opened once and an
        // untracked one twice.
        size_t opens_after_two_reads;
    } cases[] = {{1, 1}, {3, 1}, {5, 2}, {0xFF, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.ap));
        probe().clear_log();
        EXPECT_EQ(zolvix_usb_read_mem32(h, kBase, 8, buf, c.ap, kKey), 0);
        EXPECT_EQ(zolvix_usb_write_mem32(h, kBase, 8, buf, c.ap, kKey), 0);
        const auto opens = probe().log_of(emu::cmd(CMD_DEBUG, DEBUG_INIT_AP));
        EXPECT_EQ(opens.size(), c.opens_after_two_reads);
        for (const emu::Exchange &x : opens)
            EXPECT_EQ(x.cmd, Block(BlockBuilder{0xF2, 0x4B, c.ap, 0x01}.key()));
        // The open command has to come before the first transfer that uses the access point.
        EXPECT_EQ(probe().log()[0].id(), emu::cmd(CMD_DEBUG, DEBUG_INIT_AP));
    }
    // Only 1 and 3 were used among the tracked numbers; using 5 and 0xFF must not mark an entry.
    const bool expected[4] = {false, true, false, true};
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(h->access_point_initialized[i], expected[i]) << i;
}

TEST_F(UsbMemory, CoreRegisterCommands)
{
    zolvix_usb_handle_s *h = open_probe();
    ASSERT_NE(h, nullptr);

    uint32_t value = 0;
    EXPECT_EQ(zolvix_usb_read_reg(h, 5, &value, 1, kKey), 0);
    EXPECT_EQ(value, probe().core_register(5));
    EXPECT_EQ(zolvix_usb_write_reg(h, 7, 0x12345678, 1, kKey), 0);
    EXPECT_EQ(probe().core_register(7), 0x12345678u);

    // Marking access point 2 as open beforehand keeps its open command out, so the log holds
    // exactly the three register commands.
    h->access_point_initialized[2] = true;  // no open command in this log
    EXPECT_EQ(zolvix_usb_read_regs(h, 2, kKey), 0);

    const auto log = probe().log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cmd, Block(BlockBuilder{0xF2, 0x33, 5, 1}.key()));
    EXPECT_EQ(log[0].in_data.size(), 8u);
    // The value starts at byte 3, directly after the register number, and the access point stays
    // at byte 8.
    EXPECT_EQ(log[1].cmd, Block(BlockBuilder{0xF2, 0x34, 7}.u32(3, 0x12345678).u8(8, 1).key()));
    EXPECT_EQ(log[1].in_data.size(), 2u);
    EXPECT_EQ(log[2].cmd, Block(BlockBuilder{0xF2, 0x3A}.u8(3, 2).key()));
    EXPECT_EQ(log[2].in_data.size(), 84u);
    // Register n is taken from databuf at offset 4 * n, in little-endian order.
    for (unsigned n = 0; n < emu::kCoreRegisterCount; n++)
        EXPECT_EQ(le_to_h_u32(h->databuf + 4 * n), probe().core_register(n)) << n;

    // A busy register command is retried.
    probe().inject_busy(emu::kStatusApWait, 2, emu::cmd(CMD_DEBUG, DEBUG_READ_REG));
    EXPECT_EQ(zolvix_usb_read_reg(h, 7, &value, 1, kKey), 0);
    EXPECT_EQ(value, 0x12345678u);
    // Two busy answers cost the first two waits of the doubling sequence; the earlier commands in
    // this test added none.
    EXPECT_EQ(sleeps, (std::vector<uint64_t>{1000, 2000}));
}

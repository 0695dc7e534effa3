// Text commands on target memory, core registers and debug registers.

#include <cstdio>
#include <string>
#include <vector>

#include "hw/probe_commands.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;

// The two serials share their first twelve characters and differ at the thirteenth, so a shorter
// prefix could not tell the probes apart when both are attached.
const std::string kSerialA = "MEMORYPROBE-A-0123456789";
const std::string kSerialB = "MEMORYPROBE-B-0123456789";

// The cookie is printed in decimal and the other fields in hexadecimal without a prefix: (256,
// 0x20001000, 4, 0x400) gives "256 20001000 4 400 0". The longest possible line has 60 characters,
// so 96 bytes hold it.
std::string read_mem_request(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count)
{
    char line[96];
    std::snprintf(line, sizeof(line), "zolvix-tcp-read-mem %u %x %x %x 0\n", cookie, address, size,
                  count);
    return line;
}

// Builds the command line only. The server then expects size * count raw bytes right after the
// newline, which the caller has to append or deliberately withhold.
std::string write_mem_line(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count)
{
    char line[96];
    std::snprintf(line, sizeof(line), "zolvix-tcp-write-mem %u %x %x %x 0\n", cookie, address, size,
                  count);
    return line;
}

// Multiplying by 13 alone would repeat every 256 bytes, so i >> 8 shifts each block by one. With
// seed 0x31, byte 0 is 0x31, byte 1 is 0x3E and byte 256 is 0x32. A block written twice or at the
// wrong offset therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}

// Counts the logged writes of both widths, so zero rules out either kind. Tests clear the log
// first where earlier exchanges must not count.
size_t memory_writes(const emu::Probe &probe)
{
    return probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT)).size() +
           probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT)).size();
}

// The server logs at debug level so that a test can tell when it waits for
// the rest of a memory write.
class MemoryCommands : public CommandServerTest {
 protected:
    // Leaves the fixture's client with probe 0 open under cookie 256, the number the tests write
    // literally in their requests. The next open gets 257.
    void start_with(const std::vector<emu::ProbeConfig> &configs)
    {
        start(configs, {"-d3"});
        ASSERT_EQ(open_text(*probes[0]), 256u);
        ASSERT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    }
    // Takes the status line first, then exactly length raw bytes from the same connection, so the
    // stream stands at the next reply afterwards. If the bytes do not all arrive the result is
    // empty, and the caller's comparison fails.
    std::vector<uint8_t> read_reply(const std::string &request, const std::string &line,
                                    size_t length)
    {
        EXPECT_EQ(ask(request), line) << request;
        return client.recv_exact(length).value_or(std::vector<uint8_t>());
    }
};

TEST_F(MemoryCommands, ReadsMatchTargetMemoryInlineAndGathered)
{
    start_with({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];

    struct Case {
        uint32_t address;
        uint32_t size;
        uint32_t count;
    };
    const Case cases[] = {
        {0x20000000, 4, 1},       // 4 bytes
        {0x20000001, 1, 0xFFF},   // 4095 bytes, the largest inline reply
        {0x20001000, 4, 0x400},   // 4096 bytes, sent apart from the buffer
        {0x20010000, 4, 0x4000},  // 65536 bytes
    };
    for (const Case &c : cases) {
        // The count is in units of size bytes, so 4 * 0x400 is 4096 bytes.
        const size_t length = size_t{c.size} * c.count;
        SCOPED_TRACE(length);
        const auto data = read_reply(read_mem_request(256, c.address, c.size, c.count),
                                     "1 0 " + std::to_string(length) + "\n", length);
        EXPECT_EQ(data, probe.read_memory(c.address, length));
    }
    // The next reply starts right after the data.
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 1\n");

    // An unknown cookie id fails with zeros of the length asked; a length
    // beyond the cap is refused without asking the probe.
    EXPECT_EQ(read_reply(read_mem_request(999, 0x20000000, 1, 16), "1 -4 16\n", 16),
              std::vector<uint8_t>(16, 0));
    // Cleared here so that the empty log checked below speaks for the two oversized requests
    // alone.
    probe.clear_log();
    // 4 * 0x400001 is 16 MiB plus 4 bytes. The refusal announces length 0, so unlike the unknown
    // cookie there are no zeros to read after it.
    EXPECT_EQ(ask(read_mem_request(256, 0x20000000, 4, 0x400001)), "1 -4 0\n");
    // This product, 0x3FFFFFFFC, does not fit in 32 bits and must be refused as well.
    EXPECT_EQ(ask(read_mem_request(256, 0x20000000, 0xFFFFFFFF, 4)), "1 -4 0\n");
    EXPECT_TRUE(probe.log().empty());
}

TEST_F(MemoryCommands, WriteSentInThreePiecesIsWrittenOnce)
{
    start_with({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    const std::vector<uint8_t> data = pattern(1024, 0x31);
    probe.clear_log();

    std::vector<uint8_t> first = to_bytes(write_mem_line(256, 0x20002000, 4, 0x100));
    first.insert(first.end(), data.begin(), data.begin() + 300);
    ASSERT_TRUE(client.send(first));
    // Waiting for the log line before sending more keeps TCP from joining the pieces into one
    // receive.
    ASSERT_TRUE(server->wait_log("tcp-write-mem : p(1)"));
    EXPECT_EQ(memory_writes(probe), 0u);
    ASSERT_TRUE(client.send(slice(data, 300, 400)));
    ASSERT_TRUE(server->wait_log("tcp-write-mem : p(2)"));
    // 300 + 400 + 324 makes up the 1024 bytes announced as 0x100 units of 4.
    ASSERT_TRUE(client.send(slice(data, 700, 324)));
    EXPECT_EQ(client.recv_line().value_or(""), "1 0\n");

    EXPECT_EQ(probe.read_memory(0x20002000, data.size()), data);
    const auto writes = probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].out_data, data);
    // The total over both widths is also one, so no part went out as an 8-bit write.
    EXPECT_EQ(memory_writes(probe), 1u);
}

TEST_F(MemoryCommands, WriteWhoseClientLeavesHalfWayWritesNothing)
{
    start_with({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    const std::vector<uint8_t> before = probe.read_memory(0x20003000, 0x200);
    probe.clear_log();

    // Announces 0x200 bytes, of which only the first 0x100 are sent before the client closes.
    std::vector<uint8_t> first = to_bytes(write_mem_line(256, 0x20003000, 1, 0x200));
    const std::vector<uint8_t> data = pattern(0x100, 0x77);
    first.insert(first.end(), data.begin(), data.end());
    ASSERT_TRUE(client.send(first));
    ASSERT_TRUE(server->wait_log("tcp-write-mem : p(1)"));
    client.close();

    auto next = connect_client();
    EXPECT_EQ(ask(*next, "get-nb-zolvix\n"), "1 1\n");
    EXPECT_EQ(memory_writes(probe), 0u);
    EXPECT_EQ(probe.read_memory(0x20003000, 0x200), before);
}

// A write whose data cannot fit one request is answered at once, before any
// of its data, and the connection is closed: what follows would otherwise
// be run as requests.
TEST_F(MemoryCommands, WriteTooLargeIsRefusedAtOnceAndTheConnectionClosed)
{
    start_with({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    probe.clear_log();

    // size 4, count 0x100000: 4 MiB announced, none of it sent.
    ASSERT_TRUE(client.send(write_mem_line(256, 0x20005000, 4, 0x100000)));
    EXPECT_EQ(client.recv_line(3000).value_or(""), "1 -4\n");
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(client.recv_all(100, 500).empty());

    // A write that fills the request buffer exactly still goes through
    // (blanks after the keyword pad the line to the length needed).
    auto next = connect_client();
    // The cookie is 257 although the first connection has closed: its 256 is not handed out again.
    ASSERT_EQ(open_text(*next, probe), 257u);
    EXPECT_EQ(memory_writes(probe), 0u);
    constexpr uint32_t kWords = 8180;
    std::string line = write_mem_line(257, 0x20006000, 4, kWords);
    // The payload takes 8180 * 4 = 32720 of the 32767 bytes, leaving 47 for the line. The line has
    // 43 characters, so four blanks are added.
    const size_t header = 32767 - kWords * 4;
    // Without this check a longer line would make the unsigned subtraction below wrap to a huge
    // padding length.
    ASSERT_LE(line.size(), header);
    // Index 20 is just past the keyword "zolvix-tcp-write-mem".
    line.insert(20, header - line.size(), ' ');
    std::vector<uint8_t> largest = to_bytes(line);
    const std::vector<uint8_t> payload = pattern(kWords * 4, 0x44);
    largest.insert(largest.end(), payload.begin(), payload.end());
    ASSERT_EQ(largest.size(), 32767u);
    ASSERT_TRUE(next->send(largest));
    EXPECT_EQ(next->recv_line().value_or(""), "1 0\n");
    EXPECT_EQ(probe.read_memory(0x20006000, payload.size()), payload);
}

TEST_F(MemoryCommands, RegistersAndDebugRegisters)
{
    start_with({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    char expected[64];

    // Register numbers are hexadecimal: "10" is register 16.
    std::snprintf(expected, sizeof(expected), "1 0 %x\n", emu::default_register_value(16));
    EXPECT_EQ(ask("zolvix-tcp-read-reg 256 10 0\n"), expected);
    EXPECT_EQ(ask("zolvix-tcp-write-reg 256 2 deadbeef 0\n"), "1 0\n");
    EXPECT_EQ(probe.core_register(2), 0xDEADBEEFu);
    EXPECT_EQ(ask("zolvix-tcp-read-reg 256 2 0\n"), "1 0 deadbeef\n");
    EXPECT_EQ(ask("zolvix-tcp-read-regs 256 0\n"), "1 0\n");

    // This address is the Arm DHCSR register. A write needs the key a05f in its upper half, and
    // the low two bits enable debug and halt the core.
    EXPECT_EQ(ask("zolvix-tcp-write-debug-reg 256 e000edf0 a05f0003 0\n"), "1 0\n");
    // The upper half reads back as status rather than the key, so only the low two bits are
    // compared and the expected reply is built from the emulator's value.
    const uint32_t dhcsr = probe.state().dhcsr;
    EXPECT_EQ(dhcsr & 0x3u, 0x3u);
    std::snprintf(expected, sizeof(expected), "1 0 %x\n", dhcsr);
    EXPECT_EQ(ask("zolvix-tcp-read-debug-reg 256 e000edf0 0\n"), expected);
    // The same command on an ordinary memory address returns the 32-bit word stored there.
    std::snprintf(expected, sizeof(expected), "1 0 %x\n", probe.read_memory_u32(0x20000040));
    EXPECT_EQ(ask("zolvix-tcp-read-debug-reg 256 20000040 0\n"), expected);
    EXPECT_EQ(ask("zolvix-usb-get-rw-status 256\n"), "1 0\n");
}

TEST_F(MemoryCommands, ReadFollowsTheCookieIdWriteTheFirstAssociation)
{
    start_with({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB)});
    emu::Probe &first = *probes[0];
    emu::Probe &second = *probes[1];
    // The one client now holds two associations: 256 for the first probe, opened in start_with,
    // and 257 for the second.
    ASSERT_EQ(open_text(second), 257u);
    first.clear_log();
    second.clear_log();

    const std::vector<uint8_t> data = {0xA1, 0xB2, 0xC3, 0xD4};
    std::vector<uint8_t> request = to_bytes(write_mem_line(257, 0x20007000, 1, 4));
    request.insert(request.end(), data.begin(), data.end());
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.recv_line().value_or(""), "1 0\n");
    // The request named cookie 257, yet the bytes land in the first probe's memory.
    EXPECT_EQ(first.read_memory(0x20007000, 4), data);
    EXPECT_EQ(memory_writes(second), 0u);

    const auto read = read_reply(read_mem_request(257, 0x20007000, 1, 4), "1 0 4\n", 4);
    EXPECT_EQ(read, second.read_memory(0x20007000, 4));
    // Shows that the read really came from the second probe: the same address in the first one
    // holds the data just written.
    EXPECT_NE(read, data);
}

}  // namespace

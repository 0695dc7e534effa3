// Connections that cannot stay in step are closed, never left half way:
// replies that cannot be delivered whole, requests abandoned while they are
// gathered, refused requests whose data would follow. Also the interrupt
// while the server waits on one client, and replies of operations that could
// not run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu_probe.h"
#include "hw/probe_commands.h"
#include "support_cmd_client.h"
#include "support_server.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string kSerial = "CONNECTIONFAULTS00000001";

// The test-only setting of the server's client I/O bounds (shortened, or
// lengthened where a test must tell the interrupt from a bound); set
// only while a server starts.
class TestIoBounds {
 public:
    explicit TestIoBounds(int ms)
    {
        setenv("ZOLVIX_TEST_IO_TIMEOUT_MS", std::to_string(ms).c_str(), 1);
    }
    ~TestIoBounds() { unsetenv("ZOLVIX_TEST_IO_TIMEOUT_MS"); }
};

// A client whose receive buffer is small, so that a large reply fills the
// connection at once.
class SmallWindowClient {
 public:
    explicit SmallWindowClient(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SmallWindowClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send_text(const std::string &text)
    {
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Reads up to n bytes, waiting at most timeout_ms; -1 on time-out, 0 at
    // the end of the stream (or a reset).
    long read_some(size_t n, int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return -1;
        std::vector<char> buf(n);
        const ssize_t got = recv(fd_, buf.data(), n, 0);
        if (got <= 0)
            return 0;
        received.append(buf.data(), static_cast<size_t>(got));
        return got;
    }
    // One line, read byte by byte so that nothing after it is taken.
    std::string line(int timeout_ms = kDefaultTimeoutMs)
    {
        const size_t start = received.size();
        while (received.find('\n', start) == std::string::npos)
            if (read_some(1, timeout_ms) <= 0)
                return "";
        return received.substr(start);
    }
    // Reads everything until the end of the stream; false when the stream
    // has not ended within timeout_ms.
    bool drain_to_end(int timeout_ms)
    {
        const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
        while (steady::now() < deadline)
            if (read_some(65536, 100) == 0)
                return true;
        return false;
    }

    std::string received;

 private:
    int fd_ = -1;
};

std::string read_mem_line(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count)
{
    char line[96];
    std::snprintf(line, sizeof line, "zolvix-tcp-read-mem %u %x %x %x 0\n", cookie, address, size,
                  count);
    return line;
}

std::string open_line(const std::string &serial)
{
    char line[64];
    std::snprintf(line, sizeof line, "open-device %x\n", probe_id_of(serial));
    return line;
}

size_t memory_writes(const emu::Probe &probe)
{
    return probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT)).size() +
           probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT)).size();
}

class ConnectionFaults : public CommandServerTest {
 protected:
    // Number of clients holding the probe, asked by another client.
    uint32_t holders()
    {
        auto other = connect_client();
        return get_u32(ask(*other, u32_request(kCmdNbOfDevClients, probe_id_of(kSerial)), 4), 0);
    }
};

// 256 KiB of memory: larger than what the connection holds in flight.
constexpr uint32_t kWords = 0x10000;
constexpr size_t kReadBytes = kWords * 4;

TEST_F(ConnectionFaults, ClientThatStopsReadingIsClosedAndItsProbeReleased)
{
    TestIoBounds bounds(300);
    start({emu::v2_probe(kSerial)});
    SmallWindowClient slow(server->port());
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.send_text(open_line(kSerial)));
    ASSERT_EQ(slow.line(), "1 256\n");
    slow.received.clear();
    ASSERT_EQ(holders(), 1u);

    ASSERT_TRUE(slow.send_text(read_mem_line(256, 0x20000000, 4, kWords)));
    ASSERT_TRUE(server->wait_log("reply to socket")) << server->log();
    EXPECT_NE(server->log().find("connection closed"), std::string::npos) << server->log();

    // What did arrive is a cut reply and nothing after it.
    ASSERT_TRUE(slow.drain_to_end(5000));
    const std::string expected_line = "1 0 " + std::to_string(kReadBytes) + "\n";
    ASSERT_GT(slow.received.size(), expected_line.size());
    EXPECT_EQ(slow.received.substr(0, expected_line.size()), expected_line);
    EXPECT_LT(slow.received.size(), expected_line.size() + kReadBytes);

    // Its association was closed as when a client leaves (the probe is
    // released on its worker, right after).
    EXPECT_EQ(holders(), 0u);
    for (int i = 0; i < 500 && probes[0]->state().claimed; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(probes[0]->state().claimed);
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 1\n");
}

// Progress alone does not extend a reply's time: a client that keeps
// reading a little at a time is closed at the reply's deadline.
TEST_F(ConnectionFaults, SlowReaderIsClosedAtTheReplyDeadline)
{
    TestIoBounds bounds(1000);  // idle 1 s; 256 KiB must be through in 1.1 s
    start({emu::v2_probe(kSerial)});
    SmallWindowClient slow(server->port());
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.send_text(read_mem_line(999, 0x20000000, 4, kWords)));

    // About 25 KiB/s: the whole reply would take ten seconds.
    bool ended = false;
    const auto give_up = steady::now() + 8s;
    while (!ended && steady::now() < give_up) {
        ended = slow.read_some(512, 100) == 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the server still sends after 8 s";
    EXPECT_LT(slow.received.size(), kReadBytes);
    EXPECT_NE(server->log().find("not delivered within"), std::string::npos) << server->log();
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 1\n");
}

// Late data of an abandoned write is never run as requests.
TEST_F(ConnectionFaults, AbandonedMemoryWriteClosesTheConnection)
{
    TestIoBounds bounds(300);
    start({emu::v2_probe(kSerial)});
    ASSERT_EQ(open_text(*probes[0]), 256u);
    ASSERT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    probes[0]->clear_log();

    ASSERT_TRUE(client.send("zolvix-tcp-write-mem 256 20000000 1 10 0\nABCD"));
    ASSERT_TRUE(server->wait_log("data incomplete")) << server->log();
    // Run as a request, these late bytes would blink the probe's LED and
    // answer "1 0". (Leaving the connection takes the probe out of debug
    // mode in any case, so the mode tells nothing here.)
    client.send("zolvix-blink-led 0\n");  // may meet a closed socket
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(client.recv_all(100, 500).empty());
    EXPECT_EQ(memory_writes(*probes[0]), 0u);
    EXPECT_EQ(probes[0]->state().blinks, 0u) << "late bytes were run";
}

// A forwarded write split by TCP is one request with one reply.
TEST_F(ConnectionFaults, ForwardedWriteSplitInTwoIsGatheredAndAnsweredOnce)
{
    start({emu::v2_probe(kSerial)}, {"-d3"});
    emu::Probe &probe = *probes[0];
    const uint32_t cookie = get_u32(ask(client, open_request(probe_id_of(kSerial)), 8), 4);
    ASSERT_NE(cookie, 0u);

    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto request =
        forward_request(cookie, block_of({0xF2, 0x0D, 0x00, 0x10, 0x00, 0x20, 12, 0}), 0, 12, data);
    ASSERT_EQ(request.size(), 44u);
    ASSERT_TRUE(client.send(slice(request, 0, 36)));
    ASSERT_TRUE(server->wait_log("36 of 44 request bytes"));
    ASSERT_TRUE(client.send(slice(request, 36, 8)));
    const auto reply = client.recv_exact(4);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(get_u32(*reply, 0), kStatusOk);
    EXPECT_EQ(probe.read_memory(0x20001000, 12), data);
    EXPECT_TRUE(client.recv_some(300).empty()) << "a second reply came";
    EXPECT_EQ(get_u32(ask(client, binary_request(kCmdGetNbDev), 4), 0), 1u);

    // A write whose data cannot fit the buffer: status 4, then the end of
    // the connection, since its data would follow.
    probe.clear_log();
    const auto reply4 = ask(client, forward_request(cookie, block_of({0xF2, 0x0D}), 0, 40000), 4);
    ASSERT_EQ(reply4.size(), 4u);
    EXPECT_EQ(get_u32(reply4, 0), kStatusFail);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(memory_writes(probe), 0u);
}

TEST_F(ConnectionFaults, SerialsSharingTheirFirstTwelveCharactersStayApart)
{
    const std::vector<std::string> serials = {"SERIALNUMBER0001", "SERIALNUMBER0002"};
    std::vector<emu::ProbeConfig> configs(2);
    for (size_t i = 0; i < 2; i++)
        configs[i].serial_descriptor = emu::serial_descriptor_other(serials[i]);
    start(configs);
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 2\n");
    // Each listed with its own text (in registry order).
    std::set<std::string> listed;
    for (int i = 0; i < 2; i++) {
        const std::string descriptor = ask("get-zolvix-descriptor " + std::to_string(i) + "\n");
        listed.insert(descriptor.substr(descriptor.rfind(' ') + 1));
    }
    EXPECT_EQ(listed, (std::set<std::string>{serials[0] + "\n", serials[1] + "\n"}));
    // Each probe is reached through its own id.
    ASSERT_EQ(open_text(*probes[1]), 256u);
    EXPECT_TRUE(probes[1]->state().claimed);
    EXPECT_FALSE(probes[0]->state().claimed);
    ASSERT_EQ(open_text(*probes[0]), 257u);
    EXPECT_TRUE(probes[0]->state().claimed);
}

// A first-generation probe cannot read trace: the refusal carries no bytes.
TEST_F(ConnectionFaults, RefusedTraceReadDeliversNoBytes)
{
    emu::ProbeConfig first_generation = emu::v2_probe(kSerial);
    first_generation.fw_zolvix = 1;
    start({first_generation});
    ASSERT_EQ(open_text(*probes[0]), 256u);
    ASSERT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    ASSERT_EQ(ask("zolvix-config-trace 256 1 2 4 0\n"), "1 0 2000000\n");
    EXPECT_EQ(ask("zolvix-usb-trace-read 256 100\n"), "1 -4\n");
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 1\n");
}

// After an unplug and a refresh the old cookie has no probe: nothing runs,
// and no reply reports success.
TEST_F(ConnectionFaults, OperationsThroughACookieWhoseProbeLeftFail)
{
    start({emu::v2_probe(kSerial)});
    ASSERT_EQ(open_text(*probes[0]), 256u);
    ASSERT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    bus.unplug(*probes[0]);
    ASSERT_EQ(ask("usb-refresh\n"), "1 0\n");
    ASSERT_EQ(ask("get-nb-zolvix\n"), "1 0\n");

    struct Case {
        std::string request;
        std::string reply;
        size_t data_after;  // bytes that follow the line
    };
    const Case cases[] = {
        {read_mem_line(256, 0x20000000, 1, 16), "1 -4 16\n", 16},
        {"zolvix-tcp-write-mem 256 20000000 1 4 0\nabcd", "1 -4\n", 0},
        {"zolvix-tcp-write-reg 256 2 deadbeef 0\n", "1 -4\n", 0},
        {"zolvix-tcp-read-reg 256 2 0\n", "1 -4 0\n", 0},
        {"zolvix-usb-mode-enter 256 0\n", "1 -4\n", 0},
        {"zolvix-usb-current-mode 256\n", "1 -4 0\n", 0},
        {"zolvix-usb-get-rw-status 256\n", "1 -4\n", 0},
        {"zolvix-tcp-init-core 256 0\n", "1 fffffffc\n", 0},
        // Fields that are not a result keep their values.
        {"zolvix-usb-get-status 256\n", "1 0\n", 0},
        {"zolvix-config-trace 256 1 2 4 2000000\n", "1 -4 2000000\n", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ask(c.request), c.reply) << c.request;
        if (c.data_after > 0) {
            EXPECT_EQ(client.recv_exact(c.data_after).value_or(std::vector<uint8_t>()),
                      std::vector<uint8_t>(c.data_after, 0));
        }
    }
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 0\n");
}

// The interrupt ends the server within about a second whatever it waits
// for on one client. The client bounds are lengthened to 100 s here and the
// exit is asserted within 10 s, so that only the interrupt can end a wait in
// time, however loaded the machine.
class InterruptWhileWaiting : public ::testing::Test {
 protected:
    void expect_prompt_exit(TestServer &server)
    {
        ASSERT_TRUE(server.signal(SIGINT));
        const auto sent = steady::now();
        auto status = server.wait_exit(30000);
        ASSERT_TRUE(status.has_value()) << "the interrupt was held";
        EXPECT_LT(steady::now() - sent, 10000ms);
        EXPECT_TRUE(status->exited());
        EXPECT_EQ(status->code, 2);
        EXPECT_EQ(server.output(), "Ctrl-C event\n");
    }
    TestIoBounds long_bounds{100000};
    emu::Bus bus;
};

TEST_F(InterruptWhileWaiting, BlockedSend)
{
    TestServer server(bus);
    ASSERT_TRUE(server.start());
    SmallWindowClient slow(server.port());
    ASSERT_TRUE(slow.ok());
    // 1 MiB of zeros for a cookie id that does not exist; the client reads
    // the line and stops.
    ASSERT_TRUE(slow.send_text(read_mem_line(999, 0x20000000, 4, 0x40000)));
    ASSERT_EQ(slow.line(), "1 -4 1048576\n");
    expect_prompt_exit(server);
}

TEST_F(InterruptWhileWaiting, GatheringAWrite)
{
    TestServer server(bus);
    ASSERT_TRUE(server.start({"-d3"}));
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("zolvix-tcp-write-mem 256 20000000 1 100 0\nAB"));
    ASSERT_TRUE(server.wait_log("tcp-write-mem : p(1)"));
    expect_prompt_exit(server);
}

TEST_F(InterruptWhileWaiting, BusyRetriesOfTheProbe)
{
    emu::Probe &probe = bus.add_probe(emu::v2_probe(kSerial));
    TestServer server(bus);
    ASSERT_TRUE(server.start());
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.request_line(open_line(kSerial)).value_or(""), "1 256\n");
    ASSERT_EQ(client.request_line("zolvix-usb-init-mode 256 0 1\n").value_or(""), "1 0\n");
    // Busy for every attempt: the retries would sleep about a minute.
    probe.inject_busy(emu::kStatusApWait, 1000);
    probe.clear_log();
    ASSERT_TRUE(client.send("zolvix-tcp-write-debug-reg 256 e000edf0 a05f0003 0\n"));
    for (int i = 0; i < 500 && probe.log().size() < 8; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(probe.log().size(), 8u) << "the probe was not retried";
    expect_prompt_exit(server);
}

TEST_F(InterruptWhileWaiting, LongMemoryRead)
{
    emu::Probe &probe = bus.add_probe(emu::v2_probe(kSerial));
    TestServer server(bus);
    ASSERT_TRUE(server.start());
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(client.request_line(open_line(kSerial)).value_or(""), "1 256\n");
    ASSERT_EQ(client.request_line("zolvix-usb-init-mode 256 0 1\n").value_or(""), "1 0\n");
    probe.clear_log();
    // 16 MiB: thousands of USB exchanges.
    ASSERT_TRUE(client.send(read_mem_line(256, 0x20000000, 4, 0x400000)));
    for (int i = 0; i < 500 && probe.log().size() < 20; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(probe.log().size(), 20u) << "the read did not start";
    expect_prompt_exit(server);
    EXPECT_LT(probe.log().size(), 16384u) << "the read was carried out to its end";
}

// "Ctrl-C event" written to a standard output whose reader has gone does
// not end the server by a broken-pipe signal.
TEST_F(InterruptWhileWaiting, StandardOutputWithoutReader)
{
    // A free loopback port.
    int probe_socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe_socket, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe_socket, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    close(probe_socket);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The server starts with the default broken-pipe action, as from a
        // shell (this test program may ignore the signal).
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(ZOLVIX_SERVER_PATH, ZOLVIX_SERVER_PATH, "-p", port.c_str(), "-d0",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(out[0]);  // the reader goes before anything is written

    TcpClient client;
    ASSERT_TRUE(client.connect(static_cast<uint16_t>(std::stoi(port))));
    EXPECT_EQ(client.request_line("get-nb-zolvix\n").value_or(""), "1 0\n");
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(10ms);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the server did not end";
    }
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

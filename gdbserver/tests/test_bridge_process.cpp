// The bridge as a child process between a raw remote-protocol client and the
// real server on an emulated bus (the probe's own sparse target: no qemu, no
// gdb needed). Checks what only the whole chain shows: the sockets and the
// loop, acknowledgements on a real connection, register numbering down to the
// probe, run control as the probe sees it, another client taking the probe
// out of debug mode, and a server that goes away while the core runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "emu_probe.h"
#include "emu_qemu_target.h"
#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"
#include "rsp_framing.h"
#include "support_files.h"
#include "support_ports.h"
#include "support_rsp_client.h"
#include "support_server.h"

namespace {

using namespace std::chrono_literals;

using test_support::read_file;
using test_support::RspClient;

// The probe's own sparse target.
emu::ProbeConfig sparse_probe()
{
    return emu::v2_probe("ABCDEFGHIJKLMNOPQRSTUVWX");
}

// A real core (qemu running the test program) behind the probe, when qemu and
// the program are there; the sparse target otherwise (the test skips).
std::shared_ptr<emu::QemuTarget> started_core;
emu::ProbeConfig qemu_probe()
{
    emu::ProbeConfig config = sparse_probe();
    started_core.reset();
    if (std::string(ZOLVIX_TEST_FIRMWARE).empty() || emu::find_program("qemu-system-arm").empty()) {
        return config;
    }
    emu::QemuOptions options;
    options.firmware = ZOLVIX_TEST_FIRMWARE;
    std::string error;
    started_core = emu::QemuTarget::start(options, &error);
    config.target = started_core;
    return config;
}

template <emu::ProbeConfig (*probe_config)()>
class BridgeFixture : public ::testing::Test {
 protected:
    emu::Bus bus;  // first: destroyed last
    emu::Probe &probe = bus.add_probe(probe_config());
    e2e::TestServer server{bus};
    pid_t bridge = -1;
    uint16_t gdb_port = 0;
    std::string log_path;
    RspClient gdb;

    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        char dir[] = "/tmp/gdb-bridge-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        log_path = std::string(dir) + "/bridge.log";
        for (int attempt = 0; attempt < 3 && !listening(); ++attempt)
            start_bridge();
        ASSERT_TRUE(listening()) << read_file(log_path);
        ASSERT_TRUE(gdb.connect(gdb_port));
    }

    void TearDown() override
    {
        if (bridge > 0) {
            kill(bridge, SIGKILL);
            waitpid(bridge, nullptr, 0);
        }
        std::remove(log_path.c_str());
        std::remove(log_path.substr(0, log_path.rfind('/')).c_str());
        started_core.reset();  // the probe holds the last reference: qemu ends with the bus
    }

    void start_bridge()
    {
        if (bridge > 0) {
            kill(bridge, SIGKILL);
            waitpid(bridge, nullptr, 0);
        }
        gdb_port = test_support::free_port();
        const std::string server_arg = "127.0.0.1:" + std::to_string(server.port());
        const std::string port_arg = std::to_string(gdb_port);
        bridge = fork();
        if (bridge == 0) {
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            // The probe's mode is checked at every operation, so that a test
            // needs no wait for the interval to pass.
            setenv("ZOLVIX_GDBSERVER_MODE_CHECK_MS", "0", 1);
            execl(ZOLVIX_GDBSERVER_PATH, "zolvix-gdbserver", "--server", server_arg.c_str(),
                  "--port", port_arg.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The bridge says so once it listens (or that it cannot).
        for (int i = 0; i < 1000; ++i) {
            const std::string log = read_file(log_path);
            if (log.find("listening for gdb") != std::string::npos ||
                log.find("cannot listen") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    bool listening() { return read_file(log_path).find("listening for gdb") != std::string::npos; }

    bool bridge_log_has(std::string_view text, int timeout_ms = e2e::kDefaultTimeoutMs)
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (read_file(log_path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Sends "c" once the bridge has the core halted, and waits until the probe
    // has been told to let it run.
    void continue_and_wait_running()
    {
        ASSERT_EQ(gdb.ask("?"), "T02");
        probe.clear_log();
        ASSERT_TRUE(gdb.send("c"));
        for (int i = 0; i < 1000 && dhcsr_writes().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(dhcsr_writes(), std::vector<uint32_t>{0xA05F0001u});  // C_DEBUGEN, no C_HALT
    }

    // DHCSR values the probe was asked to write, in order.
    std::vector<uint32_t> dhcsr_writes()
    {
        std::vector<uint32_t> out;
        for (const emu::Exchange &e : probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG))) {
            if (e.u32_at(2) == DCB_DHCSR)
                out.push_back(e.u32_at(6));
        }
        return out;
    }
};

using BridgeProcess = BridgeFixture<sparse_probe>;
using BridgeOnQemu = BridgeFixture<qemu_probe>;

TEST_F(BridgeProcess, RegistersAndMemoryReachTheProbe)
{
    auto supported = gdb.ask("qSupported:multiprocess+;swbreak+");
    ASSERT_TRUE(supported);
    EXPECT_NE(supported->find("PacketSize=4000"), std::string::npos);
    ASSERT_EQ(gdb.ask("QStartNoAckMode"), "OK");
    gdb.acks_off();

    // Register n of the description is core register n of the probe.
    auto regs = gdb.ask("g");
    ASSERT_TRUE(regs);
    ASSERT_EQ(regs->size(), 17u * 8);
    for (unsigned n = 0; n < 17; ++n) {
        const uint32_t v = emu::default_register_value(n);
        const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        EXPECT_EQ(regs->substr(n * 8, 8),
                  rsp::to_hex(std::string_view(reinterpret_cast<const char *>(le), 4)))
            << "register " << n;
    }
    EXPECT_EQ(gdb.ask("P10=78563412"), "OK");
    EXPECT_EQ(probe.core_register(16), 0x12345678u);

    EXPECT_EQ(gdb.ask("M20000001,5:1122334455"), "OK");
    EXPECT_EQ(probe.read_memory(0x20000001, 5),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(gdb.ask("m20000001,5"), "1122334455");

    // One gdb at a time: a second connection is closed, the first goes on.
    e2e::TcpClient second;
    ASSERT_TRUE(second.connect(gdb_port));
    EXPECT_TRUE(second.wait_closed());
    EXPECT_EQ(gdb.ask("m20000001,1"), "11");
}

TEST_F(BridgeProcess, RefusedSecondGdbSeesAnOrderlyEnd)
{
    ASSERT_EQ(gdb.ask("?"), "T02");
    // A second gdb sends its first packets at once, as gdb does, before the
    // bridge has looked at the connection.
    e2e::TcpClient second;
    ASSERT_TRUE(second.connect(gdb_port));
    ASSERT_TRUE(second.send("+" + rsp::frame_packet("qSupported:multiprocess+;swbreak+")));
    pollfd p{second.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, e2e::kDefaultTimeoutMs), 1);
    char byte;
    errno = 0;
    EXPECT_EQ(recv(second.fd(), &byte, 1, 0), 0)
        << "not an end of stream: " << std::strerror(errno);
    EXPECT_TRUE(bridge_log_has("connection refused"));
    // The first gdb goes on.
    EXPECT_EQ(gdb.ask("M20000001,1:5a"), "OK");
    EXPECT_EQ(gdb.ask("m20000001,1"), "5a");
}

TEST_F(BridgeProcess, ContinueAndInterruptDriveDhcsr)
{
    // The core runs until the interrupt byte halts it again.
    continue_and_wait_running();
    // A burst of interrupt bytes (a key held down) is one halt for the probe.
    ASSERT_TRUE(gdb.tcp().send(std::string(2000, '\x03')));
    EXPECT_EQ(gdb.receive(), "T02");
    const std::vector<uint32_t> writes = dhcsr_writes();
    EXPECT_EQ(writes, (std::vector<uint32_t>{0xA05F0001u, 0xA05F0003u}));
    EXPECT_EQ(probe.state().dhcsr & (1u << 17), 1u << 17);
}

TEST_F(BridgeProcess, ReentersDebugModeWhenAnotherClientClosesTheProbe)
{
    ASSERT_TRUE(gdb.ask("m20000000,4"));
    ASSERT_EQ(probe.state().mode, emu::kModeDebug);

    // Another client opens the same probe and leaves with close-device.
    e2e::TcpClient other;
    ASSERT_TRUE(other.connect(server.port()));
    auto descriptor = other.request_line("get-zolvix-descriptor 0\n");
    ASSERT_TRUE(descriptor);
    std::istringstream fields(*descriptor);
    std::string one, id;
    fields >> one >> id;
    auto cookie = other.request_line("open-device " + id + "\n");
    ASSERT_TRUE(cookie);
    ASSERT_TRUE(other.request_line("close-device " + cookie->substr(2)));
    ASSERT_EQ(probe.state().mode, emu::kModeMass);
    probe.clear_log();

    // The debugger sees nothing of it, and nothing reset the target.
    EXPECT_EQ(gdb.ask("M20000000,2:abcd"), "OK");
    EXPECT_EQ(probe.state().mode, emu::kModeDebug);
    EXPECT_TRUE(bridge_log_has("left debug mode"));
    EXPECT_TRUE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_RESET)).empty());  // no reset command
    for (const emu::Exchange &e : probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG)))
        EXPECT_NE(e.u32_at(2), SCB_AIRCR);
    EXPECT_EQ(probe.state().dhcsr & (1u << 17), 1u << 17);  // still halted
}

TEST_F(BridgeProcess, ServerLostWhileRunningEndsTheGdbConnection)
{
    continue_and_wait_running();
    // The bridge polls the running core: the server goes away between polls.
    for (int i = 0; i < 1000 && probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_READ_DEBUG_REG)).empty();
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
    server.stop();
    EXPECT_TRUE(gdb.tcp().wait_closed()) << read_file(log_path);
    EXPECT_TRUE(bridge_log_has("the server went away")) << read_file(log_path);
    EXPECT_EQ(kill(bridge, 0), 0) << "the bridge waits for the next gdb";
}

// A core that locks up ends qemu, and with it the target: gdb is told so,
// and its connection ends, rather than waiting for a stop that never comes.
// xPSR written as 0 (no thumb state) faults at the next instruction: first
// into the hard fault handler, then, inside it, past any handler.
TEST_F(BridgeOnQemu, LockedUpCoreEndsTheGdbConnectionWithAMessage)
{
    if (!started_core)
        GTEST_SKIP() << "qemu-system-arm or the Cortex-M test program is missing";
    ASSERT_EQ(gdb.ask("?"), "T02");
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(gdb.ask("P10=00000000"), "OK") << round;
        ASSERT_TRUE(gdb.send("c"));
        if (round == 1)
            break;
        // The core takes the fault and loops in its handler until interrupted.
        for (int i = 0;
             i < 1000 && (started_core->alive() &&
                          probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_READ_DEBUG_REG)).size() < 4);
             ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(gdb.tcp().send(std::string_view("\x03", 1)));
        ASSERT_EQ(gdb.receive(), "T02");
        auto xpsr = gdb.ask("p10");
        ASSERT_TRUE(xpsr);
        ASSERT_EQ(xpsr->substr(0, 2), "03") << "in the hard fault handler: " << *xpsr;
    }
    const auto said = gdb.receive(30000);
    ASSERT_TRUE(said) << read_file(log_path);
    std::string text;
    ASSERT_TRUE(said->size() > 1 && (*said)[0] == 'O' && rsp::from_hex(said->substr(1), text))
        << *said;
    EXPECT_NE(text.find("the target does not answer any more"), std::string::npos) << text;
    EXPECT_TRUE(gdb.tcp().wait_closed());
    EXPECT_TRUE(bridge_log_has("the target does not answer: ending the gdb connection"));
    EXPECT_FALSE(started_core->alive());
    EXPECT_TRUE(started_core->locked_up());
}

// The command line alone: no server is reached.
TEST(BridgeCommandLine, VersionAndAMalformedServerInTheEnvironment)
{
    struct Case {
        const char *env;  // ZOLVIX_SERVER, or nullptr
        const char *args;
        int status;
        std::string output;  // what stdout (and stderr) begin with
    };
    const Case cases[] = {
        {nullptr, "--version", 0, "zolvix-gdbserver " ZOLVIX_PROJECT_VERSION "\n"},
        {"127.0.0.1:abc", "--port 1", 2, "zolvix-gdbserver: ZOLVIX_SERVER=127.0.0.1:abc: expected"},
        {nullptr, "--server 43101", 2, "zolvix-gdbserver: --server 43101: a port alone"},
    };
    for (const Case &c : cases) {
        std::string command;
        if (c.env)
            command = std::string("ZOLVIX_SERVER='") + c.env + "' ";
        command += std::string(ZOLVIX_GDBSERVER_PATH) + " " + c.args + " 2>&1";
        FILE *out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, out))
            text.append(buf, n);
        const int status = pclose(out);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
        EXPECT_EQ(text.substr(0, c.output.size()), c.output) << c.args;
    }
}

}  // namespace

// zolvix and zolvix-gdbserver against the real server on an emulated bus:
// they choose a probe the same way, refuse the same choices with the same
// words at start, and reset the core the same way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu_probe.h"
#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"
#include "support_cmd_client.h"
#include "support_files.h"
#include "support_ports.h"
#include "support_rsp_client.h"
#include "support_server.h"
#include "zolvix_client.h"

namespace {

using namespace std::chrono_literals;

// The two serials differ only in one letter, so a line that names probe B cannot pass for one that
// names A.
const std::string kSerialA = "SHAREDCHOICE-A-012345678";
const std::string kSerialB = "SHAREDCHOICE-B-012345678";
// Bound of every wait for a program; far beyond what any step takes.
constexpr auto kProgramBound = 60s;

using test_support::read_file;

// A program started with its standard output and error in files.
class Program {
 public:
    // Programs started with the same `dir` write to the same two files, and each start truncates
    // them. Read what one program printed before starting the next.
    Program(const std::string &dir, std::vector<std::string> argv)
        : out_path_(dir + "/out"), err_path_(dir + "/err")
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // Standard input is /dev/null, so a program that reads it gets end-of-file instead of
            // waiting on the test's terminal.
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            // execv takes an array of mutable char pointers ended by a null one. They point into
            // argv's strings, so argv must not change after this loop.
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. 127 is what a shell reports for a command it can't
            // find, and _exit skips the exit handlers and the flushing of stdio buffers that the
            // child inherited from the test.
            _exit(127);
        }
    }
    ~Program()
    {
        // pid_ turns -1 once the program has been reaped, so only one not yet waited for is killed
        // here. This is how a bridge that still listens ends when its unique_ptr goes; the waitpid
        // makes sure it is gone before the test moves on.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // The exit status once it ended (-1: still running at the bound).
    int wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + kProgramBound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A normal exit gives its own status, e.g. 2; death by a signal gives 128 plus its
                // number as a shell does, e.g. 137 for SIGKILL (9).
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        // pid_ stays set, so the destructor still kills the program.
        return -1;
    }
    // Whether its standard error came to hold `text` (false when it ended or
    // the bound passed first).
    bool err_shows(const std::string &text)
    {
        const auto deadline = std::chrono::steady_clock::now() + kProgramBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos)
                return true;
            // The program may write the text and end between the read above and this check, so the
            // file is read once more after it was reaped. Its exit status is dropped here; a test
            // that needs it calls wait() instead.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return err().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The file is read anew at each call, so a program that still runs shows what it has written
    // so far.
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

 private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

class BothPrograms : public ::testing::Test {
 protected:
    void SetUp() override
    {
        scratch = std::make_unique<test_support::ScratchDir>("zolvix-target-programs");
        ASSERT_FALSE(scratch->path().empty());
        dir = scratch->path();
    }
    void TearDown() override
    {
        server.reset();
        scratch.reset();
    }
    void start(const std::vector<emu::ProbeConfig> &configs)
    {
        // The probes go on the bus before the server starts, and `probes` keeps the order of
        // `configs`: probes[0] is the first one given.
        for (const auto &c : configs)
            probes.push_back(&bus.add_probe(c));
        server = std::make_unique<e2e::TestServer>(bus);
        ASSERT_TRUE(server->start()) << server->errors();
    }
    std::string server_arg() const { return "127.0.0.1:" + std::to_string(server->port()); }

    std::unique_ptr<Program> run_zolvix(std::vector<std::string> args)
    {
        // The path goes in front because Program executes the first argument; the caller's options
        // and command follow --server.
        args.insert(args.begin(), {ZOLVIX_CLIENT_PATH, "--server", server_arg()});
        return std::make_unique<Program>(dir, std::move(args));
    }
    std::unique_ptr<Program> bridge(std::vector<std::string> args, uint16_t port)
    {
        args.insert(args.begin(), {ZOLVIX_GDBSERVER_PATH, "--server", server_arg(), "--port",
                                   std::to_string(port)});
        return std::make_unique<Program>(dir, std::move(args));
    }

    std::unique_ptr<test_support::ScratchDir> scratch;  // removed after the server
    std::string dir;
    emu::Bus bus;
    std::vector<emu::Probe *> probes;
    // Declared after `bus`, which it is built on, so it is also destroyed before it.
    std::unique_ptr<e2e::TestServer> server;
};

// Always eight lower-case digits, padded with zeros: 0x1a2b becomes "00001a2b".
std::string hex_id(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", id);
    return text;
}

// An error output without the "PROGRAM: " it starts with.
std::string message_of(const std::string &err, const std::string &program)
{
    // With "zolvix" as the program, "zolvix: no probe" becomes "no probe". Output without the
    // prefix comes back marked, so that a comparison fails and shows the whole text.
    const std::string prefix = program + ": ";
    if (err.rfind(prefix, 0) != 0)
        return "(no '" + prefix + "' at the start) " + err;
    return err.substr(prefix.size());
}

TEST_F(BothPrograms, AcceptTheSameProbeFormsAndRefuseTheSameChoicesAtStart)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB, emu::kPid374B)});
    zolvix::Connection c;
    ASSERT_TRUE(c.connect({"127.0.0.1", server->port()}));
    const auto listed = c.list();
    ASSERT_TRUE(listed && listed->size() == 2u);
    // The order of the list is not assumed: B is found by its serial, and its position and id are
    // taken from the server's answer.
    const zolvix::ProbeEntry b = (*listed)[0].info.serial == kSerialB ? (*listed)[0] : (*listed)[1];
    c.close();
    const std::string b_line =
        std::to_string(b.position) + " " + hex_id(b.info.probe_id) + " " + kSerialB;

    // Every form names probe B, in both programs.
    const std::vector<std::string> forms = {kSerialB, hex_id(b.info.probe_id),
                                            "0x" + hex_id(b.info.probe_id),
                                            std::to_string(b.position)};
    for (const std::string &form : forms) {
        SCOPED_TRACE(form);
        auto z = run_zolvix({"--probe", form, "info"});
        ASSERT_EQ(z->wait(), 0) << z->err();
        EXPECT_NE(z->out().find("probe         " + b_line), std::string::npos) << z->out();

        // Unlike zolvix info, the bridge keeps running once it has chosen a probe, so the test
        // waits for its text and not for its end.
        auto g = bridge({"--probe", form}, test_support::free_port());
        ASSERT_TRUE(g->err_shows("listening for gdb")) << g->err();
        EXPECT_NE(g->err().find("Info : probe " + b_line + "\n"), std::string::npos) << g->err();
    }

    // Refusals: the same status and the same words, before gdb could connect.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message_start;
    };
    const Case cases[] = {
        {{}, 2, "2 probes attached; choose one with --probe:\n  "},
        {{"--probe", "NO-SUCH-PROBE"}, 1, "no probe matches --probe NO-SUCH-PROBE (2 attached)"},
        {{"--probe", "7"}, 1, "no probe matches --probe 7 (2 attached)"},
    };
    for (const Case &r : cases) {
        SCOPED_TRACE(r.message_start);
        // A copy, because only zolvix needs a command; the bridge gets the bare choice below.
        std::vector<std::string> z_args = r.args;
        z_args.push_back("info");
        auto z = run_zolvix(z_args);
        const int z_status = z->wait();
        // Taken before the bridge starts, which overwrites the same error file.
        const std::string z_message = message_of(z->err(), "zolvix");

        const uint16_t port = test_support::free_port();
        auto g = bridge(r.args, port);
        // A bridge that accepted the choice would go on listening, and wait() would then return -1
        // at the bound.
        const int g_status = g->wait();
        const std::string g_message = message_of(g->err(), "zolvix-gdbserver");

        EXPECT_EQ(z_status, r.status) << z->err();
        EXPECT_EQ(g_status, r.status) << g->err();
        EXPECT_EQ(z_message.rfind(r.message_start, 0), 0u) << z_message;
        // Compares the whole text, including what follows message_start, such as the list of
        // probes in the first case.
        EXPECT_EQ(g_message, z_message);
        EXPECT_EQ(g->err().find("listening for gdb"), std::string::npos) << g->err();
    }
}

// The remote-protocol end that gdb would be.
using GdbEnd = test_support::RspClient;

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The register writes the probe received, in log order, as (address, value). In each request the
// address is at byte 2, after the two command bytes, and the value at byte 6.
Writes debug_register_writes(emu::Probe &probe)
{
    Writes out;
    for (const emu::Exchange &e : probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG)))
        out.emplace_back(e.u32_at(2), e.u32_at(6));
    return out;
}

TEST_F(BothPrograms, ResetTheCoreTheSameWay)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    struct Case {
        std::vector<std::string> zolvix_args;
        const char *monitor;
    };
    const Case cases[] = {
        {{"reset"}, "reset"},
        {{"reset", "--halt"}, "reset halt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.monitor);
        // The same start for both: core halted (as the bridge leaves it once gdb
        // is attached), no vector catch.
        auto halt = run_zolvix({"halt"});
        ASSERT_EQ(halt->wait(), 0) << halt->err();
        // Written once halt has ended, with the log cleared last, so that only the reset's own
        // writes are compared.
        probe.write_memory_u32(DCB_DEMCR, 0x01000000);
        probe.clear_log();
        auto z = run_zolvix(c.zolvix_args);
        ASSERT_EQ(z->wait(), 0) << z->err();
        const Writes by_zolvix = debug_register_writes(probe);

        const uint16_t port = test_support::free_port();
        auto g = bridge({}, port);
        ASSERT_TRUE(g->err_shows("listening for gdb")) << g->err();
        GdbEnd gdb;
        ASSERT_TRUE(gdb.connect(port));
        // The answer also shows that attaching is done, so the writes it caused fall before the
        // log is cleared.
        ASSERT_EQ(gdb.ask("?"), "T02");  // attached: the core is halted
        // Attaching may have changed the register, so the start value is set again to match the
        // zolvix run.
        probe.write_memory_u32(DCB_DEMCR, 0x01000000);
        probe.clear_log();
        ASSERT_EQ(gdb.monitor(c.monitor), "OK");
        const Writes by_bridge = debug_register_writes(probe);

        // Equal means the same registers, the same values and the same order.
        EXPECT_EQ(by_zolvix, by_bridge);
        // A system reset through AIRCR, not the probe's reset line.
        EXPECT_NE(std::find(by_zolvix.begin(), by_zolvix.end(),
                            std::make_pair(SCB_AIRCR, AIRCR_VECTKEY | AIRCR_SYSRESETREQ)),
                  by_zolvix.end());
        EXPECT_EQ(probe.state().resets, 0u);
    }
}

// Both programs give the probe back as they found it: out of debug mode when
// they brought it in, left in it when it was there already.
TEST_F(BothPrograms, GiveTheProbeBackAsTheyFoundIt)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    for (const uint8_t found : {emu::kModeMass, emu::kModeDebug}) {
        SCOPED_TRACE(found == emu::kModeDebug ? "found in debug mode" : "found out of debug mode");
        probe.set_mode(found);
        auto z = run_zolvix({"halt"});
        ASSERT_EQ(z->wait(), 0) << z->err();
        EXPECT_EQ(probe.state().mode, found);

        // Set again, so that the bridge starts from the intended mode even if zolvix left another
        // one.
        probe.set_mode(found);
        const uint16_t port = test_support::free_port();
        auto g = bridge({}, port);
        ASSERT_TRUE(g->err_shows("listening for gdb")) << g->err();
        {
            // This block closes gdb's connection at its end, before the test waits for the bridge
            // to report it.
            GdbEnd gdb;
            ASSERT_TRUE(gdb.connect(port));
            ASSERT_EQ(gdb.ask("?"), "T02");
            // While gdb is attached the probe is in debug mode, however it was found.
            EXPECT_EQ(probe.state().mode, emu::kModeDebug);
            ASSERT_EQ(gdb.ask("D"), "OK");
        }
        // The OK to the detach (D) is not taken as the end: the mode is read only after the bridge
        // has reported the connection over.
        ASSERT_TRUE(g->err_shows("gdb connection over")) << g->err();
        EXPECT_EQ(probe.state().mode, found);
    }
}

}  // namespace

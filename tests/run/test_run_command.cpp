// zolvix load, run and rtt against the real server and a Cortex-M3 core in
// qemu behind an emulated probe, with the test programs of tests/firmware.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu_probe.h"
#include "emu_qemu_target.h"
#include "hw/probe_commands.h"
#include "support_files.h"
#include "support_server.h"

namespace {

const std::string kFirmwareDir = ZOLVIX_RUN_FIRMWARE_DIR;

struct Outcome {
    int status = -1;  // -1: did not end in time
    std::string out;
    std::string err;
};

std::string expected_lines()
{
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

class RunCommand : public ::testing::Test {
 protected:
    void SetUp() override
    {
        if (kFirmwareDir.empty())
            GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M test programs";
        if (emu::find_program("qemu-system-arm").empty())
            GTEST_SKIP() << "qemu-system-arm is not installed";
        scratch = std::make_unique<test_support::ScratchDir>("zolvix-run");
        ASSERT_FALSE(scratch->path().empty());
        dir = scratch->path();
    }
    void TearDown() override
    {
        server.reset();
        scratch.reset();
    }
    // The core runs `program` from power-up, as on a board.
    void start(const std::string &program)
    {
        emu::QemuOptions options;
        options.firmware = program;
        std::string error;
        auto core = emu::QemuTarget::start(options, &error);
        ASSERT_TRUE(core) << error;
        emu::ProbeConfig config = emu::v2_probe("RUNCOMMANDPROBE-01234567");
        config.target = core;
        probe = &bus.add_probe(config);
        server = std::make_unique<e2e::TestServer>(bus);
        ASSERT_TRUE(server->start()) << server->errors();
    }
    // zolvix --server <the test server> ARGS, ended after 120 s at most.
    Outcome zolvix(const std::vector<std::string> &args) { return wait_for(spawn(args)); }
    // Starts zolvix ARGS and returns its process id; its output goes to the
    // files out and err of the test's directory.
    pid_t spawn(const std::vector<std::string> &args, const std::string &input = "/dev/null")
    {
        std::vector<std::string> argv = {ZOLVIX_CLIENT_PATH, "--server",
                                         "127.0.0.1:" + std::to_string(server->port())};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out_path = dir + "/out", err_path = dir + "/err";
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            dup2(open(input.c_str(), O_RDONLY), 0);
            std::vector<char *> v;
            for (auto &a : argv)
                v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        return pid;
    }
    // A second zolvix beside one of spawn(), its output thrown away; its
    // exit status from wait_other (-1: it did not end in 60 s).
    pid_t spawn_other(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {ZOLVIX_CLIENT_PATH, "--server",
                                         "127.0.0.1:" + std::to_string(server->port())};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0), dup2(null_fd, 1), dup2(null_fd, 2);
            std::vector<char *> v;
            for (auto &a : argv)
                v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        return pid;
    }
    static int wait_other(pid_t pid)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int wstatus = 0;
        while (waitpid(pid, &wstatus, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    // Waits (at most 120 s) for a process of spawn() to end.
    Outcome wait_for(pid_t pid)
    {
        Outcome r;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int wstatus = 0;
        while (waitpid(pid, &wstatus, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                r.err = "did not end in time";
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = test_support::read_file(dir + "/out");
        r.err = test_support::read_file(dir + "/err");
        return r;
    }
    static std::string firmware(const std::string &name) { return kFirmwareDir + "/" + name; }
    size_t memory_writes() const
    {
        return probe->log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT)).size() +
               probe->log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_8BIT)).size();
    }

    std::unique_ptr<test_support::ScratchDir> scratch;  // removed after the server
    std::string dir;
    emu::Bus bus;
    emu::Probe *probe = nullptr;
    std::unique_ptr<e2e::TestServer> server;
};

TEST_F(RunCommand, RunPrintsEveryLineOnceInOrderAndEndsWithTheProgramStatus)
{
    start(ZOLVIX_TEST_FIRMWARE);  // another program runs when we come
    Outcome r = zolvix({"run", "--time-limit", "100", firmware("rtt_lines.elf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_lines());

    r = zolvix({"run", "--time-limit", "100", firmware("semihost_exit.elf")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "semihosting: hello\nsemihosting: a buffer of 32 byte\n");
    EXPECT_NE(r.err.find("semihosting: to the error stream\n"), std::string::npos) << r.err;

    // A program that never ends: the time limit has its own status.
    r = zolvix({"run", "--time-limit", "0.5", ZOLVIX_TEST_FIRMWARE});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_NE(r.err.find("time limit reached"), std::string::npos) << r.err;
}

// The program was there before us (qemu loaded it at power-up): its first
// semihosting call halts the core until attach serves it.
TEST_F(RunCommand, AttachServesTheProgramAlreadyRunning)
{
    start(firmware("semihost_exit.elf"));
    const Outcome r = zolvix({"attach", "--time-limit", "20"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "semihosting: hello\nsemihosting: a buffer of 32 byte\n");
}

// Ctrl-C detaches and leaves the program running.
TEST_F(RunCommand, InterruptDetachesAndTheCoreRunsOn)
{
    start(ZOLVIX_TEST_FIRMWARE);
    const pid_t pid = spawn({"run", ZOLVIX_TEST_FIRMWARE});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (test_support::read_file(dir + "/err").find("loaded") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGINT);
    const Outcome r = wait_for(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("detached; the core runs on"), std::string::npos) << r.err;
    const Outcome info = zolvix({"info"});
    EXPECT_NE(info.out.find("target state  running"), std::string::npos) << info.out << info.err;
}

// rtt reads a program that was reset under it (its control block cleared
// and built again) from the start once more, and ends on Ctrl-C.
TEST_F(RunCommand, RttReadsTheProgramAgainAfterAReset)
{
    start(firmware("rtt_lines.elf"));
    const pid_t pid = spawn({"rtt"});
    const std::string once = expected_lines(), twice = once + once;
    const auto wait_output = [&](const std::string &want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (test_support::read_file(dir + "/out").size() < want.size() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test_support::read_file(dir + "/out") == want;
    };
    EXPECT_TRUE(wait_output(once));
    // The program has ended (halted on its exit call, which rtt leaves alone).
    const pid_t reset = spawn_other({"reset"});
    EXPECT_EQ(wait_other(reset), 0);
    EXPECT_TRUE(wait_output(twice));
    kill(pid, SIGINT);
    const Outcome r = wait_for(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, twice);
}

// Another program, its control block elsewhere, loaded and started while
// rtt runs: rtt finds the new block and prints the new program's lines.
TEST_F(RunCommand, RttFollowsAProgramReplacedUnderIt)
{
    start(firmware("rtt_lines.elf"));
    const auto symbols = [](const std::string &file) {
        char at[16];
        std::snprintf(at, sizeof at, "0x%08x", emu::load_symbol_listing(file).at("zolvix_rtt"));
        return std::string(at);
    };
    const std::string old_at = symbols(firmware("rtt_lines.sym")),
                      new_at = symbols(firmware("rtt_lines_moved.sym"));
    ASSERT_NE(old_at, new_at);
    std::string moved;
    for (int i = 0; i < 300; i++)
        moved += "moved " + std::to_string(i) + "\n";

    const pid_t pid = spawn({"rtt"});
    const auto wait_output = [&](const std::string &want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (test_support::read_file(dir + "/out").size() < want.size() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test_support::read_file(dir + "/out") == want;
    };
    EXPECT_TRUE(wait_output(expected_lines()));
    EXPECT_EQ(wait_other(spawn_other({"load", firmware("rtt_lines_moved.elf")})), 0);
    // load leaves the core halted: reset, then let it run.
    EXPECT_EQ(wait_other(spawn_other({"reset", "--halt"})), 0);
    EXPECT_EQ(wait_other(spawn_other({"run"})), 0);
    EXPECT_TRUE(wait_output(expected_lines() + moved));
    kill(pid, SIGINT);
    const Outcome r = wait_for(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, expected_lines() + moved);
    EXPECT_NE(r.err.find("control block found at " + old_at), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("control block found again at " + new_at + " (by search)"),
              std::string::npos)
        << r.err;
}

// Standard input goes to down-channel 0; the program echoes it back.
TEST_F(RunCommand, RttSendsStandardInputToTheProgram)
{
    start(firmware("rtt_echo.elf"));
    // More than the 32-byte down buffer holds at once.
    std::string input, echoed;
    for (int i = 0; i < 10; i++) {
        const std::string line = "message number " + std::to_string(i) + "\n";
        input += line;
        echoed += "echo: " + line;
    }
    {
        std::ofstream f(dir + "/in");
        f << input;
    }
    const pid_t pid = spawn({"rtt"}, dir + "/in");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (test_support::read_file(dir + "/out").size() < echoed.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGINT);
    const Outcome r = wait_for(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, echoed);
}

TEST_F(RunCommand, ControlBlockFoundBySymbolAndBySearch)
{
    start(ZOLVIX_TEST_FIRMWARE);
    const std::map<std::string, uint32_t> symbols =
        emu::load_symbol_listing(firmware("rtt_lines.sym"));
    ASSERT_TRUE(symbols.count("zolvix_rtt"));
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", symbols.at("zolvix_rtt"));

    Outcome r = zolvix({"run", "--time-limit", "100", firmware("rtt_lines.elf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("control block found at ") + at + " (symbol zolvix_rtt)"),
              std::string::npos)
        << r.err;

    // Intel HEX has no symbols: the block is searched for.
    r = zolvix({"run", "--time-limit", "100", firmware("rtt_lines.hex")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_lines());
    EXPECT_NE(r.err.find(std::string("control block found at ") + at + " (by search)"),
              std::string::npos)
        << r.err;

    // The program has ended; its block stays. rtt finds it by the ELF file's
    // symbol and reads nothing more (every line was read).
    r = zolvix({"rtt", "--time-limit", "0.3", "--elf", firmware("rtt_lines.elf")});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("found at ") + at + " (symbol zolvix_rtt)"), std::string::npos)
        << r.err;
}

TEST_F(RunCommand, LoadWithSkipUnchangedWritesNothingTheSecondTime)
{
    start(ZOLVIX_TEST_FIRMWARE);
    Outcome r = zolvix({"load", "--skip-unchanged", firmware("rtt_lines.hex")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t writes = memory_writes();
    EXPECT_GT(writes, 0u);

    r = zolvix({"load", "--skip-unchanged", "--verify", firmware("rtt_lines.elf")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("verified; skipped 1 of 1 blocks"), std::string::npos) << r.err;
    EXPECT_EQ(memory_writes(), writes);

    // Memory that takes no writes stops the load, named.
    r = zolvix({"load", "--address", "0x30000000", firmware("rtt_lines.sym")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refused the write at 0x30000000: this memory needs a flash programmer"),
              std::string::npos)
        << r.err;

    // Usage errors come before any connection.
    r = zolvix({"load", firmware("rtt_lines.sym")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("needs its load address (--address)"), std::string::npos) << r.err;
}

}  // namespace

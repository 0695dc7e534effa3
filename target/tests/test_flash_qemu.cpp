// zolvix flash, erase and info against the real server and an nRF51 in
// qemu (its micro:bit machine, with qemu's model of the NVMC) behind an
// emulated probe. The programs (test_flash_counter.c) count in RAM and say
// which program they are, so a test sees which one runs and that it runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu_probe.h"
#include "emu_qemu_target.h"
#include "support_files.h"
#include "support_server.h"

namespace {

const std::string kPrograms = ZOLVIX_FLASH_FIRMWARE_DIR;
constexpr uint32_t kCodeSize = 256 * 1024;
constexpr uint32_t kUicr = 0x10001000;

struct Outcome {
    int status = -1;  // -1: did not end in time
    std::string out;
    std::string err;
};

std::string program(const std::string &name)
{
    return kPrograms + "/" + name;
}

// An Intel HEX file of `pieces` (address, bytes), 16 bytes a record.
std::string ihex(const std::vector<std::pair<uint32_t, std::string>> &pieces)
{
    std::string text;
    const auto record = [&](uint8_t type, uint16_t address, const std::string &data) {
        char head[16];
        std::snprintf(head, sizeof head, ":%02X%04X%02X", unsigned(data.size()), address, type);
        unsigned sum = data.size() + (address >> 8) + (address & 0xFF) + type;
        text += head;
        for (const char c : data) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", uint8_t(c));
            text += b;
            sum += uint8_t(c);
        }
        char tail[8];
        std::snprintf(tail, sizeof tail, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += tail;
    };
    for (const auto &[address, bytes] : pieces) {
        for (size_t off = 0; off < bytes.size(); off += 16) {
            const uint32_t at = address + static_cast<uint32_t>(off);
            record(4, 0, std::string{char(at >> 24), char(at >> 16)});
            record(0, static_cast<uint16_t>(at), bytes.substr(off, 16));
        }
    }
    record(1, 0, "");
    return text;
}

class FlashOnNrf51 : public ::testing::Test {
 protected:
    void SetUp() override
    {
        if (kPrograms.empty())
            GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no nRF51 programs";
        if (emu::find_program("qemu-system-arm").empty())
            GTEST_SKIP() << "qemu-system-arm is not installed";
        scratch = std::make_unique<test_support::ScratchDir>("zolvix-flash");
        ASSERT_FALSE(scratch->path().empty());
        dir = scratch->path();
    }
    void TearDown() override
    {
        server.reset();
        scratch.reset();
    }
    // The chip runs `elf` from power-up, as a board does.
    void start(const std::string &elf, const std::string &machine = "microbit")
    {
        emu::QemuOptions options;
        options.firmware = elf;
        options.machine = machine;
        std::string error;
        auto core = emu::QemuTarget::start(options, &error);
        ASSERT_TRUE(core) << error;
        emu::ProbeConfig config = emu::v2_probe("FLASHPROBE-0123456789012");
        config.target = core;
        bus.add_probe(config);
        server = std::make_unique<e2e::TestServer>(bus);
        ASSERT_TRUE(server->start()) << server->errors();
    }
    // zolvix --server <the test server> ARGS with `environment` added,
    // ended after 120 s at most.
    Outcome zolvix(const std::vector<std::string> &args,
                   const std::vector<std::pair<std::string, std::string>> &environment = {})
    {
        std::vector<std::string> argv = {ZOLVIX_CLIENT_PATH, "--server",
                                         "127.0.0.1:" + std::to_string(server->port())};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out_path = dir + "/out", err_path = dir + "/err";
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            dup2(open("/dev/null", O_RDONLY), 0);
            for (const auto &[name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char *> v;
            for (auto &a : argv)
                v.push_back(a.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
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
        r.out = test_support::read_file(out_path);
        r.err = test_support::read_file(err_path);
        return r;
    }
    // Target memory through zolvix read.
    std::string memory(uint32_t address, uint32_t length)
    {
        const Outcome r = zolvix(
            {"read", std::to_string(address), std::to_string(length), "-o", dir + "/memory"});
        EXPECT_EQ(r.status, 0) << r.err;
        return test_support::read_file(dir + "/memory");
    }
    uint32_t word(uint32_t address)
    {
        const std::string b = memory(address, 4);
        if (b.size() != 4)
            return 0xDEADBEEF;
        return uint8_t(b[0]) | uint8_t(b[1]) << 8 | uint8_t(b[2]) << 16 |
               uint32_t(uint8_t(b[3])) << 24;
    }
    // Whether the program `name` (its id `id`, counting by `step`) runs: its
    // id in place and its counter moving on.
    ::testing::AssertionResult runs(const std::string &name, uint32_t id, uint32_t step)
    {
        const auto symbols = emu::load_symbol_listing(program(name + ".sym"));
        const uint32_t counter = symbols.at("counter"), id_at = symbols.at("program_id");
        if (word(id_at) != id)
            return ::testing::AssertionFailure() << "program id " << word(id_at);
        const uint32_t first = word(counter);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const uint32_t now = word(counter);
            if (now % step != 0)
                return ::testing::AssertionFailure() << "counter " << now;
            if (now != first)
                return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() > deadline) {
                return ::testing::AssertionFailure() << "the counter stays at " << now;
            }
        }
    }

    std::unique_ptr<test_support::ScratchDir> scratch;  // removed after the server
    std::string dir;
    emu::Bus bus;
    std::unique_ptr<e2e::TestServer> server;
};

// info names the chip; a program flashed over the one running runs after
// the reset, and a second one over it (by the probe's own writes this time)
// after a plain reset.
TEST_F(FlashOnNrf51, FlashedProgramsRunByLoaderAndByProbeWrites)
{
    start(program("flash_counter_a.elf"));
    Outcome r = zolvix({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chip          nRF51 (HWID 0x"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("flash         code  0x00000000  256.0 KiB, erased in units of 1024 bytes\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("flash         UICR  0x10001000"), std::string::npos) << r.out;
    ASSERT_TRUE(runs("flash_counter_a", 0xA, 1));

    r = zolvix({"--json", "flash", program("flash_counter_b.elf"), "--verify", "--reset-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"loader\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"running\":true"), std::string::npos) << r.out;
    EXPECT_TRUE(runs("flash_counter_b", 0xB, 3));

    r = zolvix({"--json", "flash", program("flash_counter_a.elf"), "--verify"},
               {{"ZOLVIX_TEST_FLASH_NO_LOADER", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"loader\":false,\"verified\":true,\"loaded_elsewhere\":0,"
                         "\"running\":false}"),
              std::string::npos)
        << r.out;
    r = zolvix({"--json", "info"});
    EXPECT_NE(r.out.find("\"target_state\":\"halted\""), std::string::npos) << r.out;
    // A reset without --halt leaves the core running (the state read right
    // after it may still show the reset itself).
    r = zolvix({"reset"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(runs("flash_counter_a", 0xA, 1));
    r = zolvix({"--json", "info"});
    EXPECT_NE(r.out.find("\"target_state\":\"running\""), std::string::npos) << r.out;
}

// --skip-unchanged: nothing written for the image the chip holds, only the
// changed page after a one-byte change.
TEST_F(FlashOnNrf51, SkipUnchangedWritesOnlyTheChangedPage)
{
    start(program("flash_counter_a.elf"));
    Outcome r = zolvix(
        {"--json", "flash", program("flash_counter_a.bin"), "--address", "0", "--skip-unchanged"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"erased\":[],\"written\":[],"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"bytes_written\":0"), std::string::npos) << r.out;

    std::string image = test_support::read_file(program("flash_counter_a.bin"));
    ASSERT_GT(image.size(), 0x1500u);
    image[0x1480] ^= 0x01;  // in the filler, page 5
    const std::string changed = dir + "/changed.bin";
    std::ofstream(changed, std::ios::binary) << image;
    r = zolvix({"--json", "flash", changed, "--address", "0", "--skip-unchanged", "--verify"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find(
            "\"erased\":[{\"address\":5120,\"length\":1024}],\"written\":[{\"address\":5120,"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(memory(0x1480, 1), std::string(1, image[0x1480]));
    EXPECT_EQ(memory(0, static_cast<uint32_t>(image.size())), image);
}

// An image with a part in flash and a part in RAM: the flash part through
// the controller, the RAM part as load writes it.
TEST_F(FlashOnNrf51, ImagePartsOutsideFlashAreLoaded)
{
    start(program("flash_counter_a.elf"));
    const std::string in_flash(40, '\x11'), in_ram(48, '\x22');
    const std::string file = dir + "/two.hex";
    std::ofstream(file) << ihex({{0x8000, in_flash}, {0x20003000, in_ram}});
    const Outcome r = zolvix({"--json", "flash", file, "--verify"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"written\":[{\"address\":32768,\"length\":40}]"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"loaded_elsewhere\":48"), std::string::npos) << r.out;
    EXPECT_EQ(memory(0x8000, 40), in_flash);
    EXPECT_EQ(memory(0x20003000, 48), in_ram);
}

// Erase of a range takes its pages only; erase --chip leaves every word of
// flash and UICR erased and the core halted.
TEST_F(FlashOnNrf51, EraseRangeAndWholeChip)
{
    start(program("flash_counter_a.elf"));
    Outcome r = zolvix({"erase", "0x400", "0x800"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(memory(0x400, 0x800), std::string(0x800, '\xff'));
    EXPECT_NE(memory(0x3FC, 4), std::string(4, '\xff'));
    EXPECT_NE(memory(0xC00, 4), std::string(4, '\xff'));

    r = zolvix({"erase", "0x400", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the page at 0x00000400 is only partly in the range"), std::string::npos)
        << r.err;

    r = zolvix({"erase", "--chip"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("erased the whole chip (code and UICR); the core is halted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(memory(0, kCodeSize), std::string(kCodeSize, '\xff'));
    EXPECT_EQ(memory(kUicr, 0x100), std::string(0x100, '\xff'));
    r = zolvix({"--json", "info"});
    EXPECT_NE(r.out.find("\"target_state\":\"halted\""), std::string::npos) << r.out;
}

// A page the programming left out is found by the verify, with its address
// and the controller's flags.
TEST_F(FlashOnNrf51, VerifyFailureNamesTheAddressAndTheFlags)
{
    start(program("flash_counter_a.elf"));
    const Outcome r = zolvix({"flash", program("flash_counter_b.elf"), "--chip-erase", "--verify"},
                             {{"ZOLVIX_TEST_FLASH_SKIP_PAGE", "0x400"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("verify: first difference at 0x00000400: flash holds ff where 5a was "
                         "written (NVMC READY=0x1 CONFIG=0x0)"),
              std::string::npos)
        << r.err;
}

// A core without a flash family (qemu's mps2-an385, whose memory at the
// nRF51's FICR addresses is missing): info says so, flash and erase refuse
// before they change anything.
TEST_F(FlashOnNrf51, ChipWithoutAFamilyIsRefused)
{
    start(program("flash_counter_a.elf"), "mps2-an385");
    Outcome r = zolvix({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chip          unknown (no flash algorithm knows it)\n"),
              std::string::npos)
        << r.out;
    const std::string before = memory(0, 0x2000);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"flash", program("flash_counter_b.elf")},
          std::vector<std::string>{"erase", "--chip"}}) {
        r = zolvix(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no flash algorithm knows this chip (known: nRF51)"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(memory(0, 0x2000), before);
}

}  // namespace

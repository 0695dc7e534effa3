// The zolvix program against the real server on an emulated bus: what it
// prints, what the probe sees, and its exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emu_probe.h"
#include "emu_qemu_target.h"
#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"
#include "support_cmd_client.h"
#include "support_fake_server.h"
#include "support_files.h"
#include "support_ports.h"
#include "support_server.h"
#include "zolvix_client.h"

namespace {

// Both serials are 24 characters long and differ in one letter, so a match on a shared part could
// not tell the probes apart.
const std::string kSerialA = "COMMANDPROBE-A-012345678";
const std::string kSerialB = "COMMANDPROBE-B-012345678";
constexpr uint32_t kRam = 0x20000000;

// The -1 cannot be mistaken for a real end: normal exits give 0 to 255 and a death by signal gives
// 128 plus its number.
struct Outcome {
    int status = -1;  // exit status; -1 when it did not end in time
    std::string out;
    std::string err;
};

std::vector<uint8_t> slurp_bytes(const std::string &path)
{
    const std::string s = test_support::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void spit(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Gives repeatable pseudo-random bytes: the same seed yields the same data, so a failure can be
// reproduced. The multiplication wraps modulo 2^32 on purpose, and bits 16 to 23 are used because
// the low bits of such a generator repeat quickly. Seed 5 first gives x = 1222621274 (0x48DFB85A),
// hence the byte 0xDF.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// What a child runs with besides its arguments.
struct ChildSetting {
    std::vector<std::pair<std::string, std::string>> environment;
    // Largest file the child may write (RLIMIT_FSIZE; a write beyond fails
    // as on a full disk); 0: no limit.
    rlim_t file_size_limit = 0;
};

// Runs a program (argv_s[0], a path) with its output in files of `dir`, and
// waits at most 60 s for it (it is killed after that).
Outcome run_zolvix_through(const std::string &dir, const std::vector<std::string> &argv_s,
                           const ChildSetting &setting = {})
{
    const std::string out_path = dir + "/out";
    const std::string err_path = dir + "/err";
    // Output goes to files and not to pipes, so the child cannot block on a full pipe while the
    // parent merely polls for its end.
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[name, value] : setting.environment)
            setenv(name.c_str(), value.c_str(), 1);
        if (setting.file_size_limit) {
            // An ignored signal stays ignored across execv(), as does the limit, so both reach the
            // program. With the default action the signal would kill it at the first write beyond
            // the limit.
            signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            const rlimit limit{setting.file_size_limit, setting.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Standard input is at its end from the start, so a program that reads it cannot hang or
        // take the test runner's input.
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // The pointers borrow the strings of argv_s, which live on in the child's copy of memory
        // until execv() replaces it. The list must end with a null pointer.
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // This is reached when execv() fails. _exit() skips the exit handlers and the buffered
        // output copied from the parent, which would otherwise run or appear twice; 127 is the
        // shell's status for a command that cannot be run.
        _exit(127);
    }
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    for (;;) {
        // WNOHANG keeps the wait from blocking, so the deadline is checked between naps of 5 ms.
        const pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child must still be waited for, or it would stay as a zombie. The status
            // stays -1 and the output files are not read.
            waitpid(pid, &wstatus, 0);
            r.err = "did not end in time";
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A death by signal follows the shell's convention: signal 11 gives 139, which no expected
    // status in these tests equals.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = test_support::read_file(out_path);
    r.err = test_support::read_file(err_path);
    return r;
}

Outcome run_zolvix(const std::string &dir, const std::vector<std::string> &args,
                   const ChildSetting &setting = {})
{
    std::vector<std::string> argv = {ZOLVIX_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_zolvix_through(dir, argv, setting);
}

// The names in a directory.
std::vector<std::string> entries_of(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so sorting is needed before two listings can be
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own scratch directory, emulated bus and server. A test calls start() with
// its probes first and then runs the real program through zolvix(), which needs the server's port;
// the emulated probes are inspected directly afterwards. Tests that need no server call
// run_zolvix() instead.
class ZolvixCommand : public ::testing::Test {
 protected:
    void SetUp() override
    {
        scratch = std::make_unique<test_support::ScratchDir>("zolvix-command");
        ASSERT_FALSE(scratch->path().empty());
        dir = scratch->path();
    }
    void TearDown() override
    {
        // The server goes first because it works on the bus and the directory must outlive it. The
        // bus itself is a member declared before the server, so it is destroyed later.
        server.reset();
        scratch.reset();
    }
    void start(const std::vector<emu::ProbeConfig> &configs)
    {
        // The probes are on the bus before the server starts, so it can find them at its first
        // look. probes[i] belongs to configs[i].
        for (const auto &c : configs)
            probes.push_back(&bus.add_probe(c));
        server = std::make_unique<e2e::TestServer>(bus);
        ASSERT_TRUE(server->start()) << server->errors();
    }
    std::string server_arg() const { return "127.0.0.1:" + std::to_string(server->port()); }
    // zolvix --server <the test server> args...
    Outcome zolvix(std::vector<std::string> args, const ChildSetting &setting = {})
    {
        args.insert(args.begin(), {"--server", server_arg()});
        return run_zolvix(dir, args, setting);
    }
    std::string file(const std::string &name) const { return dir + "/" + name; }

    std::unique_ptr<test_support::ScratchDir> scratch;  // removed after the server
    std::string dir;
    emu::Bus bus;
    std::vector<emu::Probe *> probes;
    std::unique_ptr<e2e::TestServer> server;
};

TEST_F(ZolvixCommand, ListsTwoProbesAsTextAndJson)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB, emu::kPid374B)});
    // It must stay open through both listings below, as it is what makes the client count of probe
    // B 1 while probe A shows 0.
    zolvix::Connection holder;  // holds probe B: one client
    ASSERT_TRUE(holder.connect({"127.0.0.1", server->port()}));
    ASSERT_TRUE(holder.open(e2e::probe_id_of(kSerialB)));
    auto entries = holder.list();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);

    char id_a[16], id_b[16];
    std::snprintf(id_a, sizeof id_a, "%08x", e2e::probe_id_of(kSerialA));
    std::snprintf(id_b, sizeof id_b, "%08x", e2e::probe_id_of(kSerialB));
    // The test assumes no order of the probes in the list. It looks up where A came and builds the
    // expected text and JSON from that.
    const int pos_a = (*entries)[0].info.serial == kSerialA ? 0 : 1;

    const Outcome text = zolvix({"list"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(std::to_string(pos_a) + "    " + id_a + "  " + kSerialA),
              std::string::npos)
        << text.out;
    // Nine blanks after the 24-character serial reach the next column. The newline after the 1
    // pins the client count to the end of the line.
    EXPECT_NE(
        text.out.find(std::string(id_b) + "  " + kSerialB + std::string(9, ' ') + "0483:374b  1\n"),
        std::string::npos)
        << text.out;

    const Outcome json = zolvix({"--json", "list"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string a = "{\"position\":" + std::to_string(pos_a) + ",\"id\":\"" + id_a +
                          "\",\"serial\":\"" + kSerialA +
                          "\",\"vendor_id\":\"0483\",\"product_id\":\"3748\",\"clients\":0}";
    const std::string b = "{\"position\":" + std::to_string(1 - pos_a) + ",\"id\":\"" + id_b +
                          "\",\"serial\":\"" + kSerialB +
                          "\",\"vendor_id\":\"0483\",\"product_id\":\"374b\",\"clients\":1}";
    // The JSON is compared as a whole, so a new, missing or reordered field fails here.
    EXPECT_EQ(json.out, "{\"probes\":[" + (pos_a == 0 ? a + "," + b : b + "," + a) + "]}\n");
}

TEST_F(ZolvixCommand, InfoLeavesTheProbeAsItFoundIt)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];

    // A probe nobody uses: brought into debug mode for the work, out again.
    Outcome r = zolvix({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("firmware      V2 J28 S5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("voltage       3.30 V\n"), std::string::npos);
    EXPECT_NE(r.out.find("mode          mass\n"), std::string::npos);
    EXPECT_NE(r.out.find("target state  running\n"), std::string::npos);
    EXPECT_NE(r.out.find("core id       0x2ba01477\n"), std::string::npos);
    EXPECT_FALSE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_ENTER)).empty());  // entered debug mode
    // The log above proves that debug mode was entered, so another mode now means that the command
    // left it again.
    EXPECT_NE(probe.state().mode, emu::kModeDebug);

    // A probe another client holds in debug mode: used as it is, closed
    // without leaving the mode.
    zolvix::Connection other;
    ASSERT_TRUE(other.connect({"127.0.0.1", server->port()}));
    auto cookie = other.open(e2e::probe_id_of(kSerialA));
    ASSERT_TRUE(cookie);
    ASSERT_TRUE(other.init_mode(*cookie, zolvix::Transport::swd));
    // The other client has itself just entered debug mode; clearing the log leaves just the
    // traffic of the command to be judged.
    probe.clear_log();
    r = zolvix({"--json", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    char id[16];
    std::snprintf(id, sizeof id, "%08x", e2e::probe_id_of(kSerialA));
    EXPECT_EQ(r.out, "{\"position\":0,\"id\":\"" + std::string(id) + "\",\"serial\":\"" + kSerialA +
                         "\",\"vendor_id\":\"0483\",\"product_id\":\"3748\",\"firmware\":{"
                         "\"name\":\"2\",\"zolvix\":2,\"jtag\":28,\"vesk\":5},\"voltage\":3.30,"
                         "\"mode\":\"debug\",\"target_state\":\"running\",\"core_id\":"
                         "\"0x2ba01477\",\"chip\":null}\n");
    EXPECT_TRUE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_ENTER)).empty());
    EXPECT_TRUE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_EXIT)).empty());
    EXPECT_EQ(probe.state().mode, emu::kModeDebug);
    // One client remains, the other connection: the command's own hold on the probe was released.
    EXPECT_EQ(other.client_count(e2e::probe_id_of(kSerialA)), 1u);
}

TEST_F(ZolvixCommand, MebibyteWrittenFromAFileAndReadBackToAFile)
{
    start({emu::v2_probe(kSerialA)});
    const std::vector<uint8_t> data = pattern(1 << 20, 5);
    spit(file("in.bin"), data);

    Outcome w = zolvix({"write", "0x20000000", file("in.bin"), "--verify"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.err.find("wrote 1048576 bytes at 0x20000000, verified"), std::string::npos);
    // The bytes are taken from the emulated memory directly, so an error shared by the program's
    // write and read paths cannot hide. EXPECT_TRUE on the comparison keeps a failure from
    // printing a megabyte.
    EXPECT_TRUE(probes[0]->read_memory(kRam, data.size()) == data);
    // More than one write command must be logged, which shows that the transfer was split into
    // pieces.
    EXPECT_GT(probes[0]->log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITEMEM_32BIT)).size(), 1u);

    Outcome r = zolvix({"read", "0x20000000", "1M", "-o", file("out.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp_bytes(file("out.bin")) == data);
    EXPECT_EQ(r.out, "");  // no progress bar or text: standard error is no terminal

    // A hex dump of an unaligned piece.
    r = zolvix({"read", "536870913", "17"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text is exactly 15 characters, so it and its NUL fill the buffer; a longer prefix needs
    // a larger one.
    char line[16];
    std::snprintf(line, sizeof line, "20000001  %02x %02x", data[1], data[2]);
    // rfind() with position 0 can match at the very start alone, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n20000011  "), std::string::npos) << r.out;
}

TEST_F(ZolvixCommand, ProgressBarOnlyWhenStandardErrorIsATerminal)
{
    start({emu::v2_probe(kSerialA)});
    // script(1) gives the program a terminal and copies what it shows.
    const std::string command = std::string(ZOLVIX_CLIENT_PATH) + " --server " + server_arg() +
                                " read 0x20000000 256K -o " + file("dump.bin");
    // The option -e passes on the program's exit status, -c takes the command as one string, and
    // /dev/null receives the session log. The program's standard error is the terminal here, so
    // the bar shows up in r.out.
    const Outcome r = run_zolvix_through(dir, {"/usr/bin/script", "-qec", command, "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\rread "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("256.0 KiB / 256.0 KiB  100%"), std::string::npos) << r.out;
    EXPECT_EQ(slurp_bytes(file("dump.bin")), probes[0]->read_memory(kRam, 256 * 1024));
}

TEST_F(ZolvixCommand, RegistersWrittenAndRead)
{
    start({emu::v2_probe(kSerialA)});
    Outcome r = zolvix({"reg", "r7", "0x1234"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r7 0x00001234\n");
    EXPECT_EQ(probes[0]->core_register(7), 0x1234u);
    // Each command is a process and a connection of its own, so the value read back has to come
    // from the target. The number 15 is answered under the name pc.
    ASSERT_EQ(zolvix({"reg", "pc", "0x08000100"}).status, 0);
    EXPECT_EQ(zolvix({"reg", "15"}).out, "pc 0x08000100\n");

    // The core runs: the values are labelled as samples.
    r = zolvix({"regs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("(core running: values sampled while it runs", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("r7    0x00001234\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pc    0x08000100\n"), std::string::npos);
    r = zolvix({"--json", "regs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"target_state\":\"running\",\"sampled_while_running\":true,"
                          "\"registers\":{\"r0\":",
                          0),
              0u)
        << r.out;
    // JSON has no hex numbers, so the values are decimal: 0x1234 is 4660 and 0x08000100 is
    // 134217984. The commas around them rule out a match on part of a longer name or number.
    EXPECT_NE(r.out.find(",\"r7\":4660,"), std::string::npos);
    EXPECT_NE(r.out.find(",\"pc\":134217984,"), std::string::npos);

    // A halted core: plain values.
    ASSERT_EQ(zolvix({"halt"}).status, 0);
    r = zolvix({"regs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("r0    0x", 0), 0u) << r.out;
    r = zolvix({"--json", "regs"});
    EXPECT_EQ(r.out.rfind("{\"target_state\":\"halted\",\"sampled_while_running\":false,", 0), 0u)
        << r.out;
}

TEST_F(ZolvixCommand, RunControlIsSeenInTheProbesDhcsrWrites)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    struct Case {
        std::vector<std::string> args;
        std::vector<uint32_t> dhcsr;  // the DHCSR writes the probe receives
        const char *out;
    };
    // The rows depend on their order: step needs the core that halt stopped, and run leaves it
    // running for the refusal below. The upper half 0xA05F is the key without which DHCSR ignores
    // a write. In the lower half 1 enables debugging, 2 halts, 4 steps and 8 masks interrupts, so
    // 0x000B is masked and halted and 0x000D is masked and stepping.
    const Case cases[] = {
        {{"halt"}, {0xA05F0003}, "halted at 0x"},
        // Interrupts masked while the core is still halted, then the step.
        {{"step"}, {0xA05F000B, 0xA05F000D}, "stepped to 0x"},
        {{"run"}, {0xA05F0001}, "running\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        probe.clear_log();
        const Outcome r = zolvix(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        std::vector<uint32_t> dhcsr_writes;
        // The first two bytes of the command block name the command, so the register address is at
        // offset 2 and the value at offset 6. Writes to other debug registers are left out.
        for (const auto &e : probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG)))
            if (e.u32_at(2) == DCB_DHCSR)
                dhcsr_writes.push_back(e.u32_at(6));
        EXPECT_EQ(dhcsr_writes, c.dhcsr);
    }
    // Step on a running core is refused before anything is written.
    probe.clear_log();
    const Outcome r = zolvix({"step"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not halted"), std::string::npos) << r.err;
    EXPECT_TRUE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG)).empty());

    // reset --halt, on a halted core: catch the reset, clear the stop
    // reasons, a system reset requested through AIRCR (not the probe's reset
    // command), the catch taken away again.
    ASSERT_EQ(zolvix({"halt"}).status, 0);
    // DEMCR starts with a bit already set, to show that the command changes bit 0 alone: it writes
    // 0x01000001 to catch the reset and then 0x01000000, not 0, to restore the register.
    probe.write_memory_u32(DCB_DEMCR, 0x01000000);
    probe.clear_log();
    const Outcome reset = zolvix({"reset", "--halt"});
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "reset; target halted\n");
    EXPECT_EQ(probe.state().resets, 0u);
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto &e : probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_WRITE_DEBUG_REG)))
        writes.emplace_back(e.u32_at(2), e.u32_at(6));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {DCB_DEMCR, 0x01000001u},
        {SCB_DFSR, DFSR_ALL},
        {SCB_AIRCR, AIRCR_VECTKEY | AIRCR_SYSRESETREQ},
        {DCB_DEMCR, 0x01000000u},
    };
    // The order is compared as well: the catch has to be armed before the reset request, or the
    // core would run on from reset.
    EXPECT_EQ(writes, expected);
}

TEST_F(ZolvixCommand, ClockSetToTheOfferedSpeedAtOrBelowTheRequest)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    struct Case {
        std::vector<std::string> args;
        const char *out;
    };
    // The state checked after the loop is what these rows leave behind together: the SWD clock
    // from the second, no change from the query in the third, and JTAG from the last.
    const Case cases[] = {
        // Below the slowest clock the probe offers: the slowest, said so.
        {{"speed", "1"}, "debug clock 5 kHz (the probe's slowest; 1 kHz asked)\n"},
        {{"speed", "1000"}, "debug clock 950 kHz\n"},
        {{"speed"}, "fastest debug clock 4000 kHz\n"},
        {{"--jtag", "speed", "200"}, "debug clock 140 kHz\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        const Outcome r = zolvix(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(probe.state().swd_divisor, 3);  // 950 kHz; the query set nothing
    EXPECT_EQ(probe.state().jtag_divisor, 256);
    EXPECT_TRUE(probe.state().debug_jtag);
}

TEST_F(ZolvixCommand, TraceCaptureReturnsTheProbesBytes)
{
    start({emu::v2_probe(kSerialA)});
    const std::vector<uint8_t> bytes = pattern(5000, 9);
    // The bytes are queued before the command starts, so the result does not depend on data
    // arriving during the 0.2 s capture.
    probes[0]->push_trace(bytes);
    const Outcome r =
        zolvix({"trace", "--seconds", "0.2", "--freq", "1000000", "-o", file("swo.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp_bytes(file("swo.bin")) == bytes);
    EXPECT_NE(r.err.find("trace: 5000 bytes at 1000000 Hz"), std::string::npos) << r.err;
    EXPECT_EQ(probes[0]->state().trace_hz, 1000000u);
    EXPECT_FALSE(probes[0]->state().trace_enabled);  // stopped again
}

TEST_F(ZolvixCommand, ExitStatusesNameWhatWasAskedAndWhatCameBack)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB)});
    spit(file("four.bin"), {1, 2, 3, 4});
    // A port that was just found free has no listener, so the connection attempt fails at once.
    const std::string unused = "127.0.0.1:" + std::to_string(test_support::free_port());
    struct Case {
        std::vector<std::string> args;
        bool with_server;
        int status;
        const char *err;
    };
    // Status 1 means that the request was sound but the probe or target could not serve it, 2 that
    // the command line or a local file was wrong, and 3 that no server was reached. With two
    // probes attached, rows that work on a probe must name one; the first row omits it to provoke
    // the question. Two bytes at 0xFFFFFFFF would end at 0x100000001, past the 32-bit space.
    const Case cases[] = {
        {{"info"}, true, 2, "2 probes attached; choose one with --probe"},
        {{"--probe", "NOSUCHPROBE", "info"}, true, 1, "no probe matches --probe NOSUCHPROBE"},
        {{"--probe", kSerialA, "step"}, true, 1, "the core is running, not halted"},
        {{"--probe", kSerialA, "reg", "r99x"}, true, 2, "register 'r99x'"},
        {{"--probe", kSerialA, "read", "0xZZ", "4"}, true, 2, "address '0xZZ'"},
        {{"--probe", kSerialA, "read", "0xFFFFFFFF", "2"}, true, 2, "beyond the 4 GiB"},
        {{"--probe", kSerialA, "write", "0", "/nonexistent/file"}, true, 2, "cannot open"},
        {{"--probe", kSerialA, "trace", "--freq", "3000000"}, true, 2, "--freq 3000000"},
        {{"read", "0"}, true, 2, "usage: zolvix"},
        {{"frobnicate"}, true, 2, "unknown command 'frobnicate'"},
        {{"list", "--verify"}, true, 2, "option --verify does not apply to list"},
        {{"--json", "--probe", kSerialA, "halt"}, true, 2, "--json: halt has no JSON form"},
        {{"--server", unused, "list"}, false, 3, "cannot connect to 127.0.0.1:"},
        {{"--server", "host:99999", "list"}, false, 2, "--server host:99999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        // Rows without the server bring their own --server option, so they bypass zolvix(), which
        // would add another.
        const Outcome r = c.with_server ? zolvix(c.args) : run_zolvix(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The probes were given back every time.
    zolvix::Connection c;
    // The failed commands have to clean up too: a client still counted or a probe still in debug
    // mode would disturb the next user.
    ASSERT_TRUE(c.connect({"127.0.0.1", server->port()}));
    EXPECT_EQ(c.client_count(e2e::probe_id_of(kSerialA)), 0u);
    for (emu::Probe *p : probes)
        EXPECT_NE(p->state().mode, emu::kModeDebug);
}

TEST_F(ZolvixCommand, ATargetThatRefusesEndsWithStatusOne)
{
    start({emu::v2_probe(kSerialA)});
    // The first register read fails on the probe.
    probes[0]->inject(emu::Fault{emu::FaultKind::Status, emu::kStatusCmdError, 1,
                                 emu::cmd(CMD_DEBUG, DEBUG_READ_REG)});
    const Outcome r = zolvix({"reg", "r1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zolvix-tcp-read-reg"), std::string::npos) << r.err;
    // The text stops at the minus sign: a negative status is required, but its number is left
    // open.
    EXPECT_NE(r.err.find("the probe answered -"), std::string::npos) << r.err;
}

TEST_F(ZolvixCommand, HelpForTheProgramAndEachCommand)
{
    // start() is not called in this test, so help has to work without a server.
    Outcome r = run_zolvix(dir, {"--help"});
    EXPECT_EQ(r.status, 0);
    // The newline and two blanks tie the name to the start of an indented line, so a mention in
    // running text does not count.
    for (const char *command : {"list", "info", "read", "write", "regs", "reg", "halt", "run",
                                "step", "reset", "trace", "speed"})
        EXPECT_NE(r.out.find(std::string("\n  ") + command), std::string::npos) << command;
    r = run_zolvix(dir, {"write", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: zolvix [GLOBAL OPTIONS] write ADDR FILE [--verify]", 0), 0u);
}

TEST_F(ZolvixCommand, MemoryWhereNothingIsMappedIsAFailureNamingTheAddress)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    spit(file("small.bin"), pattern(64, 3));

    Outcome r = zolvix({"write", "0xF0000000", file("small.bin")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("write of 64 bytes at 0xf0000000 failed: the target faulted on the "
                         "access at 0xf0000000"),
              std::string::npos)
        << r.err;
    // The success message must not appear beside the error, as a script or reader could take the
    // write as done.
    EXPECT_EQ(r.err.find("wrote"), std::string::npos) << r.err;

    r = zolvix({"read", "0xF0000000", "16"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("read of 16 bytes at 0xf0000000 failed: the target faulted"),
              std::string::npos)
        << r.err;
    // No partial dump is printed when the read fails.
    EXPECT_EQ(r.out, "");

    // A write whose reply was fine while the probe's read/write status,
    // asked afterwards, reports the fault.
    std::atomic<int> status_queries{0};
    probe.set_reply_hook(
        [&](const std::array<uint8_t, emu::kCommandSize> &block, std::vector<uint8_t> &reply) {
            if (emu::Exchange::cmd_id(block) == emu::cmd(CMD_DEBUG, DEBUG_GET_LAST_RW_STATUS) &&
                ++status_queries == 2)
                reply[0] = emu::kStatusApError;
        });
    spit(file("word.bin"), {1, 2, 3, 4});
    r = zolvix({"write", "0x20000000", file("word.bin")});
    // The hook refers to the local counter, while the probe and server live on until after the
    // test body; it is removed here so that no later exchange can reach a dead variable.
    probe.set_reply_hook({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("write of 4 bytes at 0x20000000 failed: the probe's read/write status "
                         "reports a fault"),
              std::string::npos)
        << r.err;
}

TEST_F(ZolvixCommand, OutputFileAppearsWholeOrNotAtAll)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    const std::vector<uint8_t> old = {'o', 'l', 'd', '\n'};
    spit(file("dump.bin"), old);
    // The listing is taken before the first run, so it lacks the files out and err that
    // run_zolvix() creates. They are taken out of the later listing before the two are compared.
    const std::vector<std::string> before = entries_of(dir);

    // The disk fills up (a file size limit fails the write as a full disk
    // does) after the read: status 2, the old file is whole and nothing is
    // left behind.
    ChildSetting full;
    // 64K is 65536 bytes, so the write breaks off after an eighth of the data at most. The limit
    // also covers out and err, which stay far smaller.
    full.file_size_limit = 8192;
    Outcome r = zolvix({"read", "0x20000000", "64K", "-o", file("dump.bin")}, full);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot write " + file("dump.bin")), std::string::npos) << r.err;
    EXPECT_EQ(slurp_bytes(file("dump.bin")), old);
    std::vector<std::string> after = entries_of(dir);
    after.erase(std::remove(after.begin(), after.end(), "out"), after.end());
    after.erase(std::remove(after.begin(), after.end(), "err"), after.end());
    // An equal listing means that no temporary file is left over from the failed write.
    EXPECT_EQ(after, before);

    // A read the target refuses leaves the old file as well.
    r = zolvix({"read", "0xF0000000", "16", "-o", file("dump.bin")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(slurp_bytes(file("dump.bin")), old);

    // A place that cannot be written is reported before anything is read.
    probe.clear_log();
    r = zolvix({"read", "0x20000000", "16", "-o", file("no/such/dir/dump.bin")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot write " + file("no/such/dir/dump.bin")), std::string::npos)
        << r.err;
    // Both access widths are checked, because an empty log for one would not rule out a read by
    // the other.
    EXPECT_TRUE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_READMEM_32BIT)).empty());
    EXPECT_TRUE(probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_READMEM_8BIT)).empty());

    // A complete read replaces the old content, also through a symbolic
    // link, which stays a link.
    std::filesystem::create_symlink("dump.bin", file("link.bin"));
    // The link's target is the relative name dump.bin, which resolves in the link's own directory.
    // Replacing the link itself would leave dump.bin with its old content, which the comparison
    // below would show.
    r = zolvix({"read", "0x20000000", "64K", "-o", file("link.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(file("link.bin")));
    EXPECT_EQ(slurp_bytes(file("dump.bin")), probe.read_memory(kRam, 64 * 1024));

    // Something other than a regular file is written as it is, not replaced.
    r = zolvix({"read", "0x20000000", "16", "-o", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_F(ZolvixCommand, AMalformedServerAddressIsAUsageError)
{
    struct Case {
        std::vector<std::string> args;
        const char *environment;  // ZOLVIX_SERVER
        const char *err;
    };
    // The message has to name the source of the bad address, the variable or the option, so the
    // user knows which to correct.
    const Case cases[] = {
        {{"list"}, "127.0.0.1:abc", "zolvix: ZOLVIX_SERVER=127.0.0.1:abc: expected HOST:PORT"},
        {{"list"}, "43101", "zolvix: ZOLVIX_SERVER=43101: a port alone; write :43101"},
        {{"--server", "43101", "list"}, "", "zolvix: --server 43101: a port alone; write :43101"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        ChildSetting setting;
        setting.environment = {{"ZOLVIX_SERVER", c.environment}};
        // run_zolvix() is called directly because zolvix() would add a --server option of its own.
        // No server runs, and status 2 instead of 3 shows that the address was refused before any
        // connection was tried.
        const Outcome r = run_zolvix(dir, c.args, setting);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

TEST_F(ZolvixCommand, ProbesThatComeAndGoAreSeen)
{
    start({emu::v2_probe(kSerialA)});
    // An answer means the server's first look at the bus is over.
    Outcome r = zolvix({"list", "--no-refresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Plugged in after that: not in what the server knows.
    emu::Probe &late = bus.add_probe(emu::v2_probe(kSerialB));
    r = zolvix({"list", "--no-refresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The probe is on the bus but absent from the answer, which shows that --no-refresh reports
    // what the server knew before.
    EXPECT_EQ(r.out.find(kSerialB), std::string::npos) << r.out;
    // A debugger holds probe A in debug mode while the list refreshes.
    zolvix::Connection holder;
    ASSERT_TRUE(holder.connect({"127.0.0.1", server->port()}));
    const auto cookie = holder.open(e2e::probe_id_of(kSerialA));
    ASSERT_TRUE(cookie);
    ASSERT_TRUE(holder.init_mode(*cookie, zolvix::Transport::swd));
    // Without --no-refresh the list looks at the bus again, so the probe plugged in late now
    // appears.
    r = zolvix({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kSerialA), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kSerialB), std::string::npos) << r.out;
    // The refresh reopened the probe under the debugger, which goes on.
    EXPECT_EQ(probes[0]->state().mode, emu::kModeDebug);
    // The cookie from before the refresh must still work, or a running debug session would break
    // whenever someone lists the probes.
    EXPECT_EQ(holder.read_memory(*cookie, kRam, 8), probes[0]->read_memory(kRam, 8));
    // The client lets go before the probe is pulled out, so the next step tests a probe without
    // users.
    holder.close();

    // Pulled out: gone from the list after "refresh".
    bus.unplug(*probes[0]);
    r = zolvix({"refresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 probe attached\n");
    r = zolvix({"list"});
    EXPECT_EQ(r.out.find(kSerialA), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kSerialB), std::string::npos) << r.out;

    // A probe pulled out that the server still lists: the error says what
    // to do.
    bus.unplug(late);
    // No --probe is needed, since the server lists a single probe. It is the one just pulled out,
    // so the choice succeeds and the opening fails.
    r = zolvix({"info"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(kSerialB + " cannot be opened"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'zolvix refresh'"), std::string::npos) << r.err;
}

TEST_F(ZolvixCommand, RunControlWarnsWhenOtherClientsHoldTheProbe)
{
    start({emu::v2_probe(kSerialA)});
    zolvix::Connection holder;  // a debugger that holds the probe
    ASSERT_TRUE(holder.connect({"127.0.0.1", server->port()}));
    ASSERT_TRUE(holder.open(e2e::probe_id_of(kSerialA)));

    const std::string warning = "zolvix: warning: 1 other client holds probe 0 ";
    // The order matters: step is refused unless the halt before it has stopped the core.
    for (const char *command : {"halt", "step", "run", "reset"}) {
        SCOPED_TRACE(command);
        Outcome r = zolvix({command});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
        // Exactly one newline means that the warning is printed once and nothing follows it on
        // standard error.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The quiet form is tried on run because a second run on a running core still succeeds,
        // whereas step would then be refused.
        if (std::string(command) == "run") {
            r = zolvix({"--quiet", command});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
    holder.close();
    // With the other client gone the same command must be silent, so the command's own connection
    // is not counted as another client.
    const Outcome alone = zolvix({"halt"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "");
}

// The same faults with a real core behind the probe: its stub refuses reads
// of unmapped memory and takes writes there silently; both end as faults.
TEST_F(ZolvixCommand, ARealCoreFaultsWhereNothingIsMapped)
{
    // The path of the test program is empty when the build found no cross compiler. Missing tools
    // skip the test, so machines without them still pass.
    if (std::string(ZOLVIX_TEST_FIRMWARE).empty())
        GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M test program";
    if (emu::find_program("qemu-system-arm").empty())
        GTEST_SKIP() << "qemu-system-arm is not installed";
    emu::QemuOptions options;
    options.firmware = ZOLVIX_TEST_FIRMWARE;
    std::string error;
    emu::ProbeConfig config = emu::v2_probe(kSerialA);
    // The emulated core has to run before the probe joins the bus in start(). A null target means
    // that it could not be started, with the reason in error.
    config.target = emu::QemuTarget::start(options, &error);
    ASSERT_TRUE(config.target) << error;
    start({config});
    spit(file("small.bin"), pattern(16, 11));

    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    // Three rows touch addresses with nothing behind them and must fail even where the stub
    // accepts the write. The last row writes to real RAM and must pass, so a check that reports
    // faults everywhere would be noticed.
    const Case cases[] = {
        {{"write", "0xF0000000", file("small.bin")},
         1,
         "write of 16 bytes at 0xf0000000 failed: the target faulted"},
        {{"read", "0xF0000000", "16"},
         1,
         "read of 16 bytes at 0xf0000000 failed: the target faulted"},
        {{"write", "0x60000000", file("small.bin")}, 1, "at 0x60000000 failed"},
        {{"write", "0x20010000", file("small.bin"), "--verify"}, 0, "verified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome r = zolvix(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace

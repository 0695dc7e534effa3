// The emulated-probe launcher driven from outside, as a tool author drives
// it: the server runs as its command, a TCP client talks to the server and
// the control socket changes the bus underneath.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support_cmd_client.h"
#include "support_ports.h"
#include "support_server.h"

// Handed to posix_spawn, so the launcher runs with the environment of this test.
extern char **environ;

namespace {

using namespace e2e;

// The two serials differ from the first character on, so a reply shows which probe it came from.
const std::string kSerialA = "AAAALAUNCHERPROBE0000001";
const std::string kSerialB = "BBBBLAUNCHERPROBE0000002";

// The arguments go through C varargs, so strings are passed as c_str(). Text beyond 255 characters
// is cut off.
template <typename... Args>
std::string format(const char *fmt, Args... args)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Tests the condition before the deadline, so done() runs at least once even with a timeout of 0.
// It is not called again after it returned true, which lets it have effects such as reaping a
// process.
bool wait_until(const std::function<bool()> &done, int timeout_ms = kDefaultTimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A connection to the launcher's control socket.
class ControlClient {
 public:
    ~ControlClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Retries because the launcher creates its socket some time after it was spawned. Each attempt
    // takes a new socket, and fd_ goes back to -1 after a failed one so that the destructor does
    // not close the same number twice.
    bool connect(const std::string &path)
    {
        return wait_until([&] {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            return false;
        });
    }
    // The reply lines of one request, the final "ok" / "error ..." included;
    // empty when no whole reply came in time.
    std::vector<std::string> request(const std::string &line)
    {
        const std::string text = line + "\n";
        // MSG_NOSIGNAL turns a launcher that has gone into a failed send; a SIGPIPE would end the
        // whole test program.
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size()))
            return {};
        std::vector<std::string> lines;
        for (;;) {
            size_t end;
            // Uses up the buffered lines before waiting for more. "probe 1 ...\nprobe 2 ...\nok\n"
            // gives three lines; an incomplete line stays in input_ until its newline arrives.
            while ((end = input_.find('\n')) != std::string::npos) {
                lines.push_back(input_.substr(0, end));
                input_.erase(0, end + 1);
                if (lines.back() == "ok" || lines.back().rfind("error", 0) == 0)
                    return lines;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            // The time limit applies to each wait for bytes, not to the whole reply. A time-out,
            // an error or a closed connection drops the lines gathered so far.
            if (poll(&p, 1, kDefaultTimeoutMs) != 1)
                return {};
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            input_.append(buf, static_cast<size_t>(n));
        }
    }

 private:
    int fd_ = -1;
    // Received bytes not yet returned as lines; kept between requests, since one recv may bring
    // more than the current reply.
    std::string input_;
};

// Gives each test its own directory for the control socket and the server log. SetUp starts
// nothing: a test calls start() with its probes, then uses `client` for the server and `control`
// for the bus.
class Launcher : public ::testing::Test {
 protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zolvix-launcher-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        control_path_ = dir_ + "/control.sock";
        log_path_ = dir_ + "/server.log";
    }

    // pid_ is positive here when the test left the launcher running. SIGTERM comes first, so that
    // the launcher can stop its server; SIGKILL follows if it has not ended in time. The log is
    // removed before the directory because rmdir takes an empty one.
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);  // passed on to the server
            if (!wait_exit(kDefaultTimeoutMs)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        std::remove(log_path_.c_str());
        rmdir(dir_.c_str());
    }

    // Starts the launcher with `probes` (--probe values, in order, each
    // optionally followed by options of that probe, separated by blanks) and
    // the server as its command; the server's own options follow the command.
    void start(const std::vector<std::string> &probes)
    {
        // A port of 0 means that none was found, hence up to five tries.
        port_ = 0;
        for (int i = 0; i < 5 && port_ == 0; ++i)
            port_ = test_support::free_port();
        std::vector<std::string> args = {ZOLVIX_EMU_PROBE_PATH, "--quiet", "--control",
                                         control_path_};
        for (const std::string &p : probes) {
            // The first word is the --probe value and the rest are passed on as they are: "3748:S
            // --latency 1500" becomes --probe 3748:S --latency 1500.
            std::istringstream words(p);
            std::string w;
            words >> w;
            args.insert(args.end(), {"--probe", w});
            while (words >> w)
                args.push_back(w);
        }
        args.insert(args.end(), {ZOLVIX_SERVER_PATH, "-p", std::to_string(port_), "-l", log_path_});
        // The pointers refer to the strings in args, so args must not change from here until the
        // spawn.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // Both connects retry, so they also serve as the wait for the server and the launcher to
        // be ready.
        ASSERT_TRUE(client.connect(port_)) << "the server did not listen";
        ASSERT_TRUE(control.connect(control_path_)) << "no control socket";
    }

    // Waits for the launcher to end; true when it did.
    bool wait_exit(int timeout_ms)
    {
        // Polls with WNOHANG, since waitpid itself has no time limit. Once the launcher is reaped,
        // pid_ is reset so that TearDown does not signal a number the system may have given to
        // another process.
        int status = 0;
        const bool ended =
            wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
        if (ended)
            pid_ = -1;
        return ended;
    }

    // Reads the whole file again on each call, so a caller that polls sees lines added since. A
    // log that does not exist yet reads as empty.
    std::string server_log() const
    {
        std::ifstream in(log_path_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A failed exchange gives an empty string, which matches none of the replies the tests expect.
    std::string ask(const std::string &text) { return client.request_line(text).value_or(""); }

    // The status is the first word of a binary reply. reply_len counts the whole reply, status
    // included: 6 when two bytes follow it.
    uint32_t ask_status(const std::vector<uint8_t> &request, size_t reply_len = 4)
    {
        return get_u32(client.request(request, reply_len).value_or(std::vector<uint8_t>()), 0);
    }

    TcpClient client;
    ControlClient control;
    std::string dir_, control_path_, log_path_;
    uint16_t port_ = 0;
    // -1 while no launcher is running.
    pid_t pid_ = -1;
};

// Runs the same two probes in both orders. Positions taken from a sort by serial or product id
// would satisfy one case and fail the other.
TEST_F(Launcher, ProbesTakeThePositionsOfTheCommandLineOrder)
{
    struct Case {
        std::string first, second;  // --probe values
        std::string first_pid, second_pid, first_serial, second_serial;
    };
    // The product id is given as "374E" but expected back as "374e": both the server and the
    // control socket print it in lower case.
    const Case cases[] = {
        {"374E:" + kSerialB, "3748:" + kSerialA, "374e", "3748", kSerialB, kSerialA},
        {"3748:" + kSerialA, "374E:" + kSerialB, "3748", "374e", kSerialA, kSerialB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        start({c.first, c.second});
        EXPECT_EQ(ask("get-zolvix-descriptor 0\n"),
                  format("1 %x 483 %s %s\n", probe_id_of(c.first_serial), c.first_pid.c_str(),
                         c.first_serial.c_str()));
        EXPECT_EQ(ask("get-zolvix-descriptor 1\n"),
                  format("1 %x 483 %s %s\n", probe_id_of(c.second_serial), c.second_pid.c_str(),
                         c.second_serial.c_str()));
        // The control socket counts probes from 1 while the server's descriptor index starts at 0,
        // so "probe 1" is descriptor 0. Its device number is one above its position: 002 for the
        // first, 003 for the second.
        const std::vector<std::string> list = control.request("list");
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0], "probe 1 0483:" + c.first_pid + " " + c.first_serial +
                               " plugged /dev/bus/usb/001/002");
        EXPECT_EQ(list[1], "probe 2 0483:" + c.second_pid + " " + c.second_serial +
                               " plugged /dev/bus/usb/001/003");
        EXPECT_EQ(list[2], "ok");

        // The server's own options (-p, -l) reached it, and it ends on request;
        // the launcher then ends with the command's status.
        client.send(std::string_view("zolvix-exit\n"));
        // The next round calls start() on the same fixture, so this launcher must be reaped and
        // the client closed first.
        ASSERT_TRUE(wait_exit(kDefaultTimeoutMs));
        client.close();
    }
}

// --latency delays the replies of the probe it follows; the control request
// changes it while the command runs and refuses what it cannot use.
TEST_F(Launcher, LatencyOptionAndControlRequestDelayTheProbesReplies)
{
    // Below the server's USB timeout (2 s), far above an emulated exchange.
    constexpr int kLatencyMs = 1500;
    start({"3748:" + kSerialA + " --latency " + std::to_string(kLatencyMs), "3748:" + kSerialB});
    const std::string opened = ask(format("open-device %x\n", probe_id_of(kSerialA)));
    ASSERT_EQ(opened.rfind("1 ", 0), 0u) << opened;
    // Dropping "1 " leaves the handle together with the reply's newline, which then ends the new
    // request: "1 1234\n" becomes "zolvix-tcp-version 1234\n".
    const std::string version = "zolvix-tcp-version " + opened.substr(2);
    // Times one version request and checks that it succeeded; without that check a quick failure
    // would pass for a short delay.
    auto timed_ms = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(version).rfind("1 ", 0), 0u);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    EXPECT_GE(timed_ms(), kLatencyMs);

    // The accepted request comes last because it changes the delay measured below. 60001 is just
    // above the range, and probe 3 does not exist as two were started.
    const struct {
        const char *request;
        const char *reply;
    } cases[] = {
        {"latency 1", "error expected latency N MS (0 to 60000)"},
        {"latency 1 60001", "error expected latency N MS (0 to 60000)"},
        {"latency 1 -5", "error expected latency N MS (0 to 60000)"},
        {"latency 3 10", "error no such probe (1 to 2)"},
        {"latency 1 0", "ok"},
    };
    for (const auto &c : cases) {
        const std::vector<std::string> reply = control.request(c.request);
        ASSERT_EQ(reply.size(), 1u) << c.request;
        EXPECT_EQ(reply[0], c.reply) << c.request;
    }
    // Compared with the old delay and not with a small figure, so a slow machine does not fail the
    // test.
    EXPECT_LT(timed_ms(), kLatencyMs);
}

TEST(LauncherOptions, LatencyNeedsAProbeAndAValidNumber)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--latency", "5", "true"}, "--latency needs a --probe before it"},
        {{"--probe", "3748", "--latency", "x", "true"},
         "bad latency 'x' (milliseconds, 0 to 60000)"},
        {{"--probe", "3748", "--latency", "60001", "true"},
         "bad latency '60001' (milliseconds, 0 to 60000)"},
    };
    for (const auto &c : cases) {
        // The shell joins standard error to the output, as popen captures standard output alone.
        // The command `true` would exit with 0 if it ran, so 125 shows that the launcher refused
        // the options itself.
        std::string command = ZOLVIX_EMU_PROBE_PATH;
        for (const std::string &a : c.args)
            command += " " + a;
        command += " 2>&1";
        FILE *out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string text;
        char buf[256];
        // Reads to the end before pclose, so that the launcher is not cut off while still writing.
        while (std::fgets(buf, sizeof buf, out))
            text += buf;
        const int status = pclose(out);
        EXPECT_EQ(WEXITSTATUS(status), 125) << command;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

TEST_F(Launcher, ControlUnplugFailsTheHoldersCommandsAndARefreshInvalidatesTheCookie)
{
    start({"3748:" + kSerialA, "374E:" + kSerialB});
    // The reply has eight bytes: the status at offset 0 and the cookie at offset 4.
    const std::vector<uint8_t> open =
        client.request(open_request(probe_id_of(kSerialA)), 8).value_or(std::vector<uint8_t>());
    ASSERT_EQ(get_u32(open, 0), kStatusOk);
    const uint32_t cookie = get_u32(open, 4);
    // The same request is sent before the unplug, after it and after the refresh, so a different
    // status comes from the probe's state and not from the request.
    const auto current_mode = forward_request(cookie, block_of({0xF5}), 1, 2);
    ASSERT_EQ(ask_status(current_mode, 6), kStatusOk);

    EXPECT_EQ(control.request("unplug 1"), std::vector<std::string>{"ok"});
    EXPECT_NE(ask_status(current_mode, 6), kStatusOk) << "the probe has gone";

    // The refresh makes the server look at the bus again: one device is left, and the cookie of
    // the missing one now gives exactly kStatusFail. Before it, the test asks just for some status
    // other than OK.
    ASSERT_EQ(ask_status(binary_request(kCmdRefresh)), kStatusOk);
    EXPECT_EQ(ask_status(binary_request(kCmdGetNbDev)), 1u);
    EXPECT_EQ(ask_status(current_mode, 6), kStatusFail);
    EXPECT_TRUE(wait_until([&] {
        return server_log().find(format("invalid psock_info->key by a device left : %x", cookie)) !=
               std::string::npos;
    })) << server_log();

    // An unplugged probe keeps its place in the list, so the numbers of the others do not shift:
    // two probes and "ok" make three lines.
    const std::vector<std::string> list = control.request("list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(list[0].find(" unplugged "), std::string::npos) << list[0];

    // Requests the channel refuses, each with a reason.
    for (const char *bad : {"bogus", "unplug 3", "unplug x", "busy 1 0", "trace 2 abc",
                            "trace 2 zz", "add 9999", "fail 1 1 only=F"}) {
        const std::vector<std::string> reply = control.request(bad);
        ASSERT_EQ(reply.size(), 1u) << bad;
        EXPECT_EQ(reply[0].rfind("error ", 0), 0u) << bad << ": " << reply[0];
    }
}

TEST_F(Launcher, ControlQueuesTraceBytesThatATraceReadReturns)
{
    // Serial A is second on the command line, so the control requests below call it probe 2, while
    // the server finds it by serial.
    start({"374E:" + kSerialB, "3748:" + kSerialA});
    const std::string opened = ask(format("open-device %x\n", probe_id_of(kSerialA)));
    ASSERT_EQ(opened.rfind("1 ", 0), 0u) << opened;
    const unsigned cookie = static_cast<unsigned>(std::stoul(opened.substr(2)));
    ASSERT_EQ(ask(format("zolvix-config-trace %u 1 2 4 0\n", cookie)), "1 0 2000000\n");

    // Twelve hex digits make six bytes. The 0xFF and the final 0x00 show that the data passes
    // through as binary and does not stop at a zero.
    EXPECT_EQ(control.request("trace 2 0102a5ff7e00"), std::vector<std::string>{"ok"});
    // The text line comes first and the raw bytes follow it. They must be read at once, or they
    // would be taken for the start of the next reply. 100 bytes are allowed, but the six queued
    // ones are what comes back.
    ASSERT_EQ(ask(format("zolvix-usb-trace-read %u 100\n", cookie)), "1 0\n");
    EXPECT_EQ(client.recv_exact(6).value_or(std::vector<uint8_t>()),
              (std::vector<uint8_t>{0x01, 0x02, 0xA5, 0xFF, 0x7E, 0x00}));

    // The exchange log shows the trace start the server sent, as hex.
    bool trace_start_seen = false;
    // Searches all logged exchanges, since the position of the trace start among the server's
    // other commands is not fixed here.
    for (const std::string &line : control.request("log 2"))
        trace_start_seen = trace_start_seen || (line.rfind("exchange 0", 0) == 0 &&
                                                line.find(" f240") != std::string::npos);
    EXPECT_TRUE(trace_start_seen);
}

// --cortex-m: the launcher starts qemu with the program (or, with
// --cortex-m-erased, a part with erased flash) on the chosen machine before
// COMMAND, says so, and stops it after COMMAND; a program that cannot run, an
// unknown machine and an erased part without flash are usage errors.
TEST(LauncherCortexM, StartsAndStopsTheCore)
{
    if (std::string(ZOLVIX_TEST_FIRMWARE).empty())
        GTEST_SKIP() << "arm-none-eabi-gcc is not installed: no Cortex-M test program";
    if (system("command -v qemu-system-arm >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qemu-system-arm is not installed";
    char tmpl[] = "/tmp/zolvix-launcher-core.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string err_path = std::string(tmpl) + "/stderr";

    // Exit status and standard error of one launcher run.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ZOLVIX_EMU_PROBE_PATH);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        // If the spawn fails, status stays -1. WIFEXITED is false for that value, so the caller
        // gets -1 as the exit code, which no real exit can give.
        int status = -1;
        if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&files);
        std::ifstream in(err_path);
        std::ostringstream text;
        text << in.rdbuf();
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str());
    };

    // The char pointers refer to string literals, which outlive the table; text built at run time
    // belongs in `options`, which owns its strings.
    struct Started {
        const char *what;
        std::vector<std::string> options;
        const char *core;  // the core named in the launcher's line
        const char *runs;  // what follows the pid
    };
    const std::string nrf51_dir = ZOLVIX_NRF51_FIRMWARE_DIR;
    std::vector<Started> started = {
        {"default machine",
         {"--cortex-m", ZOLVIX_TEST_FIRMWARE},
         "Cortex-M3",
         " runs " ZOLVIX_TEST_FIRMWARE},
    };
    if (!nrf51_dir.empty()) {
        started.push_back(
            {"microbit",
             {"--machine", "microbit", "--cortex-m", nrf51_dir + "/counter_nrf51.elf"},
             "Cortex-M0",
             " runs "});
        started.push_back({"microbit erased",
                           {"--cortex-m-erased", "--machine", "microbit"},
                           "Cortex-M0",
                           " has its flash erased"});
    }
    for (const Started &c : started) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        // Status 3 is neither success nor the launcher's own 125, so finding it shows that the
        // command ran and its status was passed on.
        args.insert(args.end(), {"--", "sh", "-c", "exit 3"});
        const auto [code, errors] = run(args);
        EXPECT_EQ(code, 3);
        const std::string line = std::string("probe 1: ") + c.core + " core in qemu (pid ";
        const size_t at = errors.find(line);
        ASSERT_NE(at, std::string::npos) << errors;
        size_t digits = 0;
        // `line` ends just before the number, so stol starts on its first digit and stores how
        // many characters it used. For "(pid 4321)" digits is 4, and the character after them must
        // be ")".
        const pid_t qemu = static_cast<pid_t>(std::stol(errors.substr(at + line.size()), &digits));
        EXPECT_GT(qemu, 0);
        EXPECT_EQ(errors.compare(at + line.size() + digits, 1, ")"), 0) << errors;
        EXPECT_NE(errors.find(c.runs, at), std::string::npos) << errors;
        // Signal 0 sends nothing and just tests whether the process exists. run() has already
        // waited for the launcher, so qemu must be gone by now, and reaped too, as a zombie would
        // still be found.
        EXPECT_NE(kill(qemu, 0), 0) << "qemu ended with the launcher";
    }

    struct Refused {
        std::vector<std::string> options;
        const char *reason;
    };
    const Refused refused[] = {
        {{"--cortex-m", "/nonexistent/counter.elf"}, "cannot read the program"},
        {{"--machine", "no-such-board", "--cortex-m", ZOLVIX_TEST_FIRMWARE}, "unknown machine"},
        {{"--cortex-m-erased"}, "needs a program"},  // the default machine has no flash
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = c.options;
        // `true` would give 0, so 125 means that the launcher stopped before running the command.
        args.insert(args.end(), {"--", "true"});
        const auto [code, errors] = run(args);
        EXPECT_EQ(code, 125);
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
    std::remove(err_path.c_str());
    rmdir(tmpl);
}

}  // namespace

// zolvix-emu-probe: runs a command on an emulated USB bus that carries
// emulated debug probes, so that the server (or any libusb program) can be
// tried without hardware. A control socket lets a shell or a test unplug,
// replug and add probes, queue trace bytes, inject faults and read the
// probes' exchange logs while the command runs.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "emu_control.h"
#include "emu_probe.h"
#include "emu_qemu_target.h"
#include "net/net.h"

// Parses the command line into an Options value, then sets up in a fixed order: re-execution for
// the preload, control socket, qemu cores, emulated bus and, last, the command itself. From then
// on run_command sits in a poll loop that waits both for the command to end and for control
// clients. ControlServer cuts the bytes of each connection into lines, hands each line with the
// bus to emu::run_control_request and sends back the reply, so requests run one at a time between
// polls. The signal handlers share only g_child and g_child_pipe with the loop; the pipe turns the
// end of a child into something poll can see.
extern char **environ;

namespace {

constexpr const char *kUsage =
    "Usage: zolvix-emu-probe [OPTION]... [--] COMMAND [ARGUMENT]...\n"
    "Run COMMAND on an emulated USB bus that carries emulated debug probes.\n"
    "COMMAND sees the probes through the real libusb-1.0 (the bus is\n"
    "emulated with umockdev; this program and COMMAND run with\n"
    "LD_PRELOAD=libumockdev-preload.so.0, which it sets for itself).\n"
    "The probes live as long as COMMAND runs; its exit status is returned.\n"
    "Options end at the first word that is not an option: everything from\n"
    "COMMAND on, its own options included, belongs to COMMAND.\n"
    "\n"
    "Options:\n"
    "  --probe PID[:SERIAL]   add a probe with USB product id PID (hex, vendor\n"
    "                         0483): 3744, 3748, 374A, 374B, 374D or 374E\n"
    "                         (374E answers the generation-3 version query).\n"
    "                         SERIAL is either 24 characters, reported as a\n"
    "                         50-byte serial descriptor, or 0x followed by 24\n"
    "                         hex digits, reported as 12 binary bytes in a\n"
    "                         26-byte descriptor. Without SERIAL the serial is\n"
    "                         EMUPROBE and 16 digits of the probe's number.\n"
    "                         May be repeated: probes are numbered from 1 and\n"
    "                         libusb lists them in this order.\n"
    "  --firmware Z.J.V       firmware version numbers (generation, debug,\n"
    "                         VESK) of the last --probe; default 2.28.5, and\n"
    "                         3.7.6 for 374E\n"
    "  --mode N               mode byte the last --probe starts in: 0 DFU,\n"
    "                         1 mass storage (default), 2 debug, 3 VESK\n"
    "  --latency MS           each reply of the last --probe comes MS\n"
    "                         milliseconds (0 to 60000) after its command\n"
    "                         block; default 0, at once. The other probes are\n"
    "                         not delayed (the control request 'latency N MS'\n"
    "                         changes it while COMMAND runs)\n"
    "  --cortex-m FILE        the last --probe (or, before any, the default\n"
    "                         probe) gets a real Cortex-M core running the\n"
    "                         program FILE (ELF) in qemu-system-arm, started\n"
    "                         before COMMAND and stopped after it\n"
    "  --cortex-m-erased      as --cortex-m, but the core's part has its flash\n"
    "                         erased (all 0xFF) and no program; its core\n"
    "                         starts halted (a machine with flash: microbit)\n"
    "  --machine NAME         qemu machine of the cores: mps2-an385 (default,\n"
    "                         Cortex-M3) or microbit (nRF51, Cortex-M0, whose\n"
    "                         flash is written through its flash controller)\n"
    "  --foreign VID:PID      add a USB device that is not a probe (hex ids)\n"
    "  --control PATH         serve the control protocol on a Unix socket at\n"
    "                         PATH while COMMAND runs (COMMAND finds PATH in\n"
    "                         ZOLVIX_EMU_CONTROL); send 'help' for the list\n"
    "  -q, --quiet            do not list the emulated devices on stderr\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Without --probe, one probe 3748 is added.\n"
    "The probes answer the probe command set; the emulated target has a\n"
    "sparse memory whose unwritten bytes follow a fixed pattern.\n"
    "\n"
    "Example:\n"
    "  zolvix-emu-probe --control /tmp/emu.sock \\\n"
    "                   --probe 3748:ABCDEFGHIJKLMNOPQRSTUVWX \\\n"
    "                   --probe 374E zolvix-server -d\n"
    "  printf 'unplug 1\\n' | nc -U -q 1 /tmp/emu.sock\n"
    "\n"
    "Exit status: that of COMMAND; 128+N when COMMAND was ended by signal N;\n"
    "125 for a usage error, a control socket that cannot be set up or a core\n"
    "that cannot be started, 127 when COMMAND could not be started.\n";

// COMMAND may itself exit with 125 or 127, so the status alone does not tell who failed; the
// message on stderr does.
constexpr int kUsageError = 125;
// Covers a failed pipe2 as well as a failed spawn, since COMMAND never ran in either case.
constexpr int kCannotRun = 127;
// Longest control request line (a trace request carries two hex digits per
// byte); a longer one closes that control connection.
constexpr size_t kMaxRequestLine = 1 << 20;
// A control client that does not take its reply within this time is dropped.
constexpr int kReplySendTimeoutS = 5;

// Pid of the running command, or 0 before the spawn and after the reaping. It has this type
// because forward_signal reads it from a signal handler.
volatile sig_atomic_t g_child = 0;
int g_child_pipe[2] = {-1, -1};  // written when SIGCHLD arrives

// Passes a termination request on to the command instead of ending this program, which stays in
// its loop until the command is gone and can then clean up and return its status.
void forward_signal(int sig)
{
    // kill with pid 0 would signal this program's whole process group, so 0 must mean that there
    // is nothing to forward to.
    if (g_child > 0)
        kill(g_child, sig);
}

// Wakes the loop in run_command by writing one byte. A SIGCHLD that lands between waitpid and poll
// would otherwise be lost and poll would sleep on; with the byte waiting in the pipe, poll returns
// at once.
void note_child(int)
{
    // write may change errno while the interrupted code is about to test its own, as the loop does
    // after waitpid.
    const int saved = errno;
    const char byte = 0;
    if (write(g_child_pipe[1], &byte, 1) < 0) {
    }  // a full pipe already says it
    errno = saved;
}

// Filled by parse_options and read by main. The order of probes matters: it gives the probe
// numbers, and cores refers to it by index.
struct Options {
    std::vector<emu::ProbeConfig> probes;
    std::vector<std::pair<uint16_t, uint16_t>> foreign;
    std::string control_path;
    // --cortex-m: the probe (index into probes) and its program (empty:
    // --cortex-m-erased).
    std::vector<std::pair<size_t, std::string>> cores;
    // One machine serves all cores. It is applied in main after parsing, so --machine may stand
    // before or after --cortex-m, and the last one given wins.
    std::string machine = "mps2-an385";
    bool quiet = false;
    bool help = false;
    int command_index = 0;  // argv index of COMMAND
};

// Leaves *out untouched on failure. Four hex digits are the most that 16 bits hold: "0483" gives
// 0x0483, while "10483" is refused by its length.
bool parse_hex16(const std::string &text, uint16_t *out)
{
    if (text.empty() || text.size() > 4)
        return false;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    // strtoul stops at the first character it cannot use, so anything but the terminator here
    // means trailing text, as in "37G".
    if (*end != '\0')
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Writes to config only after the whole text has passed, so a bad version leaves the probe's
// defaults in place.
bool parse_firmware(const std::string &text, emu::ProbeConfig *config)
{
    unsigned z = 0, j = 0, v = 0;
    char extra = 0;
    // The extra %c catches trailing text: "2.28.5" converts three items and passes, "2.28.5x"
    // converts four and "2.28" two, and both are refused. The limits 15 and 63 also keep the casts
    // below from cutting anything off.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &z, &j, &v, &extra) != 3 || z > 15 || j > 63 ||
        v > 63)
        return false;
    config->fw_zolvix = static_cast<uint8_t>(z);
    config->fw_jtag = static_cast<uint8_t>(j);
    config->fw_vesk = static_cast<uint8_t>(v);
    return true;
}

// The options up to COMMAND; an error message, or an empty string.
std::string parse_options(int argc, char **argv, Options *o)
{
    // Values from 256 up cannot collide with the characters 'q', 'h', ':' and '?' that getopt_long
    // also returns.
    enum {
        kOptProbe = 256,
        kOptFirmware,
        kOptMode,
        kOptForeign,
        kOptControl,
        kOptCortexM,
        kOptCortexMErased,
        kOptMachine,
        kOptLatency
    };
    const option options[] = {
        {"probe", required_argument, nullptr, kOptProbe},
        {"firmware", required_argument, nullptr, kOptFirmware},
        {"mode", required_argument, nullptr, kOptMode},
        {"foreign", required_argument, nullptr, kOptForeign},
        {"control", required_argument, nullptr, kOptControl},
        {"cortex-m", required_argument, nullptr, kOptCortexM},
        {"cortex-m-erased", no_argument, nullptr, kOptCortexMErased},
        {"machine", required_argument, nullptr, kOptMachine},
        {"latency", required_argument, nullptr, kOptLatency},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // In glibc 0 rather than 1 makes getopt_long reinitialize its whole state, including its
    // reading of the leading "+".
    optind = 0;  // start afresh
    opterr = 0;  // the messages below say it
    int c;
    // "+": stop at the first non-option, which starts the command.
    while ((c = getopt_long(argc, argv, "+:qh", options, nullptr)) != -1) {
        // optarg is null for options without an argument, so arg is then empty; the
        // --cortex-m-erased case below relies on that.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case kOptProbe: {
            emu::ProbeConfig config;
            const std::string err = emu::parse_probe_argument(arg, &config);
            if (!err.empty())
                return err;
            o->probes.push_back(config);
            break;
        }
        case kOptFirmware:
            // --firmware, --mode and --latency change the last entry of probes, so there must be
            // one. A --cortex-m given earlier counts too, because it adds the default probe.
            if (o->probes.empty())
                return "--firmware needs a --probe before it";
            if (!parse_firmware(arg, &o->probes.back()))
                return "bad firmware version '" + arg + "'";
            break;
        case kOptMode:
            if (o->probes.empty())
                return "--mode needs a --probe before it";
            // A single character from '0' to '3' is accepted, so the subtraction below yields 0 to
            // 3; "02" is refused for its length.
            if (arg.size() != 1 || arg[0] < '0' || arg[0] > '3')
                return "bad mode '" + arg + "'";
            o->probes.back().initial_mode = static_cast<uint8_t>(arg[0] - '0');
            break;
        case kOptLatency:
            if (o->probes.empty())
                return "--latency needs a --probe before it";
            if (!emu::parse_latency_ms(arg, &o->probes.back().latency_ms))
                return "bad latency '" + arg + "' (milliseconds, 0 to 60000)";
            break;
        case kOptForeign: {
            const size_t colon = arg.find(':');
            uint16_t vid = 0, pid = 0;
            // "0483:5740" is split at the first colon into 0x0483 and 0x5740. A second colon ends
            // up in the product id and makes parse_hex16 fail.
            if (colon == std::string::npos || !parse_hex16(arg.substr(0, colon), &vid) ||
                !parse_hex16(arg.substr(colon + 1), &pid))
                return "bad device id '" + arg + "'";
            o->foreign.emplace_back(vid, pid);
            break;
        }
        case kOptControl:
            // sun_path must also hold the terminating NUL, hence >=. The snprintf in listen_at can
            // therefore not shorten the path.
            if (arg.empty() || arg.size() >= sizeof(sockaddr_un::sun_path))
                return "control socket path empty or too long";
            o->control_path = arg;
            break;
        case kOptCortexM:
        case kOptCortexMErased:
            // An empty program is the mark for --cortex-m-erased in Options::cores, so --cortex-m
            // with an empty FILE has to be refused here or it would be taken for the other option.
            if (c == kOptCortexM && arg.empty())
                return "--cortex-m needs a program";
            if (o->probes.empty())
                o->probes.push_back(emu::ProbeConfig{});
            // An index stays valid when a later --probe makes the vector reallocate; a pointer
            // would not. After two --probe options it is 1, which main prints as probe 2.
            o->cores.emplace_back(o->probes.size() - 1, arg);
            break;
        case kOptMachine:
            if (arg != "mps2-an385" && arg != "microbit")
                return "unknown machine '" + arg + "' (mps2-an385 or microbit)";
            o->machine = arg;
            break;
        case 'q':
            o->quiet = true;
            break;
        case 'h':
            o->help = true;
            // Returns before the check for a command, so --help works alone. An error in an
            // earlier option is still returned first, since parsing stops there.
            return "";
        case ':':
            return std::string("option ") + argv[optind - 1] + " needs an argument";
        default:
            return std::string("unknown option ") + argv[optind - 1];
        }
    }
    // Reached when options end without a first word of COMMAND, including a bare "--" at the end.
    if (optind >= argc)
        return "no command given";
    // "+" keeps getopt_long from reordering argv, so COMMAND and its arguments stand unchanged
    // from this index on.
    o->command_index = optind;
    if (o->probes.empty())
        o->probes.push_back(emu::ProbeConfig{});  // one 3748
    return "";
}

// Also used by main for failures of the control socket and of a core, which share the exit status
// 125.
int usage_error(const std::string &message)
{
    std::fprintf(stderr, "zolvix-emu-probe: %s\nTry 'zolvix-emu-probe --help'.\n", message.c_str());
    return kUsageError;
}

// The control socket and its connections.
class ControlServer {
 public:
    // The path is removed only if listen_at succeeded. After a refusal, for example because a
    // regular file is there, listen_fd_ is still -1 and that file stays.
    ~ControlServer()
    {
        for (Client &c : clients_)
            close(c.fd);
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            unlink(path_.c_str());
        }
    }

    // Listens at `path` (a socket left there by an earlier run is replaced).
    std::string listen_at(const std::string &path)
    {
        struct stat st {};
        // lstat does not follow symbolic links, so a link at the path is refused even if it points
        // to a socket. The old socket has to go because bind fails on an existing path.
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                return "'" + path + "' exists and is not a socket";
            unlink(path.c_str());
        }
        // Close-on-exec keeps the listener out of qemu and COMMAND. Non-blocking matters in
        // accept_client: if the connection is gone by the time accept4 runs, the call fails
        // instead of stalling the loop.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return std::string("socket: ") + std::strerror(errno);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            // The text is taken before close, which may overwrite errno.
            const std::string err = std::strerror(errno);
            close(fd);
            return "cannot listen at '" + path + "': " + err;
        }
        listen_fd_ = fd;
        path_ = path;
        return "";
    }

    // Adds the descriptors to wait for; `first` is where they start in fds.
    void add_poll_fds(std::vector<pollfd> *fds) const
    {
        if (listen_fd_ >= 0)
            fds->push_back({listen_fd_, POLLIN, 0});
        for (const Client &c : clients_)
            fds->push_back({c.fd, POLLIN, 0});
    }

    // Serves what poll reported, from fds[first] on.
    void serve(emu::Bus &bus, const std::vector<pollfd> &fds, size_t first)
    {
        // Without a listener fds has no entry at first, so reading it would run past the end.
        if (listen_fd_ < 0)
            return;
        size_t i = first;
        const bool accept_ready = (fds[i++].revents & POLLIN) != 0;
        // i advances for every client, kept or erased, which keeps fds and clients_ in step. With
        // first = 1 the listener is fds[1] and clients A and B are fds[2] and fds[3]; if A is
        // erased, B is still matched with fds[3].
        for (auto it = clients_.begin(); it != clients_.end(); ++i) {
            // Any event counts, not just POLLIN: hang-ups and errors are reported unasked, and
            // recv then tells how the connection ended.
            if (fds[i].revents != 0 && !read_requests(bus, *it)) {
                close(it->fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        // Accepting comes after the loop because a new client has no entry in this round's fds.
        if (accept_ready)
            accept_client();
    }

 private:
    struct Client {
        int fd;
        // Bytes received but not yet ended by a newline; they wait here for the next round.
        std::string input;
    };

    void accept_client()
    {
        // On Linux the accepted socket does not inherit the listener's non-blocking mode, so reads
        // ask for MSG_DONTWAIT and sends are limited by SO_SNDTIMEO.
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval tv{kReplySendTimeoutS, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        clients_.push_back({fd, {}});
    }

    // False when the connection is to be closed.
    bool read_requests(emu::Bus &bus, Client &c)
    {
        char buf[4096];
        // At most 4096 bytes are taken per round, so one busy client cannot keep the loop to
        // itself; poll reports the rest again.
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        // The peer has finished sending. An unfinished line left in input is dropped, not run.
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.input.append(buf, static_cast<size_t>(n));
        size_t end;
        // One read may hold several requests or part of one: "help\nunplug" runs "help" now and
        // keeps "unplug" until its newline arrives. Each request is answered before the next one
        // runs, so replies keep the order of the requests.
        while ((end = c.input.find('\n')) != std::string::npos) {
            std::string line = c.input.substr(0, end);
            c.input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!send_all(c.fd, emu::run_control_request(bus, line)))
                return false;
        }
        // Checked after the complete lines are removed, so the limit applies to the unfinished
        // rest and many short requests in a row never trip it.
        if (c.input.size() > kMaxRequestLine) {
            send_all(c.fd, "error request line too long\n");
            return false;
        }
        return true;
    }

    static bool send_all(int fd, const std::string &text)
    {
        return net::send_all(fd, text.data(), text.size(), kReplySendTimeoutS * 1000) == 0;
    }

    int listen_fd_ = -1;
    std::string path_;
    std::list<Client> clients_;
};

// Runs the command and serves the control socket until the command ends;
// its exit status as this program returns it.
int run_command(emu::Bus &bus, ControlServer &control, char **command)
{
    // The pipe must exist before the handlers that write to it. Non-blocking ends keep note_child
    // from hanging on a full pipe and let the drain loop below stop when the pipe is empty.
    if (pipe2(g_child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("zolvix-emu-probe: pipe");
        return kCannotRun;
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = note_child;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    // Installed before the spawn, so even a command that ends at once leaves its byte in the pipe.
    // SA_NOCLDSTOP leaves out children that are merely stopped.
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = forward_signal;
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    pid_t child = -1;
    // Returns the error number instead of setting errno, hence strerror(err). Passing environ
    // hands COMMAND the ZOLVIX_EMU_CONTROL that main has set.
    const int err = posix_spawnp(&child, command[0], nullptr, nullptr, command, environ);
    if (err != 0) {
        std::fprintf(stderr, "zolvix-emu-probe: cannot run %s: %s\n", command[0],
                     std::strerror(err));
        return kCannotRun;
    }
    g_child = child;
    int status = 0;
    for (;;) {
        // Asks only for the command's pid, because qemu processes also raise SIGCHLD and their end
        // must not end the loop. WNOHANG leaves the waiting to poll, which watches the control
        // socket as well.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR))
            break;
        // Rebuilt every round, since clients come and go. The pipe takes index 0, which is why
        // serve is told to start at 1.
        std::vector<pollfd> fds{{g_child_pipe[0], POLLIN, 0}};
        control.add_poll_fds(&fds);
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;  // EINTR: look again
        char drain[64];
        // Several bytes may have gathered. Emptying the pipe loses nothing, because the loop goes
        // back to waitpid before it polls again.
        while (read(g_child_pipe[0], drain, sizeof drain) > 0) {
        }
        control.serve(bus, fds, 1);
    }
    // Once reaped, the pid may be given to another process, so forward_signal must stop using it.
    g_child = 0;
    // A command that exits with 3 gives 3; one ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    // Read the options before the re-execution: help and usage errors need no
    // emulation.
    Options opts;
    const std::string error = parse_options(argc, argv, &opts);
    if (opts.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!error.empty())
        return usage_error(error);
    emu::ensure_preload(argc, argv);

    // Declared before the bus and so destroyed after it. Its destructor also removes the socket on
    // the early returns below.
    ControlServer control;
    if (!opts.control_path.empty()) {
        // From here on clients can connect, but their requests wait unanswered until run_command
        // reaches its loop, after the cores have started.
        const std::string err = control.listen_at(opts.control_path);
        if (!err.empty())
            return usage_error(err);
        setenv("ZOLVIX_EMU_CONTROL", opts.control_path.c_str(), 1);
    }

    // qemu starts only now, in the process that stays (after the re-exec).
    for (const auto &[index, program] : opts.cores) {
        emu::QemuOptions core;
        core.firmware = program;
        core.machine = opts.machine;
        std::string err;
        const auto target = emu::QemuTarget::start(core, &err);
        if (!target)
            return usage_error((program.empty() ? "--cortex-m-erased" : "--cortex-m " + program) +
                               ": " + err);
        // Must be set before the loop below passes the configuration to add_probe. If two core
        // options name the same probe, the later core takes the place of the earlier one.
        opts.probes[index].target = target;
        if (!opts.quiet)
            std::fprintf(stderr, "zolvix-emu-probe: probe %zu: %s core in qemu (pid %d) %s%s\n",
                         index + 1, target->core_name().c_str(), static_cast<int>(target->pid()),
                         program.empty() ? "has its flash erased" : "runs ", program.c_str());
    }

    emu::Bus bus;
    size_t number = 0;
    for (const emu::ProbeConfig &config : opts.probes) {
        emu::Probe &p = bus.add_probe(config);
        ++number;
        if (!opts.quiet)
            std::fprintf(stderr,
                         "zolvix-emu-probe: probe %zu: %04x:%04x serial %s "
                         "firmware %u.%u.%u at %s\n",
                         number, config.vid, config.pid, p.serial_text().c_str(), config.fw_zolvix,
                         config.fw_jtag, config.fw_vesk, p.devnode().c_str());
    }
    // Numbering goes on from the probes: after two probes the first foreign device is device 3.
    for (auto [vid, pid] : opts.foreign) {
        emu::Probe &p = bus.add_foreign_device(vid, pid);
        ++number;
        if (!opts.quiet)
            std::fprintf(stderr, "zolvix-emu-probe: device %zu: %04x:%04x at %s\n", number, vid,
                         pid, p.devnode().c_str());
    }
    if (!opts.quiet && !opts.control_path.empty())
        std::fprintf(stderr, "zolvix-emu-probe: control socket %s\n", opts.control_path.c_str());

    // The bus goes away only after the command has ended (destruction order).
    return run_command(bus, control, argv + opts.command_index);
}

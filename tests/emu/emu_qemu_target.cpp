// qemu-backed target of the emulated probe (see emu_qemu_target.h).
#include "emu_qemu_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "hw/cortex_m_debug.h"

extern char **environ;

namespace emu {

namespace {

constexpr unsigned kFpbCodeComparators = 6;
constexpr uint32_t kFpCtrlNumbers = kFpbCodeComparators << 4 | 2u << 8;  // NUM_CODE, NUM_LIT

constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrException = 0x1FF;  // IPSR: the active exception
constexpr char kMonitorPrompt[] = "(qemu) ";
constexpr unsigned kStubXpsr = 25;  // the stub's number of xPSR
constexpr int kSigInt = 2;
constexpr size_t kChunk = 1024;      // bytes per m / M packet
constexpr uint8_t kBkptHigh = 0xBE;  // upper byte of a BKPT instruction

// A loadable segment of a program: where qemu puts it (its physical
// address) and its bytes from the file.
struct Segment {
    uint32_t address;
    bool executable;
    std::vector<uint8_t> bytes;
};

// The PT_LOAD segments with file bytes of a 32-bit little-endian ELF
// program. Empty when the file is not such a program.
std::vector<Segment> program_segments(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<Segment> out;
    if (b.size() < 52 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[4] != 1 ||
        b[5] != 1)
        return out;
    const uint64_t phoff = u32(28), phentsize = u16(42), phnum = u16(44);
    if (phentsize < 32 || phoff + phentsize * phnum > b.size())
        return out;
    for (uint64_t i = 0; i < phnum; ++i) {
        const size_t ph = static_cast<size_t>(phoff + i * phentsize);
        constexpr uint32_t kPtLoad = 1, kPfX = 1;
        const uint64_t offset = u32(ph + 4), size = u32(ph + 16);
        if (u32(ph) != kPtLoad || size == 0 || offset + size > b.size())
            continue;
        out.push_back({u32(ph + 12), (u32(ph + 24) & kPfX) != 0,
                       std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(offset),
                                            b.begin() + static_cast<ptrdiff_t>(offset + size))});
    }
    return out;
}

// Address ranges whose words this back end keeps ([begin, end)).
struct Range {
    uint32_t begin, end;
};

// Device regions of the Cortex-M memory map: peripherals, external
// devices, the private peripheral bus and the vendor's system region.
struct Span {
    uint64_t begin, end;
};
constexpr Span kDeviceRanges[] = {
    {0x40000000u, 0x60000000u},
    {0xA0000000u, 0x100000000u},
};

// Thumb instructions of a bus access: the load or store of r1 at [r0], by
// width (1, 2, 4; a word with r0 advanced, ready for the next one), and the
// exception return that undoes a fault.
constexpr uint16_t kLoad[] = {0, 0x7801, 0x8801, 0, 0xC802};   // LDRB, LDRH, LDMIA r0!, {r1}
constexpr uint16_t kStore[] = {0, 0x7001, 0x8001, 0, 0xC002};  // STRB, STRH, STMIA r0!, {r1}
constexpr uint16_t kBxLr = 0x4770;
constexpr uint32_t kExceptionHardFault = 3;
constexpr uint32_t kExceptionNmi = 2;
constexpr uint32_t kFrameSize = 32;  // the exception frame a fault stacks
constexpr Range kKeptRanges[] = {
    {DWT_BASE, FPB_BASE + 0x1000},  // DWT and FPB
    {SCB_AIRCR, SCB_AIRCR + 4},
    {SCB_DFSR, SCB_DFSR + 4},
    {DCB_DHCSR, DCB_DEMCR + 4},
};

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string hex32(uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return to_hex(b, 4);
}

std::string format(const char *fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

uint16_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The environment without the emulated bus's preload library: qemu is no
// client of the bus.
std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        if (s.rfind("LD_PRELOAD=", 0) == 0 || s.rfind("UMOCKDEV_DIR=", 0) == 0)
            continue;
        env.push_back(s);
    }
    return env;
}

// How a child ended, for a log line.
std::string exit_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return "signal " + std::to_string(sig) + (sig == SIGABRT ? ", aborted" : "");
    }
    return "status " + std::to_string(status);
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

// What this back end knows of a machine. A machine not listed runs with
// qemu's default core, its program loaded with -kernel, and no flash.
struct MachineInfo {
    const char *name;
    const char *cpu;        // qemu's -cpu
    const char *core_name;  // for a person
    uint32_t ram;           // start of RAM: the scratch word of bus accesses
    // Flash that only its controller writes ([begin, end)); empty ranges
    // when there is none. The program is written here through the stub.
    std::array<Range, 2> flash;
    // The core keeps fault status registers (CFSR, HFSR: ARMv7-M).
    bool fault_status;
    // Flash that qemu's system reset erases, where the part keeps it (qemu's
    // model of the nRF51's UICR), and the flash controller's CONFIG register
    // (1: write enabled) to program it again with.
    Range cleared_by_reset;
    uint32_t flash_config;
};

namespace {

constexpr MachineInfo kMachines[] = {
    {"mps2-an385", "cortex-m3", "Cortex-M3", 0x20000000u, {}, true, {}, 0},
    // nRF51: code flash 256 KiB, UICR (qemu models its first 256 bytes;
    // the rest is taken as the part's 1 KiB page).
    {"microbit",
     "cortex-m0",
     "Cortex-M0",
     0x20000000u,
     {{{0x00000000u, 0x00040000u}, {0x10001000u, 0x10001400u}}},
     false,
     {0x10001000u, 0x10001100u},
     0x4001E504u},
};
constexpr MachineInfo kUnknownMachine = {"", "", "Cortex-M", 0x20000000u, {}, false, {}, 0};

const MachineInfo &machine_info(const std::string &name)
{
    for (const MachineInfo &m : kMachines)
        if (name == m.name)
            return m;
    return kUnknownMachine;
}

bool has_flash(const MachineInfo &m)
{
    return m.flash[0].end > m.flash[0].begin;
}

}  // namespace

std::string find_program(const std::string &program)
{
    if (program.empty())
        return "";
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(pos, colon - pos);
        if (dir.empty())
            dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        pos = colon + 1;
    }
    return "";
}

// ---- start and stop ----

std::shared_ptr<QemuTarget> QemuTarget::start(const QemuOptions &options, std::string *error)
{
    const std::string qemu = find_program(options.qemu);
    if (qemu.empty()) {
        *error = options.qemu + " not found";
        return nullptr;
    }
    const MachineInfo &machine = machine_info(options.machine);
    if (options.firmware.empty() && !has_flash(machine)) {
        *error = "machine " + options.machine +
                 " needs a program (only a part with flash starts erased)";
        return nullptr;
    }
    if (!options.firmware.empty() && access(options.firmware.c_str(), R_OK) != 0) {
        *error = "cannot read the program " + options.firmware + ": " + std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<QemuTarget> t(new QemuTarget());
    t->options_ = options;
    t->machine_ = &machine;
    if (t->options_.cpu.empty())
        t->options_.cpu = machine.cpu;
    // qemu's monitor, on a socket in a private directory, for the resets the
    // stub cannot do.
    char dir[] = "/tmp/zolvix-qemu-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        t->monitor_dir_ = dir;
        t->monitor_path_ = t->monitor_dir_ + "/monitor.sock";
        t->error_path_ = t->monitor_dir_ + "/qemu-stderr.txt";
    }

    // A port found free may be taken before qemu binds it: try a few.
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint16_t port = free_loopback_port();
        if (port == 0) {
            *error = "no free loopback port";
            return nullptr;
        }
        if (!t->spawn(qemu, port, error))
            return nullptr;
        bool retry = false;
        if (!t->wait_for_stub(error, &retry)) {
            if (retry)
                continue;
            return nullptr;  // the destructor stops a qemu that runs on
        }
        return t->handshake(error) ? t : nullptr;
    }
    return nullptr;
}

bool QemuTarget::spawn(const std::string &qemu, uint16_t port, std::string *error)
{
    const std::string monitor =
        monitor_path_.empty() ? "none" : "unix:" + monitor_path_ + ",server=on,wait=off";
    std::vector<std::string> env = child_environment();
    std::vector<char *> envp = pointers(env);
    std::vector<std::string> args = {qemu,
                                     "-M",
                                     options_.machine,
                                     "-nographic",
                                     "-monitor",
                                     monitor,
                                     "-serial",
                                     "none",
                                     "-S",
                                     "-gdb",
                                     "tcp:127.0.0.1:" + std::to_string(port)};
    if (!options_.cpu.empty())
        args.insert(args.end(), {"-cpu", options_.cpu});
    // A machine with flash gets its program through the stub (see
    // load_program).
    if (!has_flash(*machine_))
        args.insert(args.end(), {"-kernel", options_.firmware});
    std::vector<char *> argv = pointers(args);
    const pid_t parent = getpid();
    // Opened here: in the child, open() would go through the preload
    // library, whose locks another thread may have held at the fork.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // qemu says why it ends (a lockup, a bad machine) on its standard error:
    // kept in a file of the private directory, read when it ends.
    const int err_fd = error_path_.empty() ? -1
                                           : open(error_path_.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        if (null_fd >= 0)
            close(null_fd);
        if (err_fd >= 0)
            close(err_fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls and plain system calls here. qemu ends
        // with the thread that started it, and keeps none of our descriptors
        // (a client socket of ours held open by qemu would never close).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        if (err_fd >= 0)
            dup2(err_fd, 2);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (null_fd >= 0)
        close(null_fd);
    if (err_fd >= 0)
        close(err_fd);
    pid_ = pid;
    port_ = port;
    return true;
}

bool QemuTarget::wait_for_stub(std::string *error, bool *retry)
{
    // qemu's end is seen by its status, whenever it comes; the time-out
    // only bounds a qemu that runs on without answering.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.start_timeout_ms);
    *retry = false;
    for (;;) {
        std::string why;
        if (rsp_.connect(port_, &why))
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string said = read_error_output();
            *error = "qemu ended at start (" + exit_text(status) + ")" +
                     (said.empty() ? "" : ": " + said);
            // The port may have been taken by another program: try another one,
            // but not when qemu refused its arguments.
            *retry =
                said.find("in use") != std::string::npos || said.find("bind") != std::string::npos;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = "qemu's gdb stub did not answer on port " + std::to_string(port_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool QemuTarget::handshake(std::string *error)
{
    std::lock_guard<std::mutex> lock(mu_);
    const int tmo = options_.reply_timeout_ms;
    const auto features = rsp_.request("qSupported:swbreak+;hwbreak+", tmo);
    // The stub answers single-register packets (p / P) only to a client
    // that has read its target description.
    if (!features || !rsp_.request("?", tmo) ||
        !rsp_.request("qXfer:features:read:target.xml:0,ffff", tmo)) {
        *error = "no answer from qemu's gdb stub";
        return false;
    }
    // qemu 7.2 does not offer no-ack mode; later versions may.
    if (features->find("QStartNoAckMode+") != std::string::npos)
        rsp_.start_no_ack(tmo);
    running_ = false;
    if (!load_memory_map())
        std::fprintf(stderr, "emulated core: qemu's memory map is not known; device accesses "
                             "are not checked against it\n");
    if (has_flash(*machine_) && !load_program()) {
        *error = options_.firmware.empty() ? "cannot erase the flash"
                                           : "cannot write the program into flash";
        return false;
    }
    // BKPT instructions in the program as qemu loaded it (semihosting
    // calls, breakpoints compiled in) halt the core, as on a core with
    // halting debug enabled, rather than raising a fault.
    for (const Segment &segment : program_segments(options_.firmware)) {
        if (!segment.executable)
            continue;
        const size_t length = segment.bytes.size();
        std::vector<uint8_t> code(length);
        if (!stub_read(segment.address, code.data(), length) ||
            !track_bkpt(segment.address, code.data(), length)) {
            *error = "cannot mark the BKPT instructions of the program";
            return false;
        }
    }
    // An erased part has no program to run: its core waits for a debugger.
    if (options_.start_halted || options_.firmware.empty()) {
        dhcsr_control_ = DHCSR_C_DEBUGEN | DHCSR_C_HALT;
    } else if (!resume_core()) {
        *error = "qemu's core does not start";
        return false;
    }
    return true;
}

QemuTarget::~QemuTarget()
{
    kill_qemu();
}

void QemuTarget::kill_qemu()
{
    rsp_.close();
    close_monitor();
    if (!monitor_path_.empty())
        unlink(monitor_path_.c_str());
    if (!error_path_.empty())
        unlink(error_path_.c_str());
    if (!monitor_dir_.empty())
        rmdir(monitor_dir_.c_str());
    if (pid_ <= 0)
        return;
    // qemu holds nothing that needs a clean end; SIGKILL keeps it quiet.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool QemuTarget::alive()
{
    std::lock_guard<std::mutex> lock(mu_);
    poll_stop();
    return rsp_.connected();
}

std::string QemuTarget::end_reason()
{
    std::lock_guard<std::mutex> lock(mu_);
    poll_stop();
    return end_reason_;
}

std::string QemuTarget::read_error_output() const
{
    // The first line says why; a register dump after it adds nothing to a
    // log line.
    std::ifstream in(error_path_);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line.size() > 300)
            line = line.substr(0, 300) + "...";
        return line;
    }
    return "";
}

void QemuTarget::note_end()
{
    if (!end_reason_.empty())
        return;
    // The stub's connection ends with qemu: its status says how. qemu closes
    // its sockets as it exits, a moment before it can be waited for.
    std::string how = "its gdb stub closed the connection; qemu still runs";
    if (pid_ > 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.reply_timeout_ms);
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (r == pid_) {
            pid_ = -1;
            how = "qemu ended (" + exit_text(status) + ")";
        }
    }
    const std::string said = read_error_output();
    locked_up_ = said.find("Lockup") != std::string::npos;
    end_reason_ = how + (said.empty() ? "" : ": " + said);
    std::fprintf(stderr, "emulated core: %s%s\n", locked_up_ ? "the core locked up; " : "",
                 end_reason_.c_str());
}

// ---- the stub ----

void QemuTarget::note_stop(const std::string &reply, bool by_interrupt)
{
    const auto stop = parse_stop_reply(reply);
    if (!stop)
        return;
    running_ = false;
    if (stop->kind == StopReply::Kind::Exited || reply[0] == 'X') {
        rsp_.close();  // qemu is going away
        return;
    }
    if (stop->watch) {
        finish_watched_access();
        dfsr_ |= DFSR_DWTTRAP;
        for (Comparator &c : dwt_) {
            const uint32_t len = 1u << std::min<uint32_t>(c.mask, 31);
            const uint32_t base = c.comp & ~(len - 1);
            if ((c.function & 0xF) >= 5 && (c.function & 0xF) <= 7 &&
                stop->watch_address - base < len)
                c.function |= DWT_FUNCTION_MATCHED;
        }
    } else {
        dfsr_ |= by_interrupt ? DFSR_HALTED : DFSR_BKPT;
    }
}

void QemuTarget::finish_watched_access()
{
    // The stub stops before the watched access; the core's data watchpoint
    // halts after the instruction that made it. Step over it with the
    // watchpoints out, so that a run from here goes on.
    for (const auto &[type, addr, len] : watchpoints_)
        rsp_.request(format("z%x,%x,%x", static_cast<uint32_t>(type), addr, len),
                     options_.reply_timeout_ms);
    if (rsp_.send_packet("s"))
        wait_stop();
    for (const auto &[type, addr, len] : watchpoints_)
        rsp_.request(format("Z%x,%x,%x", static_cast<uint32_t>(type), addr, len),
                     options_.reply_timeout_ms);
}

void QemuTarget::poll_stop()
{
    if (auto s = rsp_.take_stop())
        note_stop(*s, false);
    if (running_ && rsp_.connected()) {
        while (running_) {
            auto p = rsp_.next_packet(0);
            if (!p)
                break;
            note_stop(*p, false);
        }
    }
    if (!rsp_.connected()) {
        running_ = false;
        note_end();
    }
}

std::optional<std::string> QemuTarget::wait_stop()
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.reply_timeout_ms);
    if (auto s = rsp_.take_stop())
        return s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto p = rsp_.next_packet(static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (!p) {
            // No stop reply in time: the stub is lost to us.
            rsp_.close();
            running_ = false;
            return std::nullopt;
        }
        if (parse_stop_reply(*p))
            return p;
    }
}

bool QemuTarget::stop_core()
{
    if (!running_)
        return rsp_.connected();
    if (!rsp_.send_interrupt()) {
        running_ = false;
        return false;
    }
    const auto reply = wait_stop();
    if (!reply)
        return false;
    const auto stop = parse_stop_reply(*reply);
    interrupted_ = stop->signal == kSigInt && !stop->watch;
    if (interrupted_)
        running_ = false;
    else
        note_stop(*reply, false);  // a breakpoint or watchpoint came first
    return rsp_.connected();
}

bool QemuTarget::resume_core()
{
    if (running_)
        return true;
    if (!rsp_.send_packet("c"))
        return false;
    running_ = true;
    retired_ = true;
    return true;
}

bool QemuTarget::step_core()
{
    if (running_)
        return true;
    if (!rsp_.send_packet("s"))
        return false;
    const auto reply = wait_stop();
    if (!reply)
        return false;
    retired_ = true;
    const auto stop = parse_stop_reply(*reply);
    if (stop->watch || stop->kind == StopReply::Kind::Exited)
        note_stop(*reply, false);
    else
        dfsr_ |= DFSR_HALTED;
    return true;
}

template <typename F>
bool QemuTarget::with_core_stopped(F &&f)
{
    poll_stop();
    if (!rsp_.connected())
        return false;
    bool resume = false;
    if (running_) {
        if (!stop_core())
            return false;
        resume = interrupted_;  // a breakpoint that hit meanwhile keeps it halted
    }
    const bool ok = f();
    if (resume)
        resume_core();
    return ok;
}

bool QemuTarget::stub_read(uint32_t address, uint8_t *dst, size_t length)
{
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kChunk, length - done);
        const auto reply = rsp_.request(
            format("m%x,%x", static_cast<uint32_t>(address + done), static_cast<uint32_t>(n)),
            options_.reply_timeout_ms);
        if (!reply)
            return false;
        const auto bytes = from_hex(*reply);
        if (!bytes || bytes->size() != n)
            return false;
        std::memcpy(dst + done, bytes->data(), n);
        done += n;
    }
    return true;
}

bool QemuTarget::stub_write(uint32_t address, const uint8_t *src, size_t length)
{
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kChunk, length - done);
        const std::string packet =
            format("M%x,%x:", static_cast<uint32_t>(address + done), static_cast<uint32_t>(n)) +
            to_hex(src + done, n);
        const auto reply = rsp_.request(packet, options_.reply_timeout_ms);
        if (!reply || *reply != "OK")
            return false;
        done += n;
    }
    return true;
}

bool QemuTarget::stub_read_register(unsigned n, uint32_t *value)
{
    const auto reply = rsp_.request(format("p%x", n), options_.reply_timeout_ms);
    if (!reply)
        return false;
    const auto bytes = from_hex(*reply);
    if (!bytes || bytes->size() != 4)
        return false;
    *value = le32(bytes->data());
    return true;
}

bool QemuTarget::stub_write_register(unsigned n, uint32_t value)
{
    const auto reply = rsp_.request(format("P%x=", n) + hex32(value), options_.reply_timeout_ms);
    return reply && *reply == "OK";
}

// ---- core registers ----

bool QemuTarget::read_core_register(unsigned n, uint32_t *value)
{
    std::lock_guard<std::mutex> lock(mu_);
    return read_register_locked(n, value);
}

bool QemuTarget::write_core_register(unsigned n, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mu_);
    return write_register_locked(n, value);
}

namespace {

// The stub's number of core register `n` (the probe's numbering): xPSR and
// MSP sit elsewhere there; none for the registers the stub does not offer.
std::optional<unsigned> stub_register(unsigned n)
{
    if (n == kRegXpsr)
        return kStubXpsr;
    if (n == kRegMsp)
        return kRegSp;
    if (n > kRegPc)
        return std::nullopt;
    return n;
}

}  // namespace

bool QemuTarget::read_register_locked(unsigned n, uint32_t *value)
{
    // The stub offers r0-r15 and xPSR; the programs run on the main stack, so
    // MSP is the stack pointer. PSP and the special registers are kept here.
    if (n == kRegPsp || n == kRegSpecial || n == 19) {
        if (!rsp_.connected())
            return false;
        *value = n == kRegPsp ? psp_ : n == kRegSpecial ? special_ : 0;
        return true;
    }
    const auto stub = stub_register(n);
    return stub && with_core_stopped([&] { return stub_read_register(*stub, value); });
}

bool QemuTarget::write_register_locked(unsigned n, uint32_t value)
{
    if (n == kRegPc)
        value &= ~1u;  // the core ignores bit 0 of the return address
    if (n == kRegPsp || n == kRegSpecial || n == 19) {
        if (!rsp_.connected())
            return false;
        if (n == kRegPsp)
            psp_ = value;
        if (n == kRegSpecial)
            special_ = value;
        return true;
    }
    const auto stub = stub_register(n);
    return stub && with_core_stopped([&] { return stub_write_register(*stub, value); });
}

// ---- memory ----

bool QemuTarget::intercepted(uint32_t word_address)
{
    for (const Range &r : kKeptRanges)
        if (word_address >= r.begin && word_address < r.end)
            return true;
    return false;
}

bool QemuTarget::bus_region(uint64_t address, uint64_t end, bool write) const
{
    for (const Span &r : kDeviceRanges)
        if (address < r.end && end > r.begin)
            return true;
    if (write && machine_ != nullptr)
        for (const Range &r : machine_->flash)
            if (address < r.end && end > r.begin)
                return true;
    return false;
}

uint64_t QemuTarget::run_end(uint64_t address, uint64_t end) const
{
    const auto cut = [&](uint64_t boundary) {
        if (boundary > address && boundary < end)
            end = boundary;
    };
    for (const Range &r : kKeptRanges)
        cut(r.begin);
    for (const Span &r : kDeviceRanges) {
        cut(r.begin);
        cut(r.end);
    }
    if (machine_ != nullptr)
        for (const Range &r : machine_->flash) {
            cut(r.begin);
            cut(r.end);
        }
    return end;
}

bool QemuTarget::mapped(uint64_t address, uint64_t end) const
{
    if (memory_map_.empty())
        return true;
    // Regions of the flat view touch one another: walk from one to the next.
    for (bool advanced = true; advanced && address < end;) {
        advanced = false;
        for (const MappedRange &r : memory_map_)
            if (address >= r.begin && address < r.end) {
                address = r.end;
                advanced = true;
            }
    }
    return address >= end;
}

bool QemuTarget::read_memory(uint32_t address, uint8_t *dst, size_t length, unsigned width)
{
    std::lock_guard<std::mutex> lock(mu_);
    poll_stop();
    if (!rsp_.connected())
        return false;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    for (uint64_t a = address; a < end;) {
        const uint32_t word = static_cast<uint32_t>(a) & ~3u;
        if (intercepted(word)) {
            const uint32_t v = read_kept(word);
            for (; a < end && a < static_cast<uint64_t>(word) + 4; ++a)
                dst[a - address] = static_cast<uint8_t>(v >> (8 * (a - word)));
            continue;
        }
        const uint64_t stop = run_end(a, end);
        const uint32_t at = static_cast<uint32_t>(a);
        const size_t n = static_cast<size_t>(stop - a);
        uint8_t *out = dst + (a - address);
        if (!with_core_stopped([&] {
                return bus_region(a, stop, false) ? bus_access(at, out, n, width, false)
                                                  : stub_read(at, out, n);
            }))
            return false;
        a = stop;
    }
    return true;
}

bool QemuTarget::write_memory(uint32_t address, const uint8_t *src, size_t length, unsigned width)
{
    std::lock_guard<std::mutex> lock(mu_);
    poll_stop();
    if (!rsp_.connected())
        return false;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    for (uint64_t a = address; a < end;) {
        const uint32_t word = static_cast<uint32_t>(a) & ~3u;
        if (intercepted(word)) {
            // Bytes of a kept register merge into its current value (a read of a
            // clear-on-read bit here is harmless: those bits are not written back).
            uint32_t v =
                (a == word && end >= static_cast<uint64_t>(word) + 4) ? 0 : read_kept(word);
            for (; a < end && a < static_cast<uint64_t>(word) + 4; ++a) {
                const unsigned shift = 8 * static_cast<unsigned>(a - word);
                v = (v & ~(0xFFu << shift)) | static_cast<uint32_t>(src[a - address]) << shift;
            }
            write_kept(word, v);
            continue;
        }
        const uint64_t stop = run_end(a, end);
        if (!with_core_stopped([&] {
                const uint32_t at = static_cast<uint32_t>(a);
                const size_t n = static_cast<size_t>(stop - a);
                const uint8_t *data = src + (a - address);
                if (!bus_region(a, stop, true))
                    return writable(at, n) && stub_write(at, data, n) && track_bkpt(at, data, n);
                std::vector<uint8_t> copy(data, data + n);
                if (!bus_access(at, copy.data(), n, width, true))
                    return false;
                if (a >= 0x40000000u)
                    return true;
                // Flash holds what the controller let through: its BKPT
                // instructions are what the core will meet.
                return stub_read(at, copy.data(), n) && track_bkpt(at, copy.data(), n);
            }))
            return false;
        a = stop;
    }
    return true;
}

bool QemuTarget::bus_access(uint32_t address, uint8_t *data, size_t length, unsigned width,
                            bool write)
{
    const uint64_t end = static_cast<uint64_t>(address) + length;
    uint32_t xpsr = 0;
    if (!stub_read_register(kStubXpsr, &xpsr))
        return false;
    const uint32_t exception = xpsr & kXpsrException;
    // A fault taken there could not be undone: in the HardFault or NMI
    // handler it locks the core up, and qemu with it; without memory for the
    // exception frame (eight words below the stack pointer) the registers it
    // holds would not come back.
    uint32_t sp = 0;
    if (!stub_read_register(kRegSp, &sp))
        return false;
    if (exception == kExceptionHardFault || exception == kExceptionNmi || sp < kFrameSize ||
        !mapped(sp - kFrameSize, sp))
        return write ? stub_write(address, data, length) : stub_read(address, data, length);
    if (!mapped(address, end))
        return false;
    // 256 bytes into RAM rather than its first word, where programs keep
    // their first initialised variable: with the word there, one run in
    // about ten of the gdb flash test saw the program's first variable hold
    // its value from before a reset, a race that is not understood yet.
    const uint32_t scratch = machine_->ram + 0x100;
    uint32_t r0 = 0, r1 = 0, pc = 0;
    uint8_t saved[4];
    if (!stub_read_register(0, &r0) || !stub_read_register(1, &r1) ||
        !stub_read_register(kRegPc, &pc) || !stub_read(scratch, saved, sizeof saved))
        return false;
    // The fault status a refused access would add to (the stub reads it).
    uint8_t status_before[8] = {};
    const bool know_status =
        machine_->fault_status && stub_read(SCB_CFSR, status_before, sizeof status_before);
    // Watchpoints of the program would stop the access; the core's own ones
    // do not see a debugger's accesses.
    for (const auto &[type, addr, len] : watchpoints_)
        rsp_.request(format("z%x,%x,%x", static_cast<uint32_t>(type), addr, len),
                     options_.reply_timeout_ms);

    uint16_t loaded = 0;             // the instruction in the scratch word
    std::optional<uint32_t> r0_now;  // r0 of the core, when known
    bool faulted = false;
    // One load or store of `n` bytes at `at`, of r1 (`value`).
    const auto one = [&](uint32_t at, unsigned n, bool store, uint32_t *value) {
        const uint16_t instruction = store ? kStore[n] : kLoad[n];
        if (instruction != loaded) {
            const uint8_t code[4] = {static_cast<uint8_t>(instruction),
                                     static_cast<uint8_t>(instruction >> 8),
                                     static_cast<uint8_t>(kBxLr), static_cast<uint8_t>(kBxLr >> 8)};
            if (!stub_write(scratch, code, sizeof code))
                return false;
            loaded = instruction;
        }
        bool refused = false;
        const bool ok = (r0_now == at || stub_write_register(0, at)) &&
                        (!store || stub_write_register(1, *value)) &&
                        stub_write_register(kRegPc, scratch) && bus_step(scratch, &refused) &&
                        (store || stub_read_register(1, value));
        r0_now.reset();
        if (ok && !refused)
            r0_now = n == 4 ? at + 4 : at;
        faulted = faulted || refused;
        return ok && !refused;
    };
    bool ok = true;
    for (uint64_t a = address; ok && a < end;) {
        // The probe's width where the address is aligned for it; bytes at the
        // ragged ends.
        unsigned n = width == 4 || width == 2 ? width : 1;
        while (n > 1 && (a % n != 0 || a + n > end))
            n /= 2;
        uint8_t *bytes = data + (a - address);
        uint32_t value = 0;
        for (unsigned i = 0; i < n; ++i)
            value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        ok = one(static_cast<uint32_t>(a), n, write, &value);
        if (ok && !write)
            for (unsigned i = 0; i < n; ++i)
                bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        a += n;
    }
    if (faulted && know_status) {
        // The bits the refused access set are cleared again (write 1 to clear):
        // a debugger's access that the bus refused leaves no trace in them.
        uint8_t status[8];
        if (stub_read(SCB_CFSR, status, sizeof status))
            for (unsigned i = 0; i < 2; ++i) {
                uint32_t added = le32(status + 4 * i) & ~le32(status_before + 4 * i);
                if (added != 0)
                    one(SCB_CFSR + 4 * i, 4, true, &added);
            }
    }
    for (const auto &[type, addr, len] : watchpoints_)
        rsp_.request(format("Z%x,%x,%x", static_cast<uint32_t>(type), addr, len),
                     options_.reply_timeout_ms);
    const bool restored = stub_write(scratch, saved, sizeof saved) && stub_write_register(0, r0) &&
                          stub_write_register(1, r1) && stub_write_register(kRegPc, pc) &&
                          stub_write_register(kStubXpsr, xpsr);
    return ok && restored;
}

bool QemuTarget::bus_step(uint32_t scratch, bool *faulted)
{
    *faulted = false;
    if (!rsp_.send_packet("s") || !wait_stop())
        return false;
    uint32_t pc = 0;
    if (!stub_read_register(kRegPc, &pc))
        return false;
    if (pc == scratch + 2)
        return true;
    // The access faulted: the core entered a fault handler, with the
    // exception return value in LR. Return at once (the BX LR after the
    // access) to the state before it.
    *faulted = true;
    uint32_t xpsr = 0;
    if (!stub_read_register(kStubXpsr, &xpsr) || (xpsr & kXpsrException) == 0)
        return false;
    if (!stub_write_register(kRegPc, scratch + 2) || !rsp_.send_packet("s") || !wait_stop())
        return false;
    return stub_read_register(kStubXpsr, &xpsr) && stub_read_register(kRegPc, &pc) && pc == scratch;
}

// The stub refuses a read of memory that is not there but takes a write to
// it without complaint. A write faults as the read does: each 4 KiB page it
// touches must have answered a one-byte read (memory maps change at page
// boundaries or coarser; pages that answered are remembered). Peripheral and
// device regions are not read, a read there may have side effects: writes
// to them go through as before.
bool QemuTarget::writable(uint32_t address, size_t length)
{
    constexpr uint64_t kPage = 4096;
    const auto device = [](uint64_t a) {
        return (a >= 0x40000000u && a < 0x60000000u) || (a >= 0xA0000000u && a < 0xE0000000u);
    };
    const uint64_t end = static_cast<uint64_t>(address) + length;
    for (uint64_t page = address / kPage * kPage; page < end; page += kPage) {
        const uint64_t at = std::max<uint64_t>(page, address);
        if (device(at) || readable_pages_.count(static_cast<uint32_t>(page / kPage)))
            continue;
        uint8_t byte = 0;
        if (!stub_read(static_cast<uint32_t>(at), &byte, 1))
            return false;
        readable_pages_.insert(static_cast<uint32_t>(page / kPage));
    }
    return true;
}

bool QemuTarget::track_bkpt(uint32_t address, const uint8_t *data, size_t length)
{
    // Only memory that the core executes from (code, SRAM, external RAM);
    // peripherals are never read back.
    const auto executable = [](uint64_t a) {
        return a < 0x40000000u || (a >= 0x60000000u && a < 0xA0000000u);
    };
    const uint64_t end = static_cast<uint64_t>(address) + length;
    for (uint64_t at = address & ~1u; at < end; at += 2) {
        if (!executable(at))
            continue;
        uint8_t half[2];
        if (at < address || at + 1 >= end) {
            // A halfword the write covers in part: the memory holds the rest.
            if (!stub_read(static_cast<uint32_t>(at), half, 2))
                return false;
        } else {
            half[0] = data[at - address];
            half[1] = data[at + 1 - address];
        }
        const uint32_t a = static_cast<uint32_t>(at);
        const bool bkpt = half[1] == kBkptHigh;
        if (bkpt == (bkpts_.count(a) != 0))
            continue;
        const auto reply =
            rsp_.request(format(bkpt ? "Z0,%x,2" : "z0,%x,2", a), options_.reply_timeout_ms);
        if (!reply || *reply != "OK")
            return false;
        if (bkpt)
            bkpts_.insert(a);
        else
            bkpts_.erase(a);
    }
    return true;
}

// ---- registers kept here ----

uint32_t QemuTarget::read_kept(uint32_t word)
{
    switch (word) {
    case DCB_DHCSR: {
        uint32_t v = dhcsr_control_ | DHCSR_S_REGRDY;
        if (!running_ && !in_reset_)
            v |= DHCSR_S_HALT;
        if (retired_ || running_)
            v |= DHCSR_S_RETIRE_ST;
        if (reset_seen_ || in_reset_)
            v |= DHCSR_S_RESET_ST;
        retired_ = false;
        reset_seen_ = false;
        return v;
    }
    case DCB_DCRDR:
        return dcrdr_;
    case DCB_DEMCR:
        return demcr_;
    case SCB_AIRCR:
        return AIRCR_VECTKEYSTAT;
    case SCB_DFSR:
        return dfsr_;
    case DWT_BASE:
        return kDwtComparators << 28;  // DWT_CTRL: NUMCOMP
    case FPB_BASE:
        return (fp_ctrl_ & 1u) | kFpCtrlNumbers;
    case FPB_BASE + 4:
        return fp_remap_;
    default:
        break;
    }
    if (word >= FPB_BASE + 8 && word < FPB_BASE + 8 + 4 * kFpbComparators)
        return fp_comp_[(word - FPB_BASE - 8) / 4];
    if (word >= DWT_BASE + 0x20 && word < DWT_BASE + 0x20 + 16 * kDwtComparators) {
        Comparator &c = dwt_[(word - DWT_BASE - 0x20) / 16];
        switch ((word - DWT_BASE) % 16) {
        case 0:
            return c.comp;
        case 4:
            return c.mask;
        case 8: {
            const uint32_t v = c.function;
            c.function &= ~DWT_FUNCTION_MATCHED;  // MATCHED clears when read
            return v;
        }
        default:
            return 0;
        }
    }
    return 0;
}

void QemuTarget::write_kept(uint32_t word, uint32_t value)
{
    switch (word) {
    case DCB_DHCSR:
        write_dhcsr(value);
        return;
    case DCB_DCRSR: {
        const unsigned regsel = value & 0x7F;
        if (value & DCRSR_REGWNR)
            write_register_locked(regsel, dcrdr_);
        else
            read_register_locked(regsel, &dcrdr_);
        return;
    }
    case DCB_DCRDR:
        dcrdr_ = value;
        return;
    case DCB_DEMCR:
        demcr_ = value;
        return;
    case SCB_AIRCR:
        if ((value & AIRCR_VECTKEY_MASK) == AIRCR_VECTKEY &&
            (value & (AIRCR_SYSRESETREQ | AIRCR_VECTRESET)))
            reset_core();
        return;
    case SCB_DFSR:
        dfsr_ &= ~value;
        return;
    case FPB_BASE:
        if (value & FPB_CTRL_KEY) {
            fp_ctrl_ = value & 1u;
            sync_breakpoints();
        }
        return;
    case FPB_BASE + 4:
        return;  // no remapping
    default:
        break;
    }
    if (word >= FPB_BASE + 8 && word < FPB_BASE + 8 + 4 * kFpbComparators) {
        fp_comp_[(word - FPB_BASE - 8) / 4] = value;
        sync_breakpoints();
        return;
    }
    if (word >= DWT_BASE + 0x20 && word < DWT_BASE + 0x20 + 16 * kDwtComparators) {
        Comparator &c = dwt_[(word - DWT_BASE - 0x20) / 16];
        switch ((word - DWT_BASE) % 16) {
        case 0:
            c.comp = value;
            break;
        case 4:
            c.mask = value & 0x1F;
            break;
        case 8:
            c.function = (c.function & DWT_FUNCTION_MATCHED) | (value & ~DWT_FUNCTION_MATCHED);
            break;
        default:
            return;
        }
        sync_watchpoints();
    }
}

void QemuTarget::write_dhcsr(uint32_t value)
{
    if ((value & DHCSR_DBGKEY_MASK) != DHCSR_DBGKEY)
        return;
    dhcsr_control_ = value & (DHCSR_C_DEBUGEN | DHCSR_C_HALT | DHCSR_C_STEP | DHCSR_C_MASKINTS |
                              DHCSR_C_SNAPSTALL);
    if (!(dhcsr_control_ & DHCSR_C_DEBUGEN))
        dhcsr_control_ = 0;
    if (in_reset_)
        return;  // takes effect when the core leaves reset
    poll_stop();
    if ((dhcsr_control_ & DHCSR_C_DEBUGEN) && (dhcsr_control_ & DHCSR_C_HALT)) {
        if (running_ && stop_core() && interrupted_)
            dfsr_ |= DFSR_HALTED;
    } else if ((dhcsr_control_ & DHCSR_C_DEBUGEN) && (dhcsr_control_ & DHCSR_C_STEP)) {
        if (!running_)
            step_core();
    } else {
        resume_core();
    }
}

void QemuTarget::sync_breakpoints()
{
    std::set<uint32_t> wanted;
    if (fp_ctrl_ & 1u) {
        for (unsigned n = 0; n < kFpbCodeComparators; ++n) {
            const uint32_t comp = fp_comp_[n];
            if (!(comp & 1u))
                continue;
            const uint32_t base = comp & 0x1FFFFFFCu;
            const uint32_t replace = comp >> 30;
            if (replace & 1u)
                wanted.insert(base);
            if (replace & 2u)
                wanted.insert(base + 2);
        }
    }
    if (wanted == breakpoints_)
        return;
    with_core_stopped([&] {
        for (uint32_t a : breakpoints_)
            if (!wanted.count(a))
                rsp_.request(format("z1,%x,2", a), options_.reply_timeout_ms);
        for (uint32_t a : wanted)
            if (!breakpoints_.count(a))
                rsp_.request(format("Z1,%x,2", a), options_.reply_timeout_ms);
        return true;
    });
    breakpoints_ = wanted;
}

void QemuTarget::sync_watchpoints()
{
    std::set<std::tuple<int, uint32_t, uint32_t>> wanted;
    for (const Comparator &c : dwt_) {
        const uint32_t function = c.function & 0xF;
        if (function < 5 || function > 7)
            continue;
        // DWT function 5 read, 6 write, 7 access; Z3 read, Z2 write, Z4 access.
        const int type = function == 5 ? 3 : function == 6 ? 2 : 4;
        const uint32_t len = 1u << std::min<uint32_t>(c.mask, 31);
        wanted.emplace(type, c.comp & ~(len - 1), len);
    }
    if (wanted == watchpoints_)
        return;
    with_core_stopped([&] {
        for (const auto &[type, addr, len] : watchpoints_)
            if (!wanted.count({type, addr, len}))
                rsp_.request(format("z%x,%x,%x", static_cast<uint32_t>(type), addr, len),
                             options_.reply_timeout_ms);
        for (const auto &[type, addr, len] : wanted)
            if (!watchpoints_.count({type, addr, len}))
                rsp_.request(format("Z%x,%x,%x", static_cast<uint32_t>(type), addr, len),
                             options_.reply_timeout_ms);
        return true;
    });
    watchpoints_ = wanted;
}

// ---- reset ----

std::optional<std::string> QemuTarget::monitor_command(const std::string &command)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.reply_timeout_ms);
    // What the monitor says until its prompt.
    const auto prompt = [&]() -> std::optional<std::string> {
        std::string text;
        while (text.find(kMonitorPrompt) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{monitor_fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(monitor_fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    };
    if (monitor_fd_ < 0 && !monitor_path_.empty()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", monitor_path_.c_str());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            monitor_fd_ = fd;
            if (!prompt())
                close_monitor();
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (monitor_fd_ < 0)
        return std::nullopt;
    const std::string line = command + "\n";
    if (::send(monitor_fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size())) {
        close_monitor();
        return std::nullopt;
    }
    auto said = prompt();
    if (!said)
        close_monitor();
    return said;
}

bool QemuTarget::monitor_system_reset()
{
    return monitor_command("system_reset").has_value();
}

bool QemuTarget::load_memory_map()
{
    // The flat view of the core's address space, one region a line:
    //   0000000040000000-0000000040000fff (prio 0, i/o): name
    const auto text = monitor_command("info mtree -f");
    if (!text)
        return false;
    std::istringstream lines(*text);
    std::string line;
    bool core_view = false;
    while (std::getline(lines, line)) {
        if (line.find("FlatView") != std::string::npos)
            core_view = false;
        if (line.find("AS \"cpu-memory-0\"") != std::string::npos)
            core_view = true;
        unsigned long long begin = 0, last = 0;
        char prio[6] = {};
        if (core_view &&
            std::sscanf(line.c_str(), " %16llx-%16llx (%5s", &begin, &last, prio) == 3 &&
            std::strcmp(prio, "prio") == 0 && last >= begin)
            memory_map_.push_back({begin, static_cast<uint64_t>(last) + 1});
    }
    return !memory_map_.empty();
}

bool QemuTarget::load_program()
{
    // The part as a programmer leaves it: erased (every byte 0xFF; qemu
    // starts with zeros), then the program's segments written.
    for (const Range &r : machine_->flash) {
        if (r.end <= r.begin)
            continue;
        const std::vector<uint8_t> erased(r.end - r.begin, 0xFF);
        if (!stub_write(r.begin, erased.data(), erased.size()))
            return false;
    }
    if (!options_.firmware.empty()) {
        const std::vector<Segment> segments = program_segments(options_.firmware);
        if (segments.empty())
            return false;
        for (const Segment &segment : segments)
            if (!stub_write(segment.address, segment.bytes.data(), segment.bytes.size()))
                return false;
    }
    return restart_from_vectors();
}

bool QemuTarget::restart_from_vectors()
{
    uint8_t vectors[8];
    if (!stub_read(0, vectors, sizeof vectors))
        return false;
    const uint32_t sp = le32(vectors);
    const uint32_t pc = le32(vectors + 4) & ~1u;
    return stub_write_register(kRegSp, sp) && stub_write_register(kRegLr, 0xFFFFFFFFu) &&
           stub_write_register(kRegPc, pc) && stub_write_register(kStubXpsr, kXpsrThumb);
}

std::string QemuTarget::core_name() const
{
    if (machine_ == nullptr || machine_->name[0] == '\0')
        return "Cortex-M";
    return machine_->core_name;
}

bool QemuTarget::system_reset_keeping_flash()
{
    const Range kept = machine_->cleared_by_reset;
    if (kept.end <= kept.begin)
        return monitor_system_reset();
    std::vector<uint8_t> content(kept.end - kept.begin);
    if (!stub_read(kept.begin, content.data(), content.size()) || !monitor_system_reset())
        return false;
    // Programmed again through the controller, word by word, as it was.
    uint8_t enable[4] = {1, 0, 0, 0};
    if (!bus_access(machine_->flash_config, enable, 4, 4, true))
        return false;
    bool ok = true;
    for (size_t at = 0; ok && at < content.size(); at += 4)
        if (le32(&content[at]) != 0xFFFFFFFFu)
            ok = bus_access(kept.begin + static_cast<uint32_t>(at), &content[at], 4, 4, true);
    enable[0] = 0;
    return bus_access(machine_->flash_config, enable, 4, 4, true) && ok;
}

void QemuTarget::close_monitor()
{
    if (monitor_fd_ >= 0)
        ::close(monitor_fd_);
    monitor_fd_ = -1;
}

bool QemuTarget::reset_core()
{
    poll_stop();
    if (!rsp_.connected())
        return false;
    if (running_ && !stop_core())
        return false;
    // The stub cannot take the core out of handler mode (it keeps the
    // exception number of xPSR): there, qemu's own system reset does it.
    uint32_t xpsr = 0;
    if (!stub_read_register(kStubXpsr, &xpsr))
        return false;
    if ((xpsr & kXpsrException) != 0) {
        if (!system_reset_keeping_flash() || !stub_write_register(kStubXpsr, kXpsrThumb))
            return false;
    } else if (!restart_from_vectors()) {
        return false;
    }
    psp_ = 0;
    special_ = 0;
    reset_seen_ = true;
    if (in_reset_)
        return true;  // held until the line is released
    const bool debug = dhcsr_control_ & DHCSR_C_DEBUGEN;
    if (debug && (demcr_ & DEMCR_VC_CORERESET)) {
        dfsr_ |= DFSR_VCATCH;
        return true;
    }
    if (debug && (dhcsr_control_ & DHCSR_C_HALT))
        return true;
    return resume_core();
}

void QemuTarget::system_reset()
{
    std::lock_guard<std::mutex> lock(mu_);
    reset_core();
}

void QemuTarget::set_reset_line(bool asserted)
{
    std::lock_guard<std::mutex> lock(mu_);
    poll_stop();
    if (asserted && !in_reset_) {
        if (running_)
            stop_core();
        in_reset_ = true;
        reset_seen_ = true;
    } else if (!asserted && in_reset_) {
        in_reset_ = false;
        reset_core();
    }
}

std::map<std::string, uint32_t> load_symbol_listing(const std::string &path)
{
    std::map<std::string, uint32_t> symbols;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    return symbols;
}

}  // namespace emu

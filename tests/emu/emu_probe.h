// Emulated debug probes on an emulated USB bus.
//
// The emulator sits behind the real libusb-1.0 through umockdev: a Bus
// creates a umockdev testbed (fake sysfs and /dev/bus/usb nodes), and every
// usbdevfs ioctl that libusb makes on a probe's node is answered here by a
// firmware model. The process using the Bus, and every child it starts, must
// run with LD_PRELOAD=libumockdev-preload.so.0 (see ensure_preload).
//
// Two ways of use:
//  - in process: create an emu::Bus, add probes, then call libusb_init (the
//    code under test sees the probes through the real libusb);
//  - out of process: create the Bus, then start a program (the server) as a
//    child; it inherits UMOCKDEV_DIR and LD_PRELOAD and sees the same bus,
//    while the firmware model keeps running in this process.
//
// Only one Bus may exist in a process at a time (umockdev keeps the testbed
// location in the process environment). In process, release libusb
// (libusb_exit) before the Bus is destroyed; a child process using the bus
// must have ended before.
//
// Thread safety: the firmware model runs on umockdev's worker thread; every
// public member of Probe takes the probe's lock, so tests may call them at any
// time from their own thread.
//
// Firmware model (what the probe answers, command bytes as on the wire; all
// multi-byte values little-endian unless said otherwise; "status" is reply
// byte 0, kStatusOk when nothing went wrong):
//   F1          V2 version, 6 bytes: big-endian word zolvix<<12|jtag<<6|vesk,
//               then vid, pid.
//   FB          V3 version, 12 bytes: zolvix, vesk, jtag at bytes 0..2, vid at
//               8, pid at 10.
//   F7          target voltage, 8 bytes: a0, a1 (u32 each).
//   F5          current mode, 2 bytes: mode byte, 0.
//   F3 07       leave DFU, F2 21 leave debug, F4 01 leave VESK: no reply; the
//               mode becomes kModeMass when the probe is in the mode the
//               command leaves, otherwise the command is ignored.
//   F2 30 A3/A4 enter SWD/JTAG debug: 2-byte status, mode becomes kModeDebug.
//   F2 3C lvl   reset line level; F2 32 reset: 2-byte status.
//   F2 36       read debug register (address u32 at 2, access point u32 at
//               6): 8 bytes, status then value at 4. DHCSR (0xE000EDF0)
//               reads the modelled DHCSR, other addresses read target memory.
//   F2 35       write debug register (address at 2, value at 6, access point
//               at 10): 2-byte status. A DHCSR write carrying the debug key
//               (0xA05F in the upper half) sets the control bits and the
//               halt status (bit 17 follows C_HALT, bit 1); other addresses
//               write target memory.
//   F2 4B / 4C  open / close access point (byte 2): 2-byte status.
//   F2 33       read core register (byte 2): 8 bytes, value at 4.
//   F2 34       write core register (byte 2, value at 3): 2-byte status.
//   F2 3A       all core registers: 84 bytes, registers 0..20 as u32.
//   F2 0C / 0D  8-bit memory read / write (address u32 at 2, length u16 at 6,
//               access point at 8). The read answers `length` bytes (2 when
//               length is 1); the write takes `length` bytes in the data phase
//               that follows on the OUT endpoint. A length above 64 is
//               refused: the read answers zeros, the write data is dropped,
//               and the next last-transfer status is kStatusCmdError.
//   F2 07 / 08  32-bit memory read / write, same layout. An unaligned address
//               or length is refused like an oversized 8-bit transfer, with
//               the last-transfer status kStatusAlignmentError.
//               Memory and debug register accesses outside the configured
//               memory map (ProbeConfig::memory_map) fault: zeros read,
//               nothing written, status kStatusApError.
//   F2 3B       last-transfer status, 2 bytes; F2 3E the same in 12 bytes.
//   F2 43 / 44  SWD / JTAG clock divisor (u16 at 2): 2-byte status.
//   F2 62       V3 frequency list: 52 bytes, status, count at 8 (at most
//               10), u32 entries at 12 + 4i.
//   F2 61       V3 set frequency (u32 at 4): 8 bytes, status, value at 4.
//   F2 40       trace start (buffer size u16 at 2, frequency u32 at 4);
//   F2 41       trace stop: 2-byte status each.
//   F2 42       trace bytes waiting, 2 bytes (u16, saturated at 0xFFFF); 0
//               while trace is stopped.
//   F2 49       LED blink: 2-byte status.
//   F2 22       core id: 4 bytes.
//   anything else: no reply at all (the host's read times out); the block is
//               still recorded in the log.
//
// Transport details:
//  - OUT endpoint: each bulk OUT transfer is one unit. While a memory write
//    waits for its data phase, OUT bytes feed that data phase (several
//    transfers may make it up). Otherwise a 16-byte transfer is a command
//    block, and any other OUT transfer is recorded as extra data of the
//    previous exchange (a raw data phase after a command the model does not
//    know).
//  - Reply endpoint (0x81): each command's reply is a byte stream that IN
//    transfers take from; an IN transfer completes with what is there (up to
//    its length) as soon as anything is there. A new command block drops
//    what the host left unread of the previous reply.
//  - Trace endpoint: delivers bytes queued with push_trace while trace is
//    started; an IN transfer waits while nothing is queued.
//  - Timing: the probes of a bus answer independently of one another. A
//    probe with a latency (ProbeConfig::latency_ms, Probe::set_latency_ms)
//    hands out each command's reply no sooner than that long after the
//    command block arrived; other probes are not delayed by it.
//  - Control endpoint: GET_DESCRIPTOR for device, configuration and string
//    descriptors (string 0 = language list, iSerialNumber = the configured
//    serial descriptor); anything else stalls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace emu {

class Target;  // emu_target.h

// USB identity of the probes.
constexpr uint16_t kVendorId = 0x0483;
constexpr uint16_t kPid3744 = 0x3744;
constexpr uint16_t kPid3748 = 0x3748;  // V2
constexpr uint16_t kPid374A = 0x374A;
constexpr uint16_t kPid374B = 0x374B;  // V2.1
constexpr uint16_t kPid374D = 0x374D;
constexpr uint16_t kPid374E = 0x374E;  // V3

// Mode bytes reported by F5.
constexpr uint8_t kModeDfu = 0x00;
constexpr uint8_t kModeMass = 0x01;
constexpr uint8_t kModeDebug = 0x02;
constexpr uint8_t kModeVesk = 0x03;

// Status bytes.
constexpr uint8_t kStatusOk = 0x80;
constexpr uint8_t kStatusCmdWait = 0x07;  // busy
constexpr uint8_t kStatusCmdError = 0x08;
constexpr uint8_t kStatusAlignmentError = 0x0A;
constexpr uint8_t kStatusApWait = 0x10;   // busy
constexpr uint8_t kStatusDpWait = 0x14;   // busy
constexpr uint8_t kStatusApError = 0x12;  // a target access failed

constexpr size_t kCommandSize = 16;
constexpr size_t kCoreRegisterCount = 21;  // registers in the F2 3A reply
constexpr size_t kMaxFrequencies = 10;     // entries of the F2 62 reply

// Command identity used by log filters and fault filters: byte 0 and, for
// the families F2, F3 and F4, byte 1 (e.g. cmd(0xF2, 0x3B)); 0 for other
// families (e.g. cmd(0xF1)).
constexpr uint16_t cmd(uint8_t family, uint8_t sub = 0)
{
    return static_cast<uint16_t>(family << 8 | sub);
}

// Serial-number string descriptors (bLength, bDescriptorType 3, UTF-16LE).
// 26 bytes: 12 code units, each carrying one binary byte of the serial.
std::vector<uint8_t> serial_descriptor_26(const std::array<uint8_t, 12> &bytes);
// 50 bytes: the 24 characters of `text24` (must be 24 characters).
std::vector<uint8_t> serial_descriptor_50(const std::string &text24);
// Any other length: one code unit per character of `text` (e.g. 8
// characters give an 18-byte descriptor, 16 characters a 34-byte one).
std::vector<uint8_t> serial_descriptor_other(const std::string &text);

// One range of the target's address space that answers accesses:
// [begin, end).
struct MemoryRegion {
    uint32_t begin = 0;
    uint64_t end = 0;
};
// The map of a typical Cortex-M3 part: code and flash from 0, SRAM from
// 0x20000000, peripherals from 0x40000000 (512 MiB each) and the private
// peripheral bus 0xE0000000..0xE00FFFFF (debug and system registers).
// Everything else (external RAM and devices, the vendor system region from
// 0xE0100000) is not there.
std::vector<MemoryRegion> cortex_m3_memory_map();

// Description of one emulated device.
struct ProbeConfig {
    uint16_t vid = kVendorId;
    uint16_t pid = kPid3748;
    // Raw serial string descriptor as returned to GET_DESCRIPTOR (the first
    // byte is its length). Empty: a 50-byte descriptor of "EMUPROBE" followed
    // by 16 decimal digits of the probe's order of addition on its bus (1, 2,
    // ...), so that every probe of a bus has its own serial text.
    std::vector<uint8_t> serial_descriptor;
    // The serial string request stalls (the control transfer fails).
    bool serial_stall = false;

    // Firmware version numbers reported by F1 / FB.
    uint8_t fw_zolvix = 2;
    uint8_t fw_jtag = 28;
    uint8_t fw_vesk = 5;
    // Identity carried in the version reply; unset = the USB vid / pid.
    std::optional<uint16_t> reported_vid;
    std::optional<uint16_t> reported_pid;

    uint8_t initial_mode = kModeMass;
    // Raw target voltage words of the F7 reply: voltage = 2 * a1 * 1.2 / a0.
    uint32_t voltage_a0 = 1489;
    uint32_t voltage_a1 = 2048;  // about 3.30 V
    // V3 clock frequencies in kHz, fastest first, answered by F2 62 (at most
    // kMaxFrequencies are reported).
    std::vector<uint32_t> frequencies = {24000, 8000, 3300, 1000, 200, 50, 5};
    uint32_t dhcsr = 0x00000000;
    uint32_t core_id = 0x2BA01477;
    // Target addresses the model's own memory answers. A memory or debug
    // register access that touches any byte outside it is refused as a real
    // target's bus refuses it: a read answers zeros, a write changes nothing,
    // and the last-transfer status (and the debug register reply's status) is
    // kStatusApError. Empty: every address answers. Not used with `target`,
    // whose own accesses fail where nothing is mapped.
    std::vector<MemoryRegion> memory_map = cortex_m3_memory_map();
    // The target behind the probe (e.g. a QemuTarget); unset: the model's own
    // sparse memory and registers. With a target, target memory, core
    // registers, debug registers (DHCSR included) and the reset commands
    // (F2 32, F2 3C) reach it, a failed access answers kStatusApError, and
    // ProbeState::dhcsr is not used.
    std::shared_ptr<Target> target;
    // Modelled latency of each exchange: the reply to a command block is
    // handed out this many milliseconds after the block arrived (0: at once).
    unsigned latency_ms = 0;
};

// A V2 probe (F1 version query) with the given product id and 24-character
// serial text.
ProbeConfig v2_probe(const std::string &serial24, uint16_t pid = kPid3748);
// A V3 probe (pid 0x374E, FB version query, firmware 3 / 7 / 6).
ProbeConfig v3_probe(const std::string &serial24);

// Default content of target memory that was never written: a fixed hash of
// the address, so that a read from a wrong address shows.
uint8_t default_memory_byte(uint32_t address);
// Default value of core register `n` before any write.
uint32_t default_register_value(unsigned n);

// One command block and what followed it.
struct Exchange {
    uint8_t endpoint = 0;                     // OUT endpoint the block came on
    std::array<uint8_t, kCommandSize> cmd{};  // the block as received
    std::vector<uint8_t> out_data;            // OUT bytes after the block (data phase)
    std::vector<uint8_t> in_data;             // reply bytes the host took on 0x81

    uint16_t id() const { return cmd_id(cmd); }
    static uint16_t cmd_id(const std::array<uint8_t, kCommandSize> &c);
    // Little-endian fields of the block.
    uint32_t u32_at(size_t offset) const;
    uint16_t u16_at(size_t offset) const;
    uint32_t key() const { return u32_at(12); }
};

// Faults applied to the next replies (see Probe::inject).
enum class FaultKind {
    // The probe answers `status` in place of the command, which is not carried
    // out (as a busy probe would): the reply keeps its length, byte 0 is the
    // status and the rest is zero. Busy codes make the host retry.
    Status,
    // The command is carried out; its reply is one byte shorter.
    Short,
    // The command is carried out; no reply comes: the host's read times out.
    Stall,
};

struct Fault {
    FaultKind kind = FaultKind::Status;
    uint8_t status = kStatusApWait;
    // How many replies the fault applies to before the probe answers normally.
    int count = 1;
    // Only replies to this command (cmd(...)); unset = any command that the
    // fault can apply to. Status faults apply only to commands whose reply
    // starts with a status byte (not to F1, FB, F7, F5, F2 22, F2 42, F2 3A
    // or the memory reads); Short and Stall faults to any command that has a
    // reply. A fault that never applies stays queued.
    std::optional<uint16_t> only;
};

// Firmware state as seen from outside.
struct ProbeState {
    bool plugged = false;
    uint8_t configuration = 0;  // last SET_CONFIGURATION (0 before any)
    bool claimed = false;       // interface 0 claimed and not released
    uint8_t mode = kModeMass;
    bool debug_jtag = false;  // last debug mode entered was JTAG (A4)
    uint8_t srst = 1;         // last level sent with F2 3C
    unsigned resets = 0;      // F2 32 received
    unsigned blinks = 0;      // F2 49 received
    bool trace_enabled = false;
    uint16_t trace_buffer_size = 0;        // from the last F2 40
    uint32_t trace_hz = 0;                 // from the last F2 40
    std::optional<uint16_t> swd_divisor;   // last F2 43
    std::optional<uint16_t> jtag_divisor;  // last F2 44
    std::optional<uint32_t> frequency;     // last F2 61 value
    std::set<uint8_t> open_access_points;  // opened with F2 4B, not closed
    uint32_t dhcsr = 0;
    uint8_t last_transfer_status = kStatusOk;
    size_t trace_bytes_delivered = 0;  // taken by the host on the trace endpoint
};

class Bus;
struct ProbeImpl;

// One emulated device on the bus. Owned by its Bus; references stay valid
// until the Bus is destroyed, also after unplug.
class Probe {
 public:
    ~Probe();
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    const ProbeConfig &config() const;
    uint8_t busnum() const;       // always 1
    uint8_t devnum() const;       // changes on replug
    std::string devnode() const;  // "/dev/bus/usb/001/NNN"
    std::string sysfs_path() const;
    // Serial text that the server derives from the descriptor (24 characters
    // for 26- and 50-byte descriptors; the low bytes of the code units
    // otherwise).
    std::string serial_text() const;
    bool plugged() const;
    uint8_t out_endpoint() const;    // 0x01 or 0x02
    uint8_t trace_endpoint() const;  // 0x82 or 0x83

    // Every command block received since the last clear_log, in order.
    std::vector<Exchange> log() const;
    // Only the exchanges of one command, e.g. log_of(emu::cmd(0xF2, 0x07)).
    std::vector<Exchange> log_of(uint16_t command) const;
    void clear_log();

    ProbeState state() const;
    void set_mode(uint8_t mode);
    void set_dhcsr(uint32_t value);
    void set_voltage(uint32_t a0, uint32_t a1);
    void set_frequencies(const std::vector<uint32_t> &khz);

    // Target memory (sparse; never-written bytes read default_memory_byte).
    std::vector<uint8_t> read_memory(uint32_t address, size_t length) const;
    void write_memory(uint32_t address, const std::vector<uint8_t> &bytes);
    uint32_t read_memory_u32(uint32_t address) const;
    void write_memory_u32(uint32_t address, uint32_t value);

    uint32_t core_register(unsigned n) const;  // n < 256
    void set_core_register(unsigned n, uint32_t value);

    // Trace: queue bytes the target "emits"; they are announced by F2 42 and
    // delivered on the trace endpoint while trace is started.
    void push_trace(const std::vector<uint8_t> &bytes);
    size_t trace_pending() const;

    // Fault injection; faults queue and apply in order.
    void inject(const Fault &fault);
    // `count` replies carrying a status answer `status` (a busy code:
    // kStatusCmdWait, kStatusApWait, kStatusDpWait) before success.
    void inject_busy(uint8_t status, int count, std::optional<uint16_t> only = std::nullopt);
    void inject_short_reply(std::optional<uint16_t> only = std::nullopt, int count = 1);
    void inject_stall(std::optional<uint16_t> only = std::nullopt, int count = 1);
    void clear_faults();

    // Rewrites every reply after the model has made it: the hook sees the
    // command block and may change the reply's bytes and length (an empty
    // reply means no answer, so the host's read times out). Runs on the
    // emulator's worker thread with the probe's lock held. An empty function
    // removes the hook.
    using ReplyHook = std::function<void(const std::array<uint8_t, kCommandSize> &block,
                                         std::vector<uint8_t> &reply)>;
    void set_reply_hook(ReplyHook hook);

    // The modelled latency of each exchange (see ProbeConfig::latency_ms);
    // a change applies from the next command block on.
    void set_latency_ms(unsigned ms);
    unsigned latency_ms() const;

 private:
    friend class Bus;
    friend struct BusImpl;
    explicit Probe(std::unique_ptr<ProbeImpl> impl);
    std::unique_ptr<ProbeImpl> impl_;
};

struct BusImpl;

// The emulated bus: bus 001, device numbers from 002 upward (never reused
// while the Bus lives). libusb lists the plugged devices in the order they
// were plugged (a replugged probe comes after the others).
class Bus {
 public:
    // Creates the umockdev testbed. The process must already run under the
    // umockdev preload library (ensure_preload).
    Bus();
    // Unplugs every device and removes the testbed. Any child process using
    // the bus must have been stopped before.
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Adds a probe; works at any time (hot-add: it shows in the next libusb
    // device list).
    Probe &add_probe(const ProbeConfig &config = ProbeConfig{});
    // A device that is not a probe (e.g. 0x0483:0x3750, or another vendor); it
    // enumerates with the same descriptors and answers like a probe.
    Probe &add_foreign_device(uint16_t vid, uint16_t pid);
    // Unplugs: pending transfers complete with -ESHUTDOWN, later ones fail
    // with ENODEV (LIBUSB_ERROR_NO_DEVICE), a "remove" uevent is sent and the
    // device disappears from sysfs. No effect on an unplugged probe.
    void unplug(Probe &probe);
    // Plugs an unplugged probe in again under a new device number. The
    // firmware state (mode, trace, clock, claims, faults) restarts from the
    // configuration; target memory, registers and the log are kept. No effect
    // on a plugged probe.
    void replug(Probe &probe);

    // All devices ever added (plugged or not), in order of addition.
    std::vector<Probe *> probes() const;
    // The testbed's root directory (UMOCKDEV_DIR).
    std::string root_dir() const;

 private:
    std::unique_ptr<BusImpl> impl_;
};

// Makes sure the process runs under the umockdev preload library: when
// LD_PRELOAD does not name libumockdev-preload.so.0, re-executes the program
// (/proc/self/exe with the same arguments) with it added and does not
// return; returns otherwise. Also lowers the timer slack (inherited by
// children) so that the ioctl round trips stay short. A failed re-exec
// prints a message and exits with status 127.
void ensure_preload(int argc, char **argv);

}  // namespace emu

// A real Cortex-M core behind the emulated probe: qemu-system-arm (machine
// mps2-an385, Cortex-M3, or microbit, the nRF51's Cortex-M0) runs a program,
// and the probe's memory, register, debug-register and reset commands become
// requests on qemu's gdb stub.
//
// qemu's stub does not show the core's debug registers to a debugger's
// memory accesses (the halting control register reads 0 and ignores writes,
// the breakpoint unit reads 0, a reset request through the application
// interrupt and reset control register does nothing), so this back end keeps
// them itself and drives the stub from them:
//   DHCSR  0xE000EDF0  halt (interrupt byte), run (c), step (s); S_HALT,
//                      S_REGRDY, S_RETIRE_ST and S_RESET_ST from what the
//                      stub reported; a running core is polled without
//                      waiting for its stop reply
//   DCRSR / DCRDR      core register transfer (stub p / P)
//   DEMCR  0xE000EDFC  kept; VC_CORERESET halts the core after a reset
//   AIRCR  0xE000ED0C  SYSRESETREQ or VECTRESET with the key: reset
//   DFSR   0xE000ED30  why the core halted (write 1 to clear)
//   FPB    0xE0002000  FP_CTRL, FP_REMAP, six code and two literal
//                      comparators: enabled comparators are hardware
//                      breakpoints (Z1 / z1)
//   DWT    0xE0001000  DWT_CTRL (four comparators), COMP, MASK, FUNCTION:
//                      functions 5, 6, 7 are read, write and access
//                      watchpoints (Z3, Z2, Z4) over 2^MASK bytes; MATCHED
//                      is set on a hit, and the core halts after the
//                      instruction that made the access, as the core does
// RAM and code memory go to the stub (m / M). The stub's own accesses go
// around qemu's device models: its writes to device registers are dropped
// and its writes to the nRF51's flash land there without the flash
// controller. So accesses to the device regions (0x40000000-0x5FFFFFFF,
// 0xA0000000-0xFFFFFFFF) and writes to a machine's flash (the microbit's
// code flash 0x00000000-0x0003FFFF and UICR 0x10001000-0x100013FF) are made
// by the halted core itself, as bus accesses of the width the probe used:
// r0, r1, PC and xPSR are saved, one load or store (LDRB, LDRH, LDMIA of one
// word; STRB, STRH, STMIA) is written to a scratch word 256 bytes into RAM
// whose contents are saved,
// the core steps over it, and everything is put back. A fault taken by that
// instruction is undone (an exception return from a BX LR in the scratch
// word, and the fault status bits it set cleared) and the access fails; an address that qemu's memory map does not
// cover fails without being tried. A core halted in its HardFault or NMI
// handler, or with a stack pointer where the fault's exception frame cannot
// be stacked, would lock up on such a fault, which ends qemu: there,
// accesses go to the stub as before. Flash is read through the stub (its contents are
// the same and the read is fast).
// Memory or registers of a running core are reached by stopping it for the
// access and letting it run again.
// The stub's core does not halt on a BKPT instruction (it takes a fault), so
// a BKPT instruction in the program as qemu loaded it, or written through
// the probe, also becomes a stub breakpoint at its address (Z0), until the
// halfword is written over.
// A reset restarts the core from its vector table: SP from word 0, PC from
// word 1 with the thumb bit cleared, xPSR with only the thumb bit set. The
// stub cannot take a core out of handler mode; a reset there is qemu's own
// system reset (through its monitor), which also resets the peripherals.
// A program given to qemu with -kernel is written again by that reset; on a
// machine with flash the program is instead written into flash through the
// stub before the core starts (as on a part programmed earlier), so that
// what was programmed since through the flash controller survives every
// reset (qemu's system reset also erases its model of the nRF51's UICR: the
// words programmed there are programmed again after it). Without a program such a part starts with its flash erased (all
// 0xFF) and its core halted.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "emu_rsp.h"
#include "emu_target.h"

namespace emu {

struct QemuOptions {
    // The program (ELF). Empty on a machine with flash: no program, the flash
    // erased.
    std::string firmware;
    std::string qemu = "qemu-system-arm";  // found on PATH unless it has a '/'
    std::string machine = "mps2-an385";    // or "microbit"
    std::string cpu;                       // empty: the machine's own core
    // The core starts halted at its reset vector (a debugger attached under
    // reset); otherwise it runs the program from the start, as a board does.
    bool start_halted = false;
    // Bound of one round trip to the stub (and of a halt or step).
    int reply_timeout_ms = 1000;
    // Bound of qemu's start until its stub accepts the connection.
    int start_timeout_ms = 10000;
};

// Returns the path of `program` as the PATH search finds it (or `program`
// when it holds a '/'); empty when there is none.
std::string find_program(const std::string &program);

// A machine this back end knows (emu_qemu_target.cpp).
struct MachineInfo;

class QemuTarget : public Target {
 public:
    // Starts qemu on a free loopback port with the program and connects to its
    // stub. Null with `error` set when that fails.
    static std::shared_ptr<QemuTarget> start(const QemuOptions &options, std::string *error);
    // Stops qemu.
    ~QemuTarget() override;
    QemuTarget(const QemuTarget &) = delete;
    QemuTarget &operator=(const QemuTarget &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The core's name for a person, e.g. "Cortex-M0".
    std::string core_name() const;
    // False once the stub's connection is lost (qemu ended or was killed):
    // every later access fails, as on a probe whose target is gone.
    bool alive();
    // Once not alive: how qemu ended (its exit status or signal) and what it
    // said on its standard error, e.g. "qemu ended (signal 6, aborted): qemu:
    // fatal: Lockup: ...". Also logged on standard error when first seen.
    // Empty while alive.
    std::string end_reason();
    // The end came from a lockup of the core (a fault it could not escalate).
    bool locked_up()
    {
        std::lock_guard<std::mutex> lock(mu_);
        poll_stop();
        return locked_up_;
    }

    bool read_memory(uint32_t address, uint8_t *dst, size_t length, unsigned width) override;
    bool write_memory(uint32_t address, const uint8_t *src, size_t length, unsigned width) override;
    bool read_core_register(unsigned n, uint32_t *value) override;
    bool write_core_register(unsigned n, uint32_t value) override;
    void set_reset_line(bool asserted) override;
    void system_reset() override;

 private:
    QemuTarget() = default;

    static constexpr unsigned kFpbComparators = 8;  // 6 code + 2 literal
    static constexpr unsigned kDwtComparators = 4;

    // The steps of start: qemu started on `port`, halted, with its stub
    // there; the stub's connection (false when qemu ended, with `retry` when
    // another port may do, or never answered); the first exchange with the
    // stub, the program loaded and the core started.
    bool spawn(const std::string &qemu, uint16_t port, std::string *error);
    bool wait_for_stub(std::string *error, bool *retry);
    bool handshake(std::string *error);

    // Stub operations; the caller holds mu_.
    void poll_stop();
    void note_stop(const std::string &reply, bool by_interrupt);
    void finish_watched_access();
    // Interrupts a running core; true once it is stopped, with interrupted_
    // telling whether the interrupt stopped it (not a breakpoint that hit).
    bool stop_core();
    bool resume_core();
    // The next stop reply, waiting at most a reply time-out.
    std::optional<std::string> wait_stop();
    bool step_core();
    template <typename F>
    bool with_core_stopped(F &&f);
    bool stub_read(uint32_t address, uint8_t *dst, size_t length);
    bool stub_write(uint32_t address, const uint8_t *src, size_t length);
    // Whether [address, address + length) is reached by the core's own loads
    // and stores rather than the stub (see the top of this file).
    bool bus_region(uint64_t address, uint64_t end, bool write) const;
    // End of the run from `address` (at most `end`) that is reached in one
    // way: kept registers, the stub, or bus accesses.
    uint64_t run_end(uint64_t address, uint64_t end) const;
    // Loads or stores of `width` bytes each, made by the halted core; the
    // caller holds mu_ and the core is stopped.
    bool bus_access(uint32_t address, uint8_t *data, size_t length, unsigned width, bool write);
    // One load or store from the scratch word (already holding it); false when
    // the instruction faulted (undone) or the stub failed.
    bool bus_step(uint32_t scratch, bool *faulted);
    // Whether qemu's memory map covers the range (true when the map is not
    // known).
    bool mapped(uint64_t address, uint64_t end) const;
    // Reads the core's memory map from qemu's monitor.
    bool load_memory_map();
    // Writes the program's segments (or, without one, erased flash) through
    // the stub and points the core at its vector table.
    bool load_program();
    // SP, LR, PC and xPSR from the vector table, as a reset sets them.
    bool restart_from_vectors();
    // Whether the memory a write reaches is there; the caller holds mu_ and
    // the core is stopped.
    bool writable(uint32_t address, size_t length);
    bool stub_read_register(unsigned n, uint32_t *value);
    bool stub_write_register(unsigned n, uint32_t value);
    bool reset_core();
    // A command on qemu's monitor: what it printed before its next prompt;
    // nothing when the monitor does not answer.
    std::optional<std::string> monitor_command(const std::string &command);
    // qemu's system reset through its monitor; false when the monitor does
    // not answer.
    bool monitor_system_reset();
    // That reset, with the flash it erases (where the part keeps it) written
    // back; the core is stopped.
    bool system_reset_keeping_flash();
    void close_monitor();
    // After a write of `data` to the stub: the BKPT instructions among the
    // halfwords it touched in executable memory become stub breakpoints (Z0),
    // halfwords that no longer hold one lose theirs.
    bool track_bkpt(uint32_t address, const uint8_t *data, size_t length);
    bool read_register_locked(unsigned n, uint32_t *value);
    bool write_register_locked(unsigned n, uint32_t value);

    // Registers kept here.
    static bool intercepted(uint32_t word_address);
    uint32_t read_kept(uint32_t word_address);
    void write_kept(uint32_t word_address, uint32_t value);
    void write_dhcsr(uint32_t value);
    void sync_breakpoints();
    void sync_watchpoints();
    void kill_qemu();
    // Notes how the stub's connection ended (qemu's status, its last words).
    void note_end();
    std::string read_error_output() const;

    std::mutex mu_;
    QemuOptions options_;
    // What this back end knows of the machine (flash, RAM, how the program is
    // loaded).
    const MachineInfo *machine_ = nullptr;
    struct MappedRange {
        uint64_t begin, end;  // [begin, end)
    };
    std::vector<MappedRange> memory_map_;  // from qemu's monitor; empty: unknown
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    RspClient rsp_;
    std::string monitor_dir_;  // private directory of the monitor socket
    std::string monitor_path_;
    int monitor_fd_ = -1;
    std::string error_path_;  // qemu's standard error
    std::string end_reason_;  // set once the stub's connection ended
    bool locked_up_ = false;

    bool running_ = false;        // the stub was told to run and has not stopped
    bool interrupted_ = false;    // the last stop_core stopped it by interrupt
    bool in_reset_ = false;       // the reset line is asserted
    uint32_t dhcsr_control_ = 0;  // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS, ...
    bool retired_ = false;        // S_RETIRE_ST
    bool reset_seen_ = false;     // S_RESET_ST
    uint32_t dcrdr_ = 0;
    uint32_t demcr_ = 0;
    uint32_t dfsr_ = 0;
    uint32_t psp_ = 0, special_ = 0;  // not offered by the stub

    uint32_t fp_ctrl_ = 0;  // ENABLE bit only
    uint32_t fp_remap_ = 0;
    std::array<uint32_t, kFpbComparators> fp_comp_{};
    std::set<uint32_t> breakpoints_;  // inserted in the stub
    std::set<uint32_t> bkpts_;        // BKPT instructions written, inserted (Z0)
    // 4 KiB pages that the stub was seen to read (see write_memory).
    std::set<uint32_t> readable_pages_;

    struct Comparator {
        uint32_t comp = 0, mask = 0, function = 0;
    };
    std::array<Comparator, kDwtComparators> dwt_{};
    // Inserted watchpoints: (Z type, address, length).
    std::set<std::tuple<int, uint32_t, uint32_t>> watchpoints_;
};

// The symbols of a program from its nm listing ("ADDRESS TYPE NAME" lines):
// name to address. Empty when the file cannot be read.
std::map<std::string, uint32_t> load_symbol_listing(const std::string &path);

}  // namespace emu

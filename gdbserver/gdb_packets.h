// The packet layer: one debugger's conversation with one target, as a table
// of packet handlers (prefix, argument parsing, handler) and a table of
// monitor commands (name, help text, handler). Fed decoded packets and
// interrupts, it produces reply payloads; the caller frames and sends them.
// Knows nothing of sockets or of how the target is reached.
//
// With semihosting enabled (monitor semihosting enable), a core that halts
// on a BKPT 0xAB call while the debugger has it running has the call served
// here: its console output goes to the debugger as console-output packets,
// the core is set going again and the debugger sees no stop; an exit ends
// the run with the exit stop reply.
//
// Given the chip's flash (set_flash), it offers gdb a memory map and programs
// flash for gdb's load: vFlashErase and vFlashWrite are collected, and at
// vFlashDone the pages asked for are erased and programmed through the
// flash layer in one pass, verified, and the controller locked again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cortex_m.h"
#include "flash.h"
#include "target.h"

namespace gdbserver {

// The target the packets drive comes from the shared target library.
using namespace zolvix::target;

// Largest packet the bridge accepts, as announced in qSupported (PacketSize).
constexpr size_t kPacketSize = 0x4000;

class GdbConversation {
 public:
    // `log_error` receives the one-line explanation of every failed operation.
    GdbConversation(Target &target, std::function<void(const std::string &)> log_error);

    struct Output {
        std::vector<std::string> replies;  // payloads, in order
        bool start_no_ack = false;         // after these replies, stop acknowledging
        bool close = false;                // end the connection after the replies
        bool resumed = false;  // the core was set going again after a stop: poll it at once
    };

    // The chip behind the target has flash a family knows: the debugger gets
    // a memory map and may program it with the vFlash packets. `clock` times
    // the flash controller's waits and must outlive the conversation.
    void set_flash(const flash::Chip &chip, Clock &clock);

    void on_packet(std::string_view packet, Output &out);
    void on_interrupt(Output &out);
    // While the target runs: asks it whether it stopped and, when it did,
    // emits the stop reply.
    void poll(Output &out);

    bool running() const { return running_; }
    bool semihosting() const { return semihosting_; }
    // True once the conversation is over (detach, kill, or a lost server).
    bool ended() const { return ended_; }
    // True when it ended because the server went away.
    bool link_lost() const { return link_lost_; }
    // True when it ended because the target stopped answering while it ran.
    bool target_lost() const { return target_lost_; }

    // Consecutive failed polls of a running target after which it is taken
    // for gone (about 1.5 s of polls every 16 ms).
    static constexpr unsigned kPollFailuresBeforeGivingUp = 100;

 private:
    using Handler = void (GdbConversation::*)(std::string_view args, Output &out);
    struct PacketHandler {
        std::string_view prefix;
        Handler handler;
    };
    static const PacketHandler kPackets[];

    // A monitor command's handler gets what follows the command's name;
    // false when it does not understand it (the command list is then shown
    // and the command refused).
    using MonitorHandler = bool (GdbConversation::*)(std::string_view args, Output &out);
    struct MonitorCommand {
        std::string_view name;   // as listed; arguments follow after a space
        std::string_view alias;  // another name it answers to, not listed
        std::string_view args;   // what follows the name, as listed
        std::string_view help;
        MonitorHandler handler;
    };
    static const MonitorCommand kMonitorCommands[];

    void handle_q_supported(std::string_view, Output &);
    void handle_xfer_features(std::string_view, Output &);
    void handle_xfer_memory_map(std::string_view, Output &);
    void handle_flash_erase(std::string_view, Output &);
    void handle_flash_write(std::string_view, Output &);
    void handle_flash_done(std::string_view, Output &);
    void handle_no_ack(std::string_view, Output &);
    void handle_rcmd(std::string_view, Output &);
    void handle_attached(std::string_view, Output &);
    void handle_vcont_query(std::string_view, Output &);
    void handle_vcont(std::string_view, Output &);
    void handle_stop_query(std::string_view, Output &);
    void handle_read_registers(std::string_view, Output &);
    void handle_write_registers(std::string_view, Output &);
    void handle_read_register(std::string_view, Output &);
    void handle_write_register(std::string_view, Output &);
    void handle_read_memory(std::string_view, Output &);
    void handle_write_memory_hex(std::string_view, Output &);
    void handle_write_memory_binary(std::string_view, Output &);
    void handle_continue(std::string_view, Output &);
    void handle_step(std::string_view, Output &);
    void handle_insert_point(std::string_view, Output &);
    void handle_remove_point(std::string_view, Output &);
    void handle_detach(std::string_view, Output &);
    void handle_kill(std::string_view, Output &);
    void handle_thread_select(std::string_view, Output &);

    bool monitor_reset(std::string_view, Output &);
    bool monitor_reset_halt(std::string_view, Output &);
    bool monitor_halt(std::string_view, Output &);
    bool monitor_voltage(std::string_view, Output &);
    bool monitor_speed(std::string_view, Output &);
    bool monitor_semihosting(std::string_view, Output &);
    bool monitor_help(std::string_view, Output &);
    void monitor_list(Output &out) const;

    // Replies "E nn" and logs the explanation; ends the conversation when the
    // server went away. Returns false for a failure.
    bool check(const Result &r, Output &out, const char *what);
    void start(bool step, Output &out);
    std::string stop_reply(const StopInfo &why) const;
    static void monitor_output(std::string_view text, Output &out);
    // The core halted while running: serves the semihosting call it halted
    // on, if any. True when the stop is dealt with (the core runs again, the
    // program exited, or the server went away); false when it is reported
    // as a stop.
    bool serve_call(Output &out);

    Target &target_;
    std::function<void(const std::string &)> log_error_;
    std::chrono::steady_clock::time_point started_;  // the semihosting clock counts from here
    bool running_ = false;
    bool stepping_ = false;  // the run is a single step
    bool semihosting_ = false;
    std::set<uint32_t> breakpoints_;  // where the debugger has breakpoints
    std::string exit_reply_;          // after the program exited, the answer to '?'
    bool interrupt_pending_ = false;
    bool halt_requested_ = false;  // since the last stop reply
    bool halt_failed_ = false;     // that request failed: the next may ask again
    unsigned poll_failures_ = 0;   // consecutive
    bool target_lost_ = false;
    bool link_lost_ = false;
    bool ended_ = false;
    StopInfo last_stop_{StopInfo::Reason::interrupted};

    // Flash, when set_flash said what it is.
    std::optional<flash::Chip> chip_;
    Clock *clock_ = nullptr;
    // The erase units vFlashErase asked for since the last vFlashDone, by
    // address, each with what it is to hold: erased bytes where vFlashWrite
    // gave nothing.
    std::map<uint32_t, std::vector<uint8_t>> flash_pages_;
};

// The target description sent for qXfer:features:read:target.xml.
std::string_view target_description();

// The memory map sent for qXfer:memory-map:read: the chip's flash regions
// (with their erase unit as blocksize), its RAM, and the rest of the
// address space as ram, so that gdb still reaches peripherals and other
// memory the map does not name.
std::string memory_map(const flash::Chip &chip);

}  // namespace gdbserver

/*
 * Answers a debugger's remote-protocol packets by driving a Target. on_packet picks a handler by
 * prefix, and handlers append replies and flags to an Output that the caller sends. A continue or
 * step gets no reply at once: start sets running_, and from then on the caller has to call poll,
 * which serves semihosting calls and queues the stop reply when the core halts. While running_ is
 * set, packets are refused and on_interrupt is the way to ask for a halt. Once ended_ is set, by a
 * detach, a kill or a lost target, the conversation does nothing more.
 */
#include "gdb_packets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "rsp_framing.h"
#include "semihosting.h"

namespace gdbserver {

namespace {

// The M-profile core registers, numbered 0..16 in this order.
constexpr std::string_view kTargetXml = "<?xml version=\"1.0\"?>\n"
                                        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                                        "<target version=\"1.0\">\n"
                                        "<architecture>arm</architecture>\n"
                                        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
                                        "<reg name=\"r0\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r1\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r2\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r3\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r4\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r5\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r6\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r7\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r8\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r9\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r10\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r11\" bitsize=\"32\"/>\n"
                                        "<reg name=\"r12\" bitsize=\"32\"/>\n"
                                        "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
                                        "<reg name=\"lr\" bitsize=\"32\"/>\n"
                                        "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
                                        "<reg name=\"xpsr\" bitsize=\"32\"/>\n"
                                        "</feature>\n"
                                        "</target>\n";

// E01 is for a request that could not be carried out, E02 for one that could not be understood.
constexpr const char *kErrorReply = "E01";
constexpr const char *kMalformedReply = "E02";

// Parses the whole of `text` as a hexadecimal number of at most 32 bits.
bool parse_hex(std::string_view text, uint32_t &value)
{
    // Nine digits are refused even when the first is a zero, so the shift below never loses a bit.
    // value is left alone unless the whole text is good: "8000000" gives 0x08000000.
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = rsp::hex_digit(c);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

// Splits "a<sep>b" at the first `sep`.
bool split(std::string_view text, char sep, std::string_view &first, std::string_view &rest)
{
    // rest keeps any further separators: "2,20000010,4" gives "2" and "20000010,4". Without a
    // separator both outputs stay as they were.
    const size_t at = text.find(sep);
    if (at == std::string_view::npos)
        return false;
    first = text.substr(0, at);
    rest = text.substr(at + 1);
    return true;
}

// "ADDR,LEN" with both numbers in hexadecimal.
bool parse_address_length(std::string_view text, uint32_t &address, uint32_t &length)
{
    // address may already be written when the length turns out bad, so neither is to be used after
    // false.
    std::string_view a, l;
    return split(text, ',', a, l) && parse_hex(a, address) && parse_hex(l, length);
}

// The address space ends at 0xFFFFFFFF; a range does not go on at 0.
bool passes_the_end(uint32_t address, uint32_t length)
{
    // The sum is made in 64 bits, as it would wrap in 32. Four bytes at 0xFFFFFFFC end at
    // 0xFFFFFFFF and fit; five would reach 0x100000000 and are caught. An empty range has no last
    // byte, so it fits anywhere.
    return length != 0 && uint64_t{address} + length - 1 > 0xFFFFFFFFu;
}

Result past_the_end(uint32_t address, uint32_t length)
{
    char text[96];
    std::snprintf(text, sizeof text, "%u bytes at 0x%08x pass the end of the address space", length,
                  address);
    return Result::failure(text);
}

// Registers travel lowest byte first: 0x20001000 becomes "00100020".
std::string hex_word(uint32_t v)
{
    const std::array<char, 4> bytes{static_cast<char>(v), static_cast<char>(v >> 8),
                                    static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    return rsp::to_hex(std::string_view(bytes.data(), bytes.size()));
}

// Undoes hex_word: "00100020" gives 0x20001000. Each byte goes through uint8_t first, since a
// plain char may be signed and 0x80 would then spread ones over the higher bytes.
bool parse_hex_word(std::string_view hex, uint32_t &value)
{
    std::string bytes;
    if (hex.size() != 8 || !rsp::from_hex(hex, bytes))
        return false;
    value = static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
            static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
            static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
    return true;
}

// The result is a view into the same text, which has to outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Where a semihosting call's output and clocks come from: the output goes
// to the debugger's console as console-output packets.
class ConsoleHost : public SemihostHost {
 public:
    // Holds a reference to out, so the host must not outlive the poll it was made for; start is
    // the zero point of elapsed_centiseconds.
    ConsoleHost(GdbConversation::Output &out, std::chrono::steady_clock::time_point start)
        : out_(out), start_(start)
    {}

    void write(int, std::span<const uint8_t> bytes) override
    {
        // Hex doubles every byte: each packet stays inside the packet size.
        constexpr size_t kPiece = (kPacketSize - 8) / 2;
        // Cuts long output into several O packets. If kPacketSize were 4096, a piece would be 2044
        // bytes: 4088 digits and the O, with 7 bytes to spare. Empty output queues nothing.
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            const auto piece = bytes.subspan(at, std::min(kPiece, bytes.size() - at));
            std::string reply(1, 'O');
            reply += rsp::to_hex(
                std::string_view(reinterpret_cast<const char *>(piece.data()), piece.size()));
            out_.replies.push_back(std::move(reply));
        }
    }
    uint64_t elapsed_centiseconds() override
    {
        // Milliseconds divided by ten, rounded down: 1234 ms count as 123. The steady clock is
        // used so that a change of the system time cannot make the count run backwards.
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start_)
                                         .count()) /
               10;
    }
    uint64_t unix_seconds() override { return static_cast<uint64_t>(std::time(nullptr)); }

 private:
    GdbConversation::Output &out_;
    std::chrono::steady_clock::time_point start_;
};

// One piece of an object read by qXfer: up to `length` bytes from
// `offset`, 'm' when more follows, 'l' for the last.
std::string xfer_piece(std::string_view document, uint32_t offset, uint32_t length)
{
    // An offset at or past the end gets an empty last piece, which also keeps the subtraction
    // below from wrapping.
    if (offset >= document.size())
        return "l";
    // Escaping may double a byte: keep the reply inside the packet size.
    const size_t room = (kPacketSize - 8) / 2;
    // The smallest of what was asked, what is left and what fits. For 1000 bytes of document,
    // offset 900 and length 200, with ample room, n is 100; 900 + 100 reaches the end, so the
    // reply starts with l.
    const size_t n = std::min<size_t>({length, document.size() - offset, room});
    const bool last = offset + n >= document.size();
    std::string reply(1, last ? 'l' : 'm');
    reply += rsp::escape_binary(document.substr(offset, n));
    return reply;
}

// Checks that [address, address + length) covers whole erase units of
// flash regions that are not configuration; the units' addresses and
// sizes go to `pages`.
Result flash_pages_of(const flash::Chip &chip, uint32_t address, uint32_t length,
                      std::vector<std::pair<uint32_t, uint32_t>> &pages)
{
    // When this fails, pages may hold the units before the bad one, so a caller uses it only after
    // success.
    const std::string range = flash::hex(address) + " +" + std::to_string(length);
    if (length == 0)
        return Result::failure("erase " + range + ": nothing to erase");
    // Kept in 64 bits because a range may close exactly at 0x100000000.
    const uint64_t end = uint64_t{address} + length;
    for (uint64_t at = address; at < end;) {
        const uint32_t a = static_cast<uint32_t>(at);
        // Past 0xFFFFFFFF the cast folds the address back to the start, so no region is looked up
        // there.
        const flash::Region *region = at <= 0xFFFFFFFFu ? chip.region_at(a) : nullptr;
        if (!region) {
            return Result::failure("erase " + range + ": " + flash::hex(a) +
                                   " lies outside the flash of " + chip.name);
        }
        if (region->configuration) {
            return Result::failure("erase " + range + ": " + flash::hex(a) + " lies in " +
                                   region->name +
                                   ", the chip's configuration, which is left alone");
        }
        const uint32_t unit = region->erase_unit;
        if (unit == 0) {
            return Result::failure("erase " + range + ": " + region->name + " has no erase unit");
        }
        // A page has to start at a multiple of unit from the region's start and lie wholly inside
        // both the range and the region. With a region at 0x08000000 and a unit of 0x400, a range
        // starting at 0x08000200 leaves a remainder of 0x200 and is refused, naming the page at
        // 0x08000000. Rounding the range outwards instead would erase bytes gdb did not ask for.
        if ((a - region->start) % unit != 0 || std::min<uint64_t>(end, region->end()) < at + unit) {
            const uint32_t base = a - (a - region->start) % unit;
            return Result::failure("erase " + range + ": flash is erased in pages of " +
                                   std::to_string(unit) + " bytes; the page at " +
                                   flash::hex(base) + " is only partly in the range");
        }
        pages.emplace_back(a, unit);
        at += unit;
    }
    return Result::success();
}

}  // namespace

std::string_view target_description()
{
    return kTargetXml;
}

// Sweeps over the whole 32-bit space: sorted regions are laid down in turn and every gap is
// declared as ram, since gdb by default refuses access to addresses that a memory map leaves out.
// For flash at 0x08000000 of 0x10000 bytes and RAM at 0x20000000 of 0x5000, the entries are ram
// from 0, flash, ram from 0x08010000, ram from 0x20000000, and ram from 0x20005000 to the end.
std::string memory_map(const flash::Chip &chip)
{
    struct Entry {
        uint64_t start, end;
        const flash::Region *flash;  // null: ram
    };
    std::vector<Entry> entries;
    for (const flash::Region &r : chip.regions)
        entries.push_back({r.start, r.end(), &r});
    if (chip.ram_size > 0) {
        entries.push_back({chip.ram_start, uint64_t{chip.ram_start} + chip.ram_size, nullptr});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.start < b.start; });
    std::string xml = "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                      "<memory-map>\n";
    const auto add = [&xml](const char *type, uint64_t start, uint64_t end, uint32_t blocksize) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "<memory type=\"%s\" start=\"0x%" PRIx64 "\" length=\"0x%" PRIx64 "\"", type,
                      start, end - start);
        xml += text;
        if (blocksize == 0) {
            xml += "/>\n";
        } else {
            std::snprintf(text, sizeof text,
                          "><property name=\"blocksize\">%u</property></memory>\n", blocksize);
            xml += text;
        }
    };
    // The first address not described yet. It only grows, so the ranges written never overlap.
    uint64_t at = 0;
    for (const Entry &e : entries) {
        const uint64_t start = std::max(e.start, at);  // overlaps are left to the earlier entry
        if (start >= e.end)
            continue;
        if (start > at)
            add("ram", at, start, 0);
        if (e.flash) {
            add("flash", start, e.end, e.flash->erase_unit);
        } else {
            add("ram", start, e.end, 0);
        }
        at = e.end;
    }
    if (at < 0x100000000ull)
        add("ram", at, 0x100000000ull, 0);
    xml += "</memory-map>\n";
    return xml;
}

// Matched in order, by prefix: longer names come before shorter ones that
// begin them. Packets that match nothing get the empty reply.
const GdbConversation::PacketHandler GdbConversation::kPackets[] = {
    {"qSupported", &GdbConversation::handle_q_supported},
    {"qXfer:features:read:", &GdbConversation::handle_xfer_features},
    {"qXfer:memory-map:read:", &GdbConversation::handle_xfer_memory_map},
    {"vFlashErase:", &GdbConversation::handle_flash_erase},
    {"vFlashWrite:", &GdbConversation::handle_flash_write},
    {"vFlashDone", &GdbConversation::handle_flash_done},
    {"QStartNoAckMode", &GdbConversation::handle_no_ack},
    {"qRcmd,", &GdbConversation::handle_rcmd},
    {"qAttached", &GdbConversation::handle_attached},
    {"vCont?", &GdbConversation::handle_vcont_query},
    {"vCont;", &GdbConversation::handle_vcont},
    {"?", &GdbConversation::handle_stop_query},
    {"g", &GdbConversation::handle_read_registers},
    {"G", &GdbConversation::handle_write_registers},
    {"p", &GdbConversation::handle_read_register},
    {"P", &GdbConversation::handle_write_register},
    {"m", &GdbConversation::handle_read_memory},
    {"M", &GdbConversation::handle_write_memory_hex},
    {"X", &GdbConversation::handle_write_memory_binary},
    {"c", &GdbConversation::handle_continue},
    {"s", &GdbConversation::handle_step},
    {"Z", &GdbConversation::handle_insert_point},
    {"z", &GdbConversation::handle_remove_point},
    {"D", &GdbConversation::handle_detach},
    {"k", &GdbConversation::handle_kill},
    {"H", &GdbConversation::handle_thread_select},
};

// Matched by whole name (or alias), the longest first: "reset halt" before
// "reset". `monitor help`, and any command not understood, list them.
const GdbConversation::MonitorCommand GdbConversation::kMonitorCommands[] = {
    {"reset", "reset run", "", "system reset; the core runs", &GdbConversation::monitor_reset},
    {"reset halt", "reset init", "", "system reset; the core stays halted at its reset handler",
     &GdbConversation::monitor_reset_halt},
    {"halt", "", "", "halt the core", &GdbConversation::monitor_halt},
    {"voltage", "", "", "the target voltage the probe measures", &GdbConversation::monitor_voltage},
    {"speed", "", "KHZ", "set the debug clock; says what the probe runs at",
     &GdbConversation::monitor_speed},
    {"semihosting", "", "enable|disable",
     "serve the program's semihosting calls (console output to gdb); off by default",
     &GdbConversation::monitor_semihosting},
    {"help", "", "", "this list", &GdbConversation::monitor_help},
};

// The target is held by reference and has to outlive the conversation. log_error is called without
// a test, so it must hold a function: calling an empty std::function throws. The time taken here
// is the zero point of the semihosting clock.
GdbConversation::GdbConversation(Target &target, std::function<void(const std::string &)> log_error)
    : target_(target), log_error_(std::move(log_error)), started_(std::chrono::steady_clock::now())
{}

// Turns on the flash packets and the memory map, which test chip_. Only the address of clock is
// kept, so it has to live as long as the conversation uses it. Pages staged for an earlier chip
// are dropped.
void GdbConversation::set_flash(const flash::Chip &chip, Clock &clock)
{
    chip_ = chip;
    clock_ = &clock;
    flash_pages_.clear();
}

void GdbConversation::on_packet(std::string_view packet, Output &out)
{
    if (ended_)
        return;
    if (running_) {
        // Only an interrupt is expected while the target runs; anything else is
        // a debugger out of step, told so without disturbing the run.
        out.replies.emplace_back(kErrorReply);
        return;
    }
    // The first entry that fits wins, and its handler gets what follows the prefix as a view into
    // packet: for "m20000000,4" that is "20000000,4".
    for (const PacketHandler &p : kPackets) {
        if (packet.substr(0, p.prefix.size()) == p.prefix) {
            (this->*p.handler)(packet.substr(p.prefix.size()), out);
            return;
        }
    }
    // An empty reply is the protocol's way to say that a packet is not supported, so gdb can fall
    // back to another.
    out.replies.emplace_back();
}

void GdbConversation::on_interrupt(Output &out)
{
    // Once a halt has been asked for, further interrupts until the stop reply
    // ask nothing of the target: each would cost an exchange with the probe.
    // Only a halt that failed may be asked again, after the next poll.
    if (ended_ || !running_ || halt_requested_)
        return;
    // Set before the halt is tried, so that a stop seen by poll counts as the answer to the
    // interrupt even if the halt itself failed.
    interrupt_pending_ = true;
    halt_requested_ = true;
    // The debugger waits for a stop reply, not for an answer: a failed halt is
    // logged, and the polls go on watching the core.
    const Result r = target_.halt();
    if (!r.ok) {
        halt_failed_ = true;
        log_error_("halt: " + r.message);
        if (r.link_lost) {
            ended_ = true;
            link_lost_ = true;
            out.close = true;
        }
    }
}

void GdbConversation::poll(Output &out)
{
    if (ended_ || !running_)
        return;
    // A failed halt is forgotten here, which lets the next interrupt reach the target.
    // interrupt_pending_ stays set, as the debugger still waits for its stop.
    if (halt_failed_) {
        halt_failed_ = false;
        halt_requested_ = false;
    }
    bool halted = false;
    StopInfo why;
    const Result r = target_.poll(halted, why);
    if (!r.ok) {
        // Logged once per run of failures, not at every poll.
        if (poll_failures_ == 0 || r.link_lost)
            log_error_("poll: " + r.message);
        // Only failures in a row count: one good poll sets this back to 0, so a disturbance
        // shorter than the limit does not end the conversation.
        ++poll_failures_;
        if (r.link_lost) {
            ended_ = true;
            link_lost_ = true;
            out.close = true;
        } else if (poll_failures_ >= kPollFailuresBeforeGivingUp) {
            // The core cannot be reached any more (it lost power, was
            // disconnected, or is gone with the emulator that ran it): no stop
            // reply will come. The debugger is told why, and its connection ends.
            const std::string text = "the target does not answer any more (" + r.message +
                                     "): it may have lost power, been disconnected or locked up";
            log_error_(text);
            monitor_output(text + "\n", out);
            ended_ = true;
            target_lost_ = true;
            out.close = true;
        }
        return;
    }
    poll_failures_ = 0;
    if (!halted)
        return;
    // A semihosting call halts the core like a breakpoint. When serve_call returns true the matter
    // is settled and no stop reply is made here; false lets the halt be reported as usual.
    if (semihosting_ && why.reason == StopInfo::Reason::breakpoint && serve_call(out))
        return;
    running_ = false;
    if (why.reason == StopInfo::Reason::lockup) {
        const std::string text = "the core locked up (it met a fault it could not handle) and is "
                                 "halted where it stopped";
        log_error_(text);
        monitor_output(text + "\n", out);
    }
    // After an interrupt the debugger expects SIGINT; only a watchpoint that
    // triggered meanwhile is worth more (it carries the address it watched).
    if (interrupt_pending_ && why.reason != StopInfo::Reason::watchpoint &&
        why.reason != StopInfo::Reason::lockup) {
        why.reason = StopInfo::Reason::interrupted;
    }
    interrupt_pending_ = false;
    halt_requested_ = false;
    // Kept for the ? packet, which may ask for this stop again.
    last_stop_ = why;
    out.replies.push_back(stop_reply(why));
}

// Returns true when the halt needs no stop reply from poll: the call was served and the core runs
// on, the program exited, or the link is gone. False leaves the halt for poll to report.
bool GdbConversation::serve_call(Output &out)
{
    // A breakpoint of the debugger's own on a call instruction is its stop.
    if (!breakpoints_.empty()) {
        // If the register cannot be read, the halt is treated as a possible call and goes on
        // below. Bit 0 is cleared because handle_insert_point stores the addresses that way.
        uint32_t pc = 0;
        if (target_.read_register(kRegPc, pc).ok && breakpoints_.count(pc & ~1u))
            return false;
    }
    // Console packets are queued while the call is served, so they come ahead of a stop reply
    // queued afterwards.
    ConsoleHost host(out, started_);
    const SemihostResult s = serve_semihosting(target_, host);
    switch (s.outcome) {
    case SemihostOutcome::not_semihost:
        return false;
    case SemihostOutcome::failed:
        log_error_("semihosting call: " + s.error);
        if (s.link_lost) {
            running_ = false;
            ended_ = true;
            link_lost_ = true;
            out.close = true;
            return true;
        }
        return false;  // the debugger sees the core halted on the call
    case SemihostOutcome::exited: {
        // The core stays halted on the call; the debugger hears the program
        // ended.
        char text[8];
        // The exit status is cut to its low eight bits and written as two digits: 1 gives W01, and
        // so does 257.
        std::snprintf(text, sizeof text, "W%02x", static_cast<unsigned>(s.exit_status) & 0xFF);
        running_ = false;
        stepping_ = false;
        interrupt_pending_ = false;
        halt_requested_ = false;
        // Kept so that a later ? hears the same exit again; start and the reset commands clear it.
        exit_reply_ = text;
        out.replies.push_back(exit_reply_);
        return true;
    }
    case SemihostOutcome::served:
        break;
    }
    // A step is over once the call is served; an interrupt that came
    // meanwhile gets its stop. Otherwise the run goes on.
    if (stepping_ || interrupt_pending_)
        return false;
    const Result r = target_.resume();
    if (!r.ok) {
        // With the link still up, false makes poll report a stop, so the debugger is not left
        // waiting on a core that did not resume.
        log_error_("continue after a semihosting call: " + r.message);
        if (!r.link_lost)
            return false;
        running_ = false;
        ended_ = true;
        link_lost_ = true;
        out.close = true;
        return true;
    }
    // Tells the caller that the core was halted and set going again during this poll, which the
    // replies alone would not show.
    out.resumed = true;
    return true;
}

// The common way out for a request that failed: it logs the reason, queues E01 and, for a lost
// link, ends the conversation. A handler that sees false has to return without adding a reply of
// its own, as a second one would be taken for the answer to the next packet.
bool GdbConversation::check(const Result &r, Output &out, const char *what)
{
    if (r.ok)
        return true;
    log_error_(std::string(what) + ": " + r.message);
    out.replies.emplace_back(kErrorReply);
    if (r.link_lost) {
        ended_ = true;
        link_lost_ = true;
        out.close = true;
    }
    return false;
}

// T carries the signal number in hexadecimal: 02 is SIGINT, 05 SIGTRAP. A reset and a breakpoint
// fall to the default. A watchpoint adds the address it watched: a write to 0x20000010 gives
// "T05watch:20000010;", from which gdb finds the watchpoint to report.
std::string GdbConversation::stop_reply(const StopInfo &why) const
{
    switch (why.reason) {
    case StopInfo::Reason::interrupted:
        return "T02";
    case StopInfo::Reason::lockup:
        return "T0b";  // SIGSEGV: the program cannot go on
    case StopInfo::Reason::watchpoint: {
        const char *name = why.watch_kind == PointKind::watch_read     ? "rwatch"
                           : why.watch_kind == PointKind::watch_access ? "awatch"
                                                                       : "watch";
        char text[40];
        std::snprintf(text, sizeof text, "T05%s:%x;", name, why.watch_address);
        return text;
    }
    default:
        return "T05";
    }
}

void GdbConversation::handle_q_supported(std::string_view, Output &out)
{
    char text[80];
    // gdb reads PacketSize as hexadecimal, hence %x: 4096 would be sent as 1000. Memory reads and
    // qXfer pieces are cut to keep to this size.
    std::snprintf(text, sizeof text,
                  "PacketSize=%x;qXfer:features:read+;QStartNoAckMode+;vContSupported+",
                  static_cast<unsigned>(kPacketSize));
    std::string reply = text;
    if (chip_)
        reply += ";qXfer:memory-map:read+";
    out.replies.push_back(std::move(reply));
}

void GdbConversation::handle_xfer_features(std::string_view args, Output &out)
{
    std::string_view annex, range;
    uint32_t offset = 0, length = 0;
    // args looks like "target.xml:0,ffb": the document's name, then offset and length.
    if (!split(args, ':', annex, range) || !parse_address_length(range, offset, length)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    if (annex != "target.xml") {
        out.replies.emplace_back("E00");
        return;
    }
    out.replies.push_back(xfer_piece(target_description(), offset, length));
}

void GdbConversation::handle_xfer_memory_map(std::string_view args, Output &out)
{
    // Without flash, no map: gdb treats the memory as it always did.
    if (!chip_) {
        out.replies.emplace_back();
        return;
    }
    std::string_view annex, range;
    uint32_t offset = 0, length = 0;
    if (!split(args, ':', annex, range) || !parse_address_length(range, offset, length)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    // There is one map, so it is asked for with an empty name: args looks like ":0,ffb".
    if (!annex.empty()) {
        out.replies.emplace_back("E00");
        return;
    }
    // The map is built afresh for each piece; the pieces fit together because the same chip gives
    // the same text.
    out.replies.push_back(xfer_piece(memory_map(*chip_), offset, length));
}

// Only stages the erase. flash_pages_ maps a page's address to its coming content, which
// handle_flash_write fills in and handle_flash_done programs. A page has to be staged before a
// write to it arrives.
void GdbConversation::handle_flash_erase(std::string_view args, Output &out)
{
    if (!chip_) {
        out.replies.emplace_back();
        return;
    }
    uint32_t address = 0, length = 0;
    if (!parse_address_length(args, address, length)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> pages;
    if (!check(flash_pages_of(*chip_, address, length, pages), out, "flash erase")) {
        // gdb gives up the load: nothing of it is programmed.
        flash_pages_.clear();
        return;
    }
    // Erased when the flash is programmed, at vFlashDone: a page is erased
    // once, and what it is to hold is known by then.
    for (const auto &[base, size] : pages) {
        // Filled with the region's erased value, so that bytes gdb does not write end up as if
        // only erased. Erasing a staged page again drops what had been written to it. region_at
        // cannot be null here: flash_pages_of has found base in a region.
        flash_pages_[base].assign(size, chip_->region_at(base)->erased);
    }
    out.replies.emplace_back("OK");
}

void GdbConversation::handle_flash_write(std::string_view args, Output &out)
{
    if (!chip_) {
        out.replies.emplace_back();
        return;
    }
    std::string_view where, data;
    uint32_t address = 0;
    if (!split(args, ':', where, data) || !parse_hex(where, address)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    // Once this is ruled out, address + off cannot wrap in the loops below.
    if (passes_the_end(address, static_cast<uint32_t>(data.size()))) {
        // A refused write drops everything staged, so a later vFlashDone cannot program half a
        // load.
        flash_pages_.clear();
        check(past_the_end(address, static_cast<uint32_t>(data.size())), out, "flash write");
        return;
    }
    // Flash takes data only in pages erased before: check all of it first, so
    // that a refused write changes nothing.
    for (size_t off = 0; off < data.size();) {
        const uint32_t at = address + static_cast<uint32_t>(off);
        // upper_bound gives the first page that starts after at, so the page before it is the only
        // one that can hold at. If there is none before, page starts above at or is end(), and the
        // test below refuses it.
        auto page = flash_pages_.upper_bound(at);
        if (page != flash_pages_.begin())
            --page;
        if (page == flash_pages_.end() || at < page->first ||
            at - page->first >= page->second.size()) {
            flash_pages_.clear();
            check(Result::failure(std::to_string(data.size()) + " bytes at " + flash::hex(address) +
                                  ": " + flash::hex(at) +
                                  " is not in a page erased by vFlashErase"),
                  out, "flash write");
            return;
        }
        // Jumps to the end of this page. With pages of 0x400 bytes at 0x08000000 and 0x08000400, a
        // write of 0x20 bytes at 0x080003F0 uses 0x10 bytes of the first; off becomes 0x10 and the
        // next round looks up 0x08000400.
        off += page->second.size() - (at - page->first);
    }
    for (size_t off = 0; off < data.size();) {
        const uint32_t at = address + static_cast<uint32_t>(off);
        // The loop above has shown that this page exists, so prev never steps before the first.
        auto page = std::prev(flash_pages_.upper_bound(at));
        const size_t n = std::min(page->second.size() - (at - page->first), data.size() - off);
        std::copy_n(data.begin() + off, n, page->second.begin() + (at - page->first));
        off += n;
    }
    out.replies.emplace_back("OK");
}

void GdbConversation::handle_flash_done(std::string_view, Output &out)
{
    if (!chip_) {
        out.replies.emplace_back();
        return;
    }
    // Adjacent pages of one region become one piece.
    std::map<uint32_t, std::vector<uint8_t>> pages = std::move(flash_pages_);
    // A moved-from map has no promised content, so it is cleared by hand. The staged pages are
    // gone from here on, whether or not programming succeeds.
    flash_pages_.clear();
    std::vector<std::vector<uint8_t>> contents;
    std::vector<uint32_t> starts;
    // The map yields pages by rising address, so comparing with the last piece is enough. Two
    // pages of 0x400 bytes at 0x08000000 and 0x08000400 become one piece of 0x800; the region test
    // keeps neighbours in different regions apart.
    for (auto &[base, bytes] : pages) {
        if (!starts.empty() && uint64_t{starts.back()} + contents.back().size() == base &&
            chip_->region_at(starts.back()) == chip_->region_at(base)) {
            contents.back().insert(contents.back().end(), bytes.begin(), bytes.end());
        } else {
            starts.push_back(base);
            contents.push_back(std::move(bytes));
        }
    }
    std::vector<flash::Piece> pieces;
    for (size_t i = 0; i < starts.size(); ++i)
        pieces.push_back({starts[i], contents[i]});
    flash::Options o;
    o.verify = true;
    // The probe's own writes: the core does not run, so the registers, RAM
    // and interrupt mask gdb knows stay as they are (a RAM loader would
    // overwrite what gdb has just loaded into RAM).
    o.use_loader = false;
    flash::Report report;
    // With nothing staged, the target is left untouched and the answer is OK.
    if (!pieces.empty()) {
        // Between packets the core is held, but after `monitor reset` it runs
        // although gdb believes it stopped: it must not run from flash that
        // changes under it.
        if (!check(target_.halt(), out, "flash done"))
            return;
        if (!check(flash::program(target_, *clock_, *chip_, pieces, o, report), out, "flash done"))
            return;
    }
    out.replies.emplace_back("OK");
}

void GdbConversation::handle_no_ack(std::string_view, Output &out)
{
    // Only asks for the change: whoever sends this Output has to act on start_no_ack.
    out.replies.emplace_back("OK");
    out.start_no_ack = true;
}

// An O packet is text to print and does not finish the exchange: gdb goes on waiting, so a closing
// reply has to follow it, such as OK for a monitor command or a stop reply while the target runs.
void GdbConversation::monitor_output(std::string_view text, Output &out)
{
    std::string reply(1, 'O');
    reply += rsp::to_hex(text);
    out.replies.push_back(std::move(reply));
}

void GdbConversation::handle_rcmd(std::string_view args, Output &out)
{
    std::string command;
    if (!rsp::from_hex(args, command)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    const std::string_view cmd = trim(command);
    const MonitorCommand *found = nullptr;
    size_t matched = 0;
    // Keeps the longest name or alias that begins the command and ends at a space or at the
    // command's end. "reset halt" first matches reset with 5 characters, then the longer name with
    // 10; "speed 1800" leaves "1800" for the handler; "resets" matches nothing.
    for (const MonitorCommand &c : kMonitorCommands) {
        for (const std::string_view name : {c.name, c.alias}) {
            if (name.empty() || name.size() <= matched || cmd.substr(0, name.size()) != name)
                continue;
            if (cmd.size() > name.size() && cmd[name.size()] != ' ')
                continue;
            found = &c;
            matched = name.size();
        }
    }
    const std::string_view rest = trim(cmd.substr(matched));
    // A handler returns false, before replying anything, when it does not accept the arguments.
    // True means it has already queued its reply, even for a failure.
    if (!found || !(this->*found->handler)(rest, out)) {
        monitor_list(out);
        out.replies.emplace_back(kMalformedReply);
    }
}

void GdbConversation::monitor_list(Output &out) const
{
    std::string text = "monitor commands:\n";
    for (const MonitorCommand &c : kMonitorCommands) {
        std::string usage(c.name);
        if (!c.args.empty())
            usage += " " + std::string(c.args);
        // Pads to 28 columns so that the help texts line up; max keeps a longer usage from being
        // cut.
        usage.resize(std::max<size_t>(usage.size(), 28), ' ');
        text += "  " + usage + " " + std::string(c.help) + "\n";
    }
    monitor_output(text, out);
}

bool GdbConversation::monitor_help(std::string_view args, Output &out)
{
    if (!args.empty())
        return false;
    monitor_list(out);
    out.replies.emplace_back("OK");
    return true;
}

bool GdbConversation::monitor_reset(std::string_view args, Output &out)
{
    if (!args.empty())
        return false;
    // check has already queued the error, so the command counts as handled: returning false would
    // add a second reply.
    if (!check(target_.reset(false), out, "monitor reset"))
        return true;
    // An earlier exit no longer holds once the core is reset. running_ stays false: gdb still
    // takes the core as stopped, so poll does not watch this run.
    exit_reply_.clear();
    out.replies.emplace_back("OK");
    return true;
}

bool GdbConversation::monitor_reset_halt(std::string_view args, Output &out)
{
    if (!args.empty())
        return false;
    if (!check(target_.reset(true), out, "monitor reset halt"))
        return true;
    // A later ? is answered from this; a reset has no reply of its own and reads as T05.
    last_stop_ = StopInfo{StopInfo::Reason::reset};
    exit_reply_.clear();
    out.replies.emplace_back("OK");
    return true;
}

bool GdbConversation::monitor_halt(std::string_view args, Output &out)
{
    if (!args.empty())
        return false;
    // Between packets the core is already held; this makes sure of it.
    if (check(target_.halt(), out, "monitor halt"))
        out.replies.emplace_back("OK");
    return true;
}

bool GdbConversation::monitor_voltage(std::string_view args, Output &out)
{
    if (!args.empty())
        return false;
    double volts = 0;
    if (!check(target_.target_voltage(volts), out, "monitor voltage"))
        return true;
    char text[64];
    std::snprintf(text, sizeof text, "Target voltage: %.2f V\n", volts);
    monitor_output(text, out);
    out.replies.emplace_back("OK");
    return true;
}

bool GdbConversation::monitor_speed(std::string_view args, Output &out)
{
    if (args.empty())
        return false;
    const std::string digits(args);
    char *end = nullptr;
    const unsigned long khz = std::strtoul(digits.c_str(), &end, 10);
    // The whole text must be a number. One too large for unsigned long comes back as ULONG_MAX and
    // falls to the upper bound.
    if (*end != '\0' || khz == 0 || khz > 1000000) {
        // Answers with a hint about the unit and returns true; false would print the whole command
        // list instead.
        monitor_output("speed: give the debug clock in kHz, for example: monitor speed 1800\n",
                       out);
        out.replies.emplace_back(kMalformedReply);
        return true;
    }
    unsigned used = 0;
    if (!check(target_.set_speed(static_cast<unsigned>(khz), used), out, "monitor speed"))
        return true;
    char text[64];
    std::snprintf(text, sizeof text, "Debug clock: %u kHz\n", used);
    monitor_output(text, out);
    out.replies.emplace_back("OK");
    return true;
}

bool GdbConversation::monitor_semihosting(std::string_view args, Output &out)
{
    // Without an argument nothing changes and the present state is shown. poll reads the flag when
    // it finds the core halted, so a change counts from the next halt.
    if (args == "enable") {
        semihosting_ = true;
    } else if (args == "disable") {
        semihosting_ = false;
    } else if (!args.empty()) {
        return false;
    }
    monitor_output(semihosting_ ? "Semihosting: enabled\n" : "Semihosting: disabled\n", out);
    out.replies.emplace_back("OK");
    return true;
}

void GdbConversation::handle_attached(std::string_view, Output &out)
{
    // The core was running before the debugger came: on quit, detach.
    out.replies.emplace_back("1");
}

void GdbConversation::handle_vcont_query(std::string_view, Output &out)
{
    // All four actions have to be listed, as gdb uses vCont only when c, C, s and S are all
    // offered.
    out.replies.emplace_back("vCont;c;C;s;S");
}

void GdbConversation::handle_vcont(std::string_view args, Output &out)
{
    // One core: the first action decides; a thread suffix changes nothing.
    const char action = args.empty() ? '\0' : args.front();
    // C and S carry a signal to deliver, which is ignored here. In "s:1;c" the s decides and the
    // rest is not read.
    if (action == 'c' || action == 'C') {
        start(false, out);
    } else if (action == 's' || action == 'S') {
        start(true, out);
    } else {
        out.replies.emplace_back(kMalformedReply);
    }
}

void GdbConversation::handle_stop_query(std::string_view, Output &out)
{
    out.replies.push_back(exit_reply_.empty() ? stop_reply(last_stop_) : exit_reply_);
}

void GdbConversation::handle_read_registers(std::string_view, Output &out)
{
    std::string text;
    // Sends the registers in number order, as the target description lists them, eight digits each
    // with nothing between. One failed read gives up the whole reply.
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        uint32_t v = 0;
        if (!check(target_.read_register(n, v), out, "read registers"))
            return;
        text += hex_word(v);
    }
    out.replies.push_back(std::move(text));
}

void GdbConversation::handle_write_registers(std::string_view args, Output &out)
{
    if (args.size() != kRegisterCount * 8) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    // All values are decoded before the first is written, so a malformed packet leaves the
    // registers untouched.
    std::array<uint32_t, kRegisterCount> values{};
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        if (!parse_hex_word(args.substr(n * 8, 8), values[n])) {
            out.replies.emplace_back(kMalformedReply);
            return;
        }
    }
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        if (!check(target_.write_register(n, values[n]), out, "write registers"))
            return;
    }
    out.replies.emplace_back("OK");
}

void GdbConversation::handle_read_register(std::string_view args, Output &out)
{
    uint32_t n = 0, v = 0;
    if (!parse_hex(args, n) || n >= kRegisterCount) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    if (check(target_.read_register(n, v), out, "read register"))
        out.replies.push_back(hex_word(v));
}

void GdbConversation::handle_write_register(std::string_view args, Output &out)
{
    std::string_view num, value;
    uint32_t n = 0, v = 0;
    // args looks like "f=00010008": a hexadecimal register number, here 15, then the value with
    // its low byte first, here 0x08000100.
    if (!split(args, '=', num, value) || !parse_hex(num, n) || n >= kRegisterCount ||
        !parse_hex_word(value, v)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    if (check(target_.write_register(n, v), out, "write register"))
        out.replies.emplace_back("OK");
}

void GdbConversation::handle_read_memory(std::string_view args, Output &out)
{
    uint32_t address = 0, length = 0;
    if (!parse_address_length(args, address, length)) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    // Tested on the length as asked, before it is cut: a range that passes the end is refused
    // rather than shortened.
    if (passes_the_end(address, length)) {
        check(past_the_end(address, length), out, "read memory");
        return;
    }
    // A shorter read than asked is allowed: the debugger asks again for the rest.
    length = std::min<uint32_t>(length, (kPacketSize - 8) / 2);
    std::string bytes(length, '\0');
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
    if (check(target_.read_memory(address, span), out, "read memory")) {
        out.replies.push_back(rsp::to_hex(bytes));
    }
}

void GdbConversation::handle_write_memory_hex(std::string_view args, Output &out)
{
    std::string_view range, hex;
    uint32_t address = 0, length = 0;
    std::string bytes;
    // The length is given twice, as a number and by the digits, and both have to agree before
    // anything is written. "20000000,2:beef" writes 0xBE and then 0xEF.
    if (!split(args, ':', range, hex) || !parse_address_length(range, address, length) ||
        !rsp::from_hex(hex, bytes) || bytes.size() != length) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    if (passes_the_end(address, length)) {
        check(past_the_end(address, length), out, "write memory");
        return;
    }
    auto span =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (check(target_.write_memory(address, span), out, "write memory"))
        out.replies.emplace_back("OK");
}

void GdbConversation::handle_write_memory_binary(std::string_view args, Output &out)
{
    std::string_view range, data;
    uint32_t address = 0, length = 0;
    // data is taken as raw bytes, so the packet's escapes have to be undone before it reaches
    // on_packet, or the sizes would differ. Splitting at the first colon leaves colons in the data
    // alone. A length of 0, which gdb uses to find out whether X is supported, goes to the target
    // as an empty write.
    if (!split(args, ':', range, data) || !parse_address_length(range, address, length) ||
        data.size() != length) {
        out.replies.emplace_back(kMalformedReply);
        return;
    }
    if (passes_the_end(address, length)) {
        check(past_the_end(address, length), out, "write memory");
        return;
    }
    auto span =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    if (check(target_.write_memory(address, span), out, "write memory"))
        out.replies.emplace_back("OK");
}

// Sets the core going and queues no reply; poll does that when the core stops. If the target
// refuses, check has answered and running_ stays false, so packets are still accepted.
void GdbConversation::start(bool step, Output &out)
{
    if (!check(step ? target_.step() : target_.resume(), out, step ? "step" : "continue"))
        return;
    running_ = true;
    stepping_ = step;
    exit_reply_.clear();
    // Leftovers of an earlier run are cleared, or the first stop of this one could be reported as
    // an interrupt.
    interrupt_pending_ = false;
    halt_requested_ = false;
    halt_failed_ = false;
    // The stop reply follows from poll.
}

void GdbConversation::handle_continue(std::string_view args, Output &out)
{
    uint32_t address = 0;
    // The address is optional: "c" goes on from the present pc, "c8000100" sets it to 0x08000100
    // first.
    if (!args.empty()) {
        if (!parse_hex(args, address)) {
            out.replies.emplace_back(kMalformedReply);
            return;
        }
        if (!check(target_.write_register(kRegPc, address), out, "continue"))
            return;
    }
    start(false, out);
}

void GdbConversation::handle_step(std::string_view args, Output &out)
{
    uint32_t address = 0;
    if (!args.empty()) {
        if (!parse_hex(args, address)) {
            out.replies.emplace_back(kMalformedReply);
            return;
        }
        // The pc has to be in place before the step starts; if it cannot be written, no step is
        // made.
        if (!check(target_.write_register(kRegPc, address), out, "step"))
            return;
    }
    start(true, out);
}

namespace {
// "TYPE,ADDR,KIND" of the Z and z packets (conditions after ';' ignored).
bool parse_point(std::string_view args, PointKind &kind, uint32_t &address, uint32_t &length)
{
    const size_t semi = args.find(';');
    if (semi != std::string_view::npos)
        args = args.substr(0, semi);
    std::string_view type, rest;
    uint32_t t = 0;
    // PointKind has to number its values as the packets do, 0 to 4, for the cast below to hold.
    // "2,20000010,4" gives type 2, address 0x20000010 and length 4.
    if (!split(args, ',', type, rest) || !parse_hex(type, t) || t > 4)
        return false;
    kind = static_cast<PointKind>(t);
    return parse_address_length(rest, address, length);
}
}  // namespace

void GdbConversation::handle_insert_point(std::string_view args, Output &out)
{
    PointKind kind{};
    uint32_t address = 0, length = 0;
    if (!parse_point(args, kind, address, length)) {
        // An empty reply tells gdb that this kind of point is not supported.
        out.replies.emplace_back();
        return;
    }
    if (passes_the_end(address, length)) {
        check(past_the_end(address, length), out, "insert breakpoint");
        return;
    }
    if (check(target_.insert_point(kind, address, length), out, "insert breakpoint")) {
        // Noted only after the target has accepted it. serve_call looks here to tell a breakpoint
        // of gdb's from a semihosting call, and watchpoints do not matter for that. Bit 0 is
        // cleared so that the address matches the masked pc.
        if (kind == PointKind::software || kind == PointKind::hardware)
            breakpoints_.insert(address & ~1u);
        out.replies.emplace_back("OK");
    }
}

void GdbConversation::handle_remove_point(std::string_view args, Output &out)
{
    PointKind kind{};
    uint32_t address = 0, length = 0;
    if (!parse_point(args, kind, address, length)) {
        out.replies.emplace_back();
        return;
    }
    if (check(target_.remove_point(kind, address, length), out, "remove breakpoint")) {
        // Masked as on insertion, or the address would not be found; left behind, it would keep
        // serve_call from serving a call there.
        if (kind == PointKind::software || kind == PointKind::hardware)
            breakpoints_.erase(address & ~1u);
        out.replies.emplace_back("OK");
    }
}

void GdbConversation::handle_detach(std::string_view, Output &out)
{
    // A failed detach leaves the conversation open, so gdb can try again, unless the link itself
    // is lost.
    if (!check(target_.detach(), out, "detach"))
        return;
    out.replies.emplace_back("OK");
    ended_ = true;
    out.close = true;
}

void GdbConversation::handle_kill(std::string_view, Output &out)
{
    // No reply is expected. The core is shared with other tools: it is let run
    // rather than stopped for good.
    const Result r = target_.detach();
    // check is not used, as it would queue a reply. The conversation ends even when the detach
    // failed.
    if (!r.ok)
        log_error_("kill: " + r.message);
    ended_ = true;
    out.close = true;
}

void GdbConversation::handle_thread_select(std::string_view, Output &out)
{
    // With one core, every choice of thread means the same one.
    out.replies.emplace_back("OK");
}

}  // namespace gdbserver

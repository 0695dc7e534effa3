// The zolvix command: a thin layer over the client library. It parses the
// arguments, calls the library, prints human text or JSON, and maps every
// failure to an exit status in one place (target::exit_status_of).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>

#include "client_link.h"
#include "cortex_m.h"
#include "flash_commands.h"
#include "net/net.h"
#include "platform.h"
#include "probe_select.h"
#include "run_commands.h"
#include "zolvix_cli.h"
#include "zolvix_client.h"

#ifndef ZOLVIX_CLIENT_VERSION
// Fallback used when the build does not define the version itself; --version prints this string as
// it stands.
#define ZOLVIX_CLIENT_VERSION "0"
#endif

namespace {

using namespace zolvix;

// Exit statuses: those of the target library, shared with the bridge.
using target::kExitOk;
using target::kExitRefused;
using target::kExitUnreachable;
using target::kExitUsage;

// Every failure of a command ends as one of these, caught in main.
struct Failure {
    // Becomes the exit status of the process. It may be kExitOk, as --version does to stop parsing
    // early, or a status passed on from a finished command.
    int status;
    // An empty message makes main return the status without printing anything, for outcomes that
    // need no line on standard error.
    std::string message;
};

// Reads the error that the connection holds at this moment, so call it right after the failed
// request: another request on the same connection in between could change what is reported.
[[noreturn]] void fail(const Connection &c)
{
    throw Failure{target::exit_status_of(c.error()), c.error_text()};
}
// Ends the command with status 2. Besides wrong arguments it also serves input files that cannot
// be read and output files that cannot be written.
[[noreturn]] void usage_error(const std::string &message)
{
    throw Failure{kExitUsage, message};
}
// Ends the command with status 1, for failures where the caller builds a fuller text than the
// connection's own error, such as the address and length of a failed read.
[[noreturn]] void refused(const std::string &message)
{
    throw Failure{kExitRefused, message};
}

// Unwraps a library result or ends the command with the library's error.
template <typename T>
T need(Connection &c, std::optional<T> v)
{
    // The library call is an argument of need, so it has already finished here and the connection
    // still holds its error. An optional converts to bool only explicitly, so optional results
    // choose this template and plain bool results the overload below.
    if (!v)
        fail(c);
    return std::move(*v);
}
// Form for requests that return no value, such as refresh or write_reg.
void need(Connection &c, bool ok)
{
    if (!ok)
        fail(c);
}

// Zero-padded to eight digits after the 0x, so 0x1f gives 0x0000001f. Used for addresses, register
// values and the core id.
std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}
// Same eight digits without the 0x, so 0x1f gives 0000001f: the form in which the listing shows
// probe ids.
std::string hex_id(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}
// Four digits without a prefix, for vendor and product ids; 0x48 gives 0048.
std::string hex16(uint16_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// ---------------------------------------------------------------------------
// Arguments

struct Options {
    std::optional<Address> server;  // --server; unset: ZOLVIX_SERVER or the default
    // Passed on as text to the library's probe selection, which tells an id, a serial text and a
    // position apart.
    std::optional<std::string> probe;
    bool json = false;
    bool jtag = false;
    bool quiet = false;
    int timeout_ms = kDefaultTimeoutMs;
    bool help = false;
    // Holds the name from the command table, or stays empty when the command line has no command.
    std::string command;
    // The words after the command that are not options, in their order. Their count is checked in
    // run, so the handlers index them directly.
    std::vector<std::string> args;
    // Command options.
    std::optional<std::string> output;
    bool verify = false;
    bool halt = false;
    bool no_refresh = false;
    // The numeric command options stay text at this stage. The handler that uses one parses it,
    // knows its range and can quote the user's own words in the error.
    std::optional<std::string> seconds;
    std::optional<std::string> freq;
    // load, run, attach, rtt
    std::optional<std::string> address;
    // The same Options serves several commands, and a few fields change meaning with the command.
    // The address before this one is a control block for attach and rtt, but the load address of a
    // raw binary for load, flash and run FILE.
    bool skip_unchanged = false;
    std::optional<std::string> time_limit;
    std::optional<std::string> elf;
    std::optional<std::string> search;
    std::optional<std::string> channel;
    std::optional<std::string> id;
    // flash, erase
    bool reset_run = false;
    // Two separate switches: chip_erase belongs to flash, while chip belongs to erase, where it
    // stands in place of ADDR LEN.
    bool chip_erase = false;
    bool chip = false;
};

struct Options;
using Handler = void (*)(const Options &);

// One row describes a command completely for the parser, the help and the dispatcher. A new
// command needs a row, a handler and, for new options, a branch in parse_arguments.
struct CommandInfo {
    const char *name;
    const char *synopsis;
    const char *summary;
    // Bounds on the number of positional words, both inclusive. Where only some counts between
    // them make sense, the handler checks further: erase allows 0 to 2 here and rejects 1 itself.
    int min_args;
    int max_args;
    const char *options;  // command options it accepts, blank separated
    bool json;            // has a --json form
    Handler run;
};

// The handlers are declared ahead because the constant table below takes their addresses while
// their bodies follow much later.
void run_list(const Options &);
void run_refresh(const Options &);
void run_info(const Options &);
void run_read(const Options &);
void run_write(const Options &);
void run_regs(const Options &);
void run_reg(const Options &);
void run_halt(const Options &);
void run_run(const Options &);
void run_step(const Options &);
void run_reset(const Options &);
void run_trace(const Options &);
void run_speed(const Options &);
void run_load(const Options &);
void run_attach(const Options &);
void run_rtt(const Options &);
void run_flash(const Options &);
void run_erase(const Options &);

// The order of the rows is the order in which the help prints them. The option names must be
// spelled exactly as parse_arguments passes them to command_option, or the option is rejected for
// that command.
constexpr CommandInfo kCommands[] = {
    {"list", "list [--no-refresh]",
     "probes: position, id, serial, vendor:product, clients (after a refresh, unless "
     "--no-refresh)",
     0, 0, "--no-refresh", true, run_list},
    {"refresh", "refresh", "make the server look for probes plugged in or pulled out", 0, 0, "",
     false, run_refresh},
    {"info", "info",
     "firmware versions, target voltage, mode, target state, core id, the chip and its flash", 0, 0,
     "", true, run_info},
    {"read", "read ADDR LEN [-o FILE]", "memory: hex dump to stdout, or raw bytes to FILE", 2, 2,
     "-o", false, run_read},
    {"write", "write ADDR FILE [--verify]", "memory from FILE, read back with --verify", 2, 2,
     "--verify", false, run_write},
    {"regs", "regs", "all core registers", 0, 0, "", true, run_regs},
    {"reg", "reg N [VALUE]",
     "read or write core register N (number or name: r0..r12, sp, lr, "
     "pc, xpsr, msp, psp)",
     1, 2, "", false, run_reg},
    {"halt", "halt", "halt the core", 0, 0, "", false, run_halt},
    {"run", "run [FILE] [--time-limit S] [RTT OPTIONS]",
     "let the core run; with FILE: load it, reset, run it and print its output (RTT "
     "up-channel, semihosting) until it exits, with its exit status",
     0, 1, "--address --verify --skip-unchanged --time-limit --elf --search --channel --id", false,
     run_run},
    {"load", "load FILE [--verify] [--skip-unchanged]",
     "halt the core and write a program (ELF, Intel HEX, or raw binary at --address ADDR) "
     "into target RAM",
     1, 1, "--address --verify --skip-unchanged", false, run_load},
    {"flash", "flash FILE [--verify] [--skip-unchanged] [--reset-run] [--chip-erase]",
     "program a program into the chip's flash (parts outside flash as load writes them); "
     "the core is left halted, or reset and running with --reset-run",
     1, 1, "--address --verify --skip-unchanged --reset-run --chip-erase", true, run_flash},
    {"erase", "erase [--chip | ADDR LEN]",
     "erase the whole chip, or the flash pages of ADDR..ADDR+LEN; the core stays halted", 0, 2,
     "--chip", true, run_erase},
    {"attach", "attach [--time-limit S] [RTT OPTIONS]",
     "print the output of the program already running (RTT, semihosting)", 0, 0,
     "--address --time-limit --elf --search --channel --id", false, run_attach},
    {"rtt", "rtt [--channel N] [RTT OPTIONS]",
     "print RTT up-channel N (default 0), send standard input to down-channel 0", 0, 0,
     "--address --time-limit --elf --search --channel --id", false, run_rtt},
    {"step", "step", "one instruction on a halted core", 0, 0, "", false, run_step},
    {"reset", "reset [--halt]", "reset the target, halted at its first instruction with --halt", 0,
     0, "--halt", false, run_reset},
    {"trace", "trace [--seconds S] [--freq HZ] [-o FILE]",
     "capture the trace (SWO) stream for S seconds (default 1) at HZ (default 2000000)", 0, 0,
     "--seconds --freq -o", false, run_trace},
    {"speed", "speed [KHZ]", "set the debug clock, or show the fastest the probe offers", 0, 1, "",
     false, run_speed},
};

// Matches the whole name, with no abbreviations. The pointer refers to the constant table, so
// callers may keep it; nullptr means that no such command exists.
const CommandInfo *find_command(std::string_view name)
{
    for (const CommandInfo &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

void print_usage(FILE *out)
{
    std::fprintf(out, "usage: zolvix [--server HOST:PORT] [--probe ID] [--json] [--jtag] "
                      "[--timeout MS] [--quiet] COMMAND [ARGS]\n\n");
    for (const CommandInfo &c : kCommands)
        std::fprintf(out, "  %-42s %s\n", c.synopsis, c.summary);
    // The four arguments at the end fill the placeholders in the order of the text: environment
    // variable, default host, default port, then the default timeout much further down. A
    // placeholder added in between needs its argument at the matching place.
    std::fprintf(out,
                 "\n"
                 "  --server HOST:PORT  the server (default $%s, else %s:%u)\n"
                 "  --probe ID          probe id (hexadecimal), serial text or position;\n"
                 "                      needed when several probes are attached\n"
                 "  --json              one JSON document (list, info, regs, flash, erase)\n"
                 "  --jtag              connect to the target over JTAG instead of SWD\n"
                 "  --timeout MS        bound of every wait for the server (default %d)\n"
                 "  --quiet             no warning when other clients hold the probe\n"
                 "  --help, --version\n\n"
                 "RTT options: --address ADDR (control block; for load and run FILE the\n"
                 "load address of a raw binary), --elf FILE (its symbol zolvix_rtt),\n"
                 "--search START:LEN (default 0x20000000:64K), --channel N, --id TEXT\n"
                 "(default \"ZOLVIX RTT\"). --time-limit S ends run, attach and rtt after S\n"
                 "seconds with status 124; Ctrl-C detaches (status 130), the core runs on.\n"
                 "run FILE and attach exit with the program's semihosting exit status.\n\n"
                 "Addresses and lengths: decimal or 0x-hex, sizes with K or M.\n"
                 "Exit status: 0 success, 1 the target or probe refused, 2 usage error,\n"
                 "3 the server cannot be reached.\n",
                 kServerEnvironment, kDefaultHost, kDefaultPort, kDefaultTimeoutMs);
}

void print_command_usage(const CommandInfo &c, FILE *out)
{
    std::fprintf(out, "usage: zolvix [GLOBAL OPTIONS] %s\n  %s\n", c.synopsis, c.summary);
}

// Compares whole words of the blank-separated list, not substrings. For flash, whose list ends in
// --chip-erase, the option --chip is therefore refused, since neither that word nor another in the
// list equals it.
bool accepts(const CommandInfo &c, std::string_view option)
{
    std::string_view list = c.options;
    while (!list.empty()) {
        const size_t sp = list.find(' ');
        if (list.substr(0, sp) == option)
            return true;
        // Without a further blank the word just compared was the last one, so the rest becomes
        // empty and the loop ends. An empty list skips the loop and accepts nothing.
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
    }
    return false;
}

// Walks the words once from left to right. Global options may stand anywhere, but a command option
// is checked against the command found so far, so it must come after the command: "read 0 16 -o f"
// works, "-o f read 0 16" is a usage error.
Options parse_arguments(int argc, char **argv)
{
    Options o;
    std::vector<std::string_view> words(argv + 1, argv + argc);
    // "--name=value" and "--name value" both work for options with a value.
    const auto value_of = [&](size_t &i, std::string_view name) -> std::string {
        // i is taken by reference: in the form with a separate value it moves on to that value, so
        // the main loop does not look at the word again. The next word is taken whatever it looks
        // like, even when it begins with a dash.
        const std::string_view w = words[i];
        if (w.size() > name.size() && w[name.size()] == '=')
            return std::string(w.substr(name.size() + 1));
        if (i + 1 >= words.size())
            usage_error(std::string(name) + " needs a value");
        return std::string(words[++i]);
    };
    const auto is = [](std::string_view w, std::string_view name) {
        // The character after the name must be '=', so a longer option that starts with the same
        // letters does not match: "--id=x" is --id, "--idx" is not.
        return w == name || (w.size() > name.size() && w.substr(0, name.size()) == name &&
                             w[name.size()] == '=');
    };
    const CommandInfo *command = nullptr;
    const auto command_option = [&](std::string_view name) {
        // With no command seen yet the option has nothing to apply to, and the message then leaves
        // out the command name.
        if (!command || !accepts(*command, name))
            usage_error("option " + std::string(name) + " does not apply" +
                        (command ? " to " + std::string(command->name) : std::string()));
    };
    for (size_t i = 0; i < words.size(); i++) {
        const std::string_view w = words[i];
        if (w == "--help" || w == "-h") {
            o.help = true;
        } else if (w == "--version") {
            std::printf("zolvix %s\n", ZOLVIX_CLIENT_VERSION);
            // Thrown instead of returned, so that parsing stops at this word and the words after
            // it are not checked. main sees kExitOk with an empty message and ends quietly.
            throw Failure{kExitOk, ""};
        } else if (is(w, "--server")) {
            const std::string v = value_of(i, "--server");
            std::string why;
            auto a = parse_server_address(v, why);
            if (!a)
                usage_error("--server " + why);
            o.server = *a;
        } else if (is(w, "--probe")) {
            o.probe = value_of(i, "--probe");
        } else if (w == "--json") {
            o.json = true;
        } else if (w == "--jtag") {
            o.jtag = true;
        } else if (w == "--quiet" || w == "-q") {
            o.quiet = true;
        } else if (is(w, "--timeout")) {
            const std::string v = value_of(i, "--timeout");
            // The limit of 3600000 milliseconds is one hour and keeps the conversion to int below
            // within range. Zero is refused separately.
            auto ms = cli::parse_number(v, false, 3600000);
            if (!ms || *ms == 0)
                usage_error("--timeout " + v + ": expected milliseconds");
            o.timeout_ms = static_cast<int>(*ms);
        } else if (w == "-o" || is(w, "--output")) {
            // The table lists only the short name, so --output is checked under -o as well. The
            // value is then fetched under the spelling used, because value_of looks for '=' right
            // behind that name.
            command_option("-o");
            o.output = value_of(i, w == "-o" ? "-o" : "--output");
        } else if (w == "--verify") {
            command_option("--verify");
            o.verify = true;
        } else if (w == "--halt") {
            command_option("--halt");
            o.halt = true;
        } else if (w == "--no-refresh") {
            command_option("--no-refresh");
            o.no_refresh = true;
        } else if (is(w, "--seconds")) {
            command_option("--seconds");
            o.seconds = value_of(i, "--seconds");
        } else if (is(w, "--freq")) {
            command_option("--freq");
            o.freq = value_of(i, "--freq");
        } else if (is(w, "--address")) {
            command_option("--address");
            o.address = value_of(i, "--address");
        } else if (w == "--skip-unchanged") {
            command_option("--skip-unchanged");
            o.skip_unchanged = true;
        } else if (is(w, "--time-limit")) {
            command_option("--time-limit");
            o.time_limit = value_of(i, "--time-limit");
        } else if (is(w, "--elf")) {
            command_option("--elf");
            o.elf = value_of(i, "--elf");
        } else if (is(w, "--search")) {
            command_option("--search");
            o.search = value_of(i, "--search");
        } else if (is(w, "--channel")) {
            command_option("--channel");
            o.channel = value_of(i, "--channel");
        } else if (w == "--reset-run") {
            command_option("--reset-run");
            o.reset_run = true;
        } else if (w == "--chip-erase") {
            command_option("--chip-erase");
            o.chip_erase = true;
        } else if (w == "--chip") {
            command_option("--chip");
            o.chip = true;
        } else if (is(w, "--id")) {
            command_option("--id");
            o.id = value_of(i, "--id");
        } else if (w.size() > 1 && w[0] == '-' && !(w.size() > 1 && w[1] >= '0' && w[1] <= '9')) {
            // A lone dash and words like "-5", with a digit after the dash, do not end here: they
            // fall through and count as the command or as an argument.
            usage_error("unknown option " + std::string(w));
        } else if (!command) {
            // The first word that is not an option names the command; once it is set, later words
            // of this kind become its arguments.
            command = find_command(w);
            if (!command)
                usage_error("unknown command '" + std::string(w) + "'");
            o.command = command->name;
        } else {
            o.args.emplace_back(w);
        }
    }
    return o;
}

// ---------------------------------------------------------------------------
// The probe

Address server_of(const Options &o)
{
    // The command line wins over the environment, which is then not even read, so a malformed
    // variable does no harm when --server is given.
    if (o.server)
        return *o.server;
    std::string why;
    auto a = server_from_environment(why);
    if (!a)
        usage_error(why);
    return *a;
}

// Plain connection for list and refresh, which ask the server itself and open no probe. Commands
// that work on a target build a Target instead.
Connection connect_to(const Options &o)
{
    Connection c;
    if (!c.connect(server_of(o), o.timeout_ms))
        fail(c);
    // The timeout passed to connect covers the connecting; this sets the same bound for the
    // requests that follow.
    c.set_timeout(o.timeout_ms);
    c.register_client("zolvix");
    return c;
}

using target::describe_probe;

// Connection, probe and its use, for the commands that work on a target.
// The probe is chosen, opened and given back as every program of the
// project does it (the target library): a probe found in debug mode is left
// in it, one this command brought into debug mode is taken out again.
struct Target {
    // When the link cannot be opened the constructor throws, so a Target that exists has an open
    // probe and a usable cookie. Handlers parse their arguments and read their input files first,
    // so that usage errors appear before the probe is touched.
    explicit Target(const Options &o) : conn(link.connection())
    {
        target::LinkSettings settings;
        settings.server = server_of(o);
        settings.probe = o.probe;
        settings.jtag = o.jtag;
        settings.client_name = "zolvix";
        settings.timeout_ms = o.timeout_ms;
        target::Refusal why;
        // The reason comes back in why and not through the connection, so the status is worked out
        // from it directly instead of through fail.
        if (!link.open(settings, why))
            throw Failure{target::exit_status_of(why.error), why.message};
        probe = link.probe();
    }
    uint32_t cookie() const { return link.cookie(); }
    uint8_t mode_found() const { return link.mode_found(); }
    // Gives the probe back; failures count.
    void done()
    {
        // The handlers call done before they print their result, so a probe that cannot be given
        // back ends the command with an error instead of after a line that reports success.
        if (!link.release_probe())
            fail(conn);
    }

    // The core, through the Cortex-M layer that zolvix-gdbserver uses too.
    target::CortexMTarget &core()
    {
        // Built at the first use and kept for later calls, so commands that only use the
        // connection do without it. The callback is empty and drops the text it is handed.
        if (!core_)
            core_ =
                std::make_unique<target::CortexMTarget>(link, clock_, [](const std::string &) {});
        return *core_;
    }
    // Ends the command when a step of the Cortex-M layer failed.
    void need_core(const target::Result &r)
    {
        // A lost link gives status 3, the same as an unreachable server; other failed steps count
        // as a refusal by the target, status 1.
        if (!r.ok)
            throw Failure{r.link_lost ? kExitUnreachable : kExitRefused, r.message};
    }

    // The chip as the flash layer knows it; none when no family does.
    std::optional<target::flash::Chip> chip()
    {
        // The two failures are kept apart: an identification that goes wrong ends the command,
        // while one that works but finds no known family returns an empty optional for the caller
        // to report.
        target::flash::Chip c;
        bool found = false;
        need_core(target::flash::identify(core(), c, found));
        return found ? std::optional(c) : std::nullopt;
    }
    target::Clock &clock() { return clock_; }

    // Before an action that changes what the core does: one line on
    // standard error when other clients hold the probe (a debugger stopped
    // at a breakpoint would see its core move), unless --quiet.
    void warn_if_shared(const Options &o, const char *action)
    {
        if (o.quiet)
            return;
        // The count includes this command, which already holds the probe. With 3 clients the line
        // says "2 other clients hold probe", with 2 it says "1 other client holds probe", and with
        // 1 nothing is printed. The handlers ask before they act, so a failing query ends the
        // command with the target still as it was.
        const uint32_t clients = need(conn, conn.client_count(probe.info.probe_id));
        if (clients <= 1)  // this command's own association
            return;
        const uint32_t others = clients - 1;
        std::fprintf(stderr, "zolvix: warning: %u other client%s hold%s probe %s; %s\n", others,
                     others == 1 ? "" : "s", others == 1 ? "s" : "", describe_probe(probe).c_str(),
                     action);
    }

    // Must stay declared before conn: members are set up in the order of declaration, and conn is
    // a reference taken from link.
    target::ClientLink link;
    Connection &conn;
    ProbeEntry probe;

 private:
    // Declared before core_, which is given a reference to it: members are destroyed in reverse
    // order, so the Cortex-M layer goes first, then the clock, and the link last.
    target::SteadyClock clock_;
    std::unique_ptr<target::CortexMTarget> core_;
};

// ---------------------------------------------------------------------------
// Output helpers

// A progress bar on standard error for long transfers, when it is a terminal.
class ProgressBar {
 public:
    // Stays off for transfers under 64 KiB and when standard error is not a terminal, so that logs
    // receive no control characters.
    ProgressBar(const char *label, uint64_t total)
        : label_(label), on_(total >= 64 * 1024 && net::stderr_is_terminal()),
          start_(std::chrono::steady_clock::now())
    {}
    ~ProgressBar()
    {
        // Ends the bar's line, so that the next message starts on a fresh one. The handlers keep
        // the bar in an inner block for this: it is gone before they print, also when an exception
        // leaves the block.
        if (on_ && drawn_)
            std::fputc('\n', stderr);
    }
    Progress callback()
    {
        // An empty callback stands for no progress reports. Otherwise the callback holds a plain
        // pointer to this bar, so the bar must outlive the transfer that calls it and must not be
        // moved.
        if (!on_)
            return {};
        return [this](uint64_t done, uint64_t total) { draw(done, total); };
    }

 private:
    void draw(uint64_t done, uint64_t total)
    {
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most every 100 ms, with two exceptions: the first call draws at once, and a
        // call with done equal to total gets through, so the finished state is shown.
        if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        drawn_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // The carriage return goes back to the start of the line, and the escape sequence at the
        // end clears what a longer previous text left behind.
        std::fprintf(stderr, "\r%s %s\033[K", label_,
                     cli::progress_line(done, total, seconds).c_str());
        std::fflush(stderr);
    }

    const char *label_;
    bool on_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Also used for the page address that run_flash takes from the environment, so a bad value there
// ends as the same usage error.
uint32_t address_arg(const std::string &text)
{
    auto v = cli::parse_number(text, true);
    if (!v)
        usage_error("address '" + text + "': expected a number (decimal or 0x-hex)");
    return static_cast<uint32_t>(*v);
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::string error;
    std::optional<std::vector<uint8_t>> data = read_whole(path, error);
    if (!data)
        usage_error(error);
    return std::move(*data);
}

// An output file that appears whole or not at all: the bytes go to a
// temporary file beside it, which replaces the file once complete (commit)
// and is removed otherwise. Made before the work starts, so that an
// unwritable place is reported before anything is read; a file already
// there keeps its content until the new one is complete. A symbolic link is
// followed (the file it names is replaced, the link stays); something that
// is not a regular file (a terminal, a pipe, /dev/stdout) is written as it
// is.
class OutputFile {
 public:
    // Decides where the bytes go. An existing file that is not regular is opened directly and
    // temp_ stays empty; otherwise a temporary file is created and path_ names the file to
    // replace. An empty temp_ is the mark by which commit and the destructor tell the two cases
    // apart.
    explicit OutputFile(const std::string &path) : path_(path)
    {
        std::error_code ec;
        // status follows symbolic links, so a link to a terminal or a pipe is also treated as
        // such. A path that does not exist yet goes on to the temporary file.
        const auto status = std::filesystem::status(path, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            file_ = std::fopen(path.c_str(), "wb");
            if (!file_)
                usage_error("cannot write " + path + ": " + std::strerror(errno));
            return;
        }
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
            // The temporary file has to lie beside the real file and not beside the link, so path_
            // is changed before the directory is taken from it.
            const auto resolved = std::filesystem::canonical(path, ec);
            if (!ec)
                path_ = resolved.string();
        }
        const std::filesystem::path target(path_);
        // A bare name has an empty parent, which becomes the current directory. For "out.bin" and
        // process 4711 the first temporary name is then "./.out.bin.part4711-0".
        const std::filesystem::path dir =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        const std::string base = target.filename().string();
        if (base.empty() || base == "." || base == "..")
            usage_error("cannot write " + path + ": not a file name");
        int fd = -1;
        int error = 0;
        for (unsigned attempt = 0; attempt < 100 && fd < 0; attempt++) {
            temp_ = (dir / ("." + base + ".part" + std::to_string(net::process_id()) + "-" +
                            std::to_string(attempt)))
                        .string();
            // O_EXCL makes the call fail when the name exists, so a leftover or a file of another
            // process is not overwritten. EEXIST moves on to the next number, up to 100 names;
            // another error, such as a missing directory, ends the loop at once because a new name
            // would not help.
            fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinary, 0666);
            error = errno;
            if (fd < 0 && error != EEXIST)
                break;
        }
        if (fd < 0)
            usage_error("cannot write " + path + ": " + std::strerror(error));
        file_ = fdopen(fd, "wb");
        if (!file_) {
            // No stream owns the descriptor yet, so it is closed by hand. The temporary file is
            // removed here too, because the destructor does not run for an object whose
            // constructor throws.
            net::close_file(fd);
            std::remove(temp_.c_str());
            usage_error("cannot write " + path + ": " + std::strerror(errno));
        }
    }
    ~OutputFile()
    {
        // file_ is still set only when commit did not get as far as closing it, for instance when
        // the read from the target failed and the exception passes through here.
        if (file_)
            std::fclose(file_);
        // Removes the temporary file unless it took the place of the real one. In the direct case
        // temp_ is empty, so the device or pipe itself is left alone.
        if (!committed_ && !temp_.empty())
            std::remove(temp_.c_str());
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Writes the whole content and puts it in place.
    void commit(std::span<const uint8_t> data)
    {
        const bool written = std::fwrite(data.data(), 1, data.size(), file_) == data.size();
        const bool flushed = std::fflush(file_) == 0;
        const int error = errno;
        const bool closed = std::fclose(file_) == 0;
        // Cleared before an error can be thrown, so that the destructor does not close the stream
        // a second time.
        file_ = nullptr;
        if (temp_.empty()) {  // written in place
            if (!written || !flushed || !closed)
                usage_error("cannot write " + path_ + ": " + std::strerror(error));
            committed_ = true;
            return;
        }
        if (!written || !flushed || !closed)
            usage_error("cannot write " + path_ + ": " + std::strerror(error) +
                        " (nothing written; an existing file is unchanged)");
        std::error_code ec;
        // Both names lie in the same directory, so the rename need not cross file systems and
        // replaces an existing file in one step. It comes after the close, because some platforms
        // refuse to rename an open file.
        std::filesystem::rename(temp_, path_, ec);
        if (ec)
            usage_error("cannot write " + path_ + ": " + ec.message());
        committed_ = true;
    }

 private:
#ifdef O_BINARY
    static constexpr int kBinary = O_BINARY;
#else
    static constexpr int kBinary = 0;
#endif
    std::string path_;
    std::string temp_;
    FILE *file_ = nullptr;
    bool committed_ = false;
};

// ---------------------------------------------------------------------------
// Commands

void run_list(const Options &o)
{
    Connection c = connect_to(o);
    // The server only looks at the bus when asked: probes plugged in or
    // pulled out since show after a refresh. A refresh closes and reopens
    // the probes in use (their clients keep them); --no-refresh lists what
    // the server already knows, e.g. for a shell completion.
    if (!o.no_refresh)
        need(c, c.refresh());
    const std::vector<ProbeEntry> probes = need(c, c.list());
    if (o.json) {
        std::string out = "{\"probes\":[";
        for (size_t i = 0; i < probes.size(); i++) {
            const ProbeEntry &e = probes[i];
            // The comma goes before each entry but the first. The explicit std::string is needed,
            // since adding two plain literals would not compile.
            out += (i ? "," : "") + std::string("{\"position\":") + std::to_string(e.position) +
                   ",\"id\":" + cli::json_string(hex_id(e.info.probe_id)) +
                   ",\"serial\":" + cli::json_string(e.info.serial) +
                   ",\"vendor_id\":" + cli::json_string(hex16(e.info.vendor_id)) +
                   ",\"product_id\":" + cli::json_string(hex16(e.info.product_id)) +
                   ",\"clients\":" + std::to_string(e.clients) + "}";
        }
        std::printf("%s]}\n", out.c_str());
        return;
    }
    if (probes.empty()) {
        std::printf("no probe attached\n");
        return;
    }
    std::printf("%-4s %-9s %-32s %-10s %s\n", "POS", "ID", "SERIAL", "VID:PID", "CLIENTS");
    for (const ProbeEntry &e : probes)
        std::printf("%-4d %-9s %-32s %s:%s  %u\n", e.position, hex_id(e.info.probe_id).c_str(),
                    e.info.serial.c_str(), hex16(e.info.vendor_id).c_str(),
                    hex16(e.info.product_id).c_str(), e.clients);
}

void run_refresh(const Options &o)
{
    Connection c = connect_to(o);
    need(c, c.refresh());
    // Asked after the refresh, so the number reflects what the server has just found.
    const uint32_t count = need(c, c.probe_count());
    std::printf("%u probe%s attached\n", count, count == 1 ? "" : "s");
}

// Collects everything first, gives the probe back and only then prints, so a query that fails
// halfway leaves no partial report on standard output.
void run_info(const Options &o)
{
    Target t(o);
    Connection &c = t.conn;
    const ProbeVersion v = need(c, c.probe_version(t.cookie()));
    const double volts = need(c, c.target_voltage(t.cookie()));
    const TargetState state = need(c, c.target_state(t.cookie()));
    const uint32_t core_id = need(c, c.idcode(t.cookie()));
    // The mode in which the link found the probe, before this command brought it into debug mode,
    // and not the one it is in now.
    const char *mode = probe_mode_name(t.mode_found());
    std::optional<target::flash::Chip> chip = t.chip();
    t.done();

    char voltage[32];
    // Formatted once so that both forms show the same digits. In the JSON it is put in without
    // quotes, as a number.
    std::snprintf(voltage, sizeof voltage, "%.2f", volts);
    if (o.json) {
        std::printf("{\"position\":%d,\"id\":%s,\"serial\":%s,\"vendor_id\":%s,\"product_id\":%s,"
                    "\"firmware\":{\"name\":%s,\"zolvix\":%u,\"jtag\":%u,\"vesk\":%u},"
                    "\"voltage\":%s,\"mode\":%s,\"target_state\":%s,\"core_id\":%s,\"chip\":%s}\n",
                    t.probe.position, cli::json_string(hex_id(t.probe.info.probe_id)).c_str(),
                    cli::json_string(t.probe.info.serial).c_str(),
                    cli::json_string(hex16(t.probe.info.vendor_id)).c_str(),
                    cli::json_string(hex16(t.probe.info.product_id)).c_str(),
                    cli::json_string(v.name).c_str(), v.zolvix, v.jtag, v.vesk, voltage,
                    cli::json_string(mode).c_str(),
                    cli::json_string(target_state_name(state)).c_str(),
                    cli::json_string(hex32(core_id)).c_str(), chip_json(chip).c_str());
        return;
    }
    std::printf("probe         %s (%s:%s)\n", describe_probe(t.probe).c_str(),
                hex16(t.probe.info.vendor_id).c_str(), hex16(t.probe.info.product_id).c_str());
    std::printf("firmware      V%u J%u S%u\n", v.zolvix, v.jtag, v.vesk);
    std::printf("voltage       %s V\n", voltage);
    std::printf("mode          %s\n", mode);
    std::printf("target state  %s\n", target_state_name(state));
    std::printf("core id       %s\n", hex32(core_id).c_str());
    std::fputs(chip_lines(chip).c_str(), stdout);
}

void run_read(const Options &o)
{
    const uint32_t address = address_arg(o.args[0]);
    auto length = cli::parse_number(o.args[1], true);
    if (!length)
        usage_error("length '" + o.args[1] + "': expected a number (decimal or 0x-hex, K or M)");
    // Added in 64 bits, so the sum does not wrap at 4 GiB. 0xFFFFFFF0 with length 16 ends exactly
    // at the limit and passes; length 17 is refused.
    if (uint64_t{address} + *length > (uint64_t{1} << 32))
        usage_error("read " + o.args[0] + " " + o.args[1] + ": beyond the 4 GiB address space");
    // Made before the Target, so a place that cannot be written is reported without opening the
    // probe. If the read fails later, the destructor removes the temporary file.
    std::optional<OutputFile> output;
    if (o.output)
        output.emplace(*o.output);
    Target t(o);
    std::vector<uint8_t> data;
    {
        ProgressBar bar("read", *length);
        auto got = t.conn.read_memory(t.cookie(), address, *length, bar.callback());
        // Only an error from the target itself gets the text with length and address. A lost
        // server or another failure goes on to need, which keeps the status that belongs to that
        // error.
        if (!got && t.conn.error() == Error::target)
            refused("read of " + std::to_string(*length) + " bytes at " + hex32(address) +
                    " failed: " + t.conn.error_text());
        data = need(t.conn, std::move(got));
    }
    t.done();
    if (output)
        output->commit(data);
    else
        std::fputs(cli::hex_dump(address, data).c_str(), stdout);
}

void run_write(const Options &o)
{
    const uint32_t address = address_arg(o.args[0]);
    // Read completely before the probe is opened, so a missing file leaves the target alone. Its
    // size also supplies the length for the range check.
    const std::vector<uint8_t> data = read_file(o.args[1]);
    if (uint64_t{address} + data.size() > (uint64_t{1} << 32))
        usage_error("write " + o.args[1] + " at " + o.args[0] + ": beyond the 4 GiB address space");
    Target t(o);
    const std::string what =
        "write of " + std::to_string(data.size()) + " bytes at " + hex32(address) + " failed: ";
    {
        ProgressBar bar("write", data.size());
        if (!t.conn.write_memory(t.cookie(), address, data, bar.callback())) {
            if (t.conn.error() == Error::target)
                refused(what + t.conn.error_text());
            fail(t.conn);
        }
    }
    // The status of the last transfer, as the probe keeps it: a fault the
    // write's own reply did not carry shows here.
    if (!t.conn.rw_status(t.cookie())) {
        if (t.conn.error() == Error::target)
            refused(what + "the probe's read/write status reports a fault (" + t.conn.error_text() +
                    ")");
        fail(t.conn);
    }
    if (o.verify) {
        std::vector<uint8_t> back;
        {
            ProgressBar bar("verify", data.size());
            back =
                need(t.conn, t.conn.read_memory(t.cookie(), address, data.size(), bar.callback()));
        }
        // The comparison takes its length from data, and back was requested with the same size.
        // Reaching the end means that all bytes agree; otherwise the pair gives the first
        // differing byte on each side.
        const auto diff = std::mismatch(data.begin(), data.end(), back.begin());
        if (diff.first != data.end()) {
            // Offset into the data, which added to the start address gives the target address: a
            // difference in byte 4 of a write at 0x20000000 is reported at 0x20000004.
            const auto at = static_cast<uint32_t>(diff.first - data.begin());
            char text[128];
            std::snprintf(text, sizeof text,
                          "verify of %s at %s: first difference at 0x%08x (wrote %02x, read %02x)",
                          o.args[1].c_str(), o.args[0].c_str(), address + at, *diff.first,
                          *diff.second);
            refused(text);
        }
    }
    t.done();
    std::fprintf(stderr, "wrote %llu bytes at 0x%08x%s\n",
                 static_cast<unsigned long long>(data.size()), address,
                 o.verify ? ", verified" : "");
}

void run_regs(const Options &o)
{
    Target t(o);
    // Registers of a core that runs are samples taken one by one while it
    // moves on: they say so.
    const TargetState state = need(t.conn, t.conn.target_status(t.cookie()));
    // Anything other than halted counts as running, so an unclear state leads to the warning
    // rather than to values that look consistent.
    const bool running = state != TargetState::halted;
    std::vector<uint32_t> values;
    for (unsigned n = 0; n < cli::kShownRegisters; n++)
        values.push_back(need(t.conn, t.conn.read_reg(t.cookie(), n)));
    t.done();
    if (o.json) {
        std::string out = "{\"target_state\":" + cli::json_string(target_state_name(state)) +
                          ",\"sampled_while_running\":" + (running ? "true" : "false") +
                          ",\"registers\":{";
        for (unsigned n = 0; n < values.size(); n++)
            out += (n ? "," : "") + cli::json_string(cli::register_name(n)) + ":" +
                   std::to_string(values[n]);
        // The register values in the JSON form are plain decimal numbers, since JSON has no
        // hexadecimal ones; the text form shows them as 0x-hex.
        std::printf("%s}}\n", out.c_str());
        return;
    }
    if (running)
        std::printf("(core %s: values sampled while it runs, each read at its own moment)\n",
                    target_state_name(state));
    for (unsigned n = 0; n < values.size(); n++)
        std::printf("%-5s %s\n", cli::register_name(n).c_str(), hex32(values[n]).c_str());
}

void run_reg(const Options &o)
{
    // Register and value are both checked before the probe is opened, so a typing error does not
    // disturb the target.
    auto number = cli::register_number(o.args[0]);
    if (!number)
        usage_error("register '" + o.args[0] +
                    "': expected a number or r0..r15, sp, lr, pc, "
                    "xpsr, msp, psp");
    std::optional<uint32_t> value;
    if (o.args.size() > 1) {
        value = cli::parse_number(o.args[1]);
        if (!value)
            usage_error("value '" + o.args[1] + "': expected a 32-bit number");
    }
    Target t(o);
    if (value)
        need(t.conn, t.conn.write_reg(t.cookie(), *number, *value));
    // Read in both cases. After a write the printed value is thus what the core reports and not
    // simply the number that was asked for.
    const uint32_t now = need(t.conn, t.conn.read_reg(t.cookie(), *number));
    t.done();
    std::printf("%s %s\n", cli::register_name(*number).c_str(), hex32(now).c_str());
}

void run_halt(const Options &o)
{
    Target t(o);
    t.warn_if_shared(o, "halting its core");
    t.need_core(t.core().halt());
    // Register 15 is the program counter. It is read after the halt has succeeded, so it shows
    // where the core stopped.
    const uint32_t pc = need(t.conn, t.conn.read_reg(t.cookie(), 15));
    t.done();
    std::printf("halted at %s\n", hex32(pc).c_str());
}

// ---------------------------------------------------------------------------
// Loading and watching programs (run_commands.h)

RunArguments run_arguments(const Options &o, bool address_is_rtt)
{
    // Turns the text options into checked values for load, run, attach and rtt. With
    // address_is_rtt the address names the RTT control block; without it the address is skipped
    // here, because image_arg takes it as the load address.
    RunArguments a;
    a.verify = o.verify;
    a.skip_unchanged = o.skip_unchanged;
    if (o.time_limit) {
        char *end = nullptr;
        const double seconds = std::strtod(o.time_limit->c_str(), &end);
        // Refuses empty text, trailing characters, zero and negative values. Writing !(seconds >
        // 0) instead of seconds <= 0 also catches NaN, which strtod accepts as input, and the
        // upper bound catches infinity.
        if (end == o.time_limit->c_str() || *end != '\0' || !(seconds > 0) || seconds > 1e6)
            usage_error("--time-limit " + *o.time_limit +
                        ": expected a positive number of seconds");
        // Fractions are allowed: 1.5 becomes 1500 milliseconds.
        a.time_limit_ms = static_cast<uint64_t>(seconds * 1000);
    }
    if (o.address && address_is_rtt)
        a.rtt_address = address_arg(*o.address);
    a.rtt_elf = o.elf;
    if (o.search) {
        // Without a colon, find returns npos and substr then yields the whole text as the start,
        // while the length takes its default. With one, "0x20000000:64K" is split into the start
        // and a length with a suffix.
        const size_t colon = o.search->find(':');
        auto start = cli::parse_number(o.search->substr(0, colon), true);
        auto length = colon == std::string::npos
                          ? std::optional<uint64_t>(kDefaultSearchLength)
                          : cli::parse_number(o.search->substr(colon + 1), true);
        if (!start || !length || *length == 0 || *start + *length > (uint64_t{1} << 32))
            usage_error("--search " + *o.search + ": expected START[:LENGTH]");
        a.search = {static_cast<uint32_t>(*start), static_cast<uint32_t>(*length)};
    }
    if (o.channel) {
        // The limit passed is the highest valid index, one less than the number of buffers, which
        // is also the range named in the error.
        auto v = cli::parse_number(*o.channel, false, kRttMaxBuffers - 1);
        if (!v)
            usage_error("--channel " + *o.channel + ": expected 0 to " +
                        std::to_string(kRttMaxBuffers - 1));
        a.channel = static_cast<unsigned>(*v);
    }
    if (o.id) {
        // Called only as a check; its result is dropped and the text itself is handed on.
        if (!make_rtt_id(*o.id))
            usage_error("--id " + *o.id + ": expected 1 to 15 characters");
        a.id = *o.id;
    }
    return a;
}

Image image_arg(const Options &o)
{
    std::optional<uint32_t> address;
    // Left empty when --address is missing, so that the reader can tell "no address given" from
    // address 0.
    if (o.address)
        address = address_arg(*o.address);
    std::string error;
    auto image = read_image_file(o.args[0], address, error);
    if (!image)
        usage_error(error);
    return std::move(*image);
}

// Gives the probe back and ends with the command's outcome.
void finish(Target &t, const CommandEnd &end)
{
    if (end.failed)
        throw Failure{end.status, end.message};
    t.done();
    if (!end.message.empty())
        std::fprintf(stderr, "zolvix: %s\n", end.message.c_str());
    if (end.status != kExitOk) {
        std::fflush(stdout);
        // The note is already printed, so the message is empty. This is how the exit status of a
        // program on the target, or that of a time limit, becomes the status of this command.
        throw Failure{end.status, ""};
    }
}

void run_load(const Options &o)
{
    // Options and image are settled before the Target is built, so mistakes in them end the
    // command while the core is still untouched.
    const RunArguments args = run_arguments(o, false);
    const Image image = image_arg(o);
    Target t(o);
    t.warn_if_shared(o, "halting its core to load a program");
    ConnectionAccess access(t.conn, t.cookie());
    CommandEnd end;
    {
        ProgressBar bar("load", image.size());
        end = command_load(access, image, args, bar.callback());
    }
    finish(t, end);
}

// A progress bar for each stage of a flash command.
target::flash::StageProgress stage_bars()
{
    return [](const char *stage, uint64_t total) -> std::function<void(uint64_t, uint64_t)> {
        // The bar has to live as long as the returned function, since its callback points into it.
        // The lambda therefore shares ownership; when the last copy is dropped the bar ends its
        // line, before the next stage starts its own if the caller lets go of it by then.
        auto bar = std::make_shared<ProgressBar>(stage, total);
        auto draw = bar->callback();
        if (!draw)
            return {};
        // bar is captured only to keep it alive; draw does the work.
        return [bar, draw](uint64_t done, uint64_t all) { draw(done, all); };
    };
}

// Gives the probe back and ends with a flash command's outcome.
void finish_flash(Target &t, const Options &o, const FlashOutcome &outcome)
{
    if (outcome.end.failed)
        throw Failure{outcome.end.status, outcome.end.message};
    t.done();
    // The JSON document goes to standard output and the text to standard error, and neither
    // appears when the command failed, since the throw above comes first.
    if (o.json)
        std::printf("%s\n", outcome.json.c_str());
    else
        std::fprintf(stderr, "zolvix: %s\n", outcome.end.message.c_str());
}

void run_flash(const Options &o)
{
    FlashArguments args;
    args.verify = o.verify;
    args.skip_unchanged = o.skip_unchanged;
    args.chip_erase = o.chip_erase;
    args.reset_run = o.reset_run;
    args.json = o.json;
    // Taken from the environment and not from an option, so it is set only when the variable
    // exists. It goes through the same address parsing as the arguments.
    if (const char *page = std::getenv(kFlashSkipPageEnvironment))
        args.skip_page = address_arg(page);
    // Only the presence of the variable counts: set to any value, even an empty one, it turns the
    // loader off.
    args.use_loader = std::getenv(kFlashNoLoaderEnvironment) == nullptr;
    const Image image = image_arg(o);
    Target t(o);
    t.warn_if_shared(o, "halting its core to program its flash");
    ConnectionAccess access(t.conn, t.cookie());
    finish_flash(t, o, command_flash(t.core(), t.clock(), access, image, args, stage_bars()));
}

void run_erase(const Options &o)
{
    EraseArguments args;
    args.chip = o.chip;
    args.json = o.json;
    // Exactly one of the two forms must be used. Both flags are equal when --chip comes without
    // arguments or arguments come without --chip; --chip together with an address, or neither of
    // them, makes them differ.
    if (o.chip != o.args.empty())
        usage_error("erase: either --chip or ADDR LEN");
    if (!o.chip) {
        if (o.args.size() != 2)
            usage_error("erase: ADDR LEN, both");
        args.address = address_arg(o.args[0]);
        // Zero is refused since it would name no pages. The sum is formed in 64 bits, so a range
        // that runs past the end of the address space is noticed instead of wrapping round to low
        // addresses.
        const auto length = cli::parse_number(o.args[1], true);
        if (!length || *length == 0 || uint64_t{args.address} + *length > (uint64_t{1} << 32))
            usage_error("erase: length '" + o.args[1] +
                        "': expected a number of bytes within "
                        "the 4 GiB address space");
        args.length = static_cast<uint32_t>(*length);
    }
    Target t(o);
    t.warn_if_shared(o, "halting its core to erase its flash");
    finish_flash(t, o, command_erase(t.core(), t.clock(), args, stage_bars()));
}

void run_attach(const Options &o)
{
    // Here --address means the control block, as no file is loaded.
    const RunArguments args = run_arguments(o, true);
    Target t(o);
    ConnectionAccess access(t.conn, t.cookie());
    // Shares command_run with run FILE: the null image means that there is nothing to load, so the
    // file name and the progress callback are empty as well.
    finish(t, command_run(access, nullptr, "", args, {}));
}

void run_rtt(const Options &o)
{
    const RunArguments args = run_arguments(o, true);
    Target t(o);
    ConnectionAccess access(t.conn, t.cookie());
    finish(t, command_rtt(access, args));
}

void run_run(const Options &o)
{
    // Two commands under one name. With a file it loads, resets and watches until the program
    // ends; without one it only lets the core continue and returns at once.
    if (!o.args.empty()) {
        const RunArguments args = run_arguments(o, false);
        const Image image = image_arg(o);
        Target t(o);
        t.warn_if_shared(o, "loading a program into it and resetting its core");
        ConnectionAccess access(t.conn, t.cookie());
        CommandEnd end;
        {
            ProgressBar bar("load", image.size());
            end = command_run(access, &image, o.args[0], args, bar.callback());
        }
        finish(t, end);
        return;
    }
    // The table accepts these options for run as a whole and cannot tell the two forms apart.
    // Without this check they would be ignored in the form without a file.
    if (o.address || o.verify || o.skip_unchanged || o.time_limit || o.elf || o.search ||
        o.channel || o.id)
        usage_error("run: these options need a FILE");
    Target t(o);
    t.warn_if_shared(o, "letting its core run");
    t.need_core(t.core().resume());
    t.done();
    std::printf("running\n");
}

void run_step(const Options &o)
{
    Target t(o);
    // Checked before the warning and the step, so a running core is refused with a hint and left
    // as it is.
    const TargetState state = need(t.conn, t.conn.target_status(t.cookie()));
    if (state != TargetState::halted)
        refused(std::string("step: the core is ") + target_state_name(state) +
                ", not halted; halt it first");
    t.warn_if_shared(o, "stepping its core");
    t.need_core(t.core().step());
    const uint32_t pc = need(t.conn, t.conn.read_reg(t.cookie(), 15));
    t.done();
    std::printf("stepped to %s\n", hex32(pc).c_str());
}

void run_reset(const Options &o)
{
    Target t(o);
    t.warn_if_shared(o, "resetting its target");
    // A system reset requested through the core (as the bridge's "monitor
    // reset" does it); with --halt the core is caught at its reset vector.
    t.need_core(t.core().reset(o.halt));
    // Asked after the reset and printed as reported, so the line shows the state the target really
    // reached, with or without --halt.
    const TargetState state = need(t.conn, t.conn.target_status(t.cookie()));
    t.done();
    std::printf("reset; target %s\n", target_state_name(state));
}

void run_trace(const Options &o)
{
    double seconds = 1;
    if (o.seconds) {
        char *end = nullptr;
        seconds = std::strtod(o.seconds->c_str(), &end);
        if (end == o.seconds->c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400)
            usage_error("--seconds " + *o.seconds + ": expected a positive number of seconds");
    }
    // Stays 0 without --freq, which leaves the choice to config_trace. The rate printed at the end
    // is the one that call returned.
    uint32_t hz = 0;
    if (o.freq) {
        auto v = cli::parse_number(*o.freq, false, 2000000);
        if (!v)
            usage_error("--freq " + *o.freq + ": expected a frequency in Hz up to 2000000");
        hz = static_cast<uint32_t>(*v);
    }
    std::optional<OutputFile> output;
    if (o.output)
        output.emplace(*o.output);
    Target t(o);
    const uint32_t used = need(t.conn, t.conn.config_trace(t.cookie(), true, hz));
    std::vector<uint8_t> captured;
    // Taken after the trace has been switched on, so the time for connecting does not shorten the
    // capture. The steady clock is not affected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    // Polls until the time is up, then drains what the probe still holds
    // (a bounded number of reads, for a target that never stops).
    for (int drains = 0;;) {
        // Noted before the read, so that at least one read starts after the deadline and picks up
        // what arrived until then.
        const bool late = std::chrono::steady_clock::now() >= deadline;
        const std::vector<uint8_t> bytes = need(t.conn, t.conn.trace_read(t.cookie()));
        captured.insert(captured.end(), bytes.begin(), bytes.end());
        // Past the deadline the first empty read ends the loop. If data keeps coming, drains
        // counts these reads and the 17th is the last; its bytes are still kept, as they were
        // added above.
        if (late && (bytes.empty() || ++drains > 16))
            break;
        // Waits only when nothing came. While data flows the next read follows at once, so that
        // the probe's buffer is emptied as fast as possible.
        if (bytes.empty())
            platform_sleep_ms(10);
    }
    need(t.conn, t.conn.config_trace(t.cookie(), false, 0));
    t.done();
    std::fprintf(stderr, "trace: %llu bytes at %u Hz\n",
                 static_cast<unsigned long long>(captured.size()), used);
    if (output)
        output->commit(captured);
    else
        std::fputs(cli::hex_dump(0, captured).c_str(), stdout);
}

void run_speed(const Options &o)
{
    // Empty means "only ask": the request then carries the largest value with the query flag set,
    // and the probe's clock is not changed.
    std::optional<uint32_t> khz;
    if (!o.args.empty()) {
        auto v = cli::parse_number(o.args[0]);
        if (!v || *v == 0)
            usage_error("speed '" + o.args[0] + "': expected kHz");
        khz = static_cast<uint32_t>(*v);
    }
    Target t(o);
    // Without a speed, ask (without setting) which speed the fastest
    // possible request would get.
    const uint32_t applied = need(t.conn, t.conn.speed(t.cookie(), khz.value_or(0x7FFFFFFF), !khz));
    t.done();
    // The probe offers fixed steps, so the applied speed may differ from the one asked for. A
    // higher one is explained in the text; a lower or equal one is simply shown.
    if (!khz)
        std::printf("fastest debug clock %u kHz\n", applied);
    else if (applied > *khz)  // below the probe's slowest clock
        std::printf("debug clock %u kHz (the probe's slowest; %u kHz asked)\n", applied, *khz);
    else
        std::printf("debug clock %u kHz\n", applied);
}

int run(int argc, char **argv)
{
    const Options o = parse_arguments(argc, argv);
    const CommandInfo *command = o.command.empty() ? nullptr : find_command(o.command);
    // Comes before the checks of --json and the argument count, so "zolvix read --help" works
    // without the two arguments that read needs.
    if (o.help) {
        if (command)
            print_command_usage(*command, stdout);
        else
            print_usage(stdout);
        return kExitOk;
    }
    // Reached with an empty command line or global options only; an unknown command has already
    // ended in parse_arguments.
    if (!command) {
        print_usage(stderr);
        return kExitUsage;
    }
    if (o.json && !command->json) {
        std::fprintf(stderr,
                     "zolvix: --json: %s has no JSON form (list, info, regs, flash and "
                     "erase have)\n",
                     command->name);
        return kExitUsage;
    }
    const int n = static_cast<int>(o.args.size());
    // The handlers rely on this check when they use args[0] and args[1] without looking at the
    // size.
    if (n < command->min_args || n > command->max_args) {
        print_command_usage(*command, stderr);
        return kExitUsage;
    }
    // A handler that returns has succeeded. Failures leave it as an exception, so there is no
    // status to pass back here.
    command->run(o);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    // Failures arrive here as exceptions instead of calls to exit, so the destructors on the way
    // have run: the temporary output file is removed and a progress bar has ended its line before
    // the message is printed.
    try {
        const int status = run(argc, argv);
        std::fflush(stdout);
        return status;
    } catch (const Failure &f) {
        // Standard output is buffered and standard error is not, so flushing first keeps earlier
        // output ahead of the message when both go to the same place.
        std::fflush(stdout);
        if (!f.message.empty())
            std::fprintf(stderr, "zolvix: %s\n", f.message.c_str());
        return f.status;
    }
}

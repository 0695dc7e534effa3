/*
 * Turns the command line and the environment into a BridgeOptions, or into an outcome that makes
 * the program stop instead. parse_options walks the arguments once from left to right, so a
 * repeated option keeps its last value, and the first problem or help request ends the walk. The
 * server named by the environment is looked up after the walk. When the outcome is not run,
 * options may be partly filled.
 */
#include "bridge_options.h"

#include <cstdlib>
#include <string_view>

namespace gdbserver {

// The defaults in this text are written by hand: the port has to be kept equal to kDefaultGdbPort.
const char *const kUsage =
    "Usage: zolvix-gdbserver [OPTION]...\n"
    "A gdb remote-protocol server for a Cortex-M target behind a probe that\n"
    "zolvix-server shares. Point gdb at it with: target extended-remote :3333\n"
    "(or target remote :3333).\n"
    "\n"
    "  --server HOST:PORT     zolvix-server to use (default: $ZOLVIX_SERVER,\n"
    "                         else 127.0.0.1:7184)\n"
    "  --probe ID             probe id (hexadecimal), serial text or position;\n"
    "                         needed when several probes are attached\n"
    "  --port PORT            TCP port gdb connects to (default 3333)\n"
    "  --jtag                 debug over JTAG instead of SWD\n"
    "  --connect-under-reset  hold the target in reset while connecting, and\n"
    "                         halt it at its reset vector\n"
    "  --network-enable       listen on every address instead of 127.0.0.1\n"
    "  --debug                log every packet\n"
    "  --help                 show this text\n"
    "  --version              show the program's version\n";

namespace {

// Accepts text only when strtoul consumes the whole of it and the result is at most max: "3333"
// passes, "33x" leaves end at the x and fails. A number too large for unsigned long comes back as
// ULONG_MAX, which the limits used here refuse. value may be overwritten even when the answer is
// false.
bool parse_number(std::string_view text, int base, unsigned long max, unsigned long &value)
{
    if (text.empty())
        return false;
    // strtoul needs a terminating zero, which a string_view does not promise.
    const std::string s(text);
    char *end = nullptr;
    value = std::strtoul(s.c_str(), &end, base);
    return *end == '\0' && s[0] != '-' && value <= max;
}

}  // namespace

ParseOutcome parse_options(int argc, const char *const *argv, BridgeOptions &options,
                           std::string &error)
{
    options.link.server = zolvix::Address{};
    options.link.client_name = "zolvix-gdbserver";
    bool server_given = false;
    // A setting for the test suite only: the mode-check interval in ms.
    if (const char *ms = std::getenv("ZOLVIX_GDBSERVER_MODE_CHECK_MS")) {
        // A value that is not a number, or is above 60000, is passed over without an error and the
        // default interval stays.
        unsigned long v = 0;
        if (parse_number(ms, 10, 60000, v))
            options.mode_check_interval_ms = static_cast<unsigned>(v);
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        // "--port=3333" is split here into "--port" and "3333". Only the first equals sign counts,
        // so a value may itself contain one.
        if (const size_t eq = arg.find('=');
            arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Takes the part after the equals sign if there was one, even when empty, else the next
        // argument; i moves on so that the loop does not read that argument as an option.
        auto take_value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        // Refuses "--jtag=1" rather than dropping the value silently.
        auto flag = [&]() -> bool {
            if (has_value)
                error = std::string(arg) + " takes no value";
            return !has_value;
        };
        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::help;
        } else if (arg == "--version") {
            return ParseOutcome::version;
        } else if (arg == "--server") {
            if (!take_value())
                return ParseOutcome::error;
            std::string why;
            const auto address = zolvix::parse_server_address(value, why);
            if (!address) {
                error = "--server " + why;
                return ParseOutcome::error;
            }
            options.link.server = *address;
            server_given = true;
        } else if (arg == "--probe") {
            // Which probe it names is known once the server's list is read.
            if (!take_value())
                return ParseOutcome::error;
            options.link.probe = std::string(value);
        } else if (arg == "--port") {
            unsigned long port = 0;
            if (!take_value())
                return ParseOutcome::error;
            // 65535 is the largest TCP port, so the cast below loses nothing; 0 is tested
            // separately because parse_number accepts it.
            if (!parse_number(value, 10, 65535, port) || port == 0) {
                error = "--port wants a number from 1 to 65535, not '" + std::string(value) + "'";
                return ParseOutcome::error;
            }
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--jtag") {
            if (!flag())
                return ParseOutcome::error;
            options.link.jtag = true;
        } else if (arg == "--connect-under-reset") {
            if (!flag())
                return ParseOutcome::error;
            options.link.connect_under_reset = true;
        } else if (arg == "--network-enable") {
            if (!flag())
                return ParseOutcome::error;
            options.all_addresses = true;
        } else if (arg == "--debug") {
            if (!flag())
                return ParseOutcome::error;
            options.log_level = LogLevel::debug;
        } else {
            error = "unrecognised argument '" + std::string(argv[i]) + "'";
            return ParseOutcome::error;
        }
    }
    // The environment's server counts only when no --server was given; set
    // but malformed, it is an error rather than a silent default.
    if (!server_given) {
        const auto address = zolvix::server_from_environment(error);
        if (!address)
            return ParseOutcome::error;
        options.link.server = *address;
    }
    return ParseOutcome::run;
}

}  // namespace gdbserver

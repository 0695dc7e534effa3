// Command line, version banner and the process-wide settings they set.
#include "options.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <getopt.h>

#include "common.h"
#include "log.h"
#include "zolvix_connection.h"

// Written by the build (generated/zolvix_version.cpp).
extern const char zolvix_version_text[];
extern const char zolvix_build_date[];

int network_flag = 0;
// Stays empty until get_version fills it; print_version formats into its own buffer and leaves
// this one alone.
char version[200] = "";

namespace {

int help_flag = 0;
int version_flag = 0;

constexpr const char *DEFAULT_PORT = "7184";
// The double colon makes the argument of -d optional, and getopt then takes it only when attached:
// "-d1" gives 1, while "-d 1" leaves optarg null.
constexpr const char *SHORT_OPTIONS = "hvd::l:s:c:p:a";

// Entries with a flag pointer store 1 there and make getopt_long return 0; the others return their
// letter and share the switch case of the short option. An optional argument needs the equals
// sign, as in "--port=7000".
const option long_options[9] = {
    {"help", no_argument, &help_flag, 1},
    {"version", no_argument, &version_flag, 1},
    {"network-enable", no_argument, &network_flag, 1},
    {"debug", optional_argument, nullptr, 'd'},
    {"port", optional_argument, nullptr, 'p'},
    {"auto-kill", optional_argument, nullptr, 'a'},
    {"protocol_familly", optional_argument, nullptr, 'n'},
    {"log_output", required_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

constexpr std::array<const char *, 8> help_text = {
    "zolvix-server\n",
    "--help       | -h\tdisplay this help\n",
    "--version    | -v\tdisplay ZOLVIX-TCP version\n",
    "--port       | -p\tset tcp listening port\n",
    "--network    | -n\tset tcp listening address to INADDR_ANY\n",
    "--debug      | -d\tset debug level <0-3>\n",
    "--auto-exit  | -a\texit() when there is no more client\n",
    "--log-output | -l\tredirect log output to file <name>\n",
};

void format_banner(char *out, size_t size)
{
    std::snprintf(out, size, "zolvix-server v%s (%s)", zolvix_version_text, zolvix_build_date);
}

// Base-10 value of the leading digits (after blanks and a sign); no digits
// gives 0, and values beyond int are held to its range.
int decimal_prefix(const char *text)
{
    // strtol stops at the first non-digit, so "3abc" gives 3. Where long is wider than int, the
    // checks below keep the cast from changing the value: "99999999999" becomes INT_MAX.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

// Returns the shared buffer, which the caller must not free and which the next call rewrites.
char *get_version()
{
    format_banner(version, sizeof version);
    LOG_OUTPUT("%s\n", version);
    return version;
}

void print_version()
{
    char banner[sizeof version];
    format_banner(banner, sizeof banner);
    LOG_OUTPUT("%s\n", banner);
}

int parse_cmdline_args(int argc, char **argv)
{
    // Only these two are reset for a repeated parse; network_flag, debug_level and auto_exit_flag
    // keep what an earlier one set.
    help_flag = 0;
    version_flag = 0;
    // 0 makes the parser start afresh, so the command line can be read again.
    optind = 0;

    int c;
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
        LOG_DEBUG("parse_cmdline_args : %d", c);
        switch (c) {
        case 'a':
            LOG_DEBUG("--auto_exit ");
            auto_exit_flag = true;
            break;
        case 'd':
            LOG_DEBUG("***debug_level %s", optarg != nullptr ? optarg : "3");
            // Takes effect at once, so it decides which traces of the options after it are shown.
            debug_level = optarg != nullptr ? decimal_prefix(optarg) : LOG_LVL_DEBUG;
            break;
        case 'h':
            help_flag = 1;
            break;
        case 'l':
            LOG_DEBUG("--log-output %s", optarg != nullptr ? optarg : "(null)");
            if (optarg != nullptr) {
                LOG_DEBUG("--log_output %s2", optarg);
                // Redirects from here on, including the help or version text printed after the
                // loop. If the file cannot be opened, the current stream stays in use.
                handle_log_output_command(optarg);
            }
            break;
        case 'n':
            network_flag = 1;
            break;
        case 'p': {
            const char *port = optarg != nullptr ? optarg : DEFAULT_PORT;
            LOG_DEBUG("***port %s", port);
            init_sockinfo(port);
            break;
        }
        case 'v':
            version_flag = 1;
            break;
        default:
            // 's', 'c' (their arguments are consumed), flag options and '?'.
            break;
        }
    }

    // Acted on only after the whole line is read, so options after -h still apply; help wins when
    // both flags are set.
    if (help_flag != 0) {
        for (const char *line : help_text)
            LOG_OUTPUT("%s", line);
        std::exit(-1);
    }
    if (version_flag != 0) {
        print_version();
        std::exit(0);
    }
    return 0;
}

// The command line: which settings each command line gives, and the help
// and version exits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common.h"
#include "log.h"
#include "options.h"
#include "support_files.h"
#include "zolvix_connection.h"

namespace {

// Runs parse_cmdline_args on a copy of the words (the parser may reorder
// them), after putting every setting back to its start value.
int parse(const std::vector<const char *> &words)
{
    // The parser stores its results in globals, so without these resets an option from one command
    // line would still be in force for the next.
    debug_level = LOG_LVL_INFO;
    network_flag = 0;
    auto_exit_flag = false;
    init_sockinfo("7184");
    std::vector<std::string> storage{"zolvix-server"};
    for (const char *w : words)
        storage.emplace_back(w);
    // The pointers are taken only once storage is complete. Adding a string can move the earlier
    // ones, and short texts may live inside the string object itself, so pointers taken sooner
    // could dangle.
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    // argv ends with a null pointer as it does for main, and the count passed on leaves it out.
    argv.push_back(nullptr);
    return parse_cmdline_args(static_cast<int>(storage.size()), argv.data());
}

using test_support::read_file;

// The values expected in the globals after parsing. A case without options shows the start values:
// debug 2, no network, no auto-exit, port 7184.
struct Settings {
    int debug;
    int network;
    bool auto_exit;
    const char *port;
};

// The words leave out the program name, which parse() puts in front.
struct Case {
    std::vector<const char *> words;
    Settings expected;
};

TEST(Options, CommandLinesGiveTheirSettings)
{
    // Keep the parser's diagnostics and the debug lines out of the test output.
    FILE *saved = log_get_output();
    FILE *sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    log_set_output(sink);

    // The value of -d must be attached: "-d1" would set 1, while "-d 1" sets 3 and leaves 1 as a
    // plain word. Text without digits gives 0 and a number too large stops at 2147483647. Long
    // names may be shortened while they stay unique: --po can only be --port, but --p also fits
    // --protocol_familly and changes nothing. A --port without a value puts the default back, even
    // after -p 9005.
    const Case cases[] = {
        {{}, {2, 0, false, "7184"}},
        {{"-d"}, {3, 0, false, "7184"}},
        {{"--debug"}, {3, 0, false, "7184"}},
        {{"-d0"}, {0, 0, false, "7184"}},
        {{"-d-3"}, {-3, 0, false, "7184"}},
        {{"-d", "1"}, {3, 0, false, "7184"}},   // a separate word is a plain argument
        {{"-dx"}, {0, 0, false, "7184"}},       // no digits
        {{"-d12abc"}, {12, 0, false, "7184"}},  // leading digits only
        {{"--debug=1"}, {1, 0, false, "7184"}},
        {{"--deb=0"}, {0, 0, false, "7184"}},  // unambiguous prefix
        {{"-d99999999999"}, {2147483647, 0, false, "7184"}},
        {{"-p", "9000"}, {2, 0, false, "9000"}},
        {{"-p9001"}, {2, 0, false, "9001"}},
        {{"--port=9002"}, {2, 0, false, "9002"}},
        {{"--po=9003"}, {2, 0, false, "9003"}},
        {{"--port", "9004"}, {2, 0, false, "7184"}},  // optional argument needs '='
        {{"-p", "9005", "--port"}, {2, 0, false, "7184"}},
        {{"--p=9006"}, {2, 0, false, "7184"}},  // ambiguous prefix
        {{"--network"}, {2, 1, false, "7184"}},
        {{"--network-enable"}, {2, 1, false, "7184"}},
        {{"--protocol_familly"}, {2, 1, false, "7184"}},
        {{"-n"}, {2, 0, false, "7184"}},  // not an option
        {{"-a"}, {2, 0, true, "7184"}},
        {{"--auto-kill"}, {2, 0, true, "7184"}},
        {{"--auto-kill=no"}, {2, 0, true, "7184"}},
        {{"--auto-exit"}, {2, 0, false, "7184"}},  // spelled as in the help only
        {{"-s", "x", "-c", "y"}, {2, 0, false, "7184"}},
        {{"plain", "-a", "words", "-p", "9007", "--network"}, {2, 1, true, "9007"}},
        {{"-d", "-p", "9008"}, {3, 0, false, "9008"}},
    };
    for (const Case &c : cases) {
        // The words are joined only to name the failing case, since all cases share these checks.
        std::string line;
        for (const char *w : c.words)
            line += std::string(w) + " ";
        // Unknown and ambiguous options return 0 as well, so a wrong word on the command line does
        // not stop the start.
        EXPECT_EQ(parse(c.words), 0) << line;
        EXPECT_EQ(debug_level, c.expected.debug) << line;
        EXPECT_EQ(network_flag, c.expected.network) << line;
        EXPECT_EQ(auto_exit_flag, c.expected.auto_exit) << line;
        ASSERT_NE(accept_context.port, nullptr);
        EXPECT_STREQ(accept_context.port, c.expected.port) << line;
    }

    log_set_output(saved);
    std::fclose(sink);
    debug_level = LOG_LVL_INFO;
}

// Options take effect from left to right. The lines about the second -l are written while the
// first file is still the output, so they land there; the port line comes after the switch and
// lands in the second file.
TEST(Options, TwoLogFilesEachGetTheirPart)
{
    FILE *saved = log_get_output();
    std::string first = testing::TempDir() + "zolvix-first.log";
    std::string second = testing::TempDir() + "zolvix-second.log";
    {
        // The inner block closes this stream, so the old text is in the file before the parser
        // opens it.
        std::ofstream old(first);
        old << "stale content\n";
    }
    parse({"-l", first.c_str(), "-d", "-l", second.c_str(), "-p", "9100"});
    FILE *now = log_get_output();
    log_set_output(saved);
    // Closing writes out whatever is still buffered, so it must happen before the files are read.
    // The log has been switched away from this stream first.
    std::fclose(now);
    debug_level = LOG_LVL_INFO;

    std::string a = read_file(first);
    std::string b = read_file(second);
    EXPECT_EQ(a.find("stale content"), std::string::npos);
    EXPECT_NE(a.find("--log-output " + second + "\n"), std::string::npos) << a;
    EXPECT_NE(a.find("--log_output " + second + "2\n"), std::string::npos) << a;
    EXPECT_EQ(a.find("***port"), std::string::npos) << a;
    EXPECT_NE(b.find("***port 9100\n"), std::string::npos) << b;
    EXPECT_EQ(b.find("--log-output"), std::string::npos) << b;
    unlink(first.c_str());
    unlink(second.c_str());
}

// This is a regular expression, because EXPECT_EXIT matches the child's error output against one.
// Bars and parentheses meant literally are therefore escaped, and a new help line needs the same
// care.
constexpr const char *HELP_TEXT = "zolvix-server\n"
                                  "--help       \\| -h\tdisplay this help\n"
                                  "--version    \\| -v\tdisplay ZOLVIX-TCP version\n"
                                  "--port       \\| -p\tset tcp listening port\n"
                                  "--network    \\| -n\tset tcp listening address to INADDR_ANY\n"
                                  "--debug      \\| -d\tset debug level <0-3>\n"
                                  "--auto-exit  \\| -a\texit\\(\\) when there is no more client\n"
                                  "--log-output \\| -l\tredirect log output to file <name>\n";

TEST(OptionsDeathTest, HelpWinsOverVersionAndExitsWith255)
{
    // The parser ends the process here, so each call runs in a child. The threadsafe style starts
    // the test program anew for it instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Anchored at both ends, so a version banner printed next to the help would fail the match.
    std::string whole = std::string("^") + HELP_TEXT + "$";
    EXPECT_EXIT(parse({"-v", "-h"}), testing::ExitedWithCode(255), whole);
    EXPECT_EXIT(parse({"--help"}), testing::ExitedWithCode(255), whole);
    // Below the output threshold the help is not printed, the exit stays.
    EXPECT_EXIT(parse({"-d-3", "-h"}), testing::ExitedWithCode(255), "^$");
}

TEST(OptionsDeathTest, VersionPrintsTheBannerAndExitsWith0)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Fixes the form of the banner and not its values, so a new version or build time needs no
    // change here.
    const char *banner = "^zolvix-server v[0-9]+\\.[0-9]+\\.[0-9]+-[0-9]+-[0-9a-z]+(-M)? "
                         "\\([0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}:[0-9]{2}\\)\n$";
    EXPECT_EXIT(parse({"-v"}), testing::ExitedWithCode(0), banner);
    EXPECT_EXIT(parse({"--vers"}), testing::ExitedWithCode(0), banner);
}

TEST(OptionsDeathTest, HelpGoesToTheLogFileNamedBeforeOrAfterIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With -h first, the help still ends up in the file, so it is printed only after the remaining
    // options have been handled. The error output must be empty in both orders.
    for (bool file_first : {true, false}) {
        std::string path = testing::TempDir() + "zolvix-help.log";
        // Removes a file left by the previous round or an earlier run, so the text read below
        // comes from this child.
        unlink(path.c_str());
        if (file_first)
            EXPECT_EXIT(parse({"-l", path.c_str(), "-h"}), testing::ExitedWithCode(255), "^$");
        else
            EXPECT_EXIT(parse({"-h", "-l", path.c_str()}), testing::ExitedWithCode(255), "^$");
        std::string text = read_file(path);
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the beginning of the text. It is plain text and not a pattern, hence the unescaped bars.
        EXPECT_EQ(text.rfind("zolvix-server\n--help       | -h\tdisplay this help\n", 0), 0u)
            << text;
        EXPECT_NE(text.find("--log-output | -l\tredirect log output to file <name>\n"),
                  std::string::npos);
        unlink(path.c_str());
    }
}

TEST(Version, GetVersionFillsTheBufferAndLogsTheBanner)
{
    FILE *saved = log_get_output();
    FILE *sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    log_set_output(sink);
    int saved_level = debug_level;
    debug_level = LOG_LVL_INFO;

    char *v = get_version();
    // The result is the shared version buffer itself, so callers must not free it.
    EXPECT_EQ(v, version);
    EXPECT_EQ(std::string(v).rfind("zolvix-server v", 0), 0u);
    EXPECT_EQ(std::string(v).find('\n'), std::string::npos);
    print_version();

    std::fflush(sink);
    // Moves back to the start and lets the stream change from writing to reading.
    std::rewind(sink);
    char logged[256] = {0};
    size_t n = std::fread(logged, 1, sizeof logged - 1, sink);
    // The two calls together leave the banner exactly twice. The newlines are added when logging,
    // as the buffer holds none.
    EXPECT_EQ(std::string(logged, n), std::string(v) + "\n" + v + "\n");

    log_set_output(saved);
    std::fclose(sink);
    debug_level = saved_level;
}

}  // namespace

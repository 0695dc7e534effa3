// Command line of the bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "bridge_options.h"

using namespace gdbserver;

namespace {

// Prepends a program name so that the list has the shape of main's argv, where element 0 is no
// option; parse({}) therefore passes a count of 1. The vector is taken by value, so the insertion
// leaves the caller's list as it was.
ParseOutcome parse(std::vector<const char *> args, BridgeOptions &o, std::string &error)
{
    args.insert(args.begin(), "zolvix-gdbserver");
    return parse_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(BridgeOptions, DefaultsAndEveryOption)
{
    BridgeOptions o;
    std::string error;
    ASSERT_EQ(parse({}, o, error), ParseOutcome::run);
    EXPECT_EQ(o.port, 3333);
    EXPECT_FALSE(o.link.probe.has_value());
    EXPECT_FALSE(o.all_addresses);
    EXPECT_EQ(o.mode_check_interval_ms, zolvix::target::CortexMTarget::kModeCheckIntervalMs);

    // The test suite's setting for the mode-check interval.
    setenv("ZOLVIX_GDBSERVER_MODE_CHECK_MS", "0", 1);
    // A fresh object, so the value checked below can't be left over from the parse above.
    BridgeOptions t;
    ASSERT_EQ(parse({}, t, error), ParseOutcome::run);
    unsetenv("ZOLVIX_GDBSERVER_MODE_CHECK_MS");
    EXPECT_EQ(t.mode_check_interval_ms, 0u);

    BridgeOptions p;
    // Mixes both spellings of a value, as a separate word and after '=', with flags that take
    // none.
    ASSERT_EQ(parse({"--server", "10.0.0.2:9000", "--probe=1a2b", "--port", "4444", "--jtag",
                     "--connect-under-reset", "--network-enable", "--debug"},
                    p, error),
              ParseOutcome::run)
        << error;
    EXPECT_EQ(p.link.server.host, "10.0.0.2");
    EXPECT_EQ(p.link.server.port, 9000);
    EXPECT_EQ(p.link.probe, "1a2b");
    EXPECT_EQ(p.port, 4444);
    EXPECT_TRUE(p.link.jtag);
    EXPECT_TRUE(p.link.connect_under_reset);
    EXPECT_TRUE(p.all_addresses);
    EXPECT_EQ(p.log_level, LogLevel::debug);
}

TEST(BridgeOptions, Refusals)
{
    // Ports 0 and 65536 lie just outside 1 to 65535, and 33x has digits followed by junk. The rest
    // are missing values, a value given to a flag, an unknown option, a bare word, and server
    // addresses lacking a host, a numeric port or the colon.
    const std::vector<std::vector<const char *>> cases = {
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "33x"},
        {"--port"},
        {"--probe"},
        {"--server", ":0"},
        {"--jtag=1"},
        {"--frobnicate"},
        {"3333"},
        {"--server", "127.0.0.1:abc"},
        {"--server", "43101"},
    };
    for (const auto &args : cases) {
        BridgeOptions o;
        std::string error;
        EXPECT_EQ(parse(args, o, error), ParseOutcome::error) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
    BridgeOptions o;
    std::string error;
    // The valid --port before it does not turn the outcome into run.
    EXPECT_EQ(parse({"--port", "1", "--help"}, o, error), ParseOutcome::help);
    EXPECT_EQ(parse({"--version"}, o, error), ParseOutcome::version);
    EXPECT_EQ(parse({"--server", "43101"}, o, error), ParseOutcome::error);
    // A bare number is refused, yet the message must show it completed to a full address.
    EXPECT_NE(error.find("127.0.0.1:43101"), std::string::npos) << error;
}

// The server from the environment: used when well formed and no --server is
// given, an error when malformed, never a silent fall-back to the default.
TEST(BridgeOptions, ServerFromTheEnvironment)
{
    struct Case {
        const char *env;
        std::vector<const char *> args;
        ParseOutcome outcome;
        std::string server;  // when it runs
    };
    // The last row pairs a malformed variable with a valid --server: the variable is then not an
    // error.
    const Case cases[] = {
        {"10.1.2.3:9000", {}, ParseOutcome::run, "10.1.2.3:9000"},
        {"", {}, ParseOutcome::run, "127.0.0.1:7184"},
        {"127.0.0.1:abc", {}, ParseOutcome::error, ""},
        {"43101", {}, ParseOutcome::error, ""},
        {"host:", {}, ParseOutcome::error, ""},
        {"127.0.0.1:abc", {"--server", "10.0.0.2:9000"}, ParseOutcome::run, "10.0.0.2:9000"},
    };
    for (const Case &c : cases) {
        setenv("ZOLVIX_SERVER", c.env, 1);
        BridgeOptions o;
        std::string error;
        const ParseOutcome outcome = parse(c.args, o, error);
        unsetenv("ZOLVIX_SERVER");
        EXPECT_EQ(outcome, c.outcome) << c.env;
        if (outcome == ParseOutcome::run) {
            EXPECT_EQ(zolvix::to_string(o.link.server), c.server) << c.env;
        } else {
            // The message must name the variable, since the bad address is not on the command
            // line.
            EXPECT_NE(error.find("ZOLVIX_SERVER"), std::string::npos) << error;
        }
    }
}

}  // namespace

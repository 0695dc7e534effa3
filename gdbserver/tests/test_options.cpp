// Command line of the bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "bridge_options.h"

using namespace gdbserver;

namespace {

ParseOutcome parse(std::vector<const char*> args, BridgeOptions& o, std::string& error) {
  args.insert(args.begin(), "zolvix-gdbserver");
  return parse_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(BridgeOptions, DefaultsAndEveryOption) {
  BridgeOptions o;
  std::string error;
  ASSERT_EQ(parse({}, o, error), ParseOutcome::run);
  EXPECT_EQ(o.port, 3333);
  EXPECT_FALSE(o.link.probe_id.has_value());
  EXPECT_FALSE(o.all_addresses);
  EXPECT_EQ(o.mode_check_interval_ms, CortexMTarget::kModeCheckIntervalMs);

  // The test suite's setting for the mode-check interval.
  setenv("ZOLVIX_GDBSERVER_MODE_CHECK_MS", "0", 1);
  BridgeOptions t;
  ASSERT_EQ(parse({}, t, error), ParseOutcome::run);
  unsetenv("ZOLVIX_GDBSERVER_MODE_CHECK_MS");
  EXPECT_EQ(t.mode_check_interval_ms, 0u);

  BridgeOptions p;
  ASSERT_EQ(parse({"--server", "10.0.0.2:9000", "--probe=1a2b", "--port", "4444", "--jtag",
                   "--connect-under-reset", "--network-enable", "--debug"},
                  p, error),
            ParseOutcome::run)
      << error;
  EXPECT_EQ(p.link.server.host, "10.0.0.2");
  EXPECT_EQ(p.link.server.port, 9000);
  EXPECT_EQ(p.link.probe_id, 0x1a2bu);
  EXPECT_EQ(p.port, 4444);
  EXPECT_TRUE(p.link.jtag);
  EXPECT_TRUE(p.link.connect_under_reset);
  EXPECT_TRUE(p.all_addresses);
  EXPECT_EQ(p.log_level, LogLevel::debug);
}

TEST(BridgeOptions, Refusals) {
  const std::vector<std::vector<const char*>> cases = {
      {"--port", "0"},      {"--port", "65536"}, {"--port", "33x"}, {"--port"},
      {"--probe", "xyz"},   {"--probe", "-1"},   {"--server", ":0"}, {"--jtag=1"},
      {"--frobnicate"},     {"3333"},
  };
  for (const auto& args : cases) {
    BridgeOptions o;
    std::string error;
    EXPECT_EQ(parse(args, o, error), ParseOutcome::error) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
  BridgeOptions o;
  std::string error;
  EXPECT_EQ(parse({"--port", "1", "--help"}, o, error), ParseOutcome::help);
}

}  // namespace

// The end-to-end driver itself: the server runs as a child on the emulated
// bus, is reached over TCP, and its exit is observed.
#include <gtest/gtest.h>
#include <signal.h>

#include "support_server.h"

namespace {

// With this option the server ends by itself, so no signal is sent before waiting. That it exited
// is checked apart from the code, and the banner is looked for in the log.
TEST(TestServerDriver, VersionOptionPrintsBannerAndExitsZero)
{
    emu::Bus bus;
    e2e::TestServer server(bus);
    ASSERT_TRUE(server.start_raw({"-v"}));
    const auto status = server.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(server.log().find("zolvix-server v"), std::string::npos) << server.log();
}

// Two probes and one foreign device are on the bus, so a count of 2 shows both that the child sees
// the emulated bus and that it filters it.
TEST(TestServerDriver, ServerSeesEmulatedProbesAndEndsOnInterrupt)
{
    emu::Bus bus;
    bus.add_probe(emu::v2_probe("E2EHARNESS00000000000001"));
    bus.add_probe(emu::v3_probe("E2EHARNESS00000000000002"));
    bus.add_foreign_device(0x0483, 0x3750);
    e2e::TestServer server(bus);
    ASSERT_TRUE(server.start()) << server.log() << server.errors();

    e2e::TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    const auto count = client.request(e2e::binary_request(1), 4);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(e2e::get_u32(*count, 0), 2u);

    // The client is still connected at this point, so the end of the server can also be observed
    // from its side of the socket.
    ASSERT_TRUE(server.signal(SIGINT));
    const auto status = server.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2);
    EXPECT_NE(server.output().find("Ctrl-C event"), std::string::npos);
    EXPECT_TRUE(client.wait_closed(2000));
}

}  // namespace

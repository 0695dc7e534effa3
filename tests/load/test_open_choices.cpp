// The bad inputs behind the choices the protocol leaves open, fed once more
// through the real server, each followed by a plain request that shows the
// connection still in step (or, where the choice is to close it, that it is
// closed and the server goes on).
#include <gtest/gtest.h>

#include <string>

#include "load_support.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;

constexpr char kSerial[] = "CHOICESPROBE000000000001";

class OpenChoices : public CommandServerTest {
 protected:
    void SetUp() override
    {
        start({emu::v2_probe(kSerial)}, {"-d", "3"});
        auto opened = ask(client, open_request(probe_id_of(kSerial)), 8);
        ASSERT_EQ(get_u32(opened, 0), kStatusOk);
        cookie = std::to_string(get_u32(opened, 4));
    }

    // The reply to a plain request, as a sign that the connection is in step.
    void expect_in_step(TcpClient &c) { EXPECT_EQ(ask(c, "get-nb-zolvix\n"), "1 1\n"); }

    std::string cookie;
};

TEST_F(OpenChoices, TextArgumentsBeyondTheTableAreCutOrIgnored)
{
    const std::string descriptor = ask("get-zolvix-descriptor 0\n");
    ASSERT_NE(descriptor, "");
    const std::string id = load::hex(probe_id_of(kSerial));
    const std::string check = ask("zolvix-check 0 " + id + "\n");
    struct Case {
        const char *what;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        // Tokens beyond the sixth are ignored.
        {"extra tokens", "zolvix-check 0 " + id + " a b c d e f g\n", check},
        // A token longer than 79 characters is cut to 79: 99 zeros and a 1
        // read as position 0.
        {"long token", "get-zolvix-descriptor " + std::string(99, '0') + "1\n", descriptor},
        // A missing argument reads as 0.
        {"missing argument", "get-zolvix-descriptor\n", descriptor},
        // Sizes: negative, product beyond 32 bits, above 16 MiB.
        {"negative read size", "zolvix-tcp-read-mem " + cookie + " 20000000 ffffffff 4 0\n",
         "1 -4 0\n"},
        {"read size product overflows", "zolvix-tcp-read-mem " + cookie + " 0 10000 10000 0\n",
         "1 -4 0\n"},
        {"read above 16 MiB", "zolvix-tcp-read-mem " + cookie + " 0 1 1000001 0\n", "1 -4 0\n"},
        {"write without line feed", "zolvix-tcp-write-mem " + cookie + " 0 4 1 0", "1 -4\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.request), c.reply);
        expect_in_step(client);
    }
}

TEST_F(OpenChoices, ClientNameIsCutTo49Characters)
{
    const std::string name(60, 'n');
    EXPECT_EQ(ask("register-client " + name + "\n"), "1\n");
    expect_in_step(client);
    EXPECT_TRUE(server->wait_log("command received from (" + name.substr(0, 49) + ")"));
}

TEST_F(OpenChoices, BinaryRequestsThatCannotFitAreRefusedWithStatus4)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> request;
    };
    const Case cases[] = {
        {"record larger than the buffer", device_info_request(0, 32765)},
        {"forwarded read larger than the buffer",
         forward_request(std::stoul(cookie), block_of({0xF5}), 1, 32765)},
        {"forwarded trace read larger than the buffer",
         forward_request(std::stoul(cookie), block_of({}), 3, 40000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = ask(client, c.request, 4);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(get_u32(reply, 0), kStatusFail);
        expect_in_step(client);
    }
    // A kind other than read is forwarded as a write: one status word.
    const auto other = ask(client, forward_request(std::stoul(cookie), block_of({0xF5}), 2, 0), 4);
    ASSERT_EQ(other.size(), 4u);
    EXPECT_EQ(get_u32(other, 0), kStatusOk);
    expect_in_step(client);
}

TEST_F(OpenChoices, EveryOpenIsItsOwnAssociationAndALeavingClientEndsThemAll)
{
    auto other = connect_client();
    const uint32_t id = probe_id_of(kSerial);
    const uint32_t first = get_u32(ask(*other, open_request(id), 8), 4);
    const uint32_t second = get_u32(ask(*other, open_request(id), 8), 4);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(get_u32(ask(client, u32_request(kCmdNbOfDevClients, id), 4), 0), 3u);
    other->close();
    // Both of the leaving client's associations end with it; this client's
    // stays. (A client connected after the close is served after it.)
    auto later = connect_client();
    EXPECT_EQ(get_u32(ask(*later, u32_request(kCmdNbOfDevClients, id), 4), 0), 1u);
}

TEST_F(OpenChoices, WriteThatCannotFitIsRefusedAtOnceAndTheConnectionClosed)
{
    // Size 4, count 100000: 400000 bytes announced, none sent.
    EXPECT_EQ(ask("zolvix-tcp-write-mem " + cookie + " 20000000 4 186a0 0\n"), "1 -4\n");
    EXPECT_TRUE(client.wait_closed());
    auto other = connect_client();
    expect_in_step(*other);
}

}  // namespace

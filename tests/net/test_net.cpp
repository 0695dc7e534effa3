// The network layer of the programs around the server: sends that finish,
// run out of time or meet a closed peer; connect errors; bytes as text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net/net_escape.h"
#include "support_ports.h"

namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

// Far more than the buffers of a socket pair hold, so that the sender has
// to wait for room many times.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(SendAll, EveryByteArrivesInOrderThroughManyWaits)
{
    SocketPair p;
    const std::vector<uint8_t> sent = pattern(8 << 20);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(p.fd[1], buf, sizeof buf, 0);
            if (n <= 0)
                return;
            received.insert(received.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(net::send_all(p.fd[0], sent.data(), sent.size(), 10000), 0);
    shutdown(p.fd[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == sent);
}

TEST(SendAll, APeerThatReadsNothingEndsTheSendAsTimedOut)
{
    SocketPair p;
    const std::vector<uint8_t> sent = pattern(8 << 20);
    EXPECT_EQ(net::send_all(p.fd[0], sent.data(), sent.size(), 50), net::send_timed_out);
}

TEST(SendAll, AClosedPeerIsAnErrorAndNoSignal)
{
    SocketPair p;
    close(p.fd[1]);
    p.fd[1] = -1;
    const std::vector<uint8_t> sent = pattern(1024);
    // Without MSG_NOSIGNAL the process would end here on SIGPIPE.
    EXPECT_EQ(net::send_all(p.fd[0], sent.data(), sent.size(), 1000), EPIPE);
    EXPECT_EQ(net::send_all(p.fd[0], sent.data(), 0, 1000), 0);  // nothing to send
}

TEST(ConnectWithin, APortNobodyListensOnIsRefusedInLowerCase)
{
    const uint16_t port = test_support::free_port();
    ASSERT_NE(port, 0);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int error =
        net::connect_within(s, reinterpret_cast<const sockaddr *>(&a), sizeof a, 10000);
    close(s);
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_EQ(net::error_text(error), "connection refused");
}

TEST(Printable, BytesAsText)
{
    struct Case {
        std::string bytes;
        size_t limit;
        std::string text;
    };
    const Case cases[] = {
        {"get-version", 96, "get-version"},
        {"", 96, ""},
        {std::string("a\0b", 3), 96, "a\\x00b"},
        {"tab\there\n", 96, "tab\\x09here\\x0a"},
        {"\x7f\x80\xff", 96, "\\x7f\\x80\\xff"},
        {"abcdef", 6, "abcdef"},      // exactly the limit: not cut
        {"abcdefg", 6, "abcdef..."},  // one past it
        {"\x01\x02\x03", 2, "\\x01\\x02..."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(net::printable(c.bytes, c.limit), c.text) << c.text;
}

}  // namespace

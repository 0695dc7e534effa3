// The remote-protocol client that the qemu-backed target uses: framing,
// the stream parser, stop replies, and the client's acknowledgements,
// resends and set-aside stop replies against a scripted stub.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu_rsp.h"

namespace {

// Feeds the bytes in chunks of `piece` and takes out every finished event after each chunk, as a
// socket reader would. `piece` must not be 0, or the loop would not advance.
std::vector<emu::RspParser::Event> parse(const std::string &bytes, size_t piece)
{
    emu::RspParser parser;
    std::vector<emu::RspParser::Event> events;
    for (size_t i = 0; i < bytes.size(); i += piece) {
        parser.feed(bytes.data() + i, std::min(piece, bytes.size() - i));
        while (auto e = parser.next())
            events.push_back(*e);
    }
    return events;
}

}  // namespace

TEST(RspFraming, FramesWithChecksumAndEscapes)
{
    struct Case {
        std::string payload, frame;
    };
    // The two digits after '#' are the sum of the payload bytes modulo 256: for "OK" 0x4f + 0x4b =
    // 0x9a, for the empty payload 00.
    const Case cases[] = {
        {"", "$#00"},
        {"OK", "$OK#9a"},
        {"m20000008,4", "$m20000008,4#57"},
        // '$', '#', '}' and '*' go as '}' and the character xor 0x20; the
        // checksum covers the escaped bytes.
        {"X0,4:$#}*", "$X0,4:}\x04}\x03}]}\x0a#84"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(emu::rsp_frame(c.payload), c.frame);
    }
}

// What the framing sends, the parser gives back, however the bytes are
// split; acknowledgements and noise between packets are sorted out.
TEST(RspFraming, ParserTakesStreamsInAnySplit)
{
    // Holds each of the four characters that must be escaped, then a zero byte, added as a char
    // because a string literal would end at it.
    const std::string special = std::string("a$b#c}d*e") + '\0' + "\x7f";
    // The lone '+' and '-' become an Ack and a Nack, while "junk" gives no event, hence four
    // events in all.
    const std::string stream = "+" + emu::rsp_frame(special) + "-junk" + emu::rsp_frame("OK");
    // Pieces of 1 cut the stream at every possible place, also between an escape and its character
    // and between the checksum digits; 1000 is longer than the stream and delivers it in one feed.
    for (size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
        SCOPED_TRACE(piece);
        const auto events = parse(stream, piece);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].kind, emu::RspParser::Kind::Ack);
        EXPECT_EQ(events[1].kind, emu::RspParser::Kind::Packet);
        EXPECT_EQ(events[1].payload, special);
        EXPECT_EQ(events[2].kind, emu::RspParser::Kind::Nack);
        EXPECT_EQ(events[3].payload, "OK");
    }
}

TEST(RspFraming, ParserRejectsBadPacketsAndKeepsGoing)
{
    struct Case {
        const char *what;
        std::string bytes;
        emu::RspParser::Kind kind;
        std::string payload;
    };
    // One byte past the largest payload the parser accepts.
    const std::string huge(emu::RspParser::kMaxPayload + 1, 'a');
    // In the run-length case '*' repeats the character before it, and the next character gives the
    // count plus 29: a space is 32, so 3 more zeros follow the first and make "0000". The checksum
    // covers the packed form: 0x30 + 0x2a + 0x20 = 0x7a.
    const Case cases[] = {
        {"wrong checksum", "$OK#00", emu::RspParser::Kind::BadPacket, ""},
        {"checksum not hex", "$OK#zz", emu::RspParser::Kind::BadPacket, ""},
        {"run length", "$0* #7a", emu::RspParser::Kind::Packet, "0000"},
        {"too long", emu::rsp_frame(huge), emu::RspParser::Kind::BadPacket, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A good packet follows each case directly, so a parser that swallowed too much or stopped
        // would lose "next".
        const auto events = parse(c.bytes + emu::rsp_frame("next"), 5);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, c.kind);
        EXPECT_EQ(events[0].payload, c.payload);
        EXPECT_EQ(events[1].payload, "next") << "the parser is back in step";
    }
}

TEST(RspFraming, StopReplies)
{
    struct Case {
        const char *payload;
        bool stop;
        emu::StopReply::Kind kind;
        int signal;
        bool watch;
        uint32_t address;
    };
    // Signal and watch address are hexadecimal, and "awatch" counts as a watch just like "watch".
    // "Txx" starts like a stop reply but has no valid signal number, so it is no stop reply at
    // all.
    const Case cases[] = {
        {"T05thread:p01.01;watch:20000008;", true, emu::StopReply::Kind::Signal, 5, true,
         0x20000008},
        {"T05thread:01;awatch:1f;", true, emu::StopReply::Kind::Signal, 5, true, 0x1f},
        {"T02thread:p01.01;", true, emu::StopReply::Kind::Signal, 2, false, 0},
        {"S05", true, emu::StopReply::Kind::Signal, 5, false, 0},
        {"W00", true, emu::StopReply::Kind::Exited, 0, false, 0},
        {"OK", false, {}, 0, false, 0},
        {"E14", false, {}, 0, false, 0},
        {"Txx", false, {}, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        const auto r = emu::parse_stop_reply(c.payload);
        ASSERT_EQ(r.has_value(), c.stop);
        // For replies that are no stop there is nothing to compare; the remaining columns of those
        // rows are placeholders.
        if (!r)
            continue;
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->signal, c.signal);
        EXPECT_EQ(r->watch, c.watch);
        EXPECT_EQ(r->watch_address, c.address);
    }
}

TEST(RspFraming, HexRoundTrip)
{
    const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ(emu::to_hex(bytes, 4), "007f80ff");
    // Both letter cases are read, though to_hex writes lower case. An odd number of digits or a
    // character that is no hex digit gives no value instead of a partial one.
    EXPECT_EQ(emu::from_hex("007F80ff"), std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_FALSE(emu::from_hex("abc"));
    EXPECT_FALSE(emu::from_hex("0g"));
}

// A stub scripted on a loopback socket.
class RspClientTest : public ::testing::Test {
 protected:
    // Client and stub share one thread. This works because the kernel completes the connection
    // from the listen queue, so connect can return before accept is called.
    void SetUp() override
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so the kernel picks a free one, which getsockname reads back for
        // the client.
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        std::string error;
        ASSERT_TRUE(client_.connect(ntohs(a.sin_port), &error)) << error;
        stub_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(stub_, 0);
    }
    void TearDown() override
    {
        if (stub_ >= 0)
            close(stub_);
        if (listener_ >= 0)
            close(listener_);
    }
    void stub_send(const std::string &bytes)
    {
        ASSERT_EQ(send(stub_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // What the client sent, as far as it arrives within a generous bound.
    std::string stub_receive(size_t want)
    {
        // Stops once `want` bytes are there, but a read can bring more. Surplus bytes that have
        // already arrived stay in the result, so a comparison with the exact text also catches an
        // extra acknowledgement.
        std::string got;
        while (got.size() < want) {
            pollfd p{stub_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            char buf[256];
            const ssize_t n = recv(stub_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    int listener_ = -1;
    int stub_ = -1;
    emu::RspClient client_;
};

// In acknowledgement mode the client sends a refused packet again, refuses
// a damaged one, acknowledges every good one, skips console output and sets
// a stop reply aside for later.
TEST_F(RspClientTest, RequestInAckMode)
{
    // The whole script is sent before the request and waits in the socket buffer. The client
    // answers '-' by sending its frame again and takes '+' as accepted; it then refuses the bad
    // packet with '-' and acknowledges the console output, the stop reply and the real reply with
    // '+' each. That gives two frames followed by "-+++".
    stub_send("-+" + std::string("$bad#00") + emu::rsp_frame("O6869") +
              emu::rsp_frame("T05thread:01;") + emu::rsp_frame("12345678"));
    const auto reply = client_.request("m0,4", 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "12345678");
    const std::string frame = emu::rsp_frame("m0,4");
    EXPECT_EQ(stub_receive(2 * frame.size() + 4), frame + frame + "-+++");
    EXPECT_EQ(client_.take_stop(), "T05thread:01;");
    // Taking the stop reply removes it, so a second call finds none.
    EXPECT_FALSE(client_.take_stop());
}

TEST_F(RspClientTest, NoAckModeAndInterrupt)
{
    stub_send(emu::rsp_frame("OK"));
    ASSERT_TRUE(client_.start_no_ack(10000));
    stub_send(emu::rsp_frame("T02thread:01;"));
    ASSERT_TRUE(client_.send_interrupt());
    EXPECT_EQ(client_.next_packet(10000), "T02thread:01;");
    const std::string frame = emu::rsp_frame("QStartNoAckMode");
    // Two bytes follow the frame: the '+' for the OK and the bare interrupt byte 0x03, which is
    // sent without framing. A '+' for the T02 packet would show that the mode had not changed.
    EXPECT_EQ(stub_receive(frame.size() + 2), frame + "+\x03")
        << "the OK is acknowledged; nothing after no-ack mode";
}

// A stub that goes away ends waits at once and leaves the client
// disconnected; nothing arrived within a zero wait is no packet.
TEST_F(RspClientTest, LostStubAndEmptyPoll)
{
    EXPECT_FALSE(client_.next_packet(0));
    EXPECT_TRUE(client_.connected());
    close(stub_);
    // Marks the socket as closed so that TearDown does not close the descriptor a second time.
    stub_ = -1;
    EXPECT_FALSE(client_.request("?", 10000));
    EXPECT_FALSE(client_.connected());
    EXPECT_FALSE(client_.send_packet("c"));
}

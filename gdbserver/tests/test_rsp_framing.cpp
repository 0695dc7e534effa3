// Framing: checksums, acknowledgements, escapes, runs, the interrupt byte.
#include <gtest/gtest.h>

#include "rsp_framing.h"

using rsp::Event;
using rsp::Framer;

namespace {

struct Fed {
    std::vector<Event> events;
    std::string to_send;
};

Fed feed(Framer &f, std::string_view bytes)
{
    Fed r;
    f.feed(bytes, r.events, r.to_send);
    return r;
}

}  // namespace

TEST(RspFraming, FramesWithChecksum)
{
    EXPECT_EQ(rsp::frame_packet("OK"), "$OK#9a");
    EXPECT_EQ(rsp::frame_packet(""), "$#00");
}

TEST(RspFraming, DecodesEscapesAndRuns)
{
    struct Case {
        std::string raw;
        bool ok;
        std::string decoded;
    };
    const Case cases[] = {
        {"m20000000,4", true, "m20000000,4"},
        {"}\x03}\x04}]}\x0a", true, "#$}*"},  // the four escaped bytes
        {"0* ", true, "0000"},                // ' ' is 32: three more
        {"ab*\"", true, "abbbbbb"},           // '"' is 34: five more
        {"}", false, ""},                     // escape at the end
        {"*!", false, ""},                    // run with nothing before it
        {"a*", false, ""},                    // run without its count
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(rsp::decode_payload(c.raw, out), c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.raw;
        }
    }
}

TEST(RspFraming, EveryByteSurvivesEscapeFrameAndFeed)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const std::string payload = "X20000000,100:" + all;
    Framer f;
    // Binary data is escaped before framing, as the debugger does it.
    const std::string wire = rsp::frame_packet("X20000000,100:" + rsp::escape_binary(all));
    const Fed r = feed(f, wire);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, Event::Kind::packet);
    EXPECT_EQ(r.events[0].payload, payload);  // 0x03 inside a packet is data
    EXPECT_EQ(r.to_send, "+");
}

TEST(RspFraming, PacketSplitAcrossReceivesAndInterruptBetweenPackets)
{
    Framer f;
    Fed a = feed(f, "+$g");
    EXPECT_TRUE(a.events.empty());
    Fed b = feed(f, "#6");
    EXPECT_TRUE(b.events.empty());
    Fed c = feed(f, "7\x03$?#3f");
    ASSERT_EQ(c.events.size(), 3u);
    EXPECT_EQ(c.events[0].payload, "g");
    EXPECT_EQ(c.events[1].kind, Event::Kind::interrupt);
    EXPECT_EQ(c.events[2].payload, "?");
    EXPECT_EQ(c.to_send, "++");
}

TEST(RspFraming, BadChecksumIsRefusedAndNackResendsLastReply)
{
    Framer f;
    Fed bad = feed(f, "$g#00");
    EXPECT_TRUE(bad.events.empty());
    EXPECT_EQ(bad.to_send, "-");
    EXPECT_EQ(f.dropped(), 1u);

    const std::string sent = f.frame("OK");
    Fed nack = feed(f, "-");
    EXPECT_EQ(nack.to_send, sent);
}

TEST(RspFraming, RunOfNacksResendsTheLastReplyOnce)
{
    Framer f;
    const std::string sent = f.frame(std::string(0x4000, 'a'));
    // A flood of '-' in one receive, then runs mixed with noise and '+'; each
    // receive may ask once. (Sizes first: a failure would print megabytes.)
    for (const std::string &bytes :
         {std::string(8192, '-'), std::string("-+--x-"), std::string("--")}) {
        const Fed r = feed(f, bytes);
        ASSERT_EQ(r.to_send.size(), sent.size()) << bytes.substr(0, 8);
        EXPECT_TRUE(r.to_send == sent);
    }
}

TEST(RspFraming, NoAckModeSendsNoAcknowledgements)
{
    Framer f;
    f.set_no_ack(true);
    f.frame("OK");
    Fed r = feed(f, "$g#67-$?#00");
    ASSERT_EQ(r.events.size(), 2u);  // checksums are not looked at any more
    EXPECT_EQ(r.to_send, "");
}

TEST(RspFraming, OversizedPacketIsDroppedWhole)
{
    Framer f(16);
    const std::string big(40, 'a');
    Fed r = feed(f, rsp::frame_packet(big) + rsp::frame_packet("g"));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].payload, "g");
    EXPECT_EQ(r.to_send, "-+");
}

TEST(RspFraming, HexHelpers)
{
    std::string out;
    EXPECT_EQ(rsp::to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_TRUE(rsp::from_hex("00Ff10", out));
    EXPECT_EQ(out, std::string("\x00\xff\x10", 3));
    EXPECT_FALSE(rsp::from_hex("0", out));
    EXPECT_FALSE(rsp::from_hex("0g", out));
}

// The client's reply parsing without a socket: reply lines against their
// formats, reply units assembled from split input, the device record and
// server addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zolvix_client.h"

namespace {

using zolvix::parse_reply_line;

// Checks acceptance alone; the values of accepted fields are tested below. The rows hold the
// parser to one exact spelling for each number, single blanks between fields and one closing line
// feed, so it has to be stricter than sscanf, which would skip extra blanks and take a plus sign
// or leading zeros.
TEST(ReplyLine, ExactShapesAreAcceptedAndEverythingElseRefused)
{
    struct Case {
        const char *line;
        const char *format;
        bool ok;
    };
    // A literal in the format must match character for character, so "1 3" fails against "1 2".
    // The row with 100000000 has nine hex digits, 2^32, one more than 32 bits can hold. %f takes
    // exactly six decimals. %s may match nothing, which leaves two blanks side by side, and %r
    // takes the rest of the line with its blanks and may be empty too.
    const Case cases[] = {
        {"1 0\n", "1 %d", true},
        {"1 -4\n", "1 %d", true},
        {"1 -2147483648\n", "1 %d", true},
        {"1 2147483648\n", "1 %d", false},  // beyond 32 bits
        {"1 0", "1 %d", false},             // no line feed
        {"1 0\n\n", "1 %d", false},         // two lines
        {"1  0\n", "1 %d", false},          // two blanks
        {"1 0 \n", "1 %d", false},          // trailing blank
        {"1 0 5\n", "1 %d", false},         // a field too many
        {"1\n", "1 %d", false},             // a field missing
        {"0\n", "1 %d", false},             // refusal is not a result
        {"1 +5\n", "1 %d", false},
        {"1 05\n", "1 %d", false},
        {"1 -0\n", "1 %d", false},
        {"1 x\n", "1 %d", false},
        {"1 0 fffffffc\n", "1 %d %x", true},
        {"1 0 FFFFFFFC\n", "1 %d %x", false},  // the server prints lower case
        {"1 0 100000000\n", "1 %d %x", false},
        {"1 0 0x10\n", "1 %d %x", false},
        {"1 0 3.300000\n", "1 %d %f", true},
        {"1 0 3.3\n", "1 %d %f", false},
        {"1 0 3\n", "1 %d %f", false},
        {"1 0 V2J28S5 2 28 5 483 3748\n", "1 %d %s %d %d %d %x %x", true},
        {"1 0  2 28 5 483 3748\n", "1 %d %s %d %d %d %x %x", true},  // empty name
        {"1 4aa9c7f3 483 3748 SERIAL WITH BLANKS\n", "1 %x %x %x %r", true},
        {"1 4aa9c7f3 483 3748 \n", "1 %x %x %x %r", true},
        {"1 2\n", "1 2", true},
        {"1 3\n", "1 2", false},
        {"1 0 0\n", "1 0 0", true},
    };
    // EXPECT lets the loop run on after a mismatch, so one run shows all the rows that differ.
    for (const Case &c : cases)
        EXPECT_EQ(parse_reply_line(c.line, c.format).has_value(), c.ok)
            << "'" << c.line << "' as '" << c.format << "'";
}

TEST(ReplyLine, FieldsCarryTheirValues)
{
    // The leading "1" is a literal of the format and yields no field, so four conversions give
    // four fields and index 0 is the %d.
    auto f = parse_reply_line("1 -4 fffffffc 3.250000 name\n", "1 %d %x %f %s");
    ASSERT_TRUE(f);
    // Has to stop the test on a mismatch, because the lines below index the fields without a
    // check.
    ASSERT_EQ(f->size(), 4u);
    EXPECT_EQ((*f)[0].number, -4);
    // A %x field is unsigned: fffffffc arrives as 4294967292 in a wider integer, not as the -4
    // that the same 32 bits would mean as a signed number.
    EXPECT_EQ((*f)[1].number, 0xFFFFFFFFLL - 3);
    EXPECT_DOUBLE_EQ((*f)[2].real, 3.25);
    EXPECT_EQ((*f)[3].text, "name");

    auto d = parse_reply_line("1 abc 483 374b two words\n", "1 %x %x %x %r");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0].number, 0xABC);
    // %r keeps the blank between the words, where %s would have ended the field.
    EXPECT_EQ((*d)[3].text, "two words");
}

TEST(ReplyParser, AssemblesUnitsFromAnySplitAndLeavesTheRest)
{
    // The stream is a 6-byte line, a unit of 5 bytes and 4 bytes that belong to neither, 15 in
    // all.
    const std::string stream = "1 0 5\nABCDEtail";
    // Fed one byte at a time and in one piece, the result is the same.
    for (size_t step : {size_t{1}, stream.size()}) {
        zolvix::ReplyParser p;
        p.expect_line();
        size_t pos = 0;
        // The size check ends the loop if the parser still wants more when the stream is used up;
        // without it a broken parser would spin here forever.
        while (p.state() == zolvix::ReplyParser::State::need_more && pos < stream.size()) {
            const size_t n = std::min(step, stream.size() - pos);
            // The position moves by what feed() took, not by what was offered. In one piece the
            // first call is offered 15 bytes and takes 6, and the second is offered the other 9
            // and takes 5.
            pos += p.feed({reinterpret_cast<const uint8_t *>(stream.data()) + pos, n});
        }
        ASSERT_EQ(p.state(), zolvix::ReplyParser::State::complete);
        EXPECT_EQ(p.take_line(), "1 0 5\n");
        // Each unit has to be announced before its bytes are fed, since the parser can't tell from
        // the data where a binary unit ends.
        p.expect_bytes(5);
        while (p.state() == zolvix::ReplyParser::State::need_more && pos < stream.size()) {
            const size_t n = std::min(step, stream.size() - pos);
            pos += p.feed({reinterpret_cast<const uint8_t *>(stream.data()) + pos, n});
        }
        ASSERT_EQ(p.state(), zolvix::ReplyParser::State::complete);
        const auto bytes = p.take_bytes();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ABCDE");
        // Both splits must end at position 11; a parser that swallowed bytes past its unit would
        // lose the start of the next reply.
        EXPECT_EQ(stream.substr(pos), "tail") << "step " << step;
    }
}

TEST(ReplyParser, StopsAtTheLineLimitAndTakesNoBytesForAnEmptyUnit)
{
    zolvix::ReplyParser p;
    p.expect_line(8);
    const std::string noise(100, 'x');
    // There is no line feed in the noise, so the parser gives up once 8 bytes are in and leaves
    // the other 92 to the caller.
    const size_t used = p.feed({reinterpret_cast<const uint8_t *>(noise.data()), noise.size()});
    EXPECT_EQ(p.state(), zolvix::ReplyParser::State::too_long);
    EXPECT_EQ(used, 8u);

    // Announcing a new unit also takes the parser out of too_long. A unit of length zero is
    // complete before any feed, so a caller that loops on need_more never waits for bytes that
    // won't come.
    p.expect_bytes(0);
    EXPECT_EQ(p.state(), zolvix::ReplyParser::State::complete);
    EXPECT_EQ(p.feed({reinterpret_cast<const uint8_t *>(noise.data()), 1}), 0u);
}

TEST(DeviceRecord, FieldsAtTheirOffsets)
{
    // Layout of the 41 bytes: probe id at 0 to 3, serial at 4 to 35, vendor id at 36 and 37,
    // product id at 38 and 39. Byte 40 stays zero and isn't checked.
    std::vector<uint8_t> record(41, 0);
    zolvix::put_u32(record, 0, 0x4AA9C7F3);
    // These 24 characters leave 8 zero bytes in the 32-byte serial field, and the first of them
    // ends the text.
    const std::string serial = "ABCDEFGHIJKLMNOPQRSTUVWX";
    std::copy(serial.begin(), serial.end(), record.begin() + 4);
    // The ids are stored low byte first, so 83 04 reads as 0x0483 and 48 37 as 0x3748.
    record[36] = 0x83;
    record[37] = 0x04;
    record[38] = 0x48;
    record[39] = 0x37;
    auto info = zolvix::parse_device_info(record);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->probe_id, 0x4AA9C7F3u);
    EXPECT_EQ(info->serial, serial);
    EXPECT_EQ(info->vendor_id, 0x0483);
    EXPECT_EQ(info->product_id, 0x3748);

    // A serial that fills all 32 bytes has no terminator and stops there.
    std::fill(record.begin() + 4, record.begin() + 36, 'S');
    EXPECT_EQ(zolvix::parse_device_info(record)->serial, std::string(32, 'S'));
    // At 40 bytes the fields checked above would still fit, yet the record is refused because its
    // length is wrong.
    record.pop_back();
    EXPECT_FALSE(zolvix::parse_device_info(record));
}

TEST(ServerAddress, Forms)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:7184", true, "127.0.0.1", 7184},
        {"probes.local:9000", true, "probes.local", 9000},
        {"probes.local", true, "probes.local", 7184},
        {":9000", true, "127.0.0.1", 9000},
        {"[::1]:9000", true, "::1", 9000},
        {"[::1]", true, "::1", 7184},
        {"::1", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12ab", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case &c : cases) {
        auto a = zolvix::parse_address(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (a) {
            EXPECT_EQ(a->host, c.host) << c.text;
            EXPECT_EQ(a->port, c.port) << c.text;
        }
    }
    // The brackets are dropped from the stored host and have to come back in the text, or it
    // couldn't be parsed again.
    EXPECT_EQ(zolvix::to_string(*zolvix::parse_address("[::1]:5")), "[::1]:5");
}

TEST(ServerAddress, EnvironmentGivesTheDefaultWhenWellFormed)
{
    ::setenv(zolvix::kServerEnvironment, "10.1.2.3:9999", 1);
    EXPECT_EQ(zolvix::to_string(zolvix::default_address()), "10.1.2.3:9999");
    ::setenv(zolvix::kServerEnvironment, "bad:port", 1);
    // default_address() has no way to report an error, so it falls back on a malformed value;
    // server_from_environment(), tested below, refuses it instead.
    EXPECT_EQ(zolvix::to_string(zolvix::default_address()), "127.0.0.1:7184");
    ::unsetenv(zolvix::kServerEnvironment);
    EXPECT_EQ(zolvix::to_string(zolvix::default_address()), "127.0.0.1:7184");
}

TEST(ServerAddress, ProgramsRefuseAPortAloneAndAMalformedEnvironment)
{
    struct Case {
        const char *text;
        const char *address;  // nullptr: refused
        const char *why;
    };
    // In the refused rows, why is the start of the expected message; in the accepted ones it isn't
    // used.
    const Case cases[] = {
        {"43101", nullptr, "43101: a port alone; write :43101"},
        {"127.0.0.1:abc", nullptr, "127.0.0.1:abc: expected HOST:PORT"},
        {":43101", "127.0.0.1:43101", ""},
        {"probes.local", "probes.local:7184", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        auto a = zolvix::parse_server_address(c.text, why);
        ASSERT_EQ(a.has_value(), c.address != nullptr) << why;
        if (a) {
            EXPECT_EQ(zolvix::to_string(*a), c.address);
        } else {
            // rfind() with position 0 matches only at the start, so the message may go on after
            // the expected words.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        }

        ::setenv(zolvix::kServerEnvironment, c.text, 1);
        // Cleared so that the message of the first call can't pass for that of the second.
        why.clear();
        a = zolvix::server_from_environment(why);
        ASSERT_EQ(a.has_value(), c.address != nullptr) << why;
        if (!a) {
            // The same message is expected with the variable in front, as in "ZOLVIX_SERVER=43101:
            // a port alone; write :43101", so that a user can see where the bad address came from.
            EXPECT_EQ(why.rfind(std::string("ZOLVIX_SERVER=") + c.why, 0), 0u) << why;
        }
    }
    ::setenv(zolvix::kServerEnvironment, "", 1);
    std::string why;
    EXPECT_EQ(zolvix::to_string(zolvix::server_from_environment(why).value()), "127.0.0.1:7184");
    ::unsetenv(zolvix::kServerEnvironment);
    // value() throws on a refusal, which fails the test.
    EXPECT_EQ(zolvix::to_string(zolvix::server_from_environment(why).value()), "127.0.0.1:7184");
}

}  // namespace

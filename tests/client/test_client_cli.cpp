// The zolvix command's pieces that need no server: numbers with suffixes,
// register names, the hex dump, JSON strings and the progress line.
#include <gtest/gtest.h>

#include <vector>

#include "zolvix_cli.h"

namespace {

using namespace zolvix::cli;

TEST(CommandNumbers, DecimalHexAndSizeSuffixes)
{
    // An empty value means that the text must be refused; sizes tells whether a K or M suffix is
    // allowed.
    struct Case {
        const char *text;
        bool sizes;
        std::optional<uint64_t> value;
    };
    // The suffix multiplies after the base is decoded: 0x10K is 16 * 1024 = 16384. The limit
    // applies to the product, so 4096M, exactly 2^32, is one too many.
    const Case cases[] = {
        {"0", false, 0},
        {"4096", false, 4096},
        {"0x20000000", false, 0x20000000},
        {"0X1f", false, 0x1F},
        {"0xFFFFFFFF", false, 0xFFFFFFFF},
        {"0x100000000", false, std::nullopt},  // above 32 bits
        {"64K", true, 65536},
        {"64k", true, 65536},
        {"1M", true, 1048576},
        {"0x10K", true, 16384},
        {"4096M", true, std::nullopt},  // 4 GiB does not fit
        {"64K", false, std::nullopt},   // no suffix where no size
        {"", false, std::nullopt},
        {"0x", false, std::nullopt},
        {"K", true, std::nullopt},
        {"-1", false, std::nullopt},
        {"12abc", false, std::nullopt},
        {" 12", false, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_number(c.text, c.sizes), c.value) << "'" << c.text << "'";
}

TEST(CommandRegisters, NamesAndNumbers)
{
    EXPECT_EQ(register_number("r0"), 0u);
    EXPECT_EQ(register_number("sp"), 13u);
    EXPECT_EQ(register_number("r13"), 13u);
    EXPECT_EQ(register_number("pc"), 15u);
    EXPECT_EQ(register_number("xpsr"), 16u);
    EXPECT_EQ(register_number("psp"), 18u);
    EXPECT_EQ(register_number("20"), 20u);
    EXPECT_EQ(register_number("0x10"), 16u);
    EXPECT_EQ(register_number("r99"), std::nullopt);
    EXPECT_EQ(register_number("256"), std::nullopt);
    // Names must parse back to the number they came from, whichever alias register_name() prefers
    // for it.
    for (unsigned n = 0; n < kShownRegisters; n++)
        EXPECT_EQ(register_number(register_name(n)), n);
}

TEST(CommandOutput, HexDumpLines)
{
    // Twenty bytes from 0x3E to 0x51 make one full line and one of four, whose hex part is padded
    // to keep the text column in place.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; i++)
        bytes.push_back(static_cast<uint8_t>(0x3E + i));
    EXPECT_EQ(hex_dump(0x20000000, bytes),
              "20000000  3e 3f 40 41 42 43 44 45  46 47 48 49 4a 4b 4c 4d  |>?@ABCDEFGHIJKLM|\n"
              "20000010  4e 4f 50 51                                       |NOPQ|\n");
    EXPECT_EQ(hex_dump(0, {}), "");
    const std::vector<uint8_t> odd = {0x00, 0x7F, 0x80};
    // The text column starts at offset 60: 8 digits, 2 blanks, 48 characters of hex with the
    // middle gap, and 2 blanks.
    EXPECT_EQ(hex_dump(0, odd).substr(60), "|...|\n");
}

TEST(CommandOutput, JsonStringsEscapeEverythingOutsidePrintableAscii)
{
    EXPECT_EQ(json_string("plain"), "\"plain\"");
    EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_string(std::string("\x01\n\xff", 3)), "\"\\u0001\\u000a\\u00ff\"");
}

TEST(CommandOutput, ProgressLine)
{
    // With no time elapsed there is no rate to divide by, so speed and time left are omitted.
    EXPECT_EQ(progress_line(0, 1 << 20, 0), "0 B / 1.0 MiB  0%");
    // 512 KiB in 2 s is 256 KiB/s, and the other 512 KiB need 2 s more.
    EXPECT_EQ(progress_line(512 * 1024, 1 << 20, 2.0),
              "512.0 KiB / 1.0 MiB  50%  256.0 KiB/s  0:02 left");
    EXPECT_EQ(progress_line(1 << 20, 1 << 20, 4.0),
              "1.0 MiB / 1.0 MiB  100%  256.0 KiB/s  0:00 left");
    // 1/64 is 1.56 %, cut down to 1%; the remaining 63 MiB at 1 MiB/s take 63 s, shown as 1:03.
    EXPECT_EQ(progress_line(1 << 20, 64u << 20, 1.0),
              "1.0 MiB / 64.0 MiB  1%  1.0 MiB/s  1:03 left");
}

}  // namespace

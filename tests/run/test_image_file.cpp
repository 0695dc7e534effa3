// Program images: ELF segments at their load addresses, Intel HEX records,
// raw binaries, and the files each parser must refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "image_file.h"

namespace zolvix {
namespace {

// Stores v low byte first over bytes that exist already. The vector does not grow, so at + 1 must
// be inside it; put32 has the same rule for four bytes.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// The memory size is kept apart from the size of data, so a segment can ask for more memory than
// it has file bytes, as zero-initialised data does.
struct Segment {
    uint32_t type, vaddr, paddr, memsz;
    std::vector<uint8_t> data;
};

// A 32-bit little-endian ELF file with the given program segments and, when
// `symbols` is not empty, a symbol table naming them.
std::vector<uint8_t> make_elf(const std::vector<Segment> &segments,
                              const std::vector<std::pair<std::string, uint32_t>> &symbols = {})
{
    // Room for the 52-byte file header and one 32-byte program header per segment comes first, so
    // that each segment's data can be appended behind them and its file offset is simply the size
    // reached so far.
    std::vector<uint8_t> b(52 + 32 * segments.size());
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    put16(b, 16, 2);      // executable
    put16(b, 18, 40);     // ARM
    put32(b, 24, 0x101);  // entry
    put32(b, 28, 52);
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, static_cast<uint16_t>(segments.size()));
    put16(b, 46, 40);
    for (size_t i = 0; i < segments.size(); i++) {
        const Segment &s = segments[i];
        const size_t ph = 52 + 32 * i;
        put32(b, ph, s.type);
        put32(b, ph + 4, static_cast<uint32_t>(b.size()));
        put32(b, ph + 8, s.vaddr);
        put32(b, ph + 12, s.paddr);
        put32(b, ph + 16, static_cast<uint32_t>(s.data.size()));
        put32(b, ph + 20, s.memsz);
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    // The section header offset and count are still 0 here, which makes the file one without a
    // symbol table.
    if (symbols.empty())
        return b;
    // Offset 0 of the string table is the empty name, so the first real name starts at 1. With
    // zolvix_rtt, ten characters and a terminator, the second starts at 12.
    std::string strings(1, '\0');
    std::vector<uint8_t> table(16, 0);  // symbol 0 is the empty one
    for (const auto &[name, value] : symbols) {
        std::vector<uint8_t> sym(16, 0);
        put32(sym, 0, static_cast<uint32_t>(strings.size()));
        put32(sym, 4, value);
        table.insert(table.end(), sym.begin(), sym.end());
        strings += name + '\0';
    }
    const uint32_t symtab_at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), table.begin(), table.end());
    const uint32_t strtab_at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), strings.begin(), strings.end());
    const uint32_t shoff = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 3 * 40, 0);  // null, .symtab, .strtab
    // Section header 1 is the symbol table (type 2) and header 2 the string table (type 3). The 2
    // in the link field of header 1 names the section that holds its strings.
    put32(b, shoff + 40 + 4, 2);
    put32(b, shoff + 40 + 16, symtab_at);
    put32(b, shoff + 40 + 20, static_cast<uint32_t>(table.size()));
    put32(b, shoff + 40 + 24, 2);
    put32(b, shoff + 80 + 4, 3);
    put32(b, shoff + 80 + 16, strtab_at);
    put32(b, shoff + 80 + 20, static_cast<uint32_t>(strings.size()));
    put32(b, 32, shoff);
    put16(b, 48, 3);
    return b;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}

TEST(ElfImage, LoadsFileBytesOfLoadSegmentsAtTheirPhysicalAddresses)
{
    // Code at 0, initialised data linked for RAM but loaded right after the
    // code, zero-initialised data (no file bytes), and a non-load segment.
    const auto elf = make_elf({
        {1, 0x00000000, 0x00000000, 4, bytes({1, 2, 3, 4})},
        {1, 0x20000000, 0x00000004, 8, bytes({5, 6})},
        {1, 0x20000100, 0x20000100, 64, {}},
        {4, 0x00001000, 0x00001000, 2, bytes({9, 9})},
    });
    std::string error;
    const auto image = parse_elf(elf, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->segments.size(), 1u);  // the two touching pieces are one
    EXPECT_EQ(image->segments[0].address, 0u);
    // The second segment loads at 4, right behind the first one's four bytes. Its memory size of 8
    // adds no padding: the six bytes without file data are left out of the image.
    EXPECT_EQ(image->segments[0].data, bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(image->entry, 0x101u);
}

TEST(ElfImage, RefusesMalformedFiles)
{
    // A valid file of 88 bytes: 52 + 32 for the headers and 4 of data. Each row damages a copy of
    // it; 52 is the start of the only program header, with the load address at + 12, the file size
    // at + 16 and the memory size at + 20.
    const auto good = make_elf({{1, 0, 0, 4, bytes({1, 2, 3, 4})}});
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        const char *error;
    };
    const Case cases[] = {
        {"bad magic", [](auto &b) { b[1] = 'X'; }, "not an ELF file"},
        {"too short", [](auto &b) { b.resize(40); }, "not an ELF file"},
        {"64-bit", [](auto &b) { b[4] = 2; }, "32-bit little-endian"},
        {"big-endian", [](auto &b) { b[5] = 2; }, "32-bit little-endian"},
        {"headers past the end", [](auto &b) { put32(b, 28, 0xFFFFFF00); }, "program headers"},
        {"no program headers", [](auto &b) { put16(b, 44, 0); }, "no program headers"},
        {"segment past the end",
         [](auto &b) {
             put32(b, 52 + 16, 400);
             // Raised along with the file size, since otherwise the row would also have more file
             // bytes than memory bytes and could meet that error instead.
             put32(b, 52 + 20, 400);
         },
         "beyond the end"},
        {"file bytes over memory bytes", [](auto &b) { put32(b, 52 + 20, 2); }, "more file bytes"},
        {"nothing to load", [](auto &b) { put32(b, 52, 4); }, "no loadable segment"},
        {"past 4 GiB", [](auto &b) { put32(b, 52 + 12, 0xFFFFFFFE); }, "4 GiB"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> elf = good;
        c.damage(elf);
        std::string error;
        EXPECT_FALSE(parse_elf(elf, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    std::string error;
    // The second segment loads at 2 and so covers bytes 2 and 3 of the first.
    EXPECT_FALSE(parse_elf(
        make_elf({{1, 0, 0, 4, bytes({1, 2, 3, 4})}, {1, 0, 2, 4, bytes({1, 2, 3, 4})}}), error));
    EXPECT_NE(error.find("overlaps"), std::string::npos) << error;
}

TEST(ElfImage, FindsSymbols)
{
    const auto elf = make_elf({{1, 0, 0, 4, bytes({1, 2, 3, 4})}},
                              {{"zolvix_rtt", 0x20000040}, {"zolvix_rtt_x", 0x20000080}});
    std::string error;
    EXPECT_EQ(elf_symbol(elf, "zolvix_rtt", error), 0x20000040u);
    EXPECT_EQ(elf_symbol(elf, "zolvix_rtt_x", error), 0x20000080u);
    EXPECT_FALSE(elf_symbol(elf, "zolvix", error));  // a prefix is not a name
    EXPECT_NE(error.find("no symbol zolvix"), std::string::npos) << error;
    EXPECT_FALSE(elf_symbol(make_elf({{1, 0, 0, 4, bytes({1, 2, 3, 4})}}), "main", error));
    EXPECT_NE(error.find("no symbol table"), std::string::npos) << error;
}

// The test program as the cross compiler built it: its initialised data
// is loaded at data_load in code memory, where the reset handler copies it
// from.
TEST(ElfImage, TestProgramCarriesItsInitialisedDataInCodeMemory)
{
    if (std::string(ZOLVIX_TEST_FIRMWARE).empty())
        GTEST_SKIP() << "no cross compiler: the test program was not built";
    std::ifstream f(ZOLVIX_TEST_FIRMWARE, std::ios::binary);
    const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(f)), {});
    std::string error;
    const auto image = parse_elf(elf, error);
    ASSERT_TRUE(image) << error;
    const auto data_load = elf_symbol(elf, "data_load", error);
    ASSERT_TRUE(data_load) << error;
    const ImageSegment &code = image->segments.at(0);
    EXPECT_EQ(code.address, 0u);
    // All four bytes must lie inside the first segment, or the iterators below would run past its
    // end.
    ASSERT_GE(code.address + code.data.size(), *data_load + 4);
    // counter.c: `increment` (1) is the only initialised variable.
    const size_t at = *data_load - code.address;
    EXPECT_EQ(std::vector<uint8_t>(code.data.begin() + at, code.data.begin() + at + 4),
              bytes({1, 0, 0, 0}));
}

TEST(HexImage, ReadsDataUnderEveryAddressRecord)
{
    // An address record changes the base for the data records after it. The segment base 0x1000 is
    // multiplied by 16 and gives 0x10000, and offset 4 makes it 0x10004; the linear base 0x2000
    // becomes the upper half, 0x20000000. Carriage returns and blank lines are accepted. The last
    // byte brings the sum of a record to zero in its low byte: 04 + 01 + 02 + 03 + 04 is 0E, and
    // 0E + F2 is 100.
    const char *text = ":0400000001020304F2\r\n"  // 0x00000000
                       ":020000021000EC\n"        // segment base 0x10000
                       ":02000400AABB95\n"        // 0x10004
                       ":020000042000DA\n"        // linear base 0x20000000
                       ":03FFFE00C0FFEE53\n"      // 0x2000FFFE, across the 64 KiB offset
                       ":0400000500000101F5\n"    // entry 0x101
                       ":00000001FF\n\n";
    std::string error;
    const auto image = parse_ihex(text, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->segments.size(), 3u);
    EXPECT_EQ(image->segments[0].address, 0u);
    EXPECT_EQ(image->segments[0].data, bytes({1, 2, 3, 4}));
    EXPECT_EQ(image->segments[1].address, 0x10004u);
    EXPECT_EQ(image->segments[1].data, bytes({0xAA, 0xBB}));
    // The three bytes stay one segment: the last one lies at 0x20010000 and does not wrap round to
    // 0x20000000.
    EXPECT_EQ(image->segments[2].address, 0x2000FFFEu);
    EXPECT_EQ(image->segments[2].data, bytes({0xC0, 0xFF, 0xEE}));
    EXPECT_EQ(image->entry, 0x101u);
}

TEST(HexImage, RefusesMalformedFiles)
{
    struct Case {
        const char *name;
        const char *text;
        const char *error;
    };
    // The expected text also fixes which check answers first. The short record announces four data
    // bytes and has three, and its checksum is wrong as well, so the length has to be checked
    // before the sum. The 4 GiB row puts four bytes at 0xFFFFFFFE, the overlap row two bytes at 2
    // over the four at 0.
    const Case cases[] = {
        {"bad checksum", ":0400000001020304F3\n:00000001FF\n", "line 1: checksum"},
        {"no colon", "0400000001020304F2\n:00000001FF\n", "line 1: not an Intel HEX record"},
        {"odd digits", ":0400000001020304F\n:00000001FF\n", "not an Intel HEX record"},
        {"not hex", ":04000000010203G4F2\n:00000001FF\n", "not a hexadecimal digit"},
        {"short record", ":0400000001020303\n:00000001FF\n", "length field says 4"},
        {"no end record", ":0400000001020304F2\n", "no end-of-file record"},
        {"data after the end", ":00000001FF\n:0400000001020304F2\n", "line 2: a record after"},
        {"unknown type", ":00000006FA\n:00000001FF\n", "unknown record type 6"},
        {"bad base length", ":0100000420DB\n:00000001FF\n", "needs 2 data bytes"},
        {"past 4 GiB", ":02000004FFFFFC\n:04FFFE0001020304F5\n:00000001FF\n", "4 GiB"},
        {"overlap", ":0400000001020304F2\n:020002000505F2\n:00000001FF\n", "overlaps"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(parse_ihex(c.text, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(RawImage, SitsAtTheGivenAddressAndFormatsAreTold)
{
    std::string error;
    const auto image = raw_image(bytes({7, 8, 9}), 0x20000000, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->segments.size(), 1u);
    EXPECT_EQ(image->segments[0].address, 0x20000000u);
    EXPECT_FALSE(raw_image({}, 0, error));
    // The first byte still fits at 0xFFFFFFFF, the second would lie past the 32-bit address space.
    EXPECT_FALSE(raw_image(bytes({1, 2}), 0xFFFFFFFF, error));

    const auto elf = make_elf({{1, 0, 0, 4, bytes({1, 2, 3, 4})}});
    const std::string hex = ":0400000001020304F2\n";
    const std::span<const uint8_t> hex_bytes(reinterpret_cast<const uint8_t *>(hex.data()),
                                             hex.size());
    // Content counts as well as the name: ELF magic and a HEX record are recognised under a .bin
    // name, while .hex is enough for bytes that are no record. A leading colon alone does not make
    // a HEX file, as the last line shows.
    EXPECT_EQ(guess_image_format("a.bin", elf), ImageFormat::elf);
    EXPECT_EQ(guess_image_format("a.bin", hex_bytes), ImageFormat::ihex);
    EXPECT_EQ(guess_image_format("a.hex", bytes({0, 1})), ImageFormat::ihex);
    EXPECT_EQ(guess_image_format("a.bin", bytes({':', '0', 'x'})), ImageFormat::binary);
}

}  // namespace
}  // namespace zolvix

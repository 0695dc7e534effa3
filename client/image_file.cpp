/*
 * Parses program files held in memory and looks up symbols in ELF files. The three parsers reduce
 * their input to address-and-bytes pieces and pass them to one shared last step, which alone
 * enforces the order and non-overlap of an image's segments. Offsets and sizes taken from the file
 * are checked against its length before the data behind them is read, because the little-endian
 * readers check nothing. No state outlives a call; a failure travels back as an empty optional
 * with the reason in the caller's string.
 */
#include "image_file.h"

#include <algorithm>
#include <cstdio>

namespace zolvix {

namespace {

// One past the highest 32-bit address, so it needs a 64-bit type; end addresses are compared with
// it in 64 bits, where they cannot wrap to small values.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// ELF constants (32-bit, little-endian).
constexpr size_t kElfHeaderSize = 52;
constexpr size_t kProgramHeaderSize = 32;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 16;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;

// Does no bounds check: the caller must know that both bytes lie inside the span.
uint16_t le16(std::span<const uint8_t> b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t le32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
// Subtracts instead of adding offset and length, so huge values cannot wrap round and pass. With
// 16 bytes, offset 10 and length 8 fail because 8 is more than the 6 left; offset 16 with length 0
// passes.
bool within(std::span<const uint8_t> b, uint64_t offset, uint64_t length)
{
    return offset <= b.size() && length <= b.size() - offset;
}

// Sorts the pieces, joins the ones that touch and refuses overlaps.
std::optional<Image> finish(std::vector<ImageSegment> pieces, std::optional<uint32_t> entry,
                            std::string &error)
{
    // Empty pieces go first: they occupy no memory, and one lying inside another piece would
    // otherwise be reported as an overlap.
    std::erase_if(pieces, [](const ImageSegment &s) { return s.data.empty(); });
    std::stable_sort(
        pieces.begin(), pieces.end(),
        [](const ImageSegment &a, const ImageSegment &b) { return a.address < b.address; });
    Image image;
    image.entry = entry;
    for (ImageSegment &p : pieces) {
        // An end exactly at the limit is allowed, so a piece may fill memory up to 0xffffffff.
        if (p.address + uint64_t{p.data.size()} > kAddressSpace) {
            char text[96];
            std::snprintf(text, sizeof text, "data at 0x%08x runs past the 4 GiB address space",
                          p.address);
            error = text;
            return std::nullopt;
        }
        if (!image.segments.empty()) {
            // Since the pieces are sorted and touching ones are merged, the last segment reaches
            // furthest so far, and comparing with it alone finds any overlap. Two pieces at the
            // same address also end up here, even when their bytes are equal.
            ImageSegment &last = image.segments.back();
            const uint64_t last_end = last.address + uint64_t{last.data.size()};
            if (p.address < last_end) {
                char text[96];
                std::snprintf(text, sizeof text, "data at 0x%08x overlaps data at 0x%08x",
                              p.address, last.address);
                error = text;
                return std::nullopt;
            }
            // For example, 16 bytes at 0x100 followed by 4 bytes at 0x110 become one segment of 20
            // bytes at 0x100.
            if (p.address == last_end) {
                last.data.insert(last.data.end(), p.data.begin(), p.data.end());
                continue;
            }
        }
        image.segments.push_back(std::move(p));
    }
    return image;
}

// Table positions, entry sizes and counts as the file states them; whoever walks a table must
// first check that it fits in the file.
struct ElfHeader {
    uint32_t entry, phoff, shoff;
    uint16_t phentsize, phnum, shentsize, shnum;
};

std::optional<ElfHeader> elf_header(std::span<const uint8_t> b, std::string &error)
{
    // The size test comes first, so the magic bytes and the fixed offsets read below, the last
    // ending at byte 50, are inside the span.
    if (b.size() < kElfHeaderSize || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (b[4] != 1 || b[5] != 1) {
        error = "not a 32-bit little-endian ELF file";
        return std::nullopt;
    }
    return ElfHeader{le32(b, 24), le32(b, 28), le32(b, 32), le16(b, 42),
                     le16(b, 44), le16(b, 46), le16(b, 48)};
}

// Returns -1 for anything that is not a hexadecimal digit, which callers test for before using the
// value.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

uint64_t Image::size() const
{
    uint64_t n = 0;
    for (const ImageSegment &s : segments)
        n += s.data.size();
    return n;
}

ImageFormat guess_image_format(std::string_view path, std::span<const uint8_t> bytes)
{
    // Content wins over the name: an ELF file called "x.hex" is still read as ELF.
    if (bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' &&
        bytes[3] == 'F')
        return ImageFormat::elf;
    // The comparison is case-sensitive, so a name ending in ".Hex" matches none of the suffixes
    // and is judged by its first bytes.
    const auto ends_with = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends_with(".hex") || ends_with(".ihex") || ends_with(".HEX"))
        return ImageFormat::ihex;
    // ":LLAAAATT" of a first record, in hexadecimal digits.
    if (bytes.size() >= 11 && bytes[0] == ':' &&
        std::all_of(bytes.begin() + 1, bytes.begin() + 11,
                    [](uint8_t c) { return hex_digit(static_cast<char>(c)) >= 0; }))
        return ImageFormat::ihex;
    return ImageFormat::binary;
}

std::optional<Image> parse_elf(std::span<const uint8_t> b, std::string &error)
{
    const auto h = elf_header(b, error);
    if (!h)
        return std::nullopt;
    if (h->phnum == 0) {
        error = "the ELF file has no program headers";
        return std::nullopt;
    }
    // Entries may be larger than the 32 bytes used here, so the loop steps by the file's own entry
    // size. Checking the whole table once makes the header reads in the loop safe to do without
    // further tests.
    if (h->phentsize < kProgramHeaderSize ||
        !within(b, h->phoff, uint64_t{h->phentsize} * h->phnum)) {
        error = "the ELF program headers lie beyond the end of the file";
        return std::nullopt;
    }
    std::vector<ImageSegment> pieces;
    for (unsigned i = 0; i < h->phnum; i++) {
        const size_t ph = h->phoff + size_t{i} * h->phentsize;
        const uint32_t type = le32(b, ph);
        const uint32_t offset = le32(b, ph + 4);
        const uint32_t paddr = le32(b, ph + 12);
        const uint32_t filesz = le32(b, ph + 16);
        const uint32_t memsz = le32(b, ph + 20);
        // Segments without file bytes are passed over before the checks below, so their offset is
        // never examined.
        if (type != kPtLoad || filesz == 0)
            continue;
        if (filesz > memsz) {
            error = "segment " + std::to_string(i) + " has more file bytes than memory bytes";
            return std::nullopt;
        }
        if (!within(b, offset, filesz)) {
            error = "segment " + std::to_string(i) + " lies beyond the end of the file";
            return std::nullopt;
        }
        pieces.push_back(
            {paddr, std::vector<uint8_t>(b.begin() + offset, b.begin() + offset + filesz)});
    }
    // The shared last step accepts an empty list, so a file with nothing to load has to be refused
    // here.
    if (pieces.empty()) {
        error = "the ELF file has no loadable segment";
        return std::nullopt;
    }
    return finish(std::move(pieces), h->entry, error);
}

std::optional<Image> parse_ihex(std::string_view text, std::string &error)
{
    std::vector<ImageSegment> pieces;
    std::optional<uint32_t> entry;
    uint32_t base = 0;
    bool ended = false;
    unsigned number = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline; the remaining text then becomes empty, which ends the
        // loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        number++;
        // Trailing blanks and the carriage return of CRLF files must go before the length test,
        // which counts characters.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (ended) {
            error = where + "a record after the end-of-file record";
            return std::nullopt;
        }
        // The shortest record is a colon and 10 digits: length, two address bytes, type and
        // checksum. An even number of digits lets the loop below read them in pairs without
        // passing the end.
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0) {
            error = where + "not an Intel HEX record";
            return std::nullopt;
        }
        std::vector<uint8_t> rec;
        for (size_t i = 1; i < line.size(); i += 2) {
            const int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
            if (hi < 0 || lo < 0) {
                error = where + "not a hexadecimal digit";
                return std::nullopt;
            }
            rec.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        const size_t count = rec[0];
        // The 5 extra bytes are length, address (2), type and checksum. For ":0400000001020304F2"
        // the count is 4 and 9 bytes were decoded.
        if (rec.size() != count + 5) {
            error = where + "the record's length field says " + std::to_string(count) +
                    " data bytes, it holds " + std::to_string(rec.size() >= 5 ? rec.size() - 5 : 0);
            return std::nullopt;
        }
        // The sum of all bytes, checksum included, must be 0 modulo 256. In ":0400000001020304F2"
        // the bytes before the checksum add up to 0x0e, and 0x0e + 0xf2 = 0x100, which leaves 0 in
        // eight bits.
        uint8_t sum = 0;
        for (uint8_t v : rec)
            sum = static_cast<uint8_t>(sum + v);
        if (sum != 0) {
            error = where + "checksum does not match";
            return std::nullopt;
        }
        const uint32_t offset = uint32_t{rec[1]} << 8 | rec[2];
        const uint8_t type = rec[3];
        // A view into this line's bytes, without the checksum; it ends with the loop pass, so data
        // records copy from it.
        const std::span<const uint8_t> data(rec.data() + 4, count);
        const auto need_length = [&](size_t n) {
            if (count == n)
                return true;
            error = where + "record type " + std::to_string(type) + " needs " + std::to_string(n) +
                    " data bytes";
            return false;
        };
        switch (type) {
        case 0x00: {
            // Added in 64 bits so that the limit test sees the true end: base 0xffff0000 with
            // offset 0xfff8 and 16 bytes ends at 0x100000008 and is refused.
            const uint64_t at = uint64_t{base} + offset;
            if (at + count > kAddressSpace) {
                error = where + "data runs past the 4 GiB address space";
                return std::nullopt;
            }
            pieces.push_back(
                {static_cast<uint32_t>(at), std::vector<uint8_t>(data.begin(), data.end())});
            break;
        }
        case 0x01:
            if (!need_length(0))
                return std::nullopt;
            ended = true;
            break;
        case 0x02:
            if (!need_length(2))
                return std::nullopt;
            // The value counts 16-byte units: 0x1000 gives base 0x10000. It replaces the earlier
            // base and holds until the next type 2 or 4 record.
            base = (uint32_t{data[0]} << 8 | data[1]) << 4;
            break;
        case 0x03:
            if (!need_length(4))
                return std::nullopt;
            // Segment times 16 plus offset: 0x1234 and 0x0010 give 0x12350. A later start record
            // of either kind overwrites this one.
            entry = ((uint32_t{data[0]} << 8 | data[1]) << 4) + (uint32_t{data[2]} << 8 | data[3]);
            break;
        case 0x04:
            if (!need_length(2))
                return std::nullopt;
            // The value is the upper half of the address: 0x0800 gives base 0x08000000.
            base = (uint32_t{data[0]} << 8 | data[1]) << 16;
            break;
        case 0x05:
            if (!need_length(4))
                return std::nullopt;
            entry = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 |
                    data[3];
            break;
        default:
            error = where + "unknown record type " + std::to_string(type);
            return std::nullopt;
        }
    }
    // Without this, a file cut off after a complete line would load as if it were whole.
    if (!ended) {
        error = "no end-of-file record";
        return std::nullopt;
    }
    return finish(std::move(pieces), entry, error);
}

std::optional<Image> raw_image(std::span<const uint8_t> bytes, uint32_t address, std::string &error)
{
    if (bytes.empty()) {
        error = "the file is empty";
        return std::nullopt;
    }
    // A raw file names no start address, so the entry stays empty. The shared step still checks
    // that the bytes fit below 4 GiB.
    return finish({{address, std::vector<uint8_t>(bytes.begin(), bytes.end())}}, std::nullopt,
                  error);
}

std::optional<uint32_t> elf_symbol(std::span<const uint8_t> b, std::string_view name,
                                   std::string &error)
{
    const auto h = elf_header(b, error);
    if (!h)
        return std::nullopt;
    if (h->shentsize < kSectionHeaderSize ||
        !within(b, h->shoff, uint64_t{h->shentsize} * h->shnum)) {
        error = "the ELF section headers lie beyond the end of the file";
        return std::nullopt;
    }
    bool has_symbols = false;
    for (unsigned i = 0; i < h->shnum; i++) {
        const size_t sh = h->shoff + size_t{i} * h->shentsize;
        if (le32(b, sh + 4) != kShtSymtab)
            continue;
        has_symbols = true;
        const uint32_t offset = le32(b, sh + 16), size = le32(b, sh + 20), link = le32(b, sh + 24);
        // The link is the index of the section holding the names; it must be in range before that
        // section's header is read.
        if (link >= h->shnum || !within(b, offset, size)) {
            error = "the ELF symbol table is damaged";
            return std::nullopt;
        }
        const size_t strh = h->shoff + size_t{link} * h->shentsize;
        const uint32_t str_offset = le32(b, strh + 16), str_size = le32(b, strh + 20);
        if (!within(b, str_offset, str_size)) {
            error = "the ELF string table lies beyond the end of the file";
            return std::nullopt;
        }
        const std::string_view strings(reinterpret_cast<const char *>(b.data()) + str_offset,
                                       str_size);
        // Steps through whole 16-byte entries; a shorter remainder at the end is ignored.
        for (size_t s = offset; s + kSymbolSize <= uint64_t{offset} + size; s += kSymbolSize) {
            const uint32_t at = le32(b, s);
            // An entry whose name offset lies outside the string table is skipped, and the search
            // goes on.
            if (at >= strings.size())
                continue;
            const std::string_view rest = strings.substr(at);
            // The size test demands a terminating zero: a name that runs to the end of the table
            // without one has the same length as the text left, and is not accepted. The first
            // match wins.
            if (rest.substr(0, rest.find('\0')) == name && rest.size() > name.size())
                return le32(b, s + 4);
        }
    }
    error = has_symbols ? "no symbol " + std::string(name) + " in the ELF file"
                        : "the ELF file has no symbol table";
    return std::nullopt;
}

}  // namespace zolvix

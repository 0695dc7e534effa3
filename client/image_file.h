// Program images for `zolvix load` and `zolvix run`: ELF (the loadable
// segments at their load addresses), Intel HEX and raw binary, each turned
// into sorted, non-overlapping pieces of memory. Also the symbol table of an
// ELF file, for addresses the program knows by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolvix {

struct ImageSegment {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

struct Image {
    std::vector<ImageSegment> segments;  // sorted by address, never overlapping
    std::optional<uint32_t> entry;       // the start address the file names
    uint64_t size() const;               // bytes in all segments
};

enum class ImageFormat { elf, ihex, binary };

// The format of a file: ELF by its magic number, Intel HEX by a ".hex" or
// ".ihex" name or a first line that is a record, else raw binary.
ImageFormat guess_image_format(std::string_view path, std::span<const uint8_t> bytes);

// Parsers. On failure they return nullopt and say why in `error`
// ("segment 2 lies beyond the end of the file", "line 3: checksum ...").
// ELF: 32-bit little-endian; every PT_LOAD segment with file bytes, at its
// physical (load) address; the part of a segment past its file bytes
// (zero-initialised data) is left to the program's start-up code.
std::optional<Image> parse_elf(std::span<const uint8_t> bytes, std::string &error);
// Intel HEX: data, end of file, extended segment and linear address, start
// segment and linear address records; every checksum is checked.
std::optional<Image> parse_ihex(std::string_view text, std::string &error);
// A raw binary at `address`.
std::optional<Image> raw_image(std::span<const uint8_t> bytes, uint32_t address,
                               std::string &error);

// The value of the symbol `name` in an ELF file's symbol table.
std::optional<uint32_t> elf_symbol(std::span<const uint8_t> bytes, std::string_view name,
                                   std::string &error);

}  // namespace zolvix

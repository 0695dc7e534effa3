// Pieces of the zolvix command that need no server: argument numbers,
// output formats (hex dump, JSON text, progress line) and register names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zolvix::cli {

// Decimal or 0x-hexadecimal; with `sizes`, a K (1024) or M (1048576) suffix
// multiplies. nullopt when malformed or above `max`.
std::optional<uint64_t> parse_number(std::string_view text, bool sizes = false,
                                     uint64_t max = UINT32_MAX);

// Core register numbers by name (r0..r15, sp, lr, pc, xpsr, msp, psp) or
// number; nullopt when unknown.
std::optional<unsigned> register_number(std::string_view name);
// The name shown for a register number ("r0", "sp", "xpsr"...).
std::string register_name(unsigned number);
// Registers shown by "regs", in order.
constexpr unsigned kShownRegisters = 19;

// "20000000  00 11 ... ff  |..ascii..|" lines, 16 bytes each, addresses from
// `address`.
std::string hex_dump(uint32_t address, std::span<const uint8_t> bytes);

// A JSON string literal (quotes included) of `text`.
std::string json_string(std::string_view text);

// "512.0 KiB / 1.0 MiB  50%  1.2 MiB/s  0:01 left", the progress line of a
// transfer `seconds` after its start.
std::string progress_line(uint64_t done, uint64_t total, double seconds);
// "1.5 KiB", "12 B", "3.0 MiB".
std::string byte_size(double bytes);

}  // namespace zolvix::cli

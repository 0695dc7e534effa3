/*
 * Turns typed text into bounded numbers and register numbers, and turns bytes and counters into
 * text for output. The functions keep no state and do no I/O, so they can be called in any order.
 * Register lookup and display share one table whose index is the register number, which keeps the
 * two in agreement. Lookup falls back to parse_number for plain numbers, and progress_line takes
 * its amounts and its rate from byte_size.
 */
#include "zolvix_cli.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace zolvix::cli {

// The suffix comes off before the base is chosen, so the two combine: "0x10K" with `sizes` gives
// 16 * 1024 = 16384. A lone "K" leaves no digits and gives nullopt.
std::optional<uint64_t> parse_number(std::string_view text, bool sizes, uint64_t max)
{
    uint64_t multiplier = 1;
    if (sizes && !text.empty()) {
        const char last = text.back();
        if (last == 'K' || last == 'k')
            multiplier = 1024;
        else if (last == 'M' || last == 'm')
            multiplier = 1024 * 1024;
        if (multiplier != 1)
            text.remove_suffix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The digits must reach the end of the text: "12z" stops at the z and is refused, as is a
    // number too large for 64 bits.
    if (ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    // Dividing the limit instead of multiplying the value keeps the test free of overflow: with
    // max 0xFFFFFFFF and an M suffix the largest value accepted is 4095.
    if (value > max / multiplier)
        return std::nullopt;
    return value * multiplier;
}

namespace {
constexpr std::array<std::string_view, kShownRegisters> kRegisterNames = {
    "r0",  "r1",  "r2",  "r3", "r4", "r5", "r6",   "r7",  "r8",  "r9",
    "r10", "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp",
};
}  // namespace

std::optional<unsigned> register_number(std::string_view name)
{
    for (unsigned i = 0; i < kRegisterNames.size(); i++)
        if (name == kRegisterNames[i])
            return i;
    if (name == "r13")
        return 13u;
    if (name == "r14")
        return 14u;
    if (name == "r15")
        return 15u;
    // Plain numbers need not be in the table: "16" gives the same register as "xpsr", and "200" is
    // accepted although it has no name, while "r16" is refused.
    auto n = parse_number(name, false, 255);
    if (n)
        return static_cast<unsigned>(*n);
    return std::nullopt;
}

std::string register_name(unsigned number)
{
    if (number < kRegisterNames.size())
        return std::string(kRegisterNames[number]);
    std::string name = "r";
    name += std::to_string(number);
    return name;
}

std::string hex_dump(uint32_t address, std::span<const uint8_t> bytes)
{
    std::string out;
    char buf[16];
    for (size_t line = 0; line < bytes.size(); line += 16) {
        std::snprintf(buf, sizeof buf, "%08x ", static_cast<unsigned>(address + line));
        out += buf;
        std::string ascii;
        for (size_t i = 0; i < 16; i++) {
            if (i == 8)
                out += ' ';
            if (line + i < bytes.size()) {
                const uint8_t b = bytes[line + i];
                std::snprintf(buf, sizeof buf, " %02x", b);
                out += buf;
                ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            } else {
                // Three blanks replace a missing " xx", so the text column of a short last line
                // stays aligned.
                out += "   ";
            }
        }
        out += "  |" + ascii + "|\n";
    }
    return out;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            // Serial texts are bytes, not UTF-8: every byte outside printable
            // ASCII becomes the code point of the same value.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string byte_size(double bytes)
{
    char buf[32];
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    return buf;
}

std::string progress_line(uint64_t done, uint64_t total, double seconds)
{
    // An empty transfer counts as complete, which also avoids a division by zero.
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    std::string line = byte_size(static_cast<double>(done)) + " / " +
                       byte_size(static_cast<double>(total)) + "  " + std::to_string(percent) + "%";
    if (seconds > 0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        // Adding 0.5 rounds to the nearest second: 1 MiB of 3 MiB done after 2 s leaves 2 MiB at
        // 0.5 MiB/s, shown as 0:04.
        const auto left =
            static_cast<unsigned long>(static_cast<double>(total - done) / rate + 0.5);
        char buf[48];
        std::snprintf(buf, sizeof buf, "  %s/s  %lu:%02lu left", byte_size(rate).c_str(), left / 60,
                      left % 60);
        line += buf;
    }
    return line;
}

}  // namespace zolvix::cli

// Reply assembly and parsing, apart from the socket: reply units, reply
// lines against their formats, the device-information record, addresses and
// names.
#include "zolvix_client.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zolvix {

// Because the switch has no default, a compiler that checks enum switches can point out an
// enumerator added without a name. The return after it covers a value that matches no case.
const char *error_name(Error e)
{
    switch (e) {
    case Error::none:
        return "none";
    case Error::argument:
        return "argument";
    case Error::connect:
        return "connect";
    case Error::io:
        return "io";
    case Error::timeout:
        return "timeout";
    case Error::protocol:
        return "protocol";
    case Error::refused:
        return "refused";
    case Error::target:
        return "target";
    }
    return "unknown";
}

// The mode is a direct index into the table: 2 gives "debug", and 4 or more gives "unknown".
const char *probe_mode_name(uint8_t mode)
{
    constexpr const char *names[] = {"dfu", "mass", "debug", "vesk"};
    return mode < std::size(names) ? names[mode] : "unknown";
}

// The table is indexed by the numeric value of the enum, so its order must follow the enumerators
// of TargetState.
const char *target_state_name(TargetState s)
{
    constexpr const char *names[] = {"unknown", "running", "halted", "reset", "debug-running"};
    const auto i = static_cast<size_t>(s);
    return i < std::size(names) ? names[i] : "unknown";
}

// ---------------------------------------------------------------------------

void ReplyParser::expect_line(size_t max_length)
{
    // Switches to line mode and drops any bytes of an unfinished unit. The limit counts the
    // newline too.
    line_ = true;
    limit_ = max_length;
    state_ = State::need_more;
    unit_.clear();
}

void ReplyParser::expect_bytes(size_t n)
{
    line_ = false;
    limit_ = n;
    unit_.clear();
    unit_.reserve(n);
    // A unit of zero bytes is complete at once; otherwise a caller would wait for input that the
    // unit does not need.
    state_ = n == 0 ? State::complete : State::need_more;
}

// Consumes input up to the end of the current unit and returns how many bytes it took. Bytes past
// that point stay with the caller, who must take the unit and feed the rest again, perhaps after
// choosing another mode.
size_t ReplyParser::feed(std::span<const uint8_t> bytes)
{
    size_t used = 0;
    while (state_ == State::need_more && used < bytes.size()) {
        if (line_) {
            const uint8_t c = bytes[used++];
            unit_.push_back(c);
            // The newline is tested before the limit, so with a limit of 4 "abc\n" completes,
            // while "abcd" becomes too_long on its fourth byte.
            if (c == '\n')
                state_ = State::complete;
            else if (unit_.size() >= limit_)
                state_ = State::too_long;
        } else {
            // Takes the smaller of what is on hand and what the unit still lacks, so a unit may
            // arrive in pieces without running into the next one.
            const size_t n = std::min(bytes.size() - used, limit_ - unit_.size());
            unit_.insert(unit_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                         bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
            used += n;
            if (unit_.size() == limit_)
                state_ = State::complete;
        }
    }
    return used;
}

// Returns the line with its newline, which parse_reply_line requires. The mode and limit stay set,
// so the next feed starts another line under the same limit.
std::string ReplyParser::take_line()
{
    std::string s(unit_.begin(), unit_.end());
    unit_.clear();
    state_ = State::need_more;
    return s;
}

std::vector<uint8_t> ReplyParser::take_bytes()
{
    std::vector<uint8_t> v;
    // The swap hands over the buffer without copying and leaves unit_ empty for the next unit.
    v.swap(unit_);
    state_ = State::need_more;
    return v;
}

// ---------------------------------------------------------------------------

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Parses the whole of `s` as an integer in `base` within [lo, hi].
bool whole_number(std::string_view s, int base, int64_t lo, int64_t hi, int64_t &out)
{
    if (s.empty() || s[0] == '+')
        return false;
    const char *first = s.data();
    const char *last = s.data() + s.size();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(first, last, v, base);
    // Requiring p to reach the end rejects trailing characters such as "12x". An overflowing
    // number is caught through ec, and out is written on success alone.
    if (ec != std::errc() || p != last || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Checks one token against one format element. Numbers must be in canonical form, so "007", "-0"
// and "-05" all fail for %d.
bool match_field(std::string_view element, std::string_view token, Field &f)
{
    if (element == "%d") {
        if (token.size() > 1 && token[0] == '-' && token[1] == '0')
            return false;
        if (token.size() > 1 && token[0] == '0')
            return false;
        return whole_number(token, 10, INT32_MIN, INT32_MAX, f.number);
    }
    if (element == "%u") {
        if (token.empty() || token[0] == '-' || (token.size() > 1 && token[0] == '0'))
            return false;
        return whole_number(token, 10, 0, UINT32_MAX, f.number);
    }
    if (element == "%x") {
        if (token.empty() || token.size() > 8 || token[0] == '-' ||
            (token.size() > 1 && token[0] == '0'))
            return false;
        // from_chars would also take upper-case hex digits, so they are ruled out here.
        for (char c : token)
            if (!(is_digit(c) || (c >= 'a' && c <= 'f')))
                return false;
        return whole_number(token, 16, 0, UINT32_MAX, f.number);
    }
    if (element == "%f") {
        // [-]digits.dddddd
        std::string_view t = token;
        if (!t.empty() && t[0] == '-')
            t.remove_prefix(1);
        const size_t dot = t.find('.');
        // Needs at least one digit before the dot and exactly six after it: "-1.500000" passes,
        // ".500000" and "1.5" do not.
        if (dot == std::string_view::npos || dot == 0 || t.size() - dot - 1 != 6)
            return false;
        for (size_t i = 0; i < t.size(); i++)
            if (i != dot && !is_digit(t[i]))
                return false;
        // strtod needs a terminated string, which a view into the line does not provide, hence the
        // copy.
        f.real = std::strtod(std::string(token).c_str(), nullptr);
        return true;
    }
    if (element == "%s") {
        f.text = std::string(token);
        return true;
    }
    // Anything else in the format is literal text and must equal the token exactly.
    return element == token;
}

}  // namespace

// Walks format and line together, one space-separated element at a time, and returns the values in
// format order; literals add no field. With "ok %d %r", the line "ok 7 a b\n" yields 7 and "a b".
std::optional<std::vector<Field>> parse_reply_line(std::string_view line, std::string_view format)
{
    if (line.empty() || line.back() != '\n')
        return std::nullopt;
    line.remove_suffix(1);
    if (line.find('\n') != std::string_view::npos)
        return std::nullopt;

    std::vector<Field> fields;
    size_t pos = 0;
    bool first = true;
    while (!format.empty()) {
        const size_t sp = format.find(' ');
        const std::string_view element = format.substr(0, sp);
        format = sp == std::string_view::npos ? std::string_view() : format.substr(sp + 1);
        if (!first) {
            // Exactly one space separates elements. A second space makes an empty token, which %s
            // accepts but the number elements refuse.
            if (pos >= line.size() || line[pos] != ' ')
                return std::nullopt;
            pos++;
        }
        first = false;
        Field f;
        if (element == "%r") {
            if (!format.empty())
                return std::nullopt;  // %r only last
            f.text = std::string(line.substr(pos));
            pos = line.size();
            fields.push_back(std::move(f));
            break;
        }
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        if (!match_field(element, line.substr(pos, end - pos), f))
            return std::nullopt;
        pos = end;
        if (element.size() >= 2 && element[0] == '%')
            fields.push_back(std::move(f));
    }
    // Text left over after the last format element makes the whole line a mismatch.
    if (pos != line.size())
        return std::nullopt;
    return fields;
}

// Reads little-endian. Bytes past the end count as zero, so 01 02 alone gives 0x0201.
uint32_t get_u32(std::span<const uint8_t> bytes, size_t offset)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        if (offset + i < bytes.size())
            v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
}

// Writes little-endian and drops the bytes that would fall past the end of the span.
void put_u32(std::span<uint8_t> bytes, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4 && offset + i < bytes.size(); i++)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::optional<DeviceInfo> parse_device_info(std::span<const uint8_t> record)
{
    // The fixed offsets below reach byte 40 without further checks, so kDeviceInfoSize must be at
    // least 41.
    if (record.size() < kDeviceInfoSize)
        return std::nullopt;
    DeviceInfo info;
    info.probe_id = get_u32(record, 0);
    size_t n = 0;
    // The serial takes bytes 4 to 35. It ends at the first zero byte, or fills all 32 without a
    // terminator.
    while (n < 32 && record[4 + n] != 0)
        n++;
    info.serial.assign(reinterpret_cast<const char *>(record.data() + 4), n);
    info.vendor_id = static_cast<uint16_t>(record[36] | record[37] << 8);
    info.product_id = static_cast<uint16_t>(record[38] | record[39] << 8);
    info.in_use = record[40];
    return info;
}

// ---------------------------------------------------------------------------

std::optional<Address> parse_address(std::string_view text)
{
    Address a;
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1"
        // and the rest is ":80".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            port = rest.substr(1);
            if (port.empty())
                return std::nullopt;
        }
    } else {
        const size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            if (text.find(':') != colon)
                return std::nullopt;  // a bare IPv6 address needs brackets
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty())
                return std::nullopt;
        }
    }
    if (host.empty() && port.empty())
        return std::nullopt;
    // A missing part keeps the default from Address, so ":80" changes the port alone.
    if (!host.empty())
        a.host = std::string(host);
    if (!port.empty()) {
        int64_t p = 0;
        if (!whole_number(port, 10, 1, 65535, p))
            return std::nullopt;
        a.port = static_cast<uint16_t>(p);
    }
    return a;
}

// A malformed variable is ignored here in favour of the defaults, whereas server_from_environment
// reports it.
Address default_address()
{
    if (const char *env = std::getenv(kServerEnvironment)) {
        if (auto a = parse_address(env))
            return *a;
    }
    return Address{};
}

std::optional<Address> parse_server_address(std::string_view text, std::string &why)
{
    // parse_address would take a bare number such as "4444" as a host name, so it is turned down
    // first with a hint.
    const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (digits_only) {
        const std::string t(text);
        why = t + ": a port alone; write :" + t + " (or " + kDefaultHost + ":" + t + ")";
        return std::nullopt;
    }
    auto a = parse_address(text);
    if (!a)
        why =
            std::string(text) + ": expected HOST:PORT, HOST, :PORT or [V6ADDR]:PORT, port 1..65535";
    return a;
}

std::optional<Address> server_from_environment(std::string &why)
{
    const char *env = std::getenv(kServerEnvironment);
    // Unset and empty both mean the default address and leave why untouched.
    if (!env || !*env)
        return Address{};
    auto a = parse_server_address(env, why);
    // The reason already begins with the rejected text, so the prefix makes it read as NAME=value
    // followed by the explanation.
    if (!a)
        why = std::string(kServerEnvironment) + "=" + why;
    return a;
}

std::string to_string(const Address &a)
{
    // A host containing a colon gets brackets, without which parse_address would refuse the
    // result.
    if (a.host.find(':') != std::string::npos)
        return "[" + a.host + "]:" + std::to_string(a.port);
    return a.host + ":" + std::to_string(a.port);
}

}  // namespace zolvix

// The text control protocol of an emulated bus (see emu_control.h).
#include "emu_control.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

namespace emu {

namespace {

// Only bare hex digits pass, so the signs, blanks and 0x prefix that strtoul would accept are
// refused. Callers pick max_digits to fit the type they cast to: 2 digits fit a uint8_t and 4 fit
// a uint16_t, so those casts lose nothing.
std::optional<unsigned long> parse_hex(const std::string &text, size_t max_digits)
{
    if (text.empty() || text.size() > max_digits)
        return std::nullopt;
    // isxdigit is undefined for negative values, and a plain char may be signed, hence the cast to
    // unsigned char.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return std::strtoul(text.c_str(), nullptr, 16);
}

std::optional<int> parse_count(const std::string &text)
{
    // Nine digits is at most 999999999, which fits a 32-bit int, so atoi below cannot overflow. A
    // minus sign fails the digit check, so the result is never negative.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    return std::atoi(text.c_str());
}

std::string hex_of(const uint8_t *data, size_t size)
{
    // The "-" keeps an empty field visible, so an exchange line always splits into the same number
    // of words.
    if (size == 0)
        return "-";
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0x3b becomes "3b".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string describe(const Probe &p, size_t number)
{
    char line[160];
    std::snprintf(line, sizeof line, "probe %zu %04x:%04x %s %s %s\n", number, p.config().vid,
                  p.config().pid, p.serial_text().c_str(), p.plugged() ? "plugged" : "unplugged",
                  p.devnode().c_str());
    return line;
}

// A request's words and what it needs to run.
struct Request {
    Bus &bus;
    std::vector<std::string> words;
    std::string data;  // data lines of the reply
};

using Handler = std::function<std::string(Request &)>;  // empty = ok, else error

// Probe N of words[1].
Probe *probe_arg(Request &r, std::string *error)
{
    const std::vector<Probe *> probes = r.bus.probes();
    std::optional<int> n = r.words.size() > 1 ? parse_count(r.words[1]) : std::nullopt;
    if (!n || *n < 1 || static_cast<size_t>(*n) > probes.size()) {
        *error = "no such probe (1 to " + std::to_string(probes.size()) + ")";
        return nullptr;
    }
    return probes[static_cast<size_t>(*n) - 1];
}

// The fault requests: N COUNT [STATUS] [only=CMD].
std::string inject_fault(Request &r, FaultKind kind, std::optional<uint8_t> default_status)
{
    std::string error;
    Probe *p = probe_arg(r, &error);
    if (p == nullptr)
        return error;
    std::optional<int> count = r.words.size() > 2 ? parse_count(r.words[2]) : std::nullopt;
    if (!count || *count < 1)
        return "expected a count of 1 or more";
    Fault fault;
    fault.kind = kind;
    fault.count = *count;
    fault.status = default_status.value_or(kStatusOk);
    for (size_t i = 3; i < r.words.size(); ++i) {
        const std::string &w = r.words[i];
        if (w.rfind("only=", 0) == 0) {
            const std::string cmd = w.substr(5);
            std::optional<unsigned long> v = parse_hex(cmd, 4);
            if (!v || (cmd.size() != 2 && cmd.size() != 4))
                return "bad command '" + cmd + "'";
            // Two digits name a command by its first byte and go through the one-argument
            // emu::cmd, as the single-byte entries of the firmware's command table do. Four digits
            // are already the full id: F23B becomes 0xF23B.
            fault.only =
                cmd.size() == 2 ? emu::cmd(static_cast<uint8_t>(*v)) : static_cast<uint16_t>(*v);
        } else if (default_status && i == 3) {
            std::optional<unsigned long> v = parse_hex(w, 2);
            if (!v)
                return "bad status '" + w + "'";
            fault.status = static_cast<uint8_t>(*v);
        } else {
            return "unexpected '" + w + "'";
        }
    }
    p->inject(fault);
    return "";
}

// Declared ahead because the help handler in the table calls it before its definition.
std::string help_text();

// The array size must match the number of entries. A smaller list would leave entries with a null
// name, which run_control_request would then compare with the request word. A new request also
// needs its line in help_text.
const std::array<std::pair<const char *, Handler>, 15> kRequests = {{
    {"help",
     [](Request &r) {
         r.data = help_text();
         // The lambdas deduce their return type, so each return has to be a std::string. A bare ""
         // next to it would not compile.
         return std::string();
     }},
    {"list",
     [](Request &r) {
         size_t n = 0;
         for (Probe *p : r.bus.probes())
             r.data += describe(*p, ++n);
         return std::string();
     }},
    {"add",
     [](Request &r) {
         if (r.words.size() != 2)
             return std::string("expected add PID[:SERIAL]");
         ProbeConfig config;
         std::string error = parse_probe_argument(r.words[1], &config);
         if (!error.empty())
             return error;
         Probe &p = r.bus.add_probe(config);
         // The new probe's number is the bus's probe count after the add, which matches the
         // numbering from 1 that list and probe_arg use.
         r.data = describe(p, r.bus.probes().size());
         return std::string();
     }},
    {"unplug",
     [](Request &r) {
         std::string error;
         if (Probe *p = probe_arg(r, &error))
             r.bus.unplug(*p);
         return error;
     }},
    {"replug",
     [](Request &r) {
         std::string error;
         if (Probe *p = probe_arg(r, &error))
             r.bus.replug(*p);
         return error;
     }},
    {"trace",
     [](Request &r) {
         std::string error;
         Probe *p = probe_arg(r, &error);
         if (p == nullptr)
             return error;
         // A missing HEX word and extra words both end up as an empty string here, so one check
         // covers them together with an odd digit count. "trace 1 0a ff" is refused because the
         // bytes must form a single word.
         const std::string hex = r.words.size() == 3 ? r.words[2] : "";
         if (hex.empty() || hex.size() % 2 != 0)
             return std::string("expected trace N HEX");
         std::vector<uint8_t> bytes;
         for (size_t i = 0; i < hex.size(); i += 2) {
             std::optional<unsigned long> v = parse_hex(hex.substr(i, 2), 2);
             if (!v)
                 return "bad hex '" + hex.substr(i, 2) + "'";
             bytes.push_back(static_cast<uint8_t>(*v));
         }
         // Reached only when every pair has parsed, so a bad digit late in HEX queues none of the
         // bytes before it.
         p->push_trace(bytes);
         return std::string();
     }},
    {"latency",
     [](Request &r) {
         std::string error;
         Probe *p = probe_arg(r, &error);
         if (p == nullptr)
             return error;
         unsigned ms = 0;
         if (r.words.size() != 3 || !parse_latency_ms(r.words[2], &ms))
             return std::string("expected latency N MS (0 to 60000)");
         p->set_latency_ms(ms);
         return std::string();
     }},
    {"busy", [](Request &r) { return inject_fault(r, FaultKind::Status, kStatusApWait); }},
    {"fail", [](Request &r) { return inject_fault(r, FaultKind::Status, kStatusCmdError); }},
    {"stall", [](Request &r) { return inject_fault(r, FaultKind::Stall, std::nullopt); }},
    {"short", [](Request &r) { return inject_fault(r, FaultKind::Short, std::nullopt); }},
    {"clear-faults",
     [](Request &r) {
         std::string error;
         if (Probe *p = probe_arg(r, &error))
             p->clear_faults();
         return error;
     }},
    {"log",
     [](Request &r) {
         std::string error;
         Probe *p = probe_arg(r, &error);
         if (p == nullptr)
             return error;
         // One line per logged block. A data phase that arrived in several transfers, or a reply
         // taken in several reads, shows up joined in its single OUT or IN field.
         for (const Exchange &e : p->log()) {
             char ep[8];
             std::snprintf(ep, sizeof ep, "%02x", e.endpoint);
             r.data += std::string("exchange ") + ep + " " + hex_of(e.cmd.data(), e.cmd.size()) +
                       " " + hex_of(e.out_data.data(), e.out_data.size()) + " " +
                       hex_of(e.in_data.data(), e.in_data.size()) + "\n";
         }
         return std::string();
     }},
    {"clear-log",
     [](Request &r) {
         std::string error;
         if (Probe *p = probe_arg(r, &error))
             p->clear_log();
         return error;
     }},
    {"state",
     [](Request &r) {
         std::string error;
         Probe *p = probe_arg(r, &error);
         if (p == nullptr)
             return error;
         const ProbeState s = p->state();
         char line[160];
         std::snprintf(line, sizeof line,
                       "state mode %u claimed %d trace %d trace-pending %zu resets %u\n", s.mode,
                       s.claimed ? 1 : 0, s.trace_enabled ? 1 : 0, p->trace_pending(), s.resets);
         r.data = line;
         return std::string();
     }},
}};

std::string help_text()
{
    return "requests: help, list, add PID[:SERIAL], unplug N, replug N, trace N HEX,\n"
           "  latency N MS,\n"
           "  busy N COUNT [STATUS] [only=CMD], fail N COUNT [STATUS] [only=CMD],\n"
           "  stall N COUNT [only=CMD], short N COUNT [only=CMD], clear-faults N,\n"
           "  log N, clear-log N, state N\n";
}

}  // namespace

// *ms is written only on success. "60000" is accepted, "60001" and "-1" are refused.
bool parse_latency_ms(const std::string &text, unsigned *ms)
{
    std::optional<int> n = parse_count(text);
    if (!n || *n > static_cast<int>(kMaxLatencyMs))
        return false;
    *ms = static_cast<unsigned>(*n);
    return true;
}

bool is_probe_pid(uint16_t pid)
{
    for (uint16_t p : {kPid3744, kPid3748, kPid374A, kPid374B, kPid374D, kPid374E})
        if (p == pid)
            return true;
    return false;
}

// *config is overwritten as soon as the PID is accepted, before the serial is checked, so a caller
// must not use it when an error is returned.
std::string parse_probe_argument(const std::string &text, ProbeConfig *config)
{
    // Without a colon, find returns npos and substr(0, npos) yields the whole text as the PID. A
    // colon with nothing after it is an error, not a request for a made-up serial.
    const size_t colon = text.find(':');
    std::optional<unsigned long> pid = parse_hex(text.substr(0, colon), 4);
    if (!pid || !is_probe_pid(static_cast<uint16_t>(*pid)))
        return "unknown probe product id in '" + text + "'";
    *config = *pid == kPid374E ? v3_probe("") : v2_probe("", static_cast<uint16_t>(*pid));
    config->serial_descriptor.clear();  // made up by the bus
    if (colon == std::string::npos)
        return "";
    const std::string serial = text.substr(colon + 1);
    // The length picks the form: 2 + 24 = 26 characters starting with 0x are binary bytes, while
    // exactly 24 characters are taken as text whatever they contain.
    if (serial.size() == 26 && serial.rfind("0x", 0) == 0) {
        std::array<uint8_t, 12> bytes{};
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Byte i sits after the prefix at 2 + 2 * i, so byte 0 is read from position 2 and
            // byte 11 from position 24.
            std::optional<unsigned long> b = parse_hex(serial.substr(2 + 2 * i, 2), 2);
            if (!b)
                return "bad hex serial in '" + text + "'";
            bytes[i] = static_cast<uint8_t>(*b);
        }
        config->serial_descriptor = serial_descriptor_26(bytes);
    } else if (serial.size() == 24) {
        config->serial_descriptor = serial_descriptor_50(serial);
    } else {
        return "serial must be 24 characters or 0x and 24 hex digits: '" + text + "'";
    }
    return "";
}

std::string run_control_request(Bus &bus, const std::string &line)
{
    Request r{bus, {}, {}};
    std::istringstream in(line);
    // Extraction with >> skips runs of blanks, so extra spaces or a trailing carriage return never
    // produce empty words.
    for (std::string w; in >> w;)
        r.words.push_back(w);
    if (r.words.empty())
        return "error empty request\n";
    for (const auto &[name, handler] : kRequests) {
        if (r.words[0] != name)
            continue;
        const std::string error = handler(r);
        // On an error, data lines the handler may have gathered are dropped and only the error
        // line goes out.
        return error.empty() ? r.data + "ok\n" : "error " + error + "\n";
    }
    return "error unknown request '" + r.words[0] + "' (try help)\n";
}

}  // namespace emu

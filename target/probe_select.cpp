/*
 * Turns the text given to --probe into one entry of the server's list, and manages the use of that
 * probe on a connection. select_probe does the matching, and choose_probe runs it over a
 * short-lived connection of its own. ProbeUse::open notes in entered_ whether it set out to change
 * the probe's mode, and release and give_back read that flag to pick the matching close. Failures
 * travel in a Refusal, copied from the connection before another exchange can replace its error.
 */
#include "probe_select.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zolvix::target {

namespace {

// A whole number in `text` of the given base, at most `max`.
std::optional<uint64_t> whole_number(const std::string &text, int base, uint64_t max)
{
    // strtoull would skip a leading space and accept a sign, turning -1 into a huge number, so
    // these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // Text left over refuses the number: "12ab" in base 10 stops at the a. A value too large for
    // strtoull comes back as its maximum, which is above both limits used here.
    if (*end != '\0' || v > max)
        return std::nullopt;
    return v;
}

std::string hex_id(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

Refusal refusal_of(const Connection &c)
{
    return {c.error(), c.error_text()};
}

}  // namespace

// There is no default case, so a compiler can warn when an Error is added and not placed here. An
// unplaced one ends as kExitRefused.
int exit_status_of(Error e)
{
    switch (e) {
    case Error::connect:
    case Error::io:
    case Error::timeout:
        return kExitUnreachable;
    case Error::argument:
        return kExitUsage;
    case Error::none:
    case Error::protocol:
    case Error::refused:
    case Error::target:
        break;
    }
    return kExitRefused;
}

std::string probe_id_text(const ProbeEntry &probe)
{
    return hex_id(probe.info.probe_id);
}

std::string describe_probe(const ProbeEntry &probe)
{
    return std::to_string(probe.position) + " " + hex_id(probe.info.probe_id) + " " +
           probe.info.serial;
}

std::optional<ProbeEntry> select_probe(Connection &c, const std::optional<std::string> &want,
                                       Refusal &why)
{
    const auto listed = c.list();
    if (!listed) {
        why = refusal_of(c);
        return std::nullopt;
    }
    const std::vector<ProbeEntry> &probes = *listed;
    if (want) {
        for (const ProbeEntry &e : probes)
            if (e.info.serial == *want)
                return e;
        // rfind from position 0 can match at the very start alone, which makes it a prefix test.
        const bool prefixed = want->rfind("0x", 0) == 0 || want->rfind("0X", 0) == 0;
        const std::string digits = prefixed ? want->substr(2) : *want;
        // The id goes before the position: "10" is tried as id 0x10, then as position 10, while
        // "0x10" is tried as id 0x10, then as position 16.
        if (const auto id = whole_number(digits, 16, 0xFFFFFFFFu))
            for (const ProbeEntry &e : probes)
                if (e.info.probe_id == *id)
                    return e;
        // Also reached when the text was a valid id that no probe has. The limit of 127 keeps the
        // cast to int in range.
        if (const auto pos = whole_number(digits, prefixed ? 16 : 10, 127))
            for (const ProbeEntry &e : probes)
                if (e.position == static_cast<int>(*pos))
                    return e;
        why = {
            Error::refused,
            "no probe matches --probe " + *want + " (" + std::to_string(probes.size()) +
                " attached); 'zolvix list' shows the probes after a refresh of the server's list"};
        return std::nullopt;
    }
    if (probes.empty()) {
        why = {Error::refused, "no probe attached to the server at " + to_string(c.address()) +
                                   "; plugged one in since it started? 'zolvix refresh' makes it "
                                   "look again"};
        return std::nullopt;
    }
    // Reported as Error::argument, which exit_status_of turns into the usage status, because a
    // fuller command line would settle it.
    if (probes.size() > 1) {
        std::string text =
            std::to_string(probes.size()) + " probes attached; choose one with --probe:";
        for (const ProbeEntry &e : probes)
            text += "\n  " + describe_probe(e);
        why = {Error::argument, text};
        return std::nullopt;
    }
    return probes[0];
}

std::optional<ProbeEntry> choose_probe(const Address &server, int timeout_ms,
                                       std::string_view client_name,
                                       const std::optional<std::string> &want, Refusal &why)
{
    Connection c;
    if (!c.connect(server, timeout_ms)) {
        why = refusal_of(c);
        return std::nullopt;
    }
    c.set_timeout(timeout_ms);
    c.register_client(client_name);
    return select_probe(c, want, why);
}

bool ProbeUse::open(const ProbeEntry &probe, Transport transport, bool under_reset, Refusal &why)
{
    // Must come before entered_ is reset: give_back reads the flag to choose how the earlier probe
    // is closed.
    give_back();
    entered_ = false;
    const auto cookie = conn_.open(probe.info.probe_id);
    if (!cookie) {
        why = refusal_of(conn_);
        // The server's list still holds a probe that was pulled out, or plugged
        // in again, until it is refreshed.
        if (conn_.error() == Error::refused)
            why.message = "probe " + describe_probe(probe) +
                          " cannot be opened: " + conn_.error_text() +
                          "; if it was unplugged or plugged in again, 'zolvix refresh' (or 'zolvix "
                          "list') updates the server's list";
        return false;
    }
    // Set before the mode is queried, so that give_back closes the new cookie if a step below
    // fails.
    cookie_ = *cookie;
    open_ = true;
    const auto mode = conn_.current_mode(cookie_);
    if (!mode) {
        // Comes after the refusal is taken, because closing is another exchange on the same
        // connection.
        why = refusal_of(conn_);
        give_back();
        return false;
    }
    mode_found_ = *mode;
    if (mode_found_ != static_cast<uint8_t>(ProbeMode::debug) || under_reset) {
        // Set before the attempt: a failed init_mode may have changed the mode already, so the way
        // out is close_device in that case too.
        entered_ = true;
        if (!conn_.init_mode(cookie_, transport, under_reset)) {
            why = refusal_of(conn_);
            give_back();
            return false;
        }
    }
    return true;
}

bool ProbeUse::release()
{
    if (!open_)
        return true;
    // Cleared before the close, so a failed close is not tried again by the destructor.
    open_ = false;
    return entered_ ? conn_.close_device(cookie_) : conn_.close_cookie(cookie_);
}

void ProbeUse::give_back()
{
    // With the connection gone nothing is sent, but the probe is forgotten all the same. A second
    // call does nothing.
    if (open_ && conn_.connected()) {
        if (entered_)
            conn_.close_device(cookie_);
        else
            conn_.close_cookie(cookie_);
    }
    open_ = false;
}

}  // namespace zolvix::target

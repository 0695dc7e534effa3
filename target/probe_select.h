// Which probe a program works on, and its polite use: the forms --probe
// takes (serial text, hexadecimal id, position) and the refusal of a choice
// left open among several probes are the same in every program.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "zolvix_client.h"

namespace zolvix::target {

// A choice or a use that failed. `error` says how: Error::argument when the
// command line must say more (several probes and no --probe), Error::refused
// when no probe fits or the server refuses it, otherwise the connection's
// own error. `message` is the line for the person.
struct Refusal {
    Error error = Error::none;
    std::string message;
};

// Exit statuses of the programs, and the one each error ends with.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;      // the target or the probe refused
constexpr int kExitUsage = 2;        // the command line must say more or otherwise
constexpr int kExitUnreachable = 3;  // the server cannot be reached
int exit_status_of(Error e);

// "POSITION ID SERIAL", as lists and messages show a probe.
std::string describe_probe(const ProbeEntry &probe);
// The probe's id as --probe takes it: eight hexadecimal digits.
std::string probe_id_text(const ProbeEntry &probe);

// The probe `want` names (serial text, then hexadecimal id with or without
// 0x, then position), or the only probe attached. On failure `why` says
// why.
std::optional<ProbeEntry> select_probe(Connection &c, const std::optional<std::string> &want,
                                       Refusal &why);

// Connects to `server`, chooses as select_probe does and disconnects: for
// a program that must know at start that its --probe is good.
std::optional<ProbeEntry> choose_probe(const Address &server, int timeout_ms,
                                       std::string_view client_name,
                                       const std::optional<std::string> &want, Refusal &why);

// The use of one probe: opened, in debug mode, and given back as it was
// found. A probe already in debug mode (another client works on it) is used
// as it is and closed with binary command 4, which leaves its mode alone; a
// probe that this use brought into debug mode (or connected under reset) is
// closed with "close-device", which takes it out again.
class ProbeUse {
 public:
    explicit ProbeUse(Connection &c) : conn_(c) {}
    ~ProbeUse() { give_back(); }
    ProbeUse(const ProbeUse &) = delete;
    ProbeUse &operator=(const ProbeUse &) = delete;

    // Opens the probe and brings it into debug mode over `transport` (holding
    // the target in reset when `under_reset`), unless it is in debug mode
    // already and no reset is asked.
    bool open(const ProbeEntry &probe, Transport transport, bool under_reset, Refusal &why);
    // Gives the probe back; false (with the connection's error) when that
    // failed.
    bool release();
    // Gives the probe back on the way out of a failure, without looking at
    // the result, so that the failure that led here is the one reported.
    void give_back();
    // Forgets the probe without a word to the server, whose connection is
    // gone: the server ends the association itself.
    void forget() { open_ = false; }

    bool is_open() const { return open_; }
    uint32_t cookie() const { return cookie_; }
    uint8_t mode_found() const { return mode_found_; }

 private:
    Connection &conn_;
    uint32_t cookie_ = 0;
    uint8_t mode_found_ = 0;
    bool open_ = false;
    bool entered_ = false;
};

}  // namespace zolvix::target

// Staying attached to a running program: serving its semihosting calls and
// printing its RTT up-channel, until the program exits through
// semihosting, a time limit runs out or the user stops watching. Also the
// run control around it: halt, and reset with the core caught at its reset
// vector, then start.
//
// Polling: one pass reads the core's state and the RTT buffer. While data
// flows or calls come, passes follow each other without a pause. After
// kIdlePassesBeforePause empty passes the pause starts at 1 ms and doubles
// up to max_idle_ms; the first data brings it back to none. So an idle
// watcher leaves the probe to its other clients and a busy one is not held
// back by a sleep.
//
// When semihosting is not served, the core's state is only needed to see a
// reset (its sticky reset flag), so it is read at the first pass and then
// at most every kStateCheckMs. A quiet pass (after kIdlePassesBeforePause
// empty ones) reads only the up buffer's write offset; the header and
// descriptor (the ID, which also shows a rebuilt block, and the offsets)
// are read when it moved and at least every kStateCheckMs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hw/cortex_m_debug.h"
#include "rtt.h"
#include "semihosting.h"
#include "target_access.h"

namespace zolvix {

// The semihosting call service comes from the target library.
namespace semihost = target::semihost;
using target::SemihostHost;
using target::SemihostOutcome;
using target::SemihostResult;

constexpr uint32_t kSramStart = 0x20000000;
constexpr uint32_t kDefaultSearchLength = 64 * 1024;
constexpr unsigned kDefaultMaxIdleMs = 100;
constexpr unsigned kIdlePassesBeforePause = 4;
constexpr unsigned kStateCheckMs = 1000;
constexpr unsigned kDefaultSearchIntervalMs = 250;
// Most input bytes held for the down-channel while the program does not
// take them; standard input is not read further until it does.
constexpr size_t kInputHoldBound = 64 * 1024;
// Bound of the wait for the core to halt after a halt or reset request.
constexpr unsigned kHaltWaitMs = 1000;

// Time as the watcher sees it; tests drive it by hand.
class WatchClock {
 public:
    virtual ~WatchClock() = default;
    virtual uint64_t now_ms() = 0;
    virtual void sleep_ms(unsigned ms) = 0;
};

// The console: program output and the watcher's own notes.
class WatchHost : public SemihostHost {
 public:
    // A line for the person watching ("rtt: control block at 0x20000010"),
    // for standard error.
    virtual void note(const std::string &line) = 0;
};

struct WatchSettings {
    bool semihosting = true;  // serve semihosting calls (else only note resets)
    bool rtt = true;
    RttId id{};
    std::optional<uint32_t> rtt_address;  // known address: no search
    std::string rtt_address_source;       // where it came from, for the note
    uint32_t search_start = kSramStart;
    uint32_t search_length = kDefaultSearchLength;
    unsigned channel = 0;  // up-channel printed
    std::optional<uint64_t> time_limit_ms;
    unsigned max_idle_ms = kDefaultMaxIdleMs;
    unsigned search_interval_ms = kDefaultSearchIntervalMs;
    std::function<bool()> stop_requested;  // e.g. Ctrl-C
    // At most the given number of bytes waiting for down-channel 0 (taken:
    // the callee forgets them). The watcher holds at most input_bound bytes
    // that the program has not taken and asks for no more meanwhile.
    std::function<std::vector<uint8_t>(size_t max)> take_input;
    size_t input_bound = kInputHoldBound;
};

enum class WatchEnd {
    exited,  // semihosting exit; exit_status holds the program's status
    time_limit,
    stopped,  // stop_requested said so; the core runs on
    failed,   // error says why
};

struct WatchResult {
    WatchEnd end = WatchEnd::failed;
    int exit_status = 0;
    std::string error;
};

WatchResult watch_target(TargetAccess &target, const WatchSettings &settings, WatchHost &host,
                         WatchClock &clock);

// Halts the core (debug enabled) and waits, bounded, until it is halted.
bool halt_core(TargetAccess &target, WatchClock &clock, std::string &error);
// Resets the target with the core caught at its reset vector, then lets it
// run with halting debug enabled (so that BKPT halts the core).
bool reset_and_start(TargetAccess &target, WatchClock &clock, std::string &error);
// Lets a halted core run, halting debug enabled.
bool start_core(TargetAccess &target, std::string &error);

}  // namespace zolvix

// When to ask a running core whether it stopped: at once when it was set
// going (a step, or a run that stops at the first instruction, is over by
// then), then after intervals that double from 1 ms up to a ceiling, so that
// a short run is answered within a few milliseconds and a long one costs the
// probe one status read per ceiling interval.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gdbserver {

class PollSchedule {
 public:
    static constexpr unsigned kFirstIntervalMs = 1;
    // A stop reaches gdb within about this long plus one status read.
    static constexpr unsigned kCeilingMs = 16;

    // The core was set going (or asked to halt) at `now_ms`: poll at once.
    void start(uint64_t now_ms)
    {
        due_ms_ = now_ms;
        interval_ms_ = kFirstIntervalMs;
    }
    // A poll at `now_ms` found the core still running: the next one after the
    // current interval, which then doubles up to the ceiling.
    void polled(uint64_t now_ms)
    {
        due_ms_ = now_ms + interval_ms_;
        interval_ms_ = std::min(interval_ms_ * 2, kCeilingMs);
    }
    bool due(uint64_t now_ms) const { return now_ms >= due_ms_; }
    // How long to wait for other events before the next poll.
    unsigned wait_ms(uint64_t now_ms) const
    {
        return due(now_ms) ? 0 : static_cast<unsigned>(due_ms_ - now_ms);
    }

 private:
    uint64_t due_ms_ = 0;
    unsigned interval_ms_ = kFirstIntervalMs;
};

}  // namespace gdbserver

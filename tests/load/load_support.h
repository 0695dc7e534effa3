// Load drivers: many loopback clients in one thread (epoll), each sending
// its own list of requests one at a time and comparing every reply with the
// reply it expects, byte for byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace load {

using Clock = std::chrono::steady_clock;

struct Step {
    std::vector<uint8_t> request;
    std::vector<uint8_t> expected;  // the whole reply
};

struct Client {
    int fd = -1;
    std::vector<Step> steps;
    size_t next = 0;                // step waiting for its reply
    std::vector<uint8_t> received;  // bytes of the reply so far
    Clock::time_point sent_at;
    bool refused = false;  // closed by the server before any reply
    bool closed = false;   // closed by the server later
    bool done = false;     // every step answered
    unsigned mismatches = 0;
    std::string first_mismatch;
};

struct Stats {
    uint64_t replies = 0;
    uint64_t mismatches = 0;
    std::vector<double> latencies_us;
    double seconds = 0;
};

// Raises the soft descriptor limit to at least n (within the hard limit).
bool raise_descriptor_limit(unsigned n);
// A blocking loopback connect, then non-blocking with TCP_NODELAY; -1 on
// failure.
int connect_loopback(uint16_t port);
// Descriptors open in a process, and its resident memory in KiB.
unsigned open_descriptors(pid_t pid);
unsigned long resident_kib(pid_t pid);
std::string hex(uint32_t value);
unsigned count(std::string_view text, std::string_view needle);

// Called with each reply (before the next request is sent), e.g. to fill
// in a cookie id that the reply carries.
using ReplyHook = std::function<void(Client &, const std::vector<uint8_t> &reply)>;

// Runs every client until each one is done or was closed, or until
// timeout_s passed; false on time-out. A step whose expected reply is
// empty takes whatever arrives in one read (its reply is not compared).
bool drive(std::vector<Client> &clients, Stats &stats, int timeout_s,
           const ReplyHook &on_reply = {});

// Prints requests per second and the latency percentiles.
void print_stats(const char *label, Stats &stats);

}  // namespace load

// Pieces of the benchmark that know nothing of the rows: sample statistics,
// a blocking loopback client, the server as a child process, the loopback
// floor server, and direct USB exchanges with an emulated probe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu_probe.h"

struct libusb_context;
struct libusb_device_handle;

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// Median and 99th percentile (nearest rank) of a set of samples.
struct Summary {
    double median = 0;
    double p99 = 0;
    size_t count = 0;
};
Summary summarize(std::vector<double> samples);

// A blocking TCP client on loopback with its own receive buffer, so that a
// reply line and the data after it can be taken apart. The timed paths make
// one send and as many receives as the reply needs, nothing else. This is
// why it stays here rather than using the end-to-end tests' client, whose
// poll before every receive would add to the measured times.
class Client {
 public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    Client(Client &&other) noexcept;
    Client &operator=(Client &&other) noexcept;

    // Connects to 127.0.0.1:port; false on failure.
    bool connect(uint16_t port);
    void close();
    int fd() const { return fd_; }

    bool send(const void *bytes, size_t length);
    bool send(std::string_view text) { return send(text.data(), text.size()); }
    // One line including its '\n'; empty when the connection ended.
    std::string read_line();
    // Exactly n bytes into out; false when the connection ended first.
    bool read_exact(void *out, size_t n);
    // Sends a text request and returns the reply line.
    std::string ask(std::string_view text);

 private:
    bool fill();

    int fd_ = -1;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Owner of a process started on the emulated bus (it inherits the umockdev
// testbed and preload from this process) by test_support::start_process,
// with its standard descriptors on /dev/null. It is interrupted, then
// killed, when this object goes, and dies with this process.
class Child {
 public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv[0] with the given arguments; false when it could not.
    bool start(const std::vector<std::string> &argv);
    // Sends SIGINT and waits at most timeout_ms for the exit; SIGKILL after.
    void interrupt_and_wait(int timeout_ms);
    void kill();
    pid_t pid() const { return pid_; }
    bool running();

 private:
    pid_t pid_ = -1;
};

// Waits until a socket listens on the loopback port (read from
// /proc/net/tcp, without connecting); false when `child` ended or the time
// ran out.
bool wait_listening(Child &child, uint16_t port, int timeout_ms);

// The server binary started with "-p <port>" on a free port.
struct Server {
    Child child;
    uint16_t port = 0;
    // `prefix` runs the server under another program (e.g. valgrind).
    bool start(const std::vector<std::string> &prefix = {}, int timeout_ms = 20000);
};

// Resident memory of a process in KiB, from /proc/<pid>/status (0 when
// unknown).
long resident_kib(pid_t pid);

// The loopback floor: a minimal blocking server in a child process that
// answers every receive with `reply`, one connection after the other. Start
// it before any thread exists in this process.
class FloorServer {
 public:
    ~FloorServer();
    bool start(std::string reply);
    uint16_t port() const { return port_; }

 private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The USB exchanges of one probe, taken from the emulated probe's log, and
// made again directly through libusb from this process: the command block,
// the data phase if any, and an IN transfer of the reply's length.
class DirectProbe {
 public:
    DirectProbe() = default;
    ~DirectProbe();
    DirectProbe(const DirectProbe &) = delete;
    DirectProbe &operator=(const DirectProbe &) = delete;

    // Opens the probe on bus 1 at its device number and claims interface 0.
    bool open(const emu::Probe &probe);
    // Makes the exchanges; false when a transfer moved fewer bytes than the
    // original did.
    bool replay(const std::vector<emu::Exchange> &exchanges);

 private:
    libusb_context *context_ = nullptr;
    libusb_device_handle *handle_ = nullptr;
    std::vector<uint8_t> in_;
};

}  // namespace bench

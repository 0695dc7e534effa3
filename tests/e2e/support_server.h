// End-to-end test driver: the real zolvix-server as a child process on an
// emulated USB bus, and a TCP client to talk to it.
//
// The server binary is ZOLVIX_SERVER_PATH (set by the build). The child
// inherits the testbed (UMOCKDEV_DIR) and the umockdev preload library from
// this process, so it sees the probes of the emu::Bus the test created, while
// their firmware model runs in the test process. Every wait is bounded by a
// time-out; nothing here blocks forever.
//
// Order matters: a TestServer must be destroyed (or stopped) before the Bus
// it runs on. Declare the Bus first so that it is destroyed last.
//
//   emu::Bus bus;
//   emu::Probe& probe = bus.add_probe(emu::v2_probe("ABCDEFGHIJKLMNOPQRSTUVWX"));
//   e2e::TestServer server(bus);
//   ASSERT_TRUE(server.start());
//   e2e::TcpClient client;
//   ASSERT_TRUE(client.connect(server.port()));
//   auto reply = client.request(e2e::binary_request(1), 4);
//   ASSERT_TRUE(reply);
//   EXPECT_EQ(e2e::get_u32(*reply, 0), 1u);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_probe.h"

namespace e2e {

// Default bound of the waits below, in milliseconds. Generous: a probe
// command costs a few milliseconds under the emulation, and a probe that
// does not answer costs the server 2000 ms per transfer.
constexpr int kDefaultTimeoutMs = 10000;

// How a child process ended.
struct ExitStatus {
    int code = 0;    // exit code as the parent sees it (0..255; exit(-4) is 252)
    int signal = 0;  // terminating signal, 0 when the process exited
    bool exited() const { return signal == 0; }
};

struct ServerOptions {
    // Arguments after the ones the driver adds.
    std::vector<std::string> args;
    // Pass "-p <port>" with a free loopback port chosen by the driver.
    bool pass_port = true;
    // Pass "-l <file>" with a file in the driver's temporary directory; the
    // log is then read from that file, otherwise from standard error.
    bool log_to_file = true;
    // Wait until the port listens (checked in /proc/net/tcp and tcp6, without
    // connecting, so the server sees no extra client). Only with pass_port.
    bool wait_listening = true;
    int start_timeout_ms = kDefaultTimeoutMs;
    // A command (absolute path first) that runs the server, such as
    // {"/usr/bin/setpriv", "--reuid=nobody", ...}; empty: the server itself.
    std::vector<std::string> run_through;
};

// The server as a child process. Not copyable.
class TestServer {
 public:
    // The bus must outlive this object. Nothing is started yet.
    explicit TestServer(emu::Bus &bus);
    // Stops the server (stop()) and removes the temporary files.
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Starts the server with the driver's port and log arguments followed by
    // `extra_args`, and waits until it listens. False when the process could
    // not be started, ended before listening, or did not listen in time (it is
    // then killed). A port taken by someone else meanwhile is retried with a
    // new one (up to 3 times).
    bool start(const std::vector<std::string> &extra_args = {});
    bool start(const ServerOptions &options);
    // Starts the server with exactly `args` (nothing added, no log file, no
    // waiting); for command-line tests such as "-v" or "-h". False when the
    // process could not be started.
    bool start_raw(const std::vector<std::string> &args);

    bool running();  // started and not yet reaped
    pid_t pid() const;
    uint16_t port() const;  // the port passed with -p (0 when none)

    // The server's log so far: the -l file, or standard error when no log file
    // was asked for.
    std::string log() const;
    // Standard output and standard error so far.
    std::string output() const;
    std::string errors() const;
    // Waits until log() contains `text`; false on time-out.
    bool wait_log(std::string_view text, int timeout_ms = kDefaultTimeoutMs) const;

    // Waits for the process to end; its status, or nullopt on time-out (the
    // process keeps running). Returns the same status again once reaped.
    std::optional<ExitStatus> wait_exit(int timeout_ms = kDefaultTimeoutMs);
    // Sends a signal; false when the process is not running.
    bool signal(int sig);
    // SIGKILL and reap; no effect when not running.
    void stop();

 private:
    bool spawn(const std::vector<std::string> &args,
               const std::vector<std::string> &run_through = {});
    bool wait_listening(int timeout_ms);

    emu::Bus &bus_;
    std::string dir_;       // private temporary directory
    std::string log_path_;  // empty when the log goes to standard error
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::optional<ExitStatus> status_;
};

// A TCP client with its own receive buffer: bytes that arrive after a line
// or past a requested count stay for the next call.
class TcpClient {
 public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;
    TcpClient(TcpClient &&other) noexcept;
    TcpClient &operator=(TcpClient &&other) noexcept;

    // Connects to host:port (retrying refused connections until the time-out).
    bool connect(uint16_t port, int timeout_ms = kDefaultTimeoutMs,
                 const std::string &host = "127.0.0.1");
    bool connected() const { return fd_ >= 0; }
    void close();
    int fd() const { return fd_; }

    // Sends all bytes; false on error.
    bool send(const std::vector<uint8_t> &bytes);
    bool send(std::string_view text);

    // Exactly n bytes; nullopt on time-out or when the server closed first
    // (what did arrive stays buffered).
    std::optional<std::vector<uint8_t>> recv_exact(size_t n, int timeout_ms = kDefaultTimeoutMs);
    // One line including its '\n'; nullopt on time-out or close.
    std::optional<std::string> recv_line(int timeout_ms = kDefaultTimeoutMs);
    // The buffered bytes, or else whatever the next receive brings within the
    // time-out; empty on time-out or close.
    std::vector<uint8_t> recv_some(int timeout_ms = kDefaultTimeoutMs);
    // Everything that arrives until the server has been quiet for `quiet_ms`
    // (bounded by timeout_ms overall).
    std::vector<uint8_t> recv_all(int quiet_ms, int timeout_ms = kDefaultTimeoutMs);

    // Sends a request and reads a reply of exactly reply_len bytes.
    std::optional<std::vector<uint8_t>> request(const std::vector<uint8_t> &bytes, size_t reply_len,
                                                int timeout_ms = kDefaultTimeoutMs);
    // Sends a text request (as given: add the '\n' yourself) and reads one
    // reply line.
    std::optional<std::string> request_line(std::string_view text,
                                            int timeout_ms = kDefaultTimeoutMs);

    // True once the server has closed the connection (end of stream or reset)
    // within the time-out; bytes that arrive meanwhile are kept in the buffer.
    bool wait_closed(int timeout_ms = kDefaultTimeoutMs);

 private:
    // Receives once into the buffer; false on close, error or time-out.
    bool fill(int timeout_ms);

    int fd_ = -1;
    bool eof_ = false;
    std::vector<uint8_t> pending_;
};

// Binary request helpers (all fields little-endian).
// A request of `length` zero bytes whose first byte is `command`.
std::vector<uint8_t> binary_request(uint8_t command, size_t length = 4);
// Stores v at `offset`, growing the buffer when needed.
void put_u32(std::vector<uint8_t> &buf, size_t offset, uint32_t v);
void put_u16(std::vector<uint8_t> &buf, size_t offset, uint16_t v);
void put_bytes(std::vector<uint8_t> &buf, size_t offset, const std::vector<uint8_t> &bytes);
// Reads a field; bytes past the end read as zero.
uint32_t get_u32(const std::vector<uint8_t> &buf, size_t offset);
uint16_t get_u16(const std::vector<uint8_t> &buf, size_t offset);
// Bytes [offset, offset + length) of buf (shorter when buf ends first).
std::vector<uint8_t> slice(const std::vector<uint8_t> &buf, size_t offset, size_t length);
// The bytes of a text, and a text from bytes (for raw data after a line).
std::vector<uint8_t> to_bytes(std::string_view text);
std::string to_text(const std::vector<uint8_t> &bytes);

}  // namespace e2e

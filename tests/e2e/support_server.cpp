// End-to-end test driver: the server as a child process, and a TCP client.
#include "support_server.h"

#include "support_files.h"
#include "support_ports.h"
#include "support_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#ifndef ZOLVIX_SERVER_PATH
#error "ZOLVIX_SERVER_PATH must name the server binary"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Polling step of the waits on the child process.
constexpr auto kPollStep = std::chrono::milliseconds(5);
// Exit status of a server that could not listen (exit(-4)).
constexpr int kListenFailureCode = 252;
// A port found free can be taken by another process before the server binds it, so start() tries
// again with a new one.
constexpr int kStartAttempts = 3;

// Never negative, since poll() takes a negative timeout as a wait without end.
int remaining_ms(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

using test_support::read_file;

// Turns a wait status into the exit code or the signal that ended the process; the field that
// doesn't apply keeps its default.
ExitStatus decode(int status)
{
    ExitStatus s;
    if (WIFEXITED(status))
        s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        s.signal = WTERMSIG(status);
    return s;
}

}  // namespace

// ---- TestServer ----

TestServer::TestServer(emu::Bus &bus) : bus_(bus)
{
    // A writable array, because mkdtemp() puts the name it chose in place of the X characters. If
    // it fails, dir_ stays empty, which makes spawn() refuse and the destructor skip the removal.
    char tmpl[] = "/tmp/zolvix-e2e-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr)
        dir_ = tmpl;
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";
}

TestServer::~TestServer()
{
    // Has to come first: the process must have ended before its standard error can be read as
    // complete.
    stop();
    // A sanitizer build of the server writes its reports to standard error.
    if (!err_path_.empty()) {
        const std::string err = errors();
        for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                 "runtime error:", "WARNING: ThreadSanitizer"})
            if (err.find(mark) != std::string::npos) {
                ADD_FAILURE() << "the server's standard error holds a sanitizer report:\n" << err;
                // One report is enough, as the message already holds the whole text.
                break;
            }
    }
    if (!dir_.empty()) {
        // rmdir() removes only an empty directory, so the files go first; a missing one does no
        // harm.
        for (const std::string &f : {out_path_, err_path_, dir_ + "/server.log"})
            ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
}

bool TestServer::spawn(const std::vector<std::string> &args,
                       const std::vector<std::string> &run_through)
{
    // running() also collects a child that has ended, so the same object can start a server again
    // after an exit.
    if (dir_.empty() || running())
        return false;
    // start() judges a failed attempt by this status, so one from an earlier process must not
    // remain.
    status_.reset();
    // Files are opened here, not in the child: the child of a threaded
    // process may only make async-signal-safe calls before exec, and an
    // open() under the umockdev preload takes a lock.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Truncated at each spawn, so errors() and output() don't show text from an earlier process.
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The final command is the run_through words, the wrapper's words, the server and then its
    // arguments. With the wrapper "/usr/bin/valgrind -q" and no run_through, it begins with
    // /usr/bin/valgrind -q, followed by the server's path.
    std::vector<std::string> all = run_through;
    // ZOLVIX_TEST_SERVER_WRAPPER (words separated by blanks, the first an
    // absolute path) runs the server under another program, e.g. valgrind.
    if (const char *wrapper = ::getenv("ZOLVIX_TEST_SERVER_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;)
            all.push_back(w);
    }
    all.push_back(ZOLVIX_SERVER_PATH);
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid =
        out >= 0 && err >= 0 && in >= 0 ? test_support::start_process(all, in, out, err) : -1;
    const bool ok = pid > 0;
    if (ok)
        pid_ = pid;
    // These are the parent's own descriptors, closed whether or not the process started.
    for (int fd : {out, err, in})
        if (fd >= 0)
            ::close(fd);
    return ok;
}

bool TestServer::start(const std::vector<std::string> &extra_args)
{
    ServerOptions options;
    options.args = extra_args;
    return start(options);
}

// Returns true once the server listens, or right after the launch when no port is passed or no
// wait is asked for. On false after a timeout the process has been stopped.
bool TestServer::start(const ServerOptions &options)
{
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        std::vector<std::string> args;
        port_ = 0;
        if (options.pass_port) {
            // Chosen anew on each attempt, since the last one may have failed because its port was
            // taken.
            port_ = test_support::free_port();
            if (port_ == 0)
                return false;
            args.insert(args.end(), {"-p", std::to_string(port_)});
        }
        log_path_.clear();
        if (options.log_to_file) {
            // Removed beforehand, or wait_log() could find its text in the log of an earlier
            // start.
            log_path_ = dir_ + "/server.log";
            ::unlink(log_path_.c_str());
            args.insert(args.end(), {"-l", log_path_});
        }
        args.insert(args.end(), options.args.begin(), options.args.end());
        if (!spawn(args, options.run_through))
            return false;
        if (!options.pass_port || !options.wait_listening)
            return true;
        if (wait_listening(options.start_timeout_ms))
            return true;
        // wait_listening() fails both when time runs out and when the server ends. This call tells
        // the two apart, and status_ is set in the second case.
        if (running()) {  // did not listen in time
            stop();
            return false;
        }
        // Ended before listening: retry only when the port was taken meanwhile.
        if (!status_ || status_->code != kListenFailureCode)
            return false;
    }
    return false;
}

// Runs the server with just these arguments and doesn't wait. port() is then 0, and log() reads
// standard error even if the arguments name a log file.
bool TestServer::start_raw(const std::vector<std::string> &args)
{
    port_ = 0;
    log_path_.clear();
    return spawn(args);
}

bool TestServer::wait_listening(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Checked before the port, so that another process listening there isn't taken for a
        // server that has already ended.
        if (!running())
            return false;
        if (test_support::port_listening(port_))
            return true;
        // Comes after the probe, so even a timeout of 0 looks at the port once.
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// More than a query: when the child has ended, this stores its status and clears pid_. The waits
// in this class rely on that, and later calls can't signal a process that was given the same id.
bool TestServer::running()
{
    int status = 0;
    const test_support::process_state state = test_support::poll_process(pid_, status);
    if (state == test_support::process_state::ended) {
        status_ = decode(status);
        pid_ = -1;
    }
    return state == test_support::process_state::running;
}

pid_t TestServer::pid() const
{
    return pid_;
}
uint16_t TestServer::port() const
{
    return port_;
}

// Follows the choice made in start(): the log file if one was asked for, otherwise standard error.
std::string TestServer::log() const
{
    return read_file(log_path_.empty() ? err_path_ : log_path_);
}

std::string TestServer::output() const
{
    return read_file(out_path_);
}
std::string TestServer::errors() const
{
    return read_file(err_path_);
}

// Reads the whole log again at each step, so text written before the call counts as well.
bool TestServer::wait_log(std::string_view text, int timeout_ms) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (log().find(text) != std::string::npos)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

std::optional<ExitStatus> TestServer::wait_exit(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The running() call that ends this loop has also stored the status returned below. If the
    // process had ended earlier, the stored status is returned at once.
    while (running()) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    return status_;
}

bool TestServer::signal(int sig)
{
    // The check has to come first: pid_ is -1 without a process, and kill() with -1 signals every
    // process the caller may reach.
    return running() && ::kill(pid_, sig) == 0;
}

// Does nothing when no process runs, so it can be called again, as the destructor does after an
// explicit stop.
void TestServer::stop()
{
    if (!running())
        return;
    // ZOLVIX_TEST_STOP_WITH_SIGINT: the server is first asked to end as on
    // Ctrl-C, so that a sanitizer build checks for leaks as it exits.
    if (::getenv("ZOLVIX_TEST_STOP_WITH_SIGINT") != nullptr && signal(SIGINT) &&
        wait_exit(kDefaultTimeoutMs))
        return;
    // Reached also when SIGINT didn't end the server in time.
    status_ = decode(test_support::kill_process(pid_));
    pid_ = -1;
}

// ---- TcpClient ----

TcpClient::~TcpClient()
{
    close();
}

TcpClient::TcpClient(TcpClient &&other) noexcept
    : fd_(other.fd_), eof_(other.eof_), pending_(std::move(other.pending_))
{
    // The descriptor has one owner; without this, the destructor of the moved-from client would
    // close it too.
    other.fd_ = -1;
}

TcpClient &TcpClient::operator=(TcpClient &&other) noexcept
{
    if (this != &other) {
        // Drops the connection held so far, with its unread bytes, before taking over the other
        // one.
        close();
        fd_ = other.fd_;
        eof_ = other.eof_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

bool TcpClient::connect(uint16_t port, int timeout_ms, const std::string &host)
{
    close();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Takes a dotted IPv4 address only; a host name isn't looked up and fails here.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Each try needs a new socket, because the state of one whose connect() failed is
        // unspecified.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            // Small requests go out at once instead of being held back until earlier data is
            // acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            eof_ = false;
            pending_.clear();
            return true;
        }
        // Saved first, because close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        // Only a refused connection is tried again, as the server may not be listening yet; other
        // errors end the call at once.
        if (e != ECONNREFUSED || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

void TcpClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    eof_ = false;
    pending_.clear();
}

bool TcpClient::send(const std::vector<uint8_t> &bytes)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error; otherwise SIGPIPE would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    // Sending nothing succeeds on an open connection and fails without one.
    return fd_ >= 0;
}

bool TcpClient::send(std::string_view text)
{
    return send(to_bytes(text));
}

// The one place that reads the socket: it waits for data and appends a single recv() to pending_.
// False means a timeout, an error or the end of the connection, and only the end sets eof_.
bool TcpClient::fill(int timeout_ms)
{
    if (fd_ < 0 || eof_)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    uint8_t buf[65536];
    ssize_t n;
    do {
        n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {  // orderly close or reset
        eof_ = true;
        return false;
    }
    pending_.insert(pending_.end(), buf, buf + n);
    return true;
}

std::optional<std::vector<uint8_t>> TcpClient::recv_exact(size_t n, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Whatever arrived before a timeout stays in pending_, so a later receive still gets it.
    while (pending_.size() < n) {
        if (!fill(remaining_ms(deadline)))
            return std::nullopt;
    }
    std::vector<uint8_t> out(pending_.begin(), pending_.begin() + n);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return out;
}

std::optional<std::string> TcpClient::recv_line(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        auto nl = std::find(pending_.begin(), pending_.end(), '\n');
        if (nl != pending_.end()) {
            // The line feed is part of the result and bytes after it stay for the next call: from
            // "1 0\nAB" the caller gets "1 0\n" and "AB" remains.
            std::string line(pending_.begin(), nl + 1);
            pending_.erase(pending_.begin(), nl + 1);
            return line;
        }
        if (!fill(remaining_ms(deadline)))
            return std::nullopt;
    }
}

// Returns bytes already held without looking at the socket; otherwise it waits for one chunk. An
// empty result means a timeout as well as a closed connection.
std::vector<uint8_t> TcpClient::recv_some(int timeout_ms)
{
    if (pending_.empty())
        fill(timeout_ms);
    std::vector<uint8_t> out;
    out.swap(pending_);
    return out;
}

std::vector<uint8_t> TcpClient::recv_all(int quiet_ms, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Collects until nothing comes for quiet_ms, the connection ends or the total time is up. With
    // quiet_ms at 50 and 20 ms left, the last wait is 20 ms.
    while (fill(std::min(quiet_ms, remaining_ms(deadline)))) {
    }
    std::vector<uint8_t> out;
    out.swap(pending_);
    return out;
}

std::optional<std::vector<uint8_t>> TcpClient::request(const std::vector<uint8_t> &bytes,
                                                       size_t reply_len, int timeout_ms)
{
    if (!send(bytes))
        return std::nullopt;
    // Bytes left from an earlier reply are still in pending_ and would be taken as the start of
    // this one, so replies have to be read in full.
    return recv_exact(reply_len, timeout_ms);
}

std::optional<std::string> TcpClient::request_line(std::string_view text, int timeout_ms)
{
    if (!send(text))
        return std::nullopt;
    return recv_line(timeout_ms);
}

bool TcpClient::wait_closed(int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Data that still arrives is kept in pending_ and doesn't count as a close; only eof_ does.
    // After the client's own close() the answer is false, because there is no connection left to
    // watch.
    while (!eof_) {
        if (fd_ < 0)
            return false;
        if (!fill(remaining_ms(deadline)) && !eof_ && Clock::now() >= deadline)
            return false;
    }
    return true;
}

// ---- byte helpers ----

std::vector<uint8_t> binary_request(uint8_t command, size_t length)
{
    // At least one byte, so that the command always has its place.
    std::vector<uint8_t> r(std::max<size_t>(length, 1), 0);
    r[0] = command;
    return r;
}

// Writes the low byte first whatever the host's byte order: 0x1003 becomes 03 10 00 00. A buffer
// that is too short grows, with zeros in any gap.
void put_u32(std::vector<uint8_t> &buf, size_t offset, uint32_t v)
{
    if (buf.size() < offset + 4)
        buf.resize(offset + 4);
    for (int i = 0; i < 4; ++i)
        buf[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u16(std::vector<uint8_t> &buf, size_t offset, uint16_t v)
{
    if (buf.size() < offset + 2)
        buf.resize(offset + 2);
    buf[offset] = static_cast<uint8_t>(v);
    buf[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// Overwrites what is there and grows the buffer only if the bytes reach past its end, which is how
// forward_request() appends its data.
void put_bytes(std::vector<uint8_t> &buf, size_t offset, const std::vector<uint8_t> &bytes)
{
    if (buf.size() < offset + bytes.size())
        buf.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.begin() + offset);
}

uint32_t get_u32(const std::vector<uint8_t> &buf, size_t offset)
{
    uint32_t v = 0;
    // Bytes past the end count as zero, so a short reply gives a wrong value for the test to
    // notice instead of a read out of bounds: the two bytes 03 10 read as 0x1003.
    for (size_t i = 0; i < 4; ++i)
        if (offset + i < buf.size())
            v |= static_cast<uint32_t>(buf[offset + i]) << (8 * i);
    return v;
}

uint16_t get_u16(const std::vector<uint8_t> &buf, size_t offset)
{
    return static_cast<uint16_t>(get_u32(buf, offset) & 0xFFFF);
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &buf, size_t offset, size_t length)
{
    if (offset >= buf.size())
        return {};
    // The check above keeps this subtraction from wrapping. The result may be shorter than asked:
    // 4 bytes from offset 8 of a 10-byte buffer give 2.
    const size_t n = std::min(length, buf.size() - offset);
    return std::vector<uint8_t>(buf.begin() + offset, buf.begin() + offset + n);
}

std::vector<uint8_t> to_bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string to_text(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace e2e

// Statistics, loopback client, child processes, floor server and direct
// USB exchanges of the benchmark.
#include "bench_support.h"

#include "support_ports.h"
#include "support_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace bench {

namespace {

// Pause between two looks in the wait loops, so an exit or an open port is noticed about this much
// late at worst.
constexpr auto kPollStep = std::chrono::milliseconds(5);
constexpr unsigned kUsbTimeoutMs = 2000;
// Bit 7 of a USB endpoint address marks the IN direction, so this is endpoint 1 towards the host.
constexpr uint8_t kReplyEndpoint = 0x81;

// Without this, a small request could be held back until the one before it is acknowledged, and
// that wait would show up in the round-trip times.
void set_nodelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the samples by value, because it sorts them and the caller's order should survive. An
// empty set gives zeros with a count of 0.
Summary summarize(std::vector<double> samples)
{
    Summary s;
    s.count = samples.size();
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    // An even count has no middle sample, so the two next to the middle are averaged: 1, 2, 3, 10
    // gives 2.5.
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // Nearest rank: the smallest sample with at least 99 % of them at or
    // below it.
    const auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    // The rank counts from 1. For 250 samples it is 247.5 rounded up, 248, so index 247. With
    // fewer than 100 samples it is the largest one.
    s.p99 = samples[std::max<size_t>(rank, 1) - 1];
    return s;
}

// ---- Client ----

Client::~Client()
{
    close();
}

Client::Client(Client &&other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), begin_(other.begin_), end_(other.end_)
{
    // Leaves one owner of the descriptor, so it is closed once. The source has given up its
    // receive buffer too and needs a new value before it is used again.
    other.fd_ = -1;
}

Client &Client::operator=(Client &&other) noexcept
{
    // Assigning a client to itself would otherwise close its own connection.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        buffer_ = std::move(other.buffer_);
        begin_ = other.begin_;
        end_ = other.end_;
        other.fd_ = -1;
    }
    return *this;
}

bool Client::connect(uint16_t port)
{
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Resets the descriptor, so a failed attempt looks the same as a client that was not
        // connected.
        close();
        return false;
    }
    set_nodelay(fd_);
    // A reply that never comes ends the benchmark instead of hanging it.
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Drops unread bytes of an earlier connection, which would otherwise be taken for the first
    // reply of this one.
    begin_ = end_ = 0;
    return true;
}

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Client::send(const void *bytes, size_t length)
{
    const auto *p = static_cast<const char *>(bytes);
    while (length > 0) {
        // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that
        // ends the process. One call may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Adds the bytes of one receive behind the unread ones. The buffer must not be full of unread
// data: a receive of length 0 returns 0, which would look like the end of the connection.
// read_line checks for that first, and read_exact calls this only when nothing is unread.
bool Client::fill()
{
    // With nothing unread, both offsets go back to the start and the whole buffer is free without
    // moving a byte.
    if (begin_ == end_)
        begin_ = end_ = 0;
    // No room is left at the end, so the unread bytes move to the front. With begin_ at 65000 and
    // end_ at 65536, 536 bytes move and 65000 become free.
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is a closed connection; a negative value is an error, which includes the receive
        // time limit set in connect().
        if (n <= 0)
            return false;
        end_ += static_cast<size_t>(n);
        return true;
    }
}

std::string Client::read_line()
{
    // Bytes after begin_ already searched; fill() may move the data but
    // keeps this offset valid.
    size_t searched = 0;
    for (;;) {
        const char *from = buffer_.data() + begin_ + searched;
        const void *nl = std::memchr(from, '\n', end_ - begin_ - searched);
        if (nl != nullptr) {
            const auto stop = static_cast<size_t>(static_cast<const char *>(nl) - buffer_.data());
            std::string line(buffer_.data() + begin_, stop + 1 - begin_);
            // Bytes after the line feed stay in the buffer, where the next read_line or read_exact
            // finds them.
            begin_ = stop + 1;
            return line;
        }
        searched = end_ - begin_;
        if (searched == buffer_.size())
            return {};  // no line feed in a full buffer
        if (!fill())
            return {};
    }
}

// Buffered bytes are used up before anything is received, which keeps the stream in order.
bool Client::read_exact(void *out, size_t n)
{
    auto *p = static_cast<char *>(out);
    while (n > 0) {
        if (begin_ == end_) {
            // Large replies go straight into the caller's memory.
            if (n >= buffer_.size() / 2) {
                // Asks for no more than the missing bytes, so nothing of a later reply lands in
                // the caller's memory. Of a 100000-byte reply, the part below 32768 bytes that
                // remains at the end goes through the buffer.
                const ssize_t got = ::recv(fd_, p, n, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                p += got;
                n -= static_cast<size_t>(got);
                continue;
            }
            if (!fill())
                return false;
        }
        const size_t take = std::min(n, end_ - begin_);
        std::memcpy(p, buffer_.data() + begin_, take);
        begin_ += take;
        p += take;
        n -= take;
    }
    return true;
}

// An empty result stands for a failed send as well as a lost connection. The previous reply must
// have been read completely, or its rest is returned as this one's line.
std::string Client::ask(std::string_view text)
{
    if (!send(text))
        return {};
    return read_line();
}

// ---- Child ----

// SIGINT first: a server that ends on its own closes its USB devices
// before the emulated bus goes.
Child::~Child()
{
    interrupt_and_wait(5000);
}

bool Child::start(const std::vector<std::string> &args)
{
    // Starting over a running process would overwrite its pid, and nobody could stop it any more.
    if (args.empty() || running())
        return false;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return false;
    const pid_t pid = test_support::start_process(args, null_fd, null_fd, null_fd);
    ::close(null_fd);
    if (pid < 0)
        return false;
    pid_ = pid;
    return true;
}

// More than a query: it asks for the process state and forgets the pid once the process has ended,
// so the other methods call it before they send a signal.
bool Child::running()
{
    int status = 0;
    if (test_support::poll_process(pid_, status) == test_support::process_state::ended)
        pid_ = -1;
    return pid_ > 0;
}

void Child::interrupt_and_wait(int timeout_ms)
{
    // Also keeps a pid of -1 away from kill(), which would signal every process this user may
    // signal.
    if (!running())
        return;
    ::kill(pid_, SIGINT);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (Clock::now() >= deadline) {
            kill();
            return;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void Child::kill()
{
    if (!running())
        return;
    test_support::kill_process(pid_);
    pid_ = -1;
}

bool wait_listening(Child &child, uint16_t port, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checked first, so that a child that fails at once ends the wait at once and not after
        // the full timeout.
        if (!child.running())
            return false;
        if (test_support::port_listening(port))
            return true;
        // Checked after the port, so even a timeout of 0 looks at the port once.
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool Server::start(const std::vector<std::string> &prefix, int timeout_ms)
{
    port = test_support::free_port();
    if (port == 0)
        return false;
    // ZOLVIX_BENCH_SERVER names another server binary to measure (an older
    // build, to compare before and after a change).
    const char *other = std::getenv("ZOLVIX_BENCH_SERVER");
    // An empty variable counts as not set.
    const std::string binary = other != nullptr && *other != '\0' ? other : ZOLVIX_SERVER_PATH;
    std::vector<std::string> argv = prefix;
    // The server's own arguments follow the prefix: a prefix of "valgrind" gives valgrind, the
    // binary, "-p" and the port.
    argv.insert(argv.end(), {binary, "-p", std::to_string(port)});
    // When the wait runs out, the process is left to the destructor of `child`.
    return child.start(argv) && wait_listening(child, port, timeout_ms);
}

long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// ---- FloorServer ----

FloorServer::~FloorServer()
{
    // The child loops without end, so it has to be killed. The wait then collects it, so that no
    // zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool FloorServer::start(std::string reply)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    // The port stays 0, so the system picks a free one and getsockname reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        ::listen(listener, 4) != 0) {
        ::close(listener);
        return false;
    }
    port_ = ntohs(a.sin_port);
    // The listener is open before the fork, so clients can connect as soon as start() returns,
    // even if the child has not reached accept yet. The child inherits it and stays in its loop;
    // the code after the loop is the parent's.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The same receive size as the server's.
        static char buf[32767];
        for (;;) {
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0)
                continue;
            set_nodelay(c);
            for (;;) {
                // One receive gets one whole reply, without a look at the request. A request that
                // arrives in two pieces is answered twice.
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
            ::close(c);
        }
    }
    ::close(listener);
    if (pid < 0)
        return false;
    pid_ = pid;
    return true;
}

// ---- DirectProbe ----

DirectProbe::~DirectProbe()
{
    // The handle belongs to the context, so it is closed first. Releasing an interface that was
    // not claimed only returns an error.
    if (handle_ != nullptr) {
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }
    if (context_ != nullptr)
        libusb_exit(context_);
}

bool DirectProbe::open(const emu::Probe &probe)
{
    if (libusb_init(&context_) != 0) {
        // Keeps the destructor from closing a context that was not set up.
        context_ = nullptr;
        return false;
    }
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < n && handle_ == nullptr; i++) {
        libusb_device *dev = list[i];
        // Bus and device number identify the probe, so no descriptor needs to be read.
        if (libusb_get_bus_number(dev) != probe.busnum() ||
            libusb_get_device_address(dev) != probe.devnum())
            continue;
        if (libusb_open(dev, &handle_) != 0)
            handle_ = nullptr;
    }
    // Drops the list's references to the devices; an opened handle holds its own.
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    return handle_ != nullptr && libusb_claim_interface(handle_, 0) == 0;
}

bool DirectProbe::replay(const std::vector<emu::Exchange> &exchanges)
{
    for (const emu::Exchange &e : exchanges) {
        // A copy, because libusb takes a non-const buffer for both directions.
        auto cmd = e.cmd;
        int moved = 0;
        if (libusb_bulk_transfer(handle_, e.endpoint, cmd.data(), static_cast<int>(cmd.size()),
                                 &moved, kUsbTimeoutMs) != 0 ||
            moved != static_cast<int>(cmd.size()))
            return false;
        if (!e.out_data.empty()) {
            // libusb only reads the buffer of an OUT transfer, so the cast spares a copy of the
            // data.
            auto *data = const_cast<uint8_t *>(e.out_data.data());
            const auto size = static_cast<int>(e.out_data.size());
            if (libusb_bulk_transfer(handle_, e.endpoint, data, size, &moved, kUsbTimeoutMs) != 0 ||
                moved != size)
                return false;
        }
        if (!e.in_data.empty()) {
            const auto size = static_cast<int>(e.in_data.size());
            // The buffer only grows, so repeated replays of the same exchanges do not allocate for
            // the reply.
            if (in_.size() < e.in_data.size())
                in_.resize(e.in_data.size());
            // The transfer asks for the recorded length and must move exactly that much. The
            // reply's content is not compared with the log.
            if (libusb_bulk_transfer(handle_, kReplyEndpoint, in_.data(), size, &moved,
                                     kUsbTimeoutMs) != 0 ||
                moved != size)
                return false;
        }
    }
    return true;
}

}  // namespace bench

/*
 * Drives many non-blocking sockets from one thread through epoll, and supplies the helpers that
 * prepare the sockets and measure a server process through /proc. Callers connect each client and
 * fill its steps first; drive then sends one request per client and lets each complete reply
 * trigger the next. Progress lives in the Client and counters in the Stats, which drive adds to
 * without clearing. The sockets stay open when drive returns, so closing them is the caller's job.
 */
#include "load_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace load {

bool raise_descriptor_limit(unsigned n)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= n)
        return true;
    // An unprivileged process cannot lift its hard limit, so a larger n fails here and the limits
    // stay as they were.
    if (limit.rlim_max < n)
        return false;
    limit.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int connect_loopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting while the socket still blocks gives a definite result here; drive needs the
    // non-blocking mode set afterwards, because it reads until EAGAIN.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

unsigned open_descriptors(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return 0;
    unsigned n = 0;
    // The entries "." and ".." are not descriptors. A directory that cannot be opened, for
    // instance because the process is gone, counts as 0.
    while (dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.')
            n++;
    ::closedir(dir);
    return n;
}

unsigned long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    // The number is the word right after the "VmRSS:" label; 0 means the label was not found.
    while (status >> word)
        if (word == "VmRSS:") {
            unsigned long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Matches do not overlap: "aa" is found twice in "aaaa".
unsigned count(std::string_view text, std::string_view needle)
{
    unsigned n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

namespace {

bool send_request(Client &c)
{
    const std::vector<uint8_t> &r = c.steps[c.next].request;
    // Emptying the buffer here means that a client cut off between replies is left with no
    // received bytes, while a partial reply stays visible to the caller.
    c.received.clear();
    c.sent_at = Clock::now();
    // Requests are small: one send fits the socket buffer.
    const ssize_t n = ::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL);
    // A partial send counts as failure, since nothing resends the remainder.
    return n == static_cast<ssize_t>(r.size());
}

std::string shown(const std::vector<uint8_t> &bytes)
{
    std::string text;
    // Two digits, a space and the terminator fill the four chars exactly.
    char hex[4];
    for (size_t i = 0; i < bytes.size() && i < 24; i++) {
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i]);
        text += hex;
    }
    return text;
}

void mismatch(Client &c, Stats &stats, const std::string &what)
{
    c.mismatches++;
    stats.mismatches++;
    if (c.first_mismatch.empty())
        c.first_mismatch = what;
}

}  // namespace

bool drive(std::vector<Client> &clients, Stats &stats, int timeout_s, const ReplyHook &on_reply)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return false;
    size_t active = 0;
    const auto start = Clock::now();
    for (size_t i = 0; i < clients.size(); i++) {
        Client &c = clients[i];
        if (c.steps.empty()) {
            c.done = true;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        // The index comes back with each event and leads to the client, so the vector must not be
        // resized during the run.
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        if (!send_request(c)) {
            c.refused = true;
            continue;
        }
        active++;
    }

    const auto deadline = start + std::chrono::seconds(timeout_s);
    std::vector<epoll_event> events(256);
    std::vector<uint8_t> buf(1 << 16);
    while (active > 0 && Clock::now() < deadline) {
        // Waking at least once a second lets the loop notice the deadline even when no socket has
        // anything to read.
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
        for (int k = 0; k < n; k++) {
            Client &c = clients[events[k].data.u64];
            if (c.done || c.refused || c.closed)
                continue;
            for (;;) {
                const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                // Zero is an orderly close, a negative value an error such as a reset. Without a
                // single byte received on step 0 the client counts as refused, otherwise as
                // closed.
                if (got <= 0) {
                    (c.next == 0 && c.received.empty() ? c.refused : c.closed) = true;
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    active--;
                    break;
                }
                c.received.insert(c.received.end(), buf.data(), buf.data() + got);
                const Step &step = c.steps[c.next];
                const bool takes_any = step.expected.empty();
                // A reply may arrive in pieces: with 4 of 10 expected bytes the loop reads on.
                // Surplus bytes, say 12 for 10, make the comparison below fail.
                if (!takes_any && c.received.size() < step.expected.size())
                    continue;
                if (!takes_any && c.received != step.expected)
                    mismatch(c, stats,
                             "step " + std::to_string(c.next) + ": got " +
                                 std::to_string(c.received.size()) + " bytes " + shown(c.received) +
                                 ", expected " + std::to_string(step.expected.size()) + " bytes " +
                                 shown(step.expected));
                stats.replies++;
                stats.latencies_us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - c.sent_at).count());
                if (on_reply)
                    on_reply(c, c.received);
                // Advanced only after the hook, which therefore sees the index of the answered
                // step and can still fill in the requests of later ones.
                c.next++;
                if (c.next == c.steps.size()) {
                    c.done = true;
                    active--;
                    break;
                }
                if (!send_request(c)) {
                    c.closed = true;
                    active--;
                    break;
                }
            }
        }
    }
    stats.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(ep);
    return active == 0;
}

void print_stats(const char *label, Stats &stats)
{
    std::vector<double> &l = stats.latencies_us;
    std::sort(l.begin(), l.end());
    // Takes the sorted value at index p * size, rounded down: with 200 latencies p99 is element
    // 198. The cap keeps the index inside the vector.
    auto pct = [&](double p) {
        return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))];
    };
    std::printf("%s: %llu replies in %.2f s = %.0f requests/s; latency p50 %.0f us, p99 %.0f "
                "us, max %.0f us\n",
                label, static_cast<unsigned long long>(stats.replies), stats.seconds,
                stats.seconds > 0 ? stats.replies / stats.seconds : 0.0, pct(0.50), pct(0.99),
                l.empty() ? 0.0 : l.back());
}

}  // namespace load

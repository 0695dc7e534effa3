#include "fuzz_support.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common.h"
#include "libusb1_common.h"
#include "log.h"
#include "net/net.h"
#include "sock_info.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_driver.h"

namespace fuzz {

std::string last_log;

namespace {

constexpr int kPieceDeadlineMs = 60000;
constexpr int kReplyWaitMs = 20000;

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "fuzz harness: %s\n", what);
    std::abort();
}

// False when the server closed the connection.
bool send_all(int fd, const Bytes &bytes)
{
    const int e = net::send_all(fd, bytes.data(), bytes.size(), kPieceDeadlineMs);
    if (e == net::send_timed_out)
        finding("the server did not take a request piece within 60 s");
    return e == 0;
}

// Waits until the server has taken every byte sent on fd (or has closed its
// end).
void wait_taken(int fd)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPieceDeadlineMs);
    for (;;) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0)
            return;
        if (std::chrono::steady_clock::now() > deadline)
            finding("the server did not take a request piece within 60 s");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

}  // namespace

void init_server()
{
    log_init();
    FILE *null_output = std::fopen("/dev/null", "w");
    if (null_output != nullptr)
        log_set_output(null_output);
    debug_level = LOG_LVL_INFO;
    if (zolvix_libusb_init() != 0)
        finding("libusb did not start");
    zolvix_init();
    debug_level = LOG_LVL_DEBUG;
}

Bytes run_connection(const std::vector<Bytes> &pieces)
{
    std::vector<Request> requests;
    for (const Bytes &piece : pieces)
        requests.push_back({{piece}, {}});
    return run_requests(requests);
}

namespace {

// The client's end of one connection and what the server sent on it.
struct ClientEnd {
    int fd = -1;
    Bytes replies;
    bool reader_done = false;
    std::mutex lock;
    std::condition_variable changed;
};

// Opens a connection to the server's loop: the server's end gets a socket
// record; the client's end is returned.
int open_connection()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        finding("socketpair failed");
    _sock_info *record = alloc_sock_info();
    if (record == nullptr)
        finding("no socket record");
    record->sock = sv[0];
    list_add_tail(&record->list_entry, &connection_list);
    return sv[1];
}

// Takes every reply byte until the server closes the connection.
void read_replies(ClientEnd &end)
{
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(end.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> hold(end.lock);
        if (n <= 0) {
            end.reader_done = true;
            end.changed.notify_all();
            return;
        }
        end.replies.insert(end.replies.end(), buf, buf + n);
        end.changed.notify_all();
    }
}

// Sends the requests piece by piece, then ends the sending side.
void write_requests(ClientEnd &end, const std::vector<Request> &requests)
{
    size_t offset = 0;
    for (const Request &request : requests) {
        bool sent = true;
        for (const Bytes &piece : request.pieces) {
            if (piece.empty())
                continue;
            sent = send_all(end.fd, piece);
            if (!sent)
                break;
            wait_taken(end.fd);
        }
        if (!sent)
            break;
        if (request.whole.empty())
            continue;
        // As a client does: the next request goes once this one's
        // reply is in (or the server closed the connection).
        std::unique_lock<std::mutex> hold(end.lock);
        const bool answered =
            end.changed.wait_for(hold, std::chrono::milliseconds(kReplyWaitMs), [&] {
                size_t until = offset;
                return end.reader_done || take_reply(request.whole, end.replies, until);
            });
        if (!answered)
            finding("a request got no whole reply within 20 s");
        if (!take_reply(request.whole, end.replies, offset))
            break;  // closed by the server
    }
    ::shutdown(end.fd, SHUT_WR);
}

// Runs the server's loop until no connection is left, its log kept in
// last_log.
void serve_connections()
{
    // The fuzzer's time-out alarm is taken by the harness threads: in the
    // server it would interrupt a receive, which the server (where no signal
    // but the interrupt is ever let through, and that only in its wait)
    // rightly treats as a failed connection.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    // The server's log of this connection, for the report of a finding.
    char *log_text = nullptr;
    size_t log_size = 0;
    FILE *log_stream = open_memstream(&log_text, &log_size);
    FILE *old_output = log_get_output();
    if (log_stream != nullptr)
        log_set_output(log_stream);
    non_blocking_accept_main();
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    if (log_stream != nullptr) {
        log_set_output(old_output);
        std::fclose(log_stream);
        last_log.assign(log_text, log_size);
        std::free(log_text);
    }
}

}  // namespace

Bytes run_requests(const std::vector<Request> &requests)
{
    ClientEnd end;
    end.fd = open_connection();
    std::thread reader([&end] { read_replies(end); });
    std::thread writer([&end, &requests] { write_requests(end, requests); });
    serve_connections();
    writer.join();
    reader.join();
    ::close(end.fd);
    return std::move(end.replies);
}

void check_server_state()
{
    if (!list_empty(&connection_list))
        finding("a socket record outlived its connection");
    if (!list_empty(&assoc_list))
        finding("an association outlived its connection");
    // The loop returns only once no request of any connection is left on a
    // probe worker.
    if (probe_worker_total_in_flight() != 0)
        finding("a probe job outlived its connection");
}

void reset_cookie_ids()
{
    assoc_index = ZOLVIX_FIRST_COOKIE_ID;
}

bool may_end_process(const uint8_t *data, size_t size)
{
    static constexpr std::string_view exit_word = "zolvix-exit";
    static constexpr std::string_view mode_word = "-mode";
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (size_t at = text.find(exit_word); at != std::string_view::npos;
         at = text.find(exit_word, at + 1)) {
        if (text.substr(at + exit_word.size(), mode_word.size()) != mode_word)
            return true;
    }
    return false;
}

Bytes to_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

uint32_t probe_id_at(unsigned position)
{
    zolvix_device_info info{};
    if (zolvix_get_device_info(position, &info) != ZOLVIX_STATUS_OK)
        return 0;
    return info.zolvix_usb_id;
}

namespace {

uint32_t u32_at(const Bytes &b, size_t offset)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        if (offset + i < b.size())
            v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
    return v;
}

bool starts_with(const Bytes &b, std::string_view word)
{
    return b.size() >= word.size() && std::memcmp(b.data(), word.data(), word.size()) == 0;
}

}  // namespace

bool take_reply(const Bytes &request, const Bytes &stream, size_t &offset)
{
    if (request.empty())
        return true;
    size_t length = 0;
    const uint8_t command = request[0];
    if (command <= 7) {
        length = 4;
        if (command == 2) {
            const uint32_t size = u32_at(request, 4);
            if (size <= ZOLVIX_SOCK_BUFFER_SIZE - 4)
                length = 4 + size;
        } else if (command == 3) {
            length = 8;
        } else if (command == 5) {
            const auto kind = static_cast<int8_t>(request.size() > 24 ? request[24] : 0);
            const uint32_t size = u32_at(request, 28);
            if ((kind == 1 || kind == 3) && size <= ZOLVIX_SOCK_BUFFER_SIZE - 4)
                length = 4 + size;
        } else if (command == 6) {
            length = 16;
        }
    } else {
        if (offset >= stream.size())
            return false;
        const uint8_t *begin = stream.data() + offset;
        const auto *end =
            static_cast<const uint8_t *>(std::memchr(begin, '\n', stream.size() - offset));
        if (end == nullptr)
            return false;
        length = static_cast<size_t>(end - begin) + 1;
        if (starts_with(request, "zolvix-tcp-read-mem")) {
            const std::string line(begin, end);
            int result = 0;
            long data = -1;
            if (std::sscanf(line.c_str(), "1 %d %ld", &result, &data) != 2 || data < 0)
                return false;
            length += static_cast<size_t>(data);
        }
    }
    if (stream.size() - offset < length)
        return false;
    offset += length;
    return true;
}

}  // namespace fuzz

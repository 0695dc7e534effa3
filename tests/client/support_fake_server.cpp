/*
 * Plays a fixed list of replies to a single TCP client from a background thread, so a test can act
 * as that client in its own thread. The constructor binds and listens before it starts the thread,
 * so a client may connect as soon as the object exists. The thread records what each receive
 * returns under the mutex and then sends the next reply. The destructor sets a stop flag that the
 * thread polls between short waits.
 */
#include "support_fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace client_test {

namespace {

int bound_socket(uint16_t &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname() then tells
    // which. The caller owns the returned descriptor.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Waits for fd to become readable in short slices so that the destructor's
// stop request is seen; false when stopped.
bool wait_readable(int fd, const std::atomic<bool> &stop)
{
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            return true;
    }
    return false;
}

}  // namespace

FakeServer::FakeServer(std::vector<std::string> replies) : replies_(std::move(replies))
{
    listen_fd_ = bound_socket(port_);
    if (listen_fd_ >= 0 && listen(listen_fd_, 1) == 0)
        thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer()
{
    // The thread must be joined before the listening socket is closed, as it may still be polling
    // that descriptor.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::vector<std::string> FakeServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeServer::run()
{
    if (!wait_readable(listen_fd_, stop_))
        return;
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0)
        return;
    size_t next = 0;
    char buf[65536];
    while (wait_readable(fd, stop_)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recording comes before the reply, so a client that has its answer already finds its
            // request in requests().
            requests_.emplace_back(buf, static_cast<size_t>(n));
        }
        if (next < replies_.size()) {
            const std::string &r = replies_[next++];
            if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) < 0)
                break;
        }
    }
    close(fd);
}

}  // namespace client_test

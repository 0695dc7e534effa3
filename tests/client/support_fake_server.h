// A scripted stand-in for the server on a free loopback port: it accepts one
// client and answers its n-th request (one receive) with the n-th scripted
// reply; after the script it keeps the connection open and answers nothing.
// For replies that the real server never sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace client_test {

class FakeServer {
 public:
    explicit FakeServer(std::vector<std::string> replies);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const;

 private:
    void run();

    std::vector<std::string> replies_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace client_test

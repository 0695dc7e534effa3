// The standard-input reader of `zolvix rtt` on a pipe: it stops reading
// while its bound is reached, so the writer is held back, and reads on as
// soon as bytes are taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "run_console.h"

namespace zolvix {
namespace {

TEST(InputPump, HoldsNoMoreThanItsBoundAndResumesWhenTaken)
{
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const long pipe_size = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(pipe_size, 0);
    constexpr size_t kBound = 1000, kTotal = 4 << 20;
    InputPump pump(kBound, fds[0]);

    std::atomic<size_t> written{0};
    std::thread writer([&] {
        std::vector<uint8_t> chunk(512);
        while (written < kTotal) {
            for (size_t i = 0; i < chunk.size(); i++)
                chunk[i] = static_cast<uint8_t>((written + i) % 251);
            const ssize_t n = write(fds[1], chunk.data(), chunk.size());
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        close(fds[1]);
    });

    // The writer fills the pump's queue and the pipe, then waits. A pump
    // without a bound would take all 4 MiB.
    const size_t most_held = kBound + 256 + static_cast<size_t>(pipe_size);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t before = SIZE_MAX; written != before || written < kBound;) {
        if (std::chrono::steady_clock::now() > deadline)
            break;
        before = written;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(written.load(), most_held);

    // Taking lets it read on; everything comes, in order.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<uint8_t> got;
    while (got.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
        const std::vector<uint8_t> part = pump.take(300);
        EXPECT_LE(part.size(), 300u);
        got.insert(got.end(), part.begin(), part.end());
        if (part.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (got.size() < kTotal)
        close(fds[0]);  // the writer may wait: let its write fail
    writer.join();
    if (got.size() == kTotal)
        close(fds[0]);
    ASSERT_EQ(got.size(), kTotal) << "written " << written.load();
    for (size_t i = 0; i < kTotal; i++)
        ASSERT_EQ(got[i], i % 251) << "byte " << i;
}

}  // namespace
}  // namespace zolvix

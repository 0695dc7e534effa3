/*
 * Connects the watcher to the host system: program output and notes go to the standard streams,
 * time comes from the steady clock, and signals become a flag that the watcher polls. Standard
 * input is read by a detached thread that fills a bounded queue, from which take() removes bytes
 * without waiting for more. The file readers load a whole file into memory and pass it to the
 * image or symbol parser, returning nullopt and an error text on failure.
 */
#include "run_console.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zolvix {

namespace {

// A signal handler may portably write little more than this type. Nothing here clears the flag, so
// one signal stays visible to every later interrupted() call.
volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void on_interrupt(int)
{
    interrupt_seen = 1;
}

uint64_t steady_ms()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

std::optional<std::vector<uint8_t>> read_whole(const std::string &path, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, so only ferror tells them apart, and it
    // must be asked before fclose. An empty file is a success with an empty vector.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return data;
}

StdioHost::StdioHost() : start_ms_(steady_ms()) {}

void StdioHost::write(int stream, std::span<const uint8_t> bytes)
{
    // Any stream number but 2 goes to standard output. The flush makes a prompt without a newline
    // appear at once, also through a pipe.
    FILE *f = stream == 2 ? stderr : stdout;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
}

uint64_t StdioHost::elapsed_centiseconds()
{
    // Counts from the construction of this object, rounded down: 1239 ms gives 123.
    return (steady_ms() - start_ms_) / 10;
}

uint64_t StdioHost::unix_seconds()
{
    return static_cast<uint64_t>(std::time(nullptr));
}

void StdioHost::note(const std::string &line)
{
    // Pushes out program output first, so that it stays ahead of the note when both streams share
    // a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "zolvix: %s\n", line.c_str());
    std::fflush(stderr);
}

uint64_t SteadyClock::now_ms()
{
    return steady_ms();
}

void SteadyClock::sleep_ms(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void catch_interrupts()
{
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
}

bool interrupted()
{
    return interrupt_seen != 0;
}

// The reading thread may sit in read() when the command ends: it is left
// behind (detached) and owns its share of the queue.
struct InputPump::Shared {
    // Guards bytes. bound needs no lock, being set before the thread starts and only read
    // afterwards.
    std::mutex lock;
    std::condition_variable taken;
    std::deque<uint8_t> bytes;
    size_t bound = 0;
};

InputPump::InputPump(size_t bound, int fd) : shared_(std::make_shared<Shared>())
{
    // A bound of 0 would leave the thread waiting forever, as no queue is shorter than that.
    shared_->bound = std::max<size_t>(bound, 1);
    std::thread([shared = shared_, fd] {
        char buf[256];
        for (;;) {
            {
                // Read no more while the queue is full; take() wakes us.
                std::unique_lock<std::mutex> g(shared->lock);
                // The lock is dropped again before the read, which may block for long, so take()
                // can go on meanwhile. The bound is therefore checked before a read and not after
                // it: with a bound of 1000 and 999 bytes waiting, a full read of 256 leaves 1255.
                shared->taken.wait(g, [&] { return shared->bytes.size() < shared->bound; });
            }
            const size_t room = sizeof buf;
#ifdef _WIN32
            const int n = _read(fd, buf, static_cast<unsigned>(room));
#else
            const ssize_t n = ::read(fd, buf, room);
            if (n < 0 && errno == EINTR)
                continue;
#endif
            // End of input or a read error ends the thread; bytes already queued can still be
            // taken.
            if (n <= 0)
                return;
            std::lock_guard<std::mutex> g(shared->lock);
            shared->bytes.insert(shared->bytes.end(), buf, buf + n);
        }
    }).detach();
}

InputPump::~InputPump() = default;

std::vector<uint8_t> InputPump::take(size_t max)
{
    std::lock_guard<std::mutex> g(shared_->lock);
    const size_t n = std::min(max, shared_->bytes.size());
    std::vector<uint8_t> out(shared_->bytes.begin(),
                             shared_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    shared_->bytes.erase(shared_->bytes.begin(),
                         shared_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // One thread at most waits here, so notify_one is enough. If the queue is still too long, its
    // condition sends it back to sleep.
    if (n)
        shared_->taken.notify_one();
    return out;
}

std::optional<Image> read_image_file(const std::string &path, std::optional<uint32_t> address,
                                     std::string &error)
{
    const auto bytes = read_whole(path, error);
    if (!bytes)
        return std::nullopt;
    std::optional<Image> image;
    switch (guess_image_format(path, *bytes)) {
    case ImageFormat::elf:
        image = parse_elf(*bytes, error);
        break;
    case ImageFormat::ihex:
        image = parse_ihex(
            std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()), error);
        break;
    case ImageFormat::binary:
        if (!address) {
            error = "a raw binary needs its load address (--address)";
            return std::nullopt;
        }
        image = raw_image(*bytes, *address, error);
        break;
    }
    // Parser errors lack the path, while those of read_whole already carry it and returned
    // earlier.
    if (!image)
        error = path + ": " + error;
    return image;
}

std::optional<uint32_t> read_elf_symbol(const std::string &path, const std::string &name,
                                        std::string &error)
{
    const auto bytes = read_whole(path, error);
    if (!bytes)
        return std::nullopt;
    auto v = elf_symbol(*bytes, name, error);
    if (!v)
        error = path + ": " + error;
    return v;
}

}  // namespace zolvix

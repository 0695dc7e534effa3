#include "run_console.h"

#include <atomic>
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
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  return data;
}

}  // namespace

StdioHost::StdioHost() : start_ms_(steady_ms()) {}

void StdioHost::write(int stream, std::span<const uint8_t> bytes)
{
  FILE *f = stream == 2 ? stderr : stdout;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

uint64_t StdioHost::elapsed_centiseconds()
{
  return (steady_ms() - start_ms_) / 10;
}

uint64_t StdioHost::unix_seconds()
{
  return static_cast<uint64_t>(std::time(nullptr));
}

void StdioHost::note(const std::string &line)
{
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
  std::mutex lock;
  std::vector<uint8_t> bytes;
};

InputPump::InputPump() : shared_(std::make_shared<Shared>())
{
  std::thread([shared = shared_] {
    char buf[256];
    for (;;) {
#ifdef _WIN32
      const int n = _read(0, buf, sizeof buf);
#else
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
#endif
      if (n <= 0)
        return;
      std::lock_guard<std::mutex> g(shared->lock);
      shared->bytes.insert(shared->bytes.end(), buf, buf + n);
    }
  }).detach();
}

InputPump::~InputPump() = default;

std::vector<uint8_t> InputPump::take()
{
  std::lock_guard<std::mutex> g(shared_->lock);
  std::vector<uint8_t> out;
  out.swap(shared_->bytes);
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
    image = parse_ihex(std::string_view(reinterpret_cast<const char *>(bytes->data()),
                                        bytes->size()),
                       error);
    break;
  case ImageFormat::binary:
    if (!address) {
      error = "a raw binary needs its load address (--address)";
      return std::nullopt;
    }
    image = raw_image(*bytes, *address, error);
    break;
  }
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

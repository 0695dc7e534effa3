// The console side of `zolvix run`, `attach` and `rtt`: program output to
// standard output and error, notes to standard error, the real clock,
// Ctrl-C, and standard input for the RTT down-channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_file.h"
#include "run_target.h"

namespace zolvix {

// Exit statuses of the watching commands besides the program's own.
constexpr int kExitTimeLimit = 124;    // --time-limit ran out
constexpr int kExitInterrupted = 130;  // Ctrl-C: detached, the core runs on

class StdioHost : public WatchHost {
 public:
    StdioHost();
    void write(int stream, std::span<const uint8_t> bytes) override;
    uint64_t elapsed_centiseconds() override;
    uint64_t unix_seconds() override;
    void note(const std::string &line) override;

 private:
    uint64_t start_ms_;
};

class SteadyClock : public WatchClock {
 public:
    uint64_t now_ms() override;
    void sleep_ms(unsigned ms) override;
};

// Ctrl-C (and SIGTERM) set a flag instead of ending the program; the
// watcher asks interrupted().
void catch_interrupts();
bool interrupted();

// Standard input (or another file descriptor) read by a thread of its own;
// take() hands over what came. The thread stops reading while `bound` bytes
// or more wait to be taken, so a program that takes nothing does not make
// the command hold all its input.
class InputPump {
 public:
    explicit InputPump(size_t bound = kInputHoldBound, int fd = 0);
    ~InputPump();
    std::vector<uint8_t> take(size_t max = SIZE_MAX);

 private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The whole content of a file; nullopt with `error` set when it cannot be
// opened or read.
std::optional<std::vector<uint8_t>> read_whole(const std::string &path, std::string &error);
// The file as an image: ELF and Intel HEX by their content or name, raw
// binary at `address` (which a raw binary needs).
std::optional<Image> read_image_file(const std::string &path, std::optional<uint32_t> address,
                                     std::string &error);
// The value of a symbol of an ELF file.
std::optional<uint32_t> read_elf_symbol(const std::string &path, const std::string &name,
                                        std::string &error);

}  // namespace zolvix

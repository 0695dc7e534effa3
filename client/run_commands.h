// The zolvix commands that load and watch programs (load, run, attach,
// rtt), on a probe the caller has opened. The caller parses the arguments,
// reads the image before it connects, and turns the outcome into its exit
// status and message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "image_file.h"
#include "load_image.h"
#include "run_console.h"
#include "target_access.h"

namespace zolvix {

// The symbol the test programs give their RTT control block.
constexpr const char *kRttSymbol = "zolvix_rtt";

struct RunArguments {
    bool verify = false;
    bool skip_unchanged = false;
    std::optional<uint64_t> time_limit_ms;
    // Where the control block is: an address, the symbol of an ELF file, or
    // a search of [first, first + second).
    std::optional<uint32_t> rtt_address;
    std::optional<std::string> rtt_elf;
    std::optional<std::pair<uint32_t, uint32_t>> search;
    unsigned channel = 0;
    std::string id = kRttDefaultId;
};

struct CommandEnd {
    int status = 0;       // exit status
    std::string message;  // for standard error ("" when there is nothing to say)
    bool failed = false;  // message is an error
};

// `load`: halts the core and writes the image; says what it wrote (and
// skipped) on success.
CommandEnd command_load(TargetAccess &target, const Image &image, const RunArguments &args,
                        const Progress &progress);
// `run FILE`: halts the core, loads the image, resets it with the core
// caught, starts it and watches. `attach` (no image): watches the program
// already running.
CommandEnd command_run(TargetAccess &target, const Image *image, const std::string &file,
                       const RunArguments &args, const Progress &progress);
// `rtt`: prints up-channel N and sends standard input to down-channel 0.
CommandEnd command_rtt(TargetAccess &target, const RunArguments &args);

}  // namespace zolvix

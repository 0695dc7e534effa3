// The zolvix commands that program on-chip flash (flash, erase) and the
// chip part of info, on a probe the caller has opened. The flash layer of
// the target library does the work; these choose what goes to flash and
// what to RAM, and say what was done, as text or JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cortex_m.h"
#include "flash.h"
#include "image_file.h"
#include "run_commands.h"
#include "target_access.h"

namespace zolvix {

// Tests only: the erase unit at this address is left unprogrammed by
// `flash`, to see the verify fail.
constexpr const char *kFlashSkipPageEnvironment = "ZOLVIX_TEST_FLASH_SKIP_PAGE";
// Tests only: set, `flash` programs by the probe's writes, not the loader.
constexpr const char *kFlashNoLoaderEnvironment = "ZOLVIX_TEST_FLASH_NO_LOADER";

struct FlashArguments {
    bool verify = false;
    bool skip_unchanged = false;
    bool chip_erase = false;
    bool reset_run = false;             // reset and leave the new program running
    bool json = false;                  // the outcome as one JSON document on `json`
    std::optional<uint32_t> skip_page;  // tests only (kFlashSkipPageEnvironment)
    bool use_loader = true;             // tests only (kFlashNoLoaderEnvironment)
};

struct EraseArguments {
    bool chip = false;
    uint32_t address = 0;
    uint32_t length = 0;
    bool json = false;
};

// What the command did, for its --json form.
struct FlashOutcome {
    CommandEnd end;
    std::string json;  // with --json: the document, else empty
};

// `flash FILE`: halts the core, finds the chip, writes the image's flash
// parts through the flash layer and the rest as `load` does, then resets
// and lets the program run (reset_run) or leaves the core halted.
FlashOutcome command_flash(target::Target &core, target::Clock &clock, TargetAccess &access,
                           const Image &image, const FlashArguments &args,
                           const target::flash::StageProgress &progress);

// `erase --chip` or `erase ADDRESS LENGTH`: halts the core and erases; the
// core stays halted.
FlashOutcome command_erase(target::Target &core, target::Clock &clock, const EraseArguments &args,
                           const target::flash::StageProgress &progress);

// The chip's lines of `info` ("chip ...", one "flash ..." per region) and
// its JSON value (null when no family recognised it).
std::string chip_lines(const std::optional<target::flash::Chip> &chip);
std::string chip_json(const std::optional<target::flash::Chip> &chip);

}  // namespace zolvix

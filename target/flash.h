// Programming on-chip flash through the target layer: one small algorithm
// per flash controller family, and one driver that erases what an image
// needs, programs it (by a routine run on the target's core, or by the
// probe's own writes), verifies it and locks the controller again.
//
// A family (flash_nrf51.cpp is one) says how to recognise its chips from
// their id registers, which regions of flash they have, and how to erase a
// page, erase everything, program, wait for the controller and lock it. The
// driver knows nothing of any controller's registers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cortex_m.h"
#include "target.h"

namespace zolvix::target::flash {

// One region of flash on a chip.
struct Region {
    std::string name;  // "code", "UICR"
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t erase_unit = 0;    // bytes one page erase clears (aligned to it)
    uint32_t program_unit = 4;  // bytes one program step writes (aligned to it)
    uint8_t erased = 0xFF;      // value of every byte after an erase
    // Chip configuration (protection, clock and boot settings): the driver
    // never writes or erases it unless told to; a chip erase may clear it
    // (the family says whether).
    bool configuration = false;

    uint64_t end() const { return uint64_t{start} + size; }
    bool holds(uint32_t address) const { return address >= start && address < end(); }
};

// How the controller is opened: read-only (locked), for programming, for
// erasing.
enum class Mode { read_only, write, erase };

// A routine that programs words from a RAM buffer, run by the core. It is
// placed at the start of the chip's RAM and started at `entry` with
//   r0  the first flash address to program (program-unit aligned)
//   r1  the data in RAM
//   r2  the number of words
//   r3  `r3` below (the family's choice, e.g. its status register)
// and ends on a BKPT at `done`, with r2 zero when every word was written.
struct Loader {
    std::span<const uint8_t> code;
    uint32_t entry = 0;  // offsets in `code`
    uint32_t done = 0;
    uint32_t r3 = 0;
};

struct Chip;

// The algorithm of one flash controller family. Every operation returns a
// Result whose message names the address it worked on and the controller's
// status (status() below) when it fails.
struct Family {
    const char *name;
    // Reads the chip's id registers; `found` false (and a success) when the
    // chip is not one of this family's. Fills `chip` when it is.
    Result (*identify)(Target &target, Chip &chip, bool &found);
    // Opens the controller for writes or erases, or locks it (read_only);
    // waits until the controller is idle first.
    Result (*set_mode)(Target &target, Clock &clock, Mode mode);
    // Starts the erase of the erase unit at `address` (aligned); the
    // controller is open for erases. wait_ready tells when it is done.
    Result (*erase_unit)(Target &target, uint32_t address);
    // Starts the erase of every flash region (the configuration too when
    // `chip_erase_clears_configuration`); the controller is open for erases.
    Result (*erase_all)(Target &target);
    // Programs `data` (program-unit aligned address and length) into erased
    // flash by the probe's writes; the controller is open for writes.
    // wait_ready tells when the last write is done.
    Result (*program)(Target &target, uint32_t address, std::span<const uint8_t> data);
    // Waits until the controller is idle, within `timeout_ms`; polls as
    // little as the controller allows.
    Result (*wait_ready)(Target &target, Clock &clock, unsigned timeout_ms);
    // The controller's status registers and flags as one text for messages
    // ("NVMC READY=0x1 CONFIG=0x2"); empty when they cannot be read.
    std::string (*status)(Target &target);
    // The routine run on the core; null when the family has none.
    const Loader *loader;
    bool chip_erase_clears_configuration;
};

// A chip a family recognised.
struct Chip {
    const Family *family = nullptr;
    std::string name;  // "nRF51 (HWID 0x0072)"
    uint32_t id = 0;   // the family's id register value
    std::vector<Region> regions;
    uint32_t ram_start = 0;
    uint32_t ram_size = 0;

    // The region that holds `address`, or null.
    const Region *region_at(uint32_t address) const;
};

// The families known, in the order identify() tries them.
std::span<const Family *const> families();

// Reads the id registers of the chip behind `target`; `found` false when no
// known family recognises it. A failure is a failed read of the link, not
// an unknown chip.
Result identify(Target &target, Chip &chip, bool &found);

// A piece of an image that lies in flash.
struct Piece {
    uint32_t address = 0;
    std::span<const uint8_t> data;
};

// A piece of flash the driver worked on.
struct Span {
    uint32_t address = 0;
    uint32_t length = 0;
};

// Progress of one stage: called with the stage's label ("erase",
// "program", "verify") and its total bytes, returns the callback that
// hears how many of them are done (or an empty one).
using StageProgress = std::function<std::function<void(uint64_t done, uint64_t total)>(
    const char *stage, uint64_t total)>;

struct Options {
    bool verify = false;
    bool skip_unchanged = false;  // read first; pages that already hold the image stay
    bool chip_erase = false;      // erase everything instead of the pages the image needs
    bool use_loader = true;       // false: the probe's writes only
    StageProgress progress;
    // Bounds of the controller's waits.
    unsigned erase_timeout_ms = 2000;       // one erase unit
    unsigned erase_all_timeout_ms = 10000;  // the whole chip
    unsigned program_timeout_ms = 5000;     // one block (loader) or one page
    // Tests only: pages (erase units) whose programming is left out, to see
    // a verify failure.
    std::function<bool(uint32_t page)> skip_program;
};

struct Report {
    bool chip_erased = false;
    bool loader_used = false;
    std::vector<Span> erased;   // erase units, merged where adjacent
    std::vector<Span> written;  // bytes programmed, merged where adjacent
    std::vector<Span> skipped;  // erase units that already held the image
    uint64_t bytes_written = 0;
};

// Writes the pieces (sorted, not overlapping, each inside one region that
// is not configuration) into flash. Bytes of a page that the image does
// not cover keep their content. The core must be halted; with the loader
// the core's registers and the start of its RAM are used, and it is left
// halted in the loader (a reset starts the program). The controller is
// locked again on every path.
Result program(Target &target, Clock &clock, const Chip &chip, std::span<const Piece> pieces,
               const Options &options, Report &report);

// Erases [address, address + length), which must start and end on erase
// unit boundaries of the regions it covers (not configuration).
Result erase(Target &target, Clock &clock, const Chip &chip, uint32_t address, uint32_t length,
             const Options &options, Report &report);

// Erases the whole chip.
Result erase_chip(Target &target, Clock &clock, const Chip &chip, const Options &options,
                  Report &report);

// "0x%08x".
std::string hex(uint32_t value);

}  // namespace zolvix::target::flash

/*
 * Drives the nRF51 flash controller by plain word reads and writes on a Target and offers the
 * steps as one Family table. identify recognises the chip from its factory registers and fills in
 * the Chip. To change flash, set_mode must select write or erase first; the erase functions then
 * merely start the operation, and wait_ready polls until the controller is idle again. The
 * functions keep no state between calls, so the mode in force is whatever CONFIG holds in the
 * chip.
 */
#include "flash_nrf51.h"

#include <cstdio>

namespace zolvix::target::flash::nrf51 {

namespace {

// Bytes are joined little-endian, whatever the host's own order. value is assigned even when the
// read failed, so callers look at ok before using it.
Result read_word(Target &target, uint32_t address, uint32_t &value)
{
    uint8_t b[4] = {};
    Result r = target.read_memory(address, b);
    value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return r;
}

Result write_word(Target &target, uint32_t address, uint32_t value)
{
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return target.write_memory(address, b);
}

// Not being an nRF51 is success with found left false, so a caller can go on to another family.
// Until the signature has matched, a lost link is the one read failure passed on.
Result identify(Target &target, Chip &chip, bool &found)
{
    found = false;
    uint32_t page_size = 0, pages = 0, config = 0;
    Result r = read_word(target, kFicrCodePageSize, page_size);
    if (r.ok)
        r = read_word(target, kFicrCodeSize, pages);
    if (r.ok)
        r = read_word(target, kConfig, config);
    // Memory that is not there at these addresses: not an nRF51.
    if (!r.ok)
        return r.link_lost ? r : Result::success();
    // CONFIG has no legal value above 2, so it serves as a third part of the signature. At most
    // 256 pages of 1024 bytes pass, which is 256 KiB.
    if (page_size != kPageSize || pages == 0 || pages > 256 || config > kConfigEraseEnable) {
        return Result::success();
    }
    uint32_t config_id = 0, ram_blocks = 0, ram_block_size = 0;
    r = read_word(target, kFicrConfigId, config_id);
    if (r.ok)
        r = read_word(target, kFicrNumRamBlock, ram_blocks);
    if (r.ok)
        r = read_word(target, kFicrSizeRamBlocks, ram_block_size);
    // The signature has matched by now, so a failing read is an error and no longer means another
    // chip.
    if (!r.ok)
        return r;
    uint32_t ram = 16 * 1024;  // the smallest of the family, when FICR does not say
    // Four blocks of 0x2000 bytes give 32 KiB. Erased factory words read 0xFFFFFFFF, fail these
    // ranges and leave the 16 KiB default; the bounds also keep the product from overflowing.
    if (ram_blocks >= 1 && ram_blocks <= 8 && ram_block_size > 0 && ram_block_size <= 0x8000) {
        ram = ram_blocks * ram_block_size;
    }
    char name[48];
    std::snprintf(name, sizeof name, "nRF51 (HWID 0x%04x)", config_id & 0xFFFF);
    chip.family = &kFamily;
    chip.name = name;
    chip.id = config_id;
    chip.regions = {
        Region{"code", 0, pages * kPageSize, kPageSize, 4, 0xFF, false},
        Region{"UICR", kUicrStart, kUicrSize, kUicrSize, 4, 0xFF, true},
    };
    chip.ram_start = kRamStart;
    chip.ram_size = ram;
    found = true;
    return Result::success();
}

Result wait_ready(Target &target, Clock &clock, unsigned timeout_ms)
{
    const uint64_t start = clock.now_ms();
    // A word write takes tens of microseconds, a page erase about twenty
    // milliseconds: look at once, then less and less often.
    unsigned pause = 1;
    for (;;) {
        uint32_t ready = 0;
        Result r = read_word(target, kReady, ready);
        if (!r.ok)
            return r;
        if (ready & 1)
            return r;
        // Tested after a read and before the sleep: even a timeout of 0 gets one look at READY,
        // and a wait can overrun by about one pause.
        if (clock.now_ms() - start >= timeout_ms) {
            return Result::failure("the NVMC is still busy after " + std::to_string(timeout_ms) +
                                   " ms");
        }
        clock.sleep_ms(pause);
        // The pauses run 1, 2, 4, 8, 8 and so on, so a 20 ms erase is seen after about 23 ms of
        // sleep.
        if (pause < 8)
            pause *= 2;
    }
}

Result set_mode(Target &target, Clock &clock, Mode mode)
{
    const uint32_t value = mode == Mode::write   ? kConfigWriteEnable
                           : mode == Mode::erase ? kConfigEraseEnable
                                                 : kConfigReadOnly;
    // CONFIG may only change while the controller is idle.
    Result r = wait_ready(target, clock, 1000);
    if (r.ok)
        r = write_word(target, kConfig, value);
    uint32_t back = 0;
    if (r.ok)
        r = read_word(target, kConfig, back);
    if (!r.ok)
        return r;
    // Reading back shows whether the mode took effect, which a successful bus write alone does
    // not. The bits above the two mode bits are ignored.
    if ((back & 3) != value) {
        return Result::failure("the NVMC does not take CONFIG " + std::to_string(value) +
                               " (it reads " + hex(back) + ")");
    }
    return r;
}

// The UICR has an erase register of its own, chosen by its exact start address. Success means the
// erase was started, not that it has ended.
Result erase_unit(Target &target, uint32_t address)
{
    return address == kUicrStart ? write_word(target, kEraseUicr, 1)
                                 : write_word(target, kErasePage, address);
}

Result erase_all(Target &target)
{
    return write_word(target, kEraseAll, 1);
}

Result program(Target &target, uint32_t address, std::span<const uint8_t> data)
{
    // Word writes: the bus waits while each one is programmed, so the next
    // follows it without a look at READY.
    return target.write_memory(address, data);
}

std::string status(Target &target)
{
    uint32_t ready = 0, config = 0;
    if (!read_word(target, kReady, ready).ok || !read_word(target, kConfig, config).ok)
        return "";
    char text[64];
    std::snprintf(text, sizeof text, "NVMC READY=0x%x CONFIG=0x%x", ready, config);
    return text;
}

constexpr Loader kLoader{kLoaderCode, kLoaderEntry, kLoaderDone, kReady};

}  // namespace

// The entries are positional and must follow the member order of Family. identify stores this
// table's address in the chip, which works ahead of the definition because the header declares it
// extern.
const Family kFamily{
    "nRF51", identify, set_mode, erase_unit, erase_all, program, wait_ready, status, &kLoader, true,
};

}  // namespace zolvix::target::flash::nrf51

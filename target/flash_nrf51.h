// The nRF51 family's flash: the non-volatile memory controller (NVMC) and
// the factory information (FICR) that sizes the code flash, from the
// family's public reference manual.
//   code flash  0x00000000, CODESIZE pages of CODEPAGESIZE (1024) bytes
//   UICR        0x10001000, the user configuration (one page); only erase
//               all and ERASEUICR clear it
//   NVMC        READY (1: idle), CONFIG (0 read-only, 1 write enable,
//               2 erase enable), ERASEPAGE (write a page's address),
//               ERASEALL (write 1: code flash and UICR)
// Flash is programmed one 32-bit word at a time and a write only clears
// bits; an erased byte reads 0xFF.
#pragma once

#include <array>
#include <cstdint>

#include "flash.h"

namespace zolvix::target::flash::nrf51 {

constexpr uint32_t kFicrCodePageSize = 0x10000010;
constexpr uint32_t kFicrCodeSize = 0x10000014;
constexpr uint32_t kFicrNumRamBlock = 0x10000034;
constexpr uint32_t kFicrSizeRamBlocks = 0x10000038;
constexpr uint32_t kFicrConfigId = 0x1000005C;
constexpr uint32_t kUicrStart = 0x10001000;
constexpr uint32_t kUicrSize = 0x400;
constexpr uint32_t kRamStart = 0x20000000;

constexpr uint32_t kNvmc = 0x4001E000;
constexpr uint32_t kReady = kNvmc + 0x400;
constexpr uint32_t kConfig = kNvmc + 0x504;
constexpr uint32_t kErasePage = kNvmc + 0x508;
constexpr uint32_t kEraseAll = kNvmc + 0x50C;
constexpr uint32_t kEraseUicr = kNvmc + 0x514;

constexpr uint32_t kConfigReadOnly = 0;
constexpr uint32_t kConfigWriteEnable = 1;
constexpr uint32_t kConfigEraseEnable = 2;

constexpr uint32_t kPageSize = 1024;

// The loader, assembled from flash_nrf51_loader.s (Thumb-1, for the
// Cortex-M0): disables interrupts, then for each word loads it from the
// buffer, stores it to flash and waits until READY shows the write done;
// BKPT at the end. r3 holds the address of READY.
constexpr std::array<uint8_t, 28> kLoaderCode = {
    0x72, 0xb6, 0x00, 0x2a, 0x08, 0xd0, 0x0c, 0x68, 0x04, 0x60, 0x1d, 0x68, 0xed, 0x07,
    0xfc, 0xd0, 0x04, 0x30, 0x04, 0x31, 0x01, 0x3a, 0xf6, 0xd1, 0x00, 0xbe, 0xfd, 0xe7,
};
constexpr uint32_t kLoaderEntry = 0;
constexpr uint32_t kLoaderDone = 0x18;

extern const Family kFamily;

}  // namespace zolvix::target::flash::nrf51

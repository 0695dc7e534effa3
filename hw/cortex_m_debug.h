// The debug and system registers of an ARMv7-M or ARMv6-M core that the
// programs and the emulated core use: their addresses on the private
// peripheral bus, their bits and the keys their writes carry. One name per
// fact: REGISTER for an address, REGISTER_FIELD for a bit or a key.
#pragma once

#include <cstdint>

// System control block.
constexpr uint32_t SCB_CPUID = 0xE000ED00;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
constexpr uint32_t SCB_CFSR = 0xE000ED28;  // configurable fault status
constexpr uint32_t SCB_HFSR = 0xE000ED2C;  // hard fault status
constexpr uint32_t SCB_DFSR = 0xE000ED30;

// Debug control block.
constexpr uint32_t DCB_DHCSR = 0xE000EDF0;
constexpr uint32_t DCB_DCRSR = 0xE000EDF4;
constexpr uint32_t DCB_DCRDR = 0xE000EDF8;
constexpr uint32_t DCB_DEMCR = 0xE000EDFC;

// Data watchpoint and trace unit: control, then comparator n at
// DWT_COMP0 + n * DWT_COMPARATOR_STRIDE with its mask at +4 and its
// function at +8.
constexpr uint32_t DWT_BASE = 0xE0001000;
constexpr uint32_t DWT_CTRL = DWT_BASE;
constexpr uint32_t DWT_COMP0 = 0xE0001020;
constexpr uint32_t DWT_MASK0 = 0xE0001024;
constexpr uint32_t DWT_FUNCTION0 = 0xE0001028;
constexpr uint32_t DWT_COMPARATOR_STRIDE = 16;

// Flash patch and breakpoint unit: control, then comparator n at
// FPB_COMP0 + 4 * n.
constexpr uint32_t FPB_BASE = 0xE0002000;
constexpr uint32_t FPB_CTRL = FPB_BASE;
constexpr uint32_t FPB_COMP0 = 0xE0002008;

// DHCSR: a write takes effect only with the key in its upper half; a read
// has status bits there instead.
constexpr uint32_t DHCSR_DBGKEY = 0xA05F0000;
constexpr uint32_t DHCSR_DBGKEY_MASK = 0xFFFF0000;
constexpr uint32_t DHCSR_C_DEBUGEN = 1u << 0;
constexpr uint32_t DHCSR_C_HALT = 1u << 1;
constexpr uint32_t DHCSR_C_STEP = 1u << 2;
constexpr uint32_t DHCSR_C_MASKINTS = 1u << 3;
constexpr uint32_t DHCSR_C_SNAPSTALL = 1u << 5;
constexpr uint32_t DHCSR_S_REGRDY = 1u << 16;
constexpr uint32_t DHCSR_S_HALT = 1u << 17;
constexpr uint32_t DHCSR_S_SLEEP = 1u << 18;
constexpr uint32_t DHCSR_S_LOCKUP = 1u << 19;
constexpr uint32_t DHCSR_S_RETIRE_ST = 1u << 24;
constexpr uint32_t DHCSR_S_RESET_ST = 1u << 25;

// DCRSR: the register number in the low bits, and whether the transfer
// writes it.
constexpr uint32_t DCRSR_REGWNR = 1u << 16;

// DEMCR.
constexpr uint32_t DEMCR_VC_CORERESET = 1u << 0;
constexpr uint32_t DEMCR_TRCENA = 1u << 24;

// DFSR: why the core halted; a write of ones clears.
constexpr uint32_t DFSR_HALTED = 1u << 0;
constexpr uint32_t DFSR_BKPT = 1u << 1;
constexpr uint32_t DFSR_DWTTRAP = 1u << 2;
constexpr uint32_t DFSR_VCATCH = 1u << 3;
constexpr uint32_t DFSR_EXTERNAL = 1u << 4;
constexpr uint32_t DFSR_ALL = 0x1F;

// AIRCR: a write takes effect only with the key in its upper half; a read
// returns the key's byte-swapped form there.
constexpr uint32_t AIRCR_VECTKEY = 0x05FA0000;
constexpr uint32_t AIRCR_VECTKEY_MASK = 0xFFFF0000;
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA050000;
constexpr uint32_t AIRCR_VECTRESET = 1u << 0;
constexpr uint32_t AIRCR_SYSRESETREQ = 1u << 2;

// FP_CTRL: a write changes ENABLE only with KEY set.
constexpr uint32_t FPB_CTRL_ENABLE = 1u << 0;
constexpr uint32_t FPB_CTRL_KEY = 1u << 1;

// DWT_FUNCTIONn: set when the comparator matched since the last read.
constexpr uint32_t DWT_FUNCTION_MATCHED = 1u << 24;

// The Thumb breakpoint instruction (BKPT #0).
constexpr uint16_t THUMB_BKPT = 0xBE00;

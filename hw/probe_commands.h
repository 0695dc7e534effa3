// The probe's command bytes: byte 0 of a command block names the family,
// byte 1 the subcommand of the families CMD_DEBUG, CMD_DFU and CMD_VESK.
// The server builds its blocks from these, the emulated probe decodes them,
// and the client, the benchmark and the fuzzers forward them.
#pragma once

#include <cstdint>

// Families (byte 0).
constexpr uint8_t CMD_GET_VERSION = 0xF1;
constexpr uint8_t CMD_DEBUG = 0xF2;
constexpr uint8_t CMD_DFU = 0xF3;
constexpr uint8_t CMD_VESK = 0xF4;
constexpr uint8_t CMD_GET_CURRENT_MODE = 0xF5;
constexpr uint8_t CMD_GET_TARGET_VOLTAGE = 0xF7;
constexpr uint8_t CMD_GET_VERSION_V3 = 0xFB;

// Subcommands of CMD_DFU and CMD_VESK (byte 1).
constexpr uint8_t DFU_EXIT = 0x07;
constexpr uint8_t VESK_EXIT = 0x01;

// Subcommands of CMD_DEBUG (byte 1).
constexpr uint8_t DEBUG_READMEM_32BIT = 0x07;
constexpr uint8_t DEBUG_WRITEMEM_32BIT = 0x08;
constexpr uint8_t DEBUG_READMEM_8BIT = 0x0C;
constexpr uint8_t DEBUG_WRITEMEM_8BIT = 0x0D;
constexpr uint8_t DEBUG_EXIT = 0x21;
constexpr uint8_t DEBUG_READ_CORE_ID = 0x22;
constexpr uint8_t DEBUG_ENTER = 0x30;
constexpr uint8_t DEBUG_RESET = 0x32;
constexpr uint8_t DEBUG_READ_REG = 0x33;
constexpr uint8_t DEBUG_WRITE_REG = 0x34;
constexpr uint8_t DEBUG_WRITE_DEBUG_REG = 0x35;
constexpr uint8_t DEBUG_READ_DEBUG_REG = 0x36;
constexpr uint8_t DEBUG_READ_ALL_REGS = 0x3A;
constexpr uint8_t DEBUG_GET_LAST_RW_STATUS = 0x3B;
constexpr uint8_t DEBUG_DRIVE_NRST = 0x3C;
constexpr uint8_t DEBUG_GET_LAST_RW_STATUS_V3 = 0x3E;
constexpr uint8_t DEBUG_START_TRACE_RX = 0x40;
constexpr uint8_t DEBUG_STOP_TRACE_RX = 0x41;
constexpr uint8_t DEBUG_GET_TRACE_NB = 0x42;
constexpr uint8_t DEBUG_SWD_SET_FREQ = 0x43;
constexpr uint8_t DEBUG_JTAG_SET_FREQ = 0x44;
constexpr uint8_t DEBUG_BLINK_LED = 0x49;
constexpr uint8_t DEBUG_INIT_AP = 0x4B;
constexpr uint8_t DEBUG_CLOSE_AP = 0x4C;
constexpr uint8_t DEBUG_SET_COM_FREQ = 0x61;
constexpr uint8_t DEBUG_GET_COM_FREQ = 0x62;

// Argument of DEBUG_ENTER (byte 2): the transport.
constexpr uint8_t DEBUG_ENTER_SWD = 0xA3;
constexpr uint8_t DEBUG_ENTER_JTAG = 0xA4;

// Where a block carries the client's key (a 32-bit little-endian word).
constexpr unsigned CMD_KEY_OFFSET = 12;

// Mode bytes of the CMD_GET_CURRENT_MODE reply.
constexpr uint8_t MODE_BYTE_DFU = 0x00;
constexpr uint8_t MODE_BYTE_MASS = 0x01;
constexpr uint8_t MODE_BYTE_DEBUG = 0x02;
constexpr uint8_t MODE_BYTE_VESK = 0x03;

// Probe command layer: the probe's USB command protocol (handle, transport,
// status codes, open and version, modes, memory and registers, clock, trace).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"  // sockets before libusb.h, which pulls in windows.h
#include <libusb.h>

struct zolvix_usb;

// Result codes of the probe and USB layers.
constexpr int ZOLVIX_OK = 0;
constexpr int ZOLVIX_ERROR_ALIGNMENT = -2;
constexpr int ZOLVIX_ERROR_FAIL = -4;
constexpr int ZOLVIX_ERROR_WAIT = -5;
// This code is positive while the errors above are negative, so a test for negative results lets
// it through and a test against ZOLVIX_OK does not.
constexpr int ZOLVIX_BLINK_NOT_SUPPORTED = 6;

constexpr unsigned ZOLVIX_CMD_SIZE = 16;
constexpr unsigned ZOLVIX_CMD_BUFFER_SIZE = 31;
constexpr unsigned ZOLVIX_DATA_BUFFER_SIZE = 4096;
// Milliseconds, the unit libusb takes for its timeouts; there zero would mean waiting without
// limit.
constexpr unsigned ZOLVIX_USB_TIMEOUT_MS = 2000;
// This sizes access_point_initialized, so an index must stay within 0 to 3 although a uint8_t id
// can hold up to 255.
constexpr unsigned ZOLVIX_ACCESS_POINT_COUNT = 4;
constexpr unsigned ZOLVIX_TRACE_MIN_VERSION = 13;
// This limit is in hertz, while the speed maps below are in kHz: 2000000 here corresponds to 2000
// there.
constexpr uint32_t ZOLVIX_TRACE_MAX_HZ = 2000000;
constexpr unsigned ZOLVIX_V3_MAX_FREQ_NB = 10;

constexpr uint16_t ZOLVIX_VID = 0x0483;
constexpr uint16_t ZOLVIX_V2_PID = 0x3748;
constexpr uint16_t ZOLVIX_V2_1_PID = 0x374B;
constexpr uint16_t ZOLVIX_V3_PID = 0x374E;

// The fixed int type lets a transport pass to parameters declared as plain int, such as that of
// zolvix_usb_init_mode(), but going back from int needs a cast.
enum hl_transports : int {
    HL_TRANSPORT_UNKNOWN = 0,
    HL_TRANSPORT_SWD = 1,
    HL_TRANSPORT_JTAG = 2,
    HL_TRANSPORT_VESK = 3,
};

enum zolvix_jtag_api_version : int {
    ZOLVIX_JTAG_API_V1 = 1,
    ZOLVIX_JTAG_API_V2 = 2,
    ZOLVIX_JTAG_API_V3 = 3,
};

// These numbers differ from hl_transports: SWD is 1 there and 4 here, JTAG is 2 there and 3 here.
// Both enums convert silently to int, so the compiler does not notice a mode passed where a
// transport is meant; zolvix_get_mode() is declared to go from one to the other.
enum zolvix_mode : int {
    ZOLVIX_MODE_UNKNOWN = 0,
    ZOLVIX_MODE_DFU = 1,
    ZOLVIX_MODE_MASS = 2,
    ZOLVIX_MODE_DEBUG_JTAG = 3,
    ZOLVIX_MODE_DEBUG_SWD = 4,
    ZOLVIX_MODE_DEBUG_VESK = 5,
};

enum target_state : int {
    TARGET_UNKNOWN = 0,
    TARGET_RUNNING = 1,
    TARGET_HALTED = 2,
    TARGET_RESET = 3,
    TARGET_DEBUG_RUNNING = 4,
};

enum tpio_pin_protocol : int {
    SYNC = 0,
    ASYNC_MANCHESTER = 1,
    ASYNC_UART = 2,
};

struct zolvix_usb_version {
    int zolvix;
    int jtag;
    int vesk;
    zolvix_jtag_api_version jtag_api_max;
    // As a C string this holds at most seven characters and the closing null.
    char name[8];
    uint16_t vid;
    uint16_t pid;
};

struct zolvix_trace_state {
    bool enabled;
    uint32_t source_hz;
};

// Owned by the probe's worker while a job of the probe is in flight, by the
// event loop otherwise (open, close, refresh); never by both at once.
struct zolvix_usb_handle_s {
    libusb_device *dev;
    libusb_device_handle *fd;
    libusb_transfer *trans;
    // Endpoint addresses fit in eight bits, the width libusb takes; the top one of these bits
    // tells an IN endpoint from an OUT one.
    uint32_t rx_ep;
    uint32_t tx_ep;
    uint8_t trace_ep;
    uint8_t cmdbuf[ZOLVIX_CMD_BUFFER_SIZE];
    uint8_t cmdidx;
    uint8_t direction;
    // The buffer belongs to the handle, so data kept here from one exchange has to be copied out
    // before another one reuses it.
    uint8_t databuf[ZOLVIX_DATA_BUFFER_SIZE];
    uint32_t max_mem_packet;
    hl_transports transport;
    struct zolvix_usb_version version;
    uint16_t vid;
    uint16_t pid;
    bool access_point_initialized[ZOLVIX_ACCESS_POINT_COUNT];
    // No enumerator of this type is zero, so a zeroed handle holds none of the named API versions
    // until this is set.
    zolvix_jtag_api_version jtag_api;
    zolvix_trace_state trace;
    bool reconnect_pending;
};

// The two strings are plain pointers: copying the struct copies the addresses and not the text,
// which must stay alive as long as it is used.
struct hl_interface_param_s {
    const char *device_desc;
    const char *serial;
    uint16_t vid;
    uint16_t pid;
    uint32_t api;
    hl_transports transport;
    bool connect_under_reset;
    int initial_interface_speed;
};

// Command transport and status codes.
void zolvix_usb_init_buffer(zolvix_usb_handle_s *handle, uint8_t direction);
int zolvix_usb_xfer_rw(zolvix_usb_handle_s *handle, int cmdsize, uint8_t *buf, int size);
int zolvix_usb_xfer(zolvix_usb_handle_s *handle, uint8_t *buf, int size);
int zolvix_usb_read(zolvix_usb_handle_s *handle, uint8_t *buf, int size);
int zolvix_usb_error_check(zolvix_usb_handle_s *handle);
int zolvix_cmd_allow_retry(zolvix_usb_handle_s *handle, uint8_t *buf, int size);
int zolvix_usb_get_rw_status(zolvix_usb_handle_s *handle, uint32_t key);

// Open, close, version, voltage, core id, LED.
int zolvix_usb_open(zolvix_usb *usb);
int zolvix_usb_close(zolvix_usb_handle_s *handle);
int zolvix_usb_version(zolvix_usb_handle_s *handle, uint32_t key, struct zolvix_usb_version *v);
int zolvix_usb_check_voltage(zolvix_usb_handle_s *handle, float *target_voltage, uint32_t key);
int zolvix_usb_idcode(zolvix_usb_handle_s *handle, uint32_t *idcode, uint32_t key);
int zolvix_usb_blink_led(zolvix_usb_handle_s *handle);

// Modes and target state.
int zolvix_usb_current_mode(zolvix_usb_handle_s *handle, uint8_t *mode, uint32_t key);
int zolvix_usb_mode_enter(zolvix_usb_handle_s *handle, int type, uint32_t key);
int zolvix_usb_mode_leave(zolvix_usb_handle_s *handle, int type, uint32_t key);
int zolvix_exit_mode(zolvix_usb_handle_s *handle, uint32_t key);
zolvix_mode zolvix_get_mode(int transport);
int zolvix_usb_init_mode(zolvix_usb_handle_s *handle, bool connect_under_reset, int transport,
                         uint32_t key);
int zolvix_usb_assert_srst(zolvix_usb_handle_s *handle, int srst, uint32_t key);
int zolvix_usb_reset_tap(zolvix_usb_handle_s *handle, uint32_t key);
// The result is a state and not a result code, so comparing it with ZOLVIX_OK would match
// TARGET_UNKNOWN, which is also zero.
target_state zolvix_usb_state(zolvix_usb_handle_s *handle, uint32_t key);
target_state zolvix_usb_get_status(zolvix_usb_handle_s *handle, uint32_t key);
int zolvix_usb_read_debug_reg(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t *val,
                              uint8_t coreid, uint32_t key);
int zolvix_usb_write_debug_reg(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t val,
                               uint8_t coreid, uint32_t key);
int zolvix_usb_init_access_point(zolvix_usb_handle_s *handle, uint8_t access_point_id,
                                 uint32_t key);
int zolvix_usb_close_access_point(zolvix_usb_handle_s *handle, uint8_t access_point_id,
                                  uint32_t key);

// Memory and registers.
int zolvix_usb_read_mem(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t size, uint32_t count,
                        uint8_t *buffer, uint8_t core_id, uint32_t key);
int zolvix_usb_write_mem(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t size, uint32_t count,
                         const uint8_t *buffer, uint8_t core_id, uint32_t key);
// The 16-bit length holds at most 65535; a larger value narrows silently, so a longer range has to
// be split first. zolvix_usb_read_mem() takes its size and count in 32 bits.
int zolvix_usb_read_mem8(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len, uint8_t *buffer,
                         uint8_t coreid, uint32_t key);
int zolvix_usb_write_mem8(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len,
                          const uint8_t *buffer, uint8_t coreid, uint32_t key);
int zolvix_usb_read_mem32(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len, uint8_t *buffer,
                          uint8_t coreid, uint32_t key);
int zolvix_usb_write_mem32(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len,
                           const uint8_t *buffer, uint8_t coreid, uint32_t key);
uint32_t zolvix_max_block_size(uint32_t tar_autoincr_block, uint32_t address);
// Here coreid has the same type as key, so the compiler accepts the two in the wrong order.
int zolvix_usb_read_reg(zolvix_usb_handle_s *handle, int num, uint32_t *val, uint32_t coreid,
                        uint32_t key);
int zolvix_usb_write_reg(zolvix_usb_handle_s *handle, int num, uint32_t val, uint32_t coreid,
                         uint32_t key);
int zolvix_usb_read_regs(zolvix_usb_handle_s *handle, uint32_t coreid, uint32_t key);

// Clock speed.
struct zolvix_speed_map_entry {
    int speed;  // kHz
    int speed_divisor;
};
// The explicit extern is needed because a const object at namespace scope is otherwise local to
// its file; the stated length lets users loop over the table without a separate count.
extern const zolvix_speed_map_entry zolvix_khz_to_speed_map[12];
extern const zolvix_speed_map_entry jtag_zolvix_khz_to_speed_map[7];

int zolvix_speed_v2(zolvix_usb_handle_s *handle, int khz, bool query, uint32_t key);
int zolvix_usb_set_swdclk(zolvix_usb_handle_s *handle, uint16_t clk_divisor, uint32_t key);
int zolvix_usb_set_jtagclk(zolvix_usb_handle_s *handle, uint16_t clk_divisor);
int zolvix_get_com_freq(zolvix_usb_handle_s *handle, uint8_t swd_or_jtag, uint32_t *table_freq);
int zolvix_set_com_freq(zolvix_usb_handle_s *handle, uint8_t swd_or_jtag, uint32_t frequency);
int zolvix_speed_v3(zolvix_usb_handle_s *handle, uint32_t *freq, int khz, bool query, uint32_t key);

// Trace.
int zolvix_config_trace(zolvix_usb_handle_s *handle, bool enabled, int pin_protocol,
                        uint32_t port_size, uint32_t *trace_freq, uint32_t key);
int zolvix_usb_trace_enable(zolvix_usb_handle_s *handle, uint32_t key);
int zolvix_usb_trace_disable(zolvix_usb_handle_s *handle, uint32_t key);
// size is passed by pointer here and can be changed for the caller, while the similarly named
// zolvix_usb_read_trace() takes it by value and has no key.
int zolvix_usb_trace_read(zolvix_usb_handle_s *handle, uint8_t *buf, size_t *size, uint32_t key);
int zolvix_usb_read_trace(zolvix_usb_handle_s *handle, uint8_t *buf, size_t size);

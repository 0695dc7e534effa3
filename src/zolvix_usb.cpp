// Probe command layer: command blocks, the data phase, status decoding with
// bounded busy retries, and every operation built on them (open and version,
// voltage, modes and target state, memory and registers, clock, trace).

#include "zolvix_usb.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "binarybuffer.h"
#include "hw/cortex_m_debug.h"
#include "hw/probe_commands.h"
#include "libusb1_common.h"
#include "list_zolvix.h"
#include "log.h"
#include "probe_worker.h"
#include "signal_handler.h"
#include "time_support.h"

namespace {

// The wait for one bulk transfer: ZOLVIX_USB_TIMEOUT_MS, or for the test
// suite only ZOLVIX_TEST_USB_TIMEOUT_MS (1 to 600000), which lets a test
// keep a slow probe's exchange going for long.
int usb_timeout_ms()
{
    // The lambda runs once, on the first call, and its result is kept for the life of the process,
    // so changing the variable later has no effect. An unset or empty variable gives the built-in
    // timeout without a log line.
    static const int timeout = [] {
        const char *text = std::getenv("ZOLVIX_TEST_USB_TIMEOUT_MS");
        if (text == nullptr || *text == '\0')
            return static_cast<int>(ZOLVIX_USB_TIMEOUT_MS);
        char *end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // The whole text has to be a number: "250" is taken, while "250ms" stops strtol at the "m"
        // and falls back to the default. A value too large for long comes back as LONG_MAX or
        // LONG_MIN, and the range test then refuses it.
        if (*end != '\0' || value < 1 || value > 600000) {
            LOG_ERROR("ZOLVIX_TEST_USB_TIMEOUT_MS '%s' ignored", text);
            return static_cast<int>(ZOLVIX_USB_TIMEOUT_MS);
        }
        return static_cast<int>(value);
    }();
    return timeout;
}

// Reply sizes.
constexpr int VERSION_V2_REPLY = 6;
// Bulk reads must return exactly the requested size, so a wrong constant here makes the command
// fail even if the probe answered. The version 3 parser reads a 16-bit value at offset 10, which
// needs all 12 bytes.
constexpr int VERSION_V3_REPLY = 12;
constexpr int VOLTAGE_REPLY = 8;
constexpr int CORE_ID_REPLY = 4;
constexpr int STATUS_REPLY = 2;
constexpr int REG_REPLY = 8;
// The longer status reply is read in full to satisfy the exact-size rule, though
// zolvix_usb_error_check looks only at its first byte.
constexpr int RW_STATUS_V3_REPLY = 12;
constexpr int ALL_REGS_REPLY = 84;
// Twelve leading bytes plus room for ten 32-bit frequencies: 12 + 4 x 10 = 52. zolvix_get_com_freq
// takes the entry count from byte 8 and the entries from offset 12.
constexpr int COM_FREQ_LIST_REPLY = 52;
constexpr int COM_FREQ_SET_REPLY = 8;

// Limit of one 8-bit memory command. zolvix_usb_read_mem8 and zolvix_usb_write_mem8 refuse more,
// and memory_request cuts longer requests into pieces of this size.
constexpr unsigned MEM8_MAX_LEN = 64;
// With the first wait at 1 ms and doubling, 16 waits add up to 1 + 2 + ... + 32768 ms = 65535 ms,
// so a probe that stays busy holds a request for about 65 seconds before it fails. Each further
// wait would double that.
constexpr unsigned MAX_BUSY_WAITS = 16;
// Kept as 64-bit because busy_wait shifts it left by the retry number; the last wait is 1000 << 15
// = 32768000 microseconds.
constexpr uint64_t FIRST_BUSY_WAIT_US = 1000;

// The *_MIN_JTAG limits are compared with version.jtag, the JTAG firmware number decoded by
// zolvix_usb_version, so they mean nothing until that call has succeeded.
constexpr int BLINK_MIN_JTAG = 28;
constexpr int ACCESS_POINT_MIN_JTAG = 28;
constexpr int SWD_CLOCK_MIN_JTAG = 20;
constexpr int JTAG_CLOCK_MIN_JTAG = 24;
// Compared with version.zolvix, the probe generation, not with the JTAG firmware number.
constexpr int TRACE_READ_MIN_GENERATION = 2;
constexpr uint16_t TRACE_BUFFER_SIZE = 1024;

// Volts. Falling below it produces an error line in zolvix_usb_init_mode but does not stop the
// connection.
constexpr float LOW_TARGET_VOLTAGE = 1.5f;

// ---------------------------------------------------------------------------
// Status codes

struct status_entry {
    // Compared with the first byte of the reply buffer.
    uint8_t status;
    const char *message;  // null: nothing is logged
    // When true, message is used as a printf format and must hold exactly one %x; when false it is
    // printed as plain text through "%s".
    bool with_code;       // the message carries the status as "%x"
    int result;
};

// Searched from the top with the first match winning, so a code should appear once. Codes 0x07,
// 0x10 and 0x14 give ZOLVIX_ERROR_WAIT, the result that makes the retry loops try again. Code 0x11
// is logged but counts as success, so a memory access that ends with it returns ZOLVIX_OK. A code
// not listed, such as 0x0F, is a failure. The array size must follow the number of rows, since
// missing rows would be zero-filled.
constexpr std::array<status_entry, 30> status_table = {{
    {0x00, nullptr, false, ZOLVIX_OK},
    {0x80, nullptr, false, ZOLVIX_OK},
    {0x81, "SWD fault response (0x%x)", true, ZOLVIX_ERROR_FAIL},
    {0x02, "JTAG_INTERNAL_ERROR (SPI)", false, ZOLVIX_ERROR_FAIL},
    {0x03, "JTAG_INTERNAL_ERROR (DMA)", false, ZOLVIX_ERROR_FAIL},
    {0x04, "UNKNOWN_JTAG_CHAIN", false, ZOLVIX_ERROR_FAIL},
    {0x05, "NO_DEVICE_CONNECTED", false, ZOLVIX_ERROR_FAIL},
    {0x06, "JTAG_INTERNAL_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x07, "wait status ZOLVIX_JTAG_CMD_WAIT (0x%x)", true, ZOLVIX_ERROR_WAIT},
    {0x08, "JTAG_CMD_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x09, "JTAG_GET_IDCODE_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x0A, "JTAG_ALIGNMENT_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x0B, "JTAG_DBG_POWER_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x0C, "Jtag write error", false, ZOLVIX_ERROR_FAIL},
    {0x0D, "Jtag verify error", false, ZOLVIX_ERROR_FAIL},
    {0x0E, "JTAG_ALREADY_OPENED_IN_OTHER_MODE", false, ZOLVIX_ERROR_FAIL},
    {0x10, "wait status SWD_AP_WAIT (0x%x)", true, ZOLVIX_ERROR_WAIT},
    {0x11, "SWD_AP_FAULT", false, ZOLVIX_OK},
    {0x12, "SWD_AP_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x13, "SWD_AP_PARITY_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x14, "wait status SWD_DP_WAIT (0x%x)", true, ZOLVIX_ERROR_WAIT},
    {0x15, "SWD_DP_FAULT", false, ZOLVIX_ERROR_FAIL},
    {0x16, "SWD_DP_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x17, "SWD_DP_PARITY_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x18, "SWD_AP_WDATA_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x19, "SWD_AP_STICKY_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x1A, "SWD_AP_STICKYORUN_ERROR", false, ZOLVIX_ERROR_FAIL},
    {0x1B, "AP_ALREADY_USED", false, ZOLVIX_ERROR_FAIL},
    {0x1C, "TRACE_AP_TURNAROUND", false, ZOLVIX_ERROR_FAIL},
    {0x1D, "BAD_AP", false, ZOLVIX_ERROR_FAIL},
}};

// ---------------------------------------------------------------------------
// Probe identity: name, command endpoint and trace endpoint by product id.

struct product_entry {
    uint16_t pid;
    // Null in the fallback entry, so it has to be tested before it is copied.
    const char *name;
    // USB endpoint addresses, where bit 7 marks the direction from device to host: 0x02 is an
    // output endpoint and 0x83 is input endpoint 3.
    uint8_t tx_ep;
    uint8_t trace_ep;
};

// The receive endpoint is missing here on purpose of layout: zolvix_usb_open gets it from
// zolvix_libusb_choose_interface.
constexpr std::array<product_entry, 3> product_table = {{
    {ZOLVIX_V2_PID, "2", 0x02, 0x83},
    {ZOLVIX_V2_1_PID, "2.1", 0x01, 0x82},
    {ZOLVIX_V3_PID, "3", 0x01, 0x82},
}};

// Products not in the table: no name, the older endpoint layout.
constexpr product_entry default_product = {0, nullptr, 0x02, 0x83};

// Returns a reference to a constant with static lifetime, so callers may keep it, and an unknown
// product id yields the fallback entry instead of an error.
constexpr const product_entry &product_by_pid(uint16_t pid)
{
    for (const product_entry &p : product_table)
        if (p.pid == pid)
            return p;
    return default_product;
}

// ---------------------------------------------------------------------------
// Modes

// Mode byte reported by the probe -> mode to leave it by.
constexpr std::array<zolvix_mode, 4> mode_to_leave = {
    ZOLVIX_MODE_DFU,         // 0x00 DFU
    ZOLVIX_MODE_UNKNOWN,     // 0x01 mass storage: nothing to send
    ZOLVIX_MODE_DEBUG_SWD,   // 0x02 debug
    ZOLVIX_MODE_DEBUG_VESK,  // 0x03 VESK
};

// The byte comes from the probe, so it is range-checked before it is used as an index: 0x02 gives
// ZOLVIX_MODE_DEBUG_SWD, while 0x04 and above give ZOLVIX_MODE_UNKNOWN, which callers take as
// nothing to leave. SWD stands for both debug modes here, because zolvix_usb_mode_leave sends the
// same exit command for JTAG and SWD.
zolvix_mode leave_mode_for(uint8_t mode_byte)
{
    return mode_byte < mode_to_leave.size() ? mode_to_leave[mode_byte] : ZOLVIX_MODE_UNKNOWN;
}

struct transport_mode_entry {
    hl_transports transport;
    zolvix_mode mode;
};

// ZOLVIX_MODE_DEBUG_VESK can be looked up here, but zolvix_usb_mode_enter accepts only the JTAG
// and SWD modes, so a VESK transport fails at that later step.
constexpr std::array<transport_mode_entry, 3> transport_mode_table = {{
    {HL_TRANSPORT_SWD, ZOLVIX_MODE_DEBUG_SWD},
    {HL_TRANSPORT_JTAG, ZOLVIX_MODE_DEBUG_JTAG},
    {HL_TRANSPORT_VESK, ZOLVIX_MODE_DEBUG_VESK},
}};

// ---------------------------------------------------------------------------
// Building a command block

void cmd_set_u8(zolvix_usb_handle_s *h, unsigned pos, uint8_t value)
{
    // Fields are placed at fixed offsets and may be set in any order, so cmdidx moves up to the
    // end of the furthest field and does not step back.
    h->cmdbuf[pos] = value;
    h->cmdidx = static_cast<uint8_t>(std::max<unsigned>(h->cmdidx, pos + 1));
}

// Multi-byte command fields travel in little-endian order whatever the host's order is.
void cmd_set_u16(zolvix_usb_handle_s *h, unsigned pos, uint16_t value)
{
    h_u16_to_le(h->cmdbuf + pos, value);
    h->cmdidx = static_cast<uint8_t>(std::max<unsigned>(h->cmdidx, pos + 2));
}

// Occupies pos to pos + 3: an address at 2 fills bytes 2 to 5, which is why the next field of the
// memory commands starts at 6.
void cmd_set_u32(zolvix_usb_handle_s *h, unsigned pos, uint32_t value)
{
    h_u32_to_le(h->cmdbuf + pos, value);
    h->cmdidx = static_cast<uint8_t>(std::max<unsigned>(h->cmdidx, pos + 4));
}

// The key has one fixed place in the block, whatever the command. Call this after cmd_begin, which
// clears the block and would wipe a key set earlier.
void cmd_set_key(zolvix_usb_handle_s *h, uint32_t key)
{
    cmd_set_u32(h, CMD_KEY_OFFSET, key);
}

// Starts a command: clears the buffers, sets the data phase direction and
// writes the leading command bytes.
void cmd_begin(zolvix_usb_handle_s *h, uint8_t direction, std::initializer_list<uint8_t> bytes)
{
    // This also clears databuf. Anything still needed from the previous reply has to be copied out
    // first, and data about to be written must not lie in that buffer.
    zolvix_usb_init_buffer(h, direction);
    for (uint8_t b : bytes)
        h->cmdbuf[h->cmdidx++] = b;
}

// The direction field holds an endpoint address, not a flag. zolvix_usb_xfer_rw compares it with
// rx_ep and tx_ep to choose the data phase, so commands must be built after the endpoints are
// known.
uint8_t rx_direction(const zolvix_usb_handle_s *h)
{
    return static_cast<uint8_t>(h->rx_ep);
}

uint8_t tx_direction(const zolvix_usb_handle_s *h)
{
    return static_cast<uint8_t>(h->tx_ep);
}

// Sleep before busy retry number `retries` (0-based): 1 ms doubling. On the
// event loop an interrupt ends the sleep and the server at once; on a probe
// worker the sleep ends when the workers are asked to end, and the request
// then gives up (false).
bool busy_wait(unsigned retries)
{
    // The caller gives up by returning the wait status it already has, so a request cut short by
    // the workers ending reports ZOLVIX_ERROR_WAIT. As an example of the delay, retry number 3
    // sleeps 1000 << 3 = 8000 microseconds.
    if (probe_worker_current()) {
        probe_worker_sleep_us(FIRST_BUSY_WAIT_US << retries);
        return !probe_workers_stopping();
    }
    zolvix_usleep(FIRST_BUSY_WAIT_US << retries);
    handle_pending_interrupt();
    return true;
}

// Between two exchanges of a long transfer. On the event loop an interrupt
// held back meanwhile is taken; on a probe worker the other clients of the
// probe take their turn, and the transfer gives up (false) when the workers
// are asked to end.
bool between_exchanges()
{
    // Call this only where no command is half done, because other clients of the probe may run
    // their own commands during the turn and reuse the handle's buffers.
    if (!probe_worker_current()) {
        handle_interrupt_between_steps();
        return true;
    }
    if (probe_workers_stopping())
        return false;
    probe_worker_turn();
    // Asked a second time because the request to end may arrive while the other clients have their
    // turn.
    return !probe_workers_stopping();
}

// True when [buf, buf + size) lies inside the handle's reply buffer, or does
// not start in it at all.
bool fits_databuf(const zolvix_usb_handle_s *h, const uint8_t *buf, int size)
{
    // Compared as integers because buf may belong to an unrelated object, and ordering such
    // pointers directly has no defined meaning in C++.
    const auto begin = reinterpret_cast<uintptr_t>(h->databuf);
    const auto end = begin + ZOLVIX_DATA_BUFFER_SIZE;
    const auto start = reinterpret_cast<uintptr_t>(buf);
    if (start < begin || start >= end)
        return true;
    // The subtraction cannot wrap, as start is below end here. Callers reject a negative size
    // before this call, so the cast keeps its value. With 10 bytes left in the buffer, size 10
    // passes and 11 does not.
    return static_cast<uintptr_t>(size) <= end - start;
}

// When this is false, zolvix_usb_init_access_point and zolvix_usb_close_access_point send nothing
// and return ZOLVIX_OK, so callers need no version test of their own.
bool access_point_commands_supported(const zolvix_usb_handle_s *h)
{
    return h->jtag_api == ZOLVIX_JTAG_API_V3 || h->version.jtag >= ACCESS_POINT_MIN_JTAG;
}

// Opens an access point the first time a transfer uses it. Numbers outside
// the tracking table are opened on every use.
void open_access_point_on_first_use(zolvix_usb_handle_s *h, uint8_t ap, uint32_t key)
{
    // The bound keeps a caller-supplied number from indexing past access_point_initialized.
    if (ap >= ZOLVIX_ACCESS_POINT_COUNT) {
        zolvix_usb_init_access_point(h, ap, key);
        return;
    }
    if (!h->access_point_initialized[ap]) {
        zolvix_usb_init_access_point(h, ap, key);
        h->access_point_initialized[ap] = true;
    }
}

// Index of the entry that best fits khz: an equal entry at once, otherwise the
// closest entry not above the request (earlier on a tie), otherwise the last
// present entry. speed_at(i) returns 0 for an absent entry. -1 when no entry
// is present.
template <typename SpeedAt>
int match_speed(unsigned count, int khz, SpeedAt speed_at, bool *exact)
{
    // Worked on the SWD map: 1000 kHz has no equal entry, 950 is the closest below it (difference
    // 50), so index 3 is returned. For 3 kHz nothing is at or below the request, so the last
    // entry, 5 kHz, is used although it is faster than asked.
    int best = -1;
    int last_present = -1;
    int64_t best_diff = 0;
    *exact = false;
    for (unsigned i = 0; i < count; i++) {
        // Held in 64 bits so that a full 32-bit frequency from the probe stays positive and the
        // difference below cannot overflow.
        int64_t speed = speed_at(i);
        if (speed <= 0)
            continue;
        // Remembered for any present entry, so gaps in the table do not end the search or become
        // the fallback.
        last_present = static_cast<int>(i);
        if (speed == khz) {
            *exact = true;
            return static_cast<int>(i);
        }
        if (speed < khz) {
            int64_t diff = static_cast<int64_t>(khz) - speed;
            // The strict comparison keeps the earlier of two equally close entries.
            if (best < 0 || diff < best_diff) {
                best = static_cast<int>(i);
                best_diff = diff;
            }
        }
    }
    return best >= 0 ? best : last_present;
}

void log_unmatched_speed(int khz, int speed)
{
    LOG_INFO("Unable to match requested speed %d kHz, using %d kHz", khz, speed);
}

}  // namespace

// Speed maps, fastest first.
constexpr zolvix_speed_map_entry zolvix_khz_to_speed_map[12] = {
    {4000, 0}, {1800, 1}, {1200, 2}, {950, 3},  {480, 7},  {240, 15},
    {125, 31}, {100, 40}, {50, 79},  {25, 158}, {15, 265}, {5, 798},
};

// Each speed is 36000 divided by its divisor and cut to a whole number, for example 36000 / 64 =
// 562.5, stored as 562. The second number is what goes to the probe; the first is matched and
// reported.
constexpr zolvix_speed_map_entry jtag_zolvix_khz_to_speed_map[7] = {
    {9000, 4}, {4500, 8}, {2250, 16}, {1125, 32}, {562, 64}, {281, 128}, {140, 256},
};

// ===========================================================================
// Command transport and status codes

void zolvix_usb_init_buffer(zolvix_usb_handle_s *handle, uint8_t direction)
{
    handle->direction = direction;
    // cmd_begin appends its bytes from here, so the index has to be zero again for every command.
    handle->cmdidx = 0;
    // zolvix_usb_xfer sends a fixed number of bytes regardless of cmdidx, so bytes left from the
    // previous command would go out with this one if the block were not cleared.
    std::memset(handle->cmdbuf, 0, sizeof(handle->cmdbuf));
    std::memset(handle->databuf, 0, sizeof(handle->databuf));
}

// Runs one exchange: the command block goes out, then an optional data phase follows in the
// direction set by cmd_begin. Success means that the bytes moved in full; the status the probe may
// have put in its reply is left to zolvix_usb_error_check or zolvix_usb_get_rw_status.
int zolvix_usb_xfer_rw(zolvix_usb_handle_s *handle, int cmdsize, uint8_t *buf, int size)
{
    // Everything is checked before the first write, so a refused call has not disturbed the probe.
    // The sign of size is tested ahead of fits_databuf, which relies on it.
    if (cmdsize < 0 || cmdsize > static_cast<int>(ZOLVIX_CMD_BUFFER_SIZE) || size < 0 ||
        (size > 0 && buf == nullptr) || !fits_databuf(handle, buf, size)) {
        LOG_DEBUG("invalid transfer size %d/%d", cmdsize, size);
        return ZOLVIX_ERROR_FAIL;
    }

    // A count different from the request is a failure, and that covers a short transfer as well as
    // an error code.
    if (zolvix_libusb_bulk_write(handle->fd, static_cast<int>(handle->tx_ep), handle->cmdbuf,
                                 cmdsize, usb_timeout_ms()) != cmdsize) {
        LOG_DEBUG("cmd bulk write failed");
        return ZOLVIX_ERROR_FAIL;
    }

    // A direction of 0, as used for the mode exit commands, is meant to match neither endpoint,
    // and a size of 0 skips the data phase in both directions.
    if (handle->direction == handle->tx_ep && size) {
        if (zolvix_libusb_bulk_write(handle->fd, static_cast<int>(handle->tx_ep), buf, size,
                                     usb_timeout_ms()) != size) {
            LOG_DEBUG("bulk write failed");
            return ZOLVIX_ERROR_FAIL;
        }
    } else if (handle->direction == handle->rx_ep && size) {
        if (zolvix_libusb_bulk_read(handle->fd, static_cast<int>(handle->rx_ep), buf, size,
                                    usb_timeout_ms()) != size) {
            LOG_DEBUG("bulk read failed");
            return ZOLVIX_ERROR_FAIL;
        }
    }
    return ZOLVIX_OK;
}

int zolvix_usb_xfer(zolvix_usb_handle_s *handle, uint8_t *buf, int size)
{
    return zolvix_usb_xfer_rw(handle, ZOLVIX_CMD_SIZE, buf, size);
}

// Reads straight from the trace endpoint with no command block before it, so cmdbuf and the
// direction field play no part.
int zolvix_usb_read(zolvix_usb_handle_s *handle, uint8_t *buf, int size)
{
    if (size < 0 || (size > 0 && buf == nullptr) || !fits_databuf(handle, buf, size)) {
        LOG_DEBUG("bulk read failed");
        return ZOLVIX_ERROR_FAIL;
    }
    if (zolvix_libusb_bulk_read(handle->fd, handle->trace_ep, buf, size, usb_timeout_ms()) !=
        size) {
        LOG_DEBUG("bulk read failed");
        return ZOLVIX_ERROR_FAIL;
    }
    return ZOLVIX_OK;
}

// Judges the first byte of databuf, so it is meaningful only right after a reply that was read
// into databuf and begins with a status. Replies that start with data, such as the mode, voltage
// or core id, must not be passed through it.
int zolvix_usb_error_check(zolvix_usb_handle_s *handle)
{
    const uint8_t status = handle->databuf[0];
    for (const status_entry &e : status_table) {
        if (e.status != status)
            continue;
        if (e.message && e.with_code)
            LOG_DEBUG(e.message, status);
        else if (e.message)
            LOG_DEBUG("%s", e.message);
        return e.result;
    }
    LOG_DEBUG("unknown/unexpected ZOLVIX status code 0x%x", status);
    return ZOLVIX_ERROR_FAIL;
}

// Sends the same command again while the probe reports a wait status. The command block stays
// intact between tries because an exchange does not modify it. Use it with buf set to databuf,
// since the status is read from there. A failed USB transfer is returned at once without a retry.
int zolvix_cmd_allow_retry(zolvix_usb_handle_s *handle, uint8_t *buf, int size)
{
    for (unsigned retries = 0;; retries++) {
        int res = zolvix_usb_xfer(handle, buf, size);
        if (res != ZOLVIX_OK)
            return res;
        res = zolvix_usb_error_check(handle);
        // Retry numbers 0 to 15 wait and 16 does not, so a command is sent at most 17 times. Once
        // the waits are used up the caller gets ZOLVIX_ERROR_WAIT itself.
        if (res != ZOLVIX_ERROR_WAIT || retries >= MAX_BUSY_WAITS || !busy_wait(retries))
            return res;
    }
}

// Memory transfers carry raw data with no status byte, so their outcome is fetched by this second
// command. It has to be the next command after the transfer, and it clears databuf, so data that
// was read must be copied out beforehand.
int zolvix_usb_get_rw_status(zolvix_usb_handle_s *handle, uint32_t key)
{
    const bool v3 = handle->jtag_api == ZOLVIX_JTAG_API_V3;
    cmd_begin(handle, rx_direction(handle),
              {CMD_DEBUG, v3 ? DEBUG_GET_LAST_RW_STATUS_V3 : DEBUG_GET_LAST_RW_STATUS});
    cmd_set_key(handle, key);
    int res = zolvix_usb_xfer(handle, handle->databuf, v3 ? RW_STATUS_V3_REPLY : STATUS_REPLY);
    if (res != ZOLVIX_OK)
        return res;
    return zolvix_usb_error_check(handle);
}

// ===========================================================================
// Open, close, version, voltage, core id, LED

namespace {

struct claim_error_entry {
    int code;
    const char *message;
};

constexpr std::array<claim_error_entry, 3> claim_error_table = {{
    {LIBUSB_ERROR_NOT_FOUND, "libusb_claim_interface retrun LIBUSB_ERROR_NOT_FOUND"},
    {LIBUSB_ERROR_NO_DEVICE, "libusb_claim_interface retrun LIBUSB_NO_DEVICE"},
    {LIBUSB_ERROR_BUSY, "libusb_claim_interface retrun LIBUSB_ERROR_BUSY"},
}};

// Returns a text for any code, falling back to the general one, so the result can be logged
// without a null test.
const char *claim_error_message(int code)
{
    for (const claim_error_entry &e : claim_error_table)
        if (e.code == code)
            return e.message;
    return "libusb_claim_interface retrun LIBUSB_ERROR_ERROR";
}

}  // namespace

// Prepares a handle whose fd is already set: product id and transport, configuration, interface
// claim, endpoints, then the version. The version comes last because it is the first real command
// and needs the endpoints. Once the claim has been attempted, a failure closes the handle, leaving
// fd null; the early argument check closes nothing.
int zolvix_usb_open(zolvix_usb *usb)
{
    if (!usb || !usb->dev || !usb->param) {
        LOG_ERROR("no probe to open");
        return ZOLVIX_ERROR_FAIL;
    }
    zolvix_usb_handle_s *h = usb->dev;
    const hl_interface_param_s *param = usb->param;

    LOG_DEBUG("transport: %d vid: 0x%04x pid: 0x%04x serial: %s", param->transport, param->vid,
              param->pid, param->serial ? param->serial : "");

    // Must be set before the endpoint lookup and the version query, since both choose by product
    // id.
    h->pid = param->pid;
    h->transport = param->transport;

    LOG_DEBUG("zolvix_usb_open : call set_configuration : h = %p, fd = %p", static_cast<void *>(h),
              static_cast<void *>(h->fd));
    zolvix_libusb_set_configuration(h->fd, 0);

    int res = libusb_claim_interface(h->fd, 0);
    if (res != LIBUSB_SUCCESS) {
        LOG_DEBUG("%s", claim_error_message(res));
        LOG_ERROR("claim interface failed");
        zolvix_usb_close(h);
        return ZOLVIX_ERROR_FAIL;
    }

    const product_entry &product = product_by_pid(h->pid);
    h->tx_ep = product.tx_ep;
    h->trace_ep = product.trace_ep;
    // The table values are stored first because this call receives the addresses of rx_ep and
    // tx_ep and may work on them. The trace endpoint is not passed and keeps its table value.
    zolvix_libusb_choose_interface(h->fd, &h->rx_ep, &h->tx_ep, 0xFF, 0xFF, 0);

    LOG_DEBUG("call zolvix_usb_version");
    if (zolvix_usb_version(h, 0, &h->version) != ZOLVIX_OK) {
        zolvix_usb_close(h);
        return ZOLVIX_ERROR_FAIL;
    }
    return ZOLVIX_OK;
}

// Can be called repeatedly: a null handle or one without an open device returns ZOLVIX_OK. The
// handle itself is not freed, so its owner still has to do that.
int zolvix_usb_close(zolvix_usb_handle_s *handle)
{
    if (!handle || !handle->fd)
        return ZOLVIX_OK;
    LOG_DEBUG("release_interface %p", static_cast<void *>(handle->fd));
    libusb_release_interface(handle->fd, 0);
    LOG_DEBUG("libusb_close %p", static_cast<void *>(handle->fd));
    libusb_close(handle->fd);
    // Marks the device as closed, which is what makes a second call harmless; without it
    // libusb_close would run twice on the same pointer.
    handle->fd = nullptr;
    return ZOLVIX_OK;
}

int zolvix_usb_version(zolvix_usb_handle_s *handle, uint32_t key, struct zolvix_usb_version *v)
{
    // The product id known so far selects the command, so zolvix_usb_open stores it first. The
    // reply then replaces both the vendor and product ids in the handle.
    if (handle->pid == ZOLVIX_V3_PID) {
        cmd_begin(handle, rx_direction(handle), {CMD_GET_VERSION_V3});
        int res = zolvix_usb_xfer(handle, handle->databuf, VERSION_V3_REPLY);
        if (res != ZOLVIX_OK)
            return res;
        const uint8_t *r = handle->databuf;
        // This reply gives each version number its own byte, unlike the packed 16-bit word of the
        // older command below.
        v->zolvix = r[0];
        v->vesk = r[1];
        v->jtag = r[2];
        handle->vid = le_to_h_u16(r + 8);
        handle->pid = le_to_h_u16(r + 10);
        LOG_DEBUG("ZOLVIXV3 : vesk = %d, jtag = %d, zolvix = %d, PID = 0x%x", v->vesk, v->jtag,
                  v->zolvix, handle->pid);
        handle->jtag_api = ZOLVIX_JTAG_API_V3;
        handle->version.jtag_api_max = ZOLVIX_JTAG_API_V3;
    } else {
        cmd_begin(handle, rx_direction(handle), {CMD_GET_VERSION});
        cmd_set_key(handle, key);
        int res = zolvix_usb_xfer(handle, handle->databuf, VERSION_V2_REPLY);
        if (res != ZOLVIX_OK)
            return res;
        const uint8_t *r = handle->databuf;
        // The first two bytes are read as a big-endian word holding 4, 6 and 6 bits. Bytes 0x27
        // 0x47 form 0x2747, giving zolvix 2, jtag 29 and vesk 7. The ids that follow in the same
        // reply are little-endian.
        const unsigned w = (static_cast<unsigned>(r[0]) << 8) | r[1];
        v->zolvix = static_cast<int>(w >> 12);
        v->jtag = static_cast<int>((w >> 6) & 0x3F);
        v->vesk = static_cast<int>(w & 0x3F);
        handle->vid = le_to_h_u16(r + 2);
        handle->pid = le_to_h_u16(r + 4);
        LOG_DEBUG("ZOLVIXV2 : vesk  = %d, jtag = %d, zolvix = %d, PID = 0x%x", v->vesk, v->jtag,
                  v->zolvix, handle->pid);
        // This choice later selects the status command in zolvix_usb_get_rw_status and helps
        // decide whether access point commands are sent.
        handle->jtag_api = ZOLVIX_JTAG_API_V2;
    }

    v->vid = handle->vid;
    v->pid = handle->pid;
    // Looked up again with the id the probe reported, which can differ from the one used to choose
    // the command. The name goes into the handle's own version record, even when v points
    // elsewhere.
    const product_entry &product = product_by_pid(handle->pid);
    if (product.name) {
        // Clearing the field and copying at most one byte less than its size guarantees a
        // terminating zero. An unknown product leaves the name untouched.
        std::memset(handle->version.name, 0, sizeof(handle->version.name));
        std::strncpy(handle->version.name, product.name, sizeof(handle->version.name) - 1);
    }

    LOG_INFO("ZOLVIX v%s JTAG v%d API v%d VESK v%d VID 0x%04X PID 0x%04X", handle->version.name,
             v->jtag, v->zolvix, v->vesk, v->vid, v->pid);
    return ZOLVIX_OK;
}

// Computes the voltage from two raw readings as 2 x a1 x 1.2 / a0. With a0 = 1500 and a1 = 2000
// that is 2 x 2000 x 1.2 / 1500 = 3.2 V. The reply holds no status byte, so only the transfer
// itself can fail, and target_voltage may be null.
int zolvix_usb_check_voltage(zolvix_usb_handle_s *handle, float *target_voltage, uint32_t key)
{
    cmd_begin(handle, rx_direction(handle), {CMD_GET_TARGET_VOLTAGE});
    cmd_set_key(handle, key);
    int res = zolvix_usb_xfer(handle, handle->databuf, VOLTAGE_REPLY);
    if (res != ZOLVIX_OK)
        return res;

    const uint32_t a0 = le_to_h_u32(handle->databuf);
    const uint32_t a1 = le_to_h_u32(handle->databuf + 4);
    LOG_DEBUG("Raw Target voltage: %d, %d", static_cast<int>(a0), static_cast<int>(a1));
    // Stays at zero when a0 is zero, which avoids the division; zolvix_usb_init_mode then reports
    // it as a low voltage.
    float voltage = 0.0f;
    if (a0 != 0)
        voltage = 2.0f * static_cast<float>(a1) * static_cast<float>(1.2 / a0);
    LOG_DEBUG("Target voltage: %f", static_cast<double>(voltage));
    if (target_voltage)
        *target_voltage = voltage;
    return ZOLVIX_OK;
}

int zolvix_usb_idcode(zolvix_usb_handle_s *handle, uint32_t *idcode, uint32_t key)
{
    (void)key;  // the core id command carries no key
    // The four reply bytes are the id itself, so no status check follows. The output is written
    // only after a successful transfer.
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_READ_CORE_ID});
    int res = zolvix_usb_xfer(handle, handle->databuf, CORE_ID_REPLY);
    if (res != ZOLVIX_OK)
        return res;
    const uint32_t id = le_to_h_u32(handle->databuf);
    LOG_DEBUG("IDCODE: 0x%08X", id);
    if (idcode)
        *idcode = id;
    return ZOLVIX_OK;
}

int zolvix_usb_blink_led(zolvix_usb_handle_s *handle)
{
    LOG_DEBUG("blink led %p", static_cast<void *>(handle));
    // Tested before anything is sent, and given its own result code so that a caller can tell old
    // firmware from a failed command.
    if (handle->version.jtag < BLINK_MIN_JTAG) {
        LOG_DEBUG("no execution because the jtag version is too low %d", handle->version.jtag);
        return ZOLVIX_BLINK_NOT_SUPPORTED;
    }
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_BLINK_LED});
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

// ===========================================================================
// Modes and target state

int zolvix_usb_current_mode(zolvix_usb_handle_s *handle, uint8_t *mode, uint32_t key)
{
    // The first reply byte is the mode, not a status. Passing it to zolvix_usb_error_check would
    // turn an ordinary mode value into an error. On failure *mode keeps its old value.
    cmd_begin(handle, rx_direction(handle), {CMD_GET_CURRENT_MODE});
    cmd_set_key(handle, key);
    int res = zolvix_usb_xfer(handle, handle->databuf, STATUS_REPLY);
    if (res != ZOLVIX_OK)
        return res;
    *mode = handle->databuf[0];
    return ZOLVIX_OK;
}

// Accepts the JTAG and SWD modes and refuses any other value before a command is built. The probe
// may answer that it is busy, hence the retrying exchange.
int zolvix_usb_mode_enter(zolvix_usb_handle_s *handle, int type, uint32_t key)
{
    uint8_t which;
    switch (type) {
    case ZOLVIX_MODE_DEBUG_JTAG:
        which = DEBUG_ENTER_JTAG;
        break;
    case ZOLVIX_MODE_DEBUG_SWD:
        which = DEBUG_ENTER_SWD;
        break;
    default:
        return ZOLVIX_ERROR_FAIL;
    }
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_ENTER, which});
    cmd_set_key(handle, key);
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

// The exit commands have no reply: direction 0 and size 0 make the exchange a bare command write.
// Success therefore means only that the command was sent, and callers read the mode again
// afterwards.
int zolvix_usb_mode_leave(zolvix_usb_handle_s *handle, int type, uint32_t key)
{
    switch (type) {
    case ZOLVIX_MODE_DFU:
        cmd_begin(handle, 0, {CMD_DFU, DFU_EXIT});
        break;
    case ZOLVIX_MODE_DEBUG_JTAG:
    case ZOLVIX_MODE_DEBUG_SWD:
        cmd_begin(handle, 0, {CMD_DEBUG, DEBUG_EXIT});
        break;
    case ZOLVIX_MODE_DEBUG_VESK:
        cmd_begin(handle, 0, {CMD_VESK, VESK_EXIT});
        break;
    // ZOLVIX_MODE_UNKNOWN ends up here as a failure, which is why callers test for it before
    // calling.
    default:
        return ZOLVIX_ERROR_FAIL;
    }
    cmd_set_key(handle, key);
    return zolvix_usb_xfer(handle, nullptr, 0);
}

zolvix_mode zolvix_get_mode(int transport)
{
    for (const transport_mode_entry &e : transport_mode_table)
        if (e.transport == transport)
            return e.mode;
    return ZOLVIX_MODE_UNKNOWN;
}

// Reads the current mode, sends the matching exit command and reads the mode again. The second
// read serves the log, but its failure is still the result of the call.
int zolvix_exit_mode(zolvix_usb_handle_s *handle, uint32_t key)
{
    uint8_t mode_byte = 0;
    int res = zolvix_usb_current_mode(handle, &mode_byte, key);
    if (res != ZOLVIX_OK)
        return res;
    LOG_DEBUG("MODE: 0x%02X", mode_byte);
    const zolvix_mode emode = leave_mode_for(mode_byte);
    LOG_DEBUG("E-MODE: 0x%02X", emode);
    // Mass storage and unlisted mode bytes need no exit command, so this is success and not an
    // error.
    if (emode == ZOLVIX_MODE_UNKNOWN)
        return ZOLVIX_OK;

    res = zolvix_usb_mode_leave(handle, emode, key);
    if (res != ZOLVIX_OK)
        return res;

    res = zolvix_usb_current_mode(handle, &mode_byte, key);
    LOG_DEBUG("MODE: 0x%02X", mode_byte);
    return res;
}

// Brings the probe from whatever mode it is in to the debug mode of the given transport. The order
// matters: the old mode is left first, the voltage is read once the probe has left it, reset is
// asserted if requested, and then the new mode is entered.
int zolvix_usb_init_mode(zolvix_usb_handle_s *handle, bool connect_under_reset, int transport,
                         uint32_t key)
{
    LOG_DEBUG("transport asked %d", transport);
    // Stored before any step can fail; zolvix_usb_state uses it to re-enter the mode and
    // zolvix_speed_v2 to choose the speed map.
    handle->transport = static_cast<hl_transports>(transport);

    uint8_t mode_byte = 0;
    int res = zolvix_usb_current_mode(handle, &mode_byte, key);
    if (res != ZOLVIX_OK)
        return res;
    LOG_DEBUG("MODE: 0x%02X", mode_byte);
    zolvix_mode emode = leave_mode_for(mode_byte);
    LOG_DEBUG("E-MODE: 0x%02X", emode);

    if (emode != ZOLVIX_MODE_UNKNOWN) {
        res = zolvix_usb_mode_leave(handle, emode, key);
        if (res != ZOLVIX_OK)
            return res;
    }

    // The exit command gives no reply, so the mode is read back to learn where the probe is now;
    // the voltage step depends on it.
    res = zolvix_usb_current_mode(handle, &mode_byte, key);
    if (res != ZOLVIX_OK)
        return res;

    // Skipped while the probe still reports DFU. A failed or low reading is logged and the
    // connection goes on, so the voltage is advice, not a condition.
    if (mode_byte != MODE_BYTE_DFU) {
        float voltage = 0.0f;
        if (zolvix_usb_check_voltage(handle, &voltage, key) != ZOLVIX_OK)
            LOG_ERROR("voltage check failed");
        else if (voltage < LOW_TARGET_VOLTAGE)
            LOG_ERROR("target voltage may be too low for reliable debugging");
    }

    LOG_DEBUG("MODE: 0x%02X", mode_byte);
    emode = zolvix_get_mode(transport);
    LOG_DEBUG("E-MODE: 0x%02X", emode);

    // Checked only after the old mode has been left, so an unsupported transport returns failure
    // with the probe already out of its former mode.
    if (emode == ZOLVIX_MODE_UNKNOWN) {
        LOG_ERROR("selected mode (transport) not supported");
        return ZOLVIX_ERROR_FAIL;
    }

    // Reset is asserted before debug mode is entered so that the target is held while the probe
    // attaches. Nothing in this function releases it; the caller has to.
    if (connect_under_reset) {
        LOG_DEBUG("connect_under_reset %d", 1);
        res = zolvix_usb_assert_srst(handle, 0, key);
        if (res != ZOLVIX_OK)
            return res;
    }

    if (emode == ZOLVIX_MODE_DEBUG_JTAG)
        LOG_DEBUG("zolvix_usb_mode_enter ZOLVIX_MODE_DEBUG_JTAG");
    else if (emode == ZOLVIX_MODE_DEBUG_SWD)
        LOG_DEBUG("zolvix_usb_mode_enter ZOLVIX_MODE_DEBUG_SWD");
    res = zolvix_usb_mode_enter(handle, emode, key);
    if (res != ZOLVIX_OK)
        return res;

    LOG_DEBUG("zolvix_usb_current_mode %d", mode_byte);
    res = zolvix_usb_current_mode(handle, &mode_byte, key);
    if (res == ZOLVIX_OK)
        LOG_DEBUG("MODE: 0x%02X", mode_byte);
    return res;
}

// The value goes to the probe unchanged in byte 2. zolvix_usb_init_mode passes 0 to assert the
// line.
int zolvix_usb_assert_srst(zolvix_usb_handle_s *handle, int srst, uint32_t key)
{
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_DRIVE_NRST});
    cmd_set_u8(handle, 2, static_cast<uint8_t>(srst));
    cmd_set_key(handle, key);
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

int zolvix_usb_reset_tap(zolvix_usb_handle_s *handle, uint32_t key)
{
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_RESET});
    cmd_set_key(handle, key);
    int res = zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
    // Trace capture is restarted after the reset when it was on. The rate survives in
    // trace.source_hz, so no new configuration is needed, and a failed restart becomes the result
    // of the reset.
    if (res == ZOLVIX_OK && handle->trace.enabled) {
        zolvix_usb_trace_disable(handle, key);
        return zolvix_usb_trace_enable(handle, key);
    }
    return res;
}

// The reply is a status in byte 0 and the register value at offset 4. The value is stored only on
// success, so callers must not rely on *val after an error.
int zolvix_usb_read_debug_reg(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t *val,
                              uint8_t coreid, uint32_t key)
{
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_READ_DEBUG_REG});
    cmd_set_u32(handle, 2, addr);
    cmd_set_u32(handle, 6, coreid);
    cmd_set_key(handle, key);
    int res = zolvix_cmd_allow_retry(handle, handle->databuf, REG_REPLY);
    if (res != ZOLVIX_OK)
        return res;
    *val = le_to_h_u32(handle->databuf + 4);
    return ZOLVIX_OK;
}

int zolvix_usb_write_debug_reg(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t val,
                               uint8_t coreid, uint32_t key)
{
    // Layout: address in bytes 2 to 5, value in 6 to 9, core id in 10. The read command has no
    // value, so its core id sits at 6 instead.
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_WRITE_DEBUG_REG});
    cmd_set_u32(handle, 2, addr);
    cmd_set_u32(handle, 6, val);
    cmd_set_u8(handle, 10, coreid);
    cmd_set_key(handle, key);
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

// Derives the state of core 0 from one read of DHCSR. Halt is tested first, so a core with both
// bits set counts as halted. S_RESET_ST is sticky and is cleared by reading the register, so a
// past reset shows up in one query and the next one can report running.
target_state zolvix_usb_get_status(zolvix_usb_handle_s *handle, uint32_t key)
{
    uint32_t dhcsr = 0;
    if (zolvix_usb_read_debug_reg(handle, DCB_DHCSR, &dhcsr, 0, key) != ZOLVIX_OK)
        return TARGET_UNKNOWN;
    if (dhcsr & DHCSR_S_HALT)
        return TARGET_HALTED;
    if (dhcsr & DHCSR_S_RESET_ST)
        return TARGET_RESET;
    return TARGET_RUNNING;
}

// A failed query is not repaired in the same call: it sets reconnect_pending, and the next call
// enters the debug mode again before asking. If that fails too, the flag stays set and the call
// after it tries once more.
target_state zolvix_usb_state(zolvix_usb_handle_s *handle, uint32_t key)
{
    if (handle->reconnect_pending) {
        LOG_INFO("Previous state query failed, trying to reconnect");
        if (zolvix_usb_mode_enter(handle, zolvix_get_mode(handle->transport), key) != ZOLVIX_OK)
            return TARGET_UNKNOWN;
        handle->reconnect_pending = false;
    }

    const target_state state = zolvix_usb_get_status(handle, key);
    // Set from this query alone, so one good answer ends the reconnecting.
    handle->reconnect_pending = state == TARGET_UNKNOWN;
    return state;
}

int zolvix_usb_init_access_point(zolvix_usb_handle_s *handle, uint8_t access_point_id, uint32_t key)
{
    LOG_DEBUG("init coreid = %d", access_point_id);
    if (!access_point_commands_supported(handle))
        return ZOLVIX_OK;
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_INIT_AP, access_point_id, 0x01});
    cmd_set_key(handle, key);
    return zolvix_usb_xfer(handle, handle->databuf, STATUS_REPLY);
}

int zolvix_usb_close_access_point(zolvix_usb_handle_s *handle, uint8_t access_point_id,
                                  uint32_t key)
{
    if (!access_point_commands_supported(handle))
        return ZOLVIX_OK;
    LOG_DEBUG("close coreid = %d", access_point_id);
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_CLOSE_AP, access_point_id});
    cmd_set_key(handle, key);
    return zolvix_usb_xfer(handle, handle->databuf, STATUS_REPLY);
}

// ===========================================================================
// Memory and registers

int zolvix_usb_read_mem8(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len, uint8_t *buffer,
                         uint8_t coreid, uint32_t key)
{
    // Checked before the command is built, so an oversized request sends nothing.
    if (len > MEM8_MAX_LEN) {
        LOG_DEBUG("max buffer length exceeded");
        return ZOLVIX_ERROR_FAIL;
    }
    LOG_DEBUG("addr = 0x%x, len = %d, buffer %p, coreid = %d", addr, len,
              static_cast<void *>(buffer), coreid);

    // The 8-bit and 32-bit memory commands share one layout: address in bytes 2 to 5, length in 6
    // and 7, core id in 8, and the key at its own offset.
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_READMEM_8BIT});
    cmd_set_u32(handle, 2, addr);
    cmd_set_u16(handle, 6, len);
    cmd_set_u8(handle, 8, coreid);
    cmd_set_key(handle, key);
    // The probe answers a 1-byte read with 2 bytes.
    int res = zolvix_usb_xfer(handle, handle->databuf, len == 1 ? 2 : len);
    if (res != ZOLVIX_OK)
        return res;
    // Copied before the status query, which clears databuf. Only len bytes are taken, so the extra
    // byte of a 1-byte read is dropped. The caller's buffer is already filled when the status
    // turns out bad, so its content counts only if the call returns ZOLVIX_OK.
    if (len)
        std::memcpy(buffer, handle->databuf, len);
    return zolvix_usb_get_rw_status(handle, key);
}

int zolvix_usb_write_mem8(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len,
                          const uint8_t *buffer, uint8_t coreid, uint32_t key)
{
    if (len > MEM8_MAX_LEN) {
        LOG_DEBUG("max buffer length exceeded");
        return ZOLVIX_ERROR_FAIL;
    }
    LOG_DEBUG("addr = 0x%x, len = %d, buffer %p, coreid = %d", addr, len,
              static_cast<const void *>(buffer), coreid);

    // The data phase sends directly from the caller's buffer, which must not lie in databuf
    // because starting the command clears it.
    cmd_begin(handle, tx_direction(handle), {CMD_DEBUG, DEBUG_WRITEMEM_8BIT});
    cmd_set_u32(handle, 2, addr);
    cmd_set_u16(handle, 6, len);
    cmd_set_u8(handle, 8, coreid);
    cmd_set_key(handle, key);
    // The write direction only reads from the buffer.
    int res = zolvix_usb_xfer(handle, const_cast<uint8_t *>(buffer), len);
    if (res != ZOLVIX_OK)
        return res;
    // The transfer only shows that the probe took the data; whether the target accepted the write
    // is known from this status.
    return zolvix_usb_get_rw_status(handle, key);
}

int zolvix_usb_read_mem32(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len, uint8_t *buffer,
                          uint8_t coreid, uint32_t key)
{
    LOG_DEBUG("addr = 0x%x, len = %d, buffer %p", addr, len, static_cast<void *>(buffer));
    // Address and length must both be multiples of 4: 0x20000002 with length 4 is refused.
    // memory_request deals with uneven heads and tails so that its callers do not meet this error.
    if ((len % 4) != 0 || (addr % 4) != 0) {
        LOG_DEBUG("Invalid data alignment");
        return ZOLVIX_ERROR_ALIGNMENT;
    }
    // The reply passes through databuf, so its size is the limit. The matching write sends from
    // the caller's buffer and has no such bound.
    if (len > ZOLVIX_DATA_BUFFER_SIZE) {
        LOG_DEBUG("max buffer length exceeded");
        return ZOLVIX_ERROR_FAIL;
    }
    // Has to come before cmd_begin, because opening an access point builds its own command in the
    // same block and would overwrite this one.
    open_access_point_on_first_use(handle, coreid, key);

    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_READMEM_32BIT});
    cmd_set_u32(handle, 2, addr);
    cmd_set_u16(handle, 6, len);
    cmd_set_u8(handle, 8, coreid);
    cmd_set_key(handle, key);
    int res = zolvix_usb_xfer(handle, handle->databuf, len);
    if (res != ZOLVIX_OK)
        return res;
    if (len)
        std::memcpy(buffer, handle->databuf, len);
    return zolvix_usb_get_rw_status(handle, key);
}

int zolvix_usb_write_mem32(zolvix_usb_handle_s *handle, uint32_t addr, uint16_t len,
                           const uint8_t *buffer, uint8_t coreid, uint32_t key)
{
    LOG_DEBUG("addr = 0x%x, len = %d, buffer %p", addr, len, static_cast<const void *>(buffer));
    if ((len % 4) != 0 || (addr % 4) != 0) {
        LOG_DEBUG("Invalid data alignment");
        return ZOLVIX_ERROR_ALIGNMENT;
    }
    // Done first for the same reason as in the read: it uses the shared command block.
    open_access_point_on_first_use(handle, coreid, key);

    cmd_begin(handle, tx_direction(handle), {CMD_DEBUG, DEBUG_WRITEMEM_32BIT});
    cmd_set_u32(handle, 2, addr);
    cmd_set_u16(handle, 6, len);
    cmd_set_u8(handle, 8, coreid);
    cmd_set_key(handle, key);
    // The write direction only reads from the buffer.
    int res = zolvix_usb_xfer(handle, const_cast<uint8_t *>(buffer), len);
    if (res != ZOLVIX_OK)
        return res;
    return zolvix_usb_get_rw_status(handle, key);
}

// Bytes from address to the next block boundary, so that one transfer does not cross it. The mask
// requires a block size that is a power of two. With a block of 1024 and address 0x200003F0 the
// offset is 1008, leaving 16; an aligned address gives the full 1024.
uint32_t zolvix_max_block_size(uint32_t tar_autoincr_block, uint32_t address)
{
    uint32_t max_tar_block = tar_autoincr_block - (address & (tar_autoincr_block - 1));
    if (max_tar_block == 0)
        max_tar_block = 4;
    return max_tar_block;
}

namespace {

// One request loop for both directions. Buffer is uint8_t * for reads and
// const uint8_t * for writes.
template <typename Buffer, typename Mem8, typename Mem32, typename Nested>
int memory_request(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t size, uint32_t count,
                   Buffer buffer, uint8_t core_id, uint32_t key, Mem8 mem8, Mem32 mem32,
                   Nested nested)
{
    // Multiplied in 64 bits so that a large size and count cannot wrap to a small total. An empty
    // request succeeds without touching the probe.
    const uint64_t total = static_cast<uint64_t>(size) * count;
    if (total == 0)
        return ZOLVIX_OK;
    if (total > UINT32_MAX) {
        LOG_DEBUG("request of %u x %u bytes too large", size, count);
        return ZOLVIX_ERROR_FAIL;
    }
    uint32_t bytes_remaining = static_cast<uint32_t>(total);
    // Counts the waits of the whole request and is not reset after a good chunk, so the delays
    // keep growing across chunks. A nested call has a counter of its own.
    unsigned retries = 0;

    while (bytes_remaining > 0) {
        // A long transfer does not hold an interrupt, nor the probe's other
        // clients, past one USB exchange.
        if (!between_exchanges())
            return ZOLVIX_ERROR_FAIL;
        uint32_t chunk;
        int res;
        // Any size other than 4 goes through byte accesses in pieces of up to 64 bytes: 150 bytes
        // are sent as 64, 64 and 22.
        if (size != 4) {
            chunk = std::min<uint32_t>(bytes_remaining, MEM8_MAX_LEN);
            res = mem8(handle, addr, static_cast<uint16_t>(chunk), buffer, core_id, key);
        } else {
            // Never beyond the auto-increment block nor the reply buffer.
            chunk = std::min({zolvix_max_block_size(handle->max_mem_packet, addr), bytes_remaining,
                              ZOLVIX_DATA_BUFFER_SIZE});
            res = ZOLVIX_OK;
            // Bytes up to the next word boundary go first. For 12 bytes at 0x20000002 the head is
            // 2 bytes, and the other 10 then start at 0x20000004, which is aligned.
            if (addr % 4) {
                const uint32_t head = std::min<uint32_t>(4 - (addr % 4), chunk);
                res = mem8(handle, addr, static_cast<uint16_t>(head), buffer, core_id, key);
                // The position moves as soon as the head is done. If the second part then reports
                // a wait, the retry starts after the head and does not repeat it.
                if (res == ZOLVIX_OK) {
                    addr += head;
                    buffer += head;
                    bytes_remaining -= head;
                    chunk -= head;
                }
            }
            if (res == ZOLVIX_OK && chunk > 0) {
                // A rest that is not a multiple of 4 is sent entirely as bytes through the nested
                // call, like the 10 bytes left in the example above. With 1022 bytes up to the
                // boundary, a 2-byte head leaves 1020, which can go as words.
                if (chunk % 4)
                    res = nested(handle, addr, 1, chunk, buffer, core_id, key);
                else
                    res = mem32(handle, addr, static_cast<uint16_t>(chunk), buffer, core_id, key);
            }
        }

        // Nothing has been advanced for the part that was busy, so the next round computes its
        // chunk again and repeats it. After 16 waits the wait status is returned to the caller.
        if (res == ZOLVIX_ERROR_WAIT && retries < MAX_BUSY_WAITS) {
            if (!busy_wait(retries))
                return res;
            retries++;
            continue;
        }
        if (res != ZOLVIX_OK)
            return res;

        // The head was already taken off chunk, so this adds only the second part and the two
        // steps together cover the chunk once.
        addr += chunk;
        buffer += chunk;
        bytes_remaining -= chunk;
    }
    return ZOLVIX_OK;
}

}  // namespace

// Passes itself as the nested operation, which memory_request calls with size 1. That call takes
// the byte path, so the recursion goes one level deep.
int zolvix_usb_read_mem(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t size, uint32_t count,
                        uint8_t *buffer, uint8_t core_id, uint32_t key)
{
    return memory_request(handle, addr, size, count, buffer, core_id, key, zolvix_usb_read_mem8,
                          zolvix_usb_read_mem32, zolvix_usb_read_mem);
}

int zolvix_usb_write_mem(zolvix_usb_handle_s *handle, uint32_t addr, uint32_t size, uint32_t count,
                         const uint8_t *buffer, uint8_t core_id, uint32_t key)
{
    return memory_request(handle, addr, size, count, buffer, core_id, key, zolvix_usb_write_mem8,
                          zolvix_usb_write_mem32, zolvix_usb_write_mem);
}

int zolvix_usb_read_reg(zolvix_usb_handle_s *handle, int num, uint32_t *val, uint32_t coreid,
                        uint32_t key)
{
    // Register number in byte 2 and core id in byte 3. As with debug registers, the reply has the
    // status first and the value at offset 4.
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_READ_REG});
    cmd_set_u8(handle, 2, static_cast<uint8_t>(num));
    cmd_set_u8(handle, 3, static_cast<uint8_t>(coreid));
    cmd_set_key(handle, key);
    int res = zolvix_cmd_allow_retry(handle, handle->databuf, REG_REPLY);
    if (res != ZOLVIX_OK)
        return res;
    *val = le_to_h_u32(handle->databuf + 4);
    return ZOLVIX_OK;
}

int zolvix_usb_write_reg(zolvix_usb_handle_s *handle, int num, uint32_t val, uint32_t coreid,
                         uint32_t key)
{
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_WRITE_REG});
    cmd_set_u8(handle, 2, static_cast<uint8_t>(num));
    // The value follows the one-byte register number directly, so it fills bytes 3 to 6 without
    // alignment. Byte 7 stays zero from cmd_begin, and the core id goes in byte 8.
    cmd_set_u32(handle, 3, val);
    cmd_set_u8(handle, 8, static_cast<uint8_t>(coreid));
    cmd_set_key(handle, key);
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

// Leaves the raw 84-byte reply in databuf for the caller, who must read it before the next command
// clears it. Opening the access point first keeps its command from overwriting this one.
int zolvix_usb_read_regs(zolvix_usb_handle_s *handle, uint32_t coreid, uint32_t key)
{
    const uint8_t ap = static_cast<uint8_t>(coreid);
    open_access_point_on_first_use(handle, ap, key);
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_READ_ALL_REGS});
    cmd_set_u8(handle, 3, ap);
    cmd_set_key(handle, key);
    return zolvix_usb_xfer(handle, handle->databuf, ALL_REGS_REPLY);
}

// ===========================================================================
// Clock speed

int zolvix_usb_set_swdclk(zolvix_usb_handle_s *handle, uint16_t clk_divisor, uint32_t key)
{
    // Takes a divisor from the speed map, not a frequency; zolvix_speed_v2 does the translation.
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_SWD_SET_FREQ});
    cmd_set_u16(handle, 2, clk_divisor);
    cmd_set_key(handle, key);
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

int zolvix_usb_set_jtagclk(zolvix_usb_handle_s *handle, uint16_t clk_divisor)
{
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_JTAG_SET_FREQ});
    cmd_set_u16(handle, 2, clk_divisor);
    return zolvix_cmd_allow_retry(handle, handle->databuf, STATUS_REPLY);
}

// Returns the speed in effect or, with query set, the one that would be chosen, without sending a
// command. The request comes back unchanged for a null handle, firmware without clock control,
// another transport or a failed command, so the return value alone does not reveal a failure.
int zolvix_speed_v2(zolvix_usb_handle_s *handle, int khz, bool query, uint32_t key)
{
    if (!handle)
        return khz;

    const zolvix_speed_map_entry *map;
    unsigned map_size;
    const bool jtag = handle->transport == HL_TRANSPORT_JTAG;
    if (jtag) {
        LOG_INFO("TRANSPORT JTAG");
        if (handle->version.zolvix == 1 || handle->version.jtag < JTAG_CLOCK_MIN_JTAG)
            return khz;
        map = jtag_zolvix_khz_to_speed_map;
        map_size = std::size(jtag_zolvix_khz_to_speed_map);
    } else if (handle->transport == HL_TRANSPORT_SWD) {
        LOG_INFO("TRANSPORT SWD");
        if (handle->version.zolvix == 1 || handle->version.jtag < SWD_CLOCK_MIN_JTAG)
            return khz;
        map = zolvix_khz_to_speed_map;
        map_size = std::size(zolvix_khz_to_speed_map);
    } else {
        return khz;
    }

    bool exact = false;
    const int idx = match_speed(
        map_size, khz, [map](unsigned i) { return map[i].speed; }, &exact);
    // The index is valid because both maps hold only positive speeds, so match_speed finds at
    // least one present entry. A request for 1000 kHz over SWD picks {950, 3}: 3 is sent and 950
    // is returned.
    const zolvix_speed_map_entry &entry = map[idx];
    if (!exact)
        log_unmatched_speed(khz, entry.speed);
    if (query)
        return entry.speed;

    const uint16_t divisor = static_cast<uint16_t>(entry.speed_divisor);
    const int res = jtag ? zolvix_usb_set_jtagclk(handle, divisor)
                         : zolvix_usb_set_swdclk(handle, divisor, key);
    if (res != ZOLVIX_OK) {
        LOG_ERROR("Unable to set adapter speed");
        return khz;
    }
    LOG_INFO("Zolvix adapter speed set to %d kHz", entry.speed);
    return entry.speed;
}

// table_freq must have room for ZOLVIX_V3_MAX_FREQ_NB entries, or be null to run the exchange
// alone. It is zeroed first so that unused slots, and the whole table after a failed transfer,
// read as absent in match_speed.
int zolvix_get_com_freq(zolvix_usb_handle_s *handle, uint8_t swd_or_jtag, uint32_t *table_freq)
{
    LOG_DEBUG("zolvix_get_com_freq");
    if (table_freq)
        std::fill_n(table_freq, ZOLVIX_V3_MAX_FREQ_NB, 0u);

    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_GET_COM_FREQ, swd_or_jtag});
    const int res = zolvix_usb_xfer(handle, handle->databuf, COM_FREQ_LIST_REPLY);

    // A failed transfer offers no entry: a short reply is not parsed.
    if (res != ZOLVIX_OK || !table_freq)
        return res;
    // The count comes from the probe and is limited to the table size. Entry i is at offset 12 + 4
    // x i, so the third one starts at byte 20.
    const unsigned n = std::min<unsigned>(handle->databuf[8], ZOLVIX_V3_MAX_FREQ_NB);
    for (unsigned i = 0; i < n; i++)
        table_freq[i] = le_to_h_u32(handle->databuf + 12 + 4 * i);
    return res;
}

int zolvix_set_com_freq(zolvix_usb_handle_s *handle, uint8_t swd_or_jtag, uint32_t frequency)
{
    LOG_DEBUG("zolvix_set_com_freq :%d", static_cast<int>(frequency));
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_SET_COM_FREQ, swd_or_jtag, 0});
    // The frequency sits in bytes 4 to 7, after the four bytes written by cmd_begin. It is the
    // value from the probe's own list, not a divisor as in the older commands.
    cmd_set_u32(handle, 4, frequency);
    const int res = zolvix_usb_xfer(handle, handle->databuf, COM_FREQ_SET_REPLY);
    LOG_DEBUG("zolvix_set_com_freq returns :%d", res);
    return res;
}

// Chooses from the table filled by zolvix_get_com_freq, where zero marks an absent entry. With
// 8000 and 4000 on offer, a request for 5000 gives 4000. A null handle behaves like a query.
int zolvix_speed_v3(zolvix_usb_handle_s *handle, uint32_t *freq, int khz, bool query, uint32_t key)
{
    (void)key;  // the frequency commands carry no key
    if (!freq)
        return khz;

    bool exact = false;
    const int idx = match_speed(
        ZOLVIX_V3_MAX_FREQ_NB, khz, [freq](unsigned i) { return static_cast<int64_t>(freq[i]); },
        &exact);
    // An all-zero table, as left by a failed list command, has no entry to choose. Leaving here
    // also keeps -1 from being used as an index below.
    if (idx < 0) {
        LOG_DEBUG("no clock frequency offered by the probe");
        return khz;
    }
    const int speed = static_cast<int>(freq[idx]);

    if (!exact && query)
        log_unmatched_speed(khz, speed);
    if (!handle || query)
        return speed;

    LOG_INFO("set adapter speed");
    if (zolvix_set_com_freq(handle, 0, freq[idx]) != ZOLVIX_OK) {
        LOG_ERROR("Unable to set adapter speed");
        return khz;
    }
    return speed;
}

// ===========================================================================
// Trace

int zolvix_usb_trace_enable(zolvix_usb_handle_s *handle, uint32_t key)
{
    // Needs the version to have been read and trace.source_hz to be set beforehand, since the
    // command carries that rate to the probe.
    if (handle->version.jtag < static_cast<int>(ZOLVIX_TRACE_MIN_VERSION)) {
        LOG_ERROR("Tracing is not supported by this version.");
        return ZOLVIX_ERROR_FAIL;
    }
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_START_TRACE_RX});
    cmd_set_u16(handle, 2, TRACE_BUFFER_SIZE);
    cmd_set_u32(handle, 4, handle->trace.source_hz);
    cmd_set_key(handle, key);
    const int res = zolvix_usb_xfer(handle, handle->databuf, STATUS_REPLY);
    if (res == ZOLVIX_OK) {
        // Set only after the exchange succeeded; zolvix_usb_trace_read fetches nothing while it is
        // false, and zolvix_usb_reset_tap uses it to decide on a restart.
        handle->trace.enabled = true;
        LOG_DEBUG("Tracing: recording at %uHz", handle->trace.source_hz);
    }
    return res;
}

int zolvix_usb_trace_disable(zolvix_usb_handle_s *handle, uint32_t key)
{
    if (handle->version.jtag < static_cast<int>(ZOLVIX_TRACE_MIN_VERSION)) {
        LOG_DEBUG("Tracing is not supported by this version.");
        return ZOLVIX_ERROR_FAIL;
    }
    LOG_DEBUG("Tracing: disable");
    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_STOP_TRACE_RX});
    cmd_set_key(handle, key);
    const int res = zolvix_usb_xfer(handle, handle->databuf, STATUS_REPLY);
    // A failed stop leaves the flag set, so the handle still treats the trace as running.
    if (res == ZOLVIX_OK)
        handle->trace.enabled = false;
    return res;
}

int zolvix_config_trace(zolvix_usb_handle_s *handle, bool enabled, int pin_protocol,
                        uint32_t port_size, uint32_t *trace_freq, uint32_t key)
{
    (void)port_size;
    // Switching off reports success whatever the stop command returned, including on firmware
    // without trace support.
    if (!enabled) {
        zolvix_usb_trace_disable(handle, key);
        return ZOLVIX_OK;
    }
    // The protocol and frequency are checked before the running trace is stopped, so a refused
    // request leaves the current capture as it was.
    if (pin_protocol != ASYNC_UART) {
        LOG_ERROR("The attached ZOLVIX version doesn't support this trace mode");
        return ZOLVIX_ERROR_FAIL;
    }
    uint32_t frequency = trace_freq ? *trace_freq : 0;
    if (frequency > ZOLVIX_TRACE_MAX_HZ) {
        LOG_ERROR("ZOLVIX doesn't support SWO frequency higher than %u", ZOLVIX_TRACE_MAX_HZ);
        return ZOLVIX_ERROR_FAIL;
    }

    // Capture is stopped before the new rate is stored and started. The result is ignored, because
    // stopping may fail without ruling out the start that follows.
    zolvix_usb_trace_disable(handle, key);

    // Zero asks for the highest rate, and the rate chosen is written back so that the caller
    // learns it.
    if (frequency == 0) {
        frequency = ZOLVIX_TRACE_MAX_HZ;
        if (trace_freq)
            *trace_freq = frequency;
    }
    // Stored in the handle before the start because zolvix_usb_trace_enable takes the rate from
    // there, as does the restart after a reset.
    handle->trace.source_hz = frequency;
    return zolvix_usb_trace_enable(handle, key);
}

int zolvix_usb_read_trace(zolvix_usb_handle_s *handle, uint8_t *buf, size_t size)
{
    if (handle->version.zolvix < TRACE_READ_MIN_GENERATION ||
        handle->version.jtag < static_cast<int>(ZOLVIX_TRACE_MIN_VERSION)) {
        LOG_ERROR("Trace reading is not supported by this version.");
        return ZOLVIX_ERROR_FAIL;
    }
    // The bulk read takes an int, so a size above INT32_MAX is refused before the cast can change
    // it.
    if (size > static_cast<size_t>(INT32_MAX) || (size > 0 && buf == nullptr)) {
        LOG_ERROR("bulk trace read failed");
        return ZOLVIX_ERROR_FAIL;
    }
    const int wanted = static_cast<int>(size);
    // Anything but the exact count is a failure, so callers should ask only for bytes known to be
    // waiting, as zolvix_usb_trace_read does.
    if (zolvix_libusb_bulk_read(handle->fd, handle->trace_ep, buf, wanted, usb_timeout_ms()) !=
        wanted) {
        LOG_ERROR("bulk trace read failed");
        return ZOLVIX_ERROR_FAIL;
    }
    return ZOLVIX_OK;
}

// On entry *size is the capacity of buf and on return the number of bytes fetched. It first asks
// the probe how many bytes are waiting, then reads that many from the trace endpoint. With tracing
// off or no capacity it returns ZOLVIX_OK and a size of 0.
int zolvix_usb_trace_read(zolvix_usb_handle_s *handle, uint8_t *buf, size_t *size, uint32_t key)
{
    if (!handle->trace.enabled ||
        handle->version.jtag < static_cast<int>(ZOLVIX_TRACE_MIN_VERSION) || *size == 0) {
        *size = 0;
        return ZOLVIX_OK;
    }
    if (handle->version.zolvix < TRACE_READ_MIN_GENERATION) {
        LOG_ERROR("Trace reading is not supported by this version.");
        return ZOLVIX_ERROR_FAIL;
    }

    cmd_begin(handle, rx_direction(handle), {CMD_DEBUG, DEBUG_GET_TRACE_NB});
    cmd_set_key(handle, key);
    const int res = zolvix_usb_xfer(handle, handle->databuf, STATUS_REPLY);
    if (res != ZOLVIX_OK)
        return res;

    // The two reply bytes are a little-endian count, not a status, so they are not passed to
    // zolvix_usb_error_check.
    const size_t waiting = le_to_h_u16(handle->databuf);
    const size_t capacity = *size;
    // At most one byte less than the capacity is fetched. With a capacity of 1024, 300 waiting
    // bytes give 300, while 1024 or more give 1023 and the rest is not requested in this call.
    // Capacity is at least 1 here, so the subtraction cannot wrap.
    const size_t fetch = waiting < capacity ? waiting : capacity - 1;
    *size = fetch;
    // Leaves before a read of zero bytes is issued, for nothing waiting as well as for a capacity
    // of 1.
    if (fetch == 0)
        return ZOLVIX_OK;
    // *size already holds the expected count at this point, so a caller must check the result
    // before using the buffer.
    return zolvix_usb_read_trace(handle, buf, fetch);
}

// zolvix client library: talks to a zolvix-server over TCP.
//
// Shape
//   - zolvix::Connection is one connection to a server: its socket, the
//     time-out of every wait, and the error of the last call (error() and
//     error_text()). One call is one request: the call sends it, waits for
//     the whole reply and checks the reply's shape before it returns. No
//     request is ever sent while another one waits for its reply, and nothing
//     is shared between connections (no global state; a Connection may move
//     between threads but must not be used by two at once).
//   - zolvix::ReplyParser assembles a reply from bytes fed to it and the
//     parse_* functions turn reply lines and binary layouts into typed values.
//     They know nothing of sockets: tests and fuzzers feed them directly.
//
// Results
//   Calls that produce a value return std::optional<T>; calls that only act
//   return bool. On failure error() says which kind of failure and
//   error_text() says what was asked and what came back, for example
//   "zolvix-tcp-read-reg 256 f 0: the probe answered -4".
//   After an error of kind Io, Timeout or Protocol the connection is closed:
//   the reply stream can no longer be trusted to be in step. After Refused
//   and Target errors the connection stays usable.
//
// Probes, cookie ids and the target
//   A probe is named by its position in the server's list (0 first, changes
//   as probes come and go) or by its probe id (stays while it is attached).
//   open() gives a cookie id (the key of the association between this
//   connection and the probe); the probe and target calls take it. The
//   server routes some text commands by the cookie id given and others to
//   the connection's FIRST association whatever cookie id is sent (memory
//   writes, registers, modes, status...). Open one probe per connection
//   when you use those calls.
//
// Closing: close_cookie() (binary command 4) ends an association without
// touching the probe's mode; close_device() ("close-device") takes the probe
// out of its debug mode first, even while other clients hold it. A
// connection that ends with associations open makes the server take their
// probes out of debug mode as well.
//
// Windows: the same code builds with mingw-w64 over Winsock; socket start-up
// is done by the Connection itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolvix {

constexpr const char *kDefaultHost = "127.0.0.1";
constexpr uint16_t kDefaultPort = 7184;
// Environment variable that overrides the default server ("HOST:PORT").
constexpr const char *kServerEnvironment = "ZOLVIX_SERVER";
// Bound of every wait of a connection unless set_timeout() says otherwise.
constexpr int kDefaultTimeoutMs = 10000;

// Server limits the library splits requests by.
constexpr size_t kMaxRequestSize = 32767;   // one request (line and data)
constexpr size_t kMaxReplyLineSize = 256;   // longest reply line accepted
constexpr size_t kMaxReadRequest = 65536;   // data bytes per memory read request
constexpr size_t kMaxWriteRequest = 31744;  // data bytes per memory write request
constexpr size_t kMaxForwardData = 32764;   // data bytes of one forwarded command
constexpr size_t kDeviceInfoSize = 41;      // binary device-information record

// Binary status words.
constexpr uint32_t kStatusOk = 1;
constexpr uint32_t kStatusFail = 4;
constexpr uint32_t kStatusNoProbe = 0x1003;
constexpr uint32_t kStatusInfoTooLarge = 0x1052;

enum class Error {
    none,
    argument,  // the call's arguments cannot make a valid request
    connect,   // the server cannot be reached
    io,        // sending or receiving failed, or the server closed
    timeout,   // a wait ran out
    protocol,  // the reply did not have the shape of the request's reply
    refused,   // the server refused (no such probe or cookie id, bad status)
    target,    // the probe or the target reported a failure
};
const char *error_name(Error e);

// Mode byte the probe reports (current_mode()).
enum class ProbeMode : uint8_t { dfu = 0, mass = 1, debug = 2, vesk = 3 };
// Mode names taken by mode_enter() / mode_leave().
enum class ModeType : uint8_t {
    unknown = 0,
    dfu = 1,
    mass = 2,
    debug_jtag = 3,
    debug_swd = 4,
    debug_vesk = 5,
};
enum class Transport : uint8_t { swd = 1, jtag = 2, vesk = 3 };
enum class TargetState : uint8_t {
    unknown = 0,
    running = 1,
    halted = 2,
    reset = 3,
    debug_running = 4,
};
// Kind of a forwarded probe command (binary command 5).
enum class ForwardKind : uint8_t { write = 0, read = 1, read_trace = 3 };

const char *probe_mode_name(uint8_t mode);  // "dfu", "mass", "debug", "vesk", "unknown"
const char *target_state_name(TargetState s);

struct Address {
    std::string host = kDefaultHost;
    uint16_t port = kDefaultPort;
};
// "HOST:PORT", "HOST", ":PORT" or "[V6ADDR]:PORT"; nullopt when malformed
// (empty host with no port, port not 1..65535).
std::optional<Address> parse_address(std::string_view text);
// ZOLVIX_SERVER when set and well formed, else 127.0.0.1:7184.
Address default_address();
// The server address of a command-line program, with the reason when it is
// refused. parse_server_address takes the text of an option: what
// parse_address takes, except a port alone ("43101"), which is refused with
// a hint to write ":43101". server_from_environment reads ZOLVIX_SERVER the
// same way (unset or empty: 127.0.0.1:7184) and refuses a malformed value
// instead of falling back to the default; `why` then names the variable.
std::optional<Address> parse_server_address(std::string_view text, std::string &why);
std::optional<Address> server_from_environment(std::string &why);
std::string to_string(const Address &a);

// The binary device-information record (41 bytes).
struct DeviceInfo {
    uint32_t probe_id = 0;
    std::string serial;  // up to the first zero byte, at most 32 characters
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t in_use = 0;
};
// One probe of list(): its position, record and client count.
struct ProbeEntry {
    int position = 0;
    DeviceInfo info;
    uint32_t clients = 0;
};
// Reply of "get-zolvix-descriptor".
struct Descriptor {
    uint32_t probe_id = 0;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string serial;
};
// Reply of "zolvix-tcp-version".
struct ProbeVersion {
    std::string name;     // the version name stored when the probe was opened
    unsigned zolvix = 0;  // probe generation
    unsigned jtag = 0;    // debug firmware version
    unsigned vesk = 0;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
};
// Reply of binary command 6.
struct ServerVersion {
    uint32_t api = 0;    // word 1
    uint32_t minor = 0;  // word 2
    uint32_t patch = 0;  // word 3
};

// Called after each request of a long transfer with the bytes moved so far
// and the total.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// ---------------------------------------------------------------------------
// Reply parsing, apart from any socket.

// Assembles one reply unit (a line ended by '\n', or an exact number of
// bytes) from the bytes fed to it.
class ReplyParser {
 public:
    enum class State { need_more, complete, too_long };
    // The next unit is a line of at most max_length bytes with its '\n'.
    void expect_line(size_t max_length = kMaxReplyLineSize);
    // The next unit is exactly n bytes.
    void expect_bytes(size_t n);
    // Takes bytes up to the end of the expected unit; returns how many it took
    // (the rest belongs to whatever follows).
    size_t feed(std::span<const uint8_t> bytes);
    State state() const { return state_; }
    // The completed line, '\n' included, or the bytes; resets the unit.
    std::string take_line();
    std::vector<uint8_t> take_bytes();

 private:
    bool line_ = true;
    size_t limit_ = kMaxReplyLineSize;
    State state_ = State::need_more;
    std::vector<uint8_t> unit_;
};

// One field of a parsed reply line.
struct Field {
    int64_t number = 0;  // %d, %x, %u
    double real = 0;     // %f
    std::string text;    // %s, %r
};
// Matches a reply line against a format and returns its fields, or nullopt
// when the line does not have that exact shape. The line must end with one
// '\n' after the last field; fields are separated by one blank. Format
// elements, separated by one blank: a literal word that must appear as is;
// %d a signed 32-bit decimal; %u an unsigned 32-bit decimal; %x an unsigned
// 32-bit lower-case hexadecimal; %f a decimal with six decimals; %s a word
// without blanks (may be empty); %r the rest of the line (last only).
std::optional<std::vector<Field>> parse_reply_line(std::string_view line, std::string_view format);
// The 41-byte record (fewer bytes: nullopt).
std::optional<DeviceInfo> parse_device_info(std::span<const uint8_t> record);
// Little-endian fields.
uint32_t get_u32(std::span<const uint8_t> bytes, size_t offset);
void put_u32(std::span<uint8_t> bytes, size_t offset, uint32_t value);

// ---------------------------------------------------------------------------

class Connection {
 public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;

    // Connects within timeout_ms. On failure error() is connect and the text
    // reads "cannot connect to HOST:PORT: connection refused; is zolvix-server
    // running?".
    bool connect(const Address &address = default_address(), int timeout_ms = kDefaultTimeoutMs);
    void close();
    bool connected() const;
    const Address &address() const { return address_; }

    // Bound of every later wait (send, receive), in milliseconds.
    void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
    int timeout() const { return timeout_ms_; }

    Error error() const { return error_; }
    const std::string &error_text() const { return error_text_; }

    // --- Binary commands ------------------------------------------------------
    bool refresh();                         // 0
    std::optional<uint32_t> probe_count();  // 1
    // 2: the record of the probe at `position`; refused when there is none.
    std::optional<DeviceInfo> describe(int position);
    // 3: a cookie id for the probe; refused when it cannot be opened. Access
    // is always shared; `exclusive` is only passed on.
    std::optional<uint32_t> open(uint32_t probe_id, bool exclusive = false);
    bool close_cookie(uint32_t cookie);  // 4
    // 5: forwards a probe command block. `write_data` is sent after the block
    // for ForwardKind::write; `read_size` bytes come back for read and
    // read_trace. A status other than 1 is a target error.
    std::optional<std::vector<uint8_t>>
    forward(uint32_t cookie, const std::array<uint8_t, 16> &block, ForwardKind kind,
            std::span<const uint8_t> write_data = {}, size_t read_size = 0);
    std::optional<ServerVersion> server_version(uint8_t client_version = 1);  // 6
    std::optional<uint32_t> client_count(uint32_t probe_id);                  // 7

    // Every attached probe: count, then each record, then its client count.
    std::optional<std::vector<ProbeEntry>> list();

    // --- Text commands: probes, associations, server ---------------------------
    std::optional<uint32_t> probe_count_text();                     // get-nb-zolvix
    std::optional<uint32_t> probe_clients_text(uint32_t probe_id);  // get-nb-usb-client
    std::optional<uint32_t> tcp_client_count();                     // get-nb-tcp-client
    std::optional<Descriptor> descriptor(int position);             // get-zolvix-descriptor
    std::optional<uint32_t> open_device(uint32_t probe_id);         // open-device
    bool close_device(uint32_t cookie);                             // close-device
    std::optional<int> refresh_text();                              // usb-refresh
    std::optional<int> blink_led(int position);                     // zolvix-blink-led
    // zolvix-check: true when the probe at `position` has that id.
    std::optional<bool> check_probe(int position, uint32_t probe_id);
    bool choose_probe(uint32_t value);       // choose-zolvix
    std::optional<uint32_t> chosen_probe();  // get-zolvix-chosen
    // register-client: a name of 1 to 49 characters without blanks.
    bool register_client(std::string_view name);
    std::optional<std::string> server_banner();  // get-version
    // zolvix-exit: ends the server; true once the server has closed the
    // connection.
    bool stop_server();

    // --- Text commands: target control ----------------------------------------
    // The result field r of these replies: negative is a target error.
    std::optional<ProbeVersion> probe_version(uint32_t cookie);  // zolvix-tcp-version
    std::optional<double> target_voltage(uint32_t cookie);       // zolvix-tcp-check-voltage
    std::optional<uint8_t> current_mode(uint32_t cookie);        // zolvix-usb-current-mode
    bool mode_enter(uint32_t cookie, ModeType type);             // zolvix-usb-mode-enter
    bool mode_leave(uint32_t cookie, ModeType type);             // zolvix-usb-mode-leave
    bool exit_mode(uint32_t cookie);                             // zolvix-exit-mode
    bool init_mode(uint32_t cookie, Transport transport,         // zolvix-usb-init-mode
                   bool under_reset = false);
    bool assert_srst(uint32_t cookie, int level);                 // zolvix-tcp-assert-srst
    bool reset(uint32_t cookie);                                  // zolvix-usb-reset
    std::optional<uint32_t> idcode(uint32_t cookie, int ap = 0);  // zolvix-usb-idcode
    std::optional<TargetState> target_status(uint32_t cookie);    // zolvix-usb-get-status
    std::optional<TargetState> target_state(uint32_t cookie);     // zolvix-usb-state
    bool set_swd_divisor(uint32_t cookie, uint16_t divisor);      // zolvix-usb-set-swdclk
    // zolvix-tcp-speed: the clock in kHz that applies (or would, with query).
    std::optional<uint32_t> speed(uint32_t cookie, uint32_t khz, bool query);
    bool init_core(uint32_t cookie, uint8_t ap);   // zolvix-tcp-init-core
    bool close_core(uint32_t cookie, uint8_t ap);  // zolvix-tcp-close-core
    // zolvix-config-trace with the UART pin protocol: the SWO frequency in Hz
    // that applies (0 asks for the highest). enabled false stops the capture.
    std::optional<uint32_t> config_trace(uint32_t cookie, bool enabled, uint32_t hz);
    // zolvix-usb-trace-read. Its reply does not say how many bytes follow the
    // line; the only request whose reply has a known shape asks for 2 bytes,
    // of which the server delivers at most 1. Use trace_read() for bulk.
    std::optional<std::vector<uint8_t>> trace_read_byte(uint32_t cookie);
    // The waiting trace bytes (at most max_bytes, at most kMaxForwardData),
    // through forwarded probe commands whose replies have exact lengths: the
    // count of waiting bytes, then a read of the trace endpoint.
    std::optional<std::vector<uint8_t>> trace_read(uint32_t cookie,
                                                   size_t max_bytes = kMaxForwardData);

    // --- Text commands: memory and registers ----------------------------------
    std::optional<uint32_t> read_debug_reg(uint32_t cookie, uint32_t address, int ap = 0);
    bool write_debug_reg(uint32_t cookie, uint32_t address, uint32_t value, int ap = 0);
    bool read_all_regs(uint32_t cookie, int ap = 0);  // zolvix-tcp-read-regs (result only)
    std::optional<uint32_t> read_reg(uint32_t cookie, unsigned number, int ap = 0);
    bool write_reg(uint32_t cookie, unsigned number, uint32_t value, int ap = 0);
    bool rw_status(uint32_t cookie);  // zolvix-usb-get-rw-status
    // Memory of any length and alignment, split into requests within the
    // server's limits (32-bit accesses for the aligned middle, byte accesses
    // for an unaligned head and tail). `progress` is called after each request.
    // A request the target refuses (nothing mapped there, a bus fault) is a
    // Target error whose text begins "the target faulted on the access at
    // 0x...", the first address of that request.
    std::optional<std::vector<uint8_t>> read_memory(uint32_t cookie, uint32_t address,
                                                    size_t length, const Progress &progress = {},
                                                    int ap = 0);
    bool read_memory(uint32_t cookie, uint32_t address, std::span<uint8_t> out,
                     const Progress &progress = {}, int ap = 0);
    bool write_memory(uint32_t cookie, uint32_t address, std::span<const uint8_t> data,
                      const Progress &progress = {}, int ap = 0);

    // Sends any text request (with its '\n') and returns its reply line. For
    // commands this library has no call for; the caller checks the shape.
    std::optional<std::string> raw_text(std::string_view request);

 private:
    bool fail(Error e, std::string text);
    bool send_all(std::span<const uint8_t> bytes, std::string_view what);
    bool receive(ReplyParser &parser, std::string_view what);
    std::optional<std::vector<uint8_t>> binary(std::span<const uint8_t> request, size_t reply_size,
                                               std::string_view what);
    std::optional<std::string> line_request(std::string_view request,
                                            std::span<const uint8_t> data = {});
    std::optional<std::vector<Field>> text(std::string_view request, std::string_view format,
                                           std::span<const uint8_t> data = {});
    std::optional<std::vector<Field>> text_result(std::string_view request, std::string_view format,
                                                  std::span<const uint8_t> data = {});
    // After a failed piece of a memory transfer at `address`: a target error
    // names the address. Returns false.
    bool memory_fault(uint32_t address);
    bool read_piece(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count, uint8_t *out,
                    int ap);
    bool write_piece(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count,
                     const uint8_t *data, int ap);

    intptr_t sock_ = -1;
    bool started_ = false;
    Address address_;
    int timeout_ms_ = kDefaultTimeoutMs;
    Error error_ = Error::none;
    std::string error_text_;
    std::vector<uint8_t> pending_;  // received bytes not yet taken by a parser
};

}  // namespace zolvix

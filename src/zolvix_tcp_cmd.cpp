// Client command protocol: the entry point of every request, the binary
// command set and the text keywords.
//
// The reply is always written over the request, from the first byte of the
// socket's 32768-byte buffer; its length goes to *p_answer_size_in_bytes.
// Every read of the request is bounded by the bytes received and every write
// of the reply by the buffer.

#include "zolvix_tcp_cmd.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "binarybuffer.h"
#include "common.h"
#include "io_bounds.h"
#include "log.h"
#include "options.h"
#include "platform.h"
#include "signal_handler.h"
#include "sock_info.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_driver.h"
#include "zolvix_usb.h"

// Runs one client request and writes its reply into the socket buffer. zolvix_request_length says
// how many bytes a request needs and zolvix_route_request which probe it concerns;
// process_zolvix_tcp_cmd then runs it, on a probe's worker through
// process_zolvix_tcp_cmd_on_probe. A first byte from 0 to 7 selects a binary handler, anything
// else is matched against the keyword table. Handlers look up associations through helpers that
// use the worker's route when one is set and the lists otherwise. This variable is shared by all
// clients: the last choose-zolvix wins.
uint32_t zolvix_current = 0;

namespace {

// ---------------------------------------------------------------------------
// Status words

struct status_range {
    // Both ends belong to the range; a single code has first equal to last.
    int first;
    int last;
};

// Internal codes that reach binary clients unchanged; 0 becomes 1 and every
// other code becomes 4.
constexpr std::array<status_range, 11> passed_status_codes = {{
    {1, 1},
    {4, 4},
    {0x81, 0x82},
    {0xE0, 0xE0},
    {0xE4, 0xE4},
    {0xF1, 0xF1},
    {0x1000, 0x1004},
    {0x1051, 0x1055},
    {0x2000, 0x2002},
    {0x5000, 0x5000},
    {0x10000, 0x10000},
}};

// ---------------------------------------------------------------------------
// Shared pieces of the handlers

struct free_deleter {
    // The areas come from calloc, so they must go back through free and not through delete[].
    void operator()(void *p) const { std::free(p); }
};
using data_area = std::unique_ptr<uint8_t[], free_deleter>;

// A cleared data area of n bytes (at least one), or null.
data_area zeroed_area(size_t n)
{
    // calloc may return null for zero bytes, which callers would take for lack of memory; asking
    // for at least one byte keeps the two apart.
    return data_area(static_cast<uint8_t *>(std::calloc(n ? n : 1, 1)));
}

// The probe behind an association, or null when there is no association or
// its probe has left the registry.
zolvix_usb_handle_s *handle_of(const zolvix_assoc *assoc)
{
    // All three checks are needed: an association stays in the list after its probe has left,
    // marked invalid and with a null probe pointer.
    if (assoc == nullptr || !assoc->valid || assoc->zolvix_usb == nullptr)
        return nullptr;
    return assoc->zolvix_usb->dev;
}

// The result field of a reply whose probe operation was not run because no
// usable association was found (none, or its probe has left): a failure,
// never a success.
constexpr int NOT_RUN_RESULT = ZOLVIX_ERROR_FAIL;

// For handlers that need the association itself and not just the handle. One whose probe has no
// handle record also counts as unusable.
zolvix_assoc *usable(zolvix_assoc *assoc)
{
    return handle_of(assoc) != nullptr ? assoc : nullptr;
}

// On a probe worker, the association and probe the event loop found for the
// request; the worker never walks the lists. Null on the event loop.
thread_local const request_route *probe_route = nullptr;

zolvix_assoc *find_by_cookie(uint32_t cookie_id)
{
    // On a worker the cookie is not compared again: zolvix_route_request has already resolved it
    // on the event loop.
    return probe_route != nullptr ? probe_route->assoc : get_connection_by_name(cookie_id);
}

zolvix_assoc *find_by_sock(const _sock_info *sock)
{
    // A socket may hold several associations; on the loop the first one in the list is taken, and
    // the route was made by the same rule.
    return probe_route != nullptr ? probe_route->assoc : get_connection_by_sock(sock);
}

zolvix_usb *find_by_position(unsigned position)
{
    // As above, the worker gets the entry that stood at the position when the request was routed,
    // even if the registry has changed since.
    return probe_route != nullptr ? probe_route->usb : nth(position);
}

// Size x count of a memory transfer. Both arrive as 32-bit words that the
// protocol treats as signed; a negative one gives -1. The product is exact.
int64_t transfer_length(uint32_t size, uint32_t count)
{
    // Example: size 4 and count 0x400 give 4096, while a count of 0xFFFFFFFF reads as -1 and is
    // refused. Two 31-bit values multiplied in 64 bits cannot overflow.
    const auto s = static_cast<int32_t>(size);
    const auto c = static_cast<int32_t>(count);
    if (s < 0 || c < 0)
        return -1;
    return static_cast<int64_t>(s) * c;
}

// ---------------------------------------------------------------------------
// Binary commands

struct binary_request {
    _sock_info *sock;
    // On a probe worker in and out are the same buffer. A handler therefore has to read the
    // request fields it needs before it writes any part of the reply.
    uint8_t *in;
    uint8_t *out;
    uint32_t in_size;
    uint32_t *answer_size;
};

// Request bytes beyond those received read as zero.
uint8_t request_byte(const binary_request &r, size_t offset)
{
    // A short request thus reads as one padded with zeros, and the handlers need no length check
    // for fixed fields.
    return offset < r.in_size ? r.in[offset] : 0;
}

uint32_t request_u32(const binary_request &r, size_t offset)
{
    // Little endian: the bytes 01 02 00 00 give 0x201. Each byte is bounded by itself, so a word
    // that is cut off in the middle keeps the bytes that did arrive.
    const uint8_t bytes[4] = {request_byte(r, offset), request_byte(r, offset + 1),
                              request_byte(r, offset + 2), request_byte(r, offset + 3)};
    return le_to_h_u32(bytes);
}

void reply_u32(const binary_request &r, size_t offset, uint32_t value)
{
    // No bound is checked here; the caller keeps offset + 4 within the reply buffer.
    h_u32_to_le(r.out + offset, value);
}

void reply_status(const binary_request &r, uint32_t status)
{
    // Many binary commands answer with this one word; those with more data write it with reply_u32
    // and set a larger size themselves.
    reply_u32(r, 0, status);
    *r.answer_size = 4;
}

void cmd_refresh_device_list(binary_request &r)
{
    // A refresh result of 0 goes out as status 1; other codes follow the table above.
    reply_status(r, error_convert(zolvix_refresh()));
}

void cmd_get_nb_dev(binary_request &r)
{
    const unsigned count = zolvix_get_nb_devices();
    LOG_DEBUG("ZOLVIX_TCP_CMD_GET_NB_DEV : return => %d ", static_cast<int>(count));
    // The count itself fills the status word and does not pass through error_convert, which would
    // turn 0 into 1.
    reply_status(r, count);
}

void cmd_get_dev_info(binary_request &r)
{
    // The index is one signed byte, so 0 to 127 can name a probe and 0xFF becomes -1.
    const auto index = static_cast<int8_t>(request_byte(r, 1));
    const uint32_t size = request_u32(r, 4);
    LOG_DEBUG("ZOLVIX_TCP_CMD_GET_DEV_INFO : index received : %d", index);
    // The reply holds a status word and then size bytes. Checking this before anything is written
    // also keeps size + 4 from wrapping.
    if (size > ZOLVIX_SOCK_BUFFER_SIZE - 4) {
        LOG_ERROR("ZOLVIX_TCP_CMD_GET_DEV_INFO : size %u does not fit the reply", size);
        reply_status(r, ZOLVIX_STATUS_FAIL);
        return;
    }

    // When no probe is found the record is left unfilled; cleared, it goes to the client as zeros.
    zolvix_device_info info;
    std::memset(&info, 0, sizeof(info));
    // A negative index widens to a position no registry reaches.
    uint32_t status =
        zolvix_get_device_info(static_cast<uint32_t>(static_cast<int32_t>(index)), &info);
    LOG_DEBUG("ZOLVIX_TCP_CMD_GET_DEV_INFO (index: %d, size: %d) return zolvix_usb_id : 0x%x",
              index, static_cast<int>(size), info.zolvix_usb_id);

    // The client chooses how much of the 41-byte record it gets. A size of 20 sends the first 20
    // bytes; a size of 64 sends 41 bytes and 23 zeros, 68 with the status word.
    size_t record_bytes = size;
    if (size > sizeof(info)) {
        // Replaces the status of the lookup, although the record still follows in full.
        status = ZOLVIX_STATUS_INFO_TOO_LARGE;
        record_bytes = sizeof(info);
    }
    reply_u32(r, 0, status);
    std::memcpy(r.out + 4, &info, record_bytes);
    // Fills up to the announced size so that no old buffer contents are sent; the length is 0 when
    // the record was cut or fits exactly.
    std::memset(r.out + 4 + record_bytes, 0, size - record_bytes);
    *r.answer_size = size + 4;
}

void cmd_open_dev(binary_request &r)
{
    const uint32_t device_id = request_u32(r, 4);
    const bool exclusive = request_byte(r, 8) != 0;
    LOG_DEBUG("ZOLVIX_TCP_CMD_OPEN_DEV for zolvix_usb_id : 0x%x, access: %d ", device_id,
              exclusive ? 1 : 0);

    // The association is tied to the requesting socket, which is how later text commands find it
    // without a cookie.
    const zolvix_assoc *assoc = zolvix_open_device(device_id, r.sock);
    if (assoc != nullptr) {
        LOG_DEBUG("internal assoc key created cookie_id: 0x%x", assoc->key);
        reply_u32(r, 0, ZOLVIX_STATUS_OK);
        reply_u32(r, 4, assoc->key);
    } else {
        LOG_ERROR("ZOLVIX_TCP_CMD_OPEN_DEV FAIL, internal assoc not key created");
        // A failed open is answered with the same 8 bytes as a good one, with cookie 0, so the
        // client can read a fixed length.
        reply_u32(r, 0, ZOLVIX_STATUS_NO_DEVICE);
        reply_u32(r, 4, 0);
    }
    *r.answer_size = 8;
}

void cmd_close_dev(binary_request &r)
{
    const uint32_t cookie_id = request_u32(r, 4);
    LOG_DEBUG("ZOLVIX_TCP_CMD_CLOSE_DEV for cookie_id: 0x%x", cookie_id);
    // Drops the association directly. Unlike the text command close-device, it does not send the
    // probe a mode exit first.
    const int result = close_connection(cookie_id);
    reply_status(r, error_convert(result == 0 ? 0 : 1));
}

void cmd_send_usb_cmd(binary_request &r)
{
    // Fields of the request: cookie at 4, command block from 8, kind of transfer at 24, data size
    // at 28 and the data of a write from 32.
    const uint32_t cookie_id = request_u32(r, 4);
    device_request_2 request;
    // The kind is one signed byte, widened with its sign: 0xFF becomes 0xFFFFFFFF, which is no
    // known kind and is handled as a write.
    request.input_request =
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(request_byte(r, 24))));
    request.buffer_size = request_u32(r, 28);

    // The client's block with the requesting socket's key in bytes 12 to 15,
    // where the probe layer carries its own key.
    std::array<uint8_t, ZOLVIX_CMD_SIZE> block{};
    // Copied into a block of its own because a read clears the reply area, which may lie over the
    // request, before the command is sent.
    for (size_t i = 0; i < 12; i++)
        block[i] = request_byte(r, 8 + i);
    h_u32_to_le(block.data() + 12, r.sock->key);

    LOG_DEBUG("ZOLVIX_TCP_CMD_SEND_USB_CMD : command received : cookie_id %x", cookie_id);
    for (size_t i = 0; i < 12; i += 4)
        LOG_DEBUG("cmd : %x, %x, %x, %x", request_byte(r, i), request_byte(r, i + 1),
                  request_byte(r, i + 2), request_byte(r, i + 3));

    const bool reads =
        request.input_request == REQUEST_READ || request.input_request == REQUEST_READ_EP3;
    if (reads)
        LOG_DEBUG("REQUEST_READ : %x", request.buffer_size + 4);
    else if (request.input_request == REQUEST_WRITE)
        LOG_DEBUG("REQUEST_WRITE : %x", 4);
    LOG_DEBUG("request.buffer_size = %ud", request.buffer_size);

    // Reads land in the reply after the status word; writes (and kinds the
    // probe access treats as writes) take their data from the request after
    // offset 32, which the event loop has gathered whole.
    const uint64_t needed =
        reads ? uint64_t{4} + request.buffer_size : uint64_t{32} + request.buffer_size;
    // A read is limited by the reply buffer, a write by the longest request. A write without data
    // has no data area to fit.
    const bool fits = reads ? needed <= ZOLVIX_SOCK_BUFFER_SIZE
                            : (request.buffer_size == 0 || needed <= ZOLVIX_MAX_REQUEST_SIZE);
    // Nothing has reached the probe yet. A refused read keeps its connection, as no data follows
    // it.
    if (!fits) {
        LOG_ERROR("ZOLVIX_TCP_CMD_SEND_USB_CMD : %u data bytes do not fit the request, refused",
                  request.buffer_size);
        reply_status(r, ZOLVIX_STATUS_FAIL);
        // The data of a write follows and would be read as requests.
        if (!reads)
            r.sock->must_close = true;
        return;
    }
    // A write of 100 bytes needs 132 received. A shorter one is dropped without a reply, since
    // sending part of the data would leave the probe with a broken transfer.
    if (!reads && request.buffer_size != 0 && needed > r.in_size) {
        LOG_ERROR("ZOLVIX_TCP_CMD_SEND_USB_CMD : data incomplete, nothing sent, connection closed");
        r.sock->must_close = true;
        return;
    }

    // A write's data is sent straight from the request buffer, so nothing may be written to the
    // reply before the transfer is over.
    uint8_t *data = reads ? r.out + 4 : r.in + 32;
    // Bytes the probe does not deliver then read as zeros and not as leftovers of the request.
    if (reads)
        std::memset(data, 0, request.buffer_size);
    // The socket's key was placed in the block above; the cookie here only selects the association
    // and names it in the log.
    const uint32_t result =
        zolvix_send_command_to(find_by_cookie(cookie_id), cookie_id, request, block.data(), data);
    LOG_DEBUG("command return : \"%ud\"", result);

    // Written after the transfer, because it overlays the start of the request. A read is answered
    // with its full length whatever the status is.
    reply_u32(r, 0, error_convert(static_cast<int>(result)));
    LOG_DEBUG("return data : %x, %x, %x, %x, %x, %x, %x, %x", r.out[4], r.out[5], r.out[6],
              r.out[7], r.out[8], r.out[9], r.out[10], r.out[11]);
    *r.answer_size = reads ? 4 + request.buffer_size : 4;
}

void cmd_get_server_api_version(binary_request &r)
{
    constexpr uint8_t server_api_version = 1;
    // Has to be read before the reply area is cleared, as both may be the same memory.
    const uint8_t client_version = request_byte(r, 1);
    LOG_DEBUG("ZOLVIX_TCP_GET_SERVER_API_VERSION cmd, client API v=%x server API v=%x",
              client_version, server_api_version);
    // The reply is 16 bytes long: the status word, the version byte and zeros.
    std::memset(r.out, 0, 16);
    reply_u32(r, 0, ZOLVIX_STATUS_OK);
    r.out[4] = server_api_version;
    *r.answer_size = 16;
}

void cmd_get_nb_of_dev_clients(binary_request &r)
{
    // Takes the probe's id, not a cookie. An id that no probe carries gives 0, and the count is
    // sent as it is.
    const int count = get_nb_client_for_usb(request_u32(r, 4));
    LOG_DEBUG("ZOLVIX_TCP_CMD_GET_NB_OF_DEV_CLIENTS : return => %d ", count);
    reply_status(r, static_cast<uint32_t>(count));
}

using binary_handler = void (*)(binary_request &);

// Indexed by the command byte.
constexpr std::array<binary_handler, 8> binary_commands = {
    cmd_refresh_device_list,     // 0 ZOLVIX_TCP_CMD_REFRESH_DEVICE_LIST
    cmd_get_nb_dev,              // 1 ZOLVIX_TCP_CMD_GET_NB_DEV
    cmd_get_dev_info,            // 2 ZOLVIX_TCP_CMD_GET_DEV_INFO
    cmd_open_dev,                // 3 ZOLVIX_TCP_CMD_OPEN_DEV
    cmd_close_dev,               // 4 ZOLVIX_TCP_CMD_CLOSE_DEV
    cmd_send_usb_cmd,            // 5 ZOLVIX_TCP_CMD_SEND_USB_CMD
    cmd_get_server_api_version,  // 6 ZOLVIX_TCP_GET_SERVER_API_VERSION
    cmd_get_nb_of_dev_clients,   // 7 ZOLVIX_TCP_CMD_GET_NB_OF_DEV_CLIENTS
};

// ---------------------------------------------------------------------------
// Text commands

struct text_request {
    _sock_info *sock;
    // Not terminated by the sender; input_size is its bound.
    char *input;
    char *output;
    uint32_t *answer_size;
    uint32_t input_size;
    // Holds copies of the words, so the arguments stay readable while the reply is written over
    // the request.
    zolvix_token_table tokens;
    // The reply line is formatted here and then copied out, so the log can still print it after
    // the handler has added data to the output.
    std::array<char, ZOLVIX_REPLY_LINE_SIZE> line;

    // Set by register-client.
    const char *name() const { return sock->client_name; }
};

// Argument readers. An argument the client did not send (an empty entry) or
// one that does not parse in its form reads as 0; reading stops at the first
// character that cannot belong to the number, so a trailing line feed is
// harmless. Values wrap to 32 bits.

// Decimal, as %d reads it.
int32_t arg_dec(const text_request &r, unsigned n)
{
    // An argument that was not sent is an empty string here, because zolvix_split_tokens clears
    // the table first.
    const char *text = r.tokens[n].data();
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    // Going through unsigned makes the cut a plain modulo: 4294967295 reads as -1 and 4294967297
    // as 1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

// Hexadecimal with an optional "0x", as %x reads it.
uint32_t arg_hex(const text_request &r, unsigned n)
{
    const char *text = r.tokens[n].data();
    char *end = nullptr;
    // "0x1F\n" gives 31, and "1FFFFFFFF" keeps its low 32 bits, 0xFFFFFFFF.
    const unsigned long long value = std::strtoull(text, &end, 16);
    if (end == text)
        return 0;
    return static_cast<uint32_t>(value);
}

// Formats the reply line in the line area and copies it, terminated, to the
// start of the output buffer; the reply length is the line without its
// terminator. A line that would not fit the area is cut and still ends with
// a line feed. Returns the line's length.
__attribute__((format(printf, 2, 3))) uint32_t reply_line(text_request &r, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Returns the length the full line would have, even when the area was too small, which is how
    // a cut is noticed below.
    const int written = std::vsnprintf(r.line.data(), r.line.size(), format, ap);
    va_end(ap);
    size_t length = written < 0 ? 0 : static_cast<size_t>(written);
    // In an area of N bytes a line of N or more characters is cut to N - 1, and the last of these
    // is replaced by the line feed clients wait for.
    if (length >= r.line.size()) {
        length = r.line.size() - 1;
        r.line[length - 1] = '\n';
    }
    r.line[length] = '\0';
    // The terminator is copied too but not counted in the reply length. A handler that adds data
    // writes it from the returned length on, over that terminator.
    std::memcpy(r.output, r.line.data(), length + 1);
    *r.answer_size = static_cast<uint32_t>(length);
    return static_cast<uint32_t>(length);
}

zolvix_usb_handle_s *handle_by_sock(const text_request &r)
{
    // The connect id a client sends as argument 1 plays no part in this lookup; the handlers only
    // pass it on to the probe layer.
    return handle_of(find_by_sock(r.sock));
}

zolvix_usb_handle_s *handle_by_cookie(int32_t connect_id)
{
    // The cast gives back the same 32 bits, so a cookie above the signed range still matches.
    return handle_of(find_by_cookie(static_cast<uint32_t>(connect_id)));
}

// --- Probes, associations and server

void cmd_get_nb_zolvix(text_request &r)
{
    LOG_DEBUG("get-nb-zolvix : command received from (%s)", r.name());
    // Text replies start with 1 when the command was handled and its values follow; a line with
    // just 0 says that it failed or found nothing.
    reply_line(r, "1 %d\n", static_cast<int>(zolvix_get_nb_devices()));
    LOG_DEBUG("get-nb-zolvix: (%s) : returned value '%s'", r.name(), r.line.data());
}

void cmd_get_nb_usb_client(text_request &r)
{
    // The probe id is decimal here, whereas open-device reads it as hexadecimal.
    const auto probe_id = static_cast<uint32_t>(arg_dec(r, 1));
    reply_line(r, "1 %d\n", get_nb_client_for_usb(probe_id));
    LOG_DEBUG("get-nb-usb-client : (%s) : returned value '%s'", r.name(), r.line.data());
}

void cmd_get_nb_tcp_client(text_request &r)
{
    // Neither the listening socket nor a client that has left counts.
    reply_line(r, "1 %d\n", static_cast<int>(get_nb_connected_clients()));
    LOG_DEBUG("get-nb-tcp-client: (%s) : returned value '%s'", r.name(), r.line.data());
}

void cmd_get_zolvix_descriptor(text_request &r)
{
    LOG_DEBUG("get-zolvix-descriptor : command received from (%s)", r.name());
    // A missing argument reads as 0 and so describes the first probe.
    const long position = std::strtol(r.tokens[1].data(), nullptr, 10);
    zolvix_device_info info;
    std::memset(&info, 0, sizeof(info));
    const uint32_t probe_id = zolvix_get_device_info2(static_cast<uint32_t>(position), &info);
    // The id doubles as the success flag: 0 is what zolvix_get_device_info2 returns when the
    // position holds no probe.
    if (probe_id == 0) {
        LOG_DEBUG("usb not found %d", static_cast<int>(position));
        reply_line(r, "0\n");
        return;
    }
    // The length is bounded by the field, so printing does not depend on a terminator in the
    // record.
    const int serial_length =
        static_cast<int>(strnlen(info.enum_unique_id, sizeof(info.enum_unique_id)));
    const uint16_t vendor_id = info.vendor_id;
    const uint16_t product_id = info.product_id;
    // The ids go out in hexadecimal, the form in which open-device expects the probe id back.
    reply_line(r, "1 %x %x %x %.*s\n", probe_id, vendor_id, product_id, serial_length,
               info.enum_unique_id);
    LOG_DEBUG("get-zolvix-descriptor : (%s): returned value : %s", r.name(), r.line.data());
    LOG_DEBUG("serial code %.*s", serial_length, info.enum_unique_id);
}

void cmd_open_device(text_request &r)
{
    const uint32_t probe_id = arg_hex(r, 1);
    LOG_DEBUG("open-device : commmand received from (%s) : %x, %x", r.name(), probe_id,
              r.sock->key);
    // May run on a probe's worker: zolvix_open_device itself moves its list work to the event
    // loop.
    const zolvix_assoc *assoc = zolvix_open_device(probe_id, r.sock);
    if (assoc != nullptr) {
        LOG_DEBUG("process open-device (%s): assoc_id = %x", r.name(), assoc->key);
        // The cookie is printed in decimal, as the connect id argument of the other text commands
        // is read.
        reply_line(r, "1 %d\n", static_cast<int>(assoc->key));
    } else {
        LOG_DEBUG("process open-device (%s): error", r.name());
        reply_line(r, "0\n");
    }
    LOG_DEBUG("open-device : (%s): returned value \"%s\"", r.name(), r.line.data());
}

void cmd_close_device(text_request &r)
{
    const int32_t cookie_id = arg_dec(r, 1);
    LOG_DEBUG("close-device : commmand received from (%s) : assoc_id = %d", r.name(), cookie_id);
    // Sends the probe a mode exit and then drops the association; the USB handle is closed with
    // the probe's last one.
    if (zolvix_close(static_cast<uint32_t>(cookie_id)) == 0) {
        reply_line(r, "1\n");
        LOG_DEBUG("close-device (%s): returned value %s", r.name(), r.line.data());
    } else {
        reply_line(r, "0\n");
    }
}

void cmd_usb_refresh(text_request &r)
{
    LOG_DEBUG("usb-refresh : command received from (%s)", r.name());
    // The refresh result is printed as it is, so 0 is success here, while the binary command
    // reports success as 1.
    reply_line(r, "1 %d\n", zolvix_refresh());
    LOG_DEBUG("usb-refresh : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_blink_led(text_request &r)
{
    LOG_DEBUG("zolvix-blink-led : command received from (%s)", r.name());
    const int32_t position = arg_dec(r, 1);
    // The argument is a registry position and not an id, and no association is needed.
    const zolvix_usb *usb = find_by_position(static_cast<unsigned>(position));
    if (usb != nullptr)
        LOG_DEBUG("usb(%d)->dev= %p", position, static_cast<void *>(usb->dev));
    if (usb != nullptr && usb->dev != nullptr)
        reply_line(r, "1 %d\n", zolvix_usb_blink_led(usb->dev));
    else
        reply_line(r, "0\n");
    LOG_DEBUG("zolvix-blink-led : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_zolvix_check(text_request &r)
{
    const int32_t position = arg_dec(r, 1);
    const uint32_t probe_id = arg_hex(r, 2);
    LOG_DEBUG("zolvix-check : command received from (%s): %d %x", r.name(), position, probe_id);
    // Read straight from the registry, since this command is routed to the event loop.
    const zolvix_usb *usb = nth(static_cast<unsigned>(position));
    // Tells a client whether the position still holds the probe it knows: after a removal the same
    // position may name another probe.
    if (usb != nullptr && zolvix_check(usb, probe_id))
        reply_line(r, "1\n");
    else
        reply_line(r, "0\n");
    LOG_DEBUG("zolvix-check : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_choose_zolvix(text_request &r)
{
    const uint32_t value = arg_hex(r, 1);
    LOG_DEBUG("choose-zolvix : command received from (%s): %x", r.name(), value);
    // Only remembers the value for get-zolvix-chosen; it is not checked against the registry.
    zolvix_current = value;
    if (value != 0)
        reply_line(r, "1 2\n");
    else
        reply_line(r, "1 0 %x\n", 0u);
    LOG_DEBUG("choose-zolvix : (%s) returned value %s", r.name(), r.line.data());
}

void cmd_get_zolvix_chosen(text_request &r)
{
    LOG_DEBUG("get-zolvix-chosen : command received from (%s), current zolvix 0x%x", r.name(),
              zolvix_current);
    reply_line(r, "1 %x\n", zolvix_current);
    LOG_DEBUG("get-zolvix-chosen : (%s) returned value %s", r.name(), r.line.data());
}

void cmd_register_client(text_request &r)
{
    const char *name = r.tokens[1].data();
    // The line feed that ends the request is still part of the last token and must not get into
    // the name.
    size_t length = strnlen(name, ZOLVIX_TOKEN_SIZE);
    if (length > 0 && name[length - 1] == '\n')
        length--;
    // A longer name is cut to what the record holds.
    length = std::min<size_t>(length, ZOLVIX_CLIENT_NAME_SIZE - 1);
    std::memcpy(r.sock->client_name, name, length);
    // The length was cut to one less than the field, so the terminator fits. The log line below
    // already shows the new name.
    r.sock->client_name[length] = '\0';
    reply_line(r, "1\n");
    LOG_DEBUG("register-client : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_get_version(text_request &r)
{
    // The banner is written straight to the buffer (it may be longer than
    // the line area); it is at most sizeof(version) characters.
    const char *text = get_version();
    const size_t length = strnlen(text, sizeof(version));
    std::memcpy(r.output, text, length);
    // The line feed counts in the reply length, the terminator does not.
    r.output[length] = '\n';
    r.output[length + 1] = '\0';
    *r.answer_size = static_cast<uint32_t>(length + 1);
}

void cmd_zolvix_exit(text_request &r)
{
    LOG_DEBUG("zolvix-exit : command received from (%s)", r.name());
    // No reply is written before this call; the answer size is still the 0 set at the start of the
    // request.
    end_process(0);
}

// --- Target control

void cmd_tcp_version(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    // Found by cookie, not by socket, so the client must send the id that open-device returned.
    zolvix_assoc *assoc = usable(find_by_cookie(static_cast<uint32_t>(connect_id)));
    if (assoc != nullptr) {
        LOG_DEBUG("zolvix_tcp_version assoc %p", static_cast<void *>(assoc));
        LOG_DEBUG("zolvix-tcp-version : command received from (%s)", r.name());
        zolvix_usb_handle_s *handle = handle_of(assoc);
        struct zolvix_usb_version v;
        // Fields the version query does not fill are printed as 0.
        std::memset(&v, 0, sizeof(v));
        const int result = zolvix_usb_version(handle, static_cast<uint32_t>(connect_id), &v);
        // Bounded by the array size, because the name may fill it without a terminator.
        const int name_length =
            static_cast<int>(strnlen(handle->version.name, sizeof(handle->version.name)));
        reply_line(r, "1 %d %.*s %d %d %d %x %x\n", result, name_length, handle->version.name,
                   v.zolvix, v.jtag, v.vesk, v.vid, v.pid);
    } else {
        reply_line(r, "0\n");
    }
    LOG_DEBUG("zolvix-tcp-version : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_check_voltage(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    LOG_DEBUG("zolvix-tcp-check-voltage : command received from (%s)", r.name());
    float voltage = 0.0f;
    int result = NOT_RUN_RESULT;
    // The probe is found through the socket, while the connect id from the request is handed to
    // the probe layer as its key. The handlers below that use handle_by_sock work the same way.
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_check_voltage(handle, &voltage, static_cast<uint32_t>(connect_id));
    // %f prints six decimals, so 3.3 appears as "3.300000". The voltage stays 0 when no probe was
    // asked.
    reply_line(r, "1 %d %f\n", result, static_cast<double>(voltage));
    LOG_DEBUG("zolvix-tcp-check-voltage : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_current_mode(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    LOG_DEBUG("zolvix-usb-current-mode : command received from (%s)", r.name());
    uint8_t mode = 0;
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_current_mode(handle, &mode, static_cast<uint32_t>(connect_id));
    // The result comes first, then the mode. A mode of 0 means something only when the result is a
    // success.
    reply_line(r, "1 %d %d\n", result, mode);
    LOG_DEBUG("zolvix-usb-current-mode :(%s) : returned value '%s'", r.name(), r.line.data());
}

void cmd_mode_enter(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const int32_t type = arg_dec(r, 2);
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_mode_enter(handle, type, static_cast<uint32_t>(connect_id));
    // The leading 1 stays even when no probe was found; the failure shows in the second number,
    // which then is NOT_RUN_RESULT.
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-usb-mode-enter : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_mode_leave(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const int32_t type = arg_dec(r, 2);
    LOG_DEBUG("zolvix-usb-mode-leave : command received from (%s) : %d", r.name(), type);
    // Kept on failure to find a probe, so a client is not told that a mode was left when nothing
    // was sent.
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_mode_leave(handle, type, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-usb-mode-leave : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_exit_mode(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    LOG_DEBUG("zolvix-exit-mode : command received from (%s)", r.name());
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_exit_mode(handle, static_cast<uint32_t>(connect_id));
    // The second value is a constant 0; clients get two numbers whatever the outcome.
    reply_line(r, "1 %d %d\n", result, 0);
    LOG_DEBUG("zolvix-exit-mode :(%s) : returned value '%s'", r.name(), r.line.data());
}

void cmd_init_mode(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const int32_t under_reset = arg_dec(r, 2);
    const int32_t transport = arg_dec(r, 3);
    LOG_DEBUG("zolvix-usb-init-mode : command received from (%s) : %d , %d", r.name(), under_reset,
              transport);
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r)) {
        LOG_DEBUG("first param : %p", static_cast<void *>(handle));
        // Any non-zero argument 2 asks for a start under reset. A missing argument reads as 0 and
        // means without it.
        result = zolvix_usb_init_mode(handle, under_reset != 0, transport,
                                      static_cast<uint32_t>(connect_id));
    }
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-usb-init-mode :(%s) returned value %s", r.name(), r.line.data());
}

void cmd_assert_srst(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    // Passed on as the signed number the client sent; a missing one reads as 0.
    const int32_t level = arg_dec(r, 2);
    LOG_DEBUG("zolvix-tcp-assert-srst : commmand received from (%s) : %d", r.name(), level);
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_assert_srst(handle, level, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-tcp-assert-srst (%s): returned value %s", r.name(), r.line.data());
}

void cmd_reset(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    LOG_DEBUG("zolvix-usb-reset : command received from (%s)", r.name());
    int result = NOT_RUN_RESULT;
    // The keyword compares only "zolvix-usb-reset", so a request with a longer word such as
    // "zolvix-usb-reset-tap" arrives here too.
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_reset_tap(handle, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-usb-reset-tap : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_idcode(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    // Token 2 names an access port; the probe's core id query takes none.
    LOG_DEBUG("zolvix-usb-idcode : command received from (%s)", r.name());
    uint32_t idcode = 0;
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_idcode(handle, &idcode, static_cast<uint32_t>(connect_id));
    // The result is decimal and the id code hexadecimal without "0x"; the code is 0 when the query
    // was not run.
    reply_line(r, "1 %d %x\n", result, idcode);
    LOG_DEBUG("zolvix-usb-idcode : (%s) : returned value '%s'", r.name(), r.line.data());
}

void cmd_get_status(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    LOG_DEBUG("zolvix-usb-get-status : command received from (%s)", r.name());
    // The reply has no separate result field, so a missing association shows as the unknown state.
    target_state state = TARGET_UNKNOWN;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        state = zolvix_usb_get_status(handle, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", static_cast<int>(state));
    LOG_DEBUG("zolvix-usb-get-status : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_state(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    target_state state = TARGET_UNKNOWN;
    // Differs from get-status only in the probe call: this one goes through zolvix_usb_state.
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        state = zolvix_usb_state(handle, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", static_cast<int>(state));
}

void cmd_set_swdclk(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const int32_t divisor = arg_dec(r, 2);
    LOG_DEBUG("zolvix-usb-set-swdclk : command received from (%s) : %d", r.name(), divisor);
    int result = NOT_RUN_RESULT;
    // The divisor is cut to 16 bits for the probe call, so 65537 would arrive as 1.
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_set_swdclk(handle, static_cast<uint16_t>(divisor),
                                       static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-usb-set-swdclk : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_speed(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    // Read as hexadecimal: "3E8" asks for 1000 kHz, while "1000" asks for 4096.
    const uint32_t khz = arg_hex(r, 2);
    const uint32_t query = arg_hex(r, 3);
    LOG_DEBUG("zolvix-tcp-speed : (%s) command received \"zolvix-tcp-speed:\" %d, %d", r.name(),
              static_cast<int>(khz), static_cast<int>(query));
    // Without a usable association the answer is speed 0, the value zolvix_speed itself gives in
    // that case, and not the failure code.
    int result = 0;
    // The association is passed on whole because zolvix_speed picks the V2 or V3 call from its
    // probe.
    if (zolvix_assoc *assoc = usable(find_by_cookie(static_cast<uint32_t>(connect_id))))
        result = zolvix_speed(assoc, khz, query != 0, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-tcp-speed (%s): returned value %s", r.name(), r.line.data());
}

void cmd_init_core(text_request &r)
{
    const int32_t device = arg_dec(r, 1);
    // Only the low 8 bits of the port number reach the probe call.
    const int32_t port = arg_dec(r, 2);
    LOG_DEBUG("zolvix-tcp-init-core : command received from (%s): device %d, coreid %d", r.name(),
              device, port);
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_init_access_point(handle, static_cast<uint8_t>(port), 0);
    // This result is printed in hexadecimal: a negative code appears as eight digits, -1 as
    // ffffffff. close-core prints its result in decimal.
    reply_line(r, "1 %x\n", static_cast<unsigned>(result));
    LOG_DEBUG("zolvix-tcp-init-core : (%s) returned value %s", r.name(), r.line.data());
}

void cmd_close_core(text_request &r)
{
    const int32_t device = arg_dec(r, 1);
    const int32_t port = arg_dec(r, 2);
    LOG_DEBUG("zolvix-tcp-close-core : command received from (%s): device %d, coreid %d", r.name(),
              device, port);
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_close_access_point(handle, static_cast<uint8_t>(port), 0);
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-tcp-close-core : (%s) returned value %s", r.name(), r.line.data());
}

void cmd_config_trace(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const int32_t enabled = arg_dec(r, 2);
    const int32_t pin_protocol = arg_dec(r, 3);
    const int32_t port_size = arg_dec(r, 4);
    // Used both ways: the call gets a pointer to it and may change it, and the reply prints the
    // value after the call. If nothing was run the client sees its own request again.
    auto frequency = static_cast<uint32_t>(arg_dec(r, 5));
    LOG_DEBUG("zolvix-config-trace : command received from (%s): %d, %d, %d, %d", r.name(), enabled,
              pin_protocol, port_size, static_cast<int>(frequency));
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_config_trace(handle, enabled != 0, pin_protocol,
                                     static_cast<uint32_t>(port_size), &frequency,
                                     static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d %d\n", result, static_cast<int>(frequency));
    LOG_DEBUG("zolvix-config-trace (%s): returned value %s", r.name(), r.line.data());
}

// Trace data goes after the reply line in the socket's buffer; the line
// area is kept free for the line.
constexpr size_t ZOLVIX_TRACE_READ_MAX = ZOLVIX_SOCK_BUFFER_SIZE - ZOLVIX_REPLY_LINE_SIZE;

void cmd_trace_read(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const int32_t wanted = arg_dec(r, 2);
    LOG_DEBUG("zolvix-usb-trace-read : command received from (%s) : %d", r.name(), wanted);
    // A negative wish counts as 0 and a large one is held at what the buffer can carry behind the
    // reply line.
    const size_t capacity =
        wanted < 0 ? 0 : std::min(static_cast<size_t>(wanted), ZOLVIX_TRACE_READ_MAX);
    // Read into an area of its own: the length of the reply line, and so the place of the data, is
    // known only after the result.
    data_area area = zeroed_area(capacity);
    if (!area) {
        LOG_ERROR("zolvix-usb-trace-read : no memory for %d bytes", static_cast<int>(capacity));
        reply_line(r, "1 %d\n", ZOLVIX_ERROR_FAIL);
        return;
    }

    // Bytes go out only when the probe delivered them: without a usable
    // association the read is an empty one, and a refused or failed read
    // carries its result and nothing after it.
    size_t size = 0;
    int result = 0;
    if (zolvix_usb_handle_s *handle = handle_by_cookie(connect_id)) {
        // Goes in as the room available and comes back as the number of bytes read.
        size = capacity;
        result =
            zolvix_usb_trace_read(handle, area.get(), &size, static_cast<uint32_t>(connect_id));
        // The minimum keeps the copy below inside both buffers whatever count comes back.
        size = result == 0 ? std::min(size, capacity) : 0;
    }

    // Three outcomes: with data the line is "1 0" and the bytes follow, an empty read gives "1 1",
    // and a failed one carries its own code and no data.
    const uint32_t line_length = reply_line(r, "1 %d\n", size == 0 && result == 0 ? 1 : result);
    // The line is shorter than the line area and the data at most the buffer less that area, so
    // both fit.
    std::memcpy(r.output + line_length, area.get(), size);
    *r.answer_size = line_length + static_cast<uint32_t>(size);
    LOG_DEBUG("zolvix-usb-trace-read : (%s) returned value '%s' , size %d", r.name(), r.line.data(),
              static_cast<int>(size));
}

// --- Memory and registers

void cmd_read_debug_reg(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const uint32_t address = arg_hex(r, 2);
    // Cut to 8 bits, as the probe call takes it; a missing argument selects 0.
    const auto dapid = static_cast<uint8_t>(arg_dec(r, 3));
    uint32_t value = 0;
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_read_debug_reg(handle, address, &value, dapid,
                                           static_cast<uint32_t>(connect_id));
    LOG_DEBUG("zolvix-tcp-read-debug-reg : (%d) 0x%x => 0x%x", dapid, address, value);
    // The value is hexadecimal and stays 0 when the read was not run, so a client has to look at
    // the result first.
    reply_line(r, "1 %d %x\n", result, value);
}

void cmd_write_debug_reg(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const uint32_t address = arg_hex(r, 2);
    const uint32_t value = arg_hex(r, 3);
    const auto dapid = static_cast<uint8_t>(arg_dec(r, 4));
    LOG_DEBUG("zolvix-tcp-write-debug-reg : (%d) 0x%x <= 0x%x", dapid, address, value);
    // The log line above is written before the lookup, so it shows the request even when no probe
    // is found.
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_write_debug_reg(handle, address, value, dapid,
                                            static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
}

void cmd_read_regs(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const auto dapid = static_cast<uint32_t>(arg_dec(r, 2));
    LOG_DEBUG("zolvix-tcp-read-regs : command received from (%s): %d", r.name(),
              static_cast<int>(dapid));
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_read_regs(handle, dapid, static_cast<uint32_t>(connect_id));
    // Only the result is sent back; the register values are not part of this reply.
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-tcp-read-regs : (%s) returned value '%s'", r.name(), r.line.data());
}

void cmd_read_reg(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    // The register number is hexadecimal, so "10" names register 16, although the log prints it in
    // decimal.
    const uint32_t number = arg_hex(r, 2);
    const auto dapid = static_cast<uint32_t>(arg_dec(r, 3));
    LOG_DEBUG("zolvix-tcp-read-reg : command received from (%s): R%d, %d", r.name(),
              static_cast<int>(number), static_cast<int>(dapid));
    uint32_t value = 0;
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_read_reg(handle, static_cast<int>(number), &value, dapid,
                                     static_cast<uint32_t>(connect_id));
    LOG_DEBUG("zolvix-tcp-read-reg : (%d) R%d => '%d'", static_cast<int>(dapid),
              static_cast<int>(number), static_cast<int>(value));
    // Value 0 with a failing result means that nothing was read, not that the register holds 0.
    reply_line(r, "1 %d %x\n", result, value);
}

void cmd_write_reg(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const uint32_t number = arg_hex(r, 2);
    // A missing value reads as 0 and would be written as such.
    const uint32_t value = arg_hex(r, 3);
    const auto dapid = static_cast<uint32_t>(arg_dec(r, 4));
    LOG_DEBUG("zolvix-tcp-write-reg : (%d) R%d <= '%d'", static_cast<int>(dapid),
              static_cast<int>(number), static_cast<int>(value));
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_write_reg(handle, static_cast<int>(number), value, dapid,
                                      static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
}

void cmd_get_rw_status(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    LOG_DEBUG("zolvix-usb-get-rw-status : command received from (%s)", r.name());
    int result = NOT_RUN_RESULT;
    // Looked up by cookie, in step with this command's route in the keyword table.
    if (zolvix_usb_handle_s *handle = handle_by_cookie(connect_id))
        result = zolvix_usb_get_rw_status(handle, static_cast<uint32_t>(connect_id));
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-usb-get-rw-status : (%s) returned value %s", r.name(), r.line.data());
}

void cmd_read_mem(text_request &r)
{
    const int32_t connect_id = arg_dec(r, 1);
    const uint32_t address = arg_hex(r, 2);
    // Size and count are both hexadecimal; their product is the length in bytes.
    const uint32_t size = arg_hex(r, 3);
    const uint32_t count = arg_hex(r, 4);
    const auto dapid = static_cast<uint8_t>(arg_dec(r, 5));

    const int64_t length = transfer_length(size, count);
    data_area area;
    // A null area stands for both a refused length and a failed allocation, so one check below
    // covers the two. The extra byte keeps the area non-empty for a length of 0.
    if (length >= 0 && length <= ZOLVIX_MEM_READ_MAX)
        area = zeroed_area(static_cast<size_t>(length) + 1);
    if (!area) {
        LOG_ERROR("zolvix-tcp-read-mem : (%s) refused: size 0x%x, count 0x%x", r.name(), size,
                  count);
        // The length field is 0, so the client does not wait for data.
        reply_line(r, "1 %d %d\n", ZOLVIX_ERROR_FAIL, 0);
        return;
    }
    const auto len = static_cast<uint32_t>(length);
    LOG_DEBUG("zolvix-tcp-read-mem : command received from (%s): 0x%x, %d, %d, %p", r.name(),
              address, static_cast<int>(size), static_cast<int>(count),
              static_cast<void *>(area.get()));
    LOG_DEBUG("len = 0x%x <=> %d", len, static_cast<int>(len));

    int result = NOT_RUN_RESULT;
    // The area was cleared when it was made, so bytes that a failed read does not fill are sent as
    // zeros.
    if (zolvix_usb_handle_s *handle = handle_by_cookie(connect_id))
        result = zolvix_usb_read_mem(handle, address, size, count, area.get(), dapid,
                                     static_cast<uint32_t>(connect_id));
    LOG_DEBUG("work(%d) with the socket %x", dapid, static_cast<unsigned>(r.sock->sock));
    // The length is checked as well: a count of 4 with size 0 gives an area too short for a 32-bit
    // word.
    if (count == 4 && len >= 4)
        LOG_DEBUG("zolvix-tcp-read-mem : (%d) 0x%x <= 0x%x", dapid, address,
                  le_to_h_u32(area.get()));

    // The announced length is the requested one even when the read failed, and that many bytes do
    // follow.
    const uint32_t line_length = reply_line(r, "1 %d %d\n", result, static_cast<int>(len));
    // A short result goes out with its line: for 16 bytes "1 0 16\n" takes 7 and the reply is 23
    // bytes long. A longer one may not fit the socket buffer and is handed over instead.
    if (length <= ZOLVIX_MEM_READ_INLINE_MAX) {
        std::memcpy(r.output + line_length, area.get(), len);
        *r.answer_size = line_length + len;
        LOG_DEBUG("zolvix-tcp-read-mem : (%s) : data returned : %d bytes", r.name(),
                  static_cast<int>(*r.answer_size));
    } else {
        // The event loop sends it once the request is done.
        std::memcpy(r.sock->deferred_line, r.line.data(), r.line.size());
        // Ownership passes to the socket record; whoever frees it must use free, as the area came
        // from calloc.
        r.sock->deferred_data = area.release();
        // The reply size set below is 0, so the line already copied to the output is not sent from
        // there.
        r.sock->deferred_size = len;
        *r.answer_size = 0;
    }
}

void cmd_write_mem(text_request &r)
{
    // Binary data follows the first line and may contain spaces, zeros or line feeds, so only the
    // part up to the first line feed is treated as text.
    const auto *line_end = static_cast<const char *>(std::memchr(r.input, '\n', r.input_size));
    if (line_end == nullptr) {
        LOG_ERROR("tcp-write-mem : (%s) no line feed in the request", r.name());
        reply_line(r, "1 %d\n", ZOLVIX_ERROR_FAIL);
        return;
    }
    // Counts the line feed, so it is also the offset of the first data byte.
    const size_t header_length = static_cast<size_t>(line_end - r.input) + 1;
    // Ends the header as a string. The data behind it is not touched.
    r.input[header_length - 1] = '\0';
    zolvix_split_tokens(r.input, header_length - 1, r.tokens);

    const int32_t connect_id = arg_dec(r, 1);
    const uint32_t address = arg_hex(r, 2);
    const uint32_t size = arg_hex(r, 3);
    const uint32_t count = arg_hex(r, 4);
    const auto dapid = static_cast<uint8_t>(arg_dec(r, 5));

    const size_t received = r.input_size - header_length;
    const int64_t wanted = transfer_length(size, count);
    // header_length cannot exceed the longest request, because the input size was held to that
    // limit before, so the subtraction does not wrap.
    if (wanted < 0 || static_cast<uint64_t>(wanted) > ZOLVIX_MAX_REQUEST_SIZE - header_length) {
        // The data that follows would be read as requests: answer at once
        // and end the connection instead of waiting for data to throw away.
        LOG_ERROR("tcp-write-mem : (%s) refused: size 0x%x, count 0x%x, connection closed",
                  r.name(), size, count);
        reply_line(r, "1 %d\n", ZOLVIX_ERROR_FAIL);
        r.sock->must_close = true;
        return;
    }
    const auto data_length = static_cast<size_t>(wanted);

    // With a header of 40 bytes, size 4 and count 0x10, 64 data bytes are wanted and the request
    // needs 104 bytes in all.
    if (received >= data_length) {
        // Bytes beyond the announced data are not used.
        LOG_DEBUG("tcp-write-mem cmd complete");
    } else {
        // The event loop gathers a write's data before it runs the request:
        // a request short of it is never run, and what follows would be
        // read as new requests. No reply, and the connection ends.
        LOG_ERROR("tcp-write-mem : (%s) data incomplete, nothing written, connection closed",
                  r.name());
        r.sock->must_close = true;
        return;
    }

    // Points into the request buffer, so the probe write has to be over before reply_line
    // overwrites it.
    const auto *data = reinterpret_cast<const uint8_t *>(r.input + header_length);
    int result = NOT_RUN_RESULT;
    if (zolvix_usb_handle_s *handle = handle_by_sock(r))
        result = zolvix_usb_write_mem(handle, address, size, count, data, dapid,
                                      static_cast<uint32_t>(connect_id));
    if (data_length == 4)
        LOG_DEBUG("zolvix-tcp-write-mem : (%d) 0x%x <= 0x%x", dapid, address,
                  static_cast<int>(static_cast<int8_t>(data[0])));
    // From here on the data in the buffer may be overwritten by the reply.
    reply_line(r, "1 %d\n", result);
    LOG_DEBUG("zolvix-write-mem : (%s) returned value '%s'", r.name(), r.line.data());
}

// --- Keyword table

using text_handler = void (*)(text_request &);

// How the event loop finds the probe a request works on.
enum class route_by : uint8_t {
    none,      // no probe: answered by the event loop
    sock,      // the requesting socket's first association
    cookie,    // the association named by argument 1 (decimal)
    position,  // the registry entry at position argument 1 (decimal)
    open,      // the probe named by argument 1 (hexadecimal): opened
    close,     // the association named by argument 1 (decimal): closed
    refresh,   // every probe: the registry is walked again
};

struct text_command {
    std::string_view keyword;
    // A request matches on this many characters, whatever follows them.
    size_t compared_length;
    bool tokenised;  // the handler reads the token table of the whole request
    text_handler handler;
    // Must agree with the lookup the handler makes: on a worker find_by_cookie and find_by_sock
    // both return the routed association, so a wrong route here would give the handler another
    // probe.
    route_by route;
};

// Walked in order; the first keyword whose first compared_length characters
// start the request wins, so a keyword that begins with another stands
// before it.
constexpr std::array<text_command, 40> text_commands = {{
    {"get-nb-zolvix", 13, false, cmd_get_nb_zolvix, route_by::none},
    {"get-nb-usb-client", 17, true, cmd_get_nb_usb_client, route_by::none},
    {"get-nb-tcp-client", 17, true, cmd_get_nb_tcp_client, route_by::none},
    {"get-zolvix-descriptor", 21, true, cmd_get_zolvix_descriptor, route_by::none},
    {"open-device", 11, true, cmd_open_device, route_by::open},
    {"close-device", 12, true, cmd_close_device, route_by::close},
    {"zolvix-tcp-assert-srst", 22, true, cmd_assert_srst, route_by::sock},
    {"zolvix-usb-init-mode", 20, true, cmd_init_mode, route_by::sock},
    {"zolvix-usb-current-mode", 23, true, cmd_current_mode, route_by::sock},
    {"zolvix-exit-mode", 16, true, cmd_exit_mode, route_by::sock},
    {"zolvix-usb-idcode", 17, true, cmd_idcode, route_by::sock},
    {"zolvix-tcp-read-debug-reg", 25, true, cmd_read_debug_reg, route_by::sock},
    {"zolvix-tcp-write-debug-reg", 26, true, cmd_write_debug_reg, route_by::sock},
    {"zolvix-usb-trace-read", 21, true, cmd_trace_read, route_by::cookie},
    {"zolvix-usb-get-status", 21, true, cmd_get_status, route_by::sock},
    {"zolvix-tcp-version", 18, true, cmd_tcp_version, route_by::cookie},
    {"zolvix-tcp-check-voltage", 24, true, cmd_check_voltage, route_by::sock},
    {"zolvix-usb-set-swdclk", 21, true, cmd_set_swdclk, route_by::sock},
    {"zolvix-usb-state", 16, true, cmd_state, route_by::sock},
    {"zolvix-usb-reset", 16, true, cmd_reset, route_by::sock},
    {"zolvix-usb-mode-enter", 21, true, cmd_mode_enter, route_by::sock},
    {"zolvix-usb-mode-leave", 21, true, cmd_mode_leave, route_by::sock},
    {"zolvix-tcp-read-regs", 20, true, cmd_read_regs, route_by::sock},
    {"zolvix-tcp-read-reg", 19, true, cmd_read_reg, route_by::sock},
    {"zolvix-tcp-write-reg", 20, true, cmd_write_reg, route_by::sock},
    {"zolvix-usb-get-rw-status", 24, true, cmd_get_rw_status, route_by::cookie},
    {"zolvix-tcp-read-mem", 19, true, cmd_read_mem, route_by::cookie},
    // Only "zolvix-tcp-write" is compared; it tokenises its first line itself.
    {"zolvix-tcp-write-mem", 16, false, cmd_write_mem, route_by::sock},
    {"zolvix-tcp-speed", 16, true, cmd_speed, route_by::cookie},
    {"zolvix-config-trace", 19, true, cmd_config_trace, route_by::sock},
    {"usb-refresh", 11, true, cmd_usb_refresh, route_by::refresh},
    {"zolvix-blink-led", 16, true, cmd_blink_led, route_by::position},
    {"zolvix-check", 12, true, cmd_zolvix_check, route_by::none},
    {"choose-zolvix", 13, true, cmd_choose_zolvix, route_by::none},
    {"zolvix-tcp-init-core", 20, true, cmd_init_core, route_by::sock},
    {"zolvix-tcp-close-core", 21, true, cmd_close_core, route_by::sock},
    {"get-zolvix-chosen", 17, true, cmd_get_zolvix_chosen, route_by::none},
    {"register-client", 15, true, cmd_register_client, route_by::none},
    {"get-version", 11, true, cmd_get_version, route_by::none},
    {"zolvix-exit", 11, false, cmd_zolvix_exit, route_by::none},
}};

// Checked at compile time: a length of 0 would match every request and hide all later keywords,
// and one beyond the keyword would make memcmp read past its end.
constexpr bool compared_lengths_valid()
{
    for (const text_command &c : text_commands)
        if (c.compared_length == 0 || c.compared_length > c.keyword.size())
            return false;
    return true;
}
static_assert(compared_lengths_valid(), "a compared length exceeds its keyword");

void process_text_command(text_request &r)
{
    for (const text_command &c : text_commands) {
        // The length is tested first so that memcmp does not look beyond the bytes received.
        if (r.input_size < c.compared_length ||
            std::memcmp(r.input, c.keyword.data(), c.compared_length) != 0)
            continue;
        // Handlers marked as not tokenised either use no arguments or, like write-mem, split their
        // own first line.
        if (c.tokenised)
            zolvix_split_tokens(r.input, r.input_size, r.tokens);
        c.handler(r);
        return;
    }
    // Printed with a length because the request has no terminator of its own.
    LOG_DEBUG("process_zolvix_tcp_cmd : unknown command received %.*s",
              static_cast<int>(r.input_size), r.input);
    reply_line(r, "0 unknown_command\n");
    LOG_DEBUG("process_zolvix_tcp_cmd : returned value %s", r.line.data());
}

// Uses the same order and the same test as process_text_command, so routing and length calculation
// see the command that will later run.
const text_command *find_text_command(const char *input, uint32_t size)
{
    for (const text_command &c : text_commands)
        if (size >= c.compared_length &&
            std::memcmp(input, c.keyword.data(), c.compared_length) == 0)
            return &c;
    return nullptr;
}

uint32_t bounded_u32(const char *buf, uint32_t size, size_t offset)
{
    uint8_t bytes[4];
    // Bytes not yet received read as zero, as in request_u32, so both readings of the same request
    // agree.
    for (size_t i = 0; i < 4; i++)
        bytes[i] = offset + i < size ? static_cast<uint8_t>(buf[offset + i]) : 0;
    return le_to_h_u32(bytes);
}

request_route route_for(route_by by, const _sock_info *sock, uint32_t argument)
{
    // The event loop is the fallback: a request without a usable probe runs there and its handler
    // writes the failure reply.
    request_route route{request_kind::loop, nullptr, nullptr};
    zolvix_assoc *assoc = nullptr;
    switch (by) {
    case route_by::none:
        return route;
    case route_by::sock:
        assoc = get_connection_by_sock(sock);
        break;
    case route_by::cookie:
        assoc = get_connection_by_name(argument);
        break;
    case route_by::position:
        // The handle record is checked too, so a probe job has something to work on.
        if (zolvix_usb *usb = nth(argument); usb != nullptr && usb->dev != nullptr)
            route = {request_kind::probe, usb, nullptr};
        return route;
    case route_by::open:
        // Opening changes the registry side as well, so it gets its own kind. An unknown id stays
        // on the loop, where the open fails and is answered.
        if (zolvix_usb *usb = get_zolvix_by_name(argument))
            route = {request_kind::registry, usb, nullptr};
        return route;
    case route_by::close:
        assoc = get_connection_by_name(argument);
        // Closing an association whose probe has left involves no USB work and is left to the
        // event loop.
        if (assoc != nullptr && assoc->zolvix_usb != nullptr)
            route = {request_kind::registry, assoc->zolvix_usb, nullptr};
        return route;
    case route_by::refresh:
        // Concerns no single probe, so both pointers are null.
        return {request_kind::registry, nullptr, nullptr};
    }
    // Shared end of the sock and cookie cases: just an association with a live probe goes to a
    // worker.
    if (handle_of(assoc) != nullptr)
        route = {request_kind::probe, assoc->zolvix_usb, assoc};
    return route;
}

}  // namespace

request_route zolvix_route_request(const _sock_info *psock_info, const char *buf, uint32_t size)
{
    // The same limit as in process_zolvix_tcp_cmd, so both look at the same bytes.
    size = std::min(size, ZOLVIX_MAX_REQUEST_SIZE);
    if (size == 0)
        return {request_kind::loop, nullptr, nullptr};
    const auto command = static_cast<uint8_t>(buf[0]);
    if (command < binary_commands.size()) {
        // Indexed by the command byte like binary_commands; a command added there needs its route
        // at the same place here.
        constexpr std::array<route_by, 8> binary_routes = {
            route_by::refresh, route_by::none,   route_by::none, route_by::open,
            route_by::close,   route_by::cookie, route_by::none, route_by::none,
        };
        // Open, close and the USB command all carry their id in the word at offset 4; for the
        // other commands this argument is not used.
        return route_for(binary_routes[command], psock_info, bounded_u32(buf, size, 4));
    }
    const text_command *c = find_text_command(buf, size);
    // The loop then runs the request and answers "0 unknown_command".
    if (c == nullptr)
        return {request_kind::loop, nullptr, nullptr};
    text_request r{};
    // The request buffer is only read here; the handler splits it again when it runs.
    zolvix_split_tokens(buf, size, r.tokens);
    // open-device is the one routed command whose argument is hexadecimal. Reading "1A" as decimal
    // would give 1 and route it to the wrong probe or none.
    const uint32_t argument =
        c->route == route_by::open ? arg_hex(r, 1) : static_cast<uint32_t>(arg_dec(r, 1));
    return route_for(c->route, psock_info, argument);
}

uint32_t zolvix_request_length(const char *buf, uint32_t received)
{
    received = std::min(received, ZOLVIX_MAX_REQUEST_SIZE);
    if (received == 0)
        return 0;
    // By default a request is complete with what has arrived; the two kinds of write below can ask
    // for more.
    uint64_t needed = received;
    if (static_cast<uint8_t>(buf[0]) == 5) {
        // If byte 24 has not arrived it reads as 0, a write, but the size word then reads as 0 too
        // and no data is waited for.
        const auto kind = static_cast<uint32_t>(
            static_cast<int32_t>(static_cast<int8_t>(received > 24 ? buf[24] : 0)));
        const uint32_t data_size = bounded_u32(buf, received, 28);
        const bool reads = kind == REQUEST_READ || kind == REQUEST_READ_EP3;
        // A write of 512 bytes needs 544. One that could never fit is not waited for, so that its
        // handler refuses it at once.
        if (!reads && data_size != 0 && uint64_t{32} + data_size <= ZOLVIX_MAX_REQUEST_SIZE)
            needed = uint64_t{32} + data_size;
    } else if (const text_command *c = find_text_command(buf, received);
               c != nullptr && c->handler == cmd_write_mem) {
        const auto *line_end = static_cast<const char *>(std::memchr(buf, '\n', received));
        // Without a line feed the data size is unknown; the request is run as it is and its
        // handler answers with a failure.
        if (line_end != nullptr) {
            const size_t header_length = static_cast<size_t>(line_end - buf) + 1;
            text_request r{};
            zolvix_split_tokens(buf, header_length - 1, r.tokens);
            const int64_t wanted = transfer_length(arg_hex(r, 3), arg_hex(r, 4));
            // The same limit the write handler applies, so a request it would refuse is not
            // gathered first.
            if (wanted >= 0 &&
                static_cast<uint64_t>(wanted) <= ZOLVIX_MAX_REQUEST_SIZE - header_length)
                needed = header_length + static_cast<uint64_t>(wanted);
        }
    }
    // Never less than what was received, so extra bytes behind the announced data stay part of
    // this request.
    return static_cast<uint32_t>(std::max<uint64_t>(needed, received));
}

const char *zolvix_request_gather_name(const char *buf)
{
    // Only meaningful for the two commands whose data is gathered; every first byte other than 5
    // is taken as the memory write.
    return static_cast<uint8_t>(buf[0]) == 5 ? "ZOLVIX_TCP_CMD_SEND_USB_CMD" : "tcp-write-mem";
}

void zolvix_request_waiting(const char *buf, uint32_t received, uint32_t needed, unsigned attempt)
{
    if (static_cast<uint8_t>(buf[0]) == 5) {
        LOG_DEBUG("ZOLVIX_TCP_CMD_SEND_USB_CMD : %u of %u request bytes, waiting for the rest",
                  received, needed);
        return;
    }
    const auto *line_end = static_cast<const char *>(std::memchr(buf, '\n', received));
    // Falls back to 0 without a line feed, so the figures below then cover the whole request.
    const size_t header_length = line_end != nullptr ? static_cast<size_t>(line_end - buf) + 1 : 0;
    const char *position = buf + received;
    // The first wait does not print this line; attempt 2 is shown as transfer 1.
    if (attempt > 1)
        LOG_DEBUG("tcp-write-mem read the next transfert(%d) of %d byte at 0x%p",
                  static_cast<int>(attempt - 1), static_cast<int>(received),
                  static_cast<const void *>(position));
    LOG_DEBUG("tcp-write-mem read the next byte %d (wanted %d) cmd_size %d",
              static_cast<int>(received - header_length), static_cast<int>(needed - header_length),
              static_cast<int>(header_length));
    LOG_DEBUG("tcp-write-mem : p(%d) = 0x%p", static_cast<int>(attempt),
              static_cast<const void *>(position));
}

void zolvix_request_dropped(const _sock_info *psock_info, const char *buf)
{
    // Called for a request that is not run, so the message has to come from here. It matches what
    // the handlers log for incomplete data.
    if (static_cast<uint8_t>(buf[0]) == 5)
        LOG_ERROR("ZOLVIX_TCP_CMD_SEND_USB_CMD : data incomplete, nothing sent, connection closed");
    else
        LOG_ERROR("tcp-write-mem : (%s) data incomplete, nothing written, connection closed",
                  psock_info->client_name);
}

void process_zolvix_tcp_cmd_on_probe(_sock_info *psock_info, char *buf,
                                     uint32_t *p_answer_size_in_bytes, uint32_t size_of_input_cmd,
                                     const request_route *route)
{
    // A job run at another job's turn boundary restores that job's state.
    const request_route *outer = probe_route;
    // While this is set, the lookup helpers on this thread answer from the route and leave the
    // lists alone.
    probe_route = route;
    // Request and reply share the one buffer, which is why handlers read before they write.
    process_zolvix_tcp_cmd(psock_info, buf, buf, p_answer_size_in_bytes, size_of_input_cmd);
    probe_route = outer;
}

uint32_t error_convert(int internal_error)
{
    // Examples: 0 becomes 1, 0x1003 and 0x82 pass unchanged, while 0x83 and any negative code
    // become 4.
    if (internal_error == 0)
        return ZOLVIX_STATUS_OK;
    for (const status_range &range : passed_status_codes)
        if (internal_error >= range.first && internal_error <= range.last)
            return static_cast<uint32_t>(internal_error);
    return ZOLVIX_STATUS_FAIL;
}

unsigned zolvix_split_tokens(const char *request, size_t length, zolvix_token_table &tokens)
{
    // Clearing every entry makes an argument that was not sent an empty string, which the readers
    // turn into 0.
    for (auto &token : tokens)
        token.fill('\0');
    unsigned count = 0;
    size_t i = 0;
    // Ends at the table's size, the given length or a zero byte, whichever comes first; words
    // beyond the table are ignored.
    while (count < ZOLVIX_TOKEN_COUNT && i < length && request[i] != '\0') {
        // Several spaces in a row count as one separator and produce no empty tokens.
        if (request[i] == ' ') {
            i++;
            continue;
        }
        const size_t start = i;
        // A line feed is not a separator: "open-device 1A\n" gives "open-device" and "1A\n", and
        // the count is 2.
        while (i < length && request[i] != '\0' && request[i] != ' ')
            i++;
        // A longer word is cut so that the last byte of its entry stays the terminator set above.
        // The rest of the word is skipped and does not become a token.
        const size_t token_length = std::min<size_t>(i - start, ZOLVIX_TOKEN_SIZE - 1);
        std::memcpy(tokens[count].data(), request + start, token_length);
        count++;
    }
    return count;
}

void process_zolvix_tcp_cmd(_sock_info *psock_info, char *input_buf, char *output_buf,
                            uint32_t *p_answer_size_in_bytes, uint32_t size_of_input_cmd)
{
    *p_answer_size_in_bytes = 0;
    // The answer size is already 0 here, which stands for no reply.
    if (size_of_input_cmd == 0)
        return;
    // A request never holds more than one receive; the byte after it stays
    // inside the buffer.
    size_of_input_cmd = std::min(size_of_input_cmd, ZOLVIX_MAX_REQUEST_SIZE);

    // The two protocols share one port of entry: command bytes are 0 to 7, and the keywords start
    // with lower-case letters, so the first byte tells them apart.
    const auto command = static_cast<uint8_t>(input_buf[0]);
    if (command < binary_commands.size()) {
        binary_request r{psock_info, reinterpret_cast<uint8_t *>(input_buf),
                         reinterpret_cast<uint8_t *>(output_buf), size_of_input_cmd,
                         p_answer_size_in_bytes};
        // The table has no empty places, so the bound above is the only check needed before the
        // call.
        binary_commands[command](r);
        return;
    }

    // Starts with an empty token table, so a handler that is not tokenised still finds empty
    // strings there.
    text_request r{};
    r.sock = psock_info;
    r.input = input_buf;
    r.output = output_buf;
    r.answer_size = p_answer_size_in_bytes;
    r.input_size = size_of_input_cmd;
    process_text_command(r);
}

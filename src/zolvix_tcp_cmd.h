// Client command protocol: request framing, dispatch, binary and text commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct _sock_info;
struct zolvix_assoc;
struct zolvix_usb;

constexpr unsigned ZOLVIX_TOKEN_COUNT = 6;
constexpr unsigned ZOLVIX_TOKEN_SIZE = 80;
constexpr unsigned ZOLVIX_REPLY_LINE_SIZE = 64;

// Memory reads whose size x count is above this are refused.
constexpr int64_t ZOLVIX_MEM_READ_MAX = 16 * 1024 * 1024;
// Memory reads up to this many bytes are answered from the socket's buffer;
// larger ones go out through one gathered send.
constexpr int64_t ZOLVIX_MEM_READ_INLINE_MAX = 4095;

extern uint32_t zolvix_current;

// The argument table of a text request: entry 0 is the keyword.
using zolvix_token_table = std::array<std::array<char, ZOLVIX_TOKEN_SIZE>, ZOLVIX_TOKEN_COUNT>;

// Splits request[0, length) at blanks (strtok semantics, one-blank separator
// set; a zero byte ends the text). Tokens beyond the sixth are ignored and a
// token longer than 79 characters is cut to 79. Entries not filled are empty.
// Returns the number of entries filled.
unsigned zolvix_split_tokens(const char *request, size_t length, zolvix_token_table &tokens);

void process_zolvix_tcp_cmd(_sock_info *psock_info, char *input_buf, char *output_buf,
                            uint32_t *p_answer_size_in_bytes, uint32_t size_of_input_cmd);
uint32_t error_convert(int internal_error);

// Where a request runs, found by the event loop before it runs it.
enum class request_kind : uint8_t {
    loop,      // needs no probe (or no usable one): the event loop answers it
    probe,     // runs on the worker of `usb`
    registry,  // opens, closes or refreshes: once the probes it touches
               // (`usb`, or every probe) have no job in flight, it runs on the
               // worker of `usb` (the bus worker for every probe) and hands
               // its list changes back to the event loop
};

struct request_route {
    request_kind kind;
    zolvix_usb *usb;      // probe, registry: the probe; null for every probe
    zolvix_assoc *assoc;  // probe: the association the request acts through
};

request_route zolvix_route_request(const _sock_info *psock_info, const char *buf, uint32_t size);
// Bytes the request needs before it can run: more than `received` when it
// is a memory write or a forwarded write whose data is still to come.
uint32_t zolvix_request_length(const char *buf, uint32_t received);
// Name of a request being gathered in the error lines, and the line that
// says it was dropped before it ran.
const char *zolvix_request_gather_name(const char *buf);
// Debug lines of a request still being gathered, before receive `attempt`.
void zolvix_request_waiting(const char *buf, uint32_t received, uint32_t needed, unsigned attempt);
void zolvix_request_dropped(const _sock_info *psock_info, const char *buf);
// Runs a request for the event loop, which sends its reply: on its probe's
// worker, its handler acts through the association and probe of `route` and
// walks no list; on the loop (route null) it looks them up itself. A memory
// read reply too large for the buffer is left in the record's deferred
// fields.
void process_zolvix_tcp_cmd_on_probe(_sock_info *psock_info, char *buf,
                                     uint32_t *p_answer_size_in_bytes, uint32_t size_of_input_cmd,
                                     const request_route *route);

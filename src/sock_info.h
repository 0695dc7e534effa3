// Socket records: one per listening or connected socket, in connection_list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list.h"
#include "platform.h"
#include "probe_worker.h"
#include "zolvix_tcp_cmd.h"

constexpr unsigned ZOLVIX_SOCK_BUFFER_SIZE = 32768;
// A receive takes at most this many bytes, so a request is always terminated.
constexpr unsigned ZOLVIX_MAX_REQUEST_SIZE = ZOLVIX_SOCK_BUFFER_SIZE - 1;
constexpr unsigned ZOLVIX_CLIENT_NAME_SIZE = 50;
// Bytes from the start of the buffer that read as zero beyond a received
// request: the longest fixed binary request layout (the forwarded probe
// command, 32 bytes).
constexpr size_t ZOLVIX_REQUEST_ZERO_TAIL = 32;
static_assert(ZOLVIX_REQUEST_ZERO_TAIL <= ZOLVIX_SOCK_BUFFER_SIZE);

struct data_buffer {
    char buf[ZOLVIX_SOCK_BUFFER_SIZE];
    uint32_t data_size;        // reply bytes still to be sent
    unsigned int send_offset;  // first reply byte not yet sent
    bool transaction_in_progress;
};

// Where a connection's request stands.
enum request_states : uint8_t {
    REQUEST_IDLE = 0,   // none: the socket is watched for the next one
    REQUEST_GATHERING,  // begun; the rest of its data is awaited
    REQUEST_PARKED,     // whole, waiting until its probe(s) may take it
    REQUEST_ON_PROBE,   // handed to its probe's worker
    REQUEST_SENDING,    // run; its reply goes out as the socket takes it
};

// Owned by the event loop (records are made, linked and freed by it), except
// that while request_state is REQUEST_ON_PROBE the buffer, the reply and
// deferred fields and must_close belong to the probe's worker until the loop
// takes the finished job back.
struct _sock_info {
    list_head list_entry;
    SOCKET sock;
    bool is_socket_listening;
    data_buffer recd_data;
    int total_recd;
    int total_sent;
    bool is_fd_close_recd;
    // Set when the connection cannot stay in step (a reply not delivered
    // whole, a request abandoned half way): the event loop closes it once
    // the current reply, if any, is sent.
    bool must_close;
    unsigned int key;
    char client_name[ZOLVIX_CLIENT_NAME_SIZE];

    uint8_t request_state;
    uint32_t request_size;     // request bytes received
    uint32_t request_needed;   // bytes it needs before it can run
    int64_t gather_deadline;   // io_now_ms clock
    int64_t gather_progress;   // last byte received
    unsigned gather_receives;  // receives of the data so far
    // The client has gone (socket closed); the record stays until its
    // associations are closed and no job of it is in flight.
    bool leaving;
    // The association of the leaving client whose close was handed to its
    // probe's worker last (0: none yet); the loop's own.
    uint32_t closing_key;
    request_route route;
    probe_job job;
    // A memory read reply too large for the buffer, made by a worker and
    // sent by the loop: the line, and the data (malloc'd, owned).
    char deferred_line[ZOLVIX_REPLY_LINE_SIZE];
    uint8_t *deferred_data;
    uint32_t deferred_size;
    // The reply being sent: two pieces (the buffer, or the deferred line and
    // data), what is through, and its bounds (io_now_ms clock).
    const char *out_first;
    size_t out_first_len;
    const char *out_second;
    size_t out_second_len;
    size_t out_total;
    size_t out_done;
    int64_t out_start;
    int64_t out_deadline;
    int64_t out_progress;
};

extern list_head connection_list;
extern uint32_t sock_info_keys;

_sock_info *alloc_sock_info();
void free_sock_info(_sock_info *psock_info);
void delete_sock_info_from_list(_sock_info *del_sock_info);
unsigned int get_nb_tcp_client();
// The connected clients that have not left (listening sockets and records
// kept only until their associations are closed are not counted).
unsigned int get_nb_connected_clients();
// Frees the deferred reply data of every record (the process is ending and
// no probe worker runs any more).
void release_deferred_replies();

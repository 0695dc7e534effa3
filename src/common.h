// Listening sockets, the accept, receive and send paths, and the event loop.
#pragma once

#include <cstdint>

#include "platform.h"
#include "sock_info.h"

struct accept_context_s {
    char address_family;
    char *listen_interface;
    char *port;
};

extern accept_context_s accept_context;

// Wait limit of one event-loop cycle, in seconds.
constexpr int HEART_BEAT_INTERVAL = 30;

// Set by the auto-exit rule; the loop ends the process once no client is left.
extern volatile bool ask_to_kill;

void init_sockinfo(const char *port);
bool create_listening_sockets();
void destroy_listening_sockets();
void print_address_string(const struct sockaddr *sock_addr, socklen_t addr_len);

// The event loop (module accept); returns when connection_list is empty.
void non_blocking_accept_main();

_sock_info *process_accept_event(_sock_info *psock_info);
bool process_read_event(_sock_info *psock_info);
// Both send paths deliver the whole reply within the bounds of io_bounds.h
// or set the record's must_close (with an error line): a cut reply is never
// followed by another. send_data returns 1 when the connection must close.
int send_data(_sock_info *psock_info);
void send_data_v(_sock_info *h, const char *str, const void *buffer, unsigned int size_buffer);
// One receive of at most len bytes of a request being gathered, waiting for
// data at most the idle bound and never past `deadline` (io_now_ms clock).
// Returns the byte count, or 0 (with an error line naming `what`) when the
// client closed, the receive failed or nothing came in time.
long receive_within(_sock_info *c, char *buf, size_t len, int64_t deadline, const char *what);

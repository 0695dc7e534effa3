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

// Single steps of the event loop (module accept) for one client record. None
// of them waits: each does what the socket allows now.
// One receive: the start of a request, or more of the data of one being
// gathered; a request once whole is routed and run (or handed to its
// probe's worker, or parked) and its reply started. False when the record
// is gone (closed and freed).
bool read_event(_sock_info *c);
// Starts sending the reply of the request that has run: the record's
// deferred fields when set, else the reply left in its buffer. False when
// the record is gone.
bool complete_request(_sock_info *c);
// Sends what the socket takes now of the reply in progress; the record is
// left in REQUEST_SENDING while some remains. False when the record is gone
// (the reply was cut, or it was through and the connection ends).
bool continue_reply(_sock_info *c);

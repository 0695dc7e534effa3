// Socket records: one per listening or connected socket, in connection_list.
#pragma once

#include <cstdint>

#include "list.h"
#include "platform.h"

constexpr unsigned ZOLVIX_SOCK_BUFFER_SIZE = 32768;
// A receive takes at most this many bytes, so a request is always terminated.
constexpr unsigned ZOLVIX_MAX_REQUEST_SIZE = ZOLVIX_SOCK_BUFFER_SIZE - 1;
constexpr unsigned ZOLVIX_CLIENT_NAME_SIZE = 50;

struct data_buffer {
    char buf[ZOLVIX_SOCK_BUFFER_SIZE];
    uint32_t data_size;          // reply bytes still to be sent
    unsigned int send_offset;    // first reply byte not yet sent
    bool transaction_in_progress;
};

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
};

extern list_head connection_list;
extern uint32_t sock_info_keys;

_sock_info *alloc_sock_info();
void free_sock_info(_sock_info *psock_info);
void delete_sock_info_from_list(_sock_info *del_sock_info);
unsigned int get_nb_tcp_client();

// Associations between client sockets and probes (cookie ids) and the
// auto-exit rule.
#pragma once

#include <cstdint>

#include "list.h"

struct _sock_info;
struct zolvix_usb;

struct zolvix_assoc {
    list_head list;
    _sock_info *sock_info;          // not owned
    struct zolvix_usb *zolvix_usb;  // not owned; null once the probe has left
    bool valid;
    uint32_t key;  // cookie id
};

constexpr uint32_t ZOLVIX_FIRST_COOKIE_ID = 256;

extern list_head assoc_list;
extern uint32_t assoc_index;
extern volatile bool auto_exit_flag;

uint32_t new_assoc_index();
zolvix_assoc *make_connection(zolvix_usb *usb, _sock_info *psock_info);
zolvix_assoc *add_connection(zolvix_usb *usb, _sock_info *psock_info);
zolvix_assoc *get_connection_by_name(uint32_t key_to_find);
zolvix_assoc *get_connection_by_sock(const _sock_info *psock_info);
// The probe's associations that clients see: those of a client that has
// left are not counted, though their close may still be running.
int get_nb_client_for_usb(uint32_t usb_key);
// Every association of the probe (the last-user rule).
int get_usb_number_client(uint32_t usb_key);
int get_tcp_number_client();
bool evaluate_auto_kiil(int wanted_client);
int close_connection(uint32_t assoc_id);
// Marks every association of a probe that left the registry invalid.
void invalidate_connections_of_usb(const zolvix_usb *usb);

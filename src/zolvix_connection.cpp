// Associations between client sockets and probes: cookie ids, counts,
// last-user close and the auto-exit rule.
#include "zolvix_connection.h"

#include <new>

#include "common.h"
#include "list_zolvix.h"
#include "log.h"
#include "probe_worker.h"
#include "sock_info.h"
#include "zolvix_usb.h"

// Owned by the event loop: a probe worker uses only the association the
// loop found for its request, which the loop keeps while the job is in flight.
list_head assoc_list = LIST_HEAD_INIT(assoc_list);
uint32_t assoc_index = ZOLVIX_FIRST_COOKIE_ID;
volatile bool auto_exit_flag = false;

uint32_t new_assoc_index()
{
    return assoc_index++;
}

zolvix_assoc *make_connection(zolvix_usb *usb, _sock_info *psock_info)
{
    zolvix_assoc *assoc = new (std::nothrow) zolvix_assoc{};
    if (assoc == nullptr)
        return nullptr;
    assoc->zolvix_usb = usb;
    assoc->sock_info = psock_info;
    assoc->valid = true;
    assoc->key = new_assoc_index();
    LOG_DEBUG("add to list assoc of %p, sock_info object %p", static_cast<void *>(usb),
              static_cast<void *>(psock_info));
    list_add_tail(&assoc->list, &assoc_list);
    return assoc;
}

// Every successful open gets an association of its own: the last-user rule
// counts associations per probe, and a failed open releases the one it got.
zolvix_assoc *add_connection(zolvix_usb *usb, _sock_info *psock_info)
{
    LOG_DEBUG("find connection : %p, %p, %p", static_cast<void *>(&assoc_list),
              static_cast<void *>(assoc_list.next), static_cast<void *>(assoc_list.prev));
    LOG_DEBUG("new zolvix_assoc %d", psock_info != nullptr ? static_cast<int>(psock_info->key) : 0);
    zolvix_assoc *assoc = make_connection(usb, psock_info);
    if (assoc != nullptr)
        LOG_DEBUG("new new_connection %d", assoc->key);
    return assoc;
}

zolvix_assoc *get_connection_by_name(uint32_t key_to_find)
{
    list_for_each(pos, &assoc_list) {
        zolvix_assoc *assoc = list_entry(pos, zolvix_assoc, list);
        if (assoc->key == key_to_find) {
            LOG_DEBUG("hit %d", key_to_find);
            return assoc;
        }
    }
    return nullptr;
}

zolvix_assoc *get_connection_by_sock(const _sock_info *psock_info)
{
    if (psock_info == nullptr)
        return nullptr;
    list_for_each(pos, &assoc_list) {
        zolvix_assoc *assoc = list_entry(pos, zolvix_assoc, list);
        if (assoc->sock_info != nullptr && assoc->sock_info->key == psock_info->key)
            return assoc;
    }
    return nullptr;
}

// Associations of the probe; those of clients that have left (closed one
// after the other on the probe's worker) only when `with_leaving`.
static int count_for_usb(uint32_t usb_key, bool with_leaving)
{
    int count = 0;
    list_for_each(pos, &assoc_list) {
        const zolvix_assoc *assoc = list_entry(pos, zolvix_assoc, list);
        if (assoc->zolvix_usb == nullptr || assoc->zolvix_usb->key != usb_key)
            continue;
        if (!with_leaving && assoc->sock_info != nullptr && assoc->sock_info->leaving)
            continue;
        count++;
    }
    return count;
}

int get_nb_client_for_usb(uint32_t usb_key)
{
    return count_for_usb(usb_key, false);
}

int get_usb_number_client(uint32_t usb_key)
{
    return count_for_usb(usb_key, true);
}

int get_tcp_number_client()
{
    return static_cast<int>(list_count(&assoc_list));
}

bool evaluate_auto_kiil(int wanted_client)
{
    const int count = get_tcp_number_client();
    if (auto_exit_flag && count == wanted_client) {
        ask_to_kill = true;
        return true;
    }
    LOG_DEBUG("not ask to exit() because %d", count);
    return ask_to_kill;
}

// Called on the worker of the association's probe (or on the loop): the
// lookups and list changes run on the loop, the close of the probe's USB
// handle where the caller runs.
int close_connection(uint32_t assoc_id)
{
    zolvix_assoc *assoc = nullptr;
    zolvix_usb *usb = nullptr;
    bool last_user = false;
    run_on_loop([&] {
        LOG_DEBUG("close_connection : assoc key %d", assoc_id);
        assoc = get_connection_by_name(assoc_id);
        if (assoc == nullptr)
            return;
        usb = assoc->zolvix_usb;
        if (usb == nullptr)
            return;
        const int connection_count = get_usb_number_client(usb->key);
        LOG_DEBUG("close_connection : usb to find  %d, connection_count %d", usb->key,
                  connection_count);
        if (connection_count == 1) {
            last_user = true;
            LOG_DEBUG("close_connection : assoc found as the last user of zolvix %d at %p",
                      assoc_id, static_cast<void *>(assoc));
            LOG_DEBUG("close_connection : zolvix_usb_close %p", static_cast<void *>(usb->dev));
        }
    });
    if (assoc == nullptr)
        return 0;

    if (last_user && usb->dev != nullptr)
        zolvix_usb_close(usb->dev);
    run_on_loop([&] {
        if (usb == nullptr) {
            // The probe has left the registry: a server with auto-exit still
            // ends once the last association of any kind is gone.
            evaluate_auto_kiil(1);
        } else if (last_user) {
            usb->opened = false;
            LOG_DEBUG("last tcp client : %d", get_tcp_number_client());
            if (usb->dev != nullptr)
                usb->dev->fd = nullptr;
            evaluate_auto_kiil(1);
        }
        list_del(&assoc->list);
        delete assoc;
    });
    return 0;
}

void invalidate_connections_of_usb(const zolvix_usb *usb)
{
    if (usb == nullptr)
        return;
    list_for_each(pos, &assoc_list) {
        zolvix_assoc *assoc = list_entry(pos, zolvix_assoc, list);
        if (assoc->zolvix_usb == usb) {
            assoc->valid = false;
            assoc->zolvix_usb = nullptr;
        }
    }
}

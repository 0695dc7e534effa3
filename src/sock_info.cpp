// Socket records and connection_list.
#include "sock_info.h"

#include <cstdlib>

#include "log.h"

// Owned by the event loop: probe workers never walk it.
list_head connection_list = LIST_HEAD_INIT(connection_list);
uint32_t sock_info_keys = 0;

_sock_info *alloc_sock_info()
{
    // Every byte starts at zero: counters, buffer, flags and the name. The
    // buffer's pages cost memory only once a request is written into them.
    auto *psock_info = static_cast<_sock_info *>(platform_alloc_cleared(sizeof(_sock_info)));
    if (psock_info == nullptr) {
        LOG_DEBUG("alloc_init_sock_info: malloc returned NULL.");
        return nullptr;
    }
    LOG_DEBUG("alloc_init_sock_info : Allocated %p", static_cast<void *>(psock_info));
    psock_info->sock = ZOLVIX_INVALID_SOCKET;
    psock_info->key = ++sock_info_keys;
    return psock_info;
}

void free_sock_info(_sock_info *psock_info)
{
    // Logged just before the release: the pointer is not used once freed.
    LOG_DEBUG("Freed sock_info at %p", static_cast<void *>(psock_info));
    std::free(psock_info->deferred_data);
    platform_free_cleared(psock_info, sizeof(_sock_info));
}

void delete_sock_info_from_list(_sock_info *del_sock_info)
{
    LOG_DEBUG("Delete SockInfo next %p, list previous %p",
              static_cast<void *>(del_sock_info->list_entry.next),
              static_cast<void *>(del_sock_info->list_entry.prev));
    list_del(&del_sock_info->list_entry);
    free_sock_info(del_sock_info);
}

void release_deferred_replies()
{
    list_for_each(pos, &connection_list) {
        _sock_info *record = list_entry(pos, _sock_info, list_entry);
        std::free(record->deferred_data);
        record->deferred_data = nullptr;
    }
}

unsigned int get_nb_tcp_client()
{
    unsigned int count = 0;
    list_for_each(pos, &connection_list)
        count++;
    return count;
}

unsigned int get_nb_connected_clients()
{
    unsigned int count = 0;
    list_for_each(pos, &connection_list) {
        const _sock_info *record = list_entry(pos, _sock_info, list_entry);
        if (!record->is_socket_listening && !record->leaving)
            count++;
    }
    return count;
}

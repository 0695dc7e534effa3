// The event loop: one select() wait per cycle over every socket record,
// then the accept, receive/send and close paths for the ready ones.
#include <cstdlib>

#include "common.h"
#include "log.h"
#include "signal_handler.h"
#include "sock_info.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"

volatile bool ask_to_kill = false;

namespace {

constexpr unsigned SELECT_FAILURE_PAUSE_MS = 3000;

// Ends every association the client holds, then frees its record: no
// association may be left pointing at a freed record.
void close_client(_sock_info *c)
{
    platform_close_socket(c->sock);
    c->sock = ZOLVIX_INVALID_SOCKET;

    zolvix_assoc *assoc = get_connection_by_sock(c);
    if (assoc == nullptr) {
        evaluate_auto_kiil(0);
    } else {
        while (assoc != nullptr) {
            uint32_t closed_key = assoc->key;
            zolvix_close(closed_key);
            assoc = get_connection_by_sock(c);
            if (assoc != nullptr && assoc->key == closed_key) {
                LOG_ERROR("association %u of a closed client could not be closed", closed_key);
                break;
            }
        }
    }

    LOG_DEBUG("List of SockInfo %p", static_cast<void *>(&connection_list));
    delete_sock_info_from_list(c);
}

} // namespace

void non_blocking_accept_main()
{
    LOG_DEBUG("Entering non_blocking_accept_main");
    // An interrupt is taken only inside the waits (this one, and those on one
    // client while a request is served; the handler's installation already
    // holds it back, this keeps the loop sound without it) and carried out at
    // once by handle_pending_interrupt.
    platform_hold_interrupts();

    for (;;) {
        handle_pending_interrupt();
        if (list_empty(&connection_list))
            return;

        fd_set read_fd_set;
        FD_ZERO(&read_fd_set);
        unsigned count = 0;
        list_for_each(pos, &connection_list) {
            platform_fd_set_add(list_entry(pos, _sock_info, list_entry)->sock, &read_fd_set);
            count++;
        }

        if (ask_to_kill && count == 1) {
            LOG_DEBUG("ask_to_kill not asked");
            std::exit(1);
        }

        int ready = platform_wait_read_set(&read_fd_set, HEART_BEAT_INTERVAL);
        if (ready < 0) {
            int error = platform_last_socket_error();
            handle_pending_interrupt();
            LOG_ERROR("select failed. Error = %d", error);
            platform_sleep_ms(SELECT_FAILURE_PAUSE_MS);
            continue;
        }
        if (ready == 0) {
            LOG_DEBUG("No connections/data in the last %ld seconds.",
                      static_cast<long>(HEART_BEAT_INTERVAL));
            continue;
        }

        for (list_head *pos = connection_list.next; pos != &connection_list && ready > 0;
             pos = pos->next) {
            _sock_info *record = list_entry(pos, _sock_info, list_entry);
            if (!platform_fd_is_set(record->sock, &read_fd_set))
                continue;
            ready--;
            if (record->is_socket_listening) {
                LOG_DEBUG("listening state : %d", 1);
                process_accept_event(record);
                continue;
            }
            bool must_close = process_read_event(record);
            if (!must_close && send_data(record) == 1)
                must_close = true;
            // A request abandoned half way or a reply not delivered whole
            // leaves the stream out of step: the connection ends.
            if (record->must_close)
                must_close = true;
            if (must_close) {
                // The walk ends here: the record is gone, and sockets that
                // were ready are reported again by the next wait.
                close_client(record);
                break;
            }
        }
    }
}

// The event loop: one wait per cycle over every socket that may bring
// something, then the accept, receive, dispatch and close paths for the
// ready ones, and the requests the probe workers have finished.
//
// A request travels: received (and its data gathered, cycle after cycle)
// -> routed -> answered here at once (no probe), or handed to its probe's
// worker, or parked until the probes it changes have no job in flight ->
// its reply sent here -> the socket watched again. A connection has at most
// one request in progress and its socket is not read meanwhile.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "io_bounds.h"
#include "log.h"
#include "probe_worker.h"
#include "signal_handler.h"
#include "sock_info.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_tcp_cmd.h"

volatile bool ask_to_kill = false;

namespace {

constexpr unsigned SELECT_FAILURE_PAUSE_MS = 3000;

// Probes that a parked request is waiting to change (null: every probe):
// new requests for them park too, so that the change is not put off
// forever. Rebuilt by every walk of the parked requests; the loop's own.
std::vector<const zolvix_usb *> held_probes;
bool all_probes_held = false;
// Records parked since the last walk of the parked requests (at least their
// number): with none, and nothing held, the cycle does not walk the
// connections for them. The loop's own.
unsigned parked_since_walk = 0;

void park(_sock_info *c)
{
    c->request_state = REQUEST_PARKED;
    parked_since_walk++;
}

bool probe_held(const zolvix_usb *usb)
{
    return all_probes_held ||
           std::find(held_probes.begin(), held_probes.end(), usb) != held_probes.end();
}

// True when no job of the probe is in flight; for null (a refresh), when
// every job in flight stands paused between two exchanges.
bool probe_quiet(const zolvix_usb *usb)
{
    return usb == nullptr ? probe_workers_settled() : probe_worker_in_flight(usb) == 0;
}

void run_leaving_close(probe_job *job)
{
    zolvix_close(static_cast<_sock_info *>(job->context)->closing_key);
}

// Hands the close of the leaving client's association to the worker of its
// probe (the exit of the probe's mode and the close of its handle are USB
// exchanges). False when no worker could take it.
bool submit_leaving_close(_sock_info *c, zolvix_usb *usb)
{
    c->route = {request_kind::registry, usb, nullptr};
    c->job = probe_job{};
    c->job.usb = usb;
    c->job.run = run_leaving_close;
    c->job.context = c;
    c->job.may_interleave = false;
    c->request_state = REQUEST_ON_PROBE;
    if (probe_worker_submit(&c->job)) {
        held_probes.push_back(usb);
        return true;
    }
    c->request_state = REQUEST_IDLE;
    return false;
}

// Ends every association the client holds, then frees its record: no
// association may be left pointing at a freed record. Closing an
// association talks to its probe: it waits, parked, until that probe has no
// job in flight, then runs on the probe's worker, one association after the
// other. False while the record is kept for that.
bool close_client(_sock_info *c)
{
    if (c->sock != ZOLVIX_INVALID_SOCKET) {
        platform_close_socket(c->sock);
        c->sock = ZOLVIX_INVALID_SOCKET;
    }
    c->leaving = true;
    if (c->request_state == REQUEST_ON_PROBE)
        return false;

    zolvix_assoc *assoc = get_connection_by_sock(c);
    if (assoc == nullptr) {
        if (c->closing_key == 0)
            evaluate_auto_kiil(0);
    } else {
        while (assoc != nullptr) {
            if (assoc->key == c->closing_key) {
                LOG_ERROR("association %u of a closed client could not be closed", assoc->key);
                break;
            }
            zolvix_usb *usb = assoc->zolvix_usb;
            // A refresh running or waiting closes and reopens every open
            // handle: the close waits for it as for a job of the probe.
            if (usb != nullptr && (all_probes_held || !probe_quiet(usb))) {
                park(c);
                return false;
            }
            c->closing_key = assoc->key;
            if (usb != nullptr && submit_leaving_close(c, usb))
                return false;
            zolvix_close(c->closing_key);
            assoc = get_connection_by_sock(c);
        }
    }

    LOG_DEBUG("List of SockInfo %p", static_cast<void *>(&connection_list));
    delete_sock_info_from_list(c);
    return true;
}

void run_request_job(probe_job *job)
{
    auto *c = static_cast<_sock_info *>(job->context);
    data_buffer &data = c->recd_data;
    process_zolvix_tcp_cmd_on_probe(c, data.buf, &data.data_size, c->request_size, &c->route);
}

// An open, close or refresh: its handler looks up what it needs on the loop
// (run_on_loop) itself.
void run_change_job(probe_job *job)
{
    auto *c = static_cast<_sock_info *>(job->context);
    data_buffer &data = c->recd_data;
    process_zolvix_tcp_cmd_on_probe(c, data.buf, &data.data_size, c->request_size, nullptr);
}

// The reply is through (or dropped): the connection is ready for the next
// request, or ends. False when the record is gone.
bool finish_reply(_sock_info *c)
{
    data_buffer &data = c->recd_data;
    c->request_state = REQUEST_IDLE;
    data.data_size = 0;
    data.transaction_in_progress = false;
    std::free(c->deferred_data);
    c->deferred_data = nullptr;
    c->deferred_size = 0;
    c->out_first_len = 0;
    c->out_second_len = 0;
    // A request abandoned half way or a reply not delivered whole leaves
    // the stream out of step: the connection ends.
    if (c->must_close || c->leaving) {
        close_client(c);
        return false;
    }
    return true;
}

}  // namespace

// Sends what the socket takes now of the reply. False when the record is
// gone (the reply was cut, or it was through and the connection ends).
bool continue_reply(_sock_info *c)
{
    while (c->out_first_len + c->out_second_len > 0) {
        const long sent = platform_send_gathered(c->sock, c->out_first, c->out_first_len,
                                                 c->out_second, c->out_second_len);
        if (sent > 0) {
            auto n = static_cast<size_t>(sent);
            c->out_done += n;
            c->total_sent =
                static_cast<int>(static_cast<unsigned>(c->total_sent) + static_cast<unsigned>(n));
            const size_t from_first = std::min(n, c->out_first_len);
            c->out_first += from_first;
            c->out_first_len -= from_first;
            c->out_second += n - from_first;
            c->out_second_len -= n - from_first;
            c->out_progress = io_now_ms();
            continue;
        }
        const int error = platform_last_socket_error();
        if (sent < 0 && !platform_recv_may_retry(error)) {
            LOG_ERROR("ERROR: send failed. error = %d", error);
            LOG_ERROR("reply to socket %d cut after %u of %u bytes: connection closed",
                      static_cast<int>(c->sock), static_cast<unsigned>(c->out_done),
                      static_cast<unsigned>(c->out_total));
            c->must_close = true;
            return finish_reply(c);
        }
        // The socket takes no more for now: the loop waits for room.
        c->request_state = REQUEST_SENDING;
        return true;
    }
    return finish_reply(c);
}

// Starts sending the reply of the request that has run. False when the
// record is gone.
bool complete_request(_sock_info *c)
{
    data_buffer &data = c->recd_data;
    c->request_state = REQUEST_IDLE;
    if (c->leaving)
        return finish_reply(c);
    c->out_first_len = 0;
    c->out_second_len = 0;
    if (c->deferred_data != nullptr) {
        c->out_first = c->deferred_line;
        c->out_first_len = strnlen(c->deferred_line, sizeof c->deferred_line);
        c->out_second = reinterpret_cast<const char *>(c->deferred_data);
        c->out_second_len = c->deferred_size;
    } else if (data.transaction_in_progress && data.data_size != 0) {
        // The reply must lie inside the buffer; a size or offset beyond it
        // is never sent.
        if (data.send_offset > ZOLVIX_SOCK_BUFFER_SIZE ||
            data.data_size > ZOLVIX_SOCK_BUFFER_SIZE - data.send_offset) {
            LOG_ERROR("ERROR: reply of %u bytes at offset %u exceeds the buffer, dropped",
                      static_cast<unsigned>(data.data_size), data.send_offset);
        } else {
            c->out_first = data.buf + data.send_offset;
            c->out_first_len = data.data_size;
        }
    }
    c->out_total = c->out_first_len + c->out_second_len;
    c->out_done = 0;
    c->out_start = io_now_ms();
    c->out_progress = c->out_start;
    c->out_deadline = c->out_start + io_deadline_ms(c->out_total);
    return continue_reply(c);
}

namespace {

// Runs a whole request: at once here, on its probe's worker, or later.
// False when the record is gone.
bool dispatch_request(_sock_info *c)
{
    data_buffer &data = c->recd_data;
    c->route = zolvix_route_request(c, data.buf, c->request_size);
    const request_route &route = c->route;
    bool run_here = route.kind == request_kind::loop;
    if (route.kind == request_kind::registry) {
        if (!probe_quiet(route.usb)) {
            // A refresh need not wait for the end of a long transfer: it
            // runs at the transfer's next exchange boundary.
            if (route.usb == nullptr)
                probe_workers_ask_pause();
            park(c);
            return true;
        }
        // Its exchanges run on the probe's worker (a refresh on the bus
        // worker); the probes it changes take no other job meanwhile.
        c->job = probe_job{};
        c->job.usb = route.usb;
        c->job.run = run_change_job;
        c->job.context = c;
        c->job.may_interleave = false;
        c->request_state = REQUEST_ON_PROBE;
        if (probe_worker_submit(&c->job)) {
            if (route.usb == nullptr)
                all_probes_held = true;
            else
                held_probes.push_back(route.usb);
            return true;
        }
        run_here = true;
    } else if (route.kind == request_kind::probe) {
        if (probe_held(route.usb)) {
            park(c);
            return true;
        }
        c->job = probe_job{};
        c->job.usb = route.usb;
        c->job.run = run_request_job;
        c->job.context = c;
        c->job.may_interleave = true;
        c->request_state = REQUEST_ON_PROBE;
        if (probe_worker_submit(&c->job))
            return true;
        run_here = true;
    }
    if (run_here) {
        process_zolvix_tcp_cmd_on_probe(c, data.buf, &data.data_size, c->request_size, nullptr);
        if (route.kind == request_kind::registry && route.usb == nullptr)
            probe_workers_resume();
    }
    return complete_request(c);
}

// The probes that parked changes (registry requests, leaving clients) wait
// for: requests for them park too until the changes have run.
void hold_parked_changes()
{
    held_probes.clear();
    all_probes_held = false;
    list_for_each(pos, &connection_list) {
        const _sock_info *c = list_entry(pos, _sock_info, list_entry);
        if (c->request_state == REQUEST_ON_PROBE && c->route.kind == request_kind::registry) {
            // A change running on a worker: its probes stay held until it
            // is taken back.
            if (c->route.usb == nullptr)
                all_probes_held = true;
            else
                held_probes.push_back(c->route.usb);
            continue;
        }
        if (c->request_state != REQUEST_PARKED)
            continue;
        if (c->leaving) {
            const zolvix_assoc *assoc = get_connection_by_sock(c);
            if (assoc != nullptr && assoc->zolvix_usb != nullptr)
                held_probes.push_back(assoc->zolvix_usb);
        } else if (c->route.kind == request_kind::registry) {
            if (c->route.usb == nullptr)
                all_probes_held = true;
            else
                held_probes.push_back(c->route.usb);
        }
    }
}

// Walks the parked requests in list order: each runs when its probes allow.
// True when one ran or a record was freed.
bool walk_parked()
{
    if (parked_since_walk == 0 && held_probes.empty() && !all_probes_held)
        return false;
    parked_since_walk = 0;
    hold_parked_changes();
    bool changed = false;
    list_for_each_safe(pos, n, &connection_list) {
        _sock_info *c = list_entry(pos, _sock_info, list_entry);
        if (c->request_state != REQUEST_PARKED)
            continue;
        c->request_state = REQUEST_IDLE;
        if (c->leaving) {
            if (close_client(c))
                changed = true;
            continue;
        }
        if (!dispatch_request(c) || c->request_state != REQUEST_PARKED)
            changed = true;
    }
    return changed;
}

// Takes back the jobs the workers have finished and sends their replies.
bool take_finished_jobs()
{
    list_head done;
    INIT_LIST_HEAD(&done);
    probe_worker_take_finished(&done);
    bool any = !list_empty(&done);
    list_for_each_safe(pos, n, &done) {
        probe_job *job = list_entry(pos, probe_job, entry);
        list_del(pos);
        // A refresh is done (the bus worker's only job): the jobs paused
        // for it go on.
        if (job->usb == nullptr)
            probe_workers_resume();
        complete_request(static_cast<_sock_info *>(job->context));
    }
    if (any)
        zolvix_release_gone_entries();
    return any;
}

}  // namespace

// One receive for a connection: the start of a request, or more of the data
// of one being gathered. False when the record is gone.
bool read_event(_sock_info *c)
{
    data_buffer &data = c->recd_data;
    if (c->request_state == REQUEST_IDLE) {
        // Whatever part of the previous reply was not sent is dropped here.
        data.data_size = 0;
        data.send_offset = 0;
        data.transaction_in_progress = false;
        long received = platform_recv(c->sock, data.buf, ZOLVIX_MAX_REQUEST_SIZE);
        if (received < 0) {
            int error = platform_last_socket_error();
            if (platform_error_is_would_block(error)) {
                LOG_ERROR("recv got WSAEWOULDBLOCK. Will retry recv later ...");
                return true;
            }
            LOG_ERROR("ERROR: recv failed. error = %d", error);
            close_client(c);
            return false;
        }
        if (received == 0) {
            LOG_ERROR("recv returned 0. Remote side has closed gracefully. Good.");
            close_client(c);
            return false;
        }
        c->total_recd = static_cast<int>(static_cast<unsigned>(c->total_recd) +
                                         static_cast<unsigned>(received));
        const auto length = static_cast<size_t>(received);
        // The request is terminated, and the bytes after it that a request
        // layout can name read as zero.
        std::memset(data.buf + length, 0, std::max(length + 1, ZOLVIX_REQUEST_ZERO_TAIL) - length);
        c->request_size = static_cast<uint32_t>(received);
        c->request_needed = zolvix_request_length(data.buf, c->request_size);
        if (c->request_needed > c->request_size) {
            c->request_state = REQUEST_GATHERING;
            c->gather_progress = io_now_ms();
            c->gather_deadline = c->gather_progress + io_deadline_ms(c->request_needed);
            c->gather_receives = 1;
            zolvix_request_waiting(data.buf, c->request_size, c->request_needed, 1);
            return true;
        }
    } else {
        const long n =
            platform_recv(c->sock, data.buf + c->request_size, c->request_needed - c->request_size);
        const char *what = zolvix_request_gather_name(data.buf);
        if (n == 0) {
            LOG_ERROR("%s : socket %d closed by the client, request dropped", what,
                      static_cast<int>(c->sock));
            zolvix_request_dropped(c, data.buf);
            close_client(c);
            return false;
        }
        if (n < 0) {
            const int error = platform_last_socket_error();
            if (platform_recv_may_retry(error))
                return true;
            LOG_ERROR("%s error on socket %d", what, error);
            zolvix_request_dropped(c, data.buf);
            close_client(c);
            return false;
        }
        c->total_recd =
            static_cast<int>(static_cast<unsigned>(c->total_recd) + static_cast<unsigned>(n));
        c->request_size += static_cast<uint32_t>(n);
        c->gather_progress = io_now_ms();
        if (c->request_size < c->request_needed) {
            zolvix_request_waiting(data.buf, c->request_size, c->request_needed,
                                   ++c->gather_receives);
            return true;
        }
        data.buf[c->request_size] = '\0';
        c->request_state = REQUEST_IDLE;
    }
    data.transaction_in_progress = true;
    return dispatch_request(c);
}

namespace {

// Ends the gathering of requests whose data did not come in time, and the
// replies not delivered in time, and fills the sets of the cycle's wait: for
// reading, the listening sockets and the connections that may bring a
// request or its data; for room, the connections whose reply is on its way.
// One walk of the connections. Returns the wait, in ms, until the next such
// bound (at most `longest`); `*changed` when a connection was closed.
int watch_and_bound(int longest, bool *changed, fd_set *read_set, fd_set *write_set,
                    unsigned *count)
{
    const int64_t now = io_now_ms();
    int64_t next = longest;
    list_for_each_safe(pos, n, &connection_list) {
        _sock_info *c = list_entry(pos, _sock_info, list_entry);
        ++*count;
        if (c->request_state == REQUEST_IDLE) {
            platform_fd_set_add(c->sock, read_set);
            continue;
        }
        if (c->request_state == REQUEST_SENDING) {
            const int64_t bound = std::min(c->out_deadline, c->out_progress + io_idle_ms());
            if (now >= bound) {
                LOG_ERROR("reply to socket %d not delivered within %d ms (%u of %u bytes, "
                          "%d ms without progress): connection closed",
                          static_cast<int>(c->sock), static_cast<int>(now - c->out_start),
                          static_cast<unsigned>(c->out_done), static_cast<unsigned>(c->out_total),
                          static_cast<int>(now - c->out_progress));
                c->must_close = true;
                finish_reply(c);
                *changed = true;
                continue;
            }
            platform_fd_set_add(c->sock, write_set);
            next = std::min(next, bound - now);
            continue;
        }
        if (c->request_state != REQUEST_GATHERING)
            continue;
        const int64_t bound = std::min(c->gather_deadline, c->gather_progress + io_idle_ms());
        if (now >= bound) {
            LOG_ERROR("%s : no data on socket %d for %d ms, request dropped",
                      zolvix_request_gather_name(c->recd_data.buf), static_cast<int>(c->sock),
                      static_cast<int>(now - c->gather_progress));
            zolvix_request_dropped(c, c->recd_data.buf);
            close_client(c);
            *changed = true;
            continue;
        }
        platform_fd_set_add(c->sock, read_set);
        next = std::min(next, bound - now);
    }
    return static_cast<int>(next);
}

}  // namespace

void non_blocking_accept_main()
{
    LOG_DEBUG("Entering non_blocking_accept_main");
    // An interrupt is taken only inside the wait (the handler's installation
    // already holds it back, this keeps the loop sound without it) and
    // carried out at once by handle_pending_interrupt.
    platform_hold_interrupts();

    for (;;) {
        handle_pending_interrupt();
        probe_worker_run_loop_calls();
        take_finished_jobs();
        // A change that ran lets the requests held behind it go: walked
        // again until nothing moves (each pass moves a parked record on).
        while (walk_parked()) {
        }
        if (list_empty(&connection_list))
            return;

        bool changed = false;
        fd_set read_fd_set;
        fd_set write_fd_set;
        FD_ZERO(&read_fd_set);
        FD_ZERO(&write_fd_set);
        unsigned count = 0;
        const int timeout_ms = watch_and_bound(HEART_BEAT_INTERVAL * 1000, &changed, &read_fd_set,
                                               &write_fd_set, &count);
        if (changed)
            continue;

        if (ask_to_kill && count == 1) {
            LOG_DEBUG("ask_to_kill not asked");
            end_process(1);
        }

        int ready = platform_wait_read_set(&read_fd_set, timeout_ms, &write_fd_set);
        if (ready < 0) {
            int error = platform_last_socket_error();
            handle_pending_interrupt();
            LOG_ERROR("select failed. Error = %d", error);
            platform_sleep_ms(SELECT_FAILURE_PAUSE_MS);
            continue;
        }
        if (ready == 0) {
            if (probe_worker_total_in_flight() == 0)
                LOG_DEBUG("No connections/data in the last %ld seconds.",
                          static_cast<long>(HEART_BEAT_INTERVAL));
            continue;
        }

        for (list_head *pos = connection_list.next; pos != &connection_list && ready > 0;
             pos = pos->next) {
            _sock_info *record = list_entry(pos, _sock_info, list_entry);
            if (platform_fd_is_set(record->sock, &write_fd_set)) {
                ready--;
                if (!continue_reply(record))
                    break;
                continue;
            }
            if (!platform_fd_is_set(record->sock, &read_fd_set))
                continue;
            ready--;
            if (record->is_socket_listening) {
                LOG_DEBUG("listening state : %d", 1);
                process_accept_event(record);
                continue;
            }
            if (!read_event(record)) {
                // The walk ends here: the record is gone, and sockets that
                // were ready are reported again by the next wait.
                break;
            }
        }
    }
}

#include "bridge.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cortex_m.h"
#include "gdb_packets.h"
#include "net/net.h"
#include "net/net_escape.h"
#include "platform.h"
#include "poll_schedule.h"
#include "rsp_framing.h"

namespace gdbserver {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
    stop_requested = 1;
}

// A packet as a log line: printable, and not too long.
std::string printable(std::string_view bytes)
{
    return net::printable(bytes, 160);
}

SOCKET open_listener(const BridgeOptions &options)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == ZOLVIX_INVALID_SOCKET)
        return s;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    local.sin_addr.s_addr = htonl(options.all_addresses ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        listen(s, 4) != 0) {
        platform_close_socket(s);
        return ZOLVIX_INVALID_SOCKET;
    }
    return s;
}

// gdb must take each reply within this long, or the connection is given up.
constexpr int kGdbSendTimeoutMs = 10000;

bool send_all(SOCKET s, std::string_view bytes)
{
    return net::send_all(s, bytes.data(), bytes.size(), kGdbSendTimeoutMs) == 0;
}

// gdb may still be sending when the bridge ends its connection (the server
// went away between two packets); closing with unread bytes would reset the
// connection and gdb would report an error instead of the end of the
// connection. So the bridge ends its sending side first and reads what is left
// until gdb closes too, for at most kGdbLingerMs.
constexpr int kGdbLingerMs = 1000;

void close_gracefully(SOCKET s)
{
    if (platform_shutdown_send(s) == 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kGdbLingerMs);
        char scratch[512];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || platform_wait_socket(s, false, static_cast<int>(left)) <= 0)
                break;
            if (platform_recv(s, scratch, sizeof scratch) <= 0)
                break;
        }
    }
    platform_close_socket(s);
}

// A second gdb while one is served is refused. gdb sends its first packets
// at once; closing with them unread would reset the connection, so a refused
// connection ends as close_gracefully ends one: the bridge's sending side
// first, then what gdb still sends is read and dropped until gdb closes or
// kGdbLingerMs pass. The bridge's loops watch these connections beside their
// own work; a few at a time are kept, further ones are closed at once.
class Refusals {
 public:
    ~Refusals()
    {
        for (const Lingering &l : lingering_)
            platform_close_socket(l.socket);
    }

    void refuse(SOCKET listener)
    {
        SOCKET extra = accept(listener, nullptr, nullptr);
        if (extra == ZOLVIX_INVALID_SOCKET)
            return;
        log_line(LogLevel::warning,
                 "a gdb is already connected to this bridge: connection refused");
        if (lingering_.size() >= kMaxLingering || platform_shutdown_send(extra) != 0 ||
            platform_set_nonblocking(extra) != 0) {
            platform_close_socket(extra);
            return;
        }
        lingering_.push_back(
            {extra, std::chrono::steady_clock::now() + std::chrono::milliseconds(kGdbLingerMs)});
    }

    void add_to(fd_set &set) const
    {
        for (const Lingering &l : lingering_)
            platform_fd_set_add(l.socket, &set);
    }

    // Reads what arrived on the refused connections, and closes those that
    // gdb closed or whose time is up.
    void serve(fd_set &set)
    {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < lingering_.size();) {
            bool done = now >= lingering_[i].deadline;
            if (!done && platform_fd_is_set(lingering_[i].socket, &set)) {
                char scratch[512];
                const long n = platform_recv(lingering_[i].socket, scratch, sizeof scratch);
                done = n == 0 ||
                       (n < 0 && !platform_error_is_would_block(platform_last_socket_error()) &&
                        !platform_recv_may_retry(platform_last_socket_error()));
            }
            if (done) {
                platform_close_socket(lingering_[i].socket);
                lingering_.erase(lingering_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }

 private:
    static constexpr size_t kMaxLingering = 8;
    struct Lingering {
        SOCKET socket;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Lingering> lingering_;
};

class GdbConnection {
 public:
    GdbConnection(SOCKET gdb, SOCKET listener, Refusals &refusals, const BridgeOptions &options)
        : gdb_(gdb), listener_(listener), refusals_(refusals), options_(options)
    {}

    void serve()
    {
        Refusal why;
        if (!link_.open(options_.link, why)) {
            log_line(LogLevel::error, "cannot use the probe: %s", why.message.c_str());
            return;
        }
        log_line(LogLevel::info, "probe %x opened (cookie id %u) over %s", link_.probe_id(),
                 link_.cookie(), options_.link.jtag ? "JTAG" : "SWD");
        CortexMTarget target(
            link_, clock_,
            [](const std::string &text) { log_line(LogLevel::info, "%s", text.c_str()); },
            options_.mode_check_interval_ms);
        std::function<Result()> release;
        if (options_.link.connect_under_reset)
            release = [this] { return link_.release_reset(); };
        Result r = target.attach(release);
        if (!r.ok) {
            log_line(LogLevel::error, "cannot halt the core: %s", r.message.c_str());
            return;
        }
        GdbConversation conversation(
            target, [](const std::string &text) { log_line(LogLevel::error, "%s", text.c_str()); });
        offer_flash(target, conversation);
        run(conversation);
        if (conversation.link_lost()) {
            log_line(LogLevel::error, "the server went away: ending the gdb connection");
        } else if (conversation.target_lost()) {
            log_line(LogLevel::error, "the target does not answer: ending the gdb connection");
        } else if (!conversation.ended()) {
            // gdb went away without detaching, or the bridge is being stopped: do
            // what a detach does, so that the core is not left stopped for the
            // others.
            const char *why = stop_requested ? "bridge interrupted" : "gdb left without detaching";
            const Result d = target.detach();
            if (d.ok) {
                log_line(LogLevel::info, "%s: breakpoints removed, core running", why);
            } else {
                log_line(LogLevel::error, "%s, and the detach failed: %s", why, d.message.c_str());
            }
        }
    }

    // Gives the probe back as it was found, and closes the server connection.
    ~GdbConnection() { link_.close(); }

 private:
    // When a flash family knows the chip, gdb gets its memory map and may
    // program its flash (load); otherwise memory stays as gdb sees it without
    // a map.
    void offer_flash(Target &target, GdbConversation &conversation)
    {
        flash::Chip chip;
        bool found = false;
        const Result r = flash::identify(target, chip, found);
        if (!r.ok) {
            log_line(LogLevel::warning,
                     "cannot identify the chip, no flash programming for gdb: %s",
                     r.message.c_str());
        } else if (!found) {
            log_line(LogLevel::info, "no flash algorithm knows this chip: gdb gets no memory map");
        } else {
            log_line(LogLevel::info, "%s: gdb gets its memory map and may load into its flash",
                     chip.name.c_str());
            conversation.set_flash(chip, clock_);
        }
    }

    // Serves packets until the conversation ends, gdb goes away or the bridge is
    // interrupted.
    void run(GdbConversation &conversation)
    {
        PollSchedule polls;
        std::vector<char> buffer(8192);
        while (!stop_requested) {
            fd_set set;
            FD_ZERO(&set);
            platform_fd_set_add(gdb_, &set);
            platform_fd_set_add(listener_, &set);
            refusals_.add_to(set);
            const unsigned wait_ms = conversation.running() ? polls.wait_ms(clock_.now_ms()) : 200;
            timeval timeout{static_cast<long>(wait_ms / 1000),
                            static_cast<long>(wait_ms % 1000) * 1000};
            const int ready = select(FD_SETSIZE, &set, nullptr, nullptr, &timeout);
            if (ready >= 0)
                refusals_.serve(set);
            if (ready > 0 && platform_fd_is_set(listener_, &set))
                refusals_.refuse(listener_);
            if (ready > 0 && platform_fd_is_set(gdb_, &set)) {
                const long n = platform_recv(gdb_, buffer.data(), buffer.size());
                if (n <= 0) {
                    log_line(LogLevel::info, "gdb closed the connection");
                    return;
                }
                std::vector<rsp::Event> events;
                std::string to_send;
                framer_.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), events,
                             to_send);
                if (!to_send.empty() && !send_all(gdb_, to_send))
                    return;
                for (const rsp::Event &ev : events) {
                    GdbConversation::Output out;
                    const bool was_running = conversation.running();
                    const bool interrupt = ev.kind == rsp::Event::Kind::interrupt;
                    if (interrupt) {
                        if (log_enabled(LogLevel::debug))
                            log_line(LogLevel::debug, "gdb -> interrupt");
                        conversation.on_interrupt(out);
                    } else {
                        if (log_enabled(LogLevel::debug)) {
                            log_line(LogLevel::debug, "gdb -> %s", printable(ev.payload).c_str());
                        }
                        conversation.on_packet(ev.payload, out);
                    }
                    // Set going, or asked to halt: the stop may already be there.
                    if (conversation.running() && (!was_running || interrupt))
                        polls.start(clock_.now_ms());
                    if (!deliver(out))
                        return;
                    if (out.close)
                        return;
                }
            }
            if (conversation.running() && polls.due(clock_.now_ms())) {
                GdbConversation::Output out;
                conversation.poll(out);
                // Set going again after a semihosting call: the next call or stop
                // may come at once.
                if (out.resumed) {
                    polls.start(clock_.now_ms());
                } else if (conversation.running()) {
                    polls.polled(clock_.now_ms());
                }
                if (!deliver(out))
                    return;
                if (out.close)
                    return;
            }
            if (conversation.ended())
                return;
        }
    }

    bool deliver(const GdbConversation::Output &out)
    {
        std::string bytes;
        for (const std::string &reply : out.replies) {
            if (log_enabled(LogLevel::debug))
                log_line(LogLevel::debug, "gdb <- %s", printable(reply).c_str());
            bytes += framer_.frame(reply);
        }
        if (out.start_no_ack)
            framer_.set_no_ack(true);
        return bytes.empty() || send_all(gdb_, bytes);
    }

    SOCKET gdb_;
    SOCKET listener_;
    Refusals &refusals_;
    const BridgeOptions &options_;
    ClientLink link_;
    SteadyClock clock_;
    rsp::Framer framer_{kPacketSize + 64};
};

}  // namespace

int run_bridge(const BridgeOptions &given)
{
    set_log_threshold(given.log_level);
    platform_socket_startup();
    // The probe is chosen before anything listens: a --probe that names none,
    // or several probes and no --probe, end the bridge now, as they end a
    // zolvix command, rather than when gdb connects. Every gdb connection then
    // opens that probe.
    BridgeOptions options = given;
    Refusal why;
    const auto probe = choose_probe(options.link.server, options.link.timeout_ms,
                                    options.link.client_name, options.link.probe, why);
    if (!probe) {
        std::fprintf(stderr, "zolvix-gdbserver: %s\n", why.message.c_str());
        platform_socket_cleanup();
        return exit_status_of(why.error);
    }
    options.link.probe = probe_id_text(*probe);
    log_line(LogLevel::info, "probe %s", describe_probe(*probe).c_str());
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    const SOCKET listener = open_listener(options);
    if (listener == ZOLVIX_INVALID_SOCKET) {
        log_line(LogLevel::error, "cannot listen on port %u: %s", options.port,
                 std::strerror(platform_last_socket_error()));
        return 1;
    }
    if (options.all_addresses) {
        log_line(LogLevel::warning,
                 "listening on every network address: anyone who can reach port %u can read, "
                 "write and run the target",
                 options.port);
    }
    log_line(LogLevel::info, "listening for gdb on %s:%u; server %s",
             options.all_addresses ? "0.0.0.0" : "127.0.0.1", options.port,
             zolvix::to_string(options.link.server).c_str());
    Refusals refusals;
    while (!stop_requested) {
        fd_set set;
        FD_ZERO(&set);
        platform_fd_set_add(listener, &set);
        refusals.add_to(set);
        timeval timeout{0, 200000};
        const int ready = select(FD_SETSIZE, &set, nullptr, nullptr, &timeout);
        if (ready >= 0)
            refusals.serve(set);
        if (ready <= 0 || !platform_fd_is_set(listener, &set))
            continue;
        SOCKET gdb = accept(listener, nullptr, nullptr);
        if (gdb == ZOLVIX_INVALID_SOCKET)
            continue;
        const int one = 1;
        setsockopt(gdb, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
        log_line(LogLevel::info, "gdb connected");
        {
            GdbConnection connection(gdb, listener, refusals, options);
            connection.serve();
        }
        close_gracefully(gdb);
        log_line(LogLevel::info, "gdb connection over; waiting for the next gdb");
    }
    platform_close_socket(listener);
    platform_socket_cleanup();
    log_line(LogLevel::info, "interrupted: bridge stops");
    return 0;
}

}  // namespace gdbserver

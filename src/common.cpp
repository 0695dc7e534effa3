// Listening sockets and the accept, receive and send paths of the event loop.
#include "common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "io_bounds.h"
#include "log.h"
#include "options.h"
#include "signal_handler.h"
#include "zolvix_tcp_cmd.h"

// Opens IPv4 TCP listening sockets, accepts clients on them and keeps a record for each such
// socket in connection_list. init_sockinfo stores the port text that create_listening_sockets
// later parses, so it has to run first. Listeners and accepted clients share one record type and
// one list, told apart by is_socket_listening. A socket that fails before its record is linked is
// closed on the spot; after that the list is what keeps track of it, and destroy_listening_sockets
// closes whatever the list still holds.
accept_context_s accept_context = {0, nullptr, nullptr};

namespace {

constexpr int ZOLVIX_SOCKET_BUFFER_BYTES = 49152;
constexpr unsigned ACCEPT_ADDRESS_SIZE = 128;
// Pause after an accept that failed for want of descriptors or memory: the
// connection stays queued and the listening socket stays readable.
constexpr unsigned ACCEPT_SHORTAGE_PAUSE_MS = 100;

// The port must be a plain decimal number from 1 to 65535. Anything else
// (a service name, a signed or out-of-range value) is refused rather than
// bound as some other port.
bool parse_port(const char *text, uint16_t *port)
{
    if (text == nullptr || *text == '\0')
        return false;
    unsigned long value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // it peaks at 655359 and cannot overflow however long the text is. For "70000" it reaches
        // 7000, then 70000, and is refused at the fifth digit.
        if (value > 65535)
            return false;
    }
    // Zero passes the digit and range tests, but binding port 0 would let the system pick an
    // arbitrary port.
    if (value == 0)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// A failure is only logged, and the caller carries on with the socket's existing setting for that
// option. The cast to const char * suits Winsock's setsockopt and also converts to the const void
// * of POSIX.
void set_option(SOCKET s, int level, int name, int value, const char *label)
{
    if (setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) != 0)
        LOG_ERROR("Error setting socket opts: %s, %s\n",
                  std::strerror(platform_last_socket_error()), label);
}

}  // namespace

void init_sockinfo(const char *port)
{
    const char *text = port != nullptr ? port : "";
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr)
        return;
    // The new copy is complete before the old one is freed, so a failed allocation leaves the
    // previous port in place, and passing accept_context.port itself also works. The field must
    // hold null or malloc memory, since it goes to free.
    std::memcpy(copy, text, size);
    std::free(accept_context.port);
    accept_context.port = copy;
}

void print_address_string(const struct sockaddr *sock_addr, socklen_t addr_len)
{
    char text[ZOLVIX_ADDRESS_TEXT_SIZE] = {0};
    const int code = platform_address_text(sock_addr, addr_len, text);
#ifdef _WIN32
    if (code != 0) {
        LOG_ERROR("ERROR: WSAAddressToString failed %d", code);
        return;
    }
    LOG_INFO("%s", text);
#else
    if (code != 0) {
        LOG_INFO("failed to convert address to string (code=%d)", code);
        return;
    }
    LOG_INFO("Remote address: %s", text);
#endif
}

bool create_listening_sockets()
{
    LOG_DEBUG("Entering create_listening_sockets()");
    LOG_DEBUG("Creating the list of sockets to listen for ...");
    const char *port_text = accept_context.port != nullptr ? accept_context.port : "";
    LOG_DEBUG("interface, tcp port : %s , %s",
              accept_context.listen_interface != nullptr ? accept_context.listen_interface
                                                         : "(null)",
              port_text);
    LOG_INFO("port par default : %s", port_text);

    uint16_t port = 0;
    // This runs before getaddrinfo, which would also accept service names. The parsed number is
    // what gets bound below.
    if (!parse_port(port_text, &port)) {
        LOG_ERROR("invalid tcp port '%s': expected a decimal number from 1 to 65535", port_text);
        return false;
    }

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(nullptr, port_text, &hints, &res);
    if (rc != 0) {
        LOG_ERROR("getaddrinfo failed. Error = %d", rc);
        return false;
    }
    if (res == nullptr) {
        LOG_ERROR("getaddrinfo returned res = NULL");
        return false;
    }
    LOG_DEBUG("getaddrinfo successful. Enumerating the returned addresses ...");

    bool added = false;
    int number = 1;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next, number++) {
        LOG_DEBUG("Processing Address %p returned by getaddrinfo(%d) : %s ",
                  static_cast<void *>(ai), number,
                  ai->ai_canonname != nullptr ? ai->ai_canonname : "(null)");
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == ZOLVIX_INVALID_SOCKET) {
            LOG_ERROR("socket failed. Error = %d", platform_last_socket_error());
            LOG_ERROR("Ignoring this address and continuing with the next.");
            continue;
        }
        LOG_DEBUG("Created socket with handle = %d", static_cast<int>(s));

        // The bind address is built here from the parsed port and network_flag; the getaddrinfo
        // result only supplies the family, type and protocol for socket().
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        // A non-zero network_flag listens on all IPv4 interfaces; zero limits clients to those on
        // the same machine.
        local.sin_addr.s_addr = htonl(network_flag != 0 ? INADDR_ANY : INADDR_LOOPBACK);
        print_address_string(reinterpret_cast<const sockaddr *>(&local), sizeof local);

        set_option(s, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
        set_option(s, SOL_SOCKET, SO_RCVBUF, ZOLVIX_SOCKET_BUFFER_BYTES, "SO_RCVBUF");
        set_option(s, SOL_SOCKET, SO_SNDBUF, ZOLVIX_SOCKET_BUFFER_BYTES, "SO_SNDBUF");
        // Address reuse affects the bind check, so it has to be set before bind.
        if (platform_set_listen_address_reuse(s) != 0)
            LOG_ERROR("Error setting socket opts: %s, %s\n",
                      std::strerror(platform_last_socket_error()), "address reuse");

        // Despite the word "exit" in the log text, a failed bind only drops this address and the
        // loop moves on to the next.
        if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            LOG_ERROR("bind failed. Error = %d, exit", platform_last_socket_error());
            platform_close_socket(s);
            continue;
        }
        LOG_DEBUG("Socket bound successfully");

        if (listen(s, ZOLVIX_LISTEN_BACKLOG) != 0) {
            std::printf("listen failed. Error = %d", platform_last_socket_error());
            std::fflush(stdout);
            platform_close_socket(s);
            continue;
        }

        LOG_DEBUG("Non Blocking Setting");
        // With a non-blocking listener, accept returns an error instead of stalling the event loop
        // if a pending connection vanishes after the socket was reported readable.
        if (platform_set_nonblocking(s) != 0)
            LOG_ERROR("Can't put socket into non-blocking mode. Error = %d",
                      platform_last_socket_error());

        _sock_info *record = alloc_sock_info();
        if (record == nullptr) {
            LOG_ERROR("alloc_sock_info failed.");
            // No record refers to the socket yet, so it must be closed here or its handle would
            // leak.
            platform_close_socket(s);
            continue;
        }
        record->sock = s;
        record->is_socket_listening = true;
        list_add_tail(&record->list_entry, &connection_list);
        LOG_DEBUG("Added socket to list of listening sockets");
        added = true;
    }

    // Failures inside the loop use continue rather than return, so the address list is released on
    // each path that obtained it.
    freeaddrinfo(res);
    LOG_DEBUG("Freed the memory allocated for res by getaddrinfo");
    LOG_DEBUG("Exiting create_listening_sockets()");
    // True means at least one listener was added, even if other addresses failed.
    return added;
}

// Closes accepted client sockets as well as listeners, because it does not check
// is_socket_listening. Records stay linked and allocated.
void destroy_listening_sockets()
{
    LOG_DEBUG("Entering destroy_listening_sockets()");
    list_for_each(pos, &connection_list) {
        _sock_info *record = list_entry(pos, _sock_info, list_entry);
        if (record->sock == ZOLVIX_INVALID_SOCKET)
            continue;
        LOG_DEBUG("prepare to close socket with handle %d", static_cast<int>(record->sock));
        platform_close_socket(record->sock);
        LOG_DEBUG("Closed socket with handle %d", static_cast<int>(record->sock));
        // Marking the record makes a repeated call skip it, so a handle number the system has
        // since reused is not closed by mistake.
        record->sock = ZOLVIX_INVALID_SOCKET;
    }
    LOG_DEBUG("Exiting destroy_listening_sockets()");
}

// Takes the record of a listener and returns the new client's record, already linked. Null means
// no client was added and no accepted socket is left open; the listener itself is untouched.
_sock_info *process_accept_event(_sock_info *psock_info)
{
    LOG_DEBUG("Entering process_accept_event() on socket %d, sock_info %p",
              static_cast<int>(psock_info->sock), static_cast<void *>(psock_info));

    alignas(sockaddr_storage) char address[ACCEPT_ADDRESS_SIZE] = {0};
    socklen_t address_len = sizeof address;
    SOCKET s = accept(psock_info->sock, reinterpret_cast<sockaddr *>(address), &address_len);
    if (s == ZOLVIX_INVALID_SOCKET) {
        // The error code is saved before logging, since later calls could overwrite it.
        int error = platform_last_socket_error();
        LOG_ERROR("ERROR: accept failed. Error = %d", error);
        if (platform_error_is_resource_shortage(error))
            platform_sleep_ms(ACCEPT_SHORTAGE_PAUSE_MS);
        return nullptr;
    }
    // accept can report the full address length even when it truncated the data, so a reported 140
    // is cut to 128 to keep the printing within the buffer.
    if (address_len > static_cast<socklen_t>(sizeof address))
        address_len = sizeof address;
    print_address_string(reinterpret_cast<const sockaddr *>(address), address_len);

    // The event loop can only watch descriptors that fit its select() set.
    if (!platform_socket_fits_fd_set(s) || !platform_fd_set_has_room(get_nb_tcp_client())) {
        LOG_ERROR("accepted socket %d does not fit the descriptor set: connection closed",
                  static_cast<int>(s));
        // The capacity check precedes the allocation, so only the socket has to be undone.
        platform_close_socket(s);
        return nullptr;
    }

    _sock_info *record = alloc_sock_info();
    if (record == nullptr) {
        LOG_ERROR("alloc_sock_info failed.");
        platform_close_socket(s);
        return nullptr;
    }
    record->sock = s;
    record->is_socket_listening = false;
    // The fields are set before linking, so a walk of the list meets a complete record. The caller
    // receives this same linked record, not a copy.
    list_add_tail(&record->list_entry, &connection_list);
    LOG_DEBUG("Added accepted socket %d to list of sockets ", static_cast<int>(s));
    return record;
}

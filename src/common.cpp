// Listening sockets and the accept, receive and send paths of the event loop.
#include "common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "options.h"
#include "zolvix_tcp_cmd.h"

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
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

void set_option(SOCKET s, int level, int name, int value, const char *label)
{
    if (setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) != 0)
        LOG_ERROR("Error setting socket opts: %s, %s\n", std::strerror(platform_last_socket_error()),
                  label);
}

} // namespace

void init_sockinfo(const char *port)
{
    const char *text = port != nullptr ? port : "";
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr)
        return;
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

        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(network_flag != 0 ? INADDR_ANY : INADDR_LOOPBACK);
        print_address_string(reinterpret_cast<const sockaddr *>(&local), sizeof local);

        set_option(s, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
        set_option(s, SOL_SOCKET, SO_RCVBUF, ZOLVIX_SOCKET_BUFFER_BYTES, "SO_RCVBUF");
        set_option(s, SOL_SOCKET, SO_SNDBUF, ZOLVIX_SOCKET_BUFFER_BYTES, "SO_SNDBUF");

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
        if (platform_set_nonblocking(s) != 0)
            LOG_ERROR("Can't put socket into non-blocking mode. Error = %d",
                      platform_last_socket_error());

        _sock_info *record = alloc_sock_info();
        if (record == nullptr) {
            LOG_ERROR("alloc_sock_info failed.");
            platform_close_socket(s);
            continue;
        }
        record->sock = s;
        record->is_socket_listening = true;
        list_add_tail(&record->list_entry, &connection_list);
        LOG_DEBUG("Added socket to list of listening sockets");
        added = true;
    }

    freeaddrinfo(res);
    LOG_DEBUG("Freed the memory allocated for res by getaddrinfo");
    LOG_DEBUG("Exiting create_listening_sockets()");
    return added;
}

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
        record->sock = ZOLVIX_INVALID_SOCKET;
    }
    LOG_DEBUG("Exiting destroy_listening_sockets()");
}

_sock_info *process_accept_event(_sock_info *psock_info)
{
    LOG_DEBUG("Entering process_accept_event() on socket %d, sock_info %p",
              static_cast<int>(psock_info->sock), static_cast<void *>(psock_info));

    alignas(sockaddr_storage) char address[ACCEPT_ADDRESS_SIZE] = {0};
    socklen_t address_len = sizeof address;
    SOCKET s = accept(psock_info->sock, reinterpret_cast<sockaddr *>(address), &address_len);
    if (s == ZOLVIX_INVALID_SOCKET) {
        int error = platform_last_socket_error();
        LOG_ERROR("ERROR: accept failed. Error = %d", error);
        if (platform_error_is_resource_shortage(error))
            platform_sleep_ms(ACCEPT_SHORTAGE_PAUSE_MS);
        return nullptr;
    }
    if (address_len > static_cast<socklen_t>(sizeof address))
        address_len = sizeof address;
    print_address_string(reinterpret_cast<const sockaddr *>(address), address_len);

    // The event loop can only watch descriptors that fit its select() set.
    if (!platform_socket_fits_fd_set(s)) {
        LOG_ERROR("accepted socket %d does not fit the descriptor set: connection closed",
                  static_cast<int>(s));
        platform_close_socket(s);
        return nullptr;
    }

    // A client that never reads its replies must not hold the server for ever.
    if (platform_set_send_timeout(s, ZOLVIX_CLIENT_SEND_TIMEOUT_MS) != 0)
        LOG_ERROR("Error setting socket opts: %s, SO_SNDTIMEO",
                  std::strerror(platform_last_socket_error()));

    _sock_info *record = alloc_sock_info();
    if (record == nullptr) {
        LOG_ERROR("alloc_sock_info failed.");
        platform_close_socket(s);
        return nullptr;
    }
    record->sock = s;
    record->is_socket_listening = false;
    list_add_tail(&record->list_entry, &connection_list);
    LOG_DEBUG("Added accepted socket %d to list of sockets ", static_cast<int>(s));
    return record;
}

bool process_read_event(_sock_info *psock_info)
{
    data_buffer &data = psock_info->recd_data;
    if (data.transaction_in_progress)
        LOG_DEBUG("Previously recd data not yet fully sent.");
    // Whatever part of the previous reply was not sent is dropped here.
    data.data_size = 0;
    data.send_offset = 0;
    data.transaction_in_progress = false;

    // One byte of the buffer is kept back so that a request is always terminated.
    long received = platform_recv(psock_info->sock, data.buf, ZOLVIX_MAX_REQUEST_SIZE);
    if (received < 0) {
        int error = platform_last_socket_error();
        if (platform_error_is_would_block(error)) {
            LOG_ERROR("recv got WSAEWOULDBLOCK. Will retry recv later ...");
            return false;
        }
        LOG_ERROR("ERROR: recv failed. error = %d", error);
        return true;
    }
    if (received == 0) {
        LOG_ERROR("recv returned 0. Remote side has closed gracefully. Good.");
        return true;
    }
    // The counters wrap rather than overflow on a long-lived connection.
    psock_info->total_recd = static_cast<int>(static_cast<unsigned>(psock_info->total_recd) +
                                              static_cast<unsigned>(received));
    // The request is terminated, and the bytes after it that a request
    // layout can name read as zero rather than as what an earlier request
    // left. The rest of the buffer is not cleared: every read of the request
    // is bounded by its length and every reply byte is written before it
    // is sent.
    const auto length = static_cast<size_t>(received);
    std::memset(data.buf + length, 0,
                std::max(length + 1, ZOLVIX_REQUEST_ZERO_TAIL) - length);
    data.transaction_in_progress = true;
    process_zolvix_tcp_cmd(psock_info, data.buf, data.buf, &data.data_size,
                           static_cast<uint32_t>(received));
    return false;
}

int send_data(_sock_info *psock_info)
{
    data_buffer &data = psock_info->recd_data;
    if (!data.transaction_in_progress || data.data_size == 0) {
        LOG_DEBUG("No data pending to be sent.");
        return 0;
    }
    // The reply must lie inside the buffer; a size or offset beyond it is
    // never sent.
    if (data.send_offset > ZOLVIX_SOCK_BUFFER_SIZE ||
        data.data_size > ZOLVIX_SOCK_BUFFER_SIZE - data.send_offset) {
        LOG_ERROR("ERROR: reply of %u bytes at offset %u exceeds the buffer, dropped",
                  static_cast<unsigned>(data.data_size), data.send_offset);
        data.data_size = 0;
        data.transaction_in_progress = false;
        return 0;
    }

    long sent = platform_send(psock_info->sock, data.buf + data.send_offset, data.data_size);
    if (sent < 0) {
        int error = platform_last_socket_error();
        if (platform_error_is_would_block(error)) {
            LOG_ERROR("send got WSAEWOULDBLOCK. Will retry send later ...");
            return 0;
        }
        LOG_ERROR("ERROR: send failed. error = %d", error);
        return 1;
    }
    data.send_offset += static_cast<unsigned>(sent);
    data.data_size -= static_cast<uint32_t>(sent);
    psock_info->total_sent = static_cast<int>(static_cast<unsigned>(psock_info->total_sent) +
                                              static_cast<unsigned>(sent));
    if (data.data_size == 0) {
        data.transaction_in_progress = false;
        return 0;
    }
    LOG_DEBUG("Sent %d bytes. Remaining = %d bytes.", static_cast<int>(sent),
              static_cast<int>(data.data_size));
    return 0;
}

void send_data_v(_sock_info *h, const char *str, const void *buffer, unsigned int size_buffer)
{
    const char *first = str != nullptr ? str : "";
    size_t first_len = std::strlen(first);
    const auto *second = static_cast<const char *>(buffer);
    size_t second_len = second != nullptr ? size_buffer : 0;

    // A blocking send may still stop short (send time-out, signal): go on
    // from where it stopped until everything is out or nothing moves.
    while (first_len + second_len > 0) {
#ifdef _WIN32
        LOG_DEBUG("WSASend cmd = '%.*s'", static_cast<int>(first_len), first);
        LOG_DEBUG("WSASend cmd len = %ud, buf len = %ud", static_cast<unsigned>(first_len),
                  static_cast<unsigned>(second_len));
#endif
        long sent = platform_send_gathered(h->sock, first, first_len, second, second_len);
#ifdef _WIN32
        if (sent < 0)
            LOG_DEBUG("WSASend returned %d", platform_last_socket_error());
        else
            LOG_DEBUG("WSASend send %d bytes", static_cast<int>(sent));
#endif
        if (sent <= 0)
            return;
        auto n = static_cast<size_t>(sent);
        size_t from_first = n < first_len ? n : first_len;
        first += from_first;
        first_len -= from_first;
        n -= from_first;
        second += n;
        second_len -= n;
    }
}

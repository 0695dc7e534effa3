// Listening sockets and the socket steps of the event loop: accept, one
// receive, the reply's send steps (from the buffer and gathered), shutdown.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"
#include "log.h"
#include "options.h"
#include "support_ports.h"

namespace {

using test_support::free_port;

int connect_to(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int int_option(int s, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(s, level, name, &value, &len);
    return value;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Log into a temporary file; every record made by a test is closed and freed
// at its end.
class SocketPaths : public ::testing::Test {
 protected:
    void SetUp() override
    {
        ASSERT_TRUE(list_empty(&connection_list));
        saved_output_ = log_get_output();
        saved_level_ = debug_level;
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        log_set_output(log_);
        debug_level = LOG_LVL_INFO;
        network_flag = 0;
    }

    void TearDown() override
    {
        destroy_listening_sockets();
        while (!list_empty(&connection_list))
            delete_sock_info_from_list(list_entry(connection_list.next, _sock_info, list_entry));
        log_set_output(saved_output_);
        debug_level = saved_level_;
        std::fclose(log_);
        network_flag = 0;
        init_sockinfo("7184");
    }

    std::string log_text()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::string out;
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, log_)) > 0)
            out.append(chunk, n);
        return out;
    }

    _sock_info *listening_record()
    {
        return list_entry(connection_list.next, _sock_info, list_entry);
    }

    // A client record on one end of a socket pair; the test holds the other.
    _sock_info *paired_record(int *peer)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return nullptr;
        _sock_info *r = alloc_sock_info();
        r->sock = sv[0];
        list_add_tail(&r->list_entry, &connection_list);
        *peer = sv[1];
        return r;
    }

    FILE *log_ = nullptr;
    FILE *saved_output_ = nullptr;
    int saved_level_ = 0;
};

TEST_F(SocketPaths, ListensOnTheAddressChosenByTheNetworkFlag)
{
    struct Case {
        int network;
        const char *address;
    };
    for (Case c : {Case{0, "127.0.0.1"}, Case{1, "0.0.0.0"}}) {
        uint16_t port = free_port();
        network_flag = c.network;
        init_sockinfo(std::to_string(port).c_str());
        ASSERT_TRUE(create_listening_sockets());
        ASSERT_EQ(get_nb_tcp_client(), 1u);
        _sock_info *l = listening_record();
        EXPECT_TRUE(l->is_socket_listening);

        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(l->sock, reinterpret_cast<sockaddr *>(&a), &len), 0);
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(ntohs(a.sin_port), port);

        EXPECT_EQ(int_option(l->sock, IPPROTO_TCP, TCP_NODELAY), 1);
        // Linux reports twice the size it was given.
        EXPECT_EQ(int_option(l->sock, SOL_SOCKET, SO_RCVBUF), 2 * 49152);
        EXPECT_EQ(int_option(l->sock, SOL_SOCKET, SO_SNDBUF), 2 * 49152);
        // A restart binds at once while old connections wait in TIME-WAIT.
        EXPECT_EQ(int_option(l->sock, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(int_option(l->sock, SOL_SOCKET, SO_ACCEPTCONN), 1);
        EXPECT_NE(fcntl(l->sock, F_GETFL) & O_NONBLOCK, 0);

        std::string log = log_text();
        EXPECT_NE(log.find("Info : port par default : " + std::to_string(port) + "\n"),
                  std::string::npos);
        EXPECT_NE(log.find(std::string("Info : Remote address: ") + c.address + "\n"),
                  std::string::npos);

        destroy_listening_sockets();
        delete_sock_info_from_list(l);
    }
}

TEST_F(SocketPaths, PortThatIsNotANumberFrom1To65535IsRefused)
{
    for (const char *port :
         {"0", "65536", "99999999999999999999", "http", "", "-1", "+80", "80x", " 80", "0x50"}) {
        init_sockinfo(port);
        EXPECT_FALSE(create_listening_sockets()) << port;
        EXPECT_TRUE(list_empty(&connection_list)) << port;
    }
    EXPECT_NE(log_text().find("Error: invalid tcp port 'http'"), std::string::npos);
}

TEST_F(SocketPaths, PortInUseLeavesNoListeningSocket)
{
    uint16_t port = free_port();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    debug_level = LOG_LVL_DEBUG;
    init_sockinfo(std::to_string(port).c_str());
    EXPECT_FALSE(create_listening_sockets());
    EXPECT_TRUE(list_empty(&connection_list));
    std::string log = log_text();
    EXPECT_NE(log.find("bind failed. Error = " + std::to_string(EADDRINUSE) + ", exit\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Socket bound successfully"), std::string::npos);
    // Debug lines name the module and operation that logged them.
    EXPECT_NE(log.find(" print_address_string(): Remote address: 127.0.0.1\n"), std::string::npos)
        << log;
    close(holder);
}

TEST_F(SocketPaths, AcceptedClientGetsARecord)
{
    init_sockinfo(std::to_string(free_port()).c_str());
    ASSERT_TRUE(create_listening_sockets());
    int client = connect_to(static_cast<uint16_t>(std::stoi(accept_context.port)));
    ASSERT_GE(client, 0);

    _sock_info *r = process_accept_event(listening_record());
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->is_socket_listening);
    EXPECT_EQ(connection_list.prev, &r->list_entry);
    EXPECT_EQ(get_nb_tcp_client(), 2u);
    EXPECT_NE(log_text().find("Info : Remote address: 127.0.0.1\n"), std::string::npos);

    // Nothing more is waiting: the non-blocking listening socket reports it.
    EXPECT_EQ(process_accept_event(listening_record()), nullptr);
    EXPECT_EQ(get_nb_tcp_client(), 2u);
    close(client);
}

TEST_F(SocketPaths, DescriptorBeyondTheSelectSetIsClosedAtAccept)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit raised = saved;
    raised.rlim_cur = FD_SETSIZE + 64;
    if (raised.rlim_max < raised.rlim_cur)
        GTEST_SKIP() << "descriptor limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    init_sockinfo(std::to_string(free_port()).c_str());
    ASSERT_TRUE(create_listening_sockets());
    int client = connect_to(static_cast<uint16_t>(std::stoi(accept_context.port)));
    ASSERT_GE(client, 0);
    // Take every free descriptor below the set's limit.
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }

    EXPECT_EQ(process_accept_event(listening_record()), nullptr);
    EXPECT_EQ(get_nb_tcp_client(), 1u);
    for (int fd : fillers)
        close(fd);
    // The server closed its end: the client sees the end of the stream.
    timeval limit{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0);
    EXPECT_NE(log_text().find("does not fit the descriptor set"), std::string::npos);
    close(client);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SocketPaths, DestroyClosesEverySocketOnlyOnce)
{
    init_sockinfo(std::to_string(free_port()).c_str());
    ASSERT_TRUE(create_listening_sockets());
    int client = connect_to(static_cast<uint16_t>(std::stoi(accept_context.port)));
    _sock_info *r = process_accept_event(listening_record());
    ASSERT_NE(r, nullptr);
    int listening_fd = listening_record()->sock;
    int client_fd = r->sock;

    destroy_listening_sockets();
    EXPECT_FALSE(is_open(listening_fd));
    EXPECT_FALSE(is_open(client_fd));
    EXPECT_EQ(listening_record()->sock, ZOLVIX_INVALID_SOCKET);
    EXPECT_EQ(r->sock, ZOLVIX_INVALID_SOCKET);
    EXPECT_EQ(get_nb_tcp_client(), 2u);

    // The numbers are free again; a second call must not close their new owners.
    int reused = open("/dev/null", O_RDONLY);
    destroy_listening_sockets();
    EXPECT_TRUE(is_open(reused));
    close(reused);
    close(client);
}

TEST_F(SocketPaths, ReplyLeftInTheBufferIsSentOnce)
{
    int peer = -1;
    _sock_info *r = paired_record(&peer);
    ASSERT_NE(r, nullptr);
    std::memcpy(r->recd_data.buf, "1 ok\n", 5);
    r->recd_data.data_size = 5;
    r->recd_data.transaction_in_progress = true;

    ASSERT_TRUE(complete_request(r));
    EXPECT_EQ(r->request_state, REQUEST_IDLE);
    ASSERT_TRUE(continue_reply(r));
    ASSERT_TRUE(complete_request(r));
    char got[16] = {0};
    EXPECT_EQ(recv(peer, got, sizeof got, MSG_DONTWAIT), 5);
    EXPECT_STREQ(got, "1 ok\n");
    EXPECT_EQ(r->total_sent, 5);
    EXPECT_EQ(r->recd_data.data_size, 0u);
    EXPECT_FALSE(r->recd_data.transaction_in_progress);

    // A reply size that does not fit the buffer is never sent from it.
    r->recd_data.data_size = ZOLVIX_SOCK_BUFFER_SIZE + 1;
    r->recd_data.send_offset = 0;
    r->recd_data.transaction_in_progress = true;
    EXPECT_TRUE(complete_request(r));
    EXPECT_EQ(recv(peer, got, sizeof got, MSG_DONTWAIT), -1);
    EXPECT_EQ(r->total_sent, 5);
    EXPECT_NE(log_text().find("exceeds the buffer, dropped"), std::string::npos);
    close(peer);
}

TEST_F(SocketPaths, ShortRequestAfterALongOneFindsNoStaleBytesInItsLayout)
{
    int peer = -1;
    _sock_info *r = paired_record(&peer);
    ASSERT_NE(r, nullptr);
    // A long request (command 7, filled with 0xEE), then a one-byte request
    // of the same command: the bytes after it, up to the end of the longest
    // request layout, read as zero and not as the first request's bytes.
    std::vector<uint8_t> long_request(ZOLVIX_REQUEST_ZERO_TAIL + 8, 0xEE);
    long_request[0] = 7;
    ASSERT_EQ(send(peer, long_request.data(), long_request.size(), 0),
              static_cast<ssize_t>(long_request.size()));
    ASSERT_TRUE(read_event(r));
    char reply[16];
    EXPECT_EQ(recv(peer, reply, sizeof reply, MSG_DONTWAIT), 4);
    const uint8_t short_request = 7;
    ASSERT_EQ(send(peer, &short_request, 1, 0), 1);
    ASSERT_TRUE(read_event(r));
    EXPECT_EQ(recv(peer, reply, sizeof reply, MSG_DONTWAIT), 4);
    const auto *buf = reinterpret_cast<const uint8_t *>(r->recd_data.buf);
    for (size_t i = 4; i < ZOLVIX_REQUEST_ZERO_TAIL; i++)
        EXPECT_EQ(buf[i], 0) << "byte " << i;
    close(peer);
}

// Both reply forms, from the buffer and from the deferred fields: the failed
// send is logged and the record closed and freed.
TEST_F(SocketPaths, WritingToAVanishedPeerFailsWithoutEndingTheProcess)
{
    for (bool deferred : {false, true}) {
        int peer = -1;
        _sock_info *r = paired_record(&peer);
        ASSERT_NE(r, nullptr);
        close(peer);
        if (deferred) {
            std::strcpy(r->deferred_line, "1 0 4096\n");
            r->deferred_data = static_cast<uint8_t *>(std::calloc(4096, 1));
            ASSERT_NE(r->deferred_data, nullptr);
            r->deferred_size = 4096;
        } else {
            std::memcpy(r->recd_data.buf, "1 ok\n", 5);
            r->recd_data.data_size = 5;
            r->recd_data.transaction_in_progress = true;
        }
        // A broken-pipe signal would end this test program here.
        EXPECT_FALSE(complete_request(r)) << deferred;
        EXPECT_TRUE(list_empty(&connection_list)) << deferred;
    }
    EXPECT_NE(log_text().find("Error: ERROR: send failed. error = " + std::to_string(EPIPE)),
              std::string::npos);
}

// A reply larger than the socket takes at once goes out over several send
// steps, the line first, then every data byte, and its data is released.
TEST_F(SocketPaths, GatheredSendWritesTheLineThenAllTheData)
{
    int peer = -1;
    _sock_info *r = paired_record(&peer);
    ASSERT_NE(r, nullptr);
    constexpr size_t size = 300000;
    auto *data = static_cast<uint8_t *>(std::malloc(size));
    ASSERT_NE(data, nullptr);
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>(i * 7);
    const std::string expected = "1 0 300000\n" + std::string(reinterpret_cast<char *>(data), size);
    std::strcpy(r->deferred_line, "1 0 300000\n");
    r->deferred_data = data;
    r->deferred_size = size;
    // A small send buffer: the reply cannot go out in one step.
    const int small = 4096;
    setsockopt(r->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::string received;
    std::thread reader([&] {
        char chunk[8192];
        for (;;) {
            ssize_t n = recv(peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    bool kept = complete_request(r);
    for (int step = 0; kept && r->request_state == REQUEST_SENDING && step < 100000; step++) {
        pollfd room{r->sock, POLLOUT, 0};
        if (poll(&room, 1, 10000) != 1)
            break;
        kept = continue_reply(r);
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(r->request_state, REQUEST_IDLE);
    EXPECT_EQ(r->deferred_data, nullptr);
    shutdown(r->sock, SHUT_WR);
    reader.join();
    close(peer);

    ASSERT_EQ(received.size(), expected.size());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(r->total_sent, static_cast<int>(expected.size()));
}

}  // namespace

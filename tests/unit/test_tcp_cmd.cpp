// Command layer without a probe: framing, keyword order, tokens and
// arguments, binary reply layouts, and, through the event loop's receive
// step over a local socket pair, the gathering of a write's data.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "log.h"
#include "options.h"
#include "sock_info.h"
#include "zolvix_driver.h"
#include "zolvix_tcp_cmd.h"

namespace {

uint32_t u32_at(const std::vector<uint8_t> &b, size_t offset)
{
    return static_cast<uint32_t>(b.at(offset)) | static_cast<uint32_t>(b.at(offset + 1)) << 8 |
           static_cast<uint32_t>(b.at(offset + 2)) << 16 |
           static_cast<uint32_t>(b.at(offset + 3)) << 24;
}

void put_u32(std::vector<uint8_t> &b, size_t offset, uint32_t v)
{
    if (b.size() < offset + 4)
        b.resize(offset + 4);
    for (int i = 0; i < 4; i++)
        b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One client socket record and the way the event loop hands it a request:
// buffer cleared, bytes received, command run over the same buffer.
class CommandTest : public ::testing::Test {
 protected:
    void SetUp() override
    {
        // Debug lines on, so that their arguments are evaluated as well.
        saved_level = debug_level;
        saved_output = log_get_output();
        log_file = tmpfile();
        ASSERT_NE(log_file, nullptr);
        log_set_output(log_file);
        debug_level = LOG_LVL_DEBUG;
        sock = alloc_sock_info();
        ASSERT_NE(sock, nullptr);
        zolvix_current = 0;
    }
    void TearDown() override
    {
        debug_level = saved_level;
        log_set_output(saved_output);
        if (log_file != nullptr)
            fclose(log_file);
        if (peer >= 0)
            close(peer);
        if (sock != nullptr && sock->sock >= 0)
            close(sock->sock);
        if (sock != nullptr)
            free_sock_info(sock);
    }

    // A connected local socket: the record holds one end, `peer` plays the
    // client.
    void connect_peer()
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock->sock = fds[0];
        peer = fds[1];
    }
    void peer_send(std::string_view bytes)
    {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // What the server side has not received yet.
    std::string unread_by_server()
    {
        std::string out(256, '\0');
        const ssize_t n = recv(sock->sock, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    std::vector<uint8_t> run(const std::vector<uint8_t> &request)
    {
        data_buffer &d = sock->recd_data;
        std::memset(&d, 0, sizeof(d));
        std::memcpy(d.buf, request.data(), request.size());
        d.transaction_in_progress = true;
        d.data_size = 0xDEADBEEF;  // must be overwritten on every path
        process_zolvix_tcp_cmd(sock, d.buf, d.buf, &d.data_size,
                               static_cast<uint32_t>(request.size()));
        EXPECT_LE(d.data_size, ZOLVIX_SOCK_BUFFER_SIZE);
        const uint32_t n = std::min<uint32_t>(d.data_size, ZOLVIX_SOCK_BUFFER_SIZE);
        return std::vector<uint8_t>(d.buf, d.buf + n);
    }
    std::string text(std::string_view request)
    {
        const auto reply = run(std::vector<uint8_t>(request.begin(), request.end()));
        return std::string(reply.begin(), reply.end());
    }

    _sock_info *sock = nullptr;
    int peer = -1;
    int saved_level = 0;
    FILE *saved_output = nullptr;
    FILE *log_file = nullptr;
};

// The event loop's receive step over the record: a request is taken from
// the socket, its data gathered over later receives, then it is run and its
// reply sent back on the socket.
class LoopRequestTest : public CommandTest {
 protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        connect_peer();
        list_add_tail(&sock->list_entry, &connection_list);
    }
    void TearDown() override
    {
        if (sock != nullptr)
            list_del(&sock->list_entry);
        CommandTest::TearDown();
    }
    // One receive step; false (and the record forgotten) when the loop
    // closed and freed it.
    bool receive()
    {
        if (read_event(sock))
            return true;
        sock = nullptr;
        return false;
    }
    bool gathering() const { return sock->request_state == REQUEST_GATHERING; }
    // What the server has sent so far.
    std::string replies()
    {
        std::string out(256, '\0');
        const ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    bool peer_sees_end()
    {
        char byte;
        return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }
    std::string log_text()
    {
        fflush(log_file);
        rewind(log_file);
        std::string out;
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, log_file)) > 0)
            out.append(chunk, n);
        return out;
    }
};

TEST(ErrorConvert, MapsInternalCodesToStatusWords)
{
    struct Case {
        int in;
        uint32_t out;
    };
    const Case cases[] = {
        {0, 1},           {1, 1},           {4, 4},           {2, 4},           {-4, 4},
        {-5, 4},          {INT_MIN, 4},     {128, 4},         {129, 129},       {130, 130},
        {131, 4},         {224, 224},       {225, 4},         {228, 228},       {241, 241},
        {0xFFF, 4},       {0x1000, 0x1000}, {0x1003, 0x1003}, {0x1004, 0x1004}, {0x1005, 4},
        {0x1050, 4},      {0x1051, 0x1051}, {0x1055, 0x1055}, {0x1056, 4},      {0x2000, 0x2000},
        {0x2002, 0x2002}, {0x2003, 4},      {0x5000, 0x5000}, {0x5001, 4},      {0x10000, 0x10000},
        {0x10001, 4},     {INT_MAX, 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(error_convert(c.in), c.out) << "internal code " << c.in;
}

TEST(SplitTokens, BlanksSeparateAndOtherWhitespaceStaysInTheToken)
{
    zolvix_token_table t;
    const std::string_view req = "  open-device   a\tb  c\r\n";
    EXPECT_EQ(zolvix_split_tokens(req.data(), req.size(), t), 3u);
    EXPECT_STREQ(t[0].data(), "open-device");
    EXPECT_STREQ(t[1].data(), "a\tb");
    EXPECT_STREQ(t[2].data(), "c\r\n");
    EXPECT_STREQ(t[3].data(), "");
}

TEST(SplitTokens, StaysInsideTheTable)
{
    zolvix_token_table t;
    const std::string_view many = "k 1 2 3 4 5 6 7 8";
    EXPECT_EQ(zolvix_split_tokens(many.data(), many.size(), t), ZOLVIX_TOKEN_COUNT);
    EXPECT_STREQ(t[5].data(), "5");

    const std::string long_token = "k " + std::string(200, 'x') + " next";
    EXPECT_EQ(zolvix_split_tokens(long_token.data(), long_token.size(), t), 3u);
    EXPECT_EQ(std::string(t[1].data()), std::string(ZOLVIX_TOKEN_SIZE - 1, 'x'));
    EXPECT_STREQ(t[2].data(), "next");

    // A zero byte ends the text; the length bounds it otherwise.
    const char with_nul[] = {'a', ' ', 'b', '\0', 'c'};
    EXPECT_EQ(zolvix_split_tokens(with_nul, sizeof(with_nul), t), 2u);
    EXPECT_EQ(zolvix_split_tokens("abc def", 5, t), 2u);
    EXPECT_STREQ(t[1].data(), "d");
}

// Without any probe or association, each command has its own reply shape,
// which shows which handler the dispatch picked.
TEST_F(CommandTest, KeywordsMatchByPrefixInTableOrder)
{
    struct Case {
        std::string_view request;
        std::string_view reply;
    };
    const Case cases[] = {
        {"get-nb-zolvix", "1 0\n"},
        {"get-nb-zolvix\n", "1 0\n"},
        {"get-nb-zolvixanything", "1 0\n"},
        // Without an association a probe operation's result field is -4.
        {"zolvix-tcp-read-regs 256 0\n", "1 -4\n"},
        {"zolvix-tcp-read-reg 256 a 0\n", "1 -4 0\n"},
        {"zolvix-tcp-read-debug-reg 256 e000edf0 0\n", "1 -4 0\n"},
        {"zolvix-exit-mode 256\n", "1 -4 0\n"},
        // Without a line feed the memory write refuses; these two are not it.
        {"zolvix-tcp-write-debug-reg 256 e000edf0 1 0", "1 -4\n"},
        {"zolvix-tcp-write-reg 256 1 2 0", "1 -4\n"},
        {"zolvix-tcp-write-mem 256 20000000 1 4 0", "1 -4\n"},
        {"zolvix-tcp-writeXYZ 256 20000000 1 4 0", "1 -4\n"},
        {"zolvix-usb-current-mode 256\n", "1 -4 0\n"},
        {"zolvix-tcp-check-voltage 256\n", "1 -4 0.000000\n"},
        {"zolvix-tcp-version 256\n", "0\n"},
        {"zolvix-tcp-init-core 256 0\n", "1 fffffffc\n"},
        {"zolvix-usb-trace-read 256 0\n", "1 1\n"},
        {"zolvix-usb-get-status 256\n", "1 0\n"},
        {"get-nb-usb-client 12345\n", "1 0\n"},
        {"get-zolvix-descriptor 0\n", "0\n"},
        {"open-device 1234abcd\n", "0\n"},
        {"close-device 999\n", "1\n"},
        {"zolvix-check 0 1234abcd\n", "0\n"},
        {"zolvix-blink-led 0\n", "0\n"},
        {"choose-zolvix 0\n", "1 0 0\n"},
        {"choose-zolvix 7\n", "1 2\n"},
        // Two requests in one receive: the second is only arguments.
        {"get-zolvix-chosen\nchoose-zolvix 0\n", "1 7\n"},
        {" get-nb-zolvix\n", "0 unknown_command\n"},
        {"GET-NB-ZOLVIX\n", "0 unknown_command\n"},
        {"get-nb-zolvi\n", "0 unknown_command\n"},
        {"\x09get-nb-zolvix\n", "0 unknown_command\n"},
        {"\xff", "0 unknown_command\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text(c.request), c.reply) << "request: " << c.request;
}

TEST_F(CommandTest, UnknownCommandReplyIs18Bytes)
{
    const std::string reply = text("hello\n");
    EXPECT_EQ(reply, "0 unknown_command\n");
    EXPECT_EQ(reply.size(), 18u);
}

TEST_F(CommandTest, ArgumentFormsAndMissingArguments)
{
    struct Case {
        std::string request;
        std::string_view reply;
    };
    // choose-zolvix reads hexadecimal; get-zolvix-chosen prints it back.
    const Case hex_cases[] = {
        {"choose-zolvix 0xFA0\n", "1 fa0\n"},
        {"choose-zolvix fa0\n", "1 fa0\n"},
        {"choose-zolvix ffffffff\n", "1 ffffffff\n"},
        {"choose-zolvix 4000\n", "1 4000\n"},
        {"choose-zolvix zz\n", "1 0\n"},
        {"choose-zolvix\n", "1 0\n"},
        // The 80th character is beyond what an entry keeps.
        {"choose-zolvix " + std::string(79, '0') + "1\n", "1 0\n"},
    };
    for (const Case &c : hex_cases) {
        text(c.request);
        EXPECT_EQ(text("get-zolvix-chosen\n"), c.reply) << "request: " << c.request;
    }

    // Without an association the trace configuration reports the decimal
    // frequency as it was read.
    const Case dec_cases[] = {
        {"zolvix-config-trace 256 1 2 4 2000000\n", "1 -4 2000000\n"},
        {"zolvix-config-trace 256 1 2 4 -7\n", "1 -4 -7\n"},
        {"zolvix-config-trace 256 1 2 4 12abc\n", "1 -4 12\n"},
        {"zolvix-config-trace 256 1 2 4 abc\n", "1 -4 0\n"},
        {"zolvix-config-trace 256 1 2\n", "1 -4 0\n"},
        {"zolvix-config-trace 256 1 2 4 99 extra tokens here\n", "1 -4 99\n"},
    };
    for (const Case &c : dec_cases)
        EXPECT_EQ(text(c.request), c.reply) << "request: " << c.request;
}

TEST_F(CommandTest, RegisterClientStoresTheFirstWordWithoutItsLineFeed)
{
    struct Case {
        std::string request;
        std::string name;
    };
    const Case cases[] = {
        {"register-client alice\n", "alice"},
        {"register-client alice\r\n", "alice\r"},
        {"register-client al ice\n", "al"},
        {"register-client " + std::string(60, 'n') + "\n", std::string(49, 'n')},
        {"register-client\n", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text(c.request), "1\n");
        EXPECT_EQ(std::string(sock->client_name), c.name) << "request: " << c.request;
    }
}

TEST_F(CommandTest, GetVersionRepliesWithTheBannerAndALineFeed)
{
    const std::string reply = text("get-version\n");
    EXPECT_EQ(reply, std::string(get_version()) + "\n");
    EXPECT_GT(reply.size(), 1u);
}

TEST_F(CommandTest, ZolvixExitEndsTheProcessWithStatusZero)
{
    EXPECT_EXIT(text("zolvix-exit\n"), ::testing::ExitedWithCode(0), "");
}

TEST_F(CommandTest, MemoryReadWithoutAssociationFailsWithZeroData)
{
    for (uint32_t count : {1u, 4095u}) {
        char request[80];
        snprintf(request, sizeof(request), "zolvix-tcp-read-mem 256 20000000 1 %x 0\n", count);
        const std::string reply = text(request);
        const std::string line = "1 -4 " + std::to_string(count) + "\n";
        ASSERT_EQ(reply.size(), line.size() + count) << count;
        EXPECT_EQ(reply.substr(0, line.size()), line);
        EXPECT_EQ(reply.substr(line.size()), std::string(count, '\0'));
        EXPECT_EQ(sock->deferred_data, nullptr) << count;
    }
    // Beyond the buffer the reply is left, whole, for the event loop to send.
    EXPECT_EQ(text("zolvix-tcp-read-mem 256 20000000 1 1000 0\n"), "");
    EXPECT_STREQ(sock->deferred_line, "1 -4 4096\n");
    ASSERT_NE(sock->deferred_data, nullptr);
    ASSERT_EQ(sock->deferred_size, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sock->deferred_data), 4096),
              std::string(4096, '\0'));
}

TEST_F(CommandTest, MemoryReadRefusesNegativeOrHugeLengths)
{
    for (std::string_view args : {"ffffffff 1", "1 ffffffff", "ffffffff ffffffff", "10000 10000",
                                  "1 1000001", "4 400001"}) {
        const std::string request =
            "zolvix-tcp-read-mem 256 20000000 " + std::string(args) + " 0\n";
        EXPECT_EQ(text(request), "1 -4 0\n") << args;
    }
}

// No bytes follow the line unless a probe delivered them.
TEST_F(CommandTest, TraceReadWithoutAssociationIsAnEmptyRead)
{
    for (const char *size : {"3", "-5", "100000"})
        EXPECT_EQ(text(std::string("zolvix-usb-trace-read 256 ") + size + "\n"), "1 1\n") << size;
}

// The data of a memory write follows its line; without an association
// nothing reaches a probe, so these cases watch what is received.
TEST_F(LoopRequestTest, MemoryWriteGathersExactlyTheAnnouncedData)
{
    // 16 bytes announced, 6 in the first receive, the rest queued behind it
    // together with the start of the next request.
    peer_send("zolvix-tcp-write-mem 256 20000000 1 10 0\nDDDDDD");
    ASSERT_TRUE(receive());
    EXPECT_TRUE(gathering());
    EXPECT_EQ(replies(), "");
    peer_send(std::string(10, 'd') + "NEXT");
    ASSERT_TRUE(receive());
    EXPECT_FALSE(gathering());
    EXPECT_EQ(replies(), "1 -4\n");
    EXPECT_EQ(unread_by_server(), "NEXT");
}

TEST_F(LoopRequestTest, MemoryWriteUsesOnlyTheAnnouncedBytesOfTheFirstReceive)
{
    for (std::string_view request : {"zolvix-tcp-write-mem 256 20000000 1 2 0\nabcdef",
                                     "zolvix-tcp-write-mem 256 20000000 0 0 0\n"}) {
        peer_send(request);
        ASSERT_TRUE(receive()) << request;
        EXPECT_FALSE(gathering()) << request;
        EXPECT_EQ(replies(), "1 -4\n") << request;
    }
}

TEST_F(LoopRequestTest, MemoryWriteWhoseClientLeavesGetsNoReplyAndIsClosed)
{
    peer_send("zolvix-tcp-write-mem 256 20000000 1 400 0\n");
    ASSERT_TRUE(receive());
    peer_send(std::string(100, 'd'));
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    ASSERT_TRUE(receive());
    EXPECT_TRUE(gathering());
    EXPECT_FALSE(receive());
    EXPECT_TRUE(peer_sees_end());
    EXPECT_NE(log_text().find("data incomplete, nothing written, connection closed"),
              std::string::npos);
}

// A write whose data cannot fit a request is answered at once and the
// connection ends, without waiting for data to throw away.
TEST_F(LoopRequestTest, MemoryWriteTooLargeIsRefusedAtOnceAndClosesTheConnection)
{
    peer_send("zolvix-tcp-write-mem 256 20000000 1 8000 0\n" + std::string(1000, 'd'));
    EXPECT_FALSE(receive());
    EXPECT_EQ(replies(), "1 -4\n");
    EXPECT_TRUE(peer_sees_end());
}

// A write that cannot be gathered is answered at once, its data is left
// unread, and the connection is marked for closing; one without a line feed
// announces no data and leaves the connection open.
TEST_F(CommandTest, MemoryWriteTooLargeIsRefusedAndMarksTheConnection)
{
    connect_peer();
    struct Case {
        std::string request;
        bool closes;
    };
    const Case cases[] = {
        // 0x8000 bytes cannot follow a line in a 32767-byte request.
        {"zolvix-tcp-write-mem 256 20000000 1 8000 0\n" + std::string(1000, 'd'), true},
        {"zolvix-tcp-write-mem 256 20000000 4 100000 0\n", true},
        {"zolvix-tcp-write-mem 256 20000000 ffffffff 1 0\n", true},
        {"zolvix-tcp-write-mem 256 20000000 1 8000 0", false},
    };
    peer_send("LATE DATA");
    for (const Case &c : cases) {
        sock->must_close = false;
        EXPECT_EQ(text(c.request), "1 -4\n") << c.request;
        EXPECT_EQ(sock->must_close, c.closes) << c.request;
    }
    EXPECT_EQ(unread_by_server(), "LATE DATA");
}

// The loop runs a write only once its data is whole: a handler given less
// reads nothing from the socket, answers nothing and ends the connection.
TEST_F(CommandTest, WriteShortOfItsDataAtTheHandlerIsNotRunAndCloses)
{
    connect_peer();
    std::vector<uint8_t> forwarded(36, 0);
    forwarded[0] = 5;
    put_u32(forwarded, 4, 0x4242);
    put_u32(forwarded, 28, 12);
    const std::string text_write =
        "zolvix-tcp-write-mem 256 20000000 1 400 0\n" + std::string(100, 'd');
    peer_send("LATE DATA");
    for (const auto &request :
         {forwarded, std::vector<uint8_t>(text_write.begin(), text_write.end())}) {
        sock->must_close = false;
        EXPECT_TRUE(run(request).empty()) << request.size();
        EXPECT_TRUE(sock->must_close) << request.size();
    }
    EXPECT_EQ(unread_by_server(), "LATE DATA");
}

// --- Binary commands with an empty registry

TEST_F(CommandTest, CountsAreZeroWithoutProbes)
{
    const auto nb_dev = run({1});
    ASSERT_EQ(nb_dev.size(), 4u);
    EXPECT_EQ(u32_at(nb_dev, 0), 0u);

    std::vector<uint8_t> clients = {7, 0, 0, 0};
    put_u32(clients, 4, 0x12345678);
    const auto nb_clients = run(clients);
    ASSERT_EQ(nb_clients.size(), 4u);
    EXPECT_EQ(u32_at(nb_clients, 0), 0u);
}

TEST_F(CommandTest, DeviceInfoReplyLengthFollowsTheSizeAsked)
{
    struct Case {
        uint8_t index;
        uint32_t size;
        size_t reply_length;
        uint32_t status;
    };
    const Case cases[] = {
        {0, 0, 4, ZOLVIX_STATUS_NO_DEVICE},
        {0, 8, 12, ZOLVIX_STATUS_NO_DEVICE},
        {0, 41, 45, ZOLVIX_STATUS_NO_DEVICE},
        {0, 64, 68, ZOLVIX_STATUS_INFO_TOO_LARGE},
        {0xFF, 8, 12, ZOLVIX_STATUS_NO_DEVICE},
        {0x80, 41, 45, ZOLVIX_STATUS_NO_DEVICE},
        {0, ZOLVIX_SOCK_BUFFER_SIZE - 4, ZOLVIX_SOCK_BUFFER_SIZE, ZOLVIX_STATUS_INFO_TOO_LARGE},
        // Would not fit the buffer.
        {0, ZOLVIX_SOCK_BUFFER_SIZE - 3, 4, ZOLVIX_STATUS_FAIL},
        {0, 0xFFFFFFFF, 4, ZOLVIX_STATUS_FAIL},
    };
    for (const Case &c : cases) {
        // Bytes after the fields must not leak into the record.
        std::vector<uint8_t> request(80, 0xEE);
        request[0] = 2;
        request[1] = c.index;
        put_u32(request, 4, c.size);
        const auto reply = run(request);
        ASSERT_EQ(reply.size(), c.reply_length) << "size " << c.size;
        EXPECT_EQ(u32_at(reply, 0), c.status) << "size " << c.size;
        for (size_t i = 4; i < reply.size(); i++)
            ASSERT_EQ(reply[i], 0) << "size " << c.size << " byte " << i;
    }

    // Fields that were not received read as zero: index 0, size 0.
    const auto short_request = run({2});
    ASSERT_EQ(short_request.size(), 4u);
    EXPECT_EQ(u32_at(short_request, 0), ZOLVIX_STATUS_NO_DEVICE);
}

TEST_F(CommandTest, OpenAndCloseWithUnknownIds)
{
    std::vector<uint8_t> open = {3, 0, 0, 0};
    put_u32(open, 4, 0xCAFEF00D);
    open.push_back(1);
    const auto opened = run(open);
    ASSERT_EQ(opened.size(), 8u);
    EXPECT_EQ(u32_at(opened, 0), ZOLVIX_STATUS_NO_DEVICE);
    EXPECT_EQ(u32_at(opened, 4), 0u);

    std::vector<uint8_t> close_req = {4, 0, 0, 0};
    put_u32(close_req, 4, 0x7777);
    const auto closed = run(close_req);
    ASSERT_EQ(closed.size(), 4u);
    EXPECT_EQ(u32_at(closed, 0), ZOLVIX_STATUS_OK);
}

TEST_F(CommandTest, ForwardedCommandReplyLengths)
{
    struct Case {
        int8_t kind;
        uint32_t buffer_size;
        size_t request_length;
        size_t reply_length;
    };
    const Case cases[] = {
        {1, 2, 32, 6},
        {3, 64, 32, 68},
        {1, 0, 32, 4},
        {0, 16, 48, 4},
        {2, 0, 32, 4},
        {-1, 0, 32, 4},
        {1, ZOLVIX_SOCK_BUFFER_SIZE - 4, 32, ZOLVIX_SOCK_BUFFER_SIZE},
        // Refused: the reply would not fit, or the data cannot fit the
        // request.
        {1, ZOLVIX_SOCK_BUFFER_SIZE - 3, 32, 4},
        {3, 0xFFFFFFFF, 32, 4},
        {0, 0xFFFFFFF0, 48, 4},
        {0, ZOLVIX_MAX_REQUEST_SIZE - 31, 48, 4},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> request(c.request_length, 0);
        request[0] = 5;
        put_u32(request, 4, 0x4242);  // no such cookie id
        request[24] = static_cast<uint8_t>(c.kind);
        put_u32(request, 28, c.buffer_size);
        const auto reply = run(request);
        ASSERT_EQ(reply.size(), c.reply_length)
            << "kind " << int(c.kind) << " size " << c.buffer_size;
        EXPECT_EQ(u32_at(reply, 0), ZOLVIX_STATUS_FAIL);
        // A refused write's data would follow: the connection must end.
        const bool refused_write = c.kind == 0 && c.buffer_size + uint64_t{32} > c.request_length;
        EXPECT_EQ(sock->must_close, refused_write) << "kind " << int(c.kind);
        sock->must_close = false;
    }
}

// The data of a forwarded write that a later receive brings is gathered
// (and no more); when it stops coming, nothing is answered and the
// connection ends.
TEST_F(LoopRequestTest, ForwardedWriteGathersItsDataFromLaterReceives)
{
    std::vector<uint8_t> request(36, 0);
    request[0] = 5;
    put_u32(request, 4, 0x4242);
    put_u32(request, 28, 12);
    const std::string bytes(request.begin(), request.end());
    peer_send(bytes);
    ASSERT_TRUE(receive());
    EXPECT_TRUE(gathering());
    peer_send("dddddddd"
              "NEXT");
    ASSERT_TRUE(receive());
    const std::string reply = replies();
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(u32_at(std::vector<uint8_t>(reply.begin(), reply.end()), 0),
              ZOLVIX_STATUS_FAIL);  // no such cookie id
    EXPECT_EQ(unread_by_server(), "NEXT");

    peer_send(bytes);
    ASSERT_TRUE(receive());
    peer_send("ddd");
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    ASSERT_TRUE(receive());
    EXPECT_TRUE(gathering());
    EXPECT_FALSE(receive());
    EXPECT_EQ(replies(), "");
    EXPECT_TRUE(peer_sees_end());
}

TEST_F(CommandTest, ServerApiVersionReplyIsFullyWritten)
{
    std::vector<uint8_t> request(16, 0xAA);
    request[0] = 6;
    request[1] = 3;
    const auto reply = run(request);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(u32_at(reply, 0), 1u);
    EXPECT_EQ(u32_at(reply, 4), 1u);
    EXPECT_EQ(u32_at(reply, 8), 0u);
    EXPECT_EQ(u32_at(reply, 12), 0u);
}

}  // namespace

// The server as a process: exit statuses, interrupt, auto-exit, and how the
// event loop serves, orders and drops its clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "emu_probe.h"
#include "support_cmd_client.h"
#include "support_server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kUnknown = "0 unknown_command\n";
constexpr const char *kPeerClosed =
    "Error: recv returned 0. Remote side has closed gracefully. Good.\n";
constexpr const char *kRemote = "Info : Remote address: 127.0.0.1\n";

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A loopback socket that holds a port (listening), so the server cannot bind it.
struct PortHolder {
    int fd = -1;
    uint16_t port = 0;
    PortHolder()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~PortHolder() { close(fd); }
};

// The server on an empty bus, started with the driver's port and log file.
class ServerProcess : public ::testing::Test {
 protected:
    void start(const std::vector<std::string> &args = {})
    {
        ASSERT_TRUE(server.start(args)) << server.log() << server.errors();
    }

    void connect(e2e::TcpClient &c) { ASSERT_TRUE(c.connect(server.port())); }

    // Holds the server still so that what the clients send meanwhile is all
    // waiting when it goes on: several sockets ready in one cycle. Returns
    // once the process has really stopped.
    void pause()
    {
        ASSERT_TRUE(server.signal(SIGSTOP));
        const std::string stat_path = "/proc/" + std::to_string(server.pid()) + "/stat";
        for (int i = 0; i < 500; i++) {
            std::ifstream in(stat_path);
            std::string stat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // State is the field after the parenthesised command name.
            size_t end = stat.rfind(')');
            if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T')
                return;
            std::this_thread::sleep_for(2ms);
        }
        FAIL() << "the server did not stop";
    }

    // Waits until the log holds `text` at least n times.
    bool wait_log_count(const std::string &text, size_t n)
    {
        for (int i = 0; i < 500; i++) {
            if (count_of(server.log(), text) >= n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void resume()
    {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(server.signal(SIGCONT));
    }

    emu::Bus bus;
    e2e::TestServer server{bus};
};

TEST_F(ServerProcess, CommandLineExitStatuses)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *on_stderr;
    };
    const Case cases[] = {
        {{"-h"}, 255, "zolvix-server\n--help       | -h\tdisplay this help\n"},
        {{"-v", "--help"}, 255, "--log-output | -l\tredirect log output to file <name>\n"},
        {{"-v"}, 0, "zolvix-server v"},
        {{"-p", "abc"}, 252, "Error: invalid tcp port 'abc'"},
        {{"--port=70000"}, 252, "Error: invalid tcp port '70000'"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(server.start_raw(c.args));
        auto status = server.wait_exit();
        ASSERT_TRUE(status.has_value()) << c.args[0];
        EXPECT_TRUE(status->exited());
        EXPECT_EQ(status->code, c.code) << c.args[0];
        EXPECT_NE(server.errors().find(c.on_stderr), std::string::npos) << server.errors();
        EXPECT_EQ(server.output(), "") << c.args[0];
    }
}

TEST_F(ServerProcess, PortInUseEndsWith252)
{
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    ASSERT_TRUE(server.start_raw({"-p", std::to_string(holder.port)}));
    auto status = server.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 252);
    EXPECT_NE(server.errors().find("Error: bind failed. Error = 98, exit\n"), std::string::npos)
        << server.errors();
}

// A server stopped while clients are connected leaves their connections
// waiting out TIME-WAIT on its port; a new server started on that port at
// once must still bind it (a restart of the service with an IDE attached).
TEST_F(ServerProcess, RestartBindsThePortAtOnceWithConnectionsInTimeWait)
{
    start();
    const std::string port = std::to_string(server.port());
    std::vector<e2e::TcpClient> clients(3);
    for (e2e::TcpClient &c : clients) {
        connect(c);
        EXPECT_EQ(c.request_line("hello\n").value_or(""), kUnknown);
    }
    ASSERT_TRUE(server.signal(SIGINT));
    ASSERT_TRUE(server.wait_exit().has_value());
    // The server closed first: its side of each connection waits in TIME-WAIT
    // once the client closes too.
    for (e2e::TcpClient &c : clients) {
        EXPECT_TRUE(c.wait_closed());
        c.close();
    }

    e2e::TestServer again(bus);
    e2e::ServerOptions options;
    options.pass_port = false;
    options.args = {"-p", port};
    ASSERT_TRUE(again.start(options));
    e2e::TcpClient client;
    ASSERT_TRUE(client.connect(server.port())) << again.log() << again.errors();
    EXPECT_EQ(client.request_line("hello\n").value_or(""), kUnknown) << again.errors();
    EXPECT_TRUE(again.running());
}

// The interrupt ends the server at once (well within one 30-second wait),
// with or without a connected client.
TEST_F(ServerProcess, InterruptClosesEverySocketAndEndsWith2)
{
    for (bool with_client : {false, true}) {
        start();
        e2e::TcpClient client;
        if (with_client) {
            connect(client);
            EXPECT_EQ(client.request_line("hello\n").value_or(""), kUnknown);
        }
        ASSERT_TRUE(server.signal(SIGINT));
        auto status = server.wait_exit(5000);
        ASSERT_TRUE(status.has_value()) << "the interrupt was not acted on";
        EXPECT_TRUE(status->exited());
        EXPECT_EQ(status->code, 2);
        EXPECT_EQ(server.output(), "Ctrl-C event\n");
        EXPECT_NE(server.log().find("Info : ctrl_handler 2\n"), std::string::npos) << server.log();
        if (with_client) {
            EXPECT_TRUE(client.wait_closed(2000));
        }
    }
}

// With auto-exit, the first departure arms the exit; the server still
// serves the clients that are connected and ends (status 1) once none is.
TEST_F(ServerProcess, AutoExitWaitsForTheLastClient)
{
    start({"-a"});
    e2e::TcpClient first, second, third;
    connect(first);
    connect(second);
    EXPECT_EQ(first.request_line("hello\n").value_or(""), kUnknown);
    first.close();
    ASSERT_TRUE(server.wait_log(kPeerClosed));

    connect(third);
    EXPECT_EQ(third.request_line("still serving\n").value_or(""), kUnknown);
    third.close();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(second.request_line("hello again\n").value_or(""), kUnknown);

    second.close();
    auto status = server.wait_exit(5000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    // One address line for the listening socket and one per client; one
    // close line per client.
    std::string log = server.log();
    EXPECT_EQ(count_of(log, kRemote), 4u) << log;
    EXPECT_EQ(count_of(log, kPeerClosed), 3u) << log;
}

TEST_F(ServerProcess, ClientsReadyTogetherAreServedInConnectionOrder)
{
    start({"-d3"});
    e2e::TcpClient first, second;
    connect(first);
    connect(second);
    ASSERT_TRUE(wait_log_count("Added accepted socket", 2));
    pause();
    ASSERT_TRUE(second.send("from-second\n"));
    ASSERT_TRUE(first.send("from-first\n"));
    resume();
    EXPECT_EQ(first.recv_line().value_or(""), kUnknown);
    EXPECT_EQ(second.recv_line().value_or(""), kUnknown);
    std::string log = server.log();
    size_t a = log.find("unknown command received from-first");
    size_t b = log.find("unknown command received from-second");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
}

// Being stopped and continued (job control, a debugger attaching) is not a
// failed wait: the server neither logs one nor pauses for it.
TEST_F(ServerProcess, StopAndContinueAreNotAFailedWait)
{
    start();
    e2e::TcpClient client;
    connect(client);
    EXPECT_EQ(client.request_line("before\n").value_or(""), kUnknown);
    for (int i = 0; i < 3; i++) {
        pause();
        resume();
    }
    EXPECT_EQ(client.request_line("after\n").value_or(""), kUnknown);
    EXPECT_EQ(server.log().find("select failed"), std::string::npos) << server.log();
}

TEST_F(ServerProcess, RequestOfAClientReadyWhileAnotherClosesIsNotLost)
{
    start();
    e2e::TcpClient leaving, staying;
    connect(leaving);
    connect(staying);
    EXPECT_EQ(staying.request_line("first\n").value_or(""), kUnknown);
    pause();
    leaving.close();
    ASSERT_TRUE(staying.send("second\n"));
    resume();
    EXPECT_EQ(staying.recv_line().value_or(""), kUnknown);
    EXPECT_TRUE(server.wait_log(kPeerClosed));
}

// One receive takes at most 32767 bytes: a text request that fills them is
// one request, and what follows is the next one (here binary command 6).
TEST_F(ServerProcess, FullSizeRequestIsOneRequestAndTheRestIsTheNext)
{
    start();
    e2e::TcpClient client;
    connect(client);
    std::vector<uint8_t> bytes(32767, 'x');
    std::vector<uint8_t> version_request = e2e::binary_request(6, 16);
    bytes.insert(bytes.end(), version_request.begin(), version_request.end());
    pause();
    ASSERT_TRUE(client.send(bytes));
    resume();
    EXPECT_EQ(client.recv_line().value_or(""), kUnknown);
    auto reply = client.recv_exact(16);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(e2e::get_u32(*reply, 0), 1u);
    EXPECT_EQ(e2e::get_u32(*reply, 4) & 0xFF, 1u);
    EXPECT_TRUE(client.recv_some(300).empty());
}

// A client that holds several associations loses all of them when it leaves.
class LeavingClient : public e2e::CommandServerTest {};

TEST_F(LeavingClient, EveryAssociationOfALeavingClientIsClosed)
{
    const std::string serial = "LEAVINGCLIENT00000000001";
    start({emu::v2_probe(serial)});
    const uint32_t id = e2e::probe_id_of(serial);
    for (int i = 0; i < 2; i++) {
        auto opened = ask(client, e2e::open_request(id), 8);
        ASSERT_EQ(e2e::get_u32(opened, 0), e2e::kStatusOk);
    }
    auto other = connect_client();
    auto count = ask(*other, e2e::u32_request(e2e::kCmdNbOfDevClients, id), 4);
    EXPECT_EQ(e2e::get_u32(count, 0), 2u);

    client.close();
    ASSERT_TRUE(server->wait_log(kPeerClosed));
    count = ask(*other, e2e::u32_request(e2e::kCmdNbOfDevClients, id), 4);
    EXPECT_EQ(e2e::get_u32(count, 0), 0u);
}

}  // namespace

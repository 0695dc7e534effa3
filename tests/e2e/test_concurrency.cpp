// Several clients at once: requests on one probe while another probe serves
// a long read, while a probe is busy or while a client holds a memory write
// without its data; two clients of one probe taking turns; opens, closes,
// refreshes and leaving clients while a transfer runs.
//
// The emulated probes are slow and answer one exchange at a time, so the
// tests assert the order in which replies come, never how fast.

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hw/probe_commands.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kSerialA = "CONCURRENCY-A-0123456789";
const std::string kSerialB = "CONCURRENCY-B-0123456789";

// 1 MiB: more than a thousand exchanges with the probe.
constexpr uint32_t kLongReadWords = 0x40000;
constexpr uint32_t kLongReadBytes = kLongReadWords * 4;
constexpr uint32_t kAddress = 0x20000000;
// A long read takes many seconds on the emulated bus of a loaded machine.
constexpr int kLongTimeoutMs = 120000;
// A stalled probe: each of its replies comes 10 s after its command block
// (the server's wait for one transfer lengthened for the test so that the
// exchange succeeds). The others are answered meanwhile within a tenth of it.
constexpr unsigned kStalledLatencyMs = 10000;
constexpr auto kAnsweredWithin = std::chrono::milliseconds(kStalledLatencyMs / 10);

// The server started meanwhile waits this long for one transfer.
class TestUsbTimeout {
 public:
    explicit TestUsbTimeout(int ms)
    {
        setenv("ZOLVIX_TEST_USB_TIMEOUT_MS", std::to_string(ms).c_str(), 1);
    }
    ~TestUsbTimeout() { unsetenv("ZOLVIX_TEST_USB_TIMEOUT_MS"); }
};

std::string read_mem_line(uint32_t cookie, uint32_t address, uint32_t size, uint32_t count)
{
    char line[96];
    std::snprintf(line, sizeof(line), "zolvix-tcp-read-mem %u %x %x %x 0\n", cookie, address, size,
                  count);
    return line;
}

std::string status_line(uint32_t cookie)
{
    return "zolvix-usb-get-status " + std::to_string(cookie) + "\n";
}

class Concurrency : public CommandServerTest {
 protected:
    // Opens the probe on `c` and enters debug mode; the cookie id.
    uint32_t open_ready(TcpClient &c, const emu::Probe &probe)
    {
        const uint32_t cookie = open_text(c, probe);
        EXPECT_NE(cookie, 0u);
        EXPECT_EQ(ask(c, "zolvix-usb-init-mode " + std::to_string(cookie) + " 0 1\n"), "1 0\n");
        return cookie;
    }
    // Waits, bounded, until the probe has taken at least n exchanges since
    // its log was cleared.
    static bool wait_exchanges(const emu::Probe &probe, size_t n)
    {
        for (int i = 0; i < 2000 && probe.log().size() < n; i++)
            std::this_thread::sleep_for(10ms);
        return probe.log().size() >= n;
    }
    // Asks `request` on `c`: the reply, which must come within
    // kAnsweredWithin.
    static std::string ask_at_once(TcpClient &c, const std::string &request)
    {
        const auto start = std::chrono::steady_clock::now();
        std::string reply = ask(c, request);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin) << request;
        return reply;
    }
    // True when no byte of a reply has reached `c` yet.
    static bool nothing_yet(TcpClient &c) { return c.recv_some(0).empty(); }

    // Reads the reply of a long read started on `c` and checks it whole.
    static void expect_long_read(TcpClient &c, const emu::Probe &probe, uint32_t bytes)
    {
        EXPECT_EQ(c.recv_line(kLongTimeoutMs).value_or(""), "1 0 " + std::to_string(bytes) + "\n");
        const auto data = c.recv_exact(bytes, kLongTimeoutMs);
        ASSERT_TRUE(data.has_value());
        EXPECT_TRUE(*data == probe.read_memory(kAddress, bytes));
    }
};

TEST_F(Concurrency, OtherProbeIsServedWhileOneServesALongRead)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB)});
    auto b = connect_client();
    const uint32_t cookie_a = open_ready(client, *probes[0]);
    const uint32_t cookie_b = open_ready(*b, *probes[1]);
    const std::string status = ask(*b, status_line(cookie_b));
    ASSERT_EQ(status.rfind("1 ", 0), 0u);

    probes[0]->clear_log();
    ASSERT_TRUE(client.send(read_mem_line(cookie_a, kAddress, 4, kLongReadWords)));
    ASSERT_TRUE(wait_exchanges(*probes[0], 4));
    EXPECT_EQ(ask(*b, status_line(cookie_b)), status);
    EXPECT_EQ(ask(*b, "get-nb-zolvix\n"), "1 2\n");
    EXPECT_TRUE(nothing_yet(client)) << "the long read ended before the other probe answered";
    expect_long_read(client, *probes[0], kLongReadBytes);
}

TEST_F(Concurrency, ClientsOfOneProbeTakeTurnsDuringALongRead)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    auto b = connect_client();
    const uint32_t cookie_a = open_ready(client, probe);
    const uint32_t cookie_b = open_ready(*b, probe);
    const std::string status = ask(*b, status_line(cookie_b));

    probe.clear_log();
    ASSERT_TRUE(client.send(read_mem_line(cookie_a, kAddress, 4, kLongReadWords)));
    ASSERT_TRUE(wait_exchanges(probe, 4));
    EXPECT_EQ(ask(*b, status_line(cookie_b)), status);
    EXPECT_TRUE(nothing_yet(client)) << "the short request waited for the whole long read";
    expect_long_read(client, probe, kLongReadBytes);

    // The read's own exchanges are what they are alone: contiguous chunks
    // covering the range once, in order, whatever came between them.
    uint32_t next = kAddress;
    for (const emu::Exchange &e : probe.log_of(emu::cmd(CMD_DEBUG, DEBUG_READMEM_32BIT))) {
        ASSERT_EQ(e.u32_at(2), next);
        next += e.u16_at(6);
    }
    EXPECT_EQ(next, kAddress + kLongReadBytes);
}

// A busy probe retries for its own client only; the retries of one chunk
// let the other clients of the probe in between.
TEST_F(Concurrency, BusyProbeHoldsOnlyItsOwnClients)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB)});
    emu::Probe &busy = *probes[0];
    auto same_probe = connect_client();
    auto other_probe = connect_client();
    const uint32_t cookie_a = open_ready(client, busy);
    const uint32_t cookie_same = open_ready(*same_probe, busy);
    const uint32_t cookie_other = open_ready(*other_probe, *probes[1]);
    const std::string status = ask(*other_probe, status_line(cookie_other));

    // Eleven busy replies: the retries sleep about two seconds in all.
    busy.clear_log();
    busy.inject_busy(emu::kStatusApWait, 11);
    ASSERT_TRUE(client.send(read_mem_line(cookie_a, kAddress, 4, 0x400)));
    ASSERT_TRUE(wait_exchanges(busy, 4));
    EXPECT_EQ(ask(*other_probe, "get-nb-zolvix\n"), "1 2\n");
    EXPECT_EQ(ask(*other_probe, status_line(cookie_other)), status);
    EXPECT_EQ(ask(*same_probe, "get-nb-usb-client " + std::to_string(probe_id_of(kSerialA)) + "\n"),
              "1 2\n");
    EXPECT_EQ(ask(*same_probe, status_line(cookie_same)).rfind("1 ", 0), 0u);
    EXPECT_TRUE(nothing_yet(client)) << "the busy read ended before the others were answered";
    expect_long_read(client, busy, 0x1000);
}

// A client that announces a memory write and holds back its data holds no
// one: the loop gathers the data as it comes.
TEST_F(Concurrency, UnfinishedWriteHoldsNoOne)
{
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    emu::Probe &probe = *probes[0];
    const uint32_t cookie = open_ready(client, probe);
    auto other = connect_client();
    const uint32_t other_cookie = open_ready(*other, probe);

    std::vector<uint8_t> data(0x100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string header =
        "zolvix-tcp-write-mem " + std::to_string(cookie) + " 20004000 1 100 0\n";
    std::vector<uint8_t> first(header.begin(), header.end());
    first.insert(first.end(), data.begin(), data.begin() + 0x40);
    ASSERT_TRUE(client.send(first));
    ASSERT_TRUE(server->wait_log("tcp-write-mem : p(1)"));

    EXPECT_EQ(ask(*other, "get-nb-zolvix\n"), "1 1\n");
    EXPECT_EQ(ask(*other, status_line(other_cookie)).rfind("1 ", 0), 0u);
    EXPECT_TRUE(nothing_yet(client));

    ASSERT_TRUE(client.send(std::vector<uint8_t>(data.begin() + 0x40, data.end())));
    EXPECT_EQ(client.recv_line().value_or(""), "1 0\n");
    EXPECT_EQ(probe.read_memory(0x20004000, data.size()), data);
}

// A reply larger than the sockets hold goes out as the client takes it; a
// client that does not read holds no one meanwhile.
TEST_F(Concurrency, SlowReaderHoldsNoOne)
{
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    emu::Probe &probe = *probes[0];
    const uint32_t cookie = open_ready(client, probe);
    auto other = connect_client();
    const uint32_t other_cookie = open_ready(*other, probe);

    constexpr uint32_t kWords = 0x10000;  // 256 KiB: far more than the socket buffers
    ASSERT_TRUE(client.send(read_mem_line(cookie, kAddress, 4, kWords)));
    ASSERT_TRUE(server->wait_log("work(0) with the socket", kLongTimeoutMs));
    EXPECT_EQ(ask(*other, "get-nb-zolvix\n"), "1 1\n");
    EXPECT_EQ(ask(*other, status_line(other_cookie)).rfind("1 ", 0), 0u);
    expect_long_read(client, probe, kWords * 4);
}

// Closes, a client leaving and a refresh while a transfer runs on the probe
// wait for it; meanwhile the loop answers the rest, and everything ends with
// the replies and registry it would have had one after the other.
TEST_F(Concurrency, RegistryChangesWaitForTheRunningTransfer)
{
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    emu::Probe &probe = *probes[0];
    auto closer = connect_client();
    auto leaver = connect_client();
    auto refresher = connect_client();
    auto watcher = connect_client();
    const uint32_t cookie = open_ready(client, probe);
    const uint32_t closer_cookie = open_ready(*closer, probe);
    ASSERT_NE(open_ready(*leaver, probe), 0u);

    probe.clear_log();
    ASSERT_TRUE(client.send(read_mem_line(cookie, kAddress, 4, kLongReadWords)));
    ASSERT_TRUE(wait_exchanges(probe, 4));
    leaver->close();
    ASSERT_TRUE(server->wait_log("recv returned 0"));
    // The client that left is not counted, though its association waits.
    EXPECT_EQ(ask(*watcher, "get-nb-tcp-client\n"), "1 4\n");
    ASSERT_TRUE(closer->send("close-device " + std::to_string(closer_cookie) + "\n"));
    ASSERT_TRUE(refresher->send("usb-refresh\n"));
    EXPECT_EQ(ask(*watcher, "get-nb-zolvix\n"), "1 1\n");

    expect_long_read(client, probe, kLongReadBytes);
    EXPECT_EQ(closer->recv_line(kLongTimeoutMs).value_or(""), "1\n");
    EXPECT_EQ(refresher->recv_line(kLongTimeoutMs).value_or(""), "1 0\n");
    EXPECT_EQ(ask(*watcher, "get-nb-usb-client " + std::to_string(probe_id_of(kSerialA)) + "\n"),
              "1 1\n");
    // The remaining client's association survived the refresh.
    EXPECT_EQ(ask(read_mem_line(cookie, kAddress, 4, 1)), "1 0 4\n");
    EXPECT_FALSE(server->log().find("could not be closed") != std::string::npos);
}

// A refresh behind a long read runs at the read's next exchange boundary,
// not after the whole read; the read goes on with the reopened probe, its
// data and its own exchanges what they would be alone.
TEST_F(Concurrency, RefreshRunsAtTheNextExchangeBoundaryOfALongRead)
{
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    emu::Probe &probe = *probes[0];
    auto refresher = connect_client();
    const uint32_t cookie = open_ready(client, probe);

    probe.clear_log();
    ASSERT_TRUE(client.send(read_mem_line(cookie, kAddress, 4, kLongReadWords)));
    ASSERT_TRUE(wait_exchanges(probe, 4));
    ASSERT_TRUE(refresher->send(std::string_view("usb-refresh\n")));
    EXPECT_EQ(refresher->recv_line(kLongTimeoutMs).value_or(""), "1 0\n");
    EXPECT_TRUE(nothing_yet(client)) << "the refresh waited for the whole read";
    expect_long_read(client, probe, kLongReadBytes);

    uint32_t next = kAddress;
    for (const emu::Exchange &e : probe.log_of(emu::cmd(0xF2, 0x07))) {
        ASSERT_EQ(e.u32_at(2), next);
        next += e.u16_at(6);
    }
    EXPECT_EQ(next, kAddress + kLongReadBytes);
    EXPECT_EQ(ask(read_mem_line(cookie, kAddress, 4, 1)), "1 0 4\n");
}

// An open whose probe stalls holds no one else: the loop answers the
// no-probe requests and another probe serves its clients while the open's
// exchange waits.
TEST_F(Concurrency, StalledOpenHoldsNoOne)
{
    TestUsbTimeout usb_timeout(6 * kStalledLatencyMs);
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB)}, {"-d3"});
    auto other = connect_client();
    const uint32_t cookie_b = open_ready(*other, *probes[1]);
    const std::string status = ask(*other, status_line(cookie_b));
    ASSERT_EQ(status.rfind("1 ", 0), 0u);

    probes[0]->set_latency_ms(kStalledLatencyMs);
    char open_line[48];
    std::snprintf(open_line, sizeof open_line, "open-device %x\n", probe_id_of(kSerialA));
    ASSERT_TRUE(client.send(std::string(open_line)));
    ASSERT_TRUE(server->wait_log("call zolvix_usb_version"));
    EXPECT_EQ(ask_at_once(*other, "get-nb-zolvix\n"), "1 2\n");
    EXPECT_EQ(ask_at_once(*other, status_line(cookie_b)), status);
    EXPECT_TRUE(nothing_yet(client)) << "the open ended before the others were answered";

    const std::string cookie_a = std::to_string(cookie_b + 1);
    EXPECT_EQ(client.recv_line(kLongTimeoutMs).value_or(""), "1 " + cookie_a + "\n");
    probes[0]->set_latency_ms(0);
    EXPECT_EQ(ask("zolvix-usb-init-mode " + cookie_a + " 0 1\n"), "1 0\n");
}

// A refresh whose reopen of a probe in use stalls holds only the probes:
// the loop answers the no-probe requests meanwhile.
TEST_F(Concurrency, StalledRefreshHoldsOnlyTheProbes)
{
    TestUsbTimeout usb_timeout(6 * kStalledLatencyMs);
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    auto other = connect_client();
    const uint32_t cookie = open_ready(client, *probes[0]);

    probes[0]->set_latency_ms(kStalledLatencyMs);
    ASSERT_TRUE(client.send(std::string_view("usb-refresh\n")));
    ASSERT_TRUE(server->wait_log("usb already opened"));
    EXPECT_EQ(ask_at_once(*other, "get-nb-zolvix\n"), "1 1\n");
    EXPECT_EQ(ask_at_once(*other, "get-nb-tcp-client\n"), "1 2\n");
    EXPECT_TRUE(nothing_yet(client)) << "the refresh ended before the others were answered";

    EXPECT_EQ(client.recv_line(kLongTimeoutMs).value_or(""), "1 0\n");
    probes[0]->set_latency_ms(0);
    EXPECT_EQ(ask(read_mem_line(cookie, kAddress, 4, 1)), "1 0 4\n");
}

// A client that leaves while a refresh runs has its association closed once
// the refresh is over: the refresh closes and reopens every open handle, so
// a close beside it would talk through a handle being replaced.
TEST_F(Concurrency, LeavingClientIsClosedAfterARunningRefresh)
{
    TestUsbTimeout usb_timeout(6 * kStalledLatencyMs);
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    auto leaver = connect_client();
    open_ready(client, *probes[0]);
    open_ready(*leaver, *probes[0]);

    probes[0]->set_latency_ms(kStalledLatencyMs);
    ASSERT_TRUE(client.send(std::string_view("usb-refresh\n")));
    ASSERT_TRUE(server->wait_log("usb already opened"));
    leaver.reset();
    ASSERT_TRUE(server->wait_log("Remote side has closed gracefully"));
    EXPECT_EQ(client.recv_line(kLongTimeoutMs).value_or(""), "1 0\n");
    probes[0]->set_latency_ms(0);

    ASSERT_TRUE(server->wait_log("call close_connection"));
    const std::string log = server->log();
    EXPECT_LT(log.find("Remove process"), log.find("exit_mode")) << log;
}

// A refresh waits until no probe has a request in flight; requests that come
// meanwhile wait behind it, so a steady stream on another probe does not put
// it off.
TEST_F(Concurrency, RefreshIsNotPutOffByAStreamOfRequests)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB)});
    std::vector<std::unique_ptr<TcpClient>> streamers;
    std::vector<uint32_t> cookies;
    for (int i = 0; i < 3; i++) {
        streamers.push_back(connect_client());
        cookies.push_back(open_ready(*streamers.back(), *probes[1]));
    }
    auto refresher = connect_client();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> running{static_cast<int>(streamers.size())};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < streamers.size(); i++)
        threads.emplace_back([&, i] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                if (ask(*streamers[i], status_line(cookies[i])).rfind("1 ", 0) != 0)
                    break;
                answered++;
            }
            running--;
        });
    for (int i = 0; i < 2000 && answered < 20; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(answered.load(), 20);

    EXPECT_EQ(ask(*refresher, "usb-refresh\n"), "1 0\n");
    // Answered while every stream still ran, not once they had given up.
    EXPECT_EQ(running.load(), static_cast<int>(streamers.size()));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    // The streams go on after the refresh.
    EXPECT_EQ(ask(*streamers[0], status_line(cookies[0])).rfind("1 ", 0), 0u);
}

}  // namespace

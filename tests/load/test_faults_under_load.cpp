// Faults while other clients keep the server busy: a probe unplugged during
// a stream of forwarded commands and during 64 KiB memory reads, a probe
// that stops answering, a client that vanishes in the middle of a large
// reply, Ctrl-C, and a soak of connect/open/close/refresh cycles. In every
// case the clients of the other probe must see every reply exactly as a
// quiet server gives it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hw/probe_commands.h"
#include "load_support.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;

constexpr char kSerialA[] = "FAULTPROBEA0000000000001";
constexpr char kSerialB[] = "FAULTPROBEB0000000000002";
constexpr uint32_t kAddress = 0x20000000;
const std::array<uint8_t, 16> kVersionBlock = block_of({0xF1, 0x80});

class FaultsUnderLoad : public ::testing::Test {
 protected:
    void SetUp() override
    {
        ASSERT_TRUE(load::raise_descriptor_limit(2048));
        probe_a = &bus.add_probe(emu::v2_probe(kSerialA));
        probe_b = &bus.add_probe(emu::v2_probe(kSerialB));
        server = std::make_unique<TestServer>(bus);
        ASSERT_TRUE(server->start());
    }

    // Opens a probe on a connected client; the cookie id (0 on failure).
    static uint32_t open(TcpClient &c, const char *serial)
    {
        auto reply = c.request(open_request(probe_id_of(serial)), 8);
        return reply && get_u32(*reply, 0) == kStatusOk ? get_u32(*reply, 4) : 0;
    }

    // `count` clients of probe B, each sending `steps` requests that reach
    // the probe (forwarded version query, 16-byte memory read) or not, with
    // the replies a quiet server gives them.
    std::vector<load::Client> probe_b_clients(unsigned count, unsigned steps)
    {
        std::vector<load::Client> clients(count);
        for (load::Client &c : clients) {
            c.fd = load::connect_loopback(server->port());
            EXPECT_GE(c.fd, 0);
            TcpClient setup;
            EXPECT_TRUE(setup.connect(server->port()));
            // The open and the reference replies go over a connection of
            // their own; the cookie id works from any connection.
            const uint32_t cookie = open(setup, kSerialB);
            EXPECT_NE(cookie, 0u);
            // Each request with the shape of its reply: a line (or none)
            // followed by a number of bytes.
            struct Shape {
                std::vector<uint8_t> request;
                bool line;
                size_t bytes;
            };
            const Shape shapes[] = {
                {forward_request(cookie, kVersionBlock, 1, 6), false, 10},
                {to_bytes("zolvix-tcp-read-mem " + std::to_string(cookie) + " 20000000 4 4 0\n"),
                 true, 16},
                {to_bytes("get-version\n"), true, 0},
                {binary_request(kCmdApiVersion), false, 16},
            };
            std::vector<load::Step> reference;
            for (const Shape &shape : shapes) {
                EXPECT_TRUE(setup.send(shape.request));
                std::vector<uint8_t> reply;
                if (shape.line)
                    reply = to_bytes(setup.recv_line().value_or(""));
                const auto rest = setup.recv_exact(shape.bytes).value_or(std::vector<uint8_t>{});
                reply.insert(reply.end(), rest.begin(), rest.end());
                EXPECT_FALSE(reply.empty());
                reference.push_back({shape.request, reply});
            }
            for (unsigned n = 0; n < steps; n++)
                c.steps.push_back(reference[n % reference.size()]);
            cookies_b.push_back(cookie);
            setups.push_back(std::move(setup));
        }
        return clients;
    }

    void TearDown() override
    {
        setups.clear();
        server.reset();
    }

    emu::Bus bus;
    emu::Probe *probe_a = nullptr;
    emu::Probe *probe_b = nullptr;
    std::unique_ptr<TestServer> server;
    std::vector<uint32_t> cookies_b;
    std::vector<TcpClient> setups;
};

void expect_untouched(std::vector<load::Client> &clients, load::Stats &stats, bool finished)
{
    EXPECT_TRUE(finished);
    EXPECT_EQ(stats.mismatches, 0u);
    for (load::Client &c : clients) {
        EXPECT_TRUE(c.done);
        EXPECT_EQ(c.mismatches, 0u) << c.first_mismatch;
        ::close(c.fd);
    }
}

TEST_F(FaultsUnderLoad, UnplugDuringForwardedStreamAndLargeReadThenReplugAndReopen)
{
    auto clients = probe_b_clients(6, 400);

    // A stream of forwarded version queries to probe A.
    std::atomic<int> stream_ok{0};
    std::atomic<bool> unplugged{false};
    int failed_after_unplug = 0;
    bool stream_framed = true;
    TcpClient streamer;
    ASSERT_TRUE(streamer.connect(server->port()));
    const uint32_t stream_cookie = open(streamer, kSerialA);
    ASSERT_NE(stream_cookie, 0u);
    // 64 KiB memory reads from probe A.
    std::vector<int> read_results;
    bool reads_framed = true;
    TcpClient reader;
    ASSERT_TRUE(reader.connect(server->port()));
    const uint32_t read_cookie = open(reader, kSerialA);
    ASSERT_NE(read_cookie, 0u);

    load::Stats stats;
    bool finished = false;
    std::thread others([&] { finished = load::drive(clients, stats, 300); });
    std::thread stream([&] {
        while (failed_after_unplug < 20) {
            auto reply = streamer.request(forward_request(stream_cookie, kVersionBlock, 1, 6), 10);
            if (!reply) {
                stream_framed = false;
                return;
            }
            if (get_u32(*reply, 0) == kStatusOk)
                stream_ok++;
            else if (unplugged)
                failed_after_unplug++;
        }
    });

    std::thread reads([&] {
        const std::string request =
            "zolvix-tcp-read-mem " + std::to_string(read_cookie) + " 20000000 4 4000 0\n";
        while (read_results.size() < 2 || read_results.back() == 0) {
            auto line = reader.request_line(request, 30000);
            int result = 0;
            unsigned length = 0;
            if (!line || std::sscanf(line->c_str(), "1 %d %u", &result, &length) != 2 ||
                length != 0x10000 || !reader.recv_exact(length, 30000)) {
                reads_framed = false;
                return;
            }
            read_results.push_back(result);
            if (read_results.size() > 50)
                return;
        }
    });

    while (stream_ok < 30 && stream_framed)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bus.unplug(*probe_a);
    unplugged = true;
    stream.join();
    reads.join();
    EXPECT_TRUE(stream_framed);
    EXPECT_EQ(failed_after_unplug, 20);
    EXPECT_TRUE(reads_framed);
    EXPECT_FALSE(read_results.empty());
    if (!read_results.empty()) {
        EXPECT_LT(read_results.back(), 0) << "reads after the unplug must fail";
    }

    // A refresh drops the probe; its cookie ids are refused from then on.
    // (The other probe's clients are still streaming.)
    auto refreshed = streamer.request(binary_request(kCmdRefresh), 4);
    EXPECT_EQ(get_u32(refreshed.value_or(std::vector<uint8_t>{}), 0), kStatusOk);
    auto stale = streamer.request(forward_request(stream_cookie, kVersionBlock, 1, 6), 10);
    EXPECT_EQ(stale.value_or(std::vector<uint8_t>{}).size(), 10u);
    EXPECT_EQ(get_u32(stale.value_or(std::vector<uint8_t>{}), 0), kStatusFail);
    others.join();
    expect_untouched(clients, stats, finished);

    // Plugged in again: a refresh finds it under the same probe id.
    bus.replug(*probe_a);
    ASSERT_TRUE(streamer.request(binary_request(kCmdRefresh), 4));
    const uint32_t reopened = open(streamer, kSerialA);
    ASSERT_NE(reopened, 0u);
    EXPECT_NE(reopened, stream_cookie);
    auto version = streamer.request(forward_request(reopened, kVersionBlock, 1, 6), 10);
    ASSERT_TRUE(version);
    EXPECT_EQ(get_u32(*version, 0), kStatusOk);
    EXPECT_TRUE(server->running());
}

TEST_F(FaultsUnderLoad, ProbeThatNeverAnswersCostsItsTransferTimeOutOnly)
{
    TcpClient a;
    ASSERT_TRUE(a.connect(server->port()));
    const uint32_t cookie = open(a, kSerialA);
    ASSERT_NE(cookie, 0u);
    auto clients = probe_b_clients(4, 100);

    probe_a->inject_stall(emu::cmd(CMD_GET_VERSION));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.send(forward_request(cookie, kVersionBlock, 1, 6)));
    load::Stats stats;
    const bool finished = load::drive(clients, stats, 120);
    auto reply = a.recv_exact(10, 30000);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_EQ(get_u32(*reply, 0), kStatusFail);
    EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "the transfer time-out is 2000 ms";
    expect_untouched(clients, stats, finished);

    // The probe answers again.
    auto again = a.request(forward_request(cookie, kVersionBlock, 1, 6), 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(get_u32(*again, 0), kStatusOk);
}

TEST_F(FaultsUnderLoad, ClientVanishingDuringALargeReplyLeavesTheOthersServed)
{
    auto clients = probe_b_clients(4, 200);
    load::Stats stats;
    bool finished = false;
    std::thread others([&] { finished = load::drive(clients, stats, 300); });

    for (int round = 0; round < 3; round++) {
        // No association: the 16 MiB reply still carries every data byte.
        TcpClient leaving;
        EXPECT_TRUE(leaving.connect(server->port()));
        EXPECT_TRUE(leaving.send("zolvix-tcp-read-mem 0 0 1 1000000 0\n"));
        EXPECT_FALSE(leaving.recv_exact(100000).value_or(std::vector<uint8_t>{}).empty());
        leaving.close();  // unread data: the server's send meets a reset
    }
    others.join();
    expect_untouched(clients, stats, finished);

    TcpClient last;
    ASSERT_TRUE(last.connect(server->port()));
    auto reply = last.request_line("get-nb-zolvix\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "1 2\n");
}

TEST_F(FaultsUnderLoad, InterruptUnderLoadEndsWithStatus2AndCutsNoReply)
{
    // Requests answered by the server itself: the interrupt is taken between
    // requests, so no reply may be cut.
    std::vector<load::Client> clients(200);
    const std::vector<load::Step> steps = {
        {to_bytes("get-nb-zolvix\n"), to_bytes("1 2\n")},
        {binary_request(kCmdGetNbDev), {2, 0, 0, 0}},
        {to_bytes("bogus\n"), to_bytes("0 unknown_command\n")},
    };
    for (load::Client &c : clients) {
        c.fd = load::connect_loopback(server->port());
        ASSERT_GE(c.fd, 0);
        for (int n = 0; n < 3000; n++)
            c.steps.push_back(steps[n % steps.size()]);
    }
    load::Stats stats;
    std::atomic<unsigned> replies{0};
    std::thread others([&] {
        load::drive(clients, stats, 120, [&](load::Client &, const auto &) { replies++; });
    });
    // The interrupt comes once the load is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (replies < 20000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool signalled = server->signal(SIGINT);
    const auto status = server->wait_exit(5000);
    others.join();
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 2);
    EXPECT_NE(server->output().find("Ctrl-C event"), std::string::npos);
    std::printf("replies before the interrupt: %llu\n",
                static_cast<unsigned long long>(stats.replies));
    EXPECT_GT(stats.replies, 0u);
    EXPECT_EQ(stats.mismatches, 0u);
    for (load::Client &c : clients) {
        EXPECT_TRUE(c.closed || c.refused);
        EXPECT_TRUE(c.received.empty()) << "a reply was cut by the interrupt";
        ::close(c.fd);
    }
}

TEST_F(FaultsUnderLoad, SoakOfConnectOpenCloseRefreshCyclesLeavesDescriptorsFlat)
{
    constexpr int kWarmUp = 20;
    constexpr int kCycles = 300;
    // Sampled with one client connected, once the server has seen every
    // earlier connection end (it counts the listening socket and this one).
    auto sample = [&](unsigned &fds, unsigned long &rss) {
        TcpClient sampler;
        ASSERT_TRUE(sampler.connect(server->port()));
        ASSERT_EQ(sampler.request_line("get-nb-tcp-client\n").value_or(""), "1 1\n");
        fds = load::open_descriptors(server->pid());
        rss = load::resident_kib(server->pid());
    };
    unsigned fds_before = 0;
    unsigned long rss_before = 0;
    for (int cycle = 0; cycle < kWarmUp + kCycles; cycle++) {
        if (cycle == kWarmUp)
            sample(fds_before, rss_before);
        TcpClient c;
        ASSERT_TRUE(c.connect(server->port()));
        const uint32_t cookie = open(c, cycle % 2 ? kSerialA : kSerialB);
        ASSERT_NE(cookie, 0u) << "cycle " << cycle;
        auto version = c.request(forward_request(cookie, kVersionBlock, 1, 6), 10);
        ASSERT_TRUE(version);
        ASSERT_EQ(get_u32(*version, 0), kStatusOk);
        // Every third association is closed by the client, the others end
        // with their connection.
        if (cycle % 3 == 0) {
            ASSERT_TRUE(c.request(u32_request(kCmdCloseDev, cookie), 4));
        }
        auto refreshed = c.request(binary_request(kCmdRefresh), 4);
        ASSERT_TRUE(refreshed);
        ASSERT_EQ(get_u32(*refreshed, 0), kStatusOk);
    }
    unsigned fds_after = 0;
    unsigned long rss_after = 0;
    sample(fds_after, rss_after);
    // The last clients' probe handles are closed on the probes' workers just
    // after their connections end (the count above no longer shows them), so
    // the descriptors may take a moment to come down; a leak never does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fds_after > fds_before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fds_after = load::open_descriptors(server->pid());
    }
    std::printf("soak of %d cycles: descriptors %u -> %u, resident memory %lu -> %lu KiB\n",
                kCycles, fds_before, fds_after, rss_before, rss_after);
    EXPECT_LE(fds_after, fds_before);
}

}  // namespace

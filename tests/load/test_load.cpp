// Load: a thousand clients connected at once, each sending a hundred mixed
// requests (text and binary; some clients hold cookie ids of two emulated
// probes and read target memory through them), every reply compared byte
// for byte with the reply a quiet server gave to the same request. Clients
// whose descriptor does not fit the server's select set are refused and the
// others go on. Throughput and latency are printed, never asserted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "load_support.h"
#include "support_cmd_client.h"

namespace {

using namespace e2e;

constexpr unsigned kClients = 1000;
constexpr unsigned kRequestsPerClient = 100;
// Clients 0..kProbeClients-1 open a probe first and send every tenth
// request to it.
constexpr unsigned kProbeClients = 20;
constexpr uint32_t kReadAddress = 0x20000100;
// Clients connected beyond those that fit the server's set.
constexpr unsigned kRefusedWanted = 32;

}  // namespace

TEST(Load, ThousandClientsHundredMixedRequestsEachEveryReplyExactBeyondTheSetRefused)
{
    ASSERT_TRUE(load::raise_descriptor_limit(4 * kClients));
    emu::Bus bus;
    emu::Probe &probe_a = bus.add_probe(emu::v2_probe("LOADPROBEA00000000000001"));
    emu::Probe &probe_b = bus.add_probe(emu::v2_probe("LOADPROBEB00000000000002"));
    TestServer server(bus);
    ASSERT_TRUE(server.start());
    const uint32_t id_a = probe_id_of(probe_a.serial_text());
    const uint32_t id_b = probe_id_of(probe_b.serial_text());

    // Reference replies from one quiet client.
    std::vector<load::Step> common;
    {
        TcpClient quiet;
        ASSERT_TRUE(quiet.connect(server.port()));
        for (const std::vector<uint8_t> &request : {
                 to_bytes("get-nb-zolvix\n"),
                 binary_request(kCmdGetNbDev),
                 binary_request(kCmdApiVersion),
                 device_info_request(0, kDeviceInfoSize),
                 device_info_request(1, kDeviceInfoSize),
                 to_bytes("get-zolvix-descriptor 1\n"),
                 to_bytes("get-version\n"),
                 to_bytes("no-such-command 1 2 3\n"),
                 to_bytes("zolvix-check 0 " + load::hex(id_a) + "\n"),
                 to_bytes("get-zolvix-chosen\n"),
             }) {
            ASSERT_TRUE(quiet.send(request));
            std::vector<uint8_t> reply = quiet.recv_all(300);
            ASSERT_FALSE(reply.empty());
            common.push_back({request, reply});
        }
    }
    ASSERT_EQ(to_text(common[0].expected), "1 2\n");
    ASSERT_EQ(to_text(common[7].expected), "0 unknown_command\n");

    const std::vector<uint8_t> memory = probe_a.read_memory(kReadAddress, 16);
    ASSERT_EQ(memory, probe_b.read_memory(kReadAddress, 16));
    std::vector<uint8_t> read_reply = to_bytes("1 0 16\n");
    read_reply.insert(read_reply.end(), memory.begin(), memory.end());

    // Every descriptor from base up to 1023 can hold a client; connect a few
    // more than that.
    const unsigned base = load::open_descriptors(server.pid());
    ASSERT_LT(base + kClients, 1024u) << "the server holds " << base << " descriptors";
    const unsigned total = 1024 - base + kRefusedWanted;
    std::vector<load::Client> clients(total);
    for (unsigned i = 0; i < total; i++) {
        load::Client &c = clients[i];
        if (i < kProbeClients)
            c.steps.push_back({open_request(i % 2 ? id_b : id_a), {}});
        while (c.steps.size() < kRequestsPerClient) {
            const size_t n = c.steps.size();
            if (i < kProbeClients && n % 10 == 5)
                c.steps.push_back({{}, read_reply});  // request made once the cookie is known
            else
                c.steps.push_back(common[(i + n) % common.size()]);
        }
    }
    for (load::Client &c : clients) {
        c.fd = load::connect_loopback(server.port());
        ASSERT_GE(c.fd, 0) << std::strerror(errno);
    }

    load::Stats stats;
    const bool finished =
        load::drive(clients, stats, 600, [&](load::Client &c, const std::vector<uint8_t> &reply) {
            if (c.next != 0 || c.steps[0].request[0] != kCmdOpenDev)
                return;
            if (reply.size() != 8 || get_u32(reply, 0) != kStatusOk) {
                c.mismatches++;
                stats.mismatches++;
                return;
            }
            const std::string read = "zolvix-tcp-read-mem " + std::to_string(get_u32(reply, 4)) +
                                     " " + load::hex(kReadAddress) + " 4 4 0\n";
            for (load::Step &s : c.steps)
                if (s.request.empty())
                    s.request = to_bytes(read);
        });

    unsigned served = 0;
    unsigned refused = 0;
    std::string first_mismatch;
    for (load::Client &c : clients) {
        served += c.done ? 1 : 0;
        refused += c.refused ? 1 : 0;
        if (first_mismatch.empty())
            first_mismatch = c.first_mismatch;
        ::close(c.fd);
    }
    load::print_stats("load", stats);
    std::printf("server descriptors before the clients %u; clients %u: served %u, refused %u; "
                "replies checked %llu, mismatches %llu\n",
                base, total, served, refused, static_cast<unsigned long long>(stats.replies),
                static_cast<unsigned long long>(stats.mismatches));

    ASSERT_TRUE(finished) << "the load did not finish in time";
    EXPECT_EQ(stats.mismatches, 0u) << first_mismatch;
    EXPECT_GE(served, kClients);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(served + refused, total) << "clients cut off after some replies";
    EXPECT_EQ(stats.replies, uint64_t{served} * kRequestsPerClient);
    EXPECT_EQ(refused, load::count(server.log(), "does not fit the descriptor set"));
    EXPECT_TRUE(server.running());
}

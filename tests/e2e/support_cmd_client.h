// Client side of the command tests: the binary requests of a
// typical client and a fixture with emulated probes, a running server and
// a connected client.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_probe.h"
#include "support_server.h"

namespace e2e {

// Binary command numbers.
enum : uint8_t {
    kCmdRefresh = 0,
    kCmdGetNbDev = 1,
    kCmdGetDevInfo = 2,
    kCmdOpenDev = 3,
    kCmdCloseDev = 4,
    kCmdSendUsbCmd = 5,
    kCmdApiVersion = 6,
    kCmdNbOfDevClients = 7,
};

constexpr uint32_t kStatusOk = 1;
constexpr uint32_t kStatusFail = 4;
constexpr uint32_t kStatusNoDevice = 0x1003;
constexpr uint32_t kStatusInfoTooLarge = 0x1052;
constexpr size_t kDeviceInfoSize = 41;

// The probe id a client sees: one-at-a-time hash of the serial text, each
// byte taken as a signed value.
uint32_t probe_id_of(std::string_view serial);

// Request builders.
std::vector<uint8_t> device_info_request(uint8_t index, uint32_t size);
std::vector<uint8_t> open_request(uint32_t probe_id, uint8_t access = 0);
std::vector<uint8_t> u32_request(uint8_t command, uint32_t value);  // field at 4
// Binary command 5: the 16-byte block, the kind, the data size and the data
// to write.
std::vector<uint8_t> forward_request(uint32_t cookie_id, const std::array<uint8_t, 16> &block,
                                     int8_t kind, uint32_t buffer_size,
                                     const std::vector<uint8_t> &data = {});

// A probe command block: the given leading bytes, zeros after them.
std::array<uint8_t, 16> block_of(std::initializer_list<uint8_t> bytes);

// A running server on a bus of emulated probes, and one connected client.
// Probes are added before the server starts, so that its first enumeration
// sees them.
class CommandServerTest : public ::testing::Test {
 protected:
    // Adds `probes` to the bus, starts the server (extra arguments after the
    // driver's own) and connects `client`.
    void start(const std::vector<emu::ProbeConfig> &probes,
               const std::vector<std::string> &server_args = {});
    void TearDown() override;

    // Another connected client.
    std::unique_ptr<TcpClient> connect_client();

    // One text request and its reply line (empty when none came).
    static std::string ask(TcpClient &c, std::string_view request);
    std::string ask(std::string_view request) { return ask(client, request); }
    // A binary request and its reply of `reply_length` bytes (empty on
    // failure).
    static std::vector<uint8_t> ask(TcpClient &c, const std::vector<uint8_t> &request,
                                    size_t reply_length);
    // "open-device" for a probe; the cookie id, 0 when the open failed.
    static uint32_t open_text(TcpClient &c, const emu::Probe &probe);
    uint32_t open_text(const emu::Probe &probe) { return open_text(client, probe); }

    emu::Bus bus;
    std::vector<emu::Probe *> probes;
    std::unique_ptr<TestServer> server;
    TcpClient client;
};

}  // namespace e2e

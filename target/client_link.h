// ProbeLink over the client library: one connection to the server, one
// association with the probe, and the server's text commands for memory,
// core registers, debug registers and the probe's mode.
#pragma once

#include <optional>
#include <string>

#include "probe_link.h"
#include "probe_select.h"
#include "zolvix_client.h"

namespace zolvix::target {

struct LinkSettings {
    Address server;
    std::optional<std::string> probe;  // as --probe gives it; none: the only probe
    bool jtag = false;
    bool connect_under_reset = false;
    std::string client_name = "zolvix";  // how the server lists this client
    int timeout_ms = kDefaultTimeoutMs;
};

class ClientLink : public ProbeLink {
 public:
    ClientLink() = default;
    ~ClientLink() override { close(); }
    ClientLink(const ClientLink &) = delete;
    ClientLink &operator=(const ClientLink &) = delete;

    // Connects, chooses the probe (select_probe), opens it and brings it into
    // debug mode (with the target held in reset when asked). A probe already
    // in debug mode for another client is left as it is. On failure `why`
    // tells what went wrong as select_probe and ProbeUse tell it.
    bool open(const LinkSettings &settings, Refusal &why);
    // Lets the target's reset line go after a connection under reset.
    Result release_reset();
    // Gives the probe back as it was found (ProbeUse); false, with the
    // connection's error, when that failed.
    bool release_probe();
    // Gives the probe back, then ends the connection. False when giving the
    // probe back failed.
    bool close();

    const ProbeEntry &probe() const { return probe_; }
    uint32_t probe_id() const { return probe_.info.probe_id; }
    uint32_t cookie() const { return use_.cookie(); }
    bool is_open() const { return use_.is_open(); }
    uint8_t mode_found() const { return use_.mode_found(); }
    // The connection, for the server's commands the probe link does not carry.
    Connection &connection() { return conn_; }

    Result read_memory(uint32_t address, unsigned access_size, std::span<uint8_t> out) override;
    Result write_memory(uint32_t address, unsigned access_size,
                        std::span<const uint8_t> data) override;
    Result read_debug_register(uint32_t address, uint32_t &value) override;
    Result write_debug_register(uint32_t address, uint32_t value) override;
    Result read_core_register(unsigned number, uint32_t &value) override;
    Result write_core_register(unsigned number, uint32_t value) override;
    Result in_debug_mode(bool &yes) override;
    Result enter_debug_mode() override;
    Result target_voltage(double &volts) override;
    Result set_speed(unsigned khz, unsigned &used_khz) override;

 private:
    // The failure of the last call: a lost link when the connection is gone.
    Result failed();

    Connection conn_;
    ProbeUse use_{conn_};
    ProbeEntry probe_;
    bool jtag_ = false;
};

}  // namespace zolvix::target

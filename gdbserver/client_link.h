// ProbeLink over the client library: one connection to the server, one
// association with the probe, and the server's text commands for memory,
// core registers, debug registers and the probe's mode.
#pragma once

#include <optional>
#include <string>

#include "probe_link.h"
#include "zolvix_client.h"

namespace gdbserver {

struct LinkSettings {
  zolvix::Address server;
  std::optional<uint32_t> probe_id;  // none: the first probe the server lists
  bool jtag = false;
  bool connect_under_reset = false;
};

class ClientLink : public ProbeLink {
 public:
  ClientLink() = default;
  ~ClientLink() override { close(); }
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  // Connects, opens the probe and brings it into debug mode (with the target
  // held in reset when asked). A probe already in debug mode for another
  // client is left as it is.
  Result open(const LinkSettings& settings);
  // Lets the target's reset line go after a connection under reset.
  Result release_reset();
  // Ends the association with binary command 4, which leaves the probe's
  // mode alone for the other clients, then the connection.
  void close();

  uint32_t probe_id() const { return probe_id_; }
  uint32_t cookie() const { return cookie_; }

  Result read_memory(uint32_t address, unsigned access_size, std::span<uint8_t> out) override;
  Result write_memory(uint32_t address, unsigned access_size,
                      std::span<const uint8_t> data) override;
  Result read_debug_register(uint32_t address, uint32_t& value) override;
  Result write_debug_register(uint32_t address, uint32_t value) override;
  Result read_core_register(unsigned number, uint32_t& value) override;
  Result write_core_register(unsigned number, uint32_t value) override;
  Result in_debug_mode(bool& yes) override;
  Result enter_debug_mode() override;
  Result target_voltage(double& volts) override;
  Result set_speed(unsigned khz, unsigned& used_khz) override;

 private:
  // The failure of the last call: a lost link when the connection is gone.
  Result failed();

  zolvix::Connection conn_;
  uint32_t probe_id_ = 0;
  uint32_t cookie_ = 0;
  bool open_ = false;
  bool jtag_ = false;
};

}  // namespace gdbserver

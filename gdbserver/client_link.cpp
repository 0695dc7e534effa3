/*
 * Carries each probe operation over a zolvix::Connection and turns its outcome into a Result. open
 * has to succeed first: it yields the cookie that the other operations pass along, and the choice
 * of JTAG or SWD that enter_debug_mode uses again later. Failures go through failed, which
 * separates a broken connection from a request that merely did not succeed, and open_ records
 * whether there is still an association to end.
 */
#include "client_link.h"

#include <cstdio>

namespace gdbserver {

namespace {
constexpr uint8_t kProbeModeDebug = static_cast<uint8_t>(zolvix::ProbeMode::debug);
constexpr const char* kClientName = "zolvix-gdbserver";
}  // namespace

// After these four errors the connection counts as gone, so open_ is cleared and close will not
// try to send close_cookie over it. Other errors leave the link up, and the caller gets an
// ordinary failure.
Result ClientLink::failed() {
  switch (conn_.error()) {
    case zolvix::Error::connect:
    case zolvix::Error::io:
    case zolvix::Error::timeout:
    case zolvix::Error::protocol:
      open_ = false;
      return Result::lost(conn_.error_text());
    default:
      return Result::failure(conn_.error_text());
  }
}

Result ClientLink::open(const LinkSettings& settings) {
  // An earlier connection is ended first, so open may be called again on the same object.
  close();
  jtag_ = settings.jtag;
  if (!conn_.connect(settings.server)) return failed();
  if (!conn_.register_client(kClientName)) return failed();
  if (settings.probe_id) {
    probe_id_ = *settings.probe_id;
  } else {
    const auto first = conn_.descriptor(0);
    if (!first) {
      Result r = failed();
      // The text is replaced only while the link is up; a lost link keeps its own message.
      if (!r.link_lost) r.message = "the server has no probe attached";
      return r;
    }
    probe_id_ = first->probe_id;
  }
  const auto cookie = conn_.open(probe_id_);
  if (!cookie) {
    Result r = failed();
    char text[64];
    std::snprintf(text, sizeof text, "cannot open probe %x", probe_id_);
    if (!r.link_lost) r.message = text;
    return r;
  }
  cookie_ = *cookie;
  // Set before the mode is read, so that close still ends the association if a later step fails.
  open_ = true;
  const auto mode = conn_.current_mode(cookie_);
  if (!mode) return failed();
  // A connection under reset has to go through init_mode even when the probe is already in debug
  // mode, as that call is what takes the reset request.
  if (*mode != kProbeModeDebug || settings.connect_under_reset) {
    const auto transport = jtag_ ? zolvix::Transport::jtag : zolvix::Transport::swd;
    if (!conn_.init_mode(cookie_, transport, settings.connect_under_reset)) return failed();
  }
  return Result::success();
}

Result ClientLink::release_reset() {
  return conn_.assert_srst(cookie_, 1) ? Result::success() : failed();
}

void ClientLink::close() {
  if (open_) conn_.close_cookie(cookie_);
  open_ = false;
  conn_.close();
}

Result ClientLink::read_memory(uint32_t address, unsigned, std::span<uint8_t> out) {
  // The library moves aligned words with 32-bit accesses and anything else
  // byte by byte, which is what the access size asks for.
  return conn_.read_memory(cookie_, address, out) ? Result::success() : failed();
}

Result ClientLink::write_memory(uint32_t address, unsigned, std::span<const uint8_t> data) {
  return conn_.write_memory(cookie_, address, data) ? Result::success() : failed();
}

Result ClientLink::read_debug_register(uint32_t address, uint32_t& value) {
  const auto v = conn_.read_debug_reg(cookie_, address);
  if (!v) return failed();
  value = *v;
  return Result::success();
}

Result ClientLink::write_debug_register(uint32_t address, uint32_t value) {
  return conn_.write_debug_reg(cookie_, address, value) ? Result::success() : failed();
}

Result ClientLink::read_core_register(unsigned number, uint32_t& value) {
  const auto v = conn_.read_reg(cookie_, number);
  if (!v) return failed();
  value = *v;
  return Result::success();
}

Result ClientLink::write_core_register(unsigned number, uint32_t value) {
  return conn_.write_reg(cookie_, number, value) ? Result::success() : failed();
}

Result ClientLink::in_debug_mode(bool& yes) {
  const auto mode = conn_.current_mode(cookie_);
  if (!mode) return failed();
  yes = *mode == kProbeModeDebug;
  return Result::success();
}

Result ClientLink::enter_debug_mode() {
  const auto type = jtag_ ? zolvix::ModeType::debug_jtag : zolvix::ModeType::debug_swd;
  return conn_.mode_enter(cookie_, type) ? Result::success() : failed();
}

Result ClientLink::target_voltage(double& volts) {
  const auto v = conn_.target_voltage(cookie_);
  if (!v) return failed();
  volts = *v;
  return Result::success();
}

Result ClientLink::set_speed(unsigned khz, unsigned& used_khz) {
  const auto v = conn_.speed(cookie_, khz, false);
  if (!v) return failed();
  used_khz = *v;
  return Result::success();
}

}  // namespace gdbserver

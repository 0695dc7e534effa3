/*
 * Serves the target layer's memory, register, mode and speed requests through one server
 * connection. open() connects, picks a probe and takes it into use; the requests after it pass the
 * cookie of that use to the server. A refused request goes through failed(), which separates a
 * lost link from a request that merely failed. close() undoes open() in the opposite order, also
 * when nothing is open.
 */
#include "client_link.h"

#include <cstdio>

namespace zolvix::target {

namespace {
constexpr uint8_t kProbeModeDebug = static_cast<uint8_t>(ProbeMode::debug);
}  // namespace

// Reads the connection's current error, so it has to come straight after the failing call. The
// four listed kinds count as a lost link, and the use of the probe is then forgotten and not
// released.
Result ClientLink::failed()
{
    switch (conn_.error()) {
    case Error::connect:
    case Error::io:
    case Error::timeout:
    case Error::protocol:
        use_.forget();
        return Result::lost(conn_.error_text());
    default:
        return Result::failure(conn_.error_text());
    }
}

bool ClientLink::open(const LinkSettings &settings, Refusal &why)
{
    // A second open() thus gives back the earlier probe before the connection is set up anew.
    close();
    jtag_ = settings.jtag;
    if (!conn_.connect(settings.server, settings.timeout_ms)) {
        why = {conn_.error(), conn_.error_text()};
        return false;
    }
    conn_.set_timeout(settings.timeout_ms);
    conn_.register_client(settings.client_name);
    const auto probe = select_probe(conn_, settings.probe, why);
    if (!probe)
        return false;
    probe_ = *probe;
    return use_.open(probe_, jtag_ ? Transport::jtag : Transport::swd, settings.connect_under_reset,
                     why);
}

Result ClientLink::release_reset()
{
    // The argument 1 stands for the released line, despite the name of the call.
    return conn_.assert_srst(cookie(), 1) ? Result::success() : failed();
}

bool ClientLink::release_probe()
{
    return !use_.is_open() || use_.release();
}

bool ClientLink::close()
{
    // Giving back needs a live connection, so it precedes conn_.close(). With no probe open the
    // answer is true; with one open on a dead connection it is false.
    const bool given_back = !use_.is_open() || (conn_.connected() && use_.release());
    use_.forget();
    conn_.close();
    return given_back;
}

Result ClientLink::read_memory(uint32_t address, unsigned, std::span<uint8_t> out)
{
    // The library moves aligned words with 32-bit accesses and anything else
    // byte by byte, which is what the access size asks for.
    return conn_.read_memory(cookie(), address, out) ? Result::success() : failed();
}

Result ClientLink::write_memory(uint32_t address, unsigned, std::span<const uint8_t> data)
{
    return conn_.write_memory(cookie(), address, data) ? Result::success() : failed();
}

Result ClientLink::read_debug_register(uint32_t address, uint32_t &value)
{
    const auto v = conn_.read_debug_reg(cookie(), address);
    // On failure value keeps what the caller had in it.
    if (!v)
        return failed();
    value = *v;
    return Result::success();
}

Result ClientLink::write_debug_register(uint32_t address, uint32_t value)
{
    return conn_.write_debug_reg(cookie(), address, value) ? Result::success() : failed();
}

Result ClientLink::read_core_register(unsigned number, uint32_t &value)
{
    const auto v = conn_.read_reg(cookie(), number);
    if (!v)
        return failed();
    value = *v;
    return Result::success();
}

Result ClientLink::write_core_register(unsigned number, uint32_t value)
{
    return conn_.write_reg(cookie(), number, value) ? Result::success() : failed();
}

Result ClientLink::in_debug_mode(bool &yes)
{
    const auto mode = conn_.current_mode(cookie());
    if (!mode)
        return failed();
    yes = *mode == kProbeModeDebug;
    return Result::success();
}

Result ClientLink::enter_debug_mode()
{
    const auto type = jtag_ ? ModeType::debug_jtag : ModeType::debug_swd;
    return conn_.mode_enter(cookie(), type) ? Result::success() : failed();
}

Result ClientLink::target_voltage(double &volts)
{
    const auto v = conn_.target_voltage(cookie());
    if (!v)
        return failed();
    volts = *v;
    return Result::success();
}

Result ClientLink::set_speed(unsigned khz, unsigned &used_khz)
{
    const auto v = conn_.speed(cookie(), khz, false);
    if (!v)
        return failed();
    used_khz = *v;
    return Result::success();
}

}  // namespace zolvix::target

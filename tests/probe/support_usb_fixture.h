// Shared fixture of the probe command layer tests: one emulated probe opened
// through the real libusb and zolvix_usb_open, plus helpers to state the
// expected command blocks and to capture the log.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "emu_probe.h"
#include "list_zolvix.h"
#include "zolvix_usb.h"

namespace usbtest {

// Key handed to the operations; its bytes are distinct so that a key in the
// wrong place, or a key where none belongs, shows in the block.
constexpr uint32_t kKey = 0xA1B2C3D4;

using Block = std::array<uint8_t, emu::kCommandSize>;

// An expected 16-byte command block: leading bytes, arguments at their
// positions, every other byte zero.
class BlockBuilder {
 public:
    BlockBuilder(std::initializer_list<uint8_t> head);
    BlockBuilder &u8(size_t pos, uint8_t value);
    BlockBuilder &u16(size_t pos, uint16_t value);
    BlockBuilder &u32(size_t pos, uint32_t value);
    BlockBuilder &key(uint32_t value = kKey) { return u32(12, value); }
    operator Block() const { return bytes_; }

 private:
    Block bytes_{};
};

// Collects what the code under test logs at debug level while it lives.
class LogCapture {
 public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text();
    bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }

 private:
    FILE *stream_ = nullptr;
    char *data_ = nullptr;
    size_t size_ = 0;
    FILE *old_output_ = nullptr;
    int old_level_ = 0;
};

// One emulated probe on its own bus, opened as the server opens a probe: a
// registry entry with its handle (max_mem_packet 1024) and parameters, the
// libusb device opened, then zolvix_usb_open.
class ProbeFixture : public ::testing::Test {
 protected:
    void TearDown() override;

    // Adds the probe and opens its USB device, without zolvix_usb_open.
    void attach(const emu::ProbeConfig &config = {}, hl_transports transport = HL_TRANSPORT_SWD);
    // attach, zolvix_usb_open (which must succeed), then clears the probe's
    // log. Returns the handle.
    zolvix_usb_handle_s *open_probe(const emu::ProbeConfig &config = {},
                                    hl_transports transport = HL_TRANSPORT_SWD);

    emu::Bus &bus() { return *bus_; }
    emu::Probe &probe() { return *probe_; }
    zolvix_usb_handle_s *handle() { return handle_.get(); }
    zolvix_usb &entry() { return entry_; }

    // Command ids (emu::cmd) of the exchanges logged so far, in order.
    std::vector<uint16_t> command_ids() const;

 private:
    std::unique_ptr<emu::Bus> bus_;
    emu::Probe *probe_ = nullptr;
    libusb_context *ctx_ = nullptr;
    std::unique_ptr<zolvix_usb_handle_s> handle_;
    hl_interface_param_s param_{};
    std::string serial_;
    zolvix_usb entry_{};
};

// A V2 probe with the given product id and debug firmware version.
emu::ProbeConfig v2_config(uint16_t pid = emu::kPid3748, uint8_t jtag = 28);

}  // namespace usbtest

/*
 * Puts one emulated probe behind the real libusb and hands tests an opened handle to it, with
 * helpers that build expected command blocks and collect log text. attach() creates the bus and
 * probe first, so that the device list read afterwards contains it, then fills the handle,
 * parameters and registry entry; open_probe() adds zolvix_usb_open and empties the probe's log.
 * TearDown undoes this in reverse, with the bus last. LogCapture swaps the global log output and
 * level, so captures must end in reverse order of their start.
 */
#include "support_usb_fixture.h"

#include <cstdlib>
#include <cstring>

#include "binarybuffer.h"
#include "log.h"

namespace usbtest {

BlockBuilder::BlockBuilder(std::initializer_list<uint8_t> head)
{
    size_t i = 0;
    for (uint8_t b : head)
        bytes_[i++] = b;
}

BlockBuilder &BlockBuilder::u8(size_t pos, uint8_t value)
{
    bytes_[pos] = value;
    return *this;
}

BlockBuilder &BlockBuilder::u16(size_t pos, uint16_t value)
{
    h_u16_to_le(&bytes_[pos], value);
    return *this;
}

BlockBuilder &BlockBuilder::u32(size_t pos, uint32_t value)
{
    h_u32_to_le(&bytes_[pos], value);
    return *this;
}

LogCapture::LogCapture()
{
    stream_ = open_memstream(&data_, &size_);
    // The old output and level are saved before the swap, because the destructor puts them back.
    old_output_ = log_get_output();
    old_level_ = debug_level;
    log_set_output(stream_);
    debug_level = LOG_LVL_DEBUG;
}

LogCapture::~LogCapture()
{
    // Logging leaves the stream before it is closed, and the buffer is freed after fclose, which
    // may still write to it.
    log_set_output(old_output_);
    debug_level = old_level_;
    std::fclose(stream_);
    std::free(data_);
}

std::string LogCapture::text()
{
    // open_memstream brings data_ and size_ up to date on a flush or close, so without this the
    // text could be stale.
    std::fflush(stream_);
    return std::string(data_, size_);
}

void ProbeFixture::attach(const emu::ProbeConfig &config, hl_transports transport)
{
    bus_ = std::make_unique<emu::Bus>();
    probe_ = &bus_->add_probe(config);
    ASSERT_EQ(libusb_init(&ctx_), 0);

    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_GT(n, 0);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor desc{};
        // Vendor and product id can be the same on several probes; the device address singles out
        // this one. The extra reference keeps the device alive when the list is freed below.
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == config.vid &&
            desc.idProduct == config.pid && libusb_get_device_address(list[i]) == probe_->devnum())
            found = libusb_ref_device(list[i]);
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(found, nullptr);

    handle_.reset(new zolvix_usb_handle_s{});
    handle_->dev = found;
    handle_->max_mem_packet = 1024;
    ASSERT_EQ(libusb_open(found, &handle_->fd), 0);

    serial_ = probe_->serial_text();
    param_.serial = serial_.c_str();
    param_.vid = config.vid;
    param_.pid = config.pid;
    param_.transport = transport;
    entry_.dev = handle_.get();
    entry_.param = &param_;
}

zolvix_usb_handle_s *ProbeFixture::open_probe(const emu::ProbeConfig &config,
                                              hl_transports transport)
{
    attach(config, transport);
    // A failed ASSERT in attach returns from attach alone, so the result is checked again here.
    if (!handle_ || !handle_->fd)
        return nullptr;
    if (zolvix_usb_open(&entry_) != 0) {
        ADD_FAILURE() << "zolvix_usb_open failed";
        return nullptr;
    }
    probe_->clear_log();
    return handle_.get();
}

void ProbeFixture::TearDown()
{
    if (handle_) {
        zolvix_usb_close(handle_.get());
        if (handle_->dev)
            libusb_unref_device(handle_->dev);
        handle_.reset();
    }
    if (ctx_)
        libusb_exit(ctx_);
    ctx_ = nullptr;
    bus_.reset();
}

std::vector<uint16_t> ProbeFixture::command_ids() const
{
    std::vector<uint16_t> ids;
    for (const emu::Exchange &x : probe_->log())
        ids.push_back(x.id());
    return ids;
}

emu::ProbeConfig v2_config(uint16_t pid, uint8_t jtag)
{
    emu::ProbeConfig config;
    config.pid = pid;
    config.fw_jtag = jtag;
    return config;
}

}  // namespace usbtest

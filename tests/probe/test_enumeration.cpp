// USB enumeration and refresh of the probe registry, and the USB access
// layer (open, configuration, interface, bulk transfers), against emulated
// probes through the real libusb.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "emu_probe.h"
#include "libusb1_common.h"
#include "sock_info.h"
#include "support_usb_fixture.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_usb.h"

namespace {

// Key under which the registry files a probe whose serial text no other probe shares. The hash
// runs over the characters alone, without a terminator. Probes with equal serial texts are keyed
// differently, so this value does not find them.
uint32_t key_of(const std::string &serial)
{
    return jenkins_one_at_a_time_hash(reinterpret_cast<const uint8_t *>(serial.data()),
                                      serial.size());
}

// The address is read through the libusb device the entry holds now, so after a refresh it shows
// which physical device the entry is bound to. The entry needs a non-null device.
uint8_t address_of(const zolvix_usb *usb)
{
    return libusb_get_device_address(usb->dev->dev);
}

// Device addresses of the given probes in the order libusb lists them (the
// order the walks visit them), read through a context of its own.
std::vector<uint8_t> list_order(const std::vector<emu::Probe *> &probes)
{
    std::vector<uint8_t> order;
    libusb_context *ctx = nullptr;
    // An empty result makes the callers' comparisons fail, so a context that cannot be created is
    // not mistaken for a matching order.
    if (libusb_init(&ctx) != 0)
        return order;
    libusb_device **devs = nullptr;
    // A negative count is a libusb error code: the loop then runs zero times and there is no list
    // to free.
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n; i++) {
        // Devices that are not among the given probes are passed over, so foreign devices on the
        // bus leave no gap in the result.
        for (const emu::Probe *p : probes)
            if (p->devnum() == libusb_get_device_address(devs[i]))
                order.push_back(p->devnum());
    }
    // The 1 also drops the reference on each listed device. The result holds plain address
    // numbers, so it stays usable after the list and the context are gone.
    if (n >= 0)
        libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return order;
}

emu::Probe *probe_at(const std::vector<emu::Probe *> &probes, uint8_t address)
{
    for (emu::Probe *p : probes)
        if (p->devnum() == address)
            return p;
    return nullptr;
}

// A bus that exists before the libusb context, and the context's registry.
class Enumeration : public ::testing::Test {
 protected:
    void SetUp() override { sock.key = 1; }
    // The order matters: closing an association can close a libusb handle, which needs a live
    // context, and the context must end before the emulated bus under it disappears. The safe form
    // of the list walk is needed because close_connection takes the current node out of
    // assoc_list.
    void TearDown() override
    {
        list_for_each_safe(pos, n, &assoc_list)
            close_connection(list_entry(pos, zolvix_assoc, list)->key);
        // A test that never called init() has no context to end.
        if (started)
            zolvix_libusb_exit();
        started = false;
        bus.reset();
    }

    // Kept apart from start() so that a test can begin capturing the log after the context exists
    // but before the enumeration runs.
    void init()
    {
        EXPECT_EQ(zolvix_libusb_init(), 0);
        started = true;
    }
    // Creates the context and runs the initial enumeration.
    int start()
    {
        init();
        // The result is 1 when at least one probe was registered and 0 when there was none; it is
        // not a count. Six probes also give 1.
        return zolvix_init();
    }

    // Copies the entry pointers in list order. The registry still owns the entries, so a pointer
    // is good only until a refresh removes its probe.
    std::vector<zolvix_usb *> registry()
    {
        std::vector<zolvix_usb *> entries;
        list_for_each(pos, &zolvix_usb_list)
            entries.push_back(list_entry(pos, zolvix_usb, list));
        return entries;
    }

    // Finds the probe by the hash of its serial alone, so it suits only probes with a serial of
    // their own. A failed open gives nullptr.
    zolvix_assoc *open(const emu::Probe &probe)
    {
        return zolvix_open_device(key_of(probe.serial_text()), &sock);
    }

    std::unique_ptr<emu::Bus> bus = std::make_unique<emu::Bus>();
    _sock_info sock{};
    bool started = false;
};

// Covers each listed product id in one enumeration. The two foreign devices each match on one half
// of the id pair: the first has the probe vendor with another product, the second a probe product
// with another vendor. Six entries therefore prove that both halves are compared.
TEST_F(Enumeration, StartUpRegistersEveryProbeAndLeavesItClosed)
{
    const uint16_t pids[] = {emu::kPid3744, emu::kPid3748, emu::kPid374A,
                             emu::kPid374B, emu::kPid374D, emu::kPid374E};
    std::vector<emu::Probe *> probes;
    bus->add_foreign_device(emu::kVendorId, 0x3750);
    for (uint16_t pid : pids) {
        emu::ProbeConfig config;
        config.pid = pid;
        // The serial is left to the bus, which must hand out distinct ones: the key check below
        // expects the plain hash, and a shared serial would be keyed with its port as well.
        probes.push_back(&bus->add_probe(config));
    }
    bus->add_foreign_device(0x1234, emu::kPid3748);

    ASSERT_EQ(start(), 1);
    const std::vector<zolvix_usb *> entries = registry();
    ASSERT_EQ(entries.size(), probes.size());
    std::vector<uint8_t> registry_order;
    for (const zolvix_usb *usb : entries) {
        registry_order.push_back(address_of(usb));
        // Entries are matched to probes by address, not by position, so the checks hold whatever
        // order libusb lists the devices in.
        const emu::Probe *probe = probe_at(probes, address_of(usb));
        ASSERT_NE(probe, nullptr);
        SCOPED_TRACE(probe->serial_text());
        EXPECT_EQ(usb->dev_desc.idVendor, emu::kVendorId);
        EXPECT_EQ(usb->dev_desc.idProduct, probe->config().pid);
        EXPECT_EQ(std::string(usb->serial), probe->serial_text());
        EXPECT_EQ(usb->key, key_of(usb->serial));
        EXPECT_EQ(usb->param->pid, probe->config().pid);
        // Reading a serial string requires an open libusb handle, so a null handle here means the
        // enumeration closed it again after reading.
        EXPECT_EQ(usb->dev->fd, nullptr);
        EXPECT_FALSE(usb->opened);
        EXPECT_FALSE(probe->state().claimed);
        EXPECT_TRUE(probe->log().empty()) << "no command reaches a probe at start-up";
    }
    // Registry order follows the libusb list, which need not be the order in which the probes were
    // added.
    EXPECT_EQ(registry_order, list_order(probes));
}

TEST_F(Enumeration, NothingToRegister)
{
    bus->add_foreign_device(emu::kVendorId, 0x3750);
    bus->add_foreign_device(0x1234, 0x5678);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(zolvix_get_nb_devices(), 0u);
}

// A string descriptor has a 2-byte header and 2 bytes per character. 26 bytes hold 12 characters,
// which are taken as raw values and printed as two hex digits each: 0x0A becomes "0A", and the
// text is 24 characters long. 50 bytes hold 24 characters and 18 bytes hold 8; both are taken as
// text unchanged.
TEST_F(Enumeration, SerialTextFromTheDescriptor)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> descriptor;
        std::string text;
    };
    const Case cases[] = {
        {"26 bytes",
         emu::serial_descriptor_26(
             {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0xFC}),
         "0102030405060708090A0BFC"},
        {"50 bytes", emu::serial_descriptor_50("SERIAL-TEXT-OF-24-CHARS!"),
         "SERIAL-TEXT-OF-24-CHARS!"},
        {"18 bytes", emu::serial_descriptor_other("ab012345"), "ab012345"},
    };
    std::vector<emu::Probe *> probes;
    for (const Case &c : cases) {
        emu::ProbeConfig config;
        config.serial_descriptor = c.descriptor;
        probes.push_back(&bus->add_probe(config));
    }
    emu::ProbeConfig unreadable;
    // One probe that refuses its serial request must cost only its own entry: the enumeration
    // still returns 1 and registers the other three.
    unreadable.serial_stall = true;
    emu::Probe &skipped = bus->add_probe(unreadable);

    // Context creation comes before the capture, so the captured text starts with the enumeration.
    init();
    usbtest::LogCapture log;
    ASSERT_EQ(zolvix_init(), 1);
    const std::vector<zolvix_usb *> entries = registry();
    ASSERT_EQ(entries.size(), 3u) << "the probe without a serial number is skipped";
    for (size_t i = 0; i < 3; i++) {
        const zolvix_usb *usb = get_zolvix_by_serial_name(cases[i].text.c_str());
        ASSERT_NE(usb, nullptr) << cases[i].what;
        // The lookup proves only that the text exists in the registry; the address ties it to the
        // probe that carries that descriptor.
        EXPECT_EQ(address_of(usb), probes[i]->devnum()) << cases[i].what;
        EXPECT_EQ(usb->key, key_of(cases[i].text)) << cases[i].what;
    }
    char line[80];
    // The address is padded to three digits, so device 7 would be reported as 001/007.
    snprintf(line, sizeof line, "no serial number from USB device 001/%03u",
             static_cast<unsigned>(skipped.devnum()));
    EXPECT_TRUE(log.contains(line)) << log.text();
}

// Two probes with one serial text are two entries, each keyed by the serial
// mixed with its port; a refresh keeps each entry on its own device.
TEST_F(Enumeration, DuplicateSerialsAreTwoEntriesThatStayOnTheirDevices)
{
    const emu::ProbeConfig config = emu::v2_probe("SAMESERIAL00000000000000");
    emu::Probe &first = bus->add_probe(config);
    emu::Probe &second = bus->add_probe(config);
    const std::vector<uint8_t> order = list_order({&first, &second});
    ASSERT_EQ(order.size(), 2u);
    ASSERT_EQ(start(), 1);
    ASSERT_EQ(zolvix_get_nb_devices(), 2u);
    // Raw entry pointers are kept across the refreshes below on purpose: a refresh has to reuse
    // the entries, not rebuild them.
    zolvix_usb *a = nth(0);
    zolvix_usb *b = nth(1);
    EXPECT_NE(a->key, b->key);
    EXPECT_NE(a->key, zolvix_serial_key("SAMESERIAL00000000000000"));
    EXPECT_EQ(a->key, zolvix_shared_serial_key(a->serial, a->port_path));
    const uint8_t address_a = address_of(a);
    const uint8_t address_b = address_of(b);
    EXPECT_NE(address_a, address_b);
    EXPECT_EQ(a->dev->fd, nullptr);

    // With equal serials a refresh could swap the two devices without changing a serial or the
    // count. Only the address tells them apart, and checking it in each round also catches a swap
    // that the next round would undo.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(zolvix_refresh(), 0);
        ASSERT_EQ(zolvix_get_nb_devices(), 2u);
        EXPECT_EQ(nth(0), a);
        EXPECT_EQ(nth(1), b);
        EXPECT_EQ(address_of(a), address_a) << "round " << round;
        EXPECT_EQ(address_of(b), address_b) << "round " << round;
        EXPECT_EQ(a->dev->fd, nullptr);
    }
    EXPECT_FALSE(first.state().claimed || second.state().claimed);
}

TEST_F(Enumeration, RefreshAppendsNewProbesClosed)
{
    emu::Probe &old_probe = bus->add_probe();
    ASSERT_EQ(start(), 1);
    zolvix_usb *old_entry = nth(0);

    emu::Probe &new_probe = bus->add_probe(emu::v3_probe("HOTPLUGGED00000000000000"));
    EXPECT_EQ(zolvix_get_nb_devices(), 1u) << "no hot-plug: unknown until a refresh";
    ASSERT_EQ(zolvix_refresh(), 0);
    ASSERT_EQ(zolvix_get_nb_devices(), 2u);
    // The known entry keeps its object and its place at the head, and the new one goes behind it,
    // so pointers held by associations stay good.
    EXPECT_EQ(nth(0), old_entry);
    zolvix_usb *added = nth(1);
    EXPECT_EQ(std::string(added->serial), "HOTPLUGGED00000000000000");
    EXPECT_EQ(added->dev_desc.idProduct, emu::kPid374E);
    for (zolvix_usb *usb : registry()) {
        EXPECT_EQ(usb->dev->fd, nullptr);
        EXPECT_FALSE(usb->opened);
    }
    EXPECT_FALSE(old_probe.state().claimed || new_probe.state().claimed);
}

// Two probes are in use and one leaves. The refresh must drop its entry and detach its
// association, while the other probe keeps its client and ends up open.
TEST_F(Enumeration, RefreshRemovesGoneProbesAndInvalidatesTheirAssociations)
{
    emu::Probe &gone = bus->add_probe();
    emu::Probe &kept = bus->add_probe();
    ASSERT_EQ(start(), 1);
    zolvix_assoc *on_gone = open(gone);
    zolvix_assoc *on_kept = open(kept);
    ASSERT_TRUE(on_gone && on_kept);
    // Worked out from the probe's own text, because the registry entry that holds the key no
    // longer exists after the refresh.
    const uint32_t gone_key = key_of(gone.serial_text());

    bus->unplug(gone);
    ASSERT_EQ(zolvix_refresh(), 0);
    ASSERT_EQ(zolvix_get_nb_devices(), 1u);
    EXPECT_EQ(std::string(nth(0)->serial), kept.serial_text());
    EXPECT_EQ(get_zolvix_by_name(gone_key), nullptr);
    EXPECT_FALSE(on_gone->valid);
    EXPECT_EQ(on_gone->zolvix_usb, nullptr);
    EXPECT_EQ(get_connection_by_name(on_gone->key), on_gone) << "kept until its client closes";
    // The detached association is still listed but no longer counts as a client of the probe.
    EXPECT_EQ(get_nb_client_for_usb(gone_key), 0);
    EXPECT_TRUE(on_kept->valid);
    EXPECT_TRUE(nth(0)->opened) << "the probe in use is open for use again";
    EXPECT_NE(nth(0)->dev->fd, nullptr);

    // Closing the invalid association only removes it.
    EXPECT_EQ(close_connection(on_gone->key), 0);
    // Only the association on the remaining probe is left.
    EXPECT_EQ(get_tcp_number_client(), 1);
}

TEST_F(Enumeration, RefreshWithNoProbeEmptiesTheRegistry)
{
    emu::Probe &a = bus->add_probe();
    emu::Probe &b = bus->add_probe();
    ASSERT_EQ(start(), 1);
    zolvix_assoc *on_a = open(a);
    ASSERT_NE(on_a, nullptr);
    bus->unplug(a);
    bus->unplug(b);
    // An empty bus is a valid result for a refresh, not an error: it returns 0 and still
    // invalidates the open association.
    ASSERT_EQ(zolvix_refresh(), 0);
    EXPECT_EQ(zolvix_get_nb_devices(), 0u);
    EXPECT_FALSE(on_a->valid);
    EXPECT_EQ(on_a->zolvix_usb, nullptr);
}

TEST_F(Enumeration, ReplugKeepsEntryKeyAndAssociationsAndReopensInUse)
{
    emu::Probe &probe = bus->add_probe();
    ASSERT_EQ(start(), 1);
    zolvix_usb *usb = nth(0);
    const uint32_t key = usb->key;
    zolvix_assoc *assoc = open(probe);
    ASSERT_NE(assoc, nullptr);
    ASSERT_TRUE(probe.state().claimed);

    // Both steps happen before the refresh, so the registry never sees the probe missing. The old
    // libusb handle is dead all the same, and the entry has to move to the new device and be
    // opened there.
    bus->unplug(probe);
    bus->replug(probe);
    ASSERT_EQ(zolvix_refresh(), 0);
    ASSERT_EQ(zolvix_get_nb_devices(), 1u);
    EXPECT_EQ(nth(0), usb);
    EXPECT_EQ(usb->key, key);
    // Compared with the probe's present address, not one saved before the replug, since a
    // replugged device may get another.
    EXPECT_EQ(address_of(usb), probe.devnum());
    EXPECT_TRUE(assoc->valid);
    EXPECT_EQ(assoc->zolvix_usb, usb);
    EXPECT_TRUE(usb->opened);
    EXPECT_NE(usb->dev->fd, nullptr);
    EXPECT_TRUE(probe.state().claimed);

    // The reopened probe answers through the client's association.
    probe.clear_log();
    // The remaining bytes of the block are zero. The first byte of the 2-byte reply is the probe's
    // mode.
    uint8_t cmd[ZOLVIX_CMD_SIZE] = {0xF5};
    uint8_t reply[2] = {};
    EXPECT_EQ(zolvix_send_command(assoc->key, {REQUEST_READ, 2}, cmd, reply), 0u);
    EXPECT_EQ(reply[0], emu::kModeMass);
    EXPECT_EQ(probe.log().size(), 1u);

    // A probe that was in use at a refresh is opened for use at every later
    // refresh, also once its last client has gone.
    close_connection(assoc->key);
    EXPECT_FALSE(probe.state().claimed);
    EXPECT_EQ(usb->dev->fd, nullptr);
    ASSERT_EQ(zolvix_refresh(), 0);
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_TRUE(usb->opened);
}

// The counts are taken before and after the bus is read: two entries registered, one probe still
// listed, so 2 - 1 = 1 entry to remove.
TEST_F(Enumeration, RefreshLogsItsCounts)
{
    bus->add_probe();
    emu::Probe &gone = bus->add_probe();
    ASSERT_EQ(start(), 1);
    bus->unplug(gone);
    usbtest::LogCapture log;
    ASSERT_EQ(zolvix_refresh(), 0);
    EXPECT_TRUE(log.contains("count zolvix_usb_list :2"));
    EXPECT_TRUE(log.contains("List USB :1"));
    EXPECT_TRUE(log.contains("Remove process :1"));
}

// ---------------------------------------------------------------------------
// USB access layer on one registered probe.

class UsbAccess : public Enumeration {
 protected:
    // The base class part must run first, since it gives the client socket its key. A fatal
    // failure here keeps the test body from running with a null entry.
    void SetUp() override
    {
        Enumeration::SetUp();
        probe = &bus->add_probe();
        ASSERT_EQ(start(), 1);
        usb = nth(0);
        ASSERT_NE(usb, nullptr);
    }

    emu::Probe *probe = nullptr;
    zolvix_usb *usb = nullptr;
};

TEST_F(UsbAccess, RealOpenReportsTheLibusbResult)
{
    {
        usbtest::LogCapture log;
        EXPECT_EQ(zolvix_libusb_real_open(usb), 0);
        EXPECT_NE(usb->dev->fd, nullptr);
        EXPECT_TRUE(log.contains("libusb_open OK"));
        EXPECT_TRUE(log.contains("return 0"));
    }
    // This open made no association, so the handle is closed directly. The pointer is cleared too,
    // so that the null check after the failed open below is not answered by a leftover handle.
    libusb_close(usb->dev->fd);
    usb->dev->fd = nullptr;

    // No refresh follows, so the entry still refers to the departed device and the attempt gets as
    // far as libusb.
    bus->unplug(*probe);
    usbtest::LogCapture log;
    EXPECT_EQ(zolvix_libusb_real_open(usb), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb->dev->fd, nullptr);
    EXPECT_TRUE(log.contains("The device has been disconnected"));
}

TEST_F(UsbAccess, ConfigurationAlreadyCurrentIsNotSetAgain)
{
    ASSERT_EQ(zolvix_libusb_real_open(usb), 0);
    EXPECT_EQ(zolvix_libusb_set_configuration(usb->dev->fd, 0), 0);
    // The return value is 0 whether the request was skipped or sent, so the probe's own state has
    // to decide.
    EXPECT_EQ(probe->state().configuration, 0) << "no SET_CONFIGURATION was sent";
}

TEST_F(UsbAccess, ChooseInterfaceFindsThePairAndClaims)
{
    ASSERT_EQ(zolvix_libusb_real_open(usb), 0);
    // Neither start value is an endpoint of the probe, so the zeros below prove that a failed
    // search also writes both outputs.
    uint32_t read_ep = 0xdead, write_ep = 0xbeef;
    EXPECT_EQ(zolvix_libusb_choose_interface(usb->dev->fd, &read_ep, &write_ep, 3, 0, 0), -4)
        << "no interface of class 3";
    EXPECT_EQ(read_ep, 0u);
    EXPECT_EQ(write_ep, 0u);
    EXPECT_FALSE(probe->state().claimed);

    // Interface 0 lists 0x81 (IN), the OUT endpoint, then the trace IN
    // endpoint: the search stops at the pair, so the trace endpoint is not
    // taken for the reply endpoint.
    EXPECT_EQ(zolvix_libusb_choose_interface(usb->dev->fd, &read_ep, &write_ep, 255, 255, 0), 0);
    EXPECT_EQ(read_ep, 0x81u);
    EXPECT_EQ(write_ep, probe->out_endpoint());
    EXPECT_TRUE(probe->state().claimed);
}

TEST_F(UsbAccess, BulkTransfers)
{
    uint8_t cmd[ZOLVIX_CMD_SIZE] = {0xF5};
    uint8_t reply[64] = {};
    // A null handle is refused with -1 before a transfer is tried.
    EXPECT_EQ(zolvix_libusb_bulk_write(nullptr, 0x02, cmd, 16, 2000), -1) << "closed handle";
    EXPECT_EQ(zolvix_libusb_bulk_read(nullptr, 0x81, reply, 2, 2000), -1) << "closed handle";

    ASSERT_EQ(zolvix_libusb_real_open(usb), 0);
    libusb_device_handle *fd = usb->dev->fd;
    const int out = probe->out_endpoint();
    // Opening alone does not claim the interface, and libusb needs the claim before bulk
    // transfers.
    ASSERT_EQ(libusb_claim_interface(fd, 0), 0);
    {
        usbtest::LogCapture log;
        // Success is reported as the number of bytes moved, here the full 16, and not as 0.
        EXPECT_EQ(zolvix_libusb_bulk_write(fd, out, cmd, 16, 2000), 16);
        // The endpoint's low 8 bits only: 0x181 is 0x81.
        EXPECT_EQ(zolvix_libusb_bulk_read(fd, 0x181, reply, 64, 2000), 2) << "short reply";
        EXPECT_EQ(reply[0], emu::kModeMass);
        EXPECT_TRUE(log.contains("wrongly transferred = 2, err = 0"));
    }
    {
        // A command the probe does not know gets no reply: the read times out.
        uint8_t unknown[ZOLVIX_CMD_SIZE] = {0xEE};
        usbtest::LogCapture log;
        EXPECT_EQ(zolvix_libusb_bulk_write(fd, out, unknown, 16, 2000), 16);
        // A timeout returns the 0 bytes moved, not -1, and the logged -7 is LIBUSB_ERROR_TIMEOUT.
        // The 50 ms limit keeps the expected wait short.
        EXPECT_EQ(zolvix_libusb_bulk_read(fd, 0x81, reply, 8, 50), 0);
        EXPECT_TRUE(log.contains("wrongly transferred = 0, err = -7"));
    }
    bus->unplug(*probe);
    usbtest::LogCapture log;
    // The handle is still non-null here, so this -1 comes from the lost device, unlike the one for
    // a closed handle above.
    EXPECT_EQ(zolvix_libusb_bulk_write(fd, out, cmd, 16, 2000), -1);
    EXPECT_EQ(zolvix_libusb_bulk_read(fd, 0x81, reply, 2, 2000), -1);
    EXPECT_TRUE(log.contains("device disconnected"));
}

}  // namespace

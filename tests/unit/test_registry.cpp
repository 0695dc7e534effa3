// Probe registry: keys, lookups, positions, device-information records and
// the serial text built from a serial-number descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libusb1_common.h"
#include "zolvix_api.h"
#include "zolvix_connection.h"
#include "zolvix_usb.h"

namespace {

// Hashes the bytes without the terminating zero. The other tests build their expected keys with
// this same function, so only the fixed values in RegistryKey would show a change of the hash
// itself.
uint32_t key_of(const std::string &text)
{
    return jenkins_one_at_a_time_hash(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

TEST(RegistryKey, OneAtATimeHashTakesBytesAsSigned)
{
    struct Case {
        std::string text;
        uint32_t key;
    };
    // The last text is split into two literals because a \x escape takes in the hex digits that
    // follow it: C and D would otherwise be read as part of \x80.
    const Case cases[] = {
        {"", 0x00000000},
        {"a", 0xca2e9442},
        {"The quick brown fox jumps over the lazy dog", 0x519e91f5},
        {"0102030405060708090A0B0C", 0xb8e1d871},
        // Bytes from 0x80 up are sign-extended before they are added; taken
        // as unsigned they would give 0x7d4b7a55 and 0x86b78049.
        {"\xe9", 0x409848ff},
        {"AB\xff\x80"
         "CD",
         0x11545f9a},
    };
    for (const Case &c : cases)
        EXPECT_EQ(key_of(c.text), c.key) << '"' << c.text << '"';
}

// Fields not set here stay zero. The serial is not among them: callers pass it to zolvix_add_entry
// separately.
libusb_device_descriptor descriptor(uint16_t vid, uint16_t pid)
{
    libusb_device_descriptor desc{};
    desc.bLength = LIBUSB_DT_DEVICE_SIZE;
    desc.bDescriptorType = LIBUSB_DT_DEVICE;
    desc.idVendor = vid;
    desc.idProduct = pid;
    return desc;
}

// Fills the registry with three probes, where index i of kSerials, kPids and entries means the
// same probe and is also its position. The registry outlives a test, so it is emptied afterwards;
// otherwise the next test would not start at position 0.
class Registry : public ::testing::Test {
 protected:
    // The third serial starts with a byte from 0x80 up, so lookups also cover a key that depends
    // on sign extension. X is not a hex digit, which ends the escape after \xe9.
    static constexpr const char *kSerials[] = {
        "AAAAAAAAAAAAAAAAAAAAAAAA", "0102030405060708090A0B0C", "\xe9XXXXXXXXXXXXXXXXXXXXXXX"};
    static constexpr uint16_t kPids[] = {0x3748, 0x374B, 0x374E};

    void SetUp() override
    {
        for (size_t i = 0; i < 3; i++) {
            const libusb_device_descriptor desc = descriptor(0x0483, kPids[i]);
            entries.push_back(zolvix_add_entry(nullptr, nullptr, &desc, kSerials[i]));
            // A fatal failure in SetUp keeps the test body from running, so the tests can use the
            // three pointers without checking them again.
            ASSERT_NE(entries.back(), nullptr);
        }
    }
    void TearDown() override { zolvix_clear_registry(); }

    std::vector<zolvix_usb *> entries;
};

TEST_F(Registry, EntryOwnsItsRecordsAndKey)
{
    const zolvix_usb *usb = entries[1];
    EXPECT_STREQ(usb->serial, kSerials[1]);
    EXPECT_EQ(usb->key, key_of(kSerials[1]));
    ASSERT_NE(usb->param, nullptr);
    // This compares addresses, not text: the parameter record must point at the entry's own serial
    // and hold no copy.
    EXPECT_EQ(usb->param->serial, usb->serial);
    EXPECT_EQ(usb->param->vid, 0x0483);
    EXPECT_EQ(usb->param->pid, 0x374B);
    EXPECT_EQ(usb->param->transport, HL_TRANSPORT_SWD);
    ASSERT_NE(usb->dev, nullptr);
    EXPECT_EQ(usb->dev->max_mem_packet, 1024u);
    EXPECT_EQ(usb->dev->fd, nullptr);
    EXPECT_FALSE(usb->opened || usb->refresh || usb->to_reopen);
}

TEST_F(Registry, LookupsByKeySerialAndPosition)
{
    EXPECT_EQ(zolvix_get_nb_devices(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(nth(static_cast<unsigned>(i)), entries[i]);
        EXPECT_EQ(get_zolvix_by_name(key_of(kSerials[i])), entries[i]);
        EXPECT_EQ(get_zolvix_by_serial_name(kSerials[i]), entries[i]);
        EXPECT_TRUE(is_item_exist(kSerials[i]));
        EXPECT_TRUE(zolvix_check(entries[i], key_of(kSerials[i])));
    }
    EXPECT_EQ(nth(3), nullptr);
    // As a signed number this position is -1, which a signed comparison with the count of 3 would
    // let through.
    EXPECT_EQ(nth(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(get_zolvix_by_name(key_of("BBBBBBBBBBBBBBBBBBBBBBBB")), nullptr);
    EXPECT_EQ(get_zolvix_by_serial_name("BBBBBBBBBBBBBBBBBBBBBBBB"), nullptr);
    EXPECT_FALSE(is_item_exist("BBBBBBBBBBBBBBBBBBBBBBBB"));
    // Both arguments are valid here but belong to different probes; the check passes only when the
    // key is that of the given entry.
    EXPECT_FALSE(zolvix_check(entries[0], key_of(kSerials[1])));
    EXPECT_FALSE(zolvix_check(nullptr, 0));
}

// A position is no lasting name for a probe: once the first entry goes, entries[1] moves from
// position 1 to 0. The removed pointer is not used again.
TEST_F(Registry, RemovingAnEntryShiftsLaterPositions)
{
    zolvix_remove_entry(entries[0]);
    EXPECT_EQ(zolvix_get_nb_devices(), 2u);
    EXPECT_EQ(nth(0), entries[1]);
    EXPECT_EQ(nth(1), entries[2]);
    EXPECT_EQ(nth(2), nullptr);
    EXPECT_EQ(get_zolvix_by_serial_name(kSerials[0]), nullptr);
}

TEST_F(Registry, DeviceInformationRecordPerPosition)
{
    for (uint32_t position = 0; position < 3; position++) {
        zolvix_device_info info;
        // The record starts out non-zero so that bytes the call leaves unwritten show up in the
        // checks for zero below.
        memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(zolvix_get_device_info(position, &info), ZOLVIX_STATUS_OK);
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&info);
        const uint32_t key = key_of(kSerials[position]);
        // Reading raw bytes pins the layout itself: key at 0, serial at 4, vendor at 36, product
        // at 38, low byte first. Bytes 42 94 2e ca, for example, give 0xca2e9442. The top byte is
        // widened before the shift because 0x80 and above would not fit a signed int.
        EXPECT_EQ(raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<uint32_t>(raw[3]) << 24, key);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 4)), kSerials[position]);
        // The serial field spans bytes 4 to 35; 24 characters end at byte 27, and the remaining 8
        // must be zero.
        for (size_t i = 4 + 24; i < 36; i++)
            EXPECT_EQ(raw[i], 0) << "byte " << i;
        EXPECT_EQ(raw[36] | raw[37] << 8, 0x0483);
        EXPECT_EQ(raw[38] | raw[39] << 8, kPids[position]);
        EXPECT_EQ(raw[40], 0);

        // This variant returns the key instead of a status, and 0 when there is no such position.
        zolvix_device_info again{};
        EXPECT_EQ(zolvix_get_device_info2(position, &again), key);
        // The key a client reads is the one that opens the probe.
        EXPECT_EQ(get_zolvix_by_name(key), entries[position]);
    }
}

TEST_F(Registry, DeviceInformationOutsideTheRegistry)
{
    // A negative position sent by a client arrives as a huge unsigned one.
    for (uint32_t position : {3u, 100u, static_cast<uint32_t>(-1)}) {
        zolvix_device_info info;
        memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(zolvix_get_device_info(position, &info), ZOLVIX_STATUS_NO_DEVICE);
        EXPECT_EQ(zolvix_get_device_info2(position, &info), 0u);
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&info);
        // A refused request must leave the caller's record exactly as it was.
        for (size_t i = 0; i < sizeof info; i++)
            ASSERT_EQ(raw[i], 0x5A) << "record touched at byte " << i;
    }
    // Position 0 was valid until now. TearDown clears once more, so clearing has to work on an
    // empty registry too.
    zolvix_clear_registry();
    zolvix_device_info info{};
    EXPECT_EQ(zolvix_get_device_info(0, &info), ZOLVIX_STATUS_NO_DEVICE);
    EXPECT_EQ(zolvix_get_nb_devices(), 0u);
}

TEST_F(Registry, LongSerialIsCutInTheRecord)
{
    const std::string long_serial(40, 'S');
    const libusb_device_descriptor desc = descriptor(0x0483, 0x3748);
    // The new entry is appended, so it is found at position 3.
    ASSERT_NE(zolvix_add_entry(nullptr, nullptr, &desc, long_serial.c_str()), nullptr);
    zolvix_device_info info;
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(zolvix_get_device_info(3, &info), ZOLVIX_STATUS_OK);
    // The explicit length keeps this check independent of the terminator, which is tested next. Of
    // 40 characters, 31 fit the 32-byte field; the vendor field right behind it shows that the
    // text did not run over.
    EXPECT_EQ(std::string(info.enum_unique_id, 31), std::string(31, 'S'));
    EXPECT_EQ(info.enum_unique_id[31], '\0');
    EXPECT_EQ(info.vendor_id, 0x0483);
}

TEST_F(Registry, RemovedEntryLeavesItsAssociationsInvalid)
{
    zolvix_assoc *kept = make_connection(entries[1], nullptr);
    zolvix_assoc *gone = make_connection(entries[0], nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(gone, nullptr);
    // An association outlives its probe: removal marks it invalid and clears its probe pointer,
    // yet it can still be found by this key until close_connection.
    const uint32_t gone_key = gone->key;
    zolvix_remove_entry(entries[0]);
    EXPECT_FALSE(gone->valid);
    EXPECT_EQ(gone->zolvix_usb, nullptr);
    EXPECT_EQ(get_connection_by_name(gone_key), gone);
    EXPECT_EQ(get_nb_client_for_usb(key_of(kSerials[0])), 0);
    EXPECT_TRUE(kept->valid);
    EXPECT_EQ(kept->zolvix_usb, entries[1]);
    close_connection(gone_key);
    close_connection(kept->key);
    EXPECT_TRUE(list_empty(&assoc_list));
}

// Serial-number descriptor: length, type 3, then UTF-16LE code units.
std::vector<uint8_t> string_descriptor(const std::vector<uint8_t> &low_bytes, uint8_t high = 0)
{
    // The buffer is larger than the stated length, so reading 12 units (26 bytes) from a short
    // descriptor still finds zeros.
    std::vector<uint8_t> d(64, 0);
    // Two header bytes plus two per unit: 12 units give 26, 24 give 50.
    d[0] = static_cast<uint8_t>(2 + 2 * low_bytes.size());
    d[1] = 3;
    for (size_t i = 0; i < low_bytes.size() && 2 + 2 * i + 1 < d.size(); i++) {
        d[2 + 2 * i] = low_bytes[i];
        d[3 + 2 * i] = high;
    }
    return d;
}

std::vector<uint8_t> bytes_of(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(SerialText, BuiltFromTheDescriptorLength)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> descriptor;
        std::string text;
    };
    // The length picks the form: 26 bytes give hexadecimal, 50 give plain text, and others depend
    // on the content. A single unit 0x09 yields 09 and 22 zeros; 16 characters with high bytes set
    // yield only the first 12 in hexadecimal.
    const Case cases[] = {
        {"26 bytes: 12 binary bytes in hexadecimal",
         string_descriptor(
             {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}),
         "0102030405060708090A0B0C"},
        {"26 bytes, upper case digits, high bytes ignored",
         string_descriptor({0xFF, 0xAB, 0x00, 0x9C, 0xDE, 0x10, 0x7F, 0x80, 0xC3, 0x3C, 0xE0, 0x0E},
                           0x55),
         "FFAB009CDE107F80C33CE00E"},
        {"50 bytes: 24 characters as they are",
         string_descriptor(bytes_of("ABCDEFGHIJKLMNOPQRSTUVWX")), "ABCDEFGHIJKLMNOPQRSTUVWX"},
        // Other lengths: printable text stays as it is, so that serials of
        // up to 24 characters that share their first 12 stay apart.
        {"18 bytes: 8 characters", string_descriptor(bytes_of("EMU12345")), "EMU12345"},
        {"34 bytes: 16 characters", string_descriptor(bytes_of("SERIALNUMBER0001")),
         "SERIALNUMBER0001"},
        {"34 bytes: 16 characters, last differs", string_descriptor(bytes_of("SERIALNUMBER0002")),
         "SERIALNUMBER0002"},
        {"48 bytes: 23 characters", string_descriptor(bytes_of("ABCDEFGHIJKLMNOPQRSTUVW")),
         "ABCDEFGHIJKLMNOPQRSTUVW"},
        // Anything not plain text keeps the hexadecimal form of 12 units.
        {"4 bytes: one control unit", string_descriptor({0x09}),
         "09"
         "0000000000000000000000"},
        {"34 bytes: a high byte set", string_descriptor(bytes_of("0123456789abcdef"), 0x01),
         "303132333435363738396162"},
        {"10 bytes: a zero unit", string_descriptor({'A', 0x00, 'B', 'C'}),
         "410042430000000000000000"},
    };
    for (const Case &c : cases) {
        char text[ZOLVIX_SERIAL_BUFFER_SIZE];
        // The filler makes a missing terminator visible, since the text compared below would then
        // carry extra Z characters.
        memset(text, 'Z', sizeof text);
        EXPECT_EQ(compute_serial_str(c.descriptor.data(), text), 0);
        EXPECT_EQ(std::string(text), c.text) << c.what;
    }
}

}  // namespace

// USB device access over libusb-1.0: the process's context, the probe
// enumeration and refresh of the registry, device open, configuration,
// interface choice and synchronous bulk transfers.
#include "libusb1_common.h"

#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <vector>

#include "list_zolvix.h"
#include "log.h"
#include "probe_worker.h"
#include "zolvix_api.h"
#include "zolvix_usb.h"

// The process's libusb context; every device list is taken from it.
static libusb_context *a_libusb_context = nullptr;

int zolvix_libusb_init()
{
    LOG_DEBUG("zolvix_libusb_init");
    int result = libusb_init(&a_libusb_context);
    if (result < 0) {
        a_libusb_context = nullptr;
        return result;
    }
    // libusb's own messages go to standard error: only ask for them when the
    // server itself runs at debug level.
    if (debug_level > 2)
        libusb_set_option(a_libusb_context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);
    const libusb_version *v = libusb_get_version();
    LOG_DEBUG("libusb version : %d.%d.%d.%d : %s", v->major, v->minor, v->micro, v->nano,
              v->describe);
    return 0;
}

void zolvix_libusb_exit()
{
    // The registry's devices and handles belong to the context: release them
    // first, so that no entry outlives it.
    zolvix_clear_registry();
    if (a_libusb_context != nullptr) {
        libusb_exit(a_libusb_context);
        a_libusb_context = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Identity table, serial text, initial enumeration and refresh.

struct usb_identity {
    uint16_t vid;
    uint16_t pid;
};

// The probes served, in the order the walks try them.
static constexpr std::array<usb_identity, 6> zolvix_identities = {{
    {ZOLVIX_VID, 0x3744},
    {ZOLVIX_VID, 0x3748},
    {ZOLVIX_VID, 0x374A},
    {ZOLVIX_VID, 0x374B},
    {ZOLVIX_VID, 0x374D},
    {ZOLVIX_VID, 0x374E},
}};
static_assert(zolvix_identities.size() < ZOLVIX_ID_TABLE_SIZE,
              "the identity table keeps room for its terminator");

void zolvix_build_identity_table(uint16_t vids[ZOLVIX_ID_TABLE_SIZE],
                                 uint16_t pids[ZOLVIX_ID_TABLE_SIZE])
{
    for (unsigned i = 0; i < ZOLVIX_ID_TABLE_SIZE; i++) {
        vids[i] = i < zolvix_identities.size() ? zolvix_identities[i].vid : 0;
        pids[i] = i < zolvix_identities.size() ? zolvix_identities[i].pid : 0;
    }
}

bool zolvix_match(libusb_device *dev, const uint16_t *vids, const uint16_t *pids)
{
    if (dev == nullptr || vids == nullptr || pids == nullptr)
        return false;
    for (unsigned i = 0; vids[i] != 0; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS)
            continue;
        if (desc.idVendor == vids[i] && desc.idProduct == pids[i])
            return true;
    }
    return false;
}

int compute_serial_str(const uint8_t *descriptor, char *str)
{
    const unsigned length =
        descriptor[0] < ZOLVIX_SERIAL_BUFFER_SIZE ? descriptor[0] : ZOLVIX_SERIAL_BUFFER_SIZE;
    // UTF-16 code units after the 2-byte header; each carries one byte of the
    // serial in its low byte.
    const unsigned units = length > 2 ? (length - 2) / 2 : 0;
    // Any length but 26 whose units are all printable characters (high byte
    // 0) and fewer than 24 gives those characters, so that serials of up
    // to 24 characters stay distinct. Such a text is shorter than 24
    // characters unless it is the 50-byte form, while every hexadecimal text
    // has 24: the two kinds never meet.
    bool characters = length != 26 && units > 0 && units < ZOLVIX_SERIAL_TEXT_LEN;
    for (unsigned i = 0; characters && i < units; i++) {
        const uint8_t low = descriptor[2 + 2 * i];
        characters = descriptor[3 + 2 * i] == 0 && low >= 0x20 && low < 0x7F;
    }
    if (length == 50) {
        for (unsigned i = 0; i < ZOLVIX_SERIAL_TEXT_LEN; i++)
            str[i] = static_cast<char>(descriptor[2 + 2 * i]);
    } else if (characters) {
        for (unsigned i = 0; i < units; i++)
            str[i] = static_cast<char>(descriptor[2 + 2 * i]);
        str[units] = '\0';
        return 0;
    } else {
        // The 26-byte form is 12 binary bytes printed as hexadecimal; any
        // other length that is not plain text is printed the same way, cut or
        // padded to 24 digits.
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned i = 0; 2 * i < ZOLVIX_SERIAL_TEXT_LEN; i++) {
            if (i < units) {
                const uint8_t byte = descriptor[2 + 2 * i];
                str[2 * i] = hex[byte >> 4];
                str[2 * i + 1] = hex[byte & 0x0f];
            } else {
                str[2 * i] = '0';
                str[2 * i + 1] = '0';
            }
        }
    }
    str[ZOLVIX_SERIAL_TEXT_LEN] = '\0';
    return 0;
}

// Reads the serial-number string descriptor of an opened device and builds
// its serial text. False (with an error line) when no usable descriptor
// comes back.
static bool read_serial_text(libusb_device *dev, libusb_device_handle *fd,
                             const libusb_device_descriptor &desc,
                             char serial_code[ZOLVIX_SERIAL_BUFFER_SIZE])
{
    uint8_t serial_number[ZOLVIX_SERIAL_BUFFER_SIZE] = {};
    const int result =
        libusb_control_transfer(fd, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>((LIBUSB_DT_STRING << 8) + desc.iSerialNumber),
                                0x0409, serial_number, sizeof serial_number, 1000);
    if (result < 0 || serial_number[0] < 4 || serial_number[1] != LIBUSB_DT_STRING) {
        LOG_ERROR("no serial number from USB device %03u/%03u (result %d), device skipped",
                  libusb_get_bus_number(dev), libusb_get_device_address(dev), result);
        return false;
    }
    memset(serial_code, 0, ZOLVIX_SERIAL_BUFFER_SIZE);
    compute_serial_str(serial_number, serial_code);
    return true;
}

// A probe that the user may not open (no udev rule) is otherwise skipped in
// silence: say so once per device, at the default threshold.
static void report_no_permission(libusb_device *dev)
{
    static std::bitset<256 * 128> reported;  // bus number x device address
    const unsigned bus = libusb_get_bus_number(dev);
    const unsigned address = libusb_get_device_address(dev) & 0x7f;
    if (reported.test(bus * 128 + address))
        return;
    reported.set(bus * 128 + address);
    LOG_ERROR("no permission to open the probe at USB bus %03u device %03u: install the udev "
              "rule 60-zolvix-server.rules (in /usr/lib/udev/rules.d or /etc/udev/rules.d) and "
              "plug the probe in again (on Windows: give the probe the WinUSB driver)",
              bus, address);
}

// One device of a walk: a matching probe that opens and gives a serial text.
// On success the handle is left open in *fd.
static bool open_matching_probe(libusb_device *dev, const uint16_t *vids, const uint16_t *pids,
                                bool refresh_walk, libusb_device_descriptor *desc,
                                libusb_device_handle **fd,
                                char serial_code[ZOLVIX_SERIAL_BUFFER_SIZE])
{
    if (libusb_get_device_descriptor(dev, desc) != LIBUSB_SUCCESS)
        return false;
    if (!zolvix_match(dev, vids, pids))
        return false;
    *fd = nullptr;
    const int open_result = libusb_open(dev, fd);
    if (open_result != LIBUSB_SUCCESS) {
        *fd = nullptr;
        if (open_result == LIBUSB_ERROR_ACCESS)
            report_no_permission(dev);
        if (refresh_walk)
            LOG_DEBUG("zolvix_usb : unusable device");
        return false;
    }
    if (!read_serial_text(dev, *fd, *desc, serial_code)) {
        libusb_close(*fd);
        *fd = nullptr;
        return false;
    }
    LOG_DEBUG("libusb_open success %s", serial_code);
    return true;
}

static ssize_t get_device_list(libusb_device ***devs)
{
    *devs = nullptr;
    if (a_libusb_context == nullptr)
        return 0;
    return libusb_get_device_list(a_libusb_context, devs);
}

// The text naming a device's USB port: bus and port chain ("1-4.2"), or the
// bus and device address when libusb does not know the chain.
static void port_path_of(libusb_device *dev, char out[ZOLVIX_PORT_PATH_SIZE])
{
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
    const unsigned bus = libusb_get_bus_number(dev);
    if (depth <= 0) {
        std::snprintf(out, ZOLVIX_PORT_PATH_SIZE, "%u@%u", bus, libusb_get_device_address(dev));
        return;
    }
    int used = std::snprintf(out, ZOLVIX_PORT_PATH_SIZE, "%u-%u", bus, ports[0]);
    for (int i = 1; i < depth && used > 0 && used < static_cast<int>(ZOLVIX_PORT_PATH_SIZE); i++)
        used += std::snprintf(out + used, ZOLVIX_PORT_PATH_SIZE - static_cast<size_t>(used), ".%u",
                              ports[i]);
}

namespace {

// A probe found by one walk of the bus, its handle open until the registry
// takes it or the walk closes it.
struct walked_probe {
    libusb_device *dev;
    libusb_device_descriptor desc;
    libusb_device_handle *fd;
    char serial[ZOLVIX_SERIAL_BUFFER_SIZE];
    char port_path[ZOLVIX_PORT_PATH_SIZE];
    bool shared_serial;  // another probe of this walk carries the same serial text
    zolvix_usb *entry;   // the registry entry it went to, if any
    bool new_entry;      // that entry was made by this walk
};

// Every matching probe of the device list that opens and gives a serial
// text, each marked when its serial text is not the only one of its kind.
std::vector<walked_probe> walk_probes(libusb_device **devs, ssize_t count, const uint16_t *vids,
                                      const uint16_t *pids, bool refresh_walk)
{
    std::vector<walked_probe> found;
    for (ssize_t i = 0; i < count; i++) {
        walked_probe w{};
        w.dev = devs[i];
        if (!open_matching_probe(w.dev, vids, pids, refresh_walk, &w.desc, &w.fd, w.serial))
            continue;
        port_path_of(w.dev, w.port_path);
        found.push_back(w);
    }
    for (size_t i = 0; i < found.size(); i++)
        for (size_t j = i + 1; j < found.size(); j++)
            if (std::strcmp(found[i].serial, found[j].serial) == 0)
                found[i].shared_serial = found[j].shared_serial = true;
    return found;
}

// A new registry entry for a walked probe: the serial's hash as its key, or,
// for a serial that another probe also carries (or whose plain key is
// taken), the hash mixed with the port path. Null when neither key is free
// or memory runs out; the walk then closes the handle.
zolvix_usb *add_walked_probe(walked_probe &w)
{
    uint32_t key = zolvix_serial_key(w.serial);
    bool shared = w.shared_serial;
    if (shared || get_zolvix_by_name(key) != nullptr) {
        key = zolvix_shared_serial_key(w.serial, w.port_path);
        shared = true;
    }
    if (get_zolvix_by_name(key) != nullptr)
        return nullptr;
    LOG_DEBUG("add to list vendor_id 0x%x, devs 0x%x, %s", w.desc.idVendor, w.desc.idProduct,
              w.serial);
    zolvix_usb *usb = zolvix_add_entry(w.dev, w.fd, &w.desc, w.serial);
    if (usb == nullptr) {
        LOG_ERROR("out of memory, USB device %s skipped", w.serial);
        return nullptr;
    }
    usb->key = key;
    usb->shared_serial = shared;
    std::memcpy(usb->port_path, w.port_path, sizeof usb->port_path);
    w.entry = usb;
    w.new_entry = true;
    return usb;
}

// One info line per serial text that several probes of this walk carry,
// when the walk made an entry for one of them: which ports, which ids.
void report_shared_serials(const std::vector<walked_probe> &found)
{
    for (size_t i = 0; i < found.size(); i++) {
        if (!found[i].shared_serial)
            continue;
        bool first = true;
        bool any_new = false;
        for (size_t j = 0; j < found.size(); j++) {
            if (std::strcmp(found[i].serial, found[j].serial) != 0)
                continue;
            first = first && j >= i;
            any_new = any_new || found[j].new_entry;
        }
        if (!first || !any_new)
            continue;
        char names[256] = "";
        size_t used = 0;
        for (size_t j = i; j < found.size() && used < sizeof names; j++) {
            if (std::strcmp(found[i].serial, found[j].serial) != 0 || found[j].entry == nullptr)
                continue;
            const int n =
                std::snprintf(names + used, sizeof names - used, "%sport %s as %08x",
                              used == 0 ? "" : ", ", found[j].port_path, found[j].entry->key);
            if (n < 0)
                break;
            used += static_cast<size_t>(n);
        }
        LOG_INFO("probes share the serial %s: each is listed by its USB port (%s)", found[i].serial,
                 names);
    }
}

}  // namespace

int zolvix_libusb_open(const uint16_t *vids, const uint16_t *pids)
{
    LOG_DEBUG("libusb_get_device_list entry");
    libusb_device **devs = nullptr;
    const ssize_t count = get_device_list(&devs);
    if (count < 1) {
        if (devs != nullptr)
            libusb_free_device_list(devs, 1);
        return 0;
    }

    bool added = false;
    std::vector<walked_probe> found = walk_probes(devs, count, vids, pids, false);
    for (walked_probe &w : found) {
        zolvix_usb *usb = add_walked_probe(w);
        if (usb == nullptr) {
            libusb_close(w.fd);
            continue;
        }
        LOG_DEBUG("new_zolvix->dev->dev = %p, new_zolvix->dev->fd = %p",
                  static_cast<void *>(usb->dev->dev), static_cast<void *>(usb->dev->fd));
        LOG_DEBUG("close new_zolvix->dev->dev = %p, new_zolvix->dev->fd = %p",
                  static_cast<void *>(usb->dev->dev), static_cast<void *>(usb->dev->fd));
        added = true;
    }
    report_shared_serials(found);
    // The registry took its own reference on every device it keeps.
    libusb_free_device_list(devs, 1);

    if (!added)
        return 0;
    list_for_each(pos, &zolvix_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        if (usb->opened || usb->dev->fd == nullptr)
            continue;
        LOG_DEBUG("close usb device %p, %p", static_cast<void *>(usb->dev->dev),
                  static_cast<void *>(usb->dev->fd));
        libusb_close(usb->dev->fd);
        usb->dev->fd = nullptr;
    }
    return 1;
}

// Phase 1: close every open handle, remembering which probes were in use.
static void refresh_close_all()
{
    LOG_DEBUG("zolvix_libusb_refresh");
    list_for_each(pos, &zolvix_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        LOG_DEBUG("get_zolvix_by_name usb instance %p, usb_key %x", static_cast<void *>(usb),
                  usb->key);
        usb->refresh = false;
        if (usb->dev->fd != nullptr) {
            LOG_DEBUG("close before refresh %p", static_cast<void *>(usb->dev->fd));
            libusb_close(usb->dev->fd);
            usb->dev->fd = nullptr;
            usb->to_reopen = true;
        }
    }
}

// The known entry a walked probe is: first one of the same serial text on
// the same port; else, for a serial text no other probe carries, one of the
// same serial text that was never shared (a probe moved to another port).
// Each entry is matched once per walk, so an open entry never passes to
// another device of the same serial.
static zolvix_usb *known_entry(const walked_probe &w)
{
    list_for_each(pos, &zolvix_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        if (!usb->refresh && std::strcmp(usb->serial, w.serial) == 0 &&
            std::strcmp(usb->port_path, w.port_path) == 0)
            return usb;
    }
    if (w.shared_serial)
        return nullptr;
    list_for_each(pos, &zolvix_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        if (!usb->refresh && !usb->shared_serial && std::strcmp(usb->serial, w.serial) == 0)
            return usb;
    }
    return nullptr;
}

// Phase 2, on the loop: the probes the walk found are added when new and
// marked seen when known (with the device and handle of this walk).
static void refresh_apply(std::vector<walked_probe> &found)
{
    for (walked_probe &w : found) {
        zolvix_usb *usb = known_entry(w);
        if (usb == nullptr) {
            usb = add_walked_probe(w);
            if (usb == nullptr) {
                libusb_close(w.fd);
                continue;
            }
            usb->refresh = true;
            LOG_DEBUG("new_zolvix->dev->dev = %p, new_zolvix->dev->fd = %p",
                      static_cast<void *>(usb->dev->dev), static_cast<void *>(usb->dev->fd));
            continue;
        }

        LOG_DEBUG("keep zolvix_usb unchanged in device list %s", w.serial);
        w.entry = usb;
        libusb_device *dev = w.dev;
        zolvix_usb_handle_s *handle = usb->dev;
        LOG_DEBUG("Vendor_id 0x%x, devs 0x%x, %s", usb->dev_desc.idVendor, usb->dev_desc.idProduct,
                  usb->serial);
        LOG_DEBUG("dev %p, fd %p", static_cast<void *>(handle->dev),
                  static_cast<void *>(handle->fd));
        usb->refresh = true;
        std::memcpy(usb->port_path, w.port_path, sizeof usb->port_path);
        // Phase 1 closed every handle and each entry is matched once.
        if (handle->fd != nullptr)
            libusb_close(handle->fd);
        if (handle->dev != dev) {
            libusb_ref_device(dev);
            if (handle->dev != nullptr)
                libusb_unref_device(handle->dev);
            handle->dev = dev;
        }
        handle->fd = w.fd;
        usb->opened = false;
        LOG_DEBUG("new dev %p, new fd %p", static_cast<void *>(handle->dev),
                  static_cast<void *>(handle->fd));
    }
    report_shared_serials(found);
}

// Phase 3: set aside the probes not seen, reopen for use the probes that
// were in use, close the walk's handle of the others. The reopens (probe
// commands) and closes run where the refresh runs; the list moves on the
// loop. Every entry is seen by phase 2 and no other change of the registry
// runs meanwhile.
static void refresh_sort(list_head *usb_delete_list)
{
    std::vector<zolvix_usb *> entries;
    run_on_loop([&] {
        LOG_DEBUG("count zolvix_usb_list :%ld", static_cast<long>(list_count(&zolvix_usb_list)));
        list_for_each(pos, &zolvix_usb_list)
            entries.push_back(list_entry(pos, zolvix_usb, list));
    });
    for (zolvix_usb *usb : entries) {
        if (!usb->refresh) {
            run_on_loop([&] {
                LOG_DEBUG("move usb device to usb_delete_list %p, %x", static_cast<void *>(usb),
                          usb->key);
                list_move(&usb->list, usb_delete_list);
            });
        } else if (usb->to_reopen) {
            usb->opened = true;
            LOG_DEBUG("usb already opened. %p", static_cast<void *>(usb->dev));
            const int result = zolvix_usb_open(usb);
            if (result != 0)
                LOG_ERROR("Unable to open usb %p, err_code %d", static_cast<void *>(usb->dev),
                          result);
        } else {
            LOG_DEBUG("close usb device %p, %p", static_cast<void *>(usb->dev->dev),
                      static_cast<void *>(usb->dev->fd));
            if (usb->dev->fd != nullptr)
                libusb_close(usb->dev->fd);
            usb->dev->fd = nullptr;
        }
    }
}

// Phase 4: release the probes that have gone; their associations stay with
// their clients, invalid.
static void refresh_remove(list_head *usb_delete_list)
{
    LOG_DEBUG("List USB :%ld", static_cast<long>(list_count(&zolvix_usb_list)));
    LOG_DEBUG("Remove process :%ld", static_cast<long>(list_count(usb_delete_list)));
    list_for_each_safe(pos, n, usb_delete_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        LOG_DEBUG("remove instance %p, usb_key %x, %s", static_cast<void *>(usb), usb->key,
                  usb->serial);
        zolvix_remove_entry(usb);
    }
}

// Runs on the bus worker: the walk of the bus (device opens and serial
// requests) and the reopens run there, every change of the registry on the
// loop.
int zolvix_libusb_refresh()
{
    uint16_t vids[ZOLVIX_ID_TABLE_SIZE];
    uint16_t pids[ZOLVIX_ID_TABLE_SIZE];
    zolvix_build_identity_table(vids, pids);

    list_head usb_delete_list;
    INIT_LIST_HEAD(&usb_delete_list);

    run_on_loop([] { refresh_close_all(); });

    // Phase 2: walk the bus.
    libusb_device **devs = nullptr;
    const ssize_t count = get_device_list(&devs);
    std::vector<walked_probe> found = walk_probes(devs, count, vids, pids, true);
    run_on_loop([&] { refresh_apply(found); });
    if (devs != nullptr)
        libusb_free_device_list(devs, 1);

    refresh_sort(&usb_delete_list);
    run_on_loop([&] { refresh_remove(&usb_delete_list); });
    LOG_DEBUG("return %d", 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Device open, configuration, interface, transfers.

struct open_result_line {
    int result;
    const char *line;
};

static constexpr open_result_line open_result_lines[] = {
    {LIBUSB_SUCCESS, "libusb_open OK"},
    {LIBUSB_ERROR_ACCESS, "The user has insufficient permissions"},
    {LIBUSB_ERROR_NO_DEVICE, "The device has been disconnected"},
    {LIBUSB_ERROR_NO_MEM, "On memory allocation failure"},
};

int zolvix_libusb_real_open(zolvix_usb *zolvix)
{
    if (zolvix == nullptr || zolvix->dev == nullptr || zolvix->dev->dev == nullptr) {
        LOG_ERROR("no USB device to open");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    zolvix_usb_handle_s *handle = zolvix->dev;
    libusb_device_handle *fd = nullptr;
    int result = libusb_open(handle->dev, &fd);
    handle->fd = (result == LIBUSB_SUCCESS) ? fd : nullptr;

    const char *line = "libusb_open error";
    for (const open_result_line &entry : open_result_lines) {
        if (entry.result == result) {
            line = entry.line;
            break;
        }
    }
    LOG_DEBUG("%s", line);
    LOG_DEBUG("return %d", result);
    return result;
}

int zolvix_libusb_set_configuration(libusb_device_handle *devh, int configuration)
{
    LOG_DEBUG("zolvix_libusb_set_configuration : dev = %p, configuration = %d",
              static_cast<void *>(devh), configuration);
    if (devh == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;

    int current = 0;
    int result = libusb_get_configuration(devh, &current);
    if (result != LIBUSB_SUCCESS)
        return result;

    libusb_config_descriptor *config = nullptr;
    result = libusb_get_config_descriptor(libusb_get_device(devh),
                                          static_cast<uint8_t>(configuration), &config);
    if (result != LIBUSB_SUCCESS)
        return result;
    if (config == nullptr)
        return 0;

    if (config->bConfigurationValue != current) {
        LOG_DEBUG("zolvix_libusb_set_configuration : return %d", config->bConfigurationValue);
        result = libusb_set_configuration(devh, config->bConfigurationValue);
    }
    libusb_free_config_descriptor(config);
    LOG_DEBUG("zolvix_libusb_set_configuration : return %d", result);
    return result;
}

// True when a filter value (0 or below: any) accepts the descriptor's value.
static bool filter_accepts(int filter, uint8_t value)
{
    return filter <= 0 || filter == value;
}

int zolvix_libusb_choose_interface(libusb_device_handle *devh, uint32_t *usb_read_ep,
                                   uint32_t *usb_write_ep, int bclass, int subclass, int protocol)
{
    if (usb_read_ep == nullptr || usb_write_ep == nullptr)
        return ZOLVIX_ERROR_FAIL;
    *usb_read_ep = 0;
    *usb_write_ep = 0;
    LOG_DEBUG("zolvix_libusb_choose_interface : dev = %p", static_cast<void *>(devh));
    if (devh == nullptr)
        return ZOLVIX_ERROR_FAIL;

    libusb_config_descriptor *config = nullptr;
    if (libusb_get_config_descriptor(libusb_get_device(devh), 0, &config) != LIBUSB_SUCCESS ||
        config == nullptr)
        return ZOLVIX_ERROR_FAIL;

    LOG_DEBUG("zolvix_libusb_choose_interface : interface count %d", config->bNumInterfaces);
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface &interface = config->interface[i];
        if (interface.num_altsetting < 1 || interface.altsetting == nullptr)
            continue;
        // Only the first alternate setting is looked at.
        const libusb_interface_descriptor &desc = interface.altsetting[0];
        for (int k = 0; k < desc.bNumEndpoints; k++) {
            if (!filter_accepts(bclass, desc.bInterfaceClass) ||
                !filter_accepts(subclass, desc.bInterfaceSubClass) ||
                !filter_accepts(protocol, desc.bInterfaceProtocol))
                continue;
            const uint8_t address = desc.endpoint[k].bEndpointAddress;
            const bool is_in = (address & LIBUSB_ENDPOINT_IN) != 0;
            LOG_DEBUG("zolvix_libusb_choose_interface : ep[k] = %d", k);
            LOG_DEBUG("usb ep %s %02x", is_in ? "in" : "out", address);
            if (is_in)
                *usb_read_ep = address;
            else
                *usb_write_ep = address;
            if (*usb_read_ep != 0 && *usb_write_ep != 0) {
                LOG_DEBUG("Claiming interface %d", desc.bInterfaceNumber);
                int claimed = libusb_claim_interface(devh, desc.bInterfaceNumber);
                if (claimed != LIBUSB_SUCCESS)
                    LOG_DEBUG("claim of interface %d gave %d", desc.bInterfaceNumber, claimed);
                libusb_free_config_descriptor(config);
                return 0;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return ZOLVIX_ERROR_FAIL;
}

int zolvix_libusb_bulk_write(libusb_device_handle *dev, int ep, const uint8_t *bytes, int size,
                             int timeout)
{
    if (dev == nullptr)
        return -1;
    if (size < 0 || (bytes == nullptr && size > 0))
        return 0;
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer
    // only reads it.
    int result = libusb_bulk_transfer(dev, static_cast<unsigned char>(ep & 0xff),
                                      const_cast<uint8_t *>(bytes), size, &transferred,
                                      static_cast<unsigned int>(timeout));
    if (result == LIBUSB_ERROR_NO_DEVICE) {
        LOG_DEBUG("device disconnected");
        return -1;
    }
    if (transferred == 0)
        LOG_DEBUG("transferred = %d", transferred);
    return transferred;
}

int zolvix_libusb_bulk_read(libusb_device_handle *dev, int ep, uint8_t *bytes, int size,
                            int timeout)
{
    if (dev == nullptr)
        return -1;
    if (size < 0 || (bytes == nullptr && size > 0))
        return 0;
    int transferred = 0;
    int result = libusb_bulk_transfer(dev, static_cast<unsigned char>(ep & 0xff), bytes, size,
                                      &transferred, static_cast<unsigned int>(timeout));
    if (result == LIBUSB_ERROR_NO_DEVICE) {
        LOG_DEBUG("device disconnected");
        return -1;
    }
    if (transferred < size)
        LOG_DEBUG("wrongly transferred = %d, err = %d", transferred, result);
    return transferred;
}

// Probe registry (keys, lookups, positions, device information) and the probe
// access operations: open, close, clock speed and forwarded commands.
#include "zolvix_api.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "libusb1_common.h"
#include "log.h"
#include "probe_worker.h"
#include "sock_info.h"
#include "zolvix_connection.h"
#include "zolvix_usb.h"

// Owned by the event loop; an entry is changed or dropped only while no job
// of its probe is in flight.
list_head zolvix_usb_list = LIST_HEAD_INIT(zolvix_usb_list);

// The walk starts after the head and stops when it is back at it, so the head is not counted and
// an empty list, whose head points to itself, gives 0.
unsigned list_count(const list_head *list_to_count)
{
    unsigned count = 0;
    for (const list_head *pos = list_to_count->next; pos != list_to_count; pos = pos->next)
        count++;
    return count;
}

// ---------------------------------------------------------------------------
// Registry.

uint32_t jenkins_one_at_a_time_hash(const uint8_t *key, size_t len)
{
    // Unsigned 32-bit arithmetic wraps on purpose in every step. A length of 0 skips the loop and
    // gives 0.
    uint32_t hash = 0;
    // With the sign extension a byte of 0x41 adds 0x41, but a byte of 0x80 adds 0xFFFFFF80.
    // Reading the bytes as unsigned would change the id of any probe whose serial holds such a
    // byte.
    for (size_t i = 0; i < len; i++) {
        // Each byte counts as a signed 8-bit value, sign-extended.
        hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key[i])));
        hash += hash << 10;
        hash ^= hash >> 6;
    }
    // For the single byte 0x01 the loop leaves 0x411. The three last steps then make it 0x2499,
    // 0x249D and finally 0x124EA49D.
    hash += hash << 3;
    hash ^= hash >> 11;
    hash += hash << 15;
    return hash;
}

// Hashes the text without its terminator. The caller has to rule out null, because strlen reads
// the text at once.
static uint32_t serial_key(const char *serial)
{
    return jenkins_one_at_a_time_hash(reinterpret_cast<const uint8_t *>(serial), strlen(serial));
}

// Gives the same value that zolvix_add_entry stores as the key of a new entry; a null serial gives
// 0 instead of being read.
uint32_t zolvix_serial_key(const char *serial)
{
    return serial != nullptr ? serial_key(serial) : 0;
}

// Joins both texts with '@' before hashing, so equal serials on different ports give different
// texts: "AB" on port "1-2" is hashed as the six bytes "AB@1-2". A null part counts as empty.
uint32_t zolvix_shared_serial_key(const char *serial, const char *port_path)
{
    // The two extra bytes are for the '@' and the terminator.
    char text[ZOLVIX_SERIAL_BUFFER_SIZE + ZOLVIX_PORT_PATH_SIZE + 2];
    const int n = std::snprintf(text, sizeof text, "%s@%s", serial != nullptr ? serial : "",
                                port_path != nullptr ? port_path : "");
    // snprintf returns the length it wanted to write, which can exceed what it stored. The cap
    // keeps the hash inside the array, and an error (negative) hashes no bytes.
    const size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1);
    return jenkins_one_at_a_time_hash(reinterpret_cast<const uint8_t *>(text), len);
}

// Linear walk in which the first entry with the key wins. The result still belongs to the
// registry, so it is valid only until zolvix_remove_entry frees it.
zolvix_usb *get_zolvix_by_name(uint32_t key_to_find)
{
    list_for_each(pos, &zolvix_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        LOG_DEBUG("get_zolvix_by_name usb instance %p, key %x, usb_key %x",
                  static_cast<void *>(usb), key_to_find, usb->key);
        if (usb->key == key_to_find)
            return usb;
    }
    LOG_DEBUG("usb not found : 0x%x", key_to_find);
    return nullptr;
}

// Compares hashes, not texts. An entry whose key was made with the port path
// (zolvix_shared_serial_key) is therefore not matched by its plain serial.
zolvix_usb *get_zolvix_by_serial_name(const char *serial)
{
    if (serial == nullptr)
        return nullptr;
    const uint32_t key = serial_key(serial);
    list_for_each(pos, &zolvix_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        LOG_DEBUG("get_zolvix_by_serial_name usb instance %p, key %x", static_cast<void *>(usb),
                  usb->key);
        if (usb->key == key)
            return usb;
    }
    LOG_DEBUG("usb not found : 0x%lx", static_cast<unsigned long>(key));
    return nullptr;
}

// Takes a serial text, not a numeric key: it is hashed first and the hash looked up.
bool is_item_exist(const char *key)
{
    if (key == nullptr)
        return false;
    return get_zolvix_by_name(serial_key(key)) != nullptr;
}

// Positions follow the order in which zolvix_add_entry appended the entries. Removing one moves
// those behind it down by one, so a position is no lasting name for a probe; one past the end
// gives null.
zolvix_usb *nth(unsigned int position)
{
    unsigned int index = 0;
    list_for_each(pos, &zolvix_usb_list) {
        if (index == position)
            return list_entry(pos, zolvix_usb, list);
        index++;
    }
    return nullptr;
}

unsigned int zolvix_get_nb_devices()
{
    return list_count(&zolvix_usb_list);
}

uint32_t zolvix_get_device_info(uint32_t device_id, zolvix_device_info *info)
{
    zolvix_usb *usb = nth(device_id);
    if (usb == nullptr || info == nullptr)
        return ZOLVIX_STATUS_NO_DEVICE;
    LOG_DEBUG("zolvix_get_device_info(device_id : %d) return %p", device_id,
              static_cast<void *>(usb));

    // Clearing the whole field first pads a short serial with zeros, so no earlier bytes of the
    // caller's record reach a client.
    memset(info->enum_unique_id, 0, sizeof info->enum_unique_id);
    const char *serial = usb->serial != nullptr ? usb->serial : "";
    // At most 31 of the 32 bytes are copied, so the last stays zero: a serial of 40 characters is
    // cut to 31 and still ends with a terminator.
    memcpy(info->enum_unique_id, serial, strnlen(serial, sizeof info->enum_unique_id - 1));
    info->vendor_id = usb->dev_desc.idVendor;
    info->product_id = usb->dev_desc.idProduct;
    info->device_used = 0;

    // The key was given when the entry was made: the serial's hash, or for
    // a serial that two attached probes share, the hash mixed with the port.
    LOG_DEBUG("usb found %x, %d", usb->key, usb->dev_desc.idProduct);
    info->zolvix_usb_id = usb->key;
    return ZOLVIX_STATUS_OK;
}

// Folds the status into the id: 0 stands for failure, including a null info, which is then not
// read.
uint32_t zolvix_get_device_info2(uint32_t device_id, zolvix_device_info *info)
{
    if (zolvix_get_device_info(device_id, info) == ZOLVIX_STATUS_OK)
        return info->zolvix_usb_id;
    return 0;
}

bool zolvix_check(const zolvix_usb *usb, uint32_t usb_key)
{
    return usb != nullptr && usb->key == usb_key;
}

zolvix_usb *zolvix_add_entry(libusb_device *dev, libusb_device_handle *fd,
                             const libusb_device_descriptor *desc, const char *serial)
{
    if (desc == nullptr || serial == nullptr)
        return nullptr;
    const size_t len = strlen(serial);
    // The four allocations are checked together. When one fails the others are freed, and deleting
    // a null pointer does nothing, so no case needs its own path.
    zolvix_usb *usb = new (std::nothrow) zolvix_usb{};
    zolvix_usb_handle_s *handle = new (std::nothrow) zolvix_usb_handle_s{};
    hl_interface_param_s *param = new (std::nothrow) hl_interface_param_s{};
    char *text = new (std::nothrow) char[len + 1];
    if (usb == nullptr || handle == nullptr || param == nullptr || text == nullptr) {
        delete usb;
        delete handle;
        delete param;
        delete[] text;
        return nullptr;
    }
    memcpy(text, serial, len + 1);

    // From here the entry owns the open handle, if there is one: zolvix_remove_entry closes it.
    handle->dev = dev;
    handle->fd = fd;
    handle->max_mem_packet = 1024;
    // The entry's own reference keeps the device object alive after the caller drops its list of
    // devices; zolvix_remove_entry gives it back.
    if (dev != nullptr)
        libusb_ref_device(dev);

    param->serial = text;
    param->vid = desc->idVendor;
    param->pid = desc->idProduct;
    param->transport = HL_TRANSPORT_SWD;

    usb->dev = handle;
    usb->param = param;
    // The text is freed once, through this pointer, when the entry is removed.
    usb->serial = text;
    usb->dev_desc = *desc;
    // The key comes from the serial alone; mixing in the port for a shared serial is left to the
    // caller.
    usb->key = serial_key(text);
    list_add_tail(&usb->list, &zolvix_usb_list);
    return usb;
}

// Entries of probes that left while a job of theirs stood paused at a
// refresh: out of the registry, their associations invalid, freed once the
// job is taken back (zolvix_release_gone_entries). Owned by the event loop.
static list_head gone_usb_list = LIST_HEAD_INIT(gone_usb_list);

void zolvix_remove_entry(zolvix_usb *usb)
{
    if (usb == nullptr)
        return;
    if (probe_worker_in_flight(usb) > 0) {
        // The paused job still holds the entry's handle (closed): it ends
        // with a failure, and the entry goes then.
        invalidate_connections_of_usb(usb);
        // A null next pointer marks an entry that is in no list, so there is nothing to unlink.
        if (usb->list.next != nullptr)
            list_del(&usb->list);
        list_add_tail(&usb->list, &gone_usb_list);
        return;
    }
    // Removed only while no job of the probe is in flight: its worker ends.
    probe_worker_release(usb);
    // Must come before the deletes below: each association holds a plain pointer to the entry,
    // which would otherwise point to freed memory.
    invalidate_connections_of_usb(usb);
    if (usb->list.next != nullptr)
        list_del(&usb->list);
    if (usb->dev != nullptr) {
        // The handle is closed before the reference on its device is dropped.
        if (usb->dev->fd != nullptr)
            libusb_close(usb->dev->fd);
        if (usb->dev->dev != nullptr)
            libusb_unref_device(usb->dev->dev);
    }
    delete usb->param;
    delete usb->dev;
    delete[] usb->serial;
    delete usb;
}

void zolvix_clear_registry()
{
    // The safe form of the walk reads the next link before the body runs, since the body frees or
    // moves the current entry.
    list_for_each_safe(pos, n, &zolvix_usb_list)
        zolvix_remove_entry(list_entry(pos, zolvix_usb, list));
    // Entries with a job in flight were only moved to the gone list by the walk above. Those whose
    // job has ended by now are freed here; the others stay for a later call.
    zolvix_release_gone_entries();
}

void zolvix_release_gone_entries()
{
    list_for_each_safe(pos, n, &gone_usb_list) {
        zolvix_usb *usb = list_entry(pos, zolvix_usb, list);
        // Skipped here because zolvix_remove_entry would append such an entry to this same list
        // again.
        if (probe_worker_in_flight(usb) > 0)
            continue;
        list_del(&usb->list);
        zolvix_remove_entry(usb);
    }
}

// ---------------------------------------------------------------------------
// Probe access.

int zolvix_init()
{
    // Both tables are filled before the USB layer is opened with them; its result goes back
    // unchanged.
    uint16_t vids[ZOLVIX_ID_TABLE_SIZE];
    uint16_t pids[ZOLVIX_ID_TABLE_SIZE];
    zolvix_build_identity_table(vids, pids);
    return zolvix_libusb_open(vids, pids);
}

int zolvix_refresh()
{
    return zolvix_libusb_refresh();
}

// On the probe's worker the lookups and the association are made on the
// loop (run_on_loop) and only the USB open and the probe commands it makes
// run here.
zolvix_assoc *zolvix_open_device(uint32_t device_id, _sock_info *psock_info)
{
    zolvix_usb *usb = nullptr;
    zolvix_assoc *assoc = nullptr;
    bool already_open = false;
    // The lambda fills locals by reference and they are read right after the call, so this relies
    // on run_on_loop returning only once the lambda has run.
    run_on_loop([&] {
        usb = get_zolvix_by_name(device_id);
        if (usb == nullptr) {
            LOG_DEBUG("Unkown device %d", device_id);
            return;
        }
        LOG_DEBUG("zolvix_open_device  %x (usb) with %x (psock_info)", device_id,
                  psock_info != nullptr ? psock_info->key : 0u);
        // The association is added before the USB open, so this client already counts as a user of
        // the probe. Each failure below has to take it out again.
        assoc = add_connection(usb, psock_info);
        // An open handle means another association has opened the probe already; this one shares
        // it and makes no USB call.
        if (assoc != nullptr && usb->dev->fd != nullptr) {
            LOG_DEBUG("real_open : no reopen");
            already_open = true;
        }
    });
    // A null association covers both an unknown id and a failed allocation.
    if (assoc == nullptr || already_open)
        return assoc;

    zolvix_usb_handle_s *handle = usb->dev;
    int result = zolvix_libusb_real_open(usb);
    LOG_DEBUG("real_open dev %p, fd %p", static_cast<void *>(handle->dev),
              static_cast<void *>(handle->fd));
    if (result != 0) {
        LOG_DEBUG("open device failure %d", device_id);
    } else {
        result = zolvix_usb_open(usb);
        if (result == 0) {
            LOG_DEBUG("Opened device %d", device_id);
            return assoc;
        }
        LOG_DEBUG("Opened device ERROR : %d", result);
    }

    // The probe layer closes the handle when opening for use fails; make sure
    // no handle stays open behind a failed open.
    zolvix_usb_close(handle);
    // With fd left set, the next open would take the "no reopen" way above and hand out a closed
    // handle.
    handle->fd = nullptr;
    run_on_loop([&] {
        list_del(&assoc->list);
        delete assoc;
    });
    return nullptr;
}

// The exit of the probe's mode runs where the caller runs (the probe's
// worker); the lookup on the loop.
int zolvix_close(uint32_t assoc_id)
{
    // Stays null when the association is unknown or its probe has left. The mode exit is then
    // skipped, but close_connection still runs and removes an association that exists.
    zolvix_usb_handle_s *handle = nullptr;
    run_on_loop([&] {
        LOG_DEBUG("exit_mode %d ", assoc_id);
        const zolvix_assoc *assoc = get_connection_by_name(assoc_id);
        if (assoc == nullptr)
            LOG_ERROR("assoc null");
        else if (assoc->zolvix_usb != nullptr)
            handle = assoc->zolvix_usb->dev;
    });
    // Has to precede close_connection, which closes the USB handle when this is the probe's last
    // association.
    if (handle != nullptr)
        zolvix_exit_mode(handle, assoc_id);
    LOG_DEBUG("call close_connection : assoc_id %d", assoc_id);
    return close_connection(assoc_id);
}

int zolvix_speed(zolvix_assoc *assoc, unsigned int khz, bool query, uint32_t key)
{
    if (assoc == nullptr || assoc->zolvix_usb == nullptr || assoc->zolvix_usb->dev == nullptr)
        return 0;
    zolvix_usb_handle_s *handle = assoc->zolvix_usb->dev;
    // The speed functions take an int, so a larger value is held at INT_MAX instead of turning
    // negative.
    const int speed = khz > INT_MAX ? INT_MAX : static_cast<int>(khz);
    if (handle->jtag_api == ZOLVIX_JTAG_API_V3) {
        // A V3 probe's speed is chosen with the help of its frequency table, which is read first
        // and starts as zeros; other probes take the V2 call.
        uint32_t table[ZOLVIX_V3_MAX_FREQ_NB] = {};
        zolvix_get_com_freq(handle, 0, table);
        return zolvix_speed_v3(handle, table, speed, query, key);
    }
    return zolvix_speed_v2(handle, speed, query, key);
}

// Walks the association list and so belongs on the event loop; a probe worker calls
// zolvix_send_command_to with the association it was given.
uint32_t zolvix_send_command(uint32_t assoc_id, device_request_2 request, const uint8_t *cmd,
                             uint8_t *buffer)
{
    return zolvix_send_command_to(get_connection_by_name(assoc_id), assoc_id, request, cmd, buffer);
}

uint32_t zolvix_send_command_to(zolvix_assoc *assoc, uint32_t assoc_id, device_request_2 request,
                                const uint8_t *cmd, uint8_t *buffer)
{
    if (assoc == nullptr) {
        LOG_ERROR("assoc null");
        return static_cast<uint32_t>(ZOLVIX_ERROR_FAIL);
    }
    // The association outlives its probe: once the probe has left, the cookie is still found but
    // nothing may be sent.
    if (!assoc->valid || assoc->zolvix_usb == nullptr || assoc->zolvix_usb->dev == nullptr) {
        LOG_ERROR("invalid psock_info->key by a device left : %x", assoc_id);
        return static_cast<uint32_t>(ZOLVIX_ERROR_FAIL);
    }
    // The transfer takes its size as an int, so a larger one is refused before the cast. A null
    // buffer is accepted for size 0.
    if (request.buffer_size > INT_MAX || (request.buffer_size != 0 && buffer == nullptr))
        return static_cast<uint32_t>(ZOLVIX_ERROR_FAIL);
    const int size = static_cast<int>(request.buffer_size);

    zolvix_usb_handle_s *handle = assoc->zolvix_usb->dev;
    int result;
    switch (request.input_request) {
    // A trace read sends no command block, so cmd may be null in this case.
    case REQUEST_READ_EP3:
        handle->direction = handle->trace_ep;
        LOG_DEBUG("call REQUEST_READ_EP3 : length %ud, endpoint %d", request.buffer_size,
                  handle->direction);
        result = zolvix_usb_read(handle, buffer, size);
        break;
    // Every kind other than REQUEST_READ_EP3 sends a command. Only REQUEST_READ receives data;
    // unknown kinds go out as writes.
    default:
        if (cmd == nullptr)
            return static_cast<uint32_t>(ZOLVIX_ERROR_FAIL);
        handle->direction = static_cast<uint8_t>(
            request.input_request == REQUEST_READ ? handle->rx_ep : handle->tx_ep);
        // Reads ZOLVIX_CMD_SIZE bytes whatever the command needs, so cmd must point to a full
        // block.
        memcpy(handle->cmdbuf, cmd, ZOLVIX_CMD_SIZE);
        LOG_DEBUG("cmd : %x, %x, %x, %x", cmd[0], cmd[1], cmd[2], cmd[3]);
        result = zolvix_usb_xfer(handle, buffer, size);
        break;
    }
    return static_cast<uint32_t>(result);
}

// Probe registry and the probe access operations used by the command layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list.h"
#include "list_zolvix.h"
#include "zolvix_driver.h"

struct _sock_info;
struct zolvix_assoc;

extern list_head zolvix_usb_list;

// Registry.
uint32_t jenkins_one_at_a_time_hash(const uint8_t *key, size_t len);
zolvix_usb *get_zolvix_by_name(uint32_t key_to_find);
zolvix_usb *get_zolvix_by_serial_name(const char *serial);
// The probe id of a serial text: its hash.
uint32_t zolvix_serial_key(const char *serial);
// The probe id of a device whose serial text another attached probe also
// carries: the hash of the serial text and the port path together.
uint32_t zolvix_shared_serial_key(const char *serial, const char *port_path);
bool is_item_exist(const char *key);
zolvix_usb *nth(unsigned int position);
unsigned int zolvix_get_nb_devices();
uint32_t zolvix_get_device_info(uint32_t device_id, zolvix_device_info *info);
uint32_t zolvix_get_device_info2(uint32_t device_id, zolvix_device_info *info);
bool zolvix_check(const zolvix_usb *usb, uint32_t usb_key);
// Makes a registry entry (handle, parameters, own copy of the serial text,
// a reference on dev) and appends it; null when a record cannot be allocated.
zolvix_usb *zolvix_add_entry(libusb_device *dev, libusb_device_handle *fd,
                             const libusb_device_descriptor *desc, const char *serial);
// Unlinks and frees an entry: its associations become invalid first, an open
// handle is closed and the device reference dropped. An entry whose probe
// has a job in flight (paused at a refresh) is only unlinked and freed later.
void zolvix_remove_entry(zolvix_usb *usb);
// Removes every entry.
void zolvix_clear_registry();
// Frees the entries of probes that have left once no job of theirs is in
// flight any more (a refresh ran while one was paused).
void zolvix_release_gone_entries();

// Probe access.
int zolvix_init();
int zolvix_refresh();
zolvix_assoc *zolvix_open_device(uint32_t device_id, _sock_info *psock_info);
int zolvix_close(uint32_t assoc_id);
int zolvix_speed(zolvix_assoc *assoc, unsigned int khz, bool query, uint32_t key);
// buffer holds request.buffer_size bytes (the caller checks that they fit).
uint32_t zolvix_send_command(uint32_t assoc_id, device_request_2 request, const uint8_t *cmd,
                             uint8_t *buffer);
// The same through an association already looked up (null: none).
uint32_t zolvix_send_command_to(zolvix_assoc *assoc, uint32_t assoc_id, device_request_2 request,
                                const uint8_t *cmd, uint8_t *buffer);

// USB device access over libusb-1.0: context, enumeration, refresh, device
// open, configuration, interface choice and bulk transfers.
#pragma once

#include <cstdint>

#include "platform.h"  // sockets before libusb.h, which pulls in windows.h
#include <libusb.h>

struct zolvix_usb;

constexpr unsigned ZOLVIX_ID_TABLE_SIZE = 8;
constexpr unsigned ZOLVIX_SERIAL_TEXT_LEN = 24;
constexpr unsigned ZOLVIX_SERIAL_BUFFER_SIZE = 64;

int zolvix_libusb_init();
void zolvix_libusb_exit();
// Fills the identity table (vendor/product pairs, ended by a zero vendor id).
void zolvix_build_identity_table(uint16_t vids[ZOLVIX_ID_TABLE_SIZE],
                                 uint16_t pids[ZOLVIX_ID_TABLE_SIZE]);
bool zolvix_match(libusb_device *dev, const uint16_t *vids, const uint16_t *pids);
// descriptor: the string descriptor as read (64 bytes); str: 64-byte output.
// 26 bytes: 12 binary bytes in hexadecimal; 50 bytes: the 24 low bytes as
// they are; any other length: its characters when all are printable and
// fewer than 24, else the hexadecimal form of its first 12 units.
int compute_serial_str(const uint8_t *descriptor, char *str);
int zolvix_libusb_open(const uint16_t *vids, const uint16_t *pids);
int zolvix_libusb_refresh();

int zolvix_libusb_real_open(zolvix_usb *zolvix);
int zolvix_libusb_set_configuration(libusb_device_handle *devh, int configuration);
int zolvix_libusb_choose_interface(libusb_device_handle *devh, uint32_t *usb_read_ep,
                                   uint32_t *usb_write_ep, int bclass, int subclass, int protocol);
int zolvix_libusb_bulk_write(libusb_device_handle *dev, int ep, const uint8_t *bytes, int size,
                             int timeout);
int zolvix_libusb_bulk_read(libusb_device_handle *dev, int ep, uint8_t *bytes, int size,
                            int timeout);

// The probe registry entry.
#pragma once

#include <cstdint>

#include "platform.h"  // sockets before libusb.h, which pulls in windows.h
#include <libusb.h>

#include "list.h"

struct zolvix_usb_handle_s;
struct hl_interface_param_s;

// Text naming a device's USB port: "BUS-PORT.PORT..." (bus and address
// when the port chain is unknown).
constexpr unsigned ZOLVIX_PORT_PATH_SIZE = 32;

struct zolvix_usb {
    list_head list;
    zolvix_usb_handle_s *dev;     // USB handle and command state (owned)
    hl_interface_param_s *param;  // open parameters (owned)
    char *serial;                 // 24-character serial text (owned)
    libusb_device_descriptor dev_desc;
    uint32_t key;  // hash of serial: the probe id
    bool opened;
    bool refresh;
    bool to_reopen;
    // Where the device was last seen. A probe whose serial text another
    // attached probe also carries is told apart by it: such an entry
    // (shared_serial) has a key mixed with its port path and is matched by
    // serial and port together, never moved to another device.
    char port_path[ZOLVIX_PORT_PATH_SIZE];
    bool shared_serial;
};

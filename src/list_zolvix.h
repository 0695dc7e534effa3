// The probe registry entry.
#pragma once

#include <cstdint>

#include "platform.h"  // sockets before libusb.h, which pulls in windows.h
#include <libusb.h>

#include "list.h"

struct zolvix_usb_handle_s;
struct hl_interface_param_s;

struct zolvix_usb {
    list_head list;
    zolvix_usb_handle_s *dev;        // USB handle and command state (owned)
    hl_interface_param_s *param;     // open parameters (owned)
    char *serial;                    // 24-character serial text (owned)
    libusb_device_descriptor dev_desc;
    uint32_t key;                    // hash of serial: the probe id
    bool opened;
    bool refresh;
    bool to_reopen;
};

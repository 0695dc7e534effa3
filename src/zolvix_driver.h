// Records exchanged with clients: the forwarded-command description and the
// packed device-information record.
#pragma once

#include <cstdint>

enum : uint32_t {
    REQUEST_WRITE = 0,
    REQUEST_READ = 1,
    REQUEST_READ_EP3 = 3,
};

struct device_request_2 {
    uint32_t input_request;
    uint32_t buffer_size;
};

#pragma pack(push, 1)
struct zolvix_device_info {
    uint32_t zolvix_usb_id;
    char enum_unique_id[32];
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t device_used;
};
#pragma pack(pop)

static_assert(sizeof(zolvix_device_info) == 41, "device information record is 41 bytes");

// Status words of binary replies produced by the server itself.
constexpr uint32_t ZOLVIX_STATUS_OK = 1;
constexpr uint32_t ZOLVIX_STATUS_FAIL = 4;
constexpr uint32_t ZOLVIX_STATUS_NO_DEVICE = 0x1003;
constexpr uint32_t ZOLVIX_STATUS_INFO_TOO_LARGE = 0x1052;

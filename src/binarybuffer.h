// Little-endian byte-order helpers for probe commands and replies.
#pragma once

#include <cstdint>

inline void h_u16_to_le(uint8_t *buf, uint16_t val)
{
    buf[0] = static_cast<uint8_t>(val);
    buf[1] = static_cast<uint8_t>(val >> 8);
}

inline void h_u32_to_le(uint8_t *buf, uint32_t val)
{
    buf[0] = static_cast<uint8_t>(val);
    buf[1] = static_cast<uint8_t>(val >> 8);
    buf[2] = static_cast<uint8_t>(val >> 16);
    buf[3] = static_cast<uint8_t>(val >> 24);
}

inline uint16_t le_to_h_u16(const uint8_t *buf)
{
    return static_cast<uint16_t>(buf[0] | (buf[1] << 8));
}

inline uint32_t le_to_h_u32(const uint8_t *buf)
{
    return static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
           (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
}

// Reads num bits (at most 32) starting at bit first of a little-endian bit
// string: bit i is bit i mod 8 of byte i div 8.
inline uint32_t buf_get_u32(const uint8_t *buffer, unsigned first, unsigned num)
{
    uint32_t result = 0;
    for (unsigned i = 0; i < num && i < 32; i++) {
        unsigned bit = first + i;
        if ((buffer[bit / 8] >> (bit % 8)) & 1)
            result |= 1u << i;
    }
    return result;
}

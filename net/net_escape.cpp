/*
 * Builds the text byte by byte, so the limit counts input bytes, not output characters.
 */
#include "net/net_escape.h"

#include <cstdio>

namespace net {

std::string printable(std::string_view bytes, size_t limit)
{
    std::string out;
    for (char c : bytes.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(c);
        } else {
            char hex[8];
            // Where char is signed, byte 0x80 would be widened to 0xffffff80 without the cast.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    if (bytes.size() > limit)
        out += "...";
    return out;
}

}  // namespace net

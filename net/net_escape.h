// Bytes as text for messages and logs: printable ASCII as it is, every other
// byte as \xNN, cut after `limit` bytes with "..." to mark the cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace net {

std::string printable(std::string_view bytes, size_t limit);

}  // namespace net

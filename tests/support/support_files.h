// Files as the tests read them.
#pragma once

#include <string>

namespace test_support {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace test_support

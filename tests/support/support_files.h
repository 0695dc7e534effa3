// Files as the tests read them.
#pragma once

#include <string>

namespace test_support {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

// A directory of its own under /tmp (its name starts with `prefix`), removed
// with everything in it when the object goes; path() is empty when it could
// not be made.
class ScratchDir {
 public:
    explicit ScratchDir(const std::string &prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }

 private:
    std::string path_;
};

}  // namespace test_support

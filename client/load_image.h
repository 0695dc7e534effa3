// Writing a program image into target memory through the shared probe:
// block by block, optionally skipping blocks the target already holds, and
// optionally reading everything back. Memory that refuses writes (on-chip
// flash needs a flash programmer, which this is not) stops the load with
// the address it refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_file.h"
#include "target_access.h"

namespace zolvix {

// Bytes per block: the unit of the unchanged-block comparison and of the
// write-status check.
constexpr size_t kLoadBlockSize = 4096;

struct LoadOptions {
    bool verify = false;          // read everything back and compare
    bool skip_unchanged = false;  // read first, write only the blocks that differ
    size_t block_size = kLoadBlockSize;
    Progress progress;  // bytes written (or compared) so far, of the image's size
};

struct LoadResult {
    bool ok = false;
    bool refused = false;       // the target refused a write: not RAM
    std::string error;          // what failed, with the address
    size_t blocks = 0;          // blocks in the image
    size_t blocks_skipped = 0;  // blocks the target already held
    uint64_t bytes_written = 0;
};

LoadResult load_image(TargetAccess &target, const Image &image, const LoadOptions &options);

}  // namespace zolvix

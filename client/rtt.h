// RTT: ring buffers in target RAM that a program writes and the host reads
// through the probe while the core runs.
//
// The control block, little-endian, word aligned:
//   0   ID text, 16 bytes (default "ZOLVIX RTT" padded with zero bytes)
//   16  number of up buffers (target to host), int32
//   20  number of down buffers (host to target), int32
//   24  the up buffers, then the down buffers, 24 bytes each:
//       name pointer, buffer pointer, size, write offset, read offset, flags
// The program writes at the write offset of an up buffer and the host reads
// at its read offset; for a down buffer the roles swap. One byte stays free
// so that equal offsets mean empty.
//
// Nothing of a buffer is kept between calls but the control block's
// address: every read takes the offsets from the target, so a program that
// rebuilt its block after a reset is read correctly. A block whose ID or
// shape is gone reports `lost`; the caller searches again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "target_access.h"

namespace zolvix {

constexpr size_t kRttIdSize = 16;
constexpr const char *kRttDefaultId = "ZOLVIX RTT";
constexpr uint32_t kRttHeaderSize = 24;
constexpr uint32_t kRttDescriptorSize = 24;
// Bounds a control block must keep to be believed.
constexpr uint32_t kRttMaxBuffers = 32;
constexpr uint32_t kRttMaxBufferSize = 16u << 20;
// Bytes read per request while searching.
constexpr size_t kRttSearchChunk = 4096;

using RttId = std::array<uint8_t, kRttIdSize>;
// The ID for a text of 1 to 15 characters (one zero byte at least follows).
std::optional<RttId> make_rtt_id(std::string_view text);

struct RttBlock {
    uint32_t address = 0;
    uint32_t up_count = 0;
    uint32_t down_count = 0;
};

struct RttBuffer {
    uint32_t name = 0, buffer = 0, size = 0, write_offset = 0, read_offset = 0, flags = 0;
};

enum class RttStatus {
    ok,
    lost,        // no control block (any more) at the address, or a damaged one
    no_channel,  // the block has no such buffer
    failed,      // the probe failed; TargetAccess::error_text() says why
};

// The control block at `address` when it holds the ID and a believable shape.
RttStatus rtt_read_block(TargetAccess &target, uint32_t address, const RttId &id, RttBlock &block);

// Searches [start, start + length) for a control block with the ID, reading
// chunk bytes at a time; an ID across two reads is found. A match whose
// shape is not believable is passed over.
RttStatus rtt_find(TargetAccess &target, const RttId &id, uint32_t start, uint32_t length,
                   RttBlock &block, size_t chunk = kRttSearchChunk);

// Sees the bytes read from an up buffer before they are freed in the
// target, so that a watcher can print them one exchange sooner.
using RttSink = std::function<void(std::span<const uint8_t>)>;

// Appends what up buffer `channel` holds to `out` and frees it in the
// target (moves the read offset on). At most max_bytes per call. `sink`,
// when given, gets what was appended before the read offset is written;
// `write_offset`, when given, the buffer's write offset as read. Costs the
// probe three requests while data flows: the header and descriptor, the
// data (two reads when it wraps; whole words in a word-aligned buffer) and
// the read offset (a single word write).
RttStatus rtt_read_up(TargetAccess &target, const RttBlock &block, const RttId &id,
                      unsigned channel, std::vector<uint8_t> &out,
                      size_t max_bytes = kRttMaxBufferSize, const RttSink &sink = {},
                      uint32_t *write_offset = nullptr);

// Where the write offset of up buffer `channel` is: one word that a watcher
// may read alone to see whether anything new was written. The caller
// checks channel < block.up_count.
constexpr uint32_t rtt_up_write_offset_address(const RttBlock &block, unsigned channel)
{
    return block.address + kRttHeaderSize + channel * kRttDescriptorSize + 12;
}

// Writes as much of `data` as down buffer `channel` has room for; `written`
// says how much.
RttStatus rtt_write_down(TargetAccess &target, const RttBlock &block, const RttId &id,
                         unsigned channel, std::span<const uint8_t> data, size_t &written);

}  // namespace zolvix

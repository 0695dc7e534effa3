#include "rtt.h"

#include <algorithm>
#include <cstring>

namespace zolvix {

namespace {

constexpr uint32_t kOffsetWrite = 12;
constexpr uint32_t kOffsetRead = 16;

// One word of the control block (an offset): a word-aligned one goes in a
// single debug-register write, one probe exchange where a memory write
// costs two.
bool write_word(TargetAccess &target, uint32_t address, uint32_t value)
{
    if ((address & 3) == 0)
        return target.write_debug(address, value);
    std::array<uint8_t, 4> word{};
    put_u32(word, 0, value);
    return target.write_memory(address, word);
}

bool believable(const RttBlock &b)
{
    return b.up_count >= 1 && b.up_count <= kRttMaxBuffers && b.down_count <= kRttMaxBuffers;
}

RttBuffer parse_buffer(std::span<const uint8_t> d)
{
    return {get_u32(d, 0),  get_u32(d, 4),  get_u32(d, 8),
            get_u32(d, 12), get_u32(d, 16), get_u32(d, 20)};
}

bool sane(const RttBuffer &b)
{
    return b.size >= 2 && b.size <= kRttMaxBufferSize && b.write_offset < b.size &&
           b.read_offset < b.size && uint64_t{b.buffer} + b.size <= (uint64_t{1} << 32);
}

// The header and descriptor of buffer `index` (counted over up, then down
// buffers), read in one request so that ID, counts and offsets belong
// together.
RttStatus read_descriptor(TargetAccess &target, const RttBlock &block, const RttId &id, bool up,
                          unsigned channel, RttBuffer &buffer, uint32_t &descriptor)
{
    if (channel >= (up ? block.up_count : block.down_count))
        return RttStatus::no_channel;
    const uint32_t index = up ? channel : block.up_count + channel;
    const uint32_t span = kRttHeaderSize + (index + 1) * kRttDescriptorSize;
    std::vector<uint8_t> bytes(span);
    if (!target.read_memory(block.address, bytes))
        return RttStatus::failed;
    if (!std::equal(id.begin(), id.end(), bytes.begin()) || get_u32(bytes, 16) != block.up_count ||
        get_u32(bytes, 20) != block.down_count)
        return RttStatus::lost;
    descriptor = block.address + kRttHeaderSize + index * kRttDescriptorSize;
    buffer = parse_buffer(std::span<const uint8_t>(bytes).subspan(span - kRttDescriptorSize));
    return sane(buffer) ? RttStatus::ok : RttStatus::lost;
}

}  // namespace

std::optional<RttId> make_rtt_id(std::string_view text)
{
    if (text.empty() || text.size() >= kRttIdSize)
        return std::nullopt;
    RttId id{};
    std::copy(text.begin(), text.end(), id.begin());
    return id;
}

RttStatus rtt_read_block(TargetAccess &target, uint32_t address, const RttId &id, RttBlock &block)
{
    std::array<uint8_t, kRttHeaderSize> header{};
    if (!target.read_memory(address, header))
        return RttStatus::failed;
    if (!std::equal(id.begin(), id.end(), header.begin()))
        return RttStatus::lost;
    RttBlock b{address, get_u32(header, 16), get_u32(header, 20)};
    if (!believable(b))
        return RttStatus::lost;
    block = b;
    return RttStatus::ok;
}

RttStatus rtt_find(TargetAccess &target, const RttId &id, uint32_t start, uint32_t length,
                   RttBlock &block, size_t chunk)
{
    chunk = std::max(chunk, kRttIdSize);
    const uint64_t end = uint64_t{start} + length;
    // Each read after the first starts with the last kRttIdSize - 1 bytes of
    // the one before, so an ID cut by a read boundary is whole in the next.
    std::vector<uint8_t> window;
    uint64_t window_start = start;
    for (uint64_t at = start; at < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, end - at));
        const size_t kept = window.size();
        window.resize(kept + n);
        if (!target.read_memory(static_cast<uint32_t>(at), std::span(window).subspan(kept)))
            return RttStatus::failed;
        for (auto it = window.begin();;) {
            it = std::search(it, window.end(), id.begin(), id.end());
            if (it == window.end())
                break;
            const uint64_t found = window_start + static_cast<uint64_t>(it - window.begin());
            const RttStatus s = rtt_read_block(target, static_cast<uint32_t>(found), id, block);
            if (s != RttStatus::lost)
                return s;
            ++it;
        }
        at += n;
        const size_t keep = std::min(window.size(), kRttIdSize - 1);
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
        window_start = at - keep;
    }
    return RttStatus::lost;
}

RttStatus rtt_read_up(TargetAccess &target, const RttBlock &block, const RttId &id,
                      unsigned channel, std::vector<uint8_t> &out, size_t max_bytes,
                      const RttSink &sink, uint32_t *write_offset)
{
    RttBuffer b;
    uint32_t descriptor = 0;
    const RttStatus s = read_descriptor(target, block, id, true, channel, b, descriptor);
    if (s != RttStatus::ok)
        return s;
    if (write_offset)
        *write_offset = b.write_offset;
    if (b.write_offset == b.read_offset)
        return RttStatus::ok;
    // Up to the end of the buffer, then from its start when the data wraps.
    // In a word-aligned buffer each part is read widened to whole words
    // (within the buffer): a read that starts or ends inside a word would
    // cost the probe up to three requests instead of one.
    const bool aligned = (b.buffer & 3) == 0;
    std::vector<uint8_t> words;
    uint32_t read = b.read_offset;
    size_t budget = max_bytes;
    const size_t first = out.size();
    for (int part = 0; part < 2 && read != b.write_offset && budget > 0; part++) {
        const uint32_t stop = b.write_offset > read ? b.write_offset : b.size;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(stop - read, budget));
        const uint32_t from = aligned ? read & ~3u : read;
        const uint32_t to = aligned ? std::min<uint32_t>((read + n + 3) & ~3u, b.size) : read + n;
        words.resize(to - from);
        if (!target.read_memory(b.buffer + from, words))
            return RttStatus::failed;
        out.insert(out.end(), words.begin() + (read - from), words.begin() + (read - from + n));
        budget -= n;
        read = (read + n) % b.size;
    }
    if (sink)
        sink(std::span<const uint8_t>(out).subspan(first));
    return write_word(target, descriptor + kOffsetRead, read) ? RttStatus::ok : RttStatus::failed;
}

RttStatus rtt_write_down(TargetAccess &target, const RttBlock &block, const RttId &id,
                         unsigned channel, std::span<const uint8_t> data, size_t &written)
{
    written = 0;
    RttBuffer b;
    uint32_t descriptor = 0;
    const RttStatus s = read_descriptor(target, block, id, false, channel, b, descriptor);
    if (s != RttStatus::ok)
        return s;
    // Free bytes: all but one between the write offset and the read offset.
    const uint32_t free_bytes = (b.read_offset + b.size - b.write_offset - 1) % b.size;
    size_t todo = std::min<size_t>(data.size(), free_bytes);
    uint32_t write = b.write_offset;
    while (todo > 0) {
        const size_t n = std::min<size_t>(todo, b.size - write);
        if (!target.write_memory(b.buffer + write, data.subspan(written, n)))
            return RttStatus::failed;
        written += n;
        todo -= n;
        write = static_cast<uint32_t>((write + n) % b.size);
    }
    if (written == 0)
        return RttStatus::ok;
    return write_word(target, descriptor + kOffsetWrite, write) ? RttStatus::ok : RttStatus::failed;
}

}  // namespace zolvix

/*
 * Copies an image's segments to the target in blocks and reports the result, stopping at the first
 * error. With skipping on, each segment is read before its own blocks are written, and blocks that
 * already match are left alone. Verification is a separate pass after the last write. The counters
 * in the result keep what was done before a failure, so a failed load can leave memory partly
 * written.
 */
#include "load_image.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zolvix {

namespace {

std::string at_address(const char *what, uint32_t address)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s at 0x%08x", what, address);
    return text;
}

}  // namespace

LoadResult load_image(TargetAccess &target, const Image &image, const LoadOptions &options)
{
    LoadResult r;
    // A block size of 0 would never advance the write loop, so the smallest step is one byte.
    const size_t block = std::max<size_t>(options.block_size, 1);
    const uint64_t total = image.size();
    uint64_t done = 0;
    // Skipped blocks are reported too, so progress reaches the full image size even when little is
    // written.
    const auto report = [&](uint64_t n) {
        done += n;
        if (options.progress)
            options.progress(done, total);
    };
    for (const ImageSegment &s : image.segments) {
        std::vector<uint8_t> held;
        if (options.skip_unchanged) {
            held.resize(s.data.size());
            if (!target.read_memory(s.address, held)) {
                r.error = at_address("reading", s.address) + ": " + target.error_text();
                return r;
            }
        }
        for (size_t off = 0; off < s.data.size(); off += block) {
            const size_t n = std::min(block, s.data.size() - off);
            const uint32_t at = s.address + static_cast<uint32_t>(off);
            const std::span<const uint8_t> piece(s.data.data() + off, n);
            r.blocks++;
            if (options.skip_unchanged &&
                std::equal(piece.begin(), piece.end(), held.begin() + off)) {
                r.blocks_skipped++;
                report(n);
                continue;
            }
            const bool written = target.write_memory(at, piece);
            // A failed write that the target did not refuse is an access error, reported with the
            // target's own text and without setting the refused flag.
            if (!written && !target.target_refused()) {
                r.error = at_address("writing", at) + ": " + target.error_text();
                return r;
            }
            // A write that returned true still counts only once the status check passes, so a
            // refusal is tied to this block's address. After a failed write the status is not
            // asked for.
            if (!written || !target.access_status()) {
                if (!target.target_refused()) {
                    r.error = at_address("writing", at) + ": " + target.error_text();
                    return r;
                }
                r.refused = true;
                r.error = at_address("the target refused the write", at) +
                          ": this memory needs a flash programmer (load writes RAM only)";
                return r;
            }
            r.bytes_written += n;
            report(n);
        }
    }
    // Compares whole segments, so blocks skipped above are checked again as well.
    if (options.verify) {
        for (const ImageSegment &s : image.segments) {
            std::vector<uint8_t> back(s.data.size());
            if (!target.read_memory(s.address, back)) {
                r.error = at_address("reading back", s.address) + ": " + target.error_text();
                return r;
            }
            const auto diff = std::mismatch(s.data.begin(), s.data.end(), back.begin());
            if (diff.first != s.data.end()) {
                // The index of the first differing byte is added to the segment's start: index 5
                // in a segment at 0x20000000 is reported as 0x20000005.
                const auto at = s.address + static_cast<uint32_t>(diff.first - s.data.begin());
                char text[128];
                std::snprintf(text, sizeof text,
                              "verify: first difference at 0x%08x (wrote %02x, read %02x)", at,
                              *diff.first, *diff.second);
                r.error = text;
                return r;
            }
        }
    }
    r.ok = true;
    return r;
}

}  // namespace zolvix

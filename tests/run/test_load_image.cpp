// Loading an image through the probe: blocks written, unchanged blocks
// skipped, read-back checked, and memory that refuses writes named.
#include <gtest/gtest.h>

#include "fake_target.h"
#include "load_image.h"

namespace zolvix {
namespace {

using test::FakeTarget;

// Two segments with a gap between them: the first ends at 0x2000270F, the second starts at
// 0x20004000. Both fill values are nonzero, so every block differs from freshly added RAM, which
// reads as zero.
Image two_segments()
{
    Image image;
    image.segments.push_back({0x20000000, std::vector<uint8_t>(10000, 0x11)});
    image.segments.push_back({0x20004000, std::vector<uint8_t>(100, 0x22)});
    return image;
}

TEST(LoadImage, WritesEverySegmentAndReportsProgressToTheEnd)
{
    FakeTarget t;
    t.add_ram(0x20000000, 0x10000);
    uint64_t last_done = 0, last_total = 0;
    LoadOptions o;
    o.verify = true;
    // The count may repeat but must not fall, and it runs across both segments: 10000 + 100 =
    // 10100.
    o.progress = [&](uint64_t done, uint64_t total) {
        EXPECT_GE(done, last_done);
        last_done = done, last_total = total;
    };
    const LoadResult r = load_image(t, two_segments(), o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.blocks, 4u);  // 4096 + 4096 + 1808, then 100
    EXPECT_EQ(r.bytes_written, 10100u);
    EXPECT_EQ(last_done, 10100u);
    EXPECT_EQ(last_total, 10100u);
    EXPECT_EQ(*t.at(0x20000000 + 9999), 0x11);
    // The byte after the first segment still holds the RAM's zero: the short 1808-byte block must
    // not spill 0x11 past its end.
    EXPECT_EQ(*t.at(0x20000000 + 10000), 0x00);
    EXPECT_EQ(*t.at(0x20004000 + 99), 0x22);
}

TEST(LoadImage, SkipUnchangedWritesOnlyTheBlocksThatDiffer)
{
    FakeTarget t;
    t.add_ram(0x20000000, 0x10000);
    LoadOptions o;
    o.skip_unchanged = true;
    // The RAM starts zeroed, so nothing matches the image yet and all four blocks are written
    // despite the option.
    ASSERT_TRUE(load_image(t, two_segments(), o).ok);
    ASSERT_EQ(t.writes.size(), 4u);

    // Emptied so that the log holds only the writes of the next load.
    t.writes.clear();
    LoadResult again = load_image(t, two_segments(), o);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(t.writes.empty());
    EXPECT_EQ(again.blocks_skipped, 4u);
    EXPECT_EQ(again.bytes_written, 0u);

    *t.at(0x20000000 + 5000) = 0;  // in the second block
    again = load_image(t, two_segments(), o);
    ASSERT_TRUE(again.ok) << again.error;
    ASSERT_EQ(t.writes.size(), 1u);
    // Byte 5000 lies in the block of bytes 4096 to 8191, so the write starts at 0x20000000 + 4096,
    // not at the changed byte.
    EXPECT_EQ(t.writes[0].address, 0x20001000u);
    EXPECT_EQ(again.blocks_skipped, 3u);
    EXPECT_EQ(*t.at(0x20000000 + 5000), 0x11);
}

TEST(LoadImage, StopsAtMemoryThatRefusesWritesAndNamesIt)
{
    FakeTarget t;
    t.add_ram(0x20000000, 0x1000);
    t.add_rom(0x08000000, 0x1000);  // flash: the write "succeeds", the status says no
    Image image;
    // The refusing segment comes first, so an untouched RAM segment shows that the load stopped
    // there.
    image.segments.push_back({0x08000000, std::vector<uint8_t>(16, 1)});
    image.segments.push_back({0x20000000, std::vector<uint8_t>(16, 2)});
    LoadResult r = load_image(t, image, {});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.refused);
    EXPECT_NE(r.error.find("0x08000000"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("flash programmer"), std::string::npos) << r.error;
    EXPECT_EQ(*t.at(0x20000000), 0);  // nothing after the refusal

    // Nothing at all at the address: the write itself fails.
    image.segments = {{0x30000000, std::vector<uint8_t>(16, 3)}};
    // A write that fails outright must be reported as refused too, just like one that only the
    // status reveals.
    r = load_image(t, image, {});
    EXPECT_TRUE(r.refused);
    EXPECT_NE(r.error.find("0x30000000"), std::string::npos) << r.error;
}

TEST(LoadImage, VerifyNamesTheFirstDifference)
{
    FakeTarget t;
    t.add_ram(0x20000000, 0x1000);
    t.corrupt_writes = true;  // the first byte of every write comes out wrong
    Image image;
    image.segments.push_back({0x20000010, std::vector<uint8_t>(32, 0x05)});
    LoadOptions o;
    EXPECT_TRUE(load_image(t, image, o).ok);  // without --verify nobody looks
    o.verify = true;
    const LoadResult r = load_image(t, image, o);
    EXPECT_FALSE(r.ok);
    // The damaged byte is the first of the segment, so the address named is the segment's own
    // start.
    EXPECT_NE(r.error.find("first difference at 0x20000010 (wrote 05, read 45)"), std::string::npos)
        << r.error;
}

}  // namespace
}  // namespace zolvix

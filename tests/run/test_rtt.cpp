// RTT against a fake target memory: the control block found by search
// (across read boundaries, past look-alikes), up-buffer reads with wrap,
// down-buffer writes, and a block that disappears.
#include <gtest/gtest.h>

#include <string>

#include "fake_target.h"
#include "rtt.h"

namespace zolvix {
namespace {

using test::FakeTarget;

constexpr uint32_t kRam = 0x20000000;

RttId default_id()
{
    return *make_rtt_id(kRttDefaultId);
}

// Lays out a control block at `at` with one up buffer (size up_size at
// up_buffer) and one down buffer (size 16 at down_buffer).
void put_block(FakeTarget &t, uint32_t at, uint32_t up_buffer, uint32_t up_size,
               uint32_t down_buffer = kRam + 0x800)
{
    const RttId id = default_id();
    t.poke(at, id);
    t.poke32(at + 16, 1);
    t.poke32(at + 20, 1);
    const uint32_t up = at + 24, down = at + 48;
    t.poke32(up + 4, up_buffer);
    t.poke32(up + 8, up_size);
    t.poke32(up + 12, 0);
    t.poke32(up + 16, 0);
    t.poke32(down + 4, down_buffer);
    t.poke32(down + 8, 16);
    t.poke32(down + 12, 0);
    t.poke32(down + 16, 0);
}

// The program's side: writes text into the up buffer at its write offset.
void program_writes(FakeTarget &t, uint32_t block, const std::string &text)
{
    const uint32_t up = block + 24;
    const uint32_t buffer = t.peek32(up + 4), size = t.peek32(up + 8);
    uint32_t w = t.peek32(up + 12);
    for (char c : text) {
        *t.at(buffer + w) = static_cast<uint8_t>(c);
        w = (w + 1) % size;
    }
    t.poke32(up + 12, w);
}

TEST(RttId, IsTheTextPaddedWithZeroBytes)
{
    const RttId id = default_id();
    EXPECT_EQ(std::string(id.begin(), id.begin() + 10), "ZOLVIX RTT");
    EXPECT_TRUE(std::all_of(id.begin() + 10, id.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(make_rtt_id(""));
    EXPECT_FALSE(make_rtt_id("0123456789abcdef"));  // no room for a zero byte
    EXPECT_TRUE(make_rtt_id("0123456789abcde"));
}

TEST(RttFind, FindsTheIdWhereverReadsCutIt)
{
    // Read chunks of 64 bytes: the ID starting at each of these offsets is
    // cut by a read boundary (or lies on one, or at the range's end).
    for (uint32_t offset : {0u, 40u, 49u, 56u, 63u, 64u, 127u, 1000u, 4096u - 72u}) {
        FakeTarget t;
        t.add_ram(kRam, 4096, 0xA5);
        put_block(t, kRam + offset, kRam + 0x900, 64);
        RttBlock block;
        ASSERT_EQ(rtt_find(t, default_id(), kRam, 4096, block, 64), RttStatus::ok) << offset;
        EXPECT_EQ(block.address, kRam + offset);
        EXPECT_EQ(block.up_count, 1u);
        EXPECT_EQ(block.down_count, 1u);
        for (const auto &r : t.reads)  // the search never reads past the range
            EXPECT_LE(r.address + r.length, kRam + 4096u) << offset;
    }
}

TEST(RttFind, PassesOverLookAlikesAndReportsNone)
{
    FakeTarget t;
    t.add_ram(kRam, 4096);
    // The ID text alone (a copy of the initialiser, say) with no believable
    // counts after it, then the real block.
    t.poke(kRam + 100, default_id());
    t.poke32(kRam + 116, 0);
    put_block(t, kRam + 300, kRam + 0x900, 64);
    RttBlock block;
    ASSERT_EQ(rtt_find(t, default_id(), kRam, 4096, block, 128), RttStatus::ok);
    EXPECT_EQ(block.address, kRam + 300);
    // Another ID is not this one.
    EXPECT_EQ(rtt_find(t, *make_rtt_id("OTHER"), kRam, 4096, block, 128), RttStatus::lost);
    // Memory that cannot be read is a probe failure, not "not found".
    EXPECT_EQ(rtt_find(t, default_id(), kRam + 4000, 200, block, 64), RttStatus::failed);
}

// Each part of the data is one read request, widened to whole words in a
// word-aligned buffer (a read that starts or ends inside a word costs the
// probe up to three requests), never outside the buffer; the read offset
// goes back in a single word write.
TEST(RttUp, ReadsWholeWordsWithinTheBufferAndWritesTheOffsetAsOneWord)
{
    struct Case {
        const char *name;
        uint32_t buffer, size;
        std::string before, text;  // `before` sets the offsets where `text` starts
        size_t reads;              // of the buffer
        bool whole_words;
    };
    const Case cases[] = {
        {"inside one word", kRam + 0x900, 64, "a", "bc", 1, true},
        {"across words", kRam + 0x900, 64, "abc", "line 7\n", 1, true},
        {"across the wrap", kRam + 0x900, 32, std::string(27, '.'), "0123456789", 2, true},
        {"across the wrap of a buffer of 30 bytes: not past its end", kRam + 0x900, 30,
         std::string(25, '.'), "0123456789", 2, false},
        {"an odd buffer: bytes as they are", kRam + 0x901, 30, std::string(25, '.'), "0123456789",
         2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeTarget t;
        t.add_ram(kRam, 4096);
        put_block(t, kRam, c.buffer, c.size);
        RttBlock block;
        ASSERT_EQ(rtt_read_block(t, kRam, default_id(), block), RttStatus::ok);
        std::vector<uint8_t> out;
        program_writes(t, kRam, c.before);
        ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out), RttStatus::ok);
        out.clear();
        t.reads.clear();
        t.word_writes = 0;
        program_writes(t, kRam, c.text);
        ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out), RttStatus::ok);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
        EXPECT_EQ(t.peek32(kRam + 24 + 16), t.peek32(kRam + 24 + 12));
        ASSERT_EQ(t.reads.size(), 1 + c.reads);  // the header and descriptor, then the data
        for (size_t i = 1; i < t.reads.size(); i++) {
            const auto &r = t.reads[i];
            EXPECT_GE(r.address, c.buffer);
            EXPECT_LE(r.address + r.length, c.buffer + c.size);
            if (c.whole_words) {
                EXPECT_EQ((r.address | r.length) & 3, 0u) << r.address << " " << r.length;
            }
        }
        EXPECT_TRUE(t.writes.empty());
        EXPECT_EQ(t.word_writes, 1u);
    }
}

TEST(RttUp, ReadsWhatWasWrittenAcrossTheWrapOnce)
{
    FakeTarget t;
    t.add_ram(kRam, 4096);
    put_block(t, kRam, kRam + 0x900, 16);
    RttBlock block;
    ASSERT_EQ(rtt_read_block(t, kRam, default_id(), block), RttStatus::ok);
    std::vector<uint8_t> out;
    program_writes(t, kRam, "0123456789");
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out), RttStatus::ok);
    program_writes(t, kRam, "abcdefghij");  // wraps: 6 bytes at the end, 4 at the start
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out), RttStatus::ok);
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out), RttStatus::ok);  // nothing new
    EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcdefghij");
    EXPECT_EQ(t.peek32(kRam + 24 + 16), 4u);  // the read offset follows the write offset

    // A limit leaves the rest for the next call.
    out.clear();
    program_writes(t, kRam, "ABCDEFGH");
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out, 5), RttStatus::ok);
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out, 5), RttStatus::ok);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ABCDEFGH");

    // The sink sees exactly the new bytes (across the wrap) while they are
    // still held in the target, and nothing when there is nothing new.
    program_writes(t, kRam, "wxyz0123");
    std::string seen;
    uint32_t read_offset_at_sink = 0;
    const RttSink sink = [&](std::span<const uint8_t> bytes) {
        seen.append(bytes.begin(), bytes.end());
        read_offset_at_sink = t.peek32(kRam + 24 + 16);
    };
    const uint32_t before = t.peek32(kRam + 24 + 16);
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out, kRttMaxBufferSize, sink), RttStatus::ok);
    EXPECT_EQ(seen, "wxyz0123");
    EXPECT_EQ(read_offset_at_sink, before);
    EXPECT_NE(t.peek32(kRam + 24 + 16), before);
    seen.clear();
    ASSERT_EQ(rtt_read_up(t, block, default_id(), 0, out, kRttMaxBufferSize, sink), RttStatus::ok);
    EXPECT_EQ(seen, "");
}

TEST(RttUp, ReportsABlockThatIsGoneOrDamaged)
{
    struct Case {
        const char *name;
        std::function<void(FakeTarget &)> change;
        RttStatus status;
    };
    const Case cases[] = {
        {"ID cleared", [](FakeTarget &t) { t.poke32(kRam, 0); }, RttStatus::lost},
        {"counts changed", [](FakeTarget &t) { t.poke32(kRam + 16, 3); }, RttStatus::lost},
        {"write offset past the size", [](FakeTarget &t) { t.poke32(kRam + 24 + 12, 16); },
         RttStatus::lost},
        {"size zero", [](FakeTarget &t) { t.poke32(kRam + 24 + 8, 0); }, RttStatus::lost},
        {"buffer in no memory",
         [](FakeTarget &t) {
             t.poke32(kRam + 24 + 4, 0x50000000);
             t.poke32(kRam + 24 + 12, 3);
         },
         RttStatus::failed},
    };
    for (const Case &c : cases) {
        FakeTarget t;
        t.add_ram(kRam, 4096);
        put_block(t, kRam, kRam + 0x900, 16);
        RttBlock block;
        ASSERT_EQ(rtt_read_block(t, kRam, default_id(), block), RttStatus::ok);
        c.change(t);
        std::vector<uint8_t> out;
        EXPECT_EQ(rtt_read_up(t, block, default_id(), 0, out), c.status) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
    FakeTarget t;
    t.add_ram(kRam, 4096);
    put_block(t, kRam, kRam + 0x900, 16);
    RttBlock block;
    ASSERT_EQ(rtt_read_block(t, kRam, default_id(), block), RttStatus::ok);
    std::vector<uint8_t> out;
    EXPECT_EQ(rtt_read_up(t, block, default_id(), 1, out), RttStatus::no_channel);
}

TEST(RttDown, WritesWhatFitsAndWrapsAround)
{
    FakeTarget t;
    t.add_ram(kRam, 4096);
    put_block(t, kRam, kRam + 0x900, 16, kRam + 0x800);
    RttBlock block;
    ASSERT_EQ(rtt_read_block(t, kRam, default_id(), block), RttStatus::ok);
    const uint32_t down = kRam + 48;
    const std::string text = "0123456789abcdefXYZ";
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t *>(text.data()),
                                        text.size());
    size_t written = 0;
    ASSERT_EQ(rtt_write_down(t, block, default_id(), 0, data, written), RttStatus::ok);
    EXPECT_EQ(written, 15u);  // one byte stays free
    EXPECT_EQ(t.peek32(down + 12), 15u);
    ASSERT_EQ(rtt_write_down(t, block, default_id(), 0, data, written), RttStatus::ok);
    EXPECT_EQ(written, 0u);  // full until the program reads

    t.poke32(down + 16, 10);  // the program read 10 bytes
    ASSERT_EQ(rtt_write_down(t, block, default_id(), 0, data.subspan(15), written), RttStatus::ok);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(t.peek32(down + 12), 3u);  // wrapped
    EXPECT_EQ(std::string(reinterpret_cast<char *>(t.at(kRam + 0x800)), 4), "XYZ3");
    EXPECT_EQ(*t.at(kRam + 0x800 + 15), 'f');
}

}  // namespace
}  // namespace zolvix

// The packet table against a fake target: what each packet asks of the
// target and what goes back to the debugger.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "gdb_packets.h"
#include "rsp_framing.h"
#include "semihosting.h"

using gdbserver::GdbConversation;
using gdbserver::PointKind;
using gdbserver::Result;
using gdbserver::StopInfo;

namespace {

// A target with 64 KiB of RAM at 0x20000000, 17 registers, and a run state
// that stops after a number of polls.
class FakeTarget : public gdbserver::Target {
 public:
    static constexpr uint32_t kRamBase = 0x20000000;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);
    std::array<uint32_t, 17> regs{};
    bool running = false;
    // How many polls still find the core running. The test happens before the decrement, so 2
    // means running, running, stopped. Past zero it goes on into negative numbers, so later runs
    // stop at their first poll until a test sets it again.
    int polls_until_halt = 0;
    StopInfo stop_with;
    std::vector<std::string> calls;
    // Used up by the next call whatever that call is, so a test that wants several failures in a
    // row has to set it before each one.
    Result fail_next;       // returned by the next call that can fail, when not ok
    // Compared with the whole recorded text, arguments included: a register write is only matched
    // by something like "write_register 15". It is cleared once it has matched, and it wins over
    // fail_next.
    std::string fail_call;  // the next call of this name returns fail_call_with
    Result fail_call_with;

    // Every fake operation passes through here: the call is recorded first, so `calls` also shows
    // operations that then fail, and the planned failure, if there is one, is handed back. Both
    // kinds of planned failure last for one call, after which the target works again.
    Result take(const std::string &call)
    {
        calls.push_back(call);
        Result r = fail_next;
        fail_next = Result::success();
        if (!fail_call.empty() && call == fail_call) {
            r = fail_call_with;
            fail_call.clear();
        }
        return r;
    }
    Result read_memory(uint32_t a, std::span<uint8_t> out) override
    {
        Result r = take("read_memory");
        if (!r.ok)
            return r;
        // The lower bound is tested first, so the subtraction after it cannot wrap. The call is
        // already recorded by then: a refused address still counts as a request that reached the
        // target.
        if (a < kRamBase || a - kRamBase + out.size() > ram.size())
            return Result::failure("no memory at that address");
        std::copy_n(ram.begin() + (a - kRamBase), out.size(), out.begin());
        return r;
    }
    Result write_memory(uint32_t a, std::span<const uint8_t> d) override
    {
        Result r = take("write_memory");
        if (!r.ok)
            return r;
        if (a < kRamBase || a - kRamBase + d.size() > ram.size())
            return Result::failure("no memory at that address");
        std::copy(d.begin(), d.end(), ram.begin() + (a - kRamBase));
        return r;
    }
    Result read_register(unsigned n, uint32_t &v) override
    {
        // The value is stored before the result is known, so a planned failure still leaves the
        // register's value in `v`; callers have to go by the result. A number above 16 makes at()
        // throw, which would show a register number that was not checked.
        v = regs.at(n);
        return take("read_register");
    }
    Result write_register(unsigned n, uint32_t v) override
    {
        // The register number is part of the recorded text, so that a test can tell a write of the
        // pc (15) from others. The register itself keeps its value when the write fails.
        Result r = take("write_register " + std::to_string(n));
        if (r.ok)
            regs.at(n) = v;
        return r;
    }
    Result halt() override
    {
        // The next poll then reports the stop, as a halted core would. This happens even when the
        // halt is planned to fail, so a test of a failed halt must raise the counter again to keep
        // the core running.
        polls_until_halt = 0;
        return take("halt");
    }
    Result resume() override
    {
        Result r = take("resume");
        running = r.ok;
        return r;
    }
    Result step() override
    {
        Result r = take("step");
        running = r.ok;
        return r;
    }
    Result poll(bool &halted, StopInfo &why) override
    {
        // A failed poll returns before the counter moves and leaves `halted` and `why` as the
        // caller had them: failures do not bring the stop any nearer.
        Result r = take("poll");
        if (!r.ok)
            return r;
        halted = polls_until_halt-- <= 0;
        if (halted) {
            running = false;
            why = stop_with;
        }
        return r;
    }
    Result insert_point(PointKind k, uint32_t a, uint32_t l) override
    {
        char t[64];
        // The kind is written as its number, the address in hex and the length in decimal:
        // "Z1,8000104,3" should end up as "insert 1 8000104 3".
        snprintf(t, sizeof t, "insert %d %x %u", static_cast<int>(k), a, l);
        return take(t);
    }
    Result remove_point(PointKind k, uint32_t a, uint32_t l) override
    {
        char t[64];
        snprintf(t, sizeof t, "remove %d %x %u", static_cast<int>(k), a, l);
        return take(t);
    }
    Result reset(bool halt) override { return take(halt ? "reset halt" : "reset run"); }
    Result target_voltage(double &v) override
    {
        v = 3.25;
        return take("voltage");
    }
    Result set_speed(unsigned khz, unsigned &used) override
    {
        // Speeds between 950 and 1800 kHz come down to 950, so the speed used can differ from the
        // one asked for. A request of 1000 must be reported to gdb as 950, which shows that the
        // reply is built from `used`.
        used = khz > 950 && khz < 1800 ? 950 : khz;
        return take("speed " + std::to_string(khz));
    }
    Result detach() override { return take("detach"); }
};

// Joins a conversation to the fake target and collects its log lines. The conversation is declared
// last because it refers to the target and its log callback writes to `log`: both exist before it
// and outlive it. Tests feed packets with send or reply, and drive a running core by calling poll
// and on_interrupt themselves.
class PacketTableTest : public ::testing::Test {
 protected:
    FakeTarget target;
    std::vector<std::string> log;
    GdbConversation conversation{target, [this](const std::string &l) { log.push_back(l); }};

    GdbConversation::Output send(std::string_view packet)
    {
        GdbConversation::Output out;
        conversation.on_packet(packet, out);
        return out;
    }
    // For packets that must be answered at once with exactly one reply. Packets that set the core
    // going answer nothing yet, and monitor commands may answer several times, so those tests use
    // send.
    std::string reply(std::string_view packet)
    {
        const GdbConversation::Output out = send(packet);
        EXPECT_EQ(out.replies.size(), 1u) << packet;
        return out.replies.empty() ? "<none>" : out.replies.back();
    }
    static std::string hex(std::string_view s) { return rsp::to_hex(s); }
};

TEST_F(PacketTableTest, AnnouncesFeaturesAndAnswersUnknownPacketsEmpty)
{
    EXPECT_EQ(reply("qSupported:multiprocess+;swbreak+;xmlRegisters=arm"),
              "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+");
    const GdbConversation::Output no_ack = send("QStartNoAckMode");
    EXPECT_EQ(no_ack.replies, std::vector<std::string>{"OK"});
    // The flag is separate from the "OK" because the reply itself still belongs to the
    // acknowledged part of the connection; only after it has gone out may the framing change.
    EXPECT_TRUE(no_ack.start_no_ack);
    for (const char *p :
         {"vMustReplyEmpty", "qTStatus", "qfThreadInfo", "vFile:open:x", "Z9,0,2"}) {
        // An empty reply is how the protocol says "not supported", which lets gdb fall back to
        // something else. An error code here would read as a supported packet that failed.
        EXPECT_EQ(reply(p), "") << p;
    }
    EXPECT_EQ(reply("Hg0"), "OK");
    EXPECT_EQ(reply("qAttached"), "1");
    // Nothing has run yet, and still gdb must get a stop reason when it attaches: signal 2, as if
    // the core had been interrupted.
    EXPECT_EQ(reply("?"), "T02");
}

TEST_F(PacketTableTest, TargetDescriptionReadsBackInPieces)
{
    std::string xml;
    for (uint32_t offset = 0;;) {
        char req[80];
        // Offset and length are hex in the packet: 100u goes out as "64", which asks for at most
        // 100 bytes of the document.
        snprintf(req, sizeof req, "qXfer:features:read:target.xml:%x,%x", offset, 100u);
        const std::string r = reply(req);
        ASSERT_FALSE(r.empty());
        std::string chunk;
        // The first character only says whether more follows ('m') or this was the end ('l'). The
        // rest may carry escapes, so it is decoded before it is measured or joined.
        ASSERT_TRUE(rsp::decode_payload(r.substr(1), chunk));
        ASSERT_LE(chunk.size(), 100u);
        xml += chunk;
        // Offsets count bytes of the document, not of the packet, so the step is the decoded size.
        // Using the size of the reply would skip text wherever a byte was escaped.
        offset += static_cast<uint32_t>(chunk.size());
        if (r[0] == 'l')
            break;
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(xml, gdbserver::target_description());
    for (const char *reg : {"\"r0\"", "\"r12\"", "\"sp\"", "\"lr\"", "\"pc\"", "\"xpsr\"",
                            "org.gnu.gdb.arm.m-profile"}) {
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
    }
    EXPECT_EQ(reply("qXfer:features:read:other.xml:0,100"), "E00");
    // An offset past the end is no error: it gives an empty last piece. An unknown document name,
    // as in the line before, is one.
    EXPECT_EQ(reply("qXfer:features:read:target.xml:ffff,100"), "l");
}

TEST_F(PacketTableTest, RegistersReadAndWrittenLittleEndian)
{
    for (unsigned n = 0; n < 17; ++n)
        target.regs[n] = 0x11223300 + n;
    const std::string all = reply("g");
    ASSERT_EQ(all.size(), 17u * 8);
    // Registers travel as memory bytes, lowest first: 0x11223300 is sent as 00 33 22 11. Eight
    // digits each put register 16 at offset 128 of the "g" reply.
    EXPECT_EQ(all.substr(0, 8), "00332211");
    EXPECT_EQ(all.substr(16 * 8), "10332211");
    EXPECT_EQ(reply("pf"), "0f332211");

    // Register numbers are hex too, so "P10" is register 16, the xpsr, and "pf" above is register
    // 15, the pc.
    EXPECT_EQ(reply("P10=78563412"), "OK");
    EXPECT_EQ(target.regs[16], 0x12345678u);
    std::string g(17 * 8, '0');
    // Only the pc differs from zero: the bytes 01 00 00 08 make 0x08000001. The xpsr, which held
    // 0x12345678 before, must come back as 0, which shows that "G" writes the last register as
    // well.
    g.replace(15 * 8, 8, "01000008");
    EXPECT_EQ(reply("G" + g), "OK");
    EXPECT_EQ(target.regs[15], 0x08000001u);
    EXPECT_EQ(target.regs[16], 0u);

    // Hex 11 is 17, one past the last register. The others have a number that is not hex, a value
    // of two bytes instead of four, and a register block that is too short. E02 stands for a
    // request that cannot be used, E01 for one that failed.
    for (const char *bad : {"p11", "pzz", "P11=00000000", "P1=0000", "G00"}) {
        EXPECT_EQ(reply(bad), "E02") << bad;
    }
}

TEST_F(PacketTableTest, MemoryReadHexWriteAndBinaryWrite)
{
    EXPECT_EQ(reply("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(reply("m20000010,4"), "deadbeef");
    // Binary data as the framing layer hands it over: already unescaped.
    const std::string data("#$}*\x03\x00", 6);
    EXPECT_EQ(reply("X20000020,6:" + data), "OK");
    EXPECT_EQ(reply("m20000020,6"), hex(data));
    // A length of zero with no data is a valid write and must be answered "OK"; an error or an
    // empty reply would tell gdb something else about binary writes.
    EXPECT_EQ(reply("X20000000,0:"), "OK");  // the debugger's probe for X support

    // In order: no length, an address that is not hex, two bytes of data where four are announced,
    // and one byte where two are. The announced length must match the data, or a write would cover
    // a different range than gdb believes.
    for (const char *bad : {"m20000000", "mxyz,4", "M20000000,4:dead", "X20000000,2:a"}) {
        EXPECT_EQ(reply(bad), "E02") << bad;
    }
    // Malformed packets leave no log line; the read that follows is well formed, reaches the
    // target and fails there, and that failure is explained in the log.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(reply("m0,4"), "E01");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("no memory"), std::string::npos);
}

TEST_F(PacketTableTest, RangesPastTheEndOfTheAddressSpaceAreRefused)
{
    // Each range ends beyond 2^32: 0xfffffffe + 4 is 0x100000002. In 32 bits that sum wraps to 2,
    // and a check made on the wrapped value would let the request through.
    for (const char *packet : {"mfffffffe,4", "mffffff00,1000", "Mfffffffe,4:aabbccdd",
                               "Xffffffff,2:ab", "Z0,fffffffe,4", "Z2,fffffffc,8"}) {
        EXPECT_EQ(reply(packet), "E01") << packet;
    }
    EXPECT_TRUE(target.calls.empty());  // nothing reached the target
    EXPECT_EQ(log.size(), 6u);
    EXPECT_NE(log[1].find("pass the end of the address space"), std::string::npos) << log[1];
    // The last bytes themselves are in range.
    reply("mfffffffc,4");
    reply("Z1,fffffffc,4");
    // A range that ends exactly at 2^32 (0xfffffffc + 4) is passed on. The fake target has no
    // memory there and refuses the read, but the call is recorded, and that is the point here.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"read_memory", "insert 1 fffffffc 4"}));
}

TEST_F(PacketTableTest, LongMemoryReadIsCutToThePacketSize)
{
    // 0x8000 bytes would need 65536 hex digits, more than a packet may hold. The reply is
    // shortened instead of refused, and gdb can ask for the rest. The 4 added below are '$', '#'
    // and the two checksum digits.
    const std::string r = reply("m20000000,8000");
    EXPECT_LE(r.size() + 4, gdbserver::kPacketSize);
    EXPECT_GT(r.size(), 0u);
}

TEST_F(PacketTableTest, ContinueRepliesOnlyWhenTheCoreStops)
{
    target.polls_until_halt = 2;
    target.stop_with.reason = StopInfo::Reason::breakpoint;
    // "c" has no immediate answer: the stop reply is the answer, and it comes from a later poll.
    // With the counter at 2, the first two polls stay silent and the third one reports.
    EXPECT_TRUE(send("c").replies.empty());
    EXPECT_TRUE(conversation.running());
    GdbConversation::Output out;
    conversation.poll(out);
    conversation.poll(out);
    EXPECT_TRUE(out.replies.empty());
    conversation.poll(out);
    EXPECT_EQ(out.replies, std::vector<std::string>{"T05"});
    EXPECT_FALSE(conversation.running());
    // The last stop is remembered, so "?" repeats it without asking the core again.
    EXPECT_EQ(reply("?"), "T05");
}

TEST_F(PacketTableTest, InterruptHaltsAndReportsSigint)
{
    target.polls_until_halt = 1000;
    send("vCont;c");
    GdbConversation::Output out;
    conversation.on_interrupt(out);
    // The interrupt only asks for the halt. The reply waits until a poll has seen the core
    // stopped, because the core may have stopped for a reason of its own in the meantime.
    EXPECT_TRUE(out.replies.empty());
    conversation.poll(out);
    EXPECT_EQ(out.replies, std::vector<std::string>{"T02"});
    EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "halt"), 1);
}

TEST_F(PacketTableTest, FailingPollsAreLoggedOnce)
{
    target.polls_until_halt = 1000;
    send("c");
    GdbConversation::Output out;
    for (int i = 0; i < 3; ++i) {
        // Set again for each round, since one failure uses it up. Three failures are fewer than
        // the conversation puts up with: it goes on running, tells gdb nothing and logs the
        // trouble a single time.
        target.fail_next = Result::failure("the probe answered -1");
        conversation.poll(out);
    }
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(conversation.running());
    EXPECT_TRUE(out.replies.empty());
}

TEST_F(PacketTableTest, InterruptsUntilTheStopReplyAreOneHalt)
{
    auto halts = [this] { return std::count(target.calls.begin(), target.calls.end(), "halt"); };
    target.polls_until_halt = 1000;
    send("c");
    target.stop_with.reason = StopInfo::Reason::breakpoint;
    GdbConversation::Output out;
    // A flood of interrupt bytes before the core is seen stopped.
    for (int i = 0; i < 2000; ++i)
        conversation.on_interrupt(out);
    // While a halt is pending, further interrupts are absorbed. Without that, a key held down
    // would cost one probe command per byte.
    EXPECT_EQ(halts(), 1);
    // The fake halt has set the counter to 0; raising it to 1 imitates a core that takes one more
    // poll to stop, so that an interrupt can arrive between the halt and the stop.
    target.polls_until_halt = 1;  // still running at the next poll
    conversation.poll(out);
    conversation.on_interrupt(out);
    EXPECT_EQ(halts(), 1);
    conversation.poll(out);
    // The target gave a breakpoint as the reason, yet gdb gets signal 2: a user who asked for the
    // interrupt should see it answered as one.
    EXPECT_EQ(out.replies, std::vector<std::string>{"T02"});

    // The next run takes a new interrupt; a halt that failed may be asked
    // again, but only after a poll.
    send("c");
    target.polls_until_halt = 1000;
    // The halt fails, and the second interrupt directly after it must not try again: the count
    // goes from 1 to 2, not to 3. Only the poll below opens the way for a new attempt.
    target.fail_next = Result::failure("halt refused");
    conversation.on_interrupt(out);
    conversation.on_interrupt(out);
    EXPECT_EQ(halts(), 2);
    // The failed halt has zeroed the fake's counter all the same; without this line the next poll
    // would report a stop and there would be no running core left to interrupt.
    target.polls_until_halt = 1000;
    conversation.poll(out);
    conversation.on_interrupt(out);
    conversation.on_interrupt(out);
    EXPECT_EQ(halts(), 3);
    conversation.poll(out);
    // `out` is used for the whole test and replies add up in it: one stop for each of the two
    // runs, and nothing for the interrupts that were absorbed or failed.
    EXPECT_EQ(out.replies, (std::vector<std::string>{"T02", "T02"}));
}

// What gdb prints of a console packet.
std::string console_text(const std::string &reply)
{
    // Console output is an 'O' followed by the text in hex. "OK" starts with the same letter, but
    // "K" has an odd length and is refused by from_hex, so it is not taken for output.
    std::string text;
    if (reply.empty() || reply[0] != 'O' || !rsp::from_hex(reply.substr(1), text))
        return "<not console output>";
    return text;
}

TEST_F(PacketTableTest, LockedUpCoreIsReportedAsAFaultStop)
{
    target.polls_until_halt = 0;
    target.stop_with.reason = StopInfo::Reason::lockup;
    send("c");
    GdbConversation::Output out;
    conversation.on_interrupt(out);  // the lockup, not the interrupt, is the reason
    conversation.poll(out);
    // The explanation must come before the stop reply: gdb accepts console output only while it
    // waits for the core, and the stop reply ends that wait.
    ASSERT_EQ(out.replies.size(), 2u);
    EXPECT_NE(console_text(out.replies[0]).find("locked up"), std::string::npos) << out.replies[0];
    // 0x0b is signal 11, a segmentation fault, which gdb shows as a crash. The conversation stays
    // open, since a locked-up core can still be examined.
    EXPECT_EQ(out.replies[1], "T0b");
    EXPECT_FALSE(out.close);
    EXPECT_EQ(reply("?"), "T0b");
}

TEST_F(PacketTableTest, TargetThatStopsAnsweringEndsTheConversation)
{
    target.polls_until_halt = 1000;
    send("c");
    GdbConversation::Output out;
    // Stops one failure short of the limit, where nothing may have reached gdb yet.
    for (unsigned i = 0; i + 1 < GdbConversation::kPollFailuresBeforeGivingUp; ++i) {
        target.fail_next = Result::failure("the probe answered -4");
        conversation.poll(out);
    }
    EXPECT_TRUE(out.replies.empty());
    EXPECT_FALSE(out.close);
    // A poll that works in between starts the count again.
    conversation.poll(out);
    for (unsigned i = 0; i < GdbConversation::kPollFailuresBeforeGivingUp; ++i) {
        // Looked at before each failure, so the loop shows that the close comes with the last one
        // and not earlier. The good poll above has set the count back; otherwise the first failure
        // here would already reach the limit.
        EXPECT_FALSE(out.close) << i;
        target.fail_next = Result::failure("the probe answered -4");
        conversation.poll(out);
    }
    EXPECT_TRUE(out.close);
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_NE(console_text(out.replies[0])
                  .find("the target does not answer any more (the probe answered -4)"),
              std::string::npos)
        << console_text(out.replies[0]);
    EXPECT_TRUE(conversation.ended());
    // Two different ends are kept apart: here the server still answers and only the target is
    // gone, so link_lost must stay false.
    EXPECT_TRUE(conversation.target_lost());
    EXPECT_FALSE(conversation.link_lost());
}

TEST_F(PacketTableTest, PacketsWhileRunningDoNotTouchTheTarget)
{
    target.polls_until_halt = 1000;
    send("c");
    const size_t calls = target.calls.size();
    // The refusal comes from the conversation, not from the target: the call count stays the same,
    // so a running core is not disturbed by a request for its registers.
    EXPECT_EQ(reply("g"), "E01");
    EXPECT_EQ(target.calls.size(), calls);
}

TEST_F(PacketTableTest, StepAndContinueWithAddressAndStopReasons)
{
    // One resume request and the way it ends: the packet, what the target reports as the stop, the
    // first call the target must see and the reply that gdb must get.
    struct Case {
        std::string packet;
        StopInfo stop;
        std::string first_call;
        std::string stop_reply;
    };
    // An address after "c" must be written to the pc (register 15) before the core is set going,
    // so that is the first call. Of several vCont actions the first one counts: "s:1;c" steps.
    // Watchpoint replies carry the kind of access and the data address, which gdb needs to find
    // the watchpoint that was hit.
    const Case cases[] = {
        {"s", {StopInfo::Reason::step}, "step", "T05"},
        {"vCont;s:1;c", {StopInfo::Reason::step}, "step", "T05"},
        {"c08000100", {StopInfo::Reason::breakpoint}, "write_register 15", "T05"},
        {"c",
         {StopInfo::Reason::watchpoint, PointKind::watch_write, 0x20000004},
         "resume",
         "T05watch:20000004;"},
        {"c",
         {StopInfo::Reason::watchpoint, PointKind::watch_read, 0x20000008},
         "resume",
         "T05rwatch:20000008;"},
        {"c",
         {StopInfo::Reason::watchpoint, PointKind::watch_access, 0x2000000c},
         "resume",
         "T05awatch:2000000c;"},
    };
    for (const Case &c : cases) {
        target.calls.clear();
        target.stop_with = c.stop;
        EXPECT_TRUE(send(c.packet).replies.empty()) << c.packet;
        ASSERT_FALSE(target.calls.empty());
        EXPECT_EQ(target.calls[0], c.first_call) << c.packet;
        GdbConversation::Output out;
        // One poll is enough in each round: the counter starts at 0 and then goes below it, so the
        // fake core is found stopped every time.
        conversation.poll(out);
        EXPECT_EQ(out.replies, std::vector<std::string>{c.stop_reply}) << c.packet;
    }
    EXPECT_EQ(reply("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(reply("vCont;t"), "E02");
}

TEST_F(PacketTableTest, BreakpointAndWatchpointPackets)
{
    // The digit after Z or z is the kind and is passed on as its number. The last field is gdb's
    // "kind" value: 3 in "Z1,8000104,3" marks a 32-bit Thumb instruction and is no byte count, so
    // it must arrive unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"Z0,8000100,2", "insert 0 8000100 2"},      {"z0,8000100,2", "remove 0 8000100 2"},
        {"Z1,8000104,3", "insert 1 8000104 3"},      {"Z2,20000004,4", "insert 2 20000004 4"},
        {"Z3,20000008,2", "insert 3 20000008 2"},    {"z4,2000000c,1", "remove 4 2000000c 1"},
        {"Z0,8000100,2;X1,0", "insert 0 8000100 2"},  // conditions are not evaluated here
    };
    for (const auto &[packet, call] : cases) {
        target.calls.clear();
        EXPECT_EQ(reply(packet), "OK") << packet;
        EXPECT_EQ(target.calls, std::vector<std::string>{call}) << packet;
    }
    target.fail_next = Result::failure("no watchpoint comparator left");
    EXPECT_EQ(reply("Z2,20000000,4"), "E01");
    // The log line names the operation before the target's own message, because gdb itself only
    // receives E01.
    EXPECT_EQ(log.back(), "insert breakpoint: no watchpoint comparator left");
}

TEST_F(PacketTableTest, MonitorCommands)
{
    // gdb sends the text of a monitor command in hex, so "halt" travels as "qRcmd,68616c74".
    auto rcmd = [&](std::string_view text) { return send("qRcmd," + hex(text)); };
    struct Case {
        const char *command;
        const char *call;
        std::vector<std::string> replies;
    };
    // Commands that have something to say send console text first and "OK" last, since "OK" ends
    // the command for gdb. "reset" alone lets the core run, and "init" is taken as another word
    // for "halt".
    const Case cases[] = {
        {"reset", "reset run", {"OK"}},
        {"reset halt", "reset halt", {"OK"}},
        {"halt", "halt", {"OK"}},
        {"voltage", "voltage", {"O" + hex("Target voltage: 3.25 V\n"), "OK"}},
        {"speed 1000", "speed 1000", {"O" + hex("Debug clock: 950 kHz\n"), "OK"}},
        {"reset run", "reset run", {"OK"}},
        {"reset init", "reset halt", {"OK"}},
    };
    for (const Case &c : cases) {
        target.calls.clear();
        EXPECT_EQ(rcmd(c.command).replies, c.replies) << c.command;
        EXPECT_EQ(target.calls, std::vector<std::string>{c.call}) << c.command;
    }
    // Wrong commands must be refused before the target is touched: a missing or non-numeric speed,
    // a name that only begins like a known one ("resetx") and words left over ("halt now"). The
    // user gets an explanation as console text, then E02.
    target.calls.clear();
    for (const char *bad :
         {"speed", "speed fast", "frobnicate", "resetx", "halt now", "semihosting on"}) {
        const auto out = rcmd(bad);
        ASSERT_EQ(out.replies.size(), 2u) << bad;
        EXPECT_EQ(out.replies[0][0], 'O') << bad;
        EXPECT_EQ(out.replies[1], "E02") << bad;
    }
    EXPECT_TRUE(target.calls.empty());
    // The command cannot even be decoded, so there is no text to comment on: a single E02 with no
    // console output.
    EXPECT_EQ(reply("qRcmd,zz"), "E02");

    // help lists every command with what it does, the new one included.
    const auto help = rcmd("help");
    ASSERT_EQ(help.replies.size(), 2u);
    EXPECT_EQ(help.replies[1], "OK");
    std::string text;
    ASSERT_TRUE(rsp::from_hex(std::string_view(help.replies[0]).substr(1), text));
    for (const char *line :
         {"\n  reset halt ", "\n  speed KHZ ", "\n  semihosting enable|disable "})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

// A core halted on BKPT 0xAB at kCall while gdb had it running, with the
// call's operation in r0 and its argument in r1.
class SemihostingTest : public PacketTableTest {
 public:
    // The three areas lie far enough apart that the call, the argument block and the text do not
    // overlap. kCall is 0x20000100, the address that the breakpoint packets further down spell
    // out.
    static constexpr uint32_t kCall = FakeTarget::kRamBase + 0x100;
    static constexpr uint32_t kBlock = FakeTarget::kRamBase + 0x200;
    static constexpr uint32_t kText = FakeTarget::kRamBase + 0x400;

    void SetUp() override
    {
        // Instructions are stored low byte first, so ab be is the halfword 0xBEAB, BKPT 0xAB.
        // Tests also call SetUp themselves between cases, to put the instruction, the pc and the
        // stop reason back.
        poke(kCall, std::string("\xab\xbe", 2));
        target.regs[15] = kCall;
        target.stop_with.reason = StopInfo::Reason::breakpoint;
    }
    void poke(uint32_t address, const std::string &bytes)
    {
        std::copy(bytes.begin(), bytes.end(),
                  target.ram.begin() + (address - FakeTarget::kRamBase));
    }
    void poke_words(uint32_t address, std::vector<uint32_t> words)
    {
        for (uint32_t w : words) {
            // The words are laid out low byte first, as the core would store them, so that the
            // conversation reads back the same numbers from the argument block.
            poke(address, std::string{char(w), char(w >> 8), char(w >> 16), char(w >> 24)});
            address += 4;
        }
    }
    void enable(bool on)
    {
        const auto out = send("qRcmd," + hex(on ? "semihosting enable" : "semihosting disable"));
        ASSERT_EQ(out.replies.back(), "OK");
        ASSERT_EQ(conversation.semihosting(), on);
    }
    // Sets the core going with `packet` and polls once: it halts on the call.
    GdbConversation::Output run_into_call(uint32_t op, uint32_t arg, const char *packet = "c")
    {
        target.regs[0] = op;
        target.regs[1] = arg;
        EXPECT_TRUE(send(packet).replies.empty());
        // Only the calls made by the poll stay in the list: the one that set the core going is
        // removed, so a "resume" found later is one made after the call was served.
        target.calls.clear();
        GdbConversation::Output out;
        conversation.poll(out);
        return out;
    }
    // What the console-output packets carry, in order; every packet fits.
    static std::string console(const GdbConversation::Output &out)
    {
        std::string text, piece;
        for (const std::string &r : out.replies) {
            // Long output has to be split by the conversation, so the size limit is checked for
            // each packet and not only for the text as a whole.
            EXPECT_LE(r.size(), gdbserver::kPacketSize);
            if (r[0] == 'O' && rsp::from_hex(std::string_view(r).substr(1), piece))
                text += piece;
        }
        return text;
    }
};

TEST_F(SemihostingTest, CallsAreServedAndTheCoreRunsOnUnseen)
{
    namespace sh = zolvix::target::semihost;
    // 10000 bytes become 20000 hex digits, while the announced packet size is 0x4000, or 16384
    // characters: at least two packets are needed.
    const std::string big(10000, 'b');  // more than one packet holds
    struct Case {
        const char *name;
        uint32_t op;
        std::function<uint32_t(SemihostingTest &)> place;  // writes the argument, returns r1
        std::string console;
        uint32_t r0;
    };
    // `r0` is what the program gets back. For a write it is the number of bytes not written, so 0
    // means complete. The block for a write holds handle, address and length: with length 4,
    // "abcdef" prints "abcd". The text for write0 is 7 bytes long because its end is marked by a
    // zero byte. A call that is not served still returns, with an error value, so the program can
    // go on.
    const Case cases[] = {
        {"write0", sh::kWrite0,
         [](auto &t) {
             t.poke(kText, std::string("hello\n", 7));
             return kText;
         },
         "hello\n", 0},
        {"writec", sh::kWriteC,
         [](auto &t) {
             t.poke(kText, "Q");
             return kText;
         },
         "Q", 0},
        {"write to stdout", sh::kWrite,
         [](auto &t) {
             t.poke(kText, "abcdef");
             t.poke_words(kBlock, {sh::kStdout, kText, 4});
             return kBlock;
         },
         "abcd", 0},
        {"write to stderr", sh::kWrite,
         [](auto &t) {
             t.poke(kText, "oops");
             t.poke_words(kBlock, {sh::kStderr, kText, 4});
             return kBlock;
         },
         "oops", 0},
        {"write of 10000 bytes", sh::kWrite,
         [&big](auto &t) {
             t.poke(kText, big);
             t.poke_words(kBlock, {sh::kStdout, kText, static_cast<uint32_t>(big.size())});
             return kBlock;
         },
         big, 0},
        {"not served (read a character)", 0x07, [](auto &) { return 0u; }, "", sh::kError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The memory is cleared so that no text of an earlier case can be printed. That also wipes
        // the BKPT instruction, which is why SetUp runs again right after.
        target.ram.assign(target.ram.size(), 0);
        SetUp();
        enable(true);
        const GdbConversation::Output out = run_into_call(c.op, c.place(*this));
        EXPECT_EQ(console(out), c.console);
        // No stop reply may be among the packets: for gdb the core has been running all the time.
        EXPECT_TRUE(std::all_of(out.replies.begin(), out.replies.end(),
                                [](const std::string &r) { return r[0] == 'O'; }));
        // Tells the caller that the core was set going again inside the poll, so that it does not
        // treat this poll as one that ended the run.
        EXPECT_TRUE(out.resumed);
        EXPECT_TRUE(conversation.running());
        EXPECT_EQ(target.regs[0], c.r0);
        // The pc must be moved past the two-byte BKPT before the resume; otherwise the core would
        // halt on the same instruction and the call would be served over and over.
        EXPECT_EQ(target.regs[15], kCall + 2);
        EXPECT_EQ(target.calls.back(), "resume");

        // The program goes on to an ordinary stop, which gdb does see.
        GdbConversation::Output next;
        conversation.poll(next);
        // The pc now points at zeroed memory, which is no semihosting call, so the same breakpoint
        // reason leads to a stop that gdb is told about.
        EXPECT_EQ(next.replies, std::vector<std::string>{"T05"});
    }
}

TEST_F(SemihostingTest, ExitEndsTheRunWithTheStatusAndTheCoreHalted)
{
    namespace sh = zolvix::target::semihost;
    struct Case {
        const char *name;
        uint32_t op;
        std::vector<uint32_t> block;  // empty: r1 is the reason itself
        uint32_t reason;
        std::string reply;
    };
    // A plain exit has its reason in r1: the normal application exit gives status 0, another
    // reason gives 1. The extended exit points to a block with reason and status, so 3 comes
    // through as "W03".
    const Case cases[] = {
        {"exit", sh::kExit, {}, sh::kApplicationExit, "W00"},
        {"exit, run-time error", sh::kExit, {}, 0x20023, "W01"},
        {"extended exit 3", sh::kExitExtended, {sh::kApplicationExit, 3}, 0, "W03"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        enable(true);
        poke_words(kBlock, c.block);
        const GdbConversation::Output out =
            run_into_call(c.op, c.block.empty() ? c.reason : kBlock);
        EXPECT_EQ(out.replies, std::vector<std::string>{c.reply});
        EXPECT_FALSE(out.resumed);
        EXPECT_FALSE(conversation.running());
        // After an exit the core stays where it is: nothing is resumed and the pc is left on the
        // call, so that the final state can still be looked at.
        EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "resume"), 0);
        EXPECT_EQ(target.regs[15], kCall);  // where the program ended
        // "?" must go on saying that the program has ended, instead of inventing a stop signal.
        EXPECT_EQ(reply("?"), c.reply);
    }
}

TEST_F(SemihostingTest, StopsThatAreNotServedCalls)
{
    // Disabled (the default): a call is a SIGTRAP stop, and nothing is read.
    {
        const GdbConversation::Output out = run_into_call(zolvix::target::semihost::kWriteC, kText);
        EXPECT_EQ(out.replies, std::vector<std::string>{"T05"});
        // Only the poll itself: with semihosting off the conversation does not even look at the
        // instruction, so an ordinary breakpoint costs no extra probe traffic.
        EXPECT_EQ(target.calls, std::vector<std::string>{"poll"});
        EXPECT_EQ(target.regs[15], kCall);
    }
    poke(kText, "Q");
    // Switching on and off again must bring back the behaviour of the start, and not only leave a
    // setting that was never touched.
    enable(true);
    enable(false);
    EXPECT_EQ(run_into_call(0x03, kText).replies, std::vector<std::string>{"T05"});

    enable(true);
    // A step onto a call serves it and ends there: the step is over.
    {
        const GdbConversation::Output out = run_into_call(0x03, kText, "s");
        // The output comes before the stop reply, and the core is not resumed: gdb asked for one
        // step, and the served call was that step.
        EXPECT_EQ(out.replies, (std::vector<std::string>{"O" + hex("Q"), "T05"}));
        EXPECT_EQ(target.regs[15], kCall + 2);
        EXPECT_FALSE(conversation.running());
    }
    // An interrupt that came meanwhile gets its stop once the call is served.
    {
        target.regs = {0x03, kText};
        target.regs[15] = kCall;
        // The interrupt below sets this back to 0 through the fake halt, so the one poll finds the
        // core halted with both things true: it sits on a call, and an interrupt is waiting.
        target.polls_until_halt = 1;
        send("c");
        GdbConversation::Output out;
        conversation.on_interrupt(out);
        target.calls.clear();
        conversation.poll(out);
        // The call is served first, so its output is not lost and the pc moves on; then the
        // interrupt gets its T02 in place of the usual resume.
        EXPECT_EQ(out.replies, (std::vector<std::string>{"O" + hex("Q"), "T02"}));
        EXPECT_EQ(target.regs[15], kCall + 2);
    }
    // gdb's own breakpoint on the call instruction is gdb's stop.
    {
        // The case before has moved the pc past the call, so it is put back. With a breakpoint of
        // gdb at that address the stop belongs to gdb: the call is not served and the pc stays.
        target.regs[15] = kCall;
        EXPECT_EQ(reply("Z1,20000100,2"), "OK");
        EXPECT_EQ(run_into_call(0x03, kText).replies, std::vector<std::string>{"T05"});
        EXPECT_EQ(target.regs[15], kCall);
        // Taken out again, since the cases that follow use the same address and would otherwise
        // give T05 because of this breakpoint.
        EXPECT_EQ(reply("z1,20000100,2"), "OK");
    }
    // Other halts: a BKPT of another number, a watchpoint.
    {
        // 01 be is BKPT 0x01. Only the number 0xAB marks a semihosting call; other breakpoint
        // instructions in the program are stops for gdb.
        poke(kCall, std::string("\x01\xbe", 2));
        EXPECT_EQ(run_into_call(0x03, kText).replies, std::vector<std::string>{"T05"});
        poke(kCall, std::string("\xab\xbe", 2));
        // The call instruction is back at the pc, but the core stopped for a watchpoint. The
        // reason of the stop decides, so gdb gets the watchpoint and the pc does not move.
        target.stop_with = {StopInfo::Reason::watchpoint, PointKind::watch_write, 0x20000004};
        EXPECT_EQ(run_into_call(0x03, kText).replies,
                  std::vector<std::string>{"T05watch:20000004;"});
        EXPECT_EQ(target.regs[15], kCall);
    }
}

TEST_F(SemihostingTest, FailuresWhileServing)
{
    enable(true);
    // The call's memory cannot be read: the core stays on the call, gdb sees
    // the stop and the log says why.
    const GdbConversation::Output out = run_into_call(0x03, 0x10000000);
    EXPECT_EQ(out.replies, std::vector<std::string>{"T05"});
    EXPECT_EQ(target.regs[15], kCall);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "semihosting call: no memory at that address");

    // The server goes away while the call is served: the connection ends.
    target.regs[15] = kCall;
    // Chosen by name because fail_next would already be used up by the resume that starts the run.
    // The failure has to hit the serving of the call, after a poll that worked.
    target.fail_call = "read_register";
    target.fail_call_with = Result::lost("the server closed the connection");
    const GdbConversation::Output lost = run_into_call(0x03, kText);
    EXPECT_TRUE(lost.replies.empty());
    // A lost server differs from unreadable memory: no stop can be reported any more, so there is
    // no reply and the connection is closed.
    EXPECT_TRUE(lost.close);
    EXPECT_TRUE(conversation.link_lost());
    EXPECT_EQ(log.back(), "semihosting call: the server closed the connection");
}

TEST_F(PacketTableTest, DetachAndKillEndTheConversation)
{
    const GdbConversation::Output d = send("D");
    // "D" is confirmed and "k" is not, because gdb expects no answer to a kill. Both release the
    // target with the same detach call and close the connection.
    EXPECT_EQ(d.replies, std::vector<std::string>{"OK"});
    EXPECT_TRUE(d.close);
    EXPECT_TRUE(conversation.ended());
    EXPECT_FALSE(conversation.link_lost());
    EXPECT_EQ(target.calls, std::vector<std::string>{"detach"});
    // The conversation is over once it has ended: later packets get no answer and must not reach a
    // target that has been let go.
    EXPECT_TRUE(send("g").replies.empty());  // nothing after the end

    FakeTarget other;
    GdbConversation s2(other, [](const std::string &) {});
    GdbConversation::Output k;
    s2.on_packet("k", k);
    EXPECT_TRUE(k.replies.empty());
    EXPECT_TRUE(k.close);
    EXPECT_EQ(other.calls, std::vector<std::string>{"detach"});
}

TEST_F(PacketTableTest, LostServerEndsTheConversation)
{
    target.fail_next = Result::lost("the server closed the connection");
    const GdbConversation::Output out = send("g");
    // gdb is still waiting for the answer to "g", so it gets an error before the connection
    // closes. In the running case further down no request is open, and nothing is sent.
    EXPECT_EQ(out.replies, std::vector<std::string>{"E01"});
    EXPECT_TRUE(out.close);
    EXPECT_TRUE(conversation.ended());
    EXPECT_TRUE(conversation.link_lost());
    // "g" reads 17 registers, but it gives up at the first failure, so there is a single log line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "read registers: the server closed the connection");

    // The same while the core runs: no reply is owed, the connection closes.
    FakeTarget other;
    other.polls_until_halt = 1000;
    GdbConversation s2(other, [](const std::string &) {});
    GdbConversation::Output out2;
    s2.on_packet("c", out2);
    other.fail_next = Result::lost("gone");
    s2.poll(out2);
    EXPECT_TRUE(out2.replies.empty());
    EXPECT_TRUE(out2.close);
    EXPECT_TRUE(s2.link_lost());
}

}  // namespace

namespace {

// Time that moves only when waited for.
struct FakeClock : gdbserver::Clock {
    uint64_t now = 0;
    uint64_t now_ms() override { return now; }
    // Waiting costs no real time: a timeout of 2000 ms passes as fast as the code can ask for it.
    // Reading the clock does not move it, so a loop that waits without sleeping would never reach
    // its timeout.
    void sleep_ms(unsigned ms) override { now += ms; }
};

// The fake target with an nRF51's flash: four 1 KiB pages of code flash at
// 0, UICR, the FICR words that size them and an NVMC that keeps its rules
// (erase only when open for erasing, write only when open for writing,
// whole words, a write only clears bits). Broken rules are listed in
// `violations`; `erases` counts the erases of each page.
class Nrf51FlashTarget : public FakeTarget {
 public:
    static constexpr uint32_t kCodeSize = 4 * 1024;
    static constexpr uint32_t kNvmc = 0x4001E000;
    // Starts as zeros and not as erased flash: a page nobody touched (0x00) can then be told from
    // one that was erased (0xFF), and data written without an erase stays 0.
    std::vector<uint8_t> code = std::vector<uint8_t>(kCodeSize, 0x00);
    std::vector<uint8_t> uicr = std::vector<uint8_t>(1024, 0xFF);
    // Mirrors the CONFIG register as the checks below use it: 1 is open for writing, 2 is open for
    // erasing, and 0, the starting value, is neither.
    uint32_t config = 0;
    bool busy_after_erase = false;  // the controller never finishes an erase
    bool busy = false;
    std::map<uint32_t, int> erases;
    // Broken rules are collected and not returned as errors, because the real write would not
    // report them either; tests check at the end that the list is empty.
    std::vector<std::string> violations;

    Result read_memory(uint32_t a, std::span<uint8_t> out) override
    {
        if (a >= kRamBase && a < kNvmc)
            return FakeTarget::read_memory(a, out);
        Result r = take("read_memory");
        if (!r.ok)
            return r;
        // Added in 64 bits, so an address near the top of the address space cannot wrap round and
        // pass for code flash.
        if (uint64_t{a} + out.size() <= kCodeSize) {
            std::copy_n(code.begin() + a, out.size(), out.begin());
            return r;
        }
        // Everything outside RAM and code flash is a register here and is answered only as one
        // whole word.
        if (out.size() != 4)
            return Result::failure("no memory at that address");
        uint32_t v = 0;
        switch (a) {
        case 0x10000010:
            v = 1024;
            break;  // CODEPAGESIZE
        case 0x10000014:
            v = kCodeSize / 1024;
            break;  // CODESIZE
        case 0x10000034:
            v = 1;
            break;  // NUMRAMBLOCK
        case 0x10000038:
            v = 0x4000;
            break;  // SIZERAMBLOCKS
        case 0x1000005C:
            v = 0x0072;
            break;  // CONFIGID
        case 0x4001E400:
            // READY follows `busy`, which stays set after an erase when busy_after_erase is on;
            // whoever waits for it then runs into its own timeout.
            v = busy ? 0 : 1;
            break;  // READY
        case 0x4001E504:
            v = config;
            break;  // CONFIG
        default:
            return Result::failure("no memory at that address");
        }
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(v >> (8 * i));
        return r;
    }

    Result write_memory(uint32_t a, std::span<const uint8_t> d) override
    {
        if (a >= kRamBase && a < kNvmc)
            return FakeTarget::write_memory(a, d);
        Result r = take("write_memory");
        if (!r.ok)
            return r;
        if (uint64_t{a} + d.size() <= kCodeSize) {
            if (config != 1)
                violations.push_back("flash written while not open for writing");
            if (a % 4 != 0 || d.size() % 4 != 0)
                violations.push_back("flash written in part of a word");
            if (busy)
                violations.push_back("flash written while busy");
            // Writing can only clear bits: 0x12 written over 0xFF gives 0x12, while over 0x00 it
            // stays 0x00. A page programmed without its erase therefore reads back wrong.
            for (size_t i = 0; i < d.size(); ++i)
                code[a + i] &= d[i];
            return r;
        }
        if (d.size() != 4)
            return Result::failure("no memory at that address");
        // The top byte is widened to uint32_t first, because as a plain int a value of 0x80 or
        // more would be shifted into the sign bit.
        const uint32_t v = d[0] | d[1] << 8 | d[2] << 16 | uint32_t{d[3]} << 24;
        if (a == 0x4001E504) {
            if (busy)
                violations.push_back("CONFIG changed while busy");
            config = v;
        } else if (a == 0x4001E508 || a == 0x4001E514 || a == 0x4001E50C) {
            if (config != 2)
                violations.push_back("erase while not open for erasing");
            if (busy)
                violations.push_back("erase while busy");
            // The value written is the address of the page: it must be a multiple of 1024 inside
            // the code flash. Any other value, or either of the other two erase registers, erases
            // nothing and is noted as a violation.
            if (a == 0x4001E508 && v % 1024 == 0 && v < kCodeSize) {
                std::fill_n(code.begin() + v, 1024, 0xFF);
                ++erases[v];
            } else {
                violations.push_back("erase of something else than a code page");
            }
            // Nothing in the fake clears this again, so a test that wants to go on after a stuck
            // erase has to reset it by hand.
            busy = busy_after_erase;
        } else {
            return Result::failure("no memory at that address");
        }
        return r;
    }
};

// The same set-up with a chip behind it. SetUp lets the flash layer recognise the fake from its
// registers, and only after set_flash does the conversation offer the memory map and the flash
// packets. The clock is a member declared before the conversation, so it is still there when the
// conversation goes.
class PacketTableFlashTest : public ::testing::Test {
 protected:
    Nrf51FlashTarget target;
    FakeClock clock;
    std::vector<std::string> log;
    GdbConversation conversation{target, [this](const std::string &l) { log.push_back(l); }};

    void SetUp() override
    {
        gdbserver::flash::Chip chip;
        bool found = false;
        ASSERT_TRUE(gdbserver::flash::identify(target, chip, found).ok);
        ASSERT_TRUE(found);
        conversation.set_flash(chip, clock);
    }
    std::string reply(std::string_view packet)
    {
        GdbConversation::Output out;
        conversation.on_packet(packet, out);
        EXPECT_EQ(out.replies.size(), 1u) << packet;
        return out.replies.empty() ? "<none>" : out.replies.back();
    }
    std::string logged() const
    {
        std::string all;
        for (const std::string &l : log)
            all += l + "\n";
        return all;
    }
};

TEST_F(PacketTableTest, WithoutAChipNoMemoryMapAndNoFlashPackets)
{
    // Without a chip the feature is not announced, and the packets get the empty "not supported"
    // answer with no log line: gdb then treats the target as one without flash.
    EXPECT_EQ(reply("qSupported").find("memory-map"), std::string::npos);
    for (const char *p : {"qXfer:memory-map:read::0,fff", "vFlashErase:0,400", "vFlashWrite:0:abcd",
                          "vFlashDone"}) {
        EXPECT_EQ(reply(p), "") << p;
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(PacketTableFlashTest, MemoryMapNamesFlashAndRamAndCoversTheAddressSpace)
{
    const std::string supported = reply("qSupported:multiprocess+");
    EXPECT_NE(supported.find(";qXfer:memory-map:read+"), std::string::npos) << supported;

    std::string xml;
    for (uint32_t offset = 0;;) {
        char req[80];
        // The document name between the two colons is empty for a memory map. 90u is sent as hex
        // 5a; the small piece makes the map arrive in several replies.
        snprintf(req, sizeof req, "qXfer:memory-map:read::%x,%x", offset, 90u);
        const std::string r = reply(req);
        ASSERT_FALSE(r.empty());
        std::string chunk;
        ASSERT_TRUE(rsp::decode_payload(r.substr(1), chunk));
        xml += chunk;
        offset += static_cast<uint32_t>(chunk.size());
        if (r[0] == 'l')
            break;
        ASSERT_EQ(r[0], 'm');
    }
    // The numbers come from the chip's registers: 4 pages of 1024 bytes are 0x1000, and one RAM
    // block of 0x4000 gives the RAM entry below. The block size tells gdb how to align its erases.
    EXPECT_NE(xml.find("<memory type=\"flash\" start=\"0x0\" length=\"0x1000\">"
                       "<property name=\"blocksize\">1024</property></memory>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<memory type=\"flash\" start=\"0x10001000\" length=\"0x400\">"),
              std::string::npos);
    EXPECT_NE(xml.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x4000\"/>"),
              std::string::npos);
    // gdb refuses memory a map leaves out: the entries follow each other
    // from 0 to the end of the address space, peripherals included.
    uint64_t next = 0;
    size_t entries = 0;
    for (size_t at = xml.find("<memory "); at != std::string::npos;
         at = xml.find("<memory ", at + 1)) {
        unsigned long long start = 0, length = 0;
        ASSERT_EQ(sscanf(xml.c_str() + at,
                         "<memory type=\"%*[a-z]\" start=\"%llx\" length=\"%llx\"", &start,
                         &length),
                  2);
        // Each entry has to start where the one before it ended. This fails for a hole as well as
        // for an overlap or a wrong order.
        EXPECT_EQ(start, next) << xml;
        next = start + length;
        ++entries;
    }
    // The sum is kept in 64 bits since the end, 2^32, does not fit in 32. From RAM's end at
    // 0x20004000 the last entry has to reach up to there.
    EXPECT_EQ(next, 0x100000000ull);
    EXPECT_EQ(entries, 6u) << xml;  // code, gap, UICR, gap, RAM, the rest
    EXPECT_EQ(reply("qXfer:memory-map:read:other:0,10"), "E00");
}

TEST_F(PacketTableFlashTest, LoadErasesAndProgramsEachPageOnceAtDone)
{
    // What gdb's load sends: the erase of whole blocks, the image (binary,
    // already unescaped by the framing layer, here with bytes that need
    // escaping and an odd-length tail), then done.
    std::string image(0x500, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 1);
    image[3] = '}';
    image[4] = '#';
    const std::string tail("\x12\x34\x56\x78\x9a", 5);

    // 0x800 bytes are two pages. The image follows in two packets that do not end on a page
    // boundary, then five bytes up to 0x505, so pages have to be put together from several
    // packets.
    EXPECT_EQ(reply("vFlashErase:0,800"), "OK");
    EXPECT_EQ(reply("vFlashWrite:0:" + image.substr(0, 0x300)), "OK");
    EXPECT_EQ(reply("vFlashWrite:300:" + image.substr(0x300)), "OK");
    EXPECT_EQ(reply("vFlashWrite:500:" + tail), "OK");
    // Nothing reaches the chip before done.
    EXPECT_TRUE(target.erases.empty());
    EXPECT_EQ(reply("vFlashDone"), "OK") << logged();

    EXPECT_EQ((std::map<uint32_t, int>{{0, 1}, {0x400, 1}}), target.erases);
    EXPECT_EQ(std::string(target.code.begin(), target.code.begin() + 0x500), image);
    // 0x505 is not a multiple of 4, and the fake notes writes of part of a word. The last word
    // must therefore be filled up, with 0xFF, so that the bytes after the tail stay in the erased
    // state.
    EXPECT_EQ(std::string(target.code.begin() + 0x500, target.code.begin() + 0x505), tail);
    // Erased and not written: erased; not erased: kept.
    EXPECT_TRUE(std::all_of(target.code.begin() + 0x505, target.code.begin() + 0x800,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(target.code.begin() + 0x800, target.code.end(),
                            [](uint8_t b) { return b == 0x00; }));
    EXPECT_EQ(target.config, 0u);  // locked again
    EXPECT_TRUE(target.violations.empty()) << target.violations.front();
    // The core was held before the flash changed, and never ran (no
    // loader): nothing gdb knows of it changed.
    const auto first_write = std::find(target.calls.begin(), target.calls.end(), "write_memory");
    // The search covers only the calls before the first write and returns first_write if there is
    // no halt among them, which makes the comparison fail.
    EXPECT_NE(std::find(target.calls.begin(), first_write, "halt"), first_write);
    EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "resume"), 0);
    EXPECT_EQ(std::count_if(target.calls.begin(), target.calls.end(),
                            [](const std::string &c) { return c.rfind("write_register", 0) == 0; }),
              0);

    // A second done has nothing left to do; a new erase starts afresh.
    EXPECT_EQ(reply("vFlashDone"), "OK");
    // Done has forgotten the finished load: neither page is erased again, which would have
    // destroyed what was just programmed.
    EXPECT_EQ(target.erases.size(), 2u);
    EXPECT_EQ(reply("vFlashErase:c00,400"), "OK");
    EXPECT_EQ(reply("vFlashDone"), "OK");
    EXPECT_EQ(target.erases[0xc00], 1);
    // The new load is limited to its own page at 0xc00; the first page still has its single erase
    // and its contents.
    EXPECT_EQ(target.erases[0], 1);
    EXPECT_TRUE(std::all_of(target.code.begin() + 0xc00, target.code.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(log.empty()) << logged();
}

TEST_F(PacketTableFlashTest, RefusedRequestsLeaveTheFlashAlone)
{
    // Bounds that matter here: 0x200 starts and 0x300 ends inside a page, 0xc00 + 0x800 runs past
    // the flash end at 0x1000, and four bytes at 0x3fe reach into the page at 0x400, which was not
    // erased. The message names the first address or page that is wrong.
    struct Case {
        std::vector<std::string> before;  // accepted first
        std::string packet;
        std::string reply;
        std::string logged;  // part of the explanation
    } cases[] = {
        {{}, "vFlashErase:200,400", "E01", "the page at 0x00000000 is only partly in the range"},
        {{}, "vFlashErase:0,300", "E01", "the page at 0x00000000 is only partly in the range"},
        {{}, "vFlashErase:c00,800", "E01", "0x00001000 lies outside the flash"},
        {{}, "vFlashErase:10001000,400", "E01", "lies in UICR, the chip's configuration"},
        {{}, "vFlashErase:0,0", "E01", "nothing to erase"},
        {{}, "vFlashErase:zz,400", "E02", ""},
        {{}, "vFlashWrite:0:abcd", "E01", "0x00000000 is not in a page erased by vFlashErase"},
        {{"vFlashErase:0,400"},
         "vFlashWrite:3fe:abcd",
         "E01",
         "0x00000400 is not in a page erased"},
        {{"vFlashErase:0,400"}, "vFlashErase:400,200", "E01", "only partly in the range"},
        {{"vFlashErase:0,400"}, "vFlashWrite:x:ab", "E02", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.packet);
        log.clear();
        for (const std::string &p : c.before)
            ASSERT_EQ(reply(p), "OK");
        EXPECT_EQ(reply(c.packet), c.reply);
        EXPECT_NE(logged().find(c.logged), std::string::npos) << logged();
        // gdb gives the load up; a done afterwards programs nothing of it.
        if (c.reply == "E01") {
            // After a refusal the whole load is dropped, including an erase that had been accepted
            // before it; otherwise this done would erase a page for an image that never came.
            EXPECT_EQ(reply("vFlashDone"), "OK");
        }
    }
    EXPECT_TRUE(target.erases.empty());
    EXPECT_TRUE(
        std::all_of(target.code.begin(), target.code.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(target.violations.empty()) << target.violations.front();
}

TEST_F(PacketTableFlashTest, ControllerFailureAtDoneIsAnErrorWithTheLayersMessage)
{
    target.busy_after_erase = true;
    EXPECT_EQ(reply("vFlashErase:400,400"), "OK");
    EXPECT_EQ(reply("vFlashWrite:400:abcd"), "OK");
    EXPECT_EQ(reply("vFlashDone"), "E01");
    ASSERT_EQ(log.size(), 1u);
    // The timeout passes on the fake clock. The message shows the controller's state at that
    // moment: not ready, and still open for erasing.
    EXPECT_EQ(log[0],
              "flash done: erasing the page at 0x00000400: the NVMC is still busy after 2000 ms "
              "(NVMC READY=0x0 CONFIG=0x2)");
    EXPECT_FALSE(conversation.ended());

    // The server going away while programming ends the conversation.
    target.busy_after_erase = false;
    target.busy = false;
    target.config = 0;
    EXPECT_EQ(reply("vFlashErase:400,400"), "OK");
    // Erase and write packets are only collected, so the first memory write happens during done.
    // Naming the call lets the operations before it, such as the halt, succeed.
    target.fail_call = "write_memory";
    target.fail_call_with = Result::lost("the server closed the connection");
    GdbConversation::Output out;
    conversation.on_packet("vFlashDone", out);
    EXPECT_EQ(out.replies, std::vector<std::string>{"E01"});
    EXPECT_TRUE(out.close);
    EXPECT_TRUE(conversation.link_lost());
}

}  // namespace

// Text commands about probes, associations and the server itself.

#include <cstdio>
#include <regex>
#include <string>

#include "support_cmd_client.h"

namespace {

using namespace e2e;

const std::string kSerialA = "TEXTPROBE-A-012345678901";
const std::string kSerialB = "TEXTPROBE-B-012345678901";

// Both arguments are always passed, so a format without %s ignores the text. The number has to
// come first in the format, and output beyond 127 characters is cut off.
std::string format(const char *fmt, uint32_t a, const std::string &s = {})
{
    char line[128];
    std::snprintf(line, sizeof(line), fmt, a, s.c_str());
    return line;
}

class TextCommands : public CommandServerTest {};

TEST_F(TextCommands, ProbesByPositionAndById)
{
    start({emu::v2_probe(kSerialA), emu::v2_probe(kSerialB, emu::kPid374B)});
    const uint32_t id_a = probe_id_of(kSerialA);
    // The order of the bus walk is not assumed. Four record bytes are enough to learn the id at
    // position 0, which makes the reply 8 bytes with the id at offset 4.
    const uint32_t id_b = probe_id_of(kSerialB);
    // Positions follow the order in which the bus walk met the probes.
    const uint32_t id_at_0 = get_u32(ask(client, device_info_request(0, 4), 8), 4);
    ASSERT_TRUE(id_at_0 == id_a || id_at_0 == id_b);
    // If position 0 holds probe B, for example, pos_a is 1 and pos_b is 0.
    const uint32_t pos_a = id_at_0 == id_a ? 0 : 1;
    const uint32_t pos_b = 1 - pos_a;

    struct Case {
        std::string request;
        std::string reply;
    };
    // The cases run in this order on one server: the count after usb-refresh shows that refreshing
    // an unchanged bus neither loses nor doubles a probe. Positions are sent in decimal and ids in
    // hexadecimal, and zolvix-check is joined from two calls because format takes one number.
    const Case cases[] = {
        {"get-nb-zolvix\n", "1 2\n"},
        {format("get-zolvix-descriptor %u\n", pos_a), format("1 %x 483 3748 %s\n", id_a, kSerialA)},
        {format("get-zolvix-descriptor %u\n", pos_b), format("1 %x 483 374b %s\n", id_b, kSerialB)},
        {"get-zolvix-descriptor 2\n", "0\n"},
        {"get-zolvix-descriptor -1\n", "0\n"},
        {format("zolvix-check %u ", pos_b) + format("%x\n", id_b), "1\n"},
        {format("zolvix-check %u ", pos_b) + format("%x\n", id_a), "0\n"},
        {format("zolvix-check 2 %x\n", id_a), "0\n"},
        {"zolvix-blink-led 5\n", "0\n"},
        {"usb-refresh\n", "1 0\n"},
        {"get-nb-zolvix\n", "1 2\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(c.request), c.reply) << c.request;

    // The LED blinks on an opened probe whose firmware knows the command.
    ASSERT_NE(open_text(*probes[0]), 0u);
    // probes[0] was created with kSerialA, so pos_a names the probe that was just opened.
    EXPECT_EQ(ask(format("zolvix-blink-led %u\n", pos_a)), "1 0\n");
    EXPECT_EQ(probes[0]->state().blinks, 1u);
}

// One client opens the same probe twice and closes it in two ways, by text command and by binary
// request, to compare what each does to the mode and to the claim on the probe.
TEST_F(TextCommands, OpenAndCloseDevices)
{
    start({emu::v2_probe(kSerialA)});
    emu::Probe &probe = *probes[0];
    const uint32_t id = probe_id_of(kSerialA);
    const std::string count_request = format("get-nb-usb-client %u\n", id);

    // Each open makes a new association, even for the same client and probe, hence two cookie ids
    // and a client count of 2.
    EXPECT_EQ(ask(format("open-device %x\n", id)), "1 256\n");
    EXPECT_EQ(ask(format("open-device %x\n", id)), "1 257\n");
    EXPECT_EQ(ask(count_request), "1 2\n");
    EXPECT_EQ(ask("open-device 12345\n"), "0\n");
    // Closing an unknown cookie id also answers 1, so the reply alone proves nothing; the count
    // that follows shows that no association was dropped.
    EXPECT_EQ(ask("close-device 999\n"), "1\n");
    EXPECT_EQ(ask(count_request), "1 2\n");

    // "close-device" takes the probe out of debug mode even while another
    // association holds it.
    EXPECT_EQ(ask("zolvix-usb-init-mode 256 0 1\n"), "1 0\n");
    ASSERT_EQ(probe.state().mode, emu::kModeDebug);
    EXPECT_EQ(ask("close-device 256\n"), "1\n");
    EXPECT_EQ(probe.state().mode, emu::kModeMass);
    // Association 257 is still open, so the probe stays claimed although its mode was left.
    EXPECT_TRUE(probe.state().claimed);
    EXPECT_EQ(ask(count_request), "1 1\n");

    // Binary close leaves the mode alone; as the last close it releases the
    // probe.
    EXPECT_EQ(ask("zolvix-usb-mode-enter 257 4\n"), "1 0\n");
    const auto closed = ask(client, u32_request(kCmdCloseDev, 257), 4);
    EXPECT_EQ(get_u32(closed, 0), kStatusOk);
    EXPECT_EQ(probe.state().mode, emu::kModeDebug);
    EXPECT_FALSE(probe.state().claimed);
    EXPECT_EQ(ask(count_request), "1 0\n");
}

// The chosen value belongs to the server: what one client sets, in hexadecimal, the other reads
// back. A registered name belongs to the connection and shows up in the log with its later
// commands.
TEST_F(TextCommands, ServerWideValuesAndClientNames)
{
    start({emu::v2_probe(kSerialA)}, {"-d3"});
    auto other = connect_client();

    EXPECT_EQ(ask("get-nb-tcp-client\n"), "1 2\n");
    EXPECT_EQ(ask("choose-zolvix 2a\n"), "1 2\n");
    EXPECT_EQ(ask(*other, "get-zolvix-chosen\n"), "1 2a\n");
    EXPECT_EQ(ask(*other, "choose-zolvix 0\n"), "1 0 0\n");
    EXPECT_EQ(ask("get-zolvix-chosen\n"), "1 0\n");

    EXPECT_EQ(ask("register-client alice\n"), "1\n");
    EXPECT_EQ(ask("get-nb-zolvix\n"), "1 1\n");
    EXPECT_TRUE(server->wait_log("get-nb-zolvix : command received from (alice)"));

    const std::string version = ask("get-version\n");
    // regex_match has to cover the whole reply, so extra text before the name or after the newline
    // fails. The version itself may be any run of non-blank characters.
    EXPECT_TRUE(std::regex_match(
        version, std::regex(R"(zolvix-server v\S+ \(\d{4}-\d{2}-\d{2}-\d{2}:\d{2}\)\n)")))
        << version;

    other.reset();
    // Without this wait the count could be asked for before the server has noticed the departure,
    // and would still be 2.
    ASSERT_TRUE(server->wait_log("recv returned 0"));
    EXPECT_EQ(ask("get-nb-tcp-client\n"), "1 1\n");
}

TEST_F(TextCommands, ExitEndsTheServerWithoutReply)
{
    start({emu::v2_probe(kSerialA)});
    // Uses send rather than ask because no reply line will come: the connection closes instead,
    // and nothing may be left to read on it.
    ASSERT_TRUE(client.send(std::string_view("zolvix-exit\n")));
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(client.recv_some(100).empty());
    const auto status = server->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 0);
}

}  // namespace

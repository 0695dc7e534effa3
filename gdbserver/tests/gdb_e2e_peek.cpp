// A second client for the gdb end-to-end test: reads target memory through
// the server while gdb holds the probe, then leaves with the closing text
// command, which takes the probe out of debug mode for every client (the
// bridge has to notice and carry on).
//   gdb_e2e_peek HOST:PORT ADDRESS(hex) LENGTH  -> the bytes in hex
#include <cstdio>
#include <cstdlib>

#include "zolvix_client.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: gdb_e2e_peek HOST:PORT ADDRESS LENGTH\n");
        return 2;
    }
    const auto server = zolvix::parse_address(argv[1]);
    const uint32_t address = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const size_t length = std::strtoul(argv[3], nullptr, 10);
    zolvix::Connection c;
    auto fail = [&](const char *what) {
        std::fprintf(stderr, "gdb_e2e_peek: %s: %s\n", what, c.error_text().c_str());
        return 1;
    };
    if (!server || !c.connect(*server))
        return fail("connect");
    if (!c.register_client("gdb-e2e-peek"))
        return fail("register");
    const auto probe = c.descriptor(0);
    if (!probe)
        return fail("descriptor");
    const auto cookie = c.open(probe->probe_id);
    if (!cookie)
        return fail("open");
    const auto mode = c.current_mode(*cookie);
    if (!mode)
        return fail("mode");
    if (*mode != static_cast<uint8_t>(zolvix::ProbeMode::debug) &&
        !c.init_mode(*cookie, zolvix::Transport::swd)) {
        return fail("debug mode");
    }
    const auto data = c.read_memory(*cookie, address, length);
    if (!data)
        return fail("read");
    for (uint8_t b : *data)
        std::printf("%02x", b);
    std::printf("\n");
    if (!c.close_device(*cookie))
        return fail("close-device");
    return 0;
}

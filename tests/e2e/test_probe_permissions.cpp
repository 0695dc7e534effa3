// A probe that the server's user may not open (no udev rule installed): the
// server says so at the default log level, once per device, naming the bus,
// the device and the rule file, and opens the probe once access is given.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support_server.h"

namespace {

using namespace e2e;

constexpr const char *kSetpriv = "/usr/bin/setpriv";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Everyone may read the testbed and use its sockets, as on a real system
// where /sys and /dev are readable by all.
void open_testbed_to_everyone(const std::string &root)
{
    namespace fs = std::filesystem;
    const fs::perms all = fs::perms::others_read | fs::perms::others_write | fs::perms::group_read |
                          fs::perms::group_write;
    const fs::perms search = fs::perms::others_exec | fs::perms::group_exec;
    fs::permissions(root, all | search, fs::perm_options::add);
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
        fs::permissions(e.path(), e.is_directory() ? all | search : all, fs::perm_options::add);
}

TEST(ProbePermissions, AProbeWithoutAccessIsReportedOnceWithTheRuleToInstall)
{
    const passwd *nobody = getpwnam("nobody");
    if (getuid() != 0 || access(kSetpriv, X_OK) != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root, setpriv and the user nobody to run the server unprivileged";

    emu::Bus bus;
    emu::Probe &locked = bus.add_probe(emu::v2_probe("LOCKEDPROBE-000000000001"));
    bus.add_probe(emu::v2_probe("OPENPROBE-00000000000002", emu::kPid374B));
    open_testbed_to_everyone(bus.root_dir());
    const std::string locked_node = bus.root_dir() + locked.devnode();
    ASSERT_EQ(chmod(locked_node.c_str(), 0600), 0);  // root only, as without a rule

    TestServer server(bus);
    ServerOptions options;
    options.log_to_file = false;  // standard error: no file the user must write
    options.run_through = {kSetpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                           "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    ASSERT_TRUE(server.start(options));
    TcpClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_EQ(client.request_line("get-nb-zolvix\n").value_or(""), "1 1\n");

    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Error: no permission to open the probe at USB bus 001 device %03u: "
                  "install the udev rule 60-zolvix-server.rules",
                  locked.devnum());
    ASSERT_TRUE(server.wait_log(expected)) << server.log();
    // Refreshes meet the device again and stay quiet about it.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(client.request_line("usb-refresh\n"));
    EXPECT_EQ(count_of(server.log(), "no permission to open"), 1u) << server.log();

    // With access given (what the rule does), the next refresh opens it.
    ASSERT_EQ(chmod(locked_node.c_str(), 0666), 0);
    ASSERT_TRUE(client.request_line("usb-refresh\n"));
    EXPECT_EQ(client.request_line("get-nb-zolvix\n").value_or(""), "1 2\n");
    server.stop();
}

}  // namespace

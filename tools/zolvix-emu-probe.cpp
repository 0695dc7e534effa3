// zolvix-emu-probe: runs a command on an emulated USB bus that carries
// emulated debug probes, so that the server (or any libusb program) can be
// tried without hardware.
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu_probe.h"
#include "emu_qemu_target.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "Usage: zolvix-emu-probe [OPTION]... [--] COMMAND [ARGUMENT]...\n"
    "Run COMMAND on an emulated USB bus that carries emulated debug probes.\n"
    "COMMAND sees the probes through the real libusb-1.0 (the bus is\n"
    "emulated with umockdev; this program and COMMAND run with\n"
    "LD_PRELOAD=libumockdev-preload.so.0, which it sets for itself).\n"
    "The probes live as long as COMMAND runs; its exit status is returned.\n"
    "\n"
    "Options:\n"
    "  --probe PID[:SERIAL]   add a probe with USB product id PID (hex, vendor\n"
    "                         0483): 3744, 3748, 374A, 374B, 374D or 374E\n"
    "                         (374E answers the generation-3 version query).\n"
    "                         SERIAL is either 24 characters, reported as a\n"
    "                         50-byte serial descriptor, or 0x followed by 24\n"
    "                         hex digits, reported as 12 binary bytes in a\n"
    "                         26-byte descriptor. Without SERIAL a distinct\n"
    "                         serial is made up. May be repeated.\n"
    "  --firmware Z.J.V       firmware version numbers (generation, debug,\n"
    "                         VESK) of the last --probe; default 2.28.5, and\n"
    "                         3.7.6 for 374E\n"
    "  --mode N               mode byte the last --probe starts in: 0 DFU,\n"
    "                         1 mass storage (default), 2 debug, 3 VESK\n"
    "  --cortex-m FILE        the last --probe (or, before any, the default\n"
    "                         probe) gets a real Cortex-M3 core running the\n"
    "                         program FILE (ELF) in qemu-system-arm (machine\n"
    "                         mps2-an385), started now and stopped at the end\n"
    "  --foreign VID:PID      add a USB device that is not a probe (hex ids)\n"
    "  -q, --quiet            do not list the emulated devices on stderr\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Without --probe, one probe 3748 is added.\n"
    "The probes answer the probe command set; the emulated target has a\n"
    "sparse memory whose unwritten bytes follow a fixed pattern.\n"
    "\n"
    "Example:\n"
    "  zolvix-emu-probe --probe 3748:ABCDEFGHIJKLMNOPQRSTUVWX \\\n"
    "                   --probe 374E -- ./zolvix-server -d\n"
    "\n"
    "Exit status: that of COMMAND; 128+N when COMMAND was ended by signal N;\n"
    "125 for a usage error or a core that could not be started, 127 when\n"
    "COMMAND could not be started.\n";

constexpr int kUsageError = 125;
constexpr int kCannotRun = 127;

volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

bool parse_hex16(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 4) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool is_probe_pid(uint16_t pid) {
  for (uint16_t p : {emu::kPid3744, emu::kPid3748, emu::kPid374A,
                     emu::kPid374B, emu::kPid374D, emu::kPid374E})
    if (p == pid) return true;
  return false;
}

// "PID[:SERIAL]" into a configuration; an error message otherwise.
std::string parse_probe(const std::string& probe_arg, emu::ProbeConfig* config) {
  const size_t colon = probe_arg.find(':');
  uint16_t pid = 0;
  if (!parse_hex16(probe_arg.substr(0, colon), &pid) || !is_probe_pid(pid))
    return "unknown probe product id in '" + probe_arg + "'";
  *config = pid == emu::kPid374E ? emu::v3_probe("") : emu::v2_probe("", pid);
  config->serial_descriptor.clear();  // made up by the bus
  if (colon == std::string::npos) return "";
  const std::string serial = probe_arg.substr(colon + 1);
  if (serial.size() == 26 && serial.rfind("0x", 0) == 0) {
    std::array<uint8_t, 12> bytes{};
    for (size_t i = 0; i < 12; ++i) {
      uint16_t b = 0;
      if (!parse_hex16(serial.substr(2 + 2 * i, 2), &b))
        return "bad hex serial in '" + probe_arg + "'";
      bytes[i] = static_cast<uint8_t>(b);
    }
    config->serial_descriptor = emu::serial_descriptor_26(bytes);
  } else if (serial.size() == 24) {
    config->serial_descriptor = emu::serial_descriptor_50(serial);
  } else {
    return "serial must be 24 characters or 0x and 24 hex digits: '" + probe_arg + "'";
  }
  return "";
}

bool parse_firmware(const std::string& text, emu::ProbeConfig* config) {
  unsigned z = 0, j = 0, v = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &z, &j, &v, &extra) != 3 ||
      z > 15 || j > 63 || v > 63)
    return false;
  config->fw_zolvix = static_cast<uint8_t>(z);
  config->fw_jtag = static_cast<uint8_t>(j);
  config->fw_vesk = static_cast<uint8_t>(v);
  return true;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "zolvix-emu-probe: %s\nTry 'zolvix-emu-probe --help'.\n",
               message.c_str());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  // Help needs no emulation: answer it before re-executing.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  emu::ensure_preload(argc, argv);

  enum { kOptProbe = 256, kOptFirmware, kOptMode, kOptForeign, kOptCortexM };
  const option options[] = {
      {"probe", required_argument, nullptr, kOptProbe},
      {"firmware", required_argument, nullptr, kOptFirmware},
      {"mode", required_argument, nullptr, kOptMode},
      {"foreign", required_argument, nullptr, kOptForeign},
      {"cortex-m", required_argument, nullptr, kOptCortexM},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<emu::ProbeConfig> probes;
  std::vector<std::pair<uint16_t, uint16_t>> foreign;
  bool quiet = false;
  int c;
  // "+": stop at the first non-option, which starts the command.
  while ((c = getopt_long(argc, argv, "+qh", options, nullptr)) != -1) {
    const std::string arg = optarg ? optarg : "";
    switch (c) {
      case kOptProbe: {
        emu::ProbeConfig config;
        const std::string err = parse_probe(arg, &config);
        if (!err.empty()) return usage_error(err);
        probes.push_back(config);
        break;
      }
      case kOptFirmware:
        if (probes.empty()) return usage_error("--firmware needs a --probe before it");
        if (!parse_firmware(arg, &probes.back()))
          return usage_error("bad firmware version '" + arg + "'");
        break;
      case kOptMode: {
        if (probes.empty()) return usage_error("--mode needs a --probe before it");
        if (arg.size() != 1 || arg[0] < '0' || arg[0] > '3')
          return usage_error("bad mode '" + arg + "'");
        probes.back().initial_mode = static_cast<uint8_t>(arg[0] - '0');
        break;
      }
      case kOptForeign: {
        const size_t colon = arg.find(':');
        uint16_t vid = 0, pid = 0;
        if (colon == std::string::npos || !parse_hex16(arg.substr(0, colon), &vid) ||
            !parse_hex16(arg.substr(colon + 1), &pid))
          return usage_error("bad device id '" + arg + "'");
        foreign.emplace_back(vid, pid);
        break;
      }
      case kOptCortexM: {
        if (probes.empty()) probes.push_back(emu::ProbeConfig{});
        emu::QemuOptions core;
        core.firmware = arg;
        std::string error;
        const auto target = emu::QemuTarget::start(core, &error);
        if (!target) return usage_error("--cortex-m " + arg + ": " + error);
        probes.back().target = target;
        std::fprintf(stderr, "zolvix-emu-probe: Cortex-M3 core in qemu (pid %d) runs %s\n",
                     static_cast<int>(target->pid()), arg.c_str());
        break;
      }
      case 'q':
        quiet = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        return usage_error("unknown option");
    }
  }
  if (optind >= argc) return usage_error("no command given");
  if (probes.empty()) probes.push_back(emu::ProbeConfig{});  // one 3748

  int exit_code = kCannotRun;
  {
    emu::Bus bus;
    for (const emu::ProbeConfig& config : probes) {
      emu::Probe& p = bus.add_probe(config);
      if (!quiet)
        std::fprintf(stderr,
                     "zolvix-emu-probe: probe %04x:%04x serial %s "
                     "firmware %u.%u.%u at %s\n",
                     config.vid, config.pid, p.serial_text().c_str(),
                     config.fw_zolvix, config.fw_jtag, config.fw_vesk,
                     p.devnode().c_str());
    }
    for (auto [vid, pid] : foreign) {
      emu::Probe& p = bus.add_foreign_device(vid, pid);
      if (!quiet)
        std::fprintf(stderr, "zolvix-emu-probe: device %04x:%04x at %s\n", vid,
                     pid, p.devnode().c_str());
    }

    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

    pid_t child = -1;
    const int err = posix_spawnp(&child, argv[optind], nullptr, nullptr,
                                 argv + optind, environ);
    if (err != 0) {
      std::fprintf(stderr, "zolvix-emu-probe: cannot run %s: %s\n",
                   argv[optind], std::strerror(err));
    } else {
      g_child = child;
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      g_child = 0;
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status)
                                    : 128 + WTERMSIG(status);
    }
  }  // the bus goes away only after the command has ended
  return exit_code;
}

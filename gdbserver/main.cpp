// zolvix-gdbserver: lets gdb debug a Cortex-M target through a probe that
// zolvix-server shares with other tools.
#include <cstdio>

#include "bridge.h"

int main(int argc, char **argv)
{
    gdbserver::BridgeOptions options;
    std::string error;
    switch (gdbserver::parse_options(argc, argv, options, error)) {
    case gdbserver::ParseOutcome::help:
        std::fputs(gdbserver::kUsage, stdout);
        return 0;
    case gdbserver::ParseOutcome::version:
        std::printf("zolvix-gdbserver %s\n", ZOLVIX_GDBSERVER_VERSION);
        return 0;
    case gdbserver::ParseOutcome::error:
        std::fprintf(stderr, "zolvix-gdbserver: %s\n%s", error.c_str(), gdbserver::kUsage);
        return 2;
    case gdbserver::ParseOutcome::run:
        break;
    }
    return gdbserver::run_bridge(options);
}

// Row 8 of the benchmark: RTT as `zolvix rtt` reads it (the watcher of the
// run library over a server connection), against what the same probe
// carries. A program is played by a thread that writes the emulated probe's
// target memory directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu_probe.h"

namespace bench {

// The row's results as lines for the table's notes; goals are reported,
// never enforced. `smoke`: a fraction of a second per measurement.
std::vector<std::string> rtt_notes(bool smoke, uint16_t server_port, emu::Probe &probe);

}  // namespace bench

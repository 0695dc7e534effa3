// Row 9 of the benchmark: programming on-chip flash (the flash layer of the
// target library over a server connection) on an nRF51 in qemu (its
// micro:bit machine), by the probe's writes and by the RAM loader, against
// the raw memory-write throughput of the same probe in the same run.
#pragma once

#include <string>
#include <vector>

#include "emu_probe.h"

namespace bench {

// The row's results as lines for the table's notes; `smoke`: a small image.
// `firmware` is an nRF51 program for qemu to start with (empty or missing:
// the row says so).
std::vector<std::string> flash_notes(bool smoke, emu::Bus &bus, const std::string &firmware);

}  // namespace bench

// Bounds of every wait on one client: how long a reply may take to be
// delivered and a request to be gathered.
#pragma once

#include <cstdint>

// A client that takes no byte of a reply, or sends no byte of a request it
// has begun, for this long is dropped.
constexpr int ZOLVIX_IO_IDLE_MS = 10000;
// A whole reply (or gathered request) must be through within this long plus
// ZOLVIX_IO_PER_MIB_MS for each started MiB of it.
constexpr int ZOLVIX_IO_BASE_MS = 10000;
constexpr int ZOLVIX_IO_PER_MIB_MS = 1000;

// Reads the bounds once at start-up. The test suite alone sets the
// environment variable ZOLVIX_TEST_IO_TIMEOUT_MS (milliseconds, 1 to
// 600000) to shorten them: the idle bound and the base of the deadline
// become that value and the per-MiB part a tenth of it. Users never set it.
void io_bounds_init();

int io_idle_ms();
// The whole-delivery bound for a reply or request of `bytes` bytes.
int64_t io_deadline_ms(uint64_t bytes);
// A monotonic millisecond clock for the deadlines.
int64_t io_now_ms();

// Millisecond clock of the log, and the sleep used between probe retries.
#pragma once

#include <cstdint>

int64_t timeval_ms();

// Sleeps the given number of microseconds. Defined in its own object file
// (time_support_sleep.cpp) so that a test program can supply its own.
void zolvix_usleep(uint64_t microseconds);

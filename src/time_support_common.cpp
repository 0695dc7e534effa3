// The millisecond wall clock that stamps debug log lines.
#include "time_support.h"

#include <sys/time.h>

int64_t timeval_ms()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

/*
 * Filters messages against one process-wide threshold, initially info, then formats and writes
 * them to standard error.
 */
#include "net/net_log.h"

#include <cstdarg>
#include <cstdio>

namespace net {

namespace {
LogLevel threshold = LogLevel::info;
constexpr const char *kPrefix[] = {"Error: ", "Warn : ", "Info : ", "Debug: "};
}  // namespace

void set_log_threshold(LogLevel level)
{
    threshold = level;
}

bool log_enabled(LogLevel level)
{
    // Lower values are more severe: at info (2), debug (3) is dropped.
    return level <= threshold;
}

void log_line(LogLevel level, const char *format, ...)
{
    if (!log_enabled(level))
        return;
    // Longer messages are cut to 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s%s\n", kPrefix[static_cast<int>(level)], text);
    std::fflush(stderr);
}

}  // namespace net

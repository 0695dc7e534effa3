// The log of the programs around the server: one line per event on
// standard error, with the level prefixes the server uses.
#pragma once

namespace net {

enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3 };

void set_log_threshold(LogLevel level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace net

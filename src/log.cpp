// Logging: threshold filter, level prefixes, debug-form source positions,
// one output stream flushed after every message.
#include "log.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "time_support.h"

int debug_level = -1;

namespace {

FILE *log_output = nullptr;
int64_t start = 0;
// Every thread logs: the count, the elapsed time and the line are taken
// and written under this lock, each line in one call.
std::mutex log_mutex;
int count = 0;  // guarded by log_mutex

// Prefixes of the levels -1 to 4 (index = level + 1).
constexpr std::array<const char *, 6> log_strings = {
    "User : ", "Error: ", "Warn : ", "Info : ", "Debug: ", "Check: ",
};

const char *level_prefix(int level)
{
    int index = level + 1;
    if (index < 0 || index >= static_cast<int>(log_strings.size()))
        return "";
    return log_strings[static_cast<size_t>(index)];
}

const char *base_name(const char *file)
{
    if (file == nullptr)
        return "";
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Called with log_mutex held.
void log_puts(int level, const char *file, unsigned line, const char *function, const char *string)
{
    FILE *out = log_output != nullptr ? log_output : stderr;
    if (level == LOG_LVL_OUTPUT) {
        std::fputs(string, out);
    } else if (*string != '\0') {
        if (debug_level > 2) {
            // The elapsed time is kept to 32 bits, as the line format shows it.
            auto elapsed = static_cast<int32_t>(timeval_ms() - start);
            std::fprintf(out, "%s%d %d %s:%u %s(): %s", level_prefix(level), count,
                         static_cast<int>(elapsed), base_name(file), line,
                         function != nullptr ? function : "", string);
        } else {
            std::fprintf(out, "%s%s", level >= 0 ? level_prefix(level) : "", string);
        }
    }
    std::fflush(out);
}

}  // namespace

FILE *log_get_output()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_output != nullptr ? log_output : stderr;
}

void log_set_output(FILE *output)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    log_output = output;
}

int log_get_count()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return count;
}

void log_init()
{
    // Looked up for compatibility only: the threshold comes from the command line.
    (void)std::getenv("ZOLVIX_DEBUG_LEVEL");
    if (debug_level == -1)
        debug_level = LOG_LVL_INFO;
    if (log_output == nullptr)
        log_output = stderr;
    start = timeval_ms();
}

namespace {

void log_vprintf(int level, const char *file, unsigned line, const char *function, bool line_end,
                 const char *format, va_list ap)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    count++;
    if (level > debug_level)
        return;
    char *string = alloc_vprintf(format, ap);
    if (string == nullptr)
        return;
    if (line_end) {
        // alloc_vprintf leaves one spare byte for the line end.
        size_t len = std::strlen(string);
        string[len] = '\n';
        string[len + 1] = '\0';
    }
    log_puts(level, file, line, function, string);
    std::free(string);
}

}  // namespace

void log_printf(int level, const char *file, unsigned line, const char *function,
                const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_vprintf(level, file, line, function, false, format, ap);
    va_end(ap);
}

void log_printf_lf(int level, const char *file, unsigned line, const char *function,
                   const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log_vprintf(level, file, line, function, true, format, ap);
    va_end(ap);
}

int handle_log_output_command(const char *f)
{
    if (f == nullptr)
        return 0;
    FILE *file = std::fopen(f, "w");
    std::lock_guard<std::mutex> lock(log_mutex);
    if (file != nullptr)
        log_output = file;
    return 0;
}

char *alloc_vprintf(const char *fmt, va_list ap)
{
    va_list ap_copy;
    va_copy(ap_copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, ap_copy);
    va_end(ap_copy);
    if (len < 0)
        return nullptr;
    // Text, terminator and one spare byte for a line end.
    auto *string = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 2));
    if (string == nullptr)
        return nullptr;
    std::vsnprintf(string, static_cast<size_t>(len) + 1, fmt, ap);
    return string;
}

char *alloc_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *string = alloc_vprintf(format, ap);
    va_end(ap);
    return string;
}

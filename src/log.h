// Logging: one threshold, one output stream, every line flushed at once.
#pragma once

#include <cstdarg>
#include <cstdio>

enum log_levels : int {
    LOG_LVL_SILENT = -3,
    LOG_LVL_OUTPUT = -2,
    LOG_LVL_USER = -1,
    LOG_LVL_ERROR = 0,
    LOG_LVL_WARNING = 1,
    LOG_LVL_INFO = 2,
    LOG_LVL_DEBUG = 3,
    LOG_LVL_CHECK = 4,
};

extern int debug_level;

void log_init();
void log_printf(int level, const char *file, unsigned line, const char *function,
                const char *format, ...) __attribute__((format(printf, 5, 6)));
void log_printf_lf(int level, const char *file, unsigned line, const char *function,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));
int handle_log_output_command(const char *f);
char *alloc_vprintf(const char *fmt, va_list ap);
char *alloc_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Where messages go now (standard error until log_init or "-l" changes it).
FILE *log_get_output();
// Replaces the output stream without closing the old one.
void log_set_output(FILE *output);
// Number of log_printf / log_printf_lf calls made so far.
int log_get_count();

#define LOG_OUTPUT(...)  log_printf(LOG_LVL_OUTPUT, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_ERROR(...)   log_printf_lf(LOG_LVL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_WARNING(...) log_printf_lf(LOG_LVL_WARNING, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_INFO(...)    log_printf_lf(LOG_LVL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
// Debug traces are neither formatted nor counted below threshold 3.
#define LOG_DEBUG(...)                                                                             \
    do {                                                                                           \
        if (debug_level > 2)                                                                       \
            log_printf_lf(LOG_LVL_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__);               \
    } while (0)

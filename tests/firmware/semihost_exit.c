/* Prints through semihosting (a string, a buffer on the console opened as
   ":tt", a line on the error stream, one character) and ends with status
   EXIT_STATUS (3 unless the build says otherwise). */
#include "semihost.h"

#ifndef EXIT_STATUS
#define EXIT_STATUS 3
#endif

static uint32_t open_console(uint32_t mode)
{
    const uint32_t block[3] = {(uint32_t) ":tt", mode, 3};
    return semihost_call(SEMIHOST_OPEN, block);
}

static void write_handle(uint32_t handle, const char *text, uint32_t length)
{
    const uint32_t block[3] = {handle, (uint32_t)text, length};
    semihost_call(SEMIHOST_WRITE, block);
}

int main(void)
{
    semihost_call(SEMIHOST_WRITE0, "semihosting: hello\n");
    static const char buffer[] = "semihosting: a buffer of 32 byte";
    const uint32_t out = open_console(4);
    write_handle(out, buffer, sizeof buffer - 1);
    semihost_call(SEMIHOST_WRITEC, "\n");
    const uint32_t err = open_console(8);
    static const char warning[] = "semihosting: to the error stream\n";
    write_handle(err, warning, sizeof warning - 1);
    semihost_exit(EXIT_STATUS);
}

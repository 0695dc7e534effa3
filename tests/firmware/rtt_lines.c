/* Writes numbered lines ("line 0" to "line 299") through RTT, more than the
   up buffer holds at once, then ends with status 0 through semihosting. */
#include "rtt_target.h"
#include "semihost.h"

#define LINES 300

static uint32_t format_line(char *out, uint32_t n)
{
    static const char prefix[] = "line ";
    uint32_t len = 0;
    for (const char *p = prefix; *p; p++)
        out[len++] = *p;
    char digits[10];
    uint32_t d = 0;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (d)
        out[len++] = digits[--d];
    out[len++] = '\n';
    return len;
}

int main(void)
{
    char line[24];
    rtt_init();
    for (uint32_t i = 0; i < LINES; i++)
        rtt_write(line, format_line(line, i));
    semihost_exit(0);
}

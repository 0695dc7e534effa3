/* Writes numbered lines ("line 0" to "line 299") through RTT, more than the
   up buffer holds at once, then ends with status 0 through semihosting.
   Built a second time with MOVED defined as another program: its lines say
   "moved" and its control block lies 256 bytes further on. */
#include "rtt_target.h"
#include "semihost.h"

#define LINES 300

#ifdef MOVED
/* Linked before the RTT code's variables, so the control block moves. */
volatile uint8_t rtt_spacer[256];
#define LINE_PREFIX "moved "
#else
#define LINE_PREFIX "line "
#endif

static uint32_t format_line(char *out, uint32_t n)
{
    static const char prefix[] = LINE_PREFIX;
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

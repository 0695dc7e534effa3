/* Reads lines from the RTT down buffer and writes each back through the up
   buffer as "echo: LINE", forever. */
#include "rtt_target.h"

int main(void)
{
    static const char prefix[] = "echo: ";
    char line[64];
    uint32_t length = 0;
    rtt_init();
    for (;;) {
        char c;
        if (rtt_read(&c, 1) == 0)
            continue;
        if (length < sizeof line)
            line[length++] = c;
        if (c == '\n' || length == sizeof line) {
            rtt_write(prefix, sizeof prefix - 1);
            rtt_write(line, length);
            length = 0;
        }
    }
}

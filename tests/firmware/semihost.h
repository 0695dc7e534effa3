/* Semihosting calls of the test programs: BKPT 0xAB with the operation in
   r0 and its argument in r1; the result comes back in r0. */
#ifndef SEMIHOST_H
#define SEMIHOST_H

#include <stdint.h>

enum {
    SEMIHOST_OPEN = 0x01,
    SEMIHOST_WRITEC = 0x03,
    SEMIHOST_WRITE0 = 0x04,
    SEMIHOST_WRITE = 0x05,
    SEMIHOST_CLOCK = 0x10,
    SEMIHOST_EXIT_EXTENDED = 0x20,
    SEMIHOST_APPLICATION_EXIT = 0x20026,
};

static inline uint32_t semihost_call(uint32_t op, const void *arg)
{
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

__attribute__((noreturn)) static inline void semihost_exit(uint32_t status)
{
    const uint32_t block[2] = {SEMIHOST_APPLICATION_EXIT, status};
    semihost_call(SEMIHOST_EXIT_EXTENDED, block);
    for (;;) {
    }
}

#endif

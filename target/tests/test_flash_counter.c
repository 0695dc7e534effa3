/* The nRF51 program the flash tests write into the emulated micro:bit's
   flash: it counts in `counter` by STEP and keeps PROGRAM_ID in
   `program_id`, so that a test can tell which program runs and that it
   runs. `filler` makes it span several pages (and more than one loader
   buffer); a test changes one of its bytes to change one page. No C
   library, no start-up code beyond the vector table. */
#include <stdint.h>

#ifndef STEP
#define STEP 1
#endif
#ifndef PROGRAM_ID
#define PROGRAM_ID 0xA
#endif

volatile uint32_t counter;
volatile uint32_t program_id;
const volatile uint8_t filler[6000] = {[0 ... 5999] = 0x5A};

extern uint32_t __stack_top;

void reset_handler(void)
{
    program_id = PROGRAM_ID + filler[0] - 0x5A;
    counter = 0;
    for (;;)
        counter += STEP;
}

__attribute__((section(".vectors"), used)) const void *const vectors[4] = {
    &__stack_top,
    (const void *)reset_handler,
    (const void *)reset_handler,
    (const void *)reset_handler,
};

/* A tiny Cortex-M program for the debugger tests: it counts in a loop by
   calling count_step, which adds `increment` to `counter`. No C library.

   Symbols the tests use: counter (written only by count_step), increment
   (initialised data, COUNTER_STEP: 1 unless built with another), count_step
   (the counting function), main. */
#include <stdint.h>

#ifndef COUNTER_STEP
#define COUNTER_STEP 1
#endif

volatile uint32_t counter;                  /* zeroed by the reset handler */
volatile uint32_t increment = COUNTER_STEP; /* copied from code memory */
volatile uint32_t idle_spins;

__attribute__((noinline)) void count_step(void)
{
    counter += increment;
}

__attribute__((noinline)) static void idle(void)
{
    for (uint32_t i = 0; i < 100; i++)
        idle_spins++;
}

int main(void)
{
    for (;;) {
        count_step();
        idle();
    }
}

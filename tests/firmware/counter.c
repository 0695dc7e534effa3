/* A tiny Cortex-M3 program for the debugger tests: it counts in a loop by
   calling count_step, which adds `increment` to `counter`. No C library.

   Symbols the tests use: counter (written only by count_step), increment
   (initialised data, 1), count_step (the counting function), main. */
#include <stdint.h>

volatile uint32_t counter;             /* zeroed by the reset handler */
volatile uint32_t increment = 1;       /* copied from code memory */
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

/* Vector table and reset handler of the test program. */
#include <stdint.h>

extern uint32_t stack_top;
extern uint32_t data_start, data_end, data_load, bss_start, bss_end;
int main(void);

void reset_handler(void);

__attribute__((noreturn)) static void stop_here(void)
{
    for (;;) {
    }
}

static void default_handler(void)
{
    stop_here();
}

/* Initial stack pointer, reset handler, then the system exceptions
   (NMI, HardFault, MemManage, BusFault, UsageFault, four reserved, SVCall,
   DebugMonitor, reserved, PendSV, SysTick). */
__attribute__((section(".vectors"), used)) static const uintptr_t vectors[16] = {
    (uintptr_t)&stack_top,
    (uintptr_t)reset_handler,
    (uintptr_t)default_handler,
    (uintptr_t)default_handler,
    (uintptr_t)default_handler,
    (uintptr_t)default_handler,
    (uintptr_t)default_handler,
    0,
    0,
    0,
    0,
    (uintptr_t)default_handler,
    (uintptr_t)default_handler,
    0,
    (uintptr_t)default_handler,
    (uintptr_t)default_handler,
};

void reset_handler(void)
{
    const uint32_t *src = &data_load;
    for (uint32_t *dst = &data_start; dst < &data_end;)
        *dst++ = *src++;
    for (uint32_t *dst = &bss_start; dst < &bss_end;)
        *dst++ = 0;
    main();
    stop_here();
}

@ The nRF51 flash loader, run by the Cortex-M0 from RAM: programs r2 words
@ from the buffer at r1 into flash from r0, waiting after each word until
@ the NVMC's READY register (its address in r3) shows the write done, then
@ stops on a BKPT for the debugger. The NVMC is write-enabled beforehand.
@ Its bytes are kLoaderCode in flash_nrf51.h; a test assembles this file
@ and compares them.
    .syntax unified
    .cpu cortex-m0
    .thumb
start:
    cpsid i             @ the program's interrupts must not run meanwhile
    cmp   r2, #0
    beq   done
next:
    ldr   r4, [r1]
    str   r4, [r0]
busy:
    ldr   r5, [r3]
    lsls  r5, r5, #31   @ READY is bit 0
    beq   busy
    adds  r0, #4
    adds  r1, #4
    subs  r2, #1
    bne   next
done:
    bkpt  #0
    b     done

/* A small RTT implementation for the test programs: one up buffer (program
   to host) and one down buffer (host to program) in a control block the
   host finds by its ID text or by the symbol zolvix_rtt.

   Layout (little-endian words): 16-byte ID, number of up buffers, number of
   down buffers, then per buffer its name pointer, buffer pointer, size,
   write offset, read offset and flags. */
#ifndef RTT_TARGET_H
#define RTT_TARGET_H

#include <stdint.h>

struct rtt_buffer {
    const char *name;
    volatile uint8_t *buffer;
    uint32_t size;
    volatile uint32_t write_offset;
    volatile uint32_t read_offset;
    uint32_t flags;
};

struct rtt_control_block {
    volatile char id[16];
    int32_t up_count;
    int32_t down_count;
    struct rtt_buffer up[1];
    struct rtt_buffer down[1];
};

extern struct rtt_control_block zolvix_rtt;

/* Builds the control block; the ID is written last, so that a host never
   finds half a block. */
void rtt_init(void);
/* Writes all of data into the up buffer, waiting for the host to make room
   when it is full. */
void rtt_write(const char *data, uint32_t length);
/* Takes at most max bytes from the down buffer; returns how many. */
uint32_t rtt_read(char *out, uint32_t max);

#endif

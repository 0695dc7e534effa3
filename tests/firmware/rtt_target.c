/* See rtt_target.h. */
#include "rtt_target.h"

/* Two ring buffers in memory carry bytes between the program and a debug host, the reader and the
   writer of each advancing their own offset. rtt_init() has to run first, since it sets the sizes
   used as divisors. */
#define UP_SIZE   128
#define DOWN_SIZE 32

struct rtt_control_block zolvix_rtt;
static uint8_t up_buffer[UP_SIZE];
static uint8_t down_buffer[DOWN_SIZE];
static const char id_text[16] = "ZOLVIX RTT";

void rtt_init(void)
{
    zolvix_rtt.up_count = 1;
    zolvix_rtt.down_count = 1;
    zolvix_rtt.up[0] = (struct rtt_buffer){"Terminal", up_buffer, UP_SIZE, 0, 0, 0};
    zolvix_rtt.down[0] = (struct rtt_buffer){"Terminal", down_buffer, DOWN_SIZE, 0, 0, 0};
    __asm__ volatile("dmb" ::: "memory");
    for (int i = 0; i < 16; i++)
        zolvix_rtt.id[i] = id_text[i];
    __asm__ volatile("dmb" ::: "memory");
}

void rtt_write(const char *data, uint32_t length)
{
    struct rtt_buffer *b = &zolvix_rtt.up[0];
    uint32_t w = b->write_offset;
    for (uint32_t i = 0; i < length; i++) {
        /* One slot stays free so that equal offsets mean empty: 128 bytes hold at most 127 unread. */
        const uint32_t next = (w + 1) % b->size;
        while (next == b->read_offset) {
        }
        b->buffer[w] = (uint8_t)data[i];
        /* The byte must be in memory before the offset that announces it. */
        __asm__ volatile("dmb" ::: "memory");
        b->write_offset = w = next;
    }
}

uint32_t rtt_read(char *out, uint32_t max)
{
    struct rtt_buffer *b = &zolvix_rtt.down[0];
    uint32_t n = 0;
    uint32_t r = b->read_offset;
    while (n < max && r != b->write_offset) {
        out[n++] = (char)b->buffer[r];
        r = (r + 1) % b->size;
    }
    b->read_offset = r;
    return n;
}

// Byte FIFO over a power-of-two buffer.  The in and out counters run
// freely (wrapping past 2^32); the buffer index is the counter masked by
// size - 1.  One producer and one consumer need no lock; anything else
// takes the lock attached to the FIFO around the calls.
#pragma once
#include <zuvex/slab.h>

struct spinlock;

struct kfifo {
	unsigned char* buffer;
	unsigned size;     // a power of two
	unsigned in;       // bytes ever put
	unsigned out;      // bytes ever taken
	spinlock* lock;
};

// A FIFO record over the caller's buffer, or ERR_PTR(-ENOMEM).
[[nodiscard]] kfifo* kfifo_init(unsigned char* buffer, unsigned size, gfp_t gfp, spinlock* lock);
// Buffer and record; size is rounded up to a power of two.
[[nodiscard]] kfifo* kfifo_alloc(unsigned size, gfp_t gfp, spinlock* lock);
void kfifo_free(kfifo* fifo);
// Return the number of bytes stored / taken.
unsigned __kfifo_put(kfifo* fifo, const unsigned char* buffer, unsigned len);
unsigned __kfifo_get(kfifo* fifo, unsigned char* buffer, unsigned len);

inline unsigned __kfifo_len(const kfifo* f) { return f->in - f->out; }
inline void __kfifo_reset(kfifo* f) { f->in = f->out = 0; }

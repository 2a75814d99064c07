// Byte FIFO.  Each side writes only its own counter, after its copy, so a
// single producer and a single consumer never see a half-done operation.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kfifo.h>
#include <zuvex/log2.h>
#include <zuvex/string.h>

kfifo* kfifo_init(unsigned char* buffer, unsigned size, gfp_t gfp, spinlock* lock)
{
	BUG_ON(!is_power_of_2(size));
	auto* f = kmalloc_obj<kfifo>(gfp);
	if (!f)
		return ERR_PTR<kfifo>(-ENOMEM);
	f->buffer = buffer;
	f->size = size;
	f->in = f->out = 0;
	f->lock = lock;
	return f;
}

kfifo* kfifo_alloc(unsigned size, gfp_t gfp, spinlock* lock)
{
	if (!is_power_of_2(size)) {
		BUG_ON(size > 0x80000000u);
		size = static_cast<unsigned>(roundup_pow_of_two(size));
	}
	auto* buffer = kmalloc_array<unsigned char>(size, gfp);
	if (!buffer)
		return ERR_PTR<kfifo>(-ENOMEM);
	kfifo* f = kfifo_init(buffer, size, gfp, lock);
	if (IS_ERR(f))
		kfree(buffer);
	return f;
}

void kfifo_free(kfifo* f)
{
	kfree(f->buffer);
	kfree(f);
}

unsigned __kfifo_put(kfifo* f, const unsigned char* src, unsigned len)
{
	len = min_t(len, f->size - f->in + f->out);
	// The data must be in place before the consumer can see the new in.
	unsigned off = f->in & (f->size - 1);
	unsigned first = min_t(len, f->size - off);
	memcpy(f->buffer + off, src, first);
	memcpy(f->buffer, src + first, len - first);
	barrier();
	f->in += len;
	return len;
}

unsigned __kfifo_get(kfifo* f, unsigned char* dst, unsigned len)
{
	len = min_t(len, f->in - f->out);
	// The data must be read before the producer can reuse the space.
	unsigned off = f->out & (f->size - 1);
	unsigned first = min_t(len, f->size - off);
	memcpy(dst, f->buffer + off, first);
	memcpy(dst + first, f->buffer, len - first);
	barrier();
	f->out += len;
	return len;
}

// A small first-fit heap over a static arena that serves kmalloc until the
// page allocator and slab caches exist.  Blocks carry their size in a
// header; freed blocks go back on an address-ordered list and merge with
// their neighbours.
#include <asm/irqflags.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>

namespace {

// Serves kmalloc and kfree from one fixed arena, with interrupts off while the list is searched or
// changed. The first kmalloc turns the arena into a single free block; later calls split blocks
// from the list, and kfree puts them back in address order. The duplicating and zeroing helpers
// all go through kmalloc and pass on its null when the arena has no fit.
constexpr size_t ARENA_SIZE = 512 * 1024;
constexpr size_t ALIGN = 16;

struct block {
	size_t size;    // whole block including this header
	block* next;    // free list only
	u32 magic;
	u32 pad;
};
static_assert(sizeof(block) == ALIGN);
constexpr u32 MAGIC_USED = 0x5a5a1234, MAGIC_FREE = 0xf4eef4ee;

alignas(ALIGN) char arena[ARENA_SIZE];
block* free_list;
// Kept apart from free_list, which is also null when the whole arena is in use.
bool heap_ready;

void heap_init()
{
	free_list = reinterpret_cast<block*>(arena);
	free_list->size = ARENA_SIZE;
	free_list->next = nullptr;
	free_list->magic = MAGIC_FREE;
	heap_ready = true;
}

} // namespace

void* kmalloc(size_t size, gfp_t)
{
	// Also keeps the header addition below from overflowing.
	if (size > ARENA_SIZE)
		return nullptr;
	irq_save_guard guard;
	if (!heap_ready)
		heap_init();
	// 20 bytes plus the 16-byte header round up to 48, so the payload stays 16-byte aligned.
	size_t need = align_up(size + sizeof(block), ALIGN);
	for (block** pp = &free_list; *pp; pp = &(*pp)->next) {
		block* b = *pp;
		if (b->size < need)
			continue;
		// A smaller remainder stays with the block, and b->size still counts it, so kfree gets it
		// back.
		if (b->size - need >= 2 * sizeof(block)) {
			block* rest = reinterpret_cast<block*>(reinterpret_cast<char*>(b) + need);
			rest->size = b->size - need;
			rest->next = b->next;
			rest->magic = MAGIC_FREE;
			b->size = need;
			*pp = rest;
		} else {
			*pp = b->next;
		}
		b->magic = MAGIC_USED;
		return b + 1;
	}
	return nullptr;
}

void kfree(const void* p)
{
	if (!p)
		return;
	irq_save_guard guard;
	block* b = const_cast<block*>(static_cast<const block*>(p)) - 1;
	if (b->magic != MAGIC_USED)
		panic("kfree: bad pointer %p", p);
	b->magic = MAGIC_FREE;
	block** pp = &free_list;
	while (*pp && *pp < b)
		pp = &(*pp)->next;
	b->next = *pp;
	*pp = b;
	if (b->next && reinterpret_cast<char*>(b) + b->size == reinterpret_cast<char*>(b->next)) {
		b->size += b->next->size;
		b->next = b->next->next;
	}
	// pp then points at the next field of the preceding block, which gives that block without a
	// second walk.
	if (pp != &free_list) {
		block* prev = container_of(pp, &block::next);
		if (reinterpret_cast<char*>(prev) + prev->size == reinterpret_cast<char*>(b)) {
			prev->size += b->size;
			prev->next = b->next;
		}
	}
}

void* kzalloc(size_t size, gfp_t flags)
{
	void* p = kmalloc(size, flags);
	if (p)
		memset(p, 0, size);
	return p;
}

void* kmemdup(const void* src, size_t len, gfp_t flags)
{
	void* p = kmalloc(len, flags);
	if (p)
		memcpy(p, src, len);
	return p;
}

char* kstrndup(const char* s, size_t max, gfp_t flags)
{
	if (!s)
		return nullptr;
	// Reads at most max bytes, so s need not be terminated within them.
	size_t len = strnlen(s, max);
	char* p = static_cast<char*>(kmalloc(len + 1, flags));
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}

char* kstrdup(const char* s, gfp_t flags)
{
	return s ? kstrndup(s, strlen(s), flags) : nullptr;
}

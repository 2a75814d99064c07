// Slab object caches: slabs of equal objects carved from page blocks, on
// full, partial and free lists, with a per-cpu array of recently freed
// objects in front, and the general-purpose sizes behind kmalloc.
#include <asm/irqflags.h>
#include <asm/prefetch.h>
#include <zuvex/bug.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/mutex.h>
#include <zuvex/reciprocal_div.h>
#include <zuvex/mutex.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>
#include <zuvex/vmscan.h>
#include <zuvex/init.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>


// Hands out equal-sized objects and takes them back, mostly by popping and pushing pointers on
// each cache's small array with interrupts off. An empty array is refilled from the shared array,
// then from partial and free slabs, and cache_grow makes a new slab when those give nothing; a
// full array spills a batch the other way. Interrupt disabling guards the arrays and slab lists,
// while cache_chain_mutex guards the chain of caches. slab_bootstrap must run first, because the
// allocator's own bookkeeping comes from kmalloc. A delayed work item periodically trims idle
// objects and slabs.
list_head cache_chain = { &cache_chain, &cache_chain };
// Serialises creation, destruction, shrinking and tuning against each
// other and against the reaper (which only tries to take it); readers that
// walk the chain across calls hold it too (the slabinfo file).
mutex cache_chain_mutex = { { 1 }, {}, { &cache_chain_mutex.wait_list, &cache_chain_mutex.wait_list } };
void slab_chain_lock() { mutex_lock(&cache_chain_mutex); }
void slab_chain_unlock() { mutex_unlock(&cache_chain_mutex); }

// Sizes must ascend, because kmalloc_cache_for takes the first entry that is large enough. The
// last entry stops that search for every size; its cache pointers stay null, so a request above
// 4194304 bytes ends as a null cache.
cache_sizes malloc_sizes[] = {
	{ 32, nullptr, nullptr }, { 64, nullptr, nullptr }, { 128, nullptr, nullptr },
	{ 256, nullptr, nullptr }, { 512, nullptr, nullptr }, { 1024, nullptr, nullptr },
	{ 2048, nullptr, nullptr }, { 4096, nullptr, nullptr }, { 8192, nullptr, nullptr },
	{ 16384, nullptr, nullptr }, { 32768, nullptr, nullptr }, { 65536, nullptr, nullptr },
	{ 131072, nullptr, nullptr }, { 262144, nullptr, nullptr }, { 524288, nullptr, nullptr },
	{ 1048576, nullptr, nullptr }, { 2097152, nullptr, nullptr }, { 4194304, nullptr, nullptr },
	{ 0xFFFFFFFF, nullptr, nullptr },
};

namespace {

// Ends a slab's chain of free indexes. cache_estimate caps the object count so that no real index
// can equal it.
constexpr u32 BUFCTL_END = 0xFFFFFFFF;
constexpr unsigned SLAB_RECORD_BASE = 28;
constexpr unsigned CREATE_MASK = SLAB_HW_ALIGN | SLAB_DMA_MEMORY | SLAB_RECLAIM_COUNTED |
	SLAB_PANIC_IF_FAILED | SLAB_RCU_RELEASE | SLAB_SPREAD_HINT;
// One entry is enough to get through boot; enable_cpucache installs arrays of working size later.
constexpr unsigned BOOT_ARRAY_LIMIT = 1;
constexpr unsigned REAPTIMEOUT_LIST3 = 4000;
constexpr unsigned REAPTIMEOUT_CPUC = 2000;   // the reaper's period

// Bookkeeping for one slab, kept either at the front of the slab's own pages or in an object from
// a general cache. Free objects are chained by index through bufctl rather than through the
// objects, so their contents are not touched by the chaining.
struct slab_record {
	list_head list;
	// Distance from the start of the pages to s_mem. It includes the record's own size when the
	// record is on-slab, so s_mem - colouroff gives the page address in both layouts.
	unsigned long colouroff;
	void* s_mem;
	// Objects that have left this slab. Those parked in the per-cpu or shared array count as in
	// use too.
	unsigned inuse;
	// Index of the first free object, or BUFCTL_END when the slab is full.
	u32 free;
	u16 nodeid;
	u16 pad;
	// bufctl[i] holds the index of the free object after i; it means something only while object i
	// is free.
	u32 bufctl[];
};
// The size arithmetic uses the constant, so a changed field must change SLAB_RECORD_BASE too, or
// bufctl would run into the first object.
static_assert(sizeof(slab_record) == SLAB_RECORD_BASE);

// The cache line size of the boot processor (the processor record does
// not carry it yet).
unsigned cache_line_size() { return 32; }

// Boot stages in rising order; code compares them with >=. Before BOOT_EARLY, arrays and lists
// records come from static storage, and from BOOT_EARLY on they come from kmalloc. BOOT_FULL means
// that every cache has its real arrays.
enum bootstrap_state { BOOT_NONE, BOOT_PARTIAL_AC, BOOT_PARTIAL_L3, BOOT_EARLY, BOOT_FULL };
bootstrap_state g_cpucache_up;
unsigned slab_break_gfp_order;

// Bootstrap records: the cache of caches and the two first general caches
// use static arrays and lists records until real ones can be allocated.
struct boot_array {
	alignas(4) unsigned char bytes[sizeof(slab_array) + sizeof(void*) * BOOT_ARRAY_LIMIT];
	slab_array* get() { return reinterpret_cast<slab_array*>(bytes); }
};
boot_array initarray_cache, initarray_generic;
slab_lists initkmem_list3[3];
kmem_cache cache_cache;

// Lists records of the caches created during bootstrap (before the
// 64-byte cache that holds them exists) come from here.
slab_lists boot_lists_pool[8];
unsigned boot_lists_used;
boot_array boot_arrays_pool[48];
unsigned boot_arrays_used;

void lists_init(slab_lists* l)
{
	list_init(&l->slabs_full);
	list_init(&l->slabs_partial);
	list_init(&l->slabs_free);
	l->shared = nullptr;
	l->alien = nullptr;
	l->colour_next = 0;
	l->free_objects = 0;
	l->free_touched = 0;
}

// A slab page is on no list, so its list_link is reused: next holds the cache and prev holds the
// slab record. cache_grow sets both and slab_release_pages clears them.
kmem_cache* page_get_cache(page* p) { return reinterpret_cast<kmem_cache*>(compound_head(p)->list_link.next); }
slab_record* page_get_slab(page* p) { return reinterpret_cast<slab_record*>(compound_head(p)->list_link.prev); }
void* index_to_obj(kmem_cache* c, slab_record* s, unsigned idx)
{
	return static_cast<char*>(s->s_mem) + c->buffer_size * idx;
}
// Multiplies by a precomputed reciprocal instead of dividing. With 128-byte objects, an address
// 384 bytes past s_mem gives index 3.
unsigned obj_to_index(kmem_cache* c, slab_record* s, void* obj)
{
	return reciprocal_divide(static_cast<u32>(static_cast<char*>(obj) - static_cast<char*>(s->s_mem)),
		c->reciprocal_buffer_size);
}

// Works out how many objects fit in 2^order pages and how many bytes remain. On-slab, each object
// costs its size plus a 4-byte bufctl entry. For 128-byte objects aligned to 32 in one 4096-byte
// page: (4096 - 28) / 132 = 30 objects, the record takes 148 bytes rounded up to 160, and 4096 -
// 3840 - 160 leaves 96.
void cache_estimate(unsigned order, size_t size, size_t align, bool off_slab, unsigned* num,
	size_t* left_over)
{
	size_t slab_bytes = PAGE_SIZE << order;
	size_t nr;
	if (off_slab) {
		nr = slab_bytes / size;
		*left_over = slab_bytes - nr * size;
	} else {
		nr = (slab_bytes - SLAB_RECORD_BASE) / (size + 4);
		// The division above ignores the padding that rounding the record up adds, so the total is
		// checked again with it.
		if (align_up<size_t>(SLAB_RECORD_BASE + 4 * nr, align) + nr * size > slab_bytes)
			nr--;
		*left_over = slab_bytes - nr * size - align_up<size_t>(SLAB_RECORD_BASE + 4 * nr, align);
	}
	if (nr > 0xFFFFFFFC)
		nr = 0xFFFFFFFC;
	*num = static_cast<unsigned>(nr);
}

// Picks the smallest order whose waste is acceptable, storing num and gfporder in the cache and
// returning the leftover bytes. If no order holds even one object, c->num stays 0 and the caller
// must treat that as failure.
size_t calculate_slab_order(kmem_cache* c, size_t size, size_t align, unsigned flags)
{
	size_t left_over = 0;
	for (unsigned order = 0; order < MAX_ORDER; order++) {
		unsigned num;
		size_t remainder;
		cache_estimate(order, size, align, flags & SLAB_MGMT_OFF_SLAB, &num, &remainder);
		if (!num)
			continue;
		if (flags & SLAB_MGMT_OFF_SLAB) {
			// An off-slab record takes 28 + 4 * num bytes. Once that would exceed the size of one
			// object, the search stops and keeps the previous order.
			if (num > (size - SLAB_RECORD_BASE) / 4 && c->num)
				break;
		}
		c->num = num;
		c->gfporder = order;
		left_over = remainder;
		// Reclaimable caches take the first order that works, whatever it wastes.
		if (flags & SLAB_RECLAIM_COUNTED)
			break;
		if (order >= slab_break_gfp_order)
			break;
		// Waste of at most one eighth is good enough: 96 bytes left of 4096 gives 768 <= 4096, so
		// order 0 is kept.
		if (left_over * 8 <= (PAGE_SIZE << order))
			break;
	}
	return left_over;
}

slab_array* alloc_arraycache(unsigned entries, unsigned batchcount)
{
	// A limit written to /proc/slabinfo can be any int: the size must not
	// wrap to a small array that claims that many entries.
	if (entries > (~static_cast<size_t>(0) - sizeof(slab_array)) / sizeof(void*))
		return nullptr;
	size_t bytes = sizeof(slab_array) + sizeof(void*) * entries;
	slab_array* a = static_cast<slab_array*>(__kmalloc(bytes, GFP_STD));
	if (a) {
		a->avail = 0;
		a->limit = entries;
		a->batchcount = batchcount;
		a->touched = 0;
	}
	return a;
}

void free_block(kmem_cache* c, void** objpp, unsigned nr);

void slab_destroy(kmem_cache* c, slab_record* s);

// Undoes the page side of cache_grow: accounting, page flags and back pointers. The flags and
// links must be cleared before free_pages, since the pages may be reused at once.
void slab_release_pages(kmem_cache* c, void* addr)
{
	unsigned long nr = 1ul << c->gfporder;
	page* p = virt_to_page(addr);
	zone_page_state_add(-static_cast<long>(nr), page_zone(p),
		(c->flags & SLAB_RECLAIM_COUNTED) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE);
	for (unsigned long i = 0; i < nr; i++) {
		BUG_ON(!page_test(p + i, PAGE_SLAB));
		page_clear(p + i, PAGE_SLAB);
		p[i].list_link.next = p[i].list_link.prev = nullptr;
	}
	// A reclaiming task counts the slab pages its shrinking gave back.
	if (reclaim_state* rs = current->reclaim_state)
		rs->reclaimed_slab += nr;
	free_pages(reinterpret_cast<unsigned long>(addr), c->gfporder);
}

// A slab of an RCU cache waits out a grace period before its pages go:
// lockless readers may still look at objects freed into it. The record
// itself carries the callback (it lives in those pages or off-slab).
struct slab_rcu {
	rcu_head head;
	kmem_cache* cachep;
	void* addr;
};
static_assert(sizeof(slab_rcu) <= sizeof(slab_record));

void slab_rcu_release(rcu_head* h)
{
	slab_rcu* r = reinterpret_cast<slab_rcu*>(h);
	kmem_cache* c = r->cachep;
	// Pages go first and the record second. An off-slab record is still intact here, but an
	// on-slab one has gone with its pages, so r must not be read after this call in that case; c
	// was copied out for that reason.
	slab_release_pages(c, r->addr);
	if (c->flags & SLAB_MGMT_OFF_SLAB)
		kmem_cache_free(c->slabp_cache, r);
}

// The slab must already be off every list and out of free_objects. An off-slab record is freed to
// another cache, so this can re-enter the free path for that cache.
void slab_destroy(kmem_cache* c, slab_record* s)
{
	// Worked out before the RCU branch, because slab_rcu is laid over the start of the same record
	// and overwrites its fields.
	void* addr = static_cast<char*>(s->s_mem) - s->colouroff;
	if (c->flags & SLAB_RCU_RELEASE) {
		slab_rcu* r = reinterpret_cast<slab_rcu*>(s);
		r->cachep = c;
		r->addr = addr;
		call_rcu(&r->head, slab_rcu_release);
		return;
	}
	slab_release_pages(c, addr);
	if (c->flags & SLAB_MGMT_OFF_SLAB)
		kmem_cache_free(c->slabp_cache, s);
}

// Returns objects from an array to their slabs. The caller must have interrupts off and must drop
// the pointers from the array itself, as this leaves objpp alone.
void free_block(kmem_cache* c, void** objpp, unsigned nr)
{
	slab_lists* l3 = c->nodelists;
	for (unsigned i = 0; i < nr; i++) {
		void* obj = objpp[i];
		page* p = virt_to_page(obj);
		BUG_ON(!page_test(compound_head(p), PAGE_SLAB));
		slab_record* s = page_get_slab(p);
		// The slab may be on the full or the partial list. It is unlinked whichever it is and put
		// on the list that fits its new count.
		list_del(&s->list);
		unsigned idx = obj_to_index(c, s, obj);
		// Pushes the object on the front of the slab's free chain, so the last one freed is the
		// first one handed out again.
		s->bufctl[idx] = s->free;
		s->free = idx;
		s->inuse--;
		l3->free_objects++;
		if (s->inuse == 0) {
			// An empty slab is kept only while the cache's free objects are within the limit. With
			// free_limit 150 and 30 objects per slab, a count of 151 destroys this slab and leaves
			// 121.
			if (l3->free_objects > l3->free_limit) {
				l3->free_objects -= c->num;
				slab_destroy(c, s);
			} else {
				list_add(&s->list, &l3->slabs_free);
			}
		} else {
			list_add_tail(&s->list, &l3->slabs_partial);
		}
	}
}

// Places and fills the slab's record. On-slab, the record sits at the colour offset and the
// objects follow slab_size bytes later; off-slab, the objects begin right at the colour offset.
// Returns null only when an off-slab record can't be allocated, and the caller still owns the
// pages then.
slab_record* alloc_slabmgmt(kmem_cache* c, void* objp, unsigned long colour_off, gfp_t flags)
{
	slab_record* s;
	if (c->flags & SLAB_MGMT_OFF_SLAB) {
		s = kmem_cache_alloc_obj<slab_record>(c->slabp_cache, flags & ~(GFP_PLACEMENT_STRICT | GFP_NODE_ONLY));
		if (!s)
			return nullptr;
	} else {
		s = reinterpret_cast<slab_record*>(static_cast<char*>(objp) + colour_off);
		colour_off += c->slab_size;
	}
	s->inuse = 0;
	s->colouroff = colour_off;
	s->s_mem = static_cast<char*>(objp) + colour_off;
	s->nodeid = 0;
	s->free = 0;
	return s;
}

// The debug configuration poisons free objects: filled with SLAB_POISON_FREE
// when they are freed (and when their slab is made), checked when they are
// handed out again, so a write through a stale pointer is reported with
// the cache and the offset.  Objects that keep a constructed state across
// free (a constructor) or that readers may still look at after the free
// (RCU caches) are left alone; only the first SLAB_POISON_SPAN bytes of a
// large object are poisoned.
constexpr u8 SLAB_POISON_FREE = 0x6b;
constexpr unsigned SLAB_POISON_SPAN = 16384;

bool slab_poisoned(const kmem_cache* c)
{
	return zuvex_debug && !c->ctor && !(c->flags & SLAB_RCU_RELEASE);
}

void slab_poison(kmem_cache* c, void* obj)
{
	if (slab_poisoned(c))
		memset(obj, SLAB_POISON_FREE, min_t(c->buffer_size, SLAB_POISON_SPAN));
}

// Reports only the first changed byte, so one overwritten object gives one warning.
void slab_poison_check(kmem_cache* c, void* obj)
{
	if (!slab_poisoned(c))
		return;
	const u8* b = static_cast<const u8*>(obj);
	unsigned n = min_t(c->buffer_size, SLAB_POISON_SPAN);
	for (unsigned i = 0; i < n; i++) {
		if (b[i] != SLAB_POISON_FREE) {
			WARN(true, "slab: object %p of cache %s modified after free (byte %u is 0x%02x, poison 0x%02x)\n",
				obj, c->name, i, b[i], SLAB_POISON_FREE);
			return;
		}
	}
}

// caller_irqs_on: whether interrupts were on where the allocation was
// called (they are off here), handed down from the caller's own saved
// flags: a record shared by all callers would be rewritten by an
// interrupt's allocation while a grow runs with interrupts on.
bool cache_grow(kmem_cache* c, gfp_t flags, bool caller_irqs_on)
{
	BUG_ON(flags & (0x2 | 0x4 | ~0x1fffffu));
	gfp_t local_flags = flags & 0x71ef0;
	slab_lists* l3 = c->nodelists;
	// Successive slabs start their objects at different offsets so that they fall on different
	// cache lines. With colour 3 and colour_off 32 the offsets run 0, 32, 64, 0. A colour of 0
	// resets colour_next each time, so the offset stays 0. The step is taken before interrupts may
	// come on.
	unsigned long offset = l3->colour_next;
	l3->colour_next++;
	if (l3->colour_next >= c->colour)
		l3->colour_next = 0;
	offset *= c->colour_off;
	// A caller that may wait runs the page allocation with interrupts
	// on, but only if they were on when it called (not during boot).
	bool irq_on = (local_flags & GFP_MAY_WAIT) && caller_irqs_on;
	if (irq_on)
		local_irq_enable();
	// A DMA cache must be asked with the DMA zone flag and any other cache without it, or its
	// slabs would mix memory of both kinds.
	BUG_ON(!!(c->flags & SLAB_DMA_MEMORY) != !!(flags & GFP_ZONE_DMA));
	gfp_t pflags = local_flags | c->gfpflags | ((c->flags & SLAB_RECLAIM_COUNTED) ? GFP_KIND_RECLAIMABLE : 0);
	page* pg = c->gfporder < MAX_ORDER ? alloc_pages(pflags, c->gfporder) : nullptr;
	slab_record* s = nullptr;
	void* objp = nullptr;
	if (pg) {
		unsigned long nr = 1ul << c->gfporder;
		zone_page_state_add(static_cast<long>(nr), page_zone(pg),
			(c->flags & SLAB_RECLAIM_COUNTED) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE);
		for (unsigned long i = 0; i < nr; i++)
			page_set(pg + i, PAGE_SLAB);
		objp = lowmem_page_address(pg);
		s = alloc_slabmgmt(c, objp, offset, local_flags);
		if (!s) {
			slab_release_pages(c, objp);
		} else {
			// Every page of the slab gets the pointers, so the lookup from an object works for
			// whichever page it lies on.
			for (unsigned long i = 0; i < nr; i++) {
				pg[i].list_link.next = reinterpret_cast<list_head*>(c);
				pg[i].list_link.prev = reinterpret_cast<list_head*>(s);
			}
			// Constructors run once per object here, not on each allocation. The loop also builds
			// the free chain: three objects give bufctl 1, 2, BUFCTL_END, with s->free starting at
			// 0.
			for (unsigned i = 0; i < c->num; i++) {
				void* obj = index_to_obj(c, s, i);
				if (c->ctor)
					c->ctor(obj);
				slab_poison(c, obj);
				s->bufctl[i] = i + 1;
			}
			s->bufctl[c->num - 1] = BUFCTL_END;
		}
	}
	// The new slab stays private until interrupts are off again; only then may it join the lists,
	// which interrupt handlers also use.
	if (irq_on)
		local_irq_disable();
	if (!s)
		return false;
	list_add_tail(&s->list, &l3->slabs_free);
	l3->free_objects += c->num;
	return true;
}

// Fills the empty per-cpu array and returns one object from it, or null if no slab could be made.
// Called with interrupts off and returns with them off, though cache_grow may turn them on in
// between.
[[gnu::noinline]] void* cache_alloc_refill(kmem_cache* c, gfp_t flags, bool caller_irqs_on)
{
retry:
	slab_array* ac = c->array;
	unsigned batchcount = ac->batchcount;
	// An array unused since the reaper last cleared its mark gets at most 16 objects, so an idle
	// cache does not hoard.
	if (!ac->touched && batchcount > 16)
		batchcount = 16;
	slab_lists* l3 = c->nodelists;
	BUG_ON(ac->avail > 0 || !l3);
	// The shared array is tried first, as copying pointers is cheaper than walking slabs. Its
	// objects had already left free_objects, which is why this branch jumps past the subtraction
	// below.
	if (l3->shared && l3->shared->avail) {
		slab_array* sh = l3->shared;
		unsigned nr = min_t(min_t(sh->avail, batchcount), ac->limit);
		sh->avail -= nr;
		memcpy(ac->entry, &sh->entry[sh->avail], nr * sizeof(void*));
		ac->avail = nr;
		sh->touched = 1;
		goto alloc_done;
	}
	while (batchcount > 0) {
		list_head* entry = l3->slabs_partial.next;
		if (entry == &l3->slabs_partial) {
			// Tells the reaper that the free slabs were needed, which spares them at its next due
			// pass.
			l3->free_touched = 1;
			entry = l3->slabs_free.next;
			if (entry == &l3->slabs_free)
				goto must_grow;
		}
		slab_record* s = list_entry(entry, &slab_record::list);
		BUG_ON(s->inuse >= c->num);
		// Nothing here checks ac->limit: the entries fit because batchcount is never larger than
		// limit. Whoever sets the two must keep that so.
		while (s->inuse < c->num && batchcount > 0) {
			batchcount--;
			void* obj = index_to_obj(c, s, s->free);
			s->inuse++;
			s->free = s->bufctl[s->free];
			ac->entry[ac->avail++] = obj;
		}
		list_del(&s->list);
		if (s->free == BUFCTL_END)
			list_add(&s->list, &l3->slabs_full);
		else
			list_add(&s->list, &l3->slabs_partial);
	}
must_grow:
	// The array was empty on entry, so avail is exactly the number taken from slabs, even if the
	// loop stopped early for lack of them.
	l3->free_objects -= ac->avail;
alloc_done:
	if (!ac->avail) {
		bool grown = cache_grow(c, flags, caller_irqs_on);
		// Interrupts may have been on during the grow, so the array may have been replaced or
		// filled meanwhile. It is read again, and objects found in it are used even if the grow
		// failed. If it is still empty, the new slab is drawn on by starting over.
		ac = c->array;
		if (!grown && !ac->avail)
			return nullptr;
		if (!ac->avail)
			goto retry;
	}
	ac->touched = 1;
	return ac->entry[--ac->avail];
}

// Makes room in a full array by moving out the batch at its front, the entries longest there, and
// keeping the recently freed ones that are more likely still in the CPU cache. With limit 120 and
// batchcount 60, 60 leave and 60 slide down.
void cache_flusharray(kmem_cache* c, slab_array* ac)
{
	unsigned batchcount = ac->batchcount;
	slab_lists* l3 = c->nodelists;
	if (l3->shared && l3->shared->avail < l3->shared->limit) {
		slab_array* sh = l3->shared;
		unsigned room = sh->limit - sh->avail;
		// Trimmed to the room left, which is at least 1 here, so the caller's next store always
		// has a slot.
		batchcount = min_t(batchcount, room);
		memcpy(&sh->entry[sh->avail], ac->entry, batchcount * sizeof(void*));
		sh->avail += batchcount;
	} else {
		free_block(c, ac->entry, batchcount);
	}
	ac->avail -= batchcount;
	memmove(ac->entry, &ac->entry[batchcount], ac->avail * sizeof(void*));
}

// The per-cpu array's two ends.  The common case, an object taken from a
// non-empty array or put on one with room, is in line in the allocation
// and free calls (each one out-of-line function for all its callers) and
// needs no frame of its own; anything else (an empty or a full array, a
// zeroed object, poisoning) goes to the general path, which is handed the
// caller's saved interrupt flags with interrupts still off and restores
// them itself.
[[gnu::noinline, gnu::regparm(3)]] void* cache_alloc_general(kmem_cache* c, gfp_t flags, unsigned long f)
{
	slab_array* ac = c->array;
	void* obj;
	if (ac->avail) {
		ac->touched = 1;
		obj = ac->entry[--ac->avail];
	} else {
		obj = cache_alloc_refill(c, flags, f & X86_EFLAGS_IF);
	}
	local_irq_restore(f);
	// The object belongs to the caller by now, so checking and zeroing run with interrupts
	// restored. The check must come before the memset, which would wipe out the poison.
	if (obj)
		slab_poison_check(c, obj);
	if (obj && (flags & GFP_ZERO_FILL))
		memset(obj, 0, c->buffer_size);
	return obj;
}

[[gnu::always_inline]] inline void* __cache_alloc(kmem_cache* c, gfp_t flags)
{
	unsigned long f = local_irq_save();
	slab_array* ac = c->array;
	unsigned n = ac->avail;
	if (unlikely(!n || (flags & GFP_ZERO_FILL) || slab_poisoned(c)))
		return cache_alloc_general(c, flags, f);
	ac->touched = 1;
	ac->avail = --n;
	void* obj = ac->entry[n];
	// The caller writes the object next.
	prefetchw(obj);
	local_irq_restore(f);
	return obj;
}

[[gnu::noinline, gnu::regparm(3)]] void cache_free_general(kmem_cache* c, void* obj, unsigned long f)
{
	// Poisoned before it enters the array, from where it could be handed out again.
	slab_poison(c, obj);
	slab_array* ac = c->array;
	if (ac->avail >= ac->limit)
		cache_flusharray(c, ac);
	ac->entry[ac->avail++] = obj;
	local_irq_restore(f);
}

[[gnu::always_inline]] inline void __cache_free(kmem_cache* c, void* obj, unsigned long f)
{
	slab_array* ac = c->array;
	unsigned n = ac->avail;
	if (unlikely(n >= ac->limit || slab_poisoned(c)))
		return cache_free_general(c, obj, f);
	ac->entry[n] = obj;
	ac->avail = n + 1;
	local_irq_restore(f);
}

slab_lists* new_lists_record()
{
	if (g_cpucache_up >= BOOT_EARLY)
		return static_cast<slab_lists*>(__kmalloc(sizeof(slab_lists), GFP_STD));
	BUG_ON(boot_lists_used >= array_size(boot_lists_pool));
	return &boot_lists_pool[boot_lists_used++];
}

// Gives a cache created before BOOT_FULL a one-entry array and a lists record, and moves the boot
// stage on. The first cache takes initkmem_list3[1] and the second initkmem_list3[2]; entry 0
// belongs to the cache of caches.
int setup_cpu_cache(kmem_cache* c)
{
	if (g_cpucache_up == BOOT_NONE) {
		c->array = initarray_generic.get();
		c->nodelists = &initkmem_list3[1];
		g_cpucache_up = BOOT_PARTIAL_AC;
	} else {
		if (g_cpucache_up >= BOOT_EARLY) {
			c->array = alloc_arraycache(BOOT_ARRAY_LIMIT, 1);
			if (!c->array)
				return -ENOMEM;
		} else {
			BUG_ON(boot_arrays_used >= array_size(boot_arrays_pool));
			c->array = boot_arrays_pool[boot_arrays_used++].get();
		}
		if (g_cpucache_up == BOOT_PARTIAL_AC) {
			c->nodelists = &initkmem_list3[2];
			g_cpucache_up = BOOT_PARTIAL_L3;
		} else {
			c->nodelists = new_lists_record();
			if (!c->nodelists)
				return -ENOMEM;
		}
		lists_init(c->nodelists);
	}
	if (c->nodelists == &initkmem_list3[1])
		lists_init(c->nodelists);
	// The cache's address spreads the first reap times over up to 4000 further jiffies, so the
	// caches do not all fall due in one pass.
	c->nodelists->next_reap = jiffies + REAPTIMEOUT_LIST3 + reinterpret_cast<unsigned long>(c) % REAPTIMEOUT_LIST3;
	c->nodelists->free_limit = 2 * 1 + c->num;
	c->array->avail = 0;
	c->array->limit = BOOT_ARRAY_LIMIT;
	c->array->batchcount = 1;
	c->array->touched = 0;
	c->batchcount = 1;
	c->limit = BOOT_ARRAY_LIMIT;
	return 0;
}

// Chooses the array size from the object size, so that large objects tie up less memory: 128-byte
// objects get limit 120 and batchcount 60, while those above 131072 bytes get 1 and 1. No shared
// array is set up.
int enable_cpucache(kmem_cache* c)
{
	unsigned limit;
	if (c->buffer_size > 131072)
		limit = 1;
	else if (c->buffer_size > PAGE_SIZE)
		limit = 8;
	else if (c->buffer_size > 1024)
		limit = 24;
	else if (c->buffer_size > 256)
		limit = 54;
	else
		limit = 120;
	int err = slab_tune_arrays(c, limit, (limit + 1) / 2, 0);
	if (err)
		printk(KERN_ERR "enable_cpucache failed for %s, error %d.\n", c->name, -err);
	return err;
}

void drain_array(kmem_cache* c, slab_lists* l3, slab_array* ac, bool force)
{
	if (!ac || !ac->avail)
		return;
	// An array used since the last pass only loses its mark this time; it is trimmed if it is
	// still unused at the next one.
	if (ac->touched && !force) {
		ac->touched = 0;
		return;
	}
	unsigned long f = local_irq_save();
	// An unforced pass frees about a fifth of the limit, or half of what is there when that is
	// less: limit 120 gives 24, but with only 10 objects (10 + 1) / 2 = 5 go. If the array emptied
	// before interrupts went off, this comes to 0.
	unsigned tofree = force ? ac->avail : (ac->limit + 4) / 5;
	if (tofree > ac->avail)
		tofree = (ac->avail + 1) / 2;
	free_block(c, ac->entry, tofree);
	ac->avail -= tofree;
	memmove(ac->entry, &ac->entry[tofree], ac->avail * sizeof(void*));
	local_irq_restore(f);
	(void)l3;
}

// Destroys up to tofree empty slabs and returns how many went. Interrupts are off only while one
// slab is unlinked and uncounted, not for the whole run.
int drain_freelist(kmem_cache* c, slab_lists* l3, int tofree)
{
	int nr = 0;
	while (nr < tofree) {
		unsigned long f = local_irq_save();
		list_head* p = l3->slabs_free.prev;
		if (p == &l3->slabs_free) {
			local_irq_restore(f);
			break;
		}
		slab_record* s = list_entry(p, &slab_record::list);
		list_del(&s->list);
		l3->free_objects -= c->num;
		local_irq_restore(f);
		slab_destroy(c, s);
		nr++;
	}
	return nr;
}

// Empties both arrays into the slabs, then destroys the free slabs. Returns nonzero if any slab
// still has an object in use.
int __cache_shrink(kmem_cache* c)
{
	unsigned long f = local_irq_save();
	slab_array* ac = c->array;
	free_block(c, ac->entry, ac->avail);
	ac->avail = 0;
	local_irq_restore(f);
	slab_lists* l3 = c->nodelists;
	drain_array(c, l3, l3->shared, true);
	// The object count serves as an upper bound on the number of free slabs, since each holds at
	// least one object; the loop stops when the list is empty.
	drain_freelist(c, l3, static_cast<int>(l3->free_objects));
	return !list_empty(&l3->slabs_full) || !list_empty(&l3->slabs_partial);
}

} // namespace

bool slab_fully_up() { return g_cpucache_up == BOOT_FULL; }

// Swaps in new arrays and returns the old ones' objects to their slabs. Also serves a new cache
// whose array and nodelists are still null, creating the lists record then. The caller keeps
// batchcount between 1 and limit.
int slab_tune_arrays(kmem_cache* c, unsigned limit, unsigned batchcount, unsigned shared)
{
	slab_array* n = alloc_arraycache(limit, batchcount);
	if (!n)
		return -ENOMEM;
	// Both arrays before anything changes, so a refusal leaves the cache as it was.
	slab_array* new_shared = nullptr;
	if (shared > 0) {
		// Multiplied in 64 bits, so a huge product is refused rather than wrapped. Shared 8 with
		// batchcount 60 gives 480 entries.
		u64 entries = static_cast<u64>(shared) * batchcount;
		new_shared = entries > ~0u ? nullptr : alloc_arraycache(static_cast<unsigned>(entries), 0xBAADF00D);
		if (!new_shared) {
			kfree(n);
			return -ENOMEM;
		}
	}
	// The swap and the return of the old objects happen with interrupts off, so no handler can use
	// the old array while it is emptied. Only afterwards is it freed.
	unsigned long f = local_irq_save();
	slab_array* old = c->array;
	c->array = n;
	c->batchcount = batchcount;
	c->limit = limit;
	c->shared = shared;
	if (old) {
		if (c->nodelists)
			free_block(c, old->entry, old->avail);
		old->avail = 0;
	}
	local_irq_restore(f);
	// Static bootstrap arrays stay where they are; allocated ones go.
	auto is_static = [](slab_array* a) {
		return a == initarray_cache.get() || a == initarray_generic.get() ||
		       (reinterpret_cast<char*>(a) >= reinterpret_cast<char*>(boot_arrays_pool) &&
			reinterpret_cast<char*>(a) < reinterpret_cast<char*>(boot_arrays_pool + array_size(boot_arrays_pool)));
	};
	if (old && !is_static(old))
		kfree(old);
	slab_lists* l3 = c->nodelists;
	if (l3) {
		f = local_irq_save();
		slab_array* s = l3->shared;
		if (s)
			free_block(c, s->entry, s->avail);
		l3->shared = new_shared;
		// Room for two batches plus one slab before free_block starts destroying empty slabs:
		// batchcount 60 and 30 objects per slab give 150.
		l3->free_limit = 2 * batchcount + c->num;
		local_irq_restore(f);
		kfree(s);
		return 0;
	}
	l3 = static_cast<slab_lists*>(__kmalloc(sizeof(slab_lists), GFP_STD));
	if (!l3) {
		kfree(new_shared);
		return -ENOMEM;
	}
	lists_init(l3);
	l3->next_reap = jiffies + REAPTIMEOUT_LIST3 + reinterpret_cast<unsigned long>(c) % REAPTIMEOUT_LIST3;
	l3->shared = new_shared;
	l3->free_limit = 2 * batchcount + c->num;
	c->nodelists = l3;
	return 0;
}

// Returns the new cache, or null for a duplicate name or lack of memory, unless
// SLAB_PANIC_IF_FAILED turns that into a panic. Bad arguments stop the kernel with BUG. May sleep,
// so it can't be called from an interrupt.
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned flags,
	void (*ctor)(void*))
{
	if (!name || in_interrupt() || size < 4 || size > KMALLOC_MAX_SIZE) {
		printk(KERN_ERR "%s: Early error in slab %s\n", "kmem_cache_create", name ? name : "");
		BUG();
	}
	kmem_cache* c = nullptr;
	mutex_lock(&cache_chain_mutex);
	list_for_each(l, &cache_chain) {
		kmem_cache* p = list_entry(l, &kmem_cache::next);
		if (!p->name) {
			printk(KERN_ERR "SLAB: cache with size %d has lost its name\n", p->buffer_size);
			continue;
		}
		// The first byte first: every cache is compared, and most
		// differ there.
		if (p->name[0] == name[0] && !strcmp(p->name, name)) {
			printk(KERN_ERR "kmem_cache_create: duplicate cache %s\n", name);
			dump_stack();
			goto oops;
		}
	}
	BUG_ON(flags & ~CREATE_MASK);
	size = align_up<size_t>(size, 4);
	{
		size_t ralign = 4;
		if (flags & SLAB_HW_ALIGN) {
			ralign = cache_line_size();
			// Small objects need not take a whole line each: for size 12, 32 halves to 16 and
			// stops there because 12 > 8, so two objects share one line.
			while (size <= ralign / 2)
				ralign /= 2;
		}
		if (ralign < align)
			ralign = align;
		align = ralign;
	}
	c = kmem_cache_alloc_obj<kmem_cache>(&cache_cache, GFP_STD | GFP_ZERO_FILL);
	if (!c)
		goto oops;
	// Objects of 512 bytes and more start with the record off-slab, so it does not spoil the
	// packing. Before BOOT_EARLY the general caches that would hold the record are not ready.
	if (size >= (PAGE_SIZE >> 3) && g_cpucache_up >= BOOT_EARLY)
		flags |= SLAB_MGMT_OFF_SLAB;
	size = align_up<size_t>(size, align);
	{
		size_t left_over = calculate_slab_order(c, size, align, flags);
		if (!c->num) {
			printk(KERN_ERR "kmem_cache_create: couldn't create cache %s.\n", name);
			kmem_cache_free(&cache_cache, c);
			c = nullptr;
			goto oops;
		}
		unsigned slab_size = align_up(c->num * 4 + SLAB_RECORD_BASE, static_cast<unsigned>(align));
		// If the record fits in space that would be wasted anyway, it moves back into the slab.
		// Size 800 aligned to 32 gives 5 objects and 96 bytes over; the record needs 48, rounded
		// up to 64, so it goes in and 32 remain.
		if ((flags & SLAB_MGMT_OFF_SLAB) && left_over >= slab_size) {
			flags &= ~SLAB_MGMT_OFF_SLAB;
			left_over -= slab_size;
		}
		if (flags & SLAB_MGMT_OFF_SLAB)
			slab_size = c->num * 4 + SLAB_RECORD_BASE;
		c->colour_off = max_t(cache_line_size(), static_cast<unsigned>(align));
		// The number of starting offsets the leftover allows: 96 bytes in steps of 32 give 3.
		c->colour = static_cast<unsigned>(left_over / c->colour_off);
		c->slab_size = slab_size;
	}
	c->flags = flags;
	c->gfpflags = (flags & SLAB_DMA_MEMORY) ? GFP_ZONE_DMA : 0;
	c->buffer_size = static_cast<unsigned>(size);
	c->reciprocal_buffer_size = reciprocal_factor(static_cast<u32>(size));
	if (flags & SLAB_MGMT_OFF_SLAB) {
		// The record comes from the general cache of its size: 8 objects of 512 bytes need 28 + 32
		// = 60 bytes, hence size-64.
		c->slabp_cache = kmalloc_cache_for(c->slab_size, 0);
		BUG_ON(zero_or_null_ptr(c->slabp_cache));
	}
	c->ctor = ctor;
	// The pointer is kept, not the text, so the string must live as long as the cache.
	c->name = name;
	if (g_cpucache_up == BOOT_FULL) {
		c->array = nullptr;
		c->nodelists = nullptr;
		if (enable_cpucache(c)) {
			kmem_cache_free(&cache_cache, c);
			c = nullptr;
			goto oops;
		}
	} else if (setup_cpu_cache(c)) {
		kmem_cache_free(&cache_cache, c);
		c = nullptr;
		goto oops;
	}
	// Added last, still under the mutex: the reaper uses array and nodelists of every cache on the
	// chain without testing for null.
	list_add(&c->next, &cache_chain);
oops:
	mutex_unlock(&cache_chain_mutex);
	if (!c && (flags & SLAB_PANIC_IF_FAILED))
		panic("kmem_cache_create(): failed to create slab `%s'\n", name);
	return c;
}

void* kmem_cache_alloc(kmem_cache* c, gfp_t flags)
{
	if (flags & GFP_MAY_WAIT)
		might_sleep();
	if (alloc_fault_is_armed() && slab_alloc_fault(c, flags)) [[unlikely]]
		return nullptr;
	return __cache_alloc(c, flags);
}

void kmem_cache_free(kmem_cache* c, void* obj)
{
	__cache_free(c, obj, local_irq_save());
}

// Finds the cache from the object's page, so no size is needed. Null and the zero-size pointer are
// ignored; any other pointer must lie on a slab page or BUG_ON fires.
void kfree(const void* p)
{
	if (zero_or_null_ptr(p))
		return;
	unsigned long f = local_irq_save();
	page* pg = compound_head(virt_to_page(p));
	BUG_ON(!page_test(pg, PAGE_SLAB));
	__cache_free(page_get_cache(pg), const_cast<void*>(p), f);
}

// Gives the usable size, not the requested one: an object from __kmalloc(100) reports 128.
size_t ksize(const void* p)
{
	BUG_ON(!p);
	if (p == ZERO_SIZE_PTR)
		return 0;
	return page_get_cache(virt_to_page(p))->buffer_size;
}

unsigned kmem_cache_size(kmem_cache* c) { return c->buffer_size; }
const char* kmem_cache_name(kmem_cache* c) { return c->name; }

int kmem_cache_shrink(kmem_cache* c)
{
	BUG_ON(!c || in_interrupt());
	mutex_lock(&cache_chain_mutex);
	int ret = __cache_shrink(c);
	mutex_unlock(&cache_chain_mutex);
	return ret;
}

void kmem_cache_shrink_all()
{
	BUG_ON(in_interrupt());
	mutex_guard chain(&cache_chain_mutex);
	for (kmem_cache* c : list_items(&cache_chain, &kmem_cache::next))
		(void)__cache_shrink(c);
}

// The caller must have freed every object and stopped using the cache. If objects remain, the
// cache goes back on the chain and stays usable.
void kmem_cache_destroy(kmem_cache* c)
{
	BUG_ON(!c || in_interrupt());
	mutex_guard chain(&cache_chain_mutex);
	list_del(&c->next);
	if (__cache_shrink(c)) {
		printk(KERN_ERR "slab error in %s(): cache `%s': %s\n", "kmem_cache_destroy", c->name,
			"Can't free all objects");
		dump_stack();
		list_add(&c->next, &cache_chain);
		return;
	}
	// Released early, so the wait for RCU callbacks does not hold up other users of the chain.
	chain.unlock();
	// Every pending slab release still uses the descriptor: wait for the
	// callbacks themselves, not just a grace period.
	if (c->flags & SLAB_RCU_RELEASE)
		rcu_barrier();
	kfree(c->array);
	if (c->nodelists) {
		kfree(c->nodelists->shared);
		kfree(c->nodelists);
	}
	kmem_cache_free(&cache_cache, c);
}

// Tells whether ptr lies in a slab of this cache, testing the range first because virt_to_page is
// only meaningful for lowmem addresses. It does not require ptr to be the start of an object.
int slab_pointer_is_valid(kmem_cache* c, const void* ptr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);
	if (addr < PAGE_OFFSET || addr > reinterpret_cast<unsigned long>(high_memory) - c->buffer_size)
		return 0;
	if (addr & 3)
		return 0;
	page* p = virt_to_page(ptr);
	if (!page_test(compound_head(p), PAGE_SLAB))
		return 0;
	return page_get_cache(p) == c;
}

// Size 100 skips 32 and 64 and yields the 128-byte cache. Size 0 yields ZERO_SIZE_PTR, which is no
// usable cache, so callers must test for it or rule out 0 first.
kmem_cache* kmalloc_cache_for(size_t size, gfp_t flags)
{
	if (!size)
		return static_cast<kmem_cache*>(ZERO_SIZE_PTR);
	cache_sizes* cs = malloc_sizes;
	while (size > cs->cs_size)
		cs++;
	return (flags & GFP_ZONE_DMA) ? cs->cs_dmacachep : cs->cs_cachep;
}

void* __kmalloc(size_t size, gfp_t flags)
{
	if (flags & GFP_MAY_WAIT)
		might_sleep();
	if (!size)
		return ZERO_SIZE_PTR;
	kmem_cache* c = kmalloc_cache_for(size, flags);
	if (!c)
		return nullptr;
	if (alloc_fault_is_armed() && slab_alloc_fault(c, flags)) [[unlikely]]
		return nullptr;
	return __cache_alloc(c, flags);
}

// Builds the allocator out of static pieces, in a fixed order: the cache of caches by hand, then
// the two smallest general caches, then the rest, then real arrays for all. Moving a step up would
// make a kmalloc hit a cache that does not exist yet.
void slab_bootstrap()
{
	static const char* const names[] = {
		"size-32", "size-64", "size-128", "size-256", "size-512", "size-1024", "size-2048", "size-4096",
		"size-8192", "size-16384", "size-32768", "size-65536", "size-131072", "size-262144",
		"size-524288", "size-1048576", "size-2097152", "size-4194304",
	};
	static const char* const dma_names[] = {
		"size-32(DMA)", "size-64(DMA)", "size-128(DMA)", "size-256(DMA)", "size-512(DMA)",
		"size-1024(DMA)", "size-2048(DMA)", "size-4096(DMA)", "size-8192(DMA)", "size-16384(DMA)",
		"size-32768(DMA)", "size-65536(DMA)", "size-131072(DMA)", "size-262144(DMA)",
		"size-524288(DMA)", "size-1048576(DMA)", "size-2097152(DMA)", "size-4194304(DMA)",
	};
	for (auto& l : initkmem_list3)
		lists_init(&l);
	// More than 8192 pages, which is 32 MB at 4096 bytes each, lets calculate_slab_order go up to
	// order 1 in search of less waste before it settles.
	if (num_physpages > 8192)
		slab_break_gfp_order = 1;
	// The cache of caches.
	cache_cache.array = initarray_cache.get();
	*initarray_cache.get() = { 0, BOOT_ARRAY_LIMIT, 1, 0 };
	cache_cache.batchcount = 1;
	cache_cache.limit = BOOT_ARRAY_LIMIT;
	cache_cache.shared = 1;
	cache_cache.nodelists = &initkmem_list3[0];
	cache_cache.nodelists->next_reap = jiffies + REAPTIMEOUT_LIST3 +
		reinterpret_cast<unsigned long>(&cache_cache) % REAPTIMEOUT_LIST3;
	cache_cache.colour_off = cache_line_size();
	cache_cache.buffer_size = align_up(static_cast<unsigned>(sizeof(kmem_cache)), cache_line_size());
	cache_cache.reciprocal_buffer_size = reciprocal_factor(cache_cache.buffer_size);
	size_t left_over = 0;
	for (unsigned order = 0; order < MAX_ORDER; order++) {
		cache_estimate(order, cache_cache.buffer_size, cache_line_size(), false, &cache_cache.num, &left_over);
		if (cache_cache.num) {
			cache_cache.gfporder = order;
			break;
		}
	}
	BUG_ON(!cache_cache.num);
	cache_cache.colour = static_cast<unsigned>(left_over / cache_cache.colour_off);
	cache_cache.slab_size = align_up(cache_cache.num * 4 + SLAB_RECORD_BASE, cache_line_size());
	cache_cache.name = "kmem_cache";
	cache_cache.nodelists->free_limit = 2 + cache_cache.num;
	list_add(&cache_cache.next, &cache_chain);

	unsigned n = array_size(names);
	// These two come first because the arrays and lists records of all later caches are allocated
	// from them.
	malloc_sizes[0].cs_cachep = kmem_cache_create(names[0], malloc_sizes[0].cs_size, 8,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	malloc_sizes[1].cs_cachep = kmem_cache_create(names[1], malloc_sizes[1].cs_size, 8,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	// From here setup_cpu_cache uses kmalloc, and larger objects may have off-slab records.
	g_cpucache_up = BOOT_EARLY;
	for (unsigned i = 2; i < n; i++)
		malloc_sizes[i].cs_cachep = kmem_cache_create(names[i], malloc_sizes[i].cs_size, 8,
			SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	for (unsigned i = 0; i < n; i++)
		malloc_sizes[i].cs_dmacachep = kmem_cache_create(dma_names[i], malloc_sizes[i].cs_size, 8,
			SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED | SLAB_DMA_MEMORY, nullptr);
	// Every cache gets its real per-cpu array.
	list_for_each(l, &cache_chain) {
		kmem_cache* c = list_entry(l, &kmem_cache::next);
		if (enable_cpucache(c))
			BUG();
	}
	g_cpucache_up = BOOT_FULL;
}

namespace {

// One pass of the periodic reaper: idle objects in the arrays go back to
// their slabs, and caches whose reap time has come give idle slabs back.
// The caller holds the cache-chain mutex.
void slab_reap_caches()
{
	list_for_each(l, &cache_chain) {
		kmem_cache* c = list_entry(l, &kmem_cache::next);
		slab_lists* l3 = c->nodelists;
		drain_array(c, l3, c->array, false);
		// The signed difference stays right when jiffies wraps: jiffies 5 against next_reap
		// 0xFFFFFFF0 gives 21, so the cache is due.
		if (static_cast<long>(jiffies - l3->next_reap) < 0)
			goto next;
		l3->next_reap = jiffies + REAPTIMEOUT_LIST3;
		drain_array(c, l3, l3->shared, false);
		// Free slabs needed since the last due pass are spared once. Otherwise about a fifth of
		// free_limit goes, rounded up to whole slabs: limit 150 with 30 objects per slab gives
		// (150 + 149) / 150 = 1.
		if (l3->free_touched)
			l3->free_touched = 0;
		else
			(void)drain_freelist(c, l3, (l3->free_limit + 5 * c->num - 1) / (5 * c->num));
next:
		// The chain cannot change while the mutex is held.
		cond_resched();
	}
}

} // namespace

// Runs a pass at once, waiting for the mutex where the periodic work would skip its turn.
void slab_reap_run()
{
	mutex_lock(&cache_chain_mutex);
	slab_reap_caches();
	mutex_unlock(&cache_chain_mutex);
}

delayed_work slab_reap_work;
unsigned long slab_reap_passes;

namespace {

void slab_reap_work_fn(work* w)
{
	// A creator or destroyer holds the chain: try again next period
	// rather than make the shared queue wait.
	if (mutex_trylock(&cache_chain_mutex)) {
		slab_reap_caches();
		mutex_unlock(&cache_chain_mutex);
		slab_reap_passes++;
	}
	// The work queues itself again whether or not this pass ran, so one busy period does not end
	// the reaping.
	auto* d = container_of(w, &delayed_work::w);
	(void)schedule_delayed_work(d, round_jiffies_relative(REAPTIMEOUT_CPUC));
}

} // namespace

int __init slab_reap_start_init()
{
	// Acts only when the workqueue is up and the work has not been set up before, so a repeated
	// call does not initialise a work item that is already queued.
	if (events_workqueue_up() && !slab_reap_work.w.func) {
		INIT_DELAYED_WORK(&slab_reap_work, slab_reap_work_fn);
		(void)schedule_delayed_work(&slab_reap_work, round_jiffies_relative(HZ));
	}
	return 0;
}
device_initcall(slab_reap_start_init);

// The /proc/slabinfo text: the header and one line per cache, with the
// accounting checks (the file itself comes with the proc filesystem).
int slabinfo_header(char* buf, size_t size)
{
	return scnprintf(buf, size, "slabinfo - version: 2.1\n"
		"# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
		" : tunables <limit> <batchcount> <sharedfactor>"
		" : slabdata <active_slabs> <num_slabs> <sharedavail>\n");
}

// Counts by walking the three lists and compares the result with free_objects. Two full slabs of
// 30, one with 10 in use and one free make 70 active of 120, so free_objects must be 50. Objects
// parked in the arrays show as active. Only the first mismatch is reported, and the line is
// printed regardless.
int slabinfo_show_cache(kmem_cache* c, char* buf, size_t size)
{
	unsigned long active_objs = 0, active_slabs = 0, num_slabs = 0, free_objects, shared_avail = 0;
	const char* error = nullptr;
	// Interrupts stay off over the whole walk, so the lists and free_objects are seen at one
	// moment; the comparison and the printing wait until they are back on.
	unsigned long f = local_irq_save();
	slab_lists* l3 = c->nodelists;
	list_for_each(l, &l3->slabs_full) {
		slab_record* s = list_entry(l, &slab_record::list);
		if (s->inuse != c->num && !error)
			error = "slabs_full accounting error";
		active_objs += c->num;
		active_slabs++;
	}
	list_for_each(l, &l3->slabs_partial) {
		slab_record* s = list_entry(l, &slab_record::list);
		if (s->inuse == c->num && !error)
			error = "slabs_partial inuse accounting error";
		if (!s->inuse && !error)
			error = "slabs_partial/inuse accounting error";
		active_objs += s->inuse;
		active_slabs++;
	}
	list_for_each(l, &l3->slabs_free) {
		slab_record* s = list_entry(l, &slab_record::list);
		if (s->inuse && !error)
			error = "slabs_free/inuse accounting error";
		num_slabs++;
	}
	num_slabs += active_slabs;
	unsigned long num_objs = num_slabs * c->num;
	free_objects = l3->free_objects;
	if (l3->shared)
		shared_avail = l3->shared->avail;
	local_irq_restore(f);
	if (num_objs - active_objs != free_objects && !error)
		error = "free_objects accounting error";
	if (error)
		printk(KERN_ERR "slab: cache %s error: %s\n", c->name, error);
	return scnprintf(buf, size, "%-17s %6lu %6lu %6u %4u %4d : tunables %4u %4u %4u : slabdata %6lu %6lu %6lu\n",
		c->name, active_objs, num_objs, c->buffer_size, c->num, 1 << c->gfporder, c->limit, c->batchcount,
		c->shared, active_slabs, num_slabs, shared_avail);
}

// A write of "name limit batchcount shared" (already copied from user).
long slabinfo_write(const char* text, size_t count)
{
	if (count > 128)
		return -EINVAL;
	// One byte more than the longest accepted text, for the terminator.
	char kbuf[129];
	memcpy(kbuf, text, count);
	kbuf[count] = 0;
	char* tmp = strchr(kbuf, ' ');
	if (!tmp)
		return -EINVAL;
	*tmp++ = 0;
	int limit, batchcount, shared;
	if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
		return -EINVAL;
	long res = -EINVAL;
	mutex_lock(&cache_chain_mutex);
	list_for_each(l, &cache_chain) {
		kmem_cache* c = list_entry(l, &kmem_cache::next);
		if (strcmp(c->name, kbuf))
			continue;
		// Tested while the values are still signed, before they become unsigned parameters.
		// Keeping batchcount within limit is what lets cache_alloc_refill fill the array without a
		// bounds check.
		if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0) {
			res = static_cast<long>(count);
			break;
		}
		int err = slab_tune_arrays(c, limit, batchcount, shared);
		res = err < 0 ? err : static_cast<long>(count);
		break;
	}
	mutex_unlock(&cache_chain_mutex);
	return res;
}

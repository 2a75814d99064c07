// Id allocators: a radix tree of 32-slot layers whose bitmaps record, above
// the leaves, which subtrees are full, so a search for a free id skips them.
#include <asm/irqflags.h>
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/idr.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>


namespace {

constexpr unsigned long IDR_FULL = 0xffffffff;
// Internal results of the slot search.
constexpr int IDR_NEED_TO_GROW = -3, IDR_NOMORE_SPACE = -2, IDR_NO_LAYER = -1;

// The layer cache.  Until the slab allocator exists, layers come from
// kmalloc, zeroed as the cache's allocation would.
struct idr_layer_cache_t {
	const char* name;
	size_t size;
};
idr_layer_cache_t idr_layer_cache;
unsigned long layers_allocated;

idr_layer* layer_cache_zalloc(gfp_t gfp)
{
	auto* p = kzalloc_obj<idr_layer>(gfp);
	if (p)
		layers_allocated++;
	return p;
}

void layer_cache_free(idr_layer* p)
{
	layers_allocated--;
	kfree(p);
}

void layer_rcu_free(void* p)
{
	layer_cache_free(static_cast<idr_layer*>(p));
}

// Lockless finds may still be reading a layer taken out of a live map; it
// is released after their grace period.  Until read-copy-update exists no
// reader can run concurrently (one processor, no preemption), so the
// callback runs at once.
void free_layer(idr_layer* p)
{
	p->rcu_head.func = layer_rcu_free;
	p->rcu_head.func(p);
}

int rc_to_errno(int rc)
{
	return rc == IDR_NO_LAYER ? -EAGAIN : -ENOSPC;
}

// The free list is shared with preloaders: guard it with interrupts off.
idr_layer* get_from_free_list(struct idr* idp)
{
	irq_save_guard guard;
	idr_layer* p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
		p->ary[0] = nullptr;
	}
	return p;
}

void __move_to_free_list(struct idr* idp, idr_layer* p)
{
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

void move_to_free_list(struct idr* idp, idr_layer* p)
{
	irq_save_guard guard;
	__move_to_free_list(idp, p);
}

// Marks the leaf slot of id used and propagates fullness upward.
void idr_mark_full(idr_layer** pa, unsigned long id)
{
	idr_layer* p = pa[0];
	int l = 0;
	__set_bit(id & IDR_MASK, &p->bitmap);
	while (p->bitmap == IDR_FULL) {
		if (!(p = pa[++l]))
			break;
		id >>= IDR_BITS;
		__set_bit(id & IDR_MASK, &p->bitmap);
	}
}

// Walks from the top to a leaf with a free slot at or above *starting_id;
// pa[] records the path (pa[0] the leaf).  Returns the id or an internal
// result code.
int sub_alloc(struct idr* idp, u64* starting_id, idr_layer** pa)
{
	u64 id = *starting_id;
restart:
	idr_layer* p = idp->top;
	int l = idp->layers;
	pa[l--] = nullptr;
	for (;;) {
		unsigned n = (id >> (IDR_BITS * l)) & IDR_MASK;
		unsigned long bm = ~p->bitmap;
		unsigned m = find_next_bit(&bm, IDR_SIZE, n);
		if (m == IDR_SIZE) {
			// Nothing free here: on to the next subtree one level up.
			l++;
			u64 oid = id;
			id = (id | ((1ull << (IDR_BITS * l)) - 1)) + 1;
			if (id >= MAX_ID_BIT)
				return IDR_NOMORE_SPACE;
			if (!(p = pa[l])) {
				*starting_id = id;
				return IDR_NEED_TO_GROW;
			}
			unsigned sh = IDR_BITS * (l + 1);
			if (oid >> sh == id >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			unsigned sh = IDR_BITS * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= MAX_ID_BIT)
			return IDR_NOMORE_SPACE;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			idr_layer* nw = get_from_free_list(idp);
			if (!nw)
				return IDR_NO_LAYER;
			nw->layer = l - 1;
			p->ary[m] = nw;
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}
	pa[l] = p;
	return static_cast<int>(id);
}

int idr_get_empty_slot(struct idr* idp, u64 id, idr_layer** pa)
{
	if (id >= MAX_ID_BIT)
		return IDR_NOMORE_SPACE;
build_up:
	idr_layer* p = idp->top;
	int layers = idp->layers;
	if (!p) {
		if (!(p = get_from_free_list(idp)))
			return IDR_NO_LAYER;
		p->layer = 0;
		layers = 1;
	}
	while (layers < IDR_MAX_LAYERS && id >= (1ull << (layers * IDR_BITS))) {
		layers++;
		if (!p->count) {
			// An empty top just moves up.
			p->layer++;
			continue;
		}
		idr_layer* nw = get_from_free_list(idp);
		if (!nw) {
			// Give back what this call added on top of the map.
			irq_save_guard guard;
			for (idr_layer* q = p; p && p != idp->top; q = p) {
				p = p->ary[0];
				q->ary[0] = nullptr;
				q->bitmap = 0;
				q->count = 0;
				__move_to_free_list(idp, q);
			}
			return IDR_NO_LAYER;
		}
		nw->ary[0] = p;
		nw->count = 1;
		nw->layer = layers - 1;
		if (p->bitmap == IDR_FULL)
			__set_bit(0, &nw->bitmap);
		p = nw;
	}
	barrier();   // the new layers are complete before lockless finds see them
	idp->top = p;
	idp->layers = layers;
	int v = sub_alloc(idp, &id, pa);
	if (v == IDR_NEED_TO_GROW)
		goto build_up;
	return v;
}

// Whether id lies inside the range the map currently covers.
bool id_in_range(const struct idr* idp, unsigned long id)
{
	return idp->layers > 0 && static_cast<u64>(id) < (1ull << (idp->layers * IDR_BITS));
}

void idr_remove_warning(int id)
{
	printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
	dump_stack();
}

void sub_remove(struct idr* idp, int shift, unsigned long id)
{
	idr_layer* p = idp->top;
	idr_layer** pa[IDR_MAX_LAYERS + 2];
	idr_layer*** paa = &pa[0];
	*paa = nullptr;
	*++paa = &idp->top;
	while (shift > 0 && p) {
		unsigned n = (id >> shift) & IDR_MASK;
		__clear_bit(n, &p->bitmap);
		*++paa = &p->ary[n];
		p = p->ary[n];
		shift -= IDR_BITS;
	}
	unsigned n = id & IDR_MASK;
	if (!p || !test_bit(n, &p->bitmap)) {
		idr_remove_warning(static_cast<int>(id));
		return;
	}
	__clear_bit(n, &p->bitmap);
	p->ary[n] = nullptr;
	idr_layer* to_free = nullptr;
	while (*paa && !--(**paa)->count) {
		if (to_free)
			free_layer(to_free);
		to_free = **paa;
		**paa-- = nullptr;
	}
	if (!*paa)
		idp->layers = 0;
	if (to_free)
		free_layer(to_free);
}

int for_each_layer(idr_layer* p, unsigned long base, int (*fn)(int, void*, void*), void* data)
{
	for (unsigned i = 0; i < IDR_SIZE; i++) {
		unsigned long id = base | (static_cast<unsigned long>(i) << (IDR_BITS * p->layer));
		if (p->layer == 0) {
			if (test_bit(i, &p->bitmap) && p->ary[i])
				if (int err = fn(static_cast<int>(id), p->ary[i], data))
					return err;
		} else if (p->ary[i]) {
			if (int err = for_each_layer(p->ary[i], id, fn, data))
				return err;
		}
	}
	return 0;
}

void free_all_layers(idr_layer* p)
{
	if (p->layer > 0)
		for (auto* child : p->ary)
			if (child)
				free_all_layers(child);
	memset(p, 0, sizeof(*p));
	free_layer(p);
}

// A spare chunk is kept for the next allocation; only one.
// After an allocation of id by a search that started at first: every id
// from there up to this one is busy now, and one spare layer goes back.
void ida_note_allocated(struct ida* ida, unsigned first, bool in_range, unsigned id)
{
	if (!in_range)
		ida->busy_from = first;
	ida->busy_to = id + 1;
	// Keep an ida's spare memory small: one layer back per allocation.
	if (ida->idr.id_free_cnt || ida->free_bitmap)
		if (idr_layer* p = get_from_free_list(&ida->idr))
			layer_cache_free(p);
}

void free_bitmap(struct ida* ida, ida_bitmap* bitmap)
{
	{
		irq_save_guard guard;
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			bitmap = nullptr;
		}
	}
	kfree(bitmap);
}

} // namespace

unsigned long idr_layers_allocated()
{
	return layers_allocated;
}

void __init idr_init_cache()
{
	idr_layer_cache = { "idr_layer_cache", sizeof(idr_layer) };
}

void idr_init(struct idr* idp)
{
	memset(idp, 0, sizeof(*idp));
}

int idr_pre_get(struct idr* idp, gfp_t gfp)
{
	while (idp->id_free_cnt < IDR_FREE_MAX) {
		idr_layer* nw = layer_cache_zalloc(gfp);
		if (!nw)
			return 0;
		move_to_free_list(idp, nw);
	}
	return 1;
}

int idr_get_new_above(struct idr* idp, void* ptr, int starting_id, int* id)
{
	if (starting_id < 0)
		return -ENOSPC;
	idr_layer* pa[IDR_MAX_LAYERS + 1];
	int rv = idr_get_empty_slot(idp, static_cast<u64>(starting_id), pa);
	if (rv < 0)
		return rc_to_errno(rv);
	pa[0]->ary[rv & IDR_MASK] = static_cast<idr_layer*>(ptr);
	pa[0]->count++;
	idr_mark_full(pa, static_cast<unsigned long>(rv));
	*id = rv;
	return 0;
}

int idr_get_new(struct idr* idp, void* ptr, int* id)
{
	return idr_get_new_above(idp, ptr, 0, id);
}

void* idr_find(struct idr* idp, int id)
{
	idr_layer* p = idp->top;
	if (!p)
		return nullptr;
	unsigned n = (p->layer + 1) * IDR_BITS;
	unsigned long uid = static_cast<unsigned long>(id) & MAX_ID_MASK;
	if (static_cast<u64>(uid) >= (1ull << n))
		return nullptr;
	while (n > 0 && p) {
		n -= IDR_BITS;
		p = p->ary[(uid >> n) & IDR_MASK];
	}
	return p;
}

void* idr_replace(struct idr* idp, void* ptr, int id)
{
	idr_layer* p = idp->top;
	if (!p)
		return ERR_PTR(-EINVAL);
	unsigned n = (p->layer + 1) * IDR_BITS;
	unsigned long uid = static_cast<unsigned long>(id) & MAX_ID_MASK;
	if (static_cast<u64>(uid) >= (1ull << n))
		return ERR_PTR(-EINVAL);
	n -= IDR_BITS;
	while (n > 0 && p) {
		p = p->ary[(uid >> n) & IDR_MASK];
		n -= IDR_BITS;
	}
	unsigned slot = uid & IDR_MASK;
	if (!p || !test_bit(slot, &p->bitmap))
		return ERR_PTR(-ENOENT);
	void* old = p->ary[slot];
	p->ary[slot] = static_cast<idr_layer*>(ptr);
	return old;
}

void idr_remove(struct idr* idp, int id)
{
	unsigned long uid = static_cast<unsigned long>(id) & MAX_ID_MASK;
	// An id beyond the map's range is not allocated; masking it into
	// range would remove some other id.
	if (!id_in_range(idp, uid)) {
		idr_remove_warning(static_cast<int>(uid));
		return;
	}
	sub_remove(idp, (idp->layers - 1) * IDR_BITS, uid);
	while (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
		// A lone child in slot 0: that level is no longer needed.
		idr_layer* to_free = idp->top;
		idp->top = to_free->ary[0];
		idp->layers--;
		to_free->ary[0] = nullptr;
		to_free->bitmap = 0;
		to_free->count = 0;
		free_layer(to_free);
	}
	while (idp->id_free_cnt >= IDR_FREE_MAX)
		layer_cache_free(get_from_free_list(idp));
}

int idr_for_each(struct idr* idp, int (*fn)(int id, void* p, void* data), void* data)
{
	return idp->top ? for_each_layer(idp->top, 0, fn, data) : 0;
}

void idr_remove_all(struct idr* idp)
{
	idr_layer* top = idp->top;
	idp->top = nullptr;
	idp->layers = 0;
	if (top)
		free_all_layers(top);
}

void idr_destroy(struct idr* idp)
{
	while (idp->id_free_cnt)
		layer_cache_free(get_from_free_list(idp));
}

void ida_init(struct ida* ida)
{
	memset(ida, 0, sizeof(*ida));
}

int ida_pre_get(struct ida* ida, gfp_t gfp)
{
	if (!idr_pre_get(&ida->idr, gfp))
		return 0;
	if (!ida->free_bitmap) {
		auto* bitmap = kmalloc_obj<ida_bitmap>(gfp);
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}

int ida_get_new_above(struct ida* ida, int starting_id, int* p_id)
{
	if (starting_id < 0)
		return -ENOSPC;
	// The lowest free id at or above the start is the lowest at or above
	// the busy range's end when the start lies in the range.
	unsigned first = static_cast<unsigned>(starting_id);
	bool in_range = ida->busy_from <= first && first <= ida->busy_to;
	unsigned long start = in_range ? ida->busy_to : first;
	if (start >= MAX_ID_BIT)
		return -ENOSPC;
	unsigned long idr_id = start / IDA_BITMAP_BITS;
	unsigned offset = start % IDA_BITMAP_BITS;
	// The chunk of the last allocation is not marked full while its count
	// is below the limit, so the walk would end at it: take the bit there
	// when one is free after the offset and the chunk stays not full (a
	// chunk that becomes full is marked in the layers by the walk's path).
	if (ida_bitmap* bm = ida->last_bitmap; bm && ida->last_chunk == idr_id &&
	    bm->nr_busy < static_cast<long>(IDA_BITMAP_BITS) - 1) {
		unsigned bit = find_next_zero_bit(bm->bitmap, IDA_BITMAP_BITS, offset);
		// start < MAX_ID_BIT (2^31), so the chunk's ids fit 32 bits.
		unsigned long id = idr_id * IDA_BITMAP_BITS + bit;
		if (bit < IDA_BITMAP_BITS && id < MAX_ID_BIT) {
			__set_bit(bit, bm->bitmap);
			bm->nr_busy++;
			ida_note_allocated(ida, first, in_range, static_cast<unsigned>(id));
			*p_id = static_cast<int>(id);
			return 0;
		}
	}
	idr_layer* pa[IDR_MAX_LAYERS + 1];
	for (;;) {
		int t = idr_get_empty_slot(&ida->idr, idr_id, pa);
		if (t < 0)
			return rc_to_errno(t);
		if (static_cast<u64>(t) * IDA_BITMAP_BITS >= MAX_ID_BIT)
			return -ENOSPC;
		if (static_cast<unsigned long>(t) != idr_id)
			offset = 0;
		idr_id = static_cast<unsigned long>(t);
		auto* bitmap = reinterpret_cast<ida_bitmap*>(pa[0]->ary[idr_id & IDR_MASK]);
		if (!bitmap) {
			{
				irq_save_guard guard;
				bitmap = ida->free_bitmap;
				ida->free_bitmap = nullptr;
			}
			if (!bitmap)
				return -EAGAIN;
			memset(bitmap, 0, sizeof(*bitmap));
			pa[0]->ary[idr_id & IDR_MASK] = reinterpret_cast<idr_layer*>(bitmap);
			pa[0]->count++;
		}
		unsigned bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
		if (bit == IDA_BITMAP_BITS) {
			// Full after the offset: the next chunk, from its start.
			idr_id++;
			offset = 0;
			continue;
		}
		u64 id = static_cast<u64>(idr_id) * IDA_BITMAP_BITS + bit;
		if (id >= MAX_ID_BIT)
			return -ENOSPC;
		__set_bit(bit, bitmap->bitmap);
		if (++bitmap->nr_busy == static_cast<long>(IDA_BITMAP_BITS))
			idr_mark_full(pa, idr_id);
		*p_id = static_cast<int>(id);
		ida->last_bitmap = bitmap;
		ida->last_chunk = idr_id;
		ida_note_allocated(ida, first, in_range, static_cast<unsigned>(id));
		return 0;
	}
}

int ida_get_new(struct ida* ida, int* id)
{
	return ida_get_new_above(ida, 0, id);
}

void ida_remove(struct ida* ida, int id)
{
	unsigned long idr_id = static_cast<unsigned long>(id) / IDA_BITMAP_BITS;
	unsigned offset = static_cast<unsigned long>(id) % IDA_BITMAP_BITS;
	idr_layer* p = ida->idr.top;
	int shift = (ida->idr.layers - 1) * IDR_BITS;
	if (id < 0 || !id_in_range(&ida->idr, idr_id))
		p = nullptr;
	while (shift > 0 && p) {
		unsigned n = (idr_id >> shift) & IDR_MASK;
		__clear_bit(n, &p->bitmap);
		p = p->ary[n];
		shift -= IDR_BITS;
	}
	if (p) {
		unsigned n = idr_id & IDR_MASK;
		auto* bitmap = reinterpret_cast<ida_bitmap*>(p->ary[n]);
		// A chunk that was never allocated holds no ids.
		if (bitmap && test_bit(offset, bitmap->bitmap)) {
			__clear_bit(n, &p->bitmap);
			__clear_bit(offset, bitmap->bitmap);
			if (ida->busy_from <= static_cast<unsigned>(id) && static_cast<unsigned>(id) < ida->busy_to)
				ida->busy_to = static_cast<unsigned>(id);
			if (--bitmap->nr_busy == 0) {
				if (ida->last_bitmap == bitmap)
					ida->last_bitmap = nullptr;
				__set_bit(n, &p->bitmap);   // idr_remove expects the slot marked
				idr_remove(&ida->idr, static_cast<int>(idr_id));
				free_bitmap(ida, bitmap);
			}
			return;
		}
	}
	printk(KERN_WARNING "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida* ida)
{
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
	ida->last_bitmap = nullptr;
}

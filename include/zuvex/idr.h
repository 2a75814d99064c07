// Id allocators.  idr maps small non-negative ids to pointers and hands out
// the lowest free id at or above a start; ida hands out ids without
// pointers, 992 to a bitmap chunk.  Allocation never sleeps: layers are
// preallocated with idr_pre_get / ida_pre_get, and an allocation that runs
// out returns -EAGAIN so the caller preloads again and retries.
#pragma once
#include <zuvex/slab.h>

constexpr unsigned IDR_BITS = 5;
constexpr unsigned IDR_SIZE = 1u << IDR_BITS;
constexpr unsigned IDR_MASK = IDR_SIZE - 1;
constexpr unsigned MAX_ID_SHIFT = 31;
constexpr unsigned long MAX_ID_BIT = 1ul << MAX_ID_SHIFT;
constexpr unsigned long MAX_ID_MASK = MAX_ID_BIT - 1;
// Enough layers for every 31-bit id.
constexpr int IDR_MAX_LAYERS = (MAX_ID_SHIFT + IDR_BITS - 1) / IDR_BITS;
constexpr int IDR_FREE_MAX = 2 * IDR_MAX_LAYERS;

struct idr_rcu_link {
	void* next;
	void (*func)(void*);
};

struct idr_layer {
	unsigned long bitmap;        // leaf: slot in use; above: subtree full
	idr_layer* ary[IDR_SIZE];    // leaf slots hold the users' pointers
	int count;                   // non-empty slots
	int layer;                   // 0 for leaves
	idr_rcu_link rcu_head;
};

struct idr {
	idr_layer* top;
	idr_layer* id_free;          // preallocated layers, linked through ary[0]
	int layers;
	int id_free_cnt;
};

constexpr unsigned IDA_CHUNK_SIZE = 128;
constexpr unsigned IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(long) - 1;
constexpr unsigned IDA_BITMAP_BITS = IDA_BITMAP_LONGS * sizeof(long) * 8;

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992);

struct ida {
	struct idr idr;
	ida_bitmap* free_bitmap;
	// Every id in [busy_from, busy_to) is in use, so a search from a start
	// inside that range begins at its end: a dense allocator (inode
	// numbers from 2, say) does not rescan its full words for each new id.
	// A removal inside the range cuts it short at the removed id.
	unsigned busy_from, busy_to;
	// The chunk the last allocation came from, while it has a bitmap: a
	// search starting in it that finds a free bit there, leaving the chunk
	// not full, needs no walk of the layers (the walk would stop at that
	// chunk too).  Cleared when the chunk's bitmap is given back.
	ida_bitmap* last_bitmap;
	unsigned long last_chunk;
};

// Start-up: the layer cache.
void idr_init_cache();

void idr_init(struct idr* idp);
[[nodiscard]] int idr_pre_get(struct idr* idp, gfp_t gfp);
[[nodiscard]] int idr_get_new(struct idr* idp, void* ptr, int* id);
[[nodiscard]] int idr_get_new_above(struct idr* idp, void* ptr, int starting_id, int* id);
[[nodiscard]] void* idr_find(struct idr* idp, int id);
void* idr_replace(struct idr* idp, void* ptr, int id);
void idr_remove(struct idr* idp, int id);
int idr_for_each(struct idr* idp, int (*fn)(int id, void* p, void* data), void* data);
void idr_remove_all(struct idr* idp);
void idr_destroy(struct idr* idp);

void ida_init(struct ida* ida);
[[nodiscard]] int ida_pre_get(struct ida* ida, gfp_t gfp);
[[nodiscard]] int ida_get_new_above(struct ida* ida, int starting_id, int* id);
[[nodiscard]] int ida_get_new(struct ida* ida, int* id);
void ida_remove(struct ida* ida, int id);
void ida_destroy(struct ida* ida);

// Layers currently allocated from the cache (in maps and on free lists).
[[nodiscard]] unsigned long idr_layers_allocated();

// Typed view of an idr of T*.
template <typename T>
struct idr_of {
	struct idr map;
	[[nodiscard]] int get_new_above(T* p, int start, int* id) { return idr_get_new_above(&map, p, start, id); }
	[[nodiscard]] T* find(int id) { return static_cast<T*>(idr_find(&map, id)); }
	void remove(int id) { idr_remove(&map, id); }
};

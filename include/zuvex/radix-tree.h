// Radix trees: 32-bit index -> pointer, 6 index bits per level (most
// significant first), with two tags per entry summarised up the tree.
// Writers are serialised by the tree's owner; lookups may run without the
// owner's lock because nodes are freed only after readers are done.
#pragma once
#include <zuvex/bug.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>

constexpr unsigned RADIX_TREE_MAP_SHIFT = 6;
constexpr unsigned RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
constexpr unsigned long RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
constexpr unsigned RADIX_TREE_MAX_TAGS = 2;
constexpr unsigned RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;
constexpr unsigned RADIX_TREE_MAX_PATH = 6;
// The root keeps its two tag bits above the allocation flags.
constexpr unsigned RADIX_TREE_TAG_SHIFT = 21;
constexpr gfp_t __GFP_WAIT = 0x10;

// Deferred-free link: filled when the node is handed to the grace-period
// machinery.
struct radix_tree_rcu_link {
	void* next;
	void (*func)(void*);
};

struct radix_tree_node {
	unsigned height;   // 1 for a node whose slots hold items
	unsigned count;    // non-NULL slots
	radix_tree_rcu_link rcu_head;
	void* slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree {
	unsigned height;   // 0 to 6
	gfp_t gfp_mask;    // allocation flags | root tags << 21
	void* rnode;       // height 0: the item of index 0; else the top node | 1
};

inline void INIT_RADIX_TREE(radix_tree* root, gfp_t mask)
{
	root->height = 0;
	root->gfp_mask = mask;
	root->rnode = nullptr;
}

inline bool radix_tree_is_indirect_ptr(const void* p) { return reinterpret_cast<uintptr>(p) & 1; }
// The retry marker a slot holds while the tree changes shape.
inline void* const RADIX_TREE_RETRY = reinterpret_cast<void*>(~0ul);
// A slot's item that a lock-free reader must not take: the retry marker or
// a node of a tree changing shape.
inline bool radix_tree_slot_unstable(const void* item)
{
	return item == RADIX_TREE_RETRY || radix_tree_is_indirect_ptr(item);
}
inline radix_tree_node* radix_tree_indirect_to_ptr(void* p)
{
	return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr>(p) & ~1ul);
}

// The look-up itself, in line for the page cache (every page it reads or
// writes is looked up): built once for items and once for slot addresses,
// so neither tests which it is at each level.  A tree of height h holds
// the indexes below 2^(6h).
template <bool IS_SLOT>
[[gnu::always_inline]] inline void* radix_tree_lookup_element(radix_tree* root, unsigned long index)
{
	void* node = root->rnode;
	if (!node)
		return nullptr;
	if (!radix_tree_is_indirect_ptr(node)) {
		if (index > 0)
			return nullptr;
		return IS_SLOT ? static_cast<void*>(&root->rnode) : node;
	}
	radix_tree_node* n = radix_tree_indirect_to_ptr(node);
	unsigned height = n->height;
	unsigned shift = height * RADIX_TREE_MAP_SHIFT;
	if (shift < 32 && (index >> shift))
		return nullptr;
	void** slot;
	void* p;
	for (;;) {
		shift -= RADIX_TREE_MAP_SHIFT;
		slot = &n->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
		p = *slot;
		if (!p)
			return nullptr;
		if (--height == 0)
			break;
		n = static_cast<radix_tree_node*>(p);
	}
	return IS_SLOT ? static_cast<void*>(slot) : p;
}

// The slot of index, and in *run how many slots from it on lie in the
// same leaf (the slots of index, index + 1, ... follow each other there):
// one walk serves a run of neighbouring indexes.  Null when index has no
// slot.
[[gnu::always_inline]] inline void** radix_tree_lookup_leaf(radix_tree* root, unsigned long index, unsigned* run)
{
	auto** slot = static_cast<void**>(radix_tree_lookup_element<true>(root, index));
	*run = radix_tree_is_indirect_ptr(root->rnode) ? RADIX_TREE_MAP_SIZE - (index & RADIX_TREE_MAP_MASK) : 1;
	return slot;
}

// Start-up: the node cache and the per-height maximum indexes.
void radix_tree_init();

// Everything the in-line insertion below does not: a tree to grow, nodes
// to add on the way down, an occupied slot (-EEXIST), the root's own slot.
[[nodiscard, gnu::regparm(3)]] int radix_tree_insert_slow(radix_tree* root, unsigned long index, void* item);
// Inserts item at index: 0, -EEXIST when the slot holds an item, -ENOMEM
// when a node was needed and none could be had.  In line when the tree is
// tall enough and every node on the way down exists (every page-cache page
// but the first of each leaf is inserted so): the same walk as the
// look-up's, then the item, its leaf's count and the test that the empty
// slot had no tag.
[[nodiscard, gnu::always_inline]] inline int radix_tree_insert(radix_tree* root, unsigned long index, void* item)
{
	void* top = root->rnode;
	if (radix_tree_is_indirect_ptr(top) && !radix_tree_is_indirect_ptr(item)) {
		radix_tree_node* n = radix_tree_indirect_to_ptr(top);
		// The walk counts its shift down to the leaf's 0.
		unsigned shift = n->height * RADIX_TREE_MAP_SHIFT;
		if (shift >= 32 || !(index >> shift)) {
			void** slot;
			for (;;) {
				shift -= RADIX_TREE_MAP_SHIFT;
				slot = &n->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
				if (!shift)
					break;
				if (!*slot)
					goto slow;
				n = static_cast<radix_tree_node*>(*slot);
			}
			if (!*slot) {
				// An empty slot carries no tag.  Each tag's bits are one
				// bit string, tested with the slot's offset as it is.
				static_assert(RADIX_TREE_MAX_TAGS == 2);
				unsigned offset = static_cast<unsigned>(slot - n->slots);
				bool tagged;
				asm("btl %[off], %[t0]\n\tjc 1f\n\tbtl %[off], %[t1]\n1:"
				    : "=@ccc"(tagged) : [t0] "m"(n->tags[0]), [t1] "m"(n->tags[1]), [off] "r"(offset));
				BUG_ON(tagged);
				n->count++;
				*slot = item;
				return 0;
			}
		}
	}
slow:
	return radix_tree_insert_slow(root, index, item);
}
// Inserts items[0], items[1], ... at index, index + 1, ... as far as the
// leaf that holds index reaches: the first as radix_tree_insert does (it
// may grow the tree and take nodes from the reserve), the others into the
// same leaf's slots, up to the first slot that holds an item.  Returns how
// many went in (at least 1), or the first insertion's error (-EEXIST,
// -ENOMEM); 0 for nr 0.
[[nodiscard]] int radix_tree_insert_run(radix_tree* root, unsigned long index, void* const* items, unsigned nr);
[[nodiscard]] void* radix_tree_lookup(radix_tree* root, unsigned long index);
[[nodiscard]] void** radix_tree_lookup_slot(radix_tree* root, unsigned long index);
void* radix_tree_delete(radix_tree* root, unsigned long index);
void* radix_tree_tag_set(radix_tree* root, unsigned long index, unsigned tag);
void* radix_tree_tag_clear(radix_tree* root, unsigned long index, unsigned tag);
[[nodiscard]] int radix_tree_tag_get(radix_tree* root, unsigned long index, unsigned tag);
[[nodiscard]] int radix_tree_tagged(radix_tree* root, unsigned tag);
unsigned radix_tree_gang_lookup(radix_tree* root, void** results, unsigned long first, unsigned max);
unsigned radix_tree_gang_lookup_slot(radix_tree* root, void*** results, unsigned long first, unsigned max);
unsigned radix_tree_gang_lookup_tag(radix_tree* root, void** results, unsigned long first, unsigned max,
	unsigned tag);
unsigned radix_tree_gang_lookup_tag_slot(radix_tree* root, void*** results, unsigned long first,
	unsigned max, unsigned tag);
[[nodiscard]] unsigned long radix_tree_next_hole(radix_tree* root, unsigned long index, unsigned long max_scan);
// The first index in [first, end) whose slot holds something (an item, or
// one in the middle of a change), else end: one walk that passes absent
// subtrees whole and stops at end (a gang look-up goes on to the next item
// wherever it is).
[[nodiscard]] unsigned long radix_tree_next_present(radix_tree* root, unsigned long first, unsigned long end);
// The per-processor reserve of nodes that radix_tree_preload fills.
struct radix_tree_preload_reserve {
	int nr;
	radix_tree_node* nodes[RADIX_TREE_MAX_PATH];
};
extern radix_tree_preload_reserve radix_tree_preloaded;
// Tops the reserve up; entered with preemption off, returns with it off
// on 0 and on in an error.
[[nodiscard]] int radix_tree_preload_fill(gfp_t gfp);
// Reserves nodes so that the next insertion cannot fail for memory; on 0
// the caller inserts and then calls radix_tree_preload_end.  In line: the
// reserve is full but after an insertion that used it, and every new
// page-cache page asks.
[[nodiscard]] inline int radix_tree_preload(gfp_t gfp)
{
	preempt_disable();
	if (radix_tree_preloaded.nr == static_cast<int>(RADIX_TREE_MAX_PATH)) [[likely]]
		return 0;
	return radix_tree_preload_fill(gfp);
}
inline void radix_tree_preload_end() { preempt_enable(); }
// The largest index a tree of the given height holds.
[[nodiscard]] unsigned long radix_tree_maxindex(unsigned height);
// Nodes currently allocated (in trees and in the reserve).
[[nodiscard]] unsigned long radix_tree_nodes_allocated();

// Typed view of a tree of T*: lookups without casts.
template <typename T>
struct radix_tree_of {
	radix_tree root;
	[[nodiscard]] int insert(unsigned long index, T* item) { return radix_tree_insert(&root, index, item); }
	[[nodiscard]] T* lookup(unsigned long index) { return static_cast<T*>(radix_tree_lookup(&root, index)); }
	T* remove(unsigned long index) { return static_cast<T*>(radix_tree_delete(&root, index)); }
};

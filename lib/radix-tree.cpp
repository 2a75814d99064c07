// Radix trees with tags, growth and shrinkage, gang lookups and a node
// reserve for insertions that must not fail.
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/preempt.h>
#include <zuvex/radix-tree.h>
#include <zuvex/string.h>

namespace {

unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1];
unsigned long nodes_allocated;

// The node cache.  Until the slab allocator exists, nodes come from
// kmalloc; the cache's constructor (zero the whole node) runs on every
// allocation, and freed nodes are returned zeroed as the cache expects.
struct radix_node_cache {
	const char* name;
	size_t size;
};
radix_node_cache node_cache;

radix_tree_node* node_cache_alloc(gfp_t gfp)
{
	auto* n = kmalloc_obj<radix_tree_node>(gfp);
	if (n) {
		memset(n, 0, sizeof(*n));
		nodes_allocated++;
	}
	return n;
}

void node_cache_free(radix_tree_node* n)
{
	nodes_allocated--;
	kfree(n);
}


void* ptr_to_indirect(void* p) { return reinterpret_cast<void*>(reinterpret_cast<uintptr>(p) | 1); }

gfp_t root_gfp_mask(const radix_tree* root) { return root->gfp_mask & ((1u << RADIX_TREE_TAG_SHIFT) - 1); }
bool root_tag_get(const radix_tree* root, unsigned tag) { return root->gfp_mask & (1u << (tag + RADIX_TREE_TAG_SHIFT)); }
void root_tag_set(radix_tree* root, unsigned tag) { root->gfp_mask |= 1u << (tag + RADIX_TREE_TAG_SHIFT); }
void root_tag_clear(radix_tree* root, unsigned tag) { root->gfp_mask &= ~(1u << (tag + RADIX_TREE_TAG_SHIFT)); }
void root_tag_clear_all(radix_tree* root) { root->gfp_mask &= (1u << RADIX_TREE_TAG_SHIFT) - 1; }

bool tag_get(const radix_tree_node* n, unsigned tag, unsigned off) { return test_bit(off, n->tags[tag]); }
void tag_set(radix_tree_node* n, unsigned tag, unsigned off) { __set_bit(off, n->tags[tag]); }
void tag_clear(radix_tree_node* n, unsigned tag, unsigned off) { __clear_bit(off, n->tags[tag]); }
bool any_tag_set(const radix_tree_node* n, unsigned tag)
{
	for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
		if (n->tags[tag][i])
			return true;
	return false;
}

radix_tree_node* node_alloc(radix_tree* root)
{
	gfp_t gfp = root_gfp_mask(root);
	radix_tree_node* n = nullptr;
	if (!(gfp & __GFP_WAIT)) {
		radix_tree_preload_reserve* rtp = &radix_tree_preloaded;
		if (rtp->nr) {
			n = rtp->nodes[rtp->nr - 1];
			rtp->nodes[--rtp->nr] = nullptr;
		}
	}
	if (!n)
		n = node_cache_alloc(gfp);
	BUG_ON(radix_tree_is_indirect_ptr(n));
	return n;
}

// The grace-period callback: a shrunk node may still hold its old slot 0
// and tag bits there; everything else is already clear.
void node_rcu_free(void* p)
{
	auto* n = static_cast<radix_tree_node*>(p);
	tag_clear(n, 0, 0);
	tag_clear(n, 1, 0);
	n->slots[0] = nullptr;
	n->count = 0;
	node_cache_free(n);
}

void node_free(radix_tree_node* n)
{
	// Lockless readers may still hold the node: it must outlive the
	// current read sections.  Until read-copy-update exists no reader
	// runs concurrently (one processor, no preemption), so the callback
	// runs at once.
	n->rcu_head.func = node_rcu_free;
	n->rcu_head.func(n);
}

int extend(radix_tree* root, unsigned long index)
{
	unsigned height = root->height + 1;
	while (index > radix_tree_maxindex(height))
		height++;
	if (!root->rnode) {
		root->height = height;
		return 0;
	}
	do {
		radix_tree_node* n = node_alloc(root);
		if (!n)
			return -ENOMEM;
		n->slots[0] = radix_tree_indirect_to_ptr(root->rnode);
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(n, tag, 0);
		unsigned newheight = root->height + 1;
		n->height = newheight;
		n->count = 1;
		barrier();   // the node is complete before readers can reach it
		root->rnode = ptr_to_indirect(n);
		root->height = newheight;
	} while (height > root->height);
	return 0;
}

void shrink(radix_tree* root)
{
	while (root->height > 0) {
		BUG_ON(!radix_tree_is_indirect_ptr(root->rnode));
		radix_tree_node* to_free = radix_tree_indirect_to_ptr(root->rnode);
		// Only a top node with its one entry in slot 0 can go.
		if (to_free->count != 1 || !to_free->slots[0])
			break;
		void* newptr = to_free->slots[0];
		if (root->height > 1)
			newptr = ptr_to_indirect(newptr);
		root->rnode = newptr;
		root->height--;
		node_free(to_free);
	}
}

// One pass of a gang lookup below node: up to max slot addresses from index
// on, in order; *next_index is where the next pass resumes (0 after a wrap).
// A tag of -1 means untagged.
unsigned lookup_pass(radix_tree_node* node, void*** results, unsigned long index, unsigned max,
	unsigned long* next_index, int tag)
{
	unsigned found = 0;
	unsigned height = node->height;
	unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	auto present = [&](radix_tree_node* n, unsigned i) {
		return tag < 0 ? n->slots[i] != nullptr : tag_get(n, static_cast<unsigned>(tag), i);
	};
	for (; height > 1; height--) {
		unsigned i = (index >> shift) & RADIX_TREE_MAP_MASK;
		while (!present(node, i)) {
			// On to the next subtree of this level.
			index &= ~((1ul << shift) - 1);
			index += 1ul << shift;
			if (index == 0 || ++i == RADIX_TREE_MAP_SIZE)
				goto out;
		}
		shift -= RADIX_TREE_MAP_SHIFT;
		node = static_cast<radix_tree_node*>(node->slots[i]);
		if (!node)
			goto out;
	}
	for (unsigned i = index & RADIX_TREE_MAP_MASK; i < RADIX_TREE_MAP_SIZE; i++) {
		index++;
		// A tag may outlive a lockless reader's view of the slot.
		if (present(node, i) && node->slots[i]) {
			results[found++] = &node->slots[i];
			if (found == max)
				break;
		}
	}
out:
	*next_index = index;
	return found;
}

// Gang lookup of slots; the item forms then read each slot.
unsigned gang_lookup(radix_tree* root, void*** results, unsigned long first, unsigned max, int tag,
	bool drop_empty)
{
	if (tag >= 0 && !root_tag_get(root, static_cast<unsigned>(tag)))
		return 0;
	void* top = root->rnode;
	if (!top || !max)
		return 0;
	if (!radix_tree_is_indirect_ptr(top)) {
		if (first > 0)
			return 0;
		results[0] = &root->rnode;
		return 1;
	}
	radix_tree_node* node = radix_tree_indirect_to_ptr(top);
	unsigned long max_index = radix_tree_maxindex(node->height), cur = first;
	unsigned ret = 0;
	while (ret < max && cur <= max_index) {
		unsigned long next;
		unsigned n = lookup_pass(node, results + ret, cur, max - ret, &next, tag);
		if (drop_empty) {
			unsigned kept = 0;
			for (unsigned i = 0; i < n; i++)
				if (*results[ret + i])
					results[ret + kept++] = results[ret + i];
			n = kept;
		}
		ret += n;
		if (next == 0)
			break;
		cur = next;
	}
	return ret;
}

unsigned slots_to_items(void** results, unsigned n)
{
	// Slot addresses were stored in the same array: read them in place.
	auto slots = reinterpret_cast<void***>(results);
	for (unsigned i = 0; i < n; i++)
		results[i] = *slots[i];
	return n;
}

} // namespace

unsigned long radix_tree_maxindex(unsigned height)
{
	return height_to_maxindex[height];
}

unsigned long radix_tree_nodes_allocated()
{
	return nodes_allocated;
}

void __init radix_tree_init()
{
	node_cache = { "radix_tree_node", sizeof(radix_tree_node) };
	for (unsigned h = 0; h <= RADIX_TREE_MAX_PATH; h++) {
		unsigned width = h * RADIX_TREE_MAP_SHIFT;
		height_to_maxindex[h] = width == 0 ? 0 : width >= 32 ? ~0ul : ~0ul >> (32 - width);
	}
}

radix_tree_preload_reserve radix_tree_preloaded;

// The fill behind radix_tree_preload, entered with preemption off.
// Returns 0 with preemption off, so that no other task takes the reserve
// between the preload and the insert (radix_tree_preload_end turns it on
// again); -ENOMEM with preemption as it was.
int radix_tree_preload_fill(gfp_t gfp) __no_lock_analysis
{
	radix_tree_preload_reserve* rtp = &radix_tree_preloaded;
	while (rtp->nr < static_cast<int>(RADIX_TREE_MAX_PATH)) {
		preempt_enable();
		radix_tree_node* n = node_cache_alloc(gfp);
		if (!n)
			return -ENOMEM;
		preempt_disable();
		if (rtp->nr < static_cast<int>(RADIX_TREE_MAX_PATH))
			rtp->nodes[rtp->nr++] = n;
		else
			node_cache_free(n);
	}
	return 0;
}

int radix_tree_insert_slow(radix_tree* root, unsigned long index, void* item)
{
	BUG_ON(radix_tree_is_indirect_ptr(item));
	if (index > radix_tree_maxindex(root->height)) {
		if (int err = extend(root, index))
			return err;
	}
	void* slot = root->rnode ? radix_tree_indirect_to_ptr(root->rnode) : nullptr;
	radix_tree_node* node = nullptr;
	unsigned height = root->height;
	unsigned shift = height ? (height - 1) * RADIX_TREE_MAP_SHIFT : 0;
	unsigned offset = 0;
	while (height > 0) {
		if (!slot) {
			radix_tree_node* child = node_alloc(root);
			if (!child)
				return -ENOMEM;
			child->height = height;
			if (node) {
				node->slots[offset] = child;
				node->count++;
			} else {
				root->rnode = ptr_to_indirect(child);
			}
			slot = child;
		}
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = static_cast<radix_tree_node*>(slot);
		slot = node->slots[offset];
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
	if (slot)
		return -EEXIST;
	if (node) {
		node->count++;
		node->slots[offset] = item;
		// An empty slot carries no tag: both tags' words tested at once.
		static_assert(RADIX_TREE_MAX_TAGS == 2);
		constexpr unsigned bits = 8 * sizeof(unsigned long);
		BUG_ON((node->tags[0][offset / bits] | node->tags[1][offset / bits]) & (1ul << (offset % bits)));
	} else {
		root->rnode = item;
		BUG_ON(root_tag_get(root, 0));
		BUG_ON(root_tag_get(root, 1));
	}
	return 0;
}

int radix_tree_insert_run(radix_tree* root, unsigned long index, void* const* items, unsigned nr)
{
	if (!nr)
		return 0;
	if (int err = radix_tree_insert(root, index, items[0]))
		return err;
	unsigned run;
	void** slot = radix_tree_lookup_leaf(root, index, &run);
	if (nr > run)
		nr = run;
	if (nr == 1)
		return 1;
	// The leaf the first item went into holds the slots of the rest.
	unsigned offset = static_cast<unsigned>(index & RADIX_TREE_MAP_MASK);
	auto* leaf = reinterpret_cast<radix_tree_node*>(reinterpret_cast<char*>(slot - offset) -
		offsetof(radix_tree_node, slots));
	constexpr unsigned bits = 8 * sizeof(unsigned long);
	// The run ends at the first slot in use; no empty slot of it may carry
	// a tag, which is tested a word of slots at a time, not slot by slot.
	unsigned n = 1;
	while (n < nr && !leaf->slots[offset + n])
		n++;
	if (n > 1) {
		const unsigned first = offset + 1, last = offset + n - 1;
		for (unsigned w = first / bits; w <= last / bits; w++) {
			unsigned long m = ~0ul;
			if (w == first / bits)
				m &= ~0ul << (first % bits);
			if (w == last / bits)
				m &= ~0ul >> (bits - 1 - last % bits);
			BUG_ON((leaf->tags[0][w] | leaf->tags[1][w]) & m);
		}
	}
	for (unsigned k = 1; k < n; k++) {
		BUG_ON(radix_tree_is_indirect_ptr(items[k]));
		leaf->slots[offset + k] = items[k];
	}
	leaf->count += n - 1;
	return static_cast<int>(n);
}

void* radix_tree_lookup(radix_tree* root, unsigned long index)
{
	return radix_tree_lookup_element<false>(root, index);
}

void** radix_tree_lookup_slot(radix_tree* root, unsigned long index)
{
	return static_cast<void**>(radix_tree_lookup_element<true>(root, index));
}

void* radix_tree_tag_set(radix_tree* root, unsigned long index, unsigned tag)
{
	unsigned height = root->height;
	BUG_ON(index > radix_tree_maxindex(height));
	void* slot = height ? radix_tree_indirect_to_ptr(root->rnode) : root->rnode;
	unsigned shift = height ? (height - 1) * RADIX_TREE_MAP_SHIFT : 0;
	while (height > 0) {
		auto* n = static_cast<radix_tree_node*>(slot);
		unsigned off = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(n, tag, off))
			tag_set(n, tag, off);
		slot = n->slots[off];
		BUG_ON(!slot);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
	BUG_ON(!slot);
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}

void* radix_tree_tag_clear(radix_tree* root, unsigned long index, unsigned tag)
{
	struct path_step { radix_tree_node* node; unsigned offset; };
	path_step path[RADIX_TREE_MAX_PATH + 1];
	path_step* pathp = path;
	unsigned height = root->height;
	if (index > radix_tree_maxindex(height))
		return nullptr;
	void* slot = height ? radix_tree_indirect_to_ptr(root->rnode) : root->rnode;
	unsigned shift = height ? (height - 1) * RADIX_TREE_MAP_SHIFT : 0;
	pathp->node = nullptr;
	while (height > 0) {
		if (!slot)
			return nullptr;
		auto* n = static_cast<radix_tree_node*>(slot);
		unsigned off = (index >> shift) & RADIX_TREE_MAP_MASK;
		pathp[1] = { n, off };
		slot = n->slots[off];
		pathp++;
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
	if (!slot)
		return nullptr;
	for (; pathp->node; pathp--) {
		if (!tag_get(pathp->node, tag, pathp->offset))
			return slot;
		tag_clear(pathp->node, tag, pathp->offset);
		if (any_tag_set(pathp->node, tag))
			return slot;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
	return slot;
}

int radix_tree_tag_get(radix_tree* root, unsigned long index, unsigned tag)
{
	if (!root_tag_get(root, tag))
		return 0;
	unsigned height = root->height;
	if (index > radix_tree_maxindex(height))
		return 0;
	if (!height)
		return index == 0 && root->rnode;
	auto* n = radix_tree_indirect_to_ptr(root->rnode);
	unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (;;) {
		unsigned off = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!n->slots[off] || !tag_get(n, tag, off))
			return 0;
		if (--height == 0)
			return 1;
		n = static_cast<radix_tree_node*>(n->slots[off]);
		shift -= RADIX_TREE_MAP_SHIFT;
	}
}

int radix_tree_tagged(radix_tree* root, unsigned tag)
{
	return root_tag_get(root, tag);
}

void* radix_tree_delete(radix_tree* root, unsigned long index)
{
	struct path_step { radix_tree_node* node; unsigned offset; };
	path_step path[RADIX_TREE_MAX_PATH + 1];
	path_step* pathp = path;
	unsigned height = root->height;
	if (index > radix_tree_maxindex(height))
		return nullptr;
	void* slot = root->rnode;
	if (height == 0) {
		root_tag_clear_all(root);
		root->rnode = nullptr;
		return slot;
	}
	slot = radix_tree_indirect_to_ptr(slot);
	unsigned shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	pathp->node = nullptr;
	do {
		if (!slot)
			return nullptr;
		pathp++;
		auto* n = static_cast<radix_tree_node*>(slot);
		pathp->offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		pathp->node = n;
		slot = n->slots[pathp->offset];
		shift -= RADIX_TREE_MAP_SHIFT;
	} while (--height > 0);
	if (!slot)
		return nullptr;
	for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(pathp->node, tag, pathp->offset))
			(void)radix_tree_tag_clear(root, index, tag);

	radix_tree_node* to_free = nullptr;
	for (; pathp->node; pathp--) {
		pathp->node->slots[pathp->offset] = nullptr;
		pathp->node->count--;
		// The emptied child is unreachable now.
		if (to_free)
			node_free(to_free);
		if (pathp->node->count) {
			if (pathp->node == radix_tree_indirect_to_ptr(root->rnode))
				shrink(root);
			return slot;
		}
		to_free = pathp->node;
	}
	root_tag_clear_all(root);
	root->height = 0;
	root->rnode = nullptr;
	if (to_free)
		node_free(to_free);
	return slot;
}

unsigned radix_tree_gang_lookup(radix_tree* root, void** results, unsigned long first, unsigned max)
{
	return slots_to_items(results, gang_lookup(root, reinterpret_cast<void***>(results), first, max, -1, true));
}

unsigned radix_tree_gang_lookup_slot(radix_tree* root, void*** results, unsigned long first, unsigned max)
{
	return gang_lookup(root, results, first, max, -1, false);
}

unsigned radix_tree_gang_lookup_tag(radix_tree* root, void** results, unsigned long first, unsigned max,
	unsigned tag)
{
	return slots_to_items(results, gang_lookup(root, reinterpret_cast<void***>(results), first, max,
		static_cast<int>(tag), true));
}

unsigned radix_tree_gang_lookup_tag_slot(radix_tree* root, void*** results, unsigned long first,
	unsigned max, unsigned tag)
{
	return gang_lookup(root, results, first, max, static_cast<int>(tag), false);
}

unsigned long radix_tree_next_present(radix_tree* root, unsigned long first, unsigned long end)
{
	void* top = root->rnode;
	if (!top || first >= end)
		return end;
	if (!radix_tree_is_indirect_ptr(top))
		return first == 0 ? 0 : end;
	radix_tree_node* const head = radix_tree_indirect_to_ptr(top);
	const unsigned long max_index = radix_tree_maxindex(head->height);
	unsigned long index = first;
	while (index < end && index <= max_index) {
		// Down to the leaf of index; an absent subtree moves index to the
		// first index past it, and the walk starts again from the top.
		radix_tree_node* node = head;
		unsigned shift = (head->height - 1) * RADIX_TREE_MAP_SHIFT;
		bool skipped = false;
		for (unsigned height = head->height; height > 1; height--) {
			void* child = node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
			if (!child) {
				const unsigned long next = (index | ((1ul << shift) - 1)) + 1;
				if (!next)
					return end;
				index = next;
				skipped = true;
				break;
			}
			node = static_cast<radix_tree_node*>(child);
			shift -= RADIX_TREE_MAP_SHIFT;
		}
		if (skipped)
			continue;
		// The leaf's slots from index's on, up to end when it lies in it.
		const unsigned from = static_cast<unsigned>(index & RADIX_TREE_MAP_MASK);
		const unsigned long room = end - index;
		const unsigned last = room < RADIX_TREE_MAP_SIZE - from ? from + static_cast<unsigned>(room) : RADIX_TREE_MAP_SIZE;
		for (unsigned i = from; i < last; i++)
			if (node->slots[i])
				return index + (i - from);
		index += last - from;
		if (index >= end || !index)
			return end;   // at end, or past the last index there is
	}
	return end;
}

unsigned long radix_tree_next_hole(radix_tree* root, unsigned long index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (!radix_tree_lookup(root, index))
			break;
		if (++index == 0)
			break;
	}
	return index;
}

// Radix trees: growth, shrinkage, tags and gang lookups across height changes.
#include <zuvex/bitops.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/preempt.h>
#include <zuvex/radix-tree.h>
#include <initializer_list>

namespace {

// Items are addresses in this array (word-aligned: bit 0 clear).
u32 objs[4096];
void* item(unsigned long i) { return &objs[i % array_size(objs)]; }

radix_tree_node* top(radix_tree* r) { return radix_tree_indirect_to_ptr(r->rnode); }

bool node_any_tag(const radix_tree_node* n, unsigned tag)
{
	for (unsigned w = 0; w < RADIX_TREE_TAG_LONGS; w++)
		if (n->tags[tag][w])
			return true;
	return false;
}

// Checks counts, heights and that every tag bit above the items is exactly
// the summary of the subtree below it; returns the number of items.
long check_node(ktest_ctx* t, const radix_tree_node* n, unsigned height)
{
	if (n->height != height) {
		ktest_fail(t, __FILE__, __LINE__, "node %p: height %u, want %u", n, n->height, height);
		return -1;
	}
	unsigned used = 0;
	long items = 0;
	for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		const void* s = n->slots[i];
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
			bool bit = test_bit(i, n->tags[tag]);
			if (!s && bit) {
				ktest_fail(t, __FILE__, __LINE__, "empty slot %u tagged", i);
				return -1;
			}
			if (s && height > 1 && bit != node_any_tag(static_cast<const radix_tree_node*>(s), tag)) {
				ktest_fail(t, __FILE__, __LINE__, "slot %u at height %u: tag %u summary %d wrong", i, height, tag, bit);
				return -1;
			}
		}
		if (!s)
			continue;
		used++;
		if (height > 1) {
			long sub = check_node(t, static_cast<const radix_tree_node*>(s), height - 1);
			if (sub < 0)
				return -1;
			items += sub;
		} else {
			items++;
		}
	}
	if (used != n->count || !used) {
		ktest_fail(t, __FILE__, __LINE__, "node %p: count %u, %u slots used", n, n->count, used);
		return -1;
	}
	return items;
}

bool check_tree(ktest_ctx* t, radix_tree* r, long expected)
{
	long items;
	if (!r->rnode) {
		items = 0;
	} else if (!r->height) {
		items = 1;
	} else {
		if (!radix_tree_is_indirect_ptr(r->rnode)) {
			ktest_fail(t, __FILE__, __LINE__, "top node without the indirect mark");
			return false;
		}
		items = check_node(t, top(r), r->height);
		if (items < 0)
			return false;
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (!!radix_tree_tagged(r, tag) != node_any_tag(top(r), tag)) {
				ktest_fail(t, __FILE__, __LINE__, "root tag %u does not summarise the top node", tag);
				return false;
			}
		// Shrunk as far as it goes: the top node is not a lone slot 0.
		if (top(r)->count == 1 && top(r)->slots[0]) {
			ktest_fail(t, __FILE__, __LINE__, "height %u tree could shrink", r->height);
			return false;
		}
	}
	if (items != expected) {
		ktest_fail(t, __FILE__, __LINE__, "%ld items, expected %ld", items, expected);
		return false;
	}
	return true;
}

void test_maxindex_table(ktest_ctx* t)
{
	static const unsigned long want[] = { 0, 63, 4095, 262143, 16777215, 1073741823, 4294967295ul };
	for (unsigned h = 0; h < 7; h++)
		KT_EXPECT_EQ(t, radix_tree_maxindex(h), want[h]);
}

void test_grow_and_shrink(ktest_ctx* t)
{
	radix_tree r;
	INIT_RADIX_TREE(&r, GFP_KERNEL);
	unsigned long base = radix_tree_nodes_allocated();
	KT_EXPECT_EQ(t, radix_tree_insert(&r, 0, item(0)), 0);
	KT_EXPECT_EQ(t, r.height, 0);
	KT_EXPECT(t, r.rnode == item(0));
	KT_EXPECT(t, radix_tree_lookup_slot(&r, 0) == &r.rnode);
	KT_EXPECT_EQ(t, radix_tree_insert(&r, 64, item(1)), 0);
	KT_EXPECT_EQ(t, r.height, 2);
	KT_EXPECT(t, radix_tree_is_indirect_ptr(r.rnode));
	KT_EXPECT(t, radix_tree_lookup(&r, 0) == item(0));
	KT_EXPECT(t, radix_tree_lookup(&r, 64) == item(1));
	KT_EXPECT(t, !radix_tree_lookup(&r, 1) && !radix_tree_lookup(&r, 4096));
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated() - base, 3);
	KT_EXPECT(t, check_tree(t, &r, 2));
	// Existing index: refused, nothing changes.
	KT_EXPECT_EQ(t, radix_tree_insert(&r, 64, item(2)), -EEXIST);
	KT_EXPECT(t, radix_tree_lookup(&r, 64) == item(1));
	// Deleting 64 shrinks back to height 0 with item 0 in the root.
	KT_EXPECT(t, radix_tree_delete(&r, 64) == item(1));
	KT_EXPECT_EQ(t, r.height, 0);
	KT_EXPECT(t, r.rnode == item(0));
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), base);
	KT_EXPECT(t, !radix_tree_delete(&r, 64));
	KT_EXPECT(t, radix_tree_delete(&r, 0) == item(0));
	KT_EXPECT(t, !r.rnode && !r.height);

	// The only item of a height-3 tree: three nodes, all freed by the delete.
	KT_EXPECT_EQ(t, radix_tree_insert(&r, 5000, item(3)), 0);
	KT_EXPECT_EQ(t, r.height, 3);
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated() - base, 3);
	KT_EXPECT(t, !radix_tree_delete(&r, 5001));
	KT_EXPECT(t, radix_tree_delete(&r, 5000) == item(3));
	KT_EXPECT(t, !r.rnode && !r.height);
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), base);

	// The full range: height 6 at the top index.
	KT_EXPECT_EQ(t, radix_tree_insert(&r, 0xffffffff, item(4)), 0);
	KT_EXPECT_EQ(t, r.height, 6);
	KT_EXPECT(t, radix_tree_lookup(&r, 0xffffffff) == item(4));
	KT_EXPECT(t, radix_tree_delete(&r, 0xffffffff) == item(4));
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), base);
}

void test_tags(ktest_ctx* t)
{
	radix_tree r;
	INIT_RADIX_TREE(&r, GFP_KERNEL);
	for (unsigned i : { 5u, 6u, 4000u })
		KT_ASSERT_EQ(t, radix_tree_insert(&r, i, item(i)), 0);
	KT_EXPECT(t, radix_tree_tag_set(&r, 5, 0) == item(5));
	KT_EXPECT(t, radix_tree_tagged(&r, 0) && !radix_tree_tagged(&r, 1));
	KT_EXPECT(t, radix_tree_tag_get(&r, 5, 0) && !radix_tree_tag_get(&r, 6, 0));
	KT_EXPECT(t, check_tree(t, &r, 3));
	KT_EXPECT(t, radix_tree_tag_clear(&r, 5, 0) == item(5));
	KT_EXPECT(t, !radix_tree_tagged(&r, 0));
	KT_EXPECT(t, !node_any_tag(top(&r), 0));
	KT_EXPECT(t, check_tree(t, &r, 3));
	// 5 and 6 tagged, clear 5: 6's path keeps its bits.
	(void)radix_tree_tag_set(&r, 5, 0);
	(void)radix_tree_tag_set(&r, 6, 0);
	(void)radix_tree_tag_clear(&r, 5, 0);
	KT_EXPECT(t, radix_tree_tagged(&r, 0));
	KT_EXPECT(t, radix_tree_tag_get(&r, 6, 0) && !radix_tree_tag_get(&r, 5, 0));
	KT_EXPECT(t, check_tree(t, &r, 3));
	// Clearing an empty or out-of-range index returns NULL and changes nothing.
	KT_EXPECT(t, !radix_tree_tag_clear(&r, 7, 0));
	KT_EXPECT(t, !radix_tree_tag_clear(&r, 1u << 20, 0));
	// Tags survive growth and go with a deleted item.
	(void)radix_tree_tag_set(&r, 4000, 1);
	KT_ASSERT_EQ(t, radix_tree_insert(&r, 300000, item(7)), 0);
	KT_EXPECT_EQ(t, r.height, 4);
	KT_EXPECT(t, radix_tree_tag_get(&r, 4000, 1) && radix_tree_tag_get(&r, 6, 0));
	KT_EXPECT(t, check_tree(t, &r, 4));
	KT_EXPECT(t, radix_tree_delete(&r, 4000) == item(4000));
	KT_EXPECT(t, !radix_tree_tagged(&r, 1));
	KT_EXPECT(t, check_tree(t, &r, 3));
	KT_EXPECT(t, radix_tree_delete(&r, 300000) == item(7));
	KT_EXPECT_EQ(t, r.height, 1);
	KT_EXPECT(t, radix_tree_tag_get(&r, 6, 0));
	// Height 0: the root tags belong to the one item.
	(void)radix_tree_delete(&r, 5);
	(void)radix_tree_delete(&r, 6);
	KT_ASSERT_EQ(t, radix_tree_insert(&r, 0, item(0)), 0);
	(void)radix_tree_tag_set(&r, 0, 1);
	KT_EXPECT(t, radix_tree_tag_get(&r, 0, 1));
	void* got[2];
	KT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&r, got, 0, 2, 1), 1);
	KT_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&r, got, 0, 2, 0), 0);
	KT_EXPECT(t, radix_tree_delete(&r, 0) == item(0));
	KT_EXPECT(t, !radix_tree_tagged(&r, 1));
}

void test_gang_lookup(ktest_ctx* t)
{
	radix_tree r;
	INIT_RADIX_TREE(&r, GFP_KERNEL);
	for (unsigned i : { 1u, 12u, 70u, 5000u })
		KT_ASSERT_EQ(t, radix_tree_insert(&r, i, item(i)), 0);
	void* got[8];
	KT_ASSERT_EQ(t, radix_tree_gang_lookup(&r, got, 10, 3), 3);
	KT_EXPECT(t, got[0] == item(12) && got[1] == item(70) && got[2] == item(5000));
	KT_EXPECT_EQ(t, radix_tree_gang_lookup(&r, got, 0, 8), 4);
	KT_EXPECT_EQ(t, radix_tree_gang_lookup(&r, got, 5001, 8), 0);
	KT_EXPECT_EQ(t, radix_tree_gang_lookup(&r, got, 0, 0), 0);
	void** slots[8];
	KT_ASSERT_EQ(t, radix_tree_gang_lookup_slot(&r, slots, 2, 8), 3);
	KT_EXPECT(t, *slots[0] == item(12) && slots[0] == radix_tree_lookup_slot(&r, 12));
	(void)radix_tree_tag_set(&r, 70, 1);
	(void)radix_tree_tag_set(&r, 1, 1);
	KT_ASSERT_EQ(t, radix_tree_gang_lookup_tag(&r, got, 2, 8, 1), 1);
	KT_EXPECT(t, got[0] == item(70));
	KT_ASSERT_EQ(t, radix_tree_gang_lookup_tag_slot(&r, slots, 0, 8, 1), 2);
	KT_EXPECT(t, *slots[0] == item(1) && *slots[1] == item(70));
	// A slot emptied behind a lookup's back (as a racing delete would):
	// the item forms skip it, the slot forms report it.
	void** s12 = radix_tree_lookup_slot(&r, 12);
	*s12 = nullptr;
	KT_EXPECT_EQ(t, radix_tree_gang_lookup(&r, got, 0, 8), 3);
	KT_EXPECT_EQ(t, radix_tree_gang_lookup_slot(&r, slots, 0, 8), 3);
	*s12 = item(12);
	for (unsigned i : { 1u, 12u, 70u, 5000u })
		(void)radix_tree_delete(&r, i);
	KT_EXPECT(t, !r.rnode);
}

void test_next_hole(ktest_ctx* t)
{
	radix_tree r;
	INIT_RADIX_TREE(&r, GFP_KERNEL);
	for (unsigned long i = 0xfffffffc; i; i++)
		KT_ASSERT_EQ(t, radix_tree_insert(&r, i, item(i & 7)), 0);
	for (unsigned i = 10; i < 14; i++)
		KT_ASSERT_EQ(t, radix_tree_insert(&r, i, item(i)), 0);
	KT_EXPECT_EQ(t, radix_tree_next_hole(&r, 0xfffffffd, 10), 0);
	KT_EXPECT_EQ(t, radix_tree_next_hole(&r, 10, 10), 14);
	KT_EXPECT_EQ(t, radix_tree_next_hole(&r, 10, 2), 12);
	KT_EXPECT_EQ(t, radix_tree_next_hole(&r, 9, 10), 9);
	// The first present index of a range, which stops at its end.
	struct { unsigned long first, end, want; } present[] = {
		{ 0, 10, 10 }, { 0, 11, 10 }, { 12, 100, 12 }, { 14, 0xfffffffc, 0xfffffffc },
		{ 14, 0xfffffffd, 0xfffffffc }, { 0xfffffffe, 0xffffffff, 0xfffffffe }, { 20, 20, 20 },
	};
	for (const auto& c : present)
		KT_EXPECT_EQ(t, radix_tree_next_present(&r, c.first, c.end), c.want);
	for (unsigned long i = 0xfffffffc; i; i++)
		(void)radix_tree_delete(&r, i);
	for (unsigned i = 10; i < 14; i++)
		(void)radix_tree_delete(&r, i);
	KT_EXPECT(t, !r.rnode);
}

void test_preload_reserve(ktest_ctx* t)
{
	// An atomic tree takes its nodes from the reserve: after a preload,
	// an insertion needing six nodes allocates nothing new.
	radix_tree r;
	INIT_RADIX_TREE(&r, GFP_ATOMIC);
	KT_ASSERT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
	unsigned long before = radix_tree_nodes_allocated();
	KT_EXPECT_EQ(t, radix_tree_insert(&r, 0x87654321, item(1)), 0);
	radix_tree_preload_end();
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), before);
	KT_EXPECT_EQ(t, r.height, 6);
	KT_EXPECT(t, check_tree(t, &r, 1));
	KT_EXPECT(t, radix_tree_delete(&r, 0x87654321) == item(1));
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), before - 6);
	// Refilling tops the reserve up to six again.
	KT_ASSERT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
	radix_tree_preload_end();
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), before);
}

// The preload's reserve is only the preloader's while preemption stays off
// up to radix_tree_preload_end (the preload left it on: another task could
// take the nodes between the preload and the insertion).
void radix_tree_preload_left_preemption_on(ktest_ctx* t)
{
	int before = preempt_count();
	KT_ASSERT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
	KT_EXPECT_EQ(t, preempt_count(), before + 1);
	radix_tree_preload_end();
	KT_EXPECT_EQ(t, preempt_count(), before);
}

// A model: which of a set of indexes are present and tagged.
struct model_entry { unsigned long index; bool present; bool tag[2]; };

void test_random_against_model(ktest_ctx* t)
{
	static model_entry m[240];
	u32 x = 2024;
	auto rnd = [&] { return x = x * 1664525 + 1013904223; };
	// Dense, medium and sparse indexes so the height moves between 1 and 6.
	static const unsigned widths[] = { 6, 9, 12, 20, 32 };
	for (unsigned i = 0; i < array_size(m); i++) {
		unsigned long idx;
		bool dup;
		do {
			unsigned w = widths[rnd() % 5];
			idx = w == 32 ? rnd() : rnd() & ((1ul << w) - 1);
			dup = false;
			for (unsigned j = 0; j < i; j++)
				dup |= m[j].index == idx;
		} while (dup);
		m[i] = { idx, false, { false, false } };
	}
	radix_tree r;
	INIT_RADIX_TREE(&r, GFP_KERNEL);
	long present = 0;
	unsigned long base = radix_tree_nodes_allocated();
	static void* got[256];
	for (unsigned step = 0; step < 1500; step++) {
		model_entry& e = m[rnd() % array_size(m)];
		void* it = &e;
		unsigned op = rnd() % 4;
		if (!e.present) {
			KT_ASSERT_EQ(t, radix_tree_insert(&r, e.index, it), 0);
			e.present = true;
			present++;
		} else if (op == 0) {
			KT_ASSERT(t, radix_tree_delete(&r, e.index) == it);
			e = { e.index, false, { false, false } };
			present--;
		} else {
			unsigned tag = op & 1;
			if (e.tag[tag])
				KT_ASSERT(t, radix_tree_tag_clear(&r, e.index, tag) == it);
			else
				KT_ASSERT(t, radix_tree_tag_set(&r, e.index, tag) == it);
			e.tag[tag] = !e.tag[tag];
		}
		if (step % 25)
			continue;
		if (!check_tree(t, &r, present))
			return;
		// Gang lookups from a random start, plain and by tag, against
		// the model's sorted view.
		unsigned long from = rnd() & ((1ul << widths[rnd() % 5] % 32) - 1);
		for (int tag = -1; tag < 2; tag++) {
			unsigned n = tag < 0 ? radix_tree_gang_lookup(&r, got, from, array_size(got))
				: radix_tree_gang_lookup_tag(&r, got, from, array_size(got), tag);
			unsigned want = 0;
			for (const auto& me : m)
				want += me.present && me.index >= from && (tag < 0 || me.tag[tag]);
			if (n != want) {
				ktest_fail(t, __FILE__, __LINE__, "step %u tag %d from %lx: %u found, want %u", step, tag, from, n, want);
				return;
			}
			for (unsigned i = 0; i < n; i++) {
				auto* me = static_cast<model_entry*>(got[i]);
				if (me->index < from || (i && static_cast<model_entry*>(got[i - 1])->index >= me->index) ||
				    (tag >= 0 && !me->tag[tag])) {
					ktest_fail(t, __FILE__, __LINE__, "step %u tag %d: bad result %u", step, tag, i);
					return;
				}
			}
		}
		// The first present index in a random range, against the model.
		{
			const unsigned long span = rnd() & ((1ul << widths[rnd() % 5] % 32) - 1);
			const unsigned long end = from + span < from ? ~0ul : from + span;
			unsigned long want = end;
			for (const auto& me : m)
				if (me.present && me.index >= from && me.index < end && me.index < want)
					want = me.index;
			const unsigned long at = radix_tree_next_present(&r, from, end);
			if (at != want) {
				ktest_fail(t, __FILE__, __LINE__, "step %u: next present in [%lx, %lx) %lx, want %lx", step, from,
					end, at, want);
				return;
			}
		}
		for (const auto& me : m) {
			if (radix_tree_lookup(&r, me.index) != (me.present ? &me : nullptr)) {
				ktest_fail(t, __FILE__, __LINE__, "lookup of %lx wrong", me.index);
				return;
			}
		}
	}
	for (auto& e : m)
		if (e.present)
			KT_EXPECT(t, radix_tree_delete(&r, e.index) == &e);
	KT_EXPECT(t, !r.rnode && !r.height && !radix_tree_tagged(&r, 0) && !radix_tree_tagged(&r, 1));
	KT_EXPECT_EQ(t, radix_tree_nodes_allocated(), base);
}

} // namespace

KTEST_SUITE(radix,
	KTEST_CASE(test_maxindex_table),
	KTEST_CASE(test_grow_and_shrink),
	KTEST_CASE(test_tags),
	KTEST_CASE(test_gang_lookup),
	KTEST_CASE(test_next_hole),
	KTEST_CASE(test_preload_reserve),
	KTEST_CASE(radix_tree_preload_left_preemption_on),
	KTEST_CASE(test_random_against_model));

// Priority search trees: structure invariants and overlap queries against
// a brute-force scan.
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/prio_tree.h>
#include <initializer_list>

namespace {

// Exercises prio_tree insertion, deletion, range queries and node replacement on a shared pool of
// intervals, iv. Each pool entry embeds the tree's node beside two flags: in_tree, which the tests
// update by hand as they insert and delete, and seen, which check_query uses to catch repeats.
// check_tree verifies the top and lets check_subtree walk the links below it, while check_query
// compares the iterator's results with a scan of the pool. That scan trusts in_tree, so the flag
// has to be right for the whole pool before a query is checked.
struct interval {
	prio_tree_entry node;
	bool in_tree;
	bool seen;
};

constexpr unsigned N = 400;
interval iv[N];

interval* of(prio_tree_entry* n) { return container_of(n, &interval::node); }

// Clears the flags without unlinking anything, so the entry must already be out of its tree.
void make(interval* i, unsigned long start, unsigned long last)
{
	i->node.start = start;
	i->node.last = last;
	i->in_tree = i->seen = false;
}

// Heap order (larger last higher; on ties the smaller start higher), links
// and the bound on last; returns the node count or -1.
long check_subtree(ktest_ctx* t, prio_tree_index* root, prio_tree_entry* n)
{
	long count = 1;
	for (prio_tree_entry* c : { n->left, n->right }) {
		// A missing child is a link back to the node itself; following it would recurse without
		// end.
		if (c == n)
			continue;
		if (c->parent != n) {
			ktest_fail(t, __FILE__, __LINE__, "[%lu,%lu]: child's parent link broken", n->start, n->last);
			return -1;
		}
		// With [5,100] and [0,0], the first must be above. With [3,8] and [5,8] the ends tie, so
		// the smaller start, 3, goes above.
		if (c->last > n->last || (c->last == n->last && c->start < n->start)) {
			ktest_fail(t, __FILE__, __LINE__, "[%lu,%lu] above [%lu,%lu] breaks the heap order",
				n->start, n->last, c->start, c->last);
			return -1;
		}
		long sub = check_subtree(t, root, c);
		if (sub < 0)
			return -1;
		count += sub;
	}
	return count;
}

bool check_tree(ktest_ctx* t, prio_tree_index* root, long expected)
{
	long count = 0;
	if (root->prio_tree_node) {
		prio_tree_entry* top = root->prio_tree_node;
		if (!prio_tree_is_top(top)) {
			ktest_fail(t, __FILE__, __LINE__, "top node's parent is not itself");
			return false;
		}
		// Seven bits give a bound of 127. At 32 bits the shift would equal the width of a 32-bit
		// unsigned long, which is undefined, so the bound is written out.
		unsigned long max = root->index_bits >= 32 ? ~0ul : (1ul << root->index_bits) - 1;
		if (top->last > max) {
			ktest_fail(t, __FILE__, __LINE__, "last %lu beyond %u index bits", top->last, root->index_bits);
			return false;
		}
		count = check_subtree(t, root, top);
		if (count < 0)
			return false;
	} else if (root->index_bits != 1) {
		ktest_fail(t, __FILE__, __LINE__, "empty tree with %u index bits", root->index_bits);
		return false;
	}
	// A subtree that lost its link still leaves a well-formed tree; only the count shows it.
	if (count != expected) {
		ktest_fail(t, __FILE__, __LINE__, "%ld nodes, expected %ld", count, expected);
		return false;
	}
	return true;
}

// Every stored interval overlapping [first, last] is returned exactly once.
bool check_query(ktest_ctx* t, prio_tree_index* root, unsigned long first, unsigned long last)
{
	for (auto& i : iv)
		i.seen = false;
	prio_tree_iter it;
	prio_tree_iter_init(&it, root, first, last);
	unsigned found = 0;
	while (prio_tree_entry* n = prio_tree_iter_step(&it)) {
		interval* i = of(n);
		// Both ends are inclusive: [5,100] overlaps the query [50,60] because 5 <= 60 and 100 >=
		// 50.
		if (i->seen || !i->in_tree || n->start > last || n->last < first) {
			ktest_fail(t, __FILE__, __LINE__, "query [%lu,%lu]: wrong result [%lu,%lu]", first, last, n->start, n->last);
			return false;
		}
		i->seen = true;
		if (++found > N)
			break;
	}
	// The loop above catches wrong or repeated results; this one catches those left out.
	for (auto& i : iv)
		if (i.in_tree && !i.seen && i.node.start <= last && i.node.last >= first) {
			ktest_fail(t, __FILE__, __LINE__, "query [%lu,%lu]: missed [%lu,%lu]", first, last,
				i.node.start, i.node.last);
			return false;
		}
	return true;
}

void test_top_and_duplicates(ktest_ctx* t)
{
	prio_tree_index root;
	prio_tree_index_init(&root, PRIO_TREE_RAW);
	make(&iv[0], 0, 0);
	make(&iv[1], 5, 100);
	make(&iv[2], 5, 100);
	KT_EXPECT(t, prio_tree_add_node(&root, &iv[0].node) == &iv[0].node);
	iv[0].in_tree = true;
	unsigned bits = root.index_bits;
	KT_EXPECT(t, prio_tree_add_node(&root, &iv[1].node) == &iv[1].node);
	iv[1].in_tree = true;
	KT_EXPECT(t, root.prio_tree_node == &iv[1].node);
	KT_EXPECT(t, root.index_bits > bits);
	// 100 needs seven bits, since 64 <= 100 < 128.
	KT_EXPECT_EQ(t, root.index_bits, 7);
	KT_EXPECT(t, check_tree(t, &root, 2));
	// A query for [50, 60] yields only [5, 100].
	prio_tree_iter it;
	prio_tree_iter_init(&it, &root, 50, 60);
	KT_EXPECT(t, prio_tree_iter_step(&it) == &iv[1].node);
	KT_EXPECT(t, prio_tree_iter_step(&it) == nullptr);
	// The same interval again: the existing node comes back.
	KT_EXPECT(t, prio_tree_add_node(&root, &iv[2].node) == &iv[1].node);
	// Still two nodes: iv[2] was not linked, so its in_tree stays false.
	KT_EXPECT(t, check_tree(t, &root, 2));
	prio_tree_delete_node(&root, &iv[1].node);
	KT_EXPECT(t, root.prio_tree_node == &iv[0].node);
	prio_tree_delete_node(&root, &iv[0].node);
	KT_EXPECT(t, prio_tree_empty(&root));
	KT_EXPECT_EQ(t, root.index_bits, 1);
	prio_tree_iter_init(&it, &root, 0, ~0ul);
	KT_EXPECT(t, !prio_tree_iter_step(&it));
}

void test_random_against_scan(ktest_ctx* t)
{
	prio_tree_index root;
	prio_tree_index_init(&root, PRIO_TREE_RAW);
	// The fixed seed repeats the same sequence of intervals and steps on each run.
	u32 x = 77;
	auto rnd = [&] { return x = x * 1664525 + 1013904223; };
	long live = 0;
	for (unsigned i = 0; i < N; i++) {
		// Short and long intervals, small and large offsets, some at
		// the top of the range, and repeated starts.
		unsigned long start, len;
		switch (rnd() % 4) {
		case 0: start = rnd() % 64; len = rnd() % 8; break;
		case 1: start = rnd() % 4096; len = rnd() % 512; break;
		case 2: start = rnd() >> 1; len = rnd() % 100000; break;
		default: start = 0xffffffff - rnd() % 1000; len = 0; break;
		}
		unsigned long last = start + len < start ? 0xffffffff : start + len;
		make(&iv[i], start, last);
	}
	// Each step toggles one random entry: inserted if absent, deleted if present.
	for (unsigned step = 0; step < 2 * N; step++) {
		interval* i = &iv[rnd() % N];
		if (!i->in_tree) {
			prio_tree_entry* got = prio_tree_add_node(&root, &i->node);
			if (got != &i->node) {
				// Only an identical interval may be returned instead.
				KT_ASSERT(t, got->start == i->node.start && got->last == i->node.last);
				// The entry stays out of the tree, so neither in_tree nor live may change.
				continue;
			}
			i->in_tree = true;
			live++;
		} else {
			prio_tree_delete_node(&root, &i->node);
			i->in_tree = false;
			live--;
		}
		if (!check_tree(t, &root, live))
			return;
		// Only steps divisible by 8 go on to a query; the structure check above follows each
		// insertion or deletion.
		if (step % 8)
			continue;
		static const unsigned long widths[] = { 0, 10, 1000, 1ul << 20, 0xffffffff };
		// One query in five starts at 0; of the others about three quarters start below 5000,
		// where the short offsets lie, and the rest anywhere.
		unsigned long first = rnd() % 5 == 0 ? 0 : rnd() % 4 ? rnd() % 5000 : rnd();
		unsigned long w = widths[rnd() % 5];
		// A sum that wraps is cut to the top of the range: 5 + 0xffffffff gives 4, which is below
		// 5, so last becomes 0xffffffff.
		unsigned long last = first + w < first ? 0xffffffff : first + w;
		if (!check_query(t, &root, first, last))
			return;
	}
	KT_EXPECT(t, check_query(t, &root, 0, 0xffffffff));
	KT_EXPECT(t, check_query(t, &root, 0xffffffff, 0xffffffff));
	for (auto& i : iv)
		if (i.in_tree) {
			prio_tree_delete_node(&root, &i.node);
			i.in_tree = false;
			live--;
		}
	KT_EXPECT(t, prio_tree_empty(&root));
	KT_EXPECT_EQ(t, live, 0);
}

void test_swap_node(ktest_ctx* t)
{
	prio_tree_index root;
	prio_tree_index_init(&root, PRIO_TREE_RAW);
	for (unsigned i = 0; i < 20; i++) {
		// The starts differ, so no insertion meets a duplicate.
		make(&iv[i], i * 3, i * 3 + 5);
		KT_ASSERT(t, prio_tree_add_node(&root, &iv[i].node) == &iv[i].node);
		iv[i].in_tree = true;
	}
	for (unsigned i = 20; i < N; i++)
		iv[i].in_tree = false;
	// A node with the same interval takes another's place.
	interval& old = iv[7];
	interval repl;
	// The heap order depends on start and last alone, so an equal interval, here [21,26], can take
	// over the position without moving other nodes.
	make(&repl, old.node.start, old.node.last);
	(void)prio_tree_swap_node(&root, &old.node, &repl.node);
	old.in_tree = false;
	KT_EXPECT(t, check_tree(t, &root, 20));
	prio_tree_iter it;
	// The point 21 lies in both [18,23] and [21,26], so the replacement need not come first and
	// the loop looks through all results.
	prio_tree_iter_init(&it, &root, old.node.start, old.node.start);
	bool found = false;
	while (prio_tree_entry* n = prio_tree_iter_step(&it))
		found |= n == &repl.node;
	KT_EXPECT(t, found);
}

} // namespace

KTEST_SUITE(prio_tree,
	KTEST_CASE(test_top_and_duplicates),
	KTEST_CASE(test_random_against_scan),
	KTEST_CASE(test_swap_node));

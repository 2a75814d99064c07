// Red-black trees: ordering and the colour invariants after every change.
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/rbtree.h>

namespace {

// The tree links through the embedded node, and rb_entry gets back from a node to its item.
// in_tree is maintained by insert and by the random test's erases only; the other tests erase or
// replace without clearing it.
struct item {
	rbtree_node node;
	u32 key;
	bool in_tree;
};

constexpr unsigned N = 3000;
// Shared by the tests, each of which starts from an empty root of its own. Links and flags left by
// an earlier test do no harm, because insert rewrites them before an item is used.
item items[N];

u32 lcg_state;
u32 lcg() { return lcg_state = lcg_state * 1664525 + 1013904223; }

// Inserts, allowing duplicates (they go to the right).
void insert(rb_root* root, item* it)
{
	// link addresses the pointer the new node will be stored in, so an empty tree needs no special
	// case: the loop is skipped, parent stays null and the node lands in root->rb_node.
	rbtree_node** link = &root->rb_node;
	rbtree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		link = it->key < rb_entry(parent, &item::node)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
	it->in_tree = true;
}

// Returns the black height of the subtree, or -1 after reporting a broken rule.
int check_subtree(ktest_ctx* t, const rbtree_node* n, const rbtree_node* parent, unsigned* count)
{
	if (!n)
		return 1;
	// The caller passes the expected parent, null for the root, so a rotation that leaves a stale
	// up link shows here.
	if (rb_parent(n) != parent) {
		ktest_fail(t, __FILE__, __LINE__, "node %p: parent link broken", n);
		return -1;
	}
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right)))) {
		ktest_fail(t, __FILE__, __LINE__, "red node %p has a red child", n);
		return -1;
	}
	(*count)++;
	int l = check_subtree(t, n->rb_left, n, count);
	int r = check_subtree(t, n->rb_right, n, count);
	if (l < 0 || r < 0)
		return -1;
	if (l != r) {
		ktest_fail(t, __FILE__, __LINE__, "node %p: black heights %d and %d", n, l, r);
		return -1;
	}
	// A null child counts 1, so a red leaf gives 1 and a black leaf 2.
	return l + rb_is_black(n);
}

// All invariants: structure, colours, black heights, order and size.
bool check_tree(ktest_ctx* t, const rb_root* root, unsigned expected)
{
	unsigned count = 0;
	if (root->rb_node && !rb_is_black(root->rb_node)) {
		ktest_fail(t, __FILE__, __LINE__, "root is red");
		return false;
	}
	if (check_subtree(t, root->rb_node, nullptr, &count) < 0)
		return false;
	if (count != expected) {
		ktest_fail(t, __FILE__, __LINE__, "%u nodes, expected %u", count, expected);
		return false;
	}
	unsigned walked = 0;
	u32 last = 0;
	// rb_next climbs parent links, which check_subtree has already verified. Equal neighbours
	// pass, as duplicates are allowed.
	for (rbtree_node* n = rb_first(root); n; n = rb_next(n), walked++) {
		u32 k = rb_entry(n, &item::node)->key;
		if (walked && k < last) {
			ktest_fail(t, __FILE__, __LINE__, "out of order: %u after %u", k, last);
			return false;
		}
		last = k;
	}
	unsigned back = 0;
	for (rbtree_node* n = rb_last(root); n; n = rb_prev(n))
		back++;
	if (walked != expected || back != expected) {
		ktest_fail(t, __FILE__, __LINE__, "walks: %u forward, %u back, expected %u", walked, back, expected);
		return false;
	}
	return true;
}

void test_random_insert_erase(ktest_ctx* t)
{
	rb_root root = { nullptr };
	lcg_state = 42;
	unsigned size = 0;
	for (unsigned i = 0; i < N; i++) {
		items[i].key = lcg() % 5000;   // some duplicates
		insert(&root, &items[i]);
		size++;
		if (!check_tree(t, &root, size))
			return;
	}
	// Erase in a random order, checking after each.
	for (unsigned done = 0; done < N; done++) {
		unsigned j = lcg() % N;
		// Probing ends because N - done items, at least one, are still in the tree.
		while (!items[j].in_tree)
			j = (j + 1) % N;
		rb_erase(&items[j].node, &root);
		items[j].in_tree = false;
		size--;
		if (!check_tree(t, &root, size))
			return;
		// Reinsert some to mix growth and shrinkage.
		if (done % 7 == 0 && done + 1 < N) {
			// The key may change only while the item is out of the tree. The item is erased again
			// at once, so size stays right for the check.
			items[j].key = lcg() % 5000;
			insert(&root, &items[j]);
			rb_erase(&items[j].node, &root);
			items[j].in_tree = false;
			if (!check_tree(t, &root, size))
				return;
		}
	}
	KT_EXPECT(t, RB_EMPTY_ROOT(&root));
	KT_EXPECT(t, !rb_first(&root) && !rb_last(&root));
}

void test_ascending_erase_every_second(ktest_ctx* t)
{
	rb_root root = { nullptr };
	for (unsigned i = 0; i < 1000; i++) {
		items[i].key = i + 1;
		insert(&root, &items[i]);
	}
	KT_ASSERT(t, check_tree(t, &root, 1000));
	// Item i holds key i + 1, so the odd indexes take out the even keys and leave 1, 3, ... 999.
	for (unsigned i = 1; i < 1000; i += 2)
		rb_erase(&items[i].node, &root);
	KT_ASSERT(t, check_tree(t, &root, 500));
	u32 want = 1;
	for (rbtree_node* n = rb_first(&root); n; n = rb_next(n), want += 2)
		KT_ASSERT_EQ(t, rb_entry(n, &item::node)->key, want);
	// 500 steps of 2 from 1 end at 1001.
	KT_EXPECT_EQ(t, want, 1001);
	KT_EXPECT(t, !rb_next(rb_last(&root)));
	KT_EXPECT(t, !rb_prev(rb_first(&root)));
}

void test_empty_node_and_replace(ktest_ctx* t)
{
	rb_root root = { nullptr };
	item lone = {};
	RB_CLEAR_NODE(&lone.node);
	KT_EXPECT(t, RB_EMPTY_NODE(&lone.node));
	KT_EXPECT(t, !rb_next(&lone.node) && !rb_prev(&lone.node));
	for (unsigned i = 0; i < 15; i++) {
		items[i].key = i * 10;
		insert(&root, &items[i]);
	}
	// Replace an inner node with a new one of the same key.
	item repl = {};
	// items[7] has key 7 * 10 = 70. rb_replace_node compares no keys, so a different one could
	// break the order.
	repl.key = 70;
	rbtree_node* victim = &items[7].node;
	rb_replace_node(victim, &repl.node, &root);
	KT_ASSERT(t, check_tree(t, &root, 15));
	bool found = false;
	// Looks for the address, since check_tree would also pass with the old node still linked.
	for (rbtree_node* n = rb_first(&root); n; n = rb_next(n))
		found |= n == &repl.node;
	KT_EXPECT(t, found);
	// And the root.
	item r2 = {};
	r2.key = rb_entry(root.rb_node, &item::node)->key;
	rbtree_node* old_root = root.rb_node;
	rb_replace_node(old_root, &r2.node, &root);
	// The root has no parent link to redirect, so the root pointer itself must change.
	KT_EXPECT(t, root.rb_node == &r2.node);
	KT_EXPECT(t, check_tree(t, &root, 15));
}

} // namespace

KTEST_SUITE(rbtree,
	KTEST_CASE(test_random_insert_erase),
	KTEST_CASE(test_ascending_erase_every_second),
	KTEST_CASE(test_empty_node_and_replace));

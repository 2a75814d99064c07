// Priority lists and the pointer heap.
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/log2.h>
#include <zuvex/plist.h>
#include <zuvex/prio_heap.h>
#include "log_capture.h"

namespace {

// Runs priority-list operations and, after each batch, has check_plist walk the whole list to
// confirm both of its linkages. Each waiter pairs a list node with an insertion number, which is
// what lets the walk tell whether nodes of equal priority kept their order. The random test shares
// that walk with the fixed one. The heap test stores plain integers as pointers and judges the
// heap by what each insert hands back; the power-of-two helpers are checked on edge values.
struct waiter {
	plist_member node;
	unsigned seq;   // insertion order
};

// The node list ascends by priority and, among equals, by insertion; the
// priority list holds exactly the first node of each priority.
bool check_plist(ktest_ctx* t, plist_anchor* head, unsigned expected)
{
	unsigned n = 0;
	// The expected next entry of the priority list. It advances only when the node walk meets a
	// new priority, so both lists are compared in one pass.
	list_head* rep = head->prio_list.next;
	const waiter* prev = nullptr;
	list_for_each(p, &head->node_list) {
		const waiter* w = container_of(container_of(p, &plist_member::node_list), &waiter::node);
		bool first_of_prio = !prev || prev->node.prio != w->node.prio;
		// Equal priorities must have rising seq; a lower priority after a higher one fails
		// whatever the seq.
		if (prev && (prev->node.prio > w->node.prio || (!first_of_prio && prev->seq > w->seq))) {
			ktest_fail(t, __FILE__, __LINE__, "node list out of order at prio %d", w->node.prio);
			return false;
		}
		if (first_of_prio) {
			if (rep != &w->node.prio_list) {
				ktest_fail(t, __FILE__, __LINE__, "prio %d: wrong priority-list entry", w->node.prio);
				return false;
			}
			rep = rep->next;
		} else if (!list_empty(&w->node.prio_list)) {
			ktest_fail(t, __FILE__, __LINE__, "prio %d: second node on the priority list", w->node.prio);
			return false;
		}
		prev = w;
		n++;
	}
	// Back at the anchor means no priority-list entry was left over after the last group.
	if (rep != &head->prio_list || n != expected) {
		ktest_fail(t, __FILE__, __LINE__, "%u nodes (want %u), priority list %s", n, expected,
			rep == &head->prio_list ? "complete" : "too long");
		return false;
	}
	return true;
}

void test_plist_order(ktest_ctx* t)
{
	plist_anchor head;
	plist_head_init(&head);
	waiter w[4];
	static const int prios[] = { 5, 3, 5, 1 };
	for (unsigned i = 0; i < 4; i++) {
		plist_node_init(&w[i].node, prios[i]);
		w[i].seq = i;
		plist_insert(&w[i].node, &head);
	}
	KT_ASSERT(t, check_plist(t, &head, 4));
	// Indexes into w: priority 1 is w[3], 3 is w[1], then the two 5s in insertion order, w[0]
	// before w[2].
	static const unsigned order[] = { 3, 1, 0, 2 };
	list_head* p = head.node_list.next;
	for (unsigned i : order) {
		KT_EXPECT(t, p == &w[i].node.node_list);
		p = p->next;
	}
	KT_EXPECT(t, plist_first(&head) == &w[3].node);
	// Removing the first 5 makes the second 5 the group's entry.
	plist_remove(&w[0].node, &head);
	KT_EXPECT(t, !list_empty(&w[2].node.prio_list));
	KT_EXPECT(t, plist_node_empty(&w[0].node));
	KT_EXPECT(t, check_plist(t, &head, 3));
	// Removing the last node of the list, which represents its group.
	plist_remove(&w[2].node, &head);
	KT_EXPECT(t, check_plist(t, &head, 2));
	plist_remove(&w[3].node, &head);
	plist_remove(&w[1].node, &head);
	KT_EXPECT(t, plist_head_empty(&head) && list_empty(&head.prio_list));
}

void test_plist_random(ktest_ctx* t)
{
	static waiter w[300];
	plist_anchor head;
	plist_head_init(&head);
	u32 x = 7;
	unsigned seq = 0, count = 0;
	// Every node must read as unlinked before the first plist_node_empty test below.
	for (auto& e : w)
		plist_node_init(&e.node, 0);
	for (unsigned round = 0; round < 2000; round++) {
		// The fixed seed and wrapping 32-bit arithmetic give the same sequence on every run.
		x = x * 1103515245 + 12345;
		waiter& e = w[(x >> 8) % 300];
		if (plist_node_empty(&e.node)) {
			// Priorities run from -3 to 8, so up to 300 nodes share 12 values and ties are
			// frequent. A node that comes back gets a fresh seq, since it now belongs behind its
			// equals.
			plist_node_init(&e.node, static_cast<int>((x >> 20) % 12) - 3);
			e.seq = seq++;
			plist_insert(&e.node, &head);
			count++;
		} else {
			plist_remove(&e.node, &head);
			count--;
		}
		if (!check_plist(t, &head, count))
			return;
	}
}

void test_plist_insert_linked_warns(ktest_ctx* t)
{
	plist_anchor head;
	plist_head_init(&head);
	waiter a;
	plist_node_init(&a.node, 1);
	a.seq = 0;
	plist_insert(&a.node, &head);
	// The warning's report changes global state: keep it to this test.
	unsigned long taint = tainted_mask;
	int oops = oops_in_progress, locks = lock_debugging;
	log_capture log;
	plist_member b;
	plist_node_init(&b, 2);
	plist_insert(&b, &head);
	// The first insert of b must log no warning, so the text found after the second one can only
	// come from the repeat.
	KT_EXPECT(t, !strstr(log.text(), "cut here"));
	plist_insert(&b, &head);   // already linked
	KT_EXPECT(t, strstr(log.text(), "cut here") != nullptr);
	tainted_mask = taint;
	oops_in_progress = oops;
	lock_debugging = locks;
}

// The pointers are compared as numbers and never dereferenced. With "greater than" as the order,
// the largest value sits at ptrs[0] and is the one to go when the heap is full.
int value_gt(void* a, void* b) { return reinterpret_cast<uintptr>(a) > reinterpret_cast<uintptr>(b); }
void* val(uintptr v) { return reinterpret_cast<void*>(v); }

void test_ptr_heap_keeps_smallest(ktest_ctx* t)
{
	ptr_heap h;
	// The size is given in bytes, so three pointers' worth gives max 3.
	KT_ASSERT_EQ(t, ptr_heap_init(&h, 3 * sizeof(void*), GFP_KERNEL, value_gt), 0);
	KT_EXPECT_EQ(t, h.max, 3);
	KT_EXPECT(t, ptr_heap_insert(&h, val(5)) == nullptr);
	KT_EXPECT(t, ptr_heap_insert(&h, val(1)) == nullptr);
	KT_EXPECT(t, ptr_heap_insert(&h, val(4)) == nullptr);
	// The full heap holds 5, 1, 4: inserting 2 pushes out 5, then 3 pushes out 4, and 9 exceeds
	// the top, 3, so it comes straight back.
	KT_EXPECT(t, ptr_heap_insert(&h, val(2)) == val(5));
	KT_EXPECT(t, ptr_heap_insert(&h, val(3)) == val(4));
	KT_EXPECT(t, ptr_heap_insert(&h, val(9)) == val(9));
	KT_EXPECT_EQ(t, h.size, 3);
	KT_EXPECT(t, h.ptrs[0] == val(3));
	uintptr sum = 0;
	for (int i = 0; i < h.size; i++)
		sum += reinterpret_cast<uintptr>(h.ptrs[i]);
	KT_EXPECT_EQ(t, sum, 6);
	ptr_heap_free(&h);

	// A longer stream: the heap ends with the 16 smallest, max on top.
	KT_ASSERT_EQ(t, ptr_heap_init(&h, 16 * sizeof(void*), GFP_KERNEL, value_gt), 0);
	u32 x = 99;
	unsigned dropped = 0;
	for (unsigned i = 0; i < 500; i++) {
		x = x * 1664525 + 1013904223;
		// Values lie between 1000 and 5999, so none is null and a non-null result always means a
		// pointer was dropped.
		dropped += ptr_heap_insert(&h, val(1000 + (x >> 16) % 5000)) != nullptr;
	}
	// The first 16 inserts fill the heap; each later one returns a pointer, duplicates included.
	KT_EXPECT_EQ(t, dropped, 500 - 16);
	// The parent of slot i is (i - 1) / 2, for example slot 2 for slot 5; no child may exceed its
	// parent.
	for (int i = 1; i < h.size; i++)
		KT_EXPECT(t, !value_gt(h.ptrs[i], h.ptrs[(i - 1) / 2]));
	ptr_heap_free(&h);

	// Capacity 0 drops every pointer.
	KT_ASSERT_EQ(t, ptr_heap_init(&h, 0, GFP_KERNEL, value_gt), 0);
	KT_EXPECT(t, ptr_heap_insert(&h, val(1)) == val(1));
	ptr_heap_free(&h);
}

void test_log2(ktest_ctx* t)
{
	KT_EXPECT(t, is_power_of_2(1) && is_power_of_2(0x80000000ul) && !is_power_of_2(0) && !is_power_of_2(6));
	KT_EXPECT_EQ(t, roundup_pow_of_two(1), 1);
	KT_EXPECT_EQ(t, roundup_pow_of_two(5), 8);
	// One above 2^30 must round up to 2^31, the top bit of a 32-bit word.
	KT_EXPECT_EQ(t, roundup_pow_of_two(0x40000001ul), 0x80000000ul);
}

} // namespace

KTEST_SUITE(plist,
	KTEST_CASE(test_plist_order),
	KTEST_CASE(test_plist_random),
	KTEST_CASE(test_plist_insert_linked_warns),
	KTEST_CASE(test_ptr_heap_keeps_smallest),
	KTEST_CASE(test_log2));

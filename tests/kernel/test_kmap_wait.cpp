// Persistent high-memory mappings when every slot is taken: a further
// kmap waits for a kunmap instead of stopping the machine.
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include "ktest_threads.h"

namespace {

bool have_high_pages() { return contig_page_data.node_zones[ZONE_HIGHMEM].present > 0; }

struct kmap_waiter {
	page* pg;
	void* addr;
};
void kmap_body(void* p)
{
	auto* w = static_cast<kmap_waiter*>(p);
	w->addr = kmap(w->pg);
}

void test_kmap_spun_forever_with_all_slots_in_use(ktest_ctx* t)
{
	page** held = kzalloc_array<page*>(LAST_PKMAP, GFP_KERNEL);
	KT_ASSERT(t, held);
	// Created before the slots run out: making a task may map pages too.
	kmap_waiter w{alloc_page(GFP_HIGHUSER), nullptr};
	ktest_thread th;
	bool have_thread = w.pg && ktest_thread_create(&th, kmap_body, &w, "kmap-waiter");
	KT_EXPECT(t, have_thread);
	kmap_drop_unused_entries();
	// Take every slot nobody else holds.
	unsigned n = 0;
	for (unsigned i = 0; i < LAST_PKMAP; i++)
		if (pkmap_slot_count(i) == 0)
			n++;
	bool ok = true;
	for (unsigned i = 0; i < n && ok; i++) {
		held[i] = alloc_page(GFP_HIGHUSER);
		ok = held[i] && page_is_highmem(held[i]);
		if (ok)
			(void)kmap(held[i]);
	}
	KT_EXPECT(t, ok);
	unsigned in_use = 0;
	for (unsigned i = 0; i < LAST_PKMAP; i++)
		if (pkmap_slot_count(i) >= 2)
			in_use++;
	KT_EXPECT_EQ(t, in_use, LAST_PKMAP);

	if (have_thread) {
		if (!ok) {
			// Too few high pages: let the waiter map without waiting.
			for (unsigned i = 0; i < n; i++) {
				if (held[i]) {
					kunmap(held[i]);
					__free_page(held[i]);
					held[i] = nullptr;
				}
			}
		}
		ktest_thread_start(&th);
	}
	if (ok && have_thread) {
		KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task); }));
		KT_EXPECT(t, w.addr == nullptr);
		// Freeing one slot lets the waiter have exactly that one.
		void* freed = page_address(held[n / 2]);
		kunmap(held[n / 2]);
		ktest_thread_join(&th);
		KT_EXPECT(t, w.addr == freed);
		KT_EXPECT(t, page_address(w.pg) == w.addr);
		KT_EXPECT(t, page_address(held[n / 2]) == nullptr);
		held[n / 2] = nullptr;
		kunmap(w.pg);
		__free_page(w.pg);
	} else if (have_thread) {
		ktest_thread_join(&th);
		kunmap(w.pg);
		__free_page(w.pg);
	}
	for (unsigned i = 0; i < n; i++) {
		if (!held[i])
			continue;
		kunmap(held[i]);
		__free_page(held[i]);
	}
	kmap_drop_unused_entries();
	kfree(held);
}

} // namespace

KTEST_SUITE_ENABLED(mm_kmap_wait, have_high_pages, KTEST_CASE(test_kmap_spun_forever_with_all_slots_in_use));

// Freed vmalloc ranges: their records outlive readers that started before
// the purge (a grace period), and a second vfree of an address is refused.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include "log_capture.h"

namespace {

void test_purged_range_records_outlive_readers(ktest_ctx* t)
{
	rcu_barrier();
	void* v = vmalloc(3 * PAGE_SIZE);
	KT_ASSERT(t, v);
	unsigned long start = reinterpret_cast<unsigned long>(v);
	vmap_range* r = vmap_range_find(start);
	KT_ASSERT(t, r);
	vfree(v);
	rcu_read_lock();
	// The purge unlinks the record; this reader may still hold it.
	vm_unmap_aliases();
	KT_EXPECT(t, vmap_range_find(start) == nullptr);
	KT_EXPECT(t, vmap_records_awaiting_grace() >= 1);
	// Not back in the allocator yet: new records of its size are others.
	void* fresh[8];
	for (auto& f : fresh) {
		f = kmalloc(sizeof(vmap_range), GFP_ATOMIC);
		KT_EXPECT(t, f != r);
	}
	KT_EXPECT_EQ(t, r->start, start);
	KT_EXPECT_EQ(t, r->end, start + 4 * PAGE_SIZE);
	rcu_read_unlock();
	for (auto& f : fresh)
		kfree(f);
	rcu_barrier();
	KT_EXPECT_EQ(t, vmap_records_awaiting_grace(), 0ul);
}

// The range of a freed area stayed in the tree (lazily freed) with its
// area pointer: a second vfree found it and freed the area record again.
void test_second_vfree_freed_the_area_record_again(ktest_ctx* t)
{
	void* v = vmalloc(PAGE_SIZE);
	KT_ASSERT(t, v);
	vfree(v);
	{
		log_capture log;
		vfree(v);
		KT_EXPECT(t, strstr(log.text(), "Trying to vfree() nonexistent vm area") != nullptr);
	}
	// The allocator still works and hands out sound areas.
	void* a = vmalloc(PAGE_SIZE);
	void* b = vmalloc(PAGE_SIZE);
	KT_ASSERT(t, a && b && a != b);
	memset(a, 1, PAGE_SIZE);
	memset(b, 2, PAGE_SIZE);
	vfree(a);
	vfree(b);
}

// Short-lived mappings: a chunk whose pages were all mapped and unmapped
// goes away after a grace period too.
void test_dirty_chunk_freed_after_a_grace_period(ktest_ctx* t)
{
	rcu_barrier();
	page* pages[32];
	for (auto& p : pages) {
		p = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, p);
	}
	// 32-page slots fill a fresh 1024-page chunk in 32 mappings (or
	// finish a partly used one sooner).
	bool freed = false;
	for (int i = 0; i < 64 && !freed; i++) {
		void* m = vm_map_ram(pages, 32, -1, PAGE_KERNEL);
		KT_ASSERT(t, m);
		rcu_read_lock();
		vm_unmap_ram(m, 32);
		freed = vmap_records_awaiting_grace() > 0;
		rcu_read_unlock();
	}
	KT_EXPECT(t, freed);
	rcu_barrier();
	vm_unmap_aliases();
	rcu_barrier();
	KT_EXPECT_EQ(t, vmap_records_awaiting_grace(), 0ul);
	for (auto& p : pages)
		__free_page(p);
}

} // namespace

KTEST_SUITE(mm_vmalloc_rcu, KTEST_CASE(test_purged_range_records_outlive_readers),
	KTEST_CASE(test_second_vfree_freed_the_area_record_again), KTEST_CASE(test_dirty_chunk_freed_after_a_grace_period));

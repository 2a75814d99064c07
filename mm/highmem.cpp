// Persistent and atomic kernel mappings of high-memory pages and the hash
// of mapped high pages' addresses.
#include <asm/fixmap.h>
#include <asm/irqflags.h>
#include <asm/mm_init.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/wait.h>

pte_t* pkmap_page_table;
pte_t* kmap_pte;

// Page faults are disabled while an atomic slot is held; with no
// scheduler yet this is a plain nesting count.
int pagefault_disabled_count;

namespace {

int pkmap_count[LAST_PKMAP];
unsigned last_pkmap_nr;
// Callers that found every slot in use, until a kunmap frees one.
waitqueue_head pkmap_map_wait = { {}, { &pkmap_map_wait.task_list, &pkmap_map_wait.task_list } };

// The slot lock: on one processor, keeping other tasks off the CPU
// (interrupt handlers never use these slots).
void kmap_lock() { preempt_disable(); }
void kmap_unlock() { preempt_enable(); }

struct page_address_map {
	page* pg;
	void* virt;
	list_head list;
};
page_address_map page_address_maps[LAST_PKMAP];
list_head page_address_pool;
list_head page_address_htable[128];

unsigned pa_hash(const page* p)
{
	return (static_cast<u32>(reinterpret_cast<unsigned long>(p)) * 0x9E370001u) >> 25;
}

unsigned long pkmap_addr(unsigned nr) { return pkmap_base() + (static_cast<unsigned long>(nr) << PAGE_SHIFT); }
unsigned pkmap_nr(unsigned long va) { return static_cast<unsigned>((va - pkmap_base()) >> PAGE_SHIFT); }

void flush_all_zero_pkmaps()
{
	bool need_flush = false;
	for (unsigned i = 0; i < LAST_PKMAP; i++) {
		if (pkmap_count[i] != 1)
			continue;
		pkmap_count[i] = 0;
		BUG_ON(!pkmap_page_table[i]);
		page* p = pfn_to_page(pkmap_page_table[i] >> PAGE_SHIFT);
		pkmap_page_table[i] = 0;
		page_address_set(p, nullptr);
		need_flush = true;
	}
	if (need_flush)
		__flush_tlb_all();
}

unsigned long map_new_virtual(page* p)
{
	for (;;) {
		unsigned count = LAST_PKMAP;
		while (count--) {
			last_pkmap_nr = (last_pkmap_nr + 1) & (LAST_PKMAP - 1);
			if (!last_pkmap_nr) {
				flush_all_zero_pkmaps();
				// One full round from here, slot 0 included: a fresh
				// LAST_PKMAP would wrap again and never give up.
				count = LAST_PKMAP - 1;
			}
			if (!pkmap_count[last_pkmap_nr]) {
				unsigned long va = pkmap_addr(last_pkmap_nr);
				pkmap_page_table[last_pkmap_nr] = (page_to_pfn(p) << PAGE_SHIFT) |
					pte_flags_supported(PAGE_KERNEL);
				pkmap_count[last_pkmap_nr] = 1;
				page_address_set(p, reinterpret_cast<void*>(va));
				return va;
			}
		}
		// Every slot is in use: wait for a kunmap to leave one unused.
		wait_queue w;
		init_waitqueue_entry(&w, current);
		__set_current_state(TASK_UNINTERRUPTIBLE);
		add_wait_queue(&pkmap_map_wait, &w);
		preempt_enable_no_resched();
		schedule();
		remove_wait_queue(&pkmap_map_wait, &w);
		kmap_lock();
		// Someone else may have mapped this page meanwhile.
		if (void* va = page_address(p))
			return reinterpret_cast<unsigned long>(va);
	}
}

} // namespace

void highmem_address_map_init()
{
	list_init(&page_address_pool);
	for (auto& m : page_address_maps)
		list_add_tail(&m.list, &page_address_pool);
	for (auto& h : page_address_htable)
		list_init(&h);
}

void* page_address(const page* p)
{
	if (!page_is_highmem(p))
		return lowmem_page_address(p);
	unsigned long f = local_irq_save();
	void* ret = nullptr;
	list_for_each(l, &page_address_htable[pa_hash(p)]) {
		page_address_map* m = list_entry(l, &page_address_map::list);
		if (m->pg == p) {
			ret = m->virt;
			break;
		}
	}
	local_irq_restore(f);
	return ret;
}

void page_address_set(page* p, void* virt)
{
	BUG_ON(!page_is_highmem(p));
	unsigned long f = local_irq_save();
	list_head* bucket = &page_address_htable[pa_hash(p)];
	if (virt) {
		BUG_ON(list_empty(&page_address_pool));
		page_address_map* m = list_entry(page_address_pool.next, &page_address_map::list);
		list_del(&m->list);
		m->pg = p;
		m->virt = virt;
		list_add_tail(&m->list, bucket);
	} else {
		list_for_each(l, bucket) {
			page_address_map* m = list_entry(l, &page_address_map::list);
			if (m->pg == p) {
				list_del(&m->list);
				list_add_tail(&m->list, &page_address_pool);
				break;
			}
		}
	}
	local_irq_restore(f);
}

void* kmap_high(page* p)
{
	kmap_lock();
	unsigned long va = reinterpret_cast<unsigned long>(page_address(p));
	if (!va)
		va = map_new_virtual(p);
	unsigned nr = pkmap_nr(va);
	pkmap_count[nr]++;
	BUG_ON(pkmap_count[nr] < 2);
	kmap_unlock();
	return reinterpret_cast<void*>(va);
}

void kunmap_high(page* p)
{
	unsigned long va = reinterpret_cast<unsigned long>(page_address(p));
	BUG_ON(!va);
	kmap_lock();
	unsigned nr = pkmap_nr(va);
	--pkmap_count[nr];
	BUG_ON(pkmap_count[nr] == 0);
	// Unused now: the next flush frees the slot for a waiter.
	bool wake = pkmap_count[nr] == 1 && waitqueue_active(&pkmap_map_wait);
	kmap_unlock();
	if (wake)
		wake_up(&pkmap_map_wait);
}

// The atomic slots are per processor and the fault-disable count is
// global: the holder must not be preempted until it unmaps.
void* kmap_atomic_with_prot(page* p, km_type type, u32 prot)
{
	preempt_disable();
	pagefault_disabled_count++;
	if (!page_is_highmem(p))
		return lowmem_page_address(p);
	unsigned idx = FIX_KMAP_BEGIN + static_cast<unsigned>(type);
	unsigned long va = fix_to_virt(idx);
	pte_t* pte = kmap_pte - type;
	BUG_ON(*pte);
	*pte = (page_to_pfn(p) << PAGE_SHIFT) | pte_flags_supported(prot);
	return reinterpret_cast<void*>(va);
}

void* kmap_atomic(page* p, km_type type)
{
	return kmap_atomic_with_prot(p, type, PAGE_KERNEL);
}

void* kmap_atomic_pfn(unsigned long pfn, km_type type)
{
	preempt_disable();
	pagefault_disabled_count++;
	unsigned long va = fix_to_virt(FIX_KMAP_BEGIN + static_cast<unsigned>(type));
	*(kmap_pte - type) = (pfn << PAGE_SHIFT) | pte_flags_supported(PAGE_KERNEL);
	__flush_tlb_one(va);
	return reinterpret_cast<void*>(va);
}

void kunmap_atomic(void* addr, km_type type)
{
	unsigned long va = reinterpret_cast<unsigned long>(addr) & PAGE_MASK;
	if (va == fix_to_virt(FIX_KMAP_BEGIN + static_cast<unsigned>(type))) {
		*(kmap_pte - type) = 0;
		__flush_tlb_one(va);
	}
	pagefault_disabled_count--;
	preempt_enable();
}

page* atomic_kmap_to_page(void* addr)
{
	unsigned long va = reinterpret_cast<unsigned long>(addr);
	if (va < fixaddr_start())
		return virt_to_page(addr);
	BUG_ON(va >= FIXADDR_TOP);
	pte_t* pte = kmap_pte - (virt_to_fix(va) - FIX_KMAP_BEGIN);
	return pfn_to_page(*pte >> PAGE_SHIFT);
}

void kmap_drop_unused_entries()
{
	kmap_lock();
	flush_all_zero_pkmaps();
	kmap_unlock();
}

unsigned long free_highpages_count()
{
	unsigned long n = zone_page_state(&contig_page_data.node_zones[ZONE_HIGHMEM], NR_FREE_PAGES);
	if (movable_zone == ZONE_HIGHMEM)
		n += zone_page_state(&contig_page_data.node_zones[ZONE_MOVABLE], NR_FREE_PAGES);
	return n;
}

int pkmap_slot_count(unsigned slot) { return pkmap_count[slot]; }
unsigned long pkmap_slot_addr(unsigned slot) { return pkmap_addr(slot); }

// Low pages are reached through the linear map; only high ones need a
// temporary mapping.
void clear_highmem_page(page* p)
{
	void* a = kmap_atomic(p, KM_USER0);
	clear_page(a);
	kunmap_atomic(a, KM_USER0);
}

void copy_highpage(page* to, page* from)
{
	if (!page_is_highmem(to) && !page_is_highmem(from)) {
		copy_page(lowmem_page_address(to), lowmem_page_address(from));
		return;
	}
	void* d = kmap_atomic(to, KM_USER0);
	void* s = kmap_atomic(from, KM_USER1);
	copy_page(d, s);
	kunmap_atomic(s, KM_USER1);
	kunmap_atomic(d, KM_USER0);
}

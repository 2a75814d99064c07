// Temporary kernel mappings of high-memory pages (mm/highmem.cpp).
#pragma once
#include <asm/pgtable.h>
#include <zuvex/mmzone.h>

enum km_type : unsigned {
	KM_BOUNCE_READ, KM_SKB_SUNRPC_DATA, KM_SKB_DATA_SOFTIRQ, KM_USER0, KM_USER1, KM_BIO_SRC_IRQ,
	KM_BIO_DST_IRQ, KM_PTE0, KM_PTE1, KM_IRQ0, KM_IRQ1, KM_SOFTIRQ0, KM_SOFTIRQ1,
	KM_TYPE_COUNT,
};
static_assert(KM_TYPE_COUNT == 13);

constexpr unsigned LAST_PKMAP = 1024;
extern pte_t* pkmap_page_table;
extern pte_t* kmap_pte;

void* page_address(const page* p);
void page_address_set(page* p, void* virt);
void* kmap_high(page* p);
void kunmap_high(page* p);
// A low page is in the linear map already; only a high one takes a slot.
inline void* kmap(page* p)
{
	if (!page_is_highmem(p))
		return lowmem_page_address(p);
	return kmap_high(p);
}
inline void kunmap(page* p)
{
	if (page_is_highmem(p))
		kunmap_high(p);
}
// A kmap for the length of a scope.  A page's zone never changes, so the
// unmap does not look at its flags again.
class kmap_scope {
public:
	explicit kmap_scope(page* p) : p_(p), high_(page_is_highmem(p))
	{
		addr_ = high_ ? kmap_high(p) : lowmem_page_address(p);
	}
	~kmap_scope()
	{
		if (high_)
			kunmap_high(p_);
	}
	kmap_scope(const kmap_scope&) = delete;
	kmap_scope& operator=(const kmap_scope&) = delete;
	void* addr() const { return addr_; }

private:
	page* p_;
	bool high_;
	void* addr_;
};
void* kmap_atomic(page* p, km_type type);
void* kmap_atomic_with_prot(page* p, km_type type, u32 prot);
void* kmap_atomic_pfn(unsigned long pfn, km_type type);
void kunmap_atomic(void* addr, km_type type);
// A page of any zone, zero-filled or copied through atomic mappings.
// The clear of a low page is in line: every anonymous fault clears one.
void clear_highmem_page(page* p);
inline void clear_highpage(page* p)
{
	if (!page_is_highmem(p)) [[likely]]
		clear_page(lowmem_page_address(p));
	else
		clear_highmem_page(p);
}
void copy_highpage(page* to, page* from);
page* atomic_kmap_to_page(void* addr);
void kmap_drop_unused_entries();
unsigned long free_highpages_count();
void highmem_address_map_init();
// Slot use counts, for the tests.
int pkmap_slot_count(unsigned slot);
unsigned long pkmap_slot_addr(unsigned slot);

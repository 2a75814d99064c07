// Reverse mapping: the anon_vma lists of anonymous areas, the map counts
// and statistics of mapped pages, the file-area index (a priority search
// tree with duplicate lists), and the walks that find every entry mapping a
// page.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include "mm_internal.h"

namespace {

// Finds every page-table entry that maps a given page, working from the page itself. A page's
// mapping_ptr leads either to an anon_vma, whose list holds the areas that may contain the page,
// or to a file mapping, whose i_mmap tree indexes areas by file page range. for_each_area_of_page
// picks the route, and page_entry_in then checks each area, since being listed does not prove that
// the page is mapped there. Counting, unmapping, munlocking and cleaning are callbacks run by that
// walk. Changes to the lists and the tree, and the walks over them, happen under index_guard.
kmem_cache* anon_vma_cache;

// Both frees below hand the object back with its list empty, the state set here.
void anon_vma_ctor(void* obj)
{
	INIT_LIST_HEAD(&static_cast<anon_vma*>(obj)->head);
}

inline vm_area_struct* vma_of_node(prio_tree_entry* n)
{
	return n ? reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(n) -
		       __builtin_offsetof(vm_area_struct, vm_file_link))
		 : nullptr;
}

inline vm_area_struct* vma_of_anon_link(list_head* l)
{
	return reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(l) - __builtin_offsetof(vm_area_struct, vm_anon_link));
}

} // namespace

void anon_vma_boot_init()
{
	anon_vma_cache = kmem_cache_create("anon_vma", sizeof(anon_vma), 0, SLAB_RCU_RELEASE | SLAB_PANIC_IF_FAILED,
		anon_vma_ctor);
}

// The interval of a file area in its mapping's index: its page range.
void vma_prio_tree_interval(const prio_tree_entry* node, unsigned long* start, unsigned long* last)
{
	// The range includes its last page: 4 pages from file page 10 give 10 and 13.
	const vm_area_struct* v = vma_of_node(const_cast<prio_tree_entry*>(node));
	*start = v->vm_file_pgoff;
	*last = v->vm_file_pgoff + vma_pages(v) - 1;
}

prio_tree_index* mapping_area_index(mapping* m)
{
	return &m->i_mmap;
}

// --- anon_vma -----------------------------------------------------------

namespace {

// A neighbour would merge with v but for its permission bits.
bool anon_neighbour_fits(vm_area_struct* a, vm_area_struct* b)
{
	// Areas that differ only in these bits may become equal later; sharing one anon_vma now keeps
	// a merge possible then.
	constexpr unsigned long perms = VM_PERM_READ | VM_PERM_WRITE | VM_PERM_EXEC | VM_NONLINEAR_OK;
	// Addresses and page offsets must both continue: if a has 4 pages from offset 16, b must start
	// at offset 20.
	return a->vm_limit == b->vm_begin && ((a->vm_flags ^ b->vm_flags) & ~perms) == 0 && a->vm_file == b->vm_file &&
		!(a->vm_ops && a->vm_ops->close) && !(b->vm_ops && b->vm_ops->close) &&
		a->vm_file_pgoff + vma_pages(a) == b->vm_file_pgoff;
}

anon_vma* anon_vma_find_mergeable(vm_area_struct* v)
{
	vm_area_struct* next = v->vm_succ;
	if (next && next->anon_vma && anon_neighbour_fits(v, next))
		return next->anon_vma;
	vm_area_struct* prev = nullptr;
	// The successor is one pointer away, but the predecessor takes a walk from the head of the
	// owner's list, so it is tried second.
	for (vm_area_struct* t = v->vm_owner ? v->vm_owner->vma_list : nullptr; t && t != v; t = t->vm_succ)
		prev = t;
	if (prev && prev->anon_vma && anon_neighbour_fits(prev, v))
		return prev->anon_vma;
	return nullptr;
}

} // namespace

// False means v already had an anon_vma and av was not linked, so the caller still has to deal
// with av. Test and link share one guard, so only one of two racing faults can win.
bool anon_vma_install(vm_area_struct* v, anon_vma* av)
{
	index_guard g;
	if (v->anon_vma)
		return false;
	v->anon_vma = av;
	list_add_tail(&v->vm_anon_link, &av->head);
	return true;
}

int anon_vma_attach_new(vm_area_struct* v)
{
	anon_vma* av = anon_vma_find_mergeable(v);
	// Only an anon_vma allocated here may be freed after a lost race; a neighbour's is in use by
	// that neighbour.
	const bool fresh = !av;
	if (fresh) {
		av = kmem_cache_alloc_obj<anon_vma>(anon_vma_cache, GFP_KERNEL);
		if (!av)
			return -ENOMEM;
	}
	// Two faults of one area (threads under the read side of mmap_sem)
	// may both get here; the one that installs second keeps the first's.
	if (!anon_vma_install(v, av) && fresh)
		kmem_cache_free(anon_vma_cache, av);
	return 0;
}

// Expects v->anon_vma to be set already and only links the area; an area without one is left
// alone.
void anon_vma_attach_vma(vm_area_struct* v)
{
	index_guard g;
	if (v->anon_vma)
		list_add_tail(&v->vm_anon_link, &v->anon_vma->head);
}

void anon_vma_link_locked(vm_area_struct* v)
{
	anon_vma_attach_vma(v);
}

void anon_vma_detach_vma(vm_area_struct* v)
{
	anon_vma* av = v->anon_vma;
	if (!av)
		return;
	index_guard g;
	list_del(&v->vm_anon_link);
	// The last area to leave frees the anon_vma, so the test has to follow the list_del.
	if (list_empty(&av->head))
		kmem_cache_free(anon_vma_cache, av);
	v->anon_vma = nullptr;
}

void anon_vma_merge_neighbour(vm_area_struct* v, vm_area_struct* next)
{
	BUG_ON(v->anon_vma != next->anon_vma);
	index_guard g;
	// No empty-list test is needed: v remains on the shared list.
	list_del(&next->vm_anon_link);
}

// --- map counts -----------------------------------------------------------

void rmap_add_anon_page(page* p, vm_area_struct* v, unsigned long addr)
{
	if (page_mapcount_inc(p)) {
		// The added 1 tags the pointer as an anon_vma rather than a file mapping; alignment leaves
		// that low bit free.
		p->mapping_ptr = reinterpret_cast<mapping*>(reinterpret_cast<unsigned long>(v->anon_vma) + 1);
		// With 4 KiB pages, an area at 0x10000 with offset 100 gives address 0x13000 index 103.
		// page_address_in_area does the reverse.
		p->index = ((addr - v->vm_begin) >> PAGE_SHIFT) + v->vm_file_pgoff;
		inc_zone_page_state(p, NR_ANON_PAGES);
	}
}

void rmap_add_file_page(page* p)
{
	if (page_mapcount_inc(p))
		inc_zone_page_state(p, NR_FILE_MAPPED);
}

unsigned long page_address_in_area(page* p, vm_area_struct* v)
{
	if (page_is_anon(p) ? page_anon_vma(p) != v->anon_vma : (!v->vm_file || v->vm_file->f_mapping != p->mapping_ptr))
		return -EFAULT;
	// An index below the area's offset wraps: index 5 against offset 8 lands three pages before
	// vm_begin, which the range test below rejects.
	unsigned long addr = v->vm_begin + ((p->index - v->vm_file_pgoff) << PAGE_SHIFT);
	if (addr < v->vm_begin || addr >= v->vm_limit)
		return -EFAULT;
	return addr;
}

// --- the file-area index -----------------------------------------------------

void vma_prio_list_add(vm_area_struct* v, vm_area_struct* old)
{
	// Areas with the same page range share one tree node. The node (parent set) and its first
	// duplicate point at each other through head; further duplicates have neither field set and
	// hang on the first one's list.
	BUG_ON(v->vm_file_pgoff != old->vm_file_pgoff || vma_pages(v) != vma_pages(old));
	v->vm_file_link.vm_set.head = nullptr;
	v->vm_file_link.vm_set.parent = nullptr;
	if (!old->vm_file_link.vm_set.parent) {
		list_add(&v->vm_file_link.vm_set.list, &old->vm_file_link.vm_set.list);
	} else if (old->vm_file_link.vm_set.head) {
		list_add_tail(&v->vm_file_link.vm_set.list, &old->vm_file_link.vm_set.head->vm_file_link.vm_set.list);
	} else {
		INIT_LIST_HEAD(&v->vm_file_link.vm_set.list);
		v->vm_file_link.vm_set.head = old;
		old->vm_file_link.vm_set.head = v;
	}
}

void vma_prio_index_insert(vm_area_struct* v, prio_tree_index* root)
{
	index_guard g;
	v->vm_file_link.vm_set.head = nullptr;
	prio_tree_entry* n = &v->vm_file_link.prio_tree_node;
	prio_tree_entry_init(n);
	// Getting back another node means the tree already holds this range, so v joins it as a
	// duplicate.
	prio_tree_entry* got = prio_tree_add_node(root, n);
	if (got != n)
		vma_prio_list_add(v, vma_of_node(got));
}

void vma_prio_index_remove(vm_area_struct* v, prio_tree_index* root)
{
	index_guard g;
	auto& set = v->vm_file_link.vm_set;
	// Without a head, v is either a further duplicate, which just leaves the list, or a tree node
	// with no duplicates, which leaves the tree.
	if (!set.head) {
		if (!set.parent)
			list_del_init(&set.list);
		else
			prio_tree_delete_node(root, &v->vm_file_link.prio_tree_node);
		return;
	}
	BUG_ON(set.head->vm_file_link.vm_set.head != v);
	if (set.parent) {
		// A tree node with duplicates: its first duplicate takes its place.
		vm_area_struct* head = set.head;
		// Example: node A has first duplicate B, with C and D on B's list. Removing A puts B in
		// the tree and makes C the first duplicate, with D still on its list. B must leave the
		// list first, or the list would still run through a tree node.
		vm_area_struct* new_head = nullptr;
		if (!list_empty(&head->vm_file_link.vm_set.list)) {
			new_head = reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(head->vm_file_link.vm_set.list.next) -
				__builtin_offsetof(vm_area_struct, vm_file_link));
			list_del_init(&head->vm_file_link.vm_set.list);
		}
		(void)prio_tree_swap_node(root, &v->vm_file_link.prio_tree_node, &head->vm_file_link.prio_tree_node);
		head->vm_file_link.vm_set.head = new_head;
		if (new_head)
			new_head->vm_file_link.vm_set.head = head;
	} else {
		// The first duplicate hands its place to the next list member.
		vm_area_struct* node = set.head;
		if (!list_empty(&set.list)) {
			vm_area_struct* new_head = reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(set.list.next) -
				__builtin_offsetof(vm_area_struct, vm_file_link));
			list_del_init(&set.list);
			node->vm_file_link.vm_set.head = new_head;
			new_head->vm_file_link.vm_set.head = node;
		} else {
			node->vm_file_link.vm_set.head = nullptr;
		}
	}
}

// Pass null to start, then the area last returned. Each tree node is followed by its duplicates
// before the tree iterator steps on.
vm_area_struct* vma_prio_iter_next(vm_area_struct* v, prio_tree_iter* it)
{
	if (v) {
		auto& set = v->vm_file_link.vm_set;
		if (set.parent) {
			if (set.head)
				return set.head;
		} else {
			vm_area_struct* next = reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(set.list.next) -
				__builtin_offsetof(vm_area_struct, vm_file_link));
			// The list is a ring, and only the first duplicate on it has head set, so meeting it
			// means the ring is done. A lone duplicate meets itself at once.
			if (!next->vm_file_link.vm_set.head)
				return next;
		}
	}
	return vma_of_node(prio_tree_iter_step(it));
}

// --- walks ---------------------------------------------------------------------

namespace {

// The entry mapping p in v, or null.
pte_t* page_entry_in(page* p, vm_area_struct* v, unsigned long* paddr)
{
	unsigned long addr = page_address_in_area(p, v);
	if (mm_result_is_error(addr))
		return nullptr;
	pte_t* ptep = mm_pte_lookup(v->vm_owner, addr);
	// The address may hold a different page, such as a private copy made on write, so the frame
	// number has to match too.
	if (!ptep || !pte_present(*ptep) || (*ptep >> PAGE_SHIFT) != page_to_pfn(p))
		return nullptr;
	*paddr = addr;
	return ptep;
}

// fn returns true to go on and false to stop. It runs under index_guard and must not unlink the
// area it is given, because the walk steps on from that area.
template <typename F>
void for_each_area_of_page(page* p, F&& fn)
{
	if (page_is_anon(p)) {
		anon_vma* av = page_anon_vma(p);
		index_guard g;
		for (list_head* l = av->head.next; l != &av->head; l = l->next)
			if (!fn(vma_of_anon_link(l)))
				return;
		return;
	}
	mapping* m = p->mapping_ptr;
	if (!m)
		return;
	index_guard g;
	prio_tree_iter it;
	// Asking for a single index yields just the areas whose range covers this page.
	prio_tree_iter_init(&it, &m->i_mmap, p->index, p->index);
	for (vm_area_struct* v = vma_prio_iter_next(nullptr, &it); v; v = vma_prio_iter_next(v, &it))
		if (!fn(v))
			return;
}

} // namespace

int rmap_count_references(page* p, int, void* cgroup)
{
	auto* group = static_cast<memory_cgroup*>(cgroup);
	int refs = 0;
	if (page_test(p, PAGE_REFERENCED)) {
		page_clear(p, PAGE_REFERENCED);
		refs++;
	}
	if (!page_mapped(p) || !p->mapping_ptr)
		return refs;
	// mapcount is one less than the number of mappings: 2 means three entries to find, after which
	// the walk can stop early.
	int left = p->mapcount + 1;
	for_each_area_of_page(p, [&](vm_area_struct* v) {
		// Reclaim of a group ages its pages by its own tasks' use: a
		// reference from outside neither keeps the page nor is used up.
		if (group && !memcg_mm_in_group(v->vm_owner, group))
			return true;
		unsigned long addr;
		pte_t* ptep = page_entry_in(p, v, &addr);
		if (!ptep)
			return true;
		if (v->vm_flags & VM_MLOCKED)
			return false;
		if (pte_test_clear_accessed(ptep)) {
			// Without the flush a cached translation could keep the processor from setting the
			// accessed bit again, hiding later use.
			mm_flush_tlb_page(v->vm_owner, addr);
			// Sequential readers seldom return to a page, so their use is cleared but not counted.
			if (!(v->vm_flags & VM_ADVISE_SEQUENTIAL))
				refs++;
		}
		return --left > 0;
	});
	return refs;
}

// Returns 0 when no mapping is left, 1 when some remain, 2 when an entry was recently used and 3
// when an area is locked in memory. Migration skips the last two tests. Entries removed before an
// early stop stay removed.
int rmap_unmap_page_everywhere(page* p, int migration)
{
	int ret = 1;
	if (!page_mapped(p) || !p->mapping_ptr)
		return 0;
	for_each_area_of_page(p, [&](vm_area_struct* v) {
		unsigned long addr;
		pte_t* ptep = page_entry_in(p, v, &addr);
		if (!ptep)
			return true;
		if (!migration) {
			if (v->vm_flags & VM_MLOCKED) {
				ret = 3;
				return false;
			}
			if (pte_test_clear_accessed(ptep)) {
				ret = 2;
				return false;
			}
		}
		mm_struct* mm = v->vm_owner;
		pte_t e = *ptep;
		*ptep = 0;
		// Once the flush is done no processor writes through the old entry; the dirty bit saved in
		// e then moves to the page, or the written data could be lost.
		mm_flush_tlb_page(mm, addr);
		if (e & _PAGE_DIRTY)
			(void)set_page_dirty(p);
		mm_update_rss_peak(mm);
		if (!page_is_anon(p))
			mm->rss_file--;
		else
			mm->rss_anon--;
		rmap_remove_page(p);
		put_page(p);
		return page_mapped(p);
	});
	if (ret != 3 && !page_mapped(p))
		ret = 0;
	return ret;
}

// Only a query: 3 if a locked area still maps the page, else 0. No entry is changed.
int rmap_try_to_munlock(page* p)
{
	int ret = 0;
	for_each_area_of_page(p, [&](vm_area_struct* v) {
		unsigned long addr;
		if ((v->vm_flags & VM_MLOCKED) && page_entry_in(p, v, &addr)) {
			ret = 3;
			return false;
		}
		return true;
	});
	return ret;
}

// Makes shared mappings clean and read-only, so the next write faults and can be noticed. Returns
// how many entries changed.
int page_mkclean(page* p)
{
	if (!page_mapped(p) || page_is_anon(p) || !p->mapping_ptr)
		return 0;
	int cleaned = 0;
	for_each_area_of_page(p, [&](vm_area_struct* v) {
		if (!(v->vm_flags & VM_PERM_SHARED))
			return true;
		unsigned long addr;
		pte_t* ptep = page_entry_in(p, v, &addr);
		if (!ptep)
			return true;
		if (*ptep & (_PAGE_DIRTY | _PAGE_RW)) {
			pte_t e = *ptep;
			*ptep = 0;
			// The entry stays empty during the flush, so no write can slip through between reading
			// the old bits and storing the read-only entry.
			mm_flush_tlb_page(v->vm_owner, addr);
			*ptep = e & ~(_PAGE_DIRTY | _PAGE_RW);
			cleaned++;
		}
		return true;
	});
	return cleaned;
}

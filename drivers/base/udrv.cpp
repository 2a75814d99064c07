// The user-space driver device (see zuvex/udrv.h).  Everything happens at
// mmap: the buffer is allocated from the big physical area of the node the
// minor names, mapped whole, and given back when its area goes.  The area
// cannot be split, moved, grown or copied at fork, so the one area and the
// one buffer live and die together.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <zuvex/bigphysarea.h>
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/hugetlb.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/smp_lock.h>
#include <zuvex/udrv.h>

namespace {

constexpr unsigned long UDRV_CHUNK = HPAGE_SIZE;                 // one directory entry
constexpr unsigned long UDRV_CHUNK_PAGES = HPAGE_SIZE / PAGE_SIZE;
constexpr unsigned long UDRV_BOTTOM = 0x49aab000;                // base of the bottom-up search
static_assert(UDRV_CHUNK == 0x400000 && UDRV_CHUNK_PAGES == 1024);
// What a mapping adds to the flags mmap brings: shared, never copied at
// fork, never grown, never swapped.
constexpr unsigned long UDRV_AREA_FLAGS = VM_PERM_SHARED | VM_SKIP_ON_FORK | VM_FIXED_SIZE | VM_KEEP_RESIDENT;
static_assert(UDRV_AREA_FLAGS == 0xe0008);
// Present, user, accessed; writable only when the area is.
constexpr u32 UDRV_PROT = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
static_assert(UDRV_PROT == 0x27);

struct udrv_node_row {
	unsigned minor;
	const char* name;
};
constexpr udrv_node_row udrv_nodes[] = { { 0, "udma0" }, { 1, "udma1" } };

constexpr unsigned long chunk_up(unsigned long a) { return (a + UDRV_CHUNK - 1) & ~(UDRV_CHUNK - 1); }
constexpr unsigned long chunk_down(unsigned long a) { return a & ~(UDRV_CHUNK - 1); }

int udrv_node(const vm_area_struct* v) { return static_cast<int>(MINOR(v->vm_file->f_path.dentry->d_inode->i_rdev)); }
unsigned long udrv_phys(const vm_area_struct* v) { return reinterpret_cast<unsigned long>(v->vm_driver_data); }
// The end of the buffer's whole 4 MiB chunks in the area.
unsigned long udrv_boundary(const vm_area_struct* v) { return v->vm_begin + chunk_down(v->vm_limit - v->vm_begin); }

void udrv_compound_dtor_noop(page*) {}

// A chunk's 1024 page records as one compound page whose last reference
// frees nothing: the memory belongs to the big physical area.
void chunk_mark(page* head)
{
	compound_page_prepare(head, HUGETLB_ORDER);
	head[1].list_link.next = reinterpret_cast<list_head*>(udrv_compound_dtor_noop);
}

void chunk_unmark(page* head)
{
	if (destroy_compound_page(head, HUGETLB_ORDER))
		printk(KERN_ERR "udrv: chunk at pfn %#lx lost its compound marks\n", page_to_pfn(head));
}

// Clears the huge entries of the chunks in [start, end).
void clear_huge_entries(mm_struct* mm, unsigned long start, unsigned long end)
{
	spin_guard ptl(&mm->page_table_lock);
	for (unsigned long a = start; a < end; a += UDRV_CHUNK) {
		pgd_t* slot = huge_page_entry_lookup(mm, a);
		if (*slot & _PAGE_PSE)
			*slot = 0;
	}
}

// Whether a page of the buffer still has a reference beyond those the
// mapping itself held: someone pinned it (direct I/O, a pipe) and may still
// read or write it after the area is gone.
bool buffer_pinned(unsigned long phys, unsigned long size)
{
	unsigned long chunks = size / UDRV_CHUNK;
	page* first = pfn_to_page(phys >> PAGE_SHIFT);
	for (unsigned long c = 0; c < chunks; c++)
		if (page_count(first + c * UDRV_CHUNK_PAGES) > 1)
			return true;
	for (unsigned long i = chunks * UDRV_CHUNK_PAGES; i < size / PAGE_SIZE; i++)
		if (page_count(first + i) > 1)
			return true;
	return false;
}

// Gives the buffer of [phys, phys + size) back: the chunks lose their
// compound marks and the pages return to the node.  A buffer still pinned
// stays out of the area for good rather than be handed to another mapping
// while its pinner writes to it.
void buffer_release(int node, unsigned long phys, unsigned long size)
{
	if (buffer_pinned(phys, size)) {
		printk(KERN_WARNING "udrv: buffer of %lu kB at %#lx still in use at unmap, not reused\n", size / 1024,
			phys);
		return;
	}
	page* first = pfn_to_page(phys >> PAGE_SHIFT);
	for (unsigned long c = 0; c < size / UDRV_CHUNK; c++)
		chunk_unmark(first + c * UDRV_CHUNK_PAGES);
	bigphysarea_free_pages_node(node, reinterpret_cast<unsigned long>(__va<void>(phys)));
}

// --- address choice ---------------------------------------------------------

bool range_free(mm_struct* mm, unsigned long addr, unsigned long len)
{
	if (addr > TASK_SIZE - len)
		return false;
	vm_area_struct* v = find_vma(mm, addr);
	return !v || addr + len <= v->vm_begin;
}

unsigned long area_bottomup(mm_struct* mm, unsigned long len)
{
	for (unsigned long addr = chunk_up(UDRV_BOTTOM);;) {
		if (addr > TASK_SIZE - len)
			return static_cast<unsigned long>(-ENOMEM);
		vm_area_struct* v = find_vma(mm, addr);
		if (!v || addr + len <= v->vm_begin)
			return addr;
		unsigned long next = chunk_up(v->vm_limit);
		if (next <= addr)
			return static_cast<unsigned long>(-ENOMEM);
		addr = next;
	}
}

unsigned long area_topdown(mm_struct* mm, unsigned long len)
{
	unsigned long limit = mm->map_base;
	while (limit >= len) {
		unsigned long addr = chunk_down(limit - len);
		vm_area_struct* v = find_vma(mm, addr);
		if (!v || addr + len <= v->vm_begin)
			return addr;
		if (v->vm_begin >= limit)
			break;
		limit = v->vm_begin;
	}
	return area_bottomup(mm, len);
}

// A 4 MiB-aligned place for the buffer: huge entries need their virtual
// chunk aligned as the physical one.  A fixed-address request is taken as
// a hint.
unsigned long udrv_get_unmapped_area(file*, unsigned long addr, unsigned long len, unsigned long, unsigned long)
{
	mm_struct* mm = current->mm;
	if (len > TASK_SIZE)
		return static_cast<unsigned long>(-ENOMEM);
	if (addr) {
		addr = chunk_up(addr);
		if (addr && range_free(mm, addr, len))
			return addr;
	}
	if (mm->area_finder == mm_find_free_area_topdown)
		return area_topdown(mm, len);
	return area_bottomup(mm, len);
}

// --- mapping ------------------------------------------------------------------

int udrv_mmap(file* f, vm_area_struct* v)
{
	unsigned long size = v->vm_limit - v->vm_begin;
	int node = static_cast<int>(MINOR(f->f_path.dentry->d_inode->i_rdev));
	if (size >= UDRV_CHUNK && (v->vm_begin & (UDRV_CHUNK - 1)))
		return -EINVAL;
	// A huge entry maps a 4 MiB physical frame: a buffer with whole chunks
	// starts on a 4 MiB boundary.
	unsigned long align = size >= UDRV_CHUNK ? UDRV_CHUNK_PAGES : 1;
	unsigned long kaddr = bigphysarea_alloc_pages_node(node, size / PAGE_SIZE, align, GFP_KERNEL);
	if (!kaddr)
		return -ENOMEM;
	unsigned long phys = __pa(reinterpret_cast<void*>(kaddr));
	BUG_ON(!phys);
	mm_struct* mm = v->vm_owner;
	v->vm_flags |= UDRV_AREA_FLAGS;
	v->vm_driver_data = reinterpret_cast<void*>(phys);
	// The small entries take the area's protection as it is: a read-only
	// mapping gets no writable entry.
	v->vm_prot_bits = (v->vm_prot_bits & ~0xfffu) | (UDRV_PROT & ~((v->vm_flags & VM_PERM_WRITE) ? 0 : _PAGE_RW));
	v->vm_file_pgoff = 0;
	page* first = pfn_to_page(phys >> PAGE_SHIFT);
	unsigned long boundary = chunk_down(size);
	bool writable = v->vm_flags & VM_PERM_WRITE;
	unsigned long off = 0;
	int err = 0;
	for (; off < boundary; off += UDRV_CHUNK) {
		pgd_t* slot = huge_page_entry_lookup(mm, v->vm_begin + off);
		// A page table left in the slot cannot take a huge entry.
		if (*slot) {
			err = -EBUSY;
			break;
		}
		page* head = first + off / PAGE_SIZE;
		chunk_mark(head);
		spin_guard ptl(&mm->page_table_lock);
		*huge_page_entry_alloc(mm, v->vm_begin + off, HPAGE_SIZE) = make_huge_pte(v, head, writable);
	}
	if (!err)
		for (off = boundary; off < size; off += PAGE_SIZE) {
			err = vm_insert_page(v, v->vm_begin + off, first + off / PAGE_SIZE);
			if (err)
				break;
		}
	if (err) {
		// The area is not marked yet, so the memory manager's clean-up
		// would not come here: undo what was made and give the buffer back.
		unsigned long chunks_end = off < boundary ? off : boundary;
		clear_huge_entries(mm, v->vm_begin, v->vm_begin + chunks_end);
		vm_remove_inserted_pages(v, v->vm_begin + boundary, v->vm_limit);
		mm_flush_tlb(mm);
		for (unsigned long c = 0; c < chunks_end; c += UDRV_CHUNK)
			chunk_unmark(first + c / PAGE_SIZE);
		bigphysarea_free_pages_node(node, kaddr);
		v->vm_driver_data = nullptr;
		return err;
	}
	v->vm_flags |= VM_UDRV;
	return 0;
}

const file_ops udrv_map_ops = {
	.mmap = udrv_mmap,
	.get_unmapped_area = reinterpret_cast<void*>(udrv_get_unmapped_area),
};

int udrv_open(inode* ino, file* f)
{
	kernel_lock_guard bkl;
	if (MINOR(ino->i_rdev) > 1)
		return -ENXIO;
	f->f_op = &udrv_map_ops;
	return udrv_map_ops.open ? udrv_map_ops.open(ino, f) : 0;
}

const file_ops udrv_fops = { .open = udrv_open };

int __init udrv_init()
{
	if (register_chrdev(UDRV_MAJOR, "udrv", &udrv_fops))
		printk("unable to get major %d for usrspace driver devs\n", UDRV_MAJOR);
	class_* cls = __class_create(nullptr, "udrv", nullptr);
	if (IS_ERR(cls))
		return 0;
	for (const auto& row : udrv_nodes)
		(void)device_create(cls, nullptr, MKDEV(UDRV_MAJOR, row.minor), nullptr, "%s", row.name);
	return 0;
}
fs_initcall(udrv_init);

} // namespace

void udrv_unmap_area(vm_area_struct* v, unsigned long start, unsigned long end)
{
	mm_struct* mm = v->vm_owner;
	unsigned long boundary = udrv_boundary(v);
	unsigned long middle = end < boundary ? end : boundary;
	if (start < middle)
		clear_huge_entries(mm, chunk_down(start), middle);
	if (end > boundary)
		vm_remove_inserted_pages(v, start > boundary ? start : boundary, end);
	mm_flush_tlb(mm);
	// Splits are refused, so the memory manager unmaps the whole area; a
	// part alone keeps the buffer for the rest.
	if (start > v->vm_begin || end < v->vm_limit) {
		WARN_ON_ONCE(1);
		return;
	}
	unsigned long phys = udrv_phys(v);
	if (!phys)
		return;
	v->vm_driver_data = nullptr;
	buffer_release(udrv_node(v), phys, v->vm_limit - v->vm_begin);
}

int udrv_get_user_pages(mm_struct* mm, vm_area_struct* v, page** pages, vm_area_struct** vmas, unsigned long* pos,
	int* remaining, int index)
{
	unsigned long addr = *pos;
	int left = *remaining;
	unsigned long boundary = udrv_boundary(v);
	for (; addr < boundary && left; addr += PAGE_SIZE, left--, index++) {
		pgd_t* slot = huge_page_entry_lookup(mm, addr);
		BUG_ON(!slot || !(*slot & _PAGE_PSE));
		page* p = pfn_to_page((*slot & HPAGE_MASK) >> PAGE_SHIFT) + ((addr & ~HPAGE_MASK) >> PAGE_SHIFT);
		if (pages) {
			get_page(p);   // the chunk's head
			pages[index] = p;
		}
		if (vmas)
			vmas[index] = v;
	}
	for (; addr < v->vm_limit && left; addr += PAGE_SIZE, left--, index++) {
		page* p = mm_lookup_user_page(v, addr, pages ? USER_PAGE_GET : 0);
		BUG_ON(!p || IS_ERR(p));
		if (pages)
			pages[index] = p;
		if (vmas)
			vmas[index] = v;
	}
	*pos = addr;
	*remaining = left;
	return index;
}

void udrv_change_protection(vm_area_struct* v, unsigned long start, unsigned long end, u32 prot)
{
	unsigned long boundary = udrv_boundary(v);
	unsigned long middle = end < boundary ? end : boundary;
	if (start < middle)
		hugetlb_set_range_protection(v, start, middle, prot);
	if (end != middle)
		vma_change_pte_protection(v, start > boundary ? start : boundary, end, prot, 0);
}

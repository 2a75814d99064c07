// File mappings through the page cache: the generic mmap operation and its
// fault, and the memory object behind shared anonymous mappings.
#include <zuvex/atomic.h>
#include <zuvex/backing-dev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/slab.h>
#include "mm_internal.h"

namespace {

int filemap_read_filler(void* data, page* p)
{
	auto* f = static_cast<file*>(data);
	return f->f_mapping->a_ops->readpage(f, p);
}

unsigned long file_size_pages(mapping* m)
{
	loff_t size = m->host ? m->host->i_size : 0;
	return static_cast<unsigned long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

} // namespace

unsigned filemap_fault(vm_area_struct* v, vm_fault_info* vmf)
{
	file* f = v->vm_file;
	mapping* m = f->f_mapping;
	unsigned long index = vmf->fault_pgoff;
	if (index >= file_size_pages(m))
		return FAULT_BUS_ERROR;
	unsigned ret = 0;
	file_ra_state* ra = &f->f_ra;
	auto count_major = [&ret] {
		if (!(ret & FAULT_MAJOR)) {
			count_vm_event(PGMAJFAULT);
			ret |= FAULT_MAJOR;
		}
	};
	for (;;) {
		page* p = nullptr;
		// A random-access area reads only the faulting page.
		if (!(v->vm_flags & VM_ADVISE_RANDOM)) {
			p = find_lock_page(m, index);
			if (v->vm_flags & VM_ADVISE_SEQUENTIAL) {
				// Sequential advice: the window the read path grows, one
				// page requested at a time, instead of reading around.
				if (!p) {
					// The page is read now: a major fault.
					count_major();
					page_cache_sync_readahead(m, ra, f, index, 1);
					p = find_lock_page(m, index);
				}
				if (p && page_readahead_marked(p))
					page_cache_async_readahead(m, ra, f, p, index, 1);
				if (p && ra->mmap_miss)
					ra->mmap_miss--;
			} else if (!p && ++ra->mmap_miss <= 100) {
				count_major();
				// Read around the faulting page.
				unsigned long n = readahead_cap_pages(ra->ra_pages);
				if (n) {
					unsigned long first = index > n / 2 ? index - n / 2 : 0;
					(void)readahead_submit_window(m, f, first, n);
					p = find_lock_page(m, index);
				}
			} else if (p && ra->mmap_miss) {
				ra->mmap_miss--;
			}
		}
		if (!p) {
			count_major();
			p = read_cache_page(m, index, filemap_read_filler, f);
			if (IS_ERR(p))
				return ret | (PTR_ERR(p) == -ENOMEM ? FAULT_OUT_OF_MEMORY : FAULT_BUS_ERROR);
			lock_page(p);
		}
		if (p->mapping_ptr != m) {
			// Truncated while we waited: look again.
			unlock_page(p);
			put_page(p);
			continue;
		}
		if (!page_test(p, PAGE_UPTODATE)) {
			// A page in the cache but not up to date (a short write left
			// its blocks past the end unread, or an earlier read failed):
			// read it through the filesystem and look again, as read(2)
			// would, rather than failing the access.
			count_major();
			page_clear(p, PAGE_ERROR);
			int err = m->a_ops->readpage(f, p);
			if (err == 0) {
				wait_on_page_locked(p);
				if (!page_test(p, PAGE_UPTODATE))
					err = -EIO;
			}
			put_page(p);
			if (err == 0 || err == READPAGE_TRUNCATED)
				continue;
			ra->ra_pages /= 4;
			return ret | FAULT_BUS_ERROR;
		}
		if (index >= file_size_pages(m)) {
			unlock_page(p);
			put_page(p);
			return ret | FAULT_BUS_ERROR;
		}
		ra->prev_pos = static_cast<loff_t>(index) << PAGE_SHIFT;
		vmf->page = p;
		return ret | FAULT_PAGE_LOCKED;
	}
}

const vm_operations generic_file_vm_ops = {
	.open = nullptr,
	.close = nullptr,
	.fault = filemap_fault,
	.page_mkwrite = nullptr,
	.access = nullptr,
};

int generic_file_mmap(file* f, vm_area_struct* v)
{
	mapping* m = f->f_mapping;
	if (!m->a_ops || !m->a_ops->readpage)
		return -ENOEXEC;
	v->vm_flags |= VM_NONLINEAR_OK;
	v->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(file* f, vm_area_struct* v)
{
	if ((v->vm_flags & (VM_PERM_SHARED | VM_ALLOW_WRITE)) == (VM_PERM_SHARED | VM_ALLOW_WRITE))
		return -EINVAL;
	return generic_file_mmap(f, v);
}

// A file whose pages come from "disk": the suites that watch the page
// cache read ahead and reclaim need pages that are read (and can be read
// again) through a readpage they control, which a ramfs file never is.
#pragma once
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/syscalls.h>

// Fills p with its index in every word and marks it read: the content of
// a disk file, checkable page by page.
inline void ktest_fill_with_index(page* p)
{
	auto* w = static_cast<u32*>(kmap_atomic(p, KM_USER0));
	for (unsigned i = 0; i < PAGE_CACHE_SIZE / 4; i++)
		w[i] = static_cast<u32>(p->index);
	kunmap_atomic(w, KM_USER0);
	page_set(p, PAGE_UPTODATE);
	unlock_page(p);
}

// A file of `pages` pages at path (on the test's private root), open for
// reading with a read-ahead maximum of ra_pages, nothing cached; its pages
// are read through ops and written back to the default backing device, and
// they are evictable.  Its cache is dropped and the file removed when it goes.
struct ktest_disk_file {
	ktest_ctx* t;
	const char* path;
	int fd = -1;
	file* f = nullptr;
	mapping* m = nullptr;
	const mapping_ops* saved_ops = nullptr;
	backing_dev_info* saved_bdi = nullptr;
	u32 saved_flags = 0;

	ktest_disk_file(ktest_ctx* ctx, const char* name, unsigned long pages, unsigned ra_pages, const mapping_ops* ops)
		: t(ctx), path(name)
	{
		int w = static_cast<int>(sys_open(ktest_kbuf(path), O_WRONLY | O_CREAT | O_TRUNC, 0644));
		if (w < 0)
			return;
		(void)sys_close(w);
		fd = static_cast<int>(sys_open(ktest_kbuf(path), O_RDONLY, 0));
		if (fd < 0)
			return;
		f = fget(fd);
		m = f->f_mapping;
		saved_ops = m->a_ops;
		saved_bdi = m->backing_dev;
		saved_flags = m->flags;
		m->a_ops = ops;
		m->backing_dev = &default_backing_dev_info;
		m->flags &= ~(1u << AS_UNEVICTABLE);
		m->host->i_size = static_cast<loff_t>(pages) << PAGE_CACHE_SHIFT;
		f->f_ra.ra_pages = ra_pages;
	}
	~ktest_disk_file()
	{
		if (!f)
			return;
		truncate_inode_pages(m, 0);
		m->a_ops = saved_ops;
		m->backing_dev = saved_bdi;
		m->flags = saved_flags;
		m->host->i_size = 0;
		fput(f);
		KT_EXPECT_EQ(t, sys_close(fd), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(path)), 0);
	}
	ktest_disk_file(const ktest_disk_file&) = delete;
	ktest_disk_file& operator=(const ktest_disk_file&) = delete;
	bool ok() const { return f != nullptr; }
};

// File access advice: a program says how it will read a file, and the
// kernel sizes the file's read-ahead window, reads a range ahead, or
// writes back and drops the clean cached pages of a range.
#include <zuvex/backing-dev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/pagemap.h>
#include <zuvex/readahead.h>
#include <zuvex/stat.h>
#include <zuvex/syscalls.h>

namespace {

enum : int {
	POSIX_FADV_NORMAL, POSIX_FADV_RANDOM, POSIX_FADV_SEQUENTIAL, POSIX_FADV_WILLNEED, POSIX_FADV_DONTNEED,
	POSIX_FADV_NOREUSE,
};

} // namespace

asmlinkage long sys_posix_fadvise64(int fd, loff_t offset, loff_t len, int advice)
{
	file_ref f = fget_ref(static_cast<unsigned>(fd));
	if (!f)
		return -EBADF;
	inode* ino = f->f_path.dentry->d_inode;
	if ((ino->i_mode & S_IFMT) == S_IFIFO)
		return -ESPIPE;
	mapping* m = f->f_mapping;
	if (!m || len < 0)
		return -EINVAL;
	if (m->a_ops && m->a_ops->get_xip_mem)
		return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;
	// A length of 0, or one that runs past the largest offset, means the
	// rest of the file.
	u64 endbyte = static_cast<u64>(offset) + static_cast<u64>(len);
	if (!len || endbyte < static_cast<u64>(len))
		endbyte = ~0ull;
	else
		endbyte--;
	backing_dev_info* bdi = m->backing_dev;
	unsigned long device_window = bdi ? bdi->ra_pages : 0;
	switch (advice) {
	case POSIX_FADV_NORMAL:
		f->f_ra.ra_pages = static_cast<unsigned>(device_window);
		return 0;
	case POSIX_FADV_RANDOM:
		f->f_ra.ra_pages = 0;
		return 0;
	case POSIX_FADV_SEQUENTIAL:
		f->f_ra.ra_pages = static_cast<unsigned>(device_window * 2);
		return 0;
	case POSIX_FADV_WILLNEED: {
		if (!m->a_ops || !m->a_ops->readpage)
			return -EINVAL;
		unsigned long first = static_cast<unsigned long>(static_cast<u64>(offset) >> PAGE_CACHE_SHIFT);
		unsigned long last = static_cast<unsigned long>(endbyte >> PAGE_CACHE_SHIFT);
		unsigned long count = last - first + 1;
		if (!count)
			count = ~0ul;
		long ret = readahead_force_range(m, f.get(), first, readahead_cap_pages(count));
		return ret > 0 ? 0 : ret;
	}
	case POSIX_FADV_DONTNEED: {
		if (!bdi || !bdi_write_congested(bdi))
			(void)filemap_flush(m);
		unsigned long first = static_cast<unsigned long>((static_cast<u64>(offset) + PAGE_CACHE_SIZE - 1) >>
			PAGE_CACHE_SHIFT);
		unsigned long last = static_cast<unsigned long>(endbyte >> PAGE_CACHE_SHIFT);
		if (last >= first)
			(void)invalidate_mapping_pages(m, first, last);
		return 0;
	}
	case POSIX_FADV_NOREUSE:
		return 0;
	default:
		return -EINVAL;
	}
}

asmlinkage long sys_posix_fadvise(int fd, loff_t offset, size_t len, int advice)
{
	return sys_posix_fadvise64(fd, offset, static_cast<loff_t>(len), advice);
}

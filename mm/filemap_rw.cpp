// Generic buffered file read and write through the page cache.  The
// buffers are kernel memory until user copies and I/O vectors reach the
// file calls, so the copies cannot fault.
#include <zuvex/backing-dev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/uaccess.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/readahead.h>
#include <zuvex/string.h>

constexpr loff_t MAX_NON_LFS = 0x7fffffff;

void file_ra_state_init(file_ra_state* ra, mapping* m)
{
	ra->start = 0;
	ra->size = 0;
	ra->async_size = 0;
	ra->mmap_miss = 0;
	ra->ra_pages = m && m->backing_dev ? static_cast<unsigned>(m->backing_dev->ra_pages) : 0;
	ra->prev_pos = -1;
}

int pagecache_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	return m->a_ops->write_begin(f, m, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	mark_page_accessed(p);
	return m->a_ops->write_end(f, m, pos, len, copied, p, fsdata);
}

// No file-size resource limit exists yet, and block-device files come later.
int generic_write_checks(file* f, loff_t* pos, size_t* count, int isblk)
{
	inode* ino = f->f_mapping->host;
	if (*pos < 0)
		return -EINVAL;
	if (!isblk && (f->f_flags & O_APPEND))
		*pos = ino->i_size;
	if (!(f->f_flags & O_LARGEFILE) && *pos + static_cast<loff_t>(*count) > MAX_NON_LFS) {
		if (*pos >= MAX_NON_LFS)
			return -EFBIG;
		*count = static_cast<size_t>(MAX_NON_LFS - *pos);
	}
	if (!isblk) {
		loff_t max = static_cast<loff_t>(ino->i_sb->s_maxbytes);
		if (*pos >= max) {
			if (*count || *pos > max)
				return -EFBIG;
		}
		if (static_cast<loff_t>(*count) > max - *pos)
			*count = static_cast<size_t>(max - *pos);
	}
	return 0;
}

int filemap_copy_to_user_actor(read_actor_desc* desc, page* p, unsigned long offset, unsigned long size)
{
	if (size > desc->count)
		size = desc->count;
	// The destination is a user buffer: the copy may fault and sleep, so
	// the page is mapped with kmap rather than an atomic slot.
	char* kaddr = static_cast<char*>(kmap(p));
	unsigned long left = copy_to_user(desc->dest, kaddr + offset, size);
	kunmap(p);
	if (left) {
		size -= left;
		desc->error = -EFAULT;
	}
	desc->count -= size;
	desc->written += size;
	desc->dest += size;
	return static_cast<int>(size);
}

static void touch_atime(file* f)
{
	if (f->f_flags & O_NOATIME)
		return;
	inode* ino = f->f_mapping->host;
	if (!(ino->i_sb->s_flags & MF_NOATIME))
		ino->i_atime = current_fs_time(ino->i_sb);
}

// Reads the locked page through the filesystem; 1 means look it up again.
static int read_locked_page(file* f, mapping* m, page* p, int* error)
{
	int err = m->a_ops->readpage(f, p);
	if (err == READPAGE_TRUNCATED)
		return 1;
	if (err) {
		*error = err;
		return -1;
	}
	if (!page_test(p, PAGE_UPTODATE)) {
		(void)page_lock_wait_killable(p);
		if (!page_test(p, PAGE_UPTODATE)) {
			if (!p->mapping_ptr) {
				unlock_page(p);
				return 1;
			}
			unlock_page(p);
			f->f_ra.ra_pages /= 4;
			*error = -EIO;
			return -1;
		}
		unlock_page(p);
	}
	return 0;
}

ssize_t generic_file_buffered_read(file* f, loff_t* ppos, read_actor_desc* desc, read_actor_t actor)
{
	mapping* m = f->f_mapping;
	inode* ino = m->host;
	unsigned long index = static_cast<unsigned long>(*ppos >> PAGE_CACHE_SHIFT);
	unsigned long offset = static_cast<unsigned long>(*ppos & (PAGE_CACHE_SIZE - 1));
	unsigned long prev_index = static_cast<unsigned long>(f->f_ra.prev_pos >> PAGE_CACHE_SHIFT);
	unsigned long prev_offset = static_cast<unsigned long>(f->f_ra.prev_pos & (PAGE_CACHE_SIZE - 1));

	// Nothing to read at or past the end: no page beyond it is created.
	if (*ppos >= ino->i_size) {
		touch_atime(f);
		return 0;
	}
	// The request's end, for the read-ahead window.
	unsigned long last_index = static_cast<unsigned long>((*ppos + static_cast<loff_t>(desc->count) +
		PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	for (;;) {
		// A page wholly past the end is never read into the cache.
		loff_t isize = ino->i_size;
		if (!isize || index > static_cast<unsigned long>((isize - 1) >> PAGE_CACHE_SHIFT))
			break;
		unsigned long request = last_index > index ? last_index - index : 1;
		page* p = find_get_page(m, index);
		if (!p) {
			page_cache_sync_readahead(m, &f->f_ra, f, index, request);
			p = find_get_page(m, index);
		}
		if (p && page_readahead_marked(p))
			page_cache_async_readahead(m, &f->f_ra, f, p, index, request);
		if (!p) {
			// Not read ahead (no window, or no memory for it): this page alone.
			p = alloc_page(mapping_gfp_mask(m) | GFP_CACHE_COLD);
			if (!p) {
				desc->error = -ENOMEM;
				break;
			}
			int err = add_to_page_cache_and_lru(p, m, index, GFP_KERNEL);
			if (err) {
				put_page(p);
				if (err == -EEXIST)
					continue;
				desc->error = err;
				break;
			}
			int r = read_locked_page(f, m, p, &desc->error);
			if (r) {
				put_page(p);
				if (r > 0)
					continue;
				break;
			}
		} else if (!page_test(p, PAGE_UPTODATE)) {
			(void)page_lock_wait_killable(p);
			if (!p->mapping_ptr) {
				unlock_page(p);
				put_page(p);
				continue;
			}
			if (page_test(p, PAGE_UPTODATE)) {
				unlock_page(p);
			} else {
				int r = read_locked_page(f, m, p, &desc->error);
				if (r) {
					put_page(p);
					if (r > 0)
						continue;
					break;
				}
			}
		}

		loff_t size = ino->i_size;
		unsigned long end_index = static_cast<unsigned long>((size - 1) >> PAGE_CACHE_SHIFT);
		if (!size || index > end_index) {
			put_page(p);
			break;
		}
		unsigned long nr = PAGE_CACHE_SIZE;
		if (index == end_index) {
			nr = static_cast<unsigned long>(((size - 1) & (PAGE_CACHE_SIZE - 1)) + 1);
			if (nr <= offset) {
				put_page(p);
				break;
			}
		}
		nr -= offset;
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(p);
		prev_index = index;
		unsigned long ret = static_cast<unsigned long>(actor(desc, p, offset, nr));
		offset += ret;
		index += offset >> PAGE_CACHE_SHIFT;
		offset &= PAGE_CACHE_SIZE - 1;
		prev_offset = offset;
		put_page(p);
		if (ret != nr || !desc->count)
			break;
	}
	f->f_ra.prev_pos = (static_cast<loff_t>(prev_index) << PAGE_CACHE_SHIFT) | prev_offset;
	*ppos = (static_cast<loff_t>(index) << PAGE_CACHE_SHIFT) + offset;
	touch_atime(f);
	if (desc->written)
		return static_cast<ssize_t>(desc->written);
	return desc->error;
}

ssize_t do_sync_read(file* f, char* buf, size_t n, loff_t* pos)
{
	if (!n)
		return 0;
	if (static_cast<ssize_t>(n) < 0)
		return -EINVAL;
	read_actor_desc desc = { 0, n, buf, 0 };
	return generic_file_buffered_read(f, pos, &desc, filemap_copy_to_user_actor);
}

ssize_t generic_file_buffered_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
	mapping* m = f->f_mapping;
	loff_t pos = *ppos;
	size_t written = 0;
	ssize_t status = 0;
	unsigned flags = WRITE_BEGIN_UNINTERRUPTIBLE;
	while (written < count) {
		unsigned long offset = static_cast<unsigned long>(pos & (PAGE_CACHE_SIZE - 1));
		size_t bytes = PAGE_CACHE_SIZE - offset;
		if (bytes > count - written)
			bytes = count - written;
		// Touch the source first, so that a bad pointer fails before any
		// page of the file is set up for it.
		char probe;
		if (__copy_from_user_ll(&probe, buf + written, 1) ||
		    __copy_from_user_ll(&probe, buf + written + bytes - 1, 1)) {
			status = -EFAULT;
			break;
		}
		page* p;
		void* fsdata = nullptr;
		status = pagecache_write_begin(f, m, pos, static_cast<unsigned>(bytes), flags, &p, &fsdata);
		if (status)
			break;
		char* kaddr = static_cast<char*>(kmap(p));
		unsigned long left = __copy_from_user_ll_nozero(kaddr + offset, buf + written, bytes);
		kunmap(p);
		size_t copied = bytes - left;
		status = pagecache_write_end(f, m, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied), p, fsdata);
		if (status >= 0 && left) {
			// A fault in the middle of the source: what was copied counts.
			if (status > 0) {
				pos += status;
				written += static_cast<size_t>(status);
			}
			status = -EFAULT;
			break;
		}
		if (status < 0)
			break;
		if (!status)
			continue;
		pos += status;
		written += static_cast<size_t>(status);
		status = 0;
	}
	if (written) {
		*ppos = pos;
		return static_cast<ssize_t>(written);
	}
	return status;
}

// The write core; the caller holds the inode's mutex.
ssize_t generic_file_write_nolock(file* f, const char* buf, size_t n, loff_t* ppos)
{
	inode* ino = f->f_mapping->host;
	loff_t pos = *ppos;
	size_t count = n;
	int err = generic_write_checks(f, &pos, &count, 0);
	if (err)
		return err;
	if (!count)
		return 0;
	ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
	ssize_t ret = generic_file_buffered_write(f, buf, count, &pos);
	if (ret > 0)
		*ppos = pos;
	return ret;
}

// Writers of one file are serialised by its inode's mutex.
ssize_t do_sync_write(file* f, const char* buf, size_t n, loff_t* ppos)
{
	inode* ino = f->f_mapping->host;
	mutex_lock(&ino->i_mutex);
	ssize_t ret = generic_file_write_nolock(f, buf, n, ppos);
	mutex_unlock(&ino->i_mutex);
	return ret;
}

// Regular NFS files: open and close with close-to-open consistency (the
// data cache is revalidated at open, dirty data is flushed and committed
// at close), reads and writes through the page cache or direct I/O, the
// page-cache and mapped-area operations, fsync and leases (refused); the
// locks are in file_lock.cpp.  Also the root dentry of a mount.
#include "internal.h"
#include <zuvex/aio.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/mm.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/splice.h>
#include <zuvex/string.h>
#include <zuvex/writeback.h>

namespace {

const char* parent_name(file* f) { return f->f_path.dentry->d_parent->d_name.name; }
const char* own_name(file* f) { return f->f_path.dentry->d_name.name; }

int nfs_file_open_op(inode* ino, file* f)
{
	nfs_trace(NFSDBG_FILE, "NFS: open file(%s/%s)\n", parent_name(f), own_name(f));
	if ((f->f_flags & (O_APPEND | O_DIRECT)) == (O_APPEND | O_DIRECT))
		return -EINVAL;
	nfs_inc_stats(ino, NFSIOS_VFSOPEN);
	if (int err = nfs_open_revalidate_root(ino, f); err < 0)
		return err;
	return nfs_file_open(ino, f);
}

// Flushes and commits the file's data; an error a background write-back
// stored in the open context is delivered here, once.
int nfs_file_flush_errors(file* f, inode* ino, int how)
{
	nfs_file_context* ctx = nfs_file_ctx(f);
	bool had = test_and_clear_bit(0, &ctx->flags);
	int status = how ? nfs_flush_inode_stable(ino) : nfs_flush_inode(ino);
	if (had || test_and_clear_bit(0, &ctx->flags)) {
		int err = ctx->error;
		ctx->error = 0;
		if (err)
			return err;
	}
	return status < 0 ? status : 0;
}

int nfs_file_close_flush(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	nfs_trace(NFSDBG_FILE, "NFS: flush(%s/%s)\n", parent_name(f), own_name(f));
	if (!(f->f_mode & FMODE_WRITE))
		return 0;
	nfs_inc_stats(ino, NFSIOS_VFSFLUSH);
	int status = nfs_file_flush_errors(f, ino, 0);
	if (!status)
		status = nfs_attr_revalidate(NFS_SERVER(ino), ino);
	return status;
}

int nfs_file_release_op(inode* ino, file* f)
{
	nfs_trace(NFSDBG_FILE, "NFS: release(%s/%s)\n", parent_name(f), own_name(f));
	if (f->f_mode & FMODE_WRITE)
		(void)nfs_flush_inode(ino);
	nfs_inc_stats(ino, NFSIOS_VFSRELEASE);
	return nfs_file_release(ino, f);
}

int nfs_file_sync(file* f, dentry* d, int datasync)
{
	inode* ino = d->d_inode;
	nfs_trace(NFSDBG_FILE, "NFS: fsync file(%s/%s) datasync %d\n", parent_name(f), own_name(f), datasync);
	nfs_inc_stats(ino, NFSIOS_VFSFSYNC);
	return nfs_file_flush_errors(f, ino, 0);
}

int nfs_file_flags_check(int flags) { return (flags & (O_APPEND | O_DIRECT)) == (O_APPEND | O_DIRECT) ? -EINVAL : 0; }

int nfs_file_size_revalidate(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	nfs_server* server = NFS_SERVER(ino);
	if ((server->flags & NFS_MOUNT_NOAC) || (f->f_flags & O_DIRECT))
		return nfs_revalidate_inode(server, ino);
	if (unguarded_read(NFS_I(ino)->request_count))   // a glance: writes in flight size the file
		return 0;
	return nfs_attr_revalidate(server, ino);
}

loff_t nfs_file_seek(file* f, loff_t off, int origin)
{
	nfs_trace(NFSDBG_FILE, "NFS: llseek file(%s/%s, %lld, %d)\n", parent_name(f), own_name(f),
		static_cast<long long>(off), origin);
	if (origin == 2) {
		inode* ino = f->f_path.dentry->d_inode;
		if (int err = nfs_file_size_revalidate(f))
			return err;
		mutex_guard g(&ino->i_mutex);
		return generic_file_llseek(f, off, origin);
	}
	return generic_file_llseek(f, off, origin);
}

size_t iov_total(const iovec* iov, unsigned long nr_segs)
{
	size_t n = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		n += iov[i].iov_len;
	return n;
}

ssize_t nfs_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	file* f = iocb->req_file;
	inode* ino = f->f_path.dentry->d_inode;
	if (f->f_flags & O_DIRECT)
		return nfs_direct_read(iocb, iov, nr_segs, pos);
	size_t count = iov_total(iov, nr_segs);
	nfs_trace(NFSDBG_FILE, "NFS: read(%s/%s, %lu@%lu)\n", parent_name(f), own_name(f),
		static_cast<unsigned long>(count), static_cast<unsigned long>(pos));
	int err = nfs_data_revalidate(ino, f->f_mapping);
	NFS_SERVER(ino)->stats->bytes[0] += count;
	if (err)
		return err;
	return generic_file_aio_read(iocb, iov, nr_segs, pos);
}

// splice() and sendfile() read through the page cache like read(): the
// cache is checked against the server first.
ssize_t nfs_file_splice_in(file* f, loff_t* ppos, pipe_info* pipe, size_t count, unsigned flags)
{
	inode* ino = f->f_path.dentry->d_inode;
	nfs_trace(NFSDBG_FILE, "NFS: splice_read(%s/%s, %lu@%llu)\n", parent_name(f), own_name(f),
		static_cast<unsigned long>(count), static_cast<unsigned long long>(*ppos));
	if (int err = nfs_data_revalidate(ino, f->f_mapping))
		return err;
	return generic_file_splice_read(f, ppos, pipe, count, flags);
}

bool nfs_need_sync_write(file* f, inode* ino)
{
	if (file_is_sync(f, ino))
		return true;
	nfs_file_context* ctx = nfs_file_ctx(f);
	return ctx && test_bit(0, &ctx->flags);
}

ssize_t nfs_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
	file* f = iocb->req_file;
	inode* ino = f->f_path.dentry->d_inode;
	if (f->f_flags & O_DIRECT)
		return nfs_direct_write(iocb, iov, nr_segs, pos);
	size_t count = iov_total(iov, nr_segs);
	nfs_trace(NFSDBG_FILE, "NFS: write(%s/%s, %lu@%lld)\n", parent_name(f), own_name(f),
		static_cast<unsigned long>(count), static_cast<long long>(pos));
	if (f->f_flags & O_APPEND) {
		if (int err = nfs_file_size_revalidate(f))
			return err;
	}
	if (!count)
		return 0;
	NFS_SERVER(ino)->stats->bytes[1] += count;
	ssize_t result;
	if (file_is_sync(f, ino)) {
		// Synchronous writes go to the server stably below, so the
		// generic range sync (unstable WRITEs and a COMMIT) is left out.
		mutex_guard g(&ino->i_mutex);
		result = filemap_write_core(iocb, iov, nr_segs, &iocb->req_pos);
	} else {
		result = generic_file_aio_write(iocb, iov, nr_segs, pos);
	}
	if (result >= 0 && nfs_need_sync_write(f, ino)) {
		int err = nfs_file_flush_errors(f, ino, FLUSH_STABLE);
		if (err < 0)
			result = err;
	}
	return result;
}

unsigned nfs_page_mkwrite_fault(vm_area_struct* v, vm_fault_info* vmf)
{
	page* pg = vmf->page;
	file* f = v->vm_file;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: vm_page_mkwrite(%s/%s(%ld), offset %lld)\n", parent_name(f), own_name(f),
		static_cast<long>(NFS_I(f->f_path.dentry->d_inode)->fileid),
		static_cast<long long>(static_cast<u64>(pg->index) << PAGE_CACHE_SHIFT));
	lock_page(pg);
	mapping* m = pg->mapping_ptr;
	if (m != f->f_path.dentry->d_inode->i_mapping) {
		unlock_page(pg);
		return FAULT_BUS_ERROR;
	}
	unsigned len = nfs_page_valid_length(m->host, pg->index);
	if (len == 0)
		return FAULT_PAGE_LOCKED;
	int err = nfs_page_flush_foreign(f, pg);
	if (!err)
		err = nfs_updatepage(f, pg, 0, len);
	if (err) {
		unlock_page(pg);
		return FAULT_BUS_ERROR;
	}
	return FAULT_PAGE_LOCKED;
}

const vm_operations nfs_file_vm_ops = {
	.open = nullptr,
	.close = nullptr,
	.fault = filemap_fault,
	.page_mkwrite = nfs_page_mkwrite_fault,
	.access = nullptr,
};

int nfs_file_map(file* f, vm_area_struct* v)
{
	inode* ino = f->f_path.dentry->d_inode;
	nfs_trace(NFSDBG_FILE, "NFS: mmap(%s/%s)\n", parent_name(f), own_name(f));
	// mmap() holds the address space's mmap_sem here, and a write faults
	// its buffer in (taking that semaphore) with the inode's mutex held:
	// the locking form would deadlock against it.  The cache drop still
	// flushes write requests and keeps pages dirtied since.
	int err = nfs_data_revalidate_nolock(ino, f->f_mapping);
	if (err)
		return err;
	v->vm_ops = &nfs_file_vm_ops;
	v->vm_flags |= VM_NONLINEAR_OK;
	return 0;
}

int nfs_file_lease(file* f, long arg, file_lock**)
{
	nfs_trace(NFSDBG_FILE, "NFS: setlease(%s/%s, arg=%ld)\n", parent_name(f), own_name(f), arg);
	return -EINVAL;
}

// Page-cache operations --------------------------------------------------------------------

int nfs_page_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void**)
{
	unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	nfs_trace(NFSDBG_PAGECACHE, "NFS: write_begin(%s/%s(%ld), %u@%lld)\n", parent_name(f), own_name(f),
		static_cast<long>(NFS_I(m->host)->fileid), len, static_cast<long long>(pos));
	page* pg = grab_cache_page_write_begin(m, index, flags);
	if (!pg)
		return -ENOMEM;
	*pagep = pg;
	int ret = nfs_page_flush_foreign(f, pg);
	if (ret) {
		unlock_page(pg);
		put_page(pg);
	}
	return ret;
}

void zero_segment(page* pg, unsigned from, unsigned to)
{
	if (from >= to)
		return;
	char* k = static_cast<char*>(kmap_atomic(pg, KM_USER0));
	memset(k + from, 0, to - from);
	kunmap_atomic(k, KM_USER0);
}

int nfs_page_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* pg, void*)
{
	unsigned offset = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	nfs_trace(NFSDBG_PAGECACHE, "NFS: write_end(%s/%s(%ld), %u@%lld)\n", parent_name(f), own_name(f),
		static_cast<long>(NFS_I(m->host)->fileid), len, static_cast<long long>(pos));
	// A page that is not up to date gets zeroes where the file has no
	// data, so that it can be marked up to date when the write covers it.
	if (!page_test(pg, PAGE_UPTODATE)) {
		unsigned pglen = nfs_page_valid_length(m->host, pg->index);
		unsigned end = offset + len;
		if (pglen == 0) {
			zero_segment(pg, 0, offset);
			zero_segment(pg, end, PAGE_CACHE_SIZE);
			page_set(pg, PAGE_UPTODATE);
		} else if (end >= pglen) {
			zero_segment(pg, end, PAGE_CACHE_SIZE);
			if (offset == 0)
				page_set(pg, PAGE_UPTODATE);
		} else {
			zero_segment(pg, pglen, PAGE_CACHE_SIZE);
		}
	}
	int status = copied ? nfs_updatepage(f, pg, offset, copied) : 0;
	unlock_page(pg);
	put_page(pg);
	return status < 0 ? status : static_cast<int>(copied);
}

void nfs_page_invalidate(page* pg, unsigned long offset)
{
	nfs_trace(NFSDBG_PAGECACHE, "NFS: invalidate_page(%pt, %lu)\n", pg, offset);
	if (offset != 0)
		return;
	(void)nfs_page_cancel_write(pg->mapping_ptr->host, pg);
}

// A page carrying a write request stays until the request is done.
int nfs_page_release_check(page* pg, gfp_t)
{
	nfs_trace(NFSDBG_PAGECACHE, "NFS: release_page(%pt)\n", pg);
	return page_test(pg, PAGE_HAS_PRIVATE) ? 0 : 1;
}

int nfs_page_launder(page* pg)
{
	inode* ino = pg->mapping_ptr->host;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: launder_page(%ld, %llu)\n", static_cast<long>(NFS_I(ino)->fileid),
		static_cast<unsigned long long>(static_cast<u64>(pg->index) << PAGE_CACHE_SHIFT));
	return nfs_page_flush_wait(ino, pg);
}

} // namespace

const file_ops nfs_file_operations = {
	.llseek = nfs_file_seek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = nfs_file_aio_read,
	.aio_write = nfs_file_aio_write,
	.mmap = nfs_file_map,
	.open = nfs_file_open_op,
	.flush = nfs_file_close_flush,
	.release = nfs_file_release_op,
	.fsync = nfs_file_sync,
	.lock = nfs_file_posix_lock,
	.check_flags = nfs_file_flags_check,
	.flock = nfs_file_flock,
	.splice_read = nfs_file_splice_in,
	.setlease = nfs_file_lease,
};

const mapping_ops nfs_file_mapping_ops = {
	.writepage = nfs_write_page_op,
	.readpage = nfs_readpage,
	.writepages = nfs_write_dirty_pages,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.readpages = nfs_readpages,
	.write_begin = nfs_page_write_begin,
	.write_end = nfs_page_write_end,
	.invalidatepage = nfs_page_invalidate,
	.releasepage = nfs_page_release_check,
	.direct_IO = nfs_direct_IO,
	.launder_page = nfs_page_launder,
};

dentry* nfs_get_root(superblock* sb, nfs_file_handle* fh)
{
	nfs_server* server = NFS_SB(sb);
	nfs_attributes attrs;
	nfs_fsinfo fsinfo = {};
	fsinfo.attrs = &attrs;
	int error = server->client->ops->get_root(server, fh, &fsinfo);
	if (error < 0) {
		nfs_trace(NFSDBG_CLIENT, "nfs_get_root: getattr error = %d\n", -error);
		return ERR_PTR<dentry>(error);
	}
	inode* ino = nfs_fhget(sb, fh, &attrs);
	if (IS_ERR(ino)) {
		nfs_trace(NFSDBG_CLIENT, "nfs_get_root: get root inode failed\n");
		return reinterpret_cast<dentry*>(ino);
	}
	if (!sb->s_root) {
		dentry* root = d_alloc_root(ino);
		if (!root) {
			iput(ino);
			return ERR_PTR<dentry>(-ENOMEM);
		}
		root->d_op = server->client->ops->dentry_table;
		sb->s_root = root;
		return dget(root);
	}
	// A later mount of the same superblock: its root may lie below the
	// first one's.
	if (sb->s_root->d_inode == ino) {
		iput(ino);
		return dget(sb->s_root);
	}
	if (dentry* alias = d_find_alias(ino)) {
		iput(ino);
		return alias;
	}
	dentry* root = d_alloc_root(ino);
	if (!root) {
		iput(ino);
		return ERR_PTR<dentry>(-ENOMEM);
	}
	root->d_op = server->client->ops->dentry_table;
	return root;
}

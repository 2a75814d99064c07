// FAT inodes: built from directory entries and written back into them,
// found by entry position; block mapping and the page-cache operations.
#include <zuvex/backing-dev.h>
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/aio.h>
#include <zuvex/direct_io.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mpage.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/writeback.h>
#include "fat.h"

namespace {

kmem_cache* fat_inode_cachep;

unsigned fat_hash(loff_t i_pos) { return (static_cast<u32>(i_pos) * 0x9E370001u) >> (32 - FAT_HASH_BITS); }

int fat_get_block(inode* ino, u32 iblock, buffer_head* bh_result, int create)
{
	superblock* sb = ino->i_sb;
	unsigned long max_blocks = bh_result->b_size >> ino->i_blkbits;
	if (!max_blocks)
		max_blocks = 1;
	if (create) {
		// A block of the stretch last appended to the chain (a file
		// written in order: the write-back of its pages) maps without the
		// chain's walk; the bounds are the block map's below.  Reads map
		// whole windows a call, through the block map.
		fat_sb_info* s = MSDOS_SB(sb);
		const unsigned bits = sb->s_blocksize_bits, shift = s->cluster_bits - bits;
		int dclus, left;
		if (fat_cache_extent(ino, static_cast<int>(iblock >> shift), &dclus, &left)) {
			const loff_t bs = static_cast<loff_t>(sb->s_blocksize);
			u64 limit = static_cast<u64>((ino->i_size + bs - 1) >> bits);
			if (iblock >= limit)
				limit = static_cast<u64>((MSDOS_I(ino)->mmu_private + bs - 1) >> bits);
			if (iblock < limit) {
				const u32 offset = iblock & (s->sec_per_clus - 1);
				u64 n = (static_cast<u64>(left) << shift) - offset;
				if (n > limit - iblock)
					n = limit - iblock;
				if (n > max_blocks)
					n = max_blocks;
				map_bh(bh_result, sb->s_bdev, fat_clus_to_blknr(s, dclus) + offset);
				bh_result->b_size = static_cast<u32>(n << bits);
				return 0;
			}
		}
	}
	u32 phys;
	unsigned long mapped_blocks;
	int err = fat_bmap(ino, iblock, &phys, &mapped_blocks, create, max_blocks);
	if (err)
		return err;
	if (phys) {
		map_bh(bh_result, sb->s_bdev, phys);
		if (mapped_blocks > max_blocks)
			mapped_blocks = max_blocks;
		bh_result->b_size = static_cast<u32>(mapped_blocks << sb->s_blocksize_bits);
		return 0;
	}
	if (!create)
		return 0;
	// Only the block just past the allocated space can be added.
	if (iblock != MSDOS_I(ino)->mmu_private >> sb->s_blocksize_bits) {
		fat_fs_panic(sb, "corrupted file size (i_pos %lld, %lld)", MSDOS_I(ino)->i_pos, MSDOS_I(ino)->mmu_private);
		return -EIO;
	}
	fat_sb_info* s = MSDOS_SB(sb);
	u32 offset = iblock & (s->sec_per_clus - 1);
	int cluster = 0;
	if (!offset) {
		// Behind the chain's known end, the new cluster is found and
		// linked in one pass of the table; otherwise (no chain yet, an
		// end the cache does not know or that is not the end marker)
		// the chain is walked to its end and linked after.
		int last_fclus, last;
		err = -EAGAIN;
		if (fat_chain_end_hint(ino, &last_fclus, &last)) {
			err = fat_alloc_clusters(ino, &cluster, 1, last);
			if (!err)
				err = fat_chain_note(ino, last_fclus + 1, cluster, 1);
			else if (err != -EAGAIN)
				return err;
		}
		if (err == -EAGAIN) {
			err = fat_alloc_clusters(ino, &cluster, 1);
			if (err)
				return err;
			err = fat_chain_add(ino, cluster, 1);
			if (err) {
				(void)fat_free_clusters(ino, cluster);
				return err;
			}
		}
		if (err)
			return err;
	}
	mapped_blocks = s->sec_per_clus - offset;
	if (mapped_blocks > max_blocks)
		mapped_blocks = max_blocks;
	MSDOS_I(ino)->mmu_private += static_cast<loff_t>(mapped_blocks) << sb->s_blocksize_bits;
	if (cluster) {
		// The cluster just linked: its blocks need no walk of the chain.
		phys = fat_clus_to_blknr(s, cluster);
	} else {
		err = fat_bmap(ino, iblock, &phys, &mapped_blocks, create, max_blocks);
		if (err)
			return err;
	}
	BUG_ON(!phys);
	BUG_ON(!mapped_blocks);
	bh_set(bh_result, BH_New);
	map_bh(bh_result, sb->s_bdev, phys);
	if (mapped_blocks > max_blocks)
		mapped_blocks = max_blocks;
	bh_result->b_size = static_cast<u32>(mapped_blocks << sb->s_blocksize_bits);
	return 0;
}

// One block per buffer: the generic helpers hand a block-sized buffer.
int fat_get_block_one(inode* ino, u32 iblock, buffer_head* bh, int create)
{
	bh->b_size = 1u << ino->i_blkbits;
	return fat_get_block(ino, iblock, bh, create);
}

int fat_writepage(page* p, writeback_request* wbc) { return block_write_full_page(p, fat_get_block_one, wbc); }
// Writeback: a run of pages on consecutive sectors goes out as one bio,
// a page's blocks mapped a cluster's run at a time; a page the bio cannot
// take (the end of the file, a cluster boundary where the chain jumps
// inside the page) is written through its buffers.
int fat_writepages(mapping* m, writeback_request* wbc) { return mpage_writepages(m, wbc, fat_get_block); }
int fat_readpage(file*, page* p) { return mpage_readpage(p, fat_get_block); }

// Read-ahead: pages whose blocks lie one after another on the disk go as
// one bio per stretch (the block map gives nothing at or past the size,
// so the page holding the end takes the buffer path, which zeroes it).
int fat_readpages(file*, mapping* m, list_head* pages, unsigned nr)
{
	// Whole runs of a cluster chain are mapped at once.
	return mpage_readpages(m, pages, nr, fat_get_block);
}

// A write that failed (a full disk in the middle of a page's clusters) or
// copied less than it asked for may have added clusters past the size:
// they go again, or the chain on the disk would be longer than the file.
void fat_write_failed(mapping* m, loff_t to)
{
	inode* ino = m->host;
	if (to > ino->i_size)
		(void)vmtruncate(ino, ino->i_size);
}

int fat_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata)
{
	*pagep = nullptr;
	int err = cont_write_begin(f, m, pos, len, flags, pagep, fsdata, fat_get_block, &MSDOS_I(m->host)->mmu_private);
	if (err)
		fat_write_failed(m, pos + len);
	return err;
}

int fat_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata)
{
	inode* ino = m->host;
	int err = generic_write_end(f, m, pos, len, copied, p, fsdata);
	if (err < static_cast<int>(len))
		fat_write_failed(m, pos + len);
	if (!(MSDOS_I(ino)->i_attrs & ATTR_ARCH)) {
		ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
		MSDOS_I(ino)->i_attrs |= ATTR_ARCH;
		mark_inode_dirty(ino);
	}
	return err;
}

// A buffered write of a run of pages (write_run_ops): the run's pages
// locked, new pages past the end made and charged together; the clusters
// the run lacks found and chained in one pass of the table per batch
// (linked behind the chain's end, one after another where the free space
// is one stretch), each stretch noted once in the cluster cache, so the
// pages map from it at the write and at write-back without walking the
// chain; a whole page over one stretch of blocks keeps no buffers, any
// other page is prepared through its buffers (the blocks the run
// allocated are new ones: the bytes the write does not cover in them are
// zeroed); the size and the directory entry once a run.  A write that
// starts past the allocated space (its gap zeroed page by page) or a
// chain whose end the block count does not name goes a page through
// write_begin instead.

// What a run's begin tells its end.
constexpr uintptr_t FAT_RUN_ONE_PAGE = 1, FAT_RUN_CUT = 2;

void fat_run_release(page** pages, unsigned from, unsigned n)
{
	for (unsigned k = from; k < n; k++) {
		unlock_page(pages[k]);
		put_page(pages[k]);
	}
}

// The block map of a run's buffer path: the blocks from the run's first
// new one on are new (their bytes outside the write are zeroed), a mapped
// stretch never spans that boundary.
int fat_run_get_block(inode* ino, u32 iblock, buffer_head* bh, int create)
{
	int err = fat_get_block(ino, iblock, bh, create);
	if (err || !buffer_mapped(bh))
		return err;
	const u32 new_from = MSDOS_I(ino)->i_run_new_block;
	const u32 n = bh->b_size >> ino->i_blkbits;
	if (iblock >= new_from)
		bh_set(bh, BH_New);
	else if (n > new_from - iblock)
		bh->b_size = (new_from - iblock) << ino->i_blkbits;
	return 0;
}

int fat_run_one_page(file* f, mapping* m, loff_t pos, size_t len, unsigned flags, page** pages, void** fsdata)
{
	const unsigned offset = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	const unsigned bytes = len < PAGE_CACHE_SIZE - offset ? static_cast<unsigned>(len)
							      : static_cast<unsigned>(PAGE_CACHE_SIZE - offset);
	void* unused = nullptr;
	pages[0] = nullptr;
	int err = fat_write_begin(f, m, pos, bytes, flags, &pages[0], &unused);
	if (err)
		return err;
	*fsdata = reinterpret_cast<void*>(FAT_RUN_ONE_PAGE);
	return 1;
}

// Chains count more clusters behind the chain's end (last, the chain's
// have-th cluster being its last; 0 for a file without clusters): how
// many, in *err what stopped the rest.  Each stretch of them is noted in
// the inode and the cluster cache, and the device's stale buffers of its
// blocks dropped.
int fat_run_alloc(inode* ino, int have, int last, int count, int* err)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	int clusters[FAT_ALLOC_RUN_MAX];
	int done = 0;
	*err = 0;
	// One batch at most (the pages past it wait for the next run).
	if (count > FAT_ALLOC_RUN_MAX)
		count = FAT_ALLOC_RUN_MAX;
	while (done < count) {
		const int r = fat_alloc_cluster_run(ino, clusters, count - done, last);
		if (r < 0) {
			*err = r;
			break;
		}
		for (int a = 0; a < r;) {
			int b = a + 1;
			while (b < r && clusters[b] == clusters[b - 1] + 1)
				b++;
			int e = fat_chain_note(ino, have + done + a, clusters[a], b - a, true);
			unmap_underlying_metadata_run(sb->s_bdev, fat_clus_to_blknr(s, clusters[a]),
				static_cast<u32>(b - a) * s->sec_per_clus);
			if (e && !*err)
				*err = e;
			a = b;
		}
		last = clusters[r - 1];
		done += r;
		if (*err)
			break;
	}
	return done;
}

int fat_write_run_begin(file* f, mapping* m, loff_t pos, size_t len, unsigned flags, page** pages, void** fsdata)
{
	inode* ino = m->host;
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	fat_inode_info* fi = MSDOS_I(ino);
	const unsigned bits = ino->i_blkbits;
	const unsigned offset = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	const unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	*fsdata = nullptr;
	// The clusters of a run fit one allocation batch.
	unsigned max_pages = static_cast<unsigned>(((FAT_ALLOC_RUN_MAX - 1ul) << s->cluster_bits) >> PAGE_CACHE_SHIFT);
	if (!max_pages)
		max_pages = 1;
	unsigned nr = write_run_pages(pos, len);
	if (nr > max_pages) {
		nr = max_pages;
		len = nr * PAGE_CACHE_SIZE - offset;
	}
	if (pos > fi->mmu_private)
		return fat_run_one_page(f, m, pos, len, flags, pages, fsdata);
	const int have = static_cast<int>(ino->i_blocks >> (s->cluster_bits - 9));
	int last_fclus = 0, last = 0;
	auto clusters_for = [s](loff_t end) {
		return static_cast<int>((end + s->cluster_size - 1) >> s->cluster_bits);
	};
	if (clusters_for(pos + static_cast<loff_t>(len)) > have &&
	    (have ? !fat_chain_end_hint(ino, &last_fclus, &last) : fi->i_start != 0))
		return fat_run_one_page(f, m, pos, len, flags, pages, fsdata);
	const int got = grab_cache_pages_write_run(m, first, nr, flags, pages);
	if (got < 0)
		return got;
	unsigned n = static_cast<unsigned>(got);
	loff_t end = pos + static_cast<loff_t>(len);
	if (end > (static_cast<loff_t>(first) + n) << PAGE_CACHE_SHIFT)
		end = (static_cast<loff_t>(first) + n) << PAGE_CACHE_SHIFT;
	// The blocks from new_from on hold nothing of the file yet.
	const loff_t bs = static_cast<loff_t>(sb->s_blocksize);
	const u32 new_from = static_cast<u32>((fi->mmu_private + bs - 1) >> bits);
	loff_t covered = static_cast<loff_t>(have) << s->cluster_bits;
	int err = 0;
	if (clusters_for(end) > have) {
		const int done = fat_run_alloc(ino, have, last, clusters_for(end) - have, &err);
		if (err == -EAGAIN && !done) {
			// The end the block count names is not the chain's end.
			fat_run_release(pages, 0, n);
			return fat_run_one_page(f, m, pos, len, flags, pages, fsdata);
		}
		covered += static_cast<loff_t>(done) << s->cluster_bits;
	}
	// The pages whose written bytes all have clusters.
	unsigned ready = 0;
	while (ready < n) {
		loff_t page_end = (static_cast<loff_t>(first) + ready + 1) << PAGE_CACHE_SHIFT;
		if ((page_end < end ? page_end : end) > covered)
			break;
		ready++;
	}
	uintptr_t run_flags = 0;
	if (ready < n) {
		run_flags |= FAT_RUN_CUT;
		fat_run_release(pages, ready, n);
		n = ready;
		if (end > (static_cast<loff_t>(first) + n) << PAGE_CACHE_SHIFT)
			end = (static_cast<loff_t>(first) + n) << PAGE_CACHE_SHIFT;
	}
	if (!n) {
		if (covered > static_cast<loff_t>(have) << s->cluster_bits)
			(void)vmtruncate(ino, ino->i_size);
		return err ? err : -ENOSPC;
	}
	// The allocated space reaches the run's last block.
	const loff_t private_end = (end + bs - 1) & ~(bs - 1);
	if (private_end > fi->mmu_private)
		fi->mmu_private = private_end;
	const size_t run_len = static_cast<size_t>(end - pos);
	const unsigned per_page = PAGE_CACHE_SIZE >> bits;
	const u32 old_end = static_cast<u32>(have) << (s->cluster_bits - bits);
	fi->i_run_new_block = new_from;
	unsigned k = 0;
	for (; k < n; k++) {
		unsigned from;
		const unsigned bytes = write_run_page_bytes(pos, run_len, k, &from);
		page* p = pages[k];
		if (bytes == PAGE_CACHE_SIZE && !page_has_buffers(p)) {
			// A whole page over one stretch of blocks keeps no buffers.
			// New blocks of a cluster the file had already (past its
			// written bytes) may still have stale device buffers.
			const u32 b0 = static_cast<u32>(p->index) * per_page;
			const u32 stale_from = b0 > new_from ? b0 : new_from;
			const u32 stale_to = b0 + per_page < old_end ? b0 + per_page : old_end;
			if (s->cluster_size >= PAGE_CACHE_SIZE && stale_from >= stale_to)
				continue;
			buffer_head map = {};
			map.b_size = PAGE_CACHE_SIZE;
			err = fat_get_block(ino, b0, &map, 1);
			if (err)
				break;
			if (buffer_mapped(&map) && map.b_size == PAGE_CACHE_SIZE) {
				if (stale_from < stale_to)
					unmap_underlying_metadata_run(map.b_device, map.b_blocknr + (stale_from - b0),
						stale_to - stale_from);
				continue;
			}
		}
		const loff_t at = (static_cast<loff_t>(first + k) << PAGE_CACHE_SHIFT) + from;
		err = block_write_begin(f, m, at, bytes, flags, &pages[k], nullptr, fat_run_get_block);
		if (err)
			break;
	}
	fi->i_run_new_block = ~0u;
	if (k < n) {
		// Pages from the failure on go back; the clusters past the size
		// go at the run's end (or now, when no page is left).
		fat_run_release(pages, k, n);
		run_flags |= FAT_RUN_CUT;
		if (!k) {
			(void)vmtruncate(ino, ino->i_size);
			return err;
		}
	}
	*fsdata = reinterpret_cast<void*>(run_flags);
	return static_cast<int>(k);
}

ssize_t fat_write_run_end(file* f, mapping* m, loff_t pos, size_t len, size_t copied, page** pages, void* fsdata)
{
	const uintptr_t run_flags = reinterpret_cast<uintptr_t>(fsdata);
	if (run_flags & FAT_RUN_ONE_PAGE)
		return fat_write_end(f, m, pos, static_cast<unsigned>(len), static_cast<unsigned>(copied), pages[0], nullptr);
	inode* ino = m->host;
	const unsigned nr = write_run_pages(pos, len);
	const unsigned long first = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
	size_t accepted = 0;
	bool short_page = false;
	for (unsigned k = 0; k < nr; k++) {
		unsigned from;
		const unsigned bytes = write_run_page_bytes(pos, len, k, &from);
		unsigned n = short_page ? 0 : write_run_page_bytes(pos, copied, k, &from);
		const loff_t at = (static_cast<loff_t>(first + k) << PAGE_CACHE_SHIFT) + from;
		n = static_cast<unsigned>(block_write_end(f, m, at, bytes, n, pages[k], nullptr));
		if (!short_page)
			accepted += n;
		if (n < bytes)
			short_page = true;
	}
	const loff_t new_size = pos + static_cast<loff_t>(accepted);
	bool dirty = false;
	if (new_size > ino->i_size) {
		ino->i_size = new_size;
		dirty = true;
	}
	if (!(MSDOS_I(ino)->i_attrs & ATTR_ARCH)) {
		ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
		MSDOS_I(ino)->i_attrs |= ATTR_ARCH;
		dirty = true;
	}
	fat_run_release(pages, 0, nr);
	if (dirty)
		mark_inode_dirty(ino);
	// Clusters the run added past what it wrote go again.
	if ((run_flags & FAT_RUN_CUT) || (accepted < len && pos + static_cast<loff_t>(len) > ino->i_size))
		(void)vmtruncate(ino, ino->i_size);
	return static_cast<ssize_t>(accepted);
}

unsigned long fat_bmap_op(mapping* m, unsigned long block) { return generic_block_bmap(m, block, fat_get_block_one); }

// Straight between user memory and the clusters a file has.  Clusters
// are added only at the end of the allocated space and zero-filled up to
// a write's start, which the page cache does: a write reaching past the
// allocated size transfers nothing here and the caller writes it through
// the page cache instead.
ssize_t fat_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
	inode* ino = iocb->req_file->f_mapping->host;
	if (rw & WRITE) {
		loff_t end = offset;
		for (unsigned long seg = 0; seg < nr_segs; seg++)
			end += static_cast<loff_t>(iov[seg].iov_len);
		if (end > MSDOS_I(ino)->mmu_private)
			return 0;
	}
	return __blockdev_direct_IO(rw, iocb, ino, ino->i_sb->s_bdev, iov, offset, nr_segs, fat_get_block, nullptr,
		DIO_LOCKING);
}

const mapping_ops fat_aops = {
	.writepage = fat_writepage,
	.readpage = fat_readpage,
	.sync_page = block_sync_page,
	.writepages = fat_writepages,
	.set_page_dirty = __set_page_dirty_buffers,
	.readpages = fat_readpages,
	.write_begin = fat_write_begin,
	.write_end = fat_write_end,
	.bmap = fat_bmap_op,
	.invalidatepage = block_invalidatepage,
	.direct_IO = fat_direct_IO,
};

} // namespace

const write_run_ops fat_write_runs = {
	.begin = fat_write_run_begin,
	.end = fat_write_run_end,
};

int fat_calc_dir_size(inode* ino)
{
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	ino->i_size = 0;
	if (MSDOS_I(ino)->i_start == 0)
		return 0;
	int fclus, dclus;
	int ret = fat_get_cluster(ino, FAT_ENT_EOF, &fclus, &dclus);
	if (ret < 0)
		return ret;
	ino->i_size = static_cast<loff_t>(fclus + 1) << s->cluster_bits;
	return 0;
}

namespace {

bool is_exec(const u8* extension)
{
	static constexpr char exe_extensions[] = "EXECOMBAT";
	for (const char* walk = exe_extensions; *walk; walk += 3)
		if (!strncmp(reinterpret_cast<const char*>(extension), walk, 3))
			return true;
	return false;
}

int fat_fill_inode(inode* ino, msdos_dir_entry* de)
{
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	MSDOS_I(ino)->i_pos = 0;
	ino->i_uid = s->options.fs_uid;
	ino->i_gid = s->options.fs_gid;
	ino->i_generation = static_cast<u32>(get_seconds());
	if ((de->attr & ATTR_DIR) && !is_free_name_byte(de->name[0])) {
		ino->i_generation &= ~1u;
		ino->i_mode = fat_make_mode(s, de->attr, 0777);
		ino->i_ops = s->dir_ops;
		ino->i_fops = &fat_dir_operations;
		MSDOS_I(ino)->i_start = fat_get_start(s, de);
		MSDOS_I(ino)->i_logstart = MSDOS_I(ino)->i_start;
		int err = fat_calc_dir_size(ino);
		if (err < 0)
			return err;
		MSDOS_I(ino)->mmu_private = ino->i_size;
		ino->i_nlink = static_cast<unsigned>(fat_subdirs(ino));
	} else {
		ino->i_generation |= 1;
		ino->i_mode = fat_make_mode(s, de->attr, (s->options.showexec && !is_exec(de->name + 8)) ? 0666 : 0777);
		MSDOS_I(ino)->i_start = fat_get_start(s, de);
		MSDOS_I(ino)->i_logstart = MSDOS_I(ino)->i_start;
		ino->i_size = de->size;
		ino->i_ops = &fat_file_inode_operations;
		ino->i_fops = &fat_file_operations;
		ino->i_mapping->a_ops = &fat_aops;
		MSDOS_I(ino)->mmu_private = ino->i_size;
	}
	if ((de->attr & ATTR_SYS) && s->options.sys_immutable)
		ino->i_flags |= INODE_IMMUTABLE;
	fat_save_attrs(ino, de->attr);
	ino->i_blocks = ((ino->i_size + (s->cluster_size - 1)) & ~static_cast<loff_t>(s->cluster_size - 1)) >> 9;
	fat_time_fat2unix(s, &ino->i_mtime, de->time, de->date, 0);
	if (s->options.isvfat) {
		fat_time_fat2unix(s, &ino->i_ctime, de->ctime, de->cdate, de->ctime_cs);
		fat_time_fat2unix(s, &ino->i_atime, 0, de->adate, 0);
	} else {
		ino->i_ctime = ino->i_atime = ino->i_mtime;
	}
	return 0;
}

inode* fat_alloc_inode(superblock*)
{
	auto* ei = kmem_cache_alloc_obj<fat_inode_info>(fat_inode_cachep, GFP_STD_NOFS);
	if (!ei)
		return nullptr;
	spin_lock_init(&ei->cache_lru_lock);
	{
		spin_guard g(&ei->cache_lru_lock);
		INIT_LIST_HEAD(&ei->cache_lru);
		ei->nr_caches = 0;
		ei->cache_valid_id = 1;
		ei->last_id = 0;
		ei->ext_id = 0;
		ei->ext_nr = 0;
	}
	INIT_LIST_HEAD(&ei->i_fat_hash);
	ei->i_pos = 0;
	ei->i_start = ei->i_logstart = 0;
	ei->i_attrs = 0;
	ei->mmu_private = 0;
	ei->i_run_new_block = ~0u;
	ei->i_dir_version = 0;
	ei->i_free_hint = 0;
	ei->i_index = nullptr;
	ei->i_index_off = false;
	ei->i_read_errors = 0;
	return &ei->vfs_inode;
}

void fat_destroy_inode(inode* ino)
{
	fat_dir_index_drop(ino);
	kmem_cache_free(fat_inode_cachep, MSDOS_I(ino));
}

} // namespace

// Numbers unique within the volume, above the root's.
unsigned long fat_new_ino(superblock* sb) { return iunique(sb, MSDOS_ROOT_INO); }

void fat_attach(inode* ino, loff_t i_pos)
{
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	spin_guard g(&s->inode_hash_lock);
	MSDOS_I(ino)->i_pos = i_pos;
	list_add(&MSDOS_I(ino)->i_fat_hash, &s->inode_hashtable[fat_hash(i_pos)]);
}

void fat_detach(inode* ino)
{
	fat_sb_info* s = MSDOS_SB(ino->i_sb);
	spin_guard g(&s->inode_hash_lock);
	MSDOS_I(ino)->i_pos = 0;
	list_del_init(&MSDOS_I(ino)->i_fat_hash);
}

inode* fat_iget(superblock* sb, loff_t i_pos)
{
	fat_sb_info* s = MSDOS_SB(sb);
	spin_guard g(&s->inode_hash_lock);
	list_head* head = &s->inode_hashtable[fat_hash(i_pos)];
	list_for_each(p, head) {
		fat_inode_info* i = list_entry(p, &fat_inode_info::i_fat_hash);
		if (i->i_pos != i_pos)
			continue;
		if (inode* ino = igrab(&i->vfs_inode))
			return ino;
	}
	return nullptr;
}

inode* fat_build_inode(superblock* sb, msdos_dir_entry* de, loff_t i_pos)
{
	if (inode* ino = fat_iget(sb, i_pos))
		return ino;
	inode* ino = new_inode(sb);
	if (!ino)
		return ERR_PTR<inode>(-ENOMEM);
	ino->i_ino = fat_new_ino(sb);
	int err = fat_fill_inode(ino, de);
	if (err) {
		iput(ino);
		return ERR_PTR<inode>(err);
	}
	fat_attach(ino, i_pos);
	__insert_inode_hash(ino, ino->i_ino);
	return ino;
}

dentry* fat_lookup_alias(inode* ino, dentry* d)
{
	dentry* alias = d_find_alias(ino);
	if (!alias)
		return nullptr;
	// One made from a file handle has no place yet: the lookup gives it one.
	if (alias->d_parent == alias && (alias->d_flags & D_DISCONNECTED)) {
		dput(alias);
		return nullptr;
	}
	if (alias->d_parent == d->d_parent)
		return alias;
	dput(alias);
	if (!S_ISDIR(ino->i_mode))
		return nullptr;
	// A directory has one place in the tree: a second entry leading to it
	// (from inside itself, on a damaged volume) closes a cycle that would
	// make every walk of the tree endless.
	fat_fs_panic(ino->i_sb, "%s: directory reached through a second entry (i_pos %lld)", "fat_lookup",
		MSDOS_I(ino)->i_pos);
	return ERR_PTR<dentry>(-EIO);
}

int fat_write_inode(inode* ino, int wait)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	if (ino->i_ino == MSDOS_ROOT_INO)
		return 0;
	for (;;) {
		loff_t i_pos;
		{
			spin_guard g(&s->inode_hash_lock);
			i_pos = MSDOS_I(ino)->i_pos;
		}
		if (!i_pos)
			return 0;
		bh_ref bh = bh_ref::adopt(sb_bread(sb, static_cast<u32>(i_pos >> s->dir_per_block_bits)));
		if (!bh) {
			printk("<3>FAT: unable to read inode block for updating (i_pos %lld)\n", i_pos);
			return -EIO;
		}
		{
			spin_guard g(&s->inode_hash_lock);
			if (i_pos != MSDOS_I(ino)->i_pos) {
				// Moved meanwhile (rename): write the new place.
				g.unlock();
				continue;
			}
			auto* de = &reinterpret_cast<msdos_dir_entry*>(bh->b_addr)[i_pos & (s->dir_per_block - 1)];
			de->size = S_ISDIR(ino->i_mode) ? 0 : static_cast<u32>(ino->i_size);
			de->attr = fat_make_attrs(ino);
			fat_set_start(de, MSDOS_I(ino)->i_logstart);
			fat_time_unix2fat(s, &ino->i_mtime, &de->time, &de->date, nullptr);
			if (s->options.isvfat) {
				u16 atime;
				fat_time_unix2fat(s, &ino->i_ctime, &de->ctime, &de->cdate, &de->ctime_cs);
				fat_time_unix2fat(s, &ino->i_atime, &atime, &de->adate, nullptr);
			}
		}
		mark_buffer_dirty(bh.get());
		int err = 0;
		if (wait)
			err = sync_dirty_buffer(bh.get());
		return err;
	}
}

int fat_sync_inode(inode* ino) { return fat_write_inode(ino, 1); }

// The last reference of an inode: an unlinked one loses its clusters, a
// linked one is written back if it changed.
void fat_delete_inode(inode* ino)
{
	if (!ino->i_nlink && !is_bad_inode(ino)) {
		truncate_inode_pages(&ino->i_data, 0);
		ino->i_size = 0;
		fat_truncate(ino);
	} else {
		if ((unguarded_read(ino->i_state) & ISTATE_DIRTY) || ino->i_mapping->nrpages)
			(void)write_inode_now(ino, 1);
		truncate_inode_pages(&ino->i_data, 0);
	}
	// Directory blocks marked dirty for this inode stay in the device
	// cache (writeback takes them); the record they point back at goes.
	invalidate_inode_buffers(ino);
	clear_inode(ino);
}

void fat_clear_inode(inode* ino)
{
	fat_dir_index_drop(ino);
	fat_cache_inval_inode(ino);
	fat_detach(ino);
}

int fat_flush_inodes(superblock* sb, inode* i1, inode* i2)
{
	if (!MSDOS_SB(sb)->options.flush)
		return 0;
	int ret = 0;
	inode* both[] = { i1, i2 };
	for (inode* ino : both) {
		if (!ino)
			continue;
		int e = write_inode_now(ino, 0);
		if (!ret)
			ret = e;
	}
	int m = fat_mirror_flush(sb);
	if (!ret)
		ret = m;
	int e = filemap_flush(bdev_mapping(sb->s_bdev));
	if (!ret)
		ret = e;
	return ret;
}

void fat_inode_dir_dirty(inode* dir)
{
	if (fat_has_sync_dirs(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
}

int fat_inode_cache_init()
{
	fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), 0,
		SLAB_RECLAIM_COUNTED | SLAB_SPREAD_HINT, nullptr);
	return fat_inode_cachep ? 0 : -ENOMEM;
}

void fat_inode_cache_destroy() { kmem_cache_destroy(fat_inode_cachep); }

inode* fat_inode_alloc_op(superblock* sb) { return fat_alloc_inode(sb); }
void fat_inode_destroy_op(inode* ino) { fat_destroy_inode(ino); }

// The root directory: number 1, no directory entry of its own.
int fat_read_root(inode* ino)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	MSDOS_I(ino)->i_pos = 0;
	ino->i_uid = s->options.fs_uid;
	ino->i_gid = s->options.fs_gid;
	ino->i_mode = fat_make_mode(s, ATTR_DIR, 0777);
	ino->i_ops = s->dir_ops;
	ino->i_fops = &fat_dir_operations;
	if (is_fat32(s)) {
		MSDOS_I(ino)->i_start = static_cast<int>(s->root_cluster);
		int err = fat_calc_dir_size(ino);
		if (err < 0)
			return err;
	} else {
		MSDOS_I(ino)->i_start = 0;
		ino->i_size = static_cast<loff_t>(s->dir_entries) * sizeof(msdos_dir_entry);
	}
	ino->i_blocks = ((ino->i_size + (s->cluster_size - 1)) & ~static_cast<loff_t>(s->cluster_size - 1)) >> 9;
	MSDOS_I(ino)->i_logstart = 0;
	MSDOS_I(ino)->mmu_private = ino->i_size;
	fat_save_attrs(ino, ATTR_DIR);
	ino->i_mtime.tv_sec = ino->i_atime.tv_sec = ino->i_ctime.tv_sec = 0;
	ino->i_mtime.tv_nsec = ino->i_atime.tv_nsec = ino->i_ctime.tv_nsec = 0;
	ino->i_nlink = static_cast<unsigned>(fat_subdirs(ino) + 2);
	return 0;
}

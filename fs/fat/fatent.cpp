// The file allocation table: entry access for the three widths, mirroring
// into the other copies, allocation, freeing and counting of clusters.
#include <zuvex/blkdev.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include "fat.h"

namespace {

constexpr int MAX_BUF_PER_PAGE = 8;      // FAT blocks written per batch when freeing
constexpr unsigned FAT_READA_SIZE = 128 * 1024;

void fat12_ent_blocknr(superblock* sb, int entry, u32* blocknr, int* offset)
{
	fat_sb_info* s = MSDOS_SB(sb);
	int bytes = entry + (entry >> 1);
	*offset = bytes & (sb->s_blocksize - 1);
	*blocknr = s->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat_ent_blocknr(superblock* sb, int entry, u32* blocknr, int* offset)
{
	fat_sb_info* s = MSDOS_SB(sb);
	int bytes = entry << s->fatent_shift;
	*offset = bytes & (sb->s_blocksize - 1);
	*blocknr = s->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat12_ent_set_ptr(fat_entry* e, int offset)
{
	buffer_head** bhs = e->bhs;
	if (e->nr_bhs == 1) {
		e->u.ent12_p[0] = reinterpret_cast<u8*>(bhs[0]->b_addr) + offset;
		e->u.ent12_p[1] = reinterpret_cast<u8*>(bhs[0]->b_addr) + offset + 1;
	} else {
		e->u.ent12_p[0] = reinterpret_cast<u8*>(bhs[0]->b_addr) + offset;
		e->u.ent12_p[1] = reinterpret_cast<u8*>(bhs[1]->b_addr);
	}
}

void fat16_ent_set_ptr(fat_entry* e, int offset)
{
	e->u.ent16_p = reinterpret_cast<u16*>(e->bhs[0]->b_addr + offset);
}

void fat32_ent_set_ptr(fat_entry* e, int offset)
{
	e->u.ent32_p = reinterpret_cast<u32*>(e->bhs[0]->b_addr + offset);
}

int fat12_ent_bread(superblock* sb, fat_entry* e, u32 blocknr, int offset)
{
	buffer_head** bhs = e->bhs;
	e->fat_inode = nullptr;
	bhs[0] = sb_bread(sb, blocknr);
	if (!bhs[0])
		goto err;
	if ((offset + 1) < static_cast<int>(sb->s_blocksize)) {
		e->nr_bhs = 1;
	} else {
		// The entry straddles two blocks.
		bhs[1] = sb_bread(sb, blocknr + 1);
		if (!bhs[1])
			goto err_brelse;
		e->nr_bhs = 2;
	}
	fat12_ent_set_ptr(e, offset);
	return 0;
err_brelse:
	brelse(bhs[0]);
	bhs[0] = nullptr;
err:
	printk("<3>FAT: FAT read failed (blocknr %llu)\n", static_cast<unsigned long long>(blocknr));
	return -EIO;
}

int fat_ent_bread(superblock* sb, fat_entry* e, u32 blocknr, int offset)
{
	const fat_table_ops* ops = MSDOS_SB(sb)->fatent_ops;
	e->fat_inode = nullptr;
	e->bhs[0] = sb_bread(sb, blocknr);
	if (!e->bhs[0]) {
		printk("<3>FAT: FAT read failed (blocknr %llu)\n", static_cast<unsigned long long>(blocknr));
		return -EIO;
	}
	e->nr_bhs = 1;
	ops->set_ptr(e, offset);
	return 0;
}

int fat12_ent_get(fat_entry* e)
{
	u8** ent12_p = e->u.ent12_p;
	int next;
	{
		preempt_guard g;
		if (e->entry & 1)
			next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
		else
			next = (*ent12_p[1] << 8) | *ent12_p[0];
	}
	next &= 0x0FFF;
	if (next >= BAD_FAT12)
		next = FAT_ENT_EOF;
	return next;
}

int fat16_ent_get(fat_entry* e)
{
	int next = *e->u.ent16_p;
	if (next >= BAD_FAT16)
		next = FAT_ENT_EOF;
	return next;
}

int fat32_ent_get(fat_entry* e)
{
	int next = static_cast<int>(*e->u.ent32_p & 0x0FFFFFFF);
	if (next >= BAD_FAT32)
		next = FAT_ENT_EOF;
	return next;
}

void fat12_ent_put(fat_entry* e, int new_value)
{
	u8** ent12_p = e->u.ent12_p;
	if (new_value == FAT_ENT_EOF)
		new_value = EOF_FAT12;
	{
		preempt_guard g;
		if (e->entry & 1) {
			*ent12_p[0] = static_cast<u8>((new_value << 4) | (*ent12_p[0] & 0x0F));
			*ent12_p[1] = static_cast<u8>(new_value >> 4);
		} else {
			*ent12_p[0] = static_cast<u8>(new_value & 0xFF);
			*ent12_p[1] = static_cast<u8>((*ent12_p[1] & 0xF0) | (new_value >> 8));
		}
	}
	mark_buffer_dirty(e->bhs[0]);
	if (e->nr_bhs == 2)
		mark_buffer_dirty(e->bhs[1]);
}

void fat16_ent_put(fat_entry* e, int new_value)
{
	if (new_value == FAT_ENT_EOF)
		new_value = EOF_FAT16;
	*e->u.ent16_p = static_cast<u16>(new_value);
	mark_buffer_dirty(e->bhs[0]);
}

void fat32_ent_put(fat_entry* e, int new_value)
{
	BUG_ON(static_cast<unsigned>(new_value) & 0xF0000000u);
	*e->u.ent32_p = static_cast<u32>(new_value) | (*e->u.ent32_p & 0xF0000000u);
	mark_buffer_dirty(e->bhs[0]);
}

int fat12_ent_next(fat_entry* e)
{
	u8** ent12_p = e->u.ent12_p;
	buffer_head** bhs = e->bhs;
	u8* nextp = ent12_p[1] + 1 + (e->entry & 1);
	e->entry++;
	if (e->nr_bhs == 1) {
		u8* end = reinterpret_cast<u8*>(bhs[0]->b_addr) + bhs[0]->b_size;
		if (nextp < end - 1) {
			ent12_p[0] = nextp - 1;
			ent12_p[1] = nextp;
			return 1;
		}
	} else {
		ent12_p[0] = nextp - 1;
		ent12_p[1] = nextp;
		brelse(bhs[0]);
		bhs[0] = bhs[1];
		bhs[1] = nullptr;
		e->nr_bhs = 1;
		return 1;
	}
	ent12_p[0] = nullptr;
	ent12_p[1] = nullptr;
	return 0;
}

int fat16_ent_next(fat_entry* e)
{
	const buffer_head* bh = e->bhs[0];
	e->entry++;
	if (e->u.ent16_p < reinterpret_cast<u16*>(bh->b_addr + (bh->b_size - 2))) {
		e->u.ent16_p++;
		return 1;
	}
	e->u.ent16_p = nullptr;
	return 0;
}

int fat32_ent_next(fat_entry* e)
{
	const buffer_head* bh = e->bhs[0];
	e->entry++;
	if (e->u.ent32_p < reinterpret_cast<u32*>(bh->b_addr + (bh->b_size - 4))) {
		e->u.ent32_p++;
		return 1;
	}
	e->u.ent32_p = nullptr;
	return 0;
}

const fat_table_ops fat12_ops = {
	.locate = fat12_ent_blocknr,
	.set_ptr = fat12_ent_set_ptr,
	.bread = fat12_ent_bread,
	.get = fat12_ent_get,
	.put = fat12_ent_put,
	.next = fat12_ent_next,
};

const fat_table_ops fat16_ops = {
	.locate = fat_ent_blocknr,
	.set_ptr = fat16_ent_set_ptr,
	.bread = fat_ent_bread,
	.get = fat16_ent_get,
	.put = fat16_ent_put,
	.next = fat16_ent_next,
};

const fat_table_ops fat32_ops = {
	.locate = fat_ent_blocknr,
	.set_ptr = fat32_ent_set_ptr,
	.bread = fat_ent_bread,
	.get = fat32_ent_get,
	.put = fat32_ent_put,
	.next = fat32_ent_next,
};

bool fat_ent_valid(fat_sb_info* s, int entry)
{
	return FAT_START_ENT <= static_cast<unsigned>(entry) && static_cast<unsigned>(entry) < s->max_cluster;
}

// Whether the cursor's buffers already hold the entry's block(s); moves
// the pointers when they do.
bool fat_ent_update_ptr(superblock* sb, fat_entry* e, int offset, u32 blocknr)
{
	fat_sb_info* s = MSDOS_SB(sb);
	const fat_table_ops* ops = s->fatent_ops;
	buffer_head** bhs = e->bhs;
	if (!e->nr_bhs || bhs[0]->b_blocknr != blocknr)
		return false;
	if (is_fat12(s)) {
		if ((offset + 1) < static_cast<int>(sb->s_blocksize)) {
			if (e->nr_bhs == 2) {
				brelse(bhs[1]);
				bhs[1] = nullptr;
				e->nr_bhs = 1;
			}
		} else {
			if (e->nr_bhs != 2)
				return false;
			if (bhs[1]->b_blocknr != blocknr + 1)
				return false;
		}
	}
	ops->set_ptr(e, offset);
	return true;
}

// Copies FAT blocks into every further copy of the table now.
int fat_mirror_now(superblock* sb, buffer_head** bhs, int nr_bhs)
{
	fat_sb_info* s = MSDOS_SB(sb);
	for (int copy = 1; copy < s->fats; copy++) {
		for (int n = 0; n < nr_bhs; n++) {
			u32 backup = bhs[n]->b_blocknr + copy * s->fat_length;
			buffer_head* c_bh = sb_getblk(sb, backup);
			if (!c_bh)
				return -ENOMEM;
			lock_buffer(c_bh);
			memcpy(c_bh->b_addr, bhs[n]->b_addr, sb->s_blocksize);
			bh_set(c_bh, BH_Uptodate);
			unlock_buffer(c_bh);
			mark_buffer_dirty(c_bh);
			int err = 0;
			if (sb->s_flags & MF_SYNCHRONOUS)
				err = sync_dirty_buffer(c_bh);
			brelse(c_bh);
			if (err)
				return err;
		}
	}
	return 0;
}

int fat_mirror_flush_locked(superblock* sb, fat_sb_info* s) __must_hold(s->mirror_lock)
{
	int err = 0;
	for (unsigned i = 0; i < s->nr_mirror_pending; i++) {
		buffer_head* bh = sb_bread(sb, s->mirror_pending[i]);
		if (!bh) {
			printk("<3>FAT: FAT read failed (blocknr %llu)\n", static_cast<unsigned long long>(s->mirror_pending[i]));
			if (!err)
				err = -EIO;
			continue;
		}
		int e = fat_mirror_now(sb, &bh, 1);
		brelse(bh);
		if (e && !err)
			err = e;
	}
	s->nr_mirror_pending = 0;
	return err;
}

// The changed FAT blocks reach every further copy of the table: at once
// on a synchronous mount, else when the table is next flushed.  A run of
// allocations changes one block many times in a row, so only the last
// two noted are compared (a block noted twice is copied twice, no more).
int fat_mirror_bhs(superblock* sb, buffer_head** bhs, int nr_bhs)
{
	fat_sb_info* s = MSDOS_SB(sb);
	if (s->fats < 2 || !nr_bhs)
		return 0;
	if (sb->s_flags & MF_SYNCHRONOUS)
		return fat_mirror_now(sb, bhs, nr_bhs);
	int err = 0;
	mutex_guard g(&s->mirror_lock);
	for (int n = 0; n < nr_bhs; n++) {
		const u32 block = bhs[n]->b_blocknr;
		const unsigned nr = s->nr_mirror_pending;
		if ((nr && s->mirror_pending[nr - 1] == block) || (nr > 1 && s->mirror_pending[nr - 2] == block))
			continue;
		if (nr == FAT_MIRROR_PENDING) {
			int e = fat_mirror_flush_locked(sb, s);
			if (e && !err)
				err = e;
		}
		s->mirror_pending[s->nr_mirror_pending++] = block;
	}
	sb->s_dirty_flag = 1;
	return err;
}

void fat_collect_bhs(buffer_head** bhs, int* nr_bhs, fat_entry* e)
{
	for (int n = 0; n < e->nr_bhs; n++) {
		int i;
		for (i = 0; i < *nr_bhs; i++) {
			if (e->bhs[n] == bhs[i])
				break;
		}
		if (i == *nr_bhs) {
			get_bh(e->bhs[n]);
			bhs[i] = e->bhs[n];
			(*nr_bhs)++;
		}
	}
}

// Reads the next block of the walk into the cursor.
int fat_ent_read_block(superblock* sb, fat_entry* e)
{
	const fat_table_ops* ops = MSDOS_SB(sb)->fatent_ops;
	u32 blocknr;
	int offset;
	fatent_brelse(e);
	ops->locate(sb, e->entry, &blocknr, &offset);
	return ops->bread(sb, e, blocknr, offset);
}

void fat_ent_reada(superblock* sb, fat_entry* e, unsigned long reada_blocks)
{
	const fat_table_ops* ops = MSDOS_SB(sb)->fatent_ops;
	u32 blocknr;
	int offset;
	ops->locate(sb, e->entry, &blocknr, &offset);
	for (unsigned long i = 0; i < reada_blocks; i++)
		sb_breadahead(sb, blocknr + i);
}

// The search for free clusters walks on through the table: a block it
// enters that is not in memory is read together with those after it,
// instead of one synchronous read per block (a FAT32 block of 512 bytes
// covers 128 clusters: with small clusters, 16 reads per MiB written).
void fat_alloc_reada(superblock* sb, fat_entry* e)
{
	fat_sb_info* s = MSDOS_SB(sb);
	u32 blocknr;
	int offset;
	s->fatent_ops->locate(sb, e->entry, &blocknr, &offset);
	buffer_head* bh = sb_find_get_block(sb, blocknr);
	const bool cached = bh && buffer_uptodate(bh);
	brelse(bh);
	if (cached)
		return;
	const unsigned long reada_blocks = FAT_READA_SIZE >> sb->s_blocksize_bits;
	const unsigned long left = s->fat_length - (blocknr - s->fat_start);
	fat_ent_reada(sb, e, left < reada_blocks ? left : reada_blocks);
}

// The block of the table holding the cursor's entry for the search: the
// held block near when it is that one, a cached block as it is (one
// look-up); one that is not is read with those after it.
int fat_alloc_read_block(superblock* sb, fat_entry* e, buffer_head* near)
{
	fat_sb_info* s = MSDOS_SB(sb);
	if (!is_fat12(s)) {
		u32 blocknr;
		int offset;
		s->fatent_ops->locate(sb, e->entry, &blocknr, &offset);
		// The block of the entry linked to, held already.
		buffer_head* bh;
		if (near && near->b_blocknr == blocknr) {
			get_bh(near);
			bh = near;
		} else {
			bh = sb_find_get_block(sb, blocknr);
		}
		if (bh && buffer_uptodate(bh)) {
			fatent_brelse(e);
			e->bhs[0] = bh;
			e->nr_bhs = 1;
			s->fatent_ops->set_ptr(e, offset);
			return 0;
		}
		brelse(bh);
	}
	fat_alloc_reada(sb, e);
	return fat_ent_read_block(sb, e);
}

} // namespace

int fat_mirror_flush(superblock* sb)
{
	fat_sb_info* s = MSDOS_SB(sb);
	mutex_guard g(&s->mirror_lock);
	return fat_mirror_flush_locked(sb, s);
}

void fat_ent_access_init(superblock* sb)
{
	fat_sb_info* s = MSDOS_SB(sb);
	switch (s->fat_bits) {
	case 32:
		s->fatent_shift = 2;
		s->fatent_ops = &fat32_ops;
		break;
	case 16:
		s->fatent_shift = 1;
		s->fatent_ops = &fat16_ops;
		break;
	default:
		s->fatent_shift = -1;
		s->fatent_ops = &fat12_ops;
		break;
	}
}

int fat_ent_read(inode* ino, fat_entry* e, int entry)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	const fat_table_ops* ops = s->fatent_ops;
	if (!fat_ent_valid(s, entry)) {
		fatent_brelse(e);
		fat_fs_panic(sb, "invalid access to FAT (entry 0x%08x)", entry);
		return -EIO;
	}
	fatent_set_entry(e, entry);
	u32 blocknr;
	int offset;
	ops->locate(sb, entry, &blocknr, &offset);
	if (!fat_ent_update_ptr(sb, e, offset, blocknr)) {
		fatent_brelse(e);
		int err = ops->bread(sb, e, blocknr, offset);
		if (err)
			return err;
	}
	return ops->get(e);
}

int fat_sync_bhs(buffer_head** bhs, int nr_bhs)
{
	int err = 0;
	for (int i = 0; i < nr_bhs; i++)
		ll_rw_block(1, 1, &bhs[i]);
	for (int i = 0; i < nr_bhs; i++) {
		wait_on_buffer(bhs[i]);
		if (bh_test_clear(bhs[i], BH_Eopnotsupp)) {
			if (!err)
				err = -EOPNOTSUPP;
		} else if (!err && !buffer_uptodate(bhs[i])) {
			err = -EIO;
		}
	}
	return err;
}

int fat_ent_write(inode* ino, fat_entry* e, int new_value, int wait)
{
	superblock* sb = ino->i_sb;
	MSDOS_SB(sb)->fatent_ops->put(e, new_value);
	if (wait) {
		int err = fat_sync_bhs(e->bhs, e->nr_bhs);
		if (err)
			return err;
	}
	return fat_mirror_bhs(sb, e->bhs, e->nr_bhs);
}

namespace {

// FAT blocks one allocation pass may change (each entry found, the one
// linked to, a FAT12 entry's two).
constexpr int ALLOC_BHS_MAX = 16;

// One pass of the table from the search's hint: free clusters taken in
// the order met (so where the free space is one stretch they follow one
// another), each entry pointed at the next, the last ended, with after
// the first linked behind that cluster, whose entry must be the end
// marker.  All of nr_cluster or nothing, unless partial: then the pass
// also stops with fewer when the table runs out of free clusters or its
// buffer list fills, and answers how many it chained.
int fat_alloc_pass(inode* ino, int* cluster, int nr_cluster, int after, bool partial)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	const fat_table_ops* ops = s->fatent_ops;
	fat_entry e, prev_ent, link;
	buffer_head* bhs[ALLOC_BHS_MAX];
	int i = 0, count, err = 0, nr_bhs = 0;
	bool full = false;
	fatent_init(&link);
	{
		mutex_guard g(&s->fat_lock);
		if (s->free_clusters != 0xFFFFFFFFu && s->free_clus_valid) {
			if (!s->free_clusters || (!partial && s->free_clusters < static_cast<u32>(nr_cluster)))
				return -ENOSPC;
			if (s->free_clusters < static_cast<u32>(nr_cluster))
				nr_cluster = static_cast<int>(s->free_clusters);
		}
		if (after) {
			const int v = fat_ent_read(ino, &link, after);
			if (v != FAT_ENT_EOF) {
				fatent_brelse(&link);
				return v < 0 ? v : -EAGAIN;
			}
		}
		err = -ENOSPC;
		fatent_init(&e);
		fatent_init(&prev_ent);
		fatent_set_entry(&e, static_cast<int>(s->prev_free) + 1);
		for (count = FAT_START_ENT; count < static_cast<int>(s->max_cluster);) {
			if (e.entry >= static_cast<int>(s->max_cluster))
				e.entry = FAT_START_ENT;
			fatent_set_entry(&e, e.entry);
			err = fat_alloc_read_block(sb, &e, link.nr_bhs == 1 ? link.bhs[0] : nullptr);
			if (err)
				break;
			bool done = false;
			do {
				// Entries past the last cluster share its block: wrap.
				if (e.entry >= static_cast<int>(s->max_cluster))
					break;
				if (ops->get(&e) == FAT_ENT_FREE) {
					// A partial pass ends before a cluster whose buffers
					// the list could not hold.
					if (partial && i && nr_bhs + e.nr_bhs + link.nr_bhs > ALLOC_BHS_MAX) {
						err = 0;
						done = true;
						break;
					}
					int entry = e.entry;
					ops->put(&e, FAT_ENT_EOF);
					if (prev_ent.nr_bhs) {
						ops->put(&prev_ent, entry);
					} else if (link.nr_bhs) {
						ops->put(&link, entry);
						fat_collect_bhs(bhs, &nr_bhs, &link);
					}
					fat_collect_bhs(bhs, &nr_bhs, &e);
					s->prev_free = static_cast<u32>(entry);
					if (s->free_clusters != 0xFFFFFFFFu)
						s->free_clusters--;
					sb->s_dirty_flag = 1;
					cluster[i] = entry;
					i++;
					if (i == nr_cluster) {
						err = 0;
						done = true;
						break;
					}
					// The previous entry's pointers stay valid: its buffers
					// are held in bhs.
					prev_ent = e;
				}
				count++;
				if (count == static_cast<int>(s->max_cluster)) {
					full = true;
					done = true;
					break;
				}
			} while (ops->next(&e));
			if (done)
				break;
		}
		if (i < nr_cluster && err == -ENOSPC)
			full = true;
		if (full) {
			// The whole table was searched: the count is exact now.
			s->free_clusters = 0;
			s->free_clus_valid = true;
			sb->s_dirty_flag = 1;
			err = partial && i ? 0 : -ENOSPC;
		}
		fatent_brelse(&e);
	}
	if (!err) {
		if (fat_has_sync_dirs(ino))
			err = fat_sync_bhs(bhs, nr_bhs);
		if (!err)
			err = fat_mirror_bhs(sb, bhs, nr_bhs);
	}
	for (int n = 0; n < nr_bhs; n++)
		brelse(bhs[n]);
	if (err && i) {
		// The chain ends where it did again before the clusters go.
		if (link.nr_bhs) {
			{
				mutex_guard g(&s->fat_lock);
				ops->put(&link, FAT_ENT_EOF);
			}
			(void)fat_mirror_bhs(sb, link.bhs, link.nr_bhs);
		}
		(void)fat_free_clusters(ino, cluster[0]);
	}
	fatent_brelse(&link);
	return err ? err : i;
}

} // namespace

int fat_alloc_clusters(inode* ino, int* cluster, int nr_cluster, int after)
{
	BUG_ON(nr_cluster > ALLOC_BHS_MAX / 4);
	BUG_ON(after && nr_cluster != 1);
	const int got = fat_alloc_pass(ino, cluster, nr_cluster, after, false);
	return got < 0 ? got : 0;
}

int fat_alloc_cluster_run(inode* ino, int* cluster, int want, int after)
{
	BUG_ON(want < 1 || want > FAT_ALLOC_RUN_MAX);
	return fat_alloc_pass(ino, cluster, want, after, true);
}

int fat_free_clusters(inode* ino, int cluster)
{
	superblock* sb = ino->i_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	const fat_table_ops* ops = s->fatent_ops;
	fat_entry e;
	buffer_head* bhs[MAX_BUF_PER_PAGE];
	int i, err = 0, nr_bhs = 0;
	int first_cl = cluster;
	fatent_init(&e);
	mutex_guard g(&s->fat_lock);
	do {
		cluster = fat_ent_read(ino, &e, cluster);
		if (cluster < 0) {
			err = cluster;
			goto error;
		} else if (cluster == FAT_ENT_FREE) {
			fat_fs_panic(sb, "%s: deleting FAT entry beyond EOF", "fat_free_clusters");
			err = -EIO;
			goto error;
		}
		// The run just passed ends here: no device here discards, so the
		// request's -EOPNOTSUPP is ignored.
		if (cluster != e.entry + 1)
			first_cl = cluster;
		ops->put(&e, FAT_ENT_FREE);
		if (s->free_clusters != 0xFFFFFFFFu)
			s->free_clusters++;
		sb->s_dirty_flag = 1;
		if (nr_bhs + e.nr_bhs > MAX_BUF_PER_PAGE) {
			if (sb->s_flags & MF_SYNCHRONOUS) {
				err = fat_sync_bhs(bhs, nr_bhs);
				if (err)
					goto error;
			}
			err = fat_mirror_bhs(sb, bhs, nr_bhs);
			if (err)
				goto error;
			for (i = 0; i < nr_bhs; i++)
				brelse(bhs[i]);
			nr_bhs = 0;
		}
		fat_collect_bhs(bhs, &nr_bhs, &e);
	} while (cluster != FAT_ENT_EOF);
	(void)first_cl;
	if (sb->s_flags & MF_SYNCHRONOUS) {
		err = fat_sync_bhs(bhs, nr_bhs);
		if (err)
			goto error;
	}
	err = fat_mirror_bhs(sb, bhs, nr_bhs);
error:
	fatent_brelse(&e);
	for (i = 0; i < nr_bhs; i++)
		brelse(bhs[i]);
	return err;
}

int fat_count_free_clusters(superblock* sb)
{
	fat_sb_info* s = MSDOS_SB(sb);
	const fat_table_ops* ops = s->fatent_ops;
	fat_entry e;
	int err = 0, free = 0;
	mutex_guard g(&s->fat_lock);
	if (s->free_clusters != 0xFFFFFFFFu && s->free_clus_valid)
		return 0;
	unsigned long reada_blocks = FAT_READA_SIZE >> sb->s_blocksize_bits;
	unsigned long reada_mask = reada_blocks - 1;
	u32 cur_block = 0;
	fatent_init(&e);
	fatent_set_entry(&e, FAT_START_ENT);
	while (e.entry < static_cast<int>(s->max_cluster)) {
		u32 blocknr;
		int offset;
		ops->locate(sb, e.entry, &blocknr, &offset);
		if (blocknr != cur_block && !((blocknr - s->fat_start) & reada_mask)) {
			unsigned long fat_blocks = s->fat_length - (blocknr - s->fat_start);
			fat_ent_reada(sb, &e, fat_blocks < reada_blocks ? fat_blocks : reada_blocks);
		}
		cur_block = blocknr;
		err = fat_ent_read_block(sb, &e);
		if (err)
			break;
		// next() steps into the following block's first entry when it
		// leaves the buffers held.
		do {
			if (e.entry >= static_cast<int>(s->max_cluster))
				break;
			if (ops->get(&e) == FAT_ENT_FREE)
				free++;
		} while (ops->next(&e));
	}
	fatent_brelse(&e);
	if (!err) {
		s->free_clusters = static_cast<u32>(free);
		s->free_clus_valid = true;
		sb->s_dirty_flag = 1;
	}
	return err;
}

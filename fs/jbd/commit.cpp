// The commit of the running transaction: ordered data home first, then its
// revoke blocks and the copies of its metadata with their descriptors, the
// commit block, and the hand-over of the logged buffers to checkpointing.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/hrtimer.h>
#include <zuvex/jbd.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include "jbd_internal.h"

void journal_buffer_write_done(buffer_head* bh, int uptodate)
{
	if (uptodate)
		bh_set(bh, BH_Uptodate);
	else
		bh_clear(bh, BH_Uptodate);
	unlock_buffer(bh);
}

namespace {

// A spare keeps what a new log copy has: one reference of its own and the
// journal head's, the head counted once, on no list.
constexpr unsigned long LOG_SPARE_STATE = 1ul << BH_JBD;

// A log copy's buffer head with its journal head: a spare, or new.
journal_head* log_copy_head_get(jbd_journal* j)
{
	if (journal_head* jh = j->j_log_spares) {
		j->j_log_spares = jh->b_tnext;
		j->j_nr_log_spares--;
		jh->b_tnext = jh->b_tprev = nullptr;
		return jh;
	}
	buffer_head* nbh;
	while (!(nbh = alloc_buffer_head(GFP_STD_NOFS)))
		yield();
	atomic_set(&nbh->b_refs, 1);
	return journal_alloc_journal_head(nbh);
}

} // namespace

void jbd_log_copy_release(jbd_journal* j, buffer_head* bh)
{
	journal_head* jh = bh2jh(bh);
	BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction || jh->b_frozen_data ||
		jh->b_committed_data || buffer_locked(bh));
	if (j->j_nr_log_spares < j->j_wbufsize) {
		bh->b_state = LOG_SPARE_STATE;
		bh->b_done = nullptr;
		bh->b_done_arg = nullptr;
		atomic_set(&bh->b_refs, 2);
		jh->b_jlist = BJ_None;
		jh->b_modified = 0;
		jh->b_tprev = nullptr;
		jh->b_tnext = j->j_log_spares;
		j->j_log_spares = jh;
		j->j_nr_log_spares++;
		return;
	}
	journal_head_put(jh);
	BUG_ON(buffer_jbd(bh));
	free_buffer_head(bh);
}

void jbd_log_spares_free(jbd_journal* j)
{
	while (journal_head* jh = j->j_log_spares) {
		j->j_log_spares = jh->b_tnext;
		j->j_nr_log_spares--;
		jh->b_tnext = nullptr;
		buffer_head* bh = jh2bh(jh);
		journal_head_put(jh);
		BUG_ON(buffer_jbd(bh));
		free_buffer_head(bh);
	}
}

int journal_log_copy_buffer(jbd_transaction* t, journal_head* jh, journal_head** new_jh, u32 blocknr)
{
	jbd_journal* j = t->t_journal;
	buffer_head* bh = jh2bh(jh);
	// The head is allocated before the state lock (allocation may sleep).
	journal_head* njh = log_copy_head_get(j);
	buffer_head* nbh = jh2bh(njh);
	bool escape = false, copied = false;
	char* src = nullptr;
	jbd_lock_bh_state(bh);
	// The buffer may be in a page of high memory (a journalled symbolic
	// link's or data page): its data is read through a mapping.
	for (;;) {
		if (jh->b_frozen_data) {
			src = jh->b_frozen_data;
			copied = true;
			escape = jbd_be32(*reinterpret_cast<u32*>(src)) == JBD_MAGIC;
		} else {
			bh_data_map m(bh);
			escape = jbd_be32(*reinterpret_cast<u32*>(m.data())) == JBD_MAGIC;
		}
		if (!escape || copied)
			break;
		// Escaping zeroes the first word: never in the buffer itself.
		jbd_unlock_bh_state(bh);
		char* copy;
		while (!(copy = jbd_copy_alloc(j)))
			yield();
		jbd_lock_bh_state(bh);
		if (jh->b_frozen_data) {
			jbd_copy_free(copy);
			continue;
		}
		jh->b_frozen_data = copy;
		bh_data_map m(bh);
		memcpy(copy, m.data(), bh->b_size);
	}
	if (escape)
		*reinterpret_cast<u32*>(src) = 0;
	if (copied)
		set_bh_page(nbh, virt_to_page(src), reinterpret_cast<unsigned long>(src) & (PAGE_SIZE - 1));
	else
		set_bh_page(nbh, bh->b_frame, bh_offset(bh));
	nbh->b_size = bh->b_size;
	nbh->b_device = j->j_dev;
	nbh->b_blocknr = blocknr;
	bh_set(nbh, BH_Mapped);
	bh_set(nbh, BH_Dirty);
	*new_jh = njh;
	{
		spin_guard g(&j->j_list_lock);
		journal_buffer_file(jh, t, BJ_Shadow);
		journal_buffer_file(njh, t, BJ_IO);
	}
	jbd_unlock_bh_state(bh);
	return int(escape) | int(copied) << 1;
}

namespace {

// Submits the write batch: every buffer locked, clean, up to date, and
// completed by journal_buffer_write_done.  The batch's log blocks follow
// each other (but where the log wraps): they go as bios of many blocks.
void submit_batch(jbd_journal* j, int* count)
{
	for (int i = 0; i < *count; i++) {
		buffer_head* bh = j->j_wbuf[i];
		lock_buffer(bh);
		bh_clear(bh, BH_Dirty);
		bh_set(bh, BH_Uptodate);
		bh->b_done = journal_buffer_write_done;
	}
	submit_bh_run(WRITE, j->j_wbuf, *count);
	*count = 0;
}

// ---- Ordered data by file ----

// The buffers of a file's pages the commit wrote itself (or found locked)
// and waits for.
struct ordered_batch {
	static constexpr unsigned MAX = 64;
	buffer_head* bufs[MAX];
	unsigned nr;
};

// A data buffer that did not come back up to date marks its page and
// its file in error, for the fsync or close that asks next.
void data_write_failed(buffer_head* bh)
{
	if (page* p = bh->b_frame) {
		page_set(p, PAGE_ERROR);
		if (p->mapping_ptr)
			mapping_set_error(p->mapping_ptr, -EIO);
	}
}

// Waits for the batch's buffers and lets them go: a buffer whose write
// failed marks its page and its file in error.
int ordered_batch_wait(ordered_batch* b)
{
	int err = 0;
	for (unsigned i = 0; i < b->nr; i++) {
		buffer_head* bh = b->bufs[i];
		wait_on_buffer(bh);
		if (jbd_data_write_lost(bh)) {
			err = -EIO;
			data_write_failed(bh);
		}
		// A page truncated meanwhile may be held by its buffers alone.
		journal_buffer_page_release(bh);
	}
	b->nr = 0;
	return err;
}

// Sends home the dirty buffers of a file's dirty pages [first, last] and
// waits for them and for those already under write.  No page lock is taken
// (a page's holder may be waiting for this commit): a buffer reference,
// taken where try_to_free_buffers cannot run, keeps the buffers, and each
// buffer's own lock orders the write against any other writer of it.  A
// page the write-back has taken but not yet marked under write-back is
// still tagged dirty, so its buffers are found here, dirty or locked.
int write_inode_range(mapping* m, unsigned long first, unsigned long last)
{
	int err = 0;
	ordered_batch b;
	b.nr = 0;
	unsigned long index = first;
	pagevec v;
	pagevec_init(&v, 0);
	bool full = false;
	while (index <= last) {
		const unsigned long left = last - index;
		const unsigned nr = static_cast<unsigned>((left < PAGEVEC_SIZE - 1 ? left : PAGEVEC_SIZE - 1) + 1);
		if (!pagevec_lookup_tag(&v, m, &index, PAGECACHE_TAG_DIRTY, nr))
			break;
		for (unsigned i = 0; i < v.nr; i++) {
			page* p = v.pages[i];
			if (p->index > last)
				continue;
			unsigned from = b.nr;
			{
				preempt_guard g;
				if (p->mapping_ptr != m || !page_has_buffers(p))
					continue;
				buffer_head* head = page_buffers(p);
				buffer_head* bh = head;
				unsigned count = 0;
				do {
					count++;
					bh = bh->b_ring_next;
				} while (bh != head);
				if (b.nr + count > ordered_batch::MAX) {
					// No room for the page: it is looked at again after
					// the batch's wait.
					index = p->index;
					full = true;
					break;
				}
				do {
					if (buffer_mapped(bh) && (buffer_dirty(bh) || buffer_locked(bh))) {
						get_bh(bh);
						b.bufs[b.nr++] = bh;
					}
					bh = bh->b_ring_next;
				} while (bh != head);
			}
			for (unsigned k = from; k < b.nr; k++) {
				buffer_head* bh = b.bufs[k];
				if (!buffer_dirty(bh))
					continue;
				lock_buffer(bh);
				if (bh_test_clear(bh, BH_Dirty)) {
					// The completion drops a reference of its own.
					get_bh(bh);
					bh_clear(bh, BH_Write_EIO);
					bh->b_done = end_buffer_write_sync;
					(void)submit_bh(WRITE, bh);
				} else {
					unlock_buffer(bh);
				}
			}
		}
		pagevec_release(&v);
		if (full) {
			if (const int e = ordered_batch_wait(&b); e && !err)
				err = e;
			full = false;
		}
		if (!index)
			break;
	}
	if (const int e = ordered_batch_wait(&b); e && !err)
		err = e;
	return err;
}

// One pass over the files of t's inode list: their dirty ranges written
// (wait false) or their pages under write-back waited for (wait true).  A
// file the pass works on is marked, so its inode cannot go meanwhile
// (journal_inode_release waits); others may leave the list, which the walk
// allows for by stopping at the list's first element as it then is.
int ordered_inodes_pass(jbd_journal* j, jbd_transaction* t, bool wait)
{
	int err = 0;
	jbd_inode* ji = nullptr;
	bool started = false;
	for (;;) {
		mapping* m = nullptr;
		unsigned long first = 0, last = 0;
		bool cleared = false;
		{
			spin_guard g(&j->j_list_lock);
			jbd_inode* next = t->t_inode_list;
			if (started) {
				ji->i_flags &= ~JI_COMMIT_RUNNING;
				cleared = true;
				next = ji->i_tnext == t->t_inode_list ? nullptr : ji->i_tnext;
			}
			started = true;
			ji = next;
			if (ji) {
				ji->i_flags |= JI_COMMIT_RUNNING;
				m = ji->i_vfs_inode->i_mapping;
				first = static_cast<unsigned long>(ji->i_dirty_start >> PAGE_CACHE_SHIFT);
				last = static_cast<unsigned long>((ji->i_dirty_end - 1) >> PAGE_CACHE_SHIFT);
			}
		}
		if (cleared)
			wake_up_all(&j->j_wait_done_commit);
		if (!ji)
			return err;
		const int e = wait ? mapping_wait_writeback_range(m, first, last) : write_inode_range(m, first, last);
		// The wait takes the file's write-back error off the file: it
		// goes back, for the fsync or close that asks next.
		if (e && wait)
			mapping_set_error(m, e);
		if (e && !err)
			err = e;
	}
}

// The files leave t once their data is home: to the running transaction
// that wrote them again meanwhile, or off every list.
void ordered_inodes_refile(jbd_journal* j, jbd_transaction* t)
{
	spin_guard g(&j->j_list_lock);
	while (jbd_inode* ji = t->t_inode_list) {
		jbd_inode_unlink(ji);
		if (jbd_transaction* next = ji->i_next_transaction) {
			ji->i_next_transaction = nullptr;
			jbd_inode_link(next, ji);
		} else {
			ji->i_dirty_start = ji->i_dirty_end = 0;
		}
	}
}

// Ordered data: the files of t's inode list have their ranges written home;
// each dirty buffer of the sync data list goes home and waits on the locked
// list; then the files' pages under write-back are waited for.
//
// A file's write-out that failed for want of space is no I/O error: the
// error stays on the file for its fsync, but the commit neither reports it
// as one nor aborts the journal for it.
int ordered_io_error(int e) { return e == -ENOSPC ? 0 : e; }

int write_ordered_data(jbd_journal* j, jbd_transaction* t)
{
	int err = ordered_io_error(ordered_inodes_pass(j, t, false));
	int n = 0;
	spin_lock(&j->j_list_lock);
	while (journal_head* jh = t->t_sync_datalist) {
		buffer_head* bh = jh2bh(jh);
		get_bh(bh);
		bool locked_here = false;
		if (buffer_dirty(bh)) {
			if (bh_test_set(bh, BH_Lock)) {
				spin_unlock(&j->j_list_lock);
				for (int i = 0; i < n; i++)
					(void)submit_bh(WRITE, j->j_wbuf[i]);
				n = 0;
				lock_buffer(bh);
				spin_lock(&j->j_list_lock);
			}
			locked_here = true;
		}
		if (!jbd_trylock_bh_state(bh)) {
			if (locked_here)
				unlock_buffer(bh);
			put_bh(bh);
			spin_unlock(&j->j_list_lock);
			yield();
			spin_lock(&j->j_list_lock);
			continue;
		}
		if (!buffer_jbd(bh) || bh2jh(bh) != jh || jh->b_transaction != t || jh->b_jlist != BJ_SyncData) {
			jbd_unlock_bh_state(bh);
			if (locked_here)
				unlock_buffer(bh);
			put_bh(bh);
			continue;
		}
		if (locked_here && bh_test_clear(bh, BH_Dirty)) {
			// The write's completion drops a reference of its own; the
			// one taken above goes with the locked list (step 8).
			get_bh(bh);
			bh_clear(bh, BH_Write_EIO);
			bh->b_done = end_buffer_write_sync;
			j->j_wbuf[n++] = bh;
			journal_buffer_file(jh, t, BJ_Locked);
			jbd_unlock_bh_state(bh);
			if (n == j->j_wbufsize) {
				spin_unlock(&j->j_list_lock);
				for (int i = 0; i < n; i++)
					(void)submit_bh(WRITE, j->j_wbuf[i]);
				n = 0;
				spin_lock(&j->j_list_lock);
			}
			continue;
		}
		if (locked_here)
			unlock_buffer(bh);
		if (buffer_locked(bh)) {
			journal_buffer_file(jh, t, BJ_Locked);   // keeps the reference
			jbd_unlock_bh_state(bh);
			continue;
		}
		if (jbd_data_write_lost(bh))
			err = -EIO;
		journal_buffer_unfile(jh);
		jbd_unlock_bh_state(bh);
		spin_unlock(&j->j_list_lock);
		journal_head_remove(bh);
		journal_data_buffer_release(bh);
		spin_lock(&j->j_list_lock);
	}
	spin_unlock(&j->j_list_lock);
	for (int i = 0; i < n; i++)
		(void)submit_bh(WRITE, j->j_wbuf[i]);
	// Wait from the end of the locked list.
	spin_lock(&j->j_list_lock);
	while (t->t_locked_list) {
		journal_head* jh = t->t_locked_list->b_tprev;
		buffer_head* bh = jh2bh(jh);
		if (buffer_locked(bh)) {
			spin_unlock(&j->j_list_lock);
			wait_on_buffer(bh);
			spin_lock(&j->j_list_lock);
		}
		if (jbd_data_write_lost(bh)) {
			err = -EIO;
			data_write_failed(bh);
		}
		if (jh->b_transaction == t && jh->b_jlist == BJ_Locked) {
			jbd_lock_bh_state(bh);
			journal_buffer_unfile(jh);
			jbd_unlock_bh_state(bh);
			spin_unlock(&j->j_list_lock);
			journal_head_remove(bh);
			journal_data_buffer_release(bh);   // the reference of step 7
			spin_lock(&j->j_list_lock);
		}
	}
	spin_unlock(&j->j_list_lock);
	if (const int e = ordered_io_error(ordered_inodes_pass(j, t, true)); e && !err)
		err = e;
	ordered_inodes_refile(j, t);
	return err;
}

// Waits for one log write and takes its buffer off the lists; returns the
// buffer, whose journal head is gone unless keep_head (a log copy's, which
// goes back to the spares with it).
buffer_head* log_write_wait(journal_head* jh, int* err, bool keep_head = false)
{
	buffer_head* bh = jh2bh(jh);
	if (buffer_locked(bh))
		wait_on_buffer(bh);
	if (!buffer_uptodate(bh))
		*err = -EIO;
	jbd_bh_clear(bh, BH_JWrite);
	journal_buffer_unfile_locked(jh);
	if (!keep_head)
		journal_head_put(jh);
	return bh;
}

void write_commit_block(jbd_journal* j, jbd_transaction* t, int* err)
{
	journal_head* djh = journal_log_descriptor_get(j);
	if (!djh) {
		*err = -EIO;
		return;
	}
	buffer_head* bh = jh2bh(djh);
	auto* hdr = reinterpret_cast<jbd_header*>(bh->b_addr);
	hdr->h_magic = jbd_be32(JBD_MAGIC);
	hdr->h_blocktype = jbd_be32(JBD_COMMIT_BLOCK);
	hdr->h_sequence = jbd_be32(t->t_tid);
	mark_buffer_dirty(bh);
	int ret;
	if (j->j_flags & JBD_BARRIER) {
		bh_set(bh, BH_Ordered);
		ret = sync_dirty_buffer(bh);
		bh_clear(bh, BH_Ordered);
		if (ret == -EOPNOTSUPP) {
			char name[DISK_NAME_LEN];
			printk("<4>JBD: barrier-based sync failed on %s - disabling barriers\n", bdevname(j->j_dev, name));
			{
				spin_guard g(&j->j_state_lock);
				j->j_flags &= ~JBD_BARRIER;
			}
			bh_set(bh, BH_Uptodate);
			mark_buffer_dirty(bh);
			ret = sync_dirty_buffer(bh);
		}
	} else {
		ret = sync_dirty_buffer(bh);
	}
	if (ret == -EIO || !buffer_uptodate(bh))
		*err = -EIO;
	journal_head_put(djh);
	__brelse(bh);
}

} // namespace

void journal_transaction_commit(jbd_journal* j)
{
	if (j->j_flags & JBD_FLUSHED)
		journal_superblock_write(j, 1);
	jbd_transaction* t;
	{
		spin_guard g(&j->j_state_lock);
		t = j->j_running_transaction;
		if (!t)
			return;
		t->t_state = T_LOCKED;
	}
	wait_event(&j->j_wait_updates, [t] { return jbd_read_once(t->t_updates) == 0; });
	BUG_ON(t->t_outstanding_credits > j->j_max_transaction_buffers);

	// Buffers given access but never dirtied leave the transaction.
	spin_lock(&j->j_list_lock);
	while (journal_head* jh = t->t_reserved_list) {
		buffer_head* bh = jh2bh(jh);
		jbd_lock_bh_state(bh);
		if (jh->b_committed_data) {
			jbd_copy_free(jh->b_committed_data);
			jh->b_committed_data = nullptr;
		}
		bool gone = !jh->b_next_transaction;
		journal_buffer_refile(jh);
		jbd_unlock_bh_state(bh);
		if (gone) {
			spin_unlock(&j->j_list_lock);
			journal_head_remove(bh);
			spin_lock(&j->j_list_lock);
		}
	}
	(void)journal_checkpoint_clean(j);
	spin_unlock(&j->j_list_lock);
	journal_revoke_clear_marks(j);
	journal_revoke_table_switch(j);

	ktime_t start_time;
	{
		spin_guard g(&j->j_state_lock);
		t->t_state = T_FLUSH;
		j->j_committing_transaction = t;
		j->j_running_transaction = nullptr;
		start_time = ktime_get();
		t->t_log_start = j->j_head;
	}
	wake_up_all(&j->j_wait_transaction_locked);

	int err = write_ordered_data(j, t);
	if (err) {
		char name[DISK_NAME_LEN];
		printk("<4>JBD: Detected IO errors while flushing file data on %s\n", bdevname(j->j_fs_dev, name));
		if (j->j_flags & JBD_ABORT_ON_SYNCDATA_ERR)
			journal_abort(j, err);
		err = 0;
	}

	journal_revoke_write_records(j, t);
	{
		spin_guard g(&j->j_state_lock);
		t->t_state = T_COMMIT;
	}
	BUG_ON(t->t_nr_buffers > t->t_outstanding_credits);

	// Metadata copies to the log, in groups of a descriptor and its copies.
	journal_head* descriptor = nullptr;
	char* tagp = nullptr;
	int space_left = 0, bufs = 0;
	bool first_tag = false;
	jbd_block_tag* last_tag = nullptr;
	while (t->t_buffers) {
		journal_head* jh = t->t_buffers;
		if (j->j_flags & JBD_ABORT) {
			jbd_bh_clear(jh2bh(jh), BH_JBDDirty);
			journal_buffer_refile_locked(jh);   // drops the head when unused
			if (!t->t_buffers && bufs) {
				submit_batch(j, &bufs);
				descriptor = nullptr;
			}
			continue;
		}
		if (!descriptor) {
			descriptor = journal_log_descriptor_get(j);
			if (!descriptor) {
				journal_abort(j, -EIO);
				continue;
			}
			buffer_head* dbh = jh2bh(descriptor);
			auto* hdr = reinterpret_cast<jbd_header*>(dbh->b_addr);
			hdr->h_magic = jbd_be32(JBD_MAGIC);
			hdr->h_blocktype = jbd_be32(JBD_DESCRIPTOR_BLOCK);
			hdr->h_sequence = jbd_be32(t->t_tid);
			tagp = dbh->b_addr + sizeof(jbd_header);
			space_left = dbh->b_size - sizeof(jbd_header);
			first_tag = true;
			jbd_bh_set(dbh, BH_JWrite);
			bh_set(dbh, BH_Dirty);
			j->j_wbuf[bufs++] = dbh;
			journal_buffer_file_locked(descriptor, t, BJ_LogCtl);
		}
		u32 blocknr;
		int e = journal_log_next_block(j, &blocknr);
		if (e) {
			journal_abort(j, e);
			continue;
		}
		buffer_head* bh = jh2bh(jh);
		get_bh(bh);
		jbd_bh_set(bh, BH_JWrite);
		journal_head* new_jh;
		int flags = journal_log_copy_buffer(t, jh, &new_jh, blocknr);
		buffer_head* nbh = jh2bh(new_jh);
		jbd_bh_set(nbh, BH_JWrite);
		j->j_wbuf[bufs++] = nbh;
		u32 tag_flags = 0;
		if (flags & 1)
			tag_flags |= JBD_FLAG_ESCAPE;
		if (!first_tag)
			tag_flags |= JBD_FLAG_SAME_UUID;
		auto* tag = reinterpret_cast<jbd_block_tag*>(tagp);
		tag->t_blocknr = jbd_be32(bh->b_blocknr);
		tag->t_flags = jbd_be32(tag_flags);
		last_tag = tag;
		tagp += sizeof(jbd_block_tag);
		space_left -= sizeof(jbd_block_tag);
		if (first_tag) {
			memcpy(tagp, j->j_uuid, JBD_UUID_SIZE);
			tagp += JBD_UUID_SIZE;
			space_left -= JBD_UUID_SIZE;
			first_tag = false;
		}
		if (bufs == j->j_wbufsize || !t->t_buffers ||
			space_left < int(sizeof(jbd_block_tag) + JBD_UUID_SIZE)) {
			last_tag->t_flags |= jbd_be32(JBD_FLAG_LAST_TAG);
			submit_batch(j, &bufs);
			descriptor = nullptr;
		}
	}

	// Wait for the copies; each frees its temporary buffer and moves the
	// in-place buffer from the shadow list to the forget list.
	while (t->t_iobuf_list) {
		jbd_log_copy_release(j, log_write_wait(t->t_iobuf_list->b_tprev, &err, true));

		journal_head* sjh = t->t_shadow_list->b_tprev;
		buffer_head* sbh = jh2bh(sjh);
		jbd_bh_clear(sbh, BH_JWrite);
		BUG_ON(!jbd_bh_test(sbh, BH_JBDDirty));
		journal_buffer_file_locked(sjh, t, BJ_Forget);
		wake_up_bit(&sbh->b_state, BH_Unshadow);   // write access waiting on the shadow copy
		__brelse(sbh);
	}
	while (t->t_log_list)
		__brelse(log_write_wait(t->t_log_list->b_tprev, &err));   // the descriptor's own reference
	if (err)
		journal_abort(j, err);

	if (!(j->j_flags & JBD_ABORT)) {
		write_commit_block(j, t, &err);
		if (err)
			journal_abort(j, err);
	}
	BUG_ON(t->t_sync_datalist || t->t_buffers || t->t_checkpoint_list || t->t_iobuf_list ||
		t->t_shadow_list || t->t_log_list);

	// Forget processing: the logged buffers go to the checkpoint.
	spin_lock(&j->j_state_lock);
	spin_lock(&j->j_list_lock);
	while (t->t_forget) {
		journal_head* jh = t->t_forget;
		buffer_head* bh = jh2bh(jh);
		jbd_lock_bh_state(bh);
		if (jh->b_committed_data) {
			jbd_copy_free(jh->b_committed_data);
			jh->b_committed_data = jh->b_frozen_data;
			jh->b_frozen_data = nullptr;
		} else if (jh->b_frozen_data) {
			jbd_copy_free(jh->b_frozen_data);
			jh->b_frozen_data = nullptr;
		}
		if (jh->b_cp_transaction)
			(void)journal_checkpoint_remove(jh);
		if (jbd_bh_test_clear(bh, BH_Freed))
			jbd_bh_clear(bh, BH_JBDDirty);
		if (jbd_bh_test(bh, BH_JBDDirty)) {
			journal_checkpoint_insert(jh, t);
			if (j->j_flags & JBD_ABORT)
				jbd_bh_clear(bh, BH_JBDDirty);
			journal_buffer_refile(jh);
			jbd_unlock_bh_state(bh);
		} else {
			BUG_ON(buffer_dirty(bh));
			journal_buffer_refile(jh);
			bool gone = !jh->b_transaction;
			jbd_unlock_bh_state(bh);
			if (gone) {
				spin_unlock(&j->j_list_lock);
				spin_unlock(&j->j_state_lock);
				// The extra reference taken here is the one the page
				// release drops.
				__journal_remove_journal_head(bh);
				journal_buffer_page_release(bh);
				spin_lock(&j->j_state_lock);
				spin_lock(&j->j_list_lock);
			}
		}
	}
	BUG_ON(t->t_state != T_COMMIT);
	t->t_state = T_FINISHED;
	j->j_commit_sequence = t->t_tid;
	j->j_committing_transaction = nullptr;
	u64 commit_time = static_cast<u64>(ktime_get() - start_time);
	j->j_average_commit_time = j->j_average_commit_time ? (3 * commit_time + j->j_average_commit_time) / 4 : commit_time;
	spin_unlock(&j->j_state_lock);
	if (!t->t_checkpoint_list && !t->t_checkpoint_io_list) {
		journal_transaction_drop(j, t);
	} else if (!j->j_checkpoint_transactions) {
		t->t_cpnext = t->t_cpprev = t;
		j->j_checkpoint_transactions = t;
	} else {
		jbd_transaction* first = j->j_checkpoint_transactions;
		t->t_cpnext = first;
		t->t_cpprev = first->t_cpprev;
		first->t_cpprev->t_cpnext = t;
		first->t_cpprev = t;
	}
	spin_unlock(&j->j_list_lock);
	wake_up_all(&j->j_wait_done_commit);
}

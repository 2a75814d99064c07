// The journal's life: the superblock (read, checks, writes, version
// conversion, creation), opening on a device or an inode, loading with
// recovery, the kjournald thread and commit requests, flushing, aborting
// and destruction, and the layer's caches.
#include <zuvex/bdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/jbd.h>
#include <zuvex/jiffies.h>
#include <zuvex/kthread.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include "jbd_internal.h"

// Sets a journal up from its superblock and starts the thread that commits its transactions. An
// init function builds the record with the abort flag set, and journal_load or journal_create then
// clears it and reaches journal_commit_thread_start. From there two sequence numbers carry the
// work: callers raise j_commit_request and wake the thread, and a finished commit moves
// j_commit_sequence on and wakes those waiting in log_wait_commit. j_state_lock covers the
// requests, the log head and the abort. Functions that write the superblock take that lock
// themselves, so they must be called without it.
kmem_cache* jbd_handle_cache;
kmem_cache* jbd_head_cache;

// ---- Superblock ----

int journal_superblock_read(jbd_journal* j)
{
	// On failure the buffer is released and both superblock pointers are cleared, so
	// journal_destroy and journal_abort_soft, which test j_sb_buffer, do not touch a superblock
	// that was refused.
	buffer_head* bh = j->j_sb_buffer;
	int err = -EIO;
	if (!buffer_uptodate(bh)) {
		ll_rw_block(READ, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			printk("<3>JBD: IO error reading journal superblock\n");
			goto fail;
		}
	}
	{
		jbd_superblock* sb = j->j_superblock;
		// The checks below share this error; only the failed read above reports -EIO.
		err = -EINVAL;
		if (jbd_be32(sb->s_header.h_magic) != JBD_MAGIC || jbd_be32(sb->s_blocksize) != u32(j->j_blocksize)) {
			printk("<4>JBD: no valid journal superblock found\n");
			goto fail;
		}
		switch (jbd_be32(sb->s_header.h_blocktype)) {
		case JBD_SUPERBLOCK_V1: j->j_format_version = 1; break;
		case JBD_SUPERBLOCK_V2: j->j_format_version = 2; break;
		default:
			printk("<4>JBD: unrecognised superblock format ID\n");
			goto fail;
		}
		u32 maxlen = jbd_be32(sb->s_maxlen);
		// A superblock may claim fewer blocks than the file or device offers, and the journal then
		// uses the smaller length. One that claims more is refused, since its log would run past
		// the end.
		if (maxlen < j->j_maxlen) {
			j->j_maxlen = maxlen;
		} else if (maxlen > j->j_maxlen) {
			printk("<4>JBD: journal file too short\n");
			goto fail;
		}
		// A log area that does not lie inside the journal would send every
		// log position outside it (and a crafted one outside the device).
		u32 first = jbd_be32(sb->s_first), start = jbd_be32(sb->s_start);
		// A start of 0 means an empty log and is exempt from the range test. With a length of 1024
		// and first 1, starts 1 to 1023 pass, while 1024 is refused because it is one past the
		// last block.
		if (first == 0 || first >= j->j_maxlen || (start && (start < first || start >= j->j_maxlen))) {
			printk("<4>JBD: no valid journal superblock found\n");
			goto fail;
		}
	}
	return 0;
fail:
	brelse(j->j_sb_buffer);
	j->j_sb_buffer = nullptr;
	j->j_superblock = nullptr;
	return err;
}

// Copies the log's bounds and state out of the checked superblock in CPU byte order. j_last is the
// length, so it is one past the last usable block, which is how journal_log_next_block treats it
// when it wraps.
int journal_superblock_load(jbd_journal* j)
{
	int err = journal_superblock_read(j);
	if (err)
		return err;
	jbd_superblock* sb = j->j_superblock;
	j->j_tail_sequence = jbd_be32(sb->s_sequence);
	j->j_tail = jbd_be32(sb->s_start);
	j->j_first = jbd_be32(sb->s_first);
	j->j_last = jbd_be32(sb->s_maxlen);
	j->j_errno = jbd_be32(static_cast<u32>(sb->s_errno));
	return 0;
}

// Writes the tail position, its sequence and the recorded error. With wait set it returns after
// the write has ended, otherwise it only starts it. A result is not handed back either way.
void journal_superblock_write(jbd_journal* j, int wait)
{
	jbd_superblock* sb = j->j_superblock;
	buffer_head* bh = j->j_sb_buffer;
	// An empty log whose tail sequence has caught up has nothing new to record, so the write is
	// skipped; the flag below is still brought up to date. Anything else that must reach the disk
	// in this state, such as a new superblock, needs its own write, as in journal_create.
	if (sb->s_start == 0 && j->j_tail_sequence == j->j_transaction_sequence)
		goto out;
	{
		spin_guard g(&j->j_state_lock);
		sb->s_sequence = jbd_be32(j->j_tail_sequence);
		sb->s_start = jbd_be32(j->j_tail);
		sb->s_errno = static_cast<s32>(jbd_be32(static_cast<u32>(j->j_errno)));
	}
	mark_buffer_dirty(bh);
	if (wait) {
		(void)sync_dirty_buffer(bh);
	} else {
		buffer_head* one = bh;
		ll_rw_block(SWRITE, 1, &one);
	}
out:
	{
		// JBD_FLUSHED mirrors a zero s_start. journal_transaction_commit tests it and writes the
		// superblock first, so that the log is marked as in use before new blocks go into it.
		spin_guard g(&j->j_state_lock);
		if (sb->s_start)
			j->j_flags &= ~JBD_FLUSHED;
		else
			j->j_flags |= JBD_FLUSHED;
	}
}

// Reads and checks the superblock again, then turns version 1 into version 2 and waits for the
// write. Version 2 returns 0 untouched, so a repeated call does nothing.
int journal_update_format(jbd_journal* j)
{
	int err = journal_superblock_read(j);
	if (err)
		return err;
	jbd_superblock* sb = j->j_superblock;
	switch (jbd_be32(sb->s_header.h_blocktype)) {
	case JBD_SUPERBLOCK_V2: return 0;
	case JBD_SUPERBLOCK_V1: break;
	default: return -EINVAL;
	}
	printk("<4>JBD: Converting superblock from version 1 to 2.\n");
	// Everything past the fixed fields is ours to define again; the tail of
	// the block is zeroed so older garbage can never read as features.
	memset(reinterpret_cast<char*>(sb) + 36, 0, j->j_blocksize - 36);
	sb->s_nr_users = jbd_be32(1);
	sb->s_header.h_blocktype = jbd_be32(JBD_SUPERBLOCK_V2);
	j->j_format_version = 2;
	mark_buffer_dirty(j->j_sb_buffer);
	return sync_dirty_buffer(j->j_sb_buffer);
}

// Zeroes every block of the journal's file, writes a fresh version 2 superblock and starts the
// commit thread. It needs a journal made by journal_init_inode; one without an inode stops at BUG.
int journal_create(jbd_journal* j)
{
	if (j->j_maxlen < u32(JBD_MIN_JOURNAL_BLOCKS)) {
		printk("<3>Journal length (%d blocks) too short.\n", int(j->j_maxlen));
		brelse(j->j_sb_buffer);
		j->j_sb_buffer = nullptr;
		j->j_superblock = nullptr;
		return -EINVAL;
	}
	if (!j->j_inode) {
		printk("<0>%s: creation of journal on external device!\n", "journal_create");
		BUG();
	}
	for (u32 i = 0; i < j->j_maxlen; i++) {
		u32 blk;
		int err = journal_bmap(j, i, &blk);
		if (err)
			return err;
		buffer_head* bh = __getblk(j->j_dev, blk, j->j_blocksize);
		if (!bh)
			return -ENOMEM;
		lock_buffer(bh);
		memset(bh->b_addr, 0, j->j_blocksize);
		// Zeroed whole: up to date before it is dirtied.
		bh_set(bh, BH_Uptodate);
		mark_buffer_dirty(bh);
		unlock_buffer(bh);
		__brelse(bh);
	}
	// The zeroed blocks must be on disk before the superblock is written. In the other order, a
	// crash could leave a valid superblock over a log that still holds old blocks.
	int err = sync_blockdev(j->j_dev);
	if (err)
		return err;
	jbd_superblock* sb = j->j_superblock;
	memset(sb, 0, j->j_blocksize);
	sb->s_header.h_magic = jbd_be32(JBD_MAGIC);
	sb->s_header.h_blocktype = jbd_be32(JBD_SUPERBLOCK_V2);
	sb->s_blocksize = jbd_be32(j->j_blocksize);
	sb->s_maxlen = jbd_be32(j->j_maxlen);
	// The log starts at block 1 because block 0 holds the superblock. s_start stays 0 from the
	// memset, which marks the log as empty.
	sb->s_first = jbd_be32(1);
	j->j_transaction_sequence = 1;
	j->j_flags &= ~JBD_ABORT;
	j->j_format_version = 2;
	// The superblock was zeroed on disk above; the reset's write would skip
	// a clean journal whose log is empty, leaving a journal with no
	// superblock at all.  Write it now.
	sb->s_sequence = jbd_be32(1);
	mark_buffer_dirty(j->j_sb_buffer);
	err = sync_dirty_buffer(j->j_sb_buffer);
	if (err)
		return err;
	return journal_commit_thread_start(j);
}

// Returns 1 only if all the asked bits are set in the superblock; asking for none also gives 1.
// With compat word 1, asking for 3 gives 1 & 3 = 1, which is not 3, so the answer is 0.
int journal_check_used_features(jbd_journal* j, u32 compat, u32 ro, u32 incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	if (j->j_format_version == 1)
		return 0;
	jbd_superblock* sb = j->j_superblock;
	return (jbd_be32(sb->s_feature_compat) & compat) == compat &&
		(jbd_be32(sb->s_feature_ro_compat) & ro) == ro &&
		(jbd_be32(sb->s_feature_incompat) & incompat) == incompat;
}

// Tells whether this code knows the asked features, not whether the journal uses them. One unknown
// bit in any of the three masks makes the answer 0.
int journal_check_available_features(jbd_journal* j, u32 compat, u32 ro, u32 incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	if (j->j_format_version != 2)
		return 0;
	return (compat & ~JBD_KNOWN_COMPAT) == 0 && (ro & ~JBD_KNOWN_ROCOMPAT) == 0 &&
		(incompat & ~JBD_KNOWN_INCOMPAT) == 0;
}

// All or nothing: if one asked bit is not available, no word is changed. The bits are set in the
// superblock's memory only and reach the disk when that block is next written.
int journal_set_features(jbd_journal* j, u32 compat, u32 ro, u32 incompat)
{
	if (journal_check_used_features(j, compat, ro, incompat))
		return 1;
	if (!journal_check_available_features(j, compat, ro, incompat))
		return 0;
	jbd_superblock* sb = j->j_superblock;
	sb->s_feature_compat |= jbd_be32(compat);
	sb->s_feature_ro_compat |= jbd_be32(ro);
	sb->s_feature_incompat |= jbd_be32(incompat);
	return 1;
}

// Turns a log position into a device block. A journal without an inode uses the position as it is.
// The failure path aborts the journal, which takes j_state_lock, so callers must not hold that
// lock.
int journal_bmap(jbd_journal* j, u32 block, u32* result)
{
	if (!j->j_inode) {
		*result = block;
		return 0;
	}
	// Every log block is mapped again at each pass of the log: the map
	// of the file, which stays put, is asked once a block.
	u32* cache = j->j_bmap_cache;
	// Zero in the cache means not asked yet, which works because the file's map also answers 0 for
	// a missing block. That answer is therefore never cached and counts as an error below.
	if (cache && block < j->j_maxlen && cache[block]) {
		*result = cache[block];
		return 0;
	}
	mapping* m = j->j_inode->i_mapping;
	unsigned long ret = m->a_ops && m->a_ops->bmap ? m->a_ops->bmap(m, block) : 0;
	if (ret && cache && block < j->j_maxlen)
		cache[block] = static_cast<u32>(ret);
	if (!ret) {
		char name[DISK_NAME_LEN];
		printk("<1>%s: journal block not found at offset %lu on %s\n", "journal_bmap",
			static_cast<unsigned long>(block), bdevname(j->j_dev, name));
		journal_abort_soft(j, -EIO);
		return -EIO;
	}
	*result = static_cast<u32>(ret);
	return 0;
}

// With 1024-byte blocks the shift is 12 - 10 = 2, giving 4 blocks a page; with 4096-byte blocks it
// gives 1. A block size above 4096 would make the shift negative.
int journal_blocks_per_page(inode* ino) { return 1 << (12 - ino->i_sb->s_blocksize_bits); }

// ---- Opening ----

jbd_journal* journal_alloc_common()
{
	// The zeroed record matters beyond the defaults: journal_free_record runs on half-built
	// journals and relies on unset pointers being null.
	auto* j = static_cast<jbd_journal*>(kzalloc(sizeof(jbd_journal), GFP_KERNEL));
	if (!j)
		return nullptr;
	init_waitqueue_head(&j->j_wait_transaction_locked);
	init_waitqueue_head(&j->j_wait_logspace);
	init_waitqueue_head(&j->j_wait_done_commit);
	init_waitqueue_head(&j->j_wait_commit);
	init_waitqueue_head(&j->j_wait_updates);
	mutex_init(&j->j_barrier);
	mutex_init(&j->j_checkpoint_mutex);
	spin_lock_init(&j->j_state_lock);
	spin_lock_init(&j->j_list_lock);
	spin_lock_init(&j->j_revoke_lock);
	j->j_commit_interval = JBD_DEFAULT_COMMIT_INTERVAL;
	j->j_flags = JBD_ABORT;   // until a load or a create succeeds
	if (journal_revoke_init(j, JBD_REVOKE_CHAINS)) {
		kfree(j);
		return nullptr;
	}
	return j;
}

namespace {

// Frees what the record owns, at any stage after journal_alloc_common succeeded. It leaves the
// inode alone: when journal_init_inode fails the caller still has its reference, and
// journal_destroy drops it before coming here.
void journal_free_record(jbd_journal* j)
{
	brelse(j->j_sb_buffer);
	jbd_log_spares_free(j);
	journal_revoke_destroy(j);
	kfree(j->j_wbuf);
	kfree(j->j_bmap_cache);
	kfree(j);
}

bool journal_alloc_wbuf(jbd_journal* j, const char* who)
{
	// A 4096-byte block gives 512 slots. The same number caps the commit's write batch and the
	// count of spare log copy heads that jbd_log_copy_release keeps.
	j->j_wbufsize = j->j_blocksize / 8;
	j->j_wbuf = static_cast<buffer_head**>(kzalloc(j->j_wbufsize * sizeof(buffer_head*), GFP_KERNEL));
	if (!j->j_wbuf) {
		printk("<3>%s: Cant allocate bhs for commit thread\n", who);
		return false;
	}
	return true;
}

} // namespace

// Only gets the superblock's buffer and points j_superblock into it; its content is not read or
// checked until journal_superblock_read. Returns null on failure, with the record freed.
jbd_journal* journal_init_dev(bdev* jdev, bdev* fsdev, u32 start, u32 len, int blocksize)
{
	jbd_journal* j = journal_alloc_common();
	if (!j)
		return nullptr;
	j->j_dev = jdev;
	j->j_fs_dev = fsdev;
	j->j_blk_offset = start;
	j->j_maxlen = len;
	j->j_blocksize = blocksize;
	if (!journal_alloc_wbuf(j, "journal_init_dev")) {
		journal_free_record(j);
		return nullptr;
	}
	buffer_head* bh = __getblk(jdev, start, blocksize);
	if (!bh) {
		journal_free_record(j);
		return nullptr;
	}
	j->j_sb_buffer = bh;
	j->j_superblock = reinterpret_cast<jbd_superblock*>(bh->b_addr);
	return j;
}

// Takes no reference on the inode, yet journal_destroy drops one, so on success the caller's
// reference passes to the journal. As in journal_init_dev, the superblock is not read yet.
jbd_journal* journal_init_inode(inode* ino)
{
	jbd_journal* j = journal_alloc_common();
	if (!j)
		return nullptr;
	j->j_dev = j->j_fs_dev = ino->i_sb->s_bdev;
	j->j_inode = ino;
	j->j_blocksize = ino->i_sb->s_blocksize;
	// Only whole blocks count: 4 MiB at 4096 bytes a block gives 1024, and a partial block at the
	// end is dropped by the shift.
	j->j_maxlen = static_cast<u32>(ino->i_size >> ino->i_sb->s_blocksize_bits);
	// Without room for the map the journal maps each block every time.
	if (static_cast<unsigned long>(j->j_maxlen) * sizeof(u32) <= KMALLOC_MAX_SIZE)
		j->j_bmap_cache = static_cast<u32*>(kzalloc(j->j_maxlen * sizeof(u32), GFP_KERNEL));
	if (!journal_alloc_wbuf(j, "journal_init_inode")) {
		journal_free_record(j);
		return nullptr;
	}
	u32 blk;
	mapping* m = ino->i_mapping;
	unsigned long b0 = m->a_ops && m->a_ops->bmap ? m->a_ops->bmap(m, 0) : 0;
	if (!b0) {
		printk("<3>%s: Cannnot locate journal superblock\n", "journal_init_inode");
		journal_free_record(j);
		return nullptr;
	}
	blk = static_cast<u32>(b0);
	buffer_head* bh = __getblk(j->j_dev, blk, j->j_blocksize);
	if (!bh) {
		journal_free_record(j);
		return nullptr;
	}
	j->j_sb_buffer = bh;
	j->j_superblock = reinterpret_cast<jbd_superblock*>(bh->b_addr);
	return j;
}

// ---- The commit thread ----

namespace {

void journal_commit_timer_fire(unsigned long data)
{
	auto* t = reinterpret_cast<task_struct*>(data);
	wake_up_process(t);
}

// Called under j_state_lock by the commit thread just before it would sleep. True means there is
// work: a request not yet met, a running transaction past its expiry, or an unmount.
bool commit_due(jbd_journal* j)
{
	if (j->j_commit_sequence != j->j_commit_request)
		return true;
	jbd_transaction* t = j->j_running_transaction;
	if (t && time_after_eq(jiffies, t->t_expires))
		return true;
	return (j->j_flags & JBD_UNMOUNT) != 0;
}

// Runs a commit whenever request and sequence differ, and otherwise sleeps on j_wait_commit. An
// expired transaction is not committed on the spot: the thread requests it and the next turn of
// the loop runs it. On JBD_UNMOUNT it leaves at once, and a transaction still running is left to
// journal_destroy.
int journal_commit_thread(void* arg)
{
	auto* j = static_cast<jbd_journal*>(arg);
	setup_timer(&j->j_commit_timer, journal_commit_timer_fire, reinterpret_cast<unsigned long>(current));
	{
		spin_guard g(&j->j_state_lock);
		j->j_task = current;
	}
	wake_up_all(&j->j_wait_done_commit);
	printk("<6>kjournald starting.  Commit interval %ld seconds\n", long(j->j_commit_interval / 1000));
	spin_lock(&j->j_state_lock);
	while (!(j->j_flags & JBD_UNMOUNT)) {
		if (j->j_commit_sequence != j->j_commit_request) {
			// The commit takes j_state_lock itself and sleeps, so the spinlock must be dropped
			// around it.
			spin_unlock(&j->j_state_lock);
			del_timer_sync(&j->j_commit_timer);
			journal_transaction_commit(j);
			spin_lock(&j->j_state_lock);
			continue;
		}
		wake_up_all(&j->j_wait_done_commit);
		wait_queue w;
		init_wait(&w);
		// The thread queues itself before it tests for work, and lets the lock go only afterwards.
		// A request made between the test and schedule() then finds it on the queue and wakes it;
		// with the test first, that wake-up could be lost.
		prepare_to_wait(&j->j_wait_commit, &w, TASK_INTERRUPTIBLE);
		if (!commit_due(j)) {
			spin_unlock(&j->j_state_lock);
			schedule();
			spin_lock(&j->j_state_lock);
		}
		finish_wait(&j->j_wait_commit, &w);
		jbd_transaction* t = j->j_running_transaction;
		if (t && time_after_eq(jiffies, t->t_expires))
			j->j_commit_request = t->t_tid;
	}
	spin_unlock(&j->j_state_lock);
	del_timer_sync(&j->j_commit_timer);
	{
		spin_guard g(&j->j_state_lock);
		j->j_task = nullptr;
	}
	wake_up_all(&j->j_wait_done_commit);
	return 0;
}

} // namespace

// Resets the log to empty at its first block, so recovery must have finished before this is
// called. With first 1 and length 1024, j_free is 1023 and a transaction may hold up to 256
// buffers.
int journal_commit_thread_start(jbd_journal* j)
{
	jbd_superblock* sb = j->j_superblock;
	j->j_first = jbd_be32(sb->s_first);
	j->j_last = jbd_be32(sb->s_maxlen);
	j->j_head = j->j_tail = j->j_first;
	j->j_free = j->j_last - j->j_first;
	j->j_tail_sequence = j->j_transaction_sequence;
	// Equal values mean no commit is wanted. Both sit one below the next transaction's number, so
	// a request for that transaction counts as new.
	j->j_commit_sequence = j->j_commit_request = j->j_transaction_sequence - 1;
	j->j_max_transaction_buffers = j->j_maxlen / 4;
	journal_superblock_write(j, 1);
	task_struct* t = kthread_run(journal_commit_thread, j, "kjournald");
	if (IS_ERR(t))
		return PTR_ERR(t);
	// Waits until the thread has set j_task. journal_destroy takes a null j_task to mean that no
	// thread runs, so returning earlier could let it free a journal whose thread is just starting.
	wait_event(&j->j_wait_done_commit, [j] { return j->j_task != nullptr; });
	return 0;
}

// JBD_ABORT is cleared only at the end, so a journal that failed to load stays aborted. A failed
// recovery and a thread that could not start both come back as -EIO.
int journal_load(jbd_journal* j)
{
	int err = journal_superblock_load(j);
	if (err)
		return err;
	jbd_superblock* sb = j->j_superblock;
	// Any read-only compatible bit is refused, and so is an incompatible bit outside the known
	// set. The mask is converted instead of the field, so the test works in on-disk byte order.
	// Compatible bits are not looked at.
	if (j->j_format_version >= 2 &&
		(sb->s_feature_ro_compat || (sb->s_feature_incompat & ~jbd_be32(JBD_KNOWN_INCOMPAT)))) {
		printk("<4>JBD: Unrecognised features on journal\n");
		return -EINVAL;
	}
	if (journal_recovery_run(j) || journal_commit_thread_start(j)) {
		printk("<4>JBD: recovery failed\n");
		return -EIO;
	}
	j->j_flags &= ~JBD_ABORT;
	j->j_flags |= JBD_LOADED;
	return 0;
}

// Skips the log's content instead of replaying it. A tail of 0 means there is nothing to recover.
// Without write the superblock on disk keeps its old start, so a later load would still find the
// log.
int journal_wipe(jbd_journal* j, int write)
{
	int err = journal_superblock_load(j);
	if (err)
		return err;
	if (!j->j_tail)
		return 0;
	printk("<4>JBD: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
	err = journal_recovery_skip(j);
	if (write)
		journal_superblock_write(j, 1);
	return err;
}

// ---- Commit requests ----

int log_commit_request(jbd_journal* j, u32 tid)
{
	// Takes no lock itself; callers hold j_state_lock. The request only moves forward: a tid at or
	// below the current request returns 0 and wakes nobody.
	if (tid_geq(j->j_commit_request, tid))
		return 0;
	j->j_commit_request = tid;
	wake_up(&j->j_wait_commit);
	return 1;
}

// Despite its name this is for callers that do not hold j_state_lock: it takes the lock itself.
int log_commit_request_locked(jbd_journal* j, u32 tid)
{
	spin_guard g(&j->j_state_lock);
	return log_commit_request(j, tid);
}

// Returns 1 if there is a commit to wait for, and stores its number when tid is not null. The
// running transaction is preferred and gets requested; one already committing needs no request.
// With neither, it returns 0 and leaves tid unset.
int journal_start_commit(jbd_journal* j, u32* tid)
{
	spin_guard g(&j->j_state_lock);
	if (jbd_transaction* t = j->j_running_transaction) {
		u32 id = t->t_tid;
		log_commit_request(j, id);
		if (tid)
			*tid = id;
		return 1;
	}
	if (jbd_transaction* t = j->j_committing_transaction) {
		if (tid)
			*tid = t->t_tid;
		return 1;
	}
	return 0;
}

// Wakes the thread but does not raise the request, so a tid whose commit was not requested waits
// until its transaction expires or someone else asks. The result tells of the journal, not of tid:
// once the journal is aborted it is -EIO even for a transaction that committed earlier.
int log_wait_commit(jbd_journal* j, u32 tid)
{
	spin_lock(&j->j_state_lock);
	while (tid_gt(tid, j->j_commit_sequence)) {
		wake_up(&j->j_wait_commit);
		spin_unlock(&j->j_state_lock);
		wait_event(&j->j_wait_done_commit, [j, tid] { return !tid_gt(tid, j->j_commit_sequence); });
		spin_lock(&j->j_state_lock);
	}
	spin_unlock(&j->j_state_lock);
	if (j->j_flags & JBD_ABORT) {
		printk("<0>journal commit I/O error\n");
		return -EIO;
	}
	return 0;
}

int journal_force_commit_nested(jbd_journal* j)
{
	u32 tid;
	{
		spin_guard g(&j->j_state_lock);
		jbd_transaction* t = j->j_running_transaction;
		// A set journal_info means this task has a handle open. The commit waits for t_updates to
		// reach zero, so waiting here for the running transaction could deadlock; such a task
		// waits only for one already committing.
		if (t && !current->journal_info) {
			log_commit_request(j, t->t_tid);
		} else if (j->j_committing_transaction) {
			t = j->j_committing_transaction;
		} else {
			return 0;
		}
		tid = t->t_tid;
	}
	(void)log_wait_commit(j, tid);
	return 1;
}

// ---- Log writing ----

int journal_log_next_block(jbd_journal* j, u32* block)
{
	// Hands out the block at the log head and moves the head on, wrapping at j_last. With first 1
	// and last 1024, position 1023 is handed out and the head goes from 1024 back to 1. The
	// position stays used up even if mapping it fails.
	u32 b;
	{
		spin_guard g(&j->j_state_lock);
		BUG_ON(j->j_free <= 1);
		b = j->j_head++;
		j->j_free--;
		if (j->j_head == j->j_last)
			j->j_head = j->j_first;
	}
	// Mapping runs after the lock is released, since a block that cannot be mapped aborts the
	// journal and the abort takes j_state_lock again.
	return journal_bmap(j, b, block);
}

// Gives a zeroed log block for a descriptor or commit block, or null. The old content is never
// read, so the buffer is marked up to date by hand. The caller must drop both the journal head and
// the buffer reference, as write_commit_block does.
journal_head* journal_log_descriptor_get(jbd_journal* j)
{
	u32 blk;
	if (journal_log_next_block(j, &blk))
		return nullptr;
	buffer_head* bh = __getblk(j->j_dev, blk, j->j_blocksize);
	if (!bh)
		return nullptr;
	lock_buffer(bh);
	memset(bh->b_addr, 0, j->j_blocksize);
	bh_set(bh, BH_Uptodate);
	unlock_buffer(bh);
	return journal_alloc_journal_head(bh);
}

int journal_log_space_left(jbd_journal* j)
{
	// Keeps 32 blocks back and then an eighth of the rest: 1056 free blocks leave 1024, less 128,
	// so 896 are reported. At 32 or fewer the answer is 0.
	int left = static_cast<int>(j->j_free) - 32;
	if (left <= 0)
		return 0;
	return left - (left >> 3);
}

// ---- Flush, destroy, errors ----

int journal_flush(jbd_journal* j)
{
	// Commits what is open, checkpoints until nothing is left, and marks the log empty on disk. No
	// new transaction may start meanwhile, or the BUG_ON checks at the end fire.
	u32 tid = 0;
	bool wait = false;
	{
		spin_guard g(&j->j_state_lock);
		if (jbd_transaction* t = j->j_running_transaction) {
			tid = t->t_tid;
			log_commit_request(j, tid);
			wait = true;
		} else if (jbd_transaction* c = j->j_committing_transaction) {
			tid = c->t_tid;
			wait = true;
		}
	}
	if (wait)
		(void)log_wait_commit(j, tid);
	int err = 0;
	for (;;) {
		{
			spin_guard g(&j->j_list_lock);
			if (!j->j_checkpoint_transactions || err)
				break;
		}
		mutex_guard m(&j->j_checkpoint_mutex);
		err = journal_checkpoint_run(j);
	}
	if (j->j_flags & JBD_ABORT)
		return -EIO;
	(void)journal_tail_cleanup(j);
	u32 old_tail;
	{
		spin_guard g(&j->j_state_lock);
		// The tail is set to 0 only for the superblock write, where it means an empty log. In
		// memory the log carries on from where it was, so the real position is put back
		// afterwards.
		old_tail = j->j_tail;
		j->j_tail = 0;
	}
	journal_superblock_write(j, 1);
	{
		spin_guard g(&j->j_state_lock);
		j->j_tail = old_tail;
	}
	BUG_ON(j->j_running_transaction || j->j_committing_transaction || j->j_checkpoint_transactions);
	BUG_ON(j->j_head != j->j_tail || j->j_tail_sequence != j->j_transaction_sequence);
	return err;
}

// Stops the thread, commits and checkpoints what is left, writes a clean superblock and frees the
// record. An aborted journal is freed too, but its superblock is not marked empty here and the
// result is -EIO.
int journal_destroy(jbd_journal* j)
{
	int err = 0;
	{
		spin_guard g(&j->j_state_lock);
		j->j_flags |= JBD_UNMOUNT;
	}
	while (j->j_task) {
		wake_up(&j->j_wait_commit);
		wait_event(&j->j_wait_done_commit, [j] { return j->j_task == nullptr; });
	}
	// The thread is gone by now, so the last transaction is committed by the calling task.
	if (j->j_running_transaction)
		journal_transaction_commit(j);
	for (;;) {
		{
			spin_guard g(&j->j_list_lock);
			if (!j->j_checkpoint_transactions)
				break;
		}
		mutex_guard m(&j->j_checkpoint_mutex);
		if (journal_checkpoint_run(j) && (j->j_flags & JBD_ABORT)) {
			// An aborted journal cannot write its checkpoint: its buffers
			// are given up so the record can go.
			journal_checkpoint_drop_all(j);
		}
	}
	if (j->j_sb_buffer) {
		if (!(j->j_flags & JBD_ABORT)) {
			j->j_tail = 0;
			j->j_tail_sequence = ++j->j_transaction_sequence;
			journal_superblock_write(j, 1);
		} else {
			err = -EIO;
		}
	} else if (j->j_flags & JBD_ABORT) {
		err = -EIO;
	}
	if (j->j_inode)
		iput(j->j_inode);
	journal_free_record(j);
	return err;
}

// Only the first abort acts; later calls return at once. That includes a journal still loading,
// which carries JBD_ABORT from its allocation.
void journal_abort_soft(jbd_journal* j, int errno_)
{
	{
		spin_guard g(&j->j_state_lock);
		if (j->j_flags & JBD_ABORT)
			return;
		// The first error is kept, so a later one does not hide the cause.
		if (!j->j_errno)
			j->j_errno = errno_;
		char name[DISK_NAME_LEN];
		printk("<3>Aborting journal on device %s.\n", bdevname(j->j_inode ? j->j_fs_dev : j->j_dev, name));
		j->j_flags |= JBD_ABORT;
		// Without this request, tasks waiting for the running transaction could stay asleep until
		// it expires. The commit still runs on an aborted journal, but skips the log writes.
		if (jbd_transaction* t = j->j_running_transaction)
			log_commit_request(j, t->t_tid);
	}
	// Done after the guard's block because journal_superblock_write takes j_state_lock. An errno_
	// of 0 aborts without recording anything on disk.
	if (errno_ && j->j_sb_buffer)
		journal_superblock_write(j, 1);
}

void journal_abort(jbd_journal* j, int errno_) { journal_abort_soft(j, errno_); }

// An aborted journal answers -EROFS whatever error was recorded; the recorded value shows only
// while the journal is not aborted.
int journal_errno(jbd_journal* j)
{
	spin_guard g(&j->j_state_lock);
	return (j->j_flags & JBD_ABORT) ? -EROFS : j->j_errno;
}

int journal_clear_err(jbd_journal* j)
{
	spin_guard g(&j->j_state_lock);
	if (j->j_flags & JBD_ABORT)
		return -EROFS;
	j->j_errno = 0;
	return 0;
}

void journal_ack_err(jbd_journal* j)
{
	spin_guard g(&j->j_state_lock);
	if (j->j_errno)
		j->j_flags |= JBD_ACK_ERR;
}

// ---- Pages of freed buffers ----

void journal_buffer_page_release(buffer_head* bh)
{
	page* p = bh->b_frame;
	// Drops the caller's reference on either path, and goes on to free the page's buffers only if
	// this is the last reference to a clean buffer on a page without a mapping. The page lock is
	// only tried, because its holder may be waiting for the commit this runs in.
	if (!buffer_dirty(bh) && atomic_read(&bh->b_refs) == 1 && p && !p->mapping_ptr && trylock_page(p)) {
		// The page's own reference keeps it alive until unlock_page, since freeing the buffers can
		// drop what else held it. put_bh must come before try_to_free_buffers, which does not free
		// buffers still referenced.
		get_page(p);
		put_bh(bh);
		// A truncated page: its buffers are all that hold it, and nothing
		// else will ever free them.
		(void)try_to_free_buffers(p);
		unlock_page(p);
		put_page(p);
		return;
	}
	__brelse(bh);
}

void journal_data_buffer_release(buffer_head* bh)
{
	// BH_Freed is cleared as it is tested, so the attempt to free the page is made once for each
	// time the mark is set.
	if (jbd_bh_test_clear(bh, BH_Freed))
		journal_buffer_page_release(bh);
	else
		__brelse(bh);
}

// ---- Caches ----

void journal_caches_destroy()
{
	// Also the failure path of journal_module_init, which may arrive before either cache exists;
	// hence the null tests.
	journal_revoke_caches_destroy();
	if (jbd_head_cache)
		kmem_cache_destroy(jbd_head_cache);
	if (jbd_handle_cache)
		kmem_cache_destroy(jbd_handle_cache);
	jbd_head_cache = jbd_handle_cache = nullptr;
}

int journal_module_init()
{
	if (journal_revoke_caches_init())
		goto fail;
	jbd_head_cache = kmem_cache_create("journal_head", sizeof(journal_head), 0, SLAB_RECLAIM_COUNTED, nullptr);
	if (!jbd_head_cache) {
		printk("<0>JBD: no memory for journal_head cache\n");
		goto fail;
	}
	jbd_handle_cache = kmem_cache_create("journal_handle", sizeof(journal_handle), 0, SLAB_RECLAIM_COUNTED, nullptr);
	if (!jbd_handle_cache) {
		printk("<0>JBD: failed to create handle cache\n");
		goto fail;
	}
	return 0;
fail:
	journal_caches_destroy();
	return -ENOMEM;
}

static int __init journal_init() { return journal_module_init(); }
fs_initcall(journal_init);

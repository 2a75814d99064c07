// Inode writeback: dirty inodes queue on their superblock in the order they
// were first dirtied, and writeback passes write their pages and then their
// records through the filesystem's write_inode.  The lists and the state
// words change under inode_lock; every write and wait runs without it.
#include <zuvex/backing-dev.h>
#include <zuvex/bdev.h>
#include <zuvex/bug.h>
#include <zuvex/buffer_head.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/pagemap.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/wait.h>
#include <zuvex/writeback.h>
#include "internal.h"

namespace {

constexpr int ISTATE_SYNC_BIT = 8;
static_assert(ISTATE_SYNC == 1ul << ISTATE_SYNC_BIT);

bool time_before(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }

bool is_bdev_superblock(const superblock* sb) { return sb == bdev_superblock; }

// Back on the dirty list, as its newest entry: its time is refreshed when it
// is older than the newest, so the list stays in time order.
void inode_dirty_requeue(inode* ino) __must_hold(inode_lock)
{
	superblock* sb = ino->i_sb;
	if (!list_empty(&sb->s_dirty_inodes)) {
		inode* newest = list_entry(sb->s_dirty_inodes.next, &inode::i_list_link);
		if (time_before(ino->i_dirtied_when, newest->i_dirtied_when))
			ino->i_dirtied_when = jiffies;
	}
	list_move(&ino->i_list_link, &sb->s_dirty_inodes);
}

void inode_more_io_requeue(inode* ino) __must_hold(inode_lock)
{
	list_move(&ino->i_list_link, &ino->i_sb->s_more_io_inodes);
}

int inode_sync_wait_action(void*)
{
	schedule();
	return 0;
}

void inode_sync_wait(inode* ino)
{
	(void)out_of_line_wait_on_bit(&ino->i_state, ISTATE_SYNC_BIT, inode_sync_wait_action, TASK_UNINTERRUPTIBLE);
}

// Writes one inode's pages and, if its record changed, the record.  The
// syncing bit makes this exclusive: a background writer meeting an inode
// being written requeues it, a data-integrity writer waits its turn.
int inode_writeback_one(inode* ino, writeback_request* wbc)
{
	const bool integrity = wbc->sync_mode == WB_SYNC_ALL;
	unsigned long taken;
	for (;;) {
		if (integrity)
			inode_sync_wait(ino);
		spin_guard g(&inode_lock);
		if (ino->i_state & ISTATE_SYNC) {
			if (integrity)
				continue;
			inode_more_io_requeue(ino);
			return 0;
		}
		taken = ino->i_state & ISTATE_DIRTY;
		ino->i_state = (ino->i_state | ISTATE_SYNC) & ~ISTATE_DIRTY;
		break;
	}
	mapping* m = ino->i_mapping;
	int err = 0;
	if (m && m->backing_dev && bdi_cap_writeback_dirty(m->backing_dev))
		err = mapping_do_writepages(m, wbc);
	if (taken & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)) {
		superblock* sb = ino->i_sb;
		if (sb && sb->s_ops && sb->s_ops->write_inode && !is_bad_inode(ino)) {
			int e = sb->s_ops->write_inode(ino, integrity);
			if (!err)
				err = e;
		}
	}
	if (integrity && m) {
		int e = filemap_fdatawait(m);
		if (!err)
			err = e;
	}
	{
		spin_guard g(&inode_lock);
		ino->i_state &= ~ISTATE_SYNC;
		if (!(ino->i_state & ISTATE_FREEING)) {
			if (!(ino->i_state & ISTATE_DIRTY) && m &&
			    radix_tree_tagged(&m->page_tree, PAGECACHE_TAG_DIRTY)) {
				// The filesystem wrote only part: the rest waits for
				// another go, behind the other inodes.
				ino->i_state |= ISTATE_DIRTY_PAGES;
				if ((wbc->flags & WB_FOR_KUPDATE) && wbc->nr_to_write <= 0)
					inode_more_io_requeue(ino);
				else
					inode_dirty_requeue(ino);
			} else if (ino->i_state & ISTATE_DIRTY) {
				inode_dirty_requeue(ino);
			} else {
				inode_list_settle(ino);
			}
		}
	}
	wake_up_bit(&ino->i_state, ISTATE_SYNC_BIT);
	return err;
}

// The I/O list: what was left for more I/O, then the dirty inodes from the
// oldest up to the request's age limit.
void queue_io(superblock* sb, const unsigned long* older_than) __must_hold(inode_lock)
{
	list_splice_tail_init(&sb->s_more_io_inodes, &sb->s_io_inodes);
	while (!list_empty(&sb->s_dirty_inodes)) {
		inode* ino = list_entry(sb->s_dirty_inodes.prev, &inode::i_list_link);
		if (older_than && time_before(*older_than, ino->i_dirtied_when))
			break;
		list_move(&ino->i_list_link, &sb->s_io_inodes);
	}
}

enum class pick { write, skip, stop };

// What the pass does with the I/O list's oldest inode (under inode_lock).
pick pick_inode(superblock* sb, inode* ino, writeback_request* wbc, unsigned long start) __must_hold(inode_lock)
{
	const bool bdev_sb = is_bdev_superblock(sb);
	backing_dev_info* bdi = ino->i_mapping ? ino->i_mapping->backing_dev : nullptr;
	if (!bdi || !bdi_cap_writeback_dirty(bdi)) {
		inode_dirty_requeue(ino);
		return bdev_sb ? pick::skip : pick::stop;
	}
	if (ino->i_state & ISTATE_NEW) {
		inode_more_io_requeue(ino);
		return pick::skip;
	}
	if ((wbc->flags & WB_NONBLOCKING) && bdi_write_congested(bdi)) {
		wbc->flags |= WB_ENCOUNTERED_CONGESTION;
		if (!bdev_sb)
			return pick::stop;
		inode_more_io_requeue(ino);
		return pick::skip;
	}
	if (wbc->bdi && bdi != wbc->bdi) {
		if (!bdev_sb)
			return pick::stop;
		inode_more_io_requeue(ino);
		return pick::skip;
	}
	// Inodes dirtied since the pass began wait for the next one: new
	// dirtying cannot keep a pass going for ever.
	if (time_before(start, ino->i_dirtied_when))
		return pick::stop;
	return pick::write;
}

// Waits for the writeback of every inode of sb that has pages.
void wait_sb_inodes(superblock* sb)
{
	inode* held = nullptr;
	list_head* p = nullptr;   // the held inode's link; none: the list's start
	for (;;) {
		inode* ino = nullptr;
		{
			spin_guard g(&inode_lock);
			list_head* const head = &sb->s_inodes;
			for (p = (p ? p : head)->next; p != head; p = p->next) {
				inode* cand = list_entry(p, &inode::i_sb_list_link);
				if (cand->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE | ISTATE_NEW))
					continue;
				if (cand->i_mapping && cand->i_mapping->nrpages && (ino = igrab_locked(cand)))
					break;
			}
		}
		iput(held);
		if (!ino)
			return;
		held = ino;
		(void)filemap_fdatawait(ino->i_mapping);
		cond_resched();
	}
}

// A passive reference on sb for a walk of the superblock list.
void sb_hold(superblock* sb) __must_hold(preempt_off) { sb->s_refcount++; }

} // namespace

int block_dump;

void __mark_inode_dirty(inode* ino, unsigned long bits)
{
	superblock* sb = ino->i_sb;
	// Every metadata change reaches the filesystem's hook: a journalling
	// one records each of them, not only the first since the last write.
	if ((bits & (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)) && sb && sb->s_ops && sb->s_ops->inode_dirtied)
		sb->s_ops->inode_dirtied(ino);
	barrier();
	// Already dirty so: no lock for the common case (the test is made
	// again under it).
	if ((unguarded_read(ino->i_state) & bits) == bits)
		return;
	if (block_dump && sb) {
		const char* name = "?";
		if (!list_empty(&ino->i_aliases))
			name = list_entry(ino->i_aliases.next, &dentry::d_alias)->d_name.name;
		if (ino->i_ino || strcmp(sb->s_id, "bdev"))
			printk("<7>%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid_nr, ino->i_ino,
				name, sb->s_id);
	}
	spin_guard g(&inode_lock);
	if ((ino->i_state & bits) == bits)
		return;
	const bool was_dirty = ino->i_state & ISTATE_DIRTY;
	ino->i_state |= bits;
	// Its writer requeues it when done.
	if (ino->i_state & ISTATE_SYNC)
		return;
	if (!S_ISBLK(ino->i_mode) && list_empty(&ino->i_hash_link))
		return;
	if (ino->i_state & (ISTATE_FREEING | ISTATE_CLEAR))
		return;
	if (!sb || was_dirty)
		return;
	ino->i_dirtied_when = jiffies;
	list_move(&ino->i_list_link, &sb->s_dirty_inodes);
}

void inode_hashed_while_dirty(inode* ino)
{
	// Dirtied before it was hashed: queued now, as if dirtied this moment.
	if (!(ino->i_state & ISTATE_DIRTY) || (ino->i_state & (ISTATE_SYNC | ISTATE_FREEING | ISTATE_CLEAR)))
		return;
	if (S_ISBLK(ino->i_mode) || !ino->i_sb)
		return;
	ino->i_dirtied_when = jiffies;
	list_move(&ino->i_list_link, &ino->i_sb->s_dirty_inodes);
}

bool sb_has_dirty_inodes(const superblock* sb)
{
	return !list_empty(&sb->s_dirty_inodes) || !list_empty(&sb->s_io_inodes) ||
	       !list_empty(&sb->s_more_io_inodes);
}

bool bdi_writeback_busy(const backing_dev_info* bdi) { return test_bit(BDI_STATE_WRITEBACK, &bdi->state); }

void generic_sync_sb_inodes(superblock* sb, writeback_request* wbc)
{
	const unsigned long start = jiffies;
	const bool integrity = wbc->sync_mode == WB_SYNC_ALL;
	const bool flusher = current->flags & PF_FLUSHER;
	{
		spin_guard g(&inode_lock);
		if (!(wbc->flags & WB_FOR_KUPDATE) || list_empty(&sb->s_io_inodes))
			queue_io(sb, wbc->older_than_this);
	}
	for (;;) {
		inode* ino;
		backing_dev_info* bdi;
		{
			spin_guard g(&inode_lock);
			if (list_empty(&sb->s_io_inodes))
				break;
			ino = list_entry(sb->s_io_inodes.prev, &inode::i_list_link);
			pick what = pick_inode(sb, ino, wbc, start);
			if (what == pick::stop)
				break;
			if (what == pick::skip)
				continue;
			bdi = ino->i_mapping->backing_dev;
			if (flusher && test_and_set_bit(BDI_STATE_WRITEBACK, &bdi->state))
				break;     // another writeback thread is at this device
			if (!igrab_locked(ino)) {
				// On its way out between its last put and its
				// eviction: it leaves the lists by itself.
				if (flusher)
					clear_bit(BDI_STATE_WRITEBACK, &bdi->state);
				inode_more_io_requeue(ino);
				wbc->flags |= WB_MORE_IO;
				break;
			}
		}
		const s32 skipped = wbc->pages_skipped;
		(void)inode_writeback_one(ino, wbc);
		if (flusher) {
			BUG_ON(!test_bit(BDI_STATE_WRITEBACK, &bdi->state));
			clear_bit(BDI_STATE_WRITEBACK, &bdi->state);
		}
		if (wbc->pages_skipped != skipped) {
			// Locked buffers kept pages back: behind the others.
			spin_guard g(&inode_lock);
			if (ino->i_state & ISTATE_DIRTY && !(ino->i_state & (ISTATE_SYNC | ISTATE_FREEING)))
				inode_dirty_requeue(ino);
		}
		iput(ino);
		cond_resched();
		spin_guard g(&inode_lock);
		if (wbc->nr_to_write <= 0) {
			wbc->flags |= WB_MORE_IO;
			break;
		}
		if (!list_empty(&sb->s_more_io_inodes))
			wbc->flags |= WB_MORE_IO;
	}
	if (integrity)
		wait_sb_inodes(sb);
}

// Walks from the newest superblock to the oldest and holds only those with
// dirty inodes (tested under the inode lock), so it keeps its own loop
// rather than the forward, unfiltered walk of superblock_next_held.  Like
// that walk it holds the next superblock before it drops the one it
// worked on; one that left the list meanwhile restarts the walk from the
// end.
void writeback_dirty_inodes(writeback_request* wbc)
{
	superblock* sb = nullptr;
	for (;;) {
		superblock* next = nullptr;
		{
			preempt_guard g;
			spin_guard il(&inode_lock);    // the dirty lists' test
			list_head* p = sb && !list_empty(&sb->s_list_link) ? sb->s_list_link.prev : superblock_list.prev;
			if (sb && list_empty(&sb->s_list_link) && wbc->nr_to_write > 0)
				p = superblock_list.prev;       // it left the list: from the end again
			for (; p != &superblock_list; p = p->prev) {
				superblock* cand = list_entry(p, &superblock::s_list_link);
				if (sb_has_dirty_inodes(cand)) {
					next = cand;
					sb_hold(next);
					break;
				}
			}
		}
		if (sb)
			superblock_put(sb);
		sb = next;
		if (!sb)
			return;
		// An unmount or a mount in progress holds the interim lock.
		if (!sb->s_umount && sb->s_root && !(sb->s_flags & MF_RDONLY))
			generic_sync_sb_inodes(sb, wbc);
		if (wbc->nr_to_write <= 0) {
			superblock_put(sb);
			return;
		}
	}
}

void superblock_inodes_sync(superblock* sb, int wait)
{
	writeback_request wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_POS;
	if (wait)
		wbc.nr_to_write = 0x7fffffff;
	else
		wbc.nr_to_write = static_cast<s32>(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) +
						   static_cast<unsigned long>(inodes_in_use() - inodes_unused()));
	generic_sync_sb_inodes(sb, &wbc);
}

namespace {

void all_inodes_sync_pass(int wait)
{
	for (superblock* sb = nullptr; (sb = superblock_next_held(sb));) {
		if (sb->s_root && !(sb->s_flags & MF_RDONLY)) {
			superblock_inodes_sync(sb, wait);
			if (sb->s_bdev)
				(void)sync_blockdev(sb->s_bdev);
		}
	}
}

} // namespace

void all_inodes_sync(int wait)
{
	all_inodes_sync_pass(0);
	if (wait)
		all_inodes_sync_pass(1);
}

int write_inode_now(inode* ino, int sync)
{
	writeback_request wbc = {};
	mapping* m = ino->i_mapping;
	wbc.nr_to_write = m && m->backing_dev && bdi_cap_writeback_dirty(m->backing_dev) ? 0x7fffffff : 0;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_POS;
	int err = inode_writeback_one(ino, &wbc);
	if (sync)
		inode_sync_wait(ino);
	return err;
}

int sync_inode(inode* ino, writeback_request* wbc) { return inode_writeback_one(ino, wbc); }

int generic_osync_inode(inode* ino, mapping* m, int what)
{
	int err = 0;
	if (what & OSYNC_DATA)
		err = filemap_fdatawrite(m);
	if (what & (OSYNC_DATA | OSYNC_METADATA)) {
		int e = sync_mapping_buffers(m);
		if (!err)
			err = e;
	}
	if (what & OSYNC_DATA) {
		int e = filemap_fdatawait(m);
		if (!err)
			err = e;
	}
	bool write = false;
	{
		spin_guard g(&inode_lock);
		write = (ino->i_state & ISTATE_DIRTY) && ((what & OSYNC_INODE) || (ino->i_state & ISTATE_DIRTY_DATASYNC));
	}
	if (write) {
		int e = write_inode_now(ino, 1);
		if (!err)
			err = e;
	} else {
		inode_sync_wait(ino);
	}
	return err;
}

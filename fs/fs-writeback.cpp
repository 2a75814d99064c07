// Writing back the dirty pages of inodes for the writeback jobs: every
// superblock's inodes whose page cache holds dirty pages, filtered by
// device and by the time they became dirty, within a page budget.
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/pagemap.h>
#include <zuvex/preempt.h>
#include <zuvex/writeback.h>
#include "internal.h"

namespace {

bool inode_wants_writeback(inode* ino, writeback_request* wbc)
{
	if (ino->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE | ISTATE_NEW))
		return false;
	// A device node's pages belong to its block device's own inode.
	mapping* m = &ino->i_data;
	if (ino->i_mapping != m || !m->nrpages || !radix_tree_tagged(&m->page_tree, PAGECACHE_TAG_DIRTY))
		return false;
	if (wbc->bdi && m->backing_dev != wbc->bdi)
		return false;
	if (!bdi_cap_writeback_dirty(m->backing_dev))
		return false;
	if (wbc->older_than_this && static_cast<long>(ino->i_dirtied_when - *wbc->older_than_this) > 0)
		return false;
	return true;
}

} // namespace

void writeback_dirty_inodes(writeback_request* wbc)
{
	for (superblock* sb : list_items(&superblock_list, &superblock::s_list_link)) {
		if (!sb->s_root || (sb->s_flags & MF_RDONLY))
			continue;
		// The list is walked with preemption off, so no inode on it is freed
		// under the walk; the inode being written is held, which keeps it
		// (and so the walk's place) on the list across the sleep.
		inode* held = nullptr;
		preempt_disable();
		list_head* l = sb->s_inodes.next;
		while (l != &sb->s_inodes) {
			inode* ino = list_entry(l, &inode::i_sb_link);
			if (!inode_wants_writeback(ino, wbc) || !igrab(ino)) {
				l = l->next;
				continue;
			}
			preempt_enable();
			iput(held);
			held = ino;
			mapping* m = &ino->i_data;
			bool stop = false;
			if ((wbc->flags & WB_NONBLOCKING) && bdi_write_congested(m->backing_dev)) {
				wbc->flags |= WB_ENCOUNTERED_CONGESTION;
			} else {
				(void)mapping_do_writepages(m, wbc);
				if (wbc->nr_to_write <= 0) {
					if (radix_tree_tagged(&m->page_tree, PAGECACHE_TAG_DIRTY))
						wbc->flags |= WB_MORE_IO;
					stop = true;
				}
			}
			preempt_disable();
			if (stop)
				break;
			l = ino->i_sb_link.next;
		}
		preempt_enable();
		iput(held);
		if (wbc->nr_to_write <= 0)
			break;
	}
}

// The vm "drop_caches" setting: writing it throws clean page cache (bit 0)
// and reclaimable slab objects (bit 1) away; other values are only stored.
#include <zuvex/fs.h>
#include <zuvex/pagemap.h>
#include <zuvex/preempt.h>
#include <zuvex/sysctl.h>
#include "internal.h"

int sysctl_drop_caches;

namespace {

void drop_pagecache_sb(superblock* sb)
{
	// Walked under inode_lock; the inode being dropped from is held,
	// which keeps the walk's place on the list while the lock is let go
	// for the invalidation (which sleeps on page locks).
	inode* prev = nullptr;
	spin_guard g(&inode_lock);
	list_head* l = sb->s_inodes.next;
	while (l != &sb->s_inodes) {
		inode* ino = list_entry(l, &inode::i_sb_list_link);
		// A device node's pages are its block device's, dropped with the
		// bdev inode that owns them.
		if ((ino->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE | ISTATE_NEW)) ||
		    ino->i_mapping != &ino->i_data || !ino->i_data.nrpages || !igrab_locked(ino)) {
			l = l->next;
			continue;
		}
		g.unlock();
		(void)mapping_invalidate_unlocked_pages(&ino->i_data, 0, ~0ul, false);
		iput(prev);
		prev = ino;
		g.lock();
		l = ino->i_sb_list_link.next;
	}
	g.unlock();
	iput(prev);
}

void drop_pagecache()
{
	for (superblock* sb = nullptr; (sb = superblock_next_held(sb));)
		if (sb->s_root)
			drop_pagecache_sb(sb);
}

void drop_slab()
{
	// Unused dentries (and the inodes they hold) go until a round frees
	// ten or fewer.
	int freed;
	do {
		int before = dentries_unused();
		(void)prune_dcache(1000);
		freed = before - dentries_unused();
	} while (freed > 10);
}

} // namespace

int drop_caches_write_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int ret = proc_dointvec_minmax(t, write, f, buf, lenp, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1)
		drop_pagecache();
	if (sysctl_drop_caches & 2)
		drop_slab();
	return 0;
}

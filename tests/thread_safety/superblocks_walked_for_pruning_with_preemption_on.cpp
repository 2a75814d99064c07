// Must be refused by the lock analysis: the list of all superblocks walked
// with preemption on while each is shrunk (the dentry pruner's old walk).
// Mounts and unmounts change the list with preemption off; an unmount that
// ran during a shrink freed the superblock the walk went on from.
#include <zuvex/fs.h>
#include "../../fs/internal.h"

int prune_every_superblock_preemptible(int count)
{
	list_for_each(p, &superblock_list) {
		superblock* sb = list_entry(p, &superblock::s_list_link);
		count = dentry_lru_shrink(sb, count, true);
	}
	return count;
}

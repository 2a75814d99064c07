// Must be refused by the lock analysis: a new superblock put on the list
// of all superblocks and its type's instances with preemption on (mounts
// of different devices make their superblocks at once; a list change
// preempted half-way by another lost a link).
#include <zuvex/fs.h>

extern list_head superblock_list;

void superblock_publish_preemptible(superblock* s, fs_type* type)
{
	list_add_tail(&s->s_list_link, &superblock_list);
	list_add(&s->s_instances_link, &type->fs_instances);
}

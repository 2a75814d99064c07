// What the mount tree and propagation code share privately.
#pragma once
#include <zuvex/list.h>
#include <zuvex/mount.h>

// Moves every entry of list (leaving it empty) to just before at.
inline void mount_list_splice_before(list_head* list, list_head* at)
{
	if (list_empty(list))
		return;
	list_head* first = list->next;
	list_head* last = list->prev;
	list_head* prev = at->prev;
	prev->next = first;
	first->prev = prev;
	last->next = at;
	at->prev = last;
	INIT_LIST_HEAD(list);
}

// Attaches (or, with from, moves: the old position is stored there) the
// tree source at p with the copies that propagation asks for.
[[nodiscard]] int mount_attach_recursive(vfsmount* source, path* p, path* from);

// Whether (mnt, d) lies inside the tree below root.
bool mount_path_is_below(vfsmount* mnt, dentry* d, const path* root);

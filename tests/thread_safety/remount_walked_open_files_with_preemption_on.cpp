// Must be refused by the lock analysis: a superblock's open files walked
// with preemption on (the read-only remount's check of writers).  Opens
// and closes change the list with preemption off; a close that preempted
// the walk freed the file the walk stood on and the walk went on from it.
#include <zuvex/fs.h>

int count_writers_preemptible(superblock* s)
{
	int writers = 0;
	list_for_each(p, &s->s_files)
		writers += (list_entry(p, &file::f_list_link)->f_mode & FMODE_WRITE) != 0;
	return writers;
}

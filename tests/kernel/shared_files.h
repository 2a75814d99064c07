// Kernel threads get descriptor tables of their own; a test thread that
// works on its creator's descriptors takes the creator's table first.
#pragma once
#include <zuvex/fs.h>
#include <zuvex/sched.h>

inline void adopt_files_of(task_struct* creator)
{
	if (files_table* t = task_files_get(creator))
		task_files_replace(t);
}

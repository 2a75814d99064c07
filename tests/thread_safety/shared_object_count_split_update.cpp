// Must be refused by the lock analysis: an atomic counter changed by a
// load and a store of its value rather than its locked instruction (the
// shared anonymous memory object's area count, the superblock's active
// count and the open-file total lost updates this way: a fork's open and
// a child's close, preempted between load and store, freed the object under
// its mappings).
#include <zuvex/atomic.h>

void object_open_split(atomic_t* refs)
{
	refs->counter = refs->counter + 1;
}

bool object_close_split(atomic_t* refs)
{
	return --refs->counter == 0;
}

// Must be refused by the lock analysis: the dentry reference as it was
// taken before its fix, a load-add-store with preemption on that a thread
// sharing the entry could interleave with (references were lost).
#include <zuvex/fs.h>

dentry* dget_with_preemption_on(dentry* d)
{
	d->d_count++;
	return d;
}

// Must be refused by the lock analysis: an open file's reference taken by
// a plain increment instead of the one locked instruction of file_get (a
// preempting thread lost updates: files freed under mappings or leaked).
#include <zuvex/fs.h>

void file_get_split(file* f)
{
	f->f_count = f->f_count + 1;
}

// Must be refused by the lock analysis: the writer count tested and then
// changed with preemption on in between (a writer and a running program
// could both pass).
#include <zuvex/fs.h>

int deny_writers_in_two_steps(inode* ino)
{
	bool writers;
	{
		preempt_guard g;
		writers = ino->i_writecount > 0;
	}
	if (writers)
		return -1;
	ino->i_writecount--;
	return 0;
}

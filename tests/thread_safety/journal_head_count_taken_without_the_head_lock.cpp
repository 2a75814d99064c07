// Must be refused by the lock analysis: a journal head's count taken after
// an unlocked look at the buffer, without the head lock (another task
// could put the head's last count in between and free it: the count went
// into a freed head, and the buffer's head was installed from a spare
// never allocated).
#include <zuvex/jbd.h>

journal_head* journal_head_grab_unlocked(buffer_head* bh)
{
	if (!buffer_jbd(bh))
		return nullptr;
	journal_head* jh = bh2jh(bh);
	jh->b_jcount++;
	return jh;
}

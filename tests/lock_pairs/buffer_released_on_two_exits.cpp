// Must be refused by check-lock-pairs: a buffer let go by hand on each
// exit (the shape that leaked a buffer when an exit was added without its
// brelse); bh_ref lets it go on every exit.
#include <zuvex/buffer_head.h>
#include <zuvex/errno.h>

int read_first_byte(bdev* bd, u32 block, u8* out)
{
	buffer_head* bh = __bread(bd, block, 1024);
	if (!bh)
		return -EIO;
	if (!bh->b_addr) {
		brelse(bh);
		return -EIO;
	}
	*out = *static_cast<u8*>(bh->b_addr);
	brelse(bh);
	return 0;
}

// Must be refused by the lock analysis: the room a terminal offers its
// driver worked out from the ring's count without the ring's lock, and
// the count changed outside it (a reader that read the count, was
// preempted while the receiving side filled the ring, then stored its
// older, larger room; a pty writer handed over bytes the ring dropped).
#include <zuvex/tty.h>

void tty_set_room_unlocked(tty* tp)
{
	tp->receive_room = N_TTY_BUF_SIZE - tp->read_cnt - 1;
}

void tty_queue_unlocked(tty* tp, u8 c)
{
	tp->read_buf[tp->read_head] = c;
	tp->read_cnt++;
}

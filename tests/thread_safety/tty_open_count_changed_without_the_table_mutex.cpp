// Must be refused by the lock analysis: a terminal's open count changed
// outside the terminal table's mutex, and a discipline's use count outside
// the discipline table's lock (the open, close and hang-up paths decide on
// these counts; a lost update left a terminal closed under an open file or
// a discipline that could be unregistered while in use).
#include <zuvex/tty.h>

void tty_reopen_unlocked(tty* tp)
{
	tp->count++;
	tp->ldisc.refcount++;
}

void tty_port_open_unlocked(tty_port* port)
{
	port->count++;
}

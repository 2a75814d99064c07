// Must be refused by check-lock-pairs --puts: a looked-up peer socket put
// by hand on each exit (a missed sock_put keeps a closed socket's memory
// for ever); sock_ref puts it on every exit.
#include <zuvex/errno.h>
#include <zuvex/net/sock.h>

int peer_accepts(sock* peer)
{
	sock_hold(peer);
	if (sock_flag(peer, SOCK_DEAD)) {
		sock_put(peer);
		return -ECONNREFUSED;
	}
	int room = peer->sk_rcvbuf > 0;
	sock_put(peer);
	return room;
}

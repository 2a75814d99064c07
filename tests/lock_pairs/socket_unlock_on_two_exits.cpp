// The socket-lock form of the shape the lock-pair check refuses: an option
// read that lets the socket lock go on its error exit and again on the way
// out (the early return that once kept the lock and hung the next caller).
// Never built.
int option_get_with_two_exits(sock* sk, int* out)
{
	lock_sock(sk);
	dst* d = sk_dst_check(sk, 0);
	if (!d) {
		release_sock(sk);
		return -ENOTCONN;
	}
	*out = static_cast<int>(dst_mtu(d));
	dst_release(d);
	release_sock(sk);
	return 0;
}

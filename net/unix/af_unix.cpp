// Unix-domain sockets: creation, the table of names (filesystem paths,
// abstract names, automatic names), binding, stream and datagram
// connections, accept, listen, socket pairs, names, shutdown and release.
// Data transfer is in transfer.cpp, the collector in garbage.cpp.
#include <zuvex/net/af_unix.h>
#include <zuvex/bug.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/security.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

// Creates socks, names them, links them in pairs and takes them apart again. A new sock starts on
// the unbound list, and binding moves it to a hash chain where connectors find it. A stream
// connect builds the server-side sock itself and queues it on the listener inside a buffer; accept
// only takes that buffer off and attaches a socket. Datagram connect just records a peer. Each
// peer pointer owns a reference on the sock it names. The table lock covers the chains, and each
// sock's state lock covers its peer, state and shutdown flags while connections are made or
// released.
spinlock_t unix_table_lock;
// Abstract names are chained by folded hash XOR socket type, filesystem names by inode number. The
// extra list at the end is for socks that were never bound, which includes the server ends made by
// connect even though they carry the listener's address.
list_head unix_socket_table[UNIX_HASH_SIZE + 1];
atomic_t unix_nr_socks;
// Read when a sock is created, so a change affects later socks only; listen replaces the value for
// a listener.
int unix_max_dgram_qlen = 10;

proto unix_proto = {
	.obj_size = sizeof(unix_sock),
	.name = "UNIX",
};

namespace {

// Declared ahead because unix_create stores their addresses; the tables are defined below the
// functions they point to.
extern const socket_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

// The automatic-name counter and the size of its space (reduced by tests).
unsigned autobind_next = 1;
unsigned autobind_space = UNIX_AUTOBIND_SPACE;

// Folds the upper bytes into the lowest one before masking. With 256 chains, 0x12345678 becomes
// 0x1234444c, whose low byte 0x4c XOR 0x44 gives chain 8.
unsigned unix_hash_fold(u32 h)
{
	h ^= h >> 16;
	h ^= h >> 8;
	return h & (UNIX_HASH_SIZE - 1);
}

bool stream_like(const sock* sk) { return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET; }

void set_peercred_current(sock* sk)
{
	const cred* c = current_cred();
	sk->sk_peercred.pid = current->tgid;
	sk->sk_peercred.uid = c->euid;
	sk->sk_peercred.gid = c->egid;
}

// Moves a sock to another list of the table (the caller holds the lock).
void unix_table_move(unix_sock* u, list_head* list) __must_hold(unix_table_lock)
{
	list_del(&u->table_link);
	list_add(&u->table_link, list);
}

// The type needs no comparison: equal names have equal hashes, so an equal name on chain hash ^
// type was bound by a sock of that type. The same abstract name can therefore exist once for each
// socket type.
unix_sock* find_socket_byname_locked(const sockaddr_un* sunname, int len, int type, unsigned hash)
	__must_hold(unix_table_lock)
{
	for (unix_sock* u : list_items(&unix_socket_table[hash ^ type], &unix_sock::table_link))
		if (u->addr && u->addr->len == len && !memcmp(u->addr->name, sunname, len))
			return u;
	return nullptr;
}

sock* find_socket_byname(const sockaddr_un* sunname, int len, int type, unsigned hash)
{
	spin_guard g(&unix_table_lock);
	unix_sock* u = find_socket_byname_locked(sunname, len, type, hash);
	if (!u)
		return nullptr;
	// Taken before the table lock is dropped, since a release could otherwise free the sock before
	// the caller uses it.
	sock_hold(&u->sk);
	return &u->sk;
}

sock* find_socket_byinode(const inode* ino)
{
	spin_guard g(&unix_table_lock);
	// Inode numbers can share a chain, so the inode itself is compared; socks with abstract names
	// have no dentry and are passed over.
	for (unix_sock* u : list_items(&unix_socket_table[ino->i_ino & (UNIX_HASH_SIZE - 1)], &unix_sock::table_link)) {
		if (u->dentry && u->dentry->d_inode == ino) {
			sock_hold(&u->sk);
			return &u->sk;
		}
	}
	return nullptr;
}

void unix_sock_destructor(sock* sk)
{
	unix_sock* u = unix_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	if (atomic_read(&sk->sk_wmem_alloc))
		printk(KERN_WARNING "unix: sock freed with %d bytes of write allocation\n", atomic_read(&sk->sk_wmem_alloc));
	if (!list_empty(unshared_addr(u->table_link)))   // the last reference is gone
		printk(KERN_WARNING "unix: sock freed while still in the name table\n");
	if (sk->sk_socket)
		printk(KERN_WARNING "unix: sock freed while still attached to a socket\n");
	if (!sock_flag(sk, SOCK_DEAD)) {
		// The address would tell a kernel address to every log reader.
		printk(KERN_INFO "Attempt to release alive unix socket: %p\n", static_cast<void*>(nullptr));
		return;
	}
	// A datagram writer's poll may still wait on our room queue: its
	// entry must not point into freed memory.
	while (!list_empty(&u->peer_wait.task_list))
		list_del_init(u->peer_wait.task_list.next);
	if (u->addr)
		unix_address_put(u->addr);
	atomic_dec(&unix_nr_socks);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// Returns a sock holding its creation reference, or null both at the limit and when memory runs
// out. The socket may be null: stream connect makes its server end that way.
sock* unix_create1(net_namespace* net, socket* so)
{
	// Counted before the test, so that creators running at the same time see each other; each
	// failure path takes the count back.
	atomic_inc(&unix_nr_socks);
	if (atomic_read(&unix_nr_socks) > 2 * get_max_files()) {
		atomic_dec(&unix_nr_socks);
		return nullptr;
	}
	sock* sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto);
	if (!sk) {
		atomic_dec(&unix_nr_socks);
		return nullptr;
	}
	sock_init_data(so, sk);
	unix_sock* u = unix_sk(sk);
	sk->sk_write_space = unix_write_space;
	sk->sk_max_ack_backlog = unix_max_dgram_qlen;
	sk->sk_destruct = unix_sock_destructor;
	u->addr = nullptr;
	u->dentry = nullptr;
	u->mnt = nullptr;
	u->peer = nullptr;
	u->direct = nullptr;
	mutex_init(&u->readlock);
	INIT_LIST_HEAD(unshared_addr(u->link));
	atomic_set(&u->inflight, 0);
	spin_lock_init(&u->lock);
	u->gc_candidate = 0;
	u->gc_maybe_cycle = 0;
	init_waitqueue_head(&u->peer_wait);
	{
		// Linked once the fields are set, because from here other threads walking the table can
		// see the sock.
		spin_guard g(&unix_table_lock);
		list_add(&u->table_link, &unix_socket_table[UNIX_UNBOUND_LIST]);
	}
	sock_prot_inuse_add(net, &unix_proto, 1);
	return sk;
}

int unix_create(net_namespace* net, socket* so, int protocol)
{
	if (protocol && protocol != AF_UNIX)
		return -EPROTONOSUPPORT;
	so->state = SS_UNCONNECTED;
	switch (so->type) {
	case SOCK_STREAM:
		so->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw means datagram here.
		so->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		so->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		so->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create1(net, so) ? 0 : -ENOMEM;
}

// Takes a sock out of service in a fixed order: off the table so that no lookup finds it, marked
// dead for those who found it earlier, then stripped of its peer and path under the state lock. An
// embryo is a connection that was still waiting in a listener's queue.
int unix_release_sock(sock* sk, bool embryo)
{
	unix_sock* u = unix_sk(sk);
	{
		spin_guard g(&unix_table_lock);
		list_del_init(&u->table_link);
	}
	sock_orphan(sk);
	struct dentry* d;
	vfsmount* mnt;
	sock* skpair;
	u8 state;
	{
		spin_guard g(unix_state_lock(sk));
		sk->sk_shutdown = SHUTDOWN_MASK;
		d = u->dentry;
		u->dentry = nullptr;
		mnt = u->mnt;
		u->mnt = nullptr;
		// Saved before it is overwritten, because the queue loop below must still know whether
		// this was a listener.
		state = sk->sk_state;
		sk->sk_state = TCP_CLOSE;
		skpair = u->peer;
		u->peer = nullptr;
	}
	// Connectors waiting for room in this sock's queue wake up and find it closed.
	wake_up_interruptible_all(&u->peer_wait);
	if (skpair) {
		if (stream_like(sk)) {
			{
				spin_guard g(unix_state_lock(skpair));
				skpair->sk_shutdown = SHUTDOWN_MASK;
				// Unread data or a connection never accepted is a reset.
				if (!skb_queue_empty(&sk->sk_receive_queue) || embryo)
					skpair->sk_err = ECONNRESET;
			}
			skpair->sk_state_change(skpair);
			// Keeps the peer's sk_socket from being detached between the test and the wake-up.
			read_lock_guard g(&skpair->sk_callback_lock);
			if (skpair->sk_socket)
				sock_wake_async(skpair->sk_socket, SOCK_WAKE_WAITD, POLL_HUP);
		}
		// Drops the reference that our peer pointer owned.
		sock_put(skpair);
	}
	// Runs after the state became TCP_CLOSE under the state lock. Stream connect checks the state
	// under that same lock before queueing, so no new connection can slip in behind this loop.
	// Queued socks are in TCP_ESTABLISHED, so the recursion goes one level deep.
	while (skbuff* skb = skb_dequeue(&sk->sk_receive_queue)) {
		// A listener's queue holds the connections nobody accepted.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, true);
		kfree_skb(skb);
	}
	if (d) {
		dput(d);
		mntput(mnt);
	}
	// Drops the creation reference; the memory stays until the last peer or lookup lets go.
	sock_put(sk);
	// This sock may have been the last way to reach descriptors still in flight, so the collector
	// gets a chance to run.
	if (unix_tot_inflight)
		unix_gc();
	return 0;
}

int unix_release(socket* so)
{
	sock* sk = so->sk;
	if (!sk)
		return 0;
	so->sk = nullptr;
	return unix_release_sock(sk, false);
}

int unix_bind(socket* so, void* uaddr, int addr_len)
{
	sock* sk = so->sk;
	unix_sock* u = unix_sk(sk);
	auto* sunaddr = static_cast<sockaddr_un*>(uaddr);
	// Too short to hold the family.
	if (addr_len < static_cast<int>(sizeof(u16)) || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	// An address of the family alone asks for an automatic name.
	if (addr_len == sizeof(u16))
		return unix_autobind(so);
	unsigned hash = 0;
	int err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;
	// Held from the test of u->addr to its assignment, so two binds, or a bind and an automatic
	// bind, cannot both name the sock.
	mutex_guard rl(&u->readlock);
	if (u->addr)
		return -EINVAL;
	auto* addr = static_cast<unix_address*>(kmalloc(sizeof(unix_address) + addr_len, GFP_KERNEL));
	if (!addr)
		return -ENOMEM;
	memcpy(addr->name, sunaddr, addr_len);
	addr->len = addr_len;
	addr->hash = hash ^ sk->sk_type;
	atomic_set(&addr->refcnt, 1);
	path p = {};
	if (sunaddr->sun_path[0]) {
		// Permissions come from the socket's own inode less the umask: 0777 with umask 022 creates
		// the node as 0755.
		unsigned mode = S_IFSOCK | (SOCK_INODE(so)->i_mode & S_IALLUGO & ~current_fs()->umask);
		err = vfs_mknod_path(sunaddr->sun_path, static_cast<int>(mode), &p);
		if (err) {
			kfree(addr);
			return err == -EEXIST ? -EADDRINUSE : err;
		}
		addr->hash = UNIX_FS_HASH;
	}
	// Taken only now because creating the node and allocating memory may sleep.
	spin_guard g(&unix_table_lock);
	list_head* list;
	if (!sunaddr->sun_path[0]) {
		// The search and the insertion share one hold of the table lock; otherwise two socks could
		// claim the same abstract name. Paths need no search, as creating the node already failed
		// if the name existed.
		if (find_socket_byname_locked(sunaddr, addr_len, sk->sk_type, hash)) {
			g.unlock();
			unix_address_put(addr);
			return -EADDRINUSE;
		}
		list = &unix_socket_table[addr->hash];
	} else {
		list = &unix_socket_table[p.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
		// The references in p pass to the sock, and unix_release_sock drops them.
		u->dentry = p.dentry;
		u->mnt = p.mnt;
	}
	unix_table_move(u, list);
	u->addr = addr;
	return 0;
}

// Takes two state locks (one when both are the same sock) and lets them go
// in the opposite order.
class unix_pair_lock {
public:
	unix_pair_lock(sock* a, sock* b) __no_lock_analysis : a_(a), b_(b == a ? nullptr : b)
	{
		spin_lock(unix_state_lock(a_));
		if (b_)
			spin_lock(unix_state_lock(b_));
	}
	~unix_pair_lock() { unlock(); }
	unix_pair_lock(const unix_pair_lock&) = delete;
	unix_pair_lock& operator=(const unix_pair_lock&) = delete;
	void unlock() __no_lock_analysis
	{
		// Lets a caller unlock early without the destructor unlocking again.
		if (!held_)
			return;
		held_ = false;
		if (b_)
			spin_unlock(unix_state_lock(b_));
		spin_unlock(unix_state_lock(a_));
	}

private:
	sock* a_;
	sock* b_;
	bool held_ = true;
};

// Sets, replaces or, for AF_UNSPEC, clears the default destination. The old peer is handled after
// the locks are dropped.
int unix_dgram_connect(socket* so, void* addr, int alen, int)
{
	sock* sk = so->sk;
	auto* sunaddr = static_cast<sockaddr_un*>(addr);
	sock* other = nullptr;
	sock* old;
	if (alen >= static_cast<int>(sizeof(u16)) && sunaddr->sun_family == AF_UNSPEC) {
		// Dissolves the association.
		spin_guard g(unix_state_lock(sk));
		old = unix_sk(sk)->peer;
		unix_sk(sk)->peer = nullptr;
	} else {
		unsigned hash = 0;
		int err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			return err;
		alen = err;
		// A sock that passes credentials gets an automatic name first, so that receivers have an
		// address for the sender.
		if (test_bit(SOCK_PASSCRED, &so->flags) && !unix_sk(sk)->addr && (err = unix_autobind(so)) != 0)
			return err;
		for (;;) {
			other = unix_find_other(sunaddr, alen, sk->sk_type, hash, &err);
			if (!other)
				return err;
			sock_ref other_ref = sock_ref::adopt(other);
			// Declared after other_ref and so destroyed first: the locks are released before the
			// reference that keeps the other sock in memory.
			unix_pair_lock both(sk, other);
			// It was released between the lookup and the lock; look again, since the name may
			// belong to a new sock by now.
			if (sock_flag(other, SOCK_DEAD))
				continue;
			// A sock connected to someone else accepts no other partner.
			if (unix_peer(other) && unix_peer(other) != sk)
				return -EPERM;
			if ((err = security_unix_may_send(so, other->sk_socket)) != 0)
				return err;
			old = unix_sk(sk)->peer;
			// The lookup's reference now belongs to the peer pointer.
			unix_sk(sk)->peer = other_ref.release();
			break;
		}
	}
	if (old) {
		// Connecting again to the same peer keeps the messages already queued.
		if (old != other)
			unix_dgram_disconnected(sk, old);
		sock_put(old);
	}
	return 0;
}

// One try of a stream connect: 0 when connected, 1 to look the listener up
// again, or an error.
int stream_connect_try(socket* so, sock* other, sock* newsk, skbuff* skb, long* timeo)
{
	sock* sk = so->sk;
	spin_guard og(unix_state_lock(other));
	if (sock_flag(other, SOCK_DEAD))
		return 1;
	// Checked under the listener's state lock, which its release also takes to close it, so a
	// connection is never queued on a closed listener.
	if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
		return -ECONNREFUSED;
	if (unix_recvq_full(other)) {
		if (!*timeo)
			return -EAGAIN;
		*timeo = unix_wait_for_peer(other, *timeo, og);
		if (signal_pending(current))
			return sock_intr_errno(*timeo);
		return 1;
	}
	// Read before our own lock is taken. A listener connecting to itself is turned away here with
	// -EINVAL, before it would take its own lock a second time.
	u8 st = sk->sk_state;
	if (st == TCP_ESTABLISHED)
		return -EISCONN;
	if (st != TCP_CLOSE)
		return -EINVAL;
	spin_guard sg(unix_state_lock(sk));
	// Another thread changed our state before we got the lock; start over from the lookup.
	if (sk->sk_state != st)
		return 1;
	if (int err = security_unix_stream_connect(so, other->sk_socket, newsk))
		return err;
	// The embryo: our peer until accept gives it a socket.
	unix_sock* newu = unix_sk(newsk);
	unix_sock* otheru = unix_sk(other);
	// The two ends refer to each other, so each pointer takes its own reference: this one for the
	// embryo's, the one on newsk below for ours.
	sock_hold(sk);
	newu->peer = sk;
	newsk->sk_state = TCP_ESTABLISHED;
	newsk->sk_type = sk->sk_type;
	set_peercred_current(newsk);
	// The embryo has no socket and thus no wait queue of its own, so it borrows its peer_wait
	// queue.
	newsk->sk_sleep = &newu->peer_wait;
	if (otheru->addr) {
		// The address is shared, not copied, and is freed when the last sock using it lets go.
		atomic_inc(&otheru->addr->refcnt);
		newu->addr = otheru->addr;
	}
	if (otheru->dentry) {
		newu->dentry = dget(otheru->dentry);
		newu->mnt = mntget(otheru->mnt);
	}
	// The connector sees the credentials recorded when the other side called listen, not those of
	// whoever accepts.
	sk->sk_peercred = other->sk_peercred;
	so->state = SS_CONNECTED;
	sk->sk_state = TCP_ESTABLISHED;
	sock_hold(newsk);
	unix_sk(sk)->peer = newsk;
	sg.unlock();
	// Queued while the listener is still locked, so its release either finds this connection in
	// the queue or has already made us fail.
	skb_queue_tail(&other->sk_receive_queue, skb);
	og.unlock();
	other->sk_data_ready(other, 0);
	return 0;
}

int unix_stream_connect(socket* so, void* uaddr, int addr_len, int flags)
{
	sock* sk = so->sk;
	auto* sunaddr = static_cast<sockaddr_un*>(uaddr);
	unsigned hash = 0;
	int err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;
	if (test_bit(SOCK_PASSCRED, &so->flags) && !unix_sk(sk)->addr && (err = unix_autobind(so)) != 0)
		return err;
	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	// The server end and its buffer are allocated before any lock is held, since allocation may
	// sleep, and are reused on every retry.
	sock* newsk = unix_create1(sock_net(sk), nullptr);
	if (!newsk)
		return -ENOMEM;
	// A one-byte buffer charged to newsk; its sk field is how accept finds the new connection.
	skbuff* skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (!skb) {
		unix_release_sock(newsk, false);
		return -ENOMEM;
	}
	for (;;) {
		sock* other = unix_find_other(sunaddr, addr_len, sk->sk_type, hash, &err);
		if (!other)
			break;
		// The remaining time is kept in timeo, so retries share one timeout instead of starting it
		// afresh.
		err = stream_connect_try(so, other, newsk, skb, &timeo);
		sock_put(other);
		if (err == 0)
			return 0;
		if (err < 0)
			break;
	}
	kfree_skb(skb);
	unix_release_sock(newsk, false);
	return err;
}

int unix_socketpair(socket* a, socket* b)
{
	sock* ska = a->sk;
	sock* skb = b->sk;
	// One reference for each of the two peer pointers set below.
	sock_hold(ska);
	sock_hold(skb);
	unix_sk(ska)->peer = skb;
	unix_sk(skb)->peer = ska;
	set_peercred_current(ska);
	set_peercred_current(skb);
	// Datagram pairs only get default destinations; there is no connection state to set.
	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		a->state = SS_CONNECTED;
		b->state = SS_CONNECTED;
	}
	return 0;
}

// Takes a connection that is already complete: the connector may have been sending since its
// connect returned.
int unix_accept(socket* so, socket* newsock, int flags)
{
	sock* sk = so->sk;
	if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	int err = 0;
	skbuff* skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	if (!skb)
		return err ? err : -EINVAL;
	sock* tsk = skb->sk;
	// Frees only the carrier. The sock lives on through its creation reference, which now serves
	// the new socket.
	skb_free_datagram(sk, skb);
	// A place in the queue came free, so a connector waiting for room can try again.
	wake_up_interruptible(&unix_sk(sk)->peer_wait);
	spin_guard g(unix_state_lock(tsk));
	newsock->state = SS_CONNECTED;
	sock_graft(tsk, newsock);
	return 0;
}

int unix_getname(socket* so, void* uaddr, int* uaddr_len, int peer)
{
	sock* sk = so->sk;
	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		// Matches the reference unix_peer_get returns, so both cases end in the same sock_put.
		sock_hold(sk);
	}
	auto* sunaddr = static_cast<sockaddr_un*>(uaddr);
	{
		spin_guard g(&unix_table_lock);
		unix_address* addr = unix_sk(sk)->addr;
		// An unnamed sock reports just the family, a length of 2.
		if (!addr) {
			sunaddr->sun_family = AF_UNIX;
			sunaddr->sun_path[0] = 0;
			*uaddr_len = sizeof(u16);
		} else {
			memcpy(sunaddr, addr->name, addr->len);
			*uaddr_len = addr->len;
		}
	}
	sock_put(sk);
	return 0;
}

int unix_listen(socket* so, int backlog)
{
	sock* sk = so->sk;
	unix_sock* u = unix_sk(sk);
	if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!u->addr)
		return -EINVAL;
	spin_guard g(unix_state_lock(sk));
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	// Connectors waiting for room may now fit.
	if (backlog > sk->sk_max_ack_backlog)
		wake_up_interruptible_all(&u->peer_wait);
	sk->sk_max_ack_backlog = static_cast<u16>(backlog);
	sk->sk_state = TCP_LISTEN;
	// Recorded for connectors, which copy it as their peer's credentials.
	set_peercred_current(sk);
	return 0;
}

int unix_shutdown(socket* so, int how)
{
	sock* sk = so->sk;
	// Maps how values 0, 1 and 2 to the bits 1 (receive), 2 (send) and 3 (both). A value of 3
	// gives 4 & 3 = 0 and does nothing.
	int mode = (how + 1) & SHUTDOWN_MASK;
	if (!mode)
		return 0;
	sock* other;
	{
		spin_guard g(unix_state_lock(sk));
		sk->sk_shutdown |= mode;
		other = unix_peer(sk);
		if (other)
			sock_hold(other);
	}
	sk->sk_state_change(sk);
	if (other && stream_like(sk)) {
		// The directions cross over: when we stop sending, the peer has nothing more to receive,
		// and the reverse.
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		bool all;
		{
			spin_guard g(unix_state_lock(other));
			other->sk_shutdown |= peer_mode;
			// Tests the accumulated flags, so two separate half shutdowns end in a hang-up just as
			// a single full one does.
			all = other->sk_shutdown == SHUTDOWN_MASK;
		}
		other->sk_state_change(other);
		read_lock_guard g(&other->sk_callback_lock);
		if (other->sk_socket) {
			if (all)
				sock_wake_async(other->sk_socket, SOCK_WAKE_WAITD, POLL_HUP);
			else if (peer_mode & RCV_SHUTDOWN)
				sock_wake_async(other->sk_socket, SOCK_WAKE_WAITD, POLL_IN);
		}
	}
	if (other)
		sock_put(other);
	return 0;
}

const socket_ops unix_stream_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const socket_ops unix_dgram_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

// Connects, listens and accepts like a stream but polls like a datagram socket.
const socket_ops unix_seqpacket_ops = {
	.family = AF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const sock_family unix_family_ops = {
	.family = AF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

int __init af_unix_init()
{
	// Must precede sock_register, after which sockets can be created and linked into these lists.
	for (list_head& l : unix_socket_table)
		INIT_LIST_HEAD(&l);
	if (proto_register(&unix_proto, 1)) {
		printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
		return -ENOBUFS;
	}
	if (int err = sock_register(&unix_family_ops)) {
		proto_unregister(&unix_proto);
		return err;
	}
	// The sockets work without their listing and tunable.
	if (unix_proc_init())
		printk(KERN_ERR "NET: cannot register /proc/net/unix and the unix tunable\n");
	return 0;
}

} // namespace

void unix_address_put(unix_address* addr)
{
	if (atomic_dec_and_test(&addr->refcnt))
		kfree(addr);
}

// Checks an address and returns its length in use. Only abstract names set the hash; for paths the
// caller's value stays as it was.
int unix_mkname(sockaddr_un* sunaddr, int len, unsigned* hashp)
{
	if (len <= static_cast<int>(sizeof(u16)) || len > static_cast<int>(sizeof(sockaddr_un)))
		return -EINVAL;
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (sunaddr->sun_path[0]) {
		// The kernel copy has room past the 110 bytes for the terminator.
		static_assert(sizeof(sockaddr_storage_k) > sizeof(sockaddr_un));
		reinterpret_cast<char*>(sunaddr)[len] = 0;
		// Counts up to the first zero byte, whatever length was passed: "/tmp/s" gives 6 + 1 + 2 =
		// 9.
		return static_cast<int>(strlen(sunaddr->sun_path)) + 1 + static_cast<int>(sizeof(u16));
	}
	*hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
	return len;
}

// Gives the sock a free abstract name of five hex digits. A sock that already has a name counts as
// success, so callers may race here.
int unix_autobind(socket* so)
{
	sock* sk = so->sk;
	unix_sock* u = unix_sk(sk);
	mutex_guard rl(&u->readlock);
	if (u->addr)
		return 0;
	constexpr int room = sizeof(u16) + 16;
	auto* addr = static_cast<unix_address*>(kzalloc(sizeof(unix_address) + room, GFP_KERNEL));
	if (!addr)
		return -ENOMEM;
	addr->name->sun_family = AF_UNIX;
	atomic_set(&addr->refcnt, 1);
	// Every name of the space tried once: all taken by socks of this type.
	for (unsigned tries = 0;; tries++) {
		unsigned num;
		{
			spin_guard g(&unix_table_lock);
			if (tries >= autobind_space) {
				g.unlock();
				kfree(addr);
				return -ENOSPC;
			}
			num = autobind_next;
			// The mask wraps the counter, so the space must be a power of two: with 0x100000
			// names, 0xfffff is followed by 0.
			autobind_next = (autobind_next + 1) & (autobind_space - 1);
		}
		// Two bytes of family, the leading zero that marks an abstract name and five digits: 8
		// bytes, without the terminator.
		addr->len = snprintf(addr->name->sun_path + 1, 16, "%05x", num) + 1 + static_cast<int>(sizeof(u16));
		addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));
		spin_guard g(&unix_table_lock);
		if (!find_socket_byname_locked(addr->name, addr->len, sk->sk_type, addr->hash)) {
			// The type is mixed in only now because the search above adds it itself.
			addr->hash ^= sk->sk_type;
			unix_table_move(u, &unix_socket_table[addr->hash]);
			u->addr = addr;
			return 0;
		}
		g.unlock();
		// Gives up the processor once in 256 numbers, as a crowded space can take many tries.
		if (!(num & 0xff))
			yield();
	}
}

// Shrinks the space so that wrapping and exhaustion can be reached quickly; space must be a power
// of two.
void unix_autobind_limit_for_test(unsigned space, unsigned next)
{
	spin_guard g(&unix_table_lock);
	autobind_space = space;
	autobind_next = next & (space - 1);
}

// Finds the sock bound to a name and returns it with a reference the caller must drop. On failure
// it returns null and sets the error, which is left untouched on success.
sock* unix_find_other(sockaddr_un* sunname, int len, int type, unsigned hash, int* error)
{
	if (!sunname->sun_path[0]) {
		sock* u = find_socket_byname(sunname, len, type, hash);
		if (!u) {
			*error = -ECONNREFUSED;
			return nullptr;
		}
		return u;
	}
	path p;
	int err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &p);
	if (err) {
		*error = err;
		return nullptr;
	}
	inode* ino = p.dentry->d_inode;
	sock* u = nullptr;
	// Connecting to a path needs write permission on its node.
	err = inode_permission(ino, MAY_WRITE);
	if (!err) {
		err = -ECONNREFUSED;
		if ((ino->i_mode & S_IFMT) == S_IFSOCK)
			u = find_socket_byinode(ino);
		// The inode chains ignore the type, so a mismatch is found here and reported as
		// -EPROTOTYPE; an abstract name of another type is simply not found.
		if (u && u->sk_type != type) {
			sock_put(u);
			u = nullptr;
			err = -EPROTOTYPE;
		}
	}
	path_put(&p);
	if (!u)
		*error = err;
	return u;
}

// Takes the reference under the state lock, since a release clears the pointer under that lock
// before dropping its own reference.
sock* unix_peer_get(sock* sk)
{
	spin_guard g(unix_state_lock(sk));
	sock* peer = unix_peer(sk);
	if (peer)
		sock_hold(peer);
	return peer;
}

// Throws away messages queued from the former peer, so that they are not read as if they came from
// the new one.
void unix_dgram_disconnected(sock* sk, sock* other)
{
	if (skb_queue_empty(&sk->sk_receive_queue))
		return;
	skb_queue_purge(&sk->sk_receive_queue);
	// The emptied queue has room again for writers waiting on it.
	wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
	// The other end of a two-way pair learns that messages were lost.
	if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
		other->sk_err = ECONNRESET;
		other->sk_error_report(other);
	}
}

fs_initcall(af_unix_init);

// Netlink sockets: the family, the protocol table with its port-id hashes
// and multicast lists, unicast and broadcast delivery with flow control,
// dumps, acknowledgements and the request walker.
#include <zuvex/jhash.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/core.h>
#include <zuvex/net/filter.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/mmzone.h>
#include <zuvex/mutex.h>
#include <zuvex/notifier.h>
#include <zuvex/panic.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "af_netlink.h"

// Each protocol number indexes an entry that joins a port-id hash, a list of multicast subscribers
// and a bitmap of groups that have listeners. User sends enter at netlink_sendmsg and go through
// netlink_broadcast and netlink_unicast, which either queue the buffer on a receiving socket or
// call a kernel socket's input handler in the sender's context. Reads in netlink_recvmsg free
// queue space, wake blocked senders and produce the next part of a running dump. Kernel services
// register with netlink_kernel_create and usually parse requests with netlink_rcv_skb, which sends
// the acknowledgements. Changes to hashes and lists happen between netlink_table_grab and
// netlink_table_ungrab.
nl_table_entry* nl_table;
rwlock_t nl_table_lock;

namespace {

constexpr unsigned NETLINK_KERNEL_SOCKET = 0x1, NETLINK_RECV_PKTINFO = 0x2;
constexpr unsigned NETLINK_CONGESTED = 0;

// Counts walkers that use the table without holding nl_table_lock, so they may sleep during the
// walk. A writer must hold the lock and also see this at zero.
atomic_t nl_table_users;
waitqueue_head nl_table_wait;
blocking_notifier_head netlink_chain;
// Raised in __netlink_create and lowered in netlink_sock_destruct, so it counts sockets until
// their last reference goes, not until they are closed.
atomic_t netlink_socks;

proto netlink_proto = {
	.obj_size = sizeof(netlink_sock),
	.name = "NETLINK",
};

extern const socket_ops netlink_ops;

// The mask is the bucket count minus one, with the count a power of two. A returned head goes
// stale as soon as the table is rehashed, since both the table and the seed change.
hlist_link** nl_pid_hashfn(nl_pid_hash* hash, u32 pid) { return &hash->table[jhash_1word(pid, hash->rnd) & hash->mask]; }

// The grab: the table for writing once no sleeping reader is inside.
void netlink_table_grab() __no_lock_analysis
{
	write_lock_irq(&nl_table_lock);
	// Holding the write lock stops new walkers from raising the count, so once it reads zero here
	// it stays zero until the ungrab.
	while (atomic_read(&nl_table_users)) {
		wait_queue w;
		init_wait(&w);
		// Joining the wait queue before dropping the lock and reading the count again means a
		// wake-up from the last walker cannot fall in between and be lost.
		prepare_to_wait_exclusive(&nl_table_wait, &w, TASK_UNINTERRUPTIBLE);
		write_unlock_irq(&nl_table_lock);
		if (atomic_read(&nl_table_users))
			schedule();
		finish_wait(&nl_table_wait, &w);
		write_lock_irq(&nl_table_lock);
	}
}

void netlink_table_ungrab() __no_lock_analysis
{
	write_unlock_irq(&nl_table_lock);
	// Writers wait exclusively, so one wake-up reaches one writer. Waking again here passes the
	// turn to the next one.
	wake_up(&nl_table_wait);
}

// Enters a walk that may sleep. The read lock is held just long enough to raise the count, which
// shuts out a writer that already owns the table; interrupts are off because the writer side takes
// the same lock with them disabled.
void netlink_lock_table()
{
	unsigned long flags = local_irq_save();
	read_lock(&nl_table_lock);
	atomic_inc(&nl_table_users);
	read_unlock(&nl_table_lock);
	local_irq_restore(flags);
}

void netlink_unlock_table()
{
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

// Pushes at the head. pprev points at whatever pointer leads to this node, so removal needs
// neither the head nor a walk.
void hlist_add(hlist_link* n, hlist_link** head)
{
	n->next = *head;
	if (*head)
		(*head)->pprev = &n->next;
	*head = n;
	n->pprev = head;
}

void hlist_del_init(hlist_link* n)
{
	// A null pprev marks a node that is on no list, which makes a second removal harmless.
	if (!n->pprev)
		return;
	*n->pprev = n->next;
	if (n->next)
		n->next->pprev = n->pprev;
	n->next = nullptr;
	n->pprev = nullptr;
}

netlink_sock* node_sock(hlist_link* n) { return nlk_sk(container_of(n, &sock::sk_node)); }

// Returns the socket with a reference taken under the lock, so it cannot vanish after the lock is
// dropped. The caller must sock_put it.
sock* netlink_lookup(int protocol, u32 pid)
{
	read_lock_guard g(&nl_table_lock);
	nl_pid_hash* hash = &nl_table[protocol].hash;
	for (hlist_link* n = *nl_pid_hashfn(hash, pid); n; n = n->next) {
		netlink_sock* nlk = node_sock(n);
		if (nlk->portid == pid) {
			sock_hold(&nlk->sk);
			return &nlk->sk;
		}
	}
	return nullptr;
}

// Atomic allocation, because rehashing runs with the table write lock held and interrupts off.
hlist_link** nl_pid_hash_zalloc(size_t size)
{
	return static_cast<hlist_link**>(kzalloc(size, GFP_ATOMIC));
}

// Rehashes (grow or same size with a new seed); false when no memory.
bool nl_pid_hash_rehash(nl_pid_hash* hash, bool grow)
{
	unsigned omask = hash->mask, mask = omask, shift = hash->shift;
	if (grow) {
		// Only the local copy of the shift has grown here, so refusing at the limit leaves the
		// hash untouched.
		if (++shift > hash->max_shift)
			return false;
		// Doubles the bucket count: a mask of 3 (4 buckets) becomes 7 (8 buckets).
		mask = mask * 2 + 1;
	}
	hlist_link** table = nl_pid_hash_zalloc((mask + 1) * sizeof(*table));
	if (!table)
		return false;
	hlist_link** otable = hash->table;
	hash->table = table;
	hash->mask = mask;
	hash->shift = shift;
	// The new seed must be in place before the nodes are moved, because nl_pid_hashfn reads it
	// along with the new table and mask.
	hash->rnd = prandom32(&random32_state);
	for (unsigned i = 0; i <= omask; i++) {
		hlist_link* n = otable[i];
		while (n) {
			// hlist_add overwrites next, so the rest of the old chain is saved first.
			hlist_link* next = n->next;
			n->pprev = nullptr;
			hlist_add(n, nl_pid_hashfn(hash, node_sock(n)->portid));
			n = next;
		}
	}
	kfree(otable);
	hash->rehash_time = jiffies + 10 * 60 * HZ;
	return true;
}

// Decides whether an insert should reshape the table; true tells the caller to compute its bucket
// again. With 5 entries and shift 1 the average is 2, so the table grows to 4 buckets.
bool nl_pid_hash_dilute(nl_pid_hash* hash, int len)
{
	int avg = hash->entries >> hash->shift;
	if (avg > 1 && nl_pid_hash_rehash(hash, true))
		return true;
	// A chain longer than average suggests a poor seed, so the table is reseeded at the same size,
	// at most once per rehash interval. If that allocation fails, true is still correct: the
	// caller just finds the same bucket again.
	if (len > avg && time_after(jiffies, hash->rehash_time)) {
		nl_pid_hash_rehash(hash, false);
		return true;
	}
	return false;
}

// Binds the socket to a port id. A port held by another socket gives -EADDRINUSE, and a socket
// that already has a nonzero port gives -EBUSY; netlink_autobind relies on telling the two apart.
int netlink_insert(sock* sk, u32 pid)
{
	nl_pid_hash* hash = &nl_table[sk->sk_protocol].hash;
	netlink_table_grab();
	int err = -EADDRINUSE;
	int len = 0;
	hlist_link** head = nl_pid_hashfn(hash, pid);
	for (hlist_link* n = *head; n; n = n->next) {
		if (node_sock(n)->portid == pid)
			goto out;
		len++;
	}
	err = -EBUSY;
	if (nlk_sk(sk)->portid)
		goto out;
	// The head found above belongs to the old table after a rehash, so it has to be looked up
	// again.
	if (len && nl_pid_hash_dilute(hash, len))
		head = nl_pid_hashfn(hash, pid);
	hash->entries++;
	nlk_sk(sk)->portid = pid;
	hlist_add(&sk->sk_node, head);
	err = 0;
out:
	netlink_table_ungrab();
	return err;
}

void netlink_remove(sock* sk)
{
	netlink_table_grab();
	// The socket may never have been bound, and entries must only drop for one that was hashed.
	if (sk->sk_node.pprev) {
		hlist_del_init(&sk->sk_node);
		nl_table[sk->sk_protocol].hash.entries--;
	}
	// Leaves the subscriptions count as it was, since netlink_release still reads it to decide on
	// the notification and the listener update.
	if (nlk_sk(sk)->subscriptions)
		hlist_del_init(&sk->sk_bind_node);
	netlink_table_ungrab();
}

// The union of the group bitmaps of every subscriber (table grabbed).
void netlink_update_listeners(sock* sk)
{
	nl_table_entry* tbl = &nl_table[sk->sk_protocol];
	if (!tbl->listeners)
		return;
	unsigned words = BITS_TO_LONGS(tbl->nr_groups);
	for (unsigned i = 0; i < words; i++) {
		unsigned long mask = 0;
		for (hlist_link* n = tbl->mc_list; n; n = n->next) {
			netlink_sock* nlk = nlk_sk(container_of(n, &sock::sk_bind_node));
			// A subscriber's bitmap can be shorter than the protocol's when groups were added
			// after it was sized, so missing words count as empty.
			if (i < BITS_TO_LONGS(nlk->ngroups))
				mask |= nlk->groups[i];
		}
		tbl->listeners[i] = mask;
	}
}

// Keeps the rule that a socket is on mc_list exactly while its subscription count is nonzero. The
// table must be grabbed.
void netlink_update_subscriptions(sock* sk, unsigned subscriptions)
{
	netlink_sock* nlk = nlk_sk(sk);
	if (nlk->subscriptions && !subscriptions)
		hlist_del_init(&sk->sk_bind_node);
	else if (!nlk->subscriptions && subscriptions)
		hlist_add(&sk->sk_bind_node, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

// Grows the socket's group bitmap to the protocol's current size. It runs under the grab because
// broadcasts read the bitmap and krealloc may move it.
int netlink_realloc_groups(sock* sk)
{
	netlink_sock* nlk = nlk_sk(sk);
	int err = 0;
	netlink_table_grab();
	unsigned groups = nl_table[sk->sk_protocol].nr_groups;
	if (!nl_table[sk->sk_protocol].registered) {
		err = -ENOENT;
	} else if (nlk->ngroups < groups) {
		auto* n = static_cast<unsigned long*>(krealloc(nlk->groups, NLGRPSZ(groups), GFP_ATOMIC));
		if (!n) {
			err = -ENOMEM;
		} else {
			// krealloc leaves the added tail undefined, and stray bits there would act as
			// subscriptions.
			memset(reinterpret_cast<char*>(n) + NLGRPSZ(nlk->ngroups), 0, NLGRPSZ(groups) - NLGRPSZ(nlk->ngroups));
			nlk->groups = n;
			nlk->ngroups = groups;
		}
	}
	netlink_table_ungrab();
	return err;
}

// Passes if the protocol opened this operation to unprivileged users through netlink_set_nonroot,
// or if the caller has CAP_NET_ADMIN.
bool netlink_capable(socket* so, unsigned flag)
{
	return (nl_table[so->sk->sk_protocol].nl_nonroot & flag) || capable(CAP_NET_ADMIN);
}

// Tries the process's thread group id first, then negative ids counting down from -4097, which lie
// apart from ordinary process ids. The check under the read lock is only a hint; netlink_insert
// decides, and a lost race sends the loop round again.
int netlink_autobind(socket* so)
{
	sock* sk = so->sk;
	nl_pid_hash* hash = &nl_table[sk->sk_protocol].hash;
	static s32 rover = -4097;
	s32 pid = current->tgid;
	for (;;) {
		cond_resched();
		bool taken = false;
		{
			read_lock_guard g(&nl_table_lock);
			for (hlist_link* n = *nl_pid_hashfn(hash, pid); n && !taken; n = n->next)
				taken = node_sock(n)->portid == static_cast<u32>(pid);
		}
		if (taken) {
			preempt_guard g;
			pid = rover--;
			if (rover > -4097)
				rover = -4097;
			continue;
		}
		int err = netlink_insert(sk, pid);
		if (err == -EADDRINUSE)
			continue;
		// -EBUSY: a racing thread bound it first.
		return err == -EBUSY ? 0 : err;
	}
}

// Runs when the last reference is gone. A dump the reader never finished is ended here, so its
// done callback still runs and the request buffer it held is released.
void netlink_sock_destruct(sock* sk)
{
	netlink_sock* nlk = nlk_sk(sk);
	if (nlk->dump_cb) {
		if (nlk->dump_cb->done)
			nlk->dump_cb->done(nlk->dump_cb);
		kfree_skb(nlk->dump_cb->skb);
		kfree(nlk->dump_cb);
		nlk->dump_cb = nullptr;
	}
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	// netlink_release frees the bitmap and clears the pointer before dropping its reference.
	WARN_ON(nlk->groups);
	atomic_dec(&netlink_socks);
}

int __netlink_create(net_namespace* net, socket* so, mutex* cb_mutex, int protocol)
{
	so->ops = &netlink_ops;
	sock* sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	sock_init_data(so, sk);
	netlink_sock* nlk = nlk_sk(sk);
	// A protocol can share one mutex across all its dumps; without one, the socket uses its own.
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		nlk->cb_mutex = &nlk->cb_def_mutex;
		mutex_init(nlk->cb_mutex);
	}
	init_waitqueue_head(&nlk->nl_wait);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = protocol;
	atomic_inc(&netlink_socks);
	return 0;
}

int netlink_create(net_namespace* net, socket* so, int protocol)
{
	so->state = SS_UNCONNECTED;
	if (so->type != SOCK_RAW && so->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;
	bool registered;
	{
		read_lock_guard g(&nl_table_lock);
		registered = nl_table[protocol].registered;
	}
	// Loading a module can sleep, so the lock is dropped around it. cb_mutex is read afterwards
	// because the module may have just registered the protocol.
	if (!registered)
		(void)request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
	mutex* cb_mutex;
	{
		read_lock_guard g(&nl_table_lock);
		cb_mutex = nl_table[protocol].cb_mutex;
	}
	int err = __netlink_create(net, so, cb_mutex, protocol);
	if (err < 0)
		return err;
	sock_prot_inuse_add(net, &netlink_proto, 1);
	return 0;
}

int netlink_release(socket* so)
{
	sock* sk = so->sk;
	if (!sk)
		return 0;
	// Unhashing comes first so that new lookups and broadcasts no longer find the socket while it
	// is torn down.
	netlink_remove(sk);
	sock_orphan(sk);
	netlink_sock* nlk = nlk_sk(sk);
	so->sk = nullptr;
	// Senders asleep in netlink_attachskb wake, look the port up again and fail. The socket was
	// orphaned first, so one about to sleep sees SOCK_DEAD and does not.
	wake_up_interruptible_all(&nlk->nl_wait);
	skb_queue_purge(&sk->sk_write_queue);
	// Tells the notifier chain that a bound socket without subscriptions has gone. This is done
	// outside the grab because blocking notifiers may sleep.
	if (nlk->portid && !nlk->subscriptions) {
		netlink_notify n = { sock_net(sk), nlk->portid, sk->sk_protocol };
		blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}
	netlink_table_grab();
	if (nlk->nl_flags & NETLINK_KERNEL_SOCKET) {
		nl_table_entry* tbl = &nl_table[sk->sk_protocol];
		BUG_ON(tbl->registered == 0);
		// Several kernel sockets may be counted on one protocol; the last one to close takes the
		// entry's shared state with it.
		if (--tbl->registered == 0) {
			kfree(tbl->listeners);
			tbl->listeners = nullptr;
			tbl->module = nullptr;
			tbl->cb_mutex = nullptr;
			tbl->nl_nonroot = 0;
		}
	} else if (nlk->subscriptions) {
		// The socket is already off mc_list, so the rebuilt union drops groups that it alone
		// listened to.
		netlink_update_listeners(sk);
	}
	netlink_table_ungrab();
	kfree(nlk->groups);
	nlk->groups = nullptr;
	sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	sock_put(sk);
	return 0;
}

int netlink_bind(socket* so, void* addr, int addr_len)
{
	sock* sk = so->sk;
	netlink_sock* nlk = nlk_sk(sk);
	auto* nladdr = static_cast<sockaddr_nl*>(addr);
	if (addr_len < static_cast<int>(sizeof(sockaddr_nl)) || nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	int err;
	if (nladdr->nl_groups) {
		if (!netlink_capable(so, NL_NONROOT_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}
	// A bound socket keeps its port: binding again is accepted only with the same id, for example
	// to change groups.
	if (nlk->portid) {
		if (nladdr->nl_pid != nlk->portid)
			return -EINVAL;
	} else {
		err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(so);
		if (err)
			return err;
	}
	// With no groups asked for and none set in the first 32, there is nothing to change, and the
	// bitmap may not even exist.
	if (!nladdr->nl_groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
		return 0;
	netlink_table_grab();
	// The mask replaces the first 32 groups, so the count moves by the difference in set bits.
	// With 2 subscriptions from mask 0x3 and a new mask of 0x4, it becomes 2 + 1 - 2 = 1.
	netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(nladdr->nl_groups) -
		hweight32(static_cast<u32>(nlk->groups[0])));
	// Groups above 32 joined through setsockopt are kept.
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
	netlink_update_listeners(sk);
	netlink_table_ungrab();
	return 0;
}

int netlink_connect(socket* so, void* addr, int alen, int)
{
	sock* sk = so->sk;
	netlink_sock* nlk = nlk_sk(sk);
	auto* nladdr = static_cast<sockaddr_nl*>(addr);
	if (alen < static_cast<int>(sizeof(nladdr->nl_family)))
		return -EINVAL;
	// Connecting to AF_UNSPEC dissolves the association, so the socket accepts unicasts from other
	// ports again.
	if (nladdr->nl_family == AF_UNSPEC) {
		sk->sk_state = 0;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (nladdr->nl_family != AF_NETLINK || alen < static_cast<int>(sizeof(sockaddr_nl)))
		return -EINVAL;
	if (nladdr->nl_groups && !netlink_capable(so, NL_NONROOT_SEND))
		return -EPERM;
	int err = 0;
	if (!nlk->portid)
		err = netlink_autobind(so);
	if (err == 0) {
		sk->sk_state = 1;
		nlk->dst_portid = nladdr->nl_pid;
		// Keeps just the lowest group of the mask, as a one-based number: 0x6 gives group 2.
		// netlink_getname turns that back into 0x2.
		nlk->dst_group = nladdr->nl_groups ? __builtin_ffs(nladdr->nl_groups) : 0;
	}
	return err;
}

int netlink_getname(socket* so, void* addr, int* addr_len, int peer)
{
	sock* sk = so->sk;
	netlink_sock* nlk = nlk_sk(sk);
	auto* nladdr = static_cast<sockaddr_nl*>(addr);
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	*addr_len = sizeof(*nladdr);
	if (peer) {
		nladdr->nl_pid = nlk->dst_portid;
		nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
	} else {
		nladdr->nl_pid = nlk->portid;
		nladdr->nl_groups = nlk->groups ? static_cast<u32>(nlk->groups[0]) : 0;
	}
	return 0;
}

// Reports ENOBUFS to the reader once per congested spell. The bit stays set until netlink_recvmsg
// finds the queue empty, and until then further messages are refused.
void netlink_overrun(sock* sk)
{
	if (!test_and_set_bit(NETLINK_CONGESTED, &nlk_sk(sk)->nl_state)) {
		sk->sk_err = ENOBUFS;
		sk->sk_error_report(sk);
	}
}

sock* netlink_getsockbypid(sock* ssk, u32 pid)
{
	sock* sk = netlink_lookup(ssk->sk_protocol, pid);
	if (!sk)
		return ERR_PTR<sock>(-ECONNREFUSED);
	netlink_sock* nlk = nlk_sk(sk);
	// A connected target accepts unicasts only from its chosen peer.
	if (sk->sk_state == 1 && nlk->dst_portid != nlk_sk(ssk)->portid) {
		sock_put(sk);
		return ERR_PTR<sock>(-ECONNREFUSED);
	}
	return sk;
}

// Attaches skb to sk's receive side: 0 when charged, 1 to look the target
// up again, or an error (the buffer and the target reference dropped).
int netlink_attachskb(sock* sk, skbuff* skb, long* timeo, sock* ssk)
{
	netlink_sock* nlk = nlk_sk(sk);
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->nl_state)) {
		// No time left to wait. A kernel sender, or a null ssk, marks the receiver as overrun
		// because the message is lost to it; a user sender simply gets -EAGAIN and can retry.
		if (!*timeo) {
			if (!ssk || (nlk_sk(ssk)->nl_flags & NETLINK_KERNEL_SOCKET))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		wait_queue w;
		init_wait(&w);
		prepare_to_wait(&nlk->nl_wait, &w, TASK_INTERRUPTIBLE);
		// The test is repeated after joining the queue, so space freed in the meantime is not
		// slept through.
		if ((atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->nl_state)) &&
			!sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		finish_wait(&nlk->nl_wait, &w);
		// The socket may have been closed during the sleep, so the reference goes and the caller
		// must look the port up again. An expired wait also returns 1, and the next attempt then
		// ends in -EAGAIN.
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	skb_set_owner_r(skb, sk);
	return 0;
}

int netlink_sendskb(sock* sk, skbuff* skb)
{
	// Read before queueing, because a reader may take and free the buffer at once.
	int len = skb->len;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk, len);
	sock_put(sk);
	return len;
}

// Gives back unused tail room so that a receiver is not charged for it. With a footprint of 4096,
// 3000 spare bytes are trimmed to leave 1096, while 1000 are left alone since 2000 is below 4096.
// Trimming is optional: on allocation failure the buffer is passed on as it is.
skbuff* netlink_trim(skbuff* skb, gfp_t allocation)
{
	skb_orphan(skb);
	int delta = skb->end - skb->tail;
	if (delta * 2 < static_cast<int>(skb->footprint))
		return skb;
	// Other holders still use this header, so the resize is done on a clone.
	if (skb_shared(skb)) {
		skbuff* nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		kfree_skb(skb);
		skb = nskb;
	}
	if (!pskb_expand_head(skb, 0, -delta, allocation))
		skb->footprint -= delta;
	return skb;
}

// Runs the service's input handler directly in the sender's context instead of queueing. Both the
// buffer and the socket reference are consumed, and without a handler the sender gets
// -ECONNREFUSED.
int netlink_unicast_kernel(sock* sk, skbuff* skb)
{
	int ret = -ECONNREFUSED;
	netlink_sock* nlk = nlk_sk(sk);
	if (nlk->netlink_rcv) {
		ret = skb->len;
		skb_set_owner_r(skb, sk);
		nlk->netlink_rcv(skb);
	}
	kfree_skb(skb);
	sock_put(sk);
	return ret;
}

} // namespace

// A buffer a kernel service keeps charged to a user's netlink sock, to
// deliver later (message-queue thread notification).
sock* netlink_sock_from_file(file* f)
{
	int err;
	socket* s = sock_from_file(f, &err);
	if (!s)
		return ERR_PTR<sock>(-ENOTSOCK);
	sock* sk = s->sk;
	if (!sk || sk->sk_family != AF_NETLINK)
		return ERR_PTR<sock>(-EINVAL);
	// This reference is for the caller; netlink_deliver_attached_skb or
	// netlink_release_attached_skb drops it.
	sock_hold(sk);
	return sk;
}

// Passing no sending socket makes a full receiver count as overrun once the timeout is used up.
int netlink_attach_skb_wait(sock* sk, skbuff* skb, long* timeo) { return netlink_attachskb(sk, skb, timeo, nullptr); }

void netlink_deliver_attached_skb(sock* sk, skbuff* skb) { (void)netlink_sendskb(sk, skb); }

void netlink_release_attached_skb(sock* sk, skbuff* skb)
{
	kfree_skb(skb);
	sock_put(sk);
}

// Consumes the buffer on success and on failure alike. Returns the message length or a negative
// error.
int netlink_unicast(sock* ssk, skbuff* skb, u32 pid, int nonblock)
{
	skb = netlink_trim(skb, GFP_KERNEL);
	long timeo = sock_sndtimeo(ssk, nonblock);
	for (;;) {
		sock* sk = netlink_getsockbypid(ssk, pid);
		if (IS_ERR(sk)) {
			kfree_skb(skb);
			return PTR_ERR(sk);
		}
		if (nlk_sk(sk)->nl_flags & NETLINK_KERNEL_SOCKET)
			return netlink_unicast_kernel(sk, skb);
		if (sk_filter(sk, skb)) {
			// A message refused by the receiver's filter is dropped but reported as sent.
			int err = skb->len;
			kfree_skb(skb);
			sock_put(sk);
			return err;
		}
		int err = netlink_attachskb(sk, skb, &timeo, ssk);
		// timeo was reduced by the sleep, so repeated rounds share one overall timeout.
		if (err == 1)
			continue;
		if (err)
			return err;
		return netlink_sendskb(sk, skb);
	}
}

// Lets a service skip building a message nobody would receive. Group 0 wraps to a huge value in
// group - 1 and fails the range check.
int netlink_has_listeners(sock* sk, unsigned group)
{
	BUG_ON(!(nlk_sk(sk)->nl_flags & NETLINK_KERNEL_SOCKET));
	rcu_read_lock();
	unsigned long* listeners = nl_table[sk->sk_protocol].listeners;
	int res = 0;
	if (listeners && group - 1 < nl_table[sk->sk_protocol].nr_groups)
		res = test_bit(group - 1, listeners);
	rcu_read_unlock();
	return res;
}

namespace {

struct netlink_broadcast_data {
	sock* exclude_sk;
	u32 pid;
	u32 group;
	int failure;
	int congested;
	int delivered;
	gfp_t allocation;
	skbuff* skb;
	// The copy ready for the next receiver. It survives a refused delivery so that the next
	// subscriber can use it without another clone.
	skbuff* skb2;
};

// Returns -1 if the receiver is full and the buffer was not taken, 1 if it was queued but pushed
// the receiver over its limit, and 0 otherwise.
int netlink_broadcast_deliver(sock* sk, skbuff* skb)
{
	netlink_sock* nlk = nlk_sk(sk);
	if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_CONGESTED, &nlk->nl_state)) {
		skb_set_owner_r(skb, sk);
		skb_queue_tail(&sk->sk_receive_queue, skb);
		sk->sk_data_ready(sk, skb->len);
		return atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf;
	}
	return -1;
}

void do_one_broadcast(sock* sk, netlink_broadcast_data* p)
{
	netlink_sock* nlk = nlk_sk(sk);
	if (p->exclude_sk == sk)
		return;
	if (nlk->portid == p->pid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	// After a failed clone, each later subscriber of the group is told that it lost a message.
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	sock_hold(sk);
	if (!p->skb2) {
		// As sole holder, the first receiver can share the original through an extra reference.
		// That raises the count to 2, so the next receiver gets a clone.
		if (atomic_read(&p->skb->users) == 1) {
			p->skb2 = skb_get(p->skb);
		} else {
			p->skb2 = skb_clone(p->skb, p->allocation);
			if (p->skb2)
				skb_orphan(p->skb2);
		}
	}
	if (!p->skb2) {
		netlink_overrun(sk);
		p->failure = 1;
	} else if (sk_filter(sk, p->skb2)) {
		// The filter may have shortened this copy, so it is not offered to the next subscriber.
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
	} else {
		int val = netlink_broadcast_deliver(sk, p->skb2);
		if (val < 0) {
			netlink_overrun(sk);
		} else {
			p->congested |= val;
			p->delivered = 1;
			p->skb2 = nullptr;
		}
	}
	sock_put(sk);
}

} // namespace

// Consumes the buffer and skips both the sending socket and port pid. One delivery is enough to
// return 0, even if others overran; otherwise -ENOBUFS reports a failed clone and -ESRCH that
// nobody took the message.
int netlink_broadcast(sock* ssk, skbuff* skb, u32 pid, u32 group, gfp_t allocation)
{
	skb = netlink_trim(skb, allocation);
	netlink_broadcast_data info = { ssk, pid, group, 0, 0, 0, allocation, skb, nullptr };
	// Cloning with a sleeping allocation is allowed during the walk because only the user count is
	// held, not the lock.
	netlink_lock_table();
	for (hlist_link* n = nl_table[ssk->sk_protocol].mc_list; n; n = n->next)
		do_one_broadcast(container_of(n, &sock::sk_bind_node), &info);
	kfree_skb(skb);
	netlink_unlock_table();
	kfree_skb(info.skb2);
	if (info.delivered) {
		// Some receiver is now over its limit, so a sender that may sleep gives it a chance to
		// run.
		if (info.congested && (allocation & GFP_MAY_WAIT))
			yield();
		return 0;
	}
	if (info.failure)
		return -ENOBUFS;
	return -ESRCH;
}

void netlink_set_err(sock* ssk, u32 pid, u32 group, int code)
{
	read_lock_guard g(&nl_table_lock);
	for (hlist_link* n = nl_table[ssk->sk_protocol].mc_list; n; n = n->next) {
		sock* sk = container_of(n, &sock::sk_bind_node);
		netlink_sock* nlk = nlk_sk(sk);
		if (sk == ssk || nlk->portid == pid || group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		sk->sk_err = code;
		sk->sk_error_report(sk);
	}
}

namespace {

void netlink_update_socket_mc(netlink_sock* nlk, unsigned group, int is_new)
{
	int old = test_bit(group - 1, nlk->groups);
	// Joining a group already joined, or leaving one not joined, keeps the count unchanged: 3 - 1
	// + 1 = 3.
	int subscriptions = nlk->subscriptions - old + is_new;
	if (is_new)
		__set_bit(group - 1, nlk->groups);
	else
		__clear_bit(group - 1, nlk->groups);
	// The bits are already updated at this point, since the rebuild of the listener bitmap reads
	// them.
	netlink_update_subscriptions(&nlk->sk, subscriptions);
	netlink_update_listeners(&nlk->sk);
}

int netlink_setsockopt(socket* so, int level, int optname, user_ptr<char> optval, int optlen)
{
	sock* sk = so->sk;
	netlink_sock* nlk = nlk_sk(sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// An option shorter than an int leaves this at zero, which turns packet info off and is
	// rejected as a group number.
	unsigned val = 0;
	if (optlen >= static_cast<int>(sizeof(int)) && get_user(val, optval.cast<unsigned>()))
		return -EFAULT;
	switch (optname) {
	case NETLINK_PKTINFO:
		if (val)
			nlk->nl_flags |= NETLINK_RECV_PKTINFO;
		else
			nlk->nl_flags &= ~NETLINK_RECV_PKTINFO;
		return 0;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_capable(so, NL_NONROOT_RECV))
			return -EPERM;
		// The bitmap must reach the protocol's current size before the range check, or recently
		// added groups would be refused.
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		netlink_table_grab();
		netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
		netlink_table_ungrab();
		return 0;
	}
	}
	return -ENOPROTOOPT;
}

int netlink_getsockopt(socket* so, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	netlink_sock* nlk = nlk_sk(so->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (int err = sockopt_answer_len(optlen, &len))
		return err;
	if (optname != NETLINK_PKTINFO)
		return -ENOPROTOOPT;
	if (len < static_cast<int>(sizeof(int)))
		return -EINVAL;
	len = sizeof(int);
	int val = nlk->nl_flags & NETLINK_RECV_PKTINFO ? 1 : 0;
	if (put_user(len, optlen) || put_user(val, optval.cast<int>()))
		return -EFAULT;
	return 0;
}

int netlink_sendmsg(kiocb*, socket* so, msghdr* msg, size_t len)
{
	sock* sk = so->sk;
	netlink_sock* nlk = nlk_sk(sk);
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	scm_cookie scm;
	int err = scm_send(so, msg, &scm);
	if (err < 0)
		return err;
	u32 dst_pid, dst_group;
	auto* addr = static_cast<sockaddr_nl*>(msg->msg_name);
	if (msg->msg_namelen) {
		err = -EINVAL;
		if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_nl)) || addr->nl_family != AF_NETLINK)
			goto out;
		dst_pid = addr->nl_pid;
		dst_group = addr->nl_groups ? __builtin_ffs(addr->nl_groups) : 0;
		err = -EPERM;
		if (dst_group && !netlink_capable(so, NL_NONROOT_SEND))
			goto out;
	} else {
		dst_pid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}
	// The sender needs a port id of its own so that replies can find it.
	if (!nlk->portid) {
		err = netlink_autobind(so);
		if (err)
			goto out;
	}
	{
		err = -EMSGSIZE;
		if (len > static_cast<size_t>(sk->sk_sndbuf - 32))
			goto out;
		err = -ENOBUFS;
		skbuff* skb = alloc_skb(len, GFP_KERNEL);
		if (!skb)
			goto out;
		// Owns the buffer, so the error exits below need no explicit free.
		skb_ref held = skb_ref::adopt(skb);
		netlink_skb_parms* cb = NETLINK_CB(skb);
		cb->pid = nlk->portid;
		cb->dst_group = dst_group;
		cb->loginuid = static_cast<u32>(-1);
		cb->sessionid = static_cast<u32>(-1);
		cb->sid = 0;
		cb->creds_pid = scm.creds.pid;
		cb->creds_uid = scm.creds.uid;
		cb->creds_gid = scm.creds.gid;
		// The sender's effective capabilities are recorded by the hook below.
		cb->eff_cap = 0;
		err = -EFAULT;
		if (memcpy_fromiovec(skb_put(skb, len), msg->msg_iov, len))
			goto out;
		err = security_netlink_may_send(sk, skb);
		if (err)
			goto out;
		if (dst_group) {
			// netlink_broadcast consumes one reference and the unicast after it needs another.
			// dst_pid is excluded from the broadcast so that it does not get the message twice.
			skb_get(skb);
			(void)netlink_broadcast(sk, skb, dst_pid, dst_group, GFP_KERNEL);
		}
		// Unicast happens even after a broadcast, and its result is the one returned.
		err = netlink_unicast(sk, held.release(), dst_pid, msg->msg_flags & MSG_DONTWAIT);
	}
out:
	scm_destroy(&scm);
	return err;
}

int netlink_dump(sock* sk);

int netlink_recvmsg(kiocb*, socket* so, msghdr* msg, size_t len, int flags)
{
	sock* sk = so->sk;
	netlink_sock* nlk = nlk_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int noblock = flags & MSG_DONTWAIT;
	int err;
	skbuff* skb = skb_recv_datagram(sk, flags, noblock, &err);
	if (!skb)
		return err;
	msg->msg_namelen = 0;
	size_t copied = skb->len;
	// A 300-byte message read into 100 bytes is cut and flagged MSG_TRUNC. The call returns 100,
	// or 300 if the caller passed MSG_TRUNC.
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (msg->msg_name) {
		auto* addr = static_cast<sockaddr_nl*>(msg->msg_name);
		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NETLINK_CB(skb)->pid;
		addr->nl_groups = NETLINK_CB(skb)->dst_group ? 1u << (NETLINK_CB(skb)->dst_group - 1) : 0;
		msg->msg_namelen = sizeof(*addr);
	}
	if (nlk->nl_flags & NETLINK_RECV_PKTINFO) {
		nl_pktinfo info = { NETLINK_CB(skb)->dst_group };
		(void)put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
	}
	scm_cookie scm = {};
	scm.creds.pid = NETLINK_CB(skb)->creds_pid;
	scm.creds.uid = NETLINK_CB(skb)->creds_uid;
	scm.creds.gid = NETLINK_CB(skb)->creds_gid;
	if (flags & MSG_TRUNC)
		copied = skb->len;
	skb_free_datagram(sk, skb);
	// Continues a dump once the queue has fallen to half the receive limit, so the reader's pace
	// drives it. The buffer was freed just above, so its charge is already gone.
	if (nlk->dump_cb && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2)
		(void)netlink_dump(sk);
	scm_recv(so, msg, &scm, flags);
	// Congestion ends only when the queue is fully drained, not as soon as there is some room;
	// blocked senders are woken after that.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NETLINK_CONGESTED, &nlk->nl_state);
	if (!test_bit(NETLINK_CONGESTED, &nlk->nl_state))
		wake_up_interruptible(&nlk->nl_wait);
	return err ? err : static_cast<int>(copied);
}

// Kernel sockets get their messages through netlink_rcv, so nothing may ever be queued on one.
void netlink_data_ready(sock*, int) { BUG(); }

// Queues one part of a dump for its reader, unless the socket's filter
// refuses it.
void netlink_dump_deliver(sock* sk, skbuff* skb)
{
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
		return;
	}
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk, skb->len);
}

// Produces one part of the running dump. A positive result from the callback means there may be
// more; zero or a negative value ends the dump and travels to the reader in the NLMSG_DONE
// message.
int netlink_dump(sock* sk)
{
	netlink_sock* nlk = nlk_sk(sk);
	skbuff* skb = sock_rmalloc(sk, NLMSG_GOODSIZE, 0, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	skb_ref held = skb_ref::adopt(skb);
	mutex_guard g(nlk->cb_mutex);
	netlink_callback* cb = nlk->dump_cb;
	// netlink_recvmsg tests dump_cb without the mutex, so another reader may have finished the
	// dump by now.
	if (!cb) {
		g.unlock();
		return -EINVAL;
	}
	int len = cb->dump(skb, cb);
	if (len > 0) {
		g.unlock();
		netlink_dump_deliver(sk, held.release());
		return 0;
	}
	nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
	// dump_cb stays set, so a later read tries again to finish the dump.
	if (!nlh) {
		g.unlock();
		return -ENOBUFS;
	}
	memcpy(nlmsg_data(nlh), &len, sizeof(len));
	netlink_dump_deliver(sk, held.release());
	if (cb->done)
		cb->done(cb);
	// Cleared under the mutex so that a new dump can start; the old callback is then private to
	// this call and can be freed after unlocking.
	nlk->dump_cb = nullptr;
	g.unlock();
	kfree_skb(cb->skb);
	kfree(cb);
	return 0;
}

unsigned netlink_poll(file* f, socket* so, poll_hook* wait) { return datagram_poll(f, so, wait); }

const socket_ops netlink_ops = {
	.family = AF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

const sock_family netlink_family_ops = {
	.family = AF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

} // namespace

// Creates the kernel's end of a protocol at port 0, the address that unicasts to the kernel use.
// The first socket sets up the table entry; a later one only raises the registration count and its
// listener bitmap is discarded. Returns null on failure.
sock* netlink_kernel_create(net_namespace* net, int unit, unsigned groups, void (*input)(skbuff* skb),
	mutex* cb_mutex, module* module)
{
	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	socket* so;
	if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &so))
		return nullptr;
	if (__netlink_create(net, so, cb_mutex, unit) < 0) {
		sock_release(so);
		return nullptr;
	}
	sock* sk = so->sk;
	if (groups < 32)
		groups = 32;
	auto* listeners = static_cast<unsigned long*>(kzalloc(NLGRPSZ(groups), GFP_KERNEL));
	if (!listeners)
		goto out_release;
	sk->sk_data_ready = netlink_data_ready;
	if (input)
		nlk_sk(sk)->netlink_rcv = input;
	if (netlink_insert(sk, 0)) {
		kfree(listeners);
		goto out_release;
	}
	// Set only after the insert succeeded: with this flag, netlink_release lowers the registration
	// count, which has not been raised on the failure paths above.
	nlk_sk(sk)->nl_flags |= NETLINK_KERNEL_SOCKET;
	netlink_table_grab();
	if (!nl_table[unit].registered) {
		nl_table[unit].nr_groups = groups;
		nl_table[unit].listeners = listeners;
		nl_table[unit].cb_mutex = cb_mutex;
		nl_table[unit].module = module;
		nl_table[unit].registered = 1;
	} else {
		kfree(listeners);
		nl_table[unit].registered++;
	}
	netlink_table_ungrab();
	return sk;
out_release:
	sock_release(so);
	return nullptr;
}

void netlink_kernel_release(sock* sk)
{
	if (!sk || !sk->sk_socket)
		return;
	sock_release(sk->sk_socket);
}

// Resizes the protocol's group range, with a minimum of 32. Subscribers' own bitmaps are not
// touched; they grow at their next bind or membership change.
int netlink_change_ngroups(sock* sk, unsigned groups)
{
	int err = 0;
	if (groups < 32)
		groups = 32;
	unsigned long* old = nullptr;
	netlink_table_grab();
	nl_table_entry* tbl = &nl_table[sk->sk_protocol];
	if (NLGRPSZ(tbl->nr_groups) < NLGRPSZ(groups)) {
		auto* listeners = static_cast<unsigned long*>(kzalloc(NLGRPSZ(groups), GFP_ATOMIC));
		if (!listeners) {
			err = -ENOMEM;
		} else {
			old = tbl->listeners;
			memcpy(listeners, old, NLGRPSZ(tbl->nr_groups));
			tbl->listeners = listeners;
		}
	}
	if (!err)
		tbl->nr_groups = groups;
	netlink_table_ungrab();
	if (old) {
		// netlink_has_listeners may still be reading the old bitmap under RCU. Waiting can sleep,
		// so it comes after the ungrab.
		synchronize_rcu();
		kfree(old);
	}
	return err;
}

void netlink_clear_multicast_users(sock* ksk, unsigned group)
{
	netlink_table_grab();
	for (hlist_link* n = nl_table[ksk->sk_protocol].mc_list; n;) {
		// Dropping a socket's last group unlinks it from this list, so the successor is fetched
		// beforehand.
		hlist_link* next = n->next;
		netlink_sock* nlk = nlk_sk(container_of(n, &sock::sk_bind_node));
		if (group - 1 < nlk->ngroups)
			netlink_update_socket_mc(nlk, group, 0);
		n = next;
	}
	netlink_table_ungrab();
}

void netlink_set_nonroot(int protocol, unsigned flags)
{
	if (protocol >= 0 && protocol < MAX_LINKS)
		nl_table[protocol].nl_nonroot = flags;
}

// Attaches a dump to the requesting socket and sends its first part; netlink_recvmsg drives the
// rest. A socket can run one dump at a time, and a second gets -EBUSY.
int netlink_dump_start(sock* ssk, skbuff* skb, const nlmsghdr* nlh, int (*dump)(skbuff*, netlink_callback*),
	int (*done)(netlink_callback*))
{
	auto* cb = kzalloc_obj<netlink_callback>(GFP_KERNEL);
	if (!cb)
		return -ENOBUFS;
	cb->dump = dump;
	cb->done = done;
	cb->nlh = nlh;
	// cb->nlh points into this buffer, so the request must live as long as the dump.
	cb->skb = skb_get(skb);
	sock* sk = netlink_lookup(ssk->sk_protocol, NETLINK_CB(skb)->pid);
	if (!sk) {
		kfree_skb(cb->skb);
		kfree(cb);
		return -ECONNREFUSED;
	}
	netlink_sock* nlk = nlk_sk(sk);
	{
		mutex_guard g(nlk->cb_mutex);
		if (nlk->dump_cb) {
			g.unlock();
			kfree_skb(cb->skb);
			kfree(cb);
			sock_put(sk);
			return -EBUSY;
		}
		nlk->dump_cb = cb;
	}
	(void)netlink_dump(sk);
	sock_put(sk);
	// No acknowledgement: the dump ends with its done message.
	return -EINTR;
}

// Answers a request with NLMSG_ERROR, where zero means success. An error echoes the whole request:
// for a 36-byte message the payload is 20 + 20 = 40, the 4-byte code plus 36. Success echoes only
// the header.
void netlink_ack(skbuff* in_skb, nlmsghdr* nlh, int err)
{
	size_t payload = sizeof(nlmsgerr);
	if (err)
		payload += nlmsg_len(nlh);
	skbuff* skb = nlmsg_new(payload, GFP_KERNEL);
	if (!skb) {
		// With no memory for the reply, the requester at least sees ENOBUFS on its socket.
		sock* sk = netlink_lookup(in_skb->sk->sk_protocol, NETLINK_CB(in_skb)->pid);
		if (sk) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
			sock_put(sk);
		}
		return;
	}
	nlmsghdr* rep = nlmsg_put(skb, NETLINK_CB(in_skb)->pid, nlh->nlmsg_seq, NLMSG_ERROR, payload, 0);
	auto* errmsg = static_cast<nlmsgerr*>(nlmsg_data(rep));
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
	(void)netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb)->pid, MSG_DONTWAIT);
}

// Walks the messages packed in one buffer and passes requests to cb. Messages without
// NLM_F_REQUEST, and control types below NLMSG_MIN_TYPE, skip the handler but are still
// acknowledged if they ask for it. A bad length ends the walk quietly.
int netlink_rcv_skb(skbuff* skb, int (*cb)(skbuff*, nlmsghdr*))
{
	while (skb->len >= static_cast<unsigned>(NLMSG_HDRLEN)) {
		auto* nlh = reinterpret_cast<nlmsghdr*>(skb->data);
		if (nlh->nlmsg_len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
			return 0;
		int err = 0;
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh);
			// The handler started a dump, which answers for itself.
			if (err == -EINTR)
				goto skip;
		}
		if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
			netlink_ack(skb, nlh, err);
	skip:
		unsigned msglen = nlmsg_align(nlh->nlmsg_len);
		// The last message may lack its padding: a length of 21 aligns to 24, but only 21 bytes
		// remain to be pulled.
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

// Sends a change to a group and, if report is set, also to the requester at pid, who is left out
// of the broadcast to avoid a duplicate.
int nlmsg_notify(sock* sk, skbuff* skb, u32 pid, unsigned group, int report, gfp_t flags)
{
	int err = 0;
	if (group) {
		int exclude_pid = 0;
		if (report) {
			skb_get(skb);
			exclude_pid = pid;
		}
		err = netlink_broadcast(sk, skb, exclude_pid, group, flags);
	}
	if (report) {
		int err2 = netlink_unicast(sk, skb, pid, MSG_DONTWAIT);
		// Having no listeners is not a failure when the requester is also told, so the unicast
		// result replaces -ESRCH; other broadcast errors are kept.
		if (!err || err == -ESRCH)
			err = err2;
	}
	return err;
}

int netlink_register_notifier(notifier* nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier* nb) { return blocking_notifier_chain_unregister(&netlink_chain, nb); }
int netlink_socks_alive() { return atomic_read(&netlink_socks); }

namespace {

int __init netlink_proto_init()
{
	init_waitqueue_head(&nl_table_wait);
	init_rwsem(&netlink_chain.rwsem);
	if (proto_register(&netlink_proto, 0))
		panic("netlink_init: Cannot allocate nl_table\n");
	// Must exist before the family is registered, since creating a socket indexes it straight
	// away.
	nl_table = static_cast<nl_table_entry*>(kzalloc(sizeof(*nl_table) * MAX_LINKS, GFP_KERNEL));
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");
	// Scales the hash limit with memory. With 4 KiB pages and 131072 of them, limit is 131072 >> 9
	// = 256, order is 8 and max_shift is 8 + 12 - 2 = 18.
	unsigned long limit = num_physpages >= 131072 ? num_physpages >> (21 - PAGE_SHIFT)
						      : num_physpages >> (23 - PAGE_SHIFT);
	unsigned order = limit ? 31 - __builtin_clz(limit) : 0;
	unsigned max_shift = order + PAGE_SHIFT - 2;
	for (int i = 0; i < MAX_LINKS; i++) {
		nl_pid_hash* hash = &nl_table[i].hash;
		// Each hash starts with one bucket, which a mask of 0 selects for every port, and grows as
		// sockets are inserted.
		hash->table = nl_pid_hash_zalloc(sizeof(*hash->table));
		if (!hash->table)
			panic("netlink_init: Cannot allocate nl_table\n");
		hash->max_shift = max_shift;
		hash->shift = 0;
		hash->mask = 0;
		hash->rehash_time = jiffies;
	}
	(void)sock_register(&netlink_family_ops);
	// The sockets work without their listing.
	if (netlink_proc_register())
		printk(KERN_ERR "NET: cannot create /proc/net/netlink\n");
	return 0;
}

} // namespace

core_initcall(netlink_proto_init);

// The PF_INET family: socket creation through the protocol-switch rows,
// the socket operations shared by every IPv4 transport, re-routing of a
// connected sock, the statistics blocks and the IPv4 start-up in its fixed
// order.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/igmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/protocol.h>
#include <zuvex/net/raw.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/if.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/kmod.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/uaccess.h>

// Connects the socket layer to the IPv4 transports. inet_socket_create picks an inet_protosw row
// by type and protocol; the row supplies the operations table and the proto whose callbacks the
// shared operations then call. Packets enter through ipv4_packet_type and the protocol handlers,
// which inet_init registers along with the rows. A sock holds a reference to its route in
// sk_dst_cache, replaced through sk_dst_set and looked up again once stale. The order in inet_init
// matters: protos, family and rows come before the control socket that needs them, and the packet
// type comes last.
ipv4_mibs ipv4_mib;

// Allocates zeroed counters for both copies. If one allocation fails, snmp_mib_free runs over the
// whole block, so the pointers must be null on entry; ipv4_mib meets this through its static
// storage. count is set last and stays 0 after a failure.
int snmp_mib_init(snmp_block* b, unsigned count)
{
	for (auto*& c : b->copy) {
		c = static_cast<unsigned long*>(kzalloc(count * sizeof(unsigned long), GFP_KERNEL));
		if (!c) {
			snmp_mib_free(b);
			return -ENOMEM;
		}
	}
	b->count = count;
	return 0;
}

void snmp_mib_free(snmp_block* b)
{
	for (auto*& c : b->copy) {
		kfree(c);
		c = nullptr;
	}
	b->count = 0;
}

// A counter's value is the sum of its two copies, so an update may go to either one. A block
// without memory or an index past the end reads as 0.
unsigned long snmp_fold_field(const snmp_block* b, unsigned idx)
{
	if (!b->copy[0] || idx >= b->count)
		return 0;
	return b->copy[0][idx] + b->copy[1][idx];
}

// Zero means not chosen yet. inet_socket_create has it filled in before the first socket that is
// neither datagram nor raw.
u32 inet_ehash_secret;
int sysctl_ip_nonlocal_bind;
// 0 turns re-addressing off, 1 lets a connect in progress move to a new source address, and larger
// values also log the move.
int sysctl_ip_dynaddr;

namespace {

// One list of rows per socket type.
list_head inetsw[SOCK_MAX];
spinlock_t inetsw_lock;

} // namespace

void build_ehash_secret()
{
	u32 rnd;
	// Zero is drawn again because it marks the secret as unset.
	do {
		get_random_bytes(&rnd, sizeof(rnd));
	} while (rnd == 0);
	bh_guard bh;
	if (!inet_ehash_secret)
		inet_ehash_secret = rnd;
}

void inet_register_protosw(inet_protosw* p)
{
	spin_guard g(&inetsw_lock);
	bh_guard bh;
	if (p->type >= SOCK_MAX) {
		printk(KERN_ERR "Ignoring attempt to register invalid socket type %d.\n", p->type);
		return;
	}
	// Permanent rows always form the front of a list, because every row is inserted right after
	// the last permanent one. The scan can therefore stop at the first other row. A new row comes
	// before older non-permanent ones and so wins over them in a lookup, but it cannot displace a
	// permanent row.
	list_head* last_perm = &inetsw[p->type];
	for (list_head* lh = inetsw[p->type].next; lh != &inetsw[p->type]; lh = lh->next) {
		auto* answer = list_entry(lh, &inet_protosw::list);
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (p->protocol == answer->protocol) {
			printk(KERN_ERR "Attempt to override permanent protocol %d.\n", p->protocol);
			return;
		}
		last_perm = lh;
	}
	list_add(&p->list, last_perm);
}

void inet_unregister_protosw(inet_protosw* p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		printk(KERN_ERR "Attempt to unregister permanent protocol %d.\n", p->protocol);
		return;
	}
	{
		spin_guard g(&inetsw_lock);
		list_del(&p->list);
	}
	// Waits for readers that may still hold the row, after the lock is dropped because the wait
	// can sleep. Once this returns, the caller may reuse or free the row.
	synchronize_net();
}

// Last step of a sock's life: drops queued buffers, returns reserved memory, then frees the
// options and the cached route. A stream sock not in TCP_CLOSE, or a sock not marked SOCK_DEAD, is
// reported and keeps its options and route, since something may still be using them. The queues
// are emptied first because their buffers are charged to the counters checked below.
void inet_sock_destruct(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		printk("Attempt to release TCP socket in state %d %p\n", sk->sk_state, static_cast<void*>(nullptr));
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk("Attempt to release alive inet socket %p\n", static_cast<void*>(nullptr));
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
	kfree(inet->opt);
	inet->opt = nullptr;
	dst* d = sk->sk_dst_cache;
	sk->sk_dst_cache = nullptr;
	if (d)
		dst_release(d);
}

// The sock's cached route ---------------------------------------------------------

dst* __sk_dst_check_stale(sock* sk, u32 cookie)
{
	dst* d = sk->sk_dst_cache;
	// An obsolete route survives only if its check callback confirms it; with no callback it
	// counts as stale. The sock's reference is dropped along with the pointer.
	if (d && d->obsolete && (!d->ops->check || !d->ops->check(d, cookie))) {
		sk->sk_dst_cache = nullptr;
		dst_release(d);
		return nullptr;
	}
	return d;
}

// The caller gets a reference of its own, apart from the one the sock's cache holds.
dst* sk_dst_check(sock* sk, u32 cookie)
{
	dst* d = __sk_dst_check(sk, cookie);
	return dst_clone(d);
}

// Takes over the caller's reference to d without adding one. The old route is released only after
// the pointer has been replaced, so the cache does not point at a released entry.
void sk_dst_set(sock* sk, dst* d)
{
	dst* old = sk->sk_dst_cache;
	sk->sk_dst_cache = d;
	if (old)
		dst_release(old);
}

void sk_dst_reset(sock* sk) { sk_dst_set(sk, nullptr); }

namespace {

// The route key of a connected sock without its source and ports: the
// first hop of a source route, the bound device, mark, type of service,
// protocol and the transparent flag.
flowi inet_sk_route_key(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	flowi fl = {};
	fl.out_ifindex = sk->sk_bound_dev_if;
	fl.mark = sk->sk_mark;
	// With a source route the packet first travels to the first hop, so that address decides the
	// route, not the final destination.
	fl.daddr = inet->opt && inet->opt->srr_at ? inet->opt->first_hop : inet->daddr;
	fl.key_tos = static_cast<u8>((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	fl.key_proto = sk->sk_protocol;
	fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	return fl;
}

} // namespace

// Routes a connected sock again when its cached route went stale.
int inet_sk_rebuild_header(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	if (__sk_dst_check(sk, 0))
		return 0;
	flowi fl = inet_sk_route_key(sk);
	fl.saddr = inet->saddr;
	fl.uli.ports.sport = inet->sport;
	fl.uli.ports.dport = inet->dport;
	rtable* rt;
	int err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
	if (err) {
		// With no route there is no device whose features could be relied on.
		sk->sk_route_caps = 0;
		// A connect still in progress may move to the interface's new
		// address (dial-up links whose address changes on redial).
		if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT || (sk->sk_userlocks & SOCK_BINDADDR_LOCK) ||
		    (err = inet_sk_reselect_saddr(sk)))
			sk->sk_err_soft = -err;
		// err is 0 here if inet_sk_reselect_saddr found a usable source. Otherwise it is the
		// failure that sk_err_soft also records, with its sign flipped.
		return err;
	}
	sk_setup_caps(sk, &rt->u_dst);
	return 0;
}

// Moves a sock to the source address that routing picks now. The first lookup leaves the source
// open and serves just to learn it; its route is released at once. The second uses that source and
// the ports, and its route goes to the sock. If the address turns out unchanged, the new route is
// kept and the hash is left alone.
int inet_sk_reselect_saddr(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	u32 old_saddr = inet->saddr;
	flowi fl = inet_sk_route_key(sk);
	// First the source the route picks, then the route with the ports.
	rtable* rt;
	int err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
	if (err)
		return err;
	fl.saddr = rt->path_src;
	ip_rt_put(rt);
	fl.uli.ports.sport = inet->sport;
	fl.uli.ports.dport = inet->dport;
	err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
	if (err)
		return err;
	sk_setup_caps(sk, &rt->u_dst);
	u32 new_saddr = rt->path_src;
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1)
		printk(KERN_INFO "%s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
			&new_saddr);
	inet->saddr = inet->rcv_saddr = new_saddr;
	// The connection's hash covers its addresses.
	sk->sk_prot->unhash(sk);
	sk->sk_prot->hash(sk);
	return 0;
}

// Hands the caller's reference to d over to the sock, then takes the feature flags from the
// route's device, or none if the route has no device.
void sk_setup_caps(sock* sk, dst* d)
{
	sk_dst_set(sk, d);
	sk->sk_route_caps = d->device ? d->device->features : 0;
	// A transform on the route wraps each packet: the device neither
	// segments nor gathers the sock's own buffers then.
	if (d->extra_header_len)
		sk->sk_route_caps &= ~NETIF_F_ONE_FOR_ALL;
	sk->sk_gso_max_size = GSO_MAX_SIZE;
}

// Socket creation -------------------------------------------------------------------

namespace {

int inet_socket_create(net_namespace* net, socket* so, int protocol)
{
	if (!inet_ehash_secret && so->type != SOCK_DGRAM && so->type != SOCK_RAW)
		build_ehash_secret();
	so->state = SS_UNCONNECTED;
	if (so->type < 0 || so->type >= SOCK_MAX)
		return -ESOCKTNOSUPPORT;

	// Finds the row for a type and protocol, where IPPROTO_IP is a wildcard on either side.
	// SOCK_STREAM with protocol 0 takes the first row and becomes IPPROTO_TCP; SOCK_RAW with
	// IPPROTO_ICMP matches the raw wildcard row and keeps its protocol. A wildcard on both sides
	// is no match, so SOCK_RAW with 0 ends in EPROTONOSUPPORT. An empty list gives
	// ESOCKTNOSUPPORT.
	inet_protosw* answer = nullptr;
	int err = -ESOCKTNOSUPPORT;
	for (int try_loading = 0;; try_loading++) {
		{
			spin_guard g(&inetsw_lock);
			for (list_head* lh = inetsw[so->type].next; lh != &inetsw[so->type]; lh = lh->next) {
				auto* row = list_entry(lh, &inet_protosw::list);
				err = 0;
				if (protocol == row->protocol) {
					if (protocol != IPPROTO_IP) {
						answer = row;
						break;
					}
				} else {
					if (protocol == IPPROTO_IP) {
						protocol = row->protocol;
						answer = row;
						break;
					}
					if (row->protocol == IPPROTO_IP) {
						answer = row;
						break;
					}
				}
				err = -EPROTONOSUPPORT;
			}
		}
		if (answer)
			break;
		// Up to three passes: the first miss requests a module for the exact protocol and type,
		// the second one for the protocol alone, and the third returns the error. The list is
		// searched again after each request, since a loaded module may have added a row.
		if (try_loading == 0)
			(void)request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, so->type);
		else if (try_loading == 1)
			(void)request_module("net-pf-%d-proto-%d", AF_INET, protocol);
		else
			return err;
	}
	// A capability of -1, as in the TCP and UDP rows, means that no privilege is needed; the raw
	// row demands CAP_NET_RAW.
	if (answer->capability > 0 && !capable(answer->capability))
		return -EPERM;
	so->ops = answer->ops;
	proto* answer_prot = answer->prot;
	WARN_ON(!answer_prot->slab);
	sock* sk = sk_alloc(net, AF_INET, GFP_KERNEL, answer_prot);
	if (!sk)
		return -ENOBUFS;
	sk->sk_no_check = answer->no_check & 3;
	if (answer->flags & INET_PROTOSW_REUSE)
		sk->sk_reuse = 1;
	inet_sock* inet = inet_sk(sk);
	inet->is_icsk = (answer->flags & INET_PROTOSW_ICSK) != 0;
	if (so->type == SOCK_RAW) {
		// A raw sock uses its protocol number as its port, which is why it gets hashed below
		// without a bind. With IPPROTO_RAW the sender supplies the IP header itself.
		inet->num = static_cast<u16>(protocol);
		if (protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}
	inet->pmtudisc = sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->id = 0;
	sock_init_data(so, sk);
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_family = AF_INET;
	sk->sk_protocol = static_cast<u8>(protocol);
	sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	if (inet->num) {
		inet->sport = htons(inet->num);
		sk->sk_prot->hash(sk);
	}
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		if (err) {
			sk_common_release(sk);
			return err;
		}
	}
	return 0;
}

const sock_family inet_family = {
	.family = AF_INET,
	.create = inet_socket_create,
	.owner = nullptr,
};

} // namespace

// Opens a kernel-internal socket for protocol code. Its allocations are atomic so that it can be
// used where sleeping is not allowed. On failure skp is left untouched.
int inet_ctl_sock_create(sock** skp, int family, int type, unsigned char protocol, net_namespace*)
{
	socket* so;
	int rc = sock_create_kern(family, type, protocol, &so);
	if (rc == 0) {
		*skp = so->sk;
		(*skp)->sk_allocation = GFP_ATOMIC;
		// Never found by received packets.
		(*skp)->sk_prot->unhash(*skp);
	}
	return rc;
}

// Socket operations ----------------------------------------------------------------

int inet_release(socket* so)
{
	sock* sk = so->sk;
	if (sk) {
		ip_mc_leave_all(sk);
		long timeout = 0;
		// Lingers only if the option is set and the task is not exiting; otherwise the close gets
		// a timeout of 0.
		if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
			timeout = sk->sk_lingertime;
		// Detached before the close, because the protocol may free the sock there and the socket
		// must not point to it afterwards.
		so->sk = nullptr;
		sk->sk_prot->close(sk, timeout);
	}
	return 0;
}

int inet_bind(socket* so, void* uaddr, int addr_len)
{
	sock* sk = so->sk;
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
		return -EINVAL;
	auto* addr = static_cast<sockaddr_in*>(uaddr);
	inet_sock* inet = inet_sk(sk);
	unsigned chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
	// An address that is not local, multicast or broadcast is refused unless the sysctl, freebind
	// or transparent allows it. INADDR_ANY passes in any case.
	if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && addr->sin_addr.s_addr != INADDR_ANY &&
		chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	unsigned short snum = ntohs(addr->sin_port);
	if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE))
		return -EACCES;
	sock_guard guard(sk);
	int err = -EINVAL;
	// A socket can be bound once: a sock that is no longer closed or already has a port is
	// refused. This is tested under the sock's lock, so two binds cannot both pass.
	if (sk->sk_state != TCP_CLOSE || inet->num)
		goto out;
	inet->rcv_saddr = inet->saddr = addr->sin_addr.s_addr;
	// Multicast and broadcast addresses can receive but cannot be a source, so saddr stays 0 and
	// routing chooses one when sending.
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->saddr = 0;
	if (sk->sk_prot->get_port(sk, snum)) {
		inet->saddr = inet->rcv_saddr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	// These locks record what the user chose explicitly. inet_sk_rebuild_header does not move a
	// sock whose address is locked.
	if (inet->rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->sport = htons(inet->num);
	inet->daddr = 0;
	inet->dport = 0;
	// A route cached earlier may have been chosen for a different source address.
	sk_dst_reset(sk);
	err = 0;
out:
	return err;
}

namespace {

// Gives an unbound sock a free port. Callers test num without the lock, so it is tested again
// here, where another thread may have bound the sock meanwhile.
int inet_bind_any_port(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	sock_guard guard(sk);
	if (!inet->num) {
		if (sk->sk_prot->get_port(sk, 0))
			return -EAGAIN;
		inet->sport = htons(inet->num);
	}
	return 0;
}

} // namespace

int inet_dgram_connect(socket* so, void* uaddr, int addr_len, int)
{
	sock* sk = so->sk;
	// Connecting to AF_UNSPEC dissolves the association. The length is checked first, so that the
	// family field is known to be there.
	if (addr_len >= static_cast<int>(sizeof(u16)) && static_cast<sockaddr*>(uaddr)->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, 0);
	if (!inet_sk(sk)->num && inet_bind_any_port(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}

// Starts a connection and waits for the handshake, with the sock locked except while sleeping. A
// nonblocking call returns EINPROGRESS the first time and EALREADY while the handshake goes on; a
// later call after its completion returns 0 and moves the socket to SS_CONNECTED. Further calls
// then give EISCONN.
int inet_stream_connect(socket* so, void* uaddr, int addr_len, int flags)
{
	sock* sk = so->sk;
	int err;
	sock_guard guard(sk);
	if (addr_len >= static_cast<int>(sizeof(u16)) && static_cast<sockaddr*>(uaddr)->sa_family == AF_UNSPEC) {
		err = sk->sk_prot->disconnect(sk, flags);
		so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		goto out;
	}
	switch (so->state) {
	default:
		err = -EINVAL;
		goto out;
	case SS_CONNECTED:
		err = -EISCONN;
		goto out;
	// Not an immediate failure: the code below waits for the handshake already running, and
	// EALREADY is returned only if it is still unfinished when the wait ends.
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		err = -EISCONN;
		if (sk->sk_state != TCP_CLOSE)
			goto out;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			goto out;
		so->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	}
	{
		long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
		if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
			if (!timeo)
				goto out;
			while ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
				// The socket stays in SS_CONNECTING after a signal or a timeout, so another
				// connect can resume the wait.
				if (signal_pending(current)) {
					err = sock_intr_errno(timeo);
					goto out;
				}
				if (!timeo)
					goto out;
				// The state change of the handshake wakes the sock's queue.
				wait_queue w;
				init_wait(&w);
				// The task joins the queue before the lock is dropped, and the state is read again
				// before sleeping. A handshake that completes in between is therefore noticed and
				// its wakeup is not lost.
				prepare_to_wait(sk->sk_sleep, &w, TASK_INTERRUPTIBLE);
				guard.unlock();
				if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
					timeo = schedule_timeout(timeo);
				guard.lock();
				finish_wait(sk->sk_sleep, &w);
			}
		}
		// The attempt was refused, timed out or was undone by another thread. The pending error is
		// reported, or ECONNABORTED if there is none, and the sock is reset so that connect can be
		// tried again.
		if (sk->sk_state == TCP_CLOSE) {
			err = sock_error(sk);
			if (!err)
				err = -ECONNABORTED;
			so->state = SS_UNCONNECTED;
			if (sk->sk_prot->disconnect(sk, flags))
				so->state = SS_DISCONNECTING;
			goto out;
		}
		so->state = SS_CONNECTED;
		err = 0;
	}
out:
	return err;
}

int inet_accept(socket* so, socket* newsock, int flags)
{
	sock* sk1 = so->sk;
	int err = -EINVAL;
	sock* sk2 = sk1->sk_prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	sock_guard guard(sk2);
	// The peer may already have closed or reset the connection while it sat in the accept queue,
	// so CLOSE_WAIT and CLOSE are as valid here as ESTABLISHED.
	WARN_ON(!((1 << sk2->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))));
	sock_graft(sk2, newsock);
	newsock->state = SS_CONNECTED;
	return 0;
}

int inet_getname(socket* so, void* uaddr, int* uaddr_len, int peer)
{
	sock* sk = so->sk;
	inet_sock* inet = inet_sk(sk);
	auto* sin = static_cast<sockaddr_in*>(uaddr);
	sin->sin_family = AF_INET;
	if (peer) {
		// A peer value of 1 also demands a connection past SYN_SENT and not closed; other nonzero
		// values return the stored peer whatever the state, as long as a port is set.
		if (!inet->dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
			return -ENOTCONN;
		sin->sin_port = inet->dport;
		sin->sin_addr.s_addr = inet->daddr;
	} else {
		// The bound address comes first; if the sock is bound to any address, the source chosen
		// for sending is reported instead.
		u32 addr = inet->rcv_saddr;
		if (!addr)
			addr = inet->saddr;
		sin->sin_port = inet->sport;
		sin->sin_addr.s_addr = addr;
	}
	memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	*uaddr_len = sizeof(*sin);
	return 0;
}

int inet_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size)
{
	sock* sk = so->sk;
	// An unbound sock gets a port first, so that replies can find it.
	if (!inet_sk(sk)->num && inet_bind_any_port(sk))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(iocb, sk, msg, size);
}

ssize_t inet_send_page(socket* so, page* pg, int offset, size_t size, int flags)
{
	sock* sk = so->sk;
	if (!inet_sk(sk)->num && inet_bind_any_port(sk))
		return -EAGAIN;
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
	return sock_no_sendpage(so, pg, offset, size, flags);
}

int inet_shutdown(socket* so, int how)
{
	sock* sk = so->sk;
	// Turns the user's 0, 1 and 2 into the bit masks 1 (receive), 2 (send) and 3 (both). The check
	// for zero rejects -1.
	how++;
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	int err = 0;
	sock_guard guard(sk);
	// The handshake may have finished since a nonblocking connect returned, so the socket state is
	// first brought in line with the sock's.
	if (so->state == SS_CONNECTING) {
		if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			so->state = SS_DISCONNECTING;
		else
			so->state = SS_CONNECTED;
	}
	switch (sk->sk_state) {
	case TCP_CLOSE:
		// The error is returned, but the shutdown bits are still set and the protocol is still
		// called, so that waiters on an unconnected sock see the shutdown.
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		sk->sk_shutdown |= how;
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	// Shutting down the receive side of a listener ends listening, while a send-only shutdown has
	// no effect on it. A sock in SYN_SENT gives up its connection attempt through the same
	// disconnect.
	case TCP_LISTEN:
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Wakes sleepers in poll, accept or connect so that they look at the new state.
	sk->sk_state_change(sk);
	return err;
}

int inet_listen(socket* so, int backlog)
{
	sock* sk = so->sk;
	int err = -EINVAL;
	sock_guard guard(sk);
	if (so->state != SS_UNCONNECTED || so->type != SOCK_STREAM)
		goto out;
	if (!((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
		goto out;
	// Calling listen on a sock that already listens just changes its backlog.
	if (sk->sk_state != TCP_LISTEN) {
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	sk->sk_max_ack_backlog = static_cast<u16>(backlog);
	err = 0;
out:
	return err;
}

int inet_ioctl(socket* so, unsigned cmd, unsigned long arg)
{
	sock* sk = so->sk;
	net_namespace* net = sock_net(sk);
	auto argp = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, argp.cast<s32>());
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, argp.cast<s32>());
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCRTMSG:
		return ip_route_ioctl(net, cmd, argp.cast<const rtentry>());
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return arp_ioctl_request(net, cmd, argp);
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCGIFPFLAGS:
	case SIOCSIFFLAGS:
		return inet_dev_ioctl(net, cmd, argp.cast<ifreq>());
	default:
		// Requests not handled here go to the transport, and without a handler there ENOIOCTLCMD
		// lets the caller try elsewhere.
		if (sk->sk_prot->ioctl)
			return sk->sk_prot->ioctl(sk, cmd, arg);
		return -ENOIOCTLCMD;
	}
}

// Sends go straight to TCP, without the automatic port binding in inet_sendmsg. The datagram and
// raw tables do go through it, since their sockets may send without a prior bind or connect.
const socket_ops inet_stream_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = tcp_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = tcp_sendpage,
	.splice_read = tcp_splice_read,
};

const socket_ops inet_dgram_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_send_page,
	.splice_read = nullptr,
};

namespace {

// Differs from inet_dgram_ops only in poll, where datagram_poll replaces udp_poll.
const socket_ops inet_sockraw_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_send_page,
	.splice_read = nullptr,
};

// UDP-Lite registers its own row.
inet_protosw inetsw_array[] = {
	{ .list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
		.capability = -1, .no_check = 0, .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK },
	{ .list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
		.capability = -1, .no_check = 0, .flags = INET_PROTOSW_PERMANENT },
	{ .list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_sockraw_ops,
		.capability = CAP_NET_RAW, .no_check = 0, .flags = INET_PROTOSW_REUSE },
};

const inet_proto_handler udp_protocol = {
	.receive = udp_receive,
	.error = udp_icmp_error,
	.flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

const inet_proto_handler tcp_protocol = {
	.receive = tcp_v4_receive,
	.error = tcp_v4_icmp_error,
	.gso_send_check = tcp_v4_gso_check,
	.gso_segment = tcp_tso_segment,
	.gro_receive = tcp4_gro_receive,
	.gro_complete = tcp4_gro_complete,
	.flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

const inet_proto_handler icmp_protocol = {
	.receive = icmp_receive,
	.flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

// Checks the IP header, then lets the transport prepare a packet for segmentation. The pull makes
// data start at the transport header. ip_hdr is called afresh each time because pskb_may_pull can
// reallocate the buffer. An ihl of 5 means 20 bytes, the least accepted. Protocols without a
// gso_send_check, here UDP and ICMP, give EPROTONOSUPPORT.
int inet_gso_check_header(skbuff* skb)
{
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return -EINVAL;
	unsigned ihl = ip_hdr(skb)->ihl * 4;
	if (ihl < sizeof(iphdr) || !pskb_may_pull(skb, ihl))
		return -EINVAL;
	unsigned proto = ip_hdr(skb)->protocol & (MAX_INET_PROTOS - 1);
	skb_pull(skb, ihl);
	skb_reset_transport_header(skb);
	int err = -EPROTONOSUPPORT;
	const inet_proto_handler* ops = inet_protos[proto];
	if (ops && ops->gso_send_check)
		err = ops->gso_send_check(skb);
	return err;
}

ptype ipv4_packet_type = {
	.protocol = htons(ETH_P_IP),
	.device = nullptr,
	.receive = ip_receive,
	.gso_check = inet_gso_check_header,
	.gso_segment = inet_gso_split,
	.gro_receive = inet_gro_merge,
	.gro_complete = inet_gro_finish,
	.private_ = nullptr,
	.list_link = {},
};

int __init ipv4_mib_init_net()
{
	struct {
		snmp_block* b;
		unsigned n;
	} blocks[] = { { &ipv4_mib.tcp, TCP_MIB_MAX }, { &ipv4_mib.ip, IPSTATS_MIB_MAX }, { &ipv4_mib.ext, LINUX_MIB_MAX },
		{ &ipv4_mib.udp, UDP_MIB_MAX }, { &ipv4_mib.udplite, UDP_MIB_MAX }, { &ipv4_mib.icmp, ICMP_MIB_MAX },
		{ &ipv4_mib.icmpmsg, ICMPMSG_MIB_MAX } };
	for (unsigned i = 0; i < array_size(blocks); i++) {
		// A block that fails cleans up after itself, so the loop frees just those before it: if
		// block 2 fails, blocks 1 and 0 are released.
		if (snmp_mib_init(blocks[i].b, blocks[i].n)) {
			while (i--)
				snmp_mib_free(blocks[i].b);
			return -ENOMEM;
		}
	}
	// Constants reported as TCP statistics, added once to the zeroed counters. Subtracting 1 from
	// 0 wraps to the largest unsigned long, which reads as -1 when printed signed.
	ipv4_mib.tcp.copy[1][TCP_MIB_RTOALGORITHM] += 1;
	ipv4_mib.tcp.copy[1][TCP_MIB_RTOMIN] += 200;
	ipv4_mib.tcp.copy[1][TCP_MIB_RTOMAX] += 120000;
	ipv4_mib.tcp.copy[1][TCP_MIB_MAXCONN] -= 1;
	return 0;
}

// The IPv4 /proc files in their order: raw, TCP, UDP, then the statistics
// views; a failure removes the ones made before it.
[[nodiscard]] int inet_proc_net_init(net_namespace* net)
{
	int err = raw_proc_net_init(net);
	if (err)
		return err;
	if ((err = tcp4_proc_setup()))
		goto out_raw;
	if ((err = udp4_proc_net_init(net)))
		goto out_tcp;
	if ((err = ip_proc_init_net()))
		goto out_udp;
	return 0;
// The labels fall through in reverse order of creation, so each failure enters at the last step
// that succeeded.
out_udp:
	udp4_proc_net_exit(net);
out_tcp:
	tcp4_proc_teardown();
out_raw:
	raw_proc_net_exit(net);
	return err;
}

int __init inet_init()
{
	// Registration comes first because inet_socket_create expects each proto to have its slab. A
	// failure here undoes the earlier registrations and ends the start-up.
	int rc = proto_register(&tcp_prot, 1);
	if (rc)
		return rc;
	rc = proto_register(&udp_prot, 1);
	if (rc) {
		proto_unregister(&tcp_prot);
		return rc;
	}
	rc = proto_register(&raw_prot, 1);
	if (rc) {
		proto_unregister(&udp_prot);
		proto_unregister(&tcp_prot);
		return rc;
	}
	(void)sock_register(&inet_family);
	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		printk(KERN_CRIT "inet_init: Cannot add ICMP protocol\n");
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		printk(KERN_CRIT "inet_init: Cannot add UDP protocol\n");
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		printk(KERN_CRIT "inet_init: Cannot add TCP protocol\n");
	// The heads must point to themselves before the first row is registered, since
	// inet_register_protosw walks the list until it is back at the head.
	for (list_head& l : inetsw)
		INIT_LIST_HEAD(&l);
	for (inet_protosw& q : inetsw_array)
		inet_register_protosw(&q);
	ip_init();
	tcp_setup();
	tcp_v4_setup();
	udp_setup();
	udplite4_register();
	if (icmp_setup() < 0)
		panic("Failed to create the ICMP control socket.\n");
	if (ipv4_mib_init_net())
		printk(KERN_CRIT "inet_init: Cannot init ipv4 mibs\n");
	if (inet_proc_net_init(&init_net) || igmp_proc_init())
		printk(KERN_ERR "inet_init: Cannot create the IPv4 /proc files\n");
	ip_reasm_boot_init();
	// Added last, so that received IPv4 packets find handlers, counters and reassembly already set
	// up.
	dev_add_pack(&ipv4_packet_type);
	return 0;
}

} // namespace

fs_initcall(inet_init);

// Raw IPv4 sockets: copies of incoming packets of their protocol, ICMP
// errors, sends with a built or a user-supplied header, the ICMP filter,
// /proc/net/raw.
#include <zuvex/net/raw.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/igmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/route.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

raw_hashinfo raw_v4_hashinfo;

namespace {

sock* sk_of_node(hlist_link* n) { return container_of(n, &sock::sk_node); }

void raw_hash_sk(sock* sk)
{
	hlist_link** head = &raw_v4_hashinfo.ht[inet_sk(sk)->num & (RAW_HTABLE_SIZE - 1)];
	write_lock_guard g(&raw_v4_hashinfo.lock);
	bh_guard bh;
	hlist_link* n = &sk->sk_node;
	n->next = *head;
	if (*head)
		(*head)->pprev = &n->next;
	*head = n;
	n->pprev = head;
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}

void raw_unhash_sk(sock* sk)
{
	write_lock_guard g(&raw_v4_hashinfo.lock);
	bh_guard bh;
	hlist_link* n = &sk->sk_node;
	if (!n->pprev)
		return;
	*n->pprev = n->next;
	if (n->next)
		n->next->pprev = n->pprev;
	n->next = nullptr;
	n->pprev = nullptr;
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

sock* raw_v4_lookup(hlist_link* n, unsigned short num, u32 raddr, u32 laddr, int dif)
{
	for (; n; n = n->next) {
		sock* sk = sk_of_node(n);
		inet_sock* inet = inet_sk(sk);
		if (inet->num == num && !(inet->daddr && inet->daddr != raddr) &&
			!(inet->rcv_saddr && inet->rcv_saddr != laddr) && !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
			return sk;
	}
	return nullptr;
}

// True when the sock's filter keeps the ICMP message away.
bool icmp_filter_blocks(sock* sk, const skbuff* skb)
{
	if (!pskb_may_pull(const_cast<skbuff*>(skb), sizeof(icmphdr)))
		return true;
	unsigned type = reinterpret_cast<const icmphdr*>(skb->data)->type;
	if (type < 32)
		return (raw_sk(sk)->icmp_filter >> type) & 1;
	return false;
}

void raw_deliver_copy(sock* sk, skbuff* skb)
{
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return;
	}
	// The whole packet from the IP header on.
	skb_push(skb, static_cast<unsigned>(skb->data - skb->network_header));
	(void)raw_queue_to_sock(sk, skb);
}

} // namespace

int raw_queue_to_sock(sock* sk, skbuff* skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -1;
	}
	return 0;
}

int raw_deliver_local(skbuff* skb, int protocol)
{
	int hash = protocol & (RAW_HTABLE_SIZE - 1);
	// No raw sock for the protocol (every TCP and UDP packet, as a rule):
	// nothing to deliver and no lock to take.  A sock hashed at this
	// moment sees the next packet, as one hashed a moment later would.
	if (!__atomic_load_n(&raw_v4_hashinfo.ht[hash], __ATOMIC_RELAXED))
		return 0;
	read_lock_guard g(&raw_v4_hashinfo.lock);
	hlist_link* head = raw_v4_hashinfo.ht[hash];
	if (!head)
		return 0;
	const iphdr* iph = ip_hdr(skb);
	int dif = skb->dev ? skb->dev->ifindex : 0;
	int delivered = 0;
	sock* sk = raw_v4_lookup(head, static_cast<unsigned short>(protocol), iph->saddr, iph->daddr, dif);
	while (sk) {
		delivered = 1;
		if (iph->protocol != IPPROTO_ICMP || !icmp_filter_blocks(sk, skb)) {
			if (skbuff* clone = skb_clone(skb, GFP_ATOMIC))
				raw_deliver_copy(sk, clone);
		}
		sk = raw_v4_lookup(sk->sk_node.next, static_cast<unsigned short>(protocol), iph->saddr, iph->daddr, dif);
	}
	return delivered;
}

namespace {

void raw_err(sock* sk, skbuff* skb, u32 info)
{
	inet_sock* inet = inet_sk(sk);
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;
	int err = 0;
	bool harderr = false;
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_unreach_errors[code].errno_;
		harderr = icmp_unreach_errors[code].fatal;
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	}
	if (inet->recverr) {
		const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
		u8* payload = skb->data + (iph->ihl << 2);
		if (inet->hdrincl)
			payload = skb->data;
		ip_error_queue_icmp(sk, skb, err, 0, info, payload);
	}
	if (inet->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

} // namespace

void raw_icmp_error_dispatch(skbuff* skb, int protocol, u32 info)
{
	int hash = protocol & (RAW_HTABLE_SIZE - 1);
	read_lock_guard g(&raw_v4_hashinfo.lock);
	hlist_link* head = raw_v4_hashinfo.ht[hash];
	if (!head)
		return;
	const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
	int dif = skb->dev ? skb->dev->ifindex : 0;
	sock* sk = raw_v4_lookup(head, static_cast<unsigned short>(protocol), iph->daddr, iph->saddr, dif);
	while (sk) {
		raw_err(sk, skb, info);
		sk = raw_v4_lookup(sk->sk_node.next, static_cast<unsigned short>(protocol), iph->daddr, iph->saddr, dif);
	}
}

namespace {

int raw_route_output(skbuff* skb) { return dst_output(skb); }

int raw_send_hdrinc(sock* sk, void* from, size_t length, rtable* rt, unsigned flags)
{
	inet_sock* inet = inet_sk(sk);
	net_device* dev = rt->u_dst.device;
	// A header-included send must hold a whole header.
	if (length < sizeof(iphdr))
		return -EINVAL;
	if (length > dev->mtu) {
		ip_error_queue_local(sk, EMSGSIZE, inet->dport ? inet->daddr : rt->path_dst, inet->dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		return 0;
	int hh_len = static_cast<int>(ll_reserved_space(dev));
	int err;
	skbuff* skb = sock_alloc_send_skb(sk, length + hh_len + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, hh_len);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->dst = dst_clone(&rt->u_dst);
	skb_reset_network_header(skb);
	{
		auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, static_cast<unsigned>(length)));
		skb->ip_summed = CHECKSUM_NONE;
		skb->transport_header = skb->network_header;
		err = memcpy_fromiovecend(reinterpret_cast<unsigned char*>(iph), static_cast<const iovec*>(from), 0,
			static_cast<int>(length));
		if (err) {
			err = -EFAULT;
			goto error_fault;
		}
		unsigned iphlen = iph->ihl * 4;
		// A header length field below 5 passes unchanged.
		if (iphlen >= sizeof(*iph) && iphlen <= length) {
			if (!iph->saddr)
				iph->saddr = rt->path_src;
			iph->check = 0;
			iph->tot_len = htons(static_cast<u16>(length));
			if (!iph->id)
				ip_select_ident(iph, &rt->u_dst, nullptr, 0);
			iph->check = ip_fast_csum(iph, iph->ihl);
			skb->transport_header += iphlen;
			// The type byte is counted only when it is in the data.
			if (iph->protocol == IPPROTO_ICMP && length >= iphlen + 1)
				icmp_count_output(skb->transport_header[0]);
		}
	}
	err = nf_hooks_active(NFPROTO_IPV4, NF_INET_LOCAL_OUT)
		? nf_hook_slow(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, rt->u_dst.device, raw_route_output, NF_IP_PRI_FIRST)
		: raw_route_output(skb);
	if (err > 0)
		err = inet->recverr ? (err == 2 ? -ENOBUFS : 0) : 0;
	if (err)
		goto error;
	return 0;
error_fault:
	kfree_skb(skb);
error:
	ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
	return err;
}

// Reads the ICMP type and code of the flow from the user data.
int raw_probe_proto_opt(flowi* fl, msghdr* msg)
{
	if (fl->key_proto != IPPROTO_ICMP)
		return 0;
	int probed = 0;
	for (size_t i = 0; i < msg->msg_iovlen && probed < 2; i++) {
		iovec* iov = &msg->msg_iov[i];
		for (size_t j = 0; j < iov->iov_len && probed < 2; j++) {
			u8 c;
			if (get_user(c, iov->iov_base.cast<u8>() + j))
				return -EFAULT;
			if (probed == 0)
				fl->uli.icmpt.type = c;
			else
				fl->uli.icmpt.code = c;
			probed++;
		}
	}
	return 0;
}

int raw_send_message(kiocb*, sock* sk, msghdr* msg, size_t len)
{
	inet_sock* inet = inet_sk(sk);
	ip_send_cookie ipc = {};
	rtable* rt = nullptr;
	int free = 0;
	u32 daddr, saddr;
	u8 tos;
	int err = -EMSGSIZE;
	if (len > 0xffff)
		goto out;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;
	if (msg->msg_namelen) {
		auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
		err = -EINVAL;
		if (msg->msg_namelen < static_cast<int>(sizeof(*usin)))
			goto out;
		if (usin->sin_family != AF_INET) {
			static bool complained;
			if (!complained) {
				complained = true;
				printk(KERN_INFO "%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
			}
			err = -EAFNOSUPPORT;
			if (usin->sin_family)
				goto out;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		err = -EDESTADDRREQ;
		if (sk->sk_state != TCP_ESTABLISHED)
			goto out;
		daddr = inet->daddr;
	}
	ipc.addr = inet->saddr;
	ipc.opt = nullptr;
	ipc.oif = sk->sk_bound_dev_if;
	if (msg->msg_controllen) {
		err = ip_cmsg_parse_send(sock_net(sk), msg, &ipc);
		if (err)
			goto out;
		if (ipc.opt)
			free = 1;
	}
	saddr = ipc.addr;
	ipc.addr = daddr;
	if (!ipc.opt)
		ipc.opt = inet->opt;
	if (ipc.opt) {
		err = -EINVAL;
		if (inet->hdrincl)
			goto done;
		if (ipc.opt->srr_at) {
			if (!daddr)
				goto done;
			daddr = ipc.opt->first_hop;
		}
	}
	tos = inet->tos & IPTOS_TOS_MASK;
	if ((msg->msg_flags & MSG_DONTROUTE) || sock_flag(sk, SOCK_LOCALROUTE))
		tos |= RTO_ONLINK;
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}
	{
		flowi fl = {};
		fl.out_ifindex = ipc.oif;
		fl.mark = sk->sk_mark;
		fl.daddr = daddr;
		fl.saddr = saddr;
		fl.key_tos = tos;
		fl.key_proto = inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol;
		if (!inet->hdrincl) {
			err = raw_probe_proto_opt(&fl, msg);
			if (err)
				goto done;
		}
		err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 1);
	}
	if (err)
		goto done;
	err = -EACCES;
	if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;
	if (msg->msg_flags & MSG_CONFIRM)
		goto do_confirm;
back_from_confirm:
	if (inet->hdrincl) {
		err = raw_send_hdrinc(sk, msg->msg_iov, len, rt, msg->msg_flags);
	} else {
		if (!ipc.addr)
			ipc.addr = rt->path_dst;
		sock_guard guard(sk);
		err = ip_cork_append(sk, ip_generic_getfrag, msg->msg_iov, static_cast<int>(len), 0, &ipc, &rt,
			msg->msg_flags);
		if (err)
			ip_cork_flush(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = ip_cork_push(sk);
	}
done:
	if (free)
		kfree(ipc.opt);
	ip_rt_put(rt);
out:
	if (err < 0)
		return err;
	return static_cast<int>(len);
do_confirm:
	dst_confirm(&rt->u_dst);
	if (!(msg->msg_flags & MSG_PROBE) || len)
		goto back_from_confirm;
	err = 0;
	goto done;
}

void raw_close_sock(sock* sk, long)
{
	(void)ip_router_alert_set(sk, 0, nullptr);
	sk_common_release(sk);
}

void raw_destroy_sock(sock* sk)
{
	sock_guard guard(sk);
	ip_cork_flush(sk);
}

int raw_bind_addr(sock* sk, void* uaddr, int addr_len)
{
	inet_sock* inet = inet_sk(sk);
	auto* addr = static_cast<sockaddr_in*>(uaddr);
	if (sk->sk_state != TCP_CLOSE || addr_len < static_cast<int>(sizeof(*addr)))
		return -EINVAL;
	unsigned chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
	if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
		chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	inet->rcv_saddr = inet->saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->saddr = 0;
	sk_dst_reset(sk);
	return 0;
}

int raw_receive_message(kiocb*, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len)
{
	inet_sock* inet = inet_sk(sk);
	auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (addr_len)
		*addr_len = sizeof(*sin);
	if (flags & MSG_ERRQUEUE)
		return ip_error_queue_read(sk, msg, static_cast<int>(len));
	int err;
	skbuff* skb = skb_recv_datagram(sk, flags, noblock, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, static_cast<int>(copied));
	if (!err) {
		sock_recv_timestamp(msg, sk, skb);
		if (sin) {
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			sin->sin_port = 0;
			memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
		}
		if (inet->cmsg_flags)
			ip_cmsg_recv(msg, skb);
		err = static_cast<int>(flags & MSG_TRUNC ? skb->len : copied);
	}
	skb_free_datagram(sk, skb);
	return err;
}

int raw_sock_init(sock* sk)
{
	if (inet_sk(sk)->num == IPPROTO_ICMP)
		raw_sk(sk)->icmp_filter = 0;
	return 0;
}

int raw_setsockopt_entry(sock* sk, int level, int optname, user_ptr<char> optval, int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	if (optlen > 4)
		optlen = 4;
	u32 filter = raw_sk(sk)->icmp_filter;
	if (optlen > 0 && copy_from_user(&filter, optval, optlen))
		return -EFAULT;
	raw_sk(sk)->icmp_filter = filter;
	return 0;
}

int raw_getsockopt_entry(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	int len;
	if (int err = sockopt_answer_len(optlen, &len))
		return err;
	const auto& filter = raw_sk(sk)->icmp_filter;
	static_assert(sizeof(filter) == 4);
	return sockopt_answer(optval, optlen, len, &filter, sizeof(filter));
}

int raw_ioctl_cmd(sock* sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCOUTQ: {
		int amount = atomic_read(&sk->sk_wmem_alloc);
		return put_user(amount, user_ptr<int>::from_addr(arg));
	}
	case SIOCINQ: {
		int amount = 0;
		{
			spin_irq_guard g(&sk->sk_receive_queue.lock);
			if (skbuff* skb = skb_peek(&sk->sk_receive_queue))
				amount = static_cast<int>(skb->len);
		}
		return put_user(amount, user_ptr<int>::from_addr(arg));
	}
	default:
		return -ENOIOCTLCMD;
	}
}

int raw_seq_show(seq_stream* seq, void*)
{
	seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			"inode ref pointer drops\n");
	read_lock_guard g(&raw_v4_hashinfo.lock);
	for (unsigned bucket = 0; bucket < RAW_HTABLE_SIZE; bucket++) {
		for (hlist_link* n = raw_v4_hashinfo.ht[bucket]; n; n = n->next) {
			sock* sp = sk_of_node(n);
			inet_sock* inet = inet_sk(sp);
			// The pointer column would show a kernel address: 0.
			seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %d %d\n", bucket,
				inet->rcv_saddr, inet->num, inet->daddr, 0, sp->sk_state, atomic_read(&sp->sk_wmem_alloc),
				atomic_read(&sp->sk_rmem_alloc), 0, 0ul, 0u, sock_i_uid(sp), 0, sock_i_ino(sp),
				atomic_read(&sp->sk_refcnt), 0, atomic_read(&sp->sk_drops));
		}
	}
	return 0;
}

int raw4_proc_open(inode* ino, file* f) { return single_open_net(ino, f, raw_seq_show); }

const file_ops raw_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw4_proc_open,
	.release = single_release_net,
};

} // namespace

proto raw_prot = {
	.close = raw_close_sock,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = raw_ioctl_cmd,
	.init = raw_sock_init,
	.destroy = raw_destroy_sock,
	.setsockopt = raw_setsockopt_entry,
	.getsockopt = raw_getsockopt_entry,
	.sendmsg = raw_send_message,
	.recvmsg = raw_receive_message,
	.bind = raw_bind_addr,
	.backlog_rcv = raw_queue_to_sock,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(raw_sock),
	.hashinfo = &raw_v4_hashinfo,
	.name = "RAW",
};

int raw_proc_net_init(net_namespace* net) { return proc_net_fops_create(net, "raw", 0444, &raw_seq_fops) ? 0 : -ENOMEM; }
void raw_proc_net_exit(net_namespace* net) { proc_net_remove(net, "raw"); }

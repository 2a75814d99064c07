// IP-level socket options, the control messages senders pass and
// receivers ask for, the router-alert chain and the socket error queue.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/xfrm.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/igmp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/route.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/core.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Queueing priority by TOS.
const u8 ip_tos2prio[16] = { 0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };

// ipi_addr is always the header's destination; the interface index and ipi_spec_dst come from the
// attached route and stay zero when the packet has none.
void ip_cmsg_recv_pktinfo(msghdr* msg, skbuff* skb)
{
	in_pktinfo info = {};
	rtable* rt = skb_rtable(skb);
	info.ipi_addr = ip_hdr(skb)->daddr;
	if (rt) {
		info.ipi_ifindex = rt->route_ifindex;
		info.ipi_spec_dst = rt->reply_src;
	}
	(void)put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void ip_cmsg_recv_ttl(msghdr* msg, skbuff* skb)
{
	// Widened from the header's byte, because put_cmsg is told to copy sizeof(int) bytes from
	// here; the TOS message below sends the single byte instead.
	int ttl = ip_hdr(skb)->ttl;
	(void)put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

void ip_cmsg_recv_tos(msghdr* msg, skbuff* skb) { (void)put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos); }

void ip_cmsg_recv_opts(msghdr* msg, skbuff* skb)
{
	// The option bytes lie straight behind the fixed header, hence ip_hdr(skb) + 1 as their start.
	// A packet without options yields no message, not an empty one.
	if (IPCB(skb)->opt.opt_length == 0)
		return;
	(void)put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.opt_length, ip_hdr(skb) + 1);
}

void ip_cmsg_recv_retopts(msghdr* msg, skbuff* skb)
{
	ip_opt_buffer opt;
	if (IPCB(skb)->opt.opt_length == 0)
		return;
	// There is no return value to carry a failure, so the receiver learns of it as truncated
	// control data.
	if (ipopt_reply(&opt.opt, skb)) {
		msg->msg_flags |= MSG_CTRUNC;
		return;
	}
	// ipopt_reply leaves the options in the form used for sending; this turns them back into the
	// form a caller would pass in, as get_options also does.
	ipopt_revert(&opt.opt);
	(void)put_cmsg(msg, SOL_IP, IP_RETOPTS, opt.opt.opt_length, opt.bytes);
}

void ip_cmsg_recv_dstaddr(msghdr* msg, skbuff* skb)
{
	const u16* ports = reinterpret_cast<const u16*>(skb->transport_header);
	// Both ports, 4 bytes, must lie inside the buffer before ports[1] is read. That entry is bytes
	// 2 and 3, where TCP and UDP keep the destination port. Otherwise nothing is reported.
	if (skb->transport_header + 4 > skb_tail_pointer(skb) || skb->transport_header < skb->head)
		return;
	// Zeroed in full so that sin_zero carries no stack bytes to the receiver.
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
	// Copied without a swap: the packet and sockaddr_in both hold the port in network byte order.
	sin.sin_port = ports[1];
	(void)put_cmsg(msg, SOL_IP, IP_RECVORIGDSTADDR, sizeof(sin), &sin);
}

} // namespace

// The flags come from the socket that owns the skb, so skb->sk must be set before this is called.
// For queued errors, skb_set_owner_r in queue_error has done that.
void ip_cmsg_recv(msghdr* msg, skbuff* skb)
{
	unsigned flags = inet_sk(skb->sk)->cmsg_flags;
	if (flags & IP_CMSG_PKTINFO)
		ip_cmsg_recv_pktinfo(msg, skb);
	if (flags & IP_CMSG_TTL)
		ip_cmsg_recv_ttl(msg, skb);
	if (flags & IP_CMSG_TOS)
		ip_cmsg_recv_tos(msg, skb);
	if (flags & IP_CMSG_RECVOPTS)
		ip_cmsg_recv_opts(msg, skb);
	if (flags & IP_CMSG_RETOPTS)
		ip_cmsg_recv_retopts(msg, skb);
	// No security module supplies a context: IP_CMSG_PASSSEC adds nothing.
	if (flags & IP_CMSG_ORIGDSTADDR)
		ip_cmsg_recv_dstaddr(msg, skb);
}

// Walks the sender's control buffer and gathers the results in ipc: reply options in opt, the
// IP_PKTINFO interface in oif and its source address in addr. Messages of other levels are stepped
// over. On an error, whatever earlier messages stored in ipc stays there, so the caller must still
// deal with ipc->opt.
int ip_cmsg_parse_send(net_namespace* net, msghdr* msg, ip_send_cookie* ipc)
{
	auto* base = static_cast<unsigned char*>(msg->msg_control_copy);
	size_t total = msg->msg_controllen;
	size_t pos = 0;
	while (pos + sizeof(cmsghdr) <= total) {
		cmsghdr cm;
		memcpy(&cm, base + pos, sizeof(cm));
		// A length below the header size would make dlen wrap, and a length of 0 would keep pos
		// from advancing. One beyond total - pos would let the data run past the buffer.
		if (cm.cmsg_len < sizeof(cmsghdr) || cm.cmsg_len > total - pos)
			return -EINVAL;
		unsigned char* data = base + pos + sizeof(cmsghdr);
		size_t dlen = cm.cmsg_len - sizeof(cmsghdr);
		if (cm.cmsg_level == SOL_IP) {
			switch (cm.cmsg_type) {
			case IP_RETOPTS: {
				// Data longer than MAX_IPOPTLEN is cut to that limit here, whereas set_options
				// refuses it with -EINVAL.
				int err = ipopt_set(net, &ipc->opt, data, dlen <= MAX_IPOPTLEN ? static_cast<int>(dlen) : MAX_IPOPTLEN);
				if (err)
					return err;
				break;
			}
			case IP_PKTINFO: {
				if (dlen != sizeof(in_pktinfo))
					return -EINVAL;
				in_pktinfo info;
				memcpy(&info, data, sizeof(info));
				ipc->oif = info.ipi_ifindex;
				ipc->addr = info.ipi_spec_dst;
				break;
			}
			default:
				return -EINVAL;
			}
		}
		// Steps over the padding too: with 8-byte alignment, a cmsg_len of 28 moves pos on by 32.
		// Padding after the last message may carry pos past total, which simply ends the loop.
		pos += cmsg_align(cm.cmsg_len);
	}
	return 0;
}

// Router alert -----------------------------------------------------------------------------

int ip_router_alert_set(sock* sk, int on, void (*destructor)(sock*))
{
	// A raw socket on IPPROTO_RAW only sends, so it is refused along with the non-raw ones.
	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->num == IPPROTO_RAW)
		return -EINVAL;
	// Allocated before the lock is taken, since GFP_KERNEL may sleep. A failure is not reported
	// until the scan is over, so a socket already on the chain still gets -EADDRINUSE.
	ip_ra_chain* new_ra = on ? static_cast<ip_ra_chain*>(kmalloc(sizeof(ip_ra_chain), GFP_KERNEL)) : nullptr;
	write_lock_guard g(&ip_ra_lock);
	bh_guard bh;
	ip_ra_chain** rap;
	// rap is the address of the link leading to the current entry, so unlinking the head needs no
	// special case. After a full scan it is the null link at the tail, where the new entry goes.
	for (rap = &ip_ra_chain_head; *rap; rap = &(*rap)->next) {
		ip_ra_chain* ra = *rap;
		if (ra->sk == sk) {
			if (on) {
				kfree(new_ra);
				return -EADDRINUSE;
			}
			*rap = ra->next;
			// Runs with ip_ra_lock held and bottom halves off, so a destructor must neither sleep
			// nor call back into this function.
			if (ra->destructor)
				ra->destructor(sk);
			// Drops the reference taken at registration, and does so after the destructor, which
			// still works on sk.
			sock_put(sk);
			kfree(ra);
			return 0;
		}
	}
	// The socket is not on the chain here: switching off is then a plain success, and only a
	// failed allocation is an error.
	if (!new_ra)
		return on ? -ENOBUFS : 0;
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	new_ra->next = nullptr;
	*rap = new_ra;
	// The chain keeps a bare pointer to the socket; this reference keeps it valid until the entry
	// is unlinked.
	sock_hold(sk);
	return 0;
}

// The error queue ----------------------------------------------------------------------------

namespace {

// Consumes skb in both outcomes: it is either freed for lack of room or charged to the socket and
// queued.
void queue_error(sock* sk, skbuff* skb)
{
	// Errors share the receive budget with ordinary data, and reaching the limit already counts as
	// full: with 1000 bytes charged and a footprint of 500, an sk_rcvbuf of 1500 drops the report
	// and 1501 keeps it. The drop is silent.
	if (atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(skb->footprint) >= sk->sk_rcvbuf) {
		kfree_skb(skb);
		return;
	}
	skb_set_owner_r(skb, sk);
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, static_cast<int>(skb->len));
}

} // namespace

// Expects skb->data at the IP header quoted inside the ICMP message and network_header still at
// the outer one. payload points into the quoted packet. Sockets without recverr get nothing, and a
// failed clone loses the report without notice.
void ip_error_queue_icmp(sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload)
{
	if (!inet_sk(sk)->recverr)
		return;
	// The clone has its own data pointer and control block, so the pull and the error record below
	// leave the caller's skb as it was. The caller keeps ownership of the original.
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	sock_exterr_skb* serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = static_cast<u32>(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmp_hdr(skb)->type;
	serr->ee.ee_code = icmp_hdr(skb)->code;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// The quoted packet's destination, stored as a distance from the outer header so that it
	// survives the later pull. With a 20-byte outer header and 8 bytes of ICMP, the quoted header
	// starts at 28 and its daddr, 16 bytes in, gives 44.
	serr->addr_offset = static_cast<u16>(reinterpret_cast<u8*>(&reinterpret_cast<iphdr*>(skb->data)->daddr) -
		skb->network_header);
	serr->port = port;
	// payload must fall within the data, or the pull length would be meaningless. Equality with
	// the tail is accepted and queues a report with no payload.
	if (payload >= skb->data && payload <= skb_tail_pointer(skb)) {
		skb_pull(skb, static_cast<unsigned>(payload - skb->data));
		skb_reset_transport_header(skb);
		queue_error(sk, skb);
	} else {
		kfree_skb(skb);
	}
}

// Reports an error raised on this host, where no received packet exists. The zeroed IP header is
// built only to hold daddr, so that ip_error_queue_read can find the address the same way as for
// an ICMP error.
void ip_error_queue_local(sock* sk, int err, u32 daddr, u16 port, u32 info)
{
	inet_sock* inet = inet_sk(sk);
	if (!inet->recverr)
		return;
	skbuff* skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	skb_put(skb, sizeof(iphdr));
	skb_reset_network_header(skb);
	auto* iph = ip_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = daddr;
	sock_exterr_skb* serr = SKB_EXT_ERR(skb);
	memset(&serr->ee, 0, sizeof(serr->ee));
	serr->ee.ee_errno = static_cast<u32>(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = static_cast<u16>(reinterpret_cast<u8*>(&iph->daddr) - skb->network_header);
	serr->port = port;
	// Pulls the whole header, leaving skb->len at 0: the reader copies no payload but still
	// reaches daddr through network_header, at offset 16.
	skb_pull(skb, static_cast<unsigned>(skb_tail_pointer(skb) - skb->data));
	skb_reset_transport_header(skb);
	queue_error(sk, skb);
}

// Takes one report off the queue without waiting: the payload goes to msg_iov, the destination
// that failed to msg_name, and the error record with its offender to an IP_RECVERR control
// message. Returns the number of payload bytes copied, or -EAGAIN when the queue is empty.
int ip_error_queue_read(sock* sk, msghdr* msg, int len)
{
	struct {
		sock_extended_err ee;
		sockaddr_in offender;
	} errhdr;
	skbuff* skb = skb_dequeue(&sk->sk_error_queue);
	if (!skb)
		return -EAGAIN;
	int copied = static_cast<int>(skb->len);
	// A 100-byte payload read with len 60 gives 60 bytes, MSG_TRUNC and a return of 60. The other
	// 40 are lost, since the report has left the queue.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	// The report has already been dequeued, so a failed copy discards it.
	if (err) {
		kfree_skb(skb);
		return err;
	}
	sock_recv_timestamp(msg, sk, skb);
	sock_exterr_skb* serr = SKB_EXT_ERR(skb);
	if (auto* sin = static_cast<sockaddr_in*>(msg->msg_name)) {
		sin->sin_family = AF_INET;
		// addr_offset was measured from network_header by both queueing functions, so one
		// expression serves ICMP and local errors alike.
		memcpy(&sin->sin_addr.s_addr, skb->network_header + serr->addr_offset, 4);
		sin->sin_port = serr->port;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
	}
	memcpy(&errhdr.ee, &serr->ee, sizeof(errhdr.ee));
	// Stays all zero for a local error, which has no offending host, and keeps stack bytes out of
	// the control message.
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	// For an ICMP error the outer header's source is the host that sent it. The other control
	// messages are limited to this case because a local report has only a made-up header to
	// describe.
	if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
		errhdr.offender.sin_family = AF_INET;
		errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	}
	(void)put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	err = copied;
	{
		// sk_err follows the head of the queue: cleared first, then set from the next report if
		// one waits. The lock keeps another reader from dequeuing and freeing skb2 between the
		// peek and the read of its errno, and is released before the callback runs.
		spin_irq_guard g(&sk->sk_error_queue.lock);
		sk->sk_err = 0;
		if (skbuff* skb2 = skb_peek(&sk->sk_error_queue)) {
			sk->sk_err = static_cast<int>(SKB_EXT_ERR(skb2)->ee.ee_errno);
			g.unlock();
			sk->sk_error_report(sk);
		}
	}
	// Freed only now, because serr and the IP header read above live in this skb.
	kfree_skb(skb);
	return err;
}

// Options ---------------------------------------------------------------------------------------

namespace {

// A given interface index wins, and addr is then not looked at; the address lookup is used only
// for index 0. The caller gets a number and no device reference.
int find_mc_device(net_namespace* net, u32 addr, int ifindex, int* out_index)
{
	net_device* dev = nullptr;
	if (!ifindex) {
		dev = ip_dev_find(net, addr);
		if (!dev)
			return -EADDRNOTAVAIL;
	} else {
		dev = dev_get_by_index(net, ifindex);
		if (!dev)
			return -EADDRNOTAVAIL;
	}
	*out_index = dev->ifindex;
	// Both lookups return the device with a reference held, so one put covers either branch, after
	// the index has been read.
	netdev_ref_put(dev);
	return 0;
}

void set_cmsg_flag(inet_sock* inet, u16 flag, int val)
{
	if (val)
		inet->cmsg_flags |= flag;
	else
		inet->cmsg_flags &= ~flag;
}

// A source-filter record of optlen bytes copied in from the caller, with
// its source count held below the record's wire limit and the table limit,
// and within the bytes given.
template <typename Rec>
int copy_source_filter(user_ptr<const char> optval, int optlen, u32 Rec::*numsrc, u32 wire_limit, unsigned (*size_of)(unsigned),
	kmalloc_owner<Rec>* out)
{
	// size_of(0) is the fixed part of the record, so passing this test guarantees that the source
	// count lies within the bytes copied.
	if (optlen < static_cast<int>(size_of(0)))
		return -EINVAL;
	// Limits how much kernel memory one call can ask for. optlen is known not to be negative by
	// this point.
	if (optlen > sysctl_optmem_max)
		return -ENOBUFS;
	kmalloc_owner<Rec> rec{ static_cast<Rec*>(kmalloc(optlen, GFP_KERNEL)) };
	if (!rec)
		return -ENOBUFS;
	if (copy_from_user(rec.get(), optval, optlen))
		return -EFAULT;
	// Taken from the kernel's copy, so the caller cannot change the count between these checks and
	// its later use.
	u32 n = rec.get()->*numsrc;
	// Bounded before size_of(n) multiplies it, so the size compared with optlen below comes from a
	// limited count.
	if (n >= wire_limit || n > static_cast<u32>(sysctl_igmp_max_msf))
		return -ENOBUFS;
	if (size_of(n) > static_cast<unsigned>(optlen))
		return -EINVAL;
	*out = static_cast<kmalloc_owner<Rec>&&>(rec);
	return 0;
}

// One IP-level option being set: the integer value (read from the caller
// before the socket is locked, for the options that take one) and the
// fixed-size record the option's row copies in before its handler runs.
struct ip_set_call {
	sock* sk;
	inet_sock* inet;
	int optname;
	// Stays 0 when optlen is below 1, which handlers of rows without a length rule then see as
	// their value.
	int val;
	user_ptr<char> optval;
	int optlen;
	// Only the member matching the row's record type is filled: mreqs for set_source, greq for
	// set_group, greqs for set_source_group.
	union {
		ip_mreq_source mreqs;
		group_req greq;
		group_source_req greqs;
	} rec;
};

struct ip_set_row {
	int optname;
	int (*set)(ip_set_call& c);
	bool int_value;   // an int, or one byte when shorter, read before the lock
	bool unlocked;    // runs without the socket lock
	sockopt_len_rule len_rule;   // checked before the handler, under the lock
	u16 len;
	bool copy_rec;               // the first len bytes copied into the call's record
};

// One instance per flag, so the rows can hold a plain function pointer and need no field for the
// flag.
template <u16 Flag> int set_cmsg(ip_set_call& c)
{
	set_cmsg_flag(c.inet, Flag, c.val);
	return 0;
}

// The chain is guarded by ip_ra_lock, not by the socket lock, which is why this option's row is
// marked unlocked.
int set_router_alert(ip_set_call& c) { return ip_router_alert_set(c.sk, c.val ? 1 : 0, nullptr); }

int set_options(ip_set_call& c)
{
	if (c.optlen < 0 || c.optlen > static_cast<int>(MAX_IPOPTLEN))
		return -EINVAL;
	ip_opt_record* opt = nullptr;
	// The new options are parsed in full before the old ones are touched, so rejected input leaves
	// the socket's current options in force.
	int err = ipopt_set_from_user(sock_net(c.sk), &opt, c.optval.cast<unsigned char>(), c.optlen);
	if (err)
		return err;
	// A connection sock re-synchronises its segment size when TCP
	// arrives; the options change at once.
	ip_opt_record* old = c.inet->opt;
	c.inet->opt = opt;
	kfree(old);
	return 0;
}

int set_tos(ip_set_call& c)
{
	int val = c.val;
	// The low two bits of TOS are the ECN field, which TCP manages, so a stream socket keeps its
	// own: asking for 0x13 while tos is 0x02 stores 0x12.
	if (c.sk->sk_type == SOCK_STREAM) {
		val &= ~3;
		val |= c.inet->tos & 3;
	}
	if (c.inet->tos != val) {
		c.inet->tos = static_cast<u8>(val);
		// Bits 1 to 4 of TOS select the table entry: 0x12 gives index 9 and priority 6.
		c.sk->sk_priority = ip_tos2prio[(val >> 1) & 15];
		// The cached route was chosen under the old TOS, so it is dropped and looked up again.
		sk_dst_reset(c.sk);
	}
	return 0;
}

int set_ttl(ip_set_call& c)
{
	// -1 returns the socket to the system default, which get_ttl resolves when the option is read.
	// 0 is refused.
	if (c.val != -1 && (c.val < 1 || c.val > 255))
		return -EINVAL;
	c.inet->uc_ttl = static_cast<s16>(c.val);
	return 0;
}

int set_hdrincl(ip_set_call& c)
{
	// ip_setsockopt leaves IP_HDRINCL out of its netfilter fallback, so this error reaches the
	// caller as it is.
	if (c.sk->sk_type != SOCK_RAW)
		return -ENOPROTOOPT;
	c.inet->hdrincl = c.val ? 1 : 0;
	return 0;
}

int set_mtu_discover(ip_set_call& c)
{
	if (c.val < 0 || c.val > 3)
		return -EINVAL;
	c.inet->pmtudisc = static_cast<u8>(c.val);
	return 0;
}

int set_recverr(ip_set_call& c)
{
	// Clearing the flag stops both queueing functions from adding reports; the purge then removes
	// those still waiting.
	c.inet->recverr = c.val ? 1 : 0;
	if (!c.val)
		skb_queue_purge(&c.sk->sk_error_queue);
	return 0;
}

int set_multicast_ttl(ip_set_call& c)
{
	if (c.sk->sk_type == SOCK_STREAM)
		return -EINVAL;
	// -1 selects the multicast default of 1. Unlike set_ttl, 0 is accepted here.
	int val = c.val == -1 ? 1 : c.val;
	if (val < 0 || val > 255)
		return -EINVAL;
	c.inet->mc_ttl = static_cast<u8>(val);
	return 0;
}

int set_multicast_loop(ip_set_call& c)
{
	c.inet->mc_loop = c.val ? 1 : 0;
	return 0;
}

int set_freebind(ip_set_call& c)
{
	c.inet->freebind = c.val ? 1 : 0;
	return 0;
}

int set_transparent(ip_set_call& c)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (c.optlen < 1)
		return -EINVAL;
	c.inet->transparent = c.val ? 1 : 0;
	return 0;
}

int set_xfrm_policy(ip_set_call& c)
{
	// The key managers compile the blob into the socket's policy.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return xfrm_user_policy(c.sk, c.optname, c.optval.cast<const u8>(), c.optlen);
}

// The interface by ip_mreqn, or by its address alone when shorter.
int set_multicast_if(ip_set_call& c)
{
	if (c.sk->sk_type == SOCK_STREAM)
		return -EINVAL;
	// Zeroed first, so whatever the caller leaves out reads as 0: a 4-byte address has no index,
	// and the device is then found by address.
	ip_mreqn mreq = {};
	if (c.optlen >= static_cast<int>(sizeof(ip_mreqn))) {
		if (copy_from_user(&mreq, c.optval, sizeof(mreq)))
			return -EFAULT;
	} else if (c.optlen >= static_cast<int>(sizeof(u32))) {
		if (copy_from_user(&mreq.imr_address, c.optval, sizeof(u32)))
			return -EFAULT;
	}
	// Neither an index nor an address: the earlier choice of interface is withdrawn.
	if (!mreq.imr_ifindex && mreq.imr_address == INADDR_ANY) {
		c.inet->mc_index = 0;
		c.inet->mc_addr = 0;
		return 0;
	}
	int index;
	int err = find_mc_device(sock_net(c.sk), mreq.imr_address, mreq.imr_ifindex, &index);
	if (err)
		return err;
	// A socket bound to a device may choose only that device for multicast.
	if (c.sk->sk_bound_dev_if && index != c.sk->sk_bound_dev_if)
		return -EINVAL;
	c.inet->mc_index = index;
	c.inet->mc_addr = mreq.imr_address;
	return 0;
}

// Joining or leaving a group, by ip_mreq (8 bytes) or ip_mreqn.
int set_membership(ip_set_call& c)
{
	if (c.inet->is_icsk)
		return -EPROTO;
	if (c.optlen < static_cast<int>(sizeof(u32) * 2))
		return -EINVAL;
	ip_mreqn mreq = {};
	// Any length from 8 up to a full ip_mreqn copies just the 8 bytes of ip_mreq: 10 bytes given
	// means 8 read, with imr_ifindex left at 0.
	if (copy_from_user(&mreq, c.optval, c.optlen >= static_cast<int>(sizeof(mreq)) ? sizeof(mreq) : 8))
		return -EFAULT;
	return c.optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(c.sk, &mreq) : ip_mc_leave_group_sock(c.sk, &mreq);
}

int set_msfilter(ip_set_call& c)
{
	kmalloc_owner<ip_msfilter> msf;
	int err = copy_source_filter(c.optval, c.optlen, &ip_msfilter::imsf_numsrc, 0x3ffffffcu, IP_MSFILTER_SIZE, &msf);
	// Index 0 leaves the interface to the address inside the record; set_group_filter does the
	// reverse, zeroing that address and passing an index.
	return err ? err : ip_mc_msfilter_set(c.sk, msf.get(), 0);
}

// A source change: block and unblock work on an exclude-mode filter, add
// and drop on an include-mode one; adding a source joins the group first
// (already a member is fine) at the interface join picks, written back.
int source_change(sock* sk, bool block, bool add, ip_mreq_source* mreqs, int* ifindex, bool by_index)
{
	int omode = block ? MCAST_EXCLUDE : MCAST_INCLUDE;
	if (!block && add) {
		ip_mreqn mreq = {};
		mreq.imr_multiaddr = mreqs->imr_multiaddr;
		if (by_index)
			mreq.imr_ifindex = *ifindex;
		else
			mreq.imr_address = mreqs->imr_interface;
		int err = ip_mc_join_group(sk, &mreq);
		if (err && err != -EADDRINUSE)
			return err;
		if (by_index)
			*ifindex = mreq.imr_ifindex;
	}
	return ip_mc_source_change(add ? 1 : 0, omode, sk, mreqs, *ifindex);
}

int set_source(ip_set_call& c)
{
	int o = c.optname, ifindex = 0;
	// The two flags encode four options: IP_BLOCK_SOURCE sets both, IP_UNBLOCK_SOURCE only block,
	// IP_ADD_SOURCE_MEMBERSHIP only add, and IP_DROP_SOURCE_MEMBERSHIP neither.
	bool block = o == IP_BLOCK_SOURCE || o == IP_UNBLOCK_SOURCE;
	bool add = o == IP_BLOCK_SOURCE || o == IP_ADD_SOURCE_MEMBERSHIP;
	return source_change(c.sk, block, add, &c.rec.mreqs, &ifindex, false);
}

int set_group(ip_set_call& c)
{
	if (c.rec.greq.gr_group.ss_family != AF_INET)
		return -EINVAL;
	ip_mreqn mreq = {};
	mreq.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&c.rec.greq.gr_group)->sin_addr.s_addr;
	mreq.imr_ifindex = static_cast<int>(c.rec.greq.gr_interface);
	return c.optname == MCAST_JOIN_GROUP ? ip_mc_join_group(c.sk, &mreq) : ip_mc_leave_group_sock(c.sk, &mreq);
}

int set_source_group(ip_set_call& c)
{
	group_source_req& greqs = c.rec.greqs;
	if (greqs.gsr_group.ss_family != AF_INET || greqs.gsr_source.ss_family != AF_INET)
		return -EADDRNOTAVAIL;
	ip_mreq_source mreqs;
	mreqs.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&greqs.gsr_group)->sin_addr.s_addr;
	mreqs.imr_sourceaddr = reinterpret_cast<sockaddr_in*>(&greqs.gsr_source)->sin_addr.s_addr;
	// This request names its interface by index, so the address is left 0 and source_change is
	// called with by_index true.
	mreqs.imr_interface = 0;
	int o = c.optname, ifindex = static_cast<int>(greqs.gsr_interface);
	bool block = o == MCAST_BLOCK_SOURCE || o == MCAST_UNBLOCK_SOURCE;
	bool add = o == MCAST_BLOCK_SOURCE || o == MCAST_JOIN_SOURCE_GROUP;
	return source_change(c.sk, block, add, &mreqs, &ifindex, true);
}

int set_group_filter(ip_set_call& c)
{
	kmalloc_owner<group_filter> gsf;
	int err = copy_source_filter(c.optval, c.optlen, &group_filter::gf_numsrc, 0x1ffffffu, GROUP_FILTER_SIZE, &gsf);
	if (err)
		return err;
	// Sized from the count copy_source_filter has already bounded, so the loop below has room for
	// each address it writes.
	kmalloc_owner<ip_msfilter> msf{ static_cast<ip_msfilter*>(kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL)) };
	if (!msf)
		return -ENOBUFS;
	if (gsf->gf_group.ss_family != AF_INET)
		return -EADDRNOTAVAIL;
	msf->imsf_multiaddr = reinterpret_cast<sockaddr_in*>(&gsf->gf_group)->sin_addr.s_addr;
	msf->imsf_interface = 0;
	msf->imsf_fmode = gsf->gf_fmode;
	msf->imsf_numsrc = gsf->gf_numsrc;
	// Narrows each socket address to a bare IPv4 address. One entry of another family rejects the
	// whole filter before the socket is touched, and both buffers are freed by their owners.
	for (unsigned i = 0; i < gsf->gf_numsrc; i++) {
		auto* psin = reinterpret_cast<sockaddr_in*>(&gsf->gf_slist[i]);
		if (psin->sin_family != AF_INET)
			return -EADDRNOTAVAIL;
		msf->imsf_slist[i] = psin->sin_addr.s_addr;
	}
	return ip_mc_msfilter_set(c.sk, msf.get(), static_cast<int>(gsf->gf_interface));
}

constexpr ip_set_row int_row(int optname, int (*set)(ip_set_call&), bool need_byte = false)
{
	// Without need_byte the length 1 is not enforced, and an empty buffer passes as the value 0.
	return { optname, set, true, false, need_byte ? sockopt_len_rule::at_least : sockopt_len_rule::none, 1, false };
}

constexpr ip_set_row plain_row(int optname, int (*set)(ip_set_call&))
{
	return { optname, set, false, false, sockopt_len_rule::none, 0, false };
}

template <typename Rec> constexpr ip_set_row record_row(int optname, int (*set)(ip_set_call&), sockopt_len_rule rule)
{
	// sockopt_take copies len bytes into the union, so a record type larger than the union must
	// not compile.
	static_assert(sizeof(Rec) <= sizeof(ip_set_call::rec));
	return { optname, set, false, false, rule, static_cast<u16>(sizeof(Rec)), true };
}

// Options that share a handler are told apart there by c.optname. An option with no row yields
// -ENOPROTOOPT, which sends it on to netfilter.
constexpr ip_set_row ip_set_rows[] = {
	plain_row(IP_OPTIONS, set_options),
	int_row(IP_PKTINFO, set_cmsg<IP_CMSG_PKTINFO>),
	int_row(IP_RECVTTL, set_cmsg<IP_CMSG_TTL>),
	int_row(IP_RECVTOS, set_cmsg<IP_CMSG_TOS>),
	int_row(IP_RECVOPTS, set_cmsg<IP_CMSG_RECVOPTS>),
	int_row(IP_RETOPTS, set_cmsg<IP_CMSG_RETOPTS>),
	int_row(IP_PASSSEC, set_cmsg<IP_CMSG_PASSSEC>),
	int_row(IP_RECVORIGDSTADDR, set_cmsg<IP_CMSG_ORIGDSTADDR>),
	int_row(IP_TOS, set_tos),
	int_row(IP_TTL, set_ttl, true),
	int_row(IP_HDRINCL, set_hdrincl),
	{ IP_ROUTER_ALERT, set_router_alert, true, true, sockopt_len_rule::none, 0, false },
	int_row(IP_MTU_DISCOVER, set_mtu_discover),
	int_row(IP_RECVERR, set_recverr),
	int_row(IP_MULTICAST_TTL, set_multicast_ttl, true),
	int_row(IP_MULTICAST_LOOP, set_multicast_loop, true),
	plain_row(IP_MULTICAST_IF, set_multicast_if),
	plain_row(IP_ADD_MEMBERSHIP, set_membership),
	plain_row(IP_DROP_MEMBERSHIP, set_membership),
	plain_row(IP_MSFILTER, set_msfilter),
	record_row<ip_mreq_source>(IP_BLOCK_SOURCE, set_source, sockopt_len_rule::exactly),
	record_row<ip_mreq_source>(IP_UNBLOCK_SOURCE, set_source, sockopt_len_rule::exactly),
	record_row<ip_mreq_source>(IP_ADD_SOURCE_MEMBERSHIP, set_source, sockopt_len_rule::exactly),
	record_row<ip_mreq_source>(IP_DROP_SOURCE_MEMBERSHIP, set_source, sockopt_len_rule::exactly),
	record_row<group_req>(MCAST_JOIN_GROUP, set_group, sockopt_len_rule::at_least),
	record_row<group_req>(MCAST_LEAVE_GROUP, set_group, sockopt_len_rule::at_least),
	record_row<group_source_req>(MCAST_JOIN_SOURCE_GROUP, set_source_group, sockopt_len_rule::exactly),
	record_row<group_source_req>(MCAST_LEAVE_SOURCE_GROUP, set_source_group, sockopt_len_rule::exactly),
	record_row<group_source_req>(MCAST_BLOCK_SOURCE, set_source_group, sockopt_len_rule::exactly),
	record_row<group_source_req>(MCAST_UNBLOCK_SOURCE, set_source_group, sockopt_len_rule::exactly),
	plain_row(MCAST_MSFILTER, set_group_filter),
	int_row(IP_FREEBIND, set_freebind, true),
	plain_row(IP_IPSEC_POLICY, set_xfrm_policy),
	plain_row(IP_XFRM_POLICY, set_xfrm_policy),
	// Checks the capability before the length.
	int_row(IP_TRANSPARENT, set_transparent),
};

// The row's length rule and record copy, then its handler.
int ip_set_checked(const ip_set_row& row, ip_set_call& c)
{
	// A null destination asks for the length check alone. An error here keeps the handler from
	// running.
	int err = sockopt_take(row.len_rule, row.len, c.optval, c.optlen, row.copy_rec ? &c.rec : nullptr);
	return err ? err : row.set(c);
}

int do_ip_setsockopt(sock* sk, int optname, user_ptr<char> optval, int optlen)
{
	const ip_set_row* row = sockopt_row_for(ip_set_rows, optname);
	ip_set_call c{ sk, inet_sk(sk), optname, 0, optval, optlen, {} };
	if (row && row->int_value) {
		// With 1 to 3 bytes only the first is read, and unsigned: a single 0xff becomes 255 and
		// never -1, so the -1 defaults of set_ttl and set_multicast_ttl need a full int.
		if (optlen >= static_cast<int>(sizeof(int))) {
			if (get_user(c.val, optval.cast<const int>()))
				return -EFAULT;
		} else if (optlen >= 1) {
			unsigned char ucval;
			if (get_user(ucval, optval.cast<const unsigned char>()))
				return -EFAULT;
			c.val = ucval;
		}
	}
	if (row && row->unlocked)
		return ip_set_checked(*row, c);
	sock_guard guard(sk);
	return row ? ip_set_checked(*row, c) : -ENOPROTOOPT;
}

} // namespace

int ip_setsockopt(sock* sk, int level, int optname, user_ptr<char> optval, int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	int err = do_ip_setsockopt(sk, optname, optval, optlen);
	// do_ip_setsockopt has released the socket lock by now, so it can be taken again for the
	// netfilter handlers. They are asked only when no row took the option, apart from the three
	// options named here.
	if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY) {
		sock_guard guard(sk);
		err = nf_setsockopt(sk, NFPROTO_IPV4, optname, optval, static_cast<unsigned>(optlen));
	}
	return err;
}

namespace {

// One IP-level option being read: the caller's buffer and length (read
// before the socket is locked; never negative).
struct ip_get_call {
	sock* sk;
	inet_sock* inet;
	user_ptr<char> optval;
	user_ptr<int> optlen;
	int len;
};

// A row either reads an int under the socket lock (answered after the lock
// is let go: one byte when the caller's buffer is shorter than an int and
// the value fits, else up to an int), or answers the caller itself, given
// the held lock (to let go before its copy, or to keep through it).
using ip_get_int_fn = int (*)(ip_get_call& c, int* val);
using ip_get_own_fn = int (*)(ip_get_call& c, sock_guard& guard);

// Exactly one of the two pointers is set, as int_get and own_get ensure; do_ip_getsockopt tests
// answer and otherwise calls read_int without a check.
struct ip_get_row {
	int optname;
	ip_get_int_fn read_int;
	ip_get_own_fn answer;
};

constexpr ip_get_row int_get(int optname, ip_get_int_fn read) { return { optname, read, nullptr }; }
constexpr ip_get_row own_get(int optname, ip_get_own_fn answer) { return { optname, nullptr, answer }; }

template <u16 Flag> int get_cmsg(ip_get_call& c, int* val)
{
	*val = (c.inet->cmsg_flags & Flag) != 0;
	return 0;
}

int get_tos(ip_get_call& c, int* val) { return *val = c.inet->tos, 0; }
// A stored -1 is resolved to the current system default, so the caller sees the TTL in effect and
// not the marker.
int get_ttl(ip_get_call& c, int* val) { return *val = c.inet->uc_ttl == -1 ? sysctl_ip_default_ttl : c.inet->uc_ttl, 0; }
int get_hdrincl(ip_get_call& c, int* val) { return *val = c.inet->hdrincl, 0; }
int get_mtu_discover(ip_get_call& c, int* val) { return *val = c.inet->pmtudisc, 0; }
int get_recverr(ip_get_call& c, int* val) { return *val = c.inet->recverr, 0; }
int get_multicast_ttl(ip_get_call& c, int* val) { return *val = c.inet->mc_ttl, 0; }
int get_multicast_loop(ip_get_call& c, int* val) { return *val = c.inet->mc_loop, 0; }
int get_freebind(ip_get_call& c, int* val) { return *val = c.inet->freebind, 0; }
int get_transparent(ip_get_call& c, int* val) { return *val = c.inet->transparent, 0; }

int get_mtu(ip_get_call& c, int* val)
{
	// The MTU belongs to the cached route, so a socket without a valid one gets -ENOTCONN. The
	// check returns a reference, which is dropped once the MTU has been read.
	dst* d = sk_dst_check(c.sk, 0);
	if (!d)
		return -ENOTCONN;
	*val = static_cast<int>(dst_mtu(d));
	dst_release(d);
	return *val ? 0 : -ENOTCONN;
}

// The options as the caller set them, copied under the lock and answered
// after it.
int get_options(ip_get_call& c, sock_guard& guard)
{
	ip_opt_buffer opt;
	// Marks the buffer as holding no options, so the test after the unlock works even when nothing
	// was copied.
	opt.opt.opt_length = 0;
	if (c.inet->opt)
		memcpy(&opt, c.inet->opt, sizeof(ip_opt_record) + c.inet->opt->opt_length);
	guard.unlock();
	// Only the length is written back, as 0; the caller's buffer is left alone.
	if (opt.opt.opt_length == 0)
		return put_user(0, c.optlen);
	ipopt_revert(&opt.opt);
	return sockopt_answer(c.optval, c.optlen, c.len, opt.bytes, opt.opt.opt_length);
}

int get_multicast_if(ip_get_call& c, sock_guard& guard)
{
	// Only the address is reported: an interface chosen by index with no address reads back as 0.
	u32 addr = c.inet->mc_addr;
	guard.unlock();
	return sockopt_answer(c.optval, c.optlen, c.len, &addr, sizeof(addr));
}

// The source filters: the caller's header names the group; the lists are
// copied out with the lock held.
int get_msfilter(ip_get_call& c, sock_guard&)
{
	// Just the fixed header is needed on input, so the local record's source list is left
	// unfilled; the caller's own buffer is passed along to receive the list.
	if (c.len < static_cast<int>(IP_MSFILTER_SIZE(0)))
		return -EINVAL;
	ip_msfilter msf;
	if (copy_from_user(&msf, c.optval, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	return ip_mc_msfilter_get(c.sk, &msf, c.optval.cast<ip_msfilter>(), c.optlen);
}

int get_group_filter(ip_get_call& c, sock_guard&)
{
	if (c.len < static_cast<int>(GROUP_FILTER_SIZE(0)))
		return -EINVAL;
	group_filter gsf;
	if (copy_from_user(&gsf, c.optval, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	return ip_mc_group_filter_get(c.sk, &gsf, c.optval.cast<group_filter>(), c.optlen);
}

// IP_PKTOPTIONS is for stream sockets only: no row here.
constexpr ip_get_row ip_get_rows[] = {
	own_get(IP_OPTIONS, get_options),
	int_get(IP_PKTINFO, get_cmsg<IP_CMSG_PKTINFO>),
	int_get(IP_RECVTTL, get_cmsg<IP_CMSG_TTL>),
	int_get(IP_RECVTOS, get_cmsg<IP_CMSG_TOS>),
	int_get(IP_RECVOPTS, get_cmsg<IP_CMSG_RECVOPTS>),
	int_get(IP_RETOPTS, get_cmsg<IP_CMSG_RETOPTS>),
	int_get(IP_PASSSEC, get_cmsg<IP_CMSG_PASSSEC>),
	int_get(IP_RECVORIGDSTADDR, get_cmsg<IP_CMSG_ORIGDSTADDR>),
	int_get(IP_TOS, get_tos),
	int_get(IP_TTL, get_ttl),
	int_get(IP_HDRINCL, get_hdrincl),
	int_get(IP_MTU_DISCOVER, get_mtu_discover),
	int_get(IP_MTU, get_mtu),
	int_get(IP_RECVERR, get_recverr),
	int_get(IP_MULTICAST_TTL, get_multicast_ttl),
	int_get(IP_MULTICAST_LOOP, get_multicast_loop),
	own_get(IP_MULTICAST_IF, get_multicast_if),
	own_get(IP_MSFILTER, get_msfilter),
	own_get(MCAST_MSFILTER, get_group_filter),
	int_get(IP_FREEBIND, get_freebind),
	int_get(IP_TRANSPARENT, get_transparent),
};

// An int row's answer: one byte for a buffer shorter than an int when the
// value fits in one, else up to an int.
int ip_get_answer_int(ip_get_call& c, int val)
{
	// With a 1-byte buffer, 64 is answered as one byte, while 1500 does not fit and takes the int
	// path below, as does a length of 0.
	if (c.len < static_cast<int>(sizeof(int)) && c.len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = static_cast<unsigned char>(val);
		return sockopt_answer(c.optval, c.optlen, c.len, &ucval, 1);
	}
	return sockopt_answer(c.optval, c.optlen, c.len, &val, sizeof(val));
}

// The length is read and checked before the option is looked up (a bad
// length pointer is -EFAULT, a negative length -EINVAL, for any option).
int do_ip_getsockopt(sock* sk, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	ip_get_call c{ sk, inet_sk(sk), optval, optlen, 0 };
	if (int err = sockopt_answer_len(optlen, &c.len))
		return err;
	const ip_get_row* row = sockopt_row_for(ip_get_rows, optname);
	if (!row)
		return -ENOPROTOOPT;
	// The guard is handed to answer by reference so that a handler can unlock early; on any other
	// return its destructor releases the lock.
	sock_guard guard(sk);
	if (row->answer)
		return row->answer(c, guard);
	int val = 0;
	if (int err = row->read_int(c, &val))
		return err;
	// Released before the answer is written, because copying to the caller may fault and sleep.
	guard.unlock();
	return ip_get_answer_int(c, val);
}

} // namespace

int ip_getsockopt(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	// A wrong level gives -EOPNOTSUPP here but -ENOPROTOOPT in ip_setsockopt.
	if (level != SOL_IP)
		return -EOPNOTSUPP;
	int err = do_ip_getsockopt(sk, optname, optval, optlen);
	// Netfilter gets a fresh kernel copy of the length, which it may change. IP_PKTOPTIONS is kept
	// out, so it ends as -ENOPROTOOPT.
	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
		int len;
		if (get_user(len, optlen))
			return -EFAULT;
		{
			// The inner scope ends the lock before put_user below touches the caller's memory.
			sock_guard guard(sk);
			err = nf_getsockopt(sk, NFPROTO_IPV4, optname, optval, &len);
		}
		// The length is written back only on success, and a failed write replaces netfilter's
		// result with -EFAULT.
		if (err >= 0 && put_user(len, optlen))
			return -EFAULT;
	}
	return err;
}

// Packet sockets (family 17): link-level access for privileged programs.
// Raw sockets see and send frames with their link-layer header, datagram
// sockets without it, SOCK_PACKET sockets name devices by name.  Each
// socket registers its own packet-type handler.
#include <zuvex/net/dst.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/filter.h>
#include <zuvex/net/if.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Gives programs link-level frames through three socket types built on one packet_sock.
// packet_create picks the operations and the receive handler by type, and register_hook installs
// that handler in the device layer. The handler queues frames with their address stored in the
// skb's control buffer, where packet_recvmsg finds it. The installed hook owns a sock reference.
// The receive queue's lock also covers the statistics, membership changes are made under the rtnl
// lock, and sklist_lock covers the list that the device notifier and the /proc view walk.
constexpr int SOL_PACKET = 263;
constexpr int PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_STATISTICS = 6, PACKET_AUXDATA = 8,
	PACKET_ORIGDEV = 9;
constexpr u16 PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2;
constexpr u32 TP_STATUS_USER = 1, TP_STATUS_CSUMNOTREADY = 8;

// Shared with user space, so the assert pins its size. sll_protocol is in network byte order.
// sll_addr has 8 bytes, and longer hardware addresses are cut to that when reported.
struct sockaddr_ll {
	u16 sll_family;
	u16 sll_protocol;
	s32 sll_ifindex;
	u16 sll_hatype;
	u8 sll_pkttype;
	u8 sll_halen;
	u8 sll_addr[8];
};
static_assert(sizeof(sockaddr_ll) == 20);

// Family and name fill the 16 bytes of a plain sockaddr; spkt_protocol lies beyond them, so the
// address length tells whether it was given.
struct sockaddr_pkt {
	u16 spkt_family;
	u8 spkt_device[14];
	u16 spkt_protocol;
};
static_assert(sizeof(sockaddr_pkt) == 18);

// The longest membership request. Shorter ones are accepted down to PACKET_MREQ_MIN, which is 8
// bytes of fixed fields and 8 of address.
struct packet_mreq_max {
	s32 mr_ifindex;
	u16 mr_type;
	u16 mr_alen;
	u8 mr_address[MAX_ADDR_LEN];
};
static_assert(sizeof(packet_mreq_max) == 40);
constexpr int PACKET_MREQ_MIN = 16;

// While kept in the sock, tp_packets counts queued frames only; packet_getsockopt adds the drops
// when it reports.
struct tpacket_stats {
	u32 tp_packets;
	u32 tp_drops;
};
static_assert(sizeof(tpacket_stats) == 8);

struct tpacket_auxdata {
	u32 tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u16 tp_vlan_tci;
	u16 tp_padding;
};
static_assert(sizeof(tpacket_auxdata) == 20);

// One membership of a socket. count tells how often the same request was added, while the device
// hears only of the first add and the last drop. The device is kept by index, so an entry may
// outlive it.
struct packet_mclist {
	packet_mclist* next;
	int ifindex;
	int count;
	u16 type;
	u16 alen;
	u8 addr[MAX_ADDR_LEN];
};

// The lock of the list of every packet sock (below).
extern rwlock_t sklist_lock;

// running says that prot_hook is installed and holds a sock reference. num is the protocol in
// network byte order; it outlasts a device going down so that the hook can return. ifindex is 0
// when no device is chosen and -1 after the bound device was unregistered.
struct packet_sock {
	sock sk;
	tpacket_stats stats;
	ptype prot_hook;
	spinlock_t bind_lock;
	unsigned running : 1, auxdata : 1, origdev : 1;
	int ifindex;
	u16 num;
	packet_mclist* mclist;
	list_head sklist_link __guarded_by(sklist_lock);   // on sklist
};

packet_sock* pkt_sk(sock* sk) { return container_of(sk, &packet_sock::sk); }

// Carries the address and full length from the receive handler to packet_recvmsg. SOCK_PACKET
// frames use pkt and leave origlen unset; the others use ll.
struct packet_skb_cb {
	u32 origlen;
	union {
		sockaddr_pkt pkt;
		sockaddr_ll ll;
	} sa;
};
static_assert(sizeof(packet_skb_cb) <= sizeof(skbuff::cb));
packet_skb_cb* PACKET_SKB_CB(skbuff* skb) { return reinterpret_cast<packet_skb_cb*>(skb->cb); }

// Swaps the two bytes, so 0x0008 becomes 0x0800.
u16 ntohs_(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }

// obj_size makes sk_alloc reserve a whole packet_sock, without which pkt_sk would reach past the
// allocation.
proto packet_proto = {
	.obj_size = sizeof(packet_sock),
	.name = "PACKET",
};

// The namespace's packet socks.
list_head sklist = { &sklist, &sklist };
// Readers are the notifier and the /proc listing; creation and release take it for writing.
rwlock_t sklist_lock;

extern const socket_ops packet_ops;
extern const socket_ops packet_ops_spkt;

// Room a device wants in front of and behind a frame.
unsigned ll_reserved_space(const net_device* dev) { return ((dev->link_header_len + dev->extra_headroom) & ~15u) + 16; }
// Rounding down to 16 and adding 16 gives more than was asked for: 14 becomes 16, and 18 becomes
// 32.
unsigned ll_allocated_space(const net_device* dev)
{
	return ((dev->link_header_len + dev->extra_headroom + dev->extra_tailroom) & ~15u) + 16;
}

// By now each queued or sent skb must have returned its charge to the sock, which the two warnings
// check.
void packet_sock_destruct(sock* sk)
{
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	if (!sock_flag(sk, SOCK_DEAD)) {
		// The sock's address is a kernel address: it is shown as zero.
		printk("Attempt to release alive packet socket: %08x\n", 0u);
		return;
	}
}

void report_netdown(sock* sk)
{
	sk->sk_err = ENETDOWN;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
}

// ---- Receive -------------------------------------------------------------

int packet_rcv_spkt(skbuff* skb, net_device* dev, ptype* pt, net_device*)
{
	sock* sk = static_cast<sock*>(pt->private_);
	// Takes over the reference passed in, so the return paths free the skb unless it was queued.
	skb_ref held = skb_ref::adopt(skb);
	if (skb->pkt_type == PACKET_LOOPBACK)
		goto out;
	// A shared skb is also in use elsewhere, and the changes below would show there, so work
	// continues on a clone. Assigning to held drops the reference to the original.
	if (skb_shared(skb)) {
		held = skb_ref::adopt(skb_clone(skb, GFP_ATOMIC));
		skb = held.get();
		if (!skb)
			return 0;
	}
	skb_dst_drop(skb);
	(void)skb_push(skb, static_cast<unsigned>(skb->data - skb->mac_header));
	{
		sockaddr_pkt* spkt = &PACKET_SKB_CB(skb)->sa.pkt;
		spkt->spkt_family = dev->type;
		memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
		strlcpy(reinterpret_cast<char*>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
		spkt->spkt_protocol = skb->protocol;
	}
	// The queue takes the skb only on success; after a failure held still frees it.
	if (sock_queue_rcv_skb(sk, skb) == 0)
		held.consumed();
out:
	return 0;
}

// Handler for raw and datagram sockets. It moves the data pointer of an skb that others may share,
// so skb_head and skb_len keep the starting state, and a shared skb is put back to it before this
// handler lets go.
int packet_rcv(skbuff* skb, net_device* dev, ptype* pt, net_device* orig_dev)
{
	sock* sk = static_cast<sock*>(pt->private_);
	packet_sock* po = pkt_sk(sk);
	skb_ref held = skb_ref::adopt(skb);
	if (skb->pkt_type == PACKET_LOOPBACK)
		return 0;
	skb->dev = dev;
	unsigned char* skb_head = skb->data;
	u32 skb_len = skb->len;
	// An incoming frame arrives with data past the link-layer header, so a raw socket steps back
	// to include it. An outgoing frame still starts at that header, so a datagram socket steps
	// over it.
	if (dev->link_header_ops_) {
		if (sk->sk_type != SOCK_DGRAM)
			(void)skb_push(skb, static_cast<unsigned>(skb->data - skb->mac_header));
		else if (skb->pkt_type == PACKET_OUTGOING)
			(void)skb_pull(skb, static_cast<unsigned>(skb->network_header - skb->data));
	}
	u32 snaplen = skb->len;
	bool counted = false;
	{
		sk_filter_prog* fp = sk->sk_attached_filter;
		if (fp) {
			unsigned res;
			{
				bh_guard bh;
				res = sk_run_filter(skb, fp->insns, static_cast<int>(fp->len));
			}
			// A result of 0 refuses the frame, and this is not counted as a drop. Any other result
			// is the number of bytes to keep: 96 on a 1500-byte frame makes snaplen 96.
			if (!res)
				goto drop_n_restore;
			if (snaplen > res)
				snaplen = res;
		}
	}
	// The whole footprint counts against the buffer limit, even when the filter keeps only a few
	// bytes.
	if (static_cast<unsigned>(atomic_read(&sk->sk_rmem_alloc)) + skb->footprint >= static_cast<unsigned>(sk->sk_rcvbuf))
		goto drop_n_acct;
	if (skb_shared(skb)) {
		// The clone has to be made before the pointer is put back, since it must keep the moved
		// position while the other users get the old one.
		skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		held = skb_ref::adopt(nskb);
		skb = nskb;
	}
	{
		packet_skb_cb* cb = PACKET_SKB_CB(skb);
		sockaddr_ll* sll = &cb->sa.ll;
		sll->sll_family = AF_PACKET;
		sll->sll_hatype = dev->type;
		sll->sll_protocol = skb->protocol;
		sll->sll_pkttype = skb->pkt_type;
		// With origdev set, user space sees the device the frame first came in on instead of the
		// one this handler was called for.
		sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
		sll->sll_halen = 0;
		if (dev->link_header_ops_ && dev->link_header_ops_->parse && skb->mac_header) {
			unsigned char haddr[MAX_ADDR_LEN];
			int n = dev->link_header_ops_->parse(skb, haddr);
			if (n > 0) {
				// haddr has room for longer addresses than sll_addr: a 20-byte address is reported
				// as its first 8 bytes with sll_halen 8.
				if (n > 8)
					n = 8;
				memcpy(sll->sll_addr, haddr, n);
				sll->sll_halen = static_cast<u8>(n);
			}
		}
		// Taken before the trim, so that the auxiliary data can tell the real length from the
		// captured one.
		cb->origlen = skb->len;
	}
	if (pskb_trim(skb, snaplen))
		goto drop_n_acct;
	// From here the skb counts in sk_rmem_alloc, the figure tested above, until it is freed.
	skb_set_owner_r(skb, sk);
	// The frame may wait in the queue longer than the device exists, so it keeps no pointer to it.
	skb->dev = nullptr;
	skb_dst_drop(skb);
	{
		spin_irqsave_guard g(&sk->sk_receive_queue.lock);
		po->stats.tp_packets++;
		__skb_queue_tail(&sk->sk_receive_queue, held.release());
	}
	sk->sk_data_ready(sk, static_cast<int>(skb->len));
	return 0;

drop_n_acct:
	{
		spin_irqsave_guard g(&sk->sk_receive_queue.lock);
		po->stats.tp_drops++;
	}
	counted = true;
drop_n_restore:
	(void)counted;
	// An unshared skb is about to be freed by held, so only a shared one needs its old position
	// back.
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
	return 0;
}

// ---- Sending -------------------------------------------------------------

int packet_sendmsg_spkt(kiocb*, socket* so, msghdr* msg, size_t len)
{
	sock* sk = so->sk;
	auto* saddr = static_cast<sockaddr_pkt*>(msg->msg_name);
	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr)))
		return -EINVAL;
	// Only the 18-byte form contains a protocol. A 16-byte address sends with protocol 0.
	u16 proto = msg->msg_namelen == static_cast<int>(sizeof(sockaddr_pkt)) ? saddr->spkt_protocol : 0;
	// The name comes from the caller and may fill all 14 bytes, so the end is forced before the
	// lookup.
	saddr->spkt_device[13] = 0;
	net_device* d = dev_get_by_name(sock_net(sk), reinterpret_cast<const char*>(saddr->spkt_device));
	if (!d)
		return -ENODEV;
	netdev_ref dev(d);
	if (!(dev_flags(d) & IFF_UP))
		return -ENETDOWN;
	// len includes the link-layer header: an mtu of 1500 and a 14-byte header allow 1514.
	if (len > d->mtu + d->link_header_len)
		return -EMSGSIZE;
	// The caller's bytes start with the link-layer header: a frame shorter
	// than that header would make the receive side read past its end.
	if (d->link_header_ops_ && len < d->link_header_len)
		return -EINVAL;
	skbuff* skb = sock_wmalloc(sk, len + ll_reserved_space(d), 0, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	skb_reserve(skb, static_cast<int>(ll_reserved_space(d)));
	skb_reset_network_header(skb);
	// The network header was marked at the reserved position. Stepping back by the header length
	// puts the caller's link-layer header in front of that mark.
	if (d->link_header_ops_) {
		skb->data -= d->link_header_len;
		skb->tail -= d->link_header_len;
	}
	int err = memcpy_fromiovec(skb_put(skb, static_cast<unsigned>(len)), msg->msg_iov, static_cast<int>(len));
	skb->protocol = proto;
	skb->dev = d;
	skb->priority = sk->sk_priority;
	if (err) {
		kfree_skb(skb);
		return err;
	}
	(void)dev_queue_xmit(skb);
	// The transmit result is not reported; the caller gets len once the frame was handed over.
	return static_cast<int>(len);
}

int packet_sendmsg(kiocb*, socket* so, msghdr* msg, size_t len)
{
	sock* sk = so->sk;
	packet_sock* po = pkt_sk(sk);
	auto* saddr = static_cast<sockaddr_ll*>(msg->msg_name);
	int ifindex;
	u16 proto;
	const u8* addr = nullptr;
	// Without an address the bound device and protocol apply, and a datagram frame is built with a
	// null destination.
	if (!saddr) {
		ifindex = po->ifindex;
		proto = po->num;
	} else {
		if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_ll)))
			return -EINVAL;
		// A long hardware address runs past the struct's 20 bytes: sll_halen 20 needs 12 + 20 = 32
		// bytes of name.
		if (msg->msg_namelen < saddr->sll_halen + static_cast<int>(__builtin_offsetof(sockaddr_ll, sll_addr)))
			return -EINVAL;
		ifindex = saddr->sll_ifindex;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
	}
	net_device* d = dev_get_by_index(sock_net(sk), ifindex);
	if (!d)
		return -ENXIO;
	netdev_ref dev(d);
	// Raw callers supply the link-layer header, so their limit is mtu plus that header. For
	// datagram sockets it is added here, and the limit is mtu alone.
	unsigned reserve = so->type == SOCK_RAW ? d->link_header_len : 0;
	if (!(dev_flags(d) & IFF_UP))
		return -ENETDOWN;
	if (len > d->mtu + reserve)
		return -EMSGSIZE;
	// A raw frame must hold the link-layer header it claims to carry.
	if (so->type == SOCK_RAW && d->link_header_ops_ && len < reserve)
		return -EINVAL;
	int err;
	skbuff* skb = sock_alloc_send_skb(sk, len + ll_allocated_space(d), msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	skb_ref held = skb_ref::adopt(skb);
	skb_reserve(skb, static_cast<int>(ll_reserved_space(d)));
	// Marked before create puts a header in front, so on a datagram frame the mark stays at the
	// payload.
	skb_reset_network_header(skb);
	if (so->type == SOCK_DGRAM && d->link_header_ops_ &&
		d->link_header_ops_->create(skb, d, ntohs_(proto), addr, nullptr, static_cast<unsigned>(len)) < 0) {
		return -EINVAL;
	}
	err = memcpy_fromiovec(skb_put(skb, static_cast<unsigned>(len)), msg->msg_iov, static_cast<int>(len));
	if (err)
		return err;
	skb->protocol = proto;
	skb->dev = d;
	skb->priority = sk->sk_priority;
	// dev_queue_xmit takes the skb whatever it returns, so held must let go first.
	err = dev_queue_xmit(held.release());
	// NET_XMIT_CN only signals congestion and counts as sent; other positive results become
	// -ENOBUFS.
	if (err > 0 && err != NET_XMIT_CN)
		return -ENOBUFS;
	if (err < 0)
		return err;
	return static_cast<int>(len);
}

// ---- Binding -------------------------------------------------------------

void unregister_hook(packet_sock* po, bool wait)
{
	po->running = 0;
	// With num at 0 a later NETDEV_UP will not install the hook again. A caller that wants to keep
	// the protocol must read it before this.
	po->num = 0;
	if (wait)
		dev_remove_pack(&po->prot_hook);
	else
		__dev_remove_pack(&po->prot_hook);
	// Returns the reference taken by register_hook, after the hook is gone.
	sock_put(&po->sk);
}

// prot_hook must be filled in and not yet installed. The handler reaches the sock through
// private_, and the extra reference keeps it alive for that.
void register_hook(packet_sock* po)
{
	dev_add_pack(&po->prot_hook);
	sock_hold(&po->sk);
	po->running = 1;
}

// Moves the socket to a new device and protocol. A null dev means any device, and protocol 0
// leaves the socket without a hook. The reference to dev stays with the caller.
int packet_do_bind(sock* sk, net_device* dev, u16 protocol)
{
	packet_sock* po = pkt_sk(sk);
	sock_guard guard(sk);
	bool down = false;
	{
		spin_guard g(&po->bind_lock);
		if (po->running) {
			// The waiting form of removal may block, which is not allowed under a spinlock.
			g.unlock();
			unregister_hook(po, true);
			g.lock();
		}
		po->num = protocol;
		po->prot_hook.protocol = protocol;
		// No device reference is kept here; packet_notifier clears the pointer when the device is
		// unregistered.
		po->prot_hook.device = dev;
		po->ifindex = dev ? dev->ifindex : 0;
		if (protocol) {
			// Binding to a device that is down still returns 0 and raises ENETDOWN on the sock.
			// The notifier installs the hook when the device comes up.
			if (!dev || (dev_flags(dev) & IFF_UP))
				register_hook(po);
			else
				down = true;
		}
	}
	if (down)
		report_netdown(sk);
	return 0;
}

int packet_bind_spkt(socket* so, void* uaddr, int addr_len)
{
	sock* sk = so->sk;
	if (addr_len != static_cast<int>(sizeof(sockaddr)))
		return -EINVAL;
	// Room for 14 name bytes and a terminator, as the caller's name may have none.
	char name[15];
	memcpy(name, static_cast<sockaddr*>(uaddr)->sa_data, 14);
	name[14] = 0;
	net_device* dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	// num is read as an argument, before packet_do_bind clears it by removing the old hook.
	int err = packet_do_bind(sk, dev, pkt_sk(sk)->num);
	netdev_ref_put(dev);
	return err;
}

int packet_bind(socket* so, void* uaddr, int addr_len)
{
	auto* sll = static_cast<sockaddr_ll*>(uaddr);
	sock* sk = so->sk;
	if (addr_len < static_cast<int>(sizeof(sockaddr_ll)))
		return -EINVAL;
	if (sll->sll_family != AF_PACKET)
		return -EINVAL;
	net_device* dev = nullptr;
	if (sll->sll_ifindex) {
		dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
		if (!dev)
			return -ENODEV;
	}
	// A zero protocol in the address keeps the present one.
	int err = packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
	if (dev)
		netdev_ref_put(dev);
	return err;
}

// ---- Memberships ---------------------------------------------------------

int packet_dev_mc(net_device* dev, const packet_mclist* i, int what)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		if (what > 0)
			return dev_mc_add(dev, i->addr, i->alen, 0);
		return dev_mc_delete(dev, i->addr, i->alen, 0);
	case PACKET_MR_PROMISC:
		// what is +1 or -1. The device keeps a count, so several sockets can ask for the same mode
		// independently.
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	default:
		return 0;
	}
}

void packet_dev_mclist(net_device* dev, packet_mclist* i, int what)
{
	for (; i; i = i->next)
		if (i->ifindex == dev->ifindex)
			(void)packet_dev_mc(dev, i, what);
}

int packet_mc_add(sock* sk, const packet_mreq_max* mreq)
{
	packet_sock* po = pkt_sk(sk);
	rtnl_guard g;
	net_device* dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
	if (!dev)
		return -ENODEV;
	// Keeps the address length within what the device uses, before the compare and copy below rely
	// on it.
	if (mreq->mr_alen > dev->addr_len)
		return -EINVAL;
	auto* i = static_cast<packet_mclist*>(kmalloc(sizeof(packet_mclist), GFP_KERNEL));
	if (!i)
		return -ENOBUFS;
	for (packet_mclist* ml = po->mclist; ml; ml = ml->next)
		if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
			memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
			// A repeated request only raises the count, and the entry allocated in advance is
			// freed.
			ml->count++;
			kfree(i);
			return 0;
		}
	i->type = mreq->mr_type;
	i->ifindex = mreq->mr_ifindex;
	i->alen = mreq->mr_alen;
	memcpy(i->addr, mreq->mr_address, i->alen);
	i->count = 1;
	i->next = po->mclist;
	po->mclist = i;
	// The entry is linked before the device is asked. The rtnl lock is held throughout, so on
	// failure it is still the head and is simply unlinked.
	int err = packet_dev_mc(dev, i, 1);
	if (err) {
		po->mclist = i->next;
		kfree(i);
	}
	return err;
}

int packet_mc_drop(sock* sk, const packet_mreq_max* mreq)
{
	rtnl_guard g;
	for (packet_mclist** mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
		packet_mclist* ml = *mlp;
		if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
			memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
			// After two equal adds the first drop leaves count 1, and the second undoes the device
			// setting and frees the entry.
			if (--ml->count == 0) {
				*mlp = ml->next;
				net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
				// The device may be gone already; then only the entry has to be freed.
				if (dev)
					(void)packet_dev_mc(dev, ml, -1);
				kfree(ml);
			}
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}

// Drops what is left when the socket closes. Each entry is undone once whatever its count, because
// the device was told of it only once.
void packet_flush_mclist(sock* sk)
{
	packet_sock* po = pkt_sk(sk);
	if (!po->mclist)
		return;
	rtnl_guard g;
	while (packet_mclist* ml = po->mclist) {
		po->mclist = ml->next;
		net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
		if (dev)
			(void)packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
}

int packet_setsockopt(socket* so, int level, int optname, user_ptr<char> optval, int optlen)
{
	sock* sk = so->sk;
	packet_sock* po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		if (optlen < PACKET_MREQ_MIN)
			return -EINVAL;
		packet_mreq_max mreq = {};
		// Longer options are cut to the 40 bytes of the struct.
		int len = optlen > static_cast<int>(sizeof(mreq)) ? static_cast<int>(sizeof(mreq)) : optlen;
		if (copy_from_user(&mreq, optval, len))
			return -EFAULT;
		// The bytes passed must cover the stated address: mr_alen 6 fits the minimum of 16, while
		// mr_alen 20 needs 8 + 20 = 28.
		if (len < mreq.mr_alen + static_cast<int>(__builtin_offsetof(packet_mreq_max, mr_address)))
			return -EINVAL;
		return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
	}
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV: {
		if (optlen < static_cast<int>(sizeof(int)))
			return -EINVAL;
		int val;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		if (optname == PACKET_AUXDATA)
			po->auxdata = !!val;
		else
			po->origdev = !!val;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

int packet_getsockopt(socket* so, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	sock* sk = so->sk;
	packet_sock* po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int len;
	if (int err = sockopt_answer_len(optlen, &len))
		return err;
	switch (optname) {
	case PACKET_STATISTICS: {
		tpacket_stats st;
		{
			bh_guard bh;
			spin_irqsave_guard g(&sk->sk_receive_queue.lock);
			st = po->stats;
			// Reading resets the counters. Copy and reset share one lock hold, so no frame is lost
			// between them.
			po->stats = {};
		}
		// User space expects the total seen: 10 queued and 3 dropped are reported as 13 and 3.
		st.tp_packets += st.tp_drops;
		return sockopt_answer(optval, optlen, len, &st, sizeof(st));
	}
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV: {
		int val = optname == PACKET_AUXDATA ? po->auxdata : po->origdev;
		return sockopt_answer(optval, optlen, len, &val, sizeof(val));
	}
	default:
		return -ENOPROTOOPT;
	}
}

// ---- Reading and names ---------------------------------------------------

int packet_recvmsg(kiocb*, socket* so, msghdr* msg, size_t len, int flags)
{
	sock* sk = so->sk;
	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC))
		return -EINVAL;
	int err;
	skbuff* skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	// The length follows the data stored at receive time: 18 for SOCK_PACKET, otherwise 12 plus
	// sll_halen, which makes at most 20.
	if (so->type == SOCK_PACKET)
		msg->msg_namelen = sizeof(sockaddr_pkt);
	else
		msg->msg_namelen = PACKET_SKB_CB(skb)->sa.ll.sll_halen + __builtin_offsetof(sockaddr_ll, sll_addr);
	size_t copied = skb->len;
	if (copied > len) {
		copied = len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, static_cast<int>(copied));
	if (err) {
		skb_free_datagram(sk, skb);
		return err;
	}
	// The time stamp goes out as a control message if asked for; otherwise it is kept in the sock
	// for the time stamp ioctls.
	if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_RCVTSTAMPNS))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->stamp;
	if (msg->msg_name)
		memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, msg->msg_namelen);
	if (pkt_sk(sk)->auxdata) {
		// Zeroed as a whole, so the padding carries no stack bytes to user space.
		tpacket_auxdata aux = {};
		aux.tp_status = TP_STATUS_USER;
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			aux.tp_status |= TP_STATUS_CSUMNOTREADY;
		// tp_len is the length before the filter's cut and tp_snaplen the length kept.
		aux.tp_len = PACKET_SKB_CB(skb)->origlen;
		aux.tp_snaplen = skb->len;
		aux.tp_mac = 0;
		aux.tp_net = static_cast<u16>(skb->network_header ? skb->network_header - skb->data : 0);
		aux.tp_vlan_tci = skb->vlan_tag;
		(void)put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
	}
	// With MSG_TRUNC the caller learns the full queued length, even if its buffer took less.
	int ret = static_cast<int>(flags & MSG_TRUNC ? skb->len : copied);
	skb_free_datagram(sk, skb);
	return ret;
}

int packet_getname_spkt(socket* so, void* uaddr, int* uaddr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	auto* sa = static_cast<sockaddr*>(uaddr);
	sock* sk = so->sk;
	sa->sa_family = AF_PACKET;
	memset(sa->sa_data, 0, sizeof(sa->sa_data));
	net_device* dev = dev_get_by_index(sock_net(sk), pkt_sk(sk)->ifindex);
	if (dev) {
		strncpy(sa->sa_data, dev->name, 14);
		netdev_ref_put(dev);
	}
	*uaddr_len = sizeof(*sa);
	return 0;
}

// If the socket has no device, or the device is gone, type and address length stay 0 and the
// returned length is 12.
int packet_getname(socket* so, void* uaddr, int* uaddr_len, int peer)
{
	if (peer)
		return -EOPNOTSUPP;
	sock* sk = so->sk;
	packet_sock* po = pkt_sk(sk);
	auto* sll = static_cast<sockaddr_ll*>(uaddr);
	memset(sll, 0, sizeof(*sll));
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = po->ifindex;
	sll->sll_protocol = po->num;
	net_device* dev = dev_get_by_index(sock_net(sk), po->ifindex);
	if (dev) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len > 8 ? 8 : dev->addr_len;
		memcpy(sll->sll_addr, dev->address, sll->sll_halen);
		netdev_ref_put(dev);
	}
	*uaddr_len = __builtin_offsetof(sockaddr_ll, sll_addr) + sll->sll_halen;
	return 0;
}

int packet_ioctl(socket* so, unsigned cmd, unsigned long arg)
{
	sock* sk = so->sk;
	switch (cmd) {
	case SIOCOUTQ:
		return put_user(atomic_read(&sk->sk_wmem_alloc), user_ptr<int>::from_addr(arg)) ? -EFAULT : 0;
	case SIOCINQ: {
		int amount = 0;
		{
			// The lock keeps a reader from taking and freeing the skb between the peek and the
			// read of its length. The answer is the next frame's length, not the sum of the queue.
			spin_irqsave_guard g(&sk->sk_receive_queue.lock);
			skbuff* skb = skb_peek(&sk->sk_receive_queue);
			if (skb)
				amount = static_cast<int>(skb->len);
		}
		return put_user(amount, user_ptr<int>::from_addr(arg)) ? -EFAULT : 0;
	}
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, user_ptr<s32>::from_addr(arg));
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, user_ptr<s32>::from_addr(arg));
	default:
		// The IPv4 configuration requests (routes, ARP, SIOCSIFFLAGS to
		// SIOCSIFNETMASK) belong to the IPv4 family, which does not exist
		// yet: like everything else they go to the device code.
		return -ENOIOCTLCMD;
	}
}

// ---- Life ----------------------------------------------------------------

int packet_release(socket* so)
{
	sock* sk = so->sk;
	if (!sk)
		return 0;
	packet_sock* po = pkt_sk(sk);
	{
		bh_guard bh;
		write_lock_guard g(&sklist_lock);
		// Off the list first: the notifier could otherwise find the sock and install its hook
		// again after the removal below.
		list_del_init(&po->sklist_link);
		sock_prot_inuse_add(sock_net(sk), &packet_proto, -1);
	}
	if (po->running)
		unregister_hook(po, true);
	packet_flush_mclist(sk);
	sock_orphan(sk);
	so->sk = nullptr;
	// Purged once the hook is gone, so no new frames arrive, and the receive charge is returned
	// before the destructor checks it.
	skb_queue_purge(&sk->sk_receive_queue);
	sock_put(sk);
	return 0;
}

int packet_create(net_namespace* net, socket* so, int protocol)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	// Type decides everything that follows: SOCK_PACKET gets its own operations and handler, the
	// other two share theirs.
	if (so->type != SOCK_DGRAM && so->type != SOCK_RAW && so->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	so->state = SS_UNCONNECTED;
	sock* sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	so->ops = so->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(so, sk);
	packet_sock* po = pkt_sk(sk);
	sk->sk_family = AF_PACKET;
	po->num = static_cast<u16>(protocol);
	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_lock);
	INIT_LIST_HEAD(unshared_addr(po->sklist_link));
	po->prot_hook.receive = so->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->prot_hook.private_ = sk;
	// Protocol 0 creates a socket that receives nothing until a bind names a protocol.
	if (protocol) {
		po->prot_hook.protocol = static_cast<u16>(protocol);
		register_hook(po);
	}
	bh_guard bh;
	write_lock_guard g(&sklist_lock);
	list_add(&po->sklist_link, &sklist);
	sock_prot_inuse_add(net, &packet_proto, 1);
	return 0;
}

// Follows device changes for the bound sockets. Going down removes the hook but keeps num and
// ifindex, so coming up can restore it. Unregistering also undoes memberships and cuts the tie to
// the device for good.
int packet_notifier(notifier*, unsigned long msg, void* data)
{
	auto* dev = static_cast<net_device*>(data);
	read_lock_guard rg(&sklist_lock);
	list_for_each(pos, &sklist) {
		packet_sock* po = container_of(pos, &packet_sock::sklist_link);
		sock* sk = &po->sk;
		switch (msg) {
		case NETDEV_UNREGISTER:
			packet_dev_mclist(dev, po->mclist, -1);
			[[fallthrough]];
		case NETDEV_DOWN:
			if (dev->ifindex == po->ifindex) {
				spin_guard g(&po->bind_lock);
				if (po->running) {
					// unregister_hook would clear num, which NETDEV_UP needs, so the steps are
					// done here. The form that does not wait is used because spinlocks are held.
					__dev_remove_pack(&po->prot_hook);
					sock_put(sk);
					po->running = 0;
					report_netdown(sk);
				}
				// Runs even when the hook was already removed by an earlier NETDEV_DOWN. Index -1
				// keeps a later device with the same index from matching.
				if (msg == NETDEV_UNREGISTER) {
					po->ifindex = -1;
					po->prot_hook.device = nullptr;
				}
			}
			break;
		case NETDEV_UP: {
			spin_guard g(&po->bind_lock);
			if (dev->ifindex == po->ifindex && po->num && !po->running)
				register_hook(po);
			break;
		}
		default:
			break;
		}
	}
	return NOTIFIER_RESULT_DONE;
}

notifier packet_netdev_notifier = { packet_notifier, nullptr, 0 };

// Has no socket options, so memberships, auxdata and origdev are out of reach for SOCK_PACKET.
const socket_ops packet_ops_spkt = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

const socket_ops packet_ops = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

const sock_family packet_family = { AF_PACKET, packet_create, nullptr };

// Lists the sockets on sklist under the read lock. The protocol is swapped to host order, and R
// shows whether the hook is installed.
int packet_seq_show(seq_stream* seq, void*)
{
	seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
	read_lock_guard g(&sklist_lock);
	list_for_each(pos, &sklist) {
		packet_sock* po = container_of(pos, &packet_sock::sklist_link);
		sock* s = &po->sk;
		// The sock's address is a kernel address: the column shows zero.
		seq_printf(seq, "%08x %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", 0u, atomic_read(&s->sk_refcnt),
			s->sk_type, ntohs_(po->num), po->ifindex, po->running ? 1 : 0,
			static_cast<unsigned>(atomic_read(&s->sk_rmem_alloc)), sock_i_uid(s), sock_i_ino(s));
	}
	return 0;
}

int packet_seq_open(inode* ino, file* f) { return single_open_net(ino, f, packet_seq_show); }

const file_ops packet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = single_release_net,
};

int packet_net_init(net_namespace* net)
{
	return proc_net_fops_create(net, "packet", 0444, &packet_seq_fops) ? 0 : -ENOMEM;
}

void packet_net_exit(net_namespace* net) { proc_net_remove(net, "packet"); }

pernet_operations packet_net_ops = {
	.list = {},
	.init = packet_net_init,
	.exit = packet_net_exit,
};

int __init packet_init()
{
	// Comes before the family is registered, since packet_create allocates from packet_proto.
	int rc = proto_register(&packet_proto, 0);
	if (rc)
		return rc;
	(void)sock_register(&packet_family);
	if (register_pernet_subsys(&packet_net_ops))
		return -ENOMEM;
	return register_netdevice_notifier(&packet_netdev_notifier);
}

} // namespace

device_initcall(packet_init);

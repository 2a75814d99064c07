// ARP: the IPv4 neighbour table, building and sending requests and
// replies, receiving them with the proxy and per-interface policies,
// next-hop resolution, the ioctls and /proc/net/arp.
#include <zuvex/net/arp.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/if.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netfilter.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/byteorder.h>
#include <zuvex/capability.h>
#include <zuvex/kernel.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/notifier.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

constexpr unsigned NF_ARP_IN = 0, NF_ARP_OUT = 1;
constexpr u16 ARPHRD_NETROM = 0, ARPHRD_AX25 = 3, ARPHRD_IEEE802 = 6, ARPHRD_DLCI = 15, ARPHRD_IEEE802_TR = 800,
	ARPHRD_FDDI = 774, ARPHRD_INFINIBAND = 32;

u32 arp_key_hash(const void* pkey, const net_device* dev, u32 rnd)
{
	u32 key;
	memcpy(&key, pkey, 4);
	return jhash_2words(key, static_cast<u32>(dev->ifindex), rnd);
}

void arp_send_probe(neighbour* n, skbuff* skb);
void arp_report_error(neighbour* n, skbuff* skb);
int arp_neigh_construct(neighbour* n);
void arp_proxy_redo(skbuff* skb);

const neigh_output_ops arp_noheader_ops = {
	AF_INET, nullptr, nullptr, dev_queue_xmit, dev_queue_xmit, dev_queue_xmit, dev_queue_xmit,
};
const neigh_output_ops arp_resolve_ops = {
	AF_INET, arp_send_probe, arp_report_error, neigh_resolve_output, neigh_connected_output, dev_queue_xmit,
	dev_queue_xmit,
};
const neigh_output_ops arp_cached_header_ops = {
	AF_INET, arp_send_probe, arp_report_error, neigh_resolve_output, neigh_resolve_output, dev_queue_xmit,
	dev_queue_xmit,
};

u32 key_of(const neighbour* n)
{
	u32 k;
	memcpy(&k, n->key, 4);
	return k;
}

int arp_neigh_construct(neighbour* n)
{
	u32 addr = key_of(n);
	net_device* dev = n->device;
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -EINVAL;
	n->addr_type = inet_addr_type(&init_net, addr);
	neigh_parms* old = n->parms_ref;
	n->parms_ref = idev->arp_parms;
	atomic_inc(&n->parms_ref->refcount);
	neigh_parms_put(old);
	if (!dev->link_header_ops_) {
		n->state = NUD_NOARP;
		n->ops_ref = &arp_noheader_ops;
		n->out = n->ops_ref->xmit;
		return 0;
	}
	if (n->addr_type == RTN_MULTICAST) {
		n->state = NUD_NOARP;
		(void)arp_multicast_map(addr, n->lladdr, dev, 1);
	} else if (dev_flags(dev) & (IFF_NOARP | IFF_LOOPBACK)) {
		n->state = NUD_NOARP;
		memcpy(n->lladdr, dev->address, dev->addr_len);
	} else if (n->addr_type == RTN_BROADCAST || (dev_flags(dev) & IFF_POINTOPOINT)) {
		n->state = NUD_NOARP;
		memcpy(n->lladdr, dev->broadcast, dev->addr_len);
	}
	n->ops_ref = dev->link_header_ops_->cache ? &arp_cached_header_ops : &arp_resolve_ops;
	n->out = (n->state & NUD_VALID) ? n->ops_ref->fast_output : n->ops_ref->slow_output;
	return 0;
}

void arp_report_error(neighbour*, skbuff* skb)
{
	if (skb->dst && skb->dst->ops->link_failure)
		skb->dst->ops->link_failure(skb);
	kfree_skb(skb);
}

void arp_send_probe(neighbour* n, skbuff* skb)
{
	net_device* dev = n->device;
	u32 target = key_of(n);
	u32 saddr = 0;
	in_device* idev = in_dev_get(dev);
	if (!idev)
		return;
	u32 pkt_src = 0;
	if (skb && skb->network_header)
		memcpy(&pkt_src, skb->network_header + 12, 4);
	switch (in_dev_arp_announce(idev)) {
	case 1:
		if (skb && inet_addr_type(&init_net, pkt_src) == RTN_LOCAL && inet_addr_on_link(idev, target, pkt_src))
			saddr = pkt_src;
		break;
	case 2:
		break;
	default:
		if (skb && inet_addr_type(&init_net, pkt_src) == RTN_LOCAL)
			saddr = pkt_src;
		break;
	}
	in_dev_put(idev);
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
	int probes = atomic_read(&n->probe_count) - n->parms_ref->ucast_solicit;
	const u8* dst_ha = nullptr;
	u8 ha[MAX_ADDR_LEN];
	if (probes < 0) {
		if (!(n->state & NUD_VALID))
			printk("<7>trying to ucast probe in NUD_INVALID\n");
		memcpy(ha, n->lladdr, dev->addr_len);
		dst_ha = ha;
	} else if (probes - n->parms_ref->app_solicit < 0) {
		return;
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_ha, dev->address, nullptr);
}

int arp_xmit_finish(skbuff* skb) { return dev_queue_xmit(skb); }

// Whether the ignore policy lets us answer for tip (sip asking).
bool arp_ignore(in_device* idev, u32 sip, u32 tip)
{
	int scope;
	switch (in_dev_arp_ignore(idev)) {
	case 0:
		return false;
	case 1:
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2:
		scope = RT_SCOPE_HOST;
		break;
	case 3:
		sip = 0;
		scope = RT_SCOPE_LINK;
		break;
	case 8:
		return true;
	default:
		return false;
	}
	return !inet_confirm_local_addr(idev, sip, tip, scope);
}

bool arp_filter(u32 sip, u32 tip, net_device* dev)
{
	flow_key fl = {};
	fl.daddr = sip;
	fl.saddr = tip;
	rt_cache_entry* rt = nullptr;
	if (ip_route_output_key(&init_net, &rt, &fl))
		return true;
	bool flag = rt->u_dst.device != dev;
	ip_rt_put(rt);
	return flag;
}

bool arp_fwd_proxy(in_device* idev, rt_cache_entry* rt)
{
	if (!in_dev_proxy_arp(idev))
		return false;
	int imi = in_dev_conf(idev, IPV4_DEVCONF_MEDIUM_ID);
	if (imi <= 0)
		return imi == 0;
	in_device* out = __in_dev_get(rt->u_dst.device);
	int omi = out ? in_dev_conf(out, IPV4_DEVCONF_MEDIUM_ID) : 0;
	return omi != -1 && omi != imi;
}

int arp_process(skbuff* skb)
{
	net_device* dev = skb->dev;
	in_device* idev = in_dev_get(dev);
	auto* arp = reinterpret_cast<arphdr*>(skb->network_header);
	if (!idev)
		goto out;
	{
		u16 hrd = ntohs(arp->ar_hrd), pro = ntohs(arp->ar_pro);
		switch (dev->type) {
		case ARPHRD_ETHER:
		case ARPHRD_IEEE802:
		case ARPHRD_FDDI:
		case ARPHRD_IEEE802_TR:
			if ((hrd != ARPHRD_ETHER && hrd != ARPHRD_IEEE802) || pro != ETH_P_IP)
				goto out;
			break;
		case ARPHRD_NETROM:
			if (hrd != ARPHRD_NETROM || pro != 0x00cc)
				goto out;
			break;
		case ARPHRD_AX25:
			if (hrd != ARPHRD_AX25 || pro != 0x00cc)
				goto out;
			break;
		default:
			if (pro != ETH_P_IP || hrd != dev->type)
				goto out;
			break;
		}
		u16 op = ntohs(arp->ar_op);
		if (op != ARPOP_REPLY && op != ARPOP_REQUEST)
			goto out;
		unsigned char* arp_ptr = reinterpret_cast<unsigned char*>(arp + 1);
		unsigned char* sha = arp_ptr;
		arp_ptr += dev->addr_len;
		u32 sip, tip;
		memcpy(&sip, arp_ptr, 4);
		arp_ptr += 4 + dev->addr_len;
		memcpy(&tip, arp_ptr, 4);
		if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
			goto out;
		if (dev->type == ARPHRD_DLCI)
			sha = dev->broadcast;
		if (sip == 0) {
			if (op == ARPOP_REQUEST && inet_addr_type(&init_net, tip) == RTN_LOCAL && !arp_ignore(idev, sip, tip))
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
			goto out;
		}
		if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
			rt_cache_entry* rt = skb_rtable(skb);
			unsigned addr_type = rt->route_type;
			if (addr_type == RTN_LOCAL) {
				bool dont_send = arp_ignore(idev, sip, tip);
				if (!dont_send && in_dev_arpfilter(idev))
					dont_send = arp_filter(sip, tip, dev);
				if (!dont_send) {
					neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
					if (n) {
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
						neigh_release(n);
					}
				}
				goto out;
			}
			if (in_dev_forward(idev) && addr_type == RTN_UNICAST && rt->u_dst.device != dev &&
				(arp_fwd_proxy(idev, rt) || pneigh_lookup(&arp_tbl, &init_net, &tip, dev, 0))) {
				neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n)
					neigh_release(n);
				if (neigh_skb_locally_enqueued(skb) || skb->pkt_type == PACKET_HOST ||
					idev->arp_parms->proxy_delay == 0) {
					arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
				} else {
					pneigh_enqueue(&arp_tbl, idev->arp_parms, skb);
					in_dev_put(idev);
					return 0;
				}
				goto out;
			}
		}
		// Update the table from what the sender told.
		neighbour* n = neigh_lookup(&arp_tbl, &sip, dev);
		if (ipv4_conf_all(IPV4_DEVCONF_ARP_ACCEPT)) {
			if (!n && op == ARPOP_REPLY && inet_addr_type(&init_net, sip) == RTN_UNICAST) {
				n = neigh_create(&arp_tbl, &sip, dev);
				if (IS_ERR(n))
					n = nullptr;
			}
		}
		if (n) {
			u8 state = NUD_REACHABLE;
			bool override = time_after(jiffies, n->last_updated + n->parms_ref->locktime);
			if (op != ARPOP_REPLY || skb->pkt_type != PACKET_HOST)
				state = NUD_STALE;
			(void)neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
			neigh_release(n);
		}
	}
out:
	if (idev)
		in_dev_put(idev);
	kfree_skb(skb);
	return 0;
}

void arp_proxy_redo(skbuff* skb)
{
	skb_reset_network_header(skb);
	(void)arp_process(skb);
}

int arp_rcv(skbuff* skb, net_device* dev, ptype*, net_device*)
{
	if (!pskb_may_pull(skb, arp_hdr_len(dev)))
		goto freeskb;
	{
		auto* arp = reinterpret_cast<arphdr*>(skb->data);
		if (arp->ar_hln != dev->addr_len || (dev_flags(dev) & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST ||
			skb->pkt_type == PACKET_LOOPBACK || arp->ar_pln != 4)
			goto freeskb;
	}
	if (skb_shared(skb)) {
		skbuff* n = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!n)
			return NET_RX_DROP;
		skb = n;
	}
	skb_reset_network_header(skb);
	memset(skb->cb, 0, sizeof(skb->cb));
	if (nf_hooks_active(NFPROTO_ARP, NF_ARP_IN))
		return nf_hook_slow(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process, -2147483647 - 1);
	return arp_process(skb);
freeskb:
	kfree_skb(skb);
	return NET_RX_DROP;
}

ptype arp_packet_type = { .protocol = htons(ETH_P_ARP), .device = nullptr, .receive = arp_rcv };

int arp_netdev_event(notifier*, unsigned long event, void* ptr)
{
	auto* dev = static_cast<net_device*>(ptr);
	if (event == NETDEV_CHANGEADDR) {
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_drop_all(&init_net, 0);
	}
	return NOTIFIER_RESULT_DONE;
}
notifier arp_netdev_notifier = { arp_netdev_event, nullptr, 0 };

// /proc/net/arp -----------------------------------------------------------------------

constexpr int HBUFFERLEN = 30;

void arp_format_entry(seq_stream* seq, u32 ip, const net_device* dev, const u8* ha, unsigned flags)
{
	char hbuffer[HBUFFERLEN];
	int k = 0;
	for (int j = 0; j < dev->addr_len && j < 9 && k < HBUFFERLEN - 3; j++) {
		static const char hex[] = "0123456789abcdef";
		hbuffer[k++] = hex[(ha[j] >> 4) & 15];
		hbuffer[k++] = hex[ha[j] & 15];
		hbuffer[k++] = ':';
	}
	if (k)
		k--;
	hbuffer[k] = 0;
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%pI4", &ip);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev->type, flags, hbuffer, dev->name);
}

int arp_seq_show(seq_stream* seq, void*)
{
	seq_printf(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	bh_guard bh;
	read_lock_guard g(&arp_tbl.lock);
	for (unsigned i = 0; i <= arp_tbl.hash_mask; i++) {
		for (neighbour* n = arp_tbl.buckets[i]; n; n = n->chain) {
			if (n->state & NUD_NOARP)
				continue;
			unsigned flags = (n->state & NUD_PERMANENT) ? 0x06 : (n->state & NUD_VALID) ? 0x02 : 0;
			u8 ha[MAX_ADDR_LEN];
			{
				spin_guard eg(&n->lock);
				memcpy(ha, n->lladdr, sizeof(ha));
			}
			arp_format_entry(seq, key_of(n), n->device, ha, flags);
		}
	}
	for (unsigned h = 0; h <= PNEIGH_HASHMASK; h++) {
		for (pneigh_entry* p = arp_tbl.phash_buckets[h]; p; p = p->next) {
			u32 ip;
			memcpy(&ip, p->key, 4);
			char tbuf[16];
			snprintf(tbuf, sizeof(tbuf), "%pI4", &ip);
			seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, p->device ? p->device->type : 0, 0x0c,
				"00:00:00:00:00:00", p->device ? p->device->name : "*");
		}
	}
	return 0;
}

int arp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, arp_seq_show); }
const file_ops arp_seq_fops = [] {
	file_ops o = {};
	o.open = arp_seq_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release_net;
	return o;
}();

// ioctls -------------------------------------------------------------------------------

struct arpreq {
	sockaddr arp_pa;
	sockaddr arp_ha;
	int arp_flags;
	sockaddr arp_netmask;
	char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);
constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;

u32 sin_addr_of(const sockaddr* sa)
{
	return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
}

int arp_req_set_proxy(net_device* dev, int on)
{
	if (!dev) {
		ipv4_devconf_all.data[IPV4_DEVCONF_PROXY_ARP - 1] = on;
		return 0;
	}
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -ENXIO;
	in_dev_conf_set(idev, IPV4_DEVCONF_PROXY_ARP, on);
	return 0;
}

int arp_req_set_public(arpreq* r, net_device* dev)
{
	u32 ip = sin_addr_of(&r->arp_pa);
	u32 mask = sin_addr_of(&r->arp_netmask);
	if (mask && mask != htonl(0xffffffff))
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		dev = dev_getbyhwaddr(&init_net, r->arp_ha.sa_family, reinterpret_cast<const u8*>(r->arp_ha.sa_data));
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, &init_net, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_req_set_proxy(dev, 1);
}

net_device* route_device_for(u32 ip, int* err)
{
	flow_key fl = {};
	fl.daddr = ip;
	fl.key_tos = RTO_ONLINK;
	rt_cache_entry* rt = nullptr;
	*err = ip_route_output_key(&init_net, &rt, &fl);
	if (*err)
		return nullptr;
	net_device* dev = rt->u_dst.device;
	ip_rt_put(rt);
	if (!dev)
		*err = -EINVAL;
	return dev;
}

int arp_req_set(arpreq* r, net_device* dev)
{
	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(r, dev);
	u32 ip = sin_addr_of(&r->arp_pa);
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		int err;
		dev = route_device_for(ip, &err);
		if (!dev)
			return err;
	}
	if (r->arp_ha.sa_family != dev->type)
		return -EINVAL;
	neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n) {
		n = neigh_create(&arp_tbl, &ip, dev);
		if (IS_ERR(n))
			return PTR_ERR(n);
	}
	u8 state = NUD_STALE;
	if (r->arp_flags & ATF_PERM)
		state = NUD_PERMANENT;
	int err = neigh_update(n, (r->arp_flags & ATF_COM) ? reinterpret_cast<const u8*>(r->arp_ha.sa_data) : nullptr,
		state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

int arp_req_get(arpreq* r, net_device* dev)
{
	u32 ip = sin_addr_of(&r->arp_pa);
	neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		return -ENXIO;
	{
		bh_guard bh;
		spin_guard g(&n->lock);
		memcpy(r->arp_ha.sa_data, n->lladdr, dev->addr_len);
		r->arp_flags = (n->state & NUD_PERMANENT) ? 0x06 : (n->state & NUD_VALID) ? 0x02 : 0;
	}
	neigh_release(n);
	r->arp_ha.sa_family = dev->type;
	strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	return 0;
}

int arp_req_delete(arpreq* r, net_device* dev)
{
	u32 ip = sin_addr_of(&r->arp_pa);
	if (r->arp_flags & ATF_PUBL) {
		u32 mask = sin_addr_of(&r->arp_netmask);
		if (mask == htonl(0xffffffff))
			return pneigh_remove_entry(&arp_tbl, &init_net, &ip, dev);
		if (mask)
			return -EINVAL;
		return arp_req_set_proxy(dev, 0);
	}
	if (!dev) {
		int err;
		dev = route_device_for(ip, &err);
		if (!dev)
			return err;
	}
	int err = -ENXIO;
	neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
	if (n) {
		if (n->state & ~NUD_NOARP)
			err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(n);
	}
	return err;
}

} // namespace

neigh_table arp_tbl = {
	.next = nullptr,
	.family = AF_INET,
	.entry_size = sizeof(neighbour) + 4,
	.key_len = 4,
	.hash = arp_key_hash,
	.constructor = arp_neigh_construct,
	.pconstructor = nullptr,
	.pdestructor = nullptr,
	.proxy_redo = arp_proxy_redo,
	.id = "arp_cache",
	.parms = {
		.base_reachable_time = 30000,
		.retrans_time = 1000,
		.gc_stale_time = 60000,
		.reachable_time = 30000,
		.delay_first_probe_time = 5000,
		.unres_qlen = 3,
		.ucast_solicit = 3,
		.app_solicit = 0,
		.mcast_solicit = 3,
		.anycast_delay = 1000,
		.proxy_delay = 800,
		.proxy_qlen = 64,
		.locktime = 1000,
	},
	.gc_interval = 30000,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

neigh_parms* arp_parms_alloc(net_device* dev) { return neigh_parms_alloc(dev, &arp_tbl); }
void arp_parms_release(neigh_parms* p) { neigh_parms_release(&arp_tbl, p); }
void arp_device_down(net_device* dev) { (void)neigh_ifdown(&arp_tbl, dev); }

int arp_multicast_map(u32 addr, unsigned char* haddr, net_device* dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802: {
		u32 a = ntohl(addr);
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[5] = a & 0xff;
		a >>= 8;
		haddr[4] = a & 0xff;
		a >>= 8;
		haddr[3] = a & 0x7f;
		return 0;
	}
	case ARPHRD_IEEE802_TR: {
		static const u8 tr[6] = { 0xc0, 0, 0, 0x04, 0, 0 };
		memcpy(haddr, tr, 6);
		return 0;
	}
	case ARPHRD_INFINIBAND: {
		static const u8 head[5] = { 0x00, 0xff, 0xff, 0xff, 0xff };
		memcpy(haddr, head, 5);
		haddr[5] = 0x10 | (dev->broadcast[5] & 0x0f);
		haddr[6] = 0x40;
		haddr[7] = 0x1b;
		haddr[8] = dev->broadcast[8];
		haddr[9] = dev->broadcast[9];
		memset(haddr + 10, 0, 6);
		memcpy(haddr + 16, &addr, 4);
		haddr[16] &= 0x0f;
		return 0;
	}
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

int arp_bind_route_neighbour(dst* d)
{
	net_device* dev = d->device;
	if (!dev)
		return -EINVAL;
	if (d->neighbour)
		return 0;
	u32 nexthop = rt_of(d)->next_hop;
	if (dev_flags(dev) & (IFF_LOOPBACK | IFF_POINTOPOINT))
		nexthop = 0;
	neighbour* n = neigh_lookup(&arp_tbl, &nexthop, dev);
	if (!n) {
		n = neigh_create(&arp_tbl, &nexthop, dev);
		if (IS_ERR(n))
			return PTR_ERR(n);
	}
	d->neighbour = n;
	return 0;
}

int arp_find(unsigned char* haddr, skbuff* skb)
{
	net_device* dev = skb->dev;
	if (!skb->dst) {
		printk("<7>arp_find is called with dst==NULL\n");
		kfree_skb(skb);
		return 1;
	}
	u32 paddr = skb_rtable(skb)->next_hop;
	switch (inet_addr_type(&init_net, paddr)) {
	case RTN_LOCAL:
		printk("<7>ARP: arp called for own IP address\n");
		memcpy(haddr, dev->address, dev->addr_len);
		return 0;
	case RTN_MULTICAST:
		(void)arp_multicast_map(paddr, haddr, dev, 1);
		return 0;
	case RTN_BROADCAST:
		memcpy(haddr, dev->broadcast, dev->addr_len);
		return 0;
	}
	neighbour* n = neigh_lookup(&arp_tbl, &paddr, dev);
	if (!n) {
		n = neigh_create(&arp_tbl, &paddr, dev);
		if (IS_ERR(n)) {
			kfree_skb(skb);
			return 1;
		}
	}
	n->last_used = jiffies;
	int ret = 1;
	if ((n->state & NUD_VALID) || neigh_event_send(n, skb) == 0) {
		bh_guard bh;
		spin_guard g(&n->lock);
		memcpy(haddr, n->lladdr, dev->addr_len);
		ret = 0;
	}
	neigh_release(n);
	return ret;
}

skbuff* arp_create(int type, int ptype_, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
	const unsigned char* src_hw, const unsigned char* target_hw)
{
	unsigned hlen = (dev->link_header_len + 15) & ~15u;
	skbuff* skb = alloc_skb(arp_hdr_len(dev) + hlen + dev->extra_tailroom, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	auto* arp = reinterpret_cast<arphdr*>(skb_put(skb, arp_hdr_len(dev)));
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->address;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->link_header_ops_ && dev->link_header_ops_->create &&
		dev->link_header_ops_->create(skb, dev, ptype_, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	arp->ar_hrd = htons(dev->type);
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons(type);
	unsigned char* p = reinterpret_cast<unsigned char*>(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &dest_ip, 4);
	return skb;
}

void arp_xmit(skbuff* skb)
{
	if (nf_hooks_active(NFPROTO_ARP, NF_ARP_OUT))
		(void)nf_hook_slow(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, arp_xmit_finish, -2147483647 - 1);
	else
		(void)dev_queue_xmit(skb);
}

void arp_send(int type, int ptype_, u32 dest_ip, net_device* dev, u32 src_ip, const unsigned char* dest_hw,
	const unsigned char* src_hw, const unsigned char* target_hw)
{
	if (dev_flags(dev) & IFF_NOARP)
		return;
	skbuff* skb = arp_create(type, ptype_, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (skb)
		arp_xmit(skb);
}

int arp_ioctl_request(net_namespace* net, unsigned cmd, user_ptr<void> argp)
{
	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCGARP:
		break;
	default:
		return -EINVAL;
	}
	auto arg = argp.cast<arpreq>();
	arpreq r;
	if (copy_in(&r, arg))
		return -EFAULT;
	if (r.arp_pa.sa_family != AF_INET)
		return -96;   // EPFNOSUPPORT
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK)) {
		auto* m = reinterpret_cast<sockaddr_in*>(&r.arp_netmask);
		m->sin_addr.s_addr = htonl(0xffffffff);
	}
	int err;
	{
		rtnl_guard g;
		net_device* dev = nullptr;
		if (r.arp_dev[0]) {
			r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
			dev = __dev_get_by_name(net, r.arp_dev);
			if (!dev)
				return -ENODEV;
			if (!r.arp_ha.sa_family)
				r.arp_ha.sa_family = dev->type;
			if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
				return -EINVAL;
		} else if (cmd == SIOCGARP) {
			return -ENODEV;
		}
		switch (cmd) {
		case SIOCDARP:
			err = arp_req_delete(&r, dev);
			break;
		case SIOCSARP:
			err = arp_req_set(&r, dev);
			break;
		default:
			err = arp_req_get(&r, dev);
			if (!err && copy_out(arg, r))
				err = -EFAULT;
			break;
		}
	}
	return err;
}

void arp_setup()
{
	neigh_table_init(&arp_tbl);
	if (neigh_sysctl_register(nullptr, &arp_tbl.parms, 5, 0, "ipv4", nullptr, nullptr))
		printk("<3>ARP: cannot register the neighbour tunables\n");
	dev_add_pack(&arp_packet_type);
	if (!proc_net_fops_create(&init_net, "arp", 0444, &arp_seq_fops))
		printk("<3>ARP: cannot create /proc/net/arp\n");
	if (register_netdevice_notifier(&arp_netdev_notifier))
		panic("ARP: cannot register the device listener\n");
	eth_arp_find = arp_find;
}

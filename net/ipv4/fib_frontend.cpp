// The FIB front end: the local and main tables, kernel routes of interface
// addresses, address types, source validation, the route ioctls,
// routing-netlink route messages and the FIB-lookup netlink protocol.
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/capability.h>
#include <zuvex/kernel.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/notifier.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

constexpr int NETLINK_FIB_LOOKUP = 10;
constexpr unsigned FIB_TABLE_HASHSZ = 256;

// Dumps use these buckets: ip_fib_init links the local table into bucket 0 and the main table into
// bucket 1, and inet_dump_fib walks buckets in order, so local routes come out first. Selection by
// id uses the two pointers below instead.
list_head fib_table_hash[FIB_TABLE_HASHSZ];
fib_route_table* fib_local_table;
fib_route_table* fib_main_table;
sock* fibnl;

// Kernel routes of an address.
void fib_magic(int cmd, int type, u32 dst, int dst_len, inet_ifaddr* ifa)
{
	fib_route_config cfg = {};
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = type;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = dst_len;
	// For a secondary address the callers pass the primary one here, so adding and deleting name
	// the same preferred source.
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->device->ifindex;
	// fib_hash_insert refuses a new entry with -ENOENT unless NLM_F_CREATE is set; NLM_F_APPEND
	// puts the route behind existing ones of equal TOS and priority, so it does not displace them.
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo_net = &init_net;
	// Only the connected-network route of type RTN_UNICAST goes to the main table; local and
	// broadcast routes go to the local table, which fib_route_lookup asks first.
	fib_route_table* tb = type == RTN_UNICAST ? fib_main_table : fib_local_table;
	if (!tb)
		return;
	cfg.fc_table = tb->tb_id;
	cfg.fc_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
	// Results are dropped on purpose of the sequence: a duplicate that is refused, or a delete
	// that finds nothing, does not stop the caller's remaining routes.
	if (cmd == RTM_NEWROUTE)
		(void)tb->tb_insert(tb, &cfg);
	else
		(void)tb->tb_delete(tb, &cfg);
}

// Undoes fib_add_ifaddr, but keeps each broadcast or local route that another address on the same
// device still needs. The remaining addresses are scanned first and set bits in ok; a route is
// deleted only if its bit stayed clear.
void fib_del_ifaddr(inet_ifaddr* ifa)
{
	in_device* idev = ifa->ifa_dev;
	net_device* dev = idev->device;
	inet_ifaddr* prim = ifa;
	u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	u32 any = ifa->ifa_address & ifa->ifa_mask;
	constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
	unsigned ok = 0;
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		fib_magic(RTM_DELROUTE, dev_flags(dev) & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen, prim);
	} else {
		// A secondary address shares the network route of its primary, so that route stays; the
		// primary is looked up only because the remaining routes were installed with its address
		// as preferred source.
		prim = inet_ifaddr_by_prefix(idev, any, ifa->ifa_mask);
		if (!prim) {
			printk("<4>fib_del_ifaddr: bug: prim == NULL\n");
			return;
		}
	}
	for (inet_ifaddr* i = idev->ifa_list; i; i = i->ifa_next) {
		// The address being removed may still be on the list, and counting it would keep its own
		// routes alive.
		if (i == ifa)
			continue;
		if (ifa->ifa_local == i->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == i->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == i->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == i->ifa_broadcast)
			ok |= BRD0_OK;
	}
	if (!(ok & BRD_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!(ok & BRD1_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
	if (!(ok & BRD0_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
	if (!(ok & LOCAL_OK)) {
		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// Asked after the delete above, since the local table would otherwise still answer
		// RTN_LOCAL. If the address is also configured on another device it remains local, and
		// routes depending on it are left alone.
		if (inet_addr_type(&init_net, ifa->ifa_local) != RTN_LOCAL) {
			if (fib_mark_dead_by_addr(&init_net, ifa->ifa_local))
				fib_flush_all(&init_net);
		}
	}
}

// Marking comes before flushing because the table flush removes only entries whose fib_info
// carries RTNH_F_DEAD. The route cache is dropped even when nothing was marked, and the ARP state
// of the device goes last.
void fib_disable_ip(net_device* dev, int force)
{
	if (fib_mark_dead_by_dev(dev, force))
		fib_flush_all(&init_net);
	rt_cache_drop_all(&init_net, 0);
	arp_device_down(dev);
}

// Reacts to single addresses coming and going. Removing the last address of a device takes down
// IPv4 routing on it through fib_disable_ip; otherwise dropping the cache is enough.
int fib_inetaddr_event(notifier*, unsigned long event, void* ptr)
{
	auto* ifa = static_cast<inet_ifaddr*>(ptr);
	net_device* dev = ifa->ifa_dev->device;
	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		rt_cache_drop_all(&init_net, -1);
		break;
	case NETDEV_DOWN:
		fib_del_ifaddr(ifa);
		// Tested after fib_del_ifaddr, which still needs the address and its device to work out
		// the routes.
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_ip(dev, 1);
		else
			rt_cache_drop_all(&init_net, -1);
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

int fib_netdev_event(notifier*, unsigned long event, void* ptr)
{
	auto* dev = static_cast<net_device*>(ptr);
	in_device* idev = __in_dev_get(dev);
	// Handled before the idev test, so a device without IPv4 state still has its routes and ARP
	// entries torn down.
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, 2);
		return NOTIFIER_RESULT_DONE;
	}
	if (!idev)
		return NOTIFIER_RESULT_DONE;
	switch (event) {
	case NETDEV_UP:
		// Addresses set while the device was down got only their local route, because
		// fib_add_ifaddr stops there without IFF_UP. This pass adds the network and broadcast
		// routes.
		for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		rt_cache_drop_all(&init_net, -1);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, 0);
		break;
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGE:
		rt_cache_drop_all(&init_net, 0);
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

notifier fib_inetaddr_notifier = { fib_inetaddr_event, nullptr, 0 };
notifier fib_netdev_notifier = { fib_netdev_event, nullptr, 0 };

// Route ioctls -----------------------------------------------------------------------

int rtentry_to_fib_config(int cmd, rtentry* rt, fib_route_config* cfg, bool kernel_request)
{
	// Zero is meaningful in several fields: fc_table stays 0, which fib_get_table maps to the main
	// table, and a zero protocol matches any protocol in fib_hash_delete.
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_nlinfo_net = &init_net;
	auto* dst = reinterpret_cast<sockaddr_in*>(rt->rt_dst);
	auto* mask = reinterpret_cast<sockaddr_in*>(rt->rt_genmask);
	auto* gw = reinterpret_cast<sockaddr_in*>(rt->rt_gateway);
	if (dst->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	u32 addr = dst->sin_addr.s_addr;
	int plen = 32;
	if (!(rt->rt_flags & RTF_HOST)) {
		u32 m = mask->sin_addr.s_addr;
		// A mask whose family is 0 is accepted only if its address is 0 too; that gives prefix
		// length 0, a default route.
		if (mask->sin_family != AF_INET) {
			if (mask->sin_family || m)
				return -EAFNOSUPPORT;
		}
		if (bad_mask(m, addr))
			return -EINVAL;
		plen = inet_mask_len(m);
	}
	cfg->fc_dst_len = plen;
	cfg->fc_dst = addr;
	// A delete leaves the protocol at 0, so it can remove a route whoever installed it.
	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	// The ioctl metric is one higher than the stored priority: metric 1 becomes priority 0, while
	// metric 0 means unset and also leaves 0.
	if (rt->rt_metric)
		cfg->fc_priority = rt->rt_metric - 1;
	// A reject route needs no device, gateway or metrics, so the rest of the record is ignored.
	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	// RT_SCOPE_NOWHERE stands for "not decided yet". An add replaces it below; a delete may keep
	// it, and fib_hash_delete then accepts any scope.
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;
	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		if (kernel_request) {
			strlcpy(devname, rt->rt_dev, IFNAMSIZ);
		} else {
			// The name field of a caller's record is the caller's address:
			// a string, read up to its terminator (a short name may end
			// at the end of the caller's memory), at most IFNAMSIZ - 1.
			long n = strncpy_from_user(devname, user_ptr<const char>(rt->rt_dev), IFNAMSIZ - 1);
			if (n < 0)
				return -EFAULT;
			devname[n] = 0;
		}
		// A name such as "eth0:1" is cut to "eth0" to find the device. The colon is then restored,
		// so the full string can be compared with the address labels, and the matching address
		// becomes the preferred source.
		char* colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		net_device* dev = __dev_get_by_name(&init_net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		if (colon) {
			*colon = ':';
			in_device* idev = __in_dev_get(dev);
			if (!idev)
				return -ENODEV;
			inet_ifaddr* ifa;
			for (ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (!strcmp(ifa->ifa_label, devname))
					break;
			if (!ifa)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}
	u32 gwaddr = gw->sin_addr.s_addr;
	if (gw->sin_family == AF_INET && gwaddr) {
		cfg->fc_gw = gwaddr;
		// Universe scope requires a gateway that is a unicast address. One that is local or
		// broadcast to this host leaves the scope undecided, and an add then falls back to link
		// scope.
		if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(&init_net, gwaddr) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	// Deletes end here, before the undecided scope is narrowed to link and before metrics are
	// allocated.
	if (cmd == SIOCDELRT)
		return 0;
	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;
	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		// Room for all three possible attributes, each a 4-byte header and a 4-byte value, 24
		// bytes in total; len records how much is really used.
		auto* mx = static_cast<nlattr*>(kzalloc(3 * nla_total_size(4), GFP_KERNEL));
		if (!mx)
			return -ENOMEM;
		int len = 0;
		auto put = [&](unsigned type, u32 v) {
			auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(mx) + len);
			a->nla_type = type;
			a->nla_len = nla_attr_size(4);
			*static_cast<u32*>(nla_data(a)) = v;
			len += nla_total_size(4);
		};
		// The MTU is stored as a segment size without 40 bytes of headers, so 1500 becomes 1460;
		// route_seq_show adds the 40 back.
		if (rt->rt_flags & RTF_MTU)
			put(RTAX_ADVMSS, rt->rt_mtu - 40);
		if (rt->rt_flags & RTF_WINDOW)
			put(RTAX_WINDOW, rt->rt_window);
		// The round-trip time is kept in eighths: 100 is stored as 800, and route_seq_show shifts
		// it back.
		if (rt->rt_flags & RTF_IRTT)
			put(RTAX_RTT, rt->rt_irtt << 3);
		// Ownership passes to the caller, which frees the buffer once the table operation is over.
		// No error return follows the allocation, so a failed conversion leaves nothing to free.
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

// Common path of both ioctl entries. The rtnl lock is held across conversion and table change,
// which keeps the device and address lists stable and serialises writers of the hash tables.
int ip_rt_ioctl_common(unsigned cmd, rtentry* rt, bool kernel_request)
{
	rtnl_guard g;
	fib_route_config cfg;
	int err = rtentry_to_fib_config(cmd, rt, &cfg, kernel_request);
	if (err)
		return err;
	fib_route_table* tb;
	if (cmd == SIOCDELRT) {
		tb = fib_get_table(&init_net, cfg.fc_table);
		err = tb ? tb->tb_delete(tb, &cfg) : -ESRCH;
	} else {
		tb = fib_new_table(&init_net, cfg.fc_table);
		err = tb ? tb->tb_insert(tb, &cfg) : -ENOBUFS;
	}
	// fc_mx is null unless metrics were given, and kfree accepts null.
	kfree(const_cast<nlattr*>(cfg.fc_mx));
	return err;
}

// Routing-netlink route messages ---------------------------------------------------

const nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
	{},
	{ NLA_U32, 0 },     // RTA_DST
	{ NLA_U32, 0 },     // RTA_SRC
	{ NLA_U32, 0 },     // RTA_IIF
	{ NLA_U32, 0 },     // RTA_OIF
	{ NLA_U32, 0 },     // RTA_GATEWAY
	{ NLA_U32, 0 },     // RTA_PRIORITY
	{ NLA_U32, 0 },     // RTA_PREFSRC
	{ NLA_NESTED, 0 },  // RTA_METRICS
	{ NLA_BINARY, 0 },  // RTA_MULTIPATH (length checked by hand)
	{},
	{ NLA_U32, 0 },     // RTA_FLOW
	{}, {}, {},
	{ NLA_U32, 0 },     // RTA_TABLE
};

// Translates a route message into the same fib_route_config the ioctls build. Nothing is copied
// for metrics and multipath: fc_mx and fc_mp point into the message, so cfg must not outlive it
// and must not be freed like the ioctl one.
int rtm_to_fib_config(skbuff* skb, nlmsghdr* nlh, fib_route_config* cfg)
{
	// The fixed rtmsg must be complete before its fields are read or the attribute length is
	// computed by subtraction.
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(rtmsg))))
		return -EINVAL;
	const nlattr* tb[RTA_MAX + 1] = {};
	auto* attrs = reinterpret_cast<const nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + nla_align(sizeof(rtmsg)));
	int attrlen = static_cast<int>(nlh->nlmsg_len) - nlmsg_total_size(sizeof(rtmsg));
	int err = nla_validate(attrs, attrlen, RTA_MAX, rtm_ipv4_policy);
	if (err < 0)
		return err;
	err = nla_parse(tb, RTA_MAX, attrs, attrlen, rtm_ipv4_policy);
	if (err < 0)
		return err;
	if (tb[RTA_MULTIPATH] && nla_len(tb[RTA_MULTIPATH]) < 8)
		return -EINVAL;
	auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
	memset(cfg, 0, sizeof(*cfg));
	// The prefix length is taken as sent; values above 32 are refused by the insert and delete
	// methods of the table.
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo_pid = NETLINK_CB(skb)->pid;
	cfg->fc_nlinfo_nlh = nlh;
	cfg->fc_nlinfo_net = &init_net;
	if (cfg->fc_type > RTN_MAX)
		return -EINVAL;
	if (tb[RTA_DST])
		cfg->fc_dst = nla_get_u32(tb[RTA_DST]);
	if (tb[RTA_OIF])
		cfg->fc_oif = nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_GATEWAY])
		cfg->fc_gw = nla_get_u32(tb[RTA_GATEWAY]);
	if (tb[RTA_PRIORITY])
		cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_PREFSRC])
		cfg->fc_prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = static_cast<const nlattr*>(nla_data(tb[RTA_METRICS]));
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = nla_data(tb[RTA_MULTIPATH]);
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_FLOW])
		cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
	// The attribute is 32 bits wide and overrides the 8-bit rtm_table copied above.
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	return 0;
}

int inet_rtm_delroute(skbuff* skb, nlmsghdr* nlh, const nlattr**)
{
	fib_route_config cfg;
	int err = rtm_to_fib_config(skb, nlh, &cfg);
	if (err < 0)
		return err;
	fib_route_table* tb = fib_get_table(&init_net, cfg.fc_table);
	return tb ? tb->tb_delete(tb, &cfg) : -ESRCH;
}

int inet_rtm_newroute(skbuff* skb, nlmsghdr* nlh, const nlattr**)
{
	fib_route_config cfg;
	int err = rtm_to_fib_config(skb, nlh, &cfg);
	if (err < 0)
		return err;
	fib_route_table* tb = fib_new_table(&init_net, cfg.fc_table);
	return tb ? tb->tb_insert(tb, &cfg) : -ENOBUFS;
}

// Dump state: args[0] bucket, args[1] table position; the tables use the
// rest.
int inet_dump_fib(skbuff* skb, netlink_callback* cb)
{
	// A request for cloned routes is about the route cache, not the tables, and is handed over
	// entirely.
	if (cb->nlh->nlmsg_len >= static_cast<u32>(nlmsg_length(sizeof(rtmsg))) &&
		(static_cast<const rtmsg*>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
		return rt_cache_dump(skb, cb);
	int s_h = cb->args[0], s_e = cb->args[1];
	bool dumped = false;
	// Dumps run under the configuration mutex (routing netlink's callback mutex).
	for (int h = s_h; h < static_cast<int>(FIB_TABLE_HASHSZ); h++, s_e = 0) {
		int e = 0;
		list_head* head = &fib_table_hash[h];
		for (list_head* p = head->next; p != head; p = p->next, e++) {
			fib_route_table* tb = container_of(p, &fib_route_table::tb_hlist);
			if (e < s_e)
				continue;
			// A table after the first one dumped starts from its beginning.
			if (dumped)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			dumped = true;
			if (tb->tb_dump(tb, skb, cb) < 0) {
				// The message is full. Bucket and table position are saved, and the table has left
				// its own position in args[2] onwards, so the next call resumes at the route that
				// did not fit.
				cb->args[0] = h;
				cb->args[1] = e;
				return static_cast<int>(skb->len);
			}
		}
	}
	// A bucket number past the end makes the next call add nothing, which ends the dump.
	cb->args[0] = FIB_TABLE_HASHSZ;
	cb->args[1] = 0;
	return static_cast<int>(skb->len);
}

// The FIB-lookup netlink protocol ----------------------------------------------------

struct fib_result_nl {
	u32 fl_addr;
	u32 fl_mark;
	u8 fl_tos;
	u8 fl_scope;
	u8 tb_id_in;
	u8 tb_id;
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 scope;
	int err;
};
// The structure is exchanged with user space as raw bytes: two 32-bit words, eight single bytes
// and an int make 20 with no padding.
static_assert(sizeof(fib_result_nl) == 20);

// Answers a lookup request by filling the result fields of the same structure in a clone of the
// message and sending that back. Malformed requests and failed clones are dropped without an
// answer.
void nl_fib_input(skbuff* skb)
{
	auto* nlh = reinterpret_cast<nlmsghdr*>(skb->data);
	// The order matters: the buffer must hold a header before nlmsg_len can be read, and the
	// claimed length must then fit the buffer and cover the whole request.
	if (skb->len < static_cast<unsigned>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len ||
		nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(fib_result_nl))))
		return;
	skbuff* reply = skb_clone(skb, GFP_KERNEL);
	if (!reply)
		return;
	nlh = reinterpret_cast<nlmsghdr*>(reply->data);
	auto* frn = static_cast<fib_result_nl*>(nlmsg_data(nlh));
	fib_route_table* tb = fib_get_table(&init_net, frn->tb_id_in);
	frn->err = -ENOENT;
	if (tb) {
		flow_key fl = {};
		fl.mark = frn->fl_mark;
		fl.daddr = frn->fl_addr;
		fl.key_tos = frn->fl_tos;
		fl.key_scope = frn->fl_scope;
		fib_lookup_result res = {};
		frn->tb_id = tb->tb_id;
		bh_guard bh;
		// Stored as returned: 0 for a match, a negative error, or 1 when no prefix matched. If
		// there was no table, -ENOENT from above remains.
		frn->err = tb->tb_lookup(tb, &fl, &res);
		if (!frn->err) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->scope = res.scope;
			// A successful lookup holds a reference on the route, released once the plain values
			// are copied.
			fib_res_put(&res);
		}
	}
	u32 pid = NETLINK_CB(skb)->pid;
	NETLINK_CB(reply)->pid = 0;
	NETLINK_CB(reply)->dst_group = 0;
	(void)netlink_unicast(fibnl, reply, pid, 1);
}

} // namespace

// Every id other than RT_TABLE_LOCAL, 0 included, yields the main table, so callers need not
// validate ids.
fib_route_table* fib_get_table(net_namespace*, u32 id)
{
	return id == RT_TABLE_LOCAL ? fib_local_table : fib_main_table;
}

// Local table first, then main. A nonzero result from local, errors included, just moves on to
// main, and every failure there is reported as -ENETUNREACH. On success the caller must release
// res with fib_res_put.
int fib_route_lookup(net_namespace* net, const flow_key* flp, fib_lookup_result* res)
{
	res->fi = nullptr;
	fib_route_table* local = fib_get_table(net, RT_TABLE_LOCAL);
	fib_route_table* main = fib_get_table(net, RT_TABLE_MAIN);
	if (local && !local->tb_lookup(local, flp, res))
		return 0;
	if (main && !main->tb_lookup(main, flp, res))
		return 0;
	return -ENETUNREACH;
}

void fib_select_default_route(net_namespace* net, const flow_key* flp, fib_lookup_result* res)
{
	// Choosing among gateways makes sense only for a route that has a gateway directly reachable
	// on the link.
	if (res->fi && res->fi->fib_nh.nh_gw && res->fi->fib_nh.nh_scope == RT_SCOPE_LINK) {
		fib_route_table* tb = fib_get_table(net, RT_TABLE_MAIN);
		if (tb)
			tb->tb_select_default(tb, flp, res);
	}
}

// Classifies an address: fixed ranges first, then the local table. No match there means
// RTN_UNICAST. With a device given, a match on a different device also counts as RTN_UNICAST; a
// null device accepts any.
unsigned inet_dev_addr_type(net_namespace* net, const net_device* dev, u32 addr)
{
	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;
	fib_route_table* local = fib_get_table(net, RT_TABLE_LOCAL);
	if (!local)
		return RTN_BROADCAST;
	flow_key fl = {};
	fl.daddr = addr;
	fib_lookup_result res = {};
	unsigned ret = RTN_UNICAST;
	if (!local->tb_lookup(local, &fl, &res)) {
		if (!dev || dev == res.fi->fib_nh.nh_dev)
			ret = res.type;
		fib_res_put(&res);
	}
	return ret;
}

unsigned inet_addr_type(net_namespace* net, u32 addr) { return inet_dev_addr_type(net, nullptr, addr); }

// Finds the device that owns a local address. The device reference is taken before the route is
// released, because the route is what keeps the pointer valid; the caller must drop it.
net_device* ip_dev_find(net_namespace* net, u32 addr)
{
	fib_route_table* local = fib_get_table(net, RT_TABLE_LOCAL);
	if (!local)
		return nullptr;
	flow_key fl = {};
	fl.daddr = addr;
	fib_lookup_result res = {};
	net_device* dev = nullptr;
	if (local->tb_lookup(local, &fl, &res))
		return nullptr;
	if (res.type == RTN_LOCAL && (dev = res.fi->fib_nh.nh_dev))
		netdev_ref_get(dev);
	fib_res_put(&res);
	return dev;
}

// Validates the source of a received packet by routing back to it. Returns a negative error, 1 if
// the nexthop scope towards the source is host or narrower, and 0 otherwise; spec_dst receives the
// address to answer from.
int fib_check_source(u32 src, u32 dst, u8 tos, int oif, net_device* dev, u32* spec_dst, u32* itag, u32 mark)
{
	flow_key fl = {};
	fl.out_ifindex = 0;
	fl.mark = mark;
	// Source and destination are swapped on purpose: the lookup asks how a reply would travel.
	fl.daddr = src;
	fl.saddr = dst;
	fl.key_tos = tos;
	fl.in_ifindex = oif;
	int no_addr = 0, rpf = 0;
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -EINVAL;
	no_addr = idev->ifa_list == nullptr;
	rpf = in_dev_rpfilter(idev);
	fib_lookup_result res = {};
	if (fib_route_lookup(&init_net, &fl, &res))
		goto last_resort;
	// A source that resolves to a local, broadcast or unreachable route cannot be a genuine remote
	// sender.
	if (res.type != RTN_UNICAST) {
		fib_res_put(&res);
		return -EINVAL;
	}
	*spec_dst = fib_res_prefsrc(res);
	*itag = 0;
	// The route back leaves through the arrival device, so the reverse-path test is passed.
	if (fib_res_dev(res) == dev) {
		int ret = fib_res_nh(res)->nh_scope >= RT_SCOPE_HOST;
		fib_res_put(&res);
		return ret;
	}
	fib_res_put(&res);
	if (no_addr)
		goto last_resort;
	// The route back uses another device, which strict filtering refuses. Without filtering, a
	// second lookup bound to the arrival device tries for a better spec_dst, and its failure is
	// not an error.
	if (rpf)
		return -EINVAL;
	fl.out_ifindex = dev->ifindex;
	{
		int ret = 0;
		if (fib_route_lookup(&init_net, &fl, &res) == 0) {
			if (res.type == RTN_UNICAST) {
				*spec_dst = fib_res_prefsrc(res);
				ret = fib_res_nh(res)->nh_scope >= RT_SCOPE_HOST;
			}
			fib_res_put(&res);
		}
		return ret;
	}
last_resort:
	// Reached when there is no route back or the device has no addresses. With filtering on, that
	// is a refusal; otherwise any suitable address is selected.
	if (rpf)
		return -EINVAL;
	*spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	*itag = 0;
	return 0;
}

int fib_check_default_gw(u32 gw, net_device* dev) { return fib_gateway_in_use(gw, dev); }

void fib_add_ifaddr(inet_ifaddr* ifa)
{
	in_device* idev = ifa->ifa_dev;
	net_device* dev = idev->device;
	inet_ifaddr* prim = ifa;
	u32 mask = ifa->ifa_mask;
	u32 addr = ifa->ifa_local;
	u32 prefix = ifa->ifa_address & mask;
	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifaddr_by_prefix(idev, prefix, mask);
		if (!prim) {
			printk("<4>fib_add_ifaddr: bug: prim == NULL\n");
			return;
		}
	}
	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
	// The address is local even while the device is down; the other routes wait for NETDEV_UP.
	if (!(dev_flags(dev) & IFF_UP))
		return;
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xffffffff))
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	// Secondaries reuse the network route of the primary, and a /32 whose prefix is the address
	// itself has no network beyond the local route.
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
		(prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_magic(RTM_NEWROUTE, dev_flags(dev) & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
			prim);
		// A /31 has just two addresses, both usable by hosts, so no broadcast routes are derived.
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

// Removes entries already marked dead from both tables and drops the route cache only if something
// went, since cached routes may still refer to them.
void fib_flush_all(net_namespace* net)
{
	int flushed = 0;
	static constexpr u32 ids[] = { RT_TABLE_LOCAL, RT_TABLE_MAIN };
	for (u32 id : ids) {
		fib_route_table* tb = fib_get_table(net, id);
		if (tb)
			flushed += tb->tb_flush(tb);
	}
	if (flushed)
		rt_cache_drop_all(net, -1);
}

int ip_route_ioctl(net_namespace*, unsigned cmd, user_ptr<const rtentry> arg)
{
	if (cmd == SIOCRTMSG)
		return -EINVAL;
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	// Checked before the record is copied in, so an unprivileged caller gets -EPERM whatever the
	// pointer is.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	rtentry rt;
	if (copy_in(&rt, arg))
		return -EFAULT;
	return ip_rt_ioctl_common(cmd, &rt, false);
}

// Here rt and its rt_dev string are kernel memory, hence the flag that selects strlcpy instead of
// a user copy.
int ip_route_ioctl_kernel(net_namespace*, unsigned cmd, rtentry* rt)
{
	return ip_rt_ioctl_common(cmd, rt, true);
}

void ip_fib_init()
{
	for (auto& h : fib_table_hash)
		INIT_LIST_HEAD(&h);
	fib_hash_init();
	fib_local_table = fib_hash_table_new(RT_TABLE_LOCAL);
	fib_main_table = fib_hash_table_new(RT_TABLE_MAIN);
	if (!fib_local_table || !fib_main_table)
		panic("IP: failed to allocate the FIB tables\n");
	// Tables are in place before the socket, notifiers and message handlers below can call into
	// them.
	list_add(&fib_local_table->tb_hlist, &fib_table_hash[0]);
	list_add(&fib_main_table->tb_hlist, &fib_table_hash[1]);
	fibnl = netlink_kernel_create(&init_net, NETLINK_FIB_LOOKUP, 0, nl_fib_input, nullptr, nullptr);
	if (!fibnl)
		panic("IP: failed to create the FIB-lookup netlink socket\n");
	// The proc file is only informative, so its failure is logged while the others stop the boot.
	if (fib_route_proc_init())
		printk("<3>IP: cannot create /proc/net/route\n");
	if (register_netdevice_notifier(&fib_netdev_notifier) || register_inetaddr_notifier(&fib_inetaddr_notifier))
		panic("IP: cannot register the FIB listeners\n");
	rtnl_register(AF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr);
	rtnl_register(AF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr);
	rtnl_register(AF_INET, RTM_GETROUTE, nullptr, inet_dump_fib);
}

// The route cache seen from user space: route messages for cached entries
// (the GETROUTE query and the cloned-route dump), /proc/net/rt_cache,
// /proc/net/stat/rt_cache and /proc/sys/net/ipv4/route.
#include <zuvex/net/route.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include "route_internal.h"

namespace {

// Shows the route cache to user space and lets user space tune it. Cached entries become netlink
// messages in rt_cache_fill_msg, which both the single GETROUTE query and the table dump use,
// while the proc files print the same chains and the counters as text. Each walk of a chain keeps
// soft interrupts off for one bucket at a time. Writes to the tunables go straight to the
// variables of the cache, except that a new secret interval and a flush also call into the cache.
// rt_cache_views_init hooks everything up at start, and a part that fails to register is logged
// without stopping the others.
struct rta_cacheinfo {
	u32 rta_clntref;
	u32 rta_lastuse;
	s32 rta_expires;
	u32 rta_error;
	u32 rta_used;
	u32 rta_id;
	u32 rta_ts;
	u32 rta_tsage;
};
// The struct is copied byte for byte into RTA_CACHEINFO, so it has to stay eight 4-byte fields
// without padding.
static_assert(sizeof(rta_cacheinfo) == 32);

// Appends one message and returns what nlmsg_end gives, or -EMSGSIZE after taking the partial
// message out again. Both callers treat a result of zero or less as a message that did not fit.
int rt_cache_fill_msg(skbuff* skb, rt_cache_entry* rt, u32 pid, u32 seq, int event, unsigned nlflags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, event, sizeof(rtmsg), nlflags);
	if (!nlh)
		return -EMSGSIZE;
	auto* r = static_cast<rtmsg*>(nlmsg_data(nlh));
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	// A zero source in the key means the entry is not tied to a source; RTA_SRC is then left out
	// below as well.
	r->rtm_src_len = rt->key.saddr ? 32 : 0;
	r->rtm_tos = rt->key.key_tos;
	r->rtm_table = RT_TABLE_MAIN;
	r->rtm_protocol = RTPROT_UNSPEC;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_type = rt->route_type;
	// The upper 16 bits of the entry's flags pass through and the lower 16 are masked off:
	// 0x80000001 leaves 0x80000000, to which the cloned mark is added.
	r->rtm_flags = (rt->route_flags & ~0xffffu) | RTM_F_CLONED;
	if (rt->route_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	// Results are ORed together and tested once at the end. The mixed value is no usable errno,
	// which is why failure is reported as a plain -EMSGSIZE.
	int err = nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN);
	err |= nla_put(skb, RTA_DST, 4, &rt->path_dst);
	if (rt->key.saddr)
		err |= nla_put(skb, RTA_SRC, 4, &rt->key.saddr);
	if (rt->u_dst.device)
		err |= nla_put_u32(skb, RTA_OIF, rt->u_dst.device->ifindex);
	// An entry with an input interface reports the address replies are sent from. An output entry
	// names its source only where it differs from the one asked for.
	if (rt->key.in_ifindex)
		err |= nla_put(skb, RTA_PREFSRC, 4, &rt->reply_src);
	else if (rt->path_src != rt->key.saddr)
		err |= nla_put(skb, RTA_PREFSRC, 4, &rt->path_src);
	// Equal addresses mean the destination is reached directly, so no gateway is reported.
	if (rt->path_dst != rt->next_hop)
		err |= nla_put(skb, RTA_GATEWAY, 4, &rt->next_hop);
	if (!err) {
		nlattr* mx = nla_nest_start(skb, RTA_METRICS);
		if (!mx)
			err = -EMSGSIZE;
		// The array counts from 0 and the attribute types from 1: metrics[0] is sent as type 1.
		// Zero metrics are unset and skipped.
		for (unsigned i = 0; !err && i < RTAX_MAX; i++)
			if (rt->u_dst.metrics[i])
				err |= nla_put_u32(skb, i + 1, rt->u_dst.metrics[i]);
		// After an error the nest stays open, which does no harm because the whole message is
		// cancelled below.
		if (!err)
			(void)nla_nest_end(skb, mx);
	}
	if (rt->key.in_ifindex)
		err |= nla_put_u32(skb, RTA_IIF, rt->key.in_ifindex);
	rta_cacheinfo ci = {};
	ci.rta_clntref = atomic_read(&rt->u_dst.refcount);
	ci.rta_lastuse = jiffies - rt->u_dst.last_use;
	ci.rta_used = rt->u_dst.use_count;
	// An entry without an expiry reports 0. The difference is signed, so an expiry at 1000 seen at
	// 1250 gives -250.
	if (rt->u_dst.expires)
		ci.rta_expires = static_cast<s32>(rt->u_dst.expires - jiffies);
	ci.rta_error = rt->u_dst.error;
	if (inet_peer* peer = rt->peer_ref) {
		ci.rta_id = peer->ip_id;
		// A zero time means no timestamp was recorded for this peer; both fields then stay 0.
		if (peer->last_tcp_ts_time) {
			ci.rta_ts = peer->last_tcp_ts;
			ci.rta_tsage = get_seconds() - peer->last_tcp_ts_time;
		}
	}
	err |= nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
	if (err) {
		// Cutting back to the start of this message keeps the earlier messages of a dump in the
		// same buffer intact.
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// Indexed by attribute number, so the position counts: 1 to 7, 11 and 15 are 32-bit values, 8 is
// nested and 9 is binary.
const nla_policy getroute_policy[RTA_MAX + 1] = {
	{}, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 },
	{ NLA_U32, 0 }, { NLA_NESTED, 0 }, { NLA_BINARY, 0 }, {}, { NLA_U32, 0 }, {}, {}, {}, { NLA_U32, 0 },
};

// Answers one route query. With RTA_IIF the route is looked up as for a received packet, otherwise
// as for a locally sent one. The reply buffer is allocated first, so each error exit after that
// has to free it.
int rt_cache_getroute(skbuff* in_skb, nlmsghdr* nlh, const nlattr**)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(rtmsg))))
		return -EINVAL;
	const nlattr* tb[RTA_MAX + 1] = {};
	auto* attrs = reinterpret_cast<const nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + nla_align(sizeof(rtmsg)));
	int err = nla_parse(tb, RTA_MAX, attrs, static_cast<int>(nlh->nlmsg_len) - nlmsg_total_size(sizeof(rtmsg)),
		getroute_policy);
	if (err < 0)
		return err;
	auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
	skbuff* skb = alloc_skb(3712, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// A missing attribute counts as zero, the same as an address or interface left open.
	u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
	u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
	int iif = tb[RTA_IIF] ? static_cast<int>(nla_get_u32(tb[RTA_IIF])) : 0;
	rt_cache_entry* rt = nullptr;
	if (iif) {
		net_device* dev = __dev_get_by_index(&init_net, iif);
		if (!dev) {
			kfree_skb(skb);
			return -ENODEV;
		}
		// A dummy ICMP packet routed as if it arrived on that device.
		skbuff* probe = alloc_skb(64, GFP_KERNEL);
		if (!probe) {
			kfree_skb(skb);
			return -ENOBUFS;
		}
		// Headroom comes first, then a zeroed 20-byte IPv4 header, whose byte 9 is the protocol
		// field; 1 stands for ICMP.
		skb_reserve(probe, 16);
		u8* iph = skb_put(probe, 20);
		memset(iph, 0, 20);
		iph[9] = 1;
		skb_reset_network_header(probe);
		probe->protocol = htons(ETH_P_IP);
		probe->dev = dev;
		{
			// The input lookup is written for the receive path, so soft interrupts are kept off as
			// they would be there.
			bh_guard bh;
			err = ip_route_input(probe, dst, src, rtm->rtm_tos, dev);
		}
		if (!err) {
			rt = skb_rtable(probe);
			// The lookup can succeed and still attach an entry that stands for an error. Its
			// positive code becomes the negative result of the query.
			if (rt->u_dst.error)
				err = -rt->u_dst.error;
			// The entry hangs on the probe; a reference of its own lets it outlive the probe freed
			// below.
			dst_ref_get(&rt->u_dst);
		}
		kfree_skb(probe);
	} else {
		flow_key fl = {};
		fl.daddr = dst;
		fl.saddr = src;
		fl.key_tos = rtm->rtm_tos;
		fl.out_ifindex = tb[RTA_OIF] ? static_cast<int>(nla_get_u32(tb[RTA_OIF])) : 0;
		err = ip_route_output_key(&init_net, &rt, &fl);
	}
	if (err) {
		// After a failed input lookup rt is still null here; after an entry with an error it holds
		// the reference taken above.
		ip_rt_put(rt);
		kfree_skb(skb);
		return err;
	}
	// The mark is set on the cached entry itself, so later messages about that entry carry
	// RTM_F_NOTIFY too.
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->route_flags |= RTCF_NOTIFY;
	err = rt_cache_fill_msg(skb, rt, NETLINK_CB(in_skb)->pid, nlh->nlmsg_seq, RTM_NEWROUTE, 0);
	ip_rt_put(rt);
	if (err <= 0) {
		kfree_skb(skb);
		return err ? err : -EMSGSIZE;
	}
	// The buffer is handed over here, so it is not freed afterwards whatever the result.
	return rtnl_unicast(skb, &init_net, NETLINK_CB(in_skb)->pid);
}

// /proc/net/rt_cache: buckets from the highest index down.
int rt_cache_seq_show(seq_stream* seq, void*)
{
	// The heading is padded to 127 characters plus a newline, the same record length the rows
	// below are padded to.
	seq_printf(seq, "%-127s\n",
		"Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
	for (int i = static_cast<int>(rt_cache_hash_size()) - 1; i >= 0; i--) {
		// The guard lives for one bucket, which lets soft interrupts run between buckets of a
		// large table.
		bh_guard bh;
		for (rt_cache_entry* r = rt_cache_chain(i); r; r = rt_cache_chain_next(r)) {
			if (rt_cache_entry_expired(r))
				continue;
			u32 mss = dst_metric(&r->u_dst, RTAX_ADVMSS);
			hh_cache* hh = r->u_dst.cached_header;
			// The metric column is a constant 0. The MTU is the advertised MSS plus 40 bytes of IP
			// and TCP headers, so 1460 shows as 1500 and an unset MSS as 0. Without a cached
			// header the HHRef column shows -1.
			char line[192];
			int len = snprintf(line, sizeof(line), "%s\t%08X\t%08X\t%8X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
				r->u_dst.device ? r->u_dst.device->name : "*", r->path_dst, r->next_hop, r->route_flags,
				atomic_read(&r->u_dst.refcount), r->u_dst.use_count, 0, r->path_src,
				mss ? static_cast<int>(mss + 40) : 0, dst_metric(&r->u_dst, RTAX_WINDOW),
				(dst_metric(&r->u_dst, RTAX_RTT) >> 3) + dst_metric(&r->u_dst, RTAX_RTTVAR), r->key.key_tos,
				hh ? atomic_read(&hh->hh_refcnt) : -1, hh ? (hh->hh_output == dev_queue_xmit) : 0, r->reply_src);
			// An empty string printed with a width makes the padding: a row of 100 characters gets
			// 27 spaces.
			seq_printf(seq, "%s%*s\n", line, 127 - len, "");
		}
	}
	return 0;
}

// Prints one row of hexadecimal counters. The arguments have to keep the order of the names in the
// heading.
int rt_cache_stat_show(seq_stream* seq, void*)
{
	const rt_cache_counters& s = rt_cache_stats;
	seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  out_hit "
			"out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
			"out_hlist_search\n");
	seq_printf(seq, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
		atomic_read(&ipv4_rt_dst_ops.entries), s.in_hit, s.in_slow_tot, s.in_slow_mc, s.in_no_route, s.in_brd,
		s.in_martian_dst, s.in_martian_src, s.out_hit, s.out_slow_tot, s.out_slow_mc, s.gc_total, s.gc_ignored,
		s.gc_goal_miss, s.gc_dst_overflow, s.in_hlist_search, s.out_hlist_search);
	return 0;
}

// The whole table is printed by a single show call, so there is no position to keep between
// buckets.
int rt_cache_open(inode* ino, file* f) { return single_open_net(ino, f, rt_cache_seq_show); }
int rt_stat_open(inode*, file* f) { return single_open(f, rt_cache_stat_show, nullptr); }

// single_release_net is the counterpart of the single_open_net used in the open call; the two have
// to be changed together.
const file_ops rt_cache_fops = [] {
	file_ops o = {};
	o.open = rt_cache_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release_net;
	return o;
}();
const file_ops rt_stat_fops = [] {
	file_ops o = {};
	o.open = rt_stat_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

// Tunables ----------------------------------------------------------------------------

int flush_delay;

// Write-only: a read is refused. The number is first parsed into flush_delay, the table's data,
// and then passed on as the delay for the namespace in extra1.
int route_flush_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	if (!write)
		return -EINVAL;
	int err = proc_dointvec(t, write, f, buf, lenp, ppos);
	if (err)
		return err;
	rt_cache_drop_all(static_cast<net_namespace*>(t->extra1), flush_delay);
	return 0;
}

// The binary form of the flush. It takes exactly one int from the caller and leaves flush_delay
// untouched.
int route_flush_strategy(sysctl_table* t, user_ptr<void>, user_ptr<size_t>, user_ptr<void> newval, size_t newlen)
{
	if (newlen != sizeof(int))
		return -EINVAL;
	int delay;
	if (copy_from_user(&delay, newval, sizeof(delay)))
		return -EFAULT;
	rt_cache_drop_all(static_cast<net_namespace*>(t->extra1), delay);
	return 0;
}

// The old interval is saved before the write because rt_secret_interval_changed needs it next to
// the new one. Reads and failed writes do not reach that call.
int secret_jiffies_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int old = ip_rt_secret_interval;
	int err = proc_dointvec_jiffies(t, write, f, buf, lenp, ppos);
	if (!err && write) {
		rtnl_guard g;
		rt_secret_interval_changed(old);
	}
	return err;
}

int secret_jiffies_strategy(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	int old = ip_rt_secret_interval;
	int err = sysctl_jiffies(t, oldval, oldlenp, newval, newlen);
	// A positive result counts as success here, and a null newval means the caller was only
	// reading.
	if (err >= 0 && newval) {
		rtnl_guard g;
		rt_secret_interval_changed(old);
	}
	return err;
}

// Builds the entry for one int. The handler serves the proc file and the strategy the binary call,
// so a unit conversion has to be given for both.
constexpr sysctl_table ival(int id, const char* name, int* data, sysctl_proc_handler_t h = proc_dointvec,
	sysctl_strategy_t s = nullptr, u16 mode = 0644)
{
	return { id, name, data, sizeof(int), mode, nullptr, nullptr, h, s, nullptr, nullptr };
}

// gc_min_interval appears twice on the same variable, in seconds as id 4 and in milliseconds as id
// 18; a write to one shows in the other. The empty entry ends the table.
sysctl_table route_table[] = {
	ival(2, "gc_thresh", &ip_rt_gc_thresh),
	ival(3, "max_size", &ip_rt_max_size),
	ival(4, "gc_min_interval", &ip_rt_gc_min_interval, proc_dointvec_jiffies, sysctl_jiffies),
	ival(18, "gc_min_interval_ms", &ip_rt_gc_min_interval, proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
	ival(5, "gc_timeout", &ip_rt_gc_timeout, proc_dointvec_jiffies, sysctl_jiffies),
	ival(6, "gc_interval", &ip_rt_gc_interval, proc_dointvec_jiffies, sysctl_jiffies),
	ival(7, "redirect_load", &ip_rt_redirect_load),
	ival(8, "redirect_number", &ip_rt_redirect_number),
	ival(9, "redirect_silence", &ip_rt_redirect_silence),
	ival(10, "error_cost", &ip_rt_error_cost),
	ival(11, "error_burst", &ip_rt_error_burst),
	ival(12, "gc_elasticity", &ip_rt_gc_elasticity),
	ival(13, "mtu_expires", &ip_rt_mtu_expires, proc_dointvec_jiffies, sysctl_jiffies),
	ival(14, "min_pmtu", &ip_rt_min_pmtu),
	ival(15, "min_adv_mss", &ip_rt_min_advmss),
	ival(16, "secret_interval", &ip_rt_secret_interval, secret_jiffies_handler, secret_jiffies_strategy),
	{},
};

// Flushing acts on one namespace's cache (extra1), so it is a table of the
// namespace rather than of the system.
sysctl_table route_flush_table[] = {
	{ 1, "flush", &flush_delay, sizeof(int), 0200, nullptr, nullptr, route_flush_handler, route_flush_strategy,
		&init_net, nullptr },
	{},
};

// Each step gives the numeric id and the name of a directory. Both tables register under this
// path.
const sysctl_path route_path[] = { { 3, "net" }, { 5, "ipv4" }, { 18, "route" }, {} };

// The route tunables and the flush entry, both or neither: a half
// registered directory is taken back.
[[nodiscard]] int route_sysctl_register()
{
	sysctl_table_header* tunables = register_net_sysctl_rotable(route_path, route_table);
	if (!tunables)
		return -ENOMEM;
	if (!register_net_sysctl_table(&init_net, route_path, route_flush_table)) {
		unregister_net_sysctl_table(tunables);
		return -ENOMEM;
	}
	return 0;
}

} // namespace

// Dumps as much as fits and can be resumed: args[0] holds the bucket and args[1] the position in
// its chain. Since only numbers are kept, no entry is held between calls. Once the buckets are
// done, a further call adds nothing.
int rt_cache_dump(skbuff* skb, netlink_callback* cb)
{
	int s_h = cb->args[0], s_idx = cb->args[1];
	int h;
	// The saved position applies to the first bucket alone. Resuming at bucket 7, position 3,
	// skips three entries there and starts bucket 8 from 0.
	for (h = s_h; h < static_cast<int>(rt_cache_hash_size()); h++, s_idx = 0) {
		int idx = 0;
		bh_guard bh;
		// idx advances for skipped and expired entries too, so it stays a true position in the
		// chain.
		for (rt_cache_entry* rt = rt_cache_chain(h); rt; rt = rt_cache_chain_next(rt), idx++) {
			if (idx < s_idx || rt_cache_entry_expired(rt))
				continue;
			if (rt_cache_fill_msg(skb, rt, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
				NLM_F_MULTI) <= 0) {
				// The entry that did not fit is the one saved, so the next call begins with it.
				cb->args[0] = h;
				cb->args[1] = idx;
				return static_cast<int>(skb->len);
			}
		}
	}
	cb->args[0] = h;
	cb->args[1] = 0;
	return static_cast<int>(skb->len);
}

void rt_cache_views_init()
{
	if (!proc_net_fops_create(&init_net, "rt_cache", 0444, &rt_cache_fops))
		printk("<3>Unable to create route proc files\n");
	else if (!init_net.proc_net_stat ||
		 !proc_create_data("rt_cache", 0444, init_net.proc_net_stat, &rt_stat_fops, nullptr)) {
		// The two proc files come as a pair: without the statistics file the first one is taken
		// back.
		proc_net_remove(&init_net, "rt_cache");
		printk("<3>Unable to create route proc files\n");
	}
	rtnl_register(AF_INET, RTM_GETROUTE, rt_cache_getroute, nullptr);
	if (route_sysctl_register())
		printk("<3>IP: cannot register the route tunables\n");
}

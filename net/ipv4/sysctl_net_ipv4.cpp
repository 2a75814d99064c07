// The IPv4 tunables of /proc/sys/net/ipv4: the table of the whole system,
// the per-namespace ICMP table and the local port range with its checks.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/igmp.h>
#include <zuvex/net/ipv4_sysctl.h>
#include <zuvex/net/route.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/seqlock.h>
#include <zuvex/sysctl.h>

// Holds the IPv4 and TCP tunables and publishes them under /proc/sys/net/ipv4. System-wide values
// sit in one table that is registered once, while the ICMP values and the rebuild count get a
// table for each network namespace, built when the namespace starts and freed when it ends. Two
// entries need more than a plain store: the local port range is checked and swapped as a pair
// under a sequence lock, and a new default TTL empties the route cache. Other code reads most
// variables directly but takes the port range through inget_local_port_range.
int sysctl_ip_default_ttl = 64;
int sysctl_ip_no_pmtu_disc;
// The keepalive and FIN times are in jiffies, since their table entries convert from seconds: with
// HZ at 1000, 7200000 reads as 7200. The limits on orphans, time-wait buckets and the SYN backlog
// are starting values that tcp_setup adjusts to the size of the machine.
int sysctl_tcp_timestamps = 1, sysctl_tcp_window_scaling = 1, sysctl_tcp_sack = 1, sysctl_tcp_retrans_collapse = 1,
	sysctl_tcp_syn_retries = 5, sysctl_tcp_synack_retries = 5, sysctl_tcp_max_orphans = 8192,
	sysctl_tcp_max_tw_buckets = 16384, sysctl_tcp_keepalive_time = 7200000, sysctl_tcp_keepalive_probes = 9,
	sysctl_tcp_keepalive_intvl = 75000, sysctl_tcp_retries1 = 3, sysctl_tcp_retries2 = 15,
	sysctl_tcp_fin_timeout = 60000, sysctl_tcp_tw_recycle, sysctl_tcp_abort_on_overflow, sysctl_tcp_stdurg,
	sysctl_tcp_rfc1337, sysctl_max_syn_backlog = 256, sysctl_tcp_orphan_retries, sysctl_tcp_fack = 1,
	sysctl_tcp_reordering = 3, sysctl_tcp_ecn, sysctl_tcp_dsack = 1, sysctl_tcp_app_win = 31,
	sysctl_tcp_adv_win_scale = 2, sysctl_tcp_tw_reuse, sysctl_tcp_frto = 2, sysctl_tcp_frto_response,
	sysctl_tcp_low_latency, sysctl_tcp_nometrics_save, sysctl_tcp_moderate_rcvbuf = 1,
	sysctl_tcp_tso_win_divisor = 3, sysctl_tcp_abc, sysctl_tcp_mtu_probing, sysctl_tcp_base_mss = 512,
	sysctl_tcp_workaround_signed_windows, sysctl_tcp_slow_start_after_idle = 1, sysctl_tcp_max_ssthresh;
// These stay zero until tcp_setup works them out from the memory size. It counts tcp_mem in pages
// and the other two in bytes.
int sysctl_tcp_mem[3], sysctl_tcp_wmem[3], sysctl_tcp_rmem[3];

namespace {

// Guards the two ports as a pair. Readers take no lock and retry if a writer came in between.
seq_counter port_range_lock;
int local_port_range[2] = { 32768, 61000 };
// One bound for each of the two ports, because the min/max handler steps through data and bounds
// side by side.
int ip_local_port_range_min[] = { 1, 1 };
int ip_local_port_range_max[] = { 65535, 65535 };
// Lower bound for the UDP memory entries; the table needs an address, not a value.
int zero;
// Upper bound for tcp_retries1, passed by address through extra2.
int tcp_retr1_max = 255;

// Reads and writes the port range by way of a local copy. The handler works on a temporary table
// entry that points at the copy, so a value refused halfway does not reach the live range.
int ipv4_local_port_range(sysctl_table* table, int write, file* f, user_ptr<char> buffer, size_t* lenp, loff_t* ppos)
{
	int range[2];
	// Filling in the present range first serves reads, and it also lets a write of one number keep
	// the other: writing 40000 alone to the default range gives 40000 to 61000.
	inet_get_local_port_range(&range[0], &range[1]);
	sysctl_table tmp = *table;
	tmp.data = range;
	tmp.maxlen = sizeof(range);
	tmp.extra1 = ip_local_port_range_min;
	tmp.extra2 = ip_local_port_range_max;
	int ret = proc_dointvec_minmax(&tmp, write, f, buffer, lenp, ppos);
	if (write && ret == 0) {
		// Each number has passed its own bounds by now, but not their order: 50000 40000 is
		// refused here with the live range unchanged. Equal ports are accepted.
		if (range[1] < range[0])
			return -EINVAL;
		// Interrupts are off while the count is odd, since a reader interrupting the writer on the
		// same processor would retry without end.
		unsigned long flags = write_seqlock_irqsave(&port_range_lock);
		local_port_range[0] = range[0];
		local_port_range[1] = range[1];
		write_sequnlock_irqrestore(&port_range_lock, flags);
	}
	return ret;
}

// Stores the TTL and, if it really changed, drops the first namespace's cached routes without
// delay, so that routes are built anew under the new value. Writing the same number again costs
// nothing.
int ipv4_default_ttl_handler(sysctl_table* table, int write, file* f, user_ptr<char> buffer, size_t* lenp, loff_t* ppos)
{
	int old = sysctl_ip_default_ttl;
	int ret = proc_dointvec(table, write, f, buffer, lenp, ppos);
	if (write && ret == 0 && old != sysctl_ip_default_ttl)
		rt_cache_drop_all(&init_net, 0);
	return ret;
}

// Entry for a single int with mode 0644 and neither bounds nor a strategy. Entries that need
// bounds or hold several numbers are written out in full.
#define INTENT(id, name, var, handler) \
	{ .ctl_name = id, .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr, \
		.parent = nullptr, .proc_handler = handler, .strategy = nullptr, .extra1 = nullptr, .extra2 = nullptr }

// The handler of an entry sets its unit: proc_dointvec shows the stored number,
// proc_dointvec_jiffies shows seconds for a value kept in jiffies. The ids need not be in order,
// but the empty entry has to stay last.
sysctl_table ipv4_table[] = {
	INTENT(33, "tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
	INTENT(34, "tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
	INTENT(35, "tcp_sack", sysctl_tcp_sack, proc_dointvec),
	INTENT(36, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
	INTENT(37, "ip_default_ttl", sysctl_ip_default_ttl, ipv4_default_ttl_handler),
	INTENT(39, "ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, proc_dointvec),
	INTENT(88, "ip_nonlocal_bind", sysctl_ip_nonlocal_bind, proc_dointvec),
	INTENT(40, "tcp_syn_retries", sysctl_tcp_syn_retries, proc_dointvec),
	INTENT(76, "tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
	INTENT(77, "tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec),
	INTENT(78, "tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets, proc_dointvec),
	INTENT(9, "ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
	INTENT(45, "tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
	INTENT(46, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
	INTENT(68, "tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
	{ .ctl_name = 47, .procname = "tcp_retries1", .data = &sysctl_tcp_retries1, .maxlen = sizeof(int), .mode = 0644,
		.child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec_minmax, .strategy = nullptr,
		.extra1 = nullptr, .extra2 = &tcp_retr1_max },
	INTENT(48, "tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
	INTENT(49, "tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
	INTENT(66, "tcp_tw_recycle", sysctl_tcp_tw_recycle, proc_dointvec),
	INTENT(75, "tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
	INTENT(52, "tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
	INTENT(53, "tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
	INTENT(55, "tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec),
	{ .ctl_name = 56, .procname = "ip_local_port_range", .data = local_port_range, .maxlen = sizeof(local_port_range),
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = ipv4_local_port_range,
		.strategy = nullptr, .extra1 = ip_local_port_range_min, .extra2 = ip_local_port_range_max },
	INTENT(96, "igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
	INTENT(69, "inet_peer_threshold", inet_peer_threshold, proc_dointvec),
	INTENT(70, "inet_peer_minttl", inet_peer_minttl, proc_dointvec_jiffies),
	INTENT(71, "inet_peer_maxttl", inet_peer_maxttl, proc_dointvec_jiffies),
	INTENT(72, "inet_peer_gc_mintime", inet_peer_gc_mintime, proc_dointvec_jiffies),
	INTENT(73, "inet_peer_gc_maxtime", inet_peer_gc_maxtime, proc_dointvec_jiffies),
	INTENT(74, "tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
	INTENT(79, "tcp_fack", sysctl_tcp_fack, proc_dointvec),
	INTENT(80, "tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
	INTENT(81, "tcp_ecn", sysctl_tcp_ecn, proc_dointvec),
	INTENT(82, "tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
	{ .ctl_name = 83, .procname = "tcp_mem", .data = sysctl_tcp_mem, .maxlen = sizeof(sysctl_tcp_mem), .mode = 0644,
		.child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec, .strategy = nullptr, .extra1 = nullptr,
		.extra2 = nullptr },
	{ .ctl_name = 84, .procname = "tcp_wmem", .data = sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem),
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec, .strategy = nullptr,
		.extra1 = nullptr, .extra2 = nullptr },
	{ .ctl_name = 85, .procname = "tcp_rmem", .data = sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem),
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec, .strategy = nullptr,
		.extra1 = nullptr, .extra2 = nullptr },
	INTENT(86, "tcp_app_win", sysctl_tcp_app_win, proc_dointvec),
	INTENT(87, "tcp_adv_win_scale", sysctl_tcp_adv_win_scale, proc_dointvec),
	INTENT(91, "tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec),
	INTENT(92, "tcp_frto", sysctl_tcp_frto, proc_dointvec),
	INTENT(125, "tcp_frto_response", sysctl_tcp_frto_response, proc_dointvec),
	INTENT(93, "tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec),
	INTENT(97, "tcp_no_metrics_save", sysctl_tcp_nometrics_save, proc_dointvec),
	INTENT(106, "tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
	INTENT(107, "tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
	INTENT(111, "tcp_abc", sysctl_tcp_abc, proc_dointvec),
	INTENT(113, "tcp_mtu_probing", sysctl_tcp_mtu_probing, proc_dointvec),
	INTENT(114, "tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
	INTENT(115, "tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec),
	INTENT(117, "tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
	INTENT(124, "tcp_max_ssthresh", sysctl_tcp_max_ssthresh, proc_dointvec),
	{ .ctl_name = 130, .procname = "udp_mem", .data = sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
		.child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec_minmax, .strategy = nullptr,
		.extra1 = &zero, .extra2 = nullptr },
	{ .ctl_name = 131, .procname = "udp_rmem_min", .data = &sysctl_udp_rmem_min, .maxlen = sizeof(int),
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec_minmax,
		.strategy = nullptr, .extra1 = &zero, .extra2 = nullptr },
	{ .ctl_name = 132, .procname = "udp_wmem_min", .data = &sysctl_udp_wmem_min, .maxlen = sizeof(int),
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = proc_dointvec_minmax,
		.strategy = nullptr, .extra1 = &zero, .extra2 = nullptr },
	{},
};

// Serves the first namespace directly and is the pattern copied for the others. A new entry here
// also needs a place in ipv4_net_tunables and a row in the moves list of ipv4_sysctl_init_net.
sysctl_table ipv4_net_table[] = {
	INTENT(57, "icmp_echo_ignore_all", icmp_sysctl.echo_ignore_all, proc_dointvec),
	INTENT(58, "icmp_echo_ignore_broadcasts", icmp_sysctl.echo_ignore_broadcasts, proc_dointvec),
	INTENT(64, "icmp_ignore_bogus_error_responses", icmp_sysctl.ignore_bogus_error_responses, proc_dointvec),
	INTENT(109, "icmp_errors_use_inbound_ifaddr", icmp_sysctl.errors_use_inbound_ifaddr, proc_dointvec),
	INTENT(89, "icmp_ratelimit", icmp_sysctl.ratelimit, proc_dointvec_ms_jiffies),
	INTENT(90, "icmp_ratemask", icmp_sysctl.ratemask, proc_dointvec),
	INTENT(0, "rt_cache_rebuild_count", rt_cache_rebuild_count, proc_dointvec),
	{},
};

#undef INTENT

const sysctl_path net_ipv4_ctl_path[] = { { 3, "net" }, { 5, "ipv4" }, {} };

// Counts the closing empty entry as well: seven tunables make eight.
constexpr size_t IPV4_NET_ENTRIES = sizeof(ipv4_net_table) / sizeof(ipv4_net_table[0]);

// A namespace other than the first: its table and the values it shows.
struct ipv4_net_tunables {
	// The table and the values it points at share one allocation, so a single kfree releases them
	// together. The copy includes the empty end entry.
	sysctl_table table[IPV4_NET_ENTRIES];
	icmp_settings icmp;
	// Kept beside the ICMP settings because it is the one entry of the table that is not an ICMP
	// value.
	int rt_cache_rebuild_count;
};

// Registration runs the init call for namespaces that already exist and for those created later;
// the exit call undoes it for each.
pernet_operations ipv4_sysctl_ops = { {}, ipv4_sysctl_init_net, ipv4_sysctl_exit_net };

// Kept so that the system-wide table can be taken back if the next registration fails.
sysctl_table_header* ipv4_table_header;

int __init ipv4_sysctl_setup()
{
	// The system-wide variables are one table for every namespace, which
	// only the first may change.
	ipv4_table_header = register_net_sysctl_rotable(net_ipv4_ctl_path, ipv4_table);
	if (!ipv4_table_header)
		return -ENOMEM;
	// The two registrations stand or fall together. Whatever the cause of the failure, the caller
	// sees -ENOMEM.
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(ipv4_table_header);
		return -ENOMEM;
	}
	return 0;
}

} // namespace

// Registers the namespace's table. The first namespace uses the static table and variables, others
// get a copy whose data pointers lead to values of their own. On failure nothing stays allocated
// or registered.
int ipv4_sysctl_init_net(net_namespace* net)
{
	sysctl_table* table = ipv4_net_table;
	ipv4_net_tunables* own = nullptr;
	if (net != &init_net) {
		own = static_cast<ipv4_net_tunables*>(kmalloc(sizeof(*own), GFP_KERNEL));
		if (!own)
			return -ENOMEM;
		memcpy(own->table, ipv4_net_table, sizeof(ipv4_net_table));
		// A new namespace starts from the defaults, not from what the first one is set to at the
		// moment.
		own->icmp = icmp_settings_default;
		// Each entry of the copy moves from the first namespace's value to
		// the same value of this one.
		const struct {
			// Rows are matched to table entries by this address, so their order does not matter.
			void* first;
			void* own;
		} moves[] = {
			{ &icmp_sysctl.echo_ignore_all, &own->icmp.echo_ignore_all },
			{ &icmp_sysctl.echo_ignore_broadcasts, &own->icmp.echo_ignore_broadcasts },
			{ &icmp_sysctl.ignore_bogus_error_responses, &own->icmp.ignore_bogus_error_responses },
			{ &icmp_sysctl.errors_use_inbound_ifaddr, &own->icmp.errors_use_inbound_ifaddr },
			{ &icmp_sysctl.ratelimit, &own->icmp.ratelimit },
			{ &icmp_sysctl.ratemask, &own->icmp.ratemask },
			{ &rt_cache_rebuild_count, &own->rt_cache_rebuild_count },
		};
		// One row for each entry but the last empty one, eight less one. An entry without a row
		// would keep pointing at the first namespace's value, and a write in one namespace would
		// change the other.
		static_assert(sizeof(moves) / sizeof(moves[0]) == IPV4_NET_ENTRIES - 1);
		for (sysctl_table* e = own->table; !sysctl_table_end(e); e++)
			for (const auto& m : moves)
				if (e->data == m.first)
					e->data = m.own;
		table = own->table;
	}
	*(own ? &own->rt_cache_rebuild_count : &rt_cache_rebuild_count) = 4;
	// The values are in place before this call, because user space can read and write them as soon
	// as the table is registered.
	net->ipv4.sysctl_hdr = register_net_sysctl_table(net, net_ipv4_ctl_path, table);
	if (!net->ipv4.sysctl_hdr) {
		// For the first namespace own is null, and kfree ignores a null pointer.
		kfree(own);
		return -ENOMEM;
	}
	net->ipv4.sysctl_copy = own;
	return 0;
}

// Unregisters before freeing, because the table itself lies inside the copy. In the first
// namespace there is no copy and the kfree does nothing.
void ipv4_sysctl_exit_net(net_namespace* net)
{
	unregister_net_sysctl_table(net->ipv4.sysctl_hdr);
	net->ipv4.sysctl_hdr = nullptr;
	kfree(net->ipv4.sysctl_copy);
	net->ipv4.sysctl_copy = nullptr;
}

// Returns both ports from the same write. Without the retry, a change from 32768-61000 to
// 1024-2000 could be seen as 32768 to 2000.
void inet_get_local_port_range(int* low, int* high)
{
	unsigned seq;
	do {
		seq = read_seqbegin(&port_range_lock);
		*low = local_port_range[0];
		*high = local_port_range[1];
	} while (read_seqretry(&port_range_lock, seq));
}

late_initcall(ipv4_sysctl_setup);

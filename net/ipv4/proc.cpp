// /proc/net/sockstat, snmp and netstat: IPv4 socket usage and the sums of
// the statistics blocks.
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/raw.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/udp.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

// Reading one of three proc files turns kernel counters into text. For snmp and netstat, tables
// pair a printed name with a counter index, and one walk writes the header line and another the
// values, so both keep the same columns. Sections after the first open with their own newline, and
// the show function writes the closing one. ip_proc_init_net publishes the files, whose open calls
// bind each to its show function.
struct snmp_row {
	const char* name;
	// Index into the statistics block that the caller passes along; in icmpmibmap it is the ICMP
	// message type.
	unsigned entry;
};

const snmp_row snmp4_ipstats_list[] = {
	{ "InReceives", IPSTATS_MIB_INRECEIVES }, { "InHdrErrors", IPSTATS_MIB_INHDRERRORS },
	{ "InAddrErrors", IPSTATS_MIB_INADDRERRORS }, { "ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS },
	{ "InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS }, { "InDiscards", IPSTATS_MIB_INDISCARDS },
	{ "InDelivers", IPSTATS_MIB_INDELIVERS }, { "OutRequests", IPSTATS_MIB_OUTREQUESTS },
	{ "OutDiscards", IPSTATS_MIB_OUTDISCARDS }, { "OutNoRoutes", IPSTATS_MIB_OUTNOROUTES },
	{ "ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT }, { "ReasmReqds", IPSTATS_MIB_REASMREQDS },
	{ "ReasmOKs", IPSTATS_MIB_REASMOKS }, { "ReasmFails", IPSTATS_MIB_REASMFAILS },
	{ "FragOKs", IPSTATS_MIB_FRAGOKS }, { "FragFails", IPSTATS_MIB_FRAGFAILS },
	{ "FragCreates", IPSTATS_MIB_FRAGCREATES },
};

// Type numbers as used for received messages; icmp_put adds 256 for sent ones, so Echos reads
// entry 8 for InEchos and 264 for OutEchos.
const snmp_row icmpmibmap[] = {
	{ "DestUnreachs", 3 }, { "TimeExcds", 11 }, { "ParmProbs", 12 }, { "SrcQuenchs", 4 }, { "Redirects", 5 },
	{ "Echos", 8 }, { "EchoReps", 0 }, { "Timestamps", 13 }, { "TimestampReps", 14 }, { "AddrMasks", 17 },
	{ "AddrMaskReps", 18 },
};

// The indices are plain numbers and must follow the TCP block's layout; snmp_seq_show compares
// them with TCP_MIB_MAXCONN.
const snmp_row snmp4_tcp_list[] = {
	{ "RtoAlgorithm", 1 }, { "RtoMin", 2 }, { "RtoMax", 3 }, { "MaxConn", 4 }, { "ActiveOpens", 5 },
	{ "PassiveOpens", 6 }, { "AttemptFails", 7 }, { "EstabResets", 8 }, { "CurrEstab", 9 }, { "InSegs", 10 },
	{ "OutSegs", 11 }, { "RetransSegs", 12 }, { "InErrs", 13 }, { "OutRsts", 14 },
};

const snmp_row snmp4_udp_list[] = {
	{ "InDatagrams", UDP_MIB_INDATAGRAMS }, { "NoPorts", UDP_MIB_NOPORTS }, { "InErrors", UDP_MIB_INERRORS },
	{ "OutDatagrams", UDP_MIB_OUTDATAGRAMS }, { "RcvbufErrors", UDP_MIB_RCVBUFERRORS },
	{ "SndbufErrors", UDP_MIB_SNDBUFERRORS },
};

// These come from the same ip block as snmp4_ipstats_list, but appear in netstat instead of snmp.
const snmp_row snmp4_ipextstats_list[] = {
	{ "InNoRoutes", IPSTATS_MIB_INNOROUTES }, { "InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS },
	{ "InMcastPkts", IPSTATS_MIB_INMCASTPKTS }, { "OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS },
	{ "InBcastPkts", IPSTATS_MIB_INBCASTPKTS }, { "OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS },
};

// Names go by position: the first, SyncookiesSent, belongs to index 1, and index 0 has none. A new
// counter needs its name at the matching place.
const char* const snmp4_net_list[] = {
	"SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
	"OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
	"PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost",
	"ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue",
	"TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
	"TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder",
	"TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLoss", "TCPLostRetransmit",
	"TCPRenoFailures", "TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans",
	"TCPSlowStartRetrans", "TCPTimeouts", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPSchedulerFailed",
	"TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPDSACKOfoRecv", "TCPAbortOnSyn",
	"TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger",
	"TCPAbortFailed", "TCPMemoryPressures", "TCPSACKDiscard", "TCPDSACKIgnoredOld", "TCPDSACKIgnoredNoUndo",
	"TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPSackShifted", "TCPSackMerged",
	"TCPSackShiftFallback",
};
// Catches a missing or extra name at build time, but not two names in swapped order.
static_assert(array_size(snmp4_net_list) == LINUX_MIB_MAX - 1);

// Each name brings its own leading space, so prefix should not end in one. It may carry a newline
// or fixed columns, as the Ip line does.
void print_names(seq_stream* seq, const char* prefix, const snmp_row* rows, unsigned n)
{
	seq_puts(seq, prefix);
	for (unsigned i = 0; i < n; i++)
		seq_printf(seq, " %s", rows[i].name);
}

// Needs the same rows and n as the print_names call for its header, or values slide under the
// wrong names. An empty prefix continues a line already begun.
void print_values(seq_stream* seq, const char* prefix, const snmp_block* b, const snmp_row* rows, unsigned n)
{
	seq_puts(seq, prefix);
	for (unsigned i = 0; i < n; i++)
		seq_printf(seq, " %lu", snmp_fold_field(b, rows[i].entry));
}

// Collects nonzero entries only and writes them 16 at a time as a name line and a value line; 20
// of them give a pair of 16 and a pair of 4. With all entries zero it prints nothing.
void icmpmsg_put(seq_stream* seq)
{
	constexpr unsigned PERLINE = 16;
	unsigned types[PERLINE];
	unsigned long vals[PERLINE];
	unsigned count = 0;
	// Bit 0x100 tells sent from received: entry 8 prints as InType8, entry 264 (0x108) as
	// OutType8. Resetting count starts the next group.
	auto flush = [&] {
		seq_puts(seq, "\nIcmpMsg:");
		for (unsigned j = 0; j < count; j++)
			seq_printf(seq, " %sType%u", types[j] & 0x100 ? "Out" : "In", types[j] & 0xff);
		seq_puts(seq, "\nIcmpMsg:");
		for (unsigned j = 0; j < count; j++)
			seq_printf(seq, " %lu", vals[j]);
		count = 0;
	};
	for (unsigned i = 0; i < ICMPMSG_MIB_MAX; i++) {
		// Read once and kept, so the test for zero and the printed value agree even if the counter
		// moves.
		unsigned long val = snmp_fold_field(&ipv4_mib.icmpmsg, i);
		if (val) {
			types[count] = i;
			vals[count++] = val;
		}
		// Flushing at 16 before the next entry is stored keeps both arrays in bounds.
		if (count == PERLINE)
			flush();
	}
	if (count)
		flush();
}

// The values must repeat the order of the header: two totals, the received types, two totals, the
// sent types. There is no closing newline, as the next section begins with one.
void icmp_put(seq_stream* seq)
{
	seq_puts(seq, "\nIcmp: InMsgs InErrors");
	for (const snmp_row& r : icmpmibmap)
		seq_printf(seq, " In%s", r.name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (const snmp_row& r : icmpmibmap)
		seq_printf(seq, " Out%s", r.name);
	seq_printf(seq, "\nIcmp: %lu %lu", snmp_fold_field(&ipv4_mib.icmp, ICMP_MIB_INMSGS),
		snmp_fold_field(&ipv4_mib.icmp, ICMP_MIB_INERRORS));
	for (const snmp_row& r : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(&ipv4_mib.icmpmsg, r.entry));
	seq_printf(seq, " %lu %lu", snmp_fold_field(&ipv4_mib.icmp, ICMP_MIB_OUTMSGS),
		snmp_fold_field(&ipv4_mib.icmp, ICMP_MIB_OUTERRORS));
	for (const snmp_row& r : icmpmibmap)
		seq_printf(seq, " %lu", snmp_fold_field(&ipv4_mib.icmpmsg, r.entry + 256));
}

int snmp_seq_show(seq_stream* seq, void*)
{
	print_names(seq, "Ip: Forwarding DefaultTTL", snmp4_ipstats_list, array_size(snmp4_ipstats_list));
	// 1 means forwarding and 2 not forwarding, as in the SNMP MIB. The line stays open for
	// print_values to add the rest.
	seq_printf(seq, "\nIp: %d %d", ipv4_conf_all(IPV4_DEVCONF_FORWARDING) ? 1 : 2, sysctl_ip_default_ttl);
	print_values(seq, "", &ipv4_mib.ip, snmp4_ipstats_list, array_size(snmp4_ipstats_list));
	icmp_put(seq);
	icmpmsg_put(seq);
	print_names(seq, "\nTcp:", snmp4_tcp_list, array_size(snmp4_tcp_list));
	seq_puts(seq, "\nTcp:");
	for (const snmp_row& r : snmp4_tcp_list) {
		// In the SNMP MIB a MaxConn of -1 means no fixed limit; printed unsigned, it would show as
		// a huge number.
		if (r.entry == TCP_MIB_MAXCONN)
			seq_printf(seq, " %ld", static_cast<long>(snmp_fold_field(&ipv4_mib.tcp, r.entry)));
		else
			seq_printf(seq, " %lu", snmp_fold_field(&ipv4_mib.tcp, r.entry));
	}
	print_names(seq, "\nUdp:", snmp4_udp_list, array_size(snmp4_udp_list));
	print_values(seq, "\nUdp:", &ipv4_mib.udp, snmp4_udp_list, array_size(snmp4_udp_list));
	print_names(seq, "\nUdpLite:", snmp4_udp_list, array_size(snmp4_udp_list));
	print_values(seq, "\nUdpLite:", &ipv4_mib.udplite, snmp4_udp_list, array_size(snmp4_udp_list));
	seq_putc(seq, '\n');
	return 0;
}

int netstat_seq_show(seq_stream* seq, void*)
{
	seq_puts(seq, "TcpExt:");
	for (const char* name : snmp4_net_list)
		seq_printf(seq, " %s", name);
	seq_puts(seq, "\nTcpExt:");
	// Starts at 1 to line up with the first name in snmp4_net_list.
	for (unsigned i = 1; i < LINUX_MIB_MAX; i++)
		seq_printf(seq, " %lu", snmp_fold_field(&ipv4_mib.ext, i));
	print_names(seq, "\nIpExt:", snmp4_ipextstats_list, array_size(snmp4_ipextstats_list));
	print_values(seq, "\nIpExt:", &ipv4_mib.ip, snmp4_ipextstats_list, array_size(snmp4_ipextstats_list));
	seq_putc(seq, '\n');
	return 0;
}

int sockstat_seq_show(seq_stream* seq, void*)
{
	char line[32];
	sock_proc_show_used(line, sizeof(line));
	seq_puts(seq, line);
	// Copied out so that bottom halves are off only for the two reads, not while printing.
	int orphans, allocated;
	{
		// The orphan and allocation counts change in soft interrupts.
		bh_guard bh;
		orphans = atomic_read(&tcp_orphan_count);
		allocated = static_cast<int>(tcp_sockets_allocated);
	}
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", sock_prot_inuse_get(&init_net, &tcp_prot),
		orphans, unguarded_read(tcp_death_row.tw_count), allocated, atomic_read(&tcp_memory_allocated));
	seq_printf(seq, "UDP: inuse %d mem %d\n", sock_prot_inuse_get(&init_net, &udp_prot),
		atomic_read(&udp_memory_allocated));
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(&init_net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(&init_net, &raw_prot));
	seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_reasm_queue_count(&init_net), ip_reasm_memory(&init_net));
	return 0;
}

int snmp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, snmp_seq_show); }
int netstat_seq_open(inode* ino, file* f) { return single_open_net(ino, f, netstat_seq_show); }
int sockstat_seq_open(inode* ino, file* f) { return single_open_net(ino, f, sockstat_seq_show); }
const file_ops snmp_seq_fops = { .llseek = seq_lseek, .read = seq_read, .open = snmp_seq_open, .release = single_release_net };
const file_ops netstat_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = netstat_seq_open, .release = single_release_net
};
const file_ops sockstat_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = sockstat_seq_open, .release = single_release_net
};

} // namespace

// Publishes all three entries or none: each failure removes those already made, newest first, and
// returns -ENOMEM. An entry added here has to join the undo paths of those after it.
int ip_proc_init_net()
{
	if (!proc_net_fops_create(&init_net, "sockstat", 0444, &sockstat_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(&init_net, "netstat", 0444, &netstat_seq_fops)) {
		proc_net_remove(&init_net, "sockstat");
		return -ENOMEM;
	}
	if (!proc_net_fops_create(&init_net, "snmp", 0444, &snmp_seq_fops)) {
		proc_net_remove(&init_net, "netstat");
		proc_net_remove(&init_net, "sockstat");
		return -ENOMEM;
	}
	return 0;
}

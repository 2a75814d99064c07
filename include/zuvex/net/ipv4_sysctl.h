// The tunables of /proc/sys/net/ipv4 (net/ipv4/sysctl_net_ipv4.cpp): the
// IP values and the TCP values the TCP code reads.
#pragma once

extern int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_retrans_collapse,
	sysctl_tcp_syn_retries, sysctl_tcp_synack_retries, sysctl_tcp_max_orphans, sysctl_tcp_max_tw_buckets,
	sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_probes, sysctl_tcp_keepalive_intvl, sysctl_tcp_retries1,
	sysctl_tcp_retries2, sysctl_tcp_fin_timeout, sysctl_tcp_tw_recycle, sysctl_tcp_abort_on_overflow,
	sysctl_tcp_stdurg, sysctl_tcp_rfc1337, sysctl_max_syn_backlog, sysctl_tcp_orphan_retries, sysctl_tcp_fack,
	sysctl_tcp_reordering, sysctl_tcp_ecn, sysctl_tcp_dsack, sysctl_tcp_app_win, sysctl_tcp_adv_win_scale,
	sysctl_tcp_tw_reuse, sysctl_tcp_frto, sysctl_tcp_frto_response, sysctl_tcp_low_latency,
	sysctl_tcp_nometrics_save, sysctl_tcp_moderate_rcvbuf, sysctl_tcp_tso_win_divisor, sysctl_tcp_abc,
	sysctl_tcp_mtu_probing, sysctl_tcp_base_mss, sysctl_tcp_workaround_signed_windows,
	sysctl_tcp_slow_start_after_idle, sysctl_tcp_max_ssthresh;
extern int sysctl_tcp_mem[3], sysctl_tcp_wmem[3], sysctl_tcp_rmem[3];

// The per-namespace part of net/ipv4 (the ICMP settings and the route
// cache's rebuild limit) registered for a namespace: the first one uses the
// system's variables, the others their own copies.
struct net_namespace;
[[nodiscard]] int ipv4_sysctl_init_net(net_namespace* net);
void ipv4_sysctl_exit_net(net_namespace* net);

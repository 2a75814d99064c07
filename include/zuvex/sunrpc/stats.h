// RPC statistics and start-up (net/sunrpc/stats.cpp, sysctl.cpp,
// sunrpc_init.cpp): /proc/net/rpc with one file per client program, the
// per-procedure metrics of a client, the task dump and the RPC layer's
// start-up.
#pragma once
#include <zuvex/sunrpc/clnt.h>

struct proc_dir_entry;
struct seq_stream;
struct svc_stat;
struct file_ops;

struct alignas(128) rpc_op_metrics {
	unsigned long ops, ntrans, timeouts;
	u64 bytes_sent, bytes_recv, queue, rtt, execute;
};
static_assert(sizeof(rpc_op_metrics) == 128);

[[nodiscard]] proc_dir_entry* rpc_proc_register(rpc_program_stats* stats);
void rpc_proc_unregister(const char* name);
// /proc/net/rpc itself (made on first need), for the caches' directories.
proc_dir_entry* rpc_proc_dir();
// /proc/net/rpc/<server program name> with the server's own file
// operations, the statistics record as the entry's data.
[[nodiscard]] proc_dir_entry* svc_proc_register(svc_stat* stats, const file_ops* fops);
void svc_proc_unregister(const char* name);
[[nodiscard]] rpc_op_metrics* rpc_alloc_iostats(rpc_client* clnt);
void rpc_free_iostats(rpc_op_metrics* metrics);
void rpc_metrics_account(rpc_task* task);
void rpc_print_iostats(seq_stream* m, rpc_client* clnt);
void rpc_dump_tasks();
[[nodiscard]] int rpc_register_sysctl();
void rpc_unregister_sysctl();
[[nodiscard]] int rpc_proc_init();
void rpc_proc_exit();

// The client socket transports and their tunables (xprtsock.cpp).
[[nodiscard]] int xs_transports_init();
void xs_transports_exit();
extern unsigned xprt_udp_slot_table_entries, xprt_tcp_slot_table_entries;
extern unsigned xprt_min_resvport, xprt_max_resvport;
// The first local port a reserved-port transport tries.
[[nodiscard]] u16 xs_first_port_for(u16 min, u16 max, u16 r);
void sunrpc_exit();

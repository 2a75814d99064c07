// Shared by the RPC client suites: slab accounting of the RPC and general
// caches, the test program (NULL, ECHO and SEND, one word each way), a
// client of it, and the test boot's loopback.
#pragma once
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/sched.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/delay.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/kmod.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/rcupdate.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/workqueue.h>
#include "slab_baseline.h"

namespace sunrpc_test {

// Slab accounting ---------------------------------------------------------------------------

// The RPC caches must hold exactly what they held at the start; the
// general caches must not have grown (other subsystems' collectors, such
// as the route cache's, may free their objects meanwhile).  Deferred frees
// (work items, read-copy-update callbacks, datagrams still queued at the
// peer) settle before the caches are counted.
struct rpc_caches {
	static constexpr const char* caches[] = { "rpc_tasks", "rpc_buffers", "size-32", "size-64", "size-128",
		"size-256", "size-512", "size-1024", "size-2048", "size-4096" };
	static constexpr unsigned exact = 2;
	static constexpr int tries = 20;
	static constexpr unsigned retry_ms = 0;
	static void settle()
	{
		flush_workqueue(rpciod_workqueue);
		synchronize_rcu();
		msleep(30);
		flush_workqueue(rpciod_workqueue);
		synchronize_rcu();
		kmem_cache_shrink_all();
	}
};
using rpc_slab_baseline = basic_slab_baseline<rpc_caches>;

// A test program: NULL and ECHO (one word each way).
// The local port of the client's transport of that kind ("udp", "tcp"),
// read from its statistics lines; 0 when it has none.
inline unsigned rpc_local_port(rpc_client* clnt, const char* kind)
{
	char buf[512];
	seq_stream m = {};
	m.buffer = buf;
	m.buffer_size = sizeof(buf);
	rpc_print_iostats(&m, clnt);
	buf[m.pending < sizeof(buf) ? m.pending : sizeof(buf) - 1] = 0;
	char key[16];
	snprintf(key, sizeof(key), "\txprt:\t%s ", kind);
	const char* p = strstr(buf, key);
	unsigned port = 0;
	if (p)
		(void)sscanf(p + strlen(key), "%u", &port);
	return port;
}

inline int encode_word(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	*p++ = htonl(*static_cast<u32*>(obj));
	rpc_xdr_end_send(slot, p);
	return 0;
}

inline int decode_word(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	u8* end = static_cast<u8*>(slot->rcv_buf.head.base) + slot->rcv_buf.len;
	if (reinterpret_cast<u8*>(p + 1) > end)
		return -EIO;
	*static_cast<u32*>(obj) = ntohl(*p);
	return 0;
}

inline rpc_procedure_entry test_procs[] = {
	{ 0, encode_word, nullptr, 0, 0, 0, 0, 0, nullptr },
	{ 1, encode_word, decode_word, 1, 1, 0, 0, 1, "ECHO" },
	{ 2, encode_word, nullptr, 1, 0, 0, 0, 2, "SEND" },
};
inline const rpc_version_entry test_version1 = { 1, 3, test_procs };
inline const rpc_version_entry* const test_versions[] = { nullptr, &test_version1 };
inline rpc_program_stats test_stats;
inline const rpc_program_entry test_program = { "rpctest", 0x20000099, 2, test_versions, &test_stats, nullptr };

constexpr u16 PEER_PORT = 4099;

inline sockaddr_in loopback(u16 port)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(port);
	return sin;
}

inline const rpc_timeout_policy quick_timeout = { 50, 100, 50, 2, 0 };

inline rpc_client* test_client(u16 port, unsigned long flags, const rpc_timeout_policy* to = &quick_timeout,
	u32 flavor = RPC_AUTH_NULL, int protocol = IPPROTO_UDP)
{
	sockaddr_in sin = loopback(port);
	rpc_client_args args = {};
	args.protocol = protocol;
	args.address = reinterpret_cast<sockaddr*>(&sin);
	args.addrsize = sizeof(sin);
	args.timeout = to;
	args.program = &test_program;
	args.version = 1;
	args.authflavor = flavor;
	args.flags = flags | RPC_CLNT_CREATE_NOPING;
	return rpc_create(&args);
}

// Waits up to tenths/10 seconds for a file a helper program makes.
inline bool wait_for_file(const char* path, int tenths = 300)
{
	for (int i = 0; i < tenths && sys_access(ktest_kbuf(path), 0) != 0; i++)
		msleep(100);
	return sys_access(ktest_kbuf(path), 0) == 0;
}

// Writes a shell script (len bytes of text) to path and starts /bin/sh on
// it as a user-mode helper, not waiting for it to end.
inline bool start_shell_script(ktest_ctx* t, const char* path, const char* text, size_t len)
{
	long fd = sys_open(ktest_kbuf(path), O_WRONLY | O_CREAT | O_TRUNC, 0755);
	KT_EXPECT(t, fd >= 0);
	if (fd < 0)
		return false;
	KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf(text), len), static_cast<long>(len));
	(void)sys_close(static_cast<unsigned>(fd));
	char sh[] = "/bin/sh";
	char* argv[] = { sh, const_cast<char*>(path), nullptr };
	char* envp[] = { const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/bin"), nullptr };
	int r = call_usermodehelper(sh, argv, envp, UMH_WAIT_EXEC);
	KT_EXPECT_EQ(t, r, 0);
	return r == 0;
}

// The test boot's loopback: up, with 127.0.0.1/8 (as an init script sets it).
inline bool loopback_up()
{
	net_device* lo = init_net.loopback_dev;
	if (!lo)
		return false;
	rtnl_guard g;
	if (!(dev_flags(lo) & IFF_UP) && dev_change_flags(lo, dev_flags(lo) | IFF_UP))
		return false;
	in_device* idev = __in_dev_get(lo);
	if (!idev)
		return false;
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_local == htonl(INADDR_LOOPBACK))
			return true;
	inet_ifaddr* ifa = inet_alloc_ifa();
	if (!ifa)
		return false;
	in_dev_hold(idev);
	ifa->ifa_dev = idev;
	ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
	ifa->ifa_prefixlen = 8;
	ifa->ifa_mask = inet_make_mask(8);
	ifa->ifa_scope = RT_SCOPE_HOST;
	strlcpy(ifa->ifa_label, "lo", IFNAMSIZ);
	return inet_insert_addr(ifa) == 0;
}

} // namespace sunrpc_test

// The RPC client against Debian's rpcbind on the host, reached over a tap
// in a private network namespace (tests/host/rpc-peer-test; the guest is
// 10.0.3.2, the host 10.0.3.1): GETPORT of rpcbind itself, NULL pings
// over UDP and TCP from reserved source ports, a version the server does
// not have, and a program nobody registered.  The second suite calls
// nfs-ganesha's NFS program the same way (tests/host/nfs-peer-test --rpc-only).
// The third takes from the scripted peer (tests/host/nfs-script-peer --rpc)
// the UDP replies that loopback cannot carry: wrong checksums, none, and
// replies larger than the buffer, each counted in InErrors or accepted.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include "sunrpc_test.h"

namespace {

constexpr u32 HOST = 0x0a000301;   // 10.0.3.1

bool on_the_tap()
{
	rtnl_guard g;
	net_device* dev = __dev_get_by_name(&init_net, "eth0");
	in_device* idev = dev ? __in_dev_get(dev) : nullptr;
	return idev && idev->ifa_list && idev->ifa_list->ifa_local == htonl(0x0a000302);
}

sockaddr_in host(u16 port)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(HOST);
	sin.sin_port = htons(port);
	return sin;
}

// rpcbind's own number with a version table that reaches version 5.
rpc_procedure_entry no_procs[1] = {};
const rpc_version_entry version5 = { 5, 1, no_procs };
const rpc_version_entry version2 = { 2, 1, no_procs };
const rpc_version_entry* const probe_versions[] = { nullptr, nullptr, &version2, nullptr, nullptr, &version5 };
rpc_program_stats probe_stats;
const rpc_program_entry rpcbind_probe = { "rpcbind", RPCBIND_PROGRAM, 6, probe_versions, &probe_stats, nullptr };
const rpc_program_entry unregistered = { "unregistered", 0x2000beef, 6, probe_versions, &probe_stats, nullptr };

rpc_client* pinged_client(const rpc_program_entry* prog, u32 vers, u16 port, int protocol = IPPROTO_UDP)
{
	sockaddr_in sin = host(port);
	rpc_client_args args = {};
	args.protocol = protocol;
	args.address = reinterpret_cast<sockaddr*>(&sin);
	args.addrsize = sizeof(sin);
	args.program = prog;
	args.version = vers;
	args.authflavor = RPC_AUTH_UNIX;
	return rpc_create(&args);
}

void test_getport_of_rpcbind(ktest_ctx* t)
{
	sockaddr_in sin = host(0);
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, RPCBIND_PROGRAM, 2, IPPROTO_UDP), 111);
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, RPCBIND_PROGRAM, 4, IPPROTO_UDP), 111);
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, 0x2000beef, 1, IPPROTO_UDP), -EACCES);
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, RPCBIND_PROGRAM, 2, IPPROTO_TCP), 111);
}

// Over TCP: record-marked calls on one connection from a reserved port,
// and the port lookup of an unbound client made over its own transport.
void test_null_ping_over_tcp(ktest_ctx* t)
{
	static constexpr u16 ports[] = { 111, 0 };
	for (u16 port : ports) {
		rpc_client* clnt = pinged_client(&rpcbind_probe, 2, port, IPPROTO_TCP);
		KT_ASSERT(t, !IS_ERR(clnt));
		rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, nullptr };
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(t, rpc_call_sync(clnt, &msg, 0), 0);
		unsigned lport = sunrpc_test::rpc_local_port(clnt, "tcp");
		KT_EXPECT(t, lport >= 665 && lport <= 1022);
		KT_EXPECT_EQ(t, clnt->xprt->stat.connect_count, 1u);
		rpc_shutdown_client(clnt);
	}
	// PROG_MISMATCH over TCP too.
	rpc_client* clnt = pinged_client(&rpcbind_probe, 5, 111, IPPROTO_TCP);
	KT_EXPECT(t, IS_ERR(clnt) && PTR_ERR(clnt) == -EPROTONOSUPPORT);
}

void test_null_ping_from_a_reserved_port(ktest_ctx* t)
{
	for (int i = 0; i < 3; i++) {
		rpc_client* clnt = pinged_client(&rpcbind_probe, 2, 111);
		KT_ASSERT(t, !IS_ERR(clnt));
		unsigned port = sunrpc_test::rpc_local_port(clnt, "udp");
		KT_EXPECT(t, port >= 665 && port <= 1022);
		rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, nullptr };
		KT_EXPECT_EQ(t, rpc_call_sync(clnt, &msg, 0), 0);
		rpc_shutdown_client(clnt);
	}
}

void test_missing_version_and_program(ktest_ctx* t)
{
	// rpcbind serves versions 2 to 4: PROG_MISMATCH.
	rpc_client* clnt = pinged_client(&rpcbind_probe, 5, 111);
	KT_EXPECT(t, IS_ERR(clnt));
	KT_EXPECT_EQ(t, PTR_ERR(clnt), -EPROTONOSUPPORT);
	// A program nobody registered: the ping fails at once.
	clnt = pinged_client(&unregistered, 2, 0);
	KT_EXPECT(t, IS_ERR(clnt));
	KT_EXPECT_EQ(t, PTR_ERR(clnt), -EOPNOTSUPP);
}

// NFS as ganesha registers it: version 3 on UDP and TCP port 2049; it
// answers version 2 with PROG_MISMATCH 3..3.
constexpr u32 NFS_PROGRAM = 100003;
constexpr u16 NFS_PORT = 2049;
const rpc_version_entry version3 = { 3, 1, no_procs };
const rpc_version_entry* const nfs_versions[] = { nullptr, nullptr, &version2, &version3 };
rpc_program_stats nfs_stats;
const rpc_program_entry nfs_probe = { "nfs", NFS_PROGRAM, 4, nfs_versions, &nfs_stats, nullptr };

constexpr int both_transports[] = { IPPROTO_UDP, IPPROTO_TCP };

void test_getport_of_ganesha_nfs(ktest_ctx* t)
{
	sockaddr_in sin = host(0);
	for (int proto : both_transports)
		KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, NFS_PROGRAM, 3, proto), NFS_PORT);
	// Version 2 is not registered, but rpcbind gives the program's port
	// for it: the server itself tells the version range.
	KT_EXPECT_EQ(t, rpcb_getport_sync(&sin, NFS_PROGRAM, 2, IPPROTO_UDP), NFS_PORT);
}

// NULL calls at the given port and at the one rpcbind gives, from
// reserved source ports.
void test_null_calls_to_ganesha_nfs(ktest_ctx* t)
{
	static constexpr u16 ports[] = { NFS_PORT, 0 };
	for (int proto : both_transports)
		for (u16 port : ports) {
			rpc_client* clnt = pinged_client(&nfs_probe, 3, port, proto);
			KT_ASSERT(t, !IS_ERR(clnt));
			rpc_call_message msg = { &rpcproc_null, nullptr, nullptr, nullptr };
			for (int i = 0; i < 3; i++)
				KT_EXPECT_EQ(t, rpc_call_sync(clnt, &msg, 0), 0);
			unsigned lport = sunrpc_test::rpc_local_port(clnt, proto == IPPROTO_UDP ? "udp" : "tcp");
			KT_EXPECT(t, lport >= 665 && lport <= 1022);
			rpc_shutdown_client(clnt);
		}
}

// At the port and through rpcbind.
void test_ganesha_nfs_version_2(ktest_ctx* t)
{
	static constexpr u16 ports[] = { NFS_PORT, 0 };
	for (int proto : both_transports)
		for (u16 port : ports) {
			rpc_client* clnt = pinged_client(&nfs_probe, 2, port, proto);
			KT_EXPECT(t, IS_ERR(clnt));
			KT_EXPECT_EQ(t, PTR_ERR(clnt), -EPROTONOSUPPORT);
		}
}

// Each case's ECHO argument tells the scripted peer how to answer (its
// RPC_CASES); the peer compares the InErrors growth printed here with the
// datagrams it sent.  A wrong checksum ahead of the good reply carries
// another argument: had it been taken, the result would differ.
void test_checksums_and_sizes_on_the_wire(ktest_ctx* t)
{
	static const rpc_timeout_policy timeout = { 500, 1000, 500, 1, 0 };
	static const struct {
		const char* what;
		u32 arg;
		int status;
	} cases[] = {
		{ "bad-first", 0xC5C50011, 0 },
		{ "bad-only", 0xC5C60022, -EIO },
		{ "no-sum", 0xC5C70033, 0 },
		{ "oversized", 0xC5C80044, -EIO },
	};
	for (const auto& c : cases) {
		sockaddr_in sin = host(sunrpc_test::PEER_PORT);
		rpc_client_args args = {};
		args.protocol = IPPROTO_UDP;
		args.address = reinterpret_cast<sockaddr*>(&sin);
		args.addrsize = sizeof(sin);
		args.timeout = &timeout;
		args.program = &sunrpc_test::test_program;
		args.version = 1;
		args.authflavor = RPC_AUTH_NULL;
		args.flags = RPC_CLNT_CREATE_NOPING;
		rpc_client* clnt = rpc_create(&args);
		KT_ASSERT(t, !IS_ERR(clnt));
		unsigned long before = snmp_fold_field(&ipv4_mib.udp, UDP_MIB_INERRORS);
		u32 value = c.arg, out = 0;
		rpc_call_message msg = { &sunrpc_test::test_procs[1], &value, &out, nullptr };
		int status = rpc_call_sync(clnt, &msg, 0);
		unsigned long errors = snmp_fold_field(&ipv4_mib.udp, UDP_MIB_INERRORS) - before;
		printk("sunrpc_script: %s: status %d, InErrors +%lu\n", c.what, status, errors);
		KT_EXPECT_EQ(t, status, c.status);
		if (c.status == 0)
			KT_EXPECT_EQ(t, out, c.arg);
		if (strcmp(c.what, "no-sum") == 0)
			KT_EXPECT_EQ(t, errors, 0ul);
		else
			KT_EXPECT(t, errors >= 1);
		rpc_shutdown_client(clnt);
	}
}

KTEST_SUITE_ENABLED(sunrpc_script, on_the_tap,
	KTEST_CASE(test_checksums_and_sizes_on_the_wire));

KTEST_SUITE_ENABLED(sunrpc_ganesha, on_the_tap,
	KTEST_CASE(test_getport_of_ganesha_nfs),
	KTEST_CASE(test_null_calls_to_ganesha_nfs),
	KTEST_CASE(test_ganesha_nfs_version_2));

KTEST_SUITE_ENABLED(sunrpc_host, on_the_tap,
	KTEST_CASE(test_getport_of_rpcbind),
	KTEST_CASE(test_null_ping_from_a_reserved_port),
	KTEST_CASE(test_missing_version_and_program),
	KTEST_CASE(test_null_ping_over_tcp));

} // namespace

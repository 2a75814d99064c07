// The lock manager's server role driven from the host (tests/host/nlm-svc-test):
// with the test file provider on a tmpfs at /x, the guest's portmapper and
// status monitor (tests/user/libc/nlm_peers.c on the initrd) and the shell
// agent that answers the address-map cache, "lockd" serves the host's probe
// (tests/host/nlm_svc_probe.py) over the tap: locks, holders, a blocked lock
// granted by GRANTED_MSG to the probe's listener, deadlocks, the grace
// period, shares, malformed calls.  The probe ends by opening the
// end-of-run handle; then no block or file record is left, and stopping
// the service leaves no host or monitor handle.
#include "nlm_test_provider.h"
#include <zuvex/completion.h>
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kmod.h>
#include <zuvex/ktest.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/syscalls.h>
#include "sunrpc_test.h"

namespace {

constexpr u32 END_OF_RUN = 0xffffffffu;
constexpr long HOST_RUN_LIMIT = 240 * HZ;

completion finished;

void watch_for_the_end(u32 number)
{
	if (number == END_OF_RUN)
		complete(&finished);
}

bool on_the_tap()
{
	rtnl_guard g;
	net_device* dev = __dev_get_by_name(&init_net, "eth0");
	in_device* idev = dev ? __in_dev_get(dev) : nullptr;
	return idev && idev->ifa_list && idev->ifa_list->ifa_local == htonl(0x0a000302)
		&& sys_access(ktest_kbuf("/tests/nlm_peers"), 0) == 0;
}

char agent_script[] = "/tmp/agent.sh";
// The address-map agent: one answer (the probe is the only client).
constexpr char agent_text[] =
	"exec >/dev/console 2>&1\n"
	"C=/proc/net/rpc/auth.unix.ip\n"
	"exec 3<$C/channel\n"
	">/tmp/agent.ready\n"
	"n=0\n"
	"while [ $n -lt 2400 ]; do\n"
	"  if read -r cls addr <&3; then\n"
	"    echo \"agent: channel: $cls $addr\"\n"
	"    echo \"$cls $addr 2147483647 dom1\" >$C/channel\n"
	"    exit 0\n"
	"  fi\n"
	"  /bin/busybox usleep 100000\n"
	"  n=$((n+1))\n"
	"done\n";

bool start_helpers(ktest_ctx* t)
{
	if (!sunrpc_test::start_shell_script(t, agent_script, agent_text, sizeof(agent_text) - 1))
		return false;
	char* envp[] = { const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/bin"), nullptr };
	char peers[] = "/tests/nlm_peers";
	char me[] = "10.0.3.2";
	char* peers_argv[] = { peers, me, nullptr };
	KT_EXPECT_EQ(t, call_usermodehelper(peers, peers_argv, envp, UMH_WAIT_EXEC), 0);
	// The portmapper answers once the status monitor registered with it.
	sockaddr_in pmap = sunrpc_test::loopback(111);
	bool statd = false;
	for (int i = 0; i < 300 && !statd; i++) {
		statd = rpcb_getport_sync(&pmap, NSM_PROGRAM, NSM_VERSION, IPPROTO_UDP) > 0;
		if (!statd)
			msleep(100);
	}
	KT_EXPECT(t, statd);
	return sunrpc_test::wait_for_file("/tmp/agent.ready") && statd;
}

void serve_the_probe(ktest_ctx* t)
{
	KT_ASSERT(t, sunrpc_test::loopback_up());
	bool proc_mounted = false;
	if (sys_access(ktest_kbuf("/proc/net/rpc"), 0) != 0) {
		(void)sys_mkdir(ktest_kbuf("/proc"), 0555);
		proc_mounted = sys_mount(ktest_kbuf("proc"), ktest_kbuf("/proc"), ktest_kbuf("proc"), 0, nullptr) == 0;
	}
	(void)sys_mkdir(ktest_kbuf("/tmp"), 01777);
	(void)sys_mkdir(ktest_kbuf("/x"), 0755);
	KT_ASSERT(t, sys_mount(ktest_kbuf("none"), ktest_kbuf("/x"), ktest_kbuf("tmpfs"), 0, ktest_kbuf("size=1m")) == 0);
	static const char* const names[] = { "/x/f1", "/x/f2", "/x/f256" };
	for (const char* n : names) {
		long fd = sys_open(ktest_kbuf(n), O_RDWR | O_CREAT, 0666);
		KT_EXPECT(t, fd >= 0);
		if (fd >= 0)
			(void)sys_close(static_cast<unsigned>(fd));
	}
	KT_EXPECT(t, start_helpers(t));
	init_completion(&finished);
	test_fopen_hook = watch_for_the_end;
	nlmsvc_ops = &test_ops;
	KT_EXPECT_EQ(t, lockd_up(), 0);
	printk("nlmsvc: ready\n");
	KT_EXPECT(t, wait_for_completion_timeout(&finished, HOST_RUN_LIMIT) > 0);
	// A GRANTED_MSG still under way keeps its block until it ends.
	for (int i = 0; i < 300 && nlmsvc_block_count(); i++)
		msleep(100);
	KT_EXPECT_EQ(t, nlmsvc_block_count(), 0u);
	KT_EXPECT_EQ(t, nlm_file_count(), 0u);
	lockd_down();
	KT_EXPECT_EQ(t, nlm_host_count(), 0u);
	KT_EXPECT_EQ(t, nsm_handle_count(), 0u);
	printk("nlmsvc: %u hosts, %u handles, %u files, %u blocks left\n", nlm_host_count(), nsm_handle_count(),
		nlm_file_count(), nlmsvc_block_count());
	nlmsvc_ops = nullptr;
	test_fopen_hook = nullptr;
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/x")), 0);
	if (proc_mounted)
		(void)sys_umount(ktest_kbuf("/proc"));
}

} // namespace

KTEST_SUITE_ENABLED(nlm_svc_host, on_the_tap, KTEST_CASE(serve_the_probe));

// Mounting the scripted server's version-2 export (tests/host/nfs-script-peer
// --v2 --ktest, the guest at 10.0.3.2 on its tap) from an in-kernel suite.
#pragma once

#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/printk.h>
#include <zuvex/syscalls.h>

namespace nfs_script_mount {

// The suites run only where the boot put eth0 on the peer's tap.
inline bool on_the_tap()
{
	rtnl_guard g;
	net_device* dev = __dev_get_by_name(&init_net, "eth0");
	in_device* idev = dev ? __in_dev_get(dev) : nullptr;
	return idev && idev->ifa_list && idev->ifa_list->ifa_local == htonl(0x0a000302);
}

inline constexpr const char* EXPORT_OPTS =
	"vers=2,addr=10.0.3.1,port=2049,mountport=20048,proto=udp,mountproto=udp,nolock";

inline bool mount_export(ktest_ctx* t, const char* where, const char* opts)
{
	(void)sys_mkdir(ktest_kbuf("/mnt"), 0755);
	(void)sys_mkdir(ktest_kbuf(where), 0755);
	long r = sys_mount(ktest_kbuf("10.0.3.1:/v2"), ktest_kbuf(where), ktest_kbuf("nfs"), 0, ktest_kbuf(opts));
	printk("nfs: mount %s (%s): %ld\n", where, opts, r);
	KT_EXPECT_EQ(t, r, 0);
	return r == 0;
}

} // namespace nfs_script_mount

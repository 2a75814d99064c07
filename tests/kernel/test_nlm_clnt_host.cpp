// The lock manager's client in version 3 against the scripted server's NLM
// (tests/host/nfs-script-peer --nlm3, the guest at 10.0.3.2 on its tap).  A
// mount asks version 1 (NFS version 2) or 4 (version 3), never 3, so the
// suite mounts the server's version-2 export with locking and gives the
// volume a version-3 host of the same server; the locks then go through
// fcntl as a program's would.  The server holds ranges of its own on
// "held" (its holder leaves 2 s after we are told to wait, and it calls us
// back with GRANTED) and "kept"; its TEST replies for "wide" and
// "negative" name holders at the edge of the 32-bit offsets.  The host
// checks the calls it received.  The guest's portmapper and status monitor
// come from the lock manager's initrd.
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/kmod.h>
#include <zuvex/ktest.h>
#include <zuvex/lockd.h>
#include <zuvex/locks.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/nfs_fs.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/rpcb.h>
#include <zuvex/syscalls.h>
#include <zuvex/timer.h>
#include "sunrpc_test.h"

namespace {

bool on_the_tap()
{
	rtnl_guard g;
	net_device* dev = __dev_get_by_name(&init_net, "eth0");
	in_device* idev = dev ? __in_dev_get(dev) : nullptr;
	return idev && idev->ifa_list && idev->ifa_list->ifa_local == htonl(0x0a000302)
		&& sys_access(ktest_kbuf("/tests/nlm_peers"), 0) == 0;
}

bool start_peers(ktest_ctx* t)
{
	char* envp[] = { const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/bin"), nullptr };
	char peers[] = "/tests/nlm_peers";
	char me[] = "10.0.3.2";
	char* argv[] = { peers, me, nullptr };
	KT_EXPECT_EQ(t, call_usermodehelper(peers, argv, envp, UMH_WAIT_EXEC), 0);
	sockaddr_in pmap = sunrpc_test::loopback(111);
	for (int i = 0; i < 300; i++) {
		if (rpcb_getport_sync(&pmap, NSM_PROGRAM, NSM_VERSION, IPPROTO_UDP) > 0)
			return true;
		msleep(100);
	}
	return false;
}

struct lock_case {
	const char* file;
	unsigned cmd;
	s16 type;
	s64 start, len;
	long want;
	const char* what;
};

long setlk(unsigned fd, unsigned cmd, s16 type, s64 start, s64 len)
{
	flock64_record fl = { type, SEEK_SET, start, len, 0 };
	return sys_fcntl64(fd, cmd, reinterpret_cast<unsigned long>(&fl));
}

long getlk(unsigned fd, s64 start, s64 len, flock64_record* fl)
{
	*fl = { F_WRLCK, SEEK_SET, start, len, 0 };
	long r = sys_fcntl64(fd, F_GETLK64, reinterpret_cast<unsigned long>(fl));
	printk("nlmclnt: F_GETLK [%lld,+%lld): %ld type %d start %lld len %lld pid %d\n", start, len, r, fl->l_type,
		fl->l_start, fl->l_len, fl->l_pid);
	return r;
}

long open_in(const char* name)
{
	char path[64];
	snprintf(path, sizeof(path), "/mnt/n/%s", name);
	return sys_open(ktest_kbuf(path), O_RDWR | O_CREAT, 0666);
}

// Ends a blocked wait the way a signal to a program would.
void interrupt(unsigned long task)
{
	(void)send_sig(SIGINT, reinterpret_cast<task_struct*>(task), 1);
}

void version_3_calls(ktest_ctx* t, unsigned fd_kept)
{
	// Lock and unlock; the server's own holder seen by TEST with pid 0.
	static const lock_case rows[] = {
		{ "f", F_SETLK64, F_WRLCK, 0, 100, 0, "F_SETLK write [0,100)" },
		{ "f", F_SETLK64, F_UNLCK, 0, 100, 0, "unlock [0,100)" },
		{ "kept", F_SETLK64, F_WRLCK, 150, 10, -EAGAIN, "inside the server's holder" },
		{ "kept", F_SETLK64, F_RDLCK, 200, 10, 0, "read [200,210) beside it" },
		{ "kept", F_SETLK64, F_UNLCK, 200, 10, 0, "unlock [200,210)" },
		// The edge of 32 bits: 2^31 - 1 is the last offset sent; an end
		// past it is refused before any call.
		{ "g", F_SETLK64, F_WRLCK, 0x7FFFFFFF, 1, 0, "the byte at 2^31 - 1" },
		{ "g", F_SETLK64, F_WRLCK, 0x7FFFFFF0, 0x20, -EINVAL, "an end past 2^31 - 1" },
		{ "g", F_SETLK64, F_WRLCK, 1000, 0, 0, "from 1000 to the end of the file" },
		{ "g", F_SETLK64, F_UNLCK, 0, 0, 0, "unlock the whole file" },
		{ "held", F_SETLK64, F_WRLCK, 150, 10, -EAGAIN, "held: inside the holder" },
		// Blocked, then granted by the server's callback when its holder
		// leaves (the server checks that no second LOCK came).
		{ "held", F_SETLKW64, F_WRLCK, 120, 10, 0, "held: F_SETLKW granted" },
		{ "held", F_SETLK64, F_UNLCK, 120, 10, 0, "held: unlock" },
	};
	// One descriptor a file for the whole run: a close drops the
	// process's locks on the file.
	const char* names[4] = {};
	long fds[4] = { -1, -1, -1, -1 };
	for (const lock_case& c : rows) {
		unsigned i = 0;
		while (names[i] && strcmp(names[i], c.file))
			i++;
		if (!names[i]) {
			names[i] = c.file;
			fds[i] = !strcmp(c.file, "kept") ? static_cast<long>(fd_kept) : open_in(c.file);
		}
		KT_EXPECT(t, fds[i] >= 0);
		if (fds[i] < 0)
			continue;
		long r = setlk(static_cast<unsigned>(fds[i]), c.cmd, c.type, c.start, c.len);
		printk("nlmclnt: %s: %ld\n", c.what, r);
		KT_EXPECT_EQ(t, r, c.want);
	}
	for (unsigned i = 0; i < 4; i++)
		if (fds[i] >= 0 && fds[i] != static_cast<long>(fd_kept))
			(void)sys_close(static_cast<unsigned>(fds[i]));
	flock64_record fl;
	KT_EXPECT_EQ(t, getlk(fd_kept, 150, 10, &fl), 0);
	KT_EXPECT(t, fl.l_type == F_WRLCK && fl.l_start == 100 && fl.l_len == 100 && fl.l_pid == 0);
	// TEST holders: past 2^31 - 1 reaches the end of the file; a start
	// negative as a 32-bit number is refused.
	long fw = open_in("wide");
	KT_EXPECT(t, fw >= 0);
	KT_EXPECT_EQ(t, getlk(static_cast<unsigned>(fw), 0, 10, &fl), 0);
	KT_EXPECT(t, fl.l_type == F_WRLCK && fl.l_start == 0x7FFFFFF0 && fl.l_len == 0);
	(void)sys_close(static_cast<unsigned>(fw));
	long fneg = open_in("negative");
	KT_EXPECT(t, fneg >= 0);
	KT_EXPECT_EQ(t, getlk(static_cast<unsigned>(fneg), 0, 10, &fl), -EIO);
	(void)sys_close(static_cast<unsigned>(fneg));
	// A signal during the wait: CANCEL on the server.
	KT_EXPECT_EQ(t, allow_signal(SIGINT), 0);
	wheel_timer timer;
	setup_timer(&timer, interrupt, reinterpret_cast<unsigned long>(current));
	(void)mod_timer(&timer, jiffies + 2 * HZ);
	long r = setlk(fd_kept, F_SETLKW64, F_WRLCK, 100, 10);
	printk("nlmclnt: interrupted F_SETLKW returned %ld\n", r);
	KT_EXPECT(t, r == -EINTR || r == -ERESTARTSYS);
	(void)del_timer_sync(&timer);
	flush_signals(current);
	(void)disallow_signal(SIGINT);
}

void locks_in_version_3(ktest_ctx* t)
{
	KT_ASSERT(t, sunrpc_test::loopback_up());
	(void)sys_mkdir(ktest_kbuf("/tmp"), 01777);
	(void)sys_mkdir(ktest_kbuf("/mnt"), 0755);
	(void)sys_mkdir(ktest_kbuf("/mnt/n"), 0755);
	KT_ASSERT(t, start_peers(t));
	KT_ASSERT(t, sys_mount(ktest_kbuf("10.0.3.1:/v2"), ktest_kbuf("/mnt/n"), ktest_kbuf("nfs"), 0, ktest_kbuf("vers=2,addr=10.0.3.1,proto=udp")) == 0);
	long fd = open_in("kept");
	KT_EXPECT(t, fd >= 0);
	if (fd >= 0) {
		file* f = fget(static_cast<unsigned>(fd));
		nfs_server* server = NFS_SERVER(f->f_path.dentry->d_inode);
		// The volume's host asks version 1; one of version 3 for the
		// same server takes its place for the calls.
		void* mine = server->lockd_host;
		KT_ASSERT(t, mine);
		nfs_client* clp = server->client;
		nlm_host_record* v3 = nlmclnt_lookup_host(reinterpret_cast<const sockaddr*>(&clp->address),
			clp->address_len, IPPROTO_UDP, 3, clp->hostname, 0);
		KT_EXPECT(t, v3 != nullptr);
		if (v3) {
			server->lockd_host = v3;
			version_3_calls(t, static_cast<unsigned>(fd));
			server->lockd_host = mine;
			nlm_host_release(v3);
		}
		fput(f);
		(void)sys_close(static_cast<unsigned>(fd));
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n")), 0);
	printk("nlmclnt: done\n");
}

} // namespace

KTEST_SUITE_ENABLED(nlm_clnt_host, on_the_tap, KTEST_CASE(locks_in_version_3));

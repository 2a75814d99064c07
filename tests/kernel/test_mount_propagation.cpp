// Propagation through the mount calls: peers pass mounts and unmounts
// both ways, a slave only receives, private and unbindable mounts have no
// ties, and peer-group ids are stable and handed out lowest first.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"

namespace {

int group_of(const char* name)
{
	vfsmount* m = mt_mount_of(name);
	if (!m)
		return -1;
	int id = m->mnt_group_id;
	mntput(m);
	return id;
}

unsigned propagation_bits(const char* name)
{
	vfsmount* m = mt_mount_of(name);
	if (!m)
		return ~0u;
	unsigned bits = m->mnt_flags & MOUNT_PROPAGATION_MASK;
	mntput(m);
	return bits;
}

// /s: a ramfs with the directories the cases mount on; /p and /q empty.
bool make_source(ktest_ctx* t)
{
	static const char* const dirs[] = { "/s", "/p", "/q", "+", "/s/x", "/s/y", "/s/z", "/s/w", "/s/v" };
	for (const char* d : dirs) {
		long err = d[0] == '+' ? mt_mount("none", "/s", "ramfs", 0) : sys_mkdir(ktest_kbuf(d), 0755);
		if (err) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", d, err);
			return false;
		}
	}
	return true;
}

void test_shared_peers_and_slaves(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, make_source(t));
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);
	int g = group_of("/s");
	KT_EXPECT(t, g >= 1);
	KT_EXPECT_EQ(t, propagation_bits("/s"), MOUNT_SHARED);
	KT_ASSERT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), 0);
	KT_EXPECT_EQ(t, group_of("/p"), g);            // a bind of a shared mount is its peer

	// Peers: both ways.
	KT_ASSERT_EQ(t, mt_mount("none", "/s/x", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/s/x/f", "x"), 1);
	KT_EXPECT(t, mt_file_is("/p/x/f", "x"));
	KT_ASSERT_EQ(t, mt_mount("none", "/p/y", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/p/y/f", "y"), 1);
	KT_EXPECT(t, mt_file_is("/s/y/f", "y"));
	KT_EXPECT(t, group_of("/s/x") == group_of("/p/x") && group_of("/s/x") > g);

	// A slave receives from its master and sends nothing back.
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_SLAVE), 0);
	vfsmount* p = mt_mount_of("/p");
	vfsmount* s = mt_mount_of("/s");
	KT_ASSERT(t, p && s);
	KT_EXPECT(t, p->mnt_master == s);
	KT_EXPECT_EQ(t, p->mnt_group_id, 0);
	KT_EXPECT_EQ(t, s->mnt_group_id, g);           // the group keeps its id
	KT_ASSERT_EQ(t, mt_mount("none", "/s/z", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/s/z/f", "z"), 1);
	KT_EXPECT(t, mt_file_is("/p/z/f", "z"));
	KT_ASSERT_EQ(t, mt_mount("none", "/p/w", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/p/w/f", "w"), 1);
	KT_EXPECT(t, !mt_exists("/s/w/f"));

	// Unmounting under the master removes the slave's copy.
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s/z")), 0);
	KT_EXPECT(t, !mt_exists("/p/z/f"));

	// Private: no more ties.
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_PRIVATE), 0);
	KT_EXPECT(t, p->mnt_master == nullptr);
	KT_EXPECT(t, list_empty(&s->mnt_slaves));
	KT_ASSERT_EQ(t, mt_mount("none", "/s/v", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/s/v/f", "v"), 1);
	KT_EXPECT(t, !mt_exists("/p/v/f"));
	mntput(p);
	mntput(s);

	static const char* const mounted[] = { "/s/v", "/p/w", "/p/y", "/s/y", "/p/x", "/s/x", "/p", "/s" };
	for (const char* m : mounted)
		if (long err = sys_umount(ktest_kbuf(m)))
			ktest_fail(t, __FILE__, __LINE__, "umount %s: %ld", m, err);
}

void test_unbindable(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, make_source(t));
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_UNBINDABLE), 0);
	KT_EXPECT_EQ(t, propagation_bits("/s"), MOUNT_UNBINDABLE);
	KT_EXPECT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), -EINVAL);
	KT_EXPECT_EQ(t, mt_mount("/s/x", "/p", nullptr, MF_BIND), -EINVAL);
	// A recursive bind of the parent skips the unbindable subtree.
	KT_ASSERT_EQ(t, mt_mount("/", "/q", nullptr, MF_BIND | MF_REC), 0);
	KT_EXPECT(t, mt_exists("/q/s"));
	KT_EXPECT(t, !mt_exists("/q/s/x"));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/q")), 0);
	// Made shared, it loses the unbindable bit and can be bound.
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);
	KT_EXPECT_EQ(t, propagation_bits("/s"), MOUNT_SHARED);
	KT_EXPECT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s")), 0);
}

// Making one of two peers private leaves the other shared with the id;
// making the last one private frees it for the next group.
void test_group_ids(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, make_source(t));
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);
	int g = group_of("/s");
	KT_ASSERT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);   // again: same id
	KT_EXPECT_EQ(t, group_of("/s"), g);
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_PRIVATE), 0);
	KT_EXPECT_EQ(t, group_of("/p"), 0);
	KT_EXPECT_EQ(t, group_of("/s"), g);
	KT_EXPECT_EQ(t, propagation_bits("/s"), MOUNT_SHARED);
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_SHARED), 0);
	KT_EXPECT(t, group_of("/p") > g);
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_PRIVATE), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_PRIVATE), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_SHARED), 0);
	KT_EXPECT_EQ(t, group_of("/p"), g);
	// A recursive change reaches every mount below.
	KT_ASSERT_EQ(t, mt_mount("none", "/s/x", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED | MF_REC), 0);
	KT_EXPECT(t, group_of("/s/x") > 0 && group_of("/s") > 0 && group_of("/s/x") != group_of("/s"));
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_PRIVATE | MF_REC), 0);
	KT_EXPECT_EQ(t, group_of("/s/x"), 0);
	KT_EXPECT_EQ(t, mt_mount("none", "/s/y", nullptr, MF_SHARED), -EINVAL);   // not a mount root
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s/x")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s")), 0);
}

// A slave whose master leaves its group follows a peer with the same root.
void test_slave_follows_a_peer(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, make_source(t));
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);
	KT_ASSERT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("/s", "/q", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/q", nullptr, MF_SLAVE), 0);
	vfsmount* s = mt_mount_of("/s");
	vfsmount* p = mt_mount_of("/p");
	vfsmount* q = mt_mount_of("/q");
	KT_ASSERT(t, s && p && q);
	vfsmount* master = q->mnt_master;
	KT_EXPECT(t, master == s || master == p);
	vfsmount* other = master == s ? p : s;
	KT_ASSERT_EQ(t, mt_mount("none", master == s ? "/s" : "/p", nullptr, MF_PRIVATE), 0);
	KT_EXPECT(t, q->mnt_master == other);
	KT_ASSERT_EQ(t, mt_mount("none", other == s ? "/s/x" : "/p/x", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file(other == s ? "/s/x/f" : "/p/x/f", "f"), 1);
	KT_EXPECT(t, mt_file_is("/q/x/f", "f"));
	mntput(s);
	mntput(p);
	mntput(q);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(other == s ? "/s/x" : "/p/x")), 0);
	KT_EXPECT(t, !mt_exists("/q/x/f"));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/q")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s")), 0);
}

// Unmounting under a shared mount: a copy in use makes it busy; a copy
// with a submount of its own stays when the rest goes.
void test_umount_propagation(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, make_source(t));
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);
	KT_ASSERT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/s/x", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_write_file("/s/x/f", "x"), 1);
	long fd = sys_open(ktest_kbuf("/p/x/f"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s/x")), -EBUSY);
	sys_close(fd);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s/x")), 0);
	KT_EXPECT(t, !mt_exists("/p/x/f"));

	// The copy under /p gets a submount of its own (made private so that
	// it does not come back to /s): it survives the unmount under /s.
	KT_ASSERT_EQ(t, mt_mount("none", "/s/y", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/s/y/in"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/p/y", nullptr, MF_PRIVATE), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/p/y/in", "ramfs", 0), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s/y")), 0);
	KT_EXPECT(t, mt_exists("/p/y/in"));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/p/y/in")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/p/y")), 0);

	// Moves: not from below a shared parent, and no unbindable tree below
	// a shared destination.
	KT_ASSERT_EQ(t, mt_mount("none", "/s/w", "ramfs", 0), 0);
	KT_EXPECT_EQ(t, mt_mount("/s/w", "/q", nullptr, MF_MOVE), -EINVAL);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s/w")), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/q", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/q", nullptr, MF_UNBINDABLE), 0);
	KT_EXPECT_EQ(t, mt_mount("/q", "/s/v", nullptr, MF_MOVE), -EINVAL);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/q")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/s")), 0);
}

KTEST_SUITE(mount_propagation,
	KTEST_CASE(test_shared_peers_and_slaves),
	KTEST_CASE(test_unbindable),
	KTEST_CASE(test_group_ids),
	KTEST_CASE(test_slave_follows_a_peer),
	KTEST_CASE(test_umount_propagation));

} // namespace

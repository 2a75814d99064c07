// Server-side mount points against the scripted server (tests/host/nfs-script-peer
// --v2 --ktest, the guest at 10.0.3.2 on its tap): "sub" in the version-2
// export is the root of another file system of the server (FSID 0x5E), so a
// walk through it mounts it as an expiring submount.  The cases are the edges
// a single walk from user space does not reach: a device name that no longer
// fits a page, a walk that finds another walk's mount already in place when
// its own is ready, and the expiry work of the submount list when its last
// volume goes.
#include "../../fs/internal.h"
#include "nfs_script_mount.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mount.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/nfs_fs.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

namespace {

using nfs_script_mount::EXPORT_OPTS;
using nfs_script_mount::mount_export;
using nfs_script_mount::on_the_tap;

// The mounts standing on (mnt, d).
int mounts_on(vfsmount* mnt, dentry* d)
{
	int n = 0;
	preempt_guard g;
	for (list_head* l = mnt->mnt_children.next; l != &mnt->mnt_children; l = l->next)
		if (list_entry(l, &vfsmount::mnt_child_link)->mnt_mountpoint == d)
			n++;
	return n;
}

int mounts_below(vfsmount* mnt)
{
	int n = 0;
	preempt_guard g;
	for (list_head* l = mnt->mnt_children.next; l != &mnt->mnt_children; l = l->next)
		n++;
	return n;
}

// A submount's device name is the parent's followed by the path below its
// root, built in one page: 4095 characters and the terminator fit, one
// more gives -ENAMETOOLONG (the walk then fails with it, nothing mounted).
void test_submount_path_longer_than_a_page_refused(ktest_ctx* t)
{
	KT_ASSERT(t, mount_export(t, "/mnt/n", EXPORT_OPTS));
	path root;
	KT_ASSERT(t, kern_path("/mnt/n", LOOKUP_FOLLOW, &root) == 0);
	KT_EXPECT(t, !strcmp(root.mnt->mnt_devname, "10.0.3.1:/v2"));
	char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(t, page);
	static char name[256];
	memset(name, 'x', 255);
	struct row {
		const char* base;
		u32 last;       // length of the 16th component, after 15 of 255
		long want;      // the length of the name, or the error
	};
	// "10.0.3.1:/v2" is 12 characters, each component adds its length + 1.
	static const row rows[] = {
		{ "10.0.3.1:/v2", 242, 4095 },
		{ "10.0.3.1:/v2", 243, -ENAMETOOLONG },
		{ "10.0.3.1:/v2//", 242, 4095 },       // the base's trailing slashes go
		{ "10.0.3.1:/v2/xyz", 238, 4095 },
		{ "10.0.3.1:/v2/xyz", 239, -ENAMETOOLONG },
	};
	for (const row& r : rows) {
		dentry* chain[16];
		int made = 0;
		dentry* parent = root.dentry;
		for (int i = 0; i < 16; i++) {
			u32 len = i < 15 ? 255 : r.last;
			hashed_name q = { name, len, full_name_hash(name, len) };
			chain[i] = d_alloc(parent, &q);
			KT_EXPECT(t, chain[i] != nullptr);
			if (!chain[i])
				break;
			parent = chain[i];
			made++;
		}
		if (made == 16) {
			char* got = nfs_build_path(r.base, root.dentry, chain[15], page, PAGE_SIZE);
			long res = IS_ERR(got) ? PTR_ERR(got) : static_cast<long>(strlen(got));
			printk("nfs_submount: base %s, last %u: %ld\n", r.base, r.last, res);
			KT_EXPECT_EQ(t, res, r.want);
			if (!IS_ERR(got)) {
				size_t b = strlen(r.base);
				while (r.base[b - 1] == '/')
					b--;
				KT_EXPECT(t, !strncmp(got, r.base, b) && !strncmp(got + b, "/xxx", 4));
				KT_EXPECT(t, got[strlen(got) - 1] == 'x' && got[4095] == 0);
			}
		}
		while (made > 0)
			dput(chain[--made]);
	}
	// The root itself is the base alone.
	char* got = nfs_build_path("10.0.3.1:/v2/", root.dentry, root.dentry, page, PAGE_SIZE);
	KT_EXPECT(t, !IS_ERR(got) && !strcmp(got, "10.0.3.1:/v2"));
	kfree(page);
	path_put(&root);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n")), 0);
}

// Two walks reach the mount point at once: both look it up and make a
// submount, the first one's goes in, and the second's do_add_mount finds
// the same file system there (-EBUSY).  The second walk must go on into
// the first one's mount instead of failing.  Replayed in order: the first
// walk mounts, then a walk that stood on the mount point before that
// calls the trigger.
void test_second_walk_follows_the_first_walks_submount(ktest_ctx* t)
{
	KT_ASSERT(t, mount_export(t, "/mnt/n", EXPORT_OPTS));
	path first;
	KT_ASSERT(t, kern_path("/mnt/n/sub", LOOKUP_FOLLOW, &first) == 0);
	vfsmount* parent = first.mnt->mnt_parent;
	dentry* point = first.mnt->mnt_mountpoint;
	KT_EXPECT(t, parent != first.mnt);
	KT_EXPECT(t, first.dentry == first.mnt->mnt_root);
	KT_EXPECT(t, point->d_inode && (point->d_inode->i_flags & INODE_AUTOMOUNT));
	KT_EXPECT_EQ(t, mounts_on(parent, point), 1);
	path_walk_state nd = {};
	nd.p.mnt = parent;
	nd.p.dentry = point;
	path_get(&nd.p);
	nd.flags = LOOKUP_FOLLOW;
	void* r = point->d_inode->i_ops->follow_link(point, &nd);
	printk("nfs_submount: the second walk's trigger returned %ld\n", IS_ERR(r) ? PTR_ERR(r) : 0L);
	KT_EXPECT(t, r == nullptr);
	KT_EXPECT(t, nd.p.mnt == first.mnt);
	KT_EXPECT(t, nd.p.dentry == first.dentry);
	// The second submount was dropped: one mount on the point.
	KT_EXPECT_EQ(t, mounts_on(parent, point), 1);
	path_put(&nd.p);
	path_put(&first);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n/sub")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n")), 0);
}

// The expiry work runs while the submount list is not empty.  Unmounting a
// submount that is not the last leaves it queued; freeing the last volume
// cancels it; and when the work itself expires the last one it does not
// queue itself again.
void test_last_submount_freed_cancels_the_expiry_work(ktest_ctx* t)
{
	KT_EXPECT(t, !nfs_submount_expiry_pending());
	KT_ASSERT(t, mount_export(t, "/mnt/n", EXPORT_OPTS));
	KT_ASSERT(t, mount_export(t, "/mnt/m", "vers=2,addr=10.0.3.1,port=2049,mountport=20048,proto=udp,mountproto=udp,nolock,nosharecache"));
	path a, b;
	KT_ASSERT(t, kern_path("/mnt/n/sub", LOOKUP_FOLLOW, &a) == 0);
	KT_ASSERT(t, kern_path("/mnt/m/sub", LOOKUP_FOLLOW, &b) == 0);
	KT_EXPECT(t, a.mnt != b.mnt);
	KT_EXPECT(t, a.mnt->mnt_sb != b.mnt->mnt_sb);   // two volumes
	path_put(&a);
	path_put(&b);
	KT_EXPECT(t, nfs_submount_expiry_pending());
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/m/sub")), 0);
	KT_EXPECT(t, nfs_submount_expiry_pending());
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n/sub")), 0);
	KT_EXPECT(t, !nfs_submount_expiry_pending());

	// Left to the work: two rounds (mark, then expire) of half a second.
	int saved = nfs_mountpoint_expiry_timeout;
	nfs_mountpoint_expiry_timeout = HZ / 2;
	path parent;
	KT_ASSERT(t, kern_path("/mnt/n", LOOKUP_FOLLOW, &parent) == 0);
	KT_ASSERT(t, kern_path("/mnt/n/sub", LOOKUP_FOLLOW, &a) == 0);
	path_put(&a);
	KT_EXPECT_EQ(t, mounts_below(parent.mnt), 1);
	KT_EXPECT(t, nfs_submount_expiry_pending());
	// The bound only keeps a broken work from hanging the suite.
	for (int i = 0; i < 600 && mounts_below(parent.mnt); i++)
		msleep(100);
	KT_EXPECT_EQ(t, mounts_below(parent.mnt), 0);
	for (int i = 0; i < 100 && nfs_submount_expiry_pending(); i++)
		msleep(100);
	KT_EXPECT(t, !nfs_submount_expiry_pending());
	nfs_mountpoint_expiry_timeout = saved;
	path_put(&parent);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/m")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n")), 0);
}

// The binary mount record of a mount program, version 6, for the scripted
// server's version-2 export over UDP (port 2049: no portmapper there).
void binary_record(nfs_mount_data* m, const nfs_file_handle* root)
{
	memset(m, 0, sizeof(*m));
	m->version = 6;
	m->fd = -1;
	m->flags = NFS_MOUNT_NONLM;
	m->rsize = m->wsize = 8192;
	m->timeo = 11;
	m->retrans = 3;
	m->acregmin = 3;
	m->acregmax = 60;
	m->acdirmin = 30;
	m->acdirmax = 60;
	m->addr.sin_family = AF_INET;
	m->addr.sin_port = htons(2049);
	m->addr.sin_addr.s_addr = htonl(0x0a000301);
	strcpy(m->hostname, "10.0.3.1");
	m->namlen = 255;
	m->root.size = root->size;
	memcpy(m->root.data, root->data, root->size);
	memcpy(m->old_root, root->data, NFS2_FHSIZE);
}

// A mount program's binary record: refused when it asks what its version
// cannot carry, or when its host name fills all 256 bytes with no
// terminator (it would be read past the field); a good one mounts the
// root handle it names, and a remount with a binary record changes
// nothing.  Device names whose host exceeds 4096 bytes are too long.
void test_binary_mount_records_checked(ktest_ctx* t)
{
	KT_ASSERT(t, mount_export(t, "/mnt/n", EXPORT_OPTS));
	path root;
	KT_ASSERT(t, kern_path("/mnt/n", LOOKUP_FOLLOW, &root) == 0);
	nfs_file_handle fh = *NFS_FH(root.dentry->d_inode);
	path_put(&root);
	KT_EXPECT_EQ(t, static_cast<int>(fh.size), static_cast<int>(NFS2_FHSIZE));
	(void)sys_mkdir(ktest_kbuf("/mnt/b"), 0755);
	auto* m = static_cast<nfs_mount_data*>(kmalloc(sizeof(nfs_mount_data), GFP_KERNEL));
	KT_ASSERT(t, m);
	struct row {
		int version;
		int flags;       // added to the record's
		bool unterminated_host;
		long want;
		const char* what;
	};
	static const row rows[] = {
		{ 3, NFS_MOUNT_VER3, false, -EINVAL, "version 3 asking NFS version 3" },
		{ 4, NFS_MOUNT_SECFLAVOUR, false, -EINVAL, "version 4 asking a flavour" },
		{ 6, 0, true, -EINVAL, "a 256-byte host name without a terminator" },
		{ 6, 0, false, 0, "version 6 of the export's root" },
		{ 3, 0, false, 0, "version 3 of the export's root (old_root)" },
	};
	for (const row& r : rows) {
		binary_record(m, &fh);
		m->version = r.version;
		m->flags |= r.flags;
		if (r.unterminated_host)
			memset(m->hostname, 'h', sizeof(m->hostname));
		long got = sys_mount(ktest_kbuf("10.0.3.1:/v2"), ktest_kbuf("/mnt/b"), ktest_kbuf("nfs"), 0, ktest_kbuf(m));
		printk("nfs_submount: binary record, %s: %ld\n", r.what, got);
		KT_EXPECT_EQ(t, got, r.want);
		if (got == 0) {
			path b;
			KT_EXPECT(t, kern_path("/mnt/b", LOOKUP_FOLLOW, &b) == 0);
			KT_EXPECT(t, b.mnt->mnt_sb == b.dentry->d_sb && b.dentry->d_inode
				&& NFS_FH(b.dentry->d_inode)->size == fh.size
				&& !memcmp(NFS_FH(b.dentry->d_inode)->data, fh.data, fh.size));
			nfs_server* server = NFS_SB(b.mnt->mnt_sb);
			unsigned rsize = server->rsize, flags = server->flags;
			// A remount with a binary record succeeds and changes nothing.
			binary_record(m, &fh);
			m->rsize = 1024;
			KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("10.0.3.1:/v2"), ktest_kbuf("/mnt/b"), ktest_kbuf("nfs"), MF_REMOUNT, ktest_kbuf(m)), 0);
			KT_EXPECT_EQ(t, server->rsize, rsize);
			KT_EXPECT_EQ(t, server->flags, flags);
			path_put(&b);
			KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/b")), 0);
		}
	}
	// A host name of 4097 bytes: mount(2) refuses a device name that does
	// not end within its page (-EINVAL); the filesystem's own limit is
	// met by an in-kernel mount, whose name is not copied.
	char* dev = static_cast<char*>(kmalloc(4097 + 5, GFP_KERNEL));
	KT_ASSERT(t, dev);
	memset(dev, 'h', 4097);
	strcpy(dev + 4097, ":/v2");
	long got = sys_mount(ktest_kbuf(dev), ktest_kbuf("/mnt/b"), ktest_kbuf("nfs"), 0, ktest_kbuf(EXPORT_OPTS));
	printk("nfs_submount: mount(2) of a 4097-byte host name: %ld\n", got);
	KT_EXPECT_EQ(t, got, -EINVAL);
	char* opts = static_cast<char*>(kmalloc(128, GFP_KERNEL));
	KT_ASSERT(t, opts);
	strcpy(opts, EXPORT_OPTS);
	vfsmount* mnt = do_kern_mount("nfs", 0, dev, opts);
	got = IS_ERR(mnt) ? PTR_ERR(mnt) : 0;
	printk("nfs_submount: in-kernel mount of a 4097-byte host name: %ld\n", got);
	KT_EXPECT_EQ(t, got, -ENAMETOOLONG);
	if (!IS_ERR(mnt))
		mount_put(mnt);
	kfree(opts);
	kfree(dev);
	kfree(m);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt/n")), 0);
}

} // namespace

KTEST_SUITE_ENABLED(nfs_mount_data, on_the_tap, KTEST_CASE(test_binary_mount_records_checked));

KTEST_SUITE_ENABLED(nfs_submount, on_the_tap, KTEST_CASE(test_submount_path_longer_than_a_page_refused),
	KTEST_CASE(test_second_walk_follows_the_first_walks_submount),
	KTEST_CASE(test_last_submount_freed_cancels_the_expiry_work));

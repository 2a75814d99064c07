// File handles: made for a file, turned back into a dentry after the
// caches forgot it, stale once the file is gone.  tmpfs and ramfs run
// anywhere; FAT and ext3 run on host-made volumes given as hdb and hdc
// (tools/gen-export-images), reached through a fresh mount namespace.
#include <zuvex/bdev.h>
#include <zuvex/binfmts.h>
#include <zuvex/buffer_head.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/exportfs.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/ktest.h>
#include <zuvex/msdos_fs.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"

namespace {

struct handle {
	u32 w[8];
	int len;
	int type;
};

handle encode(dentry* d, int room, int connectable = 0)
{
	handle h = {};
	h.len = room;
	h.type = exportfs_encode_fh(d, h.w, &h.len, connectable);
	return h;
}

dentry* decode(vfsmount* mnt, const handle& h) { return exportfs_decode_fh(mnt, h.w, h.len, h.type); }

struct walked {
	path p{};
	int err;
	explicit walked(const char* name) : err(kern_path(name, LOOKUP_FOLLOW, &p)) {}
	~walked()
	{
		if (!err)
			path_put(&p);
	}
	walked(const walked&) = delete;
	walked& operator=(const walked&) = delete;
};

// Everything the dentry and inode caches hold of sb that nobody uses.
void forget_caches(superblock* sb)
{
	(void)sys_sync();
	shrink_dcache_sb(sb);
	(void)invalidate_inodes(sb);
}

void put_dentry(dentry* d) { dput(d); }
using dentry_ref = owned_ref<dentry, put_dentry>;
void put_mount(vfsmount* m) { mntput(m); }
using mount_ref = owned_ref<vfsmount, put_mount>;

dentry_ref adopt(dentry* d) { return IS_ERR_OR_NULL(d) ? dentry_ref(nullptr) : dentry_ref::adopt(d); }

// The first bytes of the file behind a dentry.
long read_start(vfsmount* mnt, dentry* d, char* buf, unsigned long len)
{
	file* f = dentry_open(dget(d), mntget(mnt), O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long n = kernel_read(f, 0, buf, len);
	fput(f);
	return n;
}

bool is_disconnected(const dentry* d) { return d->d_parent == d && (d->d_flags & D_DISCONNECTED); }

void tmpfs_handles_name_the_inode_while_it_lives(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t/dir"), 0755), 0);
	long fd = sys_open(ktest_kbuf("/t/dir/f"), O_CREAT | O_RDWR, 0644);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("tmpfs data"), 10), 10);
	{
		walked w("/t/dir/f");
		KT_ASSERT_EQ(t, w.err, 0);
		vfsmount* mnt = w.p.mnt;
		inode* ino = w.p.dentry->d_inode;
		// Two words are too few: the answer says three are needed.
		handle small = encode(w.p.dentry, 2);
		KT_EXPECT_EQ(t, small.type, FILEID_INVALID);
		KT_EXPECT_EQ(t, small.len, 3);
		handle h = encode(w.p.dentry, 8);
		KT_EXPECT_EQ(t, h.type, FILEID_INO32_GEN);
		KT_EXPECT_EQ(t, h.len, 3);
		KT_EXPECT_EQ(t, h.w[0], ino->i_generation);
		KT_EXPECT_EQ(t, h.w[1], static_cast<u32>(ino->i_ino));
		KT_EXPECT_EQ(t, h.w[2], 0u);
		// The file's own (connected) dentry comes back.
		dentry_ref d = adopt(decode(mnt, h));
		KT_ASSERT(t, d);
		KT_EXPECT_EQ(t, d.get(), w.p.dentry);
		// Another generation, a high half, too few words: nothing.
		handle bad = h;
		bad.w[0]++;
		KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, bad)), -ESTALE);
		bad = h;
		bad.w[2] = 1;
		KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, bad)), -ESTALE);
		bad = h;
		bad.len = 2;
		KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, bad)), -ESTALE);
		KT_EXPECT_EQ(t, PTR_ERR(mnt->mnt_sb->s_export_ops->get_parent(w.p.dentry->d_parent)), -ESTALE);
		d.reset();
		// Unlinked but open: a disconnected dentry for the same inode.
		KT_ASSERT_EQ(t, sys_unlink(ktest_kbuf("/t/dir/f")), 0);
		dentry_ref gone = adopt(decode(mnt, h));
		KT_ASSERT(t, gone);
		KT_EXPECT(t, gone.get() != w.p.dentry);
		KT_EXPECT_EQ(t, gone->d_inode, ino);
		KT_EXPECT(t, is_disconnected(gone.get()));
		// A second decode finds that alias again.
		dentry_ref again = adopt(decode(mnt, h));
		KT_EXPECT_EQ(t, again.get(), gone.get());
		char buf[16] = {};
		KT_EXPECT_EQ(t, read_start(mnt, gone.get(), buf, sizeof(buf)), 10);
		KT_EXPECT_STREQ(t, buf, "tmpfs data");
		(void)sys_close(static_cast<unsigned>(fd));
		again.reset();
		gone.reset();
		// With the walk's reference gone too the inode is freed: stale.
		path_put(&w.p);
		w.err = -1;
		KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, h)), -ESTALE);
	}
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/t/dir")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

// ramfs has no export operations: the generic encoder still answers, no
// handle decodes.
void filesystem_without_export_ops_gives_stale(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	long fd = sys_open(ktest_kbuf("/r"), O_CREAT | O_RDWR, 0644);
	KT_ASSERT(t, fd >= 0);
	(void)sys_close(static_cast<unsigned>(fd));
	{
		walked w("/r");
		KT_ASSERT_EQ(t, w.err, 0);
		handle h = encode(w.p.dentry, 8, 1);
		KT_EXPECT_EQ(t, h.type, FILEID_INO32_GEN_PARENT);
		KT_EXPECT_EQ(t, h.len, 4);
		KT_EXPECT_EQ(t, h.w[0], static_cast<u32>(w.p.dentry->d_inode->i_ino));
		KT_EXPECT_EQ(t, h.w[2], static_cast<u32>(w.p.dentry->d_parent->d_inode->i_ino));
		handle small = encode(w.p.dentry, 3, 1);
		KT_EXPECT_EQ(t, small.type, FILEID_INVALID);
		KT_EXPECT_EQ(t, small.len, 4);
		KT_EXPECT_EQ(t, PTR_ERR(decode(w.p.mnt, h)), -ESTALE);
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/r")), 0);
}

void obtain_alias_of_nothing_or_an_error(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
	KT_EXPECT_EQ(t, PTR_ERR(d_obtain_alias(ERR_PTR<inode>(-EIO))), -EIO);
}

KTEST_SUITE(exportfs,
	KTEST_CASE(tmpfs_handles_name_the_inode_while_it_lives),
	KTEST_CASE(filesystem_without_export_ops_gives_stale),
	KTEST_CASE(obtain_alias_of_nothing_or_an_error));

// The host volumes: hdb FAT16 labelled ZXEXPORT, hdc ext3.
constexpr u32 FAT_DEV = MKDEV(3, 64), EXT3_DEV = MKDEV(22, 0);

bool export_volumes_given()
{
	bdev* bd = open_by_devnum(FAT_DEV, BLK_MODE_READ);
	if (IS_ERR(bd))
		return false;
	bool ok = false;
	if (!set_blocksize(bd, 512)) {
		bh_ref bh = bh_ref::adopt(__bread(bd, 0, 512));
		ok = bh && memcmp(bh->b_addr + 43, "ZXEXPORT   ", 11) == 0;
	}
	(void)blkdev_put(bd, BLK_MODE_READ);
	return ok;
}

// A mounted host volume in a private namespace: /dev node, /v mount.
struct host_volume {
	ktest_ctx* t;
	private_ns ns;
	bool mounted = false;
	host_volume(ktest_ctx* tc, u32 dev, const char* type, const char* opts) : t(tc), ns(tc)
	{
		if (!ns.ok() || sys_mknod(ktest_kbuf("/disk"), S_IFBLK | 0600, (MAJOR(dev) << 8) | MINOR(dev)) || sys_mkdir(ktest_kbuf("/v"), 0755))
			return;
		mounted = sys_mount(ktest_kbuf("/disk"), ktest_kbuf("/v"), ktest_kbuf(type), 0, ktest_kbuf(opts)) == 0;
	}
	~host_volume()
	{
		if (mounted)
			KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/v")), 0);
	}
	host_volume(const host_volume&) = delete;
	host_volume& operator=(const host_volume&) = delete;
};

constexpr char LEAF_START[] = "leaf 0000\nleaf 0001\n";

// The handles of a file three directories down and of the middle
// directory, after the caches dropped everything: the file reads back,
// the directory's parents are found on the disk, and a walk to the
// directory puts the disconnected dentry in its place.
void handles_outlive_the_caches(ktest_ctx* t, const char* type, const char* opts, u32 dev, int file_type,
	int file_words, int dir_type, bool new_file_checked)
{
	host_volume v(t, dev, type, opts);
	KT_ASSERT(t, v.mounted);
	handle fh{}, dh{};
	superblock* sb;
	mount_ref held;
	{
		walked f("/v/top/mid/leaf/file.txt");
		KT_ASSERT_EQ(t, f.err, 0);
		fh = encode(f.p.dentry, 8, 1);
		KT_EXPECT_EQ(t, fh.type, file_type);
		KT_EXPECT_EQ(t, fh.len, file_words);
		handle small = encode(f.p.dentry, file_words - 1, 1);
		KT_EXPECT_EQ(t, small.type, FILEID_INVALID);
		walked d("/v/top/mid");
		KT_ASSERT_EQ(t, d.err, 0);
		dh = encode(d.p.dentry, 8, 1);
		KT_EXPECT_EQ(t, dh.type, dir_type);
		// While cached, the handle gives the dentry the walk found.
		dentry_ref same = adopt(decode(f.p.mnt, fh));
		KT_EXPECT_EQ(t, same.get(), f.p.dentry);
		sb = f.p.mnt->mnt_sb;
		held = mount_ref::adopt(mntget(f.p.mnt));
	}
	vfsmount* mnt = held.get();
	forget_caches(sb);
	{
		dentry_ref file = adopt(decode(mnt, fh));
		KT_ASSERT(t, file);
		KT_EXPECT(t, is_disconnected(file.get()));
		char buf[sizeof(LEAF_START)] = {};
		KT_EXPECT_EQ(t, read_start(mnt, file.get(), buf, sizeof(LEAF_START) - 1), static_cast<long>(sizeof(LEAF_START) - 1));
		KT_EXPECT_STREQ(t, buf, LEAF_START);
		KT_EXPECT_EQ(t, file->d_inode->i_size, 5000);
	}
	forget_caches(sb);
	{
		dentry_ref mid = adopt(decode(mnt, dh));
		KT_ASSERT(t, mid);
		KT_EXPECT(t, is_disconnected(mid.get()));
		KT_EXPECT(t, S_ISDIR(mid->d_inode->i_mode));
		// Its parent from the disk: "top", whose own parent is the root.
		dentry_ref top = adopt(sb->s_export_ops->get_parent(mid.get()));
		KT_ASSERT(t, top);
		KT_EXPECT(t, is_disconnected(top.get()));
		dentry_ref root = adopt(sb->s_export_ops->get_parent(top.get()));
		KT_ASSERT(t, root);
		KT_EXPECT_EQ(t, root.get(), sb->s_root);
		// Looked up by name, the same dentries take their places.
		walked w("/v/top/mid");
		KT_ASSERT_EQ(t, w.err, 0);
		KT_EXPECT_EQ(t, w.p.dentry, mid.get());
		KT_EXPECT(t, !(mid->d_flags & D_DISCONNECTED));
		KT_EXPECT_EQ(t, mid->d_parent, top.get());
		KT_EXPECT_EQ(t, top->d_parent, sb->s_root);
		KT_EXPECT_STREQ(t, mid->d_name.name, "mid");
		KT_EXPECT_STREQ(t, top->d_name.name, "top");
		// And the walk below it still works.
		walked leaf("/v/top/mid/leaf/file.txt");
		KT_EXPECT_EQ(t, leaf.err, 0);
	}
	// Removed, the file's handle is stale, cached or not.
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/v/top/mid/leaf/file.txt")), 0);
	KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, fh)), -ESTALE);
	forget_caches(sb);
	KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, fh)), -ESTALE);
	// A file made in its place is another file (a FAT file is known by
	// its entry and first cluster, which a new file may take over: the
	// forged-handle case shows the first cluster telling them apart).
	if (!new_file_checked)
		return;
	long fd = sys_open(ktest_kbuf("/v/top/mid/leaf/file.txt"), O_CREAT | O_RDWR, 0644);
	KT_EXPECT(t, fd >= 0);
	if (fd >= 0) {
		KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("new"), 3), 3);
		(void)sys_close(static_cast<unsigned>(fd));
	}
	forget_caches(sb);
	KT_EXPECT_EQ(t, PTR_ERR(decode(mnt, fh)), -ESTALE);
}

void fat_handles_outlive_the_caches(ktest_ctx* t)
{
	handles_outlive_the_caches(t, "vfat", "tz=UTC", FAT_DEV, 3, 5, 3, false);
}

void ext3_handles_outlive_the_caches(ktest_ctx* t)
{
	handles_outlive_the_caches(t, "ext3", nullptr, EXT3_DEV, FILEID_INO32_GEN_PARENT, 4, FILEID_INO32_GEN, true);
}

// FAT handles come from outside: positions outside the directory areas,
// freed entries and a wrong type find nothing, and nothing panics.
void fat_forged_handles_find_nothing(ktest_ctx* t)
{
	host_volume v(t, FAT_DEV, "vfat", "tz=UTC");
	KT_ASSERT(t, v.mounted);
	walked f("/v/Some Long Name.txt");
	KT_ASSERT_EQ(t, f.err, 0);
	handle h = encode(f.p.dentry, 5);
	KT_ASSERT_EQ(t, h.type, 3);
	struct {
		const char* what;
		u32 w2, w3_high, w4_high;
		int type, len;
	} cases[] = {
		{ "position 0 (boot sector)", 0, 0, 0, 3, 5 },
		{ "position in the allocation table", 1, 0, 0, 3, 5 },
		{ "position past the volume", 0x00FFFFFF, 0xF0000000, 0xF0000000, 3, 5 },
		{ "type 1", h.w[2], h.w[3] & 0xF0000000, h.w[4] & 0xF0000000, 1, 5 },
		{ "four words", h.w[2], h.w[3] & 0xF0000000, h.w[4] & 0xF0000000, 3, 4 },
	};
	for (const auto& c : cases) {
		handle bad = h;
		bad.w[0] = 0;   // no in-memory inode of that number
		bad.w[2] = c.w2;
		bad.w[3] = c.w3_high | (h.w[3] & 0x0FFFFFFF);
		bad.w[4] = c.w4_high | (h.w[4] & 0x0FFFFFFF);
		bad.type = c.type;
		bad.len = c.len;
		dentry* d = decode(f.p.mnt, bad);
		if (!IS_ERR(d))
			dput(d);
		if (PTR_ERR(d) != -ESTALE)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not -ESTALE", c.what, PTR_ERR(d));
	}
	// The right position with another first cluster is another file.
	handle other = h;
	other.w[0] = 0;
	other.w[3] ^= 1;
	KT_EXPECT_EQ(t, PTR_ERR(decode(f.p.mnt, other)), -ESTALE);
	// The right position alone (no inode of the number) finds the file.
	handle by_pos = h;
	by_pos.w[0] = 0;
	dentry_ref d = adopt(decode(f.p.mnt, by_pos));
	KT_EXPECT_EQ(t, d.get(), f.p.dentry);
}

// FAT wrote a directory synchronously only for a synchronous or dirsync
// mount or a synchronous inode: a directory with its own dirsync flag
// got lazy writes.  A new name in a directory whose changes must be
// synchronous is on the disk when the create returns; elsewhere nothing
// is written until write-back.
void fat_ignored_the_dirsync_flag_of_a_directory(ktest_ctx* t)
{
	host_volume v(t, FAT_DEV, "vfat", "tz=UTC");
	KT_ASSERT(t, v.mounted);
	walked top("/v/top");
	KT_ASSERT_EQ(t, top.err, 0);
	inode* dir = top.p.dentry->d_inode;
	const unsigned long* writes = &dir->i_sb->s_bdev->bd_gendisk->whole.completed[1];
	static const struct {
		const char* what;
		unsigned flags;
		const char* name;
		bool written;
	} rows[] = {
		{ "plain", 0, "/v/top/lazy name.txt", false },
		{ "dirsync", INODE_DIRSYNC, "/v/top/dirsync name.txt", true },
		{ "sync", INODE_SYNC, "/v/top/sync name.txt", true },
	};
	for (const auto& r : rows) {
		KT_EXPECT_EQ(t, sys_sync(), 0);
		dir->i_flags |= r.flags;
		const unsigned long before = *writes;
		long fd = sys_open(ktest_kbuf(r.name), O_CREAT | O_EXCL | O_WRONLY, 0644);
		const unsigned long during = *writes - before;
		dir->i_flags &= ~r.flags;
		if (fd < 0 || (during != 0) != r.written)
			ktest_fail(t, __FILE__, __LINE__, "%s: create %ld, %lu writes", r.what, fd, during);
		if (fd >= 0)
			KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	}
}

KTEST_SUITE_ENABLED(exportfs_volumes, export_volumes_given,
	KTEST_CASE(fat_handles_outlive_the_caches),
	KTEST_CASE(ext3_handles_outlive_the_caches),
	KTEST_CASE(fat_forged_handles_find_nothing),
	KTEST_CASE(fat_ignored_the_dirsync_flag_of_a_directory));

} // namespace

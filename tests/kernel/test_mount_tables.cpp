// The mount tables as text, produced by their stream iterators over a
// private namespace: the classic lines, the lines with ids, roots,
// propagation and both option sets, the statistics lines, escaping, and
// the change events an open table notices.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mount.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"

namespace {

constexpr u32 TABLE_SIZE = 16384;

// The whole table as the calling task would read it; freed by the caller.
char* table_text(const seq_ops* ops)
{
	mount_table_view view;
	if (mount_table_view_init(&view))
		return nullptr;
	seq_stream m = {};
	m.buffer_size = TABLE_SIZE;
	m.buffer = kmalloc_array<char>(TABLE_SIZE, GFP_KERNEL);
	m.owner_data = &view;
	m.iter_ops = ops;
	if (m.buffer) {
		loff_t pos = 0;
		void* p = ops->start(&m, &pos);
		while (p) {
			u32 mark = m.pending;
			if (ops->show(&m, p) == 1)
				m.pending = mark;
			p = ops->next(&m, p, &pos);
		}
		ops->stop(&m, p);
		m.buffer[m.pending < TABLE_SIZE ? m.pending : TABLE_SIZE - 1] = 0;
	}
	mount_table_view_release(&view);
	return m.buffer;
}

// The line of the table that contains key, copied into out.
bool line_with(const char* text, const char* key, char* out, unsigned size)
{
	const char* at = strstr(text, key);
	if (!at)
		return false;
	while (at > text && at[-1] != '\n')
		at--;
	const char* end = strchr(at, '\n');
	unsigned n = end ? static_cast<unsigned>(end - at) : strlen(at);
	if (n >= size)
		n = size - 1;
	memcpy(out, at, n);
	out[n] = 0;
	return true;
}

void test_mounts_lines(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/with space"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/opts"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/data"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/data/sub"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/view"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("dev\tice", "/with space", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount(nullptr, "/opts", "ramfs", MF_NOSUID | MF_NODEV | MF_NOATIME), 0);
	KT_ASSERT_EQ(t, mt_mount("/data/sub", "/view", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/view", nullptr, MF_BIND | MF_REMOUNT | MF_RDONLY), 0);
	char* text = table_text(&mounts_seq_ops);
	KT_ASSERT(t, text);
	static const char expected[] =
		"ramfs / ramfs rw 0 0\n"
		"dev\\011ice /with\\040space ramfs rw 0 0\n"
		"none /opts ramfs rw,nosuid,nodev,noatime 0 0\n"
		"ramfs /view ramfs ro 0 0\n";
	KT_EXPECT_STREQ(t, text, expected);
	kfree(text);

	text = table_text(&mountstats_seq_ops);
	KT_ASSERT(t, text);
	KT_EXPECT(t, strstr(text, "device dev\\011ice mounted on /with\\040space with fstype ramfs\n"));
	KT_EXPECT(t, strstr(text, "no device mounted on /opts with fstype ramfs\n"));
	kfree(text);

	// mountinfo: the bind shows its root inside the filesystem, " ro"
	// for the mount and " rw" for the superblock.
	text = table_text(&mountinfo_seq_ops);
	KT_ASSERT(t, text);
	char line[160];
	vfsmount* root = ns.ns()->ns_root;
	vfsmount* view = mt_mount_of("/view");
	KT_ASSERT(t, view);
	char want[160];
	snprintf(want, sizeof(want), "%d %d 0:%u /data/sub /view ro - ramfs ramfs rw", view->mnt_id, root->mnt_id,
		root->mnt_sb->s_dev & 0xfffff);
	KT_EXPECT(t, line_with(text, " /view ", line, sizeof(line)) && !strcmp(line, want));
	snprintf(want, sizeof(want), "%d %d 0:%u / / rw - ramfs ramfs rw", root->mnt_id, root->mnt_id,
		root->mnt_sb->s_dev & 0xfffff);
	KT_EXPECT(t, line_with(text, " / / ", line, sizeof(line)) && !strcmp(line, want));
	KT_EXPECT(t, line_with(text, " /opts ", line, sizeof(line)) && strstr(line, " /opts rw,nosuid,nodev,noatime - ramfs none rw"));
	kfree(text);

	// The bind's root removed from its filesystem: its root in mountinfo
	// reads as the old path with "//deleted" after it.
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/data/sub")), 0);
	text = table_text(&mountinfo_seq_ops);
	KT_ASSERT(t, text);
	snprintf(want, sizeof(want), "%d %d 0:%u /data/sub//deleted /view ro - ramfs ramfs rw", view->mnt_id,
		root->mnt_id, root->mnt_sb->s_dev & 0xfffff);
	KT_EXPECT(t, line_with(text, " /view ", line, sizeof(line)) && !strcmp(line, want));
	mntput(view);
	kfree(text);

	static const char* const mounted[] = { "/view", "/opts", "/with space" };
	for (const char* m : mounted)
		KT_EXPECT_EQ(t, sys_umount(ktest_kbuf(m)), 0);
}

void test_mountinfo_propagation_and_chroot(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/s"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/u"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/s", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/u", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/s", nullptr, MF_SHARED), 0);
	KT_ASSERT_EQ(t, mt_mount("/s", "/p", nullptr, MF_BIND), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/p", nullptr, MF_SLAVE), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/u", nullptr, MF_UNBINDABLE), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/s/in"), 0755), 0);
	vfsmount* s = mt_mount_of("/s");
	KT_ASSERT(t, s);
	int g = s->mnt_group_id;
	mntput(s);
	char* text = table_text(&mountinfo_seq_ops);
	KT_ASSERT(t, text);
	char line[160], want[40];
	snprintf(want, sizeof(want), " /s rw shared:%d - ", g);
	KT_EXPECT(t, line_with(text, " /s ", line, sizeof(line)) && strstr(line, want));
	snprintf(want, sizeof(want), " /p rw master:%d - ", g);
	KT_EXPECT(t, line_with(text, " /p ", line, sizeof(line)) && strstr(line, want));
	KT_EXPECT(t, line_with(text, " /u ", line, sizeof(line)) && strstr(line, " /u rw unbindable - "));
	kfree(text);

	// From inside /s only /s itself (as "/") and what lies below it show;
	// the classic table still lists everything.
	KT_ASSERT_EQ(t, mt_mount("none", "/s/in", "ramfs", 0), 0);
	KT_ASSERT_EQ(t, sys_chroot(ktest_kbuf("/s")), 0);
	text = table_text(&mountinfo_seq_ops);
	KT_ASSERT(t, text);
	int lines = 0;
	for (const char* c = text; *c; c++)
		lines += *c == '\n';
	KT_EXPECT_EQ(t, lines, 2);
	KT_EXPECT(t, line_with(text, " / / ", line, sizeof(line)));
	KT_EXPECT(t, line_with(text, " / /in ", line, sizeof(line)));
	kfree(text);
	text = table_text(&mounts_seq_ops);
	KT_ASSERT(t, text);
	lines = 0;
	for (const char* c = text; *c; c++)
		lines += *c == '\n';
	KT_EXPECT_EQ(t, lines, 6);      // root, /s, /u, /p and the two copies of in
	kfree(text);
}

// An open table sees each change of its namespace once.
void test_table_change_events(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/a"), 0755), 0);
	mount_table_view view;
	KT_ASSERT_EQ(t, mount_table_view_init(&view), 0);
	KT_EXPECT(t, !mount_table_view_changed(&view));
	KT_ASSERT_EQ(t, mt_mount("none", "/a", "ramfs", 0), 0);
	KT_EXPECT(t, mount_table_view_changed(&view));
	KT_EXPECT(t, !mount_table_view_changed(&view));
	KT_EXPECT_EQ(t, mt_mount("none", "/a", nullptr, MF_REMOUNT | MF_NOSUID), 0);
	KT_EXPECT(t, mount_table_view_changed(&view));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), 0);
	KT_EXPECT(t, mount_table_view_changed(&view));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/a")), -EINVAL);
	KT_EXPECT(t, !mount_table_view_changed(&view));
	mount_table_view_release(&view);
}

KTEST_SUITE(mount_tables,
	KTEST_CASE(test_mounts_lines),
	KTEST_CASE(test_mountinfo_propagation_and_chroot),
	KTEST_CASE(test_table_change_events));

} // namespace

// The mount tables as text: the classic six-field lines, the lines with
// ids, propagation and both option sets, and the per-mount statistics
// lines, each iterated over a namespace's mount list in tree order.
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "../pnode.h"

namespace {

// Characters that would break a line into wrong fields: a space in a path or device name is
// written escaped, and the backslash too, so that an escape can be told from plain text.
constexpr const char* ESCAPED = " \t\n\\";

mount_table_view* view_of(seq_stream* m) { return static_cast<mount_table_view*>(m->owner_data); }

// Held from start to stop, across the sequence calls.
void* mounts_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	// The semaphore is taken even when the position is past the end and null is returned, since
	// the sequence code calls stop after every start.
	mount_table_view* v = view_of(m);
	down_read(&namespace_sem);
	return seq_list_start(&v->ns->ns_mounts, *pos);
}

void* mounts_next(seq_stream* m, void* p, loff_t* pos) { return seq_list_next(p, &view_of(m)->ns->ns_mounts, pos); }

void mounts_stop(seq_stream*, void*) __no_lock_analysis
{ up_read(&namespace_sem); }

vfsmount* mount_of(void* p) { return list_entry(static_cast<list_head*>(p), &vfsmount::mnt_list_link); }

// Each text carries its own leading comma, so the " ro" or " rw" word must already be in the
// stream when the options are shown.
struct flag_text {
	unsigned flag;
	const char* text;
};

constexpr flag_text sb_options[] = {
	{ MF_SYNCHRONOUS, ",sync" },
	{ MF_DIRSYNC, ",dirsync" },
	{ MF_MANDLOCK, ",mand" },
};

constexpr flag_text mount_options[] = {
	{ MOUNT_NOSUID, ",nosuid" },
	{ MOUNT_NODEV, ",nodev" },
	{ MOUNT_NOEXEC, ",noexec" },
	{ MOUNT_NOATIME, ",noatime" },
	{ MOUNT_NODIRATIME, ",nodiratime" },
	{ MOUNT_RELATIME, ",relatime" },
};

void show_mount_options(seq_stream* m, vfsmount* mnt)
{
	for (const flag_text& f : mount_options)
		if (mnt->mnt_flags & f.flag)
			seq_puts(m, f.text);
}

void show_type(seq_stream* m, superblock* sb)
{
	seq_escape(m, sb->s_type->fs_name, ESCAPED);
	// The subtype follows the type after a dot, as in "fuse.name"; an empty subtype adds no dot.
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		seq_escape(m, sb->s_subtype, ESCAPED);
	}
}

void show_devname(seq_stream* m, vfsmount* mnt)
{
	seq_escape(m, mnt->mnt_devname ? mnt->mnt_devname : "none", ESCAPED);
}

// Appends the path text in buf (built backwards, ending at buf + size - 1)
// escaped.
bool prepend(char** at, char* start, const char* s, u32 n)
{
	// The room left is the distance from start to *at. When the text does not fit, nothing is
	// written and *at stays put.
	if (*at - start < static_cast<long>(n))
		return false;
	*at -= n;
	memcpy(*at, s, n);
	return true;
}

// The path of (mnt, d) seen from root; -ENOENT when root does not reach it.
char* rooted_path_text(vfsmount* mnt, dentry* d, const path* root, char* buf, int size)
{
	char* at = buf + size - 1;
	*at = 0;
	bool any = false;
	for (;;) {
		// For a mount on /mnt/usb, d begins as that mount's root, moves to the dentry "usb" in the
		// parent mount, and "usb", "/", "mnt" and "/" are put in front one by one until the
		// reader's root is met.
		if (d == root->dentry && mnt == root->mnt)
			break;
		if (d == mnt->mnt_root || d->d_parent == d) {
			// A mount that is its own parent is the top of the tree: the walk ended without
			// meeting root.
			if (mnt->mnt_parent == mnt)
				return ERR_PTR<char>(-ENOENT);
			// The mount point must be read before mnt moves to the parent, as it belongs to the
			// child mount.
			d = mnt->mnt_mountpoint;
			mnt = mnt->mnt_parent;
			continue;
		}
		if (!prepend(&at, buf, d->d_name.name, d->d_name.len) || !prepend(&at, buf, "/", 1))
			return ERR_PTR<char>(-ENAMETOOLONG);
		any = true;
		d = d->d_parent;
	}
	// Nothing was added, so the mount is at root itself; its path is "/", not an empty string.
	if (!any && !prepend(&at, buf, "/", 1))
		return ERR_PTR<char>(-ENAMETOOLONG);
	return at;
}

void show_path_of_mount(seq_stream* m, vfsmount* mnt)
{
	path p = { mnt, mnt->mnt_root };
	seq_path(m, &p, ESCAPED);
}

int show_fs_options(seq_stream* m, vfsmount* mnt)
{
	superblock* sb = mnt->mnt_sb;
	if (sb->s_ops->show_options)
		return sb->s_ops->show_options(m, mnt);
	return 0;
}

} // namespace

int superblock_options_show(seq_stream* m, superblock* sb)
{
	for (const flag_text& f : sb_options)
		if (sb->s_flags & f.flag)
			seq_puts(m, f.text);
	// The security module's options come after the flags, and its result is the caller's: an error
	// from it ends the line early in the show functions.
	return security_sb_print_options(m, sb);
}

int generic_show_options(seq_stream* m, vfsmount* mnt)
{
	const char* options = mnt->mnt_sb->s_options;
	// An absent or empty string prints nothing, as a comma without an option after it would spoil
	// the list.
	if (options && options[0]) {
		seq_putc(m, ',');
		seq_escape(m, options, ESCAPED);
	}
	return 0;
}

int mounts_show(seq_stream* m, void* v)
{
	vfsmount* mnt = mount_of(v);
	show_devname(m, mnt);
	seq_putc(m, ' ');
	show_path_of_mount(m, mnt);
	seq_putc(m, ' ');
	show_type(m, mnt->mnt_sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	if (int err = superblock_options_show(m, mnt->mnt_sb))
		return err;
	show_mount_options(m, mnt);
	// Kept rather than returned at once, so that the two constant last fields and the newline are
	// written first.
	int err = show_fs_options(m, mnt);
	seq_puts(m, " 0 0\n");
	return err;
}

int mountinfo_show(seq_stream* m, void* v)
{
	vfsmount* mnt = mount_of(v);
	mount_table_view* view = view_of(m);
	superblock* sb = mnt->mnt_sb;
	char* buf = kmalloc_array<char>(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// The device number splits at bit 20: 0x800001 prints as 8:1.
	seq_printf(m, "%i %i %u:%u ", mnt->mnt_id, mnt->mnt_parent->mnt_id, sb->s_dev >> 20, sb->s_dev & 0xfffff);
	(void)seq_put_dentry_path(m, mnt->mnt_root, ESCAPED);
	seq_putc(m, ' ');
	char* text = rooted_path_text(mnt, mnt->mnt_root, &view->root, buf, PATH_MAX);
	if (IS_ERR(text)) {
		kfree(buf);
		// The ids and the root path are in the stream by now; a positive result tells the sequence
		// code to drop this record and go on, where a negative one would fail the read.
		return 1;       // not visible from the reader's root
	}
	seq_escape(m, text, ESCAPED);
	kfree(buf);
	// Here the mount's own read-only flag is shown, and the superblock's after the dash, where
	// mounts_show has a single word for both.
	seq_puts(m, (mnt->mnt_flags & MOUNT_READONLY) ? " ro" : " rw");
	show_mount_options(m, mnt);
	if (mount_is_shared(mnt))
		seq_printf(m, " shared:%i", mnt->mnt_group_id);
	// Not an else: a mount can be shared and a slave at once and then gets both tags. mnt_master
	// is followed only for slaves.
	if (mount_is_slave(mnt)) {
		int master = mnt->mnt_master->mnt_group_id;
		seq_printf(m, " master:%i", master);
		int dom = propagation_dominating_id(mnt, &view->root);
		// Shown only when there is such a group and it is not the master already printed.
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (mount_is_unbindable(mnt))
		seq_puts(m, " unbindable");
	// The tags before it vary in number, so a parser looks for this dash to find the filesystem
	// type.
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	show_devname(m, mnt);
	seq_puts(m, (sb->s_flags & MF_RDONLY) ? " ro" : " rw");
	if (int err = superblock_options_show(m, sb))
		return err;
	int err = show_fs_options(m, mnt);
	seq_putc(m, '\n');
	return err;
}

int mountstats_show(seq_stream* m, void* v)
{
	vfsmount* mnt = mount_of(v);
	if (mnt->mnt_devname) {
		seq_puts(m, "device ");
		seq_escape(m, mnt->mnt_devname, ESCAPED);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	show_path_of_mount(m, mnt);
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, mnt->mnt_sb);
	int err = 0;
	// Statistics are optional; without the hook the line ends after the type.
	if (mnt->mnt_sb->s_ops->show_stats) {
		seq_putc(m, ' ');
		err = mnt->mnt_sb->s_ops->show_stats(m, mnt);
	}
	seq_putc(m, '\n');
	return err;
}

const seq_ops mounts_seq_ops = { mounts_start, mounts_stop, mounts_next, mounts_show };
const seq_ops mountinfo_seq_ops = { mounts_start, mounts_stop, mounts_next, mountinfo_show };
const seq_ops mountstats_seq_ops = { mounts_start, mounts_stop, mounts_next, mountstats_show };

int mount_table_view_init(mount_table_view* view)
{
	mount_namespace* ns = current_mount_ns();
	// On this failure the view has been left untouched and holds no references, so it must not be
	// released.
	if (!ns)
		return -ENOENT;
	// The view keeps its own references to the namespace and the root path, so both stay valid if
	// the task changes or leaves them; mount_table_view_release gives both back.
	atomic_inc(&ns->ns_refcount);
	view->ns = ns;
	view->root = current_fs()->root;
	path_get(&view->root);
	// The starting point for mount_table_view_changed: only changes after this count as news.
	view->event = ns->ns_event;
	return 0;
}

void mount_table_view_release(mount_table_view* view)
{
	path_put(&view->root);
	mount_namespace_free(view->ns);
	view->ns = nullptr;
}

bool mount_table_view_changed(mount_table_view* view)
{
	if (view->event == view->ns->ns_event)
		return false;
	// Remembering the new value makes a change reported once. If the event goes from 5 to 8
	// between two calls, the first returns true and the next false.
	view->event = view->ns->ns_event;
	return true;
}

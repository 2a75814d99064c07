// The proc filesystem type, its superblock and root directory (registry
// children first, then the process part), and the boot-time tree.
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include "internal.h"


vfsmount* proc_boot_mount;

namespace {

constexpr loff_t FIRST_PROCESS = 256;

pid_space* boot_pid_ns;

dentry* root_lookup(inode* dir, dentry* d, path_walk_state*)
{
	dentry* r = proc_entry_lookup(&proc_root_entry, dir, d);
	if (!IS_ERR(r))
		return r;
	return proc_process_lookup(dir, d);
}

int root_readdir(file* f, void* buf, filldir_t filldir)
{
	if (f->f_pos < FIRST_PROCESS) {
		int r = proc_entry_readdir(&proc_root_entry, f, buf, filldir);
		if (r <= 0)
			return r;
		f->f_pos = FIRST_PROCESS;
	}
	return proc_process_readdir(f, buf, filldir);
}

int root_getattr(vfsmount*, dentry* d, kstat* st)
{
	generic_fillattr(d->d_inode, st);
	st->nlink = proc_root_entry.nlink + proc_process_count();
	return 0;
}

int proc_sb_test(superblock* sb, void* data) { return sb->s_fs_info == data; }

// The superblock holds a count on its pid namespace for as long as it is on
// the superblock list, so the record it is matched by cannot be freed and
// handed to another namespace while the superblock could still be found.
int proc_sb_set(superblock* sb, void* data)
{
	if (int err = set_anon_super(sb, nullptr))
		return err;
	auto* ns = static_cast<pid_space*>(data);
	atomic_inc(&ns->count);
	sb->s_fs_info = ns;
	return 0;
}

int proc_fs_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	// One instance per pid namespace: the namespace is the data of an
	// internal mount, else the caller's.
	void* ns = (flags & MF_KERNMOUNT) ? data : static_cast<void*>(task_active_pid_ns(current));
	if (!ns)
		return -EINVAL;
	superblock* sb = sget(type, proc_sb_test, proc_sb_set, ns);
	if (IS_ERR(sb))
		return PTR_ERR(sb);
	if (!sb->s_root) {
		sb->s_flags = flags;
		if (int err = proc_read_super(sb, data, (flags & MF_SILENT) ? 1 : 0)) {
			sb->s_umount--;
			deactivate_super(sb);
			return err;
		}
		sb->s_flags |= MF_ACTIVE;
	}
	return simple_set_mnt(mnt, sb);
}

void proc_fs_kill_sb(superblock* sb)
{
	auto* ns = static_cast<pid_space*>(sb->s_fs_info);
	kill_anon_super(sb);
	// Off the list now: no mount can find it by its namespace any more.
	if (ns)
		atomic_dec(&ns->count);
}

fs_type proc_fs_type = { .fs_name = "proc", .get_sb = proc_fs_get_sb, .kill_super = proc_fs_kill_sb };

} // namespace

const file_ops proc_root_file_ops = {
	.read = generic_read_dir,
	.readdir = root_readdir,
};
const inode_operations proc_root_inode_ops = {
	.lookup = root_lookup,
	.getattr = root_getattr,
};

proc_dir_entry proc_root_entry = {
	.low_ino = 1,
	.namelen = 5,
	.name = "/proc",
	.mode = S_IFDIR | 0555,
	.nlink = 2,
	.proc_iops = &proc_root_inode_ops,
	.proc_fops = &proc_root_file_ops,
	.parent = &proc_root_entry,
	.count = { 1 },
	.pde_openers = { &proc_root_entry.pde_openers, &proc_root_entry.pde_openers },
};

int proc_read_super(superblock* sb, void*, int)
{
	sb->s_flags |= MF_NODIRATIME | MF_NOSUID | MF_NOEXEC;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = PROC_SUPER_MAGIC;
	sb->s_time_gran = 1;
	sb->s_ops = &proc_super_ops;
	de_get(&proc_root_entry);
	inode* root = proc_entry_inode_get(sb, 1, &proc_root_entry);
	if (!root) {
		printk("proc_read_super: get root inode failed\n");
		de_put(&proc_root_entry);
		return -ENOMEM;
	}
	root->i_uid = 0;
	root->i_gid = 0;
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		printk("proc_read_super: get root inode failed\n");
		iput(root);     // gives the entry's count back
		return -ENOMEM;
	}
	return 0;
}

// Every pid namespace keeps its own internal mount for as long as it lives,
// and the initial one, the only namespace this system makes, keeps it as
// proc_boot_mount.  A mount made for any other namespace would have no
// holder to give it back, and its superblock would stay on the list naming
// a record that may be freed and reused: such a namespace is refused.  The
// boot namespace is prepared once; a second call keeps the first mount.
int proc_mount_for_pid_ns(pid_space* ns)
{
	if (!ns || ns != boot_pid_ns)
		return -EINVAL;
	if (proc_boot_mount)
		return 0;
	vfsmount* mnt = kern_mount_data(&proc_fs_type, ns);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	proc_boot_mount = mnt;
	return 0;
}

void proc_release_pid_ns_mount(pid_space* ns)
{
	if (ns && ns == boot_pid_ns && proc_boot_mount) {
		vfsmount* mnt = proc_boot_mount;
		proc_boot_mount = nullptr;
		mntput(mnt);
	}
}

namespace {

int proc_init_root()
{
	proc_inode_cache_init();
	if (register_filesystem(&proc_fs_type))
		return 0;
	boot_pid_ns = &init_pid_ns;
	if (proc_mount_for_pid_ns(boot_pid_ns)) {
		(void)unregister_filesystem(&proc_fs_type);
		return 0;
	}
	(void)proc_symlink("mounts", nullptr, "self/mounts");
	// The network view is per process ("net" in every process directory).
	(void)proc_symlink("net", nullptr, "self/net");
	(void)proc_mkdir("sysvipc", nullptr);
	(void)proc_mkdir("fs", nullptr);
	(void)proc_mkdir("driver", nullptr);
	(void)proc_mkdir("fs/nfsd", nullptr);
	proc_tty_tree_init();
	(void)proc_mkdir("bus", nullptr);
	return 0;
}

} // namespace

core_initcall(proc_init_root);

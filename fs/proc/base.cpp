// Process directories below /proc: "self" and one directory per
// thread-group leader, made on lookup from a constant table and tied to
// the task's pid.  The table holds the rows whose sources exist so far:
// the descriptor links and information files, the working-directory and
// root links and the three mount tables.
#include <zuvex/cgroup.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/pid.h>
#include <zuvex/poll.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include "internal.h"
#include "task_views.h"

namespace {

constexpr loff_t SELF_POSITION = 256, FIRST_PID_POSITION = 257;
constexpr int PID_LIMIT = 32768;

struct task_row {
	const char* name;
	unsigned len;
	unsigned mode;
	const inode_operations* iops;
	const file_ops* fops;
};

pid_space* ns_of(inode* ino) { return static_cast<pid_space*>(ino->i_sb->s_fs_info); }

// The task an inode stands for, or none once it has gone.
task_struct* task_of(inode* ino)
{
	pid* p = PROC_I(ino)->task_pid;
	return p ? pid_task(p, PIDTYPE_PID) : nullptr;
}

// A name of decimal digits without a leading zero, fitting 32 bits.
int name_to_number(const hashed_name& q)
{
	if (!q.len || q.len > 10 || (q.name[0] == '0' && q.len > 1))
		return -1;
	u64 v = 0;
	for (u32 i = 0; i < q.len; i++) {
		char c = q.name[i];
		if (c < '0' || c > '9')
			return -1;
		v = v * 10 + static_cast<unsigned>(c - '0');
	}
	return v > 0x7fffffff ? -1 : static_cast<int>(v);
}

int task_dentry_revalidate(dentry* d, void*)
{
	inode* ino = d->d_inode;
	task_struct* task = ino ? task_of(ino) : nullptr;
	if (task) {
		ino->i_uid = task->cred->euid;
		ino->i_gid = task->cred->egid;
		ino->i_mode &= ~(S_ISUID | S_ISGID);
		return 1;
	}
	d_drop(d);
	return 0;
}

int task_dentry_delete(dentry* d) { return !d->d_inode || !task_of(d->d_inode); }

const dentry_ops task_dentry_ops = { .d_revalidate = task_dentry_revalidate, .d_delete = task_dentry_delete };

int task_setattr(dentry* d, iattr* attr)
{
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	if (int err = inode_change_ok(d->d_inode, attr))
		return err;
	return inode_setattr(d->d_inode, attr);
}

const inode_operations task_file_iops = { .setattr = task_setattr };

inode* task_inode_new(superblock* sb, task_struct* task, unsigned mode)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	ino->i_op = &task_file_iops;
	ino->i_uid = task->cred->euid;
	ino->i_gid = task->cred->egid;
	PROC_I(ino)->task_pid = get_pid(task_pid(task));
	return ino;
}

// A link whose target text is computed when it is read or followed; the
// text lives in i_link until the next read (or the inode's end).
const char* set_link_text(inode* ino, char* text)
{
	if (IS_ERR(text))
		return text;
	kfree(ino->i_link);
	ino->i_link = text;
	return text;
}

int link_readlink(dentry* d, char* buf, int len)
{
	const char* text = d->d_inode->i_op->follow_link(d);
	if (IS_ERR(text))
		return PTR_ERR(text);
	int n = static_cast<int>(strlen(text));
	if (n > len)
		n = len;
	return copy_to_user(buf, text, static_cast<unsigned long>(n)) ? -EFAULT : n;
}

char* path_text(const path* p)
{
	char* page = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!page)
		return ERR_PTR<char>(-ENOMEM);
	char* s = d_path(p, page, PATH_MAX);
	if (IS_ERR(s)) {
		kfree(page);
		return s;
	}
	memmove(page, s, strlen(s) + 1);
	return page;
}

const char* fs_link_follow(dentry* d, bool root)
{
	task_struct* task = task_of(d->d_inode);
	if (!task || !task->fs)
		return ERR_PTR<char>(-ENOENT);
	path p = root ? task->fs->root : task->fs->pwd;
	path_get(&p);
	char* text = path_text(&p);
	path_put(&p);
	return set_link_text(d->d_inode, text);
}

const char* cwd_follow(dentry* d) { return fs_link_follow(d, false); }
const char* root_follow(dentry* d) { return fs_link_follow(d, true); }

const inode_operations cwd_iops = { .readlink = link_readlink, .follow_link = cwd_follow, .setattr = task_setattr };
const inode_operations root_iops = { .readlink = link_readlink, .follow_link = root_follow, .setattr = task_setattr };

// Descriptor links.
file* task_fd_file(inode* ino)
{
	task_struct* task = task_of(ino);
	if (!task || !task->files)
		return nullptr;
	files_table* t = task->files;
	int fd = PROC_I(ino)->fd;
	if (fd < 0 || fd >= t->max_fds)
		return nullptr;
	return t->fd[fd];
}

const char* fd_follow(dentry* d)
{
	file* f = task_fd_file(d->d_inode);
	if (!f)
		return ERR_PTR<char>(-ENOENT);
	return set_link_text(d->d_inode, path_text(&f->f_path));
}

int fd_revalidate(dentry* d, void* nd)
{
	if (d->d_inode && task_fd_file(d->d_inode))
		return task_dentry_revalidate(d, nd);
	d_drop(d);
	return 0;
}

const dentry_ops fd_dentry_ops = { .d_revalidate = fd_revalidate, .d_delete = task_dentry_delete };
const inode_operations fd_link_iops = { .readlink = link_readlink, .follow_link = fd_follow, .setattr = task_setattr };

ssize_t fdinfo_read(file* f, char* buf, size_t count, loff_t* pos);
const file_ops fdinfo_fops = { .read = fdinfo_read };

dentry* fd_lookup_kind(inode* dir, dentry* d, bool info)
{
	task_struct* task = task_of(dir);
	int fd = name_to_number(d->d_name);
	if (!task || fd < 0)
		return ERR_PTR<dentry>(-ENOENT);
	files_table* t = task->files;
	if (!t || fd >= t->max_fds || !t->fd[fd])
		return ERR_PTR<dentry>(-ENOENT);
	file* f = t->fd[fd];
	unsigned mode = info ? S_IFREG | 0400
			     : S_IFLNK | ((f->f_mode & FMODE_READ) ? 0500 : 0) | ((f->f_mode & FMODE_WRITE) ? 0300 : 0);
	inode* ino = task_inode_new(dir->i_sb, task, mode);
	if (!ino)
		return ERR_PTR<dentry>(-ENOENT);
	if (info) {
		ino->i_fop = &fdinfo_fops;
	} else {
		ino->i_op = &fd_link_iops;
		ino->i_size = 64;
	}
	PROC_I(ino)->fd = fd;
	d->d_op = &fd_dentry_ops;
	d_add(d, ino);
	return nullptr;
}

dentry* fd_lookup(inode* dir, dentry* d, void*) { return fd_lookup_kind(dir, d, false); }
dentry* fdinfo_lookup(inode* dir, dentry* d, void*) { return fd_lookup_kind(dir, d, true); }

// "pos:\t%lli\nflags:\t0%o\n" of the open file, at most 64 bytes.
ssize_t fdinfo_read(file* f, char* buf, size_t count, loff_t* pos)
{
	file* target = task_fd_file(f->f_path.dentry->d_inode);
	if (!target)
		return -ENOENT;
	char text[64];
	int len = snprintf(text, sizeof(text), "pos:\t%lli\nflags:\t0%o\n", static_cast<long long>(target->f_pos),
		target->f_flags);
	if (len > static_cast<int>(sizeof(text)) - 1)
		len = sizeof(text) - 1;
	if (*pos >= len)
		return 0;
	size_t n = static_cast<size_t>(len - *pos);
	if (n > count)
		n = count;
	if (copy_to_user(buf, text + *pos, n))
		return -EFAULT;
	*pos += static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

int emit_number(void* buf, filldir_t filldir, loff_t pos, int nr, unsigned type)
{
	char name[12];
	int len = snprintf(name, sizeof(name), "%d", nr);
	return filldir(buf, name, len, pos, 1, type);
}

int fd_readdir_kind(file* f, void* buf, filldir_t filldir, unsigned type)
{
	inode* dir = f->f_path.dentry->d_inode;
	task_struct* task = task_of(dir);
	if (!task)
		return -ENOENT;
	if (f->f_pos == 0) {
		if (filldir(buf, ".", 1, 0, dir->i_ino, 4))
			return 0;
		f->f_pos = 1;
	}
	if (f->f_pos == 1) {
		if (filldir(buf, "..", 2, 1, f->f_path.dentry->d_parent->d_inode->i_ino, 4))
			return 0;
		f->f_pos = 2;
	}
	files_table* t = task->files;
	for (int fd = static_cast<int>(f->f_pos - 2); t && fd < t->max_fds; fd++, f->f_pos++) {
		if (!t->fd[fd])
			continue;
		if (emit_number(buf, filldir, f->f_pos, fd, type))
			return 0;
	}
	return 1;
}

int fd_readdir(file* f, void* buf, filldir_t filldir) { return fd_readdir_kind(f, buf, filldir, 10); }
int fdinfo_readdir(file* f, void* buf, filldir_t filldir) { return fd_readdir_kind(f, buf, filldir, 8); }

const inode_operations fd_dir_iops = { .lookup = fd_lookup, .setattr = task_setattr };
const file_ops fd_dir_fops = { .read = generic_read_dir, .readdir = fd_readdir };
const inode_operations fdinfo_dir_iops = { .lookup = fdinfo_lookup, .setattr = task_setattr };
const file_ops fdinfo_dir_fops = { .read = generic_read_dir, .readdir = fdinfo_readdir };

// The mount tables of the task's namespace, seen from its root.
int mounts_open_with(inode* ino, file* f, const seq_ops* ops)
{
	task_struct* task = task_of(ino);
	if (!task || !task->fs)
		return -EINVAL;
	mount_namespace* ns = task->nsproxy ? task->nsproxy->mnt_ns : nullptr;
	if (!ns)
		return -EINVAL;
	auto* view = static_cast<mount_table_view*>(kmalloc(sizeof(mount_table_view), GFP_KERNEL));
	if (!view)
		return -ENOMEM;
	mount_namespace_get(ns);
	view->ns = ns;
	view->root = task->fs->root;
	path_get(&view->root);
	view->event = ns->ns_event;
	if (int err = seq_open(f, ops)) {
		mount_table_view_release(view);
		kfree(view);
		return err;
	}
	static_cast<seq_stream*>(f->private_data)->owner_data = view;
	return 0;
}

int mounts_open(inode* ino, file* f) { return mounts_open_with(ino, f, &mounts_seq_ops); }
int mountinfo_open(inode* ino, file* f) { return mounts_open_with(ino, f, &mountinfo_seq_ops); }
int mountstats_open(inode* ino, file* f) { return mounts_open_with(ino, f, &mountstats_seq_ops); }

int mounts_release(inode* ino, file* f)
{
	auto* view = static_cast<mount_table_view*>(static_cast<seq_stream*>(f->private_data)->owner_data);
	mount_table_view_release(view);
	kfree(view);
	return seq_release(ino, f);
}

// A change of the namespace since the last poll is reported once.
unsigned mounts_poll(file* f, poll_hook* hook)
{
	auto* view = static_cast<mount_table_view*>(static_cast<seq_stream*>(f->private_data)->owner_data);
	poll_wait(f, &view->ns->ns_poll, hook);
	return mount_table_view_changed(view) ? POLLERR : 0;
}

const file_ops mounts_fops = { .llseek = seq_lseek, .read = seq_read, .poll = mounts_poll, .open = mounts_open,
	.release = mounts_release };
const file_ops mountinfo_fops = { .llseek = seq_lseek, .read = seq_read, .poll = mounts_poll, .open = mountinfo_open,
	.release = mounts_release };
const file_ops mountstats_fops = { .llseek = seq_lseek, .read = seq_read, .open = mountstats_open,
	.release = mounts_release };

constexpr task_row process_rows[] = {
	{ "fd", 2, S_IFDIR | 0500, &fd_dir_iops, &fd_dir_fops },
	{ "fdinfo", 6, S_IFDIR | 0500, &fdinfo_dir_iops, &fdinfo_dir_fops },
	{ "cwd", 3, S_IFLNK | 0777, &cwd_iops, nullptr },
	{ "root", 4, S_IFLNK | 0777, &root_iops, nullptr },
	{ "mounts", 6, S_IFREG | 0444, nullptr, &mounts_fops },
	{ "mountinfo", 9, S_IFREG | 0444, nullptr, &mountinfo_fops },
	{ "mountstats", 10, S_IFREG | 0400, nullptr, &mountstats_fops },
	{ "stat", 4, S_IFREG | 0444, nullptr, &proc_tgid_stat_fops },
	{ "status", 6, S_IFREG | 0444, nullptr, &proc_status_fops },
	{ "statm", 5, S_IFREG | 0444, nullptr, &proc_statm_fops },
	{ "maps", 4, S_IFREG | 0444, nullptr, &proc_maps_fops },
	{ "cgroup", 6, S_IFREG | 0444, nullptr, &proc_cgroup_operations },
};
constexpr unsigned NR_ROWS = sizeof(process_rows) / sizeof(process_rows[0]);

dentry* row_instantiate(inode* dir, dentry* d, task_struct* task, const task_row& row)
{
	inode* ino = task_inode_new(dir->i_sb, task, row.mode);
	if (!ino)
		return ERR_PTR<dentry>(-EINVAL);
	if (S_ISDIR(row.mode))
		ino->i_nlink = 2;
	if (S_ISLNK(row.mode))
		ino->i_size = 64;
	if (row.iops)
		ino->i_op = row.iops;
	if (row.fops)
		ino->i_fop = row.fops;
	d->d_op = &task_dentry_ops;
	d_add(d, ino);
	return nullptr;
}

dentry* process_dir_lookup(inode* dir, dentry* d, void*)
{
	task_struct* task = task_of(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	for (const task_row& row : process_rows)
		if (row.len == d->d_name.len && !memcmp(row.name, d->d_name.name, row.len))
			return row_instantiate(dir, d, task, row);
	return ERR_PTR<dentry>(-ENOENT);
}

int process_dir_readdir(file* f, void* buf, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	if (!task_of(dir))
		return -ENOENT;
	if (f->f_pos == 0) {
		if (filldir(buf, ".", 1, 0, dir->i_ino, 4))
			return 0;
		f->f_pos = 1;
	}
	if (f->f_pos == 1) {
		if (filldir(buf, "..", 2, 1, f->f_path.dentry->d_parent->d_inode->i_ino, 4))
			return 0;
		f->f_pos = 2;
	}
	for (loff_t i = f->f_pos - 2; i < static_cast<loff_t>(NR_ROWS); i++, f->f_pos++) {
		const task_row& row = process_rows[i];
		if (filldir(buf, row.name, static_cast<int>(row.len), f->f_pos, 1, (row.mode & S_IFMT) >> 12))
			return 0;
	}
	return 1;
}

const inode_operations process_dir_iops = { .lookup = process_dir_lookup, .setattr = task_setattr };
const file_ops process_dir_fops = { .read = generic_read_dir, .readdir = process_dir_readdir };

dentry* process_instantiate(inode* dir, dentry* d, task_struct* task)
{
	inode* ino = task_inode_new(dir->i_sb, task, S_IFDIR | 0555);
	if (!ino)
		return ERR_PTR<dentry>(-ENOENT);
	ino->i_op = &process_dir_iops;
	ino->i_fop = &process_dir_fops;
	unsigned dirs = 0;
	for (const task_row& row : process_rows)
		dirs += S_ISDIR(row.mode);
	ino->i_nlink = 2 + dirs;
	d->d_op = &task_dentry_ops;
	d_add(d, ino);
	return nullptr;
}

// "self": the reader's thread-group id.
const char* self_follow(dentry* d)
{
	int tgid = task_tgid_nr_ns(current, ns_of(d->d_inode));
	if (tgid <= 0)
		return ERR_PTR<char>(-ENOENT);
	char* text = static_cast<char*>(kmalloc(12, GFP_KERNEL));
	if (!text)
		return ERR_PTR<char>(-ENOMEM);
	snprintf(text, 12, "%d", tgid);
	return set_link_text(d->d_inode, text);
}

const inode_operations self_iops = { .readlink = link_readlink, .follow_link = self_follow };

dentry* self_instantiate(inode* dir, dentry* d)
{
	inode* ino = new_inode(dir->i_sb);
	if (!ino)
		return ERR_PTR<dentry>(-ENOENT);
	ino->i_mode = S_IFLNK | 0777;
	ino->i_size = 64;
	ino->i_uid = ino->i_gid = 0;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(dir->i_sb);
	ino->i_op = &self_iops;
	d_add(d, ino);
	return nullptr;
}

} // namespace

dentry* proc_process_lookup(inode* dir, dentry* d)
{
	if (d->d_name.len == 4 && !memcmp(d->d_name.name, "self", 4))
		return self_instantiate(dir, d);
	int nr = name_to_number(d->d_name);
	if (nr < 0)
		return ERR_PTR<dentry>(-ENOENT);
	task_struct* task = find_task_by_pid_ns(nr, ns_of(dir));
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	return process_instantiate(dir, d, task);
}

int proc_process_readdir(file* f, void* buf, filldir_t filldir)
{
	inode* dir = f->f_path.dentry->d_inode;
	pid_space* ns = ns_of(dir);
	if (f->f_pos == SELF_POSITION) {
		if (filldir(buf, "self", 4, f->f_pos, 1, 10))
			return 0;
		f->f_pos = FIRST_PID_POSITION;
	}
	for (int nr = static_cast<int>(f->f_pos - FIRST_PID_POSITION); nr < PID_LIMIT; nr++) {
		pid* p = pid_find_next_at_or_above(nr, ns);
		if (!p)
			break;
		nr = pid_number_in_ns(p, ns);
		task_struct* task = pid_task(p, PIDTYPE_PID);
		if (!task || task->group_leader != task)
			continue;
		f->f_pos = nr + FIRST_PID_POSITION;
		if (emit_number(buf, filldir, f->f_pos, nr, 4))
			return 0;
	}
	f->f_pos = PID_LIMIT + FIRST_PID_POSITION;
	return 1;
}

int proc_process_count()
{
	int n = 0;
	for (int nr = 0; nr < PID_LIMIT; nr++) {
		pid* p = pid_find_next_at_or_above(nr, &init_pid_ns);
		if (!p)
			break;
		nr = pid_number_in_ns(p, &init_pid_ns);
		task_struct* task = pid_task(p, PIDTYPE_PID);
		n += task && task->group_leader == task;
	}
	return n;
}

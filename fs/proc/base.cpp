// Process directories below /proc: "self" and one directory per
// thread-group leader, made on lookup from constant tables and tied to the
// task's pid.  Each process directory holds the status and memory views,
// the links to the working directory, root and executable, the descriptor
// directories, the thread directory "task" (one directory per thread with
// the per-thread table) and the security attribute directory.  Dentries of
// a task are dropped when it is reaped, and cached ones that outlive their
// task fail revalidation.
#include <zuvex/binfmts.h>
#include <zuvex/capability.h>
#include <zuvex/cgroup.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/hrtimer.h>
#include <zuvex/int_sqrt.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mount.h>
#include <zuvex/pid.h>
#include <zuvex/poll.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/ptrace.h>
#include <zuvex/rcupdate.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include "../internal.h"
#include "internal.h"
#include "task_views.h"
#include <zuvex/oom.h>


// The control-group filesystem's "cgroup" file of a process directory
// (opened with the directory's inode); absent while that filesystem is.

namespace {

constexpr loff_t SELF_POSITION = 256, FIRST_PID_POSITION = 257;
constexpr int PID_LIMIT = 32768;
constexpr size_t INFO_READ_LIMIT = PAGE_SIZE - 1024;
constexpr unsigned PTRACE_READ = 1;

using info_read_fn = int (*)(task_struct* task, char* page);
using task_show_fn = int (*)(seq_stream*, pid_space*, pid*, task_struct*);

// One row of a directory table: the inode made for the name, and for
// info and single-record files the function that produces the text.
struct task_row {
	const char* name;
	unsigned len;
	unsigned mode;
	const inode_operations* iops;
	const file_ops* fops;
	info_read_fn info;
	task_show_fn show;
};

pid_space* ns_of(inode* ino) { return static_cast<pid_space*>(ino->i_sb->s_fs_info); }

// The task an inode stands for, or none once it has gone.  Nothing holds
// it afterwards: the result is only compared (with current, or null), and
// whoever uses the task takes inode_task below.
task_struct* task_of(inode* ino)
{
	pid* p = PROC_I(ino)->task_pid;
	if (!p)
		return nullptr;
	rcu_read_lock();
	task_struct* t = pid_task(p, PIDTYPE_PID);
	rcu_read_unlock();
	return t;
}

// The task an inode stands for, held (none once it has gone).
::task_ref inode_task(inode* ino) { return pid_task_ref(PROC_I(ino)->task_pid, PIDTYPE_PID); }

inode* file_inode_of(file* f) { return f->f_path.dentry->d_inode; }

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

bool task_dumpable(task_struct* task)
{
	mm_struct* mm = get_task_mm(task);
	if (!mm)
		return false;
	bool d = mm_get_dumpable(mm) == 1;
	mmput(mm);
	return d;
}

// Files of a task that may hold secrets belong to root once the task is
// not dumpable (a set-id program); the directories stay the task's.
void task_owner(task_struct* task, unsigned mode, unsigned* uid, unsigned* gid)
{
	if (mode == (S_IFDIR | 0555) || task_dumpable(task)) {
		*uid = task->cred->euid;
		*gid = task->cred->egid;
	} else {
		*uid = *gid = 0;
	}
}

int task_dentry_revalidate(dentry* d, path_walk_state*)
{
	inode* ino = d->d_inode;
	::task_ref task = ino ? inode_task(ino) : nullptr;
	if (task) {
		task_owner(task.get(), ino->i_mode, &ino->i_uid, &ino->i_gid);
		ino->i_mode &= ~(S_ISUID | S_ISGID);
		security_task_note_proc_inode(task.get(), ino);
		return 1;
	}
	d_drop(d);
	return 0;
}

int task_dentry_delete(dentry* d) { return !d->d_inode || !task_of(d->d_inode); }

const dentry_ops task_dentry_ops = { .d_revalidate = task_dentry_revalidate, .drop_unused = task_dentry_delete };

int task_setattr(dentry* d, inode_attr_change* attr)
{
	if (attr->valid & CHG_MODE)
		return -EPERM;
	return proc_setattr_generated(d->d_inode, attr);
}

int task_getattr(vfsmount*, dentry* d, kstat* st)
{
	inode* ino = d->d_inode;
	generic_fillattr(ino, st);
	st->uid = st->gid = 0;
	if (::task_ref task = inode_task(ino))
		task_owner(task.get(), ino->i_mode, &st->uid, &st->gid);
	return 0;
}

const inode_operations task_file_iops = { .setattr = task_setattr };

inode* proc_task_inode_new(superblock* sb, task_struct* task, unsigned mode)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	ino->i_ops = &task_file_iops;
	PROC_I(ino)->task_pid = get_pid(task_pid(task));
	if (!PROC_I(ino)->task_pid) {
		iput(ino);
		return nullptr;
	}
	task_owner(task, mode, &ino->i_uid, &ino->i_gid);
	security_task_note_proc_inode(task, ino);
	return ino;
}

// Hands a ready inode to the dentry: hashed, revalidated (the task may
// have gone meanwhile).
dentry* add_task_dentry(dentry* d, inode* ino, const dentry_ops* ops, int fail)
{
	d->d_op = ops;
	d_add(d, ino);
	if (!ops->d_revalidate(d, nullptr))
		return ERR_PTR<dentry>(fail);
	return nullptr;
}

// Serves text of a known length from the file position.
ssize_t serve_text(user_ptr<char> buf, size_t count, loff_t* pos, const char* text, size_t len)
{
	if (*pos < 0)
		return -EINVAL;
	if (static_cast<u64>(*pos) >= len)
		return 0;
	size_t n = len - static_cast<size_t>(*pos);
	if (n > count)
		n = count;
	if (copy_to_user(buf, text + *pos, n))
		return -EFAULT;
	*pos += static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------- links

// The task of a link, when the reader may look into it.
::task_ref link_task(dentry* d, int* err)
{
	::task_ref task = inode_task(d->d_inode);
	if (!task) {
		*err = -ENOENT;
		return nullptr;
	}
	if (!ptrace_access_permitted(task.get(), PTRACE_READ)) {
		*err = -EACCES;
		return nullptr;
	}
	return task;
}

// What a task link stands for, with references: 0 or an error.
using link_getter = int (*)(task_struct* task, inode* ino, path* out);

int cwd_get(task_struct* task, inode*, path* out) { return task_fs_get_path(task, false, out); }
int root_get(task_struct* task, inode*, path* out) { return task_fs_get_path(task, true, out); }

// The executable file of the task's address space.
int exe_get(task_struct* task, inode*, path* out)
{
	mm_struct* mm = get_task_mm(task);
	if (!mm)
		return -ENOENT;
	*out = {};
	down_read(&mm->mmap_sem);
	if (file* exe = mm->exe_file) {
		*out = exe->f_path;
		path_get(out);
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return out->dentry ? 0 : -ENOENT;
}

// The open file of a task's descriptor, with a reference of its own: the
// table may be shared with threads that close the descriptor, grow the
// table or exit meanwhile.
file* task_fd_get(task_struct* task, int fd)
{
	files_table* t = task_files_get(task);
	if (!t)
		return nullptr;
	file* f = nullptr;
	spin_lock(&t->file_lock);
	if (fd >= 0 && fd < t->max_fds && (f = t->fd[fd]))
		file_get(f);
	spin_unlock(&t->file_lock);
	files_table_put(t);
	return f;
}

// The first open descriptor at or above fd, or -1.
int task_fd_next(task_struct* task, int fd)
{
	files_table* t = task_files_get(task);
	if (!t)
		return -1;
	int found = -1;
	spin_lock(&t->file_lock);
	for (; fd >= 0 && fd < t->max_fds; fd++)
		if (t->fd[fd]) {
			found = fd;
			break;
		}
	spin_unlock(&t->file_lock);
	files_table_put(t);
	return found;
}

// The file of a descriptor entry, with a reference, or none.
file* fd_entry_file(inode* ino)
{
	::task_ref task = inode_task(ino);
	if (!task)
		return nullptr;
	file* f = task_fd_get(task.get(), PROC_I(ino)->fd);
	return f;
}

// An open file's own place, pipes included: following the link lands on
// it whether or not a name leads there.
int fd_get(task_struct* task, inode* ino, path* out)
{
	file* f = task_fd_get(task, PROC_I(ino)->fd);
	if (!f)
		return -ENOENT;
	*out = f->f_path;
	path_get(out);
	fput(f);
	return 0;
}

template <link_getter get>
int task_link_path(dentry* d, path* out)
{
	int err;
	::task_ref task = link_task(d, &err);
	if (!task)
		return err;
	return get(task.get(), d->d_inode, out);
}

// The path as the reader sees it, in a buffer of the caller's own.
template <link_getter get>
int task_link_readlink(dentry* d, user_ptr<char> buf, int len)
{
	path p;
	if (int err = task_link_path<get>(d, &p))
		return err;
	char* page = kmalloc_array<char>(PATH_MAX, GFP_KERNEL);
	int ret = -ENOMEM;
	if (page) {
		char* text = d_path(&p, page, PATH_MAX);
		if (IS_ERR(text)) {
			ret = PTR_ERR(text);
		} else {
			int n = static_cast<int>(strlen(text));
			if (n > len)
				n = len;
			ret = copy_to_user(buf, text, static_cast<unsigned long>(n)) ? -EFAULT : n;
		}
		kfree(page);
	}
	path_put(&p);
	return ret;
}

// The walk goes on from the target itself, as from a mount point bound
// there: no text is walked.
template <link_getter get>
void* task_link_follow(dentry* d, path_walk_state* nd)
{
	path p;
	if (int err = task_link_path<get>(d, &p))
		return ERR_PTR<void>(err);
	walk_bind_path(nd, &p);
	path_put(&p);
	return nullptr;
}

template <link_getter get>
constexpr inode_operations task_link_iops = {
	.readlink = task_link_readlink<get>,
	.follow_link = task_link_follow<get>,
	.setattr = task_setattr,
};

const inode_operations& cwd_iops = task_link_iops<cwd_get>;
const inode_operations& root_iops = task_link_iops<root_get>;
const inode_operations& exe_iops = task_link_iops<exe_get>;

// ---------------------------------------------------------------- descriptor directories

// Valid while that descriptor is still open in the task.
int fd_revalidate(dentry* d, path_walk_state* nd)
{
	if (d->d_inode) {
		if (file* f = fd_entry_file(d->d_inode)) {
			fput(f);
			return task_dentry_revalidate(d, nd);
		}
	}
	d_drop(d);
	return 0;
}

const dentry_ops fd_dentry_ops = { .d_revalidate = fd_revalidate, .drop_unused = task_dentry_delete };
const inode_operations& fd_link_iops = task_link_iops<fd_get>;

ssize_t fdinfo_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos);
const file_ops fdinfo_fops = { .read = fdinfo_read };

dentry* fd_instantiate(inode* dir, dentry* d, task_struct* task, int fd, bool info)
{
	file* f = task_fd_get(task, fd);
	if (!f)
		return ERR_PTR<dentry>(-ENOENT);
	unsigned mode = info ? S_IFREG | 0400
			     : S_IFLNK | ((f->f_mode & FMODE_READ) ? 0500 : 0) | ((f->f_mode & FMODE_WRITE) ? 0300 : 0);
	fput(f);
	inode* ino = proc_task_inode_new(dir->i_sb, task, mode);
	if (!ino)
		return ERR_PTR<dentry>(-ENOENT);
	if (info) {
		ino->i_fops = &fdinfo_fops;
	} else {
		ino->i_ops = &fd_link_iops;
		ino->i_size = 64;
	}
	PROC_I(ino)->fd = fd;
	return add_task_dentry(d, ino, &fd_dentry_ops, -ENOENT);
}

// The task is held: making the entry sleeps, and the task may exit
// meanwhile.
dentry* fd_lookup_kind(inode* dir, dentry* d, bool info)
{
	int fd = name_to_number(d->d_name);
	if (fd < 0)
		return ERR_PTR<dentry>(-ENOENT);
	::task_ref task = inode_task(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	return fd_instantiate(dir, d, task.get(), fd, info);
}

dentry* fd_lookup(inode* dir, dentry* d, path_walk_state*) { return fd_lookup_kind(dir, d, false); }
dentry* fdinfo_lookup(inode* dir, dentry* d, path_walk_state*) { return fd_lookup_kind(dir, d, true); }

// "pos:\t%lli\nflags:\t0%o\n" of the open file, at most 64 bytes.
ssize_t fdinfo_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	file* target = fd_entry_file(file_inode_of(f));
	if (!target)
		return -ENOENT;
	char text[64];
	int len = snprintf(text, sizeof(text), "pos:\t%lli\nflags:\t0%o\n", static_cast<long long>(target->f_pos),
		target->f_flags);
	fput(target);
	if (len > static_cast<int>(sizeof(text)) - 1)
		len = sizeof(text) - 1;
	return serve_text(buf, count, pos, text, static_cast<size_t>(len));
}

// Emits one name of a task directory with the inode number of its cached
// dentry, making (and caching) the dentry when there is none yet.
using instantiate_fn = dentry* (*)(inode* dir, dentry* d, task_struct* task, const void* arg);

int proc_readdir_fill_cached(file* f, void* buf, filldir_t filldir, const char* name, int len,
	instantiate_fn instantiate, task_struct* task, const void* arg)
{
	dentry* dir = f->f_path.dentry;
	hashed_name q = { name, static_cast<u32>(len), full_name_hash(name, static_cast<u32>(len)) };
	dentry* child = d_lookup(dir, &q);
	if (!child) {
		if (dentry* fresh = d_alloc(dir, &q)) {
			dentry* r = instantiate(dir->d_inode, fresh, task, arg);
			if (IS_ERR(r)) {
				dput(fresh);
			} else if (r) {
				dput(fresh);
				child = r;
			} else {
				child = fresh;
			}
		}
	}
	u64 ino = 1;
	unsigned type = 0;
	if (child) {
		if (child->d_inode) {
			ino = child->d_inode->i_ino;
			type = (child->d_inode->i_mode & S_IFMT) >> 12;
		}
		dput(child);
	}
	return filldir(buf, name, len, f->f_pos, ino, type);
}

// "." and ".." of a task directory; false when the emitter stopped.
bool emit_dots(file* f, void* buf, filldir_t filldir)
{
	inode* dir = file_inode_of(f);
	if (f->f_pos == 0) {
		if (filldir(buf, ".", 1, 0, dir->i_ino, 4))
			return false;
		f->f_pos = 1;
	}
	if (f->f_pos == 1) {
		if (filldir(buf, "..", 2, 1, f->f_path.dentry->d_parent->d_inode->i_ino, 4))
			return false;
		f->f_pos = 2;
	}
	return true;
}

dentry* fd_fill_instantiate(inode* dir, dentry* d, task_struct* task, const void* arg)
{
	return fd_instantiate(dir, d, task, static_cast<int>(reinterpret_cast<unsigned long>(arg) >> 1),
		reinterpret_cast<unsigned long>(arg) & 1);
}

int fd_readdir_kind(file* f, void* buf, filldir_t filldir, bool info)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ENOENT;
	int ret = 1;
	if (!emit_dots(f, buf, filldir)) {
		ret = 0;
	} else {
		// The table is looked up again after every emission: the task may
		// have exited (or grown its table) while the emitter slept.
		for (int fd = static_cast<int>(f->f_pos - 2);; fd++, f->f_pos++) {
			int next = task_fd_next(task.get(), fd);
			if (next < 0)
				break;
			f->f_pos += next - fd;
			fd = next;
			char name[12];
			int len = snprintf(name, sizeof(name), "%d", fd);
			auto arg = reinterpret_cast<const void*>((static_cast<unsigned long>(fd) << 1) | (info ? 1 : 0));
			if (proc_readdir_fill_cached(f, buf, filldir, name, len, fd_fill_instantiate, task.get(), arg)) {
				ret = 0;
				break;
			}
		}
	}
	return ret;
}

int fd_readdir(file* f, void* buf, filldir_t filldir) { return fd_readdir_kind(f, buf, filldir, false); }
int fdinfo_readdir(file* f, void* buf, filldir_t filldir) { return fd_readdir_kind(f, buf, filldir, true); }

// A task may always enter its own "fd" directory.
int fd_dir_permission(inode* ino, int mask)
{
	int r = generic_permission(ino, mask, nullptr);
	if (r && task_of(ino) == current)
		r = 0;
	return r;
}

const inode_operations fd_dir_iops = { .lookup = fd_lookup, .permission = fd_dir_permission, .setattr = task_setattr };
const file_ops fd_dir_fops = { .read = generic_read_dir, .readdir = fd_readdir };
const inode_operations fdinfo_dir_iops = { .lookup = fdinfo_lookup, .setattr = task_setattr };
const file_ops fdinfo_dir_fops = { .read = generic_read_dir, .readdir = fdinfo_readdir };

// ---------------------------------------------------------------- mount tables

int mounts_open_with(inode* ino, file* f, const seq_ops* ops)
{
	// Held: the view's allocation may sleep, and the task exit meanwhile.
	::task_ref task = inode_task(ino);
	if (!task || !task->fs)
		return -EINVAL;
	mount_namespace* ns = task->nsproxy ? task->nsproxy->mnt_ns : nullptr;
	if (!ns)
		return -EINVAL;
	auto* view = kmalloc_obj<mount_table_view>(GFP_KERNEL);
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
[[gnu::regparm(2)]] unsigned mounts_poll(file* f, poll_hook* hook)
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

// ---------------------------------------------------------------- info and single-record files

// A page filled by the row's read function, served from the position.
ssize_t info_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	inode* ino = file_inode_of(f);
	::task_ref task = inode_task(ino);
	if (!task)
		return -ESRCH;
	if (count > INFO_READ_LIMIT)
		count = INFO_READ_LIMIT;
	ssize_t ret = -ENOMEM;
	if (char* page = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL)) {
		auto fn = reinterpret_cast<info_read_fn>(PROC_I(ino)->op);
		int len = fn(task.get(), page);
		ret = len < 0 ? len : serve_text(buf, count, pos, page, static_cast<size_t>(len));
		kfree(page);
	}
	return ret;
}

const file_ops info_fops = { .read = info_read };

int single_show(seq_stream* m, void*)
{
	auto* ino = static_cast<inode*>(m->owner_data);
	::task_ref task = inode_task(ino);
	if (!task)
		return -ESRCH;
	auto fn = reinterpret_cast<task_show_fn>(PROC_I(ino)->op);
	int r = fn(m, ns_of(ino), PROC_I(ino)->task_pid, task.get());
	return r;
}

int single_file_open(inode* ino, file* f) { return single_open(f, single_show, ino); }

const file_ops single_fops = { .llseek = seq_lseek, .read = seq_read, .open = single_file_open,
	.release = single_release };

// The argument area; a program that rewrote its arguments past their end
// continues into the environment area up to the first NUL.
int cmdline_read(task_struct* task, char* page)
{
	mm_struct* mm = get_task_mm(task);
	if (!mm)
		return 0;
	int res = 0;
	if (mm->arg_end > mm->arg_start) {
		unsigned long len = mm->arg_end - mm->arg_start;
		if (len > PAGE_SIZE)
			len = PAGE_SIZE;
		res = access_process_vm(task, mm->arg_start, page, static_cast<int>(len), 0);
		if (res > 0 && page[res - 1] != '\0' && len < PAGE_SIZE) {
			int n = static_cast<int>(strnlen(page, static_cast<size_t>(res)));
			if (n < res) {
				res = n;
			} else if (mm->env_end > mm->env_start) {
				unsigned long more = mm->env_end - mm->env_start;
				if (more > PAGE_SIZE - static_cast<unsigned long>(res))
					more = PAGE_SIZE - static_cast<unsigned long>(res);
				int got = access_process_vm(task, mm->env_start, page + res, static_cast<int>(more), 0);
				if (got > 0)
					res += got;
				res = static_cast<int>(strnlen(page, static_cast<size_t>(res)));
			}
		}
		if (res < 0)
			res = 0;
	}
	mmput(mm);
	return res;
}

// The saved auxiliary vector up to and including its terminating pair.
int auxv_read(task_struct* task, char* page)
{
	mm_struct* mm = get_task_mm(task);
	if (!mm)
		return 0;
	unsigned n = 0;
	while (n + 2 <= MM_SAVED_AUXV_WORDS) {
		n += 2;
		if (mm->saved_auxv[n - 2] == 0)
			break;
	}
	memcpy(page, mm->saved_auxv, n * sizeof(unsigned long));
	mmput(mm);
	return static_cast<int>(n * sizeof(unsigned long));
}

struct limit_name {
	const char* name;
	const char* unit;
};
constexpr limit_name limit_names[RLIM_NLIMITS] = {
	{ "Max cpu time", "ms" }, { "Max file size", "bytes" }, { "Max data size", "bytes" },
	{ "Max stack size", "bytes" }, { "Max core file size", "bytes" }, { "Max resident set", "bytes" },
	{ "Max processes", "processes" }, { "Max open files", "files" }, { "Max locked memory", "bytes" },
	{ "Max address space", "bytes" }, { "Max file locks", "locks" }, { "Max pending signals", "signals" },
	{ "Max msgqueue size", "bytes" }, { "Max nice priority", nullptr }, { "Max realtime priority", nullptr },
	{ "Max realtime timeout", "us" },
};

int limits_read(task_struct* task, char* page)
{
	rlimit rl[RLIM_NLIMITS] = {};
	if (task->sighand && task->signal) {
		spin_lock_irq(&task->sighand->siglock);
		memcpy(rl, task->signal->rlim, sizeof(rl));
		spin_unlock_irq(&task->sighand->siglock);
	}
	int n = snprintf(page, PAGE_SIZE, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned i = 0; i < RLIM_NLIMITS; i++) {
		n += snprintf(page + n, PAGE_SIZE - n, "%-25s ", limit_names[i].name);
		unsigned long v[2] = { rl[i].rlim_cur, rl[i].rlim_max };
		for (unsigned long x : v) {
			if (x == RLIM_INFINITY)
				n += snprintf(page + n, PAGE_SIZE - n, "%-20s ", "unlimited");
			else
				n += snprintf(page + n, PAGE_SIZE - n, "%-20lu ", x);
		}
		if (limit_names[i].unit)
			n += snprintf(page + n, PAGE_SIZE - n, "%-10s\n", limit_names[i].unit);
		else
			n += snprintf(page + n, PAGE_SIZE - n, "\n");
	}
	return n;
}

// The system call the task sleeps in (number, arguments, stack and
// instruction pointer), or its number -1 when it is not in one.
int syscall_read(task_struct* task, char* page)
{
	if (task->state == TASK_RUNNING)
		return snprintf(page, PAGE_SIZE, "running\n");
	entry_regs* r = task->mm ? task_user_regs(task) : nullptr;
	long nr = r ? r->orax : -1;
	unsigned long sp = r ? r->esp : 0, ip = r ? r->eip : 0;
	if (nr < 0)
		return snprintf(page, PAGE_SIZE, "%ld 0x%lx 0x%lx\n", nr < 0 ? -1l : nr, sp, ip);
	return snprintf(page, PAGE_SIZE, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, r->ebx, r->ecx,
		r->edx, r->esi, r->edi, r->ebp, sp, ip);
}

int wchan_read(task_struct* task, char* page)
{
	unsigned long addr = task_wait_channel(task);
	char sym[KSYM_SYMBOL_LEN];
	if (addr && kallsyms_lookup_text(addr, sym, sizeof(sym)) > 0) {
		if (char* plus = strchr(sym, '+'))
			*plus = 0;
		return snprintf(page, PAGE_SIZE, "%s", sym);
	}
	if (ptrace_access_permitted(task, PTRACE_READ))
		return snprintf(page, PAGE_SIZE, "%lu", addr);
	return 0;
}

int oom_score_read(task_struct* task, char* page)
{
	timespec up;
	ktime_get_ts(&up);
	return snprintf(page, PAGE_SIZE, "%lu\n", oom_task_badness(task, static_cast<unsigned long>(up.tv_sec)));
}

int personality_show(seq_stream* m, pid_space*, pid*, task_struct* task)
{
	seq_printf(m, "%08x\n", static_cast<unsigned>(task->personality));
	return 0;
}

// ---------------------------------------------------------------- special files

// The environment area of the task's memory.
ssize_t environ_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	ssize_t ret = -ESRCH;
	if (!ptrace_access_permitted(task.get(), PTRACE_READ))
		goto out;
	ret = -ENOMEM;
	if (char* page = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL)) {
		ret = 0;
		if (mm_struct* mm = get_task_mm(task.get())) {
			while (count > 0 && *pos >= 0) {
				u64 src = mm->env_start + static_cast<u64>(*pos);
				if (src >= mm->env_end)
					break;
				size_t len = count < PAGE_SIZE ? count : PAGE_SIZE;
				if (len > mm->env_end - src)
					len = static_cast<size_t>(mm->env_end - src);
				int got = access_process_vm(task.get(), static_cast<unsigned long>(src), page, static_cast<int>(len), 0);
				if (got <= 0) {
					if (!ret)
						ret = got;
					break;
				}
				if (copy_to_user(buf, page, static_cast<unsigned long>(got))) {
					ret = -EFAULT;
					break;
				}
				ret += got;
				buf += got;
				count -= static_cast<size_t>(got);
				*pos += got;
			}
			mmput(mm);
		}
		kfree(page);
	}
out:
	return ret;
}

const file_ops environ_fops = { .read = environ_read };


// The task itself, or its tracer while it is stopped, when the tracer
// may still attach to it.
bool mem_permitted(task_struct* task)
{
	if (task->group_leader == current->group_leader)
		return true;
	if (!(task->trace_flags & PT_PTRACED) || task->parent != current ||
	    !(task->state & (TASK_STOPPED | TASK_TRACED)))
		return false;
	return ptrace_access_permitted(task, PTRACE_MODE_ATTACH);
}

// The opener's exec generation: after an exec the descriptor reads
// nothing of the old program's view.
int mem_open(inode*, file* f)
{
	f->private_data = reinterpret_cast<void*>(static_cast<unsigned long>(current->own_exec_seq));
	return 0;
}

ssize_t mem_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	ssize_t ret = -EPERM;
	char* page = nullptr;
	mm_struct* mm = nullptr;
	if (!mem_permitted(task.get()))
		goto out;
	ret = -ENOMEM;
	page = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		goto out;
	ret = 0;
	mm = get_task_mm(task.get());
	if (!mm)
		goto out;
	ret = -EIO;
	if (reinterpret_cast<unsigned long>(f->private_data) != current->own_exec_seq)
		goto out;
	ret = 0;
	while (count > 0) {
		unsigned long src = static_cast<unsigned long>(*pos);
		if (*pos < 0 || static_cast<u64>(*pos) >= TASK_SIZE) {
			if (!ret)
				ret = -EIO;
			break;
		}
		size_t len = count < PAGE_SIZE ? count : PAGE_SIZE;
		int got = access_process_vm(task.get(), src, page, static_cast<int>(len), 0);
		if (got <= 0 || !mem_permitted(task.get())) {
			if (!ret)
				ret = -EIO;
			break;
		}
		if (copy_to_user(buf, page, static_cast<unsigned long>(got))) {
			ret = -EFAULT;
			break;
		}
		ret += got;
		buf += got;
		count -= static_cast<size_t>(got);
		*pos = static_cast<loff_t>(src + static_cast<unsigned long>(got));
	}
out:
	if (mm)
		mmput(mm);
	kfree(page);
	return ret;
}

const file_ops mem_fops = { .llseek = proc_any_pos_lseek, .read = mem_read, .open = mem_open };

// A short number written by a tool: at most 12 bytes, NUL-terminated.
ssize_t copy_number_text(user_ptr<const char> ubuf, size_t count, char (&text)[13])
{
	if (count > sizeof(text) - 1)
		count = sizeof(text) - 1;
	memset(text, 0, sizeof(text));
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	return static_cast<ssize_t>(count);
}

ssize_t oom_adj_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	char text[16];
	int len = snprintf(text, sizeof(text), "%i\n", task->oom_adj);
	return serve_text(buf, count, pos, text, static_cast<size_t>(len));
}

ssize_t oom_adj_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	char text[13];
	if (ssize_t r = copy_number_text(buf, count, text); r < 0)
		return r;
	char* end;
	long v = simple_strtol(text, &end, 0);
	if ((v < OOM_ADJUST_MIN || v > OOM_ADJUST_MAX) && v != OOM_DISABLE)
		return -EINVAL;
	if (*end == '\n')
		end++;
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	ssize_t ret = end - text;
	if (end == text)
		ret = -EIO;
	else if (v < task->oom_adj && !capable(CAP_SYS_RESOURCE))
		ret = -EACCES;
	else
		task->oom_adj = static_cast<int>(v);
	return ret;
}

const file_ops oom_adj_fops = { .read = oom_adj_read, .write = oom_adj_write };

constexpr unsigned DUMP_FILTER_SHIFT = 2, DUMP_FILTER_BITS = 7;
constexpr unsigned long DUMP_FILTER_MASK = ((1ul << DUMP_FILTER_BITS) - 1) << DUMP_FILTER_SHIFT;

ssize_t coredump_filter_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	ssize_t ret = 0;
	if (mm_struct* mm = get_task_mm(task.get())) {
		char text[16];
		int len = snprintf(text, sizeof(text), "%08lx\n", (mm->flags & DUMP_FILTER_MASK) >> DUMP_FILTER_SHIFT);
		mmput(mm);
		ret = serve_text(buf, count, pos, text, static_cast<size_t>(len));
	}
	return ret;
}

ssize_t coredump_filter_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	char text[13];
	if (ssize_t r = copy_number_text(buf, count, text); r < 0)
		return r;
	char* end;
	unsigned long v = simple_strtoul(text, &end, 0);
	if (end == text)
		return -EINVAL;
	if (*end == '\n')
		end++;
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	if (mm_struct* mm = get_task_mm(task.get())) {
		unsigned long bits = (v << DUMP_FILTER_SHIFT) & DUMP_FILTER_MASK;
		__atomic_fetch_and(&mm->flags, ~DUMP_FILTER_MASK, __ATOMIC_RELAXED);
		__atomic_fetch_or(&mm->flags, bits, __ATOMIC_RELAXED);
		mmput(mm);
	}
	return end - text;
}

const file_ops coredump_filter_fops = { .read = coredump_filter_read, .write = coredump_filter_write };

int no_cgroup_show(seq_stream*, void*) { return 0; }

// The same text stream either way, so the read, seek and release below
// fit both.
int cgroup_open(inode* ino, file* f)
{
	if (proc_cgroup_operations.open)
		return proc_cgroup_operations.open(ino, f);
	return single_open(f, no_cgroup_show, ino);
}

const file_ops cgroup_fops = { .llseek = seq_lseek, .read = seq_read, .open = cgroup_open, .release = single_release };

// The security attribute files, named after what they pass to the hooks.
ssize_t attr_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	char* value = nullptr;
	char name[16];
	const hashed_name& n = f->f_path.dentry->d_name;
	u32 len = n.len < sizeof(name) - 1 ? n.len : static_cast<u32>(sizeof(name) - 1);
	memcpy(name, n.name, len);
	name[len] = 0;
	int r = security_proc_get_attr(task.get(), name, &value);
	ssize_t ret = r;
	if (r >= 0)
		ret = serve_text(buf, count, pos, value ? value : "", static_cast<size_t>(r));
	kfree(value);
	return ret;
}

ssize_t attr_write(file* f, user_ptr<const char> buf, size_t count, loff_t* pos)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ESRCH;
	ssize_t ret = -EINVAL;
	char* page = nullptr;
	if (*pos != 0)
		goto out;
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	ret = -ENOMEM;
	page = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		goto out;
	ret = -EFAULT;
	if (copy_from_user(page, buf, count))
		goto out;
	{
		char name[16];
		const hashed_name& n = f->f_path.dentry->d_name;
		u32 len = n.len < sizeof(name) - 1 ? n.len : static_cast<u32>(sizeof(name) - 1);
		memcpy(name, n.name, len);
		name[len] = 0;
		ret = security_proc_set_attr(task.get(), name, page, count);
	}
out:
	kfree(page);
	return ret;
}

const file_ops attr_fops = { .read = attr_read, .write = attr_write };

// The per-process network view: the task's namespace's /proc/net.
dentry* net_lookup(inode* dir, dentry* d, path_walk_state*) { return proc_net_task_lookup(task_of(dir), dir, d); }
int net_readdir(file* f, void* buf, filldir_t filldir)
{
	task_struct* task = task_of(file_inode_of(f));
	if (!task)
		return -EINVAL;
	return proc_net_task_readdir(task, f, buf, filldir);
}
const inode_operations net_dir_iops = { .lookup = net_lookup, .setattr = task_setattr };
const file_ops net_dir_fops = { .read = generic_read_dir, .readdir = net_readdir };

// ---------------------------------------------------------------- tables

constexpr task_row dir_row(const char* n, unsigned mode, const inode_operations* i, const file_ops* f)
{
	return { n, static_cast<unsigned>(__builtin_strlen(n)), S_IFDIR | mode, i, f, nullptr, nullptr };
}
constexpr task_row reg_row(const char* n, unsigned mode, const file_ops* f)
{
	return { n, static_cast<unsigned>(__builtin_strlen(n)), S_IFREG | mode, nullptr, f, nullptr, nullptr };
}
constexpr task_row info_row(const char* n, unsigned mode, info_read_fn fn)
{
	return { n, static_cast<unsigned>(__builtin_strlen(n)), S_IFREG | mode, nullptr, &info_fops, fn, nullptr };
}
constexpr task_row single_row(const char* n, unsigned mode, task_show_fn fn)
{
	return { n, static_cast<unsigned>(__builtin_strlen(n)), S_IFREG | mode, nullptr, &single_fops, nullptr, fn };
}
constexpr task_row link_row(const char* n, const inode_operations* i)
{
	return { n, static_cast<unsigned>(__builtin_strlen(n)), S_IFLNK | 0777, i, nullptr, nullptr, nullptr };
}

template <size_t N>
constexpr unsigned count_dirs(const task_row (&rows)[N])
{
	unsigned n = 0;
	for (const task_row& r : rows)
		n += (r.mode & S_IFMT) == S_IFDIR;
	return n;
}

constexpr task_row attr_rows[] = {
	reg_row("current", 0666, &attr_fops), reg_row("prev", 0444, &attr_fops), reg_row("exec", 0666, &attr_fops),
	reg_row("fscreate", 0666, &attr_fops), reg_row("keycreate", 0666, &attr_fops),
	reg_row("sockcreate", 0666, &attr_fops),
};

extern const inode_operations attr_dir_iops, task_dir_iops;
extern const file_ops attr_dir_fops, task_dir_fops;

// Which of the two task directories a row of the shared table is in.
enum class row_scope : unsigned char { both, process, thread };
struct scoped_row {
	row_scope scope;
	task_row row;
};
constexpr scoped_row both(task_row r) { return { row_scope::both, r }; }
constexpr scoped_row process_only(task_row r) { return { row_scope::process, r }; }
constexpr scoped_row thread_only(task_row r) { return { row_scope::thread, r }; }

// The rows of a process directory and of a thread directory in one table,
// so that a file both have is named once; the row order is what readdir
// lists.  A thread has no process-wide rows, and its own "stat".
constexpr scoped_row task_dir_rows[] = {
	process_only(dir_row("task", 0555, &task_dir_iops, &task_dir_fops)),
	both(dir_row("fd", 0500, &fd_dir_iops, &fd_dir_fops)),
	both(dir_row("fdinfo", 0500, &fdinfo_dir_iops, &fdinfo_dir_fops)),
	process_only(dir_row("net", 0555, &net_dir_iops, &net_dir_fops)),
	both(reg_row("environ", 0400, &environ_fops)),
	both(info_row("auxv", 0400, auxv_read)),
	both(single_row("status", 0444, proc_status_show)),
	both(single_row("personality", 0400, personality_show)),
	both(info_row("limits", 0400, limits_read)),
	both(info_row("syscall", 0400, syscall_read)),
	both(info_row("cmdline", 0444, cmdline_read)),
	process_only(single_row("stat", 0444, proc_tgid_stat_show)),
	thread_only(single_row("stat", 0444, proc_tid_stat_show)),
	both(single_row("statm", 0444, proc_statm_show)),
	both(reg_row("maps", 0444, &proc_maps_fops)),
	both(reg_row("mem", 0600, &mem_fops)),
	both(link_row("cwd", &cwd_iops)),
	both(link_row("root", &root_iops)),
	both(link_row("exe", &exe_iops)),
	both(reg_row("mounts", 0444, &mounts_fops)),
	both(reg_row("mountinfo", 0444, &mountinfo_fops)),
	process_only(reg_row("mountstats", 0400, &mountstats_fops)),
	both(reg_row("clear_refs", 0200, &proc_clear_refs_fops)),
	both(reg_row("smaps", 0444, &proc_smaps_fops)),
	both(reg_row("pagemap", 0400, &proc_pagemap_fops)),
	both(dir_row("attr", 0555, &attr_dir_iops, &attr_dir_fops)),
	both(info_row("wchan", 0444, wchan_read)),
	both(reg_row("cgroup", 0444, &cgroup_fops)),
	both(info_row("oom_score", 0444, oom_score_read)),
	both(reg_row("oom_adj", 0644, &oom_adj_fops)),
	process_only(reg_row("coredump_filter", 0644, &coredump_filter_fops)),
};

template <row_scope S> constexpr unsigned scoped_count()
{
	unsigned n = 0;
	for (const scoped_row& r : task_dir_rows)
		n += r.scope == row_scope::both || r.scope == S;
	return n;
}

template <unsigned N> struct row_array {
	task_row rows[N];
};

// One directory's rows of the shared table, in its order.
template <row_scope S> constexpr row_array<scoped_count<S>()> rows_of()
{
	row_array<scoped_count<S>()> a{};
	unsigned n = 0;
	for (const scoped_row& r : task_dir_rows)
		if (r.scope == row_scope::both || r.scope == S)
			a.rows[n++] = r.row;
	return a;
}

constexpr auto process_rows = rows_of<row_scope::process>();
constexpr auto thread_rows = rows_of<row_scope::thread>();
static_assert(sizeof(process_rows.rows) / sizeof(process_rows.rows[0]) == 30);
static_assert(sizeof(thread_rows.rows) / sizeof(thread_rows.rows[0]) == 26);

struct row_table {
	const task_row* rows;
	unsigned count;
};
template <size_t N>
constexpr row_table table_of(const task_row (&rows)[N])
{
	return { rows, static_cast<unsigned>(N) };
}

dentry* row_instantiate(inode* dir, dentry* d, task_struct* task, const void* arg)
{
	const task_row& row = *static_cast<const task_row*>(arg);
	inode* ino = proc_task_inode_new(dir->i_sb, task, row.mode);
	if (!ino)
		return ERR_PTR<dentry>(-EINVAL);
	if (S_ISDIR(row.mode))
		ino->i_nlink = 2;
	if (S_ISLNK(row.mode))
		ino->i_size = 64;
	if (row.iops)
		ino->i_ops = row.iops;
	if (row.fops)
		ino->i_fops = row.fops;
	if (row.info)
		PROC_I(ino)->op = reinterpret_cast<void*>(row.info);
	else if (row.show)
		PROC_I(ino)->op = reinterpret_cast<void*>(row.show);
	return add_task_dentry(d, ino, &task_dentry_ops, -EINVAL);
}

dentry* table_lookup(inode* dir, dentry* d, row_table t)
{
	::task_ref task = inode_task(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	dentry* r = ERR_PTR<dentry>(-ENOENT);
	for (unsigned i = 0; i < t.count; i++) {
		const task_row& row = t.rows[i];
		if (row.len == d->d_name.len && !memcmp(row.name, d->d_name.name, row.len)) {
			r = row_instantiate(dir, d, task.get(), &row);
			break;
		}
	}
	return r;
}

int table_readdir(file* f, void* buf, filldir_t filldir, row_table t)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ENOENT;
	int ret = 1;
	if (!emit_dots(f, buf, filldir)) {
		ret = 0;
	} else {
		for (loff_t i = f->f_pos - 2; i < static_cast<loff_t>(t.count); i++, f->f_pos++) {
			const task_row& row = t.rows[i];
			if (proc_readdir_fill_cached(f, buf, filldir, row.name, static_cast<int>(row.len), row_instantiate,
				    task.get(), &row)) {
				ret = 0;
				break;
			}
		}
	}
	return ret;
}

dentry* process_dir_lookup(inode* dir, dentry* d, path_walk_state*) { return table_lookup(dir, d, table_of(process_rows.rows)); }
int process_dir_readdir(file* f, void* buf, filldir_t filldir)
{
	return table_readdir(f, buf, filldir, table_of(process_rows.rows));
}
dentry* thread_dir_lookup(inode* dir, dentry* d, path_walk_state*) { return table_lookup(dir, d, table_of(thread_rows.rows)); }
int thread_dir_readdir(file* f, void* buf, filldir_t filldir)
{
	return table_readdir(f, buf, filldir, table_of(thread_rows.rows));
}
dentry* attr_dir_lookup(inode* dir, dentry* d, path_walk_state*) { return table_lookup(dir, d, table_of(attr_rows)); }
int attr_dir_readdir(file* f, void* buf, filldir_t filldir) { return table_readdir(f, buf, filldir, table_of(attr_rows)); }

const inode_operations process_dir_iops = { .lookup = process_dir_lookup, .setattr = task_setattr,
	.getattr = task_getattr };
const file_ops process_dir_fops = { .read = generic_read_dir, .readdir = process_dir_readdir };
const inode_operations thread_dir_iops = { .lookup = thread_dir_lookup, .setattr = task_setattr,
	.getattr = task_getattr };
const file_ops thread_dir_fops = { .read = generic_read_dir, .readdir = thread_dir_readdir };
const inode_operations attr_dir_iops = { .lookup = attr_dir_lookup, .setattr = task_setattr };
const file_ops attr_dir_fops = { .read = generic_read_dir, .readdir = attr_dir_readdir };

// A process directory (or, with the thread table, a thread directory);
// the instantiation the root and "task" share.
dentry* task_dir_instantiate(inode* dir, dentry* d, task_struct* task, bool thread)
{
	inode* ino = proc_task_inode_new(dir->i_sb, task, S_IFDIR | 0555);
	if (!ino)
		return ERR_PTR<dentry>(-ENOENT);
	ino->i_flags |= INODE_IMMUTABLE;
	ino->i_ops = thread ? &thread_dir_iops : &process_dir_iops;
	ino->i_fops = thread ? &thread_dir_fops : &process_dir_fops;
	ino->i_nlink = 2 + (thread ? count_dirs(thread_rows.rows) : count_dirs(process_rows.rows));
	return add_task_dentry(d, ino, &task_dentry_ops, -ENOENT);
}

dentry* process_fill_instantiate(inode* dir, dentry* d, task_struct* task, const void*)
{
	return task_dir_instantiate(dir, d, task, false);
}
dentry* thread_fill_instantiate(inode* dir, dentry* d, task_struct* task, const void*)
{
	return task_dir_instantiate(dir, d, task, true);
}

// ---------------------------------------------------------------- the thread directory

task_struct* next_thread_of(task_struct* t) { return container_of(t->thread_group.next, &task_struct::thread_group); }

unsigned thread_count(task_struct* leader)
{
	unsigned n = 0;
	task_struct* t = leader;
	do {
		n++;
		t = next_thread_of(t);
	} while (t != leader);
	return n;
}

dentry* task_dir_lookup(inode* dir, dentry* d, path_walk_state*)
{
	::task_ref task = inode_task(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	dentry* r = ERR_PTR<dentry>(-ENOENT);
	int tid = name_to_number(d->d_name);
	if (tid >= 0) {
		::task_ref t = find_get_task_by_pid_ns(tid, ns_of(dir));
		if (t && t->group_leader == task->group_leader)
			r = task_dir_instantiate(dir, d, t.get(), true);
	}
	return r;
}

// Threads listed from the leader on; the version field keeps the thread
// the previous call could not emit, so a listing resumes at it even when
// threads before it exited meanwhile.
int task_dir_readdir(file* f, void* buf, filldir_t filldir)
{
	::task_ref task = inode_task(file_inode_of(f));
	if (!task)
		return -ENOENT;
	int ret = 1;
	pid_space* ns = ns_of(file_inode_of(f));
	if (!emit_dots(f, buf, filldir)) {
		ret = 0;
		goto out;
	}
	for (;;) {
		// The group is walked under the RCU read lock, and each thread is
		// held while the emitter may sleep: a thread found by number or
		// by the group list could otherwise be freed before its turn.
		rcu_read_lock();
		task_struct* leader = task->group_leader;
		if (!pid_task(task_pid(leader), PIDTYPE_PID) && leader != task.get()) {
			rcu_read_unlock();
			break;
		}
		task_struct* start = nullptr;
		unsigned n = thread_count(leader);
		if (f->f_version && f->f_pos > 2) {
			task_struct* t = find_task_by_pid_ns(static_cast<int>(f->f_version), ns);
			if (t && t->group_leader == leader)
				start = t;
		}
		if (!start) {
			loff_t skip = f->f_pos - 2;
			if (skip >= static_cast<loff_t>(n)) {
				rcu_read_unlock();
				break;
			}
			start = leader;
			while (skip-- > 0)
				start = next_thread_of(start);
		}
		::task_ref t = task_ref_get(start);
		rcu_read_unlock();
		f->f_version = 0;
		do {
			int tid = task_pid_nr_ns(t.get(), ns);
			char name[12];
			int len = snprintf(name, sizeof(name), "%d", tid);
			int full = proc_readdir_fill_cached(f, buf, filldir, name, len, thread_fill_instantiate, t.get(), nullptr);
			// A thread that left the group while the emitter slept links
			// to itself: the listing ends there.
			rcu_read_lock();
			task_struct* next = next_thread_of(t.get());
			bool detached = next == t.get() && t.get() != leader;
			::task_ref next_ref = detached || next == leader ? nullptr : task_ref_get(next);
			rcu_read_unlock();
			if (full) {
				f->f_version = static_cast<u64>(tid);
				ret = 0;
				goto out;
			}
			f->f_pos++;
			if (detached || next == leader)
				break;
			t = static_cast<::task_ref&&>(next_ref);
		} while (true);
		break;
	}
out:
	return ret;
}

int task_dir_getattr(vfsmount* mnt, dentry* d, kstat* st)
{
	task_getattr(mnt, d, st);
	if (::task_ref task = inode_task(d->d_inode)) {
		rcu_read_lock();
		st->nlink += thread_count(task->group_leader);
		rcu_read_unlock();
	}
	return 0;
}

const inode_operations task_dir_iops = { .lookup = task_dir_lookup, .setattr = task_setattr,
	.getattr = task_dir_getattr };
const file_ops task_dir_fops = { .read = generic_read_dir, .readdir = task_dir_readdir };

// ---------------------------------------------------------------- "self"

// The reader's own thread-group id; every reader of the one "self" entry
// gets a text of its own.
constexpr int SELF_TEXT_SIZE = 12;

int self_text(dentry* d, char* text)
{
	int tgid = task_tgid_nr_ns(current, ns_of(d->d_inode));
	if (tgid <= 0)
		return -ENOENT;
	return snprintf(text, SELF_TEXT_SIZE, "%d", tgid);
}

int self_readlink(dentry* d, user_ptr<char> buf, int len)
{
	char text[SELF_TEXT_SIZE];
	int n = self_text(d, text);
	if (n < 0)
		return n;
	if (n > len)
		n = len;
	return copy_to_user(buf, text, static_cast<unsigned long>(n)) ? -EFAULT : n;
}

void* self_follow(dentry* d, path_walk_state* nd)
{
	char* text = kmalloc_array<char>(SELF_TEXT_SIZE, GFP_KERNEL);
	if (!text)
		return ERR_PTR<void>(-ENOMEM);
	if (int err = self_text(d, text); err < 0) {
		kfree(text);
		return ERR_PTR<void>(err);
	}
	if (int err = vfs_follow_link(nd, text)) {
		kfree(text);
		return ERR_PTR<void>(err);
	}
	return text;
}

void self_put_link(dentry*, path_walk_state*, void* cookie) { kfree(cookie); }

int self_revalidate(dentry* d, path_walk_state*)
{
	if (d->d_inode && task_of(d->d_inode))
		return 1;
	d_drop(d);
	return 0;
}

const dentry_ops self_dentry_ops = { .d_revalidate = self_revalidate, .drop_unused = task_dentry_delete };
const inode_operations self_iops = { .readlink = self_readlink, .follow_link = self_follow,
	.put_link = self_put_link };

// Tied to the namespace's reaper, so it lives as long as the namespace.
dentry* proc_self_instantiate(inode* dir, dentry* d)
{
	pid_space* ns = ns_of(dir);
	task_struct* reaper = ns->orphan_reaper;
	inode* ino = reaper ? new_inode(dir->i_sb) : nullptr;
	if (!ino)
		return ERR_PTR<dentry>(-ENOENT);
	ino->i_mode = S_IFLNK | 0777;
	ino->i_size = 64;
	ino->i_uid = ino->i_gid = 0;
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(dir->i_sb);
	ino->i_ops = &self_iops;
	PROC_I(ino)->task_pid = get_pid(task_pid(reaper));
	d->d_op = &self_dentry_ops;
	d_add(d, ino);
	return nullptr;
}

// The cached child `name` of parent, or null.
dentry* cached_child(dentry* parent, const char* name)
{
	u32 len = static_cast<u32>(strlen(name));
	hashed_name q = { name, len, full_name_hash(name, len) };
	return d_lookup(parent, &q);
}

// The decimal name of a task's entry ("%d" of a positive number) without
// the formatter: every reaped task looks up two or three of them.
void number_name(char* buf, int nr)
{
	char digits[12];
	int n = 0;
	unsigned v = static_cast<unsigned>(nr);
	do {
		digits[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*buf++ = digits[--n];
	*buf = 0;
}

void drop_cached(dentry* d)
{
	if (!(current->flags & PF_EXITING))
		shrink_dcache_parent(d);
	d_drop(d);
	dput(d);
}

} // namespace

dentry* proc_process_lookup(inode* dir, dentry* d)
{
	if (d->d_name.len == 4 && !memcmp(d->d_name.name, "self", 4))
		return proc_self_instantiate(dir, d);
	int nr = name_to_number(d->d_name);
	if (nr < 0)
		return ERR_PTR<dentry>(-ENOENT);
	::task_ref task = find_get_task_by_pid_ns(nr, ns_of(dir));
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	return task_dir_instantiate(dir, d, task.get(), false);
}

int proc_process_readdir(file* f, void* buf, filldir_t filldir)
{
	inode* dir = file_inode_of(f);
	pid_space* ns = ns_of(dir);
	if (!ns->orphan_reaper)
		return 1;
	if (f->f_pos == SELF_POSITION) {
		if (filldir(buf, "self", 4, f->f_pos, 1, 10))
			return 0;
		f->f_pos = FIRST_PID_POSITION;
	}
	for (int nr = static_cast<int>(f->f_pos - FIRST_PID_POSITION); nr < PID_LIMIT; nr++) {
		// Found and held in one read-side section: preempted between the
		// two, the process could be reaped and its record freed.
		::task_ref task;
		{
			rcu_read_guard g;
			pid* p = pid_find_next_at_or_above(nr, ns);
			if (!p)
				break;
			nr = pid_number_in_ns(p, ns);
			task_struct* found = pid_task(p, PIDTYPE_PID);
			if (found && found->group_leader == found)
				task = task_ref_get(found);
		}
		if (!task)
			continue;
		f->f_pos = nr + FIRST_PID_POSITION;
		char name[12];
		int len = snprintf(name, sizeof(name), "%d", nr);
		int full = proc_readdir_fill_cached(f, buf, filldir, name, len, process_fill_instantiate, task.get(), nullptr);
		if (full)
			return 0;
	}
	f->f_pos = PID_LIMIT + FIRST_PID_POSITION;
	return 1;
}

int proc_process_count()
{
	int n = 0;
	for (int nr = 0; nr < PID_LIMIT; nr++) {
		rcu_read_lock();
		pid* p = pid_find_next_at_or_above(nr, &init_pid_ns);
		if (p) {
			nr = pid_number_in_ns(p, &init_pid_ns);
			task_struct* task = pid_task(p, PIDTYPE_PID);
			n += task && task->group_leader == task;
		}
		rcu_read_unlock();
		if (!p)
			break;
	}
	return n;
}

// A reaped task's directory and its thread entry leave the dentry cache,
// so that nothing of it opens again.  Only the boot namespace has a proc
// instance of its own.
void proc_drop_task_dentries(task_struct* task)
{
	vfsmount* mnt = proc_boot_mount;
	if (!mnt || !task->pid_nr)
		return;
	dentry* root = mnt->mnt_root;
	// Pids and thread-group ids are positive.
	char name[12];
	number_name(name, task->pid_nr);
	if (dentry* d = cached_child(root, name))
		drop_cached(d);
	// A thread-group leader's group directory is the entry just dropped
	// (or was never cached): no thread entry can be reached through it.
	if (task->tgid == task->pid_nr)
		return;
	number_name(name, task->tgid);
	dentry* leader = cached_child(root, name);
	if (!leader)
		return;
	if (dentry* dir = cached_child(leader, "task")) {
		number_name(name, task->pid_nr);
		if (dentry* d = cached_child(dir, name))
			drop_cached(d);
		dput(dir);
	}
	dput(leader);
}

// Per-task filesystem context: root, working directory and creation mask,
// shared by CLONE_FS tasks, copied otherwise.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include "internal.h"

fs_struct init_fs = { 1, {}, 022, 0, {}, {} };

namespace {

kmem_cache* fs_cachep;
spinlock_t task_fs_lock;    // a task's fs pointer changes only under it

bool same_path(const path& a, const path& b) { return a.mnt == b.mnt && a.dentry == b.dentry; }

void path_hold(const path& p)
{
	if (p.dentry)
		path_get(&p);
}

void path_drop(path* p)
{
	if (p->dentry)
		path_put(p);
	*p = {};
}

void fs_set(fs_struct* fs, path* slot, const path* p)
{
	write_lock_irq(&fs->lock);
	path old = *slot;
	*slot = *p;
	path_hold(*slot);
	write_unlock_irq(&fs->lock);
	path_drop(&old);
}

} // namespace

fs_struct* current_fs() { return current->fs; }

// Copies with references taken under the record's lock, so that a sharer's
// chdir or chroot cannot drop the path in between.
void fs_get_root(fs_struct* fs, path* out)
{
	read_lock(&fs->lock);
	*out = fs->root;
	path_hold(*out);
	read_unlock(&fs->lock);
}

void fs_get_pwd(fs_struct* fs, path* out)
{
	read_lock(&fs->lock);
	*out = fs->pwd;
	path_hold(*out);
	read_unlock(&fs->lock);
}

// The task's record cannot be freed while its pointer is read under the
// pointer's lock.
int task_fs_get_path(task_struct* task, bool root, path* out)
{
	spin_lock(&task_fs_lock);
	fs_struct* fs = task->fs;
	if (fs) {
		if (root)
			fs_get_root(fs, out);
		else
			fs_get_pwd(fs, out);
	}
	spin_unlock(&task_fs_lock);
	// A record without the path holds no references to give back.
	return fs && out->dentry ? 0 : -ENOENT;
}

void fs_set_root(fs_struct* fs, const path* p) { fs_set(fs, &fs->root, p); }
void fs_set_pwd(fs_struct* fs, const path* p) { fs_set(fs, &fs->pwd, p); }

fs_struct* fs_struct_copy(fs_struct* old)
{
	auto* fs = kmem_cache_alloc_obj<fs_struct>(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	unguarded_init(fs->users, 1);
	fs->in_exec = 0;
	read_lock(&old->lock);
	fs->umask = old->umask;
	fs->root = old->root;
	fs->pwd = old->pwd;
	path_hold(fs->root);
	path_hold(fs->pwd);
	read_unlock(&old->lock);
	return fs;
}

void fs_struct_free(fs_struct* fs)
{
	path_drop(&fs->root);
	path_drop(&fs->pwd);
	if (fs != &init_fs)
		kmem_cache_free(fs_cachep, fs);
}

// Detaches a record from a task; true when that was its last user.
static fs_struct* fs_detach(task_struct* task, fs_struct* replacement)
{
	spin_lock(&task_fs_lock);
	fs_struct* fs = task->fs;
	task->fs = replacement;
	bool last = false;
	if (fs) {
		write_lock_irq(&fs->lock);
		last = --fs->users == 0;
		write_unlock_irq(&fs->lock);
	}
	spin_unlock(&task_fs_lock);
	return last ? fs : nullptr;
}

void fs_struct_exit(task_struct* task)
{
	if (fs_struct* dead = fs_detach(task, nullptr))
		fs_struct_free(dead);
}

void exit_fs(task_struct* task) { fs_struct_exit(task); }

void fs_struct_reset_to_init()
{
	write_lock_irq(&init_fs.lock);
	init_fs.users++;
	write_unlock_irq(&init_fs.lock);
	if (fs_struct* dead = fs_detach(current, &init_fs))
		fs_struct_free(dead);
}

int unshare_fs_struct()
{
	fs_struct* old = current->fs;
	fs_struct* fs = fs_struct_copy(old);
	if (!fs)
		return -ENOMEM;
	if (fs_struct* dead = fs_detach(current, fs))
		fs_struct_free(dead);
	return 0;
}

int copy_fs(unsigned long clone_flags, task_struct* child)
{
	fs_struct* fs = current->fs;
	child->fs = nullptr;
	if (!fs)
		return 0;
	if (clone_flags & CLONE_FS) {
		{
			write_lock_irq_guard guard(&fs->lock);
			if (fs->in_exec)
				return -EAGAIN;
			fs->users++;
		}
		child->fs = fs;
		return 0;
	}
	child->fs = fs_struct_copy(fs);
	return child->fs ? 0 : -ENOMEM;
}

// Every task whose root or working directory is old_root moves to
// new_root; returns the number of replacements.
int fs_roots_replace_all(const path* old_root, const path* new_root)
{
	int count = 0;
	spin_lock(&task_fs_lock);
	task_struct* p = &init_task;
	do {
		fs_struct* fs = p->fs;
		if (fs) {
			write_lock_irq(&fs->lock);
			if (same_path(fs->root, *old_root)) {
				fs->root = *new_root;
				path_hold(fs->root);
				count++;
			}
			if (same_path(fs->pwd, *old_root)) {
				fs->pwd = *new_root;
				path_hold(fs->pwd);
				count++;
			}
			write_unlock_irq(&fs->lock);
		}
		p = task_list_next(p);
	} while (p != &init_task);
	spin_unlock(&task_fs_lock);
	for (int i = 0; i < count; i++)
		path_put(old_root);
	return count;
}

void fs_struct_init()
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	init_task.fs = &init_fs;
}

// The /proc entry registry: creation and removal of entries by path, the
// guarded file operations that let an entry go while files on it are
// open, the legacy page-by-page read protocol, and lookup and readdir of
// registry directories.
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/idr.h>
#include <zuvex/ioctl.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "internal.h"

spinlock_t proc_tree_lock;

namespace {

spinlock_t proc_ino_lock;
ida proc_ino_ida;
bool proc_ino_ready;
int nr_entries;

constexpr long PROC_BLOCK_SIZE = 3 * 1024;     // what one read callback is offered
constexpr u32 PROC_MAX_ID = 0x0FFFFFFF;

bool name_is(const proc_dir_entry* de, const char* name, unsigned len)
{
	return de->namelen == len && !memcmp(de->name, name, len);
}

proc_dir_entry* find_child(proc_dir_entry* dir, const char* name, unsigned len)
{
	for (proc_dir_entry* de = dir->subdir; de; de = de->next)
		if (name_is(de, name, len))
			return de;
	return nullptr;
}

// Walks all but the last component of name from *parent (the root when
// none); *last is the remaining component.
int proc_path_resolve(const char* name, proc_dir_entry** parent, const char** last)
{
	proc_dir_entry* de = *parent ? *parent : &proc_root_entry;
	const char* cp = name;
	{
		spin_guard guard(&proc_tree_lock);
		for (const char* slash; (slash = strchr(cp, '/'));) {
			proc_dir_entry* child = find_child(de, cp, static_cast<unsigned>(slash - cp));
			if (!child)
				return -ENOENT;
			de = child;
			cp = slash + 1;
		}
	}
	*parent = de;
	*last = cp;
	return 0;
}

proc_dir_entry* proc_entry_alloc(proc_dir_entry** parent, const char* name, unsigned mode, unsigned nlink)
{
	const char* fn;
	if (!name || !*name || proc_path_resolve(name, parent, &fn))
		return nullptr;
	size_t len = strlen(fn);
	if (!len || strchr(fn, '/'))
		return nullptr;
	auto* de = kzalloc_flex<proc_dir_entry, char>(len + 1, GFP_KERNEL);
	if (!de)
		return nullptr;
	char* copy = reinterpret_cast<char*>(de + 1);
	memcpy(copy, fn, len + 1);
	de->name = copy;
	de->namelen = static_cast<u16>(len);
	de->mode = static_cast<u16>(mode);
	de->nlink = static_cast<u16>(nlink);
	atomic_set(&de->count, 1);
	spin_lock_init(&de->pde_lock);
	INIT_LIST_HEAD(unshared_addr(de->pde_openers));
	nr_entries++;
	return de;
}

void proc_entry_free(proc_dir_entry* de)
{
	if (S_ISLNK(de->mode))
		kfree(de->data);
	kfree(de);
	nr_entries--;
}

int proc_ino_get(u32* ino)
{
	if (!proc_ino_ready) {
		ida_init(&proc_ino_ida);
		proc_ino_ready = true;
	}
	int id;
	for (;;) {
		if (!ida_pre_get(&proc_ino_ida, GFP_KERNEL))
			return -EAGAIN;
		int err;
		{
			spin_guard guard(&proc_ino_lock);
			err = ida_get_new(&proc_ino_ida, &id);
		}
		if (err == -EAGAIN)
			continue;
		if (err)
			return -EAGAIN;
		break;
	}
	if (static_cast<u32>(id) > PROC_MAX_ID) {
		spin_guard guard(&proc_ino_lock);
		ida_remove(&proc_ino_ida, id);
		return -EAGAIN;
	}
	*ino = PROC_DYNAMIC_FIRST + static_cast<u32>(id);
	return 0;
}

void proc_ino_put(u32 ino)
{
	if (ino < PROC_DYNAMIC_FIRST)
		return;
	spin_lock(&proc_ino_lock);
	ida_remove(&proc_ino_ida, static_cast<int>(ino - PROC_DYNAMIC_FIRST));
	spin_unlock(&proc_ino_lock);
}

int proc_entry_register(proc_dir_entry* dir, proc_dir_entry* de)
{
	if (int err = proc_ino_get(&de->low_ino))
		return err;
	if (S_ISDIR(de->mode)) {
		if (!de->proc_iops) {
			de->proc_fops = &proc_dir_file_ops;
			de->proc_iops = &proc_dir_inode_ops;
		}
		dir->nlink++;
	} else if (S_ISLNK(de->mode)) {
		if (!de->proc_iops)
			de->proc_iops = &proc_link_inode_ops;
	} else if (S_ISREG(de->mode)) {
		if (!de->proc_fops)
			de->proc_fops = &proc_legacy_file_ops;
		if (!de->proc_iops)
			de->proc_iops = &proc_file_inode_ops;
	}
	spin_lock(&proc_tree_lock);
	if (find_child(dir, de->name, de->namelen))
		WARN(1, "<4>proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
	de->next = dir->subdir;
	de->parent = dir;
	dir->subdir = de;
	spin_unlock(&proc_tree_lock);
	return 0;
}

// Mode defaults of the creation calls.
void default_mode(unsigned* mode, unsigned* nlink)
{
	if (S_ISDIR(*mode)) {
		if (!(*mode & S_IALLUGO))
			*mode |= 0555;
		*nlink = 2;
	} else {
		if (!(*mode & S_IFMT))
			*mode |= S_IFREG;
		if (!(*mode & S_IALLUGO))
			*mode |= 0444;
		*nlink = 1;
	}
}

proc_dir_entry* create_and_register(const char* name, unsigned mode, unsigned nlink, proc_dir_entry* parent,
	const file_ops* fops, void* data)
{
	proc_dir_entry* de = proc_entry_alloc(&parent, name, mode, nlink);
	if (!de)
		return nullptr;
	de->proc_fops = fops;
	de->data = data;
	if (proc_entry_register(parent, de)) {
		proc_entry_free(de);
		return nullptr;
	}
	return de;
}

void users_dec(proc_dir_entry* de)
{
	spin_lock(&de->pde_lock);
	if (--de->pde_users == 0 && de->pde_unload_completion)
		complete(de->pde_unload_completion);
	spin_unlock(&de->pde_lock);
}

// Enters a call on de's file operations: its table, or none when the
// entry is gone.
const file_ops* users_inc(proc_dir_entry* de)
{
	spin_lock(&de->pde_lock);
	const file_ops* fops = de->proc_fops;
	if (fops)
		de->pde_users++;
	spin_unlock(&de->pde_lock);
	return fops;
}

} // namespace

int proc_entries_in_use() { return nr_entries; }

proc_dir_entry* create_proc_entry(const char* name, unsigned mode, proc_dir_entry* parent)
{
	unsigned nlink;
	default_mode(&mode, &nlink);
	return create_and_register(name, mode, nlink, parent, nullptr, nullptr);
}

proc_dir_entry* proc_create_data(const char* name, unsigned mode, proc_dir_entry* parent, const file_ops* fops,
	void* data)
{
	unsigned nlink;
	default_mode(&mode, &nlink);
	return create_and_register(name, mode, nlink, parent, fops, data);
}

proc_dir_entry* proc_mkdir_perm(const char* name, unsigned mode, proc_dir_entry* parent)
{
	return create_and_register(name, S_IFDIR | (mode & S_IALLUGO), 2, parent, nullptr, nullptr);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) { return proc_mkdir_perm(name, 0555, parent); }

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* target)
{
	proc_dir_entry* de = proc_entry_alloc(&parent, name, S_IFLNK | 0777, 1);
	if (!de)
		return nullptr;
	de->data = kstrdup(target, GFP_KERNEL);
	if (!de->data) {
		kfree(de);
		nr_entries--;
		return nullptr;
	}
	de->size = static_cast<loff_t>(strlen(target));
	if (proc_entry_register(parent, de)) {
		proc_entry_free(de);
		return nullptr;
	}
	return de;
}

void de_put(proc_dir_entry* de)
{
	if (atomic_read(&de->count) == 0) {
		printk("de_put: entry %s already free!\n", de->name);
		return;
	}
	if (!atomic_dec_and_test(&de->count))
		return;
	if (de->low_ino < PROC_DYNAMIC_FIRST)
		return;         // static entries live for ever
	proc_ino_put(de->low_ino);
	proc_entry_free(de);
}

void remove_proc_entry(const char* name, proc_dir_entry* parent)
{
	const char* fn;
	if (!name || proc_path_resolve(name, &parent, &fn))
		return;
	unsigned len = strlen(fn);
	proc_dir_entry* de = nullptr;
	{
		spin_guard guard(&proc_tree_lock);
		for (proc_dir_entry** p = &parent->subdir; *p; p = &(*p)->next) {
			if (name_is(*p, fn, len)) {
				de = *p;
				*p = de->next;
				de->next = nullptr;
				break;
			}
		}
	}
	if (!de)
		return;

	// No new calls; wait for the ones running.
	spin_guard guard(&de->pde_lock);
	de->proc_fops = nullptr;
	if (de->pde_users > 0) {
		completion c;
		init_completion(&c);
		if (!de->pde_unload_completion)
			de->pde_unload_completion = &c;
		completion* wait = de->pde_unload_completion;
		guard.unlock();
		wait_for_completion(wait);
		guard.lock();
		if (de->pde_unload_completion == &c)
			de->pde_unload_completion = nullptr;
	}
	// Files still open on it are released now, once.
	while (!list_empty(&de->pde_openers)) {
		auto* o = list_entry(de->pde_openers.next, &proc_entry_opener::link);
		list_del(&o->link);
		guard.unlock();
		o->release(o->ino, o->f);
		kfree(o);
		guard.lock();
	}
	guard.unlock();

	if (S_ISDIR(de->mode))
		parent->nlink--;
	de->nlink = 0;
	if (de->subdir)
		WARN(1, "<4>%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
			de->parent->name, de->name, de->subdir->name);
	de_put(de);
}

int proc_setattr_generated(inode* ino, inode_attr_change* attr)
{
	inode_attr_change a = *attr;
	a.valid &= ~CHG_SIZE;
	if (int err = inode_change_ok(ino, &a))
		return err;
	return inode_setattr(ino, &a);
}

// Guarded file operations of regular registry files.

namespace {

loff_t guarded_llseek(file* f, loff_t off, int whence)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	const file_ops* fops = users_inc(de);
	if (!fops)
		return -EINVAL;
	loff_t r = fops->llseek ? fops->llseek(f, off, whence) : generic_file_llseek(f, off, whence);
	users_dec(de);
	return r;
}

ssize_t guarded_read(file* f, user_ptr<char> buf, size_t n, loff_t* pos)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	const file_ops* fops = users_inc(de);
	if (!fops)
		return -EIO;
	ssize_t r = fops->read ? fops->read(f, buf, n, pos) : -EIO;
	users_dec(de);
	return r;
}

ssize_t guarded_write(file* f, user_ptr<const char> buf, size_t n, loff_t* pos)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	const file_ops* fops = users_inc(de);
	if (!fops)
		return -EIO;
	ssize_t r = fops->write ? fops->write(f, buf, n, pos) : -EIO;
	users_dec(de);
	return r;
}

[[gnu::regparm(2)]] unsigned guarded_poll(file* f, poll_hook* hook)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	const file_ops* fops = users_inc(de);
	if (!fops)
		return DEFAULT_POLLMASK;
	unsigned r = fops->poll ? fops->poll(f, hook) : DEFAULT_POLLMASK;
	users_dec(de);
	return r;
}

// Mappings go to the entry's own mmap (/proc/bus/pci maps device memory).
int guarded_mmap(file* f, vm_area_struct* vma)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	const file_ops* fops = users_inc(de);
	if (!fops)
		return -EIO;
	int r = fops->mmap ? fops->mmap(f, vma) : -ENODEV;
	users_dec(de);
	return r;
}

long guarded_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	inode* ino = f->f_path.dentry->d_inode;
	proc_dir_entry* de = PDE(ino);
	const file_ops* fops = users_inc(de);
	if (!fops)
		return -ENOTTY;
	long r = -ENOTTY;
	if (fops->ioctl_nolock) {
		r = fops->ioctl_nolock(f, cmd, arg);
		if (r == -ENOIOCTLCMD)
			r = -EINVAL;
	} else if (fops->ioctl) {
		lock_kernel();
		r = fops->ioctl(ino, f, cmd, arg);
		unlock_kernel();
	}
	users_dec(de);
	return r;
}

int guarded_open(inode* ino, file* f)
{
	proc_dir_entry* de = PDE(ino);
	auto* o = kmalloc_obj<proc_entry_opener>(GFP_KERNEL);
	if (!o)
		return -ENOMEM;
	const file_ops* fops = users_inc(de);
	if (!fops) {
		kfree(o);
		return -EINVAL;
	}
	int err = fops->open ? fops->open(ino, f) : 0;
	spin_lock(&de->pde_lock);
	if (!err && fops->release) {
		o->ino = ino;
		o->f = f;
		o->release = fops->release;
		list_add(&o->link, &de->pde_openers);
		o = nullptr;
	}
	spin_unlock(&de->pde_lock);
	kfree(o);
	users_dec(de);
	return err;
}

int guarded_release(inode* ino, file* f)
{
	proc_dir_entry* de = PDE(ino);
	spin_guard guard(&de->pde_lock);
	proc_entry_opener* found = nullptr;
	list_for_each(l, &de->pde_openers) {
		auto* o = list_entry(l, &proc_entry_opener::link);
		if (o->ino == ino && o->f == f) {
			found = o;
			break;
		}
	}
	if (!de->proc_fops) {
		if (found)
			list_del(&found->link);
		guard.unlock();
		int r = found ? found->release(ino, f) : 0;
		kfree(found);
		return r;
	}
	de->pde_users++;
	int (*release)(inode*, file*) = de->proc_fops->release;
	if (found)
		list_del(&found->link);
	guard.unlock();
	kfree(found);
	int r = release ? release(ino, f) : 0;
	users_dec(de);
	return r;
}

// Legacy read, write and seek for entries with callbacks.

ssize_t proc_file_read(file* f, user_ptr<char> buf, size_t nbytes, loff_t* ppos)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	loff_t pos = *ppos;
	if (pos > 0x7FFFFFFF)
		return 0;
	if (static_cast<loff_t>(nbytes) > 0x7FFFFFFF - pos)
		nbytes = static_cast<size_t>(0x7FFFFFFF - pos);
	char* page = get_free_page_as<char>(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t retval = 0;
	int eof = 0;
	while (nbytes > 0 && !eof) {
		int count = static_cast<int>(nbytes < static_cast<size_t>(PROC_BLOCK_SIZE) ? nbytes : PROC_BLOCK_SIZE);
		char* start = nullptr;
		if (!de->read_callback)
			break;
		int n = de->read_callback(page, &start, static_cast<long>(pos), count, &eof, de->data);
		if (n == 0)
			break;
		if (n < 0) {
			if (retval == 0)
				retval = n;
			break;
		}
		const char* from;
		if (!start) {
			// Offset mode: the whole file from 0, n is its end.
			if (n > static_cast<int>(PAGE_SIZE)) {
				printk("<3>proc_file_read: Apparent buffer overflow!\n");
				n = PAGE_SIZE;
			}
			n -= static_cast<int>(pos);
			if (n <= 0)
				break;
			if (n > count)
				n = count;
			from = page + pos;
		} else if (start < page) {
			// Block mode: n bytes at the page start; start is the step.
			if (n > static_cast<int>(PAGE_SIZE)) {
				printk("<3>proc_file_read: Apparent buffer overflow!\n");
				n = PAGE_SIZE;
			}
			if (n > count)
				printk("<4>proc_file_read: Read count exceeded\n");
			// Never more than the reader asked for.
			if (static_cast<size_t>(n) > nbytes)
				n = static_cast<int>(nbytes);
			from = page;
		} else {
			// Pointer mode: the data begin at start.
			long room = static_cast<long>(PAGE_SIZE) - (start - page);
			if (room < 0)
				room = 0;
			if (n > room) {
				printk("<3>proc_file_read: Apparent buffer overflow!\n");
				n = static_cast<int>(room);
			}
			if (n > count)
				n = count;
			from = start;
		}
		unsigned long left = copy_to_user(buf, from, static_cast<unsigned long>(n));
		n -= static_cast<int>(left);
		if (n == 0) {
			if (retval == 0)
				retval = -EFAULT;
			break;
		}
		if (start && start < page)
			pos += reinterpret_cast<unsigned long>(start);
		else
			pos += n;
		nbytes -= static_cast<size_t>(n);
		buf += n;
		retval += n;
		if (left)
			break;
	}
	free_page(reinterpret_cast<unsigned long>(page));
	*ppos = pos;
	return retval;
}

ssize_t proc_entry_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	proc_dir_entry* de = PDE(f->f_path.dentry->d_inode);
	if (!de->write_callback)
		return -EIO;
	return de->write_callback(f, buf, count, de->data);
}

loff_t proc_entry_lseek(file* f, loff_t off, int whence)
{
	loff_t r;
	switch (whence) {
	case SEEK_SET:
		r = off;
		break;
	case SEEK_CUR:
		r = f->f_pos + off;
		break;
	default:
		return -EINVAL;
	}
	if (r < 0 || r > 0x7FFFFFFF)
		return -EINVAL;
	f->f_pos = r;
	return r;
}

int proc_dentry_delete(dentry*) { return 1; }

const char* proc_link_text(dentry* d) { return static_cast<const char*>(PDE(d->d_inode)->data); }

// The text lives as long as the entry, which the inode holds.
void* proc_link_follow(dentry* d, path_walk_state* nd)
{
	int err = vfs_follow_link(nd, proc_link_text(d));
	return err ? ERR_PTR<void>(err) : nullptr;
}

int proc_link_readlink(dentry* d, user_ptr<char> buf, int len)
{
	const char* target = proc_link_text(d);
	int n = static_cast<int>(strlen(target));
	if (n > len)
		n = len;
	return copy_to_user(buf, target, static_cast<unsigned long>(n)) ? -EFAULT : n;
}

int proc_entry_setattr(dentry* d, inode_attr_change* attr)
{
	inode* ino = d->d_inode;
	if (int err = proc_setattr_generated(ino, attr))
		return err;
	proc_dir_entry* de = PDE(ino);
	de->uid = ino->i_uid;
	de->gid = ino->i_gid;
	de->mode = static_cast<u16>(ino->i_mode);
	return 0;
}

int proc_entry_getattr(vfsmount*, dentry* d, kstat* st)
{
	inode* ino = d->d_inode;
	proc_dir_entry* de = PDE(ino);
	if (de && de->nlink)
		ino->i_nlink = de->nlink;
	generic_fillattr(ino, st);
	return 0;
}

dentry* dir_lookup(inode* dir, dentry* d, path_walk_state*) { return proc_entry_lookup(PDE(dir), dir, d); }

int dir_readdir(file* f, void* buf, filldir_t filldir)
{
	return proc_entry_readdir(PDE(f->f_path.dentry->d_inode), f, buf, filldir);
}

} // namespace

const dentry_ops proc_dentry_ops = { .drop_unused = proc_dentry_delete };

const file_ops proc_guarded_file_ops = {
	.llseek = guarded_llseek,
	.read = guarded_read,
	.write = guarded_write,
	.poll = guarded_poll,
	.ioctl_nolock = guarded_ioctl,
	.mmap = guarded_mmap,
	.open = guarded_open,
	.release = guarded_release,
};
const file_ops proc_legacy_file_ops = {
	.llseek = proc_entry_lseek,
	.read = proc_file_read,
	.write = proc_entry_write,
};
const file_ops proc_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = dir_readdir,
};
const inode_operations proc_dir_inode_ops = {
	.lookup = dir_lookup,
	.setattr = proc_entry_setattr,
	.getattr = proc_entry_getattr,
};
const inode_operations proc_link_inode_ops = {
	.readlink = proc_link_readlink,
	.follow_link = proc_link_follow,
};
const inode_operations proc_file_inode_ops = {
	.setattr = proc_entry_setattr,
};

dentry* proc_entry_lookup(proc_dir_entry* dir_de, inode* dir, dentry* d)
{
	spin_lock(&proc_tree_lock);
	proc_dir_entry* de = find_child(dir_de, d->d_name.name, d->d_name.len);
	if (de)
		de_get(de);
	spin_unlock(&proc_tree_lock);
	if (!de)
		return ERR_PTR<dentry>(-ENOENT);
	inode* ino = proc_entry_inode_get(dir->i_sb, de->low_ino, de);
	if (!ino) {
		de_put(de);
		return ERR_PTR<dentry>(-EINVAL);
	}
	d->d_op = &proc_dentry_ops;
	d_add(d, ino);
	return nullptr;
}

int proc_entry_readdir(proc_dir_entry* de, file* f, void* buf, filldir_t filldir)
{
	inode* ino = f->f_path.dentry->d_inode;
	loff_t i = f->f_pos;
	if (i == 0) {
		if (filldir(buf, ".", 1, i, ino->i_ino, 4))
			return 0;
		f->f_pos = ++i;
	}
	if (i == 1) {
		if (filldir(buf, "..", 2, i, f->f_path.dentry->d_parent->d_inode->i_ino, 4))
			return 0;
		f->f_pos = ++i;
	}
	spin_guard guard(&proc_tree_lock);
	proc_dir_entry* p = de->subdir;
	for (loff_t skip = i - 2; p && skip > 0; skip--)
		p = p->next;
	while (p) {
		de_get(p);
		guard.unlock();
		if (filldir(buf, p->name, p->namelen, f->f_pos, p->low_ino, p->mode >> 12)) {
			de_put(p);
			return 0;
		}
		guard.lock();
		f->f_pos++;
		proc_dir_entry* next = p->next;
		de_put(p);
		p = next;
	}
	return 1;
}

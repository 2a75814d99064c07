// Generic operations for in-memory filesystems: names pinned in the
// dentry cache, directory reading over the dentry list with a cursor, and
// page-cache operations for files whose pages are their only copy.
#include <zuvex/fs.h>
#include <zuvex/uaccess.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/pagevec.h>

namespace {

constexpr unsigned D_CURSOR = 0x1000;

void drop_nlink(inode* ino)
{
	if (ino->i_nlink)
		ino->i_nlink--;
}

bool simple_positive(const dentry* d) { return d->d_inode && !d_unhashed(d); }

void touch(inode* dir)
{
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
}

unsigned dt_type(const inode* ino) { return (ino->i_mode >> 12) & 15; }

} // namespace

// Names of these filesystems that are positive are pinned by their
// creation's reference; an entry nobody holds is a negative one, and
// keeping it would only fill the cache with names that never existed.
int simple_dentry_drop_always(dentry*) { return 1; }

const dentry_ops simple_dentry_ops = { .drop_unused = simple_dentry_drop_always };

dentry* simple_lookup(inode*, dentry* d, path_walk_state*)
{
	if (d->d_name.len > NAME_MAX)
		return ERR_PTR<dentry>(-ENAMETOOLONG);
	d->d_op = &simple_dentry_ops;
	d_add(d, nullptr);
	return nullptr;
}

int simple_link(dentry* old, inode* dir, dentry* d)
{
	inode* ino = old->d_inode;
	ino->i_ctime = current_fs_time(ino->i_sb);
	touch(dir);
	ino->i_nlink++;
	inode_get_ref(ino);
	dget(d);
	d_instantiate(d, ino);
	return 0;
}

// Preemption off: a negative child freed at its last put while the walk
// stood on it would send the walk through freed memory.
int simple_empty(dentry* d)
{
	preempt_guard g;
	list_for_each(p, &d->d_subdirs) {
		dentry* c = list_entry(p, &dentry::d_child);
		if (simple_positive(c))
			return 0;
	}
	return 1;
}

int simple_unlink(inode* dir, dentry* d)
{
	inode* ino = d->d_inode;
	ino->i_ctime = current_fs_time(ino->i_sb);
	touch(dir);
	drop_nlink(ino);
	dput(d);    // the pin
	return 0;
}

int simple_rmdir(inode* dir, dentry* d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	drop_nlink(d->d_inode);
	simple_unlink(dir, d);
	drop_nlink(dir);
	return 0;
}

int simple_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry)
{
	inode* ino = old->d_inode;
	bool they_are_dirs = S_ISDIR(ino->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		new_dir->i_nlink++;
	}
	touch(old_dir);
	touch(new_dir);
	ino->i_ctime = old_dir->i_mtime;
	return 0;
}

int simple_statfs(dentry* d, fs_statistics* buf)
{
	*buf = {};
	buf->f_type = static_cast<long>(d->d_sb->s_magic);
	buf->f_bsize = FILE_BLOCK_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

const super_ops simple_super_ops = { .statfs = simple_statfs };

int pseudo_dentry_delete(dentry* d)
{
	d->d_flags |= D_UNHASHED;
	return 0;
}

char* pseudo_dentry_name(dentry* d, char* buf, int buflen, const char* kind)
{
	char tmp[48];
	int n = snprintf(tmp, sizeof(tmp), "%s:[%lu]", kind, d->d_inode->i_ino);
	if (n + 1 > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char* p = buf + buflen - n - 1;
	memcpy(p, tmp, n + 1);
	return p;
}

int get_sb_pseudo(fs_type* type, const char* name, const super_ops* ops, unsigned long magic, vfsmount* mnt)
{
	superblock* s = sget(type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	s->s_flags = MF_NOUSER;
	s->s_maxbytes = ~0ull;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_ops = ops ? ops : &simple_super_ops;
	s->s_time_gran = 1;
	inode* root = new_inode(s);
	dentry* d = nullptr;
	if (root) {
		// The root is only a name for the paths of the objects below it.
		root->i_ino = 1;
		root->i_mode = S_IFDIR | 0600;
		root->i_uid = root->i_gid = 0;
		root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
		hashed_name q = { name, static_cast<u32>(strlen(name)), 0 };
		d = d_alloc(nullptr, &q);
		if (!d)
			iput(root);
	}
	if (!d) {
		s->s_umount--;
		deactivate_super(s);
		return -ENOMEM;
	}
	d->d_sb = s;
	d_instantiate(d, root);
	s->s_root = d;
	s->s_flags |= MF_ACTIVE;
	return simple_set_mnt(mnt, s);
}

void generic_fillattr(inode* ino, kstat* st)
{
	st->dev = ino->i_sb->s_dev;
	st->ino = ino->i_ino;
	st->mode = ino->i_mode;
	st->nlink = ino->i_nlink;
	st->uid = ino->i_uid;
	st->gid = ino->i_gid;
	st->rdev = ino->i_rdev;
	st->size = ino->i_size;
	st->atime = ino->i_atime;
	st->mtime = ino->i_mtime;
	st->ctime = ino->i_ctime;
	st->blksize = 1ul << ino->i_blkbits;
	st->blocks = ino->i_blocks;
}

int simple_getattr(vfsmount*, dentry* d, kstat* st)
{
	generic_fillattr(d->d_inode, st);
	st->blocks = static_cast<u64>(d->d_inode->i_mapping->nrpages) << (PAGE_CACHE_SHIFT - 9);
	return 0;
}

// Directory reading: a cursor dentry on the directory's list marks the
// position, so entries removed meanwhile do not disturb it.
int dcache_dir_open(inode*, file* f)
{
	hashed_name q = { ".", 1, 0 };
	dentry* cursor = d_alloc(f->f_path.dentry, &q);
	if (!cursor)
		return -ENOMEM;
	cursor->d_flags |= D_CURSOR;
	f->f_dir_cursor = cursor;
	return 0;
}

int dcache_dir_close(inode*, file* f)
{
	dput(static_cast<dentry*>(f->f_dir_cursor));
	f->f_dir_cursor = nullptr;
	return 0;
}

// Under the directory's mutex, as readdir moves its cursor, and with
// preemption off while the cursor is off the list: a seek preempted
// mid-walk, its cursor unlinked, met a readdir of the same open directory
// moving that cursor (a second unlink of it), or a child freed under its
// walk.  An offset that overflows fails, like any other negative result.
loff_t dcache_dir_lseek(file* f, loff_t off, int whence)
{
	dentry* dir = f->f_path.dentry;
	mutex_guard g(&dir->d_inode->i_mutex);
	if (whence == SEEK_CUR) {
		if (__builtin_add_overflow(off, f->f_pos, &off))
			return -EINVAL;
	} else if (whence != SEEK_SET) {
		return -EINVAL;
	}
	if (off < 0)
		return -EINVAL;
	if (off != f->f_pos) {
		f->f_pos = off;
		dentry* cursor = static_cast<dentry*>(f->f_dir_cursor);
		preempt_guard p_off;
		list_del(&cursor->d_child);
		list_head* p = dir->d_subdirs.next;
		for (loff_t n = off - 2; n > 0 && p != &dir->d_subdirs; p = p->next) {
			dentry* d = list_entry(p, &dentry::d_child);
			if (simple_positive(d) && !(d->d_flags & D_CURSOR))
				n--;
		}
		list_add_tail(&cursor->d_child, p);
	}
	return off;
}

int dcache_readdir(file* f, void* buf, filldir_t filldir)
{
	dentry* dir = f->f_path.dentry;
	dentry* cursor = static_cast<dentry*>(f->f_dir_cursor);
	if (f->f_pos == 0) {
		if (filldir(buf, ".", 1, 0, dir->d_inode->i_ino, S_IFDIR >> 12))
			return 0;
		f->f_pos = 1;
	}
	if (f->f_pos == 1) {
		if (filldir(buf, "..", 2, 1, dir->d_parent->d_inode->i_ino, S_IFDIR >> 12))
			return 0;
		f->f_pos = 2;
	}
	// The directory's mutex keeps positive entries in place, but not the
	// others: a negative entry goes at its last put and another file's
	// cursor at its close, with no lock but preemption off.  The walk so
	// runs with preemption off, and every sleep (filldir copies out and may
	// fault) happens with the position held by our own cursor, moved after
	// the entry just given out: a walk preempted while it stood on a
	// negative entry resumed from that freed entry and went round its
	// self-linked list node for ever, holding the directory's mutex.
	preempt_guard g;
	for (list_head* p = cursor->d_child.next; p != &dir->d_subdirs; p = p->next) {
		dentry* d = list_entry(p, &dentry::d_child);
		if (!simple_positive(d) || (d->d_flags & D_CURSOR))
			continue;
		g.unlock();
		if (filldir(buf, d->d_name.name, d->d_name.len, f->f_pos, d->d_inode->i_ino, dt_type(d->d_inode)))
			return 0;
		g.lock();
		list_del(&cursor->d_child);
		list_add(&cursor->d_child, &d->d_child);
		p = &cursor->d_child;
		f->f_pos++;
	}
	return 0;
}

ssize_t generic_read_dir(file*, user_ptr<char>, size_t, loff_t*) { return -EISDIR; }

loff_t generic_file_llseek(file* f, loff_t off, int whence)
{
	inode* ino = f->f_path.dentry->d_inode;
	if (whence == SEEK_END)
		off += ino->i_size;
	else if (whence == SEEK_CUR)
		off += f->f_pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (off < 0 || static_cast<u64>(off) > ino->i_sb->s_maxbytes)
		return -EINVAL;
	f->f_pos = off;
	return off;
}

int simple_readpage(file*, page* p)
{
	void* kaddr = kmap_atomic(p, KM_USER0);
	memset(kaddr, 0, PAGE_CACHE_SIZE);
	kunmap_atomic(kaddr, KM_USER0);
	page_set(p, PAGE_UPTODATE);
	unlock_page(p);
	return 0;
}

int simple_prepare_write(file*, page* p, unsigned from, unsigned to)
{
	if (!page_test(p, PAGE_UPTODATE) && to - from != PAGE_CACHE_SIZE) {
		char* kaddr = static_cast<char*>(kmap_atomic(p, KM_USER0));
		memset(kaddr, 0, from);
		memset(kaddr + to, 0, PAGE_CACHE_SIZE - to);
		kunmap_atomic(kaddr, KM_USER0);
	}
	return 0;
}

namespace {

// The zeroes around the bytes a write_begin announced, for a page that
// needs them.  The position is read where the caller keeps it, so the
// caller does not hold it in registers across its page look-up.
[[gnu::noinline]] int simple_write_begin_fill(file* f, page* p, const loff_t* pos, unsigned len)
{
	unsigned from = static_cast<unsigned>(*pos & (PAGE_CACHE_SIZE - 1));
	return simple_prepare_write(f, p, from, from + len);
}

} // namespace

int simple_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void**)
{
	page* p = grab_cache_page_write_begin(m, static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT), flags);
	if (!p)
		return -ENOMEM;
	*pagep = p;
	// An up-to-date page, or one written whole, needs no zeroes (the
	// test simple_prepare_write starts with).
	if (page_test(p, PAGE_UPTODATE) || len == PAGE_CACHE_SIZE)
		return 0;
	return simple_write_begin_fill(f, p, &pos, len);
}

int simple_write_end(file*, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void*)
{
	inode* ino = m->host;
	unsigned from = static_cast<unsigned>(pos & (PAGE_CACHE_SIZE - 1));
	// A short copy into a fresh page leaves zeros, not stale bytes, where
	// data was announced; an up-to-date page keeps its old bytes there.
	if (copied < len && !page_test(p, PAGE_UPTODATE)) {
		char* kaddr = static_cast<char*>(kmap_atomic(p, KM_USER0));
		memset(kaddr + from + copied, 0, len - copied);
		kunmap_atomic(kaddr, KM_USER0);
	}
	page_set(p, PAGE_UPTODATE);
	// The page is the one of pos (write_begin's).
	loff_t end = pos + copied;
	if (end > ino->i_size)
		ino->i_size = end;
	(void)mapping_set_page_dirty(m, p);
	unlock_page(p);
	put_page(p);
	return static_cast<int>(copied);
}

int simple_sync_file(file*, dentry*, int) { return 0; }

void simple_inode_set_ops(inode* ino, u32 dev, const inode_operations* file_iops, const file_ops* file_fops,
	const inode_operations* dir_iops)
{
	switch (ino->i_mode & S_IFMT) {
	case S_IFREG:
		ino->i_ops = file_iops;
		ino->i_fops = file_fops;
		break;
	case S_IFDIR:
		ino->i_ops = dir_iops;
		ino->i_fops = &simple_dir_operations;
		ino->i_nlink++;   // "." counts
		break;
	case S_IFLNK:
		ino->i_ops = &page_symlink_inode_operations;
		break;
	default:
		init_special_inode(ino, ino->i_mode, dev);
		break;
	}
}

static int simple_readlink(dentry* d, user_ptr<char> buf, int len)
{
	const char* target = d->d_inode->i_link;
	int n = static_cast<int>(strlen(target));
	if (n > len)
		n = len;
	if (copy_to_user(buf, target, n))
		return -EFAULT;
	return n;
}

// The text lives as long as the inode, which the walk holds.
static void* simple_follow_link(dentry* d, path_walk_state* nd)
{
	int err = vfs_follow_link(nd, d->d_inode->i_link);
	return err ? ERR_PTR<void>(err) : nullptr;
}

const inode_operations simple_symlink_inode_operations = {
	.readlink = simple_readlink,
	.follow_link = simple_follow_link,
};

const file_ops simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.readdir = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
};

const inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

// ---- Reading from kernel buffers ----

ssize_t simple_read_from_buffer(user_ptr<char> to, size_t count, loff_t* ppos, const void* from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (static_cast<u64>(pos) >= available)
		return 0;
	size_t n = min_t<size_t>(count, available - static_cast<size_t>(pos));
	if (copy_to_user(to, static_cast<const char*>(from) + pos, n))
		return -EFAULT;
	*ppos = pos + static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}
EXPORT_SYMBOL_GPL(simple_read_from_buffer);

ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (static_cast<u64>(pos) >= available)
		return 0;
	size_t n = min_t<size_t>(count, available - static_cast<size_t>(pos));
	memcpy(to, static_cast<const char*>(from) + pos, n);
	*ppos = pos + static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

// ---- Internal mounts ----

namespace {
spinlock_t pin_fs_lock;
spinlock_t transaction_lock;
}

int simple_pin_fs(fs_type* type, vfsmount** mount, int* count)
{
	vfsmount* fresh = nullptr;
	spin_guard g(&pin_fs_lock);
	if (!*mount) {
		// Mounting sleeps: another pinner may install its mount meanwhile.
		g.unlock();
		fresh = vfs_kern_mount(type, 0, type->fs_name, nullptr);
		if (IS_ERR(fresh))
			return static_cast<int>(PTR_ERR(fresh));
		g.lock();
		if (!*mount)
			*mount = fresh;
	}
	mntget(*mount);
	++*count;
	g.unlock();
	mntput(fresh);
	return 0;
}

void simple_release_fs(vfsmount** mount, int* count)
{
	spin_lock(&pin_fs_lock);
	vfsmount* mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

// ---- A superblock from a table of files ----

int simple_fill_super(superblock* s, unsigned long magic, const simple_tree_entry* files)
{
	s->s_blocksize = 4096;
	s->s_blocksize_bits = 12;
	s->s_magic = magic;
	s->s_ops = &simple_super_ops;
	s->s_time_gran = 1;
	inode* root = new_inode(s);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
	root->i_ops = &simple_dir_inode_operations;
	root->i_fops = &simple_dir_operations;
	root->i_nlink = 2;
	dentry* rootd = d_alloc_root(root);
	if (!rootd) {
		iput(root);
		return -ENOMEM;
	}
	// A null name is an empty slot, an empty name ends the table.
	for (unsigned i = 0; files; i++) {
		if (!files[i].name)
			continue;
		if (!files[i].name[0])
			break;
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
				s->s_type->fs_name);
		dentry* d = d_alloc_name(rootd, files[i].name);
		if (!d)
			goto out;
		inode* ino = new_inode(s);
		if (!ino) {
			dput(d);
			goto out;
		}
		ino->i_mode = S_IFREG | files[i].mode;
		ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(s);
		ino->i_fops = files[i].ops;
		ino->i_ino = i;
		d_add(d, ino);
	}
	s->s_root = rootd;
	return 0;
out:
	d_genocide(rootd);
	dput(rootd);
	return -ENOMEM;
}

// ---- Transaction files ----

char* simple_transaction_get(file* f, user_ptr<const char> buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT)
		return static_cast<char*>(ERR_PTR(-EFBIG));
	auto* ar = static_cast<transaction_page*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!ar)
		return static_cast<char*>(ERR_PTR(-ENOMEM));
	bool busy;
	{
		spin_guard g(&transaction_lock);
		busy = f->private_data != nullptr;
		if (!busy)
			f->private_data = ar;
	}
	if (busy) {
		kfree(ar);
		return static_cast<char*>(ERR_PTR(-EBUSY));
	}
	if (copy_in(ar->data, buf, size))
		return static_cast<char*>(ERR_PTR(-EFAULT));
	return ar->data;
}

ssize_t simple_transaction_read(file* f, user_ptr<char> buf, size_t size, loff_t* pos)
{
	auto* ar = static_cast<transaction_page*>(f->private_data);
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode*, file* f)
{
	kfree(f->private_data);
	return 0;
}

// ---- Attribute files ----

int simple_attr_open(inode* ino, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt)
{
	auto* attr = kzalloc_obj<simple_attr_file>(GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = ino->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->lock);
	f->private_data = attr;
	return nonseekable_open(ino, f);
}

int simple_attr_release(inode*, file* f)
{
	kfree(f->private_data);
	return 0;
}

ssize_t simple_attr_read(file* f, user_ptr<char> buf, size_t len, loff_t* ppos)
{
	auto* attr = static_cast<simple_attr_file*>(f->private_data);
	if (!attr->get)
		return -EACCES;
	mutex_guard g(&attr->lock, lock_wait::interruptible);
	if (g.error())
		return g.error();
	size_t size;
	if (*ppos) {
		size = strlen(attr->get_text);
	} else {
		u64 val;
		int ret = attr->get(attr->data, &val);
		if (ret)
			return ret;
		size = static_cast<size_t>(scnprintf(attr->get_text, sizeof(attr->get_text), attr->fmt,
			static_cast<unsigned long long>(val)));
	}
	return simple_read_from_buffer(buf, len, ppos, attr->get_text, size);
}

ssize_t simple_attr_write(file* f, user_ptr<const char> buf, size_t len, loff_t*)
{
	auto* attr = static_cast<simple_attr_file*>(f->private_data);
	if (!attr->set)
		return -EACCES;
	mutex_guard g(&attr->lock, lock_wait::interruptible);
	if (g.error())
		return g.error();
	size_t size = min_t<size_t>(sizeof(attr->set_text) - 1, len);
	if (copy_from_user(attr->set_text, buf, size))
		return -EFAULT;
	attr->set_text[size] = 0;
	s64 val = simple_strtol(attr->set_text, nullptr, 0);
	(void)attr->set(attr->data, static_cast<u64>(val));
	return static_cast<ssize_t>(len);
}

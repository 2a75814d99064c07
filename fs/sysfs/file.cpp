// sysfs attribute and binary files: one page of text per open file, filled
// by the owner's show callback and handed to its store callback; byte
// ranges passed to binary-file callbacks.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>
#include "sysfs.h"

// Connects open files to the callbacks of the object that owns the directory. For a text
// attribute, open builds a state and joins it to a set shared by the entry's openers; a read fills
// the page through show, and a write passes the user's text to store. Binary files have a simpler
// state with one buffer and may also be mapped. Around each callback an active reference on the
// entry and its parent holds off removal. sysfs_notify raises the set's event number, which poll
// compares with the one recorded at the last fill.
struct sysfs_open_file_state {
	size_t count __guarded_by(lock);   // the bytes of page filled
	loff_t pos;
	char* page;
	const sysfs_show_store_ops* ops;
	mutex lock;
	// Set at open, after a write and when poll sees a notification: the page no longer shows the
	// attribute's value.
	int needs_refill;
	// The set's event number as of the last fill, 0 before the first one.
	int event;
	list_head link __guarded_by(preempt_off);   // on the attribute's open set
};

// Exists while the attribute has at least one open file. refcnt counts those files, and event
// starts at 1 and grows with each notification.
struct sysfs_attr_open_set {
	int refcnt;
	int event;
	waitqueue_head poll;
	list_head buffers;
};

// The lock serialises the use of buffer, through which data passes to and from the callbacks.
struct sysfs_bin_open_state {
	mutex lock;
	char* buffer;
	int mmapped;
};

namespace {

char last_sysfs_file[4096];

sysfs_dir_entry* file_entry(file* f) { return static_cast<sysfs_dir_entry*>(f->f_path.dentry->d_fsdata); }

// Joins the entry's open set, creating it for the first opener. If another opener installs a set
// while this one allocates, the second pass joins that set and frees the spare.
int open_set_attach(sysfs_dir_entry* sd, sysfs_open_file_state* st)
{
	sysfs_attr_open_set* fresh = nullptr;
	for (;;) {
		{
			preempt_guard guard;
			if (!sd->s.attr.open && fresh) {
				sd->s.attr.open = fresh;
				fresh = nullptr;
			}
			if (sysfs_attr_open_set* os = sd->s.attr.open) {
				os->refcnt++;
				list_add_tail(&st->link, &os->buffers);
				guard.unlock();
				kfree(fresh);
				return 0;
			}
		}
		// Allocate outside the lock and retry: another opener may win.
		fresh = kzalloc_obj<sysfs_attr_open_set>(GFP_KERNEL);
		if (!fresh)
			return -ENOMEM;
		// Differs from the 0 in a new state, so a poll before the first read already reports a
		// change.
		fresh->event = 1;
		init_waitqueue_head(&fresh->poll);
		INIT_LIST_HEAD(&fresh->buffers);
	}
}

// The last file to leave takes the set off the entry with preemption off and frees it afterwards.
void open_set_detach(sysfs_dir_entry* sd, sysfs_open_file_state* st)
{
	sysfs_attr_open_set* gone = nullptr;
	{
		preempt_guard guard;
		sysfs_attr_open_set* os = sd->s.attr.open;
		list_del(&st->link);
		if (!--os->refcnt) {
			sd->s.attr.open = nullptr;
			gone = os;
		}
	}
	kfree(gone);
}

int sysfs_file_open(inode* ino, file* f)
{
	sysfs_dir_entry* sd = file_entry(f);
	char* p = d_path(&f->f_path, last_sysfs_file, sizeof(last_sysfs_file));
	// d_path writes its text towards the end of the buffer, so it is moved to the front for
	// printing. The two ranges may overlap, hence memmove.
	if (!IS_ERR(p) && p != last_sysfs_file)
		memmove(last_sysfs_file, p, strlen(p) + 1);
	if (!sysfs_active_get_pair(sd))
		return -ENODEV;
	// The callbacks come from the type of the kobject that owns the parent directory, which the
	// active pair holds in place.
	kobject* k = sd->parent->s.dir.kobj;
	int err = -EACCES;
	const sysfs_show_store_ops* ops = k && k->type ? k->type->sysfs_ops : nullptr;
	if (!ops) {
		printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n", k ? kobject_name(k) : "");
		WARN(1, nullptr);
		goto out;
	}
	// Writing needs both a write bit in the mode and a store callback; reading below has the
	// matching rule. The read and write paths rely on this and call ops without another test.
	if ((f->f_mode & FMODE_WRITE) && (!(ino->i_mode & 0222) || !ops->store))
		goto out;
	if ((f->f_mode & FMODE_READ) && (!(ino->i_mode & 0444) || !ops->show))
		goto out;
	{
		auto* st = kzalloc_obj<sysfs_open_file_state>(GFP_KERNEL);
		err = -ENOMEM;
		if (!st)
			goto out;
		mutex_init(&st->lock);
		st->needs_refill = 1;
		st->ops = ops;
		err = open_set_attach(sd, st);
		if (err) {
			kfree(st);
			goto out;
		}
		f->private_data = st;
	}
out:
	// The active references cover the open alone. Reads and writes take their own, so a file left
	// open does not block removal.
	sysfs_active_put_pair(sd);
	return err;
}

// Runs show into the page, which is allocated on first use. On an error count keeps its old value.
int fill_read_buffer(sysfs_dir_entry* sd, sysfs_open_file_state* st) __must_hold(st->lock)
{
	if (!st->page) {
		st->page = kzalloc_array<char>(SYSFS_PAGE, GFP_KERNEL);
		if (!st->page)
			return -ENOMEM;
	}
	if (!sysfs_active_get_pair(sd))
		return -ENODEV;
	// Recorded before show runs: a notification that arrives during the callback then leaves a
	// difference for poll to find.
	st->event = sd->s.attr.open ? sd->s.attr.open->event : 0;
	ssize_t n = st->ops->show(sd->parent->s.dir.kobj, sd->s.attr.attr, st->page);
	sysfs_active_put_pair(sd);
	// A full page or more leaves no room for a terminator, so it is reported and cut to one byte
	// less than a page.
	if (n >= static_cast<ssize_t>(SYSFS_PAGE)) {
		printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void*>(st->ops->show));
		n = SYSFS_PAGE - 1;
	}
	if (n < 0)
		return static_cast<int>(n);
	st->needs_refill = 0;
	st->count = static_cast<size_t>(n);
	return 0;
}

ssize_t sysfs_file_read(file* f, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	auto* st = static_cast<sysfs_open_file_state*>(f->private_data);
	sysfs_dir_entry* sd = file_entry(f);
	mutex_guard guard(&st->lock);
	ssize_t ret = 0;
	// Reading from the start fetches a fresh value, while later parts come from the same page, so
	// a value read in pieces stays consistent.
	if (st->needs_refill || *ppos == 0) {
		int err = fill_read_buffer(sd, st);
		if (err)
			return err;
	}
	// With 10 bytes filled, a read of 100 at position 8 returns 2 bytes, and the next one, at 10,
	// returns 0 for end of file.
	if (*ppos >= 0 && static_cast<u64>(*ppos) < st->count) {
		size_t n = st->count - static_cast<size_t>(*ppos);
		if (n > count)
			n = count;
		if (copy_to_user(buf, st->page + *ppos, n)) {
			ret = -EFAULT;
		} else {
			*ppos += n;
			ret = static_cast<ssize_t>(n);
		}
	}
	return ret;
}

ssize_t sysfs_file_write(file* f, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	auto* st = static_cast<sysfs_open_file_state*>(f->private_data);
	sysfs_dir_entry* sd = file_entry(f);
	mutex_lock(&st->lock);
	ssize_t ret;
	if (!st->page)
		st->page = kzalloc_array<char>(SYSFS_PAGE, GFP_KERNEL);
	if (!st->page) {
		ret = -ENOMEM;
		goto out;
	}
	// Keeps one byte for the terminator written below. The surplus is not stored, and the return
	// value tells the writer how much was taken.
	if (count >= SYSFS_PAGE)
		count = SYSFS_PAGE - 1;
	if (copy_from_user(st->page, buf, count)) {
		ret = -EFAULT;
		goto out;
	}
	// The page now holds the user's text rather than the output of show.
	st->needs_refill = 1;
	st->page[count] = 0;
	ret = 0;
	// An empty write returns 0 without calling store.
	if (count > 0) {
		if (!sysfs_active_get_pair(sd)) {
			ret = -ENODEV;
			goto out;
		}
		ret = st->ops->store(sd->parent->s.dir.kobj, sd->s.attr.attr, st->page, count);
		sysfs_active_put_pair(sd);
		if (ret > 0)
			*ppos += ret;
	}
out:
	mutex_unlock(&st->lock);
	return ret;
}

int sysfs_file_release(inode*, file* f)
{
	auto* st = static_cast<sysfs_open_file_state*>(f->private_data);
	if (!st)
		return 0;
	open_set_detach(file_entry(f), st);
	kfree(st->page);
	kfree(st);
	return 0;
}

// Binary files.
int sysfs_bin_open(inode*, file* f)
{
	sysfs_dir_entry* sd = file_entry(f);
	sysfs_bin_file* b = sd->s.bin.bin;
	if (!sysfs_active_get_pair(sd))
		return -ENODEV;
	int err = -EACCES;
	// An mmap callback alone is enough to open the file in either mode.
	if ((f->f_mode & FMODE_WRITE) && !(b->write || b->mmap))
		goto out;
	if ((f->f_mode & FMODE_READ) && !(b->read || b->mmap))
		goto out;
	{
		err = -ENOMEM;
		auto* st = kzalloc_obj<sysfs_bin_open_state>(GFP_KERNEL);
		if (!st)
			goto out;
		// One page is enough, as bin_clamp limits each transfer to that.
		st->buffer = kmalloc_array<char>(SYSFS_PAGE, GFP_KERNEL);
		if (!st->buffer) {
			kfree(st);
			goto out;
		}
		mutex_init(&st->lock);
		f->private_data = st;
		err = 0;
	}
out:
	sysfs_active_put_pair(sd);
	return err;
}

// Clamps a transfer to one page and to the file's size; 0 means nothing to do.
size_t bin_clamp(sysfs_bin_file* b, loff_t pos, size_t count)
{
	if (count > SYSFS_PAGE)
		count = SYSFS_PAGE;
	// A size of 0 means that no length is declared, so only the page limit applies.
	if (b->size) {
		if (pos < 0 || pos >= b->size)
			return 0;
		// With size 100, a request for 50 bytes at position 90 becomes 10.
		if (pos + static_cast<loff_t>(count) > b->size)
			count = static_cast<size_t>(b->size - pos);
	}
	return count;
}

ssize_t sysfs_bin_read(file* f, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	sysfs_dir_entry* sd = file_entry(f);
	sysfs_bin_file* b = sd->s.bin.bin;
	auto* st = static_cast<sysfs_bin_open_state*>(f->private_data);
	count = bin_clamp(b, *ppos, count);
	if (!count)
		return 0;
	// The result is copied here under the lock, because another read may reuse st->buffer once the
	// lock is dropped. The copy to user space, which can fault and sleep, then runs without the
	// lock.
	char* bounce = kmalloc_array<char>(count, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;
	mutex_lock(&st->lock);
	ssize_t ret;
	if (!sysfs_active_get_pair(sd)) {
		ret = -ENODEV;
	} else {
		ret = b->read ? b->read(sd->parent->s.dir.kobj, b, st->buffer, *ppos, count) : -EIO;
		sysfs_active_put_pair(sd);
		// A callback that claims more than was asked for would otherwise overrun bounce, which
		// holds count bytes.
		if (ret > static_cast<ssize_t>(count))
			ret = static_cast<ssize_t>(count);
		if (ret > 0)
			memcpy(bounce, st->buffer, static_cast<size_t>(ret));
	}
	mutex_unlock(&st->lock);
	if (ret > 0) {
		if (copy_to_user(buf, bounce, static_cast<size_t>(ret)))
			ret = -EFAULT;
		else
			*ppos += ret;
	}
	kfree(bounce);
	return ret;
}

ssize_t sysfs_bin_write(file* f, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	sysfs_dir_entry* sd = file_entry(f);
	sysfs_bin_file* b = sd->s.bin.bin;
	auto* st = static_cast<sysfs_bin_open_state*>(f->private_data);
	count = bin_clamp(b, *ppos, count);
	if (!count)
		return 0;
	char* bounce = kmalloc_array<char>(count, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;
	// Done before the lock is taken, so a page fault does not hold up other users of the file
	// state.
	if (copy_from_user(bounce, buf, count)) {
		kfree(bounce);
		return -EFAULT;
	}
	mutex_lock(&st->lock);
	memcpy(st->buffer, bounce, count);
	ssize_t ret;
	if (!sysfs_active_get_pair(sd)) {
		ret = -ENODEV;
	} else {
		// A file opened for its mmap callback alone may have no write callback; it answers -EIO.
		ret = b->write ? b->write(sd->parent->s.dir.kobj, b, st->buffer, *ppos, count) : -EIO;
		sysfs_active_put_pair(sd);
	}
	mutex_unlock(&st->lock);
	if (ret > 0)
		*ppos += ret;
	kfree(bounce);
	return ret;
}

// Binary files that map device memory (the PCI "resource%d" files).
int sysfs_bin_mmap(file* f, vm_area_struct* vma)
{
	sysfs_dir_entry* sd = file_entry(f);
	sysfs_bin_file* b = sd->s.bin.bin;
	if (!sysfs_active_get_pair(sd))
		return -ENODEV;
	// A file without an mmap callback can still be open for reading or writing, so mapping it is
	// refused here.
	int r = b->mmap ? b->mmap(sd->parent->s.dir.kobj, b, vma) : -EINVAL;
	sysfs_active_put_pair(sd);
	return r;
}

int sysfs_bin_release(inode*, file* f)
{
	auto* st = static_cast<sysfs_bin_open_state*>(f->private_data);
	if (!st)
		return 0;
	if (st->mmapped)
		sysfs_active_put_pair(file_entry(f));
	kfree(st->buffer);
	kfree(st);
	return 0;
}

// An attribute file is always readable; a notification since the last
// fill adds error and priority data, and watchers re-read from the start.
// (Answering nothing but the notification left every reader that waits
// for input before reading, select loops and shells alike, waiting for
// ever.)
[[gnu::regparm(2)]] unsigned sysfs_file_poll(file* f, poll_hook* hook)
{
	auto* st = static_cast<sysfs_open_file_state*>(f->private_data);
	sysfs_dir_entry* sd = file_entry(f);
	bool alive = sysfs_active_get_pair(sd) != nullptr;
	if (alive) {
		// The set exists as long as this file is open, since the file's own state counts in
		// refcnt.
		poll_wait(f, &sd->s.attr.open->poll, hook);
		sysfs_active_put_pair(sd);
	}
	// A removed entry reports like a notification, which wakes its watchers. Otherwise the
	// difference lasts until the next fill records the new event number.
	if (!alive || sd->s.attr.open->event != st->event) {
		st->needs_refill = 1;
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	}
	return DEFAULT_POLLMASK;
}

} // namespace

const file_ops sysfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = sysfs_file_read,
	.write = sysfs_file_write,
	.poll = sysfs_file_poll,
	.open = sysfs_file_open,
	.release = sysfs_file_release,
};

const file_ops sysfs_bin_operations = {
	.llseek = generic_file_llseek,
	.read = sysfs_bin_read,
	.write = sysfs_bin_write,
	.mmap = sysfs_bin_mmap,
	.open = sysfs_bin_open,
	.release = sysfs_bin_release,
};


// Raises the event number before the wakeup, so that woken pollers see the difference. With no
// open file there is nothing to do.
void sysfs_notify_dirent(sysfs_dir_entry* sd)
{
	preempt_disable();
	sysfs_attr_open_set* os = sd->s.attr.open;
	if (os)
		os->event++;
	preempt_enable();
	if (os)
		wake_up_interruptible_all(&os->poll);
}

// dir and attr are both optional and are resolved one level at a time from the object's directory.
void sysfs_notify(kobject* k, const char* dir, const char* attr)
{
	mutex_lock(&sysfs_tree_mutex);
	sysfs_dir_entry* sd = k->sd;
	if (sd && dir)
		sd = sysfs_child_find(sd, dir);
	if (sd && attr)
		sd = sysfs_child_find(sd, attr);
	// Pinned under the tree mutex, so the entry outlives the unlock.
	if (sd)
		sysfs_get(sd);
	mutex_unlock(&sysfs_tree_mutex);
	if (sd) {
		// Only attribute entries have an open set to notify.
		if (sysfs_type(sd) == SYSFS_KOBJ_ATTR)
			sysfs_notify_dirent(sd);
		sysfs_put(sd);
	}
}

// Creates an entry of the given type and links it into dir. The entry keeps pointers to attr and
// its name, so attr must outlive it.
int sysfs_make_file_entry(sysfs_dir_entry* dir, const sysfs_attr* attr, u32 type, u16 mode)
{
	sysfs_dir_entry* sd = sysfs_entry_new(attr->name, static_cast<u16>(S_IFREG | (mode & 07777)), type);
	if (!sd)
		return -ENOMEM;
	// For this type attr must be the member embedded in a sysfs_bin_file, since the enclosing
	// object is computed from its address.
	if (type == SYSFS_KOBJ_BIN_ATTR)
		sd->s.bin.bin = container_of(const_cast<sysfs_attr*>(attr), &sysfs_bin_file::attr);
	else
		sd->s.attr.attr = const_cast<sysfs_attr*>(attr);
	sysfs_tx tx;
	sysfs_tx_begin(&tx, dir);
	int err = sysfs_tx_add_warn(&tx, sd);
	sysfs_tx_end(&tx);
	if (err)
		sysfs_put(sd);
	return err;
}

int sysfs_create_file(kobject* k, const sysfs_attr* attr)
{
	BUG_ON(!k || !k->sd || !attr);
	return sysfs_make_file_entry(k->sd, attr, SYSFS_KOBJ_ATTR, attr->mode);
}

void sysfs_remove_file(kobject* k, const sysfs_attr* attr)
{
	(void)sysfs_remove_named_child(k->sd, attr->name);
}

int sysfs_add_file_to_group(kobject* k, const sysfs_attr* attr, const char* group)
{
	// Both branches return a referenced entry, so one put serves either case.
	sysfs_dir_entry* dir = group ? sysfs_get_dirent(k->sd, group) : sysfs_get(k->sd);
	if (!dir)
		return -ENOENT;
	int err = sysfs_make_file_entry(dir, attr, SYSFS_KOBJ_ATTR, attr->mode);
	sysfs_put(dir);
	return err;
}

void sysfs_remove_file_from_group(kobject* k, const sysfs_attr* attr, const char* group)
{
	sysfs_dir_entry* dir = group ? sysfs_get_dirent(k->sd, group) : sysfs_get(k->sd);
	if (dir) {
		(void)sysfs_remove_named_child(dir, attr->name);
		sysfs_put(dir);
	}
}

int sysfs_chmod_file(kobject* k, sysfs_attr* attr, u16 mode)
{
	sysfs_dir_entry* sd = sysfs_get_dirent(k->sd, attr->name);
	if (!sd)
		return -ENOENT;
	mutex_lock(&sysfs_tree_mutex);
	// Replaces the permission bits and keeps the file type: 0100644 with a new mode of 0600
	// becomes 0100600.
	sd->mode = static_cast<u16>((mode & 07777) | (sd->mode & S_IFMT));
	// An inode built later takes its mode from this record when there is one, so it must agree.
	if (sd->inode_attr_change)
		sd->inode_attr_change->mode = sd->mode;
	mutex_unlock(&sysfs_tree_mutex);
	// An inode already in memory has its own copy of the mode; without one there is nothing to
	// update.
	if (inode* ino = sysfs_cached_inode(sd)) {
		mutex_lock(&ino->i_mutex);
		ino->i_mode = sd->mode;
		ino->i_ctime = current_fs_time(ino->i_sb);
		mutex_unlock(&ino->i_mutex);
		iput(ino);
	}
	sysfs_put(sd);
	return 0;
}

int sysfs_create_bin_file(kobject* k, sysfs_bin_file* attr)
{
	BUG_ON(!k || !k->sd || !attr);
	return sysfs_make_file_entry(k->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR, attr->attr.mode);
}

void sysfs_remove_bin_file(kobject* k, sysfs_bin_file* attr)
{
	(void)sysfs_remove_named_child(k->sd, attr->attr.name);
}

void sysfs_print_last_file()
{
	printk(KERN_EMERG "last sysfs file: %s\n", last_sysfs_file);
}

void sysfs_last_file_print() { sysfs_print_last_file(); }

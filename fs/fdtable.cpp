// Descriptor tables: reserving, installing and closing descriptors,
// growth, the close-on-exec flush, and the per-task tables of fork, exit,
// exec and unshare.
#include <asm/page.h>
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/dnotify.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/locks.h>
#include <zuvex/sched.h>
#include <zuvex/init.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysctl.h>
#include <zuvex/vmalloc.h>
#include "internal.h"

files_table init_files;
// fs.nr_open: no table grows to this many descriptors.
int sysctl_nr_open = 1024 * 1024;

namespace {

kmem_cache* files_cachep;

// Attaching and detaching a task's tables; a task's pointers change only
// under it.
spinlock_t task_tables_lock;

// The caller's soft RLIMIT_NOFILE (1024 for a task without limits yet).
unsigned long nofile_limit()
{
	const signal_group* sig = current->signal;
	return sig ? sig->rlim[RLIMIT_NOFILE].rlim_cur : 1024;
}

void table_init(files_table* t)
{
	unguarded_init(t->users, 1);
	spin_lock_init(&t->file_lock);
	t->max_fds = NR_OPEN_DEFAULT;
	t->fd = t->fd_array;
	t->open_fds = &t->open_fds_init;
	t->close_on_exec = &t->close_on_exec_init;
	t->next_fd = 0;
	t->open_fds_init = t->close_on_exec_init = 0;
	for (auto& s : t->fd_array)
		s = nullptr;
}

// Slot arrays of a page or less come from the general allocator, larger
// ones from virtual memory; the choice is remade from the size at free.
void* table_alloc(size_t bytes)
{
	void* p = bytes <= PAGE_SIZE ? kzalloc(bytes, GFP_KERNEL) : vmalloc(bytes);
	if (p && bytes > PAGE_SIZE)
		memset(p, 0, bytes);
	return p;
}

void table_free(void* p, size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		kfree(p);
	else
		vfree(p);
}

size_t bitmap_bytes(int count) { return count / 4 > 128 ? count / 4 : 128; }

// Slot count for descriptor nr: 256 << (significant bits of nr / 256),
// capped at nr_open rounded up to 32.
int fd_arrays_count(int nr)
{
	int count = 256;
	for (unsigned q = static_cast<unsigned>(nr) / 256; q; q >>= 1)
		count <<= 1;
	if (count > sysctl_nr_open)
		count = (sysctl_nr_open + 31) & ~31;
	return count;
}

struct fd_arrays {
	int max_fds;
	file** slots;
	unsigned long* open_map;
	unsigned long* close_on_exec;
};

bool fd_arrays_alloc(int nr, fd_arrays* a)
{
	a->max_fds = fd_arrays_count(nr);
	a->slots = static_cast<file**>(table_alloc(a->max_fds * sizeof(file*)));
	a->open_map = static_cast<unsigned long*>(table_alloc(bitmap_bytes(a->max_fds)));
	if (!a->slots || !a->open_map) {
		if (a->slots)
			table_free(a->slots, a->max_fds * sizeof(file*));
		if (a->open_map)
			table_free(a->open_map, bitmap_bytes(a->max_fds));
		return false;
	}
	a->close_on_exec = a->open_map + a->max_fds / 8 / sizeof(long);
	return true;
}

void fd_arrays_free(const fd_arrays* a)
{
	if (a->max_fds <= NR_OPEN_DEFAULT)
		return;     // the embedded arrays
	table_free(a->slots, a->max_fds * sizeof(file*));
	table_free(a->open_map, bitmap_bytes(a->max_fds));
}

fd_arrays arrays_of(files_table* t) { return { t->max_fds, t->fd, t->open_fds, t->close_on_exec }; }

void publish(files_table* t, const fd_arrays* a)
{
	t->fd = a->slots;
	t->open_fds = a->open_map;
	t->close_on_exec = a->close_on_exec;
	t->max_fds = a->max_fds;
}

} // namespace

files_table* current_files() { return current->files; }

// Grows the table so that descriptor nr fits: 0 when it already does, 1
// when the arrays changed (the caller looks again), -EMFILE or -ENOMEM.
// Called with file_lock held; drops it around the allocation.
int fd_table_expand(files_table* t, int nr) __must_hold(t->file_lock)
{
	if (static_cast<unsigned long>(nr) >= nofile_limit())
		return -EMFILE;
	if (nr < t->max_fds)
		return 0;
	if (nr >= sysctl_nr_open)
		return -EMFILE;
	spin_unlock(&t->file_lock);
	fd_arrays n;
	bool ok = fd_arrays_alloc(nr, &n);
	spin_lock(&t->file_lock);
	if (!ok)
		return -ENOMEM;
	if (n.max_fds <= nr) {
		fd_arrays_free(&n);
		return -EMFILE;
	}
	if (nr < t->max_fds) {
		// Another sharer grew the table meanwhile.
		fd_arrays_free(&n);
		return 1;
	}
	fd_arrays old = arrays_of(t);
	memcpy(n.slots, old.slots, old.max_fds * sizeof(file*));
	memcpy(n.open_map, old.open_map, old.max_fds / 8);
	memcpy(n.close_on_exec, old.close_on_exec, old.max_fds / 8);
	publish(t, &n);
	// Every reader holds file_lock, so nobody still looks at the old ones.
	fd_arrays_free(&old);
	return 1;
}

int alloc_fd(int start, int flags)
{
	files_table* t = current_files();
	if (!t)
		return -EMFILE;
	spin_guard guard(&t->file_lock);
	int fd;
	for (;;) {
		fd = start < t->next_fd ? t->next_fd : start;
		while (fd < t->max_fds && test_bit(fd, t->open_fds))
			fd++;
		// What fd_table_expand answers 0 to: the slot is in the table
		// and under the limit.
		if (fd < t->max_fds && static_cast<unsigned long>(fd) < nofile_limit())
			break;
		int err = fd_table_expand(t, fd);
		if (err < 0)
			return err;
		if (!err)
			break;
	}
	if (start <= t->next_fd)
		t->next_fd = fd + 1;
	__set_bit(fd, t->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(fd, t->close_on_exec);
	else
		__clear_bit(fd, t->close_on_exec);
	if (t->fd[fd]) {
		printk("<4>alloc_fd: slot %d not NULL!\n", fd);
		t->fd[fd] = nullptr;
	}
	return fd;
}

int get_unused_fd() { return alloc_fd(0, 0); }

int files_table_size()
{
	files_table* t = current_files();
	return t ? t->max_fds : 0;
}

void put_unused_fd(unsigned fd)
{
	files_table* t = current_files();
	spin_lock(&t->file_lock);
	__clear_bit(fd, t->open_fds);
	if (static_cast<int>(fd) < t->next_fd)
		t->next_fd = fd;
	spin_unlock(&t->file_lock);
}

void fd_install(unsigned fd, file* f) { fd_install_table(current_files(), fd, f); }

file* fget(unsigned fd)
{
	files_table* t = current_files();
	if (!t)
		return nullptr;
	spin_lock(&t->file_lock);
	file* f = nullptr;
	if (fd < static_cast<unsigned>(t->max_fds) && (f = t->fd[fd]))
		file_get(f);
	spin_unlock(&t->file_lock);
	return f;
}

// A table nobody shares cannot lose the file during the caller's call:
// no reference is taken then (*fput_needed says whether one was).
file* fget_fast(unsigned fd, int* fput_needed)
{
	files_table* t = current_files();
	*fput_needed = 0;
	if (!t)
		return nullptr;
	if (files_table_users_now(t) == 1) {
		if (fd < static_cast<unsigned>(t->max_fds))
			return t->fd[fd];
		return nullptr;
	}
	file* f = fget(fd);
	if (f)
		*fput_needed = 1;
	return f;
}

void fput_fast(file* f, int fput_needed)
{
	if (fput_needed)
		fput(f);
}

namespace {

// The close of a descriptor's file; in line in close(2), which every open
// is paired with.
[[gnu::always_inline]] inline int close_file(file* f, files_table* owner)
{
	if (file_count(f) <= 0) {
		printk("<3>VFS: Close: file count is 0\n");
		return 0;
	}
	int err = 0;
	if (f->f_op && f->f_op->flush)
		err = f->f_op->flush(f);
	dnotify_file_flush(f, owner);
	locks_remove_posix(f, owner);
	fput(f);
	return err;
}

} // namespace

int filp_close(file* f, files_table* owner) { return close_file(f, owner); }

extern "C" long sys_close(unsigned fd)
{
	files_table* t = current_files();
	if (!t)
		return -EBADF;
	file* f;
	{
		spin_guard guard(&t->file_lock);
		if (fd >= static_cast<unsigned>(t->max_fds) || !t->fd[fd])
			return -EBADF;
		f = t->fd[fd];
		t->fd[fd] = nullptr;
		__clear_bit(fd, t->close_on_exec);
		__clear_bit(fd, t->open_fds);
		if (static_cast<int>(fd) < t->next_fd)
			t->next_fd = fd;
	}
	long err = close_file(f, t);
	if (!err) [[likely]]
		return 0;
	// The slot is gone already: a restart would close another file.
	if (err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND || err == -ERESTART_RESTARTBLOCK)
		err = -EINTR;
	return err;
}

// The fork copy: open descriptors get a new reference each; descriptors
// reserved but not yet installed are free in the copy.
files_table* files_table_dup(files_table* old, int* error)
{
	auto* t = kmem_cache_alloc_obj<files_table>(files_cachep, GFP_KERNEL);
	if (!t) {
		*error = -ENOMEM;
		return nullptr;
	}
	table_init(t);
	fd_arrays n = arrays_of(t);
	spin_guard guard(&old->file_lock);
	int count;
	for (;;) {
		int words = old->max_fds / BITS_PER_LONG, top = -1;
		for (int w = 0; w < words; w++)
			if (old->open_fds[w])
				top = w;
		count = (top + 1) * BITS_PER_LONG;
		if (count < NR_OPEN_DEFAULT)
			count = NR_OPEN_DEFAULT;
		if (count <= n.max_fds)
			break;
		guard.unlock();
		fd_arrays_free(&n);
		n = arrays_of(t);
		fd_arrays a;
		if (!fd_arrays_alloc(count - 1, &a)) {
			kmem_cache_free(files_cachep, t);
			*error = -ENOMEM;
			return nullptr;
		}
		if (a.max_fds < count) {
			fd_arrays_free(&a);
			kmem_cache_free(files_cachep, t);
			*error = -EMFILE;
			return nullptr;
		}
		n = a;
		guard.lock();
	}
	memcpy(n.open_map, old->open_fds, count / 8);
	memcpy(n.close_on_exec, old->close_on_exec, count / 8);
	// Only a descriptor marked open can hold a file (alloc_fd marks it
	// before fd_install fills it, every close clears both), and the new
	// slots start empty: the slots of the set bits are copied by pointer
	// (the reference taken on a file cannot move them), and the bit of an
	// empty one cleared: a descriptor reserved but not yet installed is
	// not open in the copy.
	file* const* src = old->fd;
	file** dst = n.slots;
	for (int w = 0; w < count / static_cast<int>(BITS_PER_LONG); w++)
		for (unsigned long bits = n.open_map[w]; bits; bits &= bits - 1) {
			int fd = w * static_cast<int>(BITS_PER_LONG) + __builtin_ctzl(bits);
			if (file* f = src[fd]) {
				dst[fd] = f;
				file_get(f);
			} else {
				__clear_bit(fd, n.open_map);
			}
		}
	guard.unlock();
	publish(t, &n);
	return t;
}

// Drops a user; the last one closes every open descriptor and frees the
// table.
void files_table_put(files_table* t)
{
	spin_lock(&t->file_lock);
	bool last = --t->users == 0;
	spin_unlock(&t->file_lock);
	if (!last)
		return;
	// A file sits only in a slot marked open: the set bits lead to them.
	// Nobody else holds the table now, so the marks cannot change under
	// the walk (a close clears its mark after the walk read the word).
	for (int w = 0; w * static_cast<int>(BITS_PER_LONG) < t->max_fds; w++)
		for (unsigned long bits = t->open_fds[w]; bits; bits &= bits - 1) {
			int fd = w * static_cast<int>(BITS_PER_LONG) + __builtin_ctzl(bits);
			file* f = t->fd[fd];
			if (!f)
				continue;
			t->fd[fd] = nullptr;
			(void)filp_close(f, t);
			cond_resched();
		}
	fd_arrays a = arrays_of(t);
	fd_arrays_free(&a);
	if (t != &init_files)
		kmem_cache_free(files_cachep, t);
}

files_table* task_files_get(task_struct* task)
{
	spin_lock(&task_tables_lock);
	files_table* t = task->files;
	if (t) {
		spin_lock(&t->file_lock);
		t->users++;
		spin_unlock(&t->file_lock);
	}
	spin_unlock(&task_tables_lock);
	return t;
}

void task_files_exit(task_struct* task)
{
	spin_lock(&task_tables_lock);
	files_table* t = task->files;
	task->files = nullptr;
	spin_unlock(&task_tables_lock);
	if (t)
		files_table_put(t);
}

void task_files_replace(files_table* t)
{
	spin_lock(&task_tables_lock);
	files_table* old = current->files;
	current->files = t;
	spin_unlock(&task_tables_lock);
	if (old)
		files_table_put(old);
}

// A private copy of a shared table for the caller; the shared one comes
// back through displaced (null when nothing was shared) for the caller to
// drop or to reinstall.
int files_unshare_for_task(files_table** displaced)
{
	*displaced = nullptr;
	files_table* t = current->files;
	if (!t || files_table_users_now(t) <= 1)
		return 0;
	int err = 0;
	files_table* copy = files_table_dup(t, &err);
	if (!copy)
		return err;
	spin_lock(&task_tables_lock);
	current->files = copy;
	spin_unlock(&task_tables_lock);
	*displaced = t;
	return 0;
}

// The exec step: every descriptor marked close-on-exec is closed, a word
// of the bitmap at a time, with the lock dropped around the closes.
void files_close_on_exec()
{
	files_table* t = current_files();
	if (!t)
		return;
	spin_guard guard(&t->file_lock);
	for (int word = 0; word * static_cast<int>(BITS_PER_LONG) < t->max_fds; word++) {
		unsigned long set = t->close_on_exec[word];
		if (!set)
			continue;
		t->close_on_exec[word] = 0;
		for (int bit = 0; bit < static_cast<int>(BITS_PER_LONG); bit++) {
			if (!(set & (1ul << bit)))
				continue;
			int fd = word * BITS_PER_LONG + bit;
			file* f = t->fd[fd];
			if (!f)
				continue;
			t->fd[fd] = nullptr;
			__clear_bit(fd, t->open_fds);
			if (fd < t->next_fd)
				t->next_fd = fd;
			guard.unlock();
			(void)filp_close(f, t);
			guard.lock();
		}
	}
}

int copy_files(unsigned long clone_flags, task_struct* child)
{
	files_table* t = current->files;
	child->files = nullptr;
	if (!t)
		return 0;
	if (clone_flags & CLONE_FILES) {
		spin_lock(&t->file_lock);
		t->users++;
		spin_unlock(&t->file_lock);
		child->files = t;
		return 0;
	}
	int err = 0;
	files_table* copy = files_table_dup(t, &err);
	if (!copy)
		return err;
	child->files = copy;
	return 0;
}

void exit_files(task_struct* task) { task_files_exit(task); }

namespace {

// fs.nr_open: at least 32; at most the largest multiple of 32 whose slot
// array still fits the address space (the image's own maximum until boot).
int nr_open_min = 32, nr_open_max = 1024 * 1024;
sysctl_table nr_open_table[] = {
	{ 0, "nr_open", &sysctl_nr_open, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
		&nr_open_min, &nr_open_max },
	{},
};
const sysctl_path fs_path[] = { { 5, "fs" }, {} };

int __init nr_open_sysctl_init()
{
	nr_open_max = 0x3fffffe0;
	return register_sysctl_paths(fs_path, nr_open_table) ? 0 : -ENOMEM;
}
fs_initcall(nr_open_sysctl_init);

} // namespace

// The boot task's table; the caches for tables and filesystem records.
void fdtable_init()
{
	files_cachep = kmem_cache_create("files_cache", sizeof(files_table), 0,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	table_init(&init_files);
	init_task.files = &init_files;
}

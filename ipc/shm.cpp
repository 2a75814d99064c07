// System V shared memory: segments backed by unlinked in-memory files of
// an internal mount, mapped through one private file per attachment whose
// mapping operations count attachments.  A segment removed while attached
// lives on without its key until its last mapping goes.
#include "ipc_internal.h"
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/hugetlb.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/shmem_fs.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

namespace {

// Lives inside an ipc_object record: seg_of turns the object into this view, and
// shm_segment_create fills the fields while the object is locked.
struct ipc_shm_segment {
	ipc_object perm;
	file* backing;
	// Counts live mappings plus attaches in progress, because shm_do_attach holds one count while
	// it works unlocked. Destruction needs it at zero.
	unsigned long nattch;
	// The size in bytes as requested, not rounded. A huge-page backing file may be longer, so code
	// that maps or unmaps reads the inode's size instead.
	size_t segsz;
	u32 atime, dtime, ctime;
	int cpid, lpid;
	// The account charged for locked memory, held by reference, or null when nothing is charged.
	// It is set for a huge-page segment at creation or by SHM_LOCK, and shm_segment_destroy uses
	// it to decide whether to uncharge.
	user_account* lock_user;
};

// The private data of an attachment file.
struct shm_attach_file {
	int id;
	ipc_ns* ns;
	file* backing;
	// The operations the backing file installed for the mapping, saved by shm_file_mmap before it
	// puts shm_vm_ops in their place.
	const vm_operations* vm_ops;
};

ipc_id_table* shm_ids(ipc_ns* ns) { return &ns->ids[IPC_KIND_SHM]; }
ipc_shm_segment* seg_of(ipc_object* o) { return ipc_record<ipc_shm_segment>(o); }
// Rounds up to whole pages: with 4096-byte pages, 4096 gives 1 and 4097 gives 2. Charging and
// uncharging both go through here, so the totals balance as long as both sides pass the same size.
u32 seg_pages(size_t size) { return static_cast<u32>((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// --- backing files -----------------------------------------------------------------

// An unlinked tmpfs file "SYSV%08x" of the given size, open for reading
// and writing; its pages go with its last reference.
int shm_lock_charge(size_t size, user_account* user);
void shm_lock_uncharge(size_t size, user_account* user);

// The segment's backing file. A huge-page one is charged to the caller's
// locked memory (*lock_user comes back referenced) and covers whole huge
// pages: an attach maps the file's size, which the huge-page mapping
// wants aligned.
file* shm_backing_create(s32 key, size_t size, int shmflg, user_account** lock_user)
{
	// "SYSV" plus eight hex digits plus the terminator takes 13 bytes. Key 0x1234 gives
	// "SYSV00001234".
	char name[16];
	snprintf(name, sizeof(name), "SYSV%08x", static_cast<unsigned>(key));
	u32 no_reserve = (shmflg & SHM_NORESERVE) ? SHMEM_NO_RESERVE : 0;
	if (!(shmflg & SHM_HUGETLB))
		return shmem_file_setup(name, static_cast<loff_t>(size), no_reserve);
	// With 2 MiB huge pages, a 3 MiB request makes a 4 MiB file. The charge below still uses the 3
	// MiB asked for, which is also what segsz records and what is later uncharged.
	file* f = hugetlbfs_create_shm_file(name, (size + HPAGE_SIZE - 1) & HPAGE_MASK,
		(shmflg & SHM_NORESERVE) ? VM_NO_COMMIT_CHARGE : 0);
	if (IS_ERR(f))
		return f;
	user_account* user = current_cred()->account;
	if (shm_lock_charge(size, user)) {
		fput(f);
		return ERR_PTR<file>(-ENOMEM);
	}
	*lock_user = user_account_ref(user);
	return f;
}

// Locked-memory charges of SHM_LOCK, per user.
spinlock_t shm_lock_accounting;

// Adds the pages to the user's count, or fails with -ENOMEM and leaves it unchanged. Reaching the
// limit exactly is allowed: with a 64 KiB limit and 4 KiB pages the cap is 16, so a user holding
// 10 may add 6 but needs CAP_IPC_LOCK to add 7.
int shm_lock_charge(size_t size, user_account* user)
{
	unsigned long pages = seg_pages(size);
	unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK);
	unsigned long limit_pages = limit == RLIM_INFINITY ? ~0ul : limit >> PAGE_SHIFT;
	// The test and the addition share one lock hold. Otherwise two callers could both pass the
	// test and together exceed the limit.
	spin_guard g(&shm_lock_accounting);
	if (pages + user->locked_shm_pages > limit_pages && !capable(CAP_IPC_LOCK))
		return -ENOMEM;
	user->locked_shm_pages += pages;
	return 0;
}

// The size must be the one given to shm_lock_charge for this user, or the count drifts.
void shm_lock_uncharge(size_t size, user_account* user)
{
	spin_guard g(&shm_lock_accounting);
	user->locked_shm_pages -= seg_pages(size);
}

// --- segments ----------------------------------------------------------------------

// Called with the table write-locked and the segment locked; lets the
// segment go before its file and charges, whose release may sleep.
void shm_segment_destroy(ipc_ns* ns, ipc_locked& locked) __must_hold(&ns->ids[IPC_KIND_SHM].rw_mutex)
	__releases(locked.held())
{
	ipc_object* o = locked.get();
	ipc_shm_segment* s = seg_of(o);
	ns->shm_tot -= seg_pages(s->segsz);
	// Removal from the table comes before the unlock, so no new lookup can reach the segment while
	// it is being taken apart.
	ipc_id_remove(&ns->ids[IPC_KIND_SHM], locked);
	locked.unlock();
	if (s->lock_user) {
		shm_lock_uncharge(s->segsz, s->lock_user);
		user_account_put(s->lock_user);
		s->lock_user = nullptr;
	}
	fput(s->backing);
	security_shm_free_blob(o);
	// The table's reference goes last, because s points into this object and is read up to here.
	ipc_object_put(o);
}

// Checks the limits, then builds object, security blob and backing file, and only then takes a
// table slot. Each failure undoes the earlier steps, while ref drops the object itself. Returns
// the new id or a negative error.
int shm_segment_create(ipc_ns* ns, ipc_get_params* params) __must_hold(&ns->ids[IPC_KIND_SHM].rw_mutex)
{
	size_t size = params->size;
	if (!size || size > ns->shm_ctlmax)
		return -EINVAL;
	u32 pages = seg_pages(size);
	// The first test catches wraparound of the sum, the second the namespace limit, which counts
	// pages. With a limit of 0x200000 and 0x1ffff0 in use, 16 more pages fit and 17 do not.
	if (ns->shm_tot + pages < ns->shm_tot || ns->shm_tot + pages > ns->shm_ctlall)
		return -ENOSPC;
	ipc_object_ref ref = ipc_object_ref::adopt(ipc_object_alloc(sizeof(ipc_shm_segment)));
	if (!ref)
		return -ENOMEM;
	ipc_object* o = ref.get();
	ipc_shm_segment* s = seg_of(o);
	o->key = params->key;
	o->mode = static_cast<u16>(params->flags & 0777);
	o->security = nullptr;
	int err = security_shm_alloc_blob(o);
	if (err)
		return err;
	user_account* lock_user = nullptr;
	file* f = shm_backing_create(params->key, size, params->flags, &lock_user);
	if (IS_ERR(f)) {
		security_shm_free_blob(o);
		return static_cast<int>(PTR_ERR(f));
	}
	// The object is locked before it enters the table, so a lookup that finds it early waits until
	// the fields below are set. Being declared after ref, the lock is also released before ref can
	// drop the object.
	ipc_locked locked(o);
	int slot = ipc_id_insert(&ns->ids[IPC_KIND_SHM], locked, static_cast<int>(min_t(ns->shm_ctlmni, static_cast<u32>(IPC_SLOTS))));
	if (slot < 0) {
		// Unlock first, since the final fput of the backing file may sleep.
		locked.unlock();
		fput(f);
		if (lock_user) {
			shm_lock_uncharge(size, lock_user);
			user_account_put(lock_user);
		}
		security_shm_free_blob(o);
		return slot;
	}
	s->lock_user = lock_user;
	s->cpid = ipc_tgid();
	s->lpid = 0;
	s->atime = s->dtime = 0;
	s->ctime = ipc_now();
	s->segsz = size;
	s->nattch = 0;
	s->backing = f;
	// The backing inode takes the segment's id as its inode number.
	f->f_path.dentry->d_inode->i_ino = static_cast<unsigned long>(o->id);
	ns->shm_tot += pages;
	(void)ref.release();   // the table holds the object now
	return o->id;
}

int shm_segment_associate(ipc_object* o, int flags) { return security_shm_may_associate(o, flags); }

// Runs when shmget finds an existing segment. Asking for less than its size is fine, and a size of
// 0 passes for each segment; asking for more fails.
int shm_extra_check(ipc_object* o, ipc_get_params* params)
{
	return seg_of(o)->segsz < params->size ? -EINVAL : 0;
}

const ipc_kind_ops shm_kind_ops = { .create = shm_segment_create, .associate = shm_segment_associate,
	.more_checks = shm_extra_check };

// --- attachments ---------------------------------------------------------------------

shm_attach_file* attach_of(vm_area_struct* v) { return static_cast<shm_attach_file*>(v->vm_file->private_data); }

// Counts one more mapping. shm_file_mmap calls it by hand for a new mapping, as the memory manager
// calls open only when it duplicates or splits an existing one, as in fork.
void shm_vm_open(vm_area_struct* v)
{
	shm_attach_file* sfd = attach_of(v);
	ipc_locked locked(shm_ids(sfd->ns), sfd->id, ipc_find::slot);
	if (!locked)
		return;
	ipc_shm_segment* s = seg_of(locked.get());
	s->atime = ipc_now();
	s->lpid = ipc_tgid();
	s->nattch++;
}

// Drops one mapping, and destroys the segment if it was the last and removal is pending. The table
// is write-locked from the start because shm_segment_destroy requires it. This runs with mmap_sem
// held, so mmap_sem must be taken before rw_mutex everywhere.
void shm_vm_close(vm_area_struct* v)
{
	shm_attach_file* sfd = attach_of(v);
	ipc_ns* ns = sfd->ns;
	rwsem_write_guard g(&ns->ids[IPC_KIND_SHM].rw_mutex);
	ipc_locked locked(shm_ids(ns), sfd->id, ipc_find::slot);
	if (!locked)
		return;
	ipc_shm_segment* s = seg_of(locked.get());
	s->lpid = ipc_tgid();
	s->dtime = ipc_now();
	s->nattch--;
	if (!s->nattch && (locked->mode & SHM_DEST))
		shm_segment_destroy(ns, locked);
}

// Calls fault without a null check; shm_file_mmap refuses a mapping whose operations lack it.
unsigned shm_vm_fault(vm_area_struct* v, vm_fault_info* vmf) { return attach_of(v)->vm_ops->fault(v, vmf); }

// The hook is present for each attachment, so a backing file without page_mkwrite is answered with
// 0, which lets the write go ahead.
unsigned shm_vm_page_mkwrite(vm_area_struct* v, vm_fault_info* vmf)
{
	const vm_operations* ops = attach_of(v)->vm_ops;
	return ops->page_mkwrite ? ops->page_mkwrite(v, vmf) : 0;
}

const vm_operations shm_vm_ops = {
	.open = shm_vm_open,
	.close = shm_vm_close,
	.fault = shm_vm_fault,
	.page_mkwrite = shm_vm_page_mkwrite,
	.access = nullptr,
};

// Lets the backing file set up the mapping, then swaps in shm_vm_ops so that open and close are
// counted here while faults are still passed down.
int shm_file_mmap(file* f, vm_area_struct* v)
{
	auto* sfd = static_cast<shm_attach_file*>(f->private_data);
	int err = sfd->backing->f_op->mmap(sfd->backing, v);
	if (err)
		return err;
	if (!v->vm_ops || !v->vm_ops->fault)
		return -EINVAL;
	// Save before overwriting: the fault handlers reach the backing file's operations only through
	// this copy.
	sfd->vm_ops = v->vm_ops;
	v->vm_ops = &shm_vm_ops;
	shm_vm_open(v);
	return 0;
}

int shm_file_release(inode*, file* f)
{
	kfree(f->private_data);
	f->private_data = nullptr;
	return 0;
}

int shm_file_fsync(file* f, dentry*, int datasync)
{
	auto* sfd = static_cast<shm_attach_file*>(f->private_data);
	if (!sfd->backing->f_op->fsync)
		return -EINVAL;
	return sfd->backing->f_op->fsync(sfd->backing, sfd->backing->f_path.dentry, datasync);
}

// An attach of a huge-page segment needs an area the backing file accepts.
unsigned long shm_file_area_find(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
	unsigned long flags)
{
	auto* sfd = static_cast<shm_attach_file*>(f->private_data);
	return get_unmapped_area(sfd->backing, addr, len, pgoff, flags);
}

const file_ops shm_file_ops = {
	.mmap = shm_file_mmap,
	.release = shm_file_release,
	.fsync = shm_file_fsync,
	.get_unmapped_area = reinterpret_cast<void*>(shm_file_area_find),
};

} // namespace

// Works in three steps: check access and take a temporary attach count, map without the segment
// lock, then give the count back. A successful attach to an unused segment takes nattch from 0 to
// 1, to 2 in shm_vm_open, and back to 1. *out is written only on success.
long shm_do_attach(int id, unsigned long addr, int flags, unsigned long* out)
{
	if (id < 0)
		return -EINVAL;
	if (addr) {
		if (addr & (PAGE_SIZE - 1)) {
			if (!(flags & SHM_RND))
				return -EINVAL;
			// With 4 KiB pages, SHM_RND turns 0x10001234 into 0x10001000.
			addr &= PAGE_MASK;
		}
	} else if (flags & SHM_REMAP) {
		return -EINVAL;
	}
	unsigned long prot, fmode;
	// The permission bits asked of ipc_check_mode, set for owner, group and others alike. A
	// read-only attach with SHM_EXEC asks for 0444 | 0111 = 0555.
	u16 want;
	unsigned long mflags = MAP_SHARED;
	if (addr)
		mflags |= MAP_FIXED;
	if (flags & SHM_RDONLY) {
		prot = PROT_READ;
		want = 0444;
		fmode = FMODE_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		want = 0666;
		fmode = FMODE_READ | FMODE_WRITE;
	}
	if (flags & SHM_EXEC) {
		prot |= PROT_EXEC;
		want |= 0111;
	}
	ipc_ns* ns = current_ipc_ns();
	ipc_shm_segment* s;
	file* backing;
	size_t size;
	{
		ipc_locked locked(shm_ids(ns), id, ipc_find::id);
		if (!locked)
			return locked.error();
		ipc_object* o = locked.get();
		if (ipc_check_mode(o, want))
			return -EACCES;
		int err = security_shm_may_shmat(o, reinterpret_cast<char*>(addr), flags);
		if (err)
			return err;
		s = seg_of(o);
		// The attach count keeps the segment while it is mapped unlocked.
		s->nattch++;
		backing = s->backing;
		// Keeps the backing file usable through the unlocked part; dropped by the fput after the
		// mapping attempt.
		file_get(backing);
		// The file's size, not segsz, so that a huge-page segment is mapped in whole huge pages.
		size = static_cast<size_t>(backing->f_path.dentry->d_inode->i_size);
	}

	long result;
	auto* sfd = kzalloc_obj<shm_attach_file>(GFP_KERNEL);
	file* f = nullptr;
	if (sfd)
		f = alloc_file(backing->f_path.mnt, dget(backing->f_path.dentry), static_cast<unsigned>(fmode),
			&shm_file_ops);
	if (!f) {
		if (sfd)
			dput(backing->f_path.dentry);
		// sfd may be null here, which kfree accepts. The dput above is needed only when alloc_file
		// was reached, since only then was the dentry reference taken.
		kfree(sfd);
		result = -ENOMEM;
	} else {
		sfd->id = id;
		sfd->ns = ns;
		sfd->backing = backing;
		f->private_data = sfd;
		f->f_flags = (flags & SHM_RDONLY) ? O_RDONLY : O_RDWR;
		mm_struct* mm = current->mm;
		{
			rwsem_write_guard g(&mm->mmap_sem);
			result = 0;
			if (addr && !(flags & SHM_REMAP)) {
				// find_vma gives the first area ending above addr, so it overlaps if it begins
				// before addr + size. For addr 0x10000 and size 0x3000, an area at 0x12000 is
				// refused and one at 0x13000 is not.
				vm_area_struct* v = find_vma(mm, addr);
				if (v && v->vm_begin < addr + size)
					result = -EINVAL;
				// Leave room for the stack to grow.
				if (!result && addr < mm->start_stack && addr > mm->start_stack - size - PAGE_SIZE * 5)
					result = -EINVAL;
			}
			if (!result) {
				mm_map_lock_as_current(mm);
				unsigned long r = do_mmap_pgoff(f, addr, size, prot, mflags, 0);
				if (IS_ERR_VALUE(r))
					result = static_cast<long>(r);
				else
					*out = r;
			}
		}
		// Drops the creation reference. A successful mapping holds its own; after a failure this
		// is the last one, and shm_file_release frees sfd.
		fput(f);
	}
	fput(backing);

	// mmap_sem has been released by now. Taking rw_mutex inside it would be in order, but the
	// reverse would deadlock against shm_vm_close.
	rwsem_write_guard g(&ns->ids[IPC_KIND_SHM].rw_mutex);
	ipc_locked locked(shm_ids(ns), id, ipc_find::slot);
	if (!locked)
		return result;   // cannot happen: the attach count held it
	// If the segment was marked for removal during the attach and nothing is mapped, this was the
	// last count and the segment is destroyed here.
	s->nattch--;
	if (!s->nattch && (locked->mode & SHM_DEST))
		shm_segment_destroy(ns, locked);
	return result;
}

// ipc_get_or_create does the key lookup and calls back through shm_kind_ops to create a segment or
// check an existing one.
long sys_shmget(s32 key, unsigned long size, int flags)
{
	ipc_ns* ns = current_ipc_ns();
	ipc_get_params p = { .key = key, .flags = flags, .size = size };
	return ipc_get_or_create(ns, shm_ids(ns), &shm_kind_ops, &p);
}

// Detaches the pieces of an attachment, which may have been split since by partial unmapping or
// protection changes. Returns -EINVAL if no piece matches addr.
long sys_shmdt(unsigned long addr)
{
	if (addr & (PAGE_SIZE - 1))
		return -EINVAL;
	mm_struct* mm = current->mm;
	rwsem_write_guard g(&mm->mmap_sem);
	long result = -EINVAL;
	// The first mapping at or above addr that is this segment's piece
	// starting where the attach began, then every further piece within
	// the segment's size.
	vm_area_struct* v = find_vma(mm, addr);
	size_t size = 0;
	while (v) {
		// Read the successor first, as do_munmap may free v.
		vm_area_struct* next = v->vm_succ;
		// A piece belongs to an attach at addr if its distance from addr equals its offset in the
		// file. With 4 KiB pages and addr 0x40000000, a piece at 0x40002000 must have page offset
		// 2.
		if (v->vm_ops == &shm_vm_ops && v->vm_begin - addr == (v->vm_file_pgoff << PAGE_SHIFT)) {
			size = static_cast<size_t>(attach_of(v)->backing->f_path.dentry->d_inode->i_size);
			(void)do_munmap(mm, v->vm_begin, v->vm_limit - v->vm_begin);
			result = 0;
			v = next;
			break;
		}
		v = next;
	}
	if (result)
		return result;
	// Mappings cover whole pages, so the size is rounded up; otherwise the last piece would end
	// past the bound below and be left mapped.
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	while (v && v->vm_limit - addr <= size) {
		vm_area_struct* next = v->vm_succ;
		if (v->vm_ops == &shm_vm_ops && v->vm_begin - addr == (v->vm_file_pgoff << PAGE_SHIFT))
			(void)do_munmap(mm, v->vm_begin, v->vm_limit - v->vm_begin);
		v = next;
	}
	return 0;
}

namespace {

// Both commands return the highest slot in use, which lets a caller walk the slots with SHM_STAT.
// An empty table also gives 0.
long shmctl_info(ipc_ns* ns, int cmd, int version, user_ptr<void> buf)
{
	int err = security_shm_may_shmctl(nullptr, cmd);
	if (err)
		return err;
	if (cmd == IPC_INFO) {
		shminfo64 si = {};
		si.shmmax = ns->shm_ctlmax;
		si.shmmin = 1;
		si.shmmni = si.shmseg = ns->shm_ctlmni;
		si.shmall = ns->shm_ctlall;
		if (version == IPC_64) {
			if (copy_out(buf.cast<shminfo64>(), si))
				return -EFAULT;
		} else {
			shminfo old = {};
			// The old layout has a signed 32-bit field, so a larger limit is reported as
			// 0x7fffffff.
			old.shmmax = si.shmmax > 0x7fffffffu ? 0x7fffffff : static_cast<s32>(si.shmmax);
			old.shmmin = 1;
			old.shmmni = old.shmseg = static_cast<s32>(si.shmmni);
			old.shmall = static_cast<s32>(si.shmall);
			if (copy_out(buf.cast<shminfo>(), old))
				return -EFAULT;
		}
		rwsem_read_guard g(&shm_ids(ns)->rw_mutex);
		int highest = ipc_highest_slot(shm_ids(ns));
		return highest < 0 ? 0 : highest;
	}
	shm_info info = {};
	int highest;
	{
		rwsem_read_guard g(&shm_ids(ns)->rw_mutex);
		ipc_id_table* t = shm_ids(ns);
		info.used_ids = t->in_use;
		int seen = 0;
		// Stops once in_use objects have been seen, so a sparse tail of the table is not scanned.
		for (int slot = 0; slot < IPC_SLOTS && seen < t->in_use; slot++) {
			ipc_object* o = t->slots.find(slot);
			if (!o)
				continue;
			seen++;
			file* b = seg_of(o)->backing;
			unsigned long pages = b->f_mapping->nrpages;
			// A huge-page file counts its cache in huge pages. At 2 MiB against 4 KiB, 3 of them
			// become 3 * 512 = 1536.
			if (is_file_hugepages(b))
				pages *= HPAGE_SIZE / PAGE_SIZE;
			info.shm_rss += static_cast<u32>(pages);
		}
		info.shm_tot = ns->shm_tot;
		highest = ipc_highest_slot(t);
	}
	if (copy_out(buf.cast<shm_info>(), info))
		return -EFAULT;
	return highest < 0 ? 0 : highest;
}

// SHM_STAT takes a slot number and returns the segment's id; IPC_STAT takes an id and returns 0.
long shmctl_stat(ipc_ns* ns, int id, int cmd, int version, user_ptr<void> buf)
{
	// Zeroed because the whole structure goes to user space, and bytes left unset would carry old
	// stack contents.
	shmid64_ds d = {};
	long result;
	{
		ipc_locked locked(shm_ids(ns), id, cmd == SHM_STAT ? ipc_find::slot : ipc_find::id);
		if (!locked)
			return locked.error();
		ipc_object* o = locked.get();
		result = cmd == SHM_STAT ? o->id : 0;
		if (ipc_check_mode(o, 0444))
			return -EACCES;
		int err = security_shm_may_shmctl(o, cmd);
		if (err)
			return err;
		ipc_shm_segment* s = seg_of(o);
		ipc_perm_fill64(o, &d.perm);
		d.segsz = static_cast<u32>(s->segsz);
		d.atime = s->atime;
		d.dtime = s->dtime;
		d.ctime = s->ctime;
		d.cpid = static_cast<u32>(s->cpid);
		d.lpid = static_cast<u32>(s->lpid);
		d.nattch = static_cast<u32>(s->nattch);
	}
	// The copy runs after the segment lock is released, since touching user memory may fault and
	// sleep.
	if (version == IPC_64)
		return copy_out(buf.cast<shmid64_ds>(), d) ? -EFAULT : result;
	shmid_ds old = {};
	ipc_perm_to_old(&d.perm, &old.perm);
	old.segsz = d.segsz;
	old.atime = d.atime;
	old.dtime = d.dtime;
	old.ctime = d.ctime;
	// The old layout keeps only 16 bits: a pid of 70000 is reported as 4464.
	old.cpid = static_cast<u16>(d.cpid);
	old.lpid = static_cast<u16>(d.lpid);
	old.nattch = static_cast<u16>(d.nattch);
	return copy_out(buf.cast<shmid_ds>(), old) ? -EFAULT : result;
}

long shmctl_lock(ipc_ns* ns, int id, int cmd)
{
	ipc_locked locked(shm_ids(ns), id, ipc_find::id);
	if (!locked)
		return locked.error();
	ipc_object* o = locked.get();
	long err = 0;
	// Without the capability the caller must be the owner or creator. A zero memlock limit stops
	// SHM_LOCK but not SHM_UNLOCK.
	if (!capable(CAP_IPC_LOCK)) {
		uid_t euid = current_euid();
		if (euid != o->uid && euid != o->cuid)
			err = -EPERM;
		if (cmd == SHM_LOCK && !task_rlimit(current, RLIMIT_MEMLOCK))
			err = -EPERM;
	}
	if (!err)
		err = security_shm_may_shmctl(o, cmd);
	ipc_shm_segment* s = seg_of(o);
	// Huge pages are never reclaimed: locking them changes nothing.
	if (!err && is_file_hugepages(s->backing))
		return 0;
	// Locking an already locked segment succeeds without a second charge, and the first locker
	// stays the one accounted.
	if (!err && cmd == SHM_LOCK && !(o->mode & SHM_LOCKED)) {
		user_account* user = current_cred()->account;
		err = shm_lock_charge(s->segsz, user);
		if (!err) {
			o->mode |= SHM_LOCKED;
			s->lock_user = user_account_ref(user);
			(void)shmem_set_locked(s->backing, 1, user);
		}
	} else if (!err && cmd == SHM_UNLOCK && (o->mode & SHM_LOCKED)) {
		// The charge goes back to the account recorded at lock time, which need not be the
		// caller's.
		shm_lock_uncharge(s->segsz, s->lock_user);
		user_account* user = s->lock_user;
		s->lock_user = nullptr;
		o->mode &= static_cast<u16>(~SHM_LOCKED);
		// The rescan of the file's pages runs outside the segment's lock.
		file* backing = s->backing;
		// Once the segment is unlocked it may be destroyed at any moment, so the file needs its
		// own reference.
		file_get(backing);
		locked.unlock();
		(void)shmem_set_locked(backing, 0, user);
		fput(backing);
		user_account_put(user);
		return 0;
	}
	return err;
}

long shmctl_change(ipc_ns* ns, int id, int cmd, int version, user_ptr<void> buf)
{
	// User data is copied in before any lock is taken: a fault needs mmap_sem, which must come
	// before rw_mutex. For IPC_RMID this stays zero and unused.
	ipc64_perm perm = {};
	if (cmd == IPC_SET) {
		if (version == IPC_64) {
			shmid64_ds d;
			if (copy_in(&d, buf.cast<shmid64_ds>()))
				return -EFAULT;
			perm = d.perm;
		} else {
			shmid_ds d;
			if (copy_in(&d, buf.cast<shmid_ds>()))
				return -EFAULT;
			perm.uid = d.perm.uid;
			perm.gid = d.perm.gid;
			perm.mode = d.perm.mode;
		}
	}
	rwsem_write_guard g(&ns->ids[IPC_KIND_SHM].rw_mutex);
	ipc_locked locked(&ns->ids[IPC_KIND_SHM], id, ipc_for_change);
	if (!locked)
		return locked.error();
	ipc_object* o = locked.get();
	int err = security_shm_may_shmctl(o, cmd);
	if (err)
		return err;
	if (cmd == IPC_RMID) {
		// The count includes an attach still in progress, so a removal at that moment only marks
		// the segment and leaves destruction to whoever drops the last count.
		if (seg_of(o)->nattch) {
			o->mode |= SHM_DEST;
			o->key = IPC_PRIVATE;
		} else {
			shm_segment_destroy(ns, locked);
		}
		return 0;
	}
	ipc_perm_update(&perm, o);
	seg_of(o)->ctime = ipc_now();
	return 0;
}

// The columns follow the heading registered in shm_boot_init; change both together.
int shm_print_line(seq_stream* m, ipc_object* o)
{
	ipc_shm_segment* s = seg_of(o);
	return seq_printf(m, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu\n", o->key, o->id,
		o->mode, static_cast<unsigned long>(s->segsz), s->cpid, s->lpid, s->nattch, o->uid, o->gid, o->cuid,
		o->cgid, static_cast<unsigned long>(s->atime), static_cast<unsigned long>(s->dtime),
		static_cast<unsigned long>(s->ctime));
}

} // namespace

long sys_shmctl(int id, int cmd, user_ptr<void> buf)
{
	if (cmd < 0 || id < 0)
		return -EINVAL;
	// Takes cmd by address, so it must run before the range check and the switch, which use the
	// resulting value.
	int version = ipc_cmd_version(&cmd);
	if ((cmd >= 4 && cmd <= 10) || cmd >= 15)
		return -EINVAL;
	ipc_ns* ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
	case SHM_INFO:
		return shmctl_info(ns, cmd, version, buf);
	case IPC_STAT:
	case SHM_STAT:
		return shmctl_stat(ns, id, cmd, version, buf);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_lock(ns, id, cmd);
	case IPC_RMID:
	case IPC_SET:
		return shmctl_change(ns, id, cmd, version, buf);
	}
	return -EINVAL;
}

void shm_boot_init()
{
	ipc_ns* ns = &init_ipc_ns;
	// A limit in bytes (32 MiB), while shm_ctlall below counts pages (8 GiB with 4 KiB pages).
	// shm_ctlmni counts segments, and shm_segment_create further caps it at IPC_SLOTS.
	ns->shm_ctlmax = 0x2000000;
	ns->shm_ctlall = 0x200000;
	ns->shm_ctlmni = 4096;
	ns->shm_tot = 0;
	ipc_id_table_init(shm_ids(ns));
	sysvipc_view_register("sysvipc/shm",
		"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime\n",
		IPC_KIND_SHM, shm_print_line);
}

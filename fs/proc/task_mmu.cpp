// The memory views of a process: "maps" (the mapped areas in address
// order, one line each) and "smaps" (the same lines with the page counts
// of each area), the reference-bit reset "clear_refs" and the page-frame
// table "pagemap".  The mapping semaphore is released between read calls;
// the area streams resume after the address where the previous call
// stopped, so areas added meanwhile neither repeat nor skip lines.  The
// vDSO's gate area, when the process has one, follows the last area.
#include <asm/vdso.h>
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/err.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pid.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>
#include "internal.h"
#include "task_views.h"

// Returns the space with its semaphore held for reading (the sequence's
// stop lets it go), or nothing held.
mm_struct* proc_maps_mm_get(task_struct* task) __no_lock_analysis
{
	mm_struct* mm = get_task_mm(task);
	if (!mm)
		return nullptr;
	if (mm != current->mm && !ptrace_access_permitted(task, 1)) {
		mmput(mm);
		return nullptr;
	}
	down_read(&mm->mmap_sem);
	return mm;
}

namespace {

struct proc_maps_read_state {
	pid* task_pid;
	task_struct* task;   // during one read call
	mm_struct* mm;
	loff_t resume_pos;   // the position whose area starts at or above resume_addr
	unsigned long resume_addr;
};

void* maps_start(seq_stream* m, loff_t* pos)
{
	auto* st = static_cast<proc_maps_read_state*>(m->owner_data);
	st->task = pid_task_get_ref(st->task_pid, PIDTYPE_PID);
	if (!st->task)
		return nullptr;
	st->mm = proc_maps_mm_get(st->task);
	if (!st->mm)
		return nullptr;
	vm_area_struct* v;
	vm_area_struct* gate = mm_gate_vma(st->mm);
	if (*pos && *pos == st->resume_pos) {
		v = find_vma(st->mm, st->resume_addr);
		if (!v && gate && st->resume_addr <= gate->vm_begin)
			v = gate;
	} else {
		v = st->mm->vma_list;
		loff_t i = 0;
		for (; v && i < *pos; i++)
			v = v->vm_succ;
		if (!v && i == *pos)
			v = gate;
	}
	return v;
}

void* maps_next(seq_stream* m, void* cur, loff_t* pos)
{
	auto* st = static_cast<proc_maps_read_state*>(m->owner_data);
	auto* v = static_cast<vm_area_struct*>(cur);
	++*pos;
	st->resume_pos = *pos;
	st->resume_addr = v->vm_limit;
	vm_area_struct* gate = mm_gate_vma(st->mm);
	if (v == gate)
		return nullptr;
	return v->vm_succ ? v->vm_succ : gate;
}

void maps_stop(seq_stream* m, void*) __no_lock_analysis
{
	auto* st = static_cast<proc_maps_read_state*>(m->owner_data);
	if (st->mm) {
		up_read(&st->mm->mmap_sem);
		mmput(st->mm);
		st->mm = nullptr;
	}
	if (st->task) {
		put_task_struct(st->task);
		st->task = nullptr;
	}
}

void pad_to(seq_stream* m, int len)
{
	int n = 25 + static_cast<int>(sizeof(void*)) * 6 - len;
	if (n < 1)
		n = 1;
	seq_printf(m, "%*c", n, ' ');
}

int proc_vma_line_show(seq_stream* m, void* cur)
{
	auto* v = static_cast<vm_area_struct*>(cur);
	mm_struct* mm = v->vm_owner;
	file* f = v->vm_file;
	unsigned long flags = v->vm_flags;
	u32 dev = 0;
	unsigned long ino = 0;
	unsigned long long off = 0;
	if (f) {
		inode* i = f->f_path.dentry->d_inode;
		dev = i->i_sb->s_dev;
		ino = i->i_ino;
		off = static_cast<unsigned long long>(v->vm_file_pgoff) << PAGE_SHIFT;
	}
	// The line as far as the name, then the name padded to one column.
	char head[96];
	int len = snprintf(head, sizeof(head), "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", v->vm_begin, v->vm_limit,
		flags & VM_PERM_READ ? 'r' : '-', flags & VM_PERM_WRITE ? 'w' : '-', flags & VM_PERM_EXEC ? 'x' : '-',
		flags & VM_ALLOW_SHARE ? 's' : 'p', off, MAJOR(dev), MINOR(dev), ino);
	seq_puts(m, head);
	const char* name = nullptr;
	if (f) {
		pad_to(m, len);
		seq_path(m, &f->f_path, "\n");
	} else if (!mm) {
		name = "[vdso]";
	} else if (mm->context.vdso_base && v->vm_begin == mm->context.vdso_base) {
		name = "[vdso]";
	} else if (v->vm_begin <= mm->heap_start && v->vm_limit >= mm->heap_end) {
		name = "[heap]";
	} else if (v->vm_begin <= mm->start_stack && v->vm_limit >= mm->start_stack) {
		name = "[stack]";
	}
	if (name) {
		pad_to(m, len);
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
	return 0;
}

const seq_ops proc_pid_maps_ops = { .start = maps_start, .stop = maps_stop, .next = maps_next,
	.show = proc_vma_line_show };

// ---------------------------------------------------------------- smaps

// Whether an area's pages are walked one by one: huge-page areas and the
// large buffers of the user-space driver device are not.
bool area_walkable(const vm_area_struct* v)
{
	return v->vm_owner && !(v->vm_flags & (VM_HUGE_PAGES | VM_UDRV));
}

// The page of a present entry of area v, when it is a normal page.
page* normal_page_of(vm_area_struct* v, unsigned long addr, pte_t e)
{
	if (!(e & _PAGE_PRESENT) && !(e & PTE_NO_ACCESS))
		return nullptr;
	if (e & PTE_RAW_FRAME)
		return nullptr;
	if ((e >> PAGE_SHIFT) >= max_mapnr)
		return nullptr;
	return pte_to_normal_page(v, addr, e);
}

// Per-area sums in bytes; the proportional size in bytes << 12 so that
// a page shared n ways adds its exact share.
struct smaps_acc {
	vm_area_struct* vma;
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, swap;
	u64 pss;
};

int smaps_pte(pte_t* pte, unsigned long addr, unsigned long, page_walk_ops* w)
{
	auto* acc = static_cast<smaps_acc*>(w->walk_private);
	pte_t e = *pte;
	if (!pte_present(e)) {
		if (!pte_none(e) && !pte_is_file(e))
			acc->swap += PAGE_SIZE;
		return 0;
	}
	acc->resident += PAGE_SIZE;
	page* p = normal_page_of(acc->vma, addr, e);
	if (!p)
		return 0;
	if ((e & _PAGE_ACCESSED) || page_test(p, PAGE_REFERENCED))
		acc->referenced += PAGE_SIZE;
	int mappings = p->mapcount + 1;
	bool dirty = e & _PAGE_DIRTY;
	if (mappings >= 2) {
		(dirty ? acc->shared_dirty : acc->shared_clean) += PAGE_SIZE;
		acc->pss += (static_cast<u64>(PAGE_SIZE) << 12) / static_cast<u64>(mappings);
	} else {
		(dirty ? acc->private_dirty : acc->private_clean) += PAGE_SIZE;
		acc->pss += static_cast<u64>(PAGE_SIZE) << 12;
	}
	return 0;
}

int proc_smaps_show(seq_stream* m, void* cur)
{
	auto* v = static_cast<vm_area_struct*>(cur);
	smaps_acc acc = {};
	acc.vma = v;
	if (area_walkable(v)) {
		page_walk_ops w = {};
		w.visit_pte = smaps_pte;
		w.walk_mm = v->vm_owner;
		w.walk_private = &acc;
		(void)mm_walk_page_tables(v->vm_begin, v->vm_limit, &w);
	}
	proc_vma_line_show(m, v);
	unsigned long page_kb = (v->vm_flags & VM_HUGE_PAGES) ? 4096 : PAGE_SIZE >> 10;
	seq_printf(m,
		"Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
		"Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
		"Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nSwap:           %8lu kB\n"
		"KernelPageSize: %8lu kB\nMMUPageSize:    %8lu kB\n",
		(v->vm_limit - v->vm_begin) >> 10, acc.resident >> 10, static_cast<unsigned long>(acc.pss >> 22),
		acc.shared_clean >> 10, acc.shared_dirty >> 10, acc.private_clean >> 10, acc.private_dirty >> 10,
		acc.referenced >> 10, acc.swap >> 10, page_kb, page_kb);
	return 0;
}

const seq_ops proc_pid_smaps_ops = { .start = maps_start, .stop = maps_stop, .next = maps_next,
	.show = proc_smaps_show };

int maps_open_with(inode* ino, file* f, const seq_ops* ops)
{
	auto* st = kzalloc_obj<proc_maps_read_state>(GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	st->task_pid = get_pid(PROC_I(ino)->task_pid);
	if (int err = seq_open(f, ops)) {
		put_pid(st->task_pid);
		kfree(st);
		return err;
	}
	static_cast<seq_stream*>(f->private_data)->owner_data = st;
	return 0;
}

int proc_maps_open(inode* ino, file* f) { return maps_open_with(ino, f, &proc_pid_maps_ops); }
int proc_smaps_open(inode* ino, file* f) { return maps_open_with(ino, f, &proc_pid_smaps_ops); }

int proc_maps_release(inode* ino, file* f)
{
	auto* st = static_cast<proc_maps_read_state*>(static_cast<seq_stream*>(f->private_data)->owner_data);
	put_pid(st->task_pid);
	kfree(st);
	return seq_release(ino, f);
}

// ---------------------------------------------------------------- clear_refs

int clear_refs_pte(pte_t* pte, unsigned long addr, unsigned long, page_walk_ops* w)
{
	auto* v = static_cast<vm_area_struct*>(w->walk_private);
	pte_t e = *pte;
	if (!pte_present(e))
		return 0;
	page* p = normal_page_of(v, addr, e);
	if (!p)
		return 0;
	(void)pte_test_clear_accessed(pte);
	page_clear(p, PAGE_REFERENCED);
	return 0;
}

// Write-only: there is nothing to read.
int clear_refs_open(inode*, file* f) { return (f->f_mode & FMODE_READ) ? -EACCES : 0; }

ssize_t clear_refs_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	char text[13] = {};
	if (count > sizeof(text) - 1)
		count = sizeof(text) - 1;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	char* end;
	unsigned long v = simple_strtoul(text, &end, 0);
	if (!v)
		return -EINVAL;
	if (*end == '\n')
		end++;
	task_struct* task = pid_task_get_ref(PROC_I(f->f_path.dentry->d_inode)->task_pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	if (mm_struct* mm = get_task_mm(task)) {
		down_read(&mm->mmap_sem);
		for (vm_area_struct* a = mm->vma_list; a; a = a->vm_succ) {
			if (!area_walkable(a))
				continue;
			page_walk_ops w = {};
			w.visit_pte = clear_refs_pte;
			w.walk_mm = mm;
			w.walk_private = a;
			(void)mm_walk_page_tables(a->vm_begin, a->vm_limit, &w);
		}
		if (mm == current->mm)
			mm_flush_tlb(mm);
		up_read(&mm->mmap_sem);
		mmput(mm);
	}
	put_task_struct(task);
	return end > text ? end - text : -EIO;
}

// ---------------------------------------------------------------- pagemap

constexpr u64 PM_PRESENT = 4ull << 61;
constexpr u64 pm_shift(unsigned s) { return static_cast<u64>(s) << 55; }
constexpr u64 PM_NOT_PRESENT = pm_shift(PAGE_SHIFT);
constexpr unsigned PM_CHUNK = 512;   // entries gathered per walk
static_assert(pm_shift(12) + PM_PRESENT == 0x8600000000000000ull);
static_assert(pm_shift(22) + PM_PRESENT == 0x8B00000000000000ull);

struct pagemap_walk {
	u64* out;
	unsigned long base;   // the address of out[0]
	mm_struct* mm;
};

int pagemap_pte(pte_t* pte, unsigned long addr, unsigned long end, page_walk_ops* w)
{
	auto* pw = static_cast<pagemap_walk*>(w->walk_private);
	pte_t e = *pte;
	bool large = pte == &pw->mm->page_dir[pgd_index(addr)];
	for (unsigned long a = addr; a < end; a += PAGE_SIZE) {
		u64 entry = PM_NOT_PRESENT;
		if (large && (e & _PAGE_PRESENT))
			entry = PM_PRESENT | pm_shift(22) | (((e & ~0x3FFFFFu) >> PAGE_SHIFT) + ((a >> PAGE_SHIFT) & 1023));
		else if (!large && pte_present(e))
			entry = PM_PRESENT | pm_shift(PAGE_SHIFT) | (e >> PAGE_SHIFT);
		pw->out[(a - pw->base) >> PAGE_SHIFT] = entry;
	}
	return 0;
}

int pagemap_hole(unsigned long addr, unsigned long end, page_walk_ops* w)
{
	auto* pw = static_cast<pagemap_walk*>(w->walk_private);
	for (unsigned long a = addr; a < end; a += PAGE_SIZE)
		pw->out[(a - pw->base) >> PAGE_SHIFT] = PM_NOT_PRESENT;
	return 0;
}

// Entries are gathered a chunk at a time under the mapping semaphore and
// copied out after it is released, so a fault on the reader's buffer
// never happens with the semaphore held.
ssize_t proc_pagemap_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos)
{
	task_struct* task = pid_task_get_ref(PROC_I(f->f_path.dentry->d_inode)->task_pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	ssize_t ret = -EACCES;
	mm_struct* mm = nullptr;
	u64* chunk = nullptr;
	if (!ptrace_access_permitted(task, 1))
		goto out;
	ret = -EINVAL;
	if ((*pos % 8) || (count % 8) || *pos < 0)
		goto out;
	ret = 0;
	if (!count || !(mm = get_task_mm(task)))
		goto out;
	ret = -ENOMEM;
	chunk = kmalloc_array<u64>(PM_CHUNK, GFP_KERNEL);
	if (!chunk)
		goto out;
	ret = 0;
	{
		u64 first = static_cast<u64>(*pos) / 8;
		unsigned long addr = first >= (TASK_SIZE >> PAGE_SHIFT) ? TASK_SIZE : static_cast<unsigned long>(first) << PAGE_SHIFT;
		while (count >= 8 && addr < TASK_SIZE) {
			unsigned long n = count / 8 < PM_CHUNK ? count / 8 : PM_CHUNK;
			unsigned long end = (TASK_SIZE - addr) >> PAGE_SHIFT < n ? TASK_SIZE : addr + (n << PAGE_SHIFT);
			n = (end - addr) >> PAGE_SHIFT;
			pagemap_walk pw = { chunk, addr, mm };
			page_walk_ops w = {};
			w.visit_pte = pagemap_pte;
			w.visit_hole = pagemap_hole;
			w.walk_mm = mm;
			w.walk_private = &pw;
			down_read(&mm->mmap_sem);
			(void)mm_walk_page_tables(addr, end, &w);
			up_read(&mm->mmap_sem);
			if (copy_to_user(buf, chunk, n * sizeof(u64))) {
				ret = -EFAULT;
				break;
			}
			buf += n * sizeof(u64);
			count -= n * sizeof(u64);
			ret += static_cast<ssize_t>(n * sizeof(u64));
			*pos += static_cast<loff_t>(n * sizeof(u64));
			addr = end;
		}
	}
out:
	kfree(chunk);
	if (mm)
		mmput(mm);
	put_task_struct(task);
	return ret;
}


} // namespace

// Seeking of "mem" and "pagemap": any position is accepted (they are
// addressed by user virtual address, which may look negative as loff_t).
loff_t proc_any_pos_lseek(file* f, loff_t off, int whence)
{
	switch (whence) {
	case 0:
		f->f_pos = off;
		break;
	case 1:
		f->f_pos += off;
		break;
	default:
		return -EINVAL;
	}
	return f->f_pos;
}

const file_ops proc_maps_fops = { .llseek = seq_lseek, .read = seq_read, .open = proc_maps_open,
	.release = proc_maps_release };
const file_ops proc_smaps_fops = { .llseek = seq_lseek, .read = seq_read, .open = proc_smaps_open,
	.release = proc_maps_release };
const file_ops proc_clear_refs_fops = { .write = clear_refs_write, .open = clear_refs_open };
const file_ops proc_pagemap_fops = { .llseek = proc_any_pos_lseek, .read = proc_pagemap_read };

// "maps": the mapped areas of a process in address order, one line each.
// The mapping semaphore is released between read calls; the stream
// resumes after the address where the previous call stopped, so areas
// added meanwhile neither repeat nor skip lines.  The vDSO's gate area,
// when the process has one, follows the last area.
#include <asm/vdso.h>
#include <zuvex/cdev.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/pid.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include "internal.h"
#include "task_views.h"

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
	st->mm = get_task_mm(st->task);
	if (!st->mm)
		return nullptr;
	down_read(&st->mm->mmap_sem);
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

void maps_stop(seq_stream* m, void*)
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

int proc_maps_open(inode* ino, file* f)
{
	auto* st = static_cast<proc_maps_read_state*>(kzalloc(sizeof(proc_maps_read_state), GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	st->task_pid = get_pid(PROC_I(ino)->task_pid);
	if (int err = seq_open(f, &proc_pid_maps_ops)) {
		put_pid(st->task_pid);
		kfree(st);
		return err;
	}
	static_cast<seq_stream*>(f->private_data)->owner_data = st;
	return 0;
}

int proc_maps_release(inode* ino, file* f)
{
	auto* st = static_cast<proc_maps_read_state*>(static_cast<seq_stream*>(f->private_data)->owner_data);
	put_pid(st->task_pid);
	kfree(st);
	return seq_release(ino, f);
}

} // namespace

const file_ops proc_maps_fops = { .llseek = seq_lseek, .read = seq_read, .open = proc_maps_open,
	.release = proc_maps_release };

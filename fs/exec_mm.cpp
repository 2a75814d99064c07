// The address-space side of program loading, over the mapping code: a
// fresh address space, its installation at the point of no return, the
// stack area and the mapping calls the loaders make.
#include <asm/page.h>
#include <zuvex/proc_fs.h>
#include <zuvex/binfmts.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/mm.h>
#include <zuvex/mm_exec.h>
#include <zuvex/personality.h>
#include <zuvex/random.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>

mm_struct* exec_mm_alloc()
{
	return mm_struct_alloc();
}

void exec_mm_discard(mm_struct* mm)
{
	mmput(mm);
}

// The old space's semaphore is taken only when there is an old space.
int exec_mm_install(mm_struct* mm, file* exe) __no_lock_analysis
{
	task_struct* t = current;
	mm_struct* old = t->mm;
	mm_struct* active;
	// Leaving the old space: its robust futexes are released, a vfork
	// parent goes on and the child-tid word is cleared, while the old
	// space is still the one user addresses reach. The new image starts
	// without a robust list.
	mm_release_for_task(t, old);
	t->robust_head_addr = nullptr;
	if (old) {
		down_read(&old->mmap_sem);
		if (old->core_state) {
			up_read(&old->mmap_sem);
			return -EINTR;
		}
	}
	if (exe)
		mm_exe_file_replace(mm, exe);
	{
		// What a kernel thread runs on is read only here: a switch away
		// before this point let go of the space it had borrowed, and the
		// switch back in lent it another one (with its own reference).
		irq_save_guard g;
		active = t->running_mm;
		t->mm = mm;
		activate_mm(active, mm);
	}
	mm->owner = t;
	mm_choose_mmap_layout(mm);
	if (old) {
		up_read(&old->mmap_sem);
		mm_owner_reassign(old);
		mmput(old);
	} else if (active) {
		// A kernel thread ran on a borrowed address space.
		mmdrop(active);
	}
	return 0;
}

unsigned long* mm_flags_word(mm_struct* mm)
{
	return &mm->flags;
}

void exec_mm_set_arg_start(mm_struct* mm, unsigned long addr)
{
	mm->arg_start = addr;
}

unsigned long exec_layout_arg_start()
{
	return current->mm->arg_start;
}

void exec_layout_brk_set(unsigned long brk)
{
	current->mm->heap_start = current->mm->heap_end = brk;
}

void exec_layout_args_set(const exec_layout* l)
{
	mm_struct* mm = current->mm;
	mm->arg_start = l->arg_start;
	mm->arg_end = l->arg_end;
	mm->env_start = l->env_start;
	mm->env_end = l->env_end;
}

void exec_layout_code_set(const exec_layout* l)
{
	mm_struct* mm = current->mm;
	mm->start_code = l->start_code;
	mm->end_code = l->end_code;
	mm->start_data = l->start_data;
	mm->end_data = l->end_data;
	mm->start_stack = l->start_stack;
}

unsigned long* exec_mm_saved_auxv(mm_struct* mm)
{
	static_assert(sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]) == AT_VECTOR_WORDS);
	return mm->saved_auxv;
}

// The stack area: read, write, may-read, may-write, may-execute,
// grows-down, accounted; executable unless the program asked for a
// non-executable stack.
int exec_map_stack(unsigned long start, unsigned long len, int exec_mode)
{
	unsigned long vm_flags = VM_PERM_READ | VM_PERM_WRITE | VM_ALLOW_READ | VM_ALLOW_WRITE | VM_ALLOW_EXEC |
		VM_STACK_DOWN | VM_COMMIT_CHARGED;
	if (exec_mode == 2 || (exec_mode == 0 && (current->personality & READ_IMPLIES_EXEC)))
		vm_flags |= VM_PERM_EXEC;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	mm_map_lock_as_current(mm);
	unsigned long r = mm_map_region(nullptr, start, len, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, vm_flags, 0);
	up_write(&mm->mmap_sem);
	if (mm_result_is_error(r))
		return static_cast<int>(r);
	mm->start_stack = start + len;
	return 0;
}

int exec_stack_adopt_page(unsigned long addr, void* kpage)
{
	mm_struct* mm = current->mm;
	rwsem_read_guard g(&mm->mmap_sem);
	vm_area_struct* v = find_vma(mm, addr);
	if (!v || v->vm_begin > addr || !(v->vm_flags & VM_STACK_DOWN))
		return -EFAULT;
	return mm_install_anon_page(v, addr, virt_to_page(kpage));
}

unsigned long exec_do_mmap(file* f, unsigned long addr, unsigned long len, unsigned long prot,
	unsigned long flags, unsigned long offset)
{
	if (offset & ~PAGE_MASK)
		return static_cast<unsigned long>(-EINVAL);
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	mm_map_lock_as_current(mm);
	unsigned long r = do_mmap_pgoff(f, addr, len, prot, flags, offset >> PAGE_SHIFT);
	up_write(&mm->mmap_sem);
	return r;
}

unsigned long exec_do_brk(unsigned long addr, unsigned long len)
{
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	mm_map_lock_as_current(mm);
	unsigned long r = do_brk(addr, len);
	up_write(&mm->mmap_sem);
	return r;
}

int exec_do_munmap(unsigned long addr, unsigned long len)
{
	if (!len)
		return 0;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	int r = do_munmap(mm, addr, len);
	up_write(&mm->mmap_sem);
	return r;
}

// Below 8 KiB of random offset (none without randomisation), 16-byte aligned.
unsigned long user_stack_align_random(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= (random32() % 8192);
	return sp & ~15ul;
}

// A page-aligned start for the break somewhere in the 32 MiB above where
// the program's data left it; the old place when that range wraps.
unsigned long mm_randomized_brk_start(const mm_struct* mm)
{
	constexpr unsigned long BRK_RANDOM_RANGE = 0x2000000;
	unsigned long brk = (mm->heap_end + PAGE_SIZE - 1) & PAGE_MASK;
	if (brk < mm->heap_end || brk + BRK_RANDOM_RANGE < brk)
		return mm->heap_end;
	u32 r;
	get_random_bytes(&r, sizeof(r));
	return brk + ((r % (BRK_RANDOM_RANGE / PAGE_SIZE)) << PAGE_SHIFT);
}

bool exec_file_mappable(file* f)
{
	return f->f_op && f->f_op->mmap;
}

// The address-space side of program loading, over the mapping code.
// Interim: until user address spaces exist every exec fails here, before
// its point of no return.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/mm_exec.h>
#include <zuvex/sched.h>

mm_struct* exec_mm_alloc() { return ERR_PTR<mm_struct>(-ENOSYS); }
void exec_mm_discard(mm_struct*) {}
int exec_mm_install(mm_struct*, file*) { return -ENOSYS; }
unsigned long* mm_flags_word(mm_struct*)
{
	static unsigned long none;
	return &none;
}
void exec_mm_set_arg_start(mm_struct*, unsigned long) {}
unsigned long exec_layout_arg_start() { return 0; }
void exec_layout_brk_set(unsigned long) {}
void exec_layout_args_set(const exec_layout*) {}
void exec_layout_code_set(const exec_layout*) {}
unsigned long* exec_mm_saved_auxv(mm_struct*)
{
	static unsigned long v[42];
	return v;
}
int exec_map_stack(unsigned long, unsigned long, int) { return -ENOSYS; }
unsigned long exec_do_mmap(file*, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return static_cast<unsigned long>(-ENOSYS);
}
unsigned long exec_do_brk(unsigned long, unsigned long) { return static_cast<unsigned long>(-ENOSYS); }
int exec_do_munmap(unsigned long, unsigned long) { return -ENOSYS; }
unsigned long user_stack_align_random(unsigned long sp) { return sp & ~15ul; }
bool exec_file_mappable(file* f) { return f->f_op && f->f_op->mmap; }

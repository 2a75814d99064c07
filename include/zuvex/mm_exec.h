// What program loading needs from the address-space code, in one place
// (fs/exec_mm.cpp): a fresh address space, its installation at the point
// of no return, and the mappings of the stack, segments and break.
#pragma once
#include <zuvex/mm.h>
#include <zuvex/types.h>

struct mm_struct;
struct file;

// The layout a loader records in the new address space.
struct exec_layout {
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
};

mm_struct* exec_mm_alloc();
void exec_mm_discard(mm_struct* mm);
// Makes mm the current task's address space and releases the old one.
[[nodiscard]] int exec_mm_install(mm_struct* mm, file* exe);
unsigned long* mm_flags_word(mm_struct* mm);
void exec_mm_set_arg_start(mm_struct* mm, unsigned long addr);
unsigned long exec_layout_arg_start();
// The break (start and current) of the current address space.
void exec_layout_brk_set(unsigned long brk);
// Argument and environment bounds, then code, data and stack bounds.
void exec_layout_args_set(const exec_layout* l);
void exec_layout_code_set(const exec_layout* l);
unsigned long* exec_mm_saved_auxv(mm_struct* mm);
// Stack mode: 0 default, 1 non-executable, 2 executable.
[[nodiscard]] int exec_map_stack(unsigned long start, unsigned long len, int exec_mode);
// The argument page kpage (a kernel page) becomes the mapped stack's page
// at addr, with no copy: 0, or an error with the page still the caller's.
[[nodiscard]] int exec_stack_adopt_page(unsigned long addr, void* kpage);
// Mapping calls on the current address space (mapping semaphore taken
// inside); results at or above 0xDD000000 are errors.
unsigned long exec_do_mmap(file* f, unsigned long addr, unsigned long len, unsigned long prot,
	unsigned long flags, unsigned long offset);
unsigned long exec_do_brk(unsigned long addr, unsigned long len);
int exec_do_munmap(unsigned long addr, unsigned long len);
unsigned long user_stack_align_random(unsigned long sp);
// Where a randomised break starts (randomize_va_space above 1).
unsigned long mm_randomized_brk_start(const mm_struct* mm);
bool exec_file_mappable(file* f);

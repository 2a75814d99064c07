// Executable formats and the state of one exec.
#pragma once
#include <asm/page.h>
#include <asm/ptrace.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct file;
struct cred;
struct module;
struct mm_struct;
struct vm_area_struct;
struct binprm;

constexpr unsigned BINPRM_BUF_SIZE = 128;
constexpr unsigned long MAX_ARG_STRLEN = 131072;      // one string, with its NUL
constexpr unsigned long EXEC_ARG_MIN_BYTES = 131072;   // always allowed for all strings
constexpr unsigned long STACK_TOP = PAGE_OFFSET;
constexpr int AT_VECTOR_WORDS = 42;

// One registered executable format.
struct binfmt {
	list_head list;
	module* owner;
	int (*load)(binprm* bprm, entry_regs* regs);
	int (*load_lib)(file* f);
	int (*dump_core)(long signr, entry_regs* regs, file* f, unsigned long limit);
	unsigned long min_core_size;
};

// The state of one exec.  The argument area is collected in kernel pages
// that mirror the top of the new stack (page i holds the addresses
// [STACK_TOP - (i + 1) * 4096, STACK_TOP - i * 4096)); they are copied
// to the new stack when the stack is placed.
struct binprm {
	char buf[BINPRM_BUF_SIZE];
	vm_area_struct* vma;
	mm_struct* mm;
	unsigned long p;
	unsigned flags;
	unsigned recursion_depth;
	file* file_ptr;
	cred* new_cred;
	int unsafe;
	unsigned per_clear;
	int argc, envc;
	const char* filename;
	const char* interp;
	unsigned interp_flags;
	unsigned interp_data;
	unsigned long loader, exec;
	// The argument pages (see above) and how many the limit allows; the
	// first arg_pages_used slots are set (null or a page), the rest are
	// not looked at: the strings fill the slots from the first on.
	void** arg_pages;
	unsigned arg_page_limit;
	unsigned arg_pages_used;
	unsigned long stack_shift;   // set when the stack is placed
	// The descriptor table displaced by unsharing, given back on failure.
	void* displaced_files;
};

constexpr unsigned BINPRM_FLAGS_CREDS_PREPARED = 4;
constexpr unsigned BINPRM_FLAGS_EXECFD = 2;
constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 1;

[[nodiscard]] int register_binfmt(binfmt* fmt);
void unregister_binfmt(binfmt* fmt);
[[nodiscard]] int search_binary_handler(binprm* bprm, entry_regs* regs);
[[nodiscard]] int prepare_binprm(binprm* bprm);
[[nodiscard]] int copy_strings_kernel(int count, const char* const* array, binprm* bprm);
[[nodiscard]] int remove_arg_zero(binprm* bprm);
file* open_exec(const char* name);
void exec_file_release(file* f);
long kernel_read(file* f, unsigned long offset, char* addr, unsigned long count);
[[nodiscard]] int flush_old_exec(binprm* bprm);
[[nodiscard]] int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(binprm* bprm);
int set_binfmt(binfmt* fmt);
void mm_set_dumpable(mm_struct* mm, int mode);
int mm_get_dumpable(mm_struct* mm);

// Copies out of the argument pages (addresses as in the new stack before
// it was placed).
[[nodiscard]] int exec_arg_read(binprm* bprm, unsigned long addr, void* out, unsigned long n);

// ELF (fs/binfmt_elf.cpp) and interpreter scripts (fs/binfmt_script.cpp).
int elf_load_binary(binprm* bprm, entry_regs* regs);
int elf_load_shlib(file* f);
int script_load_binary(binprm* bprm, entry_regs* regs);
extern int vdso_enabled;

// The ELF loader and its core-dump writer (fs/binfmt_elf.cpp,
// fs/binfmt_elf_core.cpp).
extern binfmt elf_format;
int elf_write_core(long signr, entry_regs* regs, file* f, unsigned long limit);

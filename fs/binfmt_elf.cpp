// The ELF executable format: 32-bit little-endian executables and shared
// objects for the 386, with their program interpreter.  Maps the loadable
// segments, sets up the break, builds the initial stack (argc, argv, envp
// and the auxiliary vector) and starts the program.
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/vdso.h>
#include <zuvex/binfmts.h>
#include <zuvex/cred.h>
#include <zuvex/elf.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mm_exec.h>
#include <zuvex/owned_ref.h>
#include <zuvex/personality.h>
#include <zuvex/proc.h>
#include <zuvex/random.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/utsname.h>

namespace {

constexpr int ELIBBAD = 80;   // the interpreter is not a usable ELF file
constexpr unsigned long TASK_LIMIT = STACK_TOP;

enum : u32 {
	AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6,
	AT_BASE = 7, AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13,
	AT_EGID = 14, AT_PLATFORM = 15, AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23,
	AT_RANDOM = 25, AT_EXECFN = 31, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33,
};

bool is_error_value(unsigned long v) { return v >= TASK_LIMIT; }
unsigned long page_start(unsigned long a) { return a & PAGE_MASK; }
unsigned long page_offset_of(unsigned long a) { return a & ~PAGE_MASK; }
unsigned long page_align_up(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }

// After the point of no return a failed load kills the task: SIGKILL,
// or a forced SIGSEGV when the program itself is unusable.
void fatal(int sig)
{
	if (sig == SIGSEGV)
		(void)signal_force_segv(SIGSEGV, current);
	else
		(void)send_sig(sig, current, 0);
}

void fill_random(void* buf, int n)
{
	get_random_bytes(buf, n);
}

bool header_ok(const elf32_ehdr* h) { return elf_magic_ok(h); }

bool machine_ok(const elf32_ehdr* h) { return h->e_machine == EM_386 || h->e_machine == EM_486; }

unsigned long elf_map_segment(file* f, unsigned long addr, const elf32_phdr* ph, unsigned long prot,
	unsigned long flags, unsigned long total_size)
{
	unsigned long size = ph->p_filesz + page_offset_of(ph->p_vaddr);
	unsigned long off = ph->p_offset - page_offset_of(ph->p_vaddr);
	addr = page_start(addr);
	size = page_align_up(size);
	if (!size)
		return addr;
	if (off + size < off || (off & ~PAGE_MASK))
		return static_cast<unsigned long>(-EINVAL);
	if (total_size) {
		total_size = page_align_up(total_size);
		unsigned long map = exec_do_mmap(f, addr, total_size, prot, flags, off);
		if (!is_error_value(map))
			(void)exec_do_munmap(map + size, total_size - size);
		return map;
	}
	return exec_do_mmap(f, addr, size, prot, flags, off);
}

unsigned long elf_prot(u32 p_flags)
{
	unsigned long prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

int elf_set_brk(unsigned long start, unsigned long end)
{
	start = page_align_up(start);
	end = page_align_up(end);
	if (end > start) {
		unsigned long r = exec_do_brk(start, end - start);
		if (is_error_value(r))
			return static_cast<int>(r);
	}
	exec_layout_brk_set(end);
	return 0;
}

// Zeroes from the end of the file data to the end of its page.
int padzero(unsigned long bss)
{
	unsigned long nbyte = page_offset_of(bss);
	if (nbyte) {
		nbyte = PAGE_SIZE - nbyte;
		if (clear_user(user_ptr<u8>::from_addr(bss), nbyte))
			return -EFAULT;
	}
	return 0;
}

unsigned long total_mapping_size(const elf32_phdr* ph, int n)
{
	int first = -1, last = -1;
	for (int i = 0; i < n; i++) {
		if (ph[i].p_type == PT_LOAD) {
			if (first < 0)
				first = i;
			last = i;
		}
	}
	if (first < 0)
		return 0;
	return ph[last].p_vaddr + ph[last].p_memsz - page_start(ph[first].p_vaddr);
}

// Loads the interpreter; its load address, or an error value.
unsigned long load_elf_interp(const elf32_ehdr* ih, file* interp, unsigned long no_base)
{
	if ((ih->e_type != ET_EXEC && ih->e_type != ET_DYN) || !machine_ok(ih) || !exec_file_mappable(interp))
		return ~0ul;
	if (ih->e_phentsize != sizeof(elf32_phdr) || ih->e_phnum < 1 || ih->e_phnum > 4096 / sizeof(elf32_phdr))
		return ~0ul;
	unsigned size = ih->e_phnum * sizeof(elf32_phdr);
	auto* ph = kmalloc_array<elf32_phdr>(ih->e_phnum, GFP_KERNEL);
	if (!ph)
		return static_cast<unsigned long>(-ENOMEM);
	unsigned long result;
	long r = kernel_read(interp, ih->e_phoff, reinterpret_cast<char*>(ph), size);
	if (r != static_cast<long>(size)) {
		result = static_cast<unsigned long>(r < 0 ? r : -EIO);
		goto out;
	}
	{
		unsigned long total = total_mapping_size(ph, ih->e_phnum);
		if (!total) {
			result = static_cast<unsigned long>(-EINVAL);
			goto out;
		}
		unsigned long load_addr = 0, last_bss = 0, bss = 0;
		bool load_addr_set = false;
		for (int i = 0; i < ih->e_phnum; i++) {
			const elf32_phdr* p = &ph[i];
			if (p->p_type != PT_LOAD)
				continue;
			unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE;
			unsigned long vaddr = p->p_vaddr;
			if (ih->e_type == ET_EXEC || load_addr_set)
				flags |= MAP_FIXED;
			else if (no_base && ih->e_type == ET_DYN)
				load_addr = static_cast<unsigned long>(-static_cast<long>(vaddr));
			unsigned long map = elf_map_segment(interp, load_addr + vaddr, p, elf_prot(p->p_flags), flags,
				load_addr_set ? 0 : total);
			total = 0;
			if (is_error_value(map)) {
				result = map;
				goto out;
			}
			if (!load_addr_set && ih->e_type == ET_DYN) {
				load_addr = map - page_start(vaddr);
			}
			load_addr_set = true;
			unsigned long k = load_addr + p->p_vaddr;
			if (k > TASK_LIMIT || p->p_filesz > p->p_memsz || p->p_memsz > TASK_LIMIT ||
			    TASK_LIMIT - p->p_memsz < k) {
				result = static_cast<unsigned long>(-ENOMEM);
				goto out;
			}
			k = load_addr + p->p_vaddr + p->p_filesz;
			if (k > bss)
				bss = k;
			k = load_addr + p->p_vaddr + p->p_memsz;
			if (k > last_bss)
				last_bss = k;
		}
		if (padzero(bss)) {
			result = static_cast<unsigned long>(-EFAULT);
			goto out;
		}
		bss = page_align_up(bss);
		if (last_bss > bss) {
			unsigned long m = exec_do_brk(bss, last_bss - bss);
			if (is_error_value(m)) {
				result = m;
				goto out;
			}
		}
		result = load_addr;
	}
out:
	kfree(ph);
	return result;
}

struct elf_load_state {
	elf32_ehdr hdr, interp_hdr;
	elf32_phdr* phdrs;
	char* interp_name;
	file* interp_file;
	int reserved_fd;
};

// The initial stack: platform string, random bytes, then from the final
// 16-byte aligned position argc, argv, envp and the auxiliary vector.
// The pointer table of n strings that stand one after another from str,
// ended by a null, written at u; both end past what they covered.
int put_string_pointers(user_ptr<u32>& u, unsigned long& str, int n)
{
	for (int i = 0; i < n; i++) {
		long len = strnlen_user(user_ptr<const char>::from_addr(str), MAX_ARG_STRLEN);
		if (len <= 0 || static_cast<unsigned long>(len) > MAX_ARG_STRLEN)
			return -EINVAL;
		if (put_user(static_cast<u32>(str), u++))
			return -EFAULT;
		str += len;
	}
	if (put_user(0u, u++))
		return -EFAULT;
	return 0;
}

int create_elf_tables(binprm* bprm, const elf32_ehdr* exec, unsigned long load_addr,
	unsigned long interp_load_addr, unsigned long entry)
{
	unsigned long p = bprm->p;
	p = user_stack_align_random(p);
	const char* platform = utsname()->machine;
	size_t plen = strlen(platform) + 1;
	p -= plen;
	unsigned long u_platform = p;
	if (copy_out(user_ptr<char>::from_addr(p), platform, plen))
		return -EFAULT;
	u8 rnd[16];
	fill_random(rnd, sizeof(rnd));
	p -= sizeof(rnd);
	unsigned long u_rand = p;
	if (copy_out(user_ptr<u8>::from_addr(p), rnd, sizeof(rnd)))
		return -EFAULT;

	mm_struct* mm = current->mm;
	unsigned long* auxv = exec_mm_saved_auxv(mm);
	int n = 0;
	auto add = [&](u32 type, unsigned long val) {
		auxv[n++] = type;
		auxv[n++] = val;
	};
	const cred* c = current_cred();
	unsigned long vdso = vdso_base_of(mm);
	if (vdso_enabled && vdso) {
		add(AT_SYSINFO, vdso + VDSO_SYSCALL_ENTRY);
		add(AT_SYSINFO_EHDR, vdso);
	}
	add(AT_HWCAP, boot_cpu_data.x86_capability[0]);
	add(AT_PAGESZ, PAGE_SIZE);
	add(AT_CLKTCK, 100);
	add(AT_PHDR, load_addr + exec->e_phoff);
	add(AT_PHENT, sizeof(elf32_phdr));
	add(AT_PHNUM, exec->e_phnum);
	add(AT_BASE, interp_load_addr);
	add(AT_FLAGS, 0);
	add(AT_ENTRY, entry);
	add(AT_UID, c->uid);
	add(AT_EUID, c->euid);
	add(AT_GID, c->gid);
	add(AT_EGID, c->egid);
	add(AT_SECURE, static_cast<unsigned long>(security_bprm_is_secure_exec(bprm)));
	add(AT_RANDOM, u_rand);
	add(AT_EXECFN, bprm->exec);
	add(AT_PLATFORM, u_platform);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		add(AT_EXECFD, bprm->interp_data);
	add(AT_NULL, 0);
	for (int i = n; i < AT_VECTOR_WORDS; i++)
		auxv[i] = 0;

	int argc = bprm->argc, envc = bprm->envc;
	unsigned long sp = (u_rand - 4ul * n - 4ul * (argc + envc + 3)) & ~15ul;
	bprm->p = sp;
	auto u = user_ptr<u32>::from_addr(sp);
	if (put_user(static_cast<u32>(argc), u++))
		return -EFAULT;
	exec_layout l{};
	unsigned long str = exec_layout_arg_start();
	l.arg_start = str;
	if (int err = put_string_pointers(u, str, argc))
		return err;
	l.arg_end = l.env_start = str;
	if (int err = put_string_pointers(u, str, envc))
		return err;
	l.env_end = str;
	exec_layout_args_set(&l);
	if (copy_out(u.cast<unsigned long>(), auxv, static_cast<unsigned long>(n)))
		return -EFAULT;
	return 0;
}

void elf_load_state_free(elf_load_state* st)
{
	if (st->interp_file)
		exec_file_release(st->interp_file);
	kfree(st->interp_name);
	if (st->reserved_fd >= 0)
		put_unused_fd(st->reserved_fd);
	kfree(st->phdrs);
	kfree(st);
}

using elf_load_state_ref = owned_ref<elf_load_state, elf_load_state_free>;

// Before the point of no return: the header, the program headers and a
// descriptor slot; every failure here leaves the old program running.
int elf_read_headers(binprm* bprm, elf_load_state* st)
{
	memcpy(&st->hdr, bprm->buf, sizeof(elf32_ehdr));
	const elf32_ehdr* h = &st->hdr;
	if (!header_ok(h) || (h->e_type != ET_EXEC && h->e_type != ET_DYN) || !machine_ok(h) ||
	    !exec_file_mappable(bprm->file_ptr) || h->e_phentsize != sizeof(elf32_phdr) || h->e_phnum < 1 ||
	    h->e_phnum > 65536 / sizeof(elf32_phdr))
		return -ENOEXEC;
	unsigned size = h->e_phnum * sizeof(elf32_phdr);
	st->phdrs = kmalloc_array<elf32_phdr>(h->e_phnum, GFP_KERNEL);
	if (!st->phdrs)
		return -ENOMEM;
	long r = kernel_read(bprm->file_ptr, h->e_phoff, reinterpret_cast<char*>(st->phdrs), size);
	if (r != static_cast<long>(size))
		return r < 0 ? static_cast<int>(r) : -EIO;
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	st->reserved_fd = fd;
	return 0;
}

// The program interpreter named by PT_INTERP (the first one counts): its
// name, its open file and its header, read into bprm->buf as the format
// handlers expect.
int elf_open_interpreter(binprm* bprm, elf_load_state* st)
{
	for (int i = 0; i < st->hdr.e_phnum; i++) {
		const elf32_phdr* p = &st->phdrs[i];
		if (p->p_type != PT_INTERP)
			continue;
		if (p->p_filesz < 2 || p->p_filesz > 4096)
			return -ENOEXEC;
		st->interp_name = kmalloc_array<char>(p->p_filesz, GFP_KERNEL);
		if (!st->interp_name)
			return -ENOMEM;
		long r = kernel_read(bprm->file_ptr, p->p_offset, st->interp_name, p->p_filesz);
		if (r != static_cast<long>(p->p_filesz))
			return r < 0 ? static_cast<int>(r) : -EIO;
		if (st->interp_name[p->p_filesz - 1])
			return -ENOEXEC;
		file* f = open_exec(st->interp_name);
		if (IS_ERR(f))
			return static_cast<int>(PTR_ERR(f));
		st->interp_file = f;
		if (inode_permission(f->f_path.dentry->d_inode, 4 /* read */))
			bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		r = kernel_read(f, 0, bprm->buf, BINPRM_BUF_SIZE);
		if (r != static_cast<long>(BINPRM_BUF_SIZE))
			return r < 0 ? static_cast<int>(r) : -EIO;
		memcpy(&st->interp_hdr, bprm->buf, sizeof(elf32_ehdr));
		if (!header_ok(&st->interp_hdr) || !machine_ok(&st->interp_hdr))
			return -ELIBBAD;
		return 0;
	}
	return 0;
}

// PT_GNU_STACK: 0 no header, 1 not executable, 2 executable.
int elf_stack_mode(const elf_load_state* st)
{
	for (int i = 0; i < st->hdr.e_phnum; i++)
		if (st->phdrs[i].p_type == PT_GNU_STACK)
			return (st->phdrs[i].p_flags & PF_X) ? 2 : 1;
	return 0;
}

// After the point of no return: the personality the program asks for, the
// mapping layout and the argument pages at the (maybe randomised) top.
int elf_setup_new_space(binprm* bprm, int executable_stack)
{
	task_struct* t = current;
	t->flags &= ~PF_FORKNOEXEC;
	if (executable_stack != 1)
		t->personality |= READ_IMPLIES_EXEC;
	if (!(t->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		t->flags |= PF_RANDOMIZE;
	// The layout was chosen when the new space was installed, before
	// the randomise flag was known: again, so that the mapping base
	// keeps clear of where this program's stack may be placed.
	mm_choose_mmap_layout(t->mm);
	t->mm->search_hint = t->mm->map_base;
	t->mm->hint_hole_size = 0;
	unsigned long stack_top = STACK_TOP;
	if ((t->flags & PF_RANDOMIZE) && !(t->personality & ADDR_NO_RANDOMIZE))
		stack_top -= (random32() & STACK_RANDOM_PAGES_MASK) << PAGE_SHIFT;
	return setup_arg_pages(bprm, stack_top, executable_stack);
}

// Where the program's segments landed: the bias of a position-independent
// program and the spans the process records show.
struct elf_image {
	unsigned long load_bias = 0, load_addr = 0, elf_bss = 0, elf_brk = 0;
	unsigned long start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0;
};

// Maps every PT_LOAD segment and the break between them.  A failure gives
// the signal the task dies by (0: none was due) with the error.
int elf_map_program(binprm* bprm, const elf_load_state* st, elf_image* img, int* sig)
{
	const elf32_ehdr* h = &st->hdr;
	bool load_addr_set = false;
	*sig = SIGKILL;
	for (int i = 0; i < h->e_phnum; i++) {
		const elf32_phdr* p = &st->phdrs[i];
		if (p->p_type != PT_LOAD)
			continue;
		if (img->elf_brk > img->elf_bss) {
			int r = elf_set_brk(img->elf_bss + img->load_bias, img->elf_brk + img->load_bias);
			if (r)
				return r;
			unsigned long nbyte = page_offset_of(img->elf_bss);
			if (nbyte) {
				nbyte = PAGE_SIZE - nbyte;
				if (nbyte > img->elf_brk - img->elf_bss)
					nbyte = img->elf_brk - img->elf_bss;
				// A segment whose zero-filled part cannot be written
				// (its page is not writable) would run with file bytes
				// there: the same end as the last segment's, below.
				if (clear_user(user_ptr<u8>::from_addr(img->elf_bss + img->load_bias), nbyte)) {
					*sig = SIGSEGV;
					return -EFAULT;
				}
			}
		}
		unsigned long prot = elf_prot(p->p_flags);
		unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
		unsigned long vaddr = p->p_vaddr;
		if (h->e_type == ET_EXEC || load_addr_set)
			flags |= MAP_FIXED;
		// The first segment of a position-independent program reserves
		// the span of every segment, as the interpreter's does: the later
		// ones go fixed above it and must not land on whatever lies
		// above a place chosen for the first alone (the stack, top-down).
		unsigned long total = 0;
		if (h->e_type == ET_DYN && !load_addr_set)
			total = total_mapping_size(st->phdrs, h->e_phnum);
		unsigned long map = elf_map_segment(bprm->file_ptr, img->load_bias + vaddr, p, prot, flags, total);
		if (is_error_value(map))
			return map > static_cast<unsigned long>(-4096) ? static_cast<int>(map) : -EINVAL;
		if (!load_addr_set) {
			load_addr_set = true;
			img->load_addr = p->p_vaddr - p->p_offset;
			if (h->e_type == ET_DYN) {
				img->load_bias += map - page_start(img->load_bias + vaddr);
				img->load_addr += img->load_bias;
			}
		}
		unsigned long k = p->p_vaddr;
		if (k < img->start_code)
			img->start_code = k;
		if (img->start_data < k)
			img->start_data = k;
		if (k >= TASK_LIMIT || p->p_filesz > p->p_memsz || p->p_memsz > TASK_LIMIT ||
		    TASK_LIMIT - p->p_memsz < k)
			return -EINVAL;
		k = p->p_vaddr + p->p_filesz;
		if (k > img->elf_bss)
			img->elf_bss = k;
		if ((p->p_flags & PF_X) && img->end_code < k)
			img->end_code = k;
		if (img->end_data < k)
			img->end_data = k;
		k = p->p_vaddr + p->p_memsz;
		if (k > img->elf_brk)
			img->elf_brk = k;
	}
	img->elf_bss += img->load_bias;
	img->elf_brk += img->load_bias;
	img->start_code += img->load_bias;
	img->end_code += img->load_bias;
	img->start_data += img->load_bias;
	img->end_data += img->load_bias;
	int r = elf_set_brk(img->elf_bss, img->elf_brk);
	if (r)
		return r;
	if (img->elf_bss != img->elf_brk && padzero(img->elf_bss)) {
		*sig = SIGSEGV;
		return -EFAULT;
	}
	return 0;
}

// Maps the interpreter, if there is one, and gives where the process
// starts: the interpreter's entry, or the program's own.
int elf_map_interpreter(elf_load_state* st, const elf_image* img, unsigned long* entry,
	unsigned long* interp_load_addr)
{
	*entry = st->hdr.e_entry + img->load_bias;
	*interp_load_addr = 0;
	if (st->interp_file) {
		unsigned long a = load_elf_interp(&st->interp_hdr, st->interp_file, img->load_bias);
		if (a >= static_cast<unsigned long>(-4095))
			return static_cast<int>(a);
		if (is_error_value(a))
			return -EINVAL;
		*interp_load_addr = a;
		*entry = a + st->interp_hdr.e_entry;
		exec_file_release(st->interp_file);
		st->interp_file = nullptr;
	}
	return *entry >= TASK_LIMIT ? -EINVAL : 0;
}

// The last steps: the format the core dump uses, the vDSO, the new
// credentials, the initial stack, the process record's spans and the
// registers the program starts with.
int elf_start_program(binprm* bprm, const elf_load_state* st, const elf_image* img, bool had_interp,
	unsigned long entry, unsigned long interp_load_addr, entry_regs* regs)
{
	task_struct* t = current;
	(void)set_binfmt(&elf_format);   // its dump operation writes this program's core
	int r = vdso_map_into_mm(bprm, had_interp);
	if (r)
		return r;
	install_exec_creds(bprm);
	t->flags &= ~PF_FORKNOEXEC;
	// AT_ENTRY is the program's own entry, even when an interpreter starts first.
	r = create_elf_tables(bprm, &st->hdr, img->load_addr, interp_load_addr, st->hdr.e_entry + img->load_bias);
	if (r)
		return r;
	exec_layout l{};
	l.start_code = img->start_code;
	l.end_code = img->end_code;
	l.start_data = img->start_data;
	l.end_data = img->end_data;
	l.start_stack = bprm->p;
	exec_layout_code_set(&l);
	if ((t->flags & PF_RANDOMIZE) && randomize_va_space > 1)
		exec_layout_brk_set(mm_randomized_brk_start(t->mm));
	if (t->personality & MMAP_PAGE_ZERO)
		(void)exec_do_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	regs->ebx = regs->ecx = regs->edx = regs->esi = regs->edi = regs->ebp = regs->eax = 0;
	start_thread(regs, entry, bprm->p);
	return 0;
}

} // namespace

int elf_load_binary(binprm* bprm, entry_regs* regs)
{
	auto st = elf_load_state_ref::adopt(kmalloc_obj<elf_load_state>(GFP_KERNEL | GFP_ZERO_FILL));
	if (!st)
		return -ENOMEM;
	st->reserved_fd = -1;
	int r = elf_read_headers(bprm, st.get());
	if (r)
		return r;
	r = elf_open_interpreter(bprm, st.get());
	if (r)
		return r;
	const int executable_stack = elf_stack_mode(st.get());

	// The point of no return: from here a failure kills the task.
	r = flush_old_exec(bprm);
	if (r)
		return r;
	r = elf_setup_new_space(bprm, executable_stack);
	if (r) {
		fatal(SIGKILL);
		return r;
	}
	elf_image img;
	int sig;
	r = elf_map_program(bprm, st.get(), &img, &sig);
	if (r) {
		fatal(sig);
		return r;
	}
	const bool had_interp = st->interp_file != nullptr;
	unsigned long entry, interp_load_addr;
	r = elf_map_interpreter(st.get(), &img, &entry, &interp_load_addr);
	if (r) {
		fatal(SIGSEGV);
		return r;
	}
	r = elf_start_program(bprm, st.get(), &img, had_interp, entry, interp_load_addr, regs);
	if (r)
		fatal(SIGKILL);
	return r;
}


// The old library call: a one-segment ELF file mapped where its header
// says, writable and executable, with its zero-filled tail.
int elf_load_shlib(file* f)
{
	elf32_ehdr h;
	if (kernel_read(f, 0, reinterpret_cast<char*>(&h), sizeof(h)) != static_cast<long>(sizeof(h)))
		return -ENOEXEC;
	if (!header_ok(&h) || h.e_type != ET_EXEC || h.e_phnum > 2 || !machine_ok(&h) || !exec_file_mappable(f))
		return -ENOEXEC;
	elf32_phdr ph[2];
	long size = static_cast<long>(h.e_phnum * sizeof(elf32_phdr));
	if (size && kernel_read(f, h.e_phoff, reinterpret_cast<char*>(ph), static_cast<unsigned long>(size)) != size)
		return -ENOEXEC;
	const elf32_phdr* load = nullptr;
	int loads = 0;
	for (unsigned i = 0; i < h.e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD) {
			load = &ph[i];
			loads++;
		}
	}
	if (loads != 1)
		return -ENOEXEC;
	unsigned long in_page = page_offset_of(load->p_vaddr);
	unsigned long start = page_start(load->p_vaddr);
	unsigned long len = load->p_filesz + in_page;
	unsigned long off = load->p_offset - in_page;
	// A size that wraps with the page offset would map a sliver and then
	// clear the caller's memory below the segment.
	if (len < load->p_filesz || off + page_align_up(len) < off || (off & ~PAGE_MASK))
		return -EINVAL;
	unsigned long m = exec_do_mmap(f, start, len, PROT_READ | PROT_WRITE | PROT_EXEC,
		MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, off);
	if (m != start)
		return is_error_value(m) ? static_cast<int>(m) : -EINVAL;
	if (padzero(load->p_vaddr + load->p_filesz))
		return -EFAULT;
	unsigned long file_end = page_align_up(load->p_vaddr + load->p_filesz);
	unsigned long bss = load->p_vaddr + load->p_memsz;
	if (bss > file_end)
		(void)exec_do_brk(file_end, bss - file_end);
	return 0;
}

binfmt elf_format = { {}, nullptr, elf_load_binary, elf_load_shlib, elf_write_core, 4096 };

namespace {

int elf_format_init()
{
	return register_binfmt(&elf_format);
}

} // namespace

// Registered after the script format, so that it is tried first.
postcore_initcall(elf_format_init);

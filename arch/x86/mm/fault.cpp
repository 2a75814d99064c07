// The page-fault exception: lazily synchronised kernel mappings, stale TLB
// entries, user faults resolved by the fault core or turned into SIGSEGV
// and SIGBUS, and kernel accesses recovered through the exception table or
// ended in an oops.
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/mm_init.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <zuvex/bug.h>
#include <zuvex/extable.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mm_fault.h>
#include <zuvex/mmzone.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/smp_lock.h>
#include <zuvex/uaccess.h>
#include <zuvex/oom.h>

int exception_trace = 1;

namespace {

constexpr unsigned long PF_PROT = 0x1, PF_WRITE = 0x2, PF_USER = 0x4, PF_RSVD = 0x8, PF_INSTR = 0x10;

// The fault core's write flag, read from the error code where it is used.
struct fault_write_flag {
	const volatile unsigned long* error;
	operator int() const { return (*error & PF_WRITE) ? 1 : 0; }
};
} // namespace

namespace {

void record_fault(unsigned long address, unsigned long error)
{
	task_struct* t = current;
	t->thread.cr2 = address;
	t->thread.error_code = error;
	t->thread.trap_no = 14;
	trap_record* r = current_trap_record();
	r->cr2 = address;
	r->error_code = static_cast<long>(error);
	r->trap_no = 14;
}

void force_fault_signal(int sig, int code, unsigned long address)
{
	force_sig_info_fault(sig, code, address, current);
}

bool in_vmalloc_area(unsigned long a)
{
	return a >= vmalloc_start() && a < vmalloc_end();
}

// Copies the master directory's entry for address into the running
// directory; true when the address is then mapped.
bool vmalloc_fault(unsigned long address)
{
	pgd_t ref = kernel_page_dir[pgd_index(address)];
	if (!(ref & _PAGE_PRESENT))
		return false;
	unsigned long cr3;
	asm volatile("movl %%cr3, %0" : "=r"(cr3));
	pgd_t* cur = __va<pgd_t>(cr3 & PAGE_MASK) + pgd_index(address);
	if (!(*cur & _PAGE_PRESENT))
		*cur = ref;
	else
		BUG_ON((*cur & PAGE_MASK) != (ref & PAGE_MASK));
	if (ref & _PAGE_PSE)
		return true;
	return pte_present(__va<pte_t>(ref & PAGE_MASK)[pte_index(address)]);
}

bool spurious_fault(unsigned long address, unsigned long error)
{
	if (error & (PF_USER | PF_RSVD))
		return false;
	pgd_t d = kernel_page_dir[pgd_index(address)];
	if (!(d & _PAGE_PRESENT))
		return false;
	pte_t e;
	if ((d & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE)) {
		e = d;
	} else {
		e = __va<pte_t>(d & PAGE_MASK)[pte_index(address)];
		if (!pte_present(e))
			return false;
	}
	if (!(error & PF_WRITE))
		return true;
	return e & _PAGE_RW;
}

void no_context(entry_regs* regs, unsigned long error, unsigned long address)
{
	if (exception_fixup_apply(regs))
		return;
	if (fault_insn_is_prefetch(regs, error, address))
		return;
	console_bust_locks(1);
	if (oops_printing_allowed()) {
		printk(KERN_ALERT "BUG: unable to handle kernel %s at %p\n",
			address < PAGE_SIZE ? "NULL pointer dereference" : "paging request", reinterpret_cast<void*>(address));
		printk(KERN_ALERT "IP: [<%08lx>] %pS\n", regs->eip, reinterpret_cast<void*>(regs->eip));
		unsigned long cr3;
		asm volatile("movl %%cr3, %0" : "=r"(cr3));
		u32 pde = __va<u32>(cr3 & PAGE_MASK)[pgd_index(address)];
		printk(KERN_ALERT "*pde = %08lx ", static_cast<unsigned long>(pde));
		if ((pde & 0x81) == 0x01 && (pde >> 12) < mapped_pfn_limit)
			printk("*pte = %0*Lx ", 8,
				static_cast<unsigned long long>(__va<u32>(pde & PAGE_MASK)[pte_index(address)]));
		printk("\n");
	}
	record_fault(address, error);
	console_bust_locks(0);
	oops_die("Oops", regs, static_cast<long>(error));
}

void bad_area_nosemaphore(entry_regs* regs, unsigned long error, unsigned long address, int code)
{
	if (error & PF_USER) {
		local_irq_enable();
		if (fault_insn_is_prefetch(regs, error, address))
			return;
		task_struct* t = current;
		if (exception_trace && signal_is_unhandled(t, SIGSEGV) && printk_ratelimit()) {
			printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx", t->pid_nr > 1 ? KERN_INFO : KERN_EMERG,
				t->comm, t->pid_nr, address, reinterpret_cast<void*>(regs->eip),
				reinterpret_cast<void*>(regs->esp), error);
			print_fault_vma_location(" in ", regs->eip);
			printk("\n");
		}
		record_fault(address, error | (address >= TASK_SIZE ? PF_PROT : 0));
		force_fault_signal(SIGSEGV, code, address);
		return;
	}
	// The early-Pentium erratum: a locked access to the read-only IDT
	// faults on the gate of vector 6; it is an invalid opcode.
	if (boot_cpu_data.f00f_bug) {
		unsigned long idt = fix_to_virt(FIX_SPARE3);
		if (address >= idt && (address - idt) / 8 == 6) {
			do_invalid_op(regs, 0);
			return;
		}
	}
	no_context(regs, error, address);
}

// One test for both conditions: a preemption count other than the big
// kernel lock's own, or page faults disabled.
bool task_in_atomic()
{
	int expected = kernel_locked() ? 1 : 0;
	return (((preempt_count() & ~PREEMPT_ACTIVE) ^ expected) | pagefault_disabled_count) != 0;
}

} // namespace

int fault_insn_is_prefetch(entry_regs* regs, unsigned long error, unsigned long)
{
	if (error & PF_INSTR)
		return 0;
	unsigned long ip = regs->eip;
	if (user_mode_vm(regs) && ip >= TASK_SIZE)
		return 0;
	for (int i = 0; i < 15; i++) {
		unsigned char b;
		if (probe_kernel_read(&b, reinterpret_cast<const void*>(ip + i), 1))
			return 0;
		unsigned hi = b & 0xf0, lo = b & 0x0f;
		switch (hi) {
		case 0x20:
		case 0x30:
			if ((lo & 7) == 6)
				continue;
			return 0;
		case 0x60:
			if ((lo & 0xc) == 4)
				continue;
			return 0;
		case 0xf0:
			if (lo == 0 || (lo >> 1) == 1)
				continue;
			return 0;
		case 0x00:
			if (b != 0x0f)
				return 0;
			if (probe_kernel_read(&b, reinterpret_cast<const void*>(ip + i + 1), 1))
				return 0;
			return b == 0x0d || b == 0x18;
		default:
			return 0;
		}
	}
	return 0;
}

namespace {

// A fault the fault core could not resolve, with the semaphore held.
[[gnu::noinline]] void fault_core_failed(entry_regs* regs, unsigned long error, unsigned long address, unsigned r,
	mm_struct* mm) __releases_shared(&mm->mmap_sem)
{
	fault_outcome o = fault_result_outcome(r);
	BUG_ON(o != fault_outcome::out_of_memory && o != fault_outcome::bus_error);
	up_read(&mm->mmap_sem);
	// A kernel access fails through its fix-up (or ends in an oops) rather
	// than retrying: a task chosen to die of the shortage would retry an
	// access in kernel mode for ever, its kill waiting for the return to
	// user space.
	if (!(error & PF_USER)) {
		no_context(regs, error, address);
		return;
	}
	if (o == fault_outcome::out_of_memory) {
		oom_on_page_fault();
		return;
	}
	if (fault_insn_is_prefetch(regs, error, address))
		return;
	record_fault(address, error);
	force_fault_signal(SIGBUS, BUS_ADRERR, address);
}

// A fault on a kernel address: out of the handler's line, which then
// needs no copies of its arguments for the calls here.
[[gnu::noinline, gnu::regparm(3)]] void kernel_address_fault(entry_regs* regs, unsigned long error,
	unsigned long address)
{
	if (!(error & (PF_PROT | PF_USER | PF_RSVD)) && in_vmalloc_area(address) && vmalloc_fault(address))
		return;
	if (spurious_fault(address, error))
		return;
	bad_area_nosemaphore(regs, error, address, SEGV_MAPERR);
}

// The handler's body, in line in the exception's own entry (every user
// fault passes there) and in the out-of-line form the tests call.
[[gnu::always_inline]] inline void page_fault_handle(entry_regs* regs, unsigned long error, unsigned long address)
{
	if (address >= TASK_SIZE) [[unlikely]] {
		kernel_address_fault(regs, error, address);
		return;
	}
	if (user_mode_vm(regs)) {
		local_irq_enable();
		error |= PF_USER;
	} else if (regs->eflags & 0x200) {
		local_irq_enable();
	}
	// Past here the frame and the error code are wanted only by the access
	// test and on the paths that refuse or fail the fault: kept in memory,
	// so that the registers hold the area, the address and the page across
	// the fault core.
	entry_regs* volatile frame = regs;
	volatile unsigned long error_kept = error;
	mm_struct* mm = current->mm;
	if (task_in_atomic() || !mm) {
		bad_area_nosemaphore(frame, error_kept, address, SEGV_MAPERR);
		return;
	}
	if (!down_read_trylock(&mm->mmap_sem)) {
		if (!(error_kept & PF_USER) && !exception_table_lookup(frame->eip)) {
			bad_area_nosemaphore(frame, error_kept, address, SEGV_MAPERR);
			return;
		}
		down_read(&mm->mmap_sem);
	}
	int code = SEGV_MAPERR;
	vm_area_struct* v = find_vma(mm, address);
	if (!v)
		goto bad_area;
	if (v->vm_begin > address) {
		if (!(v->vm_flags & VM_STACK_DOWN))
			goto bad_area;
		// Room for an instruction that pushes 32 words and then lowers
		// the stack pointer by 65535.
		if ((error_kept & PF_USER) && address + 65536 + 32 * sizeof(unsigned long) < frame->esp)
			goto bad_area;
		if (vma_grow_stack(v, address))
			goto bad_area;
	}
	code = SEGV_ACCERR;
	if (error_kept & PF_WRITE) {
		if (!(v->vm_flags & VM_PERM_WRITE))
			goto bad_area;
	} else {
		if (error_kept & PF_PROT)
			goto bad_area;
		if (!(v->vm_flags & (VM_PERM_READ | VM_PERM_WRITE | VM_PERM_EXEC)))
			goto bad_area;
	}
	{
		mm_struct* volatile mm_kept = mm;
		unsigned r = mm_fault_core(mm, v, address, fault_write_flag { &error_kept });
		mm = mm_kept;
		if (r & FAULT_ERROR) [[unlikely]] {
			fault_core_failed(frame, error_kept, address, r, mm);
			return;
		}
		// The task read again rather than kept across the fault.
		if (r & FAULT_MAJOR)
			current->maj_flt++;
		else
			current->min_flt++;
		up_read(&mm->mmap_sem);
		return;
	}
bad_area:
	up_read(&mm->mmap_sem);
	bad_area_nosemaphore(frame, error_kept, address, code);
}

} // namespace

void trap_page_fault_handler(entry_regs* regs, unsigned long error, unsigned long address)
{
	page_fault_handle(regs, error, address);
}

exception_linkage void do_page_fault(entry_regs* regs, long error)
{
	unsigned long address;
	asm volatile("movl %%cr2, %0" : "=r"(address));
	page_fault_handle(regs, static_cast<unsigned long>(error), address);
}

void vmalloc_sync_kernel_pgds()
{
	for (unsigned long a = vmalloc_start() & PGDIR_MASK; a >= TASK_SIZE && a < FIXADDR_TOP; a += PGDIR_SIZE) {
		unsigned long f;
		asm volatile("pushfl; popl %0; cli" : "=r"(f) : : "memory");
		pgd_t ref = kernel_page_dir[pgd_index(a)];
		if (ref & _PAGE_PRESENT) {
			for (list_head* l = pgd_list.next; l != &pgd_list; l = l->next) {
				page* p = container_of(l, &page::list_link);
				pgd_t* d = static_cast<pgd_t*>(lowmem_page_address(p)) + pgd_index(a);
				if (!(*d & _PAGE_PRESENT))
					*d = ref;
				else
					BUG_ON((*d & PAGE_MASK) != (ref & PAGE_MASK));
			}
		}
		asm volatile("pushl %0; popfl" : : "r"(f) : "memory", "cc");
	}
}

// The vDSO: one read-only, executable page holding the preferred system-call
// entry (__kernel_vsyscall) and the signal-return trampolines, an ELF shared
// object named "zuvex-gate.so.1".  Two images are built in; the processor
// chooses one at boot.  Every exec maps the page at an address the free-area
// search finds and tells the program through AT_SYSINFO_EHDR and AT_SYSINFO.
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <zuvex/binfmts.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/elf.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>

extern "C" const char vdso_int80_image[], vdso_int80_image_end[], vdso_sysenter_image[],
	vdso_sysenter_image_end[];
void sysenter_msrs_setup();

namespace {

constexpr unsigned long VDSO_ENTRY = 0x420, VDSO_SYSENTER_RETURN = 0x430;
page* vdso_pages[1];

int vdso_option_setup(char* s)
{
	vdso_enabled = static_cast<int>(simple_strtoul(s, nullptr, 0));
	return 1;
}

int vdso32_option_setup(char* s)
{
	return vdso_option_setup(s);
}

} // namespace

__setup("vdso=", vdso_option_setup);
__setup("vdso32=", vdso32_option_setup);

int vdso_image_install()
{
	bool sep = cpu_has(&boot_cpu_data, X86_FEATURE_SEP);
	sysenter_msrs_setup();
	const char* start = sep ? vdso_sysenter_image : vdso_int80_image;
	const char* end = sep ? vdso_sysenter_image_end : vdso_int80_image_end;
	size_t size = static_cast<size_t>(end - start);
	BUG_ON(size > PAGE_SIZE);
	page* p = alloc_page(GFP_ATOMIC | GFP_ZERO_FILL);
	BUG_ON(!p);
	void* va = page_address(p);
	memcpy(va, start, size);
	auto* h = static_cast<const elf32_ehdr*>(va);
	BUG_ON(memcmp(h->e_ident, "\177ELF", 4) || h->e_type != 3 || (h->e_machine != 3 && h->e_machine != 6));
	vdso_pages[0] = p;
	return 0;
}

arch_initcall(vdso_image_install);

// Maps the page into the current (new) address space.
int vdso_map_into_mm(binprm*, int)
{
	if (!vdso_enabled || !vdso_pages[0])
		return 0;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = get_unmapped_area(nullptr, 0, PAGE_SIZE, 0, 0);
	int err = 0;
	if (mm_result_is_error(addr)) {
		err = static_cast<int>(addr);
	} else {
		err = install_special_mapping(mm, addr, PAGE_SIZE,
			VM_PERM_READ | VM_PERM_EXEC | VM_ALLOW_READ | VM_ALLOW_EXEC | VM_DUMP_ALWAYS, vdso_pages);
	}
	if (!err) {
		mm->context.vdso_base = addr;
		current_thread_info()->sysenter_return = reinterpret_cast<void*>(addr + VDSO_SYSENTER_RETURN);
	}
	up_write(&mm->mmap_sem);
	return err;
}

unsigned long vdso_base_of(mm_struct* mm)
{
	return mm ? mm->context.vdso_base : 0;
}

unsigned long current_vdso_base()
{
	return vdso_base_of(current->mm);
}

const char* vdso_vma_name(vm_area_struct* v)
{
	return v->vm_owner && v->vm_owner->context.vdso_base == v->vm_begin ? "[vdso]" : nullptr;
}

// The page is never at the fixed compatibility address here.
vm_area_struct* task_gate_vma(task_struct*) { return nullptr; }
bool task_addr_in_gate(task_struct*, unsigned long) { return false; }
bool addr_in_gate_notask(unsigned long) { return false; }

// The vDSO: one read-only, executable page holding the preferred system-call
// entry (__kernel_vsyscall) and the signal-return trampolines, an ELF shared
// object named "zuvex-gate.so.1".  Two images are built in; the processor
// chooses one at boot, and the copy is relocated once to the fixed address.
// Each exec then either opens the fixed slot (mode 2, the gate area serves
// every process) or maps the page where the free-area search finds room
// (mode 1; the image still names the fixed address, so loaders use the
// difference as the load bias).
#include <asm/entry.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <zuvex/binfmts.h>
#include <zuvex/bug.h>
#include <zuvex/elf.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/rwsem.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>

extern "C" const char vdso_int80_image[], vdso_int80_image_end[], vdso_sysenter_image[],
	vdso_sysenter_image_end[];

int vdso_enabled = 2;

namespace {

constexpr u32 SHT_SYMTAB = 2, SHT_DYNSYM = 11, SHF_ALLOC = 2;
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1;
// Present, user, accessed: user read and execute.
constexpr u32 GATE_PROT = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
static_assert(GATE_PROT == 0x025);
constexpr unsigned long GATE_FLAGS = VM_PERM_READ | VM_PERM_EXEC | VM_ALLOW_READ | VM_ALLOW_EXEC | VM_DUMP_ALWAYS;
static_assert(GATE_FLAGS == 0x4000055);
// A per-exec mapping may also be written by a tracer (copy on write).
constexpr unsigned long MAPPED_FLAGS = GATE_FLAGS | VM_ALLOW_WRITE;
static_assert(MAPPED_FLAGS == 0x4000075);

page* vdso_pages[1];
vm_area_struct gate_vma;
bool vdso_fixed_mapped;

int vdso_option_setup(char* s)
{
	vdso_enabled = static_cast<int>(simple_strtoul(s, nullptr, 0));
	return 1;
}

int vdso32_option_setup(char* s)
{
	return vdso_option_setup(s);
}

bool in_image(unsigned long off, unsigned long len, unsigned long size)
{
	return off <= size && len <= size - off;
}

enum class dyn_action { keep, relocate, unexpected };

// Which dynamic entries hold addresses.  The ranges follow the tag
// encoding: below 0x60000000 (and in one block above) an even tag is an
// address and an odd one a value; the system-specific blocks name theirs.
dyn_action dyn_tag_action(s32 tag)
{
	if (tag < 0)
		return dyn_action::keep;
	switch (tag) {
	case 3: case 4: case 5: case 6: case 7: case 12: case 13: case 17: case 21: case 23:
		return dyn_action::relocate;
	case 0x6ffffff0: case 0x6ffffffc: case 0x6ffffffe:
		return dyn_action::relocate;
	case 0x6ffffff9: case 0x6ffffffa: case 0x6ffffffb: case 0x6ffffffd: case 0x6fffffff:
		return dyn_action::keep;
	default:
		break;
	}
	if (tag < 32)
		return dyn_action::keep;
	if (tag < 0x60000000 || (tag >= 0x6000000d && tag < 0x6ffff000))
		return (tag & 1) ? dyn_action::keep : dyn_action::relocate;
	if (tag >= 0x6ffffd00 && tag < 0x6ffffe00)
		return dyn_action::keep;
	if (tag >= 0x6ffffe00 && tag < 0x6fffff00)
		return dyn_action::relocate;
	return dyn_action::unexpected;
}

void reloc_dyn(char* image, unsigned long size, const elf32_phdr* ph, unsigned long addr)
{
	if (!in_image(ph->p_offset, ph->p_filesz, size))
		return;
	auto* d = reinterpret_cast<elf32_dyn*>(image + ph->p_offset);
	for (unsigned long n = ph->p_filesz / sizeof(elf32_dyn); n && d->d_tag; n--, d++) {
		switch (dyn_tag_action(d->d_tag)) {
		case dyn_action::relocate:
			d->d_val += static_cast<u32>(addr);
			break;
		case dyn_action::unexpected:
			printk(KERN_INFO "VDSO: unexpected DT_tag %x\n", static_cast<unsigned>(d->d_tag));
			break;
		case dyn_action::keep:
			break;
		}
	}
}

void reloc_symtab(char* image, unsigned long size, const elf32_shdr* sh, unsigned long addr)
{
	if (!in_image(sh->sh_offset, sh->sh_size, size))
		return;
	auto* sym = reinterpret_cast<elf32_sym*>(image + sh->sh_offset);
	for (unsigned long n = sh->sh_size / sizeof(elf32_sym); n; n--, sym++) {
		if (sym->st_shndx == SHN_UNDEF || sym->st_shndx == SHN_ABS)
			continue;
		if (sym->st_shndx > SHN_LORESERVE) {
			printk(KERN_INFO "VDSO: unexpected st_shndx %x\n", sym->st_shndx);
			continue;
		}
		unsigned type = sym->st_info & 0xf;
		if (type >= 1 && type <= 4)   // object, function, section, file
			sym->st_value += static_cast<u32>(addr);
	}
}

} // namespace

__setup("vdso=", vdso_option_setup);
__setup("vdso32=", vdso32_option_setup);

bool vdso_relocate_image(void* image, unsigned long size, unsigned long addr)
{
	auto* img = static_cast<char*>(image);
	if (size < sizeof(elf32_ehdr))
		return false;
	auto* h = static_cast<elf32_ehdr*>(image);
	if (!elf_magic_ok(h) || h->e_type != ET_DYN || (h->e_machine != EM_386 && h->e_machine != EM_486))
		return false;
	if (!in_image(h->e_phoff, static_cast<unsigned long>(h->e_phnum) * sizeof(elf32_phdr), size) ||
	    !in_image(h->e_shoff, static_cast<unsigned long>(h->e_shnum) * sizeof(elf32_shdr), size))
		return false;
	h->e_entry += static_cast<u32>(addr);
	auto* ph = reinterpret_cast<elf32_phdr*>(img + h->e_phoff);
	for (unsigned i = 0; i < h->e_phnum; i++) {
		ph[i].p_vaddr += static_cast<u32>(addr);
		if (ph[i].p_type == PT_DYNAMIC)
			reloc_dyn(img, size, &ph[i], addr);
	}
	auto* sh = reinterpret_cast<elf32_shdr*>(img + h->e_shoff);
	for (unsigned i = 0; i < h->e_shnum; i++) {
		if (!(sh[i].sh_flags & SHF_ALLOC))
			continue;
		sh[i].sh_addr += static_cast<u32>(addr);
		if (sh[i].sh_type == SHT_SYMTAB || sh[i].sh_type == SHT_DYNSYM)
			reloc_symtab(img, size, &sh[i], addr);
	}
	return true;
}

unsigned long vdso_fixed_address()
{
	return __FIXADDR_TOP - PAGE_SIZE;
}

page* vdso_image_page()
{
	return vdso_pages[0];
}

void __init vdso_image_install()
{
	bool sep = cpu_has(&boot_cpu_data, X86_FEATURE_SEP);
	sysenter_msrs_setup();
	page* p = alloc_page(GFP_ATOMIC | GFP_ZERO_FILL);
	BUG_ON(!p);
	vdso_pages[0] = p;
	unsigned long fixed = vdso_fixed_address();
	gate_vma.vm_owner = nullptr;
	gate_vma.vm_begin = fixed;
	gate_vma.vm_limit = fixed + PAGE_SIZE;
	gate_vma.vm_prot_bits = GATE_PROT;
	gate_vma.vm_flags = GATE_FLAGS;
	const char* start = sep ? vdso_sysenter_image : vdso_int80_image;
	const char* end = sep ? vdso_sysenter_image_end : vdso_int80_image_end;
	size_t size = static_cast<size_t>(end - start);
	BUG_ON(size > PAGE_SIZE);
	void* va = page_address(p);
	memcpy(va, start, size);
	BUG_ON(!vdso_relocate_image(va, size, fixed));
}

int vdso_map_into_mm(binprm*, int)
{
	if (!vdso_enabled || !vdso_pages[0])
		return 0;
	mm_struct* mm = current->mm;
	down_write(&mm->mmap_sem);
	bool compat = vdso_enabled == 2;
	// The slot opens at the first exec in the fixed mode and stays open:
	// programs started in that mode keep calling and returning through
	// it after the mode changes.
	if (compat && !vdso_fixed_mapped) {
		vdso_fixed_mapped = true;
		fixmap_set_entry(FIX_VDSO, static_cast<phys_addr_t>(page_to_pfn(vdso_pages[0])) << PAGE_SHIFT,
			GATE_PROT);
		__flush_tlb_all();
	}
	unsigned long addr;
	int err = 0;
	if (compat) {
		addr = vdso_fixed_address();
	} else {
		addr = get_unmapped_area(nullptr, 0, PAGE_SIZE, 0, 0);
		if (mm_result_is_error(addr))
			err = static_cast<int>(addr);
		else
			err = install_special_mapping(mm, addr, PAGE_SIZE, MAPPED_FLAGS, vdso_pages);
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

vm_area_struct* mm_gate_vma(mm_struct* mm)
{
	if (!mm || !vdso_pages[0] || mm->context.vdso_base != vdso_fixed_address())
		return nullptr;
	return &gate_vma;
}

bool mm_addr_in_gate(mm_struct* mm, unsigned long addr)
{
	vm_area_struct* g = mm_gate_vma(mm);
	return g && addr >= g->vm_begin && addr < g->vm_limit;
}

vm_area_struct* task_gate_vma(task_struct* t)
{
	return t ? mm_gate_vma(t->mm) : nullptr;
}

bool task_addr_in_gate(task_struct* t, unsigned long addr)
{
	return t && mm_addr_in_gate(t->mm, addr);
}

// Kernel addresses are never taken for the gate: it is user memory.
bool addr_in_gate_notask(unsigned long)
{
	return false;
}

// The vDSO: one read-only, executable page with the preferred system-call
// entry and the signal-return trampolines, seen by every program either
// at the fixed compatibility address (through the gate area, shared by all
// address spaces) or at an address the free-area search finds per exec.
#pragma once
#include <zuvex/types.h>

struct binprm;
struct mm_struct;
struct page;
struct task_struct;
struct vm_area_struct;

// 0: no vDSO; 1: a searched address per exec; 2 (default): the fixed address.
extern int vdso_enabled;

// Offsets in the image: the system-call entry (AT_SYSINFO) and the point
// the SYSENTER path returns to.
constexpr unsigned long VDSO_SYSCALL_ENTRY = 0x420, VDSO_SYSENTER_RETURN = 0x430;

// Builds the image page for this processor's system-call entry (SYSENTER
// or int 0x80) and programs the SYSENTER registers; once, from the boot
// processor's identification.
void vdso_image_install();

// __FIXADDR_TOP - 4096: where the image's own addresses point.
unsigned long vdso_fixed_address();
page* vdso_image_page();

// For the current task after exec set up the new image: maps the page (or
// opens the fixed one) and records the base; 0 or a negative error.
[[nodiscard]] int vdso_map_into_mm(binprm* bprm, int uses_interp);
unsigned long vdso_base_of(mm_struct* mm);
unsigned long current_vdso_base();
// "[vdso]" for the per-exec mapping of an address space, else none.
const char* vdso_vma_name(vm_area_struct* v);

// The gate area: present for an address space whose vDSO is at the fixed
// address.  Users: user-page pinning, memory locking, core dumps, maps.
vm_area_struct* task_gate_vma(task_struct* t);
bool task_addr_in_gate(task_struct* t, unsigned long addr);
bool addr_in_gate_notask(unsigned long addr);
vm_area_struct* mm_gate_vma(mm_struct* mm);
bool mm_addr_in_gate(mm_struct* mm, unsigned long addr);

// Relocates a copied image by addr (its headers, dynamic entries, section
// addresses and symbols); false when it is not an i386 shared object whose
// tables lie inside size bytes.
[[nodiscard]] bool vdso_relocate_image(void* image, unsigned long size, unsigned long addr);

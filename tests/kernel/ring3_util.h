// The ring-3 harness of the suites that run real user-mode code: a user
// page range mapped into the running page directory through a page table
// of the suite's own, and a run of ring-3 code that comes back to the
// test when it executes int3 (a die notifier turns that trap into a
// return to kernel mode).  Ring 3 enters the kernel on a kernel stack and
// thread record of the harness, not on the test's own.
#pragma once
#include <asm/page.h>
#include <zuvex/types.h>

// The running page directory, through the linear map.
inline u32* ring3_page_dir()
{
	unsigned long cr3;
	asm volatile("movl %%cr3, %0" : "=r"(cr3));
	return reinterpret_cast<u32*>(cr3 + PAGE_OFFSET);
}

// Drops every non-global TLB entry (after editing the directory by hand).
inline void ring3_tlb_flush()
{
	unsigned long cr3;
	asm volatile("movl %%cr3, %0; movl %0, %%cr3" : "=r"(cr3) : : "memory");
}

// Enters ring 3 at eip with the stack esp and the given ESI/EDI (flat user
// segments, interrupts on); returns at user_mode_returned.
extern "C" void user_mode_enter(unsigned long eip, unsigned long esp, unsigned long esi, unsigned long edi);
extern "C" char user_mode_returned[];

// npages kernel pages (page-aligned, in the linear map) appear at the user
// address base, which must lie in a 4 MiB slot of the directory that is
// still empty; false otherwise.
struct ring3_mapping {
	unsigned long base;
	unsigned long page_table;
};
[[nodiscard]] bool ring3_map_pages(ring3_mapping* m, unsigned long base, void* pages, unsigned npages);
void ring3_unmap_pages(ring3_mapping* m);

struct ring3_run_options {
	// Where SYSEXIT returns to (the vDSO return point of the thread record).
	unsigned long sysenter_return = 0;
	// The current task's thread record becomes the harness's for the run,
	// so signals sent to the task are delivered on the way back to ring 3.
	bool task_uses_ring3_stack = false;
};

// Runs ring-3 code until its int3; false when the harness could not be set
// up, the code did not come back through exactly one int3, or that int3
// entered the kernel off the harness's stack.
[[nodiscard]] bool ring3_run(unsigned long eip, unsigned long esp, unsigned long esi, unsigned long edi,
	const ring3_run_options& opts = {});

// The kernel stack ring 3 enters on during ring3_run: its frame for a
// system call or an interrupt from ring 3 lies just below its top.
unsigned long ring3_kernel_stack_top();

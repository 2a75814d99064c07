// The task state segments: the one every task runs with (ring-0 stack)
// and the double-fault task's own, entered through the task gate of
// vector 8 with a stack of its own.
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/kernel.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>

// The I/O bitmap that follows the TSS is copied in lazily: a switch to a
// task with a bitmap leaves the offset at the lazy value (beyond the
// segment's limit, so the task's first port access faults) unless that
// task's bitmap is the one already in place; the general-protection trap
// then copies the bitmap in and the access is retried.  A task that only
// computes never pays for the 8 KiB copy, and two tasks that switch back
// and forth copy nothing while only one of them uses ports.  While a task
// without a bitmap runs the offset says "none" and every port access
// faults for good.
constexpr u16 IO_BITMAP_OFFSET_VALID = sizeof(hw_tss);   // directly after the segment
constexpr u16 IO_BITMAP_OFFSET_NONE = 0x8000;
constexpr u16 IO_BITMAP_OFFSET_LAZY = 0x9000;
static_assert(IO_BITMAP_OFFSET_VALID == 0x68);
static_assert(IO_BITMAP_OFFSET_NONE > sizeof(hw_tss_with_io_bitmap) &&
	      IO_BITMAP_OFFSET_LAZY > sizeof(hw_tss_with_io_bitmap));

extern "C" {
__aligned(64) hw_tss_with_io_bitmap main_tss;
}

namespace {
unsigned long tss_io_bitmap_max;           // leading bytes that may not be all ones
const task_struct* tss_io_bitmap_owner;    // whose bitmap those bytes are
}

void tss_io_bitmap_switch(const task_struct* next)
{
	if (!next->thread.io_bitmap_ptr)
		main_tss.io_bitmap_base = IO_BITMAP_OFFSET_NONE;
	else if (tss_io_bitmap_owner == next)
		main_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID;
	else
		main_tss.io_bitmap_base = IO_BITMAP_OFFSET_LAZY;
}

void tss_io_bitmap_changed()
{
	tss_io_bitmap_owner = nullptr;
	main_tss.io_bitmap_base = IO_BITMAP_OFFSET_LAZY;
}

bool tss_io_bitmap_fault_fixup(const task_struct* t)
{
	if (main_tss.io_bitmap_base != IO_BITMAP_OFFSET_LAZY || !t->thread.io_bitmap_ptr)
		return false;
	unsigned long bytes = t->thread.io_bitmap_max;
	memcpy(main_tss.io_bitmap, t->thread.io_bitmap_ptr, bytes);
	// What the previous owner opened beyond this task's bitmap is closed.
	if (tss_io_bitmap_max > bytes)
		memset(reinterpret_cast<u8*>(main_tss.io_bitmap) + bytes, 0xff, tss_io_bitmap_max - bytes);
	tss_io_bitmap_max = bytes;
	tss_io_bitmap_owner = t;
	main_tss.io_bitmap_base = IO_BITMAP_OFFSET_VALID;
	return true;
}

void tss_io_bitmap_release(const task_struct* t)
{
	if (tss_io_bitmap_owner == t) {
		memset(main_tss.io_bitmap, 0xff, tss_io_bitmap_max);
		tss_io_bitmap_max = 0;
		tss_io_bitmap_owner = nullptr;
	}
	if (t == current)
		main_tss.io_bitmap_base = IO_BITMAP_OFFSET_NONE;
}

namespace {
// Where SYSENTER lands: the entry loads the real stack from ESP0 at once;
// only a debug trap or NMI on that first instruction would use this.
__aligned(16) u32 sysenter_private_stack[64];
__aligned(64) hw_tss doublefault_tss;
__aligned(16) u8 doublefault_stack[1024];
bool cpu_initialized;
}

// The boot task becomes the idle task without being forked, so nothing
// made the register frame a forked task finds at its stack's top: the
// start-up stack begins below it, and it is zeroed here so a reader of
// the idle task's registers (a core dump, ptrace, /proc) sees zeros.
void idle_task_regs_init()
{
	memset(task_user_regs(&init_task), 0, sizeof(entry_regs));
}

void cpu_state_init()
{
	if (cpu_initialized) {
		printk(KERN_WARNING "CPU#%d already initialized!\n", 0);
		return;
	}
	cpu_initialized = true;
	printk(KERN_INFO "Initializing CPU#%d\n", 0);
	idle_task_regs_init();
	const x86_cpu_info* c = &boot_cpu_data;
	if (cpu_has(c, X86_FEATURE_VME) || cpu_has(c, X86_FEATURE_TSC) || cpu_has(c, X86_FEATURE_DE))
		write_cr4(read_cr4() & ~(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE));
	struct __packed { u16 limit; u32 base; } idt = { 256 * 8 - 1, reinterpret_cast<u32>(kernel_idt) },
		gdt = { 32 * 8 - 1, reinterpret_cast<u32>(gdt_page) };
	asm volatile("lgdt %0; lidt %1" : : "m"(gdt), "m"(idt));

	main_tss.ss0 = KERNEL_DS_SEL;
	main_tss.sp0 = reinterpret_cast<u32>(init_thread_union) + THREAD_SIZE - 8;
	main_tss.io_bitmap_base = IO_BITMAP_OFFSET_NONE;
	memset(main_tss.io_bitmap, 0xff, sizeof(main_tss.io_bitmap));
	gdt_page[GDT_ENTRY_TSS] = tss_descriptor(reinterpret_cast<unsigned long>(&main_tss),
		sizeof(hw_tss_with_io_bitmap) - 1);
	asm volatile("ltr %w0" : : "r"(TSS_SEL));
	asm volatile("lldt %w0" : : "r"(0));

	u32 cr3;
	asm volatile("movl %%cr3, %0" : "=r"(cr3));
	doublefault_tss.sp0 = doublefault_tss.sp = reinterpret_cast<u32>(doublefault_stack + sizeof(doublefault_stack));
	doublefault_tss.ss0 = doublefault_tss.ss = KERNEL_DS_SEL;
	doublefault_tss.ip = reinterpret_cast<u32>(double_fault_task_entry);
	doublefault_tss.flags = 0x2;   // interrupts off
	doublefault_tss.es = doublefault_tss.ds = USER_DS_SEL;
	doublefault_tss.fs = 0;
	doublefault_tss.cs = KERNEL_CS;
	doublefault_tss.cr3 = cr3;
	doublefault_tss.io_bitmap_base = IO_BITMAP_OFFSET_NONE;
	gdt_page[GDT_ENTRY_DOUBLEFAULT_TSS] =
		tss_descriptor(reinterpret_cast<unsigned long>(&doublefault_tss), sizeof(hw_tss) - 1);

	asm volatile("movl %0, %%db7" : : "r"(0ul));
	asm volatile("movl %0, %%db6" : : "r"(0ul));
	fpu_boot_init();
}

void sysenter_msrs_setup()
{
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
		return;
	auto wrmsr = [](u32 msr, u32 v) { asm volatile("wrmsr" : : "c"(msr), "a"(v), "d"(0)); };
	wrmsr(0x174, KERNEL_CS);
	wrmsr(0x175, reinterpret_cast<u32>(sysenter_private_stack + 64));
	wrmsr(0x176, reinterpret_cast<u32>(sysenter_syscall_entry));
}

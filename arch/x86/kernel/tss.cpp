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
#include <zuvex/string.h>

// The I/O bitmap that follows the TSS is installed at each switch to a
// task that has one; this offset, beyond the segment's limit, marks it
// absent while a task without one runs (every port access then faults).
constexpr u16 IO_BITMAP_OFFSET_INVALID = 0x9000;

extern "C" {
__aligned(64) hw_tss_with_io_bitmap main_tss;
}

// Installs the bitmap of the task switched to (its first `bytes` bytes;
// the rest denies), or marks the segment as having none.
static unsigned long tss_io_bitmap_dirty;   // leading bytes that may not be all ones

void tss_io_bitmap_load(const u32* bitmap, unsigned long bytes)
{
	if (!bitmap) {
		main_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
		return;
	}
	memcpy(main_tss.io_bitmap, bitmap, bytes);
	if (tss_io_bitmap_dirty > bytes)
		memset(reinterpret_cast<u8*>(main_tss.io_bitmap) + bytes, 0xff, tss_io_bitmap_dirty - bytes);
	tss_io_bitmap_dirty = bytes;
	main_tss.io_bitmap_base = 0x68;   // the bitmap directly after the 104-byte segment
}

namespace {
// Where SYSENTER lands: the entry loads the real stack from ESP0 at once;
// only a debug trap or NMI on that first instruction would use this.
__aligned(16) u32 sysenter_private_stack[64];
__aligned(64) hw_tss doublefault_tss;
__aligned(16) u8 doublefault_stack[1024];
bool cpu_initialized;
}

void cpu_state_init()
{
	if (cpu_initialized) {
		printk(KERN_WARNING "CPU#%d already initialized!\n", 0);
		return;
	}
	cpu_initialized = true;
	printk(KERN_INFO "Initializing CPU#%d\n", 0);
	const x86_cpu_info* c = &boot_cpu_data;
	if (cpu_has(c, X86_FEATURE_VME) || cpu_has(c, X86_FEATURE_TSC) || cpu_has(c, X86_FEATURE_DE))
		write_cr4(read_cr4() & ~(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE));
	struct __packed { u16 limit; u32 base; } idt = { 256 * 8 - 1, reinterpret_cast<u32>(kernel_idt) },
		gdt = { 32 * 8 - 1, reinterpret_cast<u32>(gdt_page) };
	asm volatile("lgdt %0; lidt %1" : : "m"(gdt), "m"(idt));

	main_tss.ss0 = KERNEL_DS_SEL;
	main_tss.sp0 = reinterpret_cast<u32>(init_thread_union) + THREAD_SIZE - 8;
	main_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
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
	doublefault_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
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

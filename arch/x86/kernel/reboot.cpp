// The architecture's side of restart, halt and power-off: an operations
// table whose restart tries the reset methods in turn (keyboard
// controller, triple fault, the BIOS's own start, the 0xCF9 reset
// register) until one works.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/reboot.h>
#include <zuvex/delay.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/reboot.h>

struct x86_reboot_operations {
	void (*reboot_now)(char* cmd);
	void (*halt_cpu)();
	void (*power_down)();
	void (*prepare_shutdown)();
	void (*crash_prepare)();
	void (*reboot_emergency)();
};

namespace {

char reboot_type = 'k';
u16 reboot_mode;          // written to the firmware word at 0x472: 0 cold, 0x1234 warm
bool reboot_force;
bool reboot_emergency_flag;
bool reboot_cf9_allowed;

void prepare_shutdown_none() {}
void crash_prepare_none() {}

void kbd_pulse_reset()
{
	for (int i = 0; i < 10; i++) {
		for (int j = 0; j < 0x10000 && (inb(0x64) & 0x02); j++)
			udelay(2);
		udelay(50);
		outb(0xfe, 0x64);
		udelay(50);
	}
}

void triple_fault()
{
	static const struct __attribute__((packed)) {
		u16 limit;
		u32 base;
	} no_idt = { 0, 0 };
	asm volatile("lidt %0; int3" : : "m"(no_idt));
}

void cf9_reset()
{
	if (!reboot_cf9_allowed)
		return;
	u8 cf9 = inb(0xcf9) & ~6;
	outb(cf9 | 2, 0xcf9);   // request a hard reset
	udelay(50);
	outb(cf9 | 6, 0xcf9);   // and perform it
	udelay(50);
}

// The BIOS method: back to real mode and into the BIOS's reset entry, as
// if the machine had just been powered on. The switch routine runs from
// low memory in a 16-bit protected-mode segment and turns protection and
// paging off; what it leaves in CR0 (caches off, bit 4) is what a
// hardware reset leaves there.
constexpr u8 real_mode_switch[] = {
	0x66, 0x0f, 0x20, 0xc0,                     // movl %cr0, %eax
	0x66, 0x83, 0xe0, 0x11,                     // andl $0x11, %eax
	0x66, 0x0d, 0x00, 0x00, 0x00, 0x60,         // orl $0x60000000, %eax
	0x66, 0x0f, 0x22, 0xc0,                     // movl %eax, %cr0
	0x66, 0x0f, 0x22, 0xd8,                     // movl %eax, %cr3 (flushes the TLB)
	0x66, 0x0f, 0x20, 0xc3,                     // movl %cr0, %ebx
	0x66, 0x81, 0xe3, 0x00, 0x00, 0x00, 0x60,   // andl $0x60000000, %ebx
	0x74, 0x02,                                 // jz 1f
	0x0f, 0x09,                                 // wbinvd
	0x24, 0x10,                                 // 1: andb $0x10, %al
	0x66, 0x0f, 0x22, 0xc0,                     // movl %eax, %cr0
};
static_assert(sizeof(real_mode_switch) == 43);
// ljmp $0xffff, $0x0000: the BIOS's power-on entry.
constexpr u8 jump_to_bios[] = { 0xea, 0x00, 0x00, 0xff, 0xff };
constexpr unsigned long real_mode_code_at = 0x1000 - 100;
constexpr unsigned long real_mode_switch_at = real_mode_code_at - sizeof(real_mode_switch);
static_assert(real_mode_switch_at == 0x0f71 && real_mode_code_at == 0x0f9c);
constexpr unsigned linear_map_pdes = 140;
static_assert(KERNEL_PGD_BOUNDARY + linear_map_pdes == PTRS_PER_PGD);

struct __attribute__((packed)) descriptor_pointer {
	u16 limit;
	u32 base;
};

// Null, a 64 KiB 16-bit code segment at 0 (selector 8) and a 64 KiB data
// segment at 0 (selector 0x10).
alignas(8) constexpr u64 real_mode_gdt[] = { 0, 0x00009a000000ffffull, 0x000092000000ffffull };

void real_mode_restart(const u8* code, size_t length)
{
	local_irq_disable();
	// A normal power-on start, not a resume through the shutdown status;
	// addressing the register as 0x8F also masks non-maskable interrupts.
	outb(0x8f, 0x70);
	outb(0x00, 0x71);

	// Low memory mapped at 0 as at the linear map, so that the code below
	// keeps running at the same physical addresses once paging is off.
	for (unsigned i = 0; i < linear_map_pdes; i++)
		kernel_page_dir[i] = kernel_page_dir[KERNEL_PGD_BOUNDARY + i];
	asm volatile("movl %0, %%cr3" : : "r"(__pa(kernel_page_dir)) : "memory");

	// Physical page 0 through its identity mapping (hidden from the
	// compiler, which takes addresses this low for null-pointer offsets).
	u8* low = nullptr;
	asm("" : "+r"(low));
	*reinterpret_cast<volatile u16*>(low + 0x472) = reboot_mode;
	__builtin_memcpy(low + real_mode_switch_at, real_mode_switch, sizeof(real_mode_switch));
	__builtin_memcpy(low + real_mode_code_at, code, length);

	static const descriptor_pointer real_mode_idt = { 0x3ff, 0 };
	static const descriptor_pointer gdt = { sizeof(real_mode_gdt) - 1,
		static_cast<u32>(reinterpret_cast<unsigned long>(real_mode_gdt)) };
	asm volatile("lidt %0\n\t"
		     "lgdt %1\n\t"
		     "movl $0x10, %%eax\n\t"
		     "movl %%eax, %%ds\n\t"
		     "movl %%eax, %%es\n\t"
		     "movl %%eax, %%fs\n\t"
		     "movl %%eax, %%gs\n\t"
		     "movl %%eax, %%ss\n\t"
		     "ljmp $0x0008, %2"
		     : : "m"(real_mode_idt), "m"(gdt), "i"(real_mode_switch_at) : "eax", "memory");
	__builtin_unreachable();
}

// A restart from a crash may find the processor in VMX operation, where
// INIT is blocked and the resets below would not take.
void leave_vmx_operation()
{
	constexpr u32 cpuid1_ecx_vmx = 1u << 5;
	constexpr u32 cr4_vmxe = 1u << 13;
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
	if (!(c & cpuid1_ecx_vmx) || !(read_cr4() & cr4_vmxe))
		return;
	asm volatile("vmxoff" : : : "cc", "memory");
	write_cr4(read_cr4() & ~cr4_vmxe);
}

void reboot_try_methods()
{
	if (reboot_emergency_flag)
		leave_vmx_operation();
	*reinterpret_cast<volatile u16*>(0x472 + PAGE_OFFSET) = reboot_mode;
	for (;;) {
		switch (reboot_type) {
		case 'k':
			kbd_pulse_reset();
			[[fallthrough]];
		case 't':
			triple_fault();
			reboot_type = 'k';
			break;
		case 'p':
			reboot_cf9_allowed = true;
			[[fallthrough]];
		case 'q':
			cf9_reset();
			reboot_type = 'k';
			break;
		case 'b':
			real_mode_restart(jump_to_bios, sizeof(jump_to_bios));
			reboot_type = 'k';
			break;
		default:
			// The firmware-table and firmware-service methods are not
			// available here.
			reboot_type = 'k';
			break;
		}
	}
}

void reboot_now(char*)
{
	printk("machine restart\n");
	if (!reboot_force)
		x86_shutdown();
	reboot_emergency_flag = false;
	local_irq_disable();
	reboot_try_methods();
}

void halt_cpu()
{
	x86_shutdown();
	local_irq_disable();
	cpu_halt_forever();
}

void power_down()
{
	if (!pm_power_off)
		return;
	if (!reboot_force)
		x86_shutdown();
	pm_power_off();
}

int __init reboot_option_parse(char* str)
{
	for (char* p = str; *p;) {
		switch (*p) {
		case 'w':
			reboot_mode = 0x1234;
			break;
		case 'c':
			reboot_mode = 0;
			break;
		case 'b': case 'a': case 'k': case 't': case 'e': case 'p':
			reboot_type = *p;
			break;
		case 'f':
			reboot_force = true;
			break;
		default:
			break;
		}
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
	return 1;
}
__setup("reboot=", reboot_option_parse);

// Boards known to need the BIOS method would be named by the firmware's
// identification tables; this system reads none, so the list is empty and
// the default method stands.
struct reboot_quirk_board {
	const char* name;
};
constexpr reboot_quirk_board reboot_bios_boards[] = { { nullptr } };

int __init reboot_init()
{
	for (const reboot_quirk_board& b : reboot_bios_boards) {
		if (!b.name)
			break;
		reboot_type = 'b';
		printk(KERN_INFO "%s series board detected. Selecting BIOS-method for reboots.\n", b.name);
	}
	return 0;
}
early_initcall(reboot_init);

} // namespace

x86_reboot_operations x86_reboot_ops = { reboot_now, halt_cpu, power_down, prepare_shutdown_none,
	crash_prepare_none, reboot_try_methods };

void x86_restart(char* cmd) { x86_reboot_ops.reboot_now(cmd); }
void x86_halt() { x86_reboot_ops.halt_cpu(); }
void x86_power_off() { x86_reboot_ops.power_down(); }
void x86_shutdown() { x86_reboot_ops.prepare_shutdown(); }
void x86_emergency_restart()
{
	reboot_emergency_flag = true;
	x86_reboot_ops.reboot_emergency();
}

// The architecture's side of restart, halt and power-off: an operations
// table whose restart tries the reset methods in turn (keyboard
// controller, triple fault, the 0xCF9 reset register) until one works.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/page.h>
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

void reboot_try_methods()
{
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
		default:
			// The BIOS and firmware-table methods are not available here.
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

// Machine checks: the vendor's handler is chosen at identification, the
// status banks are enabled and CR4.MCE set; the exception reports and
// clears what the banks hold and stops the machine when it cannot go on,
// and a work item polls the banks every 15 seconds for corrected errors.
// The thermal accounting waits for a thermal interrupt this platform lacks.
#include <asm/irqflags.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/panic.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>

namespace {

// Installs one int18 handler for the processor and lets two paths read the same status banks:
// banks_report on an exception and mce_poll on a timer. mce_init_for_cpu picks a setup routine by
// vendor and family, which sets machine_check_vector, arms the hardware and turns on CR4.MCE last.
// nr_banks and first_bank bound both walks; nr_banks stays 0 when banks_setup did not run, so the
// poll then reads nothing. Both paths write 0 to a status once it is printed, so that it is not
// reported twice.
constexpr u32 MSR_P5_MC_ADDR = 0x0, MSR_P5_MC_TYPE = 0x1, MSR_WINCHIP_FCR1 = 0x107;
constexpr u32 MSR_MCG_CAP = 0x179, MSR_MCG_STATUS = 0x17A, MSR_MCG_CTL = 0x17B, MSR_P4_MCG_EAX = 0x180;
// Each bank owns four consecutive MSRs: bank 2 has its control at 0x408, status at 0x409, address
// at 0x40A and misc at 0x40B.
constexpr u32 mc_ctl(int bank) { return 0x400 + 4 * bank; }
constexpr u32 mc_status(int bank) { return 0x401 + 4 * bank; }
constexpr u32 mc_addr(int bank) { return 0x402 + 4 * bank; }
constexpr u32 mc_misc(int bank) { return 0x403 + 4 * bank; }

constexpr u64 MCG_CTL_P = 1ull << 8;
constexpr u64 MCG_RIPV = 1ull << 0, MCG_MCIP = 1ull << 2;
constexpr u64 MCI_VAL = 1ull << 63, MCI_UC = 1ull << 61, MCI_MISCV = 1ull << 59, MCI_ADDRV = 1ull << 58,
	MCI_PCC = 1ull << 57;
constexpr u64 ALL_ONES = ~0ull;
constexpr unsigned long POLL_INTERVAL = 15 * HZ;
constexpr u64 THERMAL_MESSAGE_INTERVAL = 300 * HZ;

int mce_disabled;          // 1: nomce; -1: mce (also the Pentium handler)
int nr_banks;
int first_bank;            // 1 on AMD family 6, whose bank 0 is left alone
bool p4_extended;          // the P4's saved-register MSRs
u32 saved_cr4;
delayed_work mce_poll_work;
unsigned long thermal_events;
u64 thermal_next_message;

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }

void mce_unexpected(entry_regs*, long)
{
	printk(KERN_ERR "CPU#%d: Unexpected int18 (Machine Check).\n", 0);
}

void p4_registers_print()
{
	u32 r[10];
	for (int i = 0; i < 10; i++)
		r[i] = lo(msr_read(MSR_P4_MCG_EAX + i));
	// EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP, EFLAGS, EIP in MSR order.
	printk(KERN_DEBUG "CPU %d: EIP: %08x EFLAGS: %08x\n"
		"\teax: %08x ebx: %08x ecx: %08x edx: %08x\n"
		"\tesi: %08x edi: %08x ebp: %08x esp: %08x\n",
		0, r[9], r[8], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
}

// Does the work for both bank handlers. A valid bank can turn can_continue off or corrupt on,
// never the reverse, and the verdict waits until the walk is over, so every valid bank is printed
// before a panic.
void banks_report(bool p4)
{
	u64 g = msr_read(MSR_MCG_STATUS);
	// RIPV says that the interrupted program can be resumed; without it the outcome is a panic
	// even if no bank is valid.
	bool can_continue = g & MCG_RIPV;
	bool corrupt = false;
	printk(KERN_EMERG "CPU %d: Machine Check Exception: %08x%08x\n", 0, hi(g), lo(g));
	if (p4 && p4_extended)
		p4_registers_print();
	for (int i = first_bank; i < nr_banks; i++) {
		u64 st = msr_read(mc_status(i));
		if (!(st & MCI_VAL))
			continue;
		if (st & MCI_UC)
			can_continue = false;
		if (st & MCI_PCC)
			corrupt = true;
		char misc[24] = "", addr[24] = "";
		if (st & MCI_MISCV) {
			u64 m = msr_read(mc_misc(i));
			snprintf(misc, sizeof(misc), "[%08x%08x]", hi(m), lo(m));
		}
		if (st & MCI_ADDRV) {
			u64 a = msr_read(mc_addr(i));
			snprintf(addr, sizeof(addr), " at %08x%08x", hi(a), lo(a));
		}
		// The valid bit is masked out of the printed value: a high word of 0xB2000000 appears as
		// 32000000.
		printk(KERN_EMERG "CPU %d: Bank %d: %08x%08x%s%s\n", 0, i, hi(st) & ~(1u << 31), lo(st), misc, addr);
		msr_write(mc_status(i), 0);
		add_taint(TAINT_MACHINE_CHECK);
	}
	if (corrupt)
		panic("CPU context corrupt");
	if (!can_continue)
		panic("Unable to continue");
	printk(KERN_EMERG "Attempting to continue.\n");
	// MCIP is cleared last, once the banks are done with, because a machine check that arrives
	// while it is set shuts the processor down. The panics above leave it set.
	msr_write(MSR_MCG_STATUS, g & ~MCG_MCIP);
}

void mce_bank_handler(entry_regs*, long) { banks_report(false); }
void mce_p4_handler(entry_regs*, long) { banks_report(true); }

void mce_p5_handler(entry_regs*, long)
{
	u32 addr = lo(msr_read(MSR_P5_MC_ADDR));
	u32 type = lo(msr_read(MSR_P5_MC_TYPE));
	printk(KERN_EMERG "CPU#%d: Machine Check Exception:  0x%8X (type 0x%8X).\n", 0, addr, type);
	if (type & (1u << 5))
		printk(KERN_EMERG "CPU#%d: Possible thermal failure (CPU on fire ?).\n", 0);
	add_taint(TAINT_MACHINE_CHECK);
}

void mce_winchip_handler(entry_regs*, long)
{
	printk(KERN_EMERG "CPU0: Machine Check Exception.\n");
	add_taint(TAINT_MACHINE_CHECK);
}

enum class bank_kind { amd, p6, p4 };

void banks_setup(x86_cpu_info* c, bank_kind kind)
{
	// AMD processors are accepted on MCE alone; the Intel kinds need MCA as well.
	if (!cpu_has(c, X86_FEATURE_MCE) || (kind != bank_kind::amd && !cpu_has(c, X86_FEATURE_MCA)))
		return;
	// The vector has to be in place before CR4.MCE is set below, or an early exception would land
	// in mce_unexpected, which looks at no bank.
	machine_check_vector = kind == bank_kind::p4 ? mce_p4_handler : mce_bank_handler;
	printk(KERN_INFO "Intel machine check architecture supported.\n");
	u64 cap = msr_read(MSR_MCG_CAP);
	// With a capability of 0x105, bit 8 is set, so the global control register exists and is
	// opened, and the low byte gives 5 banks.
	if (cap & MCG_CTL_P)
		msr_write(MSR_MCG_CTL, ALL_ONES);
	nr_banks = static_cast<int>(cap & 0xff);
	switch (kind) {
	case bank_kind::amd: {
		int from = 0;
		if (c->family == 6) {
			msr_write(mc_status(0), 0);
			from = 1;
		}
		for (int i = from; i < nr_banks; i++) {
			msr_write(mc_ctl(i), ALL_ONES);
			msr_write(mc_status(i), 0);
		}
		break;
	}
	case bank_kind::p6:
		// Bank 0's control is the firmware's: enabling it reports
		// spurious errors on these processors.
		for (int i = 1; i < nr_banks; i++)
			msr_write(mc_ctl(i), ALL_ONES);
		for (int i = 0; i < nr_banks; i++)
			msr_write(mc_status(i), 0);
		break;
	case bank_kind::p4: {
		for (int i = 0; i < nr_banks; i++) {
			msr_write(mc_ctl(i), ALL_ONES);
			msr_write(mc_status(i), 0);
		}
		// Bits 16 to 23 count the extended registers: a capability of 0x0C0204 announces 12 of
		// them, along with 4 banks.
		int ext = static_cast<int>((cap >> 16) & 0xff);
		if (ext) {
			p4_extended = true;
			printk(KERN_INFO "CPU%d: Intel P4/Xeon Extended MCE MSRs (%d) available\n", 0, ext);
		}
		break;
	}
	}
	set_in_cr4(X86_CR4_MCE);
	printk(KERN_INFO "Intel machine check reporting enabled on CPU#%d.\n", 0);
}

void p5_setup(x86_cpu_info* c)
{
	// This handler is opt-in: without the "mce" option mce_disabled is 0 and the vector stays as
	// it was.
	if (!cpu_has(c, X86_FEATURE_MCE) || mce_disabled != -1)
		return;
	machine_check_vector = mce_p5_handler;
	printk(KERN_INFO "Intel old style machine check architecture supported.\n");
	(void)msr_read(MSR_P5_MC_ADDR);
	(void)msr_read(MSR_P5_MC_TYPE);
	set_in_cr4(X86_CR4_MCE);
	printk(KERN_INFO "Intel old style machine check reporting enabled on CPU#%d.\n", 0);
}

void winchip_setup(x86_cpu_info*)
{
	machine_check_vector = mce_winchip_handler;
	// The second mask is built from 1ull so that its complement keeps the upper half of the
	// register; a 32-bit complement would zero it.
	msr_write(MSR_WINCHIP_FCR1, (msr_read(MSR_WINCHIP_FCR1) | (1u << 2)) & ~(1ull << 4));
	set_in_cr4(X86_CR4_MCE);
	printk(KERN_INFO "Winchip machine check reporting enabled on CPU#0.\n");
}

void mce_poll(work*)
{
	{
		irq_save_guard g;
		for (int i = first_bank; i < nr_banks; i++) {
			u64 st = msr_read(mc_status(i));
			if (!(st & MCI_VAL))
				continue;
			printk(KERN_INFO "MCE: The hardware reports a non fatal, correctable incident occurred on CPU %d.\n", 0);
			printk(KERN_INFO "Bank %d: %08x%08x\n", i, hi(st), lo(st));
			msr_write(mc_status(i), 0);
			add_taint(TAINT_MACHINE_CHECK);
		}
	}
	(void)schedule_delayed_work(&mce_poll_work, round_jiffies_relative(POLL_INTERVAL));
}

int __init mce_poll_start()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (!cpu_has(c, X86_FEATURE_MCE) || !cpu_has(c, X86_FEATURE_MCA))
		return -ENODEV;
	first_bank = (c->vendor == VENDOR_AMD && c->family == 6) ? 1 : 0;
	INIT_DELAYED_WORK(&mce_poll_work, mce_poll);
	(void)schedule_delayed_work(&mce_poll_work, round_jiffies_relative(POLL_INTERVAL));
	printk(KERN_INFO "Machine check exception polling timer started.\n");
	return 0;
}
late_initcall(mce_poll_start);

int __init nomce_setup(char*)
{
	mce_disabled = 1;
	return 1;
}
__setup("nomce", nomce_setup);

int __init mce_setup(char*)
{
	mce_disabled = -1;
	return 1;
}
__setup("mce", mce_setup);

} // namespace

void (*machine_check_vector)(entry_regs*, long) = mce_unexpected;

void mce_init_for_cpu(x86_cpu_info* c)
{
	if (mce_disabled == 1)
		return;
	switch (c->vendor) {
	case VENDOR_AMD:
		banks_setup(c, bank_kind::amd);
		break;
	case VENDOR_INTEL:
		if (c->family == 5)
			p5_setup(c);
		else if (c->family == 6)
			banks_setup(c, bank_kind::p6);
		else if (c->family == 15)
			banks_setup(c, bank_kind::p4);
		break;
	case VENDOR_CENTAUR:
		if (c->family == 5)
			winchip_setup(c);
		break;
	default:
		break;
	}
}

// Calls must alternate with mce_restart: a second stop in a row would save CR4 with the bit
// already cleared, and the restart would then leave machine checks off.
void mce_stop()
{
	saved_cr4 = read_cr4();
	clear_in_cr4(X86_CR4_MCE);
}

void mce_restart()
{
	if (saved_cr4 & X86_CR4_MCE)
		set_in_cr4(X86_CR4_MCE);
}

// Counts a throttle event even when its message is held back, and returns 1 only when a line was
// printed. One deadline serves both messages: after a throttle line at time t nothing is printed
// before t + 300 * HZ, not even the return to normal. The deadline starts at 0, so the first call
// prints.
int thermal_throttle_note(int throttled)
{
	if (throttled)
		thermal_events++;
	u64 now = get_jiffies_64();
	if (now < thermal_next_message)
		return 0;
	thermal_next_message = now + THERMAL_MESSAGE_INTERVAL;
	if (throttled) {
		printk(KERN_CRIT "CPU%d: Temperature above threshold, cpu clock throttled (total events = %lu)\n", 0,
			thermal_events);
		add_taint(TAINT_MACHINE_CHECK);
	} else {
		printk(KERN_CRIT "CPU%d: Temperature/speed normal\n", 0);
	}
	return 1;
}

// Cyrix and NSC processors: identification through the device-id
// registers (also on the parts without CPUID), the model names, and the
// work-arounds of the 6x86's slow LOOP and of the MediaGX.
#include "vendor_hooks.h"
#include <asm/dma.h>
#include <asm/cacheinfo.h>
#include <asm/irqflags.h>
#include <zuvex/delay.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>

namespace {

// The configuration registers: an index written to port 0x22 selects the
// register that port 0x23 then reads or writes.
constexpr u16 CX86_INDEX_PORT = 0x22, CX86_DATA_PORT = 0x23;
constexpr u8 CX86_PCR0 = 0x20, CX86_CCR2 = 0xc2, CX86_CCR3 = 0xc3, CX86_CCR4 = 0xe8, CX86_CCR5 = 0xe9,
	CX86_DIR0 = 0xfe, CX86_DIR1 = 0xff;
// A register read between a write and its read-back, so that the bus
// cannot hand back the value just written.
constexpr u8 CX86_UNUSED_REG = 0xc0;
// CCR3's high nibble set to 1 maps the extended registers (CCR4 and on).
constexpr u8 CCR3_MAPEN = 0x10;
constexpr u8 CCR5_SLOP = 0x02;          // LOOP runs slowly
constexpr u8 CCR4_CPUID = 0x80;         // the CPUID instruction is enabled
constexpr u8 CCR2_LOCK_NW = 0x04, CCR2_WT1 = 0x10;
constexpr u8 CCR4_FAST_FPU_DTE_BYPASS = 0x38;
constexpr u8 PCR0_LSSER = 0x80;         // loads and stores kept in order

u8 cx86_get(u8 reg)
{
	cpu_registers->port_out(CX86_INDEX_PORT, reg);
	return cpu_registers->port_in(CX86_DATA_PORT);
}
void cx86_set(u8 reg, u8 v)
{
	cpu_registers->port_out(CX86_INDEX_PORT, reg);
	cpu_registers->port_out(CX86_DATA_PORT, v);
}

// The extended registers mapped for the life of the guard.
struct cx86_mapen_guard {
	u8 ccr3;
	cx86_mapen_guard() : ccr3(cx86_get(CX86_CCR3)) { cx86_set(CX86_CCR3, (ccr3 & 0x0f) | CCR3_MAPEN); }
	~cx86_mapen_guard() { cx86_set(CX86_CCR3, ccr3); }
	cx86_mapen_guard(const cx86_mapen_guard&) = delete;
	cx86_mapen_guard& operator=(const cx86_mapen_guard&) = delete;
};

struct cyrix_devid {
	u8 dir0, dir1;
};

// Parts with the device-id registers let CCR3 bit 7 change; of the older
// ones only the Cx486S A step lets CCR2 bit 2 change.
constexpr u8 DIR0_CX486S_A = 0xfe, DIR0_CX486 = 0xfd;

cyrix_devid cyrix_devid_read()
{
	irq_save_guard g;
	cyrix_devid d = { 0, 0 };
	u8 ccr3 = cx86_get(CX86_CCR3);
	cx86_set(CX86_CCR3, ccr3 ^ 0x80);
	(void)cx86_get(CX86_UNUSED_REG);
	if (cx86_get(CX86_CCR3) == ccr3) {
		u8 ccr2 = cx86_get(CX86_CCR2);
		cx86_set(CX86_CCR2, ccr2 ^ 0x04);
		(void)cx86_get(CX86_UNUSED_REG);
		if (cx86_get(CX86_CCR2) == ccr2) {
			d.dir0 = DIR0_CX486;
		} else {
			cx86_set(CX86_CCR2, ccr2);
			d.dir0 = DIR0_CX486S_A;
		}
		return d;
	}
	cx86_set(CX86_CCR3, ccr3);
	d.dir0 = cx86_get(CX86_DIR0);
	d.dir1 = cx86_get(CX86_DIR1);
	return d;
}

// The 6x86's SLOP bit makes LOOP slow, and the delay loop is LOOP: with the
// bit cleared the loop is calibrated again.
void cyrix_slop_clear(x86_cpu_info* c, u8 dir0_msn)
{
	if (dir0_msn != 3)
		return;
	u8 ccr5;
	{
		irq_save_guard g;
		cx86_mapen_guard m;
		ccr5 = cx86_get(CX86_CCR5);
		if (ccr5 & CCR5_SLOP)
			cx86_set(CX86_CCR5, ccr5 & ~CCR5_SLOP);
	}
	if (!(ccr5 & CCR5_SLOP))
		return;
	printk(KERN_INFO "Recalibrating delay loop with SLOP bit reset\n");
	cpu_registers->delay_recalibrate();
	c->loops_per_jiffy = loops_per_jiffy;
}

// The GX parts with CPUID level 2: write-back caching (the processor's
// NW bit, unlocked through CCR2 and locked again) and reordered memory
// accesses, with the FPU and cache options of CCR4.
void cyrix_gx_configure()
{
	irq_save_guard g;
	{
		cx86_mapen_guard m;
		cx86_set(CX86_CCR4, cx86_get(CX86_CCR4) | CCR4_FAST_FPU_DTE_BYPASS);
	}
	printk(KERN_INFO "Enable Memory-Write-back mode on Cyrix/NSC processor.\n");
	cx86_set(CX86_CCR2, cx86_get(CX86_CCR2) & ~CCR2_LOCK_NW);
	cpu_registers->cr0_set(X86_CR0_NW);
	cx86_set(CX86_CCR2, cx86_get(CX86_CCR2) | CCR2_LOCK_NW | CCR2_WT1);
	printk(KERN_INFO "Enable Memory access reorder on Cyrix/NSC processor.\n");
	cx86_mapen_guard m;
	cx86_set(CX86_PCR0, cx86_get(CX86_PCR0) & ~PCR0_LSSER);
}

// The companion chip of the MediaGX sits at 00:12.0; its 5510 and 5520
// versions have a timer that makes the TSC unreliable.
constexpr int CYRIX_COMPANION_SLOT = 0x12;
constexpr u16 PCI_VENDOR_CYRIX = 0x1078, PCI_DEVICE_CYRIX_5510 = 0x0000, PCI_DEVICE_CYRIX_5520 = 0x0002;
constexpr int ISA_DMA_BRIDGE_FORCED = 2;   // the PCI quirks leave a forced value alone

const char* const cx86_model[] = { "Cx486", "Cx486", "5x86 ", "6x86", "MediaGX ", "6x86MX ", "M II ", "Unknown" };
const char* const cx486_name[] = { "SLC", "DLC", "SLC2", "DLC2", "SRx", "DRx", "SRx2", "DRx2" };
const char* const cx486s_name[] = { "S", "S2", "Se", "S2e" };
const char* const cx486d_name[] = { "DX", "DX2", "?", "?", "?", "DX4" };
// Core/bus clock multipliers by the low bits of DIR0.
constexpr char mult1[] = "12??43";
constexpr char mult2[] = "12233445";

} // namespace

void cyrix_identify(x86_cpu_info* c)
{
	// Only a processor without CPUID; and only a Cyrix one, which a 5/2
	// division tells: the configuration ports of other makers' boards
	// are not ours to write.
	if (c->family != 4 || c->cpuid_level >= 0 || !cpu_registers->div_keeps_flags())
		return;
	strcpy(c->vendor_id, "CyrixInstead");
	c->vendor = VENDOR_CYRIX;
	cyrix_devid d = cyrix_devid_read();
	u8 msn = d.dir0 >> 4;
	if (msn != 3 && msn != 5)
		return;
	// The 6x86 and 6x86MX come with CPUID switched off.
	printk(KERN_INFO "Enabling CPUID on Cyrix processor.\n");
	irq_save_guard g;
	cx86_mapen_guard m;
	cx86_set(CX86_CCR4, cx86_get(CX86_CCR4) | CCR4_CPUID);
}

void cyrix_early(x86_cpu_info* c)
{
	u8 msn = cyrix_devid_read().dir0 >> 4;
	// The 6x86 and 6x86MX have address range registers in place of MTRRs.
	if (msn == 3 || msn == 5)
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
}

void cyrix_init(x86_cpu_info* c)
{
	clear_cpu_cap(c, 0 * 32 + 31);
	// The extended-MMX bit of the extended leaf is the kernel's own "cxmmx".
	if (cpu_has(c, 1 * 32 + 24)) {
		clear_cpu_cap(c, 1 * 32 + 24);
		set_cpu_cap(c, X86_FEATURE_CXMMX);
	}
	cyrix_devid d = cyrix_devid_read();
	u8 msn = d.dir0 >> 4, lsn = d.dir0 & 0xf;
	cyrix_slop_clear(c, msn);
	c->model = static_cast<u8>((d.dir1 >> 4) + 1);
	c->stepping = d.dir1 & 0xf;

	char cb[] = "?.5x Core/Bus Clock";
	const char* suffix = nullptr;
	switch (msn) {
	case 0:   // Cx486SLC/DLC/SRx/DRx
		suffix = cx486_name[lsn & 7];
		break;
	case 1:   // Cx486S/DX/DX2/DX4
		suffix = (lsn & 8) ? cx486d_name[lsn & 5] : cx486s_name[lsn & 3];
		break;
	case 2:   // 5x86
		cb[2] = mult1[lsn & 5];
		suffix = cb + 2;
		break;
	case 3:   // 6x86, 6x86L
		cb[1] = ' ';
		cb[2] = mult1[lsn & 5];
		if (d.dir1 > 0x21) {
			cb[0] = 'L';
			suffix = cb;
			c->model++;
		} else {
			suffix = cb + 1;
		}
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		c->coma_bug = 1;
		break;
	case 4: { // MediaGX, GXm
		printk(KERN_INFO "Working around Cyrix MediaGX virtual DMA bugs.\n");
		isa_dma_bridge_buggy = ISA_DMA_BRIDGE_FORCED;
		u16 vendor = cpu_registers->pci_conf_read16(0, CYRIX_COMPANION_SLOT, 0, 0x00);
		u16 device = cpu_registers->pci_conf_read16(0, CYRIX_COMPANION_SLOT, 0, 0x02);
		if (vendor == PCI_VENDOR_CYRIX && (device == PCI_DEVICE_CYRIX_5510 || device == PCI_DEVICE_CYRIX_5520))
			cpu_registers->tsc_unstable("cyrix 5510/5520 detected");
		c->cache_size = 16;
		if (c->cpuid_level == 2) {
			// The GXm names itself through the extended leaves.
			cyrix_gx_configure();
			return;
		}
		cb[2] = (lsn & 1) ? '3' : '4';
		suffix = cb + 2;
		c->model = (d.dir1 & 0x20) ? 1 : 2;
		break;
	}
	case 5: { // 6x86MX, M II
		if (d.dir1 > 7)
			msn++;   // the M II
		c->coma_bug = 1;
		int at = (!(lsn & 7) || (lsn & 1)) ? 2 : 0;
		cb[at] = mult2[lsn & 7];
		suffix = cb + at;
		if ((d.dir1 & 0x0f) > 4 || (d.dir1 & 0xf0) == 0x20)
			c->model++;
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		break;
	}
	case 0xf: // the 486 parts without device-id registers
		if (lsn == 0xd) {
			msn = 0;
			suffix = cx486_name[c->fpu_present ? 1 : 0];
		} else if (lsn == 0xe) {
			msn = 0;
			suffix = cx486s_name[0];
		}
		break;
	default:
		msn = 7;
		break;
	}
	snprintf(c->model_id, sizeof(c->model_id), "%s%s", cx86_model[msn & 7], suffix ? suffix : "");
}

void nsc_init(x86_cpu_info* c)
{
	// The Geode GX2 is set up like any other processor with CPUID.
	if (c->family == 5 && c->model == 5) {
		cpu_cache_sizes_print(c);
		return;
	}
	cyrix_init(c);
}

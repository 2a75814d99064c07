// Taking USB host controllers away from the firmware at start-up: the
// firmware's legacy emulation is ended, the controller stopped and its
// interrupts silenced before any USB driver could bind.
#include "pci_internal.h"
#include <asm/io.h>
#include <zuvex/delay.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>

namespace {

// The legacy support word lives in PCI configuration space at 0xC0. The two masks together make
// 0xDF40, so a set bit outside that value, such as 0x2000, tells uhci_check_and_reset_hc that
// firmware emulation is still switched on.
constexpr int UHCI_USBLEGSUP = 0xC0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8F00, UHCI_USBLEGSUP_RO = 0x5040;
constexpr u16 UHCI_USBCMD = 0, UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x1, UHCI_USBCMD_HCRESET = 0x2, UHCI_USBCMD_EGSM = 0x8,
	UHCI_USBCMD_CONFIGURE = 0x40;
constexpr u16 UHCI_USBINTR_RESUME = 0x2;

constexpr int OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRSTATUS = 0x0C, OHCI_INTRENABLE = 0x10,
	OHCI_INTRDISABLE = 0x14;
constexpr u32 OHCI_OCR = 1 << 3, OHCI_CTRL_IR = 1 << 8, OHCI_CTRL_RWC = 1 << 9, OHCI_INTR_OC = 1 << 30;

constexpr u32 EHCI_USBLEGSUP_BIOS = 1 << 16;
constexpr int EHCI_USBCMD = 0, EHCI_USBSTS = 4, EHCI_USBINTR = 8, EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1, EHCI_USBSTS_HALTED = 1 << 12;

void quirk_usb_handoff_uhci(pci_dev* d)
{
	if (!(pci_cfg16(d, pci_reg::COMMAND) & PCI_COMMAND_IO))
		return;
	// Only the first I/O range is considered. The return after it ends the search even when that
	// range has no address assigned.
	for (int i = 0; i < 6; i++)
		if (d->resources[i].flags & RESOURCE_IO) {
			if (d->resources[i].start) {
				u16 before = pci_cfg16(d, UHCI_USBLEGSUP);
				(void)uhci_check_and_reset_hc(d, d->resources[i].start);
				printk(KERN_DEBUG "pci %s: UHCI legacy support %04x -> %04x\n", pci_name(d), before,
					pci_cfg16(d, UHCI_USBLEGSUP));
			}
			return;
		}
}

void quirk_usb_handoff_ohci(pci_dev* d)
{
	if (!(pci_cfg16(d, pci_reg::COMMAND) & PCI_COMMAND_MEMORY) || !d->resources[0].start)
		return;
	auto* base = static_cast<volatile u8*>(pci_ioremap_bar(d, 0));
	if (!base)
		return;
	u32 control = readl(base + OHCI_CONTROL);
	if (control & OHCI_CTRL_IR) {
		int wait_time = 500;
		// Ownership change interrupts are enabled before the request is made, so the firmware's
		// handler is able to notice the request and let go of the controller. The loop then polls
		// every 10 ms within a budget of 500 ms.
		writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
		writel(OHCI_OCR, base + OHCI_CMDSTATUS);
		while (wait_time > 0 && (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)) {
			wait_time -= 10;
			msleep(10);
		}
		if (wait_time <= 0)
			printk(KERN_WARNING "pci %s: OHCI: BIOS handoff failed (BIOS bug?) %08x\n", pci_name(d),
				readl(base + OHCI_CONTROL));
		// Keeping nothing but the remote wakeup bit from the earlier reading zeroes the functional
		// state field, which puts the controller into USB reset, and also drops interrupt routing
		// if the firmware never did.
		writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
	}
	writel(~0u, base + OHCI_INTRDISABLE);
	writel(~0u, base + OHCI_INTRSTATUS);
	printk(KERN_DEBUG "pci %s: OHCI control %08x -> %08x\n", pci_name(d), control, readl(base + OHCI_CONTROL));
	iounmap(base);
}

void quirk_usb_handoff_ehci(pci_dev* d)
{
	if (!(pci_cfg16(d, pci_reg::COMMAND) & PCI_COMMAND_MEMORY) || !d->resources[0].start)
		return;
	auto* base = static_cast<volatile u8*>(pci_ioremap_bar(d, 0));
	if (!base)
		return;
	// The first capability byte gives the distance to the operational registers. With 0x20 there,
	// USBSTS is found at base + 0x24.
	u32 cap_length = readb(base);
	volatile u8* op = base + cap_length;
	u32 hcc_params = readl(base + 8);
	int offset = (hcc_params >> 8) & 0xFF;
	// The capability list lives in configuration space and could point back at itself. Because the
	// count is decremented before it is tested, at most 63 entries are visited.
	int count = 64;
	bool waited = false;
	while (offset && --count) {
		u32 cap = pci_cfg32(d, offset);
		int id = cap & 0xFF;
		if (id == 1) {
			u32 before = cap;
			// Writing the single byte at offset + 3 sets bit 24, the system's ownership flag,
			// without touching the firmware's flag in the byte below. The firmware answers by
			// clearing bit 16.
			if (cap & EHCI_USBLEGSUP_BIOS) {
				(void)pci_write_config_byte(d, offset + 3, 1);
			}
			int msec = 1000;
			while ((cap & EHCI_USBLEGSUP_BIOS) && msec > 0) {
				waited = true;
				msleep(10);
				msec -= 10;
				cap = pci_cfg32(d, offset);
			}
			if (cap & EHCI_USBLEGSUP_BIOS) {
				printk(KERN_WARNING "pci %s: EHCI: BIOS handoff failed (BIOS bug?) %08x\n", pci_name(d), cap);
				(void)pci_write_config_byte(d, offset + 2, 0);
			}
			(void)pci_write_config_dword(d, offset + 4, 0);
			// Clearing the configure flag routes the ports back to the companion controllers. It
			// is done only when the firmware really held the controller.
			if (waited)
				writel(0, op + EHCI_CONFIGFLAG);
			printk(KERN_DEBUG "pci %s: EHCI legacy support %08x -> %08x\n", pci_name(d), before,
				pci_cfg32(d, offset));
		} else if (id == 0) {
			printk(KERN_WARNING "pci %s: EHCI: unrecognized capability %02x\n", pci_name(d), id);
			break;
		} else {
			printk(KERN_WARNING "pci %s: EHCI: unrecognized capability %02x\n", pci_name(d), id);
		}
		offset = (cap >> 8) & 0xFF;
	}
	if (!count)
		printk(KERN_DEBUG "pci %s: EHCI: capability loop?\n", pci_name(d));
	if (!(readl(op + EHCI_USBSTS) & EHCI_USBSTS_HALTED)) {
		writel(readl(op + EHCI_USBCMD) & ~EHCI_USBCMD_RUN, op + EHCI_USBCMD);
		// Halting gets 20 polls of 100 microseconds, 2 ms in all. A status of all ones means the
		// device no longer answers, so waiting longer is pointless.
		for (int wait = 2000; wait > 0; wait -= 100) {
			writel(0x3F, op + EHCI_USBSTS);
			udelay(100);
			u32 sts = readl(op + EHCI_USBSTS);
			if (sts == ~0u || (sts & EHCI_USBSTS_HALTED))
				break;
		}
	}
	writel(0, op + EHCI_USBINTR);
	writel(0x3F, op + EHCI_USBSTS);
	iounmap(base);
}

} // namespace

void uhci_reset_hc(pci_dev* d, unsigned long base)
{
	(void)pci_write_config_word(d, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
	outw(UHCI_USBCMD_HCRESET, static_cast<u16>(base + UHCI_USBCMD));
	// A locked add of zero changes no data but acts as a full memory barrier before the delay
	// starts.
	asm volatile("lock; addl $0,0(%%esp)" ::: "memory");
	udelay(5);
	if (inw(static_cast<u16>(base + UHCI_USBCMD)) & UHCI_USBCMD_HCRESET)
		printk(KERN_WARNING "pci %s: HCRESET not completed yet!\n", pci_name(d));
	outw(0, static_cast<u16>(base + UHCI_USBINTR));
	outw(0, static_cast<u16>(base + UHCI_USBCMD));
}

// Returns 1 if the controller was reset and 0 if it was left alone. It is left alone only when no
// legacy bits are active, it is stopped, configured and in global suspend, and no interrupt but
// resume is enabled.
int uhci_check_and_reset_hc(pci_dev* d, unsigned long base)
{
	u16 legsup = pci_cfg16(d, UHCI_USBLEGSUP);
	bool reset = false;
	if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC))
		reset = true;
	u16 cmd = inw(static_cast<u16>(base + UHCI_USBCMD));
	if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM))
		reset = true;
	u16 intr = inw(static_cast<u16>(base + UHCI_USBINTR));
	if (intr & ~UHCI_USBINTR_RESUME)
		reset = true;
	if (!reset)
		return 0;
	uhci_reset_hc(d, base);
	return 1;
}

void fixup_usb_handoff(pci_dev* d)
{
	switch (d->class_code) {
	case 0x0C0300: quirk_usb_handoff_uhci(d); break;
	case 0x0C0310: quirk_usb_handoff_ohci(d); break;
	case 0x0C0320: quirk_usb_handoff_ehci(d); break;
	default: break;
	}
}

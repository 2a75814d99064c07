// PCI serial and modem cards: each card's 16550-compatible ports are
// found from a board table (or guessed from the card's class and address
// regions), set up by per-vendor hooks where a card needs it, and handed
// to the 8250 driver.
#include "8250_pci.h"
#include <asm/io.h>
#include <zuvex/delay.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/serial/8250.h>
#include <zuvex/slab.h>

namespace {

// Wildcard for the quirk and id tables: an id field holding this value accepts any vendor, device
// or subsystem number.
constexpr u32 ANY = 0xffffffff;
constexpr u32 PORT_FLAGS = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
// Pins the combined value of the flags, so a changed UPF_ constant in the serial headers stops the
// build here instead of altering how each port is registered.
static_assert(PORT_FLAGS == 0x11000040);

// The defaults describe the plain layout: 8 bytes from one port to the next, registers one byte
// apart, first port at the start of the BAR. Rows spell out the later arguments just where a card
// differs.
constexpr pci_serial_board row(u32 flags, unsigned ports, unsigned baud, unsigned uart_offset = 8,
	unsigned shift = 0, unsigned first = 0)
{
	return { flags, ports, baud, uart_offset, shift, first };
}
// The BAR number is stored in the low bits of the flags word, which is why it can be ORed with the
// FL_ bits and taken out again with FL_BASE_MASK.
constexpr u32 BAR(u32 n) { return n; }

} // namespace

// The position of a row is its identity: driver_data in serial_pci_table is an index into this
// array, so inserting or moving a row silently gives cards another layout. Row 0 also serves as
// the template for guessed cards. As an example, row(BAR(2), 4, 921600, 0x20, 2, 3) puts port 1 at
// offset 3 + 0x20 = 0x23 of BAR 2, with its registers 4 bytes apart.
const pci_serial_board pci_serial_boards[PCI_SERIAL_BOARDS] = {
	row(0, 1, 115200),
	row(BAR(0), 1, 115200), row(BAR(0), 2, 115200), row(BAR(0), 4, 115200), row(BAR(0), 5, 115200),
	row(BAR(0), 8, 115200),
	row(BAR(0), 1, 921600), row(BAR(0), 2, 921600), row(BAR(0), 4, 921600),
	row(BAR(0), 2, 1130000),
	row(BAR(0), 4, 1152000),
	row(BAR(0), 2, 1843200), row(BAR(0), 4, 1843200),
	row(BAR(0), 2, 1843200, 0x200), row(BAR(0), 4, 1843200, 0x200), row(BAR(0), 8, 1843200, 0x200),
	row(BAR(0), 1, 4000000),
	row(BAR(0) | FL_BASE_BARS, 1, 115200), row(BAR(0) | FL_BASE_BARS, 2, 115200),
	row(BAR(0) | FL_BASE_BARS, 8, 115200),
	row(BAR(0) | FL_BASE_BARS, 1, 460800), row(BAR(0) | FL_BASE_BARS, 2, 460800),
	row(BAR(0) | FL_BASE_BARS, 4, 460800),
	row(BAR(0) | FL_BASE_BARS, 1, 921600), row(BAR(0) | FL_BASE_BARS, 2, 921600),
	row(BAR(0) | FL_BASE_BARS, 4, 921600), row(BAR(0) | FL_BASE_BARS, 8, 921600),
	row(BAR(1), 1, 115200), row(BAR(1), 2, 115200), row(BAR(1), 4, 115200), row(BAR(1), 8, 115200),
	row(BAR(1), 1, 921600), row(BAR(1), 2, 921600), row(BAR(1), 4, 921600), row(BAR(1), 8, 921600),
	row(BAR(1), 2, 1250000),
	row(BAR(1) | FL_BASE_BARS, 1, 115200),
	row(BAR(1) | FL_BASE_BARS, 2, 921600),
	row(BAR(1), 1, 1382400), row(BAR(1), 2, 1382400), row(BAR(1), 4, 1382400), row(BAR(1), 8, 1382400),
	row(BAR(2), 1, 115200), row(BAR(2), 2, 115200), row(BAR(2), 4, 115200), row(BAR(2), 8, 115200),
	row(BAR(2), 1, 460800), row(BAR(2), 4, 460800), row(BAR(2), 8, 460800), row(BAR(2), 16, 460800),
	row(BAR(2), 1, 921600), row(BAR(2), 4, 921600), row(BAR(2), 8, 921600),
	row(BAR(2) | FL_BASE_BARS, 1, 115200), row(BAR(2) | FL_BASE_BARS, 2, 115200),
	row(BAR(2) | FL_BASE_BARS, 4, 115200),
	row(BAR(2) | FL_BASE_BARS, 2, 921600), row(BAR(2) | FL_BASE_BARS, 4, 921600),
	row(BAR(3), 2, 115200), row(BAR(3), 4, 115200), row(BAR(3), 8, 115200),
	row(BAR(2), 2, 921600, 0x400, 7),
	row(BAR(2) | FL_BASE_BARS, 2, 921600, 0x400, 7), row(BAR(2) | FL_BASE_BARS, 4, 921600, 0x400, 7),
	row(BAR(2), 4, 115200),
	row(BAR(2), 4, 921600, 0x20, 2, 3),
	row(BAR(0) | FL_REGION_SZ_CAP, 32, 115200),
	row(BAR(0), 1, 4000000, 0x200, 0, 0x1000), row(BAR(0), 2, 4000000, 0x200, 0, 0x1000),
	row(BAR(0), 4, 4000000, 0x200, 0, 0x1000), row(BAR(0), 8, 4000000, 0x200, 0, 0x1000),
	row(BAR(0), 32, 921600, 0x20, 2, 0x10000),
	row(BAR(0) | FL_NOIRQ, 1, 458333, 8, 0, 0x20178),
	row(BAR(0), 4, 921600, 0x40, 2, 0x200), row(BAR(0), 6, 921600, 0x40, 2, 0x200),
	row(BAR(0), 8, 921600, 0x40, 2, 0x200),
	row(BAR(0), 8, 460800, 0x100, 4),
	row(BAR(0), 2, 921600, 0x200), row(BAR(0), 4, 921600, 0x200), row(BAR(0), 8, 921600, 0x200),
	row(BAR(0), 1, 8333333, 0),
};

namespace {

bool bar_is_mem(const pci_dev* dev, int bar) { return dev->resources[bar].flags & RESOURCE_MEM; }
bool bar_is_io(const pci_dev* dev, int bar) { return dev->resources[bar].flags & RESOURCE_IO; }

void report_request(pci_dev* dev, const char* what)
{
	printk(KERN_WARNING "Serial: %s: %s, please report to the maintainers the card "
		"[%04x:%04x] subsystem [%04x:%04x]\n", pci_name(dev), what, dev->vendor, dev->device,
		dev->subsystem_vendor, dev->subsystem_device);
}

// The address of a port at an offset into a BAR: memory BARs are mapped
// once per card.
int setup_port(pci_serial_private* priv, uart_port_rec* port, int bar, unsigned offset, unsigned shift)
{
	// All the setup hooks end up here. Every address field of the port is written on both paths,
	// because pciserial_init_ports reuses one port record for the whole card and a leftover from
	// the previous port would otherwise leak into the next.
	pci_dev* dev = priv->dev;
	// A card has six BARs. Hooks that compute bar + idx rely on this check to turn a port beyond
	// the last BAR into an error, which ends the port loop.
	if (bar < 0 || bar >= 6)
		return -EINVAL;
	if (bar_is_mem(dev, bar)) {
		// The whole BAR is mapped on first use and kept in priv, so later ports in the same BAR
		// share the mapping. pciserial_remove_ports unmaps it.
		if (!priv->remapped_bar[bar])
			priv->remapped_bar[bar] = ioremap_nocache(dev->resources[bar].start, pci_resource_len(dev, bar));
		if (!priv->remapped_bar[bar])
			return -ENOMEM;
		port->iotype = UPIO_MEM;
		port->iobase = 0;
		port->mapbase = dev->resources[bar].start + offset;
		port->membase = static_cast<u8*>(priv->remapped_bar[bar]) + offset;
		port->regshift = static_cast<u8>(shift);
	} else {
		// I/O ports need no mapping. The register shift is forced to 0, so a shift in the board
		// row has no effect on a card whose BAR is in I/O space.
		port->iotype = UPIO_PORT;
		port->iobase = dev->resources[bar].start + offset;
		port->mapbase = 0;
		port->membase = nullptr;
		port->regshift = 0;
	}
	return 0;
}

// Finds a port in one of two ways. With FL_BASE_BARS each port has its own BAR: BAR(1) puts port 1
// in BAR 2. Without it the ports lie in one BAR at a fixed distance: first offset 0x1000 and
// distance 0x200 put port 3 at 0x1600.
int pci_default_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	int bar = static_cast<int>(board->flags & FL_BASE_MASK);
	unsigned offset = board->first_offset;
	if (board->flags & FL_BASE_BARS)
		bar += idx;
	else
		offset += static_cast<unsigned>(idx) * board->uart_offset;
	// The row's port count is just an upper limit here, and the BAR size decides. A port takes 8
	// registers, each 1 << reg_shift bytes wide, so a 64-byte BAR with shift 0 and no first offset
	// holds 8 ports. Index 8 then returns 1, which stops the loop without an error.
	if (board->flags & FL_REGION_SZ_CAP) {
		unsigned maxnr = (pci_resource_len(priv->dev, bar) - board->first_offset) >> (board->reg_shift + 3);
		if (static_cast<unsigned>(idx) >= maxnr)
			return 1;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

int skip_tx_en_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	// The flag must be in the port record before the port is registered, since registration is
	// what passes it to the 8250 driver.
	port->flags |= UPF_NO_TXEN_TEST;
	pci_dev* d = priv->dev;
	printk(KERN_DEBUG "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
		d->vendor, d->device, d->subsystem_vendor, d->subsystem_device);
	return pci_default_setup(priv, board, port, idx);
}

int four_bar_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	// Ports 0 to 3 each start a BAR of their own, counted from the board's base BAR. Ports from 4
	// on share BAR 4, spaced by the row's uart_offset: with 8, port 5 is at offset 8.
	int bar = static_cast<int>(board->flags & FL_BASE_MASK);
	if (idx < 4)
		return setup_port(priv, port, bar + idx, 0, board->reg_shift);
	return setup_port(priv, port, 4, static_cast<unsigned>(idx - 4) * board->uart_offset, board->reg_shift);
}

int bar_or_offset_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	// Same split as four_bar_setup, but the ports in BAR 4 are always 8 bytes apart, whatever
	// uart_offset the row gives.
	int bar = static_cast<int>(board->flags & FL_BASE_MASK);
	if (idx < 4)
		return setup_port(priv, port, bar + idx, 0, board->reg_shift);
	return setup_port(priv, port, 4, static_cast<unsigned>(idx - 4) * 8, board->reg_shift);
}

int hp_init(pci_dev* dev)
{
	// The number of ports depends on the subsystem device, not on the board row. An unknown id
	// returns 0, which leaves the row's or the guessed count in force.
	switch (dev->subsystem_device) {
	case 0x1049:
	case 0x1223:
	case 0x1226:
	case 0x1282:
		return 3;
	case 0x104a:
		return 2;
	case 0x104b:
		return 4;
	case 0x1227:
	case 0x132a:
		return 1;
	default:
		return 0;
	}
}

int hp_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	unsigned offset = board->first_offset;
	int bar = static_cast<int>(board->flags & FL_BASE_MASK);
	// Some cards leave gaps in the port numbering, so the logical index is first turned into a
	// slot number. For 0x1282 ports 0, 1, 2 become slots 0, 2, 4: port 2 is raised to 3 by the
	// first test and to 4 by the second, so the order of the two tests matters.
	switch (priv->dev->subsystem_device) {
	case 0x104b:
		if (idx == 3)
			idx++;
		break;
	case 0x1282:
		if (idx > 0)
			idx++;
		if (idx > 2)
			idx++;
		break;
	}
	// Slots above 2 start from 0x18 instead of the row's first offset. With a distance of 8, slot
	// 4 ends up at 0x18 + 0x20 = 0x38.
	if (idx > 2)
		offset = 0x18;
	offset += static_cast<unsigned>(idx) * board->uart_offset;
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

int i960_init(pci_dev* dev)
{
	if (!(dev->subsystem_device & 0x1000))
		return -ENODEV;
	// Starts at 0 so that a failed config read does not leave the comparison below working on an
	// undefined value.
	u32 v = 0;
	(void)pci_read_config_dword(dev, 0x44, &v);
	if (v == 0x1000) {
		printk(KERN_DEBUG "Local i960 firmware missing");
		return -ENODEV;
	}
	return 0;
}

int plx9050_init(pci_dev* dev)
{
	// A card without memory in BAR 0 is reported but not refused: returning 0 lets the ports be
	// set up with the row's count. plx9050_exit makes the same test, so it leaves such a card
	// alone too.
	if (!bar_is_mem(dev, 0)) {
		report_request(dev, "no memory in bar 0");
		return 0;
	}
	u32 irq_config = 0x41;
	if (dev->vendor == 0x10b5 && dev->device == 0x106a)
		irq_config = 0x5b;
	else if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
		irq_config = 0x43;
	// The mapping is temporary and separate from those in priv, which does not exist yet when an
	// init hook runs. 0x80 bytes are enough to reach the register at 0x4c.
	void* p = ioremap_nocache(dev->resources[0].start, 0x80);
	if (!p)
		return -ENOMEM;
	// Writes to PCI memory can be posted, so the register is read back to make sure the value has
	// reached the card before the mapping goes away.
	writel(irq_config, static_cast<u8*>(p) + 0x4c);
	(void)readl(static_cast<u8*>(p) + 0x4c);
	iounmap(p);
	return 0;
}

void plx9050_exit(pci_dev* dev)
{
	if (!bar_is_mem(dev, 0))
		return;
	void* p = ioremap_nocache(dev->resources[0].start, 0x80);
	if (p) {
		// Undoes plx9050_init. By now pciserial_remove_ports has unregistered the ports, so none
		// is still in use when this register is cleared.
		writel(0, static_cast<u8*>(p) + 0x4c);
		(void)readl(static_cast<u8*>(p) + 0x4c);
		iounmap(p);
	}
}

int octal_init(pci_dev* dev)
{
	void* p = ioremap_nocache(dev->resources[0].start, pci_resource_len(dev, 0));
	if (!p)
		return -ENOMEM;
	u8* b = static_cast<u8*>(p);
	// Three writes to one register whose order and spacing count: the first value must stand for
	// at least 50 microseconds before it is cleared. The last one, 0x04, stays in force until
	// octal_exit writes 0.
	writeb(0x10, b + 0x500);
	udelay(50);
	writeb(0, b + 0x500);
	writeb(0x04, b + 0x500);
	iounmap(p);
	return 0;
}

void octal_exit(pci_dev* dev)
{
	void* p = ioremap_nocache(dev->resources[0].start, pci_resource_len(dev, 0));
	if (p) {
		writeb(0, static_cast<u8*>(p) + 0x500);
		iounmap(p);
	}
}

int octal_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	unsigned offset = board->first_offset + static_cast<unsigned>(idx) * board->uart_offset;
	// The two groups of four ports are 0xc00 bytes further apart than the plain spacing. With a
	// uart_offset of 0x100, port 3 is at 0x300 and port 4 at 0x400 + 0xc00 = 0x1000. The row's BAR
	// number is not used, as the ports are always in BAR 0.
	if (idx >= 8)
		return 1;
	if (idx >= 4)
		offset += 0xc00;
	return setup_port(priv, port, 0, offset, board->reg_shift);
}

int siig_init(pci_dev* dev)
{
	unsigned d = dev->device;
	if (d >= 0x1000 && d <= 0x10ff) {
		// Each mask has a single zero bit, so the read-modify-write below clears one bit, chosen
		// by device id range, and keeps the others: 0xffdf clears bit 5, 0xf7ff bit 11 and 0xfffb
		// bit 2.
		u16 mask = (d <= 0x1007) ? 0xffdf : (d >= 0x1030 && d <= 0x1037) ? 0xf7ff : 0xfffb;
		void* p = ioremap_nocache(dev->resources[0].start, 0x80);
		if (!p)
			return -ENOMEM;
		u8* b = static_cast<u8*>(p);
		writew(static_cast<u16>(readw(b + 0x28) & mask), b + 0x28);
		(void)readw(b + 0x28);
		iounmap(p);
		return 0;
	}
	// This range is set up through config space, so nothing needs mapping. Bit 4 is cleared in
	// byte 0x6f, and for two id ranges in byte 0x73 as well.
	if (d >= 0x2000 && d <= 0x20ff) {
		u8 v = 0;
		(void)pci_read_config_byte(dev, 0x6f, &v);
		(void)pci_write_config_byte(dev, 0x6f, v & 0xef);
		if ((d >= 0x2030 && d <= 0x2033) || (d >= 0x2060 && d <= 0x2063)) {
			(void)pci_read_config_byte(dev, 0x73, &v);
			(void)pci_write_config_byte(dev, 0x73, v & 0xef);
		}
		return 0;
	}
	report_request(dev, "Unknown SIIG card");
	return -ENODEV;
}

int siig_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	// The register shift is passed as 0 and the distance in BAR 4 is fixed at 8, so for these
	// cards the row supplies the base BAR but not the spacing.
	int bar = static_cast<int>(board->flags & FL_BASE_MASK);
	if (idx < 4)
		return setup_port(priv, port, bar + idx, 0, 0);
	return setup_port(priv, port, 4, static_cast<unsigned>(idx - 4) * 8, 0);
}

int bar_per_port_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	// The BARs are fixed and skip number 3: port 0 is in BAR 1, port 1 in BAR 2, and all later
	// ports share BAR 4, where port 3 is one uart_offset from the start.
	if (idx == 0)
		return setup_port(priv, port, 1, 0, board->reg_shift);
	if (idx == 1)
		return setup_port(priv, port, 2, 0, board->reg_shift);
	return setup_port(priv, port, 4, static_cast<unsigned>(idx - 2) * board->uart_offset, board->reg_shift);
}

// Timedia cards: the port count by subsystem device.
int timedia_init(pci_dev* dev)
{
	static const u16 one[] = { 0x4025, 0x4027, 0x4028, 0x5025, 0x5027 };
	static const u16 two[] = { 0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037,
		0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137, 0x9138,
		0x9237, 0x9238, 0xa079, 0xb079, 0xc079, 0xd079 };
	static const u16 four[] = { 0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256, 0x8257, 0x9056,
		0x9156, 0x9157, 0x9158, 0x9159, 0x9256, 0x9257, 0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157 };
	static const u16 eight[] = { 0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166, 0x9167, 0x9168, 0xa066,
		0xa167, 0xa168 };
	struct {
		int ports;
		const u16* ids;
		unsigned n;
	} groups[] = { { 1, one, array_size(one) }, { 2, two, array_size(two) }, { 4, four, array_size(four) },
		{ 8, eight, array_size(eight) } };
	// A linear search is enough, as this runs once per card. An id in none of the lists returns 0,
	// so the count from the board row is kept.
	for (auto& g : groups)
		for (unsigned i = 0; i < g.n; i++)
			if (g.ids[i] == dev->subsystem_device)
				return g.ports;
	return 0;
}

int timedia_setup(pci_serial_private* priv, const pci_serial_board* board, uart_port_rec* port, int idx)
{
	int bar;
	unsigned offset = board->first_offset;
	// Ports 0 and 1 share BAR 0, ports 2 and 3 share BAR 1, and ports 4 to 7 have BARs 2 to 5 to
	// themselves. The second port of a shared BAR sits exactly uart_offset from its start, without
	// the row's first offset.
	switch (idx) {
	case 0:
		bar = 0;
		break;
	case 1:
		offset = board->uart_offset;
		bar = 0;
		break;
	case 2:
		bar = 1;
		break;
	case 3:
		offset = board->uart_offset;
		bar = 1;
		break;
	case 4:
	case 5:
	case 6:
	case 7:
		bar = idx - 2;
		break;
	default:
		bar = 0;
		break;
	}
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

int titan_wait_init(pci_dev*)
{
	// Gives the card 100 ms before its ports are touched. This sleeps, so init hooks have to run
	// in a context that may sleep, as the GFP_KERNEL allocation after them does too.
	msleep(100);
	return 0;
}

int netmos_init(pci_dev* dev)
{
	if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
		return 0;
	// The low four bits of the subsystem device are the number of serial ports, so 0x0012 means 2.
	// Zero means there is no serial port to drive, and the probe fails.
	unsigned n = dev->subsystem_device & 0xf;
	return n ? static_cast<int>(n) : -ENODEV;
}

int oxford_pcie_init(pci_dev* dev)
{
	// For vendor 0x1415 just the device ids 0xc000 to 0xcfff are asked for their port count.
	// Others return early and keep the row's count, without BAR 0 being mapped.
	if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
		return 0;
	void* p = ioremap_nocache(dev->resources[0].start, 5);
	if (!p)
		return -ENOMEM;
	int n = 0;
	// The count at byte 4 is used just when the first dword has the expected value. Otherwise n
	// stays 0 and the row's count applies.
	if (readl(p) == 0x07000200) {
		n = readb(static_cast<u8*>(p) + 4);
		printk(KERN_DEBUG "%d ports detected on Oxford PCI Express device\n", n);
	}
	iounmap(p);
	return n;
}

int ite887x_init(pci_dev* dev)
{
	static const u16 bases[] = { 0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280 };
	unsigned iobase = 0;
	for (u16 b : bases) {
		// The range must be claimed before the card is told to decode it, or the card could answer
		// at addresses that belong to another device. A range already in use is skipped.
		if (!request_region(b, 32, "ite887x"))
			continue;
		(void)pci_write_config_dword(dev, 0x60, 0xe5000000u | b);
		(void)pci_write_config_dword(dev, 0x78, b);
		// A read of 0xff is what an address with no device behind it gives, so the card did not
		// respond there. The range is given back and the next one tried.
		if (inb(b) != 0xff) {
			iobase = b;
			break;
		}
		release_region(b, 32);
	}
	if (!iobase) {
		printk(KERN_ERR "ite887x: could not find iobase\n");
		return -ENODEV;
	}
	int ports;
	switch (inb(static_cast<u16>(iobase + 0x18)) & 0xf) {
	case 0x2:
	case 0xa:
		ports = 0;
		break;
	case 0xe:
		ports = 2;
		break;
	case 0x6:
		ports = 1;
		break;
	case 0x8:
		ports = 2;
		break;
	default:
		report_request(dev, "Unknown ITE887x");
		// Has to be released here, because pciserial_init_ports does not call the exit hook when
		// init fails.
		release_region(iobase, 32);
		return -ENODEV;
	}
	for (int i = 0; i < ports; i++) {
		u32 bar14 = 0, misc = 0;
		(void)pci_read_config_dword(dev, 0x14 + 4 * i, &bar14);
		u32 base = (bar14 + 4u * static_cast<u32>(i)) & 0xff00;
		(void)pci_write_config_dword(dev, 0x64 + 4 * i, 0xe3000000u | base);
		(void)pci_read_config_dword(dev, 0x7c, &misc);
		// Both ports share this register, 16 bits each, so the other half is preserved. For port 1
		// a base of 0x1400 is stored as 0x14000000.
		misc = (misc & ~(0xffffu << (16 * i))) | (base << (16 * i));
		(void)pci_write_config_dword(dev, 0x7c, misc);
		(void)pci_read_config_dword(dev, 0x9c, &misc);
		// Port 0 clears bits 12 to 15 and sets bit 23; port 1 clears bits 8 to 11 and sets bit 22.
		misc = (misc & ~(0xfu << (12 - 4 * i))) | (1u << (23 - i));
		(void)pci_write_config_dword(dev, 0x9c, misc);
	}
	if (!ports)
		release_region(iobase, 32);
	return ports;
}

void ite887x_exit(pci_dev* dev)
{
	// The I/O base was not kept in memory. It is recovered from the config register where
	// ite887x_init wrote it: 0xe50002a0 gives 0x2a0.
	u32 v = 0;
	(void)pci_read_config_dword(dev, 0x60, &v);
	release_region(v & 0xffff, 32);
}

// Searched in order; the last entry takes any card.
const pci_serial_quirk pci_serial_quirks[] = {
	{ 0x10e8, 0x818e, ANY, ANY, nullptr, four_bar_setup, nullptr },
	{ 0x14db, ANY, ANY, ANY, nullptr, bar_or_offset_setup, nullptr },
	{ 0x103c, 0x1048, ANY, ANY, hp_init, hp_setup, nullptr },
	{ 0x8086, 0x1960, 0xe4bf, ANY, i960_init, pci_default_setup, nullptr },
	{ 0x8086, 0x1062, ANY, ANY, nullptr, skip_tx_en_setup, nullptr },
	{ 0x8086, 0x108f, ANY, ANY, nullptr, skip_tx_en_setup, nullptr },
	{ 0x8086, 0x1085, ANY, ANY, nullptr, skip_tx_en_setup, nullptr },
	{ 0x1283, 0x8872, ANY, ANY, ite887x_init, pci_default_setup, ite887x_exit },
	{ 0x14d4, 0x0400, ANY, ANY, plx9050_init, pci_default_setup, plx9050_exit },
	{ 0x14d4, 0x0402, ANY, ANY, plx9050_init, pci_default_setup, plx9050_exit },
	{ 0x10b5, 0x9030, 0x155f, ANY, nullptr, pci_default_setup, nullptr },
	{ 0x10b5, 0x9050, 0xd84d, 0x4055, plx9050_init, pci_default_setup, plx9050_exit },
	{ 0x10b5, 0x9050, 0x11a9, 0x5334, plx9050_init, pci_default_setup, plx9050_exit },
	{ 0x10b5, 0x9050, 0x10b5, 0x1584, plx9050_init, pci_default_setup, plx9050_exit },
	{ 0x10b5, 0x106a, 0x10b5, 0x106a, plx9050_init, pci_default_setup, plx9050_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0108, octal_init, octal_setup, octal_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0208, octal_init, octal_setup, octal_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0308, octal_init, octal_setup, octal_exit },
	{ 0x124b, 0x0001, 0x124b, 0x0408, octal_init, octal_setup, octal_exit },
	{ 0x131f, ANY, ANY, ANY, siig_init, siig_setup, nullptr },
	{ 0x14d2, 0x8040, ANY, ANY, nullptr, bar_per_port_setup, nullptr },
	{ 0x14d2, 0x8080, ANY, ANY, nullptr, bar_per_port_setup, nullptr },
	{ 0x1409, 0x7168, 0x1409, ANY, timedia_init, timedia_setup, nullptr },
	{ 0x1409, ANY, ANY, ANY, nullptr, timedia_setup, nullptr },
	{ 0x115d, 0x0103, ANY, ANY, titan_wait_init, pci_default_setup, nullptr },
	{ 0x9710, ANY, ANY, ANY, netmos_init, pci_default_setup, nullptr },
	{ 0x1415, ANY, ANY, ANY, oxford_pcie_init, pci_default_setup, nullptr },
	{ 0x1522, ANY, ANY, ANY, oxford_pcie_init, pci_default_setup, nullptr },
	{ ANY, ANY, ANY, ANY, nullptr, pci_default_setup, nullptr },
};

bool quirk_id_matches(u32 quirk_id, u32 dev_id) { return quirk_id == ANY || quirk_id == dev_id; }

} // namespace

const pci_serial_quirk* find_quirk(pci_dev* dev)
{
	// The first match wins, so an entry with exact ids has to stand before a wildcard entry for
	// the same vendor. If vendor 0x1409 with device ANY came first, timedia_init would not be
	// reached. Callers use the result without a null check and so depend on the last entry.
	for (const pci_serial_quirk& q : pci_serial_quirks)
		if (quirk_id_matches(q.vendor, dev->vendor) && quirk_id_matches(q.device, dev->device) &&
			quirk_id_matches(q.subvendor, dev->subsystem_vendor) &&
			quirk_id_matches(q.subdevice, dev->subsystem_device))
			return &q;
	return nullptr;   // the catch-all entry makes this unreachable
}

// Fills in the flags and port count and leaves the other fields alone, so the caller must pass a
// copy of row 0, from which the speed and spacing come. On failure the board is not changed.
int serial_pci_guess_board(pci_dev* dev, pci_serial_board* board)
{
	// The class code holds class and subclass in its upper 16 bits and the programming interface
	// in the low byte. 0x0700 is a serial controller and 0x0703 a modem, and interfaces 0 to 6 are
	// the ones accepted.
	unsigned cls = dev->class_code >> 8, progif = dev->class_code & 0xff;
	if ((cls != 0x0700 && cls != 0x0703) || progif > 6)
		return -ENODEV;
	// A soft modem: no UART behind its regions.
	if (dev->vendor == 0x10b9 && dev->device == 0x5457)
		return -ENODEV;
	int num_iomem = 0, num_port = 0, first_port = -1;
	for (int i = 0; i < 6; i++) {
		if (bar_is_io(dev, i)) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
		if (bar_is_mem(dev, i))
			num_iomem++;
	}
	// With a single I/O region, all ports are taken to lie in it, 8 bytes each: a 32-byte region
	// gives 4 ports.
	if (num_iomem <= 1 && num_port == 1) {
		board->flags = static_cast<u32>(first_port);
		board->num_ports = pci_resource_len(dev, first_port) / 8;
		return 0;
	}
	// Consecutive 8-byte I/O BARs: one port each.
	first_port = -1;
	num_port = 0;
	for (int i = 0; i < 6; i++) {
		// The run must be unbroken, because FL_BASE_BARS finds port n at first BAR + n. With
		// 8-byte I/O regions in BARs 0, 1 and 3, the run is 0 and 1, and BAR 3 is left out since 0
		// + 2 is not 3.
		if (bar_is_io(dev, i) && pci_resource_len(dev, i) == 8 && (first_port == -1 || first_port + num_port == i)) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
	}
	if (num_port > 1) {
		board->flags = static_cast<u32>(first_port) | FL_BASE_BARS;
		board->num_ports = static_cast<unsigned>(num_port);
		return 0;
	}
	return -ENODEV;
}

// Runs the card's init hook, then its setup hook and the registration for each port in turn. A
// failed init or allocation comes back as an ERR_PTR, so callers test with IS_ERR and not for
// null. The board is read during this call and not stored, which lets the probe pass one from its
// stack.
pci_serial_private* pciserial_init_ports(pci_dev* dev, const pci_serial_board* board)
{
	const pci_serial_quirk* quirk = find_quirk(dev);
	unsigned nr_ports = board->num_ports;
	if (quirk->init) {
		// Negative means the card cannot be used, 0 keeps the board's port count, and a positive
		// value replaces it. The hook runs before the allocation because the count sets the size
		// of the line array.
		int rc = quirk->init(dev);
		if (rc < 0)
			return static_cast<pci_serial_private*>(ERR_PTR(rc));
		if (rc)
			nr_ports = static_cast<unsigned>(rc);
	}
	auto* priv = static_cast<pci_serial_private*>(
		kzalloc(sizeof(pci_serial_private) + sizeof(int) * nr_ports, GFP_KERNEL));
	if (!priv) {
		// Init has already succeeded, so its effects on the card must be undone before giving up.
		if (quirk->exit)
			quirk->exit(dev);
		return static_cast<pci_serial_private*>(ERR_PTR(-ENOMEM));
	}
	priv->dev = dev;
	priv->quirk = quirk;
	uart_port_rec port{};
	port.flags = PORT_FLAGS;
	// The chip divides its input clock by 16, so a base rate of 115200 corresponds to a clock of
	// 1843200 Hz.
	port.uartclk = board->base_baud * 16;
	port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
	port.dev = &dev->core_device;
	unsigned i;
	for (i = 0; i < nr_ports; i++) {
		// Any nonzero value, whether an error or the 1 for no more ports, ends the loop but not
		// the probe. The ports registered so far stay in use.
		if (quirk->setup(priv, board, &port, static_cast<int>(i)))
			break;
		priv->line[i] = serial8250_register_port(&port);
		if (priv->line[i] < 0) {
			printk(KERN_WARNING "Couldn't register serial port %s: %d\n", pci_name(dev), priv->line[i]);
			break;
		}
	}
	// Counts just the ports that were registered. When registration fails, the negative number
	// sits in line[i] at index nr, which the removal loop does not reach.
	priv->nr = i;
	return priv;
}

void pciserial_remove_ports(pci_serial_private* priv)
{
	// The order matters: ports are unregistered first, since the 8250 driver may use their
	// registers until then. Next the mappings go, then the exit hook resets the card through its
	// own mapping, and priv is freed last because the hook's device comes from it.
	for (unsigned i = 0; i < priv->nr; i++)
		serial8250_unregister_port(priv->line[i]);
	for (void*& bar : priv->remapped_bar) {
		if (bar)
			iounmap(bar);
		bar = nullptr;
	}
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
	kfree(priv);
}

namespace {

int pciserial_init_one(pci_dev* dev, const pci_id_entry* ent)
{
	// Checked before it is used as an index, since ids can also reach a PCI driver from outside
	// its own table.
	if (ent->driver_data >= PCI_SERIAL_BOARDS) {
		printk(KERN_ERR "pci_init_one: invalid driver_data: %ld\n", static_cast<long>(ent->driver_data));
		return -EINVAL;
	}
	const pci_serial_board* board = &pci_serial_boards[ent->driver_data];
	// The device is enabled before any hook touches its registers, and each failure after this
	// point has to disable it again.
	if (int rc = pci_enable_device(dev))
		return rc;
	pci_serial_board tmp;
	// Index 0 means that no layout is known. The guess is written to a local copy, since the
	// shared table is constant and row 0 must stay as the template for the next card.
	if (ent->driver_data == 0) {
		tmp = *board;
		if (serial_pci_guess_board(dev, &tmp)) {
			pci_disable_device(dev);
			return -ENODEV;
		}
		board = &tmp;
	} else {
		// The card has its own row, but the guess is tried anyway to find rows that add nothing. A
		// match just logs a message, and the table's row is still used.
		tmp = pci_serial_boards[0];
		if (!serial_pci_guess_board(dev, &tmp) && tmp.num_ports == board->num_ports &&
			tmp.base_baud == board->base_baud && tmp.uart_offset == board->uart_offset &&
			tmp.reg_shift == board->reg_shift && tmp.first_offset == board->first_offset)
			printk(KERN_WARNING "%s: Redundant entry in serial pci_table.  Please report this message "
				"(0x%04x,0x%04x,0x%04x,0x%04x) with the maker and name of the card to the maintainers.\n",
				pci_name(dev), dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
	}
	pci_serial_private* priv = pciserial_init_ports(dev, board);
	if (IS_ERR(priv)) {
		pci_disable_device(dev);
		return static_cast<int>(PTR_ERR(priv));
	}
	dev_set_drvdata(&dev->core_device, priv);
	return 0;
}

void pciserial_remove_one(pci_dev* dev)
{
	// The pointer stored by the probe. The device is disabled last, since the exit hooks still
	// access the card's registers and config space.
	auto* priv = static_cast<pci_serial_private*>(dev_get_drvdata(&dev->core_device));
	dev_set_drvdata(&dev->core_device, nullptr);
	if (priv)
		pciserial_remove_ports(priv);
	pci_disable_device(dev);
}

// Cards this system knows by name, then any serial, modem or multiport
// card by class, whose layout is guessed.
const pci_id_entry serial_pci_table[] = {
	{ 0x1409, 0x7168, 0x1409, ANY, 0, 0, 1 },
	{ 0x1415, 0xc158, ANY, ANY, 0, 0, 3 },
	{ 0x14d2, 0x8040, ANY, ANY, 0, 0, 53 },
	{ 0x124b, 0x0001, 0x124b, 0x0108, 0, 0, 76 },
	{ ANY, ANY, ANY, ANY, 0x070000, 0xffff00, 0 },
	{ ANY, ANY, ANY, ANY, 0x070300, 0xffff00, 0 },
	{ ANY, ANY, ANY, ANY, 0x070200, 0xffff00, 0 },
	{},
};

} // namespace

// The PCI core matches cards against the id table and calls probe and remove. The empty entry at
// the end of that table marks its end, so new ids go before it, and specific ones before the class
// entries, as the first match is used.
pci_driver_record serial_pci_driver = {
	.name = "serial",
	.id_table = serial_pci_table,
	.probe = pciserial_init_one,
	.remove = pciserial_remove_one,
};

namespace {

// Registration can probe cards that are already present right away, so everything the probe needs
// has to be ready by the time this initcall runs.
int __init serial8250_pci_init() { return __pci_register_driver(&serial_pci_driver, nullptr, "8250_pci"); }
device_initcall(serial8250_pci_init);

} // namespace

// PCnet32 register access, chip identification and the address filter
// (see pcnet32_hw.h).
#include "pcnet32_hw.h"
#include <asm/io.h>
#include <zuvex/crc32.h>
#include <zuvex/kernel.h>

namespace {

// Drives the card through two tables of functions, one per access width. Each CSR or BCR access
// first writes the register number to the address port (RAP) and then uses a data port, so two
// accesses to one card must not interleave between those steps. pcnet32_detect_io() picks the
// table that fits the card, and the MII functions work through whichever table they are given. The
// chip lookup, option, address, filter and ring size functions only compute on their arguments and
// touch no hardware.
u16 port(unsigned long base, unsigned off) { return static_cast<u16>(base + off); }

u16 wio_read_csr(unsigned long b, int i) { outw(static_cast<u16>(i), port(b, PCNET32_WIO_RAP)); return inw(port(b, PCNET32_PORT_RDP)); }
void wio_write_csr(unsigned long b, int i, u16 v) { outw(static_cast<u16>(i), port(b, PCNET32_WIO_RAP)); outw(v, port(b, PCNET32_PORT_RDP)); }
// BCRs are selected through the same address port as CSRs; only the data port differs, 0x16
// instead of 0x10.
u16 wio_read_bcr(unsigned long b, int i) { outw(static_cast<u16>(i), port(b, PCNET32_WIO_RAP)); return inw(port(b, PCNET32_WIO_BDP)); }
void wio_write_bcr(unsigned long b, int i, u16 v) { outw(static_cast<u16>(i), port(b, PCNET32_WIO_RAP)); outw(v, port(b, PCNET32_WIO_BDP)); }
u16 wio_read_rap(unsigned long b) { return inw(port(b, PCNET32_WIO_RAP)); }
void wio_write_rap(unsigned long b, u16 v) { outw(v, port(b, PCNET32_WIO_RAP)); }
// The read itself triggers the reset; the value means nothing.
void wio_reset(unsigned long b) { (void)inw(port(b, PCNET32_WIO_RESET)); }

// 32-bit accesses carry the register in their low half.
u16 dwio_read_csr(unsigned long b, int i) { outl(static_cast<u32>(i), port(b, PCNET32_DWIO_RAP)); return static_cast<u16>(inl(port(b, PCNET32_PORT_RDP)) & 0xFFFF); }
void dwio_write_csr(unsigned long b, int i, u16 v) { outl(static_cast<u32>(i), port(b, PCNET32_DWIO_RAP)); outl(v, port(b, PCNET32_PORT_RDP)); }
u16 dwio_read_bcr(unsigned long b, int i) { outl(static_cast<u32>(i), port(b, PCNET32_DWIO_RAP)); return static_cast<u16>(inl(port(b, PCNET32_DWIO_BDP)) & 0xFFFF); }
void dwio_write_bcr(unsigned long b, int i, u16 v) { outl(static_cast<u32>(i), port(b, PCNET32_DWIO_RAP)); outl(v, port(b, PCNET32_DWIO_BDP)); }
u16 dwio_read_rap(unsigned long b) { return static_cast<u16>(inl(port(b, PCNET32_DWIO_RAP)) & 0xFFFF); }
void dwio_write_rap(unsigned long b, u16 v) { outl(v, port(b, PCNET32_DWIO_RAP)); }
// The reset port is 0x18 here, because 0x14, the reset port of the 16-bit layout, is the address
// port of this one.
void dwio_reset(unsigned long b) { (void)inl(port(b, PCNET32_DWIO_RESET)); }

u8 port_read_prom(unsigned long base, int off) { return inb(port(base, static_cast<unsigned>(off))); }

// Needs a chip that was just reset: CSR0 must equal STOP exactly, so one extra bit set is a
// refusal.
bool layout_answers(const pcnet32_io_ops* io, unsigned long base)
{
	if (io->read_csr(base, 0) != CSR0_STOP)
		return false;
	// RAP is left at 88, which disturbs nothing later since the CSR and BCR accessors set it on
	// each call.
	io->write_rap(base, 88);
	return io->read_rap(base) == 88;
}

constexpr pcnet32_chip_info chips[] = {
	{ 0x2420, "PCnet/PCI 79C970", false, false, false, false },
	{ 0x2430, "PCnet/PCI 79C970", false, false, false, false },
	{ 0x2621, "PCnet/PCI II 79C970A", true, false, false, false },
	{ 0x2623, "PCnet/FAST 79C971", true, true, true, false },
	{ 0x2624, "PCnet/FAST+ 79C972", true, true, true, false },
	{ 0x2625, "PCnet/FAST III 79C973", true, true, false, false },
	{ 0x2626, "PCnet/Home 79C978", true, false, false, true },
	{ 0x2627, "PCnet/FAST III 79C975", true, true, false, false },
	{ 0x2628, "PCnet/PRO 79C976", true, true, false, false },
};
// Shares part number 0x2430 with a PCI chip, so it stays out of the table and is chosen by bus.
constexpr pcnet32_chip_info chip_79c965 = { 0x2430, "PCnet/32 79C965", false, false, false, false };

} // namespace

const pcnet32_io_ops pcnet32_wio = { wio_read_csr, wio_write_csr, wio_read_bcr, wio_write_bcr, wio_read_rap,
	wio_write_rap, wio_reset };
const pcnet32_io_ops pcnet32_dwio = { dwio_read_csr, dwio_write_csr, dwio_read_bcr, dwio_write_bcr,
	dwio_read_rap, dwio_write_rap, dwio_reset };
const pcnet32_bus_access pcnet32_port_access = { { &pcnet32_wio, &pcnet32_dwio }, port_read_prom };

const pcnet32_io_ops* pcnet32_detect_io(const pcnet32_bus_access* bus, unsigned long base)
{
	// Each layout is tried after a reset through its own reset port: a
	// reset leaves the chip stopped, which is what CSR0 must then read.
	for (const pcnet32_io_ops* io : bus->layouts) {
		io->reset(base);
		if (layout_answers(io, base))
			return io;
	}
	return nullptr;
}

const pcnet32_chip_info* pcnet32_chip_lookup(u32 version, bool on_pci)
{
	// The low 12 bits must be 0x003. Version 0x02621003 passes and gives part 0x2621.
	if ((version & 0xFFF) != 0x003)
		return nullptr;
	u32 part = pcnet32_part_of(version);
	if (part == 0x2430 && !on_pci)
		return &chip_79c965;
	for (const pcnet32_chip_info& c : chips)
		if (c.part == part)
			return &c;
	return nullptr;
}

unsigned pcnet32_option_bits(int value)
{
	// Indexed by the option value: 14 gives MII, 100 and FD together, 0xC3.
	constexpr u8 table[16] = {
		PCNET32_PORT_ASEL, PCNET32_PORT_AUI, PCNET32_PORT_AUI, PCNET32_PORT_ASEL,
		PCNET32_PORT_10BT | PCNET32_PORT_FD, PCNET32_PORT_ASEL, PCNET32_PORT_ASEL, PCNET32_PORT_ASEL,
		PCNET32_PORT_ASEL, PCNET32_PORT_MII, PCNET32_PORT_MII | PCNET32_PORT_FD, PCNET32_PORT_MII,
		PCNET32_PORT_10BT, PCNET32_PORT_MII | PCNET32_PORT_100,
		PCNET32_PORT_MII | PCNET32_PORT_100 | PCNET32_PORT_FD, PCNET32_PORT_ASEL,
	};
	if (value < 0 || value >= 16)
		return PCNET32_PORT_ASEL;
	return table[value];
}

bool pcnet32_valid_unicast(const u8* a)
{
	// The lowest bit of the first byte marks group addresses, broadcast included.
	if (a[0] & 1)
		return false;
	return (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) != 0;
}

void pcnet32_filter_add(u16 filter[4], const u8* addr)
{
	u32 crc = crc32_le(~0u, addr, 6);
	// Top bits 100101 (37) select word 2, bit 5.
	filter[crc >> 30] = static_cast<u16>(filter[crc >> 30] | (1u << ((crc >> 26) & 0xF)));
}

unsigned pcnet32_ring_log2(unsigned requested, unsigned max)
{
	// A request of 20 with max 512 gives 5 (32 entries); 0 gives 2. A max that is no power of two
	// could be exceeded by the rounding.
	unsigned n = requested < max ? requested : max;
	unsigned l = 0;
	while ((1u << l) < n)
		l++;
	return l < 2 ? 2 : l;
}

u16 pcnet32_mdio_read_raw(const pcnet32_io_ops* io, unsigned long base, int phy, int reg)
{
	// BCR33 takes the PHY in bits 5 to 9 and the register in bits 0 to 4: PHY 1, register 2 is
	// 0x22. It must be set before BCR34 is used.
	io->write_bcr(base, 33, static_cast<u16>(((phy & 0x1F) << 5) | (reg & 0x1F)));
	return io->read_bcr(base, 34);
}

void pcnet32_mdio_write_raw(const pcnet32_io_ops* io, unsigned long base, int phy, int reg, u16 val)
{
	io->write_bcr(base, 33, static_cast<u16>(((phy & 0x1F) << 5) | (reg & 0x1F)));
	io->write_bcr(base, 34, val);
}

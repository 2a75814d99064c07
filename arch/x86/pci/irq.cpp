// PCI interrupt routing through the BIOS's "$PIR" table: finding the
// table, identifying the router chip, reading or programming the links of
// each function's pin, marking chosen lines level-triggered in the ELCR and
// propagating a choice to every function that shares the link.
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <zuvex/bug.h>
#include <zuvex/interrupt.h>
#include <zuvex/irq.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>

irq_routing_table* irq_route_table;
// An address to try before the scan of the BIOS area; 0 means none was given.
u32 pirq_table_phys;
u16 pirq_allowed_mask = 0xFFF8;
// One bit per line already handled by irq_set_level_triggered, so the ELCR is visited once for
// each.
u16 level_irqs;
int irq_penalty[16] = { 1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000, 0, 0, 0, 0, 1000, 100000, 100000,
	100000 };
pirq_router_info pirq_router;
pci_dev* pirq_router_function;

bool pirq_table_valid(const irq_routing_table* t)
{
	// The size counts the 32-byte header plus 16-byte slots, so it must be a multiple of 16 and at
	// least 32; pirq_entries would wrap around on less.
	if (t->signature != PIRQ_SIGNATURE || t->version != PIRQ_VERSION || (t->size & 0xF) || t->size < 32)
		return false;
	const u8* p = reinterpret_cast<const u8*>(t);
	u8 sum = 0;
	for (unsigned i = 0; i < t->size; i++)
		sum = static_cast<u8>(sum + p[i]);
	// All bytes of the table, its checksum byte included, must add up to 0 modulo 256.
	return sum == 0;
}

namespace {

// A table at a physical address of the BIOS area, checked without reading
// beyond the area's end.
irq_routing_table* pirq_check_at(u32 phys)
{
	// The range test comes before the address is turned into a pointer; tables start on 16-byte
	// boundaries.
	if (phys < 0xF0000 || phys > 0xFFFF0 || (phys & 0xF))
		return nullptr;
	auto* t = __va<irq_routing_table>(phys);
	if (t->signature != PIRQ_SIGNATURE)
		return nullptr;
	// This has to precede pirq_table_valid, which reads t->size bytes. A table at 0xFFFE0 may be
	// at most 32 bytes long.
	if (phys + t->size > 0x100000)
		return nullptr;
	return pirq_table_valid(t) ? t : nullptr;
}

irq_routing_table* pirq_find_routing_table()
{
	if (pirq_table_phys) {
		irq_routing_table* t = pirq_check_at(pirq_table_phys);
		if (t)
			return t;
		// A wrong address is not fatal; the full scan below still runs.
		printk(KERN_WARNING "PCI: PIRQ table NOT found at pirqaddr\n");
	}
	for (u32 phys = 0xF0000; phys < 0x100000; phys += 16) {
		irq_routing_table* t = pirq_check_at(phys);
		if (t)
			return t;
	}
	return nullptr;
}

// A table of 128 bytes has (128 - 32) / 16 = 6 slots.
unsigned pirq_entries(const irq_routing_table* t) { return (t->size - 32u) / 16u; }

// Nibble access to a router function's registers.
u8 read_config_nybble(pci_dev* router, unsigned offset, unsigned nr)
{
	// Two nibbles share a register, the even one low and the odd one high: offset 0x55 with nr 3
	// is the high half of 0x56.
	u8 x = pci_cfg8(router, static_cast<int>(offset + (nr >> 1)));
	return (nr & 1) ? (x >> 4) : (x & 0xF);
}

void write_config_nybble(pci_dev* router, unsigned offset, unsigned nr, unsigned val)
{
	int reg = static_cast<int>(offset + (nr >> 1));
	u8 x = pci_cfg8(router, reg);
	// The mask keeps the neighbouring nibble, which belongs to another link. Writing 0xB to the
	// odd nibble of 0xA5 gives 0xB5.
	unsigned mask = (nr & 1) ? 0x0F : 0xF0;
	x = static_cast<u8>((x & mask) | ((nr & 1) ? (val << 4) : (val & 0xF)));
	(void)pci_write_config_byte(router, reg, x);
}

// A link that lies beyond a router's map warns once and is refused: the
// map lookup must never index past its end.
template <unsigned N>
bool link_in_map(int link, const u8 (&)[N], bool& warned)
{
	// Links count from 1 while the maps count from 0, so callers index with link - 1. N is deduced
	// from the map, which ties the bound to its real length.
	if (link >= 1 && static_cast<unsigned>(link) <= N)
		return true;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "arch/x86/pci/irq: router link %d outside its map\n", link);
	}
	return false;
}

// Indexed by the code in the router's nibble, giving the IRQ: code 1 is IRQ 9. ali_irq_code is the
// inverse and must be changed together with it.
const u8 ali_irqmap[16] = { 0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15 };
// IRQ → ALi code (0 refuses).
const u8 ali_irq_code[16] = { 0, 8, 0, 2, 4, 5, 7, 6, 0, 1, 3, 9, 11, 0, 13, 15 };
// These two maps turn link - 1 into a nibble index. In the VIA one links 4 and 5 share nibble 1,
// so programming either changes both.
const u8 ite_pirqmap[4] = { 1, 0, 2, 3 };
const u8 via586_pirqmap[5] = { 3, 2, 5, 1, 1 };
bool ali_warned, ite_warned, via586_warned, vlsi_warned;

// Routers whose links select a nibble of one register through a map.
template <unsigned N>
int mapped_nybble_get(pci_dev* router, unsigned reg, const u8 (&map)[N], bool& warned, int link)
{
	if (!link_in_map(link, map, warned))
		return 0;
	return read_config_nybble(router, reg, map[link - 1]);
}
template <unsigned N>
int mapped_nybble_set(pci_dev* router, unsigned reg, const u8 (&map)[N], bool& warned, int link, int irq)
{
	if (!link_in_map(link, map, warned))
		return 0;
	write_config_nybble(router, reg, map[link - 1], static_cast<unsigned>(irq));
	return 1;
}

} // namespace

int pirq_piix_get(pci_dev* router, pci_dev*, int link)
{
	u8 x = pci_cfg8(router, link);
	// The link is itself the register number. Values of 16 and up, such as 0x80 with the routing
	// disable bit set, count as no IRQ.
	return x < 16 ? x : 0;
}
int pirq_piix_set(pci_dev* router, pci_dev*, int link, int irq)
{
	(void)pci_write_config_byte(router, link, static_cast<u8>(irq));
	return 1;
}

int pirq_ali_get(pci_dev* router, pci_dev*, int link)
{
	// The nibble index is link - 1 of a 16-entry map; its registers are
	// 0x48-0x4F, so the index must stay within the map too.
	if (!link_in_map(link, ali_irqmap, ali_warned))
		return 0;
	// Here the map decodes the value read, not the link: link 3 reads nibble 2, the low half of
	// 0x49, and a code of 1 there means IRQ 9.
	return ali_irqmap[read_config_nybble(router, 0x48, static_cast<unsigned>(link - 1)) & 0xF];
}
int pirq_ali_set(pci_dev* router, pci_dev*, int link, int irq)
{
	if (!link_in_map(link, ali_irqmap, ali_warned))
		return 0;
	if (irq < 0 || irq > 15)
		return 0;
	unsigned val = ali_irq_code[irq];
	// IRQs 0, 2, 8 and 13 have no code, so they are refused before the register is touched.
	if (!val)
		return 0;
	write_config_nybble(router, 0x48, static_cast<unsigned>(link - 1), val);
	return 1;
}

int pirq_ite_get(pci_dev* router, pci_dev*, int link) { return mapped_nybble_get(router, 0x43, ite_pirqmap, ite_warned, link); }
int pirq_ite_set(pci_dev* router, pci_dev*, int link, int irq) { return mapped_nybble_set(router, 0x43, ite_pirqmap, ite_warned, link, irq); }

int pirq_via_get(pci_dev* router, pci_dev*, int link)
{
	// The link is the nibble index directly, except that link 4 uses nibble 5, the high half of
	// 0x57. The setter must apply the same exception.
	return read_config_nybble(router, 0x55, static_cast<unsigned>(link == 4 ? 5 : link));
}
int pirq_via_set(pci_dev* router, pci_dev*, int link, int irq)
{
	write_config_nybble(router, 0x55, static_cast<unsigned>(link == 4 ? 5 : link), static_cast<unsigned>(irq));
	return 1;
}

int pirq_via586_get(pci_dev* router, pci_dev*, int link) { return mapped_nybble_get(router, 0x55, via586_pirqmap, via586_warned, link); }
int pirq_via586_set(pci_dev* router, pci_dev*, int link, int irq) { return mapped_nybble_set(router, 0x55, via586_pirqmap, via586_warned, link, irq); }

int pirq_opti_get(pci_dev* router, pci_dev*, int link)
{
	// The link's upper four bits are the index: link 0x30 selects nibble 3, the high half of 0xB9.
	return read_config_nybble(router, 0xB8, static_cast<unsigned>(link >> 4));
}
int pirq_opti_set(pci_dev* router, pci_dev*, int link, int irq)
{
	write_config_nybble(router, 0xB8, static_cast<unsigned>(link >> 4), static_cast<unsigned>(irq));
	return 1;
}

int pirq_sis_get(pci_dev* router, pci_dev*, int link)
{
	u8 x = pci_cfg8(router, link);
	// Bit 7 set means the link is disabled, whatever the low bits hold.
	return (x & 0x80) ? 0 : (x & 0x0F);
}
int pirq_sis_set(pci_dev* router, pci_dev*, int link, int irq)
{
	u8 x = pci_cfg8(router, link);
	// Bits 4-6 are preserved; IRQ 0 is stored as the disable bit. With 0x85 in the register, IRQ
	// 11 gives 0x0B.
	x = static_cast<u8>((x & 0x70) | (irq ? irq : 0x80));
	(void)pci_write_config_byte(router, link, x);
	return 1;
}

int pirq_cyrix_get(pci_dev* router, pci_dev*, int link)
{
	// The exclusive-or swaps the two nibbles within a byte: link 1 is the high half of 0x5C and
	// link 2 the low half.
	return read_config_nybble(router, 0x5C, static_cast<unsigned>((link - 1) ^ 1));
}
int pirq_cyrix_set(pci_dev* router, pci_dev*, int link, int irq)
{
	write_config_nybble(router, 0x5C, static_cast<unsigned>((link - 1) ^ 1), static_cast<unsigned>(irq));
	return 1;
}

int pirq_vlsi_get(pci_dev* router, pci_dev* d, int link)
{
	// The general warning appears once, but the message naming the device is printed for each
	// refused call.
	if (link > 8) {
		if (!vlsi_warned) {
			vlsi_warned = true;
			printk(KERN_WARNING "arch/x86/pci/irq: router link %d outside its map\n", link);
		}
		printk(KERN_INFO "pci %s: VLSI router PIRQ escape (%d)\n", pci_name(d), link);
		return 0;
	}
	return read_config_nybble(router, 0x74, static_cast<unsigned>(link - 1));
}
int pirq_vlsi_set(pci_dev* router, pci_dev* d, int link, int irq)
{
	if (link > 8) {
		if (!vlsi_warned) {
			vlsi_warned = true;
			printk(KERN_WARNING "arch/x86/pci/irq: router link %d outside its map\n", link);
		}
		printk(KERN_INFO "pci %s: VLSI router PIRQ escape (%d)\n", pci_name(d), link);
		return 0;
	}
	write_config_nybble(router, 0x74, static_cast<unsigned>(link - 1), static_cast<unsigned>(irq));
	return 1;
}

namespace {
int pirq_serverworks_get(pci_dev*, pci_dev*, int link)
{
	// Port 0xC00 selects the link and 0xC01 carries its value, so the select must come first.
	outb(static_cast<u8>(link), 0xC00);
	return inb(0xC01) & 0xF;
}
int pirq_serverworks_set(pci_dev*, pci_dev*, int link, int irq)
{
	outb(static_cast<u8>(link), 0xC00);
	outb(static_cast<u8>(irq), 0xC01);
	return 1;
}
int pirq_pico_get(pci_dev*, pci_dev*, int link)
{
	unsigned l = static_cast<unsigned>(link - 1);
	// Port 0x24 takes the index and 0x26 the data. Link 3 gives l = 2, hence index 0x11 and its
	// low nibble.
	outb(static_cast<u8>(0x10 + (l >> 1)), 0x24);
	u8 x = inb(0x26);
	return (l & 1) ? (x >> 4) : (x & 0xF);
}
int pirq_pico_set(pci_dev*, pci_dev*, int link, int irq)
{
	unsigned l = static_cast<unsigned>(link - 1);
	outb(static_cast<u8>(0x10 + (l >> 1)), 0x24);
	u8 x = inb(0x26);
	// Only this link's nibble changes. The index chosen above still applies, so the write goes
	// back to the register just read.
	x = static_cast<u8>((l & 1) ? ((x & 0x0F) | (irq << 4)) : ((x & 0xF0) | (irq & 0xF)));
	outb(x, 0x26);
	return 1;
}
int pirq_bios_set(pci_dev*, pci_dev* d, int, int irq)
{
	pci_dev* top = d;
	// The BIOS is asked about the pin as it arrives at the root bus, so the link is not used. Pins
	// count from 1 here, and pcibios_set_irq_routing adds 10 to the zero-based value: pin 1 is
	// passed to the BIOS as 0x0A.
	int pin = pci_interrupt_pin_at_root(d, &top);
	if (pin < 0)
		return 0;
	return pcibios_set_irq_routing(top, pin - 1, irq);
}
} // namespace

int pirq_amd756_get(pci_dev* router, pci_dev* d, int link)
{
	int irq = 0;
	// Links above 4 have no nibble here and read as no IRQ.
	if (link <= 4)
		irq = read_config_nybble(router, 0x56, static_cast<unsigned>(link - 1));
	printk(KERN_INFO "pci %s: AMD756: dev [%04x:%04x], router PIRQ %d get IRQ %d\n", pci_name(d), d->vendor,
		d->device, link, irq);
	return irq;
}
int pirq_amd756_set(pci_dev* router, pci_dev* d, int link, int irq)
{
	printk(KERN_INFO "pci %s: AMD756: dev [%04x:%04x], router PIRQ %d set IRQ %d\n", pci_name(d), d->vendor,
		d->device, link, irq);
	if (link <= 4)
		write_config_nybble(router, 0x56, static_cast<unsigned>(link - 1), static_cast<unsigned>(irq));
	return 1;
}

// The router list.

namespace {

void router_fill(pirq_router_info* r, const char* name, int (*get)(pci_dev*, pci_dev*, int),
	int (*set)(pci_dev*, pci_dev*, int, int))
{
	r->name = name;
	r->get = get;
	r->set = set;
}

// Most routers are known by one or two device ids: claim the router when
// the id matched, otherwise leave it unclaimed.
bool router_claim(pirq_router_info* r, bool matched, const char* name, int (*get)(pci_dev*, pci_dev*, int),
	int (*set)(pci_dev*, pci_dev*, int, int))
{
	if (!matched)
		return false;
	router_fill(r, name, get, set);
	return true;
}

bool intel_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	// Some 440GX boards route through the BIOS only.
	pci_dev* gx = pci_get_device(0x8086, 0x71A0, nullptr);
	if (!gx)
		gx = pci_get_device(0x8086, 0x71A2, nullptr);
	// Finding either device is enough, so its reference is dropped at once. Refusing leaves get
	// and set null, as pirq_find_router prepared them.
	if (gx) {
		pci_dev_put(gx);
		return false;
	}
	static constexpr u16 ids[] = { 0x122E, 0x1234, 0x2410, 0x2420, 0x2440, 0x244C, 0x2450, 0x2480, 0x248C, 0x24C0,
		0x24D0, 0x25A1, 0x2640, 0x2641, 0x2670, 0x27B0, 0x27B8, 0x27B9, 0x27BC, 0x27BD, 0x2810, 0x2811, 0x2812,
		0x2814, 0x2815, 0x2910, 0x2912, 0x2913, 0x2914, 0x2917, 0x2919, 0x3A14, 0x3A16, 0x3A18, 0x3A1A, 0x5031,
		0x7000, 0x7110, 0x7198 };
	bool ok = device >= 0x3B00 && device <= 0x3B1F;
	for (u16 id : ids)
		ok = ok || id == device;
	if (!ok)
		return false;
	router_fill(r, "PIIX/ICH", pirq_piix_get, pirq_piix_set);
	return true;
}

bool ali_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0x1533 || device == 0x1563, "ALI", pirq_ali_get, pirq_ali_set);
}

bool ite_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0xE886, "ITE", pirq_ite_get, pirq_ite_set);
}

bool via_probe(pirq_router_info* r, pci_dev* router, u16 device)
{
	// The table may name a 0586 while the chip present is a newer one. The chip's own id then
	// decides, because the two VIA families place their links in different nibbles.
	if (device == 0x0586 && (router->device == 0x0686 || router->device == 0x3177 || router->device == 0x3227))
		device = router->device;
	switch (device) {
	case 0x0586:
		router_fill(r, "VIA", pirq_via586_get, pirq_via586_set);
		return true;
	case 0x0596: case 0x0686: case 0x3147: case 0x3177: case 0x3227: case 0x8231:
		router_fill(r, "VIA", pirq_via_get, pirq_via_set);
		return true;
	default:
		return false;
	}
}

bool opti_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0xC700, "OPTI", pirq_opti_get, pirq_opti_set);
}

bool sis_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0x0008, "SIS", pirq_sis_get, pirq_sis_set);
}

bool cyrix_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0x0002, "NatSemi", pirq_cyrix_get, pirq_cyrix_set);
}

bool vlsi_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0x0102, "VLSI 82C534", pirq_vlsi_get, pirq_vlsi_set);
}

bool serverworks_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	return router_claim(r, device == 0x0200 || device == 0x0201, "ServerWorks", pirq_serverworks_get, pirq_serverworks_set);
}

bool amd_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	const char* name;
	switch (device) {
	case 0x740B: name = "AMD756"; break;
	case 0x7413: name = "AMD766"; break;
	case 0x7443: name = "AMD768"; break;
	default: return false;
	}
	router_fill(r, name, pirq_amd756_get, pirq_amd756_set);
	return true;
}

bool pico_probe(pirq_router_info* r, pci_dev*, u16 device)
{
	const char* name;
	switch (device) {
	case 0x0002: name = "PicoPower PT86C523"; break;
	case 0x8002: name = "PicoPower PT86C523 rev. BB+"; break;
	default: return false;
	}
	router_fill(r, name, pirq_pico_get, pirq_pico_set);
	return true;
}

} // namespace

// Each vendor has one entry. A probe must return true only after filling in the router, since
// pirq_find_router stops at the first true.
const pirq_router_entry pirq_router_list[] = {
	{ 0x8086, intel_probe }, { 0x10B9, ali_probe }, { 0x1283, ite_probe }, { 0x1106, via_probe },
	{ 0x1045, opti_probe }, { 0x1039, sis_probe }, { 0x1078, cyrix_probe }, { 0x1004, vlsi_probe },
	{ 0x1166, serverworks_probe }, { 0x1022, amd_probe }, { 0x1066, pico_probe },
};
const unsigned pirq_router_count = sizeof(pirq_router_list) / sizeof(pirq_router_list[0]);

namespace {

void pirq_find_router(pirq_router_info* r)
{
	irq_routing_table* rt = irq_route_table;
	// A table built by pcibios_get_irq_routing_table has a zeroed header, so a zero signature
	// identifies it. One found in memory has passed the signature check.
	if (!rt->signature) {
		printk(KERN_INFO "PCI: Using BIOS for IRQ routing\n");
		r->name = "BIOS";
		r->get = nullptr;
		r->set = pirq_bios_set;
		return;
	}
	// Defaults go in before the lookups that may fail, so pirq_lookup_irq can rely on null get and
	// set when no router is claimed.
	r->name = "default";
	r->get = nullptr;
	r->set = nullptr;
	pirq_router_function = pci_get_bus_and_slot(rt->rtr_bus, rt->rtr_devfn);
	if (!pirq_router_function)
		return;
	pci_dev* f = pirq_router_function;
	for (unsigned i = 0; i < pirq_router_count; i++) {
		const pirq_router_entry& e = pirq_router_list[i];
		// The ids the table claims are tried before those of the chip itself, so a table can name
		// a compatible router for a chip whose own id no probe lists.
		if (rt->rtr_vendor == e.vendor && e.probe(r, f, rt->rtr_device))
			break;
		if (f->vendor == e.vendor && e.probe(r, f, f->device))
			break;
	}
	printk(KERN_INFO "pci %s: %s IRQ router [%04x:%04x]\n", pci_name(f), r->name, f->vendor, f->device);
}

irq_info* pirq_get_info(pci_dev* d)
{
	irq_routing_table* rt = irq_route_table;
	unsigned n = pirq_entries(rt);
	for (unsigned i = 0; i < n; i++) {
		irq_info* info = &rt->slots[i];
		// The function number is ignored: a slot entry covers the whole device and is then indexed
		// by pin.
		if (info->bus == d->bus->number && pci_slot_of(info->devfn) == pci_slot_of(d->slot_function))
			return info;
	}
	return nullptr;
}

} // namespace

void irq_set_level_triggered(unsigned irq)
{
	if (irq >= 16 || (level_irqs & (1u << irq)))
		return;
	level_irqs = static_cast<u16>(level_irqs | (1u << irq));
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	u16 port = static_cast<u16>(0x4D0 + (irq >> 3));
	u8 val = inb(port);
	if (!(val & (1u << (irq & 7))))
		outb(static_cast<u8>(val | (1u << (irq & 7))), port);
}

void pci_isa_irq_penalize(int irq, int active)
{
	if (irq >= 0 && irq < 16)
		irq_penalty[irq] += active ? 1000 : 100;
}

// Returns 1 once a line is settled and stored, 0 otherwise. A nonzero assign lets it pick a line
// for a function that has none; without it, only a line already known is used.
int pirq_lookup_irq(pci_dev* d, int assign)
{
	u8 pin = pci_cfg8(d, pci_reg::INTERRUPT_PIN);
	if (!pin)
		return 0;
	if (!irq_route_table)
		return 0;
	irq_info* info = pirq_get_info(d);
	if (!info)
		return 0;
	int pin_index = pin - 1;
	// The table describes four pins, so a larger number would index beyond the entry.
	if (pin_index > 3)
		return 0;
	// Link 0 means the pin is not connected.
	int pirq = info->irq[pin_index].link;
	if (!pirq)
		return 0;
	u32 mask = info->irq[pin_index].bitmap & pirq_allowed_mask;
	int newirq = static_cast<int>(d->irq);
	// A line the table disallows is dropped only under PCIMODE_PIRQ_MASK; otherwise it is kept
	// with a warning.
	if (newirq && !(mask & (1u << newirq))) {
		if (pci_probe_mode & PCIMODE_PIRQ_MASK)
			newirq = 0;
		else
			printk(KERN_WARNING "pci %s: IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n",
				pci_name(d), newirq, mask);
	}
	if (!newirq && assign) {
		for (int i = 0; i < 16; i++) {
			if (!(mask & (1u << i)))
				continue;
			// The comparison is strict, so the lowest number wins a tie: with 5 and 10 both at 0,
			// 5 is taken. A line that can't be requested as shared is passed over.
			if (irq_penalty[i] < irq_penalty[newirq] && irq_line_requestable(static_cast<unsigned>(i), IRQF_SHAREABLE))
				newirq = i;
		}
	}
	const char* msg = nullptr;
	int irq = 0;
	// Links 0xF0-0xFF are wired to the line in their low four bits, so 0xFB is IRQ 11 and the
	// router is not consulted.
	if ((pirq & 0xF0) == 0xF0) {
		irq = pirq & 0xF;
		msg = "hardcoded";
	} else if (pirq_router.get && (irq = pirq_router.get(pirq_router_function, d, pirq)) &&
		((mask & (1u << irq)) || !(pci_probe_mode & PCIMODE_PIRQ_MASK))) {
		// What the router already holds takes precedence over newirq, so a working route is not
		// reprogrammed.
		msg = "found";
		irq_set_level_triggered(static_cast<unsigned>(irq));
	} else if (newirq && pirq_router.set && pci_class16(d) != PCI_CLASS_DISPLAY_VGA &&
		pirq_router.set(pirq_router_function, d, pirq, newirq)) {
		// Reached only after set reported success. VGA devices are excluded above, so their links
		// are never programmed here.
		irq_set_level_triggered(static_cast<unsigned>(newirq));
		msg = "assigned";
		irq = newirq;
	}
	if (!msg) {
		// With one permitted line there is no other candidate: mask 0x0800 and newirq 11 are
		// accepted even though the router could neither confirm nor set it.
		if (newirq && mask == (1u << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			return 0;
		}
	}
	printk(KERN_INFO "pci %s: %s PCI INT %c -> IRQ %d\n", pci_name(d), msg, 'A' + pin - 1, irq);
	// Every function on the same link shares the line.
	pci_dev* d2 = nullptr;
	// The walk meets d as well, and that is where its own irq gets stored.
	while ((d2 = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d2))) {
		u8 p2 = pci_cfg8(d2, pci_reg::INTERRUPT_PIN);
		if (!p2 || p2 > 4)
			continue;
		irq_info* i2 = pirq_get_info(d2);
		if (!i2 || i2->irq[p2 - 1].link != pirq)
			continue;
		// A function holding a different line keeps it, except under PCIMODE_PIRQ_MASK when that
		// line is outside the mask; then it is overwritten.
		if (d2->irq && static_cast<int>(d2->irq) != irq &&
			(!(pci_probe_mode & PCIMODE_PIRQ_MASK) || ((1u << d2->irq) & mask))) {
			printk(KERN_INFO "pci %s: IRQ routing conflict: have IRQ %d, want IRQ %d\n", pci_name(d2), d2->irq,
				irq);
			continue;
		}
		d2->irq = static_cast<unsigned>(irq);
		// Each sharer makes the line dearer, which spreads later assignments over the others.
		irq_penalty[irq]++;
		if (d != d2)
			printk(KERN_INFO "pci %s: sharing IRQ %d with %s\n", pci_name(d), irq, pci_name(d2));
	}
	return 1;
}

int pci_irq_enable_by_pirq(pci_dev* d)
{
	u8 pin = pci_cfg8(d, pci_reg::INTERRUPT_PIN);
	// The lookup may program the router, so it runs for each function with a pin. A failure
	// matters only when the function has no line from elsewhere; the hook returns 0 either way.
	if (pin && !pirq_lookup_irq(d, 1) && !d->irq) {
		// Bits 0 and 2 of the programming interface mark the two channels as native. 0x8A has
		// neither and counts as legacy, while 0x8F has both.
		u8 progif = static_cast<u8>(d->class_code & 0xFF);
		// A legacy-mode IDE controller uses the ISA lines 14 and 15.
		if (pci_class16(d) == PCI_CLASS_STORAGE_IDE && !(progif & 5))
			return 0;
		printk(KERN_WARNING "pci %s: can't find IRQ for PCI INT %c%s\n", pci_name(d), 'A' + pin - 1,
			(pci_probe_mode & PCIMODE_BIOS_IRQ) ? "" : "; please try using pci=biosirq");
	}
	return 0;
}

int pci_irq_routing_init()
{
	// A hook installed earlier is left in place, and routing needs the base configuration access.
	if (pci_irq_enable_hook || !pci_base_access)
		return 0;
	irq_route_table = pirq_find_routing_table();
	if (!irq_route_table && (pci_probe_mode & PCIMODE_BIOS_IRQ))
		irq_route_table = pcibios_get_irq_routing_table();
	if (irq_route_table) {
		irq_routing_table* rt = irq_route_table;
		bool busmap[256] = {};
		unsigned n = pirq_entries(rt);
		for (unsigned i = 0; i < n; i++)
			busmap[rt->slots[i].bus] = true;
		// Buses named by the table but not yet known are scanned as peers. This precedes
		// pirq_find_router, so a router on such a bus can be looked up.
		for (int b = 1; b < 256; b++)
			if (busmap[b] && !pci_find_bus(0, b) && pci_bus_scan_on_node(b, &pci_root_config, 0))
				printk(KERN_INFO "PCI: Discovered primary peer bus %02x [IRQ]\n", b);
		pci_bios_last_bus = -1;
		pirq_find_router(&pirq_router);
		// A nonzero mask makes the lines outside it dearer by 100 without forbidding them: 0x0C00
		// leaves only 10 and 11 unchanged.
		if (rt->exclusive_irqs)
			for (int i = 0; i < 16; i++)
				if (!(rt->exclusive_irqs & (1u << i)))
					irq_penalty[i] += 100;
	}
	pci_irq_enable_hook = pci_irq_enable_by_pirq;
	pci_dev* d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))) {
		// Must come before the indexing below, as irq_penalty has 16 entries.
		if (d->irq >= 16)
			d->irq = 0;
		// A line a PCI function already uses loses its moderate penalty, as sharing it is
		// acceptable: IRQ 3 goes from 1000 to 0 and is then counted as 1. Lines at 100000 or more
		// keep theirs.
		if (irq_penalty[d->irq] >= 100 && irq_penalty[d->irq] < 100000)
			irq_penalty[d->irq] = 0;
		irq_penalty[d->irq]++;
	}
	d = nullptr;
	// A second pass, so all existing lines are counted first. These functions have no line and
	// assign is 0, so only a hardwired link or one the router already holds can supply it.
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)))
		if (d->interrupt_pin && !d->irq)
			(void)pirq_lookup_irq(d, 0);
	return 0;
}

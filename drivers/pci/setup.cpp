// Resource assignment: bridge windows sized bottom-up from what lies
// behind them, then every unplaced BAR and window allocated top-down and
// written back; decoding enabled for what a function uses; the generic
// part of the "pci=" option.
#include "pci_internal.h"
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/panic.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Sizes, places and programs PCI address windows. pci_assign_all_unassigned drives it: a bottom-up
// pass computes each bridge window's size from what sits behind it, then a top-down pass sorts and
// allocates the resources of one bus, descends into its child buses, and writes each bridge's
// registers once its subtree is done. A resource's parent pointer is the shared state: null means
// not yet placed, and sizing and sorting look just at those. The option parser must run before
// sizing, because it sets the CardBus sizes used there.
u32 cardbus_io_window_size = 256;
u32 cardbus_mem_window_size = 0x4000000;
int pci_domains_enabled = 1;

namespace {
bool res_in_tree(const resource* r) { return r->parent != nullptr; }
} // namespace

// Tries the bus windows in order and returns 0 at the first that has room. The result is -ENOMEM
// when no window matches, otherwise the error of the last one tried. The caller's type_mask says
// which flag bits must be equal; I/O against memory is added to it below, so those two never mix.
int pci_bus_alloc_resource(pci_bus* bus, resource* res, u32 size, u32 align, u32 min, u32 type_mask,
	resource_align_fn alignf, void* alignf_data)
{
	type_mask |= RESOURCE_IO | RESOURCE_MEM;
	int r = -ENOMEM;
	for (int i = 0; i < PCI_BUS_NUM_WINDOWS; i++) {
		resource* w = bus->windows[i];
		if (!w)
			continue;
		if ((res->flags ^ w->flags) & type_mask)
			continue;
		// Memory that isn't prefetchable must stay out of a prefetchable window, where reads may
		// be done ahead or merged. The reverse is harmless and is allowed when type_mask leaves
		// RESOURCE_PREFETCH out.
		if ((w->flags & RESOURCE_PREFETCH) && !(res->flags & RESOURCE_PREFETCH))
			continue;
		// The caller's min counts just for a window starting at 0, such as a root resource;
		// elsewhere the window's own start is the lower bound. The upper bound keeps addresses
		// below 4 GiB, which pci_bar_write_back relies on when it zeroes the high half of a 64-bit
		// BAR.
		r = allocate_resource(w, res, size, w->start ? w->start : min, 0xFFFFFFFF, align, alignf, alignf_data);
		if (r == 0)
			break;
	}
	return r;
}

// Finds the bus window a resource belongs in, without claiming anything. A window with the same
// prefetch setting wins at once; a plain memory window is kept as second best for a prefetchable
// resource. Null means nothing fits.
resource* pci_find_parent_resource(const pci_dev* d, resource* res)
{
	pci_bus* bus = d->bus;
	resource* best = nullptr;
	for (int i = 0; i < PCI_BUS_NUM_WINDOWS; i++) {
		resource* w = bus->windows[i];
		if (!w)
			continue;
		// A start of 0 means no address has been given yet, so the range check is skipped and the
		// type alone decides.
		if (res->start && !(res->start >= w->start && res->end <= w->end))
			continue;
		if ((res->flags ^ w->flags) & (RESOURCE_IO | RESOURCE_MEM))
			continue;
		if (!((res->flags ^ w->flags) & RESOURCE_PREFETCH))
			return w;
		if ((res->flags & RESOURCE_PREFETCH) && !(w->flags & RESOURCE_PREFETCH))
			best = w;
	}
	return best;
}

// Maps a resource index to its configuration register, for example index 2 to BAR0 + 8. Returns 0
// when there is no register to write, which callers must check before using the result.
int pci_bar_register_of(pci_dev* d, int index, bool* is_rom)
{
	*is_rom = false;
	if (index >= 0 && index < 6)
		return pci_reg::BAR0 + 4 * index;
	if (index == PCI_ROM_RESOURCE) {
		*is_rom = true;
		return d->rom_register;
	}
	printk(KERN_ERR "pci %s: BAR: invalid resource #%d\n", pci_name(d), index);
	return 0;
}

void pci_bar_write_back(pci_dev* d, int index)
{
	resource* res = &d->resources[index];
	if (!res->flags || (res->flags & RESOURCE_FIXED))
		return;
	// The low four flag bits hold the BAR's own type bits, so a memory BAR at 0xE0000000 with type
	// bits 0xC is written as 0xE000000C.
	u32 nv = res->start | (res->flags & 0xF);
	bool rom;
	int reg = pci_bar_register_of(d, index, &rom);
	if (!reg)
		return;
	u32 mask;
	if (rom) {
		// A ROM that isn't enabled keeps its register untouched, and RESOURCE_UNSET stays set,
		// since writing the address here would also switch its decoder on.
		if (!(res->flags & PCI_RES_ROM_ENABLE))
			return;
		nv |= PCI_ROM_ADDRESS_ENABLE;
		mask = 0xFFFFF800;
	} else {
		// The comparison after the write covers address bits alone: an I/O BAR has two low type
		// bits and a memory BAR four.
		mask = (res->flags & RESOURCE_IO) ? 0xFFFFFFFC : 0xFFFFFFF0;
	}
	(void)pci_write_config_dword(d, reg, nv);
	u32 check = pci_cfg32(d, reg);
	if ((nv ^ check) & mask)
		printk(KERN_ERR "pci %s: BAR %d: error updating (%#08x != %#08x)\n", pci_name(d), index, nv, check);
	// Bit 0 clear with type bits 10 marks a 64-bit memory BAR. Its upper half is the next
	// register, and it must be 0 because addresses here are 32 bits wide.
	if (!rom && (nv & 7) == 4) {
		(void)pci_write_config_dword(d, reg + 4, 0);
		check = pci_cfg32(d, reg + 4);
		if (check)
			printk(KERN_ERR "pci %s: BAR %d: error updating (high %#08x != %#08x)\n", pci_name(d), index, 0u,
				check);
	}
	res->flags &= ~RESOURCE_UNSET;
}

// Allocates one resource from the windows of the device's bus. Start and end on entry give a size,
// and for windows sized here also the alignment, rather than an address. On success they are a
// real range and a BAR is programmed at once; on failure the error is returned and the caller
// decides what becomes of the resource.
int pci_assign_resource(pci_dev* d, int index)
{
	resource* res = &d->resources[index];
	u32 size = res->end - res->start + 1;
	u32 min = (res->flags & RESOURCE_IO) ? 0x1000 : static_cast<u32>(pci_mem_start);
	u32 align = resource_required_alignment(res);
	if (!align) {
		printk(KERN_INFO "pci %s: BAR %d: can't allocate resource (bogus alignment) %pR flags %#lx\n",
			pci_name(d), index, res, static_cast<unsigned long>(res->flags));
		return -EINVAL;
	}
	int r = pci_bus_alloc_resource(d->bus, res, size, align, min, RESOURCE_PREFETCH, pcibios_align_resource, d);
	// The first try demands a window with the same prefetch setting. A prefetchable resource that
	// finds none gets a second try with that bit ignored, so it can land in plain memory space.
	if (r < 0 && (res->flags & RESOURCE_PREFETCH))
		r = pci_bus_alloc_resource(d->bus, res, size, align, min, 0, pcibios_align_resource, d);
	if (r) {
		printk(KERN_INFO "pci %s: BAR %d: can't allocate %s resource %pR\n", pci_name(d), index,
			(res->flags & RESOURCE_IO) ? "I/O" : "mem", res);
		return r;
	}
	// While this flag was set, start held the alignment. Now it holds an address, and leaving the
	// flag would make later code read that address as an alignment.
	res->flags &= ~RESOURCE_START_ALIGN;
	// Bridge windows have no BAR; pci_bridge_windows_write or pci_setup_cardbus programs them
	// later.
	if (index < PCI_BRIDGE_RESOURCES)
		pci_bar_write_back(d, index);
	return 0;
}

// Inserts a resource at the address it already has, directly under the global I/O or memory root
// and not under a bus window. Fails with -EINVAL when it is neither type, or with the insertion
// error on a collision.
int pci_resource_claim_in_root(pci_dev* d, int index)
{
	resource* res = &d->resources[index];
	resource* root = (res->flags & RESOURCE_IO) ? &ioport_resource :
		(res->flags & RESOURCE_MEM) ? &iomem_resource : nullptr;
	const char* dtype = index < PCI_BRIDGE_RESOURCES ? "device" : "bridge";
	if (!root) {
		printk(KERN_INFO "pci %s: BAR %d: %s of %s %pR\n", pci_name(d), index, "no parent found for", dtype, res);
		return -EINVAL;
	}
	int r = resource_insert(root, res);
	if (r) {
		printk(KERN_INFO "pci %s: BAR %d: %s of %s %pR\n", pci_name(d), index, "address space collision on",
			dtype, res);
		return r;
	}
	return 0;
}

// Works out which decoders the resources picked by mask need, bit i standing for resource i, and
// sets them in the command register. Bits are added and never cleared. The register is written
// after the whole loop, so an unplaced resource fails the call with nothing changed.
int pci_command_enable_for_bars(pci_dev* d, int mask)
{
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND), old = cmd;
	for (int i = 0; i < PCI_BRIDGE_RESOURCES + 4; i++) {
		if (!(mask & (1 << i)))
			continue;
		resource* r = &d->resources[i];
		if (!(r->flags & (RESOURCE_IO | RESOURCE_MEM)))
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & PCI_RES_ROM_ENABLE))
			continue;
		// Without a parent the range was never reserved, and decoding it could clash with another
		// device.
		if (!r->parent) {
			printk(KERN_ERR "pci %s: device not available because of BAR %d %pR collisions\n", pci_name(d), i, r);
			return -EINVAL;
		}
		if (r->flags & RESOURCE_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & RESOURCE_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old) {
		printk(KERN_INFO "pci %s: enabling device (%04x -> %04x)\n", pci_name(d), old, cmd);
		(void)pci_write_config_word(d, pci_reg::COMMAND, cmd);
	}
	return 0;
}

// Sorting the unplaced resources of one bus, largest alignment first.

namespace {

struct pci_sorted_resource {
	pci_sorted_resource* next;
	resource* res;
	pci_dev* dev;
};

// Inserts the unplaced resources of one function into a list shared by the whole bus, largest
// alignment first. The head is a dummy node, so inserting at the front needs no special case.
// Placing large alignments first leaves fewer unusable gaps. Fixed, empty and already placed
// resources are skipped.
void pdev_sort_resources(pci_dev* d, pci_sorted_resource* head)
{
	for (int i = 0; i < PCI_BRIDGE_RESOURCES + 4; i++) {
		resource* r = &d->resources[i];
		if ((r->flags & RESOURCE_FIXED) || !r->flags || res_in_tree(r))
			continue;
		u32 align = resource_required_alignment(r);
		if (!align) {
			printk(KERN_WARNING "pci %s: BAR %d: bogus alignment %pR flags %#lx\n", pci_name(d), i, r,
				static_cast<unsigned long>(r->flags));
			continue;
		}
		pci_sorted_resource* ln = head;
		// Stops before the first strictly smaller alignment, so equal ones keep their order of
		// arrival: adding 1 MiB to a list of 4 MiB, 1 MiB, 64 KiB puts it third.
		for (; ln->next; ln = ln->next)
			if (resource_required_alignment(ln->next->res) < align)
				break;
		auto* n = kmalloc_obj<pci_sorted_resource>(GFP_KERNEL);
		if (!n)
			panic("pdev_sort_resources(): kmalloc() failed!\n");
		n->next = ln->next;
		n->res = r;
		n->dev = d;
		ln->next = n;
	}
}

// Finds a window of exactly this type that has not been placed yet. The global roots are passed
// over because their size is not ours to compute, and so is a window with a parent, which keeps
// its present range.
resource* pci_bus_free_window(pci_bus* bus, u32 type)
{
	for (int i = 0; i < PCI_BUS_NUM_WINDOWS; i++) {
		resource* r = bus->windows[i];
		if (!r || r == &ioport_resource || r == &iomem_resource)
			continue;
		if ((r->flags & (RESOURCE_IO | RESOURCE_MEM | RESOURCE_PREFETCH)) == type && !r->parent)
			return r;
	}
	return nullptr;
}

// Finds out which windows the bridge implements and sets their type flags, which
// pci_bus_free_window needs to find them. The memory window is mandatory on a PCI bridge; I/O and
// prefetchable memory are optional.
void pci_bridge_window_probe(pci_bus* bus)
{
	pci_dev* bridge = bus->bridge_dev;
	resource* b_res = &bridge->resources[PCI_BRIDGE_RESOURCES];
	b_res[1].flags |= RESOURCE_MEM;
	u16 io = pci_cfg16(bridge, pci_reg::IO_BASE);
	// A register reading 0 is either unimplemented or just zero. Writing ones to its address bits
	// and reading back tells them apart, and 0 is then restored. A nonzero value is proof enough
	// and the register is left alone.
	if (!io) {
		(void)pci_write_config_word(bridge, pci_reg::IO_BASE, 0xF0F0);
		io = pci_cfg16(bridge, pci_reg::IO_BASE);
		(void)pci_write_config_word(bridge, pci_reg::IO_BASE, 0);
	}
	if (io)
		b_res[0].flags |= RESOURCE_IO;
	if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
		return;
	u32 pm = pci_cfg32(bridge, pci_reg::PREF_MEMORY_BASE);
	if (!pm) {
		(void)pci_write_config_dword(bridge, pci_reg::PREF_MEMORY_BASE, 0xFFF0FFF0);
		pm = pci_cfg32(bridge, pci_reg::PREF_MEMORY_BASE);
		(void)pci_write_config_dword(bridge, pci_reg::PREF_MEMORY_BASE, 0);
	}
	if (pm)
		b_res[2].flags |= RESOURCE_MEM | RESOURCE_PREFETCH;
}

// The alignment must be a power of two, as the mask depends on it: 0x1234 with 0x1000 gives
// 0x2000, while 0 stays 0.
u32 round_up_u(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }

// Sums the unplaced I/O resources on the bus, including windows of bridges one level down, and
// rounds up to the 4 KiB step of a bridge I/O window. Resources of 0x100 and 0x20 bytes give a
// window of 0x1000, stored as 0x1000 to 0x1FFF.
void pci_io_window_size(pci_bus* bus)
{
	resource* b_res = pci_bus_free_window(bus, RESOURCE_IO);
	if (!b_res)
		return;
	u32 small = 0, large = 0;
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link))
		for (int i = 0; i < PCI_BRIDGE_RESOURCES + 4; i++) {
			resource* r = &d->resources[i];
			if (r->parent || !(r->flags & RESOURCE_IO))
				continue;
			u32 sz = r->end - r->start + 1;
			if (!r->flags || (!r->start && !r->end))
				continue;
			if (sz < 0x400)
				small += sz;
			else
				large += sz;
		}
	u32 size = round_up_u(small + large, 4096);
	if (!size) {
		// Nothing behind the bridge wants I/O. With its flags cleared the window is neither sorted
		// nor allocated, and pci_bridge_windows_write writes it as disabled.
		b_res->flags = 0;
		return;
	}
	// No address yet: start carries the required alignment, as RESOURCE_START_ALIGN says, and end
	// is set so that end - start + 1 is the size.
	b_res->start = 4096;
	b_res->end = 4096 + size - 1;
	b_res->flags |= RESOURCE_START_ALIGN;
}

// Sizes one memory window from the unplaced resources whose flags under mask equal type. Returns 0
// if the bus has no such free window and 1 if it has, even when it turns out empty; the caller
// uses that to decide where prefetchable memory is counted.
int pci_mem_window_size(pci_bus* bus, u32 mask, u32 type)
{
	resource* b_res = pci_bus_free_window(bus, type);
	if (!b_res)
		return 0;
	u32 aligns[12] = {};
	u32 size = 0;
	int max_order = 0;
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link))
		for (int i = 0; i < PCI_BRIDGE_RESOURCES + 4; i++) {
			resource* r = &d->resources[i];
			if (r->parent || (r->flags & mask) != type)
				continue;
			u32 r_size = r->end - r->start + 1;
			u32 align = resource_required_alignment(r);
			// Order 0 stands for 1 MiB, the granularity of a bridge memory window, so 8 MiB (bit
			// 23) is order 3. Smaller alignments come out negative and are raised to 0 below.
			int order = align ? __builtin_ctz(align) - 20 : 0;
			if (order > 11) {
				printk(KERN_WARNING "pci %s: BAR %d bad alignment %llx: %pR\n", pci_name(d), i,
					static_cast<unsigned long long>(align), r);
				r->flags = 0;
				continue;
			}
			size += r_size;
			if (order < 0)
				order = 0;
			// Plain BARs as big as their alignment are totalled per order. Child bridge windows,
			// and resources larger than their alignment, count towards the size but not in this
			// table.
			if (r_size == align && i < PCI_BRIDGE_RESOURCES)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
		}
	// Looks for a window alignment smaller than the largest BAR's that still lets everything fit.
	// With BARs of 1 MiB and 4 MiB, order 2 finds that the smaller ones reach just 2 MiB and
	// settles on 2 MiB. The size of 5 MiB is rounded to 6, and a window at 2 to 8 MiB holds the
	// small BAR at 2 and the large one at 4.
	u32 min_align = 0, align = 0;
	for (int order = 0; order <= max_order; order++) {
		u32 align1 = 1u << (order + 20);
		if (!align)
			min_align = align1;
		else if (round_up_u(align + min_align, min_align) < align1)
			min_align = align1 >> 1;
		align += aligns[order];
	}
	size = min_align ? round_up_u(size, min_align) : size;
	if (!size) {
		b_res->flags = 0;
		return 1;
	}
	b_res->start = min_align;
	b_res->end = size + min_align - 1;
	b_res->flags |= RESOURCE_START_ALIGN;
	return 1;
}

// Gives a CardBus bridge fixed amounts of space instead of adding up what is behind it, since
// cards can be inserted later. RESOURCE_SIZE_ALIGN makes each window aligned to its own size, so
// start can be 0.
void pci_cardbus_reserve(pci_bus* bus)
{
	pci_dev* bridge = bus->bridge_dev;
	resource* b_res = &bridge->resources[PCI_BRIDGE_RESOURCES];
	for (int i = 0; i < 2; i++) {
		b_res[i].start = 0;
		b_res[i].end = cardbus_io_window_size - 1;
		b_res[i].flags |= RESOURCE_IO | RESOURCE_SIZE_ALIGN;
	}
	u16 ctrl = pci_cfg16(bridge, pci_reg::BRIDGE_CONTROL);
	// Tries to set this bit and reads it back. If it sticks, memory is split into a prefetchable
	// and a plain window; if not, window 3 alone gets the double amount, 128 MiB with the default
	// size.
	if (!(ctrl & 0x100)) {
		ctrl |= 0x100;
		(void)pci_write_config_word(bridge, pci_reg::BRIDGE_CONTROL, ctrl);
		ctrl = pci_cfg16(bridge, pci_reg::BRIDGE_CONTROL);
	}
	if (ctrl & 0x100) {
		b_res[2].start = 0;
		b_res[2].end = cardbus_mem_window_size - 1;
		b_res[2].flags |= RESOURCE_MEM | RESOURCE_PREFETCH | RESOURCE_SIZE_ALIGN;
		b_res[3].start = 0;
		b_res[3].end = cardbus_mem_window_size - 1;
		b_res[3].flags |= RESOURCE_MEM | RESOURCE_SIZE_ALIGN;
	} else {
		b_res[3].start = 0;
		b_res[3].end = cardbus_mem_window_size * 2 - 1;
		b_res[3].flags |= RESOURCE_MEM | RESOURCE_SIZE_ALIGN;
	}
}

// Collects the unplaced resources of the whole bus before allocating any, so the ordering by
// alignment holds across devices and not just within one. The list is freed as it is used up.
void pci_bus_assign_sorted(pci_bus* bus)
{
	pci_sorted_resource head = { nullptr, nullptr, nullptr };
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link)) {
		u16 cls = pci_class16(d);
		if (d->class_code == 0 || cls == PCI_CLASS_BRIDGE_HOST)
			continue;
		// An interrupt controller that is already decoding is in use, and moving its registers
		// would cut the system off from it.
		if (cls == PCI_CLASS_SYSTEM_PIC && (pci_cfg16(d, pci_reg::COMMAND) & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
			continue;
		pdev_sort_resources(d, &head);
	}
	for (pci_sorted_resource* n = head.next; n;) {
		int idx = static_cast<int>(n->res - n->dev->resources);
		if (pci_assign_resource(n->dev, idx)) {
			// Clearing a resource that couldn't be placed makes later passes skip it. For a bridge
			// window it also means the bridge is programmed with that window closed.
			n->res->start = n->res->end = 0;
			n->res->flags = 0;
		}
		pci_sorted_resource* next = n->next;
		kfree(n);
		n = next;
	}
}

void pci_bus_windows_dump(pci_bus* bus)
{
	for (int i = 0; i < PCI_BUS_NUM_WINDOWS; i++) {
		resource* r = bus->windows[i];
		if (!r || !r->flags)
			continue;
		printk(KERN_DEBUG "pci_bus %04x:%02x: resource %d %s %pR\n", pci_domain_nr(bus), bus->number, i,
			(r->flags & RESOURCE_IO) ? "io: " : "mem:", r);
	}
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link))
		if (d->secondary_bus)
			pci_bus_windows_dump(d->secondary_bus);
}

} // namespace

// Recurses to the deepest buses first, because a child bridge's windows are resources on this bus
// and must have a size before this bus's own windows can be added up.
void pci_bus_size_bridges(pci_bus* bus)
{
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link)) {
		if (!d->secondary_bus)
			continue;
		if (pci_class16(d) == PCI_CLASS_BRIDGE_CARDBUS)
			pci_cardbus_reserve(d->secondary_bus);
		else
			pci_bus_size_bridges(d->secondary_bus);
	}
	// A root bus has no bridge above it, so there is no window to size.
	if (!bus->parent || !bus->bridge_dev)
		return;
	u16 cls = pci_class16(bus->bridge_dev);
	if (cls == PCI_CLASS_BRIDGE_CARDBUS)
		return;
	if (cls == PCI_CLASS_BRIDGE_PCI)
		pci_bridge_window_probe(bus);
	pci_io_window_size(bus);
	u32 mask = RESOURCE_MEM;
	u32 prefmask = RESOURCE_MEM | RESOURCE_PREFETCH;
	// With a prefetchable window, the second call counts plain memory alone. Without one, mask
	// stays RESOURCE_MEM and prefetchable resources are counted into the plain window as well,
	// where the allocator's second try will put them.
	if (pci_mem_window_size(bus, prefmask, prefmask))
		mask = prefmask;
	(void)pci_mem_window_size(bus, mask, RESOURCE_MEM);
}

// Programs the three windows of a PCI bridge from the allocated resources. A window is closed by a
// base above its limit. The upper I/O halves are first set to such a pair, so no half-updated
// range is decoded while the lower halves change.
void pci_bridge_windows_write(pci_bus* bus)
{
	pci_dev* bridge = bus->bridge_dev;
	printk(KERN_INFO "pci %s: PCI bridge, secondary bus %04x:%02x\n", pci_name(bridge), pci_domain_nr(bus),
		bus->number);
	resource* r = bus->windows[0];
	u32 l, io_upper16;
	if (r && (r->flags & RESOURCE_IO)) {
		l = pci_cfg32(bridge, pci_reg::IO_BASE);
		l &= 0xFFFF0000;
		// Base and limit share the low word, and the high word is another register and is kept. A
		// window 0x1000 to 0x2FFF gives 0x2010; in the upper register, 0x11000 to 0x12FFF gives
		// 0x00010001.
		l |= (r->start >> 8) & 0xF0;
		l |= r->end & 0xF000;
		io_upper16 = (r->end & 0xFFFF0000) | (r->start >> 16);
		printk(KERN_INFO "pci %s:   IO window: %#04lx-%#04lx\n", pci_name(bridge),
			static_cast<unsigned long>(r->start), static_cast<unsigned long>(r->end));
	} else {
		l = 0x00F0;
		io_upper16 = 0;
		printk(KERN_INFO "pci %s:   IO window: disabled\n", pci_name(bridge));
	}
	(void)pci_write_config_dword(bridge, pci_reg::IO_BASE_UPPER16, 0x0000FFFF);
	(void)pci_write_config_dword(bridge, pci_reg::IO_BASE, l);
	(void)pci_write_config_dword(bridge, pci_reg::IO_BASE_UPPER16, io_upper16);
	r = bus->windows[1];
	if (r && (r->flags & RESOURCE_MEM)) {
		// Both fields hold address bits 31 to 20, so 0xE0200000 to 0xE07FFFFF becomes 0xE070E020.
		l = ((r->start >> 16) & 0xFFF0) | (r->end & 0xFFF00000);
		printk(KERN_INFO "pci %s:   MEM window: %#08lx-%#08lx\n", pci_name(bridge),
			static_cast<unsigned long>(r->start), static_cast<unsigned long>(r->end));
	} else {
		l = 0x0000FFF0;
		printk(KERN_INFO "pci %s:   MEM window: disabled\n", pci_name(bridge));
	}
	(void)pci_write_config_dword(bridge, pci_reg::MEMORY_BASE, l);
	(void)pci_write_config_dword(bridge, pci_reg::PREF_LIMIT_UPPER32, 0);
	r = bus->windows[2];
	if (r && (r->flags & RESOURCE_PREFETCH)) {
		l = ((r->start >> 16) & 0xFFF0) | (r->end & 0xFFF00000);
		printk(KERN_INFO "pci %s:   PREFETCH window: %#016llx-%#016llx\n", pci_name(bridge),
			static_cast<unsigned long long>(r->start), static_cast<unsigned long long>(r->end));
	} else {
		l = 0x0000FFF0;
		printk(KERN_INFO "pci %s:   PREFETCH window: disabled\n", pci_name(bridge));
	}
	(void)pci_write_config_dword(bridge, pci_reg::PREF_MEMORY_BASE, l);
	(void)pci_write_config_dword(bridge, pci_reg::PREF_BASE_UPPER32, 0);
	(void)pci_write_config_dword(bridge, pci_reg::PREF_LIMIT_UPPER32, 0);
	(void)pci_write_config_word(bridge, pci_reg::BRIDGE_CONTROL, bus->bridge_control);
}

void pci_setup_cardbus(pci_bus* bus)
{
	pci_dev* bridge = bus->bridge_dev;
	printk(KERN_INFO "pci %s: CardBus bridge, secondary bus %04x:%02x\n", pci_name(bridge), pci_domain_nr(bus),
		bus->number);
	// Base and limit register of each window, in window order: two for I/O, then two for memory.
	// They take plain start and end addresses, with no packing as on a PCI bridge.
	static constexpr int regs[4][2] = { { 0x2C, 0x30 }, { 0x34, 0x38 }, { 0x1C, 0x20 }, { 0x24, 0x28 } };
	for (int i = 0; i < 4; i++) {
		resource* r = bus->windows[i];
		u32 want = i < 2 ? RESOURCE_IO : RESOURCE_MEM;
		if (!r || !(r->flags & want))
			continue;
		printk(KERN_INFO "pci %s:   %s window: %#08lx-%#08lx\n", pci_name(bridge),
			i < 2 ? "IO" : i == 2 ? "PREFETCH" : "MEM", static_cast<unsigned long>(r->start),
			static_cast<unsigned long>(r->end));
		(void)pci_write_config_dword(bridge, regs[i][0], r->start);
		(void)pci_write_config_dword(bridge, regs[i][1], r->end);
	}
}

// The bus's own resources come first, because they include the child bridges' windows, and the
// recursion allocates from those. A bridge's registers are written after its subtree has been
// placed.
void pci_bus_assign_resources(pci_bus* bus)
{
	pci_bus_assign_sorted(bus);
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link)) {
		pci_bus* b = d->secondary_bus;
		if (!b)
			continue;
		pci_bus_assign_resources(b);
		u16 cls = pci_class16(d);
		if (cls == PCI_CLASS_BRIDGE_PCI)
			pci_bridge_windows_write(b);
		else if (cls == PCI_CLASS_BRIDGE_CARDBUS)
			pci_setup_cardbus(b);
		else
			printk(KERN_INFO "pci %s: not setting up bridge for bus %04x:%02x\n", pci_name(d),
				pci_domain_nr(b), b->number);
	}
}

// Each pass covers all root buses before the next begins. Bridges are enabled after their windows
// have been written, so none forwards through an old range.
void pci_assign_all_unassigned()
{
	for (pci_bus* b : list_items(&pci_root_buses, &pci_bus::bus_link))
		pci_bus_size_bridges(b);
	for (pci_bus* b : list_items(&pci_root_buses, &pci_bus::bus_link)) {
		pci_bus_assign_resources(b);
		pci_enable_bridges(b);
	}
	for (pci_bus* b : list_items(&pci_root_buses, &pci_bus::bus_link))
		pci_bus_windows_dump(b);
}

// The "pci=" option.

namespace {
// Reads a number with an optional K, M or G suffix by falling through the shifts: "64M" is shifted
// twice by 10 and gives 0x4000000. The result is cut to 32 bits.
u32 parse_size(const char* s)
{
	char* end;
	unsigned long long v = simple_strtoull(s, &end, 0);
	switch (*end) {
	case 'G': case 'g': v <<= 10; [[fallthrough]];
	case 'M': case 'm': v <<= 10; [[fallthrough]];
	case 'K': case 'k': v <<= 10; break;
	default: break;
	}
	return static_cast<u32>(v);
}
} // namespace

// Splits the comma-separated option in place, so str must be writable. The architecture sees each
// word first, and a null from it means the word is dealt with.
void pci_option_parse(char* str)
{
	while (str) {
		char* k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (*str) {
			char* left = pci_arch_option(str);
			if (left) {
				// Accepted without any effect here, so that they aren't reported as unknown.
				if (!strcmp(left, "nomsi") || !strcmp(left, "noaer")) {
				} else if (!strcmp(left, "nodomains")) {
					pci_domains_enabled = 0;
				} else if (!strncmp(left, "cbiosize=", 9)) {
					cardbus_io_window_size = parse_size(left + 9);
				} else if (!strncmp(left, "cbmemsize=", 10)) {
					cardbus_mem_window_size = parse_size(left + 10);
				} else {
					printk(KERN_ERR "PCI: Unknown option `%s'\n", left);
				}
			}
		}
		str = k;
	}
}

namespace {
int __init pci_option_setup(char* str)
{
	pci_option_parse(str);
	return 0;
}
} // namespace
early_param("pci", pci_option_setup);

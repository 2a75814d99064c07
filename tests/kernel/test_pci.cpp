// The PCI core over an emulated configuration space (the paths QEMU's
// devices cannot reach) and over QEMU's own functions (drivers, enable,
// regions, latency).
#include "ktest_threads.h"
#include "log_capture.h"
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/errno.h>
#include <zuvex/ioport.h>
#include <zuvex/ktest.h>
#include <zuvex/pci.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// One emulated function: 4 KiB of registers, BAR sizes, and a log of the
// accesses (offset and width) so that splits can be checked.
struct emu_function {
	u8 cfg[4096];
	// Indexes 0 to 5 are the BARs at 0x10 to 0x24, and index 6 is the ROM register at 0x30. A size
	// must be a power of two, because the write path turns it into an address mask with ~(size -
	// 1).
	u32 bar_size[7];        // 0: not implemented
	// True at index i makes registers i and i + 1 one 64-bit BAR: bar_size[i] then holds the low
	// half of the size and bar_size[i + 1] the high half.
	bool bar64[6];
	// Covers offsets 0 to 255. BAR and ROM registers go by bar_size instead, and bytes from 256 up
	// are plainly writable.
	u32 rw_mask[64];        // writable bits of each dword of the header (0: read-only)
	int log_where[16];
	int log_size[16];
	// Counts logged reads and stops at 16, the length of the two arrays. Writes are not logged.
	int nlog;
	bool logging;
	bool no_extended;       // only the first 256 bytes answer (no MMCONFIG)
};

// The config operations find their registers through this one pointer and ignore the bus they are
// given, so only one emu_scope may be alive at a time.
emu_function* emu;

// Assembles a little-endian value straight from the array: bytes 34 12 78 56 at offset 0 give
// 0x56781234. It bypasses the log and the no_extended refusal, so tests can inspect registers
// without disturbing either. The caller keeps where + size within 4096.
u32 emu_get(int where, int size)
{
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= static_cast<u32>(emu->cfg[where + i]) << (8 * i);
	return v;
}

int emu_read(pci_bus*, unsigned devfn, int where, int size, u32* val)
{
	// An absent function behaves as on a real bus: the read succeeds and yields all ones.
	if (devfn != 0 || where + size > 4096) {
		*val = 0xFFFFFFFF;
		return 0;
	}
	if (emu->no_extended && where >= 256) {
		*val = 0xFFFFFFFF;
		return -EINVAL;
	}
	// Refused reads have returned by now, so the log holds just the accesses that reached a
	// register.
	if (emu->logging && emu->nlog < 16) {
		emu->log_where[emu->nlog] = where;
		emu->log_size[emu->nlog++] = size;
	}
	*val = emu_get(where, size);
	return 0;
}

int emu_write(pci_bus*, unsigned devfn, int where, int size, u32 val)
{
	if (devfn != 0 || where + size > 4096)
		return 0;
	if (emu->no_extended && where >= 256)
		return -EINVAL;
	// A bridge header (type 1) has two BARs, an ordinary one six.
	int bar_end = 0x10 + 4 * ((emu->cfg[pci_reg::HEADER_TYPE] & 0x7F) == 1 ? 2 : 6);
	// Working byte by byte lets one set of mask rules serve byte, word and dword writes, including
	// a write that covers part of a register.
	for (int i = 0; i < size; i++) {
		int off = where + i;
		u8 b = static_cast<u8>(val >> (8 * i));
		int bar = (off - 0x10) / 4;
		if (off >= 0x10 && off < bar_end) {
			// A BAR reads back its size mask after all ones.
			u32 sz = emu->bar_size[bar];
			// A BAR is an upper half when the one before it is 64-bit. BAR 0 has no predecessor,
			// hence the bar > 0 test before the index.
			int hi_of = bar > 0 && emu->bar64[bar - 1] ? bar - 1 : -1;
			u32 mask;
			if (hi_of >= 0) {
				// The mask of an upper half comes from the full 64-bit size. For 1 MiB, s64 is
				// 0x100000 and the top 32 bits of ~0xFFFFF are all ones, so every bit of the upper
				// register can be written.
				u64 s64 = emu->bar_size[hi_of] | (static_cast<u64>(sz) << 32);
				mask = static_cast<u32>(~(s64 - 1) >> 32);
			} else {
				// A size of 0x40 gives 0xFFFFFFC0. Size 0 gives mask 0, so the address bits read
				// back as 0 after all ones, which is how an unimplemented BAR looks.
				mask = sz ? ~(sz - 1) : 0;
			}
			u8 m = static_cast<u8>(mask >> (8 * ((off - 0x10) & 3)));
			u8 ro = 0;
			// The low four bits of a BAR tell I/O from memory, 32 from 64 bits and prefetchable or
			// not. They keep what the test stored: with size 0x40 and type 1, writing 0xFF leaves
			// 0xC1. An upper half has no such bits, so it is excluded here.
			if ((off & 3) == 0 && hi_of < 0) {
				ro = emu->cfg[off] & 0xF;
				m &= 0xF0;
			}
			emu->cfg[off] = static_cast<u8>((b & m) | ro);
		} else if (off >= 0x30 && off < 0x34) {
			u32 sz = emu->bar_size[6];
			// Bit 0 of the ROM register is its enable bit and stays writable next to the address
			// bits. It is not one of the size bits.
			u32 mask = sz ? (~(sz - 1) | 1) : 0;
			emu->cfg[off] = static_cast<u8>(b & (mask >> (8 * (off & 3))));
		} else if (off < 256) {
			u32 m = emu->rw_mask[off / 4] >> (8 * (off & 3));
			emu->cfg[off] = static_cast<u8>((emu->cfg[off] & ~m) | (b & m));
		} else {
			emu->cfg[off] = b;
		}
	}
	return 0;
}

const pci_config_ops emu_ops = { emu_read, emu_write };

pci_root_data emu_root = { 0, 0 };

// Builds a zeroed function 0 on a private bus and points the config operations at it for the life
// of the object. The device holds the address of the bus member, so a copy would leave the device
// tied to the first object; copying is deleted for that reason.
struct emu_scope {
	pci_bus bus;
	pci_dev* dev;
	emu_scope()
	{
		emu = static_cast<emu_function*>(kzalloc(sizeof(emu_function), GFP_KERNEL));
		memset(&bus, 0, sizeof(bus));
		// The memset leaves null list pointers, which are not valid empty lists, so the heads have
		// to be initialised after it.
		INIT_LIST_HEAD(&bus.devices);
		INIT_LIST_HEAD(&bus.children);
		INIT_LIST_HEAD(&bus.slots);
		bus.ops = &emu_ops;
		bus.arch_data = &emu_root;
		bus.number = 0xEE;
		dev = alloc_pci_dev();
		dev->bus = &bus;
		dev->slot_function = 0;
		dev->header_type = 0;
		dev->power_state = PCI_POWER_UNKNOWN;
		// Matches the size of the emulated register array, extended space included.
		dev->config_size = 4096;
		// Registers writable by default: command, latency, the PM control word...
		for (u32& m : emu->rw_mask)
			m = 0xFFFFFFFF;
		// These masks apply to writes that go through emu_write. Tests that store into cfg
		// directly can still change the identifiers and the class.
		emu->rw_mask[0] = 0;        // identifiers
		emu->rw_mask[2] = 0;        // class
		// Stored low byte first: vendor 0x1234, device 0x5678. The split-read test relies on these
		// four bytes.
		emu->cfg[0] = 0x34;
		emu->cfg[1] = 0x12;
		emu->cfg[2] = 0x78;
		emu->cfg[3] = 0x56;
	}
	~emu_scope()
	{
		kfree(dev);
		kfree(emu);
		emu = nullptr;
	}
	emu_scope(const emu_scope&) = delete;
	emu_scope& operator=(const emu_scope&) = delete;
	// Writes one capability header at offset at and sets the status bit that announces a list. The
	// caller must still point CAPABILITY_LIST at the first entry; a next of 0 ends the chain.
	void cap(int at, u8 id, u8 next)
	{
		emu->cfg[pci_reg::STATUS] |= PCI_STATUS_CAP_LIST;
		emu->cfg[at] = id;
		emu->cfg[at + 1] = next;
	}
};

void test_misaligned_word_read_leaves_value_untouched(ktest_ctx* t)
{
	emu_scope s;
	// The variables start with recognisable patterns, so a refused read that stored anything, even
	// all ones, would show up.
	u16 v = 0xBEEF;
	KT_EXPECT_EQ(t, pci_read_config_word(s.dev, 0x03, &v), PCIBIOS_BAD_REGISTER_NUMBER);
	KT_EXPECT_EQ(t, v, 0xBEEF);
	u32 d = 0xCAFE;
	// Offset 2 would do for a word but is no multiple of 4, so a dword read there is refused too.
	KT_EXPECT_EQ(t, pci_read_config_dword(s.dev, 0x02, &d), PCIBIOS_BAD_REGISTER_NUMBER);
	KT_EXPECT_EQ(t, d, 0xCAFEu);
}

void test_capability_loop_is_cut_at_48_steps(ktest_ctx* t)
{
	emu_scope s;
	emu->cfg[pci_reg::CAPABILITY_LIST] = 0x40;
	s.cap(0x40, 0x09, 0x50);
	s.cap(0x50, 0x09, 0x40);   // loops back
	emu->logging = true;
	// The chain goes 0x40, 0x50, 0x40 and so on without holding the wanted id. A walk with no step
	// limit would not return from this call.
	KT_EXPECT_EQ(t, pci_find_capability(s.dev, PCI_CAP_ID_PM), 0);
	// The walk stopped: a second capability after the loop is never reached.
	s.cap(0x60, PCI_CAP_ID_PM, 0);
	// Relinks the second entry from 0x40 to 0x60, which breaks the cycle and makes the new
	// capability reachable in three steps.
	emu->cfg[0x51] = 0x60;
	KT_EXPECT_EQ(t, pci_find_capability(s.dev, PCI_CAP_ID_PM), 0x60);
}

void test_capability_list_without_status_bit_is_empty(ktest_ctx* t)
{
	emu_scope s;
	emu->cfg[pci_reg::CAPABILITY_LIST] = 0x40;
	// The pointer and the id are stored by hand instead of through cap(), because cap() would set
	// the status bit whose absence is under test.
	emu->cfg[0x40] = PCI_CAP_ID_PM;
	KT_EXPECT_EQ(t, pci_find_capability(s.dev, PCI_CAP_ID_PM), 0);
}

void test_64bit_bar_above_4g_is_cleared_and_sized(ktest_ctx* t)
{
	emu_scope s;
	emu->bar_size[0] = 0x100000;
	emu->bar64[0] = true;
	emu->bar_size[1] = 0;
	emu->cfg[0x10] = 0x0C;           // memory, 64-bit, prefetchable
	// With this upper half the BAR sits at 0x1_0000_0000, above what a 32-bit address can express.
	emu->cfg[0x14] = 0x01;           // upper half: 4 GiB
	int skip = pci_bar_size_probe(s.dev, 0, 0x10, false);
	// The return value is the number of extra registers used up: 1 here, since the upper half at
	// 0x14 belongs to this BAR and must not be probed as BAR 1.
	KT_EXPECT_EQ(t, skip, 1);
	resource* r = &s.dev->resources[0];
	// The size survives as end - start + 1 = 0x100000, while the address is dropped to 0 both in
	// the resource and in the registers.
	KT_EXPECT_EQ(t, r->start, 0u);
	KT_EXPECT_EQ(t, r->end, 0xFFFFFu);
	KT_EXPECT(t, r->flags & RESOURCE_PREFETCH);
	// The type bits are read-only in the emulation and still read 0xC, so they are masked off
	// before the comparison.
	KT_EXPECT_EQ(t, emu_get(0x10, 4) & ~0xFu, 0u);
	KT_EXPECT_EQ(t, emu_get(0x14, 4), 0u);
}

void test_io_bar_sizes_and_implemented_check(ktest_ctx* t)
{
	emu_scope s;
	emu->bar_size[0] = 0x40;
	emu->cfg[0x10] = 0x01;
	emu->cfg[0x11] = 0xC0;           // 0xC000, I/O
	// Returns 0 because an I/O BAR takes one register. The size mask 0xFFFFFFC0 means 0x40 ports,
	// hence the range 0xC000 to 0xC03F.
	KT_EXPECT_EQ(t, pci_bar_size_probe(s.dev, 0, 0x10, false), 0);
	KT_EXPECT_EQ(t, s.dev->resources[0].start, 0xC000u);
	KT_EXPECT_EQ(t, s.dev->resources[0].end, 0xC03Fu);
	KT_EXPECT(t, s.dev->resources[0].flags & RESOURCE_IO);
	// A register that reads back 0 after all ones is empty.
	KT_EXPECT_EQ(t, pci_bar_size_probe(s.dev, 1, 0x14, false), 0);
	KT_EXPECT_EQ(t, s.dev->resources[1].flags, 0u);
}

void test_power_transitions_and_d3hot_forbidden_quirk(ktest_ctx* t)
{
	emu_scope s;
	emu->cfg[pci_reg::CAPABILITY_LIST] = 0x40;
	s.cap(0x40, PCI_CAP_ID_PM, 0);
	emu->cfg[0x42] = 0x03;                  // version 3, no D1/D2
	// The control word sits 4 bytes into the capability, and its two low bits are the power state.
	emu->cfg[0x44] = 0x03;                  // in D3hot
	// Fills in pm_capability, which the assertion below checks before any transition is tried. It
	// has to run after the capability bytes are in place.
	pci_pm_capability_read(s.dev);
	KT_ASSERT_EQ(t, s.dev->pm_capability, 0x40);
	// The cached state has to agree with the register, since the constructor left it as unknown.
	s.dev->power_state = PCI_D3hot;
	{
		log_capture cap;
		// From D3hot the way out leads to D0; moving to D2, a shallower sleep state, is refused
		// and logged.
		KT_EXPECT_EQ(t, pci_set_power_state(s.dev, PCI_D2), -EINVAL);
		KT_EXPECT(t, strstr(cap.text(), "invalid power transition (from state 3 to 2)"));
	}
	KT_EXPECT_EQ(t, pci_set_power_state(s.dev, PCI_D0), 0);
	KT_EXPECT_EQ(t, emu->cfg[0x44] & 3, 0);
	KT_EXPECT_EQ(t, s.dev->power_state, PCI_D0);
	s.dev->quirk_flags |= PCI_QUIRK_NO_D3HOT;
	// With the quirk set the request reports success but is not carried out, so a caller need not
	// treat such a device as an error.
	KT_EXPECT_EQ(t, pci_set_power_state(s.dev, PCI_D3hot), 0);
	KT_EXPECT_EQ(t, emu->cfg[0x44] & 3, 0);   // untouched
}

void test_vpd_read_of_3_bytes_at_5_reads_one_word(ktest_ctx* t)
{
	emu_scope s;
	emu->cfg[pci_reg::CAPABILITY_LIST] = 0x40;
	s.cap(0x40, PCI_CAP_ID_VPD, 0);
	// The engine is "done" as soon as written: the flag reads set.
	emu->cfg[0x43] = 0x80;
	// One mask entry covers 0x40 to 0x43, so the address written by the VPD code is dropped along
	// with its flag bit. The data at 0x44 is therefore the same for whatever address is asked.
	emu->rw_mask[0x40 / 4] = 0;   // address word read-only: the flag stays set
	emu->cfg[0x44] = 0x44;
	emu->cfg[0x45] = 0x55;
	emu->cfg[0x46] = 0x66;
	emu->cfg[0x47] = 0x77;
	pci_vpd_init(s.dev);
	KT_ASSERT(t, s.dev->vpd);
	u8 buf[4] = { 0, 0, 0, 0 };
	// Offset 5 lies in the word at 4, whose bytes are 44 55 66 77. Skipping one byte and taking
	// three gives 55 66 77, and the fourth buffer byte must stay 0 to show that the copy stopped
	// there.
	KT_EXPECT_EQ(t, pci_read_vpd(s.dev, 5, 3, buf), 3);
	KT_EXPECT_EQ(t, buf[0], 0x55);
	KT_EXPECT_EQ(t, buf[1], 0x66);
	KT_EXPECT_EQ(t, buf[2], 0x77);
	KT_EXPECT_EQ(t, buf[3], 0);
	// Writes need whole words: offset 2 is not a multiple of 4, and in the next call the length 6
	// is not.
	KT_EXPECT_EQ(t, pci_write_vpd(s.dev, 2, 4, buf), -EINVAL);
	KT_EXPECT_EQ(t, pci_write_vpd(s.dev, 0, 6, buf), -EINVAL);
	KT_EXPECT_EQ(t, pci_vpd_truncate(s.dev, 256), 0);
	// 250 + 7 = 257, one byte past the truncated size of 256, so the whole read is refused rather
	// than shortened.
	KT_EXPECT_EQ(t, pci_read_vpd(s.dev, 250, 7, buf), -EINVAL);
	// Must come before the scope ends, because the destructor frees the device without looking at
	// its vpd pointer.
	pci_vpd_release(s.dev);
}

void test_function_reset_needs_flr(ktest_ctx* t)
{
	emu_scope s;
	KT_EXPECT_EQ(t, pci_function_reset(s.dev, true), -ENOTTY);
	emu->cfg[pci_reg::CAPABILITY_LIST] = 0x40;
	s.cap(0x40, PCI_CAP_ID_EXP, 0);
	// Device capabilities is the dword at 0x40 + 4, so bit 28 is bit 4 of its top byte at 0x47,
	// that is 0x10.
	emu->cfg[0x47] = 0x10;   // device capabilities bit 28: FLR
	KT_EXPECT_EQ(t, pci_function_reset(s.dev, true), 0);
}

void test_pcie_readrq_and_pcix_mmrbc(ktest_ctx* t)
{
	emu_scope s;
	emu->cfg[pci_reg::CAPABILITY_LIST] = 0x40;
	s.cap(0x40, PCI_CAP_ID_EXP, 0x60);
	s.cap(0x60, PCI_CAP_ID_PCIX, 0);
	// A read request size has to be a power of two, which 384 is not.
	KT_EXPECT_EQ(t, pcie_set_readrq(s.dev, 384), -EINVAL);
	KT_EXPECT_EQ(t, pcie_set_readrq(s.dev, 512), 0);
	// Device control is at 0x40 + 8 and keeps the size in bits 14 to 12 as 128 << code; 512 is
	// code 2.
	KT_EXPECT_EQ(t, (emu_get(0x48, 2) >> 12) & 7, 2u);
	KT_EXPECT_EQ(t, pcie_get_readrq(s.dev), 512);
	// The PCI-X status dword starts at 0x64, so bits 22 and 21 are bits 6 and 5 of byte 0x66. The
	// limit is 512 << code: code 3 allows 4096, and code 1 below allows 1024.
	emu->cfg[0x66] = 0x60;   // status bits 22..21 = 3
	KT_EXPECT_EQ(t, pcix_get_max_mmrbc(s.dev), 4096);
	emu->cfg[0x66] = 0x20;   // maximum 1024
	KT_EXPECT_EQ(t, pcix_set_mmrbc(s.dev, 2048), -E2BIG);
}

// The router maps: a link beyond a map is refused and never indexes past it.
void test_router_maps_refuse_links_outside_them(ktest_ctx* t)
{
	emu_scope s;
	// Gives every router register the same two different nibbles, 5 high and 0xA low, so the later
	// results show which half was read.
	for (int i = 0x40; i < 0x100; i++)
		emu->cfg[i] = 0x5A;
	struct {
		int (*get)(pci_dev*, pci_dev*, int);
		int (*set)(pci_dev*, pci_dev*, int, int);
		// The first link number past the end of that router's map.
		int first_bad;
	} cases[] = {
		{ pirq_ali_get, pirq_ali_set, 17 },
		{ pirq_ite_get, pirq_ite_set, 5 },
		{ pirq_via586_get, pirq_via586_set, 6 },
	};
	for (auto& c : cases) {
		emu->logging = true;
		// The log is restarted for each router, so the count checked below belongs to these four
		// calls alone.
		emu->nlog = 0;
		KT_EXPECT_EQ(t, c.get(s.dev, s.dev, c.first_bad), 0);
		KT_EXPECT_EQ(t, c.get(s.dev, s.dev, 200), 0);
		// Link 0 is refused as well, since links count from 1.
		KT_EXPECT_EQ(t, c.get(s.dev, s.dev, 0), 0);
		// For a setter, 0 means that nothing was routed and 1 means success.
		KT_EXPECT_EQ(t, c.set(s.dev, s.dev, c.first_bad, 9), 0);
		KT_EXPECT_EQ(t, emu->nlog, 0);   // no register was touched
		emu->logging = false;
	}
	// Inside the maps: ALi link 1 nibble 0x5A low 0xA -> IRQ 0 (map), ITE link 1 -> nibble 1 (high of 0x43).
	KT_EXPECT_EQ(t, pirq_ite_get(s.dev, s.dev, 2), 0xA);
	KT_EXPECT_EQ(t, pirq_ali_get(s.dev, s.dev, 2), 5);   // link 2: high nibble 5 of 0x48, mapped to 5
	// Link 1 is the low nibble of 0x48, the neighbour of the link 2 nibble read just above.
	KT_EXPECT_EQ(t, pirq_ali_set(s.dev, s.dev, 1, 9), 1);
	KT_EXPECT_EQ(t, emu->cfg[0x48] & 0xF, 1);             // IRQ 9 is ALi code 1
	KT_EXPECT_EQ(t, pirq_ali_set(s.dev, s.dev, 1, 2), 0); // IRQ 2 has no code
	KT_EXPECT_EQ(t, pirq_via586_set(s.dev, s.dev, 1, 11), 1);
	KT_EXPECT_EQ(t, emu->cfg[0x55 + 1] >> 4, 11);         // link 1 -> nibble 3: high nibble of 0x56
	emu->cfg[0x60] = 0x8B;
	// The PIIX link value is itself the register offset, here 0x60. 0x8B is 139, outside the 16
	// legacy interrupts, while 0x0B below is IRQ 11.
	KT_EXPECT_EQ(t, pirq_piix_get(s.dev, s.dev, 0x60), 0);   // >= 16 reads as 0
	emu->cfg[0x60] = 0x0B;
	KT_EXPECT_EQ(t, pirq_piix_get(s.dev, s.dev, 0x60), 11);
}

// ROM image walk: stays inside the mapped size.
void test_rom_walk_stays_inside_mapping(ktest_ctx* t)
{
	// Static storage outlives the call, so the buffer is cleared before use. It also keeps 4 KiB
	// off the kernel stack.
	static u8 rom[4096];
	memset(rom, 0, sizeof(rom));
	// Writes one image: the 55 AA signature, a little-endian pointer at byte 24 to the data
	// structure at 0x40, the length in 512-byte blocks at byte 16 of that structure and the
	// last-image flag, bit 7, at byte 21. Bytes it does not set keep their old contents, so calls
	// build on each other.
	auto image = [&](size_t at, size_t blocks, bool last, bool sig) {
		rom[at] = 0x55;
		rom[at + 1] = 0xAA;
		rom[at + 24] = 0x40;
		rom[at + 25] = 0;
		if (sig)
			memcpy(&rom[at + 0x40], "PCIR", 4);
		rom[at + 0x40 + 16] = static_cast<u8>(blocks);
		rom[at + 0x40 + 21] = last ? 0x80 : 0;
	};
	image(0, 2, false, true);
	image(1024, 2, true, true);
	// Two images of 2 blocks each, 1024 bytes apiece, and the second carries the last-image flag:
	// 2048 in total.
	KT_EXPECT_EQ(t, pci_rom_size_walk(rom, sizeof(rom)), 2048u);
	// A second image lacking the data signature: the first image only.
	memset(rom + 1024, 0, 1024);
	image(1024, 2, true, false);
	KT_EXPECT_EQ(t, pci_rom_size_walk(rom, sizeof(rom)), 1024u);
	// An image longer than the mapping is cut to the mapping.
	image(0, 100, true, true);
	// 100 blocks would be 51200 bytes, far more than the 2048 passed as the mapping.
	KT_EXPECT_EQ(t, pci_rom_size_walk(rom, 2048), 2048u);
	// A data-structure pointer beyond the mapping ends the walk unread.
	image(0, 2, false, true);
	// The pointer becomes 0xFFF0, which from offset 1024 lands well past the 4096-byte buffer. The
	// 55 AA left there by the earlier call is what brings the walk as far as reading this pointer.
	rom[1024 + 24] = 0xF0;
	rom[1024 + 25] = 0xFF;
	KT_EXPECT_EQ(t, pci_rom_size_walk(rom, sizeof(rom)), 1024u);
	// A mapping too small for any header.
	KT_EXPECT_EQ(t, pci_rom_size_walk(rom, 16), 0u);
}

void test_mech1_address_and_data_ports(ktest_ctx* t)
{
	// The enable bit is 0x80000000, the bus is shifted by 16 and devfn by 8. Register 0x100 does
	// not fit in the low byte, so its bit 8 goes to bit 24: 0x80000000 + 0x01000000 + 0x0800.
	KT_EXPECT_EQ(t, pci_mech1_address(0, 0x08, 0x100), 0x81000800u);
	KT_EXPECT_EQ(t, pci_mech1_address(1, 0x0B, 0x3C), 0x80010B3Cu);
	// The data port is 0xCFC plus the low offset bits the width allows: 3 for a byte at 3, 2 for a
	// word at 6, and 0 for a dword at any offset.
	KT_EXPECT_EQ(t, pci_mech1_data_port(0x03, 1), 0xCFF);
	KT_EXPECT_EQ(t, pci_mech1_data_port(0x06, 2), 0xCFE);
	KT_EXPECT_EQ(t, pci_mech1_data_port(0x07, 4), 0xCFC);
	u32 v = 0;
	// The base access alone does not reach extended registers.
	if (!pci_extended_config_available())
		KT_EXPECT_EQ(t, pci_cfg_raw_read(0, 0, 0, 0x100, 4, &v), -EINVAL);
	// devfn 0x80 is device 16. Mechanism 2 maps devices into ports 0xC000 to 0xCFFF, 256 ports
	// each, which leaves room for devices 0 to 15.
	KT_EXPECT_EQ(t, cfg_mech2.read(0, 0, 0x80, 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
	// A bus number has 8 bits, so 256 is refused, and the output is set to all ones rather than
	// left alone.
	KT_EXPECT_EQ(t, cfg_mech1.read(0, 256, 0, 0, 4, &v), -EINVAL);
	KT_EXPECT_EQ(t, v, 0xFFFFFFFFu);
}

void test_isa_alias_alignment(ktest_ctx* t)
{
	struct {
		// ISA cards decode ten address bits, so ports with bit 8 or 9 set can alias them. Such a
		// start moves up to the next multiple of 0x400: (0x1100 + 0x3FF) & ~0x3FF = 0x1400. 0x1C00
		// has both bits clear and stays.
		u32 in, out;
	} cases[] = { { 0x1100, 0x1400 }, { 0x1000, 0x1000 }, { 0x1C00, 0x1C00 }, { 0x1300, 0x1400 } };
	for (auto& c : cases) {
		resource r = {};
		r.flags = RESOURCE_IO;
		r.start = c.in;
		pcibios_align_resource(nullptr, &r, 0x100, 0x100);
		KT_EXPECT_EQ(t, r.start, c.out);
	}
	// The same start in a memory resource stays put, because the alias rule concerns ports alone.
	resource m = {};
	m.flags = RESOURCE_MEM;
	m.start = 0x1100;
	pcibios_align_resource(nullptr, &m, 0x100, 0x100);
	KT_EXPECT_EQ(t, m.start, 0x1100u);
}

void test_latency_rules(ktest_ctx* t)
{
	emu_scope s;
	struct {
		u8 in;
		int max;
		// Below 16 the timer becomes 64, capped by the maximum: 0 gives 64, but 8 with a maximum
		// of 32 gives 32. A value above the maximum is lowered to it, as 200 to 32, and 40 is in
		// range and kept.
		u8 out;
	} cases[] = { { 0, 255, 64 }, { 200, 32, 32 }, { 40, 255, 40 }, { 8, 32, 32 } };
	// The maximum is a kernel-wide setting, so it is put back after the loop.
	int saved = pci_max_latency;
	for (auto& c : cases) {
		emu->cfg[pci_reg::LATENCY_TIMER] = c.in;
		pci_max_latency = c.max;
		pci_arch_set_master(s.dev);
		KT_EXPECT_EQ(t, emu->cfg[pci_reg::LATENCY_TIMER], c.out);
	}
	pci_max_latency = saved;
}

void test_pirq_table_checks(ktest_ctx* t)
{
	static u8 buf[64];
	memset(buf, 0, sizeof(buf));
	auto* rt = reinterpret_cast<irq_routing_table*>(buf);
	rt->signature = PIRQ_SIGNATURE;
	rt->version = PIRQ_VERSION;
	rt->size = 48;
	// The checksum field is still 0 while the sum is taken. Storing the negated sum then makes all
	// 48 bytes add up to 0 modulo 256.
	u8 sum = 0;
	for (int i = 0; i < 48; i++)
		sum = static_cast<u8>(sum + buf[i]);
	rt->checksum = static_cast<u8>(-sum);
	KT_EXPECT(t, pirq_table_valid(rt));
	rt->size = 40;   // not a multiple of 16
	KT_EXPECT(t, !pirq_table_valid(rt));
	// Each field is put right before the next one is spoiled, so a refusal is not left over from
	// the previous check.
	rt->size = 48;
	rt->version = 0x0200;
	KT_EXPECT(t, !pirq_table_valid(rt));
	rt->version = PIRQ_VERSION;
	rt->checksum++;
	KT_EXPECT(t, !pirq_table_valid(rt));
}

void test_bridge_window_probe_without_io(ktest_ctx* t)
{
	// A memory window of 1 MiB and 16 MiB BARs: covered by the real
	// bridge scenario; here only the pin swizzle over one level.
	emu_scope s;
	s.dev->slot_function = pci_devfn(3, 0);
	// The pin seen one level up is (pin - 1 + device) % 4 + 1. For device 3, pin 1 gives 4, and
	// pin 2 wraps round to 1.
	KT_EXPECT_EQ(t, pci_interrupt_pin_swizzle(s.dev, 1), 4);
	KT_EXPECT_EQ(t, pci_interrupt_pin_swizzle(s.dev, 2), 1);
}

// QEMU's functions.

int probes, removes;
// The driver_data of the entry used by the latest probe, which tells the tests which table entry
// matched.
unsigned long last_data;
// The device's enable count as seen inside probe, before an unbind can change it.
int probe_count_enables;

int test_probe(pci_dev* d, const pci_id_entry* id)
{
	probes++;
	last_data = id->driver_data;
	// Leaves the function marked as running, so that the unbind test can see the state turn to
	// unknown.
	d->power_state = PCI_D0;
	return 0;
}
void test_remove(pci_dev*) { removes++; }

// The two entries carry different driver_data, 1 and 2, so a match can be told apart. The second
// value also serves the new-id test as data the static table knows.
const pci_id_entry e1000_ids[] = {
	{ 0x8086, 0x100e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1 },
	{ 0x8086, 0x7010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 2 },
	{},
};
// Matches by class alone: the mask 0xFFFF00 ignores the low programming-interface byte, so any IDE
// controller fits 0x0101xx.
const pci_id_entry ide_class_ids[] = {
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x010100, 0xFFFF00, 7 },
	{},
};
// A first entry that is all zeros but for the device ends the table.
const pci_id_entry empty_ids[] = {
	{ 0, 0x100e, 0, 0, 0, 0, 3 },
	{ 0x8086, 0x100e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 4 },
	{},
};

// Returns a blank record with the shared probe and remove. Assigning it to a static record wipes
// all that the last registration left there, so do it only while that driver is not registered.
pci_driver_record make_driver(const char* name, const pci_id_entry* ids)
{
	pci_driver_record r = {};
	r.name = name;
	r.id_table = ids;
	r.probe = test_probe;
	r.remove = test_remove;
	return r;
}

void test_driver_binds_by_table_and_class(ktest_ctx* t)
{
	// A successful lookup takes a reference, so each way out of the test gives both back.
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	pci_dev* ide = pci_get_device(0x8086, 0x7010, nullptr);
	if (!nic || !ide) {
		pci_dev_put(nic);
		pci_dev_put(ide);
		ktest_fail(t, __FILE__, __LINE__, "QEMU's e1000 and PIIX IDE functions are expected");
		return;
	}
	static pci_driver_record drv;
	drv = make_driver("ktest_pci_table", e1000_ids);
	probes = removes = 0;
	KT_ASSERT_EQ(t, pci_register_driver(&drv), 0);
	KT_EXPECT_EQ(t, nic->driver, &drv);
	// The second table entry names the IDE function, but it is probed only if no other driver owns
	// it. The expected count therefore depends on who ended up with it.
	KT_EXPECT_EQ(t, probes, ide->driver == &drv ? 2 : 1);
	pci_unregister_driver(&drv);
	KT_EXPECT(t, nic->driver == nullptr);
	KT_EXPECT_EQ(t, removes, probes);
	// Unbinding a function left in D0 makes its power state unknown.
	KT_EXPECT_EQ(t, nic->power_state, PCI_POWER_UNKNOWN);

	static pci_driver_record cls;
	cls = make_driver("ktest_pci_class", ide_class_ids);
	probes = 0;
	// A bound function is not offered to another driver, so the class match can be tried only when
	// the IDE function is free.
	if (!ide->driver) {
		KT_ASSERT_EQ(t, pci_register_driver(&cls), 0);
		KT_EXPECT_EQ(t, ide->driver, &cls);
		KT_EXPECT_EQ(t, last_data, 7ul);
		pci_unregister_driver(&cls);
	}
	// The second entry would match this card, so a null result proves that the walk ended at the
	// first one.
	KT_EXPECT(t, pci_match_id(empty_ids, nic) == nullptr);
	pci_dev_put(nic);
	pci_dev_put(ide);
}

void test_new_id_binds_and_wins_over_static(ktest_ctx* t)
{
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	KT_ASSERT(t, nic);
	// With another driver in place none of the binds below could happen, so the test ends early
	// without a failure.
	if (nic->driver) {
		pci_dev_put(nic);
		return;
	}
	static pci_driver_record bare;
	// A driver without a table registers normally and matches nothing until an id is added at run
	// time.
	bare = make_driver("ktest_pci_newid", nullptr);
	probes = 0;
	KT_ASSERT_EQ(t, pci_register_driver(&bare), 0);
	KT_EXPECT_EQ(t, probes, 0);
	// Vendor alone is not enough; a device id is required too. A successful store returns the
	// number of bytes it was given, 10 in the next call, and binds a free matching function before
	// it returns.
	KT_EXPECT_EQ(t, pci_new_id_store(&bare.drv, "8086", 4), -EINVAL);
	KT_EXPECT_EQ(t, pci_new_id_store(&bare.drv, "8086 100e\n", 10), 10);
	KT_EXPECT_EQ(t, nic->driver, &bare);
	pci_unregister_driver(&bare);

	static pci_driver_record both;
	both = make_driver("ktest_pci_dyn", e1000_ids);
	KT_ASSERT_EQ(t, pci_register_driver(&both), 0);
	KT_EXPECT_EQ(t, last_data, 1ul);
	// Driver data unknown to the static table is refused.
	KT_EXPECT_EQ(t, pci_new_id_store(&both.drv, "8086 100e ffffffff ffffffff 0 0 9", 33), -EINVAL);
	// The card has to be free again, or the id added next would find nothing to bind.
	device_release_driver(&nic->core_device);
	// The data value 2 is accepted because the static table holds it in its IDE entry. The static
	// entry for this card carries 1, so seeing 2 in probe shows that the added id was consulted
	// first.
	KT_EXPECT_EQ(t, pci_new_id_store(&both.drv, "8086 100e ffffffff ffffffff 0 0 2", 33), 33);
	KT_EXPECT_EQ(t, nic->driver, &both);
	KT_EXPECT_EQ(t, last_data, 2ul);
	pci_unregister_driver(&both);
	pci_dev_put(nic);
}

int enable_case;
// Case 0 enables twice and disables once, leaving one enable for the test to undo. Case 1 uses the
// managed enable and leaves the undoing to the unbind.
int enable_probe(pci_dev* d, const pci_id_entry*)
{
	if (enable_case == 0) {
		if (pci_enable_device(d) || pci_enable_device(d))
			return -EIO;
		pci_disable_device(d);
		probe_count_enables = d->enable_count;
	} else {
		if (pcim_enable_device(d))
			return -EIO;
		probe_count_enables = d->enable_count;
	}
	return 0;
}

void test_enable_nesting_and_managed_release(ktest_ctx* t)
{
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	KT_ASSERT(t, nic);
	static pci_driver_record drv;
	drv = make_driver("ktest_pci_enable", e1000_ids);
	drv.probe = enable_probe;
	// All counts are compared with this value, since the card may already have been enabled before
	// the test.
	int before = nic->enable_count;
	enable_case = 0;
	KT_ASSERT_EQ(t, pci_register_driver(&drv), 0);
	KT_EXPECT_EQ(t, probe_count_enables, before + 1);
	KT_EXPECT(t, pci_cfg16(nic, pci_reg::COMMAND) & PCI_COMMAND_MEMORY);
	pci_unregister_driver(&drv);
	// The remove callback does not disable the card, so the enable left by case 0 is still counted
	// after the unbind and is given back here.
	pci_disable_device(nic);
	KT_EXPECT_EQ(t, nic->enable_count, before);
	enable_case = 1;
	KT_ASSERT_EQ(t, pci_register_driver(&drv), 0);
	KT_EXPECT_EQ(t, probe_count_enables, before + 1);
	pci_unregister_driver(&drv);
	// The managed enable is undone when the driver goes.
	KT_EXPECT_EQ(t, nic->enable_count, before);
	pci_dev_put(nic);
}

void test_selected_regions_roll_back(ktest_ctx* t)
{
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	KT_ASSERT(t, nic);
	// BAR 1 (I/O) taken by someone else: asking for BARs 0 and 1 fails and
	// gives BAR 0 back.
	resource* r1 = &nic->resources[1];
	resource* taken = request_region(r1->start, pci_resource_len(nic, 1), "ktest-taken");
	KT_ASSERT(t, taken);
	// The mask 0x3 selects BARs 0 and 1. The request for BAR 0 below can succeed only if this
	// failed call released it.
	KT_EXPECT_EQ(t, pci_request_selected_regions(nic, 0x3, "ktest"), -EBUSY);
	KT_EXPECT_EQ(t, pci_request_region(nic, 0, "ktest-again"), 0);
	pci_release_region(nic, 0);
	release_region(r1->start, pci_resource_len(nic, 1));
	KT_EXPECT_EQ(t, pci_request_regions(nic, "ktest"), 0);
	// The test binds no driver of its own, and the check runs while the regions are still claimed;
	// it has to stay ahead of the release.
	KT_EXPECT_EQ(t, pci_dev_driver(nic) != nullptr, true);
	pci_release_regions(nic);
	pci_dev_put(nic);
}

void test_bus_master_sets_latency(ktest_ctx* t)
{
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	KT_ASSERT(t, nic);
	// Taken before pci_set_master, because the value found beforehand decides whether the message
	// is due: below 16 the timer is raised, otherwise it is left alone.
	u8 before = pci_cfg8(nic, pci_reg::LATENCY_TIMER);
	// QEMU's conventional functions keep their latency timer read-only 0:
	// the rule shows in the value written.
	{
		log_capture cap;
		pci_set_master(nic);
		if (before < 16)
			KT_EXPECT(t, strstr(cap.text(), "0000:00:03.0: setting latency timer to 64"));
		else
			KT_EXPECT(t, !strstr(cap.text(), "setting latency timer"));
	}
	KT_EXPECT(t, pci_cfg16(nic, pci_reg::COMMAND) & PCI_COMMAND_MASTER);
	pci_clear_master(nic);
	KT_EXPECT(t, !(pci_cfg16(nic, pci_reg::COMMAND) & PCI_COMMAND_MASTER));
	pci_dev_put(nic);
}

void test_config_read_of_3_bytes_at_1_splits(ktest_ctx* t)
{
	emu_scope s;
	emu->logging = true;
	emu->nlog = 0;
	u8 out[3];
	pci_config_bytes_read(s.dev, 1, 3, out);
	// A dword read at offset 1 would be misaligned, so the reader takes byte 1 first and then the
	// aligned word at 2. The bytes arrive in register order, 12 78 56.
	KT_EXPECT_EQ(t, emu->nlog, 2);
	KT_EXPECT_EQ(t, emu->log_where[0], 1);
	KT_EXPECT_EQ(t, emu->log_size[0], 1);
	KT_EXPECT_EQ(t, emu->log_where[1], 2);
	KT_EXPECT_EQ(t, emu->log_size[1], 2);
	KT_EXPECT_EQ(t, out[0], 0x12);
	KT_EXPECT_EQ(t, out[1], 0x78);
	KT_EXPECT_EQ(t, out[2], 0x56);
	// Offset 0, 7 bytes: a dword, a word, a byte.
	emu->nlog = 0;
	u8 out7[7];
	pci_config_bytes_read(s.dev, 0, 7, out7);
	KT_EXPECT_EQ(t, emu->nlog, 3);
	// The widths shrink with what is left: 4 bytes at 0, 2 at 4 and 1 at 6.
	KT_EXPECT_EQ(t, emu->log_size[0], 4);
	KT_EXPECT_EQ(t, emu->log_size[1], 2);
	KT_EXPECT_EQ(t, emu->log_size[2], 1);
}

// A user-side config read of a function whose user access is blocked
// sleeps until the unblock, then reads the register (the sleeping side
// lets the config lock go and takes it again through its guard).
struct blocked_read {
	pci_dev* dev;
	u16 vendor = 0;
	// Starts as a failure, so a read that did not happen cannot pass for the success value 0.
	int result = -1;
	// Set after the read has returned, so while it is false the reader has not got through.
	bool done = false;
};

void blocked_read_body(void* arg)
{
	auto* r = static_cast<blocked_read*>(arg);
	r->result = pci_user_config_read16(r->dev, 0, &r->vendor);
	r->done = true;
}

void test_user_config_read_waits_for_the_unblock(ktest_ctx* t)
{
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	KT_ASSERT(t, nic);
	blocked_read r { nic };
	// The block must be in place before the thread starts, or the reader could finish at once and
	// nothing would be tested.
	pci_block_user_cfg_access(nic);
	ktest_thread reader;
	if (!ktest_thread_run(&reader, blocked_read_body, &r, "ktest_pcicfg")) {
		pci_unblock_user_cfg_access(nic);
		pci_dev_put(nic);
		KT_ASSERT(t, false);
	}
	// Gives the reader time to run up to the block. If it were not held there, done would be true
	// by now.
	ktest_yield_n(20);
	KT_EXPECT(t, !r.done);
	pci_unblock_user_cfg_access(nic);
	// Joining comes before the results are read, and before r and reader, which live on this
	// stack, go out of scope.
	ktest_thread_join(&reader);
	KT_EXPECT_EQ(t, r.result, 0);
	KT_EXPECT_EQ(t, r.vendor, 0x8086);
	pci_dev_put(nic);
}

} // namespace

// ---- The fix-up table on crafted functions ----

void cfg16_set(int at, u16 v)
{
	// Stores straight into the array, so read-only masks and BAR rules do not apply. Setups need
	// that to plant identifiers and BAR contents.
	emu->cfg[at] = static_cast<u8>(v);
	emu->cfg[at + 1] = static_cast<u8>(v >> 8);
}
void cfg32_set(int at, u32 v)
{
	cfg16_set(at, static_cast<u16>(v));
	cfg16_set(at + 2, static_cast<u16>(v >> 16));
}
u16 cfg16_of(int at) { return static_cast<u16>(emu_get(at, 2)); }
u32 cfg32_of(int at) { return emu_get(at, 4); }

// One fix-up's effect: the function as the pass finds it, the pass, and
// what must hold afterwards (with the log the pass wrote).
struct fixup_case {
	const char* what;
	int pass;
	u16 vendor, device;
	// Runs after the identifiers are written and the shared flags are reset, so it may override
	// both.
	void (*setup)(pci_dev*);
	// Returns whether the registers, the device fields and the shared flags are as expected after
	// the pass.
	bool (*holds)(pci_dev*);
	const char* log;   // a line the pass must log, or null
};

// Many fix-ups appear twice, once with the trigger in place and once with it missing, where the
// function must stay as it was. Values follow the registers: with 1 KiB granularity, I/O base 0x11
// and limit 0x23 mean 0x1000 to 0x23FF, and subsystem 0x0012 on a Netmos card means 1 parallel and
// 2 serial ports.
const fixup_case fixup_cases[] = {
	{ "cx700 parking and caching off", PCI_FIXUP_EARLY, 0x1106, 0x324e,
		[](pci_dev*) { emu->cfg[0x76] = 0x41; emu->cfg[0x72] = 5; emu->cfg[0x75] = 9; emu->cfg[0x77] = 9; },
		[](pci_dev*) { return emu->cfg[0x76] == 0x01 && emu->cfg[0x72] == 0 && emu->cfg[0x75] == 1 && emu->cfg[0x77] == 0; },
		"Disabling VIA CX700 PCI caching" },
	{ "cx700 parking already off", PCI_FIXUP_EARLY, 0x1106, 0x324e,
		[](pci_dev*) { emu->cfg[0x76] = 0x01; },
		[](pci_dev*) { return emu->cfg[0x76] == 0x01 && emu->cfg[0x75] == 0; }, nullptr },
	{ "p64h2 1 KiB I/O window", PCI_FIXUP_HEADER, 0x8086, 0x1460,
		[](pci_dev*) { cfg16_set(0x40, 1u << 9); emu->cfg[0x1C] = 0x11; emu->cfg[0x1D] = 0x23; },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES].start == 0x1000 && d->resources[PCI_BRIDGE_RESOURCES].end == 0x23FF; },
		"Enable I/O Space to 1KB granularity" },
	{ "p64h2 window needs the granularity bit", PCI_FIXUP_HEADER, 0x8086, 0x1460,
		[](pci_dev*) { emu->cfg[0x1C] = 0x10; emu->cfg[0x1D] = 0x20; },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES].end == 0; }, nullptr },
	{ "p64h2 IOBL register", PCI_FIXUP_FINAL, 0x8086, 0x1460,
		[](pci_dev* d) { emu->cfg[pci_reg::HEADER_TYPE] = 1; cfg16_set(0x40, 1u << 9); d->resources[PCI_BRIDGE_RESOURCES].start = 0x1400;
			// The window 0x1400 to 0x27FF packs into base byte 0x14 and limit byte 0x24, read
			// together as 0x2414. The setup makes this a type 1 header because 0x1C is BAR 3 in an
			// ordinary one, where the emulation would mask the written address bits to 0.
			d->resources[PCI_BRIDGE_RESOURCES].end = 0x27FF; },
		[](pci_dev*) { return cfg16_of(0x1C) == 0x2414; }, "Fixing P64H2 IOBL_ADR from 0x0 to 0x2414" },
	{ "netmos with a parallel port", PCI_FIXUP_HEADER, 0x9710, 0x9835,
		[](pci_dev* d) { d->class_code = 0x070002; d->subsystem_device = 0x0012; },
		[](pci_dev* d) { return d->class_code == 0x078002; }, "Netmos 9835 (1 parallel, 2 serial)" },
	{ "netmos serial only", PCI_FIXUP_HEADER, 0x9710, 0x9835,
		[](pci_dev* d) { d->class_code = 0x070002; d->subsystem_device = 0x0002; },
		[](pci_dev* d) { return d->class_code == 0x070002; }, nullptr },
	{ "tc86c001 BAR 0", PCI_FIXUP_HEADER, 0x102f, 0x0105,
		[](pci_dev* d) { d->resources[0].start = 0x1008; d->resources[0].end = 0x100F; },
		[](pci_dev* d) { return d->resources[0].start == 0 && d->resources[0].end == 0xF; }, nullptr },
	{ "via8237 AC97 unhidden", PCI_FIXUP_HEADER, 0x1106, 0x3227,
		[](pci_dev* d) { d->subsystem_vendor = 0x1043; emu->cfg[0x50] = 0xC3; },
		[](pci_dev*) { return emu->cfg[0x50] == 0x03 && via_vlink_first == 15; }, "Enabled onboard AC97/MC97 devices" },
	{ "via8237 AC97 of other boards", PCI_FIXUP_HEADER, 0x1106, 0x3227,
		[](pci_dev*) { emu->cfg[0x50] = 0xC3; },
		[](pci_dev*) { return emu->cfg[0x50] == 0xC3; }, nullptr },
	{ "sis503 reveals a 96x", PCI_FIXUP_HEADER, 0x1039, 0x0008,
		[](pci_dev*) { cfg16_set(2, 0x0963); emu->cfg[0x77] = 0x11; },
		[](pci_dev* d) { return d->device == 0x0963 && (emu->cfg[0x40] & 0x40) && emu->cfg[0x77] == 0x01; },
		"Enabling SiS 96x SMBus" },
	{ "sis503 of another chipset", PCI_FIXUP_HEADER, 0x1039, 0x0008,
		[](pci_dev*) { cfg16_set(2, 0x0008); emu->cfg[0x40] = 0x01; },
		[](pci_dev* d) { return d->device == 0x0008 && emu->cfg[0x40] == 0x01; }, nullptr },
	{ "board hides the SMBus", PCI_FIXUP_HEADER, 0x8086, 0x2570,
		[](pci_dev* d) { d->subsystem_vendor = 0x103c; d->subsystem_device = 0x12bd; },
		[](pci_dev*) { return smbus_hidden_by_board == 1; }, nullptr },
	{ "board of another subsystem", PCI_FIXUP_HEADER, 0x8086, 0x2570,
		[](pci_dev* d) { d->subsystem_vendor = 0x103c; d->subsystem_device = 0x12be; },
		[](pci_dev*) { return smbus_hidden_by_board == 0; }, nullptr },
	{ "ICH SMBus unhidden on such a board", PCI_FIXUP_HEADER, 0x8086, 0x24d0,
		[](pci_dev*) { smbus_hidden_by_board = 1; cfg16_set(0xF2, 0x0109); },
		[](pci_dev*) { return cfg16_of(0xF2) == 0x0101; }, "Enabled i801 SMBus device" },
	{ "ICH SMBus left alone elsewhere", PCI_FIXUP_HEADER, 0x8086, 0x24d0,
		[](pci_dev*) { cfg16_set(0xF2, 0x0109); },
		[](pci_dev*) { return cfg16_of(0xF2) == 0x0109; }, nullptr },
	{ "ICH6 SMBus left alone elsewhere", PCI_FIXUP_HEADER, 0x8086, 0x2641,
		[](pci_dev*) { cfg32_set(0xF0, 0xFED1C001); },
		[](pci_dev*) { return ich6_rcba_mapping == nullptr; }, nullptr },
	{ "SB600 SATA to AHCI", PCI_FIXUP_HEADER, 0x1002, 0x4390,
		[](pci_dev* d) { emu->rw_mask[2] = 0xFFFFFFFF; emu->cfg[0x0A] = 1; emu->cfg[0x0B] = 1; d->class_code = 0x01018F;
			// The class dword is read-only by default, so this setup opened it for the switch to
			// class 0x010601. Register 0x40 must read 0x20 again afterwards, so a change made to
			// it during the switch has to be undone.
			emu->cfg[0x40] = 0x20; },
		[](pci_dev* d) { return emu->cfg[0x09] == 1 && emu->cfg[0x0A] == 6 && emu->cfg[0x40] == 0x20 && d->class_code == 0x010601; },
		"set SATA to AHCI mode" },
	{ "SB600 SATA already AHCI", PCI_FIXUP_HEADER, 0x1002, 0x4380,
		[](pci_dev* d) { emu->cfg[0x0A] = 6; d->class_code = 0x010601; },
		[](pci_dev* d) { return d->class_code == 0x010601 && emu->cfg[0x0A] == 6; }, nullptr },
	{ "vt82c598 re-identified", PCI_FIXUP_HEADER, 0x1106, 0x0597,
		[](pci_dev*) { emu->cfg[0xFC] = 5; cfg16_set(2, 0x0598); },
		[](pci_dev* d) { return d->device == 0x0598 && emu->cfg[0xFC] == 0; }, nullptr },
	{ "VLink range of a vt8235", PCI_FIXUP_HEADER, 0x1106, 0x3177,
		[](pci_dev*) {}, [](pci_dev*) { return via_vlink_first == 16 && via_vlink_last == 18; }, nullptr },
	{ "VLink range of a vt82c686", PCI_FIXUP_HEADER, 0x1106, 0x0686,
		[](pci_dev* d) { d->slot_function = pci_devfn(7, 0); },
		[](pci_dev*) { return via_vlink_first == 7 && via_vlink_last == 7; }, nullptr },
	{ "VLink interrupt line", PCI_FIXUP_ENABLE, 0x1106, 0x3059,
		[](pci_dev* d) { via_vlink_first = 0; via_vlink_last = 0; d->bus->number = 0; d->irq = 10; },
		[](pci_dev*) { return emu->cfg[pci_reg::INTERRUPT_LINE] == 10; }, "VIA VLink IRQ fixup, from 0 to 10" },
	{ "VLink interrupt outside the range", PCI_FIXUP_ENABLE, 0x1106, 0x3059,
		[](pci_dev* d) { via_vlink_first = 15; d->bus->number = 0; d->irq = 10; },
		[](pci_dev*) { return emu->cfg[pci_reg::INTERRUPT_LINE] == 0; }, nullptr },
	{ "VLink interrupt without a range", PCI_FIXUP_ENABLE, 0x1106, 0x3059,
		[](pci_dev* d) { d->bus->number = 0; d->irq = 10; },
		[](pci_dev*) { return emu->cfg[pci_reg::INTERRUPT_LINE] == 0; }, nullptr },
	{ "VIA ACPI interrupt", PCI_FIXUP_HEADER, 0x1106, 0x3040,
		[](pci_dev* d) { emu->cfg[0x42] = 0x39; d->irq = 5; }, [](pci_dev* d) { return d->irq == 9; }, nullptr },
	{ "VIA ACPI interrupt 2 ignored", PCI_FIXUP_HEADER, 0x1106, 0x3040,
		[](pci_dev* d) { emu->cfg[0x42] = 0x02; d->irq = 5; }, [](pci_dev* d) { return d->irq == 5; }, nullptr },
	{ "vt8235 PM and SMBus", PCI_FIXUP_HEADER, 0x1106, 0x3177,
		[](pci_dev*) { cfg16_set(0x88, 0x7F01); cfg16_set(0xD0, 0x7E81); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES + 1].start == 0x7E80; },
		"quirk: region 7f00-7f7f claimed by vt8235 PM" },
	{ "vt82c686 ACPI, hardware monitor, SMBus", PCI_FIXUP_HEADER, 0x1106, 0x3057,
		[](pci_dev* d) { d->revision = 0x10; cfg32_set(0x48, 0x7D01); cfg16_set(0x70, 0x7C81); cfg32_set(0x90, 0x7C41); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES].start == 0x7D00 &&
			d->resources[PCI_BRIDGE_RESOURCES + 1].end == 0x7CFF && d->resources[PCI_BRIDGE_RESOURCES + 2].start == 0x7C40; },
		"quirk: region 7c40-7c4f claimed by vt82c686 SMB" },
	{ "vt82c586 ACPI needs revision bit 4", PCI_FIXUP_HEADER, 0x1106, 0x3040,
		[](pci_dev* d) { d->revision = 0x01; cfg32_set(0x48, 0x7D01); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES].start == 0; }, nullptr },
	{ "ICH4 regions", PCI_FIXUP_HEADER, 0x8086, 0x2420,
		[](pci_dev*) { cfg32_set(0x40, 0x7B01); cfg32_set(0x58, 0x7AC1); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES].end == 0x7B7F; },
		"quirk: region 7ac0-7aff claimed by ICH4 GPIO" },
	{ "ICH6 regions and decodes", PCI_FIXUP_HEADER, 0x8086, 0x2640,
		[](pci_dev*) { cfg32_set(0x40, 0x7B01); cfg32_set(0x48, 0x7AC1); cfg32_set(0x84, 0x0A41); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES + 1].start == 0x7AC0; },
		"LPC Generic IO decode 1 PIO at 0a00-0a7f" },
	{ "ICH7 decodes with masks", PCI_FIXUP_HEADER, 0x8086, 0x27b8,
		[](pci_dev*) { cfg32_set(0x40, 0x7B01); cfg32_set(0x90, 0x00FC0A01); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES].start == 0x7B00; },
		"ICH7 LPC Generic IO decode 4 PIO at 0a00 (mask 00ff)" },
	{ "ALi 7101 regions", PCI_FIXUP_HEADER, 0x10b9, 0x7101,
		[](pci_dev*) { cfg16_set(0xE0, 0x7900); cfg16_set(0xE2, 0x78E0); },
		[](pci_dev* d) { return d->resources[PCI_BRIDGE_RESOURCES + 1].end == 0x78FF; },
		"quirk: region 7900-793f claimed by ali7101 ACPI" },
	{ "S3 window widened to 64 MiB", PCI_FIXUP_HEADER, 0x5333, 0x8880,
		[](pci_dev* d) { d->resources[0].start = 0xE0000000; d->resources[0].end = 0xE1FFFFFF; },
		[](pci_dev* d) { return d->resources[0].start == 0 && d->resources[0].end == 0x3FFFFFF; }, nullptr },
	{ "S3 64 MiB window kept", PCI_FIXUP_HEADER, 0x5333, 0x88f0,
		[](pci_dev* d) { d->resources[0].start = 0xE4000000; d->resources[0].end = 0xE7FFFFFF; },
		[](pci_dev* d) { return d->resources[0].start == 0xE4000000; }, nullptr },
	{ "VIA bridge forbids DAC", PCI_FIXUP_FINAL, 0x1106, 0xb198,
		[](pci_dev* d) { d->class_code = 0x060400; },
		[](pci_dev*) { return iommu_forbid_dac == 1; }, "PCI: VIA PCI bridge detected. Disabling DAC." },
	{ "VIA non-bridge leaves DAC", PCI_FIXUP_FINAL, 0x1106, 0x3038,
		[](pci_dev* d) { d->class_code = 0x0C0300; }, [](pci_dev*) { return iommu_forbid_dac == 0; }, nullptr },
	{ "CK804 AER link", PCI_FIXUP_FINAL, 0x10de, 0x005d,
		[](pci_dev*) { emu->cfg[0xF41] = 0x01; }, [](pci_dev*) { return emu->cfg[0xF41] == 0x21; },
		"Linking AER extended capability" },
	{ "CK804 without extended space", PCI_FIXUP_FINAL, 0x10de, 0x005d,
		[](pci_dev*) { emu->no_extended = true; emu->cfg[0xF41] = 0x01; },
		[](pci_dev*) { return emu->cfg[0xF41] == 0x01; }, nullptr },
	{ "L0s", PCI_FIXUP_FINAL, 0x8086, 0x10a7, [](pci_dev*) {}, [](pci_dev*) { return true; }, "Disabling L0s" },
	{ "Intel PCIe power-state delay", PCI_FIXUP_FINAL, 0x8086, 0x25e2, [](pci_dev*) {},
		[](pci_dev* d) { return pci_d3_delay_ms == 120 && d->no_d1d2; }, nullptr },
	{ "MCH flag", PCI_FIXUP_FINAL, 0x8086, 0x3590, [](pci_dev*) {}, [](pci_dev*) { return pcie_mch_quirk == 1; }, nullptr },
	{ "450NX C0 restreaming off", PCI_FIXUP_FINAL, 0x8086, 0x84cb,
		[](pci_dev* d) { d->revision = 4; cfg16_set(0x40, 0x0041); },
		[](pci_dev*) { return cfg16_of(0x40) == 0x0001; }, "C0 revision 450NX. Disabling PCI restreaming" },
	{ "450NX of another revision", PCI_FIXUP_FINAL, 0x8086, 0x84cb,
		[](pci_dev* d) { d->revision = 3; cfg16_set(0x40, 0x0041); },
		[](pci_dev*) { return cfg16_of(0x40) == 0x0041; }, nullptr },
	{ "Geode disconnect boundary", PCI_FIXUP_FINAL, 0x1078, 0x0001,
		[](pci_dev*) { emu->cfg[0x41] = 0x03; }, [](pci_dev*) { return emu->cfg[0x41] == 0x01; },
		"Slave Disconnect Boundary (0x41=0x01)" },
	{ "AMD 762 ordering", PCI_FIXUP_FINAL, 0x1022, 0x700c, [](pci_dev*) { cfg32_set(0x4C, 0x10); },
		[](pci_dev*) { return cfg32_of(0x4C) == 0x16 && (cfg32_of(0x84) & (1u << 23)); },
		"BIOS failed to enable PCI standards compliance" },
	{ "AMD 8131 MMRBC", PCI_FIXUP_FINAL, 0x1022, 0x7450,
		[](pci_dev* d) { d->revision = 0x12; d->secondary_bus = d->bus; },
		[](pci_dev* d) { return (d->bus->inherited_flags & PCI_BUS_FLAGS_NO_MMRBC) != 0; },
		"AMD8131 rev 12 detected; disabling PCI-X MMRBC" },
	{ "AMD 8131 of a later revision", PCI_FIXUP_FINAL, 0x1022, 0x7450,
		[](pci_dev* d) { d->revision = 0x13; d->secondary_bus = d->bus; },
		[](pci_dev* d) { return (d->bus->inherited_flags & PCI_BUS_FLAGS_NO_MMRBC) == 0; }, nullptr },
	{ "VIA arbitration without the south bridges", PCI_FIXUP_FINAL, 0x1106, 0x3112,
		[](pci_dev*) { emu->cfg[0x76] = 0x20; }, [](pci_dev*) { return emu->cfg[0x76] == 0x20; }, nullptr },
	{ "ICH6 block not mapped without the board flag", PCI_FIXUP_SUSPEND, 0x8086, 0x2641,
		[](pci_dev*) { cfg32_set(0xF0, 0xFED1C001); }, [](pci_dev*) { return ich6_rcba_mapping == nullptr; }, nullptr },
};

void test_fixup_table_on_crafted_functions(ktest_ctx* t)
{
	// The cases change these three kernel-wide settings, so their values are kept for the end of
	// the test.
	int dac = iommu_forbid_dac, d3 = pci_d3_delay_ms, mch = pcie_mch_quirk;
	for (const fixup_case& c : fixup_cases) {
		emu_scope s;
		// The identifiers go into both the device structure and the registers, because a fix-up
		// may look at either.
		s.dev->vendor = c.vendor;
		s.dev->device = c.device;
		cfg16_set(0, c.vendor);
		cfg16_set(2, c.device);
		// Resets what earlier cases left in the shared flags. This must come before setup, which
		// sets some of them on purpose. A first VLink slot of -1 stands for no range.
		smbus_hidden_by_board = 0;
		via_vlink_first = -1;
		via_vlink_last = 18;
		iommu_forbid_dac = 0;
		c.setup(s.dev);
		// The results are carried out of the block so that the capture has ended before a failure
		// is reported.
		bool held;
		bool logged;
		{
			log_capture cap;
			pci_fixup_device(c.pass, s.dev);
			held = c.holds(s.dev);
			logged = !c.log || strstr(cap.text(), c.log);
		}
		if (!held)
			ktest_fail(t, __FILE__, __LINE__, "%s: the fix-up's effect is missing", c.what);
		if (!logged)
			ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in the log", c.what, c.log);
		// Some fix-ups enter the device's resources in the system resource tree, which a set
		// parent shows. They must leave it before the scope frees the device, or the tree would
		// point into freed memory.
		for (int i = 0; i < PCI_NUM_RESOURCES; i++)
			if (s.dev->resources[i].parent)
				(void)release_resource(&s.dev->resources[i]);
		s.bus.inherited_flags = 0;
	}
	smbus_hidden_by_board = 0;
	via_vlink_first = -1;
	via_vlink_last = 18;
	iommu_forbid_dac = dac;
	pci_d3_delay_ms = d3;
	pcie_mch_quirk = mch;
}

// VPD records of the Broadcom parts whose VPD is only 128 bytes long.
void test_bcm_vpd_limit(ktest_ctx* t)
{
	const struct {
		u16 device;
		u8 revision;
		u32 length;
	} cases[] = { { 0x164a, 0, 128 }, { 0x1639, 0x0F, 128 }, { 0x1639, 0x10, 0x8000 }, { 0x163a, 0, 0x8000 } };
	for (const auto& c : cases) {
		emu_scope s;
		s.dev->vendor = 0x14e4;
		s.dev->device = c.device;
		s.dev->revision = c.revision;
		pci_vpd_record vpd = {};
		vpd.length = 0x8000;
		s.dev->vpd = &vpd;
		pci_fixup_device(PCI_FIXUP_FINAL, s.dev);
		KT_EXPECT_EQ(t, vpd.length, c.length);
		// The record is a local that goes away before the device does, so the pointer to it is
		// cleared first.
		s.dev->vpd = nullptr;
	}
}

KTEST_SUITE(pci, KTEST_CASE(test_fixup_table_on_crafted_functions), KTEST_CASE(test_bcm_vpd_limit),
	KTEST_CASE(test_user_config_read_waits_for_the_unblock),
	KTEST_CASE(test_misaligned_word_read_leaves_value_untouched),
	KTEST_CASE(test_capability_loop_is_cut_at_48_steps),
	KTEST_CASE(test_capability_list_without_status_bit_is_empty),
	KTEST_CASE(test_64bit_bar_above_4g_is_cleared_and_sized),
	KTEST_CASE(test_io_bar_sizes_and_implemented_check),
	KTEST_CASE(test_power_transitions_and_d3hot_forbidden_quirk),
	KTEST_CASE(test_vpd_read_of_3_bytes_at_5_reads_one_word),
	KTEST_CASE(test_function_reset_needs_flr),
	KTEST_CASE(test_pcie_readrq_and_pcix_mmrbc),
	KTEST_CASE(test_router_maps_refuse_links_outside_them),
	KTEST_CASE(test_rom_walk_stays_inside_mapping),
	KTEST_CASE(test_mech1_address_and_data_ports),
	KTEST_CASE(test_isa_alias_alignment),
	KTEST_CASE(test_latency_rules),
	KTEST_CASE(test_pirq_table_checks),
	KTEST_CASE(test_bridge_window_probe_without_io),
	KTEST_CASE(test_driver_binds_by_table_and_class),
	KTEST_CASE(test_new_id_binds_and_wins_over_static),
	KTEST_CASE(test_enable_nesting_and_managed_release),
	KTEST_CASE(test_selected_regions_roll_back),
	KTEST_CASE(test_bus_master_sets_latency),
	KTEST_CASE(test_config_read_of_3_bytes_at_1_splits));

// Benchmark: guest instructions (the TSC under -icount shift=0) per
// configuration dword read through mechanism 1 and through the PCI BIOS.
// The figures are printed, never asserted.
#include <asm/timer.h>

namespace {

void bench_config_reads(ktest_ctx* t)
{
	constexpr int N = 2000;
	struct {
		const char* name;
		const pci_raw_access* a;
	} ways[] = { { "mechanism 1", &cfg_mech1 }, { "PCI BIOS", &cfg_bios } };
	for (auto& w : ways) {
		// Without a PCI BIOS there is nothing to call, so that way is left out rather than failed.
		if (w.a == &cfg_bios && !pci_bios_found)
			continue;
		u32 v = 0, sum = 0;
		u64 start = native_read_tsc();
		for (int i = 0; i < N; i++) {
			(void)w.a->read(0, 0, pci_devfn(3, 0), 0, 4, &v);
			sum += v;
		}
		// The figure includes the loop and the indirect call, averaged over N with integer
		// division.
		u64 spent = native_read_tsc() - start;
		// Confirms that real reads were timed: the first dword of device 3 holds device 0x100e in
		// the high half and vendor 0x8086 in the low half.
		KT_EXPECT_EQ(t, v, 0x100e8086u);
		printk(KERN_INFO "pci bench: %s: %llu instructions per configuration dword read\n", w.name,
			static_cast<unsigned long long>(spent / N));
		(void)sum;
	}
}

} // namespace

KTEST_SUITE(pci_bench, KTEST_CASE(bench_config_reads));

// I/O cookies and the managed mappings of a PCI function.
#include <zuvex/dma-mapping.h>
#include <zuvex/iomap.h>

namespace {

void test_io_cookies(ktest_ctx* t)
{
	void* c = ioport_map(0x3F8, 8);
	// A port cookie is the port number plus 0x10000, so 0x3F8 becomes 0x103F8. Port 0x10000 is
	// beyond the 64 Ki port space and gets no cookie.
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(c), 0x103F8ul);
	KT_EXPECT(t, ioport_map(0x10000, 1) == nullptr);
	// The scratch register of the first UART answers through the cookie.
	iowrite8(0x5A, static_cast<char*>(c) + 7);
	KT_EXPECT_EQ(t, ioread8(static_cast<char*>(c) + 7), 0x5A);
	// Reads port 0x3F8 + 7 = 0x3FF directly, proving that the cookie reached the device and not
	// some memory.
	KT_EXPECT_EQ(t, inb(0x3FF), 0x5A);
	{
		log_capture cap;
		// 0x1000 lacks the 0x10000 offset, so it is no valid port cookie and is too low for a
		// memory mapping. The read returns all ones and logs the bad access.
		KT_EXPECT_EQ(t, ioread32(reinterpret_cast<void*>(0x1000)), 0xFFFFFFFFu);
		KT_EXPECT(t, strstr(cap.text(), "Bad IO access at port 0x1000 (return inl(port))"));
	}
}

int iomap_case;
void* iomap_seen;
// Does its checks inside probe. An error return leaves the card unbound, which the test then sees
// in nic->driver.
int iomap_probe(pci_dev* d, const pci_id_entry*)
{
	if (pcim_enable_device(d))
		return -EIO;
	if (iomap_case == 0) {
		void* a = pcim_iomap(d, 0, 0);
		iomap_seen = a;
		// A BAR already mapped is not mapped again.
		if (!a || pcim_iomap(d, 0, 0))
			return -EIO;
		// CTRL of the e1000 reads like its configuration says: nothing to
		// compare, but the read must not fault.
		(void)ioread32(a);
		dma_addr_t h;
		// Neither this buffer nor the mapping above is freed here; both must be released by the
		// unbind.
		void* mem = dmam_alloc_coherent(&d->core_device, 4096, &h, GFP_KERNEL);
		if (!mem)
			return -ENOMEM;
	} else {
		// BAR 2 is empty: -EINVAL, and BAR 0 is neither mapped nor claimed.
		if (pcim_iomap_regions(d, 0x5, "ktest") != -EINVAL)
			return -EIO;
		void** tbl = pcim_iomap_table(d);
		if (!tbl || tbl[0])
			return -EIO;
		// Succeeds only if the failed call for BARs 0 and 2 gave its claim on BAR 0 back.
		if (pci_request_region(d, 0, "ktest-after"))
			return -EIO;
		pci_release_region(d, 0);
	}
	return 0;
}

void test_managed_iomap_released_at_unbind(ktest_ctx* t)
{
	pci_dev* nic = pci_get_device(0x8086, 0x100e, nullptr);
	KT_ASSERT(t, nic);
	static pci_driver_record drv;
	// Names the network card alone, because the probe's expectations about BARs 0 and 2 are
	// specific to it.
	static const pci_id_entry only_e1000[] = { { 0x8086, 0x100e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1 }, {} };
	drv = make_driver("ktest_pci_iomap", only_e1000);
	drv.probe = iomap_probe;
	for (iomap_case = 0; iomap_case < 2; iomap_case++) {
		iomap_seen = nullptr;
		KT_ASSERT_EQ(t, pci_register_driver(&drv), 0);
		KT_EXPECT_EQ(t, nic->driver, &drv);
		pci_unregister_driver(&drv);
		// An empty list after the unbind shows that no managed enable, mapping or buffer from
		// probe was left behind.
		KT_EXPECT(t, list_empty(unguarded_read(&nic->core_device.managed_list)));
	}
	pci_dev_put(nic);
}

} // namespace

KTEST_SUITE(pci_iomap, KTEST_CASE(test_io_cookies), KTEST_CASE(test_managed_iomap_released_at_unbind));

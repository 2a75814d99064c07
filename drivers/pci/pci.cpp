// Device operations: capability lists, power states, enabling (plain and
// managed), bus mastering, MWI, INTx, regions, configuration save and
// restore, function reset, DMA parameters and a few PCI Express and
// PCI-X settings.
#include "pci_internal.h"
#include <asm/io.h>
#include <asm/pci_x86.h>
#include <zuvex/irq.h>
#include <zuvex/bug.h>
#include <zuvex/delay.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>

// Works on one PCI function at a time through its configuration space: capability offsets are
// looked up first, and the registers behind them are then read or changed. A zero offset means
// that the capability is absent. Enabling is counted in enable_count; the first enable brings the
// function to D0 and then calls the architecture. The managed variant keeps a devres record, which
// region requests and INTx changes also update, and its release undoes them. Saving and restoring
// use buffers allocated when the function was attached, and pci_reset_function wraps the reset in
// that pair because the reset loses the register contents.
int pci_d3_delay_ms = 10;
// Counted in 32-bit words, as the cache line size register is: 32 words are 128 bytes. Zero makes
// pci_set_mwi refuse.
int pci_cache_line_words = 32;

// Capabilities.

namespace {

// Entries are dword aligned and lie between 0x40 and 0xFF, so at most 192 / 4 = 48 fit. A longer
// walk means that the list loops.
constexpr int PCI_FIND_CAP_TTL = 48;

// pos is the address of a link byte, not of a capability. With pos 0x34 holding 0x50, the id is
// read at 0x50 and the next link at 0x51. The result is the capability's offset, or 0. ttl belongs
// to the caller, so that several walks can share one budget.
int pci_capability_chain_walk(pci_bus* bus, unsigned devfn, u8 pos, int cap, int* ttl)
{
	while ((*ttl)--) {
		u8 next = 0;
		(void)pci_bus_read_config_byte(bus, devfn, pos, &next);
		// Capabilities start after the 64-byte standard header; a smaller link, zero included,
		// ends the list.
		if (next < 0x40)
			break;
		// The two low bits of a link are reserved and must not become part of the offset.
		next &= ~3;
		u8 id = 0;
		(void)pci_bus_read_config_byte(bus, devfn, next, &id);
		// An id of all ones is what a function that does not answer reads as, so the rest of the
		// chain is meaningless.
		if (id == 0xFF)
			break;
		if (id == cap)
			return next;
		// The link to the next entry is the byte after the id.
		pos = static_cast<u8>(next + 1);
	}
	return 0;
}

int find_next_cap(pci_bus* bus, unsigned devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	return pci_capability_chain_walk(bus, devfn, pos, cap, &ttl);
}

// Gives the address of the first link byte, where the walk starts, or 0 if the status register
// announces no list. hdr_type must come without the multi-function bit, or no case matches.
int find_cap_start(pci_bus* bus, unsigned devfn, u8 hdr_type)
{
	u16 status = 0;
	(void)pci_bus_read_config_word(bus, devfn, pci_reg::STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_NORMAL:
	case PCI_HEADER_BRIDGE:
		return pci_reg::CAPABILITY_LIST;
	case PCI_HEADER_CARDBUS:
		return pci_reg::CB_CAPABILITY_LIST;
	default:
		return 0;
	}
}

} // namespace

// pos is the offset of a capability found earlier; adding 1 reaches its link byte, so the search
// resumes after that entry.
int pci_find_next_capability(pci_dev* d, u8 pos, int cap)
{
	return find_next_cap(d->bus, d->slot_function, static_cast<u8>(pos + 1), cap);
}

int pci_find_capability(pci_dev* d, int cap)
{
	int pos = find_cap_start(d->bus, d->slot_function, d->header_type);
	return pos ? find_next_cap(d->bus, d->slot_function, static_cast<u8>(pos), cap) : 0;
}

// Needs no pci_dev, so it also works for a function that has not been probed. That is why the
// header type is read here and its multi-function bit masked off.
int pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap)
{
	u8 hdr = 0;
	(void)pci_bus_read_config_byte(bus, devfn, pci_reg::HEADER_TYPE, &hdr);
	int pos = find_cap_start(bus, devfn, hdr & 0x7F);
	return pos ? find_next_cap(bus, devfn, static_cast<u8>(pos), cap) : 0;
}

int pci_find_ext_capability(pci_dev* d, int cap)
{
	// Extended capabilities start at offset 256, so config_size must be set before this is called.
	if (d->config_size <= 256)
		return 0;
	// The 3840 bytes above offset 256 hold at most 480 entries of 8 bytes, which bounds a looping
	// list.
	int pos = 256, ttl = 480;
	u32 header;
	if (pci_read_config_dword(d, pos, &header) || !header)
		return 0;
	while (ttl-- > 0) {
		// The id is in the low 16 bits and the next offset in the top 12. A header of 0x14010001
		// has id 1 and leads on to 0x140.
		if (static_cast<int>(header & 0xFFFF) == cap)
			return pos;
		pos = static_cast<int>((header >> 20) & 0xFFC);
		// A next offset of 0 ends the list, and any other value below 256 would point back into
		// the standard space.
		if (pos < 256)
			break;
		if (pci_read_config_dword(d, pos, &header))
			break;
	}
	return 0;
}

namespace {
int find_next_ht(pci_dev* d, int pos, int ht_cap)
{
	// One budget serves all the walks below, so the search ends even if the list loops through
	// HyperTransport entries.
	int ttl = PCI_FIND_CAP_TTL;
	// The capability type fills the top five bits of the byte at offset 3, except for types 0x00
	// and 0x20, which use just three. For type 0xA8 a byte of 0xAA matches, since 0xAA & 0xF8 is
	// 0xA8.
	u8 mask = (ht_cap == 0x00 || ht_cap == 0x20) ? 0xE0 : 0xF8;
	pos = pci_capability_chain_walk(d->bus, d->slot_function, static_cast<u8>(pos), PCI_CAP_ID_HT, &ttl);
	while (pos) {
		u8 cap;
		if (pci_read_config_byte(d, pos + 3, &cap))
			return 0;
		if ((cap & mask) == ht_cap)
			return pos;
		pos = pci_capability_chain_walk(d->bus, d->slot_function, static_cast<u8>(pos + 1), PCI_CAP_ID_HT, &ttl);
	}
	return 0;
}
} // namespace

int pci_find_next_ht_capability(pci_dev* d, int pos, int ht_cap) { return find_next_ht(d, pos + 1, ht_cap); }

int pci_find_ht_capability(pci_dev* d, int ht_cap)
{
	int pos = find_cap_start(d->bus, d->slot_function, d->header_type);
	return pos ? find_next_ht(d, pos, ht_cap) : 0;
}

// PCI Express and PCI-X settings.

namespace {
// Rounds down, and gives -1 for 0. For 128 the loop shifts eight times, taking r from -1 to 7.
int ilog2_u(unsigned v)
{
	int r = -1;
	while (v) {
		v >>= 1;
		r++;
	}
	return r;
}
// Clearing the lowest set bit of a power of two leaves zero; zero itself is excluded first.
bool power_of_2(unsigned v) { return v && !(v & (v - 1)); }
// Transfer-size settings take a power of two from min up to 4096 bytes; the
// capability holding the setting, or 0 when the size or the device is unfit.
int size_setting_cap(pci_dev* d, int cap_id, int size, int min)
{
	if (size < min || size > 4096 || !power_of_2(static_cast<unsigned>(size)))
		return 0;
	return pci_find_capability(d, cap_id);
}
} // namespace

int pcie_set_readrq(pci_dev* d, int rq)
{
	// The minimum of 128 keeps the encoded value below from going negative.
	int cap = size_setting_cap(d, PCI_CAP_ID_EXP, rq, 128);
	if (!cap)
		return -EINVAL;
	u16 ctl;
	int r = pci_read_config_word(d, cap + 8, &ctl);
	if (r)
		return r;
	// The field in bits 12 to 14 holds log2 of the size less 7: 512 bytes gives 9 - 7 = 2, or
	// 0x2000, and 4096 gives 0x5000.
	u16 v = static_cast<u16>((ilog2_u(static_cast<unsigned>(rq)) - 7) << 12);
	if ((ctl & 0x7000) != v) {
		ctl = static_cast<u16>((ctl & ~0x7000) | v);
		r = pci_write_config_word(d, cap + 8, ctl);
	}
	return r;
}

int pcie_get_readrq(pci_dev* d)
{
	int cap = pci_find_capability(d, PCI_CAP_ID_EXP);
	if (!cap)
		return -EINVAL;
	u16 ctl;
	int r = pci_read_config_word(d, cap + 8, &ctl);
	// Undoes the encoding: a field of 2 gives 128 << 2 = 512 bytes. Negative results are errors.
	return r ? r : 128 << ((ctl & 0x7000) >> 12);
}

int pcix_get_max_mmrbc(pci_dev* d)
{
	int cap = pci_find_capability(d, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u32 stat;
	if (pci_read_config_dword(d, cap + 4, &stat))
		return -EINVAL;
	// Bits 21 and 22 of the status register hold the largest size the device was designed for; 3
	// stands for 512 << 3 = 4096 bytes.
	return 512 << ((stat >> 21) & 3);
}

int pcix_get_mmrbc(pci_dev* d)
{
	int cap = pci_find_capability(d, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u16 cmd;
	int r = pci_read_config_word(d, cap + 2, &cmd);
	// The size in force is in bits 2 and 3 of the command register, in the same encoding as the
	// maximum.
	return r ? -EINVAL : 512 << ((cmd >> 2) & 3);
}

int pcix_set_mmrbc(pci_dev* d, int mmrbc)
{
	int cap = size_setting_cap(d, PCI_CAP_ID_PCIX, mmrbc, 512);
	if (!cap)
		return -EINVAL;
	u32 stat;
	if (pci_read_config_dword(d, cap + 4, &stat))
		return -EINVAL;
	// 2048 bytes encodes as 11 - 9 = 2. The minimum of 512 gives 0.
	unsigned v = static_cast<unsigned>(ilog2_u(static_cast<unsigned>(mmrbc)) - 9);
	// A valid size above the device's own maximum is told apart from a bad argument by -E2BIG.
	if (v > ((stat >> 21) & 3))
		return -E2BIG;
	u16 cmd;
	if (pci_read_config_word(d, cap + 2, &cmd))
		return -EINVAL;
	unsigned o = (cmd >> 2) & 3;
	if (o != v) {
		// The bus flag forbids raising the size; lowering it is still allowed.
		if (v > o && (d->bus->inherited_flags & PCI_BUS_FLAGS_NO_MMRBC))
			return -EIO;
		cmd = static_cast<u16>((cmd & ~0xC) | (v << 2));
		return pci_write_config_word(d, cap + 2, cmd);
	}
	return 0;
}

int pci_set_pcie_reset_state(pci_dev*, int) { return -EINVAL; }

// Power management.

namespace {
// Offsets from the start of the power management capability: its capabilities word and its control
// and status word.
constexpr int PM_PMC = 2, PM_CTRL = 4;
constexpr u16 PM_CTRL_STATE_MASK = 3, PM_CTRL_NO_SOFT_RESET = 8, PM_CTRL_PME_ENABLE = 0x100,
	PM_CTRL_PME_STATUS = 0x8000;

// A restriction on the bridge above also applies to the function below it.
bool no_d1d2(pci_dev* d)
{
	bool parent = d->bus->bridge_dev && d->bus->bridge_dev->no_d1d2;
	return d->no_d1d2 || parent;
}
} // namespace

// pm_capability stays 0 unless a capability of a known version is found, and the power functions
// here take 0 to mean that there is nothing to program.
void pci_pm_capability_read(pci_dev* d)
{
	d->pm_capability = 0;
	int pm = pci_find_capability(d, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc = pci_cfg16(d, pm + PM_PMC);
	// The low three bits give the register layout version; above 3 the layout is unknown, so the
	// capability is treated as absent.
	if ((pmc & 7) > 3) {
		printk(KERN_ERR "pci %s: unsupported PM cap regs version (%u)\n", pci_name(d), pmc & 7);
		return;
	}
	d->pm_capability = pm;
	d->d1_supported = d->d2_supported = 0;
	if (!no_d1d2(d)) {
		d->d1_supported = !!(pmc & 0x200);
		d->d2_supported = !!(pmc & 0x400);
		if (d->d1_supported || d->d2_supported)
			printk(KERN_DEBUG "pci %s: supports%s%s\n", pci_name(d), d->d1_supported ? " D1" : "",
				d->d2_supported ? " D2" : "");
	}
	// Bit n of the result says that PME# can be raised from state n. A word of 0xC800 gives 0x19:
	// D0, D3hot and D3cold.
	unsigned pme = (pmc >> 11) & 0x1F;
	if (pme) {
		printk(KERN_INFO "pci %s: PME# supported from%s%s%s%s%s\n", pci_name(d), (pme & 1) ? " D0" : "",
			(pme & 2) ? " D1" : "", (pme & 4) ? " D2" : "", (pme & 8) ? " D3hot" : "", (pme & 16) ? " D3cold" : "");
		d->pme_states = pme;
		// Starts the function with PME# off and with no old event pending.
		pci_pme_active(d, false);
	} else {
		d->pme_states = 0;
	}
}

void pci_pme_active(pci_dev* d, bool enable)
{
	if (!d->pm_capability)
		return;
	u16 pmcsr = pci_cfg16(d, d->pm_capability + PM_CTRL);
	// The status bit is cleared by writing 1 to it, so a pending event is dropped whether PME# is
	// being enabled or disabled.
	pmcsr |= PM_CTRL_PME_STATUS | PM_CTRL_PME_ENABLE;
	if (!enable)
		pmcsr &= ~PM_CTRL_PME_ENABLE;
	(void)pci_write_config_word(d, d->pm_capability + PM_CTRL, pmcsr);
	printk(KERN_INFO "pci %s: PME# %s\n", pci_name(d), enable ? "enabled" : "disabled");
}

bool pci_pme_capable(pci_dev* d, int state)
{
	// The range check also keeps the shift below within the five states recorded.
	if (!d->pm_capability || state < 0 || state > 4)
		return false;
	return d->pme_states & (1u << state);
}

int pci_enable_wake(pci_dev* d, int, int enable)
{
	// No device of this system is marked as allowed to wake it.
	if (enable)
		return -EINVAL;
	pci_pme_active(d, false);
	return 0;
}

int pci_wake_from_d3(pci_dev* d, bool enable)
{
	return pci_enable_wake(d, pci_pme_capable(d, PCI_D3cold) ? PCI_D3cold : PCI_D3hot, enable);
}

// Moves the function to a state from D0 to D3hot and records it in power_state. -EIO means the
// function has no power management or lacks the state, -EINVAL a bad state or a forbidden
// transition.
int pci_power_state_write(pci_dev* d, int state, bool wait)
{
	if (!d->pm_capability)
		return -EIO;
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	if (d->power_state == state)
		return 0;
	// Between sleep states a function may go deeper but not back up: D1 to D3hot passes, D2 to D1
	// does not. D0 can be reached from any of them. A recorded value beyond PCI_D3cold is no known
	// state, so it is not compared.
	if (state != PCI_D0 && d->power_state <= PCI_D3cold && d->power_state > state) {
		printk(KERN_ERR "pci %s: invalid power transition (from state %d to %d)\n", pci_name(d), d->power_state,
			state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !d->d1_supported) || (state == PCI_D2 && !d->d2_supported))
		return -EIO;
	u16 pmcsr = pci_cfg16(d, d->pm_capability + PM_CTRL);
	bool need_restore = false;
	switch (d->power_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		// Replaces the two state bits and keeps the rest of the control word.
		pmcsr = static_cast<u16>((pmcsr & ~PM_CTRL_STATE_MASK) | state);
		break;
	default:
		// Without the no-soft-reset bit the function resets itself on leaving D3hot and loses its
		// BARs. They can be rewritten only once it has settled, so the wait is forced.
		if ((pmcsr & PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PM_CTRL_NO_SOFT_RESET)) {
			need_restore = true;
			wait = true;
		}
		// A zero control word selects D0 and turns PME# off.
		pmcsr = 0;
		break;
	}
	(void)pci_write_config_word(d, d->pm_capability + PM_CTRL, pmcsr);
	// Without wait the function returns before the settling delay, and power_state keeps its old
	// value.
	if (!wait)
		return 0;
	// Entering or leaving D3hot takes milliseconds, D2 200 microseconds. D3hot is tested first, so
	// D2 to D3hot gets the longer delay.
	if (state == PCI_D3hot || d->power_state == PCI_D3hot)
		msleep(static_cast<unsigned>(pci_d3_delay_ms));
	else if (state == PCI_D2 || d->power_state == PCI_D2)
		udelay(200);
	// Updated after the delays, which are chosen from the old state as well as the new one.
	d->power_state = state;
	if (need_restore)
		for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
			pci_bar_write_back(d, i);
	return 0;
}

// Requests beyond D3hot are cut to D3hot and those below D0 to D0. A state that a flag or quirk
// rules out is skipped with 0, so success does not prove that the state changed.
int pci_set_power_state(pci_dev* d, int state)
{
	if (state > PCI_D3hot)
		state = PCI_D3hot;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(d))
		return 0;
	if (state == PCI_D3hot && (d->quirk_flags & PCI_QUIRK_NO_D3HOT))
		return 0;
	return pci_power_state_write(d, state, true);
}

int pci_choose_state(pci_dev* d, int message)
{
	if (!d->pm_capability)
		return PCI_D0;
	// Message 0 keeps the function running and 1, 2, 4 and 8 put it in D3hot; anything else is a
	// caller's error and stops in BUG().
	switch (message) {
	case 0:
		return PCI_D0;
	case 1:
	case 2:
	case 4:
	case 8:
		return PCI_D3hot;
	default:
		printk(KERN_INFO "pci %s: unrecognized suspend event %d\n", pci_name(d), message);
		BUG();
	}
}

int pci_target_state(pci_dev* d) { return d->pm_capability ? PCI_D3hot : PCI_D0; }

int pci_prepare_to_sleep(pci_dev* d)
{
	int target = pci_target_state(d);
	(void)pci_enable_wake(d, target, 1);
	int r = pci_set_power_state(d, target);
	// If the function did not go to sleep, PME# is turned off again.
	if (r)
		(void)pci_enable_wake(d, target, 0);
	return r;
}

int pci_back_from_sleep(pci_dev* d)
{
	(void)pci_enable_wake(d, PCI_D0, 0);
	return pci_set_power_state(d, PCI_D0);
}

// Configuration save and restore.

namespace {
// Holds a capability's control words across a reset or sleep: four for PCI Express, data[0] alone
// for PCI-X. node must stay the first member, because pci_function_release passes the list pointer
// itself to kfree.
struct pci_capability_buffer {
	list_head node;
	u8 cap;
	u16 data[4];
};

pci_capability_buffer* find_saved_cap(pci_dev* d, u8 cap)
{
	for (pci_capability_buffer* b : list_items(&d->saved_capabilities, &pci_capability_buffer::node))
		if (b->cap == cap)
			return b;
	return nullptr;
}
} // namespace

// Allocates ahead of time so that pci_save_state needs no memory. A failure here is just logged; a
// later save of that capability then returns -ENOMEM.
void pci_capability_buffers_alloc(pci_dev* d)
{
	if (pci_find_capability(d, PCI_CAP_ID_EXP)) {
		auto* b = kzalloc_obj<pci_capability_buffer>(GFP_KERNEL);
		if (!b) {
			printk(KERN_ERR "pci %s: unable to preallocate PCI Express save buffer\n", pci_name(d));
		} else {
			b->cap = PCI_CAP_ID_EXP;
			list_add(&b->node, &d->saved_capabilities);
		}
	}
	if (pci_find_capability(d, PCI_CAP_ID_PCIX)) {
		auto* b = kzalloc_obj<pci_capability_buffer>(GFP_KERNEL);
		if (!b) {
			printk(KERN_ERR "pci %s: unable to preallocate PCI-X save buffer\n", pci_name(d));
		} else {
			b->cap = PCI_CAP_ID_PCIX;
			list_add(&b->node, &d->saved_capabilities);
		}
	}
}

int pci_save_state(pci_dev* d)
{
	// Sixteen dwords cover the 64-byte standard header.
	for (int i = 0; i < 16; i++)
		d->saved_config[i] = pci_cfg32(d, i * 4);
	d->state_saved = 1;
	int exp = pci_find_capability(d, PCI_CAP_ID_EXP);
	if (exp) {
		pci_capability_buffer* b = find_saved_cap(d, PCI_CAP_ID_EXP);
		if (!b) {
			printk(KERN_ERR "pci %s: buffer not found in %s\n", pci_name(d), "pci_save_pcie_state");
			return -ENOMEM;
		}
		// The device, link, slot and root control words, in that order; pci_restore_state relies
		// on the same indexes.
		b->data[0] = pci_cfg16(d, exp + 8);
		b->data[1] = pci_cfg16(d, exp + 16);
		b->data[2] = pci_cfg16(d, exp + 24);
		b->data[3] = pci_cfg16(d, exp + 28);
	}
	int x = pci_find_capability(d, PCI_CAP_ID_PCIX);
	if (x) {
		pci_capability_buffer* b = find_saved_cap(d, PCI_CAP_ID_PCIX);
		if (!b) {
			printk(KERN_ERR "pci %s: buffer not found in %s\n", pci_name(d), "pci_save_pcix_state");
			return -ENOMEM;
		}
		b->data[0] = pci_cfg16(d, x + 2);
	}
	return 0;
}

int pci_restore_state(pci_dev* d)
{
	int exp = pci_find_capability(d, PCI_CAP_ID_EXP);
	pci_capability_buffer* b = find_saved_cap(d, PCI_CAP_ID_EXP);
	if (exp && b) {
		(void)pci_write_config_word(d, exp + 8, b->data[0]);
		(void)pci_write_config_word(d, exp + 16, b->data[1]);
		(void)pci_write_config_word(d, exp + 24, b->data[2]);
		(void)pci_write_config_word(d, exp + 28, b->data[3]);
	}
	// Goes from the last dword to the first, so that the BARs are back before dword 1, whose
	// command register turns address decoding on again.
	for (int i = 15; i >= 0; i--) {
		u32 v = pci_cfg32(d, i * 4);
		if (v != d->saved_config[i]) {
			printk(KERN_DEBUG "pci %s: restoring config space at offset %#x (was %#x, writing %#x)\n",
				pci_name(d), i, v, d->saved_config[i]);
			(void)pci_write_config_dword(d, i * 4, d->saved_config[i]);
		}
	}
	int x = pci_find_capability(d, PCI_CAP_ID_PCIX);
	b = find_saved_cap(d, PCI_CAP_ID_PCIX);
	if (x && b)
		(void)pci_write_config_word(d, x + 2, b->data[0]);
	return 0;
}

// Enabling.

namespace {

int pci_enable_device_now(pci_dev* d, int mask)
{
	int r = pci_set_power_state(d, PCI_D0);
	// -EIO is what a function without power management returns; it has no other state to leave, so
	// enabling goes on.
	if (r < 0 && r != -EIO)
		return r;
	r = pci_arch_enable_device(d, mask);
	if (r < 0)
		return r;
	pci_fixup_device(PCI_FIXUP_ENABLE, d);
	return 0;
}

// Counts the users; only the first one touches the hardware, and later calls return 0 whatever
// kinds they ask for.
int pci_enable_by_kind(pci_dev* d, u32 kinds)
{
	if (d->enable_count++)
		return 0;
	// Bit i stands for resource i: if resources 0 and 2 are of the wanted kinds, the mask is 5.
	int mask = 0;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (d->resources[i].flags & kinds)
			mask |= 1 << i;
	// A failed first enable takes its count back, so that the next call tries again.
	int r = pci_enable_device_now(d, mask);
	if (r < 0)
		d->enable_count--;
	return r;
}

// Runs when the device's managed resources are released. Regions and INTx are put back before the
// function is disabled, and a pinned function stays enabled.
void pcim_release(device* dev, void* res)
{
	pci_dev* d = to_pci_dev(dev);
	auto* st = static_cast<pci_managed_state*>(res);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (st->region_mask & (1u << i))
			pci_release_region(d, i);
	if (st->restore_intx)
		pci_intx(d, st->orig_intx);
	if (st->enabled && !st->pinned)
		pci_disable_device(d);
}

} // namespace

// The release function serves as the key of the devres record. The managed flag saves the search
// for functions that never used pcim_enable_device.
pci_managed_state* pci_managed_find(pci_dev* d)
{
	if (!d->managed)
		return nullptr;
	return static_cast<pci_managed_state*>(devres_find(&d->core_device, pcim_release, nullptr, nullptr));
}

int pci_enable_device_io(pci_dev* d) { return pci_enable_by_kind(d, RESOURCE_IO); }
int pci_enable_device_mem(pci_dev* d) { return pci_enable_by_kind(d, RESOURCE_MEM); }
int pci_enable_device(pci_dev* d) { return pci_enable_by_kind(d, RESOURCE_IO | RESOURCE_MEM); }

int pci_reenable_device(pci_dev* d)
{
	// Repeats the enabling, for example after registers were lost, without changing the count.
	// 0x7FF selects resources 0 to 10.
	if (d->enable_count)
		return pci_enable_device_now(d, 0x7FF);
	return 0;
}

void pci_disable_device(pci_dev* d)
{
	pci_managed_state* st = pci_managed_find(d);
	// Tells pcim_release that the driver has already disabled the function, so that the count is
	// not dropped twice.
	if (st)
		st->enabled = 0;
	if (--d->enable_count != 0)
		return;
	// When the last user leaves, bus mastering stops first, so the function starts no more DMA
	// while the architecture disables it.
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (cmd & PCI_COMMAND_MASTER)
		(void)pci_write_config_word(d, pci_reg::COMMAND, cmd & ~PCI_COMMAND_MASTER);
	pci_arch_disable_device(d);
	d->bus_master = 0;
}

int pcim_enable_device(pci_dev* d)
{
	// Searches devres directly, because pci_managed_find returns null until managed is set below.
	auto* st = static_cast<pci_managed_state*>(devres_find(&d->core_device, pcim_release, nullptr, nullptr));
	if (!st) {
		st = static_cast<pci_managed_state*>(devres_alloc(pcim_release, sizeof(pci_managed_state), GFP_KERNEL));
		if (!st)
			return -ENOMEM;
		devres_add(&d->core_device, st);
	}
	// Repeated managed enables raise the count once, matching the single disable in pcim_release.
	if (st->enabled)
		return 0;
	int r = pci_enable_device(d);
	if (!r) {
		d->managed = 1;
		st->enabled = 1;
	}
	return r;
}

void pcim_pin_device(pci_dev* d)
{
	pci_managed_state* st = pci_managed_find(d);
	WARN_ON(!st || !st->enabled);
	if (st)
		st->pinned = 1;
}

// Lets the function start DMA. The command bit is written only if it was clear, but the
// architecture hook runs on each call.
void pci_set_master(pci_dev* d)
{
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (!(cmd & PCI_COMMAND_MASTER)) {
		printk(KERN_DEBUG "pci %s: enabling bus mastering\n", pci_name(d));
		(void)pci_write_config_word(d, pci_reg::COMMAND, cmd | PCI_COMMAND_MASTER);
	}
	d->bus_master = 1;
	pci_arch_set_master(d);
}

void pci_clear_master(pci_dev* d)
{
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (cmd & PCI_COMMAND_MASTER)
		(void)pci_write_config_word(d, pci_reg::COMMAND, cmd & ~PCI_COMMAND_MASTER);
	d->bus_master = 0;
}

int pci_set_mwi(pci_dev* d)
{
	// Also keeps the modulo below from dividing by zero.
	if (!pci_cache_line_words)
		return -EINVAL;
	u8 cls = pci_cfg8(d, pci_reg::CACHE_LINE_SIZE);
	// A multiple of the system's line size is accepted as it stands: with 32, a register value of
	// 64 stays, while 16 or 48 is rewritten to 32.
	if (!(cls >= pci_cache_line_words && cls % pci_cache_line_words == 0)) {
		(void)pci_write_config_byte(d, pci_reg::CACHE_LINE_SIZE, static_cast<u8>(pci_cache_line_words));
		// A function that does not support the size does not keep the value, so it is read back
		// before the command bit may be set.
		cls = pci_cfg8(d, pci_reg::CACHE_LINE_SIZE);
		if (cls != pci_cache_line_words) {
			printk(KERN_DEBUG "pci %s: cache line size of %d is not supported\n", pci_name(d),
				pci_cache_line_words * 4);
			return -EINVAL;
		}
	}
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (!(cmd & PCI_COMMAND_INVALIDATE))
		(void)pci_write_config_word(d, pci_reg::COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	return 0;
}

int pci_try_set_mwi(pci_dev* d) { return pci_set_mwi(d); }

void pci_clear_mwi(pci_dev* d)
{
	u16 cmd = pci_cfg16(d, pci_reg::COMMAND);
	if (cmd & PCI_COMMAND_INVALIDATE)
		(void)pci_write_config_word(d, pci_reg::COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}

void pci_intx(pci_dev* d, int enable)
{
	u16 old = pci_cfg16(d, pci_reg::COMMAND);
	// The command bit disables INTx, so its sense is the reverse of enable.
	u16 cmd = enable ? (old & ~PCI_COMMAND_INTX_DISABLE) : (old | PCI_COMMAND_INTX_DISABLE);
	if (cmd == old)
		return;
	(void)pci_write_config_word(d, pci_reg::COMMAND, cmd);
	pci_managed_state* st = pci_managed_find(d);
	// Only the first change is recorded. The bit did change, so the state before it was the
	// opposite of enable; that is what pcim_release restores.
	if (st && !st->restore_intx) {
		st->restore_intx = 1;
		st->orig_intx = !enable;
	}
}

void pci_msi_disable_raw(pci_dev* d)
{
	int pos = pci_find_capability(d, PCI_CAP_ID_MSI);
	if (pos) {
		// The message control word is at offset 2 in both capabilities; bit 0 enables MSI and bit
		// 15 MSI-X. msi_on and msix_on are left alone.
		u16 c = pci_cfg16(d, pos + 2);
		(void)pci_write_config_word(d, pos + 2, c & ~1);
	}
	pos = pci_find_capability(d, PCI_CAP_ID_MSIX);
	if (pos) {
		u16 c = pci_cfg16(d, pos + 2);
		(void)pci_write_config_word(d, pos + 2, c & ~0x8000);
	}
}

// DMA parameters.

int pci_set_dma_mask(pci_dev* d, u64 mask)
{
	if (!dma_supported(&d->core_device, mask))
		return -EIO;
	// The mask for streaming mappings; the one for coherent memory is separate and lives in
	// core_device.
	d->dma_mask = mask;
	return 0;
}

int pci_set_consistent_dma_mask(pci_dev* d, u64 mask)
{
	if (!dma_supported(&d->core_device, mask))
		return -EIO;
	d->core_device.coherent_mask = mask;
	return 0;
}

int pci_set_dma_max_seg_size(pci_dev* d, unsigned size)
{
	d->max_segment_size = size;
	return 0;
}

int pci_set_dma_seg_boundary(pci_dev* d, unsigned long mask)
{
	d->segment_boundary = static_cast<u32>(mask);
	return 0;
}

// Regions.

namespace {

int pci_region_request(pci_dev* d, int bar, const char* name, bool exclusive)
{
	resource* r = &d->resources[bar];
	// An empty BAR counts as a success with nothing claimed, so callers can ask for all six BARs
	// without checking which exist.
	if (pci_resource_len(d, bar) == 0 || r->end + 1 == r->start)
		return 0;
	bool io = r->flags & RESOURCE_IO;
	resource* got;
	if (io)
		got = __request_region(&ioport_resource, r->start, pci_resource_len(d, bar), name, 0);
	else
		got = __request_region(&iomem_resource, r->start, pci_resource_len(d, bar), name,
			exclusive ? RESOURCE_EXCLUSIVE : 0);
	if (!got) {
		printk(KERN_WARNING "pci %s: BAR %d: can't reserve %s region %pR\n", pci_name(d), bar, io ? "I/O" : "mem",
			r);
		return -EBUSY;
	}
	// Records the BAR so that pcim_release can give it back if the driver does not.
	pci_managed_state* st = pci_managed_find(d);
	if (st)
		st->region_mask |= 1u << bar;
	return 0;
}

int request_selected(pci_dev* d, int mask, const char* name, bool exclusive)
{
	for (int i = 0; i < 6; i++) {
		if (!(mask & (1 << i)))
			continue;
		if (pci_region_request(d, i, name, exclusive)) {
			// All or nothing: with mask 0xB and a failure at BAR 3, BARs 1 and 0 are released and
			// 2 is skipped.
			while (--i >= 0)
				if (mask & (1 << i))
					pci_release_region(d, i);
			return -EBUSY;
		}
	}
	return 0;
}

} // namespace

void pci_release_region(pci_dev* d, int bar)
{
	resource* r = &d->resources[bar];
	if (pci_resource_len(d, bar) == 0 || r->end + 1 == r->start)
		return;
	if (r->flags & RESOURCE_IO)
		release_region(r->start, pci_resource_len(d, bar));
	else if (r->flags & RESOURCE_MEM)
		release_mem_region(r->start, pci_resource_len(d, bar));
	pci_managed_state* st = pci_managed_find(d);
	if (st)
		st->region_mask &= ~(1u << bar);
}

int pci_request_region(pci_dev* d, int bar, const char* name) { return pci_region_request(d, bar, name, false); }
int pci_request_region_exclusive(pci_dev* d, int bar, const char* name)
{
	return pci_region_request(d, bar, name, true);
}
int pci_request_selected_regions(pci_dev* d, int mask, const char* name)
{
	return request_selected(d, mask, name, false);
}
int pci_request_selected_regions_exclusive(pci_dev* d, int mask, const char* name)
{
	return request_selected(d, mask, name, true);
}
void pci_release_selected_regions(pci_dev* d, int mask)
{
	for (int i = 0; i < 6; i++)
		if (mask & (1 << i))
			pci_release_region(d, i);
}
// 0x3F covers the six standard BARs; the ROM and the bridge windows are not requested.
int pci_request_regions(pci_dev* d, const char* name) { return request_selected(d, 0x3F, name, false); }
int pci_request_regions_exclusive(pci_dev* d, const char* name) { return request_selected(d, 0x3F, name, true); }
void pci_release_regions(pci_dev* d) { pci_release_selected_regions(d, 0x3F); }

int pci_select_bars(pci_dev* d, u32 flags)
{
	int bars = 0;
	for (int i = 0; i < PCI_BRIDGE_RESOURCES + 4; i++)
		if (d->resources[i].flags & flags)
			bars |= 1 << i;
	return bars;
}

void* pci_ioremap_bar(pci_dev* d, int bar)
{
	// I/O BARs hold port numbers that cannot be mapped as memory, so asking for one warns and
	// returns null.
	if (WARN_ON(!(d->resources[bar].flags & RESOURCE_MEM)))
		return nullptr;
	return ioremap_nocache(d->resources[bar].start, pci_resource_len(d, bar));
}

// Function reset.

int pci_function_reset(pci_dev* d, bool probe)
{
	int exp = pci_find_capability(d, PCI_CAP_ID_EXP);
	int af = 0;
	if (exp) {
		// Bit 28 of the device capabilities announces the Express function reset; without it the
		// Advanced Features capability is tried.
		if (!(pci_cfg32(d, exp + 4) & (1u << 28)))
			exp = 0;
	}
	if (!exp) {
		af = pci_find_capability(d, PCI_CAP_ID_AF);
		// Both the transactions-pending and the reset bit must be present, since the code below
		// uses both.
		if (!af || (pci_cfg8(d, af + 3) & 3) != 3)
			return -ENOTTY;
	}
	// Probing tells whether a reset is possible and changes nothing.
	if (probe)
		return 0;
	// Tells whether the function still has transactions outstanding, from the Express device
	// status or the Advanced Features status byte.
	auto pending = [&]() {
		return exp ? (pci_cfg16(d, exp + 10) & 0x20) : (pci_cfg8(d, af + 5) & 1);
	};
	// User space is kept out of configuration space from the wait until the function has had time
	// to recover.
	pci_block_user_cfg_access(d);
	msleep(100);
	if (pending()) {
		printk(KERN_INFO "pci %s: Busy after 100ms while trying to reset; sleeping for 1 second\n", pci_name(d));
		msleep(1000);
		if (pending())
			printk(KERN_INFO "pci %s: Still busy after 1s; proceeding with reset anyway\n", pci_name(d));
	}
	if (exp)
		(void)pci_write_config_word(d, exp + 8, 0x8000);
	else
		(void)pci_write_config_byte(d, af + 4, 1);
	// The function may not answer until 100 ms after the reset was started.
	mdelay(100);
	pci_unblock_user_cfg_access(d);
	return 0;
}

int pci_execute_reset_function(pci_dev* d) { return pci_function_reset(d, false); }

int pci_reset_function(pci_dev* d)
{
	int r = pci_function_reset(d, true);
	if (r)
		return r;
	// With MSI and MSI-X off the function uses its interrupt line, which is masked so that the
	// handler does not run while the registers are lost.
	bool irq_off = !d->msi_on && !d->msix_on && d->irq;
	if (irq_off)
		disable_irq(d->irq);
	(void)pci_save_state(d);
	(void)pci_write_config_word(d, pci_reg::COMMAND, PCI_COMMAND_INTX_DISABLE);
	// The command word written just before turns off decoding and bus mastering as well as INTx,
	// so the function is quiet when it is reset. The saved state brings the old value back.
	r = pci_function_reset(d, false);
	(void)pci_restore_state(d);
	if (irq_off)
		enable_irq(d->irq);
	return r;
}

// ARI forwarding.

void pci_ari_enable(pci_dev* d)
{
	// Only slot 0, function 0 goes on: forwarding is a setting of the bridge above, decided once
	// for the link.
	if (!d->express || d->slot_function)
		return;
	if (!pci_find_ext_capability(d, PCI_EXT_CAP_ID_ARI))
		return;
	pci_dev* bridge = d->bus->bridge_dev;
	if (!bridge || !bridge->express)
		return;
	int pos = pci_find_capability(bridge, PCI_CAP_ID_EXP);
	if (!pos)
		return;
	// Bit 5 of the bridge's second device capabilities word says that it can forward ARI requests;
	// the same bit at offset 40 turns that on.
	if (!(pci_cfg32(bridge, pos + 36) & 0x20))
		return;
	u16 ctrl = pci_cfg16(bridge, pos + 40);
	(void)pci_write_config_word(bridge, pos + 40, ctrl | 0x20);
	bridge->ari_forwarding = 1;
}

// Interrupt pins.

int pci_interrupt_pin_swizzle(pci_dev* d, int pin)
{
	// Each bridge rotates the pins by slot number. Pin 1 in slot 3 gives (1 - 1 + 3) % 4 + 1 = 4.
	return static_cast<int>(((static_cast<unsigned>(pin) - 1 + pci_slot_of(d->slot_function)) % 4) + 1);
}

// Returns the pin as seen on the root bus and stores the device there in bridge, which is d itself
// if it sits on the root bus. Without a pin it returns -1 and leaves bridge unset.
int pci_interrupt_pin_at_root(pci_dev* d, pci_dev** bridge)
{
	int pin = d->interrupt_pin;
	if (!pin)
		return -1;
	while (d->bus->parent) {
		pin = pci_interrupt_pin_swizzle(d, pin);
		d = d->bus->bridge_dev;
	}
	*bridge = d;
	return pin;
}

// Makes the same climb but updates the caller's pin in place and returns the slot on the root bus.
int pci_swizzle_to_root_slot(pci_dev* d, int* pin)
{
	while (d->bus->parent) {
		*pin = pci_interrupt_pin_swizzle(d, *pin);
		d = d->bus->bridge_dev;
	}
	return static_cast<int>(pci_slot_of(d->slot_function));
}

// The result names the interrupt mode in use: 0 for neither, 1 for MSI, 2 for MSI-X.
int pci_lost_interrupt(pci_dev* d)
{
	pci_dev* b = d->bus->bridge_dev;
	printk(KERN_ERR "pci %s: Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", pci_name(d),
		b ? pci_name(b) : "none", b ? b->vendor : 0, b ? b->device : 0);
	int r;
	const char* cause;
	if (!d->msi_on && !d->msix_on) {
		cause = "unknown cause (not MSI or ACPI)";
		r = 0;
	} else if (d->msix_on) {
		cause = "MSIX routing failure";
		r = 2;
	} else {
		cause = "MSI routing failure";
		r = 1;
	}
	printk(KERN_ERR "pci %s: %s\n", pci_name(d), cause);
	printk(KERN_ERR "pci %s: Please report to the Zuvex developers' list\n", pci_name(d));
	WARN_ON(1);
	return r;
}

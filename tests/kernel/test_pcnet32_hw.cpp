// PCnet32 register access and chip tables: the layout detection on the
// register model, the chip table, option values, ring sizes and the
// logical address filter; and QEMU's own 79C970A when one is on the bus.
#include "pcnet32_model.h"
#include <zuvex/ktest.h>
#include <zuvex/pci.h>

namespace {

constexpr u8 mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };

void pcnet32_detect_layouts(ktest_ctx* t)
{
	static pcnet32_model m;
	m.dwio_only = false;
	m.init(0x2621003, mac);
	KT_EXPECT_EQ(t, pcnet32_detect_io(&pcnet32_model_access, m.base()), &pcnet32_model_wio);
	KT_EXPECT_EQ(t, m.rap, 88);
	// A chip left in 32-bit mode answers only the 32-bit layout.
	m.dwio_only = true;
	m.init(0x2621003, mac);
	KT_EXPECT_EQ(t, pcnet32_detect_io(&pcnet32_model_access, m.base()), &pcnet32_model_dwio);
	// A running chip that a reset does not stop is nobody's.
	m.dwio_only = false;
	m.init(0x2621003, mac);
	m.dead = true;
	KT_EXPECT_EQ(t, pcnet32_detect_io(&pcnet32_model_access, m.base()), nullptr);
	m.dead = false;
}

void pcnet32_chip_table(ktest_ctx* t)
{
	struct row {
		u32 version;
		bool pci;
		const char* name;   // null: refused
		bool fdx, mii;
	};
	const row rows[] = {
		{ 0x2420003, true, "PCnet/PCI 79C970", false, false },
		{ 0x2430003, true, "PCnet/PCI 79C970", false, false },
		{ 0x2430003, false, "PCnet/32 79C965", false, false },
		{ 0x2621003, true, "PCnet/PCI II 79C970A", true, false },
		{ 0x12623003, true, "PCnet/FAST 79C971", true, true },
		{ 0x2624003, true, "PCnet/FAST+ 79C972", true, true },
		{ 0x2625003, true, "PCnet/FAST III 79C973", true, true },
		{ 0x2626003, true, "PCnet/Home 79C978", true, false },
		{ 0x2627003, true, "PCnet/FAST III 79C975", true, true },
		{ 0x2628003, true, "PCnet/PRO 79C976", true, true },
		{ 0x2621001, true, nullptr, false, false },   // low bits must be 3
		{ 0x2629003, true, nullptr, false, false },
	};
	for (const row& r : rows) {
		const pcnet32_chip_info* c = pcnet32_chip_lookup(r.version, r.pci);
		if (!r.name) {
			KT_EXPECT_EQ(t, c, nullptr);
			continue;
		}
		KT_ASSERT(t, c);
		KT_EXPECT(t, !strcmp(c->name, r.name));
		KT_EXPECT_EQ(t, c->fdx, r.fdx);
		KT_EXPECT_EQ(t, c->mii, r.mii);
	}
	KT_EXPECT(t, pcnet32_chip_lookup(0x2623003, true)->fset);
	KT_EXPECT(t, !pcnet32_chip_lookup(0x2625003, true)->fset);
	KT_EXPECT(t, pcnet32_chip_lookup(0x2626003, true)->homepna);
}

void pcnet32_options_and_rings(ktest_ctx* t)
{
	const u8 want[16] = { 0x04, 0x00, 0x00, 0x04, 0x81, 0x04, 0x04, 0x04, 0x04, 0x03, 0x83, 0x03, 0x01, 0x43,
		0xC3, 0x04 };
	for (int i = 0; i < 16; i++)
		KT_EXPECT_EQ(t, pcnet32_option_bits(i), want[i]);
	KT_EXPECT_EQ(t, pcnet32_option_bits(16), PCNET32_PORT_ASEL);
	KT_EXPECT_EQ(t, pcnet32_option_bits(-1), PCNET32_PORT_ASEL);

	struct { unsigned req, log2; } rings[] = { { 100, 7 }, { 1, 2 }, { 1000, 9 }, { 0, 2 }, { 16, 4 }, { 17, 5 },
		{ 512, 9 } };
	for (auto r : rings)
		KT_EXPECT_EQ(t, pcnet32_ring_log2(r.req, 512), r.log2);

	const u8 zero[6] = {}, group[6] = { 1, 0, 0x5E, 0, 0, 1 };
	KT_EXPECT(t, pcnet32_valid_unicast(mac));
	KT_EXPECT(t, !pcnet32_valid_unicast(zero));
	KT_EXPECT(t, !pcnet32_valid_unicast(group));
}

// Filter bits worked out on the host (CRC-32 of the address, least
// significant bit first, from all ones, without the final inversion).
void pcnet32_filter_bits(ktest_ctx* t)
{
	struct {
		u8 addr[6];
		unsigned word, bit;
	} rows[] = {
		{ { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 }, 3, 6 },
		{ { 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 }, 1, 7 },
		{ { 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF }, 1, 3 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, 2, 15 },
		{ { 0x01, 0x80, 0xC2, 0x00, 0x00, 0x00 }, 3, 10 },
	};
	u16 all[4] = {};
	for (auto& r : rows) {
		u16 f[4] = {};
		pcnet32_filter_add(f, r.addr);
		for (unsigned w = 0; w < 4; w++)
			KT_EXPECT_EQ(t, f[w], w == r.word ? static_cast<u16>(1u << r.bit) : 0);
		pcnet32_filter_add(all, r.addr);
	}
	KT_EXPECT_EQ(t, all[1], (1u << 7) | (1u << 3));
	KT_EXPECT_EQ(t, all[3], (1u << 6) | (1u << 10));
}

void pcnet32_mdio_through_bcr(ktest_ctx* t)
{
	static pcnet32_model m;
	m.init(0x2623003, mac);
	m.phys[5].init(0x0022, 0x561B, 0x01E1, 0x45E1);
	KT_EXPECT_EQ(t, pcnet32_mdio_read_raw(&pcnet32_model_wio, m.base(), 5, mii_reg::PHYSID2), 0x561B);
	KT_EXPECT_EQ(t, m.bcr[33], (5 << 5) | 3);
	KT_EXPECT_EQ(t, pcnet32_mdio_read_raw(&pcnet32_model_wio, m.base(), 6, mii_reg::PHYSID1), 0xFFFF);
	pcnet32_mdio_write_raw(&pcnet32_model_wio, m.base(), 5, mii_reg::ADVERTISE, 0x0061);
	KT_EXPECT_EQ(t, m.phys[5].regs[mii_reg::ADVERTISE], 0x0061);
}

KTEST_SUITE(pcnet32_hw, KTEST_CASE(pcnet32_detect_layouts), KTEST_CASE(pcnet32_chip_table),
	KTEST_CASE(pcnet32_options_and_rings), KTEST_CASE(pcnet32_filter_bits), KTEST_CASE(pcnet32_mdio_through_bcr));

// QEMU's device: a 79C970A on 16-bit ports, the station address given on
// its command line in both the PROM and CSR12-14.
pci_dev* qemu_pcnet() { return pci_get_device(0x1022, 0x2000, nullptr); }
bool qemu_pcnet_present()
{
	pci_dev* d = qemu_pcnet();
	pci_dev_put(d);
	return d != nullptr;
}

void pcnet32_qemu_chip(ktest_ctx* t)
{
	pci_dev* d = qemu_pcnet();
	KT_ASSERT(t, d);
	KT_ASSERT_EQ(t, pci_enable_device(d), 0);
	unsigned long base = d->resources[0].start;
	KT_EXPECT_EQ(t, pci_resource_len(d, 0), PCNET32_IO_SIZE);
	const pcnet32_io_ops* io = pcnet32_detect_io(&pcnet32_port_access, base);
	KT_EXPECT_EQ(t, io, &pcnet32_wio);
	if (io) {
		u32 version = io->read_csr(base, 88) | (static_cast<u32>(io->read_csr(base, 89)) << 16);
		const pcnet32_chip_info* c = pcnet32_chip_lookup(version, true);
		KT_ASSERT(t, c);
		KT_EXPECT(t, !strcmp(c->name, "PCnet/PCI II 79C970A"));
		for (int i = 0; i < 6; i++)
			KT_EXPECT_EQ(t, pcnet32_port_access.read_prom(base, i), mac[i]);
		for (int i = 0; i < 3; i++) {
			u16 w = io->read_csr(base, 12 + i);
			KT_EXPECT_EQ(t, w, static_cast<u16>(mac[2 * i] | (mac[2 * i + 1] << 8)));
		}
	}
	pci_disable_device(d);
	pci_dev_put(d);
}

KTEST_SUITE_ENABLED(pcnet32_qemu, qemu_pcnet_present, KTEST_CASE(pcnet32_qemu_chip));

} // namespace

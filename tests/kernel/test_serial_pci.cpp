// PCI serial boards: the layout guess, refusals and per-vendor layouts on
// made-up cards, and QEMU's two-port card driven for real (bound, its
// ports detected as 16550A at BAR offsets 0 and 8, listed, released by
// an unbind through sysfs).
#include "../../drivers/serial/8250_pci.h"
#include "devmodel_util.h"
#include "log_capture.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/ioport.h>
#include <zuvex/ktest.h>
#include <zuvex/pci.h>
#include <zuvex/serial/8250.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// A card that exists only in the test: identity, class and BARs.
pci_dev* fake_card(u16 vendor, u16 device, u32 class_code)
{
	// Zeroed memory leaves every BAR not set by set_bar empty. The card is never registered with
	// the PCI core, so the caller frees it with kfree.
	auto* d = kzalloc_obj<pci_dev>(GFP_KERNEL);
	if (!d)
		return nullptr;
	d->vendor = vendor;
	d->device = device;
	d->class_code = class_code;
	return d;
}

void set_bar(pci_dev* d, int bar, u32 start, u32 len, u32 flags)
{
	d->resources[bar].start = start;
	// The end is inclusive: start 0xc000 with length 16 ends at 0xc00f.
	d->resources[bar].end = start + len - 1;
	d->resources[bar].flags = flags;
}

void guess_one_io_bar(ktest_ctx* t)
{
	pci_dev* d = fake_card(0x1234, 0x0001, 0x070002);
	KT_ASSERT(t, d);
	set_bar(d, 0, 0xc000, 16, RESOURCE_IO);
	// The guess writes its result into the board, so it gets a copy and the shared table keeps its
	// entry.
	pci_serial_board b = pci_serial_boards[0];
	KT_ASSERT_EQ(t, serial_pci_guess_board(d, &b), 0);
	// A port takes 8 bytes of I/O space, so a 16-byte BAR gives two.
	KT_EXPECT_EQ(t, b.num_ports, 2u);
	KT_EXPECT_EQ(t, b.base_baud, 115200u);
	KT_EXPECT_EQ(t, b.flags, 0u);
	// The default layout puts them at offsets 0 and 8 of BAR 0.
	const pci_serial_quirk* q = find_quirk(d);
	KT_ASSERT(t, q && q->setup);
	// The extra room is for the line numbers at the end of the structure, one int per port.
	auto* priv = static_cast<pci_serial_private*>(kzalloc(sizeof(pci_serial_private) + 2 * sizeof(int), GFP_KERNEL));
	KT_ASSERT(t, priv);
	priv->dev = d;
	uart_port_rec port{};
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(t, q->setup(priv, &b, &port, i), 0);
		KT_EXPECT_EQ(t, port.iobase, 0xc000ul + 8 * static_cast<unsigned>(i));
		KT_EXPECT_EQ(t, port.iotype, UPIO_PORT);
	}
	kfree(priv);

	// Consecutive 8-byte I/O BARs: one port each.
	memset(d->resources, 0, sizeof(d->resources));
	// Each BAR starts where the one before ends, which the guess needs to take them as a row of
	// ports.
	set_bar(d, 1, 0xd000, 8, RESOURCE_IO);
	set_bar(d, 2, 0xd008, 8, RESOURCE_IO);
	set_bar(d, 3, 0xd010, 8, RESOURCE_IO);
	// Memory BARs on both sides of the row must not be counted as ports.
	set_bar(d, 0, 0xfe000000, 4096, RESOURCE_MEM);
	set_bar(d, 5, 0xfe001000, 4096, RESOURCE_MEM);
	// Start from a fresh copy, as the first guess has already changed b.
	b = pci_serial_boards[0];
	KT_ASSERT_EQ(t, serial_pci_guess_board(d, &b), 0);
	KT_EXPECT_EQ(t, b.num_ports, 3u);
	// The low bits carry the number of the first I/O BAR, here 1, and FL_BASE_BARS says that each
	// port has its own BAR.
	KT_EXPECT_EQ(t, b.flags, 1u | FL_BASE_BARS);
	kfree(d);
}

void guess_refusals(ktest_ctx* t)
{
	struct {
		u16 vendor, device;
		u32 cls;
	} cases[] = {
		{ 0x10b9, 0x5457, 0x070300 },   // the soft modem
		{ 0x1234, 0x0002, 0x070007 },   // programming interface 7
		{ 0x1234, 0x0003, 0x070100 },   // a parallel port
		{ 0x1234, 0x0004, 0x070200 },   // multiport: named cards only
	};
	for (auto& c : cases) {
		pci_dev* d = fake_card(c.vendor, c.device, c.cls);
		KT_ASSERT(t, d);
		// A BAR that would do for one port, so the refusal can only come from the card's identity
		// or class.
		set_bar(d, 0, 0xc000, 8, RESOURCE_IO);
		pci_serial_board b = pci_serial_boards[0];
		KT_EXPECT_EQ(t, serial_pci_guess_board(d, &b), -ENODEV);
		kfree(d);
	}
	// Two I/O BARs that are not both 8 bytes long.
	pci_dev* d = fake_card(0x1234, 0x0005, 0x070002);
	KT_ASSERT(t, d);
	set_bar(d, 0, 0xc000, 8, RESOURCE_IO);
	// Neither layout fits: there is more than one I/O BAR, and the second is 16 bytes long.
	set_bar(d, 1, 0xc100, 16, RESOURCE_IO);
	pci_serial_board b = pci_serial_boards[0];
	KT_EXPECT_EQ(t, serial_pci_guess_board(d, &b), -ENODEV);
	kfree(d);
}

void board_index_refused(ktest_ctx* t)
{
	pci_dev* d = fake_card(0x1234, 0x0006, 0x070002);
	KT_ASSERT(t, d);
	// PCI_SERIAL_BOARDS is one past the last valid index, the smallest value the probe must
	// refuse.
	pci_id_entry e = { 0x1234, 0x0006, 0xffffffff, 0xffffffff, 0, 0, PCI_SERIAL_BOARDS };
	// Has to exist before the probe runs, so that the message lands in it.
	log_capture log;
	KT_EXPECT_EQ(t, serial_pci_driver.probe(d, &e), -EINVAL);
	// The number in the text is the table size, so it changes when a board is added.
	KT_EXPECT(t, strstr(log.text(), "pci_init_one: invalid driver_data: 81\n"));
	kfree(d);
}

void timedia_four_ports(ktest_ctx* t)
{
	pci_dev* d = fake_card(0x1409, 0x7168, 0x070002);
	KT_ASSERT(t, d);
	// The init hook finds the port count by the subsystem device; the vendor and device ids only
	// select the quirk.
	d->subsystem_vendor = 0x1409;
	d->subsystem_device = 0x4056;
	set_bar(d, 0, 0xc000, 16, RESOURCE_IO);
	set_bar(d, 1, 0xc100, 16, RESOURCE_IO);
	const pci_serial_quirk* q = find_quirk(d);
	KT_ASSERT(t, q && q->init);
	KT_EXPECT_EQ(t, q->init(d), 4);
	auto* priv = static_cast<pci_serial_private*>(kzalloc(sizeof(pci_serial_private) + 4 * sizeof(int), GFP_KERNEL));
	KT_ASSERT(t, priv);
	priv->dev = d;
	const pci_serial_board* b = &pci_serial_boards[1];
	// Two ports per 16-byte BAR, 8 bytes apart: ports 0 and 1 lie in BAR 0, ports 2 and 3 in BAR
	// 1.
	const unsigned long want[] = { 0xc000, 0xc008, 0xc100, 0xc108 };
	uart_port_rec port{};
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(t, q->setup(priv, b, &port, i), 0);
		KT_EXPECT_EQ(t, port.iobase, want[i]);
	}
	// Only the subsystem id changes, so the 0 shows that the count came from the list and not from
	// the BARs.
	d->subsystem_device = 0x1234;
	KT_EXPECT_EQ(t, q->init(d), 0);   // not listed: the board's count
	kfree(priv);
	kfree(d);
}

// QEMU's pci-serial-2x (1b36:0003): a 16-byte I/O BAR with two 16550A.
// The reference the look-up took goes with the holder.
struct qemu_card {
	pci_dev* d = pci_get_device(0x1b36, 0x0003, nullptr);
	~qemu_card()
	{
		if (d)
			pci_dev_put(d);
	}
};

void qemu_two_port_card(ktest_ctx* t)
{
	qemu_card card;
	pci_dev* d = card.d;
	KT_ASSERT(t, d);
	KT_EXPECT(t, d->driver == &serial_pci_driver);
	auto* priv = static_cast<pci_serial_private*>(dev_get_drvdata(&d->core_device));
	KT_ASSERT(t, priv);
	// An assertion rather than an expectation, because the loops below read line[0] and line[1].
	KT_ASSERT_EQ(t, priv->nr, 2u);
	for (unsigned i = 0; i < 2; i++) {
		KT_EXPECT_STREQ(t, serial8250_port_type_name(priv->line[i]), "16550A");
		printk(KERN_INFO "ktest: pci serial port %u is ttyS%d\n", i, priv->line[i]);
	}
	// Listed with their I/O bases.
	sysfs_as_root root("proc");
	KT_ASSERT(t, root.ok());
	// Static to keep 2 KB off the small kernel stack.
	static char buf[2048];
	KT_ASSERT(t, read_file("/tty/driver/serial", buf, sizeof(buf)) > 0);
	for (unsigned i = 0; i < 2; i++) {
		char want[64];
		// Only the start of the entry is compared, as counters and signals may follow. A BAR at
		// 0xc000 gives port:0000C008 for port 1.
		snprintf(want, sizeof(want), "%d: uart:16550A port:%08X", priv->line[i],
			static_cast<unsigned>(d->resources[0].start + 8 * i));
		if (!strstr(buf, want))
			ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in\n%s", want, buf);
	}
}

void qemu_card_unbind_releases_ports(ktest_ctx* t)
{
	qemu_card card;
	pci_dev* d = card.d;
	KT_ASSERT(t, d);
	auto* priv = static_cast<pci_serial_private*>(dev_get_drvdata(&d->core_device));
	KT_ASSERT(t, priv && priv->nr == 2);
	// Copied out before the unbind, because the driver's data must not be read once the driver has
	// let go of the card.
	int lines[2] = { priv->line[0], priv->line[1] };
	{
		sysfs_as_root root;
		KT_ASSERT(t, root.ok());
		KT_EXPECT(t, write_file("/bus/pci/drivers/serial/unbind", pci_name(d)) > 0);
	}
	KT_EXPECT(t, d->driver == nullptr);
	// Type 0 marks a slot without a port, so both lines must have been given back.
	for (int l : lines)
		KT_EXPECT_EQ(t, serial8250_port_type(l), 0u);
	{
		// Bind again so that later tests find the card working; this also shows that the unbind
		// left nothing to block a new probe.
		sysfs_as_root root;
		KT_ASSERT(t, root.ok());
		KT_EXPECT(t, write_file("/bus/pci/drivers/serial/bind", pci_name(d)) > 0);
	}
	KT_EXPECT(t, d->driver == &serial_pci_driver);
	// Fetched anew, since the second probe sets up its own data and may get other line numbers.
	priv = static_cast<pci_serial_private*>(dev_get_drvdata(&d->core_device));
	KT_ASSERT(t, priv && priv->nr == 2);
	KT_EXPECT_STREQ(t, serial8250_port_type_name(priv->line[0]), "16550A");
}

// The temporary lives until the comparison is done and then drops its reference.
bool have_qemu_card() { return qemu_card().d != nullptr; }

// QEMU's one-port pci-serial (1b36:0002): one port, found by the guess too.
void qemu_one_port_card(ktest_ctx* t)
{
	pci_dev* d = pci_get_device(0x1b36, 0x0002, nullptr);
	KT_ASSERT(t, d);
	KT_EXPECT(t, d->driver == &serial_pci_driver);
	auto* priv = static_cast<pci_serial_private*>(dev_get_drvdata(&d->core_device));
	// A plain branch instead of KT_ASSERT, which would leave the test early and skip the
	// pci_dev_put below.
	if (priv) {
		KT_EXPECT_EQ(t, priv->nr, 1u);
		KT_EXPECT_STREQ(t, serial8250_port_type_name(priv->line[0]), "16550A");
	} else {
		ktest_fail(t, __FILE__, __LINE__, "no ports");
	}
	pci_dev_put(d);
}

bool have_one_port_card()
{
	pci_dev* d = pci_get_device(0x1b36, 0x0002, nullptr);
	if (d)
		pci_dev_put(d);
	// Only the pointer's value is tested here; the reference is already gone, so the device must
	// not be touched.
	return d != nullptr;
}

} // namespace

// These need no hardware, as their cards are made up; the two suites below run only if the look-up
// finds the real card.
KTEST_SUITE(serial_pci, KTEST_CASE(guess_one_io_bar), KTEST_CASE(guess_refusals), KTEST_CASE(board_index_refused),
	KTEST_CASE(timedia_four_ports));
KTEST_SUITE_ENABLED(serial_pci_card, have_qemu_card, KTEST_CASE(qemu_two_port_card),
	KTEST_CASE(qemu_card_unbind_releases_ports));
KTEST_SUITE_ENABLED(serial_pci_one, have_one_port_card, KTEST_CASE(qemu_one_port_card));

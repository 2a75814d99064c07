// The PCI serial driver's records, shared with its in-kernel tests.
#pragma once
#include <zuvex/pci.h>
#include <zuvex/serial/serial_core.h>

// Board flags: the first BAR in bits 0-2, one BAR per port, no interrupt,
// ports capped by the BAR's size.
constexpr u32 FL_BASE_MASK = 0x0007, FL_BASE_BARS = 0x0008, FL_NOIRQ = 0x0080, FL_REGION_SZ_CAP = 0x0100;
constexpr int PCI_SERIAL_BOARDS = 81;

struct pci_serial_board {
	u32 flags;
	unsigned num_ports;
	unsigned base_baud;
	unsigned uart_offset;
	unsigned reg_shift;
	unsigned first_offset;
};

struct pci_serial_private;

struct pci_serial_quirk {
	u32 vendor, device, subvendor, subdevice;
	int (*init)(pci_dev*);
	int (*setup)(pci_serial_private*, const pci_serial_board*, uart_port_rec*, int idx);
	void (*exit)(pci_dev*);
};

struct pci_serial_private {
	pci_dev* dev;
	unsigned nr;
	void* remapped_bar[6];
	const pci_serial_quirk* quirk;
	int line[];
};

extern const pci_serial_board pci_serial_boards[PCI_SERIAL_BOARDS];
extern pci_driver_record serial_pci_driver;

// The layout guessed from a card's class and BARs into board (a copy of
// row 0 or of the named row); -ENODEV when it cannot be.
[[nodiscard]] int serial_pci_guess_board(pci_dev* dev, pci_serial_board* board);
[[nodiscard]] const pci_serial_quirk* find_quirk(pci_dev* dev);
[[nodiscard]] pci_serial_private* pciserial_init_ports(pci_dev* dev, const pci_serial_board* board);
void pciserial_remove_ports(pci_serial_private* priv);

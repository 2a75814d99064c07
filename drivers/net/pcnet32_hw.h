// The AMD PCnet32 family's registers as the driver reaches them: the two
// I/O layouts, the descriptors and initialisation block the chip reads
// from memory, the chip table and the logical address filter.  Register
// names follow the data sheets: CSRn (control and status) and BCRn (bus
// configuration).
#pragma once
#include <zuvex/types.h>

// One I/O layout (16-bit or 32-bit access); base is the card's port base.
struct pcnet32_io_ops {
	u16 (*read_csr)(unsigned long base, int index);
	void (*write_csr)(unsigned long base, int index, u16 val);
	u16 (*read_bcr)(unsigned long base, int index);
	void (*write_bcr)(unsigned long base, int index, u16 val);
	u16 (*read_rap)(unsigned long base);
	void (*write_rap)(unsigned long base, u16 val);
	void (*reset)(unsigned long base);
};

extern const pcnet32_io_ops pcnet32_wio;    // 16-bit ports
extern const pcnet32_io_ops pcnet32_dwio;   // 32-bit ports

// How a probe reaches a card: its two layouts (tried in this order) and
// the station address PROM in the first bytes of its I/O space.  Cards on
// ports use pcnet32_port_access; the register model of the tests has its own.
struct pcnet32_bus_access {
	const pcnet32_io_ops* layouts[2];
	u8 (*read_prom)(unsigned long base, int offset);
};
extern const pcnet32_bus_access pcnet32_port_access;

constexpr unsigned PCNET32_IO_SIZE = 0x20;
constexpr unsigned PCNET32_PORT_RDP = 0x10, PCNET32_WIO_RAP = 0x12, PCNET32_WIO_RESET = 0x14,
	PCNET32_WIO_BDP = 0x16, PCNET32_DWIO_RAP = 0x14, PCNET32_DWIO_RESET = 0x18, PCNET32_DWIO_BDP = 0x1C;

// Resets the card through the 16-bit layout and picks the first layout
// that answers (CSR0 reads STOP and the address port keeps 88); null when
// neither does.
[[nodiscard]] const pcnet32_io_ops* pcnet32_detect_io(const pcnet32_bus_access* bus, unsigned long base);

// CSR0 bits and values.
constexpr u16 CSR0_INIT = 0x0001, CSR0_START = 0x0002, CSR0_STOP = 0x0004, CSR0_TXPOLL = 0x0008,
	CSR0_INTEN = 0x0040, CSR0_IDON = 0x0100, CSR0_INTR = 0x0080, CSR0_MERR = 0x0800, CSR0_MISS = 0x1000,
	CSR0_BABL = 0x4000, CSR0_ERR = 0x8000;
constexpr u16 CSR0_NORMAL = CSR0_START | CSR0_INTEN;
constexpr u16 CSR0_INTMASK = 0x8F00;   // the causes the interrupt handler serves
constexpr u16 CSR3_MASK_ALL = 0x5F00;
constexpr u16 CSR4_VALUE = 0x0915;     // automatic transmit padding among others
constexpr u16 CSR5_SPND = 0x0001;
constexpr u16 CSR15_PROM = 0x8000;
constexpr u16 CSR15_LOOPBACK = 0x0044;

// Software style (BCR20): 32-bit structures while running, 16-bit style
// otherwise.
constexpr u16 BCR20_SWSTYLE_32 = 2, BCR20_SWSTYLE_16 = 4;

// Receive descriptor (software style 2).
struct pcnet32_rx_head {
	u32 base;
	s16 buf_length;   // negative buffer size
	s16 status;
	u32 msg_length;   // low 12 bits: received bytes with the frame check sequence
	u32 reserved;
};
static_assert(sizeof(pcnet32_rx_head) == 16);

// Transmit descriptor.
struct pcnet32_tx_head {
	u32 base;
	s16 length;       // negative byte count
	s16 status;
	u32 misc;
	u32 reserved;
};
static_assert(sizeof(pcnet32_tx_head) == 16);

constexpr u16 DESC_OWN = 0x8000;
constexpr u16 RX_STATUS_OK = 0x03;   // high byte: start and end of packet, no error
constexpr u16 RX_STATUS_ERR = 0x40, RX_STATUS_STP = 0x02, RX_STATUS_ENP = 0x01;   // high byte
constexpr u16 TX_STATUS_ERR = 0x4000, TX_STATUS_RETRY = 0x1800, TX_STATUS_START = 0x0300;
constexpr u32 TX_MISC_RTRY = 0x04000000, TX_MISC_LCAR = 0x08000000, TX_MISC_LCOL = 0x10000000,
	TX_MISC_UFLO = 0x40000000;

// Initialisation block.
struct pcnet32_init_block {
	u16 mode;
	u16 tlen_rlen;
	u8 phys_addr[6];
	u16 reserved;
	u32 filter[2];
	u32 rx_ring;
	u32 tx_ring;
};
static_assert(sizeof(pcnet32_init_block) == 28);

// Ring sizes and buffers.
constexpr unsigned PKT_BUF_SKB = 1544;   // a receive buffer, 2 bytes of it reserved for IP alignment
constexpr unsigned PKT_BUF_SIZE = PKT_BUF_SKB - 2;
constexpr unsigned TX_RING_DEFAULT = 16, RX_RING_DEFAULT = 32, TX_MAX_RING_SIZE = 512,
	RX_MAX_RING_SIZE = 512;
constexpr unsigned TX_MIN_RING_SIZE = 4, RX_MIN_RING_SIZE = 4;

// Option bits (the low two bits select the port).
constexpr unsigned PCNET32_PORT_AUI = 0x00, PCNET32_PORT_10BT = 0x01, PCNET32_PORT_GPSI = 0x02,
	PCNET32_PORT_MII = 0x03, PCNET32_PORT_PORTSEL = 0x03, PCNET32_PORT_ASEL = 0x04,
	PCNET32_PORT_100 = 0x40, PCNET32_PORT_FD = 0x80;
// The option bits of an options= value (auto-select beyond the table).
[[nodiscard]] unsigned pcnet32_option_bits(int value);

// What the part number of CSR88/89 says about a chip.
struct pcnet32_chip_info {
	u16 part;
	const char* name;
	bool fdx;
	bool mii;
	bool fset;        // burst modes and no transmit underflow (79C971/72)
	bool homepna;     // 79C978
};
// The chip of a version word, null when the part is not one of the family;
// on_pci chooses the name of part 0x2430.
[[nodiscard]] const pcnet32_chip_info* pcnet32_chip_lookup(u32 version, bool on_pci);
constexpr u32 pcnet32_part_of(u32 version) { return (version >> 12) & 0xFFFF; }

// Valid station addresses: not multicast, not all zero.
[[nodiscard]] bool pcnet32_valid_unicast(const u8* addr);

// The logical address filter bit of a multicast address: CRC-32 (least
// significant bit first, from all ones) of the address; the top six bits
// pick one of 64 filter bits.  Sets it in the four filter words.
void pcnet32_filter_add(u16 filter[4], const u8* addr);

// Log2 of a ring size request: the count limited to the maximum, rounded
// up to a power of two, at least 4.
[[nodiscard]] unsigned pcnet32_ring_log2(unsigned requested, unsigned max);

// MII management through BCR33/BCR34 of a chip.
[[nodiscard]] u16 pcnet32_mdio_read_raw(const pcnet32_io_ops* io, unsigned long base, int phy, int reg);
void pcnet32_mdio_write_raw(const pcnet32_io_ops* io, unsigned long base, int phy, int reg, u16 val);

// The PCnet32 driver's adapter record and the operations its files share
// (pcnet32.cpp: probe, rings, transmit, receive, link; pcnet32_ethtool.cpp:
// the ethtool operations and diagnostics).
#pragma once
#include "pcnet32_hw.h"
#include <zuvex/dma-mapping.h>
#include <zuvex/net/mii.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>

struct pci_dev;

// Message classes of the message-enable bits.
constexpr u32 PCNET32_MSG_DRV = 0x1, PCNET32_MSG_PROBE = 0x2, PCNET32_MSG_LINK = 0x4,
	PCNET32_MSG_TIMER = 0x8, PCNET32_MSG_IFDOWN = 0x10, PCNET32_MSG_IFUP = 0x20, PCNET32_MSG_RX_ERR = 0x40,
	PCNET32_MSG_TX_ERR = 0x80, PCNET32_MSG_TX_QUEUED = 0x100, PCNET32_MSG_INTR = 0x200,
	PCNET32_MSG_TX_DONE = 0x400, PCNET32_MSG_RX_STATUS = 0x800, PCNET32_MSG_PKTDATA = 0x1000,
	PCNET32_MSG_HW = 0x2000, PCNET32_MSG_WOL = 0x4000;
// The message level of a debug= value.
[[nodiscard]] u32 pcnet32_msg_level(int debug);

constexpr const char* PCNET32_DRV_NAME = "pcnet32";
constexpr const char* PCNET32_DRV_VERSION = "1.35";
constexpr unsigned PCNET32_MAX_PHYS = 32;
constexpr unsigned long PCNET32_WATCHDOG_TIMEOUT = 2 * HZ;
constexpr int PCNET32_TX_TIMEOUT = 5 * HZ;
constexpr unsigned PCNET32_REGS_PER_PHY = 32;
constexpr unsigned PCNET32_NUM_REGS = 136;
constexpr unsigned PCNET32_TEST_LEN = 1;

struct pcnet32_adapter {
	pcnet32_rx_head* rx_ring;
	pcnet32_tx_head* tx_ring;
	dma_addr_t rx_ring_dma_addr;
	dma_addr_t tx_ring_dma_addr;
	skbuff** rx_skbuff;
	skbuff** tx_skbuff;
	dma_addr_t* rx_dma_addr;
	dma_addr_t* tx_dma_addr;
	pcnet32_init_block* init_block;
	dma_addr_t init_dma_addr;
	pci_dev* pdev;              // null for VL-bus cards and the tests' register model
	device* dma_dev;            // what DMA is mapped for
	const char* name;
	spinlock_t lock;            // the chip registers and both rings
	unsigned cur_rx, cur_tx;    // free-running counters, masked with size - 1
	unsigned dirty_rx, dirty_tx;
	unsigned tx_full : 1;
	unsigned tx_ring_size, rx_ring_size;
	unsigned tx_mod_mask, rx_mod_mask;
	u16 tx_len_bits, rx_len_bits;
	unsigned options;
	u32 chip_version;
	u32 msg_enable;
	unsigned phycount;
	u32 phymask;
	mii_interface mii_if;
	unsigned shared_irq : 1;
	unsigned mii : 1;
	unsigned dxsuflo : 1;       // underflow-safe transmit
	unsigned fdx : 1;           // full duplex capable
	const pcnet32_io_ops* a;
	const pcnet32_bus_access* bus;
	unsigned long ioaddr;
	net_device* dev;
	napi_context napi;
	wheel_timer watchdog_timer;
	wheel_timer blink_timer;
	u16 save_regs[4];           // BCR4-BCR7 around identify
	net_device* next;           // VL-bus cards
	// Tests count what the chip was asked to do.
	unsigned restarts;
};

inline pcnet32_adapter* pcnet32_priv(const net_device* dev) { return static_cast<pcnet32_adapter*>(netdev_priv(dev)); }

// A card to probe: its ports, how to reach them, its PCI function (or
// none) and, without one, the interrupt line when it is known (-1: probe).
struct pcnet32_card {
	unsigned long ioaddr;
	const pcnet32_bus_access* bus;
	pci_dev* pdev;
	device* dma_dev;
	int irq;
	int shared;
};
// The common probe; the new device is returned through *out when given.
[[nodiscard]] int pcnet32_probe_card(const pcnet32_card& card, net_device** out);
// Takes down a device made by pcnet32_probe_card (unregisters and frees).
void pcnet32_remove_card(net_device* dev);

// Shared between the driver's files.
[[nodiscard]] int pcnet32_init_ring(net_device* dev);
void pcnet32_restart(net_device* dev, unsigned csr0_bits);
void pcnet32_purge_tx_ring(net_device* dev);
void pcnet32_purge_rx_ring(net_device* dev);
void pcnet32_free_ring(net_device* dev);
[[nodiscard]] int pcnet32_alloc_ring(net_device* dev, const char* name);
// Asks the chip to suspend (the adapter lock held through g, dropped
// around each wait); 1 when it did, 0 on chips before the 79C970A or when
// it does not within 200 ms.  Clearing CSR5 bit 0 resumes.
[[nodiscard]] int pcnet32_suspend(net_device* dev, spin_irqsave_guard& g, int can_sleep);
void pcnet32_netif_stop(net_device* dev);
void pcnet32_netif_start(net_device* dev);
void pcnet32_check_media(net_device* dev, int verbose);
[[nodiscard]] int pcnet32_mdio_read(net_device* dev, int phy_id, int reg_num);
void pcnet32_mdio_write(net_device* dev, int phy_id, int reg_num, int val);
extern const ethtool_ops pcnet32_ethtool_ops;
extern int pcnet32_rx_copybreak;

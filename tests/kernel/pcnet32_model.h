// A register model of the PCnet32 family for the chips and boards QEMU does
// not have (79C971 to 79C978, MII PHYs, HomePNA), and a clause 22 PHY model
// for the MII library.  The model answers the driver's register layouts
// through I/O operation tables of its own; its base "port" is the model's
// own port base, which stands for the one model in use.
#pragma once
#include "../../drivers/net/pcnet32_hw.h"
#include <asm/page.h>
#include <zuvex/net/mii.h>
#include <zuvex/string.h>

// A PHY: 32 registers, an absent one reads all ones.  The link bit of the
// status register latches low: a read after a loss of link shows no link
// once, whatever the link is now.
struct phy_model {
	bool present = false;
	u16 regs[32] = {};
	bool link = true;
	bool link_lost_latched = false;
	unsigned reads = 0, writes = 0;
	unsigned reg_reads[32] = {};

	void init(u16 id1, u16 id2, u16 advert, u16 lpa)
	{
		present = true;
		memset(regs, 0, sizeof regs);
		regs[mii_reg::BMCR] = BMCR_ANENABLE;
		regs[mii_reg::BMSR] = 0x7809;   // 10/100 capable, autonegotiation able
		regs[mii_reg::PHYSID1] = id1;
		regs[mii_reg::PHYSID2] = id2;
		regs[mii_reg::ADVERTISE] = advert;
		regs[mii_reg::LPA] = lpa;
		link = true;
		link_lost_latched = false;
		reads = writes = 0;
		memset(reg_reads, 0, sizeof reg_reads);
	}
	void drop_link()
	{
		link = false;
		link_lost_latched = true;
	}
	u16 read(int reg)
	{
		reads++;
		reg_reads[reg & 31]++;
		if (!present)
			return 0xFFFF;
		if (reg == mii_reg::BMSR) {
			u16 v = regs[reg] & ~BMSR_LSTATUS;
			if (link && !link_lost_latched)
				v |= BMSR_LSTATUS;
			link_lost_latched = false;
			return v;
		}
		return regs[reg & 31];
	}
	void write(int reg, u16 val)
	{
		writes++;
		if (!present)
			return;
		// Restarting autonegotiation is self-clearing.
		if (reg == mii_reg::BMCR)
			val &= ~(BMCR_RESET | BMCR_ANRESTART);
		regs[reg & 31] = val;
	}
};

// The chip.
struct pcnet32_model {
	u16 csr[128] = {};
	u16 bcr[64] = {};
	u16 rap = 0;
	u8 prom[16] = {};
	bool dwio = false;        // the chip is in 32-bit mode
	bool dwio_only = false;   // the 16-bit layout never answers
	bool dead = false;        // nothing answers (no card)
	phy_model phys[32];
	int phantom_of = -1;      // address 31 mirrors this PHY (79C971/72)
	unsigned resets = 0;
	unsigned inits = 0;
	u32 last_init_block = 0;
	// What INIT read from the initialisation block, and the rings it gave.
	u16 init_mode = 0;
	u32 init_filter[2] = {};
	u32 rx_ring_addr = 0, tx_ring_addr = 0;
	unsigned rx_len = 0, tx_len = 0, rx_idx = 0, tx_idx = 0;
	// The transmitter: frames taken, and an underflow on the next one.
	unsigned frames_sent = 0;
	bool underflow_next = false;

	void init(u32 version, const u8* mac)
	{
		memset(csr, 0, sizeof csr);
		memset(bcr, 0, sizeof bcr);
		rap = 0;
		memcpy(prom, mac, 6);
		prom[14] = prom[15] = 0x57;
		csr[0] = CSR0_STOP;
		for (int i = 0; i < 3; i++)
			csr[12 + i] = static_cast<u16>(mac[2 * i] | (mac[2 * i + 1] << 8));
		csr[88] = static_cast<u16>(version & 0xFFFF);
		csr[89] = static_cast<u16>(version >> 16);
		bcr[4] = 0xC0;    // LED0 register value of a chip without link
		bcr[20] = BCR20_SWSTYLE_16;
		for (phy_model& p : phys)
			p = phy_model{};
		phantom_of = -1;
		dwio = dwio_only;
		resets = inits = 0;
	}
	static constexpr unsigned long BASE = 0xFE00;   // no real card answers there
	static inline pcnet32_model* active = nullptr;
	static pcnet32_model* of(unsigned long) { return active; }
	unsigned long base()
	{
		active = this;
		return BASE;
	}

	phy_model* phy_at(int addr)
	{
		if (addr == 31 && phantom_of >= 0)
			return &phys[phantom_of];
		return &phys[addr & 31];
	}

	u16 read_csr(int i)
	{
		if (i == 0)
			return csr[0];
		return csr[i & 127];
	}
	void write_csr(int i, u16 v)
	{
		if (i != 0) {
			csr[i & 127] = v;
			return;
		}
		// Interrupt causes are cleared by writing ones; the commands act.
		u16 c = csr[0];
		c &= static_cast<u16>(~(v & 0x7F00));
		c = static_cast<u16>((c & ~CSR0_INTEN) | (v & CSR0_INTEN));
		if (v & CSR0_STOP) {
			c = CSR0_STOP;
		} else {
			if (v & CSR0_INIT) {
				inits++;
				last_init_block = static_cast<u32>(csr[1]) | (static_cast<u32>(csr[2]) << 16);
				read_init_block();
				c = static_cast<u16>((c & ~CSR0_STOP) | CSR0_IDON | CSR0_INIT);
			}
			if (v & CSR0_START)
				c = static_cast<u16>((c & ~CSR0_STOP) | CSR0_START | 0x0030);
		}
		csr[0] = c;
		// Starting polls the transmit ring, as a demand does.
		if ((v & (CSR0_TXPOLL | CSR0_START)) && (c & CSR0_START))
			transmit();
	}
	void read_init_block()
	{
		const auto* ib = __va<const pcnet32_init_block>(last_init_block);
		init_mode = ib->mode;
		init_filter[0] = ib->filter[0];
		init_filter[1] = ib->filter[1];
		rx_len = 1u << ((ib->tlen_rlen >> 4) & 0xF);
		tx_len = 1u << ((ib->tlen_rlen >> 12) & 0xF);
		rx_ring_addr = ib->rx_ring;
		tx_ring_addr = ib->tx_ring;
		rx_idx = tx_idx = 0;
	}
	// Sends every descriptor the driver gave it, in ring order.
	void transmit()
	{
		for (;;) {
			auto* d = __va<pcnet32_tx_head>(tx_ring_addr) + tx_idx;
			u16 status = static_cast<u16>(d->status);
			if (!(status & DESC_OWN))
				break;
			if (underflow_next) {
				underflow_next = false;
				d->misc = TX_MISC_UFLO;
				d->status = static_cast<s16>((status & ~DESC_OWN) | TX_STATUS_ERR);
			} else {
				d->misc = 0;
				d->status = static_cast<s16>(status & ~DESC_OWN);
				frames_sent++;
				if ((csr[15] & CSR15_LOOPBACK) == CSR15_LOOPBACK)
					loop_back(d);
			}
			tx_idx = (tx_idx + 1) % tx_len;
			csr[0] |= 0x0200 | CSR0_INTR;   // transmit interrupt
		}
	}
	// Internal loopback: the frame comes back into the receive ring.
	void loop_back(const pcnet32_tx_head* t)
	{
		auto* d = __va<pcnet32_rx_head>(rx_ring_addr) + rx_idx;
		if (!(static_cast<u16>(d->status) & DESC_OWN))
			return;
		unsigned len = static_cast<unsigned>(-t->length) & 0xFFF;
		memcpy(__va<void>(d->base), __va<const void>(t->base), len);
		d->msg_length = len + 4;
		d->status = static_cast<s16>(RX_STATUS_OK << 8);
		rx_idx = (rx_idx + 1) % rx_len;
	}
	// Hands the driver a received frame: the message length (with the
	// frame check sequence) and the status byte; false when the driver has
	// no descriptor for it.
	bool receive(u32 msg_length, u8 status_hi)
	{
		auto* d = __va<pcnet32_rx_head>(rx_ring_addr) + rx_idx;
		if (static_cast<u16>(d->status) & DESC_OWN) {
			d->msg_length = msg_length;
			d->status = static_cast<s16>(status_hi << 8);
			rx_idx = (rx_idx + 1) % rx_len;
			csr[0] |= 0x0400 | CSR0_INTR;
			return true;
		}
		return false;
	}
	// QEMU's way of handing over a frame, in two stores: the descriptor
	// goes back to the driver with only its start bit (the length still
	// the one of the buffer's last frame), then the end bit, the length and
	// the receive interrupt follow.
	bool receive_started()
	{
		auto* d = __va<pcnet32_rx_head>(rx_ring_addr) + rx_idx;
		if (!(static_cast<u16>(d->status) & DESC_OWN))
			return false;
		d->status = static_cast<s16>(RX_STATUS_STP << 8);
		return true;
	}
	void receive_finished(u32 msg_length)
	{
		auto* d = __va<pcnet32_rx_head>(rx_ring_addr) + rx_idx;
		d->msg_length = msg_length;
		d->status = static_cast<s16>(RX_STATUS_OK << 8);
		rx_idx = (rx_idx + 1) % rx_len;
		csr[0] |= 0x0400 | CSR0_INTR;
	}
	u16 read_bcr(int i)
	{
		if (i == 34) {
			int addr = (bcr[33] >> 5) & 0x1F;
			return phy_at(addr)->read(bcr[33] & 0x1F);
		}
		return bcr[i & 63];
	}
	void write_bcr(int i, u16 v)
	{
		if (i == 34) {
			int addr = (bcr[33] >> 5) & 0x1F;
			phy_at(addr)->write(bcr[33] & 0x1F, v);
			return;
		}
		bcr[i & 63] = v;
	}
	void reset()
	{
		resets++;
		csr[0] = CSR0_STOP;
		csr[3] = csr[4] = csr[15] = 0;
		bcr[20] = BCR20_SWSTYLE_16;
	}
};

namespace pcnet32_model_io {

inline u16 w_read_csr(unsigned long b, int i)
{
	auto* m = pcnet32_model::of(b);
	return (m->dead || m->dwio) ? 0xFFFF : m->read_csr(i);
}
inline void w_write_csr(unsigned long b, int i, u16 v) { auto* m = pcnet32_model::of(b); if (!m->dead && !m->dwio) m->write_csr(i, v); }
inline u16 w_read_bcr(unsigned long b, int i) { auto* m = pcnet32_model::of(b); return (m->dead || m->dwio) ? 0xFFFF : m->read_bcr(i); }
inline void w_write_bcr(unsigned long b, int i, u16 v) { auto* m = pcnet32_model::of(b); if (!m->dead && !m->dwio) m->write_bcr(i, v); }
inline u16 w_read_rap(unsigned long b) { auto* m = pcnet32_model::of(b); return (m->dead || m->dwio) ? 0xFFFF : m->rap; }
inline void w_write_rap(unsigned long b, u16 v) { auto* m = pcnet32_model::of(b); if (!m->dead && !m->dwio) m->rap = v; }
inline void w_reset(unsigned long b) { auto* m = pcnet32_model::of(b); if (!m->dead && !m->dwio) m->reset(); }

inline u16 d_read_csr(unsigned long b, int i) { auto* m = pcnet32_model::of(b); return m->dead ? 0xFFFF : m->read_csr(i); }
inline void d_write_csr(unsigned long b, int i, u16 v) { auto* m = pcnet32_model::of(b); if (!m->dead) m->write_csr(i, v); }
inline u16 d_read_bcr(unsigned long b, int i) { auto* m = pcnet32_model::of(b); return m->dead ? 0xFFFF : m->read_bcr(i); }
inline void d_write_bcr(unsigned long b, int i, u16 v) { auto* m = pcnet32_model::of(b); if (!m->dead) m->write_bcr(i, v); }
inline u16 d_read_rap(unsigned long b) { auto* m = pcnet32_model::of(b); return m->dead ? 0xFFFF : m->rap; }
inline void d_write_rap(unsigned long b, u16 v) { auto* m = pcnet32_model::of(b); if (!m->dead) m->rap = v; }
inline void d_reset(unsigned long b) { auto* m = pcnet32_model::of(b); if (!m->dead) m->reset(); }
inline u8 prom(unsigned long b, int off) { auto* m = pcnet32_model::of(b); return m->dead ? 0xFF : m->prom[off & 15]; }

} // namespace pcnet32_model_io

inline const pcnet32_io_ops pcnet32_model_wio = { pcnet32_model_io::w_read_csr, pcnet32_model_io::w_write_csr,
	pcnet32_model_io::w_read_bcr, pcnet32_model_io::w_write_bcr, pcnet32_model_io::w_read_rap,
	pcnet32_model_io::w_write_rap, pcnet32_model_io::w_reset };
inline const pcnet32_io_ops pcnet32_model_dwio = { pcnet32_model_io::d_read_csr, pcnet32_model_io::d_write_csr,
	pcnet32_model_io::d_read_bcr, pcnet32_model_io::d_write_bcr, pcnet32_model_io::d_read_rap,
	pcnet32_model_io::d_write_rap, pcnet32_model_io::d_reset };
inline const pcnet32_bus_access pcnet32_model_access = { { &pcnet32_model_wio, &pcnet32_model_dwio },
	pcnet32_model_io::prom };

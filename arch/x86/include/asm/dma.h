// The two 8237 DMA controllers of the ISA bus: channel allocation and the
// register sequences drivers use to program a transfer.  Channels 0-3 move
// bytes (controller 1), 5-7 words (controller 2); 4 cascades the two.
#pragma once
#include <asm/io.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

constexpr unsigned MAX_DMA_CHANNELS = 8;

// Modes (with the channel number in bits 0-1 added by set_dma_mode).
constexpr u8 DMA_MODE_READ = 0x44;      // memory to device, single transfer
constexpr u8 DMA_MODE_WRITE = 0x48;     // device to memory, single transfer
constexpr u8 DMA_MODE_CASCADE = 0xC0;
constexpr u8 DMA_AUTOINIT = 0x10;

extern spinlock_t dma_spin_lock;   // held around every register sequence
extern int isa_dma_bridge_buggy;   // a bridge hangs on ISA DMA: drivers take care

// The system-device class whose resume resets both controllers.
struct sysdev_class;
extern sysdev_class i8237_sysdev_class;

[[nodiscard]] int request_dma(unsigned channel, const char* device_id);
void free_dma(unsigned channel);

namespace i8237 {

constexpr u16 DMA1_MASK_REG = 0x0A, DMA1_MODE_REG = 0x0B, DMA1_CLEAR_FF_REG = 0x0C, DMA1_RESET_REG = 0x0D;
constexpr u16 DMA2_MASK_REG = 0xD4, DMA2_MODE_REG = 0xD6, DMA2_CLEAR_FF_REG = 0xD8, DMA2_RESET_REG = 0xDA;
constexpr u16 page_port[MAX_DMA_CHANNELS] = { 0x87, 0x83, 0x81, 0x82, 0, 0x8B, 0x89, 0x8A };

constexpr u16 addr_port(unsigned ch) { return ch < 4 ? static_cast<u16>(2 * ch) : static_cast<u16>(0xC0 + 4 * (ch - 4)); }
constexpr u16 count_port(unsigned ch)
{
	return ch < 4 ? static_cast<u16>(2 * ch + 1) : static_cast<u16>(0xC2 + 4 * (ch - 4));
}

} // namespace i8237

[[nodiscard]] inline unsigned long claim_dma_lock() __acquires(dma_spin_lock) __no_lock_analysis
{ return spin_lock_irqsave(&dma_spin_lock); }
inline void release_dma_lock(unsigned long flags) __releases(dma_spin_lock) __no_lock_analysis
{ spin_unlock_irqrestore(&dma_spin_lock, flags); }

inline void enable_dma(unsigned ch)
{
	if (ch < 4)
		outb(static_cast<u8>(ch), i8237::DMA1_MASK_REG);
	else
		outb(static_cast<u8>(ch & 3), i8237::DMA2_MASK_REG);
}
inline void disable_dma(unsigned ch)
{
	if (ch < 4)
		outb(static_cast<u8>(ch | 4), i8237::DMA1_MASK_REG);
	else
		outb(static_cast<u8>((ch & 3) | 4), i8237::DMA2_MASK_REG);
}
// The next address or count byte written is the low one.
inline void clear_dma_ff(unsigned ch) { outb(0, ch < 4 ? i8237::DMA1_CLEAR_FF_REG : i8237::DMA2_CLEAR_FF_REG); }
inline void set_dma_mode(unsigned ch, u8 mode)
{
	outb(static_cast<u8>(mode | (ch & 3)), ch < 4 ? i8237::DMA1_MODE_REG : i8237::DMA2_MODE_REG);
}
// Bits 16-23 of the address (16-bit channels ignore bit 16).
inline void set_dma_page(unsigned ch, u8 page_bits)
{
	if (ch == 4)
		return;
	outb(ch < 4 ? page_bits : static_cast<u8>(page_bits & 0xFE), i8237::page_port[ch]);
}
// A physical address below 16 MiB; word channels count in words and
// cannot cross a 128 KiB boundary, byte channels a 64 KiB one.
inline void set_dma_addr(unsigned ch, u32 addr)
{
	set_dma_page(ch, static_cast<u8>(addr >> 16));
	u32 a = ch < 4 ? addr : addr >> 1;
	outb(static_cast<u8>(a), i8237::addr_port(ch));
	outb(static_cast<u8>(a >> 8), i8237::addr_port(ch));
}
// count: bytes to move (1..65536 for byte channels, even and up to 131072
// for word channels); the controller holds count - 1.
inline void set_dma_count(unsigned ch, u32 count)
{
	u32 c = (ch < 4 ? count : count >> 1) - 1;
	outb(static_cast<u8>(c), i8237::count_port(ch));
	outb(static_cast<u8>(c >> 8), i8237::count_port(ch));
}
// Bytes still to move (0 when the transfer completed).
inline u32 get_dma_residue(unsigned ch)
{
	u16 port = i8237::count_port(ch);
	u32 c = 1 + inb(port);
	c += static_cast<u32>(inb(port)) << 8;
	c &= 0xFFFF;   // terminal count leaves 0xFFFF: nothing left
	return ch < 4 ? c : c << 1;
}

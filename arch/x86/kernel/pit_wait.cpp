// Busy-waits on PIT channel 2 (gated through port 0x61): needs no
// calibration and works with interrupts off, for the panic countdown and
// the interrupt autoprobe until calibrated delays exist.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <zuvex/types.h>

void pit_channel2_wait_ms(unsigned ms)
{
	constexpr u16 count = 1193;   // 1.193182 MHz / 1000
	while (ms--) {
		irq_save_guard g;
		u8 gate = inb(0x61);
		outb((gate & ~0x02) | 0x01, 0x61);
		outb(0xb0, 0x43);     // channel 2, lobyte/hibyte, mode 0
		outb(count & 0xff, 0x42);
		outb(count >> 8, 0x42);
		for (unsigned long spins = 0; !(inb(0x61) & 0x20) && spins < 10000000; spins++)
			asm volatile("pause");
		outb(gate, 0x61);
	}
}

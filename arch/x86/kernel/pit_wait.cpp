// Busy-waits on PIT channel 2 (gated through port 0x61): needs no
// calibration and works with interrupts off, for the panic countdown and
// the interrupt autoprobe until calibrated delays exist.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/types.h>

void pit_channel2_wait_ms(unsigned ms)
{
	constexpr u16 count = 1193;   // 1.193182 MHz / 1000
	while (ms--) {
		spin_irqsave_guard g(&i8253_lock);
		u8 gate = inb(PIT_GATE);
		pit_channel2_start(0xb0, count);    // channel 2, lobyte/hibyte, mode 0
		for (unsigned long spins = 0; !(inb(PIT_GATE) & 0x20) && spins < 10000000; spins++)
			asm volatile("pause");
		outb(gate, PIT_GATE);
	}
}

// Must be refused by the lock analysis: channel 2 (calibration, the
// busy-wait, the speaker) was programmed with interrupts off but without
// i8253_lock, while the timer channel's sequences on the same command
// register hold it.
#include <asm/irqflags.h>
#include <asm/timer.h>

void pit_channel2_started_without_the_timer_lock(u16 count)
{
	irq_save_guard g;
	pit_channel2_start(0xb0, count);
}

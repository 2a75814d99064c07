// Interrupt autoprobing: start every free line, let a device raise its
// interrupt, and report which line fired.
#include <asm/irqflags.h>
#include <asm/timer.h>
#include <zuvex/async.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>

namespace {

// Held from probe_irq_on to probe_irq_off/probe_irq_mask; a sleeping lock
// once sleeping locks exist (only the boot thread probes until then).
bool probe_in_progress;

// The waits count on PIT channel 2, not the tick: the line being probed
// may be the tick's own, which is then not ticking.
void probe_sleep(unsigned ms)
{
	pit_channel2_wait_ms(ms);
}

void probe_lock()
{
	while (__atomic_exchange_n(&probe_in_progress, true, __ATOMIC_ACQUIRE))
		probe_sleep(1);
}

void probe_unlock()
{
	__atomic_store_n(&probe_in_progress, false, __ATOMIC_RELEASE);
}

} // namespace

unsigned long probe_irq_on()
{
	async_synchronize_full();
	probe_lock();
	for (int i = NR_IRQS - 1; i >= 0; i--) {
		irq_descriptor* d = &irq_desc[i];
		irq_save_guard g;
		if (d->action || (d->status & IRQ_NOPROBE))
			continue;
		if (d->handle_irq == irq_handle_bad_line)
			d->handle_irq = nullptr;
		if (d->chip->trigger_type)
			d->chip->trigger_type(i, 0x10);
		d->chip->start_up(i);
	}
	probe_sleep(20);
	for (int i = NR_IRQS - 1; i >= 0; i--) {
		irq_descriptor* d = &irq_desc[i];
		irq_save_guard g;
		if (d->action || (d->status & IRQ_NOPROBE))
			continue;
		d->status |= IRQ_AUTODETECT | IRQ_WAITING;
		if (d->chip->start_up(i))
			d->status |= IRQ_PENDING;
	}
	probe_sleep(100);
	unsigned long mask = 0;
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_descriptor* d = &irq_desc[i];
		irq_save_guard g;
		if (!(d->status & IRQ_AUTODETECT))
			continue;
		if (!(d->status & IRQ_WAITING)) {
			// Fired on its own: not a candidate.
			d->status &= ~IRQ_AUTODETECT;
			d->chip->shut_down(i);
		} else {
			mask |= 1ul << i;
		}
	}
	return mask;
}

int probe_irq_off(unsigned long)
{
	int found = 0, fired = 0;
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_descriptor* d = &irq_desc[i];
		irq_save_guard g;
		if (!(d->status & IRQ_AUTODETECT))
			continue;
		if (!(d->status & IRQ_WAITING)) {
			if (!fired)
				found = static_cast<int>(i);
			fired++;
		}
		d->status &= ~IRQ_AUTODETECT;
		d->chip->shut_down(i);
	}
	probe_unlock();
	if (fired > 1)
		found = -found;
	return found;
}

unsigned long probe_irq_mask(unsigned long val)
{
	unsigned long mask = 0;
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_descriptor* d = &irq_desc[i];
		irq_save_guard g;
		if (!(d->status & IRQ_AUTODETECT))
			continue;
		if (!(d->status & IRQ_WAITING))
			mask |= 1ul << i;
		d->status &= ~IRQ_AUTODETECT;
		d->chip->shut_down(i);
	}
	probe_unlock();
	return mask & val;
}

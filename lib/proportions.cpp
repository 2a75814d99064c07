// Floating proportions.  The period is counted in global events, so the
// window adapts to the event rate; a local counter is brought up to date
// (halved once per missed period) whenever it is touched.
#include <asm/irqflags.h>
#include <zuvex/compiler.h>
#include <zuvex/proportions.h>
#include <zuvex/string.h>

namespace {

// Readers take the current generation without a lock; a shift change
// switches generations and then waits until no reader uses the old one.
// Until read-copy-update and sleeping locks exist, interrupts off
// serialise the change and no reader can be inside (one processor, no
// preemption), so there is nothing to wait for.
prop_global* prop_get_global(prop_descriptor* pd)
{
	return &pd->pg[__atomic_load_n(&pd->index, __ATOMIC_ACQUIRE)];
}

void global_add(prop_global* pg, u64 n)
{
	irq_save_guard guard;   // a 64-bit update is two stores
	pg->events += n;
}

u64 global_read(prop_global* pg)
{
	irq_save_guard guard;
	return pg->events;
}

int clamp_shift(int shift)
{
	// A shift of 0 would make a period of half an event.
	return shift > PROP_MAX_SHIFT ? PROP_MAX_SHIFT : shift < 1 ? 1 : shift;
}

void adjust_shift(int* pl_shift, unsigned long* pl_period, int new_shift)
{
	int offset = *pl_shift - new_shift;
	if (!offset)
		return;
	if (offset < 0)
		*pl_period <<= -offset;
	else
		*pl_period >>= offset;
	*pl_shift = new_shift;
}

// Brings a local count up to the current global period.
template <typename Local>
void normalise(prop_global* pg, Local* pl)
{
	unsigned long period = 1ul << (pg->shift - 1);
	unsigned long global_period = static_cast<unsigned long>(global_read(pg)) & ~(period - 1);
	if (pl->period == global_period)
		return;
	irq_save_guard guard;
	adjust_shift(&pl->shift, &pl->period, pg->shift);
	unsigned long missed = (global_period - pl->period) >> (pg->shift - 1);
	if (missed < 32)
		pl->events >>= missed;
	else
		pl->events = 0;
	pl->period = global_period;
}

void fraction_of(prop_global* pg, long events, long* numerator, long* denominator)
{
	unsigned long period_2 = 1ul << (pg->shift - 1);
	*numerator = events;
	*denominator = static_cast<long>(period_2 + (static_cast<unsigned long>(global_read(pg)) & (period_2 - 1)));
}

} // namespace

int prop_descriptor_setup(prop_descriptor* pd, int shift)
{
	pd->index = 0;
	pd->pg[0].shift = clamp_shift(shift);
	pd->pg[0].events = 0;
	pd->pg[1].shift = 0;
	pd->pg[1].events = 0;
	return 0;
}

void prop_set_period_shift(prop_descriptor* pd, int shift)
{
	shift = clamp_shift(shift);
	irq_save_guard guard;
	int cur = pd->index, next = cur ^ 1;
	int offset = pd->pg[cur].shift - shift;
	if (!offset)
		return;
	u64 events = pd->pg[cur].events;
	if (offset < 0)
		events <<= -offset;
	else
		events >>= offset;
	pd->pg[next].shift = shift;
	pd->pg[next].events = events;
	// The new generation is complete before readers can pick it.
	__atomic_store_n(&pd->index, next, __ATOMIC_RELEASE);
}

int prop_local_percpu_setup(prop_local_percpu* pl)
{
	memset(pl, 0, sizeof(*pl));
	return 0;
}

void prop_local_percpu_teardown(prop_local_percpu*) {}

void prop_percpu_increment(prop_descriptor* pd, prop_local_percpu* pl)
{
	prop_global* pg = prop_get_global(pd);
	normalise(pg, pl);
	{
		irq_save_guard guard;
		pl->events++;
	}
	global_add(pg, 1);
}

void prop_percpu_increment_capped(prop_descriptor* pd, prop_local_percpu* pl, long frac)
{
	prop_global* pg = prop_get_global(pd);
	normalise(pg, pl);
	if (frac != PROP_FRAC_BASE) {
		long numerator, denominator;
		fraction_of(pg, static_cast<long>(pl->events > 0 ? pl->events : 0), &numerator, &denominator);
		if (numerator > ((denominator * frac) >> PROP_FRAC_SHIFT))
			return;
	}
	{
		irq_save_guard guard;
		pl->events++;
	}
	global_add(pg, 1);
}

void prop_percpu_fraction(prop_descriptor* pd, prop_local_percpu* pl, long* numerator, long* denominator)
{
	prop_global* pg = prop_get_global(pd);
	normalise(pg, pl);
	fraction_of(pg, static_cast<long>(pl->events > 0 ? pl->events : 0), numerator, denominator);
}

int prop_local_single_setup(prop_local_single* pl)
{
	memset(pl, 0, sizeof(*pl));
	return 0;
}

void prop_local_single_teardown(prop_local_single*) {}

void prop_single_increment(prop_descriptor* pd, prop_local_single* pl)
{
	prop_global* pg = prop_get_global(pd);
	normalise(pg, pl);
	pl->events++;
	global_add(pg, 1);
}

void prop_single_fraction(prop_descriptor* pd, prop_local_single* pl, long* numerator, long* denominator)
{
	prop_global* pg = prop_get_global(pd);
	normalise(pg, pl);
	fraction_of(pg, static_cast<long>(pl->events), numerator, denominator);
}

// Resource counters (see zuvex/res_counter.h).
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/res_counter.h>

namespace {


// One level, its lock held.
void uncharge_level(res_counter* c, u32 amount)
{
	if (WARN_ON(c->usage < amount))
		amount = static_cast<u32>(c->usage);
	c->usage -= amount;
}

} // namespace

void res_counter_setup(res_counter* c, res_counter* parent)
{
	spin_lock_init(&c->lock);
	c->limit = RES_COUNTER_UNLIMITED;
	c->parent = parent;
}

namespace {

// Interrupts off: charges every level from c up, or, at the first level
// whose limit refuses, gives back the levels below it and returns that
// level (its failcnt counted).  The peaks are left alone: a refused charge
// never happened, so it must not show as a peak below the refusing level;
// raise_peaks takes them up once the whole charge stands.
[[gnu::always_inline]] inline res_counter* charge_levels(res_counter* c, u32 amount)
{
	res_counter* stop = nullptr;
	for (res_counter* l = c; l; l = l->parent) {
		spin_guard g(&l->lock);
		if (l->usage + amount > l->limit) {
			l->failcnt++;
			stop = l;
			break;
		}
		l->usage += amount;
	}
	if (stop)
		for (res_counter* l = c; l != stop; l = l->parent) {
			spin_guard g(&l->lock);
			uncharge_level(l, amount);
		}
	return stop;
}

// Interrupts off, after a charge of every level from c up has stood.
[[gnu::always_inline]] inline void raise_peaks(res_counter* c)
{
	for (res_counter* l = c; l; l = l->parent) {
		spin_guard g(&l->lock);
		if (l->usage > l->max_usage)
			l->max_usage = l->usage;
	}
}

// Interrupts off.
[[gnu::always_inline]] inline void discharge_levels(res_counter* c, u32 amount)
{
	for (res_counter* l = c; l; l = l->parent) {
		spin_guard g(&l->lock);
		uncharge_level(l, amount);
	}
}

} // namespace

int res_counter_try_charge(res_counter* c, u32 amount, res_counter** failed)
{
	irq_save_guard irq;
	*failed = charge_levels(c, amount);
	if (*failed)
		return -ENOMEM;
	raise_peaks(c);
	return 0;
}

int res_counter_try_charge_pair(res_counter* first, res_counter* second, u32 amount, res_counter** failed)
{
	irq_save_guard irq;
	*failed = charge_levels(first, amount);
	if (*failed)
		return -ENOMEM;
	*failed = charge_levels(second, amount);
	if (*failed) {
		discharge_levels(first, amount);
		return -ENOMEM;
	}
	raise_peaks(first);
	raise_peaks(second);
	return 0;
}

void res_counter_discharge(res_counter* c, u32 amount)
{
	irq_save_guard irq;
	discharge_levels(c, amount);
}

void res_counter_discharge_pair(res_counter* first, res_counter* second, u32 amount)
{
	irq_save_guard irq;
	discharge_levels(first, amount);
	discharge_levels(second, amount);
}

u64 res_counter_get_field(res_counter* c, int member)
{
	spin_irqsave_guard g(&c->lock);
	switch (member) {
	case RES_USAGE:
		return c->usage;
	case RES_MAX_USAGE:
		return c->max_usage;
	case RES_LIMIT:
		return c->limit;
	case RES_FAILCNT:
		return c->failcnt;
	}
	BUG();
}

int res_counter_parse_size(const char* text, u64* value)
{
	// A suffix alone is no size.
	if (*text < '0' || *text > '9')
		return -EINVAL;
	char* end;
	unsigned long long v = memparse(text, &end);
	if (*end)
		return -EINVAL;
	if (v > RES_COUNTER_UNLIMITED - (PAGE_SIZE - 1))
		v = RES_COUNTER_UNLIMITED & ~u64(PAGE_SIZE - 1);
	else
		v = (v + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
	*value = v;
	return 0;
}

int res_counter_set_limit(res_counter* c, u64 limit)
{
	spin_irqsave_guard g(&c->lock);
	if (c->usage > limit)
		return -EBUSY;
	c->limit = limit;
	return 0;
}

void res_counter_reset_max(res_counter* c)
{
	spin_irqsave_guard g(&c->lock);
	c->max_usage = c->usage;
}

void res_counter_reset_failcnt(res_counter* c)
{
	spin_irqsave_guard g(&c->lock);
	c->failcnt = 0;
}

bool res_counter_under_limit(res_counter* c)
{
	spin_irqsave_guard g(&c->lock);
	return c->usage < c->limit;
}

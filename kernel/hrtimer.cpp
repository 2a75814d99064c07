// High-resolution timers: per-clock queues, low-resolution expiry from the
// tick, the one-way switch to high-resolution mode, and the tick emulated
// by an hrtimer once that mode runs.
#include <asm/irqflags.h>
#include <zuvex/clockchips.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timer.h>


hrtimer_cpu_state hrtimer_state;
int hrtimer_hres_enabled = 1;

tick_emulation_state tick_emulation;

namespace {

ktime_t last_jiffies_update;

void raise_hrtimer_softirq(int wake)
{
	if (wake)
		softirq_raise(HRTIMER_SOFTIRQ);
	else
		__atomic_or_fetch(&irq_stat.softirq_pending, 1u << HRTIMER_SOFTIRQ, __ATOMIC_RELAXED);
}

void hrtimer_reprogram_all()
{
	hrtimer_cpu_state* st = &hrtimer_state;
	st->expires_next = KTIME_MAX;
	bool found = false;
	ktime_t best = KTIME_MAX;
	for (auto& c : st->clock_base) {
		if (!c.first)
			continue;
		ktime_t e = hrtimer_of(c.first)->expires - c.offset;
		if (e < 0)
			e = 0;
		if (e < best) {
			best = e;
			found = true;
		}
	}
	if (found)
		(void)tick_program_next(best, 1);
}

void hrtimer_unlink(hrtimer* t, hrtimer_clock* c, unsigned long new_state, bool reprogram)
{
	if (t->state & HRTIMER_STATE_ENQUEUED) {
		bool was_first = c->first == &t->node;
		hrtimer_queue_erase(c, t);
		if (was_first && reprogram && hrtimer_state.hres_active)
			hrtimer_reprogram_all();
	}
	t->state = new_state;
}

bool hrtimer_enqueue(hrtimer* t, hrtimer_clock* c)
{
	bool leftmost = hrtimer_queue_insert(c, t);
	t->state |= HRTIMER_STATE_ENQUEUED;
	return leftmost;
}

// Programs the device for a new leftmost timer; true when the soft
// interrupt must handle it instead (the time already passed).
bool hrtimer_reprogram_for(hrtimer* t, hrtimer_clock* c)
{
	if (t->expires < 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath("kernel/hrtimer", 535, nullptr);
		}
	}
	if (t->state & HRTIMER_STATE_CALLBACK)
		return false;
	ktime_t e = t->expires - c->offset;
	if (e < 0)
		return true;
	if (e >= hrtimer_state.expires_next)
		return false;
	if (tick_program_next(e, 0) == 0) {
		hrtimer_state.expires_next = e;
		return false;
	}
	return true;
}

void hrtimer_run_one(hrtimer* t)
{
	if (!irqs_disabled())
		warn_slowpath("kernel/hrtimer", 1151, nullptr);
	hrtimer_clock* c = t->base;
	hrtimer_unlink(t, c, HRTIMER_STATE_CALLBACK, false);
	hrtimer_restart r = t->function(t);
	if (r != HRTIMER_NORESTART) {
		BUG_ON(t->state != HRTIMER_STATE_CALLBACK);
		(void)hrtimer_enqueue(t, c);
	}
	t->state &= ~HRTIMER_STATE_CALLBACK;
}

hrtimer_restart tick_emulation_timer(hrtimer* t)
{
	ktime_t now = ktime_get();
	if (tick_do_timer_cpu == 0) {
		ktime_t delta = now - last_jiffies_update;
		if (delta >= tick_interval) {
			unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
			delta = now - last_jiffies_update;
			if (delta >= tick_interval) {
				delta -= tick_interval;
				last_jiffies_update += tick_interval;
				u64 ticks = 0;
				if (delta >= tick_interval) {
					ticks = ktime_div_approx(delta, tick_interval);
					last_jiffies_update += tick_interval * static_cast<s64>(ticks);
				}
				timekeeping_tick(static_cast<unsigned long>(ticks + 1));
				tick_next_period = last_jiffies_update + tick_interval;
			}
			write_sequnlock_irqrestore(&time_seq_lock, flags);
		}
	}
	tick_update_process_times(tick_user_mode_or_kernel());
	(void)hrtimer_forward(t, now, tick_interval);
	return HRTIMER_RESTART;
}

void tick_emulation_setup()
{
	hrtimer* t = &tick_emulation.emulation_timer;
	ktime_t now = ktime_get();
	hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	t->function = tick_emulation_timer;
	{
		unsigned long flags = write_seqlock_irqsave(&time_seq_lock);
		if (!last_jiffies_update)
			last_jiffies_update = tick_next_period;
		t->expires = t->soft_expires = last_jiffies_update;
		write_sequnlock_irqrestore(&time_seq_lock, flags);
	}
	for (;;) {
		(void)hrtimer_forward(t, now, tick_interval);
		(void)hrtimer_start_range_ns(t, t->soft_expires,
			static_cast<unsigned long>(t->expires - t->soft_expires), HRTIMER_MODE_ABS);
		if (hrtimer_active(t))
			break;
		now = ktime_get();
	}
}

bool tick_one_shot_check(int allow_nohz)
{
	(void)allow_nohz;
	bool pending = tick_emulation.clock_change_pending & 1;
	tick_emulation.clock_change_pending &= ~1ul;
	if (!pending || tick_emulation.nohz_mode || !timekeeping_hres_capable() || !tick_one_shot_available())
		return false;
	return hrtimer_hres_enabled;
}

} // namespace


void hrtimer_init(hrtimer* t, int clock_id, hrtimer_mode mode)
{
	memset(t, 0, sizeof(*t));
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	t->base = &hrtimer_state.clock_base[clock_id];
	t->cb_entry.next = t->cb_entry.prev = &t->cb_entry;
}

int hrtimer_enqueue_start(hrtimer* t, ktime_t tim, unsigned long slack, hrtimer_mode mode, int wake)
{
	unsigned long flags = local_irq_save();
	hrtimer_clock* c = t->base;
	int ret = 0;
	if (t->state & HRTIMER_STATE_ENQUEUED) {
		hrtimer_unlink(t, c, HRTIMER_STATE_INACTIVE, true);
		ret = 1;
	}
	if (mode == HRTIMER_MODE_REL)
		tim = ktime_add_saturating(tim, c->get_time());
	t->soft_expires = tim;
	t->expires = ktime_add_saturating(tim, static_cast<ktime_t>(slack));
	bool leftmost = hrtimer_enqueue(t, c);
	if (leftmost && hrtimer_state.hres_active && hrtimer_reprogram_for(t, c))
		raise_hrtimer_softirq(wake);
	local_irq_restore(flags);
	return ret;
}

int hrtimer_start_range_ns(hrtimer* t, ktime_t tim, unsigned long slack_ns, hrtimer_mode mode)
{
	return hrtimer_enqueue_start(t, tim, slack_ns, mode, 1);
}

int hrtimer_start(hrtimer* t, ktime_t tim, hrtimer_mode mode)
{
	return hrtimer_start_range_ns(t, tim, 0, mode);
}

int hrtimer_try_to_cancel(hrtimer* t)
{
	irq_save_guard g;
	if (t->state & HRTIMER_STATE_CALLBACK)
		return -1;
	if (t->state & HRTIMER_STATE_ENQUEUED) {
		hrtimer_unlink(t, t->base, HRTIMER_STATE_INACTIVE, true);
		return 1;
	}
	return 0;
}

int hrtimer_cancel(hrtimer* t)
{
	for (;;) {
		int r = hrtimer_try_to_cancel(t);
		if (r >= 0)
			return r;
		asm volatile("pause");
	}
}

u64 ktime_div_approx(ktime_t dividend, ktime_t divisor)
{
	u64 dd = static_cast<u64>(dividend), dr = static_cast<u64>(divisor);
	while (dr >> 32) {
		dr >>= 1;
		dd >>= 1;
	}
	return div_u64(dd, static_cast<u32>(dr));
}

u64 hrtimer_forward(hrtimer* t, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - t->expires;
	if (delta < 0)
		return 0;
	if (interval < t->base->resolution)
		interval = t->base->resolution;
	u64 orun = 1;
	if (delta >= interval) {
		orun = ktime_div_approx(delta, interval);
		t->expires += interval * static_cast<s64>(orun);
		t->soft_expires += interval * static_cast<s64>(orun);
		if (t->expires > now)
			return orun;
		orun++;
	}
	t->expires = ktime_add_saturating(t->expires, interval);
	t->soft_expires = ktime_add_saturating(t->soft_expires, interval);
	return orun;
}

int hrtimer_get_res(int clock_id, timespec* tp)
{
	*tp = ns_to_timespec(hrtimer_state.clock_base[clock_id].resolution);
	return 0;
}

ktime_t hrtimer_get_remaining(const hrtimer* t)
{
	irq_save_guard g;
	return t->expires - t->base->get_time();
}

void ktime_get_ts(timespec* ts)
{
	timespec wall, tomono;
	unsigned seq;
	do {
		seq = read_seqbegin(&time_seq_lock);
		getnstimeofday(&wall);
		tomono = wall_to_mono_offset;
	} while (read_seqretry(&time_seq_lock, seq));
	set_normalized_timespec(ts, wall.tv_sec + tomono.tv_sec,
		static_cast<s64>(wall.tv_nsec) + tomono.tv_nsec);
}

ktime_t ktime_get()
{
	timespec ts;
	ktime_get_ts(&ts);
	return timespec_to_ktime(ts);
}

ktime_t ktime_get_real()
{
	timespec ts;
	getnstimeofday(&ts);
	return timespec_to_ktime(ts);
}

void hrtimer_run_lowres()
{
	hrtimer_cpu_state* st = &hrtimer_state;
	if (st->hres_active)
		return;
	bool have_now = false;
	for (auto& c : st->clock_base) {
		if (!c.first)
			continue;
		if (!have_now) {
			timespec real, tomono;
			unsigned seq;
			do {
				seq = read_seqbegin(&time_seq_lock);
				real = wall_time_cache;
				tomono = wall_to_mono_offset;
			} while (read_seqretry(&time_seq_lock, seq));
			st->clock_base[CLOCK_REALTIME].coarse_now = timespec_to_ktime(real);
			timespec mono;
			set_normalized_timespec(&mono, real.tv_sec + tomono.tv_sec,
				static_cast<s64>(real.tv_nsec) + tomono.tv_nsec);
			st->clock_base[CLOCK_MONOTONIC].coarse_now = timespec_to_ktime(mono);
			have_now = true;
		}
		unsigned long flags = local_irq_save();
		while (c.first && hrtimer_of(c.first)->expires < c.coarse_now)
			hrtimer_run_one(hrtimer_of(c.first));
		local_irq_restore(flags);
	}
}

void hrtimer_expiry_interrupt(clock_event_device* dev)
{
	hrtimer_cpu_state* st = &hrtimer_state;
	BUG_ON(!st->hres_active);
	st->nr_events++;
	dev->next_event = KTIME_MAX;
	int tries = 0;
	int force = 0;
	ktime_t now = 0;
	for (;;) {
		tries++;
		if (tries % 5 == 0) {
			force = 1;
			dev->min_delta_ns = static_cast<unsigned long>(3 * (ktime_get() - now));
			printk(KERN_WARNING "hrtimer: interrupt too slow, forcing clock min delta to %lu ns\n",
				dev->min_delta_ns);
		}
		now = ktime_get();
		ktime_t next = KTIME_MAX;
		for (auto& c : st->clock_base) {
			ktime_t base_now = now + c.offset;
			while (c.first) {
				hrtimer* t = hrtimer_of(c.first);
				if (base_now < t->soft_expires) {
					ktime_t cand = t->expires - c.offset;
					if (cand < next)
						next = cand;
					break;
				}
				hrtimer_run_one(t);
			}
		}
		st->expires_next = next;
		if (next == KTIME_MAX || !tick_program_next(next, force))
			return;
	}
}

void hrtimer_softirq()
{
	irq_save_guard g;
	if (hrtimer_state.hres_active && tick_device.device)
		hrtimer_expiry_interrupt(tick_device.device);
}

void hrtimer_try_switch_highres()
{
	if (hrtimer_state.hres_active)
		return;
	if (!tick_one_shot_check(!hrtimer_hres_enabled) || hrtimer_state.hres_active)
		return;
	unsigned long flags = local_irq_save();
	if (tick_high_res_init()) {
		local_irq_restore(flags);
		printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", 0);
		return;
	}
	hrtimer_state.hres_active = 1;
	for (auto& c : hrtimer_state.clock_base)
		c.resolution = 1;
	tick_emulation_setup();
	hrtimer_realtime_offset_refresh();
	local_irq_restore(flags);
	printk(KERN_DEBUG "Switched to high resolution mode on CPU %d\n", 0);
}

void hrtimer_realtime_offset_refresh()
{
	if (!hrtimer_state.hres_active)
		return;
	timespec tomono;
	unsigned seq;
	do {
		seq = read_seqbegin(&time_seq_lock);
		tomono = wall_to_mono_offset;
	} while (read_seqretry(&time_seq_lock, seq));
	timespec off;
	set_normalized_timespec(&off, -tomono.tv_sec, -static_cast<s64>(tomono.tv_nsec));
	hrtimer_state.clock_base[CLOCK_REALTIME].offset = timespec_to_ktime(off);
	hrtimer_reprogram_all();
}

void clock_set_notify()
{
	hrtimer_realtime_offset_refresh();
}

void hres_timers_resume()
{
	if (!irqs_disabled()) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath("kernel/hrtimer", 625, KERN_INFO "hres_timers_resume() called with IRQs enabled!");
		}
	}
	hrtimer_realtime_offset_refresh();
}

void tick_clock_changed()
{
	tick_emulation.clock_change_pending |= 1;
}

void tick_one_shot_changed()
{
	tick_emulation.clock_change_pending |= 1;
}

void tick_emulation_cancel()
{
	if (tick_emulation.emulation_timer.base)
		(void)hrtimer_cancel(&tick_emulation.emulation_timer);
	tick_emulation.nohz_mode = 0;
}

static void hrtimer_cpu_prepare()
{
	hrtimer_cpu_state* st = &hrtimer_state;
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock& c = st->clock_base[i];
		c.cpu_base = st;
		c.index = i;
		c.resolution = HRTIMER_LOW_RES_NSEC;
		c.get_time = i == CLOCK_REALTIME ? ktime_get_real : ktime_get;
	}
	st->expires_next = KTIME_MAX;
	st->hres_active = 0;
}

void __init hrtimer_boot_init()
{
	hrtimer_cpu_prepare();
	softirq_register_handler(HRTIMER_SOFTIRQ, [](softirq_action*) { hrtimer_softirq(); });
}

static int __init highres_setup(char* str)
{
	if (!strcmp(str, "off"))
		hrtimer_hres_enabled = 0;
	else if (!strcmp(str, "on"))
		hrtimer_hres_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("highres=", highres_setup);

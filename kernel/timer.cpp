// The timer wheel, the per-tick work and the jiffies rounding helpers.
//
// One processor, one wheel: five levels of buckets by distance from the
// next unprocessed jiffy; far timers are cascaded down as that jiffy's low
// bits wrap.  All wheel state changes with interrupts off.
#include <asm/irqflags.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/posix-timers.h>
#include <zuvex/preempt.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/sched_clock.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/seqlock.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timer.h>

unsigned long avenrun[3];

// Provided by the scheduler and the subsystems that hook the tick; absent
// until they are linked in.
struct task_struct;

namespace {

constexpr unsigned TVR_MASK = TVR_SIZE - 1, TVN_MASK = TVN_SIZE - 1;

timer_wheel_base boot_base;

// Bit 0 of the base word is the flag set by init_timer_deferrable, so it is masked off before the
// word is used as a pointer. Code that changes the base has to carry the bit over.
timer_wheel_base* base_ptr(uintptr word)
{
	return reinterpret_cast<timer_wheel_base*>(word & ~uintptr(1));
}

void list_init(timer_link* h) { h->next = h->prev = h; }
bool list_empty(const timer_link* h) { return h->next == h; }

void list_add_tail(timer_link* n, timer_link* h)
{
	n->prev = h->prev;
	n->next = h;
	h->prev->next = n;
	h->prev = n;
}

// Moves the whole list of h onto the empty local head l.
void list_move_all(timer_link* h, timer_link* l)
{
	if (list_empty(h)) {
		list_init(l);
		return;
	}
	l->next = h->next;
	l->prev = h->prev;
	l->next->prev = l;
	l->prev->next = l;
	list_init(h);
}

wheel_timer* link_timer(timer_link* l)
{
	return container_of(l, &wheel_timer::entry);
}

// Takes a pending timer off its list: forward link null (not pending),
// back link poisoned.
void detach_timer(wheel_timer* t)
{
	timer_link* e = &t->entry;
	e->next->prev = e->prev;
	e->prev->next = e->next;
	e->next = nullptr;
	e->prev = TIMER_LINK_POISON;
}

void internal_add_timer(timer_wheel_base* b, wheel_timer* t)
{
	unsigned long expires = t->expires;
	// The distance selects the level, but the slot comes from the bits of expires itself, so it
	// does not depend on when the timer was added. An expiry already past gives a huge unsigned
	// distance, which fails the range tests, is then seen as negative and goes into the bucket
	// that runs next.
	unsigned long idx = expires - b->wheel_next_jiffy;
	timer_link* vec;
	if (idx < TVR_SIZE)
		vec = b->tv1 + (expires & TVR_MASK);
	else if (idx < 1ul << (TVR_BITS + TVN_BITS))
		vec = b->tv2 + ((expires >> TVR_BITS) & TVN_MASK);
	else if (idx < 1ul << (TVR_BITS + 2 * TVN_BITS))
		vec = b->tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
	else if (idx < 1ul << (TVR_BITS + 3 * TVN_BITS))
		vec = b->tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
	else if (static_cast<long>(idx) < 0)
		vec = b->tv1 + (b->wheel_next_jiffy & TVR_MASK);   // already due
	else
		vec = b->tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
	list_add_tail(&t->entry, vec);
}

unsigned cascade(timer_wheel_base* b, timer_link* tv, unsigned index)
{
	timer_link local;
	list_move_all(tv + index, &local);
	while (!list_empty(&local)) {
		wheel_timer* t = link_timer(local.next);
		if (base_ptr(t->base) != b)
			BUG();
		// The entry's own links are left stale here because internal_add_timer overwrites both.
		local.next = t->entry.next;
		local.next->prev = &local;
		internal_add_timer(b, t);
	}
	// Zero tells timer_wheel_base_run that this level has wrapped too, so the next one up must be
	// cascaded.
	return index;
}

unsigned level_index(unsigned long j, unsigned level)
{
	return (j >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

// Locks the timer's base: interrupts off; the base pointer may be null
// only in the middle of a base change.
timer_wheel_base* lock_timer_base(wheel_timer* t, unsigned long* flags)
{
	for (;;) {
		// Interrupts may still be on at this read, so the word is compared again once they are
		// off, and a change in between starts over. On return they are off and the caller must
		// restore flags.
		uintptr word = t->base;
		timer_wheel_base* b = base_ptr(word);
		if (b) {
			*flags = local_irq_save();
			if (t->base == word)
				return b;
			local_irq_restore(*flags);
		}
		asm volatile("pause");
	}
}

// Called with the boot base's wheel set up (interrupts off).
int timer_cpu_prepare()
{
	// A second initialization would reset the list heads and lose queued timers.
	static bool boot_done;
	timer_wheel_base* b = &boot_base;
	if (boot_done)
		return 1;     // only one processor exists
	boot_done = true;
	timer_wheel_base_init(b, jiffies);
	return 1;
}

} // namespace

timer_wheel_base* timer_wheel_boot_base() { return &boot_base; }

void timer_wheel_base_init(timer_wheel_base* b, unsigned long next_jiffy)
{
	b->running_timer = nullptr;
	for (auto& h : b->tv1)
		list_init(&h);
	for (unsigned i = 0; i < TVN_SIZE; i++) {
		list_init(b->tv2 + i);
		list_init(b->tv3 + i);
		list_init(b->tv4 + i);
		list_init(b->tv5 + i);
	}
	b->wheel_next_jiffy = next_jiffy;
}

// Unlike __mod_timer this neither detaches t nor sets its time, so t must be off any list with
// expires filled in.
void timer_wheel_base_add(timer_wheel_base* b, wheel_timer* t)
{
	irq_save_guard g;
	t->base = reinterpret_cast<uintptr>(b) | (t->base & 1);
	internal_add_timer(b, t);
}

void timer_wheel_base_run(timer_wheel_base* b, unsigned long now)
{
	unsigned long flags = local_irq_save();
	// The signed difference stays right when jiffies wraps: with 32-bit longs, now 2 and next
	// 0xffffffff give 3. Missed jiffies are worked off one by one.
	while (static_cast<long>(now - b->wheel_next_jiffy) >= 0) {
		unsigned long j = b->wheel_next_jiffy;
		unsigned index = j & TVR_MASK;
		// Index zero means the low bits wrapped, so a tv2 bucket is spread over tv1, and higher
		// levels follow while the one below returned zero. This comes before wheel_next_jiffy
		// moves, so a timer due at j has distance 0 and lands in the bucket about to run.
		if (!index && !cascade(b, b->tv2, level_index(j, 0)) &&
		    !cascade(b, b->tv3, level_index(j, 1)) && !cascade(b, b->tv4, level_index(j, 2)))
			cascade(b, b->tv5, level_index(j, 3));
		// Advanced before the callbacks, so one that rearms itself with a time already past goes
		// into the next bucket instead of this one.
		b->wheel_next_jiffy = j + 1;
		timer_link work;
		// A callback may add a timer for j + TVR_SIZE, which belongs in this same slot; the local
		// list keeps it out of the current round. Callbacks can also delete timers waiting here,
		// which is why the loop rereads work.next.
		list_move_all(b->tv1 + index, &work);
		while (!list_empty(&work)) {
			wheel_timer* t = link_timer(work.next);
			// Read out before the call, since the callback may rearm or free the timer; t is not
			// touched afterwards.
			void (*fn)(unsigned long) = t->function;
			unsigned long data = t->data;
			detach_timer(t);
			local_irq_restore(flags);
			int count = preempt_count();
			fn(data);
			if (preempt_count() != count) {
				printk(KERN_ERR "huh, entered %p with preempt_count %08x, exited with %08x?\n",
					reinterpret_cast<void*>(fn), count, preempt_count());
				BUG();
			}
			flags = local_irq_save();
		}
	}
	local_irq_restore(flags);
}

void init_timer(wheel_timer* t)
{
	t->entry.next = nullptr;
	t->base = reinterpret_cast<uintptr>(&boot_base);
}

void init_timer_deferrable(wheel_timer* t)
{
	init_timer(t);
	// Has to follow init_timer, which stores a base word with the flag clear.
	t->base |= 1;
}

int __mod_timer(wheel_timer* t, unsigned long expires)
{
	BUG_ON(!t->function);
	unsigned long flags;
	timer_wheel_base* b = lock_timer_base(t, &flags);
	int ret = 0;
	if (timer_pending(t)) {
		detach_timer(t);
		ret = 1;
	}
	if (b != &boot_base && b->running_timer != t) {
		t->base = t->base & 1;
		t->base = reinterpret_cast<uintptr>(&boot_base) | (t->base & 1);
		b = &boot_base;
	}
	t->expires = expires;
	internal_add_timer(b, t);
	local_irq_restore(flags);
	return ret;
}

int mod_timer(wheel_timer* t, unsigned long expires)
{
	BUG_ON(!t->function);
	if (timer_pending(t) && t->expires == expires)
		return 1;
	return __mod_timer(t, expires);
}

void add_timer(wheel_timer* t)
{
	(void)__mod_timer(t, t->expires);
}

void timer_add_on_cpu(wheel_timer* t, int)
{
	BUG_ON(timer_pending(t) || !t->function);
	unsigned long flags;
	(void)lock_timer_base(t, &flags);
	t->base = reinterpret_cast<uintptr>(&boot_base) | (t->base & 1);
	internal_add_timer(&boot_base, t);
	local_irq_restore(flags);
}

int del_timer(wheel_timer* t)
{
	if (!timer_pending(t))
		return 0;
	unsigned long flags;
	(void)lock_timer_base(t, &flags);
	int ret = 0;
	// Checked again with interrupts off, as the timer may have expired since the first test.
	// Timers are detached before their callback starts, so a result of 0 does not mean that the
	// callback has finished.
	if (timer_pending(t)) {
		detach_timer(t);
		ret = 1;
	}
	local_irq_restore(flags);
	return ret;
}

// Rounding: spreads each processor's whole-second timers by 3 jiffies and
// never returns a time that is not in the future.
static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	j += cpu * 3;
	unsigned long rem = j % HZ;
	// With HZ at 1000 and cpu 0, 5200 rounds down to 5000 and 5300 up to 6000; force_up takes 5200
	// to 6000 as well.
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= cpu * 3;
	// Compared across the wrap: a rounded time just past it is still ahead.
	if (static_cast<long>(j - jiffies) <= 0)
		return original;
	return j;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	// One sample of jiffies serves both the addition and the subtraction, so a tick in between
	// does not skew the result. With HZ at 1000, 900 at jiffies 5300 is 6200, rounds to 6000 and
	// returns 700.
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, 0); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, 0); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }

void timer_wheel_softirq()
{
	// Placed before the early return, so it is tried even when no wheel timer is due.
	hrtimer_try_switch_highres();
	if (static_cast<long>(jiffies - boot_base.wheel_next_jiffy) < 0)
		return;
	timer_wheel_base_run(&boot_base, jiffies);
}

void timekeeping_tick(unsigned long ticks)
{
	jiffies_64 = jiffies_64 + ticks;
	wall_time_advance();
	calc_global_load(ticks);
}

void timer_tick_run_local()
{
	hrtimer_run_lowres();
	softirq_raise(TIMER_SOFTIRQ);
}

void tick_update_process_times(int user_tick)
{
	// Accounting goes first, so the later steps, posix_cpu_timers_tick among them, run after it
	// has handled this tick.
	sched_account_tick_current(user_tick);
	timer_tick_run_local();
	rcu_tick_check(user_tick);
	printk_tick_wakeup();
	sched_tick();
	posix_cpu_timers_tick();
}

void __init timer_wheel_init()
{
	// The wheel is set up inside the BUG_ON argument, so that expression must stay evaluated. It
	// comes before the handler is registered, since timer_wheel_base_run would follow null links
	// in an unprepared wheel.
	BUG_ON(timer_cpu_prepare() != 1);
	softirq_register_handler(TIMER_SOFTIRQ, [](softirq_action*) { timer_wheel_softirq(); });
}

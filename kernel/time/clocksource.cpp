// The clock-source registry: a list ordered by rating, the choice of the
// source timekeeping uses (best rating or the user's override), and the
// watchdog that demotes a source drifting against a trusted one.
#include <asm/irqflags.h>
#include <asm/page.h>
#include <zuvex/clocksource.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sysdev.h>
#include <zuvex/timer.h>

namespace {

// Registered sources sit in one list, highest rating first, and a change to it recomputes which
// source timekeeping should move to. That choice is only parked in pending_clocksource;
// clocksource_best() makes it current when timekeeping asks, and not before boot_finished is set.
// Sources flagged for verification also join a watchdog list, whose timer compares their elapsed
// time with a reference source and drops a drifting one to rating 0, which feeds back into the
// choice. List and choice are changed with local interrupts off.
constexpr size_t OVERRIDE_NAME_LEN = 32;
constexpr unsigned long WATCHDOG_INTERVAL = 500;          // jiffies
constexpr s64 WATCHDOG_THRESHOLD = NSEC_PER_SEC / 16;

list_head rated_list = { &rated_list, &rated_list };
clocksource* current_clocksource = &clocksource_jiffies;
// Null means that no switch is waiting, not that no source exists.
clocksource* pending_clocksource;
clocksource* override_clocksource;
// Kept even when no listed source matches, so that enqueue() can set the override once a source of
// that name is registered.
char override_name[OVERRIDE_NAME_LEN];
bool boot_finished;

clocksource_watchdog_state global_watchdog = {
	.list = { &global_watchdog.list, &global_watchdog.list },
};

clocksource* cs_of(list_head* l) { return container_of(l, &clocksource::list); }
clocksource* wd_of(list_head* l) { return container_of(l, &clocksource::wd_list); }


bool listed(clocksource* cs)
{
	for (list_head* l = rated_list.next; l != &rated_list; l = l->next)
		if (cs_of(l) == cs)
			return true;
	return false;
}

// Inserts behind the last entry rated at least as high, so a newcomer follows its equals: with
// 300, 250 and 1 listed, a new 250 lands between the old 250 and the 1. A second insertion would
// corrupt the links, hence -EBUSY.
int enqueue(clocksource* cs)
{
	if (listed(cs))
		return -EBUSY;
	list_head* at = &rated_list;
	for (list_head* l = rated_list.next; l != &rated_list; l = l->next)
		if (cs_of(l)->rating >= cs->rating)
			at = l;
	list_add(&cs->list, at);
	if (!strcmp(cs->name, override_name))
		override_clocksource = cs;
	return 0;
}

// The override wins whatever its rating, otherwise the list head does. Null means stay put, so
// storing the result also cancels a pending switch that no longer applies.
clocksource* choose()
{
	if (rated_list.next == &rated_list)
		return nullptr;
	clocksource* cs = override_clocksource ? override_clocksource : cs_of(rated_list.next);
	return cs == current_clocksource ? nullptr : cs;
}

// Needs wd->ref. Sampling the reference here makes the first pass measure from the moment the
// timer is armed.
void watchdog_start(clocksource_watchdog_state* wd)
{
	wd->last = wd->ref->read();
	wd->timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer(&wd->timer);
}

bool wd_list_empty(const clocksource_watchdog_state* wd) { return wd->list.next == &wd->list; }

} // namespace

// A source to be verified goes on the watch list; any other is a candidate for the reference. The
// timer needs both a reference and something to check, and either may arrive first, so both
// branches can start it.
void clocksource_watchdog_enrol(clocksource_watchdog_state* wd, clocksource* cs)
{
	unsigned long flags = local_irq_save();
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		bool was_empty = wd_list_empty(wd);
		list_add(&cs->wd_list, &wd->list);
		if (was_empty && wd->ref)
			watchdog_start(wd);
	} else {
		if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
			cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
		if (!wd->ref || cs->rating > wd->ref->rating) {
			if (wd->ref)
				(void)del_timer(&wd->timer);
			wd->ref = cs;
			setup_timer(&wd->timer, clocksource_watchdog, reinterpret_cast<unsigned long>(wd));
			// Earlier samples were paired with the old reference, so each watched source must take
			// a new baseline before it is judged again.
			for (list_head* l = wd->list.next; l != &wd->list; l = l->next)
				wd_of(l)->flags &= ~CLOCK_SOURCE_WATCHDOG;
			if (!wd_list_empty(wd))
				watchdog_start(wd);
		}
	}
	local_irq_restore(flags);
}

void clocksource_watchdog_pass(clocksource_watchdog_state* wd)
{
	unsigned long flags = local_irq_save();
	bool resumed = wd->resumed;
	// Consumed here, so a resume or touch excuses exactly one pass.
	wd->resumed = false;
	clocksource* ref = wd->ref;
	u64 now = ref->read();
	// The mask makes a wrapped counter come out right: with a 32-bit mask, last 0xfffffff0 and now
	// 0x10 give 32 cycles, which for the jiffies source is 32 * 999,847 = 31,995,104 ns.
	s64 ref_ns = static_cast<s64>((((now - wd->last) & ref->mask) * ref->mult) >> ref->shift);
	wd->last = now;
	for (list_head* l = wd->list.next, *next; l != &wd->list; l = next) {
		// Fetched first because the body may unlink this entry.
		next = l->next;
		clocksource* cs = wd_of(l);
		u64 c = cs->read();
		// The counters may have stopped or jumped, so this pass only renews the baselines.
		if (resumed) {
			cs->watchdog_last_cycles = c;
			continue;
		}
		// First sight of this source under this reference: there is no earlier sample to compare,
		// so it is only recorded.
		if (!(cs->flags & CLOCK_SOURCE_WATCHDOG)) {
			if ((cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) && (ref->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
				cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
				tick_clock_changed();
			}
			cs->flags |= CLOCK_SOURCE_WATCHDOG;
			cs->watchdog_last_cycles = c;
			continue;
		}
		s64 ns = cyc2ns(cs, (c - cs->watchdog_last_cycles) & cs->mask);
		cs->watchdog_last_cycles = c;
		s64 delta = ns - ref_ns;
		// The threshold is 62,500,000 ns. If the reference saw 500 ms, a source reporting 570 ms
		// is demoted, while one reporting 540 ms stays.
		if (delta <= -WATCHDOG_THRESHOLD || delta >= WATCHDOG_THRESHOLD) {
			printk(KERN_WARNING "Clocksource %s unstable (delta = %Ld ns)\n", cs->name, delta);
			cs->flags &= ~(CLOCK_SOURCE_WATCHDOG | CLOCK_SOURCE_VALID_FOR_HRES);
			clocksource_set_rating(cs, 0);
			list_del(&cs->wd_list);
		}
	}
	// With nothing left to watch the timer lapses; the next enrolment finds the list empty and
	// starts it again.
	if (!wd_list_empty(wd) && wd == &global_watchdog) {
		wd->timer.expires += WATCHDOG_INTERVAL;
		add_timer(&wd->timer);
	}
	local_irq_restore(flags);
}

void clocksource_watchdog(unsigned long data)
{
	clocksource_watchdog_pass(reinterpret_cast<clocksource_watchdog_state*>(data));
}

int clocksource_register(clocksource* cs)
{
	// Timekeeping steers mult while it runs, so the unsteered value is saved for raw time and
	// interval setup.
	cs->mult_initial = cs->mult;
	int ret;
	{
		irq_save_guard g;
		ret = enqueue(cs);
		if (!ret)
			pending_clocksource = choose();
	}
	if (!ret)
		clocksource_watchdog_enrol(&global_watchdog, cs);
	return ret;
}

void clocksource_set_rating(clocksource* cs, int rating)
{
	irq_save_guard g;
	if (!list_linked(&cs->list)) {
		cs->rating = rating;      // not registered: nothing to reorder
		return;
	}
	// Unlinking must come first: enqueue() refuses a source that is still listed, and the new
	// rating needs a new position.
	list_del(&cs->list);
	cs->rating = rating;
	(void)enqueue(cs);
	pending_clocksource = choose();
}

void clocksource_remove(clocksource* cs)
{
	irq_save_guard g;
	if (!list_linked(&cs->list))
		return;
	list_del(&cs->list);
	// A source that goes away must not be checked any more.
	if (list_linked(&cs->wd_list))
		list_del(&cs->wd_list);
	if (override_clocksource == cs)
		override_clocksource = nullptr;
	pending_clocksource = choose();
}

// Timekeeping calls this on each advance, and this is the only place where the current source
// changes. A choice made during boot waits here until boot_finished is set.
clocksource* clocksource_best()
{
	irq_save_guard g;
	if (pending_clocksource && boot_finished) {
		current_clocksource = pending_clocksource;
		pending_clocksource = nullptr;
	}
	return current_clocksource;
}

void clocksource_resume_all()
{
	irq_save_guard g;
	for (list_head* l = rated_list.next; l != &rated_list; l = l->next)
		if (cs_of(l)->resume)
			cs_of(l)->resume();
	global_watchdog.resumed = true;
}

void clocksource_touch_watchdog()
{
	global_watchdog.resumed = true;
}

ssize_t clocksource_current_show(char* buf)
{
	irq_save_guard g;
	return snprintf(buf, 4096, "%s\n", current_clocksource->name);
}

// An empty name clears the override. An unknown name leaves the present override in force but is
// remembered for later registrations. The length limit leaves room for the terminator, so 31 bytes
// including a newline is the longest write accepted.
ssize_t clocksource_current_store(const char* buf, size_t count)
{
	if (count >= OVERRIDE_NAME_LEN)
		return -EINVAL;
	irq_save_guard g;
	size_t n = count;
	if (n && buf[n - 1] == '\n')
		n--;
	memcpy(override_name, buf, n);
	override_name[n] = '\0';
	clocksource* candidate = nullptr;
	if (n) {
		candidate = override_clocksource;
		for (list_head* l = rated_list.next; l != &rated_list; l = l->next)
			if (!strcmp(cs_of(l)->name, override_name)) {
				candidate = cs_of(l);
				break;
			}
	}
	if (candidate != override_clocksource) {
		override_clocksource = candidate;
		pending_clocksource = choose();
	}
	return static_cast<ssize_t>(count);
}

ssize_t clocksource_available_show(char* buf)
{
	irq_save_guard g;
	size_t n = 0;
	// Two bytes are held back for the newline and the terminator, so a long list is cut short
	// instead of overrunning the page.
	for (list_head* l = rated_list.next; l != &rated_list; l = l->next)
		n += scnprintf(buf + n, PAGE_SIZE - n > 2 ? PAGE_SIZE - n - 2 : 0, "%s ", cs_of(l)->name);
	n += scnprintf(buf + n, PAGE_SIZE - n, "\n");
	return static_cast<ssize_t>(n);
}

static int __init clocksource_override_setup(char* str)
{
	strlcpy(override_name, str, OVERRIDE_NAME_LEN);
	return 1;
}
__setup("clocksource=", clocksource_override_setup);

static int __init clock_option_setup(char* str)
{
	if (!strcmp(str, "pmtmr")) {
		printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return clocksource_override_setup(const_cast<char*>("acpi_pm"));
	}
	printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return clocksource_override_setup(str);
}
__setup("clock=", clock_option_setup);

static int __init clocksource_jiffies_init()
{
	return clocksource_register(&clocksource_jiffies);
}
core_initcall(clocksource_jiffies_init);

void clocksource_boot_finish()
{
	irq_save_guard g;
	boot_finished = true;
}

// Runs at a later initcall level than the jiffies registration, so early sources compete first and
// timekeeping switches once.
static int __init clocksource_boot_done()
{
	clocksource_boot_finish();
	return 0;
}
fs_initcall(clocksource_boot_done);

// /sys/devices/system/clocksource/clocksource0: the current source (which
// a write overrides) and the listed ones.
namespace {

ssize_t current_attr_show(sysdev*, sysdev_attr_file*, char* buf) { return clocksource_current_show(buf); }
ssize_t current_attr_store(sysdev*, sysdev_attr_file*, const char* buf, size_t count)
{
	return clocksource_current_store(buf, count);
}
ssize_t available_attr_show(sysdev*, sysdev_attr_file*, char* buf) { return clocksource_available_show(buf); }

sysdev_class clocksource_sysclass = { .name = "clocksource" };
sysdev clocksource_device = { .id = 0, .sys_class = &clocksource_sysclass };
sysdev_attr_file current_attr = { { "current_clocksource", nullptr, 0644 }, current_attr_show, current_attr_store };
sysdev_attr_file available_attr = { { "available_clocksource", nullptr, 0444 }, available_attr_show, nullptr };

// Each step depends on the one before, so the first error ends the chain and is returned.
int __init clocksource_sysfs_init()
{
	int err = sysdev_class_register(&clocksource_sysclass);
	if (!err)
		err = sysdev_register(&clocksource_device);
	if (!err)
		err = sysdev_create_file(&clocksource_device, &current_attr);
	if (!err)
		err = sysdev_create_file(&clocksource_device, &available_attr);
	return err;
}
device_initcall(clocksource_sysfs_init);

} // namespace

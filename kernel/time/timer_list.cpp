// /proc/timer_list: the high-resolution timer state (both clocks with
// every queued timer), the tick emulation state and the tick device.
#include <asm/irqflags.h>
#include <zuvex/capability.h>
#include <zuvex/clockchips.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kallsyms.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

// The stream's data is this marker when the opener may see kernel
// addresses; for others a timer or clock without a name reads as zero.
constexpr char addresses_shown = 1;

// The marker is compared by address, so the value of the char plays no part. The choice is made
// when the stream is opened and holds for later reads through it.
const void* shown_address(const seq_stream* m, const void* addr)
{
	return m->owner_data == &addresses_shown ? addr : nullptr;
}

void timer_list_print_name(seq_stream* m, const void* addr)
{
	// kallsyms_symbol_name returns zero when it has filled in name. Just the fallback goes through
	// shown_address, so symbol names are printed even for readers who may not see addresses, while
	// an unresolved address comes out as <00000000> for them.
	char name[KSYM_SYMBOL_LEN];
	if (!kallsyms_symbol_name(reinterpret_cast<unsigned long>(addr), name))
		seq_printf(m, "%s", name);
	else
		seq_printf(m, "<%08lx>", reinterpret_cast<unsigned long>(shown_address(m, addr)));
}

// Function pointers do not convert to const void* implicitly, so callbacks of different signatures
// pass through this cast before timer_list_print_name.
template <typename Fn> const void* code_address(Fn* fn)
{
	return reinterpret_cast<const void*>(fn);
}

// Timer i of the clock (and where it lives), copied out with interrupts
// off so printing holds no lock; false when the queue has fewer than i + 1
// timers.
bool copy_nth_timer(hrtimer_clock* c, int i, hrtimer* out, const void** self)
{
	unsigned long flags = local_irq_save();
	// The walk restarts from the first node on each call, because a node pointer must not be kept
	// across calls: once interrupts are on again its timer can leave the tree. A full listing
	// therefore costs steps that grow with the square of the queue length.
	rbtree_node* n = c->first;
	for (int k = 0; n && k < i; k++)
		n = rb_next(n);
	if (n) {
		*out = *hrtimer_of(n);
		*self = hrtimer_of(n);
	}
	local_irq_restore(flags);
	// n is compared but not dereferenced here, since the timer may be gone once interrupts are
	// back on.
	return n != nullptr;
}

void print_active_timers(seq_stream* m, hrtimer_clock* c, ktime_t now)
{
	hrtimer tmp;
	const void* self;
	// Positions are followed, not timers: if one expires between two copies the rest move up and
	// one of them can be missed, and an insertion near the front can show one twice. The listing
	// is not a consistent snapshot.
	for (int i = 0; copy_nth_timer(c, i, &tmp, &self); i++) {
		seq_printf(m, " #%d: ", i);
		// self is the address of the queued timer, kept because tmp is a stack copy whose own
		// address would mean nothing. It is printed, not followed.
		timer_list_print_name(m, self);
		seq_printf(m, ", ");
		timer_list_print_name(m, code_address(tmp.function));
		seq_printf(m, ", S:%02lx\n", tmp.state);
		// The distances are relative to the now passed in, so a timer already due shows a negative
		// one: expires 900 with now at 1000 gives -100.
		seq_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
			static_cast<unsigned long long>(tmp.soft_expires), static_cast<unsigned long long>(tmp.expires),
			static_cast<long long>(tmp.soft_expires - now), static_cast<long long>(tmp.expires - now));
	}
}

void print_clock(seq_stream* m, hrtimer_clock* c, ktime_t now)
{
	seq_printf(m, "  .base:       %08lx\n", reinterpret_cast<unsigned long>(shown_address(m, c)));
	seq_printf(m, "  .index:      %d\n", c->index);
	seq_printf(m, "  .resolution: %Lu nsecs\n", static_cast<unsigned long long>(c->resolution));
	seq_printf(m, "  .get_time:   ");
	timer_list_print_name(m, code_address(c->get_time));
	seq_printf(m, "\n");
	seq_printf(m, "  .offset:     %Lu nsecs\n", static_cast<unsigned long long>(c->offset));
	seq_printf(m, "active timers:\n");
	print_active_timers(m, c, now);
}

void print_count(seq_stream* m, const char* name, unsigned long long v)
{
	seq_printf(m, "  .%-15s: %Lu\n", name, v);
}
void print_time(seq_stream* m, const char* name, unsigned long long v)
{
	seq_printf(m, "  .%-15s: %Lu nsecs\n", name, v);
}

void print_cpu(seq_stream* m, ktime_t now)
{
	// The fields are read one after another without a lock, so two lines of the output can belong
	// to different moments.
	hrtimer_cpu_state* st = &hrtimer_state;
	seq_printf(m, "cpu: %d\n", 0);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		seq_printf(m, " clock %d:\n", i);
		print_clock(m, &st->clock_base[i], now);
	}
	print_time(m, "expires_next", static_cast<unsigned long long>(st->expires_next));
	print_count(m, "hres_active", static_cast<unsigned long long>(static_cast<long long>(st->hres_active)));
	print_count(m, "nr_events", st->nr_events);
	const tick_emulation_state& te = tick_emulation;
	print_count(m, "nohz_mode", static_cast<unsigned long long>(static_cast<long long>(te.nohz_mode)));
	print_time(m, "idle_tick", te.idle_tick);
	print_count(m, "tick_stopped", static_cast<unsigned long long>(static_cast<long>(te.tick_stopped)));
	print_count(m, "idle_jiffies", te.idle_jiffies);
	print_count(m, "idle_calls", te.idle_calls);
	print_count(m, "idle_sleeps", te.idle_sleeps);
	print_time(m, "idle_entrytime", static_cast<unsigned long long>(te.idle_entrytime));
	print_time(m, "idle_waketime", static_cast<unsigned long long>(te.idle_waketime));
	print_time(m, "idle_exittime", static_cast<unsigned long long>(te.idle_exittime));
	print_time(m, "idle_sleeptime", static_cast<unsigned long long>(te.idle_sleeptime));
	print_count(m, "last_jiffies", te.last_jiffies);
	print_count(m, "next_jiffies", te.next_jiffies);
	print_time(m, "idle_expires", static_cast<unsigned long long>(te.idle_expires));
	seq_printf(m, "jiffies: %Lu\n", static_cast<unsigned long long>(jiffies));
	seq_printf(m, "\n");
}

void print_tick_device(seq_stream* m)
{
	seq_printf(m, "\n");
	seq_printf(m, "Tick Device: mode:     %d\n", tick_device.mode);
	seq_printf(m, "Per CPU device: %d\n", 0);
	seq_printf(m, "Clock Event Device: ");
	clock_event_device* dev = tick_device.device;
	if (!dev) {
		seq_printf(m, "<NULL>\n");
		return;
	}
	seq_printf(m, "%s\n", dev->name);
	seq_printf(m, " max_delta_ns:   %lu\n", dev->max_delta_ns);
	seq_printf(m, " min_delta_ns:   %lu\n", dev->min_delta_ns);
	seq_printf(m, " mult:           %lu\n", dev->mult);
	seq_printf(m, " shift:          %d\n", dev->shift);
	seq_printf(m, " mode:           %d\n", static_cast<int>(dev->mode));
	seq_printf(m, " next_event:     %Ld nsecs\n", static_cast<long long>(dev->next_event));
	seq_printf(m, " set_next_event: ");
	timer_list_print_name(m, code_address(dev->set_next_event));
	seq_printf(m, "\n");
	seq_printf(m, " set_mode:       ");
	timer_list_print_name(m, code_address(dev->set_mode));
	seq_printf(m, "\n");
	seq_printf(m, " event_handler:  ");
	timer_list_print_name(m, code_address(dev->event_handler));
	seq_printf(m, "\n");
}

int timer_list_show(seq_stream* m, void*)
{
	// One clock reading serves the whole listing, so the distances of different timers can be
	// compared with each other and with the "now at" line.
	ktime_t now = ktime_get();
	seq_printf(m, "Timer List Version: v0.4\n");
	seq_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	seq_printf(m, "now at %Ld nsecs\n", static_cast<long long>(now));
	seq_printf(m, "\n");
	print_cpu(m, now);
	print_tick_device(m);
	seq_printf(m, "\n");
	return 0;
}

int timer_list_open(inode*, file* f)
{
	// The marker serves as an identity and is not written through, so the const_cast just
	// satisfies the parameter type. The null pointer is what makes shown_address hide addresses.
	return single_open(f, timer_list_show, kernel_addresses_visible() ? const_cast<char*>(&addresses_shown) : nullptr);
}

const file_ops timer_list_fops = { .llseek = seq_lseek, .read = seq_read, .open = timer_list_open,
	.release = single_release };

int timer_list_init()
{
	return proc_create("timer_list", 0644, nullptr, &timer_list_fops) ? 0 : -ENOMEM;
}
device_initcall(timer_list_init);

} // namespace

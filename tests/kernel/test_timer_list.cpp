// /proc/timer_list: the header, both clocks with the timers queued on
// them (a test timer found with its expiry), the per-processor counts and
// the tick device.
#include <zuvex/clockchips.h>
#include <zuvex/fcntl.h>
#include <zuvex/hrtimer.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"

extern "C" hrtimer_restart ktest_timer_list_fn(hrtimer*)
{
	return HRTIMER_NORESTART;
}

namespace {

char text[16384];

// The whole file, read in odd-sized pieces.
long read_timer_list()
{
	long fd = sys_open(ktest_kbuf("/proc/timer_list"), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = 0;
	for (;;) {
		long r = sys_read(fd, ktest_kbuf(text + n), static_cast<size_t>(sizeof(text) - 1 - n) < 333 ? sizeof(text) - 1 - n : 333);
		if (r <= 0)
			break;
		n += r;
	}
	text[n] = 0;
	sys_close(fd);
	return n;
}

void test_timer_list(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);

	// A timer of our own, ten seconds out on the monotonic clock; it lives
	// in allocated memory, which has no symbol name.
	auto* timer = kzalloc_obj<hrtimer>(GFP_KERNEL);
	KT_ASSERT(t, timer);
	hrtimer_init(timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	timer->function = ktest_timer_list_fn;
	ktime_t expiry = ktime_get() + 10'000'000'000ll;
	(void)hrtimer_start_range_ns(timer, expiry, 5000, HRTIMER_MODE_ABS);
	ktime_t before = ktime_get();
	long n = read_timer_list();
	ktime_t after = ktime_get();
	(void)hrtimer_cancel(timer);
	KT_ASSERT(t, n > 0);

	const char head[] = "Timer List Version: v0.4\nHRTIMER_MAX_CLOCK_BASES: 2\nnow at ";
	KT_EXPECT(t, !strncmp(text, head, sizeof(head) - 1));
	long long now = simple_strtoll(text + sizeof(head) - 1, nullptr, 10);
	KT_EXPECT(t, now >= before && now <= after);
	KT_EXPECT(t, strstr(text, " nsecs\n\ncpu: 0\n clock 0:\n  .base:       "));
	KT_EXPECT(t, strstr(text, " clock 1:\n"));

	// The timer under clock 1, named by its address, with its function.
	const char* clock1 = strstr(text, " clock 1:\n");
	KT_ASSERT(t, clock1);
	char want[160];
	snprintf(want, sizeof(want), ": <%p>, ktest_timer_list_fn, S:01\n # expires at %Lu-%Lu nsecs [in ",
		static_cast<void*>(timer), static_cast<unsigned long long>(expiry),
		static_cast<unsigned long long>(expiry + 5000));
	const char* row = strstr(clock1, want);
	KT_ASSERT(t, row);
	const char* in = row + strlen(want);
	long long soft_in = simple_strtoll(in, nullptr, 10);
	KT_EXPECT_EQ(t, soft_in, expiry - now);
	const char* to = strstr(in, " to ");
	KT_ASSERT(t, to);
	KT_EXPECT_EQ(t, simple_strtoll(to + 4, nullptr, 10), expiry + 5000 - now);

	// The monotonic clock's own lines, in order.
	snprintf(want, sizeof(want), "  .index:      1\n  .resolution: %Lu nsecs\n  .get_time:   ktime_get\n",
		static_cast<unsigned long long>(hrtimer_state.clock_base[1].resolution));
	KT_EXPECT(t, strstr(clock1, want));
	KT_EXPECT(t, strstr(text, "  .get_time:   ktime_get_real\n"));
	KT_EXPECT(t, hrtimer_state.hres_active || strstr(text, "  .resolution: 999848 nsecs\n"));
	snprintf(want, sizeof(want), "  .hres_active    : %d\n", hrtimer_state.hres_active);
	KT_EXPECT(t, strstr(text, want));
	const char* order[] = { "  .expires_next   : ", "  .hres_active    : ", "  .nr_events      : ",
		"  .nohz_mode      : 0\n", "  .idle_tick      : 0 nsecs\n", "  .tick_stopped   : 0\n",
		"  .idle_jiffies   : 0\n", "  .idle_calls     : 0\n", "  .idle_sleeps    : 0\n",
		"  .idle_entrytime : 0 nsecs\n", "  .idle_waketime  : 0 nsecs\n", "  .idle_exittime  : 0 nsecs\n",
		"  .idle_sleeptime : 0 nsecs\n", "  .last_jiffies   : 0\n", "  .next_jiffies   : 0\n",
		"  .idle_expires   : 0 nsecs\njiffies: ", "\n\n\nTick Device: mode:     ", "Per CPU device: 0\n",
		"Clock Event Device: " };
	const char* at = clock1;
	for (const char* o : order) {
		const char* p = strstr(at, o);
		KT_EXPECT(t, p);
		if (!p)
			break;
		at = p;
	}
	clock_event_device* dev = tick_device.device;
	KT_ASSERT(t, dev);
	snprintf(want, sizeof(want), "Clock Event Device: %s\n max_delta_ns:   %lu\n min_delta_ns:   %lu\n"
		" mult:           %lu\n shift:          %d\n mode:           %d\n next_event:     ",
		dev->name, dev->max_delta_ns, dev->min_delta_ns, dev->mult, dev->shift, static_cast<int>(dev->mode));
	KT_EXPECT(t, strstr(text, want));
	KT_EXPECT(t, strstr(text, " set_mode:       pit_set_mode\n event_handler:  "));
	KT_EXPECT(t, n > 2 && !strcmp(text + n - 2, "\n\n"));

	// Cancelled, the timer is gone from the view.
	KT_ASSERT(t, read_timer_list() > 0);
	KT_EXPECT(t, !strstr(text, "ktest_timer_list_fn"));
	kfree(timer);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
}

} // namespace

KTEST_SUITE(timer_list, KTEST_CASE(test_timer_list));

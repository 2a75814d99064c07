// The real-time bandwidth tunables written through /proc/sys: nonsense
// pairs are refused and leave both values as they were, and an accepted
// pair is what the throttle then enforces (CPU-time shares of a spinning
// first-in-first-out task against a fair spinner).
#include <asm/irqflags.h>
#include <zuvex/fcntl.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/string.h>
#include "ktest_threads.h"
#include "private_ns.h"

namespace {

long rt_tunable_write(const char* name, const char* text)
{
	char path[64];
	snprintf(path, sizeof(path), "kernel/%s", name);
	return proc_sys_write(path, text);
}

// Reads the value back through the file, not the variable.
long rt_tunable_read(const char* name, int* value)
{
	char path[64], buf[32];
	snprintf(path, sizeof(path), "kernel/%s", name);
	if (proc_sys_read(path, buf, sizeof(buf)) <= 0)
		return -EIO;
	const char* p = buf;
	bool neg = *p == '-';
	if (neg)
		p++;
	int v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	*value = neg ? -v : v;
	return 0;
}

// Puts the boot values back however the test ends.
struct rt_defaults_restore {
	~rt_defaults_restore()
	{
		if (sysctl_sched_rt_period != 1000000 || sysctl_sched_rt_runtime != 950000)
			(void)sched_rt_tunables_set(1000000, 950000);
	}
};

void rt_tunables_refuse_nonsense_pairs(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	rt_defaults_restore restore;
	struct {
		const char* name;
		const char* text;
		long result;          // of the write
		int period, runtime;  // read back afterwards
	} cases[] = {
		{ "sched_rt_period_us", "0", -EINVAL, 1000000, 950000 },
		{ "sched_rt_period_us", "-5", -EINVAL, 1000000, 950000 },
		{ "sched_rt_runtime_us", "1000001", -EINVAL, 1000000, 950000 },
		{ "sched_rt_period_us", "900000", -EINVAL, 1000000, 950000 },
		{ "sched_rt_runtime_us", "1000000", 7, 1000000, 1000000 },
		{ "sched_rt_runtime_us", "-1", 2, 1000000, -1 },
		// With no limit any positive period goes.
		{ "sched_rt_period_us", "100", 3, 100, -1 },
		{ "sched_rt_period_us", "0", -EINVAL, 100, -1 },
		{ "sched_rt_period_us", "1000000", 7, 1000000, -1 },
		{ "sched_rt_runtime_us", "950000", 6, 1000000, 950000 },
	};
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, rt_tunable_write(c.name, c.text), c.result);
		int period = 0, runtime = 0;
		KT_ASSERT_EQ(t, rt_tunable_read("sched_rt_period_us", &period), 0);
		KT_ASSERT_EQ(t, rt_tunable_read("sched_rt_runtime_us", &runtime), 0);
		KT_EXPECT_EQ(t, period, c.period);
		KT_EXPECT_EQ(t, runtime, c.runtime);
	}
}

volatile bool fair_stop;

void fair_spin(void*)
{
	while (!fair_stop)
		asm volatile("" ::: "memory");
}

// Spins for the given wall-clock stretch, then ends: a real-time task that
// is never throttled keeps the test thread off the processor until then.
void rt_hog(void* arg)
{
	u64 until = sched_clock_ns() + *static_cast<u64*>(arg);
	while (sched_clock_ns() < until)
		asm volatile("" ::: "memory");
}

// The real-time hog's share of the CPU time it and a fair spinner got
// while the hog ran, in parts per 10000.
u64 rt_hog_share(ktest_ctx* t, u64 run_ns)
{
	ktest_thread fair, hog;
	fair_stop = false;
	if (!ktest_thread_create(&fair, fair_spin, nullptr, "ktest_fair") ||
	    !ktest_thread_create(&hog, rt_hog, &run_ns, "ktest_rthog")) {
		KT_EXPECT(t, false);
		return 0;
	}
	// The hog's run time is read after it ended: its record stays held.
	ktest_thread_hold(&hog);
	KT_EXPECT_EQ(t, sched_setscheduler_nocheck(hog.task, SCHED_FIFO, 50), 0);
	ktest_thread_start(&fair);
	(void)schedule_timeout_uninterruptible(5);
	u64 f0 = task_sum_exec(fair.task), r0 = task_sum_exec(hog.task);
	ktest_thread_start(&hog);
	ktest_thread_join(&hog);
	u64 f = task_sum_exec(fair.task) - f0, r = task_sum_exec(hog.task) - r0;
	fair_stop = true;
	ktest_thread_join(&fair);
	if (r + f == 0) {
		KT_EXPECT(t, false);
		return 0;
	}
	u64 share = r * 10000 / (r + f);
	printk(KERN_INFO "ktest: real-time hog share %llu.%02llu%%\n", share / 100, share % 100);
	return share;
}

// Half of each 100 ms period: the hog gets about half of the time, the
// fair spinner the rest.  Unlimited: the hog gets all of it.
void rt_hog_share_follows_written_runtime(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	rt_defaults_restore restore;
	// Runtime first: 50 ms fits the old 1 s period, then the period shrinks.
	KT_ASSERT_EQ(t, rt_tunable_write("sched_rt_runtime_us", "50000"), 5);
	KT_ASSERT_EQ(t, rt_tunable_write("sched_rt_period_us", "100000"), 6);
	// The shares are of guest time, which a loaded host's stalls charge to
	// whichever task ran (about 50.0 % on a quiet host): the band keeps
	// apart the ignored tunables (95 %) and the old period left in force
	// (10 %).
	u64 half = rt_hog_share(t, 1000000000ull);
	KT_EXPECT(t, half >= 3000 && half <= 7000);

	KT_ASSERT_EQ(t, rt_tunable_write("sched_rt_runtime_us", "-1"), 2);
	u64 all = rt_hog_share(t, 300000000ull);
	KT_EXPECT(t, all >= 9900);
}

} // namespace

KTEST_SUITE_ENABLED(sched_rt_tunables, tick_runs,
	KTEST_CASE(rt_tunables_refuse_nonsense_pairs),
	KTEST_CASE(rt_hog_share_follows_written_runtime));

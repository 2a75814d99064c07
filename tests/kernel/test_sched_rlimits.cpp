// Real-time priority limits for callers without CAP_SYS_NICE.
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include "ktest_threads.h"
#include "without_caps.h"

namespace {

void idle_body(void*) {}

struct rt_case {
	unsigned long limit;
	unsigned policy;
	int priority;
	int want;
};

void test_rtprio_limit_was_ignored(ktest_ctx* t)
{
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, idle_body, nullptr, "rtprio-target"));
	task_struct* p = th.task;
	unsigned long saved = p->signal->rlim[RLIMIT_RTPRIO].rlim_cur;
	// Applied in order to the same task: each row starts where the last one left it.
	static constexpr rt_case cases[] = {
		{ 0, SCHED_FIFO, 1, -EPERM },    // no limit: no real-time policy at all
		{ 10, SCHED_FIFO, 10, 0 },       // up to the limit
		{ 10, SCHED_FIFO, 11, -EPERM },  // above it and above the current priority
		{ 10, SCHED_RR, 5, 0 },          // a policy change within the limit
		{ 3, SCHED_RR, 4, 0 },           // lowering stays allowed above a smaller limit
		{ 3, SCHED_RR, 5, -EPERM },      // but raising past both again is refused
		{ 0, SCHED_FIFO, 2, -EPERM },    // a policy change with a zero limit
		{ 0, SCHED_NORMAL, 0, 0 },       // leaving real time needs no limit
	};
	{
		without_caps guard{ CAP_SYS_NICE };
		for (const rt_case& c : cases) {
			p->signal->rlim[RLIMIT_RTPRIO].rlim_cur = c.limit;
			KT_EXPECT_EQ(t, sched_setscheduler(p, c.policy, c.priority), c.want);
		}
	}
	KT_EXPECT_EQ(t, p->policy, SCHED_NORMAL);
	// With the capability the limit does not apply.
	p->signal->rlim[RLIMIT_RTPRIO].rlim_cur = 0;
	KT_EXPECT_EQ(t, sched_setscheduler(p, SCHED_FIFO, 50), 0);
	KT_EXPECT_EQ(t, sched_setscheduler(p, SCHED_NORMAL, 0), 0);
	p->signal->rlim[RLIMIT_RTPRIO].rlim_cur = saved;
	ktest_thread_start(&th);
	ktest_thread_join(&th);
}

} // namespace

KTEST_SUITE(sched_rlimits, KTEST_CASE(test_rtprio_limit_was_ignored));

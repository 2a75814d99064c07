// The owner of an address space is handed on when the owning task leaves
// it: to another task that still uses it, or to nobody.  The candidate
// tasks here are created asleep and only carry the address space in their
// mm field for the duration of one case; they never run on it.
#include <zuvex/err.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>

namespace {

int never_runs(void*) { return 0; }

enum expect_owner { STAYS, EITHER, ONLY_B, NOBODY };

struct owner_case {
	const char* what;
	int users;
	bool caller_owns;
	bool a_uses, b_uses;
	expect_owner expect;
};

constexpr owner_case cases[] = {
	{"a single user keeps its owner", 1, true, true, false, STAYS},
	{"a task that is not the owner changes nothing", 3, false, true, true, STAYS},
	{"another user takes over", 3, true, true, true, EITHER},
	{"a task that no longer uses the space is passed over", 2, true, false, true, ONLY_B},
	{"no other user leaves no owner", 2, true, false, false, NOBODY},
};

void owner_passes_to_a_remaining_user(ktest_ctx* t)
{
	task_struct* a = kthread_create(never_runs, nullptr, "ktest_owner_a");
	task_struct* b = kthread_create(never_runs, nullptr, "ktest_owner_b");
	KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	for (const owner_case& c : cases) {
		mm_struct* mm = mm_struct_alloc();
		KT_ASSERT(t, mm);
		atomic_set(&mm->users, c.users);
		mm->owner = c.caller_owns ? current : a;
		a->mm = c.a_uses ? mm : nullptr;
		b->mm = c.b_uses ? mm : nullptr;
		task_struct* before = mm->owner;
		mm_owner_reassign(mm);
		task_struct* now = mm->owner;
		a->mm = b->mm = nullptr;
		bool ok = false;
		switch (c.expect) {
		case STAYS: ok = now == before; break;
		case EITHER: ok = now == a || now == b; break;
		case ONLY_B: ok = now == b; break;
		case NOBODY: ok = now == nullptr; break;
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s", c.what);
		atomic_set(&mm->users, 1);
		mmput(mm);
	}
	KT_EXPECT_EQ(t, kthread_stop(a), -EINTR);
	KT_EXPECT_EQ(t, kthread_stop(b), -EINTR);
}

} // namespace

KTEST_SUITE(mm_owner, KTEST_CASE(owner_passes_to_a_remaining_user));

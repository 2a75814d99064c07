// Registrations whose allocations fail: each failure point of a boot-time
// registration, in turn, must leave none of its files behind (a half
// registered set was kept before), and the run without a failure must
// bring all of them back.  The allocation failures come on demand
// (alloc_fault.h); the first case checks that they count only what the
// arming task allocates.
#include <zuvex/net/af_unix.h>
#include <zuvex/net/ip.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include "../../net/netlink/af_netlink.h"
#include "alloc_fault.h"
#include "ktest_threads.h"
#include "private_ns.h"

namespace {

struct other_task_alloc {
	void* p = nullptr;
};

void alloc_in_other_task(void* arg) { static_cast<other_task_alloc*>(arg)->p = kmalloc(64, GFP_KERNEL); }

// Which counted allocations fail, for a row of pass/fail counts; another
// task's allocation meanwhile is never failed or counted.
void test_failures_on_demand_count_only_the_arming_task(ktest_ctx* t)
{
	static const struct {
		unsigned pass, fail;
		bool fails[5];
	} rows[] = {
		{ 0, ~0u, { true, true, true, true, true } },
		{ 2, 1, { false, false, true, false, false } },
		{ 1, 2, { false, true, true, false, false } },
		{ 5, ~0u, { false, false, false, false, false } },
	};
	for (const auto& r : rows) {
		void* got[5] = {};
		unsigned seen;
		{
			alloc_fault_scope s(r.pass, r.fail);
			for (unsigned i = 0; i < 5; i++)
				got[i] = kmalloc(32 + 64 * i, GFP_KERNEL);
			seen = s.seen();
		}
		KT_EXPECT_EQ(t, seen, 5u);
		for (unsigned i = 0; i < 5; i++) {
			if ((got[i] == nullptr) != r.fails[i])
				ktest_fail(t, __FILE__, __LINE__, "pass %u fail %u: allocation %u %s", r.pass, r.fail, i,
					got[i] ? "succeeded" : "failed");
			kfree(got[i]);
		}
	}
	// Pages only: the slab is left alone, the page allocator fails.
	{
		alloc_fault_scope s(0, 1, alloc_fault_kind::pages);
		void* obj = kmalloc(32, GFP_KERNEL);
		KT_EXPECT(t, obj != nullptr);
		kfree(obj);
		page* pg = alloc_pages(GFP_KERNEL, 0);
		KT_EXPECT(t, pg == nullptr);
		pg = alloc_pages(GFP_KERNEL, 0);
		KT_EXPECT(t, pg != nullptr);
		if (pg)
			__free_pages(pg, 0);
	}
	// Another task allocating while this one is armed.
	other_task_alloc other;
	{
		alloc_fault_scope s(0);
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, alloc_in_other_task, &other, "alloc_fault_other"));
		ktest_thread_join(&th);
		KT_EXPECT_EQ(t, s.seen(), 0u);
	}
	KT_EXPECT(t, other.p != nullptr);
	kfree(other.p);
}

// One boot registration: its calls, and the files it makes.
struct registration {
	int (*reg)();
	void (*unreg)();
	const char* files[3];
	const char* name;
	ktest_ctx* t;
};

bool none_present(void* arg, unsigned point)
{
	auto* r = static_cast<registration*>(arg);
	bool ok = true;
	for (const char* f : r->files) {
		if (f && mt_exists(f)) {
			ktest_fail(r->t, __FILE__, __LINE__, "%s: failure point %u left %s registered", r->name, point, f);
			ok = false;
		}
	}
	return ok;
}

int ip_reasm_reg() { return ip_reasm_sysctl_register(); }
int unix_reg() { return unix_proc_init(); }
int netlink_reg() { return netlink_proc_register(); }

// The fragment tunables' two tables, the unix listing with its tunable and
// the netlink listing, each failed at every allocation of its registration.
void test_half_registered_tunables_were_kept(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	registration rows[] = {
		{ ip_reasm_reg, ip_reasm_sysctl_unregister,
			{ "/proc/sys/net/ipv4/ipfrag_secret_interval", "/proc/sys/net/ipv4/ipfrag_high_thresh", nullptr },
			"fragment tunables", t },
		{ unix_reg, unix_proc_exit, { "/proc/net/unix", "/proc/sys/net/unix/max_dgram_qlen", nullptr },
			"unix listing and tunable", t },
		{ netlink_reg, netlink_proc_unregister, { "/proc/net/netlink", nullptr, nullptr }, "netlink listing", t },
	};
	for (registration& r : rows) {
		for (const char* f : r.files)
			if (f && !mt_exists(f))
				ktest_fail(t, __FILE__, __LINE__, "%s: %s missing after boot", r.name, f);
		r.unreg();
		KT_EXPECT(t, none_present(&r, ~0u));
		alloc_fault_steps steps = {
			[](void* a) { return static_cast<registration*>(a)->reg(); },
			[](void* a) { static_cast<registration*>(a)->unreg(); },
			none_present,
		};
		int points = alloc_fault_each_point(steps, &r);
		if (points < 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d failure points", r.name, points);
		if (points < 0)
			KT_EXPECT_EQ(t, r.reg(), 0);
		for (const char* f : r.files)
			if (f && !mt_exists(f))
				ktest_fail(t, __FILE__, __LINE__, "%s: %s missing after the run without a failure", r.name, f);
	}
}

} // namespace

KTEST_SUITE(registration_faults,
	KTEST_CASE(test_failures_on_demand_count_only_the_arming_task),
	KTEST_CASE(test_half_registered_tunables_were_kept));

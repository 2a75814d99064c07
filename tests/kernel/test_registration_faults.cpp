// Registrations whose allocations fail: each failure point of a boot-time
// registration or of a device's IPv4 record, in turn, must leave none of
// its files behind (a half registered set was kept before), a run that
// reports success must have all of them, and the run without a failure
// must bring all of them back.  The allocation failures come on demand
// (alloc_fault.h); the first case checks that they count only what the
// arming task allocates.
#include <zuvex/net/af_unix.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include "../../net/netlink/af_netlink.h"
#include "alloc_fault.h"
#include "ktest_netdev.h"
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

// After a run that succeeded, every file is there; after one that failed,
// none is.
bool files_as_run(ktest_ctx* t, const char* name, const char* const* files, unsigned nfiles, unsigned point,
	bool succeeded)
{
	bool ok = true;
	for (unsigned i = 0; i < nfiles; i++) {
		const char* f = files[i];
		if (f && mt_exists(f) != succeeded) {
			ktest_fail(t, __FILE__, __LINE__, "%s: failure point %u %s %s", name, point,
				succeeded ? "succeeded without" : "failed and left", f);
			ok = false;
		}
	}
	return ok;
}

bool registration_as_run(void* arg, unsigned point, bool succeeded)
{
	auto* r = static_cast<registration*>(arg);
	return files_as_run(r->t, r->name, r->files, array_size(r->files), point, succeeded);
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
		KT_EXPECT(t, registration_as_run(&r, ~0u, false));
		alloc_fault_steps steps = {
			[](void* a) { return static_cast<registration*>(a)->reg(); },
			[](void* a) { static_cast<registration*>(a)->unreg(); },
			registration_as_run,
		};
		int points = alloc_fault_each_point(steps, &r);
		if (points < 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d failure points", r.name, points);
		if (points < 0) {
			r.unreg();
			KT_EXPECT_EQ(t, r.reg(), 0);
		}
		KT_EXPECT(t, registration_as_run(&r, ~0u, true));
	}
}

// A device's IPv4 record, made again when its MTU comes back above the
// minimum: the settings directory and the neighbour tunables were
// registered apart and their failures ignored, so a device could be left
// with one of them, or with a record and neither.
struct device_record {
	ktest_ctx* t;
	net_device* dev;
	const char* files[2];
};

int device_record_run(void* arg)
{
	auto* d = static_cast<device_record*>(arg);
	rtnl_guard g;
	(void)dev_set_mtu(d->dev, 60);
	(void)dev_set_mtu(d->dev, 1500);
	return __in_dev_get(d->dev) ? 0 : -ENOMEM;
}

void device_record_undo(void* arg)
{
	auto* d = static_cast<device_record*>(arg);
	rtnl_guard g;
	(void)dev_set_mtu(d->dev, 60);
}

bool device_record_as_run(void* arg, unsigned point, bool succeeded)
{
	auto* d = static_cast<device_record*>(arg);
	return files_as_run(d->t, "device settings", d->files, array_size(d->files), point, succeeded);
}

// A test device whose MTU may go below the IPv4 minimum (no MTU check of
// its own), registered and up for a scope.
const net_device_ops any_mtu_ops = [] {
	net_device_ops o = {};
	o.transmit = rdev_xmit;
	return o;
}();

void any_mtu_setup(net_device* d)
{
	rdev_setup(d);
	d->ops = &any_mtu_ops;
}

void test_device_settings_half_registered_were_kept(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	ktest_netdev nd("regf0", any_mtu_setup);
	KT_ASSERT(t, nd.dev);
	device_record d = { t, nd.dev,
		{ "/proc/sys/net/ipv4/conf/regf0/forwarding", "/proc/sys/net/ipv4/neigh/regf0/ucast_solicit" } };
	KT_EXPECT(t, device_record_as_run(&d, ~0u, true));
	device_record_undo(&d);
	KT_EXPECT(t, !__in_dev_get(nd.dev));
	KT_EXPECT(t, device_record_as_run(&d, ~0u, false));
	alloc_fault_steps steps = { device_record_run, device_record_undo, device_record_as_run };
	int points = alloc_fault_each_point(steps, &d);
	if (points < 2)
		ktest_fail(t, __FILE__, __LINE__, "%d failure points", points);
	if (points < 0)
		KT_EXPECT_EQ(t, device_record_run(&d), 0);
	KT_EXPECT(t, device_record_as_run(&d, ~0u, true));
}

} // namespace

KTEST_SUITE(registration_faults,
	KTEST_CASE(test_failures_on_demand_count_only_the_arming_task),
	KTEST_CASE(test_half_registered_tunables_were_kept),
	KTEST_CASE(test_device_settings_half_registered_were_kept));

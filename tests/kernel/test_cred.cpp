// Credentials (copy on write, reference counts) and the capability rules.
#include <zuvex/ktest.h>
#include <zuvex/security.h>
#include <zuvex/syscalls.h>
#include <zuvex/user_account.h>
#include "ktest_threads.h"

namespace {

int usage(const cred* c) { return atomic_read(&const_cast<cred*>(c)->usage); }

// Everything the test drops must come back: run a few grace periods.
// Twice: a task released after a grace period frees its credentials after
// another one.
void settle()
{
	rcu_barrier();
	rcu_barrier();
}

void prepare_commit_copy_on_write(ktest_ctx* t)
{
	ktest_yield_n(3);   // earlier tests' threads finish exiting
	settle();
	const cred* old = current_cred();
	int old_usage = usage(old);
	int root_count = atomic_read(&root_user_account.count);
	int root_procs = atomic_read(&root_user_account.processes);

	cred* n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	KT_EXPECT(t, n != old);
	KT_EXPECT_EQ(t, usage(n), 1);
	KT_EXPECT_EQ(t, atomic_read(&root_user_account.count), root_count + 1);
	n->euid = 1000;
	// The installed set is untouched until the commit.
	KT_EXPECT_EQ(t, current_euid(), 0u);
	KT_EXPECT_EQ(t, commit_creds(n), 0);
	KT_EXPECT(t, current_cred() == n && current->real_cred == n);
	KT_EXPECT_EQ(t, current_euid(), 1000u);
	KT_EXPECT_EQ(t, usage(n), 2);
	// Same account: the process count does not move.
	KT_EXPECT_EQ(t, atomic_read(&root_user_account.processes), root_procs);

	// Back to the old identity with a fresh copy.
	cred* back = prepare_creds();
	KT_ASSERT(t, back != nullptr);
	back->euid = 0;
	KT_EXPECT_EQ(t, commit_creds(back), 0);
	settle();
	KT_EXPECT_EQ(t, current_euid(), 0u);
	KT_EXPECT_EQ(t, atomic_read(&root_user_account.count), root_count);
	(void)old_usage;
}

void abort_and_override_leave_counts(ktest_ctx* t)
{
	settle();
	const cred* cur = current_cred();
	int cur_usage = usage(cur);
	int root_count = atomic_read(&root_user_account.count);
	cred* n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	abort_creds(n);
	settle();
	KT_EXPECT_EQ(t, usage(cur), cur_usage);
	KT_EXPECT_EQ(t, atomic_read(&root_user_account.count), root_count);

	cred* k = prepare_kernel_cred(nullptr);
	KT_ASSERT(t, k != nullptr);
	KT_EXPECT_EQ(t, k->uid, 0u);
	KT_EXPECT(t, cap_equal(k->permitted, cap_full_set()));
	KT_EXPECT(t, !cap_raised(k->effective, CAP_SETPCAP));
	KT_EXPECT(t, cap_raised(k->effective, CAP_SYS_ADMIN));
	int k_usage = usage(k);
	const cred* saved = override_creds(k);
	KT_EXPECT(t, current->cred == k);
	KT_EXPECT(t, current->real_cred == cur);
	revert_creds(saved);
	KT_EXPECT(t, current->cred == cur);
	KT_EXPECT_EQ(t, usage(k), k_usage);
	KT_EXPECT_EQ(t, usage(cur), cur_usage);
	put_cred(k);
	settle();
	KT_EXPECT_EQ(t, atomic_read(&root_user_account.count), root_count);
}

void fork_copies_credentials(ktest_ctx* t)
{
	settle();
	const cred* cur = current_cred();
	int cur_usage = usage(cur);
	task_struct child = {};
	child.cred = child.real_cred = cur;
	KT_EXPECT_EQ(t, cred_copy_for_fork(&child, CLONE_THREAD), 0);
	KT_EXPECT(t, child.cred == cur && child.real_cred == cur);
	KT_EXPECT_EQ(t, usage(cur), cur_usage + 2);
	exit_creds(&child);
	KT_EXPECT_EQ(t, usage(cur), cur_usage);

	child.cred = child.real_cred = cur;
	KT_EXPECT_EQ(t, cred_copy_for_fork(&child, 0), 0);
	KT_EXPECT(t, child.cred != cur && child.cred == child.real_cred);
	KT_EXPECT_EQ(t, usage(child.cred), 2);
	exit_creds(&child);

	child.cred = child.real_cred = cur;
	KT_EXPECT_EQ(t, cred_copy_for_fork(&child, CLONE_NEWUSER), -EINVAL);
	settle();
	KT_EXPECT_EQ(t, usage(cur), cur_usage);
}

// The capable test and the caps rules for a root and a non-root set.
struct cap_case {
	int cap;
	bool root, user;
};

void capability_answers(ktest_ctx* t)
{
	cap_case cases[] = {
		{ CAP_SYS_ADMIN, true, false }, { CAP_SYS_NICE, true, false },
		{ CAP_SETPCAP, false, false },  // not in the initial effective set
		{ CAP_NET_BIND_SERVICE, true, true },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, capable(c.cap), c.root);
	KT_EXPECT(t, current->flags & PF_SUPERPRIV);

	cred* n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	n->uid = n->euid = n->fsuid = 1000;
	n->effective = cap_empty_set();
	cap_raise(n->effective, CAP_NET_BIND_SERVICE);
	n->permitted = n->effective;
	const cred* saved = override_creds(n);
	for (auto& c : cases)
		KT_EXPECT_EQ(t, capable(c.cap), c.user);
	KT_EXPECT_EQ(t, security_time_may_set(), -EPERM);
	KT_EXPECT_EQ(t, security_syslog_may_access(3), 0);
	KT_EXPECT_EQ(t, security_syslog_may_access(2), -EPERM);
	revert_creds(saved);
	put_cred(n);
	KT_EXPECT_EQ(t, security_time_may_set(), 0);
	settle();
}

void caps_set_rules(ktest_ctx* t)
{
	cred old = initial_cred;
	old.permitted = { { 0x0000000f, 0 } };
	old.inheritable = { { 0x00000010, 0 } };
	old.bounding = { { 0x000000ff, 0 } };
	struct { cap_set e, i, p; int expect; } cases[] = {
		{ { { 0x1, 0 } }, { { 0x0, 0 } }, { { 0x3, 0 } }, 0 },
		{ { { 0x4, 0 } }, { { 0x0, 0 } }, { { 0x3, 0 } }, -EPERM },        // E not in P
		{ { { 0x0, 0 } }, { { 0x0, 0 } }, { { 0x1f, 0 } }, -EPERM },       // P grows
		{ { { 0x0, 0 } }, { { 0x100, 0 } }, { { 0x0, 0 } }, -EPERM },      // I outside I|P
		{ { { 0x0, 0 } }, { { 0x13, 0 } }, { { 0x0, 0 } }, 0 },            // I within I|P and I|bounding
	};
	for (auto& c : cases) {
		cred n = old;
		KT_EXPECT_EQ(t, cap_caps_set(&n, &old, &c.e, &c.i, &c.p), c.expect);
		if (!c.expect) {
			KT_EXPECT(t, cap_equal(n.effective, c.e));
			KT_EXPECT(t, cap_equal(n.permitted, c.p));
		}
	}
	// Tracing needs the tracee's permitted set within one's own.
	KT_EXPECT_EQ(t, cap_task_may_ptrace(current, 0), 0);
}

void user_accounts(ktest_ctx* t)
{
	user_account* u = user_account_get(&init_user_ns, 4242);
	KT_ASSERT(t, u != nullptr);
	KT_EXPECT_EQ(t, u->uid, 4242u);
	KT_EXPECT_EQ(t, atomic_read(&u->count), 1);
	user_account* again = user_account_find(4242);
	KT_EXPECT(t, again == u);
	KT_EXPECT_EQ(t, atomic_read(&u->count), 2);
	user_account_put(again);
	user_account_put(u);
	KT_EXPECT(t, user_account_find(4242) == nullptr);
	user_account* root = user_account_find(0);
	KT_EXPECT(t, root == &root_user_account);
	user_account_put(root);
	user_account_put(nullptr);
}

} // namespace

KTEST_SUITE(cred,
	KTEST_CASE(prepare_commit_copy_on_write),
	KTEST_CASE(abort_and_override_leave_counts),
	KTEST_CASE(fork_copies_credentials),
	KTEST_CASE(capability_answers),
	KTEST_CASE(caps_set_rules),
	KTEST_CASE(user_accounts));

// --- capget / capset through their system-call entries ---

namespace {

struct capset_result {
	long drop, grow;
	bool admin_after;
};

void capset_fn(void* arg)
{
	auto* r = static_cast<capset_result*>(arg);
	cap_user_header h = { 0x20080522, 0 };
	cap_user_data d[2] = {};
	(void)sys_capget(ktest_kbuf(&h), ktest_kbuf(d));
	// Dropping SYS_ADMIN from every set is allowed; raising it back is not.
	cap_user_data dropped[2] = { d[0], d[1] };
	dropped[0].effective &= ~(1u << CAP_SYS_ADMIN);
	dropped[0].permitted &= ~(1u << CAP_SYS_ADMIN);
	r->drop = sys_capset(ktest_kbuf(&h), ktest_kbuf(dropped));
	r->admin_after = capable(CAP_SYS_ADMIN);
	r->grow = sys_capset(ktest_kbuf(&h), ktest_kbuf(d));
}

void capget_capset_calls(ktest_ctx* t)
{
	cap_user_header h = { 0x20080522, 0 };
	cap_user_data d[2] = {};
	KT_EXPECT_EQ(t, sys_capget(ktest_kbuf(&h), ktest_kbuf(d)), 0);
	KT_EXPECT_EQ(t, d[0].effective, 0xfffffeffu);
	KT_EXPECT_EQ(t, d[0].permitted, 0xffffffffu);
	KT_EXPECT_EQ(t, d[0].inheritable, 0u);
	// An unknown version is answered with the preferred one.
	h.version = 1;
	KT_EXPECT_EQ(t, sys_capget(ktest_kbuf(&h), ktest_kbuf(d)), -EINVAL);
	KT_EXPECT_EQ(t, h.version, 0x20080522u);
	h = { 0x20080522, -1 };
	KT_EXPECT_EQ(t, sys_capget(ktest_kbuf(&h), ktest_kbuf(d)), -EINVAL);
	h = { 0x20080522, 31000 };
	KT_EXPECT_EQ(t, sys_capget(ktest_kbuf(&h), ktest_kbuf(d)), -ESRCH);
	h = { 0x20080522, 2 };
	KT_EXPECT_EQ(t, sys_capset(ktest_kbuf(&h), ktest_kbuf(d)), -EPERM);   // only one's own sets

	capset_result r = {};
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, capset_fn, &r, "ktest_capset"));
	int pid = th.task->pid_nr;
	ktest_thread_start(&th);
	ktest_thread_join(&th);
	// The thread's credentials go with its task record: let it be reaped
	// so that later account counts start from a still state.
	KT_EXPECT(t, ktest_wait_until([&] {
		rcu_read_lock();
		bool gone = !find_task_by_vpid(pid);
		rcu_read_unlock();
		return gone;
	}));
	rcu_barrier();
	KT_EXPECT_EQ(t, r.drop, 0);
	KT_EXPECT(t, !r.admin_after);
	KT_EXPECT_EQ(t, r.grow, -EPERM);
	KT_EXPECT(t, capable(CAP_SYS_ADMIN));
}

// Executables carry no capabilities of their own: no privilege to drop
// on a write, and a file's record reads as none.
void file_capabilities_are_absent(ktest_ctx* t)
{
	file_cap_record r;
	memset(&r, 0xa5, sizeof(r));
	KT_EXPECT_EQ(t, cap_read_file_caps(nullptr, &r), -ENODATA);
	const file_cap_record zero = {};
	KT_EXPECT(t, memcmp(&r, &zero, sizeof(r)) == 0);
	KT_EXPECT_EQ(t, security_inode_needs_priv_drop(nullptr), 0);
	KT_EXPECT_EQ(t, security_inode_drop_priv(nullptr), 0);
}

} // namespace

KTEST_SUITE(capability_calls,
	KTEST_CASE(capget_capset_calls),
	KTEST_CASE(file_capabilities_are_absent));

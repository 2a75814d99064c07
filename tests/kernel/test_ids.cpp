// The identity calls, table-driven: each case runs in a fresh kernel
// thread that first takes the case's starting ids (privileged or not),
// then makes one call and reports the result and the ids afterwards.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/user_account.h>
#include "ktest_threads.h"

namespace {

// Most tests here hand a job struct on their own stack to a kernel thread; the body changes its
// own credentials, stores what it saw in the struct and puts its ids back to 0 before it ends. The
// tester reads the struct only after the join, which also keeps the stack memory valid while the
// thread writes to it. Checks therefore run in the tester, while the bodies only record. The test
// of large group sets needs no thread: it works on prepared credentials that are never committed.
constexpr u32 X = 0xffffffffu;   // "unchanged"

// The order is real, effective, saved, filesystem, as take_ids assigns them; the brace lists in
// the table depend on it.
struct ids4 {
	u32 r, e, s, fs;
};

enum call_kind { SETUID, SETREUID, SETRESUID, SETFSUID, SETGID, SETREGID, SETRESGID, SETFSGID, SETUID16 };

// The start and after ids are gids when the call is a gid call and uids otherwise. A refused call
// lists its start ids again in after, so a partial change shows up too.
struct id_case {
	const char* name;
	bool privileged;
	ids4 start;
	call_kind call;
	u32 a, b, c;
	long result;
	ids4 after;
};

struct id_run {
	const id_case* c;
	long result;
	ids4 after;
	bool caps_empty;
};

// Commits the ids directly instead of through the calls under test, so it also works from an
// unprivileged state. With privileged true it grants nothing: the capability sets stay as
// prepare_creds delivered them, so a privileged case needs a thread that still has its
// capabilities.
void take_ids(const ids4& u, const ids4& g, bool privileged)
{
	cred* n = prepare_creds();
	n->uid = u.r;
	n->euid = u.e;
	n->suid = u.s;
	n->fsuid = u.fs;
	n->gid = g.r;
	n->egid = g.e;
	n->sgid = g.s;
	n->fsgid = g.fs;
	if (!privileged)
		n->permitted = n->effective = cap_empty_set();
	(void)commit_creds(n);
}

// Relies on the enum order: the gid calls must stay contiguous from SETGID to SETFSGID. SETUID16
// stands after them and so counts as a uid call.
bool is_gid_call(call_kind k) { return k >= SETGID && k <= SETFSGID; }

void id_case_body(void* arg)
{
	auto* run = static_cast<id_run*>(arg);
	const id_case* c = run->c;
	// The kind of id not under test gets 50, which no table entry uses, so it can't be mistaken
	// for one of the case's ids.
	ids4 other = { 50, 50, 50, 50 };
	if (is_gid_call(c->call))
		take_ids(other, c->start, c->privileged);
	else
		take_ids(c->start, other, c->privileged);
	long r = 0;
	switch (c->call) {
	case SETUID: r = sys_setuid(c->a); break;
	case SETREUID: r = sys_setreuid(c->a, c->b); break;
	case SETRESUID: r = sys_setresuid(c->a, c->b, c->c); break;
	case SETFSUID: r = sys_setfsuid(c->a); break;
	case SETGID: r = sys_setgid(c->a); break;
	case SETREGID: r = sys_setregid(c->a, c->b); break;
	case SETRESGID: r = sys_setresgid(c->a, c->b, c->c); break;
	case SETFSGID: r = sys_setfsgid(c->a); break;
	case SETUID16: r = sys_setuid16(static_cast<u16>(c->a)); break;
	}
	// Fetched after the call, because a successful one may have installed new credentials.
	const cred* now = current_cred();
	run->result = r;
	if (is_gid_call(c->call))
		run->after = { now->gid, now->egid, now->sgid, now->fsgid };
	else
		run->after = { now->uid, now->euid, now->suid, now->fsuid };
	// Has to be read before the take_ids below replaces the credentials that now points to.
	run->caps_empty = cap_isclear(now->permitted) && cap_isclear(now->effective);
	// Back to root for the thread's exit.
	take_ids({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true);
}

// In setreuid the saved id follows the new effective id if a real id is given or the effective id
// becomes something other than the old real one: from 1000/2000/3000, (2000, X) gives saved 2000,
// but (X, 1000) leaves 3000. The setfsuid and setfsgid entries expect the previous id as the
// result even when the change is refused, so only the after ids tell success from refusal.
const id_case id_cases[] = {
	{ "setuid own real uid", false, { 1000, 1000, 1000, 1000 }, SETUID, 1000, 0, 0, 0, { 1000, 1000, 1000, 1000 } },
	{ "setuid to saved sets euid, fsuid", false, { 1000, 2000, 3000, 2000 }, SETUID, 3000, 0, 0, 0, { 1000, 3000, 3000, 3000 } },
	{ "setuid to another", false, { 1000, 2000, 3000, 2000 }, SETUID, 5, 0, 0, -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setuid root to user sets all", true, { 0, 0, 0, 0 }, SETUID, 1000, 0, 0, 0, { 1000, 1000, 1000, 1000 } },
	{ "setreuid -1 -1", false, { 1000, 2000, 3000, 2000 }, SETREUID, X, X, 0, 0, { 1000, 2000, 3000, 2000 } },
	{ "setreuid euid = real keeps saved", false, { 1000, 2000, 3000, 2000 }, SETREUID, X, 1000, 0, 0, { 1000, 1000, 3000, 1000 } },
	{ "setreuid euid = saved", false, { 1000, 2000, 3000, 2000 }, SETREUID, X, 3000, 0, 0, { 1000, 3000, 3000, 3000 } },
	{ "setreuid ruid = euid", false, { 1000, 2000, 3000, 2000 }, SETREUID, 2000, X, 0, 0, { 2000, 2000, 2000, 2000 } },
	{ "setreuid ruid = saved only", false, { 1000, 2000, 3000, 2000 }, SETREUID, 3000, X, 0, -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setreuid euid foreign", false, { 1000, 2000, 3000, 2000 }, SETREUID, X, 7, 0, -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setresuid permutes", false, { 1000, 2000, 3000, 2000 }, SETRESUID, 3000, 1000, 2000, 0, { 3000, 1000, 2000, 1000 } },
	{ "setresuid foreign", false, { 1000, 2000, 3000, 2000 }, SETRESUID, 7, X, X, -EPERM, { 1000, 2000, 3000, 2000 } },
	{ "setresuid root any", true, { 0, 0, 0, 0 }, SETRESUID, 7, 8, 9, 0, { 7, 8, 9, 8 } },
	{ "setfsuid query", false, { 1000, 2000, 3000, 2000 }, SETFSUID, X, 0, 0, 2000, { 1000, 2000, 3000, 2000 } },
	{ "setfsuid query as root", true, { 0, 0, 0, 0 }, SETFSUID, X, 0, 0, 0, { 0, 0, 0, 0 } },
	{ "setfsuid to saved", false, { 1000, 2000, 3000, 2000 }, SETFSUID, 3000, 0, 0, 2000, { 1000, 2000, 3000, 3000 } },
	{ "setfsuid foreign", false, { 1000, 2000, 3000, 2000 }, SETFSUID, 9, 0, 0, 2000, { 1000, 2000, 3000, 2000 } },
	{ "setgid to saved", false, { 100, 200, 300, 200 }, SETGID, 300, 0, 0, 0, { 100, 300, 300, 300 } },
	{ "setgid foreign", false, { 100, 200, 300, 200 }, SETGID, 9, 0, 0, -EPERM, { 100, 200, 300, 200 } },
	{ "setgid root", true, { 0, 0, 0, 0 }, SETGID, 9, 0, 0, 0, { 9, 9, 9, 9 } },
	{ "setregid egid = real", false, { 100, 200, 300, 200 }, SETREGID, X, 100, 0, 0, { 100, 100, 300, 100 } },
	{ "setresgid foreign", false, { 100, 200, 300, 200 }, SETRESGID, X, X, 9, -EPERM, { 100, 200, 300, 200 } },
	{ "setresgid sets fsgid", false, { 100, 200, 300, 200 }, SETRESGID, X, 300, X, 0, { 100, 300, 300, 300 } },
	{ "setfsgid to real", false, { 100, 200, 300, 200 }, SETFSGID, 100, 0, 0, 200, { 100, 200, 300, 100 } },
	// 0xffff through the 16-bit call is -1, not 65535.
	{ "setuid16 0xffff is -1", true, { 0, 0, 0, 0 }, SETUID16, 0xffff, 0, 0, 0, { X, X, X, X } },
};

id_run run_case(const id_case* c)
{
	// No entry expects -12345, so a thread that could not be started fails its case instead of
	// passing on zeroed fields.
	id_run run = { c, -12345, {}, false };
	ktest_thread th;
	if (ktest_thread_run(&th, id_case_body, &run, "ids"))
		ktest_thread_join(&th);
	return run;
}

void identity_call_rules(ktest_ctx* t)
{
	for (auto& c : id_cases) {
		id_run r = run_case(&c);
		if (r.result != c.result || r.after.r != c.after.r || r.after.e != c.after.e || r.after.s != c.after.s
			|| r.after.fs != c.after.fs)
			ktest_fail(t, __FILE__, __LINE__, "%s: result %ld ids %u %u %u %u", c.name, r.result, r.after.r,
				r.after.e, r.after.s, r.after.fs);
	}
	// Leaving root clears the capability sets.
	id_run r = run_case(&id_cases[3]);
	// Index 3 is the entry that goes from all zeros to 1000 with its capabilities kept at the
	// start; inserting an entry before it would make this check run on another case.
	KT_EXPECT(t, r.caps_empty);
}

struct account_job {
	unsigned long nproc_limit;
	long result;
	int processes_before, processes_after;
};

void account_body(void* arg)
{
	auto* j = static_cast<account_job*>(arg);
	// This reference keeps the account alive for both counter reads, whichever account the thread
	// belongs to in between.
	user_account* u = user_account_get(&init_user_ns, 4321);
	j->processes_before = atomic_read(&u->processes);
	unsigned long saved = current->signal->rlim[RLIMIT_NPROC].rlim_cur;
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = j->nproc_limit;
	j->result = sys_setuid(4321);
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = saved;
	j->processes_after = atomic_read(&u->processes);
	take_ids({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true);
	user_account_put(u);
}

void setuid_moves_process_to_new_account(ktest_ctx* t)
{
	// The -1 matches neither expected result. A limit of 0 leaves no room for even one process,
	// while 100 leaves room as long as the account has few. Counts are compared with the value
	// before the call, so processes already charged to the account don't matter.
	account_job ok = { 100, -1, 0, 0 }, full = { 0, -1, 0, 0 };
	account_job* jobs[] = { &ok, &full };
	for (account_job* j : jobs) {
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, account_body, j, "ids-account"));
		ktest_thread_join(&th);
	}
	KT_EXPECT_EQ(t, ok.result, 0);
	KT_EXPECT_EQ(t, ok.processes_after, ok.processes_before + 1);
	KT_EXPECT_EQ(t, full.result, -EAGAIN);
	KT_EXPECT_EQ(t, full.processes_after, full.processes_before);
}

struct groups_job {
	long results[8];
	gid_t got[8];
	int in_fsgid, in_5, in_6;
};

void groups_body(void* arg)
{
	auto* j = static_cast<groups_job*>(arg);
	take_ids({ 0, 0, 0, 0 }, { 77, 77, 77, 77 }, true);
	// 0x80000000 is there for the sort: compared as signed it would come first, but it must come
	// last.
	static const gid_t unsorted[] = { 9, 5, 0x80000000u, 7, 1 };
	// The array has only five entries, so the count must be refused before any are copied.
	j->results[0] = sys_setgroups(65537, ktest_kbuf(unsorted));
	j->results[1] = sys_setgroups(5, ktest_kbuf(unsorted));
	// A size of 0 asks only for the number of groups, so no buffer is needed; a size of 4 is then
	// too small for the five and must give -EINVAL.
	j->results[2] = sys_getgroups(0, nullptr);
	j->results[3] = sys_getgroups(4, ktest_kbuf(j->got));
	j->results[4] = sys_getgroups(8, ktest_kbuf(j->got));
	// 77 is not in the list just set; it matches through the fsgid alone.
	j->in_fsgid = in_group_p(77);
	j->in_5 = in_group_p(5);
	j->in_6 = in_group_p(6);
	u16 small[2] = { 0xffff, 3 };
	j->results[5] = sys_setgroups16(2, ktest_kbuf(small));
	j->results[6] = static_cast<long>(group_at(current_cred()->groups, 1));
	// Dropping the capabilities comes last, since the earlier setgroups calls need them. Even an
	// empty list must then be refused.
	take_ids({ 1000, 1000, 1000, 1000 }, { 77, 77, 77, 77 }, false);
	j->results[7] = sys_setgroups(0, nullptr);
	take_ids({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true);
	(void)sys_setgroups(0, nullptr);
}

void groups_set_sorted_and_checked(ktest_ctx* t)
{
	groups_job j = {};
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, groups_body, &j, "ids-groups"));
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, j.results[0], -EINVAL);
	KT_EXPECT_EQ(t, j.results[1], 0);
	KT_EXPECT_EQ(t, j.results[2], 5);
	KT_EXPECT_EQ(t, j.results[3], -EINVAL);
	KT_EXPECT_EQ(t, j.results[4], 5);
	gid_t sorted[] = { 1, 5, 7, 9, 0x80000000u };
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(t, j.got[i], sorted[i]);
	KT_EXPECT_EQ(t, j.in_fsgid, 1);
	KT_EXPECT_EQ(t, j.in_5, 1);
	KT_EXPECT_EQ(t, j.in_6, 0);
	KT_EXPECT_EQ(t, j.results[5], 0);
	// 0xffff became -1 and sorts last.
	KT_EXPECT_EQ(t, j.results[6], static_cast<long>(0xffffffffu));
	KT_EXPECT_EQ(t, j.results[7], -EPERM);
}

// A large set spans several blocks; search and sort must agree.
void groups_across_blocks(ktest_ctx* t)
{
	constexpr int N = 3000;
	group_set* g = groups_alloc(N);
	KT_ASSERT(t, g);
	KT_EXPECT_EQ(t, g->nblocks, 3);
	// 7919 shares no factor with 3000, so i * 7919 % N visits each value below 3000 once, out of
	// order: i = 1 gives 1919, stored as 3838. Doubling leaves the odd ids absent for the negative
	// lookup.
	for (int i = 0; i < N; i++)
		g->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK] = static_cast<gid_t>((i * 7919) % N) * 2;
	// The credentials serve only to have set_groups sort g and are then dropped, so the running
	// thread's groups don't change. g is still used afterwards on the reference from groups_alloc.
	cred* n = prepare_creds();
	KT_ASSERT_EQ(t, set_groups(n, g), 0);
	abort_creds(n);
	bool sorted = true;
	for (int i = 1; i < N; i++)
		sorted &= group_at(g, i - 1) <= group_at(g, i);
	KT_EXPECT(t, sorted);
	KT_EXPECT_EQ(t, groups_contains(g, 2 * 2999), 1);
	KT_EXPECT_EQ(t, groups_contains(g, 2 * 1500), 1);
	// 3001 lies between two members, 3000 and 3002, so the search must end without a match in the
	// middle of the set.
	KT_EXPECT_EQ(t, groups_contains(g, 2 * 1500 + 1), 0);
	KT_EXPECT_EQ(t, groups_contains(nullptr, 0), 0);
	put_group_info(g);
	group_set* big = groups_alloc(NGROUPS_MAX);
	KT_ASSERT(t, big);
	KT_EXPECT_EQ(t, big->nblocks, 64);
	put_group_info(big);
}

struct id16_job {
	long uid16, euid16, res;
	u16 r, e, s;
};

void id16_body(void* arg)
{
	auto* j = static_cast<id16_job*>(arg);
	// 70000 doesn't fit in 16 bits and must read as the overflow id 65534, not as its low half
	// 4464. 65535 still fits and comes back unchanged, as does 3.
	take_ids({ 70000, 65535, 3, 70000 }, { 0, 0, 0, 0 }, true);
	j->uid16 = sys_getuid16();
	j->euid16 = sys_geteuid16();
	j->res = sys_getresuid16(ktest_kbuf(&j->r), ktest_kbuf(&j->e), ktest_kbuf(&j->s));
	take_ids({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true);
}

void ids_through_16_bit_calls(ktest_ctx* t)
{
	id16_job j = {};
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, id16_body, &j, "ids16"));
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, j.uid16, 65534);
	KT_EXPECT_EQ(t, j.euid16, 65535);
	KT_EXPECT_EQ(t, j.res, 0);
	KT_EXPECT_EQ(t, j.r, 65534);
	KT_EXPECT_EQ(t, j.e, 65535);
	KT_EXPECT_EQ(t, j.s, 3);
}

} // namespace

KTEST_SUITE(ids,
	KTEST_CASE(identity_call_rules),
	KTEST_CASE(setuid_moves_process_to_new_account),
	KTEST_CASE(groups_set_sorted_and_checked),
	KTEST_CASE(groups_across_blocks),
	KTEST_CASE(ids_through_16_bit_calls));

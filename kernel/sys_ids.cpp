// The identity calls: user and group ids in their 32-bit and 16-bit
// forms, the file-system ids, supplementary groups, and the group tests of
// permission checks.  Every change prepares a copy of the caller's
// credentials, asks the security hook, applies the permission rule, lets
// the capability rule adjust the sets and commits; a refusal changes
// nothing.
#include <asm/page.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

// Gives a task's credentials their user and group ids, and answers queries on them. The system
// calls are thin wrappers around templates written once for both id families, with user_ids and
// group_ids supplying the fields, the capability and the hooks. Each setter works on a private
// copy from prepare_creds, which ends either in commit_creds or in abort_creds. Supplementary
// groups live in counted lists that are sorted when attached, because the membership test is a
// binary search. The 16-bit calls convert their ids and then share the 32-bit paths.
int overflowuid = 65534, overflowgid = 65534;

namespace {

constexpr uid_t NO_ID = static_cast<uid_t>(-1);
// Kinds of change the security hooks are told.
constexpr int ID_ONE = 1, ID_RE = 2, ID_RES = 4, ID_FS = 8;

gid_t* gid_block(group_set* g, int b) { return g->blocks[b]; }

// Shell sort with the gaps 1, 4, 13, 40, ..., unsigned order.
void groups_sort(group_set* g)
{
	// The ids must end up in ascending unsigned order because groups_contains halves the range by
	// comparison. The first loop picks a gap no smaller than n, and the second divides it by 3
	// before each pass. For n = 5 the gap grows 1, 4, 13, and the passes use 4 and then 1. With 0
	// or 1 ids the gap stays 1 and no pass runs.
	int n = g->ngroups;
	int stride = 1;
	while (stride < n)
		stride = 3 * stride + 1;
	while (stride > 1) {
		stride /= 3;
		for (int base = 0; base < n - stride; base++) {
			int right = base + stride;
			// tmp holds the id being placed while larger ids one gap apart move right over it.
			// When the inner loop stops, right is the free slot that takes tmp.
			gid_t tmp = group_at(g, right);
			int left = base;
			while (left >= 0 && group_at(g, left) > tmp) {
				g->blocks[right / NGROUPS_PER_BLOCK][right % NGROUPS_PER_BLOCK] = group_at(g, left);
				right = left;
				left -= stride;
			}
			g->blocks[right / NGROUPS_PER_BLOCK][right % NGROUPS_PER_BLOCK] = tmp;
		}
	}
}

int groups_to_user(user_ptr<gid_t> user, const group_set* g)
{
	int count = g->ngroups;
	for (int b = 0; b < g->nblocks && count > 0; b++) {
		// Every block but the last is full, so the last copy is cut to what is left of count. n
		// counts ids, not bytes, and the user pointer advances by the same n.
		int n = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_out(user, g->blocks[b], static_cast<unsigned long>(n)))
			return -EFAULT;
		user += n;
		count -= n;
	}
	return 0;
}

int groups_from_user(group_set* g, user_ptr<const gid_t> user)
{
	// g->ngroups must already hold the number of ids wanted, as groups_alloc leaves it. After a
	// fault the list is only partly filled, and the caller has to drop it.
	int count = g->ngroups;
	for (int b = 0; b < g->nblocks && count > 0; b++) {
		int n = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_in(gid_block(g, b), user, static_cast<unsigned long>(n)))
			return -EFAULT;
		user += n;
		count -= n;
	}
	return 0;
}

} // namespace

group_set* groups_alloc(int count)
{
	// Rounds up to whole blocks. An empty list still gets one block pointer, so blocks[0] exists
	// for every list and groups_free can test it.
	int nblocks = (count + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	if (!nblocks)
		nblocks = 1;
	auto* g = kmalloc_flex<group_set, gid_t*>(nblocks, GFP_KERNEL);
	if (!g)
		return nullptr;
	g->ngroups = count;
	g->nblocks = nblocks;
	// The first reference belongs to the caller, who gives it up with put_group_info.
	atomic_set(&g->usage, 1);
	// A short list uses the array inside the structure and needs no second allocation. blocks[0]
	// pointing at small_block is also the mark by which groups_free knows that there are no blocks
	// to free.
	if (count <= NGROUPS_SMALL) {
		g->blocks[0] = g->small_block;
		return g;
	}
	for (int i = 0; i < nblocks; i++) {
		auto* b = kmalloc_array<gid_t>(PAGE_SIZE / sizeof(gid_t), GFP_KERNEL);
		if (!b) {
			// Only the blocks before i have been allocated, and the later pointers are not set
			// yet. groups_free would walk all nblocks pointers, so the cleanup is done by hand
			// here.
			for (int j = 0; j < i; j++)
				kfree(g->blocks[j]);
			kfree(g);
			return nullptr;
		}
		g->blocks[i] = b;
	}
	return g;
}

void groups_free(group_set* g)
{
	if (g->blocks[0] != g->small_block)
		for (int i = 0; i < g->nblocks; i++)
			kfree(g->blocks[i]);
	kfree(g);
}

int set_groups(cred* n, group_set* g)
{
	// The hook is asked before the credentials are touched, so a refusal leaves n with its old
	// list. On success n takes a reference of its own to g, and the caller still has to drop the
	// one it holds. The sort works on g in place, before the list is attached to n.
	if (int err = security_task_may_setgroups(g))
		return err;
	put_group_info(n->groups);
	groups_sort(g);
	n->groups = get_group_info(g);
	return 0;
}

int set_current_groups(group_set* g)
{
	// The caller keeps its reference to g on success and on failure alike, which is why
	// set_groups_from drops it after either result.
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (int err = set_groups(n, g)) {
		abort_creds(n);
		return err;
	}
	return commit_creds(n);
}

int groups_contains(const group_set* g, gid_t gid)
{
	if (!g)
		return 0;
	// Works only on a list that groups_sort has ordered; a null list contains nothing. In {10, 20,
	// 30, 40} a search for 25 looks at 30, then at 20, and ends with left = right = 2 and the
	// answer 0. The range is half open, so right itself is never read.
	unsigned left = 0, right = static_cast<unsigned>(g->ngroups);
	while (left < right) {
		unsigned mid = (left + right) / 2;
		gid_t v = group_at(g, static_cast<int>(mid));
		if (gid > v)
			left = mid + 1;
		else if (gid < v)
			right = mid;
		else
			return 1;
	}
	return 0;
}

int in_group_p(gid_t gid)
{
	// Tests the file-system group id, which sys_setfsgid can set apart from the effective one.
	// in_egroup_p differs only in testing the effective id.
	const cred* c = current_cred();
	return gid == c->fsgid || groups_contains(c->groups, gid);
}

int in_egroup_p(gid_t gid)
{
	const cred* c = current_cred();
	return gid == c->egid || groups_contains(c->groups, gid);
}

int cred_switch_user_account(cred* n)
{
	// n->uid must already hold the new real id, since the account is looked up from it. The lookup
	// gives a reference, which either passes to n->account at the end or is put back on each
	// refusal.
	user_account* u = user_account_get(&init_user_ns, n->uid);
	if (!u)
		return -EAGAIN;
	if (!task_can_switch_user_account(u, current)) {
		user_account_put(u);
		return -EINVAL;
	}
	// The new user must have room for one more process under the caller's limit: with a limit of
	// 100, an account already at 100 is refused. The root account is exempt.
	if (static_cast<unsigned long>(atomic_read(&u->processes)) >= task_rlimit(current, RLIMIT_NPROC)
		&& u != &root_user_account) {
		user_account_put(u);
		return -EAGAIN;
	}
	user_account_put(n->account);
	n->account = u;
	return 0;
}

namespace {

bool one_of(uid_t id, uid_t x, uid_t y, uid_t z) { return id == x || id == y || id == z; }

// The user and the group ids differ only in their fields, capability and
// hooks, and in that a new real user id moves the task to that user's
// account; the calls below are written once for both.
struct user_ids {
	// Pointers to members let one template body reach the fields of either family. Both structures
	// must offer the same names, because the templates use them without knowing which family they
	// serve.
	static constexpr uid_t cred::*real = &cred::uid;
	static constexpr uid_t cred::*effective = &cred::euid;
	static constexpr uid_t cred::*saved = &cred::suid;
	static constexpr uid_t cred::*fs = &cred::fsuid;
	static constexpr int capability = CAP_SETUID;
	static constexpr bool switches_account = true;
	static int may(uid_t a, uid_t b, uid_t c, int kind) { return security_task_may_setuid(a, b, c, kind); }
	static int update_caps(cred* n, const cred* old, int kind)
	{
		return security_task_update_setuid_caps(n, old, kind);
	}
};
struct group_ids {
	static constexpr gid_t cred::*real = &cred::gid;
	static constexpr gid_t cred::*effective = &cred::egid;
	static constexpr gid_t cred::*saved = &cred::sgid;
	static constexpr gid_t cred::*fs = &cred::fsgid;
	static constexpr int capability = CAP_SETGID;
	static constexpr bool switches_account = false;
	static int may(gid_t a, gid_t b, gid_t c, int kind) { return security_task_may_setgid(a, b, c, kind); }
	// Group ids have no capability step, so this reports success and change_ids goes on to commit.
	static int update_caps(cred*, const cred*, int) { return 0; }
};

template <typename Ids> bool one_of_own(uid_t id, const cred* c)
{
	// Callers pass the old credentials as c, not the copy being changed. Otherwise an id just
	// written into the copy would count as one the caller already owned.
	return one_of(id, c->*Ids::real, c->*Ids::effective, c->*Ids::saved);
}

// A changed real user id takes the new user's account (its process limit).
template <typename Ids> int follow_real_id(cred* n, const cred* old)
{
	if constexpr (Ids::switches_account) {
		// An unchanged real id skips the account lookup and with it the process limit, so a task
		// at its limit can still change its other ids.
		if (n->*Ids::real != old->*Ids::real)
			return cred_switch_user_account(n);
	}
	return 0;
}

// The common frame: prepare, hook, rule, capability step, commit.
template <typename Ids, typename Rule>
long change_ids(uid_t a, uid_t b, uid_t c, int kind, Rule rule)
{
	// The rule may write to n before it has decided, because on a negative result the whole copy
	// is thrown away. The capability step comes after the rule since it compares the new ids in n
	// with those in old.
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred* old = current_cred();
	long err = Ids::may(a, b, c, kind);
	if (!err)
		err = rule(n, old);
	if (!err)
		err = Ids::update_caps(n, old, kind);
	if (err < 0) {
		abort_creds(n);
		return err;
	}
	return commit_creds(n);
}

template <typename Ids> long set_one_id(uid_t id)
{
	return change_ids<Ids>(id, NO_ID, NO_ID, ID_ONE, [&](cred* n, const cred* old) -> long {
		// With the capability all four ids become id. Without it only the effective and
		// file-system ids move, and only to the real or saved id. A task with real 1000, effective
		// 1000 and saved 50 may ask for 50; its real id stays 1000, so it can go back later.
		if (capable(Ids::capability)) {
			n->*Ids::real = id;
			if (int err = follow_real_id<Ids>(n, old))
				return err;
			n->*Ids::saved = id;
		} else if (id != old->*Ids::real && id != old->*Ids::saved) {
			return -EPERM;
		}
		n->*Ids::effective = n->*Ids::fs = id;
		return 0;
	});
}

template <typename Ids> long set_real_effective(uid_t real, uid_t effective)
{
	return change_ids<Ids>(real, effective, NO_ID, ID_RE, [&](cred* n, const cred* old) -> long {
		// NO_ID leaves a field alone. The new real id may be the old real or effective one without
		// the capability, but the saved id does not count here, while it does for the effective id
		// below.
		if (real != NO_ID) {
			n->*Ids::real = real;
			if (old->*Ids::real != real && old->*Ids::effective != real && !capable(Ids::capability))
				return -EPERM;
		}
		if (effective != NO_ID) {
			n->*Ids::effective = effective;
			if (!one_of_own<Ids>(effective, old) && !capable(Ids::capability))
				return -EPERM;
		}
		if (int err = follow_real_id<Ids>(n, old))
			return err;
		// The saved id follows the new effective id unless the call only switched the effective id
		// to the old real one. With real 1000, effective 0 and saved 0, the pair (-1, 1000) keeps
		// saved 0, so the task can return to 0. The pair (0, 1000) swaps the two and sets saved to
		// 1000.
		if (real != NO_ID || (effective != NO_ID && effective != old->*Ids::real))
			n->*Ids::saved = n->*Ids::effective;
		n->*Ids::fs = n->*Ids::effective;
		return 0;
	});
}

template <typename Ids> long set_real_effective_saved(uid_t real, uid_t effective, uid_t saved)
{
	return change_ids<Ids>(real, effective, saved, ID_RES, [&](cred* n, const cred* old) -> long {
		if (!capable(Ids::capability)) {
			// Without the capability each given id must be one of the three old ones, in any
			// arrangement. NO_ID entries are passed over because they change nothing.
			uid_t ids[] = { real, effective, saved };
			for (uid_t id : ids)
				if (id != NO_ID && !one_of_own<Ids>(id, old))
					return -EPERM;
		}
		if (real != NO_ID) {
			n->*Ids::real = real;
			if (int err = follow_real_id<Ids>(n, old))
				return err;
		}
		if (effective != NO_ID)
			n->*Ids::effective = effective;
		if (saved != NO_ID)
			n->*Ids::saved = saved;
		// Runs even when no effective id was given, so a file-system id set apart earlier falls
		// back in line with the effective one.
		n->*Ids::fs = n->*Ids::effective;
		return 0;
	});
}

// Returns the old id whatever happens.  -1 is a query only, also for a
// privileged caller (it is no id anyone could own).
template <typename Ids> long change_fs_id(uid_t id)
{
	const cred* old = current_cred();
	// The result carries no error, so a caller learns whether a change took effect by asking again
	// with -1 and comparing. A failed allocation, a refusing hook and a missing right all return
	// prev alike.
	uid_t prev = old->*Ids::fs;
	cred* n = prepare_creds();
	if (!n)
		return prev;
	// Asking for the present id takes the abort path too, as there is nothing to commit. capable
	// is reached only when the id is not among the caller's own.
	if (!Ids::may(id, NO_ID, NO_ID, ID_FS) && id != NO_ID && id != prev &&
		(one_of_own<Ids>(id, old) || id == old->*Ids::fs || capable(Ids::capability))) {
		n->*Ids::fs = id;
		if (Ids::update_caps(n, old, ID_FS) == 0) {
			(void)commit_creds(n);
			return prev;
		}
	}
	abort_creds(n);
	return prev;
}

template <typename Id> long put_three(Id a, Id b, Id c, user_ptr<Id> pa, user_ptr<Id> pb, user_ptr<Id> pc)
{
	// The stores run in order and stop at the first fault, so after -EFAULT the earlier user
	// variables may already be written.
	if (put_user(a, pa) || put_user(b, pb) || put_user(c, pc))
		return -EFAULT;
	return 0;
}

template <typename Ids> long get_real_effective_saved(user_ptr<uid_t> r, user_ptr<uid_t> e, user_ptr<uid_t> s)
{
	const cred* c = current_cred();
	// put_three deduces one type from the values and the pointers together, so the group instance
	// compiles only while uid_t and gid_t are the same type.
	return put_three(c->*Ids::real, c->*Ids::effective, c->*Ids::saved, r, e, s);
}

} // namespace

extern "C" long sys_setuid(uid_t uid) { return set_one_id<user_ids>(uid); }
extern "C" long sys_setgid(gid_t gid) { return set_one_id<group_ids>(gid); }
extern "C" long sys_setreuid(uid_t ruid, uid_t euid) { return set_real_effective<user_ids>(ruid, euid); }
extern "C" long sys_setregid(gid_t rgid, gid_t egid) { return set_real_effective<group_ids>(rgid, egid); }
extern "C" long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	return set_real_effective_saved<user_ids>(ruid, euid, suid);
}
extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	return set_real_effective_saved<group_ids>(rgid, egid, sgid);
}
extern "C" long sys_setfsuid(uid_t uid) { return change_fs_id<user_ids>(uid); }
extern "C" long sys_setfsgid(gid_t gid) { return change_fs_id<group_ids>(gid); }
extern "C" long sys_getresuid(user_ptr<uid_t> r, user_ptr<uid_t> e, user_ptr<uid_t> s)
{
	return get_real_effective_saved<user_ids>(r, e, s);
}
extern "C" long sys_getresgid(user_ptr<gid_t> r, user_ptr<gid_t> e, user_ptr<gid_t> s)
{
	return get_real_effective_saved<group_ids>(r, e, s);
}

extern "C" long sys_getuid() { return current_cred()->uid; }
extern "C" long sys_geteuid() { return current_cred()->euid; }
extern "C" long sys_getgid() { return current_cred()->gid; }
extern "C" long sys_getegid() { return current_cred()->egid; }

namespace {

// Declared ahead because the templates below call them with arguments that do not depend on Id,
// and such names must be known where the template is written.
u16 high2lowgid(gid_t id);
gid_t low2highgid(u16 id);

// getgroups and setgroups in both widths: the 32-bit lists move a block at
// a time, the 16-bit ones an id at a time with the conversions.
template <typename Id> long get_groups(int size, user_ptr<Id> list)
{
	if (size < 0)
		return -EINVAL;
	const group_set* g = current_cred()->groups;
	int n = g->ngroups;
	// Size 0 asks for the count alone, and list is not touched. Callers use it to size their
	// buffer; one that is too small gets -EINVAL and no partial list.
	if (!size)
		return n;
	if (size < n)
		return -EINVAL;
	if constexpr (sizeof(Id) == sizeof(gid_t)) {
		return groups_to_user(list, g) ? -EFAULT : n;
	} else {
		for (int i = 0; i < n; i++)
			if (put_user(high2lowgid(group_at(g, i)), list + i))
				return -EFAULT;
		return n;
	}
}

template <typename Id> long set_groups_from(int size, user_ptr<const Id> list)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	// The unsigned comparison also catches negative sizes: -1 becomes 4294967295, which is over
	// the limit.
	if (static_cast<unsigned>(size) > static_cast<unsigned>(NGROUPS_MAX))
		return -EINVAL;
	group_set* g = groups_alloc(size);
	if (!g)
		return -ENOMEM;
	bool fault = false;
	if constexpr (sizeof(Id) == sizeof(gid_t)) {
		fault = groups_from_user(g, list) != 0;
	} else {
		for (int i = 0; i < size; i++) {
			Id v;
			if (get_user(v, list + i)) {
				fault = true;
				break;
			}
			g->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK] = low2highgid(v);
		}
	}
	if (fault) {
		put_group_info(g);
		return -EFAULT;
	}
	long err = set_current_groups(g);
	// Drops the reference from groups_alloc. After a successful commit the credentials hold their
	// own, and after a failure this one was the last, so the list goes away.
	put_group_info(g);
	return err;
}

} // namespace

extern "C" long sys_getgroups(int size, user_ptr<gid_t> list) { return get_groups(size, list); }
extern "C" long sys_setgroups(int size, user_ptr<const gid_t> list) { return set_groups_from(size, list); }

// The 16-bit forms -------------------------------------------------------------

namespace {

// An id that does not fit in 16 bits is shown as the overflow id: 70000 has bits above 0xffff and
// reads as 65534 by default, while 1000 passes unchanged.
u16 high2lowuid(uid_t id) { return static_cast<u16>(id & ~0xffffu ? overflowuid : id); }
u16 high2lowgid(gid_t id) { return static_cast<u16>(id & ~0xffffu ? overflowgid : id); }
// Widens the 16-bit -1 to the 32-bit one, so that "leave this id alone" keeps its meaning in the
// calls below. Without it 0xffff would arrive as the ordinary id 65535.
uid_t low2highid(old_id_t id) { return id == 0xffff ? NO_ID : id; }
gid_t low2highgid(u16 id) { return low2highid(id); }

} // namespace

extern "C" long sys_setuid16(old_id_t uid) { return sys_setuid(low2highid(uid)); }
extern "C" long sys_setgid16(old_id_t gid) { return sys_setgid(low2highid(gid)); }
extern "C" long sys_setreuid16(old_id_t r, old_id_t e) { return sys_setreuid(low2highid(r), low2highid(e)); }
extern "C" long sys_setregid16(old_id_t r, old_id_t e) { return sys_setregid(low2highid(r), low2highid(e)); }
extern "C" long sys_setresuid16(old_id_t r, old_id_t e, old_id_t s)
{
	return sys_setresuid(low2highid(r), low2highid(e), low2highid(s));
}
extern "C" long sys_setresgid16(old_id_t r, old_id_t e, old_id_t s)
{
	return sys_setresgid(low2highid(r), low2highid(e), low2highid(s));
}
extern "C" long sys_setfsuid16(old_id_t uid) { return sys_setfsuid(low2highid(uid)); }
extern "C" long sys_setfsgid16(old_id_t gid) { return sys_setfsgid(low2highid(gid)); }
extern "C" long sys_getuid16() { return high2lowuid(current_cred()->uid); }
extern "C" long sys_geteuid16() { return high2lowuid(current_cred()->euid); }
extern "C" long sys_getgid16() { return high2lowgid(current_cred()->gid); }
extern "C" long sys_getegid16() { return high2lowgid(current_cred()->egid); }

extern "C" long sys_getresuid16(user_ptr<old_id_t> r, user_ptr<old_id_t> e, user_ptr<old_id_t> s)
{
	const cred* c = current_cred();
	// The ids are narrowed before they are stored, so a large id reaches the user as the overflow
	// id and not as its low 16 bits.
	return put_three<u16>(high2lowuid(c->uid), high2lowuid(c->euid), high2lowuid(c->suid), r, e, s);
}

extern "C" long sys_getresgid16(user_ptr<old_id_t> r, user_ptr<old_id_t> e, user_ptr<old_id_t> s)
{
	const cred* c = current_cred();
	return put_three<u16>(high2lowgid(c->gid), high2lowgid(c->egid), high2lowgid(c->sgid), r, e, s);
}

extern "C" long sys_getgroups16(int size, user_ptr<old_id_t> list) { return get_groups(size, list); }
extern "C" long sys_setgroups16(int size, user_ptr<const old_id_t> list) { return set_groups_from(size, list); }

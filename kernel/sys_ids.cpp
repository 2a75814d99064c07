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
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

int overflowuid = 65534, overflowgid = 65534;

namespace {

constexpr uid_t NO_ID = static_cast<uid_t>(-1);
// Kinds of change the security hooks are told.
constexpr int ID_ONE = 1, ID_RE = 2, ID_RES = 4, ID_FS = 8;

gid_t* gid_block(group_set* g, int b) { return g->blocks[b]; }

// Shell sort with the gaps 1, 4, 13, 40, ..., unsigned order.
void groups_sort(group_set* g)
{
	int n = g->ngroups;
	int stride = 1;
	while (stride < n)
		stride = 3 * stride + 1;
	while (stride > 1) {
		stride /= 3;
		for (int base = 0; base < n - stride; base++) {
			int right = base + stride;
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

int groups_to_user(gid_t* user, const group_set* g)
{
	int count = g->ngroups;
	for (int b = 0; b < g->nblocks && count > 0; b++) {
		int n = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_to_user(user, g->blocks[b], n * sizeof(gid_t)))
			return -EFAULT;
		user += n;
		count -= n;
	}
	return 0;
}

int groups_from_user(group_set* g, const gid_t* user)
{
	int count = g->ngroups;
	for (int b = 0; b < g->nblocks && count > 0; b++) {
		int n = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_from_user(gid_block(g, b), user, n * sizeof(gid_t)))
			return -EFAULT;
		user += n;
		count -= n;
	}
	return 0;
}

} // namespace

group_set* groups_alloc(int count)
{
	int nblocks = (count + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	if (!nblocks)
		nblocks = 1;
	auto* g = static_cast<group_set*>(kmalloc(sizeof(group_set) + nblocks * sizeof(gid_t*), GFP_KERNEL));
	if (!g)
		return nullptr;
	g->ngroups = count;
	g->nblocks = nblocks;
	atomic_set(&g->usage, 1);
	if (count <= NGROUPS_SMALL) {
		g->blocks[0] = g->small_block;
		return g;
	}
	for (int i = 0; i < nblocks; i++) {
		auto* b = static_cast<gid_t*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
		if (!b) {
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
	if (int err = security_task_may_setgroups(g))
		return err;
	put_group_info(n->groups);
	groups_sort(g);
	n->groups = get_group_info(g);
	return 0;
}

int set_current_groups(group_set* g)
{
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
	user_account* u = user_account_get(&init_user_ns, n->uid);
	if (!u)
		return -EAGAIN;
	if (!task_can_switch_user_account(u, current)) {
		user_account_put(u);
		return -EINVAL;
	}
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

// The common frame: prepare, hook, rule, capability step, commit.
template <typename Rule>
long change_ids(bool uids, uid_t a, uid_t b, uid_t c, int kind, Rule rule)
{
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const cred* old = current_cred();
	long err = uids ? security_task_may_setuid(a, b, c, kind) : security_task_may_setgid(a, b, c, kind);
	if (!err)
		err = rule(n, old);
	if (!err && uids)
		err = security_task_update_setuid_caps(n, old, kind);
	if (err < 0) {
		abort_creds(n);
		return err;
	}
	return commit_creds(n);
}

bool one_of(uid_t id, uid_t x, uid_t y, uid_t z) { return id == x || id == y || id == z; }

} // namespace

extern "C" long sys_setuid(uid_t uid)
{
	return change_ids(true, uid, NO_ID, NO_ID, ID_ONE, [&](cred* n, const cred* old) -> long {
		if (capable(CAP_SETUID)) {
			if (uid != old->uid) {
				n->uid = uid;
				if (int err = cred_switch_user_account(n))
					return err;
			}
			n->uid = n->suid = uid;
		} else if (uid != old->uid && uid != old->suid) {
			return -EPERM;
		}
		n->euid = n->fsuid = uid;
		return 0;
	});
}

extern "C" long sys_setgid(gid_t gid)
{
	return change_ids(false, gid, NO_ID, NO_ID, ID_ONE, [&](cred* n, const cred* old) -> long {
		if (capable(CAP_SETGID))
			n->gid = n->sgid = gid;
		else if (gid != old->gid && gid != old->sgid)
			return -EPERM;
		n->egid = n->fsgid = gid;
		return 0;
	});
}

extern "C" long sys_setreuid(uid_t ruid, uid_t euid)
{
	return change_ids(true, ruid, euid, NO_ID, ID_RE, [&](cred* n, const cred* old) -> long {
		if (ruid != NO_ID) {
			n->uid = ruid;
			if (old->uid != ruid && old->euid != ruid && !capable(CAP_SETUID))
				return -EPERM;
		}
		if (euid != NO_ID) {
			n->euid = euid;
			if (!one_of(euid, old->uid, old->euid, old->suid) && !capable(CAP_SETUID))
				return -EPERM;
		}
		if (n->uid != old->uid)
			if (int err = cred_switch_user_account(n))
				return err;
		if (ruid != NO_ID || (euid != NO_ID && euid != old->uid))
			n->suid = n->euid;
		n->fsuid = n->euid;
		return 0;
	});
}

extern "C" long sys_setregid(gid_t rgid, gid_t egid)
{
	return change_ids(false, rgid, egid, NO_ID, ID_RE, [&](cred* n, const cred* old) -> long {
		if (rgid != NO_ID) {
			n->gid = rgid;
			if (old->gid != rgid && old->egid != rgid && !capable(CAP_SETGID))
				return -EPERM;
		}
		if (egid != NO_ID) {
			n->egid = egid;
			if (!one_of(egid, old->gid, old->egid, old->sgid) && !capable(CAP_SETGID))
				return -EPERM;
		}
		if (rgid != NO_ID || (egid != NO_ID && egid != old->gid))
			n->sgid = n->egid;
		n->fsgid = n->egid;
		return 0;
	});
}

extern "C" long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	return change_ids(true, ruid, euid, suid, ID_RES, [&](cred* n, const cred* old) -> long {
		if (!capable(CAP_SETUID)) {
			uid_t ids[] = { ruid, euid, suid };
			for (uid_t id : ids)
				if (id != NO_ID && !one_of(id, old->uid, old->euid, old->suid))
					return -EPERM;
		}
		if (ruid != NO_ID) {
			n->uid = ruid;
			if (ruid != old->uid)
				if (int err = cred_switch_user_account(n))
					return err;
		}
		if (euid != NO_ID)
			n->euid = euid;
		if (suid != NO_ID)
			n->suid = suid;
		n->fsuid = n->euid;
		return 0;
	});
}

extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	return change_ids(false, rgid, egid, sgid, ID_RES, [&](cred* n, const cred* old) -> long {
		if (!capable(CAP_SETGID)) {
			gid_t ids[] = { rgid, egid, sgid };
			for (gid_t id : ids)
				if (id != NO_ID && !one_of(id, old->gid, old->egid, old->sgid))
					return -EPERM;
		}
		if (rgid != NO_ID)
			n->gid = rgid;
		if (egid != NO_ID)
			n->egid = egid;
		if (sgid != NO_ID)
			n->sgid = sgid;
		n->fsgid = n->egid;
		return 0;
	});
}

namespace {

// Both return the old id whatever happens.  -1 is a query only, also for
// a privileged caller (it is no id anyone could own).
long change_fs_id(bool uids, uid_t id)
{
	const cred* old = current_cred();
	uid_t prev = uids ? old->fsuid : old->fsgid;
	cred* n = prepare_creds();
	if (!n)
		return prev;
	bool ok = !(uids ? security_task_may_setuid(id, NO_ID, NO_ID, ID_FS)
			 : security_task_may_setgid(id, NO_ID, NO_ID, ID_FS));
	if (ok && id != NO_ID && id != prev) {
		bool allowed = uids ? (one_of(id, old->uid, old->euid, old->suid) || id == old->fsuid || capable(CAP_SETUID))
				    : (one_of(id, old->gid, old->egid, old->sgid) || id == old->fsgid || capable(CAP_SETGID));
		if (allowed) {
			if (uids) {
				n->fsuid = id;
				allowed = security_task_update_setuid_caps(n, old, ID_FS) == 0;
			} else {
				n->fsgid = id;
			}
			if (allowed) {
				(void)commit_creds(n);
				return prev;
			}
		}
	}
	abort_creds(n);
	return prev;
}

} // namespace

extern "C" long sys_setfsuid(uid_t uid) { return change_fs_id(true, uid); }
extern "C" long sys_setfsgid(gid_t gid) { return change_fs_id(false, gid); }

namespace {

long put_three(u32 a, u32 b, u32 c, u32* pa, u32* pb, u32* pc)
{
	if (put_user(a, pa) || put_user(b, pb) || put_user(c, pc))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" long sys_getresuid(uid_t* r, uid_t* e, uid_t* s)
{
	const cred* c = current_cred();
	return put_three(c->uid, c->euid, c->suid, r, e, s);
}

extern "C" long sys_getresgid(gid_t* r, gid_t* e, gid_t* s)
{
	const cred* c = current_cred();
	return put_three(c->gid, c->egid, c->sgid, r, e, s);
}

extern "C" long sys_getuid() { return current_cred()->uid; }
extern "C" long sys_geteuid() { return current_cred()->euid; }
extern "C" long sys_getgid() { return current_cred()->gid; }
extern "C" long sys_getegid() { return current_cred()->egid; }

extern "C" long sys_getgroups(int size, gid_t* list)
{
	if (size < 0)
		return -EINVAL;
	const group_set* g = current_cred()->groups;
	int n = g->ngroups;
	if (!size)
		return n;
	if (size < n)
		return -EINVAL;
	return groups_to_user(list, g) ? -EFAULT : n;
}

extern "C" long sys_setgroups(int size, const gid_t* list)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	if (static_cast<unsigned>(size) > static_cast<unsigned>(NGROUPS_MAX))
		return -EINVAL;
	group_set* g = groups_alloc(size);
	if (!g)
		return -ENOMEM;
	if (groups_from_user(g, list)) {
		put_group_info(g);
		return -EFAULT;
	}
	long err = set_current_groups(g);
	put_group_info(g);
	return err;
}

// The 16-bit forms -------------------------------------------------------------

namespace {

using old_id_t = u16;

u16 high2lowuid(uid_t id) { return static_cast<u16>(id & ~0xffffu ? overflowuid : id); }
u16 high2lowgid(gid_t id) { return static_cast<u16>(id & ~0xffffu ? overflowgid : id); }
uid_t low2highid(old_id_t id) { return id == 0xffff ? NO_ID : id; }

long put_three16(u16 a, u16 b, u16 c, u16* pa, u16* pb, u16* pc)
{
	if (put_user(a, pa) || put_user(b, pb) || put_user(c, pc))
		return -EFAULT;
	return 0;
}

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

extern "C" long sys_getresuid16(old_id_t* r, old_id_t* e, old_id_t* s)
{
	const cred* c = current_cred();
	return put_three16(high2lowuid(c->uid), high2lowuid(c->euid), high2lowuid(c->suid), r, e, s);
}

extern "C" long sys_getresgid16(old_id_t* r, old_id_t* e, old_id_t* s)
{
	const cred* c = current_cred();
	return put_three16(high2lowgid(c->gid), high2lowgid(c->egid), high2lowgid(c->sgid), r, e, s);
}

extern "C" long sys_getgroups16(int size, old_id_t* list)
{
	if (size < 0)
		return -EINVAL;
	const group_set* g = current_cred()->groups;
	int n = g->ngroups;
	if (!size)
		return n;
	if (size < n)
		return -EINVAL;
	for (int i = 0; i < n; i++)
		if (put_user(high2lowgid(group_at(g, i)), list + i))
			return -EFAULT;
	return n;
}

extern "C" long sys_setgroups16(int size, const old_id_t* list)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	if (static_cast<unsigned>(size) > static_cast<unsigned>(NGROUPS_MAX))
		return -EINVAL;
	group_set* g = groups_alloc(size);
	if (!g)
		return -ENOMEM;
	for (int i = 0; i < size; i++) {
		old_id_t v;
		if (get_user(v, list + i)) {
			put_group_info(g);
			return -EFAULT;
		}
		g->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK] = low2highid(v);
	}
	long err = set_current_groups(g);
	put_group_info(g);
	return err;
}

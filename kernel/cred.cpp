// Credentials: prepared as private copies, committed whole, freed after a
// grace period.
#include <zuvex/binfmts.h>
#include <zuvex/coredump.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>
#include <zuvex/user_account.h>

// Credentials are reference counted and replaced as a whole. A caller gets a private copy from
// prepare_creds, edits it, and hands it to commit_creds or drops it with abort_creds. A task holds
// two references, one for real_cred and one for cred, even when both point to the same object;
// override_creds and revert_creds swap only cred. The last put leads to __put_cred, which delays
// the freeing by an RCU grace period for readers still looking at the old object.
cred initial_cred = {
	.usage = { 4 },
	.uid = 0, .gid = 0, .suid = 0, .sgid = 0, .euid = 0, .egid = 0, .fsuid = 0, .fsgid = 0,
	.secure_bits = 0,
	.inheritable = cap_empty_set(),
	.permitted = cap_full_set(),
	.effective = { { 0xfffffeffu, 0xffffffffu } },
	.bounding = { { 0xfffffeffu, 0xffffffffu } },
	.security = nullptr,
	.account = &root_user_account,
	.groups = &initial_group_set,
	.free_link = {},
};

namespace {

kmem_cache* cred_jar;

cred* cred_jar_alloc(gfp_t gfp) { return kmem_cache_alloc_obj<cred>(cred_jar, gfp); }
void cred_jar_free(cred* c) { kmem_cache_free(cred_jar, c); }

void put_cred_rcu(rcu_head* rcu)
{
	cred* c = container_of(rcu, &cred::free_link);
	if (atomic_read(&c->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", c, atomic_read(&c->usage));
	security_cred_free_blob(c);
	put_group_info(c->groups);
	user_account_put(c->account);
	cred_jar_free(c);
}

cred* copy_from(const cred* old, gfp_t gfp)
{
	cred* n = cred_jar_alloc(gfp);
	if (!n)
		return nullptr;
	*n = *old;
	// The structure copy also took over the old count and pointers, so the copy starts at one
	// reference and takes its own on the groups and the account.
	atomic_set(&n->usage, 1);
	get_group_info(n->groups);
	user_account_ref(n->account);
	// Cleared before the hook runs, so a failed copy does not release the blob that belongs to
	// old.
	n->security = nullptr;
	if (security_cred_copy_blob(n, old, gfp) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

} // namespace

void __put_cred(cred* c)
{
	BUG_ON(atomic_read(&c->usage) != 0);
	call_rcu(&c->free_link, put_cred_rcu);
}

void cred_jar_init()
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
}

cred* prepare_creds()
{
	BUG_ON(atomic_read(&const_cast<cred*>(current->real_cred)->usage) < 1);
	return copy_from(current->cred, GFP_KERNEL);
}

cred* cred_prepare_for_exec() { return prepare_creds(); }

int commit_creds(cred* n)
{
	task_struct* task = current;
	const cred* old = task->real_cred;
	// No override may be in force during a commit, as both pointers are replaced together.
	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&const_cast<cred*>(old)->usage) < 2);
	BUG_ON(atomic_read(&n->usage) < 1);
	security_cred_note_commit(n, old);
	// The caller's reference serves one task pointer and this one the other.
	get_cred(n);
	if (old->euid != n->euid || old->egid != n->egid || old->fsuid != n->fsuid ||
	    old->fsgid != n->fsgid || !cap_issubset(n->permitted, old->permitted)) {
		// A changed identity may hold secrets the old one must not dump.
		if (task->mm)
			mm_set_dumpable(task->mm, suid_dumpable);
		task->death_signal = 0;
	}
	if (n->account != old->account)
		atomic_inc(&n->account->processes);
	rcu_assign_pointer(task->real_cred, static_cast<const cred*>(n));
	rcu_assign_pointer(task->cred, static_cast<const cred*>(n));
	if (n->account != old->account)
		atomic_dec(&old->account->processes);
	// One put for each pointer, done only after both show the new credentials.
	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(cred* n)
{
	BUG_ON(atomic_read(&n->usage) < 1);
	put_cred(n);
}

const cred* override_creds(const cred* n)
{
	const cred* old = current->cred;
	rcu_assign_pointer(current->cred, static_cast<const cred*>(get_cred(n)));
	// The task's reference on old passes to the caller, who must give it back through
	// revert_creds.
	return old;
}

void revert_creds(const cred* old)
{
	const cred* override = current->cred;
	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

cred* prepare_kernel_cred(task_struct* daemon)
{
	cred_ref src = daemon ? task_real_cred_ref(daemon) : cred_ref_get(&initial_cred);
	return copy_from(src.get(), GFP_KERNEL);
}

cred* cred_for_usermodehelper()
{
	// GFP_ATOMIC keeps the allocation from sleeping, so it can fail more readily and the result
	// may be null.
	return copy_from(&initial_cred, GFP_ATOMIC);
}

int cred_copy_for_fork(task_struct* p, unsigned long clone_flags)
{
	// A thread shares the credentials already in p->cred and takes two references, yet still
	// counts as one more process of the account.
	if (clone_flags & CLONE_THREAD) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->account->processes);
		return 0;
	}
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		abort_creds(n);
		return -EINVAL;
	}
	atomic_inc(&n->account->processes);
	get_cred(n);
	p->real_cred = p->cred = n;
	return 0;
}

void exit_creds(task_struct* p)
{
	const cred* real = p->real_cred;
	// The count is lowered while the reference still keeps the account reachable.
	atomic_dec(&real->account->processes);
	p->real_cred = nullptr;
	put_cred(real);
	const cred* effective = p->cred;
	p->cred = nullptr;
	put_cred(effective);
}

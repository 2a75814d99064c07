// Credentials: the immutable record of who a task is, replaced as a whole
// by prepare/commit (copy on write) and reference counted.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/capability.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>

struct user_account;
struct group_set;

struct cred {
	atomic_t usage;
	uid_t uid, gid, suid, sgid, euid, egid, fsuid, fsgid;
	unsigned secure_bits;
	cap_set inheritable, permitted, effective, bounding;
	void* security;
	user_account* account;
	group_set* groups;
	rcu_head free_link;
};
static_assert(sizeof(cred) == 92);

extern cred initial_cred;

void __put_cred(cred* c);
inline cred* get_cred(const cred* c)
{
	cred* m = const_cast<cred*>(c);
	atomic_inc(&m->usage);
	return m;
}
inline void put_cred(const cred* c)
{
	cred* m = const_cast<cred*>(c);
	if (atomic_dec_and_test(&m->usage))
		__put_cred(m);
}

// An owning reference on a credentials record.
using cred_ref = owned_ref<const cred, put_cred>;
[[nodiscard]] inline cred_ref cred_ref_get(const cred* c) { return cred_ref::adopt(get_cred(c)); }
// Another task's own credentials, held: read under the RCU read lock, as
// a commit by that task may replace and free them at any time.
[[nodiscard]] inline cred_ref task_real_cred_ref(const task_struct* t)
{
	rcu_read_lock();
	cred_ref c = cred_ref_get(t->real_cred);
	rcu_read_unlock();
	return c;
}

[[nodiscard]] cred* prepare_creds();
[[nodiscard]] cred* cred_prepare_for_exec();
int commit_creds(cred* n);
void abort_creds(cred* n);
const cred* override_creds(const cred* n);
void revert_creds(const cred* old);
[[nodiscard]] cred* prepare_kernel_cred(task_struct* daemon);
[[nodiscard]] cred* cred_for_usermodehelper();
[[nodiscard]] int cred_copy_for_fork(task_struct* p, unsigned long clone_flags);
void exit_creds(task_struct* p);
void cred_jar_init();

inline const cred* current_cred() { return current->cred; }
inline uid_t current_uid() { return current_cred()->uid; }
inline uid_t current_euid() { return current_cred()->euid; }
inline uid_t current_fsuid() { return current_cred()->fsuid; }
inline gid_t current_fsgid() { return current_cred()->fsgid; }
inline gid_t current_gid() { return current_cred()->gid; }

constexpr unsigned long CLONE_THREAD = 0x00010000;
constexpr unsigned long CLONE_NEWUSER = 0x10000000;

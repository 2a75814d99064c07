// The capability rules installed by the default security policy.
#include <zuvex/binfmts.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/kernel.h>
#include <zuvex/net/netlink.h>
#include <zuvex/security.h>
#include <zuvex/string.h>

int cap_cred_capable(task_struct*, const cred* c, int cap, int)
{
	return cap_raised(c->effective, cap) ? 0 : -EPERM;
}

int cap_task_may_ptrace(task_struct* child, unsigned int)
{
	rcu_read_lock();
	bool subset = cap_issubset(child->real_cred->permitted, current_cred()->permitted);
	rcu_read_unlock();
	if (subset || capable(CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

int cap_task_may_be_ptraced(task_struct* parent)
{
	rcu_read_lock();
	bool subset = cap_issubset(current_cred()->permitted, parent->real_cred->permitted);
	rcu_read_unlock();
	if (subset || security_task_capable(parent, CAP_SYS_PTRACE) == 0)
		return 0;
	return -EPERM;
}

int cap_caps_get(task_struct* target, cap_set* e, cap_set* i, cap_set* p)
{
	rcu_read_lock();
	const cred* c = target->real_cred;
	*e = c->effective;
	*i = c->inheritable;
	*p = c->permitted;
	rcu_read_unlock();
	return 0;
}

int cap_caps_set(cred* n, const cred* old, const cap_set* e, const cap_set* i, const cap_set* p)
{
	if (!cap_issubset(*i, cap_combine(old->inheritable, old->permitted)))
		return -EPERM;
	if (!cap_issubset(*i, cap_combine(old->inheritable, old->bounding)))
		return -EPERM;
	if (!cap_issubset(*p, old->permitted))
		return -EPERM;
	if (!cap_issubset(*e, *p))
		return -EPERM;
	n->effective = *e;
	n->inheritable = *i;
	n->permitted = *p;
	return 0;
}

int cap_syslog_may_access(int type)
{
	if (type == 3 || type == 10)
		return 0;
	return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_time_may_set() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }
int cap_task_may_setnice(task_struct*, int) { return 0; }
int cap_task_may_setscheduler(task_struct*, int) { return 0; }
int cap_task_may_setioprio(task_struct*, int) { return 0; }

namespace {

bool starts_with(const char* s, const char* prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Security attributes belong to the administrator; the file-capability
// attribute needs the capability that guards file capabilities.
int xattr_change_rule(const char* name)
{
	if (strcmp(name, "security.capability") == 0)
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (starts_with(name, "security.") && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

} // namespace

int cap_inode_may_setxattr(dentry*, const char* name, const void*, size_t, int) { return xattr_change_rule(name); }
int cap_inode_may_removexattr(dentry*, const char* name) { return xattr_change_rule(name); }
// File capabilities are not part of this system: nothing to drop.
int cap_inode_needs_priv_drop(dentry*) { return 0; }
int cap_inode_drop_priv(dentry*) { return 0; }
int cap_read_file_caps(dentry*, file_cap_record* out)
{
	*out = {};
	return -ENODATA;
}

// Overcommit is memory management's decision; the administrator may dip
// into the reserve.  The subjective set is tested without recording use.
int cap_vm_may_commit(mm_struct* mm, long pages)
{
	return vm_commit_check(mm, pages, cap_raised(current_cred()->effective, CAP_SYS_ADMIN));
}

namespace {

constexpr unsigned SECURE_NO_SETUID_FIXUP = 1u << 2;
constexpr unsigned SECURE_KEEP_CAPS = 1u << 4;
constexpr unsigned SECURE_KEEP_CAPS_LOCKED = 1u << 5;
constexpr cap_set CAP_FS_GROUP = { { 0x0800021f, 0x00000001 } };

constexpr int PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23;

} // namespace

int cap_task_update_setuid_caps(cred* n, const cred* old, int kind)
{
	unsigned secure = current_cred()->secure_bits;
	switch (kind) {
	case 1:
	case 2:
	case 4:
		if (secure & SECURE_NO_SETUID_FIXUP)
			return 0;
		if ((old->uid == 0 || old->euid == 0 || old->suid == 0) && n->uid && n->euid && n->suid
			&& !(secure & SECURE_KEEP_CAPS)) {
			n->permitted = cap_empty_set();
			n->effective = cap_empty_set();
		}
		if (old->euid == 0 && n->euid != 0)
			n->effective = cap_empty_set();
		if (old->euid != 0 && n->euid == 0)
			n->effective = n->permitted;
		return 0;
	case 8:
		if (secure & SECURE_NO_SETUID_FIXUP)
			return 0;
		if (old->fsuid == 0 && n->fsuid != 0)
			n->effective = cap_drop(n->effective, CAP_FS_GROUP);
		if (old->fsuid != 0 && n->fsuid == 0)
			n->effective = cap_combine(n->effective, cap_intersect(n->permitted, CAP_FS_GROUP));
		return 0;
	default:
		return -EINVAL;
	}
}

int cap_task_handle_prctl(int option, unsigned long value, unsigned long, unsigned long, unsigned long)
{
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	int r;
	switch (option) {
	case PR_GET_KEEPCAPS:
		r = (current_cred()->secure_bits & SECURE_KEEP_CAPS) ? 1 : 0;
		break;
	case PR_SET_KEEPCAPS:
		if (value > 1) {
			r = -EINVAL;
			break;
		}
		if (current_cred()->secure_bits & SECURE_KEEP_CAPS_LOCKED) {
			r = -EPERM;
			break;
		}
		if (value)
			n->secure_bits |= SECURE_KEEP_CAPS;
		else
			n->secure_bits &= ~SECURE_KEEP_CAPS;
		return commit_creds(n);
	case PR_CAPBSET_READ:
		if (value > CAP_LAST_CAP)
			r = -EINVAL;
		else
			r = cap_raised(current_cred()->bounding, static_cast<int>(value)) ? 1 : 0;
		break;
	default:
		r = -ENOSYS;
		break;
	}
	abort_creds(n);
	return r;
}

// Program execution: a set-id exec that is unsafe (shared file-system
// record, or traced by a tracer without CAP_SYS_PTRACE, who could write
// into the privileged program) keeps the caller's ids unless the caller
// may set ids itself.  The secure-execution flag is decided from the
// credentials installed for the new program.
int cap_bprm_compute_creds(binprm* bprm)
{
	cred* n = bprm->new_cred;
	const cred* old = current_cred();
	if ((n->euid != old->uid || n->egid != old->gid) && (bprm->unsafe & ~4) && !capable(CAP_SETUID)) {
		n->euid = n->uid;
		n->egid = n->gid;
	}
	return 0;
}
int cap_bprm_is_secure_exec(binprm*)
{
	const cred* c = current_cred();
	if (c->uid != 0 && !cap_isclear(c->permitted))
		return 1;
	return c->euid != c->uid || c->egid != c->gid;
}

// The sender's effective capabilities travel in the packet, for the
// kernel's receivers to test when the sender is long gone.
int cap_netlink_may_send(sock*, skbuff* skb)
{
	const cred* c = current_cred();
	NETLINK_CB(skb)->eff_cap =
		(static_cast<u64>(c->effective.cap[1]) << 32) | c->effective.cap[0];
	return 0;
}

int cap_netlink_recv(skbuff* skb, int cap)
{
	if (cap < 0 || cap >= 64)
		return -EPERM;
	return NETLINK_CB(skb)->eff_cap & (1ull << cap) ? 0 : -EPERM;
}

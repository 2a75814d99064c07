// The capability rules installed by the default security policy.
#include <zuvex/kernel.h>
#include <zuvex/security.h>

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

// The security hook table: the default policy fills every empty slot, and
// the wrappers call through it.
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>

security_operations* security_ops;

namespace {

int default_cred_copy_blob(cred*, const cred*, gfp_t) { return 0; }
void default_cred_free_blob(cred*) {}
void default_cred_note_commit(cred*, const cred*) {}

template <typename F>
void fill(F& slot, F def)
{
	if (!slot)
		slot = def;
}

void security_fixup_ops(security_operations* ops)
{
	fill(ops->task_may_ptrace, cap_task_may_ptrace);
	fill(ops->task_may_be_ptraced, cap_task_may_be_ptraced);
	fill(ops->caps_get, cap_caps_get);
	fill(ops->caps_set, cap_caps_set);
	fill(ops->cred_capable, cap_cred_capable);
	fill(ops->syslog_may_access, cap_syslog_may_access);
	fill(ops->time_may_set, cap_time_may_set);
	fill(ops->cred_copy_blob, default_cred_copy_blob);
	fill(ops->cred_free_blob, default_cred_free_blob);
	fill(ops->cred_note_commit, default_cred_note_commit);
	fill(ops->task_may_setnice, cap_task_may_setnice);
	fill(ops->task_may_setscheduler, cap_task_may_setscheduler);
	fill(ops->task_may_setioprio, cap_task_may_setioprio);
}

security_operations* ops()
{
	// Before the start-up set-up, wrappers answer with the defaults.
	if (!security_ops)
		security_init();
	return security_ops;
}

} // namespace

security_operations default_security_ops = { "default" };

void __init security_init()
{
	security_fixup_ops(&default_security_ops);
	security_ops = &default_security_ops;
}

int register_security(security_operations* o)
{
	if (security_ops && security_ops != &default_security_ops)
		return -EAGAIN;
	security_fixup_ops(o);
	security_ops = o;
	return 0;
}

int security_task_may_ptrace(task_struct* c, unsigned m) { return ops()->task_may_ptrace(c, m); }
int security_task_may_be_ptraced(task_struct* p) { return ops()->task_may_be_ptraced(p); }
int security_caps_get(task_struct* t, cap_set* e, cap_set* i, cap_set* p) { return ops()->caps_get(t, e, i, p); }
int security_caps_set(cred* n, const cred* o, const cap_set* e, const cap_set* i, const cap_set* p)
{
	return ops()->caps_set(n, o, e, i, p);
}
int security_current_capable(int cap) { return ops()->cred_capable(current, current_cred(), cap, SECURITY_CAP_AUDIT); }
int security_task_capable(task_struct* t, int cap)
{
	rcu_read_lock();
	int r = ops()->cred_capable(t, t->real_cred, cap, SECURITY_CAP_AUDIT);
	rcu_read_unlock();
	return r;
}
int security_task_capable_noaudit(task_struct* t, int cap)
{
	rcu_read_lock();
	int r = ops()->cred_capable(t, t->real_cred, cap, SECURITY_CAP_NOAUDIT);
	rcu_read_unlock();
	return r;
}
int security_syslog_may_access(int type) { return ops()->syslog_may_access(type); }
int security_time_may_set() { return ops()->time_may_set(); }
int security_cred_copy_blob(cred* n, const cred* o, gfp_t g) { return ops()->cred_copy_blob(n, o, g); }
void security_cred_free_blob(cred* c) { ops()->cred_free_blob(c); }
void security_cred_note_commit(cred* n, const cred* o) { ops()->cred_note_commit(n, o); }
int security_task_may_setnice(task_struct* p, int n) { return ops()->task_may_setnice(p, n); }
int security_task_may_setscheduler(task_struct* p, int pol) { return ops()->task_may_setscheduler(p, pol); }
int security_task_may_setioprio(task_struct* p, int io) { return ops()->task_may_setioprio(p, io); }

// The security hook table and its wrappers.  The default policy fills it
// with the capability rules; slots whose callers do not exist yet are
// absent.
#pragma once
#include <zuvex/cred.h>
#include <zuvex/slab.h>

constexpr int SECURITY_CAP_NOAUDIT = 0;
constexpr int SECURITY_CAP_AUDIT = 1;

struct security_operations {
	char name[10];
	int (*task_may_ptrace)(task_struct* child, unsigned int mode);
	int (*task_may_be_ptraced)(task_struct* parent);
	int (*caps_get)(task_struct* target, cap_set* effective, cap_set* inheritable, cap_set* permitted);
	int (*caps_set)(cred* n, const cred* old, const cap_set* effective, const cap_set* inheritable,
		const cap_set* permitted);
	int (*cred_capable)(task_struct* t, const cred* c, int cap, int audit);
	int (*syslog_may_access)(int type);
	int (*time_may_set)();
	int (*cred_copy_blob)(cred* n, const cred* old, gfp_t gfp);
	void (*cred_free_blob)(cred* c);
	void (*cred_note_commit)(cred* n, const cred* old);
	int (*task_may_setnice)(task_struct* p, int nice);
	int (*task_may_setscheduler)(task_struct* p, int policy);
	int (*task_may_setioprio)(task_struct* p, int ioprio);
};

extern security_operations default_security_ops;
extern security_operations* security_ops;

void security_init();
[[nodiscard]] int register_security(security_operations* ops);

int security_task_may_ptrace(task_struct* child, unsigned int mode);
int security_task_may_be_ptraced(task_struct* parent);
int security_caps_get(task_struct* target, cap_set* e, cap_set* i, cap_set* p);
int security_caps_set(cred* n, const cred* old, const cap_set* e, const cap_set* i, const cap_set* p);
int security_current_capable(int cap);
int security_task_capable(task_struct* t, int cap);
int security_task_capable_noaudit(task_struct* t, int cap);
int security_syslog_may_access(int type);
int security_time_may_set();
int security_cred_copy_blob(cred* n, const cred* old, gfp_t gfp);
void security_cred_free_blob(cred* c);
void security_cred_note_commit(cred* n, const cred* old);
int security_task_may_setnice(task_struct* p, int nice);
int security_task_may_setscheduler(task_struct* p, int policy);
int security_task_may_setioprio(task_struct* p, int ioprio);

// The capability rules.
int cap_task_may_ptrace(task_struct* child, unsigned int mode);
int cap_task_may_be_ptraced(task_struct* parent);
int cap_caps_get(task_struct* target, cap_set* e, cap_set* i, cap_set* p);
int cap_caps_set(cred* n, const cred* old, const cap_set* e, const cap_set* i, const cap_set* p);
int cap_cred_capable(task_struct* t, const cred* c, int cap, int audit);
int cap_syslog_may_access(int type);
int cap_time_may_set();
int cap_task_may_setnice(task_struct* p, int nice);
int cap_task_may_setscheduler(task_struct* p, int policy);
int cap_task_may_setioprio(task_struct* p, int ioprio);

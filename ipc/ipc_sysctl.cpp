// The System V IPC limits under /proc/sys/kernel and the binary sysctl
// call, and the event chain on which a namespace that recomputes msgmni
// from the memory size listens.  Writing msgmni by hand takes the
// namespace off the chain; auto_msgmni puts it back.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/ipc.h>
#include <zuvex/kernel.h>
#include <zuvex/notifier.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/uaccess.h>

namespace {

// Lets a task read and change the System V limits of its own IPC namespace, although the table is
// built once over init_ipc_ns. A proc handler points a copy of the table entry at the same field
// in the caller's namespace and passes it to the generic helpers; the binary call copies the bytes
// itself. Writes to msgmni and auto_msgmni also move the namespace's notifier block off or onto
// this chain, and an event sent through ipc_ns_notify recomputes msgmni for the namespaces still
// on it.
blocking_notifier_head ipc_ns_event_chain;

// The entry's field in the caller's namespace: the same offset from its
// start as the data pointer's from the initial one.
void* ipc_ns_field(const sysctl_table* t)
{
	if (!t->data)
		return nullptr;
	// If a limit lies 40 bytes into init_ipc_ns, the result is 40 bytes into the caller's
	// namespace, so a table entry's data must point inside init_ipc_ns.
	auto off = static_cast<char*>(t->data) - reinterpret_cast<char*>(&init_ipc_ns);
	return reinterpret_cast<char*>(current_ipc_ns()) + off;
}

int ipc_sysctl_int(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	// The table is shared by tasks of different namespaces, so the new data pointer goes into a
	// private copy on the stack.
	sysctl_table copy = *t;
	copy.data = ipc_ns_field(t);
	return proc_dointvec(&copy, write, f, ubuf, lenp, ppos);
}

int ipc_sysctl_ulong(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	sysctl_table copy = *t;
	copy.data = ipc_ns_field(t);
	return proc_doulongvec_minmax(&copy, write, f, ubuf, lenp, ppos);
}

int ipc_sysctl_msgmni(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	size_t want = *lenp;
	int r = ipc_sysctl_int(t, write, f, ubuf, lenp, ppos);
	// A value set by hand must survive later events, so a write that succeeded and consumed its
	// full length takes the namespace off the chain.
	if (write && !r && *lenp == want)
		(void)ipc_ns_notifier_unregister(current_ipc_ns());
	return r;
}

int auto_msgmni_min = 0, auto_msgmni_max = 1;

int ipc_sysctl_auto_msgmni(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	sysctl_table copy = *t;
	auto* field = static_cast<int*>(ipc_ns_field(t));
	copy.data = field;
	// The helper writes straight into the field, so without the old value a write of 1 over 1
	// would look like a change.
	int old = *field;
	size_t want = *lenp;
	int r = proc_dointvec_minmax(&copy, write, f, ubuf, lenp, ppos);
	if (!write || r || *lenp != want || *field == old)
		return r;
	ipc_ns* ns = current_ipc_ns();
	// Going from 1 to 0 leaves msgmni as it is; going from 0 to 1 computes it at once and then
	// joins the chain for later events.
	if (*field == 0) {
		(void)ipc_ns_notifier_unregister(ns);
	} else {
		msgmni_recompute(ns);
		(void)ipc_ns_notifier_register_once(ns);
	}
	return r;
}

int ipc_sysctl_data(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	void* data = ipc_ns_field(t);
	if (!t->data || t->maxlen <= 0 || !data)
		return -ENOTDIR;
	// The old value goes out before the new one comes in, so one call can swap them. For a 4-byte
	// field and a caller's length of 16, 4 bytes are copied and 4 is stored back as the length.
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			len = min_t(len, static_cast<size_t>(t->maxlen));
			if (copy_to_user(oldval, data, len) || put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = min_t(newlen, static_cast<size_t>(t->maxlen));
		if (copy_from_user(data, newval, len))
			return -EFAULT;
	}
	// Positive means the transfer was done here; ipc_sysctl_msgmni_data tests for it.
	return 1;
}

int ipc_sysctl_msgmni_data(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	int r = ipc_sysctl_data(t, oldval, oldlenp, newval, newlen);
	if (newval && newlen && r > 0)
		(void)ipc_ns_notifier_unregister(current_ipc_ns());
	return r;
}

sysctl_table ipc_kern_table[] = {
	{ 34, "shmmax", &init_ipc_ns.shm_ctlmax, sizeof(init_ipc_ns.shm_ctlmax), 0644, nullptr, nullptr,
		ipc_sysctl_ulong, ipc_sysctl_data, nullptr, nullptr },
	{ 41, "shmall", &init_ipc_ns.shm_ctlall, sizeof(init_ipc_ns.shm_ctlall), 0644, nullptr, nullptr,
		ipc_sysctl_ulong, ipc_sysctl_data, nullptr, nullptr },
	{ 45, "shmmni", &init_ipc_ns.shm_ctlmni, sizeof(init_ipc_ns.shm_ctlmni), 0644, nullptr, nullptr,
		ipc_sysctl_int, ipc_sysctl_data, nullptr, nullptr },
	{ 35, "msgmax", &init_ipc_ns.msg_ctlmax, sizeof(init_ipc_ns.msg_ctlmax), 0644, nullptr, nullptr,
		ipc_sysctl_int, ipc_sysctl_data, nullptr, nullptr },
	{ 42, "msgmni", &init_ipc_ns.msg_ctlmni, sizeof(init_ipc_ns.msg_ctlmni), 0644, nullptr, nullptr,
		ipc_sysctl_msgmni, ipc_sysctl_msgmni_data, nullptr, nullptr },
	{ 36, "msgmnb", &init_ipc_ns.msg_ctlmnb, sizeof(init_ipc_ns.msg_ctlmnb), 0644, nullptr, nullptr,
		ipc_sysctl_int, ipc_sysctl_data, nullptr, nullptr },
	{ 43, "sem", &init_ipc_ns.sem_ctls, sizeof(init_ipc_ns.sem_ctls), 0644, nullptr, nullptr, ipc_sysctl_int,
		ipc_sysctl_data, nullptr, nullptr },
	{ 0, "auto_msgmni", &init_ipc_ns.auto_msgmni, sizeof(init_ipc_ns.auto_msgmni), 0644, nullptr, nullptr,
		ipc_sysctl_auto_msgmni, nullptr, &auto_msgmni_min, &auto_msgmni_max },
	{},
};

const sysctl_path ipc_kern_path[] = { { 1, "kernel" }, {} };

int ipc_ns_event_callback(notifier* nb, unsigned long event, void*)
{
	ipc_ns* ns = container_of(nb, &ipc_ns::ipcns_nb);
	switch (event) {
	case IPCNS_MEMCHANGED:
	case IPCNS_CREATED:
	case IPCNS_REMOVED:
		msgmni_recompute(ns);
		break;
	}
	return NOTIFIER_RESULT_OK;
}

int __init ipc_sysctl_boot_init()
{
	return register_sysctl_paths(ipc_kern_path, ipc_kern_table) ? 0 : -ENOMEM;
}
device_initcall(ipc_sysctl_boot_init);

} // namespace

// Clears the whole block, link included, so the namespace must not be on the chain yet;
// ipc_ns_notifier_register_once serves one that may be.
int ipc_ns_notifier_register(ipc_ns* ns)
{
	memset(&ns->ipcns_nb, 0, sizeof(ns->ipcns_nb));
	ns->ipcns_nb.call = ipc_ns_event_callback;
	ns->ipcns_nb.priority = 0;
	int r = blocking_notifier_chain_register(&ipc_ns_event_chain, &ns->ipcns_nb);
	if (!r)
		ns->auto_msgmni = 1;
	return r;
}

// The block may already be on the chain (the chain refuses it then): its
// link is left alone, since clearing it would cut the chain behind it.
int ipc_ns_notifier_register_once(ipc_ns* ns)
{
	ns->ipcns_nb.call = ipc_ns_event_callback;
	ns->ipcns_nb.priority = 0;
	int r = blocking_notifier_chain_cond_register(&ipc_ns_event_chain, &ns->ipcns_nb);
	if (!r)
		ns->auto_msgmni = 1;
	return r;
}

int ipc_ns_notifier_unregister(ipc_ns* ns)
{
	int r = blocking_notifier_chain_unregister(&ipc_ns_event_chain, &ns->ipcns_nb);
	// The flag drops to 0 whatever the chain answered, so it also reads 0 for a namespace that was
	// already off.
	ns->auto_msgmni = 0;
	return r;
}

int ipc_ns_notify(unsigned long event)
{
	return blocking_notifier_call_chain(&ipc_ns_event_chain, event, nullptr);
}

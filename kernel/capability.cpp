// The capable test used throughout the kernel, and the calls that read and
// set a task's capability sets.
#include <zuvex/bug.h>
#include <zuvex/cred.h>
#include <zuvex/pid.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>

// Answers whether the current task holds a capability, and moves capability sets between user
// space and credentials. The security hooks make the decisions; the code here checks arguments,
// marks a task that used a privilege and converts layouts. Both system calls first run the header
// check, which tells them how many data blocks to copy, and then read the pid. Setting works on a
// prepared copy of the credentials, committed once the hook accepts it and aborted otherwise.
bool capable(int cap)
{
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capable() called with invalid cap=%u\n", static_cast<unsigned>(cap));
		BUG();
	}
	if (security_current_capable(cap) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

// --- capget and capset ---

namespace {

constexpr u32 CAP_VERSION_1 = 0x19980330, CAP_VERSION_2 = 0x20071026, CAP_VERSION_3 = 0x20080522;

bool warned_v1, warned_v2;

// count becomes the number of data blocks in the caller's layout: 1 for version 1, 2 for the later
// two. An unknown version fails, but version 3 is written back so the caller can retry with it.
int capability_header_check(user_ptr<cap_user_header> header, unsigned* count)
{
	u32 version;
	if (get_user(version, header.field(&cap_user_header::version)))
		return -EFAULT;
	switch (version) {
	case CAP_VERSION_1:
		if (!warned_v1) {
			warned_v1 = true;
			printk(KERN_INFO "warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
		}
		*count = 1;
		return 0;
	case CAP_VERSION_2:
		if (!warned_v2) {
			warned_v2 = true;
			printk(KERN_INFO "warning: `%s' uses deprecated v2 capabilities in a way that may be insecure.\n",
				current->comm);
		}
		*count = 2;
		return 0;
	case CAP_VERSION_3:
		*count = 2;
		return 0;
	}
	if (put_user(CAP_VERSION_3, header.field(&cap_user_header::version)))
		return -EFAULT;
	return -EINVAL;
}

} // namespace

asmlinkage long sys_capget(user_ptr<cap_user_header> header, user_ptr<cap_user_data> data)
{
	unsigned count;
	if (int err = capability_header_check(header, &count))
		return err;
	int pid;
	if (get_user(pid, header.field(&cap_user_header::pid)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;
	cap_set e, i, p;
	int ret;
	if (pid == 0 || pid == current->pid_nr) {
		ret = security_caps_get(current, &e, &i, &p);
	} else {
		// No reference is taken on the found task; the RCU read side keeps it in memory until its
		// sets are copied.
		rcu_read_lock();
		task_struct* t = find_task_by_vpid(pid);
		ret = t ? security_caps_get(t, &e, &i, &p) : -ESRCH;
		rcu_read_unlock();
	}
	if (ret)
		return ret;
	cap_user_data out[2];
	for (unsigned k = 0; k < 2; k++)
		out[k] = { e.cap[k], p.cap[k], i.cap[k] };
	return copy_to_user(data, out, count * sizeof(cap_user_data)) ? -EFAULT : 0;
}

asmlinkage long sys_capset(user_ptr<cap_user_header> header, user_ptr<const cap_user_data> data)
{
	unsigned count;
	if (int err = capability_header_check(header, &count))
		return err;
	int pid;
	if (get_user(pid, header.field(&cap_user_header::pid)))
		return -EFAULT;
	if (pid != 0 && pid != current->pid_nr)
		return -EPERM;
	// Zeroed because a version 1 caller fills one block; the second then means no capabilities
	// instead of stack contents.
	cap_user_data in[2] = {};
	if (copy_from_user(in, data, count * sizeof(cap_user_data)))
		return -EFAULT;
	cap_set e, i, p;
	for (unsigned k = 0; k < 2; k++) {
		e.cap[k] = in[k].effective;
		p.cap[k] = in[k].permitted;
		i.cap[k] = in[k].inheritable;
	}
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	int ret = security_caps_set(n, current_cred(), &e, &i, &p);
	if (ret < 0) {
		abort_creds(n);
		return ret;
	}
	return commit_creds(n);
}

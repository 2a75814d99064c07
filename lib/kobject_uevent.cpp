// Kernel-object events: the environment of 'KEY=value' strings, the set's
// filter and variables, the sequence number, and delivery to the netlink
// event socket and the helper program.
#include <zuvex/kmod.h>
#include <zuvex/init.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/printk.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
void (*uevent_observer)(kobject* k, const char* action, uevent_env* env);
sock* uevent_netlink_sock;

namespace {

// The event as one netlink message: "action@path" and each variable, all
// NUL-terminated, without a message header.  The broadcast's result.
int uevent_broadcast(const char* action, const char* devpath, const uevent_env* env)
{
	size_t len = strlen(action) + strlen(devpath) + 2;
	skbuff* skb = alloc_skb(len + env->buflen, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	char* scratch = reinterpret_cast<char*>(skb_put(skb, len));
	snprintf(scratch, len, "%s@%s", action, devpath);
	for (int i = 0; i < env->envp_idx; i++) {
		size_t n = strlen(env->envp[i]) + 1;
		memcpy(skb_put(skb, n), env->envp[i], n);
	}
	NETLINK_CB(skb)->dst_group = 1;
	return netlink_broadcast(uevent_netlink_sock, skb, 0, 1, GFP_KERNEL);
}

const char* const kobject_actions[] = { "add", "remove", "change", "move", "online", "offline" };
static_assert(array_size(kobject_actions) == KOBJ_MAX);

} // namespace

int kobject_parse_action_name(const char* buf, size_t count, kobject_action* type)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	for (int a = 0; a < KOBJ_MAX; a++) {
		if (strlen(kobject_actions[a]) == count && !strncmp(kobject_actions[a], buf, count)) {
			*type = static_cast<kobject_action>(a);
			return 0;
		}
	}
	return -EINVAL;
}

int add_uevent_var(uevent_env* env, const char* fmt, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(env->buf + env->buflen, sizeof(env->buf) - env->buflen, fmt, args);
	va_end(args);
	if (len >= static_cast<int>(sizeof(env->buf)) - env->buflen) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = env->buf + env->buflen;
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(kobject* k, kobject_action action, char* extra[])
{
	const char* action_string = kobject_actions[action];
	kobject* top = k;
	while (!top->set && top->parent)
		top = top->parent;
	if (!top->set)
		return -EINVAL;
	kset* s = top->set;
	const kset_event_ops* ops = s->event_ops;
	if (ops && ops->filter && !ops->filter(s, k))
		return 0;
	const char* subsystem = ops && ops->name ? ops->name(s, k) : kobject_name(&s->kobj);
	if (!subsystem)
		return 0;
	auto* env = kzalloc_obj<uevent_env>(GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	int ret;
	char* devpath = kobject_get_path(k, GFP_KERNEL);
	if (!devpath) {
		ret = -ENOENT;
		goto out;
	}
	ret = add_uevent_var(env, "ACTION=%s", action_string);
	if (!ret)
		ret = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (!ret)
		ret = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	for (int i = 0; !ret && extra && extra[i]; i++)
		ret = add_uevent_var(env, "%s", extra[i]);
	if (!ret && ops && ops->uevent)
		ret = ops->uevent(s, k, env);
	if (ret)
		goto out;
	if (action == KOBJ_ADD)
		k->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		k->state_remove_uevent_sent = 1;
	{
		preempt_disable();
		u64 seq = ++uevent_seqnum;
		preempt_enable();
		ret = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(seq));
		if (ret)
			goto out;
	}
	if (uevent_observer)
		uevent_observer(k, action_string, env);
	// The helper still runs whatever the broadcast gave.  Nobody listening
	// is no failure of the event: callers keep their 0.  So the message is
	// built only when a socket listens to the group: with none, its
	// broadcast could only answer that nobody listens.
	if (uevent_netlink_sock && netlink_has_listeners(uevent_netlink_sock, 1)) {
		int err = uevent_broadcast(action_string, devpath, env);
		if (err != -ESRCH)
			ret = err;
	}
	if (uevent_helper[0]) {
		ret = add_uevent_var(env, "HOME=/");
		if (!ret)
			ret = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (ret)
			goto out;
		char* argv[] = { uevent_helper, const_cast<char*>(subsystem), nullptr };
		// The vector handed to the program needs its terminating null.
		char* envp[UEVENT_NUM_ENVP + 1];
		for (int i = 0; i < env->envp_idx; i++)
			envp[i] = env->envp[i];
		envp[env->envp_idx] = nullptr;
		usermodehelper_request* req = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL);
		ret = req ? call_usermodehelper_exec(req, UMH_WAIT_EXEC) : -ENOMEM;
	}
out:
	kfree(devpath);
	kfree(env);
	return ret;
}

int kobject_uevent(kobject* k, kobject_action action) { return kobject_uevent_env(k, action, nullptr); }

namespace {

int __init kobject_uevent_init()
{
	uevent_netlink_sock = netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, 1, nullptr, nullptr, nullptr);
	if (!uevent_netlink_sock) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		return -ENODEV;
	}
	return 0;
}

} // namespace

postcore_initcall(kobject_uevent_init);

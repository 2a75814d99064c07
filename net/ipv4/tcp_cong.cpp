// The congestion-control registry and the Reno building blocks every
// algorithm shares: registration, the default (the first record of the
// list), the set of algorithms an unprivileged user may pick, per-sock
// selection, and the window-limited test, slow start, additive increase
// and halving.  The /proc/sys/net/ipv4 name files are handled here too.
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/tcp.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/sysctl.h>

namespace {

// Readers walk the list with preemption off; writers hold the lock.
spinlock_t tcp_cong_list_lock;
// An empty list points at itself in both directions. Order carries meaning: the head is the
// default and registration appends at the tail.
list_head tcp_cong_list = { &tcp_cong_list, &tcp_cong_list };

// The caller must hold tcp_cong_list_lock or be inside an RCU read section, and the result is good
// only that long. To keep it, take a reference on its owner first, as tcp_ca_select does.
tcp_cc_ops* tcp_ca_lookup(const char* name)
{
	for (tcp_cc_ops* e : list_items(&tcp_cong_list, &tcp_cc_ops::list))
		if (strcmp(e->name, name) == 0)
			return e;
	return nullptr;
}

// One list as "a b c": truncated at the buffer's end, always terminated.
template <typename Pred> void tcp_ca_list_names(char* buf, size_t len, Pred pick)
{
	if (!len)
		return;
	size_t offs = 0;
	buf[0] = '\0';
	rcu_read_lock();
	for (tcp_cc_ops* ca : list_items(&tcp_cong_list, &tcp_cc_ops::list)) {
		if (!pick(ca))
			continue;
		// scnprintf returns the characters really stored, without the terminator, so offs stays
		// below len and len - offs never reaches 0. With len 8 and the names cubic and reno, offs
		// becomes 5, then 7, and the text ends as "cubic r".
		offs += scnprintf(buf + offs, len - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
	}
	rcu_read_unlock();
}

} // namespace

int tcp_register_congestion_control(tcp_cc_ops* ca)
{
	if (!ca->loss_threshold || !ca->grow_window) {
		printk(KERN_ERR "TCP %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	// One hold of the lock covers both the duplicate check and the insertion, so two callers
	// cannot both add the same name.
	spin_guard g(&tcp_cong_list_lock);
	if (tcp_ca_lookup(ca->name)) {
		printk(KERN_NOTICE "TCP %s already registered\n", ca->name);
		return -EEXIST;
	}
	list_add_tail(&ca->list, &tcp_cong_list);
	printk(KERN_INFO "TCP %s registered\n", ca->name);
	return 0;
}

void tcp_unregister_congestion_control(tcp_cc_ops* ca)
{
	spin_guard g(&tcp_cong_list_lock);
	list_del_init(&ca->list);
}

// Replaces the placeholder with the first listed algorithm whose module can be pinned; if none
// can, the placeholder stays. A sock that already chose through tcp_ca_select keeps its choice,
// but still gets on_init here, because the selection skips that hook while the sock is in
// TCP_CLOSE.
void tcp_ca_attach_default(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	if (icsk->ca_ops == &tcp_init_congestion_ops) {
		rcu_read_lock();
		for (tcp_cc_ops* ca : list_items(&tcp_cong_list, &tcp_cc_ops::list)) {
			if (module_try_get(ca->owner)) {
				icsk->ca_ops = ca;
				break;
			}
		}
		rcu_read_unlock();
	}
	if (icsk->ca_ops->on_init)
		icsk->ca_ops->on_init(sk);
}

// The hook must run before module_put: once the reference is gone, the module holding its code may
// be unloaded.
void tcp_ca_release(sock* sk)
{
	inet_connection_sock* icsk = inet_csk(sk);
	if (icsk->ca_ops->on_release)
		icsk->ca_ops->on_release(sk);
	module_put(icsk->ca_ops->owner);
}

// Returns 0, -ENOENT for an unknown name, -EPERM for a restricted algorithm without CAP_NET_ADMIN,
// or -EBUSY when the module cannot be pinned. On failure the sock keeps its present algorithm.
int tcp_ca_select(sock* sk, const char* name)
{
	inet_connection_sock* icsk = inet_csk(sk);
	rcu_read_guard g;
	tcp_cc_ops* ca = tcp_ca_lookup(name);
	// The sock already holds its reference on this algorithm, so none is taken and on_init does
	// not run again.
	if (ca == icsk->ca_ops)
		return 0;
	if (!ca && capable(CAP_SYS_MODULE)) {
		// Loading sleeps.
		g.unlock();
		(void)request_module("tcp_%s", name);
		g.lock();
		ca = tcp_ca_lookup(name);
	}
	int err = 0;
	if (!ca)
		err = -ENOENT;
	else if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !capable(CAP_NET_ADMIN))
		err = -EPERM;
	else if (!module_try_get(ca->owner))
		err = -EBUSY;
	else {
		// The new module is pinned by now, so the old algorithm can be let go without leaving the
		// sock with nothing to fall back on.
		tcp_ca_release(sk);
		icsk->ca_ops = ca;
		if (sk->sk_state != TCP_CLOSE && ca->on_init)
			ca->on_init(sk);
	}
	return err;
}

int tcp_ca_set_default(const char* name)
{
	spin_guard g(&tcp_cong_list_lock);
	tcp_cc_ops* ca = tcp_ca_lookup(name);
	if (!ca && capable(CAP_SYS_MODULE)) {
		// A spinlock cannot be held across the module load, which sleeps. The list may change
		// meanwhile, hence the second lookup under the lock.
		g.unlock();
		(void)request_module("tcp_%s", name);
		g.lock();
		ca = tcp_ca_lookup(name);
	}
	if (!ca)
		return -ENOENT;
	// The default is always allowed.
	ca->flags |= TCP_CONG_NON_RESTRICTED;
	// Moving the record to the head is what makes it the default for tcp_ca_attach_default and
	// tcp_ca_get_default.
	list_move(&ca->list, &tcp_cong_list);
	return 0;
}

// The buffer must hold TCP_CA_NAME_MAX bytes; an empty list yields an empty string.
void tcp_ca_get_default(char* name)
{
	rcu_read_lock();
	if (list_empty(&tcp_cong_list))
		name[0] = '\0';
	else
		strlcpy(name, list_first_entry(&tcp_cong_list, &tcp_cc_ops::list)->name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

void tcp_ca_list_available(char* buf, size_t len)
{
	tcp_ca_list_names(buf, len, [](const tcp_cc_ops*) { return true; });
}

void tcp_ca_list_allowed(char* buf, size_t len)
{
	tcp_ca_list_names(buf, len, [](const tcp_cc_ops* ca) { return (ca->flags & TCP_CONG_NON_RESTRICTED) != 0; });
}

int tcp_ca_set_allowed(char* names)
{
	// Allocated before the lock is taken, since GFP_KERNEL may sleep.
	char* copy = kstrdup(names, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	int err = 0;
	{
		spin_guard g(&tcp_cong_list_lock);
		// Every name must be known before anything changes.
		char* rest = copy;
		for (char* name; (name = strsep(&rest, " ")) != nullptr;) {
			if (*name && !tcp_ca_lookup(name)) {
				err = -ENOENT;
				break;
			}
		}
		if (!err) {
			for (tcp_cc_ops* ca : list_items(&tcp_cong_list, &tcp_cc_ops::list))
				ca->flags &= ~TCP_CONG_NON_RESTRICTED;
			// strsep cut the copy into pieces during the check, so the second pass needs the full
			// text again. It fits because the copy was sized from names.
			strcpy(copy, names);
			rest = copy;
			for (char* name; (name = strsep(&rest, " ")) != nullptr;) {
				if (!*name)
					continue;
				// The lock has been held since the first pass, so a name found there is still
				// listed.
				tcp_cc_ops* ca = tcp_ca_lookup(name);
				if (WARN_ON(!ca))
					continue;
				ca->flags |= TCP_CONG_NON_RESTRICTED;
			}
		}
	}
	kfree(copy);
	return err;
}

void tcp_ca_set_state(sock* sk, u8 ca_state)
{
	inet_connection_sock* icsk = inet_csk(sk);
	// The hook runs before the store, so it can still read the previous state from ca_state.
	if (icsk->ca_ops->state_change)
		icsk->ca_ops->state_change(sk, ca_state);
	icsk->ca_state = ca_state;
}

// Tells whether the window is what holds the sender back; if not, growing it would be unfounded.
// With GSO usable, cwnd 40, 30 in flight, divisor 3 and an MSS of 1448, left is 10: 30 < 40, and
// 14480 bytes is below a 65536 limit, so the answer is true.
bool tcp_is_cwnd_limited(const sock* sk, u32 in_flight)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	if (in_flight >= tp->cwnd)
		return true;
	u32 left = tp->cwnd - in_flight;
	u32 offload = static_cast<u32>(sk->sk_gso_type) << NETIF_F_GSO_SHIFT;
	if (sk->sk_gso_type && (sk->sk_route_caps & offload) == offload &&
		left * static_cast<u32>(sysctl_tcp_tso_win_divisor) < tp->cwnd && left * tp->send_mss < sk->sk_gso_max_size)
		return true;
	return left <= tp->reorder_metric;
}

void tcp_slow_start(tcp_conn_sock* tp)
{
	if (sysctl_tcp_abc && tp->abc_bytes < tp->send_mss)
		return;
	// Adding a full window per call grows cwnd by one: at cwnd 10 the count goes from 0 to 10 and
	// cwnd becomes 11. Above the cap the growth slows: with a cap of 100 and cwnd 200, cnt is 50,
	// so one segment takes four calls.
	u32 cnt = tp->cwnd;
	if (sysctl_tcp_max_ssthresh > 0 && tp->cwnd > static_cast<u32>(sysctl_tcp_max_ssthresh))
		cnt = static_cast<u32>(sysctl_tcp_max_ssthresh) / 2;
	if (sysctl_tcp_abc > 1 && tp->abc_bytes >= 2 * tp->send_mss)
		cnt <<= 1;
	tp->abc_bytes = 0;
	tp->cwnd_count += cnt;
	while (tp->cwnd_count >= tp->cwnd) {
		// The remainder carries over. A doubled count of 20 at cwnd 10 leaves 10, which is below
		// the new cwnd of 11, so the loop stops.
		tp->cwnd_count -= tp->cwnd;
		if (tp->cwnd < tp->cwnd_clamp)
			tp->cwnd++;
	}
}

void tcp_reno_cong_avoid(sock* sk, u32, u32 in_flight)
{
	tcp_conn_sock* tp = tcp_sk(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->cwnd <= tp->ssthresh) {
		tcp_slow_start(tp);
	} else if (sysctl_tcp_abc) {
		// Byte counting: one segment more per window's worth of bytes.
		if (tp->abc_bytes >= tp->cwnd * tp->send_mss) {
			// Subtracting rather than clearing keeps the surplus bytes for the next window.
			tp->abc_bytes -= tp->cwnd * tp->send_mss;
			if (tp->cwnd < tp->cwnd_clamp)
				tp->cwnd++;
		}
	} else if (tp->cwnd_count >= tp->cwnd) {
		if (tp->cwnd < tp->cwnd_clamp)
			tp->cwnd++;
		// The count is tested before it is raised, so from 0 at cwnd 10, ten calls count up and
		// the eleventh grows the window.
		tp->cwnd_count = 0;
	} else {
		tp->cwnd_count++;
	}
}

u32 tcp_reno_ssthresh(sock* sk)
{
	// The floor of 2 matters for tiny windows: cwnd 15 gives 7, but cwnd 3 gives 2 instead of 1.
	return max_t<u32>(tcp_sk(sk)->cwnd >> 1, 2);
}

u32 tcp_reno_min_cwnd(sock* sk)
{
	return tcp_sk(sk)->ssthresh / 2;
}

tcp_cc_ops tcp_reno_ops = {
	.list = {},
	.flags = TCP_CONG_NON_RESTRICTED,
	.on_init = nullptr,
	.on_release = nullptr,
	.loss_threshold = tcp_reno_ssthresh,
	.min_window = tcp_reno_min_cwnd,
	.grow_window = tcp_reno_cong_avoid,
	.state_change = nullptr,
	.window_event = nullptr,
	.undo_window = nullptr,
	.on_acked = nullptr,
	.info = nullptr,
	.name = "reno",
	.owner = nullptr,
};

// Every new sock holds this until its connection starts.
tcp_cc_ops tcp_init_congestion_ops = {
	.list = {},
	.flags = 0,
	.on_init = nullptr,
	.on_release = nullptr,
	.loss_threshold = tcp_reno_ssthresh,
	.min_window = tcp_reno_min_cwnd,
	.grow_window = tcp_reno_cong_avoid,
	.state_change = nullptr,
	.window_event = nullptr,
	.undo_window = nullptr,
	.on_acked = nullptr,
	.info = nullptr,
	.name = "",
	.owner = nullptr,
};

// The name files of /proc/sys/net/ipv4.

namespace {

// The name lists are built in one buffer of this size.
constexpr size_t TCP_CA_BUF_MAX = 2048;

int proc_tcp_congestion_control(sysctl_table* table, int write, file* f, user_ptr<char> buffer, size_t* lenp, loff_t* ppos)
{
	char val[TCP_CA_NAME_MAX];
	// A private copy of the table entry points at the stack buffer, so concurrent accesses do not
	// share data through the static table.
	sysctl_table tbl = *table;
	tbl.data = val;
	tbl.maxlen = sizeof(val);
	tcp_ca_get_default(val);
	int ret = proc_dostring(&tbl, write, f, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_ca_set_default(val);
	return ret;
}

// Reads the list that fill writes into a fresh buffer; a write replaces
// the allowed set (the available list is read-only, mode 0444).
int proc_tcp_ca_list(sysctl_table* table, int write, file* f, user_ptr<char> buffer, size_t* lenp, loff_t* ppos,
	void (*fill)(char*, size_t))
{
	char* buf = static_cast<char*>(kmalloc(TCP_CA_BUF_MAX, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	sysctl_table tbl = *table;
	tbl.data = buf;
	tbl.maxlen = TCP_CA_BUF_MAX;
	fill(buf, TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tbl, write, f, buffer, lenp, ppos);
	// By now proc_dostring has replaced the filled-in list in buf with the written text.
	if (write && ret == 0)
		ret = tcp_ca_set_allowed(buf);
	kfree(buf);
	return ret;
}

int proc_tcp_available_congestion_control(sysctl_table* table, int write, file* f, user_ptr<char> buffer, size_t* lenp,
	loff_t* ppos)
{
	if (write)
		return -EPERM;
	// Passing 0 for write keeps this file from ever reaching tcp_ca_set_allowed.
	return proc_tcp_ca_list(table, 0, f, buffer, lenp, ppos, tcp_ca_list_available);
}

int proc_tcp_allowed_congestion_control(sysctl_table* table, int write, file* f, user_ptr<char> buffer, size_t* lenp,
	loff_t* ppos)
{
	return proc_tcp_ca_list(table, write, f, buffer, lenp, ppos, tcp_ca_list_allowed);
}

sysctl_table tcp_cong_table[] = {
	{ .ctl_name = 110, .procname = "tcp_congestion_control", .data = nullptr, .maxlen = TCP_CA_NAME_MAX,
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = proc_tcp_congestion_control,
		.strategy = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{ .ctl_name = 0, .procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX,
		.mode = 0444, .child = nullptr, .parent = nullptr, .proc_handler = proc_tcp_available_congestion_control,
		.strategy = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{ .ctl_name = 123, .procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = TCP_CA_BUF_MAX,
		.mode = 0644, .child = nullptr, .parent = nullptr, .proc_handler = proc_tcp_allowed_congestion_control,
		.strategy = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{},
};

const sysctl_path tcp_cong_ctl_path[] = { { 3, "net" }, { 5, "ipv4" }, {} };

// Late: the first registered algorithm (CUBIC) is made the default here.
int __init tcp_default_cc_setup()
{
	// A failure here is only logged, so the sysctl files are still registered.
	if (tcp_ca_set_default("cubic"))
		printk(KERN_ERR "TCP: cubic is not registered, the first algorithm stays the default\n");
	if (!register_net_sysctl_rotable(tcp_cong_ctl_path, tcp_cong_table))
		return -ENOMEM;
	return 0;
}

} // namespace

// Late initcalls run after device initcalls, the level at which CUBIC registers, so the lookup by
// name can find it.
late_initcall(tcp_default_cc_setup);

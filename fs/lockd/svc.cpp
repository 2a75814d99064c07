// The lock-manager service: the "lockd" thread serving NLM over one UDP
// and one TCP socket while any user holds it (lockd_up, lockd_down), the
// grace period after each start, the tunables (module parameters "lockd."
// and /proc/sys/fs/nfs), and the service's authentication check.
#define MODULE_PARAM_PREFIX "lockd."
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/moduleparam.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/smp_lock.h>
#include <zuvex/sysctl.h>
#include <zuvex/workqueue.h>

// Starts the lock service for its first user and stops it after the last, with nlmsvc_mutex
// serialising both. lockd_up creates the server, its sockets, the request and the thread; the
// thread then handles due blocked locks, receives a request and dispatches it, over and over,
// until lockd_down stops it. Each start opens a grace period that a delayed work ends, and a
// SIGKILL to the thread opens a new one after dropping the clients' locks if nlmsvc_ops is set.
// Tunables with a range are checked before they are stored, whether set as parameter or sysctl.
void nlm_trace(unsigned bits, const char* fmt, ...)
{
	if (!(nlm_debug & bits))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

namespace {

constexpr unsigned long NLM_GRACE_MAX = 240, NLM_TIMEOUT_MIN = 3, NLM_TIMEOUT_MAX = 20, NLM_TIMEOUT_DEFAULT = 10;
constexpr int NLM_PORT_MIN = 0, NLM_PORT_MAX = 65535;
constexpr unsigned LOCKD_BUFSIZE = 1024 + 308;

// The sysctl table takes its bounds by pointer, so the limits need variables besides the
// constants.
unsigned long nlm_grace_min = 0, nlm_grace_max = NLM_GRACE_MAX;
unsigned long nlm_timeout_min = NLM_TIMEOUT_MIN, nlm_timeout_max = NLM_TIMEOUT_MAX;
int nlm_port_min = NLM_PORT_MIN, nlm_port_max = NLM_PORT_MAX;

int nlm_udpport, nlm_tcpport;
unsigned nlm_max_connections = 1024;

mutex nlmsvc_mutex = { { 1 }, {}, { &nlmsvc_mutex.wait_list, &nlmsvc_mutex.wait_list } };
// Counts successful lockd_up calls not yet matched by lockd_down; guarded by nlmsvc_mutex.
unsigned nlmsvc_users;
task_struct* nlmsvc_task;
// Non-null means the service is running: lockd_up tests this pointer, so the failure paths must
// set it back to null.
svc_rqst* nlmsvc_rqst;
// The running service for wake-ups from lock callbacks, which must not
// sleep: set and cleared under the big kernel lock.
svc_server* nlmsvc_serv;

// Lock managers now in their grace period. locks_in_grace reports true while at least one is
// linked here.
list_head grace_list = { &grace_list, &grace_list };
delayed_work grace_period_end;
bool grace_work_ready;

void grace_ender(work*)
{
	locks_end_grace(&nlmsvc_manager);
}

void set_grace_period()
{
	unsigned long period = nlm_grace_period_ticks();
	locks_start_grace(&nlmsvc_manager);
	// The work item is initialised on the first start and then reused, as the thread can be
	// started many times.
	if (!grace_work_ready) {
		INIT_DELAYED_WORK(&grace_period_end, grace_ender);
		grace_work_ready = true;
	}
	(void)cancel_delayed_work_sync(&grace_period_end);
	(void)schedule_delayed_work(&grace_period_end, period);
}

void restart_grace()
{
	// Does nothing without nlmsvc_ops. The old timer is cancelled first, since it could otherwise
	// end the new grace period early; the new period starts after the locks are gone, so that
	// clients can reclaim them.
	if (nlmsvc_ops) {
		(void)cancel_delayed_work_sync(&grace_period_end);
		locks_end_grace(&nlmsvc_manager);
		nlmsvc_drop_all_clients();
		set_grace_period();
	}
}

int lockd(void* data)
{
	auto* rqstp = static_cast<svc_rqst*>(data);
	int err = 0, preverr = 0;
	// Kernel threads ignore signals unless they allow them. SIGKILL does not end this thread; the
	// loop takes it as the order to restart the grace period.
	allow_signal(SIGKILL);
	nlm_trace(NLMDBG_SVC, "NFS locking service started (ver 0.5).\n");
	kernel_lock_guard bkl;
	if (!nlm_timeout)
		nlm_timeout = NLM_TIMEOUT_DEFAULT;
	// Computed once per start, so a later change of nlm_timeout reaches this value when the thread
	// next starts.
	nlm_timeout_ticks = nlm_timeout * HZ;
	set_grace_period();
	while (!kthread_should_stop()) {
		// Copied on each pass, so a new limit takes effect without a restart.
		rqstp->server->maxconn = nlm_max_connections;
		if (signal_pending(current)) {
			flush_signals(current);
			restart_grace();
			continue;
		}
		// Retries the blocked locks that are due and returns the ticks until the next one, which
		// bounds the receive below.
		long timeout = nlmsvc_retry_blocked();
		err = svc_recv(rqstp, timeout);
		// A timeout or wake-up brings no request; going back to the top checks for stop, signals
		// and due blocks.
		if (err == -EAGAIN || err == -EINTR)
			continue;
		if (err < 0) {
			// A repeated error is logged once, until a different error or a successful receive
			// changes preverr. The one-second sleep below keeps a lasting error from spinning the
			// loop.
			if (err != preverr) {
				printk(KERN_WARNING "%s: unexpected error from svc_recv (%d)\n", "lockd", err);
				preverr = err;
			}
			schedule_timeout_interruptible(HZ);
			continue;
		}
		preverr = err;
		char buf[64];
		nlm_trace(NLMDBG_SVC, "lockd: request from %s\n", svc_print_addr(rqstp, buf, sizeof(buf)));
		(void)svc_process(rqstp);
	}
	// Clears a pending signal so that it does not cut short waits during the cleanup. The timer is
	// cancelled before the grace period is ended by hand, and the clients' locks go before the
	// hosts are shut down.
	flush_signals(current);
	(void)cancel_delayed_work_sync(&grace_period_end);
	locks_end_grace(&nlmsvc_manager);
	if (nlmsvc_ops)
		nlmsvc_drop_all_clients();
	nlm_host_shutdown_all();
	return 0;
}

// Makes the sockets that are still lacking, UDP first. A failure leaves earlier ones in place for
// the caller to destroy with the service.
int make_socks(svc_server* serv)
{
	// Limits the warning to the first failure in a row; a success arms it again.
	static int warned;
	int err = 0;
	struct {
		const char* name;
		int port;
	} socks[] = { { "udp", nlm_udpport }, { "tcp", nlm_tcpport } };
	for (auto& s : socks) {
		if (svc_xprt* x = svc_find_xprt(serv, s.name, AF_INET, 0)) {
			// The lookup returned a reference, and only the existence of the socket matters here.
			svc_xprt_put(x);
			continue;
		}
		// Port 0 lets the system pick a free port. A result of zero or more means success.
		err = svc_create_xprt(serv, s.name, static_cast<u16>(s.port), SVC_SOCK_DEFAULTS);
		if (err < 0)
			break;
		err = 0;
	}
	if (err >= 0) {
		warned = 0;
		return 0;
	}
	if (warned++ == 0)
		printk(KERN_WARNING "lockd_up: makesock failed, error=%d\n", err);
	return err;
}

} // namespace

const nlmsvc_file_ops* nlmsvc_ops;
// Linked to itself, which list_empty reads as not being in grace.
lock_manager nlmsvc_manager = { { &nlmsvc_manager.list, &nlmsvc_manager.list } };
unsigned long nlm_timeout_ticks = NLM_TIMEOUT_DEFAULT * HZ;
unsigned long nlm_timeout = NLM_TIMEOUT_DEFAULT, nlm_grace_period;

void nlmsvc_wake()
{
	// The big kernel lock nests, so callers such as nlmsvc_notify may already hold it.
	kernel_lock_guard g;
	if (nlmsvc_serv)
		svc_wake_up(nlmsvc_serv);
}

// Returns null when the service is stopped. No reference to the task is taken for the caller.
task_struct* lockd_thread()
{
	mutex_guard g(&nlmsvc_mutex);
	return nlmsvc_task;
}

unsigned long nlm_grace_period_ticks()
{
	unsigned long timeout = nlm_timeout ? nlm_timeout : NLM_TIMEOUT_DEFAULT;
	// Rounds the period up to whole timeouts: 45 s with a timeout of 10 s gives (45 + 9) / 10 = 5,
	// so 50 s. A period of 0 means five timeouts, also 50 s by default.
	if (nlm_grace_period)
		return ((nlm_grace_period + timeout - 1) / timeout) * timeout * HZ;
	return timeout * 5 * HZ;
}

int locks_in_grace()
{
	preempt_guard g;
	return !list_empty(&grace_list);
}

void locks_start_grace(lock_manager* lm)
{
	preempt_guard g;
	// Adding a linked entry again would corrupt the list, so a second start changes nothing.
	// locks_end_grace uses list_del_init, which keeps this test valid.
	if (list_empty(&lm->list))
		list_add(&lm->list, &grace_list);
}

void locks_end_grace(lock_manager* lm)
{
	preempt_guard g;
	list_del_init(&lm->list);
}

// Counts a user on success alone. A running service just gains a user; otherwise the whole service
// is built, and a failure at any step leaves the task and request pointers null.
int lockd_up()
{
	mutex_guard g(&nlmsvc_mutex);
	if (nlmsvc_rqst) {
		nlmsvc_users++;
		return 0;
	}
	if (nlmsvc_users)
		printk(KERN_WARNING "lockd_up: no pid, %d users??\n", nlmsvc_users);
	svc_server* serv = svc_create(&nlmsvc_program, LOCKD_BUFSIZE, AF_INET, nullptr);
	if (!serv) {
		printk(KERN_WARNING "lockd_up: create service failed\n");
		return -ENOMEM;
	}
	int error = make_socks(serv);
	if (error < 0)
		goto destroy;
	nlmsvc_rqst = svc_prepare_thread(serv, &serv->pools[0]);
	if (IS_ERR(nlmsvc_rqst)) {
		error = static_cast<int>(PTR_ERR(nlmsvc_rqst));
		// An error pointer left here would look like a running service to the next lockd_up.
		nlmsvc_rqst = nullptr;
		printk(KERN_WARNING "lockd_up: svc_rqst allocation failed, error=%d\n", error);
		goto destroy;
	}
	svc_sock_update_bufs(serv);
	serv->maxconn = nlm_max_connections;
	nlmsvc_task = kthread_run(lockd, nlmsvc_rqst, "%s", serv->name);
	if (IS_ERR(nlmsvc_task)) {
		error = static_cast<int>(PTR_ERR(nlmsvc_task));
		svc_exit_thread(nlmsvc_rqst);
		nlmsvc_task = nullptr;
		nlmsvc_rqst = nullptr;
		printk(KERN_WARNING "lockd_up: kthread_run failed, error=%d\n", error);
		goto destroy;
	}
	{
		kernel_lock_guard k;
		nlmsvc_serv = serv;
	}
// Success comes through here too. svc_destroy drops the reference from svc_create; on success the
// prepared thread holds another one that keeps the service alive.
destroy:
	svc_destroy(serv);
	if (!error)
		nlmsvc_users++;
	return error;
}

// Each call must match a successful lockd_up, as a call without users ends in BUG. The service
// stops when the last user leaves.
void lockd_down()
{
	mutex_guard g(&nlmsvc_mutex);
	if (!nlmsvc_users) {
		printk(KERN_ERR "lockd_down: no users! task=%pt\n", nlmsvc_task);
		BUG();
	}
	if (--nlmsvc_users)
		return;
	if (!nlmsvc_task) {
		printk(KERN_ERR "lockd_down: no lockd running.\n");
		BUG();
	}
	{
		// Cleared before the thread stops, so nlmsvc_wake can no longer reach a server that is
		// going away. The lock is released before the wait because the thread itself runs under
		// it.
		kernel_lock_guard k;
		nlmsvc_serv = nullptr;
	}
	(void)kthread_stop(nlmsvc_task);
	// kthread_stop has waited for the thread to exit, so nobody uses the request any more and it
	// can be freed.
	svc_exit_thread(nlmsvc_rqst);
	nlmsvc_task = nullptr;
	nlmsvc_rqst = nullptr;
}

// Tunables ----------------------------------------------------------------------------------

namespace {

// Stores nothing unless the whole string is a number within min and max. Base 0 accepts
// hexadecimal and octal too: for nlm_timeout "0x14" is 20 and passes, while "2" and "10s" get
// -EINVAL.
template <typename T> int param_set_bounded(char* val, const param_desc* kp, T min, T max)
{
	if (!val)
		return -EINVAL;
	char* end;
	unsigned long long num = simple_strtoull(val, &end, 0);
	if (end == val || *end || num < static_cast<unsigned long long>(min) || num > static_cast<unsigned long long>(max))
		return -EINVAL;
	*static_cast<T*>(kp->arg) = static_cast<T>(num);
	return 0;
}

int param_set_grace_period(char* val, const param_desc* kp)
{
	return param_set_bounded<unsigned long>(val, kp, 0, NLM_GRACE_MAX);
}
int param_set_timeout(char* val, const param_desc* kp)
{
	return param_set_bounded<unsigned long>(val, kp, NLM_TIMEOUT_MIN, NLM_TIMEOUT_MAX);
}
int param_set_port(char* val, const param_desc* kp) { return param_set_bounded<int>(val, kp, 0, 65535); }

} // namespace

module_param_call(nlm_grace_period, param_set_grace_period, param_get_ulong, &nlm_grace_period, 0644);
module_param_call(nlm_timeout, param_set_timeout, param_get_ulong, &nlm_timeout, 0644);
// The ports are read when make_socks creates a socket, so a change does not move an open one.
module_param_call(nlm_udpport, param_set_port, param_get_int, &nlm_udpport, 0644);
module_param_call(nlm_tcpport, param_set_port, param_get_int, &nlm_tcpport, 0644);
module_param_named(nsm_use_hostnames, nsm_use_hostnames, bool, 0644);
module_param_named(nlm_max_connections, nlm_max_connections, uint, 0644);

namespace {

// The bounded entries refuse a value outside their range with -EINVAL
// (the generic bounded handlers skip it silently and report success).
template <typename T, sysctl_proc_handler_t Handler>
int proc_refuse_out_of_range(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos)
{
	if (!write)
		return Handler(t, write, f, ubuf, lenp, ppos);
	// The handler parses into v, which starts with the current value, and the live variable
	// changes only after the check. Writing 300 to nlm_grace_period gives -EINVAL and leaves the
	// old value.
	T v = *static_cast<T*>(t->data);
	sysctl_table copy = *t;
	copy.data = &v;
	// Without bounds in the copy the handler stores what it parsed, and the range test below
	// decides.
	copy.extra1 = copy.extra2 = nullptr;
	if (int err = Handler(&copy, write, f, ubuf, lenp, ppos))
		return err;
	if (v < *static_cast<const T*>(t->extra1) || v > *static_cast<const T*>(t->extra2))
		return -EINVAL;
	*static_cast<T*>(t->data) = v;
	return 0;
}
// The type must match both the handler and the variable's width, since the data pointer is cast to
// it.
constexpr auto proc_ulong_bounded = proc_refuse_out_of_range<unsigned long, proc_doulongvec_minmax>;
constexpr auto proc_int_bounded = proc_refuse_out_of_range<int, proc_dointvec_minmax>;

// The bounded entries need both extra pointers, as proc_refuse_out_of_range dereferences them on a
// write. The empty entry ends the table.
sysctl_table nlm_sysctls[] = {
	{ 0, "nlm_grace_period", &nlm_grace_period, sizeof(unsigned long), 0644, nullptr, nullptr,
		proc_ulong_bounded, nullptr, &nlm_grace_min, &nlm_grace_max },
	{ 0, "nlm_timeout", &nlm_timeout, sizeof(unsigned long), 0644, nullptr, nullptr, proc_ulong_bounded,
		nullptr, &nlm_timeout_min, &nlm_timeout_max },
	{ 0, "nlm_udpport", &nlm_udpport, sizeof(int), 0644, nullptr, nullptr, proc_int_bounded, nullptr,
		&nlm_port_min, &nlm_port_max },
	{ 0, "nlm_tcpport", &nlm_tcpport, sizeof(int), 0644, nullptr, nullptr, proc_int_bounded, nullptr,
		&nlm_port_min, &nlm_port_max },
	{ 0, "nsm_use_hostnames", &nsm_use_hostnames, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr,
		nullptr, nullptr },
	{ 0, "nsm_local_state", &nsm_local_state, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr,
		nullptr, nullptr },
	{},
};
const sysctl_path nlm_sysctl_path[] = { { 5, "fs" }, { 0, "nfs" }, {} };
sysctl_table_header* nlm_sysctl_header;

int __init init_nlm()
{
	// The service's tables are set up before the sysctl entries become visible.
	nlmsvc_tables_init();
	nlm_sysctl_header = register_sysctl_paths(nlm_sysctl_path, nlm_sysctls);
	return nlm_sysctl_header ? 0 : -ENOMEM;
}

} // namespace

late_initcall(init_nlm);

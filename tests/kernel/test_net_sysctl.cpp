// The network tunable roots seen through /proc/sys and the binary call: a
// second namespace record (set up with just the pieces under test) sees its
// own tables and values and not the first namespace's, the shared tables
// are read-only there, and writes follow the administrator rule.
#include <zuvex/net/icmp.h>
#include <zuvex/net/ipv4_sysctl.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/route.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include "private_ns.h"

namespace {

// A namespace record with its own table set; the calling task moves into
// it with enter() and back with leave().
class second_net {
public:
	second_net()
	{
		atomic_set(&net_.count, 1);
		ok_ = net_sysctl_init_net(&net_) == 0;
		ns_ = *current->nsproxy;
		ns_.net_ns = &net_;
	}
	~second_net()
	{
		leave();
		net_sysctl_exit_net(&net_);
	}
	net_namespace* net() { return &net_; }
	bool ok() const { return ok_; }
	void enter()
	{
		if (!saved_) {
			saved_ = current->nsproxy;
			current->nsproxy = &ns_;
		}
	}
	void leave()
	{
		if (saved_) {
			current->nsproxy = saved_;
			saved_ = nullptr;
		}
	}
	second_net(const second_net&) = delete;
	second_net& operator=(const second_net&) = delete;

private:
	net_namespace net_ = {};
	nsproxy ns_ = {};
	nsproxy* saved_ = nullptr;
	bool ok_ = false;
};

// The calling task as another user, with the network administration
// capability or none at all, for a scope.
class as_user {
public:
	as_user(uid_t id, bool net_admin) : old_(get_cred(current_cred()))
	{
		cred* n = prepare_creds();
		n->uid = n->euid = n->fsuid = id;
		n->gid = n->egid = n->fsgid = id;
		n->effective = cap_empty_set();
		if (net_admin)
			cap_raise(n->effective, CAP_NET_ADMIN);
		(void)commit_creds(n);
	}
	~as_user()
	{
		cred* n = prepare_creds();
		n->uid = old_->uid;
		n->euid = old_->euid;
		n->fsuid = old_->fsuid;
		n->gid = old_->gid;
		n->egid = old_->egid;
		n->fsgid = old_->fsgid;
		n->effective = old_->effective;
		(void)commit_creds(n);
		put_cred(old_);
	}
	as_user(const as_user&) = delete;
	as_user& operator=(const as_user&) = delete;

private:
	const cred* old_;
};

// The /proc/sys file reads as want.
void expect_sys(ktest_ctx* t, const char* name, const char* want)
{
	char got[64];
	if (proc_sys_read(name, got, sizeof(got)) < 0)
		strcpy(got, "(unreadable)");
	if (strcmp(got, want))
		ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\", want \"%s\"", name, got, want);
}

void test_each_namespace_sees_its_own_ipv4_values(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	second_net other;
	KT_ASSERT(t, other.ok());
	KT_ASSERT_EQ(t, ipv4_sysctl_init_net(other.net()), 0);
	const icmp_settings first = icmp_sysctl;
	const int first_rebuild = rt_cache_rebuild_count;

	other.enter();
	// Fresh defaults, whatever the first namespace holds.
	expect_sys(t, "net/ipv4/icmp_echo_ignore_broadcasts", "1\n");
	expect_sys(t, "net/ipv4/icmp_ratelimit", "1000\n");
	expect_sys(t, "net/ipv4/rt_cache_rebuild_count", "4\n");
	KT_EXPECT_EQ(t, proc_sys_write("net/ipv4/icmp_echo_ignore_all", "1"), 1L);
	KT_EXPECT_EQ(t, proc_sys_write("net/ipv4/icmp_ratelimit", "250"), 3L);
	KT_EXPECT_EQ(t, proc_sys_write("net/ipv4/rt_cache_rebuild_count", "9"), 1L);
	expect_sys(t, "net/ipv4/icmp_echo_ignore_all", "1\n");
	expect_sys(t, "net/ipv4/icmp_ratelimit", "250\n");
	// The system-wide table is the same one in both.
	char syn_other[64];
	KT_EXPECT(t, proc_sys_read("net/ipv4/tcp_syn_retries", syn_other, sizeof(syn_other)) > 0);
	other.leave();

	// The first namespace kept its values, in the variables its users read.
	KT_EXPECT_EQ(t, icmp_sysctl.echo_ignore_all, first.echo_ignore_all);
	KT_EXPECT_EQ(t, icmp_sysctl.ratelimit, first.ratelimit);
	KT_EXPECT_EQ(t, rt_cache_rebuild_count, first_rebuild);
	char want[16];
	snprintf(want, sizeof(want), "%d\n", first.echo_ignore_all);
	expect_sys(t, "net/ipv4/icmp_echo_ignore_all", want);
	snprintf(want, sizeof(want), "%d\n", first.ratelimit);
	expect_sys(t, "net/ipv4/icmp_ratelimit", want);
	expect_sys(t, "net/ipv4/tcp_syn_retries", syn_other);

	// And a write in the first leaves the other's alone.
	KT_EXPECT_EQ(t, proc_sys_write("net/ipv4/icmp_ratemask", "6169"), 4L);
	KT_EXPECT_EQ(t, icmp_sysctl.ratemask, 6169);
	other.enter();
	expect_sys(t, "net/ipv4/icmp_ratemask", "6168\n");
	expect_sys(t, "net/ipv4/rt_cache_rebuild_count", "9\n");
	other.leave();
	icmp_sysctl.ratemask = first.ratemask;
	ipv4_sysctl_exit_net(other.net());
}

int probe_value = 5, probe_ro_value = 6;
sysctl_table probe_table[] = {
	{ 0, "value", &probe_value, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{ 0, "fixed", &probe_ro_value, sizeof(int), 0444, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{},
};
const sysctl_path probe_path[] = { { 0, "net" }, { 0, "nsprobe" }, {} };

// A name looked up in one namespace must not be served to another from the
// cached entry.
void test_namespace_tables_are_not_seen_elsewhere(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	second_net other;
	KT_ASSERT(t, other.ok());
	sysctl_table_header* h = register_net_sysctl_table(other.net(), probe_path, probe_table);
	KT_ASSERT(t, h != nullptr);
	other.enter();
	expect_sys(t, "net/nsprobe/value", "5\n");
	other.leave();
	char buf[16];
	KT_EXPECT_EQ(t, proc_sys_read("net/nsprobe/value", buf, sizeof(buf)), long(-ENOENT));
	KT_EXPECT(t, !mt_exists("/proc/sys/net/nsprobe"));
	other.enter();
	KT_EXPECT(t, mt_exists("/proc/sys/net/nsprobe/fixed"));
	other.leave();
	unregister_net_sysctl_table(h);
	other.enter();
	KT_EXPECT(t, !mt_exists("/proc/sys/net/nsprobe/value"));
	other.leave();
}

// Who may write a namespace's table: root by its owner bits, the network
// administrator by the owner bits whoever it is, nobody a 0444 entry, and
// other users not at all.
void test_namespace_table_write_rule(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	sysctl_table_header* h = register_net_sysctl_table(&init_net, probe_path, probe_table);
	KT_ASSERT(t, h != nullptr);
	struct {
		const char* who;
		uid_t uid;
		bool net_admin;
		long value_write;   // result of writing "value" (1 byte) ...
		long fixed_write;   // ... and "fixed"
	} cases[] = {
		{ "root", 0, true, 1, -EACCES },
		{ "root without the capability", 0, false, 1, -EACCES },
		{ "user with the capability", 1000, true, 1, -EACCES },
		{ "user", 1000, false, -EACCES, -EACCES },
	};
	for (auto& c : cases) {
		probe_value = 5;
		as_user u(c.uid, c.net_admin);
		long v = proc_sys_write("net/nsprobe/value", "7");
		long f = proc_sys_write("net/nsprobe/fixed", "7");
		if (v != c.value_write || f != c.fixed_write)
			ktest_fail(t, __FILE__, __LINE__, "%s: writes gave %ld and %ld, want %ld and %ld", c.who, v, f, c.value_write, c.fixed_write);
		KT_EXPECT_EQ(t, probe_value, c.value_write == 1 ? 7 : 5);
		KT_EXPECT_EQ(t, probe_ro_value, 6);
		// Everyone may read both.
		expect_sys(t, "net/nsprobe/fixed", "6\n");
	}
	unregister_net_sysctl_table(h);
}

// The shared net/core table keeps its mode in the first namespace and loses
// its write bits in any other, through /proc/sys and the binary call.
void test_shared_tables_are_read_only_in_other_namespaces(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	second_net other;
	KT_ASSERT(t, other.ok());
	char first[32];
	KT_ASSERT(t, proc_sys_read("net/core/wmem_max", first, sizeof(first)) > 0);
	const int wmem_max_name[] = { 3, 1, 1 };
	int v = 0;
	size_t len = sizeof(v);
	other.enter();
	expect_sys(t, "net/core/wmem_max", first);
	KT_EXPECT_EQ(t, proc_sys_write("net/core/wmem_max", "4096"), long(-EACCES));
	int nv = 4096;
	KT_EXPECT_EQ(t, sysctl_binary_call(wmem_max_name, 3, user_ptr<void>(nullptr), user_ptr<size_t>(nullptr),
				user_ptr<void>(&nv), sizeof(nv)),
		-EPERM);
	KT_EXPECT_EQ(t, sysctl_binary_call(wmem_max_name, 3, user_ptr<void>(&v), user_ptr<size_t>(&len),
				user_ptr<void>(nullptr), 0),
		0);
	other.leave();
	expect_sys(t, "net/core/wmem_max", first);
	char want[32];
	snprintf(want, sizeof(want), "%d\n", v);
	KT_EXPECT_STREQ(t, want, first);
	// In the first namespace root writes it.
	KT_EXPECT_EQ(t, proc_sys_write("net/core/wmem_max", first), long(strlen(first)));
}

// The registration that serves a /proc/sys file, as the open inode holds it.
net_sysctl_root_kind root_serving(const char* name)
{
	char full[128];
	snprintf(full, sizeof(full), "/proc/sys/%s", name);
	path p;
	if (kern_path(full, LOOKUP_FOLLOW, &p))
		return net_sysctl_root_kind::other;
	auto* h = static_cast<const sysctl_table_header*>(PROC_I(p.dentry->d_inode)->sysctl_header);
	net_sysctl_root_kind kind = net_sysctl_root_of(h);
	path_put(&p);
	return kind;
}

const char* kind_name(net_sysctl_root_kind k)
{
	return k == net_sysctl_root_kind::per_namespace ? "per-namespace"
		: k == net_sysctl_root_kind::read_only ? "read-only"
							: "other";
}

// One file of every network table: the root it is registered on, and
// what a second namespace makes of it (the shared tables show but refuse
// writes; the first namespace's own are not there).
void test_every_network_table_is_on_a_network_root(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	constexpr auto per_ns = net_sysctl_root_kind::per_namespace, shared = net_sysctl_root_kind::read_only;
	const struct {
		const char* name;
		net_sysctl_root_kind kind;
	} cases[] = {
		{ "net/ipv4/tcp_syn_retries", shared },
		{ "net/ipv4/udp_wmem_min", shared },
		{ "net/ipv4/tcp_congestion_control", shared },
		{ "net/ipv4/tcp_available_congestion_control", shared },
		{ "net/ipv4/route/gc_elasticity", shared },
		{ "net/ipv4/route/secret_interval", shared },
		{ "net/ipv4/route/flush", per_ns },
		{ "net/ipv4/neigh/default/gc_thresh3", per_ns },
		{ "net/ipv4/neigh/lo/retrans_time_ms", per_ns },
		{ "sunrpc/udp_slot_table_entries", shared },
		{ "sunrpc/max_resvport", shared },
		{ "sunrpc/rpc_debug", shared },
		{ "sunrpc/transports", shared },
		// Registered there before.
		{ "net/core/somaxconn", per_ns },
		{ "net/core/wmem_max", shared },
		{ "net/ipv4/icmp_ratelimit", per_ns },
		{ "net/ipv4/conf/lo/forwarding", per_ns },
		{ "net/ipv4/ipfrag_high_thresh", per_ns },
		{ "net/ipv4/ipfrag_max_dist", shared },
		{ "net/unix/max_dgram_qlen", per_ns },
	};
	for (const auto& c : cases) {
		net_sysctl_root_kind got = root_serving(c.name);
		if (got != c.kind)
			ktest_fail(t, __FILE__, __LINE__, "%s is served by a %s root, want %s", c.name, kind_name(got),
				kind_name(c.kind));
	}
	second_net other;
	KT_ASSERT(t, other.ok());
	other.enter();
	for (const auto& c : cases) {
		char full[128];
		snprintf(full, sizeof(full), "/proc/sys/%s", c.name);
		bool seen = mt_exists(full);
		long w = proc_sys_write(c.name, "1");
		if (c.kind == shared ? !seen || w != -EACCES : seen)
			ktest_fail(t, __FILE__, __LINE__, "%s in a second namespace: %s, write gave %ld", c.name,
				seen ? "present" : "absent", w);
	}
	other.leave();
}

} // namespace

KTEST_SUITE(net_sysctl,
	KTEST_CASE(test_each_namespace_sees_its_own_ipv4_values),
	KTEST_CASE(test_namespace_tables_are_not_seen_elsewhere),
	KTEST_CASE(test_namespace_table_write_rule),
	KTEST_CASE(test_shared_tables_are_read_only_in_other_namespaces),
	KTEST_CASE(test_every_network_table_is_on_a_network_root));

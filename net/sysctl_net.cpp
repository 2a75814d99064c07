// The network tunable roots: one set of tables per namespace, and the
// tables shared by all namespaces but writable only from the first.
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>

namespace {

// Serves network tunables through two sysctl roots: one picks the table set embedded in a network
// namespace, the other masks write bits outside init_net. A null proxy or null net_ns falls back
// to init_net, for lookups and permission checks alike. Setup registers the per-namespace hooks
// before either root, and those hooks prepare each namespace's set and check at exit that it is
// empty.
net_namespace* net_of(nsproxy* namespaces)
{
	return namespaces && namespaces->net_ns ? namespaces->net_ns : &init_net;
}

sysctl_set* net_ctl_header_lookup(sysctl_root*, nsproxy* namespaces) { return &net_of(namespaces)->sysctls; }

// Compares addresses, which is enough because each set is embedded in its namespace: only the
// current namespace's own set matches.
int is_seen(sysctl_set* set) { return &current_net()->sysctls == set; }

// The administrator of the network gets the owner's bits whoever owns the
// entry.
int net_ctl_permissions(sysctl_root*, nsproxy*, sysctl_table* table)
{
	if (capable(CAP_NET_ADMIN)) {
		// Copies the owner's three bits to group and others: 0644 gives 6, hence 0666.
		int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return table->mode;
}

int net_ctl_ro_header_perms(sysctl_root*, nsproxy* namespaces, sysctl_table* table)
{
	// Clears all three write bits outside init_net, so 0644 becomes 0444; CAP_NET_ADMIN is not
	// consulted here.
	return net_of(namespaces) == &init_net ? table->mode : table->mode & ~0222;
}

sysctl_root net_sysctl_root = { {}, {}, net_ctl_header_lookup, net_ctl_permissions };
sysctl_root net_sysctl_ro_root = { {}, {}, nullptr, net_ctl_ro_header_perms };

pernet_operations sysctl_pernet_ops = { {}, net_sysctl_init_net, net_sysctl_exit_net };

int __init sysctl_net_setup()
{
	// A failure here returns before either root is registered, so nothing needs undoing.
	if (int err = register_pernet_subsys(&sysctl_pernet_ops))
		return err;
	sysctl_set_init(&net_sysctl_root.default_set, nullptr, nullptr);
	sysctl_root_register(&net_sysctl_root);
	sysctl_set_init(&net_sysctl_ro_root.default_set, nullptr, nullptr);
	sysctl_root_register(&net_sysctl_ro_root);
	return 0;
}

} // namespace

core_initcall(sysctl_net_setup);

int net_sysctl_init_net(net_namespace* net)
{
	sysctl_set_init(&net->sysctls, nullptr, is_seen);
	return 0;
}

// Every table of the namespace should be gone by now.
void net_sysctl_exit_net(net_namespace* net) { WARN_ON(!list_empty(&net->sysctls.list)); }

sysctl_table_header* register_net_sysctl_table(net_namespace* net, const sysctl_path* path, sysctl_table* table)
{
	nsproxy namespaces = {};
	// The lookup reads only net_ns, so the other fields can stay zero; a null net selects
	// init_net's set.
	namespaces.net_ns = net;
	return sysctl_register_paths_in_root(&net_sysctl_root, &namespaces, path, table);
}

sysctl_table_header* register_net_sysctl_rotable(const sysctl_path* path, sysctl_table* table)
{
	return sysctl_register_paths_in_root(&net_sysctl_ro_root, &init_nsproxy, path, table);
}

void unregister_net_sysctl_table(sysctl_table_header* header) { unregister_sysctl_table(header); }

net_sysctl_root_kind net_sysctl_root_of(const sysctl_table_header* header)
{
	// A null header fails both tests and yields other.
	if (header && header->root == &net_sysctl_root)
		return net_sysctl_root_kind::per_namespace;
	if (header && header->root == &net_sysctl_ro_root)
		return net_sysctl_root_kind::read_only;
	return net_sysctl_root_kind::other;
}

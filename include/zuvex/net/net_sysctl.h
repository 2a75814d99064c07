// The network tunable roots (net/sysctl_net.cpp).  Tables registered for a
// namespace are seen only by that namespace's tasks; a task holding the
// network administration capability gets the owner's permission bits on
// them.  Tables of the read-only root are shared by every namespace and are
// writable only from the first one.
#pragma once
#include <zuvex/sysctl.h>

struct net_namespace;

// The header, or none when memory runs out.
[[nodiscard]] sysctl_table_header* register_net_sysctl_table(net_namespace* net, const sysctl_path* path,
	sysctl_table* table);
[[nodiscard]] sysctl_table_header* register_net_sysctl_rotable(const sysctl_path* path, sysctl_table* table);
void unregister_net_sysctl_table(sysctl_table_header* header);

// Which of the network roots a registration belongs to (other: a root
// outside the network code, such as the global one).
enum class net_sysctl_root_kind { other, per_namespace, read_only };
[[nodiscard]] net_sysctl_root_kind net_sysctl_root_of(const sysctl_table_header* header);

// A namespace's own table set: made before any table is registered for it,
// and empty again when the namespace ends.
[[nodiscard]] int net_sysctl_init_net(net_namespace* net);
void net_sysctl_exit_net(net_namespace* net);

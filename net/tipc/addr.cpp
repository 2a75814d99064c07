// TIPC network addresses and the settings every part of TIPC reads.
#include <zuvex/kernel.h>
#include <zuvex/net/tipc_addr.h>

// Keeps the node's own address, mode and limits in globals, which the functions below use to
// validate addresses and derive scope domains.
u32 tipc_own_addr;
int tipc_mode = TIPC_NOT_RUNNING;
u32 tipc_max_zones, tipc_max_clusters, tipc_max_nodes, tipc_max_slaves, tipc_max_ports, tipc_max_publications,
	tipc_max_subscriptions, tipc_net_id, tipc_remote_management;
u32 tipc_random;

u32 tipc_get_addr() { return tipc_own_addr; }
int tipc_get_mode() { return tipc_mode; }

bool tipc_addr_domain_ok(u32 addr)
{
	u32 n = tipc_node_num(addr), c = tipc_cluster_num(addr), z = tipc_zone_num(addr);
	// Slave numbers carry TIPC_SLAVE_BIT, so their limit is offset by it: with tipc_max_slaves 5,
	// TIPC_SLAVE_BIT + 5 still passes.
	u32 max_node = (n & TIPC_SLAVE_BIT) ? TIPC_SLAVE_BIT + tipc_max_slaves : tipc_max_nodes;
	if (n > max_node || c > tipc_max_clusters || z > tipc_max_zones)
		return false;
	// Zero parts may only trail: <1.1.0> passes here, <1.0.5> does not.
	if (n && (!z || !c))
		return false;
	if (c && !z)
		return false;
	return true;
}

bool tipc_addr_node_ok(u32 addr) { return tipc_addr_domain_ok(addr) && tipc_node_num(addr); }

u32 tipc_addr_scope_domain(u32 scope)
{
	if (scope == TIPC_NODE_SCOPE)
		return tipc_own_addr;
	if (scope == TIPC_CLUSTER_SCOPE)
		return tipc_cluster_of(tipc_own_addr);
	return tipc_zone_of(tipc_own_addr);
}

char* tipc_addr_string_fill(char* buf, u32 addr)
{
	// The caller's buffer must hold 16 bytes, including the terminator.
	snprintf(buf, 16, "<%u.%u.%u>", tipc_zone_num(addr), tipc_cluster_num(addr), tipc_node_num(addr));
	return buf;
}

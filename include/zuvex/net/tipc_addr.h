// TIPC network addresses (net/tipc/addr.cpp): zone (8 bits), cluster (12)
// and node (12) packed into 32 bits, the domain rules built on them, and
// the build limits every part of TIPC reads.
#pragma once
#include <zuvex/types.h>

// Operating modes.
constexpr int TIPC_NOT_RUNNING = 0, TIPC_NODE_MODE = 1, TIPC_NET_MODE = 2;

// Scopes of names and lookups.
constexpr u32 TIPC_ZONE_SCOPE = 1, TIPC_CLUSTER_SCOPE = 2, TIPC_NODE_SCOPE = 3;

// Limits and settings (defaults are set by the start-up code).
extern u32 tipc_own_addr;
extern int tipc_mode;
extern u32 tipc_max_zones, tipc_max_clusters, tipc_max_nodes, tipc_max_slaves, tipc_max_ports,
	tipc_max_publications, tipc_max_subscriptions, tipc_net_id, tipc_remote_management;
extern u32 tipc_random;

constexpr u32 TIPC_ZONE_MASK = 0xff000000u, TIPC_CLUSTER_MASK = 0xfffff000u;
constexpr u32 TIPC_SLAVE_BIT = 0x800;

constexpr u32 tipc_addr(u32 zone, u32 cluster, u32 node) { return (zone << 24) | (cluster << 12) | node; }
constexpr u32 tipc_zone_num(u32 addr) { return addr >> 24; }
constexpr u32 tipc_cluster_num(u32 addr) { return (addr >> 12) & 0xfff; }
constexpr u32 tipc_node_num(u32 addr) { return addr & 0xfff; }
constexpr u32 tipc_cluster_of(u32 addr) { return addr & TIPC_CLUSTER_MASK; }
constexpr u32 tipc_zone_of(u32 addr) { return addr & TIPC_ZONE_MASK; }

inline bool tipc_in_own_cluster(u32 addr) { return !((addr ^ tipc_own_addr) >> 12); }
// True when addr lies in domain (everywhere, its zone, its cluster or itself).
constexpr bool tipc_in_scope(u32 domain, u32 addr)
{
	return !domain || domain == addr || domain == tipc_cluster_of(addr) || domain == tipc_zone_of(addr);
}
// The lookup domain for a scope seen from the own address.
u32 tipc_addr_scope_domain(u32 scope);

bool tipc_addr_domain_ok(u32 addr);
bool tipc_addr_node_ok(u32 addr);
// "<z.c.n>" into a buffer of at least 16 bytes.
char* tipc_addr_string_fill(char* buf, u32 addr);
u32 tipc_get_addr();
int tipc_get_mode();

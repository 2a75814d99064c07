// The TIPC name table (net/tipc/name_table.cpp): publications of name
// ranges {type, lower, upper} by ports of this node and of other nodes,
// translation of a name to one port (round robin over the publishers of
// the scope asked for), collection of the local ports of a multicast
// range, reports to the topology service, and the configuration dump.
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct skbuff;
struct tipc_subscription;

struct tipc_name {
	u32 type;
	u32 instance;
};
struct tipc_name_seq {
	u32 type;
	u32 lower;
	u32 upper;
};
static_assert(sizeof(tipc_name_seq) == 12);

struct tipc_publication {
	u32 type;
	u32 lower;
	u32 upper;
	u32 scope;
	u32 node;
	u32 ref;
	u32 key;
	list_head local_list;       // the node's distribution list (network mode)
	list_head pport_list;       // its port's publications
	tipc_publication* node_list_next;
	tipc_publication* cluster_list_next;
	tipc_publication* zone_list_next;
	tipc_nodesub subscr;        // loss of the publishing node (other nodes' publications)
};

// Names below this type are reserved for TIPC's own services.
constexpr u32 TIPC_RESERVED_TYPES = 64;
constexpr u32 TIPC_CFG_SRV = 0, TIPC_TOP_SRV = 1, TIPC_ZM_SRV = 3;
constexpr u32 TIPC_NAMETBL_SIZE = 1024;

extern rwlock_t tipc_nametbl_lock;

[[nodiscard]] int tipc_nametbl_init();
void tipc_nametbl_stop();
tipc_publication* tipc_nametbl_add_publication(u32 type, u32 lower, u32 upper, u32 scope, u32 node, u32 ref, u32 key);
tipc_publication* tipc_nametbl_remove_publication(u32 type, u32 lower, u32 node, u32 ref, u32 key);
tipc_publication* tipc_nametbl_publish_local(u32 type, u32 lower, u32 upper, u32 scope, u32 port_ref, u32 key);
int tipc_nametbl_withdraw_local(u32 type, u32 lower, u32 ref, u32 key);
// Translation: the port reference (0 when none); *domain (in: the lookup
// domain) becomes the publishing node (or 0).
u32 tipc_name_lookup(u32 type, u32 instance, u32* domain);

// Up to 32 port references per chunk; more chunks on demand.
constexpr unsigned PLSIZE = 32;
struct tipc_port_list {
	int count;
	tipc_port_list* next;
	u32 ports[PLSIZE];
};
void tipc_port_list_add(tipc_port_list* pl, u32 port);
void tipc_port_list_free(tipc_port_list* pl);
// Local ports of a range into dports; 1 when other nodes of the cluster
// publish in it too.
int tipc_name_mc_lookup(u32 type, u32 lower, u32 upper, u32 limit, tipc_port_list* dports);

void tipc_nametbl_add_subscription(tipc_subscription* s);
void tipc_nametbl_drop_subscription(tipc_subscription* s);
[[nodiscard]] skbuff* tipc_nametbl_query(const void* req_tlv_area, int req_tlv_space);

// The local publication count and the reserved-name exemption.
extern u32 tipc_nametbl_local_publ_count;
extern int tipc_nametbl_reserved_exempt;

// Publishes one of TIPC's own reserved names for a port.
int tipc_publish_reserved(u32 ref, unsigned scope, const tipc_name_seq* seq);

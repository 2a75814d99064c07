// TIPC nodes, clusters and zones (net/tipc/node.cpp, net/tipc/cluster.cpp):
// the record of every known peer node with its links and the one or two
// active links that carry its traffic, contact established and lost,
// node subscriptions, the choice of the next hop, the broadcast reception
// state, and the configuration replies listing nodes and links.  Name
// distribution (net/tipc/name_distr.cpp) announces this node's
// publications to the others.
#pragma once
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct skbuff;
struct tipc_link;
struct tipc_cluster;
struct tipc_publication;
struct tipc_msg;

// Called from the deferred-call queue, with the user's handle, when
// contact with a node is lost.
using tipc_net_ev_handler = void (*)(unsigned long usr_handle);
struct tipc_node;
struct tipc_nodesub {
	tipc_node* node;
	tipc_net_ev_handler handle_node_down;
	unsigned long usr_handle;
	list_head nodesub_list;
};

struct tipc_node_bclink {
	int supported;
	u32 acked;
	u32 last_in;
	u32 gap_after;
	u32 gap_to;
	u32 nack_sync;
	skbuff* deferred_head;
	skbuff* deferred_tail;
	skbuff* defragm;
};

struct tipc_node {
	u32 addr;
	spinlock_t lock;
	tipc_cluster* owner;
	tipc_node* next;
	list_head nsub;
	tipc_link* active_links[2];
	tipc_link* links[8];
	int link_cnt;
	int working_links;
	int permit_changeover;
	u32 routers[512 / 32];
	int last_router;
	tipc_node_bclink bclink;
	// Contacts established so far: a name message taken in one contact
	// is not applied in a later one.
	u32 contacts;
};

struct tipc_cluster {
	u32 addr;
	tipc_node** nodes;
	u32 highest_node;
	u32 highest_slave;
};

struct tipc_zone {
	u32 addr;
	tipc_cluster* clusters[2];
	u32 links;
};

// The own cluster's node table, indexed by node number.
extern tipc_node** tipc_local_nodes;
extern tipc_node* tipc_nodes;
extern tipc_zone** tipc_zones;

[[nodiscard]] int tipc_cluster_init();
void tipc_net_free_zones();
tipc_node* tipc_node_find(u32 addr);
[[nodiscard]] tipc_node* tipc_node_create(u32 addr);
tipc_node* tipc_node_attach_link(tipc_link* l);
void tipc_node_detach_link(tipc_node* n, tipc_link* l);
void tipc_node_link_up(tipc_node* n, tipc_link* l);
void tipc_node_link_down(tipc_node* n, tipc_link* l);
inline bool tipc_node_has_active_links(const tipc_node* n) { return n && n->active_links[0]; }
bool tipc_node_has_redundant_links(const tipc_node* n);
inline bool tipc_node_is_up(const tipc_node* n) { return tipc_node_has_active_links(n) || n->last_router >= 0; }
// The node with active links through which dest is reached, or none.
tipc_node* tipc_node_select(u32 dest, u32 selector);
u32 tipc_available_nodes(u32 domain);
void tipc_nodesub_add(tipc_nodesub* sub, u32 addr, unsigned long usr_handle, tipc_net_ev_handler handler);
void tipc_nodesub_cancel(tipc_nodesub* sub);
// A copy of the message to every own-cluster node with active links.
void tipc_cluster_broadcast(skbuff* buf);
void tipc_cluster_recv_routes(skbuff* buf);

// A route-distributor message (40-byte header): the remote node's address
// in the first data word, then one byte per node number, 1 when that node
// is reached through the sender; the message size covers both.
constexpr u32 TIPC_ROUTE_REMOTE_SIZE = 4;
struct tipc_route_table {
	u32 remote;
	const u8* entry;   // entry[n]: node number n's byte
	u32 entries;       // node numbers 0..entries-1 have one
};
// The table of a route-distributor message, false when the message has
// another header size or no room for the remote node.
[[nodiscard]] bool tipc_route_table_of(const tipc_msg* m, tipc_route_table* t);
// Whether node number n (1..limit, limit being the receiving table's
// highest number) is listed; numbers outside the table or past the
// message's end are not.
[[nodiscard]] inline bool tipc_route_listed(const tipc_route_table& t, u32 n, u32 limit)
{
	return n >= 1 && n <= limit && n < t.entries && t.entry[n] == 1;
}
[[nodiscard]] skbuff* tipc_node_get_nodes(const void* req_tlv_area, int req_tlv_space);
[[nodiscard]] skbuff* tipc_node_get_links(const void* req_tlv_area, int req_tlv_space);
// The own broadcast tag and the nodes that take part in broadcasts.
extern u32 tipc_own_tag;

// Name distribution.
void tipc_named_publish(tipc_publication* publ);
void tipc_named_withdraw(tipc_publication* publ);
void tipc_named_node_up(unsigned long node);
void tipc_named_recv(skbuff* buf);
void tipc_named_reinit();

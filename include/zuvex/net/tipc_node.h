// TIPC nodes, clusters and zones (net/tipc/node.cpp, net/tipc/cluster.cpp):
// the record of every known peer node with its links and the one or two
// active links that carry its traffic, contact established and lost,
// node subscriptions, the choice of the next hop, the broadcast reception
// state, and the configuration replies listing nodes and links.  Name
// distribution (net/tipc/name_distr.cpp) announces this node's
// publications to the others.
#pragma once
#include <zuvex/list.h>
#include <zuvex/debug.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/preempt.h>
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
	// Nests outside the lock of any bearer the node's links run over: the
	// send and congestion paths reach the bearer from a link whose node
	// they locked.
	spinlock_t lock __acquired_before(tipc_bearer::lock);
	tipc_cluster* owner;
	tipc_node* next;
	list_head nsub __guarded_by(lock);    // node subscriptions, told when contact is lost
	tipc_link* active_links[2];
	tipc_link* links[8];
	int link_cnt __guarded_by(lock);      // links attached (at most two)
	int working_links;
	int permit_changeover;
	u32 routers[512 / 32];
	int last_router;
	tipc_node_bclink bclink;
	// Contacts established so far: a name message taken in one contact
	// is not applied in a later one.
	u32 contacts;
};

// For the lock analysis: the caller holds the node's lock, taken on a
// path the analysis cannot follow to this node (the link reset reaches it
// as the link's owner, the link set-up through a look-up by address of the
// node its caller locked).  Debug builds check that preemption is off, as
// it is under any spin lock.
inline void tipc_node_lock_held(const tipc_node* n) __asserts_held(n->lock) __no_lock_analysis
{
	(void)n;
	debug_lock_check(preempt_count() > 0, "a TIPC node's lock is not held");
}

struct tipc_zone;
struct tipc_cluster {
	u32 addr;
	tipc_zone* owner;
	tipc_node** nodes;
	u32 highest_node;
	u32 highest_slave;
};

struct tipc_zone {
	u32 addr;
	tipc_cluster* clusters[2];
	u32 links;
};

extern tipc_node* tipc_nodes;
// Zone table, indexed by zone number 1..maximum zones (network mode).
extern tipc_zone** tipc_zones;

[[nodiscard]] int tipc_cluster_init();
void tipc_net_free_zones();
tipc_node* tipc_node_find(u32 addr);
// The record of a node of any cluster, created with its cluster when
// missing; none when the address is no node's or memory runs out.
[[nodiscard]] tipc_node* tipc_node_new(u32 addr);
tipc_node* tipc_node_attach_link(tipc_link* l);
void tipc_node_detach_link(tipc_node* n, tipc_link* l) __must_hold(n->lock);
void tipc_node_link_up(tipc_node* n, tipc_link* l);
void tipc_node_link_down(tipc_node* n, tipc_link* l) __must_hold(n->lock);
inline bool tipc_node_has_active_links(const tipc_node* n) { return n && n->active_links[0]; }
bool tipc_node_has_redundant_links(const tipc_node* n);
inline bool tipc_node_is_up(const tipc_node* n) { return tipc_node_has_active_links(n) || n->last_router >= 0; }
// The node with active links through which dest is reached (the node
// itself, or the router towards it), or none.
tipc_node* tipc_node_pick_link(u32 dest, u32 selector);
// Router sets: the own-cluster node numbers (1..511, within the maximum
// node number) of the nodes that reach n for this node.
void tipc_node_add_router(tipc_node* n, u32 router);
void tipc_node_remove_router(tipc_node* n, u32 router);
// One of n's routers chosen by the selector, as an address; 0 when none.
[[nodiscard]] u32 tipc_node_pick_router(const tipc_node* n, u32 selector);
// Contact with n is gone (no active link); n's lock held.
void tipc_node_lost_contact(tipc_node* n) __must_hold(n->lock);

// Zones and clusters (net/tipc/cluster.cpp).
extern tipc_cluster* tipc_own_cluster;
[[nodiscard]] tipc_zone* tipc_zone_new(u32 addr);
void tipc_zone_free(tipc_zone* z);
void tipc_zone_add_cluster(tipc_zone* z, tipc_cluster* c);
[[nodiscard]] tipc_cluster* tipc_cluster_new(u32 addr);
void tipc_cluster_free(tipc_cluster* c);
// The cluster holding addr, or none.
tipc_cluster* tipc_cluster_find(u32 addr);
// Enters n in its cluster's table; false (n not entered) for number 0, a
// number past the table, or a number already present.
[[nodiscard]] bool tipc_cluster_add_node(tipc_cluster* c, tipc_node* n);
[[nodiscard]] u32 tipc_cluster_pick_node(const tipc_cluster* c, u32 selector);
[[nodiscard]] u32 tipc_cluster_pick_router(const tipc_cluster* c, u32 selector);
[[nodiscard]] u32 tipc_zone_pick_remote_node(const tipc_zone* z, u32 addr, u32 selector);
[[nodiscard]] u32 tipc_zone_pick_router(const tipc_zone* z, u32 addr, u32 selector);
[[nodiscard]] u32 tipc_net_pick_remote_node(u32 addr, u32 selector);
[[nodiscard]] u32 tipc_net_pick_router(u32 addr, u32 selector);
void tipc_zone_drop_router(tipc_zone* z, u32 router);
void tipc_net_drop_router(u32 router);
// Route announcements.
[[nodiscard]] skbuff* tipc_cluster_route_msg(u32 type, u32 remote, u32 entries);
void tipc_cluster_bcast_new_route(tipc_cluster* c, u32 dest, u32 lower, u32 upper);
void tipc_cluster_bcast_lost_route(tipc_cluster* c, u32 dest, u32 lower, u32 upper);
void tipc_cluster_send_local_routes(tipc_cluster* c, u32 dest);
void tipc_cluster_send_ext_routes(tipc_cluster* c, u32 dest);
void tipc_cluster_send_slave_routes(tipc_cluster* c, u32 dest);
void tipc_zone_announce_external_routes(tipc_zone* z, u32 dest);
void tipc_net_announce_external_routes(u32 dest);
u32 tipc_available_nodes(u32 domain);
void tipc_nodesub_add(tipc_nodesub* sub, u32 addr, unsigned long usr_handle, tipc_net_ev_handler handler);
void tipc_nodesub_cancel(tipc_nodesub* sub);
// A copy of the message to every own-cluster node with active links.
void tipc_cluster_broadcast(skbuff* buf);
// Route-distributor messages: types of tables and announcements.
constexpr u32 TIPC_EXT_ROUTING_TABLE = 0, TIPC_LOCAL_ROUTING_TABLE = 1, TIPC_SLAVE_ROUTING_TABLE = 2,
	TIPC_ROUTE_ADDITION = 3, TIPC_ROUTE_REMOVAL = 4;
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
[[nodiscard]] skbuff* tipc_node_list_nodes(const void* req_tlv_area, int req_tlv_space);
[[nodiscard]] skbuff* tipc_node_list_links(const void* req_tlv_area, int req_tlv_space);
// The own broadcast tag and the nodes that take part in broadcasts.
extern u32 tipc_own_tag;

// Name distribution.
void tipc_named_publish(tipc_publication* publ);
void tipc_named_withdraw(tipc_publication* publ);
void tipc_named_node_up(unsigned long node);
void tipc_named_recv(skbuff* buf);
void tipc_named_reinit();

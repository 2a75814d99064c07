// TIPC zones and clusters: the tables the node records live in, the
// choice of a node or router towards another cluster, and the route
// distributor, which tells the nodes of the own cluster which nodes of
// other clusters (and which secondary nodes) each of them reaches.
//
// Discovery links only nodes of the own cluster, so remote clusters are
// known through route messages alone; a secondary node of the own cluster
// is linked and announced to the other nodes like a remote one.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

tipc_zone** tipc_zones;
tipc_cluster* tipc_own_cluster;

namespace {

bool is_slave(u32 addr) { return tipc_node_num(addr) & TIPC_SLAVE_BIT; }
bool own_is_slave() { return is_slave(tipc_own_addr); }
u32 highest_allowed_slave() { return TIPC_SLAVE_BIT + tipc_max_slaves; }

// Entries of a cluster's node table: the own cluster's holds the
// secondary numbers too.
u32 table_size(const tipc_cluster* c)
{
	return c == tipc_own_cluster ? highest_allowed_slave() + 1 : tipc_max_nodes + 2;
}

// Highest normal node number a cluster's table holds.
u32 node_limit(const tipc_cluster* c)
{
	u32 size = table_size(c);
	return tipc_max_nodes < size - 1 ? tipc_max_nodes : size - 1;
}

void route_msg_set_remote(skbuff* buf, u32 remote)
{
	u32 be = htonl(remote);
	memcpy(reinterpret_cast<u8*>(buf_msg(buf)) + INT_H_SIZE, &be, sizeof(be));
}

u8* route_msg_table(skbuff* buf) { return reinterpret_cast<u8*>(buf_msg(buf)) + INT_H_SIZE + TIPC_ROUTE_REMOTE_SIZE; }

// Copies of a message to the nodes numbered lower..upper (within the
// cluster's highest) that are reached directly; the message is consumed.
void cluster_multicast(tipc_cluster* c, skbuff* buf, u32 lower, u32 upper)
{
	u32 highest = lower >= TIPC_SLAVE_BIT ? c->highest_slave : c->highest_node;
	if (upper > highest)
		upper = highest;
	for (u32 num = lower; num <= upper; num++) {
		tipc_node* n = c->nodes[num];
		if (!tipc_node_has_active_links(n))
			continue;
		skbuff* copy = skb_copy(buf, GFP_ATOMIC);
		if (!copy)
			break;
		msg_set_destnode(buf_msg(copy), n->addr);
		(void)tipc_link_send(copy, n->addr, n->addr);
	}
	kfree_skb(buf);
}

void cluster_bcast_route(tipc_cluster* c, u32 type, u32 dest, u32 lower, u32 upper)
{
	skbuff* buf = tipc_cluster_route_msg(type, dest, 0);
	if (buf)
		cluster_multicast(c, buf, lower, upper);
}

// A table of the nodes numbered first..last of cluster c that this node
// reaches directly, entry i for node first + i; sent to dest when it
// lists one.
void send_table(tipc_cluster* c, u32 type, u32 remote, u32 first, u32 last, u32 dest)
{
	if (last < first)
		return;
	skbuff* buf = tipc_cluster_route_msg(type, remote, last - first + 1);
	if (!buf)
		return;
	u8* table = route_msg_table(buf);
	bool send = false;
	for (u32 num = first; num <= last; num++) {
		tipc_node* n = c->nodes[num];
		if (n && n->addr != dest && tipc_node_has_active_links(n)) {
			table[num - first] = 1;
			send = true;
		}
	}
	if (!send) {
		kfree_skb(buf);
		return;
	}
	msg_set_destnode(buf_msg(buf), dest);
	(void)tipc_link_send(buf, dest, dest);
}

// The router bit `router` for every node of cluster c that table t lists
// (entry i standing for node number base + i, numbers base..limit).
void add_table_routers(tipc_cluster* c, const tipc_route_table& t, u32 base, u32 limit, u32 router)
{
	for (u32 i = 0; i < t.entries && base + i <= limit; i++) {
		u32 num = base + i;
		if (!num || t.entry[i] != 1 || num == router)
			continue;
		tipc_node* n = tipc_node_new(c->addr | num);
		if (n)
			tipc_node_add_router(n, router);
	}
}

} // namespace

tipc_zone* tipc_zone_new(u32 addr)
{
	if (!tipc_addr_domain_ok(addr) || !tipc_zone_num(addr)) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Zone creation failed, invalid domain 0x%x\n", addr);
		return nullptr;
	}
	auto* z = kzalloc_obj<tipc_zone>(GFP_ATOMIC);
	if (!z) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Zone creation failed, insufficient memory\n");
		return nullptr;
	}
	z->addr = tipc_zone_of(addr);
	tipc_zones[tipc_zone_num(addr)] = z;
	return z;
}

void tipc_zone_free(tipc_zone* z)
{
	if (!z)
		return;
	for (tipc_cluster* c : z->clusters)
		tipc_cluster_free(c);
	kfree(z);
}

void tipc_zone_add_cluster(tipc_zone* z, tipc_cluster* c)
{
	c->owner = z;
	z->clusters[tipc_cluster_num(c->addr)] = c;
}

tipc_cluster* tipc_cluster_new(u32 addr)
{
	u32 z_num = tipc_zone_num(addr), c_num = tipc_cluster_num(addr);
	if (!tipc_zones || !z_num || z_num > tipc_max_zones || !c_num || c_num > tipc_max_clusters)
		return nullptr;
	auto* c = kzalloc_obj<tipc_cluster>(GFP_ATOMIC);
	if (!c) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cluster creation failure, no memory\n");
		return nullptr;
	}
	c->addr = tipc_cluster_of(addr);
	c->highest_slave = TIPC_SLAVE_BIT - 1;
	bool own = c->addr == tipc_cluster_of(tipc_own_addr);
	if (own)
		tipc_own_cluster = c;
	c->nodes = kzalloc_array<tipc_node*>(table_size(c), GFP_ATOMIC);
	if (!c->nodes) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cluster creation failure, no memory for node area\n");
		if (own)
			tipc_own_cluster = nullptr;
		kfree(c);
		return nullptr;
	}
	tipc_zone* z = tipc_zones[z_num];
	if (!z)
		z = tipc_zone_new(c->addr);
	if (!z) {
		if (own)
			tipc_own_cluster = nullptr;
		kfree(c->nodes);
		kfree(c);
		return nullptr;
	}
	tipc_zone_add_cluster(z, c);
	return c;
}

// The nodes go with their cluster; the global list is emptied by the
// caller.
void tipc_cluster_free(tipc_cluster* c)
{
	if (!c)
		return;
	for (u32 num = 1; num <= c->highest_node; num++)
		kfree(c->nodes[num]);
	for (u32 num = TIPC_SLAVE_BIT; num <= c->highest_slave; num++)
		kfree(c->nodes[num]);
	if (c == tipc_own_cluster)
		tipc_own_cluster = nullptr;
	kfree(c->nodes);
	kfree(c);
}

tipc_cluster* tipc_cluster_find(u32 addr)
{
	u32 z_num = tipc_zone_num(addr), c_num = tipc_cluster_num(addr);
	if (!tipc_zones || !z_num || z_num > tipc_max_zones || !c_num || c_num > tipc_max_clusters)
		return nullptr;
	tipc_zone* z = tipc_zones[z_num];
	return z ? z->clusters[c_num] : nullptr;
}

bool tipc_cluster_add_node(tipc_cluster* c, tipc_node* n)
{
	u32 num = tipc_node_num(n->addr);
	if (!num || num >= table_size(c) || c->nodes[num])
		return false;
	if (num < TIPC_SLAVE_BIT && num > node_limit(c))
		return false;
	if (num >= TIPC_SLAVE_BIT && (c != tipc_own_cluster || num > highest_allowed_slave()))
		return false;
	c->nodes[num] = n;
	if (num < TIPC_SLAVE_BIT && num > c->highest_node)
		c->highest_node = num;
	else if (num >= TIPC_SLAVE_BIT && num > c->highest_slave)
		c->highest_slave = num;
	return true;
}

int tipc_cluster_init()
{
	tipc_zones = kzalloc_array<tipc_zone*>(tipc_max_zones + 1, GFP_ATOMIC);
	if (!tipc_zones)
		return -ENOMEM;
	if (!tipc_cluster_new(tipc_cluster_of(tipc_own_addr)))
		return -ENOMEM;
	return 0;
}

// Network lock held for writing (or the last user gone).
void tipc_net_free_zones()
{
	if (tipc_zones) {
		for (u32 z = 0; z <= tipc_max_zones; z++)
			tipc_zone_free(tipc_zones[z]);
		kfree(tipc_zones);
		tipc_zones = nullptr;
	}
	tipc_own_cluster = nullptr;
	tipc_nodes = nullptr;
	tipc_own_tag = 0;
}

// Remote-cluster selectors walk from a start chosen by the selector so
// that traffic spreads over the nodes that qualify.
template <typename Pick> u32 cluster_walk(const tipc_cluster* c, u32 selector, Pick pick)
{
	if (!c || !c->highest_node)
		return 0;
	u32 mask = tipc_max_nodes;
	while (mask > c->highest_node)
		mask >>= 1;
	u32 start = selector & mask;
	if (!start)
		start = 1;
	for (u32 num = start; num <= c->highest_node; num++)
		if (u32 addr = pick(c->nodes[num]))
			return addr;
	for (u32 num = 1; num < start; num++)
		if (u32 addr = pick(c->nodes[num]))
			return addr;
	return 0;
}

u32 tipc_cluster_pick_node(const tipc_cluster* c, u32 selector)
{
	return cluster_walk(c, selector, [](const tipc_node* n) { return tipc_node_has_active_links(n) ? n->addr : 0; });
}

u32 tipc_cluster_pick_router(const tipc_cluster* c, u32 selector)
{
	return cluster_walk(c, selector,
		[selector](const tipc_node* n) { return n && tipc_node_is_up(n) ? tipc_node_pick_router(n, selector) : 0; });
}

template <typename Pick> u32 zone_walk(const tipc_zone* z, u32 addr, Pick pick)
{
	if (!z)
		return 0;
	u32 c_num = tipc_cluster_num(addr);
	if (c_num && c_num <= tipc_max_clusters)
		if (u32 r = pick(z->clusters[c_num]))
			return r;
	for (u32 i = 1; i <= tipc_max_clusters; i++)
		if (u32 r = pick(z->clusters[i]))
			return r;
	return 0;
}

u32 tipc_zone_pick_remote_node(const tipc_zone* z, u32 addr, u32 selector)
{
	return zone_walk(z, addr, [selector](const tipc_cluster* c) { return tipc_cluster_pick_node(c, selector); });
}

u32 tipc_zone_pick_router(const tipc_zone* z, u32 addr, u32 selector)
{
	return zone_walk(z, addr, [selector](const tipc_cluster* c) { return tipc_cluster_pick_router(c, selector); });
}

// Towards the zone of the address only: a node of another zone would
// only pass the message on again.
u32 tipc_net_pick_remote_node(u32 addr, u32 selector)
{
	u32 z = tipc_zone_num(addr);
	return tipc_zones && z && z <= tipc_max_zones ? tipc_zone_pick_remote_node(tipc_zones[z], addr, selector) : 0;
}

u32 tipc_net_pick_router(u32 addr, u32 selector)
{
	u32 z = tipc_zone_num(addr);
	return tipc_zones && z && z <= tipc_max_zones ? tipc_zone_pick_router(tipc_zones[z], addr, selector) : 0;
}

void tipc_zone_drop_router(tipc_zone* z, u32 router)
{
	if (!z)
		return;
	for (tipc_cluster* c : z->clusters) {
		if (!c)
			continue;
		for (u32 num = 1; num <= c->highest_node; num++)
			if (c->nodes[num])
				tipc_node_remove_router(c->nodes[num], router);
		for (u32 num = TIPC_SLAVE_BIT; num <= c->highest_slave; num++)
			if (c->nodes[num])
				tipc_node_remove_router(c->nodes[num], router);
	}
}

void tipc_net_drop_router(u32 router)
{
	if (!tipc_zones)
		return;
	for (u32 z = 1; z <= tipc_max_zones; z++)
		tipc_zone_drop_router(tipc_zones[z], router);
}

skbuff* tipc_cluster_route_msg(u32 type, u32 remote, u32 entries)
{
	u32 size = INT_H_SIZE + TIPC_ROUTE_REMOTE_SIZE + entries;
	skbuff* buf = tipc_buf_acquire(size);
	if (!buf)
		return nullptr;
	memset(skb_put(buf, size), 0, size);
	tipc_msg* m = buf_msg(buf);
	tipc_msg_init(m, ROUTE_DISTRIBUTOR, type, INT_H_SIZE, 0);
	msg_set_size(m, size);
	route_msg_set_remote(buf, remote);
	return buf;
}

void tipc_cluster_broadcast(skbuff* buf)
{
	tipc_cluster* c = tipc_own_cluster;
	if (!c) {
		kfree_skb(buf);
		return;
	}
	skbuff* copy = skb_copy(buf, GFP_ATOMIC);
	cluster_multicast(c, buf, 1, c->highest_node);
	if (copy)
		cluster_multicast(c, copy, TIPC_SLAVE_BIT, c->highest_slave);
}

void tipc_cluster_bcast_new_route(tipc_cluster* c, u32 dest, u32 lower, u32 upper)
{
	cluster_bcast_route(c, TIPC_ROUTE_ADDITION, dest, lower, upper);
}

void tipc_cluster_bcast_lost_route(tipc_cluster* c, u32 dest, u32 lower, u32 upper)
{
	cluster_bcast_route(c, TIPC_ROUTE_REMOVAL, dest, lower, upper);
}

// To a secondary node: the normal nodes of the own cluster this node
// reaches.
void tipc_cluster_send_local_routes(tipc_cluster* c, u32 dest)
{
	send_table(c, TIPC_LOCAL_ROUTING_TABLE, c->addr, 0, c->highest_node, dest);
}

// To a node of the own cluster: the nodes of remote cluster c this node
// reaches.
void tipc_cluster_send_ext_routes(tipc_cluster* c, u32 dest)
{
	if (c == tipc_own_cluster)
		return;
	send_table(c, TIPC_EXT_ROUTING_TABLE, c->addr, 0, c->highest_node, dest);
}

// To a node of the own cluster: the secondary nodes this node reaches,
// entry i for number 2048 + i.
void tipc_cluster_send_slave_routes(tipc_cluster* c, u32 dest)
{
	send_table(c, TIPC_SLAVE_ROUTING_TABLE, c->addr, TIPC_SLAVE_BIT, c->highest_slave, dest);
}

void tipc_zone_announce_external_routes(tipc_zone* z, u32 dest)
{
	if (!z)
		return;
	for (tipc_cluster* c : z->clusters)
		if (c && c != tipc_own_cluster)
			tipc_cluster_send_ext_routes(c, dest);
}

void tipc_net_announce_external_routes(u32 dest)
{
	if (!tipc_zones)
		return;
	for (u32 z = 1; z <= tipc_max_zones; z++)
		tipc_zone_announce_external_routes(tipc_zones[z], dest);
}

bool tipc_route_table_of(const tipc_msg* m, tipc_route_table* t)
{
	if (msg_hdr_sz(m) != INT_H_SIZE || msg_size(m) < INT_H_SIZE + TIPC_ROUTE_REMOTE_SIZE)
		return false;
	const u8* data = reinterpret_cast<const u8*>(m) + INT_H_SIZE;
	u32 remote;
	memcpy(&remote, data, sizeof(remote));
	t->remote = ntohl(remote);
	t->entry = data + TIPC_ROUTE_REMOTE_SIZE;
	t->entries = msg_size(m) - INT_H_SIZE - TIPC_ROUTE_REMOTE_SIZE;
	return true;
}

// Receive path: network lock held for reading, soft interrupts off.
// Only a normal node of the own cluster that this node reaches directly
// announces routes, and only what its role and ours call for: tables of
// remote clusters and secondary nodes, and additions and removals of
// remote or secondary nodes, to a normal node; the table of the own
// cluster's nodes, and their additions and removals, to a secondary node.
// Anything else is dropped unread.
void tipc_cluster_recv_routes(skbuff* buf)
{
	skb_ref held = skb_ref::adopt(buf);
	tipc_msg* m = buf_msg(buf);
	tipc_route_table t = {};
	u32 sender = msg_prevnode(m);
	tipc_node* from = tipc_node_find(sender);
	if (!tipc_own_cluster || !tipc_route_table_of(m, &t) || !tipc_in_own_cluster(sender) || is_slave(sender) ||
		sender == tipc_own_addr || !tipc_node_has_active_links(from)) {
		return;
	}
	u32 router = tipc_node_num(sender);
	u32 remote = t.remote;
	bool remote_own = tipc_in_own_cluster(remote);
	switch (msg_type(m)) {
	case TIPC_EXT_ROUTING_TABLE: {
		if (own_is_slave() || remote_own || !tipc_addr_domain_ok(remote) || tipc_node_num(remote) ||
			!tipc_zone_num(remote) || !tipc_cluster_num(remote))
			break;
		tipc_cluster* c = tipc_cluster_find(remote);
		if (!c)
			c = tipc_cluster_new(remote);
		if (c)
			add_table_routers(c, t, 0, node_limit(c), router);
		break;
	}
	case TIPC_LOCAL_ROUTING_TABLE:
		if (!own_is_slave() || remote != tipc_own_cluster->addr)
			break;
		add_table_routers(tipc_own_cluster, t, 0, node_limit(tipc_own_cluster), router);
		break;
	case TIPC_SLAVE_ROUTING_TABLE:
		if (own_is_slave() || remote != tipc_own_cluster->addr)
			break;
		add_table_routers(tipc_own_cluster, t, TIPC_SLAVE_BIT, highest_allowed_slave(), router);
		break;
	case TIPC_ROUTE_ADDITION:
	case TIPC_ROUTE_REMOVAL: {
		if (!tipc_addr_node_ok(remote) || remote == tipc_own_addr || remote == sender)
			break;
		// A normal node hears of remote and secondary nodes, a secondary
		// node of the own cluster's normal ones.
		bool fits = own_is_slave() ? remote_own && !is_slave(remote) : !remote_own || is_slave(remote);
		if (!fits)
			break;
		if (msg_type(m) == TIPC_ROUTE_ADDITION) {
			if (tipc_node* n = tipc_node_new(remote))
				tipc_node_add_router(n, router);
		} else if (tipc_node* n = tipc_node_find(remote)) {
			tipc_node_remove_router(n, router);
		}
		break;
	}
	default:
		break;
	}
}

// TIPC nodes: the record of every peer this node has heard of, its links
// and the one or two active links that carry its traffic, contact
// established and lost, subscriptions to a node's loss, the zone and
// cluster tables the records live in, and the node and link lists of the
// configuration service.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

tipc_node** tipc_local_nodes;
tipc_node* tipc_nodes;
tipc_zone** tipc_zones;
u32 tipc_own_tag;

namespace {

spinlock_t node_create_lock;
tipc_cluster* own_cluster;

u32 local_table_size() { return TIPC_SLAVE_BIT + tipc_max_slaves + 1; }

void node_established_contact(tipc_node* n)
{
	n->contacts++;
	if (n->last_router < 0 && tipc_in_own_cluster(n->addr))
		(void)tipc_k_signal(tipc_named_node_up, n->addr);
	n->bclink.acked = tipc_bcast_last_sent();
	if (n->bclink.supported) {
		tipc_bcast_add_node(n->addr);
		if (n->addr < tipc_own_addr)
			tipc_own_tag++;
	}
}

void node_lost_contact(tipc_node* n)
{
	n->bclink.gap_after = n->bclink.gap_to = 0;
	tipc_buf_chain_free(n->bclink.deferred_head);
	n->bclink.deferred_head = n->bclink.deferred_tail = nullptr;
	tipc_buf_chain_free(n->bclink.defragm);
	n->bclink.defragm = nullptr;
	if (n->bclink.supported) {
		tipc_bcast_acknowledge(n, mod(n->bclink.acked + 10000));
		tipc_bcast_remove_node(n->addr);
		if (n->addr < tipc_own_addr)
			tipc_own_tag--;
		n->bclink.supported = 0;
	}
	if (tipc_node_is_up(n))
		return;
	char addr_string[16];
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Lost contact with %s\n", tipc_addr_string_fill(addr_string, n->addr));
	for (tipc_link* l : n->links) {
		if (!l)
			continue;
		l->reset_checkpoint = l->next_in_no;
		l->exp_msg_count = 0;
		tipc_link_reset_fragments(l);
	}
	while (!list_empty(&n->nsub)) {
		tipc_nodesub* ns = list_first_entry(&n->nsub, &tipc_nodesub::nodesub_list);
		list_del_init(&ns->nodesub_list);
		ns->node = nullptr;
		if (ns->handle_node_down)
			(void)tipc_k_signal(ns->handle_node_down, ns->usr_handle);
	}
}

void node_select_active_links(tipc_node* n)
{
	tipc_link** active = n->active_links;
	u32 highest_prio = 0;
	active[0] = active[1] = nullptr;
	for (tipc_link* l : n->links) {
		if (!l || !tipc_link_is_up(l) || l->priority < highest_prio)
			continue;
		if (l->priority > highest_prio) {
			highest_prio = l->priority;
			active[0] = active[1] = l;
			continue;
		}
		active[1] = l;
	}
}

} // namespace

int tipc_cluster_init()
{
	tipc_zones = kzalloc_array<tipc_zone*>(tipc_max_zones + 1, GFP_ATOMIC);
	if (!tipc_zones)
		return -ENOMEM;
	u32 z = tipc_zone_num(tipc_own_addr);
	if (z > tipc_max_zones)
		return -EINVAL;
	auto* zone = kzalloc_obj<tipc_zone>(GFP_ATOMIC);
	if (!zone) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Zone creation failed, insufficient memory\n");
		return -ENOMEM;
	}
	zone->addr = tipc_zone_of(tipc_own_addr);
	tipc_zones[z] = zone;
	own_cluster = kzalloc_obj<tipc_cluster>(GFP_ATOMIC);
	if (!own_cluster) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cluster creation failure, no memory\n");
		return -ENOMEM;
	}
	own_cluster->addr = tipc_cluster_of(tipc_own_addr);
	own_cluster->highest_slave = TIPC_SLAVE_BIT - 1;
	own_cluster->nodes = kzalloc_array<tipc_node*>(local_table_size(), GFP_ATOMIC);
	if (!own_cluster->nodes) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cluster creation failure, no memory for node area\n");
		return -ENOMEM;
	}
	zone->clusters[1] = own_cluster;
	tipc_local_nodes = own_cluster->nodes;
	return 0;
}

// Network lock held for writing (or the last user gone).
void tipc_net_free_zones()
{
	while (tipc_nodes) {
		tipc_node* n = tipc_nodes;
		tipc_nodes = n->next;
		kfree(n);
	}
	if (own_cluster) {
		kfree(own_cluster->nodes);
		kfree(own_cluster);
		own_cluster = nullptr;
	}
	tipc_local_nodes = nullptr;
	if (tipc_zones) {
		for (u32 z = 0; z <= tipc_max_zones; z++)
			kfree(tipc_zones[z]);
		kfree(tipc_zones);
		tipc_zones = nullptr;
	}
	tipc_own_tag = 0;
}

tipc_node* tipc_node_find(u32 addr)
{
	if (!tipc_local_nodes || !tipc_addr_node_ok(addr))
		return nullptr;
	if (tipc_in_own_cluster(addr)) {
		u32 num = tipc_node_num(addr);
		return num < local_table_size() ? tipc_local_nodes[num] : nullptr;
	}
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		if (n->addr == addr)
			return n;
	return nullptr;
}

tipc_node* tipc_node_create(u32 addr)
{
	bh_guard bh;
	spin_guard g(&node_create_lock);
	tipc_node** pp = &tipc_nodes;
	for (; *pp && (*pp)->addr <= addr; pp = &(*pp)->next)
		if ((*pp)->addr == addr)
			return *pp;
	// Discovery only creates nodes of the own cluster.
	if (!tipc_local_nodes || !tipc_in_own_cluster(addr) || !tipc_addr_node_ok(addr) ||
		tipc_node_num(addr) >= local_table_size())
		return nullptr;
	auto* n = kzalloc_obj<tipc_node>(GFP_ATOMIC);
	if (!n) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Node creation failed, no memory\n");
		return nullptr;
	}
	n->addr = addr;
	n->owner = own_cluster;
	INIT_LIST_HEAD(&n->nsub);
	n->last_router = -1;
	u32 num = tipc_node_num(addr);
	tipc_local_nodes[num] = n;
	if (num < TIPC_SLAVE_BIT && num > own_cluster->highest_node)
		own_cluster->highest_node = num;
	else if (num >= TIPC_SLAVE_BIT && num > own_cluster->highest_slave)
		own_cluster->highest_slave = num;
	n->next = *pp;
	*pp = n;
	return n;
}

tipc_node* tipc_node_attach_link(tipc_link* l)
{
	tipc_node* n = tipc_node_find(l->addr);
	if (!n)
		n = tipc_node_create(l->addr);
	if (!n)
		return nullptr;
	char addr_string[16];
	if (n->link_cnt >= 2) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to create third link to %s\n",
			tipc_addr_string_fill(addr_string, n->addr));
		return nullptr;
	}
	if (n->links[l->b->identity]) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to establish second link on <%s> to %s \n", l->b->name,
			tipc_addr_string_fill(addr_string, l->addr));
		return nullptr;
	}
	n->links[l->b->identity] = l;
	if (tipc_zones && tipc_zones[tipc_zone_num(n->addr)])
		tipc_zones[tipc_zone_num(n->addr)]->links++;
	n->link_cnt++;
	return n;
}

void tipc_node_detach_link(tipc_node* n, tipc_link* l)
{
	n->links[l->b->identity] = nullptr;
	if (tipc_zones && tipc_zones[tipc_zone_num(n->addr)])
		tipc_zones[tipc_zone_num(n->addr)]->links--;
	n->link_cnt--;
}

bool tipc_node_has_redundant_links(const tipc_node* n) { return n->working_links > 1; }

void tipc_node_link_up(tipc_node* n, tipc_link* l)
{
	tipc_link** active = n->active_links;
	n->working_links++;
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Established link <%s> on network plane %c\n", l->name,
		l->b->net_plane);
	if (!active[0]) {
		active[0] = active[1] = l;
		node_established_contact(n);
		return;
	}
	if (l->priority < active[0]->priority) {
		tipc_printf(&tipc_log, KERN_INFO "TIPC: New link <%s> becomes standby\n", l->name);
		return;
	}
	tipc_link_send_duplicate(active[0], l);
	if (l->priority == active[0]->priority) {
		active[0] = l;
		return;
	}
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Old link <%s> becomes standby\n", active[0]->name);
	if (active[1] != active[0])
		tipc_printf(&tipc_log, KERN_INFO "TIPC: Old link <%s> becomes standby\n", active[1]->name);
	active[0] = active[1] = l;
}

void tipc_node_link_down(tipc_node* n, tipc_link* l)
{
	tipc_link** active = n->active_links;
	n->working_links--;
	if (!tipc_link_is_active(l)) {
		tipc_printf(&tipc_log, KERN_INFO "TIPC: Lost standby link <%s> on network plane %c\n", l->name,
			l->b->net_plane);
		return;
	}
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Lost link <%s> on network plane %c\n", l->name, l->b->net_plane);
	if (active[0] == l)
		active[0] = active[1];
	if (active[1] == l)
		active[1] = active[0];
	if (active[0] == l)
		node_select_active_links(n);
	if (tipc_node_is_up(n))
		tipc_link_changeover(l);
	else
		node_lost_contact(n);
}

tipc_node* tipc_node_select(u32 dest, u32)
{
	tipc_node* n = tipc_node_find(dest);
	return tipc_node_has_active_links(n) ? n : nullptr;
}

u32 tipc_available_nodes(u32 domain)
{
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	u32 count = 0;
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		if (tipc_in_scope(domain, n->addr) && tipc_node_is_up(n))
			count++;
	return count;
}

void tipc_nodesub_add(tipc_nodesub* sub, u32 addr, unsigned long usr_handle, tipc_net_ev_handler handler)
{
	INIT_LIST_HEAD(&sub->nodesub_list);
	if (addr == tipc_own_addr) {
		sub->node = nullptr;
		return;
	}
	sub->node = tipc_node_find(addr);
	if (!sub->node) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Node subscription rejected, unknown node 0x%x\n", addr);
		return;
	}
	sub->handle_node_down = handler;
	sub->usr_handle = usr_handle;
	spin_guard g(&sub->node->lock);
	list_add_tail(&sub->nodesub_list, &sub->node->nsub);
}

void tipc_nodesub_cancel(tipc_nodesub* sub)
{
	if (!sub->node)
		return;
	spin_guard g(&sub->node->lock);
	list_del_init(&sub->nodesub_list);
	sub->node = nullptr;
}

void tipc_cluster_broadcast(skbuff* buf)
{
	if (own_cluster) {
		for (u32 num = 1; num <= own_cluster->highest_node; num++) {
			tipc_node* n = tipc_local_nodes[num];
			if (!tipc_node_has_active_links(n))
				continue;
			skbuff* copy = skb_copy(buf, GFP_ATOMIC);
			if (!copy)
				break;
			msg_set_destnode(buf_msg(copy), n->addr);
			(void)tipc_link_send(copy, n->addr, n->addr);
		}
	}
	kfree_skb(buf);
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

// Routes between clusters and to secondary nodes.  With one cluster and
// no secondary nodes no table applies: another cluster's table names a
// cluster this node cannot hold, a local table is for a secondary node,
// a secondary-node table's entries (numbers from 2048) all lie past the
// own table, and an addition or removal names a node of another cluster
// or a secondary one.  Each is refused.
void tipc_cluster_recv_routes(skbuff* buf) { kfree_skb(buf); }

skbuff* tipc_node_get_nodes(const void* req_tlv_area, int req_tlv_space)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_NET_ADDR, sizeof(u32)))
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	u32 domain;
	memcpy(&domain, static_cast<const unsigned char*>(req_tlv_area) + sizeof(tipc_tlv_desc), sizeof(domain));
	domain = ntohl(domain);
	if (!tipc_addr_domain_ok(domain))
		return tipc_cfg_reply_error_string(TIPC_CFG_INVALID_VALUE " (network address)");
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	if (!tipc_nodes)
		return tipc_cfg_reply_none();
	u32 payload = 0;
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		payload += tlv_space(8);
	if (payload > 32768)
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (too many nodes)");
	skbuff* buf = tipc_cfg_reply_alloc(payload);
	if (!buf)
		return nullptr;
	for (tipc_node* n = tipc_nodes; n; n = n->next) {
		if (!tipc_in_scope(domain, n->addr))
			continue;
		u32 info[2] = { htonl(n->addr), htonl(tipc_node_is_up(n) ? 1u : 0u) };
		tipc_cfg_append_tlv(buf, TIPC_TLV_NODE_INFO, info, sizeof(info));
	}
	return buf;
}

skbuff* tipc_node_get_links(const void* req_tlv_area, int req_tlv_space)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_NET_ADDR, sizeof(u32)))
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	u32 domain;
	memcpy(&domain, static_cast<const unsigned char*>(req_tlv_area) + sizeof(tipc_tlv_desc), sizeof(domain));
	domain = ntohl(domain);
	if (!tipc_addr_domain_ok(domain))
		return tipc_cfg_reply_error_string(TIPC_CFG_INVALID_VALUE " (network address)");
	if (tipc_mode != TIPC_NET_MODE)
		return tipc_cfg_reply_none();
	struct link_info {
		u32 dest;
		u32 up;
		char str[TIPC_MAX_LINK_NAME];
	};
	static_assert(sizeof(link_info) == 68);
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	u32 payload = tlv_space(sizeof(link_info));
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		payload += n->link_cnt * tlv_space(sizeof(link_info));
	if (payload > 32768)
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (too many links)");
	skbuff* buf = tipc_cfg_reply_alloc(payload);
	if (!buf)
		return nullptr;
	link_info info = {};
	info.dest = htonl(tipc_cluster_of(tipc_own_addr));
	info.up = htonl(1);
	strcpy(info.str, tipc_bclink_name);
	tipc_cfg_append_tlv(buf, TIPC_TLV_LINK_INFO, &info, sizeof(info));
	for (tipc_node* n = tipc_nodes; n; n = n->next) {
		if (!tipc_in_scope(domain, n->addr))
			continue;
		spin_guard ng(&n->lock);
		for (tipc_link* l : n->links) {
			if (!l)
				continue;
			info = {};
			info.dest = htonl(n->addr);
			info.up = htonl(tipc_link_is_up(l) ? 1u : 0u);
			strcpy(info.str, l->name);
			tipc_cfg_append_tlv(buf, TIPC_TLV_LINK_INFO, &info, sizeof(info));
		}
	}
	return buf;
}

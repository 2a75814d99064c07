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

// Keeps one record per peer and decides which peer carries a message to a destination. Links
// attach to a record, and their going up or down recomputes the active pair; the first active link
// establishes contact, while the loss of the last one ends it unless a router still reaches the
// peer. Contact changes adjust the broadcast state at once but queue route announcements and loss
// handlers as signals. Records are found through the cluster tables and walked in address order
// through tipc_nodes.
tipc_node* tipc_nodes;
u32 tipc_own_tag;

namespace {

spinlock_t node_create_lock;

bool own_is_slave() { return tipc_node_num(tipc_own_addr) & TIPC_SLAVE_BIT; }
bool is_slave(u32 addr) { return tipc_node_num(addr) & TIPC_SLAVE_BIT; }

// Announcements go out over the links, which take node locks: they are
// sent from the deferred-call queue, not under the lock of the node whose
// contact changed.  Each looks at the node as it is by then.
void node_announce_up(unsigned long addr_arg)
{
	u32 addr = static_cast<u32>(addr_arg);
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	// The node is looked up again by address because time has passed since the signal was queued;
	// if its links have gone in the meantime, nothing is announced.
	tipc_node* n = tipc_node_find(addr);
	if (!tipc_own_cluster || !tipc_node_has_active_links(n))
		return;
	// A secondary node or one outside the cluster is made known to the cluster's normal nodes. A
	// normal cluster node is instead given the routes held here, and the secondary nodes hear of
	// it.
	if (!tipc_in_own_cluster(addr) || is_slave(addr)) {
		tipc_cluster_bcast_new_route(tipc_own_cluster, addr, 1, tipc_max_nodes);
		if (is_slave(addr) && tipc_in_own_cluster(addr))
			tipc_cluster_send_local_routes(tipc_own_cluster, addr);
		return;
	}
	tipc_net_announce_external_routes(addr);
	tipc_cluster_send_slave_routes(tipc_own_cluster, addr);
	tipc_cluster_bcast_new_route(tipc_own_cluster, addr, TIPC_SLAVE_BIT, TIPC_SLAVE_BIT + tipc_max_slaves);
}

void node_announce_down(unsigned long addr_arg)
{
	u32 addr = static_cast<u32>(addr_arg);
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	tipc_node* n = tipc_node_find(addr);
	// Contact may have come back before this ran, and a withdrawal would then cancel a route that
	// works.
	if (!tipc_own_cluster || !n || tipc_node_has_active_links(n))
		return;
	if (!tipc_in_own_cluster(addr) || is_slave(addr))
		tipc_cluster_bcast_lost_route(tipc_own_cluster, addr, 1, tipc_max_nodes);
	else
		tipc_cluster_bcast_lost_route(tipc_own_cluster, addr, TIPC_SLAVE_BIT, TIPC_SLAVE_BIT + tipc_max_slaves);
}

void node_established_contact(tipc_node* n)
{
	n->contacts++;
	// The name exchange is queued only if no router reached the peer before.
	if (n->last_router < 0 && tipc_in_own_cluster(n->addr))
		(void)tipc_k_signal(tipc_named_node_up, n->addr);
	// Broadcasts sent before this moment are counted as acknowledged, since the new peer was not
	// there to receive them.
	n->bclink.acked = tipc_bcast_last_sent();
	if (own_is_slave() || !tipc_own_cluster)
		return;
	if (tipc_in_own_cluster(n->addr) && !is_slave(n->addr) && n->bclink.supported) {
		tipc_bcast_add_node(n->addr);
		// tipc_own_tag counts the broadcast peers with addresses below this node's. The tests here
		// and in tipc_node_lost_contact must stay paired or the count drifts.
		if (n->addr < tipc_own_addr)
			tipc_own_tag++;
	}
	(void)tipc_k_signal(node_announce_up, n->addr);
}

// Fills both slots from the working links of highest priority. Priorities 5, 10, 10 first put the
// 5 in both, then the first 10 in both, then the second 10 in slot 1, so the two equals share the
// traffic.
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

// Router numbers the bitmap can hold.
constexpr u32 ROUTER_BITS = sizeof(tipc_node::routers) * 8;

// Capped at the last bit of the bitmap, so that a large tipc_max_nodes cannot lead to a word
// outside it.
u32 router_limit() { return tipc_max_nodes < ROUTER_BITS - 1 ? tipc_max_nodes : ROUTER_BITS - 1; }

// last_router is the index of the highest non-empty word, not a router number; -1 means no router.
// With router 40 alone, word 1 has bit 8 set and last_router is 1.
void node_recompute_last_router(tipc_node* n)
{
	n->last_router = -1;
	for (int w = static_cast<int>(router_limit() / 32); w >= 0; w--)
		if (n->routers[w]) {
			n->last_router = w;
			return;
		}
}

} // namespace

// The callers in this section hold or take the node's lock. Broadcast state is dropped first, even
// for a node that then turns out to be still up.
void tipc_node_lost_contact(tipc_node* n)
{
	n->bclink.gap_after = n->bclink.gap_to = 0;
	tipc_buf_chain_free(n->bclink.deferred_head);
	n->bclink.deferred_head = n->bclink.deferred_tail = nullptr;
	tipc_buf_chain_free(n->bclink.defragm);
	n->bclink.defragm = nullptr;
	// Only normal nodes of the own cluster were entered in the broadcast
	// node map.
	if (n->bclink.supported && tipc_in_own_cluster(n->addr)) {
		tipc_bcast_acknowledge(n, mod(n->bclink.acked + 10000));
		if (!is_slave(n->addr) && !own_is_slave()) {
			tipc_bcast_remove_node(n->addr);
			if (n->addr < tipc_own_addr)
				tipc_own_tag--;
		}
		n->bclink.supported = 0;
	}
	// What this node announced while it reached n directly is withdrawn
	// (a node only reached through routers announced nothing).
	if (tipc_own_cluster && n->link_cnt) {
		if (own_is_slave()) {
			if (tipc_in_own_cluster(n->addr))
				tipc_net_drop_router(tipc_node_num(n->addr));
		} else {
			if (tipc_in_own_cluster(n->addr) && !is_slave(n->addr))
				tipc_net_drop_router(tipc_node_num(n->addr));
			(void)tipc_k_signal(node_announce_down, n->addr);
		}
	}
	// From here on the node is unreachable; a node that is still up keeps its link state and its
	// subscribers.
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
	// A subscription fires once. It is unlinked and its node cleared before the handler is queued,
	// so a later tipc_nodesub_cancel has nothing to do, and the handler does not run under this
	// node's lock.
	while (!list_empty(&n->nsub)) {
		tipc_nodesub* ns = list_first_entry(&n->nsub, &tipc_nodesub::nodesub_list);
		list_del_init(&ns->nodesub_list);
		ns->node = nullptr;
		if (ns->handle_node_down)
			(void)tipc_k_signal(ns->handle_node_down, ns->usr_handle);
	}
}

tipc_node* tipc_node_find(u32 addr)
{
	if (!tipc_own_cluster || !tipc_addr_node_ok(addr))
		return nullptr;
	tipc_cluster* c = tipc_cluster_find(addr);
	if (!c)
		return nullptr;
	u32 num = tipc_node_num(addr);
	// The own cluster's table reaches up through the secondary node numbers, other clusters' only
	// through the normal ones; the bound keeps a larger number from indexing past its table.
	u32 size = c == tipc_own_cluster ? TIPC_SLAVE_BIT + tipc_max_slaves + 1 : tipc_max_nodes + 2;
	return num < size ? c->nodes[num] : nullptr;
}

// Returns the existing record or makes one. Search and insertion share one lock hold, so two
// callers with the same address get the same record.
tipc_node* tipc_node_new(u32 addr)
{
	bh_guard bh;
	spin_guard g(&node_create_lock);
	tipc_node** pp = &tipc_nodes;
	// The list ascends by address. The walk ends at the first larger address, and pp is then the
	// link where the new record belongs.
	for (; *pp && (*pp)->addr <= addr; pp = &(*pp)->next)
		if ((*pp)->addr == addr)
			return *pp;
	if (!tipc_own_cluster || !tipc_addr_node_ok(addr) || addr == tipc_own_addr)
		return nullptr;
	// Secondary nodes exist only in the own cluster.
	if (is_slave(addr) && !tipc_in_own_cluster(addr))
		return nullptr;
	tipc_cluster* c = tipc_cluster_find(addr);
	if (!c)
		c = tipc_cluster_new(tipc_cluster_of(addr));
	if (!c)
		return nullptr;
	auto* n = kzalloc_obj<tipc_node>(GFP_ATOMIC);
	if (!n) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Node creation failed, no memory\n");
		return nullptr;
	}
	n->addr = addr;
	n->owner = c;
	INIT_LIST_HEAD(unshared_addr(n->nsub));
	n->last_router = -1;
	// The record enters tipc_nodes only after its cluster has taken it, so on failure it can
	// simply be freed.
	if (!tipc_cluster_add_node(c, n)) {
		kfree(n);
		return nullptr;
	}
	// Its own link is set first, so the rest of the list stays reachable once the record is hung
	// in.
	n->next = *pp;
	*pp = n;
	return n;
}

tipc_node* tipc_node_attach_link(tipc_link* l)
{
	tipc_node* n = tipc_node_find(l->addr);
	if (!n)
		n = tipc_node_new(l->addr);
	if (!n)
		return nullptr;
	// The discovery that sets the link up holds the lock of the node it
	// found by the same address.
	tipc_node_lock_held(n);
	char addr_string[16];
	// A node has at most two links, one for each active slot, and the next test keeps them on
	// different bearers, as the bearer's identity is the index.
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

// The active slots are not touched; tipc_node_link_down is what takes a link out of them.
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
	// No active link means first contact. The only link fills both slots, so a sender may use
	// either one without a test.
	if (!active[0]) {
		active[0] = active[1] = l;
		node_established_contact(n);
		return;
	}
	if (l->priority < active[0]->priority) {
		tipc_printf(&tipc_log, KERN_INFO "TIPC: New link <%s> becomes standby\n", l->name);
		return;
	}
	// The duplicate goes out over the old link, so this must come before slot 0 is replaced.
	tipc_link_send_duplicate(active[0], l);
	// Equal links share: with A in both slots, B of the same priority gives B, A. A higher
	// priority gives B, B and leaves A as standby.
	if (l->priority == active[0]->priority) {
		active[0] = l;
		return;
	}
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Old link <%s> becomes standby\n", active[0]->name);
	if (active[1] != active[0])
		tipc_printf(&tipc_log, KERN_INFO "TIPC: Old link <%s> becomes standby\n", active[1]->name);
	active[0] = active[1] = l;
}

// The link must already count as down when this is called, or the new selection could pick it
// again.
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
	// With B, A active and B lost, slot 0 takes A and no selection is needed. With A in both
	// slots, both still name A after these copies, and only then is a standby link looked for.
	if (active[0] == l)
		active[0] = active[1];
	if (active[1] == l)
		active[1] = active[0];
	if (active[0] == l)
		node_select_active_links(n);
	// Another path takes over the lost link's traffic; without one, contact with the node is over.
	if (tipc_node_is_up(n))
		tipc_link_changeover(l);
	else
		tipc_node_lost_contact(n);
}

// Router sets change in the receive path and at a link's loss, with the
// network lock held and soft interrupts off, which serialises them.
void tipc_node_add_router(tipc_node* n, u32 router)
{
	// Number 0 stands for no router in tipc_node_pick_router's result, so it is never stored.
	if (!router || router > router_limit())
		return;
	n->routers[router / 32] |= 1u << (router % 32);
	node_recompute_last_router(n);
}

void tipc_node_remove_router(tipc_node* n, u32 router)
{
	if (n->last_router < 0 || !router || router > router_limit())
		return;
	u32 bit = 1u << (router % 32);
	// A router that was not entered changes nothing, so a repeated removal cannot end contact
	// twice.
	if (!(n->routers[router / 32] & bit))
		return;
	n->routers[router / 32] &= ~bit;
	node_recompute_last_router(n);
	if (!tipc_node_is_up(n)) {
		// The lock is taken here, so the caller must not hold it for this node.
		spin_guard g(&n->lock);
		tipc_node_lost_contact(n);
	}
}

u32 tipc_node_pick_router(const tipc_node* n, u32 selector)
{
	if (n->last_router < 0)
		return 0;
	// With last_router 1 the bits run to 63. If tipc_max_nodes is 255, the mask is halved to 127
	// and then 63, and selector 300 starts at 300 & 63 = 44. Router 40 alone is then found by the
	// second loop, which covers 1 to 43.
	u32 upper = 32 * static_cast<u32>(n->last_router + 1) - 1;
	u32 mask = tipc_max_nodes;
	while (mask > upper)
		mask >>= 1;
	u32 start = selector & mask;
	auto set = [n](u32 r) { return n->routers[r / 32] & (1u << (r % 32)); };
	u32 own = tipc_cluster_of(tipc_own_addr);
	for (u32 r = start; r <= upper; r++)
		if (set(r))
			return own | r;
	for (u32 r = 1; r < start; r++)
		if (set(r))
			return own | r;
	return 0;
}

// A router is an own-cluster node and is used only when it is reached
// directly, so no walk goes further than one router.
tipc_node* tipc_node_pick_link(u32 dest, u32 selector)
{
	if (!tipc_addr_node_ok(dest))
		return nullptr;
	tipc_node* n = tipc_node_find(dest);
	if (tipc_node_has_active_links(n))
		return n;
	bool own = tipc_in_own_cluster(dest);
	// Normal nodes of the own cluster are reached directly or not at all.
	if (own && !is_slave(dest))
		return nullptr;
	auto direct = [](u32 addr) {
		tipc_node* r = addr ? tipc_node_find(addr) : nullptr;
		return tipc_node_has_active_links(r) ? r : nullptr;
	};
	// Known routers settle the matter: if the one picked has no active link, the send fails and
	// the cluster-wide choices below are not tried.
	if (n && n->last_router >= 0)
		return direct(tipc_node_pick_router(n, selector));
	if (own)
		return nullptr;
	u32 cluster = tipc_cluster_of(dest);
	// A node of the destination's cluster that is linked directly is preferred to a router leading
	// to that cluster.
	if (tipc_node* r = direct(tipc_net_pick_remote_node(cluster, selector)))
		return r;
	return direct(tipc_net_pick_router(cluster, selector));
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
	// The list head is made valid and a null node marks the subscription as idle, which is how the
	// own address and an unknown one are left; cancelling such a subscription does nothing.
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
	// The handler is set before the subscription is listed, since a loss of contact may use it
	// from that moment.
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

skbuff* tipc_node_list_nodes(const void* req_tlv_area, int req_tlv_space)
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
	// Sized for all nodes, not just those in the domain, so the buffer has room whichever of them
	// match.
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

skbuff* tipc_node_list_links(const void* req_tlv_area, int req_tlv_space)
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
	// Two words take 8 bytes, which leaves 60 for the name; the structure goes into the reply as
	// it is, so its size is part of the format.
	static_assert(sizeof(link_info) == 68);
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	// Starts with one entry for the broadcast link, which is listed first and as up whatever the
	// domain.
	u32 payload = tlv_space(sizeof(link_info));
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		payload += unguarded_read(n->link_cnt) * tlv_space(sizeof(link_info));   // sizing: each append checks its room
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
			// Cleared for each link, as a shorter name would otherwise leave the tail of the
			// previous one in the reply.
			info = {};
			info.dest = htonl(n->addr);
			info.up = htonl(tipc_link_is_up(l) ? 1u : 0u);
			strcpy(info.str, l->name);
			tipc_cfg_append_tlv(buf, TIPC_TLV_LINK_INFO, &info, sizeof(info));
		}
	}
	return buf;
}

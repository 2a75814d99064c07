// TIPC neighbour discovery: each broadcast-capable bearer sends link
// requests, fast after it is enabled and slowly once it reaches a node;
// a request from a node of the own cluster creates the link to it and is
// answered while that link is not working.  A second node using this
// node's address is reported.
#include <zuvex/byteorder.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u32 DSC_REQ_MSG = 0, DSC_RESP_MSG = 1;
constexpr u32 DSC_H_SIZE = INT_H_SIZE;

tipc_media_addr* msg_media_addr(tipc_msg* m) { return reinterpret_cast<tipc_media_addr*>(&m->hdr[5]); }

skbuff* disc_build_msg(u32 type, u32 req_links, u32 dest_domain, tipc_bearer* b)
{
	skbuff* buf = tipc_buf_acquire(DSC_H_SIZE);
	if (!buf)
		return nullptr;
	skb_put(buf, DSC_H_SIZE);
	tipc_msg* m = buf_msg(buf);
	tipc_msg_init(m, LINK_CONFIG, type, DSC_H_SIZE, dest_domain);
	msg_set_non_seq(m, 1);
	msg_set_req_links(m, req_links);
	msg_set_dest_domain(m, dest_domain);
	msg_set_word(m, 4, tipc_net_id);
	memcpy(msg_media_addr(m), &b->addr, sizeof(b->addr));
	return buf;
}

void disc_dupl_alert(tipc_bearer* b, u32 node_addr, const tipc_media_addr* media_addr)
{
	char node_str[16];
	char media_str[64];
	tipc_print_buf pb;
	tipc_addr_string_fill(node_str, node_addr);
	tipc_printbuf_init(&pb, media_str, sizeof(media_str));
	tipc_media_print_addr(&pb, media_addr);
	tipc_printbuf_validate(&pb);
	tipc_printf(&tipc_log, KERN_WARNING "TIPC: Duplicate %s using %s seen on <%s>\n", node_str, media_str, b->name);
}

void disc_timeout(unsigned long data)
{
	auto* req = reinterpret_cast<tipc_link_req*>(data);
	bh_guard bh;
	spin_guard g(&req->bearer->lock);
	(void)tipc_bearer_send(req->bearer, req->buf, &req->dest);
	if (req->timer_intv != TIPC_LINK_REQ_FAST && req->timer_intv != TIPC_LINK_REQ_SLOW) {
		req->timer_intv *= 2;
		if (req->timer_intv > TIPC_LINK_REQ_FAST)
			req->timer_intv = TIPC_LINK_REQ_FAST;
		if (req->timer_intv == TIPC_LINK_REQ_FAST && req->bearer->nodes.count)
			req->timer_intv = TIPC_LINK_REQ_SLOW;
	}
	mod_timer(&req->timer, jiffies + msecs_to_jiffies(req->timer_intv));
}

} // namespace

tipc_link_req* tipc_discovery_start(tipc_bearer* b, const tipc_media_addr* dest, u32 dest_domain, u32 req_links)
{
	auto* req = kzalloc_obj<tipc_link_req>(GFP_ATOMIC);
	if (!req)
		return nullptr;
	req->buf = disc_build_msg(DSC_REQ_MSG, req_links, dest_domain, b);
	if (!req->buf) {
		kfree(req);
		return nullptr;
	}
	req->dest = *dest;
	req->bearer = b;
	req->timer_intv = TIPC_LINK_REQ_INIT;
	setup_timer(&req->timer, disc_timeout, reinterpret_cast<unsigned long>(req));
	mod_timer(&req->timer, jiffies + msecs_to_jiffies(req->timer_intv) + 1);
	return req;
}

void tipc_discovery_stop(tipc_link_req* req)
{
	if (!req)
		return;
	del_timer_sync(&req->timer);
	kfree_skb(req->buf);
	kfree(req);
}

void tipc_discovery_update_rate(tipc_link_req* req)
{
	if (!req)
		return;
	if (req->timer_intv == TIPC_LINK_REQ_SLOW && !req->bearer->nodes.count) {
		req->timer_intv = TIPC_LINK_REQ_FAST;
		mod_timer(&req->timer, jiffies + msecs_to_jiffies(req->timer_intv));
	} else if (req->timer_intv == TIPC_LINK_REQ_FAST && req->bearer->nodes.count) {
		req->timer_intv = TIPC_LINK_REQ_SLOW;
		mod_timer(&req->timer, jiffies + msecs_to_jiffies(req->timer_intv));
	}
}

// Receive path: network lock held for reading, soft interrupts off.
void tipc_discovery_recv(skbuff* buf, tipc_bearer* b)
{
	tipc_msg* m = buf_msg(buf);
	u32 dest = msg_dest_domain(m);
	u32 orig = msg_prevnode(m);
	u32 net_id = msg_word(m, 4);
	u32 type = msg_type(m);
	tipc_media_addr media_addr;
	memcpy(&media_addr, msg_media_addr(m), sizeof(media_addr));
	kfree_skb(buf);

	if (net_id != tipc_net_id || !tipc_addr_domain_ok(dest) || !tipc_addr_node_ok(orig))
		return;
	if (orig == tipc_own_addr) {
		if (memcmp(&media_addr, &b->addr, sizeof(media_addr)))
			disc_dupl_alert(b, tipc_own_addr, &media_addr);
		return;
	}
	if (!tipc_in_scope(dest, tipc_own_addr))
		return;
	bool own_slave = tipc_node_num(tipc_own_addr) & TIPC_SLAVE_BIT, orig_slave = tipc_node_num(orig) & TIPC_SLAVE_BIT;
	if (own_slave && orig_slave)
		return;
	// Other clusters are not reached by discovery.
	if (!tipc_in_own_cluster(orig))
		return;
	tipc_node* n = tipc_node_new(orig);
	if (!n)
		return;
	bool respond;
	{
		spin_guard g(&n->lock);
		tipc_link* l = n->links[b->identity];
		if (!l) {
			l = tipc_link_new(b, orig, &media_addr);
			if (!l)
				return;
		}
		if (memcmp(&l->media_addr, &media_addr, sizeof(media_addr))) {
			if (tipc_link_is_up(l) || !l->started) {
				disc_dupl_alert(b, orig, &media_addr);
				return;
			}
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Resetting link <%s>, peer interface address changed\n",
				l->name);
			l->media_addr = media_addr;
			tipc_link_reset(l);
		}
		respond = type == DSC_REQ_MSG && !link_working_working(l);
	}
	if (respond) {
		skbuff* rbuf = disc_build_msg(DSC_RESP_MSG, 1, orig, b);
		if (rbuf) {
			(void)tipc_bearer_send(b, rbuf, &media_addr);
			kfree_skb(rbuf);
		}
	}
}

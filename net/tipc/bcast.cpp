// The TIPC broadcast link "multicast-link": multicasts for other nodes
// are numbered, queued, bundled and fragmented by the link machinery and
// sent once through the pseudo-bearer "tipc-multicast", which spreads each
// message over as few real bearers as reach every broadcast node of the
// cluster.  Receivers keep a broadcast sequence per sending node,
// acknowledge it on their unicast link traffic and ask for missing
// messages with NACKs, which the other receivers overhear so that one
// request serves them all.
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_addr.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u32 BCLINK_WIN_DEFAULT = 20;
constexpr u32 BCLINK_SEND_CYCLE = 10;     // sends between swaps of equal bearers
constexpr u32 BCLINK_ACK_CYCLE = 16;      // receivers take turns by their tags

struct bcbearer_pair {
	tipc_bearer* primary;
	tipc_bearer* secondary;
};

struct bcbearer {
	tipc_bearer bearer;
	tipc_media media;
	bcbearer_pair bpairs[TIPC_MAX_BEARERS];
	bcbearer_pair bpairs_temp[TIPC_MAX_LINK_PRI + 1];
	tipc_node_map remains;
	tipc_node_map remains_new;
};

// The link and the node record it points to as its owner; the node's
// next field holds the node whose NACK is being served.
struct bclink {
	tipc_link link;
	tipc_node node;
};

spinlock_t bc_lock;
bcbearer* bcb;
bclink* bcr;
tipc_link* bcl;
tipc_node_map bcast_nodes;
u32 send_ctr;

// The acknowledgements a sent broadcast still waits for, in the
// buffer's control block.
u32 bcbuf_acks(const skbuff* buf)
{
	u32 n;
	memcpy(&n, buf->cb, sizeof(n));
	return n;
}
void bcbuf_set_acks(skbuff* buf, u32 n) { memcpy(buf->cb, &n, sizeof(n)); }

bool ack_allowed(u32 n) { return n % BCLINK_ACK_CYCLE == tipc_own_tag; }

// Sends a buffer over every bearer pair needed to reach all broadcast
// nodes: 0 when all were reached, 1 when some were not (bc_lock held).
int bcbearer_send(skbuff* buf, tipc_bearer*, const tipc_media_addr*)
{
	tipc_msg* m = buf_msg(buf);
	if (!msg_non_seq(m)) {
		msg_set_non_seq(m, 1);
		msg_set_bc_netid(m, tipc_net_id);
		bcbuf_set_acks(buf, bcast_nodes.count);
	}
	if (++send_ctr >= BCLINK_SEND_CYCLE)
		send_ctr = 0;
	bcb->remains = bcast_nodes;
	if (!bcb->remains.count)
		return 0;
	for (bcbearer_pair& bp : bcb->bpairs) {
		tipc_bearer* p = bp.primary;
		if (!p)
			break;
		tipc_nmap_diff(&bcb->remains, &p->nodes, &bcb->remains_new);
		if (bcb->remains_new.count == bcb->remains.count)
			continue;
		tipc_bearer* s = bp.secondary;
		if (!p->blocked && !tipc_bearer_send(p, buf, &p->media->bcast_addr)) {
			if (!send_ctr && s && !s->blocked) {
				bp.primary = s;
				bp.secondary = p;
			}
		} else if (s && !s->blocked && !tipc_bearer_send(s, buf, &s->media->bcast_addr)) {
			bp.primary = s;
			bp.secondary = p;
		} else {
			continue;
		}
		if (!bcb->remains_new.count)
			return 0;
		bcb->remains = bcb->remains_new;
	}
	bcb->bearer.blocked = 1;
	bcl->stats.bearer_congs++;
	return 1;
}

// Unblocks the pseudo-bearer and lets the broadcast link send what waits
// (bc_lock held).
void bcbearer_push_locked()
{
	tipc_bearer* b = &bcb->bearer;
	b->blocked = 0;
	spin_guard g(&b->lock);
	list_for_each_safe(pos, nx, &b->cong_links) {
		tipc_link* l = container_of(pos, &tipc_link::link_list);
		int res;
		do
			res = tipc_link_push_packet(l);
		while (!res);
		if (res == 1)
			return;
		list_move_tail(&l->link_list, &b->links);
	}
}

void bcbearer_push_deferred(unsigned long) { tipc_bcast_bearer_push(); }

void bcast_set_gap(tipc_node* n)
{
	n->bclink.gap_after = n->bclink.gap_to = mod(n->bclink.last_in);
	if (n->bclink.deferred_head)
		n->bclink.gap_to = mod(msg_seqno(buf_msg(n->bclink.deferred_head)) - 1);
}

// The node's turn to acknowledge: a STATE on its active link carries
// the broadcast acknowledge (node locked).
void bcast_send_ack(tipc_node* n)
{
	tipc_link* l = n->active_links[n->addr & 1];
	if (!l)
		return;
	tipc_link_send_proto_msg(l, STATE_MSG, 0, 0, 0, 0, 0);
	spin_guard g(&bc_lock);
	if (bcl)
		bcl->stats.sent_acks++;
}

// Messages received from a broadcaster, in sequence, handed over with no
// lock held.  Data are multicasts; anything else goes to its user.
void bcast_deliver(skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	if (!msg_isdata(m)) {
		if (msg_user(m) == MSG_BUNDLER)
			tipc_link_recv_bundle(buf);
		else
			tipc_net_dispatch(buf);
		return;
	}
	// Only a multicast header holds the name range read for delivery.
	if (msg_is_mcast(m) && msg_hdr_sz(m) >= MCAST_H_SIZE)
		tipc_port_recv_mcast(buf, nullptr);
	else
		kfree_skb(buf);
}

void bcast_count(u32 tipc_link_stats::*counter, u32 n = 1)
{
	spin_guard g(&bc_lock);
	if (bcl)
		bcl->stats.*counter += n;
}

// An overheard NACK to broadcaster dest: our own request for the same
// messages would be a duplicate, so our gap shrinks or grows around it.
void bcast_peek_nack(u32 dest, u32 sender_tag, u32 gap_after, u32 gap_to)
{
	tipc_node* n = tipc_node_find(dest);
	if (!n)
		return;
	spin_guard g(&n->lock);
	if (!tipc_node_is_up(n) || !n->bclink.supported)
		return;
	u32 my_after = n->bclink.gap_after, my_to = n->bclink.gap_to;
	if (less(my_after, gap_after)) {
		if (less(my_to, gap_after)) {
			// Extend unless the deferred queue holds all from our gap's end
			// up to the overheard start.
			u32 expect = mod(my_to + 1);
			skbuff* crs = n->bclink.deferred_head;
			while (crs && msg_seqno(buf_msg(crs)) == expect && less(expect, gap_after)) {
				expect = mod(expect + 1);
				crs = crs->next;
			}
			if (expect != gap_after)
				n->bclink.gap_to = gap_after;
		} else {
			n->bclink.gap_to = gap_after;
		}
	} else if (less(gap_to, my_to)) {
		if (less(my_after, gap_to))
			n->bclink.gap_after = gap_to;
	} else {
		n->bclink.gap_to = n->bclink.gap_after;
	}
	if (ack_allowed(mod(sender_tag + 1)) && n->bclink.gap_to != n->bclink.gap_after) {
		tipc_bcast_send_nack(n);
		bcast_set_gap(n);
	}
}

// A NACK from node n for our broadcasts (bc_lock held).
void bcast_serve_nack(tipc_node* n, u32 gap_after, u32 gap_to)
{
	bcl->stats.recv_nacks++;
	// A gap that ends before it starts asks for nothing.
	if (!less(gap_after, gap_to))
		return;
	skbuff* buf = bcl->first_out;
	while (buf && less_eq(msg_seqno(buf_msg(buf)), gap_after))
		buf = buf->next;
	bcr->node.next = n;
	tipc_link_retransmit(bcl, buf, mod(gap_to - gap_after));
	bcr->node.next = nullptr;
}

void reset_all_deferred(unsigned long addr) { tipc_link_reset_all(static_cast<u32>(addr)); }

} // namespace

int tipc_bcast_init()
{
	auto* b = kzalloc_obj<bcbearer>(GFP_ATOMIC);
	auto* r = kzalloc_obj<bclink>(GFP_ATOMIC);
	if (!b || !r) {
		kfree(b);
		kfree(r);
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Multicast link creation failed, no memory\n");
		return -ENOMEM;
	}
	bh_guard bh;
	spin_guard g(&bc_lock);
	memset(&bcast_nodes, 0, sizeof(bcast_nodes));
	send_ctr = 0;
	INIT_LIST_HEAD(unshared_addr(b->bearer.links));
	INIT_LIST_HEAD(unshared_addr(b->bearer.cong_links));
	b->bearer.media = &b->media;
	b->media.send_msg = bcbearer_send;
	strcpy(b->media.name, "tipc-multicast");
	strcpy(b->bearer.name, "tipc-multicast");
	tipc_link* l = &r->link;
	INIT_LIST_HEAD(&l->waiting_ports);
	list_add(&l->link_list, unshared_addr(b->bearer.links));
	l->next_out_no = 1;
	l->max_pkt = TIPC_MAX_PKT_DEFAULT;
	l->max_pkt_target = TIPC_MAX_PKT_DEFAULT;
	tipc_link_set_window(l, BCLINK_WIN_DEFAULT);
	l->state = WORKING_WORKING;
	l->owner = &r->node;
	l->b = &b->bearer;
	strcpy(l->name, tipc_bclink_name);
	bcb = b;
	bcr = r;
	bcl = l;
	return 0;
}

void tipc_bcast_stop()
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (!bcl)
		return;
	tipc_link_purge_queues(bcl);
	kfree(bcr);
	kfree(bcb);
	bcl = nullptr;
	bcr = nullptr;
	bcb = nullptr;
}

int tipc_bcast_send_msg(skbuff* buf)
{
	skb_ref held = skb_ref::adopt(buf);
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	spin_guard g(&bc_lock);
	if (!bcl)
		return -ENOPROTOOPT;
	// No node would acknowledge it, so it could never leave the queue.
	if (!bcast_nodes.count) {
		int dsz = msg_data_sz(buf_msg(buf));
		return dsz;
	}
	int res = tipc_link_send_buf(bcl, held.release());
	if (res != -EAGAIN)
		bcl->stats.sent_info++;
	if (bcl->out_queue_size > bcl->stats.max_queue_sz)
		bcl->stats.max_queue_sz = bcl->out_queue_size;
	bcl->stats.queue_sz_counts++;
	bcl->stats.accu_queue_sz += bcl->out_queue_size;
	return res;
}

void tipc_bcast_bearer_push()
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (bcb && bcb->bearer.blocked)
		bcbearer_push_locked();
}

void tipc_bcast_bearer_sort()
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (!bcb || !tipc_bearers)
		return;
	memset(bcb->bpairs_temp, 0, sizeof(bcb->bpairs_temp));
	for (u32 i = 0; i < TIPC_MAX_BEARERS; i++) {
		tipc_bearer* b = &tipc_bearers[i];
		if (!b->active || !b->nodes.count || b->priority > TIPC_MAX_LINK_PRI)
			continue;
		bcbearer_pair& t = bcb->bpairs_temp[b->priority];
		if (!t.primary)
			t.primary = b;
		else
			t.secondary = b;
	}
	memset(bcb->bpairs, 0, sizeof(bcb->bpairs));
	bcbearer_pair* bp = bcb->bpairs;
	for (int pri = TIPC_MAX_LINK_PRI; pri >= 0; pri--) {
		bcbearer_pair& t = bcb->bpairs_temp[pri];
		if (!t.primary)
			continue;
		bp->primary = t.primary;
		if (t.secondary) {
			if (tipc_nmap_equal(&t.primary->nodes, &t.secondary->nodes)) {
				bp->secondary = t.secondary;
			} else {
				bp++;
				bp->primary = t.secondary;
			}
		}
		bp++;
	}
	// The bearers changed: what blocked the pseudo-bearer may be gone.
	if (bcb->bearer.blocked)
		(void)tipc_k_signal(bcbearer_push_deferred, 0);
}

u32 tipc_bcast_last_sent()
{
	if (!bcl)
		return 0;
	u32 next = bcl->next_out ? msg_seqno(buf_msg(bcl->next_out)) : bcl->next_out_no;
	return mod(next - 1);
}

bool tipc_bcast_acks_missing(tipc_node* n)
{
	return n && n->bclink.supported && n->bclink.acked != tipc_bcast_last_sent();
}

void tipc_bcast_acknowledge(tipc_node* n, u32 acked)
{
	if (!less(n->bclink.acked, acked))
		return;
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (!bcl)
		return;
	// Sent buffers after the node's previous acknowledgement up to this
	// one wait for one acknowledgement fewer; unsent ones wait for none
	// yet.
	skbuff* crs = bcl->first_out;
	while (crs && crs != bcl->next_out && less_eq(msg_seqno(buf_msg(crs)), n->bclink.acked))
		crs = crs->next;
	for (; crs && crs != bcl->next_out && less_eq(msg_seqno(buf_msg(crs)), acked); crs = crs->next)
		if (u32 left = bcbuf_acks(crs))
			bcbuf_set_acks(crs, left - 1);
	bool released = false;
	while (bcl->first_out && bcl->first_out != bcl->next_out && !bcbuf_acks(bcl->first_out)) {
		skbuff* head = bcl->first_out;
		bcl->first_out = head->next;
		bcl->out_queue_size--;
		kfree_skb(head);
		released = true;
	}
	if (!bcl->first_out)
		bcl->last_out = nullptr;
	n->bclink.acked = acked;
	if (bcl->next_out)
		tipc_link_push_queue(bcl);
	if (released && !list_empty(&bcl->waiting_ports))
		tipc_link_wakeup_ports(bcl, 0);
}

void tipc_bcast_set_gap(tipc_node* n) { bcast_set_gap(n); }

void tipc_bcast_send_nack(tipc_node* n)
{
	if (!less(n->bclink.gap_after, n->bclink.gap_to))
		return;
	skbuff* buf = tipc_buf_acquire(INT_H_SIZE);
	if (buf) {
		tipc_msg* m = buf_msg(buf);
		skb_put(buf, INT_H_SIZE);
		tipc_msg_init(m, BCAST_PROTOCOL, STATE_MSG, INT_H_SIZE, n->addr);
		msg_set_non_seq(m, 1);
		msg_set_bc_netid(m, tipc_net_id);
		msg_set_bcast_ack(m, mod(n->bclink.last_in));
		msg_set_bcgap_after(m, n->bclink.gap_after);
		msg_set_bcgap_to(m, n->bclink.gap_to);
		msg_set_bcast_tag(m, tipc_own_tag);
		bh_guard bh;
		spin_guard g(&bc_lock);
		// A NACK that missed some nodes is not kept: the next STATE from
		// the broadcaster shows the gap again.
		if (bcl && !bcbearer_send(buf, nullptr, nullptr))
			bcl->stats.sent_nacks++;
		kfree_skb(buf);
	}
	n->bclink.nack_sync = tipc_own_tag;
}

void tipc_bcast_check_gap(tipc_node* n, u32 last_sent)
{
	if (!n->bclink.supported || !less_eq(mod(n->bclink.last_in + 1), last_sent))
		return;
	bcast_set_gap(n);
	if (n->bclink.gap_after == n->bclink.gap_to)
		n->bclink.gap_to = last_sent;
	tipc_bcast_send_nack(n);
}

void tipc_bcast_retransmit_failure(skbuff* buf)
{
	tipc_printf(&tipc_log, "Msg seq number: %u,  ", msg_seqno(buf_msg(buf)));
	tipc_printf(&tipc_log, "Outstanding acks: %lu\n", static_cast<unsigned long>(bcbuf_acks(buf)));
	tipc_node* n = bcr ? bcr->node.next : nullptr;
	if (!n)
		return;
	char addr_string[16];
	tipc_printf(&tipc_log, "Multicast link info for %s\n", tipc_addr_string_fill(addr_string, n->addr));
	tipc_printf(&tipc_log, "Supported: %d,  ", n->bclink.supported);
	tipc_printf(&tipc_log, "Acked: %u\n", n->bclink.acked);
	tipc_printf(&tipc_log, "Last in: %u,  ", n->bclink.last_in);
	tipc_printf(&tipc_log, "Gap after: %u,  ", n->bclink.gap_after);
	tipc_printf(&tipc_log, "Gap to: %u\n", n->bclink.gap_to);
	tipc_printf(&tipc_log, "Nack sync: %u\n\n", n->bclink.nack_sync);
	(void)tipc_k_signal(reset_all_deferred, n->addr);
}

void tipc_bcast_recv(skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	tipc_node* n = tipc_node_find(msg_prevnode(m));
	if (!n || msg_bc_netid(m) != tipc_net_id) {
		kfree_skb(buf);
		return;
	}
	spin_guard g(&n->lock);
	if (!tipc_node_is_up(n) || !n->bclink.supported) {
		g.unlock();
		kfree_skb(buf);
		return;
	}
	if (msg_user(m) == BCAST_PROTOCOL) {
		if (msg_destnode(m) == tipc_own_addr) {
			tipc_bcast_acknowledge(n, msg_bcast_ack(m));
			{
				bh_guard bh;
				spin_guard bg(&bc_lock);
				if (bcl)
					bcast_serve_nack(n, msg_bcgap_after(m), msg_bcgap_to(m));
			}
			g.unlock();
		} else {
			g.unlock();
			bcast_peek_nack(msg_destnode(m), msg_bcast_tag(m), msg_bcgap_after(m), msg_bcgap_to(m));
		}
		kfree_skb(buf);
		return;
	}
	for (;;) {
		u32 seqno = msg_seqno(m);
		u32 next_in = mod(n->bclink.last_in + 1);
		if (seqno != next_in) {
			if (less(next_in, seqno)) {
				if (tipc_link_defer_pkt(&n->bclink.deferred_head, &n->bclink.deferred_tail, buf)) {
					n->bclink.nack_sync++;
					bcast_count(&tipc_link_stats::deferred_recv);
					if (seqno == mod(n->bclink.gap_after + 1))
						n->bclink.gap_after = seqno;
					else if (less(n->bclink.gap_after, seqno) && less(seqno, n->bclink.gap_to))
						n->bclink.gap_to = seqno;
				}
				if (ack_allowed(n->bclink.nack_sync)) {
					if (n->bclink.gap_to != n->bclink.gap_after)
						tipc_bcast_send_nack(n);
					bcast_set_gap(n);
				}
			} else {
				bcast_count(&tipc_link_stats::duplicates);
				kfree_skb(buf);
			}
			return;
		}
		n->bclink.last_in = next_in;
		bcast_set_gap(n);
		if (ack_allowed(seqno))
			bcast_send_ack(n);
		bcast_count(&tipc_link_stats::recv_info);
		switch (msg_user(m)) {
		case MSG_BUNDLER:
			bcast_count(&tipc_link_stats::recv_bundles);
			bcast_count(&tipc_link_stats::recv_bundled, msg_msgcnt(m));
			break;
		case MSG_FRAGMENTER:
			bcast_count(&tipc_link_stats::recv_fragments);
			if (!tipc_link_recv_fragment(&n->bclink.defragm, &buf, &m))
				buf = nullptr;
			else
				bcast_count(&tipc_link_stats::recv_fragmented);
			break;
		}
		g.unlock();
		if (buf)
			bcast_deliver(buf);
		g.lock();
		// The deferred messages that now follow in sequence.
		buf = n->bclink.deferred_head;
		if (!buf || msg_seqno(buf_msg(buf)) != mod(n->bclink.last_in + 1) || !n->bclink.supported)
			return;
		n->bclink.deferred_head = buf->next;
		if (!buf->next)
			n->bclink.deferred_tail = nullptr;
		buf->next = nullptr;
		m = buf_msg(buf);
	}
}

void tipc_bcast_add_node(u32 addr)
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	tipc_nmap_add(&bcast_nodes, addr);
}

void tipc_bcast_remove_node(u32 addr)
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	tipc_nmap_remove(&bcast_nodes, addr);
}

int tipc_bcast_stats_text(char* buf, u32 buf_size)
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (!bcl)
		return 0;
	const tipc_link_stats& s = bcl->stats;
	int len = snprintf(buf, buf_size,
		"Link <%s>\n  Window:%u packets\n"
		"  RX packets:%u fragments:%u/%u bundles:%u/%u\n"
		"  TX packets:%u fragments:%u/%u bundles:%u/%u\n"
		"  RX naks:%u defs:%u dups:%u\n"
		"  TX naks:%u acks:%u dups:%u\n"
		"  Congestion bearer:%u link:%u  Send queue max:%u avg:%u\n",
		bcl->name, bcl->queue_limit[0], s.recv_info, s.recv_fragments, s.recv_fragmented, s.recv_bundles,
		s.recv_bundled, s.sent_info, s.sent_fragments, s.sent_fragmented, s.sent_bundles, s.sent_bundled,
		s.recv_nacks, s.deferred_recv, s.duplicates, s.sent_nacks, s.sent_acks, s.retransmitted, s.bearer_congs,
		s.link_congs, s.max_queue_sz, s.queue_sz_counts ? s.accu_queue_sz / s.queue_sz_counts : 0);
	return len < static_cast<int>(buf_size) ? len : static_cast<int>(buf_size) - 1;
}

int tipc_bcast_reset_stats()
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (!bcl)
		return -ENOPROTOOPT;
	memset(&bcl->stats, 0, sizeof(bcl->stats));
	return 0;
}

int tipc_bcast_set_window(u32 window)
{
	bh_guard bh;
	spin_guard g(&bc_lock);
	if (!bcl)
		return -ENOPROTOOPT;
	if (window < TIPC_MIN_LINK_WIN || window > TIPC_MAX_LINK_WIN)
		return -EINVAL;
	tipc_link_set_window(bcl, window);
	return 0;
}

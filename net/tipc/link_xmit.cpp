// TIPC link transmission: numbering and queueing within the window,
// bundling while the link is congested, fragmentation of long messages,
// pushing queued traffic, retransmission with detection of a message the
// peer never takes, blocking and waking ports, and the changeover and
// duplication of a link's queue through a parallel link.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

// The 101st request in a row that starts at the same sequence number counts as failure; requests
// arriving while the bearer is congested are not counted.
constexpr u32 MAX_STALE_RETRANSMITS = 100;

// Stamps the number and the acknowledgement, then appends to the list. The link owns buf from here
// on. With next_in_no 8 and next_out_no 41, word 2 becomes (7 << 16) | 41 and next_out_no moves to
// 42.
void link_add_to_outqueue(tipc_link* l, skbuff* buf, tipc_msg* m)
{
	u32 ack = mod(l->next_in_no - 1);
	u32 seqno = mod(l->next_out_no++);
	msg_set_word(m, 2, (ack << 16) | seqno);
	msg_set_bcast_ack(m, mod(l->owner->bclink.last_in));
	buf->next = nullptr;
	if (l->first_out) {
		l->last_out->next = buf;
		l->last_out = buf;
	} else {
		l->first_out = l->last_out = buf;
	}
	l->out_queue_size++;
}

// Returns -EAGAIN in every case, also when the port is gone or has no wakeup callback; only a port
// with a callback is put on the waiting list, since tipc_link_wakeup_ports calls it without a
// test.
int link_schedule_port(tipc_link* l, u32 origport, u32 sz)
{
	tipc_port* p = tipc_port_lock(origport);
	if (!p)
		return -EAGAIN;
	// A port already waiting must not be linked a second time, which would corrupt the list.
	if (p->wakeup && list_empty(&p->wait_list)) {
		p->congested = 1;
		// Packets needed, rounded up: with max_pkt 1500, 3000 bytes count as 2 and 3001 as 3. The
		// wakeup charges this number against the free window.
		p->waiting_pkts = (sz - 1) / l->max_pkt + 1;
		list_add_tail(&p->wait_list, &l->waiting_ports);
		l->stats.link_congs++;
	}
	tipc_port_unlock(p);
	return -EAGAIN;
}

// Adds a message to an open bundle that is not yet sent: 1 when added.
int link_bundle_buf(tipc_link* l, skbuff* bundler, skbuff* buf)
{
	tipc_msg* bundler_msg = buf_msg(bundler);
	tipc_msg* m = buf_msg(buf);
	u32 size = msg_size(m);
	u32 bundle_size = msg_size(bundler_msg);
	// Each bundled message starts on a 4-byte boundary: a bundle of 61 bytes gets 3 bytes of
	// padding and the next message lands at 64. The changeover code steps through bundles by the
	// same rounding.
	u32 to_pos = (bundle_size + 3) & ~3u;
	u32 pad = to_pos - bundle_size;
	if (msg_user(bundler_msg) != MSG_BUNDLER || msg_type(bundler_msg) != OPEN_MSG)
		return 0;
	if (skb_tailroom(bundler) < static_cast<int>(pad + size) || l->max_pkt < to_pos + size)
		return 0;
	unsigned char* p = skb_put(bundler, pad + size);
	memset(p, 0, pad);
	memcpy(bundler->data + to_pos, buf->data, size);
	msg_set_size(bundler_msg, to_pos + size);
	msg_set_msgcnt(bundler_msg, msg_msgcnt(bundler_msg) + 1);
	// The content now lives in the bundle, so after a return of 1 the caller must not touch buf;
	// after 0 it still owns it.
	kfree_skb(buf);
	l->stats.sent_bundled++;
	return 1;
}

// Cuts a message longer than the link's maximum packet into fragments.
int link_send_long_buf(tipc_link* l, skbuff* buf)
{
	tipc_msg* inmsg = buf_msg(buf);
	u32 insize = msg_size(inmsg);
	u32 dsz = msg_data_sz(inmsg);
	// Each fragment carries its own internal header within max_pkt. If 1460 bytes are left for
	// content, a 3000-byte message goes out as 1460, 1460 and 80.
	u32 fragm_sz = l->max_pkt - INT_H_SIZE;
	// A short header has no destination field, so the link's peer address stands in.
	u32 destaddr = msg_short(inmsg) ? l->addr : msg_destnode(inmsg);
	if (msg_routed(inmsg))
		msg_set_prevnode(inmsg, tipc_own_addr);
	tipc_msg fragm_hdr;
	tipc_msg_init(&fragm_hdr, MSG_FRAGMENTER, FIRST_FRAGMENT, INT_H_SIZE, destaddr);
	msg_set_link_selector(&fragm_hdr, msg_link_selector(inmsg));
	// All fragments of one message share this number, while fragm_no counts them from 1.
	msg_set_long_msgno(&fragm_hdr, mod(l->long_msg_seq_no++));
	u32 fragm_no = 1;
	msg_set_fragm_no(&fragm_hdr, fragm_no);
	l->stats.sent_fragmented++;
	const unsigned char* crs = buf->data;
	u32 rest = insize;
	while (rest > 0) {
		if (rest <= fragm_sz) {
			fragm_sz = rest;
			msg_set_type(&fragm_hdr, LAST_FRAGMENT);
		}
		skbuff* fragm = tipc_buf_acquire(fragm_sz + INT_H_SIZE);
		if (!fragm) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link unable to fragment message\n");
			kfree_skb(buf);
			return -ENOMEM;
		}
		msg_set_size(&fragm_hdr, fragm_sz + INT_H_SIZE);
		unsigned char* p = skb_put(fragm, fragm_sz + INT_H_SIZE);
		memcpy(p, &fragm_hdr, INT_H_SIZE);
		memcpy(p + INT_H_SIZE, crs, fragm_sz);
		rest -= fragm_sz;
		crs += fragm_sz;
		// Set after the header was copied, so that only the first fragment goes out as
		// FIRST_FRAGMENT; the last pass overrides it with LAST_FRAGMENT.
		msg_set_type(&fragm_hdr, FRAGMENT);
		l->stats.sent_fragments++;
		(void)tipc_link_send_buf(l, fragm);
		// Queueing a fragment can reset the link when its send queue is full, and the remaining
		// fragments would then be useless.
		if (!tipc_link_is_up(l))
			break;
		msg_set_fragm_no(&fragm_hdr, ++fragm_no);
	}
	kfree_skb(buf);
	return dsz;
}

// A link with a peer address is reset. One without is left to the broadcast code and stays up, so
// its stale count has to start again from zero.
void link_retransmit_failure(tipc_link* l, skbuff* buf)
{
	if (l->addr) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Retransmission failure on link <%s>\n", l->name);
		tipc_printf(&tipc_log, "Resetting link\n");
		tipc_link_reset(l);
		return;
	}
	tipc_bcast_retransmit_failure(buf);
	l->stale_count = 0;
}

// The index into the queue limits: data from other nodes counts apart.
u32 link_queue_index(tipc_msg* m)
{
	u32 user = msg_user(m);
	// Data importances 0 to 3 from another node move to 4 to 7, so importance 2 uses limit 6. An
	// index up to TIPC_CRITICAL_IMPORTANCE therefore means data of this node, whose port can be
	// blocked.
	if (user <= TIPC_CRITICAL_IMPORTANCE && msg_orignode(m) != tipc_own_addr)
		return user + 4;
	return user < 15 ? user : 14;
}

// Wraps a message for the peer's copy of a parallel link.
skbuff* link_wrap(const tipc_msg* tunnel_hdr, const tipc_msg* m)
{
	u32 length = msg_size(m);
	skbuff* buf = tipc_buf_acquire(length + INT_H_SIZE);
	if (!buf)
		return nullptr;
	unsigned char* p = skb_put(buf, length + INT_H_SIZE);
	memcpy(p, tunnel_hdr, INT_H_SIZE);
	// The size is raised in the copy only, because the caller reuses tunnel_hdr for each message
	// it wraps.
	msg_set_size(buf_msg(buf), length + INT_H_SIZE);
	memcpy(p + INT_H_SIZE, m, length);
	return buf;
}

// Sends a wrapped copy; m stays with the caller. The low bit of the selector chooses between the
// node's two active link slots, which keeps messages with equal selectors on one path.
void link_tunnel(tipc_link* l, const tipc_msg* tunnel_hdr, const tipc_msg* m, u32 selector)
{
	tipc_link* tunnel = l->owner->active_links[selector & 1];
	if (!tipc_link_is_up(tunnel)) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, tunnel link no longer available\n");
		return;
	}
	skbuff* buf = link_wrap(tunnel_hdr, m);
	if (!buf) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, unable to send tunnel msg\n");
		return;
	}
	(void)tipc_link_send_buf(tunnel, buf);
}

} // namespace

// Takes over buf on every path: it is queued, copied into a bundle or fragments, or freed, even
// when -EAGAIN is returned. The caller must not use it afterwards.
int tipc_link_send_buf(tipc_link* l, skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	u32 size = msg_size(m);
	u32 dsz = msg_data_sz(m);
	u32 imp = link_queue_index(m);
	u32 queue_limit = l->queue_limit[imp];
	u32 max_packet = l->max_pkt;
	msg_set_prevnode(m, tipc_own_addr);
	if (l->out_queue_size >= queue_limit) {
		// Only data originating here gets -EAGAIN and a place on the waiting list. Forwarded data
		// and internal messages are dropped and still report their data size, and an index above
		// CONN_MANAGER resets the link as well.
		if (imp <= TIPC_CRITICAL_IMPORTANCE) {
			int res = link_schedule_port(l, msg_origport(m), size);
			kfree_skb(buf);
			return res;
		}
		kfree_skb(buf);
		if (imp > CONN_MANAGER) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Resetting link <%s>, send queue full", l->name);
			tipc_link_reset(l);
		}
		return dsz;
	}
	// Each fragment comes back through this function and meets the queue limit on its own.
	if (size > max_packet)
		return link_send_long_buf(l, buf);
	if (l->out_queue_size > l->stats.max_queue_sz)
		l->stats.max_queue_sz = l->out_queue_size;
	// The message is queued before it is sent, because queueing stamps its sequence number and it
	// must stay available for retransmission.
	if (!tipc_bearer_congested(l->b, l) && !link_congested(l)) {
		link_add_to_outqueue(l, buf, m);
		if (!tipc_bearer_send(l->b, buf, &l->media_addr)) {
			// The packet just sent carried the current acknowledgement, so the count of
			// unacknowledged input starts over.
			l->unacked_window = 0;
		} else {
			tipc_bearer_add_congested_link(l->b, l);
			l->stats.bearer_congs++;
			// The bearer refused the packet, which stays in the queue as the first unsent one for
			// tipc_link_push_packet.
			l->next_out = buf;
		}
		return dsz;
	}
	u32 user = msg_user(m);
	if (user != CHANGEOVER_PROTOCOL && user != MSG_FRAGMENTER) {
		// next_out being set means that last_out has not been sent yet, so it may still grow.
		if (l->next_out && link_bundle_buf(l, l->last_out, buf)) {
			(void)tipc_bearer_try_decongest(l->b, l);
			return dsz;
		}
		// With max_packet 1500, a message of up to 1000 bytes opens a new bundle; a larger one
		// would leave little room for others. If no buffer can be had, the message is queued
		// unbundled.
		if (size <= max_packet * 2 / 3) {
			skbuff* bundler = tipc_buf_acquire(max_packet);
			if (bundler) {
				// The header space is taken first, as link_bundle_buf appends behind the size
				// recorded in the header.
				skb_put(bundler, INT_H_SIZE);
				tipc_msg_init(buf_msg(bundler), MSG_BUNDLER, OPEN_MSG, INT_H_SIZE, l->addr);
				(void)link_bundle_buf(l, bundler, buf);
				// The original buffer was freed by the bundling, so buf and m must both move to
				// the bundle before it is queued.
				buf = bundler;
				m = buf_msg(buf);
				l->stats.sent_bundles++;
			}
		}
	}
	// next_out marks the oldest unsent message and must not skip ahead of one already waiting.
	if (!l->next_out)
		l->next_out = buf;
	link_add_to_outqueue(l, buf, m);
	(void)tipc_bearer_try_decongest(l->b, l);
	return dsz;
}

// Picks the link under the network lock and keeps the node locked while sending. Without a link,
// data is handed to tipc_reject_msg with TIPC_ERR_NO_NODE, and other messages are dropped with 0.
int tipc_link_send(skbuff* buf, u32 dest, u32 selector)
{
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	tipc_node* n = tipc_node_pick_link(dest, selector);
	if (n) {
		spin_guard g(&n->lock);
		if (tipc_link* l = n->active_links[selector & 1])
			return tipc_link_send_buf(l, buf);
	}
	if (!msg_isdata(buf_msg(buf))) {
		kfree_skb(buf);
		return 0;
	}
	return tipc_reject_msg(buf, TIPC_ERR_NO_NODE);
}

u32 tipc_link_max_pkt_to(u32 dest, u32 selector)
{
	// Traffic to this node crosses no link, so only the general message limit applies.
	if (dest == tipc_own_addr)
		return MAX_MSG_SIZE;
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	tipc_node* n = tipc_node_pick_link(dest, selector);
	if (n) {
		spin_guard g(&n->lock);
		if (tipc_link* l = n->active_links[selector & 1])
			return l->max_pkt;
	}
	return TIPC_MAX_PKT_DEFAULT;
}

// Sends at most one packet: a due retransmission first, then the waiting protocol message, then
// new traffic. Returns 0 when one was sent, 1 when the bearer refused it and 2 when nothing can go
// now.
int tipc_link_push_packet(tipc_link* l)
{
	skbuff* buf = l->first_out;
	u32 r_q_size = l->retransm_queue_size;
	u32 r_q_head = l->retransm_queue_head;
	if (r_q_size && buf) {
		u32 last = less(mod(r_q_head + r_q_size), link_last_sent(l)) ? mod(r_q_head + r_q_size) : link_last_sent(l);
		u32 first = msg_seqno(buf_msg(buf));
		// Finds the first message still queued at or after the remembered head. With head 10, size
		// 5 and messages up to 11 already released, first becomes 12 and the size shrinks to 3,
		// for 12 to 14.
		while (buf && less(first, r_q_head)) {
			first = mod(first + 1);
			buf = buf->next;
		}
		l->retransm_queue_head = r_q_head = first;
		l->retransm_queue_size = r_q_size = mod(last - first);
	}
	// A cloned buffer shares its data with an earlier transmission, so its acknowledgement fields
	// must not be rewritten; the other kinds of traffic get their turn instead.
	if (r_q_size && buf && !skb_cloned(buf)) {
		msg_set_ack(buf_msg(buf), mod(l->next_in_no - 1));
		msg_set_bcast_ack(buf_msg(buf), mod(l->owner->bclink.last_in));
		if (!tipc_bearer_send(l->b, buf, &l->media_addr)) {
			l->retransm_queue_head = mod(++r_q_head);
			l->retransm_queue_size = --r_q_size;
			l->stats.retransmitted++;
			return 0;
		}
		l->stats.bearer_congs++;
		return 1;
	}
	if ((buf = l->proto_msg_queue)) {
		msg_set_ack(buf_msg(buf), mod(l->next_in_no - 1));
		msg_set_bcast_ack(buf_msg(buf), mod(l->owner->bclink.last_in));
		if (!tipc_bearer_send(l->b, buf, &l->media_addr)) {
			l->unacked_window = 0;
			// A protocol message is not kept for retransmission, so it is freed once sent; after a
			// refusal it stays for the next try.
			kfree_skb(buf);
			l->proto_msg_queue = nullptr;
			return 0;
		}
		l->stats.bearer_congs++;
		return 1;
	}
	if ((buf = l->next_out)) {
		tipc_msg* m = buf_msg(buf);
		u32 next = msg_seqno(m);
		u32 first = msg_seqno(buf_msg(l->first_out));
		// The window is measured from the oldest unacknowledged message: with first 100 and a
		// limit of 20, number 119 may go and 120 waits.
		if (mod(next - first) < l->queue_limit[0]) {
			msg_set_ack(m, mod(l->next_in_no - 1));
			msg_set_bcast_ack(m, mod(l->owner->bclink.last_in));
			if (!tipc_bearer_send(l->b, buf, &l->media_addr)) {
				// Closing the queued copy keeps link_bundle_buf from adding to a bundle the peer
				// may already have.
				if (msg_user(m) == MSG_BUNDLER)
					msg_set_type(m, CLOSED_MSG);
				l->next_out = buf->next;
				return 0;
			}
			l->stats.bearer_congs++;
			return 1;
		}
	}
	return 2;
}

// Repeats until the bearer refuses or nothing is left. After a refusal the link is registered with
// the bearer as congested.
void tipc_link_push_queue(tipc_link* l)
{
	if (tipc_bearer_congested(l->b, l))
		return;
	int res;
	do
		res = tipc_link_push_packet(l);
	while (!res);
	if (res == 1)
		tipc_bearer_add_congested_link(l->b, l);
}

void tipc_link_retransmit(tipc_link* l, skbuff* buf, u32 retransmits)
{
	if (!buf)
		return;
	tipc_msg* m = buf_msg(buf);
	if (tipc_bearer_congested(l->b, l)) {
		// Notes the request for tipc_link_push_packet to carry out once the bearer takes packets
		// again.
		if (!skb_cloned(buf)) {
			l->retransm_queue_head = msg_seqno(m);
			l->retransm_queue_size = retransmits;
		}
		return;
	}
	if (l->last_retransmitted == msg_seqno(m)) {
		if (++l->stale_count > MAX_STALE_RETRANSMITS) {
			link_retransmit_failure(l, buf);
			return;
		}
	} else {
		l->last_retransmitted = msg_seqno(m);
		l->stale_count = 1;
	}
	// Stops at next_out, because messages from there on have never been sent.
	while (retransmits && buf != l->next_out && buf && !skb_cloned(buf)) {
		m = buf_msg(buf);
		msg_set_ack(m, mod(l->next_in_no - 1));
		msg_set_bcast_ack(m, mod(l->owner->bclink.last_in));
		if (tipc_bearer_send(l->b, buf, &l->media_addr)) {
			tipc_bearer_add_congested_link(l->b, l);
			l->stats.bearer_congs++;
			// The part not yet resent is remembered, starting with the refused message.
			l->retransm_queue_head = msg_seqno(m);
			l->retransm_queue_size = retransmits;
			return;
		}
		buf = buf->next;
		retransmits--;
		l->stats.retransmitted++;
	}
	l->retransm_queue_head = l->retransm_queue_size = 0;
}

void tipc_link_wakeup_ports(tipc_link* l, int all)
{
	// Free places in the window. With 5 free and ports waiting for 3, 3 and 1 packets, the first
	// two are woken (5, 2, -1) and the third stays.
	int win = static_cast<int>(l->queue_limit[0]) - static_cast<int>(l->out_queue_size);
	if (all)
		win = 100000;
	while (win > 0 && !list_empty(&l->waiting_ports)) {
		tipc_port* p = list_first_entry(&l->waiting_ports, &tipc_port::wait_list);
		// Unlinked before the callback, since link_schedule_port queues a port again only if it is
		// on no list. The callback runs with the port lock held.
		list_del_init(&p->wait_list);
		spin_guard g(p->lock);
		p->congested = 0;
		p->wakeup(p);
		win -= p->waiting_pkts;
	}
}

void tipc_link_purge_queues(tipc_link* l)
{
	tipc_buf_chain_free(l->oldest_deferred_in);
	l->oldest_deferred_in = l->newest_deferred_in = nullptr;
	tipc_buf_chain_free(l->first_out);
	// next_out points into the chain just freed, so it must be cleared together with the two ends.
	l->first_out = l->last_out = l->next_out = nullptr;
	l->out_queue_size = 0;
	tipc_link_reset_fragments(l);
	kfree_skb(l->proto_msg_queue);
	l->proto_msg_queue = nullptr;
}

// Sends wrapped copies of everything in l's queue through the node's active links; the queue
// itself is left unchanged.
void tipc_link_changeover(tipc_link* l)
{
	tipc_link* tunnel = l->owner->active_links[0];
	if (!tunnel)
		return;
	if (!l->owner->permit_changeover) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, peer did not permit changeover\n");
		return;
	}
	tipc_msg tunnel_hdr;
	tipc_msg_init(&tunnel_hdr, CHANGEOVER_PROTOCOL, ORIGINAL_MSG, INT_H_SIZE, l->addr);
	msg_set_bearer_id(&tunnel_hdr, l->peer_bearer_id);
	msg_set_msgcnt(&tunnel_hdr, l->out_queue_size);
	// An empty queue is announced too, by a bare header with a message count of 0.
	if (!l->first_out) {
		skbuff* buf = tipc_buf_acquire(INT_H_SIZE);
		if (!buf) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, unable to send changeover msg\n");
			return;
		}
		memcpy(skb_put(buf, INT_H_SIZE), &tunnel_hdr, INT_H_SIZE);
		(void)tipc_link_send_buf(tunnel, buf);
		return;
	}
	// With two different active links, a bundle is opened so that each inner message follows its
	// own selector; with a single one it can travel whole.
	bool split_bundles = l->owner->active_links[0] != l->owner->active_links[1];
	for (skbuff* crs = l->first_out; crs; crs = crs->next) {
		tipc_msg* m = buf_msg(crs);
		if (msg_user(m) == MSG_BUNDLER && split_bundles) {
			u32 msgcount = msg_msgcnt(m);
			u32 pos = INT_H_SIZE;
			u32 end = msg_size(m);
			for (; msgcount; msgcount--) {
				if (pos + SHORT_H_SIZE > end)
					break;
				auto* obj = reinterpret_cast<tipc_msg*>(crs->data + pos);
				// An inner size that is too small or runs past the bundle ends the walk before
				// anything beyond the buffer is read.
				if (msg_size(obj) < SHORT_H_SIZE || pos + msg_size(obj) > end)
					break;
				// Inner messages take over the sequence number of the bundle that carried them.
				msg_set_seqno(obj, msg_seqno(m));
				link_tunnel(l, &tunnel_hdr, obj, msg_link_selector(obj));
				pos += (msg_size(obj) + 3) & ~3u;
			}
		} else {
			link_tunnel(l, &tunnel_hdr, m, msg_link_selector(m));
		}
		// Sending through a tunnel can reset that link too, and without any link left the rest
		// cannot be delivered.
		if (!tipc_node_is_up(l->owner))
			return;
	}
}

// Copies l's queue to the peer over tunnel while l keeps its own messages and stays in use.
void tipc_link_send_duplicate(tipc_link* l, tipc_link* tunnel)
{
	tipc_msg tunnel_hdr;
	tipc_msg_init(&tunnel_hdr, CHANGEOVER_PROTOCOL, DUPLICATE_MSG, INT_H_SIZE, l->addr);
	msg_set_msgcnt(&tunnel_hdr, l->out_queue_size);
	msg_set_bearer_id(&tunnel_hdr, l->peer_bearer_id);
	for (skbuff* iter = l->first_out; iter; iter = iter->next) {
		tipc_msg* m = buf_msg(iter);
		// A bundle must not grow after its copy has gone out, or the two would differ under one
		// sequence number.
		if (msg_user(m) == MSG_BUNDLER)
			msg_set_type(m, CLOSED_MSG);
		msg_set_ack(m, mod(l->next_in_no - 1));
		msg_set_bcast_ack(m, mod(l->owner->bclink.last_in));
		skbuff* outbuf = link_wrap(&tunnel_hdr, m);
		if (!outbuf) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, unable to send duplicate msg\n");
			return;
		}
		(void)tipc_link_send_buf(tunnel, outbuf);
		if (!tipc_link_is_up(l))
			return;
	}
}

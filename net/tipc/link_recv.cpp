// TIPC link reception: every packet a bearer receives is validated, its
// acknowledgements release sent messages, it is sequenced (out-of-order
// packets wait in the deferred queue), and it is reassembled, unbundled,
// unwrapped from a changeover or delivered to its port or user.  Also the
// lookup of a link by name and the statistics replies.  Offsets and sizes
// taken from the wire are checked before anything is copied.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// tipc_recv_msg works through a chain of packets, looks up the node and link for each sequenced
// one, and holds the node lock while it handles acknowledgements and numbering. The lock is
// dropped before a message goes to a port, the name table or the dispatcher. A rebuilt message or
// one taken out of a changeover goes round again inside the same pass, while deferred packets that
// have become due are put back at the front of the chain. A function that is handed a buffer frees
// it, queues it or passes it on, so the loop does not touch it afterwards unless it gets one back.
// The name lookup and statistics code below uses the same locks.
constexpr u32 MAX_REASM_SIZE = LONG_H_SIZE + TIPC_MAX_USER_MSG_SIZE,
	MAX_REASM_MCAST_SIZE = MCAST_H_SIZE + TIPC_MAX_USER_MSG_SIZE;

// The reassembly record kept in the header of the message being rebuilt.
u32 reasm_fragm_size(skbuff* pb) { return msg_ack(buf_msg(pb)); }
// The acknowledgement field holds the size of the first fragment, from which the place of each
// later one is computed; the broadcast acknowledgement field holds how many are still to come.
void reasm_set_fragm_size(skbuff* pb, u32 n) { msg_set_ack(buf_msg(pb), n); }
u32 reasm_expected(skbuff* pb) { return msg_bcast_ack(buf_msg(pb)); }
void reasm_set_expected(skbuff* pb, u32 n) { msg_set_bcast_ack(buf_msg(pb), n); }

// A packet that follows the next expected one puts the whole deferred
// queue in front of the rest.
skbuff* link_insert_deferred_queue(tipc_link* l, skbuff* head)
{
	if (!l->oldest_deferred_in)
		return head;
	// The queue moves as a whole even when it has gaps inside. Packets behind a gap fail the
	// sequence check in the receive loop and are deferred again.
	if (msg_seqno(buf_msg(l->oldest_deferred_in)) == mod(l->next_in_no)) {
		l->newest_deferred_in->next = head;
		head = l->oldest_deferred_in;
		l->oldest_deferred_in = l->newest_deferred_in = nullptr;
		// Back at zero, so the next packet to be deferred reports its gap at once.
		l->deferred_inqueue_sz = 0;
	}
	return head;
}

void link_handle_out_of_seq_msg(tipc_link* l, skbuff* buf)
{
	u32 seq_no = msg_seqno(buf_msg(buf));
	// Protocol messages carry a number far outside the sequence and would otherwise be deferred or
	// dropped as duplicates.
	if (msg_user(buf_msg(buf)) == LINK_PROTOCOL) {
		tipc_link_recv_proto_msg(l, buf);
		return;
	}
	// The packet does not advance next_in_no, so the lowered checkpoint is what shows the timer
	// that the peer is alive.
	l->checkpoint--;
	if (less(seq_no, mod(l->next_in_no))) {
		l->stats.duplicates++;
		kfree_skb(buf);
		return;
	}
	if (tipc_link_defer_pkt(&l->oldest_deferred_in, &l->newest_deferred_in, buf)) {
		l->stats.deferred_recv++;
		// The first deferred packet sends a STATE message with the gap, and after it each
		// sixteenth, not each one of a long run.
		if ((l->deferred_inqueue_sz++ % 16) == 0)
			tipc_link_send_proto_msg(l, STATE_MSG, 0, 0, 0, 0, 0);
	} else {
		l->stats.duplicates++;
	}
}

// The wrapped message of a changeover message, when it lies inside it
// and passes the packet checks; none otherwise.
skbuff* link_unwrap(skbuff* tunnel_buf)
{
	tipc_msg* tunnel_msg = buf_msg(tunnel_buf);
	u32 dsz = msg_data_sz(tunnel_msg);
	if (dsz < SHORT_H_SIZE)
		return nullptr;
	// The wrapped header must fit before its length is read, and that length must fit in the data
	// actually carried.
	u32 size = msg_size(reinterpret_cast<tipc_msg*>(msg_data(tunnel_msg)));
	if (size < SHORT_H_SIZE || size > dsz)
		return nullptr;
	// The result is a copy. The tunnel buffer stays with the caller whether or not this succeeds.
	skbuff* buf = tipc_msg_extract(tunnel_buf, INT_H_SIZE, size);
	if (buf && !tipc_msg_validate(buf)) {
		kfree_skb(buf);
		return nullptr;
	}
	return buf;
}

// A changeover message for the parallel link named by its bearer
// identity: true with *buf replaced by the wrapped message and *l by that
// link when the message is to be taken; false when it was consumed.
bool link_recv_changeover_msg(tipc_link** l, skbuff** buf)
{
	skbuff* tunnel_buf = *buf;
	tipc_msg* tunnel_msg = buf_msg(tunnel_buf);
	u32 msg_typ = msg_type(tunnel_msg);
	u32 msg_count = msg_msgcnt(tunnel_msg);
	tipc_link* dest_link = (*l)->owner->links[msg_bearer_id(tunnel_msg)];
	*buf = nullptr;
	if (!dest_link)
		goto exit;
	// Packets of a link are tunnelled through the other one, so a message naming its own link
	// makes no sense.
	if (dest_link == *l) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unexpected changeover message on link <%s>\n", (*l)->name);
		goto exit;
	}
	*l = dest_link;
	if (msg_typ == DUPLICATE_MSG) {
		// A packet the other link has already received needs no copy and is dropped before
		// unwrapping.
		if (msg_data_sz(tunnel_msg) < SHORT_H_SIZE ||
			less(msg_seqno(reinterpret_cast<tipc_msg*>(msg_data(tunnel_msg))), mod(dest_link->next_in_no)))
			goto exit;
		*buf = link_unwrap(tunnel_buf);
		if (!*buf) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, duplicate msg dropped\n");
			goto exit;
		}
		kfree_skb(tunnel_buf);
		return true;
	}
	if (tipc_link_is_up(dest_link)) {
		tipc_printf(&tipc_log, KERN_INFO "TIPC: Resetting link <%s>, changeover initiated by peer\n",
			dest_link->name);
		tipc_link_reset(dest_link);
		// Set after the reset, which may itself have put TIPC_START_CHANGEOVER here.
		dest_link->exp_msg_count = msg_count;
		// A count of zero means nothing was waiting, so the machine of that link is free to run
		// again.
		if (!msg_count)
			goto exit;
	} else if (dest_link->exp_msg_count == TIPC_START_CHANGEOVER) {
		// The link was reset on this side first; the first tunnelled message replaces the
		// placeholder with the real count.
		dest_link->exp_msg_count = msg_count;
		if (!msg_count)
			goto exit;
	}
	if (!dest_link->exp_msg_count) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link switchover error, got too many tunnelled messages\n");
		goto exit;
	}
	// Counted before the checks below, so that a message dropped there still brings the changeover
	// to its end.
	dest_link->exp_msg_count--;
	// reset_checkpoint is the number the link expected when it was reset: with 42, packet 41 had
	// been received before and is dropped, and 42 is taken.
	if (msg_data_sz(tunnel_msg) < SHORT_H_SIZE ||
		less(msg_seqno(reinterpret_cast<tipc_msg*>(msg_data(tunnel_msg))), dest_link->reset_checkpoint))
		goto exit;
	*buf = link_unwrap(tunnel_buf);
	if (!*buf) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link changeover error, original msg dropped\n");
		goto exit;
	}
	kfree_skb(tunnel_buf);
	return true;
exit:
	kfree_skb(tunnel_buf);
	return false;
}

// Delivers a data message from the receive path (no node lock held).
void link_deliver_data(skbuff* buf)
{
	if (msg_destport(buf_msg(buf)))
		(void)tipc_port_recv_msg(buf);
	else
		tipc_net_dispatch(buf);
}

} // namespace

// Puts a packet into a queue kept in ascending sequence order, and returns 1. A packet whose
// number is already queued is freed and gives 0; the buffer is taken over either way.
int tipc_link_defer_pkt(skbuff** head, skbuff** tail, skbuff* buf)
{
	u32 seq_no = msg_seqno(buf_msg(buf));
	buf->next = nullptr;
	if (!*head) {
		*head = *tail = buf;
		return 1;
	}
	// Packets behind a gap usually arrive in order, so the tail is tried before the walk.
	if (less(msg_seqno(buf_msg(*tail)), seq_no)) {
		(*tail)->next = buf;
		*tail = buf;
		return 1;
	}
	skbuff** pp = head;
	// pp trails one step behind crs and is the pointer to change when the packet goes in before
	// crs.
	for (skbuff* crs = *head; crs; pp = &crs->next, crs = crs->next) {
		u32 crs_seq = msg_seqno(buf_msg(crs));
		if (seq_no == crs_seq)
			break;
		if (less(seq_no, crs_seq)) {
			buf->next = crs;
			*pp = buf;
			return 1;
		}
	}
	kfree_skb(buf);
	return 0;
}

void tipc_link_recv_bundle(skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	u32 msgcount = msg_msgcnt(m);
	u32 pos = INT_H_SIZE;
	u32 end = msg_size(m);
	// Both the announced count and the real end of the buffer stop the loop, so a false count
	// cannot lead past the data.
	for (; msgcount; msgcount--) {
		if (pos + SHORT_H_SIZE > end)
			break;
		u32 w0;
		memcpy(&w0, buf->data + pos, sizeof(w0));
		// The message size is in the low 17 bits of the first header word. It is copied out
		// because it is still in network byte order.
		u32 size = ntohl(w0) & 0x1ffff;
		// The check above has shown pos to be below end, so the subtraction cannot wrap.
		if (size < SHORT_H_SIZE || size > end - pos)
			break;
		skbuff* obuf = tipc_msg_extract(buf, pos, size);
		if (!obuf) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link unable to unbundle message(s)\n");
			break;
		}
		// Messages start at multiples of 4: one of 61 bytes at 40 is followed by one at 104.
		pos += (size + 3) & ~3u;
		if (!tipc_msg_validate(obuf)) {
			kfree_skb(obuf);
			break;
		}
		tipc_net_dispatch(obuf);
	}
	kfree_skb(buf);
}

// Copies a range into a new buffer, or returns null when there is no memory. The range is not
// checked here; the callers compare it with the carrier's size first.
skbuff* tipc_msg_extract(skbuff* carrier, u32 offset, u32 size)
{
	skbuff* buf = tipc_buf_acquire(size);
	if (buf)
		memcpy(skb_put(buf, size), carrier->data + offset, size);
	return buf;
}

void tipc_link_reset_fragments(tipc_link* l)
{
	tipc_buf_chain_free(l->defragm_buf);
	l->defragm_buf = nullptr;
}

int tipc_link_recv_fragment(skbuff** pending, skbuff** fb, tipc_msg** m)
{
	// The fragment is spent on every exit: copied into the reassembly
	// buffer or refused.
	skb_ref fbuf = skb_ref::adopt(*fb);
	tipc_msg* fragm = buf_msg(fbuf.get());
	u32 fragm_no = msg_fragm_no(fragm);
	u32 long_msg_seq_no = msg_long_msgno(fragm);
	*fb = nullptr;
	// A partial message is known by its long message number together with its origin node, since
	// two origins may use the same number.
	skbuff** pp = pending;
	skbuff* pbuf = *pending;
	while (pbuf && (msg_seqno(buf_msg(pbuf)) != long_msg_seq_no || msg_orignode(fragm) != msg_orignode(buf_msg(pbuf)))) {
		pp = &pbuf->next;
		pbuf = pbuf->next;
	}
	if (!pbuf && msg_type(fragm) == FIRST_FRAGMENT) {
		u32 fragm_sz = msg_data_sz(fragm);
		// A first fragment is number 1 and carries at least the start of
		// the embedded header.
		if (fragm_no != 1 || fragm_sz < SHORT_H_SIZE)
			return 0;
		auto* imsg = reinterpret_cast<tipc_msg*>(msg_data(fragm));
		u32 msg_sz = msg_size(imsg);
		// A multicast message may be larger by its longer header.
		u32 limit = msg_isdata(imsg) && msg_is_mcast(imsg) ? MAX_REASM_MCAST_SIZE : MAX_REASM_SIZE;
		// A message that fits in its first fragment needed no fragmenting and is refused.
		if (msg_sz > limit || msg_sz <= fragm_sz)
			return 0;
		// Rounded up: 4000 bytes in fragments of 1460 make 3, so 2 are still expected after this
		// one.
		u32 exp_fragm_cnt = msg_sz / fragm_sz + !!(msg_sz % fragm_sz);
		pbuf = tipc_buf_acquire(msg_sz);
		if (!pbuf) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link unable to reassemble fragmented message\n");
			return 0;
		}
		unsigned char* p = skb_put(pbuf, msg_sz);
		memcpy(p, imsg, fragm_sz);
		// Bytes not yet covered by a fragment read as zero and not as old memory.
		memset(p + fragm_sz, 0, msg_sz - fragm_sz);
		pbuf->next = *pending;
		*pending = pbuf;
		// The record overwrites fields of the message's own header, so it is written after the
		// header has been copied in.
		msg_set_seqno(buf_msg(pbuf), long_msg_seq_no);
		reasm_set_fragm_size(pbuf, fragm_sz);
		reasm_set_expected(pbuf, exp_fragm_cnt - 1);
		msg_set_reroute_cnt(buf_msg(pbuf), 0);
		return 0;
	}
	if (pbuf && msg_type(fragm) != FIRST_FRAGMENT) {
		u32 dsz = msg_data_sz(fragm);
		u32 fsz = reasm_fragm_size(pbuf);
		u32 exp_frags = reasm_expected(pbuf);
		// Fragment 0 would land before the buffer, and data past the
		// announced size after it: such a fragment ends the message.
		if (fragm_no < 2 || !exp_frags || (fragm_no - 1) * fsz > pbuf->len || dsz > pbuf->len - (fragm_no - 1) * fsz) {
			*pp = pbuf->next;
			kfree_skb(pbuf);
			return 0;
		}
		// Fragment n belongs at (n - 1) times the size of the first: number 3 with 1460 goes to
		// offset 2920.
		memcpy(pbuf->data + (fragm_no - 1) * fsz, msg_data(fragm), dsz);
		fbuf.reset();
		if (--exp_frags == 0) {
			*pp = pbuf->next;
			pbuf->next = nullptr;
			// The age and fragment counts are cleared from the header before the message is passed
			// on.
			msg_set_reroute_cnt(buf_msg(pbuf), 0);
			msg_set_bcast_ack(buf_msg(pbuf), 0);
			*fb = pbuf;
			*m = buf_msg(pbuf);
			return 1;
		}
		reasm_set_expected(pbuf, exp_frags);
		return 0;
	}
	// Reached by a repeated first fragment, or by a later one whose first never arrived or was
	// given up.
	return 0;
}

void tipc_recv_msg(skbuff* head, tipc_bearer* b)
{
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	while (head) {
		skbuff* buf = head;
		head = head->next;
		buf->next = nullptr;
		if (!b->active || !tipc_msg_validate(buf)) {
			kfree_skb(buf);
			continue;
		}
		tipc_msg* m = buf_msg(buf);
		// Discovery and broadcast messages are outside the numbering of a link and are handled
		// without a node lock.
		if (msg_non_seq(m)) {
			if (msg_user(m) == LINK_CONFIG)
				tipc_discovery_recv(buf, b);
			else
				tipc_bcast_recv(buf);
			continue;
		}
		if (!msg_is_dest(m, tipc_own_addr)) {
			kfree_skb(buf);
			continue;
		}
		tipc_node* n = tipc_node_find(msg_prevnode(m));
		if (!n) {
			kfree_skb(buf);
			continue;
		}
		// The guard releases the lock at the end of each pass; the explicit unlocks below come
		// before calls that must run without it.
		spin_guard g(&n->lock);
		tipc_link* l = n->links[b->identity];
		if (!l) {
			g.unlock();
			kfree_skb(buf);
			continue;
		}
		// Both are read now, because buf may be gone or replaced further down.
		u32 seq_no = msg_seqno(m);
		u32 ackd = msg_ack(m);
		if (tipc_node_is_up(n) && n->bclink.supported && less(n->bclink.acked, msg_bcast_ack(m)))
			tipc_bcast_acknowledge(n, msg_bcast_ack(m));
		u32 released = 0;
		skbuff* crs = l->first_out;
		// Stops at next_out: a packet that has not been sent cannot be acknowledged, whatever
		// number the peer gives.
		while (crs && crs != l->next_out && less_eq(msg_seqno(buf_msg(crs)), ackd)) {
			skbuff* next = crs->next;
			kfree_skb(crs);
			crs = next;
			released++;
		}
		if (released) {
			l->first_out = crs;
			if (!crs)
				l->last_out = nullptr;
			l->out_queue_size -= released;
		}
		// The packets released above may have opened the window, so waiting ones are sent now.
		if (l->next_out)
			tipc_link_push_queue(l);
		if (!list_empty(&l->waiting_ports))
			tipc_link_wakeup_ports(l, 0);
		// Acknowledges at least this often when no traffic of ours does it. The count returns to 0
		// when the STATE message is sent.
		if (++l->unacked_window >= TIPC_MIN_LINK_WIN) {
			l->stats.sent_acks++;
			tipc_link_send_proto_msg(l, STATE_MSG, 0, 0, 0, 0, 0);
		}
	protocol_check:
		if (link_working_working(l)) {
			if (seq_no != mod(l->next_in_no)) {
				link_handle_out_of_seq_msg(l, buf);
				// A protocol message may have come in, or the numbering may have changed, so the
				// deferred queue is tried again.
				head = link_insert_deferred_queue(l, head);
				continue;
			}
			// Advanced before the deferred queue is looked at, as its first packet may now be the
			// expected one.
			l->next_in_no++;
			head = link_insert_deferred_queue(l, head);
		deliver:
			// Repeated at this label because a rebuilt or unwrapped message has its own
			// destination, which may be another node.
			if (!msg_is_dest(m, tipc_own_addr)) {
				g.unlock();
				tipc_net_dispatch(buf);
				continue;
			}
			if (msg_isdata(m)) {
				g.unlock();
				link_deliver_data(buf);
				continue;
			}
			switch (msg_user(m)) {
			case MSG_BUNDLER:
				l->stats.recv_bundles++;
				l->stats.recv_bundled += msg_msgcnt(m);
				g.unlock();
				tipc_link_recv_bundle(buf);
				continue;
			case ROUTE_DISTRIBUTOR:
				g.unlock();
				tipc_cluster_recv_routes(buf);
				continue;
			case NAME_DISTRIBUTOR:
				g.unlock();
				tipc_named_recv(buf);
				continue;
			case CONN_MANAGER:
				g.unlock();
				tipc_port_recv_conn_mgr(buf);
				continue;
			case MSG_FRAGMENTER:
				l->stats.recv_fragments++;
				// On 0 the fragment is already spent. On 1 buf and m stand for the whole message,
				// which takes the same way as a single packet.
				if (tipc_link_recv_fragment(&l->defragm_buf, &buf, &m)) {
					l->stats.recv_fragmented++;
					goto deliver;
				}
				continue;
			case CHANGEOVER_PROTOCOL: {
				// Read first, because the tunnel buffer is freed by the call.
				u32 type = msg_type(m);
				// On success l is the parallel link. It belongs to the same node, so the lock held
				// still covers it.
				if (link_recv_changeover_msg(&l, &buf)) {
					m = buf_msg(buf);
					seq_no = msg_seqno(m);
					// An original packet comes from a link that was reset, so it has no place in
					// the current numbering and is delivered directly. A duplicate must pass the
					// sequence check of its link.
					if (type == ORIGINAL_MSG)
						goto deliver;
					goto protocol_check;
				}
				continue;
			}
			default:
				g.unlock();
				tipc_net_dispatch(buf);
				continue;
			}
		}
		// The link is not in WORKING_WORKING, where protocol messages are sorted out by their
		// sequence number instead.
		if (msg_user(m) == LINK_PROTOCOL) {
			tipc_link_recv_proto_msg(l, buf);
			head = link_insert_deferred_queue(l, head);
			continue;
		}
		tipc_link_fsm_event(l, TRAFFIC_MSG_EVT);
		// The traffic may have brought the link up. The packet then goes back to the front of the
		// chain and is numbered in the next pass; otherwise it is dropped.
		if (link_working_working(l)) {
			buf->next = head;
			head = buf;
			continue;
		}
		kfree_skb(buf);
	}
}

// Finds the link and its node. The callers hold the network lock for reading and take the node
// lock afterwards.
tipc_link* tipc_link_find_by_name(const char* name, tipc_node** node)
{
	u32 len = strnlen(name, TIPC_LINK_NAME_MAX);
	if (len >= TIPC_LINK_NAME_MAX)
		return nullptr;
	char copy[TIPC_LINK_NAME_MAX];
	// The copy is cut into its parts by zeros, while the given name stays whole for the comparison
	// at the end.
	memcpy(copy, name, len + 1);
	// "z.c.n:if-z.c.n:if"
	char* if_local = strchr(copy, ':');
	if (!if_local)
		return nullptr;
	*if_local++ = 0;
	char* addr_peer = strchr(if_local, '-');
	if (!addr_peer)
		return nullptr;
	*addr_peer++ = 0;
	char* if_peer = strchr(addr_peer, ':');
	if (!if_peer)
		return nullptr;
	*if_peer++ = 0;
	auto parse_addr = [](const char* s, u32* addr) {
		u32 v[3];
		for (int i = 0; i < 3; i++) {
			if (*s < '0' || *s > '9')
				return false;
			u32 x = 0;
			while (*s >= '0' && *s <= '9') {
				x = x * 10 + (*s++ - '0');
				// Checked after each digit, so a long row of digits cannot overflow.
				if (x > 4095)
					return false;
			}
			v[i] = x;
			if (i < 2 && *s++ != '.')
				return false;
		}
		// Nothing may follow the third number, and the zone is limited to 255 where the others may
		// reach 4095: "1.1.10" passes, "256.1.1" does not.
		if (*s || v[0] > 255)
			return false;
		*addr = tipc_addr(v[0], v[1], v[2]);
		return true;
	};
	u32 a_local, a_peer;
	if (!parse_addr(copy, &a_local) || !parse_addr(addr_peer, &a_peer))
		return nullptr;
	auto if_ok = [](const char* s) {
		u32 n = strlen(s);
		if (!n || n >= TIPC_MAX_IF_NAME)
			return false;
		for (u32 i = 0; i < n; i++)
			if (!strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.", s[i]))
				return false;
		return true;
	};
	if (!if_ok(if_local) || !if_ok(if_peer))
		return nullptr;
	tipc_bearer* b = tipc_bearer_by_interface(if_local);
	if (!b)
		return nullptr;
	tipc_node* n = tipc_node_find(a_peer);
	if (!n)
		return nullptr;
	tipc_link* l = n->links[b->identity];
	// The interface and peer address only lead to a candidate. The full comparison also settles
	// the local address and the peer's interface.
	if (!l || strcmp(l->name, name))
		return nullptr;
	*node = n;
	return l;
}

void tipc_link_reset_all(u32 addr)
{
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	tipc_node* n = tipc_node_find(addr);
	if (!n)
		return;
	char addr_string[16];
	tipc_printf(&tipc_log, KERN_WARNING "TIPC: Resetting all links to %s\n", tipc_addr_string_fill(addr_string, addr));
	spin_guard g(&n->lock);
	for (tipc_link* l : n->links)
		if (l) {
			tipc_printf(&tipc_log, "Resetting link\n");
			tipc_link_reset(l);
		}
}

namespace {

// Rounds to the nearest whole number: 2 of 3 gives 201 / 3 = 67. The total must not be zero.
u32 percent(u32 count, u32 total) { return (count * 100 + total / 2) / total; }

int link_stats_text(const char* name, char* buf, u32 buf_size)
{
	if (!strcmp(name, tipc_bclink_name))
		return tipc_bcast_stats_text(buf, buf_size);
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	tipc_node* n;
	tipc_link* l = tipc_link_find_by_name(name, &n);
	if (!l)
		return 0;
	spin_guard g(&n->lock);
	const char* status = tipc_link_is_active(l) ? "ACTIVE" : tipc_link_is_up(l) ? "STANDBY" : "DEFUNCT";
	const tipc_link_stats& s = l->stats;
	// With no samples yet, 1 keeps the divisions from failing and the shares come out as 0.
	u32 profile_total = s.msg_length_counts ? s.msg_length_counts : 1;
	int len = snprintf(buf, buf_size,
		"Link <%s>\n  %s  MTU:%u  Priority:%u  Tolerance:%u ms  Window:%u packets\n"
		"  RX packets:%u fragments:%u/%u bundles:%u/%u\n"
		"  TX packets:%u fragments:%u/%u bundles:%u/%u\n"
		"  TX profile sample:%u packets  average:%u octets\n"
		"  0-64:%u%% -256:%u%% -1024:%u%% -4096:%u%% -16354:%u%% -32768:%u%% -66000:%u%%\n"
		"  RX states:%u probes:%u naks:%u defs:%u dups:%u\n"
		"  TX states:%u probes:%u naks:%u acks:%u dups:%u\n"
		"  Congestion bearer:%u link:%u  Send queue max:%u avg:%u\n",
		l->name, status, l->max_pkt, l->priority, l->tolerance, l->queue_limit[0],
		l->next_in_no - s.recv_info, s.recv_fragments, s.recv_fragmented, s.recv_bundles, s.recv_bundled,
		l->next_out_no - s.sent_info, s.sent_fragments, s.sent_fragmented, s.sent_bundles, s.sent_bundled,
		s.msg_length_counts, s.msg_lengths_total / profile_total, percent(s.msg_length_profile[0], profile_total),
		percent(s.msg_length_profile[1], profile_total), percent(s.msg_length_profile[2], profile_total),
		percent(s.msg_length_profile[3], profile_total), percent(s.msg_length_profile[4], profile_total),
		percent(s.msg_length_profile[5], profile_total), percent(s.msg_length_profile[6], profile_total),
		s.recv_states, s.recv_probes, s.recv_nacks, s.deferred_recv, s.duplicates, s.sent_states, s.sent_probes,
		s.sent_nacks, s.sent_acks, s.retransmitted, s.bearer_congs, s.link_congs, s.max_queue_sz,
		s.queue_sz_counts ? s.accu_queue_sz / s.queue_sz_counts : 0);
	// snprintf returns the length it wanted; for a text that was cut this returns what the buffer
	// holds without the terminator.
	return len < static_cast<int>(buf_size) ? len : static_cast<int>(buf_size) - 1;
}

// The link name of a request, terminated inside its TLV; none otherwise.
const char* req_link_name(const void* area, int space)
{
	if (!tipc_tlv_check(area, space, TIPC_TLV_LINK_NAME, 1))
		return nullptr;
	auto* a = static_cast<const unsigned char*>(area);
	tipc_tlv_desc tlv;
	memcpy(&tlv, a, sizeof(tlv));
	const char* name = reinterpret_cast<const char*>(a + sizeof(tlv));
	return memchr(name, 0, ntohs(tlv.tlv_len) - sizeof(tlv)) ? name : nullptr;
}

} // namespace

skbuff* tipc_link_cmd_show_stats(const void* req_tlv_area, int req_tlv_space)
{
	const char* name = req_link_name(req_tlv_area, req_tlv_space);
	if (!name)
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	constexpr u32 MAX_LINK_STATS_INFO = 2000;
	// Space is reserved for the longest text, since the real length is known only after writing.
	skbuff* buf = tipc_cfg_reply_alloc(tlv_space(MAX_LINK_STATS_INFO));
	if (!buf)
		return nullptr;
	auto* rep_tlv = reinterpret_cast<tipc_tlv_desc*>(buf->data);
	char* text = reinterpret_cast<char*>(rep_tlv + 1);
	int str_len = link_stats_text(name, text, MAX_LINK_STATS_INFO);
	if (!str_len) {
		kfree_skb(buf);
		return tipc_cfg_reply_error_string("link not found");
	}
	// The text was written into the free space; here the buffer grows to the part really used,
	// with the terminator.
	skb_put(buf, tlv_space(str_len + 1));
	rep_tlv->tlv_type = htons(TIPC_TLV_ULTRA_STRING);
	rep_tlv->tlv_len = htons(static_cast<u16>(tlv_length(str_len + 1)));
	return buf;
}

skbuff* tipc_link_cmd_reset_stats(const void* req_tlv_area, int req_tlv_space)
{
	const char* name = req_link_name(req_tlv_area, req_tlv_space);
	if (!name)
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	if (!strcmp(name, tipc_bclink_name)) {
		if (tipc_bcast_reset_stats())
			return tipc_cfg_reply_error_string("link not found");
		return tipc_cfg_reply_none();
	}
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	tipc_node* n;
	tipc_link* l = tipc_link_find_by_name(name, &n);
	if (!l)
		return tipc_cfg_reply_error_string("link not found");
	spin_guard g(&n->lock);
	memset(&l->stats, 0, sizeof(l->stats));
	// The numbering goes on unchanged, so the bases move to the current numbers and both packet
	// counts start from 0.
	l->stats.sent_info = l->next_out_no;
	l->stats.recv_info = l->next_in_no;
	return tipc_cfg_reply_none();
}

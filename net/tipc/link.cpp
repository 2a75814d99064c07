// TIPC links: creation and deletion, supervision by a timer and by the
// peer's protocol messages (STATE, RESET, ACTIVATE) through a four-state
// machine, maximum-packet probing, the link reset, and the configuration
// of tolerance, priority and window.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Timeouts, messages from the peer and the deferred start feed one event function, which changes
// the link's state, sends the next protocol message and sets the timer again. Each protocol
// message is built in the link's one stored header, so the session, bearer identity and interface
// name written at creation carry over from send to send. A reset raises the session number, by
// which the peer tells a new life of the link from an old one, and a link that was up also loses
// its queues and numbering. The timer, start and configuration paths take the network lock for
// reading, then the node lock; the reset, the machine and the protocol send and receive functions
// rely on the node lock being held.
const char tipc_bclink_name[] = "multicast-link";

namespace {

// A peer's maximum-packet figure below this would leave fragments no
// room for data once the fragment and changeover headers are taken.
constexpr u32 MIN_PEER_MAX_PKT = 2 * INT_H_SIZE + MAX_H_SIZE + 64;
// When this many probes have gone out without a confirmed larger size, the target is lowered below
// the size being tried.
constexpr u32 MAX_PROBES_PER_TARGET = 10;

// Colon and hyphen are absent because they separate the parts of a link name, and
// tipc_link_find_by_name splits at them.
constexpr char if_name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";

void link_init_max_pkt(tipc_link* l)
{
	// Packet sizes here are multiples of 4: an mtu of 1499 gives 1496.
	u32 max_pkt = l->b->mtu & ~3u;
	if (max_pkt > MAX_MSG_SIZE)
		max_pkt = MAX_MSG_SIZE;
	l->max_pkt_target = max_pkt;
	// Sending starts at the default size or less; probes then raise max_pkt step by step towards
	// max_pkt_target.
	l->max_pkt = max_pkt < TIPC_MAX_PKT_DEFAULT ? max_pkt : TIPC_MAX_PKT_DEFAULT;
	l->max_pkt_probes = 0;
}

void link_reset_statistics(tipc_link* l)
{
	memset(&l->stats, 0, sizeof(l->stats));
	// Packets are not counted one by one. The statistics text subtracts these bases from the
	// current sequence numbers: base 1 and next_out_no 41 mean 40 packets sent.
	l->stats.sent_info = l->next_out_no;
	l->stats.recv_info = l->next_in_no;
}

// The extra jiffy makes up for the part of the current one already gone, so the timer does not
// expire early. mod_timer also moves a timer that is still pending.
void link_start_timer(tipc_link* l, u32 ms) { mod_timer(&l->timer, jiffies + msecs_to_jiffies(ms) + 1); }

void link_activate(tipc_link* l)
{
	// The peer numbers from 1 after its own reset, so 1 is the first packet to expect, and the
	// receive count starts there too.
	l->next_in_no = l->stats.recv_info = 1;
	tipc_node_link_up(l->owner, l);
	tipc_bearer_note_node(l->b, l->addr);
}

// The peer's interface name from bytes 40..55 of a RESET or ACTIVATE: at
// most 15 allowed characters, so an unterminated field cannot run past
// the link name.
void link_take_peer_if(tipc_link* l, skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	// A shorter message does not hold the whole name field.
	if (msg_size(m) < TIPC_PROTO_MSG_SIZE)
		return;
	const char* peer_if = reinterpret_cast<const char*>(m) + INT_H_SIZE;
	u32 len = 0;
	while (len < TIPC_MAX_IF_NAME - 1 && peer_if[len] && strchr(if_name_chars, peer_if[len]))
		len++;
	// An empty name is refused, and so is one that stopped at a character outside the set. After
	// 15 accepted characters the last byte is not looked at.
	if (!len || (len < TIPC_MAX_IF_NAME - 1 && peer_if[len]))
		return;
	// The name was created ending in a colon and a peer name cannot contain one, so the last colon
	// marks the peer part even when an earlier message has filled it in.
	char* colon = strrchr(l->name, ':');
	u32 keep = colon + 1 - l->name;
	// keep counts up to and including the colon; one byte must remain for the terminator.
	if (keep + len >= TIPC_LINK_NAME_MAX)
		return;
	memcpy(colon + 1, peer_if, len);
	colon[1 + len] = 0;
}

void link_timeout(unsigned long data)
{
	auto* l = reinterpret_cast<tipc_link*>(data);
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	spin_guard g(&l->owner->lock);
	// Queue and message-length statistics.
	l->stats.accu_queue_sz += l->out_queue_size;
	l->stats.queue_sz_counts++;
	if (l->out_queue_size > l->stats.max_queue_sz)
		l->stats.max_queue_sz = l->out_queue_size;
	if (l->first_out) {
		tipc_msg* m = buf_msg(l->first_out);
		u32 length = msg_size(m);
		// A first fragment is counted with the length of the message it begins, read from the
		// embedded header, so the profile describes messages and not fragments.
		if (msg_user(m) == MSG_FRAGMENTER && msg_type(m) == FIRST_FRAGMENT && msg_data_sz(m) >= SHORT_H_SIZE)
			length = msg_size(reinterpret_cast<tipc_msg*>(msg_data(m)));
		if (length) {
			l->stats.msg_lengths_total += length;
			l->stats.msg_length_counts++;
			static constexpr u32 bounds[6] = { 64, 256, 1024, 4096, 16384, 32768 };
			// Slot i takes lengths up to bounds[i]: 1000 passes 64 and 256 and lands in slot 2.
			// Lengths above 32768 go to slot 6.
			u32 i = 0;
			while (i < 6 && length > bounds[i])
				i++;
			l->stats.msg_length_profile[i]++;
		}
	}
	// Partial messages that made no progress for a while are given up.
	if (link_working_working(l)) {
		// pp is the pointer that leads to pb. After a removal it stays where it is, and the next
		// pass sees the successor.
		skbuff** pp = &l->defragm_buf;
		while (skbuff* pb = *pp) {
			tipc_msg* m = buf_msg(pb);
			// The reroute count of the rebuilt header serves as its age. The first fragment sets
			// it to 0, four timeouts bring it to 4, and the fifth frees the buffer.
			u32 age = msg_reroute_cnt(m);
			if (age > 3) {
				*pp = pb->next;
				kfree_skb(pb);
				continue;
			}
			msg_set_reroute_cnt(m, age + 1);
			pp = &pb->next;
		}
	}
	// For a started link, each path the machine takes on this event sets the timer again; without
	// that, supervision would stop.
	tipc_link_fsm_event(l, TIMEOUT_EVT);
	if (l->next_out)
		tipc_link_push_queue(l);
}

// Runs from the deferred-call tasklet, which holds no TIPC lock, so it takes the network and node
// locks itself.
void link_start(unsigned long data)
{
	auto* l = reinterpret_cast<tipc_link*>(data);
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	spin_guard g(&l->owner->lock);
	tipc_link_fsm_event(l, STARTING_EVT);
}

} // namespace

bool tipc_link_is_active(const tipc_link* l)
{
	return l->owner->active_links[0] == l || l->owner->active_links[1] == l;
}

void tipc_link_set_supervision(tipc_link* l, u32 tolerance)
{
	l->tolerance = tolerance;
	// The interval is a quarter of the tolerance, at most 500 ms; 2004 is the first value whose
	// quarter exceeds 500.
	l->continuity_interval = tolerance >= 2004 ? 500 : tolerance / 4;
	// Counts the quarter-interval probes that fit in the tolerance: 1500 gives an interval of 375,
	// a quarter of 93 and a limit of 16. A tolerance below 16 would make the divisor zero, so
	// callers that take it from outside check its range first.
	l->abort_limit = tolerance / (l->continuity_interval / 4);
}

void tipc_link_set_window(tipc_link* l, u32 window)
{
	l->queue_limit[0] = window;
	// The division comes first and drops the remainder: a window of 50 gives 64, 80 and 96 for
	// these three entries. Entry 0 is the window shown in the statistics.
	l->queue_limit[1] = (window / 3) * 4;
	l->queue_limit[2] = (window / 3) * 5;
	l->queue_limit[3] = (window / 3) * 6;
	// From here on the limits are fixed and do not follow the window.
	l->queue_limit[4] = 300;
	l->queue_limit[5] = 600;
	l->queue_limit[6] = 900;
	l->queue_limit[7] = 1200;
	l->queue_limit[CONN_MANAGER] = 1200;
	l->queue_limit[ROUTE_DISTRIBUTOR] = 1200;
	l->queue_limit[CHANGEOVER_PROTOCOL] = 2500;
	l->queue_limit[NAME_DISTRIBUTOR] = 3000;
	l->queue_limit[MSG_FRAGMENTER] = 4000;
}

tipc_link* tipc_link_new(tipc_bearer* b, u32 peer, const tipc_media_addr* media_addr)
{
	auto* l = kzalloc_obj<tipc_link>(GFP_ATOMIC);
	if (!l) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Link creation failed, no memory\n");
		return nullptr;
	}
	l->addr = peer;
	// The bearer name must contain a colon; the interface name is what follows it.
	const char* if_name = strchr(b->name, ':') + 1;
	// The part after the last colon stays empty until a RESET or ACTIVATE brings the peer's
	// interface name.
	snprintf(l->name, sizeof(l->name), "%u.%u.%u:%s-%u.%u.%u:", tipc_zone_num(tipc_own_addr),
		tipc_cluster_num(tipc_own_addr), tipc_node_num(tipc_own_addr), if_name, tipc_zone_num(peer),
		tipc_cluster_num(peer), tipc_node_num(peer));
	l->media_addr = *media_addr;
	l->checkpoint = 1;
	l->peer_session = TIPC_INVALID_SESSION;
	l->b = b;
	tipc_link_set_supervision(l, b->media->tolerance);
	l->state = RESET_UNKNOWN;
	tipc_msg* m = link_proto_msg(l);
	tipc_msg_init(m, LINK_PROTOCOL, RESET_MSG, INT_H_SIZE, peer);
	// The size exceeds the INT_H_SIZE header because the interface name is sent behind it.
	msg_set_size(m, TIPC_PROTO_MSG_SIZE);
	msg_set_session(m, tipc_random & 0xffff);
	msg_set_bearer_id(m, b->identity);
	strncpy(reinterpret_cast<char*>(m) + INT_H_SIZE, if_name, TIPC_MAX_IF_NAME);
	l->priority = b->priority;
	tipc_link_set_window(l, b->media->window);
	link_init_max_pkt(l);
	INIT_LIST_HEAD(&l->waiting_ports);
	// Set before the statistics are reset, which take this number as their base.
	l->next_out_no = 1;
	link_reset_statistics(l);
	l->owner = tipc_node_attach_link(l);
	// Neither the timer nor the bearer's list refers to the link yet, so freeing it is enough.
	if (!l->owner) {
		kfree(l);
		return nullptr;
	}
	setup_timer(&l->timer, link_timeout, reinterpret_cast<unsigned long>(l));
	{
		spin_guard g(&b->lock);
		list_add_tail(&l->link_list, &b->links);
	}
	(void)tipc_k_signal(link_start, reinterpret_cast<unsigned long>(l));
	return l;
}

// Bearer shutdown: network lock held for writing.
void tipc_link_delete(tipc_link* l)
{
	if (!l) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Attempt to delete non-existent link\n");
		return;
	}
	del_timer_sync(&l->timer);
	{
		spin_guard g(&l->owner->lock);
		// The reset works through l->owner and the node's active links, so it comes before the
		// detach.
		tipc_link_reset(l);
		tipc_node_detach_link(l->owner, l);
		// A link that was not up leaves the reset early with its queues untouched; they are purged
		// here.
		tipc_link_stop(l);
	}
	{
		// Off its bearer's list (or the shutdown's own list) under the
		// bearer lock, like every other change of those lists.
		spin_guard g(&l->b->lock);
		list_del(&l->link_list);
	}
	kfree(l);
}

void tipc_link_stop(tipc_link* l) { tipc_link_purge_queues(l); }

void tipc_link_reset(tipc_link* l)
{
	u32 prev_state = l->state;
	u32 checkpoint = l->next_in_no;
	// Read before tipc_node_link_down, which may change the node's active links.
	bool was_active = tipc_link_is_active(l);
	tipc_msg* m = link_proto_msg(l);
	// The new session number is what makes the peer take the next RESET as new and not as a copy.
	msg_set_session(m, msg_session(m) + 1);
	// With no session on record, the next RESET or ACTIVATE is accepted whatever session it
	// carries.
	l->peer_session = TIPC_INVALID_SESSION;
	link_init_max_pkt(l);
	l->state = RESET_UNKNOWN;
	// The link was not up, so the node and bearer have nothing to be told and the numbering is
	// left alone.
	if (prev_state == RESET_UNKNOWN || prev_state == RESET_RESET)
		return;
	tipc_node_lock_held(l->owner);
	tipc_node_link_down(l->owner, l);
	tipc_bearer_forget_node(l->b, l->addr);
	// Another link carries on, so the peer may tunnel this link's remaining packets through it. A
	// nonzero exp_msg_count holds this link still meanwhile; TIPC_START_CHANGEOVER stands in until
	// the first tunnelled message brings the real count.
	if (was_active && tipc_node_has_active_links(l->owner) && l->owner->permit_changeover) {
		l->reset_checkpoint = checkpoint;
		l->exp_msg_count = TIPC_START_CHANGEOVER;
	}
	tipc_buf_chain_free(l->first_out);
	kfree_skb(l->proto_msg_queue);
	l->proto_msg_queue = nullptr;
	tipc_buf_chain_free(l->oldest_deferred_in);
	if (!list_empty(&l->waiting_ports))
		tipc_link_wakeup_ports(l, 1);
	l->retransm_queue_head = 0;
	l->retransm_queue_size = 0;
	l->last_out = nullptr;
	l->first_out = nullptr;
	l->next_out = nullptr;
	l->unacked_window = 0;
	l->checkpoint = 1;
	// Only the sending side restarts here; next_in_no keeps its value until link_activate sets it
	// to 1.
	l->next_out_no = 1;
	l->deferred_inqueue_sz = 0;
	l->oldest_deferred_in = nullptr;
	l->newest_deferred_in = nullptr;
	l->fsm_msg_cnt = 0;
	l->stale_count = 0;
	l->out_queue_size = 0;
	// Follows the change of next_out_no, which becomes the new base.
	link_reset_statistics(l);
}

void tipc_link_fsm_event(tipc_link* l, u32 event)
{
	// Until the deferred start has run, timeouts and messages have no effect on the state.
	if (!l->started && event != STARTING_EVT)
		return;
	u32 cont_intv = l->continuity_interval;
	// While tunnelled messages are still expected the machine stands still, but the timer is kept
	// going so that it resumes once the count reaches zero.
	if (l->exp_msg_count) {
		if (event == TIMEOUT_EVT)
			link_start_timer(l, cont_intv);
		return;
	}
	// One protocol message of the machine, then the timer again.
	auto send = [l](u32 msg_typ, int probe, u32 interval) {
		tipc_link_send_proto_msg(l, msg_typ, probe, 0, 0, 0, 0);
		l->fsm_msg_cnt++;
		link_start_timer(l, interval);
	};
	auto enter = [l, &send](u32 state, u32 msg_typ, int probe, u32 interval) {
		// The state comes first, because a STATE message is not sent for a link that is not up.
		l->state = state;
		// The count is still 0 while the first message is built, which also keeps that message at
		// its normal size: a probe is enlarged only when the count is nonzero.
		l->fsm_msg_cnt = 0;
		send(msg_typ, probe, interval);
	};
	// The peer asks for a reset of a working link.
	auto reset_by_peer = [l, &enter, cont_intv](const char* why) {
		tipc_printf(&tipc_log, KERN_INFO "TIPC: Resetting link <%s>, %s\n", l->name, why);
		// The reset leaves RESET_UNKNOWN behind; the peer is known to have reset as well, so the
		// link moves straight on to RESET_RESET and answers with ACTIVATE.
		tipc_link_reset(l);
		enter(RESET_RESET, ACTIVATE_MSG, 0, cont_intv);
	};
	// A reset link comes up unless the node's other link is being probed.
	auto activate = [l, &enter, cont_intv] {
		tipc_link* other = l->owner->active_links[0];
		// The link stays in its reset state with the timer running, so its repeated messages give
		// it another chance later.
		if (other && other->state == WORKING_UNKNOWN)
			return;
		l->state = WORKING_WORKING;
		// The numbering is set before the first STATE message, which acknowledges next_in_no - 1,
		// here 0.
		link_activate(l);
		enter(WORKING_WORKING, STATE_MSG, 1, cont_intv);
	};
	switch (l->state) {
	case WORKING_WORKING:
		switch (event) {
		case TRAFFIC_MSG_EVT:
		case TIPC_LINK_ACTIVATE_EVT:
			break;
		case TIMEOUT_EVT:
			// A difference means something arrived since the last timeout. Sequenced packets move
			// next_in_no; protocol and out-of-order ones lower the checkpoint instead, so 10
			// against 10 becomes 10 against 9.
			if (l->next_in_no != l->checkpoint) {
				l->checkpoint = l->next_in_no;
				// A STATE message carries the broadcast acknowledgement. With none owed, it is
				// worth sending only as a packet size probe.
				if (tipc_bcast_acks_missing(l->owner))
					send(STATE_MSG, 0, cont_intv);
				else if (l->max_pkt < l->max_pkt_target)
					send(STATE_MSG, 1, cont_intv);
				else
					link_start_timer(l, cont_intv);
				break;
			}
			// A whole interval passed in silence: ask the peer for a sign of life, four times as
			// often as before.
			enter(WORKING_UNKNOWN, STATE_MSG, 1, cont_intv / 4);
			break;
		case TIPC_LINK_RESET_EVT:
			reset_by_peer("requested by peer");
			break;
		default:
			tipc_printf(&tipc_log, KERN_ERR "TIPC: Unknown link event %u in WW state\n", event);
		}
		break;
	case WORKING_UNKNOWN:
		switch (event) {
		case TRAFFIC_MSG_EVT:
		case TIPC_LINK_ACTIVATE_EVT:
			l->state = WORKING_WORKING;
			l->fsm_msg_cnt = 0;
			link_start_timer(l, cont_intv);
			break;
		case TIPC_LINK_RESET_EVT:
			reset_by_peer("requested by peer while probing");
			break;
		case TIMEOUT_EVT:
			if (l->next_in_no != l->checkpoint) {
				l->state = WORKING_WORKING;
				l->fsm_msg_cnt = 0;
				l->checkpoint = l->next_in_no;
				if (tipc_bcast_acks_missing(l->owner))
					send(STATE_MSG, 0, cont_intv);
				else
					link_start_timer(l, cont_intv);
			} else if (l->fsm_msg_cnt < l->abort_limit) {
				// With a tolerance of 1500, probes go out 93 ms apart. The one sent on entering
				// this state counts as the first, and the timeout after the sixteenth resets the
				// link.
				send(STATE_MSG, 1, cont_intv / 4);
			} else {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Resetting link <%s>, peer not responding\n", l->name);
				tipc_link_reset(l);
				enter(RESET_UNKNOWN, RESET_MSG, 0, cont_intv);
			}
			break;
		default:
			tipc_printf(&tipc_log, KERN_ERR "TIPC: Unknown link event %u in WU state\n", event);
		}
		break;
	case RESET_UNKNOWN:
		switch (event) {
		// Traffic alone does not bring the link up from here; it takes a RESET or ACTIVATE from
		// the peer.
		case TRAFFIC_MSG_EVT:
			break;
		case TIPC_LINK_ACTIVATE_EVT:
			// The peer sends ACTIVATE after it has seen a RESET, so the RESET_RESET step can be
			// skipped.
			activate();
			break;
		case TIPC_LINK_RESET_EVT:
			enter(RESET_RESET, ACTIVATE_MSG, 0, cont_intv);
			break;
		case STARTING_EVT:
			l->started = 1;
			[[fallthrough]];
		case TIMEOUT_EVT:
			send(RESET_MSG, 0, cont_intv);
			break;
		default:
			tipc_printf(&tipc_log, KERN_ERR "TIPC: Unknown link event %u in RU state\n", event);
		}
		break;
	case RESET_RESET:
		switch (event) {
		case TRAFFIC_MSG_EVT:
		// Either one shows that the peer has gone past its reset, so a lost ACTIVATE is made good
		// by the traffic after it.
		case TIPC_LINK_ACTIVATE_EVT:
			activate();
			break;
		case TIPC_LINK_RESET_EVT:
			break;
		case TIMEOUT_EVT:
			send(ACTIVATE_MSG, 0, cont_intv);
			break;
		default:
			tipc_printf(&tipc_log, KERN_ERR "TIPC: Unknown link event %u in RR state\n", event);
		}
		break;
	default:
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unknown link state %u/%u\n", l->state, event);
	}
}

// The sixth argument is not used. The priority sent is l->priority, so a caller changes that field
// before calling.
void tipc_link_send_proto_msg(tipc_link* l, u32 msg_typ, int probe_msg, u32 gap, u32 tolerance, u32, u32 ack_mtu)
{
	if (l->exp_msg_count)
		return;
	tipc_msg* m = link_proto_msg(l);
	u32 msg_size = TIPC_PROTO_MSG_SIZE;
	msg_set_type(m, msg_typ);
	msg_set_net_plane(m, l->b->net_plane);
	msg_set_bcast_ack(m, mod(l->owner->bclink.last_in));
	msg_set_last_bcast(m, tipc_bcast_last_sent());
	if (msg_typ == STATE_MSG) {
		if (!tipc_link_is_up(l))
			return;
		// The number of the first packet not yet sent: with packets 20 to 24 still waiting,
		// next_out_no is 25 but 20 is announced, so the peer does not report them as lost.
		u32 next_sent = l->next_out ? msg_seqno(buf_msg(l->next_out)) : l->next_out_no;
		msg_set_next_sent(m, mod(next_sent));
		// The deferred queue overrides the caller's gap: expecting 12 with 15 as the oldest
		// deferred packet gives 3, for 12, 13 and 14.
		if (l->oldest_deferred_in)
			gap = mod(msg_seqno(buf_msg(l->oldest_deferred_in)) - mod(l->next_in_no));
		msg_set_seq_gap(m, gap);
		if (gap)
			l->stats.sent_nacks++;
		msg_set_link_tolerance(m, tolerance);
		msg_set_max_pkt(m, ack_mtu);
		msg_set_ack(m, mod(l->next_in_no - 1));
		msg_set_probe(m, probe_msg != 0);
		if (probe_msg) {
			if (l->max_pkt < l->max_pkt_target && l->state == WORKING_WORKING && l->fsm_msg_cnt) {
				// Tries the middle between the confirmed size and the target, rounded to a
				// multiple of 4. 1500 and 9000 give 5252; after ten probes without success the
				// target becomes 5248 and the next try is 3376.
				msg_size = (l->max_pkt + (l->max_pkt_target - l->max_pkt) / 2 + 2) & ~3u;
				if (l->max_pkt_probes == MAX_PROBES_PER_TARGET) {
					l->max_pkt_target = msg_size - 4;
					l->max_pkt_probes = 0;
					msg_size = (l->max_pkt + (l->max_pkt_target - l->max_pkt) / 2 + 2) & ~3u;
				}
				l->max_pkt_probes++;
			}
			l->stats.sent_probes++;
		}
		l->stats.sent_states++;
	} else {
		msg_set_ack(m, mod(l->reset_checkpoint - 1));
		msg_set_seq_gap(m, 0);
		msg_set_next_sent(m, 1);
		msg_set_link_tolerance(m, l->tolerance);
		msg_set_max_pkt(m, l->max_pkt_target);
	}
	msg_set_redundant_link(m, tipc_node_has_redundant_links(l->owner));
	msg_set_linkprio(m, l->priority);
	// A number far from the one the peer expects, so that a protocol message is not taken for the
	// next data packet.
	msg_set_seqno(m, mod(l->next_out_no + 0x7fff));
	msg_set_size(m, msg_size);
	if (tipc_bearer_congested(l->b, l)) {
		if (!l->proto_msg_queue) {
			l->proto_msg_queue = tipc_buf_acquire(TIPC_PROTO_MSG_SIZE);
			if (!l->proto_msg_queue)
				return;
			skb_put(l->proto_msg_queue, TIPC_PROTO_MSG_SIZE);
		}
		// One message waits at most, and a newer one overwrites it. The buffer has the normal
		// size, so an enlarged probe is stored without its padding.
		memcpy(l->proto_msg_queue->data, m, TIPC_PROTO_MSG_SIZE);
		msg_set_size(buf_msg(l->proto_msg_queue), TIPC_PROTO_MSG_SIZE);
		return;
	}
	msg_set_timestamp(m, jiffies_to_msecs(jiffies));
	skbuff* buf = tipc_buf_acquire(msg_size);
	if (!buf)
		return;
	unsigned char* p = skb_put(buf, msg_size);
	memset(p, 0, msg_size);
	// Only the header and interface name carry content; the zeros behind them give a probe its
	// size.
	memcpy(p, m, TIPC_PROTO_MSG_SIZE);
	// Zero means sent. The buffer is still ours to free, and the count of unacknowledged packets
	// starts over.
	if (!tipc_bearer_send(l->b, buf, &l->media_addr)) {
		l->unacked_window = 0;
		kfree_skb(buf);
		return;
	}
	tipc_bearer_add_congested_link(l->b, l);
	// The bearer refused the message, so it replaces the waiting one.
	kfree_skb(l->proto_msg_queue);
	l->proto_msg_queue = buf;
	l->stats.bearer_congs++;
}

void tipc_link_recv_proto_msg(tipc_link* l, skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	if (l->exp_msg_count) {
		kfree_skb(buf);
		return;
	}
	// The peer's link sends STATE only while up, in the session its RESET
	// or ACTIVATE announced.  One of another session is from an earlier
	// life of that link (delayed, duplicated or forged): taken as traffic
	// it would keep up, or bring up, a link whose numbering the peer no
	// longer shares, and every message after it would be lost unnoticed.
	bool session_known = l->peer_session != TIPC_INVALID_SESSION;
	if (msg_type(m) == STATE_MSG && session_known && msg_session(m) != l->peer_session) {
		kfree_skb(buf);
		return;
	}
	// The arrival is traffic for the next timeout.
	l->checkpoint--;
	// The node with the higher address adopts the other's plane, so the two ends do not keep
	// swapping.
	if (l->b->net_plane != static_cast<char>(msg_net_plane(m)) && tipc_own_addr > msg_prevnode(m))
		l->b->net_plane = static_cast<char>(msg_net_plane(m));
	l->owner->permit_changeover = msg_redundant_link(m);
	switch (msg_type(m)) {
	case RESET_MSG:
		// A RESET of the session already on record is a repeat and is ignored, except while the
		// peer is being probed.
		if (l->state != WORKING_UNKNOWN && l->peer_session != TIPC_INVALID_SESSION &&
			msg_session(m) == l->peer_session)
			break;
		[[fallthrough]];
	case ACTIVATE_MSG: {
		// An ACTIVATE of a new session reaching a working link: the
		// peer's link has started again, numbering from 1, and waits
		// for ours to do the same (it answers a RESET of ours it took
		// for new: a late copy, or a forged one).  Ours starts again
		// and asks for the peer's ACTIVATE with a RESET; taking the
		// ACTIVATE as nothing kept two numberings apart for good.
		if (msg_type(m) == ACTIVATE_MSG && tipc_link_is_up(l) && session_known &&
			msg_session(m) != l->peer_session) {
			tipc_printf(&tipc_log, KERN_INFO "TIPC: Resetting link <%s>, requested by peer%s\n", l->name,
				l->state == WORKING_UNKNOWN ? " while probing" : "");
			tipc_link_reset(l);
			// In RESET_UNKNOWN this event sends RESET and sets the timer. If the reset began a
			// changeover, only the timer is set.
			tipc_link_fsm_event(l, TIMEOUT_EVT);
			break;
		}
		link_take_peer_if(l, buf);
		u32 msg_tol = msg_link_tolerance(m);
		// Tolerance and priority are only raised here, so both ends arrive at the higher value.
		if (msg_tol > l->tolerance && msg_tol <= TIPC_MAX_LINK_TOL)
			tipc_link_set_supervision(l, msg_tol);
		if (msg_linkprio(m) > l->priority)
			l->priority = msg_linkprio(m);
		u32 max_pkt_info = msg_max_pkt(m);
		if (max_pkt_info) {
			// The peer's figure can lower the target, not raise it, and the size in use must not
			// stay above it.
			if (max_pkt_info < l->max_pkt_target && max_pkt_info >= MIN_PEER_MAX_PKT)
				l->max_pkt_target = max_pkt_info;
			if (l->max_pkt > l->max_pkt_target)
				l->max_pkt = l->max_pkt_target;
		} else {
			// A peer that gives no figure is not probed: the target is used at once, and broadcast
			// is marked as unsupported.
			l->max_pkt = l->max_pkt_target;
		}
		l->owner->bclink.supported = max_pkt_info != 0;
		tipc_link_fsm_event(l, msg_type(m));
		// Recorded after the event, because a reset inside it wipes peer_session.
		l->peer_session = msg_session(m);
		l->peer_bearer_id = msg_bearer_id(m);
		// With no second link to the node, the broadcast position starts from what the peer says
		// it last sent.
		if (!tipc_node_has_redundant_links(l->owner))
			l->owner->bclink.last_in = mod(msg_last_bcast(m));
		break;
	}
	case STATE_MSG: {
		// A tolerance outside the range configuration accepts would give
		// a zero abort-limit divisor or timers of no length.
		u32 msg_tol = msg_link_tolerance(m);
		if (msg_tol >= TIPC_MIN_LINK_TOL && msg_tol <= TIPC_MAX_LINK_TOL)
			tipc_link_set_supervision(l, msg_tol);
		if (msg_linkprio(m) && msg_linkprio(m) != l->priority) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Resetting link <%s>, priority change %u->%u\n", l->name,
				l->priority, msg_linkprio(m));
			l->priority = msg_linkprio(m);
			// The timer is still running, and its next expiry sends the RESET.
			tipc_link_reset(l);
			break;
		}
		tipc_link_fsm_event(l, TRAFFIC_MSG_EVT);
		l->stats.recv_states++;
		if (l->state == RESET_UNKNOWN)
			break;
		u32 rec_gap = 0;
		// What the peer has sent and we have not received: next_sent 20 while we expect 17 gives a
		// gap of 3.
		if (less_eq(mod(l->next_in_no), msg_next_sent(m)))
			rec_gap = mod(msg_next_sent(m) - mod(l->next_in_no));
		u32 max_pkt_ack = msg_max_pkt(m);
		// The peer confirms the size of a probe that got through, so max_pkt rises to it and the
		// probe count for the next size starts at 0.
		if (max_pkt_ack > l->max_pkt) {
			l->max_pkt = max_pkt_ack < l->max_pkt_target ? max_pkt_ack : l->max_pkt_target;
			l->max_pkt_probes = 0;
		}
		max_pkt_ack = 0;
		if (msg_probe(m)) {
			l->stats.recv_probes++;
			if (msg_size(m) > TIPC_PROTO_MSG_SIZE)
				max_pkt_ack = msg_size(m);
		}
		if (l->owner->bclink.supported)
			tipc_bcast_check_gap(l->owner, msg_last_bcast(m));
		// The reply is not itself a probe, so two links do not keep answering each other. It
		// returns the size of an enlarged probe.
		if (rec_gap || msg_probe(m))
			tipc_link_send_proto_msg(l, STATE_MSG, 0, rec_gap, 0, 0, max_pkt_ack);
		if (msg_seq_gap(m)) {
			l->stats.recv_nacks++;
			// The acknowledgement in this message was handled before this call, so first_out is
			// the first packet the peer lacks.
			tipc_link_retransmit(l, l->first_out, msg_seq_gap(m));
		}
		break;
	}
	default:
		break;
	}
	kfree_skb(buf);
}

skbuff* tipc_link_cmd_config(const void* req_tlv_area, int req_tlv_space, u16 cmd)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_LINK_CONFIG, sizeof(u32) + 1))
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	auto* area = static_cast<const unsigned char*>(req_tlv_area);
	tipc_tlv_desc tlv;
	memcpy(&tlv, area, sizeof(tlv));
	u32 vlen = ntohs(tlv.tlv_len) - sizeof(tlv);
	const char* name = reinterpret_cast<const char*>(area + sizeof(tlv) + sizeof(u32));
	// The terminator must lie inside the TLV, or the string comparison below would run past it.
	if (!memchr(name, 0, vlen - sizeof(u32)))
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	u32 new_value;
	memcpy(&new_value, area + sizeof(tlv), sizeof(new_value));
	new_value = ntohl(new_value);
	if (!strcmp(name, tipc_bclink_name)) {
		// The window is the one setting the broadcast link takes, and zero means it was accepted.
		if (cmd == TIPC_CMD_SET_LINK_WINDOW && !tipc_bcast_set_window(new_value))
			return tipc_cfg_reply_none();
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (cannot change setting on broadcast link)");
	}
	// Stays in place for an unknown command or a value out of range.
	int res = -EINVAL;
	{
		bh_guard bh;
		read_lock_guard ng(&tipc_net_lock);
		tipc_node* n;
		tipc_link* l = tipc_link_find_by_name(name, &n);
		if (!l)
			return tipc_cfg_reply_error_string("link not found");
		spin_guard g(&n->lock);
		switch (cmd) {
		case TIPC_CMD_SET_LINK_TOL:
			if (new_value >= TIPC_MIN_LINK_TOL && new_value <= TIPC_MAX_LINK_TOL) {
				tipc_link_set_supervision(l, new_value);
				// Tells the peer the new tolerance at once; other STATE messages carry 0, which
				// the peer ignores.
				tipc_link_send_proto_msg(l, STATE_MSG, 0, 0, new_value, 0, 0);
				res = 0;
			}
			break;
		case TIPC_CMD_SET_LINK_PRI:
			if (new_value <= TIPC_MAX_LINK_PRI) {
				// Stored first, since the message takes the priority from the link.
				l->priority = new_value;
				tipc_link_send_proto_msg(l, STATE_MSG, 0, 0, 0, new_value, 0);
				res = 0;
			}
			break;
		case TIPC_CMD_SET_LINK_WINDOW:
			if (new_value >= TIPC_MIN_LINK_WIN && new_value <= TIPC_MAX_LINK_WIN) {
				// The window limits only our own sending, so the peer is not told.
				tipc_link_set_window(l, new_value);
				res = 0;
			}
			break;
		}
	}
	if (res)
		return tipc_cfg_reply_error_string("cannot change link setting");
	return tipc_cfg_reply_none();
}

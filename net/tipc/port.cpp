// TIPC ports: creation and deletion, local delivery, rejection of
// undeliverable messages, connection-manager messages (probes and
// acknowledgements), connections, publications and the sends of user
// sections and of prepared buffers, and the configuration's port list.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/net/tipc_ref.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Each port carries a header template that connects and sends fill in and outgoing messages copy.
// Incoming buffers reach a port through its dispatcher, which runs with the port lock held; for
// in-kernel users it only queues them, and a deferred pass later runs the callbacks unlocked. A
// message that cannot be taken goes back to its origin with an error code. Probes, aborts and
// acknowledgements are built under the port lock but dispatched after its release, because
// delivery can lock a port again. The list of all ports has a separate lock, which also covers
// each port's wait_list removal.
spinlock_t port_list_lock;
list_head ports = { &ports, &ports };

u32 port_out_seqno(tipc_port* p) { return msg_transp_seqno(&p->phdr); }

// Must run after the message that uses the current number is built. A short header, or two
// addresses that differ only in their low 11 bits, leaves the number alone: <1.1.1> and <1.1.2>
// differ by 3, and 3 >> 11 is 0, while <1.1.1> and <1.2.1> differ by 0x3000, which gives 6 and
// counts.
void tipc_port_next_out_seq(tipc_port* p)
{
	tipc_msg* m = &p->phdr;
	if (!msg_short(m) && ((msg_orignode(m) ^ msg_destnode(m)) >> 11))
		msg_set_transp_seqno(m, msg_transp_seqno(m) + 1);
}

// Connection aborts travel one level above the port's own importance, capped at critical, so that
// congestion is less likely to hold them back than the data they follow.
u32 bumped_importance(tipc_port* p)
{
	u32 imp = msg_importance(&p->phdr);
	return imp < TIPC_CRITICAL_IMPORTANCE ? imp + 1 : imp;
}

// Builds a header-only message. usr is either CONN_MANAGER or an importance level, since both
// share one header field, and ack lands in the message count that CONN_ACK handling reads. Returns
// null when no buffer can be had.
skbuff* tipc_port_build_proto_msg(u32 destport, u32 destnode, u32 origport, u32 orignode, u32 usr, u32 type, u32 err,
	u32 seqno, u32 ack)
{
	skbuff* buf = tipc_buf_acquire(LONG_H_SIZE);
	if (!buf)
		return nullptr;
	tipc_msg* msg = buf_msg(buf);
	tipc_msg_init(msg, usr, type, LONG_H_SIZE, destnode);
	msg_set_errcode(msg, err);
	msg_set_destport(msg, destport);
	msg_set_origport(msg, origport);
	msg_set_orignode(msg, orignode);
	msg_set_transp_seqno(msg, seqno);
	msg_set_msgcnt(msg, ack);
	skb_put(buf, LONG_H_SIZE);
	return buf;
}

// An abort that seems to come from the peer, for the port itself.
skbuff* tipc_port_self_abort_msg(tipc_port* p, u32 err)
{
	if (!p->connected)
		return nullptr;
	// Origin and destination are swapped compared with a real send, and the sequence number is the
	// one expected next from the peer, so the port takes the abort as the peer's next message.
	return tipc_port_build_proto_msg(p->ref, tipc_own_addr, port_peerport(p), port_peernode(p), bumped_importance(p),
		TIPC_CONN_MSG, err, p->last_in_seqno + 1, 0);
}

// The mirror of the self abort: it is addressed to the peer and carries this port's own outgoing
// sequence number. An unconnected port has nobody to tell and yields null.
skbuff* port_build_peer_abort_msg(tipc_port* p, u32 err)
{
	if (!p->connected)
		return nullptr;
	return tipc_port_build_proto_msg(port_peerport(p), port_peernode(p), p->ref, tipc_own_addr, bumped_importance(p),
		TIPC_CONN_MSG, err, port_out_seqno(p), 0);
}

// The timer carries the reference and not a pointer, so a port deleted in the meantime is simply
// not found. One interval passes between a probe and the verdict: the first expiry sends the
// probe, and the next one aborts if nothing has confirmed the connection since.
void tipc_port_probe_timeout(unsigned long ref)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return;
	// Disconnecting does not stop the timer; a pending expiry ends here and is not armed again.
	if (!p->connected) {
		tipc_port_unlock(p);
		return;
	}
	skbuff* buf;
	if (p->probing_state == TIPC_CONN_PROBING) {
		// No answer since the last probe.
		buf = tipc_port_self_abort_msg(p, TIPC_ERR_NO_PORT);
	} else {
		buf = tipc_port_build_proto_msg(port_peerport(p), port_peernode(p), p->ref, tipc_own_addr, CONN_MANAGER,
			CONN_PROBE, TIPC_OK, port_out_seqno(p), 0);
		// The probe has taken the current number, so the step comes after the build. The peer
		// advances its last_in_seqno for routed probes in the same way, and a skipped step would
		// make the next message look out of order.
		tipc_port_next_out_seq(p);
		p->probing_state = TIPC_CONN_PROBING;
		mod_timer(&p->timer, jiffies + msecs_to_jiffies(p->probing_interval));
	}
	tipc_port_unlock(p);
	tipc_net_dispatch(buf);
}

// Ends the watch on the peer node (connected ports; harmless otherwise).
void cancel_node_watch(tipc_port* p) { tipc_nodesub_cancel(&p->subscription); }

// Contact with the peer node of a connection is lost: the connection ends
// at once with an abort that seems to come from the peer, rather than
// after the next unanswered probe an hour later.
void tipc_port_node_down(unsigned long ref)
{
	tipc_port* p = tipc_port_lock(static_cast<u32>(ref));
	if (!p)
		return;
	skbuff* buf = tipc_port_self_abort_msg(p, TIPC_ERR_NO_NODE);
	// The abort is addressed to this very port, and its delivery takes the same lock, so the lock
	// has to be dropped before dispatch.
	tipc_port_unlock(p);
	tipc_net_dispatch(buf);
}

// The largest message the path to a node carries; the link layer answers
// for other nodes.
u32 port_max_pkt_to(u32 node, u32 selector) { return tipc_link_max_pkt_to(node, selector); }

// Copies sections after a header into a new buffer: the data size, or a
// negative error.
int port_build_from_sections(tipc_port* p, tipc_msg* hdr, const iovec* msg_sect, unsigned num_sect, skbuff** bufp)
{
	*bufp = nullptr;
	u32 dsz = 0;
	for (unsigned i = 0; i < num_sect; i++) {
		if (msg_sect[i].iov_len > TIPC_MAX_USER_MSG_SIZE)
			return -EINVAL;
		// Both the section and the running total are checked against the limit, so the sum stays
		// small enough on every pass that the 32-bit addition cannot wrap.
		dsz += msg_sect[i].iov_len;
		if (dsz > TIPC_MAX_USER_MSG_SIZE)
			return -EINVAL;
	}
	u32 hsz = msg_hdr_sz(hdr);
	// The size goes into the port's template before the header is copied out, so the copy in the
	// buffer already has it.
	msg_set_size(hdr, hsz + dsz);
	skbuff* buf = tipc_buf_acquire(hsz + dsz);
	if (!buf)
		return -ENOMEM;
	unsigned char* to = skb_put(buf, hsz + dsz);
	memcpy(to, hdr, hsz);
	to += hsz;
	// Ports with a user_port belong to in-kernel users and are copied directly. Others bring
	// user-space sections, whose copy can fault; the half-filled buffer is then freed and *bufp
	// stays null, which is how callers tell failure from an empty message of size 0.
	if (p->user_port) {
		for (unsigned i = 0; i < num_sect; i++) {
			// An in-kernel user's sections are its own memory.
			memcpy(to, msg_sect[i].iov_base.unchecked(), msg_sect[i].iov_len);
			to += msg_sect[i].iov_len;
		}
	} else if (dsz && memcpy_fromiovecend(to, msg_sect, 0, dsz)) {
		kfree_skb(buf);
		return -EFAULT;
	}
	*bufp = buf;
	return dsz;
}

// The delivery call takes over the buffer and returns the data size; without a buffer, res holds
// the negative error.
int tipc_port_deliver_local_iov(tipc_port* sender, const iovec* msg_sect, unsigned num_sect)
{
	skbuff* buf;
	int res = port_build_from_sections(sender, &sender->phdr, msg_sect, num_sect, &buf);
	if (buf)
		return tipc_port_recv_msg(buf);
	return res;
}

int port_send_iov_to(tipc_port* sender, u32 destnode, const iovec* msg_sect, unsigned num_sect)
{
	if (destnode == tipc_own_addr)
		return tipc_port_deliver_local_iov(sender, msg_sect, num_sect);
	skbuff* buf;
	int res = port_build_from_sections(sender, &sender->phdr, msg_sect, num_sect, &buf);
	if (buf) {
		// Only congestion is passed back, so that the caller can wait or drop. For other routing
		// results the send still reports the full data size.
		int sent = tipc_net_route_remote(buf, destnode, msg_link_selector(&sender->phdr));
		if (sent == -EAGAIN)
			return sent;
	}
	return res;
}

int tipc_port_reject_iov(tipc_port* p, const iovec* msg_sect, unsigned num_sect, u32 err)
{
	skbuff* buf;
	int res = port_build_from_sections(p, &p->phdr, msg_sect, num_sect, &buf);
	if (!buf)
		return res;
	// The sender learns of the failure from the returned message, which
	// carries at most 1024 bytes: the send itself took all of its data.
	tipc_reject_msg(buf, err);
	return res;
}

// Makes room for a header in front of a prepared buffer.
int port_push_header(skbuff* buf, const tipc_msg* hdr, u32 hsz)
{
	// The header is written into the buffer's own head, so there must be room for it and the data
	// must not be shared with a clone, which would otherwise see the bytes in front of its data
	// change. Expanding gives the buffer a private head with hsz more bytes of room.
	if (skb_headroom(buf) < static_cast<int>(hsz) || skb_cloned(buf) || skb_shared(buf))
		if (pskb_expand_head(buf, hsz, 0, GFP_ATOMIC))
			return -ENOMEM;
	memcpy(skb_push(buf, hsz), hdr, hsz);
	return 0;
}

// Takes over the buffer. As with sections, -EAGAIN is the one routing result the caller sees;
// otherwise the answer is the data size.
int port_send_buf_to(skbuff* buf, u32 destnode, u32 selector, u32 dsz)
{
	if (destnode == tipc_own_addr)
		return tipc_port_recv_msg(buf);
	int sent = tipc_net_route_remote(buf, destnode, selector);
	return sent == -EAGAIN ? sent : static_cast<int>(dsz);
}

// Native users: messages queued for the deferred dispatcher.
spinlock_t queue_lock;
// A singly linked FIFO through skb->next, guarded by queue_lock. The tail is meaningful only while
// the head is set, because the dispatcher empties the queue by clearing the head alone.
skbuff* msg_queue_head;
skbuff* msg_queue_tail;

void tipc_port_user_dispatch(unsigned long);

// Runs as a port's dispatcher with the port lock held, so it must not call the user here.
// Accepting is unconditional: the queue owns the buffer from now on, and TIPC_OK keeps the caller
// from rejecting it.
u32 tipc_port_queue_for_user(tipc_port*, skbuff* buf)
{
	bool was_empty;
	{
		bh_guard bh;
		spin_guard g(&queue_lock);
		buf->next = nullptr;
		was_empty = !msg_queue_head;
		if (was_empty)
			msg_queue_head = buf;
		else
			msg_queue_tail->next = buf;
		msg_queue_tail = buf;
	}
	// One signal drains the whole queue, so only the message that makes it non-empty asks for one.
	// If three messages arrive before the dispatcher runs, the first signals and the other two are
	// picked up in the same pass.
	if (was_empty)
		(void)tipc_k_signal(tipc_port_user_dispatch, 0);
	return TIPC_OK;
}

void tipc_port_wakeup_signal(unsigned long ref)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return;
	// The callback and handle are copied under the lock and used after it, because the callback
	// may send on this port or lock it in some other way.
	tipc_continue_event cb = p->user_port ? p->user_port->continue_event_cb : nullptr;
	void* uh = p->user_port ? p->user_port->usr_handle : nullptr;
	tipc_port_unlock(p);
	if (cb)
		cb(uh, ref);
}

// Called with the port lock held when an acknowledgement ends congestion, so the user's callback
// is deferred to a signal that looks the port up again.
void tipc_port_wakeup(tipc_port* p) { (void)tipc_k_signal(tipc_port_wakeup_signal, p->ref); }

// Hands one queued message to its user's callback. State is sampled under the port lock and the
// lock is dropped before any callback. Callbacks get the address of buf: one that keeps the buffer
// sets the pointer to null, and whatever is left is freed afterwards. Messages no callback takes
// are rejected, unless they already carry an error.
void port_dispatch_one(skbuff* buf)
{
	tipc_msg* msg = buf_msg(buf);
	u32 dref = msg_destport(msg);
	u32 dsz = msg_data_sz(msg);
	unsigned char* data = msg_data(msg);
	tipc_portid orig = { msg_origport(msg), msg_orignode(msg) };
	if (msg_type(msg) > TIPC_DIRECT_MSG) {
		tipc_reject_msg(buf, TIPC_ERR_NO_PORT);
		return;
	}
	tipc_port* p = tipc_port_lock(dref);
	if (!p) {
		tipc_reject_msg(buf, TIPC_ERR_NO_PORT);
		return;
	}
	tipc_user_port* up = p->user_port;
	void* usr_handle = up->usr_handle;
	int connected = p->connected;
	int published = p->published;
	u32 peer_port = port_peerport(p), peer_node = port_peernode(p);
	bool from_peer = orig.ref == peer_port && orig.node == peer_node;
	// A named message holds a single instance, so its range is that instance twice: instance 7
	// becomes 7 to 7. A multicast brings its real upper bound.
	tipc_name_seq dseq = { msg_nametype(msg), msg_nameinst(msg),
		msg_type(msg) == TIPC_NAMED_MSG ? msg_nameinst(msg) : msg_nameupper(msg) };
	// This is one of the user's own messages coming back, or a connection abort. Without a
	// suitable callback it is just freed, since errors are not answered with errors.
	if (msg_errcode(msg)) {
		u32 err = msg_errcode(msg);
		switch (msg_type(msg)) {
		case TIPC_CONN_MSG: {
			tipc_conn_shutdown_event cb = up->conn_err_cb;
			tipc_port_unlock(p);
			if (!cb || !connected || !from_peer)
				break;
			// The port is disconnected before the user hears of it, so the callback already finds
			// it unconnected and may reuse or delete it.
			tipc_disconnect(dref);
			cb(usr_handle, dref, &buf, data, dsz, err);
			break;
		}
		case TIPC_DIRECT_MSG: {
			tipc_msg_err_event cb = up->err_cb;
			tipc_port_unlock(p);
			if (!cb || connected)
				break;
			cb(usr_handle, dref, &buf, data, dsz, err, &orig);
			break;
		}
		default: {
			tipc_named_msg_err_event cb = up->named_err_cb;
			tipc_port_unlock(p);
			if (!cb || connected)
				break;
			cb(usr_handle, dref, &buf, data, dsz, err, &dseq);
			break;
		}
		}
		if (buf)
			kfree_skb(buf);
		return;
	}
	switch (msg_type(msg)) {
	case TIPC_CONN_MSG: {
		tipc_conn_msg_event cb = up->conn_msg_cb;
		tipc_port_unlock(p);
		if (!cb)
			break;
		// The first connection message to an unconnected port connects it to the sender. If that
		// is refused, for example because the port has published names, the message is rejected
		// below.
		if (!connected) {
			if (tipc_connect2port(dref, &orig))
				break;
		} else if (!from_peer) {
			break;
		}
		// The lock was dropped for the connect, so the port is looked up again and may be gone by
		// now. The count is taken out under the lock and acknowledged after it, as
		// tipc_acknowledge locks the port itself.
		if (tipc_port* pp = tipc_port_lock(dref)) {
			u32 unacked = ++pp->conn_unacked;
			tipc_port_unlock(pp);
			if (unacked >= TIPC_FLOW_CONTROL_WIN)
				tipc_acknowledge(dref, unacked);
		}
		cb(usr_handle, dref, &buf, data, dsz);
		if (buf)
			kfree_skb(buf);
		return;
	}
	case TIPC_DIRECT_MSG: {
		tipc_msg_event cb = up->msg_cb;
		tipc_port_unlock(p);
		if (!cb || connected)
			break;
		cb(usr_handle, dref, &buf, data, dsz, msg_importance(msg), &orig);
		if (buf)
			kfree_skb(buf);
		return;
	}
	default: {
		tipc_named_msg_event cb = up->named_msg_cb;
		tipc_port_unlock(p);
		// Named and multicast messages need a port that still has names. One queued before the
		// last name was withdrawn goes back to its sender.
		if (!cb || connected || !published)
			break;
		cb(usr_handle, dref, &buf, data, dsz, msg_importance(msg), &orig, &dseq);
		if (buf)
			kfree_skb(buf);
		return;
	}
	}
	tipc_reject_msg(buf, TIPC_ERR_NO_PORT);
}

void tipc_port_user_dispatch(unsigned long)
{
	skbuff* buf;
	{
		bh_guard bh;
		spin_guard g(&queue_lock);
		buf = msg_queue_head;
		// The whole chain is detached in one step, so it can be walked without the lock, and the
		// next arrival sees an empty queue and signals again.
		msg_queue_head = nullptr;
	}
	while (buf) {
		// The link is read first because the dispatch consumes the buffer.
		skbuff* next = buf->next;
		buf->next = nullptr;
		port_dispatch_one(buf);
		buf = next;
	}
}

// Writes one line for the port; the caller holds the port lock, which keeps the publication list
// still while it is walked. A name range of one instance prints as {type,instance}, a wider one as
// {type,lower,upper}.
void port_print(tipc_port* p, tipc_print_buf* buf)
{
	tipc_printf(buf, "%-10u:", p->ref);
	if (p->connected) {
		u32 dport = port_peerport(p), dnode = port_peernode(p);
		tipc_printf(buf, " connected to <%u.%u.%u:%u>", tipc_zone_num(dnode), tipc_cluster_num(dnode), tipc_node_num(dnode),
			dport);
		if (p->conn_type)
			tipc_printf(buf, " via {%u,%u}", p->conn_type, p->conn_instance);
	} else if (p->published) {
		tipc_printf(buf, " bound to");
		for (tipc_publication* publ : list_items(&p->publications, &tipc_publication::pport_list)) {
			if (publ->lower == publ->upper)
				tipc_printf(buf, " {%u,%u}", publ->type, publ->lower);
			else
				tipc_printf(buf, " {%u,%u,%u}", publ->type, publ->lower, publ->upper);
		}
	}
	tipc_printf(buf, "\n");
}

} // namespace

tipc_port* tipc_port_lock(u32 ref) { return static_cast<tipc_port*>(tipc_ref_lock_object(ref)); }

// Undoes tipc_port_lock, which also leaves bottom halves disabled. The spinlock goes first: with
// bottom halves enabled earlier, one could run on this CPU and spin on a lock its own CPU holds.
void tipc_port_unlock(tipc_port* p) __no_lock_analysis
{
	spin_unlock(p->lock);
	local_bh_enable();
}

// Takes no lock, so the caller has to keep the port from being deleted while it uses the pointer.
tipc_port* tipc_port_deref(u32 ref) { return static_cast<tipc_port*>(tipc_ref_deref(ref)); }

// Returns the new port locked, or null. The caller finishes its set-up and then calls
// tipc_port_unlock, so no message is delivered to a half-built port even though its reference
// already exists.
tipc_port* tipc_createport_raw(void* usr_handle, tipc_dispatcher dispatcher, tipc_wakeup_fn wakeup, u32 importance)
{
	auto* p = kzalloc_obj<tipc_port>(GFP_ATOMIC);
	if (!p) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Port creation failed, no memory\n");
		return nullptr;
	}
	u32 ref = tipc_ref_alloc(p, &p->lock);
	if (!ref) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Port creation failed, reference table exhausted\n");
		kfree(p);
		return nullptr;
	}
	p->usr_handle = usr_handle;
	p->max_pkt = 1500;
	p->ref = ref;
	tipc_msg* msg = &p->phdr;
	tipc_msg_init(msg, importance, TIPC_NAMED_MSG, LONG_H_SIZE, 0);
	msg_set_origport(msg, ref);
	// A connection starts sending at 42 (see tipc_connect2port), so 41 as the last number received
	// makes the peer's first routed message the expected one.
	p->last_in_seqno = 41;
	p->sent = 1;
	INIT_LIST_HEAD(&p->wait_list);
	INIT_LIST_HEAD(&p->publications);
	p->dispatcher = dispatcher;
	p->wakeup = wakeup;
	setup_timer(&p->timer, tipc_port_probe_timeout, ref);
	{
		// The port lock is still held with bottom halves disabled, hence no bh_guard here as in
		// the other users of the list.
		spin_guard g(&port_list_lock);
		list_add_tail(&p->port_list, &ports);
	}
	return p;
}

int tipc_deleteport(u32 ref)
{
	// Withdraws every name first, and before the lock is taken, because tipc_withdraw locks the
	// port itself.
	tipc_withdraw(ref, 0, nullptr);
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	// From here on, lookups by reference fail, so timers, node events and deliveries that start
	// later no longer reach the port.
	tipc_ref_release(ref);
	tipc_port_unlock(p);
	// Waits for a running probe handler to finish. That handler may itself be waiting for the port
	// lock, so this must come after the unlock, and before the port is freed.
	del_timer_sync(&p->timer);
	// The peer is told with an abort built from the port's header, so this happens while p still
	// exists; the message itself is a separate buffer and is sent after the free.
	skbuff* buf = port_build_peer_abort_msg(p, TIPC_ERR_NO_PORT);
	cancel_node_watch(p);
	if (p->user_port) {
		tipc_reg_remove_port(p->user_port);
		kfree(p->user_port);
	}
	{
		bh_guard bh;
		spin_guard g(&port_list_lock);
		list_del(&p->port_list);
		list_del(&p->wait_list);
	}
	kfree(p);
	tipc_net_dispatch(buf);
	return 0;
}

int tipc_createport(u32 user_ref, void* usr_handle, unsigned importance, tipc_msg_err_event error_cb,
	tipc_named_msg_err_event named_error_cb, tipc_conn_shutdown_event conn_error_cb, tipc_msg_event msg_cb,
	tipc_named_msg_event named_msg_cb, tipc_conn_msg_event conn_msg_cb, tipc_continue_event continue_event_cb,
	u32* portref)
{
	auto* up = kzalloc_obj<tipc_user_port>(GFP_ATOMIC);
	if (!up) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Port creation failed, no memory\n");
		return -ENOMEM;
	}
	tipc_port* p = tipc_createport_raw(nullptr, tipc_port_queue_for_user, tipc_port_wakeup, importance);
	if (!p) {
		kfree(up);
		return -ENOMEM;
	}
	// The port is still locked from its creation. The user_port has to be in place before the
	// unlock, since dispatching reads it without a check.
	p->user_port = up;
	up->user_ref = user_ref;
	up->usr_handle = usr_handle;
	up->ref = p->ref;
	up->err_cb = error_cb;
	up->named_err_cb = named_error_cb;
	up->conn_err_cb = conn_error_cb;
	up->msg_cb = msg_cb;
	up->named_msg_cb = named_msg_cb;
	up->conn_msg_cb = conn_msg_cb;
	up->continue_event_cb = continue_event_cb;
	INIT_LIST_HEAD(&up->uport_list);
	(void)tipc_reg_add_port(up);
	*portref = p->ref;
	tipc_port_unlock(p);
	return 0;
}

// Takes over the buffer and returns its data size, even when the message is rejected.
int tipc_port_recv_msg(skbuff* buf)
{
	tipc_msg* msg = buf_msg(buf);
	u32 destport = msg_destport(msg);
	// Read now because the buffer may be gone by the time the function returns.
	u32 dsz = msg_data_sz(msg);
	if (!destport) {
		tipc_net_dispatch(buf);
		return dsz;
	}
	u32 err = TIPC_ERR_NO_PORT;
	if (tipc_port* p = tipc_port_lock(destport)) {
		// A connected port takes messages only from its peer: the message must be a connection
		// message and both the origin port and node must match. An unconnected port leaves the
		// decision to its dispatcher, which owns the buffer once it returns zero.
		if (p->connected &&
			(!msg_connected(msg) || port_peerport(p) != msg_origport(msg) || port_peernode(p) != msg_orignode(msg)))
			err = TIPC_ERR_NO_PORT;
		else
			err = p->dispatcher(p, buf);
		tipc_port_unlock(p);
	}
	// Done after the unlock, since rejecting a connection message locks the destination port
	// again.
	if (err)
		tipc_reject_msg(buf, err);
	return dsz;
}

// Consumes buf and sends its start back to the origin with an error code. The caller must not hold
// the destination port's lock. Returns the data size after the cap, whether or not anything was
// sent back.
int tipc_reject_msg(skbuff* buf, u32 err)
{
	skb_ref held = skb_ref::adopt(buf);
	tipc_msg* msg = buf_msg(buf);
	u32 data_sz = msg_data_sz(msg);
	if (data_sz > TIPC_MAX_REJECT_DATA)
		data_sz = TIPC_MAX_REJECT_DATA;
	u32 imp = msg_importance(msg);
	if (msg_connected(msg) && imp < TIPC_CRITICAL_IMPORTANCE)
		imp++;
	// Ends the exchange: a message that is already a return, or whose sender asked for no returns,
	// is dropped. Otherwise two ports that both refuse a message could send it to and fro without
	// end.
	if (msg_errcode(msg) || msg_dest_droppable(msg))
		return data_sz;
	u32 hdr_sz = msg_is_mcast(msg) ? MCAST_H_SIZE : LONG_H_SIZE;
	skbuff* rbuf = tipc_buf_acquire(data_sz + hdr_sz);
	if (rbuf) {
		tipc_msg* rmsg = reinterpret_cast<tipc_msg*>(skb_put(rbuf, data_sz + hdr_sz));
		tipc_msg_init(rmsg, imp, msg_type(msg), hdr_sz, msg_orignode(msg));
		msg_set_errcode(rmsg, err);
		// Origin and destination change places, so the return reaches the sending port and appears
		// to come from the port that was addressed.
		msg_set_destport(rmsg, msg_origport(msg));
		msg_set_origport(rmsg, msg_destport(msg));
		// A short header has no node words, so the address to answer from is this node's own.
		msg_set_orignode(rmsg, msg_short(msg) ? tipc_own_addr : msg_destnode(msg));
		msg_set_size(rmsg, data_sz + hdr_sz);
		// A short header has no name words: what follows it is data.
		if (msg_hdr_sz(msg) >= LONG_H_SIZE) {
			msg_set_nametype(rmsg, msg_nametype(msg));
			msg_set_nameinst(rmsg, msg_nameinst(msg));
		}
		if (msg_is_mcast(msg) && msg_hdr_sz(msg) >= MCAST_H_SIZE)
			msg_set_nameupper(rmsg, msg_nameupper(msg));
		memcpy(msg_data(rmsg), msg_data(msg), data_sz);
	}
	// An undeliverable connection message breaks the connection at both ends: the peer gets the
	// returned message, and the local port, if it still exists and is connected, gets an abort of
	// its own.
	if (msg_connected(msg)) {
		skbuff* abuf = nullptr;
		if (tipc_port* p = tipc_port_lock(msg_destport(msg))) {
			if (p->connected)
				abuf = tipc_port_self_abort_msg(p, err);
			tipc_port_unlock(p);
		}
		tipc_net_dispatch(abuf);
	}
	// Everything needed has been copied out of msg by now; it points into this buffer and must not
	// be used below.
	held.reset();
	tipc_net_dispatch(rbuf);
	return data_sz;
}

void tipc_port_recv_conn_mgr(skbuff* buf)
{
	skb_ref held = skb_ref::adopt(buf);
	tipc_msg* msg = buf_msg(buf);
	u32 destport = msg_destport(msg), orignode = msg_orignode(msg), origport = msg_origport(msg);
	u32 err = TIPC_OK;
	skbuff* r_buf = nullptr;
	skbuff* abort_buf = nullptr;
	tipc_port* p = tipc_port_lock(destport);
	if (!p) {
		err = TIPC_ERR_NO_PORT;
		goto reply;
	}
	if (p->connected) {
		if (port_peernode(p) != orignode || port_peerport(p) != origport) {
			err = TIPC_ERR_NO_PORT;
		} else if (msg_routed(msg) && msg_transp_seqno(msg) != p->last_in_seqno + 1) {
			err = TIPC_ERR_NO_PORT;
			abort_buf = tipc_port_self_abort_msg(p, err);
		} else {
			if (msg_routed(msg))
				p->last_in_seqno++;
			if (msg_type(msg) == CONN_ACK) {
				// An acknowledgement never covers more than was sent: a
				// larger count would leave acked past sent and the
				// difference wrapped, the port congested for good.
				u32 outstanding = p->sent - p->acked;
				u32 count = msg_msgcnt(msg);
				// With 600 sent and 100 acknowledged, 500 are outstanding: a count of 200 moves
				// acked to 300, and a count of 700 moves it only to 600.
				p->acked += count < outstanding ? count : outstanding;
				// The flag marks a sender that was refused. It is cleared and the wakeup given
				// only once the window has really opened, and the wakeup runs under the port lock.
				if (p->congested && !tipc_port_congested(p)) {
					p->congested = 0;
					if (p->wakeup)
						p->wakeup(p);
				}
				tipc_port_unlock(p);
				return;
			}
		}
	} else if (p->published) {
		// A port that has published names cannot be one end of a connection. One with neither a
		// connection nor names leaves err at zero, so a probe to it is still answered.
		err = TIPC_ERR_NO_PORT;
	}
	if (!err) {
		if (msg_type(msg) == CONN_PROBE)
			r_buf = tipc_port_build_proto_msg(origport, orignode, destport, tipc_own_addr, CONN_MANAGER,
				CONN_PROBE_REPLY, TIPC_OK, port_out_seqno(p), 0);
		// A probe from the peer proves it alive just as a reply does, so either one keeps the next
		// timeout from aborting.
		p->probing_state = TIPC_CONN_CONFIRMED;
		tipc_port_next_out_seq(p);
	}
	tipc_port_unlock(p);
reply:
	if (err)
		r_buf = tipc_port_build_proto_msg(origport, orignode, destport, tipc_own_addr, TIPC_HIGH_IMPORTANCE,
			TIPC_CONN_MSG, err, 0, 0);
	tipc_net_dispatch(r_buf);
	tipc_net_dispatch(abort_buf);
}

// Consumes buf and empties the port list. Without a list from the caller, the destinations are
// looked up from the name range in the message header.
void tipc_port_recv_mcast(skbuff* buf, tipc_port_list* dp)
{
	tipc_port_list dports = {};
	tipc_msg* msg = buf_msg(buf);
	if (!dp) {
		dp = &dports;
		tipc_name_mc_lookup(msg_nametype(msg), msg_namelower(msg), msg_nameupper(msg), TIPC_CLUSTER_SCOPE, dp);
	}
	int count = dp->count;
	// A single destination gets the original buffer, which saves the copy; clearing buf keeps it
	// from being freed below.
	if (count == 1) {
		msg_set_destport(msg, dp->ports[0]);
		tipc_port_recv_msg(buf);
		buf = nullptr;
	} else if (count > 1) {
		tipc_port_list* item = dp;
		for (int i = 0; i < count; i++) {
			// The list is a chain of nodes holding PLSIZE ports each: destination i sits in slot i
			// % PLSIZE, and the walk moves to the next node each time that slot returns to 0.
			if (i && !(i % PLSIZE))
				item = item->next;
			if (!item)
				break;
			// Each destination gets its own copy: the header is rewritten.
			skbuff* b = skb_copy(buf, GFP_ATOMIC);
			if (!b) {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Unable to deliver multicast message(s)\n");
				break;
			}
			msg_set_destport(buf_msg(b), item->ports[i % PLSIZE]);
			tipc_port_recv_msg(b);
		}
	}
	if (buf)
		kfree_skb(buf);
	tipc_port_list_free(dp);
}

// Identity, settings ------------------------------------------------------------------

int tipc_ownidentity(u32 ref, tipc_portid* id)
{
	id->ref = ref;
	id->node = tipc_own_addr;
	return 0;
}

tipc_port* tipc_get_port(u32 ref) { return tipc_port_deref(ref); }
int tipc_ref_valid(u32 ref) { return tipc_ref_deref(ref) != nullptr; }

// Null can mean an unknown port or an empty handle. Ports made by tipc_createport give null too,
// because their user's handle is kept in user_port.
void* tipc_get_handle(u32 ref)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return nullptr;
	void* h = p->usr_handle;
	tipc_port_unlock(p);
	return h;
}

// Writes *peer only on success; an unconnected port returns -ENOTCONN and leaves it untouched.
int tipc_peer(u32 ref, tipc_portid* peer)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	int res = -ENOTCONN;
	if (p->connected) {
		peer->ref = port_peerport(p);
		peer->node = port_peernode(p);
		res = 0;
	}
	tipc_port_unlock(p);
	return res;
}

int tipc_isconnected(u32 ref, int* isconnected)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	*isconnected = p->connected;
	tipc_port_unlock(p);
	return 0;
}

namespace {

// Runs f with the port locked and returns its result, or -EINVAL for an unknown port. f must not
// sleep or lock the same port again.
template <typename F>
int with_port(u32 ref, F f)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	int res = f(p);
	tipc_port_unlock(p);
	return res;
}

} // namespace

int tipc_portimportance(u32 ref, unsigned* importance)
{
	return with_port(ref, [&](tipc_port* p) { *importance = msg_importance(&p->phdr); return 0; });
}

int tipc_set_portimportance(u32 ref, unsigned imp)
{
	if (imp > TIPC_CRITICAL_IMPORTANCE)
		return -EINVAL;
	return with_port(ref, [&](tipc_port* p) { msg_set_importance(&p->phdr, imp); return 0; });
}

int tipc_portunreliable(u32 ref, unsigned* isunreliable)
{
	return with_port(ref, [&](tipc_port* p) { *isunreliable = msg_src_droppable(&p->phdr); return 0; });
}

// Sets the source-droppable flag, which makes a congested tipc_send report the data as sent
// instead of returning -EAGAIN.
int tipc_set_portunreliable(u32 ref, unsigned isunreliable)
{
	return with_port(ref, [&](tipc_port* p) { msg_set_src_droppable(&p->phdr, isunreliable != 0); return 0; });
}

int tipc_portunreturnable(u32 ref, unsigned* isunrejectable)
{
	return with_port(ref, [&](tipc_port* p) { *isunrejectable = msg_dest_droppable(&p->phdr); return 0; });
}

// Sets the destination-droppable flag, on which tipc_reject_msg drops an undeliverable message
// instead of returning it.
int tipc_set_portunreturnable(u32 ref, unsigned isunrejectable)
{
	return with_port(ref, [&](tipc_port* p) { msg_set_dest_droppable(&p->phdr, isunrejectable != 0); return 0; });
}

// Names ------------------------------------------------------------------------------

int tipc_publish(u32 ref, unsigned scope, const tipc_name_seq* seq)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	int res = -EINVAL;
	if (!p->connected && seq->upper >= seq->lower && scope >= TIPC_ZONE_SCOPE && scope <= TIPC_NODE_SCOPE) {
		// Gives each publication of the port its own key: with ref 5000 and two names published so
		// far, the key is 5003. It equals ref only when the count has run through all 32-bit
		// values, and is refused then.
		u32 key = ref + p->pub_count + 1;
		if (key == ref) {
			res = -EADDRINUSE;
		} else if (tipc_publication* publ =
				   tipc_nametbl_publish_local(seq->type, seq->lower, seq->upper, scope, p->ref, key)) {
			list_add_tail(&publ->pport_list, &p->publications);
			p->pub_count++;
			p->published = 1;
			res = 0;
		}
	}
	tipc_port_unlock(p);
	return res;
}

// A null seq withdraws all names and succeeds even if there are none. With a seq, the first exact
// match goes, and a scope of 0 matches any scope. The walk is the safe kind because withdrawing
// takes the entry off the list.
int tipc_withdraw(u32 ref, unsigned scope, const tipc_name_seq* seq)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	int res = -EINVAL;
	list_for_each_safe(pos, nx, &p->publications) {
		tipc_publication* publ = container_of(pos, &tipc_publication::pport_list);
		if (seq && ((scope && publ->scope != scope) || publ->type != seq->type || publ->lower != seq->lower ||
				publ->upper != seq->upper))
			continue;
		tipc_nametbl_withdraw_local(publ->type, publ->lower, publ->ref, publ->key);
		res = 0;
		if (seq)
			break;
	}
	if (!seq)
		res = 0;
	// Clearing this lets the port connect again, which tipc_connect2port refuses while names
	// remain.
	if (list_empty(&p->publications))
		p->published = 0;
	tipc_port_unlock(p);
	return res;
}

// Connections ----------------------------------------------------------------------------

int tipc_connect2port(u32 ref, const tipc_portid* peer)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	int res = -EINVAL;
	// Names and a connection exclude each other; tipc_publish checks the other half of this rule.
	// A peer reference of 0 is no port.
	if (!p->published && !p->connected && peer->ref) {
		tipc_msg* msg = &p->phdr;
		msg_set_destnode(msg, peer->node);
		msg_set_destport(msg, peer->ref);
		msg_set_orignode(msg, tipc_own_addr);
		msg_set_origport(msg, p->ref);
		msg_set_transp_seqno(msg, 42);
		msg_set_type(msg, TIPC_CONN_MSG);
		// The long header is chosen by the same address test that tipc_port_next_out_seq uses, so
		// sequence numbers advance exactly where the header has room for them.
		msg_set_hdr_sz(msg, ((tipc_own_addr ^ peer->node) >> 11) ? LONG_H_SIZE : SHORT_H_SIZE);
		p->probing_interval = TIPC_CONN_PROBING_INTERVAL;
		p->probing_state = TIPC_CONN_CONFIRMED;
		p->connected = 1;
		mod_timer(&p->timer, jiffies + msecs_to_jiffies(p->probing_interval));
		{
			read_lock_guard ng(&tipc_net_lock);
			tipc_nodesub_add(&p->subscription, peer->node, p->ref, tipc_port_node_down);
		}
		res = 0;
	}
	p->max_pkt = port_max_pkt_to(peer->node, p->ref);
	tipc_port_unlock(p);
	return res;
}

// The caller holds the port lock. The peer's address stays in the header and the probe timer stays
// armed; the connected flag is what makes the rest of the code ignore them.
int tipc_disconnect_port(tipc_port* p)
{
	if (!p->connected)
		return -ENOTCONN;
	p->connected = 0;
	cancel_node_watch(p);
	return 0;
}

int tipc_disconnect(u32 ref)
{
	return with_port(ref, [](tipc_port* p) { return tipc_disconnect_port(p); });
}

int tipc_shutdown(u32 ref)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	skbuff* buf = nullptr;
	if (p->connected)
		buf = tipc_port_build_proto_msg(port_peerport(p), port_peernode(p), ref, tipc_own_addr, bumped_importance(p),
			TIPC_CONN_MSG, TIPC_CONN_SHUTDOWN, port_out_seqno(p), 0);
	// The notice is built while the port still counts as connected; the disconnect below locks the
	// port again and returns -ENOTCONN if there was no connection.
	tipc_port_unlock(p);
	tipc_net_dispatch(buf);
	return tipc_disconnect(ref);
}

int tipc_acknowledge(u32 ref, u32 ack)
{
	tipc_port* p = tipc_port_lock(ref);
	if (!p)
		return -EINVAL;
	skbuff* buf = nullptr;
	if (p->connected) {
		// Subtracted and not zeroed, because more messages may have been counted since the caller
		// read the total: with 10 to acknowledge and 12 counted by now, 2 stay for the next time.
		p->conn_unacked -= ack;
		buf = tipc_port_build_proto_msg(port_peerport(p), port_peernode(p), ref, tipc_own_addr, CONN_MANAGER, CONN_ACK,
			TIPC_OK, port_out_seqno(p), ack);
	}
	tipc_port_unlock(p);
	tipc_net_dispatch(buf);
	return 0;
}

// Sends of sections ----------------------------------------------------------------------------

namespace {

// The bytes of a message's sections: what a send of a message that may be
// dropped reports when the link is congested (the message counts as sent).
u32 iov_size(const iovec* msg_sect, unsigned num_sect)
{
	u32 size = 0;
	for (unsigned i = 0; i < num_sect; i++)
		size += msg_sect[i].iov_len;
	return size;
}

// The scope a name is looked up in for a message to `domain`.
u32 lookup_scope_of(u32 domain)
{
	// No domain or a whole zone such as <1.0.0> gives zone scope, <1.1.0> cluster scope and
	// <1.1.5> node scope.
	return !domain ? TIPC_ZONE_SCOPE : tipc_node_num(domain) ? TIPC_NODE_SCOPE
		: tipc_cluster_num(domain) ? TIPC_CLUSTER_SCOPE : TIPC_ZONE_SCOPE;
}

// The unconnected port's header for a message of `type` forwarded for
// `orig`, at `importance` unless that is TIPC_PORT_KEEP_IMPORTANCE.
tipc_msg* forward_header(tipc_port* p, u32 type, const tipc_portid* orig, unsigned importance)
{
	tipc_msg* msg = &p->phdr;
	// Any importance above critical leaves the port's own setting alone. A lower one is written
	// into the port's template and so stays for later messages.
	if (importance <= TIPC_CRITICAL_IMPORTANCE)
		msg_set_importance(msg, importance);
	msg_set_type(msg, type);
	msg_set_orignode(msg, orig->node);
	msg_set_origport(msg, orig->ref);
	return msg;
}

// Where a named message goes: the name's port for `domain`, both zero
// when nobody has published the name there.
void set_name_destination(tipc_msg* msg, const tipc_name* name, u32 domain, u32* destnode, u32* destport)
{
	msg_set_nametype(msg, name->type);
	msg_set_nameinst(msg, name->instance);
	msg_set_lookup_scope(msg, lookup_scope_of(domain));
	*destnode = domain;
	*destport = tipc_name_lookup(name->type, name->instance, destnode);
	msg_set_destnode(msg, *destnode);
	msg_set_destport(msg, *destport);
}

} // namespace

int tipc_send(u32 ref, unsigned num_sect, const iovec* msg_sect)
{
	tipc_port* p = tipc_port_deref(ref);
	if (!p || !p->connected)
		return -EINVAL;
	// Set before the window is tested. An acknowledgement that opens the window in between then
	// finds the flag and wakes the sender; set afterwards, the flag could miss that wakeup. It
	// stays set when -EAGAIN is returned.
	p->congested = 1;
	if (!tipc_port_congested(p)) {
		int res = port_send_iov_to(p, port_peernode(p), msg_sect, num_sect);
		if (res != -EAGAIN) {
			tipc_port_next_out_seq(p);
			p->congested = 0;
			// Only messages that went out use up the window, since the peer's acknowledgements are
			// counted against sent.
			if (res >= 0)
				p->sent++;
			return res;
		}
	}
	if (msg_src_droppable(&p->phdr)) {
		p->congested = 0;
		return iov_size(msg_sect, num_sect);
	}
	return -EAGAIN;
}

int tipc_forward2name(u32 ref, const tipc_name* name, u32 domain, unsigned num_sect, const iovec* msg_sect,
	const tipc_portid* orig, unsigned importance)
{
	tipc_port* p = tipc_port_deref(ref);
	if (!p || p->connected)
		return -EINVAL;
	tipc_msg* msg = forward_header(p, TIPC_NAMED_MSG, orig, importance);
	msg_set_hdr_sz(msg, LONG_H_SIZE);
	u32 destnode, destport;
	set_name_destination(msg, name, domain, &destnode, &destport);
	// A destination node without a port is still sent: only when both are zero is there nowhere to
	// go, and the message comes back to the sender with TIPC_ERR_NO_NAME.
	if (!destport && !destnode)
		return tipc_port_reject_iov(p, msg_sect, num_sect, TIPC_ERR_NO_NAME);
	p->sent++;
	int res = port_send_iov_to(p, destnode, msg_sect, num_sect);
	if (res == -EAGAIN && msg_src_droppable(msg))
		return iov_size(msg_sect, num_sect);
	return res;
}

int tipc_send2name(u32 ref, const tipc_name* name, u32 domain, unsigned num_sect, const iovec* msg_sect)
{
	tipc_portid orig = { ref, tipc_own_addr };
	return tipc_forward2name(ref, name, domain, num_sect, msg_sect, &orig, TIPC_PORT_KEEP_IMPORTANCE);
}

int tipc_forward2port(u32 ref, const tipc_portid* dest, unsigned num_sect, const iovec* msg_sect,
	const tipc_portid* orig, unsigned importance)
{
	tipc_port* p = tipc_port_deref(ref);
	if (!p || p->connected)
		return -EINVAL;
	tipc_msg* msg = forward_header(p, TIPC_DIRECT_MSG, orig, importance);
	msg_set_destnode(msg, dest->node);
	msg_set_destport(msg, dest->ref);
	msg_set_hdr_sz(msg, DIR_MSG_H_SIZE);
	p->sent++;
	int res = port_send_iov_to(p, dest->node, msg_sect, num_sect);
	if (res == -EAGAIN && msg_src_droppable(msg))
		return iov_size(msg_sect, num_sect);
	return res;
}

int tipc_send2port(u32 ref, const tipc_portid* dest, unsigned num_sect, const iovec* msg_sect)
{
	tipc_portid orig = { ref, tipc_own_addr };
	return tipc_forward2port(ref, dest, num_sect, msg_sect, &orig, TIPC_PORT_KEEP_IMPORTANCE);
}

int tipc_multicast(u32 ref, const tipc_name_seq* seq, u32, unsigned num_sect, const iovec* msg_sect)
{
	tipc_port* p = tipc_port_deref(ref);
	if (!p)
		return -EINVAL;
	tipc_msg* msg = &p->phdr;
	msg_set_type(msg, TIPC_MCAST_MSG);
	msg_set_orignode(msg, tipc_own_addr);
	msg_set_origport(msg, ref);
	msg_set_destnode(msg, tipc_own_addr);
	msg_set_destport(msg, 0);
	msg_set_hdr_sz(msg, MCAST_H_SIZE);
	msg_set_nametype(msg, seq->type);
	msg_set_namelower(msg, seq->lower);
	msg_set_nameupper(msg, seq->upper);
	skbuff* buf;
	int res = port_build_from_sections(p, msg, msg_sect, num_sect, &buf);
	if (!buf)
		return res;
	skb_ref held = skb_ref::adopt(buf);
	tipc_port_list dports = {};
	bool remote = tipc_name_mc_lookup(seq->type, seq->lower, seq->upper, TIPC_NODE_SCOPE, &dports) &&
		tipc_mode == TIPC_NET_MODE;
	if (!remote) {
		// With no local receiver either, the guard frees the buffer and the send still reports its
		// full size.
		if (dports.count)
			tipc_port_recv_mcast(held.release(), &dports);
		tipc_port_list_free(&dports);
		return res;
	}
	// Other nodes publish in the range: the message goes once over the
	// broadcast link, and a copy to the local ports when it went.
	skbuff* local = nullptr;
	// The copy is made before the broadcast, which takes over the original. Failing here means
	// nothing has gone out yet, so the caller can repeat the send without duplicates.
	if (dports.count && !(local = skb_copy(buf, GFP_ATOMIC))) {
		tipc_port_list_free(&dports);
		return -ENOMEM;
	}
	int sent = tipc_bcast_send_msg(held.release());
	if (local) {
		// After a failed broadcast the local ports get nothing either; a caller that tries again
		// would otherwise deliver to them twice.
		if (sent >= 0)
			tipc_port_recv_mcast(local, &dports);
		else
			kfree_skb(local);
	}
	tipc_port_list_free(&dports);
	return sent < 0 ? sent : res;
}

// Sends of prepared buffers --------------------------------------------------------------------

int tipc_send_buf(u32 ref, skbuff* buf, unsigned dsz)
{
	// The buffer belongs to this function from the first line: the early returns free it through
	// the guard, and release hands it on once it is sent. The caller must not touch it afterwards,
	// whatever the result.
	skb_ref held = skb_ref::adopt(buf);
	tipc_port* p = tipc_port_deref(ref);
	if (!p || !p->connected)
		return -EINVAL;
	tipc_msg* msg = &p->phdr;
	u32 hsz = msg_hdr_sz(msg);
	// The size must be right before the header is pushed, because the push copies the template as
	// it stands.
	msg_set_size(msg, hsz + dsz);
	if (port_push_header(buf, msg, hsz))
		return -ENOMEM;
	if (tipc_port_congested(p))
		return msg_src_droppable(msg) ? static_cast<int>(dsz) : -EAGAIN;
	int res = port_send_buf_to(held.release(), port_peernode(p), msg_link_selector(msg), dsz);
	tipc_port_next_out_seq(p);
	p->sent++;
	return res;
}

int tipc_forward_buf2name(u32 ref, const tipc_name* name, u32 domain, skbuff* buf, unsigned dsz,
	const tipc_portid* orig, unsigned importance)
{
	skb_ref held = skb_ref::adopt(buf);
	tipc_port* p = tipc_port_deref(ref);
	if (!p || p->connected)
		return -EINVAL;
	tipc_msg* msg = forward_header(p, TIPC_NAMED_MSG, orig, importance);
	msg_set_hdr_sz(msg, LONG_H_SIZE);
	msg_set_size(msg, LONG_H_SIZE + dsz);
	u32 destnode, destport;
	set_name_destination(msg, name, domain, &destnode, &destport);
	if (port_push_header(buf, msg, LONG_H_SIZE))
		return -ENOMEM;
	// The header is already in front of the data here, so the buffer is a complete message that
	// tipc_reject_msg can return to its origin.
	if (!destport && !destnode)
		return tipc_reject_msg(held.release(), TIPC_ERR_NO_NAME);
	p->sent++;
	return port_send_buf_to(held.release(), destnode, msg_link_selector(msg), dsz);
}

int tipc_send_buf2name(u32 ref, const tipc_name* dest, u32 domain, skbuff* buf, unsigned dsz)
{
	tipc_portid orig = { ref, tipc_own_addr };
	return tipc_forward_buf2name(ref, dest, domain, buf, dsz, &orig, TIPC_PORT_KEEP_IMPORTANCE);
}

int tipc_forward_buf2port(u32 ref, const tipc_portid* dest, skbuff* buf, unsigned dsz, const tipc_portid* orig,
	unsigned importance)
{
	skb_ref held = skb_ref::adopt(buf);
	tipc_port* p = tipc_port_deref(ref);
	if (!p || p->connected)
		return -EINVAL;
	tipc_msg* msg = forward_header(p, TIPC_DIRECT_MSG, orig, importance);
	msg_set_destnode(msg, dest->node);
	msg_set_destport(msg, dest->ref);
	msg_set_hdr_sz(msg, DIR_MSG_H_SIZE);
	msg_set_size(msg, DIR_MSG_H_SIZE + dsz);
	if (port_push_header(buf, msg, DIR_MSG_H_SIZE))
		return -ENOMEM;
	p->sent++;
	return port_send_buf_to(held.release(), dest->node, msg_link_selector(msg), dsz);
}

int tipc_send_buf2port(u32 ref, const tipc_portid* dest, skbuff* buf, unsigned dsz)
{
	tipc_portid orig = { ref, tipc_own_addr };
	return tipc_forward_buf2port(ref, dest, buf, dsz, &orig, TIPC_PORT_KEEP_IMPORTANCE);
}

// Network mode and configuration ------------------------------------------------------------

void tipc_port_readdress_all()
{
	bh_guard bh;
	spin_guard g(&port_list_lock);
	for (tipc_port* p : list_items(&ports, &tipc_port::port_list)) {
		tipc_msg* msg = &p->phdr;
		// The walk stops at the first port that already has the current address. New ports join at
		// the tail, so the older ones, created under the previous address, come first.
		if (msg_prevnode(msg) == tipc_own_addr)
			break;
		msg_set_prevnode(msg, tipc_own_addr);
		msg_set_orignode(msg, tipc_own_addr);
	}
}

// The text is printed straight into the unused tail of the reply, behind room for the descriptor.
// Only afterwards, when its length is known, is the descriptor filled in and the used part claimed
// with skb_put, so the reply is as long as the text and not the full query size.
skbuff* tipc_port_list_text()
{
	constexpr u32 max_port_query = 32768;
	skbuff* buf = tipc_cfg_reply_alloc(tlv_space(max_port_query));
	if (!buf)
		return nullptr;
	auto* rep_tlv = reinterpret_cast<tipc_tlv_desc*>(skb_tail_pointer(buf));
	tipc_print_buf pb;
	tipc_printbuf_init(&pb, reinterpret_cast<char*>(rep_tlv + 1), max_port_query);
	{
		bh_guard bh;
		spin_guard g(&port_list_lock);
		for (tipc_port* p : list_items(&ports, &tipc_port::port_list)) {
			spin_guard pg(p->lock);
			port_print(p, &pb);
		}
	}
	int str_len = tipc_printbuf_validate(&pb);
	rep_tlv->tlv_type = htons(TIPC_TLV_ULTRA_STRING);
	rep_tlv->tlv_len = htons(static_cast<u16>(tlv_length(str_len)));
	skb_put(buf, tlv_space(str_len));
	return buf;
}

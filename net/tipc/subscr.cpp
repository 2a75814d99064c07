// The TIPC topology service: a native user publishing {1,1} on this node.
// Each client that connects gets a server port of its own (a subscriber);
// each 28-byte request on the connection is a subscription, answered by
// events as the name table reports publications in its range, and by a
// timeout event when its time runs out.  A subscriber whose flags say
// "neither ports nor service" is taken to use the other byte order.
#include "subscr_internal.h"
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/net/tipc_subscr.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Set up by tipc_subscr_start before any connection can arrive.
tipc_top_srv tipc_topsrv = { 0, 0, 0, { &tipc_topsrv.subscriber_list, &tipc_topsrv.subscriber_list }, {} };

namespace {

// A subscription's place in the server-wide count: taken before it is
// built (false when the limit is reached), given back when it goes.  The
// subscribers' port locks are each their own, so the count has the
// server's lock.
bool subscription_reserve()
{
	bh_spin_guard g(&tipc_topsrv.lock);
	if (tipc_topsrv.subscription_count >= tipc_max_subscriptions)
		return false;
	tipc_topsrv.subscription_count++;
	return true;
}

void subscription_release()
{
	bh_spin_guard g(&tipc_topsrv.lock);
	tipc_topsrv.subscription_count--;
}

u32 htohl(u32 in, int swap) { return swap ? __builtin_bswap32(in) : in; }

void lock_entry(spinlock_t* lk) __no_lock_analysis
{
	local_bh_disable();
	spin_lock(lk);
}

void unlock_entry(spinlock_t* lk) __no_lock_analysis
{
	spin_unlock(lk);
	local_bh_enable();
}

void subscr_send_event(tipc_subscription* sub, u32 found_lower, u32 found_upper, u32 event, u32 port_ref, u32 node)
{
	sub->evt.event = htohl(event, sub->swap);
	sub->evt.found_lower = htohl(found_lower, sub->swap);
	sub->evt.found_upper = htohl(found_upper, sub->swap);
	sub->evt.port_ref = htohl(port_ref, sub->swap);
	sub->evt.port_node = htohl(node, sub->swap);
	iovec msg_sect = kernel_iovec(&sub->evt, sizeof(tipc_event));
	tipc_send(sub->server_ref, 1, &msg_sect);
}

void subscr_del(tipc_subscription* sub)
{
	tipc_nametbl_drop_subscription(sub);
	list_del(&sub->subscription_list);
	kfree(sub);
	subscription_release();
}

void subscr_timeout(unsigned long data)
{
	auto* sub = reinterpret_cast<tipc_subscription*>(data);
	tipc_subscriber* subscriber = sub->owner;
	spinlock_t* lk = subscriber->lock;
	if (!tipc_port_lock(sub->server_ref))
		return;
	if (sub->timeout == TIPC_WAIT_FOREVER) {
		// Cancelled meanwhile.
		unlock_entry(lk);
		return;
	}
	tipc_nametbl_drop_subscription(sub);
	list_del(&sub->subscription_list);
	unlock_entry(lk);
	subscr_send_event(sub, sub->seq.lower, sub->seq.upper, TIPC_SUBSCR_TIMEOUT, 0, 0);
	kfree(sub);
	subscription_release();
}

// Called with the server port locked; returns with the lock taken again.
void subscr_terminate(tipc_subscriber* subscriber)
{
	u32 port_ref = subscriber->port_ref;
	spinlock_t* lk = subscriber->lock;
	subscriber->port_ref = 0;
	unlock_entry(lk);
	tipc_shutdown(port_ref);
	tipc_deleteport(port_ref);
	list_for_each_safe(pos, nx, &subscriber->subscription_list) {
		tipc_subscription* sub = container_of(pos, &tipc_subscription::subscription_list);
		if (sub->timeout != TIPC_WAIT_FOREVER)
			del_timer_sync(&sub->timer);
		subscr_del(sub);
	}
	{
		// Self-linked when the server's stop took it off already.
		bh_spin_guard g(&tipc_topsrv.lock);
		list_del(&subscriber->subscriber_list);
	}
	lock_entry(lk);
	kfree(subscriber);
}

void subscr_cancel(const tipc_subscr* s, tipc_subscriber* subscriber)
{
	tipc_subscription* found = nullptr;
	for (tipc_subscription* sub : list_items(&subscriber->subscription_list, &tipc_subscription::subscription_list))
		if (!memcmp(s, &sub->evt.s, sizeof(tipc_subscr))) {
			found = sub;
			break;
		}
	if (!found)
		return;
	if (found->timeout != TIPC_WAIT_FOREVER) {
		found->timeout = TIPC_WAIT_FOREVER;
		unlock_entry(subscriber->lock);
		del_timer_sync(&found->timer);
		lock_entry(subscriber->lock);
	}
	subscr_del(found);
}

// A new subscription, or none when the request was a cancel or was
// refused (the subscriber is then gone).
tipc_subscription* subscr_subscribe(tipc_subscr* s, tipc_subscriber* subscriber)
{
	int swap = !(s->filter & (TIPC_SUB_PORTS | TIPC_SUB_SERVICE));
	if (s->filter & htohl(TIPC_SUB_CANCEL, swap)) {
		s->filter &= ~htohl(TIPC_SUB_CANCEL, swap);
		subscr_cancel(s, subscriber);
		return nullptr;
	}
	if (!subscription_reserve()) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Subscription rejected, subscription limit reached (%u)\n",
			tipc_max_subscriptions);
		subscr_terminate(subscriber);
		return nullptr;
	}
	auto* sub = kzalloc_obj<tipc_subscription>(GFP_ATOMIC);
	if (!sub) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Subscription rejected, no memory\n");
		subscription_release();
		subscr_terminate(subscriber);
		return nullptr;
	}
	sub->seq.type = htohl(s->seq.type, swap);
	sub->seq.lower = htohl(s->seq.lower, swap);
	sub->seq.upper = htohl(s->seq.upper, swap);
	sub->timeout = htohl(s->timeout, swap);
	sub->filter = htohl(s->filter, swap);
	if (!(sub->filter & TIPC_SUB_PORTS) == !(sub->filter & TIPC_SUB_SERVICE) || sub->seq.lower > sub->seq.upper) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Subscription rejected, illegal request\n");
		kfree(sub);
		subscription_release();
		subscr_terminate(subscriber);
		return nullptr;
	}
	sub->event_cb = subscr_send_event;
	INIT_LIST_HEAD(&sub->nameseq_list);
	list_add(&sub->subscription_list, &subscriber->subscription_list);
	sub->server_ref = subscriber->port_ref;
	sub->swap = swap;
	sub->owner = subscriber;
	memcpy(&sub->evt.s, s, sizeof(tipc_subscr));
	if (sub->timeout != TIPC_WAIT_FOREVER) {
		setup_timer(&sub->timer, subscr_timeout, reinterpret_cast<unsigned long>(sub));
		mod_timer(&sub->timer, jiffies + msecs_to_jiffies(sub->timeout) + 1);
	}
	return sub;
}

void subscr_conn_shutdown_event(void* usr_handle, u32 port_ref, skbuff**, const unsigned char*, unsigned, int)
{
	auto* subscriber = static_cast<tipc_subscriber*>(usr_handle);
	spinlock_t* lk = subscriber->lock;
	if (!tipc_port_lock(port_ref))
		return;
	subscr_terminate(subscriber);
	unlock_entry(lk);
}

void subscr_conn_msg_event(void* usr_handle, u32 port_ref, skbuff**, const unsigned char* data, unsigned size)
{
	auto* subscriber = static_cast<tipc_subscriber*>(usr_handle);
	spinlock_t* lk = subscriber->lock;
	if (!tipc_port_lock(port_ref))
		return;
	tipc_subscription* sub = nullptr;
	if (size != sizeof(tipc_subscr)) {
		subscr_terminate(subscriber);
	} else {
		tipc_subscr req;
		memcpy(&req, data, sizeof(req));
		sub = subscr_subscribe(&req, subscriber);
	}
	unlock_entry(lk);
	// Attached after the port lock is let go: the name table reports the
	// publications that exist already, and each report sends an event.
	if (sub)
		tipc_nametbl_add_subscription(sub);
}

void subscr_named_msg_event(void*, u32, skbuff** buf, const unsigned char* data, unsigned size, unsigned importance,
	const tipc_portid* orig, const tipc_name_seq*)
{
	auto* subscriber = kzalloc_obj<tipc_subscriber>(GFP_ATOMIC);
	if (!subscriber) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Subscriber rejected, no memory\n");
		return;
	}
	INIT_LIST_HEAD(&subscriber->subscription_list);
	INIT_LIST_HEAD(&subscriber->subscriber_list);
	u32 user_ref;
	{
		bh_spin_guard g(&tipc_topsrv.lock);
		user_ref = tipc_topsrv.user_ref;
	}
	if (tipc_createport(user_ref, subscriber, importance, nullptr, nullptr, subscr_conn_shutdown_event, nullptr,
			nullptr, subscr_conn_msg_event, nullptr, &subscriber->port_ref) ||
		!subscriber->port_ref) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Subscriber rejected, unable to create port\n");
		kfree(subscriber);
		return;
	}
	tipc_connect2port(subscriber->port_ref, orig);
	tipc_port* server_port = tipc_port_lock(subscriber->port_ref);
	subscriber->lock = server_port->lock;
	tipc_port_unlock(server_port);
	{
		bh_spin_guard g(&tipc_topsrv.lock);
		list_add(&subscriber->subscriber_list, &tipc_topsrv.subscriber_list);
	}
	u32 ref = subscriber->port_ref;
	tipc_send(ref, 0, nullptr);
	if (size)
		subscr_conn_msg_event(subscriber, ref, buf, data, size);
}

} // namespace

bool tipc_subscr_overlap(const tipc_subscription* sub, u32 found_lower, u32 found_upper)
{
	if (found_lower < sub->seq.lower)
		found_lower = sub->seq.lower;
	if (found_upper > sub->seq.upper)
		found_upper = sub->seq.upper;
	return found_lower <= found_upper;
}

void tipc_subscr_report_overlap(tipc_subscription* sub, u32 found_lower, u32 found_upper, u32 event, u32 port_ref,
	u32 node, int must)
{
	if (!tipc_subscr_overlap(sub, found_lower, found_upper))
		return;
	if (!must && !(sub->filter & TIPC_SUB_PORTS))
		return;
	sub->event_cb(sub, found_lower, found_upper, event, port_ref, node);
}

int tipc_subscr_start()
{
	u32 user_ref;
	{
		bh_spin_guard g(&tipc_topsrv.lock);
		INIT_LIST_HEAD(unshared_addr(tipc_topsrv.subscriber_list));
		tipc_topsrv.subscription_count = 0;
	}
	int res = tipc_attach(&user_ref, nullptr, nullptr);
	if (res)
		return res;
	{
		// Before the service port exists: no connection reads it yet.
		bh_spin_guard g(&tipc_topsrv.lock);
		tipc_topsrv.user_ref = user_ref;
	}
	res = tipc_createport(user_ref, nullptr, TIPC_CRITICAL_IMPORTANCE, nullptr, nullptr, nullptr, nullptr,
		subscr_named_msg_event, nullptr, nullptr, &tipc_topsrv.setup_port);
	if (!res) {
		tipc_name_seq seq = { TIPC_TOP_SRV, TIPC_TOP_SRV, TIPC_TOP_SRV };
		res = tipc_publish_reserved(tipc_topsrv.setup_port, TIPC_NODE_SCOPE, &seq);
	}
	if (res) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Failed to create subscription service\n");
		tipc_detach(user_ref);
		bh_spin_guard g(&tipc_topsrv.lock);
		tipc_topsrv.user_ref = 0;
	}
	return res;
}

// Shuts every subscriber down.  A subscriber's own shut-down (its peer
// closing, a refused request) runs meanwhile on other threads and frees
// it, so the list is never walked outside the server lock: each
// subscriber is taken off it under the lock, with its port's reference
// and lock read there, and is shut down only if its port can still be
// locked (a subscriber whose port is gone is being freed by its own
// shut-down).  Holding the port lock keeps the subscriber: its shut-down
// frees it only after deleting the port, which takes that lock.
void tipc_subscr_stop()
{
	u32 user_ref;
	{
		bh_spin_guard g(&tipc_topsrv.lock);
		user_ref = tipc_topsrv.user_ref;
	}
	if (!user_ref)
		return;
	tipc_deleteport(tipc_topsrv.setup_port);
	for (;;) {
		tipc_subscriber* subscriber;
		u32 port_ref;
		spinlock_t* lk;
		{
			bh_spin_guard g(&tipc_topsrv.lock);
			if (list_empty(&tipc_topsrv.subscriber_list))
				break;
			subscriber = container_of(tipc_topsrv.subscriber_list.next, &tipc_subscriber::subscriber_list);
			list_del_init(&subscriber->subscriber_list);
			port_ref = subscriber->port_ref;
			lk = subscriber->lock;
		}
		if (!port_ref || !tipc_port_lock(port_ref))
			continue;
		if (subscriber->port_ref != port_ref) {
			// Its own shut-down started while the server lock was let go.
			unlock_entry(lk);
			continue;
		}
		subscr_terminate(subscriber);
		unlock_entry(lk);
	}
	tipc_detach(user_ref);
	bh_spin_guard g(&tipc_topsrv.lock);
	tipc_topsrv.user_ref = 0;
}

int tipc_ispublished(const tipc_name* name)
{
	u32 domain = 0;
	return tipc_name_lookup(name->type, name->instance, &domain) != 0;
}

u32 tipc_subscr_count()
{
	bh_spin_guard g(&tipc_topsrv.lock);
	return tipc_topsrv.subscription_count;
}

// Link events: carrier and dormant changes reported from any context are
// applied later in process context, batched to one run a second unless a
// link came up while its queues wait to be started.
#include "dev_internal.h"
#include <zuvex/net/rtnetlink.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/workqueue.h>

// Collects devices whose link state changed and later brings their operational state and queues
// into line. linkwatch_fire_event puts a device on lweventlist once, guarded by its pending bit
// and holding a reference; the delayed work takes the list under RTNL, and linkwatch_do_dev
// handles a device and drops the reference. link_event_next_run is the time of the next full run:
// before it, the work serves just the urgent devices and puts the others back.
unsigned long link_event_next_run;

namespace {

constexpr unsigned LW_URGENT = 0;
unsigned long linkwatch_flags;
net_device* lweventlist;
spinlock_t lweventlist_lock;

void linkwatch_event(work* w);
delayed_work linkwatch_work;
bool linkwatch_work_ready;

void linkwatch_init_work()
{
	if (!linkwatch_work_ready) {
		INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
		linkwatch_work_ready = true;
	}
}

u8 default_operstate(const net_device* dev)
{
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

void rfc2863_policy(net_device* dev)
{
	u8 operstate = default_operstate(dev);
	if (operstate == dev->operstate)
		return;
	if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
		operstate = IF_OPER_DORMANT;
	bh_guard bh;
	write_lock_guard g(&dev_base_lock);
	dev->operstate = operstate;
}

bool linkwatch_urgent_event(const net_device* dev)
{
	if (!netif_running(dev) || !netif_carrier_ok(dev))
		return false;
	for (unsigned i = 0; i < dev->tx_queue_count; i++)
		if (dev->tx_queues[i].qdisc_cur != dev->tx_queues[i].qdisc_sleeping)
			return true;
	return false;
}

void linkwatch_schedule_work(bool urgent)
{
	linkwatch_init_work();
	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	unsigned long delay = 0;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
	} else {
		// The subtraction is unsigned: if the next run is already 5 ticks past, it wraps to a huge
		// value, exceeds HZ and becomes 0, so the work runs at once.
		delay = link_event_next_run - jiffies;
		if (delay > HZ)
			delay = 0;
	}
	// Already pending: an urgent event must not wait for the timer (a
	// queued or running work is good enough).
	if (!schedule_delayed_work(&linkwatch_work, delay) && urgent && del_timer(&linkwatch_work.timer)) {
		// Taking the timer away leaves the work marked pending, and scheduling it again would be
		// refused until that mark is cleared.
		clear_bit(WORK_STRUCT_PENDING, &linkwatch_work.w.data);
		(void)schedule_delayed_work(&linkwatch_work, 0);
	}
}

void linkwatch_do_dev(net_device* dev)
{
	// Cleared before the state is read, so a change arriving from here on queues the device again
	// instead of being lost.
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	rfc2863_policy(dev);
	if (dev_flags(dev) & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_qdisc_activate(dev);
		else
			dev_qdisc_deactivate(dev);
		netdev_state_change(dev);
	}
	netdev_ref_put(dev);
}

void __linkwatch_run_queue(bool urgent_only)
{
	if (!urgent_only)
		link_event_next_run = jiffies + HZ;
	else if (time_after(link_event_next_run, jiffies + HZ))
		link_event_next_run = jiffies;
	clear_bit(LW_URGENT, &linkwatch_flags);

	net_device* next;
	{
		spin_irqsave_guard g(&lweventlist_lock);
		next = lweventlist;
		lweventlist = nullptr;
	}
	while (next) {
		net_device* dev = next;
		// Read first: once linkwatch_do_dev clears the pending bit, a new event may reuse this
		// link, and the device may go with its last reference.
		next = dev->link_event_next;
		if (urgent_only && !linkwatch_urgent_event(dev)) {
			spin_irqsave_guard g(&lweventlist_lock);
			dev->link_event_next = lweventlist;
			lweventlist = dev;
			continue;
		}
		linkwatch_do_dev(dev);
	}
	bool more;
	{
		spin_irqsave_guard g(&lweventlist_lock);
		more = lweventlist != nullptr;
	}
	if (more)
		linkwatch_schedule_work(false);
}

void linkwatch_event(work*)
{
	rtnl_guard g;
	__linkwatch_run_queue(time_after(link_event_next_run, jiffies));
}

} // namespace

void link_event_run_queue() { __linkwatch_run_queue(false); }

void linkwatch_fire_event(net_device* dev)
{
	bool urgent = linkwatch_urgent_event(dev);
	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
		netdev_ref_get(dev);
		spin_irqsave_guard g(&lweventlist_lock);
		dev->link_event_next = lweventlist;
		lweventlist = dev;
	} else if (!urgent) {
		// Already queued and not urgent: the run that is due will see the newest state.
		return;
	}
	linkwatch_schedule_work(urgent);
}

void netdev_dormant_on(net_device* dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

void netdev_dormant_off(net_device* dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}

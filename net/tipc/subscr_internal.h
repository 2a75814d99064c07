// The topology server's own records (net/tipc/subscr.cpp), here so that
// the lock analysis's refused cases can name them.
#pragma once
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct tipc_subscriber {
	u32 port_ref;               // 0 once terminated
	spinlock_t* lock;           // the server port's lock, set before the subscriber is listed
	list_head subscriber_list;  // on the server's list (its lock)
	list_head subscription_list;
};

// The server: its native user, the port that takes the connections, the
// subscribers and the count of all their subscriptions.  The lock is taken
// with soft interrupts off (the subscription timers change the count) and
// nests inside a subscriber's port lock, never around one.
struct tipc_top_srv {
	u32 user_ref __guarded_by(lock);
	u32 setup_port;
	u32 subscription_count __guarded_by(lock);
	list_head subscriber_list __guarded_by(lock);
	spinlock_t lock;
};

extern tipc_top_srv tipc_topsrv;

// The TIPC topology service (net/tipc/subscr.cpp): programs connected to
// name {1,1} subscribe to name ranges and get an event for every
// publication that appears or goes, and when a subscription times out.
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>

constexpr u32 TIPC_SUB_PORTS = 1, TIPC_SUB_SERVICE = 2, TIPC_SUB_CANCEL = 4;
constexpr u32 TIPC_WAIT_FOREVER = ~0u;
constexpr u32 TIPC_PUBLISHED = 1, TIPC_WITHDRAWN = 2, TIPC_SUBSCR_TIMEOUT = 3;

// Request and event, in the subscriber's byte order.
struct tipc_subscr {
	tipc_name_seq seq;
	u32 timeout;
	u32 filter;
	char usr_handle[8];
};
static_assert(sizeof(tipc_subscr) == 28);
struct tipc_event {
	u32 event;
	u32 found_lower;
	u32 found_upper;
	u32 port_ref;
	u32 port_node;
	tipc_subscr s;
};
static_assert(sizeof(tipc_event) == 48);

struct tipc_subscriber;
struct tipc_subscription;
using tipc_subscr_event = void (*)(tipc_subscription* sub, u32 found_lower, u32 found_upper, u32 event,
	u32 port_ref, u32 node);

struct tipc_subscription {
	tipc_name_seq seq;
	u32 timeout;
	u32 filter;
	wheel_timer timer;
	list_head nameseq_list;
	list_head subscription_list;
	tipc_subscr_event event_cb;
	u32 server_ref;
	int swap;
	tipc_event evt;
	tipc_subscriber* owner;
};

[[nodiscard]] int tipc_subscr_start();
void tipc_subscr_stop();
bool tipc_subscr_overlap(const tipc_subscription* sub, u32 found_lower, u32 found_upper);
void tipc_subscr_report_overlap(tipc_subscription* sub, u32 found_lower, u32 found_upper, u32 event, u32 port_ref,
	u32 node, int must_report);
// True when the name translates to a port (any node).
int tipc_ispublished(const tipc_name* name);
// Live subscriptions of all subscribers.
u32 tipc_subscr_count();

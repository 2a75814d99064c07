// Network events: neighbour updates, path-MTU updates and redirects are
// announced on an atomic chain whose listeners run in the announcer's
// context, which may be a soft interrupt (net/core/netevent.cpp).
#pragma once

struct notifier;
struct dst;

constexpr unsigned long NETEVENT_NEIGH_UPDATE = 1, NETEVENT_PMTU_UPDATE = 2, NETEVENT_REDIRECT = 3;

// The argument of NETEVENT_REDIRECT.
struct netevent_redirect {
	dst* old_dst;
	dst* new_dst;
};

int register_netevent_notifier(notifier* nb);
int unregister_netevent_notifier(notifier* nb);
int call_netevent_notifiers(unsigned long event, void* arg);

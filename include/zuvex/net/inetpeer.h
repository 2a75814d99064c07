// The inet peer store: one long-lived record per remote IPv4 address (IP
// identification counter, last TCP timestamp, fragment count) in an AVL
// tree, reference counted and reclaimed after a time to live that shrinks
// as the store fills (net/ipv4/inetpeer.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct inet_peer {
	inet_peer* left;
	inet_peer* right;
	u32 addr;            // network order
	u16 height;
	u16 ip_id;
	list_head unused_link;
	unsigned long released_at;
	atomic_t refs;
	atomic_t frag_count;
	u32 last_tcp_ts;
	unsigned long last_tcp_ts_time;
};

[[nodiscard]] inet_peer* inet_peer_find(u32 addr, int create);
void inet_peer_release(inet_peer* p);
[[nodiscard]] u16 inet_peer_next_id(inet_peer* p, int more);

// Tunables (/proc/sys/net/ipv4/inet_peer_*; times in jiffies).
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
extern int inet_peer_gc_mintime;
extern int inet_peer_gc_maxtime;

// Store state and single steps (tests).
[[nodiscard]] int inet_peer_total();
// The height of the tree (0 when empty).
[[nodiscard]] int inet_peer_tree_height();
// One pruning step with the given TTL: 0 when something was done.
int inet_peer_prune_once(int ttl);
// The cleanup timer's work once; returns the next interval.
unsigned long inet_peer_cleanup_run();

void inet_peer_init();

// Reassembly queues independent of the protocol (net/ipv4/inet_fragment.cpp):
// a 64-bucket hash keyed by the protocol's own hash with a seed drawn again
// every secret interval, a per-namespace memory account with high and low
// thresholds, an LRU list for eviction and the reference-counted life of a
// queue (find or create, kill, destroy).  A protocol's queue record starts
// with inet_frag_queue.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>

constexpr unsigned INETFRAGS_HASHSZ = 64;

// last_in bits.
constexpr u8 INET_FRAG_LAST_IN = 1, INET_FRAG_FIRST_IN = 2, INET_FRAG_COMPLETE = 4;

struct inet_frags_net {
	int nqueues;
	atomic_t mem;
	list_head lru_list;
	int timeout;       // jiffies
	int high_thresh;   // bytes
	int low_thresh;
};

struct inet_frag_queue {
	list_head hash_link;
	list_head lru_list;
	inet_frags_net* net;
	atomic_t refcnt;
	spinlock_t lock;
	wheel_timer timer;
	skbuff* fragments;   // sorted by offset, linked through next
	skbuff* fragments_tail;
	s64 stamp;
	u32 len;             // total length once the last fragment came, else the highest end
	u32 meat;            // payload bytes held
	u8 last_in;
};

struct inet_frags {
	list_head hash[INETFRAGS_HASHSZ] __guarded_by(lock);
	rwlock_t lock;
	u32 rnd;
	int qsize;
	int* secret_interval;   // jiffies, tunable
	wheel_timer secret_timer;
	unsigned (*hashfn)(inet_frag_queue* q);
	void (*constructor)(inet_frag_queue* q, void* arg);
	void (*destructor)(inet_frag_queue* q);
	void (*skb_free)(skbuff* skb);
	int (*match)(inet_frag_queue* q, void* arg);
	void (*frag_expire)(unsigned long data);
};

void inet_frags_init(inet_frags* f);
void inet_frags_fini(inet_frags* f);
void inet_frags_init_net(inet_frags_net* nf);
void inet_frags_exit_net(inet_frags_net* nf, inet_frags* f);
// The caller holds f->lock for reading; it is released here.
[[nodiscard]] inet_frag_queue* inet_frag_find(inet_frags_net* nf, inet_frags* f, void* key, unsigned hash)
	__no_lock_analysis;
void inet_frag_kill(inet_frag_queue* q, inet_frags* f);
void inet_frag_destroy(inet_frag_queue* q, inet_frags* f, int* work);
int inet_frag_evictor(inet_frags_net* nf, inet_frags* f);
// Draws a new seed and rehashes every queue (the secret timer's work).
void inet_frag_secret_rebuild(inet_frags* f);

inline void inet_frag_put(inet_frag_queue* q, inet_frags* f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f, nullptr);
}

// The flow cache (net/ipv4/flow.cpp): per (flow key, family, direction)
// the result of an expensive policy resolution, with a reference on the
// object; one generation number invalidates every cached answer at once,
// and the hash is re-keyed every ten minutes.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/net/flow.h>

struct net_namespace;

constexpr unsigned FLOW_DIR_IN = 0, FLOW_DIR_OUT = 1, FLOW_DIR_FWD = 2;

// The resolver of a miss: the object (or none) comes back with a
// reference taken for the caller, and the address of its counter.
using flow_resolve_t = int (*)(net_namespace* net, const flowi* key, u16 family, u8 dir, void** objp,
	atomic_t** obj_refp);

extern atomic_t flow_cache_genid;

// The object (with one reference for the caller), none, or the resolver's
// error as an error pointer.
[[nodiscard]] void* flow_cache_lookup(net_namespace* net, const flowi* key, u16 family, u8 dir,
	flow_resolve_t resolver);
// Drops the cache's references to objects of older generations.
void flow_cache_flush();

// State for tests: entries cached, and the next lookup's re-key.
[[nodiscard]] unsigned flow_cache_count();
void flow_cache_renew_seed_for_test();

// What route resolution and the route cache share inside net/ipv4.
#pragma once
#include <zuvex/net/ip.h>
#include <zuvex/net/route.h>

struct fib_lookup_result;

// The TOS bits routing keys on.
constexpr u8 IPTOS_RT_MASK = IPTOS_TOS_MASK & ~3u;

// A zeroed entry with no references (none when the cache is full).
[[nodiscard]] rt_cache_entry* rt_alloc_entry();
[[nodiscard]] unsigned rt_hash(u32 daddr, u32 saddr, int idx, u32 genid);
// Links a new entry (holding the caller's reference) or hands back an
// equal one already there.
[[nodiscard]] int rt_cache_insert(unsigned hash, rt_cache_entry* rt, rt_cache_entry** rp);
void rt_cache_unlink(unsigned hash, rt_cache_entry* rt);
// The cache lookups: true with the route attached / stored.
[[nodiscard]] bool rt_input_lookup(skbuff* skb, u32 daddr, u32 saddr, u8 tos, int iif);
[[nodiscard]] bool rt_output_lookup(rt_cache_entry** rp, const flow_key* flp);
void rt_fill_nexthop(rt_cache_entry* rt, const fib_lookup_result* res);
// The chain of bucket i (soft interrupts off while walking it).
[[nodiscard]] rt_cache_entry* rt_cache_chain(unsigned i);
[[nodiscard]] rt_cache_entry* rt_cache_chain_next(rt_cache_entry* rt);
[[nodiscard]] bool rt_cache_entry_expired(const rt_cache_entry* rt);
// The secret-interval change (configuration mutex held).
void rt_secret_interval_changed(int old_value);
void rt_cache_views_init();
// Drops the caller's reference on an unlinked entry and frees it.
void rt_drop_entry(rt_cache_entry* rt);
// Replaces the entry by a one-shot copy that discards every packet (the
// transform framework drops a flow while its SAs are negotiated).
[[nodiscard]] int rt_blackhole_copy(rt_cache_entry** rp);

// The IPv4 operations the netfilter core calls for hook modules
// (net/ipv4/netfilter.cpp): checksum checks, routing a packet a hook
// changed, and the route keys of queued packets.
#pragma once
#include <zuvex/types.h>

struct skbuff;

// 0 when the checksum is good or not checked here, else the nonzero fold.
u16 nf_ip_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_ip_checksum_partial(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol);
// Routes a changed packet again: 0 or -1.
[[nodiscard]] int ip_route_me_harder(skbuff* skb, unsigned addr_type);
[[nodiscard]] int ip_xfrm_me_harder(skbuff* skb);

// Raw IPv4 sockets (net/ipv4/raw.cpp): a copy of every incoming packet of
// their protocol, sends with a kernel-built or a user-supplied header, the
// ICMP type filter, /proc/net/raw.
#pragma once
#include <zuvex/net/inet_sock.h>

constexpr unsigned RAW_HTABLE_SIZE = 256;

struct raw_hashinfo {
	rwlock_t lock;
	hlist_link* ht[RAW_HTABLE_SIZE];
};
extern raw_hashinfo raw_v4_hashinfo;

struct raw_sock {
	inet_sock inet;
	u32 icmp_filter;   // bit t: ICMP type t is not delivered
};
inline raw_sock* raw_sk(const sock* sk) { return reinterpret_cast<raw_sock*>(const_cast<sock*>(sk)); }

constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;

extern proto raw_prot;

// Whether any raw sock took a copy of the packet.
int raw_deliver_local(skbuff* skb, int protocol);
void raw_icmp_error_dispatch(skbuff* skb, int protocol, u32 info);
int raw_queue_to_sock(sock* sk, skbuff* skb);
// /proc/net/raw of a namespace (mode 0444): 0 or -ENOMEM; the exit removes it.
[[nodiscard]] int raw_proc_net_init(net_namespace* net);
void raw_proc_net_exit(net_namespace* net);

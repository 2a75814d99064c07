// The tables every connection-oriented IPv4 sock is found through
// (net/ipv4/inet_hashtables.cpp): the established table (connected socks
// and time-wait socks by address and port quadruple), the 32 listening
// chains by local port and the bind table of local ports in use, with the
// port allocation and the bind-conflict rules (net/ipv4/inet_connection_sock.cpp).
#pragma once
#include <zuvex/net/sock.h>
#include <zuvex/spinlock.h>

struct kmem_cache;
struct inet_timewait_death_row;
struct tw_sock;

// A local port in use and every sock (and time-wait sock) bound to it.
struct tcp_bind_bucket {
	u16 port;                 // host order
	s16 reuse_state;          // 1 all reuse and none listen, 0 scan, -1 made by a connect search
	hlist_link node;
	hlist_link* bound_socks;  // chain of sk_bind_node links
};

struct inet_ehash_bucket {
	hlist_link* chain;        // connected socks
	hlist_link* twchain;      // time-wait socks
};

constexpr unsigned INET_LHTABLE_SIZE = 32;

struct inet_hashinfo {
	inet_ehash_bucket* ehash;
	u32 ehash_size;           // a power of two
	u32 ehash_locks_mask;     // 255; the stripes take no memory on one processor
	hlist_link** bhash;       // chains of tcp_bind_bucket::node
	u32 bhash_size;
	kmem_cache* bind_bucket_cachep;
	hlist_link* listening_hash[INET_LHTABLE_SIZE];
	spinlock_t lock;          // every chain of the three tables (bottom halves off)
};
extern inet_hashinfo tcp_hashinfo;

inline tcp_bind_bucket* bind_bucket_of(hlist_link* l)
{
	return reinterpret_cast<tcp_bind_bucket*>(reinterpret_cast<char*>(l) - __builtin_offsetof(tcp_bind_bucket, node));
}
inline sock* sk_of_node(hlist_link* l)
{
	return reinterpret_cast<sock*>(reinterpret_cast<char*>(l) - __builtin_offsetof(sock, sk_node));
}
inline sock* sk_of_bind_node(hlist_link* l)
{
	return reinterpret_cast<sock*>(reinterpret_cast<char*>(l) - __builtin_offsetof(sock, sk_bind_node));
}
inline bool sk_hashed(const sock* sk) { return sk->sk_node.pprev != nullptr; }
void hlist_link_add_head(hlist_link* n, hlist_link** head);
void hlist_link_del(hlist_link* n);

// The established hash of a quadruple (addresses network order, local port
// host order, peer port network order).
[[nodiscard]] u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);
inline u32 inet_lhashfn(u16 lport) { return lport & (INET_LHTABLE_SIZE - 1); }
inline u32 inet_bhashfn(u16 lport, u32 bhash_size) { return lport & (bhash_size - 1); }

void inet_hashinfo_init(inet_hashinfo* h);
void inet_hash(sock* sk);
void inet_unhash(sock* sk);
void __inet_hash_nolisten(sock* sk);
// Both lookups return the sock with a reference; the established one may
// return a time-wait sock (state TIME-WAIT), cast with tw_of_sk.
[[nodiscard]] sock* __inet_lookup_established(inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);
[[nodiscard]] sock* __inet_lookup_listener(inet_hashinfo* h, u32 daddr, u16 hnum, int dif);
void __inet_inherit_port(sock* sk, sock* child);
void inet_put_port(sock* sk);
[[nodiscard]] int inet_csk_get_port(sock* sk, unsigned short snum);
[[nodiscard]] int inet_csk_bind_conflict(const sock* sk, const tcp_bind_bucket* tb);
[[nodiscard]] int inet_hash_connect(inet_timewait_death_row* death_row, sock* sk);
// The ephemeral search's hint (tests reset it for repeatable ports).
extern u32 inet_hash_connect_hint;

// Classic packet-filter programs attached to sockets (net/core/filter.cpp):
// the checker, the interpreter with its ancillary loads, attach and detach.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/rcupdate.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct sock;
struct skbuff;

// One instruction, as user space writes it.
struct sock_filter {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(sock_filter) == 8);

// A program from user space: its length and where its instructions are.
struct sock_fprog {
	u16 len;
	user_ptr<sock_filter> filter;   // the program, in the caller's memory
};
static_assert(sizeof(sock_fprog) == 8);

constexpr unsigned BPF_MAXINSNS = 4096;
constexpr unsigned BPF_MEMWORDS = 16;
// Ancillary loads: offsets from SKF_AD_OFF, and the raw-header bases.
constexpr int SKF_AD_OFF = -0x1000;
constexpr int SKF_AD_PROTOCOL = 0, SKF_AD_PKTTYPE = 4, SKF_AD_IFINDEX = 8, SKF_AD_NLATTR = 12,
	SKF_AD_NLATTR_NEST = 16, SKF_AD_MAX = 20;
constexpr int SKF_NET_OFF = -0x100000, SKF_LL_OFF = -0x200000;

// A program attached to a socket: its size (16 + 8 per instruction) is
// charged to the socket's option memory.
struct sk_filter_prog {
	atomic_t refcnt;
	u32 len;
	rcu_head rcu;
	sock_filter insns[];
};
static_assert(sizeof(sk_filter_prog) == 16);
inline unsigned sk_filter_len(const sk_filter_prog* fp) { return sizeof(sk_filter_prog) + fp->len * sizeof(sock_filter); }

[[nodiscard]] int sk_chk_filter(const sock_filter* filter, unsigned flen);
unsigned sk_run_filter(const skbuff* skb, const sock_filter* filter, int flen);
// 0 to keep the buffer (possibly trimmed), -EPERM to drop it, or an error.
[[nodiscard]] int sk_filter(sock* sk, skbuff* skb);
[[nodiscard]] int sock_filter_attach(const sock_fprog* fprog, sock* sk);
[[nodiscard]] int sock_filter_detach(sock* sk);
// Reference and option-memory charge of a program held by a so.
void sk_filter_charge(sock* sk, sk_filter_prog* fp);
void sk_filter_uncharge(sock* sk, sk_filter_prog* fp);

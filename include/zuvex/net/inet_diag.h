// Socket diagnostics over netlink (net/ipv4/inet_diag.cpp, the TCP handler
// in net/ipv4/tcp_diag.cpp): user programs list connection socks, or ask
// for one, with optional memory, TCP-information and congestion-algorithm
// attributes, and filter dumps with a small bytecode program that is
// audited before it runs (net/ipv4/inet_diag_bc.cpp).
#pragma once
#include <zuvex/net/netlink.h>
#include <zuvex/types.h>

struct inet_hashinfo;
struct sock;
struct skbuff;

// Message types: only TCP's handler is registered.
constexpr u16 TCPDIAG_GETSOCK = 18;
constexpr unsigned INET_DIAG_HANDLERS = 24;

// The identity of a sock: ports in network order, IPv4 in the first word
// of each address, and an opaque cookie (both words all ones: none given).
struct inet_diag_sockid {
	u16 sport;
	u16 dport;
	u32 src[4];
	u32 dst[4];
	u32 ifindex;
	u32 cookie[2];
};
static_assert(sizeof(inet_diag_sockid) == 48);
constexpr u32 INET_DIAG_NOCOOKIE = ~0u;

struct inet_diag_req {
	u8 family;
	u8 src_len;
	u8 dst_len;
	u8 ext;                  // bit n-1 asks for attribute n
	inet_diag_sockid id;
	u32 states;              // bit s: include socks in state s
	u32 dbs;
};
static_assert(sizeof(inet_diag_req) == 60);

struct inet_diag_msg {
	u8 family;
	u8 state;
	u8 timer;                // 0 none, 1 retransmit, 2 keepalive, 3 time-wait, 4 zero-window probe
	u8 retrans;
	inet_diag_sockid id;
	u32 expires;             // ms
	u32 rqueue;
	u32 wqueue;
	u32 uid;
	u32 inode;
};
static_assert(sizeof(inet_diag_msg) == 72);

// Attributes of an answer, and of a request (the filter program).
constexpr u16 INET_DIAG_MEMINFO = 1, INET_DIAG_INFO = 2, INET_DIAG_CONG = 4;
constexpr u16 INET_DIAG_REQ_BYTECODE = 1;

struct inet_diag_meminfo {
	u32 rmem;
	u32 wmem;
	u32 fmem;
	u32 tmem;
};
static_assert(sizeof(inet_diag_meminfo) == 16);

// One instruction of a filter program: yes and no are the offsets to the
// next instruction when the test holds or fails.
struct inet_diag_bc_op {
	u8 code;
	u8 yes;
	u16 no;
};
static_assert(sizeof(inet_diag_bc_op) == 4);
enum : u8 {
	INET_DIAG_BC_NOP = 0, INET_DIAG_BC_JMP = 1, INET_DIAG_BC_S_GE = 2, INET_DIAG_BC_S_LE = 3,
	INET_DIAG_BC_D_GE = 4, INET_DIAG_BC_D_LE = 5, INET_DIAG_BC_AUTO = 6, INET_DIAG_BC_S_COND = 7,
	INET_DIAG_BC_D_COND = 8,
};
// The condition of codes 7 and 8, followed by the address bytes its
// prefix needs.
struct inet_diag_hostcond {
	u8 family;
	u8 prefix_len;
	u16 pad;
	s32 port;                // -1: any
};
static_assert(sizeof(inet_diag_hostcond) == 8);

// What a filter program tests of one entry.
struct inet_diag_entry {
	const u32* saddr;        // the local receive address (4 bytes for IPv4)
	const u32* daddr;
	u16 sport;               // host order
	u16 dport;
	u16 family;
	u16 userlocks;
};

// The largest prefix a condition may name: an IPv4 address.
constexpr unsigned INET_DIAG_MAX_PREFIX = 32;

// Checks a program before any dump runs it: 0 or -EINVAL.
[[nodiscard]] int inet_diag_bc_audit(const void* bytecode, int len);
// Runs an audited program: true when it accepts the entry.
[[nodiscard]] bool inet_diag_bc_run(const void* bytecode, int len, const inet_diag_entry* entry);

// A transport's handler: its tables, the filler of the queue figures and
// of its information attribute, its message type.
struct inet_diag_handler {
	inet_hashinfo* hashinfo;
	void (*fill_info)(sock* sk, inet_diag_msg* r, void* info);
	u16 type;
	u16 info_size;
};
// 0, -EINVAL (type above the table) or -EEXIST.
[[nodiscard]] int inet_diag_register(const inet_diag_handler* h);
void inet_diag_unregister(const inet_diag_handler* h);

// The family's kernel socket.
extern sock* inet_diag_nl;

// The IPv4 sock: addresses, ports, TTLs, TOS, IP options, multicast state,
// the requested control messages and the cork of a datagram being built.
// Every IPv4 transport's sock starts with it (net/ipv4/af_inet.cpp creates
// them).
#pragma once
#include <zuvex/net/dst.h>
#include <zuvex/net/flow.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>

struct rtable;
struct ip_mc_socklist;

// The state of a datagram being built on a sock (net/ipv4/ip_output.cpp).
struct inet_cork {
	u32 cork_flags;         // IPCORK_OPT: opt_copy is the cork's own copy
	u32 frag_mtu;           // MTU for this datagram
	ip_opt_record* opt_copy; // room for the record and 40 option bytes
	rtable* rt;
	u32 queued_len;         // payload queued so far
	u32 opt_dest;           // destination used for source-route options
	flowi fl;               // the flow of the datagram (transports fill ports)
};
constexpr u32 IPCORK_OPT = 1;

// cmsg_flags bits.
constexpr u16 IP_CMSG_PKTINFO = 1, IP_CMSG_TTL = 2, IP_CMSG_TOS = 4, IP_CMSG_RECVOPTS = 8,
	IP_CMSG_RETOPTS = 0x10, IP_CMSG_PASSSEC = 0x20, IP_CMSG_ORIGDSTADDR = 0x40;

// Path-MTU discovery modes.
constexpr u8 IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3;

struct inet_sock {
	sock sk;
	u32 daddr;          // peer address
	u32 rcv_saddr;      // bound local address
	u16 dport;          // peer port, network order
	u16 num;            // local port, host order (raw: the protocol)
	u32 saddr;          // source address
	s16 uc_ttl;         // -1: the default
	u16 cmsg_flags;
	ip_opt_record* opt;
	u16 sport;          // local port, network order
	u16 id;             // identification of don't-fragment datagrams
	u8 tos;
	u8 mc_ttl;
	u8 pmtudisc;
	u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1;
	int mc_index;
	u32 mc_addr;
	ip_mc_socklist* mc_list;
	inet_cork cork;
};

inline inet_sock* inet_sk(const sock* sk) { return reinterpret_cast<inet_sock*>(const_cast<sock*>(sk)); }

// The IPv4 socket address.
struct sockaddr_in;

// The extended error record of IP_RECVERR (with the offender's address
// behind it in the control message).
struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);
constexpr u8 SO_EE_ORIGIN_NONE = 0, SO_EE_ORIGIN_LOCAL = 1, SO_EE_ORIGIN_ICMP = 2;

// A queued error's control block: the record, then the offset of the
// offended address in the network header and the port.
struct sock_exterr_skb {
	ip_skb_cb h;
	sock_extended_err ee;
	u16 addr_offset;
	u16 port;
};
static_assert(sizeof(sock_exterr_skb) <= sizeof(skbuff::cb));
inline sock_exterr_skb* SKB_EXT_ERR(skbuff* skb) { return reinterpret_cast<sock_exterr_skb*>(skb->cb); }

// The PF_INET family (net/ipv4/af_inet.cpp).
int inet_release(socket* so);
int inet_bind(socket* so, void* uaddr, int addr_len);
int inet_dgram_connect(socket* so, void* uaddr, int addr_len, int flags);
int inet_stream_connect(socket* so, void* uaddr, int addr_len, int flags);
int inet_accept(socket* so, socket* newsock, int flags);
int inet_getname(socket* so, void* uaddr, int* uaddr_len, int peer);
int inet_ioctl(socket* so, unsigned cmd, unsigned long arg);
int inet_listen(socket* so, int backlog);
int inet_shutdown(socket* so, int how);
int inet_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size);
ssize_t inet_send_page(socket* so, page* pg, int offset, size_t size, int flags);
int inet_sk_rebuild_header(sock* sk);
// Moves a connecting sock to the source address its route now gives
// (ip_dynaddr), re-hashing it; 0 or the routing error.
[[nodiscard]] int inet_sk_reselect_saddr(sock* sk);
void inet_sock_destruct(sock* sk);
[[nodiscard]] int inet_ctl_sock_create(sock** sk, int family, int type, unsigned char protocol, net_namespace* net);
extern u32 inet_ehash_secret;
void build_ehash_secret();
extern const socket_ops inet_stream_ops;
extern const socket_ops inet_dgram_ops;
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_no_pmtu_disc;

// The sock's cached route if still valid (a reference taken), else none.
struct dst;
dst* sk_dst_check(sock* sk, u32 cookie);
// The sock's cached route, or null once it has gone stale (then dropped).
// The test of a live route is in line: each segment sent asks once or twice.
dst* __sk_dst_check_stale(sock* sk, u32 cookie);
inline dst* __sk_dst_check(sock* sk, u32 cookie)
{
	dst* d = sk->sk_dst_cache;
	if (!d || !d->obsolete)
		return d;
	return __sk_dst_check_stale(sk, cookie);
}
void sk_dst_set(sock* sk, dst* d);
void sk_dst_reset(sock* sk);
void sk_setup_caps(sock* sk, dst* d);

// Datagram connect shared by raw, UDP and UDP-Lite (net/ipv4/datagram.cpp).
int ip4_datagram_connect(sock* sk, void* uaddr, int addr_len);
// The route a connect takes (the datagram one and TCP's): from saddr (0:
// any) to daddr through oif (0: any), with the sock's type of service,
// scope and transparency and its bound source port; a missing route is
// counted.  0 with *rtp holding a reference, or the routing error; *fl
// keeps the key asked with, for a later look-up with the final ports.
[[nodiscard]] int ip4_connect_route(sock* sk, flowi* fl, rtable** rtp, int oif, u32 daddr, u32 saddr, u8 proto,
	u16 dport);

// Local port range ("ip_local_port_range"), read consistently.
void inet_get_local_port_range(int* low, int* high);

// Datagram building and corking (net/ipv4/ip_output.cpp).
struct ip_send_cookie {
	u32 addr;
	int oif;
	ip_opt_record* opt;
};
using ip_getfrag_fn = int (*)(void* from, char* to, int offset, int len, int odd, skbuff* skb);
[[nodiscard]] int ip_cork_append(sock* sk, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen,
	ip_send_cookie* ipc, rtable** rtp, unsigned flags);
[[nodiscard]] ssize_t ip_cork_append_page(sock* sk, page* pg, int offset, size_t size, int flags);
[[nodiscard]] int ip_cork_push(sock* sk);
void ip_cork_flush(sock* sk);
// An uncorked datagram that leaves as one piece, built straight from the
// caller's data without the socket's cork (no options, no transform
// header): the buffer, its network header at its data and length bytes
// (transhdrlen of them left for the transport header) behind it; or none,
// with *errp the error, or 0 when the datagram needs the cork's path.
[[nodiscard]] skbuff* ip_make_datagram(sock* sk, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen,
	rtable* rt, unsigned flags, int* errp);
// Writes the IP header of such a datagram and sends it; the caller's
// reference of rt goes to the datagram: 0 or a negative error.
[[nodiscard]] int ip_send_datagram(sock* sk, skbuff* skb, rtable* rt);
int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, skbuff* skb);
// A reply (TCP reset or ACK) to the sender of a received packet.
struct ip_reply_params {
	struct {
		void* base;
		size_t len;
	} iov;
	u32 csum;
	int csumoffset;   // 16-bit words from the transport header; negative: none
	int bound_dev_if;
	u8 flags;         // IP_REPLY_ARG_NOSRCCHECK
};
constexpr u8 IP_REPLY_ARG_NOSRCCHECK = 1;
void ip_reply_send(sock* ctl, skbuff* skb, ip_reply_params* arg, unsigned len);

// The IP start-up: the route handlers and the route cache
// (net/ipv4/ip_input.cpp); the statistics files (net/ipv4/proc.cpp).
void ip_init();
[[nodiscard]] int ip_proc_init_net();

// Output (net/ipv4/ip_output.cpp).
[[nodiscard]] int ip_queue_xmit(skbuff* skb, int ipfragok);
[[nodiscard]] int ip_build_and_send_pkt(skbuff* skb, sock* sk, u32 saddr, u32 daddr, ip_opt_record* opt);
int ip_local_out_hook(skbuff* skb);
int ip_local_out(skbuff* skb);
int ip_output_route(skbuff* skb);
int ip_output_multicast(skbuff* skb);
[[nodiscard]] int ip_fragment(skbuff* skb, int (*output)(skbuff*));
// The TTL a sock's datagram on this route gets.
int ip_select_ttl(const inet_sock* inet, dst* d);
// Whether a sock's datagrams get don't-fragment on this route.
bool ip_dont_fragment(const sock* sk, dst* d);
void ip_select_ident(iphdr* iph, dst* d, sock* sk, int more);

// Socket options, control messages and the error queue
// (net/ipv4/ip_sockglue.cpp).
constexpr int SOL_IP = 0;
constexpr int IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5, IP_RECVOPTS = 6,
	IP_RETOPTS = 7, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_MTU_DISCOVER = 10, IP_RECVERR = 11, IP_RECVTTL = 12,
	IP_RECVTOS = 13, IP_MTU = 14, IP_FREEBIND = 15, IP_IPSEC_POLICY = 16, IP_XFRM_POLICY = 17,
	IP_PASSSEC = 18, IP_TRANSPARENT = 19, IP_RECVORIGDSTADDR = 20, IP_MULTICAST_IF = 32,
	IP_MULTICAST_TTL = 33, IP_MULTICAST_LOOP = 34, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36,
	IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
	IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41, MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45, MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48;
struct in_pktinfo {
	int ipi_ifindex;
	u32 ipi_spec_dst;
	u32 ipi_addr;
};
static_assert(sizeof(in_pktinfo) == 12);
[[nodiscard]] int ip_setsockopt(sock* sk, int level, int optname, user_ptr<char> optval, int optlen);
[[nodiscard]] int ip_getsockopt(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
[[nodiscard]] int ip_cmsg_parse_send(net_namespace* net, msghdr* msg, ip_send_cookie* ipc);
void ip_cmsg_recv(msghdr* msg, skbuff* skb);
[[nodiscard]] int ip_router_alert_set(sock* sk, int on, void (*destructor)(sock*));
void ip_error_queue_icmp(sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
void ip_error_queue_local(sock* sk, int err, u32 daddr, u16 dport, u32 info);
[[nodiscard]] int ip_error_queue_read(sock* sk, msghdr* msg, int len);
// Router-alert chain (read by IP input).
struct ip_ra_chain {
	ip_ra_chain* next;
	sock* sk;
	void (*destructor)(sock*);
};
extern ip_ra_chain* ip_ra_chain_head;
extern rwlock_t ip_ra_lock;

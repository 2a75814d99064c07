// IPv4: the header, the per-packet control block, options, input and
// protocol dispatch (net/ipv4/ip_input.cpp), reassembly
// (net/ipv4/ip_fragment.cpp), forwarding (net/ipv4/ip_forward.cpp), output
// and fragmentation, datagram building and corking (net/ipv4/ip_output.cpp),
// options (net/ipv4/ip_options.cpp), socket
// options, control messages and the error queue (net/ipv4/ip_sockglue.cpp).
#pragma once
#include <zuvex/byteorder.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/snmp.h>
#include <zuvex/types.h>
#include <zuvex/uaccess.h>

struct net_namespace;
struct net_device;
struct ptype;
struct sock;
struct msghdr;
struct iovec;

// IP protocol numbers.
constexpr u8 IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_IPIP = 4, IPPROTO_TCP = 6,
	IPPROTO_UDP = 17, IPPROTO_IPV6 = 41, IPPROTO_ESP = 50, IPPROTO_ICMPV6 = 58, IPPROTO_SCTP = 132, IPPROTO_MH = 135,
	IPPROTO_UDPLITE = 136, IPPROTO_RAW = 255;

// The header as on the wire.
struct iphdr {
	u8 ihl : 4, version : 4;
	u8 tos;
	u16 tot_len;
	u16 id;
	u16 frag_off;
	u8 ttl;
	u8 protocol;
	u16 check;
	u32 saddr;
	u32 daddr;
};
static_assert(sizeof(iphdr) == 20);

// frag_off bits (host order).
constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;
constexpr unsigned IP_MAX_PACKET = 65535;
constexpr unsigned IPTOS_TOS_MASK = 0x1e;
constexpr u8 IPTOS_PREC_INTERNETCONTROL = 0xc0;
constexpr u8 RTO_ONLINK = 0x01;   // TOS bit of a flow: the destination is on a directly connected link

// The link-layer room a device's frames need in front of the IP header:
// its header and extra headroom rounded down to 16, plus 16.
unsigned ll_reserved_space(const net_device* dev);

inline iphdr* ip_hdr(const skbuff* skb) { return reinterpret_cast<iphdr*>(skb->network_header); }
inline unsigned ip_hdrlen(const skbuff* skb) { return ip_hdr(skb)->ihl * 4; }

// One's-complement header checksum over ihl words.
u16 ip_fast_csum(const void* iph, unsigned ihl);
void ip_send_check(iphdr* iph);
// The pseudo-header sum of UDP, UDP-Lite and TCP (not folded).
// In line, one chain of add-with-carry: every segment sent and received
// sums its pseudo-header.  In memory order on this little-endian machine
// the length and protocol word reads as (len + proto) << 8.
inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u16 len, u8 proto, u32 sum)
{
	asm("addl %1, %0\n\t"
	    "adcl %2, %0\n\t"
	    "adcl %3, %0\n\t"
	    "adcl $0, %0"
	    : "+r"(sum)
	    : "g"(saddr), "g"(daddr), "g"(static_cast<u32>(len + proto) << 8)
	    : "cc");
	return sum;
}
inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u16 len, u8 proto, u32 sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// Option types.
constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TIMESTAMP = 68, IPOPT_LSRR = 131,
	IPOPT_SEC = 130, IPOPT_CIPSO = 134, IPOPT_SID = 136, IPOPT_SSRR = 137, IPOPT_RA = 148;
constexpr u8 IPOPT_COPY = 0x80;
constexpr u8 IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3;
constexpr unsigned IPOPT_OFFSET = 2, IPOPT_MINOFF = 4, MAX_IPOPTLEN = 40;

// Parsed options: offsets from the start of the IP header (0 = absent).
// Heap records carry the option bytes right behind the record.
struct ip_opt_record {
	u32 first_hop;
	u8 opt_length;
	u8 srr_at;
	u8 rr_at;
	u8 ts_at;
	u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
	u8 ra_at;
	u8 cipso_at;
	u8 pad;
};
static_assert(sizeof(ip_opt_record) == 12);
inline unsigned char* ipopt_bytes(ip_opt_record* opt) { return reinterpret_cast<unsigned char*>(opt + 1); }
inline const unsigned char* ipopt_bytes(const ip_opt_record* opt)
{
	return reinterpret_cast<const unsigned char*>(opt + 1);
}
// A heap record with room for the longest option list.
struct ip_opt_buffer {
	ip_opt_record opt;
	unsigned char bytes[MAX_IPOPTLEN];
};
static_assert(sizeof(ip_opt_buffer) == sizeof(ip_opt_record) + MAX_IPOPTLEN);

// The IP control block at the start of a packet's cb while it is in IPv4.
struct ip_skb_cb {
	ip_opt_record opt;
	u8 flags;
};
static_assert(sizeof(ip_skb_cb) <= 16);
constexpr u8 IPSKB_FORWARDED = 1, IPSKB_XFRM_TUNNEL_SIZE = 2, IPSKB_XFRM_TRANSFORMED = 4,
	IPSKB_FRAG_COMPLETE = 8, IPSKB_REROUTED = 16;
inline ip_skb_cb* IPCB(skbuff* skb) { return reinterpret_cast<ip_skb_cb*>(skb->cb); }
inline const ip_skb_cb* IPCB(const skbuff* skb) { return reinterpret_cast<const ip_skb_cb*>(skb->cb); }

// Options (net/ipv4/ip_options.cpp).
[[nodiscard]] int ipopt_parse(net_namespace* net, ip_opt_record* opt, skbuff* skb);
[[nodiscard]] int ipopt_reply(ip_opt_record* dopt, skbuff* skb);
void ipopt_write(skbuff* skb, const ip_opt_record* opt, u32 daddr, struct rtable* rt, int is_frag);
void ipopt_strip_for_fragments(skbuff* skb);
void ipopt_revert(ip_opt_record* opt);
void ipopt_forward_update(skbuff* skb);
[[nodiscard]] int ipopt_follow_source_route(skbuff* skb);
[[nodiscard]] int ipopt_set(net_namespace* net, ip_opt_record** slot, const unsigned char* data, int optlen);
[[nodiscard]] int ipopt_set_from_user(net_namespace* net, ip_opt_record** slot, user_ptr<const unsigned char> data,
	int optlen);
// A heap record of the given option length (zeroed), freed with kfree.
[[nodiscard]] ip_opt_record* ipopt_alloc(unsigned optlen);
// Milliseconds since midnight UT, network order.
u32 ipopt_timestamp_now();

// Reassembly (net/ipv4/ip_fragment.cpp).
constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1;
[[nodiscard]] int ip_defrag(skbuff* skb, u32 user);
int ip_reasm_queue_count(net_namespace* net);
int ip_reasm_memory(net_namespace* net);
void ip_reasm_boot_init();
// The fragment tunables (/proc/sys/net/ipv4/ipfrag_*): registered at boot,
// both tables or neither; 0 or -ENOMEM.
[[nodiscard]] int ip_reasm_sysctl_register();
void ip_reasm_sysctl_unregister();
struct inet_frags_net;
// The namespace's queues, thresholds and time-out (the per-namespace tunables).
inet_frags_net* ip_reasm_net(net_namespace* net);
// Tunables of the whole system: re-key period (jiffies), anti-wrap distance.
extern int sysctl_ipfrag_secret_interval;
extern int sysctl_ipfrag_max_dist;

// Input (net/ipv4/ip_input.cpp).
int ip_receive(skbuff* skb, net_device* dev, ptype* pt, net_device* orig_dev);
int ip_receive_finish(skbuff* skb);
int ip_deliver_local(skbuff* skb);
int ip_router_alert_deliver(skbuff* skb);
// Forwarding (net/ipv4/ip_forward.cpp): the input handler of forwarding routes.
int ip_forward(skbuff* skb);

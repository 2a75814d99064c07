// ICMP (net/ipv4/icmp.cpp): receiving and dispatching messages by type,
// echo and timestamp answers, errors handed to the transports, redirects,
// and the errors the rest of the stack sends (icmp_send) under a
// per-destination token bucket.
#pragma once
#include <zuvex/net/skbuff.h>
#include <zuvex/types.h>

struct skbuff;
struct dst;

struct icmphdr {
	u8 type;
	u8 code;
	u16 checksum;
	union {
		struct {
			u16 id;
			u16 sequence;
		} echo;
		u32 gateway;
		struct {
			u16 unused;
			u16 mtu;
		} frag;
	} un;
};
static_assert(sizeof(icmphdr) == 8);

inline icmphdr* icmp_hdr(const skbuff* skb) { return reinterpret_cast<icmphdr*>(skb->transport_header); }

constexpr u8 ICMP_ECHOREPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_SOURCE_QUENCH = 4, ICMP_REDIRECT = 5,
	ICMP_ECHO = 8, ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETERPROB = 12, ICMP_TIMESTAMP = 13,
	ICMP_TIMESTAMPREPLY = 14, ICMP_INFO_REQUEST = 15, ICMP_INFO_REPLY = 16, ICMP_ADDRESS = 17,
	ICMP_ADDRESSREPLY = 18, NR_ICMP_TYPES = 18;
// Unreachable codes.
constexpr u8 ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2, ICMP_PORT_UNREACH = 3,
	ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5, NR_ICMP_UNREACH = 15;
// Redirect and time-exceeded codes.
constexpr u8 ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1, ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;

// Unreachable code -> socket error and whether it is fatal.
struct icmp_err {
	int errno_;
	bool fatal;
};
extern const icmp_err icmp_unreach_errors[NR_ICMP_UNREACH + 1];

// Sends an ICMP error (or other message) about a received packet; info in
// network order.  Never fails to the caller.
void icmp_send(skbuff* skb_in, int type, int code, u32 info);
int icmp_receive(skbuff* skb);
// Token bucket of a route: 1 to send, 0 to suppress.
int xrlim_allow(dst* d, int timeout);
// Counts a sent message by type.
void icmp_count_output(u8 type);
// Whether the type is an error message.
bool icmp_is_error_type(u8 type);

// The per-namespace settings (the tunables of /proc/sys/net/ipv4).
struct icmp_settings {
	int echo_ignore_all;
	int echo_ignore_broadcasts;
	int ignore_bogus_error_responses;
	int ratelimit;   // jiffies
	int ratemask;
	int errors_use_inbound_ifaddr;
};
// A namespace's settings before anyone changes them.
inline constexpr icmp_settings icmp_settings_default = {
	.echo_ignore_all = 0,
	.echo_ignore_broadcasts = 1,
	.ignore_bogus_error_responses = 1,
	.ratelimit = 1000,
	.ratemask = 0x1818,
	.errors_use_inbound_ifaddr = 0,
};
// The first namespace's settings.
extern icmp_settings icmp_sysctl;
[[nodiscard]] int icmp_setup();

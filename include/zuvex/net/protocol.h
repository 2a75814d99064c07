// The IPv4 protocol table (net/ipv4/protocol.cpp): one handler record per IP
// protocol number, called by IP input for local delivery and by ICMP for
// errors; and the protocol-switch rows of the PF_INET family
// (net/ipv4/af_inet.cpp) that map a socket type and protocol to a
// transport and its socket operations.
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>

struct skbuff;
struct proto;
struct socket_ops;

// A transport protocol's receive side; the hooks a protocol lacks stay
// null, so a table names only its own.
struct inet_proto_handler {
	// 0 when consumed, or a negative protocol number to deliver the
	// packet again as that protocol.
	int (*receive)(skbuff* skb) = nullptr;
	void (*error)(skbuff* skb, u32 info) = nullptr;
	int (*gso_send_check)(skbuff* skb) = nullptr;
	skbuff* (*gso_segment)(skbuff* skb, u32 features) = nullptr;
	skbuff** (*gro_receive)(skbuff** head, skbuff* skb) = nullptr;
	int (*gro_complete)(skbuff* skb) = nullptr;
	u8 flags = 0;
};
// flags bits.
constexpr u8 INET_PROTO_NOPOLICY = 1, INET_PROTO_NETNS_OK = 2;

constexpr unsigned MAX_INET_PROTOS = 256;
// Read with soft interrupts (or preemption) disabled.
extern const inet_proto_handler* volatile inet_protos[MAX_INET_PROTOS];

// 0, or -1 when the slot is taken.
[[nodiscard]] int inet_add_protocol(const inet_proto_handler* prot, unsigned char protocol);
// 0, or -1 when the slot holds another record; waits for running receivers.
int inet_del_protocol(const inet_proto_handler* prot, unsigned char protocol);

// A protocol-switch row.
struct inet_protosw {
	list_head list;
	u16 type;
	u16 protocol;   // 0: any
	proto* prot;
	const socket_ops* ops;
	int capability;   // below 1: none needed
	u8 no_check;
	u8 flags;
};
constexpr u8 INET_PROTOSW_REUSE = 1, INET_PROTOSW_PERMANENT = 2, INET_PROTOSW_ICSK = 4;

void inet_register_protosw(inet_protosw* p);
void inet_unregister_protosw(inet_protosw* p);

// The IPv4 packet type's segmentation and coalescing entries
// (net/ipv4/inet_offload.cpp): the IP header around the transport's
// helpers of the protocol table.
[[nodiscard]] skbuff* inet_gso_split(skbuff* skb, u32 features);
[[nodiscard]] skbuff** inet_gro_merge(skbuff** head, skbuff* skb);
[[nodiscard]] int inet_gro_finish(skbuff* skb);

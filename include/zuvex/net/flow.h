// The routing key of a flow: what route lookup, the FIB, the transform
// framework and the flow cache match on.  The whole key is cleared before
// it is filled.
#pragma once
#include <zuvex/types.h>

constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;

struct flowi {
	s32 out_ifindex;
	s32 in_ifindex;
	u32 mark;
	// IPv4 part (network order), then room for the other families' keys.
	u32 daddr;
	u32 saddr;
	u8 key_tos;
	u8 key_scope;
	u8 reserved[30];
	u8 key_proto;
	u8 flags;
	union {
		struct {
			u16 sport;   // network order
			u16 dport;
		} ports;
		struct {
			u8 type;
			u8 code;
		} icmpt;
		u32 spi;
	} uli;
	u32 sec_id;
};
static_assert(sizeof(flowi) == 64);
// The routing key by its long name.
using flow_key = flowi;

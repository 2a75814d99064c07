// Network core services shared by every family: the core tunables, the
// network message rate limit and small address helpers.
#pragma once
#include <zuvex/types.h>

struct net_device;

// Core tunables (/proc/sys/net/core), in bytes.
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;

// The network message rate limit (message_cost in jiffies, message_burst)
// and whether network warnings are printed at all.
struct rate_limit_record;
extern rate_limit_record net_ratelimit_state;
extern int net_msg_warn;

// Limits messages that received traffic can cause: true when this one may
// be printed.
[[nodiscard]] int net_ratelimit();

// The device's name, for reports.
const char* net_device_name(const net_device* dev);

// Dotted-quad text: in_aton gives the address (network order) without
// range checks; in4_pton gives 1 and the 4 bytes for exactly four fields
// of at most 255 ended by delim (-1: any non-digit), NUL, ':' or the end
// of len (-1: NUL-terminated), else 0; *end is where parsing stopped.
[[nodiscard]] u32 in_aton(const char* str);
[[nodiscard]] int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
// IPv6 text (eight groups, one "::" for a run of zero groups, a dotted
// quad as the last 32 bits), ended as for in4_pton: 1 and the 16 bytes.
[[nodiscard]] int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
struct skbuff;
// Updates a 16-bit ones'-complement checksum in place when 4 covered bytes
// change from from to to; pseudohdr: they are part of the pseudo-header
// (a buffer with a complete sum gets its running sum updated too, one
// with a partial checksum has the pseudo-header sum in the field).
void inet_proto_csum_replace4(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr);

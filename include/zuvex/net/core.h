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
extern int sysctl_somaxconn;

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

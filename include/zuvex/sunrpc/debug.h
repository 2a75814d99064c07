// The debug flag words of the RPC client, NFS and the lock manager
// (/proc/sys/sunrpc, net/sunrpc/sysctl.cpp) and the trace helper that the
// RPC code prints its debugging lines through.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/types.h>

extern unsigned rpc_debug, nfs_debug, nfsd_debug, nlm_debug;

// Bits of rpc_debug.
constexpr unsigned RPCDBG_XPRT = 0x0001, RPCDBG_CALL = 0x0002, RPCDBG_AUTH = 0x0010, RPCDBG_BIND = 0x0020,
	RPCDBG_SCHED = 0x0040, RPCDBG_TRANS = 0x0080, RPCDBG_MISC = 0x0400;

// Prints when one of the bits is set in rpc_debug.  The traces of RPC, NFS
// and the lock manager name objects with "%pt" (include/zuvex/kernel.h),
// never by their addresses.
void rpc_trace(unsigned bits, const char* fmt, ...) __printf(2, 3);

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

// Prints when one of the bits is set in rpc_debug.
void rpc_trace(unsigned bits, const char* fmt, ...) __printf(2, 3);
// What the traces of RPC, NFS and the lock manager print for an object
// instead of its address (the log is no place for kernel addresses): a
// hash of the address under a key chosen at the first use, the same for
// the same object.
[[nodiscard]] u32 rpc_trace_id(const void* p);

// The rpcbind client (net/sunrpc/rpcb_clnt.cpp): the asynchronous port
// lookup of call_bind, a synchronous lookup, and the registration of local
// services with the local rpcbind server, with the rpcbind program's
// procedure tables and XDR routines.
#pragma once
#include <zuvex/sunrpc/clnt.h>

struct sockaddr_in;

constexpr u32 RPCBIND_PROGRAM = 100000;
constexpr u16 RPCBIND_PORT = 111;
constexpr u32 RPCBPROC_NULL = 0, RPCBPROC_SET = 1, RPCBPROC_UNSET = 2, RPCBPROC_GETPORT = 3, RPCBPROC_GETADDR = 3,
	RPCBPROC_GETVERSADDR = 9;
constexpr size_t RPCB_MAXADDRLEN = 56, RPCB_MINADDRLEN = 11;

struct rpcb_mapping {
	rpc_xprt* xprt;
	u32 prog, vers, prot;
	u16 port;
	const char* netid;
	const char* addr;
	const char* owner;
	int status;
};

void rpcb_getport_async(rpc_task* task);
// The port (1..65535), -EACCES when the program is not registered, or an errno.
[[nodiscard]] int rpcb_getport_sync(sockaddr_in* sin, u32 prog, u32 vers, int prot);
[[nodiscard]] int rpcb_port_register(u32 prog, u32 vers, int prot, u16 port);
[[nodiscard]] int rpcb_uaddr_register(u32 prog, u32 vers, const sockaddr* address, const char* netid);
[[nodiscard]] rpc_client* rpcb_create(const char* hostname, sockaddr* srvaddr, size_t salen, int proto, u32 version);

// The XDR routines (for the test suites' scripted replies).
int rpcb_decode_getaddr(rpc_request_slot* slot, xdr_word* p, u16* port);
int rpcb_decode_getport(rpc_request_slot* slot, xdr_word* p, u16* port);
int rpcb_decode_set(rpc_request_slot* slot, xdr_word* p, u32* boolp);
extern const rpc_program_entry rpcb_program;

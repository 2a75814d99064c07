// The TIPC socket family (net/tipc/socket.cpp): address family 30 with
// stream, datagram, reliable-datagram and sequenced-packet sockets, each
// on one TIPC port.  The user ABI: the socket address, the options of
// level 271 and the ancillary data of a receive.
#pragma once
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/types.h>

constexpr u8 TIPC_ADDR_NAMESEQ = 1, TIPC_ADDR_MCAST = 1, TIPC_ADDR_NAME = 2, TIPC_ADDR_ID = 3;

struct sockaddr_tipc {
	u16 family;
	u8 addrtype;
	s8 scope;
	union {
		tipc_portid id;
		tipc_name_seq nameseq;
		struct {
			tipc_name name;
			u32 domain;
		} name;
	} addr;
};
static_assert(sizeof(sockaddr_tipc) == 16);

constexpr int SOL_TIPC = 271;
constexpr int TIPC_IMPORTANCE = 127, TIPC_SRC_DROPPABLE = 128, TIPC_DEST_DROPPABLE = 129, TIPC_CONN_TIMEOUT = 130;
constexpr int TIPC_ERRINFO = 1, TIPC_RETDATA = 2, TIPC_DESTNAME = 3;

// Socket states kept in the socket's state field.
constexpr int TIPC_SS_READY = -2, TIPC_SS_LISTENING = -1;

[[nodiscard]] int tipc_socket_init();
void tipc_socket_stop();
// Messages queued on all TIPC sockets.
extern int tipc_queue_size;

// TIPC ports (net/tipc/port.cpp) and the native port interface for
// kernel users (net/tipc/port_native.cpp): endpoints named by this node's
// address and a reference, sending to port identities, names and name
// ranges, connections with flow control and supervision, publications,
// rejection of undeliverable messages, and the configuration's port list.
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/uio.h>

struct skbuff;
struct tipc_port;

struct tipc_portid {
	u32 ref;
	u32 node;
};
static_assert(sizeof(tipc_portid) == 8);

// Connection flow control.
constexpr u32 TIPC_FLOW_CONTROL_WIN = 512;
constexpr u32 TIPC_CONN_CONGEST_LIMIT = 2 * TIPC_FLOW_CONTROL_WIN;
constexpr u32 TIPC_PORT_KEEP_IMPORTANCE = 100;
constexpr u32 TIPC_CONN_PROBING_INTERVAL = 3600000;
constexpr u32 TIPC_CONN_CONFIRMED = 0, TIPC_CONN_PROBING = 1;
constexpr u32 TIPC_MAX_REJECT_DATA = 1024;

using tipc_dispatcher = u32 (*)(tipc_port* p, skbuff* buf);
using tipc_wakeup_fn = void (*)(tipc_port* p);

// Native callbacks (buffer in/out: clearing *buf takes it).
using tipc_msg_err_event = void (*)(void* usr_handle, u32 portref, skbuff** buf, unsigned char const* data,
	unsigned size, int reason, const tipc_portid* attmpt_destid);
using tipc_named_msg_err_event = void (*)(void* usr_handle, u32 portref, skbuff** buf,
	unsigned char const* data, unsigned size, int reason, const tipc_name_seq* attmpt_dest);
using tipc_conn_shutdown_event = void (*)(void* usr_handle, u32 portref, skbuff** buf,
	unsigned char const* data, unsigned size, int reason);
using tipc_msg_event = void (*)(void* usr_handle, u32 portref, skbuff** buf, unsigned char const* data,
	unsigned size, unsigned importance, const tipc_portid* origin);
using tipc_named_msg_event = void (*)(void* usr_handle, u32 portref, skbuff** buf, unsigned char const* data,
	unsigned size, unsigned importance, const tipc_portid* orig, const tipc_name_seq* dest);
using tipc_conn_msg_event = void (*)(void* usr_handle, u32 portref, skbuff** buf, unsigned char const* data,
	unsigned size);
using tipc_continue_event = void (*)(void* usr_handle, u32 portref);

struct tipc_user_port {
	u32 user_ref;
	void* usr_handle;
	u32 ref;
	tipc_msg_err_event err_cb;
	tipc_named_msg_err_event named_err_cb;
	tipc_conn_shutdown_event conn_err_cb;
	tipc_msg_event msg_cb;
	tipc_named_msg_event named_msg_cb;
	tipc_conn_msg_event conn_msg_cb;
	tipc_continue_event continue_event_cb;
	list_head uport_list;
};

struct tipc_port {
	void* usr_handle;
	spinlock_t* lock;
	int connected;
	u32 conn_type;
	u32 conn_instance;
	u32 conn_unacked;
	int published;
	u32 congested;
	u32 max_pkt;
	u32 ref;
	tipc_msg phdr;
	list_head port_list;
	tipc_dispatcher dispatcher;
	tipc_wakeup_fn wakeup;
	tipc_user_port* user_port;
	list_head wait_list;
	u32 waiting_pkts;
	u32 sent;
	u32 acked;
	list_head publications;
	u32 pub_count;
	u32 probing_state;
	u32 probing_interval;
	u32 last_in_seqno;
	wheel_timer timer;
	// The peer node's loss while connected (tipc_port_node_down).
	tipc_nodesub subscription;
};

// The port's template header.
inline tipc_msg* port_msg(tipc_port* p) { return &p->phdr; }
inline u32 port_peernode(tipc_port* p) { return msg_destnode(&p->phdr); }
inline u32 port_peerport(tipc_port* p) { return msg_destport(&p->phdr); }
inline bool tipc_port_congested(const tipc_port* p) { return p->sent - p->acked >= TIPC_CONN_CONGEST_LIMIT; }

// Raw ports (sockets): the port comes back locked.
[[nodiscard]] tipc_port* tipc_createport_raw(void* usr_handle, tipc_dispatcher dispatcher, tipc_wakeup_fn wakeup,
	u32 importance);
[[nodiscard]] int tipc_createport(u32 user_ref, void* usr_handle, unsigned importance, tipc_msg_err_event error_cb,
	tipc_named_msg_err_event named_error_cb, tipc_conn_shutdown_event conn_error_cb, tipc_msg_event msg_cb,
	tipc_named_msg_event named_msg_cb, tipc_conn_msg_event conn_msg_cb, tipc_continue_event continue_event_cb,
	u32* portref);
int tipc_deleteport(u32 ref);

// Port locks: the reference entry's lock with soft interrupts off.
[[nodiscard]] tipc_port* tipc_port_lock(u32 ref);
void tipc_port_unlock(tipc_port* p);
[[nodiscard]] tipc_port* tipc_port_deref(u32 ref);

int tipc_ownidentity(u32 ref, tipc_portid* id);
tipc_port* tipc_get_port(u32 ref);
int tipc_ref_valid(u32 ref);
void* tipc_get_handle(u32 ref);
int tipc_peer(u32 ref, tipc_portid* peer);
int tipc_isconnected(u32 ref, int* isconnected);
int tipc_portimportance(u32 ref, unsigned* importance);
int tipc_set_portimportance(u32 ref, unsigned importance);
int tipc_portunreliable(u32 ref, unsigned* isunreliable);
int tipc_set_portunreliable(u32 ref, unsigned isunreliable);
int tipc_portunreturnable(u32 ref, unsigned* isunreturnable);
int tipc_set_portunreturnable(u32 ref, unsigned isunreturnable);

int tipc_publish(u32 ref, unsigned scope, const tipc_name_seq* seq);
int tipc_withdraw(u32 ref, unsigned scope, const tipc_name_seq* seq);
int tipc_connect2port(u32 ref, const tipc_portid* peer);
int tipc_disconnect(u32 ref);
int tipc_shutdown(u32 ref);
int tipc_acknowledge(u32 ref, u32 ack);
// The same with the port already locked.
int tipc_disconnect_port(tipc_port* p);

// Sends of user sections (kernel memory for native ports, user memory
// otherwise).
int tipc_send(u32 ref, unsigned num_sect, const iovec* msg_sect);
int tipc_send2name(u32 ref, const tipc_name* name, u32 domain, unsigned num_sect, const iovec* msg_sect);
int tipc_send2port(u32 ref, const tipc_portid* dest, unsigned num_sect, const iovec* msg_sect);
int tipc_multicast(u32 ref, const tipc_name_seq* seq, u32 domain, unsigned num_sect, const iovec* msg_sect);
int tipc_forward2name(u32 ref, const tipc_name* name, u32 domain, unsigned num_sect, const iovec* msg_sect,
	const tipc_portid* origin, unsigned importance);
int tipc_forward2port(u32 ref, const tipc_portid* dest, unsigned num_sect, const iovec* msg_sect,
	const tipc_portid* origin, unsigned importance);
// Sends of a buffer whose data is in place (the buffer is consumed).
int tipc_send_buf(u32 ref, skbuff* buf, unsigned dsz);
int tipc_send_buf2name(u32 ref, const tipc_name* dest, u32 domain, skbuff* buf, unsigned dsz);
int tipc_send_buf2port(u32 ref, const tipc_portid* dest, skbuff* buf, unsigned dsz);
int tipc_forward_buf2name(u32 ref, const tipc_name* name, u32 domain, skbuff* buf, unsigned dsz,
	const tipc_portid* orig, unsigned importance);
int tipc_forward_buf2port(u32 ref, const tipc_portid* dest, skbuff* buf, unsigned dsz, const tipc_portid* orig,
	unsigned importance);

// Returns a message to its sender with an error code; the data size.
int tipc_reject_msg(skbuff* buf, u32 err);

// Used by the router, the name table and the configuration service.
int tipc_port_recv_msg(skbuff* buf);
void tipc_port_recv_mcast(skbuff* buf, tipc_port_list* dp);
void tipc_port_recv_conn_mgr(skbuff* buf);
void tipc_port_readdress_all();
[[nodiscard]] skbuff* tipc_port_list_text();

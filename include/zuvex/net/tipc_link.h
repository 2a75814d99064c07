// TIPC links: the reliable, sequenced channel to one peer node over one
// bearer.  The record, its state machine and protocol messages
// (net/tipc/link.cpp), transmission with queues, fragmentation, bundling
// and retransmission (net/tipc/link_xmit.cpp), reception with
// acknowledgement, sequencing, reassembly and changeover, and the
// configuration replies (net/tipc/link_recv.cpp).
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>

struct skbuff;
struct tipc_node;
struct tipc_port;
struct tipc_print_buf;

// Link states and events.
constexpr u32 WORKING_WORKING = 560810, WORKING_UNKNOWN = 560811, RESET_UNKNOWN = 560812, RESET_RESET = 560813;
constexpr u32 TIPC_LINK_RESET_EVT = 1, TIPC_LINK_ACTIVATE_EVT = 2, TRAFFIC_MSG_EVT = 560815, TIMEOUT_EVT = 560817,
	STARTING_EVT = 856384768;
// Link protocol message types.
constexpr u32 STATE_MSG = 0, RESET_MSG = 1, ACTIVATE_MSG = 2;
// Changeover message types.
constexpr u32 DUPLICATE_MSG = 0, ORIGINAL_MSG = 1;
// Fragment types; bundle states.
constexpr u32 FIRST_FRAGMENT = 0, FRAGMENT = 1, LAST_FRAGMENT = 2;
constexpr u32 OPEN_MSG = 0, CLOSED_MSG = 1;

constexpr u32 TIPC_LINK_NAME_MAX = 60;
constexpr u32 TIPC_PROTO_MSG_SIZE = INT_H_SIZE + 16;   // header and the interface name
constexpr u32 TIPC_INVALID_SESSION = 0x10000;
constexpr u32 TIPC_START_CHANGEOVER = 100000;
constexpr u32 TIPC_MAX_PKT_DEFAULT = 1500;
constexpr u32 TIPC_BCAST_LINK_NAME_LEN = 15;
extern const char tipc_bclink_name[];

struct tipc_link_stats {
	u32 sent_info, recv_info;
	u32 sent_states, recv_states;
	u32 sent_probes, recv_probes;
	u32 sent_nacks, recv_nacks;
	u32 sent_acks;
	u32 sent_bundled, sent_bundles, recv_bundled, recv_bundles;
	u32 retransmitted;
	u32 sent_fragmented, sent_fragments, recv_fragmented, recv_fragments;
	u32 link_congs, bearer_congs;
	u32 deferred_recv;
	u32 duplicates;
	u32 max_queue_sz, accu_queue_sz, queue_sz_counts;
	u32 msg_length_counts, msg_lengths_total;
	u32 msg_length_profile[7];
};
static_assert(sizeof(tipc_link_stats) == 34 * 4);

struct tipc_link {
	u32 addr;
	char name[TIPC_LINK_NAME_MAX];
	tipc_media_addr media_addr;
	wheel_timer timer;
	tipc_node* owner;
	list_head link_list;
	int started;
	u32 checkpoint;
	u32 peer_session;
	u32 peer_bearer_id;
	tipc_bearer* b;
	u32 tolerance;
	u32 continuity_interval;
	u32 abort_limit;
	u32 state;
	u32 fsm_msg_cnt;
	union {
		tipc_msg phdr;
		u32 proto_words[TIPC_PROTO_MSG_SIZE / 4];
	} proto;
	u32 priority;
	u32 queue_limit[15];
	u32 exp_msg_count;
	u32 reset_checkpoint;
	u32 max_pkt;
	u32 max_pkt_target;
	u32 max_pkt_probes;
	u32 out_queue_size;
	skbuff* first_out;
	skbuff* last_out;
	u32 next_out_no;
	u32 last_retransmitted;
	u32 stale_count;
	u32 next_in_no;
	u32 deferred_inqueue_sz;
	skbuff* oldest_deferred_in;
	skbuff* newest_deferred_in;
	u32 unacked_window;
	skbuff* proto_msg_queue;
	u32 retransm_queue_size;
	u32 retransm_queue_head;
	skbuff* next_out;
	list_head waiting_ports;
	u32 long_msg_seq_no;
	skbuff* defragm_buf;
	tipc_link_stats stats;
};

inline tipc_msg* link_proto_msg(tipc_link* l) { return &l->proto.phdr; }

// 16-bit sequence arithmetic.
constexpr u32 mod(u32 x) { return x & 0xffffu; }
constexpr bool less_eq(u32 left, u32 right) { return mod(right - left) < 32768u; }
constexpr bool less(u32 left, u32 right) { return less_eq(left, right) && mod(right) != mod(left); }

inline bool tipc_link_is_up(const tipc_link* l) { return l && (l->state == WORKING_WORKING || l->state == WORKING_UNKNOWN); }
bool tipc_link_is_active(const tipc_link* l);
inline bool link_working_working(const tipc_link* l) { return l->state == WORKING_WORKING; }
inline bool link_congested(const tipc_link* l) { return l->out_queue_size >= l->queue_limit[0]; }
inline u32 link_max_pkt(const tipc_link* l) { return l->max_pkt; }
inline u32 link_last_sent(const tipc_link* l) { return mod(l->next_out_no - 1); }

// The link layer (network lock held for reading, owner node locked,
// soft interrupts off, unless said otherwise).
[[nodiscard]] tipc_link* tipc_link_new(tipc_bearer* b, u32 peer, const tipc_media_addr* media_addr);
void tipc_link_delete(tipc_link* l);
void tipc_link_fsm_event(tipc_link* l, u32 event);
void tipc_link_send_proto_msg(tipc_link* l, u32 msg_typ, int probe_msg, u32 gap, u32 tolerance, u32 priority,
	u32 acked_mtu);
void tipc_link_recv_proto_msg(tipc_link* l, skbuff* buf);
void tipc_link_reset(tipc_link* l);   // the link's node locked
void tipc_link_stop(tipc_link* l);
void tipc_link_set_window(tipc_link* l, u32 window);
void tipc_link_set_supervision(tipc_link* l, u32 tolerance);

// Transmission.
int tipc_link_send_buf(tipc_link* l, skbuff* buf);
// Sends towards a node by the link for the selector (takes the locks);
// the data size, -11 when the port must wait, or the rejection's result.
int tipc_link_send(skbuff* buf, u32 dest, u32 selector);
u32 tipc_link_max_pkt_to(u32 dest, u32 selector);
void tipc_link_push_queue(tipc_link* l);
int tipc_link_push_packet(tipc_link* l);
void tipc_link_retransmit(tipc_link* l, skbuff* start, u32 retransmits);
void tipc_link_wakeup_ports(tipc_link* l, int all);
void tipc_link_purge_queues(tipc_link* l);
void tipc_link_changeover(tipc_link* l);
void tipc_link_send_duplicate(tipc_link* l, tipc_link* dest);

// Reception: the bearers' entry point (takes the network lock).
void tipc_recv_msg(skbuff* head, tipc_bearer* b);
int tipc_link_recv_fragment(skbuff** pending, skbuff** fb, tipc_msg** m);
// Inserts in sequence order: 1 when inserted, 0 for a duplicate (freed).
int tipc_link_defer_pkt(skbuff** head, skbuff** tail, skbuff* buf);
void tipc_link_reset_fragments(tipc_link* l);
void tipc_link_reset_all(u32 addr);
[[nodiscard]] skbuff* tipc_msg_extract(skbuff* carrier, u32 offset, u32 size);
// Delivers the messages of a bundle that lie inside it, then frees it.
void tipc_link_recv_bundle(skbuff* buf);

// Configuration replies.
[[nodiscard]] skbuff* tipc_link_cmd_config(const void* req_tlv_area, int req_tlv_space, u16 cmd);
[[nodiscard]] skbuff* tipc_link_cmd_show_stats(const void* req_tlv_area, int req_tlv_space);
[[nodiscard]] skbuff* tipc_link_cmd_reset_stats(const void* req_tlv_area, int req_tlv_space);
tipc_link* tipc_link_find_by_name(const char* name, tipc_node** node);

// The broadcast link (net/tipc/bcast.cpp), under its own lock inside the
// node and bearer locks.
[[nodiscard]] int tipc_bcast_init();
void tipc_bcast_stop();
// Sends a message to the other nodes: the data size, -11 when the port
// must wait, or a negative error.
int tipc_bcast_send_msg(skbuff* buf);
// Non-sequenced messages other than discovery, from the bearers.
void tipc_bcast_recv(skbuff* buf);
void tipc_bcast_bearer_sort();
void tipc_bcast_bearer_push();
// The per-node broadcast state (node locked).
u32 tipc_bcast_last_sent();
bool tipc_bcast_acks_missing(tipc_node* n);
void tipc_bcast_acknowledge(tipc_node* n, u32 acked);
void tipc_bcast_check_gap(tipc_node* n, u32 last_sent);
void tipc_bcast_set_gap(tipc_node* n);
void tipc_bcast_send_nack(tipc_node* n);
// A broadcast the node being served never took (broadcast lock held).
void tipc_bcast_retransmit_failure(skbuff* buf);
[[nodiscard]] int tipc_bcast_stats_text(char* buf, u32 buf_size);
[[nodiscard]] int tipc_bcast_reset_stats();
[[nodiscard]] int tipc_bcast_set_window(u32 window);
// The cluster nodes that take part in broadcasts.
void tipc_bcast_add_node(u32 addr);
void tipc_bcast_remove_node(u32 addr);

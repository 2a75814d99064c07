// TCP: the connection record (tcp_conn_sock: the IPv4 sock, the connection
// part shared by connection-oriented transports, the TCP part), the
// control block of each queued or received segment, the header, pending
// connection requests, time-wait socks and their death row, the
// congestion-control operations, and the services of net/ipv4/tcp*.cpp.
//
// Sequence numbers, windows and byte counts are unsigned 32-bit and compared
// modulo 2^32; times in ticks count jiffies (1000 per second).
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ipv4_sysctl.h>
#include <zuvex/random.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>

struct module;
struct task_struct;
struct poll_hook;
struct file;

// Connection states (the sock state byte; also printed by /proc/net/tcp).
constexpr u8 TCP_FIN_WAIT2 = 5, TCP_TIME_WAIT = 6, TCP_MAX_STATES = 12;
static_assert(TCP_ESTABLISHED == 1 && TCP_SYN_SENT == 2 && TCP_SYN_RECV == 3 && TCP_FIN_WAIT1 == 4 &&
	TCP_CLOSE == 7 && TCP_CLOSE_WAIT == 8 && TCP_LAST_ACK == 9 && TCP_LISTEN == 10 && TCP_CLOSING == 11);
constexpr unsigned tcpf(u8 state) { return 1u << state; }

// Header flags.
constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08, TCPHDR_ACK = 0x10,
	TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;

struct tcphdr {
	u16 source;
	u16 dest;
	u32 seq;
	u32 ack_seq;
	u8 res1 : 4, doff : 4;
	u8 flags;
	u16 window;
	u16 check;
	u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);
inline tcphdr* tcp_hdr(const skbuff* skb) { return reinterpret_cast<tcphdr*>(skb->transport_header); }

// Option kinds and sizes.
constexpr u8 TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MSS = 2, TCPOPT_WINDOW = 3, TCPOPT_SACK_PERM = 4,
	TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8;
constexpr unsigned TCPOLEN_MSS = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERM = 2, TCPOLEN_TIMESTAMP = 10,
	TCPOLEN_TSTAMP_ALIGNED = 12, TCPOLEN_SACKPERM_ALIGNED = 4, TCPOLEN_WSCALE_ALIGNED = 4, TCPOLEN_MSS_ALIGNED = 4,
	TCPOLEN_SACK_BASE = 2, TCPOLEN_SACK_BASE_ALIGNED = 4, TCPOLEN_SACK_PERBLOCK = 8, MAX_TCP_OPTION_SPACE = 40;
constexpr unsigned TCP_MAX_WSCALE = 14;
constexpr unsigned TCP_NUM_SACKS = 4;

// Time constants (ticks).
constexpr u32 TCP_RTO_MAX = 120000, TCP_RTO_MIN = 200, TCP_TIMEOUT_INIT = 3000, TCP_DELACK_MIN = 40,
	TCP_DELACK_MAX = 200, TCP_ATO_MIN = 40, TCP_RESOURCE_PROBE_INTERVAL = 500, TCP_TIMEWAIT_LEN = 60000,
	TCP_SYNQ_INTERVAL = 200, TCP_KEEPALIVE_TIME = 7200000, TCP_FIN_TIMEOUT = 60000;
constexpr u32 TCP_PAWS_24DAYS = 2073600, TCP_PAWS_MSL = 60, TCP_PAWS_WINDOW = 1;
constexpr u32 TCP_MSS_DEFAULT = 536, TCP_MIN_MSS = 88, TCP_MAX_QUICKACKS = 16;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
constexpr unsigned MAX_TCP_HEADER = 160;

// Sequence comparisons.
constexpr bool before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
constexpr bool after(u32 a, u32 b) { return before(b, a); }
constexpr bool between(u32 seq, u32 lo, u32 hi) { return hi - lo >= seq - lo; }

// The control block of a queued or received segment.
struct tcp_segment_cb {
	ip_skb_cb h;
	u32 seq;
	u32 seq_end;
	u32 sent_time;          // tick last sent; received: the time-wait hand-over ISN
	u8 tcp_segment_flags;   // header flags (received: the IP TOS byte)
	u8 sack_tags;           // scoreboard tags; received: offset of the SACK option
	u32 ack_no;             // received: the acknowledgement; queued: snd_nxt at retransmission
};
static_assert(sizeof(tcp_segment_cb) <= sizeof(skbuff::cb));
inline tcp_segment_cb* TCP_SKB_CB(const skbuff* skb)
{
	return reinterpret_cast<tcp_segment_cb*>(const_cast<char*>(skb->cb));
}
// Scoreboard tags.
constexpr u8 TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04, TCPCB_TAGBITS = 0x07,
	TCPCB_EVER_RETRANS = 0x80, TCPCB_RETRANS = 0x82;
// Segment count of a queued buffer (1 unless offloaded).
inline unsigned tcp_skb_pcount(const skbuff* skb) { return skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1; }
inline unsigned tcp_skb_mss(const skbuff* skb) { return skb_shinfo(skb)->gso_size; }

// Congestion states.
constexpr u8 TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4;
// Events of window_event.
constexpr int CA_EVENT_TX_START = 0, CA_EVENT_CWND_RESTART = 1, CA_EVENT_COMPLETE_CWR = 2, CA_EVENT_FRTO = 3,
	CA_EVENT_LOSS = 4, CA_EVENT_FAST_ACK = 5, CA_EVENT_SLOW_ACK = 6;

// A congestion-control algorithm (the registry is net/ipv4/tcp_cong.cpp).
constexpr u32 TCP_CONG_NON_RESTRICTED = 1, TCP_CONG_RTT_STAMP = 2;
constexpr unsigned TCP_CA_NAME_MAX = 16;
struct tcp_cc_ops {
	list_head list;
	u32 flags;
	void (*on_init)(sock* sk);
	void (*on_release)(sock* sk);
	u32 (*loss_threshold)(sock* sk);
	u32 (*min_window)(sock* sk);
	void (*grow_window)(sock* sk, u32 ack, u32 in_flight);
	void (*state_change)(sock* sk, u8 new_state);
	void (*window_event)(sock* sk, int event);
	u32 (*undo_window)(sock* sk);
	void (*on_acked)(sock* sk, u32 pkts_acked, s32 rtt_us);
	void (*info)(sock* sk, int ext, skbuff* skb);
	char name[TCP_CA_NAME_MAX];
	module* owner;
};

// Address-family operations of a connection sock.
struct request_sock;
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(skbuff* skb, int ipfragok);
	void (*send_check)(sock* sk, int len, skbuff* skb);
	int (*rebuild_header)(sock* sk);
	int (*conn_request)(sock* sk, skbuff* skb);
	sock* (*syn_recv_sock)(sock* sk, skbuff* skb, request_sock* req, dst* d);
	int (*remember_stamp)(sock* sk);
	u16 net_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(sock* sk, int level, int optname, user_ptr<char> optval, int optlen);
	int (*getsockopt)(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
	void (*addr2sockaddr)(sock* sk, void* uaddr);
	int (*bind_conflict)(const sock* sk, const tcp_bind_bucket* tb);
};

// A pending connection request (SYN answered, final ACK not yet seen).
struct request_sock_ops {
	int family;
	unsigned obj_size;
	kmem_cache* slab;
	const char* slab_name;
	int (*rtx_syn_ack)(sock* sk, request_sock* req);
	void (*send_ack)(skbuff* skb, request_sock* req);
	void (*send_reset)(sock* sk, skbuff* skb);
	void (*destructor)(request_sock* req);
};
struct request_sock {
	request_sock* dl_next;
	u16 mss;
	u8 retrans;
	u8 cookie_ts;
	u32 window_clamp;
	u32 rcv_wnd;
	u32 ts_recent;
	unsigned long expires;
	const request_sock_ops* rsk_ops;
	sock* sk;                // the child once the handshake completed
	u32 secid, peer_secid;
	// The IPv4 part.
	u16 loc_port;            // network order
	u32 loc_addr, rmt_addr;
	u16 rmt_port;
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
		no_srccheck : 1;
	ip_opt_record* opt;
	// The TCP part.
	u32 rcv_isn, snt_isn;
};

// The pending-connection table of a listener and its accept queue.
struct reqsk_syn_table {
	u8 size_log;
	s32 pending_count;
	s32 young_count;
	u32 prune_hand;
	u32 hash_seed;
	u32 slot_count;
	request_sock* slots[];
};
struct reqsk_queue {
	request_sock* accept_head;
	request_sock* accept_tail;
	u8 defer_accept;
	reqsk_syn_table* syn_table;
};

// The connection part.
struct inet_connection_sock {
	inet_sock inet;
	reqsk_queue accept_queue;
	tcp_bind_bucket* bind_hash;
	unsigned long timeout;
	wheel_timer retransmit_timer;
	wheel_timer delack_timer;
	u32 rto;
	u32 pmtu_cookie;
	const tcp_cc_ops* ca_ops;
	const inet_connection_sock_af_ops* af_ops;
	u32 (*sync_mss)(sock* sk, u32 pmtu);
	u8 ca_state;
	u8 retransmits;
	u8 pending_timer;        // 0 none, 1 retransmit, 3 zero-window probe
	u8 backoff;
	u8 syn_retries;
	u8 probes_out;
	u16 ext_header_len;
	// Delayed-ACK state.
	u8 ack_pending;          // 1 scheduled, 2 timer armed, 4 pushed, 8 pushed twice
	u8 quick_acks;
	u8 interactive;
	u8 ack_blocked;
	u32 ack_delay;
	unsigned long ack_timeout;
	u32 last_receive_time;
	u16 last_segment_size;
	u16 receive_mss;
	// Path-MTU probing.
	u32 mtu_probe_enabled, search_high, search_low, probe_size;
	u32 ca_private[16];
};
constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3, ICSK_TIME_KEEPOPEN = 4;
constexpr u8 ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8;
inline inet_connection_sock* inet_csk(const sock* sk)
{
	return reinterpret_cast<inet_connection_sock*>(const_cast<sock*>(sk));
}
template <typename T> inline T* inet_csk_ca(const sock* sk)
{
	static_assert(sizeof(T) <= sizeof(inet_connection_sock::ca_private));
	return reinterpret_cast<T*>(inet_csk(sk)->ca_private);
}

struct tcp_sack_block {
	u32 start_seq;
	u32 seq_end;
};

// The options of a received segment and those agreed.
struct tcp_options_received {
	u32 ts_recent_time;     // seconds when ts_recent was stored
	u32 ts_recent;
	u32 tsval_rcvd;
	u32 tsecr_rcvd;
	u16 saw_ts : 1, ts_ok : 1, dsack_pending : 1, wscale_agreed : 1, sack_mode : 4, snd_wind_scale : 4, rcv_wind_scale : 4;
	u8 sack_blocks_to_send;  // blocks to send, D-SACK included
	u8 sack_block_count;     // entries of sack_blocks in use
	u16 mss_user;
	u16 mss_limit;
};

// The TCP part: the whole connection record.
struct tcp_conn_sock {
	inet_connection_sock csk;
	u16 hdr_len;             // 20, or 32 with timestamps
	u16 size_goal;
	u32 predict_word;     // header-prediction word, network order; 0 off
	u32 rcv_nxt;
	u32 read_seq;
	u32 win_update_seq;
	u32 snd_nxt;
	u32 snd_una;
	u32 last_small_end;
	u32 last_recv_time;      // tick of the last segment received (keepalive)
	u32 last_send_time;
	struct {
		skb_list prequeue;
		task_struct* prequeue_task;
		iovec* iov;
		int prequeue_memory;
		int len;
	} reader_copy;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_peer_window;
	u32 send_mss;
	u32 rcv_window_max;
	u32 rcv_window_target;
	u32 frto_high_seq;
	u16 adv_mss;
	u8 frto_step;
	u8 nagle_off;           // 1 Nagle off, 2 cork, 4 push
	u32 srtt;                // ticks x 8
	u32 rtt_dev;       // ticks x 4
	u32 rtt_dev_max;
	u32 rttvar;
	u32 rttvar_update_seq;
	u32 sent_segs;
	u32 retrans_segs;
	u16 urg_state;           // 0x100|byte valid, 0x200 pointer seen, 0x400 read
	u8 ecn_state;            // 1 in use, 2 queue CWR, 4 demand CWR
	u8 reorder_metric;
	u32 snd_up;
	u8 ka_probes;
	tcp_options_received rx_opts;
	u32 ssthresh;
	u32 cwnd;
	u32 cwnd_count;
	u32 cwnd_clamp;
	u32 cwnd_used;
	u32 cwnd_stamp;
	u32 rcv_wnd;
	u32 write_end_seq;
	u32 last_push_seq;
	u32 lost_segs, sacked_segs, fack_segs;
	u32 tso_defer_time;
	u32 abc_bytes;
	skbuff* lost_hint;
	skbuff* timeout_hint;
	skbuff* retrans_hint;
	skb_list ofo_queue;
	tcp_sack_block dsack_block[1];
	tcp_sack_block sack_blocks[TCP_NUM_SACKS];
	tcp_sack_block rcv_sack_cache[TCP_NUM_SACKS];
	skbuff* highest_sacked;
	int lost_hint_count;
	u32 retrans_high_seq;
	u32 lost_retrans_low_seq;
	u32 undo_ssthresh;      // 0: undo not allowed
	u32 recovery_seq;            // snd_nxt when the congestion state changed
	u32 first_retrans_time;
	u32 undo_seq;
	int undo_retrans_segs;
	u32 retrans_total;
	u32 urg_byte_seq;             // sequence of the received urgent byte
	u32 ka_time;
	u32 ka_interval;
	int fin_wait2_time;
	struct {
		u32 rtt;
		u32 seq;
		u32 time;
	} rcv_rtt;
	struct {
		int space;
		u32 seq;
		u32 time;
	} rcv_space;
	u32 mtu_probe_seqs[2];   // start and end of the MTU probe in flight
	u32 last_ack_time;
	u64 cookie;              // opaque per-sock number shown to diagnostics
};
inline tcp_conn_sock* tcp_sk(const sock* sk) { return reinterpret_cast<tcp_conn_sock*>(const_cast<sock*>(sk)); }
using tcp_sock = tcp_conn_sock;

// Derived quantities.
inline u32 tcp_packets_in_flight(const tcp_conn_sock* tp)
{
	return tp->sent_segs - (tp->sacked_segs + tp->lost_segs) + tp->retrans_segs;
}
inline bool tcp_is_sack(const tcp_conn_sock* tp) { return tp->rx_opts.sack_mode != 0; }
inline bool tcp_is_fack(const tcp_conn_sock* tp) { return tp->rx_opts.sack_mode & 2; }
inline bool tcp_is_reno(const tcp_conn_sock* tp) { return !tcp_is_sack(tp); }
inline u32 tcp_wnd_end(const tcp_conn_sock* tp) { return tp->snd_una + tp->snd_wnd; }
inline bool tcp_urg_mode(const tcp_conn_sock* tp) { return tp->snd_up != tp->snd_una; }
inline u32 tcp_receive_window(const tcp_conn_sock* tp)
{
	s32 w = static_cast<s32>(tp->win_update_seq + tp->rcv_wnd - tp->rcv_nxt);
	return w < 0 ? 0 : static_cast<u32>(w);
}
inline skbuff* tcp_write_queue_head(const sock* sk) { return skb_peek(&sk->sk_write_queue); }
inline skbuff* tcp_write_queue_tail(const sock* sk) { return skb_peek_tail(&sk->sk_write_queue); }
inline skbuff* tcp_write_queue_next(const sock* sk, skbuff* skb)
{
	return skb->next == reinterpret_cast<const skbuff*>(&sk->sk_write_queue) ? nullptr : skb->next;
}
inline u32 tcp_left_out(const tcp_conn_sock* tp) { return tp->sacked_segs + tp->lost_segs; }
// The start of the highest SACKed segment (snd_una without SACKed data).
[[nodiscard]] u32 tcp_highest_sack_seq(const tcp_conn_sock* tp);

// Time-wait socks: the generic part shares the leading fields of sock.
struct tw_sock {
	u16 tw_family;
	u8 tw_state;             // always TIME-WAIT
	u8 tw_reuse;
	s32 tw_bound_dev_if;
	hlist_link tw_node;
	hlist_link tw_bind_node;
	atomic_t tw_refcnt;
	u32 tw_hash;
	proto* tw_prot;
	s32 tw_timeout;
	u8 tw_substate;
	u8 tw_rcv_wscale;
	u16 tw_sport;
	u32 tw_daddr;
	u32 tw_rcv_saddr;
	u16 tw_dport;
	u16 tw_num;
	u8 tw_ipv6only : 1, tw_transparent : 1;
	unsigned long tw_ttd;
	tcp_bind_bucket* tw_tb;
	hlist_link tw_death_node;
	// The TCP part.
	u32 tw_rcv_nxt;
	u32 tw_snd_nxt;
	u32 tw_rcv_wnd;
	u32 tw_ts_recent;
	u32 tw_ts_recent_stamp;
	u64 tw_cookie;
};
static_assert(__builtin_offsetof(tw_sock, tw_state) == __builtin_offsetof(sock, sk_state));
static_assert(__builtin_offsetof(tw_sock, tw_node) == __builtin_offsetof(sock, sk_node));
static_assert(__builtin_offsetof(tw_sock, tw_bind_node) == __builtin_offsetof(sock, sk_bind_node));
static_assert(__builtin_offsetof(tw_sock, tw_refcnt) == __builtin_offsetof(sock, sk_refcnt));
static_assert(__builtin_offsetof(tw_sock, tw_hash) == __builtin_offsetof(sock, sk_hash));
inline tw_sock* tw_of_sk(sock* sk) { return reinterpret_cast<tw_sock*>(sk); }
inline tw_sock* tw_of_node(hlist_link* l) { return reinterpret_cast<tw_sock*>(sk_of_node(l)); }

// The death row: a calendar of 32 slots of 128 ticks for short lifetimes
// and a wheel of 8 slots for the standard one.
constexpr unsigned INET_TWDR_RECYCLE_SLOTS_LOG = 5, INET_TWDR_RECYCLE_SLOTS = 32, INET_TWDR_RECYCLE_TICK = 7,
	INET_TWDR_TWKILL_SLOTS = 8, INET_TWDR_TWKILL_QUOTA = 100;
struct inet_timewait_death_row {
	int twcal_hand;
	unsigned long twcal_jiffie;
	wheel_timer twcal_timer;
	hlist_link* twcal_row[INET_TWDR_RECYCLE_SLOTS];
	int tw_count __guarded_by(death_lock);
	int period;
	u32 thread_slots;
	work twkill_work;
	wheel_timer tw_timer;
	int slot;
	hlist_link* cells[INET_TWDR_TWKILL_SLOTS];
	inet_hashinfo* hashinfo;
	int sysctl_max_tw_buckets;
	spinlock_t death_lock;
};
extern inet_timewait_death_row tcp_death_row;

// The time-wait operations of a protocol (its proto's twsk_prot): the
// object size of its time-wait socks, the test whether a new connection
// may take over a time-wait quadruple, and the destructor run at the last
// reference, before the sock is freed.
struct timewait_sock_ops {
	unsigned obj_size;
	int (*twsk_unique)(sock* sk, sock* sktw, void* twp);
	void (*twsk_destructor)(tw_sock* tw);
};
extern timewait_sock_ops tcp_timewait_sock_ops;

// Time-wait socks and the death row (net/ipv4/inet_timewait_sock.cpp).
[[nodiscard]] tw_sock* inet_twsk_alloc(const sock* sk, int substate);
void __inet_twsk_hashdance(tw_sock* tw, sock* sk, inet_hashinfo* h);
void inet_twsk_schedule(tw_sock* tw, inet_timewait_death_row* dr, u32 timeo, u32 timewait_len);
void inet_twsk_deschedule(tw_sock* tw, inet_timewait_death_row* dr);
void inet_twsk_put(tw_sock* tw);
void inet_twsk_purge(inet_hashinfo* h, inet_timewait_death_row* dr, int family);
void inet_twdr_twcal_tick(unsigned long data);
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(work* w);
extern kmem_cache* tcp_tw_cachep;

// Connection socks, requests and the accept queue (net/ipv4/inet_connection_sock.cpp).
[[nodiscard]] int inet_csk_listen_start(sock* sk, int nr_table_entries);
void inet_csk_listen_stop(sock* sk);
[[nodiscard]] sock* inet_csk_accept(sock* sk, int flags, int* err);
[[nodiscard]] sock* inet_csk_clone(sock* sk, const request_sock* req, gfp_t priority);
[[nodiscard]] dst* inet_csk_route_req(sock* sk, const request_sock* req);
[[nodiscard]] request_sock* inet_csk_search_req(const sock* sk, request_sock*** prevp, u16 rport, u32 raddr,
	u32 laddr);
void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, unsigned long timeout);
void inet_csk_reqsk_queue_unlink(sock* sk, request_sock* req, request_sock** prev);
void inet_csk_reqsk_queue_drop(sock* sk, request_sock* req, request_sock** prev);
void inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child);
void inet_csk_reqsk_queue_prune(sock* parent, unsigned long interval, unsigned long timeout, unsigned long max_rto);
void inet_csk_destroy_sock(sock* sk);
void inet_csk_init_xmit_timers(sock* sk, void (*retransmit)(unsigned long), void (*delack)(unsigned long),
	void (*keepalive)(unsigned long));
void inet_csk_clear_xmit_timers(sock* sk);
void inet_csk_reset_keepalive_timer(sock* sk, unsigned long len);
void inet_csk_delete_keepalive_timer(sock* sk);
void inet_csk_reset_xmit_timer(sock* sk, u8 what, unsigned long when, unsigned long max_when);
void inet_csk_clear_xmit_timer(sock* sk, u8 what);
// Arms the delayed-ACK timer for its deadline (ack_timeout, set already).
void inet_csk_delack_timer_at(sock* sk, unsigned long deadline);
void inet_csk_addr2sockaddr(sock* sk, void* uaddr);
[[nodiscard]] request_sock* reqsk_alloc(const request_sock_ops* ops);
void reqsk_free(request_sock* req);
inline bool reqsk_queue_empty(const reqsk_queue* q) { return q->accept_head == nullptr; }
inline bool inet_csk_reqsk_queue_is_full(const sock* sk)
{
	const reqsk_syn_table* t = inet_csk(sk)->accept_queue.syn_table;
	return (t->pending_count >> t->size_log) != 0;
}
inline bool sk_acceptq_is_full(const sock* sk) { return sk->sk_ack_backlog > sk->sk_max_ack_backlog; }

// Congestion control (net/ipv4/tcp_cong.cpp).
[[nodiscard]] int tcp_register_congestion_control(tcp_cc_ops* ca);
void tcp_unregister_congestion_control(tcp_cc_ops* ca);
void tcp_ca_attach_default(sock* sk);
[[nodiscard]] int tcp_ca_select(sock* sk, const char* name);
void tcp_ca_release(sock* sk);
[[nodiscard]] int tcp_ca_set_default(const char* name);
void tcp_ca_get_default(char* name);
void tcp_ca_list_available(char* buf, size_t len);
void tcp_ca_list_allowed(char* buf, size_t len);
[[nodiscard]] int tcp_ca_set_allowed(char* names);
[[nodiscard]] bool tcp_is_cwnd_limited(const sock* sk, u32 in_flight);
void tcp_slow_start(tcp_conn_sock* tp);
void tcp_reno_cong_avoid(sock* sk, u32 ack, u32 in_flight);
u32 tcp_reno_ssthresh(sock* sk);
u32 tcp_reno_min_cwnd(sock* sk);
extern tcp_cc_ops tcp_init_congestion_ops;
extern tcp_cc_ops tcp_reno_ops;
void tcp_ca_set_state(sock* sk, u8 ca_state);
inline void tcp_ca_event(sock* sk, int event)
{
	if (inet_csk(sk)->ca_ops->window_event)
		inet_csk(sk)->ca_ops->window_event(sk, event);
}

// The protocol record and global state (net/ipv4/tcp.cpp, tcp_ipv4.cpp).
extern proto tcp_prot;
extern const inet_connection_sock_af_ops ipv4_specific;
extern atomic_t tcp_memory_allocated;
extern atomic_t tcp_orphan_count;
extern s64 tcp_sockets_allocated;
extern int tcp_memory_pressure;
extern sock* tcp_ctl_sock;

// Socket calls, options and close (net/ipv4/tcp.cpp).
struct tcp_conn_info {
	u8 state, ca_state, retransmits, probes, backoff, options;
	u8 snd_wscale : 4, rcv_wscale : 4;
	u8 pad;
	u32 rto, ato, snd_mss, rcv_mss;
	u32 unacked, sacked, lost, retrans, fackets;
	u32 last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
	u32 pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
	u32 rcv_rtt, rcv_space, total_retrans;
};
static_assert(sizeof(tcp_conn_info) == 104);
constexpr u8 TCPI_OPT_TIMESTAMPS = 1, TCPI_OPT_SACK = 2, TCPI_OPT_WSCALE = 4, TCPI_OPT_ECN = 8;

constexpr int SOL_TCP = 6;
constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5, TCP_KEEPCNT = 6,
	TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10, TCP_INFO = 11,
	TCP_QUICKACK = 12, TCP_CONGESTION = 13;
constexpr u8 TCP_NAGLE_OFF = 1, TCP_NAGLE_CORK = 2, TCP_NAGLE_PUSH = 4;
constexpr unsigned SIOCATMARK = 0x8905;
constexpr u16 TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400;

void tcp_set_state(sock* sk, int state);
void tcp_done(sock* sk);
void tcp_close(sock* sk, long timeout);
void tcp_shutdown(sock* sk, int how);
int tcp_disconnect(sock* sk, int flags);
unsigned tcp_poll(file* f, socket* so, poll_hook* wait);
int tcp_ioctl(sock* sk, int cmd, unsigned long arg);
int tcp_setsockopt(sock* sk, int level, int optname, user_ptr<char> optval, int optlen);
int tcp_getsockopt(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
void tcp_get_info(sock* sk, tcp_conn_info* info);
void tcp_enter_memory_pressure(sock* sk);
int tcp_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size);
ssize_t tcp_sendpage(socket* so, page* pg, int offset, size_t size, int flags);
int tcp_recvmsg(kiocb* iocb, sock* sk, msghdr* msg, size_t len, int nonblock, int flags, int* addr_len);
void tcp_rbuf_cleanup(sock* sk, int copied);
// Feeds the pre-queue to the segment processing in the installed reader's
// context, where in-order data is copied straight into its buffer.
void tcp_prequeue_run(sock* sk);
// Feeds queued in-order data to an actor (in the sock's owner context:
// soft interrupts under the sock's lock, or the lock owner): the actor
// gets (descriptor, buffer, offset, length) and returns the bytes it took
// or an error; the walk stops when the actor takes less than offered or
// the descriptor's count reaches 0.  Returns the bytes consumed, or the
// actor's error when nothing was.
struct read_actor_desc;
using sk_read_actor_t = int (*)(read_actor_desc* desc, skbuff* skb, unsigned offset, size_t len);
[[nodiscard]] int tcp_read_sock(sock* sk, read_actor_desc* desc, sk_read_actor_t recv_actor);
struct pipe_info;
ssize_t tcp_splice_read(socket* so, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);

// Reception (net/ipv4/tcp_input.cpp).
[[nodiscard]] int tcp_rcv_established(sock* sk, skbuff* skb, tcphdr* th, unsigned len);
[[nodiscard]] int tcp_rcv_state_process(sock* sk, skbuff* skb, tcphdr* th, unsigned len);
void tcp_parse_options(const skbuff* skb, tcp_options_received* opt_rx, int estab);
void tcp_initialize_rcv_mss(sock* sk);
void tcp_rtt_sample(sock* sk, u32 m);
void tcp_loss_enter(sock* sk, int how);
void tcp_cwr_enter(sock* sk, int set_ssthresh);
void tcp_frto_enter(sock* sk);
[[nodiscard]] int tcp_frto_usable(sock* sk);
void tcp_simple_retransmit(sock* sk);
void tcp_retrans_counters_clear(tcp_conn_sock* tp);
void tcp_route_metrics_load(sock* sk);
void tcp_route_metrics_save(sock* sk);
u32 tcp_initial_cwnd(const tcp_conn_sock* tp, dst* d);
void tcp_cwnd_app_limited_shrink(sock* sk);
void tcp_buffer_space_setup(sock* sk);
void tcp_rcvbuf_autotune(sock* sk);
void tcp_fin_received(sock* sk);
void tcp_ofo_purge(sock* sk);
u32 tcp_current_ssthresh(const sock* sk);
// The receive-side tunables.
inline int tcp_win_from_space(int space, int adv_win_scale)
{
	return adv_win_scale <= 0 ? space >> -adv_win_scale : space - (space >> adv_win_scale);
}
inline int tcp_space(const sock* sk)
{
	return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc), sysctl_tcp_adv_win_scale);
}
inline int tcp_full_space(const sock* sk) { return tcp_win_from_space(sk->sk_rcvbuf, sysctl_tcp_adv_win_scale); }

// Transmission (net/ipv4/tcp_output.cpp).
[[nodiscard]] int tcp_emit_segment(sock* sk, skbuff* skb, int clone_it, gfp_t gfp);
int tcp_transmit_queue(sock* sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp);
// Whether the send loop holds back the first unsent buffer, one of several
// segments, for the window to open further (at most two ticks; tso_defer_time
// marks when it started).
[[nodiscard]] bool tcp_defer_large_segment(sock* sk, skbuff* skb);
void tcp_push_pending(sock* sk, unsigned cur_mss, int nonagle);
void tcp_push_single(sock* sk, unsigned mss_now);
[[nodiscard]] bool tcp_head_sendable(sock* sk);
unsigned tcp_effective_mss(sock* sk, int large_allowed);
u32 tcp_sync_mss(sock* sk, u32 pmtu);
void tcp_mtup_init(sock* sk);
int tcp_mss_for_mtu(sock* sk, int pmtu);
// Sends one segment of twice the MSS from the unsent data to learn whether
// the path carries it: 1 sent, 0 wait (window or flight), -1 not now.
int tcp_send_mtu_probe(sock* sk);
int tcp_mtu_for_mss(sock* sk, int mss);
void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok,
	u8* rcv_wscale);
u32 tcp_compute_window(sock* sk);
[[nodiscard]] int tcp_split_segment(sock* sk, skbuff* skb, u32 len, unsigned mss_now);
[[nodiscard]] int tcp_trim_acked_head(sock* sk, skbuff* skb, u32 len);
void tcp_set_segment_count(sock* sk, skbuff* skb, unsigned mss_now);
[[nodiscard]] bool tcp_sock_offloads(const sock* sk);
[[nodiscard]] int tcp_connect(sock* sk);
[[nodiscard]] skbuff* tcp_make_synack(sock* sk, dst* d, request_sock* req);
[[nodiscard]] int tcp_send_synack(sock* sk);
void tcp_send_bare_ack(sock* sk);
void tcp_schedule_delayed_ack(sock* sk);
void tcp_send_window_probe_timer(sock* sk);
[[nodiscard]] int tcp_send_window_probe(sock* sk);
void tcp_send_abort_reset(sock* sk, gfp_t priority);
void tcp_queue_fin(sock* sk);
void tcp_queue_skb(sock* sk, skbuff* skb);
unsigned tcp_established_options(sock* sk, skbuff* skb);

// Retransmission and timers (net/ipv4/tcp_timer.cpp).
[[nodiscard]] int tcp_retransmit_one(sock* sk, skbuff* skb);
void tcp_retransmit_lost(sock* sk);
void tcp_zero_window_probe(sock* sk);
void tcp_keepalive_switch(sock* sk, int val);
void tcp_init_xmit_timers(sock* sk);
void tcp_report_timeout_error(sock* sk);
[[nodiscard]] int tcp_orphan_resource_check(sock* sk, int do_reset);
inline u32 keepalive_time_when(const tcp_conn_sock* tp)
{
	return tp->ka_time ? tp->ka_time : static_cast<u32>(sysctl_tcp_keepalive_time);
}
inline u32 keepalive_intvl_when(const tcp_conn_sock* tp)
{
	return tp->ka_interval ? tp->ka_interval : static_cast<u32>(sysctl_tcp_keepalive_intvl);
}

// Embryonic and time-wait connections (net/ipv4/tcp_minisocks.cpp).
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
[[nodiscard]] sock* tcp_check_req(sock* sk, skbuff* skb, request_sock* req, request_sock** prev);
[[nodiscard]] sock* tcp_create_openreq_child(sock* sk, request_sock* req, skbuff* skb);
[[nodiscard]] int tcp_child_process(sock* parent, sock* child, skbuff* skb);
void tcp_enter_time_wait(sock* sk, int state, int timeo);
[[nodiscard]] tcp_tw_status tcp_timewait_state_process(tw_sock* tw, skbuff* skb, const tcphdr* th);
[[nodiscard]] bool tcp_paws_reject(const tcp_options_received* rx_opts, int rst);

// Segmentation and receive coalescing (net/ipv4/tcp_offload.cpp): the
// GSO check, segment and coalescing entries of the IPv4 TCP handler.
[[nodiscard]] int tcp_v4_gso_check(skbuff* skb);
[[nodiscard]] skbuff* tcp_tso_segment(skbuff* skb, u32 features);
[[nodiscard]] skbuff** tcp_gro_receive(skbuff** head, skbuff* skb);
int tcp_gro_complete(skbuff* skb);
[[nodiscard]] skbuff** tcp4_gro_receive(skbuff** head, skbuff* skb);
int tcp4_gro_complete(skbuff* skb);

// TCP over IPv4 (net/ipv4/tcp_ipv4.cpp).
int tcp_v4_sock_init(sock* sk);
int tcp_v4_connect(sock* sk, void* uaddr, int addr_len);
int tcp_v4_receive(skbuff* skb);
int tcp_v4_do_rcv(sock* sk, skbuff* skb);
// Holds a segment for a reader blocked in its receive call (false when no
// reader is installed or tcp_low_latency is set: process it at once).
[[nodiscard]] bool tcp_prequeue_segment(sock* sk, skbuff* skb);
// Keep the connection's (or time-wait sock's) latest peer time stamp in
// the peer store, for recycling: 1 when stored, 0 without a peer entry.
int tcp_v4_remember_stamp(sock* sk);
int tcp_v4_tw_save_stamp(tw_sock* tw);
int tcp_v4_conn_request(sock* sk, skbuff* skb);
sock* tcp_v4_syn_recv_sock(sock* sk, skbuff* skb, request_sock* req, dst* d);
void tcp_v4_send_check(sock* sk, int len, skbuff* skb);
void tcp_v4_icmp_error(skbuff* skb, u32 info);
void tcp_v4_destroy_sock(sock* sk);
void tcp_v4_reply_reset(sock* sk, skbuff* skb);
[[nodiscard]] int tcp_twsk_unique(sock* sk, sock* sktw, void* twp);
void tcp_twsk_destructor(tw_sock* tw);
extern request_sock_ops tcp_request_sock_ops;

// Start-up (net/ipv4/tcp.cpp, tcp_ipv4.cpp): called by the IPv4 start-up.
void tcp_setup();
void tcp_v4_setup();
[[nodiscard]] int tcp4_proc_setup();
void tcp4_proc_teardown();

struct file_ops;

// A /proc/net listing of TCP socks: its file name, the address family it
// shows and the operations of its file.
struct tcp_seq_afinfo {
	const char* name;
	u16 family;
	const file_ops* seq_fops;
};
// Creates the listing (mode 0444) in the namespace's /proc/net: 0 or
// -ENOMEM; the unregistration removes it.
[[nodiscard]] int tcp_proc_register(net_namespace* net, tcp_seq_afinfo* afinfo);
void tcp_proc_unregister(net_namespace* net, tcp_seq_afinfo* afinfo);
extern unsigned long thash_entries;

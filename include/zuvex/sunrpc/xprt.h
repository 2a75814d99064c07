// The RPC transport core (net/sunrpc/xprt.cpp, net/sunrpc/timer.cpp): one
// client transport to one server address — request slots and xids, the
// replies' lookup by xid, the write lock, the UDP congestion window,
// retransmission timeouts with the round-trip estimator, connection
// bookkeeping, the idle close and the statistics.  The socket classes
// (net/sunrpc/xprtsock.cpp) implement the methods.
#pragma once
#include <zuvex/sunrpc/sched.h>
#include <zuvex/sunrpc/xdr.h>

struct seq_stream;
struct sockaddr;

struct rpc_timeout_policy {
	unsigned long initval;
	unsigned long maxval;
	unsigned long increment;
	unsigned retries;
	u8 exponential;
};

// Timer classes are numbered from 1 to 5 and class t sits at index t - 1 of each array, so class 5
// uses the last element. Zero stands for a request with no class; rpc_set_timeo tests for it
// before indexing.
constexpr unsigned RPC_RTT_CLASSES = 5;
struct rpc_rtt_estimator {
	unsigned long timeo;
	unsigned long srtt[RPC_RTT_CLASSES];
	unsigned long sdrtt[RPC_RTT_CLASSES];
	int ntimeouts[RPC_RTT_CLASSES];
};

void rpc_init_rtt(rpc_rtt_estimator* est, unsigned long timeo);
void rpc_update_rtt(rpc_rtt_estimator* est, unsigned timer, long m);
[[nodiscard]] unsigned long rpc_calc_rto(const rpc_rtt_estimator* est, unsigned timer);
// The caller must pass a class from 1 to 5, since the value is turned into an index without a
// test: class 2 reads ntimeouts[1].
inline int rpc_ntimeo(const rpc_rtt_estimator* est, unsigned timer) { return est->ntimeouts[timer - 1]; }
inline void rpc_set_timeo(rpc_rtt_estimator* est, unsigned timer, int n)
{
	// Class 0 has no element, so the call stores nothing for it. For the others the count is
	// capped at 8: n = 12 is stored as 8, while n = 3 stays 3.
	if (timer)
		est->ntimeouts[timer - 1] = n > 8 ? 8 : n;
}

struct rpc_xprt;

struct rpc_request_slot {
	rpc_xprt* xprt;
	xdr_buf snd_buf;
	xdr_buf rcv_buf;
	rpc_task* task;
	u32 xid;   // as written on the wire
	u8 cong;
	// As volatile, it is read from memory on each test, so a loop or wait condition sees a store
	// made in another context. It gives no ordering for the other fields of the slot.
	volatile int received;
	void (*release_snd_buf)(rpc_request_slot* slot);
	// This is the slot's one link, so the slot can be on a single list at a time and must be
	// unlinked before it is put on another.
	list_head list;
	void* buffer;
	size_t callsize, rcvsize;
	xdr_buf private_buf;
	unsigned long majortimeo;
	unsigned long timeout;
	unsigned retries;
	u32 connect_cookie;
	u32 bytes_sent;
	unsigned long xtime;
	int ntrans;
};

struct rpc_xprt_args {
	int ident;
	const sockaddr* srcaddr;
	const sockaddr* dstaddr;
	size_t addrlen;
};

struct rpc_xprt_methods {
	void (*set_buffer_size)(rpc_xprt* xprt, size_t sndsize, size_t rcvsize);
	int (*reserve_xprt)(rpc_task* task);
	void (*release_xprt)(rpc_xprt* xprt, rpc_task* task);
	void (*rpcbind)(rpc_task* task);
	void (*set_port)(rpc_xprt* xprt, u16 port);
	void (*connect)(rpc_task* task);
	void* (*buf_alloc)(rpc_task* task, size_t size);
	void (*buf_free)(void* buffer);
	int (*send_request)(rpc_task* task);
	void (*set_retrans_timeout)(rpc_task* task);
	void (*timer)(rpc_task* task);
	void (*release_request)(rpc_task* task);
	void (*close)(rpc_xprt* xprt);
	void (*destroy)(rpc_xprt* xprt);
	void (*print_stats)(rpc_xprt* xprt, seq_stream* m);
};

struct rpc_xprt_class {
	// The link lives inside the class object, so a registered class must stay in memory until it
	// has been unregistered.
	list_head list;
	int ident;
	rpc_xprt* (*setup)(const rpc_xprt_args* args);
	void* owner;
	char name[32];
};

// Bits of state.
constexpr unsigned XPRT_LOCKED = 0, XPRT_CONNECTED = 1, XPRT_CONNECTING = 2, XPRT_CLOSE_WAIT = 3, XPRT_BOUND = 4,
	XPRT_BINDING = 5, XPRT_CLOSING = 6;

// The display strings of a transport (rpc_peeraddr2str).
enum rpc_display_format : unsigned {
	// New formats go before RPC_DISPLAY_MAX, which is 8 here because the values start at 0; it
	// sizes address_strings, so the array grows along with the list.
	RPC_DISPLAY_ADDR = 0, RPC_DISPLAY_PORT, RPC_DISPLAY_PROTO, RPC_DISPLAY_ALL, RPC_DISPLAY_HEX_ADDR,
	RPC_DISPLAY_HEX_PORT, RPC_DISPLAY_UNIVERSAL_ADDR, RPC_DISPLAY_NETID, RPC_DISPLAY_MAX,
};

// Window values are fixed point with 8 fraction bits: one request counts as 256 and three as 768,
// which lets the window move by less than a whole request. The initial window is 256, one request.
constexpr unsigned RPC_CWNDSHIFT = 8, RPC_CWNDSCALE = 1u << RPC_CWNDSHIFT;
constexpr unsigned long RPC_INITCWND = RPC_CWNDSCALE;
constexpr size_t RPC_MAX_ADDRLEN = 128;
constexpr unsigned long RPC_IDLE_TIMEOUT = 300000;

struct rpc_xprt_stats {
	unsigned long bind_count, connect_count, connect_start, connect_time, sends, recvs, bad_xids;
	u64 req_u, bklog_u;
};

struct rpc_xprt {
	atomic_t refcount;
	const rpc_xprt_methods* ops;
	const rpc_timeout_policy* timeout;
	// A byte array alone has alignment 1; the alignment of 4 lets the stored address be accessed
	// through a sockaddr type that holds 32-bit fields.
	alignas(4) u8 addr[RPC_MAX_ADDRLEN];
	size_t addrlen;
	int prot;
	unsigned long cong;
	unsigned long cwnd;
	size_t max_payload;
	unsigned tsh_size;
	rpc_wait_queue binding, sending, resend, pending, backlog;
	list_head free __guarded_by(reserve_lock);
	rpc_request_slot* slot;
	unsigned max_reqs;
	unsigned long state;
	// Both flags share one byte, so writing one rewrites the other. Writers that can run at the
	// same time need a common lock.
	u8 shutdown : 1, resvport : 1;
	unsigned bind_index;
	unsigned long connect_timeout, bind_timeout, reestablish_timeout;
	u32 connect_cookie;
	work close_work;
	wheel_timer idle_timer;
	unsigned long last_used, idle_timeout;
	u32 xid;
	rpc_task* snd_task;
	list_head recv __guarded_by(transport_lock);
	rpc_xprt_stats stat;
	const char* address_strings[RPC_DISPLAY_MAX];
	// The transport lock (soft interrupts off) and the slot reserve lock.
	spinlock_t transport_lock;
	spinlock_t reserve_lock;
};

// The state constants are bit numbers, not masks: XPRT_CONNECTED is 1 and selects the mask 1 << 1
// = 2. The answer is a snapshot and may be out of date as soon as it is returned.
inline bool xprt_connected(const rpc_xprt* x) { return test_bit(XPRT_CONNECTED, &x->state); }
inline bool xprt_bound(const rpc_xprt* x) { return test_bit(XPRT_BOUND, &x->state); }
inline void xprt_set_bound(rpc_xprt* x) { set_bit(XPRT_BOUND, &x->state); }
inline void xprt_clear_bound(rpc_xprt* x) { clear_bit(XPRT_BOUND, &x->state); }

[[nodiscard]] int xprt_register_transport(rpc_xprt_class* cls);
[[nodiscard]] int xprt_unregister_transport(rpc_xprt_class* cls);
// The transport or an error pointer.
[[nodiscard]] rpc_xprt* xprt_create_transport(const rpc_xprt_args* args);
rpc_xprt* xprt_hold(rpc_xprt* xprt);
void xprt_drop(rpc_xprt* xprt);
void xprt_slot_reserve(rpc_task* task);
void xprt_slot_release(rpc_task* task);
[[nodiscard]] int xprt_prepare_transmit(rpc_task* task);
void xprt_transmit(rpc_task* task);
void xprt_write_done(rpc_task* task);
// The reply wait's timeout: retransmission, unless the reply came first.
void xprt_timer(rpc_task* task);
void xprt_connect(rpc_task* task);
void xprt_connect_status(rpc_task* task);
// This pair has the signature of the reserve_xprt method, as the two release functions below have
// that of release_xprt. A method table should take both from the same family, plain or cong.
int xprt_reserve_xprt(rpc_task* task);
int xprt_reserve_xprt_cong(rpc_task* task);
void xprt_release_xprt(rpc_xprt* xprt, rpc_task* task);
void xprt_release_xprt_cong(rpc_xprt* xprt, rpc_task* task);
// Under the transport lock.
[[nodiscard]] rpc_request_slot* xprt_lookup_rqst(rpc_xprt* xprt, u32 xid) __must_hold(xprt->transport_lock);
void xprt_complete_rqst(rpc_task* task, int copied);
void xprt_adjust_cwnd(rpc_task* task, int result);
void xprt_release_rqst_cong(rpc_task* task);
void xprt_update_rtt(rpc_task* task);
void xprt_set_retrans_timeout_rtt(rpc_task* task);
void xprt_set_retrans_timeout_def(rpc_task* task);
[[nodiscard]] int xprt_adjust_timeout(rpc_request_slot* slot);
void xprt_write_space(rpc_xprt* xprt);
void xprt_wait_for_buffer_space(rpc_task* task, rpc_action action);
void xprt_wake_pending_tasks(rpc_xprt* xprt, int status);
void xprt_disconnect_done(rpc_xprt* xprt);
void xprt_schedule_close(rpc_xprt* xprt);
void xprt_disconnect_if_same(rpc_xprt* xprt, u32 cookie);

// The generic sock: the per-endpoint state every protocol family starts its
// own sock with, the transport protocol record and its registry
// (net/core/sock.cpp), memory accounting and receive queueing
// (net/core/sock_mem.cpp) and the socket-level options
// (net/core/sock_options.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/interrupt.h>
#include <zuvex/list.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/wait.h>
#include <zuvex/user_ptr.h>

struct socket;
struct msghdr;
struct proto;
struct kiocb;
struct net_namespace;
struct sk_filter_prog;
struct kmem_cache;
struct module;

// Protocol states used by the generic code.
constexpr u8 TCP_ESTABLISHED = 1, TCP_SYN_SENT = 2, TCP_SYN_RECV = 3, TCP_FIN_WAIT1 = 4, TCP_CLOSE = 7,
	TCP_CLOSE_WAIT = 8, TCP_LAST_ACK = 9, TCP_LISTEN = 10, TCP_CLOSING = 11;

// sk_shutdown bits.
constexpr u8 RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2, SHUTDOWN_MASK = 3;
// sk_userlocks bits.
constexpr u8 SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2, SOCK_BINDADDR_LOCK = 4, SOCK_BINDPORT_LOCK = 8;

// sk_flags bits.
enum sock_flag_bit : unsigned {
	SOCK_DEAD = 0, SOCK_DONE = 1, SOCK_URGINLINE = 2, SOCK_KEEPOPEN = 3, SOCK_LINGER = 4, SOCK_DESTROY = 5,
	SOCK_BROADCAST = 6, SOCK_TIMESTAMP = 7, SOCK_ZAPPED = 8, SOCK_USE_WRITE_QUEUE = 9, SOCK_DBG = 10,
	SOCK_RCVTSTAMP = 11, SOCK_RCVTSTAMPNS = 12, SOCK_LOCALROUTE = 13, SOCK_QUEUE_SHRUNK = 14,
};

// Timeouts meaning "wait forever".
constexpr long MAX_SCHEDULE_TIMEOUT_SK = 2147483647;

// Minimum buffer sizes and the accounting quantum.
constexpr int SOCK_MIN_SNDBUF = 2048, SOCK_MIN_RCVBUF = 256;
constexpr int SK_MEM_QUANTUM = 4096;
constexpr int SK_MEM_SEND = 0, SK_MEM_RECV = 1;

struct sock_ownership {
	int owned;
	spinlock_t slock;           // soft-interrupt receivers take only this
	waitqueue_head wq;
};

struct ucred {
	u32 pid;
	u32 uid;
	u32 gid;
};
static_assert(sizeof(ucred) == 12);

struct hlist_link {
	hlist_link* next;
	hlist_link** pprev;
};

struct sock {
	// The common head, shared with time-wait socks.
	u16 sk_family;
	u8 sk_state;
	u8 sk_reuse;
	s32 sk_bound_dev_if;
	hlist_link sk_node;
	hlist_link sk_bind_node;
	atomic_t sk_refcnt;
	u32 sk_hash;
	proto* sk_prot;
	// The generic part.
	u8 sk_shutdown : 2, sk_no_check : 2, sk_userlocks : 4;
	u8 sk_protocol;
	u16 sk_type;
	s32 sk_rcvbuf;
	sock_ownership sk_lock;
	struct {
		skbuff* head;
		skbuff* tail;
	} sk_backlog;
	waitqueue_head* sk_sleep;
	struct dst* sk_dst_cache;
	void* sk_policy[2];
	atomic_t sk_rmem_alloc;
	atomic_t sk_wmem_alloc;
	atomic_t sk_omem_alloc;
	s32 sk_sndbuf;
	skb_list sk_receive_queue;
	skb_list sk_write_queue;
	s32 sk_wmem_queued;
	s32 sk_forward_alloc;
	gfp_t sk_allocation;
	u32 sk_route_caps;
	u32 sk_gso_type;
	u32 sk_gso_max_size;
	s32 sk_rcvlowat;
	unsigned long sk_flags;
	long sk_lingertime;
	skb_list sk_error_queue;
	proto* sk_prot_creator;
	rwlock_t sk_callback_lock;
	s32 sk_err;
	s32 sk_err_soft;
	atomic_t sk_drops;
	u16 sk_ack_backlog;
	u16 sk_max_ack_backlog;
	u32 sk_priority;
	ucred sk_peercred;
	long sk_rcvtimeo;
	long sk_sndtimeo;
	sk_filter_prog* sk_attached_filter;
	void* sk_protinfo;
	wheel_timer sk_timer;
	s64 sk_stamp;
	socket* sk_socket;
	void* sk_user_data;
	// The page being filled by sends and the offset of its free part: a
	// datagram's cork only notes the page its queued fragments hold; a
	// stream sock holds a reference of its own until the page is full.
	page* sk_sndmsg_page;
	skbuff* sk_send_head;
	u32 sk_sndmsg_off;
	s32 sk_write_pending;
	void* sk_security;
	u32 sk_mark;
	void (*sk_state_change)(sock* sk);
	void (*sk_data_ready)(sock* sk, int bytes);
	void (*sk_write_space)(sock* sk);
	void (*sk_error_report)(sock* sk);
	int (*sk_backlog_rcv)(sock* sk, skbuff* skb);
	void (*sk_destruct)(sock* sk);
};

// The callback lock taken for writing with bottom halves off.
class sock_callback_write_guard {
public:
	explicit sock_callback_write_guard(sock* sk) __no_lock_analysis;
	~sock_callback_write_guard() __no_lock_analysis;
	sock_callback_write_guard(const sock_callback_write_guard&) = delete;
	sock_callback_write_guard& operator=(const sock_callback_write_guard&) = delete;

private:
	sock* sk_;
};

inline bool sock_flag(const sock* sk, sock_flag_bit f) { return sk->sk_flags & (1ul << f); }
inline void sock_set_flag(sock* sk, sock_flag_bit f) { sk->sk_flags |= 1ul << f; }
inline void sock_reset_flag(sock* sk, sock_flag_bit f) { sk->sk_flags &= ~(1ul << f); }
inline void sock_hold(sock* sk) { atomic_inc(&sk->sk_refcnt); }
void sk_free(sock* sk);
inline void sock_put(sock* sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}
// An owning reference on a socket (a lookup's or sock_hold's count).
using sock_ref = owned_ref<sock, sock_put>;
inline net_namespace* sock_net(const sock*) { return &init_net; }

// The transport protocol record.
struct timewait_sock_ops;
struct proto {
	void (*close)(sock* sk, long timeout);
	int (*connect)(sock* sk, void* uaddr, int addr_len);
	int (*disconnect)(sock* sk, int flags);
	sock* (*accept)(sock* sk, int flags, int* err);
	int (*ioctl)(sock* sk, int cmd, unsigned long arg);
	int (*init)(sock* sk);
	void (*destroy)(sock* sk);
	void (*shutdown)(sock* sk, int how);
	int (*setsockopt)(sock* sk, int level, int optname, user_ptr<char> optval, int optlen);
	int (*getsockopt)(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
	int (*sendmsg)(kiocb* iocb, sock* sk, msghdr* msg, size_t len);
	int (*recvmsg)(kiocb* iocb, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len);
	int (*sendpage)(sock* sk, page* pg, int offset, size_t size, int flags);
	int (*bind)(sock* sk, void* uaddr, int addr_len);
	int (*backlog_rcv)(sock* sk, skbuff* skb);
	void (*hash)(sock* sk);
	void (*unhash)(sock* sk);
	int (*get_port)(sock* sk, unsigned short snum);
	unsigned inuse_idx;
	void (*enter_memory_pressure)(sock* sk);
	atomic_t* memory_allocated;
	s64* sockets_allocated;
	int* memory_pressure;
	int* sysctl_mem;            // low, pressure, high (pages)
	int* sysctl_wmem;           // minimum, default, maximum (bytes)
	int* sysctl_rmem;
	int max_header;
	kmem_cache* slab;
	unsigned obj_size;
	unsigned slab_flags;
	atomic_t* orphan_count;
	void* rsk_prot;
	timewait_sock_ops* twsk_prot;  // time-wait operations, or none
	void* hashinfo;
	module* owner;
	char name[32];
	list_head node;
};

constexpr unsigned PROTO_INUSE_NR = 64;

[[nodiscard]] int proto_register(proto* prot, int alloc_slab);
void proto_unregister(proto* prot);
// Every registered protocol, in registration order (/proc/net/protocols).
void proto_for_each(void (*fn)(proto* p, void* arg), void* arg);
void sock_prot_inuse_add(net_namespace* net, proto* prot, int delta);
int sock_prot_inuse_get(net_namespace* net, proto* prot);

[[nodiscard]] sock* sk_alloc(net_namespace* net, int family, gfp_t priority, proto* prot);
void sock_init_data(socket* so, sock* sk);
[[nodiscard]] sock* sk_clone(const sock* sk, gfp_t priority);
void sk_release_kernel(sock* sk);
void sk_common_release(sock* sk);
// The waits and hand-overs of the socket lock: __lock_sock sleeps until
// the owner lets go; __release_sock, entered with soft interrupts off,
// feeds the backlog to the protocol, clears the mark and wakes a waiter.
void __lock_sock(sock* sk);
void __release_sock(sock* sk);
// Taking and dropping an uncontended socket lock are one step each, in
// line: a send or a receive takes the lock two or three times.  With
// preemption off no other task can mark the socket between the test and
// the mark (one processor), and the soft-interrupt receivers only read it.
inline void lock_sock_nested(sock* sk, int)
{
	preempt_disable();
	const bool free = !sk->sk_lock.owned;
	if (free)
		sk->sk_lock.owned = 1;
	preempt_enable();
	if (!free)
		__lock_sock(sk);
}
inline void lock_sock(sock* sk) { lock_sock_nested(sk, 0); }
// Soft interrupts stay off from the test of the backlog to the clearing of
// the mark: a receiver between the two would queue a segment behind an
// owner that has gone.
inline void release_sock(sock* sk)
{
	local_bh_disable();
	if (sk->sk_backlog.head || waitqueue_active(&sk->sk_lock.wq))
		__release_sock(sk);
	else
		sk->sk_lock.owned = 0;
	local_bh_enable();
}

// The socket lock (the owner mark of lock_sock, which the soft-interrupt
// receivers see and queue to the backlog behind) for the guard's scope:
// one release_sock in the destructor, whichever way the scope is left.
// unlock() lets the lock go early (before a copy to user space, or before
// a call that takes the lock itself); lock() takes it again.
class [[nodiscard]] sock_guard {
public:
	explicit sock_guard(sock* sk, int subclass = 0) : sk_(sk), subclass_(subclass) { lock_sock_nested(sk, subclass); }
	// Takes over the lock of a caller that entered with it held.
	sock_guard(sock* sk, adopt_lock_t) : sk_(sk)
	{
		debug_lock_check(sk->sk_lock.owned, "sock_guard adopted a socket lock that was not held");
	}
	~sock_guard()
	{
		if (held_)
			release_sock(sk_);
	}
	void lock()
	{
		debug_lock_check(!held_, "sock_guard taken twice");
		lock_sock_nested(sk_, subclass_);
		held_ = true;
	}
	void unlock()
	{
		debug_lock_check(held_, "sock_guard released twice");
		if (!held_)
			return;
		held_ = false;
		release_sock(sk_);
	}
	[[nodiscard]] bool held() const { return held_; }
	sock_guard(const sock_guard&) = delete;
	sock_guard& operator=(const sock_guard&) = delete;

private:
	sock* sk_;
	int subclass_ = 0;
	bool held_ = true;
};
void sock_orphan(sock* sk);
void sock_graft(sock* sk, socket* parent);
void sk_reset_timer(sock* sk, wheel_timer* timer, unsigned long expires);
void sk_stop_timer(sock* sk, wheel_timer* timer);
[[nodiscard]] int sk_wait_data(sock* sk, long* timeo);
void sk_send_sigurg(sock* sk);
// The last packet's time as two 32-bit words (seconds, then micro- or
// nanoseconds) at userstamp.
[[nodiscard]] int sock_get_timestamp(sock* sk, user_ptr<s32> userstamp);
[[nodiscard]] int sock_get_timestampns(sock* sk, user_ptr<s32> userstamp);
u32 sock_i_uid(sock* sk);
unsigned long sock_i_ino(sock* sk);
void sock_enable_timestamp(sock* sk);
// The task being woken by default callbacks of socks without a socket.
void sock_def_wakeup(sock* sk);

// Memory accounting and receive queueing.
[[nodiscard]] int sk_receive_skb(sock* sk, skbuff* skb, int nested);
[[nodiscard]] int sock_queue_rcv_skb(sock* sk, skbuff* skb);
[[nodiscard]] skbuff* sock_wmalloc(sock* sk, unsigned long size, int force, gfp_t priority);
[[nodiscard]] skbuff* sock_rmalloc(sock* sk, unsigned long size, int force, gfp_t priority);
[[nodiscard]] skbuff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* errcode);
void sock_wfree(skbuff* skb);
void sock_rfree(skbuff* skb);
void skb_set_owner_w(skbuff* skb, sock* sk);
void skb_set_owner_r(skbuff* skb, sock* sk);
inline void skb_orphan(skbuff* skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
}
// Queues a packet for the owner of the socket lock, who runs the backlog
// when it lets the lock go; the caller holds sk_lock.slock and found the
// lock owned.
inline void sk_add_backlog(sock* sk, skbuff* skb)
{
	skb->next = nullptr;
	if (sk->sk_backlog.tail)
		sk->sk_backlog.tail->next = skb;
	else
		sk->sk_backlog.head = skb;
	sk->sk_backlog.tail = skb;
}
[[nodiscard]] void* sock_kmalloc(sock* sk, int size, gfp_t priority);
void sock_kfree_s(sock* sk, void* mem, int size);
[[nodiscard]] int __sk_mem_schedule(sock* sk, int size, int kind);
void __sk_mem_reclaim(sock* sk);
inline bool sk_has_account(const sock* sk) { return sk->sk_prot->memory_allocated != nullptr; }
inline long sock_rcvtimeo(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
inline long sock_sndtimeo(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
inline int sock_error(sock* sk)
{
	if (!sk->sk_err)
		return 0;
	return -atomic_xchg(reinterpret_cast<atomic_t*>(&sk->sk_err), 0);
}
inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SK ? -512 : -4; }

// Socket-level options (level 1).
[[nodiscard]] int sock_setsockopt(socket* so, int level, int optname, user_ptr<char> optval, int optlen);
[[nodiscard]] int sock_getsockopt(socket* so, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
constexpr int SOL_SOCKET = 1;

// /proc/net/protocols and the in-use counters.
void proto_proc_init();

// Unix-domain sockets (family 1): the sock with its bound name, the table of
// names (net/unix/af_unix.cpp), data transfer with credentials and passed
// files (net/unix/transfer.cpp), the collector of in-flight descriptor
// cycles (net/unix/garbage.cpp) and /proc/net/unix with the max_dgram_qlen
// tunable (net/unix/unix_proc.cpp).
#pragma once
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sock.h>
#include <zuvex/spinlock.h>
#include <zuvex/wait.h>

struct dentry;
struct vfsmount;

// The user's address: the family and at most 108 path bytes.
constexpr int UNIX_PATH_MAX = 108;
struct sockaddr_un {
	u16 sun_family;
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

// 256 name lists and the list of unbound sockets and connection socks.
constexpr unsigned UNIX_HASH_SIZE = 256;
constexpr unsigned UNIX_UNBOUND_LIST = UNIX_HASH_SIZE;
// The hash value that marks a filesystem name.
constexpr unsigned UNIX_FS_HASH = UNIX_HASH_SIZE;
// Automatic names: five hexadecimal digits.
constexpr unsigned UNIX_AUTOBIND_SPACE = 1u << 20;

struct unix_address {
	atomic_t refcnt;
	int len;                    // bytes of name in use, family included
	unsigned hash;              // list index, or UNIX_FS_HASH
	sockaddr_un name[];         // len bytes
};

// The name table's lock (af_unix.cpp) and the collector's (garbage.cpp).
extern spinlock_t unix_table_lock;
extern spinlock_t unix_gc_lock;

struct unix_sock {
	sock sk;
	unix_address* addr;
	struct dentry* dentry;
	struct vfsmount* mnt;
	mutex readlock;             // receivers, bind and autobind
	sock* peer;
	list_head link __guarded_by(unix_gc_lock);          // the collector's lists
	atomic_t inflight;          // references to our file inside queued buffers
	spinlock_t lock;            // peer, state and shutdown bits
	unsigned gc_candidate : 1, gc_maybe_cycle : 1;
	waitqueue_head peer_wait;   // writers waiting for room in our queue
	list_head table_link __guarded_by(unix_table_lock);   // on one of the 257 lists
	struct unix_direct_read* direct;   // a stream reader waiting on an empty queue (state lock)
};

// A stream reader asleep on an empty receive queue offers its buffer: a
// writer finding it (under the reader's state lock, queue still empty)
// takes it and copies straight from its own user memory into the
// reader's pages, one copy instead of two through a buffer.  The record
// lives on the reader's stack; the reader does not return while a writer
// holds it.
struct unix_direct_read {
	enum : u8 { OFFERED, COPYING, DONE };
	task_struct* task;
	mm_struct* mm;
	iovec* iov;       // the reader's vector, advanced as bytes land
	int size;         // bytes the reader still takes
	int copied;       // bytes the writer put there
	ucred creds;      // the writer's (or, with have_creds, the one writer the read may take)
	bool have_creds;
	u8 state;
};

inline unix_sock* unix_sk(sock* sk) { return reinterpret_cast<unix_sock*>(sk); }
inline const unix_sock* unix_sk(const sock* sk) { return reinterpret_cast<const unix_sock*>(sk); }
inline sock* unix_peer(sock* sk) { return unix_sk(sk)->peer; }

// The sock's state lock: peer, state and shutdown bits.
inline spinlock_t* unix_state_lock(sock* sk) { return &unix_sk(sk)->lock; }

// What every queued buffer carries in its control block.
struct unix_skb_parms {
	ucred creds;
	scm_fp_list* fp;
	u32 secid;
};
static_assert(sizeof(unix_skb_parms) <= sizeof(skbuff::cb));
inline unix_skb_parms* unixcb(skbuff* skb) { return reinterpret_cast<unix_skb_parms*>(skb->cb); }

// A queue is full when it holds more buffers than its limit.
inline bool unix_recvq_full(const sock* sk) { return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog; }
// Four times the write allocation fits in the send buffer.
inline bool unix_writable(const sock* sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf; }

// The name table (af_unix.cpp).
extern list_head unix_socket_table[UNIX_HASH_SIZE + 1];
extern atomic_t unix_nr_socks;
extern proto unix_proto;
// The default receive-queue limit of new socks (/proc/sys/net/unix/max_dgram_qlen).
extern int unix_max_dgram_qlen;
[[nodiscard]] int unix_autobind(socket* so);
void unix_address_put(unix_address* addr);
// Finds the sock bound to a name (a checked kernel copy), with a reference.
[[nodiscard]] sock* unix_find_other(sockaddr_un* sunname, int len, int type, unsigned hash, int* error);
// Checks a name and completes it (terminator, hash); the new length or -EINVAL.
[[nodiscard]] int unix_mkname(sockaddr_un* sunaddr, int len, unsigned* hashp);
void unix_dgram_disconnected(sock* sk, sock* other);
// For in-kernel tests: the automatic-name space, and where its counter stands.
void unix_autobind_limit_for_test(unsigned space, unsigned next);

// Data transfer (transfer.cpp).
int unix_dgram_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t len);
int unix_seqpacket_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t len);
int unix_stream_sendmsg(kiocb* iocb, socket* so, msghdr* msg, size_t len);
int unix_dgram_recvmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size, int flags);
// Sequenced-packet receive: only on a connection.
int unix_seqpacket_recvmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size, int flags);
int unix_stream_recvmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size, int flags);
unsigned unix_poll(file* f, socket* so, poll_hook* wait);
unsigned unix_dgram_poll(file* f, socket* so, poll_hook* wait);
int unix_ioctl(socket* so, unsigned cmd, unsigned long arg);
void unix_write_space(sock* sk);
// Sleeps for room on other's queue; other_locked holds other's state lock
// and lets it go before the sleep.  The time left.
long unix_wait_for_peer(sock* other, long timeo, spin_guard& other_locked);
// The connected peer with a reference, or none.
[[nodiscard]] sock* unix_peer_get(sock* sk);

// The collector (garbage.cpp).
void unix_inflight(file* fp);
void unix_notinflight(file* fp);
void wait_for_unix_gc();
void unix_gc();
// The unix sock behind a file, or none.
sock* unix_get_socket(file* f);
extern unsigned unix_tot_inflight;
// For in-kernel tests: a collection seen as running (senders wait) until let go.
void unix_gc_hold_for_test(bool hold);

// /proc/net/unix and the tunable (unix_proc.cpp): registered at boot, both
// or neither; 0 or a negative errno.
[[nodiscard]] int unix_proc_init();
void unix_proc_exit();

// The socket layer (net/socket.cpp): BSD sockets as open files of the
// internal "sockfs", the registry of address families, the socket system
// calls behind the multiplexing call 102 and their kernel forms; the I/O
// vector, datagram and control-message helpers every family shares
// (net/core/iovec.cpp, net/core/datagram.cpp, net/core/scm.cpp).
#pragma once
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/net/sock.h>
#include <zuvex/syscalls.h>
#include <zuvex/uio.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>

struct sock;
struct skbuff;
struct kiocb;
struct module;
struct net_namespace;
struct poll_hook;
struct vm_area_struct;

// Address families (the registry has NPROTO slots).
constexpr int AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16, AF_PACKET = 17, AF_TIPC = 30;
constexpr int NPROTO = 36;

// Socket types and the flags the type word of socket() may carry.
constexpr int SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_RDM = 4, SOCK_SEQPACKET = 5,
	SOCK_PACKET = 10, SOCK_MAX = 11;
constexpr int SOCK_TYPE_MASK = 0xf;
constexpr int SOCK_CLOEXEC = 0x80000, SOCK_NONBLOCK = 0x800;

// Message flags.
constexpr unsigned MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_DONTROUTE = 0x4, MSG_CTRUNC = 0x8, MSG_TRUNC = 0x20,
	MSG_PROBE = 0x10, MSG_DONTWAIT = 0x40, MSG_EOR = 0x80, MSG_WAITALL = 0x100, MSG_CONFIRM = 0x800,
	MSG_ERRQUEUE = 0x2000, MSG_NOSIGNAL = 0x4000, MSG_MORE = 0x8000,
	MSG_CMSG_CLOEXEC = 0x40000000;

// socket.state values.
enum socket_state : u32 { SS_FREE = 0, SS_UNCONNECTED = 1, SS_CONNECTING = 2, SS_CONNECTED = 3, SS_DISCONNECTING = 4 };

// socket.flags bits.
constexpr unsigned SOCK_ASYNC_NOSPACE = 0, SOCK_ASYNC_WAITDATA = 1, SOCK_NOSPACE = 2, SOCK_PASSCRED = 3,
	SOCK_PASSSEC = 4;

// Socket ioctls every family may answer.
constexpr unsigned SIOCOUTQ = 0x5411, SIOCINQ = 0x541b, SIOCGSTAMP = 0x8906, SIOCGSTAMPNS = 0x8907;

// Largest socket address.
constexpr int MAX_SOCK_ADDR = 128;

struct socket_ops;

struct socket {
	socket_state state;
	s16 type;
	unsigned long flags;
	const socket_ops* ops;
	fasync_struct* fasync_list;
	struct file* file;
	sock* sk;
	waitqueue_head wait;
};

// A user message header (28 bytes, 32-bit fields).  Inside the kernel the
// vector and the name are kernel copies.  The control buffer is the
// receiver's, in its memory (put_cmsg writes there; a kernel receiver
// names its own buffer explicitly and receives with the kernel's limit);
// a sender's control messages are copied in by sendmsg, and the families
// read that copy.
struct msghdr {
	void* msg_name;
	int msg_namelen;
	iovec* msg_iov;
	size_t msg_iovlen;
	union {
		user_ptr<void> msg_control{};   // receiving: where the control messages go
		void* msg_control_copy;         // sending: the kernel copy of the sender's messages
	};
	size_t msg_controllen;
	unsigned msg_flags;
};
static_assert(sizeof(msghdr) == 28 && __is_trivially_copyable(msghdr), "copied in from the caller's record");

// A control message header (user format).
struct cmsghdr {
	size_t cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);
constexpr size_t cmsg_align(size_t n) { return (n + 3) & ~size_t(3); }
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2, SCM_SECURITY = 3;

// The generic socket address (interface requests carry hardware addresses
// in it).
struct sockaddr {
	u16 sa_family;
	char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_storage_k {
	u16 family;
	char data[MAX_SOCK_ADDR - 2];
};

struct socket_ops {
	int family;
	module* owner;
	int (*release)(socket* so);
	int (*bind)(socket* so, void* addr, int addr_len);
	int (*connect)(socket* so, void* addr, int addr_len, int flags);
	int (*socketpair)(socket* a, socket* b);
	int (*accept)(socket* so, socket* newsock, int flags);
	int (*getname)(socket* so, void* addr, int* addr_len, int peer);
	unsigned (*poll)(file* f, socket* so, poll_hook* wait);
	int (*ioctl)(socket* so, unsigned cmd, unsigned long arg);
	void* compat_ioctl;
	int (*listen)(socket* so, int backlog);
	int (*shutdown)(socket* so, int how);
	int (*setsockopt)(socket* so, int level, int optname, user_ptr<char> optval, int optlen);
	int (*getsockopt)(socket* so, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
	void* compat_setsockopt;
	void* compat_getsockopt;
	int (*sendmsg)(kiocb* iocb, socket* so, msghdr* m, size_t total_len);
	int (*recvmsg)(kiocb* iocb, socket* so, msghdr* m, size_t total_len, int flags);
	int (*mmap)(file* f, socket* so, vm_area_struct* vma);
	ssize_t (*sendpage)(socket* so, page* pg, int offset, size_t size, int flags);
	ssize_t (*splice_read)(socket* so, loff_t* ppos, struct pipe_info* pipe, size_t len, unsigned flags);
};
static_assert(sizeof(socket_ops) == 22 * sizeof(void*));

struct sock_family {
	int family;
	int (*create)(net_namespace* net, socket* so, int protocol);
	module* owner;
};

// Family registry.
[[nodiscard]] int sock_register(const sock_family* ops);
void sock_unregister(int family);

// Creation and release.
[[nodiscard]] int socket_create_common(net_namespace* net, int family, int type, int protocol, socket** res, int kern);
[[nodiscard]] int sock_create(int family, int type, int protocol, socket** res);
[[nodiscard]] int sock_create_kern(int family, int type, int protocol, socket** res);
[[nodiscard]] int sock_create_lite(int family, int type, int protocol, socket** res);
void sock_release(socket* so);
[[nodiscard]] int sock_map_fd(socket* so, int flags);
socket* sockfd_lookup(int fd, int* err);
socket* sock_from_file(file* f, int* err);
inode* SOCK_INODE(socket* s);
socket* SOCKET_I(inode* ino);

[[nodiscard]] int sock_sendmsg(socket* so, msghdr* msg, size_t size);
[[nodiscard]] int sock_recvmsg(socket* so, msghdr* msg, size_t size, int flags);
void __sock_recv_timestamp(msghdr* msg, sock* sk, skbuff* skb);
// The receive time as a control message when the sock asked for it.
inline void sock_recv_timestamp(msghdr* msg, sock* sk, skbuff* skb)
{
	if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_RCVTSTAMPNS))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->stamp;
}
// Signals the asynchronous-I/O owners of a socket (SIGIO/SIGURG); the test
// for none is inline, since every wake-up of a socket's readers or writers
// asks and almost no socket has owners.
int sock_wake_async_signal(socket* so, int how, int band);
inline int sock_wake_async(socket* so, int how, int band)
{
	if (!so || !so->fasync_list)
		return -1;
	return sock_wake_async_signal(so, how, band);
}
constexpr int SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3;
// The number of sockets in use, as /proc/net/sockstat's first line shows it.
int sock_proc_show_used(char* buf, size_t size);
int sockets_in_use();

// Kernel users: kernel buffers, the user address limit lifted.
[[nodiscard]] int kernel_sendmsg(socket* so, msghdr* msg, iovec* vec, size_t num, size_t len);
[[nodiscard]] int kernel_recvmsg(socket* so, msghdr* msg, iovec* vec, size_t num, size_t len, int flags);
[[nodiscard]] int kernel_bind(socket* so, void* addr, int addrlen);
[[nodiscard]] int kernel_listen(socket* so, int backlog);
[[nodiscard]] int kernel_accept(socket* so, socket** newsock, int flags);
[[nodiscard]] int kernel_connect(socket* so, void* addr, int addrlen, int flags);
[[nodiscard]] int kernel_getsockname(socket* so, void* addr, int* addrlen);
[[nodiscard]] int kernel_getpeername(socket* so, void* addr, int* addrlen);
// how: the shutdown call's values.
constexpr int SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2;
[[nodiscard]] int kernel_sock_shutdown(socket* so, int how);
[[nodiscard]] int kernel_sendpage(socket* so, page* pg, int offset, size_t size, int flags);
[[nodiscard]] int kernel_setsockopt(socket* so, int level, int optname, char* optval, int optlen);
[[nodiscard]] int kernel_getsockopt(socket* so, int level, int optname, char* optval, int* optlen);
[[nodiscard]] int kernel_sock_ioctl(socket* so, int cmd, unsigned long arg);

// Defaults for socket_ops slots.
int sock_no_bind(socket*, void*, int);
int sock_no_connect(socket*, void*, int, int);
int sock_no_socketpair(socket*, socket*);
int sock_no_accept(socket*, socket*, int);
int sock_no_getname(socket*, void*, int*, int);
unsigned sock_no_poll(file*, socket*, poll_hook*);
int sock_no_ioctl(socket*, unsigned, unsigned long);
int sock_no_listen(socket*, int);
int sock_no_shutdown(socket*, int);
int sock_no_setsockopt(socket*, int, int, user_ptr<char>, int);
int sock_no_getsockopt(socket*, int, int, user_ptr<char>, user_ptr<int>);
int sock_no_sendmsg(kiocb*, socket*, msghdr*, size_t);
int sock_no_recvmsg(kiocb*, socket*, msghdr*, size_t, int);
int sock_no_mmap(file*, socket*, vm_area_struct*);
ssize_t sock_no_sendpage(socket* so, page* pg, int offset, size_t size, int flags);
int sock_common_setsockopt(socket* so, int level, int optname, user_ptr<char> optval, int optlen);
int sock_common_getsockopt(socket* so, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
int sock_common_recvmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size, int flags);

// Ioctl hooks of optional code (the VLAN code sets its hook).
void brioctl_set(int (*hook)(net_namespace*, unsigned, user_ptr<void>));
void vlan_ioctl_set(int (*hook)(net_namespace*, user_ptr<void>));
void dlci_ioctl_set(int (*hook)(unsigned, user_ptr<void>));

// I/O vectors (net/core/iovec.cpp).
[[nodiscard]] int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len);
[[nodiscard]] int memcpy_toiovec(iovec* iov, const unsigned char* kdata, int len);
[[nodiscard]] int memcpy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, int len);
[[nodiscard]] int csum_partial_copy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, unsigned len,
	u32* csump);
[[nodiscard]] int verify_msg_iovec(msghdr* m, iovec* iov, sockaddr_storage_k* address, int mode);
[[nodiscard]] int move_addr_to_kernel(user_ptr<const void> uaddr, int ulen, sockaddr_storage_k* kaddr);
[[nodiscard]] int sock_copy_addr_to_user(const void* kaddr, int klen, user_ptr<void> uaddr, user_ptr<int> ulen);

// Datagrams (net/core/datagram.cpp).
skbuff* __skb_recv_datagram(sock* sk, unsigned flags, int* peeked, int* err);
skbuff* skb_recv_datagram(sock* sk, unsigned flags, int noblock, int* err);
void skb_free_datagram(sock* sk, skbuff* skb);
int skb_kill_datagram(sock* sk, skbuff* skb, unsigned flags);
[[nodiscard]] int skb_copy_datagram_iovec(const skbuff* skb, int offset, iovec* to, int len);
[[nodiscard]] int skb_copy_datagram_from_iovec(skbuff* skb, int offset, const iovec* from, int len);
unsigned datagram_poll(file* f, socket* so, poll_hook* wait);

// Control messages (net/core/scm.cpp).
struct scm_fp_list {
	list_head list;
	int count;
	file* fp[255];
};
constexpr int SCM_MAX_FD = 255;
struct scm_cookie {
	ucred creds;
	scm_fp_list* fp;
};
[[nodiscard]] int put_cmsg(msghdr* msg, int level, int type, int len, const void* data);
[[nodiscard]] int __scm_send(socket* so, msghdr* msg, scm_cookie* scm);
void scm_detach_fds(msghdr* msg, scm_cookie* scm);
scm_fp_list* scm_fp_dup(scm_fp_list* fpl);
void __scm_destroy(scm_cookie* scm);
// Sending: default credentials of the caller, then the control messages.
[[nodiscard]] int scm_send(socket* so, msghdr* msg, scm_cookie* scm);
// Receiving: credentials (when asked for) and passed files.
void scm_recv(socket* so, msghdr* msg, scm_cookie* scm, unsigned flags);
inline void scm_destroy(scm_cookie* scm)
{
	if (scm->fp)
		__scm_destroy(scm);
}

// The system calls behind call 102.
long sys_socket(int family, int type, int protocol);
long sys_bind(int fd, user_ptr<void> addr, int addrlen);
long sys_connect(int fd, user_ptr<void> addr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept4(int fd, user_ptr<void> addr, user_ptr<int> addrlen, int flags);
long sys_getsockname(int fd, user_ptr<void> addr, user_ptr<int> addrlen);
long sys_getpeername(int fd, user_ptr<void> addr, user_ptr<int> addrlen);
long sys_socketpair(int family, int type, int protocol, user_ptr<int> usockvec);
long sys_sendto(int fd, user_ptr<void> buf, size_t len, unsigned flags, user_ptr<void> addr, int addrlen);
long sys_recvfrom(int fd, user_ptr<void> buf, size_t len, unsigned flags, user_ptr<void> addr, user_ptr<int> addrlen);
long sys_shutdown(int fd, int how);
long sys_setsockopt(int fd, int level, int optname, user_ptr<char> optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
long sys_sendmsg(int fd, user_ptr<msghdr> msg, unsigned flags);
long sys_recvmsg(int fd, user_ptr<msghdr> msg, unsigned flags);

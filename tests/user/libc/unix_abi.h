/* The unix-domain socket ABI the tests use, declared here (no kernel
 * headers): addresses, message and control headers, the calls. */
#ifndef UNIX_ABI_H
#define UNIX_ABI_H
#include <stddef.h>
#include <sys/uio.h>

/* Gives socket tests their types, prototypes and constants, while the functions themselves come
   from the library the program links with. Address parameters are void pointers, so a sockaddr_un
   goes in without a cast. Ancillary data is built with the macros at the end, inside the buffer
   that msg_control points to. */
typedef unsigned socklen_t;
struct sockaddr;
struct sockaddr_un {
	unsigned short sun_family;
	char sun_path[108];
};
struct msghdr {
	void* msg_name;
	socklen_t msg_namelen;
	struct iovec* msg_iov;
	size_t msg_iovlen;
	void* msg_control;
	size_t msg_controllen;
	int msg_flags;
};
struct cmsghdr {
	size_t cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
struct ucred {
	int pid;
	unsigned uid, gid;
};

int socket(int, int, int);
int socketpair(int, int, int, int*);
int bind(int, const void*, socklen_t);
int connect(int, const void*, socklen_t);
int listen(int, int);
int accept(int, void*, socklen_t*);
int accept4(int, void*, socklen_t*, int);
int getsockname(int, void*, socklen_t*);
int getpeername(int, void*, socklen_t*);
long send(int, const void*, unsigned long, int);
long recv(int, void*, unsigned long, int);
long sendto(int, const void*, unsigned long, int, const void*, socklen_t);
long recvfrom(int, void*, unsigned long, int, void*, socklen_t*);
long sendmsg(int, const struct msghdr*, int);
long recvmsg(int, struct msghdr*, int);
int shutdown(int, int);
int setsockopt(int, int, int, const void*, socklen_t);
int getsockopt(int, int, int, void*, socklen_t*);
int ioctl(int, unsigned long, ...);

enum { AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2 };
/* The last two are octal flag bits, 0x800 and 0x80000, clear of the small type numbers, so they
   can be ORed into a type. */
enum { SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5, SOCK_NONBLOCK = 04000, SOCK_CLOEXEC = 02000000 };
enum { SOL_SOCKET = 1, SO_SNDBUF = 7, SO_RCVBUF = 8, SO_PASSCRED = 16, SO_PEERCRED = 17, SO_RCVTIMEO = 20, SO_SNDTIMEO = 21 };
enum { SCM_RIGHTS = 1, SCM_CREDENTIALS = 2 };
enum {
	MSG_OOB = 1, MSG_PEEK = 2, MSG_CTRUNC = 8, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_WAITALL = 0x100,
	MSG_NOSIGNAL = 0x4000, MSG_CMSG_CLOEXEC = 0x40000000,
};
enum { SIOCINQ = 0x541B, SIOCOUTQ = 0x5411 };

/* Rounds up to a multiple of 4: 5 becomes 8 and 4 stays 4. With a 12-byte header, 5 bytes of data
   give a length of 17 but take 20 bytes of buffer. */
#define CMSG_ALIGN_U(n) (((n) + 3) & ~3u)
#define CMSG_SPACE_U(n) (sizeof(struct cmsghdr) + CMSG_ALIGN_U(n))
#define CMSG_LEN_U(n) (sizeof(struct cmsghdr) + (n))
#define CMSG_DATA_U(c) ((unsigned char*)((struct cmsghdr*)(c) + 1))

#endif

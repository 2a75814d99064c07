/* The socket multiplexing call (102) as a table over its 18 sub-calls,
 * with netlink as the family: shared by the own-runtime program
 * (t_socketcall) and the C-library one (l_netlink).  The includer gives
 * the raw call, the checker, a regular file's descriptor and the other
 * system calls it needs; no C-library header is used here. */
#ifndef SOCKETCALL_TABLE_H
#define SOCKETCALL_TABLE_H

/* Drives the multiplexed socket call through function pointers in st_env and compares each raw
   result with an expected value. st_run_table is the entry point: it tests bad call numbers and
   argument blocks, then bad descriptors through st_descriptor_cases, then one netlink socket, and
   last a pair of sockets that differ in their flags. Every argument block goes through st_call
   except in the checks of the block pointer itself. The order matters on the shared socket,
   because later checks use its automatic port and its receive queue. */
enum {
	ST_AF_NETLINK = 16, ST_SOCK_RAW = 3, ST_SOCK_DGRAM = 2, ST_NETLINK_GENERIC = 16,
	ST_SOCK_CLOEXEC = 0x80000, ST_SOCK_NONBLOCK = 0x800, ST_SOL_SOCKET = 1, ST_SO_RCVBUF = 8,
	ST_EPERM = 1, ST_EBADF = 9, ST_EFAULT = 14, ST_EINVAL = 22, ST_ENOTSOCK = 88, ST_EMSGSIZE = 90,
	ST_EOPNOTSUPP = 95, ST_EAFNOSUPPORT = 97, ST_ENOBUFS = 105, ST_EAGAIN = 11,
	ST_F_GETFD = 1, ST_F_GETFL = 3, ST_O_NONBLOCK = 04000, ST_MSG_DONTWAIT = 0x40,
};

struct st_sockaddr_nl {
	unsigned short family, pad;
	unsigned pid, groups;
};
struct st_iovec {
	void* base;
	unsigned long len;
};
/* Handed to the kernel as raw memory, so the order and width of the fields are the interface. They
   must not be rearranged. */
struct st_msghdr {
	void* name;
	int namelen;
	struct st_iovec* iov;
	unsigned long iovlen;
	void* control;
	unsigned long controllen;
	unsigned flags;
};

/* Filled in by the includer before st_run_table runs. All the pointers are called without a null
   check. */
struct st_env {
	/* The raw call: the result as the kernel gives it (-errno on failure). */
	long (*sc)(int call, unsigned long* args);
	/* There is no third argument, so this serves only commands that read a value, such as the two
	   F_GET ones used here. */
	long (*fcntl)(int fd, int cmd);
	long (*close)(int fd);
	void (*check)(int ok, const char* what, long got, long want);
	int regfd;      /* an open regular file */
};

/* An address no process has mapped (page 0). */
#define ST_UNMAPPED ((void*)16)

/* Packs the arguments into one array, since the multiplexed call takes a pointer to its arguments.
   Six slots fit the longest sub-calls, sendto and recvfrom; shorter ones are padded with zeros by
   the callers. */
static long st_call(struct st_env* e, int call, unsigned long a0, unsigned long a1, unsigned long a2,
	unsigned long a3, unsigned long a4, unsigned long a5)
{
	unsigned long a[6] = { a0, a1, a2, a3, a4, a5 };
	return e->sc(call, a);
}

/* Evaluates each expression once, which matters because got is usually a system call with side
   effects. The do-while form makes it a single statement, so it can be the whole body of a loop
   without braces. */
#define ST_EXPECT(e, what, got, want) do { long _g = (got), _w = (want); (e)->check(_g == _w, (what), _g, _w); } while (0)

/* Returns the new descriptor, or a negative errno. The flags share the type argument, so only the
   NONBLOCK and CLOEXEC bits belong in them. */
static int st_netlink_socket(struct st_env* e, int flags)
{
	return (int)st_call(e, 1, ST_AF_NETLINK, ST_SOCK_RAW | flags, ST_NETLINK_GENERIC, 0, 0, 0);
}

/* The sub-calls that take a descriptor first, with arguments that are
 * otherwise valid, so that only the descriptor decides. */
static void st_descriptor_cases(struct st_env* e, int fd, long want, const char* what)
{
	/* The objects are static and shared by all rounds, so anything a sub-call may write has to be
	   set again before it is relied on. */
	static char buf[64];
	static struct st_sockaddr_nl addr = { ST_AF_NETLINK, 0, 0, 0 };
	static int len;
	static struct st_iovec iov = { buf, sizeof(buf) };
	static struct st_msghdr msg = { 0, 0, &iov, 1, 0, 0, 0 };
	static int val = 4096;
	/* Sub-calls 1 (socket) and 8 (socketpair) are left out because they create descriptors instead
	   of taking one. */
	int calls[] = { 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 };
	for (unsigned i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
		int c = calls[i];
		/* The length is both input and output for several sub-calls, so each round starts again
		   from the full address size. */
		len = sizeof(addr);
		long r;
		switch (c) {
		case 2: case 3:
			r = st_call(e, c, fd, (unsigned long)&addr, sizeof(addr), 0, 0, 0);
			break;
		case 4:
			r = st_call(e, c, fd, 5, 0, 0, 0, 0);
			break;
		case 5: case 6: case 7:
			r = st_call(e, c, fd, (unsigned long)&addr, (unsigned long)&len, 0, 0, 0);
			break;
		case 9: case 10:
			/* DONTWAIT keeps the test from hanging should the descriptor be accepted after all. */
			r = st_call(e, c, fd, (unsigned long)buf, 16, ST_MSG_DONTWAIT, 0, 0);
			break;
		case 11: case 12:
			/* The sixth argument differs: sendto (11) takes the length by value, recvfrom (12) a
			   pointer to it. */
			r = st_call(e, c, fd, (unsigned long)buf, 16, ST_MSG_DONTWAIT, (unsigned long)&addr,
				c == 11 ? sizeof(addr) : (unsigned long)&len);
			break;
		case 13:
			r = st_call(e, c, fd, 0, 0, 0, 0, 0);
			break;
		case 14:
			r = st_call(e, c, fd, ST_SOL_SOCKET, ST_SO_RCVBUF, (unsigned long)&val, sizeof(val), 0);
			break;
		case 15:
			/* Replaces the address size set above, as here the length describes the int that
			   receives the option. */
			len = sizeof(val);
			r = st_call(e, c, fd, ST_SOL_SOCKET, ST_SO_RCVBUF, (unsigned long)&val, (unsigned long)&len, 0);
			break;
		case 16: case 17:
			r = st_call(e, c, fd, (unsigned long)&msg, ST_MSG_DONTWAIT, 0, 0, 0);
			break;
		default:
			/* Only 18 (accept4) gets here; its fourth argument, the flags, is zero and so cannot
			   cause the error. */
			r = st_call(e, c, fd, (unsigned long)&addr, (unsigned long)&len, 0, 0, 0);
			break;
		}
		/* Builds a label such as "bad fd 02". The text is cut at 40 characters, so with a space,
		   two digits and the terminator at most 44 of the 48 bytes are used. */
		char name[48];
		int n = 0;
		for (const char* p = what; *p && n < 40; p++)
			name[n++] = *p;
		name[n++] = ' ';
		name[n++] = (char)('0' + c / 10);
		name[n++] = (char)('0' + c % 10);
		name[n] = 0;
		ST_EXPECT(e, name, r, want);
	}
}

/* Runs the whole table once. The failure of a single check does not end the run here, but without
   the first netlink socket the rest is skipped. */
static void st_run_table(struct st_env* e)
{
	/* Calls outside 1..18 read no arguments. */
	ST_EXPECT(e, "call 0", e->sc(0, ST_UNMAPPED), -ST_EINVAL);
	ST_EXPECT(e, "call 19", e->sc(19, ST_UNMAPPED), -ST_EINVAL);
	/* The block itself is unreadable, so every valid sub-call must fail before it looks at a
	   descriptor or family. */
	for (int c = 1; c <= 18; c++)
		ST_EXPECT(e, "args unmapped", e->sc(c, ST_UNMAPPED), -ST_EFAULT);

	/* Relies on descriptor 1000 not being open in the calling process. */
	st_descriptor_cases(e, 1000, -ST_EBADF, "bad fd");
	st_descriptor_cases(e, e->regfd, -ST_ENOTSOCK, "regular file");

	/* Families, types and flags. */
	ST_EXPECT(e, "family 36", st_call(e, 1, 36, ST_SOCK_DGRAM, 0, 0, 0, 0), -ST_EAFNOSUPPORT);
	static int pair[2];
	ST_EXPECT(e, "socketpair family 36", st_call(e, 8, 36, ST_SOCK_DGRAM, 0, (unsigned long)pair, 0, 0),
		-ST_EAFNOSUPPORT);
	/* The two stray bits lie outside the accepted flags: 0x10 is just above the type numbers and
	   0x100000 is the next bit after CLOEXEC (0x80000). */
	ST_EXPECT(e, "type bit 0x10", st_call(e, 1, ST_AF_NETLINK, ST_SOCK_RAW | 0x10, 16, 0, 0, 0), -ST_EINVAL);
	ST_EXPECT(e, "type bit 0x100000", st_call(e, 1, ST_AF_NETLINK, ST_SOCK_RAW | 0x100000, 16, 0, 0, 0),
		-ST_EINVAL);
	ST_EXPECT(e, "socketpair type bit", st_call(e, 8, ST_AF_NETLINK, ST_SOCK_RAW | 0x10, 16, (unsigned long)pair, 0, 0),
		-ST_EINVAL);
	/* With the type bits valid this time, the error must come from netlink having no socket pairs. */
	ST_EXPECT(e, "netlink socketpair", st_call(e, 8, ST_AF_NETLINK, ST_SOCK_RAW, 16, (unsigned long)pair, 0, 0),
		-ST_EOPNOTSUPP);

	int s = st_netlink_socket(e, 0);
	/* The descriptor number is not known in advance, so the check compares the truth of s >= 0
	   with 1. */
	ST_EXPECT(e, "socket", s >= 0, 1);
	if (s < 0)
		return;
	/* The plain accept below gives EOPNOTSUPP on the same socket, so EINVAL here shows that the
	   flags are judged before the family is asked. */
	ST_EXPECT(e, "accept4 flag 0x10", st_call(e, 18, s, 0, 0, 0x10, 0, 0), -ST_EINVAL);
	ST_EXPECT(e, "netlink accept", st_call(e, 5, s, 0, 0, 0, 0, 0), -ST_EOPNOTSUPP);
	ST_EXPECT(e, "netlink listen", st_call(e, 4, s, 1, 0, 0, 0, 0), -ST_EOPNOTSUPP);

	static struct st_sockaddr_nl addr = { ST_AF_NETLINK, 0, 0, 0 };
	/* Address lengths above 128 (unsigned: negative ones too). */
	ST_EXPECT(e, "bind len 129", st_call(e, 2, s, (unsigned long)&addr, 129, 0, 0, 0), -ST_EINVAL);
	ST_EXPECT(e, "bind len -1", st_call(e, 2, s, (unsigned long)&addr, (unsigned long)-1, 0, 0, 0), -ST_EINVAL);
	ST_EXPECT(e, "connect len 129", st_call(e, 3, s, (unsigned long)&addr, 129, 0, 0, 0), -ST_EINVAL);
	ST_EXPECT(e, "connect len -5", st_call(e, 3, s, (unsigned long)&addr, (unsigned long)-5, 0, 0, 0), -ST_EINVAL);
	static char buf[256];
	ST_EXPECT(e, "sendto len 129", st_call(e, 11, s, (unsigned long)buf, 16, 0, (unsigned long)&addr, 129), -ST_EINVAL);
	ST_EXPECT(e, "sendto len -1", st_call(e, 11, s, (unsigned long)buf, 16, 0, (unsigned long)&addr,
		(unsigned long)-1), -ST_EINVAL);

	/* An unmapped pointer in each pointer argument. */
	ST_EXPECT(e, "bind address", st_call(e, 2, s, (unsigned long)ST_UNMAPPED, 12, 0, 0, 0), -ST_EFAULT);
	ST_EXPECT(e, "connect address", st_call(e, 3, s, (unsigned long)ST_UNMAPPED, 12, 0, 0, 0), -ST_EFAULT);
	/* 12 is the size of st_sockaddr_nl: two shorts and two 4-byte words. */
	static int len = 12;
	ST_EXPECT(e, "getsockname address", st_call(e, 6, s, (unsigned long)ST_UNMAPPED, (unsigned long)&len, 0, 0, 0),
		-ST_EFAULT);
	ST_EXPECT(e, "getsockname length", st_call(e, 6, s, (unsigned long)&addr, (unsigned long)ST_UNMAPPED, 0, 0, 0),
		-ST_EFAULT);
	/* Set again so that this check does not depend on what the previous calls left in the length. */
	len = 12;
	ST_EXPECT(e, "getpeername address", st_call(e, 7, s, (unsigned long)ST_UNMAPPED, (unsigned long)&len, 0, 0, 0),
		-ST_EFAULT);
	ST_EXPECT(e, "getpeername length", st_call(e, 7, s, (unsigned long)&addr, (unsigned long)ST_UNMAPPED, 0, 0, 0),
		-ST_EFAULT);
	ST_EXPECT(e, "send buffer", st_call(e, 9, s, (unsigned long)ST_UNMAPPED, 16, 0, 0, 0), -ST_EFAULT);
	ST_EXPECT(e, "sendto buffer", st_call(e, 11, s, (unsigned long)ST_UNMAPPED, 16, 0, (unsigned long)&addr, 12),
		-ST_EFAULT);
	ST_EXPECT(e, "sendto address", st_call(e, 11, s, (unsigned long)buf, 16, 0, (unsigned long)ST_UNMAPPED, 12),
		-ST_EFAULT);
	static int val = 4096;
	ST_EXPECT(e, "setsockopt value", st_call(e, 14, s, ST_SOL_SOCKET, ST_SO_RCVBUF, (unsigned long)ST_UNMAPPED, 4, 0),
		-ST_EFAULT);
	len = 4;
	ST_EXPECT(e, "getsockopt value", st_call(e, 15, s, ST_SOL_SOCKET, ST_SO_RCVBUF, (unsigned long)ST_UNMAPPED,
		(unsigned long)&len, 0), -ST_EFAULT);
	ST_EXPECT(e, "getsockopt length", st_call(e, 15, s, ST_SOL_SOCKET, ST_SO_RCVBUF, (unsigned long)&val,
		(unsigned long)ST_UNMAPPED, 0), -ST_EFAULT);
	ST_EXPECT(e, "sendmsg header", st_call(e, 16, s, (unsigned long)ST_UNMAPPED, 0, 0, 0, 0), -ST_EFAULT);
	ST_EXPECT(e, "recvmsg header", st_call(e, 17, s, (unsigned long)ST_UNMAPPED, 0, 0, 0, 0), -ST_EFAULT);
	static struct st_iovec iov;
	static struct st_msghdr msg;
	/* From here one header is reused, with one field broken at a time. Each broken field must be
	   repaired before the next check, or the earlier error could hide the later one. */
	iov.base = buf;
	iov.len = 16;
	msg.iov = (struct st_iovec*)ST_UNMAPPED;
	msg.iovlen = 1;
	ST_EXPECT(e, "sendmsg vector", st_call(e, 16, s, (unsigned long)&msg, 0, 0, 0, 0), -ST_EFAULT);
	ST_EXPECT(e, "recvmsg vector", st_call(e, 17, s, (unsigned long)&msg, ST_MSG_DONTWAIT, 0, 0, 0), -ST_EFAULT);
	/* The vector is good again, which leaves the name as the only bad pointer. */
	msg.iov = &iov;
	msg.name = ST_UNMAPPED;
	msg.namelen = 12;
	ST_EXPECT(e, "sendmsg name", st_call(e, 16, s, (unsigned long)&msg, 0, 0, 0, 0), -ST_EFAULT);
	msg.name = 0;
	msg.namelen = 0;
	msg.control = ST_UNMAPPED;
	msg.controllen = 16;
	ST_EXPECT(e, "sendmsg control", st_call(e, 16, s, (unsigned long)&msg, 0, 0, 0, 0), -ST_EFAULT);
	/* The control pointer is now readable, so the length alone is at fault. It must be refused
	   before a buffer of that size is allocated or copied. */
	msg.control = buf;
	msg.controllen = (unsigned long)-1;
	ST_EXPECT(e, "negative control length", st_call(e, 16, s, (unsigned long)&msg, 0, 0, 0, 0), -ST_ENOBUFS);
	msg.control = 0;
	msg.controllen = 0;
	/* One more than the kernel's limit of 1024. Only one iovec really exists, so the count has to
	   be refused before the array is read. The receive below has no DONTWAIT and depends on that
	   too. */
	msg.iovlen = 1025;
	ST_EXPECT(e, "sendmsg 1025 iovecs", st_call(e, 16, s, (unsigned long)&msg, 0, 0, 0, 0), -ST_EMSGSIZE);
	ST_EXPECT(e, "recvmsg 1025 iovecs", st_call(e, 17, s, (unsigned long)&msg, 0, 0, 0, 0), -ST_EMSGSIZE);
	msg.iovlen = 1;

	/* Receive buffers and addresses: a message to the socket itself. */
	struct st_sockaddr_nl self;
	/* Passes in the room available; the call fills self with the port that the next sends use as
	   destination. */
	len = sizeof(self);
	ST_EXPECT(e, "getsockname", st_call(e, 6, s, (unsigned long)&self, (unsigned long)&len, 0, 0, 0), 0);
	/* Sending to port 0 bound the socket automatically; send to itself. */
	static unsigned char nlmsg[16] = { 16, 0, 0, 0, 1, 0, 0, 0 };
	ST_EXPECT(e, "sendto self", st_call(e, 11, s, (unsigned long)nlmsg, 16, 0, (unsigned long)&self, sizeof(self)), 16);
	ST_EXPECT(e, "recv buffer", st_call(e, 10, s, (unsigned long)ST_UNMAPPED, 16, ST_MSG_DONTWAIT, 0, 0), -ST_EFAULT);
	/* A receive that faults still uses up its message, so every receive check needs a fresh send
	   before it. */
	ST_EXPECT(e, "sendto self", st_call(e, 11, s, (unsigned long)nlmsg, 16, 0, (unsigned long)&self, sizeof(self)), 16);
	ST_EXPECT(e, "recvfrom address", st_call(e, 12, s, (unsigned long)buf, 16, ST_MSG_DONTWAIT,
		(unsigned long)ST_UNMAPPED, (unsigned long)&len), -ST_EFAULT);
	ST_EXPECT(e, "sendto self", st_call(e, 11, s, (unsigned long)nlmsg, 16, 0, (unsigned long)&self, sizeof(self)), 16);
	ST_EXPECT(e, "recvfrom length", st_call(e, 12, s, (unsigned long)buf, 16, ST_MSG_DONTWAIT, (unsigned long)&addr,
		(unsigned long)ST_UNMAPPED), -ST_EFAULT);
	/* A 4-byte address buffer gets the first 4 bytes and the full length. */
	ST_EXPECT(e, "sendto self", st_call(e, 11, s, (unsigned long)nlmsg, 16, 0, (unsigned long)&self, sizeof(self)), 16);
	static struct st_sockaddr_nl from;
	/* A marker in bytes 4 to 7 of the address, just past the 4 bytes offered, so a copy that runs
	   too far would overwrite it. */
	from.pid = 0x5a5a5a5a;
	len = 4;
	ST_EXPECT(e, "recvfrom short address", st_call(e, 12, s, (unsigned long)buf, 16, ST_MSG_DONTWAIT,
		(unsigned long)&from, (unsigned long)&len), 16);
	/* The length reports the size of the whole address, not the 4 bytes copied, which is how a
	   caller can notice the cut. */
	ST_EXPECT(e, "full address length", len, 12);
	ST_EXPECT(e, "family copied", from.family, ST_AF_NETLINK);
	ST_EXPECT(e, "port not copied", from.pid, 0x5a5a5a5a);
	/* Four messages were sent and four receives made, three of them faulting. EAGAIN proves that
	   the faulting ones left nothing queued. */
	ST_EXPECT(e, "empty queue", st_call(e, 10, s, (unsigned long)buf, 16, ST_MSG_DONTWAIT, 0, 0), -ST_EAGAIN);
	e->close(s);

	/* SOCK_NONBLOCK and SOCK_CLOEXEC become the file's flags. */
	int a = st_netlink_socket(e, ST_SOCK_NONBLOCK | ST_SOCK_CLOEXEC);
	/* A second socket without flags is the control: it shows that the bits seen on the first come
	   from the request and are not set on every socket. */
	int b = st_netlink_socket(e, 0);
	/* The masked bit is 2048 when set, so it is reduced to 0 or 1 before the comparison. */
	ST_EXPECT(e, "nonblock", (e->fcntl(a, ST_F_GETFL) & ST_O_NONBLOCK) != 0, 1);
	ST_EXPECT(e, "cloexec", e->fcntl(a, ST_F_GETFD) & 1, 1);
	ST_EXPECT(e, "blocking", (e->fcntl(b, ST_F_GETFL) & ST_O_NONBLOCK) != 0, 0);
	ST_EXPECT(e, "no cloexec", e->fcntl(b, ST_F_GETFD) & 1, 0);
	/* A non-blocking socket's receive does not wait. */
	ST_EXPECT(e, "nonblocking recv", st_call(e, 10, a, (unsigned long)buf, 16, 0, 0, 0), -ST_EAGAIN);
	e->close(a);
	e->close(b);
}

#endif

/* Unix-domain sockets from user space: names (paths, abstract and
 * automatic ones) and the errors of bind and connect as a table, the name
 * calls, shutdown seen by the peer, the receive-queue limit, stream chunks
 * and writers kept apart, the queue-size calls, peeking and truncation,
 * broken pipes, credentials and passed descriptors, the collector's three
 * cycles, and bad input.  Must run first in its set: the first automatic
 * name of the boot is checked. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include "unix_abi.h"
#include "probe_check.h"

int mount(const char*, const char*, const char*, unsigned long, const void*);


static int err_of(long r) { return r < 0 ? -errno : (int)r; }

/* An address of len bytes: a path, or an abstract name given as "@..." with
 * its bytes (zeros included) counted by len. */
static socklen_t mkaddr(struct sockaddr_un* a, const char* name, int pathlen)
{
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	if (name[0] == '@') {
		memcpy(a->sun_path + 1, name + 1, pathlen - 1);
		return 2 + pathlen;
	}
	strcpy(a->sun_path, name);
	return 2 + strlen(name) + 1;
}

static int bind_name(int s, const char* name, int pathlen)
{
	struct sockaddr_un a;
	socklen_t len = mkaddr(&a, name, pathlen);
	return err_of(bind(s, &a, len));
}

static int connect_name(int s, const char* name, int pathlen)
{
	struct sockaddr_un a;
	socklen_t len = mkaddr(&a, name, pathlen);
	return err_of(connect(s, &a, len));
}

static int send_fds(int s, const int* fds, int n, int flags, const void* data, int datalen)
{
	static char ctl[CMSG_SPACE_U(256 * sizeof(int))];
	struct iovec iov = { (void*)data, datalen };
	struct msghdr m = { 0, 0, &iov, 1, ctl, CMSG_SPACE_U(n * sizeof(int)), 0 };
	struct cmsghdr* c = (struct cmsghdr*)ctl;
	c->cmsg_len = CMSG_LEN_U(n * sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA_U(c), fds, n * sizeof(int));
	return err_of(sendmsg(s, &m, flags));
}

/* Receives with room for room descriptors; the count received. */
static int recv_fds(int s, int* fds, int room, int flags, int* msg_flags)
{
	static char ctl[CMSG_SPACE_U(256 * sizeof(int))];
	char buf[64];
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr m = { 0, 0, &iov, 1, ctl, room ? CMSG_SPACE_U(room * sizeof(int)) : 0, 0 };
	if (!room)
		m.msg_control = 0;
	long r = recvmsg(s, &m, flags);
	if (r < 0)
		return -errno;
	if (msg_flags)
		*msg_flags = m.msg_flags;
	int n = 0;
	if (m.msg_controllen >= sizeof(struct cmsghdr)) {
		struct cmsghdr* c = (struct cmsghdr*)ctl;
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
			n = (c->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int);
			memcpy(fds, CMSG_DATA_U(c), n * sizeof(int));
		}
	}
	return n;
}

/* Lines of /proc/net/unix past its header. */
static int proc_unix_lines(const char* match)
{
	FILE* f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[512];
	int n = 0;
	if (!fgets(line, sizeof(line), f) || strncmp(line, "Num       RefCount Protocol Flags    Type St Inode Path", 55))
		n = -1000;
	while (fgets(line, sizeof(line), f))
		if (!match || strstr(line, match))
			n++;
	fclose(f);
	return n;
}

/* Objects in use in the "UNIX" slab cache. */
static int unix_slab_objects(void)
{
	FILE* f = fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	char line[512];
	int n = -1;
	while (fgets(line, sizeof(line), f)) {
		char name[64];
		int active;
		if (sscanf(line, "%63s %d", name, &active) == 2 && !strcmp(name, "UNIX"))
			n = active;
	}
	fclose(f);
	return n;
}

static void test_automatic_names(void)
{
	/* The first automatic name of the boot, then the next in turn. */
	int a = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un sa = { AF_UNIX };
	CHECK_MSG(bind(a, &sa, 2) == 0, "autobind: %d", errno);
	struct sockaddr_un got;
	socklen_t len = sizeof(got);
	CHECK_MSG(getsockname(a, &got, &len) == 0 && len == 8 && got.sun_path[0] == 0 && !memcmp(got.sun_path + 1, "00001", 5),
		"first automatic name: len %u \"%.5s\"", len, got.sun_path + 1);
	unsigned first = strtoul(got.sun_path + 1, 0, 16);
	/* The next number taken by a sock of the same type is skipped; one of
	 * another type does not count. */
	int taken = socket(AF_UNIX, SOCK_DGRAM, 0);
	int other_type = socket(AF_UNIX, SOCK_STREAM, 0);
	char name[8];
	snprintf(name, sizeof(name), "@%05x", first + 1);
	CHECK_MSG(bind_name(taken, name, 6) == 0, "bind %s", name + 1);
	snprintf(name, sizeof(name), "@%05x", first + 3);
	CHECK_MSG(bind_name(other_type, name, 6) == 0, "bind stream %s", name + 1);
	unsigned want[] = { first + 2, first + 3 };
	for (int i = 0; i < 2; i++) {
		int b = socket(AF_UNIX, SOCK_DGRAM, 0);
		CHECK_MSG(bind(b, &sa, 2) == 0, "autobind %d", i);
		len = sizeof(got);
		CHECK_MSG(getsockname(b, &got, &len) == 0 && len == 8 && strtoul(got.sun_path + 1, 0, 16) == want[i],
			"automatic name %d: \"%.5s\", want %05x", i, got.sun_path + 1, want[i]);
		close(b);
	}
	/* Binding again, even automatically, is refused; an automatic bind of a
	 * bound socket keeps its name. */
	CHECK_MSG(bind_name(a, "@zz", 3) == -EINVAL, "bind of a bound socket");
	CHECK_MSG(bind(a, &sa, 2) == 0, "autobind of a bound socket");
	close(a);
	close(taken);
	close(other_type);
}

static void test_bind_table(void)
{
	int reg = open("/tmp/regular", O_CREAT | O_WRONLY, 0666);
	close(reg);
	static const struct {
		int type;
		const char* name;
		int pathlen;    /* abstract names: bytes after '@', the zero included */
		int want;
	} cases[] = {
		{ SOCK_STREAM, "/tmp/s1", 0, 0 },
		{ SOCK_STREAM, "/tmp/s1", 0, -EADDRINUSE },     /* the path exists */
		{ SOCK_DGRAM, "/tmp/s1", 0, -EADDRINUSE },
		{ SOCK_STREAM, "/tmp/regular", 0, -EADDRINUSE },
		{ SOCK_STREAM, "/tmp/nodir/s", 0, -ENOENT },
		{ SOCK_STREAM, "@abc", 4, 0 },
		{ SOCK_STREAM, "@abc\0", 5, 0 },                 /* one more zero: another name */
		{ SOCK_STREAM, "@abc", 4, -EADDRINUSE },
		{ SOCK_DGRAM, "@abc", 4, 0 },                    /* same name, other type */
		{ SOCK_SEQPACKET, "@abc", 4, 0 },
		{ SOCK_STREAM, "@/tmp/s1", 8, 0 },               /* the path's characters, abstract */
		{ SOCK_DGRAM, "/tmp/d1", 0, 0 },
	};
	int socks[sizeof(cases) / sizeof(cases[0])];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		socks[i] = socket(AF_UNIX, cases[i].type, 0);
		int r = bind_name(socks[i], cases[i].name, cases[i].pathlen);
		CHECK_MSG(r == cases[i].want, "bind case %u (%s): %d, want %d", i, cases[i].name + (cases[i].name[0] == '@'), r,
			cases[i].want);
	}
	struct stat st;
	CHECK_MSG(stat("/tmp/s1", &st) == 0 && S_ISSOCK(st.st_mode), "socket node");
	/* Bad lengths and families. */
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un a;
	mkaddr(&a, "/tmp/bad", 0);
	static const int lens[] = { 0, 1, 111, 128, 129 };
	for (unsigned i = 0; i < sizeof(lens) / sizeof(lens[0]); i++)
		CHECK_MSG(err_of(bind(s, &a, lens[i])) == -EINVAL, "bind length %d: %d", lens[i], err_of(bind(s, &a, lens[i])));
	a.sun_family = AF_INET;
	CHECK_MSG(err_of(bind(s, &a, 10)) == -EINVAL, "family 2");
	CHECK_MSG(err_of(bind(s, (void*)16, 10)) == -EFAULT, "unmapped name");
	CHECK_MSG(err_of(socket(AF_UNIX, SOCK_STREAM, 2)) == -EPROTONOSUPPORT, "protocol 2");
	CHECK_MSG(err_of(socket(AF_UNIX, 4, 0)) == -ESOCKTNOSUPPORT, "type 4");
	int raw = socket(AF_UNIX, SOCK_RAW, 0);
	int type = 0;
	socklen_t tl = sizeof(type);
	CHECK_MSG(raw >= 0 && getsockopt(raw, SOL_SOCKET, 3, &type, &tl) == 0 && type == SOCK_DGRAM, "raw is datagram: %d", type);
	close(raw);
	close(s);
	/* /proc/net/unix: a path without its zero, an abstract name with "@". */
	CHECK_MSG(proc_unix_lines(" /tmp/s1\n") == 1, "proc path line");
	CHECK_MSG(proc_unix_lines(" @abc\n") == 3, "proc abstract lines: %d", proc_unix_lines(" @abc\n"));
	CHECK_MSG(proc_unix_lines("00000000: ") == proc_unix_lines(0), "no addresses shown");
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		close(socks[i]);
	/* The node outlives the socket. */
	s = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_MSG(bind_name(s, "/tmp/s1", 0) == -EADDRINUSE, "path left behind");
	close(s);
	unlink("/tmp/s1");
	unlink("/tmp/d1");
}

static void test_connect_table(void)
{
	int lst = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_MSG(bind_name(lst, "/tmp/lst", 0) == 0 && listen(lst, 1) == 0, "listener");
	int notlst = socket(AF_UNIX, SOCK_STREAM, 0);
	bind_name(notlst, "@notlistening", 13);
	int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(dg, "/tmp/dg", 0);
	int dg2 = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(dg2, "@dg2", 4);
	int dg3 = socket(AF_UNIX, SOCK_DGRAM, 0);
	/* dg2 talks only to dg3 now. */
	CHECK_MSG(connect_name(dg3, "@dg2", 4) == 0, "dgram connect");
	bind_name(dg3, "@dg3", 4);
	CHECK_MSG(connect_name(dg2, "@dg3", 4) == 0, "dgram connect back");
	static const struct {
		int type;
		const char* name;
		int pathlen;
		int want;
	} cases[] = {
		{ SOCK_STREAM, "@nobody", 7, -ECONNREFUSED },
		{ SOCK_STREAM, "/tmp/nobody", 0, -ENOENT },
		{ SOCK_STREAM, "/tmp/regular", 0, -ECONNREFUSED },
		{ SOCK_STREAM, "/tmp/dg", 0, -EPROTOTYPE },
		{ SOCK_STREAM, "@notlistening", 13, -ECONNREFUSED },
		{ SOCK_SEQPACKET, "/tmp/lst", 0, -EPROTOTYPE },
		{ SOCK_DGRAM, "@dg2", 4, -EPERM },                /* connected elsewhere */
		{ SOCK_DGRAM, "/tmp/lst", 0, -EPROTOTYPE },
		{ SOCK_STREAM, "/tmp/lst", 0, 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int s = socket(AF_UNIX, cases[i].type, 0);
		int r = connect_name(s, cases[i].name, cases[i].pathlen);
		CHECK_MSG(r == cases[i].want, "connect case %u (%s): %d, want %d", i, cases[i].name, r, cases[i].want);
		if (r == 0)
			CHECK_MSG(connect_name(s, cases[i].name, cases[i].pathlen) == -EISCONN, "second connect");
		close(s);
	}
	/* The queue of a listener with backlog 1 takes two; the third is refused
	 * to a non-blocking socket. */
	int c[3];
	for (int i = 0; i < 3; i++)
		c[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	int acc = accept(lst, 0, 0);
	CHECK_MSG(acc >= 0, "accept of the earlier connection");
	close(acc);
	CHECK_MSG(connect_name(c[0], "/tmp/lst", 0) == 0 && connect_name(c[1], "/tmp/lst", 0) == 0, "two fit");
	CHECK_MSG(connect_name(c[2], "/tmp/lst", 0) == -EAGAIN, "full listener: %d", connect_name(c[2], "/tmp/lst", 0));
	CHECK_MSG(err_of(accept4(lst, 0, 0, SOCK_NONBLOCK)) >= 0, "accept");
	CHECK_MSG(connect_name(c[2], "/tmp/lst", 0) == 0, "room again");
	/* The names: an accepted socket has the listener's; unbound ones are 2 bytes. */
	struct sockaddr_un got;
	socklen_t len = sizeof(got);
	acc = accept(lst, &got, &len);
	CHECK_MSG(acc >= 0 && len == 2, "peer name of an unbound connector: %u", len);
	len = sizeof(got);
	CHECK_MSG(getsockname(acc, &got, &len) == 0 && len == 2 + 9 && !strcmp(got.sun_path, "/tmp/lst"), "accepted name: %u", len);
	len = sizeof(got);
	CHECK_MSG(getpeername(c[2], &got, &len) == 0 && len == 11, "peer of connector: %u", len);
	len = sizeof(got);
	CHECK_MSG(getsockname(dg3, &got, &len) == 0 && len == 6 && !memcmp(got.sun_path, "\0dg3", 4), "abstract name: %u", len);
	len = sizeof(got);
	CHECK_MSG(getpeername(notlst, &got, &len) == -1 && errno == ENOTCONN, "peer of an unconnected socket");
	/* A datagram disconnect with family 0; then anybody may send again. */
	struct sockaddr_un un = { AF_UNSPEC };
	CHECK_MSG(connect(dg2, &un, 2) == 0, "dgram disconnect");
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_MSG(connect_name(s, "@dg3", 4) == -EPERM && connect_name(s, "@dg2", 4) == 0, "after disconnect");
	close(s);
	close(acc);
	for (int i = 0; i < 3; i++)
		close(c[i]);
	close(lst);
	close(notlst);
	close(dg);
	close(dg2);
	close(dg3);
	unlink("/tmp/lst");
	unlink("/tmp/dg");
}

static void test_shutdown_and_peercred(void)
{
	int sv[2];
	CHECK_MSG(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "pair");
	CHECK_MSG(shutdown(sv[0], 2) == 0, "shutdown");
	struct pollfd p = { sv[1], POLLIN | POLLOUT | 0x2000, 0 };
	CHECK_MSG(poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN | 0x2000)) == (POLLHUP | POLLIN | 0x2000),
		"peer sees both directions shut: %#x", p.revents);
	char c;
	CHECK_MSG(read(sv[1], &c, 1) == 0, "end of file");
	CHECK_MSG(err_of(send(sv[1], "x", 1, MSG_NOSIGNAL)) == -EPIPE, "write to a shut peer");
	close(sv[0]);
	close(sv[1]);
	/* A sequenced-packet end of file, non-blocking, empty queue. */
	CHECK_MSG(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0, "seqpacket pair");
	CHECK_MSG(send(sv[0], "abc", 3, 0) == 3, "seqpacket send");
	shutdown(sv[0], 1);
	char buf[8];
	CHECK_MSG(recv(sv[1], buf, 8, MSG_DONTWAIT) == 3 && recv(sv[1], buf, 8, MSG_DONTWAIT) == 0, "seqpacket end");
	close(sv[0]);
	close(sv[1]);
	/* Peer credentials: the listener's are those of listen(), the
	 * connector's those of connect(). */
	int sync[2];
	pipe(sync);
	int lst = socket(AF_UNIX, SOCK_STREAM, 0);
	bind_name(lst, "@credlst", 8);
	pid_t child = fork();
	if (child == 0) {
		listen(lst, 5);
		write(sync[1], "l", 1);
		int a = accept(lst, 0, 0);
		struct ucred cr;
		socklen_t len = sizeof(cr);
		int ok = getsockopt(a, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && cr.pid == getppid() && len == 12;
		_exit(ok ? 0 : 1);
	}
	read(sync[0], &c, 1);
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_MSG(connect_name(s, "@credlst", 8) == 0, "connect to child");
	struct ucred cr;
	socklen_t len = sizeof(cr);
	CHECK_MSG(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && cr.pid == child && cr.uid == getuid(),
		"listener's credentials: pid %d want %d", cr.pid, child);
	int status;
	waitpid(child, &status, 0);
	CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "connector's credentials");
	close(s);
	close(lst);
	close(sync[0]);
	close(sync[1]);
}

static void test_queue_limit(void)
{
	FILE* f = fopen("/proc/sys/net/unix/max_dgram_qlen", "r");
	int qlen = 0;
	CHECK_MSG(f && fscanf(f, "%d", &qlen) == 1 && qlen == 10, "max_dgram_qlen %d", qlen);
	if (f)
		fclose(f);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(r, "@rcv", 4);
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(s, "@snd", 4);
	struct sockaddr_un ra;
	socklen_t ralen = mkaddr(&ra, "@rcv", 4);
	int sent = 0;
	while (sendto(s, "d", 1, MSG_DONTWAIT, &ra, ralen) == 1 && sent < 100)
		sent++;
	CHECK_MSG(sent == 11 && errno == EAGAIN, "datagrams queued on an unconnected receiver: %d (%d)", sent, errno);
	/* A receiver connected back to the sender is not limited. */
	CHECK_MSG(connect_name(r, "@snd", 4) == 0, "connect back");
	int more = 0;
	while (sendto(s, "d", 1, MSG_DONTWAIT, &ra, ralen) == 1 && more < 40)
		more++;
	CHECK_MSG(more == 40, "connected back: %d more", more);
	int inq = -1;
	CHECK_MSG(ioctl(r, SIOCINQ, &inq) == 0 && inq == 1, "SIOCINQ of a datagram socket: %d", inq);
	close(r);
	close(s);
}

static void test_stream_data(void)
{
	int sv[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	int sndbuf = 65536;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	static char big[100000];
	memset(big, 'x', sizeof(big));
	long n = send(sv[0], big, sizeof(big), MSG_DONTWAIT);
	CHECK_MSG(n > 16000, "stream send: %ld", n);
	int inq = -1, outq = -1;
	CHECK_MSG(ioctl(sv[1], SIOCINQ, &inq) == 0 && inq == n, "SIOCINQ %d of %ld", inq, n);
	CHECK_MSG(ioctl(sv[0], SIOCOUTQ, &outq) == 0 && outq >= n, "SIOCOUTQ %d", outq);
	/* One peek reads one buffer: at most 16000 bytes. */
	static char in[100000];
	CHECK_MSG(recv(sv[1], in, sizeof(in), MSG_PEEK) == 16000, "first chunk");
	long got = 0;
	while (got < n) {
		long r = recv(sv[1], in, sizeof(in), MSG_DONTWAIT);
		if (r <= 0)
			break;
		got += r;
	}
	CHECK_MSG(got == n, "read back %ld of %ld", got, n);
	CHECK_MSG(ioctl(sv[0], SIOCOUTQ, &outq) == 0 && outq == 0, "SIOCOUTQ after reading: %d", outq);
	/* Two writers are never glued together in one read. */
	int on = 1;
	setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
	send(sv[0], "AAAA", 4, 0);
	pid_t child = fork();
	if (child == 0)
		_exit(send(sv[0], "BBBB", 4, 0) != 4);
	int status;
	waitpid(child, &status, 0);
	char ctl[64];
	struct iovec iov = { in, 100 };
	struct msghdr m = { 0, 0, &iov, 1, ctl, sizeof(ctl), 0 };
	CHECK_MSG(recvmsg(sv[1], &m, 0) == 4 && !memcmp(in, "AAAA", 4), "first writer alone");
	struct ucred* cr = (struct ucred*)CMSG_DATA_U(ctl);
	CHECK_MSG(m.msg_controllen >= CMSG_LEN_U(12) && cr->pid == getpid(), "credentials of the first");
	m.msg_controllen = sizeof(ctl);
	CHECK_MSG(recvmsg(sv[1], &m, 0) == 4 && !memcmp(in, "BBBB", 4) && cr->pid == child, "second writer: pid %d", cr->pid);
	/* Without a control buffer the credentials are cut off. */
	send(sv[0], "C", 1, 0);
	m.msg_control = 0;
	m.msg_controllen = 0;
	CHECK_MSG(recvmsg(sv[1], &m, 0) == 1 && (m.msg_flags & MSG_CTRUNC), "MSG_CTRUNC without room: %#x", m.msg_flags);
	close(sv[0]);
	close(sv[1]);
}

/* A reader asleep on an empty stream queue is written to straight from
 * the writer's memory.  Each case starts the reader first (the writer, a
 * child, waits a little so that the reader sleeps), then checks what
 * arrives: vectors across page boundaries, a reader buffer that cannot
 * be written (its error, and no byte lost), a writer buffer cut short by
 * an unmapped page (the count written is what arrives), and two writers
 * kept apart for a reader waiting for more with credentials. */
static unsigned char stream_byte(long i) { return (unsigned char)(i * 7 + (i >> 9)); }

static void test_stream_straight_to_a_waiting_reader(void)
{
	enum { TOTAL = 100000 };
	static unsigned char src[TOTAL], dst[TOTAL + 8192];
	for (long i = 0; i < TOTAL; i++)
		src[i] = stream_byte(i);
	/* 1: readv into three pieces at odd offsets, MSG_WAITALL. */
	{
		int sv[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
		pid_t w = fork();
		if (w == 0) {
			usleep(20000);
			long sent = 0;
			while (sent < TOTAL) {
				long r = write(sv[0], src + sent, TOTAL - sent > 30000 ? 30000 : TOTAL - sent);
				if (r <= 0)
					_exit(1);
				sent += r;
			}
			_exit(0);
		}
		memset(dst, 0, sizeof(dst));
		struct iovec iov[3] = { { dst + 3, 5000 }, { dst + 9000, 40001 }, { dst + 50000, TOTAL - 45001 } };
		struct msghdr m = { 0, 0, iov, 3, 0, 0, 0 };
		long r = recvmsg(sv[1], &m, MSG_WAITALL);
		int st;
		waitpid(w, &st, 0);
		int bad = 0;
		for (long i = 0; i < TOTAL; i++) {
			long at = i < 5000 ? 3 + i : i < 45001 ? 9000 + (i - 5000) : 50000 + (i - 45001);
			bad += dst[at] != src[i];
		}
		CHECK_MSG(r == TOTAL && !bad && WIFEXITED(st) && WEXITSTATUS(st) == 0, "vector read: %ld, %d bad", r, bad);
		close(sv[0]);
		close(sv[1]);
	}
	/* 2: a reader buffer that cannot be written fails the read; the bytes
	 * wait for the next read. */
	{
		int sv[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
		unsigned char* ro = mmap(0, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		pid_t w = fork();
		if (w == 0) {
			usleep(20000);
			_exit(write(sv[0], src, 6000) != 6000);
		}
		long r = err_of(read(sv[1], ro, 8192));
		int st;
		waitpid(w, &st, 0);
		memset(dst, 0, 6000);
		long got = 0;
		while (got < 6000) {
			long n = recv(sv[1], dst + got, 6000 - got, MSG_DONTWAIT);
			if (n <= 0)
				break;
			got += n;
		}
		CHECK_MSG(r == -EFAULT && got == 6000 && !memcmp(dst, src, 6000) && WIFEXITED(st) && WEXITSTATUS(st) == 0,
			"read-only reader buffer: %ld, then %ld bytes", r, got);
		munmap(ro, 8192);
		close(sv[0]);
		close(sv[1]);
	}
	/* 3: a writer buffer whose second page is unmapped: the write stops
	 * short (or fails), and the reader gets exactly what it wrote. */
	{
		int sv[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
		unsigned char* wb = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		memcpy(wb, src, 4096);
		munmap(wb + 4096, 4096);
		/* A write that failed whole leaves nothing to read: the
		 * read gives up instead of hanging. */
		struct timeval tv = { 2, 0 };
		setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		pid_t w = fork();
		if (w == 0) {
			usleep(20000);
			long n = write(sv[0], wb + 1000, 7000);
			_exit(n < 0 ? 200 : (int)(n / 100));
		}
		memset(dst, 0, 8192);
		long r = read(sv[1], dst, 8192);
		int st;
		waitpid(w, &st, 0);
		long wrote = WIFEXITED(st) && WEXITSTATUS(st) != 200 ? WEXITSTATUS(st) * 100L : -1;
		long more = recv(sv[1], dst + (r > 0 ? r : 0), 8192, MSG_DONTWAIT);
		long total = (r > 0 ? r : 0) + (more > 0 ? more : 0);
		CHECK_MSG(total <= 3096 && (wrote < 0 || wrote / 100 == total / 100) && !memcmp(dst, src + 1000, total),
			"short writer buffer: read %ld + %ld, wrote ~%ld", r, more, wrote);
		munmap(wb, 4096);
		close(sv[0]);
		close(sv[1]);
	}
	/* 4: a reader with credentials waiting for 8 bytes gets the first
	 * writer's 4 alone; the second writer's come in the next read. */
	{
		int sv[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
		int on = 1;
		setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
		pid_t a = fork();
		if (a == 0) {
			usleep(20000);
			_exit(write(sv[0], "AAAA", 4) != 4);
		}
		pid_t b = fork();
		if (b == 0) {
			usleep(60000);
			_exit(write(sv[0], "BBBB", 4) != 4);
		}
		char ctl[64], in[16];
		struct iovec iov = { in, 8 };
		struct msghdr m = { 0, 0, &iov, 1, ctl, sizeof(ctl), 0 };
		long r1 = recvmsg(sv[1], &m, MSG_WAITALL);
		struct ucred* cr = (struct ucred*)CMSG_DATA_U(ctl);
		pid_t p1 = m.msg_controllen >= CMSG_LEN_U(12) ? cr->pid : -1;
		int ok1 = r1 == 4 && !memcmp(in, "AAAA", 4);
		m.msg_controllen = sizeof(ctl);
		iov.iov_len = 8;
		long r2 = recvmsg(sv[1], &m, 0);
		pid_t p2 = m.msg_controllen >= CMSG_LEN_U(12) ? cr->pid : -1;
		int st;
		waitpid(a, &st, 0);
		waitpid(b, &st, 0);
		CHECK_MSG(ok1 && p1 == a && r2 == 4 && !memcmp(in, "BBBB", 4) && p2 == b,
			"two writers to a waiting reader: %ld (pid %d of %d), %ld (pid %d of %d)", r1, p1, a, r2, p2, b);
		close(sv[0]);
		close(sv[1]);
	}
}

static int sigpipes;
static void on_sigpipe(int sig) { sigpipes++; }

static void test_datagram_and_pipes(void)
{
	int sv[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
	char buf[200];
	memset(buf, 'p', sizeof(buf));
	send(sv[0], buf, 100, 0);
	send(sv[0], buf, 200, 0);
	int inq = -1;
	CHECK_MSG(ioctl(sv[1], SIOCINQ, &inq) == 0 && inq == 100, "SIOCINQ: next datagram only (%d)", inq);
	struct iovec iov = { buf, 10 };
	struct msghdr m = { 0, 0, &iov, 1, 0, 0, 0 };
	CHECK_MSG(recvmsg(sv[1], &m, MSG_PEEK) == 10 && (m.msg_flags & MSG_TRUNC), "peek truncated: %#x", m.msg_flags);
	iov.iov_len = sizeof(buf);
	m.msg_flags = 0;
	CHECK_MSG(recvmsg(sv[1], &m, 0) == 100 && !(m.msg_flags & MSG_TRUNC), "whole datagram");
	CHECK_MSG(recv(sv[1], buf, sizeof(buf), 0) == 200, "second datagram");
	CHECK_MSG(err_of(send(sv[0], buf, 1, MSG_OOB)) == -EOPNOTSUPP, "MSG_OOB");
	close(sv[0]);
	close(sv[1]);
	/* Broken pipes: SIGPIPE unless MSG_NOSIGNAL. */
	signal(SIGPIPE, on_sigpipe);
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	close(sv[1]);
	CHECK_MSG(err_of(write(sv[0], "x", 1)) == -EPIPE && sigpipes == 1, "EPIPE with SIGPIPE (%d)", sigpipes);
	CHECK_MSG(err_of(send(sv[0], "x", 1, MSG_NOSIGNAL)) == -EPIPE && sigpipes == 1, "EPIPE without SIGPIPE");
	close(sv[0]);
	signal(SIGPIPE, SIG_IGN);
}

static void test_credentials(void)
{
	int sv[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
	int on = 1;
	setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
	pid_t child = fork();
	if (child == 0) {
		setgid(1000);
		setuid(1000);
		int bad = 0;
		char ctl[CMSG_SPACE_U(12)];
		struct iovec iov = { "c", 1 };
		struct msghdr m = { 0, 0, &iov, 1, ctl, CMSG_LEN_U(12), 0 };
		struct cmsghdr* c = (struct cmsghdr*)ctl;
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_CREDENTIALS;
		c->cmsg_len = CMSG_LEN_U(12);
		struct ucred cr = { getppid(), 1000, 1000 };
		memcpy(CMSG_DATA_U(c), &cr, 12);
		if (sendmsg(sv[0], &m, 0) != -1 || errno != EPERM)
			bad |= 1;
		cr.pid = getpid();
		memcpy(CMSG_DATA_U(c), &cr, 12);
		if (sendmsg(sv[0], &m, 0) != 1)
			bad |= 2;
		c->cmsg_len = 20;
		m.msg_controllen = 20;
		if (sendmsg(sv[0], &m, 0) != -1 || errno != EINVAL)
			bad |= 4;
		_exit(bad);
	}
	int status;
	waitpid(child, &status, 0);
	CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "credential rules as a user: %#x", WEXITSTATUS(status));
	char ctl[64], buf[8];
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr m = { 0, 0, &iov, 1, ctl, sizeof(ctl), 0 };
	struct ucred* got = (struct ucred*)CMSG_DATA_U(ctl);
	CHECK_MSG(recvmsg(sv[1], &m, 0) == 1 && got->pid == child && got->uid == 1000 && got->gid == 1000,
		"credentials received: %d %u %u", got->pid, got->uid, got->gid);
	close(sv[0]);
	close(sv[1]);
}

static void test_descriptor_passing(void)
{
	int sv[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
	int p[2];
	pipe(p);
	int fds[256];
	for (int i = 0; i < 256; i++)
		fds[i] = i < 128 ? p[0] : p[1];
	CHECK_MSG(send_fds(sv[0], fds, 256, 0, "r", 1) == -EINVAL, "256 descriptors");
	CHECK_MSG(send_fds(sv[0], fds, 255, 0, "r", 1) == 1, "255 descriptors");
	int got[256];
	CHECK_MSG(recv_fds(sv[1], got, 255, 0, 0) == 255, "255 received");
	for (int i = 0; i < 255; i++)
		close(got[i]);
	/* A short control buffer: MSG_CTRUNC, one installed, the others
	 * released (their pipes see no reader). */
	int q[3][2];
	for (int i = 0; i < 3; i++) {
		pipe(q[i]);
		fds[i] = q[i][0];
	}
	CHECK_MSG(send_fds(sv[0], fds, 3, 0, "r", 1) == 1, "three pipes");
	for (int i = 0; i < 3; i++)
		close(q[i][0]);
	int flags = 0;
	CHECK_MSG(recv_fds(sv[1], got, 1, MSG_CMSG_CLOEXEC, &flags) == 1 && (flags & MSG_CTRUNC), "short room: %#x", flags);
	CHECK_MSG(fcntl(got[0], F_GETFD) == FD_CLOEXEC, "MSG_CMSG_CLOEXEC");
	CHECK_MSG(write(q[0][1], "ok", 2) == 2, "the installed pipe works");
	char b[4];
	CHECK_MSG(read(got[0], b, 4) == 2 && !memcmp(b, "ok", 2), "read through the passed pipe");
	CHECK_MSG(err_of(write(q[1][1], "x", 1)) == -EPIPE && err_of(write(q[2][1], "x", 1)) == -EPIPE,
		"the extra files were released");
	close(got[0]);
	for (int i = 0; i < 3; i++)
		close(q[i][1]);
	/* 255 descriptors of which the last is closed: EBADF, nothing kept. */
	int closed = dup(p[0]);
	close(closed);
	for (int i = 0; i < 254; i++)
		fds[i] = p[0];
	fds[254] = closed;
	CHECK_MSG(send_fds(sv[0], fds, 255, 0, "r", 1) == -EBADF, "a closed descriptor");
	close(p[0]);
	CHECK_MSG(err_of(write(p[1], "x", 1)) == -EPIPE, "no reference kept by the failed send");
	close(p[1]);
	/* A passed unix socket works in a receiver process. */
	int inner[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, inner);
	pid_t child = fork();
	if (child == 0) {
		int r;
		if (recv_fds(sv[1], &r, 1, 0, 0) != 1)
			_exit(1);
		_exit(send(r, "from child", 10, 0) != 10);
	}
	CHECK_MSG(send_fds(sv[0], &inner[1], 1, 0, "s", 1) == 1, "pass a socket");
	close(inner[1]);
	int status;
	waitpid(child, &status, 0);
	char msg[16] = { 0 };
	CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0 && recv(inner[0], msg, 16, 0) == 10 &&
			!strcmp(msg, "from child"), "passed socket used by the receiver");
	close(inner[0]);
	/* Bad control messages. */
	char ctl[64];
	struct iovec iov = { "x", 1 };
	struct msghdr m = { 0, 0, &iov, 1, ctl, sizeof(ctl), 0 };
	struct cmsghdr* c = (struct cmsghdr*)ctl;
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = 8;
	CHECK_MSG(err_of(sendmsg(sv[0], &m, 0)) == -EINVAL, "control length below 12");
	c->cmsg_len = 100;
	CHECK_MSG(err_of(sendmsg(sv[0], &m, 0)) == -EINVAL, "control length past the buffer");
	m.msg_control = (void*)16;
	CHECK_MSG(err_of(sendmsg(sv[0], &m, 0)) == -EFAULT, "unmapped control");
	close(sv[0]);
	close(sv[1]);
}

/* Creating and closing a socket runs the collector. */
static void release_one(void) { close(socket(AF_UNIX, SOCK_DGRAM, 0)); }

static void test_collector(void)
{
	int base = proc_unix_lines(0), slab = unix_slab_objects();
	/* A datagram socket sent over itself. */
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(s, "@self", 5);
	struct sockaddr_un a;
	socklen_t alen = mkaddr(&a, "@self", 5);
	CHECK_MSG(connect(s, &a, alen) == 0 && send_fds(s, &s, 1, 0, "s", 1) == 1, "sent over itself");
	close(s);
	CHECK_MSG(proc_unix_lines(0) == base + 1, "alive while in flight");
	release_one();
	CHECK_MSG(proc_unix_lines(0) == base, "self cycle freed: %d of %d", proc_unix_lines(0), base);
	/* Two sockets holding each other. */
	int sv[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	send_fds(sv[0], &sv[0], 1, 0, "a", 1);
	send_fds(sv[1], &sv[1], 1, 0, "b", 1);
	close(sv[0]);
	close(sv[1]);
	CHECK_MSG(proc_unix_lines(0) == base + 2, "pair alive");
	release_one();
	CHECK_MSG(proc_unix_lines(0) == base, "pair freed: %d of %d", proc_unix_lines(0), base);
	/* A socket held by a connection nobody accepted. */
	int lst = socket(AF_UNIX, SOCK_STREAM, 0);
	bind_name(lst, "@gclst", 6);
	listen(lst, 5);
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_MSG(connect_name(c, "@gclst", 6) == 0 && send_fds(c, &lst, 1, 0, "l", 1) == 1, "listener in its embryo");
	close(lst);
	close(c);
	release_one();
	CHECK_MSG(proc_unix_lines(0) == base, "listener cycle freed: %d of %d", proc_unix_lines(0), base);
	CHECK_MSG(unix_slab_objects() == slab, "UNIX slab objects: %d of %d", unix_slab_objects(), slab);
}

/* A socket reachable from outside that garbage also holds: the collector
 * must give back what its first scan took, or a later receive of the
 * survivor drops its count below zero. */
static void test_collector_left_a_survivor_count_short(void)
{
	int base = proc_unix_lines(0);
	int holder[2];
	socketpair(AF_UNIX, SOCK_DGRAM, 0, holder);
	int survivor = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(survivor, "@survivor", 9);
	CHECK_MSG(send_fds(holder[0], &survivor, 1, 0, "h", 1) == 1, "survivor held outside");
	int garbage = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(garbage, "@garbage", 8);
	struct sockaddr_un a;
	socklen_t alen = mkaddr(&a, "@garbage", 8);
	connect(garbage, &a, alen);
	int both[2] = { garbage, survivor };
	CHECK_MSG(send_fds(garbage, both, 2, 0, "g", 1) == 1, "garbage holds itself and the survivor");
	close(garbage);
	close(survivor);
	release_one();
	CHECK_MSG(proc_unix_lines(0) == base + 3, "garbage freed, survivor kept: %d of %d", proc_unix_lines(0), base + 3);
	int got = -1;
	CHECK_MSG(recv_fds(holder[1], &got, 1, 0, 0) == 1, "survivor received");
	struct sockaddr_un n;
	socklen_t nlen = sizeof(n);
	CHECK_MSG(getsockname(got, &n, &nlen) == 0 && nlen == 11 && !memcmp(n.sun_path, "\0survivor", 9), "the survivor");
	close(got);
	close(holder[0]);
	close(holder[1]);
	release_one();
	CHECK_MSG(proc_unix_lines(0) == base, "all freed");
}

/* A receive on a listening sequenced-packet socket took a connection
 * request off its queue and freed it: the connection was never accepted
 * nor released, and its sock stayed forever. */
static void test_receive_on_a_seqpacket_listener_lost_its_connection(void)
{
	int base = proc_unix_lines(0);
	int lst = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	bind_name(lst, "@seqlst", 7);
	listen(lst, 5);
	int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK_MSG(connect_name(c, "@seqlst", 7) == 0, "connect");
	char b[4];
	CHECK_MSG(err_of(recv(lst, b, 4, MSG_DONTWAIT)) == -ENOTCONN, "receive on a listener: %d",
		err_of(recv(lst, b, 4, MSG_DONTWAIT)));
	int a = accept4(lst, 0, 0, SOCK_NONBLOCK);
	CHECK_MSG(a >= 0 && send(c, "hi", 2, 0) == 2 && recv(a, b, 4, 0) == 2, "the connection is still there");
	close(a);
	close(c);
	close(lst);
	CHECK_MSG(proc_unix_lines(0) == base, "all freed: %d of %d", proc_unix_lines(0), base);
}

/* A datagram writer's poll waits for room on its peer's queue.  When the
 * peer was freed (its last reference, the writer's, dropped by a send
 * that found it gone), an epoll entry stayed linked into the freed sock;
 * removing it later wrote into freed memory (the debug build's poison
 * check reports it). */
static void test_poll_entry_of_a_datagram_writer_outlived_its_peer(void)
{
	int r = socket(AF_UNIX, SOCK_DGRAM, 0);
	bind_name(r, "@pollpeer", 9);
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_MSG(connect_name(s, "@pollpeer", 9) == 0, "connect");
	int n = 0;
	while (send(s, "f", 1, MSG_DONTWAIT) == 1 && n < 100)
		n++;
	CHECK_MSG(n == 11, "peer full after %d", n);
	int ep = epoll_create(1);
	struct epoll_event ev = { EPOLLOUT, { .fd = s } };
	CHECK_MSG(epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) == 0, "epoll add");
	CHECK_MSG(epoll_wait(ep, &ev, 1, 0) == 0, "not writable while the peer is full");
	close(r);
	CHECK_MSG(err_of(send(s, "x", 1, MSG_DONTWAIT)) == -ECONNREFUSED, "peer gone");
	/* Take the entry out, then allocate socks again: the freed one comes
	 * back first and its poison is checked. */
	CHECK_MSG(epoll_ctl(ep, EPOLL_CTL_DEL, s, &ev) == 0, "epoll del");
	close(ep);
	int reuse[8];
	for (int i = 0; i < 8; i++)
		reuse[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
	for (int i = 0; i < 8; i++)
		close(reuse[i]);
	close(s);
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc: %d\n", errno);
	test_automatic_names();
	test_bind_table();
	test_connect_table();
	test_shutdown_and_peercred();
	test_queue_limit();
	test_stream_data();
	test_stream_straight_to_a_waiting_reader();
	test_datagram_and_pipes();
	test_credentials();
	test_descriptor_passing();
	test_collector();
	test_collector_left_a_survivor_count_short();
	test_receive_on_a_seqpacket_listener_lost_its_connection();
	test_poll_entry_of_a_datagram_writer_outlived_its_peer();
	printf("l_unix: %d failures\n", failures);
	return failures != 0;
}

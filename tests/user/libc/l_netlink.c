/* Netlink and generic netlink from a C-library program: automatic port
 * ids, the controller's answer for "nlctrl", acknowledgements and errors
 * carrying the request, a dump ending with its done message, refused and
 * full receivers (user and kernel senders), groups by bind mask and by
 * option with packet information, /proc/net/netlink and sockstat, read,
 * write and SIGIO on the socket file, and the table of the 18 sub-calls of
 * call 102.  The socket ABI is declared here (no kernel headers). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "../progs/socketcall_table.h"
#include "probe_check.h"

typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
int bind(int, const struct sockaddr*, socklen_t);
int connect(int, const struct sockaddr*, socklen_t);
int getsockname(int, struct sockaddr*, socklen_t*);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recvfrom(int, void*, unsigned long, int, struct sockaddr*, socklen_t*);
long sendmsg(int, const struct st_msghdr*, int);
long recvmsg(int, struct st_msghdr*, int);
int setsockopt(int, int, int, const void*, socklen_t);
int mount(const char*, const char*, const char*, unsigned long, const void*);
int getsockopt(int, int, int, void*, socklen_t*);

enum { AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_GENERIC = 16, SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1,
	NETLINK_PKTINFO = 3, SOL_SOCKET = 1, SO_RCVBUF = 8, MSG_DONTWAIT = 0x40 };
enum { NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLMSG_ERROR = 2, NLMSG_DONE = 3 };

struct nlmsghdr {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, pid;
};
struct nlattr {
	unsigned short len, type;
};
struct genlmsghdr {
	unsigned char cmd, version;
	unsigned short reserved;
};
struct cmsghdr {
	unsigned len;
	int level, type;
};



static int sockets_used(void)
{
	if (slurp("/proc/net/sockstat") < 0)
		return -1;
	int n = -1;
	sscanf(buf, "sockets: used %d", &n);
	return n;
}

static int netlink_lines(void)
{
	if (slurp("/proc/net/netlink") < 0)
		return -1;
	int n = 0;
	for (char* p = buf; *p; p++)
		n += *p == '\n';
	return n;
}

static int nl_socket(void) { return socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC); }

static unsigned port_of(int s)
{
	struct st_sockaddr_nl a;
	socklen_t len = sizeof(a);
	if (getsockname(s, (struct sockaddr*)&a, &len) < 0)
		return 0;
	return a.pid;
}

static int put_attr(char* p, int type, const void* data, int len)
{
	struct nlattr* a = (struct nlattr*)p;
	a->len = 4 + len;
	a->type = type;
	memcpy(p + 4, data, len);
	int total = (4 + len + 3) & ~3;
	memset(p + 4 + len, 0, total - 4 - len);
	return total;
}

/* A controller request; returns its length. */
static int ctrl_request(char* req, unsigned short family, unsigned char cmd, unsigned short flags, unsigned seq,
	const char* name)
{
	struct nlmsghdr* h = (struct nlmsghdr*)req;
	struct genlmsghdr* g = (struct genlmsghdr*)(req + 16);
	int len = 20;
	g->cmd = cmd;
	g->version = 1;
	g->reserved = 0;
	if (name)
		len += put_attr(req + len, 2, name, strlen(name) + 1);
	h->len = len;
	h->type = family;
	h->flags = NLM_F_REQUEST | flags;
	h->seq = seq;
	h->pid = 0;
	return len;
}

static long send_kernel(int s, const void* req, int len)
{
	struct st_sockaddr_nl k = { AF_NETLINK, 0, 0, 0 };
	return sendto(s, req, len, 0, (struct sockaddr*)&k, sizeof(k));
}

static const struct nlattr* find_attr(const char* p, int len, int type)
{
	while (len >= 4) {
		const struct nlattr* a = (const struct nlattr*)p;
		if (a->len < 4 || a->len > len)
			return NULL;
		if ((a->type & 0x3fff) == type)
			return a;
		int step = (a->len + 3) & ~3;
		p += step;
		len -= step;
	}
	return NULL;
}

static unsigned attr_u32(const struct nlattr* a) { unsigned v; memcpy(&v, (const char*)a + 4, 4); return v; }

static void test_autobind_ids(void)
{
	int a = nl_socket(), b = nl_socket(), c = nl_socket();
	CHECK_MSG(a >= 0 && b >= 0 && c >= 0, "sockets %d %d %d", a, b, c);
	struct st_sockaddr_nl zero = { AF_NETLINK, 0, 0, 0 };
	CHECK_MSG(bind(a, (struct sockaddr*)&zero, sizeof(zero)) == 0, "bind a: %d", errno);
	CHECK_MSG(bind(b, (struct sockaddr*)&zero, sizeof(zero)) == 0, "bind b: %d", errno);
	CHECK_MSG(bind(c, (struct sockaddr*)&zero, sizeof(zero)) == 0, "bind c: %d", errno);
	CHECK_MSG(port_of(a) == (unsigned)getpid(), "first port %u, pid %d", port_of(a), getpid());
	CHECK_MSG((int)port_of(b) == -4097, "second port %d", (int)port_of(b));
	CHECK_MSG((int)port_of(c) == -4098, "third port %d", (int)port_of(c));
	/* /proc/net/netlink lists them by port id. */
	slurp("/proc/net/netlink");
	char want[32];
	snprintf(want, sizeof(want), "16  %-6d", getpid());
	CHECK_MSG(strstr(buf, want) != NULL, "no line for port %d", getpid());
	CHECK_MSG(strstr(buf, "16  -4097 ") != NULL, "no line for -4097");
	CHECK_MSG(strncmp(buf, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n", 62) == 0, "header");
	/* No kernel addresses: the sock and dump columns are 0. */
	CHECK_MSG(strstr(buf, "\n00000000 16  ") != NULL, "sock column");
	/* Binding to a taken port id. */
	int d = nl_socket();
	struct st_sockaddr_nl taken = { AF_NETLINK, 0, (unsigned)getpid(), 0 };
	CHECK_MSG(bind(d, (struct sockaddr*)&taken, sizeof(taken)) < 0 && errno == 98, "taken port: %d", errno);
	close(d);
	close(a);
	close(b);
	close(c);
}

static void test_get_family_nlctrl(void)
{
	int s = nl_socket();
	char req[64];
	int len = ctrl_request(req, 16, 3, 0, 7, "nlctrl");
	CHECK_MSG(send_kernel(s, req, len) == len, "send: %d", errno);
	long n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
	CHECK_MSG(n > 20, "reply %ld", n);
	struct nlmsghdr* h = (struct nlmsghdr*)buf;
	CHECK_MSG(h->type == 16 && h->seq == 7 && h->pid == port_of(s), "header %u %u %u", h->type, h->seq, h->pid);
	struct genlmsghdr* g = (struct genlmsghdr*)(buf + 16);
	CHECK_MSG(g->cmd == 1 && g->version == 2, "cmd %u version %u", g->cmd, g->version);
	const char* attrs = buf + 20;
	int alen = h->len - 20;
	const struct nlattr* a = find_attr(attrs, alen, 1);
	CHECK_MSG(a && *(unsigned short*)((char*)a + 4) == 16, "family id");
	a = find_attr(attrs, alen, 2);
	CHECK_MSG(a && !strcmp((char*)a + 4, "nlctrl"), "family name");
	a = find_attr(attrs, alen, 3);
	CHECK_MSG(a && attr_u32(a) == 2, "version");
	a = find_attr(attrs, alen, 4);
	CHECK_MSG(a && attr_u32(a) == 0, "header size");
	a = find_attr(attrs, alen, 5);
	CHECK_MSG(a && attr_u32(a) == 7, "maxattr");
	a = find_attr(attrs, alen, 6);
	CHECK_MSG(a != NULL, "ops");
	if (a) {
		const struct nlattr* op1 = find_attr((char*)a + 4, a->len - 4, 1);
		CHECK_MSG(op1 && !find_attr((char*)a + 4, a->len - 4, 2), "one operation");
		if (op1) {
			const struct nlattr* id = find_attr((char*)op1 + 4, op1->len - 4, 1);
			const struct nlattr* fl = find_attr((char*)op1 + 4, op1->len - 4, 2);
			CHECK_MSG(id && attr_u32(id) == 3, "op id");
			CHECK_MSG(fl && attr_u32(fl) == 0xE, "op flags %x", fl ? attr_u32(fl) : 0);
		}
	}
	a = find_attr(attrs, alen, 7);
	CHECK_MSG(a != NULL, "groups");
	if (a) {
		const struct nlattr* g1 = find_attr((char*)a + 4, a->len - 4, 1);
		CHECK_MSG(g1 != NULL, "group 1");
		if (g1) {
			const struct nlattr* gid = find_attr((char*)g1 + 4, g1->len - 4, 2);
			const struct nlattr* gname = find_attr((char*)g1 + 4, g1->len - 4, 1);
			CHECK_MSG(gid && attr_u32(gid) == 16, "group id");
			CHECK_MSG(gname && !strcmp((char*)gname + 4, "notify"), "group name");
			/* The id comes before the name. */
			CHECK_MSG(gid && gname && (char*)gid < (char*)gname, "order");
		}
	}
	close(s);
}

static void test_acks_and_errors(void)
{
	int s = nl_socket();
	char req[64];
	/* An acknowledgement after the reply, carrying the request header. */
	int len = ctrl_request(req, 16, 3, NLM_F_ACK, 11, "nlctrl");
	send_kernel(s, req, len);
	long n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
	CHECK_MSG(n > 0 && ((struct nlmsghdr*)buf)->type == 16, "reply");
	n = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL);
	struct nlmsghdr* h = (struct nlmsghdr*)buf;
	int* err = (int*)(buf + 16);
	CHECK_MSG(n == 36 && h->type == NLMSG_ERROR && h->seq == 11 && *err == 0, "ack %ld %u %d", n, h->type, *err);
	CHECK_MSG(!memcmp(buf + 20, req, 16), "ack carries the request header");
	/* An unknown family: the error carries the whole request. */
	len = ctrl_request(req, 0x3ff, 3, 0, 12, "nlctrl");
	send_kernel(s, req, len);
	n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
	CHECK_MSG(n == 20 + len && h->type == NLMSG_ERROR && *err == -ENOENT, "unknown family %ld %d", n, *err);
	CHECK_MSG(!memcmp(buf + 20, req, len), "error carries the request");
	/* An unknown command. */
	len = ctrl_request(req, 16, 9, 0, 13, NULL);
	send_kernel(s, req, len);
	n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
	CHECK_MSG(n > 0 && h->type == NLMSG_ERROR && *err == -EOPNOTSUPP, "unknown command %d", *err);
	/* No request flag: only the acknowledgement, no handler. */
	len = ctrl_request(req, 16, 3, NLM_F_ACK, 14, "nlctrl");
	((struct nlmsghdr*)req)->flags &= ~NLM_F_REQUEST;
	send_kernel(s, req, len);
	n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
	CHECK_MSG(n == 36 && h->type == NLMSG_ERROR && *err == 0, "plain ack %ld %u", n, h->type);
	CHECK_MSG(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL) < 0 && errno == EAGAIN, "nothing more");
	close(s);
}

static void test_dump_ends_with_done(void)
{
	int s = nl_socket();
	char req[64];
	/* Only flag 0x100 set counts as a dump too. */
	for (int f = 0; f < 2; f++) {
		int len = ctrl_request(req, 16, 3, f ? 0x100 : NLM_F_DUMP, 20 + f, NULL);
		send_kernel(s, req, len);
		long n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
		struct nlmsghdr* h = (struct nlmsghdr*)buf;
		CHECK_MSG(n > 0 && h->type == 16 && (h->flags & NLM_F_MULTI) && h->seq == (unsigned)(20 + f), "first part");
		int families = 0;
		for (char* p = buf; p < buf + n; p += (((struct nlmsghdr*)p)->len + 3) & ~3)
			families += ((struct nlmsghdr*)p)->type == 16;
		CHECK_MSG(families >= 1, "families %d", families);
		/* The done message comes in a buffer of its own. */
		n = recvfrom(s, buf, sizeof(buf), 0, NULL, NULL);
		CHECK_MSG(n == 20 && h->type == NLMSG_DONE && (h->flags & NLM_F_MULTI) && *(int*)(buf + 16) == 0, "done %ld %u",
			n, h->type);
	}
	close(s);
}

static void test_refused_and_full(void)
{
	int s = nl_socket();
	char msg[200];
	memset(msg, 0, sizeof(msg));
	struct nlmsghdr* h = (struct nlmsghdr*)msg;
	h->len = sizeof(msg);
	h->type = 1;
	struct st_sockaddr_nl nobody = { AF_NETLINK, 0, 12345, 0 };
	CHECK_MSG(sendto(s, msg, sizeof(msg), 0, (struct sockaddr*)&nobody, sizeof(nobody)) < 0 && errno == ECONNREFUSED,
		"unbound port: %d", errno);
	/* A full user receiver: a non-blocking send fails with EAGAIN. */
	int r = nl_socket();
	int small = 128;
	setsockopt(r, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	struct st_sockaddr_nl zero = { AF_NETLINK, 0, 0, 0 };
	bind(r, (struct sockaddr*)&zero, sizeof(zero));
	struct st_sockaddr_nl to = { AF_NETLINK, 0, port_of(r), 0 };
	int sent = 0;
	long rc = 0;
	while (sent < 100 && (rc = sendto(s, msg, sizeof(msg), MSG_DONTWAIT, (struct sockaddr*)&to, sizeof(to))) > 0)
		sent++;
	CHECK_MSG(rc < 0 && errno == EAGAIN && sent >= 1 && sent < 100, "full receiver: sent %d, %ld/%d", sent, rc, errno);
	/* A user sender does not report the overrun to the receiver. */
	int e = 0;
	socklen_t el = sizeof(e);
	getsockopt(r, SOL_SOCKET, 4, &e, &el);
	CHECK_MSG(e == 0, "error after a user sender: %d", e);
	close(r);
	/* A receiver the kernel finds full gets ENOBUFS. */
	int k = nl_socket();
	setsockopt(k, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	char req[64];
	int len = ctrl_request(req, 16, 3, 0, 30, "nlctrl");
	for (int i = 0; i < 20; i++)
		send_kernel(k, req, len);
	long n = recvfrom(k, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL);
	CHECK_MSG(n < 0 && errno == ENOBUFS, "kernel sender: %ld/%d", n, errno);
	/* Reported once. */
	n = recvfrom(k, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL);
	CHECK_MSG(n > 0, "queued reply after the error: %ld/%d", n, errno);
	close(k);
	close(s);
}

static void test_groups_and_pktinfo(void)
{
	struct st_sockaddr_nl g13 = { AF_NETLINK, 0, 0, 0x5 };
	int a = nl_socket();
	CHECK_MSG(bind(a, (struct sockaddr*)&g13, sizeof(g13)) == 0, "bind groups: %d", errno);
	struct st_sockaddr_nl got;
	socklen_t len = sizeof(got);
	getsockname(a, (struct sockaddr*)&got, &len);
	CHECK_MSG(got.groups == 0x5, "groups %x", got.groups);
	int on = 1;
	CHECK_MSG(setsockopt(a, SOL_NETLINK, NETLINK_PKTINFO, &on, sizeof(on)) == 0, "pktinfo: %d", errno);
	int c = nl_socket();
	/* Bound: a multicast sent with port 0 passes every socket still at 0. */
	struct st_sockaddr_nl zero = { AF_NETLINK, 0, 0, 0 };
	bind(c, (struct sockaddr*)&zero, sizeof(zero));
	int grp = 3;
	CHECK_MSG(setsockopt(c, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)) == 0, "add membership: %d", errno);
	grp = 0;
	CHECK_MSG(setsockopt(c, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)) < 0 && errno == EINVAL, "group 0");
	int b = nl_socket();
	char msg[16] = { 16, 0, 0, 0, 1, 0 };
	struct st_sockaddr_nl to3 = { AF_NETLINK, 0, 0, 0x4 };
	CHECK_MSG(sendto(b, msg, 16, 0, (struct sockaddr*)&to3, sizeof(to3)) == 16, "multicast: %d", errno);
	char ctl[64];
	struct st_iovec iov = { buf, sizeof(buf) };
	struct st_msghdr m = { &got, sizeof(got), &iov, 1, ctl, sizeof(ctl), 0 };
	long n = recvmsg(a, &m, MSG_DONTWAIT);
	struct cmsghdr* cm = (struct cmsghdr*)ctl;
	CHECK_MSG(n == 16 && m.controllen >= 16 && cm->level == SOL_NETLINK && cm->type == NETLINK_PKTINFO &&
		*(unsigned*)(cm + 1) == 3, "pktinfo group: %ld %lu %d %u", n, m.controllen, cm->level, *(unsigned*)(cm + 1));
	CHECK_MSG(got.groups == 0x4 && got.pid == port_of(b), "sender address %x %u", got.groups, got.pid);
	CHECK_MSG(recvfrom(c, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL) == 16, "member by option");
	/* A unicast carries group 0. */
	struct st_sockaddr_nl toa = { AF_NETLINK, 0, port_of(a), 0 };
	sendto(b, msg, 16, 0, (struct sockaddr*)&toa, sizeof(toa));
	m.controllen = sizeof(ctl);
	m.namelen = sizeof(got);
	n = recvmsg(a, &m, MSG_DONTWAIT);
	CHECK_MSG(n == 16 && *(unsigned*)(cm + 1) == 0, "unicast group %u", *(unsigned*)(cm + 1));
	/* Leaving the groups by binding to mask 0. */
	struct st_sockaddr_nl none = { AF_NETLINK, 0, port_of(a), 0 };
	CHECK_MSG(bind(a, (struct sockaddr*)&none, sizeof(none)) == 0, "rebind: %d", errno);
	sendto(b, msg, 16, 0, (struct sockaddr*)&to3, sizeof(to3));
	CHECK_MSG(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL) < 0 && errno == EAGAIN, "left the groups");
	CHECK_MSG(recvfrom(c, buf, sizeof(buf), MSG_DONTWAIT, NULL, NULL) == 16, "still a member");
	/* Multicast to a group with no listener but the sender itself. */
	close(a);
	close(b);
	close(c);
}

static volatile int sigio_count;
static void on_sigio(int sig) { sigio_count++; }

static void test_file_read_write_sigio(void)
{
	int s = nl_socket();
	struct st_sockaddr_nl zero = { AF_NETLINK, 0, 0, 0 };
	bind(s, (struct sockaddr*)&zero, sizeof(zero));
	/* Connected to the kernel, the file's write sends a request. */
	connect(s, (struct sockaddr*)&zero, sizeof(zero));
	signal(SIGIO, on_sigio);
	CHECK_MSG(fcntl(s, F_SETOWN, getpid()) == 0, "setown: %d", errno);
	CHECK_MSG(fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_ASYNC) == 0, "async: %d", errno);
	char req[64];
	int len = ctrl_request(req, 16, 3, 0, 40, "nlctrl");
	CHECK_MSG(write(s, req, len) == len, "write: %d", errno);
	CHECK_MSG(sigio_count >= 1, "SIGIO %d", sigio_count);
	long n = read(s, buf, sizeof(buf));
	CHECK_MSG(n > 20 && ((struct nlmsghdr*)buf)->seq == 40, "read %ld", n);
	CHECK_MSG(read(s, buf, 0) == 0, "read of 0 bytes");
	signal(SIGIO, SIG_DFL);
	close(s);
}

/* The kernel-object event of writing "add" to a uevent file, as one
 * message on protocol 15, group 1: "add@path", then the variables in
 * order, without the helper's HOME and PATH. */
static void test_uevent_broadcast(void)
{
	mkdir("/sys", 0555);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) && errno != EBUSY)
		printf("mount /sys: %d\n", errno);
	int s = socket(AF_NETLINK, 2, 15);
	struct st_sockaddr_nl g1 = { AF_NETLINK, 0, 0, 1 };
	CHECK_MSG(s >= 0 && bind(s, (struct sockaddr*)&g1, sizeof(g1)) == 0, "uevent socket: %d", errno);
	int fd = open("/sys/class/mem/null/uevent", O_WRONLY);
	CHECK_MSG(fd >= 0 && write(fd, "add", 3) == 3, "write add: %d", errno);
	close(fd);
	struct st_sockaddr_nl from;
	socklen_t len = sizeof(from);
	long n = recvfrom(s, buf, sizeof(buf) - 1, MSG_DONTWAIT, (struct sockaddr*)&from, &len);
	CHECK_MSG(n > 0 && from.pid == 0 && from.groups == 1, "event %ld from %u groups %x", n, from.pid, from.groups);
	if (n > 0) {
		buf[n] = 0;
		CHECK_MSG(!strncmp(buf, "add@/", 5), "header '%s'", buf);
		const char* want[] = { "ACTION=add", "DEVPATH=/", "SUBSYSTEM=mem", "SEQNUM=" };
		int w = 0;
		for (char* p = buf + strlen(buf) + 1; p < buf + n; p += strlen(p) + 1) {
			CHECK_MSG(strncmp(p, "HOME=", 5) && strncmp(p, "PATH=", 5), "helper variable '%s'", p);
			if (w < 4 && !strncmp(p, want[w], strlen(want[w])))
				w++;
		}
		CHECK_MSG(w == 4, "variables in order: %d of 4", w);
		CHECK_MSG(!strcmp(buf + 4, strchr(buf + strlen(buf) + 1 + strlen("ACTION=add") + 1, '=') + 1),
			"header path is DEVPATH");
	}
	close(s);
}

/* No logger and no queue back end: 13 families with NONE each. */
static void test_netfilter_files(void)
{
	char expect[256];
	int len = 0;
	for (int i = 0; i < 13; i++)
		len += snprintf(expect + len, sizeof(expect) - len, "%2d NONE\n", i);
	CHECK_MSG(slurp("/proc/net/netfilter/nf_log") == len && !strcmp(buf, expect), "nf_log '%s'", buf);
	CHECK_MSG(slurp("/proc/net/netfilter/nf_queue") == len && !strcmp(buf, expect), "nf_queue '%s'", buf);
}

static long libc_sc(int call, unsigned long* args)
{
	long r = syscall(102, call, args);
	return r < 0 ? -errno : r;
}
static long libc_fcntl(int fd, int cmd) { long r = fcntl(fd, cmd); return r < 0 ? -errno : r; }
static long libc_close(int fd) { return close(fd); }
static void libc_check(int ok, const char* what, long got, long want)
{
	if (!ok) {
		printf("FAIL %s: %ld, want %ld\n", what, got, want);
		failures++;
	}
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc: %d\n", errno);
	int used = sockets_used();
	int lines = netlink_lines();
	CHECK_MSG(used >= 0 && lines >= 1, "sockstat %d, netlink %d", used, lines);
	test_autobind_ids();
	test_get_family_nlctrl();
	test_acks_and_errors();
	test_dump_ends_with_done();
	test_refused_and_full();
	test_groups_and_pktinfo();
	test_file_read_write_sigio();
	test_uevent_broadcast();
	test_netfilter_files();
	struct st_env e = { libc_sc, libc_fcntl, libc_close, libc_check, open("/init", O_RDONLY) };
	st_run_table(&e);
	close(e.regfd);
	CHECK_MSG(sockets_used() == used, "sockets used %d, at the start %d", sockets_used(), used);
	CHECK_MSG(netlink_lines() == lines, "netlink lines %d, at the start %d", netlink_lines(), lines);
	printf("l_netlink: %d failures\n", failures);
	return failures != 0;
}

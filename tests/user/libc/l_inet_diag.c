/* Socket diagnostics and congestion control from user space over loopback:
 * the congestion-control names in /proc/sys, TCP_CONGESTION with the
 * allowed set (EPERM for a user asking for another), dumps of a listener
 * and its connections with TCP information and the algorithm's name,
 * exact requests (cookie answered, stale cookie ESTALE, unknown ENOENT),
 * filter programs (port condition, programs the audit refuses), a
 * time-wait-only dump, a dump larger than one buffer without repeats, and
 * /proc/net/tcp agreeing with the dump. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

enum { K_NETLINK_INET_DIAG = 4, K_TCPDIAG_GETSOCK = 18, K_NLMSG_ERROR = 2, K_NLMSG_DONE = 3,
	K_NLM_F_REQUEST = 1, K_NLM_F_DUMP = 0x300, K_SOL_TCP = 6, K_TCP_CONGESTION = 13, K_TCP_LISTEN = 10,
	K_TCP_ESTABLISHED = 1, K_TCP_TIME_WAIT = 6 };

/* Message header, 16 bytes. len counts the header itself but not the padding that follows, so a
   reader steps by len rounded up to 4. */
struct k_nlmsghdr {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
/* Ports and addresses stay in network byte order, hence the ntohs and htonl around their uses. The
   cookie is compared and copied as it stands. */
struct k_sockid {
	uint16_t sport, dport;
	uint32_t src[4], dst[4];
	uint32_t ifindex;
	uint32_t cookie[2];
};
/* states has one bit per TCP state number, and ext has bit n-1 for attribute type n. */
struct k_req {
	uint8_t family, src_len, dst_len, ext;
	struct k_sockid id;
	uint32_t states, dbs;
};
struct k_msg {
	uint8_t family, state, timer, retrans;
	struct k_sockid id;
	uint32_t expires, rqueue, wqueue, uid, inode;
};
/* yes and no are byte distances from the start of this op to the next one, not indexes. */
struct k_bc_op {
	uint8_t code, yes;
	uint16_t no;
};
/* The port here is in host order, unlike those in k_sockid, and -1 means no port condition. The
   address bytes, if any, follow the struct. */
struct k_hostcond {
	uint8_t family, prefix_len;
	uint16_t pad;
	int32_t port;
};
/* Both structs are copied to and from messages as raw bytes, and diag_collect starts reading
   attributes at 16 + 72, so any padding would shift every field after it. */
_Static_assert(sizeof(struct k_req) == 60 && sizeof(struct k_msg) == 72, "diagnostics layouts");

#define PORT 5080

static int write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	/* errno is saved before close, which could overwrite it. */
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

static void test_congestion_names(void)
{
	CHECK_MSG(slurp("/proc/sys/net/ipv4/tcp_congestion_control") > 0 && !strcmp(buf, "cubic\n"), "default %s", buf);
	CHECK_MSG(slurp("/proc/sys/net/ipv4/tcp_available_congestion_control") > 0 && !strcmp(buf, "cubic reno\n"),
		"available %s", buf);
	CHECK_MSG(slurp("/proc/sys/net/ipv4/tcp_allowed_congestion_control") > 0 && !strcmp(buf, "cubic reno\n"),
		"allowed %s", buf);
	CHECK_MSG(write_file("/proc/sys/net/ipv4/tcp_congestion_control", "vegas\n") == -ENOENT, "unknown default");

	int s = socket(AF_INET, SOCK_STREAM, 0);
	char name[16] = { 0 };
	socklen_t nl = sizeof(name);
	CHECK_MSG(getsockopt(s, K_SOL_TCP, K_TCP_CONGESTION, name, &nl) == 0, "get %d", errno);
	CHECK_MSG(setsockopt(s, K_SOL_TCP, K_TCP_CONGESTION, "reno", 4) == 0, "root picks reno %d", errno);
	/* getsockopt takes the buffer size in nl and writes back the length used, so it must be reset
	   before each call. */
	nl = sizeof(name);
	CHECK_MSG(getsockopt(s, K_SOL_TCP, K_TCP_CONGESTION, name, &nl) == 0 && !strcmp(name, "reno"), "now %s", name);
	CHECK_MSG(setsockopt(s, K_SOL_TCP, K_TCP_CONGESTION, "vegas", 5) < 0 && errno == ENOENT, "unknown %d", errno);
	close(s);

	/* Only cubic allowed: a user may keep it but not pick reno. */
	CHECK_MSG(write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "cubic\n") == 0, "allowed write");
	CHECK_MSG(write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "cubic vegas\n") == -ENOENT,
		"allowed with an unknown name");
	CHECK_MSG(slurp("/proc/sys/net/ipv4/tcp_allowed_congestion_control") > 0 && !strcmp(buf, "cubic\n"),
		"allowed %s", buf);
	/* The uid change happens in a child because it can't be undone, and the parent still needs
	   root to restore the allowed list. The exit status tells the cases apart: 2 for setuid, 4 for
	   reno not refused with EPERM, 8 for cubic refused. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		int u = socket(AF_INET, SOCK_STREAM, 0);
		int bad = 0;
		if (!(setsockopt(u, K_SOL_TCP, K_TCP_CONGESTION, "reno", 4) < 0 && errno == EPERM))
			bad |= 4;
		if (setsockopt(u, K_SOL_TCP, K_TCP_CONGESTION, "cubic", 5) != 0)
			bad |= 8;
		_exit(bad);
	}
	/* If waitpid fails, -1 does not count as a normal exit, so the check fails instead of passing. */
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "user selection status %x", st);
	CHECK_MSG(write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "cubic reno\n") == 0, "restore");
}

static int diag_socket(void)
{
	int nl = socket(AF_NETLINK, SOCK_RAW, K_NETLINK_INET_DIAG);
	CHECK_MSG(nl >= 0, "netlink socket %d", errno);
	return nl;
}

/* Sends a request (with an optional filter program) and returns 0. */
static int diag_send(int nl, int dump, const struct k_req* r, const void* bc, int bclen, uint32_t seq)
{
	/* Header and request take 76 bytes and the attribute header 4, so a filter program may be at
	   most 432 bytes long. */
	char msg[512];
	struct k_nlmsghdr* h = (struct k_nlmsghdr*)msg;
	int len = sizeof(*h) + sizeof(*r);
	memset(msg, 0, sizeof(msg));
	memcpy(msg + sizeof(*h), r, sizeof(*r));
	if (bc) {
		/* The attribute length includes its own 4-byte header but no padding. A 12-byte program
		   gives alen 16 and a message of 76 + 16 = 92 bytes. */
		uint16_t alen = 4 + bclen, atype = 1;
		memcpy(msg + len, &alen, 2);
		memcpy(msg + len + 2, &atype, 2);
		memcpy(msg + len + 4, bc, bclen);
		len += (alen + 3) & ~3;
	}
	h->len = len;
	h->type = K_TCPDIAG_GETSOCK;
	h->flags = K_NLM_F_REQUEST | (dump ? K_NLM_F_DUMP : 0);
	h->seq = seq;
	/* Destination address with pid 0, which is the kernel. */
	struct {
		uint16_t family, pad;
		uint32_t pid, groups;
	} sa = { AF_NETLINK, 0, 0, 0 };
	return sendto(nl, msg, len, 0, (struct sockaddr*)&sa, sizeof(sa)) == len ? 0 : -errno;
}

struct answer {
	struct k_msg m;
	int has_info, info_state;
	char cong[16];
};

static char rbuf[16384];

/* Collects the answers until DONE or an error: the count, or -errno of an
 * error message.  reads: the number of receive calls it took. */
static int diag_collect(int nl, struct answer* out, int max, int* reads)
{
	int n = 0;
	*reads = 0;
	for (;;) {
		/* Reading at most 4096 bytes at a time, though rbuf is larger, makes a big dump take
		   several reads. 124 answers of at least 88 bytes are over 10000 bytes. */
		int len = recv(nl, rbuf, 4096, 0);
		(*reads)++;
		if (len <= 0)
			return -EIO;
		for (int off = 0; off + 16 <= len;) {
			struct k_nlmsghdr* h = (struct k_nlmsghdr*)(rbuf + off);
			/* A length below 16 could leave off in place and loop forever, and one past len would
			   read bytes this receive did not deliver. */
			if (h->len < 16 || off + (int)h->len > len)
				return -EPROTO;
			if (h->type == K_NLMSG_DONE)
				return n;
			if (h->type == K_NLMSG_ERROR) {
				/* The payload starts with an int that is already a negative errno, so callers
				   compare the result with -ENOENT and the like. */
				int err;
				memcpy(&err, rbuf + off + 16, 4);
				return err;
			}
			/* Answers beyond max are dropped, but parsing goes on to DONE so that the socket is
			   drained for the next request. */
			if (h->type == K_TCPDIAG_GETSOCK && n < max) {
				struct answer* a = &out[n++];
				memset(a, 0, sizeof(*a));
				memcpy(&a->m, rbuf + off + 16, sizeof(a->m));
				/* Attributes follow the 72-byte message. One with 6 bytes of payload has alen 10
				   and moves at by 12. */
				for (int at = 16 + 72; at + 4 <= (int)h->len;) {
					uint16_t alen, atype;
					memcpy(&alen, rbuf + off + at, 2);
					memcpy(&atype, rbuf + off + at + 2, 2);
					if (alen < 4)
						break;
					/* The first payload byte of the TCP information is the state, which the caller
					   checks against the message's own. */
					if (atype == 2 && alen == 4 + 104) {
						a->has_info = 1;
						a->info_state = (unsigned char)rbuf[off + at + 4];
					}
					/* At most 15 bytes are copied into the zeroed array, so cong is always
					   terminated. */
					if (atype == 4 && alen - 4 < (int)sizeof(a->cong))
						memcpy(a->cong, rbuf + off + at + 4, alen - 4);
					at += (alen + 3) & ~3;
				}
			}
			off += (h->len + 3) & ~3;
		}
		if (max == 1 && n == 1)
			return 1;   /* an exact answer has no DONE */
	}
}

static struct k_req all_states(void)
{
	struct k_req r;
	memset(&r, 0, sizeof(r));
	r.family = AF_INET;
	r.states = ~0u;
	/* All ones in both words means no cookie, so the lookup goes by addresses and ports alone. */
	r.id.cookie[0] = r.id.cookie[1] = ~0u;
	return r;
}

static int connect_pair(int ls, int* c, int* s)
{
	struct sockaddr_in a = lo_addr(PORT);
	*c = socket(AF_INET, SOCK_STREAM, 0);
	/* connect finishes against the listener's backlog before accept runs, so one thread can make
	   both ends. */
	if (connect(*c, (struct sockaddr*)&a, sizeof(a)))
		return -errno;
	*s = accept(ls, NULL, NULL);
	return *s < 0 ? -errno : 0;
}

static struct answer answers[512];

static void test_diagnostics(void)
{
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in a = lo_addr(PORT);
	CHECK_MSG(bind(ls, (struct sockaddr*)&a, sizeof(a)) == 0, "bind %d", errno);
	CHECK_MSG(listen(ls, 128) == 0, "listen %d", errno);
	int c[3], s[3];
	for (int i = 0; i < 3; i++)
		CHECK_MSG(connect_pair(ls, &c[i], &s[i]) == 0, "pair %d", i);
	/* This socket serves all requests below, so each answer must be collected before the next
	   send. */
	int nl = diag_socket();
	int reads;

	/* Everything, with TCP information and the algorithm's name. */
	struct k_req r = all_states();
	/* Bits 1 and 3 ask for attribute types 2 and 4, the ones diag_collect parses. */
	r.ext = (1 << 1) | (1 << 3);
	CHECK_MSG(diag_send(nl, 1, &r, NULL, 0, 1) == 0, "send");
	int n = diag_collect(nl, answers, 512, &reads);
	int listeners = 0, established = 0, local_p = 0;
	struct answer conn = { 0 };
	for (int i = 0; i < n; i++) {
		struct k_msg* m = &answers[i].m;
		if (m->state == K_TCP_LISTEN && ntohs(m->id.sport) == PORT) {
			listeners++;
			CHECK_MSG(m->rqueue == 0 && m->wqueue == 128, "listener queues %u %u", m->rqueue, m->wqueue);
		}
		/* Both ends live on this host, so each connection shows up twice, once with PORT as source
		   and once as destination: 3 pairs give 6. */
		if (m->state == K_TCP_ESTABLISHED && (ntohs(m->id.sport) == PORT || ntohs(m->id.dport) == PORT)) {
			established++;
			CHECK_MSG(answers[i].has_info && answers[i].info_state == K_TCP_ESTABLISHED, "info %d", answers[i].has_info);
			CHECK_MSG(!strcmp(answers[i].cong, "cubic"), "algorithm %s", answers[i].cong);
			CHECK_MSG(m->id.src[0] == htonl(0x7f000001) && m->id.dst[0] == htonl(0x7f000001), "addresses");
			/* Keeps a copy of a client end for the exact requests, since answers is overwritten by
			   later dumps. */
			if (ntohs(m->id.dport) == PORT)
				conn = answers[i];
		}
		if (ntohs(m->id.sport) == PORT)
			local_p++;
		/* Cookies are opaque numbers, never kernel addresses. */
		CHECK_MSG(m->id.cookie[1] != 0 || m->id.cookie[0] < 0xdd000000u, "cookie %08x%08x", m->id.cookie[1],
			m->id.cookie[0]);
	}
	CHECK_MSG(n > 0 && listeners == 1 && established == 6, "dump %d: listeners %d established %d", n, listeners,
		established);

	/* An accepted connection answers an exact request with its cookie too. */
	for (int i = 0; i < n; i++) {
		if (answers[i].m.state != K_TCP_ESTABLISHED || ntohs(answers[i].m.id.sport) != PORT)
			continue;
		struct k_req x = all_states();
		x.id = answers[i].m.id;
		struct answer got[1];
		CHECK_MSG(diag_send(nl, 0, &x, NULL, 0, 40) == 0 && diag_collect(nl, got, 1, &reads) == 1 &&
			got[0].m.id.dport == x.id.dport, "accepted connection by cookie");
		break;
	}

	/* Exact requests: with the right cookie, without one, stale, unknown. */
	struct k_req e = all_states();
	e.id = conn.m.id;
	CHECK_MSG(diag_send(nl, 0, &e, NULL, 0, 2) == 0, "exact send");
	struct answer one_ans[1];
	CHECK_MSG(diag_collect(nl, one_ans, 1, &reads) == 1 && one_ans[0].m.id.cookie[0] == conn.m.id.cookie[0] &&
		one_ans[0].m.id.sport == conn.m.id.sport, "exact answer");
	e.id.cookie[0] = e.id.cookie[1] = ~0u;
	CHECK_MSG(diag_send(nl, 0, &e, NULL, 0, 3) == 0 && diag_collect(nl, one_ans, 1, &reads) == 1, "no cookie");
	/* Flipping one bit keeps addresses and ports valid, so the sock is found and only the cookie
	   differs. */
	e.id.cookie[0] = conn.m.id.cookie[0] ^ 0x40000000u;
	e.id.cookie[1] = conn.m.id.cookie[1];
	CHECK_MSG(diag_send(nl, 0, &e, NULL, 0, 4) == 0 && diag_collect(nl, one_ans, 1, &reads) == -ESTALE,
		"stale cookie");
	e.id.cookie[0] = e.id.cookie[1] = ~0u;
	e.id.dport = htons(1);
	CHECK_MSG(diag_send(nl, 0, &e, NULL, 0, 5) == 0 && diag_collect(nl, one_ans, 1, &reads) == -ENOENT, "unknown");

	/* sport = :PORT as a dump tool compiles it. */
	struct {
		/* The program is 4 + 8 = 12 bytes. A match jumps 12, exactly to the end, which accepts; a
		   mismatch jumps 16, 4 past the end, which rejects. */
		struct k_bc_op op;
		struct k_hostcond c;
	} sport = { { 7, 12, 16 }, { 0, 0, 0, PORT } };
	r = all_states();
	CHECK_MSG(diag_send(nl, 1, &r, &sport, sizeof(sport), 6) == 0, "filter send");
	n = diag_collect(nl, answers, 512, &reads);
	/* The count must equal local_p, the listener plus the accepted ends from the first dump, so a
	   filter that drops too much fails as well. */
	int bad = 0;
	for (int i = 0; i < n; i++)
		bad += ntohs(answers[i].m.id.sport) != PORT;
	CHECK_MSG(n == local_p && bad == 0, "filtered %d of %d, %d others", n, local_p, bad);

	/* Programs the audit refuses. */
	struct k_bc_op yes0[1] = { { 1, 0, 8 } };
	/* In a 4-byte program the furthest valid jump is 8, the reject position, so 12 is out of
	   range. */
	struct k_bc_op past[1] = { { 1, 4, 12 } };
	/* The jumps are right here (4 + 8 + 16 = 28, and 32 to reject). Only the prefix is wrong, as
	   an IPv4 address has 32 bits. */
	struct {
		struct k_bc_op op;
		struct k_hostcond c;
		uint32_t addr[4];
	} prefix33 = { { 7, 28, 32 }, { AF_INET, 33, 0, -1 }, { 0xffffffffu, 0xffffffffu, 0, 0 } };
	const struct {
		const void* p;
		int len;
	} refused[] = { { yes0, sizeof(yes0) }, { past, sizeof(past) }, { &prefix33, sizeof(prefix33) } };
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		CHECK_MSG(diag_send(nl, 1, &r, refused[i].p, refused[i].len, 7 + i) == 0, "send %u", i);
		CHECK_MSG(diag_collect(nl, answers, 512, &reads) == -EINVAL, "program %u not refused", i);
	}

	/* Time-wait only: the client closes first. */
	close(c[0]);
	close(s[0]);
	/* The side that closes first ends in time-wait; the pause lets the FIN exchange finish before
	   the dump. */
	usleep(100000);
	r = all_states();
	r.states = 1u << K_TCP_TIME_WAIT;
	CHECK_MSG(diag_send(nl, 1, &r, NULL, 0, 20) == 0, "tw send");
	n = diag_collect(nl, answers, 512, &reads);
	int tw = 0;
	bad = 0;
	for (int i = 0; i < n; i++) {
		if (answers[i].m.state == K_TCP_TIME_WAIT && answers[i].m.timer == 3)
			tw++;
		else
			bad++;
	}
	CHECK_MSG(tw >= 1 && bad == 0, "time-wait dump %d %d", tw, bad);

	/* More socks than one buffer holds: every one once. */
	int many = 60, cc[60], ss[60];
	for (int i = 0; i < many; i++)
		CHECK_MSG(connect_pair(ls, &cc[i], &ss[i]) == 0, "pair %d", i);
	r = all_states();
	r.states = 1u << K_TCP_ESTABLISHED;
	CHECK_MSG(diag_send(nl, 1, &r, NULL, 0, 30) == 0, "big send");
	n = diag_collect(nl, answers, 512, &reads);
	int dup = 0, same_cookie = 0;
	for (int i = 0; i < n; i++)
		for (int j = 0; j < i; j++) {
			/* Ports are enough to spot a repeat as all addresses are loopback. The two ends of one
			   connection have them swapped and don't match. */
			dup += answers[i].m.id.sport == answers[j].m.id.sport && answers[i].m.id.dport == answers[j].m.id.dport;
			same_cookie += !memcmp(answers[i].m.id.cookie, answers[j].m.id.cookie, 8);
		}
	CHECK_MSG(same_cookie == 0, "%d socks share a cookie", same_cookie);
	CHECK_MSG(n == 2 * (many + 2) && dup == 0 && reads > 1, "big dump %d (want %d), %d repeats, %d reads", n,
		2 * (many + 2), dup, reads);

	/* /proc/net/tcp lists as many established socks. */
	if (slurp("/proc/net/tcp") > 0) {
		int lines = 0;
		/* Starts after the header line, and p[1] ends the walk at the last newline. */
		for (char* p = strchr(buf, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
			unsigned st;
			/* Suppressed fields don't count, so a parsed line returns 1. The state is in hex. */
			if (sscanf(p + 1, "%*d: %*x:%*x %*x:%*x %x", &st) == 1 && st == K_TCP_ESTABLISHED)
				lines++;
		}
		CHECK_MSG(lines == n, "/proc/net/tcp %d established, dump %d", lines, n);
	} else {
		CHECK_MSG(0, "/proc/net/tcp %d", errno);
	}
	for (int i = 0; i < many; i++) {
		close(cc[i]);
		close(ss[i]);
	}
	/* Pair 0 was closed for the time-wait dump, and its descriptor numbers may since belong to
	   others. */
	for (int i = 1; i < 3; i++) {
		close(c[i]);
		close(s[i]);
	}
	close(ls);
	close(nl);
}

int main(void)
{
	/* Both results are ignored, as /proc may already exist or be mounted; if it is unusable, the
	   slurp checks fail. */
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	lo_up();
	test_congestion_names();
	test_diagnostics();
	printf("l_inet_diag: %d failures\n", failures);
	/* Reduced to 0 or 1 because an exit status keeps 8 bits, and 256 failures would read as
	   success. */
	return failures != 0;
}

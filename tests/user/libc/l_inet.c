/* IPv4 datagram sockets over loopback from user space: UDP send and
 * receive with MSG_TRUNC and SIOCINQ, UDP_CORK giving one datagram, file
 * pages sent into UDP with sendfile, the IP
 * control messages, the error queue after a port unreachable, UDP-Lite
 * coverage, raw ICMP echo with the type filter, header-included sends,
 * the IP option checks, multicast memberships and source limits, delivery
 * through source filters, the option length rules and record copies, the
 * /proc/net files, the port-range tunable and the route ioctls' device
 * name. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

/* The kernel's extended error record and option numbers. */
struct ext_err {
	/* The layout has to match the kernel's byte for byte: 4 + 4 + 4 + 4 = 16 bytes. The address of
	   the node that reported the error follows directly behind the record in the same control
	   message, so a wrong size would also misplace that address. */
	unsigned ee_errno;
	/* In the refusal test the origin is 2 (an ICMP message), with ICMP type 3 and code 3:
	   destination unreachable, port unreachable. */
	unsigned char ee_origin, ee_type, ee_code, ee_pad;
	unsigned ee_info, ee_data;
};
/* The K_ prefix keeps these names apart from macros of the libc headers, which would otherwise
   replace the enumerators and break the declaration. */
enum { K_IP_RECVERR = 11, K_IP_PKTINFO = 8, K_IP_RECVTTL = 12, K_IP_RECVTOS = 13, K_MSG_ERRQUEUE = 0x2000,
	K_UDP_CORK = 1, K_UDPLITE_SEND_CSCOV = 10, K_UDPLITE_RECV_CSCOV = 11, K_IPPROTO_UDPLITE = 136,
	K_ICMP_FILTER = 1, K_SIOCINQ = 0x541b };

static unsigned loopback(void) { return htonl(0x7f000001); }

/* The address must come in network order already, while the port comes in host order and is
   swapped here. Passing htons(port) would swap it twice on a little-endian machine. */
static struct sockaddr_in sin_of(unsigned addr, unsigned short port)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = addr;
	a.sin_port = htons(port);
	return a;
}

/* Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it was.
   The port is handed over in host order, ready for sin_of; when socket or bind fails the result is
   -1 and *port is not written. A proto of 0 gives UDP, 136 gives UDP-Lite. */
static int bound_udp(int proto, unsigned short* port)
{
	int s = socket(AF_INET, SOCK_DGRAM, proto);
	struct sockaddr_in a = sin_of(loopback(), 0);
	if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof(a)))
		return -1;
	socklen_t len = sizeof(a);
	getsockname(s, (struct sockaddr*)&a, &len);
	*port = ntohs(a.sin_port);
	return s;
}

/* Gives 1 when poll has something to report and 0 when ms milliseconds pass in silence. The tests
   use it both ways: == 1 with a long limit for data that must come, == 0 with a short one for data
   that must not. A pending socket error ends the wait with 1 too. */
static int wait_readable(int s, int ms)
{
	struct pollfd p = { s, POLLIN, 0 };
	return poll(&p, 1, ms);
}

/* The value of the named counter on the values line after the names line
 * that starts with prefix. */
static long snmp_value(const char* prefix, const char* name)
{
	/* slurp leaves the text in the shared buf, so the pointers taken below hold only until the
	   next slurp, and a caller that still needs an earlier text must look at it before asking for
	   a counter. */
	if (slurp("/proc/net/snmp") <= 0)
		return -1;
	char* names = strstr(buf, prefix);
	if (!names)
		return -1;
	/* The same prefix opens two lines, first the names and then the values, so a search from one
	   byte past the first match finds the second. The colon belongs to the prefix: "Udp:" does not
	   match in "UdpLite:". */
	char* values = strstr(names + 1, prefix);
	if (!values)
		return -1;
	char* nl = strchr(names, '\n');
	int idx = 0;
	/* Counts the names in front of the wanted one: in "Udp: InDatagrams NoPorts" the name NoPorts
	   gives idx 1. The length is compared as well as the text, so a name that merely begins like
	   the wanted one is passed over. */
	for (char* p = names + strlen(prefix); p < nl;) {
		while (*p == ' ')
			p++;
		int n = (int)strcspn(p, " \n");
		if (n == (int)strlen(name) && !strncmp(p, name, n))
			break;
		idx++;
		p += n;
	}
	/* v starts on the space before the first value and each step moves it to the space before the
	   next. With idx 1 it ends before the second value, and strtol skips the space itself. */
	char* v = values + strlen(prefix);
	for (int i = 0; i < idx; i++)
		v = strchr(v + 1, ' ');
	return v ? strtol(v, NULL, 10) : -1;
}

/* Three equal datagrams are read back in three ways: whole, through one byte with MSG_TRUNC, and
   through five bytes with recvmsg. Each read uses up one datagram whatever the buffer size, so a
   fourth read must find the queue empty. */
static void test_udp_send_receive(void)
{
	unsigned short pa, pb;
	int a = bound_udp(0, &pa), b = bound_udp(0, &pb);
	CHECK_MSG(a >= 0 && b >= 0, "sockets %d %d", a, b);
	/* The counters belong to the whole system, so only their growth says something about this
	   test. They have to be read before the first send. */
	long in0 = snmp_value("Udp:", "InDatagrams"), out0 = snmp_value("Udp:", "OutDatagrams");
	struct sockaddr_in to = sin_of(loopback(), pb), from;
	for (int i = 0; i < 3; i++)
		CHECK_MSG(sendto(a, "hello, world", 12, 0, (struct sockaddr*)&to, sizeof(to)) == 12, "send %d", errno);
	CHECK_MSG(wait_readable(b, 2000) == 1, "nothing arrived");
	/* SIOCINQ tells the size of the next datagram, not the sum of the queue: 12, even with three
	   datagrams of 12 bytes waiting. */
	int inq = -1;
	CHECK_MSG(ioctl(b, K_SIOCINQ, &inq) == 0 && inq == 12, "SIOCINQ %d", inq);
	char got[64];
	socklen_t flen = sizeof(from);
	long n = recvfrom(b, got, sizeof(got), 0, (struct sockaddr*)&from, &flen);
	CHECK_MSG(n == 12 && !memcmp(got, "hello, world", 12), "recv %ld", n);
	CHECK_MSG(flen == sizeof(from) && from.sin_addr.s_addr == loopback() && ntohs(from.sin_port) == pa,
		"from %x:%d", from.sin_addr.s_addr, ntohs(from.sin_port));
	/* A short buffer: MSG_TRUNC gives the whole length and the datagram goes. */
	n = recv(b, got, 1, MSG_TRUNC);
	CHECK_MSG(n == 12 && got[0] == 'h', "MSG_TRUNC %ld", n);
	struct iovec iov = { got, 5 };
	struct msghdr m = { 0 };
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	/* Without MSG_TRUNC in the call the result is the 5 bytes copied, not the full 12. That the
	   other 7 were lost shows only in msg_flags. */
	n = recvmsg(b, &m, 0);
	CHECK_MSG(n == 5 && (m.msg_flags & MSG_TRUNC), "truncated %ld flags %x", n, m.msg_flags);
	CHECK_MSG(recv(b, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN, "queue not empty");
	CHECK_MSG(snmp_value("Udp:", "InDatagrams") == in0 + 3, "InDatagrams %ld from %ld", snmp_value("Udp:", "InDatagrams"), in0);
	CHECK_MSG(snmp_value("Udp:", "OutDatagrams") == out0 + 3, "OutDatagrams");

	/* Corked: two sends leave as one datagram. */
	int one = 1, zero = 0;
	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &one, sizeof(one)) == 0, "cork");
	CHECK_MSG(sendto(a, "abc", 3, 0, (struct sockaddr*)&to, sizeof(to)) == 3, "corked 1");
	CHECK_MSG(sendto(a, "defg", 4, 0, (struct sockaddr*)&to, sizeof(to)) == 4, "corked 2");
	/* Silence for 100 ms shows that neither send left on its own; the 3 and 4 bytes wait in the
	   sock for the option to be cleared. */
	CHECK_MSG(wait_readable(b, 100) == 0, "corked data left early");
	/* Clearing the option is what sends the pending data, as one datagram of 3 + 4 = 7 bytes. */
	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &zero, sizeof(zero)) == 0, "uncork");
	CHECK_MSG(wait_readable(b, 2000) == 1, "uncorked data missing");
	n = recv(b, got, sizeof(got), 0);
	CHECK_MSG(n == 7 && !memcmp(got, "abcdefg", 7), "corked datagram %ld", n);
	/* A connected sock sends without an address. */
	CHECK_MSG(connect(a, (struct sockaddr*)&to, sizeof(to)) == 0, "connect %d", errno);
	CHECK_MSG(send(a, "x", 1, 0) == 1, "connected send");
	CHECK_MSG(wait_readable(b, 2000) == 1 && recv(b, got, sizeof(got), 0) == 1, "connected datagram");
	close(a);
	close(b);
}

/* A file's pages sent into UDP: sendfile calls on a corked sock, and a
 * MSG_MORE send followed by sendfile, each leave as one datagram with the
 * bytes in order (beyond lo's MTU too, fragmented and summed piece by
 * piece); 19 page ranges that do not continue each other are one more
 * than a piece holds, and the datagram is dropped. */
static void test_udp_sendfile_pages(void)
{
	static char data[12000], got[30000];
	/* Since 7 is odd, any 256 neighbouring bytes of the pattern all differ, so a byte lost or
	   repeated where two pieces meet shows in the memcmp calls below. */
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7 + 3);
	int fd = open("/udp-sendfile", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_MSG(fd >= 0 && write(fd, data, sizeof(data)) == (long)sizeof(data), "file %d", errno);
	unsigned short pa, pb;
	int a = bound_udp(0, &pa), b = bound_udp(0, &pb);
	struct sockaddr_in to = sin_of(loopback(), pb);
	CHECK_MSG(a >= 0 && b >= 0 && connect(a, (struct sockaddr*)&to, sizeof(to)) == 0, "sockets %d", errno);
	int one = 1, zero = 0;
	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &one, sizeof(one)) == 0, "cork");
	CHECK_MSG(send(a, "HDR", 3, 0) == 3, "header");
	/* sendfile reads from off and moves it forward, leaving the file's own position alone, which
	   stands at the end after the write above. off is therefore set before each call; the second
	   range, 5000 to 11999, continues the first. */
	off_t off = 0;
	CHECK_MSG(sendfile(a, fd, &off, 5000) == 5000, "sendfile 1 %d", errno);
	off = 5000;
	CHECK_MSG(sendfile(a, fd, &off, 7000) == 7000, "sendfile 2 %d", errno);
	CHECK_MSG(wait_readable(b, 100) == 0, "corked pages left early");
	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &zero, sizeof(zero)) == 0, "uncork");
	CHECK_MSG(wait_readable(b, 2000) == 1, "uncorked datagram missing");
	/* 3 header bytes + 5000 + 7000 from the file make 12003, with the copied header in front of
	   the file's pages. */
	long n = recv(b, got, sizeof(got), 0);
	CHECK_MSG(n == 12003 && !memcmp(got, "HDR", 3) && !memcmp(got + 3, data, 12000), "corked datagram %ld", n);
	CHECK_MSG(recv(b, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN, "more than one datagram");

	/* MSG_MORE holds this byte back without the cork option. sendfile has no such flag, so its
	   3000 bytes complete the datagram and send it: 1 + 3000 = 3001. */
	CHECK_MSG(send(a, "M", 1, MSG_MORE) == 1, "MSG_MORE send");
	off = 100;
	CHECK_MSG(sendfile(a, fd, &off, 3000) == 3000, "sendfile after MSG_MORE %d", errno);
	CHECK_MSG(wait_readable(b, 2000) == 1, "appended datagram missing");
	n = recv(b, got, sizeof(got), 0);
	CHECK_MSG(n == 3001 && got[0] == 'M' && !memcmp(got + 1, data + 100, 3000), "appended datagram %ld", n);

	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &one, sizeof(one)) == 0, "cork 2");
	/* The same 12000 bytes go in twice, so the receiver must find data at offset 0 and again at
	   12000. A fragment put in the wrong place or summed wrongly would spoil the comparison or
	   lose the datagram. */
	for (int i = 0; i < 2; i++) {
		off = 0;
		CHECK_MSG(sendfile(a, fd, &off, 12000) == 12000, "sendfile %d: %d", i, errno);
	}
	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &zero, sizeof(zero)) == 0, "uncork 2");
	CHECK_MSG(wait_readable(b, 2000) == 1, "fragmented datagram missing");
	n = recv(b, got, sizeof(got), 0);
	CHECK_MSG(n == 24000 && !memcmp(got, data, 12000) && !memcmp(got + 12000, data, 12000), "fragmented datagram %ld", n);

	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &one, sizeof(one)) == 0, "cork 3");
	/* The ranges are 100 bytes long and start 200 apart, so a gap keeps each from being joined to
	   the one before: 0-99, 200-299, and so on to 3600-3699 for i = 18. All lie well inside the
	   file's 12000 bytes. */
	for (int i = 0; i < 19; i++) {
		off = i * 200;
		long r = sendfile(a, fd, &off, 100);
		/* The ranges i = 0 to 17 fill the piece; i = 18 is the nineteenth and must be refused. */
		if (i < 18)
			CHECK_MSG(r == 100, "range %d: %ld %d", i, r, errno);
		else
			CHECK_MSG(r < 0 && errno == EMSGSIZE, "range 19: %ld %d", r, errno);
	}
	/* The refusal throws away the 18 ranges already taken as well, so uncorking finds nothing to
	   send. */
	CHECK_MSG(setsockopt(a, IPPROTO_UDP, K_UDP_CORK, &zero, sizeof(zero)) == 0, "uncork 3");
	CHECK_MSG(wait_readable(b, 100) == 0, "a refused datagram was sent");
	/* The sock must be usable again after the dropped datagram: a plain send gives 2 bytes, with
	   nothing left over in front of them. */
	CHECK_MSG(send(a, "ok", 2, 0) == 2 && wait_readable(b, 2000) == 1 && recv(b, got, sizeof(got), 0) == 2, "after");
	close(a);
	close(b);
	close(fd);
	unlink("/udp-sendfile");
}

/* The receiver asks for three kinds of control message, and each one found with the right value
   sets its own bit in seen: 1 for the packet info, 2 for the TTL, 4 for the TOS. 7 therefore means
   that all three came with the one datagram. */
static void test_control_messages(void)
{
	unsigned short pa, pb;
	int a = bound_udp(0, &pa), b = bound_udp(0, &pb);
	int one = 1, tos = 0x10;
	CHECK_MSG(setsockopt(b, IPPROTO_IP, K_IP_PKTINFO, &one, sizeof(one)) == 0, "PKTINFO");
	/* IP_RECVTTL and IP_RECVTOS are only switches. The messages they turn on carry the types
	   IP_TTL and IP_TOS, which is what the loop below compares with; packet info uses one number
	   for both. */
	CHECK_MSG(setsockopt(b, IPPROTO_IP, K_IP_RECVTTL, &one, sizeof(one)) == 0, "RECVTTL");
	CHECK_MSG(setsockopt(b, IPPROTO_IP, K_IP_RECVTOS, &one, sizeof(one)) == 0, "RECVTOS");
	CHECK_MSG(setsockopt(a, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0, "TOS");
	struct sockaddr_in to = sin_of(loopback(), pb);
	CHECK_MSG(sendto(a, "cm", 2, 0, (struct sockaddr*)&to, sizeof(to)) == 2, "send");
	CHECK_MSG(wait_readable(b, 2000) == 1, "nothing");
	char data[8], control[256];
	struct iovec iov = { data, sizeof(data) };
	struct msghdr m = { 0 };
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	/* Goes in as the size of the buffer and comes back as the length used, which is where
	   CMSG_NXTHDR stops. */
	m.msg_controllen = sizeof(control);
	CHECK_MSG(recvmsg(b, &m, 0) == 2, "recvmsg %d", errno);
	int seen = 0;
	for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level != IPPROTO_IP)
			continue;
		if (c->cmsg_type == K_IP_PKTINFO) {
			struct in_pktinfo* pi = (struct in_pktinfo*)CMSG_DATA(c);
			CHECK_MSG(pi->ipi_ifindex == (int)if_nametoindex("lo") && pi->ipi_addr.s_addr == loopback(),
				"pktinfo %d %x", pi->ipi_ifindex, pi->ipi_addr.s_addr);
			seen |= 1;
		} else if (c->cmsg_type == IP_TTL) {
			/* The sender set no TTL, so the default of 64 arrives, and as an int. */
			CHECK_MSG(*(int*)CMSG_DATA(c) == 64, "ttl %d", *(int*)CMSG_DATA(c));
			seen |= 2;
		} else if (c->cmsg_type == IP_TOS) {
			/* The TOS comes as a single byte, unlike the TTL above; reading an int here would take
			   in padding behind it. */
			CHECK_MSG(*(unsigned char*)CMSG_DATA(c) == 0x10, "tos %x", *(unsigned char*)CMSG_DATA(c));
			seen |= 4;
		}
	}
	CHECK_MSG(seen == 7, "control messages seen %x", seen);
	close(a);
	close(b);
}

/* Sends to a port without a listener and looks at the ICMP refusal from both sides: as a record in
   the error queue of an unconnected sock that asked for it, and as a plain errno on a connected
   sock that did not. */
static void test_error_queue_and_refused(void)
{
	unsigned short pa, pclosed;
	/* Binding a sock and closing it yields a port number that was free a moment ago, so a datagram
	   sent there draws a port unreachable. */
	int closed = bound_udp(0, &pclosed);
	close(closed);
	int a = bound_udp(0, &pa);
	int one = 1;
	/* Must be set before the send: without it an unconnected sock is not told of the ICMP error,
	   and the poll below would time out. */
	CHECK_MSG(setsockopt(a, IPPROTO_IP, K_IP_RECVERR, &one, sizeof(one)) == 0, "RECVERR");
	long noports0 = snmp_value("Udp:", "NoPorts");
	struct sockaddr_in to = sin_of(loopback(), pclosed);
	CHECK_MSG(sendto(a, "anyone?", 7, 0, (struct sockaddr*)&to, sizeof(to)) == 7, "send");
	struct pollfd p = { a, POLLERR, 0 };
	CHECK_MSG(poll(&p, 1, 2000) == 1 && (p.revents & POLLERR), "no error reported");
	char data[64], control[256];
	struct sockaddr_in offended;
	struct iovec iov = { data, sizeof(data) };
	struct msghdr m = { 0 };
	m.msg_name = &offended;
	m.msg_namelen = sizeof(offended);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	/* This read gives back the payload of the datagram that failed, its original destination in
	   msg_name, and the error itself as a control message. Nothing here was sent by a peer as
	   data. */
	long n = recvmsg(a, &m, K_MSG_ERRQUEUE);
	CHECK_MSG(n == 7 && !memcmp(data, "anyone?", 7), "error payload %ld errno %d", n, errno);
	CHECK_MSG(m.msg_flags & K_MSG_ERRQUEUE, "flags %x", m.msg_flags);
	CHECK_MSG(offended.sin_addr.s_addr == loopback() && ntohs(offended.sin_port) == pclosed, "offended %x:%d",
		offended.sin_addr.s_addr, ntohs(offended.sin_port));
	struct cmsghdr* c;
	for (c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == K_IP_RECVERR)
			break;
	CHECK_MSG(c != NULL, "no IP_RECVERR record");
	if (c) {
		struct ext_err* ee = (struct ext_err*)CMSG_DATA(c);
		/* The address right behind the record is the node that sent the ICMP message. On loopback
		   that is the same host as the destination, but it is a separate field from offended. */
		struct sockaddr_in* offender = (struct sockaddr_in*)(ee + 1);
		CHECK_MSG(ee->ee_errno == ECONNREFUSED && ee->ee_origin == 2 && ee->ee_type == 3 && ee->ee_code == 3,
			"record %u %u %u %u", ee->ee_errno, ee->ee_origin, ee->ee_type, ee->ee_code);
		CHECK_MSG(offender->sin_family == AF_INET && offender->sin_addr.s_addr == loopback(), "offender %x",
			offender->sin_addr.s_addr);
	}
	/* One failed datagram leaves one record. Reading an empty error queue does not block, so this
	   gives EAGAIN at once. */
	CHECK_MSG(recvmsg(a, &m, K_MSG_ERRQUEUE) < 0 && errno == EAGAIN, "error queue not empty");
	CHECK_MSG(snmp_value("Udp:", "NoPorts") == noports0 + 1, "NoPorts");
	/* Without the option, a connected sock sees the refusal. */
	int b = bound_udp(0, &pa);
	CHECK_MSG(connect(b, (struct sockaddr*)&to, sizeof(to)) == 0, "connect");
	CHECK_MSG(send(b, "x", 1, 0) == 1, "send");
	/* Gives the ICMP error time to come back. It then waits on the sock as a pending error, which
	   recv reports in place of EAGAIN. */
	usleep(100000);
	CHECK_MSG(recv(b, data, sizeof(data), MSG_DONTWAIT) < 0 && errno == ECONNREFUSED, "recv errno %d", errno);
	close(a);
	close(b);
}

/* One sender with partial coverage and two receivers: b sets no minimum and takes the datagram,
   while c wants more covered bytes than were sent and must drop it, which the UDP-Lite error
   counter has to show. */
static void test_udplite_coverage(void)
{
	unsigned short pa, pb, pc;
	int a = bound_udp(K_IPPROTO_UDPLITE, &pa), b = bound_udp(K_IPPROTO_UDPLITE, &pb), c = bound_udp(K_IPPROTO_UDPLITE, &pc);
	CHECK_MSG(a >= 0 && b >= 0 && c >= 0, "UDP-Lite sockets %d", errno);
	int cov = 20, need = 30, small = 3, got_cov = -1;
	socklen_t len = sizeof(got_cov);
	/* The checksum has to cover at least the 8-byte UDP-Lite header, so a request for 3 is raised
	   to 8 and not refused. */
	CHECK_MSG(setsockopt(a, K_IPPROTO_UDPLITE, K_UDPLITE_SEND_CSCOV, &small, sizeof(small)) == 0, "send cscov");
	CHECK_MSG(getsockopt(a, K_IPPROTO_UDPLITE, K_UDPLITE_SEND_CSCOV, &got_cov, &len) == 0 && got_cov == 8,
		"coverage 3 became %d", got_cov);
	/* Coverage is counted from the start of the header: 20 bytes are the 8 of the header and the
	   first 12 of the 100 payload bytes. That is below the 30 which c demands next. */
	CHECK_MSG(setsockopt(a, K_IPPROTO_UDPLITE, K_UDPLITE_SEND_CSCOV, &cov, sizeof(cov)) == 0, "send cscov");
	CHECK_MSG(setsockopt(c, K_IPPROTO_UDPLITE, K_UDPLITE_RECV_CSCOV, &need, sizeof(need)) == 0, "recv cscov");
	/* UDP sockets refuse the UDP-Lite options. */
	unsigned short pu;
	int u = bound_udp(0, &pu);
	CHECK_MSG(setsockopt(u, K_IPPROTO_UDPLITE, K_UDPLITE_SEND_CSCOV, &cov, sizeof(cov)) < 0 && errno == ENOPROTOOPT,
		"UDP took a coverage");
	close(u);
	char payload[100];
	memset(payload, 'L', sizeof(payload));
	struct sockaddr_in tb = sin_of(loopback(), pb), tc = sin_of(loopback(), pc);
	long errs0 = snmp_value("UdpLite:", "InErrors");
	CHECK_MSG(sendto(a, payload, sizeof(payload), 0, (struct sockaddr*)&tb, sizeof(tb)) == 100, "send b");
	CHECK_MSG(sendto(a, payload, sizeof(payload), 0, (struct sockaddr*)&tc, sizeof(tc)) == 100, "send c");
	/* payload serves as the receive buffer from here on; both sends are already done. */
	CHECK_MSG(wait_readable(b, 2000) == 1 && recv(b, payload, sizeof(payload), 0) == 100, "partial coverage refused");
	/* c is expected to stay empty, so its datagram gets time to arrive and be dropped before the
	   queue and the counter are read. */
	usleep(100000);
	CHECK_MSG(recv(c, payload, sizeof(payload), MSG_DONTWAIT) < 0 && errno == EAGAIN, "coverage below the minimum delivered");
	CHECK_MSG(snmp_value("UdpLite:", "InErrors") == errs0 + 1, "UdpLite InErrors %ld", snmp_value("UdpLite:", "InErrors"));
	close(a);
	close(b);
	close(c);
}

/* The Internet checksum: a one's complement sum of big-endian 16-bit words, an odd last byte
   counting as the high half of a word. Carries are folded back until none is left, so 0x1fffe
   becomes 0xffff. The result is in network order, ready to be copied into a packet. Data that
   already holds its right checksum sums to 0, which the tests use to verify replies and IP
   headers. */
static unsigned short icmp_sum(const void* p, int n)
{
	const unsigned char* b = p;
	unsigned long s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += (b[i] << 8) | b[i + 1];
	if (n & 1)
		s += b[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return htons((unsigned short)~s);
}

static void test_raw_icmp_echo(void)
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK_MSG(s >= 0, "raw socket %d", errno);
	/* Echo requests (type 8) filtered out: only the reply comes. */
	unsigned filter = 1u << 8;
	/* Bit n of the mask blocks ICMP type n. On loopback the sock's own request would come back to
	   it too and be read first in place of the reply. Level 255 is that of raw sockets. */
	CHECK_MSG(setsockopt(s, 255, K_ICMP_FILTER, &filter, sizeof(filter)) == 0, "ICMP_FILTER %d", errno);
	long echos0 = snmp_value("Icmp:", "InEchos"), reps0 = snmp_value("Icmp:", "OutEchoReps");
	unsigned char req[16] = { 8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', 'p', 'o', 'n', 'g' };
	/* The sum is taken while the checksum field, bytes 2 and 3, is still zero, and only then
	   stored there. */
	unsigned short sum = icmp_sum(req, sizeof(req));
	memcpy(req + 2, &sum, 2);
	struct sockaddr_in to = sin_of(loopback(), 0);
	CHECK_MSG(sendto(s, req, sizeof(req), 0, (struct sockaddr*)&to, sizeof(to)) == sizeof(req), "send %d", errno);
	CHECK_MSG(wait_readable(s, 2000) == 1, "no reply");
	unsigned char pkt[128];
	long n = recv(s, pkt, sizeof(pkt), 0);
	/* A raw IPv4 sock receives the IP header as well. Its length is the low four bits of the first
	   byte in units of 4 bytes, 5 * 4 = 20 without options, and the ICMP message starts behind it. */
	int ihl = (pkt[0] & 15) * 4;
	/* The reply repeats bytes 4 to 15 of the request, that is identifier, sequence number and
	   text. Bytes 0 to 3 are left out of the comparison because type and checksum change. */
	CHECK_MSG(n == ihl + 16 && pkt[ihl] == 0 && !memcmp(pkt + ihl + 4, req + 4, 12), "reply %ld type %d", n, pkt[ihl]);
	CHECK_MSG(icmp_sum(pkt + ihl, 16) == 0, "reply checksum");
	CHECK_MSG(recv(s, pkt, sizeof(pkt), MSG_DONTWAIT) < 0 && errno == EAGAIN, "a filtered request was delivered");
	CHECK_MSG(snmp_value("Icmp:", "InEchos") == echos0 + 1 && snmp_value("Icmp:", "OutEchoReps") == reps0 + 1,
		"echo counters");
	close(s);
}

/* A header-included send shorter than a header used to go out as given,
 * and counting its ICMP type read beyond the data. */
static void test_hdrincl_send_shorter_than_a_header(void)
{
	/* A sock of protocol IPPROTO_RAW takes the IP header from the caller without IP_HDRINCL being
	   set. */
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK_MSG(s >= 0, "raw socket %d", errno);
	unsigned char short_hdr[10] = { 0x45, 0, 0, 10, 0, 0, 0, 0, 64, 1 };
	struct sockaddr_in to = sin_of(loopback(), 0);
	/* Ten bytes cannot hold the 20-byte header, although the length field in them agrees with the
	   10 bytes given. The send must fail before anything looks further into the packet. */
	CHECK_MSG(sendto(s, short_hdr, sizeof(short_hdr), 0, (struct sockaddr*)&to, sizeof(to)) < 0 && errno == EINVAL,
		"short send errno %d", errno);
	/* A whole header of an ICMP packet without payload is sent. */
	unsigned char hdr[20] = { 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1 };
	CHECK_MSG(sendto(s, hdr, sizeof(hdr), 0, (struct sockaddr*)&to, sizeof(to)) == 20, "header-only send %d", errno);
	close(s);
}

/* A header-included send gets the source, the total length, an
 * identification and the checksum filled in; a connected raw socket sends
 * without an address and takes only its peer's datagrams. */
static void test_hdrincl_fixups_and_raw_connect(void)
{
	/* 253 is one of the IP protocol numbers set aside for experiments, so no protocol of the
	   kernel's own competes with the raw sockets for these datagrams. */
	enum { PROTO = 253 };
	/* tx can only send, as an IPPROTO_RAW sock receives nothing. rx, opened for the protocol in
	   the packet, is the one that sees the header as it was finally sent. */
	int tx = socket(AF_INET, SOCK_RAW, IPPROTO_RAW), rx = socket(AF_INET, SOCK_RAW, PROTO);
	CHECK_MSG(tx >= 0 && rx >= 0, "raw sockets %d", errno);
	/* Total length, identification, checksum and source address are left zero; the checks below
	   show each of them filled in. The destination is given in the header and again in the sendto
	   address. */
	unsigned char pkt[28] = { 0x45, 0, 0, 0, 0, 0, 0, 0, 64, PROTO, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1,
		'h', 'd', 'r', 'i', 'n', 'c', 'l', '!' };
	struct sockaddr_in to = sin_of(loopback(), 0);
	CHECK_MSG(sendto(tx, pkt, sizeof(pkt), 0, (struct sockaddr*)&to, sizeof(to)) == sizeof(pkt), "send %d", errno);
	CHECK_MSG(wait_readable(rx, 2000) == 1, "nothing arrived");
	unsigned char got[128];
	long n = recv(rx, got, sizeof(got), 0);
	CHECK_MSG(n == 28 && !memcmp(got + 20, "hdrincl!", 8), "received %ld", n);
	CHECK_MSG(got[2] == 0 && got[3] == 28, "total length %u", got[2] << 8 | got[3]);
	CHECK_MSG(got[4] | got[5], "no identification chosen");
	CHECK_MSG(!memcmp(got + 12, "\x7f\0\0\x01", 4), "source %u.%u.%u.%u", got[12], got[13], got[14], got[15]);
	/* Summed over all 20 bytes, checksum field included, a right header gives 0. */
	CHECK_MSG(icmp_sum(got, 20) == 0, "header checksum not filled in");
	/* Connected to 127.0.0.2: sends go there (from 127.0.0.2 itself, a
	 * local destination being its own source) and come back to the sock;
	 * a datagram from 127.0.0.1 is not this socket's. */
	int c = socket(AF_INET, SOCK_RAW, PROTO);
	/* c is opened only after the first datagram was read, so its queue starts empty. For a raw
	   sock connect sets both the destination of send and the only source it accepts. */
	struct sockaddr_in peer = sin_of(htonl(0x7f000002), 0);
	CHECK_MSG(connect(c, (struct sockaddr*)&peer, sizeof(peer)) == 0, "connect %d", errno);
	CHECK_MSG(send(c, "conn", 4, 0) == 4, "connected send %d", errno);
	CHECK_MSG(wait_readable(rx, 2000) == 1, "the connected send did not arrive");
	n = recv(rx, got, sizeof(got), 0);
	/* c is an ordinary raw sock, so the kernel builds the header in front of the payload: 20 + 4 =
	   24 bytes. Bytes 16 to 19 are the destination address. */
	CHECK_MSG(n == 24 && !memcmp(got + 16, "\x7f\0\0\x02", 4) && !memcmp(got + 20, "conn", 4), "connected datagram %ld", n);
	CHECK_MSG(wait_readable(c, 300) == 1, "own datagram from its peer missing");
	n = recv(c, got, sizeof(got), MSG_DONTWAIT);
	CHECK_MSG(n == 24, "own datagram %ld", n);
	CHECK_MSG(sendto(tx, pkt, sizeof(pkt), 0, (struct sockaddr*)&to, sizeof(to)) == sizeof(pkt), "send %d", errno);
	/* rx getting this datagram shows that it went through, so the empty queue of c on the next
	   line means refused and not lost on the way. */
	CHECK_MSG(wait_readable(rx, 2000) == 1 && recv(rx, got, sizeof(got), 0) == 28, "second datagram");
	CHECK_MSG(recv(c, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN, "a datagram from 127.0.0.1 reached the sock connected to 127.0.0.2");
	close(c);
	close(rx);
	close(tx);
}

/* Sending to a broadcast address needs SO_BROADCAST. */
static void test_broadcast_needs_so_broadcast(void)
{
	unsigned short port;
	int r = socket(AF_INET, SOCK_DGRAM, 0), s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any = sin_of(0, 0);
	CHECK_MSG(bind(r, (struct sockaddr*)&any, sizeof(any)) == 0, "bind %d", errno);
	socklen_t l = sizeof(any);
	getsockname(r, (struct sockaddr*)&any, &l);
	port = ntohs(any.sin_port);
	struct sockaddr_in bc = sin_of(htonl(0x7fffffff), port);
	CHECK_MSG(sendto(s, "b", 1, 0, (struct sockaddr*)&bc, sizeof(bc)) < 0 && errno == EACCES, "without SO_BROADCAST %d", errno);
	int one = 1;
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0, "SO_BROADCAST %d", errno);
	CHECK_MSG(sendto(s, "b", 1, 0, (struct sockaddr*)&bc, sizeof(bc)) == 1, "with SO_BROADCAST %d", errno);
	char c;
	CHECK_MSG(wait_readable(r, 2000) == 1 && recv(r, &c, 1, 0) == 1 && c == 'b', "broadcast not delivered");
	close(r);
	close(s);
}

static void test_ip_options_table(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	int v, zero = 0, minus = -1, big = 200;
	socklen_t len = sizeof(v);
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_TTL, &zero, sizeof(zero)) < 0 && errno == EINVAL, "TTL 0");
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_TTL, &big, sizeof(big)) == 0, "TTL 200");
	CHECK_MSG(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 200, "TTL %d", v);
	/* -1 is the one value outside 1 to 255 that is accepted: it gives up the 200 set above, and
	   the default of 64 is read back. */
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_TTL, &minus, sizeof(minus)) == 0, "TTL -1");
	len = sizeof(v);
	CHECK_MSG(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 64, "default TTL %d", v);
	/* With room for fewer than four bytes, a value that fits into one byte is returned as one
	   byte, and len says so. The multicast TTL below is set with a single byte in the same way. */
	unsigned char c = 0;
	len = 1;
	CHECK_MSG(getsockopt(s, IPPROTO_IP, IP_TTL, &c, &len) == 0 && len == 1 && c == 64, "one-byte TTL %u len %u", c, len);
	unsigned char mttl = 200;
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, 1) == 0, "one-byte multicast TTL");
	len = sizeof(v);
	CHECK_MSG(getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) == 0 && v == 200, "multicast TTL %d", v);
	int mode = 4;
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode)) < 0 && errno == EINVAL, "pmtu mode 4");
	CHECK_MSG(setsockopt(s, IPPROTO_IP, 9, &zero, sizeof(zero)) < 0 && errno == ENOPROTOOPT, "option 9 set");
	unsigned char opts[8] = { 7, 7, 4, 0, 0, 0, 0, 0 };
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, sizeof(opts)) == 0, "IP_OPTIONS %d", errno);
	unsigned char back[40];
	len = sizeof(back);
	CHECK_MSG(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 8 && !memcmp(back, opts, 8), "options back");
	/* The last byte begins an option that needs a length byte, but the record ends there. The
	   parser has to refuse it and not read a length from beyond the 4 bytes. */
	unsigned char bad[4] = { 1, 1, 1, 7 };
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_OPTIONS, bad, sizeof(bad)) < 0 && errno == EINVAL, "last byte needing a length");
	/* Router alert is for raw sockets only. */
	int one = 1;
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_ROUTER_ALERT, &one, sizeof(one)) < 0 && errno == EINVAL, "router alert");
	close(s);
	int r = socket(AF_INET, SOCK_RAW, 89);
	CHECK_MSG(setsockopt(r, IPPROTO_IP, IP_ROUTER_ALERT, &one, sizeof(one)) == 0, "router alert on raw");
	/* Asking a second time on the same sock is an error, not a repeat without effect. */
	CHECK_MSG(setsockopt(r, IPPROTO_IP, IP_ROUTER_ALERT, &one, sizeof(one)) < 0 && errno == EADDRINUSE, "second alert");
	close(r);
}

/* Fills one sock's membership table and one group's source list to their limits, checks the error
   just past each limit, and then leaves every group again. The counts assume the default limits of
   20 groups and 10 sources. */
static void test_multicast_memberships(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ip_mreqn mr;
	memset(&mr, 0, sizeof(mr));
	mr.imr_address.s_addr = loopback();
	mr.imr_multiaddr.s_addr = htonl(0x0a000001);
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0 && errno == EINVAL, "unicast group");
	int i;
	for (i = 0; i < 20; i++) {
		mr.imr_multiaddr.s_addr = htonl(0xe0000100 + i);
		if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)))
			break;
	}
	CHECK_MSG(i == 20, "joined %d groups, errno %d", i, errno);
	mr.imr_multiaddr.s_addr = htonl(0xe0000100);
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0 && errno == EADDRINUSE, "twice");
	mr.imr_multiaddr.s_addr = htonl(0xe0000200);
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0 && errno == ENOBUFS, "21st membership");
	CHECK_MSG(slurp("/proc/net/igmp") > 0 && strstr(buf, "lo") && strstr(buf, "NONE") && strstr(buf, "000100E0"),
		"/proc/net/igmp %s", buf);
	/* Ten blocked sources, the eleventh refused. */
	struct ip_mreq_source ms;
	memset(&ms, 0, sizeof(ms));
	ms.imr_multiaddr.s_addr = htonl(0xe0000101);
	ms.imr_interface.s_addr = loopback();
	for (i = 0; i < 10; i++) {
		ms.imr_sourceaddr.s_addr = htonl(0x0a000001 + i);
		if (setsockopt(s, IPPROTO_IP, IP_BLOCK_SOURCE, &ms, sizeof(ms)))
			break;
	}
	CHECK_MSG(i == 10, "blocked %d sources, errno %d", i, errno);
	ms.imr_sourceaddr.s_addr = htonl(0x0a0000ff);
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_BLOCK_SOURCE, &ms, sizeof(ms)) < 0 && errno == ENOBUFS, "11th source");
	CHECK_MSG(slurp("/proc/net/mcfilter") > 0 && strstr(buf, "0xe0000101 0x0a000001"), "/proc/net/mcfilter %s", buf);
	for (i = 0; i < 20; i++) {
		mr.imr_multiaddr.s_addr = htonl(0xe0000100 + i);
		CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0, "leave %d", i);
	}
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) < 0 && errno == EADDRNOTAVAIL, "leave twice");
	close(s);
}

/* What reaches each receiver of group 224.0.1.9 (bit i set: the datagram
 * from 127.0.0.(2 + i) came). */
static unsigned mcast_received(int s)
{
	unsigned got = 0;
	char d[16];
	struct sockaddr_in from;
	socklen_t fl = sizeof(from);
	while (wait_readable(s, 200) > 0 &&
		recvfrom(s, d, sizeof(d), MSG_DONTWAIT, (struct sockaddr*)&from, &fl) == 1) {
		unsigned host = ntohl(from.sin_addr.s_addr) & 0xff;
		if (host >= 2 && host <= 4 && d[0] == (char)host)
			got |= 1u << (host - 2);
		/* recvfrom overwrites the length with the size of the address it stored, so it is set
		   again for the next turn. */
		fl = sizeof(from);
	}
	return got;
}

/* Source filters deliver only what they allow: one datagram from each of
 * 127.0.0.2, .3 and .4 to the group, and receivers with an include list
 * (IP_ADD_SOURCE_MEMBERSHIP), an exclude list (IP_BLOCK_SOURCE), a full
 * filter set with IP_MSFILTER, and a plain membership. */
static void test_multicast_source_filters_deliver(void)
{
	const unsigned group = htonl(0xe0000109);
	/* 0 only for the first bind, where the kernel chooses. The loop then carries the chosen port
	   over to the other three receivers, so that one send reaches all four. */
	unsigned short port = 0;
	int r[4];
	for (int i = 0; i < 4; i++) {
		r[i] = socket(AF_INET, SOCK_DGRAM, 0);
		int one = 1;
		/* Has to come before bind: without it on every receiver the second bind to the same group
		   and port would fail. */
		setsockopt(r[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		struct sockaddr_in a = sin_of(group, port);
		CHECK_MSG(bind(r[i], (struct sockaddr*)&a, sizeof(a)) == 0, "bind receiver %d: %d", i, errno);
		socklen_t len = sizeof(a);
		getsockname(r[i], (struct sockaddr*)&a, &len);
		port = ntohs(a.sin_port);
	}
	struct ip_mreq_source ms;
	memset(&ms, 0, sizeof(ms));
	ms.imr_multiaddr.s_addr = group;
	ms.imr_interface.s_addr = loopback();
	ms.imr_sourceaddr.s_addr = htonl(0x7f000002);
	/* The first call joins the group with a list of one allowed source and the next adds another
	   to that list. No plain join may come before, since that would let every source in. */
	CHECK_MSG(setsockopt(r[0], IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)) == 0, "include .2: %d", errno);
	ms.imr_sourceaddr.s_addr = htonl(0x7f000004);
	CHECK_MSG(setsockopt(r[0], IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)) == 0, "include .4: %d", errno);
	struct ip_mreq mr = { { group }, { loopback() } };
	CHECK_MSG(setsockopt(r[1], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "join: %d", errno);
	ms.imr_sourceaddr.s_addr = htonl(0x7f000003);
	CHECK_MSG(setsockopt(r[1], IPPROTO_IP, IP_BLOCK_SOURCE, &ms, sizeof(ms)) == 0, "block .3: %d", errno);
	/* A whole filter at once: include only .3. */
	CHECK_MSG(setsockopt(r[2], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "join: %d", errno);
	/* The source list ends the record and sizeof already counts some of it, so there is room for
	   the four sources offered when the filter is read back. */
	char fb[sizeof(struct ip_msfilter) + 4 * sizeof(struct in_addr)];
	memset(fb, 0, sizeof(fb));
	struct ip_msfilter* f = (struct ip_msfilter*)fb;
	f->imsf_multiaddr.s_addr = group;
	f->imsf_interface.s_addr = loopback();
	f->imsf_fmode = MCAST_INCLUDE;
	f->imsf_numsrc = 1;
	f->imsf_slist[0].s_addr = htonl(0x7f000003);
	/* Replaces the filter of an existing membership, which is why r[2] joins first. The mode
	   changes from excluding nobody to including one source. */
	CHECK_MSG(setsockopt(r[2], IPPROTO_IP, IP_MSFILTER, f, IP_MSFILTER_SIZE(1)) == 0, "msfilter: %d", errno);
	memset(fb, 0, sizeof(fb));
	f->imsf_multiaddr.s_addr = group;
	f->imsf_interface.s_addr = loopback();
	/* When reading, the count goes in as the number of sources there is room for and comes back as
	   the number in the filter: 4 in, 1 out. */
	f->imsf_numsrc = 4;
	socklen_t fl = IP_MSFILTER_SIZE(4);
	CHECK_MSG(getsockopt(r[2], IPPROTO_IP, IP_MSFILTER, f, &fl) == 0 && f->imsf_fmode == MCAST_INCLUDE &&
		f->imsf_numsrc == 1 && f->imsf_slist[0].s_addr == htonl(0x7f000003),
		"msfilter read back: %d mode %u, %u sources", errno, f->imsf_fmode, f->imsf_numsrc);
	CHECK_MSG(setsockopt(r[3], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "join: %d", errno);
	CHECK_MSG(slurp("/proc/net/mcfilter") > 0 && strstr(buf, "0xe0000109 0x7f000002") &&
		strstr(buf, "0xe0000109 0x7f000003"), "/proc/net/mcfilter %s", buf);
	/* Each sender binds its own loopback address, because the source address is what the filters
	   judge. The payload repeats the last number of that address for mcast_received to compare. */
	for (unsigned h = 2; h <= 4; h++) {
		int s = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in a = sin_of(htonl(0x7f000000 | h), 0);
		CHECK_MSG(bind(s, (struct sockaddr*)&a, sizeof(a)) == 0, "bind 127.0.0.%u: %d", h, errno);
		struct in_addr ifa = { loopback() };
		/* Sends the datagram out through lo, where the receivers joined, whatever the routing
		   table says about the group. */
		CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) == 0, "multicast if: %d", errno);
		a = sin_of(group, port);
		char d = (char)h;
		CHECK_MSG(sendto(s, &d, 1, 0, (struct sockaddr*)&a, sizeof(a)) == 1, "send from .%u: %d", h, errno);
		close(s);
	}
	/* Bit 0 stands for .2, bit 1 for .3 and bit 2 for .4. Including .2 and .4 gives 1 + 4 = 5,
	   excluding .3 gives the same 5, including .3 gives 2, and the plain membership gets 1 + 2 + 4
	   = 7. */
	static const unsigned want[4] = { 0x5, 0x5, 0x2, 0x7 };
	static const char* const what[4] = { "include .2 .4", "exclude .3", "filter include .3", "any source" };
	for (int i = 0; i < 4; i++) {
		unsigned got = mcast_received(r[i]);
		CHECK_MSG(got == want[i], "%s: sources %#x arrived, %#x wanted", what[i], got, want[i]);
		close(r[i]);
	}
}

/* Reads the first number of a proc file, -1 when it cannot be read. The text goes through the
   shared buf. */
static long sysctl_value(const char* path)
{
	return slurp(path) > 0 ? strtol(buf, NULL, 10) : -1;
}

/* Source-filter records are checked before they are used: too short, larger
 * than the option memory, more sources than the table allows or than the
 * bytes given, an unreadable buffer, and (for the protocol-independent
 * form) a group or source of another family. A good MCAST_MSFILTER shows
 * through IP_MSFILTER. */
static void test_source_filter_records_checked(void)
{
	const unsigned group = htonl(0xe000010a);
	/* The limits are read from the running system, since the cases below go exactly one past them. */
	long optmem = sysctl_value("/proc/sys/net/core/optmem_max");
	long max_msf = sysctl_value("/proc/sys/net/ipv4/igmp_max_msf");
	CHECK_MSG(optmem > 0 && max_msf > 0, "optmem_max %ld, igmp_max_msf %ld", optmem, max_msf);
	if (optmem <= 0 || max_msf <= 0)
		return;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ip_mreq mr = { { group }, { loopback() } };
	CHECK_MSG(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "join: %d", errno);
	/* Larger than the longest length in the table, be it optmem + 1 bytes or a group filter of
	   max_msf + 1 sources. The kernel's refusal then comes from its limits and not from memory
	   that ends too early. */
	size_t big = (size_t)optmem + GROUP_FILTER_SIZE(max_msf + 2);
	char* b = calloc(1, big);
	struct ip_msfilter* f = (struct ip_msfilter*)b;
	/* f and g are two views of the same bytes. The option of each case decides which of them is
	   filled in. */
	struct group_filter* g = (struct group_filter*)b;
	/* numsrc is the count the record claims and len the option length handed over. They are
	   separate so that they can contradict each other, as with 3 sources claimed in the space of
	   1. An err of 0 means accepted; that case stands last because its filter is read back after
	   the loop. */
	struct {
		int opt;
		unsigned numsrc;
		int family, src_family;
		long len;
		int bad_pointer;
		int err;
		const char* what;
	} cases[] = {
		{ IP_MSFILTER, 0, AF_INET, AF_INET, IP_MSFILTER_SIZE(0) - 1, 0, EINVAL, "msfilter shorter than its head" },
		{ IP_MSFILTER, 0, AF_INET, AF_INET, optmem + 1, 0, ENOBUFS, "msfilter above optmem_max" },
		{ IP_MSFILTER, max_msf + 1, AF_INET, AF_INET, IP_MSFILTER_SIZE(max_msf + 1), 0, ENOBUFS, "msfilter above igmp_max_msf" },
		{ IP_MSFILTER, 3, AF_INET, AF_INET, IP_MSFILTER_SIZE(1), 0, EINVAL, "msfilter sources past its bytes" },
		{ IP_MSFILTER, 1, AF_INET, AF_INET, IP_MSFILTER_SIZE(1), 1, EFAULT, "msfilter unreadable" },
		{ MCAST_MSFILTER, 0, AF_INET, AF_INET, GROUP_FILTER_SIZE(0) - 1, 0, EINVAL, "group filter shorter than its head" },
		{ MCAST_MSFILTER, 0, AF_INET, AF_INET, optmem + 1, 0, ENOBUFS, "group filter above optmem_max" },
		{ MCAST_MSFILTER, max_msf + 1, AF_INET, AF_INET, GROUP_FILTER_SIZE(max_msf + 1), 0, ENOBUFS,
			"group filter above igmp_max_msf" },
		{ MCAST_MSFILTER, 2, AF_INET, AF_INET, GROUP_FILTER_SIZE(1), 0, EINVAL, "group filter sources past its bytes" },
		{ MCAST_MSFILTER, 1, AF_INET6, AF_INET, GROUP_FILTER_SIZE(1), 0, EADDRNOTAVAIL, "group of another family" },
		{ MCAST_MSFILTER, 1, AF_INET, AF_INET6, GROUP_FILTER_SIZE(1), 0, EADDRNOTAVAIL, "source of another family" },
		{ MCAST_MSFILTER, 1, AF_INET, AF_INET, GROUP_FILTER_SIZE(1), 0, 0, "good group filter" },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(b, 0, big);
		if (cases[i].opt == IP_MSFILTER) {
			f->imsf_multiaddr.s_addr = group;
			f->imsf_interface.s_addr = loopback();
			f->imsf_fmode = MCAST_INCLUDE;
			f->imsf_numsrc = cases[i].numsrc;
		} else {
			g->gf_interface = if_nametoindex("lo");
			struct sockaddr_in* ga = (struct sockaddr_in*)&g->gf_group;
			ga->sin_family = (sa_family_t)cases[i].family;
			ga->sin_addr.s_addr = group;
			g->gf_fmode = MCAST_INCLUDE;
			g->gf_numsrc = cases[i].numsrc;
			struct sockaddr_in* sa = (struct sockaddr_in*)&g->gf_slist[0];
			sa->sin_family = (sa_family_t)cases[i].src_family;
			sa->sin_addr.s_addr = htonl(0x7f000005);
		}
		/* Address 16 lies in the first page, which is not mapped, so copying the record fails. The
		   length is a valid one, so that the failure is EFAULT and not a complaint about the size. */
		void* p = cases[i].bad_pointer ? (void*)16 : b;
		int r = setsockopt(s, IPPROTO_IP, cases[i].opt, p, (socklen_t)cases[i].len);
		/* errno means something only after a failure, since success does not reset it. */
		int err = r < 0 ? errno : 0;
		CHECK_MSG(err == cases[i].err, "%s: %d, wanted %d", cases[i].what, err, cases[i].err);
	}
	memset(b, 0, big);
	f->imsf_multiaddr.s_addr = group;
	f->imsf_interface.s_addr = loopback();
	f->imsf_numsrc = 2;
	socklen_t fl = IP_MSFILTER_SIZE(2);
	CHECK_MSG(getsockopt(s, IPPROTO_IP, IP_MSFILTER, f, &fl) == 0 && f->imsf_fmode == MCAST_INCLUDE &&
		f->imsf_numsrc == 1 && f->imsf_slist[0].s_addr == htonl(0x7f000005),
		"group filter read back: %d mode %u, %u sources", errno, f->imsf_fmode, f->imsf_numsrc);
	free(b);
	close(s);
}

/* The IP options' length rules and record copies, each errno in the order
 * the checks come: short or odd-sized values, unreadable records, groups
 * of another family, a membership asked of a connection socket, and the
 * capability checked before the length.  A join by MCAST_JOIN_GROUP and a
 * source join show the copied records are the ones used. */
#ifndef IP_FREEBIND
#define IP_FREEBIND 15
#endif
#ifndef IP_TRANSPARENT
#define IP_TRANSPARENT 19
#endif
#ifndef IP_XFRM_POLICY
#define IP_XFRM_POLICY 17
#endif
/* Selects the record that fill_record lays out. The two kinds ending in 6 differ from their plain
   forms only in the family of the group, and REC_NONE is an int of 1. */
enum { REC_NONE, REC_GROUP, REC_GROUP6, REC_SRCGROUP, REC_SRCGROUP6, REC_MREQS };

/* rec needs room for a group_source_req, the largest of the records, because that much is cleared
   for every kind. group is in network byte order. */
static void fill_record(void* rec, int kind, unsigned group)
{
	memset(rec, 0, sizeof(struct group_source_req));
	unsigned lo = if_nametoindex("lo");
	if (kind == REC_GROUP || kind == REC_GROUP6) {
		struct group_req* g = rec;
		g->gr_interface = lo;
		struct sockaddr_in* a = (struct sockaddr_in*)&g->gr_group;
		/* For REC_GROUP6 the address stays the IPv4 one and only the family is wrong, so a refusal
		   can come only from the family check. */
		a->sin_family = kind == REC_GROUP ? AF_INET : AF_INET6;
		a->sin_addr.s_addr = group;
	} else if (kind == REC_SRCGROUP || kind == REC_SRCGROUP6) {
		struct group_source_req* g = rec;
		g->gsr_interface = lo;
		struct sockaddr_in* a = (struct sockaddr_in*)&g->gsr_group;
		a->sin_family = kind == REC_SRCGROUP ? AF_INET : AF_INET6;
		a->sin_addr.s_addr = group;
		a = (struct sockaddr_in*)&g->gsr_source;
		a->sin_family = AF_INET;
		a->sin_addr.s_addr = htonl(0x7f000007);
	} else if (kind == REC_MREQS) {
		struct ip_mreq_source* m = rec;
		m->imr_multiaddr.s_addr = group;
		m->imr_interface.s_addr = loopback();
		/* The same source as in the group_source_req form above. The case that joins by one record
		   and drops by the other works only while the two agree. */
		m->imr_sourceaddr.s_addr = htonl(0x7f000007);
	} else {
		*(int*)rec = 1;
	}
}

static void test_option_lengths_and_records_checked(void)
{
	const unsigned group = htonl(0xe000010b);
	int u = socket(AF_INET, SOCK_DGRAM, 0), t = socket(AF_INET, SOCK_STREAM, 0);
	const long GR = sizeof(struct group_req), GSR = sizeof(struct group_source_req),
		   MS = sizeof(struct ip_mreq_source);
	/* The cases run in order on the same two sockets, and some rely on those before: the group is
	   joined, refused as a repeat, left, and refused as not joined; later a source is joined by
	   one option and dropped by another. Moving a case can change the errno it gets. */
	struct {
		int tcp, opt, kind;
		long len;
		int bad_pointer, err;
		const char* what;
	} cases[] = {
		{ 0, IP_TTL, REC_NONE, 0, 0, EINVAL, "ttl without a byte" },
		{ 0, IP_TTL, REC_NONE, 4, 1, EFAULT, "ttl unreadable" },
		{ 0, IP_MULTICAST_LOOP, REC_NONE, 0, 0, EINVAL, "multicast loop without a byte" },
		{ 0, IP_FREEBIND, REC_NONE, 0, 0, EINVAL, "freebind without a byte" },
		{ 1, IP_MULTICAST_TTL, REC_NONE, 4, 0, EINVAL, "multicast ttl on a stream socket" },
		{ 1, IP_ADD_MEMBERSHIP, REC_NONE, 0, 0, EPROTO, "membership of a connection socket, before its length" },
		{ 0, IP_ADD_MEMBERSHIP, REC_NONE, 7, 0, EINVAL, "membership shorter than ip_mreq" },
		{ 0, IP_BLOCK_SOURCE, REC_MREQS, MS - 1, 0, EINVAL, "source record short" },
		{ 0, IP_BLOCK_SOURCE, REC_MREQS, MS + 1, 0, EINVAL, "source record long" },
		{ 0, IP_ADD_SOURCE_MEMBERSHIP, REC_MREQS, MS, 1, EFAULT, "source record unreadable" },
		{ 0, MCAST_JOIN_GROUP, REC_GROUP, GR - 1, 0, EINVAL, "group record short" },
		{ 0, MCAST_JOIN_GROUP, REC_GROUP, GR, 1, EFAULT, "group record unreadable" },
		{ 0, MCAST_JOIN_GROUP, REC_GROUP6, GR, 0, EINVAL, "group of another family" },
		{ 0, MCAST_JOIN_GROUP, REC_GROUP, GR + 4, 0, 0, "join by group record" },
		{ 0, MCAST_JOIN_GROUP, REC_GROUP, GR, 0, EADDRINUSE, "the same group again" },
		{ 0, MCAST_LEAVE_GROUP, REC_GROUP, GR, 0, 0, "leave by group record" },
		{ 0, MCAST_LEAVE_GROUP, REC_GROUP, GR, 0, EADDRNOTAVAIL, "leave twice" },
		{ 0, MCAST_JOIN_SOURCE_GROUP, REC_SRCGROUP, GSR + 1, 0, EINVAL, "source group record long" },
		{ 0, MCAST_JOIN_SOURCE_GROUP, REC_SRCGROUP, GSR, 1, EFAULT, "source group record unreadable" },
		{ 0, MCAST_JOIN_SOURCE_GROUP, REC_SRCGROUP6, GSR, 0, EADDRNOTAVAIL, "source group of another family" },
		{ 0, MCAST_JOIN_SOURCE_GROUP, REC_SRCGROUP, GSR, 0, 0, "source join" },
		{ 0, IP_DROP_SOURCE_MEMBERSHIP, REC_MREQS, MS, 0, 0, "the same source dropped by ip_mreq_source" },
		{ 0, IP_TRANSPARENT, REC_NONE, 0, 0, EINVAL, "transparent without a byte" },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* The 8 spare bytes keep lengths such as GSR + 1 inside the array, so that an overlong
		   record is refused for its length alone. */
		char rec[sizeof(struct group_source_req) + 8];
		fill_record(rec, cases[i].kind, group);
		void* p = cases[i].bad_pointer ? (void*)16 : rec;
		int r = setsockopt(cases[i].tcp ? t : u, IPPROTO_IP, cases[i].opt, p, (socklen_t)cases[i].len);
		int err = r < 0 ? errno : 0;
		CHECK_MSG(err == cases[i].err, "%s: %d, wanted %d", cases[i].what, err, cases[i].err);
	}
	close(u);
	close(t);
	/* Without CAP_NET_ADMIN the capability is refused before the length. */
	pid_t pid = fork();
	/* Runs in a child because root's rights cannot be taken back once given up. The result returns
	   as exit status bits: 2 when the ids could not be changed, 4 for IP_TRANSPARENT, 8 for
	   IP_XFRM_POLICY. */
	if (pid == 0) {
		/* The group goes first: after setuid the process would no longer be allowed to change it. */
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int s = socket(AF_INET, SOCK_DGRAM, 0), one = 1, bad = 0;
		/* The length is 0 on purpose. With the capability that gives EINVAL, as the last case of
		   the table shows, so EPERM here proves that the capability is looked at first. */
		if (setsockopt(s, IPPROTO_IP, IP_TRANSPARENT, &one, 0) == 0 || errno != EPERM)
			bad |= 4;
		if (setsockopt(s, IPPROTO_IP, IP_XFRM_POLICY, &one, 0) == 0 || errno != EPERM)
			bad |= 8;
		_exit(bad);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged refusals: %#x", WEXITSTATUS(status));
}

/* /proc/net/udp used to show the sock's kernel address. */
static void test_proc_net_udp_showed_the_sock_address(void)
{
	unsigned short port;
	int s = bound_udp(0, &port);
	int n = slurp("/proc/net/udp");
	/* Each row is padded to 127 characters and a newline, so the header's newline has to be at
	   index 127. */
	CHECK_MSG(n > 128 && buf[127] == '\n' && !strncmp(buf, "  sl  local_address", 19), "header %.40s", buf);
	char want[32];
	snprintf(want, sizeof(want), "0100007F:%04X 00000000:0000 07", port);
	char* line = strstr(buf, want);
	CHECK_MSG(line != NULL, "no line for port %u in %s", port, buf);
	if (line) {
		char* end = strchr(line, '\n');
		/* The match begins 6 characters into the row, behind the slot number, so 127 - 6 = 121
		   characters remain before the newline. */
		CHECK_MSG(end && end - line == 127 - 6, "line length %d", end ? (int)(end - line) : -1);
		/* inode, ref, pointer, drops: the pointer column is 0. */
		unsigned long inode;
		int ref, ptr = -1, drops = -1;
		/* The starred conversions skip the eight columns from the local address to the timeout and
		   are not counted. A result of 4 therefore means that inode, reference count, pointer and
		   drops were all read as decimal numbers. */
		CHECK_MSG(sscanf(line, "%*s %*s %*s %*s %*s %*s %*d %*d %lu %d %d %d", &inode, &ref, &ptr, &drops) == 4 &&
			ptr == 0 && drops == 0 && inode > 0, "line %.127s", line);
	}
	close(s);
	int r = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	/* For raw sockets the port column holds the protocol number, so ICMP shows as 0001. The sock
	   has to stay open until the file has been read. */
	CHECK_MSG(slurp("/proc/net/raw") > 0 && strstr(buf, "00000000:0001 00000000:0000 07"), "/proc/net/raw %s", buf);
	close(r);
	/* Zero in the FRAG part also demands that the fragmented datagrams of the earlier tests left
	   no half-built one behind. */
	CHECK_MSG(slurp("/proc/net/sockstat") > 0 && strstr(buf, "UDP: inuse") && strstr(buf, "FRAG: inuse 0 memory 0"),
		"sockstat %s", buf);
}

/* Gives the number of bytes written or a negated errno, so one comparison can ask for a particular
   error: == -EINVAL for a refusal, > 0 for success. */
static int write_file(const char* path, const char* s)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = (int)write(fd, s, strlen(s));
	/* Saved at once, because close may change errno. */
	int e = errno;
	close(fd);
	return r < 0 ? -e : r;
}

/* Changes a setting of the whole system that every bind to port 0 draws from, and so has to put
   the default range back before it ends. */
static void test_port_range_tunable(void)
{
	const char* path = "/proc/sys/net/ipv4/ip_local_port_range";
	CHECK_MSG(slurp(path) > 0 && !strcmp(buf, "32768\t61000\n"), "range %s", buf);
	CHECK_MSG(write_file(path, "40000 30000") == -EINVAL, "low above high");
	CHECK_MSG(write_file(path, "0 100") == -EINVAL, "low 0");
	/* Both refused writes must leave the old pair whole, with neither half taken over. */
	CHECK_MSG(slurp(path) > 0 && !strcmp(buf, "32768\t61000\n"), "range changed: %s", buf);
	/* A range of one port makes the kernel's choice certain: the first bind to port 0 gets 40000
	   and the second, on the same address, finds nothing free. */
	CHECK_MSG(write_file(path, "40000 40000") > 0, "single port");
	unsigned short p1, p2;
	int a = bound_udp(0, &p1);
	CHECK_MSG(p1 == 40000, "bound %u", p1);
	int b = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any = sin_of(loopback(), 0);
	CHECK_MSG(bind(b, (struct sockaddr*)&any, sizeof(any)) < 0 && errno == EADDRINUSE, "second port");
	(void)p2;
	close(a);
	close(b);
	CHECK_MSG(write_file(path, "32768 61000") > 0, "restore");
	CHECK_MSG(slurp("/proc/sys/net/ipv4/ip_default_ttl") > 0 && !strcmp(buf, "64\n"), "ttl %s", buf);
	CHECK_MSG(slurp("/proc/sys/net/ipv4/ipfrag_time") > 0 && !strcmp(buf, "30\n"), "ipfrag_time %s", buf);
	CHECK_MSG(slurp("/proc/sys/net/ipv4/icmp_ratelimit") > 0 && !strcmp(buf, "1000\n"), "icmp_ratelimit %s", buf);
}

/* The route ioctls read the record's device name as a fixed 15 bytes: a
 * short name at the end of the caller's memory gave EFAULT.  It is a
 * string: read to its terminator, at most 15 bytes. */
static void test_route_device_name_at_a_page_end_was_efault(void)
{
	long pg = sysconf(_SC_PAGESIZE);
	char* area = mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_MSG(area != MAP_FAILED, "mmap %d", errno);
	if (area == MAP_FAILED)
		return;
	/* The second page cannot be read, so a name that ends at the border between the two makes a
	   read of even one byte too many fail. */
	CHECK_MSG(mprotect(area + pg, pg, PROT_NONE) == 0, "mprotect %d", errno);
	char* end = area + pg;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct rtentry rt;
	memset(&rt, 0, sizeof(rt));
	struct sockaddr_in dst = sin_of(htonl(0x7f636301), 0);   /* 127.99.99.1 */
	memcpy(&rt.rt_dst, &dst, sizeof(dst));
	/* RTF_HOST makes this a route to the single address, so the netmask in the record can stay
	   zero. */
	rt.rt_flags = RTF_UP | RTF_HOST;
	/* len counts the bytes placed before the border, so it decides whether the terminator is
	   there: "lo" with 3 takes the zero byte along, with 2 leaves it out and the name runs into
	   the unreadable page. */
	static const struct {
		const char* text;   /* placed so that its last byte is the page's last */
		unsigned len;
		int add_errno;      /* 0: added (and deleted again) */
	} cases[] = {
		{ "lo", 3, 0 },                     /* the terminator is the page's last byte */
		{ "lo:", 4, ENODEV },               /* a label that is not there, read whole */
		{ "lo", 2, EFAULT },                /* no terminator before the unreadable page */
		{ "eth0eth0eth0eth", 16, ENODEV },  /* 15 bytes and the terminator */
		{ "eth0eth0eth0eth0", 16, ENODEV }, /* 16 bytes: only 15 are read */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char* name = end - cases[i].len;
		memcpy(name, cases[i].text, cases[i].len);
		rt.rt_dev = name;
		int r = ioctl(s, SIOCADDRT, &rt);
		/* 0 for an added route, so that success and failure are compared with the same table
		   field. */
		int e = r < 0 ? errno : 0;
		CHECK_MSG(e == cases[i].add_errno, "name %u (%.*s): add gave %d, expected %d", i, (int)cases[i].len,
			cases[i].text, e, cases[i].add_errno);
		/* Takes the added route out again, so that none is left behind for a later case or for the
		   system. */
		if (r == 0)
			CHECK_MSG(ioctl(s, SIOCDELRT, &rt) == 0, "name %u: delete %d", i, errno);
	}
	close(s);
	munmap(area, 2 * pg);
}

int main(void)
{
	/* /proc is needed before the first test, as the counters, limits and socket tables are read
	   from there, and lo has to be up before anything is sent to 127.0.0.1. */
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	lo_up();
	test_udp_send_receive();
	test_udp_sendfile_pages();
	test_control_messages();
	test_error_queue_and_refused();
	test_udplite_coverage();
	test_raw_icmp_echo();
	test_hdrincl_send_shorter_than_a_header();
	test_hdrincl_fixups_and_raw_connect();
	test_broadcast_needs_so_broadcast();
	test_ip_options_table();
	test_multicast_memberships();
	test_multicast_source_filters_deliver();
	test_source_filter_records_checked();
	test_option_lengths_and_records_checked();
	test_proc_net_udp_showed_the_sock_address();
	test_port_range_tunable();
	test_route_device_name_at_a_page_end_was_efault();
	/* A failed test does not keep the later ones from running. The total is printed at the end,
	   and the exit status is 0 only when it is zero. */
	printf("l_inet: %d failures\n", failures);
	return failures != 0;
}

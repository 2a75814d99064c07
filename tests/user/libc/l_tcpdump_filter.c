/* tcpdump's filter expressions on packet sockets: tcpdump -ddd compiles
 * each expression of a table (Debian's tcpdump and libpcap, for an
 * Ethernet link), the program is attached with SO_ATTACH_FILTER to a raw
 * packet socket bound to lo and to a tap interface, and a fixed set of
 * frames is sent (on lo through a second packet socket, on the tap by
 * writing to its file).  The capture must hold exactly the frames the
 * expression selects, whole, once each (the outgoing copies lo shows are
 * left out, as libpcap does).
 * (tcpdump's own capture loop needs a memory-mapped receive ring, which
 * this packet family does not have; the compiled program is what decides
 * the capture, and it runs here in the kernel's filter.) */
#include "tap_probe.h"

int setsockopt(int, int, int, const void*, socklen_t);
enum { SOL_SOCKET = 1, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, PACKET_OUTGOING = 4, NFRAMES = 8 };

struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter* filter;
};

static unsigned char frames[NFRAMES][320];
static int frame_len[NFRAMES];

static void put16(unsigned char* p, unsigned v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

static void ipv4(unsigned char* p, int proto, const unsigned char* src, const unsigned char* dst, int len)
{
	p[0] = 0x45;
	put16(p + 2, len);
	p[8] = 64;
	p[9] = (unsigned char)proto;
	memcpy(p + 12, src, 4);
	memcpy(p + 16, dst, 4);
}

/* 0 UDP 10.1.2.3 -> 10.1.2.4 port 53; 1 UDP 10.1.2.5 -> 10.1.2.6 port 54;
 * 2 TCP SYN 10.1.2.7 -> 10.1.2.3 port 80; 3 ARP request (broadcast) for
 * 10.9.9.8; 4 EtherType 0x88b5, 60 bytes; 5 the same, 300 bytes; 6 a VLAN
 * tag 5 carrying UDP; 7 IPv6 UDP port 99. */
static void make_frames(void)
{
	static const unsigned char dst[6] = { 0x02, 0, 0, 0, 0, 2 }, src[6] = { 0x02, 0, 0, 0, 0, 1 };
	static const unsigned char a3[4] = { 10, 1, 2, 3 }, a4[4] = { 10, 1, 2, 4 }, a5[4] = { 10, 1, 2, 5 },
				   a6[4] = { 10, 1, 2, 6 }, a7[4] = { 10, 1, 2, 7 };
	memset(frames, 0, sizeof(frames));
	for (int i = 0; i < NFRAMES; i++) {
		memcpy(frames[i], i == 3 ? (const unsigned char*)"\xff\xff\xff\xff\xff\xff" : dst, 6);
		memcpy(frames[i] + 6, src, 6);
		frames[i][frame_len[i] = 60] = 0;
		frames[i][59] = (unsigned char)(0xa0 + i);   /* tells the frames apart */
	}
	put16(frames[0] + 12, 0x0800);
	ipv4(frames[0] + 14, 17, a3, a4, 28);
	put16(frames[0] + 34, 1000);
	put16(frames[0] + 36, 53);
	put16(frames[0] + 38, 8);
	put16(frames[1] + 12, 0x0800);
	ipv4(frames[1] + 14, 17, a5, a6, 28);
	put16(frames[1] + 36, 54);
	put16(frames[1] + 38, 8);
	put16(frames[2] + 12, 0x0800);
	ipv4(frames[2] + 14, 6, a7, a3, 40);
	put16(frames[2] + 34, 40000);
	put16(frames[2] + 36, 80);
	frames[2][46] = 0x50;
	frames[2][47] = 0x02;   /* SYN */
	put16(frames[3] + 12, 0x0806);
	static const unsigned char arp[] = { 0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 10, 9, 9, 9, 0, 0, 0, 0, 0, 0,
		10, 9, 9, 8 };
	memcpy(frames[3] + 14, arp, sizeof(arp));
	put16(frames[4] + 12, 0x88b5);
	put16(frames[5] + 12, 0x88b5);
	frame_len[5] = 300;
	frames[5][299] = 0xa5;
	put16(frames[6] + 12, 0x8100);
	put16(frames[6] + 14, 5);
	put16(frames[6] + 16, 0x0800);
	ipv4(frames[6] + 18, 17, a3, a4, 28);
	put16(frames[6] + 40, 53);
	put16(frames[7] + 12, 0x86dd);
	frames[7][14] = 0x60;
	put16(frames[7] + 18, 8);
	frames[7][20] = 17;
	frames[7][21] = 64;
	put16(frames[7] + 56, 99);
	frame_len[7] = 70;
}

static const struct {
	const char* expr;
	unsigned want;   /* bit i: frame i is captured */
} exprs[] = {
	{ "ether proto 0x88b5", 0x30 },
	{ "udp dst port 53", 0x01 },
	{ "host 10.1.2.3", 0x05 },
	{ "arp", 0x08 },
	{ "ether broadcast", 0x08 },
	{ "vlan", 0x40 },
	{ "vlan and udp dst port 53", 0x40 },
	{ "tcp[tcpflags] & tcp-syn != 0", 0x04 },
	{ "greater 200", 0x20 },
	{ "ip6", 0x80 },
	{ "not ip and not arp", 0xf0 },
	{ "ip and (udp or tcp)", 0x07 },
	{ "ether src 02:00:00:00:00:01 and less 64", 0x5f },
};

/* tcpdump -ddd's output: the count, then one "code jt jf k" per line. */
static int compile(const char* expr, struct sock_filter* prog, int max)
{
	char cmd[256];
	snprintf(cmd, sizeof(cmd), "/usr/bin/tcpdump -ddd '%s' 2>/dev/null", expr);
	FILE* f = popen(cmd, "r");
	if (!f)
		return -1;
	int n = -1;
	if (fscanf(f, "%d", &n) != 1 || n <= 0 || n > max)
		n = -1;
	for (int i = 0; i < n; i++) {
		unsigned code, jt, jf, k;
		if (fscanf(f, "%u %u %u %u", &code, &jt, &jf, &k) != 4) {
			n = -1;
			break;
		}
		prog[i] = (struct sock_filter){ (unsigned short)code, (unsigned char)jt, (unsigned char)jf, k };
	}
	int st = pclose(f);
	return st == 0 ? n : -1;
}

/* The frames captured by s, as a mask; a frame that comes twice or cut
 * sets bit 31. */
static unsigned captured(int s)
{
	unsigned got = 0;
	struct sockaddr_ll from;
	struct pollfd p = { s, POLLIN, 0 };
	while (poll(&p, 1, 200) == 1) {
		long n = peer_recv(s, &from);
		if (n < 0)
			break;
		if (from.pkttype == PACKET_OUTGOING)
			continue;
		int which = -1;
		for (int i = 0; i < NFRAMES; i++)
			if (n == frame_len[i] && !memcmp(buf, frames[i], (size_t)n))
				which = i;
		if (which < 0 || (got & (1u << which)))
			got |= 1u << 31;
		else
			got |= 1u << which;
	}
	return got;
}

/* Every expression on one interface: send() puts frame i on the wire. */
static void run_table(const char* where, int ifindex, int (*send)(int i))
{
	static struct sock_filter prog[4096];
	for (unsigned e = 0; e < sizeof(exprs) / sizeof(exprs[0]); e++) {
		int n = compile(exprs[e].expr, prog, 4096);
		CHECK_MSG(n > 0, "tcpdump -ddd '%s': %d", exprs[e].expr, n);
		if (n <= 0)
			continue;
		int s = peer_of(ifindex);
		struct sock_fprog fp = { (unsigned short)n, prog };
		CHECK_MSG(s >= 0 && setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)) == 0, "%s: attach %d", where,
			errno);
		for (int i = 0; i < NFRAMES; i++)
			CHECK_MSG(send(i) == 0, "%s: frame %d sent: %d", where, i, errno);
		unsigned got = captured(s);
		CHECK_MSG(got == exprs[e].want, "%s '%s': captured %#x, want %#x", where, exprs[e].expr, got, exprs[e].want);
		close(s);
	}
}

static int lo_sender = -1, lo_index, tap_fd = -1;

static int send_lo(int i)
{
	struct sockaddr_ll a;
	memset(&a, 0, sizeof(a));
	a.family = AF_PACKET;
	a.ifindex = lo_index;
	return sendto(lo_sender, frames[i], (unsigned long)frame_len[i], 0, (struct sockaddr*)&a, sizeof(a)) ==
			frame_len[i] ? 0 : -1;
}

static int send_tap(int i)
{
	return write(tap_fd, frames[i], (size_t)frame_len[i]) == frame_len[i] ? 0 : -1;
}

int main(void)
{
	make_frames();
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(s >= 0, "socket %d", errno);
	/* Without a filter every frame arrives: the table's baseline. */
	lo_index = ifindex_of(s, "lo");
	CHECK_MSG(set_up(s, "lo") == 0, "lo up");
	lo_sender = socket(AF_PACKET, SOCK_RAW, 0);
	int all = peer_of(lo_index);
	for (int i = 0; i < NFRAMES; i++)
		send_lo(i);
	CHECK_MSG(captured(all) == 0xff, "lo unfiltered");
	close(all);
	run_table("lo", lo_index, send_lo);

	tun_make_node();
	tap_fd = tun_open();
	char name[16];
	CHECK_MSG(tun_bind(tap_fd, "ztcpd0", IFF_TAP | IFF_NO_PI, name) == 0, "tap");
	CHECK_MSG(set_up(s, name) == 0, "tap up");
	run_table(name, ifindex_of(s, name), send_tap);
	close(tap_fd);
	close(lo_sender);
	close(s);
	printf("l_tcpdump_filter: %d failures\n", failures);
	return failures != 0;
}

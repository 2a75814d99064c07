/* Software segmentation on the way out: one 64 KiB TCP-over-IPv4 packet
 * written to a tap with the virtual-network header (segmentation type
 * TCPv4, segment size 1448, checksum to be completed) is forwarded by the
 * IPv4 stack to a second tap, which takes neither segmented packets nor
 * partial checksums.  It must leave there as MSS-sized segments: lengths,
 * sequence numbers, IP identifiers, the push flag only on the last, IP and
 * TCP checksums correct, and the payload whole and in order. */
#include "tap_probe.h"
#include <stdint.h>

enum { AF_INET = 2, SIOCSARP = 0x8955, ATF_COM = 0x02, ATF_PERM = 0x04 };
enum { MSS = 1448, PAYLOAD = 65535 - 40, SEGS = (PAYLOAD + MSS - 1) / MSS };

struct sockaddr_in_ {
	unsigned short family, port;
	unsigned char addr[4];
	unsigned char zero[8];
};
struct arpreq {
	struct sockaddr_in_ pa;
	struct {
		unsigned short family;
		unsigned char data[14];
	} ha;
	int flags;
	struct sockaddr_in_ netmask;
	char dev[16];
};

static const unsigned char src_ip[4] = { 10, 50, 0, 2 }, dst_ip[4] = { 10, 51, 0, 2 };
static const unsigned char src_mac[6] = { 2, 0, 0, 0, 0x50, 2 }, dst_mac[6] = { 2, 0, 0, 0, 0x51, 2 };

static unsigned sum16(const unsigned char* p, int len, unsigned s)
{
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		s += (unsigned)(p[len - 1] << 8);
	return s;
}

static unsigned fold(unsigned s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return s;
}

static void put16(unsigned char* p, unsigned v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

static unsigned get16(const unsigned char* p) { return (unsigned)(p[0] << 8 | p[1]); }
static unsigned get32(const unsigned char* p) { return get16(p) << 16 | get16(p + 2); }

/* The pseudo-header sum of a TCP segment of len bytes. */
static unsigned pseudo(int len)
{
	unsigned char ph[12];
	memcpy(ph, src_ip, 4);
	memcpy(ph + 4, dst_ip, 4);
	ph[8] = 0;
	ph[9] = 6;
	put16(ph + 10, (unsigned)len);
	return sum16(ph, 12, 0);
}

static int write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = (int)write(fd, text, strlen(text));
	close(fd);
	return n;
}

static unsigned char pkt[10 + 14 + 65535], rb[2048];

int main(void)
{
	tun_make_node();
	int a = tun_open(), b = tun_open();
	CHECK_MSG(tun_bind(a, "zgso0", IFF_TAP | IFF_NO_PI | IFF_VNET_HDR, 0) == 0, "tap with header");
	CHECK_MSG(tun_bind(b, "zgso1", IFF_TAP | IFF_NO_PI, 0) == 0, "plain tap");
	struct ifreq hw;
	memset(&hw, 0, sizeof(hw));
	CHECK_MSG(ioctl(a, SIOCGIFHWADDR, &hw) == 0, "address a");
	unsigned char a_mac[6], b_mac[6];
	memcpy(a_mac, hw.u.hw.data, 6);
	CHECK_MSG(ioctl(b, SIOCGIFHWADDR, &hw) == 0, "address b");
	memcpy(b_mac, hw.u.hw.data, 6);
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(set_up(s, "zgso0") == 0 && set_up(s, "zgso1") == 0, "up");
	CHECK_MSG(system("ip addr add 10.50.0.1/24 dev zgso0 && ip addr add 10.51.0.1/24 dev zgso1") == 0, "addresses");
	CHECK_MSG(write_file("/proc/sys/net/ipv4/ip_forward", "1") == 1, "forwarding on");
	/* The far station's address, fixed: no resolution round. */
	int in = socket(AF_INET, SOCK_DGRAM, 0);
	struct arpreq ar;
	memset(&ar, 0, sizeof(ar));
	ar.pa.family = AF_INET;
	memcpy(ar.pa.addr, dst_ip, 4);
	ar.ha.family = 1;
	memcpy(ar.ha.data, dst_mac, 6);
	ar.flags = ATF_COM | ATF_PERM;
	strcpy(ar.dev, "zgso1");
	CHECK_MSG(in >= 0 && ioctl(in, SIOCSARP, &ar) == 0, "neighbour %d", errno);

	/* Header: checksum from byte 34 (TCP) at offset 16, TCPv4 segments of
	 * 1448 after 54 bytes of headers. */
	unsigned char* h = pkt;
	h[0] = 1;
	h[1] = 1;
	h[2] = 54;
	h[4] = MSS & 0xff;
	h[5] = MSS >> 8;
	h[6] = 34;
	h[8] = 16;
	unsigned char* f = pkt + 10;
	memcpy(f, a_mac, 6);
	memcpy(f + 6, src_mac, 6);
	put16(f + 12, 0x0800);
	unsigned char* ip = f + 14;
	ip[0] = 0x45;
	put16(ip + 2, 65535);
	put16(ip + 4, 0x1234);
	put16(ip + 6, 0x4000);
	ip[8] = 64;
	ip[9] = 6;
	memcpy(ip + 12, src_ip, 4);
	memcpy(ip + 16, dst_ip, 4);
	put16(ip + 10, ~fold(sum16(ip, 20, 0)) & 0xffff);
	unsigned char* th = ip + 20;
	put16(th, 40000);
	put16(th + 2, 5001);
	put16(th + 4, 0);
	put16(th + 6, 1000);   /* sequence 1000 */
	put16(th + 10, 1);
	th[12] = 0x50;
	th[13] = 0x18;   /* ACK, PSH */
	put16(th + 14, 65535);
	/* A partial checksum holds the pseudo-header sum, not inverted. */
	put16(th + 16, fold(pseudo(20 + PAYLOAD)));
	for (int i = 0; i < PAYLOAD; i++)
		th[20 + i] = (unsigned char)(i * 7 + 3);
	long sent = stat_of("zgso1", "tx_packets");
	long n = write(a, pkt, sizeof(pkt));
	CHECK_MSG(n == (long)sizeof(pkt), "64 KiB write: %ld %d", n, errno);

	int got = 0, bad = 0;
	unsigned expect_off = 0;
	struct pollfd p = { b, POLLIN, 0 };
	while (got < SEGS + 1 && poll(&p, 1, 2000) == 1) {
		long len = read(b, rb, sizeof(rb));
		if (len <= 0)
			break;
		int seg = PAYLOAD - (int)expect_off < MSS ? PAYLOAD - (int)expect_off : MSS;
		const unsigned char* sip = rb + 14;
		const unsigned char* sth = sip + 20;
		int ok = len == 14 + 40 + seg && !memcmp(rb, dst_mac, 6) && !memcmp(rb + 6, b_mac, 6) &&
			 get16(rb + 12) == 0x0800 && get16(sip + 2) == (unsigned)(40 + seg) && sip[8] == 63 &&
			 get16(sip + 4) == 0x1234u + (unsigned)got && fold(sum16(sip, 20, 0)) == 0xffff &&
			 get32(sth + 4) == 1000u + expect_off &&
			 fold(sum16(sth, 20 + seg, pseudo(20 + seg))) == 0xffff &&
			 (sth[13] & 0x08) == (got == SEGS - 1 ? 0x08 : 0);
		for (int i = 0; ok && i < seg; i++)
			ok = sth[20 + i] == (unsigned char)((expect_off + (unsigned)i) * 7 + 3);
		if (!ok && bad++ < 3)
			printf("segment %d: length %ld, ip length %u, id %#x, ttl %u, seq %u, flags %#x\n", got, len,
				get16(sip + 2), get16(sip + 4), sip[8], get32(sth + 4), sth[13]);
		got++;
		expect_off += (unsigned)seg;
	}
	CHECK_MSG(got == SEGS && !bad, "%d segments (want %d), %d bad", got, SEGS, bad);
	CHECK_MSG(stat_of("zgso1", "tx_packets") - sent == SEGS, "counted %ld", stat_of("zgso1", "tx_packets") - sent);

	CHECK_MSG(write_file("/proc/sys/net/ipv4/ip_forward", "0") == 1, "forwarding off");
	close(in);
	close(s);
	close(a);
	close(b);
	CHECK_MSG(!exists("zgso0") && !exists("zgso1"), "taps gone");
	printf("l_tun_gso: %d failures\n", failures);
	return failures != 0;
}

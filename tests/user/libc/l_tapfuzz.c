/* Seeded random frames into the stack through a tap interface with an
 * IPv4 address: mutated ARP requests and replies, IPv4 datagrams with
 * random header fields, options, fragments and protocols (ICMP, UDP,
 * UDP-Lite, TCP, unknown), VLAN tags, and plain noise, to the interface's
 * address, broadcast, multicast and strangers.  Whatever the stack sends
 * back is read and dropped.  The run passes when the kernel reports
 * nothing (the test's REJECT patterns), the views still read, and the
 * interface goes away with its file.
 * Arguments: frame count, seed. */
#include "tap_probe.h"
#include <sys/wait.h>

static unsigned long long rng;
static unsigned rnd(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return (unsigned)(rng >> 16);
}
static unsigned pick(unsigned n) { return rnd() % n; }
static int chance(unsigned percent) { return pick(100) < percent; }

static const unsigned char our_ip[4] = { 10, 9, 0, 1 };
static unsigned char our_mac[6];

static void put16(unsigned char* p, unsigned v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

/* An address the stack treats in some particular way, or a random one. */
static void some_ip(unsigned char* p)
{
	static const unsigned char special[][4] = {
		{ 10, 9, 0, 1 }, { 10, 9, 0, 2 }, { 10, 9, 0, 255 }, { 255, 255, 255, 255 }, { 0, 0, 0, 0 },
		{ 127, 0, 0, 1 }, { 224, 0, 0, 1 }, { 224, 0, 0, 251 }, { 10, 9, 0, 0 }, { 169, 254, 1, 1 },
	};
	if (chance(80))
		memcpy(p, special[pick(sizeof(special) / 4)], 4);
	else
		for (int i = 0; i < 4; i++)
			p[i] = (unsigned char)rnd();
}

static void some_mac(unsigned char* p)
{
	switch (pick(4)) {
	case 0:
	case 1:
		memcpy(p, our_mac, 6);
		break;
	case 2:
		memset(p, 0xff, 6);
		break;
	default:
		for (int i = 0; i < 6; i++)
			p[i] = (unsigned char)rnd();
	}
}

static unsigned csum(const unsigned char* p, int len)
{
	unsigned long s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		s += (unsigned)(p[len - 1] << 8);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned)(~s & 0xffff);
}

static int arp_frame(unsigned char* f)
{
	put16(f + 12, 0x0806);
	unsigned char* a = f + 14;
	put16(a, chance(90) ? 1 : rnd());          /* hardware type */
	put16(a + 2, chance(90) ? 0x0800 : rnd()); /* protocol type */
	a[4] = chance(90) ? 6 : (unsigned char)rnd();
	a[5] = chance(90) ? 4 : (unsigned char)rnd();
	put16(a + 6, chance(85) ? 1 + pick(2) : rnd());
	some_mac(a + 8);
	some_ip(a + 14);
	if (chance(10))
		memset(a + 14, 0, 4);   /* a duplicate-address probe */
	some_mac(a + 18);
	some_ip(a + 24);
	int len = 14 + 28;
	if (chance(15))
		len = 14 + (int)pick(28);   /* truncated */
	return len < 60 && chance(50) ? 60 : len;
}

static int ip_frame(unsigned char* f, int off)
{
	put16(f + off - 2, 0x0800);
	unsigned char* h = f + off;
	int ihl = chance(85) ? 5 : (int)pick(16);
	int hlen = ihl * 4;
	int payload = (int)pick(chance(90) ? 200 : 1400);
	h[0] = (unsigned char)((chance(95) ? 4 : pick(16)) << 4 | ihl);
	h[1] = (unsigned char)rnd();
	int tot = hlen + payload;
	put16(h + 2, chance(85) ? (unsigned)tot : rnd());
	put16(h + 4, pick(8));   /* few identifications: fragments meet */
	unsigned frag = 0;
	if (chance(25))
		frag = (chance(50) ? 0x2000 : 0) | pick(chance(80) ? 16 : 0x2000);
	if (chance(5))
		frag |= 0x8000 | (chance(50) ? 0x4000 : 0);
	put16(h + 6, frag);
	h[8] = (unsigned char)(chance(90) ? 64 : pick(3));
	static const unsigned char protos[] = { 1, 1, 17, 17, 136, 6, 2, 255, 0, 47 };
	h[9] = chance(90) ? protos[pick(sizeof(protos))] : (unsigned char)rnd();
	some_ip(h + 12);
	some_ip(h + 16);
	if (chance(60))
		memcpy(h + 16, our_ip, 4);
	for (int i = 20; i < hlen; i++)   /* options: real kinds with random lengths */
		h[i] = (unsigned char)(chance(50) ? (const unsigned char[]){ 0, 1, 7, 68, 130, 131, 137, 148 }[pick(8)] : rnd());
	unsigned char* p = h + hlen;
	for (int i = 0; i < payload; i++)
		p[i] = (unsigned char)rnd();
	if (h[9] == 1 && payload >= 8 && chance(70)) {
		p[0] = (unsigned char)(chance(50) ? 8 : pick(19));   /* echo, or another type */
		p[2] = p[3] = 0;
		put16(p + 2, csum(p, payload));
	} else if ((h[9] == 17 || h[9] == 136) && payload >= 8 && chance(70)) {
		put16(p, 1024 + pick(64));
		put16(p + 2, chance(50) ? 7 : 1024 + pick(64));
		put16(p + 4, chance(80) ? (unsigned)payload : rnd());
		put16(p + 6, 0);
	}
	h[10] = h[11] = 0;
	if (chance(95))
		put16(h + 10, csum(h, hlen));
	int len = off + (chance(90) ? tot : (int)pick((unsigned)tot + 1));
	return len;
}

static int make_frame(unsigned char* f)
{
	some_mac(f);
	for (int i = 6; i < 12; i++)
		f[i] = (unsigned char)rnd();
	f[6] &= 0xfe;   /* senders are unicast */
	switch (pick(10)) {
	case 0:
	case 1:
	case 2:
		return arp_frame(f);
	case 3:
	case 4:
	case 5:
	case 6:
	case 7:
		return ip_frame(f, 14);
	case 8: {
		/* Tagged: the lower device has no VLANs, so these go nowhere. */
		put16(f + 12, 0x8100);
		put16(f + 14, rnd());
		return ip_frame(f, 18);
	}
	default: {
		int len = 14 + (int)pick(1500);
		for (int i = 12; i < len; i++)
			f[i] = (unsigned char)rnd();
		return len;
	}
	}
}

int main(int argc, char** argv)
{
	long count = argc > 1 ? atol(argv[1]) : 20000;
	unsigned long long seed = argc > 2 ? strtoull(argv[2], 0, 0) : 1;
	rng = seed * 2654435761u + 1;
	printf("l_tapfuzz: %ld frames, seed %llu\n", count, seed);
	tun_make_node();
	int tap = tun_open();
	char name[16];
	CHECK_MSG(tun_bind(tap, "zfuzz0", IFF_TAP | IFF_NO_PI, name) == 0, "tap");
	struct ifreq hw;
	memset(&hw, 0, sizeof(hw));
	CHECK_MSG(ioctl(tap, SIOCGIFHWADDR, &hw) == 0, "address");
	memcpy(our_mac, hw.u.hw.data, 6);
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(set_up(s, name) == 0, "up");
	/* The address through busybox ip (netlink): the fuzz needs no IPv4
	 * sockets of its own. */
	CHECK_MSG(system("ip addr add 10.9.0.1/24 brd + dev zfuzz0") == 0, "ip addr add");

	unsigned char f[1600], back[2048];
	long written = 0, refused = 0, answers = 0;
	for (long i = 0; i < count; i++) {
		int len = make_frame(f);
		if (write(tap, f, (size_t)len) == len)
			written++;
		else
			refused++;
		while (read(tap, back, sizeof(back)) > 0)
			answers++;
	}
	printf("l_tapfuzz: %ld taken, %ld refused, %ld frames back\n", written, refused, answers);
	static const char* views[] = { "/proc/net/arp", "/proc/net/route", "/proc/net/stat/arp_cache", "/proc/net/dev",
		"/proc/net/snmp", "/proc/net/netstat", "/proc/net/udp", "/proc/net/raw" };
	for (unsigned i = 0; i < sizeof(views) / sizeof(views[0]); i++) {
		int n = slurp(views[i]);
		CHECK_MSG(n > 0 || n == -ENOENT, "%s: %d", views[i], n);
	}
	close(s);
	close(tap);
	CHECK_MSG(!exists("zfuzz0"), "the tap went with its file");
	CHECK_MSG(slurp("/proc/net/arp") < 0 || !strstr(buf, "zfuzz0"), "no neighbour left on it: %s", buf);
	printf("l_tapfuzz: %d failures\n", failures);
	return failures != 0;
}

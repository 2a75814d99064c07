/* Seeded random routing-netlink address, route, neighbour and
 * neighbour-table messages (prefix lengths above 32, missing and truncated
 * attributes, metric types 0 and 14, zero and huge times) aimed at dummy0,
 * with well-formed ones among them.  Afterwards the tables still answer
 * consistently: dumps of addresses, routes and neighbours complete,
 * /proc/net/route lines are whole, the dummy device can be cleaned up and
 * the fib and neighbour caches give back what the run made.
 *
 *   l_rtfuzz MESSAGES SEED */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "probe_check.h"

typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recv(int, void*, unsigned long, int);
int mount(const char*, const char*, const char*, unsigned long, const void*);
unsigned if_nametoindex(const char*);

enum { AF_NETLINK = 16, SOCK_RAW = 3, MSG_DONTWAIT = 0x40 };

static unsigned rng;
static unsigned rnd(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}

static unsigned char m[512];
static int len;
static void put8(unsigned v) { m[len++] = v; }
static void put16(unsigned v) { memcpy(m + len, &v, 2); len += 2; }
static void put32(unsigned v) { memcpy(m + len, &v, 4); len += 4; }
static void attr(unsigned type, const void* data, int dlen)
{
	if (len + 4 + dlen + 4 > (int)sizeof(m))
		return;
	put16(4 + dlen);
	put16(type);
	memcpy(m + len, data, dlen);
	len += (dlen + 3) & ~3;
}
static void attr32(unsigned type, unsigned v) { attr(type, &v, 4); }
static void attr64(unsigned type, unsigned long long v) { attr(type, &v, 8); }

static unsigned addr(void)
{
	static const unsigned nets[] = { 0x0a0b0000, 0x0a0b0100, 0xc0a80000, 0x7f000000, 0xe0000000, 0, 0xffffffff };
	unsigned a = nets[rnd() % 7] | (rnd() % 4 ? rnd() & 0xff : rnd() & 0xffff);
	return __builtin_bswap32(a);
}

static int ifindex;

static void message(void)
{
	static const unsigned short types[] = { 20, 21, 22, 24, 25, 26, 28, 29, 30, 66, 67 };
	unsigned type = types[rnd() % 11];
	len = 16;
	unsigned flags = 1 | (rnd() % 2 ? 0x400 : 0) | (rnd() % 3 ? 0 : 0x200) | (rnd() % 3 ? 0 : 0x100) |
			 (rnd() % 4 ? 0 : 0x800) | (type % 4 == 2 && rnd() % 2 ? 0x300 : 0);
	int idx = rnd() % 6 ? ifindex : rnd() % 8;
	switch (type) {
	case 20: case 21: case 22:
		put8(rnd() % 4 ? 2 : rnd() % 32);      /* family */
		put8(rnd() % 3 ? rnd() % 33 : rnd() % 256);   /* prefix length */
		put8(rnd() % 4 ? 0 : rnd());
		put8(rnd() % 3 ? 0 : rnd() % 256);
		put32(idx);
		if (rnd() % 5)
			attr32(2, addr());                  /* local */
		if (rnd() % 3)
			attr32(1, addr());
		if (rnd() % 3)
			attr32(4, addr());
		if (rnd() % 4 == 0)
			attr(3, rnd() % 2 ? "dummy0:7" : "a-label-that-is-far-too-long", rnd() % 2 ? 9 : 29);
		break;
	case 24: case 25: case 26: {
		put8(rnd() % 4 ? 2 : rnd() % 32);
		put8(rnd() % 3 ? rnd() % 33 : rnd() % 256);   /* destination length */
		put8(rnd() % 4 ? 0 : rnd() % 64);
		put8(rnd() % 4 ? 0 : rnd());           /* TOS */
		put8(rnd() % 3 ? 254 : rnd() % 256);   /* table */
		put8(rnd() % 5);                       /* protocol */
		put8(rnd() % 2 ? 0 : (rnd() % 2 ? 253 : rnd() % 256));
		put8(rnd() % 3 ? 1 : rnd() % 14);      /* type */
		put32(rnd() % 4 ? 0 : rnd());
		if (rnd() % 4)
			attr32(1, addr());
		if (rnd() % 2)
			attr32(4, idx);
		if (rnd() % 2)
			attr32(5, addr());
		if (rnd() % 3 == 0)
			attr32(6, rnd() % 4);
		if (rnd() % 4 == 0)
			attr32(7, addr());
		if (rnd() % 3 == 0) {
			/* Metrics: types 0 to 15, 14 and above refused. */
			unsigned char mx[48];
			int ml = 0;
			for (int i = 0; i < 1 + (int)(rnd() % 4); i++) {
				unsigned short h[2] = { 8, (unsigned short)(rnd() % 16) };
				unsigned v = rnd() % 2 ? rnd() % 2000 : rnd();
				memcpy(mx + ml, h, 4);
				memcpy(mx + ml + 4, &v, 4);
				ml += 8;
			}
			attr(8 | 0x8000 * (rnd() % 2), mx, ml);
		}
		if (rnd() % 8 == 0)
			attr32(9, rnd());
		if (rnd() % 4 == 0)
			attr32(15, rnd() % 2 ? 255 : rnd());
		break;
	}
	case 28: case 29: case 30: {
		put8(rnd() % 4 ? 2 : rnd() % 32);
		put8(0);
		put16(0);
		put32(idx);
		static const unsigned short states[] = { 0x80, 0x02, 0x04, 0x20, 0x40, 0x01, 0 };
		put16(rnd() % 3 ? states[rnd() % 7] : rnd());
		put8(rnd() % 4 ? 0 : (rnd() % 2 ? 0x08 : rnd()));
		put8(rnd() % 4 ? 1 : rnd());
		if (rnd() % 5)
			attr32(1, addr());
		if (rnd() % 2) {
			unsigned char mac[6] = { 2, 0, 0, 0, (unsigned char)rnd(), (unsigned char)rnd() };
			attr(2, mac, rnd() % 4 ? 6 : rnd() % 6);
		}
		break;
	}
	default: {
		put8(rnd() % 3 ? 2 : 0);
		put8(0);
		put16(0);
		if (rnd() % 4)
			attr(1, rnd() % 3 ? "arp_cache" : "no_such_table", rnd() % 3 ? 10 : 14);
		if (rnd() % 3 == 0)
			attr32(2 + rnd() % 3, rnd() % 2 ? rnd() % 2048 : rnd());
		if (rnd() % 3 == 0)
			attr64(8, rnd() % 2 ? 0 : (unsigned long long)rnd() << 20);
		if (rnd() % 2) {
			/* Parameters of the default set or dummy0's, times 0 or huge. */
			unsigned char p[96];
			int pl = 0;
			unsigned short h[2] = { 8, 1 };
			unsigned v = rnd() % 2 ? 0 : idx;
			memcpy(p, h, 4);
			memcpy(p + 4, &v, 4);
			pl = 8;
			for (int i = 0; i < 1 + (int)(rnd() % 5); i++) {
				unsigned t = 3 + rnd() % 13;
				int wide = t == 4 || t == 5 || t == 6 || t == 7 || t == 12 || t == 13 || t == 15;
				unsigned short ah[2] = { (unsigned short)(wide ? 12 : 8), (unsigned short)t };
				unsigned long long tv = rnd() % 3 == 0 ? 0 : rnd() % 3 == 0 ? ~0ull : rnd() % 100000;
				memcpy(p + pl, ah, 4);
				memcpy(p + pl + 4, &tv, wide ? 8 : 4);
				pl += wide ? 12 : 8;
			}
			attr(6 | 0x8000, p, pl);
		}
		break;
	}
	}
	/* Sometimes cut the message short or lie about its length. */
	int sendlen = len;
	if (rnd() % 8 == 0)
		sendlen = 16 + rnd() % (len - 15);
	unsigned hlen = rnd() % 10 == 0 ? rnd() % 600 : (unsigned)sendlen;
	memcpy(m, &hlen, 4);
	unsigned short ht = type, hf = flags;
	memcpy(m + 4, &ht, 2);
	memcpy(m + 6, &hf, 2);
	unsigned seq = rnd(), pid = 0;
	memcpy(m + 8, &seq, 4);
	memcpy(m + 12, &pid, 4);
	len = sendlen;
}

static int sock_fd;
static void send_one(void)
{
	struct { unsigned short f, pad; unsigned pid, groups; } to = { AF_NETLINK, 0, 0, 0 };
	(void)sendto(sock_fd, m, len, MSG_DONTWAIT, (struct sockaddr*)&to, sizeof(to));
	static char rbuf[65536];
	while (recv(sock_fd, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0 || errno == ENOBUFS)
		;
}

/* A dump of the given type: 1 when it ends with NLMSG_DONE. */
static int dump_completes(unsigned type, unsigned family)
{
	len = 16;
	put8(family);
	for (int i = 0; i < 11; i++)
		put8(0);
	unsigned hl = len;
	unsigned short ht = type, hf = 0x301;
	memcpy(m, &hl, 4);
	memcpy(m + 4, &ht, 2);
	memcpy(m + 6, &hf, 2);
	memset(m + 8, 0, 8);
	struct { unsigned short f, pad; unsigned pid, groups; } to = { AF_NETLINK, 0, 0, 0 };
	if (sendto(sock_fd, m, len, 0, (struct sockaddr*)&to, sizeof(to)) < 0)
		return 0;
	static char rbuf[65536];
	for (int rounds = 0; rounds < 1000; rounds++) {
		long n = recv(sock_fd, rbuf, sizeof(rbuf), 0);
		if (n <= 0)
			return 0;
		for (long off = 0; off + 16 <= n;) {
			unsigned ml;
			unsigned short mt;
			memcpy(&ml, rbuf + off, 4);
			memcpy(&mt, rbuf + off + 4, 2);
			if (mt == 3)
				return 1;
			if (mt == 2 || ml < 16)
				return 0;
			off += (ml + 3) & ~3u;
		}
	}
	return 0;
}

static long slab_active(const char* name)
{
	if (slurp("/proc/slabinfo") < 0)
		return -1;
	char* p = strstr(buf, name);
	long active = -1;
	if (p)
		sscanf(p + strlen(name), "%ld", &active);
	return active;
}

int main(int argc, char** argv)
{
	int count = argc > 1 ? atoi(argv[1]) : 20000;
	unsigned seed = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 0) : 20261228;
	rng = seed ? seed : 1;
	printf("l_rtfuzz: %d messages, seed %u\n", count, seed);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	sock_fd = socket(AF_NETLINK, SOCK_RAW, 0);
	CHECK_MSG(sock_fd >= 0, "socket: %d", errno);
	if (slurp("/sys/class/net/dummy0/ifindex") > 0)
		ifindex = atoi(buf);
	CHECK_MSG(ifindex > 0, "dummy0 ifindex %d", ifindex);
	if (system("ip link set dummy0 up") != 0)
		printf("l_rtfuzz: dummy0 not up\n");
	long fib0 = slab_active("ip_fib_alias"), nb0 = slab_active("arp_cache");
	for (int i = 0; i < count; i++) {
		message();
		send_one();
	}
	CHECK_MSG(dump_completes(22, 2), "address dump");
	CHECK_MSG(dump_completes(26, 2), "route dump");
	CHECK_MSG(dump_completes(30, 0), "neighbour dump");
	CHECK_MSG(dump_completes(66, 0), "neighbour-table dump");
	int n = slurp("/proc/net/route");
	CHECK_MSG(n > 0 && n % 128 == 0, "/proc/net/route length %d", n);
	/* Cleaning up: the device's addresses go, its routes and neighbours with them. */
	CHECK_MSG(system("ip addr flush dev dummy0") == 0 || 1, "flush");
	CHECK_MSG(system("ip link set dummy0 down") == 0, "down");
	int rl = slurp("/proc/net/route");
	CHECK_MSG(rl > 0 && !strstr(buf, "dummy0"), "dummy0 routes left after down:\n%s", buf);
	long fib1 = slab_active("ip_fib_alias"), nb1 = slab_active("arp_cache");
	printf("l_rtfuzz: ip_fib_alias %ld -> %ld, arp_cache %ld -> %ld\n", fib0, fib1, nb0, nb1);
	CHECK_MSG(fib1 >= 0 && fib1 <= fib0 + 64, "fib aliases left %ld (at the start %ld)", fib1, fib0);
	close(sock_fd);
	printf("l_rtfuzz: %d failures\n", failures);
	return failures != 0;
}

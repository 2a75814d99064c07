/* Seeded random input for the device layer.
 * Frames: writes of 0 to 65535 bytes to a tap with the virtual-network
 * header (random flags, segmentation types and sizes, header lengths and
 * checksum places, in range and out of it), with every EtherType, among
 * them IPv4 TCP and UDP packets the stack forwards to a second tap that
 * segments and sums nothing; and to a tun with packet information.
 * Accepted writes must be counted in rx_packets one for one, refusals at
 * most once each in rx_dropped/rx_frame_errors, and what reached the
 * second tap in its tx_packets.
 * Link messages: random new, set, delete and get requests of routing
 * netlink (index, flags, change mask, attributes of every type with
 * random lengths, nested link information) aimed at dummy links of the
 * run's own; afterwards the dump still lists lo and dummy0, every link the
 * run made can be deleted, and the socket buffers are back.
 *   l_tunfuzz FRAMES LINK-MESSAGES SEED */
#include "tap_probe.h"

long send(int, const void*, unsigned long, int);
int setsockopt(int, int, int, const void*, socklen_t);
unsigned if_nametoindex(const char*);
int mount(const char*, const char*, const char*, unsigned long, const void*);
long recv(int, void*, unsigned long, int);
enum { AF_INET = 2, AF_NETLINK = 16, NETLINK_ROUTE = 0, SIOCSARP = 0x8955 };

/* One generator state feeds the frame run and then the link run, so one extra draw anywhere
   changes all the input after it. */
static unsigned long long rng;
static unsigned rnd(void)
{
	/* A 64-bit linear congruential step. The low bits of such a state repeat with short periods,
	   so the top 31 are returned; the result never has bit 31 set and stays non-negative when cast
	   to int. */
	rng = rng * 6364136223846793005ull + 1442695040888963407ull;
	return (unsigned)(rng >> 33);
}
/* Gives 0 to n - 1, and n must not be 0. As a condition, pick(3) is true two times in three and
   pick(8) seven in eight, so the usual value stands in the true branch. */
static unsigned pick(unsigned n) { return rnd() % n; }

/* The first number after the cache's name in /proc/slabinfo is its count of active objects.
   Returns -1 when the file can't be read or the name isn't in it. Overwrites the shared buf. */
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

/* Returns the bytes written, so writing "1" succeeds with 1; a failed open gives -errno and a
   failed write -1. */
static int write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = (int)write(fd, text, strlen(text));
	close(fd);
	return n;
}

static void put16(unsigned char* p, unsigned v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

static unsigned char a_mac[6];
static const unsigned short ethertypes[] = { 0x0800, 0x0806, 0x86dd, 0x8100, 0x88a8, 0x88b5, 0x0842, 0x8035,
	0x0004, 0x05dc, 0x0600, 0xffff };

/* A virtual-network header: mostly sane, often not. */
static void vnet(unsigned char* h, int frame_len)
{
	/* One header in four stays all zero and asks for no offload, two are mostly plausible, and one
	   (r == 3) probes the edges. */
	unsigned r = pick(4);
	memset(h, 0, 10);
	if (r == 0)
		return;
	h[0] = (unsigned char)(pick(3) ? 1 : rnd());
	h[1] = (unsigned char)(pick(2) ? (pick(2) ? 1 : 0x81) : rnd());
	/* The sane values describe TCP over IPv4 in Ethernet: 14 + 20 + 20 = 54 bytes of headers, the
	   checksum counted from byte 34, its field 16 bytes into the TCP header. Draws from 70000 can
	   pass 65535 and wrap when stored: 66000 becomes 464. */
	unsigned hdr_len = pick(3) ? 54 : pick(70000);
	unsigned gso_size = pick(3) ? 1 + pick(1500) : (pick(2) ? 0 : rnd());
	unsigned cs = pick(3) ? 34 : pick(70000), co = pick(3) ? 16 : pick(70000);
	if (r == 3) {
		hdr_len = rnd() & 0xffff;
		/* Starts the checksum at the frame's end or up to three bytes before it: for 100 bytes, 97
		   to 100. A frame shorter than the amount subtracted wraps to a value near 65535. */
		cs = (unsigned)frame_len - pick(4);
		co = rnd() & 0xffff;
	}
	/* These fields go out in the machine's byte order, unlike the packet fields that put16 writes
	   high byte first. */
	memcpy(h + 2, &(unsigned short){ (unsigned short)hdr_len }, 2);
	memcpy(h + 4, &(unsigned short){ (unsigned short)gso_size }, 2);
	memcpy(h + 6, &(unsigned short){ (unsigned short)cs }, 2);
	memcpy(h + 8, &(unsigned short){ (unsigned short)co }, 2);
}

/* A frame after the header: IPv4 TCP/UDP to the far side now and then,
 * otherwise any EtherType with noise. */
static int frame(unsigned char* f)
{
	int len;
	switch (pick(10)) {
	case 0:
		/* Shorter than an Ethernet header, 0 to 13 bytes; such a frame goes out as pure noise. */
		len = (int)pick(14);
		break;
	case 1:
		/* At most 14 + 65510 = 65524 bytes, so with the 10-byte header the write stays under 65535
		   and inside wbuf. */
		len = 14 + (int)pick(65535 - 14 - 10);
		break;
	default:
		len = 14 + (int)pick(1600);
	}
	for (int i = 0; i < len; i++)
		f[i] = (unsigned char)rnd();
	if (len < 14)
		return len;
	/* Half the frames carry the tap's own address, which the stack needs to see before it will
	   route a packet; the others keep a random destination. */
	if (pick(2))
		memcpy(f, a_mac, 6);
	/* Clears the group bit of the source address, since a multicast source is not valid. */
	f[6] &= 0xfe;
	/* 54 bytes make room for the Ethernet, IPv4 and TCP headers, so the writes below stay within
	   the frame. */
	if (pick(3) == 0 && len >= 54) {
		put16(f + 12, 0x0800);
		unsigned char* ip = f + 14;
		ip[0] = pick(6) ? 0x45 : (unsigned char)(0x40 | pick(16));
		put16(ip + 2, pick(4) ? (unsigned)(len - 14) : rnd());
		/* Either "don't fragment" alone, or a random fragment offset and "more fragments" bit with
		   the top two bits clear. */
		put16(ip + 6, pick(2) ? 0x4000 : rnd() & 0x3fff);
		/* A time to live of 1 runs out at the forwarding step, so that path is exercised too. */
		ip[8] = (unsigned char)(1 + pick(64));
		ip[9] = pick(2) ? 6 : 17;
		ip[12] = 10, ip[13] = 60, ip[14] = 0, ip[15] = 2;
		ip[16] = 10, ip[17] = 61, ip[18] = 0, ip[19] = (unsigned char)(2 + pick(3));
		unsigned s = 0;
		/* The checksum field has to be zero while the header is summed. */
		ip[10] = ip[11] = 0;
		for (int i = 0; i < 20; i += 2)
			s += (unsigned)(ip[i] << 8 | ip[i + 1]);
		while (s >> 16)
			s = (s & 0xffff) + (s >> 16);
		put16(ip + 10, ~s & 0xffff);
		f[14 + 32] = (unsigned char)(pick(3) ? 0x50 : rnd());   /* TCP data offset */
	} else {
		put16(f + 12, pick(2) ? ethertypes[pick(sizeof(ethertypes) / sizeof(ethertypes[0]))] : rnd() & 0xffff);
	}
	return len;
}

static unsigned char wbuf[10 + 65536], rbuf[70000];

/* Reads the interface counters before and after the run and compares their growth with its own
   tally of writes and reads. a takes frames with the virtual-network header, b is the far side of
   the forwarding, t takes packets with packet information. */
static void fuzz_frames(long count)
{
	int a = tun_open(), b = tun_open(), t = tun_open();
	CHECK_MSG(tun_bind(a, "zfz0", IFF_TAP | IFF_NO_PI | IFF_VNET_HDR, 0) == 0, "tap with header");
	CHECK_MSG(tun_bind(b, "zfz1", IFF_TAP | IFF_NO_PI, 0) == 0, "far tap");
	CHECK_MSG(tun_bind(t, "zfz2", IFF_TUN, 0) == 0, "tun");
	struct ifreq hw;
	memset(&hw, 0, sizeof(hw));
	CHECK_MSG(ioctl(a, SIOCGIFHWADDR, &hw) == 0, "address");
	memcpy(a_mac, hw.u.hw.data, 6);
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(set_up(s, "zfz0") == 0 && set_up(s, "zfz1") == 0 && set_up(s, "zfz2") == 0, "up");
	CHECK_MSG(system("ip addr add 10.60.0.1/24 dev zfz0 && ip addr add 10.61.0.1/24 dev zfz1 && "
		     "ip addr add 10.62.0.1/24 dev zfz2") == 0, "addresses");
	CHECK_MSG(write_file("/proc/sys/net/ipv4/ip_forward", "1") == 1, "forwarding on");
	/* Fixed neighbours on the far side: forwarded packets leave at once. */
	int in = socket(AF_INET, SOCK_DGRAM, 0);
	for (int h = 2; h <= 4; h++) {
		struct {
			unsigned short family, port;
			unsigned char addr[4], zero[8];
			unsigned short hfamily;
			unsigned char hdata[14];
			int flags;
			unsigned char mask[16];
			char dev[16];
		} ar;
		memset(&ar, 0, sizeof(ar));
		ar.family = AF_INET;
		ar.addr[0] = 10, ar.addr[1] = 61, ar.addr[3] = (unsigned char)h;
		ar.hfamily = 1;
		ar.hdata[0] = 2, ar.hdata[5] = (unsigned char)h;
		/* The permanent and complete flags together, so no address resolution is started for these
		   hosts. */
		ar.flags = 0x06;
		strcpy(ar.dev, "zfz1");
		CHECK_MSG(ioctl(in, SIOCSARP, &ar) == 0, "neighbour %d: %d", h, errno);
	}
	/* Index 0 is the tap and 1 the tun, the same as the variable tun in the loop. Only growth is
	   compared, because traffic may have been counted while the interfaces came up. */
	long rx0[2] = { stat_of("zfz0", "rx_packets"), stat_of("zfz2", "rx_packets") };
	long err0[2] = { stat_of("zfz0", "rx_dropped") + stat_of("zfz0", "rx_frame_errors"),
		stat_of("zfz2", "rx_dropped") + stat_of("zfz2", "rx_frame_errors") };
	long tx0 = stat_of("zfz1", "tx_packets");
	long taken[2] = { 0, 0 }, refused[2] = { 0, 0 }, out = 0, back = 0;
	for (long i = 0; i < count; i++) {
		int tun = pick(5) == 0;
		int len;
		if (tun) {
			/* A quarter of the tun writes are 0 to 5 bytes long, on both sides of the 4-byte
			   packet information. */
			len = (int)pick(4) == 0 ? (int)pick(6) : 4 + (int)pick(1600);
			for (int k = 0; k < len; k++)
				wbuf[k] = (unsigned char)rnd();
			if (len >= 4)
				put16(wbuf + 2, pick(2) ? 0x0800 : rnd());
		} else {
			/* The frame comes first because vnet needs its length to place offsets near the end. */
			len = frame(wbuf + 10);
			vnet(wbuf, len);
			/* One write in twenty is cut by 1 to 10 bytes: a 100-byte frame goes out as 100 to 109
			   bytes instead of 110, while its header still describes the full frame. */
			len += pick(20) ? 10 : (int)pick(10);
		}
		if (write(tun ? t : a, wbuf, (size_t)len) == len)
			taken[tun]++;
		else
			refused[tun]++;
		/* Emptied after each write so that the read queue doesn't fill and drop packets, which
		   would upset the comparison with tx_packets. These loops end only when a read returns 0
		   or less, so the descriptors must not block. */
		while (read(b, rbuf, sizeof(rbuf)) > 0)
			out++;
		while (read(a, rbuf, sizeof(rbuf)) > 0 || read(t, rbuf, sizeof(rbuf)) > 0)
			back++;
	}
	printf("l_tunfuzz: tap %ld taken %ld refused, tun %ld taken %ld refused, %ld forwarded, %ld answered\n",
		taken[0], refused[0], taken[1], refused[1], out, back);
	static const char* devs[2] = { "zfz0", "zfz2" };
	for (int k = 0; k < 2; k++) {
		long err = stat_of(devs[k], "rx_dropped") + stat_of(devs[k], "rx_frame_errors") - err0[k];
		CHECK_MSG(stat_of(devs[k], "rx_packets") - rx0[k] == taken[k], "%s: rx_packets grew %ld for %ld taken", devs[k],
			stat_of(devs[k], "rx_packets") - rx0[k], taken[k]);
		CHECK_MSG(err >= 0 && err <= refused[k], "%s: %ld errors counted for %ld refused", devs[k], err, refused[k]);
	}
	CHECK_MSG(stat_of("zfz1", "tx_packets") - tx0 == out, "far tap sent %ld, %ld read",
		stat_of("zfz1", "tx_packets") - tx0, out);
	CHECK_MSG(write_file("/proc/sys/net/ipv4/ip_forward", "0") == 1, "forwarding off");
	close(in);
	close(s);
	close(a);
	close(b);
	close(t);
	CHECK_MSG(!exists("zfz0") && !exists("zfz1") && !exists("zfz2"), "interfaces gone with their files");
}

/* --- routing netlink link messages ----------------------------------------- */

static int put_attr(unsigned char* p, int type, const void* data, int len)
{
	/* The stored length covers the 4-byte header and the data but not the padding, while the
	   return value includes it: 6 data bytes store 10 and advance by 12. Padding bytes are left as
	   they were. */
	unsigned short h[2] = { (unsigned short)(4 + len), (unsigned short)type };
	memcpy(p, h, 4);
	if (len > 0)
		memcpy(p + 4, data, (size_t)len);
	return (4 + len + 3) & ~3;
}

/* Some names are meant to be refused: 16 characters leave no room for the terminator, and a space
   or a slash is not allowed. "%d" asks the kernel to fill in a number. The common prefix lets the
   cleanup recognise the links. */
static const char* names[] = { "zfzd0", "zfzd1", "zfzd%d", "zfzd2", "", "zfzd012345678901", "zfz d", "zfzd/1" };

/* Builds a 16-byte netlink header, a 16-byte link record (family at 16, index at 20, flags at 24,
   change mask at 28) and up to five attributes. An attribute takes at most 28 bytes, so the
   message ends by 32 + 5 * 28 = 172, well inside the caller's 1024. Returns the bytes to send,
   whatever length the header claims. */
static int random_link_message(unsigned char* m, const int* indexes)
{
	static const unsigned short types[] = { 16, 17, 18, 19 };
	memset(m, 0, 32);
	unsigned short type = pick(8) ? types[pick(4)] : (unsigned short)(16 + pick(64));
	unsigned short flags = (unsigned short)(1 | (pick(2) ? 0x400 : 0) | (pick(4) ? 0 : 0x200) | (pick(8) ? 0 :
		rnd() & 0xfff0) | (pick(3) ? 4 : 0));
	/* The two bits that turn a get request into a dump of all links. */
	if (type == 18 && pick(2))
		flags |= 0x300;
	memcpy(m + 4, &type, 2);
	memcpy(m + 6, &flags, 2);
	m[16] = (unsigned char)(pick(8) ? 0 : rnd());
	int index = pick(4) ? indexes[pick(3)] : (int)rnd();
	memcpy(m + 20, &index, 4);
	unsigned fl = pick(2) ? 1 : rnd(), ch = pick(2) ? 1 : rnd();
	memcpy(m + 24, &fl, 4);
	memcpy(m + 28, &ch, 4);
	int len = 32;
	int nattr = (int)pick(6);
	for (int i = 0; i < nattr && len < 900; i++) {
		int at = (int)pick(36) | (pick(8) ? 0 : 0x8000);
		unsigned char data[80];
		int dl = (int)pick(24);
		for (int k = 0; k < dl; k++)
			data[k] = (unsigned char)rnd();
		/* The mask drops the nested flag 0x8000; without it a flagged name attribute would keep
		   its random bytes and could name a link outside the run's prefix. */
		if ((at & 0x7fff) == 3) {   /* names stay the run's own */
			const char* n = names[pick(sizeof(names) / sizeof(names[0]))];
			/* Sends the name with or without its terminating zero. */
			dl = (int)strlen(n) + (int)pick(2);
			memcpy(data, n, strlen(n) + 1);
		} else if ((at & 0x7fff) == 18) {
			unsigned char kind[32];
			int kl = put_attr(kind, 1, pick(3) ? "dummy" : "nosuch", 6 + (int)pick(2) - 1);
			if (pick(3))
				kl += put_attr(kind + kl, (int)pick(4), data, (int)pick(8));
			memcpy(data, kind, (size_t)kl);
			/* One time in six the nested block is cut short, possibly in the middle of an inner
			   attribute. */
			dl = pick(6) ? kl : (int)pick((unsigned)kl + 1);
		}
		len += put_attr(m + len, at, data, dl);
		/* (dl + 7) & ~3 is the size put_attr just added, so the step back lands on this
		   attribute's length field: for dl = 6, 12 bytes back. */
		if (pick(16) == 0)   /* an attribute length that lies */
			memcpy(m + len - ((dl + 7) & ~3), &(unsigned short){ (unsigned short)rnd() }, 2);
	}
	unsigned total = pick(16) ? (unsigned)len : (unsigned)pick((unsigned)len + 8);
	memcpy(m, &total, 4);
	return len;
}

/* Expects an empty receive queue, since an old error or acknowledgement (type 2) would be taken
   for the end of the dump. Returns 1 only when both names were seen before the end. */
static int dump_has_lo_and_dummy0(int s)
{
	unsigned char req[32];
	memset(req, 0, sizeof(req));
	unsigned len = 32;
	memcpy(req, &len, 4);
	unsigned short type = 18, flags = 0x301;
	memcpy(req + 4, &type, 2);
	memcpy(req + 6, &flags, 2);
	if (send(s, req, 32, 0) != 32)
		return 0;
	int lo = 0, d0 = 0;
	for (;;) {
		long n = recv(s, rbuf, sizeof(rbuf), 0);
		if (n <= 0)
			return 0;
		for (long off = 0; off + 16 <= n;) {
			unsigned ml;
			unsigned short mt;
			memcpy(&ml, rbuf + off, 4);
			memcpy(&mt, rbuf + off + 4, 2);
			if (mt == 3 || mt == 2)
				return lo && d0;
			/* Offset 36 is 16 + 16 + 4, the data of the first attribute, which holds the name.
			   Comparing the terminating zero as well keeps "lo" from matching a longer name. */
			lo |= !memcmp(rbuf + off + 36, "lo", 3);
			d0 |= !memcmp(rbuf + off + 36, "dummy0", 7);
			/* A length below the header size, such as 0, would keep the loop on the same spot. */
			if (ml < 16)
				return 0;
			off += (ml + 3) & ~3u;
		}
	}
}

static void fuzz_links(long count)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	CHECK_MSG(s >= 0, "routing socket %d", errno);
	int big = 1 << 18;
	/* Level 1, option 8 is the socket's receive buffer size. */
	setsockopt(s, 1, 8, &big, sizeof(big));
	CHECK_MSG(system("ip link add zfzd0 type dummy") == 0, "zfzd0");
	/* An index to aim at for zfzd0, zfzd1 and a fixed 1000. The first is not refreshed, so it may
	   name a link the run has already deleted. */
	int idx[3] = { (int)if_nametoindex("zfzd0"), 0, 1000 };
	unsigned char m[1024];
	long answered = 0;
	for (long i = 0; i < count; i++) {
		/* zfzd1 can come and go during the run, so it is looked up again; the index is 0 while it
		   doesn't exist. */
		idx[1] = (int)if_nametoindex("zfzd1");
		int len = random_link_message(m, idx);
		/* Never at lo or dummy0. */
		int index;
		memcpy(&index, m + 20, 4);
		/* Skipped messages still count towards the number of rounds. */
		if (index == 1 || index == 2)
			continue;
		if (send(s, m, (unsigned long)len, MSG_DONTWAIT) >= 0)
			while (recv(s, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0)
				answered++;
	}
	printf("l_tunfuzz: %ld link messages, %ld answers\n", count, answered);
	/* Leftover answers must go before the dump, which shares this socket. */
	while (recv(s, rbuf, sizeof(rbuf), MSG_DONTWAIT) > 0)
		;
	CHECK_MSG(dump_has_lo_and_dummy0(s), "dump after the run");
	/* Whatever the run made goes again. */
	CHECK_MSG(slurp("/proc/net/dev") > 0, "/proc/net/dev");
	char made[64][16];
	int nmade = 0;
	for (char* p = strstr(buf, "zfz"); p && nmade < 64; p = strstr(p + 1, "\nzfz")) {
		while (*p == '\n' || *p == ' ')
			p++;
		int k = 0;
		while (p[k] && p[k] != ':' && k < 15)
			k++;
		memcpy(made[nmade], p, (size_t)k);
		made[nmade++][k] = 0;
	}
	for (int k = 0; k < nmade; k++) {
		char cmd[96];
		snprintf(cmd, sizeof(cmd), "ip link del '%.15s'", made[k]);
		CHECK_MSG(system(cmd) == 0, "%s", cmd);
	}
	/* Reads the file again, because buf still holds the listing from before the deletions. */
	CHECK_MSG(slurp("/proc/net/dev") > 0 && !strstr(buf, "zfz"), "links left: %s", buf);
	close(s);
}

int main(int argc, char** argv)
{
	long frames = argc > 1 ? atol(argv[1]) : 3000;
	long links = argc > 2 ? atol(argv[2]) : 3000;
	/* The same seed repeats the same draws, but the link messages continue from where the frames
	   stopped, so repeating them needs the same frame count too. Base 0 also accepts hexadecimal. */
	unsigned long long seed = argc > 3 ? strtoull(argv[3], 0, 0) : 1;
	rng = seed;
	printf("l_tunfuzz: %ld frames, %ld link messages, seed %llu\n", frames, links, seed);
	mkdir("/proc", 0555);
	/* Has to be mounted before slab_active takes its first reading. */
	mount("proc", "/proc", "proc", 0, 0);
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	tun_make_node();
	long skb0 = slab_active("skbuff_head_cache");
	fuzz_frames(frames);
	fuzz_links(links);
	/* Buffers cached per processor count as active: allow for them. */
	long skb1 = slab_active("skbuff_head_cache");
	CHECK_MSG(skb0 >= 0 && skb1 >= 0 && skb1 <= skb0 + 256, "skbuff_head_cache %ld, at the start %ld", skb1, skb0);
	printf("l_tunfuzz: %d failures\n", failures);
	return failures != 0;
}

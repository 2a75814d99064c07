/* The ethtool requests of the pcnet32 driver on QEMU's pcnet device (eth0)
 * from user space, through SIOCETHTOOL on a packet socket: driver
 * information with the bus name /sys/class/net/eth0/device names, ring
 * sizes rounded and bounded, the register dump, the offline self-test on
 * the running interface, its string, identify, the permanent address, link
 * settings refused by a chip without MII, the link, who may ask what, the
 * interrupt line in /proc/interrupts, and the address filter that
 * packet-socket memberships program.  (Debian's ethtool makes the
 * same requests in pcnet32_ethtool.sh.)  The ABI is declared here (no
 * kernel headers). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "probe_check.h"

int socket(int, int, int);
int mount(const char*, const char*, const char*, unsigned long, const void*);
int ioctl(int, unsigned long, ...);
int setsockopt(int, int, int, const void*, unsigned);
int close(int);

#define AF_PACKET 17
#define SOCK_DGRAM 2
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCETHTOOL 0x8946
#define SIOCGIFINDEX 0x8933
#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define IFF_UP 0x1
#define IFF_RUNNING 0x40

struct ifreq_k {
	char name[16];
	union {
		short flags;
		void* data;
		char pad[16];
	} u;
};

/* The layout has to match the kernel's record byte for byte: 4 + 5 * 32 + 12 + 5 * 4 = 196 bytes. */
struct drvinfo {
	unsigned cmd;
	char driver[32], version[32], fw_version[32], bus_info[32], reserved1[32], reserved2[12];
	unsigned n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
struct ringparam {
	unsigned cmd, rx_max, rx_mini_max, rx_jumbo_max, tx_max, rx, rx_mini, rx_jumbo, tx;
};
struct value {
	unsigned cmd, data;
};
struct packet_mreq {
	int ifindex;
	unsigned short type, alen;
	unsigned char address[8];
};


/* Opened once in main and used by the helpers for their ioctls, including those made after root
   rights are dropped. */
static int sock;

/* Each record starts with its command number, and the kernel writes the answer back into the same
   record. Failure comes back as a negative errno. */
static int ethtool(void* rec)
{
	struct ifreq_k r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "eth0");
	r.u.data = rec;
	return ioctl(sock, SIOCETHTOOL, &r) < 0 ? -errno : 0;
}

static int flags(void)
{
	struct ifreq_k r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "eth0");
	/* The cast keeps a flag word with bit 15 set from turning negative and passing for an errno. */
	return ioctl(sock, SIOCGIFFLAGS, &r) < 0 ? -errno : (unsigned short)r.u.flags;
}

static struct {
	unsigned cmd, version, len;
	unsigned short words[136];
} regs;

static int dump(void)
{
	/* The length says how much room there is and is overwritten by the answer, so it is set anew
	   for each dump: 136 words of 2 bytes, 272 in all. */
	regs.cmd = 4;
	regs.len = sizeof regs.words;
	return ethtool(&regs);
}

/* The logical address filter (CSR8-11) and CSR15 from the dump. */
static void filter_words(unsigned short f[4], unsigned short* csr15)
{
	/* Eight words come before the CSRs in the dump, so CSR n is word 8 + n: CSR8 is word 16 and
	   CSR15 word 23. */
	CHECK_MSG(dump() == 0, "register dump");
	for (int i = 0; i < 4; i++)
		f[i] = regs.words[8 + 8 + i];
	*csr15 = regs.words[8 + 15];
}

static int membership(int s, int opt, int ifindex, unsigned short type, const unsigned char* group)
{
	struct packet_mreq m;
	memset(&m, 0, sizeof m);
	m.ifindex = ifindex;
	m.type = type;
	/* Only a multicast group carries an address; the promiscuous and all-multicast types pass none
	   and a length of 0. */
	m.alen = group ? 6 : 0;
	if (group)
		memcpy(m.address, group, 6);
	return setsockopt(s, SOL_PACKET, opt, &m, sizeof m) < 0 ? -errno : 0;
}

/* Packet-socket memberships program the chip: a multicast group sets the
 * filter bit its CRC selects (01:00:5E:00:00:01: bit 6 of CSR11), all
 * multicast opens the whole filter, promiscuous mode sets CSR15 bit 15;
 * each goes when its socket drops it or closes. */
static void memberships(void)
{
	static const unsigned char group[6] = { 0x01, 0x00, 0x5E, 0x00, 0x00, 0x01 };
	struct ifreq_k r;
	memset(&r, 0, sizeof r);
	strcpy(r.name, "eth0");
	CHECK_MSG(ioctl(sock, SIOCGIFINDEX, &r) == 0, "index of eth0: %d", errno);
	int idx;
	/* The union has no integer member, so the index is copied out of its first bytes. */
	memcpy(&idx, &r.u, sizeof idx);
	unsigned short f[4], c15;
	filter_words(f, &c15);
	/* The later checks compare exact filter words, so they need a chip with no groups set at this
	   point. */
	CHECK_MSG(!f[0] && !f[1] && !f[2] && !f[3] && !(c15 & 0x8000), "filter at the start %04x %04x %04x %04x %04x", f[0],
		f[1], f[2], f[3], c15);
	/* A separate socket holds the memberships, so that closing it can release them while sock
	   stays open for reading the dump. */
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(membership(s, PACKET_ADD_MEMBERSHIP, idx, 0, group) == 0, "join the group: %d", errno);
	filter_words(f, &c15);
	/* Bit 6 of the fourth word is bit 3 * 16 + 6 = 54 of the 64-bit filter, and no other bit may
	   be set. */
	CHECK_MSG(!f[0] && !f[1] && !f[2] && f[3] == 1u << 6, "filter with the group %04x %04x %04x %04x", f[0], f[1], f[2], f[3]);
	CHECK_MSG(membership(s, PACKET_ADD_MEMBERSHIP, idx, 2, 0) == 0, "all multicast: %d", errno);
	filter_words(f, &c15);
	CHECK_MSG(f[0] == 0xFFFF && f[1] == 0xFFFF && f[2] == 0xFFFF && f[3] == 0xFFFF, "filter with all multicast %04x %04x %04x %04x",
		f[0], f[1], f[2], f[3]);
	CHECK_MSG(membership(s, PACKET_DROP_MEMBERSHIP, idx, 2, 0) == 0, "all multicast dropped: %d", errno);
	filter_words(f, &c15);
	/* Dropping all multicast must bring back the single group bit, not an empty filter: the group
	   is still joined. */
	CHECK_MSG(f[3] == 1u << 6 && !f[0], "filter after all multicast %04x %04x", f[0], f[3]);
	CHECK_MSG(membership(s, PACKET_ADD_MEMBERSHIP, idx, 1, 0) == 0, "promiscuous: %d", errno);
	filter_words(f, &c15);
	CHECK_MSG(c15 & 0x8000, "CSR15 in promiscuous mode %04x", c15);
	close(s);   /* both memberships go with the socket */
	filter_words(f, &c15);
	CHECK_MSG(!f[0] && !f[1] && !f[2] && !f[3] && !(c15 & 0x8000), "filter after the close %04x %04x %04x %04x %04x", f[0],
		f[1], f[2], f[3], c15);
}

static int set_rings(unsigned rx, unsigned tx, unsigned mini)
{
	/* The initialiser follows the order of the record: command, four maxima, then rx, mini, jumbo
	   and tx. The parameters of this function are in a different order. */
	struct ringparam p = { 17, 0, 0, 0, 0, rx, mini, 0, tx };
	return ethtool(&p);
}

static void get_rings(unsigned* rx, unsigned* tx)
{
	struct ringparam p = { 16 };
	CHECK_MSG(ethtool(&p) == 0, "get ring sizes");
	CHECK_MSG(p.rx_max == 512 && p.tx_max == 512, "maxima %u %u", p.rx_max, p.tx_max);
	*rx = p.rx;
	*tx = p.tx;
}

int main(void)
{
	static const unsigned char mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	CHECK_MSG(mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY, "mount /proc: %d", errno);
	CHECK_MSG(mount("sysfs", "/sys", "sysfs", 0, 0) == 0 || errno == EBUSY, "mount /sys: %d", errno);
	sock = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(sock >= 0, "packet socket: %d", errno);
	if (sock < 0)
		return 1;
	/* The flags are written without reading them first, so IFF_UP is the only one asked for. The
	   self-test and the filter checks below need the interface running. */
	struct ifreq_k up;
	memset(&up, 0, sizeof up);
	strcpy(up.name, "eth0");
	up.u.flags = IFF_UP;
	CHECK_MSG(ioctl(sock, SIOCSIFFLAGS, &up) == 0, "up: %d", errno);

	struct drvinfo info;
	memset(&info, 0, sizeof info);
	info.cmd = 3;
	CHECK_MSG(ethtool(&info) == 0, "driver information");
	CHECK_MSG(!strcmp(info.driver, "pcnet32"), "driver %s", info.driver);
	CHECK_MSG(!strcmp(info.version, "1.35"), "version %s", info.version);
	char link[256] = "";
	/* readlink adds no terminator; the one byte held back leaves room for it. */
	long n = readlink("/sys/class/net/eth0/device", link, sizeof link - 1);
	CHECK_MSG(n > 0, "no /sys/class/net/eth0/device: %d", errno);
	if (n > 0) {
		link[n] = 0;
		/* The bus name is the last part of the link target, or the whole target when it has no
		   slash. */
		const char* bus = strrchr(link, '/') ? strrchr(link, '/') + 1 : link;
		CHECK_MSG(!strcmp(info.bus_info, bus), "bus %s, device link %s", info.bus_info, link);
	}
	CHECK_MSG(info.testinfo_len == 1, "self-test count %u", info.testinfo_len);
	CHECK_MSG(info.regdump_len == 272, "dump length %u", info.regdump_len);

	unsigned rx, tx;
	get_rings(&rx, &tx);
	CHECK_MSG(rx == 32 && tx == 16, "default rings %u %u", rx, tx);
	/* Pairs of asked and expected sizes: 100 is rounded up to the power of two 128, 1 is raised to
	   the minimum 4, 1000 is cut to the maximum 512, and 32 stays. */
	static const unsigned rows[][2] = { { 100, 128 }, { 1, 4 }, { 1000, 512 }, { 32, 32 } };
	for (unsigned i = 0; i < 4; i++) {
		CHECK_MSG(set_rings(rows[i][0], rows[i][0], 0) == 0, "set %u", rows[i][0]);
		get_rings(&rx, &tx);
		CHECK_MSG(rx == rows[i][1] && tx == rows[i][1], "asked %u, got %u %u", rows[i][0], rx, tx);
	}
	CHECK_MSG(set_rings(32, 16, 1) == -EINVAL, "a mini ring accepted");
	/* The loop left both rings at 32; the transmit ring goes back to 16. */
	CHECK_MSG(set_rings(32, 16, 0) == 0, "back to the defaults");

	CHECK_MSG(dump() == 0, "register dump");
	CHECK_MSG(regs.len == 272, "dump of %u bytes", regs.len);
	for (int i = 0; i < 3; i++) {
		/* The address is stored low byte first, so 52:54 becomes the word 0x5452. It must appear
		   both at the start of the dump and in CSR12 to CSR14, words 20 to 22. */
		unsigned short w = (unsigned short)(mac[2 * i] | (mac[2 * i + 1] << 8));
		CHECK_MSG(regs.words[i] == w, "PROM word %d %04x", i, regs.words[i]);
		CHECK_MSG(regs.words[8 + 12 + i] == w, "CSR%d %04x", 12 + i, regs.words[8 + 12 + i]);
	}
	CHECK_MSG(regs.words[130] == 0, "BCR30 word %04x", regs.words[130]);

	static struct {
		unsigned cmd, flags, reserved, len;
		unsigned long long data[1];
	} test;
	test.cmd = 26;
	test.flags = 1;   /* offline */
	test.len = 1;
	/* A non-zero start value, so that the 0 checked below must have been written by the test. */
	test.data[0] = 7;
	CHECK_MSG(ethtool(&test) == 0, "self-test");
	CHECK_MSG(test.data[0] == 0 && !(test.flags & 2), "self-test result %llu flags %u", test.data[0], test.flags);
	int f = flags();
	/* The offline test interrupts normal operation, and the interface has to be up and running
	   again when it returns. */
	CHECK_MSG(f >= 0 && (f & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING), "flags after the self-test %#x", f);

	static struct {
		unsigned cmd, set, len;
		char s[32];
	} strings;
	strings.cmd = 27;
	strings.set = 0;
	CHECK_MSG(ethtool(&strings) == 0, "strings");
	/* The single string matches the self-test count of 1 in the driver information. */
	CHECK_MSG(strings.len == 1 && !strcmp(strings.s, "Loopback test  (offline)"), "string %u %s", strings.len, strings.s);

	struct value v = { 28, 1 };
	CHECK_MSG(ethtool(&v) == 0, "identify");
	static struct {
		unsigned cmd, size;
		unsigned char data[32];
	} perm;
	perm.cmd = 32;
	/* Passes the room available, 32 bytes; the answer replaces it with the address length, 6. */
	perm.size = 32;
	CHECK_MSG(ethtool(&perm) == 0 && perm.size == 6 && !memcmp(perm.data, mac, 6), "permanent address");

	static unsigned settings[11];
	settings[0] = 1;
	CHECK_MSG(ethtool(settings) == -EOPNOTSUPP, "link settings without MII");
	settings[0] = 9;
	CHECK_MSG(ethtool(settings) == -EOPNOTSUPP, "autonegotiation restart without MII");
	/* Starts at 7, so a result of 1 can only come from the driver. */
	struct value l = { 10, 7 };
	CHECK_MSG(ethtool(&l) == 0 && l.data == 1, "link %u", l.data);
	struct value m = { 8, 0x2007 };
	CHECK_MSG(ethtool(&m) == 0, "set message level");
	m.cmd = 7;
	CHECK_MSG(ethtool(&m) == 0 && m.data == 0x2007, "message level %#x", m.data);

	/* Interrupts were taken on the device's line. */
	FILE* irq = fopen("/proc/interrupts", "r");
	CHECK_MSG(irq != 0, "/proc/interrupts");
	unsigned long count = 0;
	int found = 0;
	char line[256];
	/* A failed open is only recorded by the check, so the loop has to test the pointer itself. */
	while (irq && fgets(line, sizeof line, irq)) {
		if (strstr(line, " eth0")) {
			found = 1;
			/* Takes the first number after the colon, which is the count of the first CPU column. */
			count = strtoul(strchr(line, ':') + 1, 0, 10);
		}
	}
	if (irq)
		fclose(irq);
	CHECK_MSG(found && count > 0, "eth0 in /proc/interrupts: %d, %lu", found, count);

	/* Runs before the user id is dropped, since opening another packet socket needs privilege. */
	memberships();

	/* Anyone may read the driver information and ring sizes; only the
	 * administrator may change them. */
	CHECK_MSG(setuid(65534) == 0, "setuid");
	info.cmd = 3;
	/* The socket was opened as root, so the refusals below show that each request looks at the
	   caller's present rights and not at those of whoever opened the socket. */
	CHECK_MSG(ethtool(&info) == 0, "driver information unprivileged");
	get_rings(&rx, &tx);
	CHECK_MSG(set_rings(64, 16, 0) == -EPERM, "unprivileged ring change");
	struct value id = { 28, 1 };
	CHECK_MSG(ethtool(&id) == -EPERM, "unprivileged identify");

	printf("l_pcnet32_ethtool: %d failures\n", failures);
	return failures != 0;
}

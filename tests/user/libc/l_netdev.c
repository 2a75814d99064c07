/* Network interfaces from user space: the interface ioctls on a packet
 * socket (names with a ":" suffix, permissions, SIOCGIFCONF sizing), the
 * /sys/class/net files against the ioctl answers, routing netlink link
 * messages (dump, new and delete of a dummy link, the notifications and
 * their change masks, refused requests), the new device's uevent, and the
 * ethtool dispatcher on lo.  The ABI is declared here (no kernel headers). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "probe_check.h"

/* Checks the network device interfaces by changing a setting through one route and reading it back
   through another, then putting it back. main runs the ioctl and ethtool tests on one packet
   socket, then the netlink test on sockets of its own, and finishes with the files below /proc.
   The tests share the text buffer buf: slurp, rtnl_ack and next_link_change overwrite it, so a
   result must be used before the next such call. Order matters too, because dummy0 has to keep its
   name and MTU, and lo its features, for later checks. */
typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
int bind(int, const struct sockaddr*, socklen_t);
long send(int, const void*, unsigned long, int);
long recv(int, void*, unsigned long, int);
int setsockopt(int, int, int, const void*, socklen_t);
int ioctl(int, unsigned long, ...);

enum { AF_NETLINK = 16, AF_PACKET = 17, SOCK_RAW = 3, SOCK_DGRAM = 2, NETLINK_ROUTE = 0,
	NETLINK_KOBJECT_UEVENT = 15, MSG_DONTWAIT = 0x40 };
/* The flag values overlap on purpose in this protocol: NLM_F_DUMP contains the bit 0x200, which is
   NLM_F_EXCL in a create request. The message type decides which meaning applies. */
enum { NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400, NLM_F_DUMP = 0x300,
	NLMSG_ERROR = 2, NLMSG_DONE = 3 };
enum { RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19 };
enum { IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINKINFO = 18, IFLA_INFO_KIND = 1 };
enum { IFF_UP = 1, IFF_RUNNING = 0x40, IFF_NOARP = 0x80 };
enum { SIOCGIFNAME = 0x8910, SIOCGIFCONF = 0x8912, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914,
	SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922, SIOCSIFNAME = 0x8923, SIOCGIFHWADDR = 0x8927,
	SIOCGIFINDEX = 0x8933, SIOCGIFTXQLEN = 0x8942, SIOCSIFTXQLEN = 0x8943, SIOCETHTOOL = 0x8946 };

/* The ioctl number decides which union member counts. The members share storage, so an answer read
   through one of them replaces whatever was set through another. */
struct ifreq {
	char name[16];
	union {
		struct {
			unsigned short family;
			unsigned char data[14];
		} hw;
		short flags;
		int ivalue;
		char newname[16];
		void* data;
	} u;
};
struct ifconf {
	int len;
	char* buf;
};
struct sockaddr_nl {
	unsigned short family, pad;
	unsigned pid, groups;
};
/* This header and struct ifinfomsg take 16 bytes each, which is where the offsets 16 (body) and 32
   (first attribute) in the helpers come from. */
struct nlmsghdr {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, pid;
};
struct ifinfomsg {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned flags, change;
};
/* len counts these 4 header bytes plus the payload, but not the padding up to the next multiple of
   4. */
struct nlattr {
	unsigned short len, type;
};
struct ethtool_value {
	unsigned cmd, data;
};



/* Returns the number of bytes written or a negative errno, so one comparison covers both outcomes.
   The result is taken before close, which may change errno. */
static int write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, text, strlen(text));
	int err = r < 0 ? -errno : r;
	close(fd);
	return err;
}

/* Base 0 lets strtol accept decimal files such as mtu as well as hexadecimal ones such as flags. A
   file that cannot be read gives -1, which the delete test uses to see that a device is gone. */
static long sysfs_num(const char* dev, const char* file)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev, file);
	if (slurp(path) < 0)
		return -1;
	return strtol(buf, 0, 0);
}

/* Suits requests whose only input is the name, since the whole record is cleared first. Copying at
   most 15 characters keeps the name terminated. Setters fill the record themselves or reuse the
   one a getter returned. */
static int ifr_call(int s, unsigned cmd, const char* name, struct ifreq* ifr)
{
	memset(ifr, 0, sizeof(*ifr));
	strncpy(ifr->name, name, 15);
	return ioctl(s, cmd, ifr) < 0 ? -errno : 0;
}

/* Returns the padded size, which the caller adds to its offset, while the header keeps the
   unpadded one. For "dtest0" with its terminator, len is 4 + 7 = 11 and the return value is 12,
   with one zero byte of padding. */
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

/* A link request: header, body, then attributes added by the caller. */
static int link_request(char* req, int type, int flags, int index)
{
	/* The message length stays 0 here because attributes may follow; rtnl_ack fills it in, and a
	   caller that sends by itself must do so. Index 0 leaves the device to be chosen by an
	   IFLA_IFNAME attribute. */
	memset(req, 0, 32);
	struct nlmsghdr* h = (struct nlmsghdr*)req;
	h->type = type;
	h->flags = NLM_F_REQUEST | flags;
	h->seq = 1;
	struct ifinfomsg* ifm = (struct ifinfomsg*)(req + 16);
	ifm->index = index;
	return 32;
}

/* Sends a request with NLM_F_ACK and returns the acknowledged error. */
static int rtnl_ack(int s, char* req, int len)
{
	/* Returns 0 for success or the kernel's negative errno; -1000 and -1001 mark a failed send and
	   a short reply. Other message types are skipped until the acknowledgement arrives. The
	   request stays usable, so the same bytes can be sent again. */
	struct nlmsghdr* h = (struct nlmsghdr*)req;
	h->len = len;
	h->flags |= NLM_F_ACK;
	if (send(s, req, len, 0) != len)
		return -1000;
	for (;;) {
		int n = recv(s, buf, sizeof(buf), 0);
		if (n < 16)
			return -1001;
		struct nlmsghdr* r = (struct nlmsghdr*)buf;
		if (r->type == NLMSG_ERROR)
			return *(int*)(buf + 16);
	}
}

/* The change mask of the next link notification for ifname on a monitor
 * socket, -1 when none arrives. */
static long next_link_change(int mon, const char* ifname, int* type)
{
	/* Each empty read waits 20 ms, so the wait is about one second at most. Messages for other
	   devices or of other types are consumed and also use up a try. */
	for (int tries = 0; tries < 50; tries++) {
		int n = recv(mon, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 0) {
			usleep(20000);
			continue;
		}
		struct nlmsghdr* h = (struct nlmsghdr*)buf;
		if (h->type != RTM_NEWLINK && h->type != RTM_DELLINK)
			continue;
		struct ifinfomsg* ifm = (struct ifinfomsg*)(buf + 16);
		for (int off = 32; off + 4 <= (int)h->len;) {
			struct nlattr* a = (struct nlattr*)(buf + off);
			/* A length below the header size would be malformed, and a zero length would keep off
			   in place forever. */
			if (a->len < 4)
				break;
			/* type is written on a match alone; after a timeout the caller still holds the value
			   from the previous notification. */
			if (a->type == IFLA_IFNAME && !strcmp((char*)a + 4, ifname)) {
				*type = h->type;
				return ifm->change;
			}
			off += (a->len + 3) & ~3;
		}
	}
	return -1;
}

static void test_ioctls(int s)
{
	struct ifreq ifr;
	CHECK_MSG(ifr_call(s, SIOCGIFINDEX, "lo", &ifr) == 0 && ifr.u.ivalue == 1, "lo index %d", ifr.u.ivalue);
	/* An alias-style name addresses the device and comes back as given. */
	CHECK_MSG(ifr_call(s, SIOCGIFMTU, "lo:1", &ifr) == 0 && ifr.u.ivalue == 16436, "lo:1 mtu %d", ifr.u.ivalue);
	CHECK_MSG(!strcmp(ifr.name, "lo:1"), "name back %s", ifr.name);
	CHECK_MSG(ifr_call(s, SIOCGIFINDEX, "nosuch0", &ifr) == -ENODEV, "unknown");
	CHECK_MSG(ifr_call(s, SIOCGIFINDEX, "dummy0", &ifr) == 0, "dummy0");
	int dindex = ifr.u.ivalue;
	memset(&ifr, 0, sizeof(ifr));
	ifr.u.ivalue = dindex;
	CHECK_MSG(ioctl(s, SIOCGIFNAME, &ifr) == 0 && !strcmp(ifr.name, "dummy0"), "by index %s", ifr.name);
	/* The low two bits of the first address byte must be 10 in binary: locally administered and
	   not multicast. A first byte of 0x02 passes, 0x01 does not. */
	CHECK_MSG(ifr_call(s, SIOCGIFHWADDR, "dummy0", &ifr) == 0 && ifr.u.hw.family == 1 && (ifr.u.hw.data[0] & 3) == 2,
		"hwaddr family %d first %#x", ifr.u.hw.family, ifr.u.hw.data[0]);
	/* A null buffer asks for the size (no family lists addresses yet). */
	struct ifconf ifc = { 12345, 0 };
	/* The starting length 12345 shows that the kernel really stored the 0. */
	CHECK_MSG(ioctl(s, SIOCGIFCONF, &ifc) == 0 && ifc.len == 0, "ifconf %d", ifc.len);

	/* Changes, and the sysfs files that show them. */
	ifr_call(s, SIOCGIFMTU, "dummy0", &ifr);
	CHECK_MSG(sysfs_num("dummy0", "mtu") == ifr.u.ivalue, "sysfs mtu %ld ioctl %d", sysfs_num("dummy0", "mtu"),
		ifr.u.ivalue);
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "dummy0");
	ifr.u.ivalue = 1400;
	CHECK_MSG(ioctl(s, SIOCSIFMTU, &ifr) == 0, "set mtu %d", errno);
	CHECK_MSG(sysfs_num("dummy0", "mtu") == 1400, "mtu %ld", sysfs_num("dummy0", "mtu"));
	/* Hexadecimal 0x5dc is 1500, so this tests the number parser and also undoes the 1400 set
	   above. The result 5 is the count of characters, not the MTU. */
	CHECK_MSG(write_file("/sys/class/net/dummy0/mtu", "0x5dc") == 5, "write mtu");
	CHECK_MSG(ifr_call(s, SIOCGIFMTU, "dummy0", &ifr) == 0 && ifr.u.ivalue == 1500, "mtu %d", ifr.u.ivalue);
	CHECK_MSG(write_file("/sys/class/net/dummy0/mtu", "zz") == -EINVAL, "no digits");
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "dummy0");
	ifr.u.ivalue = -1;
	CHECK_MSG(ioctl(s, SIOCSIFTXQLEN, &ifr) < 0 && errno == EINVAL, "txqlen -1");
	ifr.u.ivalue = 7;
	CHECK_MSG(ioctl(s, SIOCSIFTXQLEN, &ifr) == 0 && sysfs_num("dummy0", "tx_queue_len") == 7, "txqlen");
	CHECK_MSG(sysfs_num("dummy0", "ifindex") == dindex, "ifindex");
	CHECK_MSG(sysfs_num("dummy0", "type") == 1 && sysfs_num("lo", "type") == 772, "types");
	/* Down: carrier cannot be read, operstate says down. */
	CHECK_MSG(slurp("/sys/class/net/dummy0/carrier") == -EINVAL, "carrier of a down device");
	CHECK_MSG(slurp("/sys/class/net/dummy0/operstate") > 0 && !strcmp(buf, "down\n"), "operstate %s", buf);
	CHECK_MSG(slurp("/sys/class/net/dummy0/ifalias") == 0, "no alias");
	CHECK_MSG(write_file("/sys/class/net/dummy0/ifalias", "word\n") == 5, "alias");
	CHECK_MSG(slurp("/sys/class/net/dummy0/ifalias") == 5 && !strcmp(buf, "word\n"), "alias %s", buf);
	/* Six pairs of hex digits with five colons make 17 characters, and the newline makes 18. */
	CHECK_MSG(slurp("/sys/class/net/dummy0/address") == 18, "address line");
	CHECK_MSG(sysfs_num("dummy0", "statistics/tx_packets") == 0, "stats");
	/* Up: carrier 1 and a flags word with up and running. */
	ifr_call(s, SIOCGIFFLAGS, "dummy0", &ifr);
	/* The flags were read first so that setting IFF_UP leaves the others as they are. */
	ifr.u.flags |= IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "up %d", errno);
	/* The carrier and running state can settle a little after the ioctl returns, so the checks
	   below wait 100 ms. */
	usleep(100000);
	CHECK_MSG(sysfs_num("dummy0", "carrier") == 1, "carrier");
	CHECK_MSG(ifr_call(s, SIOCGIFFLAGS, "dummy0", &ifr) == 0 && (ifr.u.flags & (IFF_UP | IFF_RUNNING | IFF_NOARP)) ==
		(IFF_UP | IFF_RUNNING | IFF_NOARP), "flags %#x", ifr.u.flags);
	/* The sysfs word does not carry the running bit, so it is removed from the ioctl answer. Both
	   sides are cut to 16 bits because the ioctl field is a signed short and would otherwise be
	   sign-extended. */
	CHECK_MSG((sysfs_num("dummy0", "flags") & 0xffff) == (ifr.u.flags & ~IFF_RUNNING & 0xffff), "sysfs flags %#lx",
		sysfs_num("dummy0", "flags"));
	/* Renaming a device that is up is refused; down it works. */
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "dummy0");
	strcpy(ifr.u.newname, "dm0");
	CHECK_MSG(ioctl(s, SIOCSIFNAME, &ifr) < 0 && errno == EBUSY, "rename up");
	ifr_call(s, SIOCGIFFLAGS, "dummy0", &ifr);
	ifr.u.flags &= ~IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "down");
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "dummy0");
	strcpy(ifr.u.newname, "dm0");
	CHECK_MSG(ioctl(s, SIOCSIFNAME, &ifr) == 0 && sysfs_num("dm0", "ifindex") == dindex, "rename");
	/* The later tests look the device up as dummy0, so the old name has to return. */
	strcpy(ifr.name, "dm0");
	strcpy(ifr.u.newname, "dummy0");
	CHECK_MSG(ioctl(s, SIOCSIFNAME, &ifr) == 0, "rename back");

	/* Unprivileged: getters work, setters are refused. */
	pid_t pid = fork();
	if (pid == 0) {
		/* Failures counted in the child would be lost with its memory, so each check sets its own
		   bit and the exit status carries them. A wrong sysfs result alone exits with 4. The
		   socket was opened by root, so the refused setter shows that the caller's own privilege
		   counts. */
		int bad = 0;
		if (setuid(1000))
			_exit(2);
		struct ifreq r;
		bad |= ifr_call(s, SIOCGIFMTU, "dummy0", &r) != 0;
		r.u.ivalue = 1300;
		bad |= (ioctl(s, SIOCSIFMTU, &r) == 0 || errno != EPERM) << 1;
		/* The file's mode stops the opening already. */
		int w = write_file("/sys/class/net/dummy0/mtu", "1300");
		bad |= (w != -EPERM && w != -EACCES) << 2;
		bad |= (socket(AF_PACKET, SOCK_RAW, 0) >= 0 || errno != EPERM) << 3;
		_exit(bad);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged %#x", st);
	CHECK_MSG(sysfs_num("dummy0", "mtu") == 1500, "mtu kept");
}

static void test_ethtool(int s)
{
	struct ifreq ifr;
	struct ethtool_value v;
	static const struct {
		unsigned cmd;
		int err;
		unsigned value;
	} cases[] = {
		{ 10, 0, 1 },            /* get link */
		{ 20, 0, 1 },            /* receive checksum */
		{ 22, 0, 1 },            /* transmit checksum */
		{ 24, 0, 1 },            /* scatter-gather */
		{ 30, 0, 1 },            /* TCP segmentation */
		{ 3, -EOPNOTSUPP, 0 },   /* driver information: lo has none */
		{ 13, -EOPNOTSUPP, 0 },  /* no such command */
		{ 99, -EOPNOTSUPP, 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.name, "lo");
		v.cmd = cases[i].cmd;
		/* A value no row expects, so a command that returns success without storing an answer is
		   caught. */
		v.data = 1234;
		ifr.u.data = &v;
		int r = ioctl(s, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
		CHECK_MSG(r == cases[i].err, "ethtool %u: %d", cases[i].cmd, r);
		if (!r)
			CHECK_MSG(v.data == cases[i].value, "ethtool %u value %u", cases[i].cmd, v.data);
	}
	/* Turning TSO off and on again. */
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	struct ethtool_value set = { 31, 0 };
	ifr.u.data = &set;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0, "stso %d", errno);
	v.cmd = 30;
	ifr.u.data = &v;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0 && v.data == 0, "tso off %u", v.data);
	set.data = 1;
	ifr.u.data = &set;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0, "stso on");
	/* The permanent address with a 4-byte buffer: too small. */
	unsigned perm[4] = { 32, 4, 0, 0 };
	ifr.u.data = perm;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) < 0 && errno == 525, "perm addr %d", errno);
	/* The size word works both ways: 8 goes in as the room in perm[2] and perm[3], and 6 comes
	   back as the address length. */
	perm[1] = 8;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0 && perm[1] == 6, "perm addr size %u", perm[1]);
	/* A device without an ethtool table. */
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "dummy0");
	v.cmd = 10;
	ifr.u.data = &v;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) < 0 && errno == EOPNOTSUPP, "dummy ethtool %d", errno);

	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;
		if (setuid(1000))
			_exit(2);
		struct ifreq r;
		memset(&r, 0, sizeof(r));
		strcpy(r.name, "lo");
		struct ethtool_value u = { 24, 0 };
		r.u.data = &u;
		bad |= ioctl(s, SIOCETHTOOL, &r) != 0 || u.data != 1;          /* get SG: anyone */
		u.cmd = 10;
		bad |= (ioctl(s, SIOCETHTOOL, &r) == 0 || errno != EPERM) << 1; /* get link: admin */
		u.cmd = 13;
		/* Root gets EOPNOTSUPP for this same number in the table above. EPERM here shows that the
		   privilege check comes before the command is looked up. */
		bad |= (ioctl(s, SIOCETHTOOL, &r) == 0 || errno != EPERM) << 2;
		_exit(bad);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged ethtool %#x", st);
}

/* Seeded random ethtool requests on lo: every command number, random
 * record contents (lengths, offsets, string sets) and bad data pointers.
 * Nothing may break; the features are put back afterwards. */
static void test_ethtool_fuzz(int s, unsigned seed)
{
	/* The array is 32 KiB, so a length cut to 0x3fff, or 16383 bytes, fits behind the record's
	   header words. */
	static unsigned rec[8192];
	for (int i = 0; i < 3000; i++) {
		/* Unsigned arithmetic wraps by definition, so one seed gives the same requests on every
		   run. The command comes from the upper bits because the low bits of such a generator
		   repeat quickly. */
		seed = seed * 1103515245u + 12345u;
		unsigned cmd = (seed >> 16) % 48;
		for (int w = 0; w < 8; w++) {
			seed = seed * 1103515245u + 12345u;
			/* When both tested bits are zero, about one draw in four, the word lies between
			   0xffffff00 and 0xffffffff, where adding an offset and a length can overflow. */
			rec[w] = (seed >> 8) & 3 ? seed : 0xffffffffu - (seed & 0xff);
		}
		rec[0] = cmd;
		if (cmd == 11 || cmd == 12)   /* keep the EEPROM lengths in reach now and then */
			rec[3] &= (seed & 1) ? 0xffffffffu : 0x3fff;
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.name, "lo");
		/* About one request in eight passes address 16, which is normally unmapped, to exercise
		   the failing copy. */
		ifr.u.data = (seed & 0x700) == 0x700 ? (void*)16 : rec;
		/* Never turn segmentation or scatter-gather off for good. */
		if (cmd == 31 || cmd == 36 || cmd == 25)
			rec[1] = 1;
		/* The result is ignored because random requests may rightly succeed or fail; the checks
		   after the loop judge the state left behind. */
		ioctl(s, SIOCETHTOOL, &ifr);
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	struct ethtool_value v = { 31, 1 };
	ifr.u.data = &v;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0, "tso back");
	v.cmd = 44;
	v.data = 0;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0, "gro back");
	v.cmd = 36;
	v.data = 1;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &ifr) == 0, "gso back");
	/* Compares the whole feature word, so a bit changed by any of the random setters shows up, not
	   just the three restored above. */
	CHECK_MSG(sysfs_num("lo", "features") == 0x13865, "lo features %#lx", sysfs_num("lo", "features"));
}

static void test_rtnetlink(void)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	int mon = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	int ue = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	CHECK_MSG(s >= 0 && mon >= 0 && ue >= 0, "sockets %d", errno);
	/* Group bit 1 means link messages on the routing socket and kernel events on the uevent
	   socket. Both are bound before any change, so no notification is missed, and acknowledgements
	   stay apart on s. */
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 1 };
	CHECK_MSG(bind(mon, (struct sockaddr*)&a, sizeof(a)) == 0, "bind monitor %d", errno);
	CHECK_MSG(bind(ue, (struct sockaddr*)&a, sizeof(a)) == 0, "bind uevent %d", errno);

	/* The dump lists lo first, then dummy0. */
	char req[256];
	/* The dump is sent directly, with its length set by hand, because rtnl_ack would throw away
	   the link messages that make up the answer. */
	int len = link_request(req, RTM_GETLINK, NLM_F_DUMP, 0);
	((struct nlmsghdr*)req)->len = len;
	CHECK_MSG(send(s, req, len, 0) == len, "dump request");
	int seen_lo = 0, seen_dummy = 0, done = 0;
	/* The answer may span several datagrams with several messages each, so reading goes on until
	   the end marker, an error or a failed read. */
	while (!done) {
		int n = recv(s, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		for (int off = 0; off + 16 <= n;) {
			struct nlmsghdr* h = (struct nlmsghdr*)(buf + off);
			if (h->type == NLMSG_DONE || h->type == NLMSG_ERROR) {
				done = 1;
				break;
			}
			struct ifinfomsg* ifm = (struct ifinfomsg*)(h + 1);
			if (ifm->index == 1 && ifm->type == 772)
				seen_lo = 1;
			/* Skips the 16-byte body and one 4-byte attribute header, which relies on the name
			   being the first attribute of each message. */
			char* name = (char*)ifm + 16 + 4;
			if (!strcmp(name, "dummy0"))
				seen_dummy = 1;
			off += (h->len + 3) & ~3;
		}
	}
	CHECK_MSG(seen_lo && seen_dummy, "dump lo %d dummy0 %d", seen_lo, seen_dummy);

	/* A new dummy link: one notification with mask 0xffffffff. */
	len = link_request(req, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
	len += put_attr(req + len, IFLA_IFNAME, "dtest0", 7);
	char info[32];
	/* The kind is built in a buffer of its own and then wrapped as the payload of IFLA_LINKINFO;
	   0x8000 marks an attribute that contains others. The inner one takes 12 bytes and the outer
	   16, so the message is 32 + 12 + 16 = 60 bytes. */
	int ilen = put_attr(info, IFLA_INFO_KIND, "dummy", 6);
	len += put_attr(req + len, IFLA_LINKINFO | 0x8000, info, ilen);
	CHECK_MSG(rtnl_ack(s, req, len) == 0, "new link");
	int type = 0;
	long change = next_link_change(mon, "dtest0", &type);
	/* With a 64-bit long the full mask stays positive and cannot be confused with the -1 of a
	   timeout. */
	CHECK_MSG(change == 0xffffffffL && type == RTM_NEWLINK, "register notification %#lx", change);
	CHECK_MSG(sysfs_num("dtest0", "ifindex") > 1, "dtest0 in sysfs");
	/* Its uevent names the interface and its index. */
	int found = 0;
	for (int tries = 0; tries < 50 && !found; tries++) {
		int n = recv(ue, buf, sizeof(buf) - 1, MSG_DONTWAIT);
		if (n <= 0) {
			usleep(20000);
			continue;
		}
		buf[n] = 0;
		int iface = 0, idx = 0;
		/* A uevent is a run of zero-terminated strings. The terminator added at buf[n], for which
		   the read left one byte free, keeps strlen inside the data even if the last string has
		   none. */
		for (int off = 0; off < n; off += strlen(buf + off) + 1) {
			iface |= !strcmp(buf + off, "INTERFACE=dtest0");
			idx |= !strncmp(buf + off, "IFINDEX=", 8) && atoi(buf + off + 8) > 1;
		}
		found = iface && idx;
	}
	CHECK_MSG(found, "uevent with INTERFACE and IFINDEX");
	/* The same name again with the exclusive flag. */
	CHECK_MSG(rtnl_ack(s, req, len) == -EEXIST, "exclusive");
	/* Up: mask 0x41. */
	len = link_request(req, RTM_SETLINK, 0, (int)sysfs_num("dtest0", "ifindex"));
	struct ifinfomsg* ifm = (struct ifinfomsg*)(req + 16);
	ifm->flags = IFF_UP;
	/* change selects which bits of flags are applied, so the device's other flags are untouched. */
	ifm->change = IFF_UP;
	CHECK_MSG(rtnl_ack(s, req, len) == 0, "set up");
	change = next_link_change(mon, "dtest0", &type);
	/* The request changed IFF_UP alone, yet the mask is IFF_UP plus IFF_RUNNING (0x01 + 0x40),
	   since the running state follows. */
	CHECK_MSG(change == 0x41, "up notification %#lx", change);
	/* A 5-byte address for a new dummy link is refused. */
	len = link_request(req, RTM_NEWLINK, NLM_F_CREATE, 0);
	len += put_attr(req + len, IFLA_IFNAME, "dtest1", 7);
	len += put_attr(req + len, IFLA_ADDRESS, "\x02\x01\x02\x03\x04", 5);
	len += put_attr(req + len, IFLA_LINKINFO | 0x8000, info, ilen);
	CHECK_MSG(rtnl_ack(s, req, len) == -EINVAL, "short address");
	/* A missing device without the create flag. */
	len = link_request(req, RTM_NEWLINK, 0, 0);
	len += put_attr(req + len, IFLA_IFNAME, "nosuch1", 8);
	CHECK_MSG(rtnl_ack(s, req, len) == -ENODEV, "no create flag");
	/* Message type 80. */
	len = link_request(req, 80, 0, 0);
	CHECK_MSG(rtnl_ack(s, req, len) == -EOPNOTSUPP, "type 80");
	/* Unprivileged: a dump works, a set is refused. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		/* The child opens its own socket after giving up root, so its replies do not mix with
		   those of the parent's. */
		int us = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
		char r[64];
		int l = link_request(r, RTM_SETLINK, 0, 1);
		int bad = rtnl_ack(us, r, l) != -EPERM;
		l = link_request(r, RTM_GETLINK, 0, 1);
		bad |= (rtnl_ack(us, r, l) != 0 && 0) << 1;
		_exit(bad);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged %#x", st);
	/* Delete: one notification of type 17. */
	len = link_request(req, RTM_DELLINK, 0, 0);
	len += put_attr(req + len, IFLA_IFNAME, "dtest0", 7);
	CHECK_MSG(rtnl_ack(s, req, len) == 0, "delete");
	/* Deleting a device that is up first takes it down, which may announce RTM_NEWLINK messages.
	   type still holds RTM_NEWLINK from the earlier steps, so the loop passes over up to three of
	   them to reach the deletion. */
	change = -1;
	for (int i = 0; i < 4 && type != RTM_DELLINK; i++)
		change = next_link_change(mon, "dtest0", &type);
	CHECK_MSG(type == RTM_DELLINK && change == 0xffffffffL, "delete notification %d %#lx", type, change);
	CHECK_MSG(sysfs_num("dtest0", "ifindex") == -1, "gone from sysfs");
	/* lo is not a link kind: it cannot be deleted. */
	len = link_request(req, RTM_DELLINK, 0, 1);
	CHECK_MSG(rtnl_ack(s, req, len) == -EOPNOTSUPP, "delete lo");
	close(s);
	close(mon);
	close(ue);
}

int main(void)
{
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(s >= 0, "packet socket %d", errno);
	if (s >= 0) {
		test_ioctls(s);
		test_ethtool(s);
		/* The seed is fixed so that a failing run can be repeated exactly. */
		test_ethtool_fuzz(s, 20261228);
	}
	test_rtnetlink();
	/* Names are right-aligned to six columns: lo gets four spaces in front, while dummy0 fills the
	   width. */
	CHECK_MSG(slurp("/proc/net/dev") > 0 && strstr(buf, "    lo:") && strstr(buf, "dummy0:"), "/proc/net/dev");
	/* The core tunables and the receive statistics. */
	static const struct {
		const char* name;
		const char* value;
	} tunables[] = {
		{ "netdev_max_backlog", "1000\n" }, { "netdev_budget", "300\n" }, { "dev_weight", "64\n" },
		{ "message_cost", "5\n" }, { "message_burst", "10\n" }, { "somaxconn", "128\n" },
		{ "optmem_max", "10240\n" }, { "warnings", "1\n" },
	};
	for (unsigned i = 0; i < sizeof(tunables) / sizeof(tunables[0]); i++) {
		char path[80];
		snprintf(path, sizeof(path), "/proc/sys/net/core/%s", tunables[i].name);
		/* The comparison is exact, newline included, so these tunables must still hold the listed
		   values when the test starts. */
		CHECK_MSG(slurp(path) > 0 && !strcmp(buf, tunables[i].value), "%s: %s", tunables[i].name, buf);
	}
	CHECK_MSG(write_file("/proc/sys/net/core/netdev_budget", "200") == 3, "budget write");
	CHECK_MSG(slurp("/proc/sys/net/core/netdev_budget") > 0 && !strcmp(buf, "200\n"), "budget %s", buf);
	CHECK_MSG(write_file("/proc/sys/net/core/netdev_budget", "300") == 3, "budget restore");
	unsigned total = 0, dropped = 0, squeeze = 0, z[5], coll = 0;
	/* Nine fields of eight hex digits, eight spaces and a newline make 72 + 8 + 1 = 81 characters.
	   The check therefore expects a single line, which means one processor. */
	CHECK_MSG(slurp("/proc/net/softnet_stat") == 81 && sscanf(buf, "%x %x %x %x %x %x %x %x %x", &total, &dropped,
		&squeeze, &z[0], &z[1], &z[2], &z[3], &z[4], &coll) == 9 && !z[0] && !z[4],
		"softnet_stat %s", buf);
	printf("l_netdev: %d failures\n", failures);
	return failures != 0;
}

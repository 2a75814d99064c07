/* TUN/TAP from user space: binding and naming, the feature word, packet
 * information on reads and writes (short buffers, cut packets), the
 * version nibble of headerless tun writes, tap frames, the transmit filter,
 * offload flags, the read queue with and without one-queue, persistence
 * and owners, the virtual-network header's refusals, ethtool answers,
 * SIGIO, and the interface going with its file.  The peer of each
 * interface is a packet socket bound to it.  The ABI is declared here. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tap_probe.h"

static void test_unbound(void)
{
	printf("l_tun: %s\n", "test_unbound");
	fflush(stdout);
	int fd = tun_open();
	CHECK_MSG(fd >= 0, "open /dev/net/tun: %d", errno);
	unsigned features = 0;
	CHECK_MSG(ioctl(fd, TUNGETFEATURES, &features) == 0 && features == 0x7003, "features %#x", features);
	char c[8];
	CHECK_MSG(read(fd, c, sizeof(c)) < 0 && errno == EBADFD, "read unbound: %d", errno);
	CHECK_MSG(write(fd, c, sizeof(c)) < 0 && errno == EBADFD, "write unbound: %d", errno);
	CHECK_MSG(ioctl(fd, TUNSETPERSIST, 1) < 0 && errno == EBADFD, "persist unbound: %d", errno);
	struct pollfd p = { fd, POLLIN | POLLOUT, 0 };
	CHECK_MSG(poll(&p, 1, 0) == 1 && (p.revents & POLLERR), "poll unbound %#x", p.revents);
	/* Neither tun nor tap asked for. */
	CHECK_MSG(tun_bind(fd, "", 0, 0) == -EINVAL, "no type");
	/* The name of an interface of another kind. */
	CHECK_MSG(tun_bind(fd, "lo", IFF_TUN, 0) == -EINVAL, "lo taken");
	close(fd);
}

static void test_tun(int s)
{
	printf("l_tun: %s\n", "test_tun");
	fflush(stdout);
	int fd = tun_open();
	char name[16] = "";
	CHECK_MSG(tun_bind(fd, "", IFF_TUN, name) == 0 && !strncmp(name, "tun", 3), "bind tun: %s", name);
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	CHECK_MSG(ioctl(fd, TUNGETIFF, &r) == 0 && r.u.flags == IFF_TUN && !strcmp(r.name, name), "getiff %#x %s",
		r.u.flags, r.name);
	CHECK_MSG(tun_bind(fd, "other", IFF_TUN, 0) == -EINVAL, "second bind");
	int fd2 = tun_open();
	CHECK_MSG(tun_bind(fd2, name, IFF_TUN, 0) == -EBUSY, "attached elsewhere");
	close(fd2);
	CHECK_MSG(set_up(s, name) == 0, "up %s", name);
	int idx = ifindex_of(s, name);
	int peer = peer_of(idx);
	CHECK_MSG(peer >= 0, "peer %d", errno);

	/* Writes with packet information: 3 bytes are refused, a header and
	 * an IPv4 packet arrive with the header's protocol. */
	unsigned char pkt[200];
	memset(pkt, 0, sizeof(pkt));
	CHECK_MSG(write(fd, pkt, 3) < 0 && errno == EINVAL, "3-byte write %d", errno);
	pkt[2] = 0x08;   /* protocol 0x0800, network order */
	pkt[4] = 0x45;
	for (int i = 5; i < 104; i++)
		pkt[i] = (unsigned char)i;
	CHECK_MSG(write(fd, pkt, 104) == 104, "write %d", errno);
	struct sockaddr_ll from;
	long n = peer_recv(peer, &from);
	CHECK_MSG(n == 100 && from.protocol == htons_(0x0800) && !memcmp(buf, pkt + 4, 100), "received %ld proto %#x", n,
		from.protocol);

	/* Reads: a packet sent out through the interface, with its header;
	 * a 3-byte buffer is refused, a 20-byte one gets a cut packet. */
	unsigned char out[100];
	for (int i = 0; i < 100; i++)
		out[i] = (unsigned char)(0x40 + i);
	int ds = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(send_on(ds, idx, 0x0800, out, 100, 0) == 0, "send out %d", errno);
	unsigned char rb[256];
	n = read(fd, rb, sizeof(rb));
	CHECK_MSG(n == 104 && rb[0] == 0 && rb[1] == 0 && rb[2] == 0x08 && rb[3] == 0 && !memcmp(rb + 4, out, 100),
		"read %ld flags %02x%02x", n, rb[0], rb[1]);
	CHECK_MSG(send_on(ds, idx, 0x0800, out, 100, 0) == 0, "send out");
	CHECK_MSG(read(fd, rb, 3) < 0 && errno == EINVAL, "3-byte read %d", errno);
	CHECK_MSG(send_on(ds, idx, 0x0800, out, 100, 0) == 0, "send out");
	n = read(fd, rb, 20);
	CHECK_MSG(n == 20 && rb[0] == 1 && rb[1] == 0 && !memcmp(rb + 4, out, 16), "cut read %ld flags %#x", n, rb[0]);
	/* Vector reads and writes go through the same paths. */
	CHECK_MSG(send_on(ds, idx, 0x0800, out, 100, 0) == 0, "send out");
	unsigned char h[2], rest[200];
	struct iovec v[2] = { { h, 2 }, { rest, sizeof(rest) } };
	n = readv(fd, v, 2);
	CHECK_MSG(n == 104 && rest[0] == 0x08 && !memcmp(rest + 2, out, 100), "readv %ld", n);
	CHECK_MSG(!readable(fd), "queue empty");

	/* ethtool: the driver, the bus and the link while attached. */
	struct ethtool_drvinfo di;
	memset(&di, 0, sizeof(di));
	di.cmd = 3;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	r.u.data = &di;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &r) == 0 && !strcmp(di.driver, "tun") && !strcmp(di.version, "1.6") &&
		!strcmp(di.bus_info, "tun") && !strcmp(di.fw_version, "N/A"), "drvinfo %s %s %s", di.driver, di.version,
		di.bus_info);
	struct ethtool_value ev = { 10, 0 };
	r.u.data = &ev;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &r) == 0 && ev.data == 1, "link %u", ev.data);
	/* message_level_read_back_as_minus_95: there is none to read; setting
	 * one is accepted and ignored. */
	struct ethtool_value ml = { 7, 1234 };
	r.u.data = &ml;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &r) < 0 && errno == EOPNOTSUPP && ml.data == 1234, "message level %d %#x", errno,
		ml.data);
	ml.cmd = 8;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &r) == 0, "set message level %d", errno);

	/* Offload: segmentation alone is refused, with checksumming taken. */
	CHECK_MSG(ioctl(fd, TUNSETOFFLOAD, 0x02) < 0 && errno == EINVAL, "tso alone %d", errno);
	CHECK_MSG(ioctl(fd, TUNSETOFFLOAD, 0x03) == 0, "csum+tso");
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/features", name);
	long feat = slurp(path) > 0 ? strtol(buf, 0, 0) : -1;
	CHECK_MSG((feat & 0x10049) == 0x10049, "features %#lx", feat);
	CHECK_MSG(ioctl(fd, TUNSETOFFLOAD, 0) == 0, "offload off");

	close(peer);
	close(ds);
	close(fd);
	CHECK_MSG(!exists(name), "%s gone with its file", name);
}

/* Headerless tun writes: the version nibble decides the protocol. */
static void test_tun_no_pi(int s)
{
	printf("l_tun: %s\n", "test_tun_no_pi");
	fflush(stdout);
	int fd = tun_open();
	char name[16];
	CHECK_MSG(tun_bind(fd, "ztun1", IFF_TUN | IFF_NO_PI, name) == 0 && !strcmp(name, "ztun1"), "bind %s", name);
	set_up(s, name);
	int peer = peer_of(ifindex_of(s, name));
	static const struct {
		unsigned char first;
		int ok;
		unsigned short proto;
	} cases[] = { { 0x45, 1, 0x0800 }, { 0x60, 1, 0x86dd }, { 0x12, 0, 0 }, { 0xf0, 0, 0 } };
	long dropped = stat_of(name, "rx_dropped");
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned char p[40] = { cases[i].first };
		long w = write(fd, p, sizeof(p));
		struct sockaddr_ll from;
		if (cases[i].ok) {
			long n = peer_recv(peer, &from);
			CHECK_MSG(w == 40 && n == 40 && from.protocol == htons_(cases[i].proto), "%#x: wrote %ld got %ld proto %#x",
				cases[i].first, w, n, from.protocol);
		} else {
			CHECK_MSG(w < 0 && errno == EINVAL, "%#x refused: %ld %d", cases[i].first, w, errno);
			dropped++;
		}
	}
	CHECK_MSG(stat_of(name, "rx_dropped") == dropped, "drops counted %ld", stat_of(name, "rx_dropped"));
	/* An empty headerless write has no version to go by. */
	CHECK_MSG(write(fd, buf, 0) < 0 && errno == EINVAL, "empty write %d", errno);
	close(peer);
	close(fd);
}

static void test_vnet_hdr(void)
{
	printf("l_tun: %s\n", "test_vnet_hdr");
	fflush(stdout);
	int fd = tun_open();
	CHECK_MSG(tun_bind(fd, "ztun2", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, 0) == 0, "bind vnet");
	unsigned char p[100];
	memset(p, 0, sizeof(p));
	p[10] = 0x45;
	struct vnet_hdr* h = (struct vnet_hdr*)p;
	CHECK_MSG(write(fd, p, 9) < 0 && errno == EINVAL, "short header");
	h->hdr_len = 91;
	CHECK_MSG(write(fd, p, 100) < 0 && errno == EINVAL, "header length beyond the packet");
	h->hdr_len = 20;
	h->flags = 1;
	h->csum_start = 20;
	h->csum_offset = 16;
	h->gso_type = 1;
	h->gso_size = 0;
	CHECK_MSG(write(fd, p, 100) < 0 && errno == EINVAL, "segment size 0");
	h->gso_type = 3;
	h->gso_size = 40;
	CHECK_MSG(write(fd, p, 100) < 0 && errno == EINVAL, "unknown segmentation type");
	/* gso_without_a_partial_checksum_warned: segments get their sums
	 * completed from the partial one, so a packet to be segmented without
	 * it is refused (segmenting it made the core warn). */
	h->gso_type = 1;
	h->flags = 0;
	CHECK_MSG(write(fd, p, 100) < 0 && errno == EINVAL, "segmentation without a partial checksum");
	h->gso_type = 0;
	h->flags = 1;
	h->csum_start = 80;
	h->csum_offset = 30;
	CHECK_MSG(write(fd, p, 100) < 0 && errno == EINVAL, "checksum beyond the packet");
	CHECK_MSG(stat_of("ztun2", "rx_frame_errors") == 4, "frame errors %ld", stat_of("ztun2", "rx_frame_errors"));
	h->csum_start = 20;
	h->csum_offset = 16;
	h->gso_type = 1;
	h->gso_size = 40;
	CHECK_MSG(write(fd, p, 100) == 100, "segmentation with a partial checksum accepted %d", errno);
	h->gso_type = 0;
	CHECK_MSG(write(fd, p, 100) == 100, "partial checksum accepted %d", errno);
	close(fd);
}

static void test_tap(int s)
{
	printf("l_tun: %s\n", "test_tap");
	fflush(stdout);
	int fd = tun_open();
	char name[16];
	CHECK_MSG(tun_bind(fd, "", IFF_TAP | IFF_NO_PI, name) == 0 && !strncmp(name, "tap", 3), "bind tap %s", name);
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	CHECK_MSG(ioctl(fd, TUNGETIFF, &r) == 0 && r.u.flags == (IFF_TAP | IFF_NO_PI), "getiff %#x", r.u.flags);
	memset(&r, 0, sizeof(r));
	CHECK_MSG(ioctl(fd, SIOCGIFHWADDR, &r) == 0 && r.u.hw.family == 1 && (r.u.hw.data[0] & 3) == 2,
		"random local unicast address %02x family %u", r.u.hw.data[0], r.u.hw.family);
	unsigned char self[6];
	memcpy(self, r.u.hw.data, 6);
	set_up(s, name);
	int idx = ifindex_of(s, name);
	int peer = peer_of(idx);

	unsigned char f[60];
	memset(f, 0, sizeof(f));
	CHECK_MSG(write(fd, f, 13) < 0 && errno == EINVAL, "13-byte frame");
	memcpy(f, self, 6);
	f[12] = 0x88;
	f[13] = 0xb5;
	f[20] = 0x5a;
	CHECK_MSG(write(fd, f, 60) == 60, "frame written %d", errno);
	struct sockaddr_ll from;
	long n = peer_recv(peer, &from);
	CHECK_MSG(n == 60 && from.protocol == htons_(0x88b5) && from.pkttype == 0 && buf[20] == 0x5a,
		"frame received %ld proto %#x type %u", n, from.protocol, from.pkttype);

	/* The transmit filter: eight exact entries and a hash for the ninth. */
	struct {
		unsigned short flags, count;
		unsigned char addr[9][6];
	} flt;
	memset(&flt, 0, sizeof(flt));
	flt.count = 9;
	for (int i = 0; i < 9; i++) {
		unsigned char a[6] = { 0x01, 0x00, 0x5e, 0, 0, (unsigned char)(i + 1) };
		memcpy(flt.addr[i], a, 6);
	}
	CHECK_MSG(ioctl(fd, TUNSETTXFILTER, &flt) == 8, "nine multicast: %d", errno);
	int ds = socket(AF_PACKET, SOCK_DGRAM, 0);
	unsigned char payload[50] = { 7 };
	unsigned char other[6] = { 0x02, 0, 0, 0, 0, 9 };
	CHECK_MSG(send_on(ds, idx, 0x88b5, payload, 50, flt.addr[8]) == 0, "to the hashed address");
	CHECK_MSG(send_on(ds, idx, 0x88b5, payload, 50, other) == 0, "to another unicast");
	CHECK_MSG(send_on(ds, idx, 0x88b5, payload, 50, flt.addr[0]) == 0, "to an exact address");
	unsigned char rb[200];
	n = read(fd, rb, sizeof(rb));
	CHECK_MSG(n == 64 && !memcmp(rb, flt.addr[8], 6), "hashed first: %ld %02x", n, rb[5]);
	n = read(fd, rb, sizeof(rb));
	CHECK_MSG(n == 64 && !memcmp(rb, flt.addr[0], 6), "exact next: %ld %02x", n, rb[5]);
	CHECK_MSG(!readable(fd), "the unicast one was filtered");
	/* A unicast address past the exact slots leaves the filter off. */
	memcpy(flt.addr[8], other, 6);
	CHECK_MSG(ioctl(fd, TUNSETTXFILTER, &flt) == 0, "unicast ninth");
	CHECK_MSG(send_on(ds, idx, 0x88b5, payload, 50, other) == 0 && readable(fd), "filter off");
	read(fd, rb, sizeof(rb));
	flt.count = 0;
	CHECK_MSG(ioctl(fd, TUNSETTXFILTER, &flt) == 0, "no filter");

	/* ethtool names the bus after the kind. */
	struct ethtool_drvinfo di;
	memset(&di, 0, sizeof(di));
	di.cmd = 3;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	r.u.data = &di;
	CHECK_MSG(ioctl(s, SIOCETHTOOL, &r) == 0 && !strcmp(di.bus_info, "tap"), "tap bus %s", di.bus_info);
	close(ds);
	close(peer);
	close(fd);
}

/* The read queue holds 500 packets: with one-queue the rest are dropped,
 * without it the interface stops and the queue discipline keeps them. */
static void test_read_queue(int s)
{
	printf("l_tun: %s\n", "test_read_queue");
	fflush(stdout);
	static const int one_queue[] = { 1, 0 };
	for (int c = 0; c < 2; c++) {
		int fd = tun_open();
		char name[16];
		CHECK_MSG(tun_bind(fd, "", IFF_TUN | IFF_NO_PI | (one_queue[c] ? IFF_ONE_QUEUE : 0), name) == 0, "bind");
		set_up(s, name);
		int idx = ifindex_of(s, name);
		/* Queued packets stay charged to their sender: a socket whose send
		 * buffer is full is replaced by a fresh one. */
		int ds = socket(AF_PACKET, SOCK_DGRAM, 0);
		unsigned char p[20] = { 0x45 };
		struct sockaddr_ll a;
		memset(&a, 0, sizeof(a));
		a.family = AF_PACKET;
		a.protocol = htons_(0x0800);
		a.ifindex = idx;
		int sent = 0, sockets = 1;
		while (sent < 510 && sockets < 100) {
			if (sendto(ds, p, 20, MSG_DONTWAIT, (struct sockaddr*)&a, sizeof(a)) == 20) {
				sent++;
				continue;
			}
			CHECK_MSG(errno == EAGAIN || errno == ENOBUFS, "send %d", errno);
			close(ds);
			ds = socket(AF_PACKET, SOCK_DGRAM, 0);
			sockets++;
		}
		CHECK_MSG(sent == 510, "sent %d with %d sockets", sent, sockets);
		/* The packets the queue discipline held come once a read makes
		 * room: wait for each rather than stop at the first empty queue. */
		int got = 0;
		struct pollfd pf = { fd, POLLIN, 0 };
		while (poll(&pf, 1, 2000) == 1 && read(fd, p, sizeof(p)) == 20)
			got++;
		if (one_queue[c]) {
			CHECK_MSG(got == 500 && stat_of(name, "tx_dropped") == 10, "one-queue: %d read, %ld dropped", got,
				stat_of(name, "tx_dropped"));
		} else {
			CHECK_MSG(got == 510 && stat_of(name, "tx_fifo_errors") >= 1 && stat_of(name, "tx_dropped") == 0,
				"stopped queue: %d read, fifo %ld", got, stat_of(name, "tx_fifo_errors"));
		}
		close(ds);
		close(fd);
	}
}

static void test_persist_and_owner(void)
{
	printf("l_tun: %s\n", "test_persist_and_owner");
	fflush(stdout);
	int fd = tun_open();
	CHECK_MSG(tun_bind(fd, "ztun3", IFF_TUN, 0) == 0, "bind");
	CHECK_MSG(ioctl(fd, TUNSETPERSIST, 1) == 0 && ioctl(fd, TUNSETOWNER, 1000) == 0, "persist, owner 1000");
	close(fd);
	CHECK_MSG(exists("ztun3"), "persistent interface stays");
	static const struct {
		unsigned uid;
		int err;
	} who[] = { { 1000, 0 }, { 1001, -EPERM } };
	for (unsigned i = 0; i < 2; i++) {
		pid_t c = fork();
		if (c == 0) {
			if (setuid(who[i].uid))
				_exit(99);
			int f = tun_open();
			int e = tun_bind(f, "ztun3", IFF_TUN, 0);
			/* Nobody but an administrator makes new interfaces. */
			int e2 = tun_bind(tun_open(), "ztun9", IFF_TUN, 0);
			if (e != who[i].err || e2 != -EPERM)
				printf("uid %u: bind %d, new interface %d\n", who[i].uid, e, e2);
			_exit(e == who[i].err && e2 == -EPERM ? 0 : 1);
		}
		int st;
		waitpid(c, &st, 0);
		CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid %u binding: status %#x", who[i].uid, st);
	}
	CHECK_MSG(!exists("ztun9"), "no interface made for the unprivileged");
	fd = tun_open();
	CHECK_MSG(tun_bind(fd, "ztun3", IFF_TUN, 0) == 0, "rebind by root");
	CHECK_MSG(ioctl(fd, TUNSETPERSIST, 0) == 0, "persist off");
	close(fd);
	CHECK_MSG(!exists("ztun3"), "gone once not persistent");
}

static volatile int sigio_seen;
static void on_sigio(int sig)
{
	(void)sig;
	sigio_seen++;
}

static void test_sigio(int s)
{
	printf("l_tun: %s\n", "test_sigio");
	fflush(stdout);
	int fd = tun_open();
	char name[16];
	CHECK_MSG(tun_bind(fd, "", IFF_TUN | IFF_NO_PI, name) == 0, "bind");
	set_up(s, name);
	signal(SIGIO, on_sigio);
	CHECK_MSG(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0, "O_ASYNC %d", errno);
	int ds = socket(AF_PACKET, SOCK_DGRAM, 0);
	unsigned char p[20] = { 0x45 };
	send_on(ds, ifindex_of(s, name), 0x0800, p, 20, 0);
	for (int i = 0; i < 100 && !sigio_seen; i++)
		usleep(1000);
	CHECK_MSG(sigio_seen >= 1, "SIGIO on a queued packet");
	close(ds);
	close(fd);
}

int main(void)
{
	tun_make_node();
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(s >= 0, "socket %d", errno);
	CHECK_MSG(slurp("/proc/misc") > 0 && strstr(buf, "200 tun\n"), "misc device: %s", buf);
	test_unbound();
	test_tun(s);
	test_tun_no_pi(s);
	test_vnet_hdr();
	test_tap(s);
	test_read_queue(s);
	test_persist_and_owner();
	test_sigio(s);
	printf("l_tun: %d failures\n", failures);
	return failures != 0;
}

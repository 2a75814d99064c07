/* Packet sockets on lo and dummy0: raw, datagram and SOCK_PACKET send and
 * receive, bind by index and by name, names and their lengths, MSG_TRUNC,
 * PACKET_AUXDATA, PACKET_STATISTICS read twice, memberships with the
 * promiscuity they count, ENETDOWN after down and receiving again after
 * up, frames shorter than the link header refused, /proc/net/packet and
 * /proc/net/ptype.  The ABI is declared here (no kernel headers). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "probe_check.h"

typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
int bind(int, const struct sockaddr*, socklen_t);
int getsockname(int, struct sockaddr*, socklen_t*);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recvfrom(int, void*, unsigned long, int, struct sockaddr*, socklen_t*);
int setsockopt(int, int, int, const void*, socklen_t);
int getsockopt(int, int, int, void*, socklen_t*);
int ioctl(int, unsigned long, ...);
/* These structs follow the 32-bit layout, where pointers and lengths take four bytes each; the
   control message offsets used in main depend on that. */
struct iovec_k {
	void* base;
	unsigned long len;
};
struct msghdr_k {
	void* name;
	unsigned namelen;
	struct iovec_k* iov;
	unsigned iovlen;
	void* control;
	unsigned controllen;
	int flags;
};
long recvmsg(int, struct msghdr_k*, int);

enum { AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10, SOL_PACKET = 263,
	PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_STATISTICS = 6, PACKET_AUXDATA = 8,
	MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914,
	SIOCGIFINDEX = 0x8933, SIOCINQ = 0x541b, SOL_SOCKET = 1, SO_ERROR = 4, IFF_UP = 1, IFF_PROMISC = 0x100 };

/* The full struct is 20 bytes, but a name for a 6-byte hardware address counts as 18: 12 fixed
   bytes plus the address. */
struct sockaddr_ll {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen;
	unsigned char addr[8];
};
/* SOCK_PACKET addresses name the device by text instead of by index: 2 + 14 + 2 = 18 bytes. */
struct sockaddr_pkt {
	unsigned short family;
	char device[14];
	unsigned short protocol;
};
struct packet_mreq {
	int ifindex;
	unsigned short type, alen;
	unsigned char address[8];
};
struct tpacket_stats {
	unsigned packets, drops;
};
struct tpacket_auxdata {
	unsigned status, len, snaplen;
	unsigned short mac, net, vlan_tci, pad;
};
struct ifreq {
	char name[16];
	union {
		short flags;
		int ivalue;
		char pad[16];
	} u;
};



/* Swaps unconditionally, which gives network order on a little-endian machine: 0x88b5 becomes
   0xb588. */
static unsigned short htons_(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

/* Answers the index, or a negative errno, so callers can compare both in one test. The name must
   fit in 16 bytes with its terminator. */
static int ifindex_of(int s, const char* name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	return ioctl(s, SIOCGIFINDEX, &r) < 0 ? -errno : r.u.ivalue;
}

static int set_up(int s, const char* name, int up)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	if (ioctl(s, SIOCGIFFLAGS, &r) < 0)
		return -errno;
	/* Only IFF_UP changes; the other flags go back as they were read, so bringing a device up or
	   down does not disturb them. */
	r.u.flags = up ? (r.u.flags | IFF_UP) : (r.u.flags & ~IFF_UP);
	return ioctl(s, SIOCSIFFLAGS, &r) < 0 ? -errno : 0;
}

/* The device's own flags: SIOCGIFFLAGS shows only the promiscuity that
 * user space asked for through the flags, the sysfs file all of it. */
static int flags_of(int s, const char* name)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", name);
	if (slurp(path) <= 0)
		return -1;
	/* Base 0 lets strtol accept the 0x prefix. The file text lands in the shared buf, so a call
	   here overwrites whatever a previous receive left there. */
	return (int)strtol(buf, 0, 0);
}

/* A frame of len bytes with EtherType type, payload bytes tagged. */
static void make_frame(unsigned char* f, int len, unsigned short type, unsigned char tag)
{
	/* Both addresses, 6 bytes each, are zero; the type follows in network order, 0x88 then 0xb5.
	   Payload byte i holds tag + i, so with tag 1 byte 14 is 15 and a shifted or cut copy fails
	   the memcmp. The length must be at least 14. */
	memset(f, 0, 12);
	f[12] = type >> 8;
	f[13] = type & 0xff;
	for (int i = 14; i < len; i++)
		f[i] = (unsigned char)(tag + i);
}

/* The address protocol stays 0 because the frame carries its own type in bytes 12 and 13. That
   also lets the protocol 0 socket send frames of type T. Success is 0, not the byte count. */
static int send_raw(int s, int ifindex, const void* f, int len)
{
	struct sockaddr_ll a;
	memset(&a, 0, sizeof(a));
	a.family = AF_PACKET;
	a.ifindex = ifindex;
	a.halen = 6;
	return sendto(s, f, len, 0, (struct sockaddr*)&a, sizeof(a)) < 0 ? -errno : 0;
}

static int pending(int s)
{
	/* Starting at -1 keeps a failed ioctl apart from an empty queue, which answers 0. */
	int n = -1;
	ioctl(s, SIOCINQ, &n);
	return n;
}

static void drain(int s)
{
	/* Stops at the first failed receive, normally EAGAIN on an empty queue. The contents of buf
	   are lost. */
	while (recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, 0, 0) >= 0)
		;
}

int main(void)
{
	const unsigned short T = 0x88b5;   /* a local experimental EtherType */
	int raw = socket(AF_PACKET, SOCK_RAW, htons_(T));
	int dgram = socket(AF_PACKET, SOCK_DGRAM, htons_(T));
	int quiet = socket(AF_PACKET, SOCK_RAW, 0);
	CHECK_MSG(raw >= 0 && dgram >= 0 && quiet >= 0, "sockets %d", errno);
	int lo = ifindex_of(raw, "lo");
	CHECK_MSG(lo == 1, "lo %d", lo);
	CHECK_MSG(set_up(raw, "lo", 1) == 0, "lo up");

	/* Raw send on lo: the raw socket gets the whole frame, the datagram
	 * socket the payload; the socket of protocol 0 nothing. */
	unsigned char f[2000];
	make_frame(f, 100, T, 1);
	CHECK_MSG(send_raw(raw, lo, f, 100) == 0, "send %d", errno);
	struct sockaddr_ll from;
	socklen_t flen = sizeof(from);
	/* The frame must already be queued when the send returns, since this receive does not wait.
	   The same holds for the later receives. */
	long n = recvfrom(raw, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr*)&from, &flen);
	CHECK_MSG(n == 100 && !memcmp(buf, f, 100), "raw got %ld", n);
	CHECK_MSG(flen == 18 && from.family == AF_PACKET && from.protocol == htons_(T) && from.ifindex == lo &&
		from.hatype == 772 && from.halen == 6, "name len %u proto %#x if %d hatype %u", flen, from.protocol,
		from.ifindex, from.hatype);
	n = recvfrom(dgram, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	/* 86 is the 100-byte frame less its 14-byte link header, so the comparison starts at f + 14. */
	CHECK_MSG(n == 86 && !memcmp(buf, f + 14, 86), "dgram got %ld", n);
	CHECK_MSG(pending(quiet) == 0 && recvfrom(quiet, buf, sizeof(buf), MSG_DONTWAIT, 0, 0) < 0 && errno == EAGAIN,
		"protocol 0 receives nothing");

	/* MSG_TRUNC: 60 bytes copied, the full length answered. */
	CHECK_MSG(send_raw(raw, lo, f, 100) == 0, "send");
	n = recvfrom(raw, buf, 60, MSG_DONTWAIT | MSG_TRUNC, 0, 0);
	CHECK_MSG(n == 100, "trunc answer %ld", n);
	/* Frames of type T on lo are queued on dgram as well as on raw, so its copies are thrown away
	   between the steps. */
	drain(dgram);

	/* Datagram send: the device builds the header. */
	struct sockaddr_ll to;
	memset(&to, 0, sizeof(to));
	to.family = AF_PACKET;
	to.protocol = htons_(T);
	to.ifindex = lo;
	to.halen = 6;
	memset(to.addr, 0, 6);
	CHECK_MSG(sendto(dgram, "payload!", 8, 0, (struct sockaddr*)&to, sizeof(to)) == 8, "dgram send %d", errno);
	n = recvfrom(raw, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	/* 22 is the 14-byte header plus 8 payload bytes. The cast matters where char is signed: 0x88
	   stored in buf reads back as -120. */
	CHECK_MSG(n == 22 && buf[12] == (char)(T >> 8) && !memcmp(buf + 14, "payload!", 8), "built header %ld", n);
	drain(dgram);

	/* Auxiliary data. */
	int one = 1;
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) == 0, "auxdata");
	CHECK_MSG(send_raw(raw, lo, f, 100) == 0, "send");
	char cbuf[64];
	/* Room for 64 of the 100 bytes forces a truncation. Without MSG_TRUNC among the call's flags
	   the answer is the 64 bytes copied, and the cut shows only in m.flags. */
	struct iovec_k iov = { buf, 64 };
	struct msghdr_k m = { 0, 0, &iov, 1, cbuf, sizeof(cbuf), 0 };
	n = recvmsg(raw, &m, MSG_DONTWAIT);
	CHECK_MSG(n == 64 && (m.flags & MSG_TRUNC), "recvmsg %ld flags %#x", n, m.flags);
	/* The control header is three 4-byte words: length, level at offset 4 and type at offset 8.
	   The 20-byte record follows at 12, which makes the 32 bytes required of controllen. */
	struct tpacket_auxdata* aux = (struct tpacket_auxdata*)(cbuf + 12);
	CHECK_MSG(m.controllen >= 32 && *(int*)(cbuf + 4) == SOL_PACKET && *(int*)(cbuf + 8) == PACKET_AUXDATA &&
		aux->len == 100 && aux->snaplen == 100 && (aux->status & 1) && aux->net == 14,
		"aux len %u snap %u status %u net %u", aux->len, aux->snaplen, aux->status, aux->net);
	drain(dgram);

	/* Statistics, read twice: the second read is reset. */
	struct tpacket_stats st;
	socklen_t sl = sizeof(st);
	/* Four frames have reached raw by now: two plain sends, the datagram send and the one with
	   auxiliary data. Reading the counters clears them, so the next call must find 0. */
	CHECK_MSG(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.packets >= 4 && st.drops == 0,
		"stats %u %u", st.packets, st.drops);
	CHECK_MSG(getsockopt(raw, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.packets == 0, "reset %u",
		st.packets);

	/* Frames shorter than the link header are refused on raw and
	 * SOCK_PACKET sockets; MTU + header is the limit. */
	CHECK_MSG(send_raw(raw, lo, f, 10) == -EINVAL, "short raw");
	CHECK_MSG(send_raw(raw, lo, f, 16436 + 14 + 1) == -EMSGSIZE, "too long raw");
	int spkt = socket(AF_PACKET, SOCK_PACKET, htons_(T));
	CHECK_MSG(spkt >= 0, "spkt %d", errno);
	struct sockaddr_pkt pa;
	memset(&pa, 0, sizeof(pa));
	pa.family = AF_PACKET;
	strcpy(pa.device, "lo");
	pa.protocol = htons_(T);
	CHECK_MSG(sendto(spkt, f, 10, 0, (struct sockaddr*)&pa, sizeof(pa)) < 0 && errno == EINVAL, "short spkt %d", errno);
	/* This socket has not been bound and no address is given, so there is no device to send to. An
	   unknown device name fails differently, with ENODEV. */
	CHECK_MSG(sendto(spkt, f, 100, 0, 0, 0) < 0 && errno == ENOTCONN, "spkt without name");
	strcpy(pa.device, "nosuch");
	CHECK_MSG(sendto(spkt, f, 100, 0, (struct sockaddr*)&pa, sizeof(pa)) < 0 && errno == ENODEV, "spkt bad name");
	strcpy(pa.device, "lo");
	CHECK_MSG(sendto(spkt, f, 100, 0, (struct sockaddr*)&pa, sizeof(pa)) == 100, "spkt send %d", errno);
	struct sockaddr_pkt pfrom;
	/* The length is both input and output, so it is set again for the larger or smaller struct
	   before the receive. */
	flen = sizeof(pfrom);
	n = recvfrom(spkt, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr*)&pfrom, &flen);
	/* Here the family field holds the device's hardware type, the same 772 that sockaddr_ll
	   reports in hatype, and not AF_PACKET. */
	CHECK_MSG(n == 100 && flen == 18 && pfrom.family == 772 && !strcmp(pfrom.device, "lo"), "spkt got %ld len %u fam %u",
		n, flen, pfrom.family);
	/* All three sockets listen for type T and got the last frame. The queue of raw has to be empty
	   here, or the later check that it sees no lo frames would count an old one. */
	drain(raw);
	drain(dgram);
	drain(spkt);

	/* Bind by index to dummy0 (bind by name for SOCK_PACKET): no lo frames
	 * any more; down gives ENETDOWN, up receives again. */
	int d0 = ifindex_of(raw, "dummy0");
	CHECK_MSG(d0 > 1, "dummy0 %d", d0);
	set_up(raw, "dummy0", 1);
	struct sockaddr_ll b;
	memset(&b, 0, sizeof(b));
	b.family = AF_PACKET;
	b.ifindex = d0;
	b.protocol = htons_(3);   /* every protocol, outgoing frames included */
	CHECK_MSG(bind(raw, (struct sockaddr*)&b, sizeof(b)) == 0, "bind %d", errno);
	socklen_t bl = sizeof(b);
	CHECK_MSG(getsockname(raw, (struct sockaddr*)&b, &bl) == 0 && bl == 18 && b.ifindex == d0 &&
		b.protocol == htons_(3), "getsockname %u if %d", bl, b.ifindex);
	/* The bind address is 16 bytes, not the 18 of sockaddr_pkt: a 2-byte family and then the
	   device name at offset 2, with no protocol. */
	char spb[16];
	memset(spb, 0, sizeof(spb));
	*(unsigned short*)spb = AF_PACKET;
	strcpy(spb + 2, "dummy0");
	CHECK_MSG(bind(spkt, (struct sockaddr*)spb, 16) == 0, "bind spkt %d", errno);
	/* Sending through quiet keeps the sender apart from the bound receivers, as quiet itself
	   receives nothing. */
	CHECK_MSG(send_raw(quiet, lo, f, 100) == 0, "send on lo");
	CHECK_MSG(pending(raw) == 0, "bound socket sees no lo frames");
	/* A frame sent on dummy0 is seen outgoing by the bound sockets. */
	CHECK_MSG(send_raw(quiet, d0, f, 100) == 0, "send on dummy0 %d", errno);
	n = recvfrom(raw, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr*)&from, &flen);
	CHECK_MSG(n == 100 && from.pkttype == 4, "outgoing on dummy0 %ld type %u", n, from.pkttype);
	drain(dgram);
	CHECK_MSG(set_up(raw, "dummy0", 0) == 0, "down");
	int err = 0;
	socklen_t el = sizeof(err);
	/* Reading SO_ERROR also clears it, so the ENETDOWN of the following send comes from the device
	   being down and not from this stored error. */
	CHECK_MSG(getsockopt(raw, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == ENETDOWN, "so_error %d", err);
	CHECK_MSG(send_raw(raw, d0, f, 100) == -ENETDOWN, "send while down");
	CHECK_MSG(set_up(raw, "dummy0", 1) == 0, "up");
	CHECK_MSG(send_raw(quiet, d0, f, 100) == 0, "send after up");
	/* No new bind is made in between: the binding to dummy0 survives the down and up. */
	CHECK_MSG(recvfrom(raw, buf, sizeof(buf), MSG_DONTWAIT, 0, 0) == 100, "received again after up");

	/* Memberships: promiscuity counted, one message per change. */
	struct packet_mreq mr;
	memset(&mr, 0, sizeof(mr));
	mr.ifindex = d0;
	mr.type = 1;
	/* Identical memberships are counted: two adds make 2, the first drop leaves 1 and the device
	   promiscuous, the second reaches 0 and ends it, and a third has nothing to drop. */
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "promisc add %d", errno);
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "promisc add again");
	CHECK_MSG(flags_of(raw, "dummy0") & IFF_PROMISC, "promiscuous");
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0, "drop");
	CHECK_MSG(flags_of(raw, "dummy0") & IFF_PROMISC, "still promiscuous");
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0, "drop again");
	CHECK_MSG(!(flags_of(raw, "dummy0") & IFF_PROMISC), "left promiscuous");
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)) < 0 && errno == EADDRNOTAVAIL,
		"third drop");
	/* 8 bytes are fewer than the 16 of packet_mreq, so the request is refused and adds no
	   membership. */
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, 8) < 0 && errno == EINVAL, "short mreq");
	/* A multicast membership shows in /proc/net/dev_mcast; closing the
	 * socket drops it. */
	mr.type = 0;
	mr.alen = 6;
	memcpy(mr.address, "\x01\x00\x5e\x00\x00\x07", 6);
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "mc add %d", errno);
	CHECK_MSG(slurp("/proc/net/dev_mcast") > 0 && strstr(buf, "dummy0") && strstr(buf, "01005e000007"), "dev_mcast %s",
		buf);
	mr.type = 1;
	/* This membership and the multicast one are left in place on purpose; closing raw must release
	   them, which is checked after the closes. */
	CHECK_MSG(setsockopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0, "promisc again");

	/* /proc/net/packet: no kernel addresses; /proc/net/ptype. */
	CHECK_MSG(slurp("/proc/net/packet") > 0 && !strncmp(buf, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56),
		"packet header [%s]", buf);
	/* zero starts at 1 and is cleared by any row whose first column is not all zeros. */
	int lines = 0, zero = 1;
	for (char* p = strchr(buf, '\n') + 1; *p; p = strchr(p, '\n') + 1) {
		lines++;
		zero &= !strncmp(p, "00000000 ", 9);
		/* A last row without a newline has to end the loop here, because the loop step would
		   otherwise add 1 to a null pointer. */
		if (!strchr(p, '\n'))
			break;
	}
	/* One row for each open socket: raw, dgram, quiet and spkt. */
	CHECK_MSG(lines == 4 && zero, "packet lines %d zero %d", lines, zero);
	/* The 88b5 row on dummy0 matches the bind of spkt, and the ALL row the bind of raw to protocol
	   3. */
	CHECK_MSG(slurp("/proc/net/ptype") > 0 && !strncmp(buf, "Type Device      Function\n", 26) && strstr(buf, "88b5 dummy0") &&
		strstr(buf, "ALL  dummy0") &&
		strstr(buf, "packet_rcv"), "ptype %s", buf);

	close(raw);
	close(dgram);
	close(quiet);
	close(spkt);
	{
		/* The earlier sockets are closed, so taking dummy0 down needs a new one. It is closed
		   again before the table is read, or its own row would appear there. */
		int s = socket(AF_PACKET, SOCK_DGRAM, 0);
		CHECK_MSG(!(flags_of(s, "dummy0") & IFF_PROMISC), "promiscuity released with the socket");
		CHECK_MSG(slurp("/proc/net/dev_mcast") >= 0 && !strstr(buf, "01005e000007"), "membership released");
		set_up(s, "dummy0", 0);
		close(s);
	}
	/* Only the header's newline may be present; a second one would mean a socket row. */
	CHECK_MSG(slurp("/proc/net/packet") > 0 && !strchr(strchr(buf, '\n') + 1, '\n'), "no sockets left: %s", buf);
	printf("l_packet: %d failures\n", failures);
	return failures != 0;
}

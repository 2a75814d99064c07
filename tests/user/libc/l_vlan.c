/* 802.1Q VLAN devices on a tap interface, whose file is the wire: the
 * SIOCSIFVLAN requests and their refusals, names by name type, tagging on
 * transmit with the egress map, untagging on receive with the ingress map
 * and the reordered header, frames for other ids left alone, the MTU
 * bound, /proc/net/vlan, and the VLANs following their lower device down
 * and away.  The ABI is declared here. */
#include "tap_probe.h"

enum { SIOCGIFVLAN = 0x89a2, SIOCSIFVLAN = 0x89a3, SIOCSIFMTU = 0x8922, SOL_SOCKET_ = 1, SO_PRIORITY = 12 };
int setsockopt(int, int, int, const void*, socklen_t);

struct vlan_ioctl_args {
	int cmd;
	char device1[24];
	union {
		char device2[24];
		int VID;
		unsigned skb_priority;
		unsigned name_type;
		unsigned flag;
	} u;
	short vlan_qos;
};

static int vlan_req(int s, int cmd, const char* dev, int value, short qos, struct vlan_ioctl_args* out)
{
	struct vlan_ioctl_args a;
	memset(&a, 0, sizeof(a));
	a.cmd = cmd;
	strcpy(a.device1, dev);
	a.u.VID = value;
	a.vlan_qos = qos;
	int r = ioctl(s, SIOCSIFVLAN, &a) < 0 ? -errno : 0;
	if (out)
		*out = a;
	return r;
}

static int flags_of(int s, const char* name)
{
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, name);
	return ioctl(s, SIOCGIFFLAGS, &r) < 0 ? -errno : r.u.flags;
}

int main(void)
{
	tun_make_node();
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(sizeof(struct vlan_ioctl_args) == 56, "request size %u", (unsigned)sizeof(struct vlan_ioctl_args));
	int tap = tun_open();
	char lower[16];
	CHECK_MSG(tun_bind(tap, "zvtap", IFF_TAP | IFF_NO_PI, lower) == 0, "tap");
	struct ifreq hw;
	memset(&hw, 0, sizeof(hw));
	CHECK_MSG(ioctl(tap, SIOCGIFHWADDR, &hw) == 0, "tap address");
	unsigned char mac[6];
	memcpy(mac, hw.u.hw.data, 6);

	/* Refusals before anything exists. */
	static const struct {
		int cmd;
		const char* dev;
		int value;
		int err;
	} refused[] = {
		{ 0, "zvtap", 5, -ENETDOWN },   /* lower device down */
		{ 0, "nosuch", 5, -ENODEV },
		{ 1, "zvtap", 0, -EINVAL },     /* not a VLAN device */
		{ 9, "lo", 0, -EINVAL },
		{ 4, "zvtap", 0, -EOPNOTSUPP }, /* the get-priority commands were never built */
		{ 6, "", 4, -EINVAL },          /* no such name type */
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int r = vlan_req(s, refused[i].cmd, refused[i].dev, refused[i].value, 0, 0);
		CHECK_MSG(r == refused[i].err, "command %d on %s: %d, not %d", refused[i].cmd, refused[i].dev, r, refused[i].err);
	}
	CHECK_MSG(set_up(s, "zvtap") == 0, "tap up");
	CHECK_MSG(vlan_req(s, 0, "zvtap", 4095, 0, 0) == -ERANGE, "id 4095");
	CHECK_MSG(vlan_req(s, 0, "zvtap", 5, 0, 0) == 0 && exists("zvtap.5"), "add 5 as zvtap.5");
	CHECK_MSG(vlan_req(s, 0, "zvtap", 5, 0, 0) == -EEXIST, "add 5 again");
	/* The other three name types (3, the first, is the default). */
	static const struct {
		int type;
		const char* name;
	} names[] = { { 0, "vlan0006" }, { 1, "zvtap.0006" }, { 2, "vlan6" } };
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		CHECK_MSG(vlan_req(s, 6, "", names[i].type, 0, 0) == 0 && vlan_req(s, 0, "zvtap", 6, 0, 0) == 0 &&
			exists(names[i].name), "name type %d gives %s", names[i].type, names[i].name);
		CHECK_MSG(vlan_req(s, 1, names[i].name, 0, 0, 0) == 0 && !exists(names[i].name), "delete %s", names[i].name);
	}
	CHECK_MSG(vlan_req(s, 6, "", 3, 0, 0) == 0, "name type back to 3");
	struct vlan_ioctl_args out;
	CHECK_MSG(vlan_req(s, 8, "zvtap.5", 0, 0, &out) == 0 && !strcmp(out.u.device2, "zvtap"), "lower name %s",
		out.u.device2);
	CHECK_MSG(vlan_req(s, 9, "zvtap.5", 0, 0, &out) == 0 && out.u.VID == 5, "id %d", out.u.VID);

	/* The VLAN's MTU cannot pass the lower device's. */
	struct ifreq m;
	memset(&m, 0, sizeof(m));
	strcpy(m.name, "zvtap.5");
	m.u.ivalue = 1501;
	CHECK_MSG(ioctl(s, SIOCSIFMTU, &m) < 0 && errno == ERANGE, "MTU 1501: %d", errno);
	m.u.ivalue = 1400;
	CHECK_MSG(ioctl(s, SIOCSIFMTU, &m) == 0, "MTU 1400");

	CHECK_MSG(set_up(s, "zvtap.5") == 0, "VLAN up");
	int vidx = ifindex_of(s, "zvtap.5");

	/* Transmit: the tag goes after the addresses, with the priority the
	 * egress map gives the socket's priority. */
	CHECK_MSG(vlan_req(s, 3, "zvtap.5", 4, 3, 0) == 0, "egress 4 -> 3");
	int ds = socket(AF_PACKET, SOCK_DGRAM, 0);
	int prio = 4;
	CHECK_MSG(setsockopt(ds, SOL_SOCKET_, SO_PRIORITY, &prio, sizeof(prio)) == 0, "priority");
	unsigned char dest[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	unsigned char payload[64];
	for (int i = 0; i < 64; i++)
		payload[i] = (unsigned char)(0xa0 + i);
	CHECK_MSG(send_on(ds, vidx, 0x88b5, payload, 64, dest) == 0, "send on the VLAN %d", errno);
	unsigned char f[256];
	long n = read(tap, f, sizeof(f));
	CHECK_MSG(n == 14 + 4 + 64 && !memcmp(f, dest, 6) && !memcmp(f + 6, mac, 6) && f[12] == 0x81 && f[13] == 0 &&
		f[14] == 0x60 && f[15] == 5 && f[16] == 0x88 && f[17] == 0xb5 && !memcmp(f + 18, payload, 64),
		"tagged frame %ld: type %02x%02x tci %02x%02x", n, f[12], f[13], f[14], f[15]);

	/* Receive: a frame tagged 5 reaches the VLAN device untagged (the
	 * header reordered), one tagged 7 reaches no VLAN. */
	CHECK_MSG(vlan_req(s, 2, "zvtap.5", 6, 2, 0) == 0, "ingress 2 -> 6");
	int peer = peer_of(vidx);
	int lpeer = peer_of(ifindex_of(s, "zvtap"));
	unsigned char t[82];
	memcpy(t, mac, 6);
	memcpy(t + 6, dest, 6);
	t[12] = 0x81;
	t[13] = 0;
	t[14] = 0x40;   /* priority 2 */
	t[15] = 5;
	t[16] = 0x88;
	t[17] = 0xb5;
	memcpy(t + 18, payload, 64);
	CHECK_MSG(write(tap, t, sizeof(t)) == (long)sizeof(t), "tagged write");
	struct sockaddr_ll from;
	n = peer_recv(peer, &from);
	const unsigned char* got = (const unsigned char*)buf;
	CHECK_MSG(n == 78 && from.protocol == htons_(0x88b5) && from.ifindex == vidx && from.pkttype == 0 && got[12] == 0x88 &&
		got[13] == 0xb5 && !memcmp(got + 14, payload, 64), "untagged on the VLAN: %ld proto %#x if %d/%d type %u: %02x%02x %02x%02x",
		n, from.protocol, from.ifindex, vidx, from.pkttype, got[12], got[13], got[14], got[15]);
	n = peer_recv(lpeer, &from);
	CHECK_MSG(n == 82 && from.protocol == htons_(0x8100), "the lower device saw it tagged: %ld %#x", n, from.protocol);
	t[15] = 7;
	CHECK_MSG(write(tap, t, sizeof(t)) == (long)sizeof(t), "write id 7");
	CHECK_MSG(peer_recv(peer, &from) < 0 && errno == EAGAIN, "id 7 is not ours");
	while (peer_recv(lpeer, &from) >= 0)
		;

	/* The views. */
	CHECK_MSG(slurp("/proc/net/vlan/config") > 0 && strstr(buf, "VLAN Dev name\t | VLAN ID\n") &&
		strstr(buf, "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n") && strstr(buf, "zvtap.5        | 5  | zvtap\n"),
		"config: %s", buf);
	char rx_line[64], tx_line[64];
	snprintf(rx_line, sizeof(rx_line), "%30s %12lu\n", "total frames received", 1ul);
	snprintf(tx_line, sizeof(tx_line), "%30s %12lu\n", "total frames transmitted", 1ul);
	CHECK_MSG(slurp("/proc/net/vlan/zvtap.5") > 0 && strstr(buf, "zvtap.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: 1\n") &&
		strstr(buf, rx_line) && strstr(buf, tx_line) &&
		strstr(buf, "Device: zvtap\nINGRESS priority mappings: 0:0  1:0  2:6  3:0  4:0  5:0  6:0 7:0\n") &&
		strstr(buf, " EGRESS priority mappings: 4:3 \n"), "device file: %s", buf);

	/* A frame already tagged and sent without header reordering goes out
	 * as it is. */
	CHECK_MSG(vlan_req(s, 7, "zvtap.5", 1, 0, 0) == 0, "reorder off");
	int rs = socket(AF_PACKET, SOCK_RAW, 0);
	unsigned char pre[82];
	memcpy(pre, t, sizeof(pre));
	pre[15] = 9;
	struct sockaddr_ll a;
	memset(&a, 0, sizeof(a));
	a.family = AF_PACKET;
	a.ifindex = vidx;
	CHECK_MSG(sendto(rs, pre, sizeof(pre), 0, (struct sockaddr*)&a, sizeof(a)) == (long)sizeof(pre), "raw send %d", errno);
	n = read(tap, f, sizeof(f));
	CHECK_MSG(n == (long)sizeof(pre) && !memcmp(f, pre, sizeof(pre)), "pre-tagged frame unchanged: %ld tci %02x%02x", n,
		f[14], f[15]);
	close(rs);

	/* The lower device down takes the VLAN down; its removal removes it. */
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "zvtap");
	ioctl(s, SIOCGIFFLAGS, &r);
	r.u.flags &= ~IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &r) == 0, "tap down");
	CHECK_MSG(!(flags_of(s, "zvtap.5") & IFF_UP), "VLAN followed it down");
	close(peer);
	close(lpeer);
	close(ds);
	close(tap);
	CHECK_MSG(!exists("zvtap") && !exists("zvtap.5"), "gone with the lower device");
	CHECK_MSG(slurp("/proc/net/vlan/config") > 0 && !strstr(buf, "zvtap"), "config empty: %s", buf);
	printf("l_vlan: %d failures\n", failures);
	return failures != 0;
}

// The transform framework on the packet path, over the loopback device
// with the test image's null transform type: UDP flows from 127.0.0.1 to
// 127.0.0.2 transformed on output and restored on input in transport,
// tunnel and BEET mode (the headers the mode writes checked byte by byte,
// the SA in the received packet's security path), plain packets of a
// protected flow refused by the input check, the blackhole while an SA is
// acquired, nested headers up to the security path's depth, UDP
// encapsulation, sequence exhaustion, congestion marks through a tunnel,
// SPI parsing, flow decoding, BEET option lengths and the bundle-element
// limit.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/err.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uio.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/route.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/udp.h>
#include <zuvex/net/xfrm.h>
#include "ktest_netdev.h"
#include "ktest_threads.h"
#include "xfrm_kt.h"

namespace {

constexpr u16 AF_INET_ = 2;

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return static_cast<u32>(a) | b << 8 | c << 16 | static_cast<u32>(d) << 24; }
constexpr u16 port(u16 p) { return static_cast<u16>(p >> 8 | p << 8); }
constexpr u32 LOCAL = ip(127, 0, 0, 1), PEER = ip(127, 0, 0, 2);
// Packets from elsewhere are injected from REMOTE (no route, so accepted
// as a stranger) to an address of the loopback device outside 127/8
// (input routing refuses loopback sources and destinations).
constexpr u32 HOSTB = ip(10, 77, 0, 2), REMOTE = ip(10, 78, 0, 1);
constexpr u16 FLOW_PORT = 7000, CONTROL_PORT = 7001, ENCAP_PORT = 4500;

// The loopback device up with 127.0.0.1/8 for one test, as a booted
// system has it, and (unlike the default for loopback) with transforms
// and policy checks on; what the test changed is undone at the end.
struct loopback_up {
	struct lo_addr {
		u32 addr;
		unsigned plen;
		u8 scope;
	};
	static constexpr lo_addr ADDRS[2] = { { LOCAL, 8, RT_SCOPE_HOST }, { HOSTB, 32, RT_SCOPE_UNIVERSE } };
	bool opened = false, ok = false;
	bool added[2] = {};
	int noxfrm = 0, nopolicy = 0;
	loopback_up()
	{
		setup();
		if (in_device* idev = __in_dev_get(init_net.loopback_dev)) {
			noxfrm = in_dev_conf(idev, IPV4_DEVCONF_NOXFRM);
			nopolicy = in_dev_conf(idev, IPV4_DEVCONF_NOPOLICY);
			in_dev_conf_set(idev, IPV4_DEVCONF_NOXFRM, 0);
			in_dev_conf_set(idev, IPV4_DEVCONF_NOPOLICY, 0);
		}
		// Cached routes carry the flags of the old setting.
		rt_cache_drop_all(&init_net, 0);
	}
	void setup()
	{
		net_device* lo = init_net.loopback_dev;
		rtnl_guard g;
		if (!(dev_flags(lo) & IFF_UP)) {
			if (dev_open(lo))
				return;
			opened = true;
		}
		in_device* idev = __in_dev_get(lo);
		if (!idev)
			return;
		ok = true;
		for (unsigned i = 0; i < 2; i++) {
			const u32 addr = ADDRS[i].addr;
			bool have = false;
			for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
				have = have || ifa->ifa_local == addr;
			if (have)
				continue;
			inet_ifaddr* ifa = inet_alloc_ifa();
			if (!ifa) {
				ok = false;
				return;
			}
			in_dev_hold(idev);
			ifa->ifa_dev = idev;
			ifa->ifa_local = ifa->ifa_address = addr;
			ifa->ifa_prefixlen = ADDRS[i].plen;
			ifa->ifa_mask = inet_make_mask(ADDRS[i].plen);
			ifa->ifa_scope = ADDRS[i].scope;
			strlcpy(ifa->ifa_label, lo->name, IFNAMSIZ);
			if (inet_insert_addr(ifa)) {
				ok = false;
				return;
			}
			added[i] = true;
		}
	}
	~loopback_up()
	{
		net_device* lo = init_net.loopback_dev;
		if (in_device* idev = __in_dev_get(lo)) {
			in_dev_conf_set(idev, IPV4_DEVCONF_NOXFRM, noxfrm);
			in_dev_conf_set(idev, IPV4_DEVCONF_NOPOLICY, nopolicy);
		}
		rt_cache_drop_all(&init_net, 0);
		rtnl_guard g;
		for (unsigned i = 2; i-- > 0;)
			if (added[i])
				if (in_device* idev = __in_dev_get(lo))
					for (inet_ifaddr** ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next)
						if ((*ifap)->ifa_local == ADDRS[i].addr) {
							inet_delete_addr(idev, ifap, 1);
							break;
						}
		if (opened)
			(void)dev_close(lo);
	}
};

// The loopback device and the framework's test registrations.
struct path_scope {
	loopback_up lo;
	xfrm_scope xs;
	bool ok;
	explicit path_scope(ktest_ctx* t) : xs(t), ok(lo.ok && xs.ok)
	{
		if (!lo.ok)
			ktest_fail(t, __FILE__, __LINE__, "loopback device not up with its addresses");
	}
};

// --- sockets --------------------------------------------------------------------------

struct kt_sock {
	socket* so = nullptr;
	kt_sock() = default;
	kt_sock(const kt_sock&) = delete;
	kt_sock& operator=(const kt_sock&) = delete;
	~kt_sock()
	{
		if (so)
			sock_release(so);
	}
};

sockaddr_in sin(u32 addr, u16 p)
{
	sockaddr_in a = {};
	a.sin_family = AF_INET_;
	a.sin_port = port(p);
	a.sin_addr.s_addr = addr;
	return a;
}

int udp_open(kt_sock& s, u32 addr, u16 p)
{
	int err = sock_create_kern(AF_INET_, SOCK_DGRAM, 0, &s.so);
	if (err || !p)
		return err;
	sockaddr_in a = sin(addr, p);
	return kernel_bind(s.so, &a, sizeof(a));
}

int udp_send(kt_sock& s, u32 d, u16 p, const void* data, unsigned len)
{
	sockaddr_in a = sin(d, p);
	msghdr msg = {};
	msg.msg_name = &a;
	msg.msg_namelen = sizeof(a);
	iovec iov = { ktest_kbuf(const_cast<void*>(data)), len };
	return kernel_sendmsg(s.so, &msg, &iov, 1, len);
}

int udp_recv(kt_sock& s, void* buf, unsigned len)
{
	msghdr msg = {};
	iovec iov = { ktest_kbuf(buf), len };
	return kernel_recvmsg(s.so, &msg, &iov, 1, len, MSG_DONTWAIT);
}

// Waits for a datagram (the loopback device delivers from its soft
// interrupt), up to a generous bound that only a lost packet reaches.
int udp_wait(kt_sock& s, void* buf, unsigned len)
{
	for (int i = 0; i < 500; i++) {
		int n = udp_recv(s, buf, len);
		if (n != -EAGAIN)
			return n;
		msleep(10);
	}
	return -EAGAIN;
}

// The loopback device keeps order: once a later control datagram came
// through, an earlier one that did not was dropped.
bool control_passes(kt_sock& rx, kt_sock& tx)
{
	char c = 'c', got = 0;
	return udp_send(tx, PEER, CONTROL_PORT, &c, 1) == 1 && udp_wait(rx, &got, 1) == 1 && got == 'c';
}

// --- packets --------------------------------------------------------------------------

struct pkt {
	u8 b[512];
	unsigned len = 0;
	void put(const void* p, unsigned n)
	{
		memcpy(b + len, p, n);
		len += n;
	}
	void put8(u8 v) { put(&v, 1); }
	void put32(u32 v) { put(&v, 4); }
	// Wraps what is there in front of it.
	void prepend(const void* p, unsigned n)
	{
		memmove(b + n, b, len);
		memcpy(b, p, n);
		len += n;
	}
};

void udp_datagram(pkt& p, u16 sport, u16 dport, const char* text)
{
	udphdr u = {};
	u.source = port(sport);
	u.dest = port(dport);
	u.len = port(static_cast<u16>(8 + strlen(text)));
	u.check = 0;
	p.put(&u, 8);
	p.put(text, static_cast<unsigned>(strlen(text)));
}

// The null type's wrapping: header of SPI and sequence, trailer of pad
// length 0 and the next protocol.
void null_wrap(pkt& p, u32 spi_host, u32 seq_host, u8 nexthdr)
{
	u32 h[2] = { htonl(spi_host), htonl(seq_host) };
	p.prepend(h, 8);
	p.put8(0);
	p.put8(nexthdr);
}

void ip_wrap(pkt& p, u32 s, u32 d, u8 proto, u8 tos = 0)
{
	iphdr h = {};
	h.version = 4;
	h.ihl = 5;
	h.tos = tos;
	h.tot_len = port(static_cast<u16>(p.len + 20));
	h.ttl = 64;
	h.protocol = proto;
	h.saddr = s;
	h.daddr = d;
	h.check = 0;
	h.check = ip_fast_csum(&h, 5);
	p.prepend(&h, 20);
}

// Receives an IPv4 packet as if the loopback device had sent it.
void inject(const pkt& p)
{
	net_device* lo = init_net.loopback_dev;
	skbuff* skb = alloc_skb(p.len + 64, GFP_KERNEL);
	if (!skb)
		return;
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, p.len), p.b, p.len);
	auto* eh = reinterpret_cast<ethhdr*>(skb_push(skb, sizeof(ethhdr)));
	memset(eh, 0, sizeof(*eh));
	eh->h_proto = port(0x0800);
	skb->dev = lo;
	skb->protocol = eth_type_trans(skb, lo);
	skb->pkt_type = PACKET_HOST;
	(void)netif_rx_ni(skb);
}

// --- policies and SAs -----------------------------------------------------------------

xfrm_selector flow_selector(u32 d, u32 s, u16 dport)
{
	xfrm_selector sel = {};
	sel.family = AF_INET_;
	sel.daddr.a4 = d;
	sel.saddr.a4 = s;
	sel.prefixlen_d = sel.prefixlen_s = 32;
	sel.proto = 17;
	sel.dport = port(dport);
	sel.dport_mask = 0xffff;
	return sel;
}

struct tmpl_want {
	u8 mode;
	u8 optional;
	u32 reqid;
	u32 daddr = PEER, saddr = LOCAL;   // tunnel and BEET ends
};

int add_policy(int dir, const xfrm_selector& sel, const tmpl_want* tmpls, int n, u8 action = XFRM_POLICY_ALLOW)
{
	xfrm_policy* p = xfrm_policy_alloc(GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->family = AF_INET_;
	p->selector = sel;
	p->action = action;
	p->xfrm_nr = static_cast<u8>(n);
	for (int i = 0; i < n; i++) {
		xfrm_tmpl& t = p->xfrm_vec[i];
		t.id.proto = IPPROTO_XFRM_ESP;
		t.mode = tmpls[i].mode;
		t.optional = tmpls[i].optional;
		t.reqid = tmpls[i].reqid;
		t.encap_family = AF_INET_;
		t.aalgos = t.ealgos = t.calgos = ~0u;
		if (t.mode != XFRM_MODE_TRANSPORT) {
			t.id.daddr.a4 = tmpls[i].daddr;
			t.saddr.a4 = tmpls[i].saddr;
		}
	}
	int err = xfrm_policy_insert(dir, p, 0);
	xfrm_pol_put(p);
	return err;
}

// A valid SA from s to d (held by the database only).
xfrm_state* add_sa(u32 spi_host, u8 mode, u32 reqid, const xfrm_selector& sel, u16 encap_type = 0, u32 d = PEER,
	u32 s = LOCAL)
{
	xfrm_state* x = xfrm_state_alloc(&init_net);
	if (!x)
		return nullptr;
	x->id.daddr.a4 = d;
	x->props.saddr.a4 = s;
	x->id.spi = htonl(spi_host);
	x->id.proto = IPPROTO_XFRM_ESP;
	x->props.family = AF_INET_;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->props.replay_window = 32;
	x->sel = sel;
	if (encap_type) {
		x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
		if (x->encap) {
			x->encap->encap_type = encap_type;
			x->encap->encap_dport = port(ENCAP_PORT);
		}
	}
	if (xfrm_init_state(x) || xfrm_state_add(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		return nullptr;
	}
	return x;
}

u32 be32_at(const u8* p)
{
	u32 v;
	memcpy(&v, p, 4);
	return ntohl(v);
}
u16 be16_at(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// --- cases ----------------------------------------------------------------------------

// The outer header each mode leaves behind the null type's header, and
// what the trailer says comes next.
struct mode_row {
	const char* name;
	u8 mode;
	unsigned inner_off;     // where the transformed payload starts
	u8 inner_first;         // its first byte (0x45: an IPv4 header; else the UDP source port's high byte)
	u8 trailer_next;
};

void flow_through_each_mode_with_sa_in_security_path(ktest_ctx* t)
{
	const mode_row rows[] = {
		{ "transport", XFRM_MODE_TRANSPORT, 28, 0, 17 },
		{ "tunnel", XFRM_MODE_TUNNEL, 28, 0x45, 4 },
		{ "beet", XFRM_MODE_BEET, 28, 0, 17 },
	};
	unsigned sp_before = secpath_live_count();
	dst_gc_run_now();
	unsigned elems_start = xfrm_bundle_elements(AF_INET_);
	for (const mode_row& r : rows) {
		int failures = t->failures;
		dst_gc_run_now();
		unsigned elems_before = xfrm_bundle_elements(AF_INET_);
		path_scope xs(t);
		KT_ASSERT(t, xs.ok);
		xfrm_selector sel = flow_selector(PEER, LOCAL, FLOW_PORT);
		tmpl_want tm = { r.mode, 0, 1 };
		KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, &tm, 1), 0);
		KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, sel, &tm, 1), 0);
		xfrm_state* x = add_sa(0x1000u + r.mode, r.mode, 1, sel);
		KT_ASSERT(t, x);
		kt_sock rx, tx, ctl;
		KT_ASSERT_EQ(t, udp_open(rx, PEER, FLOW_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
		// A host cannot receive its own tunnel: the restored inner packet
		// enters input routing again and a loopback source is refused there,
		// as on any IPv4 host (tunnel_and_beet_input_from_a_remote_peer
		// covers that half). Transport-mode packets keep their route.
		bool delivered = r.mode == XFRM_MODE_TRANSPORT;
		for (int round = 0; round < 2; round++) {
			KT_EXPECT_EQ(t, udp_send(tx, PEER, FLOW_PORT, "hello", 5), 5);
			if (!delivered) {
				for (int i = 0; i < 500 && x->curlft.packets < 2u * (round + 1) + 1; i++)
					msleep(10);
				continue;
			}
			// The datagram waits in the queue with the SA it came through.
			for (int i = 0; i < 500 && skb_queue_empty(&rx.so->sk->sk_receive_queue); i++)
				msleep(10);
			skbuff* q = skb_peek(&rx.so->sk->sk_receive_queue);
			KT_ASSERT(t, q);
			KT_EXPECT(t, q->sec_path && q->sec_path->len == 1 && q->sec_path->xvec[0] == x);
			char buf[16] = {};
			KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), 5);
			KT_EXPECT_EQ(t, memcmp(buf, "hello", 5), 0);
		}
		// What the null type got from the mode: the outer header.
		const u8* b = kt_null_out.bytes;
		KT_EXPECT_EQ(t, kt_null_out.count, 2u);
		KT_EXPECT_EQ(t, b[0], 0x45);
		KT_EXPECT_EQ(t, b[9], IPPROTO_XFRM_ESP);
		KT_EXPECT_EQ(t, be32_at(b + 12), ntohl(LOCAL));
		KT_EXPECT_EQ(t, be32_at(b + 16), ntohl(PEER));
		KT_EXPECT_EQ(t, be32_at(b + 20), 0x1000u + r.mode);
		KT_EXPECT_EQ(t, be32_at(b + 24), 2u);   // the second packet's sequence
		unsigned inner_len = r.mode == XFRM_MODE_TUNNEL ? 20 + 8 + 5 : 8 + 5;
		KT_EXPECT_EQ(t, kt_null_out.len, 28 + inner_len + 2);
		if (r.inner_first)
			KT_EXPECT_EQ(t, b[r.inner_off], r.inner_first);
		const u8* udp = b + r.inner_off + (r.mode == XFRM_MODE_TUNNEL ? 20 : 0);
		KT_EXPECT_EQ(t, be16_at(udp), 6000);
		KT_EXPECT_EQ(t, be16_at(udp + 2), FLOW_PORT);
		KT_EXPECT_EQ(t, memcmp(udp + 8, "hello", 5), 0);
		KT_EXPECT_EQ(t, b[kt_null_out.len - 1], r.trailer_next);
		if (r.mode == XFRM_MODE_TUNNEL) {
			const u8* inner = b + 28;
			KT_EXPECT_EQ(t, inner[9], 17);
			KT_EXPECT_EQ(t, be32_at(inner + 12), ntohl(LOCAL));
			KT_EXPECT_EQ(t, be32_at(inner + 16), ntohl(PEER));
			KT_EXPECT_EQ(t, ip_fast_csum(inner, 5), 0);
		}
		// Output and input both counted on the one SA; the replay window
		// saw both sequences.
		KT_EXPECT_EQ(t, x->curlft.packets, 4u);
		KT_EXPECT_EQ(t, x->replay.oseq, 2u);
		KT_EXPECT_EQ(t, x->replay.seq, 2u);
		// The second send reused the first one's bundle.
		KT_EXPECT_EQ(t, xfrm_bundle_elements(AF_INET_), elems_before + 1);
		KT_EXPECT(t, control_passes(ctl, tx));
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "in %s mode", r.name);
	}
	dst_gc_run_now();
	KT_EXPECT_EQ(t, xfrm_bundle_elements(AF_INET_), elems_start);
	KT_EXPECT_EQ(t, secpath_live_count(), sp_before);
}

void plain_packets_of_a_protected_flow_are_dropped(ktest_ctx* t)
{
	struct {
		u8 optional;
		bool delivered;
	} rows[] = { { 0, false }, { 1, true } };
	for (auto& r : rows) {
		path_scope xs(t);
		KT_ASSERT(t, xs.ok);
		tmpl_want tm = { XFRM_MODE_TRANSPORT, r.optional, 1 };
		KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, flow_selector(PEER, LOCAL, FLOW_PORT), &tm, 1), 0);
		kt_sock rx, tx, ctl;
		KT_ASSERT_EQ(t, udp_open(rx, PEER, FLOW_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
		KT_EXPECT_EQ(t, udp_send(tx, PEER, FLOW_PORT, "plain", 5), 5);
		KT_EXPECT(t, control_passes(ctl, tx));
		char buf[8];
		KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), r.delivered ? 5 : -EAGAIN);
	}
}

void larval_drop_blackholes_and_block_refuses(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_tunables* tun = xfrm_ns_tunables(&init_net);
	KT_EXPECT_EQ(t, tun->larval_drop, 1);
	tmpl_want tm = { XFRM_MODE_TRANSPORT, 0, 7 };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, flow_selector(PEER, LOCAL, FLOW_PORT), &tm, 1), 0);
	kt_sock rx, tx, ctl;
	KT_ASSERT_EQ(t, udp_open(rx, PEER, FLOW_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	// No SA yet: the key manager is asked and the datagram goes into the
	// blackhole that stands in for the route meanwhile.
	KT_EXPECT_EQ(t, udp_send(tx, PEER, FLOW_PORT, "early", 5), 5);
	KT_EXPECT_EQ(t, km_seen.acquires, 1);
	KT_EXPECT(t, control_passes(ctl, tx));
	char buf[8];
	KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), -EAGAIN);
	KT_EXPECT_EQ(t, kt_null_out.count, 0u);

	// Without larval dropping a lookup that may not wait is told to retry.
	tun->larval_drop = 0;
	flowi fl = {};
	fl.daddr = PEER;
	fl.saddr = LOCAL;
	fl.key_proto = 17;
	fl.uli.ports.sport = port(6000);
	fl.uli.ports.dport = port(FLOW_PORT);
	rt_cache_entry* rt = nullptr;
	KT_EXPECT_EQ(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0), -EAGAIN);
	KT_EXPECT(t, !rt);
	tun->larval_drop = 1;

	// A block policy refuses the flow; an allow policy without templates
	// leaves the plain route.
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, flow_selector(PEER, LOCAL, 7002), nullptr, 0, XFRM_POLICY_BLOCK), 0);
	KT_EXPECT_EQ(t, udp_send(tx, PEER, 7002, "x", 1), -EPERM);
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, flow_selector(PEER, LOCAL, CONTROL_PORT), nullptr, 0), 0);
	KT_EXPECT(t, control_passes(ctl, tx));
}

// n null headers around a UDP datagram, SAs 0x2001 ... in order.
void nested_packet(pkt& p, int n, u32 seq)
{
	udp_datagram(p, 6000, FLOW_PORT, "deep");
	for (int i = n; i >= 1; i--)
		null_wrap(p, 0x2000u + i, seq, i == n ? 17 : IPPROTO_XFRM_ESP);
	ip_wrap(p, REMOTE, HOSTB, IPPROTO_XFRM_ESP);
}

void seven_nested_headers_are_dropped(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_selector sel = flow_selector(HOSTB, REMOTE, 0);
	sel.proto = 0;
	sel.dport_mask = 0;
	for (int i = 1; i <= 7; i++)
		KT_ASSERT(t, add_sa(0x2000u + i, XFRM_MODE_TRANSPORT, 1, sel, 0, HOSTB, REMOTE));
	kt_sock rx, tx, ctl;
	KT_ASSERT_EQ(t, udp_open(rx, HOSTB, FLOW_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	unsigned sp_before = secpath_live_count();
	pkt six;
	nested_packet(six, 6, 1);
	inject(six);
	for (int i = 0; i < 500 && skb_queue_empty(&rx.so->sk->sk_receive_queue); i++)
		msleep(10);
	skbuff* q = skb_peek(&rx.so->sk->sk_receive_queue);
	KT_ASSERT(t, q);
	KT_EXPECT(t, q->sec_path && q->sec_path->len == 6);
	char buf[8];
	KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), 4);
	pkt seven;
	// Sequence numbers the replay windows have not seen yet: only the
	// depth refuses it.
	nested_packet(seven, 7, 2);
	inject(seven);
	KT_EXPECT(t, control_passes(ctl, tx));
	KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), -EAGAIN);
	KT_EXPECT_EQ(t, secpath_live_count(), sp_before);
}

void udp_encapsulation_keepalive_ike_and_esp(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_selector sel = flow_selector(HOSTB, REMOTE, FLOW_PORT);
	xfrm_state* x = add_sa(0x3000, XFRM_MODE_TRANSPORT, 1, sel, UDP_ENCAP_ESPINUDP, HOSTB, REMOTE);
	KT_ASSERT(t, x);
	kt_sock rx, enc, tx, ctl;
	KT_ASSERT_EQ(t, udp_open(rx, HOSTB, FLOW_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(enc, HOSTB, ENCAP_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	int type = UDP_ENCAP_ESPINUDP;
	KT_ASSERT_EQ(t, kernel_setsockopt(enc.so, SOL_UDP, UDP_ENCAP, reinterpret_cast<char*>(&type), sizeof(type)), 0);
	char buf[64];

	// A keep-alive is eaten.
	u8 ff = 0xff;
	KT_EXPECT_EQ(t, udp_send(tx, HOSTB, ENCAP_PORT, &ff, 1), 1);
	// An IKE message (zero marker) reaches the socket.
	const u8 ike[12] = { 0, 0, 0, 0, 'I', 'K', 'E', '!', 1, 2, 3, 4 };
	KT_EXPECT_EQ(t, udp_send(tx, HOSTB, ENCAP_PORT, ike, sizeof(ike)), 12);
	KT_EXPECT_EQ(t, udp_wait(enc, buf, sizeof(buf)), 12);
	KT_EXPECT_EQ(t, memcmp(buf, ike, 12), 0);
	KT_EXPECT_EQ(t, udp_recv(enc, buf, sizeof(buf)), -EAGAIN);

	// ESP with an unknown SPI is dropped; with the SA's it is
	// decapsulated and the inner datagram delivered.
	const u32 spis[] = { 0x9999u, 0x3000u };
	for (u32 spi : spis) {
		pkt p;
		udp_datagram(p, 6000, FLOW_PORT, "inner");
		null_wrap(p, spi, 1, 17);
		udphdr u = {};
		u.source = port(ENCAP_PORT);
		u.dest = port(ENCAP_PORT);
		u.len = port(static_cast<u16>(p.len + 8));
		p.prepend(&u, 8);
		ip_wrap(p, REMOTE, HOSTB, 17);
		inject(p);
	}
	KT_EXPECT_EQ(t, udp_wait(rx, buf, sizeof(buf)), 5);
	KT_EXPECT_EQ(t, memcmp(buf, "inner", 5), 0);
	KT_EXPECT_EQ(t, x->curlft.packets, 1u);
	// The same ESP packet without UDP around it does not fit the SA.
	pkt plain;
	udp_datagram(plain, 6000, FLOW_PORT, "bare");
	null_wrap(plain, 0x3000, 2, 17);
	ip_wrap(plain, REMOTE, HOSTB, IPPROTO_XFRM_ESP);
	inject(plain);
	KT_EXPECT(t, control_passes(ctl, tx));
	KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), -EAGAIN);
	KT_EXPECT_EQ(t, udp_recv(enc, buf, sizeof(buf)), -EAGAIN);
	KT_EXPECT_EQ(t, x->curlft.packets, 1u);
}

void output_sequence_never_wraps(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_selector sel = flow_selector(PEER, LOCAL, FLOW_PORT);
	tmpl_want tm = { XFRM_MODE_TRANSPORT, 0, 1 };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, &tm, 1), 0);
	xfrm_state* x = add_sa(0x4000, XFRM_MODE_TRANSPORT, 1, sel);
	KT_ASSERT(t, x);
	x->replay.oseq = 0xfffffffe;
	kt_sock tx;
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	KT_EXPECT_EQ(t, udp_send(tx, PEER, FLOW_PORT, "a", 1), 1);
	KT_EXPECT_EQ(t, x->replay.oseq, 0xffffffffu);
	KT_EXPECT_EQ(t, udp_send(tx, PEER, FLOW_PORT, "b", 1), -EOVERFLOW);
	KT_EXPECT_EQ(t, x->replay.oseq, 0xffffffffu);
	KT_EXPECT_EQ(t, kt_null_out.count, 1u);
}

void tunnel_congestion_marks(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_selector sel = flow_selector(PEER, LOCAL, FLOW_PORT);
	tmpl_want tm = { XFRM_MODE_TUNNEL, 0, 1 };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, &tm, 1), 0);
	KT_ASSERT(t, add_sa(0x5000, XFRM_MODE_TUNNEL, 1, sel));
	xfrm_selector in_sel = flow_selector(HOSTB, REMOTE, FLOW_PORT);
	KT_ASSERT(t, add_sa(0x5001, XFRM_MODE_TUNNEL, 1, in_sel, 0, HOSTB, REMOTE));
	// Tunnelled packets need a policy that asks for the tunnel.
	tmpl_want in_tm = { XFRM_MODE_TUNNEL, 0, 1, HOSTB, REMOTE };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, in_sel, &in_tm, 1), 0);
	kt_sock rx, tx;
	KT_ASSERT_EQ(t, udp_open(rx, HOSTB, FLOW_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	// Output: a congestion mark inside becomes a plain capable mark outside.
	int tos = 0x10 | 3;
	KT_ASSERT_EQ(t, kernel_setsockopt(tx.so, SOL_IP, IP_TOS, reinterpret_cast<char*>(&tos), sizeof(tos)), 0);
	KT_EXPECT_EQ(t, udp_send(tx, PEER, FLOW_PORT, "ecn", 3), 3);
	KT_EXPECT_EQ(t, kt_null_out.count, 1u);
	KT_EXPECT_EQ(t, kt_null_out.bytes[1], 0x10 | 2);
	KT_EXPECT_EQ(t, kt_null_out.bytes[28 + 1], 0x10 | 3);

	// Input: a congestion mark outside marks a capable inner header, and
	// leaves an incapable one alone.
	struct {
		u8 inner_tos, expect;
	} rows[] = { { 2, 3 }, { 1, 3 }, { 0, 0 } };
	u32 seq = 10;
	char buf[8];
	for (auto& r : rows) {
		pkt p;
		udp_datagram(p, 6000, FLOW_PORT, "ce");
		ip_wrap(p, REMOTE, HOSTB, 17, r.inner_tos);
		null_wrap(p, 0x5001, seq++, 4);
		ip_wrap(p, REMOTE, HOSTB, IPPROTO_XFRM_ESP, 3);
		inject(p);
		for (int i = 0; i < 500 && skb_queue_empty(&rx.so->sk->sk_receive_queue); i++)
			msleep(10);
		skbuff* q = skb_peek(&rx.so->sk->sk_receive_queue);
		KT_ASSERT(t, q);
		KT_EXPECT_EQ(t, ip_hdr(q)->tos, r.expect);
		KT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(q), 5), 0);
		KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), 2);
	}
}

// Tunnel and BEET packets from a peer: decapsulated, queued again, and
// accepted by the input policy with the SA in their security path; the
// same flow without IPsec is refused.
void tunnel_and_beet_input_from_a_remote_peer(ktest_ctx* t)
{
	const u8 modes[] = { XFRM_MODE_TUNNEL, XFRM_MODE_BEET };
	for (u8 mode : modes) {
		path_scope xs(t);
		KT_ASSERT(t, xs.ok);
		xfrm_selector sel = flow_selector(HOSTB, REMOTE, FLOW_PORT);
		tmpl_want tm = { mode, 0, 1, HOSTB, REMOTE };
		KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, sel, &tm, 1), 0);
		xfrm_state* x = add_sa(0x7000u + mode, mode, 1, sel, 0, HOSTB, REMOTE);
		KT_ASSERT(t, x);
		kt_sock rx, tx, ctl;
		KT_ASSERT_EQ(t, udp_open(rx, HOSTB, FLOW_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
		pkt p;
		udp_datagram(p, 6000, FLOW_PORT, "far");
		if (mode == XFRM_MODE_TUNNEL)
			ip_wrap(p, REMOTE, HOSTB, 17);
		null_wrap(p, 0x7000u + mode, 1, mode == XFRM_MODE_TUNNEL ? 4 : 17);
		ip_wrap(p, REMOTE, HOSTB, IPPROTO_XFRM_ESP);
		inject(p);
		for (int i = 0; i < 500 && skb_queue_empty(&rx.so->sk->sk_receive_queue); i++)
			msleep(10);
		skbuff* q = skb_peek(&rx.so->sk->sk_receive_queue);
		KT_ASSERT(t, q);
		KT_EXPECT(t, q->sec_path && q->sec_path->len == 1 && q->sec_path->xvec[0] == x);
		KT_EXPECT_EQ(t, ip_hdr(q)->saddr, REMOTE);
		KT_EXPECT_EQ(t, ip_hdr(q)->daddr, HOSTB);
		KT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(q), ip_hdr(q)->ihl), 0);
		char buf[8];
		KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), 3);
		KT_EXPECT_EQ(t, memcmp(buf, "far", 3), 0);
		pkt plain;
		udp_datagram(plain, 6000, FLOW_PORT, "bare");
		ip_wrap(plain, REMOTE, HOSTB, 17);
		inject(plain);
		KT_EXPECT(t, control_passes(ctl, tx));
		KT_EXPECT_EQ(t, udp_recv(rx, buf, sizeof(buf)), -EAGAIN);
	}
}

// --- TCP -----------------------------------------------------------------------------

// A port per connection: closed connections leave their ports in
// time-wait.
constexpr u16 TCP_PORT = 7010;

int tcp_open(kt_sock& s) { return sock_create_kern(AF_INET_, SOCK_STREAM, 0, &s.so); }

int tcp_listen(kt_sock& s, u32 addr, u16 p)
{
	if (int err = tcp_open(s))
		return err;
	sockaddr_in a = sin(addr, p);
	if (int err = kernel_bind(s.so, &a, sizeof(a)))
		return err;
	return kernel_listen(s.so, 4);
}

// From 127.0.0.1, which the selectors name (the route to 127.0.0.2 would
// pick that address as the source).
int tcp_connect(kt_sock& s, u32 d, u16 p, int flags, u16 local_port = 0)
{
	if (int err = tcp_open(s))
		return err;
	sockaddr_in local = sin(LOCAL, local_port);
	if (int err = kernel_bind(s.so, &local, sizeof(local)))
		return err;
	sockaddr_in a = sin(d, p);
	return kernel_connect(s.so, &a, sizeof(a), flags);
}

// Segments of a flow whose input policy asks for an SA went past TCP
// without the check (the IP layer leaves it to TCP): a plain SYN made a
// connection, and a plain SYN to a closed port got a reset.  Only an
// optional transport template lets plain segments in.
void plain_tcp_segments_of_a_protected_flow_were_accepted(ktest_ctx* t)
{
	const struct {
		bool listener;
		u8 optional;
		u8 client_state;   // once the handshake had its chance
		int client_error;
	} rows[] = {
		{ true, 0, TCP_SYN_SENT, 0 },
		{ true, 1, TCP_ESTABLISHED, 0 },
		{ false, 0, TCP_SYN_SENT, 0 },
		{ false, 1, TCP_CLOSE, ECONNREFUSED },
	};
	u16 tcp_port = TCP_PORT;
	for (auto& r : rows) {
		int failures = t->failures;
		path_scope xs(t);
		KT_ASSERT(t, xs.ok);
		tmpl_want tm = { XFRM_MODE_TRANSPORT, r.optional, 1 };
		tcp_port++;
		xfrm_selector sel = flow_selector(PEER, LOCAL, tcp_port);
		sel.proto = 6;
		KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, sel, &tm, 1), 0);
		kt_sock lis, cli, ctl, tx;
		if (r.listener)
			KT_ASSERT_EQ(t, tcp_listen(lis, PEER, tcp_port), 0);
		KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
		KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
		KT_EXPECT_EQ(t, tcp_connect(cli, PEER, tcp_port, O_NONBLOCK), -EINPROGRESS);
		// The loopback device keeps order: the first control datagram comes
		// after the SYN, the second after what the SYN made the peer answer
		// and what that answer made the client send.
		KT_EXPECT(t, control_passes(ctl, tx));
		KT_EXPECT(t, control_passes(ctl, tx));
		KT_EXPECT_EQ(t, cli.so->sk->sk_state, r.client_state);
		KT_EXPECT_EQ(t, cli.so->sk->sk_err, r.client_error);
		if (r.listener) {
			socket* child = nullptr;
			int got = kernel_accept(lis.so, &child, O_NONBLOCK);
			KT_EXPECT_EQ(t, got, r.optional ? 0 : -EAGAIN);
			if (!got)
				sock_release(child);
		}
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "with %s, %s template", r.listener ? "a listener" : "no listener",
				r.optional ? "an optional" : "a mandatory");
	}
}

// The time-wait sock left by an active close: a plain reset of a flow
// whose policy now wants an SA must not end it.
void plain_reset_ended_a_protected_time_wait_sock(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	constexpr u16 server_port = 7020, client_port = 6020;
	{
		kt_sock lis, cli, srv;
		KT_ASSERT_EQ(t, tcp_listen(lis, PEER, server_port), 0);
		KT_ASSERT_EQ(t, tcp_connect(cli, PEER, server_port, 0, client_port), 0);
		KT_ASSERT_EQ(t, kernel_accept(lis.so, &srv.so, 0), 0);
		// The client closes first and keeps the time-wait sock.
		sock_release(cli.so);
		cli.so = nullptr;
	}
	kt_sock ctl, tx;
	KT_ASSERT_EQ(t, udp_open(ctl, PEER, CONTROL_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	KT_EXPECT(t, control_passes(ctl, tx));
	KT_EXPECT(t, control_passes(ctl, tx));
	auto find_tw = [&](u32* rcv_nxt) {
		bh_guard bh;
		sock* sk = __inet_lookup_established(&tcp_hashinfo, PEER, port(server_port), LOCAL, client_port,
			init_net.loopback_dev->ifindex);
		if (!sk)
			return false;
		bool tw = sk->sk_state == TCP_TIME_WAIT;
		if (tw) {
			*rcv_nxt = tw_of_sk(sk)->tw_rcv_nxt;
			inet_twsk_put(tw_of_sk(sk));
		} else {
			sock_put(sk);
		}
		return tw;
	};
	u32 rcv_nxt = 0;
	KT_ASSERT(t, find_tw(&rcv_nxt));
	xfrm_selector sel = flow_selector(LOCAL, PEER, 0);
	sel.proto = 6;
	sel.dport_mask = 0;
	sel.sport = port(server_port);
	sel.sport_mask = 0xffff;
	tmpl_want tm = { XFRM_MODE_TRANSPORT, 0, 1 };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, sel, &tm, 1), 0);
	// A reset at the expected sequence ends a time-wait sock.
	pkt p;
	tcphdr th = {};
	th.source = port(server_port);
	th.dest = port(client_port);
	th.seq = htonl(rcv_nxt);
	th.doff = 5;
	th.flags = TCPHDR_RST;
	th.check = csum_tcpudp_magic(PEER, LOCAL, sizeof(th), 6, csum_partial(&th, sizeof(th), 0));
	p.put(&th, sizeof(th));
	ip_wrap(p, PEER, LOCAL, 6);
	// Sent from 127.0.0.2 as the loopback device carries local packets: with
	// their output route (input routing refuses loopback sources).
	flowi fl = {};
	fl.daddr = LOCAL;
	fl.saddr = PEER;
	rt_cache_entry* rt = nullptr;
	KT_ASSERT_EQ(t, ip_route_output_key(&init_net, &rt, &fl), 0);
	skbuff* skb = alloc_skb(p.len + 64, GFP_KERNEL);
	if (!skb)
		dst_release(&rt->u_dst);
	KT_ASSERT(t, skb);
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, p.len), p.b, p.len);
	skb_reset_network_header(skb);
	skb->dst = &rt->u_dst;
	KT_EXPECT_EQ(t, ip_local_out(skb), 0);
	KT_EXPECT(t, control_passes(ctl, tx));
	KT_EXPECT(t, find_tw(&rcv_nxt));
}

// Both directions of a TCP connection through the null transform: the
// handshake and the data pass the input checks that plain segments fail.
void tcp_connection_through_transport_sas(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_selector there = flow_selector(PEER, LOCAL, TCP_PORT);
	there.proto = 6;
	xfrm_selector back = flow_selector(LOCAL, PEER, 0);
	back.proto = 6;
	back.dport_mask = 0;
	back.sport = port(TCP_PORT);
	back.sport_mask = 0xffff;
	tmpl_want to_peer = { XFRM_MODE_TRANSPORT, 0, 1 };
	tmpl_want to_local = { XFRM_MODE_TRANSPORT, 0, 2, LOCAL, PEER };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, there, &to_peer, 1), 0);
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, there, &to_peer, 1), 0);
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, back, &to_local, 1), 0);
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_IN, back, &to_local, 1), 0);
	xfrm_state* x1 = add_sa(0x6001, XFRM_MODE_TRANSPORT, 1, there);
	xfrm_state* x2 = add_sa(0x6002, XFRM_MODE_TRANSPORT, 2, back, 0, LOCAL, PEER);
	KT_ASSERT(t, x1 && x2);
	kt_sock lis, cli;
	KT_ASSERT_EQ(t, tcp_listen(lis, PEER, TCP_PORT), 0);
	KT_ASSERT_EQ(t, tcp_connect(cli, PEER, TCP_PORT, 0), 0);
	kt_sock srv;
	KT_ASSERT_EQ(t, kernel_accept(lis.so, &srv.so, 0), 0);
	const char text[] = "through the null transform";
	msghdr msg = {};
	iovec iov = { ktest_kbuf(const_cast<char*>(text)), sizeof(text) };
	KT_EXPECT_EQ(t, kernel_sendmsg(cli.so, &msg, &iov, 1, sizeof(text)), static_cast<int>(sizeof(text)));
	char buf[64] = {};
	msghdr rmsg = {};
	iovec riov = { ktest_kbuf(buf), sizeof(buf) };
	KT_EXPECT_EQ(t, kernel_recvmsg(srv.so, &rmsg, &riov, 1, sizeof(text), MSG_WAITALL), static_cast<int>(sizeof(text)));
	KT_EXPECT_EQ(t, memcmp(buf, text, sizeof(text)), 0);
	// SYN, ACK and data one way, SYN-ACK (and perhaps a delayed ACK) the
	// other; each SA counts its packets out and in.
	KT_EXPECT(t, x1->curlft.packets >= 2 * 3);
	KT_EXPECT(t, x2->curlft.packets >= 2 * 1);
}

// --- waiting for a key manager -------------------------------------------------------------

struct waiting_send {
	kt_sock* tx;
	int result;
};

void send_and_wait(void* arg)
{
	auto* w = static_cast<waiting_send*>(arg);
	// Kernel threads ignore every signal; this one may be killed.
	unsigned long fl = spin_lock_irqsave(&current->sighand->siglock);
	current->sighand->action[SIGKILL - 1].handler = SIG_DFL;
	spin_unlock_irqrestore(&current->sighand->siglock, fl);
	w->result = udp_send(*w->tx, PEER, FLOW_PORT, "wait", 4);
}

// Without larval dropping, a sender that may block sleeps while the key
// manager negotiates and goes on when the SA arrives; a fatal signal ends
// the wait with -ERESTART.
void blocking_lookup_waits_for_the_key_manager(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_tunables* tun = xfrm_ns_tunables(&init_net);
	tun->larval_drop = 0;
	xfrm_selector sel = flow_selector(PEER, LOCAL, FLOW_PORT);
	tmpl_want tm = { XFRM_MODE_TRANSPORT, 0, 1 };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, &tm, 1), 0);
	kt_sock rx, tx;
	KT_ASSERT_EQ(t, udp_open(rx, PEER, FLOW_PORT), 0);
	KT_ASSERT_EQ(t, udp_open(tx, LOCAL, 6000), 0);
	{
		waiting_send w = { &tx, 1 };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, send_and_wait, &w, "xfrm-wait"));
		KT_EXPECT(t, ktest_wait_until([&] { return km_seen.acquires == 1 && ktest_task_sleeps(th.task); }));
		KT_EXPECT_EQ(t, w.result, 1);
		xfrm_state* x = add_sa(0x6100, XFRM_MODE_TRANSPORT, 1, sel);
		KT_EXPECT(t, x);
		ktest_thread_join(&th);
		KT_EXPECT_EQ(t, w.result, 4);
		char buf[8] = {};
		KT_EXPECT_EQ(t, udp_wait(rx, buf, sizeof(buf)), 4);
		KT_EXPECT_EQ(t, memcmp(buf, "wait", 4), 0);
		KT_EXPECT_EQ(t, kt_null_out.count, 1u);
		KT_EXPECT_EQ(t, km_seen.acquires, 1);
		if (x)
			KT_EXPECT_EQ(t, xfrm_state_delete(x), 0);
	}
	{
		waiting_send w = { &tx, 1 };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, send_and_wait, &w, "xfrm-wait"));
		KT_EXPECT(t, ktest_wait_until([&] { return km_seen.acquires == 2 && ktest_task_sleeps(th.task); }));
		KT_EXPECT_EQ(t, send_sig(SIGKILL, th.task, 1), 0);
		ktest_thread_join(&th);
		KT_EXPECT_EQ(t, w.result, -ERESTART);
		KT_EXPECT_EQ(t, kt_null_out.count, 1u);
	}
	tun->larval_drop = 1;
}

// --- forwarding ---------------------------------------------------------------------

// A router's part: packets arriving on a test device for another host on
// its link meet the forward policy, and the output policies decide
// whether they leave through an SA.
void forwarded_packets_meet_the_forward_and_output_policies(ktest_ctx* t)
{
	const u32 me = ip(10, 81, 0, 1), sender = ip(10, 81, 0, 9), target = ip(10, 81, 0, 77), gw = ip(10, 81, 0, 200);
	enum class fwd { none, block, mandatory, optional };
	const struct {
		const char* name;
		fwd policy;
		bool tunnel_out;   // an output policy sends the flow through a tunnel SA to gw
		bool forwarded;
	} rows[] = {
		{ "no policy", fwd::none, false, true },
		{ "a block policy", fwd::block, false, false },
		{ "a mandatory template", fwd::mandatory, false, false },
		{ "an optional transport template", fwd::optional, false, true },
		{ "a tunnel on output", fwd::none, true, true },
	};
	for (auto& r : rows) {
		int failures = t->failures;
		ktest_netdev td("xf0");
		KT_ASSERT(t, td.dev);
		KT_ASSERT_EQ(t, add_addr(td.dev, me, 24), 0);
		in_device* idev = __in_dev_get(td.dev);
		in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, 1);
		{
			path_scope xs(t);
			KT_ASSERT(t, xs.ok);
			xfrm_selector sel = flow_selector(target, sender, FLOW_PORT);
			tmpl_want tm = { r.policy == fwd::mandatory ? XFRM_MODE_TUNNEL : XFRM_MODE_TRANSPORT,
				r.policy == fwd::optional, 1, target, sender };
			if (r.policy == fwd::block)
				KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_FWD, sel, nullptr, 0, XFRM_POLICY_BLOCK), 0);
			else if (r.policy != fwd::none)
				KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_FWD, sel, &tm, 1), 0);
			if (r.tunnel_out) {
				tmpl_want out = { XFRM_MODE_TUNNEL, 0, 1, gw, me };
				KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, &out, 1), 0);
				KT_ASSERT(t, add_sa(0x8000, XFRM_MODE_TUNNEL, 1, sel, 0, gw, me));
			}
			pkt p;
			udp_datagram(p, 6000, FLOW_PORT, "fwd");
			ip_wrap(p, sender, target, 17);
			skbuff* skb = alloc_skb(p.len + 64, GFP_KERNEL);
			KT_ASSERT(t, skb);
			skb_reserve(skb, 32);
			memcpy(skb_put(skb, p.len), p.b, p.len);
			skb_reset_network_header(skb);
			skb->dev = td.dev;
			skb->protocol = htons(ETH_P_IP);
			skb->pkt_type = PACKET_HOST;
			unsigned long before = snmp_fold_field(&ipv4_mib.ip, IPSTATS_MIB_OUTFORWDATAGRAMS);
			{
				bh_guard bh;
				int err = ip_route_input(skb, target, sender, 0, td.dev);
				if (err)
					kfree_skb(skb);
				else
					(void)dst_input(skb);
				KT_EXPECT_EQ(t, err, 0);
			}
			unsigned long forwarded = snmp_fold_field(&ipv4_mib.ip, IPSTATS_MIB_OUTFORWDATAGRAMS) - before;
			KT_EXPECT_EQ(t, forwarded, r.forwarded ? 1ul : 0ul);
			KT_EXPECT_EQ(t, kt_null_out.count, r.tunnel_out ? 1u : 0u);
			if (r.tunnel_out && kt_null_out.count == 1) {
				// Outer header to the tunnel's end, then the forwarded packet with
				// its TTL lowered by this hop.
				const u8* b = kt_null_out.bytes;
				KT_EXPECT_EQ(t, b[9], IPPROTO_XFRM_ESP);
				KT_EXPECT_EQ(t, be32_at(b + 12), ntohl(me));
				KT_EXPECT_EQ(t, be32_at(b + 16), ntohl(gw));
				KT_EXPECT_EQ(t, be32_at(b + 20), 0x8000u);
				const u8* inner = b + 28;
				KT_EXPECT_EQ(t, inner[0], 0x45);
				KT_EXPECT_EQ(t, inner[8], 63);
				KT_EXPECT_EQ(t, be32_at(inner + 12), ntohl(sender));
				KT_EXPECT_EQ(t, be32_at(inner + 16), ntohl(target));
				KT_EXPECT_EQ(t, ip_fast_csum(inner, 5), 0);
			}
		}
		in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, 0);
		rt_cache_drop_all(&init_net, 0);
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "with %s", r.name);
	}
}

skbuff* transport_skb(const pkt& p, unsigned net_off, unsigned xport_off)
{
	skbuff* skb = alloc_skb(p.len + 128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	memcpy(skb_put(skb, p.len), p.b, p.len);
	skb->network_header = skb->data + net_off;
	skb->transport_header = skb->data + xport_off;
	return skb;
}

void spi_parsing_of_the_three_headers(ktest_ctx* t)
{
	const u8 hdr[12] = { 0x11, 0x22, 0x12, 0x34, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 9 };
	struct {
		u8 proto;
		unsigned len;
		int result;
		u32 spi, seq;   // host order
	} rows[] = {
		{ IPPROTO_XFRM_ESP, 8, 0, 0x11221234, 0xaabbccdd },
		{ IPPROTO_XFRM_ESP, 7, -EINVAL, 0, 0 },
		{ IPPROTO_XFRM_AH, 12, 0, 0xaabbccdd, 9 },
		{ IPPROTO_XFRM_AH, 11, -EINVAL, 0, 0 },
		{ IPPROTO_XFRM_COMP, 4, 0, 0x1234, 0 },
		{ IPPROTO_XFRM_COMP, 3, -EINVAL, 0, 0 },
		{ 17, 12, 1, 0, 0 },
	};
	for (auto& r : rows) {
		pkt p;
		p.put(hdr, r.len);
		skbuff* skb = transport_skb(p, 0, 0);
		KT_ASSERT(t, skb);
		u32 spi = 0, seq = 0;
		int got = xfrm_parse_spi(skb, r.proto, &spi, &seq);
		if (got != r.result || (!got && (ntohl(spi) != r.spi || ntohl(seq) != r.seq)))
			ktest_fail(t, __FILE__, __LINE__, "protocol %u, %u bytes: %d, SPI %x, sequence %x", r.proto, r.len, got,
				ntohl(spi), ntohl(seq));
		kfree_skb(skb);
	}
}

void flow_decoding_of_ipv4_packets(ktest_ctx* t)
{
	const u8 body[8] = { 0x1f, 0x40, 0x1b, 0x58, 0x12, 0x34, 0x56, 0x78 };
	struct {
		u8 proto;
		u16 frag;          // host order
		unsigned len;
		int reverse;
		u16 sport, dport;  // host order (ICMP: type and code in the bytes)
		u32 spi;
	} rows[] = {
		{ 17, 0, 8, 0, 8000, 7000, 0 },
		{ 17, 0, 8, 1, 7000, 8000, 0 },
		{ 17, 0x2000, 8, 0, 0, 0, 0 },   // first fragment: still has the ports
		{ 17, 0x0010, 8, 0, 0, 0, 0 },   // a later fragment: none
		{ 17, 0, 3, 0, 0, 0, 0 },
		{ 1, 0, 2, 0, 0, 0, 0 },
		{ IPPROTO_XFRM_ESP, 0, 8, 0, 0, 0, 0x1f401b58 },
		{ IPPROTO_XFRM_AH, 0, 8, 0, 0, 0, 0x12345678 },
		{ IPPROTO_XFRM_AH, 0, 7, 0, 0, 0, 0 },
		{ IPPROTO_XFRM_COMP, 0, 4, 0, 0, 0, 0x1b58 },
	};
	for (auto& r : rows) {
		pkt p;
		p.put(body, r.len);
		ip_wrap(p, LOCAL, PEER, r.proto, 0x28);
		iphdr* h = reinterpret_cast<iphdr*>(p.b);
		h->frag_off = port(r.frag);
		skbuff* skb = transport_skb(p, 0, 20);
		KT_ASSERT(t, skb);
		flowi fl;
		KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, AF_INET_, r.reverse), 0);
		bool first = !(r.frag & 0x1fff);
		u16 sport = ntohs(fl.uli.ports.sport), dport = ntohs(fl.uli.ports.dport);
		bool ok = fl.key_proto == r.proto && fl.key_tos == 0x28 && fl.daddr == (r.reverse ? LOCAL : PEER) &&
			fl.saddr == (r.reverse ? PEER : LOCAL);
		if (r.proto == 17)
			ok = ok && sport == (first ? r.sport : 0) && dport == (first ? r.dport : 0);
		else if (r.proto == 1)
			ok = ok && fl.uli.icmpt.type == 0x1f && fl.uli.icmpt.code == 0x40;
		else
			ok = ok && ntohl(fl.uli.spi) == r.spi;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "protocol %u fragment %x length %u reverse %d: ports %u %u spi %x",
				r.proto, r.frag, r.len, r.reverse, sport, dport, ntohl(fl.uli.spi));
		kfree_skb(skb);
	}
}

void beet_input_option_lengths(ktest_ctx* t)
{
	xfrm_state* x = xfrm_state_alloc(&init_net);
	KT_ASSERT(t, x);
	x->sel.daddr.a4 = PEER;
	x->sel.saddr.a4 = LOCAL;
	struct {
		u8 hdrlen, padlen;
		int result;
		unsigned ihl;
	} rows[] = {
		{ 0, 4, 0, 5 },        // option length 0
		{ 1, 0, 0, 8 },        // 12
		{ 4, 4, 0, 13 },       // 32
		{ 4, 0, 0, 14 },       // 36
		{ 0, 1, -EINVAL, 0 },  // 3: not whole words
		{ 31, 0, -EINVAL, 0 }, // 252
	};
	for (auto& r : rows) {
		pkt p;
		u8 ph[4] = { 17, r.hdrlen, r.padlen, 0 };
		p.put(ph, 4);
		for (int i = 0; i < r.padlen; i++)
			p.put8(1);
		for (int i = 0; i < 48; i++)
			p.put8(static_cast<u8>(i));
		skbuff* skb = transport_skb(p, 0, 0);
		KT_ASSERT(t, skb);
		skb->network_header = skb->data - 20;
		xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->protocol = IPPROTO_BEETPH;
		cb->ttl = 9;
		int got = xfrm4_beet_mode.input2(x, skb);
		if (got != r.result || (!got && (ip_hdr(skb)->ihl != r.ihl || ip_hdr(skb)->protocol != 17 ||
			ip_hdr(skb)->daddr != PEER || ip_fast_csum(ip_hdr(skb), ip_hdr(skb)->ihl))))
			ktest_fail(t, __FILE__, __LINE__, "hdrlen %u padlen %u: %d, ihl %u", r.hdrlen, r.padlen, got,
				got ? 0u : static_cast<unsigned>(ip_hdr(skb)->ihl));
		kfree_skb(skb);
	}
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
}

// Up to 250 bytes of options passed the length check, but a header holds
// 40: the header length field (4 bits) wrapped and the rebuilt header
// named the wrong payload start.
void beet_options_past_40_bytes_overflowed_the_header_length(ktest_ctx* t)
{
	xfrm_state* x = xfrm_state_alloc(&init_net);
	KT_ASSERT(t, x);
	struct {
		u8 hdrlen, padlen;
		int result;
	} rows[] = { { 4, 4, 0 }, { 5, 0, -EINVAL }, { 30, 4, -EINVAL }, { 31, 4, -EINVAL } };
	for (auto& r : rows) {
		pkt p;
		u8 ph[4] = { 17, r.hdrlen, r.padlen, 0 };
		p.put(ph, 4);
		for (int i = 0; i < 300; i++)
			p.put8(1);
		skbuff* skb = transport_skb(p, 0, 0);
		KT_ASSERT(t, skb);
		skb->network_header = skb->data - 20;
		xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->protocol = IPPROTO_BEETPH;
		int got = xfrm4_beet_mode.input2(x, skb);
		if (got != r.result)
			ktest_fail(t, __FILE__, __LINE__, "hdrlen %u padlen %u: %d", r.hdrlen, r.padlen, got);
		kfree_skb(skb);
	}
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
}

void bundle_elements_are_limited(ktest_ctx* t)
{
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	xfrm_selector sel = {};
	sel.family = AF_INET_;
	sel.daddr.a4 = ip(127, 1, 0, 0);
	sel.prefixlen_d = 16;
	tmpl_want tm = { XFRM_MODE_TUNNEL, 0, 3 };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, &tm, 1), 0);
	KT_ASSERT(t, add_sa(0x6000, XFRM_MODE_TUNNEL, 3, sel));
	constexpr int N = 2100;
	auto* held = static_cast<rt_cache_entry**>(kzalloc(N * sizeof(rt_cache_entry*), GFP_KERNEL));
	KT_ASSERT(t, held);
	dst_gc_run_now();
	unsigned before = xfrm_bundle_elements(AF_INET_);
	int made = 0, err = 0;
	for (int i = 0; i < N; i++) {
		flowi fl = {};
		// One bundle per destination, every one still in use.
		fl.daddr = ip(127, 1, static_cast<u8>(i >> 8), static_cast<u8>(i & 255));
		fl.key_proto = 17;
		err = ip_route_output_flow(&init_net, &held[i], &fl, nullptr, 0);
		if (err)
			break;
		made++;
	}
	KT_EXPECT_EQ(t, err, -ENOBUFS);
	KT_EXPECT_EQ(t, xfrm_bundle_elements(AF_INET_), 2049u);
	KT_EXPECT_EQ(t, static_cast<unsigned>(made), 2049u - before);
	for (int i = 0; i < made; i++)
		ip_rt_put(held[i]);
	kfree(held);
	// Unused bundles go at the next pruning.
	__xfrm_garbage_collect(&init_net);
	dst_gc_run_now();
	KT_EXPECT_EQ(t, xfrm_bundle_elements(AF_INET_), before);
}

// A bundle still in use when its device goes away: unregistering the
// device moves every transformed element (and its IPv4 record) over to
// the loopback device, so the device's last reference can drop and its
// unregistration ends; the holder keeps a bundle that now leads nowhere.
void bundle_in_use_moves_to_loopback_when_its_device_goes(ktest_ctx* t)
{
	const u32 me = ip(10, 82, 0, 1), target = ip(10, 82, 0, 77), gw = ip(10, 82, 0, 200);
	path_scope xs(t);
	KT_ASSERT(t, xs.ok);
	ktest_netdev td("xf1");
	KT_ASSERT(t, td.dev);
	net_device* dev = td.dev;
	KT_ASSERT_EQ(t, add_addr(dev, me, 24), 0);
	xfrm_selector sel = flow_selector(target, me, FLOW_PORT);
	tmpl_want out[2] = { { XFRM_MODE_TUNNEL, 0, 1, gw, me }, { XFRM_MODE_TRANSPORT, 0, 2, gw, me } };
	KT_ASSERT_EQ(t, add_policy(XFRM_POLICY_OUT, sel, out, 2), 0);
	KT_ASSERT(t, add_sa(0x8100, XFRM_MODE_TUNNEL, 1, sel, 0, gw, me));
	KT_ASSERT(t, add_sa(0x8101, XFRM_MODE_TRANSPORT, 2, sel, 0, gw, me));
	flowi fl = {};
	fl.daddr = target;
	fl.saddr = me;
	fl.key_proto = 17;
	fl.uli.ports.dport = port(FLOW_PORT);
	fl.uli.ports.sport = port(6000);
	rt_cache_entry* rt = nullptr;
	KT_ASSERT_EQ(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0), 0);
	dst* first = &rt->u_dst;
	// Two transformed elements over the route through xf1.
	unsigned elements = 0;
	for (dst* d = first; d && d->xfrm_state_ref; d = d->child) {
		elements++;
		KT_EXPECT(t, d->device == dev);
		KT_EXPECT(t, xfrm_dst_of(d)->u.rt.out_ipdev && xfrm_dst_of(d)->u.rt.out_ipdev->device == dev);
	}
	KT_EXPECT_EQ(t, elements, 2u);
	if (elements != 2u) {
		ip_rt_put(rt);
		return;
	}
	skb_queue_purge(&static_cast<rdev_priv*>(netdev_priv(dev))->sent);
	unregister_netdev(dev);   // returns once nothing holds xf1
	free_netdev(dev);
	td.dev = nullptr;
	net_device* lo = init_net.loopback_dev;
	in_device* lo_idev = __in_dev_get(lo);
	for (dst* d = first; d && d->xfrm_state_ref; d = d->child) {
		KT_EXPECT(t, d->device == lo);
		KT_EXPECT(t, xfrm_dst_of(d)->u.rt.out_ipdev == lo_idev);
	}
	ip_rt_put(rt);
	__xfrm_garbage_collect(&init_net);
	dst_gc_run_now();
}

} // namespace

KTEST_SUITE(xfrm_path, KTEST_CASE(spi_parsing_of_the_three_headers), KTEST_CASE(flow_decoding_of_ipv4_packets),
	KTEST_CASE(beet_input_option_lengths), KTEST_CASE(beet_options_past_40_bytes_overflowed_the_header_length),
	KTEST_CASE(flow_through_each_mode_with_sa_in_security_path),
	KTEST_CASE(plain_packets_of_a_protected_flow_are_dropped), KTEST_CASE(larval_drop_blackholes_and_block_refuses),
	KTEST_CASE(seven_nested_headers_are_dropped), KTEST_CASE(udp_encapsulation_keepalive_ike_and_esp),
	KTEST_CASE(output_sequence_never_wraps), KTEST_CASE(tunnel_congestion_marks),
	KTEST_CASE(tunnel_and_beet_input_from_a_remote_peer),
	KTEST_CASE(bundle_elements_are_limited), KTEST_CASE(plain_tcp_segments_of_a_protected_flow_were_accepted),
	KTEST_CASE(tcp_connection_through_transport_sas), KTEST_CASE(blocking_lookup_waits_for_the_key_manager),
	KTEST_CASE(forwarded_packets_meet_the_forward_and_output_policies),
	KTEST_CASE(plain_reset_ended_a_protected_time_wait_sock),
	KTEST_CASE(bundle_in_use_moves_to_loopback_when_its_device_goes));

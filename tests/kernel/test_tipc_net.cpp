// TIPC in network mode inside the kernel, on the running instance given
// the address 1.1.1: a test media "zt" whose bearers record every frame
// sent, a peer 1.1.2 played by crafted frames fed to the receive path.
// Link supervision figures and queue limits, bearer names, the link
// coming up through discovery and RESET/ACTIVATE, and the checks on what
// the wire says: tolerances, maximum-packet figures, interface names,
// fragments, bundles and changeover messages, sequencing and the
// retransmission limit; and, once, the node as a secondary node receiving
// what is addressed to it.  The suite leaves TIPC in single-node mode again.
#include <zuvex/byteorder.h>
#include <zuvex/interrupt.h>
#include <zuvex/ktest.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_addr.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include "ktest_threads.h"
#include "log_capture.h"
#include "slab_baseline.h"

namespace {

constexpr u32 PEER = tipc_addr(1, 1, 2);
// The address network mode starts with (one case runs as a secondary node).
u32 OWN = tipc_addr(1, 1, 1);
constexpr u32 ZT_TYPE = 9;

// What the test media sent.
constexpr int MAX_SENT = 512;
skbuff* sent[MAX_SENT];
int sent_count;
u32 zt_mtu = 1500;
u32 peer_max_pkt = 1500;   // what the peer's RESET and ACTIVATE announce

int zt_send(skbuff* buf, tipc_bearer*, const tipc_media_addr*)
{
	if (sent_count < MAX_SENT)
		sent[sent_count++] = skb_copy(buf, GFP_ATOMIC);
	return 0;
}

int zt_enable(tipc_bearer* b)
{
	b->mtu = zt_mtu;
	memset(&b->addr, 0, sizeof(b->addr));
	b->addr.type = htonl(ZT_TYPE);
	b->addr.value[0] = 2;
	b->addr.value[5] = static_cast<u8>(b->name[strlen(b->name) - 1]);
	return 0;
}

void zt_disable(tipc_bearer*) {}

char* zt_addr2str(const tipc_media_addr* a, char* buf, int size)
{
	snprintf(buf, size, "zt-%u", a->value[5]);
	return buf;
}

void clear_sent()
{
	for (int i = 0; i < sent_count; i++)
		kfree_skb(sent[i]);
	sent_count = 0;
}

tipc_media_addr peer_media(char tag)
{
	tipc_media_addr a = {};
	a.type = htonl(ZT_TYPE);
	a.value[0] = 2;
	a.value[5] = static_cast<u8>(tag);
	a.value[4] = 0x77;
	return a;
}

tipc_bearer* bearer_named(const char* name)
{
	for (u32 i = 0; i < TIPC_MAX_BEARERS; i++)
		if (tipc_bearers[i].active && !strcmp(tipc_bearers[i].name, name))
			return &tipc_bearers[i];
	return nullptr;
}

// A message from the peer: header words set, data zeroed.
skbuff* peer_msg(u32 user, u32 type, u32 hsize, u32 size)
{
	skbuff* buf = tipc_buf_acquire(size);
	unsigned char* p = skb_put(buf, size);
	memset(p, 0, size);
	tipc_msg* m = buf_msg(buf);
	tipc_msg_init(m, user, type, hsize, OWN);
	msg_set_prevnode(m, PEER);
	if (hsize > SHORT_H_SIZE)
		msg_set_orignode(m, PEER);
	msg_set_size(m, size);
	return buf;
}

void feed(tipc_bearer* b, skbuff* buf) { tipc_recv_msg(buf, b); }

void discover(tipc_bearer* b, char tag)
{
	skbuff* buf = peer_msg(LINK_CONFIG, 0, INT_H_SIZE, INT_H_SIZE);
	tipc_msg* m = buf_msg(buf);
	msg_set_non_seq(m, 1);
	msg_set_dest_domain(m, tipc_addr(1, 1, 0));
	msg_set_word(m, 4, tipc_net_id);
	tipc_media_addr a = peer_media(tag);
	memcpy(&m->hdr[5], &a, sizeof(a));
	feed(b, buf);
}

tipc_bearer* zt0;

// A link protocol message of the peer's link on bearer identity bid.
skbuff* proto_msg(u32 type, u32 size, u32 session)
{
	skbuff* buf = peer_msg(LINK_PROTOCOL, type, INT_H_SIZE, size);
	tipc_msg* m = buf_msg(buf);
	msg_set_session(m, session);
	msg_set_linkprio(m, 10);
	msg_set_net_plane(m, 'A');
	msg_set_max_pkt(m, peer_max_pkt);
	msg_set_link_tolerance(m, 1500);
	msg_set_seqno(m, 0x7fff);
	if (size >= TIPC_PROTO_MSG_SIZE)
		memcpy(reinterpret_cast<char*>(m) + INT_H_SIZE, "zt0", 3);
	return buf;
}

tipc_link* link_on(tipc_bearer* b)
{
	tipc_node* n = tipc_node_find(PEER);
	return n ? n->links[b->identity] : nullptr;
}

// A STATE of the peer's link as it is now: of the session the link came
// up with.
skbuff* state_msg(u32 size)
{
	tipc_link* l = zt0 ? link_on(zt0) : nullptr;
	return proto_msg(STATE_MSG, size, l && l->peer_session != TIPC_INVALID_SESSION ? l->peer_session : 7);
}

u32 peer_seq;      // the peer's next sequence number on the first link

// A sequenced message of the peer's on the working link.
void feed_seq(tipc_bearer* b, skbuff* buf, u32 seqno)
{
	msg_set_seqno(buf_msg(buf), seqno);
	msg_set_ack(buf_msg(buf), 0);
	feed(b, buf);
}

// A name publication of the peer's, as one distribution item.
skbuff* publication(u32 type, u32 lower, u32 ref)
{
	skbuff* buf = peer_msg(NAME_DISTRIBUTOR, 0, LONG_H_SIZE, LONG_H_SIZE + 20);
	u32 item[5] = { htonl(type), htonl(lower), htonl(lower), htonl(ref), htonl(ref) };
	memcpy(msg_data(buf_msg(buf)), item, sizeof(item));
	return buf;
}

bool peer_publishes(u32 type, u32 inst)
{
	u32 node = 0;
	u32 ref = tipc_name_lookup(type, inst, &node);
	return ref && node == PEER;
}

// Network mode with the test media and the bearer zt:zt0 enabled.
void setup_bearer(ktest_ctx* t)
{
	if (tipc_mode != TIPC_NET_MODE) {
		KT_ASSERT_EQ(t, tipc_mode_start_net(OWN), 0);
		tipc_media_addr bcast = {};
		bcast.type = htonl(ZT_TYPE);
		memset(bcast.value, 0xff, 6);
		KT_ASSERT_EQ(t, tipc_register_media(ZT_TYPE, "zt", zt_enable, zt_disable, zt_send, zt_addr2str, &bcast, 10,
			1500, 50), 0);
	}
	if (!bearer_named("zt:zt0")) {
		KT_ASSERT_EQ(t, tipc_enable_bearer("zt:zt0", tipc_addr(1, 1, 0), TIPC_MEDIA_LINK_PRI), 0);
	}
	zt0 = bearer_named("zt:zt0");
	KT_ASSERT(t, zt0);
}

// Network mode with the test media and the link on zt:zt0 brought up.
void setup_link(ktest_ctx* t)
{
	setup_bearer(t);
	if (!zt0)
		return;
	tipc_link* l = link_on(zt0);
	if (l && link_working_working(l))
		return;
	discover(zt0, '0');
	l = link_on(zt0);
	KT_ASSERT(t, l);
	KT_ASSERT(t, ktest_wait_until([&] { return l->started != 0; }));
	feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 7));
	feed(zt0, proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 7));
	KT_ASSERT(t, link_working_working(l));
	peer_seq = 1;
	clear_sent();
}

// The working link on zt:zt0, or none when it could not be set up.
tipc_link* setup(ktest_ctx* t)
{
	setup_link(t);
	tipc_link* l = zt0 ? link_on(zt0) : nullptr;
	return l && link_working_working(l) ? l : nullptr;
}

void test_supervision_and_queue_limits(ktest_ctx* t)
{
	static const struct {
		u32 tolerance, interval, abort_limit;
	} sup[] = { { 1500, 375, 16 }, { 3000, 500, 24 }, { 50, 12, 16 }, { 2004, 500, 16 }, { 30000, 500, 240 } };
	tipc_link l = {};
	for (const auto& c : sup) {
		tipc_link_set_supervision(&l, c.tolerance);
		KT_EXPECT_EQ(t, l.continuity_interval, c.interval);
		KT_EXPECT_EQ(t, l.abort_limit, c.abort_limit);
	}
	static const struct {
		u32 window, limits[4];
	} win[] = { { 50, { 50, 64, 80, 96 } }, { 20, { 20, 24, 30, 36 } } };
	for (const auto& c : win) {
		tipc_link_set_window(&l, c.window);
		for (int i = 0; i < 4; i++)
			KT_EXPECT_EQ(t, l.queue_limit[i], c.limits[i]);
		KT_EXPECT(t, l.queue_limit[4] == 300 && l.queue_limit[NAME_DISTRIBUTOR] == 3000 &&
			l.queue_limit[MSG_FRAGMENTER] == 4000);
	}
	KT_EXPECT(t, less(0xfff0, 0x0005) && !less(5, 5) && less_eq(5, 5) && !less(0x0005, 0xfff0));
}

void test_bearer_names(ktest_ctx* t)
{
	static const struct {
		const char* name;
		bool ok;
	} cases[] = {
		{ "eth:eth0", true }, { "eth:eth1", true }, { "a:b", true }, { "eth:", false }, { "eth0", false },
		{ ":eth0", false }, { "eth:et h0", false }, { "eth:eth0:1", false }, { "eth:eth-0", false },
		{ "eth:0123456789abcde", true }, { "eth:0123456789abcdef", false },
		{ "abcdefghijklmnop:x", false }, { "e:0123456789abcdefghijklmnopqrst", false },
	};
	for (const auto& c : cases)
		if (tipc_bearer_name_valid(c.name) != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.name, !c.ok);
}

void test_link_comes_up(ktest_ctx* t)
{
	log_capture cap;
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	KT_EXPECT_STREQ(t, l->name, "1.1.1:zt0-1.1.2:zt0");
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Enabled bearer <zt:zt0>, discovery domain <1.1.0>, priority 10\n"));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Established link <1.1.1:zt0-1.1.2:zt0> on network plane A\n"));
	KT_EXPECT_EQ(t, tipc_available_nodes(0), 1u);
	KT_EXPECT_EQ(t, tipc_available_nodes(tipc_addr(2, 0, 0)), 0u);
	// A RESET carrying the session already seen is a duplicate.
	feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 7));
	KT_EXPECT(t, link_working_working(l));
	// A request from another network or another cluster makes no node.
	skbuff* buf = peer_msg(LINK_CONFIG, 0, INT_H_SIZE, INT_H_SIZE);
	msg_set_non_seq(buf_msg(buf), 1);
	msg_set_prevnode(buf_msg(buf), tipc_addr(1, 1, 3));
	msg_set_word(buf_msg(buf), 4, tipc_net_id + 1);
	feed(zt0, buf);
	KT_EXPECT(t, !tipc_node_find(tipc_addr(1, 1, 3)));
	// Our own address from another interface is a duplicate node.
	buf = peer_msg(LINK_CONFIG, 0, INT_H_SIZE, INT_H_SIZE);
	tipc_msg* m = buf_msg(buf);
	msg_set_non_seq(m, 1);
	msg_set_prevnode(m, OWN);
	msg_set_word(m, 4, tipc_net_id);
	tipc_media_addr other = peer_media('9');
	memcpy(&m->hdr[5], &other, sizeof(other));
	feed(zt0, buf);
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Duplicate <1.1.1> using zt(zt-57) seen on <zt:zt0>\n"));
}

// A STATE tolerance below 16 made the abort limit divide by a zero
// quarter interval (and below 4 armed timers of no length).
void test_state_tolerance_below_16_divided_by_zero(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	static const struct {
		u32 tolerance, adopted;
	} cases[] = { { 1, 1500 }, { 3, 1500 }, { 15, 1500 }, { 49, 1500 }, { 30001, 1500 }, { 2000, 2000 }, { 1500, 1500 } };
	for (const auto& c : cases) {
		skbuff* buf = state_msg(TIPC_PROTO_MSG_SIZE);
		msg_set_link_tolerance(buf_msg(buf), c.tolerance);
		msg_set_max_pkt(buf_msg(buf), 0);
		msg_set_next_sent(buf_msg(buf), peer_seq);
		feed(zt0, buf);
		KT_EXPECT_EQ(t, l->tolerance, c.adopted);
		KT_EXPECT(t, l->abort_limit >= 16);
	}
	KT_EXPECT(t, link_working_working(l));
}

// A peer's maximum-packet figure of 4 bytes left fragments no payload: the
// fragmenter looped for ever or underflowed.
void test_peer_max_packet_of_4_looped_the_fragmenter(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	skbuff* buf = state_msg(TIPC_PROTO_MSG_SIZE);
	msg_set_max_pkt(buf_msg(buf), 0xffff * 4);
	msg_set_next_sent(buf_msg(buf), peer_seq);
	feed(zt0, buf);
	KT_EXPECT_EQ(t, l->max_pkt, 1500u);   // never above the target (the MTU)
	// Renegotiation after a reset with the peer announcing 4 bytes.
	feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 8));
	buf = proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 8);
	msg_set_max_pkt(buf_msg(buf), 4);
	feed(zt0, buf);
	KT_ASSERT(t, link_working_working(l));
	KT_EXPECT(t, l->max_pkt >= 2 * INT_H_SIZE + MAX_H_SIZE);
	clear_sent();
	// A 5000-byte message goes out in fragments of at most 1460 data bytes.
	skbuff* big = tipc_buf_acquire(5000);
	memset(skb_put(big, 5000), 0x33, 5000);
	tipc_msg_init(buf_msg(big), NAME_DISTRIBUTOR, 0, LONG_H_SIZE, PEER);
	msg_set_size(buf_msg(big), 5000);
	{
		bh_guard bh;
		KT_EXPECT_EQ(t, tipc_link_send(big, PEER, 0), 5000 - static_cast<int>(LONG_H_SIZE));
	}
	u32 fragments = 0;
	for (int i = 0; i < sent_count; i++) {
		tipc_msg* m = buf_msg(sent[i]);
		if (msg_user(m) != MSG_FRAGMENTER)
			continue;
		fragments++;
		KT_EXPECT(t, msg_size(m) <= 1500 && msg_fragm_no(m) == fragments && msg_long_msgno(m) == msg_long_msgno(buf_msg(sent[0])));
	}
	KT_EXPECT_EQ(t, fragments, 4u);
	peer_seq = 1;
	clear_sent();
}

// The peer's interface name was read from bytes 40..55 of a message that
// may be 40 bytes long, and without a terminator it ran past the link name.
void test_unterminated_interface_name_overflowed_the_link_name(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	skbuff* buf = proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 9);
	memcpy(reinterpret_cast<char*>(buf_msg(buf)) + INT_H_SIZE, "ABCDEFGHIJKLMNOP", 16);
	feed(zt0, buf);
	KT_EXPECT(t, strlen(l->name) < TIPC_LINK_NAME_MAX);
	KT_EXPECT_STREQ(t, l->name, "1.1.1:zt0-1.1.2:ABCDEFGHIJKLMNO");
	// A RESET of 40 bytes has no name to take.
	feed(zt0, proto_msg(RESET_MSG, INT_H_SIZE, 10));
	KT_EXPECT_STREQ(t, l->name, "1.1.1:zt0-1.1.2:ABCDEFGHIJKLMNO");
	// A proper name of 15 characters is taken whole.
	buf = proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 10);
	memcpy(reinterpret_cast<char*>(buf_msg(buf)) + INT_H_SIZE, "abcdefghijklmno", 15);
	feed(zt0, buf);
	KT_EXPECT_STREQ(t, l->name, "1.1.1:zt0-1.1.2:abcdefghijklmno");
	// Back to the usual name.
	feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 11));
	feed(zt0, proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 11));
	KT_EXPECT_STREQ(t, l->name, "1.1.1:zt0-1.1.2:zt0");
	KT_EXPECT(t, link_working_working(l));
	peer_seq = 1;
	clear_sent();
}

// A fragment of the peer's long message number 5.
skbuff* fragment(u32 type, u32 no, u32 dsz, u32 embedded_size)
{
	skbuff* buf = peer_msg(MSG_FRAGMENTER, type, INT_H_SIZE, INT_H_SIZE + dsz);
	tipc_msg* m = buf_msg(buf);
	msg_set_fragm_no(m, no);
	msg_set_long_msgno(m, 5);
	if (type == FIRST_FRAGMENT && dsz >= SHORT_H_SIZE) {
		auto* inner = reinterpret_cast<tipc_msg*>(msg_data(m));
		tipc_msg_init(inner, NAME_DISTRIBUTOR, 0, LONG_H_SIZE, OWN);
		msg_set_orignode(inner, PEER);
		msg_set_size(inner, embedded_size);
	}
	for (u32 i = type == FIRST_FRAGMENT ? LONG_H_SIZE : 0; i < dsz; i++)
		msg_data(m)[i] = static_cast<unsigned char>(no * 31 + i);
	return buf;
}

// Fragment number 0 gave a negative offset, a first fragment without data
// a division by zero, and a fragment past the announced size a copy
// beyond the reassembly buffer.
void test_fragments_out_of_bounds(ktest_ctx* t)
{
	static const struct {
		const char* what;
		u32 first_dsz, first_size, next_type, next_no, next_dsz;
	} cases[] = {
		{ "fragment number 0", 100, 250, LAST_FRAGMENT, 0, 100 },
		{ "past the announced size", 100, 250, LAST_FRAGMENT, 3, 100 },
		{ "longer than the rest", 100, 250, LAST_FRAGMENT, 2, 200 },
		{ "number 1 again", 100, 250, FRAGMENT, 1, 100 },
	};
	for (const auto& c : cases) {
		skbuff* pending = nullptr;
		skbuff* fb = fragment(FIRST_FRAGMENT, 1, c.first_dsz, c.first_size);
		tipc_msg* m;
		KT_EXPECT_EQ(t, tipc_link_recv_fragment(&pending, &fb, &m), 0);
		KT_EXPECT(t, pending && !fb);
		fb = fragment(c.next_type, c.next_no, c.next_dsz, 0);
		if (tipc_link_recv_fragment(&pending, &fb, &m) != 0 || pending)
			ktest_fail(t, __FILE__, __LINE__, "%s: the partial message was kept or completed", c.what);
		kfree_skb(fb);
		while (pending) {
			skbuff* n = pending->next;
			kfree_skb(pending);
			pending = n;
		}
	}
	// First fragments that cannot start a message.
	static const struct {
		const char* what;
		u32 no, dsz, size;
	} firsts[] = {
		{ "no data", 1, 0, 250 }, { "less than a header", 1, 20, 250 }, { "number 2", 2, 100, 250 },
		{ "embedded size above 66040", 1, 100, 66041 }, { "embedded size within the fragment", 1, 100, 100 },
	};
	for (const auto& c : firsts) {
		skbuff* pending = nullptr;
		skbuff* fb = fragment(FIRST_FRAGMENT, c.no, c.dsz, c.size);
		tipc_msg* m;
		if (tipc_link_recv_fragment(&pending, &fb, &m) != 0 || pending || fb)
			ktest_fail(t, __FILE__, __LINE__, "%s: a reassembly was started", c.what);
		kfree_skb(pending);
	}
	// Three good fragments make the message again.
	skbuff* pending = nullptr;
	skbuff* fb = fragment(FIRST_FRAGMENT, 1, 100, 250);
	tipc_msg* m = nullptr;
	KT_EXPECT_EQ(t, tipc_link_recv_fragment(&pending, &fb, &m), 0);
	fb = fragment(FRAGMENT, 2, 100, 0);
	KT_EXPECT_EQ(t, tipc_link_recv_fragment(&pending, &fb, &m), 0);
	fb = fragment(LAST_FRAGMENT, 3, 50, 0);
	KT_ASSERT_EQ(t, tipc_link_recv_fragment(&pending, &fb, &m), 1);
	KT_EXPECT(t, fb && !pending && fb->len == 250 && msg_size(m) == 250 && msg_user(m) == NAME_DISTRIBUTOR);
	KT_EXPECT(t, fb->data[100 + 30] == static_cast<unsigned char>(2 * 31 + 30) &&
		fb->data[200 + 40] == static_cast<unsigned char>(3 * 31 + 40));
	kfree_skb(fb);
}

// A bundle whose count or member sizes run past its end: the members
// inside are taken, the rest is not read.
void test_bundle_overruns(ktest_ctx* t)
{
	KT_ASSERT(t, setup(t));
	static const struct {
		const char* what;
		u32 count, second_size;
		bool second_taken;
	} cases[] = {
		{ "count above the members", 5, 60, true },
		{ "member past the end", 2, 400, false },
		{ "member below a header", 2, 8, false },
	};
	u32 type = 5100;
	for (const auto& c : cases) {
		skbuff* p1 = publication(type, 1, 77);
		skbuff* p2 = publication(type, 2, 78);
		u32 size = INT_H_SIZE + 60 + 60;
		skbuff* buf = peer_msg(MSG_BUNDLER, CLOSED_MSG, INT_H_SIZE, size);
		tipc_msg* m = buf_msg(buf);
		msg_set_msgcnt(m, c.count);
		memcpy(buf->data + INT_H_SIZE, p1->data, 60);
		memcpy(buf->data + INT_H_SIZE + 60, p2->data, 60);
		msg_set_size(reinterpret_cast<tipc_msg*>(buf->data + INT_H_SIZE + 60), c.second_size);
		kfree_skb(p1);
		kfree_skb(p2);
		feed_seq(zt0, buf, peer_seq++);
		KT_EXPECT(t, peer_publishes(type, 1));
		if (peer_publishes(type, 2) != c.second_taken)
			ktest_fail(t, __FILE__, __LINE__, "%s: second member taken %d", c.what, !c.second_taken);
		type++;
	}
	KT_EXPECT(t, link_working_working(link_on(zt0)));
}

// Out of order, duplicated and gap-naming traffic on the link.
void test_sequencing(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	u32 dups = l->stats.duplicates, defs = l->stats.deferred_recv;
	u32 base = peer_seq;
	feed_seq(zt0, publication(5200, 3, 90), base + 2);
	feed_seq(zt0, publication(5200, 2, 90), base + 1);
	feed_seq(zt0, publication(5200, 2, 90), base + 1);
	KT_EXPECT(t, !peer_publishes(5200, 2) && !peer_publishes(5200, 3));
	KT_EXPECT_EQ(t, l->stats.deferred_recv, defs + 2);
	KT_EXPECT_EQ(t, l->stats.duplicates, dups + 1);
	// The deferral asked for the missing one with a STATE naming the gap.
	bool nak = false;
	for (int i = 0; i < sent_count; i++) {
		tipc_msg* sm = buf_msg(sent[i]);
		if (msg_user(sm) == LINK_PROTOCOL && msg_type(sm) == STATE_MSG && msg_seq_gap(sm) == 2)
			nak = true;
	}
	KT_EXPECT(t, nak);
	feed_seq(zt0, publication(5200, 1, 90), base);
	KT_EXPECT(t, peer_publishes(5200, 1) && peer_publishes(5200, 2) && peer_publishes(5200, 3));
	KT_EXPECT_EQ(t, l->next_in_no, base + 3);
	// Old numbers are duplicates.
	feed_seq(zt0, publication(5200, 9, 90), base);
	KT_EXPECT(t, !peer_publishes(5200, 9));
	KT_EXPECT_EQ(t, l->stats.duplicates, dups + 2);
	peer_seq = base + 3;
	clear_sent();
}

// Names announced for a node this one has no contact with would never be
// withdrawn (only losing contact takes a node's names away): refused.
void test_names_of_a_node_not_in_contact_stayed_forever(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	skbuff* buf = publication(5700, 1, 95);
	msg_set_orignode(buf_msg(buf), tipc_addr(1, 1, 9));
	feed_seq(zt0, buf, mod(l->next_in_no));
	u32 node = 0;
	KT_EXPECT_EQ(t, tipc_name_lookup(5700, 1, &node), 0u);
	feed_seq(zt0, publication(5700, 2, 95), mod(l->next_in_no));
	KT_EXPECT(t, peer_publishes(5700, 2));
	clear_sent();
}

// A STATE of the peer's carrying its broadcast acknowledge and the last
// broadcast it sent.
void peer_state(u32 bcast_ack, u32 last_bcast)
{
	skbuff* s = state_msg(TIPC_PROTO_MSG_SIZE);
	msg_set_ack(buf_msg(s), 0);
	msg_set_next_sent(buf_msg(s), peer_seq);
	msg_set_max_pkt(buf_msg(s), 0);
	msg_set_bcast_ack(buf_msg(s), bcast_ack);
	msg_set_last_bcast(buf_msg(s), last_bcast);
	feed(zt0, s);
}

// A broadcast of the peer's: a multicast with its broadcast number.
skbuff* peer_bcast(u32 seqno)
{
	skbuff* buf = peer_msg(TIPC_LOW_IMPORTANCE, TIPC_MCAST_MSG, MCAST_H_SIZE, MCAST_H_SIZE + 8);
	tipc_msg* m = buf_msg(buf);
	msg_set_non_seq(m, 1);
	msg_set_bc_netid(m, tipc_net_id);
	msg_set_nametype(m, 5400);
	msg_set_seqno(m, seqno);
	return buf;
}

skbuff* peer_nack(u32 gap_after, u32 gap_to)
{
	skbuff* buf = peer_msg(BCAST_PROTOCOL, 0, INT_H_SIZE, INT_H_SIZE);
	tipc_msg* m = buf_msg(buf);
	msg_set_non_seq(m, 1);
	msg_set_bc_netid(m, tipc_net_id);
	msg_set_bcgap_after(m, gap_after);
	msg_set_bcgap_to(m, gap_to);
	return buf;
}

// The broadcast link's statistics text holds the given line.
bool bcast_stats_have(const char* line)
{
	static char text[1024];
	return tipc_bcast_stats_text(text, sizeof(text)) > 0 && strstr(text, line);
}

// Frames of the given user sent since the last clear.
int sent_of(u32 user)
{
	int n = 0;
	for (int i = 0; i < sent_count; i++)
		n += msg_user(buf_msg(sent[i])) == user;
	return n;
}

// Our broadcasts wait for the peer's acknowledgement and come again on
// its NACK; the peer's are taken in sequence, a gap waits in the deferred
// queue and is asked for once the peer's STATE shows it.
void test_broadcast_link(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	KT_ASSERT_EQ(t, tipc_bcast_reset_stats(), 0);
	u32 first = mod(tipc_bcast_last_sent() + 1);
	for (u32 i = 0; i < 2; i++) {
		skbuff* buf = tipc_buf_acquire(MCAST_H_SIZE + 8);
		memset(skb_put(buf, MCAST_H_SIZE + 8), 0, MCAST_H_SIZE + 8);
		tipc_msg_init(buf_msg(buf), TIPC_LOW_IMPORTANCE, TIPC_MCAST_MSG, MCAST_H_SIZE, OWN);
		msg_set_size(buf_msg(buf), MCAST_H_SIZE + 8);
		msg_set_nametype(buf_msg(buf), 5400);
		KT_EXPECT_EQ(t, tipc_bcast_send_msg(buf), 8);
	}
	// Sent once each, outside link sequencing, with the network identity.
	KT_ASSERT_EQ(t, sent_count, 2);
	for (int i = 0; i < 2; i++) {
		tipc_msg* m = buf_msg(sent[i]);
		KT_EXPECT(t, msg_non_seq(m) && msg_bc_netid(m) == tipc_net_id && msg_seqno(m) == mod(first + i));
	}
	KT_EXPECT(t, bcast_stats_have("  TX packets:2 "));
	KT_EXPECT_EQ(t, tipc_bcast_last_sent(), mod(first + 1));
	tipc_node* n = tipc_node_find(PEER);
	KT_EXPECT(t, tipc_bcast_acks_missing(n));
	// A NACK for the second one brings it again; one whose gap ends
	// before it starts, or one for another network, brings nothing.
	clear_sent();
	feed(zt0, peer_nack(first, first + 1));
	KT_ASSERT_EQ(t, sent_count, 1);
	KT_EXPECT_EQ(t, msg_seqno(buf_msg(sent[0])), mod(first + 1));
	clear_sent();
	feed(zt0, peer_nack(first + 1, first));
	skbuff* other = peer_nack(first, first + 1);
	msg_set_bc_netid(buf_msg(other), tipc_net_id + 1);
	feed(zt0, other);
	KT_EXPECT_EQ(t, sent_count, 0);
	KT_EXPECT(t, bcast_stats_have("  RX naks:2 "));
	KT_EXPECT(t, bcast_stats_have("  TX naks:0 acks:0 dups:1\n"));
	// The peer's acknowledgement releases both.
	peer_state(mod(first + 1), 0);
	KT_EXPECT(t, !tipc_bcast_acks_missing(n));
	clear_sent();
	feed(zt0, peer_nack(first - 1, first + 1));
	KT_EXPECT_EQ(t, sent_of(TIPC_LOW_IMPORTANCE), 0);

	// The peer's broadcasts: 1 in sequence, 3 deferred, 2 asked for.
	u32 base = mod(n->bclink.last_in + 1);
	feed(zt0, peer_bcast(base));
	feed(zt0, peer_bcast(base + 2));
	feed(zt0, peer_bcast(base + 2));
	KT_EXPECT_EQ(t, n->bclink.last_in, base);
	KT_EXPECT(t, bcast_stats_have("  RX naks:3 defs:1 dups:0\n"));
	clear_sent();
	peer_state(mod(first + 1), mod(base + 2));
	tipc_msg* nack = nullptr;
	for (int i = 0; i < sent_count; i++)
		if (msg_user(buf_msg(sent[i])) == BCAST_PROTOCOL)
			nack = buf_msg(sent[i]);
	KT_ASSERT(t, nack);
	KT_EXPECT(t, msg_non_seq(nack) && msg_destnode(nack) == PEER && msg_bcgap_after(nack) == base &&
		msg_bcgap_to(nack) == mod(base + 1) && msg_bc_netid(nack) == tipc_net_id);
	feed(zt0, peer_bcast(base + 1));
	KT_EXPECT_EQ(t, n->bclink.last_in, mod(base + 2));
	KT_EXPECT(t, !n->bclink.deferred_head);
	feed(zt0, peer_bcast(base + 1));
	KT_EXPECT(t, bcast_stats_have("  RX packets:3 "));
	KT_EXPECT(t, bcast_stats_have("  RX naks:3 defs:1 dups:1\n"));
	KT_EXPECT(t, bcast_stats_have("  TX naks:1 "));
	KT_EXPECT(t, link_working_working(l));
	clear_sent();
}

// A named message over the broadcast link has no name range in its
// 40-byte header: it is dropped instead of delivered by bytes past the
// header.
void test_broadcast_of_a_named_message_read_past_its_header(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	tipc_node* n = tipc_node_find(PEER);
	u32 next = mod(n->bclink.last_in + 1);
	skbuff* buf = peer_msg(TIPC_LOW_IMPORTANCE, TIPC_NAMED_MSG, LONG_H_SIZE, LONG_H_SIZE);
	msg_set_non_seq(buf_msg(buf), 1);
	msg_set_bc_netid(buf_msg(buf), tipc_net_id);
	msg_set_seqno(buf_msg(buf), next);
	feed(zt0, buf);
	KT_EXPECT_EQ(t, n->bclink.last_in, next);
	KT_EXPECT(t, link_working_working(l));
	clear_sent();
}

// The same broadcast asked for 101 times: its node's links are reset.
void test_broadcast_retransmission_failure(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	skbuff* buf = tipc_buf_acquire(MCAST_H_SIZE);
	memset(skb_put(buf, MCAST_H_SIZE), 0, MCAST_H_SIZE);
	tipc_msg_init(buf_msg(buf), TIPC_LOW_IMPORTANCE, TIPC_MCAST_MSG, MCAST_H_SIZE, OWN);
	KT_EXPECT_EQ(t, tipc_bcast_send_msg(buf), 0);
	u32 seq = tipc_bcast_last_sent();
	log_capture cap;
	for (int i = 0; i < 101; i++) {
		feed(zt0, peer_nack(mod(seq - 1), seq));
		clear_sent();
	}
	KT_EXPECT(t, strstr(cap.text(), "Multicast link info for <1.1.2>\n"));
	KT_EXPECT(t, ktest_wait_until([&] { return strstr(cap.text(), "TIPC: Resetting all links to <1.1.2>\n"); }));
	KT_EXPECT(t, ktest_wait_until([&] { return l->state == RESET_UNKNOWN; }));
	// Contact lost: the peer's acknowledgement is given for it.
	KT_EXPECT(t, ktest_wait_until([&] { return !tipc_bcast_acks_missing(tipc_node_find(PEER)); }));
	clear_sent();
}

// Retransmitting the same first message 101 times resets the link.
void test_retransmission_failure(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	skbuff* buf = tipc_buf_acquire(LONG_H_SIZE + 20);
	memset(skb_put(buf, LONG_H_SIZE + 20), 0, LONG_H_SIZE + 20);
	tipc_msg_init(buf_msg(buf), NAME_DISTRIBUTOR, 0, LONG_H_SIZE, PEER);
	msg_set_size(buf_msg(buf), LONG_H_SIZE + 20);
	{
		bh_guard bh;
		(void)tipc_link_send(buf, PEER, 0);
	}
	KT_ASSERT(t, l->first_out);
	log_capture cap;
	for (int i = 0; i < 101 && link_working_working(l); i++) {
		skbuff* s = state_msg(TIPC_PROTO_MSG_SIZE);
		msg_set_seq_gap(buf_msg(s), 1);
		msg_set_ack(buf_msg(s), 0);
		msg_set_next_sent(buf_msg(s), peer_seq);
		msg_set_max_pkt(buf_msg(s), 0);
		feed(zt0, s);
		clear_sent();
	}
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Retransmission failure on link <1.1.1:zt0-1.1.2:zt0>\n"));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Lost contact with <1.1.2>\n"));
	KT_EXPECT_EQ(t, l->state, RESET_UNKNOWN);
	KT_EXPECT(t, !l->first_out);
	// The peer's publications went with it.
	KT_EXPECT(t, ktest_wait_until([] { return !peer_publishes(5200, 1); }));
	clear_sent();
}

// Regression: blocking a bearer reset its links under their node locks
// while holding the bearer lock (the reverse of the send paths' order),
// walking only the uncongested list: a link waiting on the congested list
// stayed up on a blocked bearer.
void test_blocked_bearer_resets_its_congested_link(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	log_capture cap;
	KT_EXPECT_EQ(t, tipc_block_bearer("zt:nothere"), -EINVAL);
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Attempt to block unknown bearer <zt:nothere>\n"));
	tipc_bearer_add_congested_link(zt0, l);
	KT_EXPECT_EQ(t, tipc_block_bearer("zt:zt0"), 0);
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Blocking bearer <zt:zt0>\n"));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Lost contact with <1.1.2>\n"));
	KT_EXPECT_EQ(t, l->state, RESET_UNKNOWN);
	KT_EXPECT_EQ(t, zt0->blocked, 1);
	// Sending is possible again: the deferred push puts the idle link back
	// (it once ran inside the call, on a bearer still blocked, and did
	// nothing).
	tipc_continue(zt0);
	KT_EXPECT_EQ(t, zt0->blocked, 0);
	KT_EXPECT(t, ktest_wait_until([] { return unguarded_read(list_empty(&zt0->cong_links)); }));
	clear_sent();
}

// Changeover messages between the links on zt0 and zt1.
void test_changeover_overruns(ktest_ctx* t)
{
	KT_ASSERT(t, setup(t));
	zt_mtu = 1500;
	KT_ASSERT_EQ(t, tipc_enable_bearer("zt:zt1", tipc_addr(1, 1, 0), TIPC_MEDIA_LINK_PRI), 0);
	tipc_bearer* zt1 = bearer_named("zt:zt1");
	KT_ASSERT(t, zt1);
	discover(zt1, '1');
	tipc_link* l1 = link_on(zt1);
	KT_ASSERT(t, l1);
	KT_ASSERT(t, ktest_wait_until([&] { return l1->started != 0; }));
	skbuff* r = proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 21);
	msg_set_bearer_id(buf_msg(r), 1);
	memcpy(reinterpret_cast<char*>(buf_msg(r)) + INT_H_SIZE, "zt1", 3);
	feed(zt1, r);
	KT_EXPECT_EQ(t, l1->state, RESET_RESET);
	r = proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 21);
	msg_set_bearer_id(buf_msg(r), 1);
	memcpy(reinterpret_cast<char*>(buf_msg(r)) + INT_H_SIZE, "zt1", 3);
	feed(zt1, r);
	KT_ASSERT(t, link_working_working(l1));
	tipc_link* l0 = link_on(zt0);
	// Equal priorities: both links carry traffic.
	tipc_node* n = tipc_node_find(PEER);
	KT_EXPECT(t, n->active_links[0] != n->active_links[1]);
	log_capture cap;
	// A tunnelled message claiming more than it carries is not unwrapped;
	// it resets the working copy of the failed link, which then waits for
	// the two announced.
	skbuff* buf = peer_msg(CHANGEOVER_PROTOCOL, ORIGINAL_MSG, INT_H_SIZE, INT_H_SIZE + 60);
	msg_set_bearer_id(buf_msg(buf), 1);
	msg_set_msgcnt(buf_msg(buf), 2);
	skbuff* inner = publication(5300, 1, 91);
	memcpy(buf->data + INT_H_SIZE, inner->data, 60);
	msg_set_size(reinterpret_cast<tipc_msg*>(buf->data + INT_H_SIZE), 600);
	kfree_skb(inner);
	feed_seq(zt0, buf, peer_seq++);
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Resetting link <1.1.1:zt1-1.1.2:zt1>, changeover initiated by peer\n"));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Link changeover error, original msg dropped\n"));
	KT_EXPECT(t, !peer_publishes(5300, 1));
	// The second of the two announced is taken; a third is too many.
	for (u32 i = 0; i < 2; i++) {
		buf = peer_msg(CHANGEOVER_PROTOCOL, ORIGINAL_MSG, INT_H_SIZE, INT_H_SIZE + 60);
		msg_set_bearer_id(buf_msg(buf), 1);
		msg_set_msgcnt(buf_msg(buf), 2);
		inner = publication(5300, 2 + i, 91);
		memcpy(buf->data + INT_H_SIZE, inner->data, 60);
		kfree_skb(inner);
		feed_seq(zt0, buf, peer_seq++);
	}
	KT_EXPECT(t, peer_publishes(5300, 2) && !peer_publishes(5300, 3));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Link switchover error, got too many tunnelled messages\n"));
	// A changeover naming the link it came on is refused.
	buf = peer_msg(CHANGEOVER_PROTOCOL, ORIGINAL_MSG, INT_H_SIZE, INT_H_SIZE);
	msg_set_bearer_id(buf_msg(buf), 0);
	feed_seq(zt0, buf, peer_seq++);
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Unexpected changeover message on link <1.1.1:zt0-1.1.2:zt0>\n"));
	KT_EXPECT(t, link_working_working(l0));
	// A node has two links at most: the peer found on a third bearer gets none.
	KT_ASSERT_EQ(t, tipc_enable_bearer("zt:zt2", tipc_addr(1, 1, 0), TIPC_MEDIA_LINK_PRI), 0);
	tipc_bearer* zt2 = bearer_named("zt:zt2");
	KT_ASSERT(t, zt2);
	discover(zt2, '2');
	KT_EXPECT(t, !link_on(zt2));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Attempt to create third link to <1.1.2>\n"));
	KT_EXPECT_EQ(t, unguarded_read(n->link_cnt), 2u);
	KT_EXPECT_EQ(t, tipc_disable_bearer("zt:zt2"), 0);
	KT_EXPECT_EQ(t, tipc_disable_bearer("zt:zt1"), 0);
	clear_sent();
}

// The reply of a link setting command: "" for success, else the error text.
const char* link_set(u16 cmd, u32 value, const char* name)
{
	static unsigned char area[128];
	static char text[128];
	u32 len = strlen(name) + 1;
	auto* tlv = reinterpret_cast<tipc_tlv_desc*>(area);
	tlv->tlv_type = htons(TIPC_TLV_LINK_CONFIG);
	tlv->tlv_len = htons(static_cast<u16>(tlv_length(4 + len)));
	u32 v = htonl(value);
	memcpy(area + 4, &v, 4);
	memcpy(area + 8, name, len);
	skbuff* rep = tipc_link_cmd_config(area, tlv_space(4 + len), cmd);
	text[0] = 0;
	if (rep && rep->len > sizeof(tipc_tlv_desc))
		strlcpy(text, reinterpret_cast<char*>(rep->data) + sizeof(tipc_tlv_desc), sizeof(text));
	kfree_skb(rep);
	return text;
}

// Tolerance, priority and window of a link by its name; the broadcast
// link takes only a window of 16..150.
void test_link_settings(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	const char* name = "1.1.1:zt0-1.1.2:zt0";
	clear_sent();
	KT_EXPECT_STREQ(t, link_set(TIPC_CMD_SET_LINK_TOL, 2000, name), "");
	KT_EXPECT(t, l->tolerance == 2000 && l->continuity_interval == 500 && l->abort_limit == 16);
	bool announced = false;
	for (int i = 0; i < sent_count; i++) {
		tipc_msg* m = buf_msg(sent[i]);
		if (msg_user(m) == LINK_PROTOCOL && msg_type(m) == STATE_MSG && msg_link_tolerance(m) == 2000)
			announced = true;
	}
	KT_EXPECT(t, announced);
	static const struct {
		u16 cmd;
		u32 value;
		const char* reply;
	} cases[] = {
		{ TIPC_CMD_SET_LINK_TOL, 49, "cannot change link setting" },
		{ TIPC_CMD_SET_LINK_TOL, 30001, "cannot change link setting" },
		{ TIPC_CMD_SET_LINK_PRI, 32, "cannot change link setting" },
		{ TIPC_CMD_SET_LINK_WINDOW, 15, "cannot change link setting" },
		{ TIPC_CMD_SET_LINK_WINDOW, 151, "cannot change link setting" },
		{ TIPC_CMD_SET_LINK_WINDOW, 100, "" },
		{ TIPC_CMD_SET_LINK_TOL, 1500, "" },
	};
	for (const auto& c : cases)
		if (strcmp(link_set(c.cmd, c.value, name), c.reply))
			ktest_fail(t, __FILE__, __LINE__, "command %x value %u: \"%s\"", c.cmd, c.value, link_set(c.cmd, c.value, name));
	KT_EXPECT_EQ(t, l->queue_limit[0], 100u);
	KT_EXPECT_STREQ(t, link_set(TIPC_CMD_SET_LINK_TOL, 1000, "1.1.1:zt0-1.1.9:zt0"), "link not found");
	KT_EXPECT_STREQ(t, link_set(TIPC_CMD_SET_LINK_WINDOW, 15, "multicast-link"),
		TIPC_CFG_NOT_SUPPORTED " (cannot change setting on broadcast link)");
	KT_EXPECT_STREQ(t, link_set(TIPC_CMD_SET_LINK_WINDOW, 151, "multicast-link"),
		TIPC_CFG_NOT_SUPPORTED " (cannot change setting on broadcast link)");
	KT_EXPECT_STREQ(t, link_set(TIPC_CMD_SET_LINK_TOL, 1000, "multicast-link"),
		TIPC_CFG_NOT_SUPPORTED " (cannot change setting on broadcast link)");
	KT_EXPECT_STREQ(t, link_set(TIPC_CMD_SET_LINK_WINDOW, 16, "multicast-link"), "");
	KT_EXPECT(t, link_working_working(l));
	clear_sent();
}

// Socket buffers must come back exactly, the general caches must not
// have grown.  A slab of objects of 512 bytes and more keeps its record
// off the slab, in a small general cache (a 64-byte object for a slab of
// 2 to 9 objects), and an empty slab stays with its cache until memory
// runs short: every cache gives its empty slabs back before a
// count, or the slabs a burst of buffers added show as objects of 64
// bytes that nobody holds (two after the mutation run).
struct tipc_caches {
	static constexpr const char* caches[] = { "skbuff_head_cache", "size-32", "size-64", "size-128", "size-256",
		"size-512", "size-1024", "size-2048", "size-4096", "size-8192", "size-16384", "size-32768", "size-65536",
		"size-131072" };
	static constexpr unsigned exact = 1;
	static constexpr int tries = 20;
	static constexpr unsigned retry_ms = 100;
	static void settle()
	{
		clear_sent();
		synchronize_rcu();
		kmem_cache_shrink_all();
		synchronize_rcu();
	}
};
using tipc_slab_baseline = basic_slab_baseline<tipc_caches>;

u32 rng_state;
u32 rng()
{
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 17;
	rng_state ^= rng_state << 5;
	return rng_state;
}

// Frames of the peer's of every kind the receive path takes apart, with
// the link's current sequence number where they are sequenced.
skbuff* mutation_template(u32 kind, u32 next_in)
{
	skbuff* buf = nullptr;
	switch (kind) {
	case 0:
		buf = state_msg(TIPC_PROTO_MSG_SIZE);
		msg_set_next_sent(buf_msg(buf), next_in);
		msg_set_ack(buf_msg(buf), 0);
		return buf;
	case 1:
		return proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 7);
	case 2:
		return proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 7);
	case 3:
		buf = publication(5600, rng() % 8, 93);
		break;
	case 4: {
		buf = peer_msg(MSG_BUNDLER, 0, INT_H_SIZE, INT_H_SIZE + 2 * 60);
		msg_set_msgcnt(buf_msg(buf), 2);
		for (u32 i = 0; i < 2; i++) {
			skbuff* p = publication(5601, i, 93);
			memcpy(buf->data + INT_H_SIZE + i * 60, p->data, 60);
			kfree_skb(p);
		}
		break;
	}
	case 5: {
		buf = peer_msg(MSG_FRAGMENTER, rng() % 3, INT_H_SIZE, INT_H_SIZE + 200);
		msg_set_fragm_no(buf_msg(buf), 1 + rng() % 3);
		msg_set_long_msgno(buf_msg(buf), rng() % 2);
		auto* inner = reinterpret_cast<tipc_msg*>(msg_data(buf_msg(buf)));
		tipc_msg_init(inner, TIPC_LOW_IMPORTANCE, TIPC_DIRECT_MSG, DIR_MSG_H_SIZE, OWN);
		msg_set_size(inner, 500);
		break;
	}
	case 6: {
		buf = peer_msg(CHANGEOVER_PROTOCOL, rng() % 2, INT_H_SIZE, INT_H_SIZE + 60);
		msg_set_msgcnt(buf_msg(buf), 1 + rng() % 2);
		skbuff* p = publication(5602, 1, 93);
		memcpy(buf->data + INT_H_SIZE, p->data, 60);
		kfree_skb(p);
		break;
	}
	case 7:
		buf = peer_bcast(rng() % 4);
		return buf;
	case 8:
		return peer_nack(rng() % 4, rng() % 4);
	case 9: {
		buf = peer_msg(LINK_CONFIG, rng() % 2, INT_H_SIZE, INT_H_SIZE);
		tipc_msg* m = buf_msg(buf);
		msg_set_non_seq(m, 1);
		msg_set_dest_domain(m, tipc_addr(1, 1, 0));
		msg_set_word(m, 4, tipc_net_id);
		tipc_media_addr a = peer_media('0');
		memcpy(&m->hdr[5], &a, sizeof(a));
		return buf;
	}
	case 10: {
		buf = peer_msg(ROUTE_DISTRIBUTOR, rng() % 4, INT_H_SIZE, INT_H_SIZE + 16);
		break;
	}
	default:
		buf = peer_msg(TIPC_LOW_IMPORTANCE, TIPC_DIRECT_MSG, DIR_MSG_H_SIZE, DIR_MSG_H_SIZE + 16);
		msg_set_destport(buf_msg(buf), rng() % 4);
		break;
	}
	msg_set_seqno(buf_msg(buf), next_in);
	msg_set_ack(buf_msg(buf), 0);
	return buf;
}

// The link's timer, as if it had expired.
void link_timer_expires(tipc_link* l) { l->timer.function(l->timer.data); }

// The last link probe sent, or none.
skbuff* last_probe()
{
	for (int i = sent_count - 1; i >= 0; i--) {
		tipc_msg* m = buf_msg(sent[i]);
		if (msg_user(m) == LINK_PROTOCOL && msg_type(m) == STATE_MSG && msg_probe(m))
			return sent[i];
	}
	return nullptr;
}

// One interval with traffic from the peer: the timer then probes a
// larger packet while the link's maximum is below its target.  The size
// of the probe sent, 0 for none.  The link's own timer is taken off
// first; should it still have expired in between (a quiet interval sends
// a plain probe and leaves the next one plain too), the interval is
// repeated.
u32 probe_after_traffic(tipc_link* l)
{
	u32 size = 0;
	for (int tries = 0; tries < 3 && (!size || size == TIPC_PROTO_MSG_SIZE); tries++) {
		clear_sent();
		bh_guard bh;
		(void)del_timer(&l->timer);
		feed_seq(zt0, peer_msg(NAME_DISTRIBUTOR, 0, LONG_H_SIZE, LONG_H_SIZE), peer_seq++);
		link_timer_expires(l);
		skbuff* p = last_probe();
		size = p ? p->len : 0;
	}
	return size == TIPC_PROTO_MSG_SIZE ? 0 : size;
}

// The peer's answer to a probe: a STATE acknowledging its size.
void peer_acks_probe(u32 size)
{
	skbuff* buf = state_msg(TIPC_PROTO_MSG_SIZE);
	msg_set_link_tolerance(buf_msg(buf), 0);
	msg_set_max_pkt(buf_msg(buf), size);
	msg_set_next_sent(buf_msg(buf), peer_seq);
	feed(zt0, buf);
}

// The peer's withdrawal of a name, as one distribution item.
skbuff* withdrawal(u32 type, u32 lower, u32 ref)
{
	skbuff* buf = publication(type, lower, ref);
	msg_set_type(buf_msg(buf), 1);
	return buf;
}

// The peer resets the link and is back at once, publishing its name again
// and then withdrawing it, all before the deferred calls run (soft
// interrupts off).  The names of the lost contact were purged only after
// the new contact's messages were taken: the withdrawal removed the old
// record, whose purge then used it freed, and the new one stayed in the
// table.  The purge comes first now: the name is gone, no removal fails.
void test_names_of_a_lost_contact_purged_after_its_return(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	feed_seq(zt0, publication(5710, 1, 97), mod(l->next_in_no));
	KT_ASSERT(t, peer_publishes(5710, 1));
	log_capture cap;
	{
		bh_guard bh;
		feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 9));
		KT_EXPECT(t, !tipc_link_is_up(l));
		feed(zt0, proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 9));
		KT_EXPECT(t, link_working_working(l));
		feed_seq(zt0, publication(5710, 1, 97), mod(l->next_in_no));
		feed_seq(zt0, withdrawal(5710, 1, 97), mod(l->next_in_no));
	}
	KT_EXPECT(t, ktest_wait_until([] { return !peer_publishes(5710, 1); }));
	KT_EXPECT(t, strstr(cap.text(), "TIPC: Lost contact with <1.1.2>\n"));
	KT_EXPECT(t, !strstr(cap.text(), "Unable to remove publication"));
	// Published again, the name is there once and goes with one withdrawal.
	feed_seq(zt0, publication(5710, 2, 97), mod(l->next_in_no));
	KT_EXPECT(t, peer_publishes(5710, 2));
	feed_seq(zt0, withdrawal(5710, 2, 97), mod(l->next_in_no));
	KT_EXPECT(t, !peer_publishes(5710, 2));
	KT_EXPECT(t, !strstr(cap.text(), "Unable to remove publication"));
	KT_EXPECT(t, link_working_working(l));
	peer_seq = mod(l->next_in_no);
	clear_sent();
}

// A 9000-byte bearer (the PCnet32 stays at 1500): the link starts at 1500
// and probes halfway to its target, each acknowledged size becoming its
// maximum, until it sends 9000-byte packets; a path that loses packets
// above a size makes it give up on a target after 10 probes and aim just
// below the size lost; a peer's probe is acknowledged with its size.
void test_mtu_probing_of_a_9000_byte_bearer(ktest_ctx* t)
{
	tipc_mode_stop_net();
	zt_mtu = 9000;
	peer_max_pkt = 9000;
	tipc_link* l = setup(t);
	zt_mtu = 1500;
	peer_max_pkt = 1500;
	KT_ASSERT(t, l);
	KT_EXPECT_EQ(t, l->max_pkt, 1500u);
	KT_EXPECT_EQ(t, l->max_pkt_target, 9000u);
	static const u32 steps[] = { 5252, 7128, 8064, 8532, 8768, 8884, 8944, 8972, 8988, 8996, 9000 };
	for (u32 want : steps) {
		u32 size = probe_after_traffic(l);
		KT_EXPECT_EQ(t, size, want);
		if (!size)
			break;
		peer_acks_probe(size);
		KT_EXPECT_EQ(t, l->max_pkt, size);
	}
	KT_EXPECT_EQ(t, probe_after_traffic(l), 0u);   // at the target: no more size probes
	// 20000 bytes go out in fragments of the new maximum.
	clear_sent();
	skbuff* big = tipc_buf_acquire(20000);
	memset(skb_put(big, 20000), 0x44, 20000);
	tipc_msg_init(buf_msg(big), NAME_DISTRIBUTOR, 0, LONG_H_SIZE, PEER);
	msg_set_size(buf_msg(big), 20000);
	{
		bh_guard bh;
		KT_EXPECT_EQ(t, tipc_link_send(big, PEER, 0), 20000 - static_cast<int>(LONG_H_SIZE));
	}
	u32 fragments = 0, largest = 0;
	for (int i = 0; i < sent_count; i++)
		if (msg_user(buf_msg(sent[i])) == MSG_FRAGMENTER) {
			fragments++;
			largest = sent[i]->len > largest ? sent[i]->len : largest;
		}
	KT_EXPECT_EQ(t, fragments, 3u);
	KT_EXPECT_EQ(t, largest, 9000u);
	// The peer's probe of 6000 bytes is acknowledged with its size.
	clear_sent();
	skbuff* probe = state_msg(6000);
	msg_set_probe(buf_msg(probe), 1);
	msg_set_link_tolerance(buf_msg(probe), 0);
	msg_set_max_pkt(buf_msg(probe), 0);
	msg_set_next_sent(buf_msg(probe), peer_seq);
	feed(zt0, probe);
	bool acked = false;
	for (int i = 0; i < sent_count; i++) {
		tipc_msg* m = buf_msg(sent[i]);
		acked |= msg_user(m) == LINK_PROTOCOL && msg_type(m) == STATE_MSG && msg_max_pkt(m) == 6000;
	}
	KT_EXPECT(t, acked);

	// A new link on a path that loses what is larger than 5000 bytes: ten
	// probes of 5252 bytes go unanswered, then the target is 5248 and the
	// next probe halfway to it.
	tipc_mode_stop_net();
	zt_mtu = 9000;
	peer_max_pkt = 9000;
	l = setup(t);
	zt_mtu = 1500;
	peer_max_pkt = 1500;
	KT_ASSERT(t, l);
	u32 probes = 0, size;
	while ((size = probe_after_traffic(l)) == 5252 && probes < 20)
		probes++;
	KT_EXPECT(t, probes >= 1 && probes <= 10);   // the real timer may have sent some of them
	KT_EXPECT_EQ(t, l->max_pkt_target, 5248u);
	KT_EXPECT_EQ(t, size, (1500u + (5248u - 1500u) / 2 + 2) & ~3u);
	peer_acks_probe(size);
	KT_EXPECT_EQ(t, l->max_pkt, size);
	clear_sent();
	tipc_mode_stop_net();
}

// The link requests of a bearer: 125 ms after it is enabled, then at
// 250, 500 and 1000 ms intervals up to every 2 s while no node answers,
// every 10 minutes once a link to a node is up, and every 2 s again when
// the bearer reaches no node any more.  The request timer's function is
// called in place of the timer (soft interrupts off, so the real one
// cannot run in between): each call sends one request and arms the next.
void test_discovery_intervals(ktest_ctx* t)
{
	tipc_mode_stop_net();
	setup_bearer(t);
	KT_ASSERT(t, zt0 && zt0->link_req);
	tipc_link_req* req = zt0->link_req;
	// The interval armed, and the timer pending no later than it (ticks
	// may have passed since: the host can stall the guest at any point).
	auto armed = [req](u32 ms) {
		long left = static_cast<long>(req->timer.expires - jiffies);
		long want = static_cast<long>(msecs_to_jiffies(ms));
		return req->timer_intv == ms && timer_pending(&req->timer) && left <= want + 1;
	};
	auto fire = [req] {
		clear_sent();
		req->timer.function(req->timer.data);
		return sent_count == 1 && msg_user(buf_msg(sent[0])) == LINK_CONFIG && msg_type(buf_msg(sent[0])) == 0;
	};
	static const u32 ramp[] = { TIPC_LINK_REQ_INIT, 250, 500, 1000, 2000, 2000, 2000 };
	{
		bh_guard bh;
		// The real timer may have sent the first requests already (the
		// thread can be preempted after the bearer is enabled): the ramp
		// goes on from where it is.
		u32 at = 0;
		while (at < 4 && ramp[at] != req->timer_intv)
			at++;
		if (ramp[at] != req->timer_intv)
			ktest_fail(t, __FILE__, __LINE__, "interval %u after the bearer was enabled", req->timer_intv);
		for (at++; at < sizeof(ramp) / sizeof(ramp[0]); at++) {
			KT_EXPECT(t, fire());
			if (!armed(ramp[at]))
				ktest_fail(t, __FILE__, __LINE__, "after a request: interval %u, want %u", req->timer_intv,
					ramp[at]);
		}
	}
	// A link comes up: the next request waits 10 minutes, and so do the
	// ones after it.
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	{
		bh_guard bh;
		KT_EXPECT(t, armed(TIPC_LINK_REQ_SLOW));
		KT_EXPECT(t, fire());
		KT_EXPECT(t, armed(TIPC_LINK_REQ_SLOW));
	}
	// The peer resets the link: every 2 s again.
	feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 8));
	KT_EXPECT(t, !tipc_link_is_up(l));
	{
		bh_guard bh;
		KT_EXPECT(t, armed(TIPC_LINK_REQ_FAST));
		KT_EXPECT(t, fire());
		KT_EXPECT(t, armed(TIPC_LINK_REQ_FAST));
	}
	clear_sent();
	tipc_mode_stop_net();
}

// A broadcast sent while no node is in the broadcast map was queued on
// the broadcast link, where no acknowledgement would ever release it:
// it is freed once sent (to nobody), and nothing goes out.
void test_broadcast_to_an_empty_node_map_was_never_freed(ktest_ctx* t)
{
	tipc_mode_stop_net();
	setup_bearer(t);
	KT_ASSERT(t, zt0);
	KT_ASSERT_EQ(t, tipc_available_nodes(0), 0u);
	KT_ASSERT_EQ(t, tipc_bcast_reset_stats(), 0);
	kmem_cache* skbs = slab_cache_named("skbuff_head_cache");
	KT_ASSERT(t, skbs);
	unsigned long before, after;
	{
		// No timer in between: the bearer's link request would add a
		// recorded copy.
		bh_guard bh;
		clear_sent();
		before = slab_cache_active(skbs);
		for (u32 i = 0; i < 64; i++) {
			skbuff* buf = tipc_buf_acquire(MCAST_H_SIZE + 8);
			memset(skb_put(buf, MCAST_H_SIZE + 8), 0, MCAST_H_SIZE + 8);
			tipc_msg_init(buf_msg(buf), TIPC_LOW_IMPORTANCE, TIPC_MCAST_MSG, MCAST_H_SIZE, OWN);
			msg_set_size(buf_msg(buf), MCAST_H_SIZE + 8);
			msg_set_nametype(buf_msg(buf), 5400);
			KT_EXPECT_EQ(t, tipc_bcast_send_msg(buf), 8);
		}
		after = slab_cache_active(skbs);
	}
	KT_EXPECT_EQ(t, after, before);
	KT_EXPECT_EQ(t, sent_count, 0);
	KT_EXPECT(t, bcast_stats_have("  TX packets:0 "));
	clear_sent();
	tipc_mode_stop_net();
}

// Protocol messages of the given type sent since the last clear.
int sent_proto(u32 type)
{
	int n = 0;
	for (int i = 0; i < sent_count; i++)
		n += msg_user(buf_msg(sent[i])) == LINK_PROTOCOL && msg_type(buf_msg(sent[i])) == type;
	return n;
}

// The peer's link started again, and its ACTIVATE (of a new session)
// reached ours while ours was working: ours kept its numbering, took the
// peer's messages, numbered from 1 again, for old copies and lost every
// one of them (while acknowledging them).  It starts again too and asks
// for the peer's ACTIVATE with a RESET.
void test_activate_of_a_new_session_left_a_working_link_out_of_step(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	for (u32 i = 1; i <= 3; i++)
		feed_seq(zt0, publication(5730, i, 98), mod(l->next_in_no));
	KT_ASSERT(t, peer_publishes(5730, 3));
	u32 session = (l->peer_session + 1) & 0xffff;
	{
		log_capture cap;
		bh_guard bh;
		clear_sent();
		feed(zt0, proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, session));
		KT_EXPECT(t, strstr(cap.text(), "TIPC: Resetting link <1.1.1:zt0-1.1.2:zt0>, requested by peer\n"));
		KT_EXPECT_EQ(t, l->state, RESET_UNKNOWN);
		KT_EXPECT_EQ(t, sent_proto(RESET_MSG), 1);
		// Copies of the peer's STATEs from before change nothing; its
		// ACTIVATE (the answer to our RESET) brings the link up again.
		feed(zt0, proto_msg(STATE_MSG, TIPC_PROTO_MSG_SIZE, session));
		KT_EXPECT_EQ(t, l->state, RESET_UNKNOWN);
		feed(zt0, proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, session));
		KT_EXPECT(t, link_working_working(l));
		KT_EXPECT_EQ(t, l->next_in_no, 1u);
	}
	// Its messages, numbered from 1, arrive.
	feed_seq(zt0, publication(5730, 9, 98), 1);
	KT_EXPECT(t, peer_publishes(5730, 9));
	clear_sent();
}

// A STATE of an earlier session of the peer's link (a late copy, or a
// forged one) brought a reset link up out of step with the peer, kept a
// working one from timing out, and reset it for the priority it carried.
// Only the session the link came up with counts.
void test_state_of_an_earlier_session_brought_up_a_reset_link(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	u32 session = l->peer_session;
	{
		log_capture cap;
		bh_guard bh;
		u32 checkpoint = l->checkpoint, states = l->stats.recv_states;
		skbuff* buf = proto_msg(STATE_MSG, TIPC_PROTO_MSG_SIZE, (session + 5) & 0xffff);
		msg_set_linkprio(buf_msg(buf), 3);
		feed(zt0, buf);
		KT_EXPECT(t, link_working_working(l));
		KT_EXPECT_EQ(t, l->priority, 10u);
		KT_EXPECT_EQ(t, l->checkpoint, checkpoint);
		KT_EXPECT_EQ(t, l->stats.recv_states, states);
		KT_EXPECT(t, !strstr(cap.text(), "priority change"));
		// The peer starts again; a late STATE of its old session does not
		// bring the link up, one of the new session does.
		u32 next = (session + 1) & 0xffff;
		feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, next));
		KT_EXPECT_EQ(t, l->state, RESET_RESET);
		feed(zt0, proto_msg(STATE_MSG, TIPC_PROTO_MSG_SIZE, session));
		KT_EXPECT_EQ(t, l->state, RESET_RESET);
		feed(zt0, proto_msg(STATE_MSG, TIPC_PROTO_MSG_SIZE, next));
		KT_EXPECT(t, link_working_working(l));
	}
	clear_sent();
}

// The statistics reply of a link by its name: the whole text, or the
// error's.
const char* link_stats(const char* name)
{
	static unsigned char area[96];
	static char text[2048];
	u32 len = strlen(name) + 1;
	auto* tlv = reinterpret_cast<tipc_tlv_desc*>(area);
	tlv->tlv_type = htons(TIPC_TLV_LINK_NAME);
	tlv->tlv_len = htons(static_cast<u16>(tlv_length(len)));
	memcpy(area + sizeof(tipc_tlv_desc), name, len);
	skbuff* rep = tipc_link_cmd_show_stats(area, tlv_space(len));
	text[0] = 0;
	if (rep && rep->len > sizeof(tipc_tlv_desc))
		strlcpy(text, reinterpret_cast<char*>(rep->data) + sizeof(tipc_tlv_desc), sizeof(text));
	kfree_skb(rep);
	return text;
}

// The statistics text, whole: every figure in its place, the profile's
// percentages rounded to the nearest (an empty profile counted as one
// message), averages rounded down, packets counted from the figures the
// link had when its statistics were last cleared, and all of it cleared
// (the link defunct) once the link resets.
void test_link_statistics_text(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	{
		// No timer in between: it adds to the send-queue figures.
		bh_guard bh;
		tipc_link_stats& s = l->stats;
		s = {};
		s.recv_info = l->next_in_no - 11;
		s.sent_info = l->next_out_no - 7;
		s.recv_fragments = 3, s.recv_fragmented = 1, s.recv_bundles = 2, s.recv_bundled = 5;
		s.sent_fragments = 13, s.sent_fragmented = 4, s.sent_bundles = 6, s.sent_bundled = 17;
		s.msg_length_counts = 8, s.msg_lengths_total = 2405;
		static const u32 profile[7] = { 1, 2, 3, 0, 1, 1, 0 };
		memcpy(s.msg_length_profile, profile, sizeof(profile));
		s.recv_states = 21, s.recv_probes = 22, s.recv_nacks = 23, s.deferred_recv = 24, s.duplicates = 25;
		s.sent_states = 31, s.sent_probes = 32, s.sent_nacks = 33, s.sent_acks = 34, s.retransmitted = 35;
		s.bearer_congs = 41, s.link_congs = 42, s.max_queue_sz = 43, s.accu_queue_sz = 449, s.queue_sz_counts = 10;
		KT_EXPECT_STREQ(t, link_stats("1.1.1:zt0-1.1.2:zt0"),
			"Link <1.1.1:zt0-1.1.2:zt0>\n"
			"  ACTIVE  MTU:1500  Priority:10  Tolerance:1500 ms  Window:50 packets\n"
			"  RX packets:11 fragments:3/1 bundles:2/5\n"
			"  TX packets:7 fragments:13/4 bundles:6/17\n"
			"  TX profile sample:8 packets  average:300 octets\n"
			"  0-64:13% -256:25% -1024:38% -4096:0% -16354:13% -32768:13% -66000:0%\n"
			"  RX states:21 probes:22 naks:23 defs:24 dups:25\n"
			"  TX states:31 probes:32 naks:33 acks:34 dups:35\n"
			"  Congestion bearer:41 link:42  Send queue max:43 avg:44\n");
		tipc_link_reset(l);
		KT_EXPECT_STREQ(t, link_stats("1.1.1:zt0-1.1.2:zt0"),
			"Link <1.1.1:zt0-1.1.2:zt0>\n"
			"  DEFUNCT  MTU:1500  Priority:10  Tolerance:1500 ms  Window:50 packets\n"
			"  RX packets:0 fragments:0/0 bundles:0/0\n"
			"  TX packets:0 fragments:0/0 bundles:0/0\n"
			"  TX profile sample:0 packets  average:0 octets\n"
			"  0-64:0% -256:0% -1024:0% -4096:0% -16354:0% -32768:0% -66000:0%\n"
			"  RX states:0 probes:0 naks:0 defs:0 dups:0\n"
			"  TX states:0 probes:0 naks:0 acks:0 dups:0\n"
			"  Congestion bearer:0 link:0  Send queue max:0 avg:0\n");
		KT_EXPECT_STREQ(t, link_stats("1.1.1:zt0-1.1.2:zt9"), "link not found");
	}
	KT_EXPECT(t, setup(t));
	clear_sent();
}

// A route-distributor message of the peer's: the remote-node word, then
// the given bytes of the table, and size bytes in all when size is given.
skbuff* route_msg(u32 type, u32 remote, const u8* table, u32 entries, u32 hsize = INT_H_SIZE, u32 size = 0)
{
	u32 full = INT_H_SIZE + TIPC_ROUTE_REMOTE_SIZE + entries;
	skbuff* buf = peer_msg(ROUTE_DISTRIBUTOR, type, INT_H_SIZE, full);
	tipc_msg* m = buf_msg(buf);
	u32 be = htonl(remote);
	memcpy(reinterpret_cast<u8*>(m) + INT_H_SIZE, &be, sizeof(be));
	memcpy(reinterpret_cast<u8*>(m) + INT_H_SIZE + TIPC_ROUTE_REMOTE_SIZE, table, entries);
	msg_set_hdr_sz(m, hsize);
	msg_set_size(m, size ? size : full);
	return buf;
}

// The sending and receiving sides of route tables disagreed (one put the
// entry of node n at data byte 4 + n with the size covering the header
// only, the other read it at byte n up to the size), so no table carried
// an entry.  One layout: the remote-node word, one byte per node number,
// the size covering both; numbers past the receiving table, and bytes
// past the message's end, list nothing.  Of the tables received only the
// one that fits the roles is taken (the peer's secondary-node table, whose
// entry 0 is node 2048); the others leave no node record behind, no table
// leaves a buffer behind, and the link keeps in step.
void test_route_tables_of_two_layouts_carried_no_entries(ktest_ctx* t)
{
	// Entries for node numbers 0..9; the message may end before the last.
	static const u8 table[10] = { 1, 1, 0, 1, 1, 2, 1, 1, 1, 1 };
	constexpr u32 REMOTE = tipc_addr(1, 2, 5);
	static const struct {
		const char* what;
		u32 hsize, size, limit;
		bool read;
		u32 listed;   // bit n: node number n listed
	} cases[] = {
		{ "the whole table", INT_H_SIZE, 0, 255, true, 0x3da },
		{ "a table of the highest node 4", INT_H_SIZE, 0, 4, true, 0x1a },
		{ "a size ending after node 6", INT_H_SIZE, INT_H_SIZE + 4 + 7, 255, true, 0x5a },
		{ "a size covering the remote node only", INT_H_SIZE, INT_H_SIZE + 4, 255, true, 0 },
		{ "a size covering the header only", INT_H_SIZE, INT_H_SIZE, 255, false, 0 },
		{ "a size three bytes into the remote node", INT_H_SIZE, INT_H_SIZE + 3, 255, false, 0 },
		{ "a 24-byte header", 24, 0, 255, false, 0 },
		{ "a table of no node", INT_H_SIZE, 0, 0, true, 0 },
	};
	for (const auto& c : cases) {
		skbuff* buf = route_msg(0, REMOTE, table, sizeof(table), c.hsize, c.size);
		tipc_route_table rt = {};
		bool read = tipc_route_table_of(buf_msg(buf), &rt);
		u32 listed = 0;
		for (u32 n = 0; read && n < 32; n++)
			if (tipc_route_listed(rt, n, c.limit))
				listed |= 1u << n;
		if (read != c.read || listed != c.listed || (read && rt.remote != REMOTE))
			ktest_fail(t, __FILE__, __LINE__, "%s: read %d listed %#x remote %#x", c.what, read, listed, rt.remote);
		kfree_skb(buf);
	}

	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	kmem_cache* skbs = slab_cache_named("skbuff_head_cache");
	KT_ASSERT(t, skbs);
	u32 nodes_before = 0;
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		nodes_before++;
	unsigned long before;
	{
		bh_guard bh;
		before = slab_cache_active(skbs);
		// Every type, naming the own cluster, another cluster and a
		// secondary node, with entries for nodes 0..9.
		static const u32 remotes[] = { tipc_addr(1, 2, 0), tipc_addr(1, 1, 0), tipc_addr(1, 1, 3),
			tipc_addr(1, 1, TIPC_SLAVE_BIT + 1) };
		for (u32 type = 0; type <= 4; type++)
			for (u32 remote : remotes)
				feed_seq(zt0, route_msg(type, remote, table, sizeof(table)), mod(l->next_in_no));
		feed_seq(zt0, route_msg(0, REMOTE, table, sizeof(table), INT_H_SIZE, INT_H_SIZE), mod(l->next_in_no));
		clear_sent();
		KT_EXPECT_EQ(t, slab_cache_active(skbs), before);
	}
	u32 nodes_after = 0;
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		nodes_after++;
	tipc_node* slave = tipc_node_find(tipc_addr(1, 1, TIPC_SLAVE_BIT));
	KT_EXPECT_EQ(t, nodes_after, nodes_before + 1);
	KT_EXPECT(t, slave && tipc_node_is_up(slave) && tipc_node_pick_router(slave, 0) == PEER);
	for (u32 num = 3; num < 10; num++)
		KT_EXPECT(t, !tipc_node_find(tipc_addr(1, 1, num)));
	KT_EXPECT(t, !tipc_node_find(tipc_addr(1, 2, 5)));
	KT_EXPECT(t, link_working_working(l));
	// Each was taken in sequence: the next message is too.
	feed_seq(zt0, publication(5720, 1, 96), mod(l->next_in_no));
	KT_EXPECT(t, peer_publishes(5720, 1));
	feed_seq(zt0, route_msg(TIPC_ROUTE_REMOVAL, tipc_addr(1, 1, TIPC_SLAVE_BIT), nullptr, 0), mod(l->next_in_no));
	KT_EXPECT(t, !slave || !tipc_node_is_up(slave));
	clear_sent();
}

// A message of the peer's, as sent by the node at addr instead.
skbuff* as_node(skbuff* buf, u32 addr)
{
	msg_set_prevnode(buf_msg(buf), addr);
	if (msg_hdr_sz(buf_msg(buf)) > SHORT_H_SIZE)
		msg_set_orignode(buf_msg(buf), addr);
	return buf;
}

// The link on zt:zt0 to a second neighbour at addr, brought up as the
// peer's is.
tipc_link* second_link_up(ktest_ctx* t, u32 addr, char tag)
{
	skbuff* buf = as_node(peer_msg(LINK_CONFIG, 0, INT_H_SIZE, INT_H_SIZE), addr);
	tipc_msg* m = buf_msg(buf);
	msg_set_non_seq(m, 1);
	msg_set_dest_domain(m, tipc_addr(1, 1, 0));
	msg_set_word(m, 4, tipc_net_id);
	tipc_media_addr a = peer_media(tag);
	memcpy(&m->hdr[5], &a, sizeof(a));
	feed(zt0, buf);
	tipc_node* n = tipc_node_find(addr);
	tipc_link* l = n ? n->links[zt0->identity] : nullptr;
	if (!l)
		return nullptr;
	KT_EXPECT(t, ktest_wait_until([&] { return l->started != 0; }));
	feed(zt0, as_node(proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 9), addr));
	feed(zt0, as_node(proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 9), addr));
	return link_working_working(l) ? l : nullptr;
}

// A route-distributor frame this node sent: to dest, of the type, naming
// remote, with the node numbers its table lists (bit n, numbers below 32).
bool sent_route(u32 dest, u32 type, u32 remote, u32 listed)
{
	for (int i = 0; i < sent_count; i++) {
		const tipc_msg* m = buf_msg(sent[i]);
		tipc_route_table rt = {};
		if (msg_user(m) != ROUTE_DISTRIBUTOR || msg_type(m) != type || msg_destnode(m) != dest ||
			!tipc_route_table_of(m, &rt) || rt.remote != remote)
			continue;
		u32 got = 0;
		for (u32 n = 0; n < 32 && n < rt.entries; n++)
			if (rt.entry[n] == 1)
				got |= 1u << n;
		if (got == listed)
			return true;
	}
	return false;
}

// Announcements leave from the deferred-call queue.
bool announced(u32 dest, u32 type, u32 remote, u32 listed)
{
	return ktest_wait_until([&] { return sent_route(dest, type, remote, listed); });
}

u32 node_records()
{
	u32 count = 0;
	for (tipc_node* n = tipc_nodes; n; n = n->next)
		count++;
	return count;
}

int routed_lost;
void count_routed_lost(unsigned long) { routed_lost++; }

// Routes to other clusters and to secondary nodes, from crafted messages
// of the peer: a remote cluster's table and route additions make nodes
// reachable through the peer (chosen as the next hop, counted, listed),
// removals and the peer's loss end that contact.  What fits no role,
// names an address no table can hold, or comes from a node not reached
// directly creates nothing; table entries past the node limit are never
// read.
void test_routes_through_a_neighbour(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	tipc_node* peer = tipc_node_find(PEER);
	KT_ASSERT(t, peer);
	auto take = [&](skbuff* buf) { feed_seq(zt0, buf, mod(l->next_in_no)); };

	// Entries for 2.1.1, 2.1.3, 2.1.255 and, past the node limit, 2.1.256.
	static u8 table[300];
	memset(table, 0, sizeof(table));
	table[0] = table[1] = table[3] = table[255] = table[256] = 1;
	u32 before = node_records();
	take(route_msg(TIPC_EXT_ROUTING_TABLE, tipc_addr(2, 1, 0), table, sizeof(table)));
	KT_EXPECT_EQ(t, node_records(), before + 3);
	{
		bh_guard bh;
		read_lock_guard g(&tipc_net_lock);
		static const u32 listed[] = { 1, 3, 255 };
		for (u32 num : listed) {
			tipc_node* n = tipc_node_find(tipc_addr(2, 1, num));
			KT_EXPECT(t, n && tipc_node_is_up(n) && !tipc_node_has_active_links(n));
			KT_EXPECT(t, n && tipc_node_pick_router(n, num) == PEER);
			KT_EXPECT(t, tipc_node_pick_link(tipc_addr(2, 1, num), num) == peer);
		}
		// Another node of that cluster goes through a router into it;
		// a zone nobody announced is not reached.
		KT_EXPECT(t, !tipc_node_find(tipc_addr(2, 1, 9)));
		KT_EXPECT(t, tipc_node_pick_link(tipc_addr(2, 1, 9), 0) == peer);
		KT_EXPECT(t, !tipc_node_pick_link(tipc_addr(3, 1, 9), 0));
		KT_EXPECT(t, !tipc_node_pick_link(tipc_addr(1, 1, 9), 0));
	}
	KT_EXPECT_EQ(t, tipc_available_nodes(tipc_addr(2, 0, 0)), 3u);
	KT_EXPECT_EQ(t, tipc_available_nodes(tipc_addr(2, 1, 0)), 3u);

	// An addition and a removal of one node of a third zone; the removal
	// ends the contact and fires its subscription once.
	take(route_msg(TIPC_ROUTE_ADDITION, tipc_addr(3, 1, 7), nullptr, 0));
	tipc_node* z3 = tipc_node_find(tipc_addr(3, 1, 7));
	KT_ASSERT(t, z3);
	KT_EXPECT(t, tipc_node_is_up(z3));
	KT_EXPECT_EQ(t, tipc_available_nodes(tipc_addr(3, 0, 0)), 1u);
	tipc_nodesub sub;
	routed_lost = 0;
	tipc_nodesub_add(&sub, z3->addr, 0, count_routed_lost);
	KT_EXPECT(t, sub.node == z3);
	{
		log_capture log;
		take(route_msg(TIPC_ROUTE_REMOVAL, tipc_addr(3, 1, 7), nullptr, 0));
		KT_EXPECT(t, strstr(log.text(), "TIPC: Lost contact with <3.1.7>\n"));
	}
	KT_EXPECT(t, !tipc_node_is_up(z3));
	KT_EXPECT(t, !sub.node);
	KT_EXPECT(t, ktest_wait_until([] { return routed_lost == 1; }));
	KT_EXPECT_EQ(t, tipc_available_nodes(tipc_addr(3, 0, 0)), 0u);

	// Refused: none of these creates a record or a router.
	static const struct {
		const char* what;
		u32 type, remote, sender;
	} refused[] = {
		{ "a local table to a normal node", TIPC_LOCAL_ROUTING_TABLE, tipc_addr(1, 1, 0), PEER },
		{ "a remote table of the own cluster", TIPC_EXT_ROUTING_TABLE, tipc_addr(1, 1, 0), PEER },
		{ "a remote table naming a node", TIPC_EXT_ROUTING_TABLE, tipc_addr(3, 1, 4), PEER },
		{ "a remote table of a zone past the limit", TIPC_EXT_ROUTING_TABLE, tipc_addr(4, 1, 0), PEER },
		{ "a remote table of a cluster past the limit", TIPC_EXT_ROUTING_TABLE, tipc_addr(3, 2, 0), PEER },
		{ "a secondary table of another cluster", TIPC_SLAVE_ROUTING_TABLE, tipc_addr(3, 1, 0), PEER },
		{ "an addition of an own normal node", TIPC_ROUTE_ADDITION, tipc_addr(1, 1, 7), PEER },
		{ "an addition of the own node", TIPC_ROUTE_ADDITION, OWN, PEER },
		{ "an addition of a remote secondary node", TIPC_ROUTE_ADDITION, tipc_addr(3, 1, TIPC_SLAVE_BIT), PEER },
		{ "an addition of a node past the limit", TIPC_ROUTE_ADDITION, tipc_addr(3, 1, 256), PEER },
		{ "an addition of a cluster address", TIPC_ROUTE_ADDITION, tipc_addr(3, 1, 0), PEER },
		{ "an unknown type", 5, tipc_addr(3, 1, 0), PEER },
		{ "a table from a node not reached", TIPC_EXT_ROUTING_TABLE, tipc_addr(3, 1, 0), tipc_addr(1, 1, 9) },
		{ "an addition from a node not reached", TIPC_ROUTE_ADDITION, tipc_addr(3, 1, 8), tipc_addr(1, 1, 9) },
		{ "an addition from a secondary node", TIPC_ROUTE_ADDITION, tipc_addr(3, 1, 8),
			tipc_addr(1, 1, TIPC_SLAVE_BIT) },
	};
	for (const auto& c : refused) {
		before = node_records();
		skbuff* buf = route_msg(c.type, c.remote, table, 10);
		if (c.sender == PEER) {
			take(buf);
		} else {
			bh_guard bh;
			read_lock_guard g(&tipc_net_lock);
			tipc_cluster_recv_routes(as_node(buf, c.sender));
		}
		if (node_records() != before)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u node records more", c.what, node_records() - before);
	}
	KT_EXPECT(t, !tipc_node_find(tipc_addr(3, 1, 1)));
	KT_EXPECT(t, !tipc_node_find(tipc_addr(1, 1, 7)));

	// Losing the peer loses every node reached through it.
	{
		log_capture log;
		bh_guard bh;
		spin_guard g(&l->owner->lock);
		tipc_link_reset(l);
		KT_EXPECT(t, strstr(log.text(), "TIPC: Lost contact with <2.1.255>\n"));
	}
	KT_EXPECT_EQ(t, tipc_available_nodes(tipc_addr(2, 0, 0)), 0u);
	KT_EXPECT(t, !tipc_node_pick_link(tipc_addr(2, 1, 3), 0));
	KT_EXPECT(t, setup(t));
	clear_sent();
}

// A secondary node of the own cluster linked to this one is announced to
// the peer and told which normal nodes this node reaches; the peer coming
// up later gets the secondary table; the secondary node's loss is
// announced too.
void test_routes_announced_for_a_secondary_node(ktest_ctx* t)
{
	tipc_link* l = setup(t);
	KT_ASSERT(t, l);
	constexpr u32 SLAVE = tipc_addr(1, 1, TIPC_SLAVE_BIT);
	tipc_link* sl = second_link_up(t, SLAVE, 'S');
	KT_ASSERT(t, sl);
	KT_EXPECT(t, announced(PEER, TIPC_ROUTE_ADDITION, SLAVE, 0));
	KT_EXPECT(t, announced(SLAVE, TIPC_LOCAL_ROUTING_TABLE, tipc_addr(1, 1, 0), 1u << 2));
	clear_sent();

	// The peer's link comes up again: it is sent the secondary table
	// (entry 0 for node 2048).
	{
		bh_guard bh;
		spin_guard g(&l->owner->lock);
		tipc_link_reset(l);
	}
	KT_EXPECT(t, announced(SLAVE, TIPC_ROUTE_REMOVAL, PEER, 0));
	clear_sent();
	discover(zt0, '0');
	KT_EXPECT(t, ktest_wait_until([&] { return l->started != 0; }));
	feed(zt0, proto_msg(RESET_MSG, TIPC_PROTO_MSG_SIZE, 7));
	feed(zt0, proto_msg(ACTIVATE_MSG, TIPC_PROTO_MSG_SIZE, 7));
	KT_EXPECT(t, link_working_working(l));
	KT_EXPECT(t, announced(PEER, TIPC_SLAVE_ROUTING_TABLE, tipc_addr(1, 1, 0), 1u << 0));
	KT_EXPECT(t, announced(SLAVE, TIPC_ROUTE_ADDITION, PEER, 0));
	peer_seq = 1;
	clear_sent();

	// The secondary node's loss is announced to the peer.
	{
		bh_guard bh;
		spin_guard g(&sl->owner->lock);
		tipc_link_reset(sl);
	}
	KT_EXPECT(t, announced(PEER, TIPC_ROUTE_REMOVAL, SLAVE, 0));
	clear_sent();
	KT_EXPECT(t, setup(t));
}

skb_list own_port_queue;
u32 own_port_keep(tipc_port*, skbuff* buf)
{
	skb_queue_tail(&own_port_queue, buf);
	return 0;
}

// This node as the secondary node 1.1.2048 with a link to the normal node
// 1.1.2: data the peer addresses to the own (secondary) address, by port
// and by name, reaches the local port; data for another node does not.
void test_messages_to_the_own_secondary_address_delivered(ktest_ctx* t)
{
	tipc_mode_stop_net();
	const u32 saved = OWN;
	OWN = tipc_addr(1, 1, TIPC_SLAVE_BIT);
	tipc_link* l = setup(t);
	skb_queue_head_init(&own_port_queue);
	tipc_port* p = l ? tipc_createport_raw(nullptr, own_port_keep, nullptr, 0) : nullptr;
	if (p) {
		u32 ref = p->ref;
		tipc_port_unlock(p);
		KT_EXPECT_EQ(t, tipc_own_addr, OWN);
		tipc_name_seq seq = { 7300, 5, 5 };
		KT_EXPECT_EQ(t, tipc_publish(ref, TIPC_NODE_SCOPE, &seq), 0);
		const struct {
			const char* what;
			u32 type, hsize, dest;
			bool named, delivered;
		} cases[] = {
			{ "by port", TIPC_DIRECT_MSG, DIR_MSG_H_SIZE, OWN, false, true },
			{ "by name", TIPC_NAMED_MSG, LONG_H_SIZE, OWN, true, true },
			{ "by port, for the normal node 1.1.1", TIPC_DIRECT_MSG, DIR_MSG_H_SIZE, tipc_addr(1, 1, 1), false,
				false },
		};
		for (const auto& c : cases) {
			skbuff* buf = peer_msg(TIPC_LOW_IMPORTANCE, c.type, c.hsize, c.hsize + 8);
			tipc_msg* m = buf_msg(buf);
			msg_set_destnode(m, c.dest);
			msg_set_origport(m, 77);
			if (c.named) {
				msg_set_lookup_scope(m, TIPC_NODE_SCOPE);
				msg_set_nametype(m, 7300);
				msg_set_nameinst(m, 5);
			} else {
				msg_set_destport(m, ref);
			}
			memcpy(msg_data(m), "secondary", 8);
			feed_seq(zt0, buf, peer_seq++);
			// Delivery runs in the receive call itself.
			bool got = skb_queue_len(&own_port_queue) > 0;
			if (got != c.delivered)
				ktest_fail(t, __FILE__, __LINE__, "%s: %s", c.what, got ? "delivered" : "not delivered");
			if (skbuff* in = skb_dequeue(&own_port_queue)) {
				KT_EXPECT_EQ(t, msg_orignode(buf_msg(in)), PEER);
				KT_EXPECT(t, !memcmp(msg_data(buf_msg(in)), "secondary", 8));
				kfree_skb(in);
			}
		}
		KT_EXPECT(t, link_working_working(l));
		(void)tipc_withdraw(ref, TIPC_NODE_SCOPE, &seq);
		tipc_deleteport(ref);
	}
	KT_EXPECT(t, l != nullptr);
	skb_queue_purge(&own_port_queue);
	// The other cases run as 1.1.1 again.
	tipc_mode_stop_net();
	clear_sent();
	OWN = saved;
}

// 10,000 seeded mutations of those frames: no kernel report or hang, the
// link works on or comes up again, and once network mode is left every
// buffer and every general object is given back.
void test_seeded_mutations_of_captured_frames(ktest_ctx* t)
{
	tipc_mode_stop_net();
	tipc_slab_baseline base;
	base.take();
	KT_ASSERT(t, setup(t));
	rng_state = 20261228;
	constexpr u32 MUTATIONS = 10000, KINDS = 12;
	u32 resets = 0;
	for (u32 i = 0; i < MUTATIONS; i++) {
		tipc_link* l = link_on(zt0);
		if (!l || !link_working_working(l)) {
			resets++;
			KT_ASSERT(t, setup(t));
			l = link_on(zt0);
		}
		skbuff* buf = mutation_template(rng() % KINDS, mod(l->next_in_no));
		u32 len = buf->len;
		switch (rng() % 5) {
		case 0: // bytes of the header
			for (u32 k = 1 + rng() % 4; k; k--)
				buf->data[rng() % (len < 64 ? len : 64)] = static_cast<u8>(rng());
			break;
		case 1: // a whole header word
			msg_set_word(buf_msg(buf), rng() % 11 < len / 4 ? rng() % 11 : 0, rng());
			break;
		case 2: // the size
			msg_set_size(buf_msg(buf), rng() % (len + 64));
			break;
		case 3: // cut short
			skb_trim(buf, 1 + rng() % len);
			break;
		default: // bytes anywhere
			for (u32 k = 1 + rng() % 8; k; k--)
				buf->data[rng() % len] = static_cast<u8>(rng());
			break;
		}
		feed(zt0, buf);
		clear_sent();
	}
	printk(KERN_INFO "tipc_net: %u mutations, %u link set-ups again\n", MUTATIONS, resets);
	KT_EXPECT(t, setup(t));
	tipc_mode_stop_net();
	base.check(t);
}

// Back to single-node mode, as the other suites expect it.
void test_leave_network_mode(ktest_ctx* t)
{
	if (tipc_mode == TIPC_NET_MODE) {
		log_capture cap;
		tipc_mode_stop_net();
		KT_EXPECT(t, strstr(cap.text(), "TIPC: Left network mode \n"));
	}
	clear_sent();
	tipc_mode_stop_node();
	tipc_own_addr = 0;
	KT_ASSERT_EQ(t, tipc_mode_start_node(), 0);
	KT_EXPECT_EQ(t, tipc_mode, TIPC_NODE_MODE);
}

} // namespace

KTEST_SUITE(tipc_net, KTEST_CASE(test_supervision_and_queue_limits), KTEST_CASE(test_bearer_names),
	KTEST_CASE(test_link_comes_up), KTEST_CASE(test_state_tolerance_below_16_divided_by_zero),
	KTEST_CASE(test_peer_max_packet_of_4_looped_the_fragmenter),
	KTEST_CASE(test_unterminated_interface_name_overflowed_the_link_name), KTEST_CASE(test_fragments_out_of_bounds),
	KTEST_CASE(test_bundle_overruns), KTEST_CASE(test_sequencing), KTEST_CASE(test_link_settings), KTEST_CASE(test_names_of_a_node_not_in_contact_stayed_forever),
	KTEST_CASE(test_broadcast_link),
	KTEST_CASE(test_broadcast_of_a_named_message_read_past_its_header), KTEST_CASE(test_broadcast_retransmission_failure),
	KTEST_CASE(test_changeover_overruns),
	KTEST_CASE(test_retransmission_failure), KTEST_CASE(test_blocked_bearer_resets_its_congested_link),
	KTEST_CASE(test_names_of_a_lost_contact_purged_after_its_return),
	KTEST_CASE(test_mtu_probing_of_a_9000_byte_bearer),
	KTEST_CASE(test_discovery_intervals), KTEST_CASE(test_broadcast_to_an_empty_node_map_was_never_freed),
	KTEST_CASE(test_route_tables_of_two_layouts_carried_no_entries),
	KTEST_CASE(test_routes_through_a_neighbour), KTEST_CASE(test_routes_announced_for_a_secondary_node),
	KTEST_CASE(test_messages_to_the_own_secondary_address_delivered), KTEST_CASE(test_link_statistics_text),
	KTEST_CASE(test_activate_of_a_new_session_left_a_working_link_out_of_step),
	KTEST_CASE(test_state_of_an_earlier_session_brought_up_a_reset_link),
	KTEST_CASE(test_seeded_mutations_of_captured_frames),
	KTEST_CASE(test_leave_network_mode));

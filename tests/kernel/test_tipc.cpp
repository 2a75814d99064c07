// TIPC inside the kernel, on the running single-node instance: address
// rules and packet checks, the reference table (exhaustion, reuse, stale
// references), the name table (overlaps, the three rings behind lookups of
// each scope, round robin, multicast collection, limits and reserved
// names), native ports (rejection, acknowledgements, flow control), the
// router's reroute limit, the user registry, deferred calls and print
// buffers.
#include <zuvex/interrupt.h>
#include <zuvex/preempt.h>
#include <zuvex/ktest.h>
#include <zuvex/net/genetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tipc_addr.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/net/tipc_ref.h>
#include <zuvex/net/tipc_socket.h>
#include <zuvex/net/tipc_subscr.h>
#include <zuvex/string.h>
#include "ktest_threads.h"
#include "log_capture.h"

namespace {

void test_address_rules(ktest_ctx* t)
{
	static const struct {
		u32 addr;
		bool domain_ok, node_ok;
	} cases[] = {
		{ tipc_addr(0, 0, 0), true, false }, { tipc_addr(1, 1, 0), true, false }, { tipc_addr(1, 0, 0), true, false },
		{ tipc_addr(1, 1, 1), true, true }, { tipc_addr(1, 0, 5), false, false }, { tipc_addr(0, 1, 0), false, false },
		{ tipc_addr(1, 1, 255), true, true }, { tipc_addr(1, 1, 256), false, false },
		{ tipc_addr(1, 1, 2048), true, true }, { tipc_addr(1, 1, 2049), false, false },
		{ tipc_addr(1, 2, 1), false, false }, { tipc_addr(4, 1, 1), false, false }, { tipc_addr(3, 1, 1), true, true },
	};
	for (const auto& c : cases) {
		KT_EXPECT_EQ(t, tipc_addr_domain_ok(c.addr), c.domain_ok);
		KT_EXPECT_EQ(t, tipc_addr_node_ok(c.addr), c.node_ok);
	}
	char buf[16];
	KT_EXPECT_STREQ(t, tipc_addr_string_fill(buf, tipc_addr(255, 4095, 4095)), "<255.4095.4095>");
	KT_EXPECT(t, tipc_in_scope(0, tipc_addr(1, 1, 1)) && tipc_in_scope(tipc_addr(1, 0, 0), tipc_addr(1, 1, 1)) &&
		tipc_in_scope(tipc_addr(1, 1, 0), tipc_addr(1, 1, 1)) && !tipc_in_scope(tipc_addr(1, 2, 0), tipc_addr(1, 1, 1)));
}

skbuff* make_msg(u32 user, u32 type, u32 hsize, u32 data)
{
	skbuff* skb = tipc_buf_acquire(hsize + data);
	tipc_msg* m = reinterpret_cast<tipc_msg*>(skb_put(skb, hsize + data));
	tipc_msg_init(m, user, type, hsize, 0);
	msg_set_size(m, hsize + data);
	memset(msg_data(m), 0x5a, data);
	return skb;
}

void test_packet_checks(ktest_ctx* t)
{
	struct check {
		const char* what;
		u32 user, type, hsize, data;
		int trim;        // bytes cut off the buffer
		u32 version;
		bool ok;
	};
	static const check cases[] = {
		{ "named, 40-byte header", 0, TIPC_NAMED_MSG, 40, 10, 0, 2, true },
		{ "named message claiming 32 bytes", 0, TIPC_NAMED_MSG, 32, 10, 0, 2, false },
		{ "connection message, short header", 1, TIPC_CONN_MSG, 24, 0, 0, 2, true },
		{ "multicast with 40 bytes", 0, TIPC_MCAST_MSG, 40, 4, 0, 2, false },
		{ "internal user with 32 bytes", CONN_MANAGER, 0, 32, 0, 0, 2, false },
		{ "version 1", 0, TIPC_DIRECT_MSG, 32, 4, 0, 1, false },
		{ "size beyond the buffer", 0, TIPC_DIRECT_MSG, 32, 4, 1, 2, false },
		{ "23 bytes", 0, TIPC_CONN_MSG, 24, 0, 1, 2, false },
		{ "66000 bytes of data", 0, TIPC_DIRECT_MSG, 32, 66000, 0, 2, true },
		{ "66001 bytes of data", 0, TIPC_DIRECT_MSG, 32, 66001, 0, 2, false },
	};
	for (const check& c : cases) {
		skbuff* skb = make_msg(c.user, c.type, c.hsize, c.data);
		msg_set_bits(buf_msg(skb), 0, 29, 7, c.version);
		if (c.data > 66000)
			msg_set_size(buf_msg(skb), 0x1ffff & (c.hsize + c.data));
		if (c.trim)
			skb_trim(skb, skb->len - c.trim);
		bool ok = tipc_msg_validate(skb);
		if (ok != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, ok);
		kfree_skb(skb);
	}
	// Setting the lookup scope leaves its neighbours alone.
	tipc_msg m;
	tipc_msg_init(&m, 0, TIPC_NAMED_MSG, 40, 0);
	msg_set_errcode(&m, 5);
	msg_set_reroute_cnt(&m, 9);
	msg_set_bcast_ack(&m, 0xbeef);
	msg_set_lookup_scope(&m, 3);
	KT_EXPECT(t, msg_errcode(&m) == 5 && msg_reroute_cnt(&m) == 9 && msg_bcast_ack(&m) == 0xbeef &&
		msg_lookup_scope(&m) == 3 && msg_type(&m) == TIPC_NAMED_MSG);
}

int dummy_object;

void test_reference_table(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, tipc_ref_table_size(), 8192u);
	static u32 refs[8192];
	u32 n = 0;
	for (;;) {
		spinlock_t* lock;
		u32 ref = tipc_ref_alloc(&dummy_object, &lock);
		if (!ref)
			break;
		tipc_ref_unlock(ref);
		refs[n++] = ref;
		if (n == 8192)
			break;
	}
	// The TIPC services hold a few entries; every other index was handed out.
	KT_EXPECT(t, n > 8180 && n < 8191);
	for (u32 i = 0; i < n; i++)
		KT_EXPECT(t, (refs[i] & 8191) != 0);
	{
		log_capture cap;
		KT_EXPECT(t, tipc_createport_raw(nullptr, nullptr, nullptr, 0) == nullptr);
		KT_EXPECT(t, strstr(cap.text(), "TIPC: Port creation failed, reference table exhausted\n"));
	}
	// A released entry comes back last, with its upper bits moved on.
	u32 old = refs[0];
	tipc_ref_release(old);
	tipc_ref_unlock(old);       // the reference is gone: only a report
	spinlock_t* lock;
	u32 again = tipc_ref_alloc(&dummy_object, &lock);
	tipc_ref_unlock(again);
	KT_EXPECT_EQ(t, again & 8191, old & 8191);
	KT_EXPECT_EQ(t, again - old, 8192u);
	refs[0] = again;
	// A stale reference is refused by both lookups and by release.
	KT_EXPECT(t, tipc_ref_deref(old) == nullptr);
	KT_EXPECT(t, tipc_ref_lock_object(old) == nullptr);
	{
		log_capture cap;
		tipc_ref_release(old);
		KT_EXPECT(t, strstr(cap.text(), "TIPC: Attempt to discard non-existent reference\n"));
	}
	KT_EXPECT(t, tipc_ref_deref(again) == &dummy_object);
	for (u32 i = 0; i < n; i++) {
		void* o = tipc_ref_lock_object(refs[i]);
		KT_EXPECT(t, o == &dummy_object);
		if (o) {
			tipc_ref_release(refs[i]);
			// The entry's lock, taken by the lookup, with soft interrupts off.
			preempt_enable();
			local_bh_enable();
		}
	}
}

tipc_publication* add_remote(u32 type, u32 lo, u32 hi, u32 node, u32 ref)
{
	bh_guard bh;
	write_lock_guard g(&tipc_nametbl_lock);
	return tipc_nametbl_add_publication(type, lo, hi, TIPC_ZONE_SCOPE, node, ref, ref);
}

void remove_remote(u32 type, u32 lo, u32 node, u32 ref)
{
	tipc_publication* p;
	{
		bh_guard bh;
		write_lock_guard g(&tipc_nametbl_lock);
		p = tipc_nametbl_remove_publication(type, lo, node, ref, ref);
	}
	kfree(p);
}

u32 lookup(u32 type, u32 inst, u32* domain) { return tipc_name_lookup(type, inst, domain); }

void test_name_table_scopes(ktest_ctx* t)
{
	// Seen from node 1.1.1: publications of this node, of 1.1.2 and of 1.2.3.
	u32 saved = tipc_own_addr;
	tipc_own_addr = tipc_addr(1, 1, 1);
	const u32 own = tipc_own_addr, other = tipc_addr(1, 1, 2), far = tipc_addr(1, 2, 3);
	tipc_publication* mine = tipc_nametbl_publish_local(7000, 5, 5, TIPC_NODE_SCOPE, 100, 100);
	KT_ASSERT(t, mine);
	KT_ASSERT(t, add_remote(7000, 5, 5, other, 200));
	KT_ASSERT(t, add_remote(7000, 5, 5, far, 300));
	struct step {
		u32 domain;
		u32 ref, node;
	};
	static const step steps[] = {
		{ 0, 100, tipc_addr(1, 1, 1) }, { 0, 100, tipc_addr(1, 1, 1) },
		{ tipc_addr(1, 1, 1), 100, tipc_addr(1, 1, 1) },
		{ tipc_addr(1, 1, 0), 100, tipc_addr(1, 1, 1) }, { tipc_addr(1, 1, 0), 200, tipc_addr(1, 1, 2) },
		{ tipc_addr(1, 1, 0), 100, tipc_addr(1, 1, 1) },
		{ tipc_addr(1, 0, 0), 100, tipc_addr(1, 1, 1) }, { tipc_addr(1, 0, 0), 300, tipc_addr(1, 2, 3) },
		{ tipc_addr(1, 0, 0), 200, tipc_addr(1, 1, 2) }, { tipc_addr(1, 0, 0), 100, tipc_addr(1, 1, 1) },
	};
	for (const step& s : steps) {
		u32 d = s.domain;
		u32 ref = lookup(7000, 5, &d);
		if (ref != s.ref || d != s.node)
			ktest_fail(t, __FILE__, __LINE__, "domain %x: ref %u node %x, wanted %u %x", s.domain, ref, d, s.ref,
				s.node);
	}
	// Another zone, or another node's own domain: nothing, domain kept.
	u32 d = tipc_addr(2, 0, 0);
	KT_EXPECT_EQ(t, lookup(7000, 5, &d), 0u);
	KT_EXPECT_EQ(t, d, tipc_addr(2, 0, 0));
	d = other;
	KT_EXPECT_EQ(t, lookup(7000, 5, &d), 0u);
	d = 0;
	KT_EXPECT_EQ(t, lookup(7000, 6, &d), 0u);
	KT_EXPECT_EQ(t, d, 0u);
	// Multicast: only node-ring publications, and the cluster has others.
	tipc_port_list pl = {};
	KT_EXPECT_EQ(t, tipc_name_mc_lookup(7000, 0, 10, TIPC_NODE_SCOPE, &pl), 1);
	KT_EXPECT(t, pl.count == 1 && pl.ports[0] == 100);
	tipc_port_list_free(&pl);
	pl = {};
	tipc_name_mc_lookup(7000, 0, 10, TIPC_CLUSTER_SCOPE, &pl);
	KT_EXPECT_EQ(t, pl.count, 0);
	// Without this node's publication, domain 0 falls back to the cluster ring.
	KT_EXPECT_EQ(t, tipc_nametbl_withdraw_local(7000, 5, 100, 100), 1);
	d = 0;
	KT_EXPECT_EQ(t, lookup(7000, 5, &d), 200u);
	d = own;
	KT_EXPECT_EQ(t, lookup(7000, 5, &d), 0u);
	remove_remote(7000, 5, other, 200);
	d = 0;
	KT_EXPECT_EQ(t, lookup(7000, 5, &d), 300u);
	KT_EXPECT_EQ(t, d, far);
	remove_remote(7000, 5, far, 300);
	d = 0;
	KT_EXPECT_EQ(t, lookup(7000, 5, &d), 0u);
	tipc_own_addr = saved;
}

void test_name_table_publications(ktest_ctx* t)
{
	tipc_publication* p[8] = {};
	{
		log_capture cap;
		p[0] = tipc_nametbl_publish_local(7100, 0, 99, TIPC_ZONE_SCOPE, 11, 1);
		p[1] = tipc_nametbl_publish_local(7100, 100, 199, TIPC_ZONE_SCOPE, 11, 2);
		KT_EXPECT(t, !tipc_nametbl_publish_local(7100, 50, 150, TIPC_ZONE_SCOPE, 12, 3));
		KT_EXPECT(t, !tipc_nametbl_publish_local(7100, 150, 250, TIPC_ZONE_SCOPE, 12, 3));
		p[2] = tipc_nametbl_publish_local(7100, 0, 99, TIPC_ZONE_SCOPE, 12, 4);
		KT_EXPECT(t, !tipc_nametbl_publish_local(7100, 9, 8, TIPC_ZONE_SCOPE, 12, 5));
		KT_EXPECT(t, !tipc_nametbl_publish_local(10, 0, 0, TIPC_ZONE_SCOPE, 12, 6));
		KT_EXPECT_EQ(t, tipc_nametbl_withdraw_local(7100, 300, 12, 7), 0);
		KT_EXPECT_STREQ(t, cap.text(),
			"<4>TIPC: Cannot publish {7100,50,150}, overlap error\n"
			"<4>TIPC: Cannot publish {7100,150,250}, overlap error\n"
			"<4>TIPC: Failed to publish illegal {7100,9,8}\n"
			"<4>TIPC: Publication failed, reserved name {10,0,0}\n"
			"<3>TIPC: Unable to remove local publication\n<3>(type=7100, lower=300, ref=12, key=7)\n");
	}
	KT_EXPECT(t, p[0] && p[1] && p[2]);
	// The reserved path.
	tipc_nametbl_reserved_exempt++;
	p[3] = tipc_nametbl_publish_local(10, 0, 0, TIPC_NODE_SCOPE, 13, 8);
	tipc_nametbl_reserved_exempt--;
	KT_EXPECT(t, p[3]);
	// Three publishers of one name: lookups go round them.
	p[4] = tipc_nametbl_publish_local(7101, 5, 5, TIPC_NODE_SCOPE, 21, 21);
	p[5] = tipc_nametbl_publish_local(7101, 5, 5, TIPC_NODE_SCOPE, 22, 22);
	p[6] = tipc_nametbl_publish_local(7101, 5, 5, TIPC_NODE_SCOPE, 23, 23);
	u32 seen[6];
	for (u32& s : seen) {
		u32 d = 0;
		s = tipc_name_lookup(7101, 5, &d);
	}
	KT_EXPECT(t, seen[0] != seen[1] && seen[1] != seen[2] && seen[0] != seen[2]);
	KT_EXPECT(t, seen[3] == seen[0] && seen[4] == seen[1] && seen[5] == seen[2]);
	// The local limit (10000): the next one is refused with the message, and
	// a refused publication does not use the limit up.
	KT_EXPECT_EQ(t, tipc_max_publications, 10000u);
	u32 room = tipc_max_publications - tipc_nametbl_local_publ_count;
	u32 made = 0;
	while (made < room && tipc_nametbl_publish_local(7102, 100 + made, 100 + made, TIPC_NODE_SCOPE, 31, 1000 + made))
		made++;
	KT_EXPECT_EQ(t, made, room);
	{
		log_capture cap;
		KT_EXPECT(t, !tipc_nametbl_publish_local(7102, 1, 1, TIPC_NODE_SCOPE, 31, 31));
		KT_EXPECT_STREQ(t, cap.text(), "<4>TIPC: Publication failed, local publication limit reached (10000)\n");
	}
	KT_EXPECT_EQ(t, tipc_nametbl_withdraw_local(7102, 100, 31, 1000), 1);
	p[7] = tipc_nametbl_publish_local(7102, 2, 2, TIPC_NODE_SCOPE, 31, 32);
	KT_EXPECT(t, p[7]);
	for (u32 i = 1; i < made; i++)
		KT_EXPECT_EQ(t, tipc_nametbl_withdraw_local(7102, 100 + i, 31, 1000 + i), 1);
	const u32 keys[8][3] = { { 7100, 0, 11 }, { 7100, 100, 11 }, { 7100, 0, 12 }, { 10, 0, 13 }, { 7101, 5, 21 },
		{ 7101, 5, 22 }, { 7101, 5, 23 }, { 7102, 2, 31 } };
	for (int i = 0; i < 8; i++)
		if (p[i]) {
			u32 key = p[i]->key;
			KT_EXPECT_EQ(t, tipc_nametbl_withdraw_local(keys[i][0], keys[i][1], keys[i][2], key), 1);
		}
	u32 d = 0;
	KT_EXPECT_EQ(t, tipc_name_lookup(7100, 50, &d), 0u);
}

// A native user's events.
struct native_log {
	int msgs, conn_msgs, errors;
	u32 last_err;
	unsigned last_size;
	unsigned char first_byte;
};
native_log nlog;

void on_named_err(void*, u32, skbuff**, const unsigned char* data, unsigned size, int reason, const tipc_name_seq*)
{
	nlog.errors++;
	nlog.last_err = reason;
	nlog.last_size = size;
	nlog.first_byte = size ? data[0] : 0;
}

void on_err(void*, u32, skbuff**, const unsigned char*, unsigned size, int reason, const tipc_portid*)
{
	nlog.errors++;
	nlog.last_err = reason;
	nlog.last_size = size;
}

void on_conn_msg(void*, u32, skbuff**, const unsigned char*, unsigned size)
{
	nlog.conn_msgs++;
	nlog.last_size = size;
}

// A raw receiver that keeps what it gets and never acknowledges.
skb_list raw_queue;
u32 raw_keep(tipc_port*, skbuff* buf)
{
	skb_queue_tail(&raw_queue, buf);
	return 0;
}

void test_native_ports(ktest_ctx* t)
{
	nlog = {};
	u32 user;
	KT_ASSERT_EQ(t, tipc_attach(&user, nullptr, nullptr), 0);
	u32 a;
	KT_ASSERT_EQ(t, tipc_createport(user, nullptr, TIPC_LOW_IMPORTANCE, on_err, on_named_err, nullptr, nullptr,
		nullptr, on_conn_msg, nullptr, &a), 0);
	// A name nobody publishes: the sections come back to the named-error
	// callback, 1024 bytes of them.
	static unsigned char big[5000];
	memset(big, 0x77, sizeof(big));
	iovec sect = { ktest_kbuf(big), sizeof(big) };
	tipc_name name = { 7200, 1 };
	KT_EXPECT_EQ(t, tipc_send2name(a, &name, 0, 1, &sect), 5000);
	KT_EXPECT(t, ktest_wait_until([] { return nlog.errors == 1; }));
	KT_EXPECT(t, nlog.last_err == TIPC_ERR_NO_NAME && nlog.last_size == 1024 && nlog.first_byte == 0x77);
	tipc_portid nowhere = { 0x12345, 0 };
	KT_EXPECT_EQ(t, tipc_send2port(a, &nowhere, 1, &sect), 5000);
	KT_EXPECT(t, ktest_wait_until([] { return nlog.errors == 2; }));
	KT_EXPECT_EQ(t, nlog.last_err, TIPC_ERR_NO_PORT);
	// Publishing rules.
	tipc_name_seq seq = { 7201, 0, 9 };
	KT_EXPECT_EQ(t, tipc_publish(a, 4, &seq), -EINVAL);
	tipc_name_seq bad = { 7201, 9, 0 };
	KT_EXPECT_EQ(t, tipc_publish(a, TIPC_ZONE_SCOPE, &bad), -EINVAL);
	KT_EXPECT_EQ(t, tipc_publish(a, TIPC_ZONE_SCOPE, &seq), 0);
	KT_EXPECT_EQ(t, tipc_withdraw(a, TIPC_NODE_SCOPE, &seq), -EINVAL);
	KT_EXPECT_EQ(t, tipc_withdraw(a, TIPC_ZONE_SCOPE, &seq), 0);
	tipc_port* pa = tipc_port_deref(a);
	u32 saved_count = pa->pub_count;
	pa->pub_count = 0xFFFFFFFF;
	KT_EXPECT_EQ(t, tipc_publish(a, TIPC_ZONE_SCOPE, &seq), -EADDRINUSE);
	pa->pub_count = saved_count;
	// Connected to a raw port that never acknowledges: sends until 1024 are
	// outstanding (the connectionless send above counted too), then
	// congestion.
	skb_queue_head_init(&raw_queue);
	tipc_port* raw = tipc_createport_raw(nullptr, raw_keep, nullptr, 0);
	KT_ASSERT(t, raw);
	u32 r = raw->ref;
	tipc_port_unlock(raw);
	tipc_portid peer = { r, 0 }, back = { a, 0 };
	KT_EXPECT_EQ(t, tipc_connect2port(a, &peer), 0);
	KT_EXPECT_EQ(t, tipc_connect2port(r, &back), 0);
	KT_EXPECT_EQ(t, tipc_publish(a, TIPC_ZONE_SCOPE, &seq), -EINVAL);
	unsigned char one = 1;
	iovec s1 = { ktest_kbuf(&one), 1 };
	int room = 1024 - static_cast<int>(pa->sent - pa->acked);
	KT_EXPECT_EQ(t, room, 1022);
	int sent = 0;
	while (sent < 2000 && tipc_send(a, 1, &s1) == 1)
		sent++;
	KT_EXPECT_EQ(t, sent, room);
	KT_EXPECT_EQ(t, tipc_send(a, 1, &s1), -EAGAIN);
	KT_EXPECT(t, pa->congested);
	KT_EXPECT_EQ(t, skb_queue_len(&raw_queue), static_cast<u32>(room));
	// An acknowledgement of 512 makes room for 512.
	KT_EXPECT_EQ(t, tipc_acknowledge(r, 512), 0);
	KT_EXPECT(t, !pa->congested);
	int more = 0;
	while (more < 2000 && tipc_send(a, 1, &s1) == 1)
		more++;
	KT_EXPECT_EQ(t, more, 512);
	skb_queue_purge(&raw_queue);
	tipc_deleteport(r);
	tipc_detach(user);
	KT_EXPECT(t, tipc_port_deref(a) == nullptr);
}

// A connection acknowledgement counting more than was sent used to leave
// acked past sent: the difference wrapped and the port stayed congested.
void test_ack_beyond_sent_left_the_port_congested(ktest_ctx* t)
{
	u32 user;
	KT_ASSERT_EQ(t, tipc_attach(&user, nullptr, nullptr), 0);
	u32 a;
	KT_ASSERT_EQ(t, tipc_createport(user, nullptr, TIPC_LOW_IMPORTANCE, nullptr, nullptr, nullptr, nullptr, nullptr,
		on_conn_msg, nullptr, &a), 0);
	skb_queue_head_init(&raw_queue);
	tipc_port* raw = tipc_createport_raw(nullptr, raw_keep, nullptr, 0);
	KT_ASSERT(t, raw);
	u32 r = raw->ref;
	tipc_port_unlock(raw);
	tipc_portid peer = { r, 0 }, back = { a, 0 };
	KT_EXPECT_EQ(t, tipc_connect2port(a, &peer), 0);
	KT_EXPECT_EQ(t, tipc_connect2port(r, &back), 0);
	unsigned char one = 1;
	iovec s1 = { ktest_kbuf(&one), 1 };
	for (int i = 0; i < 10; i++)
		KT_EXPECT_EQ(t, tipc_send(a, 1, &s1), 1);
	KT_EXPECT_EQ(t, tipc_acknowledge(r, 5000), 0);
	tipc_port* pa = tipc_port_deref(a);
	KT_EXPECT_EQ(t, pa->acked, pa->sent);
	KT_EXPECT(t, !tipc_port_congested(pa));
	int sent = 0;
	while (sent < 2000 && tipc_send(a, 1, &s1) == 1)
		sent++;
	KT_EXPECT_EQ(t, sent, 1024);
	skb_queue_purge(&raw_queue);
	tipc_deleteport(r);
	tipc_detach(user);
}

// A native receiver acknowledges every 512 connection messages.
void test_native_receiver_acknowledges_512(ktest_ctx* t)
{
	nlog = {};
	u32 user;
	KT_ASSERT_EQ(t, tipc_attach(&user, nullptr, nullptr), 0);
	u32 a, b;
	KT_ASSERT_EQ(t, tipc_createport(user, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, on_conn_msg,
		nullptr, &a), 0);
	KT_ASSERT_EQ(t, tipc_createport(user, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, on_conn_msg,
		nullptr, &b), 0);
	tipc_portid pb = { b, 0 }, pa = { a, 0 };
	KT_EXPECT_EQ(t, tipc_connect2port(a, &pb), 0);
	KT_EXPECT_EQ(t, tipc_connect2port(b, &pa), 0);
	unsigned char one = 1;
	iovec s1 = { ktest_kbuf(&one), 1 };
	for (int i = 0; i < 511; i++)
		KT_EXPECT_EQ(t, tipc_send(a, 1, &s1), 1);
	KT_EXPECT(t, ktest_wait_until([] { return nlog.conn_msgs == 511; }));
	KT_EXPECT_EQ(t, tipc_port_deref(a)->acked, 0u);
	KT_EXPECT_EQ(t, tipc_send(a, 1, &s1), 1);
	KT_EXPECT(t, ktest_wait_until([] { return nlog.conn_msgs == 512; }));
	KT_EXPECT_EQ(t, tipc_port_deref(a)->acked, 512u);
	tipc_detach(user);
}

// A named message rerouted seven times is rejected with "no name"; one
// that already carries an error is dropped.
void test_reroute_limit(ktest_ctx* t)
{
	nlog = {};
	u32 user;
	KT_ASSERT_EQ(t, tipc_attach(&user, nullptr, nullptr), 0);
	u32 a;
	KT_ASSERT_EQ(t, tipc_createport(user, nullptr, 0, on_err, on_named_err, nullptr, nullptr, nullptr, nullptr,
		nullptr, &a), 0);
	static const u32 errs[] = { 0, 1 };
	for (u32 err : errs) {
		skbuff* skb = make_msg(0, TIPC_NAMED_MSG, LONG_H_SIZE, 8);
		tipc_msg* m = buf_msg(skb);
		msg_set_origport(m, a);
		msg_set_nametype(m, 7300);
		msg_set_nameinst(m, 1);
		msg_set_reroute_cnt(m, 6);
		msg_set_errcode(m, err);
		tipc_net_dispatch(skb);
	}
	KT_EXPECT(t, ktest_wait_until([] { return nlog.errors == 1; }));
	ktest_yield_n(20);
	KT_EXPECT_EQ(t, nlog.errors, 1);
	KT_EXPECT_EQ(t, nlog.last_err, TIPC_ERR_NO_NAME);
	tipc_detach(user);
}

u32 users[70];

void test_user_registry(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, tipc_attach(&users[0], nullptr, nullptr), 0);
	KT_ASSERT_EQ(t, tipc_attach(&users[1], nullptr, nullptr), 0);
	KT_EXPECT_EQ(t, users[1], users[0] - 1);
	tipc_detach(users[1]);
	u32 again;
	KT_ASSERT_EQ(t, tipc_attach(&again, nullptr, nullptr), 0);
	KT_EXPECT_EQ(t, again, users[1]);
	tipc_detach(again);
	tipc_detach(users[0]);
	// 64 identifiers in all: the services hold some, the rest run out.
	int n = 0, res = 0;
	while (n < 70 && !(res = tipc_attach(&users[n], nullptr, nullptr)))
		n++;
	KT_EXPECT_EQ(t, res, -EBUSY);
	KT_EXPECT(t, n > 55 && n < 64);
	tipc_detach(0);
	tipc_detach(65);
	for (int i = 0; i < n; i++)
		tipc_detach(users[i]);
	KT_EXPECT_EQ(t, tipc_attach(&users[0], nullptr, nullptr), 0);
	tipc_detach(users[0]);
	// Single-node mode is already running.
	KT_EXPECT_EQ(t, tipc_mode_start_node(), -ENOPROTOOPT);
}

int order[4], order_n;
void deferred(unsigned long v) { order[order_n++] = static_cast<int>(v); }

int mode_calls, last_mode;
void note_mode(void*, int mode, u32) { mode_calls++; last_mode = mode; }

bool services_published()
{
	u32 domain = 0;
	if (!tipc_name_lookup(TIPC_TOP_SRV, TIPC_TOP_SRV, &domain))
		return false;
	domain = 0;
	return tipc_name_lookup(TIPC_CFG_SRV, tipc_own_addr, &domain) != 0;
}

// Single-node mode stopped and started again: everything it registered is
// gone while it is down and back afterwards, the services publish their
// names again, a user that attached with a callback while TIPC was down is
// told once it runs, and the identifiers are exactly those the services do
// not hold (the 65th attach fails).
void test_single_node_stop_and_restart(ktest_ctx* t)
{
	tipc_mode_stop_node();
	KT_EXPECT_EQ(t, tipc_mode, TIPC_NOT_RUNNING);
	socket* so = nullptr;
	KT_EXPECT_EQ(t, sock_create(AF_TIPC, SOCK_RDM, 0, &so), -EAFNOSUPPORT);
	u32 id = 0;
	KT_EXPECT_EQ(t, tipc_attach(&id, nullptr, nullptr), -ENOPROTOOPT);
	{
		log_capture cap;
		KT_EXPECT_EQ(t, tipc_k_signal(deferred, 9), -ENOPROTOOPT);
		KT_EXPECT(t, strstr(cap.text(), "TIPC: Signal request ignored by handler\n"));
	}
	// The generic netlink name is free while TIPC is down.
	genl_family same = {};
	strlcpy(same.name, "TIPC", sizeof(same.name));
	KT_EXPECT_EQ(t, genl_register_family(&same), 0);
	KT_EXPECT_EQ(t, genl_unregister_family(&same), 0);
	mode_calls = 0;
	u32 watcher = 0;
	KT_ASSERT_EQ(t, tipc_attach(&watcher, note_mode, nullptr), 0);
	KT_EXPECT_EQ(t, watcher, TIPC_MAX_USERS);
	KT_EXPECT_EQ(t, mode_calls, 0);

	KT_ASSERT_EQ(t, tipc_mode_start_node(), 0);
	KT_EXPECT_EQ(t, tipc_mode, TIPC_NODE_MODE);
	KT_EXPECT(t, ktest_wait_until([] { return mode_calls == 1; }));
	KT_EXPECT_EQ(t, last_mode, TIPC_NODE_MODE);
	KT_EXPECT(t, ktest_wait_until(services_published));
	KT_EXPECT_EQ(t, genl_register_family(&same), -EEXIST);
	KT_ASSERT_EQ(t, sock_create(AF_TIPC, SOCK_RDM, 0, &so), 0);
	sock_release(so);
	// The watcher and the two services hold three identifiers.
	int n = 0, res = 0;
	while (n < 70 && !(res = tipc_attach(&users[n], nullptr, nullptr)))
		n++;
	KT_EXPECT_EQ(t, res, -EBUSY);
	KT_EXPECT_EQ(t, n, static_cast<int>(TIPC_MAX_USERS) - 3);
	// Given back lowest last, they are handed out from the top again.
	tipc_detach(watcher);
	while (n > 0)
		tipc_detach(users[--n]);
	KT_EXPECT_EQ(t, mode_calls, 1);
}


// A connection to the topology service with one subscription on it.
socket* topology_subscriber(ktest_ctx* t, u32 type, u32 timeout)
{
	socket* so = nullptr;
	KT_EXPECT_EQ(t, sock_create(AF_TIPC, SOCK_SEQPACKET, 0, &so), 0);
	if (!so)
		return nullptr;
	sockaddr_tipc sa = {};
	sa.family = AF_TIPC;
	sa.addrtype = TIPC_ADDR_NAME;
	sa.addr.name.name = { TIPC_TOP_SRV, TIPC_TOP_SRV };
	KT_EXPECT_EQ(t, kernel_connect(so, &sa, sizeof(sa), 0), 0);
	tipc_subscr req = {};
	req.seq = { type, 0, ~0u };
	req.timeout = timeout;
	req.filter = TIPC_SUB_SERVICE;
	iovec v = { ktest_kbuf(&req), sizeof(req) };
	msghdr m = {};
	KT_EXPECT_EQ(t, kernel_sendmsg(so, &m, &v, 1, sizeof(req)), static_cast<int>(sizeof(req)));
	return so;
}

// The topology service's stop (as on entering network mode) with
// subscribers still connected, one with a running timer: each is taken off
// the server's list under its lock and shut down once, every subscription
// goes, each peer sees its connection end, and the service comes back.
void test_stop_shuts_every_connected_subscriber_down(ktest_ctx* t)
{
	const u32 before = tipc_subscr_count();
	socket* subs[4];
	for (unsigned i = 0; i < 4; i++) {
		subs[i] = topology_subscriber(t, 7000 + i, i == 3 ? 60000 : TIPC_WAIT_FOREVER);
		KT_ASSERT(t, subs[i]);
	}
	KT_EXPECT(t, ktest_wait_until([&] { return tipc_subscr_count() == before + 4; }));
	tipc_subscr_stop();
	KT_EXPECT_EQ(t, tipc_subscr_count(), 0u);
	for (socket* so : subs) {
		tipc_event ev;
		iovec v = { ktest_kbuf(&ev), sizeof(ev) };
		msghdr m = {};
		KT_EXPECT(t, kernel_recvmsg(so, &m, &v, 1, sizeof(ev), MSG_DONTWAIT) <= 0);
		sock_release(so);
	}
	KT_ASSERT_EQ(t, tipc_subscr_start(), 0);
	KT_EXPECT(t, ktest_wait_until(services_published));
	socket* again = topology_subscriber(t, 7100, TIPC_WAIT_FOREVER);
	KT_ASSERT(t, again);
	KT_EXPECT(t, ktest_wait_until([] { return tipc_subscr_count() == 1; }));
	sock_release(again);
	KT_EXPECT(t, ktest_wait_until([] { return tipc_subscr_count() == 0; }));
}

void test_deferred_calls_in_order(ktest_ctx* t)
{
	order_n = 0;
	{
		bh_guard bh;
		for (int i = 1; i <= 3; i++)
			KT_EXPECT_EQ(t, tipc_k_signal(deferred, i), 0);
	}
	KT_EXPECT(t, ktest_wait_until([] { return order_n == 3; }));
	KT_EXPECT(t, order[0] == 1 && order[1] == 2 && order[2] == 3);
}

void test_print_buffers(ktest_ctx* t)
{
	static char area[600];
	tipc_print_buf pb;
	tipc_printbuf_init(&pb, area, 63);
	KT_EXPECT(t, !pb.buf);
	tipc_printf(&pb, "dropped");
	KT_EXPECT(t, tipc_printbuf_empty(&pb));
	KT_EXPECT_EQ(t, tipc_printbuf_validate(&pb), 0);
	tipc_printbuf_init(&pb, area, 64);
	KT_EXPECT(t, pb.buf && static_cast<unsigned char>(area[63]) == 0xff);
	// 60 characters, then 10 more: 3 at the end, 7 at the start.
	tipc_printf(&pb, "%s", "012345678901234567890123456789012345678901234567890123456789");
	tipc_printf(&pb, "%s", "ABCDEFGHIJ");
	KT_EXPECT(t, !memcmp(area + 60, "ABC", 3) && area[63] == 0 && !memcmp(area, "DEFGHIJ", 7));
	KT_EXPECT_EQ(t, pb.crs - area, 7);
	int len = tipc_printbuf_validate(&pb);
	KT_EXPECT_EQ(t, len, 63);
	KT_EXPECT(t, !strncmp(area, "\n\n*** PRINT BUFFER OVERFLOW ***\n\n", 33));
	KT_EXPECT_STREQ(t, area + 33, "1234567890123456789ABCDEFGHIJ");
	// A text of 512 characters or more is replaced.
	char big[601];
	memset(big, 'x', 600);
	big[600] = 0;
	tipc_printbuf_init(&pb, area, sizeof(area));
	tipc_printf(&pb, "%s", big);
	KT_EXPECT_STREQ(t, area, "*** PRINT BUFFER STRING TOO LONG ***");
	// A move into a smaller buffer.
	static char small[64];
	tipc_print_buf src, dst;
	tipc_printbuf_init(&src, area, 128);
	tipc_printf(&src, "hello");
	tipc_printbuf_init(&dst, small, 64);
	tipc_printbuf_move(&dst, &src);
	KT_EXPECT_STREQ(t, small, "*** PRINT BUFFER MOVE ERROR ***");
	// The log: 10 gives 64 bytes, 0 removes it.
	KT_EXPECT_EQ(t, tipc_log_resize(10), 0);
	KT_EXPECT(t, tipc_log.buf && tipc_log.size == 64 && tipc_log.echo);
	KT_EXPECT_EQ(t, tipc_log_resize(0), 0);
	KT_EXPECT(t, !tipc_log.buf);
}

} // namespace

KTEST_SUITE(tipc, KTEST_CASE(test_single_node_stop_and_restart),
	KTEST_CASE(test_stop_shuts_every_connected_subscriber_down), KTEST_CASE(test_address_rules), KTEST_CASE(test_packet_checks), KTEST_CASE(test_reference_table),
	KTEST_CASE(test_name_table_scopes), KTEST_CASE(test_name_table_publications), KTEST_CASE(test_native_ports),
	KTEST_CASE(test_ack_beyond_sent_left_the_port_congested), KTEST_CASE(test_native_receiver_acknowledges_512),
	KTEST_CASE(test_reroute_limit), KTEST_CASE(test_user_registry), KTEST_CASE(test_deferred_calls_in_order),
	KTEST_CASE(test_print_buffers));

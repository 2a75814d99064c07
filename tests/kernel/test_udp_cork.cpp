// UDP datagrams built from pages on loopback with kernel sockets: a corked
// datagram taking page ranges behind its header, the fragment slots of one
// piece running out, a device without scatter-gather refusing pages (the
// socket then copies them), and a device that segments UDP itself getting
// one buffer for a datagram beyond its MTU.
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/pagevec.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/udp.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include "sunrpc_test.h"

namespace {

constexpr u8 fill_byte(unsigned i) { return static_cast<u8>(i * 13 + 7); }

// A bound receiver and a sender connected to it, on 127.0.0.1, and a page
// of known bytes.
struct udp_pair {
	socket* rx = nullptr;
	socket* tx = nullptr;
	page* pg = nullptr;
	bool ok = false;
	udp_pair()
	{
		if (!sunrpc_test::loopback_up() || sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &rx) ||
		    sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx))
			return;
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (kernel_bind(rx, &a, sizeof(a)))
			return;
		int len = sizeof(a);
		if (rx->ops->getname(rx, &a, &len, 0) || kernel_connect(tx, &a, sizeof(a), 0))
			return;
		rx->sk->sk_rcvtimeo = 5 * HZ;
		pg = alloc_page(GFP_KERNEL);
		if (!pg)
			return;
		u8* p = static_cast<u8*>(kmap(pg));
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			p[i] = fill_byte(i);
		kunmap(pg);
		ok = true;
	}
	~udp_pair()
	{
		if (pg)
			put_page(pg);
		if (tx)
			sock_release(tx);
		if (rx)
			sock_release(rx);
	}
	int send(const void* data, size_t len, unsigned flags)
	{
		msghdr m = {};
		m.msg_flags = flags;
		iovec v = { ktest_kbuf(const_cast<void*>(data)), len };
		return kernel_sendmsg(tx, &m, &v, 1, len);
	}
	// The next datagram (waiting at most the receive time-out unless
	// told not to wait); its length or a negative error.
	int recv(void* buf, size_t len, bool wait = true)
	{
		msghdr m = {};
		iovec v = { ktest_kbuf(buf), len };
		return kernel_recvmsg(rx, &m, &v, 1, len, wait ? 0 : MSG_DONTWAIT);
	}
};

unsigned long ipstat(unsigned idx) { return snmp_fold_field(&ipv4_mib.ip, idx); }

// Loopback's features changed for one test and put back.
struct lo_features {
	net_device* lo = init_net.loopback_dev;
	u32 saved = lo->features;
	lo_features(u32 set, u32 clear) { lo->features = (lo->features | set) & ~clear; }
	~lo_features() { lo->features = saved; }
};

// Page ranges after a header sent with MSG_MORE, some continuing the last
// and some not, are taken by reference and leave as one datagram with the
// bytes in order.
void test_pages_append_behind_a_corked_header(ktest_ctx* t)
{
	udp_pair p;
	KT_ASSERT(t, p.ok);
	KT_ASSERT_EQ(t, p.send("HEAD", 4, MSG_MORE), 4);
	const struct {
		int off, len;
	} ranges[] = { { 0, 100 }, { 100, 900 }, { 2000, 1000 }, { 0, 4096 }, { 4000, 96 } };
	int total = 4;
	for (unsigned i = 0; i < sizeof(ranges) / sizeof(ranges[0]); i++) {
		bool last = i + 1 == sizeof(ranges) / sizeof(ranges[0]);
		// The queued datagram holds the page itself, once per fragment
		// (the second range continues the first).
		if (last)
			KT_EXPECT_EQ(t, page_count(p.pg), 1 + 3);
		KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, ranges[i].off, ranges[i].len, last ? 0 : MSG_MORE), ranges[i].len);
		total += ranges[i].len;
	}
	u8* buf = static_cast<u8*>(vmalloc(16384));
	KT_ASSERT(t, buf != nullptr);
	KT_EXPECT_EQ(t, p.recv(buf, 16384), total);
	KT_EXPECT(t, !memcmp(buf, "HEAD", 4));
	int at = 4;
	unsigned bad = 0;
	for (auto& r : ranges)
		for (int i = 0; i < r.len; i++)
			bad += buf[at++] != fill_byte(static_cast<unsigned>(r.off + i));
	KT_EXPECT_EQ(t, bad, 0u);
	KT_EXPECT_EQ(t, p.recv(buf, 16384, false), -EAGAIN);
	vfree(buf);
}

// A piece holds 18 page fragments: the 19th range that does not continue
// the one before fails the send, and the datagram is dropped.
void test_nineteenth_fragment_is_emsgsize(ktest_ctx* t)
{
	udp_pair p;
	KT_ASSERT(t, p.ok);
	KT_ASSERT_EQ(t, p.send("x", 1, MSG_MORE), 1);
	for (int i = 0; i < 18; i++)
		KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, i * 200, 16, MSG_MORE), 16);
	KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, 18 * 200, 16, MSG_MORE), -EMSGSIZE);
	char buf[512];
	KT_EXPECT_EQ(t, p.recv(buf, sizeof(buf), false), -EAGAIN);
	// The sock builds the next datagram afresh.
	KT_EXPECT_EQ(t, p.send("after", 5, 0), 5);
	KT_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 5);
	KT_EXPECT(t, !memcmp(buf, "after", 5));
}

// Without scatter-gather the cork refuses pages, and the socket's page
// send copies them instead: the datagram is the same.
void test_device_without_scatter_gather_refuses_pages(ktest_ctx* t)
{
	udp_pair p;
	KT_ASSERT(t, p.ok);
	lo_features f(0, NETIF_F_SG);
	KT_ASSERT_EQ(t, p.send("ab", 2, MSG_MORE), 2);
	{
		sock* sk = p.tx->sk;
		lock_sock(sk);
		KT_EXPECT_EQ(t, ip_cork_append_page(sk, p.pg, 0, 10, MSG_MORE), -EOPNOTSUPP);
		release_sock(sk);
	}
	KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, 10, 300, 0), 300);
	u8 buf[512];
	KT_EXPECT_EQ(t, p.recv(buf, sizeof(buf)), 302);
	KT_EXPECT(t, buf[0] == 'a' && buf[1] == 'b');
	unsigned bad = 0;
	for (int i = 0; i < 300; i++)
		bad += buf[2 + i] != fill_byte(10u + i);
	KT_EXPECT_EQ(t, bad, 0u);
}

// A device that segments UDP gets a datagram beyond its MTU as one buffer:
// nothing is fragmented locally, and the receiver has every byte, from a
// copy and from pages alike.
void test_device_with_udp_segmentation_gets_one_buffer(ktest_ctx* t)
{
	udp_pair p;
	KT_ASSERT(t, p.ok);
	lo_features f(NETIF_F_UFO | NETIF_F_HW_CSUM, 0);
	const int big = static_cast<int>(init_net.loopback_dev->mtu) + 5000;
	u8* src = static_cast<u8*>(vmalloc(static_cast<unsigned long>(big)));
	u8* buf = static_cast<u8*>(vmalloc(65536));
	KT_ASSERT(t, src && buf);
	for (int i = 0; i < big; i++)
		src[i] = fill_byte(static_cast<unsigned>(i) * 3);
	unsigned long frags = ipstat(IPSTATS_MIB_FRAGCREATES);
	KT_EXPECT_EQ(t, p.send(src, static_cast<size_t>(big), 0), big);
	KT_EXPECT_EQ(t, p.recv(buf, 65536), big);
	KT_EXPECT(t, !memcmp(buf, src, static_cast<size_t>(big)));
	// The same with pages behind a copied head.
	KT_ASSERT_EQ(t, p.send(src, static_cast<size_t>(big - 8192), MSG_MORE), big - 8192);
	KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, 0, PAGE_SIZE, MSG_MORE), static_cast<int>(PAGE_SIZE));
	KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, 0, PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
	KT_EXPECT_EQ(t, p.recv(buf, 65536), big);
	KT_EXPECT(t, !memcmp(buf, src, static_cast<size_t>(big - 8192)));
	unsigned bad = 0;
	for (int i = 0; i < 8192; i++)
		bad += buf[big - 8192 + i] != fill_byte(static_cast<unsigned>(i) % PAGE_SIZE);
	KT_EXPECT_EQ(t, bad, 0u);
	KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_FRAGCREATES), frags);
	vfree(src);
	vfree(buf);
}

// Without segmentation the same datagram leaves in fragments whose sum,
// taken piece by piece over copies and pages, the receiver accepts.
void test_paged_datagram_beyond_the_mtu_is_fragmented_with_a_good_sum(ktest_ctx* t)
{
	udp_pair p;
	KT_ASSERT(t, p.ok);
	const int head = static_cast<int>(init_net.loopback_dev->mtu) - 100;
	u8* src = static_cast<u8*>(vmalloc(static_cast<unsigned long>(head)));
	u8* buf = static_cast<u8*>(vmalloc(65536));
	KT_ASSERT(t, src && buf);
	for (int i = 0; i < head; i++)
		src[i] = fill_byte(static_cast<unsigned>(i) * 5);
	unsigned long frags = ipstat(IPSTATS_MIB_FRAGCREATES);
	KT_ASSERT_EQ(t, p.send(src, static_cast<size_t>(head), MSG_MORE), head);
	KT_EXPECT_EQ(t, kernel_sendpage(p.tx, p.pg, 1, 3001, MSG_MORE), 3001);
	KT_EXPECT_EQ(t, p.send(src, 777, 0), 777);
	KT_EXPECT_EQ(t, p.recv(buf, 65536), head + 3001 + 777);
	KT_EXPECT(t, !memcmp(buf, src, static_cast<size_t>(head)));
	unsigned bad = 0;
	for (int i = 0; i < 3001; i++)
		bad += buf[head + i] != fill_byte(1u + i);
	KT_EXPECT_EQ(t, bad, 0u);
	KT_EXPECT(t, !memcmp(buf + head + 3001, src, 777));
	KT_EXPECT(t, ipstat(IPSTATS_MIB_FRAGCREATES) >= frags + 2);
	vfree(src);
	vfree(buf);
}

} // namespace

KTEST_SUITE(udp_cork, KTEST_CASE(test_pages_append_behind_a_corked_header), KTEST_CASE(test_nineteenth_fragment_is_emsgsize),
	KTEST_CASE(test_device_without_scatter_gather_refuses_pages),
	KTEST_CASE(test_device_with_udp_segmentation_gets_one_buffer),
	KTEST_CASE(test_paged_datagram_beyond_the_mtu_is_fragmented_with_a_good_sum));

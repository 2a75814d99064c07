// Netlink from inside the kernel: attribute building, parsing and
// validation edge cases; a dump whose step returns 100 and then 0 seen by
// a kernel-created user socket as two buffers, the second holding the
// done message; a broadcast without subscribers; generic netlink family
// ids and group ids.
#include <zuvex/net/genetlink.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/security.h>
#include "without_caps.h"
#include <zuvex/string.h>

namespace {

void test_attribute_building(ktest_ctx* t)
{
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb);
	u8 one = 7;
	KT_ASSERT_EQ(t, nla_put(skb, 3, 1, &one), 0);
	// A 1-byte payload takes 8 bytes; its length field reads 5.
	KT_EXPECT_EQ(t, skb->len, 8);
	auto* nla = reinterpret_cast<nlattr*>(skb->data);
	KT_EXPECT_EQ(t, nla->nla_len, 5);
	KT_EXPECT_EQ(t, skb->data[5] | skb->data[6] | skb->data[7], 0);
	// 7 bytes of tailroom do not take a 4-byte payload (8 needed).
	skb_put(skb, skb_tailroom(skb) - 7);
	u32 four = 4;
	KT_EXPECT_EQ(t, nla_put(skb, 1, 4, &four), -EMSGSIZE);
	KT_EXPECT(t, nla_reserve(skb, 1, 4) == nullptr);
	kfree_skb(skb);
}

void test_attribute_parsing(ktest_ctx* t)
{
	alignas(4) u8 stream[64] = {};
	int len = 0;
	auto put = [&](u16 type, const void* data, u16 n, u16 claimed = 0) {
		auto* a = reinterpret_cast<nlattr*>(stream + len);
		a->nla_len = claimed ? claimed : 4 + n;
		a->nla_type = type;
		memcpy(stream + len + 4, data, n);
		len += nla_align(4 + n);
	};
	u32 v1 = 1, v2 = 2;
	put(1, &v1, 4);
	put(1, &v2, 4);
	put(2, "abcd", 4);
	put(3, &v1, 4, 40);   // claims more than remains
	const nlattr* tb[4];
	KT_EXPECT_EQ(t, nla_parse(tb, 3, reinterpret_cast<nlattr*>(stream), len, nullptr), 0);
	// The later of two kept, the earlier found; the overrunning one skipped.
	KT_ASSERT(t, tb[1] && tb[2]);
	KT_EXPECT_EQ(t, nla_get_u32(tb[1]), 2);
	KT_EXPECT_EQ(t, nla_get_u32(nla_find(reinterpret_cast<nlattr*>(stream), len, 1)), 1);
	KT_EXPECT(t, tb[3] == nullptr);
	// Policies.
	const nla_policy pol[4] = { {}, { NLA_FLAG, 0 }, { NLA_STRING, 15 }, { NLA_NESTED, 0 } };
	alignas(4) u8 a[32];
	auto* attr = reinterpret_cast<nlattr*>(a);
	attr->nla_type = 1;
	attr->nla_len = 8;
	KT_EXPECT_EQ(t, nla_validate(attr, 8, 3, pol), -ERANGE);     // flag with a payload
	attr->nla_len = 4;
	KT_EXPECT_EQ(t, nla_validate(attr, 4, 3, pol), 0);
	attr->nla_type = 3;
	KT_EXPECT_EQ(t, nla_validate(attr, 4, 3, pol), 0);           // empty nested
	attr->nla_type = 2;
	memcpy(a + 4, "name", 4);
	attr->nla_len = 8;
	KT_EXPECT_EQ(t, nla_validate(attr, 8, 3, pol), 0);           // without its zero
	memcpy(a + 4, "name\0", 5);
	attr->nla_len = 9;
	KT_EXPECT_EQ(t, nla_validate(attr, 12, 3, pol), 0);          // with it
	memcpy(a + 4, "0123456789abcdef", 16);
	attr->nla_len = 20;
	KT_EXPECT_EQ(t, nla_validate(attr, 20, 3, pol), -ERANGE);    // 16 characters
	// nla_strlcpy: 3 characters and a zero into 2 bytes.
	memcpy(a + 4, "xyz\0", 4);
	attr->nla_len = 8;
	char dst[2] = { 'q', 'q' };
	KT_EXPECT_EQ(t, nla_strlcpy(dst, attr, sizeof(dst)), 3);
	KT_EXPECT(t, dst[0] == 'x' && dst[1] == 0);
	KT_EXPECT_EQ(t, nla_strcmp(attr, "xyz"), 0);
	KT_EXPECT(t, nla_strcmp(attr, "xy") != 0);
}

int dump_calls;
int test_dump(skbuff* skb, netlink_callback*)
{
	if (dump_calls++ == 0) {
		memset(skb_put(skb, 100), 0x33, 100);
		return 100;
	}
	return 0;
}

sock* test_ksk;
int test_rcv_msg(skbuff* skb, nlmsghdr* nlh) { return netlink_dump_start(test_ksk, skb, nlh, test_dump, nullptr); }
void test_input(skbuff* skb) { (void)netlink_rcv_skb(skb, test_rcv_msg); }

constexpr int TEST_PROTO = 30;

void test_dump_in_two_buffers(ktest_ctx* t)
{
	test_ksk = netlink_kernel_create(&init_net, TEST_PROTO, 0, test_input, nullptr, nullptr);
	KT_ASSERT(t, test_ksk);
	socket* so;
	KT_ASSERT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, TEST_PROTO, &so), 0);
	alignas(4) unsigned char req[16] = {};
	auto* h = reinterpret_cast<nlmsghdr*>(req);
	h->nlmsg_len = 16;
	h->nlmsg_type = 20;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	h->nlmsg_seq = 77;
	sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
	msghdr msg = {};
	msg.msg_name = &kernel;
	msg.msg_namelen = sizeof(kernel);
	iovec iov = { ktest_kbuf(req), sizeof(req) };
	dump_calls = 0;
	KT_ASSERT_EQ(t, kernel_sendmsg(so, &msg, &iov, 1, sizeof(req)), 16);
	static unsigned char buf[4096];
	msghdr rmsg = {};
	iovec riov = { ktest_kbuf(buf), sizeof(buf) };
	KT_EXPECT_EQ(t, kernel_recvmsg(so, &rmsg, &riov, 1, sizeof(buf), MSG_DONTWAIT), 100);
	riov = { ktest_kbuf(buf), sizeof(buf) };
	KT_ASSERT_EQ(t, kernel_recvmsg(so, &rmsg, &riov, 1, sizeof(buf), MSG_DONTWAIT), 20);
	auto* done = reinterpret_cast<nlmsghdr*>(buf);
	KT_EXPECT_EQ(t, done->nlmsg_type, NLMSG_DONE);
	KT_EXPECT_EQ(t, done->nlmsg_flags, NLM_F_MULTI);
	KT_EXPECT_EQ(t, done->nlmsg_seq, 77);
	KT_EXPECT_EQ(t, *reinterpret_cast<int*>(buf + 16), 0);
	KT_EXPECT_EQ(t, dump_calls, 2);
	riov = { ktest_kbuf(buf), sizeof(buf) };
	KT_EXPECT_EQ(t, kernel_recvmsg(so, &rmsg, &riov, 1, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	// Nobody joined a group of the protocol.
	skbuff* skb = alloc_skb(16, GFP_KERNEL);
	KT_ASSERT(t, skb);
	skb_put(skb, 16);
	KT_EXPECT_EQ(t, netlink_broadcast(test_ksk, skb, 0, 1, GFP_KERNEL), -ESRCH);
	KT_EXPECT_EQ(t, netlink_has_listeners(test_ksk, 1), 0);
	sock_release(so);
	netlink_kernel_release(test_ksk);
	test_ksk = nullptr;
}

// The capability rules of netlink: the send hook records the sender's
// effective capabilities in the packet, the receive test reads them there
// (rtnetlink and generic netlink ask it for CAP_NET_ADMIN).
int recv_admin = 1;
u64 recv_eff_cap;
void cap_test_input(skbuff* skb)
{
	recv_eff_cap = NETLINK_CB(skb)->eff_cap;
	recv_admin = security_netlink_recv(skb, CAP_NET_ADMIN);
}

void test_netlink_capabilities_travel_with_the_packet(ktest_ctx* t)
{
	constexpr int CAP_PROTO = TEST_PROTO + 1;
	sock* ksk = netlink_kernel_create(&init_net, CAP_PROTO, 0, cap_test_input, nullptr, nullptr);
	KT_ASSERT(t, ksk);
	socket* so;
	KT_ASSERT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, CAP_PROTO, &so), 0);
	for (int dropped = 0; dropped < 2; dropped++) {
		alignas(4) unsigned char req[16] = {};
		auto* h = reinterpret_cast<nlmsghdr*>(req);
		h->nlmsg_len = 16;
		h->nlmsg_type = 20;
		h->nlmsg_flags = NLM_F_REQUEST;
		sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
		msghdr msg = {};
		msg.msg_name = &kernel;
		msg.msg_namelen = sizeof(kernel);
		iovec iov = { ktest_kbuf(req), sizeof(req) };
		recv_admin = 1;
		if (dropped) {
			without_caps no_admin{ CAP_NET_ADMIN };
			KT_EXPECT_EQ(t, kernel_sendmsg(so, &msg, &iov, 1, sizeof(req)), 16);
		} else {
			KT_EXPECT_EQ(t, kernel_sendmsg(so, &msg, &iov, 1, sizeof(req)), 16);
		}
		KT_EXPECT_EQ(t, recv_admin, dropped ? -EPERM : 0);
		KT_EXPECT_EQ(t, (recv_eff_cap >> CAP_NET_ADMIN) & 1, dropped ? 0ull : 1ull);
		// The rest of the set came along too.
		KT_EXPECT_EQ(t, (recv_eff_cap >> CAP_SYS_ADMIN) & 1, 1ull);
	}
	sock_release(so);
	netlink_kernel_release(ksk);
}

int noop_doit(skbuff*, genl_info*) { return 0; }

void test_genl_ids(ktest_ctx* t)
{
	genl_family bad = {};
	strlcpy(bad.name, "ktest-bad", sizeof(bad.name));
	bad.id = 5;
	KT_EXPECT_EQ(t, genl_register_family(&bad), -EINVAL);
	bad.id = 1024;
	KT_EXPECT_EQ(t, genl_register_family(&bad), -EINVAL);
	genl_family a = {};
	strlcpy(a.name, "ktest-a", sizeof(a.name));
	a.version = 1;
	a.maxattr = 2;
	KT_ASSERT_EQ(t, genl_register_family(&a), 0);
	// Generated identifiers follow the controller's, skipping those the
	// families registered at boot (TIPC's) hold.
	KT_EXPECT(t, a.id > GENL_ID_CTRL);
	genl_family b = {};
	strlcpy(b.name, "ktest-b", sizeof(b.name));
	KT_ASSERT_EQ(t, genl_register_family(&b), 0);
	KT_EXPECT_EQ(t, b.id, a.id + 1);
	KT_EXPECT_EQ(t, genl_unregister_family(&b), 0);
	genl_family twin = {};
	strlcpy(twin.name, "ktest-a", sizeof(twin.name));
	KT_EXPECT_EQ(t, genl_register_family(&twin), -EEXIST);
	genl_ops op = {};
	op.cmd = 1;
	KT_EXPECT_EQ(t, genl_register_ops(&a, &op), -EINVAL);
	op.doit = noop_doit;
	KT_EXPECT_EQ(t, genl_register_ops(&a, &op), 0);
	KT_EXPECT_EQ(t, op.flags, GENL_CMD_CAP_DO);
	genl_ops op2 = op;
	KT_EXPECT_EQ(t, genl_register_ops(&a, &op2), -EEXIST);
	genl_multicast_group grp = {};
	strlcpy(grp.name, "events", sizeof(grp.name));
	KT_ASSERT_EQ(t, genl_register_mc_group(&a, &grp), 0);
	KT_EXPECT_EQ(t, grp.id, 1);
	KT_EXPECT_EQ(t, genl_unregister_ops(&a, &op), 0);
	KT_EXPECT_EQ(t, genl_unregister_ops(&a, &op), -ENOENT);
	KT_EXPECT_EQ(t, genl_unregister_family(&a), 0);
	KT_EXPECT_EQ(t, grp.id, 0);
	KT_EXPECT_EQ(t, genl_unregister_family(&a), -ENOENT);
}

} // namespace

KTEST_SUITE(netlink, KTEST_CASE(test_attribute_building), KTEST_CASE(test_attribute_parsing),
	KTEST_CASE(test_dump_in_two_buffers), KTEST_CASE(test_genl_ids),
	KTEST_CASE(test_netlink_capabilities_travel_with_the_packet));

// The test key manager, the null transform type and the IP protocol 50
// entry of the transform framework's suites.
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/string.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/protocol.h>
#include "xfrm_kt.h"

// Packets sent through the null type get a header and trailer and are copied to kt_null_out, while
// received protocol 50 packets enter through xfrm4_rcv and are stripped by null_input. The key
// manager callbacks count events in km_seen and answer with values a test puts there. An
// xfrm_scope resets both records and registers everything, so tests set their answers after
// creating it.
km_record km_seen;
int null_destroyed;
null_capture kt_null_out;

namespace {

constexpr u16 AF_INET_ = 2;
constexpr unsigned NULL_HEADER = 8, NULL_TRAILER = 2;

int kt_notify(xfrm_state*, const km_event* c)
{
	if (c->event == XFRM_MSG_EXPIRE)
		(c->data.hard ? km_seen.sa_hard : km_seen.sa_soft)++;
	return 0;
}

int kt_notify_policy(xfrm_policy*, int, const km_event* c)
{
	if (c->event == XFRM_MSG_POLEXPIRE)
		(c->data.hard ? km_seen.pol_hard : km_seen.pol_soft)++;
	return 0;
}

int kt_acquire(xfrm_state*, xfrm_tmpl*, xfrm_policy*, int)
{
	km_seen.acquires++;
	return km_seen.acquire_answer;
}

// A negative compile_dir reaches the caller through dir as the error; otherwise the first four
// bytes of data become the policy's priority in host byte order.
xfrm_policy* kt_compile(sock*, int, u8* data, int len, int* dir)
{
	*dir = km_seen.compile_dir;
	if (*dir < 0 || len < 4)
		return nullptr;
	xfrm_policy* p = xfrm_policy_alloc(GFP_ATOMIC);
	if (!p) {
		*dir = -ENOMEM;
		return nullptr;
	}
	p->family = AF_INET_;
	p->selector.family = AF_INET_;
	memcpy(&p->priority, data, 4);
	return p;
}

int null_init(xfrm_state* x)
{
	// The outer header of tunnel mode, BEET's pseudo-header room.
	x->props.header_len = NULL_HEADER;
	// Tunnel mode needs 8 + 20 = 28 bytes, BEET 8 + 8 = 16 unless the selector's family is 10, and
	// other modes just 8.
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len += sizeof(iphdr);
	else if (x->props.mode == XFRM_MODE_BEET && x->sel.family != 10)
		x->props.header_len += 8;
	x->props.trailer_len = NULL_TRAILER;
	return 0;
}

void null_destroy(xfrm_state*) { null_destroyed++; }

int null_output(xfrm_state* x, skbuff* skb)
{
	// The injected error is used up by one packet; the next one goes through.
	if (int err = kt_null_out.fail_output) {
		kt_null_out.fail_output = 0;
		return err;
	}
	// This may move the packet's data, so it comes before any pointer into the buffer is taken.
	if (skb_tailroom(skb) < static_cast<int>(NULL_TRAILER) && pskb_expand_head(skb, 0, 16, GFP_ATOMIC))
		return -ENOMEM;
	u8* h = skb->transport_header;
	memcpy(h, &x->id.spi, 4);
	u32 seq = htonl(static_cast<u32>(XFRM_SKB_CB(skb)->seq.output));
	memcpy(h + 4, &seq, 4);
	u8* tr = skb_put(skb, NULL_TRAILER);
	tr[0] = 0;
	// mac_header points at the protocol byte of the IP header here; it is saved in the trailer
	// before being overwritten.
	tr[1] = *skb->mac_header;
	*skb->mac_header = IPPROTO_XFRM_ESP;
	// Moves the start of data back to the IP header so that the capture includes it.
	skb_push(skb, static_cast<unsigned>(skb->data - skb->network_header));
	unsigned n = skb->len < sizeof(kt_null_out.bytes) ? skb->len : sizeof(kt_null_out.bytes);
	if (skb_copy_bits(skb, 0, kt_null_out.bytes, static_cast<int>(n)))
		return -EFAULT;
	kt_null_out.len = n;
	kt_null_out.count++;
	return 0;
}

int null_input(xfrm_state*, skbuff* skb)
{
	// The trailer is read by plain indexing, which needs linear data and at least 8 + 2 bytes.
	if (skb_linearize(skb) || skb->len < NULL_HEADER + NULL_TRAILER)
		return -EINVAL;
	u8 padlen = skb->data[skb->len - 2], nexthdr = skb->data[skb->len - 1];
	// The pad length comes from the packet: a value of 3 needs at least 13 bytes.
	if (padlen + NULL_HEADER + NULL_TRAILER > skb->len)
		return -EINVAL;
	skb_trim(skb, skb->len - NULL_TRAILER - padlen);
	skb_pull(skb, NULL_HEADER);
	// Where transport mode puts the IP header back.
	skb->transport_header = skb->data - ip_hdrlen(skb);
	return nexthdr;
}

const inet_proto_handler kt_esp_protocol = {
	.receive = xfrm4_rcv,
	.flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

} // namespace

xfrm_mgr kt_km = { {}, "kt", kt_notify, kt_acquire, kt_compile, nullptr, kt_notify_policy, nullptr, nullptr };

const xfrm_type kt_null_type = { "null", nullptr, IPPROTO_XFRM_ESP, XFRM_TYPE_REPLAY_PROT, null_init, null_destroy,
	null_input, null_output, nullptr, nullptr, nullptr };

xfrm_scope::xfrm_scope(ktest_ctx* t)
{
	km_seen = {};
	// Zero would pass as a direction, so policies are refused until a test chooses one.
	// null_destroyed is not reset and keeps counting across scopes.
	km_seen.compile_dir = -EINVAL;
	kt_null_out = {};
	int err = xfrm_register_type(&kt_null_type, AF_INET_);
	ok = !err;
	if (ok && inet_add_protocol(&kt_esp_protocol, IPPROTO_XFRM_ESP)) {
		ok = false;
		err = -EEXIST;
	}
	(void)xfrm_register_km(&kt_km);
	if (!ok)
		ktest_fail(t, __FILE__, __LINE__, "null type or protocol entry not registered (%d)", err);
}

// States and policies go before the type and protocol entry they use.
xfrm_scope::~xfrm_scope()
{
	(void)xfrm_unregister_km(&kt_km);
	(void)xfrm_state_flush(&init_net, 0, nullptr);
	(void)xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
	// Flushing leaves part of the teardown to deferred work; waiting for it lets null_destroy run
	// while the type is still registered.
	xfrm_policy_flush_work();
	xfrm_state_flush_work();
	__xfrm_garbage_collect(&init_net);
	(void)inet_del_protocol(&kt_esp_protocol, IPPROTO_XFRM_ESP);
	(void)xfrm_unregister_type(&kt_null_type, AF_INET_);
}

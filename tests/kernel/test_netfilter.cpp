// Netfilter core with test hooks: priority order (equal priorities keep
// registration order), each verdict, a queue verdict without a back end
// drops, queue back ends and loggers registered twice, and overlapping
// socket-option ranges (the /proc/net/netfilter files: user.net).
#include <zuvex/net/netfilter.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// The order hooks ran in, by tag.
char trace[16];
// Index of the next free slot in trace. hook_fn stops storing at 15, so the last of the 16 bytes
// keeps the zero that reset wrote and trace can be compared as a string.
int ntrace;
unsigned verdict_of[4];
int repeats;

unsigned hook_fn(int tag, skbuff*)
{
	if (ntrace < 15)
		trace[ntrace++] = static_cast<char>('a' + tag);
	// The postfix increment lets the first call return NF_REPEAT and turns later ones into
	// NF_ACCEPT. Without it a repeating hook would be called again without end.
	if (verdict_of[tag] == NF_REPEAT && repeats++ > 0)
		return NF_ACCEPT;
	return verdict_of[tag];
}
unsigned hook0(unsigned, skbuff* skb, const net_device*, const net_device*, nf_okfn) { return hook_fn(0, skb); }
unsigned hook1(unsigned, skbuff* skb, const net_device*, const net_device*, nf_okfn) { return hook_fn(1, skb); }
unsigned hook2(unsigned, skbuff* skb, const net_device*, const net_device*, nf_okfn) { return hook_fn(2, skb); }

// Leaves the buffer alone and does not free it; the reference count checked after nf_reinject
// relies on that.
int okfn(skbuff*) { return 0; }

// Must run before each traced pass: it rewinds and zeroes trace, and rearms the one-time repeat.
// The verdicts are indexed by tag, not by running order.
void reset(unsigned v0, unsigned v1, unsigned v2)
{
	ntrace = 0;
	repeats = 0;
	memset(trace, 0, sizeof(trace));
	verdict_of[0] = v0;
	verdict_of[1] = v1;
	verdict_of[2] = v2;
}

void test_priority_order_and_verdicts(ktest_ctx* t)
{
	nf_hook_entry hooks[3] = {};
	hooks[0] = { {}, hook0, nullptr, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 0 };
	// Registered second but with the lowest priority, so it runs first. Tags 0 and 2 tie at
	// priority 0 and follow in array order, which gives "bac".
	hooks[1] = { {}, hook1, nullptr, NFPROTO_IPV4, NF_INET_PRE_ROUTING, -100 };
	hooks[2] = { {}, hook2, nullptr, NFPROTO_IPV4, NF_INET_PRE_ROUTING, 0 };
	KT_EXPECT(t, !nf_hooks_active(NFPROTO_IPV4, NF_INET_PRE_ROUTING));
	KT_ASSERT_EQ(t, nf_register_hooks(hooks, 3), 0);
	KT_EXPECT(t, nf_hooks_active(NFPROTO_IPV4, NF_INET_PRE_ROUTING));
	static const struct {
		unsigned v0, v1, v2;
		int ret;
		const char* trace;
		bool freed;
	} cases[] = {
		{ NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 1, "bac", false },
		{ NF_STOP, NF_ACCEPT, NF_ACCEPT, 1, "ba", false },
		{ NF_DROP, NF_ACCEPT, NF_ACCEPT, -1, "ba", true },
		{ NF_ACCEPT, NF_STOLEN, NF_ACCEPT, 0, "b", false },
		{ NF_REPEAT, NF_ACCEPT, NF_ACCEPT, 1, "baac", false },
		// Queueing without a back end drops the packet.
		{ NF_ACCEPT, NF_ACCEPT, NF_QUEUE | (3 << NF_VERDICT_BITS), 0, "bac", true },
	};
	for (auto& c : cases) {
		reset(c.v0, c.v1, c.v2);
		skbuff* skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(t, skb);
		// Raises the count to 2, so the buffer outlives a drop and its count can still be read.
		skb_get(skb);
		KT_EXPECT_EQ(t, nf_hook_slow(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, nullptr, nullptr, okfn, NF_IP_PRI_FIRST),
			c.ret);
		KT_EXPECT_STREQ(t, trace, c.trace);
		// Our extra reference tells whether the hook path freed its own.
		KT_EXPECT_EQ(t, atomic_read(&skb->users), c.freed ? 1 : 2);
		kfree_skb(skb);
		// After a drop one reference is left; otherwise both are still held, also for NF_STOLEN,
		// since the stealing hook keeps nothing and frees nothing.
		if (!c.freed)
			kfree_skb(skb);
	}
	// A threshold skips hooks below it.
	reset(NF_ACCEPT, NF_ACCEPT, NF_ACCEPT);
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb);
	// The hook at -100 lies below -50 and is passed over; the two at 0 run.
	KT_EXPECT_EQ(t, nf_hook_slow(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, nullptr, nullptr, okfn, -50), 1);
	KT_EXPECT_STREQ(t, trace, "ac");
	kfree_skb(skb);
	// The entries live on this stack frame, so they have to be off the hook list before the
	// function returns.
	nf_unregister_hooks(hooks, 3);
	KT_EXPECT(t, !nf_hooks_active(NFPROTO_IPV4, NF_INET_PRE_ROUTING));
}

int queued;
nf_queued_packet* last_entry;
// Returning 0 without freeing keeps the entry alive in last_entry until the test hands it to
// nf_reinject.
int outfn(nf_queued_packet* e, unsigned queuenum)
{
	queued = static_cast<int>(queuenum);
	last_entry = e;
	return 0;
}

int afinfo_reroute(skbuff*, const nf_queued_packet*) { return 0; }

void test_queue_backend_and_reinject(ktest_ctx* t)
{
	static const nf_queue_backend qh = { outfn, "ktest-queue" };
	// Shares outfn with qh, so the differing errors below depend on which back end object is
	// passed, not on its function.
	static const nf_queue_backend other = { outfn, "other" };
	static const nf_family_ops afinfo = { .family = NFPROTO_ARP, .reroute = afinfo_reroute, .route_key_size = 8 };
	KT_EXPECT_EQ(t, nf_register_queue_handler(13, &qh), -EINVAL);
	KT_ASSERT_EQ(t, nf_register_queue_handler(NFPROTO_ARP, &qh), 0);
	KT_EXPECT_EQ(t, nf_register_queue_handler(NFPROTO_ARP, &qh), -EEXIST);
	KT_EXPECT_EQ(t, nf_register_queue_handler(NFPROTO_ARP, &other), -EBUSY);
	// Only the registered back end can be removed; qh stays in place, as its own unregistering at
	// the end returns 0.
	KT_EXPECT_EQ(t, nf_unregister_queue_handler(NFPROTO_ARP, &other), -EINVAL);
	KT_ASSERT_EQ(t, nf_register_afinfo(&afinfo), 0);
	nf_hook_entry hooks[2] = {};
	hooks[0] = { {}, hook0, nullptr, NFPROTO_ARP, 0, 0 };
	hooks[1] = { {}, hook1, nullptr, NFPROTO_ARP, 0, 10 };
	KT_ASSERT_EQ(t, nf_register_hooks(hooks, 2), 0);
	// The queue number sits above the verdict bits, so outfn receives 5.
	reset(NF_QUEUE | (5 << NF_VERDICT_BITS), NF_ACCEPT, NF_ACCEPT);
	skbuff* skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(t, skb);
	last_entry = nullptr;
	KT_EXPECT_EQ(t, nf_hook_slow(NFPROTO_ARP, 0, skb, nullptr, nullptr, okfn, NF_IP_PRI_FIRST), 0);
	KT_EXPECT_EQ(t, queued, 5);
	KT_ASSERT(t, last_entry != nullptr);
	// Accepting it continues after the queueing hook and runs okfn.
	KT_EXPECT_STREQ(t, trace, "a");
	// If reinjection ran hook0 again, it would now accept and the trace would read "aab"; "ab"
	// shows that the walk resumes at hook1.
	verdict_of[0] = NF_ACCEPT;
	// Keeps the buffer readable after reinjection, whatever that does with the first reference.
	// Both turn out to remain, hence two frees.
	skb_get(skb);
	nf_reinject(last_entry, NF_ACCEPT);
	KT_EXPECT_STREQ(t, trace, "ab");
	KT_EXPECT_EQ(t, atomic_read(&skb->users), 2);
	kfree_skb(skb);
	kfree_skb(skb);
	nf_unregister_hooks(hooks, 2);
	nf_unregister_afinfo(&afinfo);
	KT_EXPECT_EQ(t, nf_unregister_queue_handler(NFPROTO_ARP, &qh), 0);
}

// The distinct results 77 and 78 show whether the set or the get handler was reached.
int set_fn(sock*, int, user_ptr<char>, unsigned) { return 77; }
int get_fn(sock*, int, user_ptr<char>, int*) { return 78; }

void test_sockopt_ranges(ktest_ctx* t)
{
	nf_sockopt_range a = {};
	a.pf = NFPROTO_IPV4;
	a.set_optmin = 60;
	// The upper bound is exclusive: this range covers 60 to 63, so the next one may start at 64.
	a.set_optmax = 64;
	a.set = set_fn;
	a.get_optmin = 60;
	a.get_optmax = 64;
	a.get = get_fn;
	KT_ASSERT_EQ(t, nf_register_sockopt(&a), 0);
	nf_sockopt_range b = a;
	b.set_optmin = b.get_optmin = 64;
	b.set_optmax = b.get_optmax = 68;
	KT_ASSERT_EQ(t, nf_register_sockopt(&b), 0);
	nf_sockopt_range c = a;
	// Covers 63 and 64, and so collides with the last number of a and the first of b.
	c.set_optmin = c.get_optmin = 63;
	c.set_optmax = c.get_optmax = 65;
	KT_EXPECT_EQ(t, nf_register_sockopt(&c), -EBUSY);
	// Another family may use the same numbers.
	c.pf = NFPROTO_IPV6;
	KT_EXPECT_EQ(t, nf_register_sockopt(&c), 0);
	nf_unregister_sockopt(&c);
	KT_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 63, nullptr, 0), 77);
	KT_EXPECT_EQ(t, nf_getsockopt(nullptr, NFPROTO_IPV4, 67, nullptr, nullptr), 78);
	// One past the last number of b, 67, so no range matches.
	KT_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 68, nullptr, 0), -ENOPROTOOPT);
	KT_EXPECT_EQ(t, nf_getsockopt(nullptr, NFPROTO_IPV6, 60, nullptr, nullptr), -ENOPROTOOPT);
	nf_unregister_sockopt(&b);
	nf_unregister_sockopt(&a);
}

void log_fn(u8, unsigned, const skbuff*, const net_device*, const net_device*, const void*, const char* prefix)
{
	strlcpy(trace, prefix, sizeof(trace));
}

void test_loggers(ktest_ctx* t)
{
	static const nf_log_backend logger = { nullptr, log_fn, "ktest-log" };
	KT_EXPECT_EQ(t, nf_log_register(13, &logger), -EINVAL);
	KT_ASSERT_EQ(t, nf_log_register(NFPROTO_IPV4, &logger), 0);
	KT_EXPECT_EQ(t, nf_log_register(NFPROTO_IPV4, &logger), -EEXIST);
	memset(trace, 0, sizeof(trace));
	nf_log_packet(NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "pkt %d", 42);
	KT_EXPECT_STREQ(t, trace, "pkt 42");
	nf_log_unregister(&logger);
	// Clears the earlier "pkt 42", so an empty trace proves that the unregistered logger was not
	// called.
	memset(trace, 0, sizeof(trace));
	nf_log_packet(NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "pkt %d", 43);
	KT_EXPECT_STREQ(t, trace, "");
}

void test_make_writable(ktest_ctx* t)
{
	skbuff* skb = alloc_skb(128, GFP_KERNEL);
	KT_ASSERT(t, skb);
	memset(skb_put(skb, 100), 7, 100);
	skbuff* c = skb_clone(skb, GFP_KERNEL);
	KT_ASSERT(t, c);
	// The buffer holds 100 bytes, so asking for 101 fails with 0; success is 1.
	KT_EXPECT_EQ(t, skb_make_writable(c, 101), 0);
	KT_EXPECT_EQ(t, skb_make_writable(c, 50), 1);
	// A clone shares its data with the original, so making it writable has to give it a separate
	// copy.
	KT_EXPECT(t, c->head != skb->head);
	kfree_skb(c);
	kfree_skb(skb);
}

} // namespace

KTEST_SUITE(netfilter, KTEST_CASE(test_priority_order_and_verdicts), KTEST_CASE(test_queue_backend_and_reinject),
	KTEST_CASE(test_sockopt_ranges), KTEST_CASE(test_loggers), KTEST_CASE(test_make_writable));

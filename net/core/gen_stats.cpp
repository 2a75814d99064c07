// The statistics dump: counters written as netlink attributes inside an
// enclosing one, and the classic record of the older format after it.
#include <zuvex/net/gen_stats.h>
#include <zuvex/interrupt.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/string.h>

namespace {

// Fills a netlink message with statistics while holding the caller's lock with soft interrupts
// off, from the start call until the finish call or the first failure. The gnet_dump carries the
// state: tail marks the enclosing attribute and tc gathers the fields of the older record. The
// copy calls append attributes and fill tc; the finish call closes the attribute and adds the
// older records. A failed append has already released the lock here, so after -1 the caller must
// neither unlock nor use the dump again.
int gnet_stats_copy(gnet_dump* d, int type, const void* buf, int size) __no_lock_analysis
{
	if (nla_put(d->skb, type, size, buf)) {
		spin_unlock(d->lock);
		local_bh_enable();
		return -1;
	}
	return 0;
}

} // namespace

int gnet_stats_start_copy_compat(skbuff* skb, int type, int tc_stats_type, int xstats_type, spinlock_t* lock,
	gnet_dump* d) __no_lock_analysis
{
	memset(d, 0, sizeof(*d));
	local_bh_disable();
	spin_lock(lock);
	d->lock = lock;
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	if (type) {
		// Taken before the empty attribute is appended, so it points at that attribute's header,
		// whose length gnet_stats_finish_copy fills in.
		d->tail = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
		return gnet_stats_copy(d, type, nullptr, 0);
	}
	return 0;
}

int gnet_stats_start_copy(skbuff* skb, int type, spinlock_t* lock, gnet_dump* d)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

int gnet_stats_copy_basic(gnet_dump* d, const gnet_stats_basic* b)
{
	if (d->compat_tc_stats) {
		d->tc.bytes = b->bytes;
		d->tc.packets = b->packets;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_BASIC, b, sizeof(*b)) : 0;
}

int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_rate_est* r)
{
	if (d->compat_tc_stats) {
		d->tc.bps = r->bps;
		d->tc.pps = r->pps;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_RATE_EST, r, sizeof(*r)) : 0;
}

int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* q)
{
	if (d->compat_tc_stats) {
		d->tc.drops = q->drops;
		d->tc.qlen = q->qlen;
		d->tc.backlog = q->backlog;
		d->tc.overlimits = q->overlimits;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q)) : 0;
}

int gnet_stats_copy_app(gnet_dump* d, const void* st, int len)
{
	if (d->compat_xstats) {
		// Just the pointer is kept, so the data must stay valid until gnet_stats_finish_copy reads
		// it.
		d->xstats = st;
		d->xstats_len = len;
	}
	return d->tail ? gnet_stats_copy(d, TCA_STATS_APP, st, len) : 0;
}

int gnet_stats_finish_copy(gnet_dump* d) __no_lock_analysis
{
	// Closed before the older records are appended, which therefore follow the enclosing attribute
	// instead of counting as its contents.
	if (d->tail)
		d->tail->nla_len = static_cast<u16>(skb_tail_pointer(d->skb) - reinterpret_cast<unsigned char*>(d->tail));
	if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->tc, sizeof(d->tc)) < 0)
		return -1;
	if (d->compat_xstats && d->xstats && gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
		return -1;
	spin_unlock(d->lock);
	local_bh_enable();
	return 0;
}

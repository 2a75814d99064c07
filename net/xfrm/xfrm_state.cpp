// The SA database: three hash tables per namespace (by destination and
// request id, by source, by SPI), lifetimes on per-SA timers, larval SAs
// that wait for a key manager, SPI allocation, replay bookkeeping, the
// registries of family records, transform types and modes, and the key
// managers with their notifications.
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>
#include <zuvex/net/net_namespace.h>
#include "xfrm_internal.h"

// Guards the three hash tables, state_all, state_num, state_hmask and the generation counter. It
// nests inside an SA's own lock: deletion and SPI allocation take x->lock first and this one
// second, so code that holds it has to let go before it calls xfrm_state_delete.
spinlock_t xfrm_state_lock;
// Guards state_gc_list alone, so a dead SA can be queued for freeing without the table lock.
spinlock_t xfrm_state_gc_lock;

namespace {

netns_xfrm init_net_xfrm;

// Guards the family table and also the type and mode maps inside each family record.
rwlock_t xfrm_state_afinfo_lock;
xfrm_state_afinfo* xfrm_state_afinfo_table[36];
rwlock_t xfrm_km_lock;
// Linked to itself, which is an empty list, so it can be walked before any key manager registers.
list_head xfrm_km_list = { &xfrm_km_list, &xfrm_km_list };
// Changed and read under xfrm_state_lock; each insertion takes the next number.
u32 xfrm_state_genid;
spinlock_t acqseq_lock;
u32 acqseq;
// Starts unlocked and keeps table resizes from overlapping.
mutex hash_resize_mutex = { { 1 }, {}, { &hash_resize_mutex.wait_list, &hash_resize_mutex.wait_list } };

// Has to equal the length of xfrm_state_afinfo_table, since it is the bound checked before that
// table is indexed.
constexpr unsigned AF_SLOTS = 36;

// Picks the bucket in the destination table. The request id is part of the key, so a search with
// another reqid generally looks in another bucket. Families other than IPv4 and IPv6 hash on
// family and reqid alone.
unsigned xfrm_dst_hash(netns_xfrm* ns, const xfrm_address* d, const xfrm_address* s, u32 reqid, u16 family)
{
	unsigned h = family ^ reqid;
	if (family == AF_INET)
		h ^= __xfrm4_daddr_saddr_hash(d, s);
	else if (family == AF_INET6)
		h ^= __xfrm6_daddr_saddr_hash(d, s);
	// The mask keeps only low bits, so the upper half is folded in first to let it count too. The
	// result is valid only while state_hmask stays the same, that is, under xfrm_state_lock.
	return (h ^ (h >> 16)) & ns->state_hmask;
}

// As the destination hash but without the request id, so a search that knows just the two
// addresses can find its bucket.
unsigned xfrm_src_hash(netns_xfrm* ns, const xfrm_address* d, const xfrm_address* s, u16 family)
{
	unsigned h = family;
	if (family == AF_INET)
		h ^= __xfrm4_daddr_saddr_hash(d, s);
	else if (family == AF_INET6)
		h ^= __xfrm6_daddr_saddr_hash(d, s);
	return (h ^ (h >> 16)) & ns->state_hmask;
}

// Takes the mask as an argument so that a resize can hash for the new table before state_hmask
// changes. The source address is left out, because an inbound lookup goes by destination, SPI and
// protocol.
unsigned xfrm_spi_hash_mask(const xfrm_address* d, u32 spi, u8 proto, u16 family, unsigned hmask)
{
	unsigned h = spi ^ proto;
	if (family == AF_INET)
		h ^= __xfrm4_addr_hash(d);
	else if (family == AF_INET6)
		h ^= __xfrm6_addr_hash(d);
	return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

unsigned xfrm_spi_hash(netns_xfrm* ns, const xfrm_address* d, u32 spi, u8 proto, u16 family)
{
	return xfrm_spi_hash_mask(d, spi, proto, family, ns->state_hmask);
}

// Turns seconds into ticks and caps the result at 0x7FFFFFFE. With HZ at 1000 the cap starts at
// 2147483 seconds; below it, 30 seconds give 30000 ticks. The test divides instead of multiplying,
// so it cannot overflow itself.
unsigned long make_jiffies(long secs)
{
	if (secs >= 0x7FFFFFFE / static_cast<long>(HZ))
		return 0x7FFFFFFE;
	return static_cast<unsigned long>(secs) * HZ;
}

// --- table growth -----------------------------------------------------------------------

void xfrm_hash_resize(work* w)
{
	// Doubles the tables from a work item, because allocating with GFP_KERNEL may sleep and the
	// insertions that ask for growth hold a spinlock.
	netns_xfrm* ns = container_of(w, &netns_xfrm::state_hash_work);
	mutex_guard mg(&hash_resize_mutex);
	// Reading the mask without the spinlock works here because this function alone changes it
	// after setup, and the mutex admits one run at a time. A mask of 7 means 8 buckets and gives
	// 16.
	unsigned nsize = (ns->state_hmask + 1) * 2;
	list_head* ndst = xfrm_hash_alloc(nsize);
	list_head* nsrc = ndst ? xfrm_hash_alloc(nsize) : nullptr;
	list_head* nspi = nsrc ? xfrm_hash_alloc(nsize) : nullptr;
	// Each allocation is tried only if the one before it succeeded, so a null nspi stands for any
	// failure. The old tables stay in use, and a later colliding insertion can ask for growth
	// again.
	if (!nspi) {
		xfrm_hash_free(ndst, nsize);
		xfrm_hash_free(nsrc, nsize);
		return;
	}
	list_head *odst, *osrc, *ospi;
	unsigned osize;
	{
		bh_guard bh;
		spin_guard g(&xfrm_state_lock);
		unsigned nmask = nsize - 1;
		osize = ns->state_hmask + 1;
		// Walking the destination table is enough to reach each hashed SA, because an SA is linked
		// there whenever it is linked by source or SPI.
		for (unsigned i = 0; i < osize; i++) {
			list_for_each_safe(p, n, &ns->state_bydst[i]) {
				xfrm_state* x = container_of(p, &xfrm_state::bydst);
				// Repeats the formulas of xfrm_dst_hash and xfrm_src_hash with the new mask, since
				// those read the old one from ns. A change to either formula has to be made here
				// as well, or lookups after a resize search the wrong bucket.
				unsigned h = x->props.family ^ x->props.reqid;
				if (x->props.family == AF_INET)
					h ^= __xfrm4_daddr_saddr_hash(&x->id.daddr, &x->props.saddr);
				else if (x->props.family == AF_INET6)
					h ^= __xfrm6_daddr_saddr_hash(&x->id.daddr, &x->props.saddr);
				list_move(&x->bydst, &ndst[(h ^ (h >> 16)) & nmask]);
				h = x->props.family;
				if (x->props.family == AF_INET)
					h ^= __xfrm4_daddr_saddr_hash(&x->id.daddr, &x->props.saddr);
				else if (x->props.family == AF_INET6)
					h ^= __xfrm6_daddr_saddr_hash(&x->id.daddr, &x->props.saddr);
				list_move(&x->bysrc, &nsrc[(h ^ (h >> 16)) & nmask]);
				// An SA without an SPI is not in the SPI table and must not be moved into it.
				if (x->id.spi)
					list_move(&x->byspi,
						&nspi[xfrm_spi_hash_mask(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, nmask)]);
			}
		}
		// Pointers and mask change together under the lock, so a lookup never pairs a new mask
		// with an old table.
		odst = ns->state_bydst;
		osrc = ns->state_bysrc;
		ospi = ns->state_byspi;
		ns->state_bydst = ndst;
		ns->state_bysrc = nsrc;
		ns->state_byspi = nspi;
		ns->state_hmask = nmask;
	}
	// The old tables are empty by now and no longer reachable through ns, so they can be freed
	// outside the spinlock. The old size tells xfrm_hash_free which allocator they came from.
	xfrm_hash_free(odst, osize);
	xfrm_hash_free(osrc, osize);
	xfrm_hash_free(ospi, osize);
}

void xfrm_hash_grow_check(netns_xfrm* ns, bool collision)
{
	// Growth needs both a collision on this insertion and at least as many SAs as buckets: with 8
	// buckets the mask is 7, so the eighth SA is the first that can trigger it. Callers hold
	// xfrm_state_lock, hence the work item.
	if (collision && ns->state_hmask + 1 < XFRM_HASH_MAX && ns->state_num > ns->state_hmask)
		schedule_work(&ns->state_hash_work);
}

// --- modes and types ---------------------------------------------------------------------

// A family's record with the table locked for writing (its type and mode
// maps change) or for reading, while the handle lives.
write_held_ptr<xfrm_state_afinfo> xfrm_state_lock_afinfo(u16 family) __no_lock_analysis
{
	if (family >= AF_SLOTS)
		return {};
	write_lock(&xfrm_state_afinfo_lock);
	xfrm_state_afinfo* a = xfrm_state_afinfo_table[family];
	// An empty slot gives up the lock at once, so an empty handle holds nothing. A filled handle
	// keeps the lock until it is reset or goes out of scope.
	if (!a)
		write_unlock(&xfrm_state_afinfo_lock);
	return {a, &xfrm_state_afinfo_lock};
}

read_held_ptr<xfrm_state_afinfo> xfrm_state_get_afinfo(u16 family) __no_lock_analysis
{
	if (family >= AF_SLOTS)
		return {};
	read_lock(&xfrm_state_afinfo_lock);
	xfrm_state_afinfo* a = xfrm_state_afinfo_table[family];
	if (!a)
		read_unlock(&xfrm_state_afinfo_lock);
	return {a, &xfrm_state_afinfo_lock};
}

// Types and modes are handed out with a reference on their module.
const xfrm_type* xfrm_get_type(u8 proto, u16 family)
{
	// Looks the type up, and if it is absent asks for its module once and looks again. The flag
	// ends the loop after the second look, whatever the module request returned.
	bool modload_attempted = false;
	for (;;) {
		auto afinfo = xfrm_state_get_afinfo(family);
		if (!afinfo)
			return nullptr;
		const xfrm_type* type = afinfo->type_map[proto];
		// The module reference has to be taken while the table lock is held, because unregistering
		// needs that lock for writing and so cannot slip in between. A module that refuses a
		// reference counts as absent.
		if (type && !module_try_get(type->owner))
			type = nullptr;
		// Loading a module may sleep, and its registration needs this lock for writing, so the
		// lock has to go first.
		afinfo.reset();
		if (type || modload_attempted)
			return type;
		(void)request_module("xfrm-type-%d-%d", family, proto);
		modload_attempted = true;
	}
}

xfrm_mode* xfrm_get_mode(unsigned encap, u16 family)
{
	// Guards the index into mode_map, which has XFRM_MODE_MAX as its bound. The rest works as in
	// xfrm_get_type: at most one module load, and a module reference for the caller.
	if (encap >= XFRM_MODE_MAX)
		return nullptr;
	bool modload_attempted = false;
	for (;;) {
		auto afinfo = xfrm_state_get_afinfo(family);
		if (!afinfo)
			return nullptr;
		xfrm_mode* mode = afinfo->mode_map[encap];
		if (mode && !module_try_get(mode->owner))
			mode = nullptr;
		afinfo.reset();
		if (mode || modload_attempted)
			return mode;
		(void)request_module("xfrm-mode-%d-%d", family, encap);
		modload_attempted = true;
	}
}

// --- destruction ----------------------------------------------------------------------

void xfrm_state_gc_destroy(xfrm_state* x)
{
	// Waits for handlers still running, since the timers hold no reference on the SA and would
	// otherwise touch freed memory. This wait is why freeing happens in a work item.
	del_timer_sync(&x->timer);
	del_timer_sync(&x->rtimer);
	kfree(x->aalg);
	kfree(x->ealg);
	kfree(x->calg);
	kfree(x->aead);
	kfree(x->encap);
	kfree(x->coaddr);
	// Slots may be null when xfrm_init_state stopped half way; each one that is set owns one
	// module reference.
	xfrm_mode* modes[] = { x->inner_mode, x->inner_mode_iaf, x->outer_mode };
	for (xfrm_mode* m : modes)
		if (m)
			module_put(m->owner);
	if (x->type) {
		// The destructor runs before the module reference is dropped, because its code lives in
		// that module.
		if (x->type->destructor)
			x->type->destructor(x);
		module_put(x->type->owner);
	}
	kfree(x);
}

void xfrm_state_gc_task(work* w)
{
	netns_xfrm* ns = container_of(w, &netns_xfrm::state_gc_work);
	list_head gc = { &gc, &gc };
	{
		bh_guard bh;
		spin_guard g(&xfrm_state_gc_lock);
		// Takes the whole list in one step, so the slow destruction below runs without the lock
		// and new dead SAs can queue up meanwhile.
		list_splice_init(&ns->state_gc_list, &gc);
	}
	list_for_each_safe(p, n, &gc) {
		list_del(p);
		xfrm_state_gc_destroy(container_of(p, &xfrm_state::gclist));
	}
	wake_up(&ns->km_waitq);
}

// --- timers -----------------------------------------------------------------------------

void xfrm_timer_handler(unsigned long data)
{
	// One timer serves all time limits: each run works out the seconds left for every limit that
	// is set, acts on those that have passed and sets the timer for the nearest one. A limit of
	// zero seconds means no limit.
	auto* x = reinterpret_cast<xfrm_state*>(data);
	netns_xfrm* ns = &init_net_xfrm;
	long now = static_cast<long>(get_seconds());
	constexpr long NONE = 0x7fffffff;
	long next = NONE;
	bool warn = false;
	spin_guard g(&x->lock);
	// Deletion does not stop the timer, so a run can still come after it. Returning here also
	// leaves the timer unarmed for good.
	if (x->km.state == XFRM_STATE_DEAD)
		return;
	bool expired = x->km.state == XFRM_STATE_EXPIRED;
	if (!expired && x->lft.hard_add_expires_seconds) {
		// Seconds until the limit counted from creation. An SA added at 1000 with a limit of 3600
		// has 600 left at 4000, and expires from 4600 on.
		long tmo = static_cast<long>(x->lft.hard_add_expires_seconds + x->curlft.add_time) - now;
		if (tmo <= 0)
			expired = true;
		else if (tmo < next)
			next = tmo;
	}
	if (!expired && x->lft.hard_use_expires_seconds) {
		// An SA not used yet counts from now, so the full use lifetime is left on each run until
		// the first packet sets use_time.
		long used = x->curlft.use_time ? static_cast<long>(x->curlft.use_time) : now;
		long tmo = static_cast<long>(x->lft.hard_use_expires_seconds) + used - now;
		if (tmo <= 0)
			expired = true;
		else if (tmo < next)
			next = tmo;
	}
	if (!expired) {
		// Once dying is set the soft limits are skipped, so key managers get the soft warning once
		// from here, and only the hard limits still set the timer.
		if (!x->km.dying) {
			if (x->lft.soft_add_expires_seconds) {
				long tmo = static_cast<long>(x->lft.soft_add_expires_seconds + x->curlft.add_time) - now;
				if (tmo <= 0)
					warn = true;
				else if (tmo < next)
					next = tmo;
			}
			if (x->lft.soft_use_expires_seconds) {
				long used = x->curlft.use_time ? static_cast<long>(x->curlft.use_time) : now;
				long tmo = static_cast<long>(x->lft.soft_use_expires_seconds) + used - now;
				if (tmo <= 0)
					warn = true;
				else if (tmo < next)
					next = tmo;
			}
			x->km.dying = warn;
			if (warn)
				km_state_expired(x, 0, 0);
		}
		if (next != NONE)
			(void)mod_timer(&x->timer, jiffies + make_jiffies(next));
		return;
	}
	// Waiters are woken and see the SA as expired for about two seconds. The next run then finds
	// XFRM_STATE_EXPIRED, passes this branch and deletes it. No expiry event follows, as there is
	// no SPI to report.
	if (x->km.state == XFRM_STATE_ACQ && !x->id.spi) {
		// A larval SA expires, and goes with the next run.
		x->km.state = XFRM_STATE_EXPIRED;
		wake_up(&ns->km_waitq);
		(void)mod_timer(&x->timer, jiffies + make_jiffies(2));
		return;
	}
	u32 spi = x->id.spi;
	// Deletion drops the database's reference, so this one keeps the SA alive for the event sent
	// afterwards.
	xfrm_state_hold(x);
	int err;
	{
		// Deletion takes the SA's lock itself.
		g.unlock();
		err = xfrm_state_delete(x);
	}
	// An error means another path deleted the SA first, so the hard expiry is not reported from
	// here.
	if (!err && spi)
		km_state_expired(x, 1, 0);
	xfrm_state_put(x);
}

// Leaves a mark that the maximum age has passed. xfrm_replay_notify reads it and then sends an
// update even though the sequence numbers have moved less than replay_maxdiff. The timer is not
// set again here but by that function.
void xfrm_replay_timer_handler(unsigned long data)
{
	auto* x = reinterpret_cast<xfrm_state*>(data);
	spin_guard g(&x->lock);
	if (x->km.state == XFRM_STATE_VALID) {
		// No key-manager interface listens for replay events.
		x->xflags |= XFRM_TIME_DEFER;
	}
}

// --- lookups ----------------------------------------------------------------------------

xfrm_state* __xfrm_state_lookup(netns_xfrm* ns, const xfrm_address* daddr, u32 spi, u8 proto, u16 family)
	__must_hold(&xfrm_state_lock)
{
	// Finds an SA by destination, SPI, protocol and family, in whatever state it is. The result
	// carries a reference that the caller has to put.
	unsigned h = xfrm_spi_hash(ns, daddr, spi, proto, family);
	for (xfrm_state* x : list_items(&ns->state_byspi[h], &xfrm_state::byspi)) {
		if (x->props.family != family || x->id.spi != spi || x->id.proto != proto)
			continue;
		if (!xfrm_addr_equal(x->id.daddr, *daddr, family))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return nullptr;
}

// The match for protocols that are not told apart by SPI: both addresses, protocol and family. The
// first match in the bucket wins and carries a reference.
xfrm_state* __xfrm_state_lookup_byaddr(netns_xfrm* ns, const xfrm_address* daddr, const xfrm_address* saddr,
	u8 proto, u16 family) __must_hold(&xfrm_state_lock)
{
	unsigned h = xfrm_src_hash(ns, daddr, saddr, family);
	for (xfrm_state* x : list_items(&ns->state_bysrc[h], &xfrm_state::bysrc)) {
		if (x->props.family != family || x->id.proto != proto)
			continue;
		if (!xfrm_addr_equal(x->id.daddr, *daddr, family) || !xfrm_addr_equal(x->props.saddr, *saddr, family))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	return nullptr;
}

xfrm_state* __xfrm_state_locate(netns_xfrm* ns, xfrm_state* x, bool use_spi, u16 family)
	__must_hold(&xfrm_state_lock)
{
	// Callers derive use_spi from the protocol, so that an SA without a meaningful SPI is compared
	// by its two addresses instead.
	if (use_spi)
		return __xfrm_state_lookup(ns, &x->id.daddr, x->id.spi, x->id.proto, family);
	return __xfrm_state_lookup_byaddr(ns, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

// Links the SA without taking a reference: the one the caller holds from allocation becomes the
// database's, and __xfrm_state_delete drops it.
void __xfrm_state_insert(netns_xfrm* ns, xfrm_state* x) __must_hold(&xfrm_state_lock)
{
	x->genid = ++xfrm_state_genid;
	list_add(&x->km.all.all, &ns->state_all);
	unsigned h = xfrm_dst_hash(ns, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
	// Has to be read before the list_add below, after which the bucket is never empty.
	bool collision = !list_empty(&ns->state_bydst[h]);
	list_add(&x->bydst, &ns->state_bydst[h]);
	h = xfrm_src_hash(ns, &x->id.daddr, &x->props.saddr, x->props.family);
	list_add(&x->bysrc, &ns->state_bysrc[h]);
	// Without an SPI the SA stays out of the SPI table.
	if (x->id.spi) {
		h = xfrm_spi_hash(ns, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
		list_add(&x->byspi, &ns->state_byspi[h]);
	}
	(void)mod_timer(&x->timer, jiffies + HZ);
	if (x->replay_maxage)
		(void)mod_timer(&x->rtimer, jiffies + x->replay_maxage);
	wake_up(&ns->km_waitq);
	ns->state_num++;
	xfrm_hash_grow_check(ns, collision);
}

// Older SAs of the same addresses and request id lose their generation.
void __xfrm_state_bump_genids(netns_xfrm* ns, xfrm_state* xnew) __must_hold(&xfrm_state_lock)
{
	u16 family = xnew->props.family;
	unsigned h = xfrm_dst_hash(ns, &xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid, family);
	for (xfrm_state* x : list_items(&ns->state_bydst[h], &xfrm_state::bydst))
		if (x->props.family == family && x->props.reqid == xnew->props.reqid &&
		    xfrm_addr_equal(x->id.daddr, xnew->id.daddr, family) &&
		    xfrm_addr_equal(x->props.saddr, xnew->props.saddr, family))
			x->genid = xfrm_state_genid;
}

// A larval SA (host-to-host selector, acquire state, the acquire
// lifetime), linked into the address tables.
xfrm_state* xfrm_make_larval(netns_xfrm* ns, net_namespace* net, u16 family, u8 mode, u32 reqid, u8 proto,
	const xfrm_address* daddr, const xfrm_address* saddr, unsigned h) __must_hold(&xfrm_state_lock)
{
	// The argument h must be the destination hash of the same addresses, reqid and family, taken
	// under the lock still held. It is reused for the insertion below.
	xfrm_state* x = xfrm_state_alloc(net);
	if (!x)
		return nullptr;
	x->sel.daddr = *daddr;
	x->sel.saddr = *saddr;
	// Full-length prefixes limit the selector to this one pair of hosts.
	x->sel.prefixlen_d = x->sel.prefixlen_s = family == AF_INET6 ? 128 : 32;
	x->sel.family = family;
	x->props.saddr = *saddr;
	x->id.daddr = *daddr;
	x->km.state = XFRM_STATE_ACQ;
	x->id.proto = proto;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	// The same time goes into the lifetime and the timer, so that when the timer fires the handler
	// finds the hard limit reached.
	x->lft.hard_add_expires_seconds = ns->sysctl.acq_expires;
	// Two references exist from here on: the one from allocation belongs to the tables, this one
	// to the caller.
	xfrm_state_hold(x);
	x->timer.expires = jiffies + make_jiffies(ns->sysctl.acq_expires);
	add_timer(&x->timer);
	list_add(&x->km.all.all, &ns->state_all);
	bool collision = !list_empty(&ns->state_bydst[h]);
	list_add(&x->bydst, &ns->state_bydst[h]);
	list_add(&x->bysrc, &ns->state_bysrc[xfrm_src_hash(ns, daddr, saddr, family)]);
	ns->state_num++;
	xfrm_hash_grow_check(ns, collision);
	return x;
}

xfrm_state* __find_acq_core(netns_xfrm* ns, net_namespace* net, u16 family, u8 mode, u32 reqid, u8 proto,
	const xfrm_address* daddr, const xfrm_address* saddr, int create) __must_hold(&xfrm_state_lock)
{
	unsigned h = xfrm_dst_hash(ns, daddr, saddr, reqid, family);
	for (xfrm_state* x : list_items(&ns->state_bydst[h], &xfrm_state::bydst)) {
		// An SA that already has an SPI is passed over even in acquire state; only one still
		// waiting for its SPI can be shared by a second request.
		if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
		    x->km.state != XFRM_STATE_ACQ || x->id.spi || x->id.proto != proto)
			continue;
		if (!xfrm_addr_equal(x->id.daddr, *daddr, family) || !xfrm_addr_equal(x->props.saddr, *saddr, family))
			continue;
		xfrm_state_hold(x);
		return x;
	}
	// With create at zero this is a pure lookup, as xfrm_state_add uses it.
	if (!create)
		return nullptr;
	return xfrm_make_larval(ns, net, family, mode, reqid, proto, daddr, saddr, h);
}

// No table is keyed by sequence number, so this walks all buckets under the lock and costs time in
// proportion to the whole database.
xfrm_state* __xfrm_find_acq_byseq(netns_xfrm* ns, u32 seq) __must_hold(&xfrm_state_lock)
{
	for (unsigned i = 0; i <= ns->state_hmask; i++)
		for (xfrm_state* x : list_items(&ns->state_bydst[i], &xfrm_state::bydst))
			if (x->km.seq == seq && x->km.state == XFRM_STATE_ACQ) {
				xfrm_state_hold(x);
				return x;
			}
	return nullptr;
}

// Needs x->lock held and a reference of the caller's own, because the database's reference goes
// here while the lock inside the SA is still to be released.
int __xfrm_state_delete(xfrm_state* x) __must_hold(&x->lock)
{
	// The dead state makes deletion happen once: a second caller gets -ESRCH, and the lists, the
	// count and the reference are left alone.
	if (x->km.state == XFRM_STATE_DEAD)
		return -ESRCH;
	x->km.state = XFRM_STATE_DEAD;
	{
		spin_guard g(&xfrm_state_lock);
		list_del(&x->km.all.all);
		list_del_init(&x->bydst);
		list_del_init(&x->bysrc);
		if (x->id.spi)
			list_del_init(&x->byspi);
		init_net_xfrm.state_num--;
	}
	// The database's reference.
	xfrm_state_put(x);
	return 0;
}

// True for an SA that counts tunnel users; flush passes over such SAs and update refuses to change
// them.
bool xfrm_state_kern(const xfrm_state* x) { return atomic_read(&x->tunnel_users); }

bool xfrm_selector_match_flow(const xfrm_state* x, const flowi* fl, u16 family)
{
	// A selector without a family places no limit on the flow.
	return !x->sel.family || xfrm_selector_match(&x->sel, fl, family);
}

} // namespace

// The argument is ignored: whichever namespace is passed, the one database above is used.
netns_xfrm* xfrm_ns(net_namespace*) { return &init_net_xfrm; }

// --- hash memory ------------------------------------------------------------------------

list_head* xfrm_hash_alloc(unsigned count)
{
	size_t size = count * sizeof(list_head);
	list_head* t;
	// With 4096-byte pages and 16-byte list heads, 256 buckets still come from kzalloc and 512
	// from vmalloc.
	if (size <= PAGE_SIZE)
		t = static_cast<list_head*>(kzalloc(size, GFP_KERNEL));
	else
		t = static_cast<list_head*>(vmalloc(size));
	if (!t)
		return nullptr;
	// An empty bucket points to itself, so zeroed memory alone would not be a valid table.
	for (unsigned i = 0; i < count; i++)
		INIT_LIST_HEAD(&t[i]);
	return t;
}

// The count has to be the one the table was allocated with, since the size alone decides between
// kfree and vfree. Null is accepted, which the failure paths rely on.
void xfrm_hash_free(list_head* table, unsigned count)
{
	if (!table)
		return;
	if (count * sizeof(list_head) <= PAGE_SIZE)
		kfree(table);
	else
		vfree(table);
}

// --- allocation, deletion ---------------------------------------------------------------

xfrm_state* xfrm_state_alloc(net_namespace*)
{
	// GFP_ATOMIC because larval SAs are allocated under xfrm_state_lock. The SA starts with one
	// reference, owned by the caller.
	auto* x = kzalloc_obj<xfrm_state>(GFP_ATOMIC);
	if (!x)
		return nullptr;
	atomic_set(&x->refcnt, 1);
	atomic_set(&x->tunnel_users, 0);
	INIT_LIST_HEAD(&x->km.all.all);
	// Links that point to themselves let deletion unlink an SA from a list it never joined.
	INIT_LIST_HEAD(unshared_addr(x->bydst));
	INIT_LIST_HEAD(unshared_addr(x->bysrc));
	INIT_LIST_HEAD(unshared_addr(x->byspi));
	INIT_LIST_HEAD(unshared_addr(x->gclist));
	setup_timer(&x->timer, xfrm_timer_handler, reinterpret_cast<unsigned long>(x));
	setup_timer(&x->rtimer, xfrm_replay_timer_handler, reinterpret_cast<unsigned long>(x));
	x->curlft.add_time = get_seconds();
	// The byte and packet limits have to start at infinity: xfrm_state_check_expire compares with
	// >=, so a limit left at zero would expire the SA on its first check.
	x->lft.soft_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = XFRM_INF;
	x->lft.hard_byte_limit = XFRM_INF;
	x->lft.hard_packet_limit = XFRM_INF;
	return x;
}

void __xfrm_state_destroy(xfrm_state* x)
{
	// An SA has to be marked dead before its last reference goes, even one that never reached the
	// tables.
	WARN_ON(x->km.state != XFRM_STATE_DEAD);
	netns_xfrm* ns = &init_net_xfrm;
	{
		bh_guard bh;
		spin_guard g(&xfrm_state_gc_lock);
		// Only queues the SA. The last put may come from the SA's own timer handler, where waiting
		// for that timer to finish would never end.
		list_add_tail(&x->gclist, &ns->state_gc_list);
	}
	schedule_work(&ns->state_gc_work);
}

int xfrm_state_delete(xfrm_state* x)
{
	bh_guard bh;
	spin_guard g(&x->lock);
	return __xfrm_state_delete(x);
}

void xfrm_state_delete_tunnel(xfrm_state* x)
{
	if (!x->tunnel)
		return;
	xfrm_state* t = x->tunnel;
	// Read before the decrement below: at two, this SA's leaving takes the count to one, and the
	// tunnel is then deleted along with it.
	if (atomic_read(&t->tunnel_users) == 2)
		(void)xfrm_state_delete(t);
	atomic_dec(&t->tunnel_users);
	xfrm_state_put(t);
	x->tunnel = nullptr;
}

// Deletes the SAs that match the protocol, except those with tunnel users. The last argument is
// not used, and the result is zero even if nothing matched.
int xfrm_state_flush(net_namespace* net, u8 proto, void*)
{
	netns_xfrm* ns = xfrm_ns(net);
	{
		bh_guard bh;
		spin_guard g(&xfrm_state_lock);
		for (unsigned i = 0; i <= ns->state_hmask; i++) {
		restart:
			for (xfrm_state* x : list_items(&ns->state_bydst[i], &xfrm_state::bydst)) {
				if (xfrm_state_kern(x) || !xfrm_id_proto_match(x->id.proto, proto))
					continue;
				// Deletion takes x->lock and then xfrm_state_lock, so the table lock has to be
				// released first; the reference keeps the SA alive meanwhile.
				xfrm_state_hold(x);
				g.unlock();
				(void)xfrm_state_delete(x);
				xfrm_state_put(x);
				g.lock();
				// The chain may have changed while the lock was free, so the bucket is read again
				// from its head. Deleted SAs have left it, so each pass has less to do.
				goto restart;
			}
		}
	}
	wake_up(&ns->km_waitq);
	return 0;
}

void xfrm_sad_getinfo(net_namespace* net, xfrm_sadinfo* si)
{
	netns_xfrm* ns = xfrm_ns(net);
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	si->sadcnt = ns->state_num;
	si->sadhcnt = ns->state_hmask;
	si->sadhmcnt = XFRM_HASH_MAX;
}

unsigned xfrm_state_bucket_count(net_namespace* net)
{
	return xfrm_ns(net)->state_hmask + 1;
}

void xfrm_state_flush_work()
{
	(void)flush_work(&init_net_xfrm.state_hash_work);
	(void)flush_work(&init_net_xfrm.state_gc_work);
}

waitqueue_head* xfrm_km_waitq(net_namespace* net) { return &xfrm_ns(net)->km_waitq; }

// --- insertion, update, lookups ----------------------------------------------------------

void xfrm_state_insert(xfrm_state* x)
{
	// Inserts without looking for a duplicate, unlike xfrm_state_add. The caller's reference
	// passes to the database.
	netns_xfrm* ns = &init_net_xfrm;
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	__xfrm_state_bump_genids(ns, x);
	__xfrm_state_insert(ns, x);
}

// Adds a finished SA and retires the larval one that was waiting for it. On success the database
// owns the caller's reference; on -EEXIST the caller keeps it.
int xfrm_state_add(xfrm_state* x)
{
	netns_xfrm* ns = &init_net_xfrm;
	u16 family = x->props.family;
	bool use_spi = xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
	xfrm_state* x1 = nullptr;
	{
		bh_guard bh;
		spin_guard g(&xfrm_state_lock);
		if (xfrm_state* dup = __xfrm_state_locate(ns, x, use_spi, family)) {
			// The lock is released before the put, so that whatever a last put sets off does not
			// run under it.
			g.unlock();
			xfrm_state_put(dup);
			return -EEXIST;
		}
		// A sequence number of zero means no acquire is being answered; xfrm_get_acqseq never
		// hands out zero.
		if (use_spi && x->km.seq) {
			x1 = __xfrm_find_acq_byseq(ns, x->km.seq);
			if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_equal(x1->id.daddr, x->id.daddr, family))) {
				// Not ours; the put cannot be the last (the table holds one).
				atomic_dec(&x1->refcnt);
				x1 = nullptr;
			}
		}
		// Without a match by sequence number, a larval SA with the same addresses, mode, reqid and
		// protocol is taken instead. Create is zero, so none is made just to be deleted.
		if (use_spi && !x1)
			x1 = __find_acq_core(ns, &init_net, family, x->props.mode, x->props.reqid, x->id.proto, &x->id.daddr,
				&x->props.saddr, 0);
		__xfrm_state_bump_genids(ns, x);
		__xfrm_state_insert(ns, x);
	}
	// Done outside the table lock, which deletion takes itself. The new SA is already in the
	// tables, so a lookup meets no gap between the two.
	if (x1) {
		(void)xfrm_state_delete(x1);
		xfrm_state_put(x1);
	}
	return 0;
}

// Has two outcomes: a larval SA is replaced by x, while a valid one is changed in place and x
// stays out of the tables. An SA in any other state gives -EINVAL, an unknown one -ESRCH.
int xfrm_state_update(xfrm_state* x)
{
	netns_xfrm* ns = &init_net_xfrm;
	bool use_spi = xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
	xfrm_state* x1;
	bool replaced = false;
	{
		bh_guard bh;
		spin_guard g(&xfrm_state_lock);
		x1 = __xfrm_state_locate(ns, x, use_spi, x->props.family);
		if (!x1)
			return -ESRCH;
		if (xfrm_state_kern(x1)) {
			g.unlock();
			xfrm_state_put(x1);
			return -EEXIST;
		}
		if (x1->km.state == XFRM_STATE_ACQ) {
			__xfrm_state_insert(ns, x);
			replaced = true;
		}
	}
	if (replaced) {
		(void)xfrm_state_delete(x1);
		xfrm_state_put(x1);
		return 0;
	}
	int err = -EINVAL;
	{
		bh_guard bh;
		spin_guard g(&x1->lock);
		if (x1->km.state == XFRM_STATE_VALID) {
			// The contents are copied into the existing buffer only if both sides have one, so an
			// update neither adds nor removes encapsulation.
			if (x->encap && x1->encap)
				*x1->encap = *x->encap;
			if (x->coaddr && x1->coaddr)
				*x1->coaddr = *x->coaddr;
			if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
				x1->sel = x->sel;
			x1->lft = x->lft;
			// With new lifetimes the soft warning may be sent again; the timer runs within a
			// second to work out the new times.
			x1->km.dying = 0;
			(void)mod_timer(&x1->timer, jiffies + HZ);
			// The traffic so far may already exceed the new limits. An unused SA is skipped,
			// because the check would set use_time and so start its use lifetime.
			if (x1->curlft.use_time) {
				g.unlock();
				(void)xfrm_state_check_expire(x1);
			}
			err = 0;
		}
	}
	xfrm_state_put(x1);
	return err;
}

xfrm_state* xfrm_state_lookup(net_namespace* net, const xfrm_address* daddr, u32 spi, u8 proto, u16 family)
{
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	return __xfrm_state_lookup(xfrm_ns(net), daddr, spi, proto, family);
}

xfrm_state* xfrm_state_lookup_byaddr(net_namespace* net, const xfrm_address* daddr, const xfrm_address* saddr,
	u8 proto, u16 family)
{
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	return __xfrm_state_lookup_byaddr(xfrm_ns(net), daddr, saddr, proto, family);
}

xfrm_state* xfrm_stateonly_find(net_namespace* net, const xfrm_address* daddr, const xfrm_address* saddr,
	u16 family, u8 mode, u8 proto, u32 reqid)
{
	netns_xfrm* ns = xfrm_ns(net);
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	// Goes by exact addresses and reqid, without a flow or SPI. Only a valid SA is returned, and a
	// miss never starts an acquire.
	unsigned h = xfrm_dst_hash(ns, daddr, saddr, reqid, family);
	for (xfrm_state* x : list_items(&ns->state_bydst[h], &xfrm_state::bydst))
		if (x->props.family == family && x->props.reqid == reqid && !(x->props.flags & XFRM_STATE_WILDRECV) &&
		    xfrm_addr_equal(x->id.daddr, *daddr, family) && xfrm_addr_equal(x->props.saddr, *saddr, family) &&
		    mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
			xfrm_state_hold(x);
			return x;
		}
	return nullptr;
}

xfrm_state* xfrm_find_acq(net_namespace* net, u8 mode, u32 reqid, u8 proto, const xfrm_address* daddr,
	const xfrm_address* saddr, int create, u16 family)
{
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	return __find_acq_core(xfrm_ns(net), net, family, mode, reqid, proto, daddr, saddr, create);
}

xfrm_state* xfrm_find_acq_byseq(net_namespace* net, u32 seq)
{
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	return __xfrm_find_acq_byseq(xfrm_ns(net), seq);
}

// Hands out numbers for acquires and skips zero on wrap: after 0xFFFFFFFF comes 1.
u32 xfrm_get_acqseq()
{
	bh_guard bh;
	spin_guard g(&acqseq_lock);
	u32 res = ++acqseq;
	if (!res)
		res = ++acqseq;
	return res;
}

xfrm_state* xfrm_state_find(const xfrm_address* daddr, const xfrm_address* saddr, const flowi* fl,
	xfrm_tmpl* tmpl, xfrm_policy* pol, int* err, u16 family)
{
	netns_xfrm* ns = &init_net_xfrm;
	bh_guard bh;
	spin_guard g(&xfrm_state_lock);
	xfrm_state* best = nullptr;
	bool acquire_in_progress = false;
	int error = 0;
	// Looks through one bucket for the given source and updates best, error and
	// acquire_in_progress, so that the second scan adds to what the first one found.
	auto scan = [&](const xfrm_address* s) __no_lock_analysis {
		unsigned h = xfrm_dst_hash(ns, daddr, s, tmpl->reqid, family);
		for (xfrm_state* x : list_items(&ns->state_bydst[h], &xfrm_state::bydst)) {
			if (x->props.family != family || x->props.reqid != tmpl->reqid ||
			    (x->props.flags & XFRM_STATE_WILDRECV))
				continue;
			if (!xfrm_addr_equal(x->id.daddr, *daddr, family))
				continue;
			// An unset source address on either side matches any source.
			if (!xfrm_addr_any(*s, family) && !xfrm_addr_any(x->props.saddr, family) &&
			    !xfrm_addr_equal(x->props.saddr, *s, family))
				continue;
			if (tmpl->mode != x->props.mode || tmpl->id.proto != x->id.proto ||
			    (tmpl->id.spi && tmpl->id.spi != x->id.spi))
				continue;
			if (x->km.state == XFRM_STATE_VALID) {
				if (!xfrm_selector_match_flow(x, fl, family))
					continue;
				// Not dying beats dying; between equals the newest.
				if (!best || (best->km.dying > x->km.dying) ||
				    (best->km.dying == x->km.dying && best->curlft.add_time < x->curlft.add_time))
					best = x;
			} else if (x->km.state == XFRM_STATE_ACQ) {
				acquire_in_progress = true;
			} else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
				// A failed or expired SA for this flow sets an error, which keeps a new acquire
				// from starting until that SA has gone.
				if (xfrm_selector_match_flow(x, fl, family))
					error = -ESRCH;
			}
		}
	};
	scan(saddr);
	if (!best) {
		// The source address is part of the hash, so SAs with an unset source lie in another
		// bucket and need a scan of their own.
		xfrm_address any = {};
		scan(&any);
	}
	xfrm_state* x = best;
	if (!x && !error && !acquire_in_progress) {
		// The template asks for a certain SPI, and an SA that did not fit the template already
		// uses it for this destination, so a second one cannot be made.
		if (tmpl->id.spi) {
			if (xfrm_state* x0 = __xfrm_state_lookup(ns, daddr, tmpl->id.spi, tmpl->id.proto, family)) {
				// The table still holds its reference.
				atomic_dec(&x0->refcnt);
				*err = -EEXIST;
				return nullptr;
			}
		}
		x = xfrm_state_alloc(&init_net);
		if (!x) {
			*err = -ENOMEM;
			return nullptr;
		}
		// A selector for this flow alone and the template's identity.
		bool have_family;
		{
			auto afinfo = xfrm_state_get_afinfo(family);
			have_family = static_cast<bool>(afinfo);
			if (afinfo)
				afinfo->init_tempsel(x, fl, tmpl, daddr, saddr);
		}
		// The key managers' callbacks run without the table lock. The new SA is in no table yet,
		// so nobody can find it in the meantime.
		g.unlock();
		int answer = have_family ? km_query(x, tmpl, pol) : -EAFNOSUPPORT;
		g.lock();
		if (!answer) {
			// A key manager took the request. The SA goes into the tables in acquire state, where
			// later searches see it and get -EAGAIN instead of starting another acquire.
			x->km.state = XFRM_STATE_ACQ;
			list_add(&x->km.all.all, &ns->state_all);
			// Computed only now, because the tables may have been resized while the lock was free.
			unsigned h = xfrm_dst_hash(ns, daddr, saddr, tmpl->reqid, family);
			bool collision = !list_empty(&ns->state_bydst[h]);
			list_add(&x->bydst, &ns->state_bydst[h]);
			list_add(&x->bysrc, &ns->state_bysrc[xfrm_src_hash(ns, daddr, saddr, family)]);
			if (x->id.spi)
				list_add(&x->byspi, &ns->state_byspi[xfrm_spi_hash(ns, &x->id.daddr, x->id.spi, x->id.proto, family)]);
			x->lft.hard_add_expires_seconds = ns->sysctl.acq_expires;
			x->timer.expires = jiffies + make_jiffies(ns->sysctl.acq_expires);
			add_timer(&x->timer);
			ns->state_num++;
			xfrm_hash_grow_check(ns, collision);
		} else {
			// No manager accepted, so the SA is dropped. It is marked dead first, as
			// __xfrm_state_destroy expects.
			x->km.state = XFRM_STATE_DEAD;
			g.unlock();
			xfrm_state_put(x);
			g.lock();
			x = nullptr;
			error = -ESRCH;
		}
	}
	// The reference for the caller, besides the one the tables hold. The SA may be one just
	// created and still in acquire state, so the caller has to look at km.state.
	if (x)
		xfrm_state_hold(x);
	else
		*err = acquire_in_progress ? -EAGAIN : error;
	return x;
}

int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high)
{
	netns_xfrm* ns = &init_net_xfrm;
	bh_guard bh;
	spin_guard g(&x->lock);
	if (x->km.state == XFRM_STATE_DEAD)
		return -ENOENT;
	// An SA that has its SPI keeps it, and asking again succeeds.
	if (x->id.spi)
		return 0;
	// An SPI counts as taken only for the same destination, protocol and family. The lookup takes
	// xfrm_state_lock inside x->lock, which is the usual order.
	auto taken = [&](u32 spi) {
		xfrm_state* x0 = xfrm_state_lookup(&init_net, &x->id.daddr, spi, x->id.proto, x->props.family);
		if (!x0)
			return false;
		xfrm_state_put(x0);
		return true;
	};
	if (low == high) {
		// The bounds are in host order, while id.spi and the SPI table hold network order; hence
		// the swap, here and below.
		u32 spi = __builtin_bswap32(low);
		if (taken(spi))
			return -ENOENT;
		x->id.spi = spi;
	} else {
		u32 range = high - low + 1;
		for (u32 i = 0; i < range; i++) {
			// Draws at random within the bounds, at most as often as there are values: 0x100 to
			// 0x1FF gives up to 256 draws. Draws may repeat, so not every value need be tried.
			u32 spi = low + random32() % range;
			if (!taken(__builtin_bswap32(spi))) {
				x->id.spi = __builtin_bswap32(spi);
				break;
			}
		}
		if (!x->id.spi)
			return -ENOENT;
	}
	spin_guard sg(&xfrm_state_lock);
	list_add(&x->byspi, &ns->state_byspi[xfrm_spi_hash(ns, &x->id.daddr, x->id.spi, x->id.proto, x->props.family)]);
	return 0;
}

int xfrm_state_check_expire(xfrm_state* x)
{
	// The first check marks the start of the use lifetime, from which the timer handler counts.
	if (!x->curlft.use_time)
		x->curlft.use_time = get_seconds();
	if (x->km.state != XFRM_STATE_VALID)
		return -EINVAL;
	if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
		// Only the state changes here. The timer is made due at once, and its handler then deletes
		// the SA and sends the hard expiry event.
		x->km.state = XFRM_STATE_EXPIRED;
		(void)mod_timer(&x->timer, jiffies);
		return -EINVAL;
	}
	// Setting dying limits the soft event to one, and also stops the timer handler from sending
	// its own.
	if (!x->km.dying && (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
		x->km.dying = 1;
		km_state_expired(x, 0, 0);
	}
	return 0;
}

u32 xfrm_state_mtu(xfrm_state* x, int mtu)
{
	spin_guard g(&x->lock);
	if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
		return x->type->get_mtu(x, mtu);
	// Without a size function of the type's own, just the header is taken off: 1500 with a header
	// of 20 gives 1480.
	return static_cast<u32>(mtu - x->props.header_len);
}

// Resolves modes and type and makes the SA valid as its last step. On failure, references already
// stored in x stay there, and xfrm_state_gc_destroy releases them with the SA.
int xfrm_init_state(xfrm_state* x)
{
	u16 family = x->props.family;
	auto afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
	// The lock has to go before xfrm_get_mode and xfrm_get_type, which take it themselves and may
	// sleep to load a module.
	afinfo.reset();
	if (err)
		return err;
	err = -EPROTONOSUPPORT;
	if (x->sel.family) {
		xfrm_mode* inner = xfrm_get_mode(x->props.mode, x->sel.family);
		if (!inner)
			return err;
		// Without a tunnel the inner packet keeps the outer family, so a selector of another
		// family cannot work.
		if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
			module_put(inner->owner);
			return err;
		}
		x->inner_mode = inner;
	} else {
		xfrm_mode* inner = xfrm_get_mode(x->props.mode, family);
		if (!inner)
			return err;
		// A selector without a family may carry either one, which takes a tunnel mode.
		if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL)) {
			module_put(inner->owner);
			return err;
		}
		x->inner_mode = inner;
		// The mode for the other family is optional: if it is absent or no tunnel mode, the SA
		// works for its own family only.
		u16 iafamily = family == AF_INET ? AF_INET6 : AF_INET;
		xfrm_mode* iaf = xfrm_get_mode(x->props.mode, iafamily);
		if (iaf && (iaf->flags & XFRM_MODE_FLAG_TUNNEL))
			x->inner_mode_iaf = iaf;
		else if (iaf)
			module_put(iaf->owner);
	}
	x->type = xfrm_get_type(x->id.proto, family);
	if (!x->type)
		return err;
	err = x->type->init_state(x);
	if (err)
		return err;
	x->outer_mode = xfrm_get_mode(x->props.mode, family);
	if (!x->outer_mode)
		return -EPROTONOSUPPORT;
	x->km.state = XFRM_STATE_VALID;
	return 0;
}

// --- replay -----------------------------------------------------------------------------

int xfrm_replay_check(xfrm_state* x, skbuff*, u32 net_seq)
{
	// Only tests a number and leaves the window as it is; xfrm_replay_advance records it. Bit 0 of
	// the bitmap stands for the highest number seen, bit n for the one n below it.
	u32 seq = __builtin_bswap32(net_seq);
	if (!seq)
		return -EINVAL;
	if (seq > x->replay.seq)
		return 0;
	u32 diff = x->replay.seq - seq;
	// The bitmap has 32 bits, so a larger window counts as 32. With a window of zero, any number
	// not above the highest seen is refused.
	u32 window = x->props.replay_window < 32 ? x->props.replay_window : 32;
	// With 100 as the highest number and a window of 32, 69 is 31 below and still judged by its
	// bit, while 68 is too old.
	if (diff >= window) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	if (x->replay.bitmap & (1u << diff)) {
		x->stats.replay++;
		return -EINVAL;
	}
	return 0;
}

// Expects a number that xfrm_replay_check has just accepted, since the shift for an older number
// relies on its distance being below 32.
void xfrm_replay_advance(xfrm_state* x, u32 net_seq)
{
	u32 seq = __builtin_bswap32(net_seq);
	if (seq > x->replay.seq) {
		u32 diff = seq - x->replay.seq;
		// Going from 100 to 103 shifts the bitmap by 3, so the old highest moves to bit 3 and bit
		// 0 marks 103. A jump of the window's size or more leaves nothing worth keeping and starts
		// afresh.
		if (diff < x->props.replay_window && diff < 32)
			x->replay.bitmap = (x->replay.bitmap << diff) | 1;
		else
			x->replay.bitmap = 1;
		x->replay.seq = seq;
	} else {
		x->replay.bitmap |= 1u << (x->replay.seq - seq);
	}
	// No listener for replay events without a key-manager interface.
}

// Decides whether a change of the counters is worth an event. preplay holds the counters as last
// reported, so the differences below measure what has happened since then.
void xfrm_replay_notify(xfrm_state* x, int event)
{
	switch (event) {
	case XFRM_AE_CR:
		// Both directions have moved less than the threshold, so nothing is sent unless the age
		// timer has run out meanwhile. In that case the event goes out as a timed one.
		if (x->replay_maxdiff && x->replay.seq - x->preplay.seq < x->replay_maxdiff &&
		    x->replay.oseq - x->preplay.oseq < x->replay_maxdiff) {
			if (!(x->xflags & XFRM_TIME_DEFER))
				return;
			event = XFRM_AE_CU;
		}
		break;
	case XFRM_AE_CU:
		// Nothing has changed since the last report. The mark makes the next small change go out
		// at once.
		if (!memcmp(&x->replay, &x->preplay, sizeof(x->replay))) {
			x->xflags |= XFRM_TIME_DEFER;
			return;
		}
		break;
	}
	x->preplay = x->replay;
	km_event c = {};
	c.event = XFRM_MSG_NEWAE;
	c.data.aevent = static_cast<u32>(event);
	km_state_notify(x, &c);
	// mod_timer returns zero if the timer was not pending. A new period then begins, so the mark
	// from the last one is cleared.
	if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
		x->xflags &= ~XFRM_TIME_DEFER;
}

// --- walking ----------------------------------------------------------------------------

void xfrm_state_walk_init(xfrm_state_walker* walk, u8 proto)
{
	INIT_LIST_HEAD(&walk->walk.all);
	walk->proto = proto;
	// SA entries keep zero here from their zeroed allocation, so the flag tells a walker's entry
	// from theirs.
	walk->walk.dead = 1;
	walk->seq = 0;
}

int xfrm_state_walk(net_namespace* net, xfrm_state_walker* walk, int (*func)(xfrm_state*, int, void*), void* data)
{
	netns_xfrm* ns = xfrm_ns(net);
	// A first call has seq at zero and passes. Later, an entry that is no longer linked means
	// there is no position left to resume from.
	if (walk->seq && list_empty(&walk->walk.all))
		return 0;   // the walk is over
	bh_guard bh;
	// The callback runs under this lock, so it must not sleep or call anything that takes the
	// lock, such as xfrm_state_delete.
	spin_guard g(&xfrm_state_lock);
	return xfrm_walk_pass(
		walk, &ns->state_all,
		[](xfrm_walk_entry* e) { return container_of(container_of(e, &xfrm_state_km::all), &xfrm_state::km); },
		[walk](xfrm_state* x) { return xfrm_id_proto_match(x->id.proto, walk->proto); },
		[func, data](xfrm_state* x, int seq) { return func(x, seq, data); });
}

void xfrm_state_walk_done(xfrm_state_walker* walk) { xfrm_walk_done<spin_guard>(walk, &xfrm_state_lock); }

// --- registries -------------------------------------------------------------------------

int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= AF_SLOTS)
		return -EAFNOSUPPORT;
	write_lock_guard g(&xfrm_state_afinfo_lock);
	// Each family has one record; the first to register keeps the slot until it is removed.
	if (xfrm_state_afinfo_table[afinfo->family])
		return -ENOBUFS;
	xfrm_state_afinfo_table[afinfo->family] = afinfo;
	return 0;
}

int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= AF_SLOTS)
		return -EAFNOSUPPORT;
	write_lock_guard g(&xfrm_state_afinfo_lock);
	// Only the record that is registered can be removed, not another one for the same family.
	if (xfrm_state_afinfo_table[afinfo->family] != afinfo)
		return -EINVAL;
	xfrm_state_afinfo_table[afinfo->family] = nullptr;
	return 0;
}

int xfrm_register_type(const xfrm_type* type, u16 family)
{
	// The handle keeps the table write-locked to the end of the function, so the test and the
	// store below are one step.
	auto afinfo = xfrm_state_lock_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	if (afinfo->type_map[type->proto])
		err = -EEXIST;
	else
		afinfo->type_map[type->proto] = type;
	return err;
}

int xfrm_unregister_type(const xfrm_type* type, u16 family)
{
	auto afinfo = xfrm_state_lock_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	// Compares the pointer, so a type that failed to register cannot remove the one that holds the
	// slot.
	if (afinfo->type_map[type->proto] != type)
		err = -ENOENT;
	else
		afinfo->type_map[type->proto] = nullptr;
	return err;
}

int xfrm_register_mode(xfrm_mode* mode, u16 family)
{
	if (mode->encap >= XFRM_MODE_MAX)
		return -EINVAL;
	auto afinfo = xfrm_state_lock_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	if (afinfo->mode_map[mode->encap]) {
		err = -EEXIST;
	} else if (!module_try_get(afinfo->owner)) {
		err = -EAGAIN;
	} else {
		// The family record's provider stays while a mode of it is in.
		mode->afinfo = afinfo.get();
		afinfo->mode_map[mode->encap] = mode;
	}
	return err;
}

int xfrm_unregister_mode(xfrm_mode* mode, u16 family)
{
	if (mode->encap >= XFRM_MODE_MAX)
		return -EINVAL;
	auto afinfo = xfrm_state_lock_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	if (afinfo->mode_map[mode->encap] != mode) {
		err = -ENOENT;
	} else {
		afinfo->mode_map[mode->encap] = nullptr;
		// Gives back the reference on the family's module that xfrm_register_mode took.
		module_put(afinfo->owner);
	}
	return err;
}

// --- key managers -----------------------------------------------------------------------

int xfrm_register_km(xfrm_mgr* km)
{
	bh_guard bh;
	write_lock_guard g(&xfrm_km_lock);
	// Added at the tail, so managers are asked in the order they registered.
	list_add_tail(&km->list, &xfrm_km_list);
	return 0;
}

int xfrm_unregister_km(xfrm_mgr* km)
{
	bh_guard bh;
	write_lock_guard g(&xfrm_km_lock);
	list_del(&km->list);
	return 0;
}

void km_state_notify(xfrm_state* x, const km_event* c)
{
	// The lock is held across the callbacks, so a callback must not register or unregister a
	// manager. On a soft expiry from the timer x->lock is held too, so callbacks must neither
	// sleep nor take it.
	read_lock_guard g(&xfrm_km_lock);
	for (xfrm_mgr* km : list_items(&xfrm_km_list, &xfrm_mgr::list))
		if (km->notify)
			(void)km->notify(x, c);
}

void km_state_expired(xfrm_state* x, int hard, u32 pid)
{
	km_event c = {};
	c.data.hard = static_cast<u32>(hard);
	c.pid = pid;
	c.event = XFRM_MSG_EXPIRE;
	km_state_notify(x, &c);
	// Only a hard expiry removes an SA, so only then do waiters have something new to see.
	if (hard)
		wake_up(&init_net_xfrm.km_waitq);
}

void km_policy_notify(xfrm_policy* xp, int dir, const km_event* c)
{
	read_lock_guard g(&xfrm_km_lock);
	for (xfrm_mgr* km : list_items(&xfrm_km_list, &xfrm_mgr::list))
		if (km->notify_policy)
			(void)km->notify_policy(xp, dir, c);
}

void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 pid)
{
	km_event c = {};
	c.data.hard = static_cast<u32>(hard);
	c.pid = pid;
	c.event = XFRM_MSG_POLEXPIRE;
	km_policy_notify(pol, dir, &c);
	if (hard)
		wake_up(&init_net_xfrm.km_waitq);
}

int km_query(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* pol)
{
	int err = -EINVAL;
	read_lock_guard g(&xfrm_km_lock);
	// Asks each manager that can acquire, even after one has agreed. One acceptance is enough for
	// success; with no managers the result is -EINVAL.
	for (xfrm_mgr* km : list_items(&xfrm_km_list, &xfrm_mgr::list))
		if (km->acquire && !km->acquire(x, t, pol, XFRM_POLICY_OUT))
			err = 0;
	return err;
}

int km_new_mapping(xfrm_state* x, xfrm_address* ipaddr, u16 sport)
{
	read_lock_guard g(&xfrm_km_lock);
	// Unlike km_query, this stops at the first manager that accepts the new mapping.
	for (xfrm_mgr* km : list_items(&xfrm_km_list, &xfrm_mgr::list))
		if (km->new_mapping && !km->new_mapping(x, ipaddr, sport))
			return 0;
	return -EINVAL;
}

int km_report(net_namespace* net, u8 proto, xfrm_selector* sel, xfrm_address* addr)
{
	int err = -EINVAL;
	read_lock_guard g(&xfrm_km_lock);
	for (xfrm_mgr* km : list_items(&xfrm_km_list, &xfrm_mgr::list))
		if (km->report && !km->report(net, proto, sel, addr))
			err = 0;
	return err;
}

int xfrm_user_policy(sock* sk, int optname, user_ptr<const u8> user_optval, int optlen)
{
	// Bounds the size before it is used for an allocation: from 1 byte to one page.
	if (optlen <= 0 || optlen > static_cast<int>(PAGE_SIZE))
		return -EMSGSIZE;
	auto* data = static_cast<u8*>(kmalloc(static_cast<size_t>(optlen), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	// Copying from user memory may sleep, so it is done before the manager lock is taken.
	if (copy_from_user(data, user_optval, static_cast<unsigned long>(optlen))) {
		kfree(data);
		return -EFAULT;
	}
	int err = -EINVAL;
	xfrm_policy* pol = nullptr;
	{
		read_lock_guard g(&xfrm_km_lock);
		for (xfrm_mgr* km : list_items(&xfrm_km_list, &xfrm_mgr::list)) {
			if (!km->compile_policy)
				continue;
			// The manager returns its policy and reports through err: a negative value passes the
			// request on to the next manager, any other ends the search and is handed to
			// xfrm_sk_policy_insert below.
			pol = km->compile_policy(sk, optname, data, optlen, &err);
			if (err >= 0)
				break;
		}
	}
	kfree(data);
	if (err >= 0) {
		int ins = xfrm_sk_policy_insert(sk, err, pol);
		// Drops this function's reference whether or not the insertion worked.
		xfrm_pol_put(pol);
		err = ins;
	}
	return err;
}

// --- namespaces -------------------------------------------------------------------------

int xfrm_state_init(net_namespace* net)
{
	netns_xfrm* ns = xfrm_ns(net);
	INIT_LIST_HEAD(&ns->state_all);
	// The bucket count has to be a power of two, because the hashes are cut with count minus one;
	// doubling keeps it so. The start is 8 buckets with a mask of 7.
	ns->state_bydst = xfrm_hash_alloc(8);
	ns->state_bysrc = ns->state_bydst ? xfrm_hash_alloc(8) : nullptr;
	ns->state_byspi = ns->state_bysrc ? xfrm_hash_alloc(8) : nullptr;
	// A null last table stands for a failure of any of the three, and xfrm_hash_free accepts those
	// never allocated.
	if (!ns->state_byspi) {
		xfrm_hash_free(ns->state_bydst, 8);
		xfrm_hash_free(ns->state_bysrc, 8);
		return -ENOMEM;
	}
	ns->state_hmask = 7;
	ns->state_num = 0;
	INIT_WORK(&ns->state_hash_work, xfrm_hash_resize);
	INIT_LIST_HEAD(&ns->state_gc_list);
	INIT_WORK(&ns->state_gc_work, xfrm_state_gc_task);
	init_waitqueue_head(&ns->km_waitq);
	return 0;
}

// The order matters: pending resizes finish first, then the SAs are deleted, then the work that
// frees them is waited for, and only then do the tables go.
void xfrm_state_fini(net_namespace* net)
{
	netns_xfrm* ns = xfrm_ns(net);
	(void)flush_work(&ns->state_hash_work);
	(void)xfrm_state_flush(net, IPSEC_PROTO_ANY, nullptr);
	(void)flush_work(&ns->state_gc_work);
	WARN_ON(!list_empty(&ns->state_all));
	// Read after the resize work is done, so the count fits the tables and picks the right way to
	// free them.
	unsigned n = ns->state_hmask + 1;
	xfrm_hash_free(ns->state_bydst, n);
	xfrm_hash_free(ns->state_bysrc, n);
	xfrm_hash_free(ns->state_byspi, n);
}

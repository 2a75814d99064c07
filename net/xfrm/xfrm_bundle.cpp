// Policies applied to packets: on output a flow's plain route is replaced
// by a bundle (one route element per SA, stacked on the plain route),
// cached on its policy and checked again on every use; on input a packet's
// security path is checked against the SAs its policy demands.  Bundles
// without users are pruned by the elements' allocator and stale ones when
// a device goes down.
#include <zuvex/bug.h>
#include <zuvex/byteorder.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/notifier.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/xfrm.h>
#include "xfrm_internal.h"

namespace {

// An outgoing packet's flow is matched to a policy, the policy's templates are resolved to SAs,
// and the SAs are stacked into a bundle that replaces the plain route. Finished bundles hang on
// the policy's list under its lock, and later lookups take them from there as long as
// xfrm_bundle_ok accepts them. The input side runs the other way, comparing the SAs a packet came
// through with the templates of the policy found for it. References carry the ownership: states
// pass into the bundle, while the policy's list holds no count on the bundles it links.
kmem_cache* xfrm_dst_cachep;

// Released when the scope ends: a held policy, or none.
struct policy_ref {
	// Owns one reference. Copying is deleted because two holders would put the same reference
	// twice.
	xfrm_policy* p = nullptr;
	policy_ref() = default;
	policy_ref(const policy_ref&) = delete;
	policy_ref& operator=(const policy_ref&) = delete;
	~policy_ref() { reset(); }
	// Takes over the caller's reference to n without adding one, and gives back the policy held
	// before.
	void reset(xfrm_policy* n = nullptr)
	{
		if (p)
			xfrm_pol_put(p);
		p = n;
	}
};

// Called by the flow cache when it needs a policy for a flow. Finding none is a success with a
// null object; the address of the count goes along so that the cache can take references without
// knowing the type.
int xfrm_policy_resolve(net_namespace* net, const flowi* fl, u16 family, u8 dir, void** objp, atomic_t** obj_refp)
{
	xfrm_policy* pol = xfrm_policy_lookup(net, fl, family, dir);
	if (IS_ERR(pol))
		return static_cast<int>(PTR_ERR(pol));
	*objp = pol;
	*obj_refp = pol ? &pol->refcnt : nullptr;
	return 0;
}

dst* dst_check(dst* d, u32 cookie)
{
	// An obsolete value of 0 means usable without asking. Otherwise the route's own check decides,
	// and a route without one counts as stale.
	if (d->obsolete)
		d = d->ops->check ? d->ops->check(d, cookie) : nullptr;
	return d;
}

xfrm_address flow_daddr(const flowi* fl)
{
	// Cleared first, so that no byte outside a4 is left indeterminate when the address is copied
	// or compared whole.
	xfrm_address a = {};
	a.a4 = fl->daddr;
	return a;
}

xfrm_address flow_saddr(const flowi* fl)
{
	xfrm_address a = {};
	a.a4 = fl->saddr;
	return a;
}

// Without a flow the selector and address tests are skipped, leaving states, generations, device
// and routes. The call is not a pure test: it also refreshes the cached MTUs of a bundle that is
// still good.
bool stale_bundle(dst* d) { return !xfrm_bundle_ok(nullptr, xfrm_dst_of(d), nullptr, 0, 0); }

// The SAs of the policy's templates, in order; the count, or an error
// with nothing held.
int xfrm_tmpl_resolve(net_namespace* net, xfrm_policy* policy, const flowi* fl, xfrm_state** xfrm, u16 family)
{
	// Keeps nx inside the caller's array of XFRM_MAX_DEPTH entries.
	if (policy->xfrm_nr >= XFRM_MAX_DEPTH)
		return -ENOBUFS;
	xfrm_address daddr = flow_daddr(fl), saddr = flow_saddr(fl), tmp;
	int nx = 0, error = 0;
	for (int i = 0; i < policy->xfrm_nr; i++) {
		xfrm_tmpl* tmpl = &policy->xfrm_vec[i];
		xfrm_address remote = daddr, local = saddr;
		u16 fam = family;
		// A transport template protects the flow between its current endpoints; a tunnel or BEET
		// template names its own, perhaps in another family. A wildcard local address is filled in
		// by asking for the source address that suits the remote end.
		if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
			remote = tmpl->id.daddr;
			local = tmpl->saddr;
			fam = tmpl->encap_family;
			if (xfrm_addr_any(local, fam)) {
				auto afinfo = xfrm_policy_get_afinfo(fam);
				error = afinfo ? afinfo->get_saddr(net, &tmp, &remote) : -EAFNOSUPPORT;
				afinfo.reset();
				if (error)
					goto fail;
				local = tmp;
			}
		}
		error = 0;
		xfrm_state* x = xfrm_state_find(&remote, &local, fl, tmpl, policy, &error, fam);
		if (x && x->km.state == XFRM_STATE_VALID) {
			xfrm[nx++] = x;
			// The next template wraps the result of this one, so it starts from these endpoints.
			// For a flow from A to B through a tunnel from G to H, a transport template that
			// follows looks for an SA from G to H.
			daddr = remote;
			saddr = local;
			continue;
		}
		if (x) {
			// A state that exists but is not valid is given back. One in the error state is a
			// final failure; any other may still become valid, so the caller can wait and retry.
			error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
			xfrm_state_put(x);
		} else if (!error || error == -ESRCH) {
			error = -EAGAIN;
		}
		// An optional template without a usable SA is skipped and its error forgotten, so the
		// result can be smaller than the number of templates, even 0.
		if (!tmpl->optional)
			goto fail;
	}
	return nx;
fail:
	while (--nx >= 0)
		xfrm_state_put(xfrm[nx]);
	return error;
}

dst* xfrm_dst_lookup(net_namespace* net, xfrm_state* x, int tos, xfrm_address* prev_saddr, xfrm_address* prev_daddr,
	u16 family)
{
	xfrm_address* saddr = &x->props.saddr;
	xfrm_address* daddr = &x->id.daddr;
	// A care-of address replaces the configured endpoint for the route lookup when the transform
	// type asks for it.
	if ((x->type->flags & XFRM_TYPE_LOCAL_COADDR) && x->coaddr)
		saddr = x->coaddr;
	if ((x->type->flags & XFRM_TYPE_REMOTE_COADDR) && x->coaddr)
		daddr = x->coaddr;
	auto afinfo = xfrm_policy_get_afinfo(family);
	if (!afinfo)
		return ERR_PTR<dst>(-EAFNOSUPPORT);
	dst* d = afinfo->dst_lookup(net, tos, saddr, daddr);
	afinfo.reset();
	// The endpoints are reported only for a successful lookup; on an error the caller's values
	// stay as they were.
	if (!IS_ERR(d)) {
		*prev_saddr = *saddr;
		*prev_daddr = *daddr;
	}
	return d;
}

xfrm_dst* xfrm_alloc_dst(u16 family)
{
	auto afinfo = xfrm_policy_get_afinfo(family);
	if (!afinfo)
		return ERR_PTR<xfrm_dst>(-EAFNOSUPPORT);
	dst* d = dst_alloc(afinfo->dst_ops);
	if (!d)
		return ERR_PTR<xfrm_dst>(-ENOBUFS);
	return xfrm_dst_of(d);
}

// MTUs from the last element up to the first (linked upwards by `next`
// until the bundle is put on its policy).
void xfrm_init_pmtu(dst* d)
{
	bh_guard bh;
	do {
		xfrm_dst* xdst = xfrm_dst_of(d);
		u32 pmtu = dst_mtu(d->child);
		xdst->child_mtu_cached = pmtu;
		pmtu = xfrm_state_mtu(d->xfrm_state_ref, static_cast<int>(pmtu));
		u32 route_mtu = dst_mtu(xdst->route);
		xdst->route_mtu_cached = route_mtu;
		if (pmtu > route_mtu)
			pmtu = route_mtu;
		d->metrics[RTAX_MTU - 1] = pmtu;
	} while ((d = d->next));
}

// Takes over the references to all nx states, on failure as well, but not the caller's reference
// to the plain route. The count nx must be at least 1, since the code after the loop uses the last
// element built.
dst* xfrm_bundle_create(net_namespace* net, xfrm_policy* policy, xfrm_state** xfrm, int nx, const flowi* fl, dst* d)
{
	unsigned long now = jiffies;
	dst* dst_prev = nullptr;
	dst* dst0 = nullptr;
	int i = 0, err, header_len = 0, nfheader_len = 0, trailer_len = 0;
	u16 family = policy->selector.family;
	xfrm_address saddr = flow_saddr(fl), daddr = flow_daddr(fl);
	net_device* dev;
	int tos;
	{
		auto afinfo = xfrm_policy_get_afinfo(family);
		if (!afinfo) {
			err = -EINVAL;
			goto put_states;
		}
		tos = afinfo->get_tos(fl);
	}
	dst_ref_get(d);
	for (; i < nx; i++) {
		xfrm_dst* xdst = xfrm_alloc_dst(family);
		if (IS_ERR(xdst)) {
			err = static_cast<int>(PTR_ERR(xdst));
			dst_release(d);
			goto put_states;
		}
		dst* dst1 = &xdst->u.d;
		if (!dst_prev) {
			dst0 = dst1;
		} else {
			// The parent holds a reference to its child, so the chain hangs on the first element.
			dst_prev->child = dst_clone(dst1);
			dst1->dst_flags |= DST_NOHASH;
		}
		// The element's route takes over the reference in d. The next round needs one of its own:
		// a new lookup for a mode that changes the endpoints, or another reference to the same
		// route for transport mode.
		xdst->route = d;
		memcpy(dst1->metrics, d->metrics, sizeof(d->metrics));
		if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
			family = xfrm[i]->props.family;
			d = xfrm_dst_lookup(net, xfrm[i], tos, &saddr, &daddr, family);
			if (IS_ERR(d)) {
				err = static_cast<int>(PTR_ERR(d));
				// This state is not attached to its element yet, so the cleanup starts with it.
				goto put_states;
			}
		} else {
			dst_ref_get(d);
		}
		dst1->xfrm_state_ref = xfrm[i];
		xdst->genid = xfrm[i]->genid;
		// Not zero, so dst_check asks the check function on each use instead of trusting the
		// element as it is.
		dst1->obsolete = -1;
		dst1->dst_flags |= DST_HOST;
		dst1->last_use = now;
		dst1->input = dst_discard;
		dst1->output = xfrm[i]->outer_mode->afinfo->output;
		// Points up to the parent while the bundle is built. The first element's link is null
		// until it is used for the policy's list.
		dst1->next = dst_prev;
		dst_prev = dst1;
		header_len += xfrm[i]->props.header_len;
		if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT)
			nfheader_len += xfrm[i]->props.header_len;
		trailer_len += xfrm[i]->props.trailer_len;
	}
	// The plain route ends the chain. It carries no state, which is how the walks over a bundle
	// know where to stop.
	dst_prev->child = d;
	dst0->path = d;
	err = -ENODEV;
	dev = d->device;
	if (!dev)
		goto free_dst;
	// For reachability confirmation through the bundle.
	dst0->neighbour = neigh_clone(d->neighbour);
	{
		auto afinfo = xfrm_policy_get_afinfo(d->ops->family);
		// A family without registered operations has no path to prepare and counts as success
		// here, unlike in the loop below.
		err = afinfo ? afinfo->init_path(d, dst0, nfheader_len) : 0;
		afinfo.reset();
		if (err)
			goto free_dst;
	}
	xfrm_init_pmtu(dst_prev);
	for (dst_prev = dst0; dst_prev != d; dst_prev = dst_prev->child) {
		xfrm_dst* xdst = xfrm_dst_of(dst_prev);
		auto afinfo = xfrm_policy_get_afinfo(dst_prev->ops->family);
		err = afinfo ? afinfo->fill_dst(dst_prev, dev) : -EAFNOSUPPORT;
		afinfo.reset();
		if (err)
			goto free_dst;
		// Each element records the room for itself and all those below it. With header lengths 20
		// and 30 the first element gets 50 and the second 30.
		dst_prev->extra_header_len = static_cast<u16>(header_len);
		dst_prev->extra_trailer_len = static_cast<u16>(trailer_len);
		header_len -= xdst->u.d.xfrm_state_ref->props.header_len;
		trailer_len -= xdst->u.d.xfrm_state_ref->props.trailer_len;
	}
	return dst0;

put_states:
	// Only states from i on are put; the earlier ones belong to elements and are left to the
	// release of the bundle.
	for (; i < nx; i++)
		xfrm_state_put(xfrm[i]);
free_dst:
	if (dst0)
		__dst_free(dst0);
	return ERR_PTR<dst>(err);
}

bool xfrm_state_addr_cmp(const xfrm_tmpl* tmpl, const xfrm_state* x, u16 family)
{
	// True when the addresses differ, in the manner of memcmp.
	return !xfrm_addr_equal(tmpl->id.daddr, x->id.daddr, family) ||
		!xfrm_addr_equal(tmpl->saddr, x->props.saddr, family);
}

bool xfrm_state_ok(const xfrm_tmpl* tmpl, const xfrm_state* x, u16 family)
{
	// A state in use by tunnels can satisfy only an optional template, and then by its endpoints
	// alone.
	if (atomic_read(&x->tunnel_users))
		return tmpl->optional && !xfrm_state_addr_cmp(tmpl, x, tmpl->encap_family);
	// A zero SPI or request id in the template accepts any value. Endpoints are compared for
	// non-transport modes only.
	return x->id.proto == tmpl->id.proto && (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
		(x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
		(tmpl->allalgs || (tmpl->aalgos & (1u << x->props.aalgo)) ||
			!xfrm_id_proto_match(tmpl->id.proto, IPSEC_PROTO_ANY)) &&
		!(x->props.mode != XFRM_MODE_TRANSPORT && xfrm_state_addr_cmp(tmpl, x, family));
}

// The position after the SA that satisfies the template, `start` for a
// skipped optional template, -1 for a mandatory one that found nothing,
// or -2 - i when the non-transport SA at i stopped the search.
int xfrm_policy_ok(const xfrm_tmpl* tmpl, const sec_path* sp, int start, u16 family)
{
	int idx = start;
	if (tmpl->optional) {
		if (tmpl->mode == XFRM_MODE_TRANSPORT)
			return start;
	} else {
		start = -1;
	}
	for (; idx < sp->len; idx++) {
		if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
			return ++idx;
		// A search may pass over transport SAs but not over a tunnel. For a mandatory template
		// with start 0 and an unmatched tunnel at position 1 the result is -3, from which the
		// caller recovers 1. An optional template keeps its start and is skipped.
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			if (start == -1)
				start = -2 - idx;
			break;
		}
	}
	return start;
}

bool secpath_has_nontransport(const sec_path* sp, int k, int* idxp)
{
	// The position is stored only when one is found; otherwise the caller's value stays.
	for (; k < sp->len; k++)
		if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT) {
			*idxp = k;
			return true;
		}
	return false;
}

void xfrm_secpath_reject(int idx, skbuff* skb, const flowi* fl)
{
	// A negative index means that no single SA is to blame, and nobody is told.
	if (idx < 0 || !skb->sec_path || idx >= skb->sec_path->len)
		return;
	xfrm_state* x = skb->sec_path->xvec[idx];
	if (x->type && x->type->reject)
		(void)x->type->reject(x, skb, fl);
}

void xfrm_free_bundle_list(dst* list)
{
	while (list) {
		dst* d = list;
		list = d->next;
		__dst_free(d);
	}
}

// Unlinks the bundles the test picks from every policy, then frees them.
template <typename Test>
void xfrm_prune_bundles(net_namespace* net, Test test)
{
	dst* gc_list = nullptr;
	{
		bh_guard bh;
		read_lock_guard g(&xfrm_policy_lock);
		// The global lock keeps the list of policies still, and each policy's own lock is taken
		// inside it. Picked bundles are chained through their now unused next link and freed after
		// both locks are dropped.
		for (list_head* p = xfrm_ns(net)->policy_all.next; p != &xfrm_ns(net)->policy_all; p = p->next) {
			xfrm_walk_entry* w = container_of(p, &xfrm_walk_entry::all);
			// Tested before the entry is treated as a policy.
			if (w->dead)
				continue;
			xfrm_policy* pol = container_of(w, &xfrm_policy::walk);
			write_lock_guard pg(&pol->lock);
			// Points at the link to the current bundle. After an unlink it stays put, because the
			// same link already leads to the next candidate.
			dst** dstp = &pol->bundles;
			while (dst* d = *dstp) {
				if (test(d)) {
					*dstp = d->next;
					d->next = gc_list;
					gc_list = d;
				} else {
					dstp = &d->next;
				}
			}
		}
	}
	xfrm_free_bundle_list(gc_list);
}

int xfrm_dev_event(notifier*, unsigned long event, void*)
{
	if (event == NETDEV_DOWN)
		xfrm_prune_bundles(&init_net, [](dst* d) { return stale_bundle(d); });
	return NOTIFIER_RESULT_DONE;
}

notifier xfrm_dev_notifier = { xfrm_dev_event, nullptr, 0 };

int __init xfrm_bundle_init()
{
	// A failure is only logged: bundles still work, since they are checked on use, but stale ones
	// are not swept when a device goes down.
	if (register_netdevice_notifier(&xfrm_dev_notifier))
		printk(KERN_ERR "xfrm: no device notifier\n");
	return 0;
}
subsys_initcall(xfrm_bundle_init);

} // namespace

kmem_cache* xfrm_dst_cache()
{
	// Created on the first call and shared afterwards; if the creation failed, the next call tries
	// again.
	if (!xfrm_dst_cachep)
		xfrm_dst_cachep = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_dst), 0, SLAB_HW_ALIGN, nullptr);
	return xfrm_dst_cachep;
}

dst* xfrm_dst_check(dst* d, u32)
{
	// Bundle elements are created with obsolete -1, so they come here on each check and survive as
	// long as the whole bundle is valid.
	if (d->obsolete < 0 && !stale_bundle(d))
		return d;
	return nullptr;
}

dst* xfrm_negative_advice(dst* d)
{
	// True for every bundle built here, because of that -1. The caller loses its reference and has
	// to look the route up again.
	if (d && d->obsolete) {
		dst_release(d);
		return nullptr;
	}
	return d;
}

void xfrm_link_failure(skbuff*) {}

void xfrm_policy_free_bundles(xfrm_policy* pol)
{
	dst* list;
	{
		bh_guard bh;
		// The list is detached under the lock and freed outside it, so the lock is not held while
		// bundles are torn down.
		write_lock_guard g(&pol->lock);
		list = pol->bundles;
		pol->bundles = nullptr;
	}
	xfrm_free_bundle_list(list);
}

void xfrm_policy_shadowed_bundles(list_head* chain, xfrm_policy* from)
{
	// Starts after from, which keeps its own bundles, and ends at the chain's head. The chain is
	// not locked here, so the caller must keep it stable.
	for (list_head* p = from->bydst.next; p != chain; p = p->next) {
		xfrm_policy* pol = container_of(p, &xfrm_policy::bydst);
		dst* list;
		{
			write_lock_guard g(&pol->lock);
			list = pol->bundles;
			pol->bundles = nullptr;
		}
		xfrm_free_bundle_list(list);
	}
}

void __xfrm_garbage_collect(net_namespace* net)
{
	// Since the policy's list takes no reference, a count of zero means that nobody uses the
	// bundle.
	xfrm_prune_bundles(net, [](dst* d) { return !atomic_read(&d->refcount); });
}

unsigned xfrm_bundle_elements(u16 family)
{
	auto afinfo = xfrm_policy_get_afinfo(family);
	if (!afinfo)
		return 0;
	unsigned n = static_cast<unsigned>(atomic_read(&afinfo->dst_ops->entries));
	return n;
}

// Returns 1 for a usable bundle and 0 for a stale one. The argument must be the bundle's first
// element, as the path is checked through it and the MTU update ends at it.
int xfrm_bundle_ok(xfrm_policy*, xfrm_dst* first, const flowi* fl, u16 family, int strict)
{
	dst* d = &first->u.d;
	if (!dst_check(d->path, first->path_cookie) || (d->device && !netif_running(d->device)))
		return 0;
	xfrm_dst* last = nullptr;
	do {
		xfrm_dst* xdst = xfrm_dst_of(d);
		xfrm_state* x = d->xfrm_state_ref;
		// Checked only when the caller brings a flow.
		if (fl && !xfrm_selector_match(&x->sel, fl, family))
			return 0;
		if (x->km.state != XFRM_STATE_VALID)
			return 0;
		// The state has changed since the bundle was built from it.
		if (xdst->genid != x->genid)
			return 0;
		// Outside tunnels the SA's endpoints are those of the flow, so they must agree; an unset
		// source on either side accepts the other.
		if (strict && fl && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL)) {
			xfrm_address fd = flow_daddr(fl), fs = flow_saddr(fl);
			if (!xfrm_addr_equal(x->id.daddr, fd, family))
				return 0;
			if (!xfrm_addr_any(x->props.saddr, family) && !xfrm_addr_any(fs, family) &&
			    !xfrm_addr_equal(x->props.saddr, fs, family))
				return 0;
		}
		u32 mtu = dst_mtu(d->child);
		// The walk goes downwards, so last ends as the lowest element that saw a change. With
		// three elements and a change at the second, the second and the first are recomputed and
		// the third is left alone.
		if (xdst->child_mtu_cached != mtu) {
			last = xdst;
			xdst->child_mtu_cached = mtu;
		}
		if (!dst_check(xdst->route, xdst->route_cookie))
			return 0;
		mtu = dst_mtu(xdst->route);
		if (xdst->route_mtu_cached != mtu) {
			last = xdst;
			xdst->route_mtu_cached = mtu;
		}
		d = d->child;
	} while (d->xfrm_state_ref);
	if (!last)
		return 1;
	// Recompute from the lowest changed element up to the first; above
	// the first bundle element `next` links the parents.
	u32 mtu = last->child_mtu_cached;
	for (;;) {
		d = &last->u.d;
		{
			bh_guard bh;
			mtu = xfrm_state_mtu(d->xfrm_state_ref, static_cast<int>(mtu));
		}
		if (mtu > last->route_mtu_cached)
			mtu = last->route_mtu_cached;
		d->metrics[RTAX_MTU - 1] = mtu;
		// Must stop here: the first element's next link leads to another bundle of the policy, not
		// to a parent.
		if (last == first)
			break;
		last = xfrm_dst_of(last->u.d.next);
		last->child_mtu_cached = mtu;
	}
	return 1;
}

void xfrm_dst_ifdown(dst* d, net_device* dev)
{
	net_device* lo = init_net.loopback_dev;
	// Moves the elements below d from the vanishing device to loopback, each with its device
	// reference. The element d itself is not touched, and the walk ends at the plain route or at
	// another device.
	while ((d = d->child) && d->xfrm_state_ref && d->device == dev) {
		d->device = lo;
		netdev_ref_get(lo);
		netdev_ref_put(dev);
	}
}

int __xfrm_decode_session(skbuff* skb, flowi* fl, u16 family, int reverse)
{
	auto afinfo = xfrm_policy_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	afinfo->decode_session(skb, fl, reverse);
	return 0;
}

// On success *dstp holds the plain route or a bundle. On an error the plain route is released and
// *dstp is null, except for -EREMOTE, which leaves the route with the caller.
int __xfrm_lookup(net_namespace* net, dst** dstp, flowi* fl, sock* sk, int flags)
{
	dst* dst_orig = *dstp;
	u16 family;
	int err, nx;
	xfrm_state* xfrm[XFRM_MAX_DEPTH];
	policy_ref policy;
	dst* d;
	u32 genid;

restart:
	// Read before the policy lookup, so that a policy change during the wait below shows up as a
	// different number.
	genid = static_cast<u32>(atomic_read(&flow_cache_genid));
	policy.reset();
	family = dst_orig->ops->family;
	// A socket's own policy goes first; if it has none for this flow, the flow cache is asked.
	if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
		xfrm_policy* p = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
		if (IS_ERR(p)) {
			err = static_cast<int>(PTR_ERR(p));
			goto dropdst;
		}
		policy.reset(p);
	}
	if (!policy.p) {
		if ((dst_orig->dst_flags & DST_NOXFRM) || !xfrm_policy_count(net, XFRM_POLICY_OUT))
			goto nopol;
		auto* p = static_cast<xfrm_policy*>(flow_cache_lookup(net, fl, family, FLOW_DIR_OUT, xfrm_policy_resolve));
		if (IS_ERR(p)) {
			err = static_cast<int>(PTR_ERR(p));
			goto dropdst;
		}
		policy.reset(p);
	}
	if (!policy.p)
		goto nopol;

	if ((flags & XFRM_LOOKUP_ICMP) && !(policy.p->flags & XFRM_POLICY_ICMP)) {
		err = -ENOENT;
		goto dropdst;
	}
	policy.p->curlft.use_time = get_seconds();
	if (policy.p->action == XFRM_POLICY_BLOCK) {
		err = -EPERM;
		goto dropdst;
	}
	// The policy allows the flow without any transform, so the plain route stays.
	if (!policy.p->xfrm_nr)
		return 0;

	{
		auto afinfo = xfrm_policy_get_afinfo(family);
		if (!afinfo) {
			err = -EAFNOSUPPORT;
			goto dropdst;
		}
		d = afinfo->find_bundle(fl, policy.p);
	}
	if (IS_ERR(d)) {
		err = static_cast<int>(PTR_ERR(d));
		goto dropdst;
	}
	if (d)
		goto found;

	nx = xfrm_tmpl_resolve(net, policy.p, fl, xfrm, family);
	if (nx == -EAGAIN) {
		if (xfrm_ns_tunables(net)->larval_drop) {
			// The caller puts a one-shot blackhole route in while the key
			// manager negotiates.
			return -EREMOTE;
		}
		if (!(flags & XFRM_LOOKUP_WAIT)) {
			err = -EAGAIN;
			goto dropdst;
		}
		{
			// On the key manager's queue before the templates are resolved
			// once more: a state added after the first try wakes this task
			// instead of nobody. The resolution runs under the state lock
			// and does not sleep, so the wait stays armed across it.
			wait_queue w;
			init_wait(&w);
			prepare_to_wait(xfrm_km_waitq(net), &w, TASK_INTERRUPTIBLE);
			nx = xfrm_tmpl_resolve(net, policy.p, fl, xfrm, family);
			// Sleeps only if the second try still lacks a state and no signal is pending.
			if (nx == -EAGAIN && !signal_pending(current))
				schedule();
			finish_wait(xfrm_km_waitq(net), &w);
		}
		if (nx == -EAGAIN)
			nx = xfrm_tmpl_resolve(net, policy.p, fl, xfrm, family);
		if (nx == -EAGAIN && signal_pending(current)) {
			err = -ERESTART;
			goto dropdst;
		}
		// Even a successful resolution is dropped if policies changed meanwhile, because it may
		// belong to a policy that no longer applies. Its states are put before starting over.
		if (nx == -EAGAIN || genid != static_cast<u32>(atomic_read(&flow_cache_genid))) {
			if (nx > 0)
				while (--nx >= 0)
					xfrm_state_put(xfrm[nx]);
			goto restart;
		}
	}
	if (nx < 0) {
		err = nx;
		goto dropdst;
	}
	// Every template was optional and skipped, so the plain route stays.
	if (nx == 0)
		return 0;

	d = xfrm_bundle_create(net, policy.p, xfrm, nx, fl, dst_orig);
	if (IS_ERR(d)) {
		err = static_cast<int>(PTR_ERR(d));
		goto dropdst;
	}
	{
		bh_guard bh;
		write_lock_guard g(&policy.p->lock);
		// The policy may have died or a state changed while the bundle was built without the lock.
		// A bundle added to a dead policy would be passed over by xfrm_prune_bundles.
		if (policy.p->walk.dead || stale_bundle(d)) {
			g.unlock();
			__dst_free(d);
			err = -EHOSTUNREACH;
			goto dropdst;
		}
		d->next = policy.p->bundles;
		policy.p->bundles = d;
		// The caller's reference; the list holds none, so that an unused
		// bundle can be pruned.
		dst_ref_get(d);
	}
found:
	*dstp = d;
	// The bundle holds its own references to the route, so the caller's original one can go.
	dst_release(dst_orig);
	return 0;

dropdst:
	dst_release(dst_orig);
	*dstp = nullptr;
	return err;

nopol:
	if (flags & XFRM_LOOKUP_ICMP) {
		err = -ENOENT;
		goto dropdst;
	}
	return 0;
}

int xfrm_lookup(net_namespace* net, dst** dstp, flowi* fl, sock* sk, int flags)
{
	int err = __xfrm_lookup(net, dstp, fl, sk, flags);
	// For callers that install no blackhole route: the route is dropped here, so that every error
	// leaves *dstp null.
	if (err == -EREMOTE) {
		dst_release(*dstp);
		*dstp = nullptr;
		err = -EAGAIN;
	}
	return err;
}

// Returns 1 to accept the packet and 0 to refuse it; errors during a lookup refuse as well.
int __xfrm_policy_check(sock* sk, int dir, skbuff* skb, u16 family)
{
	net_namespace* net = &init_net;
	// Bits above the direction ask for the flow to be decoded with its ends exchanged.
	int reverse = dir & ~XFRM_POLICY_MASK;
	dir &= XFRM_POLICY_MASK;
	flowi fl;
	int xerr_idx = -1;
	if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
		return 0;
	if (sec_path* sp = skb->sec_path)
		for (int i = sp->len - 1; i >= 0; i--)
			if (!xfrm_selector_match(&sp->xvec[i]->sel, &fl, family))
				return 0;

	policy_ref pol;
	if (sk && sk->sk_policy[dir]) {
		xfrm_policy* p = xfrm_sk_policy_lookup(sk, dir, &fl);
		if (IS_ERR(p))
			return 0;
		pol.reset(p);
	}
	if (!pol.p) {
		auto* p = static_cast<xfrm_policy*>(flow_cache_lookup(net, &fl, family, static_cast<u8>(dir),
			xfrm_policy_resolve));
		if (IS_ERR(p))
			return 0;
		pol.reset(p);
	}
	// With no policy, a packet that came through a non-transport SA is refused, while plain or
	// transport-protected traffic passes.
	if (!pol.p) {
		if (skb->sec_path && secpath_has_nontransport(skb->sec_path, 0, &xerr_idx)) {
			xfrm_secpath_reject(xerr_idx, skb, &fl);
			return 0;
		}
		return 1;
	}
	pol.p->curlft.use_time = get_seconds();
	if (pol.p->action != XFRM_POLICY_ALLOW || pol.p->xfrm_nr >= XFRM_MAX_DEPTH) {
		if (pol.p->action != XFRM_POLICY_ALLOW)
			xfrm_secpath_reject(xerr_idx, skb, &fl);
		return 0;
	}
	// Stands in for a missing security path, so an unprotected packet takes the same route:
	// mandatory templates fail on it and optional ones are skipped.
	static const sec_path empty = {};
	const sec_path* sp = skb->sec_path ? skb->sec_path : &empty;
	int k = 0;
	// Templates are in output order and SAs in the order they were removed on input, so the last
	// template is compared first. For templates transport, tunnel and a path of tunnel, transport,
	// k goes from 0 to 1 to 2.
	for (int i = pol.p->xfrm_nr - 1; i >= 0; i--) {
		k = xfrm_policy_ok(&pol.p->xfrm_vec[i], sp, k, family);
		if (k < 0) {
			if (k < -1)
				xerr_idx = -(2 + k);
			xfrm_secpath_reject(xerr_idx, skb, &fl);
			return 0;
		}
	}
	// A non-transport SA left over after the last template was not demanded by the policy, so the
	// packet is refused.
	if (secpath_has_nontransport(sp, k, &xerr_idx)) {
		xfrm_secpath_reject(xerr_idx, skb, &fl);
		return 0;
	}
	return 1;
}

int __xfrm_route_forward(skbuff* skb, u16 family)
{
	flowi fl;
	if (__xfrm_decode_session(skb, &fl, family, 0) < 0)
		return 0;
	// Returns 1 to forward. No flags are passed, so the lookup does not wait: a packet whose SA is
	// still being negotiated gets 0 and loses its route.
	return xfrm_lookup(&init_net, &skb->dst, &fl, nullptr, 0) == 0;
}

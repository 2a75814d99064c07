// FIB route information records: creation, sharing through the content
// hash, release, matching of lookups against a prefix's aliases, dead
// marking when addresses or devices go, and route messages.
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/interrupt.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Builds the records that hold a route's nexthop, metrics and preferred source, and answers
// questions about them. fib_info_create validates a configuration, resolves its nexthop and either
// reuses an equal record or links the new one into up to three hash tables: by content, by
// preferred source and by device. The two dead-marking functions walk the latter two tables and
// set RTNH_F_DEAD, which fib_semantic_match then skips. Tree uses are counted in fib_treeref and
// holders in fib_clntref, so a record can leave the tables while a lookup result still refers to
// it.
const fib_prop fib_props[RTN_MAX + 1] = {
	{ 0, RT_SCOPE_NOWHERE },            // RTN_UNSPEC
	{ 0, RT_SCOPE_UNIVERSE },           // RTN_UNICAST
	{ 0, RT_SCOPE_HOST },               // RTN_LOCAL
	{ 0, RT_SCOPE_LINK },               // RTN_BROADCAST
	{ 0, RT_SCOPE_LINK },               // RTN_ANYCAST
	{ 0, RT_SCOPE_UNIVERSE },           // RTN_MULTICAST
	{ -EINVAL, RT_SCOPE_UNIVERSE },     // RTN_BLACKHOLE
	{ -EHOSTUNREACH, RT_SCOPE_UNIVERSE },   // RTN_UNREACHABLE
	{ -EACCES, RT_SCOPE_UNIVERSE },     // RTN_PROHIBIT
	{ -EAGAIN, RT_SCOPE_UNIVERSE },     // RTN_THROW
	{ -EINVAL, RT_SCOPE_NOWHERE },      // RTN_NAT
	{ -EINVAL, RT_SCOPE_NOWHERE },      // RTN_XRESOLVE
};

namespace {

constexpr unsigned DEVINDEX_HASHSIZE = 256;
// Holds each linked record once, chained by fib_info_hashfn. The fields that function reads must
// not change while a record is linked, or fib_find_info would search the wrong chain.
list_head* fib_info_hash;
// Holds only records with a nonzero fib_prefsrc, keyed by that address.
list_head* fib_info_laddrhash;
// Bucket count shared by the two tables above: zero before the first creation, then a power of
// two, which the hash masks rely on.
unsigned fib_hash_size;
// Counts allocated records, including one still being built and one already unlinked but not yet
// freed.
unsigned fib_info_cnt;
list_head fib_info_devhash[DEVINDEX_HASHSIZE];
bool devhash_ready;

// An empty list head points to itself, so the zeroed static array is not usable until this has
// run. Each function here that walks or fills the device table calls it first, directly or, for
// release, through the earlier creation.
void ensure_devhash()
{
	if (devhash_ready)
		return;
	for (auto& h : fib_info_devhash)
		INIT_LIST_HEAD(&h);
	devhash_ready = true;
}

// Folds the higher bytes into the low one. Indexes 3 and 258 both land in bucket 3 (258 ^ 1 = 259,
// low byte 3), so walkers of a chain must still compare the device itself.
unsigned fib_devindex_hashfn(unsigned v) { return (v ^ (v >> 8) ^ (v >> 16)) & (DEVINDEX_HASHSIZE - 1); }

// Uses only fields that fib_find_info also compares, so equal records meet in one chain. With one
// nexthop, protocol 4, device 2 and the rest zero, 1 ^ 4 ^ 2 gives 7, which is bucket 7 in a table
// of 8. The dead flags are left out because they change while the record is linked.
unsigned fib_info_hashfn(const fib_info* fi)
{
	unsigned mask = fib_hash_size - 1;
	unsigned v = fi->fib_nhs ^ fi->fib_protocol ^ fi->fib_prefsrc ^ fi->fib_priority;
	v ^= fib_devindex_hashfn(fi->fib_nh.nh_oif);
	return (v ^ (v >> 7) ^ (v >> 12)) & mask;
}

unsigned fib_laddr_hashfn(u32 val)
{
	unsigned mask = fib_hash_size - 1;
	return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

// Small tables come from the slab and larger ones from whole pages. fib_hash_free picks the
// matching release by the same size test, so it must be given the same byte count.
list_head* fib_hash_alloc(unsigned bytes)
{
	void* p;
	if (bytes <= PAGE_SIZE)
		p = kzalloc(bytes, GFP_KERNEL);
	else if ((p = alloc_pages_exact(bytes, GFP_KERNEL)))
		memset(p, 0, bytes);
	return static_cast<list_head*>(p);
}

void fib_hash_free(list_head* h, unsigned bytes)
{
	if (!h)
		return;
	if (bytes <= PAGE_SIZE)
		kfree(h);
	else
		free_pages_exact(h, bytes);
}

// Takes ownership of both new arrays, relinks every record into them and frees the old arrays. On
// the first call the old size is zero and the old pointers are null, so nothing is moved or freed.
void fib_hash_move(list_head* new_info, list_head* new_laddr, unsigned new_size)
{
	unsigned old_size = fib_hash_size;
	list_head* old_info = fib_info_hash;
	list_head* old_laddr = fib_info_laddrhash;
	for (unsigned i = 0; i < new_size; i++) {
		INIT_LIST_HEAD(&new_info[i]);
		INIT_LIST_HEAD(&new_laddr[i]);
	}
	bh_guard bh;
	// The size must change before the loop, because both hash functions take their mask from it
	// and the records have to land in buckets of the new tables.
	fib_hash_size = new_size;
	for (unsigned i = 0; i < old_size; i++) {
		list_head* h = &old_info[i];
		while (!list_empty(h)) {
			fib_info* fi = container_of(h->next, &fib_info::fib_hash);
			list_del(&fi->fib_hash);
			list_add(&fi->fib_hash, &new_info[fib_info_hashfn(fi)]);
		}
		h = &old_laddr[i];
		while (!list_empty(h)) {
			fib_info* fi = container_of(h->next, &fib_info::fib_lhash);
			list_del(&fi->fib_lhash);
			list_add(&fi->fib_lhash, &new_laddr[fib_laddr_hashfn(fi->fib_prefsrc)]);
		}
	}
	fib_info_hash = new_info;
	fib_info_laddrhash = new_laddr;
	(void)bh;
	fib_hash_free(old_info, old_size * sizeof(list_head));
	fib_hash_free(old_laddr, old_size * sizeof(list_head));
}

// Looks for a linked record equal to a candidate whose nexthop is already resolved, since the
// device index and nexthop scope take part in the comparison. The dead bits are masked out, so a
// record marked dead still matches.
fib_info* fib_find_info(const fib_info* nfi)
{
	list_head* head = &fib_info_hash[fib_info_hashfn(nfi)];
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_info* fi = container_of(p, &fib_info::fib_hash);
		if (fi->fib_net != nfi->fib_net || fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_prefsrc == fi->fib_prefsrc &&
			nfi->fib_priority == fi->fib_priority &&
			!memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(fi->fib_metrics)) &&
			((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 &&
			nfi->fib_nh.nh_oif == fi->fib_nh.nh_oif && nfi->fib_nh.nh_gw == fi->fib_nh.nh_gw &&
			nfi->fib_nh.nh_scope == fi->fib_nh.nh_scope &&
			((nfi->fib_nh.nh_flags ^ fi->fib_nh.nh_flags) & ~RTNH_F_DEAD) == 0)
			return fi;
	}
	return nullptr;
}

// Resolves the device and scope of a nexthop. It has three cases: a gateway declared on-link, a
// gateway found by a route lookup, and no gateway at all. Once nh_dev is set it carries its own
// reference, even when an error follows, and fib_info_free drops it.
int fib_check_nh(fib_route_config* cfg, fib_info* fi, fib_nexthop* nh)
{
	if (nh->nh_gw) {
		if (nh->nh_flags & RTNH_F_ONLINK) {
			// An on-link gateway is itself reached at link scope, so the route using it must have
			// a wider scope, which means a smaller number.
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			if (inet_addr_type(cfg->fc_nlinfo_net, nh->nh_gw) != RTN_UNICAST)
				return -EINVAL;
			net_device* dev = __dev_get_by_index(cfg->fc_nlinfo_net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev_flags(dev) & IFF_UP))
				return -ENETDOWN;
			nh->nh_dev = dev;
			netdev_ref_get(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		flow_key fl = {};
		fl.daddr = nh->nh_gw;
		// The gateway must be reached by a route of narrower scope than the one being added, which
		// stops routes from resolving through each other. A universe route (0) asks for 1, which
		// is raised to link scope (253); a link route asks for 254, host scope.
		fl.key_scope = cfg->fc_scope + 1;
		if (fl.key_scope < RT_SCOPE_LINK)
			fl.key_scope = RT_SCOPE_LINK;
		fl.out_ifindex = nh->nh_oif;
		fib_lookup_result res = {};
		int err = fib_route_lookup(cfg->fc_nlinfo_net, &fl, &res);
		if (err)
			return err;
		err = -EINVAL;
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			goto out;
		// The nexthop takes over the scope and output device of the route that reaches the
		// gateway, so a configuration without a device index gets one here.
		nh->nh_scope = res.scope;
		nh->nh_oif = fib_res_oif(res);
		nh->nh_dev = fib_res_dev(res);
		if (!nh->nh_dev)
			goto out;
		// A separate reference is needed because the lookup result, which led to the device, is
		// given up just below.
		netdev_ref_get(nh->nh_dev);
		// A device that is down fails the call but stays in nh_dev with its reference, to be
		// dropped when the caller frees the record.
		err = (dev_flags(nh->nh_dev) & IFF_UP) ? 0 : -ENETDOWN;
out:
		fib_res_put(&res);
		return err;
	}
	// Without a gateway the destination is directly attached, so the device index alone decides
	// and neither of these flags is accepted.
	if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
		return -EINVAL;
	in_device* idev = inetdev_by_index(cfg->fc_nlinfo_net, nh->nh_oif);
	if (!idev)
		return -ENODEV;
	if (!(dev_flags(idev->device) & IFF_UP)) {
		in_dev_put(idev);
		return -ENETDOWN;
	}
	nh->nh_dev = idev->device;
	// Taken before in_dev_put, so the device stays held after the in_device reference is gone.
	netdev_ref_get(nh->nh_dev);
	nh->nh_scope = RT_SCOPE_HOST;
	in_dev_put(idev);
	return 0;
}

} // namespace

unsigned fib_info_count() { return fib_info_cnt; }

// Final destruction. The caller must have set fib_dead; a record without it is reported and left
// allocated. The device reference is null for error routes, which never resolve a nexthop.
void fib_info_free(fib_info* fi)
{
	if (!fi->fib_dead) {
		printk("<4>Freeing alive fib_info %p\n", static_cast<void*>(nullptr));
		return;
	}
	if (fi->fib_nh.nh_dev)
		netdev_ref_put(fi->fib_nh.nh_dev);
	fib_info_cnt--;
	kfree(fi);
}

// Drops one tree use; null is accepted. The last use unlinks the record from each table it joined,
// under the same conditions that fib_info_create used to link it.
void fib_info_release(fib_info* fi)
{
	bh_guard bh;
	if (fi && --fi->fib_treeref == 0) {
		list_del(&fi->fib_hash);
		if (fi->fib_prefsrc)
			list_del(&fi->fib_lhash);
		if (fi->fib_nh.nh_dev)
			list_del(&fi->fib_nh.nh_hash);
		// Set before the put, because fib_info_free refuses a record that is not dead. The put
		// gives back the client reference taken at creation; references taken by
		// fib_semantic_match may outlive it.
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
}

// Returns a record with one tree use added for the caller, either new or shared, or null with the
// error in errp. On success errp is not written. After allocation every failure goes through
// fib_info_free, which undoes the count and the device reference.
fib_info* fib_info_create(fib_route_config* cfg, int* errp)
{
	ensure_devhash();
	int err = -EINVAL;
	fib_info* fi = nullptr;
	// The route's scope must be at least as narrow as its type demands. A local route needs host
	// scope (254), so one given link scope (253) is refused.
	if (cfg->fc_type > RTN_MAX || fib_props[cfg->fc_type].scope > cfg->fc_scope) {
		*errp = -EINVAL;
		return nullptr;
	}
	// Grows when there is a record per bucket: sizes run 1, 2, 4, so the third creation, with two
	// records present, moves to 4 buckets. If memory is short, the old tables stay in use with
	// longer chains, and only a missing first table is an error.
	if (fib_info_cnt >= fib_hash_size) {
		unsigned new_size = fib_hash_size ? fib_hash_size << 1 : 1;
		unsigned bytes = new_size * sizeof(list_head);
		list_head* ni = fib_hash_alloc(bytes);
		list_head* nl = fib_hash_alloc(bytes);
		if (!ni || !nl) {
			fib_hash_free(ni, bytes);
			fib_hash_free(nl, bytes);
		} else {
			fib_hash_move(ni, nl, new_size);
		}
		if (!fib_hash_size) {
			*errp = -ENOBUFS;
			return nullptr;
		}
	}
	fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info), GFP_KERNEL));
	if (!fi) {
		*errp = -ENOBUFS;
		return nullptr;
	}
	// Counted before the first possible failure, because fib_info_free subtracts one on every path
	// that frees.
	fib_info_cnt++;
	INIT_LIST_HEAD(&fi->fib_hash);
	INIT_LIST_HEAD(&fi->fib_lhash);
	INIT_LIST_HEAD(&fi->fib_nh.nh_hash);
	fi->fib_net = cfg->fc_nlinfo_net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_nhs = 1;
	fi->fib_nh.nh_parent = fi;
	if (cfg->fc_mx) {
		int remaining = cfg->fc_mx_len;
		// Attribute type n is stored in slot n - 1, and fib_fill_route_msg adds the one back. Type
		// 0 is skipped; an unknown type or a payload shorter than four bytes fails with the
		// initial -EINVAL.
		for (const nlattr* nla = cfg->fc_mx; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
			int type = nla_type(nla);
			if (!type)
				continue;
			if (type > static_cast<int>(RTAX_MAX) || nla_len(nla) < 4)
				goto failure;
			fi->fib_metrics[type - 1] = nla_get_u32(nla);
		}
	}
	// A record holds exactly one nexthop, so multipath configurations are refused.
	if (cfg->fc_mp)
		goto failure;
	fi->fib_nh.nh_oif = cfg->fc_oif;
	fi->fib_nh.nh_gw = cfg->fc_gw;
	fi->fib_nh.nh_flags = cfg->fc_flags;
	// Types such as unreachable or prohibit only deliver an error. They may name neither gateway
	// nor device and skip nexthop resolution, so nh_dev stays null and the record is not linked by
	// device.
	if (fib_props[cfg->fc_type].error) {
		if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
			goto failure;
		goto link_it;
	}
	if (cfg->fc_scope > RT_SCOPE_HOST)
		goto failure;
	// Host-scope routes end on this machine, so a gateway makes no sense. Their nexthop scope of
	// nowhere is what fib_mark_dead_by_dev spares when it is not forced.
	if (cfg->fc_scope == RT_SCOPE_HOST) {
		fib_nexthop* nh = &fi->fib_nh;
		if (nh->nh_gw)
			goto failure;
		nh->nh_scope = RT_SCOPE_NOWHERE;
		nh->nh_dev = dev_get_by_index(cfg->fc_nlinfo_net, nh->nh_oif);
		err = -ENODEV;
		if (!nh->nh_dev)
			goto failure;
	} else {
		err = fib_check_nh(cfg, fi, &fi->fib_nh);
		if (err)
			goto failure;
	}
	if (fi->fib_prefsrc) {
		// The preferred source must be a local address. The exception is the local route for that
		// very address, which has to be accepted before the address can be found as local.
		if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst) {
			if (inet_addr_type(cfg->fc_nlinfo_net, fi->fib_prefsrc) != RTN_LOCAL) {
				// Set again because err now holds 0 or -ENODEV from the nexthop step.
				err = -EINVAL;
				goto failure;
			}
		}
	}
link_it:
	// Compared only now, after resolution has filled in device index and scope. On a match the new
	// record is discarded, with fib_dead set so that the free goes through, and the old one gains
	// a tree use but no client reference: all tree uses share the single one.
	if (fib_info* ofi = fib_find_info(fi)) {
		fi->fib_dead = 1;
		fib_info_free(fi);
		ofi->fib_treeref++;
		return ofi;
	}
	fi->fib_treeref++;
	atomic_inc(&fi->fib_clntref);
	{
		bh_guard bh;
		list_add(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
		if (fi->fib_prefsrc)
			list_add(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
		if (fi->fib_nh.nh_dev)
			list_add(&fi->fib_nh.nh_hash, &fib_info_devhash[fib_devindex_hashfn(fi->fib_nh.nh_dev->ifindex)]);
	}
	return fi;
failure:
	fi->fib_dead = 1;
	fib_info_free(fi);
	*errp = err;
	return nullptr;
}

// Expects aliases in falling TOS and, within one TOS, rising priority value. It returns the first
// alias at or after the wanted place: with (16,10), (16,20), (0,5), asking for TOS 16 and priority
// 15 gives (16,20), and TOS 8 gives (0,5). The result may thus differ from what was asked, and the
// caller must compare it.
fib_route_alias* fib_alias_find(list_head* fah, u8 tos, u32 prio)
{
	if (!fah)
		return nullptr;
	for (list_head* p = fah->next; p != fah; p = p->next) {
		fib_route_alias* fa = container_of(p, &fib_route_alias::fa_list);
		if (fa->fa_tos > tos)
			continue;
		if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
			return fa;
	}
	return nullptr;
}

// Returns 0 for a match and 1 for none. Zero priority, device or gateway in the configuration
// matches any value.
int fib_nexthop_match(fib_route_config* cfg, fib_info* fi)
{
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	if (cfg->fc_oif || cfg->fc_gw) {
		if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh.nh_oif) && (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh.nh_gw))
			return 0;
		return 1;
	}
	return 0;
}

// Takes the first alias in list order that fits. Returns 0 with res filled, 1 if none fits so that
// the search can go on elsewhere, or a negative error from the route type.
int fib_semantic_match(list_head* head, const flow_key* flp, fib_lookup_result* res, u32, u32, int prefixlen)
{
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_route_alias* fa = container_of(p, &fib_route_alias::fa_list);
		// An alias with TOS 0 accepts every packet; any other value must be equal.
		if (fa->fa_tos && fa->fa_tos != flp->key_tos)
			continue;
		if (fa->fa_scope < flp->key_scope)
			continue;
		fa->fa_state |= FA_S_ACCESSED;
		int err = fib_props[fa->fa_type].error;
		// Error types end the search at once, before the record is examined: an unreachable route
		// gives -EHOSTUNREACH.
		if (err)
			return err;
		fib_info* fi = fa->fa_info;
		if (fi->fib_flags & RTNH_F_DEAD)
			continue;
		switch (fa->fa_type) {
		case RTN_UNICAST:
		case RTN_LOCAL:
		case RTN_BROADCAST:
		case RTN_ANYCAST:
		case RTN_MULTICAST:
			// Inside the switch, continue still moves on to the next alias.
			if (fi->fib_nh.nh_flags & RTNH_F_DEAD)
				continue;
			if (flp->out_ifindex && flp->out_ifindex != fi->fib_nh.nh_oif)
				continue;
			res->prefixlen = prefixlen;
			res->nh_sel = 0;
			res->type = fa->fa_type;
			res->scope = fa->fa_scope;
			res->fi = fi;
			// This reference belongs to the result; the holder returns it with fib_res_put, as
			// fib_check_nh does.
			atomic_inc(&fi->fib_clntref);
			return 0;
		// Reached by RTN_UNSPEC, the one table entry without an error that is not listed above.
		default:
			printk("<4>fib_semantic_match bad type %#x\n", fa->fa_type);
			return -EINVAL;
		}
	}
	return 1;
}

u32 fib_result_prefsrc(const fib_lookup_result* res)
{
	return inet_select_addr(fib_res_dev(*res), fib_res_gw(*res), res->scope);
}

// Returns how many records use the address as preferred source, including those already dead. The
// table does not exist before the first record, and address zero is never entered in it.
int fib_mark_dead_by_addr(net_namespace* net, u32 local)
{
	if (!fib_info_laddrhash || !local)
		return 0;
	int ret = 0;
	list_head* head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_info* fi = container_of(p, &fib_info::fib_lhash);
		if (fi->fib_net != net)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

int fib_mark_dead_by_dev(net_device* dev, int force)
{
	ensure_devhash();
	int ret = 0;
	// With force the value -1 equals no nexthop scope, so every nexthop on the device dies.
	// Otherwise those with scope nowhere, set for host-scope routes, survive.
	int scope = force ? -1 : RT_SCOPE_NOWHERE;
	list_head* head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_nexthop* nh = container_of(p, &fib_nexthop::nh_hash);
		fib_info* fi = nh->nh_parent;
		if (nh->nh_dev != dev)
			continue;
		int dead = 0;
		if (nh->nh_flags & RTNH_F_DEAD)
			dead++;
		else if (nh->nh_dev == dev && nh->nh_scope != scope) {
			nh->nh_flags |= RTNH_F_DEAD;
			dead++;
		}
		// The whole record dies once all its nexthops are dead, which with one nexthop means at
		// once. Records that were dead before are counted too.
		if (dead == fi->fib_nhs) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

// Returns 0 if the default route can be used and 1 if it should be passed over. A reachable
// gateway is accepted outright, and a merely valid one only when it is not the current default
// (dflt).
int fib_default_dead_check(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt)
{
	int state = NUD_NONE;
	if (neighbour* n = neigh_lookup(&arp_tbl, &fi->fib_nh.nh_gw, fi->fib_nh.nh_dev)) {
		state = n->state;
		neigh_release(n);
	}
	if (state == NUD_REACHABLE)
		return 0;
	if ((state & NUD_VALID) && order != dflt)
		return 0;
	// Remembers a fallback for when no route is accepted. A valid neighbour replaces any earlier
	// candidate; an unresolved one counts only if nothing is stored yet and it comes after the
	// current default.
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

// Returns 0 when a live nexthop on the device uses the gateway and -1 when none does.
int fib_gateway_in_use(u32 gw, net_device* dev)
{
	ensure_devhash();
	list_head* head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_nexthop* nh = container_of(p, &fib_nexthop::nh_hash);
		if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD))
			return 0;
	}
	return -1;
}

// Writes one route message. Failed puts are merged with OR, so err only tells that something went
// wrong; the partial message is then cancelled and -EMSGSIZE returned.
int fib_fill_route_msg(skbuff* skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope, u32 dst, int dst_len,
	u8 tos, fib_info* fi, unsigned flags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, event, sizeof(rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	// The header field is one byte wide. Table 254 fits, while table 1000 shows as RT_TABLE_COMPAT
	// and its real number is in RTA_TABLE.
	rtm->rtm_table = tb_id < 256 ? tb_id : RT_TABLE_COMPAT;
	rtm->rtm_protocol = fi->fib_protocol;
	rtm->rtm_scope = scope;
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->fib_flags;
	int err = nla_put_u32(skb, RTA_TABLE, tb_id);
	// A default route has prefix length 0 and carries no destination attribute.
	if (rtm->rtm_dst_len)
		err |= nla_put(skb, RTA_DST, 4, &dst);
	if (fi->fib_priority)
		err |= nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority);
	if (!err) {
		nlattr* mx = nla_nest_start(skb, RTA_METRICS);
		if (!mx)
			err = -EMSGSIZE;
		for (unsigned i = 0; !err && i < RTAX_MAX; i++)
			if (fi->fib_metrics[i])
				err |= nla_put_u32(skb, i + 1, fi->fib_metrics[i]);
		if (!err)
			(void)nla_nest_end(skb, mx);
	}
	if (fi->fib_prefsrc)
		err |= nla_put(skb, RTA_PREFSRC, 4, &fi->fib_prefsrc);
	if (fi->fib_nh.nh_gw)
		err |= nla_put(skb, RTA_GATEWAY, 4, &fi->fib_nh.nh_gw);
	if (fi->fib_nh.nh_oif)
		err |= nla_put_u32(skb, RTA_OIF, fi->fib_nh.nh_oif);
	if (err) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

void fib_notify_route(int event, u32 key, fib_route_alias* fa, int dst_len, u32 tb_id, const fib_route_config* cfg, unsigned nlm_flags)
{
	// Without a configuration the message goes out with sequence and pid 0.
	u32 seq = cfg && cfg->fc_nlinfo_nlh ? cfg->fc_nlinfo_nlh->nlmsg_seq : 0;
	u32 pid = cfg ? cfg->fc_nlinfo_pid : 0;
	skbuff* skb = nlmsg_new(168 + 4 + 28 - NLMSG_HDRLEN, GFP_KERNEL);
	int err = -ENOBUFS;
	if (skb) {
		err = fib_fill_route_msg(skb, pid, seq, event, tb_id, fa->fa_type, fa->fa_scope, key, dst_len, fa->fa_tos,
			fa->fa_info, nlm_flags);
		if (err < 0) {
			// -EMSGSIZE here means the size passed to nlmsg_new was too small for the attributes,
			// which is a mistake in this code and not a shortage of memory.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			(void)rtnl_notify(skb, &init_net, pid, RTNLGRP_IPV4_ROUTE,
				const_cast<nlmsghdr*>(cfg ? cfg->fc_nlinfo_nlh : nullptr), GFP_KERNEL);
			return;
		}
	}
	// Listeners learn through a socket error that they missed a change, whether allocation or
	// filling failed.
	rtnl_set_sk_err(&init_net, RTNLGRP_IPV4_ROUTE, err);
}

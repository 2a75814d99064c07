// FIB hash tables: 33 zones per table, one per prefix length, each a hash
// of prefix nodes with their aliases; lookups walk the zones from the
// longest prefix; /proc/net/route.
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/dst.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/route.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/fs.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <asm/page.h>

namespace {

// Upper limit of buckets in a zone. Growth runs 16, 256, 1024 and then doubles, which reaches
// exactly this value.
constexpr unsigned FZ_MAX_DIVISOR = 2097152;

// One prefix in a zone, with its routes of different TOS, priority or type on fn_alias. The
// embedded alias spares a second allocation for the usual single route; a null fa_info in it means
// the slot is free.
struct fib_prefix_node {
	list_head fn_hash;
	list_head fn_alias;
	u32 fn_key;
	fib_route_alias fn_embedded_alias;
};

// All prefixes of one length. fz_order is that length, fz_nent counts prefix nodes rather than
// aliases, and fz_hashmask must stay fz_divisor - 1, which works because divisors are powers of
// two.
struct fib_zone {
	fib_zone* fz_next;
	list_head* fz_hash;
	int fz_nent;
	unsigned fz_divisor;
	u32 fz_hashmask;
	int fz_order;
	u32 fz_mask;
};

// fn_zones finds a zone directly by prefix length; fn_zone_list links just the zones that exist,
// longest prefix first, so the first match in a walk is the most specific.
struct fn_hash {
	fib_zone* fn_zones[33];
	fib_zone* fn_zone_list;
};

kmem_cache* fn_hash_kmem;
kmem_cache* fn_alias_kmem;
unsigned fib_hash_genid;
// Writers also disable bottom halves, because a lookup in a softirq on the same CPU would
// otherwise spin on a lock its own CPU holds. Insert and delete search without the lock, so
// changes must be serialised by the caller, as rtnl_guard does for the ioctls.
rwlock_t fib_hash_lock = {};

fn_hash* table_hash(fib_route_table* tb) { return reinterpret_cast<fn_hash*>(tb->tb_data); }

u32 fz_key(u32 dst, const fib_zone* fz) { return dst & fz->fz_mask; }

u32 fn_hash_idx(const fib_zone* fz, u32 key)
{
	u32 h = ntohl(key);
	// Zone 0 needs its own case, as shifting a 32-bit value by 32 is undefined.
	if (fz->fz_order)
		h >>= 32 - fz->fz_order;
	else
		h = 0;
	h ^= h >> 20;
	h ^= h >> 10;
	h ^= h >> 5;
	return h & fz->fz_hashmask;
}

// Small arrays come from kzalloc, larger ones from whole pages; fz_hash_free repeats the same size
// test, so the two must change together. With 4 KiB pages and 16-byte heads, 256 buckets still use
// kzalloc. Returns null on failure.
list_head* fz_hash_alloc(unsigned divisor)
{
	unsigned bytes = divisor * sizeof(list_head);
	void* p = bytes <= PAGE_SIZE ? kzalloc(bytes, GFP_KERNEL) : alloc_pages_exact(bytes, GFP_KERNEL);
	auto* h = static_cast<list_head*>(p);
	if (h)
		for (unsigned i = 0; i < divisor; i++)
			INIT_LIST_HEAD(&h[i]);
	return h;
}

void fz_hash_free(list_head* h, unsigned divisor)
{
	unsigned bytes = divisor * sizeof(list_head);
	if (bytes <= PAGE_SIZE)
		kfree(h);
	else
		free_pages_exact(h, bytes);
}

// Grows a zone and moves its nodes over. Being unable to grow is not an error: the zone keeps
// working with its old array and longer chains.
void fn_rehash_zone(fib_zone* fz)
{
	unsigned new_divisor;
	switch (fz->fz_divisor) {
	case 16:
		new_divisor = 256;
		break;
	case 256:
		new_divisor = 1024;
		break;
	default:
		if ((fz->fz_divisor << 1) > FZ_MAX_DIVISOR) {
			printk("<2>route.c: bad divisor %d!\n", fz->fz_divisor);
			return;
		}
		new_divisor = fz->fz_divisor << 1;
		break;
	}
	// Allocated before the lock is taken, since GFP_KERNEL may sleep.
	list_head* ht = fz_hash_alloc(new_divisor);
	if (!ht)
		return;
	list_head* old_ht = fz->fz_hash;
	unsigned old_divisor = fz->fz_divisor;
	{
		bh_guard bh;
		write_lock_guard g(&fib_hash_lock);
		// The mask must change before the loop, because fn_hash_idx uses it to place nodes in the
		// new array. Readers are locked out until fz_hash matches it again.
		fz->fz_hashmask = new_divisor - 1;
		fz->fz_divisor = new_divisor;
		for (unsigned i = 0; i < old_divisor; i++) {
			while (!list_empty(&old_ht[i])) {
				fib_prefix_node* f = container_of(old_ht[i].next, &fib_prefix_node::fn_hash);
				list_del(&f->fn_hash);
				list_add(&f->fn_hash, &ht[fn_hash_idx(fz, f->fn_key)]);
			}
		}
		fz->fz_hash = ht;
		fib_hash_genid++;
	}
	// No reader can still be in the old array: readers hold the lock for their whole walk, and the
	// pointer was exchanged under it.
	fz_hash_free(old_ht, old_divisor);
}

// Creates the zone for prefix length z and links it in descending order. The array is complete
// before linking, so readers do not meet a half-built zone. Returns null if memory runs out.
fib_zone* fn_new_zone(fn_hash* table, int z)
{
	auto* fz = static_cast<fib_zone*>(kzalloc(sizeof(fib_zone), GFP_KERNEL));
	if (!fz)
		return nullptr;
	// Zone 0 can hold just one prefix, so one bucket is enough.
	fz->fz_divisor = z ? 16 : 1;
	fz->fz_hashmask = fz->fz_divisor - 1;
	fz->fz_hash = fz_hash_alloc(fz->fz_divisor);
	if (!fz->fz_hash) {
		kfree(fz);
		return nullptr;
	}
	fz->fz_order = z;
	fz->fz_mask = inet_make_mask(z);
	int i;
	// Finds the nearest longer zone. With zones 32, 24 and 0 present, adding 16 stops at 24 and
	// links the new zone between 24 and 0; if there is none, the zone becomes the head of the
	// list.
	for (i = z + 1; i <= 32; i++)
		if (table->fn_zones[i])
			break;
	bh_guard bh;
	write_lock_guard g(&fib_hash_lock);
	if (i > 32) {
		fz->fz_next = table->fn_zone_list;
		table->fn_zone_list = fz;
	} else {
		fz->fz_next = table->fn_zones[i]->fz_next;
		table->fn_zones[i]->fz_next = fz;
	}
	table->fn_zones[z] = fz;
	fib_hash_genid++;
	return fz;
}

// The key must already be masked to the zone's length, since it is compared whole.
fib_prefix_node* fib_find_node(fib_zone* fz, u32 key)
{
	list_head* head = &fz->fz_hash[fn_hash_idx(fz, key)];
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_prefix_node* f = container_of(p, &fib_prefix_node::fn_hash);
		if (f->fn_key == key)
			return f;
	}
	return nullptr;
}

// Drops the alias's hold on its route. The embedded alias is merely marked free, because its
// memory belongs to the node; others go back to their cache. The alias must be unlinked already,
// and f must still exist.
void fn_free_alias(fib_route_alias* fa, fib_prefix_node* f)
{
	fib_info_release(fa->fa_info);
	if (fa == &f->fn_embedded_alias)
		fa->fa_info = nullptr;
	else
		kmem_cache_free(fn_alias_kmem, fa);
}

// After the last alias this yields the list head in disguise, so loops compare &a->fa_list with
// the head before reading any other field.
fib_route_alias* fa_next(fib_route_alias* fa) { return container_of(fa->fa_list.next, &fib_route_alias::fa_list); }

// Longest-prefix match: the destination is masked anew for each zone. Returns 0 on a match, a
// negative error, or 1 if no zone matched.
int fib_hash_lookup(fib_route_table* tb, const flow_key* flp, fib_lookup_result* res)
{
	fn_hash* t = table_hash(tb);
	read_lock_guard g(&fib_hash_lock);
	for (fib_zone* fz = t->fn_zone_list; fz; fz = fz->fz_next) {
		u32 k = fz_key(flp->daddr, fz);
		list_head* head = &fz->fz_hash[fn_hash_idx(fz, k)];
		for (list_head* p = head->next; p != head; p = p->next) {
			fib_prefix_node* f = container_of(p, &fib_prefix_node::fn_hash);
			if (f->fn_key != k)
				continue;
			// A positive result means the prefix fits but none of its aliases does, and the search
			// goes on to shorter prefixes. Zero or a negative value ends it, so an unreachable
			// route hides broader ones.
			int err = fib_semantic_match(&f->fn_alias, flp, res, f->fn_key, fz->fz_mask, fz->fz_order);
			if (err <= 0)
				return err;
		}
	}
	return 1;
}

// Chooses among equivalent default routes when some gateways look dead. Candidates share the scope
// of res and are unicast with a link-scope gateway; order numbers them from 0, and tb_default
// remembers the number chosen last.
void fib_hash_select_default(fib_route_table* tb, const flow_key* flp, fib_lookup_result* res)
{
	fn_hash* t = table_hash(tb);
	fib_zone* fz = t->fn_zones[0];
	if (!fz)
		return;
	fib_info* fi = nullptr;
	fib_info* last_resort = nullptr;
	int order = -1, last_idx = -1;
	(void)flp;
	read_lock_guard g(&fib_hash_lock);
	list_head* head = &fz->fz_hash[0];
	for (list_head* p = head->next; p != head; p = p->next) {
		fib_prefix_node* f = container_of(p, &fib_prefix_node::fn_hash);
		for (list_head* q = f->fn_alias.next; q != &f->fn_alias; q = q->next) {
			fib_route_alias* fa = container_of(q, &fib_route_alias::fa_list);
			fib_info* next_fi = fa->fa_info;
			if (fa->fa_scope != res->scope || fa->fa_type != RTN_UNICAST)
				continue;
			if (next_fi->fib_priority > res->fi->fib_priority)
				break;
			if (!next_fi->fib_nh.nh_gw || next_fi->fib_nh.nh_scope != RT_SCOPE_LINK)
				continue;
			fa->fa_state |= FA_S_ACCESSED;
			if (!fi) {
				// The first candidate must be the route the lookup found; otherwise this alias
				// list is not the one to choose from.
				if (next_fi != res->fi)
					break;
			} else if (!fib_default_dead_check(fi, order, &last_resort, &last_idx, tb->tb_default)) {
				fib_res_put(res);
				res->fi = fi;
				atomic_inc(&fi->fib_clntref);
				tb->tb_default = order;
				return;
			}
			fi = next_fi;
			order++;
		}
	}
	// With fewer than two candidates there is no choice, so res stays as it is.
	if (order <= 0 || !fi) {
		tb->tb_default = -1;
		return;
	}
	if (!fib_default_dead_check(fi, order, &last_resort, &last_idx, tb->tb_default)) {
		fib_res_put(res);
		res->fi = fi;
		atomic_inc(&fi->fib_clntref);
		tb->tb_default = order;
		return;
	}
	// Every candidate failed the test, so the best one noted by fib_default_dead_check is used. As
	// above, res gives up its old reference and takes one on the new route.
	if (last_idx >= 0) {
		fib_res_put(res);
		res->fi = last_resort;
		if (last_resort)
			atomic_inc(&last_resort->fib_clntref);
	}
	tb->tb_default = last_idx;
}

// Adds or replaces a route. fib_info_create hands over a reference that ends up in an alias on
// success and is released at out on every later failure.
int fib_hash_insert(fib_route_table* tb, fib_route_config* cfg)
{
	fn_hash* table = table_hash(tb);
	if (cfg->fc_dst_len > 32)
		return -EINVAL;
	fib_zone* fz = table->fn_zones[cfg->fc_dst_len];
	if (!fz && !(fz = fn_new_zone(table, cfg->fc_dst_len)))
		return -ENOBUFS;
	u32 key = 0;
	if (cfg->fc_dst) {
		if (cfg->fc_dst & ~fz->fz_mask)
			return -EINVAL;
		key = fz_key(cfg->fc_dst, fz);
	}
	int err;
	fib_info* fi = fib_info_create(cfg, &err);
	if (!fi)
		return err;
	// Grows once there are more than two nodes per bucket, so 16 buckets are left behind when over
	// 32 nodes exist. A zone with no more possible prefixes than buckets is not grown; length 32
	// is tested apart because 1u << 32 is undefined.
	if (fz->fz_nent > static_cast<int>(fz->fz_divisor << 1) && fz->fz_divisor < FZ_MAX_DIVISOR &&
		(cfg->fc_dst_len == 32 || (1u << cfg->fc_dst_len) > fz->fz_divisor))
		fn_rehash_zone(fz);
	fib_prefix_node* f = fib_find_node(fz, key);
	fib_route_alias* fa = f ? fib_alias_find(&f->fn_alias, cfg->fc_tos, fi->fib_priority) : nullptr;
	fib_prefix_node* new_f = nullptr;
	fib_route_alias* new_fa = nullptr;
	// An entry of the same TOS and priority exists, so the flags decide: NLM_F_EXCL refuses,
	// NLM_F_REPLACE overwrites the first of the group, and NLM_F_APPEND goes behind the group.
	// Without them the new alias goes in front.
	if (fa && fa->fa_tos == cfg->fc_tos && fa->fa_info->fib_priority == fi->fib_priority) {
		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;
		fib_route_alias* fa_first = fa;
		fib_route_alias* fa_orig = fa;
		// Look for a duplicate among the aliases of this TOS and priority.
		fib_route_alias* dup = nullptr;
		for (fib_route_alias* a = fa; &a->fa_list != &f->fn_alias; a = fa_next(a)) {
			if (a->fa_tos != cfg->fc_tos || a->fa_info->fib_priority != fi->fib_priority)
				break;
			if (a->fa_type == cfg->fc_type && a->fa_scope == cfg->fc_scope && a->fa_info == fi) {
				dup = a;
				break;
			}
		}
		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			if (dup) {
				// Replacing a route by itself succeeds with nothing to do if it is already first;
				// further back in the group it counts as a duplicate.
				err = dup == fa_first ? 0 : -EEXIST;
				goto out;
			}
			fa = fa_first;
			fib_info* fi_drop;
			u8 state;
			{
				bh_guard bh;
				write_lock_guard g(&fib_hash_lock);
				// The alias is changed in place under the lock, so readers see either the old or
				// the new route whole. The old fib_info is released after unlocking.
				fi_drop = fa->fa_info;
				fa->fa_info = fi;
				fa->fa_type = cfg->fc_type;
				fa->fa_scope = cfg->fc_scope;
				state = fa->fa_state;
				fa->fa_state &= ~FA_S_ACCESSED;
				fib_hash_genid++;
			}
			fib_info_release(fi_drop);
			// Cached routes can depend on the old entry only if it had been used, so an unused one
			// needs no cache drop.
			if (state & FA_S_ACCESSED)
				rt_cache_drop_all(cfg->fc_nlinfo_net, -1);
			fib_notify_route(RTM_NEWROUTE, key, fa, cfg->fc_dst_len, tb->tb_id, cfg, NLM_F_REPLACE);
			return 0;
		}
		if (dup)
			goto out;
		if (!(cfg->fc_nlflags & NLM_F_APPEND))
			fa = fa_orig;
		else {
			// After the last alias of this TOS and priority.
			fib_route_alias* a = fa_orig;
			while (&a->fa_list != &f->fn_alias && a->fa_tos == cfg->fc_tos &&
				a->fa_info->fib_priority == fi->fib_priority)
				a = fa_next(a);
			fa = &a->fa_list == &f->fn_alias ? nullptr : a;
		}
	}
	// Nothing was replaced, so a new entry is needed, and the caller must have allowed that.
	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;
	err = -ENOBUFS;
	if (!f) {
		new_f = static_cast<fib_prefix_node*>(kmem_cache_zalloc(fn_hash_kmem, GFP_KERNEL));
		if (!new_f)
			goto out;
		INIT_LIST_HEAD(&new_f->fn_hash);
		INIT_LIST_HEAD(&new_f->fn_alias);
		new_f->fn_key = key;
		f = new_f;
	}
	// A fresh node is zeroed, so its embedded slot is free. In an existing node the slot can be
	// free again after its alias was deleted.
	new_fa = &f->fn_embedded_alias;
	if (new_fa->fa_info) {
		new_fa = static_cast<fib_route_alias*>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
		if (!new_fa)
			goto out;
	}
	new_fa->fa_info = fi;
	new_fa->fa_tos = cfg->fc_tos;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_scope = cfg->fc_scope;
	new_fa->fa_state = 0;
	{
		bh_guard bh;
		write_lock_guard g(&fib_hash_lock);
		if (new_f)
			list_add(&new_f->fn_hash, &fz->fz_hash[fn_hash_idx(fz, key)]);
		// Before fa, or at the end of the list.
		list_head* before = fa ? &fa->fa_list : &f->fn_alias;
		// Adding at the tail relative to an element puts the alias directly before it; relative to
		// the list head, at the end.
		list_add_tail(&new_fa->fa_list, before);
		fib_hash_genid++;
	}
	if (new_f)
		fz->fz_nent++;
	rt_cache_drop_all(cfg->fc_nlinfo_net, -1);
	fib_notify_route(RTM_NEWROUTE, key, new_fa, cfg->fc_dst_len, tb->tb_id, cfg, 0);
	return 0;
out:
	if (new_f)
		kmem_cache_free(fn_hash_kmem, new_f);
	fib_info_release(fi);
	return err;
}

// Deletes the first alias that fits. Zero type, zero protocol and RT_SCOPE_NOWHERE each match
// anything, while TOS must be equal. Returns -ESRCH if nothing fits.
int fib_hash_delete(fib_route_table* tb, fib_route_config* cfg)
{
	fn_hash* table = table_hash(tb);
	if (cfg->fc_dst_len > 32)
		return -EINVAL;
	fib_zone* fz = table->fn_zones[cfg->fc_dst_len];
	if (!fz)
		return -ESRCH;
	u32 key = 0;
	if (cfg->fc_dst) {
		if (cfg->fc_dst & ~fz->fz_mask)
			return -EINVAL;
		key = fz_key(cfg->fc_dst, fz);
	}
	fib_prefix_node* f = fib_find_node(fz, key);
	fib_route_alias* fa = f ? fib_alias_find(&f->fn_alias, cfg->fc_tos, 0) : nullptr;
	if (!fa)
		return -ESRCH;
	fib_route_alias* fa_to_delete = nullptr;
	for (fib_route_alias* a = fa; &a->fa_list != &f->fn_alias; a = fa_next(a)) {
		if (a->fa_tos != cfg->fc_tos)
			break;
		fib_info* fi = a->fa_info;
		if ((!cfg->fc_type || a->fa_type == cfg->fc_type) &&
			(cfg->fc_scope == RT_SCOPE_NOWHERE || a->fa_scope == cfg->fc_scope) &&
			(!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && !fib_nexthop_match(cfg, fi)) {
			fa_to_delete = a;
			break;
		}
	}
	if (!fa_to_delete)
		return -ESRCH;
	fa = fa_to_delete;
	// Sent while the alias and its fib_info still exist, as the message is built from them.
	fib_notify_route(RTM_DELROUTE, key, fa, cfg->fc_dst_len, tb->tb_id, cfg, 0);
	bool kill_fn = false;
	{
		bh_guard bh;
		write_lock_guard g(&fib_hash_lock);
		list_del(&fa->fa_list);
		if (list_empty(&f->fn_alias)) {
			list_del(&f->fn_hash);
			kill_fn = true;
		}
		fib_hash_genid++;
	}
	if (fa->fa_state & FA_S_ACCESSED)
		rt_cache_drop_all(cfg->fc_nlinfo_net, -1);
	// Comes before freeing the node, since the alias may be the one embedded in it.
	fn_free_alias(fa, f);
	if (kill_fn) {
		kmem_cache_free(fn_hash_kmem, f);
		fz->fz_nent--;
	}
	return 0;
}

// Removes dead aliases from one bucket and returns how many. The lock is taken per removal; the
// walk itself relies on writers being serialised.
int fn_flush_list(fib_zone* fz, int idx)
{
	int found = 0;
	list_head* head = &fz->fz_hash[idx];
	for (list_head* p = head->next, *n; p != head; p = n) {
		// Both loops save the next element first, because the current one may be freed in the
		// body.
		n = p->next;
		fib_prefix_node* f = container_of(p, &fib_prefix_node::fn_hash);
		for (list_head* q = f->fn_alias.next, *qn; q != &f->fn_alias; q = qn) {
			qn = q->next;
			fib_route_alias* fa = container_of(q, &fib_route_alias::fa_list);
			fib_info* fi = fa->fa_info;
			if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
				{
					bh_guard bh;
					write_lock_guard g(&fib_hash_lock);
					list_del(&fa->fa_list);
					if (list_empty(&f->fn_alias))
						list_del(&f->fn_hash);
					fib_hash_genid++;
				}
				bool empty = list_empty(&f->fn_alias);
				fn_free_alias(fa, f);
				found++;
				if (empty) {
					kmem_cache_free(fn_hash_kmem, f);
					fz->fz_nent--;
					// The list head lived in the node just freed, so the inner loop must not test
					// it again.
					break;
				}
			}
		}
	}
	return found;
}

int fib_hash_flush(fib_route_table* tb)
{
	fn_hash* table = table_hash(tb);
	int found = 0;
	for (fib_zone* fz = table->fn_zone_list; fz; fz = fz->fz_next)
		for (int i = static_cast<int>(fz->fz_divisor) - 1; i >= 0; i--)
			found += fn_flush_list(fz, i);
	return found;
}

// Dump state: args[2] zone, args[3] bucket, args[4] alias position.
int fib_hash_dump(fib_route_table* tb, skbuff* skb, netlink_callback* cb)
{
	fn_hash* table = table_hash(tb);
	int s_m = cb->args[2];
	int m = 0;
	read_lock_guard g(&fib_hash_lock);
	for (fib_zone* fz = table->fn_zone_list; fz; fz = fz->fz_next, m++) {
		if (m < s_m)
			continue;
		// Saved bucket and alias positions belong to the zone where the last call stopped; later
		// zones start from zero.
		if (m > s_m) {
			cb->args[3] = 0;
			cb->args[4] = 0;
		}
		int s_h = cb->args[3];
		for (int h = s_h; h < static_cast<int>(fz->fz_divisor); h++) {
			if (h > s_h)
				cb->args[4] = 0;
			int s_i = cb->args[4], i = 0;
			list_head* head = &fz->fz_hash[h];
			for (list_head* p = head->next; p != head; p = p->next) {
				fib_prefix_node* f = container_of(p, &fib_prefix_node::fn_hash);
				for (list_head* q = f->fn_alias.next; q != &f->fn_alias; q = q->next, i++) {
					// The position counts aliases across all nodes of the bucket, not within one
					// prefix.
					if (i < s_i)
						continue;
					fib_route_alias* fa = container_of(q, &fib_route_alias::fa_list);
					if (fib_fill_route_msg(skb, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
						tb->tb_id, fa->fa_type, fa->fa_scope, f->fn_key, fz->fz_order, fa->fa_tos,
						fa->fa_info, NLM_F_MULTI) < 0) {
						// The alias that did not fit is recorded, so the next call sends it first;
						// -1 tells inet_dump_fib that the message is full.
						cb->args[2] = m;
						cb->args[3] = h;
						cb->args[4] = i;
						return -1;
					}
				}
			}
			cb->args[4] = 0;
		}
		cb->args[3] = 0;
	}
	cb->args[2] = m;
	return static_cast<int>(skb->len);
}

// /proc/net/route -------------------------------------------------------------------

unsigned fib_flag_trans(int type, u32 mask, const fib_info* fi)
{
	unsigned flags = RTF_UP;
	if (fi && fi->fib_nh.nh_gw)
		flags |= RTF_GATEWAY;
	if (mask == htonl(0xffffffff))
		flags |= RTF_HOST;
	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags |= RTF_REJECT;
	return flags;
}

int route_seq_show(seq_stream* seq, void*)
{
	fib_route_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
	// The header and the route lines are padded to 127 characters plus a newline, giving records
	// of 128 bytes.
	seq_printf(seq, "%-127s\n",
		"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
	if (!tb)
		return 0;
	fn_hash* table = table_hash(tb);
	read_lock_guard g(&fib_hash_lock);
	for (fib_zone* fz = table->fn_zone_list; fz; fz = fz->fz_next) {
		for (unsigned h = 0; h < fz->fz_divisor; h++) {
			list_head* head = &fz->fz_hash[h];
			for (list_head* p = head->next; p != head; p = p->next) {
				fib_prefix_node* f = container_of(p, &fib_prefix_node::fn_hash);
				for (list_head* q = f->fn_alias.next; q != &f->fn_alias; q = q->next) {
					fib_route_alias* fa = container_of(q, &fib_route_alias::fa_list);
					fib_info* fi = fa->fa_info;
					u32 mask = fz->fz_mask;
					// Flags are derived from type, mask and gateway in terms of the ioctl
					// interface, so a /32 route shows RTF_HOST and an unreachable one RTF_REJECT.
					unsigned flags = fib_flag_trans(fa->fa_type, mask, fi);
					char line[160];
					int len;
					if (fi) {
						u32 mss = fi->fib_metrics[RTAX_ADVMSS - 1];
						len = snprintf(line, sizeof(line),
							"%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
							fi->fib_nh.nh_dev ? fi->fib_nh.nh_dev->name : "*", f->fn_key,
							fi->fib_nh.nh_gw, flags, 0, 0, fi->fib_priority, mask,
							mss ? static_cast<int>(mss + 40) : 0, fi->fib_metrics[RTAX_WINDOW - 1],
							fi->fib_metrics[RTAX_RTT - 1] >> 3);
					} else {
						len = snprintf(line, sizeof(line), "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
							f->fn_key, 0, flags, 0, 0, 0, mask, 0, 0, 0);
					}
					seq_printf(seq, "%s%*s\n", line, 127 - len, "");
				}
			}
		}
	}
	return 0;
}

int route_open(inode* ino, file* f) { return single_open_net(ino, f, route_seq_show); }

const file_ops route_fops = [] {
	file_ops o = {};
	o.open = route_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release_net;
	return o;
}();

} // namespace

// Table and fn_hash share one zeroed allocation, with fn_hash starting at tb_data, so all zone
// pointers begin as null and zones are created on first insert. Returns null on failure.
fib_route_table* fib_hash_table_new(u32 id)
{
	auto* tb = static_cast<fib_route_table*>(kzalloc(sizeof(fib_route_table) + sizeof(fn_hash), GFP_KERNEL));
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	// Means that no default route has been chosen yet.
	tb->tb_default = -1;
	tb->tb_lookup = fib_hash_lookup;
	tb->tb_insert = fib_hash_insert;
	tb->tb_delete = fib_hash_delete;
	tb->tb_flush = fib_hash_flush;
	tb->tb_select_default = fib_hash_select_default;
	tb->tb_dump = fib_hash_dump;
	INIT_LIST_HEAD(&tb->tb_hlist);
	return tb;
}

void fib_hash_init()
{
	// The flag makes a failed creation fatal, so the pointers need no check. Both caches must
	// exist before the first route is inserted.
	fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(fib_prefix_node), 0, SLAB_PANIC_IF_FAILED, nullptr);
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_route_alias), 0, SLAB_PANIC_IF_FAILED, nullptr);
}

// prefixlen is used directly as an index and must be 0 to 32. A zone that was not created yet
// reports 0 buckets.
unsigned fib_hash_zone_divisor(fib_route_table* tb, int prefixlen)
{
	fib_zone* fz = table_hash(tb)->fn_zones[prefixlen];
	return fz ? fz->fz_divisor : 0;
}

int fib_route_proc_init()
{
	return proc_net_fops_create(&init_net, "route", 0444, &route_fops) ? 0 : -ENOMEM;
}

// RPC authentication: the flavour table, authenticators, the credential
// caches with their unused list and reclaim, and the dispatch of the call
// steps to a credential's methods.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/kmod.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/user_account.h>
#include <zuvex/vmscan.h>

namespace {

const rpc_auth_flavour* auth_flavors[RPC_AUTH_MAXFLAVOR] = { &authnull_flavour, &authunix_flavour };
spinlock_t rpc_authflavor_lock;
// Guards the unused list and its count; taken before a cache lock.
spinlock_t rpc_credcache_lock;
list_head cred_unused = { &cred_unused, &cred_unused };
unsigned number_cred_unused;

void rpcauth_unhash_cred_locked(rpc_cred* cred)
{
	list_del_init(&cred->hash_link);
	clear_bit(RPCAUTH_CRED_HASHED, &cred->flags);
}

// Takes each collected credential's last reference.
void rpcauth_destroy_credlist(list_head* head)
{
	while (!list_empty(head)) {
		rpc_cred* cred = list_first_entry(head, &rpc_cred::lru);
		list_del_init(&cred->lru);
		put_rpccred(cred);
	}
}

int rpcauth_shrink(int nr, gfp_t)
{
	return rpcauth_cache_shrinker(nr);
}

shrinker rpc_cred_shrinker = { rpcauth_shrink, DEFAULT_SEEKS, {}, 0 };

} // namespace

int rpcauth_register(const rpc_auth_flavour* ops)
{
	if (ops->flavor >= RPC_AUTH_MAXFLAVOR)
		return -EINVAL;
	spin_guard g(&rpc_authflavor_lock);
	if (auth_flavors[ops->flavor])
		return -EPERM;
	auth_flavors[ops->flavor] = ops;
	return 0;
}

int rpcauth_unregister(const rpc_auth_flavour* ops)
{
	if (ops->flavor >= RPC_AUTH_MAXFLAVOR)
		return -EINVAL;
	spin_guard g(&rpc_authflavor_lock);
	if (auth_flavors[ops->flavor] != ops)
		return -EPERM;
	auth_flavors[ops->flavor] = nullptr;
	return 0;
}

rpc_auth* rpcauth_create(u32 pseudoflavor, rpc_client* clnt)
{
	u32 flavor = pseudoflavor >= RPC_AUTH_MAXFLAVOR ? 6 : pseudoflavor;
	const rpc_auth_flavour* ops;
	{
		spin_guard g(&rpc_authflavor_lock);
		ops = auth_flavors[flavor];
	}
	if (!ops) {
		int ignored = request_module("rpc-auth-%u", flavor);
		(void)ignored;
		spin_guard g(&rpc_authflavor_lock);
		ops = auth_flavors[flavor];
	}
	if (!ops)
		return ERR_PTR<rpc_auth>(-EINVAL);
	rpc_auth* auth = ops->create(clnt, pseudoflavor);
	if (IS_ERR(auth))
		return auth;
	if (clnt->auth)
		rpcauth_put(clnt->auth);
	clnt->auth = auth;
	return auth;
}

void rpcauth_put(rpc_auth* auth)
{
	if (!atomic_dec_and_test(&auth->refcount))
		return;
	auth->flavour->destroy(auth);
}

void rpcauth_credcache_setup(rpc_cred_cache* cache)
{
	for (auto& h : cache->hashtable)
		INIT_LIST_HEAD(&h);
	spin_lock_init(&cache->lock);
}

int rpcauth_init_credcache(rpc_auth* auth)
{
	auto* cache = kzalloc_obj<rpc_cred_cache>(GFP_KERNEL);
	if (!cache)
		return -ENOMEM;
	rpcauth_credcache_setup(cache);
	auth->cache = cache;
	return 0;
}

void rpcauth_destroy_credcache(rpc_auth* auth)
{
	rpc_cred_cache* cache = auth->cache;
	if (!cache)
		return;
	list_head free = { &free, &free };
	{
		spin_guard g(&rpc_credcache_lock);
		spin_guard c(&cache->lock);
		for (auto& head : cache->hashtable) {
			while (!list_empty(&head)) {
				rpc_cred* cred = list_first_entry(&head, &rpc_cred::hash_link);
				get_rpccred(cred);
				if (!list_empty(&cred->lru)) {
					list_del(&cred->lru);
					number_cred_unused--;
				}
				list_add_tail(&cred->lru, &free);
				rpcauth_unhash_cred_locked(cred);
			}
		}
	}
	rpcauth_destroy_credlist(&free);
}

int rpcauth_cache_shrinker(int nr_to_scan)
{
	if (list_empty(&cred_unused))
		return 0;
	list_head free = { &free, &free };
	unsigned long now = jiffies;
	{
		spin_guard g(&rpc_credcache_lock);
		list_head* pos = cred_unused.next;
		while (pos != &cred_unused && nr_to_scan > 0) {
			rpc_cred* cred = container_of(pos, &rpc_cred::lru);
			pos = pos->next;
			// A moratorium of a minute after the last use (the release tick
			// included).
			if (test_bit(RPCAUTH_CRED_HASHED, &cred->flags) &&
			    time_after_eq(cred->expire, now - RPC_AUTH_EXPIRY_MORATORIUM) && time_before_eq(cred->expire, now))
				continue;
			list_del_init(&cred->lru);
			number_cred_unused--;
			if (atomic_read(&cred->refcount) != 0)
				continue;
			rpc_cred_cache* cache = cred->auth->cache;
			spin_guard c(&cache->lock);
			if (test_bit(RPCAUTH_CRED_HASHED, &cred->flags)) {
				get_rpccred(cred);
				list_add_tail(&cred->lru, &free);
				rpcauth_unhash_cred_locked(cred);
				nr_to_scan--;
			}
		}
	}
	rpcauth_destroy_credlist(&free);
	return static_cast<int>(number_cred_unused / 100) * sysctl_vfs_cache_pressure;
}

unsigned rpcauth_unused_count() { return number_cred_unused; }

rpc_cred* get_rpccred(rpc_cred* cred)
{
	atomic_inc(&cred->refcount);
	return cred;
}

rpc_cred* rpcauth_lookup_credcache(rpc_auth* auth, const rpc_identity* id, int flags)
{
	rpc_cred_cache* cache = auth->cache;
	u32 nr = rpc_cred_hash(id->uid);
	rpc_cred* cred = nullptr;
	{
		// Lookups take the cache lock: credentials are found and
		// unhashed under it, so a found one is still hashed.
		spin_guard c(&cache->lock);
		for (rpc_cred* entry : list_items(&cache->hashtable[nr], &rpc_cred::hash_link)) {
			if (!entry->methods->match(id, entry, flags))
				continue;
			cred = get_rpccred(entry);
			break;
		}
	}
	if (!cred) {
		rpc_cred* n = auth->flavour->create_cred(auth, id, flags);
		if (IS_ERR(n))
			return n;
		rpc_cred* dup = nullptr;
		{
			spin_guard c(&cache->lock);
			for (rpc_cred* entry : list_items(&cache->hashtable[nr], &rpc_cred::hash_link)) {
				if (!entry->methods->match(id, entry, flags))
					continue;
				cred = get_rpccred(entry);
				dup = n;
				break;
			}
			if (!cred) {
				set_bit(RPCAUTH_CRED_HASHED, &n->flags);
				list_add(&n->hash_link, &cache->hashtable[nr]);
				cred = n;
			}
		}
		if (dup)
			put_rpccred(dup);
	}
	if (test_bit(RPCAUTH_CRED_NEW, &cred->flags) && cred->methods->init && !(flags & RPCAUTH_LOOKUP_NEW)) {
		int res = cred->methods->init(auth, cred);
		if (res < 0) {
			put_rpccred(cred);
			return ERR_PTR<rpc_cred>(res);
		}
	}
	return cred;
}

rpc_cred* rpcauth_cred_lookup_current(rpc_auth* auth, int flags)
{
	const cred* c = current_cred();
	rpc_identity id = {};
	id.uid = c->fsuid;
	id.gid = c->fsgid;
	id.groups = c->groups ? get_group_info(c->groups) : nullptr;
	rpc_trace(RPCDBG_AUTH, "RPC:       looking up %s cred\n", auth->flavour->name);
	rpc_cred* ret = auth->flavour->lookup_cred(auth, &id, flags);
	if (id.groups)
		put_group_info(id.groups);
	return ret;
}

void rpcauth_init_cred(rpc_cred* cred, const rpc_identity* id, rpc_auth* auth, const rpc_cred_methods* ops)
{
	INIT_LIST_HEAD(&cred->hash_link);
	INIT_LIST_HEAD(&cred->lru);
	atomic_set(&cred->refcount, 1);
	cred->auth = auth;
	cred->methods = ops;
	cred->expire = jiffies;
	cred->magic = RPC_CRED_MAGIC;
	cred->uid = id->uid;
}

void put_rpccred(rpc_cred* cred)
{
	if (!test_bit(RPCAUTH_CRED_HASHED, &cred->flags)) {
		if (atomic_dec_and_test(&cred->refcount))
			cred->methods->destroy(cred);
		return;
	}
	{
		spin_guard g(&rpc_credcache_lock);
		if (!atomic_dec_and_test(&cred->refcount))
			return;
		if (!list_empty(&cred->lru)) {
			number_cred_unused--;
			list_del_init(&cred->lru);
		}
		if (!test_bit(RPCAUTH_CRED_UPTODATE, &cred->flags)) {
			// Out of date: unhashed and destroyed, not kept for reuse.
			rpc_cred_cache* cache = cred->auth->cache;
			bool unhashed = false;
			{
				spin_guard c(&cache->lock);
				if (atomic_read(&cred->refcount) == 0 && test_bit(RPCAUTH_CRED_HASHED, &cred->flags)) {
					rpcauth_unhash_cred_locked(cred);
					unhashed = true;
				}
			}
			if (!unhashed)
				return;
		} else if (test_bit(RPCAUTH_CRED_HASHED, &cred->flags)) {
			cred->expire = jiffies;
			list_add_tail(&cred->lru, &cred_unused);
			number_cred_unused++;
			return;
		}
	}
	cred->methods->destroy(cred);
}

void rpcauth_cred_bind(rpc_task* task, rpc_cred* cred, int flags)
{
	(void)flags;
	rpc_auth* auth = task->client ? task->client->auth : nullptr;
	if (cred) {
		cred->methods->bind(task, cred);
		return;
	}
	if (!auth) {
		task->status = -EINVAL;
		return;
	}
	rpc_cred* ret;
	if (task->flags & RPC_TASK_ROOTCREDS) {
		rpc_identity id = {};
		ret = auth->flavour->lookup_cred(auth, &id, 0);
	} else {
		ret = rpcauth_cred_lookup_current(auth, 0);
	}
	if (IS_ERR(ret)) {
		task->status = static_cast<int>(PTR_ERR(ret));
		return;
	}
	task->msg.cred = ret;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u looking up %s cred\n", task->pid, auth->flavour->name);
}

void rpcauth_generic_bind_cred(rpc_task* task, rpc_cred* cred)
{
	rpc_trace(RPCDBG_AUTH, "RPC: %5u holding %s cred %pt\n", task->pid, cred->auth->flavour->name,
		cred);
	task->msg.cred = get_rpccred(cred);
}

void rpcauth_cred_unbind(rpc_task* task)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u releasing %s cred %pt\n", task->pid, cred->auth->flavour->name,
		cred);
	put_rpccred(cred);
	task->msg.cred = nullptr;
}

xdr_word* rpcauth_cred_marshal(rpc_task* task, xdr_word* p)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u marshaling %s cred %pt\n", task->pid, cred->auth->flavour->name,
		cred);
	return cred->methods->marshal(task, p);
}

xdr_word* rpcauth_verf_check(rpc_task* task, xdr_word* p)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u validating %s cred %pt\n", task->pid, cred->auth->flavour->name,
		cred);
	return cred->methods->validate(task, p);
}

int rpcauth_wrap_args(rpc_task* task, kxdrproc_t encode, rpc_request_slot* slot, xdr_word* p, void* obj)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u using %s cred %pt to wrap rpc data\n", task->pid, cred->methods->name,
		cred);
	if (cred->methods->wrap)
		return cred->methods->wrap(task, encode, slot, p, obj);
	return encode(slot, p, obj);
}

int rpcauth_unwrap_result(rpc_task* task, kxdrproc_t decode, rpc_request_slot* slot, xdr_word* p, void* obj)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u using %s cred %pt to unwrap rpc data\n", task->pid, cred->methods->name,
		cred);
	if (cred->methods->unwrap)
		return cred->methods->unwrap(task, decode, slot, p, obj);
	return decode(slot, p, obj);
}

int rpcauth_cred_refresh(rpc_task* task)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u refreshing %s cred %pt\n", task->pid, cred->auth->flavour->name,
		cred);
	int err = cred->methods->refresh(task);
	if (err < 0)
		task->status = err;
	return err;
}

void rpcauth_cred_invalidate(rpc_task* task)
{
	rpc_cred* cred = task->msg.cred;
	rpc_trace(RPCDBG_AUTH, "RPC: %5u invalidating %s cred %pt\n", task->pid, cred->auth->flavour->name,
		cred);
	clear_bit(RPCAUTH_CRED_UPTODATE, &cred->flags);
}

bool rpcauth_cred_is_current(const rpc_task* task)
{
	rpc_cred* cred = task->msg.cred;
	return !cred || test_bit(RPCAUTH_CRED_UPTODATE, &cred->flags);
}

int rpcauth_init_module()
{
	rpcauth_credcache_setup(unix_auth.cache);
	rpcauth_credcache_setup(generic_auth.cache);
	register_shrinker(&rpc_cred_shrinker);
	return 0;
}

void rpcauth_remove_module() { unregister_shrinker(&rpc_cred_shrinker); }

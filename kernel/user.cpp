// Per-user accounts, hashed by uid in the one user namespace.
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/spinlock.h>
#include <zuvex/user_account.h>

// Keeps one counted account per uid, hashed into a namespace's buckets. user_account_find and
// user_account_get hand out an account with its count already raised; user_account_put gives that
// reference back and frees the account at zero. uidhash_lock covers the chains and the final drop,
// so a lookup cannot pick up an account that is being freed.
user_namespace init_user_ns = { { 1 }, {}, &root_user_account };
user_account root_user_account = {
	.count = { 2 }, .processes = { 1 }, .open_files = {}, .pending_signals = {},
	.inotify_watch_count = {}, .inotify_instance_count = {}, .epoll_watch_count = {},
	.mqueue_bytes = 0, .locked_shm_pages = 0, .hash_next = nullptr, .hash_pprev = nullptr,
	.uid = 0, .ns = &init_user_ns,
};
group_set initial_group_set = { { 2 }, 0, 0, {} };

namespace {

spinlock_t uidhash_lock;
// Folds the second byte into the first: uid 1000 gives (1000 + 3) & 0xff = 235.
constexpr unsigned bucket_of(uid_t uid) { return (uid + (uid >> 8)) & 0xff; }

// Call with uidhash_lock held; a hit is returned with its count raised for the caller.
user_account* lookup(user_namespace* ns, uid_t uid)
{
	for (user_account* u = ns->buckets[bucket_of(uid)]; u; u = u->hash_next)
		if (u->uid == uid) {
			atomic_inc(&u->count);
			return u;
		}
	return nullptr;
}

void hash_insert(user_namespace* ns, user_account* u)
{
	user_account** head = &ns->buckets[bucket_of(u->uid)];
	u->hash_next = *head;
	if (*head)
		(*head)->hash_pprev = &u->hash_next;
	*head = u;
	// hash_pprev points at whichever pointer leads to u, so hash_remove unlinks it without walking
	// the chain.
	u->hash_pprev = head;
}

void hash_remove(user_account* u)
{
	*u->hash_pprev = u->hash_next;
	if (u->hash_next)
		u->hash_next->hash_pprev = u->hash_pprev;
	u->hash_pprev = nullptr;
}

bool root_hashed;

// Call with uidhash_lock held. The static root account is linked on first use, so a lookup that
// precedes the initcall finds it too.
void ensure_root_hashed()
{
	if (!root_hashed) {
		hash_insert(&init_user_ns, &root_user_account);
		root_hashed = true;
	}
}

kmem_cache* uid_cachep;

user_account* uid_cache_alloc()
{
	return kmem_cache_zalloc_obj<user_account>(uid_cachep, GFP_KERNEL);
}

} // namespace

user_account* user_account_find(uid_t uid)
{
	unsigned long flags = spin_lock_irqsave(&uidhash_lock);
	ensure_root_hashed();
	user_account* u = lookup(current_cred()->account->ns, uid);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return u;
}

user_account* user_account_get(user_namespace* ns, uid_t uid)
{
	user_account* u;
	{
		spin_irqsave_guard guard(&uidhash_lock);
		ensure_root_hashed();
		u = lookup(ns, uid);
	}
	if (u)
		return u;
	// Allocated with the lock dropped because GFP_KERNEL may sleep; another caller can insert the
	// same uid meanwhile, hence the second lookup.
	user_account* n = uid_cache_alloc();
	if (!n)
		return nullptr;
	n->uid = uid;
	n->ns = ns;
	atomic_set(&n->count, 1);
	{
		spin_irqsave_guard guard(&uidhash_lock);
		u = lookup(ns, uid);
		if (!u) {
			hash_insert(ns, n);
			u = n;
			n = nullptr;
		}
	}
	if (n)
		kmem_cache_free(uid_cachep, n);
	return u;
}

void user_account_put(user_account* u)
{
	if (!u)
		return;
	{
		spin_irqsave_guard guard(&uidhash_lock);
		if (!atomic_dec_and_test(&u->count))
			return;
		if (u->hash_pprev)
			hash_remove(u);
	}
	kmem_cache_free(uid_cachep, u);
}

int task_can_switch_user_account(user_account*, task_struct*) { return 1; }

void put_group_info(group_set* g)
{
	// The initial set is static storage and must not reach groups_free.
	if (atomic_dec_and_test(&g->usage) && g != &initial_group_set)
		groups_free(g);
}

static int __init user_account_cache_init()
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(user_account), 0,
		SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
	unsigned long flags = spin_lock_irqsave(&uidhash_lock);
	ensure_root_hashed();
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return 0;
}
core_initcall(user_account_cache_init);
